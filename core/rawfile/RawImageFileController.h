#pragma once
// CRawImageFileController: the one application-wide hub through which the parts that hold raw
// file objects (the browsers, the capture flow) tell each other that a file was rewritten,
// renamed or removed, and the owner of the "8 bit Preview" cache that the image file reader
// fills with stored previews.

#include "core/foundation/ImageCache.h"
#include "core/foundation/Mutex.h"

#include <cstdint>
#include <memory>
#include <vector>

class CFileSpec;

/// A listener: (event, file, second file or null, sender, the user pointer it registered with).
using tRawImageFileListener = void (*)(int32_t event, const CFileSpec& file, const CFileSpec* second, void* sender,
                                       void* user);

class CRawImageFileController {
public:
    // Event codes of NotifyListeners.
    enum eEvent : int32_t {
        kFileChanged = 1,       // contents or metadata rewritten
        kFileMoved = 2,         // the second specification is the new name or place
        kFileRemoved = 3,
        kBatchStepA = 4,        // 4, 6 and 7: steps of the capture flow's batch operations
        kFileSettingChanged = 5, // as 1, from the capture flow when a setting or preview changed
        kBatchStepB = 6,
        kBatchStepC = 7,
    };

    static constexpr const char* kPreviewCacheName = "8 bit Preview";
    static constexpr uint32_t kPreviewComponents = 3;
    static constexpr uint64_t kPreviewCacheMaxSize = 400000000;

    /// The preview cache takes the mutex (it makes its own when none is given).
    explicit CRawImageFileController(std::unique_ptr<CXMutex> cacheMutex);
    CRawImageFileController(const CRawImageFileController&) = delete;
    CRawImageFileController& operator=(const CRawImageFileController&) = delete;
    virtual ~CRawImageFileController();

    /// Appends a listener; the same pair may be registered more than once.
    void AddListener(tRawImageFileListener callback, void* user);
    /// Removes the first listener registered with the user pointer.
    void RemoveListener(void* user);
    /// Calls, in registration order and on the caller's thread, every listener whose user
    /// pointer is not the sender. The list is copied first, so a listener may add or remove
    /// listeners; one removed during the call may still hear this event.
    void NotifyListeners(int32_t event, const CFileSpec& file, const CFileSpec* second, void* sender);

    CImageCacheTemplate<unsigned char>& GetPreviewCache() { return *previewCache_; }

private:
    struct sListener {
        tRawImageFileListener callback;
        void* user;
    };

    CMutexMac listenerMutex_;  // guards listeners_
    std::vector<sListener> listeners_;
    std::unique_ptr<CImageCacheTemplate<unsigned char>> previewCache_;
};
