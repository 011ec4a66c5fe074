#include "settings/target_ring.hpp"

namespace wexa {

targetRing::~targetRing() {
    if (first == nullptr) {
        return;
    }
    last->next = nullptr;  // open the circle so the walk below ends
    for (targetNode* node = first; node != nullptr;) {
        targetNode* following = node->next;
        delete node;  // NOLINT(cppcoreguidelines-owning-memory): the ring owns its nodes
        node = following;
    }
}

void targetRing::add(targetProto proto, std::string addr) {
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): the ring owns its nodes
    auto* node = new targetNode{proto, std::move(addr), nullptr};
    if (first == nullptr) {
        first = node;
    } else {
        last->next = node;
    }
    last = node;
    node->next = first;
}

std::unique_ptr<targetRing> newTargetRing(const std::vector<std::string>& udpTargets,
                                          const std::vector<std::string>& tcpTargets) {
    auto ring = std::make_unique<targetRing>();
    for (const auto& addr : udpTargets) {
        ring->add(protoUdp, addr);
    }
    for (const auto& addr : tcpTargets) {
        ring->add(protoTcp, addr);
    }
    return ring;
}

}  // namespace wexa
