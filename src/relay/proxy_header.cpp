/*
 * Recognises a PROXY protocol header at the front of a byte stream and extracts the client's
 * address from it. The first byte picks the text or the binary form, and a prefix check settles
 * whether the bytes can still become a header before the matching parser runs. A default
 * ProxyHeader means more bytes are needed, so the early returns of an empty value are requests to
 * read on, not errors. No state is kept between calls: each one starts again from the first byte.
 */
#include "relay/proxy_header.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

namespace wexa {

namespace {

constexpr std::string_view v1Prefix = "PROXY ";
constexpr std::uint8_t v2CommandLocal = 0x0;
constexpr std::uint8_t v2CommandProxy = 0x1;
constexpr std::uint8_t v2FamilyInet = 0x1;
constexpr std::uint8_t v2FamilyInet6 = 0x2;
constexpr std::uint8_t v2FamilyUnix = 0x3;
constexpr std::uint8_t v2ProtocolDgram = 0x2;
// Source address 4, destination address 4, then two ports of 2 bytes each; the IPv6 form is 16 +
// 16 + 2 + 2 = 36.
constexpr std::size_t v2Inet4Len = 12;  // two addresses and two ports
constexpr std::size_t v2Inet6Len = 36;

ProxyHeader malformed(const char* why) {
    ProxyHeader h;
    h.state = proxyMalformed;
    h.reason = why;
    return h;
}

ProxyHeader complete(std::size_t length) {
    ProxyHeader h;
    h.state = proxyComplete;
    h.length = length;
    return h;
}

// True when bytes agree with pattern as far as both go.
template <class Pattern>
bool agrees(std::span<const std::uint8_t> bytes, const Pattern& pattern) {
    // Comparing only the shared length lets a partial read pass: "PRO" agrees with "PROXY ", while
    // "PRX" fails at its third byte.
    const auto n = static_cast<std::ptrdiff_t>(std::min(bytes.size(), pattern.size()));
    return std::equal(bytes.begin(), bytes.begin() + n, pattern.begin(),
                      [](std::uint8_t b, auto p) { return b == static_cast<std::uint8_t>(p); });
}

void storeSource(ProxyHeader& h, int family, std::span<const std::uint8_t> addr,
                 std::uint16_t portNetworkOrder) {
    if (family == AF_INET) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = portNetworkOrder;
        std::memcpy(&in.sin_addr, addr.data(), sizeof in.sin_addr);
        // Copied as bytes into the generic storage, which is large enough for either family; the
        // caller must supply at least 4 address bytes for IPv4 and 16 for IPv6.
        std::memcpy(&h.source, &in, sizeof in);
    } else {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = portNetworkOrder;
        std::memcpy(&in6.sin6_addr, addr.data(), sizeof in6.sin6_addr);
        std::memcpy(&h.source, &in6, sizeof in6);
    }
}

// A port as the wire has it, in network order.
std::uint16_t wirePort(std::span<const std::uint8_t> twoBytes) {
    std::uint16_t port = 0;
    std::memcpy(&port, twoBytes.data(), sizeof port);
    return port;
}

// A port of a v1 line: decimal, 0 to 65535, no leading zero.
bool parsePort(std::string_view text, std::uint16_t& port) {
    // Five digits at most keep the value far below the range of unsigned, so 99999 converts and is
    // then refused by the 65535 check. "0" passes, "080" does not.
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text.front() == '0')) {
        return false;
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing characters: "80x" converts to 80 but stops before the x.
    if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) {
        return false;
    }
    port = static_cast<std::uint16_t>(value);
    return true;
}

// An address of a v1 line in its family's text form; out holds 16 bytes.
bool parseAddr(std::string_view text, int family, std::array<std::uint8_t, 16>& out) {
    std::array<char, INET6_ADDRSTRLEN> z{};
    // Text must be shorter than the zeroed buffer, so a terminating zero remains for inet_pton.
    if (text.empty() || text.size() >= z.size()) {
        return false;
    }
    std::copy(text.begin(), text.end(), z.begin());
    return ::inet_pton(family, z.data(), out.data()) == 1;
}

// "PROXY " has been seen.
ProxyHeader parseV1(std::span<const std::uint8_t> bytes) {
    // Limits the search to the longest legal line, so a newline at index 106 is still found and a
    // later one is not.
    const auto window = bytes.first(std::min(bytes.size(), proxyV1MaxLen));
    const auto nl = std::find(window.begin(), window.end(), '\n');
    if (nl == window.end()) {
        return bytes.size() >= proxyV1MaxLen ? malformed("v1 line longer than 107 bytes")
                                             : ProxyHeader{};
    }
    const auto lineEnd = static_cast<std::size_t>(nl - window.begin());
    // lineEnd is at least 6 here, since the prefix already matched and holds no newline, so the
    // index cannot go below zero.
    if (window[lineEnd - 1] != '\r') {
        return malformed("v1 line not ended by CRLF");
    }
    std::array<char, proxyV1MaxLen> text{};
    std::transform(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(lineEnd - 1),
                   text.begin(), [](std::uint8_t b) { return static_cast<char>(b); });
    // The byte before the newline is a carriage return and so lies after the prefix; lineEnd is
    // therefore at least 7 and the length cannot wrap.
    std::string_view rest{text.data() + v1Prefix.size(), lineEnd - 1 - v1Prefix.size()};

    // Fields separated by single blanks: the protocol, then for TCP4 and TCP6 four more.
    std::array<std::string_view, 5> fields;
    std::size_t n = 0;
    bool tooMany = false;  // a sixth field, even an empty one after a trailing blank
    for (;;) {
        // Reached only when a blank followed the fifth field, so "TCP4 a b 1 2 " counts as too
        // many although its last field is empty.
        if (n == fields.size()) {
            tooMany = true;
            break;
        }
        const auto blank = rest.find(' ');
        // Two blanks in a row give an empty field, which the address and port parsers refuse.
        // Without a further blank, substr takes all that remains.
        fields.at(n++) = rest.substr(0, blank);
        if (blank == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(blank + 1);
    }
    // lineEnd is the newline's index, so one more gives the length: "PROXY UNKNOWN\r\n" has its
    // newline at 14 and a length of 15.
    const auto length = lineEnd + 1;
    if (fields[0] == "UNKNOWN") {
        // The rest of the line, whatever it holds, is ignored.
        auto h = complete(length);
        h.local = true;
        return h;
    }
    int family = 0;
    if (fields[0] == "TCP4") {
        family = AF_INET;
    } else if (fields[0] == "TCP6") {
        family = AF_INET6;
    } else {
        return malformed("v1 protocol is neither TCP4, TCP6 nor UNKNOWN");
    }
    if (n != fields.size() || tooMany) {
        return malformed("v1 line does not have four fields after the protocol");
    }
    std::array<std::uint8_t, 16> src{};
    std::array<std::uint8_t, 16> dst{};
    // The destination is parsed only to validate the line; its bytes are not kept.
    if (!parseAddr(fields[1], family, src) || !parseAddr(fields[2], family, dst)) {
        return malformed("v1 address is not one of the protocol's family");
    }
    std::uint16_t srcPort = 0;
    std::uint16_t dstPort = 0;
    if (!parsePort(fields[3], srcPort) || !parsePort(fields[4], dstPort)) {
        return malformed("v1 port is not a number from 0 to 65535");
    }
    auto h = complete(length);
    // The text port is in host order, while storeSource expects the order used on the wire.
    storeSource(h, family, src, htons(srcPort));
    return h;
}

// The signature has been seen.
ProxyHeader parseV2(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < proxyV2FixedLen) {
        return {};
    }
    // Each of these two bytes packs two values: 0x21 is version 2 with command PROXY, and 0x11 is
    // family INET with protocol 1.
    const auto version = static_cast<std::uint8_t>(bytes[12] >> 4U);
    const auto command = static_cast<std::uint8_t>(bytes[12] & 0xFU);
    const auto family = static_cast<std::uint8_t>(bytes[13] >> 4U);
    const auto protocol = static_cast<std::uint8_t>(bytes[13] & 0xFU);
    if (version != 2) {
        return malformed("v2 version is not 2");
    }
    if (command != v2CommandLocal && command != v2CommandProxy) {
        return malformed("v2 command is neither LOCAL nor PROXY");
    }
    if (family > v2FamilyUnix || protocol > v2ProtocolDgram) {
        return malformed("v2 address family or protocol unknown");
    }
    // Big-endian length of everything after the fixed part: 0x00 0x0C gives 12, so the whole
    // header takes 16 + 12 = 28 bytes.
    const std::size_t addrLen = (static_cast<std::size_t>(bytes[14]) << 8U) | bytes[15];
    const auto length = proxyV2FixedLen + addrLen;
    // Waiting for the whole block keeps the subspans below within the bytes received.
    if (bytes.size() < length) {
        return {};
    }
    auto h = complete(length);
    const auto block = bytes.subspan(proxyV2FixedLen, addrLen);
    // LOCAL (the balancer's own connection, a health check say) and the families without an
    // IP address (UNSPEC, UNIX) name no origin: the peer's stays.
    h.local = true;
    if (command == v2CommandProxy && family == v2FamilyInet) {
        // Only a shorter block is refused; a longer one carries extra data that length already
        // covers.
        if (addrLen < v2Inet4Len) {
            return malformed("v2 address block too short for its family");
        }
        h.local = false;
        // Source address at 0, destination at 4, source port at 8. In the IPv6 block the source
        // port follows two 16-byte addresses, at 32.
        storeSource(h, AF_INET, block.first(4), wirePort(block.subspan(8, 2)));
    } else if (command == v2CommandProxy && family == v2FamilyInet6) {
        if (addrLen < v2Inet6Len) {
            return malformed("v2 address block too short for its family");
        }
        h.local = false;
        storeSource(h, AF_INET6, block.first(16), wirePort(block.subspan(32, 2)));
    }
    return h;  // TLVs after the addresses are skipped
}

}  // namespace

ProxyHeader ParseProxyHeader(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return {};
    }
    // The v2 signature starts with 0x0D, so one byte is enough to tell the two forms apart.
    if (bytes[0] == 'P') {
        if (!agrees(bytes, v1Prefix)) {
            return malformed("no PROXY protocol header");
        }
        // A matching but incomplete prefix asks for more bytes; parseV1 relies on the whole prefix
        // being there.
        return bytes.size() < v1Prefix.size() ? ProxyHeader{} : parseV1(bytes);
    }
    if (!agrees(bytes, proxyV2Signature)) {
        return malformed("no PROXY protocol header");
    }
    return bytes.size() < proxyV2Signature.size() ? ProxyHeader{} : parseV2(bytes);
}

}  // namespace wexa
