#include "relay/ejection.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/sockaddr.hpp"
#include "relay/relay_fixture.hpp"
#include "relay/splitter.hpp"
#include "relay/tally.hpp"
#include "settings/target_ring.hpp"
#include "support/net.hpp"

namespace wexa {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

long long countOf(const std::string& text, const std::string& what) {
    long long n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

class EjectionTest : public RelayFixture {
protected:
    void SetUp() override {
        RelayFixture::SetUp();
        configure({"udp://127.0.0.1:9000"});
    }

    // A relay over the targets, under a group name of its own so that its tallies start at
    // zero. Built after the test set the extra settings, as the proxy builds it after reading
    // them.
    std::unique_ptr<relayT> relayOver(const std::vector<std::string>& urls) {
        auto group = newTargetGroup(urls, 100);
        EXPECT_TRUE(group.has_value());
        rings.push_back((*group)->getTargetRing());
        groupName = fmt::format("group-{}", rings.size());
        return std::make_unique<relayT>(*rings.back(), groupName, settings);
    }

    // Packets from..to-1 in the splitter's numbering, each send over before the next, so that
    // each one's result is known to the rotation.
    void send(relayT& relay, std::uint64_t from, std::uint64_t to) {
        for (auto k = from; k < to; ++k) {
            take(relay, ticketFor("rotated"), k);
            ASSERT_TRUE(waitNothingLeased());
        }
    }

    static std::uint64_t attempts(const targetTally& t) { return t.sent.packets + t.errors; }

    // EJECT_AFTER and EJECT_SECONDS, for the relays the test builds next.
    void ejectAfter(std::int64_t after, std::int64_t seconds) {
        settings.EjectAfter = after;
        settings.EjectSeconds = seconds;
    }

    std::vector<std::unique_ptr<targetRing>> rings;
    std::string groupName;
};

// Refusing TCP targets ('x') among TCP sinks ('o'), in ring order: each packet's node, given
// by its count of sends, and the ejections. While targets are out, the k-th packet goes to the
// (k mod m)-th of the m targets that are in, so they share the packets evenly; a group that is
// all out still sends in turn; off, it is the strict rotation.
TEST_F(EjectionTest, AnEjectedTargetsShareIsSpreadEvenlyOverTheTargetsThatAreIn) {
    struct Case {
        const char* name;
        std::int64_t after;  // EJECT_AFTER
        std::string nodes;
        std::uint64_t packets;
        std::vector<std::uint64_t> attempts;   // per node
        std::vector<std::uint64_t> ejections;  // per node
    };
    const Case cases[] = {
        {"off: strict rotation whatever fails", 0, "xoo", 12, {4, 4, 4}, {0, 0, 0}},
        {"not yet at the count", 3, "xoo", 6, {2, 2, 2}, {0, 0, 0}},
        // Out after packet 3: packets 4 to 23 go half to each of the other two.
        {"the first of three out: the others take half each", 2, "xoo", 24, {2, 11, 11}, {1, 0, 0}},
        // Out after packet 5: packets 6 to 23 go half to each of the other two.
        {"the last of three out: the others take half each", 2, "oox", 24, {11, 11, 2}, {0, 0, 1}},
        // Packet 3 goes to the first of the three still in; the last is out after packet 5,
        // and packets 6 to 23 go half to each of the first two.
        {"two of four out: the others take half each", 1, "ooxx", 24, {11, 11, 1, 1}, {0, 0, 1, 1}},
        {"all out: still sent in turn", 1, "xx", 6, {3, 3}, {1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ejectAfter(c.after, 30);
        std::vector<std::unique_ptr<testing::TcpSink>> sinks;
        std::vector<std::string> urls;
        for (const char kind : c.nodes) {
            if (kind == 'o') {
                sinks.push_back(std::make_unique<testing::TcpSink>());
                urls.push_back(fmt::format("tcp://127.0.0.1:{}", sinks.back()->Port()));
            } else {
                urls.push_back(fmt::format("tcp://127.0.0.1:{}", testing::RefusingTcpPort()));
            }
        }
        const auto logBefore = capturedLog().size();
        auto relay = relayOver(urls);
        send(*relay, 0, c.packets);

        const auto log = capturedLog().substr(logBefore);
        for (std::size_t i = 0; i < c.nodes.size(); ++i) {
            SCOPED_TRACE(fmt::format("node {}", i));
            const auto& t = *relay->Targets().at(i).tally;
            EXPECT_EQ(attempts(t), c.attempts.at(i));
            EXPECT_EQ(t.ejections.load(), c.ejections.at(i));
            EXPECT_EQ(c.nodes[i] == 'x' ? t.sent.packets.load() : t.errors.load(), 0U);
            const auto line = fmt::format(
                "target '{}' of the {} group ejected for 30 s after {} "
                "failed sends\n",
                urls[i], groupName, c.after);
            EXPECT_EQ(countOf(log, line), static_cast<long long>(c.ejections.at(i))) << log;
        }
        EXPECT_THAT(log, ::testing::Not(HasSubstr("is back")));
    }
}

// Takes the port again with a listener that never accepts: a connect completes in its queue,
// so a send to it succeeds.
testing::UniqueFd listenOn(std::uint16_t port) {
    testing::UniqueFd lis{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    const int on = 1;
    ::setsockopt(lis.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    EXPECT_EQ(::bind(lis.Get(), AsSockaddr(sin), sizeof sin), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(lis.Get(), 16), 0);
    return lis;
}

// After its time out an ejected target gets one packet of its turn: a failure sends it out for
// another period, a success takes it back into the rotation.
TEST_F(EjectionTest, AnEjectedTargetIsTriedAgainAfterItsTimeAndBackWhenTheTryWorks) {
    ejectAfter(1, 1);
    const auto port = testing::RefusingTcpPort();
    testing::TcpSink other;
    const auto url = fmt::format("tcp://127.0.0.1:{}", port);
    auto relay = relayOver({url, fmt::format("tcp://127.0.0.1:{}", other.Port())});
    const auto& target = *relay->Targets().at(0).tally;
    const auto& next = *relay->Targets().at(1).tally;

    send(*relay, 0, 6);  // out after packet 0; packets 2 and 4 go to the other node
    EXPECT_EQ(target.errors.load(), 1U);
    EXPECT_EQ(target.ejections.load(), 1U);
    EXPECT_EQ(next.sent.packets.load(), 5U);

    std::this_thread::sleep_for(1100ms);
    send(*relay, 6, 10);  // packet 6 tries it and fails; packet 8 finds it out again
    EXPECT_EQ(target.errors.load(), 2U);
    EXPECT_EQ(target.ejections.load(), 2U);
    EXPECT_EQ(next.sent.packets.load(), 8U);
    EXPECT_THAT(capturedLog(), HasSubstr(fmt::format("target '{}' of the {} group ejected for 1 s "
                                                     "after 2 failed sends\n",
                                                     url, groupName)));

    const auto lis = listenOn(port);
    std::this_thread::sleep_for(1100ms);
    send(*relay, 10, 16);  // packet 10 tries it and gets through: back for 12 and 14
    EXPECT_EQ(target.sent.packets.load(), 3U);
    EXPECT_EQ(target.ejections.load(), 2U);
    EXPECT_EQ(next.sent.packets.load(), 11U);
    EXPECT_EQ(countOf(capturedLog(),
                      fmt::format("target '{}' of the {} group is back\n", url, groupName)),
              1);
}

// An expired target counts as in: of the packets that land on it at once, on several reader
// threads, one tries it again and the others go to the targets that are in.
TEST_F(EjectionTest, OfPacketsLandingOnAnExpiredTargetAtOnceOneTriesIt) {
    ejectAfter(1, 3600);
    auto relay =
        relayOver({"udp://127.0.0.1:9001", "udp://127.0.0.1:9002", "udp://127.0.0.1:9003"});
    // Out for one second, two seconds ago.
    ejectionFailed(*relay->Targets().at(0).tally, {1, 1'000'000'000},
                   SteadyNowNs() - 2'000'000'000);
    ASSERT_FALSE(inRotation(*relay->Targets().at(0).tally));

    constexpr std::size_t readers = 4;
    constexpr std::uint64_t picks = 300;
    std::array<std::array<std::uint64_t, 3>, readers> got{};
    {
        std::vector<std::jthread> threads;
        for (std::size_t r = 0; r < readers; ++r) {
            threads.emplace_back([&relay, &mine = got.at(r), r] {
                for (std::uint64_t i = 0; i < picks; ++i) {
                    ++mine.at(relay->pick(r * picks + i));
                }
            });
        }
    }
    std::array<std::uint64_t, 3> total{};
    for (const auto& mine : got) {
        for (std::size_t i = 0; i < total.size(); ++i) {
            total.at(i) += mine.at(i);
        }
    }
    EXPECT_EQ(total[0], 1U);
    EXPECT_EQ(total[1] + total[2], readers * picks - 1);
}

// Only failures in a row count: a success between them starts the count again.
TEST_F(EjectionTest, OnlyFailuresInARowEject) {
    const ejectionRule rule{3, 1'000'000'000};
    targetTally t{"main", "udp://127.0.0.1:9", "udp"};
    constexpr std::int64_t now = 5'000'000'000;
    for (const bool ok : {false, false, true, false, false}) {
        if (ok) {
            ejectionSent(t);
        } else {
            ejectionFailed(t, rule, now);
        }
    }
    EXPECT_TRUE(inRotation(t));
    ejectionFailed(t, rule, now);
    EXPECT_FALSE(inRotation(t));
    EXPECT_EQ(t.ejections.load(), 1U);
    // Out until now + 1 s: no try before, one try at it, then none while it runs.
    EXPECT_FALSE(takesTrial(t, rule, now + 999'999'999));
    EXPECT_TRUE(takesTrial(t, rule, now + 1'000'000'000));
    EXPECT_FALSE(takesTrial(t, rule, now + 1'000'000'001));
}

}  // namespace
}  // namespace wexa
