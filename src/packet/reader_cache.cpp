#include "packet/reader_cache.hpp"

#include <bit>
#include <cstdlib>
#include <mutex>

#include "common/log.hpp"
#include "packet/buffer_pools.hpp"
#include "packet/envelope.hpp"

namespace wexa {

namespace {

constexpr std::int64_t smallestClass = 128;

// The class of a packet of size bytes: the smallest of 128 << i that holds it.
std::size_t classOf(std::size_t size) {
    if (size <= smallestClass) {
        return 0;
    }
    return static_cast<std::size_t>(std::bit_width(size - 1)) - 7;
}

std::int64_t classSize(std::size_t i) { return smallestClass << i; }

// Room kept in each idle list from the start: a full batch of a reader.
constexpr std::size_t idleReserve = 64;

thread_local readerCache* threadCache = nullptr;

// Every cache made: never freed, so that the figures and the envelopes in flight outlive
// their reader.
struct cacheList {
    std::mutex mu;
    std::vector<readerCache*> caches;  // guarded by mu
};
cacheList& allCaches() {
    static auto* list = new cacheList;  // NOLINT(cppcoreguidelines-owning-memory): for the process
    return *list;
}

std::uint64_t acquired(const std::atomic<std::uint64_t>& c) {
    return c.load(std::memory_order_acquire);
}

}  // namespace

readerCache& readerCache::Make() {
    auto* cache = new readerCache;  // NOLINT(cppcoreguidelines-owning-memory): listed for good
    cache->idleEnvelopes.reserve(idleReserve);
    for (auto& idle : cache->idleBuffers) {
        idle.reserve(idleReserve);
    }
    auto& list = allCaches();
    const std::lock_guard lock{list.mu};
    list.caches.push_back(cache);
    return *cache;
}

void readerCache::Enter() { threadCache = this; }

void readerCache::takeBackReturned() {
    Envelope* e = returned.exchange(nullptr, std::memory_order_acquire);
    while (e != nullptr) {
        Envelope* next = e->nextReturned;
        keep(e);
        e = next;
    }
}

// Files an envelope and its buffer under the idle lists; the figures were counted by who gave
// it back.
void readerCache::keep(Envelope* envel) noexcept {
    Buffer* buf = envel->buf;
    envel->Reset();
    envel->home = this;
    // Within the room kept: a list only grows past it while more are in flight than ever
    // before, and then out of memory costs the item, not the process.
    try {
        if (buf != nullptr) {
            buf->Reset();
            idleBuffers.at(classOf(buf->MadeCap())).push_back(buf);
        }
    } catch (...) {
        delete buf;  // NOLINT(cppcoreguidelines-owning-memory)
    }
    try {
        idleEnvelopes.push_back(envel);
    } catch (...) {
        delete envel;  // NOLINT(cppcoreguidelines-owning-memory)
    }
}

Envelope* readerCache::Lease(std::span<const std::uint8_t> packet) {
    const std::size_t cls = classOf(packet.size());
    if (cls >= readerCacheClasses) {
        Fatalf("no slab for too big packet: {} bytes (with max packet {})", packet.size(),
               maxPacketSize);
    }
    auto& idleBufs = idleBuffers.at(cls);
    if (idleEnvelopes.empty() || idleBufs.empty()) {
        takeBackReturned();
    }
    Buffer* buf = nullptr;
    if (!idleBufs.empty()) {
        buf = idleBufs.back();
        idleBufs.pop_back();
    } else {
        // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): the cache owns it from its return
        buf = new Buffer(static_cast<std::size_t>(classSize(cls)));
        bump(buffersMade.at(cls), 1);
    }
    Envelope* envel = nullptr;
    if (!idleEnvelopes.empty()) {
        envel = idleEnvelopes.back();
        idleEnvelopes.pop_back();
    } else {
        try {
            envel = new Envelope{};  // NOLINT(cppcoreguidelines-owning-memory): as above
        } catch (...) {
            idleBufs.push_back(buf);  // within the room the buffer came from
            throw;
        }
        envel->home = this;
        bump(envelopesMade, 1);
    }
    bump(buffersLeased.at(cls), 1);
    bump(envelopesLeased, 1);
    envel->buf = buf;
    return envel->copyPacketData(packet);
}

void readerCache::Give(Envelope* envel) noexcept {
    const std::size_t cls = envel->buf != nullptr ? classOf(envel->buf->MadeCap()) : 0;
    if (threadCache == this) {
        bump(buffersKept.at(cls), 1);
        bump(envelopesKept, 1);
        keep(envel);
        return;
    }
    buffersReturned.at(cls).fetch_add(1, std::memory_order_release);
    envelopesReturned.fetch_add(1, std::memory_order_release);
    Envelope* head = returned.load(std::memory_order_relaxed);
    do {
        envel->nextReturned = head;
    } while (!returned.compare_exchange_weak(head, envel, std::memory_order_release,
                                             std::memory_order_relaxed));
}

readerFigures readerFigures::Now() {
    readerFigures f;
    auto& list = allCaches();
    const std::lock_guard lock{list.mu};
    for (const readerCache* c : list.caches) {
        // Give-backs first: each was counted after its lease.
        const auto envelopesBack = acquired(c->envelopesReturned) + acquired(c->envelopesKept);
        std::array<std::uint64_t, readerCacheClasses> buffersBack{};
        for (std::size_t i = 0; i < readerCacheClasses; ++i) {
            buffersBack.at(i) = acquired(c->buffersReturned.at(i)) + acquired(c->buffersKept.at(i));
        }
        f.receivedPackets += acquired(c->receivedPackets);
        f.receivedBytes += acquired(c->receivedBytes);
        f.sentPackets += acquired(c->sentPackets);
        f.sentBytes += acquired(c->sentBytes);
        f.envelopesMade += acquired(c->envelopesMade);
        f.envelopesInLease +=
            static_cast<std::int64_t>(acquired(c->envelopesLeased) - envelopesBack);
        for (std::size_t i = 0; i < readerCacheClasses; ++i) {
            const auto size = static_cast<std::uint32_t>(classSize(i));
            const auto made = acquired(c->buffersMade.at(i));
            const auto leased = acquired(c->buffersLeased.at(i));
            if (made > 0) {
                f.buffersMade[size] += made;
                f.bytesMade += made * size;
            }
            if (leased > 0) {
                const auto inLease = leased - buffersBack.at(i);
                f.buffersLeased[size] += inLease;
                f.bytesInLease += static_cast<std::int64_t>(inLease * size);
            }
        }
    }
    return f;
}

poolFigures PoolFigures(const poolStats& p) {
    const auto r = readerFigures::Now();
    poolFigures f;
    f.SlabsAllocated = p.SlabsAllocated;
    f.SlabsLeased = p.SlabsLeased;
    for (const auto& [size, n] : r.buffersMade) {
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

std::int64_t EnvelopesInLease() {
    const poolStats* ps = processPoolStats;
    if (ps == nullptr) {
        return 0;
    }
    return ps->EnvelsInLease.load() + readerFigures::Now().envelopesInLease;
}

}  // namespace wexa
