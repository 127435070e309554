#pragma once
// CGradientInterpolateSSE2: the optimised gradient interpolator with its row kernels in
// SSE4.1 vector code, eight pixels (or four column pairs) per step. Only machines with SSE4.1
// may run it: HasVectorKernels() says whether this one does, and the dispatch chooses the
// class only then. Its results follow CGradientInterpolateFloat's within the reciprocal
// estimate's precision where the kernels take it; the 16-bit gradient sums and direction
// words are the same. Where the processor has AVX2 (and vector code is allowed) the green
// opposite and finishing rows take sixteen pixels a step and the refinement eight, with the same bits
// as the SSE4.1 kernels; where it has AVX-512 as well, 32 and sixteen first, with the same bits.

#include "processing/demosaic_interp/GradientInterpolateOptimized.h"

class CGradientInterpolateSSE2 : public CGradientInterpolateOptimized {
public:
    using CGradientInterpolateOptimized::CGradientInterpolateOptimized;

    /// Whether the processor has SSE4.1.
    static bool HasVectorKernels();
    /// Whether the processor has AVX2.
    static bool HasAvx2Kernels();
    /// Whether new objects take the AVX2 kernels: the processor has AVX2 and
    /// VectorCodeAllowed().
    static bool WideKernelsUsable();

    /// The green, opposite and finishing rows, the refinement and the edge weights' attenuation in AVX2
    /// where the row allows; tests turn it off to
    /// compare the two forms.
    bool fWideKernels = WideKernelsUsable();
    bool WideKernels() const override { return fWideKernels; }
    /// Whether the processor has AVX-512 and VectorCodeAllowed().
    static bool Kernels512Usable();
    /// Within the AVX2 rows (fWideKernels), their 512-bit forms first, with the same bits;
    /// tests turn it off to compare.
    bool fKernels512 = Kernels512Usable();
    bool Kernels512() const override { return fWideKernels && fKernels512; }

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
    /// The green row's columns in steps of sixteen; returns the columns done (a multiple of 16).
    int32_t GreenRowAvx2(int32_t i, const uint16_t* mosaic, int32_t width, bool redRow);
    /// ComputeGreenRatios' column pairs in AVX2, eight a step with the SSE4.1 form's bits;
    /// returns the next column pair.
    int32_t GreenRatiosAvx2(int32_t i, int32_t width, const float* rowR, const float* rowB);
    /// The opposite row's columns in steps of sixteen; returns the columns done.
    int32_t OppositeRowAvx2(int32_t i, int32_t width, bool redRow);
    /// The finishing row's columns from 8 in steps of sixteen; returns the next column.
    int32_t FinishRowAvx2(int32_t i, int32_t width, bool redRow);
    /// The refinement's columns in steps of eight; returns the columns done.
    int32_t RefineChromaAvx2(int32_t y, int32_t x0, int32_t count);
    /// The AVX-512 forms: green, opposite and finishing rows 32 columns a step, the refinement
    /// sixteen; each returns what its AVX2 form does.
    int32_t GreenRow512(int32_t i, const uint16_t* mosaic, int32_t width, bool redRow);
    int32_t OppositeRow512(int32_t i, int32_t width, bool redRow);
    int32_t FinishRow512(int32_t i, int32_t width, bool redRow);
    int32_t RefineChroma512(int32_t y, int32_t x0, int32_t count);
    /// ComputeGreenRatios' column pairs sixteen a step; returns the next column pair.
    int32_t GreenRatios512(int32_t i, int32_t width, const float* rowR, const float* rowB);
    void OppositeRow(int32_t i, int32_t width, bool redRow);
    void FinishRow(int32_t i, int32_t width, bool redRow);
};
