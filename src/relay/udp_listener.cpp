#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "common/log.hpp"
#include "packet/buffer_pools.hpp"
#include "relay/pipeline.hpp"
#include "relay/sockaddr_text.hpp"
#include "relay/target_addr.hpp"
#include "settings/config.hpp"
#include "settings/deb.hpp"
#include "stats/stats_stats.hpp"

namespace wexa {

namespace {

// Bursts wait here, in the kernel, while the reader is busy: ask for much more than the
// default (about 256 small datagrams); the kernel caps it at net.core.rmem_max unless the
// process may force it.
constexpr int udpReceiveBuffer = 8 * 1024 * 1024;

// Opens the listening socket: IPv4, all local addresses, the port of addr (":port").
Result<int> openUdp(const std::string& addr) {
    const auto port = ListenPort(addr, "udp");
    if (!port) {
        return port.error();
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return Error{fmt::format("listen udp {}: socket: {}", addr, std::strerror(errno))};
    }
    int size = udpReceiveBuffer;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(*port);
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) !=
        0) {  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
        const int err = errno;
        ::close(fd);
        return Error{fmt::format("listen udp {}: bind: {}", addr, std::strerror(err))};
    }
    return fd;
}

// The reader: one thread per port, blocking in recvfrom, carrying each datagram through the
// splitter and the UDP sends itself.
class udpReader {
public:
    udpReader(StopToken& stopToken, std::string listenAddr, splitterT& splitInlet)
        : ctx{stopToken}, addr{std::move(listenAddr)}, inlet{splitInlet} {}

    // Runs until ctx is cancelled; reports a failed first open through startErr and a
    // successful one through onBound.
    void run(const std::function<void(Error)>& startErr, const std::function<void()>& onBound);

private:
    void closeSocket();
    bool reopen();

    StopToken& ctx;
    std::string addr;
    splitterT& inlet;

    std::mutex fdMu;  // the stop hook may shut the socket down while the reader replaces it
    int fd = -1;      // guarded by fdMu for replacement; read by the reader alone
    std::mutex sleepMu;
    std::condition_variable sleepCv;
    std::unique_ptr<StopToken::Hook> stopHook;  // dropped before the members it uses
};

void udpReader::closeSocket() {
    std::lock_guard lock{fdMu};
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

bool udpReader::reopen() {
    for (;;) {
        Log("[udp] reconnecting socket");
        auto opened = openUdp(addr);
        if (opened) {
            std::lock_guard lock{fdMu};
            fd = *opened;
            if (ctx.Cancelled()) {
                // The stop came while the socket was closed: nothing will wake a read.
                return false;
            }
            return true;
        }
        Logf("[error] UDP listen error: {}\n", opened.error().Text());
        Log("[udp] sleep before retrying 1 s");
        std::unique_lock lock{sleepMu};
        // A stop ends the retry at once instead of after the next second.
        if (sleepCv.wait_for(lock, std::chrono::seconds{1}, [this] { return ctx.Cancelled(); })) {
            return false;
        }
    }
}

void udpReader::run(const std::function<void(Error)>& startErr,
                    const std::function<void()>& onBound) {
    debu("about to ListenPacket()");
    auto opened = openUdp(addr);
    debu("ListenPacket() done");
    if (!opened) {
        debu("ListenPacket() error", opened.error().Text());
        startErr(Error::Wrap("[error] UDP listen error", opened.error()));
        return;
    }
    fd = *opened;
    debu("listen udp done");
    if (onBound) {
        onBound();
    }

    // The stop wakes a reader blocked in recvfrom: shutdown() on the socket makes the pending
    // read return (a close from another thread would leave it blocked).
    stopHook = ctx.OnCancel([this] {
        Log("[udp] caught ctx.Done(), closing socket");
        {
            std::lock_guard lock{fdMu};
            if (fd >= 0) {
                ::shutdown(fd, SHUT_RDWR);
            }
        }
        std::lock_guard lock{sleepMu};
        sleepCv.notify_all();
    });

    std::array<std::uint8_t, maxPacketSize>
        udpBuffer;  // NOLINT(cppcoreguidelines-pro-type-member-init)
    for (;;) {
        debu("for {} started");
        debu("> pc.ReadFrom()");
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = ::recvfrom(
            fd, udpBuffer.data(), udpBuffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
            &fromLen);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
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
            if (readErr == EINTR) {
                continue;
            }
            const auto errText = fmt::format("read udp {}: {}", addr, std::strerror(readErr));
            debu("[udp] error while pc.ReadFrom():", errText);
            stats->AddReceiveError(errText);
            Logf("[error] [receive error] UDP receive error: {}", errText);
            Log("[udp] closing socket");
            closeSocket();
            if (!reopen()) {
                break;
            }
            debu("> successfully recreated UDP listen docket");
            continue;
        }

        stats->PacketReceived(n);
        debu("[udp] getting envelope");
        EnvelopeLease envel{NewEnvelopeWithData({udpBuffer.data(), static_cast<std::size_t>(n)})};
        debu("[udp] got envelope");
        envel->sndNeed = config->GetTargetCount();
        inlet.setOrigin(*envel, from);
        const sockaddrText fromText{&from};
        debu("[udp] putting to inlet, sender addr", fromText);
        inlet.Put(std::move(envel));
        debu("[udp] inlet ok", fromText);
        if (stopping) {
            // A datagram read as the stop came is forwarded; the ones still queued are not.
            break;
        }
    }
    Log("[udp] caught ctx.Done(), exiting listenUdp() loop");
    closeSocket();
}

}  // namespace

MaybeError listenUdp(StopToken& ctx, const std::string& addr, splitterT& splitInlet,
                     const std::function<void()>& onBound) {
    Logf("Listening for UDP on '{}'\n", addr);

    std::mutex mu;
    std::condition_variable cv;
    std::optional<Error> erCh;  // guarded by mu

    udpReader reader{ctx, addr, splitInlet};
    std::thread readerThread{[&] {
        reader.run(
            [&](Error err) {
                std::lock_guard lock{mu};
                erCh = std::move(err);
                cv.notify_all();
            },
            onBound);
    }};
    const auto stopHook = ctx.OnCancel([&] {
        std::lock_guard lock{mu};
        cv.notify_all();
    });

    std::unique_lock lock{mu};
    cv.wait(lock, [&] { return erCh.has_value() || ctx.Cancelled(); });
    if (erCh) {
        lock.unlock();
        readerThread.join();
        return erCh;
    }
    lock.unlock();
    Logf("about to exit UDP [{}] listener\n", addr);
    Logf("waiting for all UDP [{}] writers to splitterT\n", addr);
    readerThread.join();
    Logf("exiting UDP [{}] listener\n", addr);
    return std::nullopt;
}

}  // namespace wexa
