#include "relay/udp_listener.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/proc_net_udp.hpp"
#include "common/sockaddr.hpp"
#include "common/task_guard.hpp"
#include "common/unique_fd.hpp"
#include "packet/buffer_pools.hpp"
#include "packet/reader_cache.hpp"
#include "relay/error_lines.hpp"
#include "relay/sockaddr_text.hpp"
#include "relay/splitter.hpp"
#include "relay/tally.hpp"
#include "relay/target_addr.hpp"
#include "relay/udp_batch.hpp"
#include "settings/config.hpp"
#include "settings/deb.hpp"
#include "settings/extra_options.hpp"
#include "stats/stats_stats.hpp"

namespace wexa {

namespace {

// Bursts wait here, in the kernel, while the reader is busy: ask for much more than the
// default (about 256 small datagrams); the kernel caps it at net.core.rmem_max unless the
// process may force it.
constexpr int udpReceiveBuffer = 8 * 1024 * 1024;

// What the socket's receive buffer holds now, as the kernel reports it (twice what it granted:
// it counts its own overhead in); 0 when it cannot be read.
std::int64_t receiveBufferInForce(int fd) {
    int size = 0;
    socklen_t len = sizeof size;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0) {
        return 0;
    }
    return size;
}

// The most the kernel grants whoever asks, CAP_NET_ADMIN or not: it doubles the grant into an int.
constexpr std::int64_t kernelMostReceiveBuffer = std::numeric_limits<int>::max() / 2;

// The receive buffer asked for: UDP_RECEIVE_BUFFER when set, else the default.
int receiveBufferAsked() {
    return extraOptions.UdpReceiveBuffer > 0 ? static_cast<int>(extraOptions.UdpReceiveBuffer)
                                             : udpReceiveBuffer;
}

// Opens the listening socket: IPv4, all local addresses, the port of addr (":port").
// shared: the port has more than one reader, each with a socket of its own (SO_REUSEPORT).
Result<UniqueFd> openUdp(const std::string& addr, bool shared) {
    const auto port = ListenPort(addr, "udp");
    if (!port) {
        return port.error();
    }
    UniqueFd sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (!sock.Valid()) {
        return Error{fmt::format("listen udp {}: socket: {}", addr, std::strerror(errno))};
    }
    if (const int on = 1;
        shared && ::setsockopt(sock.Get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        return Error{fmt::format("listen udp {}: SO_REUSEPORT: {}", addr, std::strerror(errno))};
    }
    int size = receiveBufferAsked();
    if (::setsockopt(sock.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        ::setsockopt(sock.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(*port);
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(sock.Get(), AsSockaddr(sin), sizeof sin) != 0) {
        return Error{fmt::format("listen udp {}: bind: {}", addr, std::strerror(errno))};
    }
    return sock;
}

// A reader: a thread of its own, blocking in the receive, carrying each datagram through the
// splitter and the UDP sends itself. A port has one, or UDP_READERS on sockets of their own.
class udpReader {
public:
    // wakeFd: an eventfd for a socket handed over by the service manager (see listenUdp),
    // else invalid. index: the reader's place among the port's readers (its socket's inode
    // in the tally). cache: the reader's own envelopes and counters, or null for the process's
    // pools; the batched path needs one.
    udpReader(StopToken& stopToken, std::string listenAddr, splitterT& splitInlet, UniqueFd sock,
              std::shared_ptr<portTally> portCounts, UniqueFd wakeFd, std::size_t index,
              readerCache* cache, bool batched)
        : ctx{stopToken},
          addr{std::move(listenAddr)},
          inlet{splitInlet},
          tally{std::move(portCounts)},
          inode{tally->inodes.at(index)},
          own{cache},
          inBatches{batched && cache != nullptr},
          shared{index > 0 || extraOptions.UdpReaders > 1},
          fd{std::move(sock)},
          waker{std::move(wakeFd)} {
        inode.store(SocketInode(fd.Get()), std::memory_order_relaxed);
    }

    // Runs until ctx is cancelled.
    void run();

private:
    // One datagram a receive.
    void runSingle();
    // A batch a receive (UDP_FAST_PATH).
    void runBatched();
    bool reopen();
    // An inherited socket's queue is empty: waits for a datagram or the stop; false at the stop.
    bool waitReadable();
    // After a failed read: true to read on, false to end the loop.
    bool readFailed(int readErr);
    // Keeps the closing socket's drops, which the kernel forgets with it; fdMu held.
    void closeSocket();

    StopToken& ctx;
    std::string addr;
    splitterT& inlet;
    std::shared_ptr<portTally> tally;
    std::atomic<std::uint64_t>& inode;  // this reader's in the tally
    readerCache* own;
    bool inBatches;
    bool shared;  // the port's socket is one of several (SO_REUSEPORT)

    std::mutex fdMu;  // the stop hook may shut the socket down while the reader replaces it
    UniqueFd fd;      // guarded by fdMu for replacement; read by the reader alone
    // Valid for an inherited socket only: the stop wakes the reader through it. A shutdown()
    // would stay on the socket for the next process: its blocking reads would return at once
    // with nothing, its poll() would never wait.
    UniqueFd waker;
};

bool udpReader::waitReadable() {
    std::array<pollfd, 2> fds{{{fd.Get(), POLLIN, 0}, {waker.Get(), POLLIN, 0}}};
    while (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno != EINTR) {
            // Out of memory for the poll, say: try again a little later, unless stopping.
            return !ctx.SleepFor(std::chrono::milliseconds{100});
        }
    }
    return fds[1].revents == 0;
}

bool udpReader::readFailed(int readErr) {
    if (readErr == EINTR) {
        return true;
    }
    if (waker.Valid() && (readErr == EAGAIN || readErr == EWOULDBLOCK)) {
        return waitReadable();
    }
    const auto errText = fmt::format("read udp {}: {}", addr, std::strerror(readErr));
    debu("[udp] error while pc.ReadFrom():", errText);
    tally->failed();
    stats->AddReceiveError(errText);
    if (const auto line = fmt::format("[error] [receive error] UDP receive error: {}", errText);
        errorLineGoesOut(tally->errorLog, line)) {
        Log(line);
    }
    if (waker.Valid()) {
        // The service manager holds the port: a new socket could not bind it.
        Log("[udp] the socket was handed over by the service manager: reading on in 1 s");
        return !ctx.SleepFor(std::chrono::seconds{1});
    }
    Log("[udp] closing socket");
    {
        std::lock_guard lock{fdMu};
        closeSocket();
    }
    if (!reopen()) {
        return false;
    }
    debu("> successfully recreated UDP listen docket");
    return true;
}

bool udpReader::reopen() {
    for (;;) {
        Log("[udp] reconnecting socket");
        auto opened = openUdp(addr, shared);
        if (opened) {
            std::lock_guard lock{fdMu};
            fd = std::move(*opened);
            inode.store(SocketInode(fd.Get()), std::memory_order_relaxed);
            tally->receiveBuffer.store(receiveBufferInForce(fd.Get()), std::memory_order_relaxed);
            // A stop that came while the socket was closed would wake no read.
            return !ctx.Cancelled();
        }
        Logf("[error] UDP listen error: {}\n", opened.error().Text());
        Log("[udp] sleep before retrying 1 s");
        if (ctx.SleepFor(std::chrono::seconds{1})) {
            return false;  // a stop ends the retry at once
        }
    }
}

void udpReader::closeSocket() {
    const auto closing = inode.exchange(0, std::memory_order_relaxed);
    if (closing != 0) {
        const auto figures = ReadUdpTables();
        if (const auto found = figures.find(closing); found != figures.end()) {
            tally->earlierDrops.fetch_add(found->second.drops, std::memory_order_relaxed);
        }
    }
    fd.Reset();
}

void udpReader::run() {
    // The stop wakes a reader blocked in recvfrom: shutdown() on the socket makes the pending
    // read return (a close from another thread would leave it blocked).
    const auto stopHook = ctx.OnCancel([this] {
        Log("[udp] caught ctx.Done(), closing socket");
        std::lock_guard lock{fdMu};
        if (waker.Valid()) {
            ::eventfd_write(waker.Get(), 1);
        } else if (fd.Valid()) {
            ::shutdown(fd.Get(), SHUT_RDWR);
        }
    });
    if (own != nullptr) {
        own->Enter();
    }
    if (inBatches) {
        runBatched();
    } else {
        runSingle();
    }
    Log("[udp] caught ctx.Done(), exiting listenUdp() loop");
    std::lock_guard lock{fdMu};
    closeSocket();
}

void udpReader::runBatched() {
    udpBatch batch{inlet, *own, *tally};
    const int recvFlags = waker.Valid() ? MSG_DONTWAIT : 0;
    for (;;) {
        const int n = batch.receive(fd.Get(), recvFlags);
        const int readErr = n < 0 ? errno : 0;
        const bool stopping = ctx.Cancelled();
        if (stopping && n <= 0) {
            break;  // woken by the stop
        }
        if (n < 0) {
            if (!readFailed(readErr)) {
                break;
            }
            continue;
        }
        batch.forward(n, stopping);
        if (stopping) {
            // The batch read as the stop came is forwarded; what is still queued is not.
            break;
        }
    }
}

void udpReader::runSingle() {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): each read fills what it uses
    std::array<std::uint8_t, maxPacketSize> udpBuffer;
    // An inherited socket is read without blocking; the reader waits in poll() when its queue
    // is empty, so the stop can wake it without touching the socket.
    const int recvFlags = waker.Valid() ? MSG_DONTWAIT : 0;
    for (;;) {
        debu("for {} started");
        debu("> pc.ReadFrom()");
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = ::recvfrom(fd.Get(), udpBuffer.data(), udpBuffer.size(), recvFlags,
                                     AsSockaddr(from), &fromLen);
        const int readErr = n < 0 ? errno : 0;
        debu("< pc.ReadFrom()", n < 0 ? 0 : n, "bytes");
        const bool stopping = ctx.Cancelled();
        if (stopping && n <= 0) {
            // Woken by the stop (an empty read after shutdown is not a datagram).
            debu("[udp] error while pc.ReadFrom():", "read udp", addr,
                 "use of closed network connection");
            break;
        }
        if (n < 0) {
            if (!readFailed(readErr)) {
                break;
            }
            continue;
        }

        // What throws on the way (no memory, say) costs this datagram, not the reader.
        RunGuarded("UDP reader", [&] {
            const std::span<const std::uint8_t> packet{udpBuffer.data(),
                                                       static_cast<std::size_t>(n)};
            if (own != nullptr) {
                own->Received(n);
            } else {
                stats->PacketReceived(n);
            }
            tally->received(n);
            debu("[udp] getting envelope");
            EnvelopeLease envel{own != nullptr ? own->Lease(packet) : NewEnvelopeWithData(packet)};
            debu("[udp] got envelope");
            envel->sndNeed = config->GetTargetCount();
            inlet.setOrigin(*envel, from);
            const sockaddrText fromText{&from};
            debu("[udp] putting to inlet, sender addr", fromText);
            inlet.Put(std::move(envel));
            debu("[udp] inlet ok", fromText);
        });
        if (stopping) {
            // A datagram read as the stop came is forwarded; the ones still queued are not.
            break;
        }
    }
}

}  // namespace

std::string ReceiveBufferLine(const std::string& addr, std::int64_t asked, std::int64_t reported) {
    const auto granted = reported / 2;
    // An unknown figure (0) is no evidence of a cap.
    if (reported <= 0 || granted >= std::min(asked, kernelMostReceiveBuffer)) {
        return fmt::format(
            "UDP receive buffer on '{}': {} bytes asked, {} in force (the kernel's figure, its "
            "overhead included; net.core.rmem_max caps it without CAP_NET_ADMIN)",
            addr, asked, reported);
    }
    return fmt::format(
        "UDP receive buffer on '{}': {} bytes asked, {} granted ({} in force, the kernel's "
        "figure), capped by net.core.rmem_max: raise it or give the process CAP_NET_ADMIN",
        addr, asked, granted, reported);
}

MaybeError listenUdp(StopToken& ctx, const std::string& addr, splitterT& splitInlet,
                     const std::function<void()>& onBound, UniqueFd inherited) {
    Logf("Listening for UDP on '{}'\n", addr);
    debu("about to ListenPacket()");
    const bool handedOver = inherited.Valid();
    // More readers than one need sockets of their own on the port, which a socket handed over
    // by the service manager cannot share.
    auto readers = static_cast<std::size_t>(extraOptions.UdpReaders);
    if (handedOver && readers > 1) {
        Logf("[udp] '{}' was handed over by the service manager: one reader reads it\n", addr);
        readers = 1;
    }
    UniqueFd waker;
    std::vector<UniqueFd> socks;
    MaybeError failed;
    if (handedOver) {
        waker.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!waker.Valid()) {
            failed = Error{fmt::format("listen udp {}: eventfd: {}", addr, std::strerror(errno))};
        }
        socks.push_back(std::move(inherited));
    }
    while (!failed && socks.size() < readers) {
        auto opened = openUdp(addr, readers > 1);
        if (!opened) {
            failed = opened.error();
            break;
        }
        socks.push_back(std::move(*opened));
    }
    // The open is done, failed or not, before its error is told.
    debu("ListenPacket() done");
    if (failed) {
        debu("ListenPacket() error", failed->Text());
        return Error::Wrap("[error] UDP listen error", std::move(*failed));
    }
    const auto inForce = receiveBufferInForce(socks.front().Get());
    if (extraOptions.UdpReceiveBuffer > 0 && !handedOver) {
        Log(ReceiveBufferLine(addr, receiveBufferAsked(), inForce));
    }
    debu("listen udp done");
    if (onBound) {
        onBound();
    }

    const auto port = ListenPort(addr, "udp");  // a configured port: it parses
    const auto tally = processTallies.port("udp", port ? *port : 0);
    tally->receiveBuffer.store(inForce);
    // A cache of its own for each reader when readers share the port or the path is batched;
    // the single reader of the default path uses the process's pools.
    const bool ownCaches = extraOptions.UdpFastPath || readers > 1;
    std::vector<std::unique_ptr<udpReader>> readerList;
    for (std::size_t r = 0; r < readers; ++r) {
        // The first reader reads the handed-over socket, if any: the stop wakes it by waker.
        readerList.push_back(std::make_unique<udpReader>(
            ctx, addr, splitInlet, std::move(socks[r]), tally, std::exchange(waker, UniqueFd{}), r,
            ownCaches ? &readerCache::Make() : nullptr, extraOptions.UdpFastPath));
    }
    std::vector<std::thread> threads;
    threads.reserve(readers);
    for (auto& reader : readerList) {
        threads.emplace_back([&reader] { reader->run(); });
    }
    ctx.Wait();
    Logf("about to exit UDP [{}] listener\n", addr);
    Logf("waiting for all UDP [{}] writers to splitterT\n", addr);
    for (auto& t : threads) {
        t.join();
    }
    Logf("exiting UDP [{}] listener\n", addr);
    return std::nullopt;
}

}  // namespace wexa
