// The built proxy with the traffic options: a sampled mirror group, origins kept only from
// trusted senders, their settings' errors and their flags in the usage listing.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <string>
#include <vector>

#include "e2e/proxy_fixture.hpp"

namespace wexa::testing {
namespace {

// Each TEST_P below runs once for each value in udpModes, so its expectations have to hold for all
// of them. The settings tests at the end use plain TEST: they start their own process and need no
// fixture.
class TrafficOptionsTest : public InUdpModes<ProxyFixture> {};
INSTANTIATE_TEST_SUITE_P(UdpModes, TrafficOptionsTest, ::testing::ValuesIn(udpModes), UdpModeName);

TEST_P(TrafficOptionsTest, MirrorEveryThirdPacketWhileTheMainGroupGetsAll) {
    UdpSink mainSink;
    UdpSink mirrorSink;
    start({{"WEXA_TARGETS", fmt::format("udp://127.0.0.1:{}", mainSink.Port())},
           {"WEXA_MIRROR_TARGETS", fmt::format("udp://127.0.0.1:{}", mirrorSink.Port())},
           {"MIRROR_EVERY", "3"}});
    // Counting starts at packet 0, so 0, 3 and 6 are mirrored. With seven packets the last one is
    // mirrored too; counting from 1 would pick 2 and 5 instead and deliver two packets.
    constexpr int packets = 7;
    for (int k = 0; k < packets; ++k) {
        // One at a time, so the proxy numbers them in the order sent.
        ASSERT_TRUE(SendUdp(udpPort, fmt::format("packet-{}", k)));
        ASSERT_TRUE(mainSink.WaitFor(static_cast<std::size_t>(k) + 1)) << proxy->Stderr();
    }
    // The figure counts sends, not received packets: 7 to the main group and 3 to the mirror make
    // 10.
    EXPECT_EQ(waitFigure("SentPackets", packets + 3), packets + 3);
    // Every packet released by the main group's send alone when it is not mirrored.
    EXPECT_EQ(waitFigure("EnvelsInLease", 0), 0);
    ASSERT_TRUE(mirrorSink.WaitFor(3));
    std::vector<std::string> mirrored;
    for (const auto& p : mirrorSink.Packets()) {
        mirrored.push_back(p.bytes);
    }
    EXPECT_EQ(mirrored, (std::vector<std::string>{Rev1Packet("127.0.0.1", "packet-0"),
                                                  Rev1Packet("127.0.0.1", "packet-3"),
                                                  Rev1Packet("127.0.0.1", "packet-6")}));
    EXPECT_EQ(mainSink.Packets().size(), static_cast<std::size_t>(packets));
    EXPECT_THAT(proxy->Stdout(), HasSubstr("\tMirroring every Nth packet, N: 3\n"));
    stopAndExpectCleanExit();
}

// Each list against the same five packets: over UDP from 127.0.0.1 with and without a header,
// over TCP from 127.0.0.1 (IPv4-mapped on the dual-stack listener) and from ::1, which as a
// native IPv6 sender is in no list, with and without a header. The header names 192.168.7.9.
TEST_P(TrafficOptionsTest, HeadersKeepTheirOriginOnlyFromTrustedSenders) {
    struct Send {
        const char* name;
        bool tcp;
        const char* host;
        bool header;
    };
    // A send's position selects its entry in want, names its payload and sets how many packets the
    // sink must hold by then. Reordering this array means reordering each want as well.
    const std::array<Send, 5> sends{{
        {"UDP 127.0.0.1 with header", false, "127.0.0.1", true},
        {"UDP 127.0.0.1 without header", false, "127.0.0.1", false},
        {"TCP 127.0.0.1 with header", true, "127.0.0.1", true},
        {"TCP ::1 with header", true, "::1", true},
        {"TCP ::1 without header", true, "::1", false},
    }};
    struct Case {
        const char* trusted;              // TRUSTED_SENDERS; "": not set
        std::array<const char*, 5> want;  // the origin each send arrives with
        int counted;                      // wexa_proxy_untrusted_origins_total; -1: not listed
        const char* summary;              // the start-up summary's line; "": none
    };
    const Case cases[] = {
        {"", {"192.168.7.9", "127.0.0.1", "192.168.7.9", "192.168.7.9", "0.0.0.0"}, -1, ""},
        {"127.0.0.1",
         {"192.168.7.9", "127.0.0.1", "192.168.7.9", "0.0.0.0", "0.0.0.0"},
         1,
         "\tHeaders' origins kept only from senders in [127.0.0.1/32]\n"},
        {"10.0.0.0/8, ::ffff:127.0.0.0/104",
         {"192.168.7.9", "127.0.0.1", "192.168.7.9", "0.0.0.0", "0.0.0.0"},
         1,
         "\tHeaders' origins kept only from senders in [10.0.0.0/8 127.0.0.0/8]\n"},
        {"10.0.0.0/8",
         {"127.0.0.1", "127.0.0.1", "127.0.0.1", "0.0.0.0", "0.0.0.0"},
         3,
         "\tHeaders' origins kept only from senders in [10.0.0.0/8]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trusted);
        // Sink and proxy are new in each round: the list reaches the proxy through its start
        // environment, and both the counter and the sink's packet count must begin at zero.
        UdpSink sink;
        const auto metricsPort = FreeTcpPort();
        Environment env{{"WEXA_TARGETS", fmt::format("udp://127.0.0.1:{}", sink.Port())},
                        {"METRICS_ADDR", fmt::format("127.0.0.1:{}", metricsPort)}};
        if (*c.trusted != '\0') {
            env["TRUSTED_SENDERS"] = c.trusted;
        }
        start(env);
        for (std::size_t i = 0; i < sends.size(); ++i) {
            const auto& s = sends.at(i);
            SCOPED_TRACE(s.name);
            const std::string payload = fmt::format("packet-{}", i);
            const std::string bytes = s.header ? Rev1Packet("192.168.7.9", payload) : payload;
            ASSERT_TRUE(s.tcp ? SendTcp(s.host, tcpPort, bytes) : SendUdp(udpPort, bytes));
            // Waiting here makes back() below the packet just sent; UDP and TCP sends in flight
            // together could arrive in either order.
            ASSERT_TRUE(sink.WaitFor(i + 1)) << proxy->Stderr();
            EXPECT_EQ(sink.Packets().back().bytes, Rev1Packet(c.want.at(i), payload));
        }
        const auto metrics = HttpRequest("GET", "127.0.0.1", metricsPort, "/metrics").body;
        if (c.counted < 0) {
            EXPECT_THAT(metrics, Not(HasSubstr("wexa_proxy_untrusted_origins_total")));
        } else {
            // The newlines on both sides pin the complete metrics line, so an expected 1 does not
            // match a count of 10.
            EXPECT_THAT(metrics, HasSubstr(fmt::format("\nwexa_proxy_untrusted_origins_total {}\n",
                                                       c.counted)));
        }
        if (*c.summary != '\0') {
            EXPECT_THAT(proxy->Stdout(), HasSubstr(c.summary));
        } else {
            EXPECT_THAT(proxy->Stdout(), Not(HasSubstr("origins kept")));
        }
        stopAndExpectCleanExit();
    }
}

TEST(TrafficOptionsSettings, BadValuesEndTheStartWithStatusOne) {
    struct Case {
        const char* name;
        Environment env;
        std::string want;
    };
    // In the second row the valid first entry shows that the message quotes the offending network
    // and not the whole list. In the last row the trailing comma is what makes the empty entry.
    const Case cases[] = {
        {"negative MIRROR_EVERY",
         {{"MIRROR_EVERY", "-1"}},
         "config error: error parsing config: error for mirror_every: must be at least 0"},
        {"host bits set in TRUSTED_SENDERS",
         {{"TRUSTED_SENDERS", "127.0.0.1,10.0.0.1/8"}},
         "config error: error parsing config: error for trusted_senders: '10.0.0.1/8': host "
         "bits set beyond the prefix (the network is 10.0.0.0/8)"},
        {"an IPv6 network in TRUSTED_SENDERS",
         {{"TRUSTED_SENDERS", "::1"}},
         "config error: error parsing config: error for trusted_senders: '::1': not an IPv4 "
         "network"},
        {"an empty entry in TRUSTED_SENDERS",
         {{"TRUSTED_SENDERS", "10.0.0.0/8,"}},
         "config error: error parsing config: error for trusted_senders: empty network in the "
         "list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Environment env = c.env;
        // The settings from here on are valid and the ports free, which leaves the case's value as
        // the reason for the start to fail.
        env["WEXA_TARGETS"] = "udp://127.0.0.1:9";
        env["LISTEN_UDP"] = std::to_string(FreeUdpPort());
        env["LISTEN_TCP"] = std::to_string(FreeTcpPort());
        env["API_PORT"] = std::to_string(FreeTcpPort());
        env["API_IP"] = "127.0.0.1";
        ProxyProcess proxy{{}, env};
        const auto status = proxy.WaitExit(startTimeout);
        ASSERT_TRUE(status.has_value()) << "still running";
        EXPECT_EQ(status->code, 1) << proxy.Stderr();
        EXPECT_THAT(proxy.Stderr(), HasSubstr(c.want));
        // The start-up summary goes to standard output, so an empty one shows that the settings
        // were refused before it was printed.
        EXPECT_EQ(proxy.Stdout(), "");
    }
}

TEST(TrafficOptionsSettings, UsageListsTheirFlags) {
    ProxyProcess proxy{{"-h"}};
    const auto status = proxy.WaitExit(startTimeout);
    ASSERT_TRUE(status.has_value()) << "still running";
    // Asking for the usage text ends with status 2, unlike the 1 of a bad value, and the text goes
    // to standard error.
    EXPECT_EQ(status->code, 2);
    EXPECT_THAT(proxy.Stderr(), HasSubstr("-mirror-every"));
    EXPECT_THAT(proxy.Stderr(), HasSubstr("mirror only every Nth packet"));
    EXPECT_THAT(proxy.Stderr(), HasSubstr("-trusted-senders"));
    EXPECT_THAT(proxy.Stderr(), HasSubstr("networks (a.b.c.d/n) whose packets' headers keep"));
}

}  // namespace
}  // namespace wexa::testing
