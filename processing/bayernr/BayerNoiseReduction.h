#pragma once
// CBayerNoiseReduction: the edge-preserving averaging filter on a single-plane 16-bit Bayer
// mosaic, run before demosaicing in up to two passes. Each sample becomes the mean of the
// samples of its own cell position in a window around it that pass similarity tests against
// it (the sample, its neighbour means, its local luma); a sample with fewer than two matches
// keeps its value.
//
// The first pass (Init1P or Init1POldBiasScale, then Run) tests against integer thresholds in
// raw units. The second pass (Init2P or Init2PSqrt, then Run2P) tests against thresholds that
// follow the centre's local brightness, linearly or through its square root.
//
// Cells are 2 x 2 quads at even offsets from the first filtered sample; their positions are
// sites 00 (top-left, red), 01 (top-right, green), 10 (bottom-left, green) and 11 (blue).
// Both passes read only the source (the private copy when working in place) and write whole
// quads, so the rows can be split into bands filtered on threads of their own with the same
// result as one thread.

#include "core/image/NoiseReduction.h"

#include "core/foundation/Geometry.h"

#include <cstdint>

class CBayerNoiseReduction : public CNoiseReduction {
public:
    /// One sample per pixel, kernel step 16; no image file name ("Unknown File").
    CBayerNoiseReduction(int32_t blackOffset, int32_t noiseFilterBias, bool signShift, int32_t* maxValueOut,
                         bool largeKernelFix, double noiseLevel, double integrationTime, double digitalGain,
                         double analogGain, bool igp, bool twoByOneDim, CTaskQueues* progress, bool useSimd);
    /// A pass over other buffers with the other's settings and second-pass limits; a null or
    /// zero argument takes the other's value. It starts without a log of its own.
    CBayerNoiseReduction(const CBayerNoiseReduction& other, uint16_t* srcData, int32_t srcWidth, int32_t srcStride,
                         int32_t srcHeight, uint16_t* dstData, int32_t dstWidth, int32_t dstStride,
                         int32_t dstHeight);
    ~CBayerNoiseReduction() override;

    /// The first pass. True when the source could be set up and the margins leave room for
    /// the window; a cancelled pass still returns true (the progress object knows).
    int32_t Run(uint16_t* srcData, const CXRect& srcRect, int32_t srcStride, uint16_t* dstData,
                const CXRect& dstRect, int32_t dstStride) override;
    void CalcMarginX() override;
    void CalcMarginY() override;
    /// The source rectangle a pass needs for the destination: grown by the margins, started
    /// on the Bayer phase of the reference origin, with even width and height.
    virtual CXRect GetSourceRect(const CXRect& dstRect, int32_t refX, int32_t refY);

    /// The second pass, from the source into the destination; the result as for Run.
    bool Run2P(uint16_t* srcData, CXRect srcRect, int32_t srcStride, uint16_t* dstData, CXRect dstRect,
               int32_t dstStride);

    /// Both kernel sizes as given (not rounded), then the margins.
    void SetKernelSize(int32_t n);
    /// "BayerNRExtraMargin", 16 by default.
    static int32_t GetExtraMargin();

    /// First-pass thresholds from the noise level, the bias (scaled by biasScale) and the
    /// scalings; opens "BayerLog.txt" in the Logs folder from "LogNr" 3 on.
    bool Init1P(double biasScale);
    /// The older form of the first-pass thresholds (no exponential bias factors, no clamps).
    bool Init1POldBiasScale();
    /// Second-pass thresholds of the linear mode.
    bool Init2P(double isoBias);
    /// Second-pass thresholds of the square-root mode.
    bool Init2PSqrt(double isoBias);

    /// The first-pass filter over the buffers Run has set.
    void ScalarLoop();
    /// The second-pass filter over the buffers Run2P has set, in the variant the flags pick.
    void ScalarLoopP2();
    /// Writes the per-channel statistics of the destination image, when there is one, to the
    /// log (or traces them from "LogNr" 4 on). Always true.
    bool LogStatsAfterNr();

    /// Rows are filtered in this many bands at once (1 = on the calling thread).
    void SetThreadCount(int32_t threads) { fThreadCount = threads < 1 ? 1 : threads; }
    int32_t GetThreadCount() const { return fThreadCount; }

    bool fIgp = false;
    bool fUseSqrt = false;
    bool fUseSumLuma = false;
    bool fLargeKernelFix = false;
    int32_t fKernVecs8 = 0;
    int32_t fKernVecs16p1 = 0;
    bool f2x1Dim = false;
    bool f4PixelLooping = true;
    int32_t fPatternDiv = 3;
    int32_t fPatternThr = 0;
    int32_t fPatternThr2 = 0;
    double fLumaLinThr = 0;
    double fLumaGrLinThr = 0;
    double fLumaRelThr = 0;
    double fLumaGrRelThr = 0;
    double fChannelRelThr = 0;
    double fGrGrAtRedRelThr = 0;
    double fBlBlAtRedRelThr = 0;
    double fGrGrAtBlueRelThr = 0;
    double fRdRdAtBlueRelThr = 0;
    double fGrGrAtGrRelThr = 0;
    double fRdRdAtGreenRelThr = 0;
    double fBlBlAtGreenRelThr = 0;
    double fPatternScaling = 0;
    double fPattern2Scaling = 0;
    double fDiff4Thr = 0;
    double fDiff14Thr = 0;
    double fDiff24Thr = 0;
    // From fMaxDiff4Thr to fP2BlBlAtGreenAvgThr: the block the second-pass kernels read; a
    // copy takes it over whole.
    int32_t fMaxDiff4Thr = 0;
    int32_t fMaxDiff14Thr = 0;
    int32_t fMaxDiff24Thr = 0;
    int32_t fMaxLumaThr = 0;
    int32_t fMaxLumaGrThr = 0;
    int32_t fMinDiff4Thr = 0;
    int32_t fMinDiff14Thr = 0;
    int32_t fMinDiff24Thr = 0;
    int32_t fMinLumaThr = 2;
    int32_t fMinLumaGrThr = 2;
    double fP2LumaThr = 0;
    double fP2LumaGrThr = 0;
    double fP2ChannelThr = 0;
    double fP2GrGrAtRedThr = 0;
    double fP2RdRdAtGreenThr = 0;
    int32_t fP2TilePitch = 0;
    int32_t fP2TileWidth = 0;
    double fP2Diff4Thr = 0;
    double fP2Diff14Thr = 0;
    double fP2Diff24Thr = 0;
    double fP2GrGrAtRedAvgThr = 0;
    double fP2BlBlAtRedAvgThr = 0;
    double fP2GrGrAtBlueAvgThr = 0;
    double fP2RdRdAtBlueAvgThr = 0;
    double fP2GrGrAtGrAvgThr = 0;
    double fP2RdRdAtGreenAvgThr = 0;
    double fP2BlBlAtGreenAvgThr = 0;
    double fMaxRefLevel = 128.0;

    /// The SIMD passes; each returns false, having written nothing, when its geometry is
    /// impossible (the caller then runs the scalar pass).
    bool SIMDTileLoop();
    bool SIMDTileLoop_1D();
    /// The first pass over the whole source in the group layout (a private copy), 16 columns
    /// per kernel call straight into the destination.
    bool SIMDSimpleLoop();
    /// The first pass over the whole source in the group layout testing each pair of quads
    /// once: sums and counts for every sample, then their quotients into the destination.
    bool SIMD2PassLoop();
    bool SIMDTileLoopP2();
    bool SIMDTileLoopP2_1D();

    /// Quads at rows rowFrom.. (step 2) < rowEnd and columns colFrom.. < colEnd; reachX and
    /// reachY bound the samples the window reads around them. windowX and windowY are the
    /// first pass's window half-sizes (0: the kernel sizes).
    struct sQuadRegion {
        int32_t rowFrom = 0, rowEnd = 0, colFrom = 0, colEnd = 0;
        int32_t reachX = 0, reachY = 0;
        int32_t windowX = 0, windowY = 0;
        int32_t threads = 0;  // 0: the object's thread count
        bool progress = false;
    };

private:
    sQuadRegion FullRegion() const;
    int32_t RegionThreads(const sQuadRegion& r) const { return r.threads > 0 ? r.threads : fThreadCount; }
    /// The scalar passes' per-quad results over a region (the border fills of the SIMD paths);
    /// false when the progress object cancelled the pass.
    bool ScalarQuads(const sQuadRegion& region);
    bool ScalarQuadsP2(const sQuadRegion& region);
    /// With "NrScalarFill": the scalar result in the bands around the area the first-pass tiles
    /// reach (window half-sizes 16) or the second-pass tiles reach (the kernel's window), before
    /// the tiles run; false when cancelled.
    bool ScalarBorderFill(int32_t tileCentre, int32_t rowEndA, int32_t xMaxTile);
    bool ScalarBorderFillP2(int32_t rowEndA, int32_t xMaxTile);
    /// ScalarQuads or ScalarQuadsP2 over a region cut into pieces of at most 64 rows and 256
    /// columns, so that the measures held at a time stay small; false when cancelled. Without
    /// progress checks the pieces run on the threads, one thread each.
    bool ScalarQuadsInPieces(bool secondPass, const sQuadRegion& region);
    /// A region clipped to the quads that have a destination position.
    sQuadRegion InDestination(sQuadRegion r) const;
    /// Writes the scalar result into the destination quads that the tiles left out: the row
    /// pairs from rowEnd on and the columns from colEnd on.
    void FillUncovered(bool secondPass, int32_t rowStart, int32_t rowEnd, int32_t colEnd);
    void RoundKernelSizes(bool toMultipleOf16);
    /// Shared end of both first-pass set-ups: large-kernel fix, threshold factor, log header.
    void FinishInit1P(bool summaryAlways);
    /// True when the margins leave room for a window reaching reachX / reachY samples past
    /// them; logged otherwise.
    bool MarginsCoverWindow(const char* caller, int32_t reachX, int32_t reachY) const;
    void CarryProgressBase();

    int32_t fThreadCount = 1;
};
