#pragma once
// CameraControl::CCaptureFetcher: reads the captures the camera announces into memory as they
// appear. The device announces each image on its event thread (ImageDetectorLambda); the
// fetcher queues it and wakes its "Capture fetcher" task, which reads the oldest queued
// image: a header block, then image blocks. The header becomes a CCaptureData in an ordered
// map by capture id, the blocks are appended to it (decoded on the fly by the "Capture
// decompressor" task when compressed). The capture manager and the camera's poll query the
// map and delete what has been turned into raw files. Its own namespace keeps it apart from
// the camera's interface of the same name, which it implements.
//
// Threads and locks: fPendingMutex guards the queue and the shadow ring, fFetchMutex the
// start of the fetch task, fMutex (recursive) the map and every capture data's state. The
// device is reached only through the camera's busy guard.

#include "camera/control/CameraServices.h"
#include "camera/control/CaptureData.h"
#include "camera/control/TaskVideo.h"
#include "core/foundation/MemoryBuffers.h"
#include "camera/device/CameraDevice.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class CCamera;
class CPreviewDecimator;
class CTask;
class CTaskCaptureFetcher;
class CTaskManager;
class CXMutex;

namespace CameraDevice {
class CCameraDevicePixelRead;
}

namespace CameraControl {

class ICaptureProgressSink;

class CCaptureFetcher : public ::CCaptureFetcher {
public:
    /// One announced image, as the device reports it.
    struct sPendingImage {
        int32_t kind = 0;
        uint32_t id = 0;
        uint32_t size = 0;
        std::array<char, 4> code{};
    };
    /// The fetcher's state of one capture beside its data.
    struct sCaptureState {
        std::unique_ptr<CCaptureData> data;
        bool headerComplete = false;
        bool reported = false;
        bool processed = false;
        bool fetched = false;
        bool previewReady = false;
        /// The camera has shown the capture's instant preview.
        bool previewShown = false;
        bool failed = false;
        uint32_t lastOfGroup = 0;
        bool firstOfGroup = false;
        uint64_t received = 0;
    };

    static constexpr uint32_t kShadowSize = 16;
    static constexpr uint32_t kHeldCapturesBeforeMemoryCheck = 8;
    static constexpr uint64_t kMinFreePages = 60000;

    /// Free pages of the machine, none when they cannot be read. GetAvailableMemory over the
    /// page size unless one is given (tests).
    using tFreePagesQuery = std::function<std::optional<uint64_t>()>;
    static void SetFreePagesQuery(tFreePagesQuery query);

    /// The images the camera still holds beyond the newest id received
    /// ("Device:CurrentImages,<newest>,<estimate ms>": its first value, 0 when it does not
    /// read or is not positive); its third value, when there, replaces the estimate.
    static int32_t ReadCurrentImages(CameraDevice::CCameraDevice& device, uint32_t newest, uint32_t& estimateMs);
    static constexpr uint32_t kProgressEstimateMs = 2000;

    /// The camera is not owned and outlives the fetcher; the task manager starts the tasks.
    CCaptureFetcher(CCamera* camera, CTaskManager* taskManager, int32_t value = 0);
    ~CCaptureFetcher() override;

    // The virtual operations.
    virtual void OnDeleteCaptureData(CCaptureData* data) { static_cast<void>(data); }
    /// Sets or replaces the capture's header: kVarOK, kDeviceImageUnusable for a header that
    /// does not read.
    virtual ResultCode SetCaptureHeader(uint32_t id, const uint8_t* bytes, uint32_t size, bool replace,
                                        uint32_t index, uint32_t groupSize);
    /// Appends one block of image data at its offset in the image data.
    virtual ResultCode FetchCaptureData(uint32_t id, const uint8_t* data, uint64_t offset, uint32_t size, bool last);
    virtual bool CanFetch();
    virtual bool CanDecompress();
    virtual std::unique_ptr<CCaptureData> CreateNewCaptureData(uint32_t id, const uint8_t* bytes, uint32_t size,
                                                               const std::shared_ptr<sCaptureHeader>& header);
    virtual void OnCaptureDone(uint32_t id, CCaptureData* data)
    {
        static_cast<void>(id);
        static_cast<void>(data);
    }

    // The camera's interface.
    /// Takes no more work and ends the fetch and video tasks (waiting for a fetch that runs).
    void SetStop() override;
    void DeviceChanged() override;
    bool IsBusy() override;
    int32_t GetPendingCount() override;

    // What the fetch task asks.
    int64_t LowestQueuedId() override { return FirstPendingImage(); }
    uint32_t HighestKnownId() override { return fLastAnnouncedId.load(); }
    bool MayFetchNow() override { return CanFetch(); }
    uint32_t FetchCapture(uint32_t id) override;
    uint32_t UnFetchCapture(uint32_t id) override;
    void AdvancePreview() override { FetchDone(); }
    CCamera* GetCamera() override { return fCamera; }

    /// The device's image-appeared callback.
    bool ImageDetectorLambda(const CameraDevice::sCameraDeviceImage& image);
    int64_t FirstPendingImage();
    void FetchDone();
    /// Reads a header and adds or updates the capture data of its id; mode 1 owns its
    /// preview, 0 not, -1 as the header says. False for a header that does not read.
    bool AddHeader(const uint8_t* bytes, uint32_t size, int32_t mode, uint32_t& index, uint32_t& groupSize);
    /// The byte count of the capture's second area when its held header of headerLength
    /// bytes ends with it (the block the data open with, sent in the header's last bytes);
    /// 0 otherwise.
    uint32_t SecondAreaEndingHeader(uint32_t id, uint32_t headerLength);

    // Queries.
    CCaptureData* CaptureDataForID(uint32_t id);
    /// A copy of the state flags of a capture; none when it is not held.
    std::optional<sCaptureState> StateForID(uint32_t id);
    int64_t NextFetchedCapture(int64_t after);
    int64_t NextCaptureToReport(int64_t request, bool includeIncomplete, bool noLock);
    int64_t FirstReportableFrom(int64_t start);
    int64_t NextFailedCapture(bool mark);
    uint32_t CountReceivedAfter(uint32_t& id);
    uint32_t CaptureCount(bool all);
    /// Copies up to length bytes of the capture; end when all data came and nothing was
    /// copied, error when its decoding failed. The bytes copied, -1 without the capture.
    int32_t ReadCaptureData(uint32_t id, uint8_t* destination, uint32_t length, bool& end, bool& error);
    bool IsDecompressed(uint32_t id);
    /// The decoded buffer and its size once all data are there; null otherwise.
    const uint8_t* GetCaptureBuffer(uint32_t id, uint32_t& size);
    /// Takes the whole buffer of a capture whose data are all in and unread, the decoded
    /// pixels of a compressed one included (its size in `size`), without copying it; null
    /// (size 0) when it is not there as one buffer (a temporary file, data still coming or
    /// partly read). The capture keeps its records until it is deleted.
    CLargeBuffer TakeCaptureBuffer(uint32_t id, uint32_t& size);
    /// The header of an instant preview (kind 19) whose preview is built; null otherwise.
    std::shared_ptr<sCaptureHeader> InstantPreviewPicture(uint32_t id);
    /// A capture whose header is in and whose preview is ready: exactly `request`, or the
    /// lowest such id for -1; -1 when there is none.
    int64_t FindPreviewCapture(int64_t request);
    /// The header of a capture whose preview is ready; null otherwise.
    std::shared_ptr<sCaptureHeader> PreviewHeaderForID(uint32_t id);
    void MarkPreviewShown(uint32_t id);
    bool HasDevice();
    bool IsDeviceError() const { return fDeviceError.load(); }
    /// Whether the device reported an error since the last call; clears it.
    bool TakeDeviceError() { return fDeviceError.exchange(false); }

    // Delete policies.
    void DeleteCaptureDataForIDs(int64_t a, int64_t b);
    bool DeleteCaptureData(uint32_t id);
    void DeleteAfter(uint32_t id);
    void DeleteCaptureDataIfReadFailed(uint32_t id);
    void FailUntillID(uint32_t id);

    // Fetch triggers.
    void FetchIfStopped();
    /// When the fetch task is idle: sets the video target and wakes the task.
    void KickFetch(uint8_t* target);
    void MoreCaptures(int32_t* count);

    CTaskManager* GetTaskManager() const { return fTaskManager; }
    /// The recursive mutex of the capture map, for a hand-off that spans several calls.
    CXMutex* GetMutex() const { return fMutex.get(); }
    /// Where the first block of each capture shows the captures pending (not owned; null
    /// shows nothing).
    void SetProgress(ICaptureProgressSink* progress) { fProgress = progress; }

    // Live-video frames, read block by block on the fetch task. Each block but the one that
    // ends the frame is handed to the "Video" task while the next one is read; the frame's
    // last part is the video object's once the read has ended.
    static constexpr uint32_t kMaxVideoBlockSize = 0x200000;
    static constexpr uint32_t kVideoHeaderBytes = 52;
    static constexpr uint32_t kAwaitTaskMs = 500;
    /// Starts reading one frame into the buffer (capacity bytes, not owned, kept until the
    /// read ends); the video task gives the blocks to the callback with the video object.
    /// False while the fetch task is busy.
    bool StartVideoRead(uint8_t* frame, uint32_t capacity, bool resetIndex, uint8_t value,
                        CTaskVideo::tFrameCallback callback = {}, void* videoObject = nullptr);
    /// Waits up to 500 ms for the block still with the video task.
    void AwaitTask();
    bool IsHandOffOutstanding() const { return fHandOffTicket.load() != 0; }
    /// Forgets the start of the next frame read ahead.
    void ResetVideoStaging() { fStagedLength = 0; }
    bool IsReadingVideo() override;
    bool IsVideoBlockRequested() override { return fVideoRequested.load() || fVideoValue.load() != 0; }
    bool IsVideoStopRequested() override { return fSuspended.load(); }
    void ClearVideoBlockRequest() override { fVideoRequested = false; }
    /// Reads the next block of the frame; true when the frame is finished or nothing is to be
    /// read.
    bool ReadVideoBlockFromHardware() override;
    /// Returns whether the device reported the end of the stream, and clears it.
    bool TakeVideoEnded() { return fVideoEnded.exchange(false); }
    /// Bytes of the frame read so far, and the frame size from its header (0 until known).
    uint32_t GetVideoPosition() const { return fVideoPosition; }
    uint32_t GetVideoFrameSize() const { return fVideoFrameSize; }
    uint32_t GetVideoIndex() const { return fVideoIndex; }

protected:
    /// The block sink of one capture read.
    class CSink;

    /// Ends the fetch and video tasks, once. A class derived from this one calls it first in
    /// its destructor, so that no task calls into a fetcher being taken apart.
    void StopTasks();

    /// Under fMutex.
    sCaptureState* StateOf(uint32_t id);
    void DeleteLocked(std::map<uint32_t, sCaptureState>::iterator it);
    /// The camera's device (busy guard taken) or null; EndDevice gives it back.
    CameraDevice::CCameraDevicePixelRead* BeginDevice(const char* operation);
    void EndDevice();
    bool ReadDeviceInt(const char* name, int32_t& value);
    bool PostFetch(uint32_t id, uint64_t value);
    bool FetchTaskIdle();
    static std::optional<sPendingImage> TakeOldest(std::deque<sPendingImage>& queue);
    void StampShadow(uint32_t id, const char* operation);
    /// Shows the captures received whole and those still on the camera (fetch task).
    void ShowFetchProgress();
    /// Under fMutex: with the debug key "DumpMultiCaptures", a shot of a group is copied as it
    /// arrives to "DumpMulti<index>.3FR" in the dump folder, header first.
    void StartDump(uint32_t id, uint32_t index, uint32_t groupSize, const std::vector<uint8_t>& header);
    void AppendDump(uint32_t id, const uint8_t* data, uint32_t size, bool last);
    void CloseDump();
    /// Feeds one block of raw samples into the preview built from the blocks (fetch task).
    void FeedBlockPreview(uint32_t id, sCaptureHeader& header, const uint8_t* data, uint32_t size, bool first);

    CCamera* fCamera;
    CTaskManager* fTaskManager;
    /// How SetCaptureHeader adds a header: -1 the header decides who owns the preview, 1 it
    /// always owns it.
    int32_t fHeaderMode = -1;
    sCaptureBufferPool fScratch;
    std::deque<sPendingImage> fPendingImages;  // under fPendingMutex
    std::unique_ptr<CXMutex> fPendingMutex;    // guards fPendingImages and fShadow
    struct sShadow {
        uint32_t id = 0;
        uint32_t announced = 0;
        uint32_t fetched = 0;
    };
    std::array<sShadow, kShadowSize> fShadow{};
    uint32_t fShadowCount = 0;
    std::unique_ptr<CXMutex> fFetchMutex;  // serialises starting the fetch task
    std::atomic<uint32_t> fLastFetchEnd{0};
    std::atomic<uint32_t> fLastFetchedId{0};
    std::atomic<bool> fStopping{false};
    std::atomic<bool> fSuspended{false};
    std::atomic<bool> fDeviceError{false};
    std::atomic<bool> fGainsLoaded{false};
    /// Loads the block preview's gains from the camera's calibration (event thread).
    void LoadGains();
    std::mutex fGainsMutex;  // guards fGains
    double fGains[3] = {1.0, 1.0, 1.0};
    struct sFileCloser {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    std::unique_ptr<std::FILE, sFileCloser> fDumpFile;  // under fMutex, with the id it copies
    uint32_t fDumpId = 0;
    CCaptureData* fReadCache = nullptr;  // under fMutex
    uint32_t fReadCacheId = 0;
    uint32_t fDeletedBelow = 0;
    uint32_t fLastAddedId = 0;  // the id of the header AddHeader stored last (under fMutex)
    int64_t fFetchingId = -1;
    int64_t fFailedId = -1;
    int64_t fFailedIdReported = -1;
    std::map<uint32_t, sCaptureState> fCaptures;  // under fMutex
    std::atomic<uint32_t> fLastAnnouncedId{0};
    std::unique_ptr<CXMutex> fMutex;  // recursive: guards fCaptures, fReadCache and the ids
    std::shared_ptr<CTaskCaptureFetcher> fFetchTask;
    std::shared_ptr<CTask> fDecompressorTask;
    std::atomic<bool> fBusy{false};
    std::atomic<bool> fTasksStopped{false};
    std::atomic<ICaptureProgressSink*> fProgress{nullptr};

    // The preview built from the raw blocks of the capture being fetched (fetch task only).
    struct sBlockPreview {
        uint32_t id = 0;
        std::unique_ptr<CPreviewDecimator> builder;
        std::vector<uint8_t> carry;  // the bytes of a line cut between two blocks
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t lines = 0;
        bool failed = false;
    };
    sBlockPreview fBlockPreview;

    // The frame being read (fetch task only, between StartVideoRead and the end of the frame).
    std::atomic<bool> fVideoRequested{false};
    std::atomic<uint8_t> fVideoValue{0};
    std::atomic<uint8_t*> fVideoTarget{nullptr};
    uint32_t fVideoCapacity = 0;
    uint32_t fVideoIndex = 0;
    uint32_t fVideoPosition = 0;
    uint32_t fVideoFrameSize = 0;
    uint32_t fVideoBlockSize = 0;
    std::atomic<bool> fVideoEnded{false};
    /// Bytes of the frame the video task has done with.
    uint32_t fVideoHanded = 0;
    /// The start of the next frame read ahead while the video task finished the last block of
    /// a frame without a header size.
    std::vector<uint8_t> fStaging;
    std::atomic<uint32_t> fStagedLength{0};
    std::shared_ptr<CTaskVideo> fVideoTask;
    void* fVideoObject = nullptr;
    /// The ticket of the block with the video task (0 none) and its length.
    std::atomic<uint64_t> fHandOffTicket{0};
    uint32_t fHandOffLength = 0;
    /// Waits for the reply to the outstanding block (fetch task); until it comes, readAhead
    /// runs once.
    void AwaitHandOff(const std::function<void()>& readAhead);
};

}  // namespace CameraControl
