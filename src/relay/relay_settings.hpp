#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "settings/trusted_nets.hpp"

namespace wexa {

struct ExtraOptions;

// Passive ejection (relay/ejection): failed sends in a row that take a target out of its
// group's rotation, and for how long.
struct ejectionRule {
    std::uint64_t after = 0;    // 0: off
    std::int64_t periodNs = 0;  // how long an ejected target stays out
};

// What the relay's units need of the settings beyond the core: built once at start from the
// extra settings and handed to the listeners, the splitter and the senders with their
// construction, so each unit's dependencies show in its constructor and a test builds what it
// needs. The defaults are the settings' own when nothing is set.
struct relaySettings {
    std::uint64_t mirrorEvery = 0;  // above 1: the mirror group gets only every Nth packet
    ejectionRule ejection;          // EJECT_AFTER, EJECT_SECONDS
    std::int64_t logRateLimit = 0;  // error lines a second of one kind; 0: every line
    std::chrono::seconds tcpConnectTimeout{0};  // 0: as long as the system retries
    bool tcpProxyProtocol = false;              // TCP connections start with a PROXY header
    std::vector<ipv4Net> trustedSenders;        // empty: every sender is trusted
    bool udpFastPath = false;                   // batched reads and sends
    std::size_t udpReaders = 1;                 // reader threads per UDP port
    std::int64_t udpReceiveBuffer = 0;          // bytes asked; 0: the default, not logged
};

// The relay's settings from checked extra settings (InitExtraOptions passed them).
relaySettings RelaySettingsOf(const ExtraOptions& x);

}  // namespace wexa
