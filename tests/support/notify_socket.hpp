#pragma once

// The receiving end of sd_notify for tests: an AF_UNIX datagram socket in a fresh temporary
// folder, standing in for systemd's notification socket.

#include <chrono>
#include <optional>
#include <string>

#include "support/fd.hpp"
#include "support/wait.hpp"

namespace wexa::testing {

using namespace std::chrono_literals;

class NotifySocket {
public:
    NotifySocket();  // throws std::system_error when the socket cannot be made
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // The value for NOTIFY_SOCKET.
    const std::string& Path() const { return path; }
    // The next message, or nullopt when none came within the timeout.
    std::optional<std::string> Receive(std::chrono::milliseconds timeout = waitLimit);
    // Messages until one holds `text` (returned), or nullopt at the timeout.
    std::optional<std::string> ReceiveContaining(const std::string& text,
                                                 std::chrono::milliseconds timeout = waitLimit);

private:
    std::string dir;
    std::string path;
    UniqueFd sock;
};

}  // namespace wexa::testing
