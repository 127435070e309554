#pragma once
// CGradientInterpolateOptimized: the gradient-directed interpolator computed row by row in
// single-precision work planes. It keeps the method of CGradientInterpolate (green ratios
// along rows and columns, eight directional gradient sums, a per-pixel choice of directions,
// ratio estimates along them, luminance and colour differences, their refinement and the
// optional colour filter), with the per-row arithmetic in ten row kernels that subclasses
// implement: CGradientInterpolateFloat in plain scalar code (the reference, and the form for
// machines without SSE4.1) and CGradientInterpolateSSE2 eight pixels at a time.
//
// Column pair k of a red row is (R at 2k, G at 2k + 1), of a blue row (G at 2k, B at 2k + 1).
// The three ratio planes hold one value per column pair (the first half of each row): a green
// divided by the neighbouring red or blue, so that red or blue times it estimates a green.
//
// The results are close to, not bit-identical with, CGradientInterpolate's.

#include "processing/demosaic_interp/GradientInterpolate.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

class CGradientInterpolateOptimized : public CGradientInterpolate {
public:
    /// Planes on 16-byte boundaries (every row starts on one), whose blocks the thread keeps
    /// for its next interpolator.
    using FloatPlane = planeblocks::tPlane<float>;

    /// The CGradientInterpolate planes these passes use (prefilters, directions, outputs),
    /// zero-filled, and fifteen float planes of the rounded tile size with any contents (the
    /// passes write them before they read them wherever it reaches the valid output; the
    /// gradient pass zero-fills the luminance and chroma planes outside the finishing rows'
    /// block). A plane that cannot be allocated stays null and IsValid reports it.
    CGradientInterpolateOptimized(int32_t width, int32_t height, int32_t darkLevel, double thresholdScale);
    ~CGradientInterpolateOptimized() override;

    bool IsValid() override;
    /// The prefilters, green ratios, directions and colours, luminance and colour differences
    /// in the float planes (w and h are multiples of 8).
    void GradientPass(const uint16_t* mosaic, int32_t w, int32_t h) override;
    /// Refinement, colour filter and the conversion into the 16-bit output planes.
    void RefinePass(int32_t w, int32_t h) override;

    // The row kernels. Rows are tile rows (i even: a red row, i + 1 a blue row), width the
    // rounded tile width; each reads and writes the planes named in its note.

    /// fRatioV and fRatioH of red row i and blue row i + 1, from fMosaicF; rowR and rowB are
    /// the smoothed row ratios used where the samples lie below the dark level.
    virtual void ComputeGreenRatios(int32_t i, int32_t width, const float* rowR, const float* rowB) = 0;
    /// fRatioSite of red row r: the mean of the middle two of the four neighbouring green ratios.
    virtual void RedSiteRatios(int32_t r, int32_t width) = 0;
    /// fRatioSite of blue row r.
    virtual void BlueSiteRatios(int32_t r, int32_t width) = 0;
    /// Rewrites fChromaRF and fChromaBF of row y, columns x0 to x0 + count - 1, along the
    /// pixels' directions and writes fEdgeWeightF there.
    virtual void RefineChroma(int32_t y, int32_t x0, int32_t count) = 0;
    /// fGreenF and fDirections of red row i (mosaic: the 16-bit tile).
    virtual void GreenRedRow(int32_t i, const uint16_t* mosaic, int32_t width) = 0;
    /// fGreenF and fDirections of blue row i.
    virtual void GreenBlueRow(int32_t i, const uint16_t* mosaic, int32_t width) = 0;
    /// fBlueF at the red sites of red row i; fRedF of the row from the mosaic.
    virtual void BlueAtRedRow(int32_t i, int32_t width) = 0;
    /// fRedF at the blue sites of blue row i; fBlueF of the row from the mosaic.
    virtual void RedAtBlueRow(int32_t i, int32_t width) = 0;
    /// Red and blue at the green sites of red row i, columns 8 to width - 9, and fLumF,
    /// fChromaRF, fChromaBF there.
    virtual void FinishRedRow(int32_t i, int32_t width) = 0;
    virtual void FinishBlueRow(int32_t i, int32_t width) = 0;

    /// Zero-fills fLumF, fChromaRF and fChromaBF but rows and columns 8 to h - 9 and w - 9,
    /// which the finishing rows write before any pass reads them: the smoothing and median
    /// rows, the refinement, the clamps and the output read around that block, and zero is
    /// what they read there.
    void ZeroOutsideFinishedBlock(int32_t w, int32_t h);
    /// Clamps every sample of rows a + 1 to e - 2 of plane into the range of its eight
    /// neighbours as they were before the clamp; scratch holds eight rows of row maxima and
    /// minima. Nothing is done unless a + 1 < e - 1.
    void ClampToNeighbourhood(float* plane, float* scratch, int32_t a, int32_t e, int32_t width);
    /// Lowers the refinement's edge weights where the pixel's directions cross no luminance
    /// or colour edge (the colour filter's protection of edges).
    void AttenuateEdgeWeights(int32_t w, int32_t h);
    /// The colour filter: the colour differences blended with their recursive smoothing by
    /// the edge weights.
    void SmoothColorDifferences(int32_t w, int32_t h);

    /// Whether the shared passes may take their AVX2 rows (the vector class says when).
    virtual bool WideKernels() const { return false; }
    /// Whether those AVX2 rows may take their AVX-512 forms first (the vector class says when).
    virtual bool Kernels512() const { return false; }
    /// Whether the colour filter smooths the edge weights with subnormal floats counted as
    /// zero (the weights it gives are the same either way; cleared only to show that).
    bool fFlushTinyEdgeWeights = true;

    FloatPlane fMosaicF;
    FloatPlane fRedF;
    FloatPlane fGreenF;
    FloatPlane fBlueF;
    FloatPlane fLumF;
    FloatPlane fLumFiltF;
    FloatPlane fChromaRF;
    FloatPlane fChromaBF;
    FloatPlane fChromaRFiltF;
    FloatPlane fChromaBFiltF;
    FloatPlane fRatioH;
    FloatPlane fRatioV;
    FloatPlane fRatioSite;
    FloatPlane fEdgeWeightF;
    FloatPlane fSmoothLumF;

    /// The smoothed row ratios of column pairs 0 to w / 2 - 1 (w even): green over red of the
    /// red row into rowR and green over blue of the blue row into rowB, each the sum of
    /// weights 1 2 3 4 5 4 3 2 1 times the nine pairs about pair min(max(m, 2), w / 2 - 3)
    /// (1 where the red or blue sum is 0). The rows are read from 4 samples before them to 3
    /// past w. scratch holds RowRatioScratch(w) floats.
    static void RowRatios(const uint16_t* red, const uint16_t* blue, int32_t w, float* rowR, float* rowB,
                          float* scratch);
    static size_t RowRatioScratch(int32_t w);
    /// 1 / n for a direction count n of 1 to 8, 0 for any other n.
    static float CountFactor(uint32_t n);
    /// The output conversion of one row of w samples: luminance 2 x (rint(l) >> 1) in 0..65534
    /// and the differences rint(c) in -32768..32767; not-a-number gives 0.
    /// wide: the first columns sixteen at a time in AVX2 (the same values; only where the
    /// processor has AVX2).
    static void StoreOutputRow(const float* lum, const float* cr, const float* cb, uint16_t* outLum,
                               int16_t* outCr, int16_t* outCb, int32_t w, bool wide = false);

private:
    /// AttenuateEdgeWeights of row y from column 16 in AVX2, eight pixels a step with the
    /// plain loop's bits; returns the next column (at most w - 16). Only for WideKernels().
    int32_t AttenuateRowAvx2(int32_t y, int32_t w);
    /// SmoothColorDifferences' blend of row y from column 12 in AVX2, eight pixels a step with
    /// the plain loop's bits; returns the next column. Only for WideKernels().
    int32_t BlendRowAvx2(int32_t y, int32_t w);
    /// The AVX-512 forms of the two, sixteen pixels a step with the same bits; each returns
    /// what its AVX2 form does. Only for Kernels512().
    int32_t AttenuateRow512(int32_t y, int32_t w);
    int32_t BlendRow512(int32_t y, int32_t w);
    /// SmoothColorDifferences' mapping of the smoothed edge weights of row y from column 8 in
    /// AVX2, eight pixels a step with the plain loop's bits; returns the next column (at most
    /// w - 8). Only for WideKernels().
    int32_t MapEdgeWeightsRowAvx2(int32_t y, int32_t w);
    /// StoreOutputRow's columns in steps of sixteen in AVX2; returns the columns done.
    static int32_t StoreOutputRowAvx2(const float* lum, const float* cr, const float* cb, uint16_t* outLum,
                                      int16_t* outCr, int16_t* outCb, int32_t w);
};

/// The kernels in plain scalar code, with exact divisions where the vector kernels take the
/// reciprocal estimate. The reference the vector kernels are tested against, and the
/// interpolator of machines without SSE4.1.
class CGradientInterpolateFloat : public CGradientInterpolateOptimized {
public:
    using CGradientInterpolateOptimized::CGradientInterpolateOptimized;

    void ComputeGreenRatios(int32_t i, int32_t width, const float* rowR, const float* rowB) override;
    void RedSiteRatios(int32_t r, int32_t width) override;
    void BlueSiteRatios(int32_t r, int32_t width) override;
    void RefineChroma(int32_t y, int32_t x0, int32_t count) override;
    void GreenRedRow(int32_t i, const uint16_t* mosaic, int32_t width) override;
    void GreenBlueRow(int32_t i, const uint16_t* mosaic, int32_t width) override;
    void BlueAtRedRow(int32_t i, int32_t width) override;
    void RedAtBlueRow(int32_t i, int32_t width) override;
    void FinishRedRow(int32_t i, int32_t width) override;
    void FinishBlueRow(int32_t i, int32_t width) override;

private:
    void GreenRow(int32_t i, const uint16_t* mosaic, int32_t width, bool redRow);
    void OppositeRow(int32_t i, int32_t width, bool redRow);
    void FinishRow(int32_t i, int32_t width, bool redRow);
};
