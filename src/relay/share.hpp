#pragma once

#include <cstddef>
#include <memory>

#include "packet/envelope.hpp"

namespace wexa {

class targetAddr;
struct targetTally;

// One node of a group's rotation, with its address ready to dial and its counters.
struct relayTarget {
    int proto = 0;
    std::shared_ptr<targetAddr> addr;    // shared with the name refresher and waiting TCP sends
    std::shared_ptr<targetTally> tally;  // shared with waiting TCP sends and the metrics
};

// One group's share of a packet: the group (0 main, 1 mirror) and its target, the node at
// that place of the group's ring. What the splitter answers to "who gets this packet".
struct share {
    std::size_t group = 0;
    std::size_t node = 0;
    const relayTarget* target = nullptr;
};

// Where the splitter hands each share of a packet: "send this ticket to this target". The
// default path sends at once (directSender, relay/senders); the fast path's batch queues its UDP
// shares for one sendmmsg (relay/udp_batch). The ticket completes the share however the send
// ends: when Send is done with it, or when Send throws and the ticket goes with the unwinding.
class ticketSender {
public:
    virtual void Send(SendTicket ticket, const share& to) = 0;
    virtual ~ticketSender() = default;
    ticketSender(const ticketSender&) = delete;
    ticketSender& operator=(const ticketSender&) = delete;
    ticketSender(ticketSender&&) = delete;
    ticketSender& operator=(ticketSender&&) = delete;

protected:
    ticketSender() = default;
};

}  // namespace wexa
