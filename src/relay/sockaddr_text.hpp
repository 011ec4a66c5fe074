#pragma once

#include <fmt/format.h>
#include <sys/socket.h>

#include <string>

#include "common/sockaddr.hpp"

namespace wexa {

// The text form of a peer's socket address: 127.0.0.1:40000 for IPv4 and for an IPv4 peer of a
// dual-stack socket (never ::ffff:127.0.0.1), [::1]:40000 for IPv6. Formatted only when printed.
struct sockaddrText {
    const sockaddr_storage* sa;
};

std::string sockaddrString(const sockaddr* sa);

}  // namespace wexa

template <>
struct fmt::formatter<wexa::sockaddrText> : fmt::formatter<std::string> {
    template <class FormatContext>
    auto format(const wexa::sockaddrText& a, FormatContext& ctx) const {
        return fmt::formatter<std::string>::format(wexa::sockaddrString(wexa::AsSockaddr(*a.sa)),
                                                   ctx);
    }
};
