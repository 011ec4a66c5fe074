#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>

namespace wexa {

class heldPlace;

// A held connection whose buffer is full while its peer sends more: it reads nothing (the
// kernel's TCP window holds the sender back) until the room grants the growth, then its wake
// timer is cancelled with granted set. It leaves the room's queue when it goes, granted or not.
class growWaiter {
public:
    explicit growWaiter(boost::asio::steady_timer& wakeTimer) : wake{&wakeTimer} {}
    growWaiter(const growWaiter&) = delete;
    growWaiter& operator=(const growWaiter&) = delete;
    ~growWaiter();

    bool Granted() const { return granted; }

private:
    friend class heldPlace;
    friend struct tcpConnRoom;

    heldPlace* place = nullptr;  // set while queued
    std::int64_t newCap = 0;
    boost::asio::steady_timer* wake;
    bool granted = false;
};

// Connections held open by all TCP listeners together, against the descriptor budget and the
// bytes their buffers take. Every byte a held buffer takes counts: the buffer leased at the
// accept and each growth. A growth that would pass the budget waits until room frees, oldest
// first; the oldest of them, the leader, may go on regardless, one connection at a time, so
// connections that all wait for room cannot hold each other up for good. So the buffers of
// held connections take at most the budget plus the leader's packet, which can itself be no
// larger than the budget. Used only on the io_context's thread.
struct tcpConnRoom {
    explicit tcpConnRoom(boost::asio::io_context& ioc);

    // No room for one more connection and the buffer it leases at once (the largest class),
    // or held connections wait for room to grow and come first.
    bool full() const;
    // The budget of buffer bytes in force (TCP_HELD_MEMORY_MB).
    static std::int64_t limit();

    std::int64_t held = 0;
    std::int64_t heldBytes = 0;       // capacity of the buffers the held connections lease
    boost::asio::steady_timer freed;  // cancelled when a connection ends while the room is full
    std::chrono::steady_clock::time_point lastFullLog{};
    std::list<growWaiter*> waiting;     // oldest first
    const heldPlace* leader = nullptr;  // the one connection that may pass the budget

private:
    friend class heldPlace;
    // Grants what the freed bytes allow, oldest first, and wakes the accept loop when the
    // room is no longer full.
    void serve(bool wasFull);
};

std::shared_ptr<tcpConnRoom> newTcpConnRoom(boost::asio::io_context& ioc);

// The connections held open by every room of the process and their buffers' bytes, readable
// from any thread (the metrics).
std::int64_t TcpConnectionsHeld();
std::int64_t TcpHeldBytes();

// What a held connection's full buffer may do next.
enum class growAnswer {
    grown,    // the room counts the new capacity: grow the buffer and read on
    wait,     // queued: wait for the waiter's wake timer
    tooLarge  // the packet alone would pass the budget: it can never be held
};

// A held connection's place in the room, its count and its buffer's bytes, given back however
// its task ends; an accept loop or a connection waiting for room is woken then.
class heldPlace {
public:
    heldPlace(std::shared_ptr<tcpConnRoom> connRoom, std::int64_t bufBytes);
    heldPlace(heldPlace&& other) noexcept;
    heldPlace(const heldPlace&) = delete;
    heldPlace& operator=(const heldPlace&) = delete;
    heldPlace& operator=(heldPlace&&) = delete;
    ~heldPlace();

    std::int64_t Bytes() const { return bytes; }
    // The capacity a full buffer of this place grows to next: twice its bytes, at most the
    // budget; 0 when it is the whole budget already.
    std::int64_t NextCap() const;
    // Asks for the buffer to grow to NextCap(). With wait, w is queued: the caller waits on
    // its wake timer, set to the connection's deadline, and reads on if w is Granted() then.
    growAnswer grow(growWaiter& w);

private:
    friend class growWaiter;
    friend struct tcpConnRoom;
    void count(std::int64_t newCap);
    void withdraw(growWaiter& w);

    std::shared_ptr<tcpConnRoom> room;
    std::int64_t bytes;
};

}  // namespace wexa
