#include "relay/senders.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/sockaddr.hpp"
#include "relay/fd_budget.hpp"
#include "relay/relay_fixture.hpp"
#include "relay/target_addr.hpp"
#include "settings/extra_options.hpp"
#include "support/net.hpp"

namespace wexa {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::UniqueFd;

class SenderTest : public RelayFixture {
protected:
    void SetUp() override {
        RelayFixture::SetUp();
        configure({"udp://127.0.0.1:9000"});
    }
    static std::shared_ptr<const targetAddr> tcpTarget(std::uint16_t port) {
        return std::make_shared<targetAddr>(fmt::format("127.0.0.1:{}", port), AF_INET);
    }

    // A TCP target of the test's own on 127.0.0.1 that accepts only when the test says so;
    // rcvbuf > 0 makes its connections' receive buffer small.
    struct heldTarget {
        UniqueFd lis;
        std::uint16_t port = 0;
    };
    static heldTarget listenTcp(int rcvbuf = 0) {
        heldTarget t{UniqueFd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)}};
        if (rcvbuf > 0) {
            ::setsockopt(t.lis.Get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        }
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sin;
        EXPECT_EQ(::bind(t.lis.Get(), AsSockaddr(sin), sizeof sin), 0);
        EXPECT_EQ(::listen(t.lis.Get(), 4), 0);
        EXPECT_EQ(::getsockname(t.lis.Get(), AsSockaddr(sin), &len), 0);
        t.port = ntohs(sin.sin_port);
        return t;
    }
};

TEST_F(SenderTest, UdpSendDeliversHeaderAndPayloadAndCompletes) {
    testing::UdpSink sink;
    const targetAddr target{fmt::format("127.0.0.1:{}", sink.Port()), AF_UNSPEC};
    sendFurtherUdp(ticketFor("payload"), target);
    ASSERT_TRUE(sink.WaitFor(1));
    EXPECT_EQ(sink.Packets().at(0).bytes, rev1("10.0.0.5", "payload"));
    EXPECT_EQ(stats->SentPackets.load(), 1U);
    EXPECT_EQ(stats->SentBytes.load(), 15U);
    EXPECT_EQ(processPoolStats->EnvelsInLease.load(), 0);
}

TEST_F(SenderTest, FailedSendsAreCountedLoggedAndStillComplete) {
    struct Case {
        const char* name;
        std::function<void()> send;
        std::string logPart;
    };
    const auto refusing = testing::RefusingTcpPort();
    const Case cases[] = {
        {"UDP target whose name does not resolve",
         [this] {
             const targetAddr target{"no-such-host.invalid:9000", AF_UNSPEC};
             sendFurtherUdp(ticketFor("payload"), target);
         },
         "[error] [send error] cannot dial UDP endpoint 'no-such-host.invalid:9000': dial udp: "
         "lookup no-such-host.invalid: "},
        {"TCP target that refuses",
         [this, refusing] { startSendFurtherTcp(ioc, ticketFor("payload"), tcpTarget(refusing)); },
         fmt::format("[error] [send error] cannot dial TCP endpoint '127.0.0.1:{}': dial tcp "
                     "127.0.0.1:{}: connect: Connection refused",
                     refusing, refusing)},
        {"TCP target given as an IPv6 address",
         [this] {
             startSendFurtherTcp(ioc, ticketFor("payload"),
                                 std::make_shared<targetAddr>("[::1]:9000", AF_INET));
         },
         "[error] [send error] cannot dial TCP endpoint '[::1]:9000': dial tcp: address "
         "[::1]:9000: no suitable address found"},
    };
    std::uint64_t errors = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.send();
        ++errors;
        for (int i = 0; i < 500 && stats->SendErrors.load() < errors; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(stats->SendErrors.load(), errors);
        EXPECT_TRUE(waitNothingLeased());
        EXPECT_THAT(capturedLog(), HasSubstr(c.logPart));
    }
    EXPECT_EQ(stats->SentPackets.load(), 0U);
}

// A TCP target that takes its time: the packet does not fit the socket buffers, so the send
// continues on the io thread, and the whole packet arrives once the target reads.
TEST_F(SenderTest, TcpSendThatMustWaitFinishesOnTheIoThread) {
    const auto target = listenTcp(4096);
    const std::string payload(4 << 20, 'p');

    startSendFurtherTcp(ioc, ticketFor(payload), tcpTarget(target.port));
    UniqueFd conn{::accept(target.lis.Get(), nullptr, nullptr)};
    ASSERT_TRUE(conn.Valid());
    std::this_thread::sleep_for(200ms);  // the window is full and the send waits
    EXPECT_EQ(stats->SentPackets.load(), 0U);
    EXPECT_EQ(processPoolStats->EnvelsInLease.load(), 1);

    std::string got;
    char buf[65536];
    for (;;) {
        pollfd p{conn.Get(), POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 5000), 0);
        const auto n = ::recv(conn.Get(), buf, sizeof buf, 0);
        ASSERT_GE(n, 0);
        if (n == 0) {
            break;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(got == rev1("10.0.0.5", payload)) << got.size();
    EXPECT_TRUE(waitNothingLeased());
    EXPECT_EQ(stats->SentPackets.load(), 1U);
    EXPECT_EQ(stats->SentBytes.load(), payload.size() + 8);
}

// A target that resets the connection while a long packet is being written: a write error,
// counted and logged, and the send still completes.
TEST_F(SenderTest, TcpTargetThatResetsMidPacketIsAWriteError) {
    const auto target = listenTcp();
    const auto port = target.port;

    startSendFurtherTcp(ioc, ticketFor(std::string(8 << 20, 'r')), tcpTarget(port));
    {
        UniqueFd conn{::accept(target.lis.Get(), nullptr, nullptr)};
        ASSERT_TRUE(conn.Valid());
        char some[1024];
        ASSERT_GT(::recv(conn.Get(), some, sizeof some, 0), 0);
        const linger reset{1, 0};
        ::setsockopt(conn.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }  // closed with unread data and no linger: a reset
    for (int i = 0; i < 500 && stats->SendErrors.load() == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(stats->SendErrors.load(), 1U);
    EXPECT_EQ(stats->SentPackets.load(), 0U);
    EXPECT_TRUE(waitNothingLeased());
    EXPECT_THAT(capturedLog(),
                HasSubstr(fmt::format("[error] [send error] cannot Write() to TCP receiver "
                                      "'127.0.0.1:{}': write tcp 127.0.0.1:{}: ",
                                      port, port)));
}

// A target whose connects never complete: with a connect timeout the send is a dial error once
// it is over, instead of waiting out the system's SYN retries (about two minutes).
TEST_F(SenderTest, ConnectTimeoutEndsASendToATargetThatTakesNoConnection) {
    const testing::UnansweredTcpPort target;
    ASSERT_TRUE(target.Stalled());
    startSendFurtherTcp(ioc, ticketFor("payload"), tcpTarget(target.Port()), nullptr,
                        std::chrono::seconds{1});
    for (int i = 0; i < 500 && stats->SendErrors.load() == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(stats->SendErrors.load(), 1U);
    EXPECT_TRUE(waitNothingLeased());
    EXPECT_THAT(capturedLog(),
                HasSubstr(fmt::format("[error] [send error] cannot dial TCP endpoint "
                                      "'127.0.0.1:{}': dial tcp 127.0.0.1:{}: i/o timeout\n",
                                      target.Port(), target.Port())));
}

// The timeout is the connection's alone: a target that connects at once but reads only after
// the timeout still gets the whole packet.
TEST_F(SenderTest, ConnectTimeoutDoesNotCutAWriteThatWaits) {
    const auto target = listenTcp(4096);
    const std::string payload(4 << 20, 'w');
    startSendFurtherTcp(ioc, ticketFor(payload), tcpTarget(target.port), nullptr,
                        std::chrono::seconds{1});
    UniqueFd conn{::accept(target.lis.Get(), nullptr, nullptr)};
    ASSERT_TRUE(conn.Valid());
    std::this_thread::sleep_for(1500ms);  // past the timeout, with the window full
    std::size_t got = 0;
    std::array<char, 65536> buf{};
    for (;;) {
        pollfd p{conn.Get(), POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 5000), 0);
        const auto n = ::recv(conn.Get(), buf.data(), buf.size(), 0);
        ASSERT_GE(n, 0);
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(got, payload.size() + 8);
    EXPECT_TRUE(waitNothingLeased());
    EXPECT_EQ(stats->SentPackets.load(), 1U);
    EXPECT_EQ(stats->SendErrors.load(), 0U);
}

}  // namespace
}  // namespace wexa
