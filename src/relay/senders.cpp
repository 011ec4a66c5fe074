#include <fmt/format.h>
#include <sys/socket.h>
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
    asio::ip::tcp::endpoint ep;
    std::memcpy(ep.data(), &sa, saLen);
    ep.resize(saLen);

    asio::ip::tcp::socket conn{co_await asio::this_coro::executor};
    auto [connectErr] = co_await conn.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (connectErr) {
        sendError(fmt::format("[error] [send error] cannot dial TCP endpoint '{}': dial tcp {}: "
                              "connect: {}",
                              tcpTarget.Text(), tcpTarget.Text(), connectErr.message()));
        co_return;
    }
    const auto header = envel->HeaderBytes();
    const auto payload = envel->Payload();
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(header.data(), header.size()),
                                                   asio::buffer(payload.data(), payload.size())};
    auto [writeErr, n] =
        co_await asio::async_write(conn, pieces, asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    conn.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    conn.close(ignored);
    if (!writeErr) {
        if (config->PacketsIndicator) {
            Print("t");
        }
        stats->PacketSent(static_cast<std::int64_t>(n));
        co_return;
    }
    if (config->PacketsIndicator) {
        Print("e");
    }
    sendError(fmt::format("[error] [send error] cannot Write() to TCP receiver '{}': write tcp {}: {}",
                          tcpTarget.Text(), tcpTarget.Text(), writeErr.message()));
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
