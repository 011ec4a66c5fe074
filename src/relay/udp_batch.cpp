#include "relay/udp_batch.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "common/log.hpp"
#include "common/sockaddr.hpp"
#include "common/task_guard.hpp"
#include "packet/buffer_pools.hpp"
#include "packet/envelope.hpp"
#include "packet/forward_latency.hpp"
#include "packet/reader_cache.hpp"
#include "relay/ejection.hpp"
#include "relay/senders.hpp"
#include "relay/splitter.hpp"
#include "relay/tally.hpp"
#include "settings/config.hpp"
#include "settings/deb.hpp"

namespace wexa {

namespace {

constexpr auto slotSize = static_cast<std::size_t>(maxPacketSize);
// Each packet goes to at most one target per group.
constexpr std::size_t mostMessages = std::size_t{2} * udpBatch::batchCap;

}  // namespace

udpBatch::udpBatch(splitterT& splitterIn, readerCache& readerOwn, portTally& portCounts)
    : splitter{splitterIn},
      cache{readerOwn},
      tally{portCounts},
      timed{splitterIn.Timed()},
      // NOLINTNEXTLINE(cppcoreguidelines-avoid-c-arrays,modernize-avoid-c-arrays): filled by reads
      slots{std::make_unique_for_overwrite<std::uint8_t[]>(slotSize * batchCap)},
      inMsgs(batchCap),
      inIov(batchCap),
      from(batchCap) {
    accepted.reserve(batchCap);
    for (std::size_t i = 0; i < batchCap; ++i) {
        inIov[i] = {slots.get() + i * slotSize, slotSize};
        msghdr& h = inMsgs[i].msg_hdr;
        h = msghdr{};
        h.msg_name = &from[i];
        h.msg_namelen = sizeof(sockaddr_storage);
        h.msg_iov = &inIov[i];
        h.msg_iovlen = 1;
    }
    for (outbox* box : {&v4, &v6}) {
        box->msgs.resize(mostMessages);
        box->iov.resize(mostMessages);
        box->tickets.reserve(mostMessages);
        box->targets.resize(mostMessages);
        box->errs.resize(mostMessages);
    }
}

udpBatch::~udpBatch() = default;

void udpBatch::follow(const routeTable& table) {
    // Between batches: no message is queued, so nothing points at the targets left behind.
    groups.clear();
    sole = nullptr;
    for (const auto& relay : table.outlets) {
        auto& nodes = groups.emplace_back();
        for (const auto& node : relay->Targets()) {
            target t;
            t.node = &node;
            nodes.push_back(std::move(t));
        }
    }
    std::size_t udpNodes = 0;
    for (auto& nodes : groups) {
        for (auto& t : nodes) {
            if (t.node->proto == protoUdp) {
                ++udpNodes;
                sole = &t;
            }
        }
    }
    if (udpNodes != 1) {
        sole = nullptr;
    }
    // A socket connected to a target of the old routes starts afresh, so no refusal it still
    // holds is reported for the new ones.
    for (outbox* box : {&v4, &v6}) {
        if (box->connectedTo.len != 0) {
            box->sock.Reset();
            box->connectedTo = dialAddr{};
        }
    }
    followed = table.generation;
}

int udpBatch::Receive(int fd, int flags) {
    // A receive changes only the headers of the messages it filled: set those back.
    for (std::size_t i = 0; i < filled; ++i) {
        inMsgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
    const int n = ::recvmmsg(fd, inMsgs.data(), batchCap, flags | MSG_WAITFORONE, nullptr);
    filled = n > 0 ? static_cast<std::size_t>(n) : 0;
    return n;
}

void udpBatch::Forward(int n, bool stopping) {
    // One clock read for the whole batch: its datagrams were all received by the one call.
    const std::int64_t receivedAt = timed ? ForwardClockNs() : 0;
    ++batchNo;
    accepted.clear();
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        const std::size_t len = inMsgs[i].msg_len;
        if (stopping && len == 0) {
            continue;
        }
        // What throws on the way (no memory, say) costs this datagram, not the batch.
        RunGuarded("UDP reader", [&] {
            cache.Received(static_cast<std::int64_t>(len));
            ++packets;
            bytes += len;
            EnvelopeLease envel{cache.Lease({slots.get() + i * slotSize, len})};
            envel->receivedNs = receivedAt;
            if (!splitter.Accept(*envel, from[i])) {
                return;  // the lease gives it back
            }
            accepted.push_back(std::move(envel));  // within its reserved room: no allocation
        });
    }
    if (packets > 0) {
        tally.received.Add(packets, bytes);
        cache.Filled(packets);
    }
    if (accepted.empty()) {
        return;
    }
    // The routes in force for this batch; a change since the last one is followed here,
    // while nothing is queued.
    const routeTable& table = splitter.Routes(routes);
    if (table.generation != followed) {
        follow(table);
    }
    // Every queued share completes when the batch is done, also when something on the way
    // throws.
    const completion done{*this};
    splitter.Forward(accepted, *this, table);
    send(v4, soleAddress(v4));
    send(v6, soleAddress(v6));
}

void udpBatch::Send(SendTicket ticket, const share& to) {
    target& t = groups.at(to.group).at(to.node);
    const relayTarget& dest = *to.target;
    if (dest.proto == protoTcp) {
        splitter.Direct().Send(std::move(ticket), to);
        return;
    }
    if (config->PacketsIndicator) {
        Print("u");
    }
    // A numeric address never changes; a name's is read once a batch, so a refreshed one
    // takes effect with the next batch.
    if (t.looked == 0 || (dest.addr->IsName() && t.looked != batchNo)) {
        t.addr = dest.addr->Get();
        t.looked = batchNo;
    }
    if (!t.addr) {
        UdpDialFailed(*dest.addr, dest.tally.get(), UdpDialError(t.addr.error()));
        return;  // the ticket completes the share
    }
    queue(t.addr->sa.ss_family == AF_INET6 ? v6 : v4, std::move(ticket), t, &t == sole);
}

const dialAddr* udpBatch::soleAddress(const outbox& box) const {
    if (sole == nullptr || !sole->addr || sole->addr->sa.ss_family != box.family) {
        return nullptr;
    }
    return &*sole->addr;
}

void udpBatch::queue(outbox& box, SendTicket ticket, target& t, bool connected) {
    const std::size_t at = box.count();
    box.iov[at] = ticket->WirePieces();
    msghdr& h = box.msgs[at].msg_hdr;
    h = msghdr{};
    if (!connected) {
        h.msg_name = &t.addr->sa;
        h.msg_namelen = t.addr->len;
    }
    h.msg_iov = box.iov[at].data();
    h.msg_iovlen = box.iov[at].size();
    box.msgs[at].msg_len = 0;
    box.targets[at] = &t;
    box.errs[at] = 0;
    box.tickets.push_back(std::move(ticket));  // within its reserved room: no allocation
}

void udpBatch::send(outbox& box, const dialAddr* connectTo) {
    const auto count = static_cast<int>(box.count());
    if (count == 0) {
        return;
    }
    // Every message of the batch fails as a dial would: no socket to send them on.
    const auto failAll = [&box, count](const char* call) {
        const int err = errno;
        for (int i = 0; i < count; ++i) {
            box.errs[static_cast<std::size_t>(i)] = err;
            const target& t = *box.targets[static_cast<std::size_t>(i)];
            UdpDialFailed(*t.node->addr, t.node->tally.get(),
                          UdpDialError(*t.node->addr, call, err));
        }
    };
    if (!box.sock.Valid()) {
        box.sock.Reset(::socket(box.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!box.sock.Valid()) {
            failAll("socket");
            return;
        }
    }
    // Connected once, and again when a name's address changes.
    if (connectTo != nullptr &&
        (box.connectedTo.len != connectTo->len ||
         std::memcmp(&box.connectedTo.sa, &connectTo->sa, connectTo->len) != 0)) {
        box.connectedTo = dialAddr{};
        if (::connect(box.sock.Get(), AsSockaddr(connectTo->sa), connectTo->len) != 0) {
            failAll("connect");
            return;
        }
        box.connectedTo = *connectTo;
    }
    // sendmmsg stops at the first message that fails and reports it only when it is the
    // first of the call: go on from there, counting that one as failed.
    int done = 0;
    int triedAgain = -1;
    while (done < count) {
        const int sent = ::sendmmsg(box.sock.Get(), &box.msgs[static_cast<std::size_t>(done)],
                                    static_cast<unsigned>(count - done), 0);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            // A connected socket reports an earlier datagram's refusal on this send, which
            // then did not go out.
            if (errno == ECONNREFUSED && connectTo != nullptr && triedAgain != done) {
                triedAgain = done;
                continue;
            }
            const int err = errno;
            box.errs[static_cast<std::size_t>(done)] = err;
            const target& t = *box.targets[static_cast<std::size_t>(done)];
            UdpWriteFailed(*t.node->addr, t.node->tally.get(), err);
            ++done;
            continue;
        }
        done += sent;
    }
}

void udpBatch::complete(outbox& box) {
    for (std::size_t i = 0; i < box.count(); ++i) {
        const mmsghdr& m = box.msgs[i];
        target& t = *box.targets[i];
        if (box.errs[i] == 0 && m.msg_len > 0) {
            cache.Sent(m.msg_len);
            ++t.packets;
            t.bytes += m.msg_len;
            noteSendOk(*t.node->tally);
        }
    }
    for (std::size_t i = 0; i < box.count(); ++i) {
        target& t = *box.targets[i];
        if (t.packets > 0) {
            t.node->tally->sent.Add(t.packets, t.bytes);
            t.packets = 0;
            t.bytes = 0;
        }
    }
    // Each share's completion step, at one time for the box: its messages went out together.
    const std::int64_t now = timed && box.count() > 0 ? ForwardClockNs() : 0;
    for (auto& ticket : box.tickets) {
        ticket.Complete(now);
    }
    box.tickets.clear();
}

}  // namespace wexa
