// wexa-sink: the proxy's companion tool.
//
//   wexa-sink [-udp PORTS] [-tcp PORTS] [-listen ADDR] [-quiet | -count] [-show N]
//             [-exit-after N] [-idle-exit MS]
//   wexa-sink gen -to udp://HOST:PORT|tcp://HOST:PORT [-n N] [-size BYTES] [-rate PPS]
//             [-header ORIGIN] [-secs S]
//
// As a receiver it reads packets the way the proxy's listeners do (one datagram, or one
// connection read to its end), decodes the revision 1 header and prints a line per packet.
// As a generator it sends packets of a fixed size at a paced rate.
// Only POSIX and fmt: it must build and run without the proxy's libraries.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Also the number of receive buffers, and the batch size by which drainUdp tells whether more
// datagrams may be waiting.
constexpr std::size_t udpBatch = 32;        // datagrams per recvmmsg / sendmmsg call
constexpr std::size_t maxDatagram = 65536;  // larger than any UDP payload

// ---------------------------------------------------------------------------------------
// Signals: SIGINT and SIGTERM end both modes. The handler only writes one byte into a
// pipe that the receiver polls, and raises a flag that the generator checks.

volatile std::sig_atomic_t stopRequested = 0;
// The pipe's write end; -1 until installStopSignals has made the pipe, and the handler then only
// raises the flag.
int stopPipeWrite = -1;

// Only write is called here, because a signal handler may use async-signal-safe functions alone.
// The pipe is non-blocking, so a full one cannot hang the handler, and the bytes already in it
// wake the poll just as well.
extern "C" void onStopSignal(int /*signal*/) {
    stopRequested = 1;
    if (stopPipeWrite >= 0) {
        const char byte = 1;
        [[maybe_unused]] auto n = ::write(stopPipeWrite, &byte, 1);
    }
}

// Returns the pipe's read end for the receiver to poll, or -1 when no pipe could be made, in which
// case no handler is installed. The generator ignores the result and watches stopRequested.
int installStopSignals() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return -1;
    }
    // Set before the handlers are installed, so the first signal already finds the pipe.
    stopPipeWrite = fds[1];
    struct sigaction sa {};
    // sa_flags stays 0, without SA_RESTART, so a signal interrupts a blocking call with EINTR and
    // the loops get to look at the flag.
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    // With SIGPIPE ignored, writing to a closed pipe or connection fails with an error instead of
    // ending the process before its totals.
    std::signal(SIGPIPE, SIG_IGN);
    return fds[0];
}

// ---------------------------------------------------------------------------------------
// Command line: -name value, -name=value, one or two dashes; switches take no value.

[[noreturn]] void usage(const char* problem = nullptr) {
    if (problem != nullptr) {
        fmt::print(stderr, "wexa-sink: {}\n", problem);
    }
    fmt::print(stderr,
               "usage:\n"
               "  wexa-sink [flags]            receive and print packets\n"
               "    -udp PORTS       comma-separated UDP ports to listen on (0: any free port)\n"
               "    -tcp PORTS       comma-separated TCP ports to listen on (0: any free port)\n"
               "    -listen ADDR     address to listen on (default 127.0.0.1; 0.0.0.0 or :: "
               "for any)\n"
               "    -quiet           no line per packet, only the totals at exit\n"
               "    -count           no line per packet; totals per port every second and at "
               "exit\n"
               "    -show N          print up to N payload bytes of each packet, escaped\n"
               "    -exit-after N    exit after N packets\n"
               "    -idle-exit MS    exit after MS milliseconds without a packet\n"
               "  wexa-sink gen [flags]        send packets\n"
               "    -to URL          udp://HOST:PORT (sendmmsg) or tcp://HOST:PORT (one "
               "connection per packet)\n"
               "    -n N             packets to send (default 1)\n"
               "    -size BYTES      bytes per packet, header included (default 100)\n"
               "    -rate PPS        packets per second, 0 for as fast as possible (default 0)\n"
               "    -header ORIGIN   start each packet with a revision 1 header naming ORIGIN\n"
               "    -secs S          stop after S seconds even if not all are sent\n");
    // Status 2 is for the command line, help included; a run that fails returns 1. Callers rely on
    // this never returning: the code after their checks assumes valid values.
    std::exit(2);
}

// Parses the whole command line in the constructor and ends the program through usage at an
// unknown flag, so the getters see declared names only. Values stay text until asked for, which
// means a bad number is reported by Number and not while parsing. A flag given twice keeps its
// last value.
class flagSet {
public:
    flagSet(int argc, char** argv, int first, const std::vector<std::string>& valueFlags,
            const std::vector<std::string>& switchFlags) {
        for (int i = first; i < argc; ++i) {
            std::string_view arg = argv[i];
            if (arg.size() < 2 || arg[0] != '-') {
                usage(fmt::format("unexpected argument '{}'", arg).c_str());
            }
            arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
            std::optional<std::string> value;
            // The cut is at the first '=', so the value may hold more of them. It is copied out
            // before arg is shortened to the name.
            if (auto eq = arg.find('='); eq != std::string_view::npos) {
                value = std::string{arg.substr(eq + 1)};
                arg = arg.substr(0, eq);
            }
            std::string name{arg};
            if (name == "h" || name == "help") {
                usage();
            }
            if (contains(switchFlags, name)) {
                // A bare switch is stored as 1, while -quiet=0 and -quiet=false store a text that
                // Switch reads as off.
                values[name] = value.value_or("1");
            } else if (contains(valueFlags, name)) {
                if (!value) {
                    if (i + 1 >= argc) {
                        usage(fmt::format("flag needs a value: -{}", name).c_str());
                    }
                    // The next argument is taken whatever it looks like, so "-n -5" makes "-5" the
                    // value, which parseNumber then refuses. Advancing i keeps the loop from
                    // reading it as a flag.
                    value = argv[++i];
                }
                values[name] = *value;
            } else {
                usage(fmt::format("flag provided but not defined: -{}", name).c_str());
            }
        }
    }

    bool Has(const std::string& name) const { return values.contains(name); }
    std::string Text(const std::string& name, const std::string& fallback = {}) const {
        auto it = values.find(name);
        return it == values.end() ? fallback : it->second;
    }
    std::uint64_t Number(const std::string& name, std::uint64_t fallback) const {
        auto it = values.find(name);
        return it == values.end() ? fallback : parseNumber(name, it->second);
    }
    bool Switch(const std::string& name) const {
        auto it = values.find(name);
        return it != values.end() && it->second != "0" && it->second != "false";
    }

    // Public and static because parsePorts uses it for each item of its list.
    static std::uint64_t parseNumber(const std::string& name, const std::string& text) {
        char* end = nullptr;
        // strtoull reports overflow through errno but leaves it alone on success, so an old value
        // has to be cleared first.
        errno = 0;
        auto v = std::strtoull(text.c_str(), &end, 10);
        // The end pointer catches trailing text such as "12x". The minus sign needs its own test
        // because strtoull accepts "-1" and wraps it to the largest 64-bit value.
        if (text.empty() || *end != '\0' || errno != 0 || text[0] == '-') {
            usage(fmt::format("invalid number '{}' for -{}", text, name).c_str());
        }
        return v;
    }

private:
    static bool contains(const std::vector<std::string>& list, const std::string& name) {
        return std::ranges::any_of(list, [&](const std::string& item) { return item == name; });
    }

    std::map<std::string, std::string> values;
};

std::vector<std::uint16_t> parsePorts(const std::string& name, const std::string& text) {
    std::vector<std::uint16_t> ports;
    std::size_t start = 0;
    // The bound is inclusive so that a trailing comma is noticed: in "80," start becomes 3, equal
    // to the size, and the empty item is refused by parseNumber. An empty text fails the same way.
    while (start <= text.size()) {
        auto comma = text.find(',', start);
        auto item =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        auto v = flagSet::parseNumber(name, item);
        if (v > 65535) {
            usage(fmt::format("port out of range: {}", item).c_str());
        }
        ports.push_back(static_cast<std::uint16_t>(v));
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return ports;
}

// ---------------------------------------------------------------------------------------
// Addresses

std::string addressText(const sockaddr_storage& ss) {
    char host[INET6_ADDRSTRLEN] = {};
    // Any other family is read as IPv6, whose address is put in brackets to keep its colons apart
    // from the port. An IPv4 peer of a dual-stack socket therefore shows as [::ffff:a.b.c.d].
    if (ss.ss_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
        ::inet_ntop(AF_INET, &sin->sin_addr, host, sizeof host);
        return fmt::format("{}:{}", host, ntohs(sin->sin_port));
    }
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(sin6->sin6_port));
}

// A numeric host (IPv4, or IPv6 with or without brackets) and port as a socket address.
std::optional<sockaddr_storage> resolve(std::string host, std::uint16_t port, socklen_t& len,
                                        bool numericOnly) {
    // getaddrinfo does not accept the brackets, so "[::1]" is passed on as "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Listen asks for numeric hosts only, so a name fails there without a lookup. The generator
    // does not, and may be given a host name.
    hints.ai_flags = AI_NUMERICSERV | (numericOnly ? AI_NUMERICHOST : 0);
    addrinfo* res = nullptr;
    auto service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || res == nullptr) {
        return std::nullopt;
    }
    sockaddr_storage ss{};
    // The first result is used and the others are not tried. It is copied because freeaddrinfo
    // releases the list, and len gets the length of that family's address, which bind and connect
    // need.
    std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
    len = res->ai_addrlen;
    ::freeaddrinfo(res);
    return ss;
}

// ---------------------------------------------------------------------------------------
// Receiver

// One line's worth of what a packet carries: "origin 10.0.0.5 payload 92 bytes",
// "no header payload 100 bytes", ...
std::string describePacket(std::string_view bytes, std::size_t show) {
    std::string text;
    std::string_view payload = bytes;
    // Three fixed bytes and a marker byte are needed to recognise a header; anything shorter than
    // four bytes counts as having none.
    if (bytes.size() >= 4 && bytes.substr(0, 3) == "WEX") {
        auto marker = static_cast<unsigned char>(bytes[3]);
        if (marker != 0x41 && marker != 0x01) {
            // Here and for a truncated header payload stays the whole packet, so 6 bytes with a
            // known marker read "truncated header payload 6 bytes".
            text = fmt::format("unknown header marker 0x{:02x}", marker);
        } else if (bytes.size() < 8) {
            text = "truncated header";
        } else {
            // The address is in network order, so its first byte is the leftmost number. Reading
            // it as unsigned keeps bytes above 127 from printing as negative.
            const auto* ip = reinterpret_cast<const unsigned char*>(bytes.data() + 4);
            text = fmt::format("origin {}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
            // The header is 4 bytes of marker and 4 of address, so a 100-byte packet has 92 of
            // payload.
            payload.remove_prefix(8);
        }
    } else {
        text = "no header";
    }
    text += fmt::format(" payload {} bytes", payload.size());
    if (show > 0) {
        text += " \"";
        for (char ch : payload.substr(0, show)) {
            auto c = static_cast<unsigned char>(ch);
            // Quotes and backslashes are escaped and other unprintable bytes become \xNN, a
            // newline \x0a, so a packet cannot break its output line and the escapes stay
            // unambiguous.
            if (c == '"' || c == '\\') {
                text += fmt::format("\\{}", static_cast<char>(c));
            } else if (c >= 0x20 && c < 0x7f) {
                text += static_cast<char>(c);
            } else {
                text += fmt::format("\\x{:02x}", c);
            }
        }
        // Dots after the closing quote mean that bytes were cut off: with show 4, a 10-byte
        // payload prints 4 bytes and the dots.
        text += payload.size() > show ? "\"..." : "\"";
    }
    return text;
}

// One open port with its totals. The port is the one actually bound, so a request for port 0 is
// labelled with the port the system chose.
struct listener {
    int fd = -1;
    bool tcp = false;
    std::uint16_t port = 0;
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;

    std::string Label() const { return fmt::format("{} :{}", tcp ? "tcp" : "udp", port); }
};

// A TCP connection whose stream is still being gathered: data grows until the peer closes, as the
// whole stream is one packet. The owner index stays valid because listeners are added only before
// Run.
struct connection {
    int fd = -1;
    std::size_t owner = 0;  // index of the listener that accepted it
    std::string from;
    std::string data;
};

enum class outputMode { lines, count, quiet };

// A single-threaded loop around poll. Listen is called for each port first, then Run once. Run
// passes ready sockets to drainUdp, acceptAll and readConnection; complete packets from the first
// and last go to packet, which keeps the totals and sets done when the -exit-after limit is
// reached.
class receiver {
public:
    receiver(outputMode outMode, std::size_t showBytes, std::uint64_t exitAfterPackets,
             std::chrono::milliseconds idleExitAfter)
        : mode{outMode}, show{showBytes}, exitAfter{exitAfterPackets}, idleExit{idleExitAfter} {}

    bool Listen(const std::string& host, std::uint16_t port, bool tcp) {
        socklen_t len = 0;
        auto addr = resolve(host, port, len, true);
        const char* proto = tcp ? "tcp" : "udp";
        if (!addr) {
            fmt::print(stderr, "wexa-sink: invalid listen address '{}'\n", host);
            return false;
        }
        // Non-blocking, because acceptAll and readConnection call until nothing is left and would
        // otherwise stall the whole loop on one socket.
        int fd = ::socket(addr->ss_family,
                          (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        // SO_REUSEADDR lets a restarted sink bind a TCP port that still has old connections in
        // TIME_WAIT.
        if (tcp) {
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        } else {
            // A large receive buffer keeps bursts from being lost at the sink.
            int size = 8 << 20;
            // The forced form may exceed the system's limit but needs a privilege; without it the
            // plain form asks for the same 8 MiB and the kernel caps it.
            if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
                ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            }
        }
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&*addr), len) != 0 ||
            (tcp && ::listen(fd, SOMAXCONN) != 0)) {
            fmt::print(stderr, "wexa-sink: cannot listen on {} {}: {}\n", proto, addressText(*addr),
                       std::strerror(errno));
            if (fd >= 0) {
                ::close(fd);
            }
            return false;
        }
        // Asks the socket for its real address, since port 0 lets the system pick one that is
        // known only after bind.
        sockaddr_storage bound{};
        socklen_t boundLen = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen);
        listener l;
        l.fd = fd;
        l.tcp = tcp;
        l.port = bound.ss_family == AF_INET
                     ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                     : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
        // Goes to stderr, so stdout carries nothing but packet lines and totals.
        fmt::print(stderr, "listening on {} {}\n", proto, addressText(bound));
        listeners.push_back(l);
        return true;
    }

    // Runs until a stop signal, -exit-after or -idle-exit.
    void Run(int stopFd) {
        std::fflush(stderr);
        // Allocated once, 32 buffers of 65536 bytes or 2 MiB, and reused by every batch: a view
        // into them holds only until the next recvmmsg.
        udpBuffers.assign(udpBatch, std::string(maxDatagram, '\0'));
        lastPacket = Clock::now();
        auto nextTick = lastPacket + 1s;
        while (!done) {
            // Rebuilt every round as connections come and go. The order is the stop pipe, the
            // listeners, then the connections, and handleReady depends on it. poll skips a
            // negative descriptor, so a stopFd of -1 does no harm.
            std::vector<pollfd> fds{{stopFd, POLLIN, 0}};
            for (const auto& l : listeners) {
                fds.push_back({l.fd, POLLIN, 0});
            }
            for (const auto& c : conns) {
                fds.push_back({c.fd, POLLIN, 0});
            }
            auto now = Clock::now();
            // Without a tick or an idle limit there is no deadline, and the hour is just an upper
            // bound for the wait.
            auto wake = mode == outputMode::count ? nextTick : now + 1h;
            if (idleExit.count() > 0) {
                wake = std::min(wake, lastPacket + idleExit);
            }
            // Rounded up: 0.4 ms left would otherwise become a wait of 0 and the loop would spin
            // until the deadline. A deadline already past is raised to 0 below, since a negative
            // timeout would wait forever.
            auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
            int rc = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(waitMs, 0)));
            // EINTR falls through with every revents still 0 from the setup above, and the byte
            // the handler wrote ends the loop in the next round.
            if (rc < 0 && errno != EINTR) {
                fmt::print(stderr, "wexa-sink: poll: {}\n", std::strerror(errno));
                break;
            }
            if (fds[0].revents != 0) {
                break;
            }
            if (rc > 0) {
                handleReady(fds);
            }
            now = Clock::now();
            if (mode == outputMode::count && now >= nextTick) {
                printTotals("");
                // Stepping from the last tick rather than from now keeps the beat from drifting.
                // After a delay of several seconds the missed ticks are dropped, so the totals
                // print once and not in a burst.
                nextTick += 1s;
                if (nextTick < now) {
                    nextTick = now + 1s;
                }
            }
            // Tested after handleReady, so a packet that arrived in this round has already moved
            // lastPacket.
            if (idleExit.count() > 0 && now - lastPacket >= idleExit) {
                break;
            }
            // One flush per round shows lines promptly even through a pipe, without a write for
            // each packet. The breaks above skip it, which the flush after the loop makes up for.
            std::fflush(stdout);
        }
        printTotals("total ");
        std::fflush(stdout);
    }

private:
    void handleReady(const std::vector<pollfd>& fds) {
        // Listeners first, then connections; their fds follow in that order.
        for (std::size_t i = 0; i < listeners.size() && !done; ++i) {
            if (fds[1 + i].revents == 0) {
                continue;
            }
            if (listeners[i].tcp) {
                acceptAll(i);
            } else {
                drainUdp(i);
            }
        }
        // Descriptors are collected instead of positions because readConnection erases from conns
        // and shifts the rest. Accepting is finished before any connection is closed, so a number
        // in this list cannot yet belong to a new connection.
        std::vector<int> ready;
        for (std::size_t i = 1 + listeners.size(); i < fds.size(); ++i) {
            if (fds[i].revents != 0) {
                ready.push_back(fds[i].fd);
            }
        }
        for (int fd : ready) {
            if (done) {
                break;
            }
            readConnection(fd);
        }
    }

    void drainUdp(std::size_t idx) {
        std::vector<mmsghdr> msgs(udpBatch);
        std::vector<iovec> iovs(udpBatch);
        std::vector<sockaddr_storage> froms(udpBatch);
        for (;;) {
            // The headers are filled anew before each call, as recvmmsg overwrites them, the
            // address length included.
            for (std::size_t k = 0; k < udpBatch; ++k) {
                iovs[k] = {udpBuffers[k].data(), udpBuffers[k].size()};
                msgs[k] = {};
                msgs[k].msg_hdr.msg_iov = &iovs[k];
                msgs[k].msg_hdr.msg_iovlen = 1;
                msgs[k].msg_hdr.msg_name = &froms[k];
                msgs[k].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
            }
            int n = ::recvmmsg(listeners[idx].fd, msgs.data(), static_cast<unsigned>(udpBatch),
                               MSG_DONTWAIT, nullptr);
            // An empty queue and an error both end the drain; poll reports the socket again when
            // there is more.
            if (n <= 0) {
                return;
            }
            // Once done is set, the rest of the batch is dropped uncounted, so the totals stop
            // exactly at the -exit-after limit.
            for (int k = 0; k < n && !done; ++k) {
                auto ku = static_cast<std::size_t>(k);
                std::string_view bytes{udpBuffers[ku].data(), msgs[ku].msg_len};
                packet(idx, addressText(froms[ku]), bytes);
            }
            // Fewer than 32 datagrams means the queue ran empty; a full batch may have left some
            // behind.
            if (done || static_cast<std::size_t>(n) < udpBatch) {
                return;
            }
        }
    }

    void acceptAll(std::size_t idx) {
        for (;;) {
            sockaddr_storage from{};
            socklen_t fromLen = sizeof from;
            int fd = ::accept4(listeners[idx].fd, reinterpret_cast<sockaddr*>(&from), &fromLen,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
            // Usually EAGAIN, with no connection left to accept. Any other failure ends the round
            // as well, without ending the program.
            if (fd < 0) {
                return;
            }
            conns.push_back({fd, idx, addressText(from), {}});
        }
    }

    void readConnection(int fd) {
        std::size_t pos = 0;
        while (pos < conns.size() && conns[pos].fd != fd) {
            ++pos;
        }
        if (pos == conns.size()) {
            return;
        }
        char chunk[65536];
        for (;;) {
            auto n = ::read(fd, chunk, sizeof chunk);
            if (n > 0) {
                conns[pos].data.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            // What was read so far stays in the connection, and a later poll continues it.
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                return;
            }
            // The end of the stream completes the packet; a failed connection carried none.
            if (n == 0) {
                // A peer that closes without sending anything counts as a packet of 0 bytes. The
                // call must come before the erase below, since it is given references into that
                // entry.
                packet(conns[pos].owner, conns[pos].from, conns[pos].data);
            }
            ::close(fd);
            conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(pos));
            return;
        }
    }

    void packet(std::size_t idx, const std::string& from, std::string_view bytes) {
        auto& l = listeners[idx];
        l.packets++;
        l.bytes += bytes.size();
        lastPacket = Clock::now();
        if (mode == outputMode::lines) {
            fmt::print("{} from {} {}\n", l.Label(), from, describePacket(bytes, show));
        }
        // The limit counts packets of all listeners together. With no limit the short circuit
        // leaves seen at 0.
        if (exitAfter > 0 && ++seen >= exitAfter) {
            done = true;
        }
    }

    void printTotals(std::string_view prefix) {
        for (const auto& l : listeners) {
            fmt::print("{}{} packets {} bytes {}\n", prefix, l.Label(), l.packets, l.bytes);
        }
    }

    outputMode mode;
    std::size_t show;
    std::uint64_t exitAfter;
    std::chrono::milliseconds idleExit;
    std::vector<listener> listeners;
    std::vector<connection> conns;
    std::vector<std::string> udpBuffers;
    Clock::time_point lastPacket;
    std::uint64_t seen = 0;
    bool done = false;
};

int runReceiver(int argc, char** argv) {
    flagSet flags{argc,
                  argv,
                  1,
                  {"udp", "tcp", "listen", "show", "exit-after", "idle-exit"},
                  {"quiet", "count"}};
    if (!flags.Has("udp") && !flags.Has("tcp")) {
        usage("give -udp PORTS or -tcp PORTS");
    }
    // With both switches given, quiet wins.
    auto mode = flags.Switch("quiet")   ? outputMode::quiet
                : flags.Switch("count") ? outputMode::count
                                        : outputMode::lines;
    receiver recv{mode, static_cast<std::size_t>(flags.Number("show", 0)),
                  flags.Number("exit-after", 0),
                  std::chrono::milliseconds{flags.Number("idle-exit", 0)}};
    // Installed before the ports are opened: a signal during setup leaves its byte in the pipe,
    // and Run then stops at its first poll.
    int stopFd = installStopSignals();
    auto host = flags.Text("listen", "127.0.0.1");
    for (auto [name, tcp] : {std::pair{"udp", false}, std::pair{"tcp", true}}) {
        if (!flags.Has(name)) {
            continue;
        }
        for (auto port : parsePorts(name, flags.Text(name))) {
            // One port that cannot be opened fails the whole run, so the sink never receives on
            // just some of the ports asked for.
            if (!recv.Listen(host, port, tcp)) {
                return 1;
            }
        }
    }
    recv.Run(stopFd);
    return 0;
}

// ---------------------------------------------------------------------------------------
// Generator

struct target {
    bool tcp = false;
    sockaddr_storage addr{};
    socklen_t len = 0;
};

std::optional<target> parseTarget(const std::string& url) {
    target t;
    std::string rest;
    if (url.starts_with("udp://")) {
        rest = url.substr(6);
    } else if (url.starts_with("tcp://")) {
        t.tcp = true;
        rest = url.substr(6);
    } else {
        return std::nullopt;
    }
    // The last colon separates the port, so "[::1]:5000" splits into "[::1]" and "5000", and
    // resolve removes the brackets.
    auto colon = rest.rfind(':');
    // An empty port has to be refused here, because strtoul would turn it into 0 without
    // complaint.
    if (colon == std::string::npos || colon + 1 == rest.size()) {
        return std::nullopt;
    }
    char* end = nullptr;
    auto port = std::strtoul(rest.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || port > 65535) {
        return std::nullopt;
    }
    auto addr = resolve(rest.substr(0, colon), static_cast<std::uint16_t>(port), t.len, false);
    if (!addr) {
        return std::nullopt;
    }
    t.addr = *addr;
    return t;
}

// Paces sends: how many packets are due by now, so that a rate of r sends packet k at k/r
// seconds after the start. A rate of 0 means no pacing.
class pacer {
public:
    // The clock starts at construction, so the pacer is made right before the first send.
    explicit pacer(std::uint64_t pps) : rate{pps}, start{Clock::now()} {}

    // Packets allowed in total by now (at least `sent` + 1 once their time has come).
    std::uint64_t Due(std::uint64_t limit) const {
        if (rate == 0) {
            return limit;
        }
        auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        // One is added because packet 0 is due at the start: at 100 per second, 0.055 s gives 5 +
        // 1 = 6, packets 0 to 5. The count comes from total elapsed time, so a sender that fell
        // behind catches up.
        auto due = static_cast<std::uint64_t>(elapsed * static_cast<double>(rate)) + 1;
        return std::min(due, limit);
    }
    // Sleeps until packet number `next` (counted from 0) is due.
    void WaitFor(std::uint64_t next) const {
        // Divides by rate, which must not be 0. With rate 0 Due returns the full limit, so the
        // senders never get here. At 100 per second packet 50 is due 0.5 s after the start.
        auto at = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                              static_cast<double>(next) / static_cast<double>(rate)));
        auto left = at - Clock::now();
        if (left > 0ns) {
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            // A signal cuts the sleep short and it is not resumed, so a stop request does not have
            // to wait for the next packet's time.
            timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            ::nanosleep(&ts, nullptr);
        }
    }
    double Seconds() const { return std::chrono::duration<double>(Clock::now() - start).count(); }

private:
    std::uint64_t rate;
    Clock::time_point start;
};

// Builds the one packet that is sent over and over. With an origin the result is at least 8 bytes
// whatever size says, which is why runGenerator refuses smaller sizes.
std::string makePacket(std::size_t size, const std::optional<in_addr>& origin) {
    std::string packet;
    if (origin) {
        packet = "WEXA";
        // in_addr is already in network order, so its bytes go in as they are, the way
        // describePacket reads them.
        packet.append(reinterpret_cast<const char*>(&*origin), 4);
    }
    // Filler that never starts with "WEX", so a packet without a header reads as one.
    for (std::size_t i = 0; packet.size() < size; ++i) {
        packet += static_cast<char>('a' + i % 26);
    }
    return packet;
}

// Filled in by sendUdp or sendTcp. Packets not tried because of a stop or the time limit are in
// neither count.
struct genResult {
    std::uint64_t sent = 0;
    std::uint64_t errors = 0;
    std::string lastError;
};

void sendUdp(const target& t, const std::string& packet, std::uint64_t n, const pacer& pace,
             double maxSecs, genResult& res) {
    int fd = ::socket(t.addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Connecting the UDP socket fixes the destination, so the messages need no address, and lets
    // the kernel report a refusal of an earlier datagram on a later send.
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&t.addr), t.len) != 0) {
        res.errors = n;
        res.lastError = std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return;
    }
    // All 32 entries point at the same bytes, so packet must outlive the loop. The cast only
    // satisfies iovec's type: sending does not write to the buffer.
    std::vector<iovec> iovs(udpBatch, iovec{const_cast<char*>(packet.data()), packet.size()});
    std::vector<mmsghdr> msgs(udpBatch);
    for (std::size_t k = 0; k < udpBatch; ++k) {
        msgs[k].msg_hdr.msg_iov = &iovs[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
    }
    std::uint64_t done = 0;
    while (done < n && stopRequested == 0 && (maxSecs <= 0 || pace.Seconds() < maxSecs)) {
        auto due = pace.Due(n);
        // Nothing is due yet. The loop conditions are tested again after the sleep, so a stop
        // signal or the time limit takes effect before another send.
        if (due <= done) {
            pace.WaitFor(done);
            continue;
        }
        // Never more than is due: with 6 due and 4 done it sends 2. Unpaced, 70 packets go out as
        // 32, 32 and 6.
        auto batch = static_cast<unsigned>(std::min<std::uint64_t>(due - done, udpBatch));
        int got = ::sendmmsg(fd, msgs.data(), batch, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            // A refused earlier datagram reports here; this one was not sent.
            res.errors++;
            res.lastError = std::strerror(errno);
            // Counted as done although it was not sent; otherwise a target that keeps refusing
            // would hold the loop forever.
            done++;
            continue;
        }
        res.sent += static_cast<std::uint64_t>(got);
        // sendmmsg may take fewer than offered. Advancing by its result leaves the remainder for
        // the next round.
        done += static_cast<std::uint64_t>(got);
    }
    ::close(fd);
}

void sendTcp(const target& t, const std::string& packet, std::uint64_t n, const pacer& pace,
             double maxSecs, genResult& res) {
    for (std::uint64_t done = 0;
         done < n && stopRequested == 0 && (maxSecs <= 0 || pace.Seconds() < maxSecs); ++done) {
        if (pace.Due(n) <= done) {
            pace.WaitFor(done);
        }
        int fd = ::socket(t.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&t.addr), t.len) == 0;
        std::string_view left = packet;
        while (ok && !left.empty()) {
            // send may accept only part of the packet, so left shrinks until it is empty. An empty
            // packet skips the loop and is a connection opened and closed, which the receiver
            // counts as 0 bytes.
            auto w = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) {
                continue;
            }
            ok = w > 0;
            if (ok) {
                left.remove_prefix(static_cast<std::size_t>(w));
            }
        }
        if (ok) {
            res.sent++;
        } else {
            res.errors++;
            // Read before close, which could overwrite errno.
            res.lastError = std::strerror(errno);
        }
        // Closing is what completes the packet, as the receiver takes the end of the stream for
        // its end.
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

int runGenerator(int argc, char** argv) {
    // Flags start at index 2, after the program name and "gen". There are no switches in this
    // mode.
    flagSet flags{argc, argv, 2, {"to", "n", "size", "rate", "header", "secs"}, {}};
    auto url = flags.Text("to");
    auto t = parseTarget(url);
    if (!t) {
        usage(fmt::format("-to needs udp://HOST:PORT or tcp://HOST:PORT, got '{}'", url).c_str());
    }
    auto n = flags.Number("n", 1);
    auto size = static_cast<std::size_t>(flags.Number("size", 100));
    std::optional<in_addr> origin;
    if (flags.Has("header")) {
        in_addr a{};
        if (::inet_pton(AF_INET, flags.Text("header").c_str(), &a) != 1) {
            usage("-header needs an IPv4 address");
        }
        // The header alone is 8 bytes, so a smaller packet could not keep the size asked for.
        if (size < 8) {
            usage("-size must be at least 8 with -header");
        }
        origin = a;
    }
    // 65535 less 20 bytes of IPv4 header and 8 of UDP header. A TCP packet is a whole stream and
    // has no such limit.
    if (!t->tcp && size > 65507) {
        usage("-size is larger than a UDP datagram can carry (65507)");
    }
    auto maxSecs = static_cast<double>(flags.Number("secs", 0));
    installStopSignals();

    auto packet = makePacket(size, origin);
    pacer pace{flags.Number("rate", 0)};
    genResult res;
    if (t->tcp) {
        sendTcp(*t, packet, n, pace, maxSecs, res);
    } else {
        sendUdp(*t, packet, n, pace, maxSecs, res);
    }
    auto secs = pace.Seconds();
    fmt::print("sent {} packets of {} bytes to {} in {:.3f} s ({:.0f} pps), {} errors{}\n",
               res.sent, size, url, secs, secs > 0 ? static_cast<double>(res.sent) / secs : 0.0,
               res.errors, res.errors > 0 ? fmt::format(" (last: {})", res.lastError) : "");
    // Success means every packet was sent, so a run cut short by -secs or a signal returns 1 even
    // without an error.
    return res.errors == 0 && res.sent == n ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // "gen" counts only as the first argument; anywhere else the receiver's flag parser treats it
    // like any other argument.
    if (argc >= 2 && std::string_view{argv[1]} == "gen") {
        return runGenerator(argc, argv);
    }
    return runReceiver(argc, argv);
}
