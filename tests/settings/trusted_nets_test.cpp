/*
 * Covers the list of IPv4 networks that decides which senders are trusted, from text to verdict.
 * ParseNet turns one entry into a network, ParseNetList splits a comma-separated list into such
 * entries, InNets tests a socket address against a list, and Trusted asks the same of the list
 * last given to SetTrustedSenders. IPv4-mapped IPv6 forms are treated as IPv4 throughout, both in
 * the configured text and in sender addresses. The stored list outlives a test, so the test that
 * sets it also empties it.
 */
#include "settings/trusted_nets.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace wexa {
namespace {

using ::testing::HasSubstr;

TEST(ParseNet, AcceptsIpv4AndMappedNetworksAndRefusesTheRest) {
    struct Case {
        const char* text;
        std::optional<std::string> want;  // the network's text, or an error containing err
        // Matched as a substring: some rows spell out the quoted input in front of the reason, the
        // others give just the reason.
        const char* err = "";
    };
    const Case cases[] = {
        {"10.0.0.0/8", "10.0.0.0/8"},
        {"127.0.0.1", "127.0.0.1/32"},
        {"192.168.7.9/32", "192.168.7.9/32"},
        {"0.0.0.0/0", "0.0.0.0/0"},
        {"255.255.255.255/32", "255.255.255.255/32"},
        {"172.16.0.0/12", "172.16.0.0/12"},
        {"::ffff:10.0.0.0/104", "10.0.0.0/8"},
        {"::ffff:127.0.0.1", "127.0.0.1/32"},
        {"::ffff:0.0.0.0/96", "0.0.0.0/0"},
        {"::ffff:0a01:0203/128", "10.1.2.3/32"},
        {"10.0.0.1/8",
         {},
         "'10.0.0.1/8': host bits set beyond the prefix (the network is 10.0.0.0/8)"},
        {"0.0.0.1/0", {}, "host bits set beyond the prefix (the network is 0.0.0.0/0)"},
        {"::ffff:10.0.0.1/104", {}, "host bits set beyond the prefix (the network is 10.0.0.0/8)"},
        {"10.0.0.0/33", {}, "'10.0.0.0/33': the prefix length must be 0 to 32"},
        {"10.0.0.0/-1", {}, "the prefix length must be 0 to 32"},
        {"10.0.0.0/", {}, "the prefix length must be 0 to 32"},
        {"10.0.0.0/8/8", {}, "the prefix length must be 0 to 32"},
        {"10.0.0.0/ 8", {}, "the prefix length must be 0 to 32"},
        {"::ffff:10.0.0.0/95", {}, "the prefix length must be 96 to 128"},
        {"::ffff:10.0.0.0/129", {}, "the prefix length must be 96 to 128"},
        {"::1", {}, "'::1': not an IPv4 network"},
        {"::/0", {}, "not an IPv4 network"},
        {"2001:db8::/32", {}, "not an IPv4 network"},
        {"10.0.0", {}, "'10.0.0': not an IP address"},
        {"10.0.0.256", {}, "not an IP address"},
        {"010.0.0.0/8", {}, "not an IP address"},
        {"host.example/24", {}, "not an IP address"},
        {"/8", {}, "not an IP address"},
        {"[::ffff:10.0.0.0]/104", {}, "not an IP address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = ParseNet(c.text);
        // A mismatch ends the test before the code below reads a value or an error that is not
        // there; the text printed shows what came back instead.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? got->Text() : got.error().Text());
        if (c.want) {
            EXPECT_EQ(got->Text(), *c.want);
        } else {
            EXPECT_THAT(got.error().Text(), HasSubstr(c.err));
        }
    }
}

TEST(ParseNetList, SplitsAtCommasAndRefusesEmptyEntries) {
    struct Case {
        const char* text;
        std::optional<std::vector<std::string>> want;
        const char* err = "";
    };
    // An empty text is an empty list, but a single blank is one entry with nothing left after
    // trimming, and is refused. One bad entry fails the whole list, even behind a good one.
    const Case cases[] = {
        {"", std::vector<std::string>{}},
        {"10.0.0.0/8", std::vector<std::string>{"10.0.0.0/8"}},
        {" 10.0.0.0/8 ,\t127.0.0.1 ", std::vector<std::string>{"10.0.0.0/8", "127.0.0.1/32"}},
        {"10.0.0.0/8,", {}, "empty network in the list"},
        {",10.0.0.0/8", {}, "empty network in the list"},
        {" ", {}, "empty network in the list"},
        {"10.0.0.0/8,10.0.0.1/8", {}, "'10.0.0.1/8': host bits set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = ParseNetList(c.text);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (c.want) {
            // Networks are compared by their text, in which a bare address shows its implied /32.
            std::vector<std::string> texts;
            for (const auto& net : *got) {
                texts.push_back(net.Text());
            }
            EXPECT_EQ(texts, *c.want);
        } else {
            EXPECT_THAT(got.error().Text(), HasSubstr(c.err));
        }
    }
}

sockaddr_storage senderAt(const char* host) {
    sockaddr_storage sa{};
    sockaddr_in sin{};
    sockaddr_in6 sin6{};
    if (::inet_pton(AF_INET, host, &sin.sin_addr) == 1) {
        sin.sin_family = AF_INET;
        sin.sin_port = htons(40000);
        // Both address types begin with the family field, as sockaddr_storage does, so after the
        // copy the family can be read from sa to tell which type it holds.
        std::memcpy(&sa, &sin, sizeof sin);
    } else {
        // An ASSERT cannot be used in a function that returns a value, so a mistyped host is
        // reported here and the function goes on.
        EXPECT_EQ(::inet_pton(AF_INET6, host, &sin6.sin6_addr), 1) << host;
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(40000);
        std::memcpy(&sa, &sin6, sizeof sin6);
    }
    return sa;
}

// A sender is in a network by its IPv4 address, also when a dual-stack socket reports it
// IPv4-mapped; a native IPv6 sender is in none, and an empty list holds no one.
TEST(InNets, MatchesIpv4AndMappedSendersByTheirIpv4Address) {
    const auto nets = ParseNetList("10.0.0.0/8,192.168.7.9,172.16.0.0/12");
    ASSERT_TRUE(nets.has_value());
    struct Case {
        const char* sender;
        bool want;
    };
    const Case cases[] = {
        {"10.0.0.0", true},         {"10.255.255.255", true},     {"11.0.0.0", false},
        {"9.255.255.255", false},   {"192.168.7.9", true},        {"192.168.7.8", false},
        {"172.31.255.255", true},   {"172.32.0.0", false},        {"::ffff:10.1.2.3", true},
        {"::ffff:11.1.2.3", false}, {"::ffff:192.168.7.9", true}, {"::1", false},
        {"::a01:203", false},  // 10.1.2.3 written IPv4-compatible, not mapped
        {"2001:db8::1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sender);
        EXPECT_EQ(InNets(*nets, senderAt(c.sender)), c.want);
    }
    EXPECT_FALSE(InNets({}, senderAt("10.0.0.1")));
    // With a prefix of 0 there are no address bits to compare, so any IPv4 sender matches; ::1
    // still does not, because the kind of address counts first.
    const auto everyone = ParseNetList("0.0.0.0/0");
    ASSERT_TRUE(everyone.has_value());
    EXPECT_TRUE(InNets(*everyone, senderAt("255.255.255.255")));
    EXPECT_TRUE(InNets(*everyone, senderAt("::ffff:1.2.3.4")));
    EXPECT_FALSE(InNets(*everyone, senderAt("::1")));
}

// An empty list means the opposite here from InNets: no list set trusts everyone, whereas InNets
// finds no one in an empty list.
TEST(Trusted, EverySenderWhileNoListIsSet) {
    SetTrustedSenders({});
    EXPECT_TRUE(Trusted(senderAt("10.0.0.1")));
    EXPECT_TRUE(Trusted(senderAt("::1")));
    SetTrustedSenders(*ParseNetList("127.0.0.1"));
    EXPECT_TRUE(Trusted(senderAt("127.0.0.1")));
    EXPECT_FALSE(Trusted(senderAt("10.0.0.1")));
    EXPECT_FALSE(Trusted(senderAt("::1")));
    // Puts back the trust-everyone state for tests that run later in the same process.
    SetTrustedSenders({});
}

}  // namespace
}  // namespace wexa
