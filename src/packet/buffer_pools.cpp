#include "packet/buffer_pools.hpp"

#include <cstring>
#include <limits>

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

Buffer::Buffer(std::size_t capacity)
    : bytes{std::make_unique_for_overwrite<std::uint8_t[]>(capacity)},  // NOLINT(*-avoid-c-arrays)
      cap{capacity},
      madeCap{capacity} {}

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
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(newCap);  // NOLINT(*-c-arrays)
    if (length > 0) {
        std::memcpy(grown.get(), bytes.get(), length);
    }
    bytes = std::move(grown);
    cap = newCap;
}

void Buffer::Append(const void* data, std::size_t n) {
    if (n == 0) {
        return;
    }
    reserveTotal(length + n);
    std::memcpy(bytes.get() + length, data, n);  // NOLINT(*-pointer-arithmetic)
    length += n;
}

std::span<std::uint8_t> Buffer::Tail(std::size_t want) {
    reserveTotal(length + want);
    return {bytes.get() + length, cap - length};  // NOLINT(*-pointer-arithmetic)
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

}  // namespace

bufferPool::bufferPool(std::int64_t classSize) : size{classSize}, idle{idleReserve} {}

Buffer* bufferPool::get() {
    if (Buffer* buf = idle.take()) {
        return buf;
    }
    if (poolStats* ps = processPoolStats) {
        ps->BufAllocated(size);
    }
    return new Buffer(static_cast<std::size_t>(size));  // NOLINT(cppcoreguidelines-owning-memory)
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
        delete buf;  // NOLINT(cppcoreguidelines-owning-memory)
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
