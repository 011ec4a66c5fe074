#include <fmt/format.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>

#include "common/log.hpp"
#include "relay/pipeline.hpp"
#include "relay/target_addr.hpp"
#include "settings/config.hpp"
#include "stats/stats_stats.hpp"

namespace asio = boost::asio;

namespace wexa {

namespace {

void sendError(const std::string& errText) {
    stats->AddSendError(errText);
    Log(errText);
}

// Opens a UDP socket connected to the target; -1 with the reason when it cannot.
int dialUdp(const targetAddr& udpTarget, std::string& errText) {
    sockaddr_storage sa{};
    socklen_t saLen = 0;
    std::string why;
    if (!udpTarget.Get(sa, saLen, why)) {
        errText = fmt::format("dial udp: {}", why);
        return -1;
    }
    const int fd = ::socket(sa.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        errText = fmt::format("dial udp {}: socket: {}", udpTarget.Text(), std::strerror(errno));
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), saLen) != 0) {  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
        errText = fmt::format("dial udp {}: connect: {}", udpTarget.Text(), std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

// A TCP socket of a sender: a plain descriptor for as long as every call completes at once;
// handed to the reactor only when the sender has to wait (a connect or a write in progress).
class senderSocket {
public:
    explicit senderSocket(const asio::any_io_executor& ex) : conn{ex} {}
    senderSocket(const senderSocket&) = delete;
    senderSocket& operator=(const senderSocket&) = delete;
    ~senderSocket() { close(); }

    bool open(std::string& why) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            why = fmt::format("socket: {}", std::strerror(errno));
        }
        return fd >= 0;
    }
    int Fd() const { return fd; }
    // The socket as the reactor knows it; registers the descriptor the first time.
    asio::ip::tcp::socket& Waitable() {
        if (!conn.is_open()) {
            boost::system::error_code ignored;
            conn.assign(asio::ip::tcp::v4(), fd, ignored);
        }
        return conn;
    }
    // The other side sees the end of the stream after the packet.
    void close() {
        if (conn.is_open()) {
            boost::system::error_code ignored;
            conn.close(ignored);
        } else if (fd >= 0) {
            ::close(fd);
        }
        fd = -1;
    }

private:
    int fd = -1;
    asio::ip::tcp::socket conn;
};

// Connects without blocking the thread: loopback and nearby targets are usually connected by
// the time a zero-wait poll looks; others are waited for through the reactor. 0 or an errno.
asio::awaitable<int> connectTcp(senderSocket& sock, const sockaddr_storage& sa, socklen_t saLen) {
    if (::connect(sock.Fd(), reinterpret_cast<const sockaddr*>(&sa), saLen) == 0) {  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
        co_return 0;
    }
    if (errno != EINPROGRESS) {
        co_return errno;
    }
    pollfd p{sock.Fd(), POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1) {
        auto [ec] = co_await sock.Waitable().async_wait(asio::ip::tcp::socket::wait_write,
                                                        asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return ec.value();
        }
    } else if ((p.revents & (POLLERR | POLLHUP)) == 0) {  // NOLINT(hicpp-signed-bitwise)
        co_return 0;
    }
    int soError = 0;
    socklen_t len = sizeof soError;
    if (::getsockopt(sock.Fd(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0) {
        co_return errno;
    }
    co_return soError;
}

// One packet to one TCP target: connect, the header and the payload in one gather write, close.
// The ticket is a parameter and the socket a local, so the connection is closed before the
// ticket's completion step runs.
asio::awaitable<void> sendFurtherTcp(SendTicket envel, const targetAddr& tcpTarget) {
    if (config->IsVerbose()) {
        Printf("sending further to tcp://{}: {} b\n", tcpTarget.Text(), envel->buf->Len());
    }
    sockaddr_storage sa{};
    socklen_t saLen = 0;
    std::string why;
    if (!tcpTarget.Get(sa, saLen, why)) {
        sendError(fmt::format("[error] [send error] cannot dial TCP endpoint '{}': dial tcp: {}",
                              tcpTarget.Text(), why));
        co_return;
    }
    senderSocket sock{co_await asio::this_coro::executor};
    if (!sock.open(why)) {
        sendError(fmt::format("[error] [send error] cannot dial TCP endpoint '{}': dial tcp {}: {}",
                              tcpTarget.Text(), tcpTarget.Text(), why));
        co_return;
    }
    const int connectErr = co_await connectTcp(sock, sa, saLen);
    if (connectErr != 0) {
        sendError(fmt::format("[error] [send error] cannot dial TCP endpoint '{}': dial tcp {}: "
                              "connect: {}",
                              tcpTarget.Text(), tcpTarget.Text(), std::strerror(connectErr)));
        co_return;
    }

    // Most packets fit the socket's send buffer: one gather write, no wait. The rest of a long
    // one goes out as the target reads it.
    auto written = envel->WriteTo(sock.Fd());
    std::string writeErr;
    if (written.err == EAGAIN || written.err == EWOULDBLOCK) {
        const auto header = envel->HeaderBytes();
        const auto payload = envel->Payload();
        const auto done = static_cast<std::size_t>(written.n);
        std::array<asio::const_buffer, 2> rest{};
        if (done < header.size()) {
            rest = {asio::buffer(header.data() + done, header.size() - done),  // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
                    asio::buffer(payload.data(), payload.size())};
        } else {
            const std::size_t skip = done - header.size();
            rest = {asio::const_buffer{},
                    asio::buffer(payload.data() + skip, payload.size() - skip)};  // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
        }
        auto [ec, n] = co_await asio::async_write(sock.Waitable(), rest,
                                                  asio::as_tuple(asio::use_awaitable));
        written.n += static_cast<std::int64_t>(n);
        written.err = 0;
        if (ec) {
            writeErr = ec.message();
        }
    } else if (written.err != 0) {
        writeErr = std::strerror(written.err);
    }
    sock.close();
    if (writeErr.empty()) {
        if (config->PacketsIndicator) {
            Print("t");
        }
        stats->PacketSent(written.n);
        co_return;
    }
    if (config->PacketsIndicator) {
        Print("e");
    }
    sendError(fmt::format("[error] [send error] cannot Write() to TCP receiver '{}': write tcp {}: {}",
                          tcpTarget.Text(), tcpTarget.Text(), writeErr));
}

}  // namespace

void sendFurtherUdp(SendTicket envel, const targetAddr& udpTarget) {
    if (config->PacketsIndicator) {
        Print("u");
    }
    std::string errText;
    const int fd = dialUdp(udpTarget, errText);
    if (fd < 0) {
        sendError(fmt::format("[error] [send error] cannot dial UDP endpoint '{}': {}",
                              udpTarget.Text(), errText));
        return;
    }
    const auto written = envel->WriteTo(fd);
    ::close(fd);
    if (written.err == 0) {
        stats->PacketSent(written.n);
        return;
    }
    sendError(fmt::format("[error] [send error] cannot Write() to UDP receiver: '{}': write udp {}: {}",
                          udpTarget.Text(), udpTarget.Text(), std::strerror(written.err)));
}

void startSendFurtherTcp(asio::io_context& ioc, SendTicket envel, const targetAddr& tcpTarget) {
    asio::co_spawn(ioc, sendFurtherTcp(std::move(envel), tcpTarget),
                   [](const std::exception_ptr& escaped) {
                       if (escaped) {
                           try {
                               std::rethrow_exception(escaped);
                           } catch (const std::exception& e) {
                               Logf("[error] TCP sender failed: {}", e.what());
                           }
                       }
                   });
}

}  // namespace wexa
