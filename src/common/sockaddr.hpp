#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <type_traits>

namespace wexa {

// The socket calls take every kind of address as a sockaddr: the one place for that cast.
template <class T>
concept socketAddress = std::is_same_v<T, sockaddr_in> || std::is_same_v<T, sockaddr_in6> ||
    std::is_same_v<T, sockaddr_storage> || std::is_same_v<T, sockaddr>;

template <socketAddress T>
const sockaddr* AsSockaddr(const T& addr) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): what the socket calls take
    return reinterpret_cast<const sockaddr*>(&addr);
}

template <socketAddress T>
sockaddr* AsSockaddr(T& addr) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): what the socket calls take
    return reinterpret_cast<sockaddr*>(&addr);
}

}  // namespace wexa
