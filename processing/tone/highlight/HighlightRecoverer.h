#pragma once
// Highlight recovery: rebuilds image areas where one or more colour channels reached the
// sensor's clipping level (the truncation level) from the channels still valid there and the
// colour ratios that the white balance implies, on Bayer mosaics and on interleaved 16-bit
// RGB. The truncation levels of the sensors and the burn-out maps of Bayer buffers sit
// beside it.

#include "core/foundation/Geometry.h"
#include "core/image/MorphologyParams.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

class CGenImage;
class CMosaicImage;
template <typename T>
class CStatMinMax;

/// What the per-sample operations of the erode recovery look at: the destination mosaic
/// (16-bit, one channel, red at its origin), the burn-out map and the work map of the
/// iteration (8-bit, one channel, one size), the gradient image without burn-out and the
/// difference image (8-bit, three channels, destination size), and (ox, oy), the map
/// position of the destination's origin.
struct sErodeView {
    const CGenImage* boMap = nullptr;
    const CGenImage* workMap = nullptr;
    CGenImage* dst = nullptr;
    const CGenImage* gradNoBo = nullptr;
    const CGenImage* diff = nullptr;
    int ox = 0;
    int oy = 0;
};

/// What one erode recovery did: iterations run, the count of still-burned interior map
/// positions each iteration found, the iterations that used four-connectivity, and whether
/// the loop ended on an iteration that changed nothing.
struct sErodeRunInfo {
    int iterations = 0;
    std::vector<unsigned> counts;
    std::vector<bool> fourConnected;
    bool allBurnedOut = false;
};
namespace HighlightRows {
struct sRowParams;
}

/// A member that belongs to one run of the recoverer: a copy starts with an empty one, so
/// that the copies given to worker threads share no work images, counters or files.
template <class T>
struct CPerRun {
    CPerRun() = default;
    CPerRun(const CPerRun&) {}
    CPerRun& operator=(const CPerRun&) { return *this; }
    T value{};
};

struct sFileCloser {
    void operator()(std::FILE* f) const;
};

/// The clipping level of each channel (red, green, blue) of a sensor type; true for a known
/// type (1 to 18), false and 65535 otherwise. The keys "Botrunc" and "Botrunc0".."Botrunc2"
/// replace levels.
bool GetTruncLevel(int sensorType, int levels[3]);

/// Marks the samples of the buffer's first (bottom - top) rows of lineWidth samples that are
/// at or above their colour's level (red at the origin) with 255 in a new 8-bit map of
/// lineWidth x height, lowering every sample by subtract (to 0 at most) when subtract is not
/// 0. Null (logged) without a buffer or for a line width below 1.
std::unique_ptr<CGenImage> GenerateBoMap(uint16_t* buffer, CXRect rect, int lineWidth, const int levels[3],
                                         int subtract, int dumpLevel);

class CHighlightRecoverer {
public:
    /// gains: white-balance gains (red, green, blue); amountPercent 0..100; truncLevel the
    /// clipping level (negative: 0xfffe, 0x7fff: no level known). Gains that are not positive
    /// and finite count as 1, levels and amounts outside their ranges are clamped (logged).
    CHighlightRecoverer(const double gains[3], int amountPercent, int truncLevel, bool noCurveGain, bool applyGains,
                        double isoGain, double sensitivityGain, double gainFactor, bool preview, int boMargin,
                        bool runBayer, bool erodeRecover);
    /// Every parameter and level of the other; the per-run members start empty.
    CHighlightRecoverer(const CHighlightRecoverer& other);
    CHighlightRecoverer& operator=(CHighlightRecoverer&&) = delete;
    ~CHighlightRecoverer();

    /// Derives every level, ratio and threshold from the gains and the parameters, for a
    /// local exposure scale (1 without one).
    void SetupLevels(double scale);
    /// The highlight compression curve for a recovery amount (0..1) and scale; true when its
    /// quadratic coefficient is not positive or the curve is the identity.
    bool ComputeCurve(double amount, double scale);

    int GetRunMargin() const { return fRunMargin; }
    int GetErodeMargin() const { return fRunBayer ? fErodeMargin : 0; }
    /// The margin the caller leaves around a tile; also kept in fTotalMargin.
    int GetTotalMargin();

    /// Recovers one tile: the Bayer pass when built for Bayer data, otherwise the gain-only
    /// pass or the RGB pass on interleaved pixels. Maps hold one float per source pixel.
    bool RecoverBayer(uint16_t* src, CXRect srcRect, int srcStride, uint16_t* dst, CXRect dstRect, int dstStride,
                      std::span<const float> amountMap = {}, int amountStep = 1,
                      std::span<const float> exposureMap = {}, int exposureStep = 1, const CGenImage* boMap = nullptr,
                      CXRect boMapRect = CXRect());
    /// The Bayer pass: destination (i, j) from the source sample at (fRunMargin + i,
    /// fRunMargin + j) and its eight neighbours. False (logged) when a buffer is missing or
    /// the source, the strides or the map cannot hold what the pass reads.
    bool RunBayer(const uint16_t* src, CXRect srcRect, int srcStride, uint16_t* dst, CXRect dstRect, int dstStride,
                  std::span<const float> amountMap, int amountStep, std::span<const float> exposureMap,
                  int exposureStep, const CGenImage* boMap, CXRect boMapRect);
    uint16_t RecoverBayerPixel(const uint16_t* p, int stride, int site, const uint8_t* mapRow, int mapColumnOffset,
                               int mapStride, double amount) const;
    /// The light Bayer pass: flags from the samples themselves, per-channel blending only.
    bool RunBayerFast(const uint16_t* src, CXRect srcRect, int srcStride, uint16_t* dst, CXRect dstRect,
                      int dstStride);
    uint16_t RecoverBayerPixelFast(const uint16_t* p, int stride, int site) const;
    /// The pass on interleaved RGB pixels (strides in samples); false when the destination
    /// is missing or a row cannot hold the rectangle.
    bool RunRgb(const uint16_t* src, CXRect srcRect, int srcStride, uint16_t* dst, CXRect dstRect, int dstStride,
                std::span<const float> amountMap, int amountStep, std::span<const float> exposureMap,
                int exposureStep);
    /// Rescales interleaved RGB in place by the gains only; false (logged) for a missing
    /// buffer or a rectangle wider than the lines.
    bool RunGainOnly(uint16_t* src, CXRect srcRect, int srcStride);
    /// Finds and corrects burn-out columns of a 16-bit Bayer buffer (red at the origin) in
    /// place: the simple method, or with "OldBoCol" the detector with its correction pass.
    /// False, nothing changed, without a buffer, for a size that is not positive or a buffer
    /// too small for the neighbourhoods.
    bool CorrectBoColumns(uint16_t* buffer, int width, int height);
    bool SimpleBoColumns();
    bool BoColumns();
    /// The older detection: marks burn-out sites of green columns in the mask and counts them
    /// per column (fBoColCount), then decides the columns. False when it cannot run.
    bool DetectBoColumns(CGenImage& mask);

    /// The erode recovery of a Bayer pass's output: rebuilds the burned-out samples of the
    /// destination (dstW x dstH, dstStride samples a row) ring by ring from the colour of the
    /// valid border, over the burn-out map (mapW x mapH at mapStride bytes a row) whose
    /// position (ox, oy) is the destination's origin. Nothing is done (logged) when the map
    /// is smaller than 3 x 3 or does not cover the destination.
    sErodeRunInfo RunErode(uint16_t* dst, int dstW, int dstH, int dstStride, const uint8_t* map, int mapW, int mapH,
                           int mapStride, int ox, int oy);
    /// One iteration: a new work map (owned by the caller) in which every burned-out map
    /// position next to a valid one is rebuilt (0) or rejected once more; count receives the
    /// number of still-burned interior positions of the given work map. The map position
    /// (x, y) is the destination position (x + columnOffset, y + rowOffset).
    std::unique_ptr<CGenImage> ErodeRecover(const CGenImage& workMap, const CGenImage& boMap, CGenImage& dst,
                                            const CGenImage& gradNoBo, const CGenImage& diff, double amount,
                                            int columnOffset, int rowOffset, unsigned* count);
    /// Per destination sample inside a border of one, the relative gradients of red, green
    /// and blue around it (three bytes); with a map, burned-out samples enter at their
    /// colour's fBoLevelScaled. (mapColumn, mapRow): map position of the destination origin.
    std::unique_ptr<CGenImage> MakeGradientImage(const CGenImage& dst, const CGenImage* boMap, int mapColumn,
                                                 int mapRow) const;
    /// width x height bytes of A's channels, each fn(a, b) of the bytes of A at (colA, rowA)
    /// and B at (colB, rowB) onward, truncated to a byte; null when a window misses an image.
    static std::unique_ptr<CGenImage> CombineByteImages(const CGenImage& a, const CGenImage& b,
                                                        double (*fn)(double, double), int colA, int colB, int width,
                                                        int rowA, int rowB, int height);
    /// ErodeMap3x3 of DilateMap3x3 of the map; count is the erosion's.
    static std::unique_ptr<CGenImage> CloseMap(const sMorphologyParams& params, const CGenImage& map,
                                               unsigned* count);
    /// Every non-zero interior sample copied and written into the zero samples of its 3 x 3
    /// neighbourhood of a zero-filled map; count: the writes.
    static std::unique_ptr<CGenImage> DilateMap3x3(const CGenImage& map, unsigned* count);
    /// A copy in which every zero interior sample clears its 3 x 3 neighbourhood; count: the
    /// non-zero interior samples of the input.
    static std::unique_ptr<CGenImage> ErodeMap3x3(const CGenImage& map, unsigned* count);
    /// The gradient test at map position (u, v): a score of at most 1 (-1 without a map or
    /// too near an edge) and whether the position may be rebuilt.
    double EvaluateErodeCandidate(const sErodeView& view, int u, int v, bool& accept) const;
    /// The colour ratios of the valid border around (u, v): green/red, green/blue and
    /// red/blue into r (all -1 when rejected); whether they may be used.
    bool MeasureBorderRatios(const sErodeView& view, int u, int v, double score, double r[3]) const;
    /// The green/red and green/blue ratios of the valid border into two statistics; the
    /// caller decides on them.
    void MeasureBorderRatioStats(const sErodeView& view, int u, int v, CStatMinMax<double>& greenRed,
                                 CStatMinMax<double>& greenBlue) const;
    /// The rebuilt value of the destination sample at p (row stride in samples, Bayer site
    /// 0..3) from the estimates around it and the border ratios r; the burn-out map at the
    /// sample (boMap, mapStride bytes a row) or none. A value below the colour's sanity limit
    /// keeps the old one and clears accept.
    uint16_t ComputeErodeValue(const uint16_t* p, int stride, int site, const uint8_t* boMap, int mapStride,
                               double amount, double score, bool& accept, const double r[3]) const;

    /// Recovers a packed 16-bit RGB image in place; 0 when done, -1 (logged) without a buffer.
    /// localAmounts, when given, hold one signed amount per pixel, scaled by localScale.
    int ApplyHighLightRecovery2RgbImage(int width, int height, uint16_t* rgbBuf, bool applyGains, double localScale,
                                        std::span<const int16_t> localAmounts = {});

    // The white balance and the gains of the capture.
    double fRGBuGain[3] = {1, 1, 1};
    double fIsoGain = 1;
    double fSensitivityGain = 1;
    double fSensorGain = 1;
    double fGainFactor = 1;
    double fMaxgain = 1;
    double fAmount = 1;
    double fNNRGBDiffThr = 0.01;
    double fNNRGBDiffThr16 = 0.01 * 65535;
    double fMinNormGain = 1;
    double fTotalGain = 1;
    double fCurveGain = 1;
    int fTruncLevel = 0xffff;
    int fMinGainIndex = 0;
    int fMidGainIndex = 1;
    int fMaxGainIndex = 2;
    int fMosaicWidth = 0;
    int fMosaicHeight = 0;
    int fGreenPreviewMargin = 1496;
    int fBoExtraMargin[3] = {0, 0, 0};
    int fBoColumnMargin[3] = {0, 5120, 6000};
    int fBoColumnMinCount = 8;
    CPerRun<std::unique_ptr<CMosaicImage>> fMosaic;
    CPerRun<std::unique_ptr<CMosaicImage>> fBorderColorImage;
    double fBoLevelC[3] = {0, 0, 0};
    double fBoLevelSum = 0;
    double fFullScaleC[3] = {65535, 65535, 65535};
    double fFullScaleSum = 196605;
    double fFullScaleSumLum = 196605;
    double fRatioRG = 1;
    double fRatioRB = 1;
    double fRatioBG = 1;
    int fBoAbs[3] = {0, 0, 0};
    double fErodeEdgeThr11[3] = {0, 0, 0};
    double fErodeEdgeThr22[3] = {0, 0, 0};
    double fErodeMinMean[3] = {0, 0, 0};
    double fErodeSumSD = 0;
    int fErodeSanityLow[3] = {0, 0, 0};
    int fBoColumnLevel[3] = {0, 0, 0};
    int fBoLevelScaled[3] = {0, 0, 0};
    int fFullScaleScaled[3] = {0, 0, 0};
    double fBlendStart[3] = {0, 0, 0};
    double fBlendWidth[3] = {0, 0, 0};
    CPerRun<std::unique_ptr<int[]>> fBoColCount[2];
    bool fPreview = false;
    bool fDetectIndividualBoPix = false;
    bool fMaxMaxBoColour = true;
    bool fUseBoLum = false;
    bool fNoCurveGain = false;
    bool fApplyGains = false;
    int fBoMargin = 0;
    int fBoLevel = 0;
    double fBoLevelD = 0;
    double fCurveCoef[3] = {0, 1, 0};
    double fNormGain[3] = {1, 1, 1};
    double fRelGain[3] = {1, 1, 1};
    uint16_t fKneeIn = 0;
    uint16_t fKneeOut = 0;
    bool fRunBayer = false;
    bool fErodeRecover = false;
    // Border-colour choices of the erode recovery.
    bool fUseRedBorderColor = false;
    bool fUseBlueBorderColor = false;
    bool fBlueFromRedBorderColor = false;
    bool fRedBlueBorderRatios = true;
    bool fUseBlueBorderColor2 = false;
    bool fNoNeutDiffBorderColor = false;
    bool fBayerUseMinColor = false;
    bool fUseBoNeighbours = true;
    bool fBorderPrefDir = false;
    bool fAllow2Bo = true;
    bool fNormGainOnly = false;
    int fErodeMargin = 0;
    int fRunMargin = 2;
    int fTotalMargin = 0;
    // Tuning of the Bayer passes, each under its key "Hr<name>".
    double fMaxMeanDiffRatio = 0.44;
    double fMaxColorVcRatio = 0.21;
    double fMaxDiagRatio = 4.0;
    double fMinDiagDiff = 2048;
    double fMaxDiagDiff = 10240;
    double fMinDiagRatio = 0.1;
    double fMaxColorDiff = 32767;
    double fDiff2WeightFactor = 0.2;
    double fMaxGreenRatio = 1.4;
    double fMinGreenRatio = 1 / 1.4;
    double fMaxEdgeRatio = 2.5;
    double fMinEdgeRatio = 1 / 2.5;
    double fErodeEdgeThrFact11 = 0.5;
    double fErodeEdgeThrFact22 = 0.6;
    double fErodeMinMeanFact = 0.8;
    int fMaxMeanRBGrad = 211;
    double fMaxGradRatio = 256;
    double fMinGradRatio = 1.0 / 11;
    int fMaxGradGDirRB = 255;
    int fMaxMeanGradGDirRB = 512;
    int fMaxMeanGrad = 23;
    int fMaxGrad = 30;
    int fMaxErodeColorGrad = 72;
    int fMaxErodeColorGradRB = 255;
    int fMaxDifGrad = 128;
    int fMaxDifGrad2 = 50;
    int fMinDifGrad = 28;
    double fMaxMeanDifGradBo = 12;
    double fMaxCenterDifGradBo = 8;
    int fGradBoCenterMin = 56;
    int fColorRatioMinSumOk = 4;
    double fErodeRelMaxMinDiffThr = 0.85;
    double fErodeRelMaxMinDiffThrGr = 1.0;
    double fErodeSumSDFact = 1.0;
    double fErodeMaxLumRatio[4] = {1.01, 1.02, 1.03, 1.04};
    /// Each byte holds the bitwise complement of its threshold.
    uint8_t fErodeAcceptThr[4] = {uint8_t(~4), uint8_t(~6), uint8_t(~8), uint8_t(~10)};
    double fErodeMinLumRatio = 0.8;
    double fColorRatioDirLimit = 0;
    double fColorRatioDirLimitHi = 1;
    double fErodeSanityLowFact = 0.97;
    double fMaxRBvarCoeff = 0.4;
    double fFringeRBThrLo = 0.93;
    double fFringeRBThrHi = 1 / 0.93;
    bool fAllowAllP2 = false;
    bool fNoBoBlend = false;
    bool fAllowKillCloseMap = false;
    bool fUse4Connectivity = true;
    bool fUseVarConnectivity = false;
    int fAllBoLim[4] = {1, 3, 7, 5};
    int fErodeMaxIter = 3000;
    int fDumpHr = 0;
    int fLogHr = 0;
    int fTimeHr = 0;
    double fMeanRelGain = 1;
    CPerRun<std::unique_ptr<std::FILE, sFileCloser>> fLogFile;
    CPerRun<std::unique_ptr<CGenImage>> fHardRejImage;
    CPerRun<std::unique_ptr<CGenImage>> fColorRatioImage;
    bool fFastByPass = true;
    /// The widest vector the Bayer passes' row loops may use (512, 256; 0: every sample on
    /// its own), as far as the processor runs it. The results are the same at every width.
    int fVectorWidth = 512;
    /// What the last erode recovery of this recoverer did.
    CPerRun<sErodeRunInfo> fLastErode;
    /// The raw blend widths per channel (keys "RedBoBlendDiff", "GreenBoBlendDiff",
    /// "BlueBoBlendDiff"), read once at construction.
    double fBlendDiff[3] = {0, 0, 0};

private:
    CHighlightRecoverer& operator=(const CHighlightRecoverer&) = default;
    struct sFrontier;
    /// MakeGradientImage; with near, only within four samples of a burned-out one of that map
    /// (zero elsewhere).
    std::unique_ptr<CGenImage> GradientImage(const CGenImage& dst, const CGenImage* boMap, int mapColumn, int mapRow,
                                             const CGenImage* near) const;
    /// One erode iteration over the frontier (interior zero positions of the work map with a
    /// non-zero neighbour, row order), on the work map in place (the sources come from the
    /// frontier, so that a position cleared now does not act in this iteration); renews the
    /// frontier for the map it leaves.
    void ErodeIteration(CGenImage& map, const CGenImage& boMap, CGenImage& dst, const CGenImage& gradNoBo,
                        const CGenImage& diff, double amount, int ox, int oy, bool fourConnected,
                        sFrontier& frontier);
    /// Evaluates, measures and rebuilds one visited map position; updates the new map.
    void VisitErodeCandidate(const sErodeView& view, CGenImage& newMap, int u, int v, double amount);
    /// Per-pixel preparation of the local maps of a pass: levels for the exposure of the
    /// pixel (renewed only when it changes) and the curve for its amount. The amount back.
    double PrepareLocal(std::span<const float> amountMap, int amountStep, std::span<const float> exposureMap,
                        int exposureStep, int row, int column, int rowLength);
    /// The gained targets of a pixel from its estimates and burn-out flags: each colour
    /// rebuilt from the other two through the colour ratios of a neutral highlight (with
    /// weighted set, the smaller term counts for nothing when its colour is burned out), never
    /// below its estimate, the burned-out colour of the largest gain kept at its estimate,
    /// and near-neutral pixels lifted to their largest target.
    void Targets(const double e[3], const bool flags[3], bool weighted, double t[3]) const;
    /// The gains, blend starts and curve the vector row loops need for destination rows of a
    /// parity (0 even, 1 odd); false when they cannot give the per-sample results (a gain too
    /// small to scale exactly).
    bool RowParams(int parity, HighlightRows::sRowParams& params) const;
    /// The output factor of the highlight compression for a three-channel sum.
    double CurveFactor(double sum, double amount) const;
    /// x blended towards the target above the channel's blend start.
    double Blend(double x, double target, int c) const;
    double fInvBoLevelSum = 0;
    /// The exposure of the levels now set up (0: the levels of construction).
    double fLocalExposure = 0;
};
