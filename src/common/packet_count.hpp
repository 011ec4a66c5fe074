#pragma once

#include <atomic>
#include <cstdint>

namespace wexa {

// Packets and their bytes, counted together: what a listening port received, what a target was
// sent, what a UDP reader received and sent. Add is for a count with many writers (two relaxed
// atomic adds); AddAlone for a count with a single writer, such as a reader's own (a plain load
// and store, no locked instruction; released, so that a reader of the figures who sees a later
// count of that writer sees this one too). Readers load each figure on its own: packets and
// bytes may be a packet apart.
struct packetCount {
    std::atomic<std::uint64_t> packets{0};
    std::atomic<std::uint64_t> bytes{0};

    void Add(std::uint64_t n, std::uint64_t size) noexcept {
        packets.fetch_add(n, std::memory_order_relaxed);
        bytes.fetch_add(size, std::memory_order_relaxed);
    }
    void AddAlone(std::uint64_t n, std::uint64_t size) noexcept {
        packets.store(packets.load(std::memory_order_relaxed) + n, std::memory_order_release);
        bytes.store(bytes.load(std::memory_order_relaxed) + size, std::memory_order_release);
    }
    std::uint64_t Packets() const noexcept { return packets.load(std::memory_order_acquire); }
    std::uint64_t Bytes() const noexcept { return bytes.load(std::memory_order_acquire); }
};

}  // namespace wexa
