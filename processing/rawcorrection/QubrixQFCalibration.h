#pragma once
// CQubrixQFCalibration: the factory calibration of one QF back, decoded from its 'GAIN'
// block, the switches that say which corrections run, and the products of its gain grid
// (line gain curves for the diffusion step, the preview shading grid and tone curves).

#include "core/foundation/Vector.h"
#include "processing/rawcorrection/Diffusion.h"
#include "processing/rawcorrection/QFCalibrationHeader.h"
#include "processing/rawcorrection/QFCalibrationSections.h"
#include "processing/rawcorrection/QuadCcdCorrection.h"
#include "processing/rawcorrection/RawCorrection.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

class CProgress;
class CStream;
class CTask;

/// Correction switches.
enum : uint64_t {
    kQFBlackLevel = 0x2,
    kQFResponseCurve = 0x4,
    kQFTrailingCharge = 0x8,
    kQFSecondBlack = 0x10,
    kQFPixelOffsets = 0x20,
    kQFColumnOffsets = 0x40,
    kQFGainArray = 0x80,
    kQFChannelGains = 0x100,
    kQFBlemishes = 0x400,
    kQFSpikeClamp = 0x800,
    kQFNoiseSpots = 0x1000,
    kQFDiffusion = 0x2000,
    kQFBadColumns = 0x4000,
    kQFGainGrid = 0x8000,
    kQFOverscanStart = 0x40000000,
    kQFQuadSensor = 0x80000000,
    /// Flag of ConfigureCorrection: the difference mode (black at 512).
    kQFDifferenceMode = 0x100000000ull,
};

/// The lens of a capture as far as the diffusion profile needs it.
struct sQFLensRecord {
    int32_t kind = 0;
    int32_t flag = 0;
    /// The lens data the lens corrections read; opaque here.
    const void* lens = nullptr;
};

/// The three diffusion profile values (top, middle, bottom) of a lens, or of the default
/// lens settings when lens is null; false when the lens is not known. Registered by the
/// lens corrections.
using tLensDiffusionProfile = std::function<bool(const sQFLensRecord* lens, double profile[3])>;
void SetLensDiffusionProfileProvider(tLensDiffusionProfile provider);

/// The raw-correction word of the camera preferences, all ones without them.
uint32_t GetRawCorrectionWord();

// The layers below this one and the camera layer declare service interfaces of the same
// name for the engine; the engine itself lives in its own namespace so that a program that
// links both never mixes the two definitions.
namespace RawCorrection {

class CQubrixQFCalibration;

/// The lowest and highest line that a stage of the image correction has seen (-1 none).
struct sQFLineTracker {
    int32_t lowest = -1;
    int32_t highest = -1;
    void See(int32_t line);
    void Merge(const sQFLineTracker& other);
};

/// The trackers of the intake, the diffusion step and the defect pass.
struct sQFLineTrackers {
    sQFLineTracker intake;
    sQFLineTracker diffusion;
    sQFLineTracker defects;
    void Merge(const sQFLineTrackers& other);
};

/// One line's middle stages handed to the "Raw Correction" worker. The worker keeps its
/// own trackers in the item; the image correction merges them after the reply.
struct sQFWorkItem {
    CQubrixQFCalibration* calibration = nullptr;
    uint16_t* buffer = nullptr;
    uint64_t mask = 0;
    int32_t base = 0;
    /// The lines from line to lastLine, in order.
    int32_t line = 0;
    int32_t lastLine = 0;
    /// The stages that end a line, run on the lines the mask's stages have finished.
    uint64_t finalMask = 0;
    /// The last line the final stages finished (written by the worker).
    int32_t finalLine = -100;
    bool pending = false;
    sQFLineTrackers trackers;
};

/// Bits of a pass mask beside the correction switches.
enum : uint64_t {
    kQFPassIntake = 0x8000000,
    kQFPassDefects = 0x10000000,
    kQFPassColumnFixes = 0x20000000,
};

class CQubrixQFCalibration {
public:
    /// Decodes the block at the stream's position; available is the number of its bytes
    /// the stream holds. Bits of disable keep the matching data out; bit 0 leaves the
    /// preference switches aside (only the switches of the loaded sections are set).
    CQubrixQFCalibration(CStream& stream, uint64_t available, uint64_t disable, CProgress* progress,
                         int32_t blackOffset);
    ~CQubrixQFCalibration();
    CQubrixQFCalibration(const CQubrixQFCalibration&) = delete;
    CQubrixQFCalibration& operator=(const CQubrixQFCalibration&) = delete;

    /// New switches from the preference word minus flags; false for an invalid header or
    /// when a switch that is not on now lacks its data (the switches stay).
    bool ConfigureCorrection(uint64_t flags);
    void DisableCorrections(uint64_t bits) { fCorrections &= ~bits; }
    uint64_t GetCorrections() const { return fCorrections; }
    uint64_t GetActiveCorrections() const;
    /// None when the tag is not "GAIN" or the version below 6.
    const sQFCalibrationHeader* GetHeader() const { return fValid ? &fHeader : nullptr; }

    /// Fills the nine-entry diffusion profile table (the engine's own when table is null).
    void SetDiffusionProfile(const sQFLensRecord* lens, int16_t* table = nullptr);
    const int16_t* GetDiffusionProfile() const { return fDiffusionProfile; }
    double GetSensitivityGain() const;
    /// Reads only the header of a block in memory; 1.0 when it is not valid.
    static double GetSensitivityGainFromBlock(const void* data, size_t size);
    void GetColorMultipliers(CVector3& multipliers) const;
    bool IsLineFilterFree() const;
    /// Creates (fRawWidth x fRawHeight samples) or frees the copy of the uncorrected image.
    void EnableImageCopy(bool enable);
    uint16_t* GetImageCopy() { return fImageCopy.empty() ? nullptr : fImageCopy.data(); }
    const int16_t* GetPreviewOffsets() const { return fPreviewOffsets; }

    // Decoded data.
    int32_t GetDifferenceBase() const { return fDifferenceBase; }
    int32_t GetDiffusionBlackOffset() const { return fDiffusionBlackOffset; }
    bool IsCompactArray() const { return fCompact; }
    /// The dark lines followed by the per-pixel offsets (16-bit form).
    const std::vector<int16_t>& GetOffsetArray() const { return fOffsetArray; }
    const std::vector<uint16_t>& GetGainArray() const { return fGainArray; }
    const std::vector<int8_t>& GetOffsetCodes() const { return fOffsetCodes; }
    const std::vector<int8_t>& GetGainCodes() const { return fGainCodes; }
    const std::vector<int16_t>& GetColumnOffsets() const { return fColumnOffsets; }
    const std::vector<uint16_t>& GetBlemishData() const { return fBlemishData; }
    const sQFDiffusionTable& GetDiffusionTable() const { return fDiffusionTable; }
    const sQFBadColumns& GetBadColumns() const { return fBadColumns; }
    /// The response curve of readout channel 0 or 1 (65536 entries), or empty.
    const std::vector<uint16_t>& GetCurveTable(int channel) const { return fCurveTables[channel & 1]; }
    const std::vector<int16_t>& GetSegmentTable() const { return fSegmentTable; }
    CRawCorrection& GetRawCorrection() { return fRawCorrection; }
    /// The calibration of a four-output CCD back (sensor types 12, 14, 16), or null.
    CQuadCcdCorrection* GetCcdCalibration() { return fCcdCalibration.get(); }
    uint32_t GetDefectRingLines() const { return fDefectRingLines; }
    uint32_t GetLineRingLines() const { return fLineRingLines; }

    // Gain grid and preview queries.
    /// Replaces the grid (and drops the shading cache); copies the values when copy is set.
    /// True when a grid exists afterwards.
    bool SetTileMap(const sQFGainGridData& grid, bool copy);
    const sQFGainGridData* GetGainGrid() const { return fHasGrid ? &fGainGrid : nullptr; }
    void ComputeTileCentreAverages();
    /// The per-line curves at the strength; false (none) without a usable grid.
    bool BuildLineGainCurves(double strength);
    void FreeLineGainCurves();
    /// The knots of line y's gain curve; empty without curves.
    std::span<const uint32_t> GetLineGainCurve(uint32_t y) const;
    /// How many distinct curves the lines share.
    size_t GetDistinctLineGainCurves() const { return fDistinctCurves.size(); }
    /// 256 x 3 values, the same in each triple: i * i, or the fixed expansion curve.
    static std::vector<uint16_t> NewPreviewCurve(bool squareLaw);
    void GetCurveChannelRatio(uint16_t out[2]) const;
    /// rows x cols cells of three values (red, green, blue ratio), cached by size; null
    /// without a grid of 2 x 2 tiles or two readout channels.
    const int16_t* GetShadingGrid(int32_t cols, int32_t rows);

    // Diffusion correction.
    /// The weights of line y from the per-line diffusion table (before the lens profile).
    void GetDiffusionWeights(int32_t y, sDiffusionWeights& weights) const;
    /// Corrects line y from the three lines (fRawWidth samples each) into raw at y x
    /// fRawWidth, with the profile of correction and, when gainCurve, line y's gain curve.
    void CorrectDiffusion(uint16_t* raw, const uint16_t* above, const uint16_t* line, const uint16_t* below,
                          CRawCorrection& correction, int32_t y, bool gainCurve);
    /// The vector form of the same line (SSE4.1 blocks of eight columns).
    void CorrectDiffusionSimd(uint16_t* output, const uint16_t* above, const uint16_t* line, const uint16_t* below,
                              const sDiffusionWeights& weights, const sDiffusionCurve* curve, bool horizontalZero,
                              bool verticalConstant) const;
    bool AreVectorKernelsAllowed() const { return fVectorKernelsAllowed; }
    bool HasRefusedVectorKernels() const { return fRefusedOnce; }

    // Image correction while the blocks of a capture arrive.
    /// The result of CorrectImage for an image it had to end: bad geometry, a block beyond
    /// the capacity or a worker that did not answer.
    static constexpr int32_t kImageError = INT32_MIN;
    /// Takes count new pixels at source into buffer (capacity pixels). lineWidth 0 means
    /// fRawWidth; firstDark is the first dark column of an incoming line; restart begins a
    /// new image. Returns the last image line that all passes have finished (negative while
    /// the pipeline fills), fRawHeight once the image is complete (and at once on later
    /// calls), kImageError when the image was ended (and on later calls until a restart).
    int32_t CorrectImage(const uint16_t* source, uint64_t count, int32_t lineWidth, int32_t firstDark, bool restart,
                         uint16_t* buffer, uint64_t capacity, bool allowSplitSource);
    /// Runs the stages of mask for the newest line given; line becomes the last line that
    /// the last stage finished. trackers: the caller's own (the engine's when null).
    void CorrectLine(uint16_t* buffer, uint64_t mask, int32_t base, int32_t& line, sQFLineTrackers* trackers = nullptr);
    /// The worker's share of a handed-over item: the item's stages on each of its lines, each
    /// followed by the final stages on the lines they have finished. Returns the last line
    /// the item's stages finished.
    int32_t CorrectWorkItem(sQFWorkItem& item);
    /// Takes the diffusion excess coefficients of a new image from the header (the first one
    /// from the debug value "displacement", or 0.15 for the sensor types that need it when
    /// the header has none). CorrectImage does so at every restart; a caller that runs the
    /// diffusion step line by line does so before the first line.
    void StartDiffusionExcess();
    /// Whether line y of the image lies above the split row (from version 30), where the
    /// first bad-column list applies; every line without a split.
    bool IsUpperPart(int32_t y) const;
    /// Fills the pixels of the bad columns of kinds 4 and 6 of line y (fRawWidth pixels)
    /// from the lines two above and two below, from the list of the line's part.
    void FillBadColumns(uint16_t* line, const uint16_t* above, const uint16_t* below, int32_t y);
    /// The column fixes of line M of an image of fRawWidth x fRawHeight pixels: the list of
    /// the line's part from its last record, kind 9 by its offset, other kinds except 4
    /// and 6 by the column interpolation. The lines around M must lie in the image.
    void ColumnFixes(uint16_t* buffer, int32_t M);
    /// The per-Bayer-position medians of the 100 x 100 centre of an image of fRawWidth x
    /// fRawHeight (stride pixels a line); nothing below 100 x 100.
    void MeasureCentreLevels(const uint16_t* buffer, int32_t stride);
    const uint16_t* GetCentreLevels() const { return fCentreLevels; }
    /// Takes back the lines the worker holds (it may keep some of an unfinished image after a
    /// call returns), so that the caller may let go of the image's buffer; the image can go
    /// on with the next call. False (logged) when the worker did not answer in time.
    bool ReleaseBuffer();
    /// The worker of the middle stages: tasks[0] when count > 0, none otherwise.
    void SetWorkerTask(void* context, CTask* const* tasks, int32_t count);
    /// How long the image correction waits for the worker's reply before it ends the image.
    void SetWorkerTimeout(uint32_t milliseconds) { fWorkerTimeoutMs = milliseconds; }
    /// Called at stage boundaries on the calling thread; the differences go to the four
    /// sums: whole calls, per-pixel correction, stages run on the calling thread, waits.
    void SetTimingHook(std::function<uint64_t()> hook) { fTimingHook = std::move(hook); }
    const uint64_t* GetTimeSums() const { return fTimeSums; }
    /// Line numbers of the last image, each OR-ed with the pass bits.
    std::span<const int32_t> GetLineEventLog() const
    {
        return std::span<const int32_t>(fLineEventLog.data(), fLineEventCount);
    }
    const sQFLineTrackers& GetLineTrackers() const { return fTrackers; }

    // Black-value list.
    /// Replaces the list from a black frame of fRawWidth x fRawHeight pixels; afterwards
    /// either the list and its index exist or neither does.
    void BuildBlackValueList(const uint16_t* frame, uint32_t exposureMs);
    void ClearBlackValues();
    /// Per line from line 0: a count n, then n pairs (column, excess); empty without a list.
    const std::vector<int16_t>& GetBlackValues() const { return fBlackValues; }
    /// The same records without the excess values, as the camera copies them.
    const int16_t* GetBlackValueIndex() const { return fBlackValueIndex.empty() ? nullptr : fBlackValueIndex.data(); }
    uint32_t GetBlackValueIndexCount() const { return uint32_t(fBlackValueIndex.size()); }
    void SetFullRawCorrection(bool on) { fFullRawCorrection = on; }

private:
    void ReadSections(std::span<const uint8_t> block, uint64_t disable);
    void SetPreviewOffsets();

    bool fNoDiffusionFilter = false;
    uint32_t fDefectRingLines = 7000;
    uint32_t fLineRingLines = 6;
    CRawCorrection fRawCorrection;
    bool fValid = false;
    bool fCompact = false;
    std::vector<uint16_t> fGainArray;
    std::vector<int16_t> fOffsetArray;
    std::vector<int8_t> fGainCodes;
    std::vector<int8_t> fOffsetCodes;
    std::vector<uint16_t> fBlemishData;
    sQFDiffusionTable fDiffusionTable;
    std::vector<int16_t> fColumnOffsets;
    sQFBadColumns fBadColumns;
    std::vector<uint16_t> fCurveTables[2];
    std::vector<int16_t> fSegmentTable;
    std::vector<sQFCurvePoint> fCurvePoints;
    bool fHasGrid = false;
    sQFGainGridData fGainGrid;
    std::vector<int16_t> fShadingGridCache;
    int32_t fShadingCols = 0;
    int32_t fShadingRows = 0;
    std::vector<uint16_t> fImageCopy;
    sQFCalibrationHeader fHeader{};
    int16_t fPreviewOffsets[6] = {0, 0, 0, 0, 0, 0};
    int16_t fDiffusionProfile[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    uint64_t fCorrections = 0;
    int32_t fDifferenceBase = 0;
    int32_t fDiffusionBlackOffset = 0;
    bool fVectorKernelsAllowed = true;
    bool fRefusedOnce = false;
    bool fNoGainArray = false;
    bool fFullRawCorrection = false;

    // Image correction.
    void LogEvent(int32_t entry);
    bool StartLineRings();
    void CorrectIncomingLine(const uint16_t* buffer, int32_t n, uint16_t* destination);
    /// Incoming line L: in the caller's block, or in the buffer (its head from an earlier
    /// block, the rest copied next to it).
    const uint16_t* IncomingLine(uint16_t* buffer, int32_t L);
    void IntakeLine(const uint16_t* source, uint16_t* buffer, int32_t base, int32_t line);
    bool HandOver(uint16_t* buffer, int32_t line);
    /// Takes the worker's reply (waiting for it when wait) and hands over the waiting lines
    /// when it is idle; false when it did not answer in time.
    bool Pump(bool wait);
    /// The final pass over the lines up to finished; its last finished line.
    int32_t FinalPass(uint16_t* buffer, int32_t finished, sQFLineTrackers& trackers);
    /// Until every waiting line is done.
    bool WaitForWorker();
    /// Until the item the worker holds is back (nothing more is handed over); false when
    /// it did not answer in time.
    bool TakeBackWorkItem();
    int32_t EndImage(const char* why);
    /// Moves the list cursor forward to line and gives its (column, level) pairs.
    size_t TakeBlackValues(int32_t line, const int16_t** entries);
    uint64_t Tick() const { return fTimingHook ? fTimingHook() : 0; }

    int16_t fDiffusionExcess[4] = {0, 0, 0, 0};
    uint64_t fActive = 0;
    uint64_t fPass1 = 0, fPass2 = 0, fFinalPass = 0;
    int32_t fLineWidth = 0;
    int32_t fFirstDark = 0;
    int32_t fFirstImageLine = 0;
    int32_t fFirstImageColumn = 0;
    uint64_t fCapacity = 0;
    bool fImageFailed = false;
    int32_t fLineCounter = 0;
    int32_t fFillPosition = 0;
    // The split source: intake reads the lines of the block being taken in (fBlock, the
    // caller's, from fill position fBlockStart) while the call lasts.
    bool fSplitSource = false;
    const uint16_t* fBlock = nullptr;
    int32_t fBlockStart = 0;
    int32_t fFinalPassLine = -100;
    int32_t fCopyFill = 0;
    int32_t fWaitLine = INT32_MAX;
    int32_t fLastLine = 0;
    int32_t fFinalResult = -100;
    // The final pass's last line as the worker last reported it.
    int32_t fFinishedLine = -100;
    // The worker let the last wait for it run out.
    bool fWorkerSilent = false;
    int32_t fWorkerCount = 0;
    void* fWorkerContext = nullptr;
    CTask* fWorkers[4] = {nullptr, nullptr, nullptr, nullptr};
    sQFWorkItem fWorkItem;
    static constexpr int32_t kNoBacklog = INT32_MIN;
    int32_t fBacklogFirst = kNoBacklog;
    int32_t fBacklogLast = 0;
    uint16_t* fWorkBuffer = nullptr;
    uint32_t fWorkerTimeoutMs = 10000;
    std::vector<int32_t> fLineEventLog;
    size_t fLineEventCount = 0;
    sQFLineTrackers fTrackers;
    std::function<uint64_t()> fTimingHook;
    uint64_t fTimeSums[4] = {0, 0, 0, 0};
    uint16_t fCentreLevels[4] = {0, 0, 0, 0};
    bool fMarkBlackValues = false;
    bool fBlackValuesEnabled = true;
    int32_t fDarkScale = 0;
    uint16_t fStartBlack[4] = {0, 0, 0, 0};
    std::vector<int16_t> fColumnOffsetLine;
    std::vector<uint16_t> fIncomingLine;
    std::vector<uint32_t> fCurveBuffer;
    std::vector<int16_t> fBlackValues;
    std::vector<int16_t> fBlackValueIndex;
    std::vector<uint16_t> fBlackSources;
    size_t fBlackCursor = 0;
    int32_t fBlackCursorLine = 0;
    // Line y uses fDistinctCurves[fLineCurve[y]].
    std::vector<std::vector<uint32_t>> fDistinctCurves;
    std::vector<uint32_t> fLineCurve;
    std::unique_ptr<CQuadCcdCorrection> fCcdCalibration;
};

}  // namespace RawCorrection

/// The sample units per noise unit by which a black-frame pixel must stand out after an
/// exposure of so many milliseconds: 35 x 289 up to 4 s, 8 x 289 from 64 s.
int32_t BlackValueExposureFactor(uint32_t exposureMs);

/// The gain curve of line y of an image of width x height from the grid, at the strength
/// (0: every weight unity), with s fraction bits; false (curve empty) when it cannot be
/// built: a zero dimension, more tile columns than a curve holds, knot columns outside
/// 0..32767 or a zero tile value.
bool BuildLineGainCurve(std::vector<uint32_t>& curve, int32_t y, int32_t s, const sQFGainGridData& grid,
                        int32_t width, int32_t height, double strength);
