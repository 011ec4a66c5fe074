#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "common/stop_token.hpp"
#include "packet/buffer_pools.hpp"

namespace wexa {

class readerCache;
class splitterT;
class ticketSender;
class udpSocket;
struct portTally;

// How a UDP reader receives and forwards: one datagram a receive, sent at once (the default
// path), or a batch a receive, sent with one sendmmsg (UDP_FAST_PATH, relay/udp_batch). Both
// count each datagram into the reader's cache, copy it into an envelope from there and hand it
// to the splitter, which answers who gets it.
class udpShape {
public:
    // One receive on fd: waits for the first datagram unless flags has MSG_DONTWAIT, and
    // takes what else is queued, up to the shape's batch, never waiting for more. The count,
    // 0 for the stop's wake-up on a shut-down socket, or -1 with errno set.
    virtual int Receive(int fd, int flags) = 0;
    // The n datagrams of the last receive, through the whole path. stopping: a datagram of
    // 0 bytes is the stop's wake-up, not a packet.
    virtual void Forward(int n, bool stopping) = 0;
    // Whether the reader's trace (DEBUG=udp) follows each read.
    virtual bool Traced() const { return false; }
    virtual ~udpShape() = default;
    udpShape(const udpShape&) = delete;
    udpShape& operator=(const udpShape&) = delete;
    udpShape(udpShape&&) = delete;
    udpShape& operator=(udpShape&&) = delete;

protected:
    udpShape() = default;
};

// The default path: recvfrom into a buffer of the largest datagram, and the packet through the
// splitter to its targets at once, with the reader's trace.
class udpSingle final : public udpShape {
public:
    udpSingle(std::string listenAddr, splitterT& splitterIn, readerCache& readerOwn,
              portTally& portCounts);
    int Receive(int fd, int flags) override;
    void Forward(int n, bool stopping) override;
    bool Traced() const override { return true; }

private:
    std::string addr;
    splitterT& splitter;
    readerCache& cache;
    portTally& tally;
    bool timed;  // each datagram's receive is stamped (splitterT::Timed)
    std::array<std::uint8_t, maxPacketSize> udpBuffer;
    std::size_t length = 0;  // of the last datagram read
    sockaddr_storage from{};
};

// A reader: a thread of its own, blocking in the receive, carrying each datagram through the
// splitter and the UDP sends itself. A port has one, or UDP_READERS on sockets of their own;
// each has its own cache of envelopes and buffers and its own counters.
class udpReader {
public:
    udpReader(StopToken& stopToken, std::string listenAddr, std::unique_ptr<udpSocket> socket,
              std::unique_ptr<udpShape> readShape, readerCache& readerOwn, portTally& portCounts);
    ~udpReader();
    udpReader(const udpReader&) = delete;
    udpReader& operator=(const udpReader&) = delete;

    // Reads until ctx is cancelled; the batch read as the stop came is forwarded, what is
    // still queued is not.
    void run();

private:
    // After a failed read: true to read on, false to end the loop.
    bool readFailed(int readErr);

    StopToken& ctx;
    std::string addr;
    std::unique_ptr<udpSocket> sock;
    std::unique_ptr<udpShape> shape;
    readerCache& cache;
    portTally& tally;
};

}  // namespace wexa
