#pragma once
// What the capture flow's source files share: the shared mutex of raw files' setting lists
// and its scope guard.

#include "core/foundation/Mutex.h"
#include "core/foundation/TaskManager.h"

namespace CaptureFlowPrivate {

// The shared mutex that guards every change of a raw file's setting list and its write-back;
// the background readers and writers of raw files take it as well.
constexpr int kSettingsMutex = 4;

// Holds the shared mutex for a scope; nothing without a task manager.
class CSettingsLock {
public:
    explicit CSettingsLock(CTaskManager* manager) : mutex_(manager != nullptr ? manager->GetMutex(kSettingsMutex) : nullptr)
    {
        if (mutex_ != nullptr)
            mutex_->Lock(true);
    }
    ~CSettingsLock()
    {
        if (mutex_ != nullptr)
            mutex_->Unlock();
    }
    CSettingsLock(const CSettingsLock&) = delete;
    CSettingsLock& operator=(const CSettingsLock&) = delete;

private:
    CXMutex* mutex_;
};

}  // namespace CaptureFlowPrivate
