#pragma once

#include <functional>
#include <string>

#include "common/error.hpp"
#include "common/stop_token.hpp"
#include "common/unique_fd.hpp"

namespace wexa {

class splitterT;

// Receives datagrams on addr (":port", IPv4, all local addresses) until ctx is cancelled: one
// reader thread, blocking in recvfrom, carries each datagram through the splitter and the UDP
// sends itself. Returns the error when the socket cannot be opened at start, else after ctx
// was cancelled and every envelope it made has been handed to the splitter. Blocks the caller.
// onBound, when set, is called once the socket is bound, before the first read.
// inherited, when valid, is a bound socket for the port handed over by the service manager: it
// is read instead of a new one and left as it is (its receive buffer too). Another process may
// read it after this one, so it is never shut down, and a read error does not replace it.
MaybeError listenUdp(StopToken& ctx, const std::string& addr, splitterT& splitInlet,
                     const std::function<void()>& onBound = {}, UniqueFd inherited = {});

}  // namespace wexa
