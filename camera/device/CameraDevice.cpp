/*
 * Supplies the fallback behaviour a camera device inherits when its link does not override an
 * operation, plus the bookkeeping devices share. Most operations do nothing and report success,
 * while file reads and location names report that they are not supported. Listing images is the
 * one default that does real work: it goes through the virtual parameter and data reads, so a
 * device that overrides those gets a working list. Changed parameter names and new images wait in
 * two separately locked queues, filled by the add methods and emptied from the front. Callbacks
 * are stored and handed out here but never called.
 */
#include "camera/device/CameraDevice.h"

#include "camera/device/LensShutterAdapter.h"
#include "camera/device/ParameterNames.h"
#include "core/foundation/TimeLine.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace CameraDevice {

namespace {

// Indexed directly by the data kind, so the order must follow eCameraDataKind from 0 to 13; a new
// kind needs its name at the same position.
constexpr std::string_view kDataKindNames[] = {
    "UndefinedCameraData",     "FirmwareCameraData",        "CalibrationCameraData",   "NonVolatileCameraData",
    "ImageMemoryCameraData",   "ImageStorageCameraData",    "VideoMemoryCameraData",   "VideoStorageCameraData",
    "MemoryAllocationCameraData", "FileAllocationCameraData", "DebugCameraData",       "I2CCameraData",
    "TestCmdData",             "FileCameraDeviceData",
};

// A count the camera reports is trusted only this far: beyond it the records would not fit
// any camera's memory or card, and the buffer for them would be the camera's to size.
constexpr int32_t kMaxListedImages = 1 << 20;

// Formats into the log's 1000-byte line and hands the text on.
void FormatLine(bool trace, const char* format, va_list args)
{
    // Without a debug manager the line is dropped, so devices may log at any time.
    if (!gDebugManager)
        return;
    // vsnprintf cuts a longer text to fit and still ends it with a zero. The finished line is then
    // passed as an argument to "%s", so a percent sign inside it is not formatted a second time.
    char line[CDebugManager::kLineBufferSize];
    std::vsnprintf(line, sizeof line, format, args);
    if (trace)
        gDebugManager->Trace("%s", line);
    else
        gDebugManager->Log("%s", line);
}

}  // namespace

std::string_view GetCameraDataKindName(int32_t kind)
{
    if (kind < 0 || static_cast<size_t>(kind) >= std::size(kDataKindNames))
        return {};
    // The view covers a string literal, so its data() ends in a zero and ListImages can pass it to
    // a "%s" format.
    return kDataKindNames[kind];
}

CCameraDevice::CCameraDevice() : mLensShutter(std::make_unique<CLensShutterAdapter>()) {}

// Defined here because the header only declares CLensShutterAdapter, and unique_ptr needs the
// complete type to delete it.
CCameraDevice::~CCameraDevice() = default;

void CCameraDevice::OnConnected() {}

bool CCameraDevice::LockCapture(bool)
{
    return false;
}

void CCameraDevice::UnlockCapture(int) {}

void CCameraDevice::SetHostValue(int) {}

std::unique_ptr<sCameraDeviceState> CCameraDevice::GetDeviceState()
{
    return nullptr;
}

bool CCameraDevice::SetDeviceState(std::unique_ptr<sCameraDeviceState>&)
{
    return false;
}

void CCameraDevice::SetTaskManager(CTaskManager*) {}

CVarnelholmHW* CCameraDevice::GetCameraHW()
{
    return nullptr;
}

void CCameraDevice::Idle() {}

ResultCode CCameraDevice::ReadData(Location, uint32_t, uint8_t*, uint32_t& length)
{
    // Success with zero bytes: a caller must look at the length, not only at the result.
    // ListImages then finds no whole record and lists nothing.
    length = 0;
    return kVarOK;
}

ResultCode CCameraDevice::WriteData(Location, uint32_t, const uint8_t*, uint32_t&)
{
    return kVarOK;
}

ResultCode CCameraDevice::ReadParameter(const std::string&, sCameraParameter&)
{
    return kVarOK;
}

ResultCode CCameraDevice::WriteParameter(const std::string&, const sCameraParameter&)
{
    return kVarOK;
}

ResultCode CCameraDevice::ReadFileData(const std::string&, uint32_t, uint8_t*, uint32_t&)
{
    return kDeviceNotSupported;
}

ResultCode CCameraDevice::ListParameters(std::vector<std::string>&)
{
    return kVarOK;
}

ResultCode CCameraDevice::ControlParameter(const std::string&, bool&, bool&, sCameraParameterRange&)
{
    return kVarOK;
}

ResultCode CCameraDevice::ListLocations(std::vector<int32_t>&)
{
    return kVarOK;
}

ResultCode CCameraDevice::ReadWriteLocationSpec(int32_t, bool&, bool&, bool&, sCameraParameterRange&)
{
    return kVarOK;
}

bool CCameraDevice::IsBusy()
{
    return false;
}

ResultCode CCameraDevice::SetParameterChangedCallback(ParameterChangedFunction callback)
{
    mParameterChanged = std::move(callback);
    return kVarOK;
}

ResultCode CCameraDevice::SetRangeChangedCallback(RangeChangedFunction callback)
{
    mRangeChanged = std::move(callback);
    return kVarOK;
}

void CCameraDevice::ClearParameterCache() {}

void CCameraDevice::ProcessChangedParameters() {}

ResultCode CCameraDevice::GetLocationName(Location, std::string&)
{
    return kDeviceNotSupported;
}

ResultCode CCameraDevice::ListImages(std::vector<sCameraDeviceImage>& images, int kind)
{
    // Cleared first, so a failure or a kind other than 4 and 5 leaves an empty list; the unknown
    // kind still returns kVarOK.
    images.clear();
    struct sCandidate {
        int32_t kind;
        std::string_view countName;
    };
    const sCandidate candidates[] = {
        {kImageMemoryCameraData, kParamMemorySlotCount},
        {kImageStorageCameraData, kParamMemoryCardImageCount},
    };
    ResultCode result = kVarOK;
    for (const sCandidate& candidate : candidates) {
        if (candidate.kind != kind)
            continue;
        int32_t count = 0;
        result = ReadParameterInt(*this, FullParameterName(candidate.countName), count);
        if (result != kVarOK)
            break;
        // An empty card or memory is no error: nothing is read and the result stays kVarOK.
        if (count <= 0)
            continue;
        // The limit also keeps the byte count within 32 bits: 1048576 records of 20 bytes are
        // 20971520 bytes.
        if (count > kMaxListedImages) {
            Log("Error! CCameraDevice::ListImages() %s count %d above %d", GetCameraDataKindName(kind).data(), count,
                kMaxListedImages);
            result = kDeviceInvalidArgument;
            break;
        }
        std::vector<sCameraDeviceImage> records(static_cast<size_t>(count));
        const auto capacity = static_cast<uint32_t>(records.size() * sizeof(sCameraDeviceImage));
        // Goes in as the capacity and comes back as the bytes read, hence the separate copy of the
        // capacity for the check below.
        uint32_t length = capacity;
        result = ReadData(MakeLocation(candidate.kind, 0), 0, reinterpret_cast<uint8_t*>(records.data()), length);
        if (result != kVarOK)
            break;
        // Only records wholly within what was read count; a device that claims more than the
        // buffer held is held to the buffer.
        const size_t whole = std::min(length, capacity) / sizeof(sCameraDeviceImage);
        // With 50 bytes read, whole is 2 and the last 10 bytes are ignored.
        for (size_t i = 0; i < whole; ++i) {
            if (records[i].state > 0)
                images.push_back(records[i]);
        }
    }
    return result;
}

ResultCode CCameraDevice::SetImageCallback(ImageCallback callback, int which)
{
    if (which < 0 || which >= kImageCallbackCount)
        return kDeviceInvalidArgument;
    mImageCallbacks[which] = callback;
    // Only empty slots are filled, so a callback set for previews survives a later one for any
    // image. Setting slot 0 on a fresh device fills 0, 1 and 2; setting slot 1 afterwards replaces
    // only slot 1. SetImageCallbacks overwrites all three instead.
    if (which == kAnyImageCallback && !mImageCallbacks[kPreviewCallback])
        mImageCallbacks[kPreviewCallback] = callback;
    if ((which == kAnyImageCallback || which == kPreviewCallback) && !mImageCallbacks[kCompleteImageCallback])
        mImageCallbacks[kCompleteImageCallback] = callback;
    return kVarOK;
}

ResultCode CCameraDevice::Action(uint32_t, void*)
{
    return kVarOK;
}

ResultCode CCameraDevice::CanDoAction(uint32_t, void*)
{
    return kVarOK;
}

bool CCameraDevice::AddChangedParameter(const std::string& name)
{
    std::lock_guard lock(mChangedLock);
    // A name already waiting keeps its place: adding A, B, A leaves A, B. The result is true
    // either way, unlike AddImage.
    if (std::find(mChangedParameters.begin(), mChangedParameters.end(), name) == mChangedParameters.end())
        mChangedParameters.push_back(name);
    return true;
}

bool CCameraDevice::GetChangedParameter(std::string& name, bool keep)
{
    std::lock_guard lock(mChangedLock);
    if (mChangedParameters.empty())
        return false;
    // Copied before the pop, which destroys the front element. With keep set, the next call
    // returns the same name again.
    name = mChangedParameters.front();
    if (!keep)
        mChangedParameters.pop_front();
    return true;
}

bool CCameraDevice::AddImage(const sCameraDeviceImage& image)
{
    std::lock_guard lock(mImagesLock);
    for (const sCameraDeviceImage& queued : mImages) {
        // Size and state are not compared, so a repeated announcement leaves the queued record as
        // it was.
        if (queued.kind == image.kind && queued.index == image.index)
            return false;
    }
    mImages.push_back(image);
    return true;
}

size_t CCameraDevice::GetImageCount()
{
    std::lock_guard lock(mImagesLock);
    return mImages.size();
}

bool CCameraDevice::FetchNewImage(sCameraDeviceImage& image, bool keep)
{
    std::lock_guard lock(mImagesLock);
    if (mImages.empty())
        return false;
    image = mImages.front();
    std::fprintf(stderr, "FetchNewImage(%u %s)\n", image.index, keep ? "dont pop" : "pop");
    if (!keep)
        mImages.pop_front();
    return true;
}

void CCameraDevice::ClearImage(const sCameraDeviceImage& limit)
{
    std::lock_guard lock(mImagesLock);
    // Stops at the first index above the limit and ignores the kind. With 3, 5, 4 queued and a
    // limit of 4, only 3 goes; the 4 behind the 5 stays.
    while (!mImages.empty() && mImages.front().index <= limit.index) {
        std::fprintf(stderr, "ClearImage(%u) %u\n", limit.index, mImages.front().index);
        mImages.pop_front();
    }
}

ImageCallback CCameraDevice::GetImageCallback(int which) const
{
    if (which < 0 || which >= kImageCallbackCount)
        return {};
    // The copy may be empty even for a valid index, and calling an empty std::function throws, so
    // test it first.
    return mImageCallbacks[which];
}

void CCameraDevice::SetImageCallbacks(const ImageCallback& callback)
{
    mImageCallbacks[kAnyImageCallback] = callback;
    mImageCallbacks[kPreviewCallback] = callback;
    mImageCallbacks[kCompleteImageCallback] = callback;
}

bool CCameraDevice::IsLensShutterActive()
{
    return mLensShutter && mLensShutter->IsActive();
}

uint32_t CCameraDevice::Now()
{
    // A 32-bit millisecond count wraps after about 49.7 days, so measure elapsed time by unsigned
    // subtraction rather than by comparing two readings.
    return GetTickMilliseconds();
}

void CCameraDevice::Sleep(uint32_t milliseconds)
{
    SleepMilliseconds(milliseconds);
}

bool CCameraDevice::IsDebugKey(std::string_view name)
{
    return gDebugManager && gDebugManager->IsKeySet(name);
}

bool CCameraDevice::GetDebugInt(std::string_view name, int& value)
{
    // With no debug manager the value is left as the caller set it, so a default can be stored
    // there beforehand.
    return gDebugManager && gDebugManager->FindInt(name, value);
}

void CCameraDevice::Trace(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    FormatLine(true, format, args);
    va_end(args);
}

void CCameraDevice::Log(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    FormatLine(false, format, args);
    va_end(args);
}

}  // namespace CameraDevice
