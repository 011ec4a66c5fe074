/*
 * Checks how sizes map to power-of-two classes, how a Buffer grows, and how leases are counted. A
 * size picks a class, the class hands out an idle buffer or makes one, and a release files the
 * buffer away again or frees it. The accounting tests read the fixture's counted figures after
 * each of these steps, so every expectation depends on the calls before it. The peer struct lets a
 * test see which class a size picks without taking a lease.
 */
#include "packet/buffer_pools.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "packet/pool_stats_fixture.hpp"

namespace wexa {

// Declared in wexa itself, because inside the unnamed namespace below it would be a different type
// from any wexa::poolSetTestPeer named elsewhere.
struct poolSetTestPeer {
    static Result<bufferPool*> getPoolForSize(PoolSet& ps, std::int64_t size) {
        return ps.getPoolForSize(size);
    }
};

namespace {

using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

TEST(GetEnoughStubSize, GivesTheSmallestPowerOfTwoNotBelow) {
    struct Case {
        std::int64_t v;
        std::int64_t want;
    };
    // A power of two maps to itself and one more than it goes to the next: 128 stays 128, 129
    // gives 256. The last value does not fit in 32 bits, so the search must run in 64.
    const Case cases[] = {
        {1, 1},         {2, 2},          {3, 4},
        {128, 128},     {129, 256},      {64000, 65536},
        {65536, 65536}, {65537, 131072}, {std::int64_t{1} << 32, std::int64_t{1} << 32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(GetEnoughStubSize(c.v), c.want);
    }
}

TEST(PoolSet, ProcessSetHasTenClassesFrom128To65536) {
    // Doubling 128 nine times gives 65536, so both ends included there are ten classes.
    EXPECT_EQ(poolSet.PoolCount(), 10u);
    auto smallest = poolSetTestPeer::getPoolForSize(poolSet, 1);
    auto largest = poolSetTestPeer::getPoolForSize(poolSet, 65536);
    ASSERT_TRUE(smallest && largest);
    EXPECT_EQ((*smallest)->Size(), 128);
    EXPECT_EQ((*largest)->Size(), 65536);
}

TEST(PoolSet, SizeGetsTheSmallestClassThatHoldsIt) {
    PoolSet ps{128, 65536};
    struct Case {
        std::int64_t size;
        std::int64_t wantClass;  // 0: the too-big error
    };
    // Zero and negative sizes fall into the smallest class instead of failing. 32769 is one past
    // the 32768 class, so it takes 65536, and 65537 is the first size refused.
    const Case cases[] = {{-5, 128},
                          {0, 128},
                          {1, 128},
                          {128, 128},
                          {129, 256},
                          {256, 256},
                          {32769, 65536},
                          {64000, 65536},
                          {65536, 65536},
                          {65537, 0},
                          {std::numeric_limits<std::int64_t>::max(), 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        auto pool = poolSetTestPeer::getPoolForSize(ps, c.size);
        if (c.wantClass == 0) {
            ASSERT_FALSE(pool);
            // The text quotes the packet limit of 64000, although sizes up to 65536 still find a
            // class.
            EXPECT_EQ(pool.error().Text(), "no slab for too big packet: " + std::to_string(c.size) +
                                               " bytes (with max packet 64000)");
            continue;
        }
        ASSERT_TRUE(pool) << pool.error().Text();
        EXPECT_EQ((*pool)->Size(), c.wantClass);
    }
}

TEST(PoolSet, ClassesStopAtEnd) {
    EXPECT_EQ(PoolSet(128, 1000).PoolCount(), 3u);  // 128, 256, 512
    // The classes are 2^0 to 2^62, which makes 63. One more doubling would overflow int64, so the
    // set must stop before it.
    EXPECT_EQ(PoolSet(1, std::numeric_limits<std::int64_t>::max()).PoolCount(), 63u);
    // Zero never grows by doubling, so this start yields an empty set, and asking it for a buffer
    // reports failure.
    EXPECT_EQ(PoolSet(0, 65536).PoolCount(), 0u);
    EXPECT_FALSE(PoolSet(0, 65536).GetBuffer(1));
}

TEST(Buffer, GrowsByDoublingAndKeepsContent) {
    Buffer b{128};
    const std::string first(100, 'a');
    b.Append(first.data(), first.size());
    EXPECT_EQ(b.Cap(), 128u);
    // 100 + 100 bytes exceed 128, and one doubling to 256 holds them.
    const std::string second(100, 'b');
    b.Append(second.data(), second.size());
    EXPECT_EQ(b.Len(), 200u);
    EXPECT_EQ(b.Cap(), 256u);
    EXPECT_EQ(std::string(b.Bytes().begin(), b.Bytes().end()), first + second);

    // 200 + 1000 = 1200 bytes are needed, so the capacity goes 256, 512, 1024, 2048. The span
    // covers all the free room, 1848 bytes, and not just the 1000 asked for.
    auto tail = b.Tail(1000);
    EXPECT_EQ(b.Cap(), 2048u);
    EXPECT_EQ(tail.size(), 2048u - 200u);
    // Bytes written through the span count only once Commit moves the length over them.
    tail[0] = 'c';
    b.Commit(1);
    EXPECT_EQ(b.Len(), 201u);
    EXPECT_EQ(b.Data()[200], 'c');

    // Reset forgets the content but keeps the grown storage.
    b.Reset();
    EXPECT_EQ(b.Len(), 0u);
    EXPECT_EQ(b.Cap(), 2048u);
}

// A long TCP packet's buffer grows exactly as far as its owner says, whatever storage it is in
// (the allocator's below the largest class, mapped pages from it on), and keeps its content.
TEST(Buffer, GrowsToTheCapacityAskedAndKeepsContent) {
    struct Case {
        std::size_t made;
        std::vector<std::size_t> steps;  // capacities asked in turn
    };
    // 200 and (3 << 20) + 1 are not powers of two: GrowTo takes the number as given, while Append
    // doubles.
    const Case cases[] = {{128, {200, 4096}},
                          {128, {70000, 3 << 20}},
                          {65536, {131072, 3 << 20, (3 << 20) + 1}},
                          {65536, {1000}}};  // smaller: nothing changes
    for (const auto& c : cases) {
        Buffer b{c.made};
        std::string content;
        std::size_t want = c.made;
        for (const auto step : c.steps) {
            SCOPED_TRACE(fmt::format("made {}, grown to {}", c.made, step));
            // Filling the buffer to the brim means each growth has to carry over every byte. The
            // letter changes with the length: 'a' at 0, then 'y' at 128, since 128 % 26 is 24.
            const std::string more(b.Cap() - b.Len(), static_cast<char>('a' + content.size() % 26));
            b.Append(more.data(), more.size());
            content += more;
            b.GrowTo(step);
            // Capacity never shrinks: a step of 1000 on a 65536 buffer leaves 65536.
            want = std::max(want, step);
            EXPECT_EQ(b.Cap(), want);
            // The capacity at construction is remembered separately from the present one.
            EXPECT_EQ(b.MadeCap(), c.made);
            ASSERT_EQ(b.Len(), content.size());
            EXPECT_TRUE(std::string(b.Bytes().begin(), b.Bytes().end()) == content);
            const auto tail = b.Tail(b.Cap() - b.Len());
            EXPECT_EQ(tail.size(), want - content.size());  // all of it writable
            // These bytes are not committed, so the next round's Append overwrites them and they
            // must not show up in the content.
            std::fill(tail.begin(), tail.end(), 'z');
        }
    }
}

// Each test gets its own set with nothing idle in it, so its first lease of a class has to make a
// buffer.
class PoolAccounting : public PoolStatsFixture {
protected:
    PoolSet ps{128, 65536};
};

TEST_F(PoolAccounting, FirstLeaseMakesAndCountsThenReuse) {
    auto buf = ps.GetBuffer(100);
    ASSERT_TRUE(buf);
    Buffer* first = *buf;
    EXPECT_EQ(first->Len(), 0u);
    EXPECT_EQ(first->Cap(), 128u);
    // The figures are keyed by class capacity, so a request for 100 is counted under 128.
    EXPECT_THAT(counted.SlabsAllocated, UnorderedElementsAre(Pair(128u, 1u)));
    EXPECT_EQ(counted.BytesAllocatedCumul, 128u);
    EXPECT_THAT(counted.SlabsLeased, UnorderedElementsAre(Pair(128u, 1u)));
    EXPECT_EQ(counted.BytesInLease, 128);

    const std::string packet(100, 'x');
    first->Append(packet.data(), packet.size());
    EXPECT_EQ(first->Cap(), 128u);  // filled to its request, not grown
    ps.ReleaseBuffer(first);
    EXPECT_THAT(counted.SlabsLeased, UnorderedElementsAre(Pair(128u, 0u)));  // key stays
    EXPECT_EQ(counted.BytesInLease, 0);

    auto again = ps.GetBuffer(100);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, first);
    EXPECT_EQ((*again)->Len(), 0u);  // given back empty
    EXPECT_THAT(counted.SlabsAllocated, UnorderedElementsAre(Pair(128u, 1u)));
    ps.ReleaseBuffer(*again);
    EXPECT_EQ(counted.FalseDecs, 0u);
}

TEST_F(PoolAccounting, TooBigSizeCountsNothing) {
    EXPECT_FALSE(ps.GetBuffer(65537));
    EXPECT_TRUE(counted.SlabsAllocated.empty());
    EXPECT_TRUE(counted.SlabsLeased.empty());
}

TEST_F(PoolAccounting, GiveBackWithoutLeaseIsAFalseDecrement) {
    auto leased = ps.GetBuffer(100);
    ASSERT_TRUE(leased);
    std::string logged;
    // The writer holds a reference to logged, so it is taken out again before that string goes
    // away.
    SetLogWriter([&](std::string_view line) { logged += line; });
    ps.ReleaseBuffer(new Buffer(256));  // never leased: the pool keeps it all the same
    SetLogWriter(nullptr);

    EXPECT_EQ(counted.FalseDecs, 1u);
    // Only the lease of 100 bytes, counted as 128, is still out: the unmatched release subtracts
    // nothing.
    EXPECT_EQ(counted.BytesInLease, 128);
    EXPECT_THAT(logged, HasSubstr("BufReleased(): no leased slabs of size 256\n"));
    auto reused = ps.GetBuffer(200);
    ASSERT_TRUE(reused);
    EXPECT_EQ((*reused)->Cap(), 256u);
    EXPECT_EQ(counted.SlabsAllocated.count(256), 0u);  // it was not made again
    ps.ReleaseBuffer(*reused);
    ps.ReleaseBuffer(*leased);
}

TEST_F(PoolAccounting, BufferGrownBeyondLargestClassIsDroppedAndItsLeaseEnds) {
    auto buf = ps.GetBuffer(maxPacketSize);
    ASSERT_TRUE(buf);
    ASSERT_EQ((*buf)->Cap(), 65536u);
    // 70000 bytes outgrow the largest class, so no class can take the buffer back. Its lease must
    // still end under 65536, the capacity it was counted with.
    const std::vector<std::uint8_t> longPacket(70000, 7);
    (*buf)->Append(longPacket.data(), longPacket.size());
    ps.ReleaseBuffer(*buf);  // freed: the asan build reports it otherwise

    // Nothing is leased any more: the figures say so.
    EXPECT_THAT(counted.SlabsLeased, UnorderedElementsAre(Pair(65536u, 0u)));
    EXPECT_EQ(counted.BytesInLease, 0);
    EXPECT_EQ(counted.FalseDecs, 0u);
    auto next = ps.GetBuffer(maxPacketSize);
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)->Cap(), 65536u);
    // The first buffer was not kept, so the second lease had to make another.
    EXPECT_THAT(counted.SlabsAllocated, UnorderedElementsAre(Pair(65536u, 2u)));
    ps.ReleaseBuffer(*next);
}

// After a crowd, a class keeps at most 2 MiB of idle buffers (and at least 16): the rest go back
// to the system, and a later crowd makes (and counts) them again.
TEST_F(PoolAccounting, AClassKeepsAtMostTwoMiBOfIdleBuffers) {
    struct Case {
        std::int64_t size;
        std::size_t kept;
    };
    // 2 MiB divided by the class size: 2097152 / 65536 = 32, / 32768 = 64, / 128 = 16384.
    const Case cases[] = {{65536, 32}, {32768, 64}, {128, 16384}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<Buffer*> crowd;
        // Ten more than the class may keep, so exactly ten are freed when the crowd is released.
        const std::size_t crowdSize = c.kept + 10;
        for (std::size_t i = 0; i < crowdSize; ++i) {
            auto buf = ps.GetBuffer(c.size);
            ASSERT_TRUE(buf);
            crowd.push_back(*buf);
        }
        for (Buffer* buf : crowd) {
            ps.ReleaseBuffer(buf);
        }
        auto pool = poolSetTestPeer::getPoolForSize(ps, c.size);
        ASSERT_TRUE(pool);
        EXPECT_EQ((*pool)->IdleCount(), c.kept);
        const auto made = counted.SlabsAllocated[static_cast<std::uint32_t>(c.size)];
        EXPECT_EQ(made, crowdSize);
        crowd.clear();
        for (std::size_t i = 0; i < crowdSize; ++i) {
            crowd.push_back(*ps.GetBuffer(c.size));
        }
        // The kept buffers serve the second crowd first and only the ten freed ones are made anew:
        // for 65536 the count goes from 42 to 52.
        EXPECT_EQ(counted.SlabsAllocated[static_cast<std::uint32_t>(c.size)], made + 10);
        for (Buffer* buf : crowd) {
            ps.ReleaseBuffer(buf);
        }
        EXPECT_EQ(counted.FalseDecs, 0u);
    }
}

TEST(PoolSet, CountsNothingWithoutStatistics) {
    // This test runs without the fixture, so leasing has to work with no statistics object
    // installed.
    ASSERT_EQ(processPoolStats, nullptr);
    PoolSet ps{128, 65536};
    auto buf = ps.GetBuffer(10);
    ASSERT_TRUE(buf);
    ps.ReleaseBuffer(*buf);
    ps.ReleaseBuffer(nullptr);
}

TEST_F(PoolAccounting, ManyThreadsTakeAndGiveBackConcurrently) {
    constexpr int threads = 4;
    constexpr int rounds = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([this, t] {
            for (int i = 0; i < rounds; i++) {
                // The sizes run from 0 to 2999, so the threads meet in the classes from 128 to
                // 4096.
                auto buf = ps.GetBuffer((t * 1000 + i) % 3000);
                // A failed assertion returns from the lambda only, ending this thread's rounds but
                // not the test.
                ASSERT_TRUE(buf);
                const std::uint8_t byte = 1;
                (*buf)->Append(&byte, 1);
                ps.ReleaseBuffer(*buf);
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    const auto lock = counted.RLocker();
    EXPECT_EQ(counted.BytesInLease, 0);
    EXPECT_EQ(counted.FalseDecs, 0u);
    std::uint64_t made = 0;
    for (const auto& [size, n] : counted.SlabsAllocated) {
        // A thread holds one buffer at a time, so at most four of a class are out at once and a
        // fifth would mean an idle one was passed over.
        EXPECT_LE(n, static_cast<std::uint64_t>(threads)) << size;
        made += n;
    }
    EXPECT_GT(made, 0u);
    for (const auto& [size, n] : counted.SlabsLeased) {
        EXPECT_EQ(n, 0u) << size;
    }
}

}  // namespace
}  // namespace wexa
