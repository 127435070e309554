/*
 * Holds callbacks with their user pointers in a list guarded by a mutex, and passes file events to
 * them from a copy of that list, leaving out the entry that belongs to the sender.
 */
#include "core/rawfile/RawImageFileController.h"

#include <algorithm>

CRawImageFileController::CRawImageFileController(std::unique_ptr<CXMutex> cacheMutex)
    : previewCache_(std::make_unique<CImageCacheTemplate<unsigned char>>(kPreviewCacheName, kPreviewComponents,
                                                                          kPreviewCacheMaxSize, std::move(cacheMutex)))
{
}

CRawImageFileController::~CRawImageFileController() = default;

void CRawImageFileController::AddListener(tRawImageFileListener callback, void* user)
{
    CMutexProtector lock(&listenerMutex_);
    listeners_.push_back(sListener{callback, user});
}

void CRawImageFileController::RemoveListener(void* user)
{
    CMutexProtector lock(&listenerMutex_);
    // Entries are matched by user pointer alone; an unknown pointer leaves the list as it is.
    auto it = std::find_if(listeners_.begin(), listeners_.end(), [user](const sListener& l) { return l.user == user; });
    if (it != listeners_.end())
        listeners_.erase(it);
}

void CRawImageFileController::NotifyListeners(int32_t event, const CFileSpec& file, const CFileSpec* second,
                                              void* sender)
{
    std::vector<sListener> copy;
    {
        CMutexProtector lock(&listenerMutex_);
        copy = listeners_;
    }
    // The lock ended with the block above, so the callbacks run without this call holding the
    // mutex.
    for (const sListener& l : copy) {
        if (l.user != sender && l.callback != nullptr)
            l.callback(event, file, second, sender, l.user);
    }
}
