#include "packet/reader_cache.hpp"

#include <algorithm>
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

readerCache& readerCache::Make(std::uint16_t port) {
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): listed for good
    auto* cache = new readerCache{port};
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
        Envelope* next = e->homeLink;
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
        delete buf;  // NOLINT(cppcoreguidelines-owning-memory): given to the cache
    }
    try {
        idleEnvelopes.push_back(envel);
    } catch (...) {
        delete envel;  // NOLINT(cppcoreguidelines-owning-memory): given to the cache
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
        buf = new Buffer(static_cast<std::size_t>(ClassSize(cls)));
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

void readerCache::TakeBack(Envelope* envel) noexcept {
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
        envel->homeLink = head;
    } while (!returned.compare_exchange_weak(head, envel, std::memory_order_release,
                                             std::memory_order_relaxed));
}

void readerCache::Filled(std::uint64_t datagrams) {
    // Bucket i holds fills up to 2^i: the bit width of fill - 1.
    const auto bucket = std::min<std::size_t>(
        datagrams == 0 ? 0 : static_cast<std::size_t>(std::bit_width(datagrams - 1)),
        batchFillBuckets - 1);
    bump(fills.at(bucket), 1);
    bump(filledDatagrams, datagrams);
}

std::int64_t readerCache::ClassSize(std::size_t i) { return smallestClass << i; }

void readerCache::ForEach(const std::function<void(const readerCache&)>& fn) {
    auto& list = allCaches();
    const std::lock_guard lock{list.mu};
    for (const readerCache* c : list.caches) {
        fn(*c);
    }
}

readerCache::figures readerCache::Figures() const {
    figures f;
    // Give-backs first: each was counted after its lease.
    const auto envelopesBack = acquired(envelopesReturned) + acquired(envelopesKept);
    std::array<std::uint64_t, readerCacheClasses> buffersBack{};
    for (std::size_t i = 0; i < readerCacheClasses; ++i) {
        buffersBack.at(i) = acquired(buffersReturned.at(i)) + acquired(buffersKept.at(i));
    }
    f.receivedPackets = received.Packets();
    f.receivedBytes = received.Bytes();
    f.sentPackets = sent.Packets();
    f.sentBytes = sent.Bytes();
    f.envelopesMade = acquired(envelopesMade);
    f.envelopesInLease = static_cast<std::int64_t>(acquired(envelopesLeased) - envelopesBack);
    for (std::size_t i = 0; i < readerCacheClasses; ++i) {
        f.buffersMade.at(i) = acquired(buffersMade.at(i));
        f.buffersInLease.at(i) = acquired(buffersLeased.at(i)) - buffersBack.at(i);
    }
    for (std::size_t i = 0; i < batchFillBuckets; ++i) {
        f.fills.at(i) = acquired(fills.at(i));
    }
    f.filledDatagrams = acquired(filledDatagrams);
    return f;
}

}  // namespace wexa
