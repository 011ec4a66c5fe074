#pragma once

// The PROXY protocol header a layer-4 balancer puts in front of a TCP connection's bytes to name
// the client it connected for: version 1, one text line ("PROXY TCP4 192.0.2.7 192.0.2.1 40000
// 8651\r\n", "PROXY TCP6 ...", "PROXY UNKNOWN ...\r\n", at most 107 bytes), or version 2, binary
// (a 12-byte signature, version and command, family and protocol, a 2-byte length, the
// addresses, then TLVs). Only the source address matters here; the rest is checked and skipped.

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace wexa {

// The longest version 1 line, "\r\n" included.
inline constexpr std::size_t proxyV1MaxLen = 107;
// Version 2: the signature, then version/command, family/protocol and the length.
inline constexpr std::array<std::uint8_t, 12> proxyV2Signature{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                               0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
inline constexpr std::size_t proxyV2FixedLen = 16;

// What the bytes at the start of a connection are.
using proxyParseState = int;
inline constexpr proxyParseState proxyComplete = 0;   // a whole header
inline constexpr proxyParseState proxyNeedMore = 1;   // the start of a header: read on
inline constexpr proxyParseState proxyMalformed = 2;  // no header, or a broken one

struct ProxyHeader {
    proxyParseState state = proxyNeedMore;
    // Complete: the header's length, where the packet starts.
    std::size_t length = 0;
    // Complete: no client named (v1 UNKNOWN, v2 LOCAL, or a v2 family without an IP address):
    // the connection's own peer is the origin. Else source holds the client.
    bool local = false;
    sockaddr_storage source{};
    // Malformed: why, a static text ("v1 line longer than 107 bytes").
    const char* reason = "";
};

// Parses the header at the start of bytes, which are all that has arrived so far: a pure
// function of them, so the listener may call it again after each read.
ProxyHeader ParseProxyHeader(std::span<const std::uint8_t> bytes);

}  // namespace wexa
