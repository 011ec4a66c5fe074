#include "common/stop_token.hpp"

namespace wexa {

void StopToken::Wait() const {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock{mu};
    cv.wait(lock, source.get_token(), [] { return false; });
}

bool StopToken::SleepFor(std::chrono::steady_clock::duration d) const {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock{mu};
    cv.wait_for(lock, source.get_token(), d, [] { return false; });
    return Cancelled();
}

void WaitGroup::Add(int n) {
    std::lock_guard lock{mu};
    count += n;
}

void WaitGroup::Done() {
    // Notified under the lock: a waiter may destroy the group as soon as it sees zero.
    std::lock_guard lock{mu};
    if (--count == 0) {
        cv.notify_all();
    }
}

void WaitGroup::Wait() {
    std::unique_lock lock{mu};
    cv.wait(lock, [this] { return count <= 0; });
}

}  // namespace wexa
