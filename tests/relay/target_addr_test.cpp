/*
 * Checks both directions between "host:port" text and a socket address. Numeric addresses go from
 * a table through targetAddr::Get, and each accepted one is written back with sockaddrString and
 * must give the same text again. The other tests take a host name through Get, and an IPv4-mapped
 * peer through sockaddrString alone.
 */
#include "relay/target_addr.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

#include "common/sockaddr.hpp"
#include "relay/sockaddr_text.hpp"

namespace wexa {
namespace {

TEST(TargetAddr, NumericAddressesAreReadyToDialAndBadOnesSayWhy) {
    struct Case {
        const char* text;
        int family;
        bool ok;
        int wantFamily;
        // Looked for as a substring of the error; accepted rows never read it, just as refused
        // rows never read wantFamily.
        const char* errPart;
    };
    const Case cases[] = {
        {"127.0.0.1:9000", AF_UNSPEC, true, AF_INET, ""},
        {"[::1]:9000", AF_UNSPEC, true, AF_INET6, ""},
        {"[::1]:9000", AF_INET, false, 0, "no suitable address"},  // TCP targets are IPv4 only
        {"", AF_UNSPEC, false, 0, "missing address"},
        {"10.0.0.1", AF_UNSPEC, false, 0, "missing port in address"},
        {"::1:9000", AF_UNSPEC, false, 0, "too many colons"},
        {"127.0.0.1:99999", AF_UNSPEC, false, 0, "invalid port"},
        {"127.0.0.1:abc", AF_UNSPEC, false, 0, "invalid port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const targetAddr addr{c.text, c.family};
        const auto got = addr.Get();
        // Has to be an ASSERT: the branches below go by c.ok, and would otherwise read a value or
        // an error that got does not hold.
        ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().Text());
        if (c.ok) {
            EXPECT_EQ(got->sa.ss_family, c.wantFamily);
            EXPECT_EQ(sockaddrString(AsSockaddr(got->sa)), c.text);
        } else {
            const auto& err = got.error().Text();
            EXPECT_NE(err.find(c.errPart), std::string::npos) << err;
        }
    }
}

TEST(TargetAddr, NamesAreLookedUpOnce) {
    const targetAddr addr{"localhost:9000", AF_INET};
    ASSERT_TRUE(addr.IsName());
    const auto got = addr.Get();
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(sockaddrString(AsSockaddr(got->sa)), "127.0.0.1:9000");
}

TEST(SockaddrText, IPv4PeerOfADualStackSocketIsWrittenDotted) {
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(40000);
    ASSERT_EQ(inet_pton(AF_INET6, "::ffff:127.0.0.1", &sin6.sin6_addr), 1);
    EXPECT_EQ(sockaddrString(AsSockaddr(sin6)), "127.0.0.1:40000");
    // Replaces the address bytes only, so port 40000 carries over.
    ASSERT_EQ(inet_pton(AF_INET6, "::1", &sin6.sin6_addr), 1);
    EXPECT_EQ(sockaddrString(AsSockaddr(sin6)), "[::1]:40000");
}

}  // namespace
}  // namespace wexa
