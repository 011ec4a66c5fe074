/*
 * Checks how configured target URLs become rings of nodes, and how a host name becomes IPv4
 * addresses. The ring test hands RingsOf its addresses in a map, so it needs no resolver, while
 * the last test calls LookUpIpv4 itself. Rings are flattened to strings, so one comparison covers
 * order, URL and configured name.
 */
#include "relay/target_names.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace wexa {
namespace {

std::vector<std::string> urlsOf(const targetRing& ring) {
    std::vector<std::string> out;
    // The ring must hold a node: the first is read before any check, and the walk ends on coming
    // back to it.
    const targetNode* node = ring.first;
    do {
        out.push_back(node->url + (node->name.empty() ? "" : " for " + node->name));
        node = node->next;
    } while (node != ring.first);
    return out;
}

// A name stands for its addresses where it stands in its group (UDP targets before TCP, as
// always); literals and names not looked up stay as configured; an empty mirror list makes no
// ring.
TEST(TargetNamesTest, RingsPutEachAddressWhereItsNameStands) {
    const targetLists lists{
        {"tcp://tcp.test:7", "udp://10.0.0.1:9", "UDP://udp.test:9", "udp://unknown.test:9"}, {}};
    // Keyed by bare host, without scheme or port. udp.test has two addresses and so yields two
    // nodes; unknown.test has no entry and keeps its URL.
    const std::map<std::string, std::vector<std::string>> addresses{
        {"udp.test", {"10.0.0.2", "10.0.0.3"}}, {"tcp.test", {"10.0.0.4"}}};
    const auto rings = RingsOf(lists, &addresses);
    ASSERT_EQ(rings.size(), 1U);
    EXPECT_EQ(urlsOf(*rings[0]), (std::vector<std::string>{
                                     "udp://10.0.0.1:9",
                                     "udp://10.0.0.2:9 for UDP://udp.test:9",
                                     "udp://10.0.0.3:9 for UDP://udp.test:9",
                                     "udp://unknown.test:9",
                                     "tcp://10.0.0.4:7 for tcp://tcp.test:7",
                                 }));
    // With a null map the name stays in the URL; two non-empty lists give two rings, the main one
    // first.
    const auto plain = RingsOf(targetLists{{"udp://udp.test:9"}, {"udp://10.0.0.9:9"}}, nullptr);
    ASSERT_EQ(plain.size(), 2U);
    EXPECT_EQ(urlsOf(*plain[0]), std::vector<std::string>{"udp://udp.test:9"});
}

TEST(TargetNamesTest, LookUpIpv4SortsAndSaysWhenThereIsNone) {
    const auto local = LookUpIpv4("localhost");
    ASSERT_TRUE(local.has_value()) << local.error().Text();
    EXPECT_EQ(local->front(), "127.0.0.1");
    const auto literal = LookUpIpv4("10.0.0.3");
    ASSERT_TRUE(literal.has_value());
    EXPECT_EQ(*literal, std::vector<std::string>{"10.0.0.3"});
    // The .invalid domain is reserved and never resolves; only the start of the error is compared.
    const auto none = LookUpIpv4("no-such-host.invalid");
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(none.error().Text().starts_with("lookup no-such-host.invalid: "));
}

}  // namespace
}  // namespace wexa
