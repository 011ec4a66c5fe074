/*
 * Turns a host:port text into a socket address that can be copied out on demand. The constructor
 * tries the host as an IPv4 literal, then as IPv6, then as empty; what is left counts as a name
 * and goes to resolve(). A literal's address is written once and read without the lock, while a
 * name's is rewritten by each resolve() and read under mu. An addrLen of 0 marks that there is no
 * usable address, and err then holds the reason.
 */
#include "relay/target_addr.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

#include "common/parse_decimal.hpp"

namespace wexa {

namespace {

// port comes in host byte order and is converted here; ip must already be in network order.
void storeV4(sockaddr_storage& addr, socklen_t& addrLen, std::uint16_t port, in_addr ip) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr = ip;
    std::memcpy(&addr, &sin, sizeof sin);
    addrLen = sizeof sin;
}

}  // namespace

targetAddr::targetAddr(std::string hostPort, int addrFamily)
    : text{std::move(hostPort)}, family{addrFamily} {
    auto split = SplitHostPort(text);
    if (!split) {
        // addrLen is still 0 and isName still false, so Get() returns this error for the object's
        // whole life and Refresh() does nothing.
        err = split.error().Text();
        return;
    }
    host = std::move(split->host);
    port = std::move(split->port);
    const auto parsedPort = ParseDecimal<std::uint16_t>(port);
    if (!parsedPort) {
        err = fmt::format("address {}: invalid port", text);
        return;
    }
    const unsigned portNum = *parsedPort;
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        storeV4(addr, addrLen, static_cast<std::uint16_t>(portNum), v4);
        return;
    }
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (family == AF_INET) {
            err = fmt::format("address {}: no suitable address found", text);
            return;
        }
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(static_cast<std::uint16_t>(portNum));
        sin6.sin6_addr = v6;
        std::memcpy(&addr, &sin6, sizeof sin6);
        addrLen = sizeof sin6;
        return;
    }
    if (host.empty()) {
        // ":port" dials the local system, as the usual network libraries do.
        storeV4(addr, addrLen, static_cast<std::uint16_t>(portNum),
                in_addr{htonl(INADDR_LOOPBACK)});
        return;
    }
    isName = true;
    resolve();
}

void targetAddr::resolve() {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = family == AF_INET ? SOCK_STREAM : SOCK_DGRAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    // Taken only after getaddrinfo has answered, so a slow look-up does not hold up Get().
    std::lock_guard lock{mu};
    if (rc != 0 || res == nullptr) {
        err = fmt::format("lookup {}: {}", host, rc != 0 ? ::gai_strerror(rc) : "no such host");
        // A failed look-up also drops an address found earlier: Get() returns the error until a
        // later resolve() succeeds.
        addrLen = 0;
    } else {
        std::memcpy(&addr, res->ai_addr, res->ai_addrlen);
        addrLen = res->ai_addrlen;
        err.clear();
    }
    if (res != nullptr) {
        ::freeaddrinfo(res);
    }
}

void targetAddr::Refresh() {
    if (isName) {
        resolve();
    }
}

Result<dialAddr> targetAddr::Get() const {
    // A numeric address is fixed since construction: no lock on the per-packet path.
    std::unique_lock lock{mu, std::defer_lock};
    if (isName) {
        lock.lock();
    }
    if (addrLen == 0) {
        return Error{err};
    }
    dialAddr out;
    std::memcpy(&out.sa, &addr, addrLen);
    out.len = addrLen;
    return out;
}

}  // namespace wexa
