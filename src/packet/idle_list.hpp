#pragma once

#include <cstddef>
#include <limits>
#include <mutex>
#include <vector>

namespace wexa {

// The idle items of a pool, last in first out, behind one short mutex; safe from any number of
// threads. The list keeps room for every item it has handed out as new, so giving an item back
// never allocates in steady state (and never throws: it runs in release paths that are
// noexcept). It owns its idle items and keeps at most keepAtMost of them: an item given back
// beyond that is freed, so a crowd that has gone leaves no more than that behind.
template <class T>
class idleList {
public:
    explicit idleList(std::size_t reserve,
                      std::size_t keepAtMost = std::numeric_limits<std::size_t>::max())
        : most{keepAtMost} {
        idle.reserve(reserve);
    }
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

    // Takes item back. An item beyond the most kept idle, or one that the list did not make
    // (no room kept for it) when no room can be made, is freed; the item is freed after the
    // lock is let go.
    void give(T* item) noexcept {
        {
            const std::lock_guard lock{mu};
            if (idle.size() < most) {
                try {
                    idle.push_back(item);  // within the kept room: no allocation
                    return;
                } catch (...) {  // out of memory: freed below
                }
            } else if (made > 0) {
                --made;
            }
        }
        delete item;  // NOLINT(cppcoreguidelines-owning-memory): given to the list
    }

    std::size_t IdleCount() {
        const std::lock_guard lock{mu};
        return idle.size();
    }

private:
    std::mutex mu;
    std::vector<T*> idle;  // guarded by mu
    std::size_t made = 0;  // guarded by mu; items handed out as new and not freed
    std::size_t most;
};

}  // namespace wexa
