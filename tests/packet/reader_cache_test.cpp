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

// One cache's figures in the shape the statistics sum them to.
struct cacheSums {
    std::uint64_t receivedPackets = 0;
    std::uint64_t envelopesMade = 0;
    std::int64_t envelopesInLease = 0;
    std::map<std::uint32_t, std::uint64_t> buffersMade;
    std::map<std::uint32_t, std::uint64_t> buffersLeased;
    std::uint64_t bytesMade = 0;
    std::int64_t bytesInLease = 0;
};

cacheSums sumsOf(const readerCache& cache) {
    const auto f = cache.Figures();
    cacheSums s;
    s.receivedPackets = f.receivedPackets;
    s.envelopesMade = f.envelopesMade;
    s.envelopesInLease = f.envelopesInLease;
    for (std::size_t i = 0; i < readerCacheClasses; ++i) {
        const auto size = readerCache::ClassSize(i);
        if (f.buffersMade.at(i) > 0) {
            s.buffersMade[static_cast<std::uint32_t>(size)] = f.buffersMade.at(i);
            s.buffersLeased[static_cast<std::uint32_t>(size)] = f.buffersInLease.at(i);
            s.bytesMade += f.buffersMade.at(i) * static_cast<std::uint64_t>(size);
            s.bytesInLease += static_cast<std::int64_t>(f.buffersInLease.at(i)) * size;
        }
    }
    return s;
}

// Each test has a cache of its own, whose figures it compares before and after.
TEST(ReaderCacheTest, LeasesTheSmallestClassAndCountsUntilGivenBack) {
    readerCache& cache = readerCache::Make();
    cache.Enter();
    struct Case {
        std::size_t size;
        std::uint32_t classSize;
    };
    const Case cases[] = {{0, 128},     {1, 128},     {128, 128},    {129, 256},
                          {1000, 1024}, {4097, 8192}, {64000, 65536}};
    const auto before = sumsOf(cache);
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
    const auto during = sumsOf(cache);
    EXPECT_EQ(during.envelopesInLease - before.envelopesInLease, std::size(cases));
    EXPECT_EQ(during.envelopesMade - before.envelopesMade, std::size(cases));
    EXPECT_EQ(at(during.buffersLeased, 128) - at(before.buffersLeased, 128), 3U);
    EXPECT_EQ(at(during.buffersLeased, 256) - at(before.buffersLeased, 256), 1U);
    EXPECT_EQ(during.bytesInLease - before.bytesInLease, 3 * 128 + 256 + 1024 + 8192 + 65536);

    for (Envelope* envel : leased) {
        ReleaseEnvelope(envel);
    }
    const auto after = sumsOf(cache);
    EXPECT_EQ(after.envelopesInLease, before.envelopesInLease);
    EXPECT_EQ(after.bytesInLease, before.bytesInLease);
    EXPECT_EQ(at(after.buffersLeased, 65536), at(before.buffersLeased, 65536));

    // The idle ones serve the next round: nothing new is made.
    for (const auto& c : cases) {
        ReleaseEnvelope(cache.Lease(bytesOf(std::string(c.size, 'q'))));
    }
    const auto again = sumsOf(cache);
    EXPECT_EQ(again.envelopesMade, after.envelopesMade);
    EXPECT_EQ(again.bytesMade, after.bytesMade);
    EXPECT_EQ(again.buffersMade, after.buffersMade);
}

// Envelopes completed on another thread (as TCP sends on the io thread) go back to the reader
// that leased them, which takes them back once its idle lists run dry: the figures end at zero
// in lease, and the cache does not grow with the traffic.
TEST(ReaderCacheTest, EnvelopesGivenBackOnAnotherThreadReturnToTheirReader) {
    readerCache& cache = readerCache::Make();
    const auto before = sumsOf(cache);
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
    const auto after = sumsOf(cache);
    EXPECT_EQ(after.envelopesInLease, before.envelopesInLease);
    EXPECT_EQ(after.bytesInLease, before.bytesInLease);
    EXPECT_EQ(after.receivedPackets, before.receivedPackets);
    // Made only while the other thread held them: far fewer than the packets.
    EXPECT_LT(after.envelopesMade - before.envelopesMade, static_cast<std::uint64_t>(packets / 4));
}

// A batched receive's fill falls in the bucket of the smallest power of two that holds it, so
// a reader whose receives come back full (64) shows in the last bucket of the batch.
TEST(ReaderCacheTest, BatchFillsFallInPowerOfTwoBuckets) {
    struct Case {
        std::uint64_t datagrams;
        std::size_t bucket;
    };
    const Case cases[] = {{1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {33, 6}, {64, 6}, {65, 7}};
    readerCache& cache = readerCache::Make(8641);
    EXPECT_EQ(cache.Port(), 8641);
    cache.Enter();
    std::uint64_t datagrams = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.datagrams);
        const auto before = cache.Figures().fills;
        cache.Filled(c.datagrams);
        datagrams += c.datagrams;
        const auto after = cache.Figures().fills;
        for (std::size_t b = 0; b < batchFillBuckets; ++b) {
            EXPECT_EQ(after.at(b) - before.at(b), b == c.bucket ? 1u : 0u) << b;
        }
    }
    EXPECT_EQ(cache.Figures().filledDatagrams, datagrams);
}

}  // namespace
}  // namespace wexa
