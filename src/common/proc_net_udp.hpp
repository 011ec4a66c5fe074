#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <vector>

namespace wexa {

// The kernel's figures for one UDP socket, from /proc/net/udp.
struct udpSocketFigures {
    std::uint64_t receiveQueue = 0;  // bytes waiting to be read (rx_queue)
    std::uint64_t drops = 0;         // datagrams dropped since the socket was made
};

// The figures of every socket in a table in the form of /proc/net/udp, by inode. Lines that
// do not parse (the heading among them) are skipped.
std::map<std::uint64_t, udpSocketFigures> ParseUdpTable(std::istream& table);

// The same, read from the tables of this process's network namespace (IPv4 and IPv6); a table
// that cannot be read adds nothing.
std::map<std::uint64_t, udpSocketFigures> ReadUdpTables(const std::vector<std::string>& paths = {
                                                            "/proc/net/udp", "/proc/net/udp6"});

// The inode of an open socket, 0 when fstat fails.
std::uint64_t SocketInode(int fd);

}  // namespace wexa
