#pragma once
// CMultiShot: the object of one multi-shot (sensor-shifted) capture. It holds the capture
// type and shot count, the sensor position of every shot, the merged 16-bit buffer and its
// geometry, per-shot black offsets and gains, the bad-column maps and the shot levels, and
// the switches it reads from debug keys when it is built. The capture sequences add every
// shot as it arrives: the shot is levelled against the first one, copied into its own
// channel of a multi-channel image and, when an RGB buffer is set, merged into it.
//
// Beside it: one shot of a multi-component buffer as a plain Bayer plane, which the raw
// file's uncorrected preview reduces like a single shot.

#include "core/foundation/Geometry.h"
#include "core/foundation/Vector.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CGenImage;
class CLabConverter;
class CProgress;
class CRawColorCorrectionBase;
class CRawImageBuffer;

struct sCameraCalibration;

/// One shot's place in the position table, in position units (1 / scale sensor pixel).
struct sShotPosition {
    int32_t x = 0;
    int32_t y = 0;
    /// Some earlier entry lies exactly `scale` units away in x and in y: this shot sees the
    /// greens of that one, with red and blue exchanged.
    bool diagonal = false;
};

/// The capture side's record of one shot; the results land in the last shot's record.
struct sShotRecord {
    CRawImageBuffer* raw = nullptr;
    /// The camera's calibration holder; may be null.
    sCameraCalibration* calibration = nullptr;
    /// False asks for the green check after the fourth shot.
    bool skipGreenCheck = true;
    std::vector<uint32_t> badColumns;
    /// 64 offsets, 64 gain numerators, 64 gain denominators.
    std::vector<int32_t> hsList;
    std::vector<int16_t> blemishes;
    std::unique_ptr<CGenImage> image;
    bool hasImage = false;
};

/// Per-channel histograms of the first (reference) shot of a capture, and the black offset
/// and gain that bring every later shot's channel onto it. Channel c = (row & 1) * 2 +
/// (column & 1): 0 red, 1 first green, 2 second green, 3 blue.
class CHistogramStretch {
public:
    static constexpr int32_t kLevels = 65536;
    /// Levels from here up are counted but take no part in totals and means.
    static constexpr int32_t kMeanLimit = 40960;

    explicit CHistogramStretch(const CRawImageBuffer& reference);
    CHistogramStretch(const CHistogramStretch&) = delete;
    CHistogramStretch& operator=(const CHistogramStretch&) = delete;
    ~CHistogramStretch();

    /// Clears and refills the four histograms from the raw plane's active area, cut to an
    /// even size; the pixels per channel.
    int32_t Fill(const CRawImageBuffer& raw);
    /// The shot's offset, the reference mean and the shot's mean after the offset, per
    /// channel. False only without counters.
    bool GetStretch(const CRawImageBuffer& shot, int32_t offset[4], int32_t refMean[4], int32_t shotMean[4]);
    /// Sum of (level + offset) over the first n pixels of the histogram from level 0 up.
    static double ShiftedSum(const uint32_t* hist, int32_t n, int32_t offset);

    const uint32_t* GetHistogram(int32_t channel) const { return fHist[channel]; }

    std::unique_ptr<uint32_t[]> fCounters;
    uint32_t* fHist[4] = {nullptr, nullptr, nullptr, nullptr};
    int32_t fRefCount[4] = {0, 0, 0, 0};
    int32_t fRefLevelLow[4] = {0, 0, 0, 0};
    int32_t fRefTotal[4] = {0, 0, 0, 0};
    double fRefMean[4] = {0, 0, 0, 0};

private:
    // Bins walked from level 0 until `count` pixels are used up.
    static int32_t BinsFor(const uint32_t* hist, int32_t count);
};

/// Makes the Lab converter of the sharpness pass for a colour correction (null: none): the
/// colour management's. Without one registered `SetColorParams` logs and returns false.
using MultiShotColorTransformMaker =
    std::function<std::unique_ptr<CLabConverter>(const CRawColorCorrectionBase* correction, const double fixed[9])>;
void SetMultiShotColorTransformMaker(MultiShotColorTransformMaker maker);

class CMultiShot {
public:
    static constexpr uint16_t kEmpty = 0xFFFF;
    static constexpr uint16_t kMaxValue = 0xFFFE;

    /// Capture type 1 (4 shots), 2 (16 shots) or 7 (6 shots); any other type has no shots.
    CMultiShot(int32_t captureType, bool microShot, bool option1);
    CMultiShot(const CMultiShot&) = delete;
    CMultiShot& operator=(const CMultiShot&) = delete;
    ~CMultiShot();

    /// The capture type of a shot count: 4 to 1, 16 to 2, 6 to 7, anything else 0.
    static int32_t CaptureTypeOfShots(int32_t shots);

    /// Fills the position table from two lists of raw positions (at most 16 entries read),
    /// brought into the capture type's range. A count below the shot count, or a position
    /// that ends outside -4..4, keeps the table as it was (logged).
    void SetPixelPositions(const int8_t* xs, const int8_t* ys, int16_t count);
    /// Type 7: entries 12 and 13 copied onto 4 and 5, true; other types change nothing.
    bool AdjustPositionList(int8_t* xs, int8_t* ys) const;
    /// The last shot at the smallest x and y, and the last at the largest x and y (0: none).
    void GetCornerShots(int32_t* minShot, int32_t* maxShot) const;

    void SetBuffer(uint16_t* buffer, int32_t lineStride, int32_t width, int32_t height);
    /// SetBuffer, then the sensor size class; a change rebuilds the default positions unless
    /// explicit positions were set.
    void SetImageBuffer(uint16_t* buffer, int32_t lineStride, int32_t width, int32_t height);
    void SetImageRect(const CXRect& rect) { fImageRect = rect; }
    void SetCropRect(const CXRect& rect) { fCropRect = rect; }
    void SetOrgRawRect(const CXRect& rect) { fOrgRawRect = rect; }
    /// Gains, colour correction and the sharpness pass's converter and work buffer. False
    /// (logged) when no converter can be made.
    bool SetColorParams(const CVector3* gains, const CRawColorCorrectionBase* correction, uint8_t* workBuffer);
    int32_t GetBadGreenCount() const { return fBadGreenCount; }

    // Shot levels.
    void PrepareShotLevels(CRawImageBuffer& shot, int32_t mode, int32_t offset[4], int32_t mul[4], int32_t div[4]);

    // Bad columns and spots.
    void SetBadColumnsFromCalibration(const sCameraCalibration* holder, const CRawImageBuffer& shot, bool relative);
    void SetBadColumns(int32_t width, const std::vector<uint32_t>& list);
    bool IsBadColumn(int32_t column) const;
    /// Pulls isolated red spots on the shot grid down and smooths dark areas of the RGB
    /// buffer in place. False when cancelled (the rows done stay).
    bool SpotBlurFilter(int32_t threshold, int32_t period, int32_t phaseY, int32_t phaseX, CProgress* progress);

    // Adding shots.
    bool AddShotFromCapture(sShotRecord& rec, CProgress* progress, int32_t mode);
    bool AddShot(CRawImageBuffer& shot, CProgress* progress, int32_t mode, sShotRecord& rec);
    bool MergeShot(CRawImageBuffer* shot, CProgress* progress, bool skipGreenCheck);
    void CheckGreen(const CRawImageBuffer& shot);

    /// A Bayer plane of width x height samples from a buffer of `rawComponents` samples per
    /// pixel: 1 gives the buffer itself; 3 a phase-0 mosaic moved by (xOfs, yOfs) (newBuffer
    /// is set); 4 or 6 component `shot` of every pixel, read from (x + xOfs, y + yOfs) with the
    /// edge column and row repeated past the plane (newBuffer is left as the caller set it).
    /// Null for other counts, a shot outside the components or a size that cannot be held.
    /// A result other than the buffer is the caller's, to free with delete[].
    static uint16_t* ExtractBayerImage(uint16_t* buffer, int32_t width, int32_t height, int32_t rawComponents,
                                       int32_t xOfs, int32_t yOfs, int32_t shot, bool* newBuffer);

    sShotPosition fPixelPos[16];
    CXRect fImageRect{0, 0, 32767, 32767};
    CXRect fCropRect{0, 0, 32767, 32767};
    CXRect fOrgRawRect;
    int16_t fShotIndex = 0;
    int16_t fShotCount = 0;
    int32_t fCaptureType = 0;
    bool fLargeSensor = false;
    uint16_t* fBuffer = nullptr;
    int32_t fLineStride = 0;
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    int32_t fScale = 0;
    int32_t fModX = 0;
    int32_t fModY = 0;
    bool fMicroShot = false;
    bool fOwnsWorkBuffer = false;
    bool fOption1 = false;
    std::unique_ptr<uint32_t[]> fBadColumnBits;
    int32_t fBadColumnWords = 0;
    std::unique_ptr<uint8_t[]> fBadColumnMapFull;
    int32_t fBadColumnMapSize = 0;
    uint8_t* fWorkBuffer = nullptr;
    std::unique_ptr<CHistogramStretch> fHistogramStretch;
    double fGain[3] = {1, 1, 1};
    int32_t fShotLevels[17][3] = {};
    int32_t fBadGreenPercent = 25;
    int32_t fMaxGreenDeviationAbs = 0;
    int32_t fBadGreenCount = 0;
    const CRawColorCorrectionBase* fColorCorrection = nullptr;
    std::unique_ptr<CLabConverter> fColorTransform;

    // The debug-key switches.
    bool fIgnoreColMulti = false;
    bool fNoCorrectColumnMulti = false;
    bool fForceMarkBad6 = false;
    bool fForceNoDir = false;
    bool fDiagVc = true;
    double fVcOffset = 1.0;
    bool fEqualizeG1G2 = false;
    int32_t fG1G2Cutoff = 512;
    int32_t fLogMulti = 0;
    bool fMarkBlemish = false;
    bool fMarkBadGreen = false;
    int32_t fUseShot01only = 0;
    bool fNoHistoStretch = false;
    int32_t fBadGreenThr = 800;
    int32_t fMaxBadPixelThrFactor = 1000;
    int32_t fDumpMulti = 0;
    int32_t fRsOfs = 0;
    int32_t fRsLim = 0;
    bool fNoFilterYCC = false;
    bool fWorkInYCC = true;

    int32_t fHsOffset[64] = {};
    int32_t fHsMul[64];
    int32_t fHsDiv[64];
    std::unique_ptr<CGenImage> fFullImage;
    std::vector<uint32_t> fBadColumns;
    int32_t fDumpIndex = 0;
    int32_t fRgbOfsX = 0;
    int32_t fRgbOfsY = 0;

private:
    void SetDefaultPositions();
    // Fills the table; false (nothing changed) when the list cannot be used.
    bool ApplyPixelPositions(const int8_t* xs, const int8_t* ys, int32_t count);
    bool ActiveAreaInside(const CRawImageBuffer& shot) const;
    bool CheckShotGeometry(const CRawImageBuffer& shot, int32_t orientation, int32_t firstRow, int32_t lastRow,
                           int32_t firstCol, int32_t lastCol, int32_t top, int32_t left) const;

    // Set by SetPixelPositions from a caller's list: the size class no longer rebuilds them.
    bool fExplicitPositions = false;
    // The first shot's size: later shots must match it.
    int32_t fShotWidth = 0;
    int32_t fShotHeight = 0;
    std::unique_ptr<uint8_t[]> fOwnedWorkBuffer;
};

/// Appends text to a file of the debug dump folder (mode "a"); false when it cannot.
bool AppendMultiShotDump(const char* name, const std::string& text);

/// Registers the extraction as the raw file layer's Bayer extractor of multi-shot buffers and
/// this object as the capture manager's multi-shot merge.
void RegisterMultiShotServices();
