// The memory figures of the statistics, and the counting operator new and delete behind
// Mallocs, Frees and TotalAlloc.

#include <atomic>
#include <cstdlib>
#include <new>

#include "stats/stats.hpp"

#if defined(WEXA_HAVE_TCMALLOC)
#include <gperftools/malloc_extension.h>
#else
#include <malloc.h>
#endif

namespace wexa {

namespace {

// Relaxed: each is a tally on its own, read now and then for the statistics. The per-packet
// path allocates nothing in steady state, so these are not touched per packet.
constinit std::atomic<std::uint64_t> newCalls{0};
constinit std::atomic<std::uint64_t> deleteCalls{0};
constinit std::atomic<std::uint64_t> bytesAsked{0};

#if defined(WEXA_HAVE_TCMALLOC)
std::uint64_t mallocProperty(const char* name) {
    std::size_t v = 0;
    if (!MallocExtension::instance()->GetNumericProperty(name, &v)) {
        return 0;
    }
    return v;
}
#endif

}  // namespace

allocCounts readAllocCounts() {
    return {newCalls.load(std::memory_order_relaxed), deleteCalls.load(std::memory_order_relaxed),
            bytesAsked.load(std::memory_order_relaxed)};
}

// Where each figure comes from:
//   Mallocs, Frees, TotalAlloc  the counting operator new/delete below: C++ objects only
//                               (malloc calls of C libraries are not counted); 0 in
//                               sanitizer builds.
//   Lookups                     0: the allocator has no such notion.
// With tcmalloc (release and dev builds), from its numeric properties:
//   Alloc, HeapAlloc            generic.current_allocated_bytes
//   HeapSys                     generic.heap_size (in use, cached, free and unmapped pages)
//   HeapIdle                    tcmalloc.pageheap_free_bytes + tcmalloc.pageheap_unmapped_bytes
//   HeapInuse                   HeapSys - HeapIdle (live objects and the caches' free lists)
//   HeapReleased                tcmalloc.pageheap_unmapped_bytes
//   Sys                         HeapSys + the allocator's metadata (generic.total_physical_bytes
//                               less the mapped part of the heap)
// Otherwise from glibc's mallinfo2:
//   Alloc, HeapAlloc, HeapInuse uordblks + hblkhd (chunks in use, mmapped ones included)
//   HeapSys, Sys                arena + hblkhd (all memory the allocator got from the system)
//   HeapIdle                    fordblks (free chunks still held)
//   HeapReleased                0: glibc does not count what it gave back
void RuntimeStats::fillMemStats() {
    memStats m;
    const auto counts = readAllocCounts();
    m.Mallocs = counts.Mallocs;
    m.Frees = counts.Frees;
    m.TotalAlloc = counts.TotalAlloc;
#if defined(WEXA_HAVE_TCMALLOC)
    m.Alloc = mallocProperty("generic.current_allocated_bytes");
    m.HeapSys = mallocProperty("generic.heap_size");
    const auto unmapped = mallocProperty("tcmalloc.pageheap_unmapped_bytes");
    m.HeapIdle = mallocProperty("tcmalloc.pageheap_free_bytes") + unmapped;
    m.HeapInuse = m.HeapSys > m.HeapIdle ? m.HeapSys - m.HeapIdle : 0;
    m.HeapReleased = unmapped;
    const auto physical = mallocProperty("generic.total_physical_bytes");
    const auto mapped = m.HeapSys > unmapped ? m.HeapSys - unmapped : 0;
    m.Sys = m.HeapSys + (physical > mapped ? physical - mapped : 0);
#else
    const struct mallinfo2 mi = ::mallinfo2();
    m.Alloc = mi.uordblks + mi.hblkhd;
    m.HeapSys = mi.arena + mi.hblkhd;
    m.Sys = m.HeapSys;
    m.HeapIdle = mi.fordblks;
    m.HeapInuse = m.Alloc;
    m.HeapReleased = 0;
#endif
    m.HeapAlloc = m.Alloc;
    MemStats = m;
}

}  // namespace wexa

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

// The replaceable allocation functions, counting on top of malloc and free (tcmalloc's where
// it is linked). Weak, so that a program with an operator new of its own (a benchmark's
// counting allocator) keeps it. The aligned forms are left to the library: they are rare here
// and pair with their own delete. The sanitizers' runtimes replace these functions
// themselves, so sanitizer builds count nothing.

// NOLINTBEGIN(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory): these are the
// allocation functions themselves.
namespace {

void* countedAlloc(std::size_t size) noexcept {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr) {
        wexa::newCalls.fetch_add(1, std::memory_order_relaxed);
        wexa::bytesAsked.fetch_add(size, std::memory_order_relaxed);
    }
    return p;
}

void* countedAllocOrThrow(std::size_t size) {
    for (;;) {
        if (void* p = countedAlloc(size)) {
            return p;
        }
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) {
            throw std::bad_alloc{};
        }
        handler();
    }
}

void countedFree(void* p) noexcept {
    if (p != nullptr) {
        wexa::deleteCalls.fetch_add(1, std::memory_order_relaxed);
        std::free(p);
    }
}

}  // namespace

[[gnu::weak]] void* operator new(std::size_t size) { return countedAllocOrThrow(size); }
[[gnu::weak]] void* operator new[](std::size_t size) { return countedAllocOrThrow(size); }
[[gnu::weak]] void* operator new(std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
    try {
        return countedAllocOrThrow(size);
    } catch (...) {
        return nullptr;
    }
}
[[gnu::weak]] void* operator new[](std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
    try {
        return countedAllocOrThrow(size);
    } catch (...) {
        return nullptr;
    }
}
[[gnu::weak]] void operator delete(void* p) noexcept { countedFree(p); }
[[gnu::weak]] void operator delete[](void* p) noexcept { countedFree(p); }
[[gnu::weak]] void operator delete(void* p, std::size_t /*size*/) noexcept { countedFree(p); }
[[gnu::weak]] void operator delete[](void* p, std::size_t /*size*/) noexcept { countedFree(p); }
[[gnu::weak]] void operator delete(void* p, const std::nothrow_t& /*tag*/) noexcept {
    countedFree(p);
}
[[gnu::weak]] void operator delete[](void* p, const std::nothrow_t& /*tag*/) noexcept {
    countedFree(p);
}

// NOLINTEND(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)

#endif
