#pragma once
// CRemoteCapture: one capture slot of the capture manager, the unit of parallel capture
// processing. A slot owns a "Capture" task thread (CTaskCapture) and a capture compressor
// task, the buffers a capture is read into, the raw header and camera data of the capture
// it holds, and its timing. The manager starts a slot with a capture id, the slot's thread
// processes it (the manager's RunCapture), and the manager learns that it is done only from
// the task's reply queue (IsDone), then releases the slot once the capture was taken.
//
// Threads: Start, IsDone, Release, Reset and the buffer changes run on the manager's poll
// thread under the manager's mutex; between Start and its reply the slot's thread uses the
// header, the camera data and the buffers. A buffer replaced while the slot's thread copies
// into it is kept (orphaned) until the copy ends, then freed.

#include "camera/control/CameraData.h"
#include "core/foundation/Task.h"
#include "core/rawfile/RawTiffHeader.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class CRawCorrection;
class CRemoteCapture;
class CTaskCaptureCompressor;
class CTaskManager;

/// The processing a slot's "Capture" task runs: the capture manager's work on one slot.
class ICaptureSlotProcessor {
public:
    virtual ~ICaptureSlotProcessor();
    virtual void RunCapture(CRemoteCapture& slot) = 0;
};

/// The "Capture" task of a slot: a type-4 command runs the processor on the slot in its
/// object and replies type 4; a type-2 command ends the thread (the framework then posts
/// the type-2 reply).
class CTaskCapture : public CTask {
public:
    /// The processor is not owned and outlives the task.
    explicit CTaskCapture(ICaptureSlotProcessor* processor);
    ~CTaskCapture() override;
    int Run() override;

private:
    ICaptureSlotProcessor* fProcessor;
    bool fQuit = false;
};

class CRemoteCapture {
public:
    CRemoteCapture();
    /// Stops both tasks, each within the task framework's wait bound; buffers a thread that
    /// did not stop may still use are left to it (logged), never freed under it.
    ~CRemoteCapture();
    CRemoteCapture(const CRemoteCapture&) = delete;
    CRemoteCapture& operator=(const CRemoteCapture&) = delete;

    /// Creates and starts the capture task (running the processor) and the compressor task,
    /// each with two new queues of the task manager; false when one cannot be started.
    bool CreateTasks(ICaptureSlotProcessor* processor, CTaskManager& taskManager);

    /// Takes the capture id and posts the work to the slot's task; false without a task.
    bool Start(uint32_t id, uint32_t now);
    /// Whether the task replied to the work (takes at most one reply, never waits).
    bool IsDone(uint32_t now);
    /// Frees the capture's header and camera data and makes the slot idle; only for a busy
    /// slot whose task replied.
    void Release(uint32_t now);
    /// Ids 0, idle, not done, status 0, milestones and totals 0.
    void Reset();

    void SetHeader(std::unique_ptr<CRawTiffHeader> header) { fHeader = std::move(header); }
    std::unique_ptr<CRawTiffHeader> TakeHeader() { return std::move(fHeader); }
    CRawTiffHeader* GetHeader() const { return fHeader.get(); }
    void SetCameraData(std::unique_ptr<CameraControl::CCameraData> data) { fCameraData = std::move(data); }
    std::unique_ptr<CameraControl::CCameraData> TakeCameraData() { return std::move(fCameraData); }
    CameraControl::CCameraData* GetCameraData() const { return fCameraData.get(); }
    /// The fetched capture's own header, the camera data's source: kept as long as the
    /// camera data.
    void SetSourceHeader(std::unique_ptr<CRawTiffHeader> header) { fSourceHeader = std::move(header); }
    CRawTiffHeader* GetSourceHeader() const { return fSourceHeader.get(); }

    /// Gives the slot buffers it does not own (camera memory): source of sourceBytes bytes,
    /// temporary of temporaryElements 16-bit elements.
    void SetBuffers(uint16_t* source, uint32_t sourceBytes, uint16_t* temporary, uint32_t temporaryElements);
    /// The source buffer, at least `size` bytes: a smaller or missing one is replaced by an
    /// owned one of the needed source size. size receives the buffer's size; false when it
    /// cannot be allocated.
    bool SourceBuffer(uint16_t*& buffer, uint32_t& size);
    /// The temporary buffer, allocated (owned) on first use; null when that fails.
    uint16_t* TemporaryBuffer();
    /// Keeps a temporary buffer that is large enough, else frees an owned one.
    void SetTemporarySize(uint32_t elements);
    /// Frees both buffers of an idle or done slot; false for a busy one.
    bool FreePreAllocated();
    /// The compressed size of the capture held, waiting for its compressor when it has not
    /// answered yet; false when the capture's run compressed nothing.
    bool AwaitCompressorTask(uint32_t& size);

    /// Marks the copy into the source buffer (slot thread); ending it frees a source buffer
    /// that was replaced meanwhile.
    void SetReading(bool reading);

    /// width x (height x 5 / 4) x 2 bytes: room for the capture's samples and its extra area.
    static uint32_t SourceBufferSize(uint32_t width, uint32_t height);

    // Plain state, read and written under the manager's mutex.
    uint32_t GetFirstId() const { return fFirstId; }
    uint32_t GetLastId() const { return fLastId; }
    void SetLastId(uint32_t id) { fLastId = id; }
    bool IsIdle() const { return fIdle; }
    int32_t GetStatus() const { return fStatus; }
    void SetStatus(int32_t status) { fStatus = status; }
    uint32_t GetNeededSourceSize() const { return fNeededSourceSize; }
    void SetNeededSourceSize(uint32_t bytes) { fNeededSourceSize = bytes; }
    uint32_t GetSourceSize() const { return fSourceSize; }
    uint32_t GetTemporarySize() const { return fTemporarySize; }
    bool OwnsSource() const { return fOwnedSource != nullptr; }
    bool OwnsTemporary() const { return fOwnedTemporary != nullptr; }
    bool IsReading() const { return fReading.load(); }
    bool IsOrphaned() const { return fOrphaned; }
    uint64_t GetCorrectionFlags() const { return fCorrectionFlags; }
    void SetCorrectionFlags(uint64_t flags) { fCorrectionFlags = flags; }
    std::shared_ptr<CTask> GetCompressorTask() const;
    CTask* GetCaptureTask() const;

    /// The slot's own raw-correction state (line rings, defect bits, noise), made with the
    /// slot and gone with it, so that no two slots' captures share one.
    CRawCorrection& GetRawCorrection() { return *fRawCorrection; }

    /// Milestones of the current capture and the slot's totals (ms).
    struct sTiming {
        uint32_t start = 0, saveDone = 0, prepareDone = 0, captureStart = 0, captureDone = 0, readDuration = 0;
        uint32_t doneTime = 0, idleSince = 0;
        uint32_t busyTotal = 0, idleTotal = 0, holdTotal = 0, count = 0;
    };
    const sTiming& Timing() const { return fTiming; }
    sTiming& Timing() { return fTiming; }
    void ClearTiming() { fTiming = sTiming(); }

private:
    void ReplaceSourceLocked();

    std::shared_ptr<CTaskCapture> fCaptureTask;
    std::shared_ptr<CTaskCaptureCompressor> fCompressorTask;
    // Declared first: the camera data reading it goes before it.
    std::unique_ptr<CRawTiffHeader> fSourceHeader;
    std::unique_ptr<CRawTiffHeader> fHeader;
    std::unique_ptr<CameraControl::CCameraData> fCameraData;

    std::mutex fBufferMutex;  // guards the buffers, fOrphanedSource and fOrphaned against the copy
    uint16_t* fSourceBuffer = nullptr;
    uint32_t fSourceSize = 0;  // bytes
    std::unique_ptr<uint16_t[]> fOwnedSource;
    uint16_t* fTemporaryBuffer = nullptr;
    uint32_t fTemporarySize = 0;  // 16-bit elements
    std::unique_ptr<uint16_t[]> fOwnedTemporary;
    // A source buffer replaced during a copy: freed when the copy ends.
    std::unique_ptr<uint16_t[]> fOrphanedSource;
    std::atomic<bool> fReading{false};
    bool fOrphaned = false;

    std::unique_ptr<CRawCorrection> fRawCorrection;
    uint64_t fCorrectionFlags = 0;
    uint32_t fNeededSourceSize = 0;  // bytes
    sTiming fTiming;
    uint32_t fFirstId = 0;
    uint32_t fLastId = 0;
    bool fIdle = true;
    bool fDone = false;
    int32_t fStatus = 0;
};
