/*
 * Opens IPv4 UDP listening sockets and keeps one reader's socket through read errors, replacement
 * and the stop. A valid waker marks a handed-over socket, which is polled and woken through the
 * eventfd; without one the reader blocks in the receive and is woken by shutdown. Wake may come
 * from another thread, so mu is held wherever fd is replaced, closed or shut down. The socket's
 * inode stands in the tally while it is open and is 0 in between.
 */
#include "relay/udp_socket.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/host_port.hpp"
#include "common/log.hpp"
#include "common/proc_net_udp.hpp"
#include "common/sockaddr.hpp"
#include "relay/tally.hpp"

namespace wexa {

Result<UniqueFd> OpenUdpSocket(const std::string& addr, bool shared, int receiveBuffer) {
    const auto port = ListenPort(addr, "udp");
    if (!port) {
        return port.error();
    }
    UniqueFd sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (!sock.Valid()) {
        return Error{fmt::format("listen udp {}: socket: {}", addr, std::strerror(errno))};
    }
    // Has to precede the bind: the kernel lets several sockets share the port only if each had the
    // option set when it was bound.
    if (const int on = 1;
        shared && ::setsockopt(sock.Get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        return Error{fmt::format("listen udp {}: SO_REUSEPORT: {}", addr, std::strerror(errno))};
    }
    // The kernel caps SO_RCVBUF at net.core.rmem_max; a process that may force it gets it all.
    if (::setsockopt(sock.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer,
                     sizeof receiveBuffer) != 0) {
        ::setsockopt(sock.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(*port);
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(sock.Get(), AsSockaddr(sin), sizeof sin) != 0) {
        return Error{fmt::format("listen udp {}: bind: {}", addr, std::strerror(errno))};
    }
    return sock;
}

std::int64_t ReceiveBufferInForce(int fd) {
    int size = 0;
    socklen_t len = sizeof size;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0) {
        return 0;
    }
    // Linux reports double the grant: 8388608 bytes granted read back as 16777216.
    return size;
}

udpSocket::udpSocket(std::string listenAddr, UniqueFd sock, bool sharedPort, int rcvbuf,
                     portTally& portCounts, std::size_t index, UniqueFd wakeFd)
    : addr{std::move(listenAddr)},
      shared{sharedPort},
      receiveBuffer{rcvbuf},
      tally{portCounts},
      inode{portCounts.inodes.at(index)},
      fd{std::move(sock)},
      waker{std::move(wakeFd)} {
    inode.store(SocketInode(fd.Get()), std::memory_order_relaxed);
}

// Usually a second close, after the one at the end of run(): it finds inode 0 and an empty fd, so
// no drops are added twice.
udpSocket::~udpSocket() { Close(); }

void udpSocket::Close() {
    const std::lock_guard lock{mu};
    close();
}

int udpSocket::ReceiveFlags() const { return waker.Valid() ? MSG_DONTWAIT : 0; }

void udpSocket::Wake() {
    // Without the lock, Renew could close fd between the test and the shutdown, which might then
    // hit another descriptor that got the same number.
    const std::lock_guard lock{mu};
    if (waker.Valid()) {
        ::eventfd_write(waker.Get(), 1);
    } else if (fd.Valid()) {
        ::shutdown(fd.Get(), SHUT_RDWR);
    }
}

bool udpSocket::WaitReadable(StopToken& ctx) {
    std::array<pollfd, 2> fds{{{fd.Get(), POLLIN, 0}, {waker.Get(), POLLIN, 0}}};
    while (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno != EINTR) {
            // Out of memory for the poll, say: try again a little later, unless stopping.
            return !ctx.SleepFor(std::chrono::milliseconds{100});
        }
    }
    // The stop wins when both are ready, leaving queued datagrams unread. An error flagged on the
    // socket alone returns true, and the next receive reports it. The waker is not drained, so it
    // stays readable once written.
    return fds[1].revents == 0;
}

bool udpSocket::Renew(StopToken& ctx) {
    if (waker.Valid()) {
        // The service manager holds the port: a new socket could not bind it.
        Log("[udp] the socket was handed over by the service manager: reading on in 1 s");
        return !ctx.SleepFor(std::chrono::seconds{1});
    }
    Log("[udp] closing socket");
    {
        // Closed before the new open, since an unshared port cannot be bound twice. The lock is
        // not held over the retries, so Wake never waits for them; it finds no valid fd and does
        // nothing.
        const std::lock_guard lock{mu};
        close();
    }
    for (;;) {
        Log("[udp] reconnecting socket");
        auto opened = OpenUdpSocket(addr, shared, receiveBuffer);
        if (opened) {
            const std::lock_guard lock{mu};
            fd = std::move(*opened);
            inode.store(SocketInode(fd.Get()), std::memory_order_relaxed);
            tally.receiveBuffer.store(ReceiveBufferInForce(fd.Get()), std::memory_order_relaxed);
            // A stop that came while the socket was closed would wake no read.
            return !ctx.Cancelled();
        }
        Logf("[error] UDP listen error: {}\n", opened.error().Text());
        Log("[udp] sleep before retrying 1 s");
        if (ctx.SleepFor(std::chrono::seconds{1})) {
            return false;  // a stop ends the retry at once
        }
    }
}

void udpSocket::close() {
    // Taking the inode out first makes a repeated call add nothing. The tables must be read before
    // the Reset below, as the socket's row goes with it: 5 earlier drops and 3 on this socket
    // leave 8.
    const auto closing = inode.exchange(0, std::memory_order_relaxed);
    if (closing != 0) {
        const auto figures = ReadUdpTables();
        if (const auto found = figures.find(closing); found != figures.end()) {
            tally.earlierDrops.fetch_add(found->second.drops, std::memory_order_relaxed);
        }
    }
    fd.Reset();
}

}  // namespace wexa
