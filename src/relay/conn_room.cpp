/*
 * Counts held TCP connections and their buffer bytes, per room and for the process, and decides
 * which connection may grow its buffer. A heldPlace adds its share when built and gives it back
 * when destroyed; its grow either counts the larger capacity at once or queues the waiter. A place
 * that ends or a waiter that withdraws runs serve, which grants queued growths and cancels their
 * wake timers. The process-wide totals are atomics kept beside the room's plain fields.
 */
#include "relay/conn_room.hpp"

#include <algorithm>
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

std::int64_t tcpConnRoom::limit() { return FdBudgetInForce().heldBytes; }

bool tcpConnRoom::full() const {
    return !waiting.empty() || held >= FdBudgetInForce().heldConns ||
           heldBytes + GetEnoughStubSize(maxPacketSize) > limit();
}

void tcpConnRoom::serve(bool wasFull) {
    while (!waiting.empty()) {
        growWaiter& w = *waiting.front();
        const bool fits = heldBytes + (w.newCap - w.place->Bytes()) <= limit();
        // Once there is a leader, the oldest waiter that does not fit stops the loop, even if a
        // smaller growth behind it would fit.
        if (!fits && leader != nullptr) {
            break;
        }
        if (!fits) {
            leader = w.place;
        }
        // Dequeued and marked granted before the wake, so the woken task finds Granted() true and
        // the waiter's destructor has nothing to withdraw.
        waiting.pop_front();
        w.place->count(w.newCap);
        w.granted = true;
        w.wake->cancel();
    }
    if (wasFull && !full()) {
        freed.cancel();
    }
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
    : room{std::move(other.room)}, bytes{std::exchange(other.bytes, 0)} {
    // The leader is known by address, so it must follow the move; the source, left without a room,
    // gives nothing back.
    if (room && room->leader == &other) {
        room->leader = this;
    }
}

heldPlace::~heldPlace() {
    if (!room) {
        return;
    }
    // Read before the figures drop, so that serve can see the room go from full to free.
    const bool wasFull = room->full();
    --room->held;
    room->heldBytes -= bytes;
    heldEverywhere.fetch_sub(1, std::memory_order_relaxed);
    heldBytesEverywhere.fetch_sub(bytes, std::memory_order_relaxed);
    if (room->leader == this) {
        room->leader = nullptr;
    }
    RunGuarded("TCP listener", [this, wasFull] { room->serve(wasFull); });
}

std::int64_t heldPlace::NextCap() const {
    const std::int64_t most = tcpConnRoom::limit();
    // With a budget of 100, 40 grows to 80, then to 100, and then gets 0.
    return bytes >= most ? 0 : std::min(bytes * 2, most);
}

growAnswer heldPlace::grow(growWaiter& w) {
    w.place = nullptr;
    w.newCap = NextCap();
    w.granted = false;
    if (w.newCap == 0) {
        return growAnswer::tooLarge;
    }
    const bool fits = room->heldBytes + (w.newCap - bytes) <= tcpConnRoom::limit();
    // The leader skips the queue; others never overtake a waiter, even when they fit. With 90 of
    // 100 held and nobody waiting, a growth by 20 passes only without a leader, and makes this
    // place the leader.
    if (room->leader == this || (room->waiting.empty() && (fits || room->leader == nullptr))) {
        if (!fits) {
            room->leader = this;
        }
        count(w.newCap);
        w.granted = true;
        return growAnswer::grown;
    }
    w.place = this;
    room->waiting.push_back(&w);
    return growAnswer::wait;
}

void heldPlace::withdraw(growWaiter& w) {
    const bool wasFull = room->full();
    room->waiting.remove(&w);
    // The one that left may have been all that held the next ones back.
    room->serve(wasFull);
}

growWaiter::~growWaiter() {
    if (place != nullptr && !granted) {
        RunGuarded("TCP listener", [this] { place->withdraw(*this); });
    }
}

void heldPlace::count(std::int64_t newCap) {
    room->heldBytes += newCap - bytes;
    heldBytesEverywhere.fetch_add(newCap - bytes, std::memory_order_relaxed);
    bytes = newCap;
}

}  // namespace wexa
