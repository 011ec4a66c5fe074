#pragma once

#include <array>
#include <cstdint>
#include <map>

#include "packet/forward_latency.hpp"
#include "packet/reader_cache.hpp"

namespace wexa {

class StatsStats;
class poolStats;

// What every UDP reader's cache counted, summed (packet/reader_cache): one walk over the
// caches, which the statistics add to the process's own records.
struct readerFigures {
    std::uint64_t receivedPackets = 0;
    std::uint64_t receivedBytes = 0;
    std::uint64_t sentPackets = 0;
    std::uint64_t sentBytes = 0;
    std::uint64_t envelopesMade = 0;
    std::int64_t envelopesInLease = 0;
    std::map<std::uint32_t, std::uint64_t> buffersMade;    // by class size; classes ever made
    std::map<std::uint32_t, std::uint64_t> buffersLeased;  // by class size; classes ever leased
    std::uint64_t bytesMade = 0;
    std::int64_t bytesInLease = 0;
    // The batched receives of each UDP port's readers (the fast path): per bucket of
    // batchFillBounds (not cumulative), their number and the datagrams they took. Every port
    // with a reader is listed, with or without receives.
    struct batchFill {
        std::array<std::uint64_t, batchFillBuckets> buckets{};
        std::uint64_t receives = 0;
        std::uint64_t datagrams = 0;
    };
    std::map<std::uint16_t, batchFill> batchFills;
};
// The sums of every cache made so far.
readerFigures ReaderFigures();

// The four packet counters as the statistics show them: s's own plus what the readers counted.
// Each is loaded on its own.
struct packetCounts {
    std::uint64_t ReceivedPackets = 0;
    std::uint64_t SentPackets = 0;
    std::uint64_t ReceivedBytes = 0;
    std::int64_t SentBytes = 0;
};
packetCounts PacketCounts(const StatsStats& s, const readerFigures& r);
packetCounts PacketCounts(const StatsStats& s);

// The pools' figures as the statistics show them: the process's pools plus every reader cache.
struct poolFigures {
    std::map<std::uint32_t, std::uint64_t> SlabsAllocated;
    std::map<std::uint32_t, std::uint64_t> SlabsLeased;
    std::uint64_t BytesAllocatedCumul = 0;
    std::int64_t BytesInLease = 0;
    std::uint64_t EnvelsAllocated = 0;
    std::int64_t EnvelsInLease = 0;
    std::uint32_t FalseDecs = 0;
};
// p's figures with the readers' added; the caller holds p's lock (shared will do).
poolFigures PoolFigures(const poolStats& p, const readerFigures& r);
poolFigures PoolFigures(const poolStats& p);

// The forward times of every thread that completed shares, summed (packet/forward_latency).
forwardTimes ForwardTimes();

// Envelopes not given back yet, in the process's pools and the reader caches: 0 once every
// accepted packet has been sent or has failed. 0 too before the statistics exist.
std::int64_t EnvelopesInLease();

}  // namespace wexa
