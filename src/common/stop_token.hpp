#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace wexa {

// The process's stop token (`ctx`): cancelled once, on the first termination signal.
// Thread-safe. A hook added with OnCancel runs once, on the cancelling thread (at once on the
// adding thread when the token is already cancelled), as long as its handle lives: dropping
// the handle unregisters the hook and waits for it if it is running, so a hook may safely
// refer to objects that live as long as its handle.
class StopToken {
public:
    using Hook = std::stop_callback<std::function<void()>>;

    void Cancel() { source.request_stop(); }
    bool Cancelled() const { return source.stop_requested(); }
    [[nodiscard]] std::unique_ptr<Hook> OnCancel(std::function<void()> hook) const {
        return std::make_unique<Hook>(source.get_token(), std::move(hook));
    }
    // Blocks the calling thread until Cancel().
    void Wait() const;
    // Blocks the calling thread for d, or until Cancel() if that comes first: the one way a
    // thread of ours pauses (a retry, a periodic task). True when cancelled.
    bool SleepFor(std::chrono::steady_clock::duration d) const;

private:
    std::stop_source source;
};

// Counts running tasks; Wait() blocks until the count is back at zero. Thread-safe.
class WaitGroup {
public:
    void Add(int n);
    void Done();
    void Wait();

private:
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;  // guarded by mu
};

}  // namespace wexa
