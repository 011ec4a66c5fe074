#pragma once

#include <chrono>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "common/stop_token.hpp"
#include "relay/splitter.hpp"

namespace boost::asio {
class io_context;
}

namespace wexa {

// The inlet's capacity in the classic queued design; here a listener hands each packet to the
// splitter itself, so nothing waits in between.
inline constexpr int packetsBuffer = 1000;

struct tcpConnRoom;

// The running pipeline: listeners and the splitter. Start returns at once. The descriptor
// budget (fd_budget) is set before Start.
class Pipeline {
public:
    Pipeline(boost::asio::io_context& io, StopToken& stopToken, WaitGroup& listeners);
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    void Start();
    // Blocks until every UDP listener has bound its socket (the TCP listeners are bound when
    // Start returns); a port that cannot be bound ends the process instead.
    void WaitBound();
    // After the listeners returned: waits until every accepted packet has been sent (or its
    // send failed), at most grace; true when nothing was left in flight.
    static bool Drain(std::chrono::milliseconds grace);
    // Joins the listener threads (they have returned once wg is zero).
    void Join();

private:
    boost::asio::io_context& ioc;
    StopToken& ctx;
    WaitGroup& wg;
    splitterT splitter;
    std::shared_ptr<tcpConnRoom> tcpRoom;
    std::vector<std::thread> udpListeners;
    std::unique_ptr<std::latch> udpBound;  // counted down by each UDP listener once bound
};

}  // namespace wexa
