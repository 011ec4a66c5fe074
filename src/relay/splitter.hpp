#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/stop_token.hpp"
#include "packet/envelope.hpp"
#include "relay/ejection.hpp"
#include "relay/senders.hpp"
#include "relay/share.hpp"
#include "settings/extra_options.hpp"
#include "settings/trusted_nets.hpp"

namespace boost::asio {
class io_context;
}

namespace wexa {

class targetRing;
struct groupTally;

// One group's rotation over its ring's targets: who is next. The k-th forwarded packet goes to
// node k mod n, which is the strict rotation of the ring whichever listener received it. With
// passive ejection on, while targets are out the packets are shared evenly by the targets that
// are in: packet k goes to the (k mod m)-th of the m targets in, in ring order. A target whose
// time out is over takes part again, and the first packet that lands on it tries it; when every
// node is out, the turn's own node still takes the packet.
class relayT {
public:
    // group: "main" or "mirror", the name the targets' counters are listed under. The settings
    // give the group's ejection rule and the targets' log limits.
    // before: the group's relay the new one takes over from, if any; a target it has too keeps
    // its address, already looked up.
    relayT(const targetRing& ring, const std::string& group, const ExtraOptions& settings,
           const relayT* before = nullptr);
    // The index in Targets() of the node that gets the k-th packet.
    std::size_t pick(std::uint64_t k) const;
    const std::vector<relayTarget>& Targets() const { return nodes; }

private:
    std::size_t nodeInRotation(std::uint64_t k, std::size_t turn) const;

    std::vector<relayTarget> nodes;  // the ring's nodes in ring order; fixed after start
    ejectionRule ejection;           // the group's rule, fixed at construction
    std::shared_ptr<const groupTally> groupState;  // the nodes' group tally
};

// One generation of the groups' rotations: what the splitter routes with until the targets
// change. Never changed once published; a reader keeps the one it routes with alive.
struct routeTable {
    std::vector<std::unique_ptr<relayT>> outlets;  // one per group in use, main first
    std::uint64_t generation = 0;
};

// A reader's hold on the routes: the table it routes with and the generation it saw. Looking
// the routes up through it costs one atomic load while they stay as they are.
struct routeView {
    std::shared_ptr<const routeTable> held;
    std::uint64_t seen = 0;  // 0: nothing held yet
};

// The fan-out: checks and rewrites each packet's header and answers who gets it, one share per
// group in use, then hands each share to a ticketSender. Listeners call it on their own thread,
// so a packet stays on one thread from its receive to its UDP sends, in arrival order per
// listener, and a listener that cannot hand on waits instead of parking packets in memory.
class splitterT {
public:
    // io: where TCP sends that must wait go on. settings: MIRROR_EVERY, the trusted senders,
    // the ejection rule and log limits of the groups, the TCP connect timeout.
    splitterT(boost::asio::io_context& io, const ExtraOptions& relay);
    ~splitterT();
    splitterT(const splitterT&) = delete;
    splitterT& operator=(const splitterT&) = delete;

    // Makes the n outlets (one relay per group in use), with the rings of the settings' groups,
    // and starts looking target names up again every ten seconds, away from the senders.
    void run(int n);
    // The same with these rings (main first) instead of the settings' groups.
    void run(const std::vector<const targetRing*>& rings);

    // Routes from the next packet on over these rings (main first; one per group in use, as
    // many as run made). A target in both the old and the new ring keeps its counters and its
    // ejection state; packets already handed to a target finish there. The rotation goes on
    // counting: the next packet goes to node k mod n of the new ring.
    void Swap(const std::vector<const targetRing*>& rings);

    // The inlet: a listener's packet from the sender at from. Its origin is recorded, its header
    // checked and rewritten (a refused packet is logged and given back), and it is numbered and
    // forwarded: its shares go to out, by default sent at once on the calling thread.
    void Put(EnvelopeLease envel, const sockaddr_storage& from);
    void Put(EnvelopeLease envel, const sockaddr_storage& from, ticketSender& out);

    // Put in two steps, for a reader that carries a batch of packets at once. Accept: Put's
    // origin and header step; false for a refused packet, already logged, which the caller
    // gives back and which takes no number. Forward: numbers the accepted packets in one step,
    // consecutively in the splitter's order, and hands each one's shares to out.
    bool Accept(Envelope& envel, const sockaddr_storage& from) const;
    void Forward(std::span<EnvelopeLease> accepted, ticketSender& out, const routeTable& table);

    // The routes in force, through the caller's view: the lock is taken only when they
    // changed since the view last looked.
    const routeTable& Routes(routeView& view) const;

    // Who gets the packet numbered k: at most one share per group (the main group always, the
    // mirror group unless MIRROR_EVERY skips the packet), with the target of the group's turn.
    // Sets the packet's sndNeed to the count of shares.
    std::span<const share> route(Envelope& envel, std::uint64_t k, std::array<share, 2>& room,
                                 const routeTable& table) const;
    // The sender that sends each share at once (the default path's, and a batch's for its TCP
    // shares).
    ticketSender& Direct() { return direct; }

    // Whether the listeners stamp each packet's receive (Envelope::receivedNs) for the forward
    // times: only while the metrics listener, the one reader of those times, is on. A clock
    // read a receive and one a completed send are all it costs.
    bool Timed() const { return timed; }

private:
    // Records the packet's sender in rcvdFrom: the forged address when the settings have one,
    // else the sender's socket address. With trusted senders set, marks a sender outside them,
    // whose header's origin the check then replaces by rcvdFrom, the forged address included.
    void setOrigin(Envelope& envel, const sockaddr_storage& sender) const;
    // Starts the thread that looks the target names of the routes in force up again, once.
    void startRefresher();

    ExtraOptions settings;  // what the relays are made with
    bool timed = false;
    std::uint64_t mirrorEvery = 0;        // above 1: the mirror group is sampled
    std::vector<ipv4Net> trustedSenders;  // empty: every sender is trusted
    // The routes in force: the book's lock guards the pointer, routesGen says when it changed.
    // The name refresher shares the book.
    struct routeBook {
        std::mutex mu;
        std::shared_ptr<const routeTable> table;
    };
    std::shared_ptr<routeBook> book = std::make_shared<routeBook>();
    std::atomic<std::uint64_t> routesGen{0};
    std::mutex swapMu;         // one swap at a time
    bool refresherOn = false;  // guarded by swapMu, or before the first swap
    std::uint64_t identity;    // tells this splitter's views from another's on one thread
    directSender direct;
    std::atomic<std::uint64_t> forwarded{0};  // packets that passed the header check
    Envelope forged;                          // rcvdFrom of the forged address, if any
    // Stops the thread that looks target names up again now and then. The thread is not
    // joined: a lookup may hang on an unreachable name server, and the exit must not wait
    // for it; it holds what it uses by shared pointer.
    std::shared_ptr<StopToken> refresherStop = std::make_shared<StopToken>();
};

// Packets whose header's origin was replaced because their sender is not trusted; atomics
// only, read by the metrics.
std::uint64_t UntrustedOrigins() noexcept;

}  // namespace wexa
