// The built proxy started as a process: settings it rejects, the usage listing, the start-up
// summary, and the orderly stop on each termination signal.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "settings/config.hpp"
#include "support/http.hpp"
#include "support/net.hpp"
#include "support/process.hpp"

namespace wexa::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs the built proxy as a child process and judges it from outside, by its exit status, its
// standard output, its log lines on standard error and, in one test, its HTTP API. A test picks
// free ports, turns them into an environment with proxyEnv and starts a ProxyProcess; then it
// waits for the proxy to end by itself, stops it with a signal or sends it a request. logTexts
// strips the time stamps so that log lines compare as plain text, and logIndex and onlyThese serve
// the checks of their order. The tests share no state apart from this limit, which bounds the
// waits for output, signal handlers and exit.
constexpr auto startTimeout = waitLimit;

// Free loopback ports for one proxy: its listeners and its API.
struct proxyPorts {
    // Each new object picks new ports. A test may overwrite a member before proxyEnv reads it:
    // with a port already held, to provoke a bind error, or with 0, to run without that listener.
    std::uint16_t udp = FreeUdpPort();
    std::uint16_t tcp = FreeTcpPort();
    std::uint16_t api = FreeTcpPort();
};

// The environment of a proxy that listens on the free ports and serves its API on
// 127.0.0.1, plus the test's own variables.
Environment proxyEnv(const proxyPorts& ports, const Environment& extra) {
    Environment env{{"LISTEN_UDP", std::to_string(ports.udp)},
                    {"LISTEN_TCP", std::to_string(ports.tcp)},
                    {"API_PORT", std::to_string(ports.api)},
                    {"API_IP", "127.0.0.1"}};
    for (const auto& [name, value] : extra) {
        // Assignment, not emplace, so that the test's own value replaces a default: {"API_IP",
        // "::1"} wins over 127.0.0.1.
        env[name] = value;
    }
    return env;
}

// The texts of the log lines on standard error, each line's "YYYY/MM/DD HH:MM:SS " prefix
// checked and removed.
std::vector<std::string> logTexts(const std::string& stderrText) {
    // Static, so that the pattern is compiled once. It includes the space after the time, so what
    // follows the match starts at the first character of the text.
    static const std::regex prefix{R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"};
    std::vector<std::string> texts;
    std::size_t start = 0;
    // Takes one line per round; empty input gives an empty list. In a text of 30 characters that
    // ends in a newline, the last end is 29 and start becomes 30, so the loop stops without adding
    // an empty entry.
    while (start < stderrText.size()) {
        auto end = stderrText.find('\n', start);
        EXPECT_NE(end, std::string::npos) << "log line without its newline";
        // substr takes a length, not an end position; npos as the length takes the rest, for a
        // last line that lacks its newline.
        auto line = stderrText.substr(start, end == std::string::npos ? end : end - start);
        std::smatch m;
        if (std::regex_search(line, m, prefix)) {
            // The match holds iterators into line, which therefore has to be a named string that
            // outlives it; the list gets a copy of its own.
            texts.push_back(m.suffix());
        } else {
            // Marks the test as failed but goes on. The line is kept whole, so the caller's
            // comparison still shows it in its place.
            ADD_FAILURE() << "log line without the date and time prefix: " << line;
            texts.push_back(line);
        }
        if (end == std::string::npos) {
            // Without this stop npos + 1 would wrap to 0 and the loop would read the text from the
            // beginning again.
            break;
        }
        start = end + 1;
    }
    return texts;
}

// Where `text` first appears among the log texts, as a substring; -1 when nowhere.
int logIndex(const std::vector<std::string>& texts, const std::string& text) {
    // The -1 for "nowhere" is less than every real index, so a caller that compares positions with
    // EXPECT_LT must first make sure that the earlier line was found.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i].find(text) != std::string::npos) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// In each case the proxy must give up before it prints its summary: two log lines, status 1 and an
// empty standard output. The cases follow the order of the checks, from the settings record to the
// main targets and then the mirror targets.
TEST(Startup, RejectedSettingsEndWithOneFatalLineAndStatusOne) {
    struct Case {
        const char* name;
        Environment env;
        std::vector<std::string> args;
        std::string want;
    };
    // Well formed, so that in the cases that use it only the other setting is at fault.
    const std::string target = "udp://127.0.0.1:9000";
    const Case cases[] = {
        {"no targets",
         {},
         {},
         "config error: error parsing config: error for targets: missing mandatory config option"},
        // The targets come first in the settings record, so their error wins.
        {"no targets and a malformed VERBOSE",
         {{"VERBOSE", "true"}},
         {},
         "config error: error parsing config: error for targets: missing mandatory config option"},
        {"VERBOSE=true",
         {{"WEXA_TARGETS", target}, {"VERBOSE", "true"}},
         {},
         R"(config error: error parsing config: error for verbose: bool env var should be "1" or "0")"},
        {"target without scheme separator",
         {{"WEXA_TARGETS", "localhost:9000"}},
         {},
         "cannot parse main targets: cannot parse target 'localhost:9000': unknown scheme "
         "'localhost'"},
        {"the same target from the command line",
         {},
         {"-targets", "localhost:9000"},
         "cannot parse main targets: cannot parse target 'localhost:9000': unknown scheme "
         "'localhost'"},
        {"port that is not a number",
         {{"WEXA_TARGETS", "tcp://host:abc"}},
         {},
         "cannot parse main targets: cannot parse target 'tcp://host:abc'"},
        {"mirror targets present but empty",
         {{"WEXA_TARGETS", target}, {"WEXA_MIRROR_TARGETS", ""}},
         {},
         "cannot parse mirror targets: cannot parse target '': unknown scheme ''"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        proxyPorts ports;
        ProxyProcess proxy{c.args, proxyEnv(ports, c.env)};
        auto status = proxy.WaitExit(startTimeout);
        // No value means that the child still runs. The fatal assertion leaves the whole test,
        // which keeps the lines below from dereferencing an empty status.
        ASSERT_TRUE(status.has_value()) << "still running";
        EXPECT_EQ(status->code, 1) << ::testing::PrintToString(*status);
        // ElementsAre compares the whole list, so a third log line or another order fails too.
        EXPECT_THAT(logTexts(proxy.Stderr()),
                    ElementsAre(fmt::format("wexa-proxy v{} started", Version), c.want));
        EXPECT_EQ(proxy.Stdout(), "") << "nothing may start before the settings are accepted";
    }
}

// A request for help, an unknown flag and a flag without its value must all end alike: status 2,
// the usage on standard error and nothing on standard output.
TEST(Startup, MalformedCommandLineShowsEveryFlagWithItsHelpAndExitsTwo) {
    struct Flag {
        const char* name;
        const char* help;
    };
    // The names go into a regular expression unescaped below. That works because they hold only
    // letters and hyphens; a name with a dot or a plus sign would have to be escaped.
    const Flag flags[] = {
        {"targets", "Comma-separated wexa receiver servers with tcp:// or udp:// prefix"},
        {"mirror-targets", "Comma-separated wexa receiver servers with tcp:// or udp:// prefix"},
        {"tcp", "comma-separated TCP ports to listen"},
        {"udp", "comma-separated UDP ports to listen"},
        {"listen-ip", "IP of API endpoint"},
        {"listen", "port of API endpoint"},
        {"fake-rcvdFrom", "(for debugging purposes) IP to add to every header instead of original"},
        {"v", "verbose mode"},
        {"d", "comma-separated modules to print extended log (options: all, udp)"},
        {"tz", "timezone for times in /stats"},
        {"packind", "print a character (u, t, e) for each proxied packet"},
        {"tcp-read-timeout", "timeout in seconds to wait for data before closing tcp"},
    };
    // In the last entry "-targets" has nothing after it, so its value is missing.
    const std::vector<std::string> commandLines[] = {
        {"-h"}, {"--help"}, {"-no-such-flag", "1"}, {"-targets"}};
    for (const auto& args : commandLines) {
        SCOPED_TRACE(args.front());
        proxyPorts ports;
        ProxyProcess proxy{args, proxyEnv(ports, {})};
        auto status = proxy.WaitExit(startTimeout);
        ASSERT_TRUE(status.has_value()) << "still running";
        EXPECT_EQ(status->code, 2) << ::testing::PrintToString(*status);
        const auto usage = proxy.Stderr();
        for (const auto& f : flags) {
            // The flag's name as a word of its own: "-tcp" must not be found in
            // "-tcp-read-timeout", nor "-targets" in "-mirror-targets".
            std::regex named{std::string{R"((^|\s)--?)"} + f.name + R"((\s|=|$))"};
            EXPECT_TRUE(std::regex_search(usage, named)) << "flag -" << f.name << " missing";
            EXPECT_THAT(usage, HasSubstr(f.help)) << "help text of -" << f.name;
        }
        EXPECT_EQ(proxy.Stdout(), "");
    }
}

// Starts a proxy with the environment and waits for the whole summary on standard output.
void expectSummary(ProxyProcess& proxy, const std::string& want) {
    // This text ends the summary's last line, so once it is there the output can be compared
    // whole; an earlier look could catch only a part of it. A failed ASSERT leaves this helper
    // only, and the calling test goes on.
    ASSERT_TRUE(proxy.WaitForStdout("/debug/pprof\n", startTimeout))
        << "stdout: " << proxy.Stdout() << "\nstderr: " << proxy.Stderr();
    EXPECT_EQ(proxy.Stdout(), want);
}

// Stops the proxy with SIGTERM once it handles the signal, and expects status 0.
void expectOrderlyStop(ProxyProcess& proxy, int sig = SIGTERM) {
    // Until a handler is installed, the default action of these signals ends the process, and the
    // status would report a signal instead of code 0. So this wait must come before the signal is
    // sent.
    ASSERT_TRUE(proxy.WaitSignalsHandled({SIGINT, SIGQUIT, SIGTERM}, startTimeout))
        << "termination signals never subscribed; stderr: " << proxy.Stderr();
    proxy.Signal(sig);
    auto status = proxy.WaitExit(startTimeout);
    ASSERT_TRUE(status.has_value()) << "still running after the signal; stderr: " << proxy.Stderr();
    EXPECT_EQ(status->code, 0) << ::testing::PrintToString(*status) << "\n" << proxy.Stderr();
}

// The lines, each ended by a newline.
std::string lines(std::initializer_list<std::string> items) {
    std::string text;
    for (const auto& item : items) {
        // The last item gets its newline too, as the result is compared with the complete standard
        // output.
        text += item + "\n";
    }
    return text;
}

// Each expected text is the whole standard output, so a missing, additional or moved line fails
// the case.
TEST(Startup, PrintsTheSummaryLinesExactly) {
    // One set of ports serves all the cases, because the expected texts in the table contain the
    // API port. The proxies do not collide: expectOrderlyStop waits for one to exit before the
    // next is started.
    proxyPorts ports;
    const auto api = fmt::format("127.0.0.1:{}", ports.api);
    const auto udp1 = fmt::format("127.0.0.1:{}", FreeUdpPort());
    const auto tcp1 = fmt::format("127.0.0.1:{}", FreeTcpPort());
    const auto tcp2 = fmt::format("127.0.0.1:{}", FreeTcpPort());
    struct Case {
        const char* name;
        Environment env;
        std::string want;
    };
    const Case cases[] = {
        {"defaults, one target: six lines",
         {{"WEXA_TARGETS", "udp://" + udp1}},
         lines({
             "\twith main targets pool: [udp://" + udp1 + "]",
             "\t\tUDP targets: [" + udp1 + "]",
             "\t\tTCP targets: []",
             "\tTcp read timeout: 60",
             "\tTimezone in " + api + "/stats: Asia/Irkutsk",
             "\tDebug info at " + api + "/debug/pprof",
         })},
        {"mirroring and a forged address: all ten lines",
         {{"WEXA_TARGETS", "tcp://" + tcp1 + ",udp://" + udp1},
          {"WEXA_MIRROR_TARGETS", "tcp://" + tcp2},
          {"FAKE_IP", "10.1.2.3"},
          {"TCP_READ_TIMEOUT", "15"},
          {"TZ", "UTC"}},
         lines({
             "\twith main targets pool: [tcp://" + tcp1 + " udp://" + udp1 + "]",
             "\t\tUDP targets: [" + udp1 + "]",
             "\t\tTCP targets: [" + tcp1 + "]",
             "\tand mirroring to: [tcp://" + tcp2 + "]",
             "\t\tUDP targets: []",
             "\t\tTCP targets: [" + tcp2 + "]",
             "\t\tForged IP in header: 10.1.2.3:1234",
             "\tTcp read timeout: 15",
             "\tTimezone in " + api + "/stats: UTC",
             "\tDebug info at " + api + "/debug/pprof",
         })},
        // Schemes are case-insensitive.
        {"upper-case scheme",
         {{"WEXA_TARGETS", "UDP://" + udp1}},
         lines({
             "\twith main targets pool: [UDP://" + udp1 + "]",
             "\t\tUDP targets: [" + udp1 + "]",
             "\t\tTCP targets: []",
             "\tTcp read timeout: 60",
             "\tTimezone in " + api + "/stats: Asia/Irkutsk",
             "\tDebug info at " + api + "/debug/pprof",
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyProcess proxy{{}, proxyEnv(ports, c.env)};
        // Compared while the proxy still runs, so output written during the stop is not part of
        // this check.
        expectSummary(proxy, c.want);
        expectOrderlyStop(proxy);
    }
}

// Here the settings are accepted and the summary is printed; only then does a listener fail to
// bind, which must end the process with status 1.
TEST(Startup, PortInUseEndsTheProcessAfterTheSummary) {
    // The sinks hold the ports on 127.0.0.1, which a listener on all addresses cannot take.
    UdpSink udpHolder;
    // One TCP holder is enough for the TCP, API and metrics cases, because each case points just
    // one of the three at its port.
    TcpSink tcpHolder;
    // Tells the switch below which of the proxy's addresses is to use the held port.
    enum class held { udp, tcp, api, metrics };
    struct Case {
        const char* name;
        held port;
        std::string want;
    };
    // The wanted texts are matched as substrings; those for UDP and TCP stop just before the
    // reason that the log line goes on to give.
    const Case cases[] = {
        {"UDP", held::udp, "fatal when exit from listenUdp() [error] UDP listen error: "},
        {"TCP", held::tcp,
         fmt::format("fatal when exit from listenTcp() cannot listen on ':{}': ",
                     tcpHolder.Port())},
        {"API", held::api,
         fmt::format("listen tcp 127.0.0.1:{}: bind: Address already in use", tcpHolder.Port())},
        // Named, so that it does not read like the API port's error.
        {"metrics", held::metrics,
         fmt::format("metrics listener: listen tcp 127.0.0.1:{}: bind: Address already in use",
                     tcpHolder.Port())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        proxyPorts ports;
        Environment env{{"WEXA_TARGETS", "udp://127.0.0.1:9000"}};
        switch (c.port) {
            case held::udp:
                ports.udp = udpHolder.Port();
                break;
            case held::tcp:
                ports.tcp = tcpHolder.Port();
                break;
            case held::api:
                ports.api = tcpHolder.Port();
                break;
            case held::metrics:
                // proxyPorts has no member for the metrics address, so it goes in through env,
                // which proxyEnv merges into the child's environment. Like the ports above, it
                // must be set before the proxy is started.
                env.emplace("METRICS_ADDR", fmt::format("127.0.0.1:{}", tcpHolder.Port()));
                break;
        }
        ProxyProcess proxy{{}, proxyEnv(ports, env)};
        auto status = proxy.WaitExit(startTimeout);
        ASSERT_TRUE(status.has_value()) << "still running; stderr: " << proxy.Stderr();
        EXPECT_EQ(status->code, 1) << ::testing::PrintToString(*status);
        // The summary's last line must be there although the process failed: the bind error may
        // not cut the summary short.
        EXPECT_THAT(proxy.Stdout(), HasSubstr("/debug/pprof\n"));
        EXPECT_THAT(proxy.Stderr(), HasSubstr(c.want));
    }
}

// The log texts that are among `wanted`, in their order.
std::vector<std::string> onlyThese(const std::vector<std::string>& texts,
                                   const std::vector<std::string>& wanted) {
    std::vector<std::string> kept;
    for (const auto& t : texts) {
        // Texts are compared whole and repeats are kept. Out of {x, a, b, a} with {a, b} wanted
        // comes {a, b, a}, so a line logged twice makes the comparison with the expected list
        // fail.
        if (std::find(wanted.begin(), wanted.end(), t) != wanted.end()) {
            kept.push_back(t);
        }
    }
    return kept;
}

// With DEBUG=udp a UDP port that cannot be bound logs the open as done, then its error, then
// the fatal line, in either UDP mode and with more readers; with no TCP listener nothing else
// comes between.
TEST(Startup, UdpTraceOfAPortThatCannotBeBound) {
    const UdpSink holder;  // on 127.0.0.1, which a listener on all addresses cannot take
    const auto why = fmt::format("listen udp :{}: bind: Address already in use", holder.Port());
    const Environment modes[] = {{}, {{"UDP_FAST_PATH", "1"}}, {{"UDP_READERS", "2"}}};
    for (const auto& mode : modes) {
        // The default mode is an empty map, which has no first entry to read, so empty() is asked
        // before begin() is dereferenced.
        SCOPED_TRACE(mode.empty() ? "default" : mode.begin()->first);
        proxyPorts ports;
        ports.udp = holder.Port();
        ports.tcp = 0;
        auto env = mode;
        env["WEXA_TARGETS"] = "udp://127.0.0.1:9";
        env["DEBUG"] = "udp";
        ProxyProcess proxy{{}, proxyEnv(ports, env)};
        const auto status = proxy.WaitExit(startTimeout);
        ASSERT_TRUE(status.has_value()) << "still running; stderr: " << proxy.Stderr();
        EXPECT_EQ(status->code, 1) << ::testing::PrintToString(*status);
        // The list is exact, so with UDP_READERS=2 the failed open must still be logged once, not
        // once for each reader.
        EXPECT_THAT(
            logTexts(proxy.Stderr()),
            ElementsAre(fmt::format("wexa-proxy v{} started", Version),
                        fmt::format("Listening for UDP on ':{}'", holder.Port()),
                        "about to ListenPacket()", "ListenPacket() done",
                        "ListenPacket() error " + why,
                        "fatal when exit from listenUdp() [error] UDP listen error: " + why));
    }
}

// A start and a stop with DEBUG=udp: the reader's trace in its order and the listener's in its
// own (the two threads' lines may interleave), both ending with the listener's last line.
TEST(Startup, UdpTraceOfAStartAndAStop) {
    proxyPorts ports;
    ports.tcp = 0;
    ProxyProcess proxy{{},
                       proxyEnv(ports, {{"WEXA_TARGETS", "udp://127.0.0.1:9"}, {"DEBUG", "udp"}})};
    // The stop is meant to meet the reader at its read. Without this wait the signal could arrive
    // before the start-up part of the trace has been logged.
    ASSERT_TRUE(proxy.WaitForStderr("> pc.ReadFrom()\n", startTimeout)) << proxy.Stderr();
    expectOrderlyStop(proxy);
    const auto listening = fmt::format("Listening for UDP on ':{}'", ports.udp);
    const auto exiting = fmt::format("exiting UDP [:{}] listener", ports.udp);
    const std::vector<std::string> reader = {
        listening,
        "about to ListenPacket()",
        "ListenPacket() done",
        "listen udp done",
        "for {} started",
        "> pc.ReadFrom()",
        "[udp] caught ctx.Done(), closing socket",
        "< pc.ReadFrom() 0 bytes",
        fmt::format(
            "[udp] error while pc.ReadFrom(): read udp :{} use of closed network connection",
            ports.udp),
        "[udp] caught ctx.Done(), exiting listenUdp() loop",
        exiting,
    };
    // The first and the last line stand in both lists, which ties the two traces together at the
    // start and at the end.
    const std::vector<std::string> listener = {
        listening,
        fmt::format("about to exit UDP [:{}] listener", ports.udp),
        fmt::format("waiting for all UDP [:{}] writers to splitterT", ports.udp),
        exiting,
    };
    const auto texts = logTexts(proxy.Stderr());
    // Each trace is filtered out and compared by itself. A line of the other thread in between
    // does no harm, while a missing, repeated or moved line of the same trace fails.
    EXPECT_EQ(onlyThese(texts, reader), reader) << proxy.Stderr();
    EXPECT_EQ(onlyThese(texts, listener), listener) << proxy.Stderr();
}

// The API address is "API_IP:API_PORT", split like every host:port of the proxy: an IPv6
// literal needs its brackets, as FAKE_IP and the targets do.
TEST(Startup, UnbracketedIpv6ApiAddressEndsTheProcessAfterTheSummary) {
    proxyPorts ports;
    ProxyProcess proxy{
        {}, proxyEnv(ports, {{"WEXA_TARGETS", "udp://127.0.0.1:9000"}, {"API_IP", "::1"}})};
    auto status = proxy.WaitExit(startTimeout);
    ASSERT_TRUE(status.has_value()) << "still running; stderr: " << proxy.Stderr();
    EXPECT_EQ(status->code, 1) << ::testing::PrintToString(*status);
    // The summary shows the joined address as it stands; the fault comes up only when the API is
    // about to listen on it.
    EXPECT_THAT(proxy.Stdout(),
                HasSubstr("\tDebug info at ::1:" + std::to_string(ports.api) + "/debug/pprof\n"));
    // Joined without brackets, port 8080 would give "::1:8080", where the colon before the port
    // cannot be told from those of the address.
    const auto addr = fmt::format("::1:{}", ports.api);
    EXPECT_THAT(proxy.Stderr(),
                HasSubstr(fmt::format("listen tcp {}: address {}: too many colons in address\n",
                                      addr, addr)));
}

TEST(Startup, BracketedIpv6ApiAddressServesOnIpv6Loopback) {
    proxyPorts ports;
    ProxyProcess proxy{
        {}, proxyEnv(ports, {{"WEXA_TARGETS", "udp://127.0.0.1:9000"}, {"API_IP", "[::1]"}})};
    HttpResponse res;
    const auto deadline = std::chrono::steady_clock::now() + startTimeout;
    // Asks again until the API answers with 200, the proxy exits or the deadline passes.
    // WaitExit(50ms) is also the pause between two tries, and && skips it once the answer is
    // there.
    do {
        res = HttpRequest("GET", "::1", ports.api, "/stats");
    } while (res.status != 200 && !proxy.WaitExit(50ms) &&
             std::chrono::steady_clock::now() < deadline);
    // The proxy is still running after a success; the destructor of ProxyProcess ends it.
    EXPECT_EQ(res.status, 200) << proxy.Stderr();
}

// Checks the order of the stop by the positions of its log lines: signal seen, waiting for the
// listeners, the listeners gone, all done. The case without listeners must go through the same
// steps with nothing to wait for.
TEST(Shutdown, EachTerminationSignalStopsTheListenersThenExitsZero) {
    struct Case {
        const char* name;
        int sig;
        bool listeners;  // false: port 0 on both lists, so no listener runs at all
    };
    const Case cases[] = {
        {"SIGINT", SIGINT, true},
        {"SIGQUIT", SIGQUIT, true},
        {"SIGTERM", SIGTERM, true},
        {"SIGTERM without listeners", SIGTERM, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        proxyPorts ports;
        if (!c.listeners) {
            ports.udp = 0;
            ports.tcp = 0;
        }
        ProxyProcess proxy{{}, proxyEnv(ports, {{"WEXA_TARGETS", "udp://127.0.0.1:9000"}})};
        if (c.listeners) {
            // Both listeners must have reported themselves before the signal is sent, since their
            // exit lines are looked for below.
            ASSERT_TRUE(proxy.WaitForStderr(fmt::format("Listening for UDP on ':{}'", ports.udp),
                                            startTimeout))
                << proxy.Stderr();
            ASSERT_TRUE(proxy.WaitForStderr(fmt::format("Listening for TCP on ':{}'", ports.tcp),
                                            startTimeout))
                << proxy.Stderr();
        }
        expectOrderlyStop(proxy, c.sig);

        auto texts = logTexts(proxy.Stderr());
        // The text is the same for each of the three signals, SIGINT and SIGQUIT included.
        int got = logIndex(texts, "Got TERM signal");
        int waiting = logIndex(texts, "Waiting for listeners...");
        int done = logIndex(texts, "all done, exiting");
        // Once this line is known to be found, the two comparisons below prove the others present
        // as well: with got at 2, a missing line at -1 cannot be greater.
        ASSERT_GE(got, 0) << proxy.Stderr();
        EXPECT_LT(got, waiting) << proxy.Stderr();
        EXPECT_LT(waiting, done) << proxy.Stderr();
        EXPECT_EQ(texts.back(), "all done, exiting") << proxy.Stderr();
        if (c.listeners) {
            // "all done" only once every listener has returned.
            int udpExit = logIndex(texts, fmt::format("exiting UDP [:{}] listener", ports.udp));
            int tcpExit = logIndex(texts, "exiting TCP listener");
            // A missing exit line would give -1, which is less than done and would pass the order
            // checks below, so its presence is tested first.
            EXPECT_GE(udpExit, 0) << proxy.Stderr();
            EXPECT_GE(tcpExit, 0) << proxy.Stderr();
            EXPECT_LT(udpExit, done);
            EXPECT_LT(tcpExit, done);
        } else {
            // The search is for a substring, so these words cover the UDP and the TCP line alike.
            EXPECT_EQ(logIndex(texts, "Listening for"), -1) << proxy.Stderr();
        }
    }
}

TEST(Shutdown, SecondSignalDuringTheStopChangesNothing) {
    proxyPorts ports;
    ProxyProcess proxy{{}, proxyEnv(ports, {{"WEXA_TARGETS", "udp://127.0.0.1:9000"}})};
    // Both signals sent below must find their handlers in place, or the default action of either
    // would end the process.
    ASSERT_TRUE(proxy.WaitSignalsHandled({SIGINT, SIGQUIT, SIGTERM}, startTimeout))
        << proxy.Stderr();
    proxy.Signal(SIGTERM);
    proxy.Signal(SIGINT);
    auto status = proxy.WaitExit(startTimeout);
    ASSERT_TRUE(status.has_value()) << proxy.Stderr();
    EXPECT_EQ(status->code, 0) << ::testing::PrintToString(*status) << "\n" << proxy.Stderr();
    auto texts = logTexts(proxy.Stderr());
    // A second signal that was handled like the first would log this same text again and make the
    // count 2.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Got TERM signal"), 1) << proxy.Stderr();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "all done, exiting"), 1) << proxy.Stderr();
}

}  // namespace
}  // namespace wexa::testing
