#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace wexa {

class Envelope;
class Buffer;

// The buffer classes a reader cache keeps: 128 bytes to 64 KiB, as the process's pool set.
inline constexpr std::size_t readerCacheClasses = 10;

// The idle envelopes and buffers of one UDP reader thread, and its own figures, so that a packet
// takes no lock and touches no line another reader writes. The owner thread leases and gets
// back without a lock or an atomic read-modify-write; an envelope completed on another thread
// (a TCP send on the io thread) is pushed on a lock-free list that the owner takes back in one
// exchange. Caches live until the process exits: envelopes they made may still be in flight
// when their reader has returned.
class readerCache {
public:
    // A new cache, listed for readerFigures::Now and kept, idle items and all, until the
    // process exits.
    static readerCache& Make();

    readerCache(const readerCache&) = delete;
    readerCache& operator=(const readerCache&) = delete;

    // Makes this cache the calling thread's own. Only that thread may call Lease and the
    // counting members below.
    void Enter();

    // An envelope holding a copy of packet (at most 64 KiB) in a buffer of the smallest class
    // that holds it, counted as leased; it comes back through ReleaseEnvelope.
    Envelope* Lease(std::span<const std::uint8_t> packet);
    // Takes a released envelope back, with its buffer: on the owner thread straight to the
    // idle lists, elsewhere to the list the owner takes back later. Never throws.
    void Give(Envelope* envel) noexcept;

    // Packets read and sent by the owner (summed into the statistics' counters).
    void Received(std::int64_t bytes) {
        bump(receivedPackets, 1);
        bump(receivedBytes, static_cast<std::uint64_t>(bytes));
    }
    void Sent(std::int64_t bytes) {
        bump(sentPackets, 1);
        bump(sentBytes, static_cast<std::uint64_t>(bytes));
    }

private:
    friend struct readerFigures;
    readerCache() = default;
    ~readerCache() = default;  // never: see Make

    // A single writer's counter: a plain load and store, no locked instruction. Release, so
    // that a reader who saw an envelope's give-back sees its lease as well.
    static void bump(std::atomic<std::uint64_t>& c, std::uint64_t by) {
        c.store(c.load(std::memory_order_relaxed) + by, std::memory_order_release);
    }
    void takeBackReturned();
    void keep(Envelope* envel) noexcept;

    std::vector<Envelope*> idleEnvelopes;                                // owner only
    std::array<std::vector<Buffer*>, readerCacheClasses> idleBuffers{};  // owner only
    std::atomic<Envelope*> returned{nullptr};  // pushed by other threads, taken by the owner

    // The owner's counters (single writer).
    std::atomic<std::uint64_t> receivedPackets{0};
    std::atomic<std::uint64_t> receivedBytes{0};
    std::atomic<std::uint64_t> sentPackets{0};
    std::atomic<std::uint64_t> sentBytes{0};
    std::atomic<std::uint64_t> envelopesMade{0};
    std::atomic<std::uint64_t> envelopesLeased{0};
    std::atomic<std::uint64_t> envelopesKept{0};  // given back on the owner thread
    std::array<std::atomic<std::uint64_t>, readerCacheClasses> buffersMade{};
    std::array<std::atomic<std::uint64_t>, readerCacheClasses> buffersLeased{};
    std::array<std::atomic<std::uint64_t>, readerCacheClasses> buffersKept{};
    // Given back on other threads (many writers).
    std::atomic<std::uint64_t> envelopesReturned{0};
    std::array<std::atomic<std::uint64_t>, readerCacheClasses> buffersReturned{};
};

// What every reader cache counted, summed; what the statistics add to the process's pools and
// counters. The leases are read after the give-backs, so a figure in lease is never below zero.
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

    // The sums of every cache made so far.
    static readerFigures Now();
};

class poolStats;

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

// p's figures with the reader caches' added; the caller holds p's lock (shared will do).
poolFigures PoolFigures(const poolStats& p);

// Envelopes not given back yet, in the process's pools and the reader caches: 0 once every
// accepted packet has been sent or has failed. 0 too before the statistics exist.
std::int64_t EnvelopesInLease();

}  // namespace wexa
