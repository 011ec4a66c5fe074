#include "ops/service_notify.hpp"

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <cstring>

#include "common/log.hpp"
#include "relay/pipeline.hpp"
#include "stats/figures.hpp"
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
    const auto counts = PacketCounts(counters);
    return fmt::format("{} packets received, {} sent", counts.ReceivedPackets, counts.SentPackets);
}

struct ServiceNotifier::statusLoop {
    statusLoop(boost::asio::io_context& ioContext, const StatsStats& counts,
               std::chrono::milliseconds every)
        : ioc{ioContext}, timer{ioContext}, counters{counts}, interval{every} {}

    boost::asio::io_context& ioc;
    boost::asio::steady_timer timer;  // used on the io thread only
    const StatsStats& counters;
    std::chrono::milliseconds interval;
    std::atomic<bool> stopping{false};
};

namespace {

// On the io thread: one STATUS= per interval until the stop.
void scheduleStatus(const std::shared_ptr<ServiceNotifier::statusLoop>& loop) {
    if (loop->stopping.load()) {
        return;
    }
    loop->timer.expires_after(loop->interval);
    loop->timer.async_wait([loop](const boost::system::error_code& ec) {
        if (ec || loop->stopping.load()) {
            return;
        }
        notify(fmt::format("STATUS={}", NotifyStatusText(loop->counters)), statusFailureLogged);
        scheduleStatus(loop);
    });
}

}  // namespace

ServiceNotifier::ServiceNotifier(boost::asio::io_context& ioc, const StatsStats& counters,
                                 std::chrono::milliseconds interval)
    : loop{std::make_shared<statusLoop>(ioc, counters, interval)} {}

void ServiceNotifier::Ready() {
    notify(fmt::format("READY=1\nSTATUS={}", NotifyStatusText(loop->counters)), stateFailureLogged);
    boost::asio::post(loop->ioc, [l = loop] { scheduleStatus(l); });
}

void ServiceNotifier::Stopping() {
    // The flag keeps a wait that ends from now on quiet; the cancel ends the pending one.
    loop->stopping.store(true);
    notify(fmt::format("STOPPING=1\nSTATUS=stopping, {}", NotifyStatusText(loop->counters)),
           stateFailureLogged);
    boost::asio::post(loop->ioc, [l = loop] { l->timer.cancel(); });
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
