#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "settings/extra_options.hpp"

namespace boost::asio {
class io_context;
}

namespace wexa {

class ConfigT;
class apiRouter;

// What one API client may take. The defaults are the settings' (API_MAX_CONNS and the two
// timeouts); the connection cap also counts against the process's descriptor reserve.
struct apiLimits {
    // Open at once; past it the idlest connection is closed.
    std::size_t maxConns = static_cast<std::size_t>(ExtraOptions{}.ApiMaxConns);
    // Waiting for the next request on a connection.
    std::chrono::seconds idleTimeout{ExtraOptions{}.ApiIdleTimeout};
    // The header and body of one request.
    std::chrono::seconds requestTimeout{ExtraOptions{}.ApiRequestTimeout};
    std::uint32_t headerLimit = 8 * 1024;  // bytes of a request's line and header fields
    std::uint64_t bodyLimit = std::uint64_t{1} << 20;  // bytes of a request's body
};

// Binds cfg.ApiAddr and serves the API on ioc: a task per connection, keep-alive, no thread
// of its own, within limits (a request too large gets 400 and the connection ends; a client
// too slow, or idle too long, is disconnected). ApiAddr is "host:port"; an empty host listens on
// every address (IPv6 and IPv4 together where the system has IPv6), otherwise an IPv4 or IPv6
// literal (brackets optional) or a name. An address that cannot be bound, or a server that stops
// accepting, ends the process (Fatal). Until MountApiRoutes every path outside
// /debug/pprof/ gets 404.
void StartApiServer(boost::asio::io_context& ioc, ConfigT& cfg, const apiLimits& limits = {});

// The same for an address of the caller's choice; port 0 takes a free port. Returns the port
// bound, or the error instead of ending the process.
Result<std::uint16_t> startApiServerOn(boost::asio::io_context& ioc, const std::string& apiAddr,
                                       const apiLimits& limits = {});

// A server of the same kind (limits, keep-alive, timeouts) whose routes answer every request:
// the metrics listener. Its connections are counted apart from the API's.
Result<std::uint16_t> startRoutesServerOn(boost::asio::io_context& ioc, const std::string& addr,
                                          const apiLimits& limits,
                                          std::shared_ptr<const apiRouter> routes);

// Connections open on the API server now, and the most it lets be open: the cap of the limits
// it was started with (0 before it starts).
std::int64_t ApiConnectionsOpen();
std::int64_t ApiConnectionsLimit();

// Mounts the program's router: "/stats" (the statistics handler of globalStats) and the
// prefix "/conf" (the settings router of config). Call after globalStats, stats and config
// are set; a later call replaces the routes. Safe while the server runs.
void MountApiRoutes();
// Takes the routes down again (tests that free the records they were bound to).
void unmountApiRoutes();

}  // namespace wexa
