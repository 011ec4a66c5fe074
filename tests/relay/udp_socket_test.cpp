// A reader's UDP socket: how it is opened, what survives its renewal, and how the stop reaches
// a reader blocked on it, for a socket of its own and for one the service manager handed over.

#include "relay/udp_socket.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <array>
#include <future>
#include <optional>
#include <string>

#include "common/log.hpp"
#include "common/proc_net_udp.hpp"
#include "common/sockaddr.hpp"
#include "relay/tally.hpp"
#include "support/net.hpp"

namespace wexa {
namespace {

using testing::waitLimit;

// The next datagram queued on fd, waiting at most waitLimit; nullopt when none came.
std::optional<std::string> nextDatagram(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(waitLimit.count())) != 1) {
        return std::nullopt;
    }
    std::array<char, 2048> buf{};
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
        return std::nullopt;
    }
    return std::string{buf.data(), static_cast<std::size_t>(n)};
}

// The kernel's drop count of the socket with that inode.
std::uint64_t kernelDrops(std::uint64_t inode) {
    const auto figures = ReadUdpTables();
    const auto found = figures.find(inode);
    return found == figures.end() ? 0 : found->second.drops;
}

// Datagrams enough to overflow a receive buffer of the kernel's least: loopback delivers them
// within the send, so what does not fit is dropped by the time this returns.
void flood(std::uint16_t port) {
    const std::string big(1000, 'x');
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(testing::SendUdp(port, big));
    }
}

class UdpSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetLogWriter([](std::string_view) {});
    }
    void TearDown() override { SetLogWriter(nullptr); }

    std::uint16_t port = testing::FreeUdpPort();
    std::string addr = fmt::format(":{}", port);
    portTally tally{"udp", port};
    StopToken ctx;
};

// A port of several readers takes a socket for each (SO_REUSEPORT); a port of one refuses a
// second. The receive buffer asked is the one in force (twice it, as the kernel counts).
TEST_F(UdpSocketTest, OpensOnThePortSharedOrAloneWithTheBufferAsked) {
    struct Case {
        const char* name;
        bool shared;
        std::string secondError;  // "" when a second socket opens too
    };
    const Case cases[] = {
        {"one reader", false, fmt::format("listen udp {}: bind: Address already in use", addr)},
        {"readers sharing the port", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = OpenUdpSocket(addr, c.shared, 256 * 1024);
        ASSERT_TRUE(first) << first.error().Text();
        EXPECT_EQ(ReceiveBufferInForce(first->Get()), 2 * 256 * 1024);
        const auto second = OpenUdpSocket(addr, c.shared, 256 * 1024);
        EXPECT_EQ(second ? "" : second.error().Text(), c.secondError);
        if (!c.shared) {
            ASSERT_TRUE(testing::SendUdp(port, "hello"));
            EXPECT_EQ(nextDatagram(first->Get()), "hello");
        }
    }
    const auto bad = OpenUdpSocket(":x", false, 256 * 1024);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), "listen udp :x: address x: invalid port");
}

// A renewed socket starts its drop count from zero: the old one's drops are kept in the tally,
// and those of the last socket too when it closes for good. The tally follows the new socket
// (its inode, by which the metrics find its figures, and its buffer), on the same port.
TEST_F(UdpSocketTest, RenewAndCloseKeepTheKernelsDrops) {
    auto opened = OpenUdpSocket(addr, false, 1);  // the kernel's least buffer
    ASSERT_TRUE(opened) << opened.error().Text();
    udpSocket sock{addr, std::move(*opened), false, 1, tally, 0};
    const auto firstInode = SocketInode(sock.Fd());
    EXPECT_EQ(tally.inodes[0].load(), firstInode);

    flood(port);
    const auto firstDrops = kernelDrops(firstInode);
    ASSERT_GT(firstDrops, 0U);
    ASSERT_TRUE(sock.Renew(ctx));
    EXPECT_EQ(tally.earlierDrops.load(), firstDrops);
    const auto secondInode = SocketInode(sock.Fd());
    EXPECT_NE(secondInode, firstInode);
    EXPECT_EQ(tally.inodes[0].load(), secondInode);
    EXPECT_EQ(tally.receiveBuffer.load(), ReceiveBufferInForce(sock.Fd()));
    ASSERT_TRUE(testing::SendUdp(port, "after the renewal"));
    EXPECT_EQ(nextDatagram(sock.Fd()), "after the renewal");

    flood(port);
    const auto secondDrops = kernelDrops(secondInode);
    ASSERT_GT(secondDrops, 0U);
    sock.Close();
    EXPECT_EQ(tally.earlierDrops.load(), firstDrops + secondDrops);
    EXPECT_EQ(tally.inodes[0].load(), 0U);
}

// The stop wakes a reader blocked on its own socket by shutting the socket down: the pending
// receive returns 0.
TEST_F(UdpSocketTest, WakeEndsAReceiveOnItsOwnSocket) {
    auto opened = OpenUdpSocket(addr, false, 256 * 1024);
    ASSERT_TRUE(opened) << opened.error().Text();
    udpSocket sock{addr, std::move(*opened), false, 256 * 1024, tally, 0};
    EXPECT_FALSE(sock.HandedOver());
    EXPECT_EQ(sock.ReceiveFlags(), 0);
    auto receive = std::async(std::launch::async, [&sock] {
        std::array<char, 16> buf{};
        return ::recv(sock.Fd(), buf.data(), buf.size(), sock.ReceiveFlags());
    });
    sock.Wake();
    ASSERT_EQ(receive.wait_for(waitLimit), std::future_status::ready);
    EXPECT_EQ(receive.get(), 0);
}

// A handed-over socket is read without blocking and waited on with poll; the stop wakes that
// wait through the eventfd and leaves the socket as it is (no shutdown, which the next process
// to read it would inherit), and a renewal keeps it too: the service manager holds the port.
TEST_F(UdpSocketTest, AHandedOverSocketIsWokenWithoutBeingShutDownAndIsKept) {
    UniqueFd inherited{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(inherited.Get(), AsSockaddr(sin), sizeof sin), 0);
    const int fd = inherited.Get();
    UniqueFd waker{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    ASSERT_TRUE(waker.Valid());
    udpSocket sock{addr, std::move(inherited), false, 0, tally, 0, std::move(waker)};
    EXPECT_TRUE(sock.HandedOver());
    EXPECT_EQ(sock.ReceiveFlags(), MSG_DONTWAIT);

    ASSERT_TRUE(testing::SendUdp(port, "queued"));
    EXPECT_TRUE(sock.WaitReadable(ctx)) << "a datagram is no stop";
    EXPECT_EQ(nextDatagram(sock.Fd()), "queued");

    auto waiting = std::async(std::launch::async, [this, &sock] { return sock.WaitReadable(ctx); });
    sock.Wake();
    ASSERT_EQ(waiting.wait_for(waitLimit), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "readable with nothing queued: shut down";

    const auto inode = SocketInode(fd);
    ctx.Cancel();
    EXPECT_FALSE(sock.Renew(ctx));
    EXPECT_EQ(SocketInode(sock.Fd()), inode) << "replaced";
    EXPECT_EQ(tally.inodes[0].load(), inode);
    ASSERT_TRUE(testing::SendUdp(port, "still read"));
    EXPECT_EQ(nextDatagram(fd), "still read");
}

}  // namespace
}  // namespace wexa
