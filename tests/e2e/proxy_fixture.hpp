#pragma once

// A fixture that starts the built proxy on free loopback ports and reads its statistics.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/http.hpp"
#include "support/net.hpp"
#include "support/process.hpp"

namespace wexa::testing {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto startTimeout = waitLimit;

// True once /proc shows a socket of this kind on the local port (UDP bound, TCP listening).
inline bool waitSocket(const std::vector<std::string>& tables, std::uint16_t port,
                       const char* state, std::chrono::milliseconds timeout = startTimeout) {
    const auto hexPort = fmt::format(":{:04X}", port);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& table : tables) {
            std::ifstream in{table};
            std::string line;
            while (std::getline(in, line)) {
                std::istringstream fields{line};
                std::string sl, local, remote, st;
                fields >> sl >> local >> remote >> st;
                if (local.size() > hexPort.size() &&
                    local.compare(local.size() - hexPort.size(), hexPort.size(), hexPort) == 0 &&
                    st == state) {
                    return true;
                }
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// One figure of the statistics document, or -1.
inline long long statFigure(const std::string& doc, const std::string& key) {
    std::smatch m;
    if (std::regex_search(doc, m, std::regex{"\"" + key + "\": (-?[0-9]+)"})) {
        return std::stoll(m[1]);
    }
    return -1;
}

// Datagrams the kernel dropped at the UDP socket bound to the local port: the last column
// of /proc/net/udp.
inline long long UdpDrops(std::uint16_t port) {
    const auto hexPort = fmt::format(":{:04X}", port);
    long long drops = 0;
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in{table};
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields{line};
            std::vector<std::string> columns{std::istream_iterator<std::string>{fields}, {}};
            if (columns.size() > 2 && columns[1].size() > hexPort.size() &&
                columns[1].ends_with(hexPort)) {
                drops += std::stoll(columns.back());
            }
        }
    }
    return drops;
}

// Waits until the sink holds `want` packets, less those its own full socket dropped (which the
// kernel counts), or the wait limit; returns how many it holds.
inline long long WaitArrivedOrDropped(const PacketCollector& sink, long long want) {
    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    for (;;) {
        const auto arrived = static_cast<long long>(sink.Packets().size());
        if (arrived + UdpDrops(sink.Port()) >= want ||
            std::chrono::steady_clock::now() > deadline) {
            return arrived;
        }
        std::this_thread::sleep_for(20ms);
    }
}

// The counters the proxy logs on its way out.
struct ExitCounters {
    long long received = 0;
    long long receiveErrors = 0;
    long long sent = 0;
    long long sendErrors = 0;
};

inline std::optional<ExitCounters> ExitCountersOf(const std::string& stderrText) {
    static const std::regex line{
        R"(packets at exit: (\d+) received, (\d+) receive errors, (\d+) sent, (\d+) send errors)"};
    std::smatch m;
    if (!std::regex_search(stderrText, m, line)) {
        return std::nullopt;
    }
    return ExitCounters{std::stoll(m[1]), std::stoll(m[2]), std::stoll(m[3]), std::stoll(m[4])};
}

// What the proxy wrote to standard output after its start-up summary: the summary ends with
// the debug line and the indented lines of the options that are set.
inline std::string AfterSummary(const std::string& out) {
    const auto debugLine = out.find("/debug/pprof\n");
    if (debugLine == std::string::npos) {
        return "";
    }
    auto at = debugLine + 13;
    while (at < out.size() && out[at] == '\t') {
        const auto end = out.find('\n', at);
        at = end == std::string::npos ? out.size() : end + 1;
    }
    return out.substr(at);
}

class ProxyFixture : public ::testing::Test {
protected:
    std::uint16_t udpPort = FreeUdpPort();
    std::uint16_t tcpPort = FreeTcpPort();
    std::uint16_t apiPort = FreeTcpPort();
    std::unique_ptr<ProxyProcess> proxy;
    // A program that starts the proxy given as its last argument, such as prlimit with a
    // lower open files limit; empty: the proxy is started directly.
    std::vector<std::string> launcher;
    // The proxy's executable: the built one unless a test runs a copy.
    std::string binary = WEXA_PROXY_BIN;
    // Sockets handed to the proxy as a service manager does (fds 3, 4, ..., LISTEN_FDS and
    // LISTEN_PID); empty: none. Not with a launcher.
    std::vector<int> listenFds;
    // Settings every start adds unless the test gives them itself: the mode a suite of tests
    // runs in (see InUdpModes).
    Environment modeSettings;

    // Starts the proxy on the fixture's ports with the given settings and waits until its
    // listeners and its API are up. A port taken by another test between picking and binding
    // ends the proxy with a fatal line: then it starts again on fresh ports.
    void start(const Environment& settings, bool waitUdp = true, bool waitTcp = true) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (attempt > 0) {
                udpPort = FreeUdpPort();
                tcpPort = FreeTcpPort();
                apiPort = FreeTcpPort();
            }
            Environment env = settings;
            for (const auto& [name, value] : modeSettings) {
                env.try_emplace(name, value);
            }
            env.try_emplace("LISTEN_UDP", std::to_string(udpPort));
            env.try_emplace("LISTEN_TCP", std::to_string(tcpPort));
            env.try_emplace("API_PORT", std::to_string(apiPort));
            env.try_emplace("API_IP", "127.0.0.1");
            env.try_emplace("TZ", "UTC");
            // Sanitizer builds: keep the test's sanitizer options for the child.
            for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
                if (const char* v = std::getenv(name)) {
                    env.try_emplace(name, v);
                }
            }
            if (launcher.empty()) {
                proxy = std::make_unique<ProxyProcess>(std::vector<std::string>{}, env, binary,
                                                       "/dev/null", listenFds);
            } else {
                std::vector<std::string> args{launcher.begin() + 1, launcher.end()};
                args.emplace_back(binary);
                proxy = std::make_unique<ProxyProcess>(args, env, launcher.front());
            }
            if (waitReady(waitUdp, waitTcp)) {
                return;
            }
            if (proxy->Stderr().find("in use") == std::string::npos) {
                break;
            }
        }
        FAIL() << "the proxy did not start:\n" << proxy->Stderr();
    }

    // True once the proxy subscribed to the signals (its API and TCP listeners are bound
    // by then) and its sockets show in /proc; false when it ended first.
    bool waitReady(bool waitUdp, bool waitTcp) {
        const auto deadline = std::chrono::steady_clock::now() + startTimeout;
        while (!proxy->WaitSignalsHandled({SIGINT, SIGQUIT, SIGTERM}, 20ms)) {
            if (proxy->WaitExit(20ms) || std::chrono::steady_clock::now() > deadline) {
                return false;
            }
        }
        const bool up =
            waitSocket({"/proc/net/tcp", "/proc/net/tcp6"}, apiPort, "0A") &&
            (!waitUdp || waitSocket({"/proc/net/udp"}, udpPort, "07")) &&
            (!waitTcp || waitSocket({"/proc/net/tcp", "/proc/net/tcp6"}, tcpPort, "0A"));
        // The UDP reader binds on a thread of its own: a failure there ends the process.
        return up && !proxy->WaitExit(50ms);
    }

    std::string statsDoc() { return HttpRequest("GET", "127.0.0.1", apiPort, "/stats").body; }

    // Polls the statistics until the figure reaches want; returns the last value seen.
    long long waitFigure(const std::string& key, long long want) {
        return waitFigureUntil(key, [want](long long got) { return got == want; });
    }
    // The same until the figure is at least least.
    long long waitFigureAtLeast(const std::string& key, long long least) {
        return waitFigureUntil(key, [least](long long got) { return got >= least; });
    }
    template <class Pred>
    long long waitFigureUntil(const std::string& key, Pred done) {
        long long got = -1;
        const auto deadline = std::chrono::steady_clock::now() + waitLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            got = statFigure(statsDoc(), key);
            if (done(got)) {
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        return got;
    }

    // How often `what` stands in the log once it stands there `want` times, or at the wait
    // limit. An error is counted before its line is written, so a figure that reached its
    // count does not mean that its lines have.
    long long waitLogCount(const std::string& what, long long want) {
        long long got = 0;
        const auto deadline = std::chrono::steady_clock::now() + waitLimit;
        for (;;) {
            const auto log = proxy->Stderr();
            got = 0;
            for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) {
                ++got;
            }
            if (got >= want || std::chrono::steady_clock::now() > deadline) {
                return got;
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    void stopAndExpectCleanExit() {
        proxy->Signal(SIGTERM);
        const auto status = proxy->WaitExit();
        ASSERT_TRUE(status.has_value()) << proxy->Stderr();
        EXPECT_EQ(status->code, 0) << proxy->Stderr();
    }

    void TearDown() override {
        if (proxy) {
            const auto err = proxy->Stderr();
            EXPECT_THAT(err, Not(HasSubstr("Sanitizer")));
            EXPECT_THAT(err, Not(HasSubstr("runtime error:")));
        }
    }
};

// How the UDP listener reads and sends: a suite that runs in each mode passes unchanged in
// each, since the one thing the fast path changes for a target is its source port.
struct UdpMode {
    const char* name;
    Environment settings;
};
inline void PrintTo(const UdpMode& mode, std::ostream* os) { *os << mode.name; }

inline const UdpMode udpModes[] = {
    {"Default", {}},
    {"FastPath", {{"UDP_FAST_PATH", "1"}}},
};

inline std::string UdpModeName(const ::testing::TestParamInfo<UdpMode>& info) {
    return info.param.name;
}

// A fixture whose tests run once per UDP mode (TEST_P, instantiated with udpModes):
// every start gets the mode's settings.
template <class Fixture>
class InUdpModes : public Fixture, public ::testing::WithParamInterface<UdpMode> {
protected:
    InUdpModes() { this->modeSettings = GetParam().settings; }
};

}  // namespace wexa::testing
