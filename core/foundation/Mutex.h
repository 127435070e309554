#pragma once
// CXMutex, the abstract mutex; CMutexMac, its recursive POSIX implementation; and
// CMutexProtector, the scoped lock that takes one for a scope.

#include <memory>
#include <pthread.h>

class CXMutex {
public:
    CXMutex() = default;
    CXMutex(const CXMutex&) = delete;
    CXMutex& operator=(const CXMutex&) = delete;
    virtual ~CXMutex();
    /// With wait, blocks until held; without, tries once. True when the caller holds it.
    virtual bool Lock(bool wait) = 0;
    /// Releases one level; 0 or the platform error number.
    virtual int Unlock() = 0;
};

/// A recursive mutex: the holder may lock it again and must unlock it as often.
class CMutexMac : public CXMutex {
public:
    CMutexMac();
    ~CMutexMac() override;
    static std::unique_ptr<CXMutex> Create();
    bool Lock(bool wait) override;
    int Unlock() override;

private:
    pthread_mutex_t mutex_;
    bool valid_ = false;
};

/// Locks the mutex (when not null) for the protector's lifetime. It does not own the mutex.
class CMutexProtector {
public:
    explicit CMutexProtector(CXMutex* mutex);
    CMutexProtector(const CMutexProtector&) = delete;
    CMutexProtector& operator=(const CMutexProtector&) = delete;
    virtual ~CMutexProtector();

private:
    CXMutex* mutex_;
};
