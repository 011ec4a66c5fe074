// The built proxy started the way systemd's socket activation starts it: the test opens the
// listening sockets, hands them over as fds 3 and 4 with LISTEN_FDS and LISTEN_PID, and
// restarts the proxy on them in the middle of a stream of datagrams and connections.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/proxy_fixture.hpp"

namespace wexa::testing {
namespace {

// A socket on 127.0.0.1 (or ::1) with a free port, read back into port.
UniqueFd loopbackSocket(int type, std::uint16_t& port, IpFamily family = IpFamily::v4) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == IpFamily::v4) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *sin;
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_addr = in6addr_loopback;
        len = sizeof *sin6;
    }
    UniqueFd sock{::socket(ss.ss_family, type | SOCK_CLOEXEC, 0)};
    EXPECT_TRUE(sock.Valid());
    EXPECT_EQ(::bind(sock.Get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
    ::getsockname(sock.Get(), reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(family == IpFamily::v4 ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return sock;
}

// A UDP socket whose queue holds the whole stream while no proxy reads it.
UniqueFd boundUdp(std::uint16_t& port) {
    auto sock = loopbackSocket(SOCK_DGRAM, port);
    int size = 8 * 1024 * 1024;
    if (::setsockopt(sock.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        ::setsockopt(sock.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    return sock;
}

// IPv6, as systemd's ListenStream= with a port alone makes it.
UniqueFd listeningTcp(std::uint16_t& port) {
    auto sock = loopbackSocket(SOCK_STREAM, port, IpFamily::v6);
    EXPECT_EQ(::listen(sock.Get(), SOMAXCONN), 0);
    return sock;
}

// The packets a proxy received, from its last log line but one.
int receivedAtExit(const std::string& log) {
    std::smatch m;
    if (!std::regex_search(log, m, std::regex{"packets at exit: ([0-9]+) received"})) {
        return -1;
    }
    return std::stoi(m[1]);
}

class SocketActivationTest : public ProxyFixture {};

TEST_F(SocketActivationTest, ARestartOnTheSameSocketsLosesNoDatagramAndNoConnection) {
    TcpSink sink;
    const auto udpSock = boundUdp(udpPort);
    const auto tcpSock = listeningTcp(tcpPort);
    listenFds = {udpSock.Get(), tcpSock.Get()};
    const Environment settings{{"WEXA_TARGETS", fmt::format("tcp://127.0.0.1:{}", sink.Port())}};
    start(settings);
    ASSERT_TRUE(proxy->WaitForStderr(fmt::format(
        "socket activation: listening sockets handed over: udp :{}, tcp :{}", udpPort, tcpPort)))
        << proxy->Stderr();

    // Paced streams that go on through the stop, the gap and the second start: they end only
    // once the second proxy has forwarded some of them, however fast this machine is.
    constexpr int most = 20000;  // each stream's bound
    std::atomic<bool> enough{false};
    std::atomic<int> udpSent{0};
    std::atomic<int> tcpSent{0};
    std::thread udpSender{[&] {
        for (int i = 0; i < most && !enough; ++i) {
            EXPECT_TRUE(SendUdp(udpPort, fmt::format("u{:05}", i)));
            ++udpSent;
            std::this_thread::sleep_for(2ms);
        }
    }};
    std::thread tcpSender{[&] {
        for (int i = 0; i < most && !enough; ++i) {
            EXPECT_TRUE(SendTcp("::1", tcpPort, fmt::format("t{:05}", i)));
            ++tcpSent;
            std::this_thread::sleep_for(8ms);
        }
    }};

    // The first proxy stops in the middle of the stream.
    EXPECT_TRUE(sink.WaitFor(100));
    stopAndExpectCleanExit();
    const auto firstLog = proxy->Stderr();
    // The senders go on while no proxy runs: the kernel queues into the test's sockets.
    const int sentAtStop = udpSent + tcpSent;
    const auto gapDeadline = std::chrono::steady_clock::now() + waitLimit;
    while (udpSent + tcpSent < sentAtStop + 40 && std::chrono::steady_clock::now() < gapDeadline) {
        std::this_thread::sleep_for(5ms);
    }
    const auto firstSent = sink.Packets().size();
    start(settings);
    // What waited in the sockets and then some of the stream, before the stream ends.
    EXPECT_TRUE(sink.WaitFor(static_cast<std::size_t>(sentAtStop + 40 + 100)))
        << sink.Packets().size();
    enough = true;
    udpSender.join();
    tcpSender.join();
    const int datagrams = udpSent;
    const int connections = tcpSent;
    EXPECT_LT(firstSent, static_cast<std::size_t>(datagrams + connections));

    EXPECT_TRUE(sink.WaitFor(static_cast<std::size_t>(datagrams + connections)))
        << sink.Packets().size();
    stopAndExpectCleanExit();
    std::map<std::string, int> seen;
    for (const auto& p : sink.Packets()) {
        ASSERT_GE(p.bytes.size(), 8u);
        ++seen[p.bytes.substr(8)];
        if (p.bytes[8] == 'u') {
            EXPECT_EQ(p.bytes.substr(0, 8), Rev1Packet("127.0.0.1", ""));
        }
    }
    for (int i = 0; i < datagrams; ++i) {
        EXPECT_EQ(seen[fmt::format("u{:05}", i)], 1) << "datagram " << i;
    }
    for (int i = 0; i < connections; ++i) {
        EXPECT_EQ(seen[fmt::format("t{:05}", i)], 1) << "connection " << i;
    }
    EXPECT_EQ(sink.Packets().size(), static_cast<std::size_t>(datagrams + connections));
    // Each proxy read only packets: nothing twice, and no empty reads of a socket that the
    // first one left shut down.
    EXPECT_EQ(receivedAtExit(firstLog) + receivedAtExit(proxy->Stderr()), datagrams + connections)
        << firstLog << proxy->Stderr();
}

// A socket the service manager opened for a port the settings do not name would take
// packets that no listener reads: the proxy refuses to start.
TEST_F(SocketActivationTest, ASocketForAPortNotConfiguredEndsTheStart) {
    struct Case {
        const char* name;
        int type;
        bool listen;
        const char* want;  // after "socket activation: descriptor 3 (PROTO port N) "
    };
    const Case cases[] = {
        {"UDP port not in LISTEN_UDP", SOCK_DGRAM, false, "matches no port of LISTEN_UDP ({})"},
        {"TCP port not in LISTEN_TCP", SOCK_STREAM, true, "matches no port of LISTEN_TCP ({})"},
        {"TCP socket that does not listen", SOCK_STREAM, false, "is not listening"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint16_t handedPort = 0;
        auto sock = loopbackSocket(c.type, handedPort);
        if (c.listen) {
            ASSERT_EQ(::listen(sock.Get(), SOMAXCONN), 0);
        }
        const bool udp = c.type == SOCK_DGRAM;
        // The handed socket's port is configured, but for the other protocol.
        const Environment env{{"WEXA_TARGETS", "udp://127.0.0.1:9"},
                              {"LISTEN_UDP", std::to_string(udp ? udpPort : handedPort)},
                              {"LISTEN_TCP", std::to_string(udp ? handedPort : tcpPort)},
                              {"API_IP", "127.0.0.1"},
                              {"API_PORT", std::to_string(apiPort)}};
        ProxyProcess p{{}, env, WEXA_PROXY_BIN, "/dev/null", {sock.Get()}};
        const auto status = p.WaitExit();
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->code, 1) << p.Stderr();
        const auto configured = udp ? udpPort : tcpPort;
        const auto want = fmt::format("socket activation: descriptor 3 ({} port {}) ",
                                      udp ? "udp" : "tcp", handedPort) +
                          fmt::format(fmt::runtime(c.want), configured);
        EXPECT_THAT(p.Stderr(), HasSubstr(want));
        EXPECT_THAT(p.Stderr(), Not(HasSubstr("Listening for")));
    }
}

// LISTEN_FDS is meant for the process LISTEN_PID names: another process's sockets are not
// taken (here there are none at fds 3 and 4), and the proxy opens its ports itself.
TEST_F(SocketActivationTest, VariablesForAnotherProcessAreIgnored) {
    UdpSink sink;
    start({{"WEXA_TARGETS", fmt::format("udp://127.0.0.1:{}", sink.Port())},
           {"LISTEN_FDS", "2"},
           {"LISTEN_PID", std::to_string(::getpid())}});
    ASSERT_TRUE(SendUdp(udpPort, "after-start"));
    ASSERT_TRUE(sink.WaitFor(1)) << proxy->Stderr();
    EXPECT_EQ(sink.Packets()[0].bytes, Rev1Packet("127.0.0.1", "after-start"));
    stopAndExpectCleanExit();
    EXPECT_THAT(proxy->Stderr(), Not(HasSubstr("socket activation")));
}

}  // namespace
}  // namespace wexa::testing
