#pragma once

// Tells the service manager that started the proxy (systemd with Type=notify) how it is doing:
// ready once every listener and the API are bound, its packet counts now and then, stopping at
// the first termination signal. Without NOTIFY_SOCKET in the environment nothing is started
// and nothing is sent.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>

namespace wexa {

class Pipeline;
class StatsStats;

// How often the STATUS= line follows the counters.
inline constexpr std::chrono::seconds notifyStatusInterval{10};

// The STATUS= text: "12 packets received, 11 sent".
std::string NotifyStatusText(const StatsStats& counters);

// Sends through sd_notify to the socket NOTIFY_SOCKET names. Ready and Stopping are called
// from one thread (main); the STATUS= updates run as a timer on ioc. The timer's state is
// shared with its pending wait, so the notifier may go before the io_context stops; counters
// must outlive the io_context.
class ServiceNotifier {
public:
    ServiceNotifier(boost::asio::io_context& ioc, const StatsStats& counters,
                    std::chrono::milliseconds interval = notifyStatusInterval);

    // READY=1 with the first STATUS=, then a STATUS= every interval.
    void Ready();
    // STOPPING=1 with the last STATUS=; nothing is sent after it.
    void Stopping();

    struct statusLoop;  // the timer and what its wait reads

private:
    std::shared_ptr<statusLoop> loop;
};

// With NOTIFY_SOCKET set: waits until the pipeline's listeners are bound, sends READY=1 and
// starts the STATUS= updates. Without it: nullptr, at once.
std::unique_ptr<ServiceNotifier> StartServiceNotify(boost::asio::io_context& ioc,
                                                    Pipeline& pipeline, const StatsStats& counters);

}  // namespace wexa
