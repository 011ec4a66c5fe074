#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/host_port.hpp"

namespace wexa {

// A socket address ready for connect().
struct dialAddr {
    sockaddr_storage sa{};
    socklen_t len = 0;
};

// A target's host:port as the senders dial it. Numeric addresses are parsed once; names are
// looked up off the per-packet path (at start and by Refresh), so a sender never waits for a
// name lookup. Thread-safe: senders read while a refresher may write.
class targetAddr {
public:
    // family: AF_UNSPEC (UDP targets: IPv4 or IPv6) or AF_INET (TCP targets: IPv4 only).
    targetAddr(std::string hostPort, int family);

    const std::string& Text() const { return text; }
    bool IsName() const { return isName; }

    // The address to dial, or why there is none.
    Result<dialAddr> Get() const;

    // Looks a name up again; numeric addresses never change.
    void Refresh();

private:
    void resolve();

    std::string text;
    int family;
    bool isName = false;
    std::string host;
    std::string port;

    mutable std::mutex mu;
    sockaddr_storage addr{};  // guarded by mu when isName
    socklen_t addrLen = 0;    // guarded by mu when isName
    std::string err;          // guarded by mu when isName; set when the address is unusable
};

}  // namespace wexa
