#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace wexa {

// Connections held open by all TCP listeners together, against the descriptor budget and the
// bytes their buffers take. Used only on the io_context's thread.
struct tcpConnRoom {
    explicit tcpConnRoom(boost::asio::io_context& ioc);

    // No room for one more connection and the buffer it leases at once (the largest class).
    bool full() const;

    std::int64_t held = 0;
    std::int64_t heldBytes = 0;       // capacity of the buffers the held connections lease
    boost::asio::steady_timer freed;  // cancelled when a connection ends while the room is full
    std::chrono::steady_clock::time_point lastFullLog{};
};

std::shared_ptr<tcpConnRoom> newTcpConnRoom(boost::asio::io_context& ioc);

// The connections held open by every room of the process and their buffers' bytes, readable
// from any thread (the metrics).
std::int64_t TcpConnectionsHeld();
std::int64_t TcpHeldBytes();

// A held connection's place in the room, its count and its buffer's bytes, given back however
// its task ends; an accept loop waiting for room is woken then.
class heldPlace {
public:
    heldPlace(std::shared_ptr<tcpConnRoom> connRoom, std::int64_t bufBytes);
    heldPlace(heldPlace&& other) noexcept;
    heldPlace(const heldPlace&) = delete;
    heldPlace& operator=(const heldPlace&) = delete;
    heldPlace& operator=(heldPlace&&) = delete;
    ~heldPlace();

    // The buffer grew to newCap bytes.
    void grew(std::int64_t newCap);

private:
    std::shared_ptr<tcpConnRoom> room;
    std::int64_t bytes;
};

}  // namespace wexa
