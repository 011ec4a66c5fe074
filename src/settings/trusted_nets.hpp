#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace wexa {

// One IPv4 network: its address with the host bits clear, and the prefix length.
struct ipv4Net {
    std::uint32_t addr = 0;  // host order
    int prefix = 32;         // 0 to 32

    bool Contains(std::uint32_t ip) const;  // ip in host order
    std::string Text() const;               // "10.0.0.0/8"
    bool operator==(const ipv4Net&) const = default;
};

// One network as an operator writes it: "a.b.c.d/n" (n 0 to 32), "a.b.c.d" (a /32), or the
// IPv4-mapped form "::ffff:a.b.c.d/n" (n 96 to 128, the IPv4 network of n - 96 bits; also
// "::ffff:a.b.c.d" alone). Anything else is an error that quotes the text: other IPv6
// networks (a header carries IPv4 addresses only), prefixes out of range, and host bits set
// beyond the prefix ("10.0.0.1/8" might mean 10.0.0.0/8 or 10.0.0.1, so neither is guessed).
Result<ipv4Net> ParseNet(std::string_view text);

// A comma-separated list of networks, blanks around each ignored. The empty text is the
// empty list; an empty entry is an error.
Result<std::vector<ipv4Net>> ParseNetList(std::string_view text);

// Whether the sender's address is in one of nets: an IPv4 sender, or an IPv4-mapped IPv6 one
// (an IPv4 peer of a dual-stack socket) by its IPv4 address. A native IPv6 sender (::1 too)
// is in none.
bool InNets(std::span<const ipv4Net> nets, const sockaddr_storage& sender);

// The trusted senders (TRUSTED_SENDERS): set once at start, before any listener runs, and read
// without a lock afterwards.
void SetTrustedSenders(std::vector<ipv4Net> nets);
// The list in force; empty when the setting is not set.
const std::vector<ipv4Net>& TrustedSenders();
// True when no list is set (every sender is trusted, as without the setting) or the sender is
// in the list. What a trusted sender says about a packet's origin is believed.
bool Trusted(const sockaddr_storage& sender);

}  // namespace wexa
