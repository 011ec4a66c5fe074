#include "ops/service_notify.hpp"

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

#include <boost/asio/post.hpp>
#include <cstdlib>
#include <cstring>

#include "common/log.hpp"
#include "relay/pipeline.hpp"
#include "stats/stats_stats.hpp"

namespace wexa {

namespace {

// A service manager that went away must not stop the proxy: a failed send is logged, once
// per kind of message, and forgotten.
void notify(const std::string& text, std::atomic<bool>& failureLogged) {
    const int r = ::sd_notify(0, text.c_str());
    if (r < 0 && !failureLogged.exchange(true)) {
        Logf("[error] cannot notify the service manager: {}", std::strerror(-r));
    }
}

std::atomic<bool> statusFailureLogged{false};
std::atomic<bool> stateFailureLogged{false};

}  // namespace

std::string NotifyStatusText(const StatsStats& counters) {
    return fmt::format("{} packets received, {} sent", counters.ReceivedPackets.load(),
                       counters.SentPackets.load());
}

ServiceNotifier::ServiceNotifier(boost::asio::io_context& ioContext, const StatsStats& counts,
                                 std::chrono::milliseconds every)
    : ioc{ioContext}, counters{counts}, interval{every}, timer{ioContext} {}

void ServiceNotifier::Ready() {
    notify(fmt::format("READY=1\nSTATUS={}", NotifyStatusText(counters)), stateFailureLogged);
    boost::asio::post(ioc, [this] { scheduleStatus(); });
}

void ServiceNotifier::Stopping() {
    // The flag keeps a timer that fires from now on quiet; the pending wait itself ends with
    // the io_context.
    stopping.store(true);
    notify(fmt::format("STOPPING=1\nSTATUS=stopping, {}", NotifyStatusText(counters)),
           stateFailureLogged);
}

void ServiceNotifier::scheduleStatus() {
    if (stopping.load()) {
        return;
    }
    timer.expires_after(interval);
    timer.async_wait([this](const boost::system::error_code& ec) {
        if (ec || stopping.load()) {
            return;
        }
        notify(fmt::format("STATUS={}", NotifyStatusText(counters)), statusFailureLogged);
        scheduleStatus();
    });
}

std::unique_ptr<ServiceNotifier> StartServiceNotify(boost::asio::io_context& ioc,
                                                    Pipeline& pipeline,
                                                    const StatsStats& counters) {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || *socket == '\0') {
        return nullptr;
    }
    // The API and the TCP listeners are bound by now; the UDP readers bind on their own
    // threads.
    pipeline.WaitBound();
    auto notifier = std::make_unique<ServiceNotifier>(ioc, counters);
    notifier->Ready();
    return notifier;
}

}  // namespace wexa
