#include "common/proc_net_udp.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sstream>

#include "common/sockaddr.hpp"
#include "common/unique_fd.hpp"

namespace wexa {
namespace {

// Lines as the kernel writes them: the heading, an IPv4 and an IPv6 socket, and lines that
// must be skipped rather than misread.
TEST(ProcNetUdp, ParsesQueueAndDropsByInodeAndSkipsWhatDoesNotParse) {
    std::istringstream table{
        "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode ref pointer drops            \n"
        "  411: 00000000:4A39 00000000:0000 07 00000000:00000A00 00:00000000 00000000     0   "
        "     0 123456 2 0000000000000000 17       \n"
        " 1022: 00000000000000000000000001000000:4A3A 00000000000000000000000000000000:0000 07 "
        "00000000:00000000 00:00000000 00000000     0        0 654321 2 0000000000000000 0\n"
        "  412: 00000000:4A3B 00000000:0000 07 00000000:00000000 00:00000000 00000000     0   "
        "     0 0 2 0000000000000000 5\n"                                   // no inode
        "  413: 00000000:4A3C 00000000:0000 07 00000000 00:00000000\n"      // cut short
        "  414: 00000000:4A3D 00000000:0000 07 0:zz 00:0 0 0 0 99 2 0 1\n"  // bad queue
    };
    const auto figures = ParseUdpTable(table);
    ASSERT_EQ(figures.size(), 2U);
    EXPECT_EQ(figures.at(123456).receiveQueue, 0xA00U);
    EXPECT_EQ(figures.at(123456).drops, 17U);
    EXPECT_EQ(figures.at(654321).receiveQueue, 0U);
    EXPECT_EQ(figures.at(654321).drops, 0U);
}

// A socket of this process is found in the system's tables by the inode of its descriptor.
TEST(ProcNetUdp, FindsAnOpenSocketByItsInode) {
    UniqueFd sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    ASSERT_TRUE(sock.Valid());
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(sock.Get(), AsSockaddr(sin), sizeof sin), 0);
    const auto inode = SocketInode(sock.Get());
    ASSERT_NE(inode, 0U);
    const auto figures = ReadUdpTables();
    ASSERT_TRUE(figures.contains(inode));
    EXPECT_EQ(figures.at(inode).drops, 0U);
    EXPECT_TRUE(ReadUdpTables({"/nonexistent/udp"}).empty());
    EXPECT_EQ(SocketInode(-1), 0U);
}

}  // namespace
}  // namespace wexa
