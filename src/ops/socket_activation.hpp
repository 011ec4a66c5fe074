#pragma once

// Socket activation: listening sockets that the service manager (systemd, a .socket unit)
// opened and hands to the proxy, so that datagrams and connections wait in the kernel's queues
// while the proxy restarts. Without LISTEN_FDS and LISTEN_PID naming this process nothing is
// taken and every port is opened as usual.

#include <cstdint>
#include <vector>

#include "common/error.hpp"
#include "common/unique_fd.hpp"
#include "relay/pipeline.hpp"

namespace wexa {

// Files each socket under the configured port it is bound to: a datagram socket under a port of
// udpPorts, a listening stream socket under one of tcpPorts (IPv4 or IPv6, any local address).
// A descriptor that is no such socket, that matches no configured port, or a second one for the
// same port is an error that names it: "descriptor 3 (udp port 9) matches no port of
// LISTEN_UDP (8641)". The port lists are the settings' (a first entry of 0 or below: none).
Result<InheritedSockets> MatchListenSockets(std::vector<UniqueFd> fds,
                                            const std::vector<std::int64_t>& udpPorts,
                                            const std::vector<std::int64_t>& tcpPorts);

// Takes the sockets passed to this process (sd_listen_fds: LISTEN_FDS descriptors from 3 on,
// when LISTEN_PID is this process) and matches them; LISTEN_FDS, LISTEN_PID and LISTEN_FDNAMES
// are unset either way, so no child inherits them. Call before any thread is started (it
// changes the environment). No sockets passed: an empty record and no output.
Result<InheritedSockets> TakeActivatedSockets(const std::vector<std::int64_t>& udpPorts,
                                              const std::vector<std::int64_t>& tcpPorts);

}  // namespace wexa
