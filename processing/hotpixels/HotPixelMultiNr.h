#pragma once
// CHotPixelMultiNr: removes hot, dead and dark pixels and cosmic-ray hits from the raw data
// of a multi-shot capture, in place, before the shots are merged. Every sensor pixel carries
// N samples side by side, one per shot (the sensor moves by one pixel between shots), so the
// sample of shot s at pixel (x, y) is element y * W + x * N + s with W = N * width. A defective
// sensor pixel spoils all N samples of its pixel; all N have the colour of the pixel's Bayer
// site (phase 0). A sample of 0 carries no value.
//
// The kernels are those of the single-capture correction read in the same shot of the
// neighbouring pixels: N samples between pixels of a row, W between rows.
//
// One object serves one buffer and one call on one thread: construction, at most one
// CosmicRayDetect, one Run, destruction. The caller's buffer and hot-pixel list stay the
// caller's.

#include "core/foundation/Geometry.h"
#include "core/image/MosaicImage.h"
#include "core/image/Statistics.h"
#include "processing/hotpixels/HotPixKernelsPrivate.h"

#include <atomic>
#include <cstdlib>
#include <cstdint>
#include <memory>

/// Numbers the debug dumps of the multi-shot passes; Run advances it after its last dump.
extern std::atomic<int32_t> gHotPixMultiDumpCount;

/// One bright sample of one shot found by the cosmic-ray scan.
struct sCosmicRayCandidate {
    int32_t x = 0;
    int32_t y = 0;
    int32_t shot = 0;
    int32_t cluster = -1;
};

class CHotPixelMultiNr {
public:
    /// The most samples per pixel the work areas of the hot-pixel passes hold.
    static constexpr int32_t kMaxShots = 6;

    /// Over the caller's buffer of width x (image bottom - top) pixels of `shots` samples,
    /// which it wraps but never frees. blackHotList (may be null) holds, per sensor row from
    /// row 0, a count and that many sensor columns of known hot pixels; blackHotListSize is
    /// its length in 16-bit values.
    CHotPixelMultiNr(uint16_t* buffer, int32_t shots, const CXRect& imageRect, const CXRect& cropRect, int32_t width,
                     double blackSd, double maxRidgeContrib, double exposureWeight, double sdFactUpper,
                     double sensorGain, double slopeFactor, double capSdFact, bool detectTwinClusters,
                     bool noCrossColorEstimation, int32_t nrLevel, int32_t blackOfs, bool darkInterpolation,
                     int32_t pass, bool horizontalFirst, const uint16_t* blackHotList, int32_t blackHotListSize,
                     int32_t imageLeft, int32_t imageTop);
    ~CHotPixelMultiNr();
    CHotPixelMultiNr(const CHotPixelMultiNr&) = delete;
    CHotPixelMultiNr& operator=(const CHotPixelMultiNr&) = delete;

    /// Corrects the buffer in place in six passes: known hot pixels of the list at green and
    /// at red and blue sites, zero samples at green and at red and blue sites (with dark
    /// interpolation), then detected hot green samples and hot red and blue samples. False
    /// (logged, buffer unchanged) without a buffer, for sample counts other than 4 and 6, and
    /// when the source copy cannot be made.
    bool Run();

    /// Removes cosmic-ray hits: samples of one shot far brighter than the other shots of
    /// their pixel, corrected only where the same shot has a second hit closer than 4
    /// pixels. The scan runs in row bands on `threads` threads with the result of one. The
    /// number of clusters formed, or -1 without a buffer or, with abortOnOverflow, when the
    /// candidates overflow their limit (nothing changed then).
    int32_t CosmicRayDetect(bool abortOnOverflow, int32_t threads = 1);

    // Sample tests of the passes: p points at the sample in the source copy, out at the same
    // sample of fImage.

    /// A zero sample at pixel (x, y): true when it wrote out. lowLevel is the low level of
    /// the pass.
    bool FixDarkSample(const uint16_t* p, int32_t x, int32_t y, int32_t darkLevel, uint16_t* out, int32_t lowLevel);
    /// A non-zero green sample: true when judged hot and replaced or needing no change;
    /// counter counts every sample judged hot. m4 and s4 are the mean and SD of the four
    /// diagonal greens over all shots.
    bool CheckGreenSample(const uint16_t* p, int32_t diffLevel, int32_t neighbourUpper, int32_t neighbourLower,
                          double m4, double s4, int32_t brightThreshold, uint16_t* out, int32_t lowLevel,
                          int32_t highLevel, bool rowFlag, int32_t& counter, bool marked);
    /// The bands of the final level test of a green sample around the level m: inside the
    /// ratio band or the SD band the sample stays.
    struct sLevelBands {
        int32_t ratioLow, ratioHigh, sdLow, sdHigh;
        bool Keeps(int32_t v) const { return (ratioLow < v && v < ratioHigh) || (sdLow < v && v < sdHigh); }
    };
    sLevelBands GreenLevelBands(double m, double sd) const
    {
        return {HotPix::TruncToInt32(fRatioLow * m), HotPix::TruncToInt32(fRatioHigh * m),
                HotPix::TruncToInt32(m - fSdFactLower * sd), HotPix::TruncToInt32(m + fSdFactUpper * sd)};
    }
    /// False when CheckGreenSample keeps the non-zero green sample at p before it reads the
    /// neighbourhood: close to its left neighbour and not brighter, or (with the multi-shot
    /// mean) inside the bands of the pixel's multi-shot mean and SD, multiBands.
    bool GreenMayBeHot(const uint16_t* p, int32_t diffLevel, int32_t brightThreshold, const sLevelBands& multiBands,
                       bool marked) const
    {
        const int32_t v = p[0];
        const int32_t left = p[-2 * int64_t(fStep1)];
        const bool brighter = v > left && v > brightThreshold;
        const bool gated = !brighter && !marked && !fDetectTwinClusters;
        if (gated && std::abs(v - left) < diffLevel)
            return false;
        return !(fMultiMean && multiBands.Keeps(v));
    }
    /// The colour model of the red or blue pixel whose shot 0 sample is at pixel: fills
    /// fRatios, the accepted ratio band and fPredicted; the SD of the same-colour neighbours.
    /// 4 and 6 shots only (0 otherwise).
    double PredictRedBlue(const uint16_t* pixel, bool marked);
    /// False when CheckRedBlueSample keeps every sample of the red or blue pixel whose shot 0
    /// sample is at pixel, whatever PredictRedBlue makes of it: each is zero, kept by its
    /// neighbours, or has a ratio to a partner inside the narrowest band the colour model can
    /// accept. The pass then skips the colour model of that pixel.
    bool RedBlueMayBeHot(const uint16_t* pixel, int32_t diffLevel, int32_t neighbourUpper, int32_t neighbourLower,
                         int32_t brightThreshold) const;
    /// A non-zero red or blue sample of `shot` against the prediction: true when replaced
    /// (counted).
    bool CheckRedBlueSample(const uint16_t* p, int32_t shot, int32_t diffLevel, int32_t neighbourUpper,
                            int32_t neighbourLower, int32_t brightThreshold, double s8, uint16_t* out,
                            int32_t& counter);

    // Kernels (centre points into the read image, out at the same sample of fImage).

    /// A green sample: true leaves it (genuine, or replaced here), false asks the caller to
    /// replace it.
    bool MultiHotPixDetailG(const uint16_t* centre, bool phase1, bool bright, uint16_t* out, int32_t lowLevel,
                            int32_t highLevel, int32_t windowZeros);
    /// The upper limit of a green sample.
    double MultiUpperLimitG(const uint16_t* centre, bool phase1, double cv, double sd) const;
    /// A zero red or blue sample: true leaves it at zero.
    bool MultiHotPixDetailRB(const uint16_t* centre, int32_t lowLevel) const;
    void HotPixReplaceG(const uint16_t* centre, uint16_t* out, bool useMedian);
    double DarkLimitG(const uint16_t* centre) const;
    double DarkLimitRB(const uint16_t* centre, bool useMedian) const;
    /// The fill values of a green and of a red or blue pixel at centre.
    uint16_t GreenFillValue(const uint16_t* centre) const;
    uint16_t RingEstimate(const uint16_t* centre, bool useMedian) const;

    /// The samples per pixel.
    int32_t GetShots() const { return fShots; }
    /// The image over the caller's buffer, still owned by this object.
    CMosaicImage* GetImage() const { return fImage.get(); }

    double fBlackSd = 20.0;
    int32_t fRowStride = 0;
    int32_t fHeight = 0;
    double fSensorGain = 1.0;
    double fSdFactAll = 3.0;
    double fDiffMinMaxFact = 1.4;
    double fSdFactUpper = 0;
    double fSdFactLower = 0;
    double fRangeFactClean = 0.9;
    double fCapSdFact = 10.0;
    double fRangeFactZeros = 0.9;
    int32_t fBlackClip = 0;
    int32_t fBlackOfs = 0;
    double fRatioHigh = 1.2;
    double fRatioLow = 1.0 / 1.2;
    double fMaxRidgeContrib = 2.0;
    bool fDetectTwinClusters = false;
    bool fDump = false;
    int32_t fLogLevel = 0;
    int32_t fTimeLevel = 0;
    bool fNoCrossColorEstimation = false;
    double fRowSdFact = 2.0;
    int32_t fTwinCount = 3;
    double fSlopeFactor = 5.0;
    CXRect fCropRect;
    int32_t fNrLevel = 0;
    bool fDarkInterpolation = false;
    int32_t fPass = 0;
    bool fHorizontalFirst = false;
    const uint16_t* fBlackHotList = nullptr;
    int32_t fBlackHotListSize = 0;
    int32_t fImageLeft = 0;
    int32_t fImageTop = 0;
    int32_t fHotLevel = 0;
    int32_t fStep1 = 0, fStep2 = 0, fStep3 = 0, fStep4 = 0;
    int32_t fRowStep2 = 0, fRowStep3 = 0, fRowStep4 = 0;
    std::unique_ptr<CMosaicImage> fImage;
    std::unique_ptr<CStatHist<int>> fHist;
    double fMultiSdFactHi = 0.9;
    double fMultiSdFactLo = 2.0;
    double fGreenSdFactorLow = 4.0;
    double fGreenSdFactor = 2.0;
    int32_t fWork4[4 * kMaxShots] = {};
    double fRedSdFactor = 4.0;
    double fMaxSdRg = 7.0;
    double fMaxSdRgBlackNeighbour = 1.5;
    int32_t fWork8[8 * kMaxShots] = {};
    double fRatios[90] = {};
    double fColorRatioLo = 0;
    double fColorRatioHi = 0;
    double fIgnoreColorRatioThr = 0.15;
    double fForceBadColorRatioThr = 2.0;
    int32_t fPredicted[kMaxShots] = {};
    bool fMultiMean = true;
    bool fBlackHotPixOnly = false;
    bool fFixMean = false;
    int32_t fBlackHotAbsLevelThr = 128;
    bool fUseMultiMean2 = false;
    double fSdCombinedBlackFact = 2.0;
    double fCosmicSdFact = 2.3;
    double fCosmicRelDiffThr = 2.0;
    int32_t fCurX = 0;
    int32_t fCurY = 0;

private:
    // Pixels per row (fRowStride / N).
    int32_t Width() const { return fShots > 0 ? fRowStride / fShots : 0; }

    // The offsets from a red or blue pixel's shot 0 sample of its twelve same-colour
    // neighbours and their partners A and B, and of each shot's partners A and B; set when
    // the object is made and again when Run starts.
    void SetColourModelOffsets();

    int32_t fShots = 0;
    int32_t fNeighbourOfs[12][3] = {};
    int32_t fShotPartnerOfs[kMaxShots][2] = {};
};
