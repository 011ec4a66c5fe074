#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/stop_token.hpp"
#include "packet/envelope.hpp"
#include "relay/ejection.hpp"

namespace boost::asio {
class io_context;
}

namespace wexa {

class targetRing;
class targetAddr;
struct targetTally;

// One node of a group's rotation, with its address ready to dial and its counters.
struct relayTarget {
    int proto = 0;
    std::shared_ptr<targetAddr> addr;    // shared with the name refresher and waiting TCP sends
    std::shared_ptr<targetTally> tally;  // shared with waiting TCP sends and the metrics
};

// One relay per target group: hands each envelope to the next target of the group's ring
// and starts its sender. UDP sends run on the calling thread (socket, connect, one gather
// write, close: no hand-over, no wake-up); TCP sends continue on the io_context when they must
// wait, so a slow or unreachable TCP target holds up neither this relay nor the other group.
class relayT {
public:
    // group: "main" or "mirror", the name the targets' counters are listed under.
    relayT(boost::asio::io_context& ioc, const targetRing& ring, const std::string& group = "main");
    // k is the packet's number in the splitter's order: the k-th forwarded packet goes to node
    // k mod n, which is the strict rotation of the ring whichever listener received it. With
    // passive ejection on and m of the nodes in, it goes to the (k mod m)-th of those in ring
    // order, so they share an ejected node's packets evenly; when every node is out, the
    // turn's own node (k mod n) still takes the packet.
    void take(SendTicket ticket, std::uint64_t k);
    // The index in Targets() of the node that take() sends the k-th packet to. Called by
    // several reader threads at once: it takes no lock and allocates nothing, and with no node
    // out it costs one relaxed load more than the strict rotation (none with ejection off).
    std::size_t pick(std::uint64_t k) const;
    const std::vector<relayTarget>& Targets() const { return nodes; }
    boost::asio::io_context& Io() const { return ioc; }

private:
    std::size_t nodeInRotation(std::uint64_t k, std::size_t turn) const;

    boost::asio::io_context& ioc;
    std::vector<relayTarget> nodes;  // the ring's nodes in ring order; fixed after start
    ejectionRule ejection;           // read once, at construction
    std::shared_ptr<const groupTally> groupState;  // the nodes' group tally
};

// The fan-out: checks and rewrites each packet's header and gives the same envelope to every
// group's relay. The inlet is its Put(): listeners call it on their own thread, so a packet
// stays on one thread from its receive to its UDP sends, in arrival order per listener, and a
// listener that cannot hand on waits instead of parking packets in memory.
class splitterT {
public:
    explicit splitterT(boost::asio::io_context& ioc);
    ~splitterT();
    splitterT(const splitterT&) = delete;
    splitterT& operator=(const splitterT&) = delete;

    // Makes the n outlets (one relay per group in use), with the rings of the settings' groups,
    // and starts looking target names up again every ten seconds, away from the senders. With a
    // mirror group and MIRROR_EVERY above 1 the mirror group gets every Nth packet only.
    void run(int n);
    // The inlet: takes ownership of a listener's envelope.
    void Put(EnvelopeLease envel);
    // Records the packet's sender in rcvdFrom: the forged address when the settings have one
    // (read once, at construction), else the sender's socket address. With trusted senders
    // set (TRUSTED_SENDERS, read at construction too), marks a sender outside them, whose
    // header's origin Put then replaces by rcvdFrom, the forged address included.
    void setOrigin(Envelope& envel, const sockaddr_storage& sender) const;
    const std::vector<std::unique_ptr<relayT>>& Outlets() const { return outlets; }

    // Put in parts, for a reader that carries a batch of packets at once. check: Put's
    // header analysis and rewrite; false for a refused packet, already logged, which the caller
    // gives back and which takes no number. number: takes n consecutive numbers in the
    // splitter's order for n accepted packets and returns the first. turns: the groups that
    // get the packet numbered k and its number in each group's rotation (the mirror may skip
    // it: MIRROR_EVERY); the packet's sndNeed is the count of them.
    static bool check(Envelope& envel);
    std::uint64_t number(std::uint64_t n) {
        return forwarded.fetch_add(n, std::memory_order_relaxed);
    }
    struct groupTurn {
        std::size_t group;  // the outlet's index: 0 main, 1 mirror
        std::uint64_t k;
    };
    std::span<const groupTurn> turns(std::uint64_t k, std::array<groupTurn, 2>& room) const;

private:
    boost::asio::io_context& ioc;
    std::vector<std::unique_ptr<relayT>> outlets;
    std::uint64_t mirrorEvery = 0;  // above 1: the mirror group is sampled; fixed after run()
    std::atomic<std::uint64_t> forwarded{0};  // packets that passed the header check
    Envelope forged;                          // rcvdFrom of the forged address, if any
    bool checkSenders = false;                // a list of trusted senders is set
    // Stops the thread that looks target names up again now and then. The thread is not
    // joined: a lookup may hang on an unreachable name server, and the exit must not wait
    // for it; it holds what it uses by shared pointer.
    std::shared_ptr<StopToken> refresherStop = std::make_shared<StopToken>();
};

// Packets whose header's origin was replaced because their sender is not trusted; atomics
// only, read by the metrics.
std::uint64_t UntrustedOrigins() noexcept;

}  // namespace wexa
