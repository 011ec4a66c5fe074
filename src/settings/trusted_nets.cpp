/*
 * Decides whether a packet's sender belongs to a configured set of IPv4 networks. ParseNetList and
 * ParseNet turn the setting's text into ipv4Net values, SetTrustedSenders stores them for the
 * process, and Trusted checks a socket address against them through InNets. Addresses are held as
 * 32-bit numbers in host order throughout, and IPv4-mapped IPv6 forms are reduced to plain IPv4
 * both when parsing and when matching. The stored list has no lock, so it must be set before other
 * threads start to read it.
 */
#include "settings/trusted_nets.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "common/parse_decimal.hpp"

namespace wexa {

namespace {

std::vector<ipv4Net> trustedSenders;  // set once at start, read-only afterwards

constexpr int ipv4Bits = 32;
constexpr int mappedPrefixBits = 96;  // ::ffff:0:0/96 holds the IPv4-mapped addresses
constexpr std::array<std::uint8_t, 12> v4MappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Prefix 0 needs its own case because shifting a 32-bit value by 32 is undefined. For 24 the shift
// is 8, which gives 0xffffff00.
std::uint32_t maskOf(int prefix) {
    return prefix == 0 ? 0U : ~std::uint32_t{0} << (ipv4Bits - prefix);
}

std::uint32_t fromBytes(std::span<const std::uint8_t, 4> b) {
    return (std::uint32_t{b[0]} << 24U) | (std::uint32_t{b[1]} << 16U) |
           (std::uint32_t{b[2]} << 8U) | std::uint32_t{b[3]};
}

std::string_view trimBlanks(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// The address of an entry in host order and the most prefix bits its form allows, with the
// bits its prefix has beyond IPv4's: 0, or 96 for the IPv4-mapped form.
struct parsedAddr {
    std::uint32_t addr;
    int extraBits;
};

Result<parsedAddr> parseAddr(std::string_view whole, std::string_view addrText) {
    // The longest IPv6 text is 45 characters; anything longer is no address.
    std::array<char, 64> text{};
    // inet_pton needs a terminated string and a string_view has no terminator. Refusing a length
    // of 64 or more leaves at least one zero of the array after the copy.
    if (addrText.empty() || addrText.size() >= text.size()) {
        return Error{fmt::format("'{}': not an IP address", whole)};
    }
    std::copy(addrText.begin(), addrText.end(), text.begin());
    std::array<std::uint8_t, 16> bytes{};
    const std::span<const std::uint8_t, 16> all{bytes};
    if (::inet_pton(AF_INET, text.data(), bytes.data()) == 1) {
        return parsedAddr{fromBytes(all.first<4>()), 0};
    }
    if (::inet_pton(AF_INET6, text.data(), bytes.data()) != 1) {
        return Error{fmt::format("'{}': not an IP address", whole)};
    }
    if (!std::equal(v4MappedPrefix.begin(), v4MappedPrefix.end(), bytes.begin())) {
        return Error{
            fmt::format("'{}': not an IPv4 network (headers carry IPv4 addresses only; IPv4-mapped "
                        "networks are written ::ffff:a.b.c.d/96 to /128)",
                        whole)};
    }
    // The IPv4 address is the last four of the sixteen bytes, after the mapped prefix.
    return parsedAddr{fromBytes(all.subspan<12, 4>()), mappedPrefixBits};
}

}  // namespace

// addr is compared unmasked, so it must have no bits beyond the prefix, or nothing would match;
// ParseNet refuses such entries. Prefix 0 with address 0 contains every address.
bool ipv4Net::Contains(std::uint32_t ip) const { return (ip & maskOf(prefix)) == addr; }

std::string ipv4Net::Text() const {
    return fmt::format("{}.{}.{}.{}/{}", addr >> 24U, (addr >> 16U) & 0xffU, (addr >> 8U) & 0xffU,
                       addr & 0xffU, prefix);
}

Result<ipv4Net> ParseNet(std::string_view text) {
    const auto slash = text.find('/');
    auto addr = parseAddr(text, text.substr(0, slash));
    if (!addr) {
        return addr.error();
    }
    const int most = ipv4Bits + addr->extraBits;
    // Without a slash the entry is a single address, with the full prefix of 32, or of 128 in the
    // mapped form.
    int prefix = most;
    if (slash != std::string_view::npos) {
        const auto n = ParseDecimal<unsigned>(text.substr(slash + 1));
        if (!n || *n < static_cast<unsigned>(addr->extraBits) || *n > static_cast<unsigned>(most)) {
            return Error{fmt::format("'{}': the prefix length must be {} to {}", text,
                                     addr->extraBits, most)};
        }
        prefix = static_cast<int>(*n);
    }
    ipv4Net net{addr->addr, prefix - addr->extraBits};
    if ((net.addr & ~maskOf(net.prefix)) != 0) {
        const ipv4Net cleared{net.addr & maskOf(net.prefix), net.prefix};
        return Error{fmt::format("'{}': host bits set beyond the prefix (the network is {})", text,
                                 cleared.Text())};
    }
    return net;
}

Result<std::vector<ipv4Net>> ParseNetList(std::string_view text) {
    std::vector<ipv4Net> nets;
    // Only a text of no characters is an empty list; one of blanks alone fails below as an empty
    // entry, as does a trailing comma.
    if (text.empty()) {
        return nets;
    }
    for (;;) {
        const auto comma = text.find(',');
        const auto entry = trimBlanks(text.substr(0, comma));
        if (entry.empty()) {
            return Error{"empty network in the list"};
        }
        auto net = ParseNet(entry);
        if (!net) {
            return net.error();
        }
        nets.push_back(*net);
        if (comma == std::string_view::npos) {
            return nets;
        }
        text.remove_prefix(comma + 1);
    }
}

bool InNets(std::span<const ipv4Net> nets, const sockaddr_storage& sender) {
    std::uint32_t ip = 0;
    if (sender.ss_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, &sender, sizeof in);
        ip = ntohl(in.sin_addr.s_addr);
    } else if (sender.ss_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, &sender, sizeof in6);
        const std::span<const std::uint8_t, 16> bytes{in6.sin6_addr.s6_addr};
        if (!std::equal(v4MappedPrefix.begin(), v4MappedPrefix.end(), bytes.begin())) {
            return false;
        }
        ip = fromBytes(bytes.subspan<12, 4>());
    } else {
        return false;
    }
    return std::any_of(nets.begin(), nets.end(),
                       [ip](const ipv4Net& net) { return net.Contains(ip); });
}

void SetTrustedSenders(std::vector<ipv4Net> nets) { trustedSenders = std::move(nets); }

const std::vector<ipv4Net>& TrustedSenders() { return trustedSenders; }

bool Trusted(const sockaddr_storage& sender) {
    // InNets is false for an empty list, so the case of no configured networks has to be decided
    // first.
    return trustedSenders.empty() || InNets(trustedSenders, sender);
}

}  // namespace wexa
