// The capture fetcher's live-video reading: one frame block by block from the device's video
// location into the frame buffer of the live-video object, on the fetch task.
#include "camera/control/CaptureFetcher.h"

#include "camera/control/Camera.h"
#include "camera/control/TaskCaptureFetcher.h"
#include "camera/device/CameraDevicePixelRead.h"
#include "camera/device/CameraParameter.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/ThreadMessage.h"
#include "core/foundation/TimeLine.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace CameraControl {

namespace {

constexpr uint32_t kRetrySpacingMs = 10;
constexpr uint32_t kRetryWindowMs = 150;
constexpr uint32_t kRetryWindowRevision2Ms = 350;
constexpr uint32_t kMinHeaderRead = 1024;

bool IsLiveFrame(const uint8_t* frame)
{
    return std::memcmp(frame, "LIVE", 4) == 0;
}

uint32_t Word(const uint8_t* frame, int index)
{
    uint32_t value;
    std::memcpy(&value, frame + index * 4, 4);
    return value;
}

// The last header seen, process-wide, to print a header only when it changes; and the flag of
// a failed retry.
std::mutex gHeaderMutex;
uint8_t gLastHeader[CCaptureFetcher::kVideoHeaderBytes] = {};
std::atomic<bool> gRetryFailed{false};

}  // namespace

bool CCaptureFetcher::StartVideoRead(uint8_t* frame, uint32_t capacity, bool resetIndex, uint8_t value)
{
    fSuspended = false;
    fVideoValue = value;
    if (IsBusy())
        return false;
    fVideoCapacity = capacity;
    fVideoPosition = 0;
    fVideoFrameSize = 0;
    if (resetIndex)
        fVideoIndex = 0;
    fVideoTarget = frame;
    fVideoRequested = true;
    return PostFetch(0, CTaskCaptureFetcher::kFetchCaptures);
}

bool CCaptureFetcher::IsReadingVideo()
{
    return fBusy.load() && fVideoTarget.load() != nullptr;
}

bool CCaptureFetcher::ReadVideoBlockFromHardware()
{
    uint8_t* frame = fVideoTarget.load();
    if (frame == nullptr || fSuspended.load())
        return true;
    CameraDevice::CCameraDevicePixelRead* device = BeginDevice("ReadVideoBlockFromHardware2");
    if (device == nullptr) {
        DebugLog("CCaptureFetcher::ReadVideoBlockFromHardware() %d No Device 0x%x", int(fVideoPosition),
                 unsigned(CameraDevice::kDeviceNotConnected));
        fVideoTarget = nullptr;
        return true;
    }
    if (fVideoBlockSize == 0) {
        int32_t size = 0;
        if (CameraDevice::ReadParameterInt(*device, "Device:MaxBlockSizeLiveView", size) == kVarOK && size > 0)
            fVideoBlockSize = std::min<uint32_t>(uint32_t(size), kMaxVideoBlockSize);
        else
            fVideoBlockSize = kMaxVideoBlockSize;
    }
    // Never past the frame size once known, nor past the buffer.
    uint32_t limit = fVideoCapacity;
    if (fVideoFrameSize != 0)
        limit = std::min(limit, fVideoFrameSize);
    const uint32_t asked = limit > fVideoPosition ? std::min(fVideoBlockSize, limit - fVideoPosition) : 0;
    uint32_t length = asked;
    const CameraDevice::Location location = CameraDevice::MakeLocation(CameraDevice::kVideoMemoryCameraData, fVideoIndex);
    ResultCode result = asked > 0 ? device->ReadData(location, fVideoPosition, frame + fVideoPosition, length)
                                  : CameraDevice::kDeviceImageUnusable;
    if (result == CameraDevice::kDeviceNotAvailable) {
        uint32_t window = kRetryWindowMs;
        int32_t revision = 0;
        if (CameraDevice::ReadParameterInt(*device, "Device:LinkRevision", revision) == kVarOK &&
            (revision & 0xF00) == 0x200)
            window = kRetryWindowRevision2Ms;
        const uint32_t start = fCamera->GetMilliseconds();
        uint32_t last = start;
        int tries = 1;
        while (result == CameraDevice::kDeviceNotAvailable && fCamera->GetMilliseconds() - start < window) {
            const uint32_t since = fCamera->GetMilliseconds() - last;
            if (since < kRetrySpacingMs)
                SleepMilliseconds(kRetrySpacingMs - since);
            last = fCamera->GetMilliseconds();
            length = asked;
            result = device->ReadData(location, fVideoPosition, frame + fVideoPosition, length);
            ++tries;
        }
        if (result != kVarOK) {
            DebugLog("ReadVideoBlockFromHardware %d retry %d %d pos=%d %x", int(fVideoIndex), tries,
                     int(fCamera->GetMilliseconds() - start), int(fVideoPosition), unsigned(result));
            gRetryFailed = true;
        }
    }
    if (result != CameraDevice::kDeviceNotAvailable && gRetryFailed.exchange(false))
        DebugLog("ReadVideoBlockFromHardware %d pos=%d %x", int(fVideoIndex), int(fVideoPosition), unsigned(result));
    bool finished = false;
    bool failed = false;
    if (result == CameraDevice::kDeviceDataKindNotAccessible) {
        // The end of the stream.
        fVideoEnded = true;
        DebugLog("CCaptureFetcher::ReadVideoBlockFromHardware() %d ReadData()=0x%x", int(fVideoPosition),
                 unsigned(result));
        ++fVideoIndex;
        finished = true;
    } else if (result != kVarOK) {
        DebugLog("CCaptureFetcher::ReadVideoBlockFromHardware() %d ReadData()=0x%x", int(fVideoPosition),
                 unsigned(result));
        if (fVideoCapacity >= 4 && IsLiveFrame(frame))
            frame[3] = 'X';  // the consumer drops a frame marked so
        failed = true;
        finished = true;
    } else {
        length = std::min(length, asked);
        if (fVideoPosition == 0 && length >= kMinHeaderRead && IsLiveFrame(frame)) {
            const uint32_t frameSize = Word(frame, 3);
            if (frameSize > fVideoCapacity || frameSize == 0) {
                DebugLog("Error! CCaptureFetcher::ReadVideoBlockFromHardware() frame of %u bytes in a buffer of %u",
                         unsigned(frameSize), unsigned(fVideoCapacity));
                frame[3] = 'X';
                failed = true;
                finished = true;
            } else {
                fVideoFrameSize = frameSize;
                std::lock_guard<std::mutex> lock(gHeaderMutex);
                if (std::memcmp(gLastHeader, frame, kVideoHeaderBytes) != 0) {
                    std::fprintf(stderr, "Frame %u %llu %ux%u[%u %u %u %u (%u %u)] %u %u\n", Word(frame, 15),
                                 (unsigned long long)(uint64_t(Word(frame, 14)) << 32 | Word(frame, 13)),
                                 Word(frame, 4), Word(frame, 5), Word(frame, 6), Word(frame, 7), Word(frame, 9),
                                 Word(frame, 8), Word(frame, 10), Word(frame, 11), Word(frame, 3), Word(frame, 12));
                    std::memcpy(gLastHeader, frame, kVideoHeaderBytes);
                }
            }
        } else if (fVideoPosition == 0) {
            DebugLog("CCaptureFetcher::ReadVideoBlockFromHardware() fVideoIndex=%d fVideoPosition=%d len=%d",
                     int(fVideoIndex), int(fVideoPosition), int(length));
        }
        if (!failed) {
            fVideoPosition += length;
            if (length < asked) {
                // A short read ends the frame; the next frame is in the next block.
                ++fVideoIndex;
                finished = true;
            } else if ((fVideoFrameSize != 0 && fVideoPosition >= fVideoFrameSize) ||
                       fVideoPosition >= fVideoCapacity) {
                finished = true;
            }
        }
    }
    EndDevice();
    if (failed) {
        DebugLog("CCaptureFetcher::ReadVideoBlockFromHardware() %d %d 0x%x", int(fVideoIndex), int(fVideoPosition),
                 unsigned(result));
        fVideoTarget = nullptr;
        return true;
    }
    if (finished) {
        fVideoPosition = 0;
        fVideoTarget = nullptr;
    }
    return finished;
}

}  // namespace CameraControl
