#pragma once

// File descriptor helpers shared by the process runner and the loopback peers.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "common/unique_fd.hpp"

namespace wexa::testing {

// The proxy's own descriptor handle.
using wexa::UniqueFd;

// Wakes a thread that waits in poll(): after Notify() the read end stays readable for good,
// so a collector thread that polls it together with its sockets sees the stop at once.
// Notify() is safe from any thread.
class WakePipe {
public:
    WakePipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe2");
        }
        readEnd.Reset(fds[0]);
        writeEnd.Reset(fds[1]);
    }

    int ReadFd() const { return readEnd.Get(); }
    void Notify() {
        const char byte = 1;
        [[maybe_unused]] auto n = ::write(writeEnd.Get(), &byte, 1);
    }

private:
    UniqueFd readEnd;
    UniqueFd writeEnd;
};

}  // namespace wexa::testing
