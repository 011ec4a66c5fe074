#pragma once

#include <memory>
#include <string>
#include <vector>

namespace wexa {

// The transport of a ring node.
using targetProto = int;
inline constexpr targetProto protoUdp = 1;
inline constexpr targetProto protoTcp = 2;

// One target of a ring; `next` closes the circle (the last node points at the first).
struct targetNode {
    targetProto proto = protoUdp;
    std::string addr;  // host:port
    std::string url;   // the target as configured ("udp://host:port"), or its address's
    std::string name;  // the configured target a looked-up address stands for; empty: itself
    targetNode* next = nullptr;
};

// A group's targets as a circle that a relay walks one node per packet: UDP targets first,
// then TCP targets, each in configuration order. The ring owns its nodes; nodes are never
// removed. Built once at start-up, then walked by one task: no locking.
class targetRing {
public:
    targetNode* first = nullptr;  // both null while the ring has no node
    targetNode* last = nullptr;

    targetRing() = default;
    ~targetRing();
    targetRing(const targetRing&) = delete;
    targetRing& operator=(const targetRing&) = delete;
    targetRing(targetRing&&) = delete;
    targetRing& operator=(targetRing&&) = delete;

    // Appends a node after `last` and keeps the ring closed. Without a URL the node's is
    // "udp://addr" or "tcp://addr".
    void add(targetProto proto, std::string addr, std::string url = {}, std::string name = {});
};

// urls, when given, hold each target's URL in the order of its addresses.
std::unique_ptr<targetRing> newTargetRing(const std::vector<std::string>& udpTargets,
                                          const std::vector<std::string>& tcpTargets,
                                          const std::vector<std::string>& udpUrls = {},
                                          const std::vector<std::string>& tcpUrls = {});

}  // namespace wexa
