/*
 * Pins down the circular linked list that hands out one target per packet: UDP entries stand ahead
 * of TCP ones, the last node links back to the first, and both ends are null when there are no
 * targets. Rings are built here from a target group, from two address lists and by adding to an
 * empty ring. walk flattens a ring into protocol and address pairs, so order is compared by value
 * while pointer checks cover the closing link.
 */
#include "settings/target_ring.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "settings/target_group.hpp"

namespace {

using node = std::pair<wexa::targetProto, std::string>;

// Walks n steps from first, as a relay does, one node per packet.
std::vector<node> walk(const wexa::targetRing& ring, int n) {
    std::vector<node> out;
    const wexa::targetNode* cur = ring.first;
    // The count ends the loop, because a closed ring never reaches null; the null test is there
    // for an empty ring, which gives an empty vector.
    for (int i = 0; i < n && cur != nullptr; ++i) {
        out.emplace_back(cur->proto, cur->addr);
        cur = cur->next;
    }
    return out;
}

TEST(TargetRing, UdpTargetsComeFirstAndTheWalkWrapsAround) {
    auto group = wexa::newTargetGroup(
        {"tcp://10.0.0.1:7000", "udp://10.0.0.2:7001", "tcp://10.0.0.3:7002"}, 100);
    ASSERT_TRUE(group);
    const auto ring = (*group)->getTargetRing();
    // Five steps over three nodes: the last two repeat the first two, which shows the wrap. The
    // two TCP targets keep their input order.
    const std::vector<node> want{{wexa::protoUdp, "10.0.0.2:7001"},
                                 {wexa::protoTcp, "10.0.0.1:7000"},
                                 {wexa::protoTcp, "10.0.0.3:7002"},
                                 {wexa::protoUdp, "10.0.0.2:7001"},
                                 {wexa::protoTcp, "10.0.0.1:7000"}};
    EXPECT_EQ(walk(*ring, 5), want);
    EXPECT_EQ(ring->last->next, ring->first);
    EXPECT_EQ(ring->last->addr, "10.0.0.3:7002");
}

TEST(TargetRing, StaysClosedAfterEveryAdd) {
    wexa::targetRing ring;
    for (int i = 0; i < 4; ++i) {
        ring.add(wexa::protoTcp, std::to_string(i));
        // Checked inside the loop, so a ring of 1, 2, 3 and 4 nodes is each seen closed.
        ASSERT_EQ(ring.last->next, ring.first);
        ASSERT_EQ(ring.last->addr, std::to_string(i));
    }
    // The nodes are "0" to "3", so the fifth step lands on "0" again.
    EXPECT_EQ(walk(ring, 5).back().second, "0");
}

TEST(TargetRing, OneTargetIsReturnedForEveryPacket) {
    const auto ring = wexa::newTargetRing({"10.0.0.9:1"}, {});
    ASSERT_NE(ring->first, nullptr);
    EXPECT_EQ(ring->first, ring->last);
    EXPECT_EQ(ring->first->next, ring->first);
}

TEST(TargetRing, EmptyGroupGivesARingWithoutNodes) {
    auto group = wexa::newTargetGroup({}, 100);
    ASSERT_TRUE(group);
    const auto ring = (*group)->getTargetRing();
    EXPECT_EQ(ring->first, nullptr);
    EXPECT_EQ(ring->last, nullptr);
}

TEST(TargetRing, EveryCallBuildsASeparateRing) {
    auto group = wexa::newTargetGroup({"udp://a:1", "udp://b:2"}, 100);
    ASSERT_TRUE(group);
    const auto one = (*group)->getTargetRing();
    const auto two = (*group)->getTargetRing();
    // Different nodes, yet equal contents below: walking one ring cannot disturb the other.
    EXPECT_NE(one->first, two->first);
    EXPECT_EQ(walk(*one, 2), walk(*two, 2));
}

}  // namespace
