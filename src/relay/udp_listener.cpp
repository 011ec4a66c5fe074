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

#include "common/host_port.hpp"
#include "common/log.hpp"
#include "common/unique_fd.hpp"
#include "packet/reader_cache.hpp"
#include "relay/splitter.hpp"
#include "relay/tally.hpp"
#include "relay/udp_batch.hpp"
#include "relay/udp_reader.hpp"
#include "relay/udp_socket.hpp"
#include "settings/deb.hpp"

namespace wexa {

namespace {

// The most the kernel grants whoever asks, CAP_NET_ADMIN or not: it doubles the grant into an int.
constexpr std::int64_t kernelMostReceiveBuffer = std::numeric_limits<int>::max() / 2;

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
                     const ExtraOptions& settings, const std::function<void()>& onBound,
                     UniqueFd inherited) {
    Logf("Listening for UDP on '{}'\n", addr);
    debu("about to ListenPacket()");
    const bool handedOver = inherited.Valid();
    // More readers than one need sockets of their own on the port, which a socket handed over
    // by the service manager cannot share.
    auto readers = static_cast<std::size_t>(std::max<std::int64_t>(settings.UdpReaders, 1));
    if (handedOver && readers > 1) {
        Logf("[udp] '{}' was handed over by the service manager: one reader reads it\n", addr);
        readers = 1;
    }
    const bool shared = readers > 1;
    const int receiveBuffer = settings.UdpReceiveBuffer > 0
                                  ? static_cast<int>(settings.UdpReceiveBuffer)
                                  : defaultUdpReceiveBuffer;
    UniqueFd waker;
    std::vector<UniqueFd> socks;
    MaybeError failed;
    if (handedOver) {
        // The stop wakes the reader of a handed-over socket through it (see udpSocket::Wake).
        waker.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!waker.Valid()) {
            failed = Error{fmt::format("listen udp {}: eventfd: {}", addr, std::strerror(errno))};
        }
        socks.push_back(std::move(inherited));
    }
    while (!failed && socks.size() < readers) {
        auto opened = OpenUdpSocket(addr, shared, receiveBuffer);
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
    const auto inForce = ReceiveBufferInForce(socks.front().Get());
    if (settings.UdpReceiveBuffer > 0 && !handedOver) {
        Log(ReceiveBufferLine(addr, receiveBuffer, inForce));
    }
    debu("listen udp done");
    if (onBound) {
        onBound();
    }

    const auto port = ListenPort(addr, "udp");  // a configured port: it parses
    const auto tally = processTallies.port("udp", port ? *port : 0);
    tally->receiveBuffer.store(inForce);
    tally->errorLog.SetRate(settings.LogRateLimit);
    std::vector<std::unique_ptr<udpReader>> readerList;
    for (std::size_t r = 0; r < readers; ++r) {
        readerCache& cache = readerCache::Make(tally->port);
        std::unique_ptr<udpShape> shape;
        if (settings.UdpFastPath) {
            shape = std::make_unique<udpBatch>(splitInlet, cache, *tally);
        } else {
            shape = std::make_unique<udpSingle>(addr, splitInlet, cache, *tally);
        }
        // The first reader reads the handed-over socket, if any: the stop wakes it by waker.
        auto sock = std::make_unique<udpSocket>(addr, std::move(socks[r]), shared, receiveBuffer,
                                                *tally, r, std::exchange(waker, UniqueFd{}));
        readerList.push_back(std::make_unique<udpReader>(ctx, addr, std::move(sock),
                                                         std::move(shape), cache, *tally));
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
