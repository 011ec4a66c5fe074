#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/rw_lockable.hpp"

namespace date {
class time_zone;
}

namespace wexa {

// Packet and error counters. The six counters are atomics, updated without the lock and
// wrapping at their width; the lock guards only LastError and LastErrorTime.
class StatsStats : public rwLockable {
public:
    std::atomic<std::uint64_t> ReceivedPackets{0};
    std::atomic<std::uint64_t> SentPackets{0};
    std::atomic<std::uint64_t> ReceivedBytes{0};
    std::atomic<std::int64_t> SentBytes{0};
    std::atomic<std::uint32_t> ReceiveErrors{0};
    std::atomic<std::uint32_t> SendErrors{0};
    std::string LastError;      // guarded by mu
    std::string LastErrorTime;  // guarded by mu

    // zone: where LastErrorTime is shown; nullptr means UTC.
    explicit StatsStats(const date::time_zone* tz = nullptr) : zone{tz} {}

    void PacketReceived(std::int64_t size) {
        ReceivedPackets.fetch_add(1, std::memory_order_relaxed);
        ReceivedBytes.fetch_add(static_cast<std::uint64_t>(size), std::memory_order_relaxed);
    }
    void PacketSent(std::int64_t size) {
        SentPackets.fetch_add(1, std::memory_order_relaxed);
        SentBytes.fetch_add(size, std::memory_order_relaxed);
    }
    void AddReceiveError(const std::string& text);
    template <class... Args>
    void AddReceiveErrorf(fmt::format_string<Args...> format, Args&&... args) {
        AddReceiveError(fmt::format(format, std::forward<Args>(args)...));
    }
    void AddSendError(const std::string& text);

private:
    void storeLastError(const std::string& text);

    const date::time_zone* zone;
};

// "2021-07-15 09:03:27.041 +0300": 29 characters, milliseconds cut, in zone (UTC when null).
std::string FormatErrorTime(std::chrono::system_clock::time_point t, const date::time_zone* zone);

// The process-wide counters: the Stats member of globalStats, set by Bootstrap.
extern StatsStats* stats;

}  // namespace wexa
