// Target lists: the input is the text of WEXA_TARGETS, split at commas as the option library
// does, then parsed into a group whose ring must hold every target once, UDP ones first.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"
#include "fuzz_check.hpp"
#include "gonf/config.hpp"
#include "settings/target_group.hpp"
#include "settings/target_ring.hpp"

namespace {

using namespace wexa;  // a harness of one subsystem

// Walks the ring once from first, comparing each node with the group's addresses; the walk
// is bounded, so a ring that does not close is a finding, not a hang.
void checkRing(const TargetGroup& group, const targetRing& ring) {
    const std::size_t n = group.udpTargets.size() + group.tcpTargets.size();
    if (n == 0) {
        fuzzCheck(ring.first == nullptr && ring.last == nullptr, "an empty ring has no node");
        return;
    }
    fuzzCheck(ring.first != nullptr && ring.last != nullptr, "a ring of targets has nodes");
    fuzzCheck(ring.last->next == ring.first, "the last node closes the circle");
    const targetNode* node = ring.first;
    for (std::size_t i = 0; i < n; ++i) {
        fuzzCheck(node != nullptr, "every node has a next one");
        const bool udp = i < group.udpTargets.size();
        fuzzCheck(node->proto == (udp ? protoUdp : protoTcp), "UDP targets first, then TCP");
        const auto& want =
            udp ? group.udpTargets[i] : group.tcpTargets[i - group.udpTargets.size()];
        fuzzCheck(node->addr == want, "ring nodes in configuration order");
        node = node->next;
    }
    fuzzCheck(node == ring.first, "the rotation comes back to the first node after every target");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the fuzzer's bytes as text
    const std::string_view text{reinterpret_cast<const char*>(data), size};
    const std::vector<std::string> targets = gonf::splitList(text);

    auto group = newTargetGroup(targets, 100);
    if (!group) {
        fuzzCheck(group.error().Text().starts_with("cannot parse target '"),
                  "the error names the target");
        return 0;
    }
    const TargetGroup& g = **group;
    fuzzCheck(g.udpTargets.size() + g.tcpTargets.size() == targets.size(),
              "every target lands in one transport");
    fuzzCheck(g.weightPerc == 100 && g.active, "weight and state as given");
    const auto ring = g.getTargetRing();
    fuzzCheck(ring != nullptr, "a ring");
    checkRing(g, *ring);
    return 0;
}
