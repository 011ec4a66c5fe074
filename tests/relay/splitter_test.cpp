#include "relay/splitter.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "relay/relay_fixture.hpp"
#include "relay/tally.hpp"
#include "settings/extra_options.hpp"
#include "settings/trusted_nets.hpp"
#include "support/net.hpp"

namespace wexa {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The sender host:40000 (10.0.0.5 unless given), as a listener's socket reports it: an
// IPv6 host as the TCP listener's dual-stack socket does, IPv4 peers IPv4-mapped.
sockaddr_storage senderAddr(const char* host = "10.0.0.5") {
    sockaddr_storage sa{};
    sockaddr_in sin{};
    if (::inet_pton(AF_INET, host, &sin.sin_addr) == 1) {
        sin.sin_family = AF_INET;
        sin.sin_port = htons(40000);
        std::memcpy(&sa, &sin, sizeof sin);
        return sa;
    }
    sockaddr_in6 sin6{};
    EXPECT_EQ(::inet_pton(AF_INET6, host, &sin6.sin6_addr), 1) << host;
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(40000);
    std::memcpy(&sa, &sin6, sizeof sin6);
    return sa;
}

class SplitterTest : public RelayFixture {
protected:
    // What a listener does with one packet's bytes.
    void put(splitterT& splitter, const std::string& bytes,
             const sockaddr_storage& sender = senderAddr()) {
        EnvelopeLease envel{NewEnvelopeWithData(
            {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()})};
        splitter.Put(std::move(envel), sender);
    }
};

// Every header kind through one or two groups: what each target gets, in order. A refused
// packet reaches no target and takes no turn in any group's rotation.
TEST_F(SplitterTest, HeaderKindsAcrossGroupsAndRotation) {
    const std::string rev1In = std::string{"WEXA"} + "\xc0\xa8\x07\x09" + "chained";
    const std::string rev1OldIn = std::string{"WEX\x01"} + "\x0a\x01\x02\x03" + "older";
    struct Case {
        const char* name;
        int mainUdp;    // UDP targets of the main group
        int mirrorUdp;  // of the mirror group; 0: no mirroring
        bool mainTcp;   // one TCP target after the main group's UDP targets
        std::vector<std::string> packets;
        // Per target, main group first (UDP targets, then the TCP one), then the mirror's.
        std::vector<std::vector<std::string>> want;
        std::vector<std::string> refusals;  // the log's reasons, in order
    };
    const Case cases[] = {
        {"no header, two main targets",
         2,
         0,
         false,
         {"first", "second", "third"},
         {{rev1("10.0.0.5", "first"), rev1("10.0.0.5", "third")}, {rev1("10.0.0.5", "second")}},
         {}},
        {"a revision 1 header keeps its origin, old marker too",
         1,
         0,
         false,
         {rev1In, rev1OldIn},
         {{rev1("192.168.7.9", "chained"), rev1("10.1.2.3", "older")}},
         {}},
        {"refused packets take no turn",
         2,
         0,
         false,
         {"ab", "first", std::string{"WEX\x02"} + "rest", "second", "WEX\x01", "third",
          std::string{"WEX\x7f"} + "xxxx"},
         {{rev1("10.0.0.5", "first"), rev1("10.0.0.5", "third")}, {rev1("10.0.0.5", "second")}},
         {"invalid packet with length < 4", "incoming header rev. 2 not implemented yet",
          "invalid packet with rev.1 header and length < 8",
          "invalid header revision number: 127"}},
        {"mirror group rotates on its own",
         2,
         3,
         false,
         {"pkt-a", "pkt-b", "pkt-c", "pkt-d"},
         {{rev1("10.0.0.5", "pkt-a"), rev1("10.0.0.5", "pkt-c")},
          {rev1("10.0.0.5", "pkt-b"), rev1("10.0.0.5", "pkt-d")},
          {rev1("10.0.0.5", "pkt-a"), rev1("10.0.0.5", "pkt-d")},
          {rev1("10.0.0.5", "pkt-b")},
          {rev1("10.0.0.5", "pkt-c")}},
         {}},
        {"UDP targets first, then TCP",
         1,
         0,
         true,
         {"udp-1", "tcp-1", "udp-2"},
         {{rev1("10.0.0.5", "udp-1"), rev1("10.0.0.5", "udp-2")}, {rev1("10.0.0.5", "tcp-1")}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<testing::UdpSink>> udpSinks;
        std::unique_ptr<testing::TcpSink> tcpSink;
        std::vector<testing::PacketCollector*> sinks;  // in target order
        std::vector<std::string> mainTargets;
        std::vector<std::string> mirrorTargets;
        const auto addUdp = [&](std::vector<std::string>& group) {
            udpSinks.push_back(std::make_unique<testing::UdpSink>());
            sinks.push_back(udpSinks.back().get());
            group.push_back(fmt::format("udp://127.0.0.1:{}", sinks.back()->Port()));
        };
        for (int i = 0; i < c.mainUdp; ++i) {
            addUdp(mainTargets);
        }
        if (c.mainTcp) {
            tcpSink = std::make_unique<testing::TcpSink>();
            sinks.push_back(tcpSink.get());
            mainTargets.push_back(fmt::format("tcp://127.0.0.1:{}", tcpSink->Port()));
        }
        for (int i = 0; i < c.mirrorUdp; ++i) {
            addUdp(mirrorTargets);
        }
        configure(mainTargets, mirrorTargets);
        {
            const std::lock_guard lock{logMu};
            logged.clear();
        }
        splitterT splitter{ioc, settings};
        splitter.run(config->GetTargetCount());
        for (const auto& packet : c.packets) {
            put(splitter, packet);
        }
        ASSERT_EQ(sinks.size(), c.want.size());
        for (std::size_t t = 0; t < sinks.size(); ++t) {
            SCOPED_TRACE(fmt::format("target {}", t));
            EXPECT_TRUE(sinks[t]->WaitFor(c.want[t].size()));
            std::vector<std::string> got;
            for (const auto& p : sinks[t]->Packets()) {
                got.push_back(p.bytes);
            }
            EXPECT_EQ(got, c.want[t]) << capturedLog();
        }
        EXPECT_TRUE(waitNothingLeased());
        const auto log = capturedLog();
        std::size_t at = 0;
        for (const auto& why : c.refusals) {
            at = log.find("cannot Analyze() packet: " + why, at);
            EXPECT_NE(at, std::string::npos) << why << "\n" << log;
        }
    }
}

// Each target's tally holds its share of the rotation, a refusing target its failures, and the
// nodes of one group that name the same URL share a tally: what the metrics show per target.
TEST_F(SplitterTest, TargetTalliesCountEachTargetsShareAndFailures) {
    testing::UdpSink first;
    testing::UdpSink second;
    testing::UdpSink mirror;
    const auto firstUrl = fmt::format("udp://127.0.0.1:{}", first.Port());
    const auto secondUrl = fmt::format("udp://127.0.0.1:{}", second.Port());
    const auto refusingUrl = fmt::format("tcp://127.0.0.1:{}", testing::RefusingTcpPort());
    // Written in another case: the URL is kept as configured.
    const auto mirrorUrl = fmt::format("UDP://127.0.0.1:{}", mirror.Port());
    configure({firstUrl, secondUrl, refusingUrl}, {mirrorUrl, mirrorUrl});
    splitterT splitter{ioc, settings};
    splitter.run(config->GetTargetCount());
    constexpr int packets = 7;
    const std::string payload = "tallied";
    for (int i = 0; i < packets; ++i) {
        put(splitter, payload);
    }
    EXPECT_TRUE(mirror.WaitFor(packets));
    EXPECT_TRUE(waitNothingLeased());

    const auto sentBytes = static_cast<std::uint64_t>(rev1("10.0.0.5", payload).size());
    struct Want {
        std::string group;
        std::string url;
        std::string proto;
        std::uint64_t packets;
        std::uint64_t errors;
    };
    const Want wants[] = {
        {"main", firstUrl, "udp", 3, 0},   // packets 0, 3, 6
        {"main", secondUrl, "udp", 2, 0},  // packets 1, 4
        {"main", refusingUrl, "tcp", 0, 2},
        {"mirror", mirrorUrl, "udp", packets, 0},  // both nodes
    };
    for (const auto& w : wants) {
        SCOPED_TRACE(w.url);
        const auto tally = processTallies.target(w.group, w.url, w.proto);
        EXPECT_EQ(tally->proto, w.proto);
        EXPECT_EQ(tally->sent.packets.load(), w.packets);
        EXPECT_EQ(tally->sent.bytes.load(), w.packets * sentBytes);
        EXPECT_EQ(tally->errors.load(), w.errors);
    }
}

// MIRROR_EVERY=N: the main group gets every packet in its rotation, the mirror group the
// packets k = 0, N, 2N... in a rotation of its own, the same packets every run; the envelope
// of a packet that is not mirrored is released by the main group's send alone.
TEST_F(SplitterTest, SampledMirrorGetsEveryNthPacketInItsOwnRotation) {
    struct Case {
        const char* name;
        std::int64_t every;  // MIRROR_EVERY
        int packets;
        int mainTargets;
        int mirrorTargets;  // 0: no mirror group
        // The packets (by number) each target gets: main group first, then the mirror's.
        std::vector<std::vector<int>> want;
    };
    const Case cases[] = {
        {"unset: the mirror gets every packet", 0, 4, 1, 2, {{0, 1, 2, 3}, {0, 2}, {1, 3}}},
        {"1 is every packet too", 1, 4, 1, 2, {{0, 1, 2, 3}, {0, 2}, {1, 3}}},
        {"N a multiple of the mirror's size still rotates over both",
         2,
         8,
         2,
         2,
         {{0, 2, 4, 6}, {1, 3, 5, 7}, {0, 4}, {2, 6}}},
        {"every third to three mirror targets",
         3,
         10,
         1,
         3,
         {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 9}, {3}, {6}}},
        {"N beyond the packets sent: only the first", 100, 3, 1, 2, {{0, 1, 2}, {0}, {}}},
        {"no mirror group: no effect", 2, 3, 2, 0, {{0, 2}, {1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings.MirrorEvery = c.every;
        std::vector<std::unique_ptr<testing::UdpSink>> sinks;
        std::vector<std::string> mainTargets;
        std::vector<std::string> mirrorTargets;
        for (int i = 0; i < c.mainTargets + c.mirrorTargets; ++i) {
            sinks.push_back(std::make_unique<testing::UdpSink>());
            (i < c.mainTargets ? mainTargets : mirrorTargets)
                .push_back(fmt::format("udp://127.0.0.1:{}", sinks.back()->Port()));
        }
        configure(mainTargets, mirrorTargets);
        splitterT splitter{ioc, settings};
        splitter.run(config->GetTargetCount());
        for (int k = 0; k < c.packets; ++k) {
            put(splitter, fmt::format("packet-{}", k));
        }
        EXPECT_TRUE(waitNothingLeased())
            << "envelopes still leased: " << processPoolStats->EnvelsInLease.load();
        ASSERT_EQ(sinks.size(), c.want.size());
        std::uint64_t sends = 0;
        for (std::size_t t = 0; t < sinks.size(); ++t) {
            SCOPED_TRACE(fmt::format("target {}", t));
            std::vector<std::string> want;
            for (const int k : c.want[t]) {
                want.push_back(rev1("10.0.0.5", fmt::format("packet-{}", k)));
            }
            sends += want.size();
            EXPECT_TRUE(sinks[t]->WaitFor(want.size()));
            std::vector<std::string> got;
            for (const auto& p : sinks[t]->Packets()) {
                got.push_back(p.bytes);
            }
            EXPECT_EQ(got, want);
        }
        // UDP sends are done when Put returns: no target may get more than the table says.
        EXPECT_EQ(stats->SentPackets.load(), sends);
    }
}

// TRUSTED_SENDERS: a header's origin is kept from a sender in the list (IPv4, or IPv4-mapped
// on a dual-stack socket); from any other sender, a native IPv6 one included, the origin is
// what a packet without a header gets (the sender's IPv4 address, 0.0.0.0 for native IPv6, the
// forged address with FAKE_IP), and the packet is counted.
TEST_F(SplitterTest, TrustedSendersAloneKeepTheirHeadersOrigin) {
    const std::string chained = testing::Rev1Packet("1.2.3.4", "payload");
    struct Case {
        const char* name;
        const char* trusted;  // TRUSTED_SENDERS
        const char* fakeIp;   // FAKE_IP; "": none
        const char* sender;
        bool header;  // the packet carries a header naming 1.2.3.4
        const char* wantOrigin;
        std::uint64_t wantCounted;
    };
    const Case cases[] = {
        {"no list: every header believed", "", "", "192.168.1.1", true, "1.2.3.4", 0},
        {"trusted sender keeps its header", "10.0.0.0/8", "", "10.0.0.5", true, "1.2.3.4", 0},
        {"untrusted sender gets its own address", "10.0.0.0/8", "", "192.168.1.1", true,
         "192.168.1.1", 1},
        {"untrusted sender without a header as before", "10.0.0.0/8", "", "192.168.1.1", false,
         "192.168.1.1", 0},
        {"IPv4-mapped trusted sender", "10.0.0.0/8", "", "::ffff:10.0.0.5", true, "1.2.3.4", 0},
        {"IPv4-mapped untrusted sender", "10.0.0.0/8", "", "::ffff:192.168.1.1", true,
         "192.168.1.1", 1},
        {"native IPv6 is never trusted", "0.0.0.0/0", "", "::1", true, "0.0.0.0", 1},
        {"native IPv6 without a header as before", "0.0.0.0/0", "", "::1", false, "0.0.0.0", 0},
        {"FAKE_IP: trusted sender keeps its header", "10.0.0.0/8", "10.9.9.9:1234", "10.0.0.5",
         true, "1.2.3.4", 0},
        {"FAKE_IP: untrusted sender gets the forged address", "10.0.0.0/8", "10.9.9.9:1234",
         "192.168.1.1", true, "10.9.9.9", 1},
        {"FAKE_IP: the forged address is not what is trusted", "10.9.9.9", "10.9.9.9:1234",
         "192.168.1.1", true, "10.9.9.9", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings.TrustedSenders = c.trusted;
        testing::UdpSink sink;
        configure({fmt::format("udp://127.0.0.1:{}", sink.Port())});
        cfg->UseFakeIP = *c.fakeIp != '\0';
        cfg->FakeIP = c.fakeIp;
        splitterT splitter{ioc, settings};
        splitter.run(config->GetTargetCount());
        const auto before = UntrustedOrigins();
        put(splitter, c.header ? chained : "payload", senderAddr(c.sender));
        ASSERT_TRUE(sink.WaitFor(1));
        EXPECT_EQ(sink.Packets().front().bytes, rev1(c.wantOrigin, "payload"));
        EXPECT_EQ(UntrustedOrigins() - before, c.wantCounted);
        EXPECT_TRUE(waitNothingLeased());
    }
}

}  // namespace
}  // namespace wexa

namespace wexa {
namespace {

std::unique_ptr<targetRing> ringOf(const std::vector<std::string>& urls) {
    auto group = newTargetGroup(urls, 100);
    EXPECT_TRUE(group.has_value());
    return (*group)->getTargetRing();
}

std::uint64_t sentTo(const std::string& url) {
    for (const auto& t : processTallies.targets()) {
        if (t->url == url) {
            return t->sent.Packets();
        }
    }
    return 0;
}

bool listed(const std::string& url) {
    const auto all = processTallies.targets();
    return std::any_of(all.begin(), all.end(), [&](const auto& t) { return t->url == url; });
}

}  // namespace

// A change of the targets takes effect from the next packet: the rotation goes on counting
// over the new ring, a target in both rings keeps its tally, a removed one's goes, a mirror
// group can come with the change, and nothing is lost.
TEST_F(SplitterTest, ASwapRoutesFromTheNextPacketAndKeepsWhatStays) {
    testing::UdpSink a;
    testing::UdpSink b;
    testing::UdpSink c;
    testing::UdpSink mirror;
    const auto url = [](const testing::UdpSink& s) {
        return fmt::format("udp://127.0.0.1:{}", s.Port());
    };
    configure({url(a), url(b)});
    splitterT splitter{ioc, settings};
    splitter.run(config->GetTargetCount());
    for (int i = 0; i < 4; ++i) {
        put(splitter, "before");  // 0 a, 1 b, 2 a, 3 b
    }
    ASSERT_TRUE(a.WaitFor(2));
    ASSERT_TRUE(b.WaitFor(2));

    const auto mainRing = ringOf({url(b), url(c)});
    const auto mirrorRing = ringOf({url(mirror)});
    splitter.Swap({mainRing.get(), mirrorRing.get()});
    for (int i = 0; i < 6; ++i) {
        put(splitter, "after");  // 4 b, 5 c, 6 b, 7 c, 8 b, 9 c
    }
    EXPECT_TRUE(b.WaitFor(5));
    EXPECT_TRUE(c.WaitFor(3));
    EXPECT_TRUE(mirror.WaitFor(6));
    EXPECT_TRUE(waitNothingLeased());
    EXPECT_EQ(a.Packets().size(), 2U);
    EXPECT_EQ(b.Packets().size(), 5U);
    EXPECT_EQ(c.Packets().size(), 3U);
    EXPECT_EQ(mirror.Packets().size(), 6U);
    EXPECT_FALSE(listed(url(a)));
    EXPECT_EQ(sentTo(url(b)), 5U);
    EXPECT_EQ(sentTo(url(c)), 3U);
    EXPECT_EQ(sentTo(url(mirror)), 6U);
}

// Readers hand packets on while the targets change under them: every packet reaches exactly
// one target of whichever ring was in force (ThreadSanitizer watches the hand-over).
TEST_F(SplitterTest, SwapsUnderConcurrentReadersLoseNothing) {
    testing::UdpSink a;
    testing::UdpSink b;
    testing::UdpSink c;
    const auto url = [](const testing::UdpSink& s) {
        return fmt::format("udp://127.0.0.1:{}", s.Port());
    };
    configure({url(a), url(b)});
    splitterT splitter{ioc, settings};
    splitter.run(config->GetTargetCount());
    const auto one = ringOf({url(a), url(b)});
    const auto other = ringOf({url(c)});
    constexpr int readers = 2;
    constexpr int perReader = 100;  // within what a sink's default receive buffer holds
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&] {
            for (int i = 0; i < perReader; ++i) {
                put(splitter, "flow");
            }
        });
    }
    for (int s = 0; s < 40; ++s) {
        splitter.Swap({s % 2 == 0 ? other.get() : one.get()});
    }
    for (auto& t : threads) {
        t.join();
    }
    constexpr std::size_t total = std::size_t{readers} * perReader;
    const auto arrived = [&] {
        return a.Packets().size() + b.Packets().size() + c.Packets().size();
    };
    for (int i = 0; i < 300 && arrived() < total; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds{100});
    }
    EXPECT_EQ(arrived(), total);
    EXPECT_TRUE(waitNothingLeased());
}

}  // namespace wexa
