#pragma once

#include <chrono>
#include <optional>

namespace wexa {

// The termination signals delivered to a queue: after TermChan(), SIGINT, SIGQUIT and SIGTERM
// no longer have their default effect; Wait() returns the next one that arrived.
class SignalQueue {
public:
    // Blocks until one of the subscribed signals arrives; returns its number.
    int Wait();
    // The same for at most timeout (a negative one waits for ever); nullopt when none came.
    std::optional<int> WaitFor(std::chrono::milliseconds timeout);
};

// Blocks the termination signals in the calling thread and so in every thread it creates.
// Called first thing in main, before any thread exists; a signal that arrives during start-up
// waits for TermChan instead of ending the process half started.
void BlockTermSignals();

// Subscribes to the signals, which stay blocked: Wait() takes them from the kernel's queue.
SignalQueue TermChan();

}  // namespace wexa
