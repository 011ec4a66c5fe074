/*
 * Gives end-to-end tests loopback peers built on raw sockets: sinks that collect traffic and
 * senders that produce it. A sink binds its socket, records the port and then starts a thread,
 * which polls the socket together with a wake pipe and passes finished packets to the shared
 * collector. Tests wait on that collector's condition variable, and its mutex guards the packet
 * list. The sending functions go through ConnectTcp, which limits the connect with poll and later
 * reads and writes with socket timeouts. A sink's destructor must stop its thread before any
 * member goes away.
 */
#include "support/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

namespace wexa::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno itself, so it has to be called straight after the failed call, before another
// library call can overwrite the value.
[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// A loopback socket address of the family, with the port.
sockaddr_storage loopback(IpFamily family, std::uint16_t port, socklen_t& len) {
    // Zeroed storage leaves the fields not set below, such as the IPv6 scope id, at 0. The storage
    // type is large and aligned enough for both families; len tells the kernel how much of it is
    // in use.
    sockaddr_storage ss{};
    if (family == IpFamily::v4) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        // INADDR_LOOPBACK is in host byte order and needs htonl, while in6addr_loopback below is
        // already in network order.
        sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(sockaddr_in);
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        sin6->sin6_addr = in6addr_loopback;
        len = sizeof(sockaddr_in6);
    }
    return ss;
}

// Compares the text exactly and resolves no names, so even "localhost" throws.
IpFamily familyOf(const std::string& host) {
    if (host == "127.0.0.1") {
        return IpFamily::v4;
    }
    if (host == "::1") {
        return IpFamily::v6;
    }
    throw std::invalid_argument("only loopback hosts are allowed in tests: " + host);
}

// The brackets keep the port apart from the colons of an IPv6 address: port 40312 on ::1 becomes
// "[::1]:40312".
std::string addressText(const sockaddr_storage& ss) {
    char host[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
        ::inet_ntop(AF_INET, &sin->sin_addr, host, sizeof host);
        return std::string{host} + ":" + std::to_string(ntohs(sin->sin_port));
    }
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof host);
    return "[" + std::string{host} + "]:" + std::to_string(ntohs(sin6->sin6_port));
}

// A socket bound to the loopback address of the family on `port` (0: any free port).
UniqueFd boundSocket(IpFamily family, int type, std::uint16_t port) {
    UniqueFd fd{::socket(family == IpFamily::v4 ? AF_INET : AF_INET6, type | SOCK_CLOEXEC, 0)};
    if (!fd.Valid()) {
        throwErrno("socket");
    }
    socklen_t len = 0;
    auto ss = loopback(family, port, len);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        throwErrno("bind");
    }
    return fd;
}

// Asks the kernel for the port, which is how a socket bound to port 0 learns the number it was
// given.
std::uint16_t localPort(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        throwErrno("getsockname");
    }
    return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                   : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

std::uint16_t freePort(int type) {
    auto fd = boundSocket(IpFamily::v4, type, 0);
    return localPort(fd.Get());
}

// send may accept only part of the data: if it takes 6 of 10 bytes, the loop goes on with the last
// 4. MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
// would end the test process. A send that hits the socket's timeout also gives false, and empty
// input gives true without a send.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

// Connects on a non-blocking socket because a blocking connect would wait as long as the system's
// own retries last. A host other than the two loopback texts throws, whereas connection failures
// give an invalid descriptor.
UniqueFd ConnectTcp(const std::string& host, std::uint16_t port,
                    std::chrono::milliseconds timeout) {
    const auto family = familyOf(host);
    UniqueFd fd{::socket(family == IpFamily::v4 ? AF_INET : AF_INET6,
                         SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (!fd.Valid()) {
        return fd;
    }
    socklen_t len = 0;
    auto ss = loopback(family, port, len);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        if (errno != EINPROGRESS) {
            return UniqueFd{};
        }
        pollfd pfd{fd.Get(), POLLOUT, 0};
        if (::poll(&pfd, 1, static_cast<int>(timeout.count())) != 1) {
            return UniqueFd{};
        }
        // The socket becomes writable when the connect fails as well as when it succeeds, so only
        // SO_ERROR tells a refusal from a connection.
        int soErr = 0;
        socklen_t soLen = sizeof soErr;
        ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &soErr, &soLen);
        if (soErr != 0) {
            return UniqueFd{};
        }
    }
    // Back to blocking for plain reads and writes, each bounded by the timeout.
    ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
    // Splits the milliseconds into seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
    // Both parts at zero would mean no limit to the kernel, so a timeout must be at least 1 ms to
    // bound reads and writes.
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

std::uint16_t FreeUdpPort() { return freePort(SOCK_DGRAM); }

std::uint16_t FreeTcpPort() { return freePort(SOCK_STREAM); }

// Bound but never listened on, then closed: the kernel answers a connect with a reset.
std::uint16_t RefusingTcpPort() { return freePort(SOCK_STREAM); }

UnansweredTcpPort::UnansweredTcpPort() : lis{boundSocket(IpFamily::v4, SOCK_STREAM, 0)} {
    if (::listen(lis.Get(), 0) != 0) {
        throwErrno("listen");
    }
    port = localPort(lis.Get());
    // The first connection fills the queue; the second's SYN is dropped already.
    for (int i = 0; i < 2; ++i) {
        // Non-blocking, because a blocking connect on the full queue would hang the constructor.
        // The result of connect is ignored, as a connection still in progress is the expected
        // state here.
        UniqueFd filler{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
        socklen_t len = 0;
        auto to = loopback(IpFamily::v4, port, len);
        ::connect(filler.Get(), reinterpret_cast<sockaddr*>(&to), len);
        // Keeps the sockets open as long as the object lives, so that the pending connects stay in
        // place.
        fillers.push_back(std::move(filler));
    }
}

// Only a poll that runs out of time counts as stalled. A connect that completes or is refused
// makes the socket ready, and poll then returns 1, which gives false.
bool UnansweredTcpPort::Stalled(std::chrono::milliseconds wait) const {
    UniqueFd probe{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    socklen_t len = 0;
    auto to = loopback(IpFamily::v4, port, len);
    if (::connect(probe.Get(), reinterpret_cast<sockaddr*>(&to), len) == 0) {
        return false;
    }
    pollfd p{probe.Get(), POLLOUT, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
}

// Counts all packets since construction, not since the last call: after a wait for 2, the next two
// packets need a wait for 4. With n at 0 it returns true at once.
bool PacketCollector::WaitFor(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock{mu};
    return arrived.wait_for(lock, timeout, [&] { return packets.size() >= n; });
}

// Returns a copy made under the lock, so the caller can go through it while the thread keeps
// adding packets.
std::vector<Packet> PacketCollector::Packets() const {
    std::lock_guard lock{mu};
    return packets;
}

// Runs on the collector thread. The lock is released before the notification, so a woken waiter
// does not block on it again, and all waiters are woken because each may wait for a different
// count.
void PacketCollector::add(Packet packet) {
    {
        std::lock_guard lock{mu};
        packets.push_back(std::move(packet));
    }
    arrived.notify_all();
}

// The wake comes before the join because the thread sleeps in poll without a timeout. The joinable
// check makes a second call, or one without a started thread, harmless.
void PacketCollector::stop() {
    wake.Notify();
    if (collector.joinable()) {
        collector.join();
    }
}

UdpSink::UdpSink(IpFamily family, std::uint16_t onPort) {
    sock = boundSocket(family, SOCK_DGRAM | SOCK_NONBLOCK, onPort);
    // Room for bursts, so a test that sends many datagrams at once does not lose them here.
    int size = 4 << 20;
    ::setsockopt(sock.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    port = localPort(sock.Get());
    // Started last: the thread uses sock at once, and port must be set before a test can ask for
    // it.
    collector = std::thread{[this] { run(); }};
}

UdpSink::UdpSink(const std::string& v4Loopback, std::uint16_t onPort) {
    sock = UniqueFd{::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(onPort);
    if (!sock.Valid() || ::inet_pton(AF_INET, v4Loopback.c_str(), &sin.sin_addr) != 1 ||
        ::bind(sock.Get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        throwErrno("bind");
    }
    // Asks for 4 << 20 = 4194304 bytes. The kernel may grant less, and the result is not checked
    // because the sink works with a smaller buffer too.
    int size = 4 << 20;
    ::setsockopt(sock.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    port = localPort(sock.Get());
    collector = std::thread{[this] { run(); }};
}

UdpSink::~UdpSink() { stop(); }

void UdpSink::run() {
    // Larger than the biggest UDP payload, so no datagram is cut off.
    std::string buf(65536, '\0');
    for (;;) {
        pollfd fds[2] = {{sock.Get(), POLLIN, 0}, {wake.ReadFd(), POLLIN, 0}};
        // After an interrupted poll both revents are still 0 from their initialisation, so the
        // code below finds nothing to read and polls again.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        // Checked before the socket, so a stop request wins even under steady traffic; datagrams
        // still queued are then not collected.
        if (fds[1].revents != 0) {
            return;
        }
        for (;;) {
            sockaddr_storage from{};
            socklen_t fromLen = sizeof from;
            auto n = ::recvfrom(sock.Get(), buf.data(), buf.size(), 0,
                                reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n < 0) {
                break;  // drained (EAGAIN) or a transient error: back to poll
            }
            // A length of 0 is a valid empty datagram and is stored as a packet with no bytes.
            add(Packet{buf.substr(0, static_cast<std::size_t>(n)), addressText(from)});
        }
    }
}

// Once listen has succeeded the kernel completes connections by itself, so a test may connect as
// soon as the constructor returns, even before the thread accepts.
TcpSink::TcpSink(IpFamily family, std::uint16_t onPort) {
    sock = boundSocket(family, SOCK_STREAM | SOCK_NONBLOCK, onPort);
    if (::listen(sock.Get(), SOMAXCONN) != 0) {
        throwErrno("listen");
    }
    port = localPort(sock.Get());
    collector = std::thread{[this] { run(); }};
}

TcpSink::~TcpSink() { stop(); }

void TcpSink::run() {
    struct connection {
        UniqueFd fd;
        Packet packet;
    };
    // Connections being read, keyed by descriptor number. The map owns the descriptors, so erasing
    // an entry or leaving run closes them.
    std::map<int, connection> open;
    char chunk[65536];
    for (;;) {
        // Rebuilt each round: index 0 is the wake pipe, 1 the listener and 2 onwards the open
        // connections. A connection accepted in this round is not in the list and is first polled
        // in the next one.
        std::vector<pollfd> fds{{wake.ReadFd(), POLLIN, 0}, {sock.Get(), POLLIN, 0}};
        for (const auto& [fdNum, conn] : open) {
            fds.push_back({fdNum, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            return;
        }
        if (fds[0].revents != 0) {
            return;
        }
        if (fds[1].revents != 0) {
            for (;;) {
                sockaddr_storage from{};
                socklen_t fromLen = sizeof from;
                int fdNum = ::accept4(sock.Get(), reinterpret_cast<sockaddr*>(&from), &fromLen,
                                      SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fdNum < 0) {
                    break;
                }
                open.emplace(fdNum, connection{UniqueFd{fdNum}, Packet{{}, addressText(from)}});
            }
        }
        // Reading comes after accepting, so a number closed here cannot be reused by a new
        // connection in the same round, and the lookup below finds the entry that was polled.
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            auto it = open.find(fds[i].fd);
            for (;;) {
                auto n = ::read(fds[i].fd, chunk, sizeof chunk);
                if (n > 0) {
                    it->second.packet.bytes.append(chunk, static_cast<std::size_t>(n));
                    continue;
                }
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                    break;
                }
                // End of stream is one packet; a reset connection carried none.
                if (n == 0) {
                    // Packets are therefore ordered by when their connections end, not by when
                    // they were accepted.
                    add(std::move(it->second.packet));
                }
                open.erase(it);
                break;
            }
        }
    }
}

bool SendUdp(std::uint16_t port, std::string_view bytes) {
    UniqueFd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (!fd.Valid()) {
        return false;
    }
    socklen_t len = 0;
    auto ss = loopback(IpFamily::v4, port, len);
    auto n =
        ::sendto(fd.Get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
    // True means that the kernel took the whole datagram, not that anyone received it.
    return n == static_cast<ssize_t>(bytes.size());
}

bool SendTcp(const std::string& host, std::uint16_t port, std::string_view bytes) {
    auto fd = ConnectTcp(host, port);
    // The descriptor closes on return, and that end of stream is what completes the packet for a
    // TcpSink.
    return fd.Valid() && writeAll(fd.Get(), bytes);
}

bool SendTcpInTwoPieces(const std::string& host, std::uint16_t port, std::string_view first,
                        std::string_view second) {
    auto fd = ConnectTcp(host, port);
    if (!fd.Valid()) {
        return false;
    }
    // Without TCP_NODELAY the kernel could hold back the second piece until the first is
    // acknowledged.
    int one = 1;
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return writeAll(fd.Get(), first) && writeAll(fd.Get(), second);
}

HeldConnection SendTcpAndHold(const std::string& host, std::uint16_t port, std::string_view bytes,
                              std::chrono::milliseconds hold) {
    HeldConnection result;
    auto fd = ConnectTcp(host, port);
    if (!fd.Valid() || !writeAll(fd.Get(), bytes)) {
        return result;
    }
    result.sent = true;
    const auto deadline = Clock::now() + hold;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms) {
            return result;
        }
        pollfd pfd{fd.Get(), POLLIN | POLLRDHUP, 0};
        // A timeout or an interrupted poll goes back to the deadline check, which ends the loop.
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        // Data from the peer also wakes poll, so one byte is read and dropped per round until the
        // end of the stream shows. A result of 0 is an orderly close and an error such as a reset
        // counts as closed too; EAGAIN and EINTR do not.
        char byte = 0;
        auto n = ::recv(fd.Get(), &byte, 1, MSG_DONTWAIT);
        if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) {
            result.closedByPeer = true;
            return result;
        }
    }
}

bool WaitTcpListening(const std::string& host, std::uint16_t port,
                      std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // The probe connection is closed at once without data, which a TcpSink records as a packet
        // with no bytes. The deadline is checked only after an attempt, so at least one is made.
        if (ConnectTcp(host, port, timeout).Valid()) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);  // nothing to wait on until the listener exists
    }
}

std::string Rev1Packet(const std::string& origin, std::string_view payload) {
    in_addr addr{};
    if (::inet_pton(AF_INET, origin.c_str(), &addr) != 1) {
        throw std::invalid_argument("not an IPv4 address: " + origin);
    }
    std::string packet = "WEXA";
    packet.append(reinterpret_cast<const char*>(&addr), 4);
    packet.append(payload);
    return packet;
}

}  // namespace wexa::testing
