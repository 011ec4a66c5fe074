// The companion tool wexa-sink as a process: what it prints for the packets it receives,
// when it exits by itself, and what its generator delivers.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>

#include "support/net.hpp"
#include "support/process.hpp"

namespace wexa::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr auto timeout = 10s;

// Starts wexa-sink with the arguments; nothing from the test's environment reaches it.
class SinkTool {
public:
    // The empty second argument is the environment, and WEXA_SINK_BIN makes ProxyProcess run the
    // sink tool in place of the proxy.
    explicit SinkTool(std::vector<std::string> args) : proc{std::move(args), {}, WEXA_SINK_BIN} {}

    // The port its listener of `proto` ("udp" or "tcp") has bound, from its start-up line.
    std::uint16_t Port(const std::string& proto, const std::string& host = "127.0.0.1") {
        // The tool prints an IPv6 host in brackets, which the regex needs escaped: ::1 becomes
        // \[::1\].
        auto host6 = host.find(':') == std::string::npos ? host : "\\[" + host + "\\]";
        // The closing \n matters: without it a line read halfway could match and yield the first
        // digits of the port.
        std::regex line{"listening on " + proto + " " + host6 + R"(:(\d+)\n)"};
        auto m = proc.WaitForStderrMatch(line, timeout);
        if (!m) {
            // ASSERT macros need a void function, so the failure is recorded here and 0 returned;
            // the test goes on with that port.
            ADD_FAILURE() << "no " << proto << " listener; stderr: " << proc.Stderr();
            return 0;
        }
        return static_cast<std::uint16_t>(std::stoi(m->at(1)));
    }

    // Its standard output as lines, once it has ended.
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::string text = proc.Stdout();
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            // For a last line without a newline, end is npos and the count far too large; substr
            // cuts it at the end of the text. Output ending in a newline yields no extra empty
            // line, because start then equals the size.
            lines.push_back(text.substr(start, end - start));
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
        return lines;
    }

    ProxyProcess proc;
};

// Runs the generator to completion and returns its report line.
std::string runGenerator(std::vector<std::string> args) {
    args.insert(args.begin(), "gen");
    ProxyProcess gen{std::move(args), {}, WEXA_SINK_BIN};
    auto status = gen.WaitExit(timeout);
    // A timeout is recorded as a failure without leaving the function, hence the check before
    // status is read. The caller still gets whatever was printed.
    EXPECT_TRUE(status.has_value()) << "generator still running";
    if (status) {
        EXPECT_EQ(status->code, 0) << gen.Stdout() << gen.Stderr();
    }
    return gen.Stdout();
}

TEST(WexaSink, PrintsOneLinePerPacketWithTheDecodedHeader) {
    // Port 0 lets the system choose, and Port() reads the choice back. The 8 limits how many
    // payload bytes a line shows, and the fifth packet ends the process.
    SinkTool sink{{"-udp", "0", "-tcp", "0", "-show", "8", "-exit-after", "5"}};
    auto udp = sink.Port("udp");
    auto tcp = sink.Port("tcp");
    ASSERT_TRUE(SendUdp(udp, "hello"));
    ASSERT_TRUE(sink.proc.WaitForStdout("\n", timeout));  // keep the order of the lines
    ASSERT_TRUE(SendTcp("127.0.0.1", tcp, Rev1Packet("10.0.0.5", "payload\x01")));
    ASSERT_TRUE(sink.proc.WaitForStdout("origin", timeout));
    ASSERT_TRUE(SendUdp(udp, std::string{"WEX\x02"} + "rest"));
    ASSERT_TRUE(sink.proc.WaitForStdout("marker", timeout));
    // A complete header is 8 bytes: WEX, the marker 0x01 and four address bytes. This packet stops
    // after the first address byte, so all 5 bytes are reported as payload.
    ASSERT_TRUE(SendUdp(udp, std::string{"WEX\x01\x0a", 5}));
    ASSERT_TRUE(sink.proc.WaitForStdout("truncated", timeout));
    // Two writes on one connection are one packet.
    ASSERT_TRUE(SendTcpInTwoPieces("127.0.0.1", tcp, "0123456789", "abcdef"));

    auto status = sink.proc.WaitExit(timeout);
    ASSERT_TRUE(status.has_value()) << "did not exit after five packets";
    EXPECT_EQ(status->code, 0);
    const auto u = std::to_string(udp);
    const auto t = std::to_string(tcp);
    const std::string from = R"( from 127\.0\.0\.1:[0-9]+ )";
    // MatchesRegex has to match the entire line. The totals count header bytes too: UDP 5 + 8 + 5
    // = 18, TCP (8 + 8) + 16 = 32. The doubled backslashes stand for the literal text \x01 that
    // the tool prints for an unprintable byte.
    EXPECT_THAT(
        sink.Lines(),
        ElementsAre(
            MatchesRegex("udp :" + u + from + R"(no header payload 5 bytes "hello")"),
            MatchesRegex("tcp :" + t + from +
                         R"(origin 10\.0\.0\.5 payload 8 bytes "payload\\x01")"),
            MatchesRegex("udp :" + u + from +
                         R"(unknown header marker 0x02 payload 8 bytes "WEX\\x02rest")"),
            MatchesRegex("udp :" + u + from +
                         R"(truncated header payload 5 bytes "WEX\\x01\\x0a")"),
            MatchesRegex("tcp :" + t + from + R"(no header payload 16 bytes "01234567"\.\.\.)"),
            "total udp :" + u + " packets 3 bytes 18", "total tcp :" + t + " packets 2 bytes 32"));
}

TEST(WexaSink, StopsOnSignalsAndWhenIdle) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int sig;  // 0: it must leave by itself
    };
    const Case cases[] = {
        {"SIGINT", {"-udp", "0", "-quiet"}, SIGINT},
        {"SIGTERM", {"-udp", "0", "-count"}, SIGTERM},
        {"idle", {"-udp", "0", "-idle-exit", "200"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SinkTool sink{c.args};
        auto port = sink.Port("udp");
        ASSERT_TRUE(SendUdp(port, "0123456789"));
        ASSERT_TRUE(SendUdp(port, "0123456789"));
        if (c.sig != 0) {
            // A signal that arrives before its handler is installed would kill the process by
            // default action, with no total line and no status 0.
            ASSERT_TRUE(sink.proc.WaitSignalsHandled({c.sig}, timeout));
            sink.proc.Signal(c.sig);
        }
        auto status = sink.proc.WaitExit(timeout);
        ASSERT_TRUE(status.has_value()) << "still running";
        EXPECT_EQ(status->code, 0) << ::testing::PrintToString(*status);
        // The number of packets is left open, since a signal can arrive before both datagrams have
        // been read.
        EXPECT_THAT(sink.proc.Stdout(), HasSubstr(fmt::format("total udp :{} packets ", port)));
    }
}

TEST(WexaSink, GeneratorDeliversPacedUdpAndOneConnectionPerTcpPacket) {
    UdpSink udp;
    TcpSink tcp;
    // The sinks come first because their ports go into the generator's target. They collect while
    // it runs, so waiting for the packets after it has ended loses none.
    auto udpReport = runGenerator({"-to", fmt::format("udp://127.0.0.1:{}", udp.Port()), "-n",
                                   "200", "-size", "100", "-rate", "20000", "-header", "10.0.0.5"});
    EXPECT_THAT(udpReport, HasSubstr("sent 200 packets of 100 bytes"));
    auto tcpReport = runGenerator(
        {"-to", fmt::format("tcp://127.0.0.1:{}", tcp.Port()), "-n", "5", "-size", "20"});
    EXPECT_THAT(tcpReport, HasSubstr("sent 5 packets of 20 bytes"));

    ASSERT_TRUE(udp.WaitFor(200, timeout)) << udp.Packets().size();
    for (const auto& p : udp.Packets()) {
        // The size includes the header: 8 bytes of header leave 92 of payload.
        ASSERT_EQ(p.bytes.size(), 100u);
        ASSERT_EQ(p.bytes.substr(0, 8), Rev1Packet("10.0.0.5", ""));
    }
    ASSERT_TRUE(tcp.WaitFor(5, timeout));
    for (const auto& p : tcp.Packets()) {
        // Without -header the filler takes up the full size, here the 20 letters from a to t.
        EXPECT_EQ(p.bytes, "abcdefghijklmnopqrst");
    }
}

TEST(WexaSink, GeneratorReachesIpv6Targets) {
    TcpSink tcp{IpFamily::v6};
    UdpSink udp{IpFamily::v6};
    runGenerator({"-to", fmt::format("tcp://[::1]:{}", tcp.Port()), "-n", "2", "-size", "20"});
    runGenerator({"-to", fmt::format("udp://[::1]:{}", udp.Port()), "-n", "2", "-size", "20"});
    ASSERT_TRUE(tcp.WaitFor(2, timeout));
    ASSERT_TRUE(udp.WaitFor(2, timeout));
    EXPECT_THAT(tcp.Packets().front().from, HasSubstr("[::1]:"));
    EXPECT_THAT(udp.Packets().front().from, HasSubstr("[::1]:"));
}

TEST(WexaSink, ListensOnIpv6AndReportsTheSendersAddress) {
    SinkTool sink{{"-udp", "0", "-listen", "::1", "-exit-after", "1"}};
    auto port = sink.Port("udp", "::1");
    runGenerator({"-to", fmt::format("udp://[::1]:{}", port), "-n", "1", "-size", "12"});
    auto status = sink.proc.WaitExit(timeout);
    ASSERT_TRUE(status.has_value());
    // Without -show the line ends after the byte count, and a quoted payload would break this full
    // match. The first line is taken because the total follows the packet.
    EXPECT_THAT(sink.Lines().front(),
                MatchesRegex(fmt::format(
                    R"(udp :{} from \[::1\]:[0-9]+ no header payload 12 bytes)", port)));
}

TEST(WexaSink, RefusesABadCommandLineWithStatusTwo) {
    // In order: an unknown flag, a port above 65535, no arguments at all, and a generator target
    // that is neither udp nor tcp.
    const std::vector<std::string> commandLines[] = {
        {"-udp", "0", "-no-such-flag"}, {"-udp", "70000"}, {}, {"gen", "-to", "http://x:1"}};
    for (const auto& args : commandLines) {
        // Calling back() on the empty list would be undefined, so that case gets its own name.
        SCOPED_TRACE(args.empty() ? "no flags" : args.back());
        ProxyProcess proc{args, {}, WEXA_SINK_BIN};
        auto status = proc.WaitExit(timeout);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->code, 2);
        EXPECT_THAT(proc.Stderr(), HasSubstr("usage:"));
    }
}

}  // namespace
}  // namespace wexa::testing
