/*
 * Sums the figures that each UDP reader's cache keeps and adds them to the process-wide records,
 * so the statistics show one total. ReaderFigures walks the caches once, and its result can be
 * passed to both PacketCounts and PoolFigures so that they rest on the same walk; their shorter
 * forms make a walk of their own. Nothing is kept between calls.
 */
#include "stats/figures.hpp"

#include "packet/buffer_pools.hpp"
#include "packet/reader_cache.hpp"
#include "stats/stats_stats.hpp"

namespace wexa {

readerFigures ReaderFigures() {
    readerFigures f;
    readerCache::ForEach([&f](const readerCache& cache) {
        const auto c = cache.Figures();
        f.receivedPackets += c.receivedPackets;
        f.receivedBytes += c.receivedBytes;
        f.sentPackets += c.sentPackets;
        f.sentBytes += c.sentBytes;
        f.envelopesMade += c.envelopesMade;
        f.envelopesInLease += c.envelopesInLease;
        // A cache with port 0 counts in the sums above but gets no per-port entry. Indexing the
        // map creates the entry, so a port without receives is listed with zeros.
        if (cache.Port() != 0) {
            auto& fill = f.batchFills[cache.Port()];
            for (std::size_t i = 0; i < batchFillBuckets; ++i) {
                fill.buckets.at(i) += c.fills.at(i);
                fill.receives += c.fills.at(i);
            }
            fill.datagrams += c.filledDatagrams;
        }
        for (std::size_t i = 0; i < readerCacheClasses; ++i) {
            const auto size = readerCache::ClassSize(i);
            const auto key = static_cast<std::uint32_t>(size);
            // A class enters both maps once a buffer of it was made, so one whose buffers are all
            // back shows 0 leased instead of vanishing.
            if (c.buffersMade.at(i) > 0) {
                f.buffersMade[key] += c.buffersMade.at(i);
                f.bytesMade += c.buffersMade.at(i) * static_cast<std::uint64_t>(size);
                f.buffersLeased[key] += c.buffersInLease.at(i);
                f.bytesInLease += static_cast<std::int64_t>(c.buffersInLease.at(i)) * size;
            }
        }
    });
    return f;
}

packetCounts PacketCounts(const StatsStats& s, const readerFigures& r) {
    constexpr auto relaxed = std::memory_order_relaxed;
    // Braces refuse a narrowing conversion, and SentBytes is the one signed counter, so the
    // readers' unsigned total is cast before it is added.
    return {s.ReceivedPackets.load(relaxed) + r.receivedPackets,
            s.SentPackets.load(relaxed) + r.sentPackets,
            s.ReceivedBytes.load(relaxed) + r.receivedBytes,
            s.SentBytes.load(relaxed) + static_cast<std::int64_t>(r.sentBytes)};
}

packetCounts PacketCounts(const StatsStats& s) { return PacketCounts(s, ReaderFigures()); }

poolFigures PoolFigures(const poolStats& p, const readerFigures& r) {
    poolFigures f;
    f.SlabsAllocated = p.SlabsAllocated;
    f.SlabsLeased = p.SlabsLeased;
    for (const auto& [size, n] : r.buffersMade) {
        // A size that only the readers have starts from 0 here, as operator[] inserts it.
        f.SlabsAllocated[size] += n;
    }
    for (const auto& [size, n] : r.buffersLeased) {
        f.SlabsLeased[size] += n;
    }
    f.BytesAllocatedCumul = p.BytesAllocatedCumul + r.bytesMade;
    f.BytesInLease = p.BytesInLease + r.bytesInLease;
    f.EnvelsAllocated = p.EnvelsAllocated.load(std::memory_order_relaxed) + r.envelopesMade;
    f.EnvelsInLease = p.EnvelsInLease.load(std::memory_order_relaxed) + r.envelopesInLease;
    f.FalseDecs = p.FalseDecs;
    return f;
}

poolFigures PoolFigures(const poolStats& p) { return PoolFigures(p, ReaderFigures()); }

forwardTimes ForwardTimes() {
    forwardTimes sum;
    ForEachForwardSlot([&sum](const forwardTimes& slot) { sum += slot; });
    return sum;
}

std::int64_t EnvelopesInLease() {
    const poolStats* ps = processPoolStats;
    if (ps == nullptr) {
        return 0;
    }
    return ps->EnvelsInLease.load() + ReaderFigures().envelopesInLease;
}

}  // namespace wexa
