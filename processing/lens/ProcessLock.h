#pragma once
// A process-wide lock of the lens caches: the one handed over at set-up when one is (the first
// stays), else one made at first use, so a cache is never built by two threads at once.

#include "core/foundation/Mutex.h"

#include <memory>
#include <mutex>

class CProcessLock {
public:
    /// The lock in use, made when none was handed over.
    CXMutex* Get()
    {
        std::lock_guard<std::mutex> guard(slot_);
        if (!lock_)
            lock_ = CMutexMac::Create();
        return lock_.get();
    }
    /// Ignored once a lock is in use.
    void HandOver(std::unique_ptr<CXMutex> lock)
    {
        std::lock_guard<std::mutex> guard(slot_);
        if (!lock_)
            lock_ = std::move(lock);
    }
    /// Deletes the lock; no one may hold it.
    void Free()
    {
        std::lock_guard<std::mutex> guard(slot_);
        lock_.reset();
    }

private:
    std::mutex slot_;  // guards lock_
    std::unique_ptr<CXMutex> lock_;
};
