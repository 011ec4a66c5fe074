#include "relay/conn_room.hpp"

#include <atomic>
#include <utility>

#include "common/task_guard.hpp"
#include "packet/buffer_pools.hpp"
#include "relay/fd_budget.hpp"

namespace wexa {

namespace {

std::atomic<std::int64_t> heldEverywhere{0};
std::atomic<std::int64_t> heldBytesEverywhere{0};

}  // namespace

std::int64_t TcpConnectionsHeld() { return heldEverywhere.load(std::memory_order_relaxed); }
std::int64_t TcpHeldBytes() { return heldBytesEverywhere.load(std::memory_order_relaxed); }

tcpConnRoom::tcpConnRoom(boost::asio::io_context& ioc)
    : freed{ioc, boost::asio::steady_timer::time_point::max()} {}

bool tcpConnRoom::full() const {
    return held >= FdBudgetInForce().heldConns ||
           heldBytes + GetEnoughStubSize(maxPacketSize) > FdBudgetInForce().heldBytes;
}

std::shared_ptr<tcpConnRoom> newTcpConnRoom(boost::asio::io_context& ioc) {
    return std::make_shared<tcpConnRoom>(ioc);
}

heldPlace::heldPlace(std::shared_ptr<tcpConnRoom> connRoom, std::int64_t bufBytes)
    : room{std::move(connRoom)}, bytes{bufBytes} {
    ++room->held;
    room->heldBytes += bytes;
    heldEverywhere.fetch_add(1, std::memory_order_relaxed);
    heldBytesEverywhere.fetch_add(bytes, std::memory_order_relaxed);
}

heldPlace::heldPlace(heldPlace&& other) noexcept
    : room{std::move(other.room)}, bytes{std::exchange(other.bytes, 0)} {}

heldPlace::~heldPlace() {
    if (room) {
        const bool wasFull = room->full();
        --room->held;
        room->heldBytes -= bytes;
        heldEverywhere.fetch_sub(1, std::memory_order_relaxed);
        heldBytesEverywhere.fetch_sub(bytes, std::memory_order_relaxed);
        if (wasFull) {
            RunGuarded("TCP listener", [this] { room->freed.cancel(); });
        }
    }
}

void heldPlace::grew(std::int64_t newCap) {
    room->heldBytes += newCap - bytes;
    heldBytesEverywhere.fetch_add(newCap - bytes, std::memory_order_relaxed);
    bytes = newCap;
}

}  // namespace wexa
