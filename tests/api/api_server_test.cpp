/*
 * Drives the HTTP API server inside the test process, over real sockets. The fixture points the
 * global config and statistics at objects of its own, binds a port chosen by the kernel and runs
 * the io_context on background threads, so requests travel through the same listener and routes as
 * in the program. Tests then compare the replies with literal documents and look at the settings
 * and counters the server shares with them. The globals must be set before a thread serves, and
 * the threads joined before they are cleared. The listen address tests at the end use an
 * io_context of their own and no statistics.
 */
#include "api/api_server.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gperftools/profiler.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "packet/buffer_pools.hpp"
#include "settings/config.hpp"
#include "stats/stats.hpp"
#include "support/http.hpp"
#include "support/net.hpp"

// The CPU profiler fills its buffers from a SIGPROF handler; the kernel orders that after
// ProfilerStart, which ThreadSanitizer cannot see.
extern "C" const char* __tsan_default_suppressions() { return "race:libprofiler.so\n"; }

namespace wexa {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using wexa::testing::HttpRequest;
using wexa::testing::HttpResponse;

// Sends raw bytes on one connection and reads until the server closes it.
std::string rawExchange(std::uint16_t port, std::string_view request) {
    // Failures come back as text in place of a reply, so they show up in the caller's comparison.
    auto fd = wexa::testing::ConnectTcp("127.0.0.1", port);
    if (!fd.Valid()) {
        return "cannot connect";
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
    // end the whole test program. A short write counts as a failure too.
    if (::send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        return "cannot send";
    }
    std::string got;
    // The deadline covers the whole exchange, and the 100 ms poll below only makes the loop look
    // at it again. A connection that the server keeps open therefore costs five seconds and leaves
    // "<timeout>" at the end of the text, so the last request should ask for the close.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd.Get(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        char buf[4096];
        const auto n = ::recv(fd.Get(), buf, sizeof buf, 0);
        // Zero is an orderly close and a negative value an error such as a reset; both end the
        // exchange with what has arrived so far.
        if (n <= 0) {
            return got;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got + "<timeout>";
}

// Every number of the figures that change by themselves becomes '#'.
std::string maskVolatile(const std::string& doc) {
    // The quotes on both sides of the name keep Alloc from matching inside TotalAlloc or
    // HeapAlloc. The class of characters takes in exponents but no comma, so "Sys": 1234, becomes
    // "Sys": #, with its punctuation intact. Static, so that the expression is compiled once.
    static const std::regex figures{
        R"re(("(Uptime|Alloc|TotalAlloc|Sys|Lookups|Mallocs|Frees|HeapAlloc|HeapSys|HeapIdle|HeapInuse|HeapReleased)": )[-0-9.e+]+)re"};
    return std::regex_replace(doc, figures, "$1#");
}

// A header of the response ("" when absent); names in lower case.
std::string header(const HttpResponse& res, const std::string& name) {
    const auto it = res.headers.find(name);
    return it == res.headers.end() ? "" : it->second;
}

// The text of a string member of a document ("" when absent).
std::string member(const std::string& doc, const std::string& name) {
    // The name goes into the expression unescaped, so it must hold no special characters. Its
    // closing quote keeps LastError from finding LastErrorTime. The value ends at the first quote,
    // even an escaped one.
    const std::regex re{"\"" + name + "\": \"([^\"]*)\""};
    std::smatch m;
    return std::regex_search(doc, m, re) ? m[1].str() : "";
}

class ApiServerTest : public ::testing::Test {
protected:
    // Settings, statistics and routes are in place before startServing, so no handler sees them
    // half built. When the bind fails, the assertion leaves before any thread starts; TearDown
    // still runs and finds no runners to join.
    void SetUp() override {
        cfg.Targets = {"udp://127.0.0.1:9000"};
        cfg.ListenUdpPorts = {8641};
        cfg.ListenTcpPorts = {8651, 8652};
        cfg.ApiIP = "127.0.0.1";
        // Port 0 lets the kernel pick a free port, which startApiServerOn returns, so parallel
        // runs of the tests do not collide.
        cfg.ApiAddr = "127.0.0.1:0";
        cfg.TimezoneStr = "UTC";
        cfg.Timezone = date::locate_zone("UTC");
        cfg.TcpReadTimeout = 60;
        cfg.Initialized = true;
        config = &cfg;
        rebuildStats();
        auto bound = startApiServerOn(ioc, cfg.ApiAddr);
        ASSERT_TRUE(bound.has_value()) << bound.error().Text();
        port = *bound;
        startServing(1);
    }

    void TearDown() override {
        // The listener keeps run() busy for as long as it waits for connections, so the joins
        // would hang without this stop.
        ioc.stop();
        for (auto& t : runners) {
            t.join();
        }
        // No server thread is left here, so the globals can be cleared without a handler reading
        // them at the same time.
        unmountApiRoutes();
        globalStats = nullptr;
        stats = nullptr;
        config = nullptr;
    }

    // Adds threads to the same io_context, whose handlers can then run in parallel. The server
    // must have been started on it first, as run() returns at once when there is no work.
    void startServing(int threads) {
        for (int i = 0; i < threads; ++i) {
            runners.emplace_back([this] { ioc.run(); });
        }
    }

    // A new statistics root from cfg, mounted before the old one goes.
    void rebuildStats() {
        // The settings are read from cfg here, so a test that changes the time zone must do so
        // before this call.
        std::unique_ptr<Stats> fresh{NewStats(cfg)};
        globalStats = fresh.get();
        stats = fresh->Stats.get();
        MountApiRoutes();
        // The assignment destroys the old root, which is why it comes last: globals and routes
        // already point at the new one. A test may call this while the server is running, between
        // its requests.
        root = std::move(fresh);
    }

    HttpResponse request(std::string_view method, std::string_view target,
                         std::string_view body = {}) {
        return HttpRequest(method, "127.0.0.1", port, target, body, 20s);
    }

    // The order of the members matters, as they are destroyed from the last to the first: the
    // io_context goes with its leftover handlers while the statistics and the settings still
    // exist.
    ConfigT cfg;
    std::unique_ptr<Stats> root;
    boost::asio::io_context ioc;
    std::vector<std::thread> runners;
    std::uint16_t port = 0;
};

// The statistics document right after the start, up to the version, which is the binary's own.
constexpr std::string_view documentUpToVersion = R"({
    "Config": {
        "Targets": [
            "udp://127.0.0.1:9000"
        ],
        "ListenUdpPorts": [
            8641
        ],
        "ListenTcpPorts": [
            8651,
            8652
        ],
        "Timezone": {},
        "FilteredTargets": {},
        "TcpReadTimeout": 60
    },
    "Stats": {
        "ReceivedPackets": 0,
        "SentPackets": 0,
        "ReceivedBytes": 0,
        "SentBytes": 0,
        "ReceiveErrors": 0,
        "SendErrors": 0,
        "LastError": "",
        "LastErrorTime": ""
    },
    "Runtime": {
        "Node": "",
        "Uptime": #,
        "MemStats": {
            "Alloc": #,
            "TotalAlloc": #,
            "Sys": #,
            "Lookups": #,
            "Mallocs": #,
            "Frees": #,
            "HeapAlloc": #,
            "HeapSys": #,
            "HeapIdle": #,
            "HeapInuse": #,
            "HeapReleased": #
        },
        "PoolStats": {
            "SlabsAllocated": {},
            "SlabsLeased": {},
            "BytesAllocatedCumul": 0,
            "BytesInLease": 0,
            "EnvelsAllocated": 0,
            "EnvelsInLease": 0,
            "FalseDecs": 0
        },
        "CPU": 0
    },
    "Version": ")";
// The text above stops after the opening quote of the version; this adds the version, the closing
// quote and the last brace. The document ends without a newline, unlike the one of /conf/json.
const std::string documentAfterStart = std::string{documentUpToVersion} + Version + "\"\n}";

TEST_F(ApiServerTest, StatisticsDocumentRightAfterStart) {
    const auto res = request("GET", "/stats");
    ASSERT_EQ(res.status, 200) << res.error;
    EXPECT_EQ(header(res, "content-type"), "application/json");
    EXPECT_EQ(maskVolatile(res.body), documentAfterStart);
    // The mask also swallows a minus sign, so a negative uptime would pass the comparison above.
    // This check wants a digit first.
    EXPECT_THAT(res.body, ::testing::ContainsRegex(R"("Uptime": [0-9])"));
}

// The route looks at neither the method nor the body. HEAD is tested on a raw connection below,
// since its answer has no body to compare.
TEST_F(ApiServerTest, StatisticsAnswerEveryMethod) {
    for (const char* method : {"GET", "POST", "DELETE", "PUT", "OPTIONS"}) {
        SCOPED_TRACE(method);
        const auto res = request(method, "/stats", "ignored body");
        EXPECT_EQ(res.status, 200) << res.error;
        EXPECT_EQ(maskVolatile(res.body), documentAfterStart);
    }
}

// The path is judged before the method. A path that fits no route is 404 whatever the method,
// while one that fits with the wrong method is 405 with an empty body: GET on
// /conf/tcp-read-timeout/abc gives 404, as abc is not a number, and PUT on
// /conf/tcp-read-timeout/30 gives 405. A broken percent escape is refused with 400.
TEST_F(ApiServerTest, RoutesAndTheirMisses) {
    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* body;  // nullptr: not checked
    };
    const Case cases[] = {
        {"GET", "/stats?pretty=1", 200, nullptr},
        {"GET", "/st%61ts", 200, nullptr},  // the path is compared decoded
        {"GET", "/stats/", 404, "404 page not found\n"},
        {"GET", "/status", 404, "404 page not found\n"},
        {"GET", "/", 404, "404 page not found\n"},
        {"GET", "//stats", 404, "404 page not found\n"},
        {"GET", "/conf", 404, "404 page not found\n"},
        {"GET", "/conf/", 404, "404 page not found\n"},
        {"GET", "/configure", 404, "404 page not found\n"},  // a plain prefix: "igure" below it
        {"GET", "/conf/json/", 404, "404 page not found\n"},
        {"POST", "/conf/verbose/", 404, "404 page not found\n"},
        {"POST", "/conf/verbose/on/x", 404, "404 page not found\n"},
        {"POST", "/conf/tcp-read-timeout/abc", 404, "404 page not found\n"},
        {"POST", "/conf/tcp-read-timeout/-5", 404, "404 page not found\n"},
        {"POST", "/conf/tcp-read-timeout/", 404, "404 page not found\n"},
        {"POST", "/conf/json", 405, ""},
        {"HEAD", "/conf/json", 405, ""},
        {"GET", "/conf/verbose/on", 405, ""},
        {"PUT", "/conf/tcp-read-timeout/30", 405, ""},
        {"GET", "/conf/tcp-read-timeout/abc", 404, "404 page not found\n"},
        {"GET", "/%zz", 400, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string{c.method} + " " + c.target);
        const auto res = request(c.method, c.target);
        EXPECT_EQ(res.status, c.status) << res.error;
        if (c.body != nullptr) {
            EXPECT_EQ(res.body, c.body);
        }
        if (c.status == 404) {
            EXPECT_EQ(header(res, "content-type"), "text/plain; charset=utf-8");
        }
    }
    EXPECT_FALSE(cfg.IsVerbose());  // the 405 changed nothing
    EXPECT_EQ(cfg.GetTcpReadTimeout(), 60);
}

// The announced length is kept apart from the body because the two differ for HEAD, which
// announces a length and sends nothing. It stays 0 when the header field is absent.
struct rawResponse {
    std::string head;  // status line and header fields
    std::size_t contentLength = 0;
    std::string body;
};

// Splits the answers to pipelined requests; answers to HEAD requests (heads[i]) carry no body.
std::vector<rawResponse> splitResponses(const std::string& raw, const std::vector<bool>& heads) {
    std::vector<rawResponse> out;
    std::size_t at = 0;
    for (const bool head : heads) {
        // The blank line ends the header, and the four characters of this mark are skipped below
        // to reach the body. When it is missing the loop stops, and the caller notices by the
        // number of answers.
        const auto end = raw.find("\r\n\r\n", at);
        if (end == std::string::npos) {
            break;
        }
        rawResponse r;
        r.head = raw.substr(at, end - at);
        std::smatch m;
        if (std::regex_search(r.head, m, std::regex{"\r\nContent-Length: ([0-9]+)"})) {
            r.contentLength = std::stoul(m[1].str());
        }
        at = end + 4;
        if (!head) {
            // substr cuts the length down to what is there, so a truncated answer gives a body
            // shorter than contentLength. Moving on by the real size keeps the position inside the
            // text, where the later calls cannot throw.
            r.body = raw.substr(at, r.contentLength);
            at += r.body.size();
        }
        out.push_back(std::move(r));
    }
    // Leftover bytes become one more element, so the caller's count no longer fits and the text
    // appears in its message.
    if (at != raw.size()) {
        out.push_back({"trailing bytes: " + raw.substr(at), 0, ""});
    }
    return out;
}

// The four requests go out in one write, before the first answer is read. Only the last asks for
// the close, which also ends the reading in rawExchange.
TEST_F(ApiServerTest, KeepAliveAndHeadOnOneConnection) {
    const std::string raw =
        rawExchange(port,
                    "GET /debug/pprof/trace HTTP/1.1\r\nHost: a\r\n\r\n"
                    "HEAD /debug/pprof/trace HTTP/1.1\r\nHost: a\r\n\r\n"
                    "HEAD /stats HTTP/1.1\r\nHost: a\r\n\r\n"
                    "GET /conf/json HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    // Four answers on the one connection; those to HEAD have the header of the GET answer,
    // with the length of the body they leave out.
    const auto got = splitResponses(raw, {false, true, true, false});
    ASSERT_EQ(got.size(), 4u) << raw;
    for (const auto& r : got) {
        EXPECT_THAT(r.head, ::testing::StartsWith("HTTP/1.1 200 OK\r\n")) << raw;
    }
    EXPECT_THAT(got[0].body, HasSubstr("no execution trace"));
    EXPECT_EQ(got[0].body.size(), got[0].contentLength);
    // The trace text is constant, so the length announced to HEAD can be compared exactly with
    // that of the GET before it.
    EXPECT_EQ(got[1].contentLength, got[0].contentLength);
    EXPECT_THAT(got[1].head, HasSubstr("\r\nContent-Type: text/plain; charset=utf-8"));
    EXPECT_THAT(got[2].head, HasSubstr("\r\nContent-Type: application/json"));
    // The statistics vary in length, so there is only a lower bound. The masked document has one
    // character for each changing figure, which a real figure fills at least; the 100 is slack.
    EXPECT_GT(got[2].contentLength, documentAfterStart.size() - 100);
    EXPECT_THAT(got[3].head, HasSubstr("\r\nConnection: close"));
    EXPECT_TRUE(got[3].body.ends_with("\"Timezone\": {}\n}\n")) << raw;
}

TEST_F(ApiServerTest, AnythingButHttpGets400AndTheConnectionCloses) {
    const std::string got = rawExchange(port, "HELLO\r\n\r\n");
    EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 400 Bad Request\r\n"));
}

TEST_F(ApiServerTest, VerboseSwitch) {
    EXPECT_EQ(request("POST", "/conf/verbose/on").status, 200);
    // The server writes through the global config, which points at this cfg, so the change is
    // visible here once the reply has arrived.
    EXPECT_TRUE(cfg.IsVerbose());
    EXPECT_THAT(request("GET", "/conf/json").body, HasSubstr("\n  \"Verbose\": true,\n"));
    const auto off = request("POST", "/conf/verbose/off");
    EXPECT_EQ(off.status, 200);
    EXPECT_EQ(off.body, "");
    EXPECT_FALSE(cfg.IsVerbose());
    EXPECT_THAT(request("GET", "/conf/json").body, HasSubstr("\n  \"Verbose\": false,\n"));
}

TEST_F(ApiServerTest, ProblemDocumentsByteForByte) {
    // The reason does not repeat the value that was sent: <on>, escaped as %3Con%3E, gets the same
    // text as yes. The comparison of the value is case sensitive, so On is refused too.
    const std::string badVerbose =
        R"({"status":400,"title":"Parameters didn't validate","invalid-params":[{"name":"verbose","reason":"valid values: 'on' and 'off'"}]})"
        "\n";
    const std::string badRange =
        R"({"status":400,"title":"Parameters didn't validate","invalid-params":[{"name":"tcp-read-timeout","reason":"range 1-3600 allowed"}]})"
        "\n";
    const std::string internal = "{\"status\":500,\"title\":\"Internal error\"}\n";
    struct Case {
        const char* target;
        int status;
        // Only a reference, so the strings above must outlive the table.
        const std::string& body;
    };
    const Case cases[] = {
        {"/conf/verbose/On", 400, badVerbose},
        {"/conf/verbose/yes", 400, badVerbose},
        {"/conf/verbose/%3Con%3E", 400, badVerbose},
        {"/conf/tcp-read-timeout/0", 400, badRange},
        {"/conf/tcp-read-timeout/3601", 400, badRange},
        {"/conf/tcp-read-timeout/2147483647", 400, badRange},  // fits, but out of range
        {"/conf/tcp-read-timeout/2147483648", 500, internal},  // no longer a 32-bit integer
        {"/conf/tcp-read-timeout/99999999999", 500, internal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto res = request("POST", c.target);
        EXPECT_EQ(res.status, c.status) << res.error;
        EXPECT_EQ(header(res, "content-type"), "application/problem+json");
        EXPECT_EQ(res.body, c.body);
    }
    EXPECT_FALSE(cfg.IsVerbose());
    EXPECT_EQ(cfg.GetTcpReadTimeout(), 60);  // nothing changed
}

TEST_F(ApiServerTest, ReadTimeoutChangesShowEverywhere) {
    struct Case {
        const char* digits;
        std::int64_t want;
    };
    // Leading zeros are allowed and do not mean octal: 0030 is thirty, not twenty-four. 1 and 3600
    // are the two ends of the range, both included.
    const Case cases[] = {{"1", 1}, {"3600", 3600}, {"0030", 30}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.digits);
        const auto res = request("POST", std::string{"/conf/tcp-read-timeout/"} + c.digits);
        EXPECT_EQ(res.status, 200) << res.error;
        EXPECT_EQ(res.body, "");
        EXPECT_EQ(cfg.GetTcpReadTimeout(), c.want);
        const auto want = "\"TcpReadTimeout\": " + std::to_string(c.want);
        // The surrounding text pins the place of the member: in the statistics it is the last of
        // Config, indented by eight spaces, and in the settings it stands at the top level with
        // more members after it.
        EXPECT_THAT(request("GET", "/stats").body, HasSubstr("        " + want + "\n    },"));
        EXPECT_THAT(request("GET", "/conf/json").body, HasSubstr("  " + want + ",\n"));
    }
}

// The timeout is changed first so that the document shows the live value and not the one from
// SetUp. ApiPort stays 0 and ApiAddr keeps its port 0, so the port that was really bound is not
// written back to the settings.
TEST_F(ApiServerTest, SettingsDocument) {
    ASSERT_EQ(request("POST", "/conf/tcp-read-timeout/30").status, 200);
    const auto res = request("GET", "/conf/json");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(header(res, "content-type"), "application/json");
    EXPECT_EQ(res.body, R"({
  "Targets": [
    "udp://127.0.0.1:9000"
  ],
  "MirrorTargets": [],
  "ListenTcpPorts": [
    8651,
    8652
  ],
  "ListenUdpPorts": [
    8641
  ],
  "Verbose": false,
  "Debug": [],
  "ApiIP": "127.0.0.1",
  "ApiPort": 0,
  "FakeIP": "",
  "TimezoneStr": "UTC",
  "PacketsIndicator": false,
  "TcpReadTimeout": 30,
  "ApiAddr": "127.0.0.1:0",
  "UseFakeIP": false,
  "Initialized": true,
  "Timezone": {}
}
)");
}

TEST_F(ApiServerTest, LastErrorTimeInTheSettingsZone) {
    struct Case {
        const char* zone;
        const char* offset;
        std::chrono::minutes east;
    };
    // Moscow keeps the same offset all year, so the expected text does not depend on the day of
    // the run.
    const Case cases[] = {{"UTC", "+0000", 0min}, {"Europe/Moscow", "+0300", 180min}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        cfg.Timezone = date::locate_zone(c.zone);
        // New statistics are needed for the new zone, and their counters start at zero, which is
        // why SendErrors is 1 in both rounds.
        rebuildStats();
        stats->AddSendError("[error] [send error] <refused> & gone");
        const auto now = std::chrono::system_clock::now();
        const auto doc = request("GET", "/stats").body;
        EXPECT_THAT(doc, HasSubstr(R"("SendErrors": 1,)"));
        EXPECT_THAT(
            doc,
            HasSubstr(R"("LastError": "[error] [send error] \u003crefused\u003e \u0026 gone",)"));
        const std::string when = member(doc, "LastErrorTime");
        // 23 characters of date and time with milliseconds, one space and five of offset make 29.
        ASSERT_EQ(when.size(), 29u) << when;
        EXPECT_TRUE(when.ends_with(std::string{" "} + c.offset)) << when;
        // The local time shown, less the zone's offset, is the time of the error.
        std::istringstream in{when.substr(0, 23)};
        // Read as if the local time were UTC; the offset is taken off afterwards. 15:00 shown for
        // Moscow less 180 minutes is 12:00 UTC.
        date::sys_time<std::chrono::milliseconds> shown;
        in >> date::parse("%Y-%m-%d %H:%M:%S", shown);
        ASSERT_FALSE(in.fail()) << when;
        const auto utc = shown - c.east;
        // A minute leaves room for a slow machine, while a mistaken zone would be off by hours.
        EXPECT_LT(std::chrono::abs(now - utc), 1min) << when;
    }
}

// The leases are rounded up to the slab size: 100 bytes take a slab of 128 and 1000 one of 1024,
// together the 1152 bytes in lease. The sizes are keys in text order, so "1024" comes before
// "128".
TEST_F(ApiServerTest, PoolFiguresAfterKnownLeases) {
    auto small = poolSet.GetBuffer(100);
    auto large = poolSet.GetBuffer(1000);
    ASSERT_TRUE(small.has_value() && large.has_value());
    const auto doc = request("GET", "/stats").body;
    // Released before the checks, because poolSet does not belong to the fixture and a lease left
    // behind would show in later figures of this process.
    poolSet.ReleaseBuffer(*small);
    poolSet.ReleaseBuffer(*large);
    EXPECT_THAT(doc, HasSubstr(R"(
            "SlabsLeased": {
                "1024": 1,
                "128": 1
            },
            "BytesAllocatedCumul": )"));
    EXPECT_THAT(doc, HasSubstr(R"("BytesInLease": 1152,)"));
    const auto after = request("GET", "/stats").body;
    // A size that has been leased once keeps its entry with the count 0; it does not vanish from
    // the document.
    EXPECT_THAT(after, HasSubstr(R"(
            "SlabsLeased": {
                "1024": 0,
                "128": 0
            },)"));
    EXPECT_THAT(after, HasSubstr(R"("BytesInLease": 0,)"));
}

TEST_F(ApiServerTest, AFloatThatCannotBeEncodedGivesTheErrorDocument) {
    {
        // The lock guards the field against the server thread. The block ends before the request
        // goes out, since a lock still held could block the handler.
        const auto lock = root->Runtime->Locker();
        root->Runtime->CPU = std::numeric_limits<double>::quiet_NaN();
    }
    const auto res = request("GET", "/stats");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(header(res, "content-type"), "application/problem+json");
    // JSON has no notation for NaN, so the whole document is replaced by this error; no
    // half-written statistics precede it.
    EXPECT_EQ(res.body, R"({"ok":0,"status":500,"title":"json: unsupported value: NaN"})");
    // The locks were released: the next request after a repair works.
    {
        const auto lock = root->Runtime->Locker();
        root->Runtime->CPU = 0;
    }
    EXPECT_EQ(request("GET", "/stats").status, 200);
}

// Writers change the counters, the pool and the settings without pause while six clients read. The
// figures cannot be foreseen, so the checks are about whole documents: status, length and ending.
TEST_F(ApiServerTest, ConcurrentRequestsGetWholeDocuments) {
    startServing(1);  // a second thread on the io_context
    std::atomic<bool> done{false};
    StopToken ctx;
    // Sampling every millisecond makes the monitor write its figure many times while the requests
    // are being answered.
    root->Runtime->startCPUMonitoring(ctx, 1ms, readProcessCpuTime);
    std::thread errors{[&] {
        for (int i = 0; !done; ++i) {
            stats->AddReceiveError("[error] [receive error] #" + std::to_string(i));
            stats->PacketReceived(10);
        }
    }};
    std::thread pools{[&] {
        while (!done) {
            if (auto buf = poolSet.GetBuffer(300)) {
                poolSet.ReleaseBuffer(*buf);
            }
        }
    }};
    std::thread settings{[&] {
        while (!done) {
            cfg.SetTcpReadTimeout(61);
            cfg.SetVerbose(true);
            cfg.SetTcpReadTimeout(60);
        }
    }};
    // Sized before the clients start, so each thread writes an element of its own and nothing
    // moves; no lock is needed.
    std::vector<HttpResponse> got(6);
    {
        std::vector<std::thread> clients;
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Numbers 2 and 5 ask for the settings, the other four for the statistics. The checks
            // below use the same rule to tell them apart. The index is captured by value because
            // the loop goes on changing it.
            clients.emplace_back(
                [&, i] { got[i] = request("GET", i % 3 == 2 ? "/conf/json" : "/stats"); });
        }
        for (auto& t : clients) {
            t.join();
        }
    }
    // Set only after the clients are joined, so the writers keep up the load through the last
    // request.
    done = true;
    errors.join();
    pools.join();
    settings.join();
    // The monitor works on the statistics in root, so it is stopped before TearDown.
    root->Runtime->StopCPUMonitoring();
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].status, 200) << got[i].error;
        if (i % 3 == 2) {
            EXPECT_TRUE(got[i].body.ends_with("\"Timezone\": {}\n}\n")) << got[i].body;
            continue;
        }
        EXPECT_EQ(std::stoul(header(got[i], "content-length")), got[i].body.size());
        // fmt prints a doubled brace as a single one, so this is the end of Runtime, the version
        // and the last brace.
        EXPECT_TRUE(
            got[i].body.ends_with(fmt::format("\n    }},\n    \"Version\": \"{}\"\n}}", Version)))
            << got[i].body;
        EXPECT_THAT(got[i].body, ::testing::ContainsRegex(R"("CPU": [0-9])"));
    }
}

class UnmountedApiTest : public ApiServerTest {
protected:
    void SetUp() override {
        ApiServerTest::SetUp();
        // The base has mounted the routes and started the server, so taking them off leaves a
        // running server without them.
        unmountApiRoutes();
    }
};

TEST_F(UnmountedApiTest, OnlyProfilingAnswersBeforeTheRoutesAreMounted) {
    EXPECT_EQ(request("GET", "/stats").status, 404);
    EXPECT_EQ(request("POST", "/conf/verbose/on").status, 404);
    EXPECT_EQ(request("GET", "/debug/pprof/cmdline").status, 200);
    // The routes take effect on the server that is already running, without a new listener.
    MountApiRoutes();
    EXPECT_EQ(request("GET", "/stats").status, 200);
}

TEST_F(ApiServerTest, ProfilingEndpoints) {
    const auto index = request("GET", "/debug/pprof/");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(header(index, "content-type"), "text/html; charset=utf-8");
    for (const char* name : {"cmdline", "profile", "symbol", "heap", "trace"}) {
        // The links are relative, so they work only when the page's address ends in a slash.
        EXPECT_THAT(index.body, HasSubstr(std::string{"href=\""} + name + "\""));
    }

    // Without the redirect a browser would resolve the link heap against /debug/pprof to
    // /debug/heap.
    const auto redirect = request("GET", "/debug/pprof");
    EXPECT_EQ(redirect.status, 301);
    EXPECT_EQ(header(redirect, "location"), "/debug/pprof/");

    std::ifstream in{"/proc/self/cmdline", std::ios::binary};
    // The arguments are separated by NUL bytes, which a std::string can hold. Read through
    // iterators, since the size of a file in /proc is not known beforehand.
    std::string args{std::istreambuf_iterator<char>{in}, {}};
    args.pop_back();  // the last NUL ends the list; the reply separates
    const auto cmdline = request("GET", "/debug/pprof/cmdline");
    EXPECT_EQ(cmdline.status, 200);
    EXPECT_EQ(cmdline.body, args);
    // The name of the test binary must therefore contain api_tests.
    EXPECT_THAT(cmdline.body, HasSubstr(std::string{"api_tests"}));

    const auto trace = request("GET", "/debug/pprof/trace");
    EXPECT_EQ(trace.status, 200);
    EXPECT_THAT(trace.body, HasSubstr("no execution trace"));

    EXPECT_EQ(request("GET", "/debug/pprof/goroutine").status, 404);
    EXPECT_EQ(request("GET", "/debug/pprof/profile/").status, 404);

    // The heap profile depends on the build: with tcmalloc the page answers, without it the reply
    // is 501.
    const auto heap = request("GET", "/debug/pprof/heap");
#if defined(WEXA_HAVE_TCMALLOC)
    EXPECT_EQ(heap.status, 200);
    EXPECT_THAT(heap.body, HasSubstr("\nheap profile:"));
#else
    EXPECT_EQ(heap.status, 501);
#endif
}

TEST_F(ApiServerTest, SymbolNamesAddressesOfTheProcess) {
    // The number only says that symbols are available; it stays 1 when two or three addresses are
    // named below.
    EXPECT_EQ(request("GET", "/debug/pprof/symbol").body, "num_symbols: 1\n");
    // A C function and a C++ one from shared libraries: dladdr sees their exported names.
    const auto cFunction = reinterpret_cast<std::uintptr_t>(&ProfilerStart);
    using nowFn = std::chrono::steady_clock::time_point (*)() noexcept;
    const auto cxxFunction =
        reinterpret_cast<std::uintptr_t>(static_cast<nowFn>(&std::chrono::steady_clock::now));
    // Four items joined by plus signs. The address 0x1 lies in no function and junk is no number;
    // both are left out of the reply, and the others keep their order.
    const auto body = fmt::format("{:#x}+0x1+{:#x}+junk", cFunction, cxxFunction);
    const auto res = request("POST", "/debug/pprof/symbol", body);
    EXPECT_EQ(res.status, 200);
    // _V2 is an inline namespace of libstdc++, so this expectation is tied to that library.
    EXPECT_EQ(res.body, fmt::format("num_symbols: 1\n{:#x} ProfilerStart\n{:#x} "
                                    "std::chrono::_V2::steady_clock::now()\n",
                                    cFunction, cxxFunction));
}

// Functions of this test program that only its .symtab names: a static one and a member of
// a class in an unnamed namespace.
[[gnu::noinline]] int tripled(int x) { return 3 * x; }
struct localCounter {
    [[gnu::noinline]] static int next(int step) { return step + 1; }
};

TEST_F(ApiServerTest, SymbolNamesTheProgramsOwnFunctionsDemangled) {
    const auto staticFunction = reinterpret_cast<std::uintptr_t>(&tripled);
    const auto member = reinterpret_cast<std::uintptr_t>(&localCounter::next);
    // An address inside a function, as a profile's return addresses are, names it too.
    const auto body = fmt::format("{:#x}+{:#x}+{:#x}", staticFunction, staticFunction + 1, member);
    const auto res = request("POST", "/debug/pprof/symbol", body);
    EXPECT_EQ(res.status, 200);
    // Each line repeats the address as it was asked for, not the start of the function: the second
    // keeps its + 1.
    EXPECT_EQ(res.body, fmt::format("num_symbols: 1\n"
                                    "{:#x} wexa::(anonymous namespace)::tripled(int)\n"
                                    "{:#x} wexa::(anonymous namespace)::tripled(int)\n"
                                    "{:#x} wexa::(anonymous namespace)::localCounter::next(int)\n",
                                    staticFunction, staticFunction + 1, member));
    // The same through the query of a GET, as google-pprof asks.
    EXPECT_EQ(request("GET", fmt::format("/debug/pprof/symbol?{:#x}", staticFunction)).body,
              fmt::format("num_symbols: 1\n{:#x} wexa::(anonymous namespace)::tripled(int)\n",
                          staticFunction));
    // next(1) is 2 and tripled(2) is 6.
    EXPECT_EQ(tripled(localCounter::next(1)), 6);
}

// Keeps one processor busy until dropped, so that a profile has samples.
class cpuBurner {
public:
    cpuBurner()
        : worker{[this] {
              // volatile makes each addition a real load and store, so the compiler cannot drop
              // the work.
              volatile double sink = 0;
              while (!done) {
                  sink = sink + 1;
              }
          }} {}
    // The thread holds a pointer to this object, so a copy could not take it over.
    cpuBurner(const cpuBurner&) = delete;
    cpuBurner& operator=(const cpuBurner&) = delete;
    ~cpuBurner() {
        // The flag comes first; the join would otherwise wait for a loop that does not end.
        done = true;
        worker.join();
    }

private:
    // Must stay before worker: members are initialised in this order, and the thread reads the
    // flag as soon as it starts.
    std::atomic<bool> done{false};
    std::thread worker;
};

// What google-pprof --text makes of a profile of this binary; nullopt without google-pprof.
std::optional<std::string> pprofText(const std::string& profile) {
    if (std::system("command -v google-pprof >/dev/null 2>&1") != 0) {
        return std::nullopt;
    }
    char path[] = "/tmp/wexa-profile-test-XXXXXX";
    // mkstemp writes the real name over the X characters, which is why path is an array and not a
    // pointer to a literal.
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        // Text and not nullopt, so that the caller's checks fail instead of being skipped.
        return "mkstemp failed";
    }
    [[maybe_unused]] auto n = ::write(fd, profile.data(), profile.size());
    ::close(fd);
    std::string out;
    // The number of this process is needed, as /proc/self would mean google-pprof itself. Its
    // error output is merged in so that it shows in a failed check.
    const auto cmd = fmt::format("google-pprof --text /proc/{}/exe {} 2>&1", ::getpid(), path);
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (const auto got = std::fread(buf, 1, sizeof buf, p)) {
            out.append(buf, got);
        }
        // pclose waits for the command and returns its wait status, not the bare exit code: an
        // exit with 1 appears as 256. Zero means success in both.
        out += fmt::format("\nexit status {}", ::pclose(p));
    }
    ::unlink(path);
    return out;
}

// The profiler serves the whole process, so two overlapping requests cannot both have it. Only one
// thread runs the server here, so the second can be refused only if the first does not hold that
// thread for its two seconds.
TEST_F(ApiServerTest, CpuProfileOfTheProcessOneAtATime) {
    HttpResponse first;
    HttpResponse second;
    {
        // Lives until both clients are joined, so the samples cover the whole profile.
        const cpuBurner busy;
        std::thread a{[&] { first = request("GET", "/debug/pprof/profile?seconds=2"); }};
        std::thread b{[&] { second = request("GET", "/debug/pprof/profile?seconds=2"); }};
        a.join();
        b.join();
    }
    // The one that came second found the profiler busy.
    const bool firstWon = first.status == 200;
    // Which request arrives first is up to the scheduler, so the roles are taken from the status.
    // If neither succeeded, the assertion below stops the test.
    const auto& won = firstWon ? first : second;
    const auto& lost = firstWon ? second : first;
    ASSERT_EQ(won.status, 200) << won.error << won.body;
    EXPECT_EQ(lost.status, 500);
    EXPECT_THAT(lost.body, HasSubstr("already in use"));
    EXPECT_EQ(header(won, "content-type"), "application/octet-stream");
    // The profiler's file: a header of five machine words, 0, 3, 0, the sampling period, 0.
    ASSERT_GE(won.body.size(), 5 * sizeof(std::uintptr_t));
    std::uintptr_t words[5];
    // Copied, since the bytes of a string need not be aligned for machine words. The assertion
    // above guarantees that there are enough of them.
    std::memcpy(words, won.body.data(), sizeof words);
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(words[1], 3u);
    EXPECT_EQ(words[2], 0u);
    EXPECT_GT(words[3], 0u);
    if (const auto text = pprofText(won.body)) {
        EXPECT_THAT(*text, HasSubstr("Total: "));
        // The burner's loop is a lambda in its constructor, so the class name is part of the
        // symbol.
        EXPECT_THAT(*text, HasSubstr("cpuBurner"));
        EXPECT_THAT(*text, ::testing::EndsWith("exit status 0"));
    }

    // The profiler is free again.
    EXPECT_EQ(request("GET", "/debug/pprof/profile?seconds=1").status, 200);
}

TEST(ApiListenAddress, BindsTheAddressItIsGiven) {
    struct Case {
        const char* addr;
        // Hosts on which the bound port must answer. An empty host in the address listens on IPv4
        // and IPv6 alike.
        std::vector<const char*> reachableOn;
    };
    const Case cases[] = {
        {"127.0.0.1:0", {"127.0.0.1"}},
        {"[::1]:0", {"::1"}},
        {":0", {"127.0.0.1", "::1"}},
        {"localhost:0", {"127.0.0.1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        boost::asio::io_context ioc;
        auto bound = startApiServerOn(ioc, c.addr);
        ASSERT_TRUE(bound.has_value()) << bound.error().Text();
        std::thread runner{[&] { ioc.run(); }};
        for (const char* host : c.reachableOn) {
            SCOPED_TRACE(host);
            // The trace page is used because it answers without mounted routes; these tests set up
            // neither settings nor statistics.
            const auto res = HttpRequest("GET", host, *bound, "/debug/pprof/trace");
            // Not an assertion that returns: leaving while runner is still joinable would end the
            // program.
            EXPECT_EQ(res.status, 200) << res.error;
        }
        ioc.stop();
        runner.join();
    }
}

TEST(ApiListenAddress, RefusesWhatItCannotBind) {
    boost::asio::io_context ioc;
    // Holds the port for the first case. The io_context need not run, since a listening socket is
    // enough to make the second bind fail.
    auto taken = startApiServerOn(ioc, "127.0.0.1:0");
    ASSERT_TRUE(taken.has_value());
    struct Case {
        // Owned text, as the first case is put together at run time from the port that was taken.
        std::string addr;
        std::string want;
    };
    const auto busy = fmt::format("127.0.0.1:{}", *taken);
    const Case cases[] = {
        {busy, "listen tcp " + busy + ": bind: Address already in use"},
        {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
        {":-1", "listen tcp :-1: address -1: invalid port"},
        {":70000", "listen tcp :70000: address 70000: invalid port"},
        // An IPv6 host needs its brackets, as in every other address of the proxy.
        {"::1:0", "listen tcp ::1:0: address ::1:0: too many colons in address"},
        {"[::1:0", "listen tcp [::1:0: address [::1:0: missing ']' in address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        auto res = startApiServerOn(ioc, c.addr);
        ASSERT_FALSE(res.has_value());
        // The address stands in full after "listen tcp", and the reason names the part that is
        // wrong: for :70000 that is only 70000, which is above the highest port, 65535.
        EXPECT_EQ(res.error().Text(), c.want);
    }
}

TEST(ApiListenAddressDeathTest, AnAddressThatCannotBeBoundEndsTheProcess) {
    // In this style the child starts the test program afresh and runs this test from its
    // beginning, instead of going on from a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    boost::asio::io_context ioc;
    auto taken = startApiServerOn(ioc, "127.0.0.1:0");
    ASSERT_TRUE(taken.has_value());
    ConfigT cfg;
    cfg.ApiAddr = fmt::format("127.0.0.1:{}", *taken);
    // The child takes a port of its own, so the pattern allows any number. Where startApiServerOn
    // returns the error, StartApiServer prints it to stderr and exits with 1.
    EXPECT_EXIT(StartApiServer(ioc, cfg), ::testing::ExitedWithCode(1),
                "listen tcp 127.0.0.1:[0-9]+: bind: Address already in use");
}

}  // namespace
}  // namespace wexa
