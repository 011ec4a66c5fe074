#pragma once

// The proxy's figures for Prometheus, and the listener that serves them with the health
// probes. Everything is read when a scrape asks: the packet path only bumps the atomics it
// already holds (the counters, the tallies of its port and target) and its own thread's (the
// reader's cache, the forward times' slot), which a scrape sums.

#include <prometheus/metric_family.h>

#include <memory>
#include <string>
#include <vector>

#include "api/api_server.hpp"

namespace boost::asio {
class io_context;
}

namespace wexa {

class apiRouter;

// The type the exposition is served with.
inline constexpr const char* metricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Every family, read now: the counters, the per-target and per-port tallies with the kernel's
// figures for each UDP port, the pools, the descriptor budget, readiness, the process and the
// build. Parts whose records are not set up yet are left out.
std::vector<prometheus::MetricFamily> CollectMetrics();

// The families in the text exposition format 0.0.4.
std::string MetricsText();

// "/metrics", "/livez" and "/readyz"; 404 for any other path.
std::shared_ptr<const apiRouter> MetricsRoutes();

// Serves MetricsRoutes on addr ("host:port", the API address's rules) on ioc, within limits
// of its own: at most metricsMaxConns connections (settings/extra_options), past which the
// longest idle one is closed. An address that cannot be bound ends the process ("metrics
// listener: listen tcp ADDR: ...").
void StartMetricsServer(boost::asio::io_context& ioc, const std::string& addr, apiLimits limits);

}  // namespace wexa
