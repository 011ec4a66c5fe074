#include "relay/splitter.hpp"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/log.hpp"
#include "common/sockaddr.hpp"
#include "common/task_guard.hpp"
#include "relay/ejection.hpp"
#include "relay/senders.hpp"
#include "relay/tally.hpp"
#include "relay/target_addr.hpp"
#include "settings/config.hpp"
#include "settings/deb.hpp"
#include "settings/target_ring.hpp"

namespace wexa {

namespace {

// How often target names are looked up again.
constexpr std::chrono::seconds refreshPeriod{10};

std::atomic<std::uint64_t> untrustedOrigins{0};

// Each splitter's views are its own, also when a later one takes a dead one's address.
std::atomic<std::uint64_t> splitterIdentities{0};

// The routes a thread that hands packets one by one (Put) routes with, for the splitter it
// last handed to.
struct threadView {
    std::uint64_t splitter = 0;
    routeView view;
};
thread_local threadView putView;

}  // namespace

relayT::relayT(const targetRing& ring, const std::string& group, const ExtraOptions& settings,
               const relayT* before)
    : ejection{EjectionRuleOf(settings)} {
    const targetNode* node = ring.first;
    if (node == nullptr) {
        return;
    }
    do {
        relayTarget t;
        t.proto = node->proto;
        t.tally = processTallies.target(group, node->url, node->proto == protoTcp ? "tcp" : "udp",
                                        node->name);
        if (before != nullptr) {
            for (const auto& old : before->nodes) {
                if (old.tally == t.tally && old.proto == t.proto) {
                    t.addr = old.addr;
                    break;
                }
            }
        }
        if (t.addr == nullptr) {
            t.addr = std::make_shared<targetAddr>(node->addr,
                                                  node->proto == protoTcp ? AF_INET : AF_UNSPEC);
        }
        t.tally->dialLog.SetRate(settings.LogRateLimit);
        t.tally->writeLog.SetRate(settings.LogRateLimit);
        nodes.push_back(std::move(t));
        node = node->next;
    } while (node != ring.first);
    SetEjectionRule(*nodes.front().tally->inGroup, ejection);
    groupState = nodes.front().tally->inGroup;
}

std::size_t relayT::nodeInRotation(std::uint64_t k, std::size_t turn) const {
    const std::int64_t now = SteadyNowNs();
    // Counts the nodes in, then walks to the (k mod m)-th. A node that changes between the two
    // (another packet took its try, a send's result took it out) costs a round; each such change
    // leaves a node out at this time, so the rounds are bounded by the nodes.
    for (std::size_t round = 0; round <= nodes.size(); ++round) {
        std::size_t live = 0;
        for (const auto& node : nodes) {
            if (takesPart(*node.tally, now)) {
                ++live;
            }
        }
        if (live == 0) {
            break;
        }
        std::uint64_t nth = k % live;
        for (std::size_t at = 0; at < nodes.size(); ++at) {
            targetTally& t = *nodes[at].tally;
            if (!takesPart(t, now)) {
                continue;
            }
            if (nth > 0) {
                --nth;
                continue;
            }
            if (takesTrial(t, ejection, now)) {
                return at;
            }
            break;
        }
    }
    return turn;  // every node is out: nothing is dropped for it
}

std::size_t relayT::pick(std::uint64_t k) const {
    const std::size_t at = k % nodes.size();
    if (ejection.after == 0 || groupState->ejected.load(std::memory_order_relaxed) == 0) {
        return at;
    }
    return nodeInRotation(k, at);
}

splitterT::splitterT(boost::asio::io_context& io, const ExtraOptions& relay)
    : settings{relay},
      timed{!relay.MetricsAddr.empty()},
      mirrorEvery{relay.MirrorEvery > 1 ? static_cast<std::uint64_t>(relay.MirrorEvery) : 0},
      identity{splitterIdentities.fetch_add(1, std::memory_order_relaxed) + 1},
      direct{io, std::chrono::seconds{relay.TcpConnectTimeout}} {
    // Checked at start: a list that does not parse never gets here.
    if (auto nets = ParseNetList(relay.TrustedSenders)) {
        trustedSenders = std::move(*nets);
    }
    if (config != nullptr && config->UseFakeIP) {
        forged.setRcvdFrom(config->FakeIP);
    }
}

void splitterT::setOrigin(Envelope& envel, const sockaddr_storage& sender) const {
    if (!trustedSenders.empty()) {
        // The real sender decides, whatever address is written for it.
        envel.untrustedSender = !InNets(trustedSenders, sender);
    }
    if (config->UseFakeIP) {
        envel.rcvdFrom = forged.rcvdFrom;
        envel.rcvdFromLen = forged.rcvdFromLen;
        return;
    }
    envel.setRcvdFromAddr(AsSockaddr(sender));
}

splitterT::~splitterT() { refresherStop->Cancel(); }

void splitterT::run(int n) {
    if (n < 1) {
        Logf("cannot run splitter for {} receivers", n);
        std::abort();
    }
    std::vector<std::unique_ptr<targetRing>> rings;
    std::vector<const targetRing*> given;
    for (int i = 0; i < n; ++i) {
        rings.push_back(config->targetGroups.at(static_cast<std::size_t>(i))->getTargetRing());
        given.push_back(rings.back().get());
    }
    run(given);
}

void splitterT::run(const std::vector<const targetRing*>& rings) {
    Swap(rings);
    bool names = false;
    for (const auto& relay : book->table->outlets) {
        for (const auto& t : relay->Targets()) {
            names = names || t.addr->IsName();
        }
    }
    if (names) {  // else a swap that brings names starts it
        const std::lock_guard lock{swapMu};
        startRefresher();
    }
}

void splitterT::startRefresher() {
    if (refresherOn) {
        return;
    }
    refresherOn = true;
    // Walks the routes in force each time, so the names of a swapped-in ring are looked up too.
    std::thread{[stop = refresherStop, routes = book] {
        while (!stop->SleepFor(refreshPeriod)) {
            std::shared_ptr<const routeTable> table;
            {
                const std::lock_guard lock{routes->mu};
                table = routes->table;
            }
            for (const auto& relay : table->outlets) {
                for (const auto& t : relay->Targets()) {
                    if (t.addr->IsName()) {
                        RunGuarded("target name refresher", [&] { t.addr->Refresh(); });
                    }
                }
            }
        }
    }}.detach();
}

void splitterT::Swap(const std::vector<const targetRing*>& rings) {
    const std::lock_guard swapping{swapMu};
    std::shared_ptr<const routeTable> before;
    {
        const std::lock_guard lock{book->mu};
        before = book->table;
    }
    auto table = std::make_shared<routeTable>();
    bool names = false;
    for (std::size_t i = 0; i < rings.size(); ++i) {
        const relayT* old =
            before != nullptr && i < before->outlets.size() ? before->outlets[i].get() : nullptr;
        table->outlets.push_back(
            std::make_unique<relayT>(*rings[i], i == 0 ? "main" : "mirror", settings, old));
        for (const auto& t : table->outlets.back()->Targets()) {
            names = names || t.addr->IsName();
        }
    }
    table->generation = routesGen.load(std::memory_order_relaxed) + 1;
    {
        const std::lock_guard lock{book->mu};
        book->table = std::move(table);
        routesGen.store(book->table->generation, std::memory_order_release);
    }
    if (before == nullptr) {
        return;
    }
    std::vector<std::shared_ptr<targetTally>> inForce;
    for (const auto& relay : book->table->outlets) {
        for (const auto& t : relay->Targets()) {
            inForce.push_back(t.tally);
        }
    }
    for (const auto& gone : processTallies.keepTargets(inForce)) {
        ejectionForget(*gone);
    }
    if (names) {
        startRefresher();
    }
}

const routeTable& splitterT::Routes(routeView& view) const {
    if (routesGen.load(std::memory_order_acquire) != view.seen) {
        const std::lock_guard lock{book->mu};
        view.held = book->table;
        view.seen = view.held->generation;
    }
    return *view.held;
}

bool splitterT::Accept(Envelope& envel, const sockaddr_storage& from) const {
    setOrigin(envel, from);
    if (auto err = envel.Analyze()) {
        Logf("cannot Analyze() packet: {}\n", err->Text());
        return false;
    }
    if (auto err = envel.FillUpdatedHeader(hdrRevision1, envel.RcvdFrom())) {
        Logf("cannot FillUpdatedHeader() packet: {}\n", err->Text());
        return false;
    }
    if (envel.untrustedSender && envel.origHeader.rev == hdrRevision1) {
        untrustedOrigins.fetch_add(1, std::memory_order_relaxed);
    }
    return true;
}

std::span<const share> splitterT::route(Envelope& envel, std::uint64_t k,
                                        std::array<share, 2>& room, const routeTable& table) const {
    const auto& outlets = table.outlets;
    std::size_t n = 0;
    const auto add = [&](std::size_t group, std::uint64_t turn) {
        const relayT& relay = *outlets[group];
        const std::size_t node = relay.pick(turn);
        room.at(n++) = {group, node, &relay.Targets()[node]};
    };
    // The main group gets every packet as its k-th. A sampled mirror group (MIRROR_EVERY=N)
    // gets packets 0, N, 2N... as its k/N-th, so it rotates strictly over the packets it gets
    // even when N is a multiple of its size (with k itself they would all go to one target).
    add(0, k);
    if (outlets.size() > 1) {
        if (mirrorEvery <= 1) {
            add(1, k);
        } else if (k % mirrorEvery == 0) {
            add(1, k / mirrorEvery);
        }
    }
    // Every share is counted before the first is handed out: a send may complete its ticket
    // at once, on this thread or another.
    envel.sndNeed = static_cast<int>(n);
    return {room.data(), n};
}

void splitterT::Forward(std::span<EnvelopeLease> accepted, ticketSender& out,
                        const routeTable& table) {
    // A refused packet took no number, so it moves no group's rotation; a batch's packets take
    // consecutive numbers, as they would one by one.
    const std::uint64_t first = forwarded.fetch_add(accepted.size(), std::memory_order_relaxed);
    std::array<share, 2> room{};
    for (std::size_t j = 0; j < accepted.size(); ++j) {
        const auto shares = route(*accepted[j], first + j, room, table);
        Envelope* shared = accepted[j].release();
        for (const auto& to : shares) {
            const relayTarget& target = *to.target;
            deb(target.proto == protoUdp ? "sending to udp://" : "sending to tcp://",
                target.addr->Text());
            // A send that throws has completed its ticket on the way out; the other group
            // still gets its share.
            RunGuarded("sender", [&] { out.Send(SendTicket{shared, to.group}, to); });
        }
    }
}

void splitterT::Put(EnvelopeLease envel, const sockaddr_storage& from) {
    Put(std::move(envel), from, direct);
}

void splitterT::Put(EnvelopeLease envel, const sockaddr_storage& from, ticketSender& out) {
    if (!Accept(*envel, from)) {
        return;  // the lease returns envelope and buffer
    }
    threadView& mine = putView;
    if (mine.splitter != identity) {
        mine = threadView{identity, {}};
    }
    Forward({&envel, 1}, out, Routes(mine.view));
}

std::uint64_t UntrustedOrigins() noexcept {
    return untrustedOrigins.load(std::memory_order_relaxed);
}

}  // namespace wexa
