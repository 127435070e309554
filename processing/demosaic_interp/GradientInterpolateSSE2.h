#pragma once
// CGradientInterpolateSSE2: the optimised gradient interpolator with its row kernels in
// SSE4.1 vector code, eight pixels (or four column pairs) per step. Only machines with SSE4.1
// may run it: HasVectorKernels() says whether this one does, and the dispatch chooses the
// class only then. Its results follow CGradientInterpolateFloat's within the reciprocal
// estimate's precision where the kernels take it; the 16-bit gradient sums and direction
// words are the same.

#include "processing/demosaic_interp/GradientInterpolateOptimized.h"

class CGradientInterpolateSSE2 : public CGradientInterpolateOptimized {
public:
    using CGradientInterpolateOptimized::CGradientInterpolateOptimized;

    /// Whether the processor has SSE4.1.
    static bool HasVectorKernels();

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
