// The memory that TCP connections held open may take: TCP_HELD_MEMORY_MB bounds the bytes their
// buffers take, growth included, not only how many are let in; a packet longer than the whole
// budget is refused; what a crowd leaves behind goes back to the system; nothing within the
// budget is lost.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/proxy_fixture.hpp"

namespace wexa::testing {
namespace {

// The sanitizers' allocators keep freed memory in quarantine and shadow every byte: resident
// memory says nothing about the proxy's own there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool residentMemoryTells = false;
#else
constexpr bool residentMemoryTells = true;
#endif

constexpr std::size_t mib = 1 << 20;
constexpr std::size_t classBytes = 65536;  // the buffer each held connection leases at once

// A figure of /proc/PID/status in bytes ("VmRSS", "VmHWM": the resident set now and at its
// highest, which the kernel keeps, so no peak is missed between two looks).
long long procStatus(pid_t pid, const std::string& field) {
    std::ifstream in{fmt::format("/proc/{}/status", pid)};
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field + ":")) {
            return std::stoll(line.substr(field.size() + 1)) * 1024;
        }
    }
    return -1;
}

// The value of one sample of the exposition, or -1.
double metricSample(const std::string& text, const std::string& series) {
    const auto at = text.find("\n" + series + " ");
    return at == std::string::npos ? -1 : std::stod(text.substr(at + series.size() + 2));
}

class HeldMemoryTest : public ProxyFixture {
protected:
    std::uint16_t metricsPort = FreeTcpPort();

    void startWithBudget(long long budgetMib, const std::string& target) {
        start({{"WEXA_TARGETS", target},
               {"TCP_READ_TIMEOUT", "300"},
               {"TCP_HELD_MEMORY_MB", std::to_string(budgetMib)},
               {"METRICS_ADDR", fmt::format("127.0.0.1:{}", metricsPort)}},
              false);
    }

    double metric(const std::string& series) {
        return metricSample(HttpRequest("GET", "127.0.0.1", metricsPort, "/metrics").body, series);
    }

    // Watches the held connections' bytes from a thread of its own; the highest seen.
    class heldBytesWatch {
    public:
        explicit heldBytesWatch(HeldMemoryTest& test)
            : watcher{[this, &test] {
                  while (!done.load()) {
                      highest = std::max(highest.load(), test.metric("wexa_proxy_tcp_held_bytes"));
                      std::this_thread::sleep_for(2ms);
                  }
              }} {}
        ~heldBytesWatch() { Highest(); }
        double Highest() {
            done = true;
            if (watcher.joinable()) {
                watcher.join();
            }
            return highest.load();
        }

    private:
        std::atomic<bool> done{false};
        std::atomic<double> highest{0};
        std::thread watcher;
    };

    // Sends one packet in pieces with a pause after each, then closes its side and waits
    // until the proxy has closed the connection: read to its end, refused or timed out.
    // False when the proxy cut it off while it was still sending.
    bool sendInPieces(const std::string& packet, std::size_t piece,
                      std::chrono::milliseconds pause) {
        auto conn = ConnectTcp("127.0.0.1", tcpPort, 300s);
        if (!conn.Valid()) {
            return false;
        }
        for (std::size_t at = 0; at < packet.size(); at += piece) {
            const auto n = std::min(piece, packet.size() - at);
            if (::send(conn.Get(), packet.data() + at, n, MSG_NOSIGNAL) !=
                static_cast<ssize_t>(n)) {
                return false;
            }
            std::this_thread::sleep_for(pause);
        }
        ::shutdown(conn.Get(), SHUT_WR);
        char byte = 0;
        return ::recv(conn.Get(), &byte, 1, 0) == 0;
    }
};

// A crowd of senders of packets sixteen times the size of the buffer each leases at once,
// with four packets' worth of budget: the buffers stay within the budget plus the one packet
// that may always go on, the senders wait in the kernel meanwhile, and every packet arrives
// whole.
TEST_F(HeldMemoryTest, ACrowdOfLongPacketsStaysWithinTheBudgetAndLosesNothing) {
    TcpSink sink;
    constexpr long long budget = 4;
    constexpr int senders = 100;
    constexpr std::size_t packetBytes = mib;
    startWithBudget(budget, fmt::format("tcp://127.0.0.1:{}", sink.Port()));
    const auto idle = procStatus(proxy->Pid(), "VmRSS");

    std::vector<std::string> packets;
    for (int i = 0; i < senders; ++i) {
        std::string p = fmt::format("long-{:03}-", i);
        p.resize(packetBytes, static_cast<char>('a' + i % 26));
        packets.push_back(std::move(p));
    }
    heldBytesWatch watch{*this};
    std::atomic<int> whole{0};
    std::vector<std::thread> crowd;
    for (const auto& p : packets) {
        crowd.emplace_back([&, &p = p] {
            if (sendInPieces(p, 128 * 1024, 50ms)) {
                ++whole;
            }
        });
    }
    for (auto& t : crowd) {
        t.join();
    }
    EXPECT_EQ(whole.load(), senders);
    ASSERT_TRUE(sink.WaitFor(senders, 120s)) << sink.Packets().size();
    const double highest = watch.Highest();

    // Budget, plus the leader's packet, plus the 64 KiB buffer a connection leases at once.
    const double bound = budget * mib + packetBytes + classBytes;
    EXPECT_GT(highest, 0);
    EXPECT_LE(highest, bound);
    if (residentMemoryTells) {
        const auto peak = procStatus(proxy->Pid(), "VmHWM");
        EXPECT_LE(peak - idle, bound + 8 * mib) << "idle " << idle << ", peak " << peak;
    }
    std::vector<std::string> got;
    for (const auto& packet : sink.Packets()) {
        got.push_back(packet.bytes);
    }
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got.size(), packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_TRUE(got[i] == Rev1Packet("127.0.0.1", packets[i])) << i;
    }
    EXPECT_EQ(statFigure(statsDoc(), "ReceiveErrors"), 0);
    EXPECT_EQ(metric("wexa_proxy_tcp_held_bytes"), 0);
    stopAndExpectCleanExit();
}

// A packet longer than the whole budget could never be held: it is refused as soon as it has
// filled the budget, with a line that names the setting, and nothing of it is forwarded. A
// packet of exactly the budget still goes through.
TEST_F(HeldMemoryTest, APacketLongerThanTheBudgetIsRefusedOneOfItsSizeGoesThrough) {
    TcpSink sink;
    startWithBudget(1, fmt::format("tcp://127.0.0.1:{}", sink.Port()));
    const auto idle = procStatus(proxy->Pid(), "VmRSS");
    struct Case {
        std::size_t bytes;
        bool delivered;
    };
    const Case cases[] = {{mib, true}, {mib + 1, false}, {100 * mib, false}};
    std::size_t deliveredSoFar = 0;
    long long refusedSoFar = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::string packet = fmt::format("{}-", c.bytes);
        packet.resize(c.bytes, 'x');
        auto conn = ConnectTcp("127.0.0.1", tcpPort, 60s);
        ASSERT_TRUE(conn.Valid());
        sockaddr_in local{};
        socklen_t len = sizeof local;
        ::getsockname(conn.Get(), reinterpret_cast<sockaddr*>(&local), &len);
        std::size_t sent = 0;
        while (sent < packet.size()) {
            const auto n = ::send(conn.Get(), packet.data() + sent,
                                  std::min(packet.size() - sent, mib), MSG_NOSIGNAL);
            if (n <= 0) {
                break;  // refused: the proxy has reset the connection
            }
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(conn.Get(), SHUT_WR);
        char byte = 0;
        (void)::recv(conn.Get(), &byte, 1, 0);
        if (c.delivered) {
            EXPECT_EQ(sent, packet.size());
            ASSERT_TRUE(sink.WaitFor(++deliveredSoFar, 60s));
            EXPECT_TRUE(sink.Packets().back().bytes == Rev1Packet("127.0.0.1", packet));
        } else {
            ++refusedSoFar;
            const auto line = fmt::format(
                "[error] [receive error] TCP receive error: read tcp 127.0.0.1:{}: packet exceeds "
                "TCP_HELD_MEMORY_MB (1 MiB)",
                ntohs(local.sin_port));
            EXPECT_TRUE(proxy->WaitForStderr(line, 60s)) << proxy->Stderr();
            EXPECT_EQ(waitFigure("ReceiveErrors", refusedSoFar), refusedSoFar);
        }
    }
    EXPECT_EQ(statFigure(statsDoc(), "SentPackets"), 1);
    EXPECT_EQ(sink.Packets().size(), 1U);
    if (residentMemoryTells) {
        const auto peak = procStatus(proxy->Pid(), "VmHWM");
        EXPECT_LE(peak - idle, mib + classBytes + 8 * mib) << "idle " << idle << ", peak " << peak;
    }
    stopAndExpectCleanExit();
}

// A thousand connections hold a packet of 60 000 bytes each (a 64 KiB buffer apiece) and then
// leave: their memory goes back to the system, not into pools that keep it for good.
TEST_F(HeldMemoryTest, WhatACrowdOfHeldConnectionsTookGoesBackWhenItLeaves) {
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    constexpr int crowdSize = 1000;
    if (files.rlim_max < crowdSize + 200) {
        GTEST_SKIP() << "an open files limit of " << files.rlim_max << " is too low for the crowd";
    }
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    const auto unheard = FreeUdpPort();
    startWithBudget(256, fmt::format("udp://127.0.0.1:{}", unheard));
    const auto idle = procStatus(proxy->Pid(), "VmRSS");

    const std::string packet(60000, 'h');
    std::vector<UniqueFd> crowd;
    for (int i = 0; i < crowdSize; ++i) {
        auto conn = ConnectTcp("127.0.0.1", tcpPort);
        ASSERT_TRUE(conn.Valid()) << i;
        ASSERT_EQ(::send(conn.Get(), packet.data(), packet.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(packet.size()));
        crowd.push_back(std::move(conn));
    }
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (metric("wexa_proxy_tcp_held_bytes") < crowdSize * classBytes &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(metric("wexa_proxy_tcp_held_bytes"), crowdSize * classBytes);
    const auto held = procStatus(proxy->Pid(), "VmRSS");
    crowd.clear();  // each closes: its packet goes out

    EXPECT_EQ(waitFigure("ReceivedPackets", crowdSize), crowdSize);
    EXPECT_EQ(waitFigure("EnvelsInLease", 0), 0);
    EXPECT_EQ(metric("wexa_proxy_tcp_held_bytes"), 0);
    if (residentMemoryTells) {
        // What stays: at most 2 MiB of idle buffers of the largest class in its pool, and the
        // allocator's caches of the connections' small bookkeeping.
        const auto after = procStatus(proxy->Pid(), "VmRSS");
        EXPECT_GE(held - idle, crowdSize * classBytes) << "idle " << idle << ", held " << held;
        EXPECT_LE(after - idle, 8 * mib) << "idle " << idle << ", after " << after;
    }
    stopAndExpectCleanExit();
}

}  // namespace
}  // namespace wexa::testing
