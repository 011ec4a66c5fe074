// Profiles of the running proxy under UDP load, read by the two pprof clients over HTTP:
// Go's pprof and google-pprof must both name the proxy's per-packet functions.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/proxy_fixture.hpp"

namespace wexa::testing {
namespace {

namespace fs = std::filesystem;

// Runs a client to its end and returns its standard output and error; fails the test when it
// does not finish in time or exits with an error.
std::string runClient(const std::string& binary, std::vector<std::string> args,
                      const Environment& env) {
    ProxyProcess client{std::move(args), env, binary};
    const auto status = client.WaitExit(90s);
    EXPECT_TRUE(status.has_value()) << binary << " still running:\n" << client.Stderr();
    if (status) {
        EXPECT_EQ(status->code, 0) << client.Stdout() << client.Stderr();
    }
    return client.Stdout() + client.Stderr();
}

// The proxy runs from a copy that is removed once it has started: the client then has no
// binary at hand, as on a host other than the proxy's (or after the package was upgraded
// under a running proxy), and names come from the proxy itself.
class PprofClientTest : public ProxyFixture {
protected:
    void SetUp() override {
        char dirTemplate[] = "/tmp/wexa-pprof-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
        scratch = dirTemplate;
        fs::create_directories(scratch / "home");
        binary = (scratch / "wexa-proxy").string();
        fs::copy_file(WEXA_PROXY_BIN, binary);
        // gperftools' profiler is not instrumented: ThreadSanitizer cannot see what orders its
        // signal handler's writes after the buffers the starting thread made, and calls them
        // races. The proxy's own code stays checked.
        const auto supp = scratch / "tsan.supp";
        std::ofstream{supp} << "race:libprofiler.so\n";
        const char* tsan = std::getenv("TSAN_OPTIONS");
        start({{"WEXA_TARGETS", fmt::format("udp://127.0.0.1:{}", sink.Port())},
               {"TSAN_OPTIONS", fmt::format("{}{}suppressions={}", tsan != nullptr ? tsan : "",
                                            tsan != nullptr ? ":" : "", supp.string())}});
        fs::remove(binary);
        gen = std::make_unique<ProxyProcess>(
            std::vector<std::string>{"gen", "-to", fmt::format("udp://127.0.0.1:{}", udpPort), "-n",
                                     "100000000", "-size", "100", "-rate", "20000", "-secs", "120"},
            Environment{}, WEXA_SINK_BIN);
        ASSERT_GE(waitFigureAtLeast("ReceivedPackets", 1000), 1000) << proxy->Stderr();
    }

    void TearDown() override {
        // Both killed by their process ids: how the proxy stops is the business of other tests.
        gen.reset();
        ProxyFixture::TearDown();
        proxy.reset();
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
    }

    std::string url(const std::string& query = "") const {
        return fmt::format("http://127.0.0.1:{}/debug/pprof/profile{}", apiPort, query);
    }

    // A home of its own for each client: they write their profiles there, and go its cache.
    Environment clientEnv() const {
        const auto home = (scratch / "home").string();
        return {{"HOME", home},     {"GOCACHE", home + "/gocache"},
                {"GOPROXY", "off"}, {"GOTOOLCHAIN", "local"},
                {"GOFLAGS", ""},    {"PPROF_TMPDIR", home}};
    }

    UdpSink sink;
    fs::path scratch;
    std::unique_ptr<ProxyProcess> gen;
};

// Functions every packet passes through, as the clients print them.
const std::vector<std::string> perPacket = {"wexa::sendFurtherUdp", "wexa::splitterT::Put",
                                            "udpReader::run"};

TEST_F(PprofClientTest, GoPprofNamesThePerPacketFunctions) {
    const auto goBin = OnPath("go");
    if (!goBin) {
        GTEST_SKIP() << "go is not installed (Debian package golang-go)";
    }
    // The pprof that `go tool pprof` runs, run directly so that it is the process we wait for
    // (and kill, if it hangs).
    const auto toolPath = runClient(*goBin, {"tool", "-n", "pprof"}, clientEnv());
    const auto tool = toolPath.substr(0, toolPath.find('\n'));
    ASSERT_TRUE(fs::exists(tool)) << toolPath;

    // Names asked of /debug/pprof/symbol both when the client chooses (it has no binary) and
    // when it is told to.
    for (const char* symbolize : {"", "-symbolize=remote"}) {
        SCOPED_TRACE(symbolize);
        std::vector<std::string> args{"-top"};
        if (*symbolize != '\0') {
            args.emplace_back(symbolize);
        }
        args.push_back(url("?seconds=3"));
        const auto out = runClient(tool, args, clientEnv());
        for (const auto& fn : perPacket) {
            EXPECT_THAT(out, HasSubstr(fn)) << out;
        }
    }
}

TEST_F(PprofClientTest, GooglePprofNamesThePerPacketFunctions) {
    const auto pprof = OnPath("google-pprof");
    if (!pprof) {
        GTEST_SKIP() << "google-pprof is not installed (Debian package google-perftools)";
    }
    const auto out = runClient(*pprof, {"--text", "--seconds=3", url()}, clientEnv());
    EXPECT_THAT(out, HasSubstr("Total: ")) << out;
    for (const auto& fn : perPacket) {
        EXPECT_THAT(out, HasSubstr(fn)) << out;
    }
}

// The README's heap profile example: the TCMALLOC_SAMPLE_PARAMETER it gives must yield samples
// on a proxy that has relayed a few packets (its live heap is small, so a large value yields an
// empty profile).
TEST_F(ProxyFixture, TheReadmesHeapExampleHasSamples) {
    std::ifstream readme{std::string{WEXA_SOURCE_DIR} + "/README.md"};
    std::stringstream text;
    text << readme.rdbuf();
    std::smatch m;
    const auto doc = text.str();
    ASSERT_TRUE(std::regex_search(doc, m, std::regex{R"(TCMALLOC_SAMPLE_PARAMETER=(\d+))"}));
    const auto value = m[1].str();

    UdpSink sink;
    start({{"WEXA_TARGETS", fmt::format("udp://127.0.0.1:{}", sink.Port())},
           {"TCMALLOC_SAMPLE_PARAMETER", value}});
    for (int k = 0; k < 100; ++k) {
        ASSERT_TRUE(SendUdp(udpPort, fmt::format("packet-{:03}", k)));
    }
    ASSERT_TRUE(sink.WaitFor(100, 10s));
    const auto heap = HttpRequest("GET", "127.0.0.1", apiPort, "/debug/pprof/heap");
    if (heap.status == 501) {
        GTEST_SKIP() << "this build has no tcmalloc (sanitizer builds)";
    }
    ASSERT_EQ(heap.status, 200) << heap.body;
    // "heap profile: <objects>: <bytes> [...] @ heap_v2/<value>", then a line per sample.
    const std::regex header{R"(heap profile: *(\d+): *(\d+) .*@ heap_v2/(\d+))"};
    ASSERT_TRUE(std::regex_search(heap.body, m, header)) << heap.body.substr(0, 200);
    EXPECT_EQ(m[3].str(), value);
    EXPECT_GT(std::stoll(m[1].str()), 0) << "no samples with TCMALLOC_SAMPLE_PARAMETER=" << value;
    stopAndExpectCleanExit();
}

}  // namespace
}  // namespace wexa::testing
