// The metrics listener of the running proxy: what it counts agrees with the statistics, and
// overload lost in the kernel, which the proxy never sees as a packet, shows as drops.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "e2e/proxy_fixture.hpp"

namespace wexa::testing {
namespace {

// The value of one sample of the exposition ("name{labels}" as written), or nullopt.
std::optional<double> sample(const std::string& text, const std::string& series) {
    const auto at = text.find("\n" + series + " ");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return std::stod(text.substr(at + series.size() + 2));
}

// One histogram series of the exposition (the labels as written before "le"): its cumulative
// buckets in order, with their bounds as written, and its count and sum.
struct histogramSeries {
    std::vector<std::pair<std::string, double>> buckets;
    std::optional<double> count;
    std::optional<double> sum;
};

histogramSeries histogramOf(const std::string& text, const std::string& name,
                            const std::string& labels) {
    histogramSeries h;
    const std::regex bucket{name + "_bucket\\{" + labels + ",le=\"([^\"]+)\"\\} (\\S+)"};
    for (std::sregex_iterator it{text.begin(), text.end(), bucket}, end; it != end; ++it) {
        h.buckets.emplace_back((*it)[1], std::stod((*it)[2]));
    }
    h.count = sample(text, fmt::format("{}_count{{{}}}", name, labels));
    h.sum = sample(text, fmt::format("{}_sum{{{}}}", name, labels));
    return h;
}

// What every histogram must be: buckets that only grow, the last +Inf, and +Inf the count.
void expectWellFormed(const histogramSeries& h) {
    ASSERT_FALSE(h.buckets.empty());
    ASSERT_TRUE(h.count.has_value());
    for (std::size_t i = 1; i < h.buckets.size(); ++i) {
        EXPECT_LE(h.buckets[i - 1].second, h.buckets[i].second) << h.buckets[i].first;
    }
    EXPECT_EQ(h.buckets.back().first, "+Inf");
    EXPECT_EQ(h.buckets.back().second, *h.count);
}

// True once every thread of the process is stopped (SIGSTOP has taken effect on each).
bool waitStopped(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        bool all = true;
        std::error_code ec;
        for (const auto& task :
             std::filesystem::directory_iterator{fmt::format("/proc/{}/task", pid), ec}) {
            std::ifstream in{task.path() / "stat"};
            const std::string stat{std::istreambuf_iterator<char>{in}, {}};
            const auto close = stat.rfind(')');
            all = all && close != std::string::npos && close + 2 < stat.size() &&
                  (stat[close + 2] == 'T' || stat[close + 2] == 't');
        }
        if (!ec && all) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// n datagrams to 127.0.0.1:port from one socket, so that one reader of the port gets them all.
bool sendFromOneSocket(std::uint16_t port, int n) {
    const UniqueFd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int k = 0; k < n; ++k) {
        const auto text = fmt::format("burst-{}", k);
        if (::sendto(fd.Get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to) != static_cast<ssize_t>(text.size())) {
            return false;
        }
    }
    return true;
}

// The proxy with a metrics listener on a free port of its own.
class MetricsListenerE2e : public ProxyFixture {
protected:
    std::uint16_t metricsPort = FreeTcpPort();
    std::string metrics() { return HttpRequest("GET", "127.0.0.1", metricsPort, "/metrics").body; }
};

class MetricsE2e : public InUdpModes<MetricsListenerE2e> {};
INSTANTIATE_TEST_SUITE_P(UdpModes, MetricsE2e, ::testing::ValuesIn(udpModes), UdpModeName);
// Two readers on the port, each with a socket of its own: the port's figures are their sockets'
// together.
INSTANTIATE_TEST_SUITE_P(TwoReaders, MetricsE2e,
                         ::testing::Values(UdpMode{"FastPathTwoReaders",
                                                   {{"UDP_FAST_PATH", "1"}, {"UDP_READERS", "2"}}}),
                         UdpModeName);

// The reader is stopped while a burst larger than its socket's queue arrives: the kernel drops
// the rest. Once it reads again, every datagram of the burst is either received or dropped,
// and every one received was sent on.
TEST_P(MetricsE2e, KernelDropsOfAStalledReaderAddUpWithWhatWasReceived) {
    UdpSink sink;
    start({{"WEXA_TARGETS", fmt::format("udp://127.0.0.1:{}", sink.Port())},
           {"METRICS_ADDR", fmt::format("127.0.0.1:{}", metricsPort)}});
    const auto listener = fmt::format("{{proto=\"udp\",port=\"{}\"}}", udpPort);
    const auto received = "wexa_proxy_listener_received_packets_total" + listener;
    const auto drops = fmt::format("wexa_proxy_udp_kernel_drops_total{{port=\"{}\"}}", udpPort);
    const auto target = fmt::format(
        "wexa_proxy_target_sent_packets_total{{group=\"main\",target=\"udp://127.0.0.1:{}\","
        "proto=\"udp\"}}",
        sink.Port());
    EXPECT_EQ(sample(metrics(), drops), 0.0);

    // Far more than the queues can hold: the proxy asks 8 MiB per socket, which the kernel
    // doubles, and with two readers on the port there are two such queues (36 MB once was not
    // enough for both of them, so the kernel dropped nothing).
    constexpr int burst = 1200;
    const std::string datagram(60000, 'b');
    proxy->Signal(SIGSTOP);
    // The stop takes effect on each reader when it runs next: a burst sent before that may be
    // read as it comes.
    ASSERT_TRUE(waitStopped(proxy->Pid()));
    int sent = 0;
    for (int i = 0; i < burst; ++i) {
        sent += SendUdp(udpPort, datagram) ? 1 : 0;
    }
    proxy->Signal(SIGCONT);
    ASSERT_EQ(sent, burst);

    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        text = metrics();
        const auto got = sample(text, received).value_or(0) + sample(text, drops).value_or(0);
        if (got >= burst && sample(text, target) == sample(text, received)) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GT(sample(text, drops).value_or(0), 0) << text;
    EXPECT_EQ(sample(text, received).value_or(0) + sample(text, drops).value_or(0), burst) << text;
    EXPECT_EQ(sample(text, target), sample(text, received)) << text;
    // The totals are those of the statistics document.
    const auto doc = statsDoc();
    EXPECT_EQ(sample(text, "wexa_proxy_received_packets_total"),
              static_cast<double>(statFigure(doc, "ReceivedPackets")));
    EXPECT_EQ(sample(text, "wexa_proxy_sent_packets_total"),
              static_cast<double>(statFigure(doc, "SentPackets")));
}

// Every share of every packet is timed under its group, over both kinds of listener: as many
// observations per group as packets, in 16 buckets from 10 us to 1 s and +Inf.
TEST_P(MetricsE2e, ForwardLatencyCountsEachGroupsShareOfEveryPacket) {
    UdpSink main;
    UdpSink mirror;
    start({{"WEXA_TARGETS", fmt::format("udp://127.0.0.1:{}", main.Port())},
           {"WEXA_MIRROR_TARGETS", fmt::format("udp://127.0.0.1:{}", mirror.Port())},
           {"METRICS_ADDR", fmt::format("127.0.0.1:{}", metricsPort)}});
    const std::string name = "wexa_proxy_forward_latency_seconds";
    for (const char* group : {"group=\"main\"", "group=\"mirror\""}) {
        EXPECT_EQ(histogramOf(metrics(), name, group).count, 0.0) << group;
    }
    constexpr int udpPackets = 20;
    for (int k = 0; k < udpPackets; ++k) {
        ASSERT_TRUE(SendUdp(udpPort, fmt::format("timed-{}", k)));
    }
    ASSERT_TRUE(SendTcp("127.0.0.1", tcpPort, "timed-tcp"));
    constexpr int packets = udpPackets + 1;
    ASSERT_TRUE(main.WaitFor(packets));
    ASSERT_TRUE(mirror.WaitFor(packets));

    // A share is counted when its send is over, which may be just after its packet arrived.
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        text = metrics();
        if (histogramOf(text, name, "group=\"main\"").count == packets &&
            histogramOf(text, name, "group=\"mirror\"").count == packets) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    for (const char* group : {"group=\"main\"", "group=\"mirror\""}) {
        SCOPED_TRACE(group);
        const auto h = histogramOf(text, name, group);
        expectWellFormed(h);
        EXPECT_EQ(h.count, packets) << text;
        EXPECT_GT(h.sum.value_or(0), 0.0);
        ASSERT_EQ(h.buckets.size(), 17u);
        EXPECT_EQ(std::stod(h.buckets.front().first), 10e-6);
        EXPECT_EQ(std::stod(h.buckets[15].first), 1.0);
    }
    stopAndExpectCleanExit();
}

// The fast path counts each receive by the datagrams it took: one at a time while packets come
// one by one, and a burst that waited while the proxy was stopped in one receive. Without the
// fast path every receive takes one and the family is not listed.
TEST_P(MetricsE2e, BatchFillCountsEachReceiveByTheDatagramsItTook) {
    UdpSink sink;
    start({{"WEXA_TARGETS", fmt::format("udp://127.0.0.1:{}", sink.Port())},
           {"METRICS_ADDR", fmt::format("127.0.0.1:{}", metricsPort)}});
    const std::string name = "wexa_proxy_udp_receive_batch_packets";
    if (!GetParam().settings.contains("UDP_FAST_PATH")) {
        ASSERT_TRUE(SendUdp(udpPort, "a single datagram"));
        ASSERT_TRUE(sink.WaitFor(1));
        EXPECT_THAT(metrics(), Not(HasSubstr(name)));
        return;
    }
    const auto labels = fmt::format("port=\"{}\"", udpPort);
    constexpr int singles = 5;
    for (int k = 0; k < singles; ++k) {
        ASSERT_TRUE(SendUdp(udpPort, fmt::format("single-{}", k)));
        ASSERT_TRUE(sink.WaitFor(static_cast<std::size_t>(k + 1)));
    }
    constexpr int burst = 10;
    proxy->Signal(SIGSTOP);
    ASSERT_TRUE(waitStopped(proxy->Pid()));
    const bool sent = sendFromOneSocket(udpPort, burst);
    proxy->Signal(SIGCONT);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(sink.WaitFor(singles + burst));

    histogramSeries h;
    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        h = histogramOf(metrics(), name, labels);
        if (h.count == singles + 1) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    expectWellFormed(h);
    EXPECT_EQ(h.count, singles + 1);
    EXPECT_EQ(h.sum, singles + burst);
    const std::map<std::string, double> cumulative{h.buckets.begin(), h.buckets.end()};
    const std::map<std::string, double> want{
        {"1", singles},      {"2", singles},      {"4", singles},      {"8", singles},
        {"16", singles + 1}, {"32", singles + 1}, {"64", singles + 1}, {"+Inf", singles + 1}};
    EXPECT_EQ(cumulative, want);
    stopAndExpectCleanExit();
}

// With a stop delay the proxy says it is not ready from the first signal on and goes on
// forwarding for the delay, so a balancer has time to stop sending; a second signal ends the
// wait at once, and without one the delay runs out by itself.
TEST_P(MetricsE2e, StopDelayKeepsForwardingWhileNotReadyAndASecondSignalEndsIt) {
    struct Case {
        const char* name;
        const char* delay;
        bool secondSignal;
    };
    const Case cases[] = {
        {"the delay runs out", "1", false},
        // Long enough that what is checked during the delay cannot race its end.
        {"a second signal", "600", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UdpSink sink;
        metricsPort = FreeTcpPort();
        start({{"WEXA_TARGETS", fmt::format("udp://127.0.0.1:{}", sink.Port())},
               {"METRICS_ADDR", fmt::format("127.0.0.1:{}", metricsPort)},
               {"STOP_DELAY", c.delay}});
        ASSERT_EQ(HttpRequest("GET", "127.0.0.1", metricsPort, "/readyz").status, 200);
        const auto signalled = std::chrono::steady_clock::now();
        proxy->Signal(SIGTERM);
        ASSERT_TRUE(proxy->WaitForStderr(
            fmt::format("stopping in {} s; a second signal stops at once", c.delay)))
            << proxy->Stderr();
        int forwarded = 0;
        if (c.secondSignal) {
            EXPECT_EQ(HttpRequest("GET", "127.0.0.1", metricsPort, "/readyz").status, 503);
            // Still forwarding.
            ASSERT_TRUE(SendUdp(udpPort, "after the signal"));
            EXPECT_TRUE(sink.WaitFor(1)) << proxy->Stderr();
            forwarded = 1;
            proxy->Signal(SIGTERM);
        }
        const auto status = proxy->WaitExit();
        ASSERT_TRUE(status.has_value()) << proxy->Stderr();
        EXPECT_EQ(status->code, 0);
        if (!c.secondSignal) {
            EXPECT_GE(std::chrono::steady_clock::now() - signalled, 1s) << "the delay was cut";
        }
        EXPECT_THAT(proxy->Stderr(),
                    HasSubstr(fmt::format("packets at exit: {} received, 0 receive errors, "
                                          "{} sent, 0 send errors",
                                          forwarded, forwarded)));
    }
}

// UDP_RECEIVE_BUFFER: what was asked and what the kernel gives are logged when it is set, and
// the metrics show the size in force either way.
TEST_P(MetricsE2e, ReceiveBufferAskedIsLoggedAndTheSizeInForceIsShown) {
    struct Case {
        const char* asked;  // nullptr: unset
    };
    const Case cases[] = {{nullptr}, {"262144"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked != nullptr ? c.asked : "unset");
        metricsPort = FreeTcpPort();
        Environment env{{"WEXA_TARGETS", "udp://127.0.0.1:9"},
                        {"METRICS_ADDR", fmt::format("127.0.0.1:{}", metricsPort)}};
        if (c.asked != nullptr) {
            env.emplace("UDP_RECEIVE_BUFFER", c.asked);
        }
        start(env);
        const auto inForce = sample(
            metrics(), fmt::format("wexa_proxy_udp_receive_buffer_bytes{{port=\"{}\"}}", udpPort));
        ASSERT_TRUE(inForce.has_value());
        EXPECT_GT(*inForce, 0);
        if (c.asked == nullptr) {
            EXPECT_THAT(proxy->Stderr(), Not(HasSubstr("UDP receive buffer")));
        } else {
            EXPECT_TRUE(proxy->WaitForStderr(
                fmt::format("UDP receive buffer on ':{}': {} bytes asked, {} in force", udpPort,
                            c.asked, static_cast<long long>(*inForce))))
                << proxy->Stderr();
        }
        stopAndExpectCleanExit();
    }
}

// A proxy without CAP_NET_ADMIN, as in a pod or under the service's dynamic user, that asks
// for more than net.core.rmem_max gets only that, and its start-up line says the grant was
// capped, though the kernel's doubled figure equals the ask; as root it gets the whole ask and
// the line stays as it was. The machine's own rmem_max is the cap: nothing is changed on it.
class ReceiveBufferGrant : public ProxyFixture {};

TEST_F(ReceiveBufferGrant, AProxyWithoutCapNetAdminSaysItsGrantIsCapped) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to start the proxy both as root and as another user";
    }
    std::int64_t rmemMax = 0;
    std::ifstream{"/proc/sys/net/core/rmem_max"} >> rmemMax;
    const auto asked = 2 * rmemMax;
    if (rmemMax <= 0 || asked > (std::int64_t{1} << 30)) {
        GTEST_SKIP() << "net.core.rmem_max " << rmemMax << " leaves no ask above it";
    }
    struct Case {
        const char* name;
        std::vector<std::string> launcher;
        std::string want;
    };
    const Case cases[] = {
        {"root forces the whole ask",
         {},
         fmt::format("bytes asked, {} in force (the kernel's figure, its overhead included; "
                     "net.core.rmem_max caps it without CAP_NET_ADMIN)",
                     2 * asked)},
        {"nobody gets net.core.rmem_max",
         {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all",
          "--"},
         fmt::format("bytes asked, {} granted ({} in force, the kernel's figure), capped by "
                     "net.core.rmem_max: raise it or give the process CAP_NET_ADMIN",
                     rmemMax, 2 * rmemMax)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        launcher = c.launcher;
        start(
            {{"WEXA_TARGETS", "udp://127.0.0.1:9"}, {"UDP_RECEIVE_BUFFER", std::to_string(asked)}});
        EXPECT_TRUE(proxy->WaitForStderr(
            fmt::format("UDP receive buffer on ':{}': {} {}\n", udpPort, asked, c.want)))
            << proxy->Stderr();
        stopAndExpectCleanExit();
    }
}

// The API's share of the descriptor budget shows the cap the API server holds to, the smaller
// of API_MAX_CONNS and a quarter of the descriptor reserve, so that a crowd at the cap brings
// the share to its limit and the budget alert can fire.
TEST_F(MetricsListenerE2e, TheApiShareShowsTheConnectionCapInForce) {
    struct Case {
        const char* name;
        const char* maxConns;
        int openFiles;  // 0: the test's own limit
        int want;
    };
    const Case cases[] = {
        {"API_MAX_CONNS below the quarter", "4", 0, 4},
        // 128 descriptors: a reserve of 32, a quarter of it 8.
        {"the quarter below API_MAX_CONNS", "100", 128, 8},
    };
    const std::string limit = "wexa_proxy_fd_budget_limit{use=\"api_connections\"}";
    const std::string inUse = "wexa_proxy_fd_budget_in_use{use=\"api_connections\"}";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        metricsPort = FreeTcpPort();
        launcher.clear();
        if (c.openFiles != 0) {
            launcher = {"/usr/bin/prlimit", fmt::format("--nofile={}", c.openFiles)};
        }
        start({{"WEXA_TARGETS", "udp://127.0.0.1:9"},
               {"API_MAX_CONNS", c.maxConns},
               {"METRICS_ADDR", fmt::format("127.0.0.1:{}", metricsPort)}});
        EXPECT_EQ(sample(metrics(), limit), c.want);
        // More idle clients than the cap: the share fills up to its limit and no further.
        std::vector<UniqueFd> idle;
        for (int i = 0; i < c.want + 2; ++i) {
            idle.push_back(ConnectTcp("127.0.0.1", apiPort));
            ASSERT_TRUE(idle.back().Valid()) << i;
        }
        std::optional<double> open;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            open = sample(metrics(), inUse);
            if (open == c.want) {
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(open, c.want);
        idle.clear();
        stopAndExpectCleanExit();
    }
}

// The metrics listener keeps 16 connections: a 17th takes the place of the one idle longest,
// so idle clients cannot keep Prometheus out, and the others stay open.
TEST_F(MetricsListenerE2e, ASeventeenthConnectionClosesTheLongestIdle) {
    start({{"WEXA_TARGETS", "udp://127.0.0.1:9"},
           {"API_REQUEST_TIMEOUT", "600"},  // the idle clients are not cut off meanwhile
           {"METRICS_ADDR", fmt::format("127.0.0.1:{}", metricsPort)}});
    constexpr int cap = 16;
    std::vector<UniqueFd> idle;
    for (int i = 0; i < cap; ++i) {
        idle.push_back(ConnectTcp("127.0.0.1", metricsPort));
        ASSERT_TRUE(idle.back().Valid()) << i;
        std::this_thread::sleep_for(20ms);  // accepted in this order
    }
    EXPECT_EQ(HttpRequest("GET", "127.0.0.1", metricsPort, "/livez").status, 200);
    pollfd first{idle[0].Get(), POLLIN, 0};
    ASSERT_EQ(::poll(&first, 1, 10000), 1);
    char byte = 0;
    EXPECT_LE(::recv(idle[0].Get(), &byte, 1, MSG_DONTWAIT), 0);  // closed, not answered
    for (int i = 1; i < cap; ++i) {
        errno = 0;
        EXPECT_EQ(::recv(idle[static_cast<std::size_t>(i)].Get(), &byte, 1, MSG_DONTWAIT), -1) << i;
        EXPECT_EQ(errno, EAGAIN) << i;  // still open, nothing sent
    }
}

}  // namespace
}  // namespace wexa::testing
