#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace wexa {

// How long packets take from their receive to the completion of each group's share: one
// histogram per group. Every thread that completes shares (a UDP reader, the io thread) counts
// into a slot of its own, with plain loads and stores and no locked instruction, so no two
// threads write one line; the metrics sum the slots when they are asked. A packet is timed only
// when its receiver stamped it (Envelope::receivedNs), which the listeners do only while the
// metrics listener is on.

// The buckets' upper bounds, in ns: 10 us to 1 s. A last bucket takes what is above.
inline constexpr std::array<std::int64_t, 16> forwardBoundsNs{
    10'000,      25'000,      50'000,      100'000,      250'000,    500'000,
    1'000'000,   2'500'000,   5'000'000,   10'000'000,   25'000'000, 50'000'000,
    100'000'000, 250'000'000, 500'000'000, 1'000'000'000};
inline constexpr std::size_t forwardBuckets = forwardBoundsNs.size() + 1;
// The target groups: 0 main, 1 mirror.
inline constexpr std::size_t forwardGroups = 2;

// The clock of the stamps: the steady clock, in ns since an arbitrary start (never 0).
std::int64_t ForwardClockNs() noexcept;

// The bucket a time of ns falls in: the first whose bound is at least ns (a bound is
// inclusive, as Prometheus' le), or the last.
std::size_t ForwardBucket(std::int64_t ns) noexcept;

// One share of group, of a packet stamped receivedNs, completed at nowNs: counted in the
// calling thread's slot. A thread's first count makes its slot, kept until the process exits;
// when there is no memory for it, the count is lost, not the share.
void ObserveForward(std::size_t group, std::int64_t receivedNs, std::int64_t nowNs) noexcept;

// Forward times per group: the shares in each bucket (not cumulative), their number (the
// buckets' sum, so the two always agree) and their total time.
struct forwardTimes {
    struct groupTimes {
        std::array<std::uint64_t, forwardBuckets> buckets{};
        std::uint64_t count = 0;
        std::uint64_t sumNs = 0;
    };
    std::array<groupTimes, forwardGroups> groups{};

    forwardTimes& operator+=(const forwardTimes& other);
};

// Calls fn with the counts of every slot made so far, read now, under the list's lock (fn
// must not count).
void ForEachForwardSlot(const std::function<void(const forwardTimes&)>& fn);

}  // namespace wexa
