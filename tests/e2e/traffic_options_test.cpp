// The built proxy with the traffic options: a sampled mirror group, their settings' errors and
// their flags in the usage listing.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/proxy_fixture.hpp"

namespace wexa::testing {
namespace {

class TrafficOptionsTest : public ProxyFixture {};

TEST_F(TrafficOptionsTest, MirrorEveryThirdPacketWhileTheMainGroupGetsAll) {
    UdpSink mainSink;
    UdpSink mirrorSink;
    start({{"WEXA_TARGETS", fmt::format("udp://127.0.0.1:{}", mainSink.Port())},
           {"WEXA_MIRROR_TARGETS", fmt::format("udp://127.0.0.1:{}", mirrorSink.Port())},
           {"MIRROR_EVERY", "3"}});
    constexpr int packets = 7;
    for (int k = 0; k < packets; ++k) {
        // One at a time, so the proxy numbers them in the order sent.
        ASSERT_TRUE(SendUdp(udpPort, fmt::format("packet-{}", k)));
        ASSERT_TRUE(mainSink.WaitFor(static_cast<std::size_t>(k) + 1)) << proxy->Stderr();
    }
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
    stopAndExpectCleanExit();
}

TEST(TrafficOptionsSettings, BadValuesEndTheStartWithStatusOne) {
    struct Case {
        const char* name;
        Environment env;
        std::string want;
    };
    const Case cases[] = {
        {"negative MIRROR_EVERY",
         {{"MIRROR_EVERY", "-1"}},
         "config error: error parsing config: error for mirror_every: must be at least 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Environment env = c.env;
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
        EXPECT_EQ(proxy.Stdout(), "");
    }
}

TEST(TrafficOptionsSettings, UsageListsTheirFlags) {
    ProxyProcess proxy{{"-h"}};
    const auto status = proxy.WaitExit(startTimeout);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(status->code, 2);
    EXPECT_THAT(proxy.Stderr(), HasSubstr("-mirror-every"));
    EXPECT_THAT(proxy.Stderr(), HasSubstr("mirror only every Nth packet"));
}

}  // namespace
}  // namespace wexa::testing
