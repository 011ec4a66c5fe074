/*
 * Creates a Unix datagram socket under a private temporary folder and hands its messages to the
 * test one at a time. The constructor makes the folder and binds the socket in it, and the
 * destructor removes both. ReceiveContaining calls Receive repeatedly against one common deadline.
 */
#include "support/notify_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace wexa::testing {

NotifySocket::NotifySocket() {
    std::string tmpl = "/tmp/wexa-notify-XXXXXX";
    // mkdtemp replaces the six X characters in place, so tmpl holds the real folder name only
    // after this call.
    if (::mkdtemp(tmpl.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    dir = tmpl;
    // The path has 30 characters plus the terminator, which fits the 108 bytes that Linux gives
    // sun_path.
    path = dir + "/notify";
    sock.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.Valid()) {
        throw std::system_error(errno, std::generic_category(), "socket");
    }
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-array-to-pointer-decay): a C structure
    std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's own cast
    if (::bind(sock.Get(), reinterpret_cast<const sockaddr*>(&sun), sizeof sun) != 0) {
        throw std::system_error(errno, std::generic_category(), "bind " + path);
    }
}

NotifySocket::~NotifySocket() {
    // The socket file goes before the folder, because rmdir removes only an empty one.
    sock.Reset();
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
}

std::optional<std::string> NotifySocket::Receive(std::chrono::milliseconds timeout) {
    pollfd pfd{sock.Get(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) {
        return std::nullopt;
    }
    // One recv takes one datagram, and whatever exceeds 4096 bytes of it is lost.
    std::array<char, 4096> buf{};
    const ssize_t n = ::recv(sock.Get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
        return std::nullopt;
    }
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::optional<std::string> NotifySocket::ReceiveContaining(const std::string& text,
                                                           std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            return std::nullopt;
        }
        // Messages without the text are consumed, so a later call cannot find them again.
        auto msg = Receive(left);
        if (!msg) {
            return std::nullopt;
        }
        if (msg->find(text) != std::string::npos) {
            return msg;
        }
    }
}

}  // namespace wexa::testing
