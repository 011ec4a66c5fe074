#include "ops/metrics.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/proc_net_udp.hpp"
#include "common/sockaddr.hpp"
#include "common/unique_fd.hpp"
#include "ops/readiness.hpp"
#include "relay/tally.hpp"
#include "settings/config.hpp"
#include "settings/extra_options.hpp"
#include "stats/stats_stats.hpp"
#include "support/http.hpp"

namespace wexa {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The metrics routes served over real HTTP on a free loopback port.
class MetricsServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto bound = startRoutesServerOn(ioc, "127.0.0.1:0", {}, MetricsRoutes());
        ASSERT_TRUE(bound.has_value()) << bound.error().Text();
        port = *bound;
        ioThread = std::thread{[this] { ioc.run(); }};
    }
    void TearDown() override {
        work.reset();
        ioc.stop();
        ioThread.join();
        SetReady(false);
        stats = nullptr;
    }
    testing::HttpResponse get(const std::string& path) {
        return testing::HttpRequest("GET", "127.0.0.1", port, path);
    }

    boost::asio::io_context ioc;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(ioc);
    std::thread ioThread;
    std::uint16_t port = 0;
};

// What each path answers; nothing of the API (its statistics, its profiles) is served here.
TEST_F(MetricsServerTest, RoutesAndReadinessAcrossItsChanges) {
    struct Case {
        const char* path;
        bool ready;
        int status;
        const char* body;  // a part of it
    };
    const Case cases[] = {
        {"/livez", false, 200, "ok\n"},
        {"/readyz", false, 503, "not ready\n"},
        {"/readyz", true, 200, "ready\n"},
        {"/readyz", false, 503, "not ready\n"},  // from the first termination signal on
        {"/metrics", true, 200, "wexa_proxy_ready 1\n"},
        {"/metrics", false, 200, "wexa_proxy_ready 0\n"},
        {"/stats", true, 404, "404 page not found"},
        {"/debug/pprof/", true, 404, "404 page not found"},
        {"/metrics/", true, 404, "404 page not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} ready={}", c.path, c.ready));
        SetReady(c.ready);
        const auto res = get(c.path);
        EXPECT_EQ(res.status, c.status) << res.error;
        EXPECT_THAT(res.body, HasSubstr(c.body));
    }
    const auto metrics = get("/metrics");
    EXPECT_EQ(metrics.headers.at("content-type"), metricsContentType);
    EXPECT_THAT(metrics.body, HasSubstr("# TYPE wexa_proxy_build_info gauge\n"));
    EXPECT_THAT(metrics.body,
                HasSubstr(fmt::format("wexa_proxy_build_info{{version=\"{}\"}} 1\n", Version)));
}

// A UDP socket on loopback with the smallest receive buffer, and datagrams sent to it until
// the kernel has dropped some.
struct overflowingSocket {
    overflowingSocket() {
        int small = 1;  // the kernel rounds it up to its minimum
        ::setsockopt(sock.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(sock.Get(), AsSockaddr(sin), sizeof sin), 0);
        socklen_t len = sizeof sin;
        ::getsockname(sock.Get(), AsSockaddr(sin), &len);
        UniqueFd out{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
        const std::string datagram(1000, 'd');
        for (int i = 0; i < 64; ++i) {
            ::sendto(out.Get(), datagram.data(), datagram.size(), 0, AsSockaddr(sin), sizeof sin);
        }
        inode = SocketInode(sock.Get());
        const auto figures = ReadUdpTables();
        if (const auto found = figures.find(inode); found != figures.end()) {
            kernelDrops = found->second.drops;
            queued = found->second.receiveQueue;
        }
    }
    UniqueFd sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    std::uint64_t inode = 0;
    std::uint64_t kernelDrops = 0;
    std::uint64_t queued = 0;
};

// The exposition holds the counters, each target's and each port's tallies under their labels
// (the port's kernel drops added to those of its earlier sockets) and no family twice.
TEST(MetricsText, CountersTalliesAndKernelFiguresUnderTheirLabels) {
    StatsStats counters;
    counters.PacketReceived(100);
    counters.PacketReceived(50);
    counters.PacketSent(158);
    counters.AddSendError("[error] [send error] test");
    stats = &counters;

    auto target = processTallies.target("mirror", "UDP://127.0.0.1:7", "udp");
    target->sent.Add(1, 58);
    target->sent.Add(1, 58);
    target->failed();
    auto tcpPort = processTallies.port("tcp", 7001);
    tcpPort->received.Add(1, 9);
    tcpPort->failed();

    const overflowingSocket overflow;
    ASSERT_GT(overflow.kernelDrops, 0U) << "the kernel dropped nothing";
    auto udpPort = processTallies.port("udp", 7002);
    udpPort->received.Add(1, 1000);
    udpPort->inodes[0] = overflow.inode;
    udpPort->earlierDrops = 3;

    const auto text = MetricsText();
    stats = nullptr;
    const std::vector<std::string> lines = {
        "wexa_proxy_received_packets_total 2\n",
        "wexa_proxy_received_bytes_total 150\n",
        "wexa_proxy_sent_packets_total 1\n",
        "wexa_proxy_sent_bytes_total 158\n",
        "wexa_proxy_send_errors_total 1\n",
        "wexa_proxy_receive_errors_total 0\n",
        "wexa_proxy_target_sent_packets_total{group=\"mirror\",target=\"UDP://127.0.0.1:7\","
        "proto=\"udp\"} 2\n",
        "wexa_proxy_target_sent_bytes_total{group=\"mirror\",target=\"UDP://127.0.0.1:7\","
        "proto=\"udp\"} 116\n",
        "wexa_proxy_target_send_errors_total{group=\"mirror\",target=\"UDP://127.0.0.1:7\","
        "proto=\"udp\"} 1\n",
        "wexa_proxy_listener_received_packets_total{proto=\"tcp\",port=\"7001\"} 1\n",
        "wexa_proxy_listener_received_bytes_total{proto=\"tcp\",port=\"7001\"} 9\n",
        "wexa_proxy_listener_receive_errors_total{proto=\"tcp\",port=\"7001\"} 1\n",
        "wexa_proxy_listener_received_packets_total{proto=\"udp\",port=\"7002\"} 1\n",
        fmt::format("wexa_proxy_udp_kernel_drops_total{{port=\"7002\"}} {}\n",
                    overflow.kernelDrops + 3),
        fmt::format("wexa_proxy_udp_receive_queue_bytes{{port=\"7002\"}} {}\n", overflow.queued),
        "# TYPE process_cpu_seconds_total counter\n",
        "# TYPE process_open_fds gauge\n",
        "# TYPE process_max_fds gauge\n",
        "# TYPE process_resident_memory_bytes gauge\n",
        "# TYPE process_start_time_seconds gauge\n",
    };
    for (const auto& line : lines) {
        EXPECT_THAT(text, HasSubstr(line));
    }
    // A UDP port without a socket (closed, or not yet open) shows its earlier drops alone.
    udpPort->inodes[0] = 0;
    EXPECT_THAT(MetricsText(), HasSubstr("wexa_proxy_udp_kernel_drops_total{port=\"7002\"} 3\n"));

    std::set<std::string> names;
    for (const auto& family : CollectMetrics()) {
        EXPECT_TRUE(names.insert(family.name).second) << family.name << " twice";
        EXPECT_FALSE(family.metric.empty()) << family.name;
    }
    // Without the statistics root the counters are left out, not shown as zero.
    EXPECT_THAT(MetricsText(), Not(HasSubstr("wexa_proxy_received_packets_total")));
}

// The ejections of each target are shown only with passive ejection on: without it the
// exposition is what it was before the option existed.
TEST(MetricsText, TargetEjectionsOnlyWithEjectionOn) {
    auto target = processTallies.target("main", "tcp://127.0.0.1:8", "tcp");
    target->ejections = 3;
    const auto series =
        "wexa_proxy_target_ejections_total{group=\"main\",target=\"tcp://127.0.0.1:8\","
        "proto=\"tcp\"} 3\n";
    const auto saved = extraOptions;
    EXPECT_THAT(MetricsText(), Not(HasSubstr("wexa_proxy_target_ejections_total")));
    extraOptions.EjectAfter = 2;
    const auto text = MetricsText();
    extraOptions = saved;
    EXPECT_THAT(text, HasSubstr(series));
    EXPECT_THAT(text, HasSubstr("# TYPE wexa_proxy_target_ejections_total counter\n"));
}

}  // namespace
}  // namespace wexa
