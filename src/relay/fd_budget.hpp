#pragma once

#include <sys/resource.h>

#include <atomic>
#include <cstdint>

#include "settings/extra_options.hpp"

namespace wexa {

// Every packet in flight over TCP holds a file descriptor: an accepted connection until its
// sender closes it, a send until its target has taken the packet. Without a bound, a target
// that accepts nothing (each connect waits out the system's SYN retries, two minutes) or a
// crowd of idle senders uses up the process's descriptors, and then every other send fails
// too: the UDP sends, the other group's sends, the API. The budget keeps a reserve for all
// of those and splits the rest between held connections and TCP sends waiting on a target.
// API connections come out of the reserve, at most a quarter of it, so a crowd of API clients
// leaves the listeners and UDP sends their descriptors. Held connections are bounded by the
// bytes of their buffers as well: each leases one of the largest class at once.
struct fdBudget {
    std::int64_t openFiles = 0;     // the open files limit the budget was made for
    std::int64_t reserve = 0;       // kept for the listeners, the API, UDP sends, the process
    std::int64_t apiConns = 0;      // API connections, out of the reserve
    std::int64_t heldConns = 0;     // accepted TCP connections waiting for their data
    std::int64_t waitingSends = 0;  // TCP sends waiting for a connect or a window
    // Buffer bytes the held connections may lease (TCP_HELD_MEMORY_MB).
    std::int64_t heldBytes = ExtraOptions{}.TcpHeldMemoryMb << 20;
};

// Raises the open files soft limit to the hard one, as far as the system allows, and
// returns the budget for the limit in force. Called once, before the listeners start.
fdBudget RaiseOpenFilesLimit();

// The budget in force, for the listeners and senders; set by SetFdBudget before they start.
const fdBudget& FdBudgetInForce();
void SetFdBudget(const fdBudget& b);

// A count of descriptors in use against a cap, safe from any thread. TryTake fails, taking
// nothing, when the cap is reached.
class fdCounter {
public:
    bool TryTake(std::int64_t cap) {
        auto n = inUse.load(std::memory_order_relaxed);
        do {
            if (n >= cap) {
                return false;
            }
        } while (!inUse.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
        return true;
    }
    void Give() { inUse.fetch_sub(1, std::memory_order_relaxed); }
    std::int64_t InUse() const { return inUse.load(std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> inUse{0};
};

}  // namespace wexa
