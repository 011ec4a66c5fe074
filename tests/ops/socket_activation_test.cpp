/*
 * Real loopback sockets are handed to MatchListenSockets together with the configured UDP and TCP
 * ports, to check which it files and which it refuses. A helper binds each socket and reports its
 * port, from which the tests then build the port lists. Ownership of the descriptors moves into
 * the call, so anything needed for later comparison is noted beforehand.
 */
#include "ops/socket_activation.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

namespace wexa {
namespace {

using ::testing::HasSubstr;

// A socket bound to port on 127.0.0.1 or ::1 (0: a free one), listening when asked; the port
// it got is read back.
UniqueFd boundSocket(int family, int type, std::uint16_t& port, bool listening = false) {
    UniqueFd sock{::socket(family, type | SOCK_CLOEXEC, 0)};
    // Linux lets two UDP sockets bind the same port only if both set this option, and the
    // duplicate-port case needs that.
    const int on = 1;
    ::setsockopt(sock.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Large and aligned enough for either family's address.
    sockaddr_storage ss{};
    // Holds the family's exact address size for bind, then serves as the buffer size for
    // getsockname, which overwrites it.
    socklen_t len = 0;
    if (family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *sin;
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        sin6->sin6_addr = in6addr_loopback;
        len = sizeof *sin6;
    }
    // EXPECT, because an ASSERT can't be used in a function that returns a value.
    EXPECT_EQ(::bind(sock.Get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
    if (listening) {
        EXPECT_EQ(::listen(sock.Get(), 8), 0);
    }
    ::getsockname(sock.Get(), reinterpret_cast<sockaddr*>(&ss), &len);
    // Replaces a 0 with the port the kernel chose, so a second call with the same variable binds
    // that same port.
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return sock;
}

TEST(MatchListenSockets, FilesEachSocketUnderItsPortOfItsProtocol) {
    std::uint16_t udp4 = 0;
    std::uint16_t udp6 = 0;
    std::uint16_t tcp6 = 0;
    std::vector<UniqueFd> fds;
    fds.push_back(boundSocket(AF_INET, SOCK_DGRAM, udp4));
    fds.push_back(boundSocket(AF_INET6, SOCK_DGRAM, udp6));
    fds.push_back(boundSocket(AF_INET6, SOCK_STREAM, tcp6, true));
    // Noted before the move empties fds. Comparing numbers shows that the very same descriptors
    // come back, not duplicates.
    const std::vector<int> raw{fds[0].Get(), fds[1].Get(), fds[2].Get()};
    // Port 1 is configured but has no socket. That is no error; it simply gets no entry, so udp
    // holds two.
    auto got = MatchListenSockets(std::move(fds), {udp4, 1, udp6}, {tcp6});
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->udp.size(), 2u);
    ASSERT_EQ(got->tcp.size(), 1u);
    EXPECT_EQ(got->udp.at(udp4).Get(), raw[0]);
    EXPECT_EQ(got->udp.at(udp6).Get(), raw[1]);
    EXPECT_EQ(got->tcp.at(tcp6).Get(), raw[2]);
}

TEST(MatchListenSockets, RefusesWhatNoListenerCouldUse) {
    struct Case {
        const char* name;
        std::vector<int> udpPorts;  // -1 stands for the socket's port
        std::vector<int> tcpPorts;
        int kind;  // 0: a UDP socket; 1: two UDP sockets on one port; 2: a pipe; 3: UNIX
        const char* want;
    };
    // A list starting with 0 counts as having no ports: the first case has the socket's own port
    // after the 0 and still expects "(none)". In the second, the port is listed for TCP only,
    // which doesn't help a UDP socket.
    const std::vector<Case> cases{
        {"UDP listener switched off", {0, -1}, {8651}, 0, "matches no port of LISTEN_UDP (none)"},
        {"port configured for TCP only", {8641}, {-1}, 0, "matches no port of LISTEN_UDP (8641)"},
        {"two sockets for one port", {-1}, {8651}, 1, "are for the same port"},
        {"not a socket", {8641}, {8651}, 2, "not a socket"},
        {"a UNIX socket", {8641}, {8651}, 3, "is not an IPv4 or IPv6 socket"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint16_t port = 0;
        std::vector<UniqueFd> fds;
        if (c.kind == 0 || c.kind == 1) {
            fds.push_back(boundSocket(AF_INET, SOCK_DGRAM, port));
        }
        if (c.kind == 1) {
            // port now holds the first socket's number, so this one binds to it too.
            fds.push_back(boundSocket(AF_INET, SOCK_DGRAM, port));
        }
        if (c.kind == 2) {
            std::array<int, 2> ends{};
            ASSERT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0);
            // The UniqueFd owns this end; the other has no owner and is closed by hand.
            fds.emplace_back(ends[0]);
            ::close(ends[1]);
        }
        if (c.kind == 3) {
            std::array<int, 2> ends{};
            // A datagram type like UDP's, so only the address family tells this socket apart.
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends.data()), 0);
            fds.emplace_back(ends[0]);
            ::close(ends[1]);
        }
        // Built after the sockets, because the port that replaces -1 is known only then: with port
        // 40000, {0, -1} becomes {0, 40000}.
        const auto ports = [port](std::vector<int> list) {
            std::vector<std::int64_t> out;
            for (const int p : list) {
                out.push_back(p == -1 ? port : p);
            }
            return out;
        };
        const auto got = MatchListenSockets(std::move(fds), ports(c.udpPorts), ports(c.tcpPorts));
        ASSERT_FALSE(got);
        EXPECT_THAT(got.error().Text(), HasSubstr(c.want));
    }
}

}  // namespace
}  // namespace wexa
