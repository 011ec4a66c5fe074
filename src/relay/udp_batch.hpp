#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/error.hpp"
#include "common/unique_fd.hpp"
#include "packet/envelope.hpp"
#include "relay/share.hpp"
#include "relay/splitter.hpp"
#include "relay/target_addr.hpp"
#include "relay/udp_reader.hpp"

struct mmsghdr;

namespace wexa {

class readerCache;
class splitterT;
struct portTally;

// The batched UDP path of one reader (UDP_FAST_PATH): one recvmmsg takes what the socket has
// queued, up to a batch, and the batch goes out with one sendmmsg per address family on a
// socket kept for the reader's life, unconnected, each message carrying its target's address.
// With a single UDP target in all the groups the socket is connected to it instead, which
// spares the system a route look-up per message; a send that fails because an earlier
// datagram was refused ("port unreachable", reported on a connected socket only) is tried
// once more, so a dead target costs what it costs unconnected.
// Everything else is the default path's: each packet is counted, copied into an envelope,
// checked and rewritten, numbered in the splitter's order (one step for the batch) and each of
// its shares goes where the splitter says; TCP shares are sent as by the default path. The
// batch holds each UDP share's ticket until its message is done, so every share completes
// however the batch ends. Within a batch each target gets its packets in arrival order. Nothing
// here takes a lock: envelopes and buffers come from the reader's own cache, and its counters
// are its own.
class udpBatch final : public udpShape, public ticketSender {
public:
    // The most datagrams one receive takes.
    static constexpr int batchCap = 64;

    udpBatch(splitterT& splitterIn, readerCache& readerOwn, portTally& portCounts);
    ~udpBatch() override;
    udpBatch(const udpBatch&) = delete;
    udpBatch& operator=(const udpBatch&) = delete;

    // One recvmmsg on fd: waits for the first datagram (unless flags has MSG_DONTWAIT) and
    // takes what else is queued, never waiting for more. The count, or -1 with errno set.
    int Receive(int fd, int flags) override;
    // The n datagrams of the last receive, through the whole path. stopping: a datagram of
    // 0 bytes is the stop's wake-up, not a packet.
    void Forward(int n, bool stopping) override;
    // A share of the batch: a UDP one is queued for the batch's send, a TCP one sent at once.
    void Send(SendTicket ticket, const share& to) override;

private:
    // A target of a group's rotation as this reader sends to it.
    struct target {
        const relayTarget* node = nullptr;
        Result<dialAddr> addr{dialAddr{}};
        std::uint64_t looked = 0;   // the batch that last read a name's address; 0: never
        std::uint64_t packets = 0;  // sent in this batch, counted in the tally once
        std::uint64_t bytes = 0;
    };
    // The messages of one address family, and their socket.
    struct outbox {
        explicit outbox(int af) : family{af} {}
        int family;
        UniqueFd sock;
        std::vector<mmsghdr> msgs;
        std::vector<std::array<iovec, 2>> iov;  // the message's header and payload
        std::vector<SendTicket> tickets;        // the message's share, completed with the batch
        std::vector<target*> targets;
        std::vector<int> errs;  // the message's send error (counted as such), or 0
        dialAddr connectedTo;   // len 0: not connected
        std::size_t count() const { return tickets.size(); }
    };

    // connected: the box's socket is connected to t, so the message names no address.
    static void queue(outbox& box, SendTicket ticket, target& t, bool connected);
    // connectTo: the address the box's socket is connected to first, or null.
    static void send(outbox& box, const dialAddr* connectTo);
    // The single UDP target's address when it has one in the box's family, else null.
    const dialAddr* soleAddress(const outbox& box) const;
    // The batch's figures per target for every queued message, then the completion of every
    // share; safe to call again.
    void complete(outbox& box);
    // Completes both boxes when it goes, however Forward ends.
    class completion {
    public:
        explicit completion(udpBatch& b) : batch{b} {}
        ~completion() {
            batch.complete(batch.v4);
            batch.complete(batch.v6);
        }
        completion(const completion&) = delete;
        completion& operator=(const completion&) = delete;
        completion(completion&&) = delete;
        completion& operator=(completion&&) = delete;

    private:
        udpBatch& batch;
    };

    splitterT& splitter;
    readerCache& cache;
    portTally& tally;
    bool timed;  // each batch's receive is stamped (splitterT::Timed)
    std::uint64_t batchNo = 0;

    // The receive side: a slot of the largest datagram per message.
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-c-arrays,modernize-avoid-c-arrays): batchCap slots
    std::unique_ptr<std::uint8_t[]> slots;
    std::vector<mmsghdr> inMsgs;
    std::vector<iovec> inIov;
    std::vector<sockaddr_storage> from;
    std::size_t filled = 0;  // messages the last receive filled
    std::vector<EnvelopeLease> accepted;

    // The routes the batch sends by, and its targets in them; made again when they change.
    routeView routes;
    std::uint64_t followed = 0;  // the generation groups were made for
    void follow(const routeTable& table);
    std::vector<std::vector<target>> groups;  // per outlet, per node of its ring
    target* sole = nullptr;                   // the only UDP node of all groups, if so
    outbox v4{AF_INET};
    outbox v6{AF_INET6};
};

}  // namespace wexa
