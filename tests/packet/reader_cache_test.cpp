#include "packet/reader_cache.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "packet/buffer_pools.hpp"
#include "packet/envelope.hpp"

namespace wexa {
namespace {

std::span<const std::uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::uint64_t at(const std::map<std::uint32_t, std::uint64_t>& m, std::uint32_t key) {
    const auto found = m.find(key);
    return found == m.end() ? 0 : found->second;
}

// Caches are kept for the process, so every check compares figures before and after.
TEST(ReaderCacheTest, LeasesTheSmallestClassAndCountsUntilGivenBack) {
    readerCache& cache = readerCache::Make();
    cache.Enter();
    struct Case {
        std::size_t size;
        std::uint32_t classSize;
    };
    const Case cases[] = {{0, 128},     {1, 128},     {128, 128},    {129, 256},
                          {1000, 1024}, {4097, 8192}, {64000, 65536}};
    const auto before = readerFigures::Now();
    std::vector<Envelope*> leased;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string packet(c.size, 'p');
        Envelope* envel = cache.Lease(bytesOf(packet));
        ASSERT_NE(envel->buf, nullptr);
        EXPECT_EQ(envel->buf->Cap(), c.classSize);
        EXPECT_EQ(std::string(envel->buf->Bytes().begin(), envel->buf->Bytes().end()), packet);
        leased.push_back(envel);
    }
    const auto during = readerFigures::Now();
    EXPECT_EQ(during.envelopesInLease - before.envelopesInLease, std::size(cases));
    EXPECT_EQ(during.envelopesMade - before.envelopesMade, std::size(cases));
    EXPECT_EQ(at(during.buffersLeased, 128) - at(before.buffersLeased, 128), 3U);
    EXPECT_EQ(at(during.buffersLeased, 256) - at(before.buffersLeased, 256), 1U);
    EXPECT_EQ(during.bytesInLease - before.bytesInLease, 3 * 128 + 256 + 1024 + 8192 + 65536);

    for (Envelope* envel : leased) {
        ReleaseEnvelope(envel);
    }
    const auto after = readerFigures::Now();
    EXPECT_EQ(after.envelopesInLease, before.envelopesInLease);
    EXPECT_EQ(after.bytesInLease, before.bytesInLease);
    EXPECT_EQ(at(after.buffersLeased, 65536), at(before.buffersLeased, 65536));

    // The idle ones serve the next round: nothing new is made.
    for (const auto& c : cases) {
        ReleaseEnvelope(cache.Lease(bytesOf(std::string(c.size, 'q'))));
    }
    const auto again = readerFigures::Now();
    EXPECT_EQ(again.envelopesMade, after.envelopesMade);
    EXPECT_EQ(again.bytesMade, after.bytesMade);
    EXPECT_EQ(again.buffersMade, after.buffersMade);
}

// Envelopes completed on another thread (as TCP sends on the io thread) go back to the reader
// that leased them, which takes them back once its idle lists run dry: the figures end at zero
// in lease, and the cache does not grow with the traffic.
TEST(ReaderCacheTest, EnvelopesGivenBackOnAnotherThreadReturnToTheirReader) {
    readerCache& cache = readerCache::Make();
    const auto before = readerFigures::Now();
    std::mutex mu;
    std::condition_variable ready;
    std::deque<Envelope*> handed;  // guarded by mu
    bool done = false;             // guarded by mu
    std::thread other{[&] {
        for (;;) {
            std::unique_lock lock{mu};
            ready.wait(lock, [&] { return done || !handed.empty(); });
            if (handed.empty()) {
                return;
            }
            Envelope* envel = handed.front();
            handed.pop_front();
            lock.unlock();
            ReleaseEnvelope(envel);
        }
    }};
    constexpr int packets = 20000;
    std::thread owner{[&] {
        cache.Enter();
        for (int i = 0; i < packets; ++i) {
            Envelope* envel =
                cache.Lease(bytesOf(std::string(static_cast<std::size_t>(100 + i % 300), 'x')));
            if (i % 2 == 0) {
                ReleaseEnvelope(envel);  // on the owner's thread
                continue;
            }
            const std::lock_guard lock{mu};
            handed.push_back(envel);
            ready.notify_one();
        }
    }};
    owner.join();
    {
        const std::lock_guard lock{mu};
        done = true;
        ready.notify_one();
    }
    other.join();
    const auto after = readerFigures::Now();
    EXPECT_EQ(after.envelopesInLease, before.envelopesInLease);
    EXPECT_EQ(after.bytesInLease, before.bytesInLease);
    EXPECT_EQ(after.receivedPackets, before.receivedPackets);
    // Made only while the other thread held them: far fewer than the packets.
    EXPECT_LT(after.envelopesMade - before.envelopesMade, static_cast<std::uint64_t>(packets / 4));
}

TEST(ReaderCacheTest, StatisticsAddTheCachesToTheProcessPools) {
    readerCache& cache = readerCache::Make();
    cache.Enter();
    poolStats pools;
    pools.SlabsLeased[128] = 2;
    pools.SlabsAllocated[128] = 5;
    pools.BytesInLease = 256;
    pools.EnvelsInLease = 2;
    pools.BytesAllocatedCumul = 640;
    pools.EnvelsAllocated = 3;
    const auto caches = readerFigures::Now();  // earlier tests' caches too
    const auto base = PoolFigures(pools);
    EXPECT_EQ(at(base.SlabsAllocated, 128), 5 + at(caches.buffersMade, 128));
    EXPECT_EQ(at(base.SlabsLeased, 128), 2 + at(caches.buffersLeased, 128));
    EXPECT_EQ(base.BytesAllocatedCumul, 640 + caches.bytesMade);
    EXPECT_EQ(base.EnvelsAllocated, 3 + caches.envelopesMade);
    // A new cache has nothing idle: its first lease makes an envelope and a buffer.
    Envelope* envel = cache.Lease(bytesOf("a packet"));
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
