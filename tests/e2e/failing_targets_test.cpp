// The traffic options of the built proxy: the settings themselves, and what they do to targets
// that fail.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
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

// The error lines that carry marker, and the counts of the summaries of held-back lines
// ("N more like this: ...") that carry it.
struct errorLines {
    long long written = 0;
    long long held = 0;
    long long summaries = 0;
};
errorLines errorLinesOf(const std::string& log, const std::string& marker) {
    static const std::regex summary{R"( (\d+) more like this: )"};
    errorLines out;
    std::istringstream in{log};
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(marker) == std::string::npos) {
            continue;
        }
        std::smatch m;
        if (std::regex_search(line, m, summary)) {
            out.held += std::stoll(m[1]);
            ++out.summaries;
        } else {
            ++out.written;
        }
    }
    return out;
}

class FailingTargets : public ProxyFixture {
protected:
    std::uint16_t metricsPort = FreeTcpPort();
    std::string metrics() { return HttpRequest("GET", "127.0.0.1", metricsPort, "/metrics").body; }
};

// The targets' failures under UDP traffic, in both UDP modes; the settings once.
class FailingTargetsInUdpModes : public InUdpModes<FailingTargets> {};
INSTANTIATE_TEST_SUITE_P(UdpModes, FailingTargetsInUdpModes, ::testing::ValuesIn(udpModes),
                         UdpModeName);

// -h lists each option with its help; a value out of its range is one fatal line and status 1;
// the start-up summary shows the ones that are set.
TEST_F(FailingTargets, SettingsAreListedCheckedAndSummarized) {
    {
        ProxyProcess usage{{"-h"}, withFreePorts({})};
        const auto status = usage.WaitExit(startTimeout);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->code, 2);
        for (const auto* flag : {"-tcp-connect-timeout", "-eject-after", "-eject-seconds",
                                 "-log-rate-limit", "-udp-fast-path", "-udp-readers"}) {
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
        const char* rule;
    };
    const Rejected rejected[] = {
        {"TCP_CONNECT_TIMEOUT", "-1", "tcp_connect_timeout", "must be at least 0"},
        {"EJECT_AFTER", "-1", "eject_after", "must be at least 0"},
        {"EJECT_SECONDS", "0", "eject_seconds", "must be at least 1"},
        {"EJECT_SECONDS", "31536001", "eject_seconds", "must be at most 31536000"},
        {"LOG_RATE_LIMIT", "-1", "log_rate_limit", "must be at least 0"},
        {"UDP_READERS", "0", "udp_readers", "must be at least 1"},
        {"UDP_READERS", "17", "udp_readers", "must be at most 16"},
    };
    for (const auto& r : rejected) {
        SCOPED_TRACE(fmt::format("{}={}", r.name, r.value));
        ProxyProcess bad{{},
                         withFreePorts({{"WEXA_TARGETS", "udp://127.0.0.1:9"}, {r.name, r.value}})};
        const auto status = bad.WaitExit(startTimeout);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->code, 1);
        EXPECT_THAT(bad.Stderr(),
                    HasSubstr(fmt::format("config error: error parsing config: error for {}: {}\n",
                                          r.field, r.rule)));
    }
    start({{"WEXA_TARGETS", "udp://127.0.0.1:9"},
           {"TCP_CONNECT_TIMEOUT", "3"},
           {"EJECT_AFTER", "5"},
           {"LOG_RATE_LIMIT", "10"},
           {"UDP_FAST_PATH", "1"},
           {"UDP_READERS", "16"}});
    ASSERT_TRUE(proxy->WaitForStdout("\tTargets ejected after failed sends in a row: 5\n"))
        << proxy->Stdout();
    EXPECT_THAT(proxy->Stdout(), HasSubstr("\tTCP connect timeout (s): 3\n"));
    EXPECT_THAT(
        proxy->Stdout(),
        HasSubstr("\tError lines a second of one kind for one target or port at most: 10\n"));
    EXPECT_THAT(proxy->Stdout(), HasSubstr("\tUDP readers per port: 16\n"));
    EXPECT_THAT(
        proxy->Stdout(),
        HasSubstr("\tUDP fast path: batched reads and sends, one source port per reader\n"));
    EXPECT_THAT(proxy->Stdout(), Not(HasSubstr("Ejected targets stay out")));  // left at 30
    stopAndExpectCleanExit();
}

// A TCP target that takes no connection fails each send at the connect timeout instead of
// holding it for the system's retries; after two such failures it is out of the rotation and
// the UDP target takes every packet, and the metrics count the ejection.
TEST_P(FailingTargetsInUdpModes, DeadTcpTargetTimesOutAndIsEjected) {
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
    ASSERT_TRUE(proxy->WaitForStderr(ejected)) << proxy->Stderr();
    EXPECT_EQ(waitFigure("SendErrors", 2), 2);
    EXPECT_EQ(waitLogCount(fmt::format("[error] [send error] cannot dial TCP endpoint "
                                       "'127.0.0.1:{}': dial tcp 127.0.0.1:{}: i/o timeout\n",
                                       dead.Port(), dead.Port()),
                           2),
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

// The ejected gauge says where a target stands now: 0 while it is in the rotation, 1 from its
// ejection until a send to it gets through again, and 0 from then on; a target that never
// failed stays at 0 throughout.
TEST_P(FailingTargetsInUdpModes, TheEjectedGaugeFollowsATargetOutAndBack) {
    UdpSink live;
    const auto backPort = RefusingTcpPort();
    const auto backUrl = fmt::format("tcp://127.0.0.1:{}", backPort);
    // UDP targets come first in the ring: the odd packets go to the TCP target.
    start({{"WEXA_TARGETS", fmt::format("udp://127.0.0.1:{},{}", live.Port(), backUrl)},
           {"EJECT_AFTER", "1"},
           {"EJECT_SECONDS", "1"},
           {"METRICS_ADDR", fmt::format("127.0.0.1:{}", metricsPort)}});
    const auto gauge = [this](const std::string& url, const char* proto) {
        const std::string series = fmt::format(
            "wexa_proxy_target_ejected{{group=\"main\",target=\"{}\",proto=\"{}\"}} ", url, proto);
        const auto text = metrics();
        const auto at = text.find("\n" + series);
        return at == std::string::npos ? -1.0 : std::stod(text.substr(at + 1 + series.size()));
    };
    const auto liveUrl = fmt::format("udp://127.0.0.1:{}", live.Port());
    EXPECT_EQ(gauge(backUrl, "tcp"), 0.0);
    EXPECT_EQ(gauge(liveUrl, "udp"), 0.0);

    ASSERT_TRUE(SendUdp(udpPort, "to-udp"));
    ASSERT_TRUE(SendUdp(udpPort, "to-tcp, refused"));
    ASSERT_TRUE(proxy->WaitForStderr(fmt::format(
        "target '{}' of the main group ejected for 1 s after 1 failed sends\n", backUrl)))
        << proxy->Stderr();
    EXPECT_EQ(gauge(backUrl, "tcp"), 1.0);
    EXPECT_EQ(gauge(liveUrl, "udp"), 0.0);

    // Its port takes connections now: once its second is over, the packet that tries it gets
    // through and takes it back.
    const TcpSink back{IpFamily::v4, backPort};
    double now = -1;
    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    for (int k = 0; std::chrono::steady_clock::now() < deadline; ++k) {
        ASSERT_TRUE(SendUdp(udpPort, fmt::format("then-{}", k)));
        now = gauge(backUrl, "tcp");
        if (now == 0.0 && back.Packets().size() > 0) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(now, 0.0) << proxy->Stderr();
    EXPECT_GE(back.Packets().size(), 1u);
    EXPECT_EQ(gauge(liveUrl, "udp"), 0.0);
    stopAndExpectCleanExit();
}

// With one of three targets out, the other two take half of the packets each: a TCP target
// that refuses is ejected at its first failure, and the UDP sinks count what they get.
TEST_P(FailingTargetsInUdpModes, AnEjectedTargetsShareIsSpreadEvenlyOverTheOthers) {
    UdpSink first;
    UdpSink second;
    const auto deadUrl = fmt::format("tcp://127.0.0.1:{}", RefusingTcpPort());
    // UDP targets come first in the ring: packet 2 goes to the refusing one.
    start({{"WEXA_TARGETS", fmt::format("udp://127.0.0.1:{},udp://127.0.0.1:{},{}", first.Port(),
                                        second.Port(), deadUrl)},
           {"EJECT_AFTER", "1"},
           {"EJECT_SECONDS", "600"}});
    for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(SendUdp(udpPort, fmt::format("first-{}", k)));
    }
    ASSERT_TRUE(proxy->WaitForStderr(
        fmt::format("target '{}' of the main group ejected for 600 s after 1 failed sends\n",
                    deadUrl),
        10s))
        << proxy->Stderr();

    constexpr int more = 60;
    for (int k = 0; k < more; ++k) {
        ASSERT_TRUE(SendUdp(udpPort, fmt::format("then-{}", k)));
    }
    EXPECT_EQ(waitFigure("SentPackets", 2 + more), 2 + more);
    EXPECT_TRUE(first.WaitFor(1 + more / 2));
    EXPECT_TRUE(second.WaitFor(1 + more / 2));
    EXPECT_EQ(first.Packets().size(), 1 + more / 2);
    EXPECT_EQ(second.Packets().size(), 1 + more / 2);
    EXPECT_EQ(statFigure(statsDoc(), "SendErrors"), 1);
    stopAndExpectCleanExit();
}

// A storm of identical errors: with LOG_RATE_LIMIT at most that many lines per second of each
// kind, and summaries (written by the proxy's timer, without a further error) that account for
// every other one; the counters count every error. Without it, a line per error.
TEST_P(FailingTargetsInUdpModes, LogRateLimitHoldsBackAStormOfLinesButCountsEveryError) {
    constexpr int storm = 200;
    const auto refusing = RefusingTcpPort();
    const auto sendError = fmt::format("cannot dial TCP endpoint '127.0.0.1:{}'", refusing);
    const std::string readTimeout = "[error] [receive error] TCP conn with 127.0.0.1:";
    struct Case {
        const char* name;
        const char* limit;  // LOG_RATE_LIMIT; nullptr: unset
        std::function<bool(std::uint16_t, std::uint16_t, int)> send;  // udp, tcp port, k
        std::string marker;
        const char* counter;
    };
    const Case cases[] = {
        {"send errors, unlimited", nullptr,
         [](std::uint16_t udp, std::uint16_t, int k) {
             return SendUdp(udp, fmt::format("storm-{}", k));
         },
         sendError, "SendErrors"},
        {"send errors, 5 a second", "5",
         [](std::uint16_t udp, std::uint16_t, int k) {
             return SendUdp(udp, fmt::format("storm-{}", k));
         },
         sendError, "SendErrors"},
        // TCP_READ_TIMEOUT=0: every connection times out at once, a receive error each.
        {"receive errors, 5 a second", "5",
         [](std::uint16_t, std::uint16_t tcp, int k) {
             return SendTcp("127.0.0.1", tcp, fmt::format("storm-{}", k));
         },
         readTimeout, "ReceiveErrors"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Environment env{{"WEXA_TARGETS", fmt::format("tcp://127.0.0.1:{}", refusing)},
                        {"TCP_READ_TIMEOUT", "0"}};
        if (c.limit != nullptr) {
            env["LOG_RATE_LIMIT"] = c.limit;
        }
        start(env);
        const auto before = std::chrono::steady_clock::now();
        for (int k = 0; k < storm; ++k) {
            ASSERT_TRUE(c.send(udpPort, tcpPort, k));
        }
        EXPECT_EQ(waitFigure(c.counter, storm), storm) << proxy->Stderr();
        if (c.limit != nullptr) {
            EXPECT_TRUE(proxy->WaitForStderr(" more like this: ")) << proxy->Stderr();
            const auto lines = errorLinesOf(proxy->Stderr(), c.marker);
            // Every line counted was written by now (an error is counted before its line is
            // written, so the count alone does not say so). The proxy counts its seconds on
            // the same clock as the test.
            const auto after = std::chrono::steady_clock::now();
            const auto seconds = [](auto t) {
                return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch())
                    .count();
            };
            const auto spanned = seconds(after) - seconds(before) + 1;
            EXPECT_LE(lines.written, 5 * spanned) << proxy->Stderr();
            EXPECT_GE(lines.summaries, 1);
        }
        stopAndExpectCleanExit();
        const auto lines = errorLinesOf(proxy->Stderr(), c.marker);
        EXPECT_EQ(lines.written + lines.held, storm) << proxy->Stderr();
        EXPECT_EQ(lines.summaries > 0, c.limit != nullptr);
    }
}

}  // namespace
}  // namespace wexa::testing
