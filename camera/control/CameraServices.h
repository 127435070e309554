#pragma once
// What the camera object uses of the subsystems built above it or beside it: the capture
// memory pool, the capture fetcher and manager, the calibration engine and its holder, live
// video, the application's image data, the raw correction task and a few process-wide
// caches. Each is an interface here; its subsystem implements it and registers a maker or a
// hook at start-up. Until then the camera takes the path without it: no planes, no fetcher,
// no calibration object, no live video; every such path logs once where it is taken.

#include "core/foundation/Geometry.h"
#include "core/foundation/ResultCode.h"
#include "processing/core/ImageData.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class CCamera;
class CGenImage;
class CProgress;
class CProgressBackground;
class CRawImageBuffer;
class CStream;
class CTask;
class CTaskManager;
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
    /// The multi-shot block for a shot count (null outside mode 1), of (shots % 256) * 9 + 3
    /// blocks; null here.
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
    /// The engine's readiness flags: bit 0 and bit 1 its first two parts, bit 2 the part a
    /// calibration corrected in the application needs. None here.
    virtual uint32_t GetReadinessFlags() const { return 0; }
    /// One entry of the header's column defect tables.
    struct sDefectEntry {
        uint16_t column = 0;
        uint16_t value = 0;
        uint16_t row = 0;
    };
    /// The two column defect tables: the first, and the second of a sensor read out in two
    /// halves. False when the engine keeps none (as here).
    virtual bool GetDefectTables(std::vector<sDefectEntry>& first, std::vector<sDefectEntry>& second) const
    {
        static_cast<void>(first);
        static_cast<void>(second);
        return false;
    }
    /// The header's blemish list as stored (16-bit values); false when the engine keeps none
    /// (as here).
    virtual bool GetBlemishList(std::vector<int16_t>& list) const
    {
        list.clear();
        return false;
    }

    // What the camera data of a shot uses of the engine. The defaults stand for an engine
    // without that part: no gains, no correction word, no buffer correction.
    virtual double GetSensitivityGain() const { return 1.0; }
    /// The colour record's three 16-bit white-balance gains and the bit count of their unit;
    /// false when the calibration has no colour record (as here).
    virtual bool GetColorRecordGains(uint16_t gains[3], uint32_t& bits) const
    {
        static_cast<void>(gains);
        static_cast<void>(bits);
        return false;
    }
    /// The three analog-balance values; false when the engine has none.
    virtual bool GetAnalogBalance(double balance[3]) const
    {
        static_cast<void>(balance);
        return false;
    }
    /// The engine's own correction word (the corrections it performs).
    virtual uint64_t GetCorrectionWord() const { return 0; }
    /// Whether the engine holds the data of the correction of bit 34.
    virtual bool HasBit34Data() const { return false; }
    /// What a capture's instant preview takes from the calibration: for preview kinds 16,
    /// 18 and 20 a 256-step tone table (left empty otherwise), the preview gain pair (0x8000
    /// = 1.0), the preview correction table and the flat-field map for a preview of that size
    /// (both kept by the engine until the next call). False when the engine has none (as here).
    struct sPreviewTables {
        std::vector<uint16_t> toneTable;
        uint16_t gains[2] = {0x8000, 0x8000};
        const int16_t* correctionTable = nullptr;
        size_t correctionValues = 0;
        const int16_t* flatFieldMap = nullptr;
        size_t flatFieldValues = 0;
    };
    virtual bool GetPreviewTables(int32_t kind, int32_t width, int32_t height, sPreviewTables& tables)
    {
        static_cast<void>(kind);
        static_cast<void>(width);
        static_cast<void>(height);
        static_cast<void>(tables);
        return false;
    }
    virtual void SetInputBlackLevel(int32_t level) { inputBlackLevel_ = level; }
    int32_t GetInputBlackLevel() const { return inputBlackLevel_; }
    virtual void SetOutputBlackLevel(int32_t level) { outputBlackLevel_ = level; }
    int32_t GetOutputBlackLevel() const { return outputBlackLevel_; }
    /// Whether the engine may take work ahead of the run.
    virtual bool IsReady() const { return true; }
    /// Whether the engine calibrates the gains itself from the pixels.
    virtual bool HasGainCalibration() const { return false; }
    /// The gain calibration over the raw pixels; the correction word it yields.
    virtual uint64_t RunGainCalibration(const uint16_t* pixels, const uint16_t* second, int32_t mode)
    {
        static_cast<void>(pixels);
        static_cast<void>(second);
        static_cast<void>(mode);
        return 0;
    }
    /// Analyses a multi-shot group's extra frame (width x height samples, its exposure in ms)
    /// for hot pixels. The engine's; without it nothing is analysed (logged) and false.
    virtual bool AnalyseExtraFrame(const uint16_t* frame, int32_t width, int32_t height, int32_t exposureMs);
    /// The hot pixels the last extra-frame analysis found, as the engine lists them (16-bit
    /// items); none here.
    virtual std::vector<int16_t> GetHotPixelItems() const { return {}; }
    /// Forgets what the last extra-frame analysis left for the captures after it (the black
    /// frame's data of a multi-shot sequence), so that no later capture is corrected with
    /// it; nothing here.
    virtual void ClearMultiShotBlack() {}
    /// Puts the values the engine keeps per capture back to their base values before a
    /// capture it corrects in the application; nothing here.
    virtual void ResetCaptureValues() {}
    /// The calibration's sensor-size fields: the size the camera reports before a shot
    /// sequence, then the second area (the block before the image in the data) of each shot
    /// the sequence reads.
    void SetSensorSize(int32_t width, int32_t height) { sensorSize_ = CXPoint(width, height); }
    CXPoint GetSensorSize() const { return sensorSize_; }
    /// New switches: the corrections the engine would run less those of flags (a correction
    /// word: the corrections done already, bit 0 all of them). An engine may refuse switches
    /// it lacks the data for and keep the ones it had (logged). Nothing here.
    virtual void ConfigureCorrection(uint64_t flags) { static_cast<void>(flags); }
    /// Switches off the corrections of bits; the other switches stay. Nothing here.
    virtual void DropCorrections(uint64_t bits) { static_cast<void>(bits); }
    /// Sets the engine's colour gains from a capture's white-balance record, or, with none,
    /// from its own calibration. The engine's; nothing here.
    virtual void SetColorGains(const uint8_t* whiteBalance) { static_cast<void>(whiteBalance); }
    /// The dark-current pass over the whole raw image in place (exposure in seconds, gain
    /// factor); false when it cannot run, as here.
    virtual bool RunDarkPass(uint16_t* pixels, int32_t width, int32_t height, double seconds, double gain)
    {
        static_cast<void>(pixels);
        static_cast<void>(width);
        static_cast<void>(height);
        static_cast<void>(seconds);
        static_cast<void>(gain);
        return false;
    }
    /// Width (x) and height (y) of the top-black block that opens the images to come: with a
    /// size set, the first chunk of an image (CorrectImage's first) is that block, which the
    /// engine measures and does not place; an empty size means images without one. The base
    /// keeps the size only.
    virtual void SetTopBlackSize(CXPoint size) { topBlackSize_ = size; }
    CXPoint GetTopBlackSize() const { return topBlackSize_; }
    /// Corrects count pixels (in row order, continuing the previous call unless first) into
    /// destination, the start of the whole image of destinationCount pixels; the lines
    /// completed, -1 when the engine has no buffer correction (as here; the pixels then go on
    /// unchanged), -2 when the correction failed.
    virtual int32_t CorrectImage(const uint16_t* pixels, uint64_t count, bool first, uint16_t* destination,
                                 uint64_t destinationCount)
    {
        static_cast<void>(pixels);
        static_cast<void>(count);
        static_cast<void>(first);
        static_cast<void>(destination);
        static_cast<void>(destinationCount);
        return -1;
    }
    /// Hands the buffer correction the server it may give the middle stages of its lines
    /// (servers[0] of count; context is the servers' task manager); count 0 takes it back.
    /// The base corrects nothing and keeps no server.
    virtual void SetWorkerTask(void* context, CTask* const* servers, int32_t count)
    {
        static_cast<void>(context);
        static_cast<void>(servers);
        static_cast<void>(count);
    }
    /// Measures the noise of two black areas (left, top, right, bottom; right and bottom
    /// exclusive) of pixels with line width width, every step-th sample.
    virtual void CalculateNoiseLevels(const uint16_t* pixels, int32_t width, const int32_t areaA[4],
                                      const int32_t areaB[4], int32_t step)
    {
        static_cast<void>(pixels);
        static_cast<void>(width);
        static_cast<void>(areaA);
        static_cast<void>(areaB);
        static_cast<void>(step);
    }
    /// The noise levels measured or set (at most four); their count.
    virtual int32_t GetNoiseLevels(double levels[4]) const
    {
        for (int32_t i = 0; i < noiseCount_; ++i)
            levels[i] = noiseLevels_[i];
        return noiseCount_;
    }
    int32_t GetNoiseValue() const { return noiseValue_; }
    /// The integer noise value and four equal levels, counted at least once.
    virtual void SetNoise(int32_t value, double level)
    {
        noiseValue_ = value;
        for (double& l : noiseLevels_)
            l = level;
        noiseCount_ = noiseCount_ < 1 ? 1 : noiseCount_;
    }

    // The per-line operations of the camera data's own line pipeline. Without the engine's
    // operation a line goes on unchanged (the copies) or is left as it is (in place).
    /// The start-of-image set-up: the pixels it consumed from the start.
    virtual uint64_t StartOfImage(const uint16_t* pixels, uint64_t count, bool option)
    {
        static_cast<void>(pixels);
        static_cast<void>(count);
        static_cast<void>(option);
        return 0;
    }
    /// CMOS black subtraction of a line with its two parity parameters and the input black
    /// level; with a mask, the samples it saturates are marked in it.
    virtual void CmosBlackSubtract(const uint16_t* source, uint16_t* destination, int32_t width, uint16_t parityA,
                                   uint16_t parityB, int32_t inputBlack, uint32_t* mask)
    {
        static_cast<void>(parityA);
        static_cast<void>(parityB);
        static_cast<void>(inputBlack);
        static_cast<void>(mask);
        std::copy(source, source + width, destination);
    }
    /// Re-offset of a line to the output black level with the parity gains; samples that
    /// fall below -16384 become 65535 and are marked.
    virtual void ReOffsetLine(const uint16_t* source, uint16_t* destination, int32_t width, int32_t outputBlack,
                              uint16_t gainA, uint16_t gainB, uint32_t* mask)
    {
        static_cast<void>(outputBlack);
        static_cast<void>(gainA);
        static_cast<void>(gainB);
        static_cast<void>(mask);
        std::copy(source, source + width, destination);
    }
    /// Linearity correction of both line ends (upper or lower table pair).
    virtual void CorrectLinearity(uint16_t* line, int32_t width, bool upperTables)
    {
        static_cast<void>(line);
        static_cast<void>(width);
        static_cast<void>(upperTables);
    }
    /// The five-tap spike filter of a line against the lines two above and two below.
    virtual void SpikeFilter(const uint16_t* above, uint16_t* line, const uint16_t* below, int32_t width)
    {
        static_cast<void>(above);
        static_cast<void>(line);
        static_cast<void>(below);
        static_cast<void>(width);
    }
    /// The nine-line filter around lines[4] into destination.
    virtual void NineLineFilter(const uint16_t* const lines[9], uint16_t* destination, int32_t width, int32_t noise)
    {
        static_cast<void>(noise);
        std::copy(lines[4], lines[4] + width, destination);
    }
    /// The three-line diffusion filter over ring lines a, b, c into destination (line b).
    virtual void DiffusionFilter(const uint16_t* a, const uint16_t* b, const uint16_t* c, uint16_t* destination,
                                 int32_t width, int64_t line, bool option)
    {
        static_cast<void>(a);
        static_cast<void>(c);
        static_cast<void>(line);
        static_cast<void>(option);
        std::copy(b, b + width, destination);
    }
    /// Column correction (kinds 4 and 6) of a line from the lines two above and two below.
    virtual void CorrectColumns(uint16_t* line, const uint16_t* above, const uint16_t* below, int32_t width,
                                int64_t lineIndex)
    {
        static_cast<void>(line);
        static_cast<void>(above);
        static_cast<void>(below);
        static_cast<void>(width);
        static_cast<void>(lineIndex);
    }
    /// The defect list of the line's sensor half applied to line lineIndex of the image
    /// (pitch width; the lines above and below are there for interpolation).
    virtual void RepairDefects(uint16_t* image, int32_t width, int64_t lineIndex)
    {
        static_cast<void>(image);
        static_cast<void>(width);
        static_cast<void>(lineIndex);
    }

private:
    int32_t inputBlackLevel_ = 0;
    int32_t outputBlackLevel_ = 0;
    int32_t noiseValue_ = 0;
    double noiseLevels_[4] = {0, 0, 0, 0};
    int32_t noiseCount_ = 0;
    CXPoint topBlackSize_{0, 0};
    CXPoint sensorSize_{0, 0};
};

/// The multi-shot merge of one 4-, 16- or 6-shot capture: the shots are added one by one
/// from the raw buffer; the merged data come out as a stream. Without a registered maker a
/// multi-shot capture cannot be taken (logged, -1).
class IShotMerge {
public:
    virtual ~IShotMerge();
    /// Whether the merge has its work buffer.
    virtual bool HasBuffers() const = 0;
    virtual void SetBuffers(uint16_t* buffer, int32_t width, int32_t height) = 0;
    /// The 16 sensor positions (x, y pairs) the camera reports.
    virtual void SetPositions(const std::vector<int16_t>& positions) = 0;
    /// Adds one shot: 0, else the failure.
    virtual int32_t AddShot(CRawImageBuffer& buffer, bool classicLink, int32_t count) = 0;
    /// The merged output once every shot was added; null when none.
    virtual std::unique_ptr<CStream> TakeOutput() = 0;
    /// The level of each channel of each of the 16 shots the merge measured; false when it
    /// measured none (the raw buffer's levels then stay as they are).
    virtual bool GetShotLevels(int32_t levels[16][3]) const
    {
        static_cast<void>(levels);
        return false;
    }
    /// After the last shot: the size of the merged image; false when the merge reports none.
    virtual bool GetOutputSize(int32_t& width, int32_t& height) const
    {
        static_cast<void>(width);
        static_cast<void>(height);
        return false;
    }
    /// After the last shot: the bad-column list, the level list and the multi-channel image
    /// of the merged shots, for the camera to write with the capture; false when there are
    /// none (before the last shot, or a merge that keeps none).
    virtual bool TakeResults(std::vector<uint32_t>& list, std::vector<int16_t>& offsets,
                             std::unique_ptr<CGenImage>& image, bool& imageFlag)
    {
        static_cast<void>(list);
        static_cast<void>(offsets);
        static_cast<void>(image);
        static_cast<void>(imageFlag);
        return false;
    }
};
/// One shot of a group capture for the multi-shot merge: the camera's raw image buffer,
/// pointed at the shot's samples, the calibration of the camera's current index (may be
/// null) and whether the shot came over the classic link.
struct sMultiShotRecord {
    CRawImageBuffer* buffer = nullptr;
    sCameraCalibration* calibration = nullptr;
    bool classicLink = true;
};

/// What a merge leaves for the raw buffer's multi-shot record once its last shot is in: the
/// three channel levels of each of the 16 shots, the pixels it rejected and the divisor of
/// their allowance.
struct sMultiShotSummary {
    int32_t levels[16][3] = {};
    uint32_t badPixels = 0;
    uint32_t badPixelDivisor = 0;
    /// Writes the summary into the buffer's multi-shot record.
    void ApplyTo(CRawImageBuffer& buffer) const;
};

/// The multi-shot merge of the capture manager's group captures (types 1 and 7), shot by
/// shot from the capture slots. Made by the registered maker; without one a group capture
/// cannot be built (logged, -1, the group dropped).
class CMultiShot {
public:
    virtual ~CMultiShot();
    /// The sensor positions of the shots: count x and count y grid steps.
    virtual void SetPixelPositions(const int8_t* xs, const int8_t* ys, int32_t count) = 0;
    /// Six-shot groups: the merge's own order of the default position lists.
    virtual void AdjustPositionList(int8_t* xs, int8_t* ys, int32_t count) = 0;
    /// Adds one shot (mode 2: shots of a tethered group); false when the merge refuses it.
    virtual bool AddShot(const sMultiShotRecord& shot, CProgress* progress, int32_t mode) = 0;
    /// The result lists and image after a shot was added, for the camera to take over;
    /// false when there are none.
    virtual bool TakeResults(std::vector<uint32_t>& list, std::vector<int16_t>& offsets,
                             std::unique_ptr<CGenImage>& image, bool& imageFlag) = 0;
    /// The summary for the raw buffer once every shot was added; false before that, or when
    /// the merge keeps none.
    virtual bool GetShotSummary(sMultiShotSummary& summary) const
    {
        static_cast<void>(summary);
        return false;
    }
};
/// Makes the merge of a capture type with a number of worker threads.
using MultiShotMaker = std::function<std::unique_ptr<CMultiShot>(int32_t type, int32_t workers, CTaskManager* tasks)>;
void SetMultiShotMaker(MultiShotMaker maker);
MultiShotMaker GetMultiShotMaker();

/// Makes the merge of a capture type with a number of worker threads.
using ShotMergeMaker = std::function<std::unique_ptr<IShotMerge>(int32_t type, int32_t threads)>;
void SetShotMergeMaker(ShotMergeMaker maker);
ShotMergeMaker GetShotMergeMaker();

/// The neutral colour matrix (row-major 3 x 3) of a sensor type under an IR filter and an
/// illuminant: the colour management's. Without one registered the matrix is the identity
/// (logged once).
using NeutralColorMatrixProvider = std::function<bool(int32_t sensorType, int32_t irFilter, int32_t illuminant,
                                                      double matrix[9])>;
void SetNeutralColorMatrixProvider(NeutralColorMatrixProvider provider);
void GetNeutralColorMatrix(int32_t sensorType, int32_t irFilter, int32_t illuminant, double matrix[9]);
}  // namespace CameraControl

/// Builds the engine's calibration from a calibration stream; `correctedInCamera` tells
/// whether the camera applies the raw correction itself. Null when it cannot.
using CalibrationBuilder = std::function<std::unique_ptr<CameraControl::CQubrixQFCalibration>(CStream& stream, bool correctedInCamera)>;
void SetCalibrationBuilder(CalibrationBuilder builder);

/// The calibration holder: the engine's calibration (owned, may be null) and a mark.
struct sCameraCalibration {
    /// The mark of a camera that reported no calibration.
    static constexpr int32_t kNoCalibration = 1;

    explicit sCameraCalibration(int32_t flag = 0) : flag(flag) {}

    /// Builds the calibration from the rest of the stream: whether its header was found and
    /// the engine is ready (its first two readiness flags, and without correctedInCamera the
    /// third too). Without a registered builder (logged), or when the builder gives none, no
    /// calibration is kept and the result is false.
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
    uint16_t shotCount = 0;  ///< shots of the capture (1, 4, 6, 16); 0 when not known
};

// The application's image data (processing/core/ImageData.h): the capture flow and its
// progress are reached through it.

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
