/*
 * Wraps a recursive pthread mutex and a scoped holder that locks on construction and unlocks on
 * destruction. valid_ records whether initialization succeeded; when it did not, Lock returns
 * false, Unlock returns 0 and nothing is destroyed.
 */
#include "core/foundation/Mutex.h"

#include <cstdio>

CXMutex::~CXMutex() = default;

CMutexMac::CMutexMac()
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int err = pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
    if (err != 0)
        std::fprintf(stderr, "Mutex init err %d", err);
    valid_ = err == 0;
}

CMutexMac::~CMutexMac()
{
    if (valid_)
        pthread_mutex_destroy(&mutex_);
}

std::unique_ptr<CXMutex> CMutexMac::Create()
{
    return std::make_unique<CMutexMac>();
}

bool CMutexMac::Lock(bool wait)
{
    if (!valid_)
        return false;
    // If another thread holds the mutex, trylock returns an error number at once, which becomes
    // false.
    return (wait ? pthread_mutex_lock(&mutex_) : pthread_mutex_trylock(&mutex_)) == 0;
}

int CMutexMac::Unlock()
{
    return valid_ ? pthread_mutex_unlock(&mutex_) : 0;
}

CMutexProtector::CMutexProtector(CXMutex* mutex) : mutex_(mutex)
{
    if (mutex_ != nullptr)
        mutex_->Lock(true);
}

CMutexProtector::~CMutexProtector()
{
    if (mutex_ != nullptr)
        mutex_->Unlock();
}
