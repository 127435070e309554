#pragma once
// What the camera object uses of the subsystems built above it or beside it: the capture
// memory pool, the capture fetcher and manager, the calibration engine and its holder, live
// video, the application's image data, the raw correction task and a few process-wide
// caches. Each is an interface here; its subsystem implements it and registers a maker or a
// hook at start-up. Until then the camera takes the path without it: no planes, no fetcher,
// no calibration object, no live video; every such path logs once where it is taken.

#include "core/foundation/ResultCode.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class CCamera;
class CProgressBackground;
class CRawImageBuffer;
class CStream;
class CTask;
struct sCameraCalibration;

/// The pool of large 16-bit blocks the raw buffer planes and the capture slots live in. The
/// base holds no memory: every block request gives null with a log line.
class CCameraMemory {
public:
    /// Modes: 1 raw planes and a multi-shot block, 2 three raw planes, 3 capture slots, 4
    /// the first raw plane only.
    static constexpr int kMultiShotMode = 1;
    static constexpr int kThreePlanesMode = 2;
    static constexpr int kSlotsMode = 3;
    static constexpr int kFirstPlaneMode = 4;

    CCameraMemory() = default;
    CCameraMemory(const CCameraMemory&) = delete;
    CCameraMemory& operator=(const CCameraMemory&) = delete;
    virtual ~CCameraMemory();

    /// 16-bit elements of one block.
    virtual void SetBlockSize(uint32_t elements) { blockSize_ = elements; }
    uint32_t GetBlockSize() const { return blockSize_; }
    virtual void SetMode(int mode, uint32_t slotCount)
    {
        static_cast<void>(slotCount);
        mode_ = mode;
    }
    int GetMode() const { return mode_; }
    /// Block 0..2, made on demand; null here.
    virtual uint16_t* EntryBuffer(int index);
    /// The multi-shot block for a shot count (null outside mode 1); null here.
    virtual uint16_t* ShotBuffer(int shots);
    /// Whether the address lies in one of the pool's blocks.
    virtual bool Owns(const void* address) const
    {
        static_cast<void>(address);
        return false;
    }

private:
    uint32_t blockSize_ = 0;
    int mode_ = kThreePlanesMode;
};

using CameraMemoryMaker = std::function<std::unique_ptr<CCameraMemory>()>;
/// Registers the pool the camera makes; without one it makes the empty base.
void SetCameraMemoryMaker(CameraMemoryMaker maker);
std::unique_ptr<CCameraMemory> MakeCameraMemory();

/// The capture fetcher of the connected camera (owned by the camera once attached). The base
/// fetches nothing.
class CCaptureFetcher {
public:
    virtual ~CCaptureFetcher();
    /// Set at shutdown: the fetcher takes no more work.
    virtual void SetStop() { stopped_ = true; }
    bool IsStopped() const { return stopped_; }
    virtual void DeviceChanged() {}
    virtual bool IsBusy() { return false; }
    /// Captures offered and not yet fetched.
    virtual int32_t GetPendingCount() { return 0; }
    /// The value the camera keeps over a calibration load; the fetcher's becomes -1.
    virtual int32_t TakeCalibrationValue() { return -1; }
    /// Whether the fetcher reads while live video runs.
    virtual bool IsFetching() { return false; }

    // What the fetcher's task thread ("Capture fetcher") asks and does. The base knows no
    // captures: nothing is queued and nothing is fetched.
    /// The lowest capture id still queued, -1 when none.
    virtual int64_t LowestQueuedId() { return -1; }
    /// The highest capture id the fetcher has learnt of.
    virtual uint32_t HighestKnownId() { return 0; }
    /// Whether a capture may be fetched now (memory, device, stop flag).
    virtual bool MayFetchNow() { return false; }
    /// Fetches one capture; the id fetched, 0 when none was.
    virtual uint32_t FetchCapture(uint32_t id)
    {
        static_cast<void>(id);
        return 0;
    }
    /// Drops one capture without reading it; the id dropped, 0 when none was.
    virtual uint32_t UnFetchCapture(uint32_t id)
    {
        static_cast<void>(id);
        return 0;
    }
    /// Moves the preview bookkeeping on after a fetched capture.
    virtual void AdvancePreview() {}
    /// Clears the flag that stops a fetch in progress.
    virtual void ClearFetchStop() {}
    /// Whether the fetcher is reading a live-video frame instead of captures.
    virtual bool IsReadingVideo() { return false; }
    /// The three flags of a video read: a block is requested, stop, abort.
    virtual bool IsVideoBlockRequested() { return false; }
    virtual bool IsVideoStopRequested() { return false; }
    virtual bool IsVideoAbortRequested() { return false; }
    virtual void ClearVideoBlockRequest() {}
    /// Reads one video block from the device; true when the frame is done.
    virtual bool ReadVideoBlockFromHardware() { return true; }
    /// The camera the fetcher belongs to, or null.
    virtual CCamera* GetCamera() { return nullptr; }

private:
    bool stopped_ = false;
};

/// The capture manager (owned by the camera). The base records only what it is told.
class CCaptureManager {
public:
    virtual ~CCaptureManager();
    virtual void SetRawSize(int32_t width, int32_t height)
    {
        rawWidth = width;
        rawHeight = height;
    }
    virtual void SerialNumberChanged(bool changed) { static_cast<void>(changed); }
    /// The calibration the captures are corrected with (not owned; null none) and the mark
    /// that the camera has none.
    virtual void SetCalibration(sCameraCalibration* calibration, bool noCalibration)
    {
        this->calibration = calibration;
        this->noCalibration = noCalibration;
    }
    virtual void SetProgressStep(int32_t step, int32_t count)
    {
        progressStep = step;
        progressCount = count;
    }
    virtual bool HasPendingCaptures() { return false; }

    int32_t rawWidth = 0;
    int32_t rawHeight = 0;
    sCameraCalibration* calibration = nullptr;
    bool noCalibration = false;
    int32_t progressStep = 0;
    int32_t progressCount = 0;
};

namespace CameraControl {
/// The raw correction engine's calibration, built from a camera's calibration block. Its own
/// namespace keeps it apart from the raw file layer's calibration interface of the same name:
/// both are linked into one program.
class CQubrixQFCalibration {
public:
    virtual ~CQubrixQFCalibration();
    /// The 'GAIN' header when its tag and version (6 or later) make it usable, else null.
    virtual const uint8_t* GetHeaderConst() const = 0;
};
}  // namespace CameraControl

/// Builds the engine's calibration from a calibration stream; `correctedInCamera` tells
/// whether the camera applies the raw correction itself. Null when it cannot.
using CalibrationBuilder = std::function<std::unique_ptr<CameraControl::CQubrixQFCalibration>(CStream& stream, bool correctedInCamera)>;
void SetCalibrationBuilder(CalibrationBuilder builder);

/// Rewrites a calibration block of the newer header form in place into the classic 512-byte
/// "GAIN" form; `length` in: the block's bytes, out: its new length. Blocks already in the
/// classic form stay as they are.
using CalibrationConverter = std::function<void(uint8_t* block, uint32_t& length)>;
void SetCalibrationConverter(CalibrationConverter converter);
/// The registered conversion; without one the block stays unconverted (a block of the newer
/// form then does not begin with "GAIN" and counts as no calibration).
void ConvertToClassicCalibration(uint8_t* block, uint32_t& length);

/// The calibration holder: the engine's calibration (owned, may be null) and a mark.
struct sCameraCalibration {
    /// The mark of a camera that reported no calibration.
    static constexpr int32_t kNoCalibration = 1;

    explicit sCameraCalibration(int32_t flag = 0) : flag(flag) {}

    /// Builds the calibration from the stream: whether its header is usable. Without a
    /// registered builder (logged), or when the builder gives none, no calibration is kept
    /// and the result is false.
    bool SetDNGConversionData(CStream& stream, bool correctedInCamera);

    std::unique_ptr<CameraControl::CQubrixQFCalibration> calibration;
    int32_t flag = 0;
};

/// The live-video object of the camera.
class CVideoCameraInterface {
public:
    virtual ~CVideoCameraInterface();
    virtual bool IsRunning() = 0;
    /// The second activity flag: frames are still being handled.
    virtual bool IsBusy() = 0;
    virtual void Stop() = 0;
    /// Not owned; null clears it.
    virtual void SetCalibration(sCameraCalibration* calibration) = 0;
    /// Packed F-number.
    virtual void SetAperture(uint32_t aperture) = 0;
    virtual double GetIso() = 0;
    virtual void SetIso(int mode, double iso) = 0;
    virtual void ReinitFrameGeometry(CRawImageBuffer* buffer) = 0;
    /// The sensor type and protocol the object was made for.
    virtual int32_t GetSensorType() = 0;
    virtual int32_t GetProtocol() = 0;
};

/// Makes the live-video object for CMOS sensors (`cmos`) or the others; null when it cannot.
using LiveVideoMaker = std::function<std::unique_ptr<CVideoCameraInterface>(CCamera& camera, bool cmos)>;
void SetLiveVideoMaker(LiveVideoMaker maker);

/// What the capture flow tells the camera about a capture and is told about it.
struct sCaptureDescription {
    uint16_t shutterNumerator = 0;
    uint16_t shutterDenominator = 0;
    uint16_t fNumberTimes10 = 0;
    uint32_t focalLength = 0;  ///< packed fraction
    int32_t bodyType = 0;
    uint32_t serialNumber = 0;
    double gains[4] = {};
    int32_t sensorType = 0;
    int32_t sensorUnitType = 0;  ///< the sensor unit type, else the back type
    uint32_t aperture = 0;       ///< packed F-number
    int32_t irType = 0;
};

/// The application's image data: the capture flow and its progress are reached through it.
/// The base has no capture flow.
class CImageData {
public:
    virtual ~CImageData();
    virtual bool HasCaptureFlow() { return false; }
    /// The capture flow's background progress; null when none.
    virtual CProgressBackground* GetCaptureProgress() { return nullptr; }
    /// Makes or updates the flow's source information of the capture being shown.
    virtual void UpdateCaptureSourceInfo(const sCaptureDescription& description, int kind)
    {
        static_cast<void>(description);
        static_cast<void>(kind);
    }
};

/// The "Raw Correction" task, shared with the correction of each shot; null when it cannot
/// be made.
using RawCorrectionTaskMaker = std::function<std::shared_ptr<CTask>()>;
void SetRawCorrectionTaskMaker(RawCorrectionTaskMaker maker);

/// Hands a task server (kind 4 save-from-3F, kind 5 image-file reader) the camera's current
/// calibration block (not owned; null none).
using ServerCalibrationSetter = std::function<void(CTask& server, const uint8_t* calibration)>;
void SetServerCalibrationSetter(ServerCalibrationSetter setter);

/// Process-wide caches of the colour and lens corrections: the camera creates the raw colour
/// parameters at construction and releases all of them at destruction.
struct sCameraCacheHooks {
    std::function<void()> createRawColorParams;
    std::function<void()> releaseRawColorParams;
    std::function<void()> freeLensMapCache;
    std::function<void()> freeIllumCache;
    std::function<void()> freeLensCorrectionCache;
};
void SetCameraCacheHooks(sCameraCacheHooks hooks);

// For the camera object.
CalibrationBuilder GetCalibrationBuilder();
LiveVideoMaker GetLiveVideoMaker();
RawCorrectionTaskMaker GetRawCorrectionTaskMaker();
ServerCalibrationSetter GetServerCalibrationSetter();
sCameraCacheHooks GetCameraCacheHooks();
