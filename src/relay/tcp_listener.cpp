#include "relay/tcp_listener.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "common/log.hpp"
#include "common/sockaddr.hpp"
#include "common/task_guard.hpp"
#include "common/unique_fd.hpp"
#include "packet/buffer_pools.hpp"
#include "packet/forward_latency.hpp"
#include "relay/conn_room.hpp"
#include "relay/error_lines.hpp"
#include "relay/fd_budget.hpp"
#include "relay/proxy_header.hpp"
#include "relay/sockaddr_text.hpp"
#include "relay/splitter.hpp"
#include "relay/tally.hpp"
#include "relay/target_addr.hpp"
#include "settings/config.hpp"
#include "settings/deb.hpp"
#include "settings/trusted_nets.hpp"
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
                 splitterT& splitInlet, std::shared_ptr<tcpConnRoom> connRoom)
        : ctx{stopToken},
          addr{std::move(listenAddr)},
          inlet{splitInlet},
          room{std::move(connRoom)},
          lis{ioc},
          backoff{ioc},
          zero{ioc, asio::steady_timer::time_point::max()} {}

    StopToken& ctx;
    std::string addr;
    splitterT& inlet;
    std::shared_ptr<tcpConnRoom> room;
    std::shared_ptr<portTally> tally;  // set once the port is known
    tcp::acceptor lis;
    asio::steady_timer backoff;  // pause after a failed accept
    asio::steady_timer zero;     // cancelled when the last connection task ends
    int conns = 0;               // connection tasks that have not ended
    std::unique_ptr<StopToken::Hook> closer;
    // TCP_PROXY_PROTOCOL: each connection starts with a PROXY protocol header naming the origin,
    // which only the trusted senders (when a list is set) may name.
    bool proxyProtocol = false;
    std::vector<ipv4Net> trusted;
};

MaybeError openListener(tcp::acceptor& lis, const std::string& addr) {
    const auto port = ListenPort(addr, "tcp");
    if (!port) {
        return port.error();
    }
    const auto portNum = *port;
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
    if (!err) {
        lis.non_blocking(true, err);
    }
    if (err) {
        boost::system::error_code ignored;
        lis.close(ignored);
        return Error{fmt::format("listen tcp {}: bind: {}", addr, err.message())};
    }
    return std::nullopt;
}

// A listening socket handed over by the service manager: already bound and listening.
MaybeError adoptListener(tcp::acceptor& lis, const std::string& addr, UniqueFd sock) {
    sockaddr_storage local{};
    socklen_t localLen = sizeof local;
    if (::getsockname(sock.Get(), AsSockaddr(local), &localLen) != 0) {
        return Error{fmt::format("listen tcp {}: inherited socket: getsockname: {}", addr,
                                 std::strerror(errno))};
    }
    boost::system::error_code err;
    lis.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), sock.Get(), err);
    if (!err) {
        (void)sock.Release();  // the acceptor owns it now
        // The accept loop takes connections until the queue is empty.
        lis.non_blocking(true, err);
    }
    if (err) {
        boost::system::error_code ignored;
        lis.close(ignored);
        return Error{fmt::format("listen tcp {}: inherited socket: {}", addr, err.message())};
    }
    return std::nullopt;
}

// What a read of the data already there found; a failed read is an error.
enum class readState { eof, wouldBlock, full };

// Bytes read past a full buffer, to tell the end of the stream from more data: a packet that
// fills its buffer exactly (65536 bytes) is then read without growing it.
using spillArea = std::array<std::uint8_t, 512>;

// Appends what the peer has sent so far to buf without waiting, as far as the buffer holds:
// whether it may grow is the room's decision, taken by the connection's task.
Result<readState> readAvailable(int fd, Buffer& buf) {
    while (buf.Len() < buf.Cap()) {
        const auto into = buf.Tail(buf.Cap() - buf.Len());
        const ssize_t n = ::recv(fd, into.data(), into.size(), 0);
        if (n > 0) {
            buf.Commit(static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            return readState::eof;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return readState::wouldBlock;
        }
        return Error{std::strerror(errno)};
    }
    return readState::full;
}

// A whole packet: counted, wrapped in an envelope and handed to the splitter.
void handOn(tcpListenerT& self, BufferLease buf, const sockaddr_storage& senderAddr) {
    deb("[tcp listener] sender addr", sockaddrText{&senderAddr});
    stats->PacketReceived(static_cast<std::int64_t>(buf->Len()));
    self.tally->received.Add(1, buf->Len());
    EnvelopeLease envel{NewEnvelope()};
    envel->buf = buf.release();
    if (self.inlet.Timed()) {
        envel->receivedNs = ForwardClockNs();
    }
    self.inlet.Put(std::move(envel), senderAddr);
}

// Whether a peer may name the origin in a PROXY protocol header: the balancers in front of us.
// With a list of trusted sender networks, only the peers it holds may; without one, every peer.
bool mayNameOrigin(const tcpListenerT& self, const sockaddr_storage& peer) {
    return self.trusted.empty() || InNets(self.trusted, peer);
}

// A connection whose PROXY protocol header is missing, broken or not to be trusted: counted and
// logged as a receive error; nothing of it is forwarded.
void countHeaderError(portTally& tally, const sockaddr_storage& peer, std::string_view why) {
    tally.failed();
    const auto errText = fmt::format(
        "[error] [receive error] TCP receive error: read tcp {}: PROXY protocol header: {}",
        sockaddrText{&peer}, why);
    if (errorLineGoesOut(tally.errorLog, errText)) {
        Log(errText);
    }
    stats->AddReceiveError(errText);
}

// Behind a balancer: the packet starts with a PROXY protocol header, whose source address is
// the origin (the balancer's own connections, v1 UNKNOWN and v2 LOCAL, keep the peer's). The
// header is taken off the front of the buffer before the envelope is made.
void handOnBehindBalancer(tcpListenerT& self, BufferLease buf, const sockaddr_storage& peer) {
    if (!mayNameOrigin(self, peer)) {
        countHeaderError(*self.tally, peer, "the sender is not trusted to name the origin");
        return;
    }
    const auto header = ParseProxyHeader(buf->Bytes());
    if (header.state != proxyComplete) {
        const char* why = header.reason;
        if (header.state == proxyNeedMore) {
            why = buf->Len() == 0 ? "missing: the connection carried no byte"
                                  : "truncated: the connection ended inside it";
        }
        countHeaderError(*self.tally, peer, why);
        return;
    }
    // The payload moves to the front (copy allows it: the destination starts before the source).
    const std::span<std::uint8_t> bytes{buf->Data(), buf->Len()};
    const auto rest = bytes.subspan(header.length);
    std::copy(rest.begin(), rest.end(), bytes.begin());
    buf->Reset();
    buf->Commit(rest.size());
    handOn(self, std::move(buf), header.local ? peer : header.source);
}

// A connection's packet, read to its end, with the peer's address.
void deliver(tcpListenerT& self, BufferLease buf, const sockaddr_storage& senderAddr) {
    if (self.proxyProtocol) {
        handOnBehindBalancer(self, std::move(buf), senderAddr);
        return;
    }
    handOn(self, std::move(buf), senderAddr);
}

void countReadError(portTally& tally, const sockaddr_storage& senderAddr, const std::string& why) {
    tally.failed();
    stats->AddReceiveErrorf("[error] [receive error] TCP receive error: read tcp {}: {}",
                            sockaddrText{&senderAddr}, why);
}

// A packet longer than the whole budget of held buffers could never be held: the connection
// ends as a receive error, logged, and nothing of it is forwarded.
void countTooLarge(portTally& tally, const sockaddr_storage& senderAddr) {
    tally.failed();
    const auto errText = fmt::format(
        "[error] [receive error] TCP receive error: read tcp {}: packet exceeds "
        "TCP_HELD_MEMORY_MB ({} MiB)",
        sockaddrText{&senderAddr}, tcpConnRoom::limit() >> 20);
    if (errorLineGoesOut(tally.errorLog, errText)) {
        Log(errText);
    }
    stats->AddReceiveError(errText);
}

// The deadline passed before the peer closed: the bytes read are dropped.
void countTimeout(portTally& tally, const sockaddr_storage& senderAddr, std::size_t bytesRead) {
    tally.failed();
    const sockaddrText senderText{&senderAddr};
    const auto errText = fmt::format(
        "[error] [receive error] TCP conn with {} timed out ({} s) (with {} bytes "
        "read): read tcp {}: i/o timeout",
        senderText, config->GetTcpReadTimeout(), bytesRead, senderText);
    if (errorLineGoesOut(tally.errorLog, errText)) {
        Log(errText);
    }
    stats->AddReceiveError(errText);
}

// A connection that got no room to grow: its packet is too long, or its deadline passed first.
void countNoRoom(growAnswer answer, portTally& tally, const sockaddr_storage& senderAddr,
                 std::size_t bytesRead) {
    if (answer == growAnswer::tooLarge) {
        countTooLarge(tally, senderAddr);
    } else {
        countTimeout(tally, senderAddr, bytesRead);
    }
}

// Whether a held connection's full buffer may grow: at once, or once the room has room (wake,
// made the first time, is cancelled then); wait when the deadline came first.
asio::awaitable<growAnswer> roomToGrow(heldPlace& place, std::optional<asio::steady_timer>& wake,
                                       asio::any_io_executor ex,
                                       std::chrono::steady_clock::time_point deadline) {
    if (!wake) {
        wake.emplace(ex, deadline);
    }
    growWaiter waiter{*wake};
    const auto answer = place.grow(waiter);
    if (answer != growAnswer::wait) {
        co_return answer;
    }
    auto [woken] = co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)woken;  // cancelled when granted, expired at the deadline
    co_return waiter.Granted() ? growAnswer::grown : growAnswer::wait;
}

// The rest of a connection whose packet was not complete at once: waits for the peer under an
// absolute deadline that arriving data does not move. Owns the connection, the buffer and the
// connection's place in the room; the connection closes before the packet is handed on.
asio::awaitable<void> tcpConnection(UniqueFd fd, BufferLease buf, sockaddr_storage senderAddr,
                                    std::chrono::steady_clock::time_point deadline,
                                    std::shared_ptr<tcpListenerT> self, heldPlace place) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket conn{ex};
    boost::system::error_code err;
    conn.assign(senderAddr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.Get(), err);
    if (err) {
        countReadError(*self->tally, senderAddr, err.message());
        co_return;
    }
    (void)fd.Release();  // the Asio socket owns it now
    beast::tcp_stream stream{std::move(conn)};
    stream.expires_at(deadline);

    spillArea spill;
    std::optional<asio::steady_timer> wake;  // for room to grow, made when first needed
    for (;;) {
        const bool full = buf->Len() == buf->Cap();
        const auto into =
            full ? std::span<std::uint8_t>{spill} : buf->Tail(buf->Cap() - buf->Len());
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(into.data(), into.size()),
                                                       asio::as_tuple(asio::use_awaitable));
        if (full && n > 0) {
            // A packet longer than its buffer: the buffer grows only as far as the room allows;
            // until then the connection reads nothing more and its sender waits, up to the
            // deadline.
            const auto answer = co_await roomToGrow(place, wake, ex, deadline);
            if (answer != growAnswer::grown) {
                countNoRoom(answer, *self->tally, senderAddr, buf->Len() + n);
                co_return;
            }
            buf->GrowTo(static_cast<std::size_t>(place.Bytes()));
            buf->Append(spill.data(), n);
        } else if (!full) {
            buf->Commit(n);
        }
        if (ec == asio::error::eof) {
            break;
        }
        if (ec) {
            if (ec == beast::error::timeout) {
                countTimeout(*self->tally, senderAddr, buf->Len());
            } else {
                countReadError(*self->tally, senderAddr, ec.message());
            }
            co_return;  // the lease gives the buffer back, the stream closes the connection
        }
    }
    boost::system::error_code ignored;
    stream.socket().close(ignored);
    deliver(*self, std::move(buf), senderAddr);
}

// One connection is one packet: everything the peer sends until it closes its side. A sender
// that connects, writes and closes has usually done all of it by the time the connection is
// accepted, so its packet is read and handed on at once, without a task, a timer or a
// registration with the reactor; only a connection still open waits in a task of its own.
void startConnection(UniqueFd fd, const sockaddr_storage& senderAddr,
                     const std::shared_ptr<tcpListenerT>& self, const asio::any_io_executor& ex) {
    // Any value is accepted at start-up; a huge one must not overflow the clock.
    constexpr std::int64_t longestTimeout = 100LL * 365 * 24 * 3600;
    const auto timeout =
        std::clamp<std::int64_t>(config->GetTcpReadTimeout(), -longestTimeout, longestTimeout);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{timeout};

    auto leased = poolSet.GetBuffer(maxPacketSize);
    if (!leased) {
        Log(leased.error().Text());
        return;
    }
    BufferLease buf{*leased};
    if (timeout <= 0) {
        // The deadline has passed before the first read: the connection times out, whatever
        // the peer may already have sent.
        countTimeout(*self->tally, senderAddr, 0);
        return;
    }
    const auto state = readAvailable(fd.Get(), *buf);
    if (!state) {
        countReadError(*self->tally, senderAddr, state.error().Text());
        return;
    }
    if (*state == readState::eof) {
        fd.Reset();  // closed before the packet is handed on
        deliver(*self, std::move(buf), senderAddr);
        return;
    }
    ++self->conns;
    heldPlace place{self->room, static_cast<std::int64_t>(buf->Cap())};
    asio::co_spawn(
        ex,
        tcpConnection(std::move(fd), std::move(buf), senderAddr, deadline, self, std::move(place)),
        [self](const std::exception_ptr& escaped) {
            reportEscaped{"TCP connection task"}(escaped);
            if (--self->conns == 0) {
                self->zero.cancel();
            }
        });
}

// Says, at most every 10 s, why the listener leaves new connections in the kernel's queue.
void logRoomFull(tcpListenerT& self) {
    tcpConnRoom& room = *self.room;
    const auto now = std::chrono::steady_clock::now();
    if (now - room.lastFullLog < std::chrono::seconds{10}) {
        return;
    }
    room.lastFullLog = now;
    if (room.held >= FdBudgetInForce().heldConns) {
        Logf(
            "TCP listener on '{}' waits: {} connections open, the most the open "
            "files limit ({}) leaves room for",
            self.addr, room.held, FdBudgetInForce().openFiles);
    } else {
        Logf(
            "TCP listener on '{}' waits: {} connections open hold {} bytes of "
            "buffers, the most TCP_HELD_MEMORY_MB ({}) leaves room for",
            self.addr, room.held, room.heldBytes, FdBudgetInForce().heldBytes >> 20);
    }
}

asio::awaitable<void> acceptLoop(std::shared_ptr<tcpListenerT> self) {
    // The loop runs on the io_context its acceptor belongs to.
    auto ex = self->lis.get_executor();
    std::chrono::milliseconds pause{0};
    int inARow = 0;
    for (;;) {
        // Under a steady stream of connections the queue never runs dry: let the senders and
        // the API have the thread now and then.
        if (++inARow == 64) {
            inARow = 0;
            co_await asio::post(ex, asio::use_awaitable);
        }
        // With the descriptor budget spent, new connections wait in the kernel's queue until
        // one of ours ends, so the UDP sends and the API keep descriptors to work with.
        if (self->room->full()) {
            logRoomFull(*self);
            co_await self->room->freed.async_wait(asio::as_tuple(asio::use_awaitable));
            if (self->ctx.Cancelled()) {
                break;
            }
            continue;
        }
        // accept4 hands the connection over non-blocking, in one system call.
        sockaddr_storage peer{};
        socklen_t peerLen = sizeof peer;
        UniqueFd fd{::accept4(self->lis.native_handle(), AsSockaddr(peer), &peerLen,
                              SOCK_NONBLOCK | SOCK_CLOEXEC)};
        if (fd.Valid()) {
            pause = std::chrono::milliseconds{0};
            // A connection that fails in an unforeseen way costs that connection, not the
            // listener.
            RunGuarded("TCP connection", [&] { startConnection(std::move(fd), peer, self, ex); });
            continue;
        }
        const int err = errno;
        if (self->ctx.Cancelled()) {
            break;
        }
        if (err == EINTR) {
            continue;
        }
        if (err == EAGAIN || err == EWOULDBLOCK) {
            auto [ec] = co_await self->lis.async_wait(tcp::acceptor::wait_read,
                                                      asio::as_tuple(asio::use_awaitable));
            if (ec && self->ctx.Cancelled()) {
                break;
            }
            continue;
        }
        Printf("cannot listen TCP on '{}': {}", self->addr, std::strerror(err));
        // Out of descriptors, say: back off instead of spinning on the CPU.
        pause =
            std::clamp(pause * 2, std::chrono::milliseconds{5}, std::chrono::milliseconds{1000});
        self->backoff.expires_after(pause);
        co_await self->backoff.async_wait(asio::as_tuple(asio::use_awaitable));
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

void startTcpListener(asio::io_context& ioc, StopToken& ctx, WaitGroup& wg, const std::string& addr,
                      splitterT& splitInlet, std::shared_ptr<tcpConnRoom> room,
                      const ExtraOptions& settings, UniqueFd inherited) {
    auto self = std::make_shared<tcpListenerT>(ioc, ctx, addr, splitInlet, std::move(room));
    self->proxyProtocol = settings.TcpProxyProtocol;
    if (auto nets = ParseNetList(settings.TrustedSenders)) {  // checked at start
        self->trusted = std::move(*nets);
    }
    auto err = inherited.Valid() ? adoptListener(self->lis, addr, std::move(inherited))
                                 : openListener(self->lis, addr);
    const auto port = ListenPort(addr, "tcp");
    self->tally = processTallies.port("tcp", port ? *port : 0);
    self->tally->errorLog.SetRate(settings.LogRateLimit);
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
                s->room->freed.cancel();
            }
        });
    });
    asio::co_spawn(ioc, acceptLoop(self), [&wg, self](const std::exception_ptr& escaped) {
        if (escaped) {
            ReportEscaped("TCP listener", escaped);
            Fatalf("fatal when exit from listenTcp() {}", ExceptionText(escaped));
        }
        self->closer.reset();
        wg.Done();
    });
}

}  // namespace wexa
