/*
 * Turns the extra options into the form the relay's units use, converting units and clamping
 * counts so that the units need no such checks.
 */
#include "relay/relay_settings.hpp"

#include <algorithm>

#include "settings/extra_options.hpp"

namespace wexa {

relaySettings RelaySettingsOf(const ExtraOptions& x) {
    relaySettings s;
    // Both 0 and 1 become 0; 5 stays 5.
    s.mirrorEvery = x.MirrorEvery > 1 ? static_cast<std::uint64_t>(x.MirrorEvery) : 0;
    s.ejection.after = static_cast<std::uint64_t>(std::max<std::int64_t>(x.EjectAfter, 0));
    // 30 seconds become 30,000,000,000 ns.
    s.ejection.periodNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds{x.EjectSeconds})
            .count();
    s.logRateLimit = x.LogRateLimit;
    s.tcpConnectTimeout = std::chrono::seconds{x.TcpConnectTimeout};
    s.tcpProxyProtocol = x.TcpProxyProtocol;
    if (auto nets = ParseNetList(x.TrustedSenders)) {
        s.trustedSenders = std::move(*nets);
    }
    s.udpFastPath = x.UdpFastPath;
    // Raised to at least 1 before the cast, so a negative count cannot become a huge unsigned one.
    s.udpReaders = static_cast<std::size_t>(std::max<std::int64_t>(x.UdpReaders, 1));
    s.udpReceiveBuffer = x.UdpReceiveBuffer;
    return s;
}

}  // namespace wexa
