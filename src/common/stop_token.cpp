#include "common/stop_token.hpp"

namespace wexa {

void StopToken::Cancel() {
    std::vector<std::function<void()>> toRun;
    {
        std::lock_guard lock{mu};
        if (cancelled.exchange(true, std::memory_order_acq_rel)) {
            return;
        }
        toRun.swap(hooks);
        cv.notify_all();
    }
    for (auto& hook : toRun) {
        hook();
    }
}

void StopToken::OnCancel(std::function<void()> hook) {
    {
        std::lock_guard lock{mu};
        if (!cancelled.load(std::memory_order_acquire)) {
            hooks.push_back(std::move(hook));
            return;
        }
    }
    hook();
}

void StopToken::Wait() {
    std::unique_lock lock{mu};
    cv.wait(lock, [this] { return cancelled.load(std::memory_order_acquire); });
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

int WaitGroup::Count() {
    std::lock_guard lock{mu};
    return count;
}

}  // namespace wexa
