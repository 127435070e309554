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

// After kDeviceNotAvailable a video read is repeated, with starts at least this far apart, until
// the retry window has run out.
constexpr uint32_t kRetrySpacingMs = 10;
constexpr uint32_t kRetryWindowMs = 150;
constexpr uint32_t kRetryWindowRevision2Ms = 350;
// Header words are looked at only when a frame's first read brought at least this many bytes; the
// highest one used, word 15, ends at byte 64.
constexpr uint32_t kMinHeaderRead = 1024;
constexpr uint32_t kAwaitPollMs = 5;
constexpr uint32_t kHandOffPollMs = 100;

// Compares exactly four bytes, so the caller must have that many in the buffer.
bool IsLiveFrame(const uint8_t* frame)
{
    return std::memcmp(frame, "LIVE", 4) == 0;
}

// `index` counts 4-byte words, so word 3 is bytes 12 to 15. Copying avoids any demand on the
// buffer's alignment and takes the bytes in host order.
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

// Sets up one frame and posts the fetch command; the reading itself happens in
// ReadVideoBlockFromHardware. A busy fetcher refuses with false before the position, size and
// target of the frame in progress are touched.
bool CCaptureFetcher::StartVideoRead(uint8_t* frame, uint32_t capacity, bool resetIndex, uint8_t value,
                                     CTaskVideo::tFrameCallback callback, void* videoObject)
{
    fSuspended = false;
    fVideoValue = value;
    if (IsBusy())
        return false;
    // A block of the last frame still with the video task is waited for: the new frame may
    // be read into the same buffer.
    if (IsHandOffOutstanding())
        AwaitTask();
    // Ticket 0 means no block is outstanding. Clearing it also covers an AwaitTask that timed out,
    // whose late reply will then match no ticket.
    fHandOffTicket = 0;
    if (fVideoTask != nullptr)
        fVideoTask->SetFrameCallback(std::move(callback));
    fVideoObject = videoObject;
    fVideoCapacity = capacity;
    fVideoPosition = 0;
    // 0 stands for a size not known yet; the first block's header may supply it.
    fVideoFrameSize = 0;
    // Every frame is handed from its start, also after a read that ended early.
    fVideoHanded = 0;
    if (resetIndex)
        fVideoIndex = 0;
    // Set after the frame's other fields, because a target that is not null is what tells
    // IsReadingVideo and ReadVideoBlockFromHardware that there is a frame to fill.
    fVideoTarget = frame;
    fVideoRequested = true;
    return PostFetch(0, CTaskCaptureFetcher::kFetchCaptures);
}

bool CCaptureFetcher::IsReadingVideo()
{
    return fBusy.load() && fVideoTarget.load() != nullptr;
}

// Polls the video task's replies until the one for the outstanding ticket comes, discarding others
// on the way. On a time-out the ticket is left set.
void CCaptureFetcher::AwaitTask()
{
    const uint64_t ticket = fHandOffTicket.load();
    if (ticket == 0 || fVideoTask == nullptr)
        return;
    const uint32_t start = GetTickMilliseconds();
    for (;;) {
        CThreadMessage reply;
        while (fVideoTask->GetReply(reply, false)) {
            if (reply.GetType() == CThreadMessage::kWork && reply.GetValue() == ticket) {
                fHandOffTicket = 0;
                return;
            }
        }
        if (GetTickMilliseconds() - start >= kAwaitTaskMs) {
            DebugLog("CCaptureFetcher::AwaitTask() time out");
            return;
        }
        SleepMilliseconds(kAwaitPollMs);
    }
}

// Looks once for the reply without waiting. If it is not there yet, readAhead runs a single time
// to use the gap, and only then does the method block, in slices of kHandOffPollMs so that a taken
// ticket or a stop is noticed.
void CCaptureFetcher::AwaitHandOff(const std::function<void()>& readAhead)
{
    const uint64_t ticket = fHandOffTicket.load();
    if (ticket == 0 || fVideoTask == nullptr || fVideoTask->GetReplyQueue() == nullptr)
        return;
    bool waited = false;
    for (;;) {
        CThreadMessage reply;
        const bool got = waited ? fVideoTask->GetReplyQueue()->GetWithTimeout(reply, kHandOffPollMs)
                                : fVideoTask->GetReply(reply, false);
        if (got) {
            if (reply.GetType() == CThreadMessage::kWork && reply.GetValue() == ticket)
                break;
            continue;  // the reply to a block of an earlier frame
        }
        if (!waited && readAhead)
            readAhead();
        // From here on the loop waits on the queue, and readAhead is not called again.
        waited = true;
        if (fHandOffTicket.load() != ticket)
            return;  // the video object took the reply (AwaitTask)
        if (fStopping.load())
            return;  // the block stays outstanding
    }
    fHandOffTicket = 0;
}

// Reads one block of the current frame. True means this frame needs no further call, be it
// finished, failed, suspended or without a target; false asks for another call to read the next
// block.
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
    // Asked of the device once and then kept; a missing or non-positive answer falls back to the
    // maximum.
    if (fVideoBlockSize == 0) {
        int32_t size = 0;
        if (CameraDevice::ReadParameterInt(*device, "Device:MaxBlockSizeLiveView", size) == kVarOK && size > 0)
            fVideoBlockSize = std::min<uint32_t>(uint32_t(size), kMaxVideoBlockSize);
        else
            fVideoBlockSize = kMaxVideoBlockSize;
    }
    // The start of the frame read ahead counts towards its first block.
    uint32_t staged = 0;
    // The staged bytes replace the front of the first block, and the device is then asked only for
    // the rest. With a block size of 65536 the staging buffer holds 49152 bytes, so a full one
    // leaves 16384 to read.
    if (fVideoPosition == 0 && fStagedLength.load() > 0) {
        staged = std::min({fStagedLength.load(), fVideoCapacity, fVideoBlockSize, uint32_t(fStaging.size())});
        std::memcpy(frame, fStaging.data(), staged);
        fVideoPosition = staged;
        fStagedLength = 0;
    }
    // Never past the frame size once known, nor past the buffer.
    uint32_t limit = fVideoCapacity;
    if (fVideoFrameSize != 0)
        limit = std::min(limit, fVideoFrameSize);
    // The comparison keeps the subtraction from wrapping. With a limit of 100000, position 65536
    // and blocks of 65536, 34464 bytes are asked for. If no room is left, the read is skipped and
    // the frame fails as unusable.
    const uint32_t asked = limit > fVideoPosition ? std::min(fVideoBlockSize - staged, limit - fVideoPosition) : 0;
    uint32_t length = asked;
    const CameraDevice::Location location = CameraDevice::MakeLocation(CameraDevice::kVideoMemoryCameraData, fVideoIndex);
    ResultCode result = asked > 0 ? device->ReadData(location, fVideoPosition, frame + fVideoPosition, length)
                                  : CameraDevice::kDeviceImageUnusable;
    if (result == CameraDevice::kDeviceNotAvailable) {
        uint32_t window = kRetryWindowMs;
        int32_t revision = 0;
        // Only bits 8 to 11 of the revision are compared, so 0x213 gets the longer window and
        // 0x113 does not.
        if (CameraDevice::ReadParameterInt(*device, "Device:LinkRevision", revision) == kVarOK &&
            (revision & 0xF00) == 0x200)
            window = kRetryWindowRevision2Ms;
        const uint32_t start = fCamera->GetMilliseconds();
        uint32_t last = start;
        int tries = 1;
        while (result == CameraDevice::kDeviceNotAvailable && fCamera->GetMilliseconds() - start < window) {
            // Measured from the start of the previous try: if that took 4 ms, the sleep is 6 ms;
            // after 10 ms or more there is none.
            const uint32_t since = fCamera->GetMilliseconds() - last;
            if (since < kRetrySpacingMs)
                SleepMilliseconds(kRetrySpacingMs - since);
            last = fCamera->GetMilliseconds();
            // ReadData may have changed the length, so each try starts again from the full
            // request.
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
    // After a retry that failed, the first result other than not available is logged once;
    // exchange clears the flag in the same step.
    if (result != CameraDevice::kDeviceNotAvailable && gRetryFailed.exchange(false))
        DebugLog("ReadVideoBlockFromHardware %d pos=%d %x", int(fVideoIndex), int(fVideoPosition), unsigned(result));
    bool finished = false;
    bool failed = false;
    uint32_t read = 0;
    if (result == CameraDevice::kDeviceDataKindNotAccessible) {
        // The end of the stream.
        fVideoEnded = true;
        DebugLog("CCaptureFetcher::ReadVideoBlockFromHardware() %d ReadData()=0x%x", int(fVideoPosition),
                 unsigned(result));
        // The index moves on here as after a short read. `read` stays 0, so no bytes are added to
        // the frame.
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
        // Caps the reported length at what was asked for, so the positions worked out from it stay
        // within the buffer.
        read = std::min(length, asked);
        if (fVideoPosition == 0 && read >= kMinHeaderRead && IsLiveFrame(frame)) {
            const uint32_t frameSize = Word(frame, 3);
            // A size of zero or one beyond the buffer cannot be read as announced, so the frame is
            // marked and given up.
            if (frameSize > fVideoCapacity || frameSize == 0) {
                DebugLog("Error! CCaptureFetcher::ReadVideoBlockFromHardware() frame of %u bytes in a buffer of %u",
                         unsigned(frameSize), unsigned(fVideoCapacity));
                frame[3] = 'X';
                failed = true;
                finished = true;
            } else {
                fVideoFrameSize = frameSize;
                // One lock spans compare, print and copy, because the last header is shared by the
                // whole process.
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
                     int(fVideoIndex), int(fVideoPosition), int(read));
        }
        if (!failed) {
            const uint32_t end = fVideoPosition + read;
            if (read < asked) {
                // A short read ends the frame; the next frame is in the next block.
                ++fVideoIndex;
                finished = true;
            } else if ((fVideoFrameSize != 0 && end >= fVideoFrameSize) || end >= fVideoCapacity) {
                // Reached when a full read meets the announced size or the end of the buffer. For
                // 150000 bytes in blocks of 65536 that is the third read, of 18928 bytes.
                // fVideoIndex is not advanced on this path.
                finished = true;
            }
        }
    }
    if (failed) {
        EndDevice();
        DebugLog("CCaptureFetcher::ReadVideoBlockFromHardware() %d %d 0x%x", int(fVideoIndex), int(fVideoPosition),
                 unsigned(result));
        // The failed block is not handed off. An earlier block may still be with the video task;
        // StartVideoRead waits for it before the buffer is used again.
        fVideoTarget = nullptr;
        return true;
    }
    // Frames without a header size end with a short read: the start of the next one is read
    // ahead while the video task finishes this one's last block.
    if (fStaging.empty() && !finished && read == fVideoBlockSize && fVideoFrameSize == 0)
        fStaging.resize(size_t(fVideoBlockSize) * 3 / 4 / 2048 * 2048);
    if (fVideoTask != nullptr) {
        // Only one block is outstanding at a time, so the previous reply is awaited before another
        // block is handed over.
        if (fHandOffTicket.load() != 0) {
            AwaitHandOff([&] {
                // Reads ahead only when the frame has ended, a staging buffer exists and its last
                // contents have been used up.
                if (!finished || fStaging.empty() || fStagedLength.load() != 0)
                    return;
                uint32_t ahead = uint32_t(fStaging.size());
                const CameraDevice::Location next =
                    CameraDevice::MakeLocation(CameraDevice::kVideoMemoryCameraData, fVideoIndex);
                // fVideoIndex already points to the next frame after a short read, so this takes
                // that frame's start. On failure nothing is staged and the next frame is read from
                // position 0 as usual.
                if (device->ReadData(next, 0, fStaging.data(), ahead) == kVarOK)
                    fStagedLength = std::min<uint32_t>(ahead, uint32_t(fStaging.size()));
            });
            // Moves past the block handed over before, so the next one starts where that ended.
            fVideoHanded += fHandOffLength;
        }
        if (!finished) {
            const uint32_t end = fVideoPosition + read;
            // Covers all bytes from the end of the last hand-off, staged ones included. With
            // blocks of 65536 the second hand-off starts at 65536 and is 65536 long.
            fHandOffLength = end - fVideoHanded;
            fHandOffTicket = fVideoTask->HandOff({fVideoObject, frame + fVideoHanded, fHandOffLength});
            fVideoPosition = end;
            EndDevice();
            return false;
        }
    }
    fVideoPosition += read;
    EndDevice();
    // Clearing the target ends the frame for IsReadingVideo, and the positions go back to 0 for
    // the next one.
    if (finished) {
        fVideoPosition = 0;
        fVideoHanded = 0;
        fVideoTarget = nullptr;
    }
    return finished;
}

}  // namespace CameraControl
