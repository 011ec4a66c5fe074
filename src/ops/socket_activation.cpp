/*
 * Adopts the descriptors the service manager passed and sorts them into UDP and TCP maps keyed by
 * local port. TakeActivatedSockets wraps the descriptors in owners and hands them to
 * MatchListenSockets, which asks the kernel about each one through inspect and checks the answer
 * against the configured ports. The first descriptor that does not fit ends the matching with an
 * error, so a caller gets either a complete record or none. A configured port without a descriptor
 * is not an error here.
 */
#include "ops/socket_activation.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/log.hpp"
#include "common/sockaddr.hpp"

namespace wexa {

namespace {

// What a descriptor is: "udp" or "tcp", the port it is bound to, listening or not.
struct socketFacts {
    const char* proto = "";
    std::int64_t port = 0;
    bool listening = false;
};

// Reads errno, so call it directly after the failed system call, before anything else can
// overwrite it.
Error descriptorError(int fd, const char* call) {
    return Error{fmt::format("descriptor {}: {}: {}", fd, call, std::strerror(errno))};
}

Result<socketFacts> inspect(int fd) {
    int type = 0;
    socklen_t len = sizeof type;
    // SO_TYPE doubles as the test for being a socket at all: on a plain file the call fails with
    // ENOTSOCK.
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
        return descriptorError(fd, "not a socket");
    }
    sockaddr_storage local{};
    socklen_t localLen = sizeof local;
    if (::getsockname(fd, AsSockaddr(local), &localLen) != 0) {
        return descriptorError(fd, "getsockname");
    }
    socketFacts facts;
    if (local.ss_family == AF_INET) {
        sockaddr_in in{};
        // Copied out rather than read through a cast pointer, which would break the aliasing
        // rules.
        std::memcpy(&in, &local, sizeof in);
        facts.port = ntohs(in.sin_port);
    } else if (local.ss_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, &local, sizeof in6);
        facts.port = ntohs(in6.sin6_port);
    } else {
        return Error{fmt::format("descriptor {} is not an IPv4 or IPv6 socket", fd)};
    }
    if (type == SOCK_DGRAM) {
        facts.proto = "udp";
    } else if (type == SOCK_STREAM) {
        facts.proto = "tcp";
        int accepting = 0;
        // getsockopt overwrote len with the size it returned, so it is set again for this call.
        len = sizeof accepting;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0) {
            return descriptorError(fd, "SO_ACCEPTCONN");
        }
        facts.listening = accepting != 0;
    } else {
        return Error{fmt::format("descriptor {} is neither a datagram nor a stream socket", fd)};
    }
    return facts;
}

// The ports a listener kind runs on: none when the first entry switches it off.
std::vector<std::int64_t> portsInUse(const std::vector<std::int64_t>& ports, bool udp) {
    // The empty test comes first because front() on an empty vector is undefined. Only the first
    // entry is examined: {0, 8641} gives no ports at all.
    if (ports.empty() || (udp ? ports.front() <= 0 : ports.front() == 0)) {
        return {};
    }
    return ports;
}

}  // namespace

Result<InheritedSockets> MatchListenSockets(std::vector<UniqueFd> fds,
                                            const std::vector<std::int64_t>& udpPorts,
                                            const std::vector<std::int64_t>& tcpPorts) {
    const auto udpInUse = portsInUse(udpPorts, true);
    const auto tcpInUse = portsInUse(tcpPorts, false);
    InheritedSockets got;
    for (auto& fd : fds) {
        const auto facts = inspect(fd.Get());
        if (!facts) {
            return facts.error();
        }
        const bool udp = std::strcmp(facts->proto, "udp") == 0;
        const auto what =
            fmt::format("descriptor {} ({} port {})", fd.Get(), facts->proto, facts->port);
        // inspect leaves listening false for datagram sockets, which have no such state, so only
        // streams are tested.
        if (!udp && !facts->listening) {
            return Error{fmt::format("{} is not listening", what)};
        }
        const auto& ports = udp ? udpInUse : tcpInUse;
        if (std::find(ports.begin(), ports.end(), facts->port) == ports.end()) {
            return Error{fmt::format(
                "{} matches no port of {} ({})", what, udp ? "LISTEN_UDP" : "LISTEN_TCP",
                ports.empty() ? "none" : fmt::format("{}", fmt::join(ports, ",")))};
        }
        auto& into = udp ? got.udp : got.tcp;
        // The key is the port alone, so an IPv4 and an IPv6 socket both on UDP 8641 collide, while
        // UDP 8641 and TCP 8641 go to separate maps.
        if (const auto taken = into.find(facts->port); taken != into.end()) {
            return Error{fmt::format("{} and descriptor {} are for the same port", what,
                                     taken->second.Get())};
        }
        // Ownership moves into the result; what was formatted earlier, while fd still held its
        // descriptor.
        into.emplace(facts->port, std::move(fd));
    }
    return got;
}

Result<InheritedSockets> TakeActivatedSockets(const std::vector<std::int64_t>& udpPorts,
                                              const std::vector<std::int64_t>& tcpPorts) {
    // The nonzero argument makes sd_listen_fds unset the variables, so a second call would find
    // nothing. A failure comes back as a negative errno value.
    const int n = ::sd_listen_fds(1);
    if (n < 0) {
        return Error{fmt::format("socket activation: LISTEN_FDS: {}", std::strerror(-n))};
    }
    if (n == 0) {
        return InheritedSockets{};
    }
    std::vector<UniqueFd> fds;
    fds.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        // The descriptors are consecutive from SD_LISTEN_FDS_START, which is 3: with n = 2 these
        // are 3 and 4.
        fds.emplace_back(SD_LISTEN_FDS_START + i);
    }
    auto matched = MatchListenSockets(std::move(fds), udpPorts, tcpPorts);
    if (!matched) {
        return Error::Wrap("socket activation", matched.error());
    }
    std::vector<std::string> names;
    for (const auto& [port, fd] : matched->udp) {
        names.push_back(fmt::format("udp :{}", port));
    }
    for (const auto& [port, fd] : matched->tcp) {
        names.push_back(fmt::format("tcp :{}", port));
    }
    Logf("socket activation: listening sockets handed over: {}", fmt::join(names, ", "));
    return matched;
}

}  // namespace wexa
