#pragma once

// Tells the service manager that started the proxy (systemd with Type=notify) how it is doing:
// ready once every listener and the API are bound, its packet counts now and then, stopping at
// the first termination signal. Without NOTIFY_SOCKET in the environment nothing is started
// and nothing is sent.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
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
// from the main thread; the STATUS= updates run as a timer on ioc, which must run until the
// notifier is destroyed or be stopped first. counters outlive the notifier.
class ServiceNotifier {
public:
    ServiceNotifier(boost::asio::io_context& ioc, const StatsStats& counters,
                    std::chrono::milliseconds interval = notifyStatusInterval);
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;
    ~ServiceNotifier() = default;

    // READY=1 with the first STATUS=, then a STATUS= every interval.
    void Ready();
    // STOPPING=1 with the last STATUS=; nothing is sent after it.
    void Stopping();

private:
    void scheduleStatus();  // on the io thread only

    boost::asio::io_context& ioc;
    const StatsStats& counters;
    std::chrono::milliseconds interval;
    boost::asio::steady_timer timer;  // used on the io thread only
    std::atomic<bool> stopping{false};
};

// With NOTIFY_SOCKET set: waits until the pipeline's listeners are bound, sends READY=1 and
// starts the STATUS= updates. Without it: nullptr, at once.
std::unique_ptr<ServiceNotifier> StartServiceNotify(boost::asio::io_context& ioc,
                                                    Pipeline& pipeline,
                                                    const StatsStats& counters);

}  // namespace wexa
