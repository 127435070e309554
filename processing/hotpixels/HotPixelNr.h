#pragma once
// CHotPixelNr: removes hot pixels from one 16-bit Bayer raw buffer (phase 0), in place, and
// where asked fills pixels of value 0 and replaces pixels clearly darker than their
// neighbourhood. One object serves one buffer and one pass on one thread; the noise layer
// builds one per pass with that pass's thirteen parameters and destroys it after the run.
//
// Every decision reads a snapshot (the work image) and writes the output image (fImage, over
// the caller's buffer). A few reads go to output pixels decided earlier in the same scan, so
// the result depends on the visiting order: rows top to bottom, sites left to right.
//
// Kernels are members so that they read the pass's parameters and the position being
// decided (fCurX, fCurY); the red and blue sites share one set, the green sites take their
// phase (1 or 2) as an argument.

#include "core/foundation/Geometry.h"
#include "core/image/MosaicImage.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <memory>

/// Numbers the debug dumps of the hot-pixel passes; only goes up.
extern std::atomic<int32_t> gHotPixDumpCount;

/// True for a capture whose noise calls for the twin-cluster kernels: total gain above 15,
/// gain times black SD above 400, or above 80 for a long integration.
bool IsHighNoiseExposure(bool longIntegration, double totalGain, double blackSd);

/// The thresholds of one run, derived once from the parameters.
struct sHotPixThresholds {
    int32_t hotPixThr = 0;
    int32_t diffThr = 0;
    int32_t brightFloor = 0;
    int32_t negDiff = 0;
    int32_t zeroFill = 0;
};

/// Frees an array that came from malloc (the surface fit's coefficients).
struct sFreeDeleter {
    void operator()(double* p) const { std::free(p); }
};

/// One dark-spot candidate: found by the spot scan, measured by MeasureSpot, applied and
/// deleted by CorrectSpots. Statistics arrays are indexed by colour class (x & 1) + (y & 1):
/// 0 and 2 the two non-green colours, 1 green.
struct sSpotCandidate {
    int32_t x = 0;
    int32_t y = 0;
    double gradX[3] = {0, 0, 0};
    double gradY[3] = {0, 0, 0};
    double nearMean[3] = {0, 0, 0};
    double nearSD[3] = {0, 0, 0};
    double farMean[3] = {0, 0, 0};
    double farSD[3] = {0, 0, 0};
    /// Gain of each offset class k = a(a + 1)/2 + b of the 17 x 17 neighbourhood; 1.0 for the
    /// classes the measurement did not reach.
    double classGain[45];
    int32_t polyDegree = -1;
    uint32_t polyTerms = 0;
    double polyResidual = -1.0;
    /// Coefficients of the gain surface over (dx, dy), in the term order of the surface fit.
    std::unique_ptr<double, sFreeDeleter> polyCoef;
    /// Rings the measurement entered (3 to 8); the correction's reach.
    int32_t radius = 0;
    uint32_t firstBelowOne = 0;

    sSpotCandidate()
    {
        for (double& g : classGain)
            g = 1.0;
    }
};

/// The candidates of one scan, in scan order (by row, then column).
using SpotCandidateList = std::list<std::unique_ptr<sSpotCandidate>>;

class CHotPixelNr {
public:
    /// Which green kernels the scan uses: the ring of twelve (the three-pass use of the
    /// noise layer) or the ring of eight (its single-pass entry).
    enum eGreenRing : int32_t { kGreenRing12 = 0, kGreenRing8 = 1 };

    CHotPixelNr(bool detectTwinClusters, bool noCrossColorEstimation, int32_t noiseFilterBias, int32_t blackOfs,
                bool darkInterpolation, int32_t pass, bool capThresholds, double blackSd, double exposureWeight,
                double sdFactUpper, double sensorGain, double absMeanDiffFact, double capSdFact);
    /// Over a buffer of lineWidth x rect-rows pixels, which the object wraps but never frees.
    CHotPixelNr(uint16_t* buffer, const CXRect& rect, int32_t lineWidth, bool detectTwinClusters,
                bool noCrossColorEstimation, int32_t noiseFilterBias, int32_t blackOfs, bool darkInterpolation,
                int32_t pass, bool capThresholds, double blackSd, double exposureWeight, double sdFactUpper,
                double sensorGain, double absMeanDiffFact, double capSdFact);
    ~CHotPixelNr();
    CHotPixelNr(const CHotPixelNr&) = delete;
    CHotPixelNr& operator=(const CHotPixelNr&) = delete;

    /// One pass over the buffer. The rectangles give sizes only. With srcBuffer = dstBuffer the
    /// scan reads a copy; otherwise it reads srcBuffer and needs fImage from the
    /// buffer-taking constructor. False (logged, nothing written) for sizes that do not fit
    /// fImage or the line widths, for two buffers without fImage, and when the work image
    /// cannot be made.
    bool Run(const uint16_t* srcBuffer, const CXRect& srcRect, int32_t srcLineWidth, uint16_t* dstBuffer,
             const CXRect& dstRect, int32_t dstLineWidth, eGreenRing ring = kGreenRing12);

    /// The thresholds Run derives from the parameters.
    sHotPixThresholds ComputeThresholds() const;

    /// The group-of-four algorithm of the GPU path over rows firstRow..endRow-1 and the
    /// groups between the column bounds (each rounded down to a multiple of 4), on `threads`
    /// row bands; adds the replaced pixels to fHotCount. Always true.
    bool HotPixFakeOcl(const CMosaicImage& work, int32_t firstRow, int32_t endRow, int32_t firstColumn,
                       int32_t endColumn, CMosaicImage& output, int32_t threads = 1);
    /// The median of the pixel and the four pixels of its colour two columns and two rows
    /// away, in an image of `stride` pixels per row.
    static uint16_t Median5(const uint16_t* work, int32_t stride, int32_t x, int32_t y);

    // Red and blue sites.
    void HotPixTestRBTwin(const uint16_t* centre, int64_t diffThr, int32_t hotPixThr, int32_t negDiff,
                          int32_t brightFloor, uint16_t* out);
    void HotPixTestRB(const uint16_t* centre, int64_t diffThr, int32_t hotPixThr, int32_t negDiff, int32_t brightFloor,
                      uint16_t* out);
    bool HotPixDetailRBTwin(const uint16_t* centre, bool bright, int32_t upper, uint16_t* out, int32_t windowZeros,
                            double mean, double sd);
    bool HotPixDetailRB(const uint16_t* centre, bool bright, int32_t upper, uint16_t* out, int32_t windowZeros,
                        double mean, double sd);
    void HotPixReplaceRB(const uint16_t* centre, uint16_t* out, bool useMedian);
    double GreenRatioRing(const uint16_t* centre) const;
    double GreenRatioDiagonal(const uint16_t* centre) const;
    double BrightLimitRB(const uint16_t* centre, double extra, double sd) const;
    double BrightLimitRBNoCross(const uint16_t* centre, double extra, double sd) const;
    double RidgeLimitRB(const uint16_t* centre) const;
    double RidgeLimitRBNoCross(const uint16_t* centre) const;
    double DarkLimitRB(const uint16_t* centre, bool useMedian) const;

    // Green sites; phase is 1 (even row, odd column) or 2 (odd row, even column).
    void HotPixTestGTwin(const uint16_t* centre, int64_t diffThr, int32_t hotPixThr, int32_t negDiff,
                         int32_t brightFloor, uint16_t* out, int32_t phase);
    void HotPixTestGTwinWide(const uint16_t* centre, int64_t diffThr, int32_t hotPixThr, int32_t negDiff,
                             int32_t brightFloor, uint16_t* out, int32_t phase);
    void HotPixTestG(const uint16_t* centre, int64_t diffThr, int32_t hotPixThr, int32_t negDiff, int32_t brightFloor,
                     uint16_t* out, int32_t phase);
    void HotPixTestGWide(const uint16_t* centre, int64_t diffThr, int32_t hotPixThr, int32_t negDiff,
                         int32_t brightFloor, uint16_t* out, int32_t phase);
    bool HotPixDetailGTwin(const uint16_t* centre, bool bright, uint16_t* out, int32_t windowZeros, int32_t phase);
    bool HotPixDetailG(const uint16_t* centre, bool bright, uint16_t* out, int32_t windowZeros, int32_t phase);
    double BrightLimitG(const uint16_t* centre, double cv, double mean, double sd, int32_t phase) const;
    double BrightLimitGNoCross(const uint16_t* centre, double cv, double mean, double sd, int32_t phase) const;
    double RidgeLimitG(const uint16_t* centre, double cv, int32_t phase) const;
    double RidgeLimitGNoCross(const uint16_t* centre, double cv, int32_t phase) const;
    double DarkLimitG(const uint16_t* centre) const;
    void HotPixReplaceG(const uint16_t* centre, uint16_t* out, bool useMedian);

    /// A site of value 0 (any colour) at column x, row y.
    void HotPixZeroPixel(const uint16_t* centre, int32_t x, int32_t y, int32_t zeroFillThr, uint16_t* out);

    // Dark spots. A spot is a small dark patch in a flat surrounding, up to 8 pixels from its
    // centre; it is repaired by multiplying its neighbourhood by a fitted gain surface.

    /// Finds the spots of fImage, measures them and corrects them in place; the number of
    /// spots kept after merging. -1 (logged) when fImage has no 16-bit buffer whose rows are
    /// fSrcLineWidth samples, when the scan's consistency check stops it, and when "ReadSpotFile"
    /// asks for a spot file that cannot be read (fImage is then untouched).
    int32_t SpotDetect();
    /// The spot scan over the square [x - halfSize, x + halfSize) x [y - halfSize, y + halfSize)
    /// moved 18 samples up and left, reading source and correcting fImage. -1 (logged, nothing
    /// written) for a source smaller than fImage or with rows other than fSrcLineWidth, or when
    /// the consistency check stops the scan.
    int32_t SpotSearch(int32_t x, int32_t y, int32_t halfSize, CMosaicImage* source);
    /// Drops near duplicates from a list in scan order; the number left.
    int32_t MergeSpotCandidates(SpotCandidateList& list);
    /// Measures the candidate on image: statistics, class gains, radius and gain surface.
    /// A candidate closer than 18 to an edge, or an image whose rows are not fSrcLineWidth
    /// samples, is logged and left with no surface.
    void MeasureSpot(const CMosaicImage& image, sSpotCandidate& candidate);
    /// Applies every candidate to fImage, reading the uncorrected samples from source, and
    /// deletes them all; the number handled.
    int32_t CorrectSpots(SpotCandidateList& list, const CMosaicImage& source);
    /// Terms of a bivariate polynomial of degree n: (n + 1)(n + 2)/2, 0 for n < 0.
    static int32_t PolyTermCount(int32_t n);
    /// (n + 1)(n + 2)/2 in 32-bit arithmetic without the test for negative n.
    static int32_t PolyTermCountUnchecked(int32_t n);
    /// The highest degree whose term count does not exceed t; -1 for t = 0.
    static int32_t PolyDegreeForTerms(int32_t t);
    /// The output image, still owned by this object.
    CMosaicImage* GetImage() const { return fImage.get(); }
    /// Makes a phase-0 mosaic over the caller's buffer (not owned, rows of width samples) the
    /// output image, releasing the earlier one, and sets the row stride to width. False
    /// (logged, nothing changed) for a null buffer or a size without pixels.
    bool AttachBuffer(int32_t width, int32_t height, uint16_t* buffer);

    /// Sets the row strides and sizes the kernels use, for callers that hand the kernels
    /// their own images (the scan sets them itself).
    void SetGeometry(int32_t srcLineWidth, int32_t srcHeight, int32_t dstLineWidth, int32_t dstHeight);

    double fBlackSd = 20.0;
    int32_t fSrcWidth = 0;
    int32_t fSrcLineWidth = 0;
    int32_t fSrcHeight = 0;
    int32_t fDstWidth = 0;
    int32_t fDstLineWidth = 0;
    int32_t fDstHeight = 0;
    double fSensorGain = 1.0;
    double fZeroSdFact = 2.0;
    double fSdFactAll = 3.0;
    double fDiffMinMaxFact = 1.4;
    double fSdFactUpper = 0;
    double fSdFactLower = 0;
    double fRangeFactClean = 0.9;
    double fCapSdFact = 0;
    double fRangeFactZeros = 0.9;
    int32_t fBlackClip = 0;
    int32_t fBlackOfs = 0;
    double fRatioHigh = 1.2;
    double fRatioLow = 1.0 / 1.2;
    double fMaxRidgeContrib = 2.0;
    bool fDetectTwinClusters = false;
    bool fNoCrossColorEstimation = false;
    double fOuterSdFact = 2.0;
    double fOuterMinFact = 0.5;
    int32_t fOuterMeanFact = 3;
    double fAbsMeanDiffFact = 0;
    int32_t fNoiseFilterBias = 0;
    bool fDarkInterpolation = false;
    int32_t fPass = 0;
    bool fCapThresholds = false;
    std::unique_ptr<CMosaicImage> fImage;
    int32_t fCurX = 0;
    int32_t fCurY = 0;
    int32_t fLogLevel = 0;
    int32_t fTimeLevel = 0;
    int32_t fHotCount[4] = {0, 0, 0, 0};

    /// The scan passes over sites that a row-wide look ahead finds certain to stay, and in
    /// place reads a band of original rows instead of a copy of the whole image (same
    /// result, less work and memory); off only to compare with the plain scan.
    bool fUseLookAhead = true;

private:
    void Init(bool detectTwinClusters, bool noCrossColorEstimation, int32_t noiseFilterBias, int32_t blackOfs,
              bool darkInterpolation, int32_t pass, bool capThresholds, double blackSd, double exposureWeight,
              double sdFactUpper, double sensorGain, double absMeanDiffFact, double capSdFact);
    void HotPixTestRBCommon(bool twin, const uint16_t* centre, int64_t diffThr, int32_t hotPixThr, int32_t negDiff,
                            int32_t brightFloor, uint16_t* out);
    bool HotPixDetailRBCommon(bool twin, const uint16_t* centre, bool bright, int32_t upper, uint16_t* out,
                              int32_t windowZeros, double mean, double sd);
    double BrightLimitRBForm(const uint16_t* centre, double extra, double sd, bool noCross) const;
    double RidgeLimitRBForm(const uint16_t* centre, bool noCross) const;
    void HotPixTestGCommon(bool twin, bool wide, const uint16_t* centre, int64_t diffThr, int32_t hotPixThr, int32_t negDiff,
                           int32_t brightFloor, uint16_t* out, int32_t phase);
    bool HotPixDetailGCommon(bool twin, const uint16_t* centre, bool bright, uint16_t* out, int32_t windowZeros,
                             int32_t phase);
    double BrightLimitGForm(const uint16_t* centre, double cv, double mean, double sd, int32_t phase,
                            bool noCross) const;
    double RidgeLimitGForm(const uint16_t* centre, double cv, int32_t phase, bool noCross) const;
    double GreenRidgeTerm(const uint16_t* centre) const;
    void Scan(const CMosaicImage* work, const sHotPixThresholds& thr, eGreenRing ring);

    // Row stride of the output image in pixels (that of fImage during a run).
    int32_t fOutStride = 0;
};
