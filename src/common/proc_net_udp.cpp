/*
 * Turns text tables of UDP sockets into a map from inode to queue and drop figures. ReadUdpTables
 * opens each path and merges what ParseUdpTable makes of it, and SocketInode gives the key under
 * which a descriptor's own entry is found. Nothing is kept between calls.
 */
#include "common/proc_net_udp.hpp"

#include <sys/stat.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace wexa {

namespace {

bool parseNumber(const std::string& text, std::uint64_t& out, int base = 10) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-pointer-arithmetic): from_chars takes a range
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out, base);
    return ec == std::errc{} && ptr == end;
}

}  // namespace

std::map<std::uint64_t, udpSocketFigures> ParseUdpTable(std::istream& table) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    // ref pointer drops
    std::map<std::uint64_t, udpSocketFigures> out;
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields{line};
        std::vector<std::string> f;
        for (std::string word; fields >> word;) {
            f.push_back(std::move(word));
        }
        // The last word used is f[12], the drops; f[4] holds both queues and f[9] the inode.
        if (f.size() < 13) {
            continue;
        }
        const auto colon = f[4].find(':');
        udpSocketFigures figures;
        std::uint64_t inode = 0;
        // The queue is hexadecimal: "00000000:00000300" gives 768. Inode 0 is refused, so
        // SocketInode's failure value matches no entry.
        if (colon == std::string::npos ||
            !parseNumber(f[4].substr(colon + 1), figures.receiveQueue, 16) ||
            !parseNumber(f[9], inode) || !parseNumber(f[12], figures.drops) || inode == 0) {
            continue;
        }
        out[inode] = figures;
    }
    return out;
}

std::map<std::uint64_t, udpSocketFigures> ReadUdpTables(const std::vector<std::string>& paths) {
    std::map<std::uint64_t, udpSocketFigures> out;
    for (const auto& path : paths) {
        std::ifstream in{path};
        if (in) {
            // merge keeps the entry already there, so the earlier path wins for a repeated inode.
            out.merge(ParseUdpTable(in));
        }
    }
    return out;
}

std::uint64_t SocketInode(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return 0;
    }
    return st.st_ino;
}

}  // namespace wexa
