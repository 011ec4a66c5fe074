#pragma once

namespace wexa {

// The termination signals delivered to a queue: after TermChan(), SIGINT, SIGQUIT and SIGTERM
// no longer have their default effect; Wait() returns the next one that arrived.
class SignalQueue {
public:
    // Blocks until one of the subscribed signals arrives; returns its number.
    int Wait();
};

SignalQueue TermChan();

}  // namespace wexa
