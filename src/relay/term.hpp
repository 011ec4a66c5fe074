#pragma once

namespace wexa {

// The termination signals delivered to a queue: after TermChan(), SIGINT, SIGQUIT and SIGTERM
// no longer have their default effect; Wait() returns the next one that arrived.
class SignalQueue {
public:
    // Blocks until one of the subscribed signals arrives; returns its number.
    int Wait();
};

// Only the thread that subscribes receives the termination signals: every thread that start-up
// creates inherits them blocked. Called first thing in main, before any thread exists; a
// signal that arrives during start-up waits for TermChan instead of ending the process half
// started.
void BlockTermSignals();

// Subscribes the calling thread (the one that called BlockTermSignals) and unblocks the
// signals there.
SignalQueue TermChan();

}  // namespace wexa
