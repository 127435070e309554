#pragma once
// CServiceSlot: one service that a higher layer registers at start-up and lower layers ask
// for, from any thread. The slot hands out copies (shared pointers or function objects), so
// a caller keeps what it got even when the service is replaced meanwhile.

#include "core/foundation/Mutex.h"

#include <memory>
#include <utility>

template <typename T>
class CServiceSlot {
public:
    CServiceSlot() : mutex_(CMutexMac::Create()) {}
    CServiceSlot(const CServiceSlot&) = delete;
    CServiceSlot& operator=(const CServiceSlot&) = delete;

    void Set(T value)
    {
        CMutexProtector lock(mutex_.get());
        value_ = std::move(value);
    }
    T Get() const
    {
        CMutexProtector lock(mutex_.get());
        return value_;
    }

private:
    std::unique_ptr<CXMutex> mutex_;  // guards value_
    T value_{};
};
