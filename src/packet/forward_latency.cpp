#include "packet/forward_latency.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <vector>

namespace wexa {

namespace {

// One thread's counts; a line of its own, so that threads never write the same one.
struct alignas(64) forwardSlot {
    std::array<std::array<std::atomic<std::uint64_t>, forwardBuckets>, forwardGroups> buckets{};
    std::array<std::atomic<std::uint64_t>, forwardGroups> sumNs{};
};

// Single writer: a plain load and store, no locked instruction.
void bump(std::atomic<std::uint64_t>& c, std::uint64_t by) {
    c.store(c.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

// Every slot made: never freed, so that the counts of a thread that ended stay in the sums.
struct slotList {
    std::mutex mu;
    std::vector<const forwardSlot*> slots;  // guarded by mu
};
slotList& allSlots() {
    static auto* list = new slotList;  // NOLINT(cppcoreguidelines-owning-memory): for the process
    return *list;
}

thread_local forwardSlot* threadSlot = nullptr;

// The calling thread's slot, made on its first count; null without memory for it.
forwardSlot* ownSlot() noexcept {
    if (threadSlot != nullptr) {
        return threadSlot;
    }
    auto* made = new (std::nothrow) forwardSlot;  // NOLINT(cppcoreguidelines-owning-memory)
    if (made == nullptr) {
        return nullptr;
    }
    try {
        auto& list = allSlots();
        const std::lock_guard lock{list.mu};
        list.slots.push_back(made);
    } catch (...) {
        delete made;  // NOLINT(cppcoreguidelines-owning-memory): never listed
        return nullptr;
    }
    threadSlot = made;
    return made;
}

}  // namespace

std::int64_t ForwardClockNs() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::size_t ForwardBucket(std::int64_t ns) noexcept {
    // Most shares take well under a millisecond: the first few bounds decide.
    std::size_t at = 0;
    while (at < forwardBoundsNs.size() && ns > forwardBoundsNs.at(at)) {
        ++at;
    }
    return at;
}

void ObserveForward(std::size_t group, std::int64_t receivedNs, std::int64_t nowNs) noexcept {
    if (group >= forwardGroups) {
        return;
    }
    forwardSlot* slot = ownSlot();
    if (slot == nullptr) {
        return;
    }
    const std::int64_t took = std::max<std::int64_t>(nowNs - receivedNs, 0);
    bump(slot->buckets.at(group).at(ForwardBucket(took)), 1);
    bump(slot->sumNs.at(group), static_cast<std::uint64_t>(took));
}

forwardTimes& forwardTimes::operator+=(const forwardTimes& other) {
    for (std::size_t g = 0; g < forwardGroups; ++g) {
        auto& mine = groups.at(g);
        const auto& theirs = other.groups.at(g);
        for (std::size_t b = 0; b < forwardBuckets; ++b) {
            mine.buckets.at(b) += theirs.buckets.at(b);
        }
        mine.count += theirs.count;
        mine.sumNs += theirs.sumNs;
    }
    return *this;
}

void ForEachForwardSlot(const std::function<void(const forwardTimes&)>& fn) {
    auto& list = allSlots();
    const std::lock_guard lock{list.mu};
    for (const forwardSlot* slot : list.slots) {
        forwardTimes t;
        for (std::size_t g = 0; g < forwardGroups; ++g) {
            auto& times = t.groups.at(g);
            for (std::size_t b = 0; b < forwardBuckets; ++b) {
                times.buckets.at(b) = slot->buckets.at(g).at(b).load(std::memory_order_relaxed);
                times.count += times.buckets.at(b);
            }
            times.sumNs = slot->sumNs.at(g).load(std::memory_order_relaxed);
        }
        fn(t);
    }
}

}  // namespace wexa
