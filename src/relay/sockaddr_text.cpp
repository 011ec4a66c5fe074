/*
 * Turns a socket address into host:port text by its family, copying it first into a local of the
 * matching type so that alignment and aliasing do not matter.
 */
#include "relay/sockaddr_text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstring>

namespace wexa {

std::string sockaddrString(const sockaddr* sa) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (sa->sa_family == AF_INET) {
        sockaddr_in sin{};
        std::memcpy(&sin, sa, sizeof sin);
        ::inet_ntop(AF_INET, &sin.sin_addr, text.data(), text.size());
        return fmt::format("{}:{}", text.data(), ntohs(sin.sin_port));
    }
    if (sa->sa_family == AF_INET6) {
        sockaddr_in6 sin6{};
        std::memcpy(&sin6, sa, sizeof sin6);
        if (IN6_IS_ADDR_V4MAPPED(&sin6.sin6_addr)) {
            in_addr v4{};
            std::memcpy(&v4, &sin6.sin6_addr.s6_addr[12], 4);
            ::inet_ntop(AF_INET, &v4, text.data(), text.size());
            return fmt::format("{}:{}", text.data(), ntohs(sin6.sin6_port));
        }
        ::inet_ntop(AF_INET6, &sin6.sin6_addr, text.data(), text.size());
        return fmt::format("[{}]:{}", text.data(), ntohs(sin6.sin6_port));
    }
    // Another family gives empty text, not an error.
    return "";
}

}  // namespace wexa
