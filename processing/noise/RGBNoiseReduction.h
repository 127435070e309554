#pragma once
// CRGBNoiseReduction: noise reduction of demosaiced 16-bit interleaved RGB (R, G, B per pixel).
// Each output pixel is the plain average of the pixels of a window around it whose brightness
// (and colour, per channel or per colour difference) is close to the centre's; thresholds
// follow the noise level, the window size is the base's kernel.
//
// Run takes one of four paths: the SIMD loop (the default; dense window on halved values,
// single-precision average; 32 pixels at a time in AVX-512 where the processor has it, else 8
// in SSE4.1), the vector interleaved path (luma and two colour differences), the scalar loop
// and the two-pass separable path. The vector paths need SSE4.1, kernels
// 8, 16, 24 or 32 with kernel Y equal to kernel X, images at least 2 * kernel + 16 pixels on
// both sides and thresholds that fit 16-bit lanes; otherwise Run takes the scalar loop.
//
// Placement: out of place the result of input pixel (x, y) goes to output pixel
// (x - kernel X, y - kernel Y); in place the results overwrite the caller's buffer at the
// input positions and every read comes from the private work copy. Writes never reach past
// the output rectangle.

#include "core/image/NoiseReduction.h"

#include "core/foundation/Geometry.h"

#include <cstdint>

class CRGBNoiseReduction : public CNoiseReduction {
public:
    /// Three channels, negative-bias factor 2, kernel step 8 (kernels 8 to 32). The
    /// integration time is only stored.
    CRGBNoiseReduction(int32_t blackOffset, int32_t noiseFilterBias, bool signShift, int32_t* maxValueOut,
                       CTaskQueues* progress, double noiseLevel, double integrationTime, double digitalGain,
                       double analogGain, bool useSimd, bool useSimdLoop);
    ~CRGBNoiseReduction() override;

    /// Steps and the luma, channel and colour-difference thresholds; always true.
    bool SetupParameters(double nrBias, double colorDiffBias);
    /// The adjustment of kernels and thresholds of the DX parameter query.
    void SetupDXParameters(bool multiplyChannel);
    static void CalcParameters(CRGBNoiseReduction& nr, double nrBias, double colorDiffBias);
    static void CalcDXParameters(CRGBNoiseReduction& nr, bool multiplyChannel);

    /// Filters one area (strides in samples). 1 when the path ran (or was cancelled), 0
    /// when the buffers were refused, the path failed or the black offset could not be
    /// subtracted; nothing is written for refused buffers.
    int32_t Run(uint16_t* srcData, const CXRect& srcRect, int32_t srcStride, uint16_t* dstData,
                const CXRect& dstRect, int32_t dstStride) override;
    void CalcMarginX() override;
    void CalcMarginY() override;

    /// Outcome of a vector path: ran (or cancelled), not applicable to these parameters (the
    /// scalar loop serves instead), or failed.
    enum eVectorResult { kVectorDone, kVectorUnsupported, kVectorFailed };

    // The paths over the buffers SetBuffers has set; false when the pass was cancelled.
    bool ScalarLoop();
    bool FPGALoop();
    eVectorResult SIMDLoop();
    eVectorResult VectorInterleavedLoop();
    /// Whether the vector paths can serve the current buffers and parameters.
    bool VectorPathsApply() const;

    bool fUseSimdLoop = true;
    /// The most pixels the SIMD loop takes at a time: 32 (AVX-512, where the processor has
    /// it) or 8 (SSE4.1). Both give the same results.
    int32_t fWidestGroup = 32;
    int32_t fColorDiffThr = 1;
    bool fUseRGBDiffColor = false;

private:
    bool NoFilterCopy();
};
