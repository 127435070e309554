#pragma once
// CDemosaicCorrelat: the correlation demosaic of the moire stage. It turns one rectangle of a
// 16-bit phase-0 Bayer mosaic (red at even row and column) into interleaved 16-bit RGB.
//
// The passes fill the output in order: the samples go into their own channels and flat areas
// are completed by neighbour means; then green at red and blue sites, the opposite colour at
// red and blue sites, and red and blue at green sites, each from the short line of samples
// along which the ratio of green to the site's colour stays most constant. 0 in an output
// channel marks a value still to be filled. Where the moire mask marks moire, values come from
// the site's green and the ratio of a coarse moire chroma grid instead. A last pass scales the
// output.
//
// The object works in place on the caller's buffers: Run white-balances the Bayer buffer (it
// is not restored: the moire stage deletes that buffer after Run) and writes the output
// buffer. One object serves one area on one thread; the passes start no threads, so the moire
// stage runs one object per tile and thread.
//
// The moire mask and chroma come from the noise and moire code above this folder, through the
// factory it registers (SetCorrelatMoireFactory). Without a factory, or when it makes no mask
// or no chroma, Run goes on without moire data.

#include "core/foundation/Geometry.h"
#include "processing/demosaic_interp/BayerGridMap.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class CGenImage;
namespace correlat {
struct sGreenRowCache;
struct sGreenLanes;
struct sCandidateLanes;
}
class CMosaicImage;
class CRGBImage;
class CTaskQueues;

/// The moire mask and chroma of one Bayer area, made by the moire code.
class CCorrelatMoireSource {
public:
    virtual ~CCorrelatMoireSource() = default;
    /// One 8-bit value per grid cell over the area: 0 no moire, above 19 moire, above 26 full
    /// moire. Null when there is none (the source logs why).
    virtual std::unique_ptr<CGenImage> CreateMoireMask() = 0;
    /// Fills grid with two floats per cell (green / red for red rows, green / blue for blue
    /// rows) and returns a two-channel float image of one row per grid row, which may view
    /// the grid's storage (it is destroyed before the grid). Null on failure.
    virtual std::unique_ptr<CGenImage> CreateMoireChroma(CGenImage& mask, CBayerGridMap& grid) = 0;
};

/// Makes the moire source of a Bayer mosaic: (mosaic, moire level, area, simd flag, progress,
/// scale, black noise SD). Null when it cannot be made.
using CorrelatMoireFactory = std::unique_ptr<CCorrelatMoireSource> (*)(CMosaicImage& bayer, int32_t level,
                                                                       const CXRect& area, bool simd,
                                                                       CTaskQueues* progress, double scale,
                                                                       double blackSD);
/// Registers the factory (null removes it); the moire code calls this once at start-up.
void SetCorrelatMoireFactory(CorrelatMoireFactory factory);
CorrelatMoireFactory GetCorrelatMoireFactory();

class CDemosaicCorrelat {
public:
    static constexpr int32_t kTuningCount = 45;
    /// Work-plane codes of a red or blue site (channel 0 and 1) beyond the line numbers.
    enum : uint8_t { kCodeFlat = 32, kCodeRatio = 33, kCodeMoire = 34 };

    /// bayer: bayerWidth x bayerHeight samples, rows bayerWidth apart; rgbOut: destRect's
    /// width x height pixels of three samples; (bayerLeft, bayerTop) the Bayer site of the
    /// output's top-left pixel. Neither buffer is owned; gains (red, green, blue) must outlive
    /// the object. Only rotation 0, highlight argument 0 and no level table are supported:
    /// other values make Run refuse.
    CDemosaicCorrelat(int32_t bayerWidth, int32_t bayerHeight, uint16_t* bayer, const CXRect& destRect,
                      int32_t bayerLeft, double scale, double blackSD, int32_t bayerTop, int32_t rotation,
                      int32_t moireLevel, const double* gains, uint16_t* rgbOut, int32_t highlightArg,
                      int32_t whiteLevel, const int32_t* levelTable, bool simd, CTaskQueues* progress);
    ~CDemosaicCorrelat();
    CDemosaicCorrelat(const CDemosaicCorrelat&) = delete;
    CDemosaicCorrelat& operator=(const CDemosaicCorrelat&) = delete;

    /// All passes. False (logged, output untouched) for an empty Bayer or output buffer, an
    /// output area that does not start inside the Bayer buffer or unsupported arguments; false
    /// on cancel (the output keeps what the passes wrote) or when the work plane cannot be had.
    bool Run();

    /// (0, 0, width, height) with, for rotation 0, the left edge moved right by -dest.left
    /// when dest.left < 0 and the top edge down by -dest.top when dest.top < 0.
    static CXRect MaskRect(const CXRect& dest, int32_t width, int32_t height, int32_t rotation);

    // The passes, in Run's order; each false only on cancel.
    bool Neutralize();
    bool NoGradientPass();
    bool GreenPass();
    bool OppositeColourPass();
    bool GreenSiteColourPass();
    void FinishOutput();

    /// Mean of a green sample and its four diagonal neighbours (mirrored at the flagged
    /// borders); range receives their range, or 0 when any flag is set. With both the right
    /// and the bottom flag: the sample itself and range 0.
    double SiteMeanAndContrast(const uint16_t* site, bool top, bool left, bool right, bool bottom,
                               double& range) const;

    /// Green at a red or blue site from its 11 x 11 neighbourhood; writes the site's two work
    /// codes, and may write the opposite colour's output element (opposite may be null).
    uint16_t InterpolateGreen(const uint16_t* site, uint16_t* opposite, uint8_t* code1, uint8_t* code2, double r,
                              double m) const;
    /// Blue at a red site or red at a blue site along the direction code in work[0]; pixel is
    /// the site's output pixel (red element). Writes nothing.
    uint16_t InterpolateOppositeColour(const uint16_t* site, const uint16_t* pixel, const uint8_t* work, double F,
                                       double W) const;
    /// Red at a green site (deciding kernels): writes both work codes and may write the mix
    /// weight and the line record (five values).
    uint16_t InterpolateRedAtGreenInRedRow(const uint16_t* site, uint8_t* code0, uint8_t* code1, double& mix,
                                           double line[5], double F, double W, const uint16_t* pixel) const;
    uint16_t InterpolateRedAtGreenInBlueRow(const uint16_t* site, uint8_t* code0, uint8_t* code1, double& mix,
                                            double line[5], double F, double W, const uint16_t* pixel) const;
    /// Blue at a green site with the deciding kernel's codes, line record and mix weight.
    uint16_t InterpolateBlueAtGreenInRedRow(const uint16_t* site, const uint8_t* code0, const uint8_t* code1,
                                            const double line[5], const uint16_t* pixel, double mix, double F,
                                            double W) const;
    uint16_t InterpolateBlueAtGreenInBlueRow(const uint16_t* site, const uint8_t* code0, const uint8_t* code1,
                                             const double line[5], const uint16_t* pixel, double mix, double F,
                                             double W) const;

    /// First Bayer row to process with these margins; rowEnd (exclusive), the first output
    /// row, the output row that ends the walk and the first output element. The end is also
    /// held so that an 11 x 11 window stays inside the Bayer buffer.
    int32_t GetRowRange(int32_t rowMargin, int32_t edgeMargin, int32_t& rowEnd, int32_t& outRowFirst,
                        int32_t& outRowEnd, int32_t& outElemFirst) const;
    /// The output row offsets for outRow: rows beyond the output's first or last row fall back
    /// on that row.
    void SetOutputRowOffsets(int32_t outRow);

    /// Moire rows for Bayer row r: mask rows, chroma row and the grid rows.
    void SelectMoireRow(int32_t r);
    /// Chroma factor F and moire weight W of the site at column c of the selected row for
    /// channel k (0 red, 1 blue). Both 0 without moire data.
    void MoirePull(int32_t c, int32_t k, double& F, double& W)
    {
        // Every site of a row without mask rows takes 0 and 0: no call.
        if (fMaskRow0 == nullptr) {
            F = 0;
            W = 0;
            return;
        }
        MoirePullFromMask(c, k, F, W);
    }

    // Tuning and geometry, as the passes read them.
    double fTuning[kTuningCount] = {};
    double fMaxRidgeContrib = 2.0;
    int32_t fOne = 1;
    int32_t fBayerWidth = 0;
    int32_t fBayerHeight = 0;
    CXRect fDestRect;
    int32_t fRotation = 0;
    int32_t fOutWidth = 0;
    int32_t fOutHeight = 0;
    int32_t fOutChannels = 3;
    int32_t fColStep = 3;
    int32_t fRowStepInRow = 0;
    int32_t fRowStepRows = 1;
    int32_t fBayerLeft = 0;
    int32_t fBayerTop = 0;
    int32_t fBayerRight = 0;
    int32_t fBayerBottom = 0;
    // The ends of the processed area: fBayerRight and fBayerBottom held to the Bayer buffer.
    int32_t fBayerColLimit = 0;
    int32_t fBayerRowLimit = 0;
    int32_t fOutStartElem = 0;
    int32_t fOutStartRow = 0;
    int32_t fOutEndElem = 0;
    int32_t fOutEndRow = 0;
    /// Sample offsets of the Bayer rows -1..-5, +2..+5.
    ptrdiff_t fBayerRowOfs[9] = {};
    ptrdiff_t fOutRowStep = 0;
    /// Output element offsets of the rows -1..-5, +2..+5 for the current output row.
    ptrdiff_t fOutRowOfs[9] = {};
    int32_t fOutColBack = -3;
    int32_t fOutColFwd = 3;
    int32_t fMoireMaskFull = 26;
    int32_t fMoireLevel = 0;
    int32_t fMoireGridSize = 2;
    const double* fGains = nullptr;
    double fMaxGain = 1;
    double fScale = 1;
    int32_t fClipLevelA[3] = {};
    int32_t fClipLevelB[3] = {};
    double fGainLevel[3] = {};
    int32_t fWhiteLevel = 65535;
    double fNormGains[3] = {};
    int32_t fDirTable[6] = {0, 10, 13, 1, 11, 12};
    std::unique_ptr<CGenImage> fWork;
    CTaskQueues* fProgress = nullptr;
    int32_t fProgressSteps = 0;
    bool fUseMoireMask = false;
    std::unique_ptr<CMosaicImage> fBayer;
    std::unique_ptr<CRGBImage> fRGB;
    bool fSimd = false;
    bool fDump = false;
    std::unique_ptr<CGenImage> fMoireMask;
    std::unique_ptr<CGenImage> fMoireChroma;
    std::unique_ptr<CBayerGridMap> fGridMap;
    int32_t fHighlightArg = 0;
    const int32_t* fLevelTable = nullptr;

private:
    bool CheckRun() const;
    // MoirePull where the selected row has mask rows.
    void MoirePullFromMask(int32_t c, int32_t k, double& F, double& W);
    bool GreenSiteRows();
    void MakeMoireData();
    bool Progress(int32_t steps);
    uint16_t DecideRedAtGreen(const uint16_t* site, uint8_t* code0, uint8_t* code1, double& mix, double line[5],
                              double F, double W, const uint16_t* pixel, bool redRow) const;
    uint16_t FollowBlueAtGreen(const uint16_t* site, const uint8_t* code0, const uint8_t* code1,
                               const double line[5], const uint16_t* pixel, double mix, double F, double W,
                               bool redRow) const;

    // Output element offset of Bayer row dr (-5..5) from the current output row.
    ptrdiff_t fOutRowAt[11] = {};
    // Sample offset of Bayer row dr (-5..5), at index 5 + dr.
    ptrdiff_t fBayerRowAt[11] = {};
    // Moire rows selected for the current Bayer row (null outside the mask).
    const uint8_t* fMaskRow0 = nullptr;
    const uint8_t* fMaskRow1 = nullptr;
    const float* fChromaRow = nullptr;
    bool fGridRowSelected = false;
    // Set by GreenPass while it walks a row: what one site's green kernel hands to the next.
    correlat::sGreenRowCache* fGreenRowCache = nullptr;
    // Set by GreenPass where the processor has AVX-512 and vector code is allowed: the group
    // of sites whose line measures are taken in vector lanes.
    correlat::sGreenLanes* fGreenLanes = nullptr;
    // Set by GreenSiteColourPass where the processor has AVX-512 and vector code is allowed:
    // the deciding kernels score their candidate lines in vector lanes.
    bool fColourLanes = false;
    // Set by GreenSiteRows with the colour lanes: the group of green sites whose candidate
    // lines were scored in vector lanes.
    const correlat::sCandidateLanes* fCandidateLanes = nullptr;
};
