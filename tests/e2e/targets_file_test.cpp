// The built proxy with its targets in a file: read at start, read again when the file changes
// (an editor's rename, a write in place, a ConfigMap's symlink swap) and on SIGHUP; a bad file
// keeps the targets in force. Without the file SIGHUP does what it always did.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "e2e/proxy_fixture.hpp"

namespace wexa::testing {
namespace {

namespace fs = std::filesystem;

std::string udpUrl(const UdpSink& s) { return fmt::format("udp://127.0.0.1:{}", s.Port()); }

class TargetsFileTest : public InUdpModes<ProxyFixture> {
protected:
    void SetUp() override {
        std::string dirTemplate = (fs::temp_directory_path() / "wexa-targets.XXXXXX").string();
        ASSERT_NE(::mkdtemp(dirTemplate.data()), nullptr);
        dir = dirTemplate;
        file = dir / "targets";
    }
    void TearDown() override {
        ProxyFixture::TearDown();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // As an editor saves: a new file renamed over the old one.
    void writeByRename(const fs::path& to, const std::string& text) {
        const auto tmp = fs::path{to}.concat(".new");
        std::ofstream{tmp} << text;
        fs::rename(tmp, to);
    }
    // As `echo ... > file` does: the same file truncated and written.
    void writeInPlace(const fs::path& to, const std::string& text) {
        std::ofstream{to, std::ios::trunc} << text;
    }

    // Sends n packets one at a time, each waited for at the sink it must reach.
    void sendEach(int n, const std::function<UdpSink&(int)>& sinkOf, int& sent) {
        for (int i = 0; i < n; ++i, ++sent) {
            UdpSink& sink = sinkOf(sent);
            const auto before = sink.Packets().size();
            ASSERT_TRUE(SendUdp(udpPort, fmt::format("packet-{}", sent)));
            ASSERT_TRUE(sink.WaitFor(before + 1)) << "packet " << sent << "\n" << proxy->Stderr();
        }
    }

    std::string inForceLine(int main, int mirror) {
        return fmt::format("targets file {} in force: {} main, {} mirror targets", file.string(),
                           main, mirror);
    }

    fs::path dir;
    fs::path file;
};
INSTANTIATE_TEST_SUITE_P(UdpModes, TargetsFileTest, ::testing::ValuesIn(udpModes), UdpModeName);

// Add, replace and remove targets under a flow sent one packet at a time: each packet reaches
// the target of its turn in the ring in force, the rotation counting on, and the settings
// document, the summary and the metrics show the lists in force.
TEST_P(TargetsFileTest, ChangesTakeEffectFromTheNextPacket) {
    UdpSink a;
    UdpSink b;
    UdpSink c;
    UdpSink mirror;
    writeInPlace(file, fmt::format("# the receivers\ntargets = {}\n", udpUrl(a)));
    const auto metricsPort = FreeTcpPort();
    start({{"TARGETS_FILE", file.string()},
           {"METRICS_ADDR", fmt::format("127.0.0.1:{}", metricsPort)}});
    EXPECT_THAT(proxy->Stdout(),
                HasSubstr(fmt::format("\twith main targets pool: [{}]\n", udpUrl(a))));
    EXPECT_THAT(proxy->Stdout(),
                HasSubstr(fmt::format("\tTargets from {}, read again on SIGHUP and when it changes",
                                      file.string())));
    int sent = 0;
    sendEach(
        3, [&](int) -> UdpSink& { return a; }, sent);

    // Added: two targets now, by an editor's rename. Packet k goes to node k mod 2.
    writeByRename(file, fmt::format("targets = {}, {}\n", udpUrl(a), udpUrl(b)));
    ASSERT_EQ(waitLogCount(inForceLine(2, 0), 1), 1) << proxy->Stderr();
    sendEach(
        4, [&](int k) -> UdpSink& { return k % 2 == 0 ? a : b; }, sent);

    // Replaced, with a mirror group added, written in place.
    writeInPlace(file, fmt::format("targets = {}, {}\nmirror_targets = {}\n", udpUrl(c), udpUrl(b),
                                   udpUrl(mirror)));
    ASSERT_EQ(waitLogCount(inForceLine(2, 1), 1), 1) << proxy->Stderr();
    sendEach(
        4, [&](int k) -> UdpSink& { return k % 2 == 0 ? c : b; }, sent);
    ASSERT_TRUE(mirror.WaitFor(4));

    // Removed: b and the mirror group go.
    writeByRename(file, fmt::format("targets = {}\n", udpUrl(c)));
    ASSERT_EQ(waitLogCount(inForceLine(1, 0), 1), 1) << proxy->Stderr();
    sendEach(
        2, [&](int) -> UdpSink& { return c; }, sent);

    EXPECT_EQ(a.Packets().size(), 5U);  // 0 to 2, then 4 and 6
    EXPECT_EQ(b.Packets().size(), 4U);  // 3 and 5, then 7 and 9
    EXPECT_EQ(c.Packets().size(), 4U);  // 8 and 10, then 11 and 12
    EXPECT_EQ(mirror.Packets().size(), 4U);
    EXPECT_EQ(waitFigure("SentPackets", sent + 4), sent + 4);

    const auto conf = HttpRequest("GET", "127.0.0.1", apiPort, "/conf/json").body;
    EXPECT_THAT(conf, HasSubstr(fmt::format("\"Targets\": [\n    \"{}\"\n  ]", udpUrl(c))));
    EXPECT_THAT(conf, HasSubstr("\"MirrorTargets\": []"));
    const auto metrics = HttpRequest("GET", "127.0.0.1", metricsPort, "/metrics").body;
    EXPECT_THAT(metrics, HasSubstr("wexa_proxy_target_reloads_total{result=\"ok\"} 3\n"));
    EXPECT_THAT(metrics, HasSubstr("wexa_proxy_target_reloads_total{result=\"error\"} 0\n"));
    EXPECT_THAT(metrics, HasSubstr("wexa_proxy_targets{group=\"main\"} 1\n"));
    EXPECT_THAT(metrics, HasSubstr("wexa_proxy_targets{group=\"mirror\"} 0\n"));
    // The removed targets' series went; the one in force kept counting through the changes.
    EXPECT_THAT(metrics, Not(HasSubstr(udpUrl(a))));
    EXPECT_THAT(metrics, Not(HasSubstr(udpUrl(b))));
    EXPECT_THAT(metrics, HasSubstr(fmt::format(
                             "wexa_proxy_target_sent_packets_total{{group=\"main\",target=\"{}\","
                             "proto=\"udp\"}} 4\n",
                             udpUrl(c))));
    stopAndExpectCleanExit();
}

// A bad file on a change or on SIGHUP keeps the lists in force, says so once per fault in one
// line naming the file, and is counted; a good file afterwards is taken.
TEST_P(TargetsFileTest, ABadFileKeepsTheTargetsInForce) {
    UdpSink a;
    UdpSink b;
    writeInPlace(file, fmt::format("targets = {}\n", udpUrl(a)));
    const auto metricsPort = FreeTcpPort();
    start({{"TARGETS_FILE", file.string()},
           {"METRICS_ADDR", fmt::format("127.0.0.1:{}", metricsPort)}});
    writeByRename(file, fmt::format("targets = {}\nmirror = {}\n", udpUrl(b), udpUrl(b)));
    const auto fault = fmt::format(
        "[error] targets file {}: line 2: unknown key 'mirror'; the targets in force stay",
        file.string());
    ASSERT_EQ(waitLogCount(fault, 1), 1) << proxy->Stderr();
    int sent = 0;
    sendEach(
        2, [&](int) -> UdpSink& { return a; }, sent);
    proxy->Signal(SIGHUP);  // asked again: answered again
    ASSERT_EQ(waitLogCount(fault, 2), 2) << proxy->Stderr();
    fs::remove(file);
    ASSERT_EQ(waitLogCount("cannot open: No such file or directory; the targets in force stay", 1),
              1)
        << proxy->Stderr();
    sendEach(
        2, [&](int) -> UdpSink& { return a; }, sent);
    EXPECT_EQ(HttpRequest("GET", "127.0.0.1", metricsPort, "/readyz").status, 200);
    auto metrics = HttpRequest("GET", "127.0.0.1", metricsPort, "/metrics").body;
    EXPECT_THAT(metrics, HasSubstr("wexa_proxy_target_reloads_total{result=\"error\"} 3\n"));

    writeByRename(file, fmt::format("targets = {}\n", udpUrl(b)));
    ASSERT_EQ(waitLogCount(inForceLine(1, 0), 1), 1) << proxy->Stderr();
    sendEach(
        2, [&](int) -> UdpSink& { return b; }, sent);
    EXPECT_EQ(a.Packets().size(), 4U);
    stopAndExpectCleanExit();
}

// A Kubernetes ConfigMap volume: the file is a symlink through "..data", which the kubelet
// points at a new directory by renaming a new symlink over it.
TEST_P(TargetsFileTest, AConfigMapSymlinkSwapIsFollowed) {
    UdpSink a;
    UdpSink b;
    fs::create_directory(dir / "..v1");
    writeInPlace(dir / "..v1" / "targets", fmt::format("targets = {}\n", udpUrl(a)));
    fs::create_directory_symlink("..v1", dir / "..data");
    fs::create_symlink("..data/targets", file);
    start({{"TARGETS_FILE", file.string()}});
    int sent = 0;
    sendEach(
        2, [&](int) -> UdpSink& { return a; }, sent);

    fs::create_directory(dir / "..v2");
    writeInPlace(dir / "..v2" / "targets", fmt::format("targets = {}\n", udpUrl(b)));
    fs::create_directory_symlink("..v2", dir / "..data_tmp");
    fs::rename(dir / "..data_tmp", dir / "..data");
    ASSERT_EQ(waitLogCount(inForceLine(1, 0), 1), 1) << proxy->Stderr();
    sendEach(
        2, [&](int) -> UdpSink& { return b; }, sent);
    EXPECT_EQ(a.Packets().size(), 2U);
    stopAndExpectCleanExit();
}

// SIGHUP with an unchanged file reads it and says so; the targets stay.
TEST_P(TargetsFileTest, SighupReadsTheFileAgain) {
    UdpSink a;
    writeInPlace(file, fmt::format("targets = {}\n", udpUrl(a)));
    start({{"TARGETS_FILE", file.string()}});
    proxy->Signal(SIGHUP);
    ASSERT_EQ(waitLogCount(inForceLine(1, 0), 1), 1) << proxy->Stderr();
    int sent = 0;
    sendEach(
        2, [&](int) -> UdpSink& { return a; }, sent);
    stopAndExpectCleanExit();
}

class TargetsFileStartTest : public ProxyFixture {};

// A bad file, or targets named in the settings too, stops the start with status 1; without
// the file SIGHUP ends the proxy as it always did.
TEST_F(TargetsFileStartTest, StartErrorsAndSighupWithoutTheFile) {
    const auto dir = fs::temp_directory_path() / fmt::format("wexa-targets-start-{}", ::getpid());
    fs::create_directories(dir);
    const auto bad = dir / "bad";
    std::ofstream{bad} << "targets = ftp://h:1\n";
    const auto good = dir / "good";
    std::ofstream{good} << "targets = udp://127.0.0.1:9\n";
    struct Case {
        const char* name;
        Environment env;
        std::string line;
    };
    const Case cases[] = {
        {"bad file",
         {{"TARGETS_FILE", bad.string()}},
         fmt::format("config error: targets file {}: line 1: cannot parse target 'ftp://h:1': "
                     "unknown scheme 'ftp'",
                     bad.string())},
        {"missing file",
         {{"TARGETS_FILE", (dir / "none").string()}},
         fmt::format("config error: targets file {}: cannot open: No such file or directory",
                     (dir / "none").string())},
        {"both name targets",
         {{"TARGETS_FILE", good.string()}, {"WEXA_MIRROR_TARGETS", "udp://127.0.0.1:9"}},
         "config error: TARGETS_FILE names the targets: leave WEXA_TARGETS and "
         "WEXA_MIRROR_TARGETS (and their flags) unset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Environment env = c.env;
        env.emplace("API_PORT", std::to_string(apiPort));
        ProxyProcess p{{}, env, binary};
        const auto status = p.WaitExit();
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->code, 1);
        EXPECT_THAT(p.Stderr(), HasSubstr(c.line));
    }
    fs::remove_all(dir);

    UdpSink a;
    start({{"WEXA_TARGETS", udpUrl(a)}});
    proxy->Signal(SIGHUP);
    const auto status = proxy->WaitExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->signal, SIGHUP);
}

}  // namespace
}  // namespace wexa::testing

namespace wexa::testing {
namespace {

// TARGETS_RESOLVE=all: the proxy runs in a mount namespace of its own with a hosts file bound
// over /etc/hosts, so one name stands for several loopback addresses without a name server;
// the test edits the file in place to change the answer.
class TargetsResolveTest : public ProxyFixture {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || std::system("/usr/bin/unshare --mount true 2>/dev/null") != 0) {
            GTEST_SKIP() << "cannot make a mount namespace here (needs root): "
                            "TARGETS_RESOLVE is not tested";
        }
        hosts = fs::temp_directory_path() / fmt::format("wexa-hosts-{}", ::getpid());
        launcher = {"/usr/bin/unshare",
                    "--mount",
                    "sh",
                    "-c",
                    "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
                    hosts.string()};
    }
    void TearDown() override {
        ProxyFixture::TearDown();
        std::error_code ignored;
        fs::remove(hosts, ignored);
    }
    void answer(const std::vector<std::string>& addresses) {
        std::ofstream out{hosts, std::ios::trunc};  // in place: the bind mount follows the inode
        out << "127.0.0.1 localhost\n";
        for (const auto& a : addresses) {
            out << a << " receivers.wexa.test\n";
        }
    }
    fs::path hosts;
};

// One name, three addresses: each is a target of its own in sorted order, and the rotation is
// k mod 3 over them; a new answer (one address gone, one added) is followed from the next
// look-up, a failing look-up keeps the last addresses, and the metrics name each address with
// the configured target beside it.
TEST_F(TargetsResolveTest, ANameStandsForEveryAddress) {
    const std::uint16_t port = FreeUdpPort();
    UdpSink two{"127.0.0.2", port};
    UdpSink three{"127.0.0.3", port};
    UdpSink four{"127.0.0.4", port};
    answer({"127.0.0.4", "127.0.0.2", "127.0.0.3"});
    const auto url = fmt::format("udp://receivers.wexa.test:{}", port);
    const auto metricsPort = FreeTcpPort();
    start({{"WEXA_TARGETS", url},
           {"TARGETS_RESOLVE", "all"},
           {"TARGETS_RESOLVE_SECONDS", "1"},
           {"METRICS_ADDR", fmt::format("127.0.0.1:{}", metricsPort)}});
    const auto sendTo = [&](UdpSink& sink, int k) {
        const auto before = sink.Packets().size();
        ASSERT_TRUE(SendUdp(udpPort, fmt::format("packet-{}", k)));
        ASSERT_TRUE(sink.WaitFor(before + 1)) << "packet " << k << "\n" << proxy->Stderr();
    };
    UdpSink* sorted[] = {&two, &three, &four};
    int k = 0;
    for (; k < 6; ++k) {
        sendTo(*sorted[k % 3], k);
    }
    auto metrics = HttpRequest("GET", "127.0.0.1", metricsPort, "/metrics").body;
    EXPECT_THAT(metrics, HasSubstr(fmt::format(
                             "wexa_proxy_target_sent_packets_total{{group=\"main\",target=\"udp://"
                             "127.0.0.3:{}\",proto=\"udp\",name=\"{}\"}} 2\n",
                             port, url)));

    answer({"127.0.0.3", "127.0.0.4"});
    ASSERT_EQ(waitLogCount(fmt::format("target name receivers.wexa.test stands for 127.0.0.3, "
                                       "127.0.0.4"),
                           1),
              1)
        << proxy->Stderr();
    UdpSink* after[] = {&three, &four};
    for (int i = 0; i < 4; ++i, ++k) {
        sendTo(*after[k % 2], k);
    }

    answer({});  // the name resolves to nothing: the last addresses stay
    ASSERT_EQ(
        waitLogCount("[error] target name receivers.wexa.test: lookup receivers.wexa.test", 1), 1)
        << proxy->Stderr();
    for (int i = 0; i < 2; ++i, ++k) {
        sendTo(*after[k % 2], k);
    }
    EXPECT_EQ(two.Packets().size(), 2U);
    metrics = HttpRequest("GET", "127.0.0.1", metricsPort, "/metrics").body;
    EXPECT_THAT(metrics, Not(HasSubstr("127.0.0.2")));
    EXPECT_THAT(metrics, HasSubstr("wexa_proxy_target_lookup_errors_total "));
    stopAndExpectCleanExit();
}

// A name that resolves to nothing at start is a start error with TARGETS_RESOLVE=all.
TEST_F(TargetsResolveTest, ANameWithoutAddressesAtStartStopsTheStart) {
    answer({});
    std::vector<std::string> args{launcher.begin() + 1, launcher.end()};
    args.emplace_back(binary);
    ProxyProcess p{args,
                   {{"WEXA_TARGETS", "udp://receivers.wexa.test:9"},
                    {"TARGETS_RESOLVE", "all"},
                    {"API_PORT", std::to_string(apiPort)}},
                   launcher.front()};
    const auto status = p.WaitExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 1);
    EXPECT_THAT(p.Stderr(), HasSubstr("config error: TARGETS_RESOLVE: lookup receivers.wexa.test"));
}

}  // namespace
}  // namespace wexa::testing
