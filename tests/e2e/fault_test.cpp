// The built proxy under faults: a target that takes nothing, targets that refuse or do not
// listen, a process out of file descriptors, a stop under load, and garbage on every port.
// What must hold each time: no crash, every accepted packet accounted for, nothing left
// leased, and the API still answering.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <optional>
#include <random>

#include "e2e/proxy_fixture.hpp"

namespace wexa::testing {
namespace {

// Descriptors the process has open.
int openFds(pid_t pid) {
    const std::filesystem::path dir{fmt::format("/proc/{}/fd", pid)};
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator{dir, ec};
         !ec && it != std::filesystem::directory_iterator{}; it.increment(ec)) {
        ++n;
    }
    return n;
}

// Waits until the process has at most `most` descriptors open and returns the count then. An
// API connection of the test's last request may still be closing for a moment.
int waitFdsAtMost(pid_t pid, int most) {
    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    int n = openFds(pid);
    while (n > most && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        n = openFds(pid);
    }
    return n;
}

// User plus system CPU time of the process, in clock ticks.
long long cpuTicks(pid_t pid) {
    std::ifstream in{fmt::format("/proc/{}/stat", pid)};
    std::string text{std::istreambuf_iterator<char>{in}, {}};
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream fields{text.substr(close + 2)};
    std::string field;
    long long utime = 0;
    long long stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) {
            utime = std::stoll(field);
        } else if (i == 15) {
            stime = std::stoll(field);
        }
    }
    return utime + stime;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    return sin;
}

// A TCP target on 127.0.0.1 that takes no connection: its listen queue (backlog 0) holds a
// connection nobody accepts, so the kernel drops further SYNs and a connect waits out the
// system's retries. Recover() starts accepting; each connection read to its end is a packet.
class StalledTcpTarget : public PacketCollector {
public:
    StalledTcpTarget() {
        sock.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        auto sin = loopback(0);
        socklen_t len = sizeof sin;
        if (::bind(sock.Get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
            ::listen(sock.Get(), 0) != 0 ||
            ::getsockname(sock.Get(), reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
            throw std::runtime_error("stalled target: cannot listen");
        }
        port = ntohs(sin.sin_port);
        // Two connections: the first fills the queue, the second's SYN is dropped already.
        for (int i = 0; i < 2; ++i) {
            UniqueFd filler{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
            auto to = loopback(port);
            ::connect(filler.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
            fillers.push_back(std::move(filler));
        }
    }
    ~StalledTcpTarget() { stop(); }

    // True when a new connection cannot complete within the wait: the queue is full.
    bool Stalled(std::chrono::milliseconds wait = 300ms) {
        UniqueFd probe{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
        auto to = loopback(port);
        if (::connect(probe.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
            return false;
        }
        pollfd p{probe.Get(), POLLOUT, 0};
        return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
    }

    void Recover() {
        // A longer queue, or the SYNs that come back at the same moment would crowd each
        // other out again.
        ::listen(sock.Get(), 128);
        fillers.clear();  // they hold nothing: their connections read as empty and are skipped
        collector = std::thread{[this] { run(); }};
    }

private:
    void run() {
        for (;;) {
            pollfd p[2] = {{sock.Get(), POLLIN, 0}, {wake.ReadFd(), POLLIN, 0}};
            if (::poll(p, 2, 1000) < 0 || (p[1].revents & POLLIN) != 0) {
                return;
            }
            if ((p[0].revents & POLLIN) == 0) {
                continue;
            }
            UniqueFd conn{::accept4(sock.Get(), nullptr, nullptr, SOCK_CLOEXEC)};
            if (conn.Get() < 0) {
                continue;
            }
            timeval tv{5, 0};
            ::setsockopt(conn.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::string bytes;
            char chunk[65536];
            for (;;) {
                const auto n = ::recv(conn.Get(), chunk, sizeof chunk, 0);
                if (n <= 0) {
                    break;
                }
                bytes.append(chunk, static_cast<std::size_t>(n));
            }
            if (!bytes.empty()) {
                add(Packet{std::move(bytes), ""});
            }
        }
    }

    std::vector<UniqueFd> fillers;
};

class FaultTest : public ProxyFixture {
protected:
    // 128 descriptors: a reserve of 32, then room for 48 held connections and 48 waiting
    // TCP sends.
    static constexpr int lowOpenFiles = 128;
    static constexpr int budgetPerKind = 48;

    void withLowOpenFilesLimit() {
        launcher = {"/usr/bin/prlimit", fmt::format("--nofile={}", lowOpenFiles)};
    }
};

// The faults that come in over UDP run in both UDP modes; the ones of the TCP listener's
// descriptors and memory (FaultTest) once.
class UdpFaultTest : public InUdpModes<FaultTest> {};
INSTANTIATE_TEST_SUITE_P(UdpModes, UdpFaultTest, ::testing::ValuesIn(udpModes), UdpModeName);

TEST_P(UdpFaultTest, StalledTcpTargetHoldsUpNeitherTheMirrorNorTheDescriptors) {
    StalledTcpTarget stalled;
    ASSERT_TRUE(stalled.Stalled());
    UdpSink mirror;
    withLowOpenFilesLimit();
    start({{"WEXA_TARGETS", fmt::format("tcp://127.0.0.1:{}", stalled.Port())},
           {"WEXA_MIRROR_TARGETS", fmt::format("udp://127.0.0.1:{}", mirror.Port())}});
    // More packets than the proxy has descriptors: without a bound the waiting sends would
    // take them all, and the mirror's sends would fail for want of a socket.
    constexpr int packets = 2 * lowOpenFiles;
    for (int k = 0; k < packets; ++k) {
        ASSERT_TRUE(SendUdp(udpPort, fmt::format("stalled-{:03}", k)));
        std::this_thread::sleep_for(2ms);  // pacing, so the mirror's socket keeps up
    }
    // Every packet reaches the mirror while the main target takes nothing.
    EXPECT_TRUE(mirror.WaitFor(packets)) << mirror.Packets().size();
    // The sends past the budget fail at once and are counted; the rest wait on the target.
    constexpr int refused = packets - budgetPerKind;
    EXPECT_EQ(waitFigure("SendErrors", refused), refused) << proxy->Stderr();
    EXPECT_EQ(waitLogCount("too many connections in progress", refused), refused);
    EXPECT_EQ(waitFigure("EnvelsInLease", budgetPerKind), budgetPerKind);

    // The target recovers: the waiting sends get through at their next SYN, and nothing stays
    // leased.
    stalled.Recover();
    EXPECT_TRUE(stalled.WaitFor(budgetPerKind)) << stalled.Packets().size();
    EXPECT_EQ(waitFigure("EnvelsInLease", 0), 0);
    EXPECT_EQ(waitFigure("SentPackets", packets + budgetPerKind), packets + budgetPerKind);
    EXPECT_EQ(stalled.Packets().size(), static_cast<std::size_t>(budgetPerKind));
    stopAndExpectCleanExit();
}

TEST_P(UdpFaultTest, RefusingAndUnheardTargetsUnderASteadyFlowLeakNothing) {
    const auto refusing = RefusingTcpPort();
    const auto unheard = FreeUdpPort();
    start({{"WEXA_TARGETS", fmt::format("tcp://127.0.0.1:{}", refusing)},
           {"WEXA_MIRROR_TARGETS", fmt::format("udp://127.0.0.1:{}", unheard)}});
    const auto flow = [&](int from, int to) {
        for (int k = from; k < to; ++k) {
            ASSERT_TRUE(SendUdp(udpPort, fmt::format("steady-{:05}", k)));
            if (k % 50 == 0) {
                std::this_thread::sleep_for(1ms);
            }
        }
        ASSERT_EQ(waitFigure("ReceivedPackets", to), to);
        ASSERT_EQ(waitFigure("EnvelsInLease", 0), 0);
    };
    // A full batch at once: while the proxy is stopped the datagrams wait in its socket, and
    // the fast path's reader takes the most one receive can. Its cache then holds what any
    // batch needs, so what follows needs nothing new however the flow falls into batches.
    constexpr int warmUp = 2 * 64;
    proxy->Signal(SIGSTOP);
    for (int k = 0; k < warmUp; ++k) {
        ASSERT_TRUE(SendUdp(udpPort, fmt::format("warmup-{:05}", k)));
    }
    proxy->Signal(SIGCONT);
    // A first round settles the pools and the descriptors; the second must not add to them.
    flow(warmUp, warmUp + 500);
    const auto doc = statsDoc();
    const auto fds = openFds(proxy->Pid());
    const auto envels = statFigure(doc, "EnvelsAllocated");
    const auto bytes = statFigure(doc, "BytesAllocatedCumul");
    constexpr int packets = warmUp + 3000;
    flow(warmUp + 500, packets);

    // Each TCP send is refused and counted; each UDP send leaves, unheard, and counts as sent.
    EXPECT_EQ(waitFigure("SendErrors", packets), packets);
    EXPECT_EQ(waitFigure("SentPackets", packets), packets);
    EXPECT_EQ(
        waitLogCount(
            fmt::format("[error] [send error] cannot dial TCP endpoint '127.0.0.1:{}': ", refusing),
            packets),
        packets);
    EXPECT_THAT(statsDoc(), HasSubstr("cannot dial TCP endpoint"));
    EXPECT_LE(waitFdsAtMost(proxy->Pid(), fds), fds);
    const auto after = statsDoc();
    EXPECT_EQ(statFigure(after, "EnvelsAllocated"), envels);
    EXPECT_EQ(statFigure(after, "BytesAllocatedCumul"), bytes);
    stopAndExpectCleanExit();
}

TEST_F(FaultTest, OutOfDescriptorsTheProxyKeepsServingAndRecovers) {
    UdpSink sink;
    withLowOpenFilesLimit();
    start({{"WEXA_TARGETS", fmt::format("udp://127.0.0.1:{}", sink.Port())},
           {"TCP_READ_TIMEOUT", "120"}});
    const auto idleFds = openFds(proxy->Pid());

    // More idle senders than the proxy has descriptors: it holds what its budget allows and
    // leaves the rest waiting in the kernel's queue.
    constexpr int idle = 150;
    std::vector<UniqueFd> conns;
    for (int i = 0; i < idle; ++i) {
        auto conn = ConnectTcp("127.0.0.1", tcpPort);
        ASSERT_GE(conn.Get(), 0) << i;
        conns.push_back(std::move(conn));
    }
    ASSERT_TRUE(proxy->WaitForStderr(
        fmt::format("TCP listener on ':{}' waits: {} connections open", tcpPort, budgetPerKind)))
        << proxy->Stderr();

    // UDP and the API still have descriptors to work with, and the waiting listener does not
    // spin.
    const auto ticks = cpuTicks(proxy->Pid());
    constexpr int udpPackets = 20;
    for (int k = 0; k < udpPackets; ++k) {
        ASSERT_TRUE(SendUdp(udpPort, fmt::format("udp-{:02}", k)));
    }
    EXPECT_TRUE(sink.WaitFor(udpPackets)) << sink.Packets().size();
    EXPECT_EQ(HttpRequest("GET", "127.0.0.1", apiPort, "/stats").status, 200);
    std::this_thread::sleep_for(2s);
    // Two seconds of a spinning loop would be 200 ticks; a waiting one costs next to none.
    EXPECT_LT(cpuTicks(proxy->Pid()) - ticks, 50);

    // The senders finish: every connection, held or queued, becomes a packet.
    for (int i = 0; i < idle; ++i) {
        const auto bytes = fmt::format("idle-{:03}", i);
        ASSERT_EQ(::send(conns[static_cast<std::size_t>(i)].Get(), bytes.data(), bytes.size(),
                         MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
        conns[static_cast<std::size_t>(i)].Reset();
    }
    EXPECT_TRUE(sink.WaitFor(udpPackets + idle)) << sink.Packets().size();
    EXPECT_EQ(waitFigure("EnvelsInLease", 0), 0);
    EXPECT_EQ(waitFigure("ReceiveErrors", 0), 0);
    EXPECT_LE(waitFdsAtMost(proxy->Pid(), idleFds), idleFds);
    stopAndExpectCleanExit();
}

// Idle clients on the API port and on the TCP listener, each crowd twice the process's whole
// descriptor limit: forwarding goes on without a send error, the API answers throughout, the
// proxy stays up, and the descriptors return to their idle figure once the crowd leaves.
TEST_F(FaultTest, IdleFloodOnTheApiAndTcpPortsTakesNothingForwardingNeeds) {
    UdpSink sink;
    withLowOpenFilesLimit();
    start({{"WEXA_TARGETS", fmt::format("udp://127.0.0.1:{}", sink.Port())},
           {"TCP_READ_TIMEOUT", "120"}});
    const auto idleFds = openFds(proxy->Pid());

    constexpr int crowd = 2 * lowOpenFiles;
    std::vector<UniqueFd> flood;
    for (int i = 0; i < crowd; ++i) {
        for (const auto port : {apiPort, tcpPort}) {
            auto conn = ConnectTcp("127.0.0.1", port);
            ASSERT_TRUE(conn.Valid()) << i;
            flood.push_back(std::move(conn));
        }
        if (i % 32 == 31) {
            // Forwarding and the API, while the crowd grows.
            ASSERT_TRUE(SendUdp(udpPort, fmt::format("during-{:03}", i)));
            EXPECT_EQ(HttpRequest("GET", "127.0.0.1", apiPort, "/stats").status, 200) << i;
        }
    }
    constexpr int during = crowd / 32;
    constexpr int udpPackets = 100;
    for (int k = 0; k < udpPackets; ++k) {
        ASSERT_TRUE(SendUdp(udpPort, fmt::format("udp-{:03}", k)));
    }
    EXPECT_TRUE(sink.WaitFor(during + udpPackets)) << sink.Packets().size();
    // A send is counted once its write has returned, which may be after the sink has its packet.
    EXPECT_EQ(waitFigure("SentPackets", during + udpPackets), during + udpPackets);
    EXPECT_EQ(statFigure(statsDoc(), "SendErrors"), 0) << proxy->Stderr();
    EXPECT_LE(openFds(proxy->Pid()), lowOpenFiles);
    EXPECT_FALSE(proxy->WaitExit(10ms).has_value());

    // The crowd leaves. The TCP listener's connections end without data: empty packets, which
    // the splitter refuses.
    flood.clear();
    EXPECT_EQ(waitFigure("ReceivedPackets", during + udpPackets + crowd),
              during + udpPackets + crowd);
    EXPECT_EQ(waitFigure("EnvelsInLease", 0), 0);
    EXPECT_LE(waitFdsAtMost(proxy->Pid(), idleFds), idleFds);
    EXPECT_EQ(statFigure(statsDoc(), "SendErrors"), 0);
    stopAndExpectCleanExit();
}

// Held connections stop at their budget of buffer bytes as they do at their descriptor
// budget: the listener waits, the senders wait in the kernel's queue, nothing is lost.
TEST_F(FaultTest, HeldConnectionsStopAtTheirMemoryBudgetAndLoseNothing) {
    UdpSink sink;
    start({{"WEXA_TARGETS", fmt::format("udp://127.0.0.1:{}", sink.Port())},
           {"TCP_READ_TIMEOUT", "120"},
           {"TCP_HELD_MEMORY_MB", "1"}});
    EXPECT_THAT(proxy->Stdout(), HasSubstr("\tTCP held connections' buffers at most (MiB): 1\n"));
    constexpr int heldAtMost = 16;  // 1 MiB of 65536-byte buffers
    constexpr int senders = 40;
    std::vector<UniqueFd> conns;
    for (int i = 0; i < senders; ++i) {
        auto conn = ConnectTcp("127.0.0.1", tcpPort);
        ASSERT_TRUE(conn.Valid()) << i;
        const auto first = fmt::format("held-{:02}-", i);
        ASSERT_EQ(::send(conn.Get(), first.data(), first.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(first.size()));
        conns.push_back(std::move(conn));
    }
    ASSERT_TRUE(proxy->WaitForStderr(
        fmt::format("TCP listener on ':{}' waits: {} connections open hold {} bytes of buffers, "
                    "the most TCP_HELD_MEMORY_MB (1) leaves room for",
                    tcpPort, heldAtMost, heldAtMost * 65536)))
        << proxy->Stderr();
    EXPECT_EQ(statFigure(statsDoc(), "BytesInLease"), heldAtMost * 65536);

    // The senders finish: every connection, held or queued, becomes its packet.
    for (int i = 0; i < senders; ++i) {
        auto& conn = conns[static_cast<std::size_t>(i)];
        ASSERT_EQ(::send(conn.Get(), "end", 3, MSG_NOSIGNAL), 3);
        conn.Reset();
    }
    ASSERT_TRUE(sink.WaitFor(senders)) << sink.Packets().size();
    std::vector<std::string> got;
    for (const auto& packet : sink.Packets()) {
        got.push_back(packet.bytes);
    }
    std::sort(got.begin(), got.end());
    for (int i = 0; i < senders; ++i) {
        EXPECT_EQ(got.at(static_cast<std::size_t>(i)),
                  Rev1Packet("127.0.0.1", fmt::format("held-{:02}-end", i)));
    }
    EXPECT_EQ(waitFigure("BytesInLease", 0), 0);
    EXPECT_EQ(statFigure(statsDoc(), "ReceiveErrors"), 0);
    stopAndExpectCleanExit();
}

TEST_P(UdpFaultTest, StopUnderLoadAccountsForEveryReceivedPacket) {
    UdpSink sink;
    start({{"WEXA_TARGETS", fmt::format("udp://127.0.0.1:{}", sink.Port())}});
    // Load that outlasts any stop: the generator is killed by its process id at the end.
    ProxyProcess gen{{"gen", "-to", fmt::format("udp://127.0.0.1:{}", udpPort), "-n", "100000000",
                      "-size", "100", "-rate", "50000", "-secs", "300"},
                     {},
                     WEXA_SINK_BIN};
    // The load has reached the proxy, however fast this machine forwards it.
    const auto first = waitFigureAtLeast("ReceivedPackets", 1000);
    ASSERT_GE(first, 1000) << proxy->Stderr();
    std::this_thread::sleep_for(500ms);
    proxy->Signal(SIGTERM);
    const auto status = proxy->WaitExit();
    ASSERT_TRUE(status.has_value()) << proxy->Stderr();
    EXPECT_EQ(status->code, 0) << proxy->Stderr();

    const auto counters = ExitCountersOf(proxy->Stderr());
    ASSERT_TRUE(counters.has_value()) << proxy->Stderr();
    EXPECT_GE(counters->received, first);
    EXPECT_EQ(counters->receiveErrors, 0);
    // Every packet counted as received is at the sink (or was dropped by the sink's own full
    // socket, which the kernel counts), or is a counted send error.
    const auto expectAtSink = counters->received - counters->sendErrors;
    const auto atSink = WaitArrivedOrDropped(sink, expectAtSink);
    EXPECT_EQ(atSink + UdpDrops(sink.Port()), expectAtSink)
        << "at the sink " << atSink << ", dropped by its socket " << UdpDrops(sink.Port());
    EXPECT_EQ(counters->sent, counters->received - counters->sendErrors);
    EXPECT_THAT(proxy->Stderr(), Not(HasSubstr("still in flight")));
}

// A send that never ends holds the stop for the grace period only: then the proxy says what it
// did not send and exits with status 0.
TEST_F(FaultTest, AStopWaitsForSendsInFlightFiveSecondsAtMost) {
    const UnansweredTcpPort stalled;
    ASSERT_TRUE(stalled.Stalled());
    start({{"WEXA_TARGETS", fmt::format("tcp://127.0.0.1:{}", stalled.Port())}});
    ASSERT_TRUE(SendUdp(udpPort, "never sent"));
    ASSERT_EQ(waitFigure("EnvelsInLease", 1), 1);  // its send waits for the connection
    const auto signalled = std::chrono::steady_clock::now();
    proxy->Signal(SIGTERM);
    const auto status = proxy->WaitExit();
    ASSERT_TRUE(status.has_value()) << proxy->Stderr();
    EXPECT_EQ(status->code, 0) << proxy->Stderr();
    EXPECT_GE(std::chrono::steady_clock::now() - signalled, 5s);
    EXPECT_THAT(proxy->Stderr(), HasSubstr("1 packets still in flight after 5 s were not sent\n"));
    const auto counters = ExitCountersOf(proxy->Stderr());
    ASSERT_TRUE(counters.has_value()) << proxy->Stderr();
    EXPECT_EQ(counters->received, 1);
    EXPECT_EQ(counters->sent + counters->sendErrors, 0);
}

// Random bytes shaped to reach the header checks often: a third start with "WEX" and a
// revision byte, a few are short, one in eight is large.
class garbageMaker {
public:
    explicit garbageMaker(std::uint64_t seed) : rng{seed} {
        std::uniform_int_distribution<int> byte{0, 255};
        noise.resize(65536);
        for (auto& c : noise) {
            c = static_cast<char>(byte(rng));
        }
    }

    std::string_view Next(std::size_t maxSize) {
        const auto pick = std::uniform_int_distribution<int>{0, 7}(rng);
        const std::size_t size = pick == 0
                                     ? std::uniform_int_distribution<std::size_t>{0, maxSize}(rng)
                                     : std::uniform_int_distribution<std::size_t>{0, 300}(rng);
        const auto at = std::uniform_int_distribution<std::size_t>{0, noise.size() - size}(rng);
        out.assign(noise, at, std::min(size, noise.size() - at));
        if (pick % 3 == 0 && out.size() >= 4) {
            static constexpr char revisions[] = {0x01, 0x41, 0x02, 0x00, 0x7f};
            out.replace(0, 4, "WEX");
            out[3] = revisions[std::uniform_int_distribution<std::size_t>{0, 4}(rng)];
        }
        return out;
    }

    std::mt19937_64& Rng() { return rng; }

private:
    std::mt19937_64 rng;
    std::string noise;
    std::string out;
};

// How many garbage datagrams: a million unless WEXA_GARBAGE_DATAGRAMS says otherwise.
long long garbageDatagrams() {
    if (const char* v = std::getenv("WEXA_GARBAGE_DATAGRAMS")) {
        return std::stoll(v);
    }
    return 1'000'000;
}

TEST_P(UdpFaultTest, GarbageOnEveryPortCrashesNothingAndLeaksNothing) {
    // The target: a socket that never reads; what the proxy sends there is dropped by it.
    UniqueFd discard{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    auto sin = loopback(0);
    socklen_t len = sizeof sin;
    ASSERT_EQ(::bind(discard.Get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    ASSERT_EQ(::getsockname(discard.Get(), reinterpret_cast<sockaddr*>(&sin), &len), 0);
    start({{"WEXA_TARGETS", fmt::format("udp://127.0.0.1:{}", ntohs(sin.sin_port))},
           {"TCP_READ_TIMEOUT", "2"}});

    const auto seed = std::random_device{}();
    SCOPED_TRACE(fmt::format("seed {}", seed));
    garbageMaker garbage{seed};

    // Datagrams of 0 to 65507 bytes, sent in batches as fast as the socket takes them.
    UniqueFd out{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    auto to = loopback(udpPort);
    ASSERT_EQ(::connect(out.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const auto datagrams = garbageDatagrams();
    for (long long k = 0; k < datagrams; ++k) {
        const auto bytes = garbage.Next(65507);
        ::send(out.Get(), bytes.data(), bytes.size(), 0);
    }

    // Streams: random bytes in random pieces, each ended by a close, a reset or silence.
    std::vector<UniqueFd> silent;
    for (int k = 0; k < 1000; ++k) {
        auto conn = ConnectTcp("127.0.0.1", tcpPort);
        ASSERT_GE(conn.Get(), 0);
        const auto pieces = std::uniform_int_distribution<int>{0, 3}(garbage.Rng());
        for (int p = 0; p < pieces; ++p) {
            const auto bytes = garbage.Next(40000);
            ::send(conn.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        }
        switch (std::uniform_int_distribution<int>{0, 9}(garbage.Rng())) {
            case 0: {  // reset instead of an orderly close
                linger lg{1, 0};
                ::setsockopt(conn.Get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
                break;
            }
            case 1:  // left open until the read deadline cuts it off
                silent.push_back(std::move(conn));
                break;
            default:
                break;
        }
    }

    // Malformed HTTP: each request gets an answer or a closed connection, never a crash.
    const std::vector<std::string> malformed = {
        "\r\n\r\n",
        "GET\r\n\r\n",
        "GET /stats HTTP/9.9\r\n\r\n",
        "GET /stats HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
        "POST /conf/verbose HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        "PUT /conf/tcp-read-timeout HTTP/1.1\r\nContent-Length: 5\r\n\r\n\x00\x01\x02\x03\x04",
        "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n",
        "GET /stats HTTP/1.1\r\n" + std::string(100000, 'X') + ": y\r\n\r\n",
        std::string("G\0T /stats HTTP/1.1\r\n\r\n", 23),
        "GET /stats HTTP/1.1\r\nHost: a\r\n",  // never finished
    };
    std::vector<std::string> requests = malformed;
    for (int k = 0; k < 200; ++k) {
        requests.emplace_back(garbage.Next(3000));
    }
    for (const auto& request : requests) {
        auto conn = ConnectTcp("127.0.0.1", apiPort);
        ASSERT_GE(conn.Get(), 0);
        ::send(conn.Get(), request.data(), request.size(), MSG_NOSIGNAL);
        ::shutdown(conn.Get(), SHUT_WR);
        pollfd p{conn.Get(), POLLIN, 0};
        ::poll(&p, 1, 2000);
    }

    // Still there, still answering, and everything returned to the pools.
    EXPECT_FALSE(proxy->WaitExit(0ms).has_value()) << proxy->Stderr();
    silent.clear();
    EXPECT_EQ(HttpRequest("GET", "127.0.0.1", apiPort, "/stats").status, 200);
    EXPECT_GT(statFigure(statsDoc(), "ReceivedPackets"), 0);
    EXPECT_EQ(waitFigure("EnvelsInLease", 0), 0);
    EXPECT_EQ(waitFigure("BytesInLease", 0), 0);
    stopAndExpectCleanExit();
}

}  // namespace
}  // namespace wexa::testing
