#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/error.hpp"
#include "packet/envelope.hpp"
#include "relay/share.hpp"

namespace boost::asio {
class io_context;
}

namespace wexa {

class targetAddr;
struct targetTally;

// One attempt per packet and target, on a fresh socket or connection; a failure is counted and
// logged as a send error, never retried. Either way the ticket's completion step runs when the
// send is over (after the socket is closed). A tally, when given, counts the send for its
// target as well.

// Socket, connect, one gather write of header and payload, close: on the calling thread.
void sendFurtherUdp(SendTicket envel, const targetAddr& udpTarget, targetTally* tally = nullptr);

// Why a UDP target could not be dialled, as every UDP sender words it: "dial udp: WHY" when
// the target has no address to dial, "dial udp HOST:PORT: CALL: strerror(err)" when the socket
// or its connect failed.
Error UdpDialError(const Error& noAddress);
Error UdpDialError(const targetAddr& udpTarget, std::string_view call, int err);

// What a failed UDP send counts and logs, for senders of their own (the batched reader): the
// target could not be dialled (why, from UdpDialError), or the write failed with errno err.
void UdpDialFailed(const targetAddr& udpTarget, targetTally* tally, const Error& why);
void UdpWriteFailed(const targetAddr& udpTarget, targetTally* tally, int err);

// A non-blocking connect and write on the calling thread; a send that must wait (a connection
// still being made, a full window) continues as a task on ioc, holding its own share of the
// target, for at most connectTimeout until the connection is made (0: as long as the system
// retries). Past the descriptor budget for waiting sends it fails at once.
void startSendFurtherTcp(boost::asio::io_context& ioc, SendTicket envel,
                         std::shared_ptr<const targetAddr> tcpTarget,
                         std::shared_ptr<targetTally> tally = nullptr,
                         std::chrono::seconds connectTimeout = std::chrono::seconds{0});

// Sends each share at once: to a UDP target on the calling thread (sendFurtherUdp), to a TCP
// target with startSendFurtherTcp. What the default path and a TCP listener forward with.
class directSender final : public ticketSender {
public:
    directSender(boost::asio::io_context& io, std::chrono::seconds tcpConnectTimeout)
        : ioc{io}, connectTimeout{tcpConnectTimeout} {}
    void Send(SendTicket ticket, const share& to) override;

private:
    boost::asio::io_context& ioc;
    std::chrono::seconds connectTimeout;
};

// TCP sends in progress now (each with its descriptor), and the most the budget allows.
std::int64_t TcpSendsWaiting();

}  // namespace wexa
