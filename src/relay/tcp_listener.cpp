#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <charconv>
#include <chrono>

#include "common/log.hpp"
#include "packet/buffer_pools.hpp"
#include "relay/pipeline.hpp"
#include "relay/sockaddr_text.hpp"
#include "settings/config.hpp"
#include "settings/deb.hpp"
#include "stats/stats_stats.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace wexa {

namespace {

// One TCP listener's state, shared by its accept loop and its connection tasks; all of them
// run on the io_context's thread, so plain fields suffice.
struct tcpListenerT {
    tcpListenerT(asio::io_context& ioc, StopToken& stopToken, std::string listenAddr,
                 splitterT& splitInlet)
        : ctx{stopToken},
          addr{std::move(listenAddr)},
          inlet{splitInlet},
          lis{ioc},
          backoff{ioc},
          zero{ioc, asio::steady_timer::time_point::max()} {}

    StopToken& ctx;
    std::string addr;
    splitterT& inlet;
    tcp::acceptor lis;
    asio::steady_timer backoff;  // pause after a failed accept
    asio::steady_timer zero;     // cancelled when the last connection task ends
    int conns = 0;               // connection tasks that have not ended
    std::unique_ptr<StopToken::Hook> closer;
    Envelope fake;               // the forged origin, read once, when UseFakeIP is set
};

MaybeError openListener(tcp::acceptor& lis, const std::string& addr) {
    int port = -1;
    const std::string_view portText = std::string_view{addr}.substr(1);
    const auto [end, ec] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc{} || end != portText.data() + portText.size() || port < 0 ||
        port > 65535) {
        return Error{fmt::format("listen tcp {}: address {}: invalid port", addr, portText)};
    }
    const auto portNum = static_cast<std::uint16_t>(port);
    boost::system::error_code err;
    // One socket for IPv4 and IPv6; a host without IPv6 gets an IPv4 socket.
    lis.open(tcp::v6(), err);
    if (!err) {
        lis.set_option(asio::ip::v6_only{false}, err);
    }
    tcp::endpoint ep{tcp::v6(), portNum};
    if (err) {
        boost::system::error_code ignored;
        lis.close(ignored);
        err.clear();
        lis.open(tcp::v4(), err);
        ep = tcp::endpoint{tcp::v4(), portNum};
    }
    if (!err) {
        lis.set_option(tcp::acceptor::reuse_address{true}, err);
    }
    if (!err) {
        lis.bind(ep, err);
    }
    if (!err) {
        lis.listen(asio::socket_base::max_listen_connections, err);
    }
    if (err) {
        boost::system::error_code ignored;
        lis.close(ignored);
        return Error{fmt::format("listen tcp {}: bind: {}", addr, err.message())};
    }
    return std::nullopt;
}

// One connection is one packet: everything the peer sends until it closes its side, read
// under an absolute deadline that arriving data does not move.
asio::awaitable<void> tcpConnection(tcp::socket conn, tcp::endpoint peer,
                                    std::shared_ptr<tcpListenerT> self) {
    // Any value is accepted at start-up; a huge one must not overflow the clock.
    constexpr std::int64_t longestTimeout = 100LL * 365 * 24 * 3600;
    const auto timeout = std::clamp<std::int64_t>(config->GetTcpReadTimeout(), -longestTimeout,
                                                  longestTimeout);
    beast::tcp_stream stream{std::move(conn)};
    stream.expires_at(std::chrono::steady_clock::now() + std::chrono::seconds{timeout});

    auto leased = poolSet.GetBuffer(maxPacketSize);
    if (!leased) {
        Log(leased.error().Text());
        co_return;
    }
    Buffer* buf = *leased;
    boost::system::error_code ignored;
    sockaddr_storage senderAddr{};
    std::memcpy(&senderAddr, peer.data(), peer.size());

    for (;;) {
        // Read into what is left of the buffer; a full buffer doubles, so any length fits.
        const std::size_t room = buf->Cap() > buf->Len() ? buf->Cap() - buf->Len() : buf->Cap();
        const auto tail = buf->Tail(room);
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(tail.data(), tail.size()),
                                                       asio::as_tuple(asio::use_awaitable));
        buf->Commit(n);
        if (ec == asio::error::eof) {
            break;
        }
        if (ec) {
            const sockaddrText senderText{&senderAddr};
            if (ec == beast::error::timeout) {
                const auto errText = fmt::format(
                    "[error] [receive error] TCP conn with {} timed out ({} s) (with {} bytes "
                    "read): read tcp {}: i/o timeout",
                    senderText, config->GetTcpReadTimeout(), buf->Len(), senderText);
                Log(errText);
                stats->AddReceiveError(errText);
            } else {
                stats->AddReceiveErrorf("[error] [receive error] TCP receive error: read tcp {}: {}",
                                        senderText, ec.message());
            }
            poolSet.ReleaseBuffer(buf);
            stream.socket().close(ignored);
            co_return;
        }
    }
    stream.socket().close(ignored);

    deb("[tcp listener] sender addr", sockaddrText{&senderAddr});
    stats->PacketReceived(static_cast<std::int64_t>(buf->Len()));
    EnvelopeLease envel{NewEnvelope()};
    envel->buf = buf;
    envel->sndNeed = config->GetTargetCount();
    if (config->UseFakeIP) {
        envel->rcvdFrom = self->fake.rcvdFrom;
        envel->rcvdFromLen = self->fake.rcvdFromLen;
    } else {
        envel->setRcvdFromAddr(reinterpret_cast<const sockaddr*>(&senderAddr));  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
    }
    self->inlet.Put(std::move(envel));
}

asio::awaitable<void> acceptLoop(std::shared_ptr<tcpListenerT> self) {
    auto ex = co_await asio::this_coro::executor;
    std::chrono::milliseconds pause{0};
    for (;;) {
        tcp::endpoint peer;
        auto [ec, conn] =
            co_await self->lis.async_accept(peer, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (self->ctx.Cancelled()) {
                break;
            }
            Printf("cannot listen TCP on '{}': {}", self->addr, ec.message());
            // Out of descriptors, say: back off instead of spinning on the CPU.
            pause = std::clamp(pause * 2, std::chrono::milliseconds{5},
                               std::chrono::milliseconds{1000});
            self->backoff.expires_after(pause);
            co_await self->backoff.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        pause = std::chrono::milliseconds{0};
        ++self->conns;
        asio::co_spawn(ex, tcpConnection(std::move(conn), peer, self),
                       [self](const std::exception_ptr& escaped) {
                           if (escaped) {
                               try {
                                   std::rethrow_exception(escaped);
                               } catch (const std::exception& e) {
                                   Logf("[error] TCP connection task failed: {}", e.what());
                               }
                           }
                           if (--self->conns == 0) {
                               self->zero.cancel();
                           }
                       });
    }
    Log("about to exit TCP listener");
    Log("waiting for all TCP connections to close (and splitterT-writers to exit)");
    while (self->conns > 0) {
        co_await self->zero.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    Log("TCP connections all closed");
    Log("exiting TCP listener");
}

}  // namespace

void startTcpListener(asio::io_context& ioc, StopToken& ctx, WaitGroup& wg,
                      const std::string& addr, splitterT& splitInlet) {
    auto self = std::make_shared<tcpListenerT>(ioc, ctx, addr, splitInlet);
    if (config->UseFakeIP) {
        self->fake.setRcvdFrom(config->FakeIP);
    }
    auto err = openListener(self->lis, addr);
    Logf("Listening for TCP on '{}'\n", addr);
    if (err) {
        const auto wrapped = Error::WrapWithStack(fmt::format("cannot listen on '{}'", addr), *err);
        Fatalf("fatal when exit from listenTcp() {}", wrapped.Verbose());
    }
    // The closer: a stop closes the listening socket, which ends the waiting accept.
    self->closer = ctx.OnCancel([&ioc, weak = std::weak_ptr{self}] {
        asio::post(ioc, [weak] {
            if (auto s = weak.lock()) {
                boost::system::error_code ignored;
                s->lis.close(ignored);
                s->backoff.cancel();
            }
        });
    });
    asio::co_spawn(ioc, acceptLoop(self), [&wg, self](const std::exception_ptr& escaped) {
        if (escaped) {
            try {
                std::rethrow_exception(escaped);
            } catch (const std::exception& e) {
                Fatalf("fatal when exit from listenTcp() {}", e.what());
            }
        }
        self->closer.reset();
        wg.Done();
    });
}

}  // namespace wexa
