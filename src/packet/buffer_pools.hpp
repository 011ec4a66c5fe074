#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "common/rw_lockable.hpp"
#include "packet/idle_list.hpp"

namespace wexa {

// The largest packet the proxy expects: the UDP receive buffer, what the TCP listener asks for,
// and the limit the too-big error names.
inline constexpr std::int64_t maxPacketSize = 64000;

// The smallest power of two not below v, for v from 1 to 2^32 (1 gives 1, 64000 gives 65536).
std::int64_t GetEnoughStubSize(std::int64_t v);

// A growable byte buffer: content [0, Len()) in storage of Cap() bytes. Growing doubles the
// capacity, so a buffer made at a class size keeps a class size. The storage of the largest
// class (what each held TCP connection leases) and beyond (a long TCP packet) is mapped from
// the system: it grows without a copy and goes back to the system when the buffer is freed,
// not to the allocator's caches, so a crowd that has gone leaves nothing behind. Not
// thread-safe: one owner at a time (a listener, then the envelope).
class Buffer {
public:
    explicit Buffer(std::size_t capacity);
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    std::uint8_t* Data() { return bytes; }
    const std::uint8_t* Data() const { return bytes; }
    std::size_t Len() const { return length; }
    std::size_t Cap() const { return cap; }
    // The capacity it was made with: the class it was leased from, even after growing.
    std::size_t MadeCap() const { return madeCap; }
    std::span<const std::uint8_t> Bytes() const { return {bytes, length}; }

    void Reset() { length = 0; }  // capacity kept
    void Append(const void* data, std::size_t n);
    // At least want free bytes after the content (growing when needed), all of them returned;
    // bytes written there join the content with Commit.
    std::span<std::uint8_t> Tail(std::size_t want);
    void Commit(std::size_t n);
    // Grows the capacity to exactly newCap, keeping the content; a smaller newCap changes
    // nothing. For an owner that counts every byte its buffer takes. Throws std::bad_alloc
    // when the system has no memory for it.
    void GrowTo(std::size_t newCap);

private:
    void reserveTotal(std::size_t need);

    // NOLINTNEXTLINE(cppcoreguidelines-avoid-c-arrays,modernize-avoid-c-arrays): a class's storage
    std::unique_ptr<std::uint8_t[]> heap;
    std::uint8_t* pages = nullptr;  // mapped storage of pagesLen bytes, from the largest class on
    std::size_t pagesLen = 0;
    std::uint8_t* bytes = nullptr;  // heap.get() or pages
    std::size_t length = 0;
    std::size_t cap;
    std::size_t madeCap;
};

// Buffers and envelopes made, leased and given back. The maps, the two byte figures and
// FalseDecs are guarded by the record's lock (exclusive to count, shared to read); the envelope
// figures are atomics only.
class poolStats : public rwLockable {
public:
    std::map<std::uint32_t, std::uint64_t> SlabsAllocated;  // guarded by mu; per class size
    std::map<std::uint32_t, std::uint64_t> SlabsLeased;     // guarded by mu; per capacity
    std::uint64_t BytesAllocatedCumul = 0;                  // guarded by mu
    std::int64_t BytesInLease = 0;                          // guarded by mu
    std::atomic<std::uint64_t> EnvelsAllocated{0};
    std::atomic<std::int64_t> EnvelsInLease{0};
    std::uint32_t FalseDecs = 0;  // guarded by mu

    void BufAllocated(std::int64_t size);
    void BufLeased(std::int64_t size);
    // Undoes a lease of that size; with none counted, FalseDecs grows and a line is logged.
    void BufReleased(std::int64_t size);
    void EnvelAllocated() { EnvelsAllocated.fetch_add(1, std::memory_order_relaxed); }
    void EnvelLeased() { EnvelsInLease.fetch_add(1, std::memory_order_relaxed); }
    void EnvelReleased() { EnvelsInLease.fetch_sub(1, std::memory_order_relaxed); }
};

// The process's pool statistics, set by NewStats at start-up before any buffer is taken; while
// it is null nothing is counted.
extern poolStats* processPoolStats;

// The idle buffers of one size class, at most 2 MiB of them (and at least 16): what a crowd
// leaves beyond that goes back to the allocator. Safe from any number of threads.
class bufferPool {
public:
    explicit bufferPool(std::int64_t classSize);
    std::int64_t Size() const { return size; }
    // An idle buffer, or a new one of exactly the class size (counted with BufAllocated).
    Buffer* get();
    void put(Buffer* buf) noexcept;
    std::size_t IdleCount() { return idle.IdleCount(); }

private:
    std::int64_t size;
    idleList<Buffer> idle;
};

// Size-classed pools of buffers: class i holds buffers of start * 2^i bytes, up to end. A
// packet gets a buffer of the smallest class that holds it. Safe from any number of threads;
// a take and a give-back each take one pool's mutex and, to count, the statistics lock once.
class PoolSet {
public:
    PoolSet(std::int64_t startSize, std::int64_t endSize);
    ~PoolSet() = default;
    PoolSet(const PoolSet&) = delete;
    PoolSet& operator=(const PoolSet&) = delete;

    // An empty buffer of the smallest class holding size bytes, owned by the caller until
    // ReleaseBuffer; an error for a size above the largest class.
    Result<Buffer*> GetBuffer(std::int64_t size);
    // Empties buf and gives it back to the class of its capacity; a buffer that has grown
    // beyond the largest class is freed instead, and the lease of the class it came from is
    // undone all the same. Never throws.
    void ReleaseBuffer(Buffer* buf) noexcept;
    std::size_t PoolCount() const { return pools.size(); }

private:
    friend struct poolSetTestPeer;

    // Index of the smallest class holding size, or -1.
    std::ptrdiff_t classIndex(std::int64_t size) const;
    Result<bufferPool*> getPoolForSize(std::int64_t size);

    std::int64_t start;
    std::int64_t end;
    std::vector<std::unique_ptr<bufferPool>> pools;  // smallest class first
};

// The process's pool set: classes of 128 to 65536 bytes (ten), made before main runs.
extern PoolSet poolSet;

// A buffer leased from poolSet by one owner; dropping the lease gives it back. release() hands
// the buffer on (to an envelope, which gives it back itself).
struct bufferReleaser {
    void operator()(Buffer* buf) const noexcept { poolSet.ReleaseBuffer(buf); }
};
using BufferLease = std::unique_ptr<Buffer, bufferReleaser>;

}  // namespace wexa
