#include "packet/buffer_pools.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "common/log.hpp"

namespace wexa {

poolStats* processPoolStats = nullptr;

PoolSet poolSet{128, GetEnoughStubSize(maxPacketSize)};

std::int64_t GetEnoughStubSize(std::int64_t v) {
    v--;
    v |= v >> 1;
    v |= v >> 2;
    v |= v >> 4;
    v |= v >> 8;
    v |= v >> 16;
    v++;
    return v;
}

namespace {

// From this size on a buffer's storage is mapped pages of its own rather than the allocator's:
// the largest class, which every held TCP connection leases, and whatever grows beyond it.
constexpr std::size_t mappedFrom = 65536;

std::size_t pageSize() {
    static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// Pages for n bytes, or, with old, old's pages moved to a mapping of n bytes: the kernel moves
// them without a copy, and only touched pages take memory.
std::uint8_t* mapPages(std::size_t n, std::uint8_t* old = nullptr, std::size_t oldLen = 0) {
    void* p = old != nullptr
                  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): mremap's address is optional
                  ? ::mremap(old, oldLen, n, MREMAP_MAYMOVE)
                  : ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        throw std::bad_alloc{};
    }
    return static_cast<std::uint8_t*>(p);
}

std::size_t wholePages(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() - pageSize()) {
        throw std::bad_alloc{};
    }
    return (n + pageSize() - 1) / pageSize() * pageSize();
}

}  // namespace

Buffer::Buffer(std::size_t capacity) : cap{capacity}, madeCap{capacity} {
    if (capacity >= mappedFrom) {
        pagesLen = wholePages(capacity);
        pages = mapPages(pagesLen);
        bytes = pages;
    } else {
        // NOLINTNEXTLINE(cppcoreguidelines-avoid-c-arrays,modernize-avoid-c-arrays): the storage
        heap = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
        bytes = heap.get();
    }
}

Buffer::~Buffer() {
    if (pages != nullptr) {
        ::munmap(pages, pagesLen);
    }
}

void Buffer::reserveTotal(std::size_t need) {
    if (need <= cap) {
        return;
    }
    std::size_t newCap = cap > 0 ? cap : 1;
    while (newCap < need) {
        if (newCap > std::numeric_limits<std::size_t>::max() / 2) {
            newCap = need;
            break;
        }
        newCap *= 2;
    }
    GrowTo(newCap);
}

void Buffer::GrowTo(std::size_t newCap) {
    if (newCap <= cap) {
        return;
    }
    if (newCap < mappedFrom) {
        // NOLINTNEXTLINE(cppcoreguidelines-avoid-c-arrays,modernize-avoid-c-arrays): the storage
        auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(newCap);
        if (length > 0) {
            std::memcpy(grown.get(), bytes, length);
        }
        heap = std::move(grown);
        bytes = heap.get();
        cap = newCap;
        return;
    }
    const std::size_t newLen = wholePages(newCap);
    if (pages != nullptr) {
        pages = mapPages(newLen, pages, pagesLen);
    } else {
        pages = mapPages(newLen);
        if (length > 0) {
            std::memcpy(pages, bytes, length);
        }
        heap.reset();
    }
    pagesLen = newLen;
    bytes = pages;
    cap = newCap;
}

void Buffer::Append(const void* data, std::size_t n) {
    if (n == 0) {
        return;
    }
    reserveTotal(length + n);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-pointer-arithmetic): within cap, reserved above
    std::memcpy(bytes + length, data, n);
    length += n;
}

std::span<std::uint8_t> Buffer::Tail(std::size_t want) {
    reserveTotal(length + want);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-pointer-arithmetic): within cap, reserved above
    return {bytes + length, cap - length};
}

void Buffer::Commit(std::size_t n) {
    if (n > cap - length) {
        Fatalf("Buffer::Commit(): {} bytes committed with only {} free", n, cap - length);
    }
    length += n;
}

void poolStats::BufAllocated(std::int64_t size) {
    const std::unique_lock lock{mu};
    SlabsAllocated[static_cast<std::uint32_t>(size)]++;
    BytesAllocatedCumul += static_cast<std::uint64_t>(size);
}

void poolStats::BufLeased(std::int64_t size) {
    const std::unique_lock lock{mu};
    SlabsLeased[static_cast<std::uint32_t>(size)]++;
    BytesInLease += size;
}

void poolStats::BufReleased(std::int64_t size) {
    {
        const std::unique_lock lock{mu};
        auto it = SlabsLeased.find(static_cast<std::uint32_t>(size));
        if (it != SlabsLeased.end() && it->second > 0) {
            it->second--;
            BytesInLease -= size;
            return;
        }
        FalseDecs++;
    }
    // Logged after the lock is let go: the write is a system call.
    Logf("BufReleased(): no leased slabs of size {}\n", size);
}

namespace {

// Room kept from the start in each pool's idle list: the usual number of packets in flight.
constexpr std::size_t idleReserve = 16;

// Bytes of idle buffers a class keeps at most (and at least idleReserve buffers): after a
// crowd of held TCP connections, each with a buffer of the largest class, has gone, the rest
// go back to the allocator.
constexpr std::int64_t idleBytesPerClass = std::int64_t{2} << 20;

std::size_t keptIdle(std::int64_t classSize) {
    return std::max(idleReserve, static_cast<std::size_t>(idleBytesPerClass / classSize));
}

}  // namespace

bufferPool::bufferPool(std::int64_t classSize)
    : size{classSize}, idle{idleReserve, keptIdle(classSize)} {}

Buffer* bufferPool::get() {
    if (Buffer* buf = idle.take()) {
        return buf;
    }
    if (poolStats* ps = processPoolStats) {
        ps->BufAllocated(size);
    }
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): the pool owns it from its release
    return new Buffer(static_cast<std::size_t>(size));
}

void bufferPool::put(Buffer* buf) noexcept { idle.give(buf); }

PoolSet::PoolSet(std::int64_t startSize, std::int64_t endSize) : start{startSize}, end{endSize} {
    if (start < 1) {
        return;  // no classes: every size is too big
    }
    for (std::int64_t s = start; s <= end; s *= 2) {
        pools.push_back(std::make_unique<bufferPool>(s));
        if (s > end / 2) {
            break;  // the next class would exceed end (or overflow)
        }
    }
}

std::ptrdiff_t PoolSet::classIndex(std::int64_t size) const {
    // Compares with the class sizes rather than doubling, so that no size can overflow.
    for (std::size_t i = 0; i < pools.size(); i++) {
        if (size <= pools[i]->Size()) {
            return static_cast<std::ptrdiff_t>(i);
        }
    }
    return -1;
}

Result<bufferPool*> PoolSet::getPoolForSize(std::int64_t size) {
    const std::ptrdiff_t i = classIndex(size);
    if (i < 0) {
        return Error{fmt::format("no slab for too big packet: {} bytes (with max packet {})", size,
                                 maxPacketSize)};
    }
    return pools[static_cast<std::size_t>(i)].get();
}

Result<Buffer*> PoolSet::GetBuffer(std::int64_t size) {
    auto pool = getPoolForSize(size);
    if (!pool) {
        return pool.error();
    }
    Buffer* buf = (*pool)->get();
    if (poolStats* ps = processPoolStats) {
        ps->BufLeased(static_cast<std::int64_t>(buf->Cap()));
    }
    return buf;
}

void PoolSet::ReleaseBuffer(Buffer* buf) noexcept {
    if (buf == nullptr) {
        return;
    }
    buf->Reset();
    const auto capacity = static_cast<std::int64_t>(buf->Cap());
    const std::ptrdiff_t i = classIndex(capacity);
    if (i < 0) {
        // Grown beyond the largest class (a long TCP packet): the memory goes back to the
        // system, and the lease it was taken under ends like any other.
        const auto made = static_cast<std::int64_t>(buf->MadeCap());
        delete buf;  // NOLINT(cppcoreguidelines-owning-memory): released to us
        if (poolStats* ps = processPoolStats) {
            ps->BufReleased(made);
        }
        return;
    }
    pools[static_cast<std::size_t>(i)]->put(buf);
    if (poolStats* ps = processPoolStats) {
        ps->BufReleased(capacity);
    }
}

}  // namespace wexa
