// PROXY protocol headers at the start of a TCP connection: the input is the connection's bytes
// (header, then packet), parsed whole and as the half that may have arrived first. The answer
// for the half must agree with the answer for the whole: a broken start stays broken, a whole
// header is the same header whatever follows it, and what asks for more does so throughout.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "fuzz_check.hpp"
#include "relay/proxy_header.hpp"

namespace {

using namespace wexa;  // a harness of one unit

bool sameSource(const ProxyHeader& a, const ProxyHeader& b) {
    if (a.local != b.local) {
        return false;
    }
    return a.local || std::memcmp(&a.source, &b.source, sizeof a.source) == 0;
}

void checkComplete(std::span<const std::uint8_t> bytes, const ProxyHeader& h) {
    fuzzCheck(h.length <= bytes.size(), "a whole header lies within the bytes");
    if (bytes[0] == 'P') {
        fuzzCheck(h.length <= proxyV1MaxLen, "a v1 line is at most 107 bytes");
        fuzzCheck(h.length >= 8 && bytes[h.length - 2] == '\r' && bytes[h.length - 1] == '\n',
                  "a v1 line ends with CRLF");
    } else {
        fuzzCheck(h.length >= proxyV2FixedLen, "a v2 header has its fixed part");
        const std::size_t declared = (static_cast<std::size_t>(bytes[14]) << 8U) | bytes[15];
        fuzzCheck(h.length == proxyV2FixedLen + declared, "a v2 header is as long as it says");
    }
    if (!h.local) {
        fuzzCheck(h.source.ss_family == AF_INET || h.source.ss_family == AF_INET6,
                  "the origin is an IPv4 or IPv6 address");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes{data, size};
    const auto whole = ParseProxyHeader(bytes);
    fuzzCheck(whole.state == proxyComplete || whole.state == proxyNeedMore ||
                  whole.state == proxyMalformed,
              "one of the three answers");
    fuzzCheck(whole.state != proxyMalformed || *whole.reason != '\0', "a broken header says why");
    if (whole.state == proxyComplete) {
        checkComplete(bytes, whole);
        // The header alone is the same header.
        const auto alone = ParseProxyHeader(bytes.first(whole.length));
        fuzzCheck(alone.state == proxyComplete && alone.length == whole.length &&
                      sameSource(alone, whole),
                  "a whole header does not depend on the bytes after it");
    }

    const auto half = ParseProxyHeader(bytes.first(size / 2));
    if (half.state == proxyMalformed) {
        fuzzCheck(whole.state == proxyMalformed && std::strcmp(half.reason, whole.reason) == 0,
                  "a broken start stays broken for the same reason");
    } else if (half.state == proxyComplete) {
        fuzzCheck(
            whole.state == proxyComplete && whole.length == half.length && sameSource(half, whole),
            "more bytes do not change a whole header");
    } else {
        fuzzCheck(whole.state != proxyComplete || whole.length > size / 2,
                  "only a part of a header asks for more");
    }
    return 0;
}
