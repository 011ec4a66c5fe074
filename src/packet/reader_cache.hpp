#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/packet_count.hpp"
#include "packet/envelope.hpp"

namespace wexa {

class Buffer;

// The buffer classes a reader cache keeps: 128 bytes to 64 KiB, as the process's pool set.
inline constexpr std::size_t readerCacheClasses = 10;

// The buckets of a batched reader's fill, datagrams a receive: at most 1, 2, 4 ... 64 (the
// largest batch), and a last one for more.
inline constexpr std::array<std::uint64_t, 7> batchFillBounds{1, 2, 4, 8, 16, 32, 64};
inline constexpr std::size_t batchFillBuckets = batchFillBounds.size() + 1;

// The idle envelopes and buffers of one UDP reader thread, and its own figures, so that a packet
// takes no lock and touches no line another reader writes. The owner thread leases and gets
// back without a lock or an atomic read-modify-write; an envelope completed on another thread
// (a TCP send on the io thread) is pushed on a lock-free list that the owner takes back in one
// exchange. Caches live until the process exits: envelopes they made may still be in flight
// when their reader has returned. Every UDP reader has one.
class readerCache final : public envelopeHome {
public:
    // A new cache, listed for ForEach and kept, idle items and all, until the process exits.
    // port: the UDP port its reader reads, under which its figures are listed (0: none).
    static readerCache& Make(std::uint16_t port = 0);

    readerCache(const readerCache&) = delete;
    readerCache& operator=(const readerCache&) = delete;
    readerCache(readerCache&&) = delete;
    readerCache& operator=(readerCache&&) = delete;
    ~readerCache() override = default;  // never runs: see Make

    // Makes this cache the calling thread's own. Only that thread may call Lease and the
    // counting members below.
    void Enter();

    // An envelope holding a copy of packet (at most 64 KiB) in a buffer of the smallest class
    // that holds it, counted as leased; it comes back through ReleaseEnvelope.
    Envelope* Lease(std::span<const std::uint8_t> packet);
    // Takes a released envelope back, with its buffer: on the owner thread straight to the
    // idle lists, elsewhere to the list the owner takes back later. Never throws.
    void TakeBack(Envelope* envel) noexcept override;

    // Packets read and sent by the owner (summed into the statistics' counters).
    void Received(std::int64_t bytes) { received.AddAlone(1, static_cast<std::uint64_t>(bytes)); }
    void Sent(std::int64_t bytes) { sent.AddAlone(1, static_cast<std::uint64_t>(bytes)); }
    // A batched receive of the owner took that many datagrams (the fast path's fill).
    void Filled(std::uint64_t datagrams);

    std::uint16_t Port() const { return port; }

    // What one cache counted, as any thread may read it: the give-backs are read before the
    // leases, so a figure in lease is never below zero.
    struct figures {
        std::uint64_t receivedPackets = 0;
        std::uint64_t receivedBytes = 0;
        std::uint64_t sentPackets = 0;
        std::uint64_t sentBytes = 0;
        std::uint64_t envelopesMade = 0;
        std::int64_t envelopesInLease = 0;
        std::array<std::uint64_t, readerCacheClasses> buffersMade{};  // per class
        std::array<std::uint64_t, readerCacheClasses> buffersInLease{};
        // The batched receives by fill (not cumulative), and the datagrams they took.
        std::array<std::uint64_t, batchFillBuckets> fills{};
        std::uint64_t filledDatagrams = 0;
    };
    figures Figures() const;

    // The size of class i: 128 << i.
    static std::int64_t ClassSize(std::size_t i);
    // Calls fn for every cache made so far, under the list's lock (fn must not make one).
    static void ForEach(const std::function<void(const readerCache&)>& fn);

private:
    explicit readerCache(std::uint16_t readPort) : port{readPort} {}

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
    const std::uint16_t port;

    // The owner's counters (single writer).
    packetCount received;
    packetCount sent;
    std::atomic<std::uint64_t> envelopesMade{0};
    std::atomic<std::uint64_t> envelopesLeased{0};
    std::atomic<std::uint64_t> envelopesKept{0};  // given back on the owner thread
    std::array<std::atomic<std::uint64_t>, readerCacheClasses> buffersMade{};
    std::array<std::atomic<std::uint64_t>, readerCacheClasses> buffersLeased{};
    std::array<std::atomic<std::uint64_t>, readerCacheClasses> buffersKept{};
    std::array<std::atomic<std::uint64_t>, batchFillBuckets> fills{};
    std::atomic<std::uint64_t> filledDatagrams{0};
    // Given back on other threads (many writers).
    std::atomic<std::uint64_t> envelopesReturned{0};
    std::array<std::atomic<std::uint64_t>, readerCacheClasses> buffersReturned{};
};

}  // namespace wexa
