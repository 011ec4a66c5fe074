#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace wexa {

// The process's stop token (`ctx`): cancelled once, on the first termination signal.
// Thread-safe. Hooks run on the cancelling thread, once; a hook added after the
// cancellation runs at once on the adding thread.
class StopToken {
public:
    void Cancel();
    bool Cancelled() const { return cancelled.load(std::memory_order_acquire); }
    void OnCancel(std::function<void()> hook);
    // Blocks the calling thread until Cancel().
    void Wait();

private:
    std::atomic<bool> cancelled{false};
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::function<void()>> hooks;  // guarded by mu
};

// Counts running tasks; Wait() blocks until the count is back at zero. Thread-safe.
class WaitGroup {
public:
    void Add(int n);
    void Done();
    void Wait();
    int Count();

private:
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;  // guarded by mu
};

}  // namespace wexa
