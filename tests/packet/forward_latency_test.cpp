#include "packet/forward_latency.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "packet/envelope.hpp"
#include "packet/reader_cache.hpp"

namespace wexa {
namespace {

// Every thread's counts together, as the metrics sum them.
forwardTimes allTimes() {
    forwardTimes sum;
    ForEachForwardSlot([&sum](const forwardTimes& slot) { sum += slot; });
    return sum;
}

// A bound is the largest time its bucket holds, as Prometheus' le: the buckets of the
// exposition are then exactly "at most this long".
TEST(ForwardLatency, EachTimeFallsInTheFirstBucketWhoseBoundHoldsIt) {
    struct Case {
        std::int64_t ns;
        std::size_t bucket;
    };
    const Case cases[] = {
        {0, 0},
        {10'000, 0},
        {10'001, 1},
        {25'000, 1},
        {30'000, 2},
        {999'999, 6},
        {1'000'000, 6},
        {1'000'000'000, 15},
        {1'000'000'001, 16},  // above the largest bound: only in +Inf
        {3'600'000'000'000, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ns);
        EXPECT_EQ(ForwardBucket(c.ns), c.bucket);
    }
}

// A ticket's completion counts its packet's time under the ticket's group, once; a packet its
// receiver did not stamp is not counted, and the envelope goes back either way.
TEST(ForwardLatency, ATicketCountsItsShareUnderItsGroupOnlyWhenStamped) {
    const std::string payload = "timed";
    const std::span<const std::uint8_t> bytes{reinterpret_cast<const std::uint8_t*>(payload.data()),
                                              payload.size()};
    readerCache& cache = readerCache::Make();
    cache.Enter();
    const auto before = allTimes();

    Envelope* stamped = cache.Lease(bytes);
    stamped->sndNeed = 2;
    stamped->receivedNs = ForwardClockNs() - 1'000'000'000;         // at least a second ago
    SendTicket{stamped, 1}.Complete(stamped->receivedNs + 30'000);  // 30 us: the 50 us bucket
    { const SendTicket main{stamped, 0}; }  // completed by the drop, at the clock's time

    Envelope* plain = cache.Lease(bytes);
    plain->sndNeed = 1;
    { const SendTicket untimed{plain, 0}; }

    const auto after = allTimes();
    const auto& mainBefore = before.groups.at(0);
    const auto& mainAfter = after.groups.at(0);
    const auto& mirrorBefore = before.groups.at(1);
    const auto& mirrorAfter = after.groups.at(1);
    EXPECT_EQ(mirrorAfter.count - mirrorBefore.count, 1u);
    EXPECT_EQ(mirrorAfter.buckets.at(2) - mirrorBefore.buckets.at(2), 1u);
    EXPECT_EQ(mirrorAfter.sumNs - mirrorBefore.sumNs, 30'000u);
    EXPECT_EQ(mainAfter.count - mainBefore.count, 1u);
    EXPECT_EQ(mainAfter.buckets.back() - mainBefore.buckets.back(), 1u);
    EXPECT_GE(mainAfter.sumNs - mainBefore.sumNs, 1'000'000'000u);
    EXPECT_EQ(cache.Figures().envelopesInLease, 0);
}

// Each thread counts into a slot of its own with plain stores: threads that shared one would
// lose counts here, and the sanitizer would see them race.
TEST(ForwardLatency, ThreadsCountingAtOnceLoseNothing) {
    constexpr int perThread = 1'000'000;
    const auto before = allTimes().groups.at(0).count;
    std::latch start{2};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&start] {
            start.arrive_and_wait();
            for (int i = 0; i < perThread; ++i) {
                ObserveForward(0, 0, 5'000);
            }
        });
    }
    // Summing meanwhile, as a scrape would.
    for (int i = 0; i < 100; ++i) {
        EXPECT_GE(allTimes().groups.at(0).count, before);
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(allTimes().groups.at(0).count - before, 2u * perThread);
}

}  // namespace
}  // namespace wexa
