#include "relay/term.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <initializer_list>

namespace wexa {

namespace {

// Self-pipe: the handler only writes the signal number, which is async-signal-safe, and the
// queue's reader takes it from there on an ordinary thread.
int signalPipe[2] = {-1, -1};  // NOLINT(cppcoreguidelines-avoid-c-arrays,modernize-avoid-c-arrays)

void onSignal(int signo) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signo);
    [[maybe_unused]] const auto n = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

sigset_t termSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signo : {SIGINT, SIGQUIT, SIGTERM}) {
        sigaddset(&set, signo);
    }
    return set;
}

}  // namespace

void BlockTermSignals() {
    const sigset_t set = termSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalQueue TermChan() {
    if (signalPipe[0] < 0) {
        if (::pipe2(signalPipe, O_CLOEXEC) !=
            0) {  // NOLINT(cppcoreguidelines-pro-bounds-array-to-pointer-decay)
            return {};
        }
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;  // NOLINT(cppcoreguidelines-pro-type-union-access)
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (const int signo : {SIGINT, SIGQUIT, SIGTERM}) {
        ::sigaction(signo, &sa, nullptr);
    }
    // The handler runs on this thread, which waits in poll(): ThreadSanitizer, which holds a
    // handler back until the receiving thread leaves its blocking call, then runs it at once.
    const sigset_t set = termSignals();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return {};
}

int SignalQueue::Wait() {
    unsigned char byte = 0;
    for (;;) {
        // poll() first: unlike read(), SA_RESTART never restarts it, so a signal always ends
        // the wait. ThreadSanitizer runs a handler only when the interrupted call returns; a
        // restarted read() kept it, and the byte it would write, back for good.
        // The timeout wakes the thread now and then: a handler that a sanitizer held back
        // runs when the thread leaves poll(), and its byte is then read on the next pass.
        pollfd ready{signalPipe[0], POLLIN, 0};
        const int rc = ::poll(&ready, 1, 200);
        if (rc <= 0) {
            continue;
        }
        const ssize_t n = ::read(signalPipe[0], &byte, 1);
        if (n == 1) {
            return byte;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return 0;
    }
}

}  // namespace wexa
