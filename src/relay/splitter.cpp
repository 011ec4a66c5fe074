#include "relay/splitter.hpp"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/log.hpp"
#include "common/sockaddr.hpp"
#include "common/task_guard.hpp"
#include "relay/senders.hpp"
#include "relay/tally.hpp"
#include "relay/target_addr.hpp"
#include "settings/config.hpp"
#include "settings/deb.hpp"
#include "settings/extra_options.hpp"
#include "settings/target_ring.hpp"
#include "settings/trusted_nets.hpp"

namespace wexa {

namespace {

// How often target names are looked up again.
constexpr std::chrono::seconds refreshPeriod{10};

std::atomic<std::uint64_t> untrustedOrigins{0};

}  // namespace

relayT::relayT(boost::asio::io_context& io, const targetRing& ring, const std::string& group)
    : ioc{io}, ejection{EjectionInForce()} {
    const targetNode* node = ring.first;
    if (node == nullptr) {
        return;
    }
    do {
        relayTarget t;
        t.proto = node->proto;
        t.addr =
            std::make_shared<targetAddr>(node->addr, node->proto == protoTcp ? AF_INET : AF_UNSPEC);
        t.tally = processTallies.target(group, node->url, node->proto == protoTcp ? "tcp" : "udp");
        nodes.push_back(std::move(t));
        node = node->next;
    } while (node != ring.first);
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

void relayT::take(SendTicket ticket, std::uint64_t k) {
    const relayTarget& target = nodes[pick(k)];
    if (target.proto == protoUdp) {
        deb("sending to udp://", target.addr->Text());
        sendFurtherUdp(std::move(ticket), *target.addr, target.tally.get());
    } else if (target.proto == protoTcp) {
        deb("sending to tcp://", target.addr->Text());
        startSendFurtherTcp(ioc, std::move(ticket), target.addr, target.tally);
    }
}

splitterT::splitterT(boost::asio::io_context& io)
    : ioc{io}, checkSenders{!TrustedSenders().empty()} {
    if (config != nullptr && config->UseFakeIP) {
        forged.setRcvdFrom(config->FakeIP);
    }
}

void splitterT::setOrigin(Envelope& envel, const sockaddr_storage& sender) const {
    if (checkSenders) {
        // The real sender decides, whatever address is written for it.
        envel.untrustedSender = !Trusted(sender);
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
    for (int i = 0; i < n; ++i) {
        const auto ring = config->targetGroups.at(static_cast<std::size_t>(i))->getTargetRing();
        outlets.push_back(std::make_unique<relayT>(ioc, *ring, i == 0 ? "main" : "mirror"));
    }
    if (n > 1 && extraOptions.MirrorEvery > 1) {
        mirrorEvery = static_cast<std::uint64_t>(extraOptions.MirrorEvery);
    }
    std::vector<std::shared_ptr<targetAddr>> names;
    for (const auto& relay : outlets) {
        for (const auto& t : relay->Targets()) {
            if (t.addr->IsName()) {
                names.push_back(t.addr);
            }
        }
    }
    if (names.empty()) {
        return;
    }
    std::thread{[stop = refresherStop, names = std::move(names)] {
        while (!stop->SleepFor(refreshPeriod)) {
            for (const auto& name : names) {
                RunGuarded("target name refresher", [&] { name->Refresh(); });
            }
        }
    }}.detach();
}

bool splitterT::check(Envelope& envel) {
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

std::span<const splitterT::groupTurn> splitterT::turns(std::uint64_t k,
                                                       std::array<groupTurn, 2>& room) const {
    // The main group gets every packet as its k-th. A sampled mirror group (MIRROR_EVERY=N)
    // gets packets 0, N, 2N... as its k/N-th, so it rotates strictly over the packets it gets
    // even when N is a multiple of its size (with k itself they would all go to one target).
    std::size_t n = 0;
    room.at(n++) = {0, k};
    if (outlets.size() > 1) {
        if (mirrorEvery <= 1) {
            room.at(n++) = {1, k};
        } else if (k % mirrorEvery == 0) {
            room.at(n++) = {1, k / mirrorEvery};
        }
    }
    return {room.data(), n};
}

void splitterT::Put(EnvelopeLease envel) {
    if (!check(*envel)) {
        return;  // the lease returns envelope and buffer
    }
    // A refused packet takes no number, so it does not move any group's rotation.
    const std::uint64_t k = forwarded.fetch_add(1, std::memory_order_relaxed);
    std::array<groupTurn, 2> room{};
    const auto shares = turns(k, room);
    // Every share is counted before the first send starts: a UDP send completes its ticket
    // before take() returns.
    envel->sndNeed = static_cast<int>(shares.size());
    Envelope* shared = envel.release();
    for (const auto& turn : shares) {
        // A send that throws has completed its ticket on the way out; the other group still
        // gets its share.
        RunGuarded("sender", [&] { outlets[turn.group]->take(SendTicket{shared}, turn.k); });
    }
}

std::uint64_t UntrustedOrigins() noexcept {
    return untrustedOrigins.load(std::memory_order_relaxed);
}

}  // namespace wexa
