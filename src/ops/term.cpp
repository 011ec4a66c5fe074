#include "ops/term.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <initializer_list>

#include "common/unique_fd.hpp"

namespace wexa {

namespace {

// Every thread of ours keeps the termination signals blocked, so the kernel holds them for
// the signalfd, which the waiting thread reads like any descriptor: no handler has to run on a
// thread that happens to be busy (ThreadSanitizer, for one, holds such a handler back).
UniqueFd signalFd;

// A thread we did not create may have the signals unblocked: its handler passes them on
// through this self-pipe. The handler only writes the signal number (async-signal-safe).
UniqueFd signalPipeRead;
UniqueFd signalPipeWrite;

void onSignal(int signo) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signo);
    [[maybe_unused]] const auto n = ::write(signalPipeWrite.Get(), &byte, 1);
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
    const sigset_t set = termSignals();
    if (!signalFd.Valid()) {
        signalFd.Reset(::signalfd(-1, &set, SFD_CLOEXEC));
    }
    if (!signalPipeRead.Valid()) {
        std::array<int, 2> ends{-1, -1};
        if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
            return {};
        }
        signalPipeRead.Reset(ends[0]);
        signalPipeWrite.Reset(ends[1]);
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (const int signo : {SIGINT, SIGQUIT, SIGTERM}) {
        ::sigaction(signo, &sa, nullptr);
    }
    return {};
}

int SignalQueue::Wait() {
    for (;;) {
        if (const auto signo = WaitFor(std::chrono::milliseconds{-1})) {
            return *signo;
        }
    }
}

// NOLINTNEXTLINE(readability-convert-member-functions-to-static): a handle on the process's signals
std::optional<int> SignalQueue::WaitFor(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int wait = -1;
        if (timeout.count() >= 0) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return std::nullopt;
            }
            wait = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
        }
        std::array<pollfd, 2> ready{
            {{signalFd.Get(), POLLIN, 0}, {signalPipeRead.Get(), POLLIN, 0}}};
        if (::poll(ready.data(), ready.size(), wait) <= 0) {
            continue;
        }
        if ((ready[0].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            if (::read(signalFd.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                return static_cast<int>(info.ssi_signo);
            }
        }
        if ((ready[1].revents & POLLIN) != 0) {
            unsigned char byte = 0;
            if (::read(signalPipeRead.Get(), &byte, 1) == 1) {
                return byte;
            }
        }
    }
}

}  // namespace wexa
