#pragma once

#include <chrono>
#include <cstdint>
#include <latch>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "common/stop_token.hpp"
#include "common/unique_fd.hpp"
#include "relay/splitter.hpp"
#include "settings/extra_options.hpp"

namespace boost::asio {
class io_context;
}

namespace wexa {

// The inlet's capacity in the classic queued design; here a listener hands each packet to the
// splitter itself, so nothing waits in between.
inline constexpr int packetsBuffer = 1000;

struct tcpConnRoom;

// Listening sockets handed over by the service manager (socket activation), by the configured
// port each one is bound to. A port without one is opened by its listener as usual.
struct InheritedSockets {
    std::map<std::int64_t, UniqueFd> udp;
    std::map<std::int64_t, UniqueFd> tcp;
};

// The running pipeline: listeners and the splitter. Start returns at once. The descriptor
// budget (fd_budget) is set before Start. settings: the settings beyond the core, read once at
// start and handed to the listeners, the splitter and the senders, which keep what they use.
class Pipeline {
public:
    Pipeline(boost::asio::io_context& io, StopToken& stopToken, WaitGroup& listeners,
             ExtraOptions relay);
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // The listeners of the ports that have an inherited socket read that socket instead of
    // opening one.
    // rings: the groups' rings (main first) when they are not the settings' (looked-up names).
    void Start(InheritedSockets inherited = {}, const std::vector<const targetRing*>& rings = {});
    // Blocks until every UDP listener has bound its socket (the TCP listeners are bound when
    // Start returns); a port that cannot be bound ends the process instead.
    void WaitBound();
    // After the listeners returned: waits until every accepted packet has been sent (or its
    // send failed), at most grace; true when nothing was left in flight.
    static bool Drain(std::chrono::milliseconds grace);
    // Joins the listener threads (they have returned once wg is zero).
    void Join();
    // The fan-out, for a change of the targets while running.
    splitterT& Splitter() { return splitter; }

private:
    boost::asio::io_context& ioc;
    StopToken& ctx;
    WaitGroup& wg;
    ExtraOptions settings;
    splitterT splitter;
    std::shared_ptr<tcpConnRoom> tcpRoom;
    std::vector<std::thread> udpListeners;
    std::unique_ptr<std::latch> udpBound;  // counted down by each UDP listener once bound
};

}  // namespace wexa
