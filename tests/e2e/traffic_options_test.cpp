// The traffic options of the built proxy: the settings themselves, and what they do to targets
// that fail.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include "e2e/proxy_fixture.hpp"

namespace wexa::testing {
namespace {

long long countOf(const std::string& text, const std::string& what) {
    long long n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Free ports for a proxy that is not expected to get far.
Environment withFreePorts(Environment env) {
    env.try_emplace("LISTEN_UDP", std::to_string(FreeUdpPort()));
    env.try_emplace("LISTEN_TCP", std::to_string(FreeTcpPort()));
    env.try_emplace("API_PORT", std::to_string(FreeTcpPort()));
    env.try_emplace("API_IP", "127.0.0.1");
    return env;
}

class TrafficOptions : public ProxyFixture {
protected:
    std::uint16_t metricsPort = FreeTcpPort();
    std::string metrics() { return HttpRequest("GET", "127.0.0.1", metricsPort, "/metrics").body; }
};

// -h lists each option with its help; a value below its least is one fatal line and status 1;
// the start-up summary shows the ones that are set.
TEST_F(TrafficOptions, SettingsAreListedCheckedAndSummarized) {
    {
        ProxyProcess usage{{"-h"}, withFreePorts({})};
        const auto status = usage.WaitExit(startTimeout);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->code, 2);
        for (const auto* flag : {"-tcp-connect-timeout", "-eject-after", "-eject-seconds"}) {
            EXPECT_THAT(usage.Stderr(), HasSubstr(flag));
        }
        EXPECT_THAT(usage.Stderr(),
                    HasSubstr("failed sends in a row after which a target leaves its group's "
                              "rotation for a while; 0: never"));
    }
    struct Rejected {
        const char* name;
        const char* value;
        const char* field;
        int least;
    };
    const Rejected rejected[] = {{"TCP_CONNECT_TIMEOUT", "-1", "tcp_connect_timeout", 0},
                                 {"EJECT_AFTER", "-1", "eject_after", 0},
                                 {"EJECT_SECONDS", "0", "eject_seconds", 1}};
    for (const auto& r : rejected) {
        SCOPED_TRACE(r.name);
        ProxyProcess bad{{},
                         withFreePorts({{"WEXA_TARGETS", "udp://127.0.0.1:9"}, {r.name, r.value}})};
        const auto status = bad.WaitExit(startTimeout);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->code, 1);
        EXPECT_THAT(bad.Stderr(),
                    HasSubstr(fmt::format("config error: error parsing config: error for {}: "
                                          "must be at least {}\n",
                                          r.field, r.least)));
    }
    start({{"WEXA_TARGETS", "udp://127.0.0.1:9"},
           {"TCP_CONNECT_TIMEOUT", "3"},
           {"EJECT_AFTER", "5"}});
    ASSERT_TRUE(proxy->WaitForStdout("\tTargets ejected after failed sends in a row: 5\n"))
        << proxy->Stdout();
    EXPECT_THAT(proxy->Stdout(), HasSubstr("\tTCP connect timeout (s): 3\n"));
    EXPECT_THAT(proxy->Stdout(), Not(HasSubstr("Ejected targets stay out")));  // left at 30
    stopAndExpectCleanExit();
}

// A TCP target that takes no connection fails each send at the connect timeout instead of
// holding it for the system's retries; after two such failures it is out of the rotation and
// the UDP target takes every packet, and the metrics count the ejection.
TEST_F(TrafficOptions, DeadTcpTargetTimesOutAndIsEjected) {
    const UnansweredTcpPort dead;
    ASSERT_TRUE(dead.Stalled());
    UdpSink live;
    const auto deadUrl = fmt::format("tcp://127.0.0.1:{}", dead.Port());
    // UDP targets come first in the ring: packets 1 and 3 go to the dead one.
    start({{"WEXA_TARGETS", fmt::format("{},udp://127.0.0.1:{}", deadUrl, live.Port())},
           {"TCP_CONNECT_TIMEOUT", "1"},
           {"EJECT_AFTER", "2"},
           {"EJECT_SECONDS", "60"},
           {"METRICS_ADDR", fmt::format("127.0.0.1:{}", metricsPort)}});
    for (int k = 0; k < 4; ++k) {
        ASSERT_TRUE(SendUdp(udpPort, fmt::format("first-{}", k)));
    }
    const auto ejected = fmt::format(
        "target '{}' of the main group ejected for 60 s after 2 failed sends\n", deadUrl);
    ASSERT_TRUE(proxy->WaitForStderr(ejected, 10s)) << proxy->Stderr();
    EXPECT_EQ(waitFigure("SendErrors", 2), 2);
    EXPECT_EQ(countOf(proxy->Stderr(), fmt::format("[error] [send error] cannot dial TCP "
                                                   "endpoint '127.0.0.1:{}': dial tcp "
                                                   "127.0.0.1:{}: i/o timeout\n",
                                                   dead.Port(), dead.Port())),
              2);

    constexpr int more = 10;
    for (int k = 0; k < more; ++k) {
        ASSERT_TRUE(SendUdp(udpPort, fmt::format("then-{}", k)));
    }
    EXPECT_TRUE(live.WaitFor(2 + more)) << live.Packets().size();
    EXPECT_EQ(waitFigure("SentPackets", 2 + more), 2 + more);
    EXPECT_EQ(waitFigure("EnvelsInLease", 0), 0);
    EXPECT_EQ(statFigure(statsDoc(), "SendErrors"), 2);
    const auto text = metrics();
    EXPECT_THAT(text, HasSubstr(fmt::format("wexa_proxy_target_ejections_total{{group=\"main\","
                                            "target=\"{}\",proto=\"tcp\"}} 1\n",
                                            deadUrl)));
    EXPECT_THAT(text, HasSubstr(fmt::format("wexa_proxy_target_ejections_total{{group=\"main\","
                                            "target=\"udp://127.0.0.1:{}\",proto=\"udp\"}} 0\n",
                                            live.Port())));
    EXPECT_EQ(countOf(proxy->Stderr(), "ejected for"), 1);
    stopAndExpectCleanExit();
}

}  // namespace
}  // namespace wexa::testing
