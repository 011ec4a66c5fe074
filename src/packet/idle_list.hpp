#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace wexa {

// The idle items of a pool, last in first out, behind one short mutex; safe from any number of
// threads. The list keeps room for every item it has handed out as new, so giving an item back
// never allocates in steady state (and never throws: it runs in release paths that are
// noexcept). Idle items are never freed while the list lives; it owns them.
template <class T>
class idleList {
public:
    explicit idleList(std::size_t reserve) { idle.reserve(reserve); }
    ~idleList() {
        for (T* item : idle) {
            delete item;  // NOLINT(cppcoreguidelines-owning-memory): the list owns idle items
        }
    }
    idleList(const idleList&) = delete;
    idleList& operator=(const idleList&) = delete;

    // An idle item, or nullptr when there is none: the caller then makes one, and the list has
    // already made room to take it back. No lock is held while the caller makes it.
    T* take() {
        const std::lock_guard lock{mu};
        if (!idle.empty()) {
            T* item = idle.back();
            idle.pop_back();
            return item;
        }
        if (idle.capacity() < made + 1) {
            idle.reserve(2 * (made + 1));
        }
        ++made;
        return nullptr;
    }

    // Takes item back. An item that the list did not make (no room kept for it) is kept when
    // room can be made, else freed.
    void give(T* item) noexcept {
        {
            const std::lock_guard lock{mu};
            try {
                idle.push_back(item);  // within the kept room: no allocation
                return;
            } catch (...) {  // NOLINT(bugprone-empty-catch): out of memory, freed below
            }
        }
        delete item;  // NOLINT(cppcoreguidelines-owning-memory)
    }

private:
    std::mutex mu;
    std::vector<T*> idle;  // guarded by mu
    std::size_t made = 0;  // guarded by mu; items handed out as new
};

}  // namespace wexa
