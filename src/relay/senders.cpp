#include "relay/senders.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "common/log.hpp"
#include "common/sockaddr.hpp"
#include "common/task_guard.hpp"
#include "common/unique_fd.hpp"
#include "relay/ejection.hpp"
#include "relay/error_lines.hpp"
#include "relay/fd_budget.hpp"
#include "relay/tally.hpp"
#include "relay/target_addr.hpp"
#include "settings/config.hpp"
#include "stats/stats_stats.hpp"

namespace asio = boost::asio;

namespace wexa {

namespace {

// TCP sends in progress, each with its connection's descriptor, against the budget.
fdCounter tcpSendsInFlight;

// Gives the send's place in the budget back when the send is over, however it ends.
struct tcpSendSlot {
    tcpSendSlot() = default;
    tcpSendSlot(const tcpSendSlot&) = delete;
    tcpSendSlot& operator=(const tcpSendSlot&) = delete;
    tcpSendSlot(tcpSendSlot&& other) noexcept : held{std::exchange(other.held, false)} {}
    tcpSendSlot& operator=(tcpSendSlot&&) = delete;
    ~tcpSendSlot() {
        if (held) {
            tcpSendsInFlight.Give();
        }
    }
    bool held = true;
};

// kind: the target's limit for this error's lines (its dials' or its writes').
void sendError(const std::string& errText, targetTally* tally, LogLimit targetTally::*kind) {
    if (tally != nullptr) {
        tally->failed();
        noteSendFailed(*tally);
    }
    stats->AddSendError(errText);
    if (tally == nullptr || errorLineGoesOut(tally->*kind, errText)) {
        Log(errText);
    }
}

// "call: strerror" for the call that just failed.
Error errnoError(std::string_view call) {
    return Error{fmt::format("{}: {}", call, std::strerror(errno))};
}

// A UDP socket connected to the target.
Result<UniqueFd> dialUdp(const targetAddr& udpTarget) {
    auto to = udpTarget.Get();
    if (!to) {
        return UdpDialError(to.error());
    }
    UniqueFd sock{::socket(to->sa.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (!sock.Valid()) {
        return UdpDialError(udpTarget, "socket", errno);
    }
    if (::connect(sock.Get(), AsSockaddr(to->sa), to->len) != 0) {
        return UdpDialError(udpTarget, "connect", errno);
    }
    return sock;
}

void tcpDialError(const targetAddr& tcpTarget, targetTally* tally, const std::string& why) {
    sendError(fmt::format("[error] [send error] cannot dial TCP endpoint '{}': dial tcp {}: {}",
                          tcpTarget.Text(), tcpTarget.Text(), why),
              tally, &targetTally::dialLog);
}

void tcpWriteError(const targetAddr& tcpTarget, targetTally* tally, const std::string& why) {
    if (config->PacketsIndicator) {
        Print("e");
    }
    sendError(
        fmt::format("[error] [send error] cannot Write() to TCP receiver '{}': write tcp {}: {}",
                    tcpTarget.Text(), tcpTarget.Text(), why),
        tally, &targetTally::writeLog);
}

void tcpSent(targetTally* tally, std::int64_t n) {
    if (config->PacketsIndicator) {
        Print("t");
    }
    if (tally != nullptr) {
        tally->sent.Add(1, static_cast<std::uint64_t>(n));
        noteSendOk(*tally);
    }
    stats->PacketSent(n);
}

// The rest of a TCP send that had to wait: the connection was still being made, or the
// target's window was full. Runs on the io thread; the connection is handed over. connecting:
// the connect was in progress and nothing was written yet, so a failure is the connection's.
// timeout: how long the connection may take (TCP_CONNECT_TIMEOUT, within a year, so the timer's
// expiry cannot overflow); zero: as long as the system retries. Everything it uses it holds
// itself, so a frame still suspended at exit refers to nothing gone.
asio::awaitable<void> finishSendTcp(SendTicket envel, [[maybe_unused]] tcpSendSlot slot,
                                    std::shared_ptr<const targetAddr> tcpTarget,
                                    std::shared_ptr<targetTally> tally, UniqueFd sock,
                                    std::size_t done, bool connecting,
                                    std::chrono::seconds timeout) {
    asio::ip::tcp::socket conn{co_await asio::this_coro::executor};
    boost::system::error_code err;
    conn.assign(asio::ip::tcp::v4(), sock.Get(), err);
    if (err) {
        tcpWriteError(*tcpTarget, tally.get(), err.message());
        co_return;
    }
    (void)sock.Release();  // the Asio socket owns it now
    boost::system::error_code ignored;
    // A target that takes no connection would hold the send for the system's SYN retries
    // (about two minutes): with a connect timeout it is a dial error when the timer wins.
    if (connecting && done == 0 && timeout.count() > 0) {
        using asio::experimental::awaitable_operators::operator||;
        asio::steady_timer timer{conn.get_executor(), timeout};
        auto connected =
            conn.async_wait(asio::ip::tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
        auto expired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        const auto first = co_await (std::move(connected) || std::move(expired));
        if (first.index() == 1) {
            conn.close(ignored);
            tcpDialError(*tcpTarget, tally.get(), "i/o timeout");
            co_return;
        }
    }
    const auto header = envel->HeaderBytes();
    const auto payload = envel->Payload();
    std::array<asio::const_buffer, 2> rest{};
    if (done < header.size()) {
        rest = {asio::buffer(header.subspan(done).data(), header.size() - done),
                asio::buffer(payload.data(), payload.size())};
    } else {
        const auto tail = payload.subspan(done - header.size());
        rest = {asio::const_buffer{}, asio::buffer(tail.data(), tail.size())};
    }
    auto [ec, n] = co_await asio::async_write(conn, rest, asio::as_tuple(asio::use_awaitable));
    conn.close(ignored);  // the target sees the end of the stream after the packet
    if (!ec) {
        tcpSent(tally.get(), static_cast<std::int64_t>(done + n));
    } else if (connecting && done + n == 0) {
        tcpDialError(*tcpTarget, tally.get(), fmt::format("connect: {}", ec.message()));
    } else {
        tcpWriteError(*tcpTarget, tally.get(), ec.message());
    }
}

}  // namespace

// One packet to one TCP target: a fresh connection, the header and the payload in one gather
// write, then the close. Everything happens on the calling thread without waiting when it can:
// a connect to a nearby target has usually completed by the time the write is tried, and a
// packet usually fits the socket's send buffer. Only a send that must wait (a connection still
// being made, a full window) continues as a task on the io thread, so a slow or unreachable
// target holds up nothing. The ticket's completion step runs after the socket is closed.
void startSendFurtherTcp(asio::io_context& ioc, SendTicket envel,
                         std::shared_ptr<const targetAddr> tcpTarget,
                         std::shared_ptr<targetTally> tally, std::chrono::seconds connectTimeout) {
    const targetAddr& target = *tcpTarget;
    if (config->IsVerbose()) {
        Printf("sending further to tcp://{}: {} b\n", target.Text(), envel->buf->Len());
    }
    auto to = target.Get();
    if (!to) {
        sendError(fmt::format("[error] [send error] cannot dial TCP endpoint '{}': dial tcp: {}",
                              target.Text(), to.error().Text()),
                  tally.get(), &targetTally::dialLog);
        return;
    }
    // A target that takes nothing keeps each send waiting for as long as the system tries to
    // connect; past the budget a send fails at once instead of taking the last descriptors.
    if (!tcpSendsInFlight.TryTake(FdBudgetInForce().waitingSends)) {
        tcpDialError(target, tally.get(),
                     fmt::format("too many connections in progress ({}, the most the open files "
                                 "limit of {} leaves room for)",
                                 FdBudgetInForce().waitingSends, FdBudgetInForce().openFiles));
        return;
    }
    tcpSendSlot slot;
    UniqueFd sock{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (!sock.Valid()) {
        tcpDialError(target, tally.get(), errnoError("socket").Text());
        return;
    }
    bool connecting = false;
    if (::connect(sock.Get(), AsSockaddr(to->sa), to->len) != 0) {
        if (errno != EINPROGRESS) {
            tcpDialError(target, tally.get(), errnoError("connect").Text());
            return;
        }
        connecting = true;
    }
    // A write on a connection still being made says EAGAIN, or the connection's own error.
    const auto written = envel->WriteTo(sock.Get());
    if (written.err == EAGAIN || written.err == EWOULDBLOCK) {
        asio::co_spawn(
            ioc,
            finishSendTcp(std::move(envel), std::move(slot), std::move(tcpTarget), std::move(tally),
                          std::move(sock), static_cast<std::size_t>(written.n), connecting,
                          connectTimeout),
            reportEscaped{"TCP sender"});
        return;
    }
    sock.Reset();  // closed before the completion step
    if (written.err == 0) {
        tcpSent(tally.get(), written.n);
    } else if (connecting && written.n == 0) {
        tcpDialError(target, tally.get(), fmt::format("connect: {}", std::strerror(written.err)));
    } else {
        tcpWriteError(target, tally.get(), std::strerror(written.err));
    }
}

Error UdpDialError(const Error& noAddress) { return Error::Wrap("dial udp", noAddress); }

Error UdpDialError(const targetAddr& udpTarget, std::string_view call, int err) {
    return Error::Wrap(fmt::format("dial udp {}", udpTarget.Text()),
                       Error{fmt::format("{}: {}", call, std::strerror(err))});
}

void UdpDialFailed(const targetAddr& udpTarget, targetTally* tally, const Error& why) {
    sendError(fmt::format("[error] [send error] cannot dial UDP endpoint '{}': {}",
                          udpTarget.Text(), why.Text()),
              tally, &targetTally::dialLog);
}

void UdpWriteFailed(const targetAddr& udpTarget, targetTally* tally, int err) {
    sendError(
        fmt::format("[error] [send error] cannot Write() to UDP receiver: '{}': write udp {}: {}",
                    udpTarget.Text(), udpTarget.Text(), std::strerror(err)),
        tally, &targetTally::writeLog);
}

void sendFurtherUdp(SendTicket envel, const targetAddr& udpTarget, targetTally* tally) {
    if (config->PacketsIndicator) {
        Print("u");
    }
    auto sock = dialUdp(udpTarget);
    if (!sock) {
        UdpDialFailed(udpTarget, tally, sock.error());
        return;
    }
    const auto written = envel->WriteTo(sock->Get());
    sock->Reset();  // closed before the completion step
    if (written.err == 0) {
        if (tally != nullptr) {
            tally->sent.Add(1, static_cast<std::uint64_t>(written.n));
            noteSendOk(*tally);
        }
        stats->PacketSent(written.n);
        return;
    }
    UdpWriteFailed(udpTarget, tally, written.err);
}

void directSender::Send(SendTicket ticket, const share& to) {
    const relayTarget& target = *to.target;
    if (target.proto == protoUdp) {
        sendFurtherUdp(std::move(ticket), *target.addr, target.tally.get());
    } else if (target.proto == protoTcp) {
        startSendFurtherTcp(ioc, std::move(ticket), target.addr, target.tally, connectTimeout);
    }
}

std::int64_t TcpSendsWaiting() { return tcpSendsInFlight.InUse(); }

}  // namespace wexa
