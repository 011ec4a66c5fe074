#pragma once

#include <mutex>
#include <shared_mutex>

namespace wexa {

// Base of a record whose fields are guarded by a reader-writer lock, offered to its users as
// Lock/Unlock (exclusive), RLock/RUnlock (shared) and RLocker (a scoped shared lock). Inside
// the record take mu with std::unique_lock / std::shared_lock.
class rwLockable {
public:
    rwLockable(const rwLockable&) = delete;
    rwLockable& operator=(const rwLockable&) = delete;
    rwLockable(rwLockable&&) = delete;
    rwLockable& operator=(rwLockable&&) = delete;

    void Lock() { mu.lock(); }
    void Unlock() { mu.unlock(); }
    void RLock() const { mu.lock_shared(); }
    void RUnlock() const { mu.unlock_shared(); }
    std::shared_lock<std::shared_mutex> RLocker() const { return std::shared_lock{mu}; }

protected:
    rwLockable() = default;
    ~rwLockable() = default;

    mutable std::shared_mutex mu;
};

}  // namespace wexa
