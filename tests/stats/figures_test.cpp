/*
 * Checks that the published pool figures are the sum of the process pools' counters and those of
 * the reader caches. The pool counters are filled by hand and stay fixed, so a change between two
 * snapshots comes from the cache, which leases one envelope and then gets it back.
 */
#include "stats/figures.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "packet/buffer_pools.hpp"
#include "packet/envelope.hpp"
#include "packet/reader_cache.hpp"

namespace wexa {
namespace {

// A view without a copy: the string must outlive its use. A temporary lasts until the end of the
// full expression, which covers the Lease call below.
std::span<const std::uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A size with no entry reads as 0, and looking it up adds none.
std::uint64_t at(const std::map<std::uint32_t, std::uint64_t>& m, std::uint32_t key) {
    const auto found = m.find(key);
    return found == m.end() ? 0 : found->second;
}

TEST(FiguresTest, StatisticsAddTheCachesToTheProcessPools) {
    readerCache& cache = readerCache::Make();
    cache.Enter();
    poolStats pools;
    // The made-up figures agree with each other: 2 leased buffers of 128 bytes are 256 bytes, and
    // 5 allocated ones are 640.
    pools.SlabsLeased[128] = 2;
    pools.SlabsAllocated[128] = 5;
    pools.BytesInLease = 256;
    pools.EnvelsInLease = 2;
    pools.BytesAllocatedCumul = 640;
    pools.EnvelsAllocated = 3;
    const auto caches = ReaderFigures();  // earlier tests' caches too
    const auto base = PoolFigures(pools);
    EXPECT_EQ(at(base.SlabsAllocated, 128), 5 + at(caches.buffersMade, 128));
    EXPECT_EQ(at(base.SlabsLeased, 128), 2 + at(caches.buffersLeased, 128));
    EXPECT_EQ(base.BytesAllocatedCumul, 640 + caches.bytesMade);
    EXPECT_EQ(base.EnvelsAllocated, 3 + caches.envelopesMade);
    // A new cache has nothing idle: its first lease makes an envelope and a buffer.
    Envelope* envel = cache.Lease(bytesOf("a packet"));
    // The packet has 8 bytes but takes up a 128-byte buffer, so the byte figures rise by 128, not
    // by 8.
    const auto with = PoolFigures(pools);
    EXPECT_EQ(at(with.SlabsLeased, 128), at(base.SlabsLeased, 128) + 1);
    EXPECT_EQ(at(with.SlabsAllocated, 128), at(base.SlabsAllocated, 128) + 1);
    EXPECT_EQ(with.BytesAllocatedCumul, base.BytesAllocatedCumul + 128);
    EXPECT_EQ(with.EnvelsAllocated, base.EnvelsAllocated + 1);
    EXPECT_EQ(with.BytesInLease, base.BytesInLease + 128);
    EXPECT_EQ(with.EnvelsInLease, base.EnvelsInLease + 1);
    ReleaseEnvelope(envel);
    EXPECT_EQ(PoolFigures(pools).EnvelsInLease, base.EnvelsInLease);
}

}  // namespace
}  // namespace wexa
