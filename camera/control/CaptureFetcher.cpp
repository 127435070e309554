/*
 * Fetches announced captures from the camera device and keeps them by id until they are processed
 * and deleted. ImageDetectorLambda queues an announced image and posts the fetch task if it is
 * idle. FetchCapture takes the oldest queued image and streams it through CSink, which calls
 * SetCaptureHeader once and then FetchCaptureData for the blocks. fMutex guards the captures and
 * is taken again by nested calls on the same thread, so it must be recursive. fPendingMutex guards
 * the queue, and fMutex is not taken under it; fFetchMutex makes the idle test and the post one
 * step.
 */
#include "camera/control/CaptureFetcher.h"

#include "camera/control/BurstTimer.h"
#include "camera/control/Camera.h"
#include "camera/control/CaptureManager.h"
#include "camera/control/TaskCaptureFetcher.h"
#include "camera/device/CameraDevicePixelRead.h"
#include "camera/device/CameraParameter.h"
#include "core/codecs/TaskCaptureDecompressor.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Mutex.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/SystemUtilities.h"
#include "core/foundation/TaskManager.h"
#include "core/foundation/ThreadMessage.h"
#include "core/foundation/TimeLine.h"
#include "core/image/PreviewDecimator.h"
#include "core/rawfile/KeltraPicture.h"
#include "core/records/Preferences.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace CameraControl {

namespace {

using CameraDevice::kDeviceBusy;
using CameraDevice::kDeviceFailed;
using CameraDevice::kDeviceImageUnusable;
using CameraDevice::kDeviceInvalidArgument;

// StopTask passes ten times these three values to StopThread: 10000 for the fetch task and 1000
// each for the decompressor and the video task.
constexpr uint32_t kFetchQuitPollMs = 1000;
constexpr uint32_t kDecompressorQuitPollMs = 100;
constexpr uint32_t kVideoQuitPollMs = 100;
constexpr uint32_t kMoreCapturesAfterMs = 5000;

CCaptureFetcher::tFreePagesQuery& FreePagesQuery()
{
    static CCaptureFetcher::tFreePagesQuery query;
    return query;
}

// An installed query replaces the system's figure entirely. Otherwise 1,000,000 free bytes with
// pages of 4096 give 244. No value means the amount is unknown, which CanFetch does not take as a
// shortage.
std::optional<uint64_t> FreePages()
{
    if (const CCaptureFetcher::tFreePagesQuery& query = FreePagesQuery())
        return query();
    const double bytes = GetAvailableMemory();
    const long page = sysconf(_SC_PAGESIZE);
    // Written as a negated comparison so that a NaN is refused as well as a negative amount.
    if (!(bytes >= 0) || page <= 0)
        return std::nullopt;
    return uint64_t(bytes / double(page));
}

// Shot codes hold the index and the count as one hexadecimal digit each, so a group has at most 15
// shots. 'B' gives 11, and any other character gives -1.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool CodeIs(const std::array<char, 4>& code, const char* text)
{
    // The code need not end in a zero character; the limit of 4 keeps the comparison inside the
    // array. For a text of three letters the fourth character has to be zero to match.
    return std::strncmp(code.data(), text, 4) == 0;
}

std::string CodeText(const std::array<char, 4>& code)
{
    return std::string(code.data(), strnlen(code.data(), code.size()));
}

// A raw capture or one shot of a group ("M" index "/" count).
bool IsCaptureCode(const std::array<char, 4>& code)
{
    return CodeIs(code, "3FR") || CodeIs(code, "mem") || code[0] == 'M';
}

constexpr uint32_t kPreferredPreviewFromWidth = 4000;
constexpr uint32_t kMinBlockPreviewDecimation = 4;

// The decimation of the preview built from the raw blocks of a width x height image. It aims
// at the header's preview width; from 4000 pixels wide, when preferences exist, at their
// preview size T instead: the longer side L is divided by the whole factor f (n = L / T or
// n + 1) whose result lies nearer T, the width aimed at being (2W - 2) / (2f - 1).
uint32_t BlockPreviewDecimation(uint32_t width, uint32_t height, uint32_t headerPreviewWidth)
{
    // For 8000 x 6000 and T = 1500, n is 5: 8000 / 5 lies 100 above T and 8000 / 6 lies 167 below,
    // so f = 5. The target is 15998 / 9 = 1777, and the last line gives (8000 + 1776) / 1777 = 5
    // again.
    uint32_t target = headerPreviewWidth;
    if (width >= kPreferredPreviewFromWidth) {
        if (const std::shared_ptr<CPreferences> preferences = GetPreferences()) {
            const int64_t t = preferences->GetPreviewSizePixels();
            const int64_t l = std::max(width, height);
            if (t > 0) {
                const int64_t n = std::max<int64_t>(1, l / t);
                // At equal distances the larger factor wins, which gives the smaller preview.
                const int64_t f = l / n - t < t - l / (n + 1) ? n : n + 1;
                target = uint32_t((2 * int64_t(width) - 2) / (2 * f - 1));
            }
        }
    }
    // Also keeps the division below from dividing by zero when the header names no preview width.
    if (target == 0)
        return kMinBlockPreviewDecimation;
    // Rounds up so the preview is not wider than aimed at: 3000 pixels at a target of 640 give 5,
    // not 4. Small images still get at least the minimum factor.
    return std::max(kMinBlockPreviewDecimation, (width + target - 1) / target);
}

// Holds a mutex for the length of a scope, so every early return releases it. A null mutex is
// accepted and then nothing is locked.
class CMutexHold {
public:
    explicit CMutexHold(CXMutex* mutex) : fMutex(mutex)
    {
        if (fMutex != nullptr)
            fMutex->Lock(true);
    }
    ~CMutexHold()
    {
        if (fMutex != nullptr)
            fMutex->Unlock();
    }
    CMutexHold(const CMutexHold&) = delete;
    CMutexHold& operator=(const CMutexHold&) = delete;

private:
    CXMutex* fMutex;
};

// Posts quit to a task and waits for its thread to end.
void StopTask(const std::shared_ptr<CTask>& task, CTaskManager* manager, uint32_t pollMs)
{
    if (task == nullptr)
        return;
    // Quit is posted before StopThread waits, so the thread can finish its current message and
    // leave by itself.
    task->PostCommand(CThreadMessage(CThreadMessage::kQuit));
    task->StopThread(pollMs * 10);
    if (manager != nullptr && task->GetId() != 0)
        manager->RemoveTask(task->GetId());
}

}  // namespace

void CCaptureFetcher::SetFreePagesQuery(tFreePagesQuery query)
{
    FreePagesQuery() = std::move(query);
}

// The request carries its inputs in the parameter's name: newest 12 and an estimate of 500 ask for
// "Device:CurrentImages,12,500". If the read fails, the result is 0 and the caller's estimate
// stays.
int32_t CCaptureFetcher::ReadCurrentImages(CameraDevice::CCameraDevice& device, uint32_t newest, uint32_t& estimateMs)
{
    const std::string name = "Device:CurrentImages," + std::to_string(newest) + "," + std::to_string(estimateMs);
    CameraDevice::sCameraParameter value;
    if (device.ReadParameter(name, value) != kVarOK)
        return 0;
    int32_t images = 0;
    // A missing, unreadable or negative count is taken as 0, so the caller can add it without
    // checking.
    if (value.values.empty() || CameraDevice::ConvertParameterToInt(value.values[0], value.type, images) != kVarOK ||
        images < 0)
        images = 0;
    int32_t estimate = 0;
    // The estimate is the third value. It replaces the caller's figure only when it is present and
    // not negative.
    if (value.values.size() >= 3 &&
        CameraDevice::ConvertParameterToInt(value.values[2], value.type, estimate) == kVarOK && estimate >= 0)
        estimateMs = uint32_t(estimate);
    return images;
}

void CCaptureFetcher::ShowFetchProgress()
{
    ICaptureProgressSink* progress = fProgress.load();
    if (progress == nullptr)
        return;
    // Starting from 0 counts every complete capture held and leaves the highest of their ids in
    // newest, which the device then gets as its starting point.
    uint32_t newest = 0;
    int32_t count = int32_t(CountReceivedAfter(newest));
    uint32_t estimate = kProgressEstimateMs;
    if (CameraDevice::CCameraDevicePixelRead* device = BeginDevice("FetchCaptureData")) {
        count += ReadCurrentImages(*device, newest, estimate);
        EndDevice();
    }
    // Milliseconds are rounded up to seconds: 2100 shows as 3 and 2000 as 2.
    progress->ShowCaptureProgress(1, count, (estimate + 999) / 1000);
}

// The sink of one capture read: the first block is the header unless a header is held (then
// every block is image data); blocks that the device sends again are skipped as far as they
// were consumed. A failure is kept: the device goes on, the rest of the capture is dropped.
class CCaptureFetcher::CSink {
public:
    CSink(CCaptureFetcher& fetcher, uint32_t id, uint32_t index, uint32_t count, bool headerHeld, bool prefetch)
        : fFetcher(fetcher), fId(id), fIndex(index), fCount(count), fHeaderHeld(headerHeld), fPrefetch(prefetch)
    {
    }

    // Offsets arrive counted from the start of the stream, header included, and are passed on
    // counted from fDataStart. The first failure is kept in fResult, and later blocks are then
    // refused without being looked at.
    int Block(const uint8_t* data, uint32_t offset64, uint32_t length, bool last)
    {
        if (fResult != kVarOK)
            return -1;
        const uint64_t offset = offset64;
        ResultCode result = kVarOK;
        if (!fHeaderHeld && !fHeaderSeen) {
            // The header has to arrive whole in one block at offset 0; a stream that opens
            // otherwise cannot be interpreted.
            if (offset != 0 || length == 0) {
                DebugLog("Error! CCaptureFetcher::FetchCaptureSink(%u) first block at %llu of %u bytes: no header",
                         unsigned(fId), (unsigned long long)offset, unsigned(length));
                result = kDeviceImageUnusable;
            } else {
                fHeaderSeen = true;
                fHeaderLength = length;
                fDataStart = length;
                fConsumed = length;
                result = fFetcher.SetCaptureHeader(fId, data, length, false, fIndex, fCount);
                // The capture's data open with the second area (the top-black block) when it
                // has one. A device that ends the header at the image's strip sends that block
                // as the header's last bytes: it goes to the data, whose offsets count from it.
                const uint32_t lead = result == kVarOK ? fFetcher.SecondAreaEndingHeader(fId, length) : 0;
                // With a header block of 5000 bytes whose last 2000 are that area, fDataStart
                // becomes 3000. The area is stored at data offset 0, and the stream block at 5000
                // then lands at data offset 2000.
                if (lead > 0) {
                    fDataStart = length - lead;
                    result = fFetcher.FetchCaptureData(fId, data + fDataStart, 0, lead, last);
                } else if (result == kVarOK && last) {
                    // When the header was the only block, an empty last block still has to close
                    // the capture.
                    result = fFetcher.FetchCaptureData(fId, data, 0, 0, true);
                }
            }
        } else {
            // A header read ahead is already stored. The call without bytes only sets the group
            // position, the dump and the decompressor, and fGroupSet keeps a repeated first block
            // from doing it again.
            if (fHeaderHeld && !fGroupSet && offset == 0) {
                fGroupSet = true;
                result = fFetcher.SetCaptureHeader(fId, nullptr, 0, false, fIndex, fCount);
            }
            const uint64_t end = offset + length;
            if (result != kVarOK) {
            } else if (offset > fConsumed) {
                // The missing bytes could not be put in later, as the data are stored strictly in
                // order.
                DebugLog("Error! CCaptureFetcher::FetchCaptureSink(%u) block at %llu leaves a gap after %llu",
                         unsigned(fId), (unsigned long long)offset, (unsigned long long)fConsumed);
                result = kDeviceImageUnusable;
            } else if (end <= fConsumed) {
                // Wholly consumed already: only its last flag counts.
                if (last)
                    result = fFetcher.FetchCaptureData(fId, data, fConsumed - fDataStart, 0, true);
            } else {
                // With 5000 bytes consumed, a block covering 4000 to 7000 loses its first 1000
                // bytes. The other 2000 are stored, and the consumed count becomes 7000.
                const uint64_t skip = fConsumed - offset;
                result = fFetcher.FetchCaptureData(fId, data + skip, fConsumed - fDataStart,
                                                   uint32_t(length - skip), last);
                fConsumed = end;
            }
        }
        // The length of this capture's own header serves as the read size for the next one, so
        // nothing is read ahead when this header was itself held already.
        if (result == kVarOK && fPrefetch && fHeaderLength > 0)
            result = Prefetch();
        if (result != kVarOK) {
            fResult = result;
            // NextFailedCapture reads fFailedId under the same mutex. It covers failures that
            // leave no capture in the map, such as a refused header.
            CMutexHold hold(fFetcher.fMutex.get());
            fFetcher.fFailedId = fId;
            return -1;
        }
        return 0;
    }

    ResultCode Result() const { return fResult; }

private:
    // Reads the header of the next announced capture while this one streams (one per block).
    ResultCode Prefetch()
    {
        if (fNextPrefetch == 0)
            fNextPrefetch = fId + 1;
        // Only announced captures are read ahead. The limit is read anew for each block, so
        // captures announced during this transfer are included.
        if (fNextPrefetch > fFetcher.fLastAnnouncedId.load())
            return kVarOK;
        CameraDevice::CCameraDevicePixelRead* device = fFetcher.BeginDevice("FetchCaptureP");
        if (device == nullptr)
            return kVarOK;
        // Moves on before the read, so an id whose header cannot be read is tried once per
        // transfer and not with every block.
        const uint32_t id = fNextPrefetch++;
        std::vector<uint8_t> header(fHeaderLength);
        uint32_t length = uint32_t(header.size());
        const ResultCode read =
            device->ReadData(CameraDevice::MakeLocation(CameraDevice::kImageMemoryCameraData, id), 0, header.data(),
                             length);
        fFetcher.EndDevice();
        if (read != kVarOK) {
            std::fprintf(stderr, "FetchCaptureP %d %d hrr=0x%x %c\n", int(id), int(fHeaderLength), unsigned(read),
                         'F');
            return kVarOK;  // the header is read with its capture instead
        }
        length = std::min<uint32_t>(length, uint32_t(header.size()));
        uint32_t index = 0, count = 0;
        // Mode -1 lets the header's own preview id decide whether the capture keeps its preview.
        const bool added = fFetcher.AddHeader(header.data(), length, -1, index, count);
        if (added) {
            CMutexHold hold(fFetcher.fMutex.get());
            // Found only when the header really carried the id asked for. The mark makes
            // FetchCapture treat all blocks of that capture as image data later.
            if (sCaptureState* state = fFetcher.StateOf(id))
                state->headerComplete = true;
        }
        std::fprintf(stderr, "FetchCaptureP %d %d %d\n", int(id), int(fHeaderLength), int(length));
        return kVarOK;
    }

    CCaptureFetcher& fFetcher;
    uint32_t fId;
    uint32_t fIndex;
    uint32_t fCount;
    bool fHeaderHeld;
    bool fPrefetch;
    bool fHeaderSeen = false;
    bool fGroupSet = false;
    uint64_t fHeaderLength = 0;
    uint64_t fDataStart = 0;  // the stream offset of the capture data's first byte
    uint64_t fConsumed = 0;   // stream bytes consumed so far
    uint32_t fNextPrefetch = 0;
    ResultCode fResult = kVarOK;
};

CCaptureFetcher::CCaptureFetcher(CCamera* camera, CTaskManager* taskManager, int32_t value)
    : fCamera(camera), fTaskManager(taskManager)
{
    static_cast<void>(value);
    // A task that cannot be started is set back to null, and the code that uses it copes with
    // that: PostFetch returns false and compressed data are kept as they come. Without a task
    // manager only the mutexes are made.
    if (fTaskManager != nullptr) {
        fMutex = fTaskManager->CreateMutex();
        fPendingMutex = fTaskManager->CreateMutex();
        fFetchMutex = fTaskManager->CreateMutex();
        fFetchTask = std::make_shared<CTaskCaptureFetcher>(this);
        if (fTaskManager->AddTask(fFetchTask) == 0) {
            DebugLog("Error! CCaptureFetcher the fetch task could not be started");
            fFetchTask.reset();
        }
        fDecompressorTask = std::make_shared<CTaskCaptureDecompressor>();
        if (fTaskManager->AddTask(fDecompressorTask) == 0) {
            DebugLog("Error! CCaptureFetcher the decompressor task could not be started");
            fDecompressorTask.reset();
        }
        fVideoTask = std::make_shared<CTaskVideo>();
        if (fTaskManager->AddTask(fVideoTask) == 0) {
            DebugLog("Error! CCaptureFetcher the video task could not be started");
            fVideoTask.reset();
        }
    } else {
        fMutex = CMutexMac::Create();
        fPendingMutex = CMutexMac::Create();
        fFetchMutex = CMutexMac::Create();
    }
}

void CCaptureFetcher::StopTasks()
{
    // Set before the tasks are stopped, so that CanFetch refuses new fetches meanwhile. The
    // exchange lets just one caller do the stopping, also when the destructor calls SetStop again.
    // The decompressor is left running for the captures that still wait for it.
    fStopping = true;
    if (fTasksStopped.exchange(true))
        return;
    // The tasks stay allocated until the fetcher goes: other threads may still post to them.
    StopTask(fFetchTask, fTaskManager, kFetchQuitPollMs);
    StopTask(fVideoTask, fTaskManager, kVideoQuitPollMs);
}

void CCaptureFetcher::SetStop()
{
    ::CCaptureFetcher::SetStop();
    StopTasks();
}

CCaptureFetcher::~CCaptureFetcher()
{
    // The fetch and video threads end first, so no transfer adds to the captures while they are
    // cleared.
    SetStop();
    fFetchTask.reset();
    fVideoTask.reset();
    {
        CMutexHold hold(fMutex.get());
        CloseDump();
        fReadCache = nullptr;
        fCaptures.clear();  // collects pending decompressor jobs first
    }
    // Stopped last: clearing the captures waits for replies from this task's thread, which would
    // not come once it had ended.
    StopTask(fDecompressorTask, fTaskManager, kDecompressorQuitPollMs);
    fDecompressorTask.reset();
}

// Null means there is no camera or no device to use. A result that is not null has to be matched
// by one EndDevice, and the pointer should not be used after that.
CameraDevice::CCameraDevicePixelRead* CCaptureFetcher::BeginDevice(const char* operation)
{
    return fCamera != nullptr ? fCamera->BeginDeviceUse(operation) : nullptr;
}

void CCaptureFetcher::EndDevice()
{
    if (fCamera != nullptr)
        fCamera->EndDeviceUse();
}

bool CCaptureFetcher::ReadDeviceInt(const char* name, int32_t& value)
{
    CameraDevice::CCameraDevicePixelRead* device = BeginDevice(name);
    if (device == nullptr)
        return false;
    const ResultCode result = CameraDevice::ReadParameterInt(*device, std::string("Device:") + name, value);
    EndDevice();
    return result == kVarOK;
}

bool CCaptureFetcher::HasDevice()
{
    CameraDevice::CCameraDevicePixelRead* device = BeginDevice("HasDevice");
    if (device != nullptr)
        EndDevice();
    return device != nullptr;
}

// Drops what belongs to the previous device: queued images, ids, video state, the dump and the
// spare buffer. Ids of two devices must not be compared, hence the zeros. Captures already in the
// map stay and can still be read.
void CCaptureFetcher::DeviceChanged()
{
    fLastAnnouncedId = 0;
    fSuspended = false;
    fDeviceError = false;
    fVideoTarget = nullptr;
    fVideoRequested = false;
    fVideoValue = 0;
    fVideoBlockSize = 0;
    fStagedLength = 0;
    {
        CMutexHold hold(fMutex.get());
        CloseDump();
    }
    {
        CMutexHold hold(fPendingMutex.get());
        fPendingImages.clear();
    }
    fLastFetchEnd = 0;
    fLastFetchedId = 0;
    {
        // The pool has its own mutex because CCaptureData takes buffers from it and returns them.
        std::lock_guard<std::mutex> lock(fScratch.mutex);
        fScratch.buffer.Reset();
        fScratch.size = 0;
    }
    // Announcements arrive only after this registration, so the method must run for every new
    // device. The gains are marked as not loaded and are read again at its first image.
    if (CameraDevice::CCameraDevicePixelRead* device = BeginDevice("DeviceChanged")) {
        fGainsLoaded = false;
        device->SetImageCallback(
            [this](CameraDevice::sCameraDeviceImage image) { return ImageDetectorLambda(image); },
            CameraDevice::kAnyImageCallback);
        EndDevice();
    }
}

bool CCaptureFetcher::FetchTaskIdle()
{
    // Only looks at the flag. IsBusy also takes the task's finished reply, which is what clears
    // it.
    return !fBusy.load();
}

bool CCaptureFetcher::PostFetch(uint32_t id, uint64_t value)
{
    if (fFetchTask == nullptr)
        return false;
    CThreadMessage message(CThreadMessage::kWork);
    message.SetValue(value);
    message.object = id;
    // Set before posting: set afterwards, it could overwrite the false that a quick reply has
    // already brought about.
    fBusy = true;
    fFetchTask->PostCommand(message);
    return true;
}

// Polls without waiting. A work reply ends the busy state; a reply of another type is taken from
// the queue and leaves the state as it was.
bool CCaptureFetcher::IsBusy()
{
    if (fBusy.load() && fFetchTask != nullptr) {
        CThreadMessage reply;
        if (fFetchTask->GetReply(reply, false) && reply.GetType() == CThreadMessage::kWork)
            fBusy = false;
    }
    return fBusy.load();
}

int32_t CCaptureFetcher::GetPendingCount()
{
    CMutexHold hold(fPendingMutex.get());
    return int32_t(fPendingImages.size());
}

bool CCaptureFetcher::CanFetch()
{
    // Counts only captures that hold a buffer or a stream. Those of which just a header was read
    // ahead take little memory and do not count.
    uint32_t held = 0;
    {
        CMutexHold hold(fMutex.get());
        for (const auto& [id, state] : fCaptures) {
            if (state.data != nullptr && (state.data->GetBuffer() != nullptr || state.data->UsesStream()))
                ++held;
        }
    }
    // Memory is checked only beyond this number of held captures, so a few captures can be fetched
    // however low the free pages are. An unknown amount does not stop the fetch.
    if (held > kHeldCapturesBeforeMemoryCheck) {
        const std::optional<uint64_t> pages = FreePages();
        if (pages && *pages < kMinFreePages)
            return false;
    }
    return !fStopping.load() && !IsStopped();
}

bool CCaptureFetcher::CanDecompress()
{
    // The debug value overrides the limit; 0, negative or NaN falls back to 8.
    double max = GetDebugValue("maxcfdeccompress");
    if (!(max > 0))
        max = 8;
    // Counts every capture in the map, including the one being set up. With the limit at 8, seven
    // captures still allow decompression and eight do not; the data are then stored compressed.
    const uint32_t count = CaptureCount(true);
    if (GetDebugValue("capturetiming") > 0)
        DebugTrace("CCaptureFetcher %d captures (max %d)", int(count), int(max));
    return double(count) < max;
}

// Runs as the device's callback for an announced image. It queues the image, then posts a fetch if
// the task is idle. While the task is busy it only raises fLastAnnouncedId, which Prefetch and
// MoreCaptures look at. True means a fetch was posted or, for a preview announced while busy, that
// the id was raised.
bool CCaptureFetcher::ImageDetectorLambda(const CameraDevice::sCameraDeviceImage& image)
{
    sPendingImage pending{image.kind, image.index, image.size, image.tag};
    if (fCamera != nullptr) {
        if (CBurstTimer* timer = fCamera->GetBurstTimer())
            timer->Mark(pending.id, CBurstTimer::kDetected);
    }
    // Loaded here so that the gains are normally there before the first block of the capture needs
    // them for its preview.
    if (!fGainsLoaded.load())
        LoadGains();
    const std::string code = CodeText(pending.code);
    const uint32_t heldCount = CaptureCount(true);  // before the queue's lock: fMutex is never taken under it
    {
        CMutexHold hold(fPendingMutex.get());
        // An error notice rather than an image, so it is not queued. With captures held, or no
        // device, only the flag is set; otherwise the device's capture hold is released.
        if (CodeIs(pending.code, "ERR") && pending.id == 0) {
            const bool held = heldCount > 0;
            CameraDevice::CCameraDevicePixelRead* device = BeginDevice("ImageDetectorLambda");
            if (held || device == nullptr) {
                fDeviceError = true;
            } else {
                device->UnlockCapture(-1);
            }
            if (device != nullptr)
                EndDevice();
            return false;
        }
        fDeviceError = false;
        // Image and kind together identify an announcement, so the same id may be queued once per
        // kind.
        const bool queued = std::any_of(fPendingImages.begin(), fPendingImages.end(), [&](const sPendingImage& p) {
            return p.kind == pending.kind && p.id == pending.id;
        });
        if (queued) {
            DebugLog("Frame %d not pushed %c%c", int(pending.id), pending.code[0], pending.code[1]);
        } else {
            fPendingImages.push_back(pending);
            // fShadowCount keeps counting and its remainder picks the slot, so a full table
            // overwrites its oldest entry. The table only serves the log of announcement and fetch
            // times.
            fShadow[fShadowCount % kShadowSize] = {pending.id, GetTickMilliseconds(), 0};
            ++fShadowCount;
        }
    }
    // Testing for idle and posting happen under one lock, so an announcement and FetchIfStopped
    // cannot both see an idle task and post twice.
    CMutexHold hold(fFetchMutex.get());
    if (!FetchTaskIdle()) {
        if (CodeIs(pending.code, "prv")) {
            bool raised = false;
            // A preview raises the id only while there is room for another capture. A raw capture
            // further down raises it without that test.
            if (pending.id > fLastAnnouncedId.load() && CanFetch()) {
                fLastAnnouncedId = pending.id;
                raised = true;
            }
            std::fprintf(stderr, "ImageDetectorLambda(%s %u) prv %c %u\n", code.c_str(), unsigned(pending.id),
                         raised ? 'T' : 'F', unsigned(fLastAnnouncedId.load()));
            return raised;
        }
        std::fprintf(stderr, "ImageDetectorLambda(%s %u %u) %u\n", code.c_str(), unsigned(pending.id),
                     unsigned(pending.size), unsigned(fLastAnnouncedId.load()));
        if (IsCaptureCode(pending.code) && pending.id > fLastAnnouncedId.load())
            fLastAnnouncedId = pending.id;
        return false;
    }
    bool posted = false;
    if (CanFetch()) {
        // A fetch of captures must not find a video target left over from KickFetch.
        fVideoTarget = nullptr;
        // The kind goes through 32 bits first, so a negative one does not fill the upper half of
        // the 64-bit value.
        posted = PostFetch(pending.id, uint64_t(uint32_t(pending.kind)));
        if (pending.id > fLastAnnouncedId.load())
            fLastAnnouncedId = pending.id;
    }
    std::fprintf(stderr, "ImageDetectorLambda(%s %u) %u fetch %c %u\n", code.c_str(), unsigned(pending.id),
                 unsigned(pending.size), posted ? 'T' : 'F', unsigned(fLastAnnouncedId.load()));
    return posted;
}

void CCaptureFetcher::LoadGains()
{
    // Neutral gains that stay in force when no record is found.
    double gains[3] = {1.0, 1.0, 1.0};
    uint16_t values[3] = {};
    uint32_t bits = 0;
    const sCameraCalibration* holder = fCamera != nullptr ? fCamera->GetCalibrationHolder() : nullptr;
    const bool found = holder != nullptr && holder->calibration != nullptr &&
                       holder->calibration->GetColorRecordGains(values, bits);
    if (found) {
        // A unit of 2^11 to 2^15; any other bit count means the values are in 1/32768.
        const double unit = bits >= 11 && bits <= 15 ? double(1u << bits) : 32768.0;
        for (int i = 0; i < 3; ++i)
            gains[i] = values[i] / unit;
    }
    {
        // A mutex of its own, as FeedBlockPreview reads the gains on the fetching side while this
        // runs in the device's callback.
        std::lock_guard<std::mutex> lock(fGainsMutex);
        std::copy(gains, gains + 3, fGains);
    }
    // Without a colour record the gains stay 1.0 and are looked for again at the next image.
    if (found)
        fGainsLoaded = true;
}

// The lowest id, which need not be the front of the queue, since the queue keeps the order of
// arrival. -1 means the queue is empty.
int64_t CCaptureFetcher::FirstPendingImage()
{
    CMutexHold hold(fPendingMutex.get());
    int64_t lowest = -1;
    for (const sPendingImage& p : fPendingImages) {
        if (lowest < 0 || p.id < lowest)
            lowest = p.id;
    }
    return lowest;
}

// Oldest by arrival, not by id. The caller holds fPendingMutex.
std::optional<CCaptureFetcher::sPendingImage> CCaptureFetcher::TakeOldest(std::deque<sPendingImage>& queue)
{
    if (queue.empty())
        return std::nullopt;
    sPendingImage oldest = queue.front();
    queue.pop_front();
    return oldest;
}

void CCaptureFetcher::StampShadow(uint32_t id, const char* operation)
{
    bool found = false;
    // Until the table is full only the first fShadowCount slots hold entries. An id that was
    // overwritten since is just logged as not found.
    const uint32_t entries = std::min(fShadowCount, kShadowSize);
    for (uint32_t i = 0; i < entries; ++i) {
        if (fShadow[i].id == id) {
            fShadow[i].fetched = GetTickMilliseconds();
            found = true;
            break;
        }
    }
    if (!found)
        DebugLog("%s(%u) %u Not found in shadow", operation, unsigned(id), unsigned(id));
}

// Fetches the oldest queued image, whose id may differ from the requested one; the id really
// fetched is returned, or 0 on failure. The device hold is taken before the queue is touched, so
// an image stays queued while the device is busy.
uint32_t CCaptureFetcher::FetchCapture(uint32_t requested)
{
    CameraDevice::CCameraDevicePixelRead* device = fSuspended.load() ? nullptr : BeginDevice("FetchCapture");
    uint32_t id = requested;
    // FetchDone later marks the capture with this id. Setting fLastFetchEnd to 0 keeps
    // MoreCaptures from asking for another fetch while this one runs.
    fFetchingId = id;
    fLastFetchEnd = 0;
    ResultCode result = kVarOK;
    bool locked = false;
    if (device == nullptr) {
        result = kDeviceFailed;
    } else if (device->LockCapture(true)) {
        // The device answers whether it is busy (held by another fetch, or streaming live
        // video); when it is not, the call has taken the hold.
        result = kDeviceBusy;
    } else {
        locked = true;
    }
    std::optional<sPendingImage> image;
    bool nothingQueued = false;
    if (result == kVarOK) {
        CMutexHold hold(fPendingMutex.get());
        // The image leaves the queue here, before it is read, and a failed read does not put it
        // back.
        image = TakeOldest(fPendingImages);
        if (!image) {
            DebugLog("FetchCapture(%u) Nothing %p", unsigned(requested), static_cast<void*>(device));
            result = kDeviceInvalidArgument;
            nothingQueued = true;
        } else {
            id = image->id;
            fFetchingId = id;
            StampShadow(id, "FetchCapture");
            DebugLog("FetchCapture(%u) Shadow %u", unsigned(id), unsigned(fShadowCount));
            for (uint32_t i = 0; i < std::min(fShadowCount, kShadowSize); ++i)
                DebugLog("%u: %u %u %u", unsigned(i), unsigned(fShadow[i].id), unsigned(fShadow[i].announced),
                         unsigned(fShadow[i].fetched));
        }
    }
    if (result == kVarOK) {
        bool headerHeld = false;
        {
            CMutexHold hold(fMutex.get());
            const sCaptureState* state = StateOf(id);
            // True when Prefetch has stored this header already; the sink then expects no header
            // block.
            headerHeld = state != nullptr && state->headerComplete;
        }
        std::fprintf(stderr, "FetchCapture(%u) %d 0x%x %s\n", unsigned(id), int(image->kind), unsigned(image->size),
                     headerHeld ? "Hdr" : CodeText(image->code).c_str());
        // Headers of the captures that follow are read ahead only on a device that says so.
        bool prefetch = false;
        if (CameraDevice::ReadParameterBool(*device, "Device:PreFetchHeaders", prefetch) != kVarOK)
            prefetch = false;
        uint32_t index = 0, count = 0;
        // "M2/4" is index 2 of 4 shots. "M4/4" is refused, because indexes start at 0 and must
        // stay below the count.
        if (image->code[0] == 'M') {
            const int i = HexDigit(image->code[1]);
            const int n = HexDigit(image->code[3]);
            if (i < 0 || n < 0 || image->code[2] != '/' || i >= n) {
                DebugLog("Error! FetchCapture(%u) shot code %s is not an index below a count", unsigned(id),
                         CodeText(image->code).c_str());
                result = kDeviceInvalidArgument;
                CMutexHold hold(fMutex.get());
                fFailedId = id;
            } else {
                index = uint32_t(i);
                count = uint32_t(n);
            }
        }
        if (result == kVarOK) {
            fLastFetchedId = id;
            // The callback refers to this sink on the stack, so it must not be called once
            // ReadImageData has returned.
            CSink sink(*this, id, index, count, headerHeld, prefetch);
            CameraDevice::sCameraDeviceImage deviceImage;
            deviceImage.kind = image->kind;
            deviceImage.index = image->id;
            deviceImage.size = image->size;
            deviceImage.state = 3;
            deviceImage.tag = image->code;
            result = device->ReadImageData(
                [&sink](const uint8_t* data, uint32_t offset, uint32_t length, bool last) {
                    return sink.Block(data, offset, length, last);
                },
                {}, deviceImage);
            // The device may finish normally although the sink refused a block, so the sink's own
            // result decides.
            if (result == kVarOK)
                result = sink.Result();
        }
    }
    // Released only if the hold was taken above; on a busy device it belongs to someone else. It
    // comes before EndDevice, which ends the right to use the pointer.
    if (locked)
        device->UnlockCapture(0);
    if (device != nullptr)
        EndDevice();
    std::fprintf(stderr, "FetchCapture(%u) Done %d 0x%x\n", unsigned(id), int(id), unsigned(result));
    if (result != kVarOK) {
        CMutexHold hold(fMutex.get());
        // ReadCaptureData looks the capture up again instead of using the remembered pointer.
        fReadCache = nullptr;
        // With nothing queued no read was made: a capture held under the requested id is
        // left as it is rather than marked failed.
        if (nothingQueued) {
            DebugLog("FetchCapture(%u) nothing fetched 0x%x", unsigned(id), unsigned(result));
        } else if (sCaptureState* state = StateOf(id)) {
            state->failed = true;
            if (state->data != nullptr)
                state->data->fFetchFailed = true;
            DebugLog("FetchCapture(%u) failed 0x%x", unsigned(id), unsigned(result));
        } else {
            DebugLog("FetchCapture(%u) not found failed 0x%x", unsigned(id), unsigned(result));
        }
    }
    // At least 1, because 0 tells MoreCaptures that no finished fetch is known.
    fLastFetchEnd = std::max<uint32_t>(1, GetTickMilliseconds());
    return result == kVarOK ? id : 0;
}

// Discards the oldest queued image: the same hold and queue steps as FetchCapture, but the device
// is told to delete the image. Captures already held are not touched. Returns the id removed, or
// 0.
uint32_t CCaptureFetcher::UnFetchCapture(uint32_t requested)
{
    CameraDevice::CCameraDevicePixelRead* device = fSuspended.load() ? nullptr : BeginDevice("UnFetchCapture");
    uint32_t id = requested;
    ResultCode result = kVarOK;
    bool locked = false;
    if (device == nullptr) {
        result = kDeviceFailed;
    } else if (device->LockCapture(true)) {
        result = kDeviceBusy;
    } else {
        locked = true;
    }
    std::optional<sPendingImage> image;
    if (result == kVarOK) {
        CMutexHold hold(fPendingMutex.get());
        image = TakeOldest(fPendingImages);
        if (!image) {
            DebugLog("UnFetchCapture(%u) Nothing %p", unsigned(requested), static_cast<void*>(device));
            result = kDeviceInvalidArgument;
        } else {
            id = image->id;
            StampShadow(id, "UnFetchCapture");
        }
    }
    if (result == kVarOK) {
        CameraDevice::sCameraDeviceImage deviceImage;
        deviceImage.kind = image->kind;
        deviceImage.index = image->id;
        deviceImage.size = image->size;
        deviceImage.state = 3;
        deviceImage.tag = image->code;
        result = device->DeleteImageData(deviceImage);
    }
    if (locked)
        device->UnlockCapture(0);
    if (device != nullptr)
        EndDevice();
    std::fprintf(stderr, "UnFetchCapture(%u) %d 0x%x\n", unsigned(id), int(id), unsigned(result));
    return result == kVarOK ? id : 0;
}

void CCaptureFetcher::FetchDone()
{
    CMutexHold hold(fMutex.get());
    // Marks the capture as fetched whether or not the read succeeded; failures are kept in a
    // separate flag. -1 means no fetch is under way.
    if (fFetchingId >= 0) {
        if (sCaptureState* state = StateOf(uint32_t(fFetchingId)))
            state->fetched = true;
    }
    fFetchingId = -1;
}

// Takes no lock: the caller holds fMutex. The pointer stays valid while other captures are added,
// since a map does not move its entries, and ends when this capture is erased.
CCaptureFetcher::sCaptureState* CCaptureFetcher::StateOf(uint32_t id)
{
    const auto it = fCaptures.find(id);
    return it == fCaptures.end() ? nullptr : &it->second;
}

std::unique_ptr<CCaptureData> CCaptureFetcher::CreateNewCaptureData(uint32_t id, const uint8_t* bytes, uint32_t size,
                                                                    const std::shared_ptr<sCaptureHeader>& header)
{
    static_cast<void>(id);
    static_cast<void>(bytes);
    static_cast<void>(size);
    static_cast<void>(header);
    // Starts without a stream, so the data object sizes itself from the header when its first
    // block arrives.
    return std::make_unique<CCaptureData>();
}

// Parses a header and stores it under the id found inside it, which need not be the one the caller
// expects. mode 1 lets the capture own its preview, 0 denies it, and a negative mode decides from
// the header. index and groupSize are completed from the header when no group was given.
bool CCaptureFetcher::AddHeader(const uint8_t* bytes, uint32_t size, int32_t mode, uint32_t& index,
                                uint32_t& groupSize)
{
    CMutexHold hold(fMutex.get());
    auto header = std::make_shared<sCaptureHeader>();
    bool read = false;
    uint32_t id = 0;
    if (bytes != nullptr && size > 0) {
        // Copied first because the parser reads from this copy, and because StartDump writes these
        // bytes out later.
        header->data.assign(bytes, bytes + size);
        CStreamDirectMemory stream(header->data.data(), header->data.size());
        CKeltraPicture picture(&stream);
        try {
            read = picture.ReadTiffHeader(false);
            if (read)
                picture.AddHeader();
        } catch (const std::exception& e) {
            DebugLog("Error! CCaptureFetcher::AddHeader() %s", e.what());
            read = false;
        }
        if (read) {
            header->picture = picture.GetHeader();
            header->previewPlanes[0] = picture.GetPreviewBuffer();
            header->hasPreview = !header->previewPlanes[0].empty();
            const sPictureHeader& p = header->picture;
            // Both halves at -1 mean the header has no id. That becomes 0, which is refused below.
            id = (p.imageIdLow == -1 && p.imageIdHigh == -1) ? 0 : uint32_t(p.imageIdLow);
        }
    }
    if (!read || id == 0) {
        // Zero-filled, so the log can show ten bytes even when fewer came.
        uint8_t first[10] = {};
        if (bytes != nullptr)
            std::memcpy(first, bytes, std::min<uint32_t>(size, 10));
        DebugLog("CCaptureFetcher::AddHeader(<%X %X %X %X %X %X %X %X %X %X> %d %c) Failed", first[0], first[1],
                 first[2], first[3], first[4], first[5], first[6], first[7], first[8], first[9], int(size),
                 mode >= 1 ? 'T' : 'F');
        return false;
    }
    sPictureHeader& picture = header->picture;
    header->compressed = picture.lossless || picture.compression65123;
    // The second area is the top-black block: its samples precede the image in the data, so
    // the data's size and the decompressor's copied lead count it.
    if (picture.topBlackSize[0] > 0 && picture.topBlackSize[1] > 0) {
        header->decompress.leadingWidth = uint16_t(picture.topBlackSize[0]);
        header->decompress.leadingHeight = uint16_t(picture.topBlackSize[1]);
    }
    sCaptureState* state = StateOf(id);
    if (state == nullptr) {
        // Made before the map entry, so a failure leaves no entry without data. Entries are added
        // only here, which is why many methods use state.data without testing it.
        std::unique_ptr<CCaptureData> data = CreateNewCaptureData(id, bytes, size, header);
        if (data == nullptr)
            return false;
        state = &fCaptures[id];
        state->data = std::move(data);
    }
    // With a negative mode, a capture of id 105 keeps its preview if the header names preview 0 or
    // 105. If it names 103, the preview belongs to that capture.
    bool owns = mode >= 0 ? mode == 1 : (picture.previewId == 0 || uint32_t(picture.previewId) == id);
    if (owns && (picture.shotMode == 20 || picture.shotMode == 18) && !header->compressed &&
        !IsDebugKeySet("NoFastPreview6")) {
        // The preview of a fast-preview capture comes from its raw blocks instead.
        picture.shotMode = 19;
        // Not owning while hasPreview stays set is the combination that makes FetchCaptureData
        // build the preview from the raw blocks. InstantPreviewPicture recognises such captures by
        // mode 19.
        owns = false;
    } else if (!owns) {
        header->hasPreview = false;
        header->previewPlanes[0].clear();
    }
    state->data->SetHeader(header);
    state->data->fHeaderAdded = true;
    state->previewReady = owns;
    // Only when the caller named no group. An index beyond the count is pulled back: 5 of 4
    // becomes 3.
    if (groupSize == 0 && picture.shotCount >= 2) {
        groupSize = picture.shotCount;
        index = std::min(index, groupSize - 1);
    }
    if (groupSize >= 2 && IsDebugKeySet("LogMulti"))
        DebugTrace("AddHeader() Multi [%d %d %d %d]", int(id), int(index), int(groupSize), owns ? 1 : 0);
    if (GetDebugValue("capturetiming") >= 2)
        DebugTrace("AddHeader() %d %d %02d:%02d:%02d", int(id), owns ? 1 : 0, int(picture.hour),
                   int(picture.minute), int(picture.second));
    // SetCaptureHeader compares this with the id it asked for.
    fLastAddedId = id;
    return true;
}

uint32_t CCaptureFetcher::SecondAreaEndingHeader(uint32_t id, uint32_t headerLength)
{
    CMutexHold hold(fMutex.get());
    const sCaptureState* state = StateOf(id);
    if (state == nullptr || state->data == nullptr || state->data->GetHeader() == nullptr)
        return 0;
    const sCaptureHeader& header = *state->data->GetHeader();
    const uint64_t bytes = uint64_t(header.decompress.leadingWidth) * header.decompress.leadingHeight * 2;
    const int32_t offset = header.picture.topBlackData[0], count = header.picture.topBlackData[1];
    // Accepted only when the area's size matches its dimensions and it ends exactly at the
    // header's end. An area of 100 x 10 has 2000 bytes, so at offset 3000 the header must be 5000
    // long. Otherwise 0 is returned and the area is expected in the data blocks.
    if (bytes == 0 || offset <= 0 || count <= 0 || uint64_t(count) != bytes ||
        uint64_t(offset) + uint64_t(count) != headerLength)
        return 0;
    return uint32_t(count);
}

// Prepares a capture for its data blocks: header, group position, dump and decompressor. Without
// bytes, or for a known capture without replace, the stored header is kept and only the rest is
// set.
ResultCode CCaptureFetcher::SetCaptureHeader(uint32_t id, const uint8_t* bytes, uint32_t size, bool replace,
                                             uint32_t index, uint32_t groupSize)
{
    CMutexHold hold(fMutex.get());
    if (fCamera != nullptr) {
        if (CBurstTimer* timer = fCamera->GetBurstTimer())
            timer->Mark(id, CBurstTimer::kFetchStart);
    }
    sCaptureState* state = StateOf(id);
    bool accepted = state != nullptr;
    if (bytes != nullptr && (state == nullptr || replace)) {
        // The old data and any pending job are discarded before the new header takes the old one's
        // place.
        if (state != nullptr)
            state->data->Restart();
        accepted = AddHeader(bytes, size, fHeaderMode, index, groupSize);
        // Data stored under one id with the header of another would be decoded with the wrong
        // sizes.
        if (accepted && fLastAddedId != id) {
            DebugLog("Error! CCaptureFetcher::SetCaptureHeader(%u) the header is that of id %u", unsigned(id),
                     unsigned(fLastAddedId));
            accepted = false;
        }
        state = StateOf(id);
    }
    if (!accepted || state == nullptr) {
        // Whatever was held under this id goes too, so no capture without a usable header is left
        // to wait for data.
        DeleteCaptureData(id);
        return kDeviceImageUnusable;
    }
    // Id 101 with index 1 of 4 gives 101 + 4 - 1 - 1 = 103. 0 marks a capture outside any group.
    state->lastOfGroup = groupSize != 0 ? id + groupSize - index - 1 : 0;
    state->firstOfGroup = index == 0 && groupSize != 0;
    const std::shared_ptr<sCaptureHeader>& header = state->data->GetHeader();
    // The dump starts with the header of the capture being read, also when it was read ahead
    // (a header read ahead during another capture's blocks must not take that one's dump).
    if (header != nullptr)
        StartDump(id, index, groupSize, header->data);
    // Comes after AddHeader, as the set-up job points into the header. With too many captures held
    // the task is left out, and the compressed bytes are stored as they arrive.
    if (header != nullptr && header->compressed)
        state->data->SetDecompressed(CanDecompress() ? fDecompressorTask : nullptr);
    else
        state->data->SetDecompressed(nullptr);
    state->headerComplete = true;
    return kVarOK;
}

// Stores one block and, with the last one, finishes the capture. offset counts from the first data
// byte and must equal the bytes received so far. After a failure the capture stays in the map,
// marked, until it is deleted.
ResultCode CCaptureFetcher::FetchCaptureData(uint32_t id, const uint8_t* data, uint64_t offset, uint32_t size,
                                             bool last)
{
    // The first block of a capture shows what is still to come; the device is asked outside
    // the map's lock.
    if (offset == 0 && fProgress.load() != nullptr && CaptureDataForID(id) != nullptr)
        ShowFetchProgress();
    CMutexHold hold(fMutex.get());
    sCaptureState* state = StateOf(id);
    if (state == nullptr || state->data == nullptr) {
        // The capture may have been deleted while it was streaming. Its remaining blocks are
        // dropped without failing the read.
        DebugTrace("CCaptureFetcher::FetchCaptureData(%d, %p, %d %d, %c) no cd", int(id),
                   static_cast<const void*>(data), int(offset), int(size), last ? 'T' : 'F');
        return kVarOK;
    }
    if (state->failed)
        return kDeviceImageUnusable;
    CCaptureData& cd = *state->data;
    AppendDump(id, data, size, last);
    int written = 0;
    // Uncompressed data hold exactly the two areas of the header; a block beyond them is not
    // this capture's (the buffer would cut it silently).
    uint64_t limit = UINT32_MAX;
    if (const std::shared_ptr<sCaptureHeader>& header = cd.GetHeader(); header != nullptr && !header->compressed)
        limit = (uint64_t(header->picture.width) * header->picture.height +
                 uint64_t(header->decompress.leadingWidth) * header->decompress.leadingHeight) *
                2;
    // For 100 x 50 with a second area of 100 x 2 the limit is 10400 bytes. Unequal offsets mean a
    // repeated or missing block, both refused.
    if (offset != state->received || offset + size > limit) {
        DebugLog("Error! CCaptureFetcher::FetchCaptureData(%u) block at %llu of %u bytes after %llu bytes",
                 unsigned(id), (unsigned long long)offset, unsigned(size), (unsigned long long)state->received);
        written = -1;
    } else if (last && limit != UINT32_MAX && offset + size < limit) {
        // The capture ended before its areas were filled: it is not whole.
        DebugLog("Error! CCaptureFetcher::FetchCaptureData(%u) ends after %llu of %llu bytes", unsigned(id),
                 (unsigned long long)(offset + size), (unsigned long long)limit);
        written = -1;
    } else {
        const std::shared_ptr<sCaptureHeader> header = cd.GetHeader();
        // An instant preview's pixels come from the raw blocks of a single capture or of the
        // group's first shot.
        // The second area ahead of the image is no part of it.
        const uint64_t lead =
            header != nullptr ? uint64_t(header->decompress.leadingWidth) * header->decompress.leadingHeight * 2 : 0;
        // previewReady is still false only where AddHeader left the preview to be built here or
        // gave the capture none, and hasPreview tells the two apart. Blocks that lie wholly in the
        // second area add nothing.
        if (header != nullptr && header->hasPreview && !header->compressed && !state->previewReady &&
            (state->lastOfGroup == 0 || state->firstOfGroup) && offset + size > lead) {
            // With a lead of 2000 bytes, a block of 1000 at offset 1500 gives its last 500 bytes
            // to the preview and counts as the first. A block at 2500 is a later one.
            const uint64_t skip = offset < lead ? lead - offset : 0;
            FeedBlockPreview(id, *header, data + skip, uint32_t(size - skip), offset <= lead);
        }
        try {
            // An empty last block has nothing to store; for compressed captures the previous job
            // is collected below.
            if (size > 0 || !last)
                written = cd.WriteImageBlock(data, size, last, &fScratch);
        } catch (const std::runtime_error& e) {
            DebugLog("Error! CCaptureFetcher::FetchCaptureData(%u) %s", unsigned(id), e.what());
            written = -1;
        }
    }
    if (written < 0) {
        state->failed = true;
        cd.fFetchFailed = true;
        return kDeviceImageUnusable;
    }
    // Counts the bytes as sent. With a decompressor this differs from the data object's own count,
    // which is of decoded bytes.
    state->received += size;
    if (last) {
        static const uint8_t kNothing[1] = {0};
        // Waits for the decoder's last job, so the size, the ready flag and the error checked
        // below cover the whole capture.
        if (cd.GetHeader() != nullptr && cd.GetHeader()->compressed)
            cd.WriteImageBlock(kNothing, 0, true, &fScratch);
        if (fCamera != nullptr) {
            if (CBurstTimer* timer = fCamera->GetBurstTimer())
                timer->Mark(id, CBurstTimer::kFetchEnd);
        }
        // Gives the final size of data kept as they came. While a decompressor is set the call is
        // ignored, as the bytes sent are not the decoded size.
        cd.SetRawSize(uint32_t(offset + size));
        if (cd.HasDecompressError()) {
            state->failed = true;
            cd.fFetchFailed = true;
        }
        // The preview is released only now, when all lines are in, so readers do not get a
        // half-built one.
        if (cd.GetHeader() != nullptr && cd.GetHeader()->hasPreview && !state->previewReady) {
            sCaptureHeader& header = *cd.GetHeader();
            if (fBlockPreview.id == id && fBlockPreview.builder != nullptr && !fBlockPreview.failed) {
                header.picture.previewWidth = uint16_t(fBlockPreview.width);
                header.picture.previewHeight = uint16_t(fBlockPreview.height);
            } else {
                // No preview could be made from these blocks: the capture goes on without one.
                header.hasPreview = false;
                header.previewPlanes[0].clear();
            }
            state->previewReady = true;
        }
        // Frees the builder, which writes into the header's preview plane and must not outlive its
        // use.
        if (fBlockPreview.id == id)
            fBlockPreview = sBlockPreview{};
        // Comes after SetRawSize and replaces that size with the count really stored, which for
        // decoded data is the first exact figure.
        cd.MarkComplete();
        state->fetched = true;
        // Called with fMutex held, while the capture cannot be deleted by another thread.
        OnCaptureDone(id, &cd);
    }
    return kVarOK;
}

// Builds the preview line by line as raw blocks pass. Blocks end anywhere, so the bytes of an
// unfinished line wait in carry for the next block. The caller holds fMutex, which guards the one
// preview being built.
void CCaptureFetcher::FeedBlockPreview(uint32_t id, sCaptureHeader& header, const uint8_t* data, uint32_t size,
                                       bool first)
{
    sBlockPreview& preview = fBlockPreview;
    const uint32_t width = header.picture.width;
    const uint32_t height = header.picture.height;
    if (first || preview.id != id) {
        preview = sBlockPreview{};
        preview.id = id;
        // 8000 x 6000 at a factor of 5 gives 1600 x 1200, so the plane holds 1600 * 1200 * 3
        // values.
        const uint32_t factor = BlockPreviewDecimation(width, height, header.picture.previewWidth);
        preview.width = width / factor;
        preview.height = height / factor;
        // The image is smaller than the factor in one direction, so not even one preview pixel
        // would result.
        if (preview.width == 0 || preview.height == 0) {
            preview.failed = true;
            return;
        }
        header.previewPlanes[0].assign(size_t(preview.width) * preview.height * 3, 0);
        preview.builder = std::make_unique<CPreviewDecimator>();
        // The builder gets the plane's address and fills it directly, so the plane must not be
        // resized until the builder is gone.
        if (!preview.builder->Setup(int32_t(width), int32_t(height), 0, 0, int32_t(preview.width),
                                    int32_t(preview.height), int32_t(factor), header.previewPlanes[0].data(), 0,
                                    header.picture.blackLevel, false)) {
            preview.failed = true;
            return;
        }
        std::lock_guard<std::mutex> lock(fGainsMutex);
        preview.builder->SetBlackOffsets(fGains[0], fGains[1], fGains[2]);
    }
    // Also ends the work once all image lines are in, so later bytes do not pile up in carry.
    if (preview.failed || preview.builder == nullptr || preview.lines >= height)
        return;
    const size_t lineBytes = size_t(width) * 2;
    preview.carry.insert(preview.carry.end(), data, data + size);
    // A width of 1000 needs 2000 bytes per line: with 5000 bytes in carry, two lines are passed on
    // and 1000 bytes stay. The second bound keeps the count within the image.
    const uint32_t lines = uint32_t(std::min<size_t>(preview.carry.size() / lineBytes, height - preview.lines));
    if (lines == 0)
        return;
    std::vector<uint16_t> samples(size_t(lines) * width);
    // Copied into 16-bit storage so the values are properly aligned; they are taken in the
    // machine's own byte order.
    std::memcpy(samples.data(), preview.carry.data(), samples.size() * 2);
    preview.builder->AddLines(samples.data(), int32_t(lines));
    preview.lines += lines;
    preview.carry.erase(preview.carry.begin(), preview.carry.begin() + ptrdiff_t(samples.size() * 2));
}

void CCaptureFetcher::StartDump(uint32_t id, uint32_t index, uint32_t groupSize, const std::vector<uint8_t>& header)
{
    // Closes the earlier dump even when no new one follows, so just one capture is dumped at a
    // time.
    CloseDump();
    if (groupSize < 2 || !IsDebugKeySet("DumpMultiCaptures"))
        return;
    char name[32];
    // Named by the shot's index alone: the same shot of a later group overwrites it.
    std::snprintf(name, sizeof name, "DumpMulti%u.3FR", unsigned(index));
    const std::string path = CStreamFactory::GetDumpFilePath(name, 0);
    if (path.empty())
        return;
    fDumpFile.reset(std::fopen(path.c_str(), "wb"));
    if (fDumpFile == nullptr) {
        DebugLog("Error! CCaptureFetcher cannot write %s", path.c_str());
        return;
    }
    // Set once the file is open; AppendDump compares it, so blocks of other captures do not get
    // into this file.
    fDumpId = id;
    if (!header.empty() && std::fwrite(header.data(), 1, header.size(), fDumpFile.get()) != header.size()) {
        DebugLog("Error! CCaptureFetcher writing %s failed", path.c_str());
        CloseDump();
    }
}

void CCaptureFetcher::AppendDump(uint32_t id, const uint8_t* data, uint32_t size, bool last)
{
    if (fDumpFile == nullptr || fDumpId != id)
        return;
    if (size > 0 && std::fwrite(data, 1, size, fDumpFile.get()) != size) {
        DebugLog("Error! CCaptureFetcher writing the dump of %u failed", unsigned(id));
        // After a failed write the file is closed, as further blocks would leave a gap in it.
        last = true;
    }
    if (last)
        CloseDump();
}

void CCaptureFetcher::CloseDump()
{
    fDumpFile.reset();
    fDumpId = 0;
}

// The lock ends with the call. The pointer is good only until the capture is deleted, so callers
// that do more than test it must make sure that does not happen meanwhile.
CCaptureData* CCaptureFetcher::CaptureDataForID(uint32_t id)
{
    CMutexHold hold(fMutex.get());
    sCaptureState* state = StateOf(id);
    return state != nullptr ? state->data.get() : nullptr;
}

std::optional<CCaptureFetcher::sCaptureState> CCaptureFetcher::StateForID(uint32_t id)
{
    CMutexHold hold(fMutex.get());
    const sCaptureState* state = StateOf(id);
    if (state == nullptr)
        return std::nullopt;
    // Copied field by field because the entry owns its data and cannot be copied whole. The copy's
    // data pointer stays null.
    sCaptureState copy;
    copy.headerComplete = state->headerComplete;
    copy.reported = state->reported;
    copy.processed = state->processed;
    copy.fetched = state->fetched;
    copy.previewReady = state->previewReady;
    copy.previewShown = state->previewShown;
    copy.failed = state->failed;
    copy.lastOfGroup = state->lastOfGroup;
    copy.firstOfGroup = state->firstOfGroup;
    copy.received = state->received;
    return copy;
}

int64_t CCaptureFetcher::NextFetchedCapture(int64_t after)
{
    CMutexHold hold(fMutex.get());
    // The map is ordered by id, so the first match is the next higher one. Only the header has to
    // be complete; the image data may still be arriving.
    for (const auto& [id, state] : fCaptures) {
        if (int64_t(id) > after && state.data != nullptr && state.data->GetHeader() != nullptr && state.headerComplete)
            return id;
    }
    return -1;
}

// request selects the mode: 0 gives the lowest capture with a complete header, a positive id asks
// about that capture alone, and a negative value gives the newest one not reported yet. noLock is
// for callers that hold fMutex already.
int64_t CCaptureFetcher::NextCaptureToReport(int64_t request, bool includeIncomplete, bool noLock)
{
    std::optional<CMutexHold> hold;
    if (!noLock)
        hold.emplace(fMutex.get());
    if (request == 0) {
        for (auto& [id, state] : fCaptures) {
            if (state.headerComplete) {
                // Without a device the rest of the data cannot arrive, so an incomplete capture is
                // not offered.
                if (!state.data->IsAllDataReady() && !HasDevice())
                    return -1;
                return id;
            }
        }
        return -1;
    }
    if (request > 0) {
        sCaptureState* state = StateOf(uint32_t(request));
        if (state != nullptr && state->headerComplete && !state->reported &&
            (state->previewReady || includeIncomplete))
            return request;
        return -1;
    }
    sCaptureState* previous = nullptr;
    int64_t found = -1;
    for (auto& [id, state] : fCaptures) {
        if (state.data->GetHeader() == nullptr || state.reported)
            continue;
        if (!state.data->IsAllDataReady() && !state.headerComplete)
            continue;
        if (!state.previewReady && !includeIncomplete)
            continue;
        // With 5, 6 and 8 as candidates, 5 and 6 are marked as reported and 8 is returned. 8
        // itself stays unmarked here, so it can be offered again until the caller reports it.
        if (previous != nullptr)
            previous->reported = true;  // the newest candidate wins
        previous = &state;
        found = id;
    }
    return found;
}

int64_t CCaptureFetcher::FirstReportableFrom(int64_t start)
{
    CMutexHold hold(fMutex.get());
    if (fCaptures.empty())
        return -1;
    const int64_t highest = fCaptures.rbegin()->first;
    int64_t found = -1;
    // Goes through the ids one by one up to the highest held; ids that are not in the map simply
    // give -1. A start of 0 or less begins with request 0, which looks for the lowest capture with
    // a complete header.
    for (int64_t id = start < 0 ? 0 : start; id <= highest && found < 0; ++id)
        found = NextCaptureToReport(id, false, true);
    if (found >= 0) {
        // Captures passed over count as reported, so they are not offered later and can be deleted
        // once they are done.
        for (auto& [id, state] : fCaptures) {
            if (int64_t(id) < found)
                state.reported = true;
        }
    }
    return found;
}

// Gives each failure once when mark is set: fFailedIdReported remembers the highest id given, and
// only higher ids follow. Without mark it is a look ahead that changes nothing.
int64_t CCaptureFetcher::NextFailedCapture(bool mark)
{
    CMutexHold hold(fMutex.get());
    if (fFailedId > fFailedIdReported) {
        const int64_t id = fFailedId;
        if (mark)
            fFailedIdReported = id;
        return id;
    }
    // Here the captures themselves are searched: those already reported that still lack data or
    // header, or were marked failed.
    for (const auto& [id, state] : fCaptures) {
        if (int64_t(id) > fFailedIdReported && state.reported &&
            (!state.data->IsAllDataReady() || !state.headerComplete || state.failed)) {
            if (mark)
                fFailedIdReported = id;
            return id;
        }
    }
    return -1;
}

// after goes in as the lower bound and comes out as the newest id counted. With 11 and 12
// complete, 13 still arriving and after at 10, it returns 2 and sets after to 12.
uint32_t CCaptureFetcher::CountReceivedAfter(uint32_t& after)
{
    CMutexHold hold(fMutex.get());
    uint32_t count = 0;
    uint32_t newest = after;
    for (const auto& [id, state] : fCaptures) {
        if (id > after && state.data->IsAllDataReady()) {
            ++count;
            newest = std::max(newest, id);
        }
    }
    after = newest;
    return count;
}

// With all set, captures still arriving and mere headers count too; otherwise only those whose
// data are complete.
uint32_t CCaptureFetcher::CaptureCount(bool all)
{
    CMutexHold hold(fMutex.get());
    if (all)
        return uint32_t(fCaptures.size());
    return uint32_t(std::count_if(fCaptures.begin(), fCaptures.end(),
                                  [](const auto& entry) { return entry.second.data->IsAllDataReady(); }));
}

int32_t CCaptureFetcher::ReadCaptureData(uint32_t id, uint8_t* destination, uint32_t length, bool& end, bool& error)
{
    CMutexHold hold(fMutex.get());
    end = false;
    error = false;
    CCaptureData* data = nullptr;
    // Remembers the last capture read, which saves a search for each block. The pointer has to be
    // cleared whenever that capture is deleted, which DeleteLocked does.
    if (fReadCache != nullptr && fReadCacheId == id) {
        data = fReadCache;
    } else if (sCaptureState* state = StateOf(id)) {
        data = state->data.get();
        fReadCache = data;
        fReadCacheId = id;
    }
    if (data == nullptr)
        return -1;
    const int copied = data->ReadImageBlock(destination, length);
    // A result of 0 with end still false means that more data are expected, so the reader should
    // come back. -1 is returned for an unknown id.
    end = data->IsAllDataReady() && copied <= 0;
    error = data->HasDecompressError();
    return copied;
}

bool CCaptureFetcher::IsDecompressed(uint32_t id)
{
    CMutexHold hold(fMutex.get());
    const sCaptureState* state = StateOf(id);
    return state != nullptr && state->data->IsAllDataReady() && !state->data->HasDecompressError();
}

// Lends the buffer of a complete capture without copying. The pointer is valid until the capture
// is deleted or its buffer is handed on. A capture kept in a file has no buffer and gives null.
const uint8_t* CCaptureFetcher::GetCaptureBuffer(uint32_t id, uint32_t& size)
{
    CMutexHold hold(fMutex.get());
    size = 0;
    const sCaptureState* state = StateOf(id);
    if (state == nullptr || !state->data->IsAllDataReady() || state->data->GetBuffer() == nullptr)
        return nullptr;
    size = state->data->GetRawSize();
    return state->data->GetBuffer();
}

CLargeBuffer CCaptureFetcher::TakeCaptureBuffer(uint32_t id, uint32_t& size)
{
    CMutexHold hold(fMutex.get());
    size = 0;
    const sCaptureState* state = StateOf(id);
    if (state == nullptr || state->data->HasDecompressError())
        return CLargeBuffer();
    uint32_t taken = 0;
    // The buffer leaves the capture, whose entry stays in the map with its header. Incomplete,
    // partly read or lent data are refused by ReleaseBuffer, and size then stays 0.
    CLargeBuffer buffer = state->data->ReleaseBuffer(&taken);
    if (!buffer.IsEmpty())
        size = taken;
    return buffer;
}

std::shared_ptr<sCaptureHeader> CCaptureFetcher::InstantPreviewPicture(uint32_t id)
{
    CMutexHold hold(fMutex.get());
    const sCaptureState* state = StateOf(id);
    // Mode 19 is what AddHeader sets for a preview built from raw blocks, and previewReady tells
    // that the last block has been through.
    if (state == nullptr || state->data->GetHeader() == nullptr || !state->previewReady ||
        state->data->GetHeader()->picture.shotMode != 19)
        return nullptr;
    return state->data->GetHeader();
}

int64_t CCaptureFetcher::FindPreviewCapture(int64_t request)
{
    CMutexHold hold(fMutex.get());
    auto ready = [](const sCaptureState& state) {
        return state.headerComplete && state.previewReady && state.data != nullptr && state.data->GetHeader() != nullptr;
    };
    // A request of 0 or more asks about that capture only; a negative one takes the lowest id
    // whose preview is ready.
    if (request >= 0) {
        const sCaptureState* state = StateOf(uint32_t(request));
        return state != nullptr && ready(*state) ? request : -1;
    }
    for (const auto& [id, state] : fCaptures) {
        if (ready(state))
            return id;
    }
    return -1;
}

std::shared_ptr<sCaptureHeader> CCaptureFetcher::PreviewHeaderForID(uint32_t id)
{
    CMutexHold hold(fMutex.get());
    const sCaptureState* state = StateOf(id);
    if (state == nullptr || !state->previewReady || state->data == nullptr)
        return nullptr;
    // Shared ownership lets the caller go on using the header after the capture has been deleted.
    return state->data->GetHeader();
}

void CCaptureFetcher::MarkPreviewShown(uint32_t id)
{
    CMutexHold hold(fMutex.get());
    if (sCaptureState* state = StateOf(id))
        state->previewShown = true;
}

// The caller holds fMutex. The hook runs while the data still exist, and the read cache is cleared
// before they go. Erasing ends the iterator, so loops fetch the next one first, and it waits for a
// decompressor job still pending on that capture.
void CCaptureFetcher::DeleteLocked(std::map<uint32_t, sCaptureState>::iterator it)
{
    const uint32_t id = it->first;
    OnDeleteCaptureData(it->second.data.get());
    if (fReadCache == it->second.data.get())
        fReadCache = nullptr;
    fCaptures.erase(it);
    fDeletedBelow = std::max(fDeletedBelow, id + 1);
}

void CCaptureFetcher::DeleteCaptureDataForIDs(int64_t a, int64_t b)
{
    const bool morePending = GetPendingCount() > 0;  // before fMutex: the queue's lock comes first
    CMutexHold hold(fMutex.get());
    // a marks a capture as processed. b marks one as reported only when a is negative, but serves
    // below as a bound in either case.
    if (a >= 0) {
        if (sCaptureState* state = StateOf(uint32_t(a)))
            state->processed = true;
    } else if (b >= 0) {
        if (sCaptureState* state = StateOf(uint32_t(b)))
            state->reported = true;
    }
    std::string text = "DeleteCaptureDataForIDs(" + std::to_string(a) + " " + std::to_string(b) + ")";
    for (auto it = fCaptures.begin(); it != fCaptures.end();) {
        sCaptureState& state = it->second;
        // A failed capture counts as done whatever is missing. Being done is not enough: it must
        // also have been reported or lie below b. With b = 8, a finished capture 5 goes at once.
        const bool done = (state.processed && state.data->IsAllDataReady()) || state.failed;
        const bool due = state.reported || (b >= 0 && int64_t(it->first) < b);
        // Capital letters stand for a flag that is set: processed, data complete, reported. The
        // text stops growing near 150 characters.
        if (text.size() < 150)
            text += " (" + std::string(1, state.processed ? 'P' : 'p') + (state.data->IsAllDataReady() ? 'D' : 'd') +
                    (state.reported ? 'R' : 'r') + ")" + std::to_string(it->first);
        if (done && due) {
            // The next capture takes this buffer over instead of allocating its own.
            if (morePending)
                state.data->GiveBufferToPool(&fScratch);
            auto next = std::next(it);
            DeleteLocked(it);
            it = next;
        } else {
            ++it;
        }
    }
    DebugTrace("%s", text.substr(0, 150).c_str());
}

bool CCaptureFetcher::DeleteCaptureData(uint32_t id)
{
    CMutexHold hold(fMutex.get());
    const auto it = fCaptures.find(id);
    if (it == fCaptures.end()) {
        DebugLog("Could not delete cd for id %d", int(id));
        return false;
    }
    const sCaptureState& state = it->second;
    std::fprintf(stderr, "Delete cd for id %d %c%c%c\n", int(id), state.reported ? 'P' : 'p',
                 state.data->IsAllDataReady() ? 'D' : 'd', state.headerComplete ? 'S' : 's');
    // Deletes in any state, even while blocks still arrive; FetchCaptureData then drops the blocks
    // for the missing id.
    DeleteLocked(it);
    return true;
}

void CCaptureFetcher::DeleteAfter(uint32_t after)
{
    CMutexHold hold(fMutex.get());
    // Starts strictly above the given id. Only captures that were reported but never got a
    // complete header are removed; the others may still become usable.
    for (auto it = fCaptures.upper_bound(after); it != fCaptures.end();) {
        const sCaptureState& state = it->second;
        if (state.reported && !state.headerComplete) {
            std::fprintf(stderr, "DeleteAfter(%d) cd for id %d %c%c%c\n", int(after), int(it->first), 'P',
                         state.data->IsAllDataReady() ? 'D' : 'd', 's');
            auto next = std::next(it);
            DeleteLocked(it);
            it = next;
        } else {
            ++it;
        }
    }
}

void CCaptureFetcher::DeleteCaptureDataIfReadFailed(uint32_t id)
{
    CMutexHold hold(fMutex.get());
    const auto it = fCaptures.find(id);
    if (it == fCaptures.end())
        return;
    const sCaptureState& state = it->second;
    std::fprintf(stderr, "DeleteCaptureDataIfReadFailed(%d) cd for id %d %c%c%c\n", int(id), int(id),
                 state.reported ? 'P' : 'p', state.data->IsAllDataReady() ? 'D' : 'd',
                 state.headerComplete ? 'S' : 's');
    // The state is only logged, not tested: the capture is deleted in any case. Unlike
    // DeleteCaptureData, an unknown id passes without a log line.
    DeleteLocked(it);
}

void CCaptureFetcher::FailUntillID(uint32_t id)
{
    CMutexHold hold(fMutex.get());
    if (sCaptureState* state = StateOf(id)) {
        // Marks this one capture. Its later blocks are then refused, and DeleteCaptureDataForIDs
        // takes it as done without waiting for more data.
        state->failed = true;
        state->data->fFetchFailed = true;
        DebugLog("CCaptureFetcher::FailUntillID(%d) %d", int(id), int(id));
    }
}

// Restarts fetching when images are queued but no fetch is running, for example because CanFetch
// had refused when they were announced. IsBusy also takes the finished task's reply, without which
// the idle test further down would still see it as busy.
void CCaptureFetcher::FetchIfStopped()
{
    if (GetPendingCount() == 0 || IsBusy() || !CanFetch())
        return;
    CameraDevice::CCameraDevicePixelRead* device = BeginDevice("FetchIfStopped");
    if (device == nullptr)
        return;
    const bool classic = device->IsClassicLink();
    EndDevice();
    if (classic)
        return;
    int64_t highest = -1;
    {
        CMutexHold hold(fPendingMutex.get());
        for (const sPendingImage& p : fPendingImages)
            highest = std::max<int64_t>(highest, p.id);
    }
    CMutexHold hold(fFetchMutex.get());
    // Tested again under the lock, because an announcement may have posted a fetch since the first
    // test.
    if (highest >= 0 && FetchTaskIdle()) {
        DebugLog("BURST: FetchIfStopped %u", unsigned(highest));
        fVideoTarget = nullptr;
        PostFetch(uint32_t(highest), CTaskCaptureFetcher::kFetchCaptures);
    }
}

void CCaptureFetcher::KickFetch(uint8_t* target)
{
    if (IsBusy())
        return;
    // Stored before the message is posted, so the task finds the target when it starts. While a
    // fetch is running the call changes nothing.
    fVideoTarget = target;
    PostFetch(0, CTaskCaptureFetcher::kFetchCaptures);
}

void CCaptureFetcher::MoreCaptures(int32_t* count)
{
    if (count != nullptr)
        *count = 0;
    const uint32_t end = fLastFetchEnd.load();
    // Goes on only if a capture was announced beyond the last one fetched and the last fetch ended
    // more than five seconds ago. An end of 0 means a fetch is running or none has finished yet.
    if (fLastAnnouncedId.load() <= fLastFetchedId.load() || end == 0 ||
        GetTickMilliseconds() - end <= kMoreCapturesAfterMs || IsReadingVideo() || IsBusy())
        return;
    // Does not wait: whoever holds the lock is about to post a fetch itself.
    if (!fFetchMutex->Lock(false))
        return;
    // Switches this check off until another fetch has ended, so repeated calls do not post again
    // and again.
    fLastFetchEnd = 0;
    std::fprintf(stderr, "CCaptureFetcher::MoreCaptures() re-check %d %u\n", int(fLastAnnouncedId.load()),
                 unsigned(fLastFetchedId.load()));
    PostFetch(fLastFetchedId.load() + 1, CTaskCaptureFetcher::kFetchCaptures);
    fFetchMutex->Unlock();
}

}  // namespace CameraControl
