#pragma once
// CCameraDevice: the one interface through which the camera object, the capture fetcher and
// live video talk to a connected camera, whatever the link. Thirty virtual operations with
// harmless defaults, so a device overrides only what its link supports; the shared state of
// every device (callbacks, the queue of changed parameter names, the queue of new images, the
// lens shutter adapter); the value types of the device layer; and its result codes.
//
// Threads: device events arrive on transport threads while the camera object calls the
// device from its own. Each queue has its own recursive mutex, taken by every member that
// touches it; no member holds both, and the base calls no callback.

#include "camera/device/CameraParameter.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/ResultCode.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class CTaskManager;
class CVarnelholmHW;

namespace CameraDevice {

class CLensShutterAdapter;

// The result codes of the device family (facility 0xD6) come with CameraParameter.h.

/// The kinds of data a camera holds. Kind 4 is a capture in the camera's image memory, kind 5
/// an image on its card.
enum eCameraDataKind : int32_t {
    kUndefinedCameraData = 0,
    kFirmwareCameraData = 1,
    kCalibrationCameraData = 2,
    kNonVolatileCameraData = 3,
    kImageMemoryCameraData = 4,
    kImageStorageCameraData = 5,
    kVideoMemoryCameraData = 6,
    kVideoStorageCameraData = 7,
    kMemoryAllocationCameraData = 8,
    kFileAllocationCameraData = 9,
    kDebugCameraData = 10,
    kI2CCameraData = 11,
    kTestCmdData = 12,
    kFileCameraDeviceData = 13,
};

/// The name the program prints for a data kind ("ImageMemoryCameraData"); empty for a kind
/// outside 0..13.
std::string_view GetCameraDataKindName(int32_t kind);

/// A data location: the data kind in the low 32 bits, an index within the kind (a memory
/// slot, a card image number, a file block) in the high 32 bits.
using Location = uint64_t;

constexpr Location MakeLocation(int32_t kind, uint32_t index)
{
    return uint64_t(index) << 32 | static_cast<uint32_t>(kind);
}
constexpr int32_t LocationKind(Location location)
{
    return static_cast<int32_t>(static_cast<uint32_t>(location));
}
constexpr uint32_t LocationIndex(Location location)
{
    return static_cast<uint32_t>(location >> 32);
}

/// One image on the camera, passed by value. Its first eight bytes are its Location {kind,
/// index}; two images are the same image when kind and index are equal.
struct sCameraDeviceImage {
    int32_t kind = 0;    ///< an eCameraDataKind
    uint32_t index = 0;  ///< image number, increasing while the camera runs
    uint32_t size = 0;   ///< bytes to read; for a capture still being written, those available
    int32_t state = 0;   ///< 0 empty, 1 in progress, 2 preview available, 3 complete
    /// Three letters and a zero ("mem", "prv", "vid"), or a multi-shot tag 'M', shot, '/', count.
    std::array<char, 4> tag{};
};
static_assert(sizeof(sCameraDeviceImage) == 20, "the cameras' image records are 20 bytes");

/// What a device hands over when it goes away, so the same camera can pick up where it
/// stopped: its "SerialString" and the images still queued.
struct sCameraDeviceState {
    std::string serial;
    std::vector<sCameraDeviceImage> images;
};

/// Image callback indexes.
enum eImageCallback : int {
    kAnyImageCallback = 0,
    kPreviewCallback = 1,
    kCompleteImageCallback = 2,
    kLiveVideoCallback = 3,
    kImageGoneCallback = 4,
    kImageCallbackCount = 5,
};

using ParameterChangedFunction = std::function<void(const std::string& name, const sCameraParameter& value)>;
using RangeChangedFunction = std::function<void(const std::string& name)>;
using ImageCallback = std::function<bool(sCameraDeviceImage image)>;

class CCameraDevice {
public:
    /// Creates the lens shutter adapter; both queues empty, no callback set.
    CCameraDevice();
    CCameraDevice(const CCameraDevice&) = delete;
    CCameraDevice& operator=(const CCameraDevice&) = delete;

    // The virtual operations in slot order (the destructor is slots 0 and 1).
    virtual ~CCameraDevice();
    /// Called by the camera object once it has bound the device.
    virtual void OnConnected();
    /// True when busy; the base never is.
    virtual bool LockCapture(bool reserve);
    virtual void UnlockCapture(int how);
    /// The new value of "CurrentImages" when the camera object changes it.
    virtual void SetHostValue(int value);
    /// The state to keep while the device is away; none in the base.
    virtual std::unique_ptr<sCameraDeviceState> GetDeviceState();
    /// Offers a kept state: true when the device took it (moved out of `state`). The base
    /// refuses every state.
    virtual bool SetDeviceState(std::unique_ptr<sCameraDeviceState>& state);
    virtual void SetTaskManager(CTaskManager* taskManager);
    /// The classic link's protocol object; none in the base.
    virtual CVarnelholmHW* GetCameraHW();
    virtual void Idle();
    /// `length` in: capacity of `buffer`; out: bytes read. The base reads nothing.
    virtual ResultCode ReadData(Location location, uint32_t offset, uint8_t* buffer, uint32_t& length);
    virtual ResultCode WriteData(Location location, uint32_t offset, const uint8_t* bytes, uint32_t& length);
    /// The base leaves the value untouched.
    virtual ResultCode ReadParameter(const std::string& name, sCameraParameter& value);
    virtual ResultCode WriteParameter(const std::string& name, const sCameraParameter& value);
    /// kDeviceNotSupported in the base.
    virtual ResultCode ReadFileData(const std::string& fileName, uint32_t offset, uint8_t* buffer, uint32_t& length);
    virtual ResultCode ListParameters(std::vector<std::string>& names);
    virtual ResultCode ControlParameter(const std::string& name, bool& canRead, bool& canWrite,
                                        sCameraParameterRange& range);
    virtual ResultCode ListLocations(std::vector<int32_t>& kinds);
    virtual ResultCode ReadWriteLocationSpec(int32_t kind, bool& byIndex, bool& present, bool& writable,
                                             sCameraParameterRange& description);
    virtual bool IsBusy();
    virtual ResultCode SetParameterChangedCallback(ParameterChangedFunction callback);
    virtual ResultCode SetRangeChangedCallback(RangeChangedFunction callback);
    virtual void ClearParameterCache();
    /// Called by the camera object on every poll.
    virtual void ProcessChangedParameters();
    /// kDeviceNotSupported in the base.
    virtual ResultCode GetLocationName(Location location, std::string& name);
    /// The base reads the counts "MemorySlotCount" (kind 4) and "MemoryCardImageCount" (kind
    /// 5), then that many 20-byte records from {kind, 0}, and lists those with a state above 0.
    virtual ResultCode ListImages(std::vector<sCameraDeviceImage>& images, int kind);
    /// Stores the callback at `which` (0..4, else kDeviceInvalidArgument); a callback for any
    /// image (0) also fills empty callbacks 1 and 2, one for previews (1) an empty 2.
    virtual ResultCode SetImageCallback(ImageCallback callback, int which);
    /// `argument` points to the bytes the action lays out.
    virtual ResultCode Action(uint32_t action, void* argument);
    virtual ResultCode CanDoAction(uint32_t action, void* argument);

    // The queue of changed parameter names: oldest first, no duplicates.
    bool AddChangedParameter(const std::string& name);
    bool GetChangedParameter(std::string& name, bool keep);
    bool PeekChangedParameter(std::string& name) { return GetChangedParameter(name, true); }

    // The queue of images announced and not yet fetched, oldest first.
    /// False when an image with the same kind and index is queued.
    bool AddImage(const sCameraDeviceImage& image);
    size_t GetImageCount();
    bool FetchNewImage(sCameraDeviceImage& image, bool keep);
    /// Removes images from the front while their index is not above the limit's.
    void ClearImage(const sCameraDeviceImage& limit);

    /// A copy of callback `which`; empty outside 0..4.
    ImageCallback GetImageCallback(int which) const;
    /// The same callback for any image, previews and complete images.
    void SetImageCallbacks(const ImageCallback& callback);

    bool IsLensShutterActive();
    CLensShutterAdapter* GetLensShutter() { return mLensShutter.get(); }

    bool IsValid() const { return mValid; }
    bool IsSlowLink() const { return mSlowLink; }
    void SetSlowLink(bool slow) { mSlowLink = slow; }
    bool IsClassicLink() const { return mClassicLink; }

    // Utilities for the devices.
    /// The millisecond clock, 32 bits.
    static uint32_t Now();
    static void Sleep(uint32_t milliseconds);
    static bool IsDebugKey(std::string_view name);
    /// Stores the key's integer value and returns true when the key is present.
    static bool GetDebugInt(std::string_view name, int& value);
    static void Trace(const char* format, ...) LG_PRINTF_FORMAT(1, 2);
    static void Log(const char* format, ...) LG_PRINTF_FORMAT(1, 2);

protected:
    uint64_t mReserved = 0;
    ParameterChangedFunction mParameterChanged;
    RangeChangedFunction mRangeChanged;
    std::array<ImageCallback, kImageCallbackCount> mImageCallbacks;
    std::deque<std::string> mChangedParameters;  // guarded by mChangedLock
    std::recursive_mutex mChangedLock;
    std::deque<sCameraDeviceImage> mImages;  // guarded by mImagesLock
    std::recursive_mutex mImagesLock;
    std::unique_ptr<CLensShutterAdapter> mLensShutter;
    /// A device that cannot set itself up clears it; its creator then discards it.
    bool mValid = true;
    /// Set when the camera enumerated below USB 3.
    bool mSlowLink = false;
    bool mClassicLink = false;
};

}  // namespace CameraDevice
