#pragma once
// CameraControl::CCaptureManager: the capture slots of the connected camera, the buffers
// lent to them for compression, and the deferred raw writes of a burst. While further
// captures are on their way, a capture's file is written without its raw data block and the
// block is handed to the raw file writer task ("3f Writer"); WriteCapture posts such a job
// (at most one is out at a time, from two records used in turn) and WaitWrite collects the
// writer's answer and tells the capture flow that the file is written, only when it is.
//
// Locks: fMutex (recursive, from the task manager) guards the slots' state, the
// compression-buffer list and the pending-write records; it is taken before the fetcher's
// own mutex. fEngineMutex is held by a capture thread while it corrects with the camera's
// calibration engine, which all slots share (its switches and its image in progress are
// one per engine); it is taken before fMutex. The pending-write marker (CPendingRawWrite)
// has its own mutex.

#include "camera/control/CameraServices.h"
#include "camera/control/RemoteCapture.h"
#include "camera/control/Task3fWriter.h"
#include "core/foundation/Mutex.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class CCamera;
class CFileSpec;
class CProgress;
class CRawImageFile;
class CRawTiffHeader;
class CTaskManager;
class CXMutex;
struct sCaptureHeader;
struct sCameraCalibration;

namespace CameraDevice {
class CCameraDevice;
}

namespace CameraControl {

class CCaptureFetcher;
class CCameraMemory;
class CCameraData;

/// The capture flow's raw-file-written operation: a raw file finished in the background.
class ICaptureFlowWriteSink {
public:
    virtual ~ICaptureFlowWriteSink();
    virtual void RawFileWritten(const CFileSpec& file) = 0;
};

/// Where the capture progress is shown: the kind (0 nothing pending, 1 captures pending, 2
/// and 3 a multi-shot sequence of 4 or 6 shots), the count and the seconds still expected.
class ICaptureProgressSink {
public:
    virtual ~ICaptureProgressSink();
    virtual void ShowCaptureProgress(int32_t kind, int32_t count, uint32_t seconds) = 0;
};

class CCaptureManager : public ::CCaptureManager, public ICaptureSlotProcessor {
public:
    using tClock = uint32_t (*)();

    /// The camera, fetcher and camera memory are not owned and outlive the manager (each may
    /// be null). Creates the slots with their tasks and starts the writer task.
    CCaptureManager(CCamera* camera, CCaptureFetcher* fetcher, int32_t slotCount, CTaskManager& taskManager,
                    tClock clock, CCameraMemory* cameraMemory, uint64_t reserved = 0);
    /// Marks the newest capture failed so that its reader stops, stops the writer (within
    /// the task framework's bound) and the slots.
    ~CCaptureManager() override;
    CCaptureManager(const CCaptureManager&) = delete;
    CCaptureManager& operator=(const CCaptureManager&) = delete;

    void SetFetcher(CCaptureFetcher* fetcher);

    /// The slot's capture processing on its "Capture" thread: MetaData, ReadCapture, then the
    /// camera data's correction run. Any failure is logged and leaves the slot status -1.
    void RunCapture(CRemoteCapture& slot) override;
    /// Makes the header of a fetched capture the run's source: the strip offset becomes the
    /// raw data's position in the fetched data, the camera's transfer tags and the small
    /// preview's directory entries go, and the capture is marked a host capture. False
    /// (logged) when the top black block lies behind the raw data.
    static bool PrepareFetchedHeader(CRawTiffHeader& header, uint32_t id);
    /// Builds the slot's raw header from the fetched capture's header (the strip offset made
    /// a position in the image data, the camera's transfer tags removed) and its camera data,
    /// with the calibration the capture carries when it carries one (ownCalibration), and
    /// gives the slot its buffers (with camera memory: a block of it, and further blocks for
    /// up to two empty compression-buffer entries). The calibration engine is configured with
    /// the capture's correction word, so that it runs only what is left undone; the extra
    /// line filters are marked done for it unless "FULLRAWCORRECTION" is in the calibration
    /// text. A capture corrected with the camera's shared engine takes engineUse
    /// (fEngineMutex) here, to be held until its run ends. False (logged) for a missing or
    /// malformed header, a calibration block outside the header or no calibration at all.
    bool MetaData(CRemoteCapture& slot, std::unique_ptr<sCameraCalibration>& ownCalibration,
                  std::shared_ptr<sCaptureHeader>& picture, std::optional<CMutexProtector>& engineUse);
    /// Gives the camera data the capture's image data: the fetcher's decoded buffer in place,
    /// or a copy into the slot's source buffer made while the data still arrive. 0; -16 when
    /// the device went away; -1 for any other failure (no buffer, no data, a failed fetch, a
    /// decode error, more data than the buffer holds, buffers freed under the copy).
    int32_t ReadCapture(CRemoteCapture& slot, CameraControl::CCameraData& data);

    /// Captures carry their own calibration block in their header.
    void SetCalibrationInCapture(bool inCapture) { fCalibrationInCapture = inCapture; }

    /// Hands fetched captures, in increasing id order, to idle slots (only with a
    /// calibration, the camera's or the captures' own); fromCapture names the caller in the
    /// timing trace. Always 0.
    virtual int32_t CaptureAvailable(bool fromCapture);
    /// The busy slot with the lowest id when it is ready: id and shot count (d + 1 for a
    /// group spanning d ids beyond its first, d for 4, 6 and 16). A group with a gap is
    /// logged once ("Missing captures") and dropped.
    virtual bool CaptureReady(int32_t& id, int32_t& count);
    /// Whether all ids of a..b are in done slots (1; the camera's capture hold is released),
    /// not yet (0), or missing or failed (-1; also once for an error the device reported,
    /// which this clears).
    int32_t IsCapturesFetched(uint32_t a, uint32_t b);
    /// The index of the busy slot with the lowest id when its task is done, else -1.
    int32_t First();
    /// Whether a fetched capture after the last one shown (-1: none shown yet) can show its
    /// instant preview: the first reportable capture that is not an instant preview (kind
    /// 19), or one whose preview is built when it is a single capture or its group's first
    /// shot. Older captures are marked reported on the way. The id found is kept
    /// (GetInstantPreviewId, -1 when none).
    virtual bool InstantPreviewAvailable(int32_t shotMode, int64_t lastShown);
    int32_t GetInstantPreviewId() const { return fInstantPreviewId; }
    /// Drops the group that starts at first: its other slots are released, its own slot
    /// fails, its fetched data goes, and the camera's capture hold is released.
    void DropCaptures(uint32_t first);
    /// Whether the slot (and every other slot of its group) holds a header and status 0;
    /// status receives the failing status, and a failed read's data is deleted.
    bool CheckCapture(int32_t index, int32_t& status);
    /// Releases the slot (and the other slots of its group) and offers its ids for deletion.
    void ReleaseCapture(int32_t index);
    uint32_t GetSlotWaitTotal() const { return fSlotWaitTotal; }

    /// The newest first id of any busy slot, -1 when none.
    int64_t MaxCaptureId();
    /// Compression-buffer entries plus slots: the camera-memory blocks the manager uses.
    int32_t BufferCount() const { return fCompressionBufferCount + fSlotCount; }
    int32_t GetSlotCount() const { return fSlotCount; }
    CRemoteCapture& Slot(int32_t index) { return *fSlots[size_t(index)]; }
    /// Whether a busy slot other than `slot` exists; with none and a slot given, whether the
    /// fetcher holds a capture newer than the busiest one.
    bool HasPendingCaptures(const CRemoteCapture* slot);
    bool HasPendingCaptures() override { return HasPendingCaptures(nullptr); }
    /// Captures still to come: busy slots, then (with busy slots or force) the captures the
    /// fetcher received whole beyond the newest of them, then the images the device says it
    /// still holds ("Device:CurrentImages,<newest id>,<estimate ms>": its first value; a third
    /// value is the new estimate).
    int32_t CountPendingCaptures(CameraDevice::CCameraDevice* device, bool force, uint32_t& estimateMs);
    /// Counts the pending captures over the camera's device with an estimate of 2000 ms and
    /// shows them: kind 1 for a count, kinds 2 and 3 (set by the camera for a multi-shot
    /// sequence) keep the count within 4 and 6 and never below the last count shown, kind 0
    /// with nothing pending. The kind and count shown are kept (progressStep/progressCount).
    void UpdateCaptureProgress(ICaptureProgressSink* sink, bool force);
    /// With the flag: every slot is reset (keeping the buffers it allocated itself) and the
    /// camera-memory counter starts again; with camera memory the compression buffers that
    /// are camera memory's are forgotten.
    void Reset(bool flag);
    /// Frees the buffers of idle slots owning both whose needed source size is below the
    /// source size of width x height.
    void ReleaseSmallBuffers(uint32_t width, uint32_t height);
    /// Unless keep, deletes the fetched data of the ids below id.
    void DeleteFetchedBefore(uint32_t id, bool keep);

    /// Lends a compression buffer of at least the slot's temporary elements x 5 / 2 bytes
    /// (a smaller free one is reallocated), or a camera-memory block that holds the raw
    /// data's bytes (never reallocated); null when none can be had (logged).
    uint8_t* CompressionBuffer(CRemoteCapture& slot, uint32_t& size);
    /// Whether the address is one of the compression buffers.
    bool IsCompressionBuffer(const void* address);
    /// Gives a lent compression buffer back to the pool.
    void ReturnCompressionBuffer(const void* address);
    /// How many compression buffers are lent out.
    int32_t CompressionBuffersInUse();
    /// Gives back a compression buffer lent to a capture's run (null: none), first dropping
    /// the header's raw block when it lies in it.
    void ReleaseLentBuffer(CRawTiffHeader* header, uint8_t* lent);

    /// The milestones of a capture as Capture gives them (ms from the slot's clock), then
    /// the manager's slot-wait total.
    struct sCaptureTiming {
        uint32_t start = 0, saveDone = 0, prepareDone = 0, captureStart = 0, captureDone = 0, readDuration = 0;
        uint32_t slotWaitTotal = 0;
    };
    /// Builds the raw file of the first ready slot, then releases the slot (and its group's)
    /// and offers the freed slot to the next fetched capture. Type 0 (or a single capture)
    /// is written by CaptureSingle; a group of types 1 and 7 is merged by CaptureMulti
    /// (a failed group is dropped). preview (previewCapacity 16-bit values, may be null)
    /// receives a single capture's corrected pixels when they fit. 0 when the file was
    /// written (or handed to the writer) or the group merged, else negative: -1, the slot's
    /// failing status, -2 cancelled, -4 a type the group is not, -16 when the device went
    /// away while reading.
    int32_t Capture(int32_t type, CRawImageFile& rawFile, CCamera* camera, uint16_t* preview,
                    uint64_t previewCapacity, sCaptureTiming* timing, int32_t writeFlag,
                    CProgress* progress = nullptr);
    /// Merges the group of the ready slot at index through the multi-shot merge: its raw
    /// header goes to the raw file, every shot's samples to the merge in id order (the slots
    /// of later shots are started and awaited here, at most GetMultiShotWaitLimit ms), the
    /// extra last frame to the hot-pixel analysis; the positions, translated into the grid,
    /// go to the raw file. 0; -1 (logged, the group dropped) on failure or a wait that
    /// timed out, -2 cancelled, -4 without camera or raw buffer or for a type that is not
    /// the group's (4 shots: 1, 6 shots: 7; 16 shots are type 2, never merged here).
    int32_t CaptureMulti(int32_t type, int32_t index, CRawImageFile& rawFile, CCamera* camera, CProgress* progress);
    /// Adds one shot (the samples at shot, rawSize pixels) to the merge through the camera's
    /// raw image buffer, whose own plane is restored afterwards; the merge's results go to
    /// the camera. 0; -4 without camera or raw buffer, -1 when the merge refuses (logged).
    static int32_t AddShot(CMultiShot& merge, CCamera* camera, CProgress* progress, uint16_t* shot, CXPoint rawSize);
    /// Lets the camera's calibration analyse a group's extra frame (value: its exposure in
    /// ms). 0, also when there is no raw buffer or calibration to do it; -1 without camera.
    static int32_t HotPixelList(CCamera* camera, uint16_t* frame, CXPoint rawSize, int32_t value);
    /// How long CaptureMulti waits for the slot of a later shot before it gives the group up.
    void SetMultiShotWaitLimit(uint32_t ms) { fMultiShotWaitLimit = ms; }
    uint32_t GetMultiShotWaitLimit() const { return fMultiShotWaitLimit; }
    /// Writes the slot's capture: at once when nothing follows it, else everything but its
    /// raw data, which is left in the pending-write record the next WriteCapture posts.
    /// 0; -1 (logged) when the file was not written, with nothing left pending.
    int32_t CaptureSingle(int32_t index, CRawImageFile& rawFile, CCamera* camera, uint16_t* preview,
                          uint64_t previewCapacity, int32_t writeFlag);
    /// Hands the slot's raw header to the raw file and lets the slot's camera data build the
    /// file's preview. 0, with header (now the raw file's) and data (still the slot's); -1
    /// (logged) without a header or camera data, the header staying with the slot.
    int32_t PrepareRawFile(int32_t index, CRawImageFile& rawFile, CCamera* camera, CRawTiffHeader*& header,
                           CameraControl::CCameraData*& data);

    /// The pending-write record the next capture fills, flipping the toggle.
    sRawWriteJob& TakeWriteRecord();
    /// Waits for the previous job, then posts the record filled last (when it holds a
    /// capture) to the writer, with the extra entry, and publishes the pending-write marker.
    /// The result of the wait.
    ResultCode WriteCapture(CFileSpec* file, ICaptureFlowWriteSink* flow, const sRawWriteJob::sEntry* entry,
                            int32_t writeFlag);
    /// Collects the writer's answer. True when no job is out or the answer came (false only
    /// when not blocking and the writer is still at work). result: kVarFalse when nothing was
    /// written; kVarTrue when the file was written and copied into `file` (without a flow);
    /// the writer's failure when the write failed: the flow is not told, the job keeps its
    /// data and can be posted again. The marker is reset whenever the answer came.
    bool WaitWrite(ResultCode& result, CFileSpec* file, ICaptureFlowWriteSink* flow, bool blocking);
    uint32_t GetWriteWaitTotal() const { return fWriteWaitTotal; }

    /// Replaces `count` sensor positions (x, y pairs) by their grid indices: for 4 shots 0 or
    /// 2 per axis, else 0 to 3. -1 (logged, pairs unchanged) for a count outside 4..16, an odd
    /// count, a position in a middle band or an axis without range.
    static int32_t TranslateMultiPositions(int32_t count, int32_t* pairs);

protected:
    /// The capture whose instant preview is ready (GetInstantPreviewId).
    int32_t fInstantPreviewId = -1;

private:
    struct sCompressionEntry {
        std::unique_ptr<uint8_t[]> owned;  // null for a block of camera memory
        uint8_t* buffer = nullptr;
        uint32_t size = 0;  // bytes
        bool inUse = false;
    };
    uint32_t Now() const { return fClock != nullptr ? fClock() : 0; }
    void StopWriter();
    /// Lets the camera take its next capture (the device's capture hold, -1).
    void UnlockDeviceCapture();
    /// Whether the id was taken by Capture or belongs to a dropped group (beyond its first
    /// shot, which is reported failed): never reported, never handed to a slot again.
    bool IsTakenId(uint32_t id) const;
    /// Gives the camera the capture's orientation and id (its raw buffer) and its shutter
    /// time, aperture and focal length.
    static void TellCamera(CCamera& camera, const CRawTiffHeader& header, uint32_t id);
    /// Releases the slots of taken ids that have answered, with their fetched data.
    void ReleaseTakenSlots(uint32_t now);

    CCamera* fCamera;
    CCaptureFetcher* fFetcher;
    std::unique_ptr<CXMutex> fMutex;  // guards the slots' state, fCompressionBuffers and the writes
    std::unique_ptr<CXMutex> fEngineMutex;  // guards the camera's calibration engine during a run
    CTaskManager* fTaskManager;
    CCameraMemory* fCameraMemory;
    std::vector<std::unique_ptr<CRemoteCapture>> fSlots;
    std::shared_ptr<CTask3fWriter> fWriterTask;
    uint64_t fReserved;
    tClock fClock;
    uint32_t fWriteWaitTotal = 0;
    uint32_t fWriteWaitStart = 0;
    uint32_t fSlotWaitStart = 0;
    uint32_t fSlotWaitTotal = 0;
    uint32_t fFirstStartTime = 0;
    // Held apart from the manager so that a writer that did not stop keeps its job.
    std::unique_ptr<std::array<sRawWriteJob, 2>> fPendingWrites;
    sRawWriteJob* fCurrentWrite = nullptr;
    uint64_t fCurrentWriteId = 0;  // the id of the job out, restored when its write fails
    std::vector<sCompressionEntry> fCompressionBuffers;
    int32_t fWriteToggle = 0;
    int32_t fCompressionBufferCount = 0;
    int32_t fSlotCount = 0;
    int32_t fMemorySlotCounter = 0;
    bool fWriterGone = false;
    bool fCalibrationInCapture = false;
    int64_t fLastMissingLogged = -1;  // the first id "Missing captures" was logged for
    int64_t fLastCapturedId = -1;  // the newest id Capture took; never handed to a slot again
    int64_t fDroppedFirst = -1, fDroppedLast = -1;  // the last dropped group
    uint32_t fMultiShotWaitLimit = 60000;  // ms CaptureMulti waits for a later shot's slot
};

}  // namespace CameraControl
