/*
 * Drives one UDP reader: run() receives and forwards by turns on the reader's thread until the
 * stop, and hands a failed read to readFailed, which retries, waits or renews the socket. The
 * one-datagram shape keeps its datagram, length and sender in members between Receive and Forward,
 * so a Forward must come before the next Receive overwrites them. A read's error travels in errno
 * from the shape to the loop.
 */
#include "relay/udp_reader.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "common/log.hpp"
#include "common/sockaddr.hpp"
#include "common/task_guard.hpp"
#include "packet/forward_latency.hpp"
#include "packet/reader_cache.hpp"
#include "relay/error_lines.hpp"
#include "relay/sockaddr_text.hpp"
#include "relay/splitter.hpp"
#include "relay/tally.hpp"
#include "relay/udp_socket.hpp"
#include "settings/deb.hpp"
#include "stats/stats_stats.hpp"

namespace wexa {

namespace {

void traceStopWakeUp(const std::string& addr) {
    debu("[udp] error while pc.ReadFrom():", "read udp", addr, "use of closed network connection");
}

}  // namespace

// NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): each read fills what it reports
udpSingle::udpSingle(std::string listenAddr, splitterT& splitterIn, readerCache& readerOwn,
                     portTally& portCounts)
    : addr{std::move(listenAddr)},
      splitter{splitterIn},
      cache{readerOwn},
      tally{portCounts},
      timed{splitterIn.Timed()} {}

int udpSingle::Receive(int fd, int flags) {
    debu("for {} started");
    debu("> pc.ReadFrom()");
    socklen_t fromLen = sizeof from;
    const ssize_t n =
        ::recvfrom(fd, udpBuffer.data(), udpBuffer.size(), flags, AsSockaddr(from), &fromLen);
    // Kept because the trace below may change errno, which run() reads as soon as this returns.
    const int readErr = errno;
    debu("< pc.ReadFrom()", n < 0 ? 0 : n, "bytes");
    length = n < 0 ? 0 : static_cast<std::size_t>(n);
    errno = readErr;
    // Counts datagrams, not bytes: 1200 bytes read give 1 with length 1200, and an empty datagram
    // gives 1 with length 0, so Forward has to tell it from a wake-up.
    return n < 0 ? -1 : 1;
}

void udpSingle::Forward(int n, bool stopping) {
    if (n < 1 || (stopping && length == 0)) {
        traceStopWakeUp(addr);  // an empty read after the stop's shutdown is no datagram
        return;
    }
    const std::int64_t receivedAt = timed ? ForwardClockNs() : 0;
    // What throws on the way (no memory, say) costs this datagram, not the reader.
    RunGuarded("UDP reader", [&] {
        const std::span<const std::uint8_t> packet{udpBuffer.data(), length};
        // Counted ahead of the lease, so a datagram lost to an exception further on still shows as
        // received.
        cache.Received(static_cast<std::int64_t>(length));
        tally.received.Add(1, length);
        debu("[udp] getting envelope");
        EnvelopeLease envel{cache.Lease(packet)};
        envel->receivedNs = receivedAt;
        debu("[udp] got envelope");
        const sockaddrText fromText{&from};
        debu("[udp] putting to inlet, sender addr", fromText);
        splitter.Put(std::move(envel), from);
        debu("[udp] inlet ok", fromText);
    });
}

udpReader::udpReader(StopToken& stopToken, std::string listenAddr,
                     std::unique_ptr<udpSocket> socket, std::unique_ptr<udpShape> readShape,
                     readerCache& readerOwn, portTally& portCounts)
    : ctx{stopToken},
      addr{std::move(listenAddr)},
      sock{std::move(socket)},
      shape{std::move(readShape)},
      cache{readerOwn},
      tally{portCounts} {}

// Defined here, where udpSocket is a complete type: the header only declares it, and unique_ptr
// needs the whole type to delete it.
udpReader::~udpReader() = default;

bool udpReader::readFailed(int readErr) {
    if (readErr == EINTR) {
        return true;
    }
    // Only a handed-over socket is read with MSG_DONTWAIT, so an empty queue there means a wait,
    // not a counted error.
    if (sock->HandedOver() && (readErr == EAGAIN || readErr == EWOULDBLOCK)) {
        return sock->WaitReadable(ctx);
    }
    const auto errText = fmt::format("read udp {}: {}", addr, std::strerror(readErr));
    debu("[udp] error while pc.ReadFrom():", errText);
    tally.failed();
    stats->AddReceiveError(errText);
    // The rate limit holds back the log line alone; the failure is already in the tally and the
    // stats.
    if (const auto line = fmt::format("[error] [receive error] UDP receive error: {}", errText);
        errorLineGoesOut(tally.errorLog, line)) {
        Log(line);
    }
    if (!sock->Renew(ctx)) {
        return false;
    }
    if (!sock->HandedOver()) {
        debu("> successfully recreated UDP listen docket");
    }
    return true;
}

void udpReader::run() {
    const auto stopHook = ctx.OnCancel([this] {
        Log("[udp] caught ctx.Done(), closing socket");
        sock->Wake();
    });
    cache.Enter();
    const int flags = sock->ReceiveFlags();
    for (;;) {
        const int n = shape->Receive(sock->Fd(), flags);
        const int readErr = n < 0 ? errno : 0;
        // Read once, after the receive, so Forward and the break below act on the same answer. A
        // shut-down socket gives udpSingle 0 bytes, reported as n = 1: that passes the test below,
        // is dropped in Forward and then ends the loop.
        const bool stopping = ctx.Cancelled();
        if (stopping && n <= 0) {
            // Woken by the stop.
            if (shape->Traced()) {
                traceStopWakeUp(addr);
            }
            break;
        }
        if (n < 0) {
            if (!readFailed(readErr)) {
                break;
            }
            continue;
        }
        shape->Forward(n, stopping);
        if (stopping) {
            // What was read as the stop came is forwarded; what is still queued is not.
            break;
        }
    }
    Log("[udp] caught ctx.Done(), exiting listenUdp() loop");
    sock->Close();
}

}  // namespace wexa
