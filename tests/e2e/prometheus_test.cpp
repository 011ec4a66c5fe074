// The metrics listener (METRICS_ADDR) as monitoring sees it: a real Prometheus server scrapes
// the proxy, counts what each target got and judges it with deploy/prometheus/alerts.yml;
// promtool finds nothing to say about the exposition; the health routes follow the proxy from
// start through the drain to its exit.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/proxy_fixture.hpp"
#include "settings/config.hpp"

namespace wexa::testing {
namespace {

namespace fs = std::filesystem;

constexpr auto queryTimeout = waitLimit;

// Percent-escapes all but the unreserved characters, for a value in a URL's query.
std::string urlEncode(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
            out += c;
        } else {
            out += fmt::format("%{:02X}", u);
        }
    }
    return out;
}

// One sample line of the text exposition format.
struct sample {
    std::string name;
    std::map<std::string, std::string> labels;
    double value = 0;
};

std::vector<sample> parseExposition(const std::string& body) {
    std::vector<sample> samples;
    std::istringstream lines{body};
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line.front() == '#') {
            continue;
        }
        sample s;
        auto at = line.find_first_of("{ ");
        if (at == std::string::npos) {
            continue;
        }
        s.name = line.substr(0, at);
        if (line[at] == '{') {
            ++at;
            while (at < line.size() && line[at] != '}') {
                const auto eq = line.find("=\"", at);
                if (eq == std::string::npos) {
                    break;
                }
                const auto key = line.substr(at, eq - at);
                std::string value;
                for (at = eq + 2; at < line.size() && line[at] != '"'; ++at) {
                    if (line[at] == '\\' && at + 1 < line.size()) {
                        ++at;
                        value += line[at] == 'n' ? '\n' : line[at];
                    } else {
                        value += line[at];
                    }
                }
                s.labels[key] = value;
                at += line.compare(at, 2, "\",") == 0 ? 2U : 1U;
            }
            ++at;
        }
        try {
            s.value = std::stod(line.substr(at));
        } catch (const std::exception&) {
            continue;
        }
        samples.push_back(std::move(s));
    }
    return samples;
}

// The value of the first sample named `name` whose labels include `labels`; nullopt if none.
std::optional<double> valueOf(const std::vector<sample>& samples, const std::string& name,
                              const std::map<std::string, std::string>& labels = {}) {
    for (const auto& s : samples) {
        if (s.name != name) {
            continue;
        }
        bool all = true;
        for (const auto& [key, value] : labels) {
            const auto it = s.labels.find(key);
            all = all && it != s.labels.end() && it->second == value;
        }
        if (all) {
            return s.value;
        }
    }
    return std::nullopt;
}

// The value of an instant query's first sample, as Prometheus' HTTP API writes it:
// "value":[1700000000.123,"5"]. nullopt for an empty answer.
std::optional<double> firstQueryValue(const std::string& body) {
    static const std::regex value{R"re("value":\[[^,\]]+,"([^"]*)"\])re"};
    std::smatch m;
    if (!std::regex_search(body, m, value)) {
        return std::nullopt;
    }
    return std::stod(m[1]);
}

// A Prometheus server of the test's own on 127.0.0.1: it scrapes one address every second as
// the job wexa-proxy and evaluates the project's alert rules as often. Its configuration and
// data live in `dir`; the destructor kills it by its process id.
class prometheusServer {
public:
    prometheusServer(const std::string& binary, const fs::path& dir, const std::string& scraped) {
        const auto config = dir / "prometheus.yml";
        std::ofstream{config} << fmt::format(
            "global:\n"
            "  scrape_interval: 1s\n"
            "  scrape_timeout: 1s\n"
            "  evaluation_interval: 1s\n"
            "rule_files:\n"
            "  - {}/deploy/prometheus/alerts.yml\n"
            "scrape_configs:\n"
            "  - job_name: wexa-proxy\n"
            "    static_configs:\n"
            "      - targets: [\"{}\"]\n",
            WEXA_SOURCE_DIR, scraped);
        // A port taken between picking and binding ends the server: then a fresh one.
        for (int attempt = 0; attempt < 3; ++attempt) {
            port = FreeTcpPort();
            proc = std::make_unique<ProxyProcess>(
                std::vector<std::string>{"--config.file=" + config.string(),
                                         "--storage.tsdb.path=" + (dir / "data").string(),
                                         fmt::format("--web.listen-address=127.0.0.1:{}", port)},
                Environment{}, binary);
            if (waitReady()) {
                started = true;
                return;
            }
        }
    }

    bool Started() const { return started; }

    // The query's first value once it equals `want`, else the last value seen at the timeout.
    std::optional<double> WaitValue(const std::string& promql, double want) {
        std::optional<double> got;
        const auto deadline = std::chrono::steady_clock::now() + queryTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            got = Query(promql);
            if (got == want) {
                break;
            }
            std::this_thread::sleep_for(200ms);
        }
        return got;
    }

    std::optional<double> Query(const std::string& promql) {
        const auto resp =
            HttpRequest("GET", "127.0.0.1", port, "/api/v1/query?query=" + urlEncode(promql));
        EXPECT_EQ(resp.status, 200) << promql << ": " << resp.error << resp.body;
        return firstQueryValue(resp.body);
    }

    std::string Log() const { return proc->Stderr(); }

private:
    bool waitReady() {
        const auto deadline = std::chrono::steady_clock::now() + queryTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (HttpRequest("GET", "127.0.0.1", port, "/-/ready", {}, 1s).status == 200) {
                return true;
            }
            if (proc->WaitExit(200ms)) {
                return false;
            }
        }
        return false;
    }

    std::uint16_t port = 0;
    std::unique_ptr<ProxyProcess> proc;
    bool started = false;
};

class MetricsTest : public ProxyFixture {
protected:
    void SetUp() override {
        char dirTemplate[] = "/tmp/wexa-metrics-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
        scratch = dirTemplate;
    }

    void TearDown() override {
        prometheus.reset();
        ProxyFixture::TearDown();
        proxy.reset();
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
    }

    // Starts the proxy with its metrics listener on host:metricsPort ("127.0.0.1", "[::1]")
    // and waits until the listener answers.
    void startWithMetrics(Environment settings, const std::string& host = "127.0.0.1") {
        settings["METRICS_ADDR"] = fmt::format("{}:{}", host, metricsPort);
        ASSERT_NO_FATAL_FAILURE(start(settings));
        const auto client = host == "[::1]" ? "::1" : host;
        const auto deadline = std::chrono::steady_clock::now() + startTimeout;
        while (HttpRequest("GET", client, metricsPort, "/livez", {}, 1s).status != 200) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "the metrics listener does not answer:\n"
                << proxy->Stderr();
            std::this_thread::sleep_for(20ms);
        }
    }

    HttpResponse get(const std::string& path) {
        return HttpRequest("GET", "127.0.0.1", metricsPort, path);
    }

    std::vector<sample> scrape() { return parseExposition(get("/metrics").body); }

    // One of the proxy's gauges or counters once it reads `want`; the last value otherwise.
    std::optional<double> waitMetric(const std::string& name, double want) {
        std::optional<double> got;
        const auto deadline = std::chrono::steady_clock::now() + waitLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            got = valueOf(scrape(), name);
            if (got == want) {
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        return got;
    }

    static std::string udpUrl(std::uint16_t port) {
        return fmt::format("udp://127.0.0.1:{}", port);
    }
    static std::string tcpUrl(std::uint16_t port) {
        return fmt::format("tcp://127.0.0.1:{}", port);
    }

    std::uint16_t metricsPort = FreeTcpPort();
    fs::path scratch;
    std::unique_ptr<prometheusServer> prometheus;
};

// Main group: a UDP receiver that takes everything and a TCP port where nothing listens, so
// every other packet is refused. Mirror group: one UDP receiver that gets every packet.
TEST_F(MetricsTest, PrometheusCountsWhatEachTargetGotAndFlagsTheDeadOne) {
    const auto server = OnPath("prometheus");
    if (!server) {
        GTEST_SKIP() << "prometheus is not installed (Debian package prometheus)";
    }
    UdpSink live;
    UdpSink mirror;
    const auto dead = RefusingTcpPort();
    ASSERT_NO_FATAL_FAILURE(
        startWithMetrics({{"WEXA_TARGETS", udpUrl(live.Port()) + "," + tcpUrl(dead)},
                          {"WEXA_MIRROR_TARGETS", udpUrl(mirror.Port())}}));
    prometheus = std::make_unique<prometheusServer>(*server, scratch,
                                                    fmt::format("127.0.0.1:{}", metricsPort));
    ASSERT_TRUE(prometheus->Started()) << "prometheus did not start:\n" << prometheus->Log();
    ASSERT_EQ(prometheus->WaitValue(R"(up{job="wexa-proxy"})", 1), 1) << prometheus->Log();

    const auto deadErrors =
        fmt::format(R"(wexa_proxy_target_send_errors_total{{target="{}"}})", tcpUrl(dead));
    const std::string payload = "metrics-packet";
    auto sendPackets = [&](int n) {
        for (int k = 0; k < n; ++k) {
            ASSERT_TRUE(SendUdp(udpPort, payload));
        }
    };
    // Two rounds, each seen by a scrape: the counters rise between two samples, which the
    // alert's rate() needs, whether or not a target's series exist before its first packet.
    sendPackets(2);
    ASSERT_EQ(prometheus->WaitValue(deadErrors, 1), 1) << proxy->Stderr();
    sendPackets(8);
    constexpr int packets = 10;
    ASSERT_TRUE(live.WaitFor(packets / 2));
    ASSERT_TRUE(mirror.WaitFor(packets));

    long long liveBytes = 0;
    for (const auto& p : live.Packets()) {
        liveBytes += static_cast<long long>(p.bytes.size());
    }
    struct Case {
        std::string query;
        double want;
    };
    const Case cases[] = {
        {fmt::format(
             R"(wexa_proxy_target_sent_packets_total{{group="main",proto="udp",target="{}"}})",
             udpUrl(live.Port())),
         packets / 2},
        // The bytes the receiver got, header included.
        {fmt::format(R"(wexa_proxy_target_sent_bytes_total{{target="{}"}})", udpUrl(live.Port())),
         static_cast<double>(liveBytes)},
        {fmt::format(
             R"(wexa_proxy_target_send_errors_total{{group="main",proto="tcp",target="{}"}})",
             tcpUrl(dead)),
         packets / 2},
        {fmt::format(R"(wexa_proxy_target_sent_packets_total{{group="mirror",target="{}"}})",
                     udpUrl(mirror.Port())),
         packets},
        {fmt::format(R"(wexa_proxy_listener_received_packets_total{{proto="udp",port="{}"}})",
                     udpPort),
         packets},
        {fmt::format(R"(wexa_proxy_listener_received_bytes_total{{proto="udp",port="{}"}})",
                     udpPort),
         static_cast<double>(packets * payload.size())},
        {"wexa_proxy_received_packets_total", packets},
        {"wexa_proxy_send_errors_total", packets / 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(prometheus->WaitValue(c.query, c.want), c.want);
    }

    // The rules file's dead-target alert picks out the refused target, and only it: pending
    // for its first minute, which is as far as a test waits.
    const auto deadAlert =
        fmt::format(R"(count(ALERTS{{alertname="WexaProxyTargetDead",group="main",target="{}"}}))",
                    tcpUrl(dead));
    EXPECT_EQ(prometheus->WaitValue(deadAlert, 1), 1) << prometheus->Log();
    EXPECT_EQ(prometheus->Query(R"(count(ALERTS{alertname="WexaProxyTargetDead"}))"), 1);
    EXPECT_EQ(prometheus->Query(R"(count(ALERTS{alertname="WexaProxyUdpKernelDrops"}))"),
              std::nullopt);
}

// The families a dashboard and the alert rules rely on, with their types.
struct family {
    const char* name;
    const char* type;
};
const family families[] = {
    {"wexa_proxy_received_packets_total", "counter"},
    {"wexa_proxy_received_bytes_total", "counter"},
    {"wexa_proxy_receive_errors_total", "counter"},
    {"wexa_proxy_sent_packets_total", "counter"},
    {"wexa_proxy_sent_bytes_total", "counter"},
    {"wexa_proxy_send_errors_total", "counter"},
    {"wexa_proxy_target_sent_packets_total", "counter"},
    {"wexa_proxy_target_sent_bytes_total", "counter"},
    {"wexa_proxy_target_send_errors_total", "counter"},
    {"wexa_proxy_listener_received_packets_total", "counter"},
    {"wexa_proxy_listener_received_bytes_total", "counter"},
    {"wexa_proxy_listener_receive_errors_total", "counter"},
    {"wexa_proxy_udp_kernel_drops_total", "counter"},
    {"wexa_proxy_udp_receive_queue_bytes", "gauge"},
    {"wexa_proxy_envelopes_in_lease", "gauge"},
    {"wexa_proxy_buffers_leased", "gauge"},
    {"wexa_proxy_buffer_bytes_in_lease", "gauge"},
    {"wexa_proxy_fd_budget_in_use", "gauge"},
    {"wexa_proxy_fd_budget_limit", "gauge"},
    {"wexa_proxy_tcp_connections_held", "gauge"},
    {"wexa_proxy_tcp_sends_waiting", "gauge"},
    {"wexa_proxy_ready", "gauge"},
    {"wexa_proxy_escaped_exceptions_total", "counter"},
    {"wexa_proxy_build_info", "gauge"},
    {"process_cpu_seconds_total", "counter"},
    {"process_resident_memory_bytes", "gauge"},
    {"process_virtual_memory_bytes", "gauge"},
    {"process_open_fds", "gauge"},
    {"process_max_fds", "gauge"},
    {"process_start_time_seconds", "gauge"},
};

// A proxy that has relayed over both kinds of listener to both groups, so that every family
// has its series.
class ExpositionTest : public MetricsTest {
protected:
    void SetUp() override {
        MetricsTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(
            startWithMetrics({{"WEXA_TARGETS", udpUrl(live.Port()) + "," + tcpUrl(dead)},
                              {"WEXA_MIRROR_TARGETS", udpUrl(mirror.Port())}}));
        ASSERT_TRUE(SendUdp(udpPort, "over-udp"));
        ASSERT_TRUE(SendTcp("127.0.0.1", tcpPort, "over-tcp"));
        ASSERT_TRUE(mirror.WaitFor(2));
        ASSERT_EQ(waitFigure("SendErrors", 1), 1) << proxy->Stderr();
    }

    UdpSink live;
    UdpSink mirror;
    std::uint16_t dead = RefusingTcpPort();
};

TEST_F(ExpositionTest, ServesEveryFamilyWithItsTypeAndLabels) {
    const auto resp = get("/metrics");
    ASSERT_EQ(resp.status, 200) << resp.error;
    EXPECT_THAT(resp.headers, ::testing::Contains(::testing::Pair(
                                  "content-type", "text/plain; version=0.0.4; charset=utf-8")));
    const auto samples = parseExposition(resp.body);
    for (const auto& f : families) {
        SCOPED_TRACE(f.name);
        EXPECT_THAT(resp.body, HasSubstr(fmt::format("# TYPE {} {}\n", f.name, f.type)));
        EXPECT_TRUE(valueOf(samples, f.name).has_value());
    }

    // Series that must be there, with the value where the traffic above fixes it; and the
    // UDP-only families must have no series for the TCP port.
    struct Case {
        std::string name;
        std::map<std::string, std::string> labels;
        std::optional<double> want;  // nullopt: any value
        bool present = true;
    };
    const auto udp = std::to_string(udpPort);
    const auto tcp = std::to_string(tcpPort);
    std::vector<Case> cases = {
        {"wexa_proxy_target_sent_packets_total",
         {{"group", "main"}, {"target", udpUrl(live.Port())}, {"proto", "udp"}},
         1},
        {"wexa_proxy_target_send_errors_total",
         {{"group", "main"}, {"target", tcpUrl(dead)}, {"proto", "tcp"}},
         1},
        {"wexa_proxy_target_sent_packets_total",
         {{"group", "mirror"}, {"target", udpUrl(mirror.Port())}, {"proto", "udp"}},
         2},
        {"wexa_proxy_listener_received_packets_total", {{"proto", "udp"}, {"port", udp}}, 1},
        {"wexa_proxy_listener_received_packets_total", {{"proto", "tcp"}, {"port", tcp}}, 1},
        {"wexa_proxy_listener_received_bytes_total", {{"proto", "tcp"}, {"port", tcp}}, 8},
        {"wexa_proxy_udp_kernel_drops_total", {{"port", udp}}, 0},
        {"wexa_proxy_udp_receive_queue_bytes", {{"port", udp}}, {}},
        {"wexa_proxy_udp_kernel_drops_total", {{"port", tcp}}, {}, false},
        {"wexa_proxy_udp_receive_queue_bytes", {{"port", tcp}}, {}, false},
        {"wexa_proxy_received_packets_total", {}, 2},
        // Both groups' forward times; their counts are another test's.
        {"wexa_proxy_forward_latency_seconds_count", {{"group", "main"}}, {}},
        {"wexa_proxy_forward_latency_seconds_bucket", {{"group", "mirror"}, {"le", "+Inf"}}, {}},
        {"wexa_proxy_build_info", {{"version", Version}}, 1},
        {"wexa_proxy_ready", {}, 1},
    };
    for (const char* use : {"held_connections", "waiting_sends", "api_connections"}) {
        cases.push_back({"wexa_proxy_fd_budget_in_use", {{"use", use}}, {}});
        cases.push_back({"wexa_proxy_fd_budget_limit", {{"use", use}}, {}});
    }
    for (const auto& c : cases) {
        std::string trace = c.name;
        for (const auto& [key, value] : c.labels) {
            trace += fmt::format(" {}={}", key, value);
        }
        SCOPED_TRACE(trace);
        const auto got = valueOf(samples, c.name, c.labels);
        ASSERT_EQ(got.has_value(), c.present);
        if (c.want) {
            EXPECT_EQ(*got, *c.want);
        }
    }
    // Every buffer size class is named.
    for (const auto& s : samples) {
        if (s.name == "wexa_proxy_buffers_leased") {
            EXPECT_THAT(s.labels, ::testing::Contains(::testing::Key("size_bytes")));
        }
    }
}

TEST_F(ExpositionTest, PromtoolFindsNothingToSayAboutTheExposition) {
    const auto promtool = OnPath("promtool");
    if (!promtool) {
        GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
    }
    const auto resp = get("/metrics");
    ASSERT_EQ(resp.status, 200) << resp.error;
    const auto body = scratch / "metrics.txt";
    std::ofstream{body} << resp.body;
    ProxyProcess check{{"check", "metrics"}, Environment{}, *promtool, body.string()};
    const auto status = check.WaitExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(check.Stdout() + check.Stderr(), "");
}

TEST_F(MetricsTest, HealthRoutesFollowTheProxyFromStartThroughTheDrainToExit) {
    UdpSink sink;
    ASSERT_NO_FATAL_FAILURE(
        startWithMetrics({{"WEXA_TARGETS", udpUrl(sink.Port())}, {"TCP_READ_TIMEOUT", "30"}}));
    struct Case {
        const char* path;
        int status;
    };
    for (const Case c : {Case{"/livez", 200}, Case{"/readyz", 200}, Case{"/stats", 404},
                         Case{"/metrics/", 404}, Case{"/", 404}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(get(c.path).status, c.status);
    }
    EXPECT_EQ(get("/livez").body, "ok\n");

    // A sender that keeps its connection open holds the drain: the proxy waits for it (up to
    // TCP_READ_TIMEOUT) before it exits.
    auto held = ConnectTcp("127.0.0.1", tcpPort);
    ASSERT_TRUE(held.Valid());
    ASSERT_EQ(::send(held.Get(), "held", 4, MSG_NOSIGNAL), 4);
    ASSERT_EQ(waitMetric("wexa_proxy_tcp_connections_held", 1), 1);

    proxy->Signal(SIGTERM);
    int readyz = 0;
    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    while (readyz != 503 && std::chrono::steady_clock::now() < deadline) {
        readyz = get("/readyz").status;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(readyz, 503) << proxy->Stderr();
    EXPECT_EQ(get("/livez").status, 200);
    EXPECT_EQ(valueOf(scrape(), "wexa_proxy_ready"), 0);
    EXPECT_FALSE(proxy->WaitExit(100ms).has_value()) << "the drain did not wait for the sender";

    // The sender finishes: its packet is delivered, the proxy exits and the listener is gone.
    held.Reset();
    const auto status = proxy->WaitExit();
    ASSERT_TRUE(status.has_value()) << proxy->Stderr();
    EXPECT_EQ(status->code, 0) << proxy->Stderr();
    EXPECT_TRUE(sink.WaitFor(1));
    EXPECT_EQ(get("/readyz").status, 0);
}

TEST_F(MetricsTest, ListensOnlyWhereItIsTold) {
    UdpSink sink;
    ASSERT_NO_FATAL_FAILURE(startWithMetrics({{"WEXA_TARGETS", udpUrl(sink.Port())}}, "[::1]"));
    EXPECT_EQ(HttpRequest("GET", "::1", metricsPort, "/readyz").status, 200);
    EXPECT_EQ(get("/readyz").status, 0) << "answers on 127.0.0.1 too";
}

}  // namespace
}  // namespace wexa::testing
