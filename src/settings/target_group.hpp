#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "settings/target_ring.hpp"

namespace wexa {

// A group of targets (the main or the mirror receivers), their host:port addresses split by
// transport. Built once at start-up, read-only afterwards.
class TargetGroup {
public:
    std::vector<std::string> tcpTargets;  // in configuration order
    std::vector<std::string> udpTargets;  // in configuration order
    std::vector<std::string> tcpUrls;     // each TCP target's URL as configured, in that order
    std::vector<std::string> udpUrls;     // each UDP target's URL as configured, in that order
    std::int64_t weightPerc = 0;          // not consulted by the rotation
    bool active = true;

    // A new ring over the group's addresses; every call builds a separate one.
    std::unique_ptr<targetRing> getTargetRing() const;
};

// Parses each target as a URL, "tcp://host:port" or "udp://host:port" (the scheme in any
// case). The first bad one ends it: "cannot parse target '<t>'" when the URL does not parse,
// "cannot parse target '<t>': unknown scheme '<s>'" for another scheme.
Result<std::shared_ptr<TargetGroup>> newTargetGroup(const std::vector<std::string>& targets,
                                                    std::int64_t weightPerc);

}  // namespace wexa
