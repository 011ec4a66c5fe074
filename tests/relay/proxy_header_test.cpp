/*
 * Runs ParseProxyHeader over one shared table of byte strings, text headers and binary ones, and
 * compares what it reports with what each row expects. Small builder functions make the rows, one
 * for each kind of outcome, and fill the fields that outcome does not use. The first test checks
 * each row once. The second cuts the rows with a complete header at every shorter length, so a
 * complete row added to the table is tested both ways.
 */
#include "relay/proxy_header.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "relay/sockaddr_text.hpp"

namespace wexa {
namespace {

// The span only points into the string, so the string must live until the parser has returned; a
// temporary passed within the same expression lives long enough. The size comes from the string,
// so zero bytes inside a header are kept.
std::span<const std::uint8_t> asBytes(const std::string& s) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): bytes of a test string
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The length is given because the fifth byte is zero: without it the string would stop after four
// bytes.
const std::string v2Signature{"\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A", 12};

// A version 2 header: signature, version/command, family/protocol, the block's length, the
// block (addresses, TLVs).
std::string v2(std::uint8_t verCmd, std::uint8_t famProto, const std::string& block) {
    std::string h = v2Signature;
    h += static_cast<char>(verCmd);
    h += static_cast<char>(famProto);
    // The length goes high byte first and counts the block alone, not the 16 bytes before it. The
    // 12-byte inet4Block gives 00 0C and a header of 28 bytes; with the 11 bytes of tlvs it is 23,
    // so 00 17 and 39 bytes. A block above 65535 bytes would not fit these two bytes.
    h += static_cast<char>(block.size() >> 8U);
    h += static_cast<char>(block.size() & 0xFFU);
    return h + block;
}

// 192.0.2.7 -> 192.0.2.1, ports 40000 -> 8651.
const std::string inet4Block{"\xC0\x00\x02\x07\xC0\x00\x02\x01\x9C\x40\x21\xCB", 12};
// 2001:db8::7 -> 2001:db8::1, ports 40000 -> 8651.
const std::string inet6Block = std::string{"\x20\x01\x0D\xB8", 4} + std::string(11, '\0') + "\x07" +
                               std::string{"\x20\x01\x0D\xB8", 4} + std::string(11, '\0') + "\x01" +
                               "\x9C\x40\x21\xCB";
// A NOOP TLV and an AUTHORITY TLV, skipped.
const std::string tlvs{
    "\x04\x00\x02xy\x02\x00\x03"
    "abc",
    11};

// The longest v1 line there is: 107 bytes.
const std::string longestV1 =
    "PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
    "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n";

// The builders below fill this by position, so a change in the order of the members must be made
// in them too.
struct Case {
    const char* name;
    std::string bytes;
    proxyParseState state;
    // Counts the header without the payload behind it: 43 for the first row, whose input has 50
    // bytes. It is also where the prefix test stops.
    std::size_t length;  // complete
    bool local;          // complete
    std::string source;  // complete, not local: "192.0.2.7:40000"
    int family;          // complete, not local
    const char* reason;  // malformed: a part of the reason
};

Case named(const char* name, std::string bytes, std::size_t length, std::string source,
           int family) {
    return {name, std::move(bytes), proxyComplete, length, false, std::move(source), family, ""};
}
// For headers that are whole but name no source to use; the family of 0 is a filler that is not
// compared.
Case local(const char* name, std::string bytes, std::size_t length) {
    return {name, std::move(bytes), proxyComplete, length, true, "", 0, ""};
}
// Only the state is compared for these rows.
Case more(const char* name, std::string bytes) {
    return {name, std::move(bytes), proxyNeedMore, 0, false, "", 0, ""};
}
Case broken(const char* name, std::string bytes, const char* reason) {
    return {name, std::move(bytes), proxyMalformed, 0, false, "", 0, reason};
}

// Built at the first call and then shared by both tests, which hold references into it, so the
// rows must stay unchanged.
const std::vector<Case>& cases() {
    // Several rows sit on either side of a limit. A v1 line of 106 bytes without LF may still end
    // at byte 107, so it needs more; at 107 without LF it is malformed. In the v2 row with length
    // FF FF, 28 bytes are there but 16 + 65535 are announced.
    static const std::vector<Case> all{
        // Version 1.
        named("v1 TCP4", "PROXY TCP4 192.0.2.7 192.0.2.1 40000 8651\r\npayload", 43,
              "192.0.2.7:40000", AF_INET),
        named("v1 TCP6", "PROXY TCP6 2001:db8::7 2001:db8::1 40000 8651\r\npayload", 47,
              "[2001:db8::7]:40000", AF_INET6),
        named("v1 TCP6 with a mapped IPv4 source", "PROXY TCP6 ::ffff:192.0.2.7 ::1 0 65535\r\n",
              41, "192.0.2.7:0", AF_INET6),
        local("v1 UNKNOWN", "PROXY UNKNOWN\r\npayload", 15),
        local("v1 UNKNOWN, the longest line", longestV1 + "payload", 107),
        more("v1 line not ended yet", "PROXY TCP4 192.0.2.7 192.0.2.1 40000 8651"),
        more("v1 line of 106 bytes without LF", "PROXY " + std::string(100, 'x')),
        broken("v1 line without LF in 107 bytes", "PROXY " + std::string(101, 'x'),
               "longer than 107"),
        broken("v1 LF without CR", "PROXY TCP4 192.0.2.7 192.0.2.1 40000 8651\npayload", "CRLF"),
        broken("v1 address out of range", "PROXY TCP4 192.0.2.300 192.0.2.1 40000 8651\r\n",
               "address"),
        broken("v1 IPv6 address under TCP4", "PROXY TCP4 2001:db8::7 192.0.2.1 40000 8651\r\n",
               "address"),
        broken("v1 bad destination", "PROXY TCP4 192.0.2.7 host 40000 8651\r\n", "address"),
        broken("v1 port out of range", "PROXY TCP4 192.0.2.7 192.0.2.1 65536 8651\r\n", "port"),
        broken("v1 port with a leading zero", "PROXY TCP4 192.0.2.7 192.0.2.1 040000 8651\r\n",
               "port"),
        broken("v1 field missing", "PROXY TCP4 192.0.2.7 192.0.2.1 40000\r\n", "four fields"),
        broken("v1 trailing blank", "PROXY TCP4 192.0.2.7 192.0.2.1 40000 8651 \r\n",
               "four fields"),
        broken("v1 double blank", "PROXY TCP4  192.0.2.7 192.0.2.1 40000 8651\r\n", ""),
        broken("v1 unknown protocol", "PROXY UDP4 192.0.2.7 192.0.2.1 40000 8651\r\n",
               "TCP4, TCP6 nor UNKNOWN"),
        broken("v1 lower case", "proxy TCP4 192.0.2.7 192.0.2.1 40000 8651\r\n",
               "no PROXY protocol header"),
        broken("no header at all", "hello, packet", "no PROXY protocol header"),
        broken("a start that is no header", "PROXZ", "no PROXY protocol header"),
        more("nothing yet", ""),
        more("the start of v1", "PROX"),
        // Version 2.
        named("v2 PROXY INET", v2(0x21, 0x11, inet4Block) + "payload", 28, "192.0.2.7:40000",
              AF_INET),
        named("v2 PROXY INET6", v2(0x21, 0x21, inet6Block) + "payload", 52, "[2001:db8::7]:40000",
              AF_INET6),
        named("v2 PROXY INET with TLVs", v2(0x21, 0x11, inet4Block + tlvs) + "payload", 39,
              "192.0.2.7:40000", AF_INET),
        local("v2 LOCAL", v2(0x20, 0x00, "") + "payload", 16),
        local("v2 LOCAL with an address block", v2(0x20, 0x11, inet4Block), 28),
        local("v2 PROXY UNSPEC", v2(0x21, 0x00, ""), 16),
        more("v2 truncated in the signature", v2Signature.substr(0, 11)),
        more("v2 truncated in the fixed part", v2(0x21, 0x11, inet4Block).substr(0, 15)),
        more("v2 truncated in the addresses", v2(0x21, 0x11, inet4Block).substr(0, 27)),
        more("v2 length beyond what came",
             v2(0x21, 0x11, inet4Block).substr(0, 14) + "\xFF\xFF" + inet4Block),
        broken("v2 bad signature",
               std::string{"\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0B", 12} +
                   v2(0x21, 0x11, inet4Block).substr(12),
               "no PROXY protocol header"),
        broken("v2 version 1", v2(0x11, 0x11, inet4Block), "version"),
        broken("v2 command 2", v2(0x22, 0x11, inet4Block), "command"),
        broken("v2 family 4", v2(0x21, 0x41, inet4Block), "family"),
        broken("v2 INET block too short", v2(0x21, 0x11, inet4Block.substr(0, 8)), "too short"),
        broken("v2 INET6 with an INET block", v2(0x21, 0x21, inet4Block), "too short"),
    };
    return all;
}

TEST(ProxyHeader, ParsesV1AndV2HeadersByteForByte) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const auto got = ParseProxyHeader(asBytes(c.bytes));
        // A wrong state ends the whole test here, as the fields read below have a meaning only for
        // the expected state.
        ASSERT_EQ(got.state, c.state) << got.reason;
        if (c.state == proxyMalformed) {
            EXPECT_NE(std::string{got.reason}.find(c.reason), std::string::npos) << got.reason;
        }
        if (c.state != proxyComplete) {
            continue;
        }
        EXPECT_EQ(got.length, c.length);
        EXPECT_EQ(got.local, c.local);
        if (!c.local) {
            EXPECT_EQ(got.source.ss_family, c.family);
            EXPECT_EQ(sockaddrString(AsSockaddr(got.source)), c.source);
        }
    }
}

// A connection that ends inside a whole header is a truncated one, not a broken one: every part
// of a header asks for more.
TEST(ProxyHeader, EveryPrefixOfAWholeHeaderAsksForMore) {
    for (const auto& c : cases()) {
        if (c.state != proxyComplete) {
            continue;
        }
        SCOPED_TRACE(c.name);
        // Stops one byte short of the header. For the row with TLVs this includes 28 bytes, where
        // the addresses are all there but 11 announced bytes are still to come; for a v1 line it
        // includes the one that ends in CR.
        for (std::size_t n = 0; n < c.length; ++n) {
            const auto got = ParseProxyHeader(asBytes(c.bytes.substr(0, n)));
            ASSERT_EQ(got.state, proxyNeedMore) << n << " bytes: " << got.reason;
        }
    }
}

}  // namespace
}  // namespace wexa
