#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/error.hpp"
#include "common/stop_token.hpp"
#include "common/unique_fd.hpp"
#include "settings/extra_options.hpp"

namespace wexa {

class splitterT;

// Receives datagrams on addr (":port", IPv4, all local addresses) until ctx is cancelled: one
// reader thread (or UDP_READERS), blocking in the receive, carries each datagram through the
// splitter and the UDP sends itself (relay/udp_reader; UDP_FAST_PATH: relay/udp_batch).
// Returns the error when the socket cannot be opened at start, else after ctx was cancelled
// and every envelope it made has been handed to the splitter. Blocks the caller. settings:
// the readers, the fast path, the receive buffer, the receive errors' log limit. onBound, when
// set, is called once the socket is bound, before the first read.
// inherited, when valid, is a bound socket for the port handed over by the service manager: it
// is read instead of a new one and left as it is (its receive buffer too). Another process may
// read it after this one, so it is never shut down, and a read error does not replace it.
MaybeError listenUdp(StopToken& ctx, const std::string& addr, splitterT& splitInlet,
                     const ExtraOptions& settings, const std::function<void()>& onBound = {},
                     UniqueFd inherited = {});

// The start-up line that tells what a UDP listening socket's receive buffer got: `asked` the
// bytes asked for, `reported` what the kernel reports in force (twice what it granted: it counts
// its own overhead in). A grant below the ask, which net.core.rmem_max causes for a process
// without CAP_NET_ADMIN, is named as such, since the doubled figure alone reads as a full grant.
std::string ReceiveBufferLine(const std::string& addr, std::int64_t asked, std::int64_t reported);

}  // namespace wexa
