#include "processing/tone/sharpen/SharpenAndBlurSSE.h"

#include "processing/tone/sharpen/SharpenAndBlurSSEPrivate.h"

#include <algorithm>
#include <cstring>

namespace SharpenSimd {

bool HaveSse41()
{
    static const bool have = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("sse4.1") != 0;
    }();
    return have;
}

void FillLaneKernels(sLaneKernels& k, const uint32_t* luma, const uint32_t* chroma, int taps, uint32_t lumaSum,
                     uint32_t chromaSum)
{
    k = sLaneKernels();
    k.taps = std::clamp(taps, 0, sLaneKernels::kMaxTaps);
    k.sums[0] = std::max<uint32_t>(lumaSum, 1);
    k.sums[1] = k.sums[2] = std::max<uint32_t>(chromaSum, 1);
    for (int t = 0; t < k.taps; ++t) {
        k.kernel[0][t] = luma[t];
        k.kernel[1][t] = k.kernel[2][t] = chroma[t];
        for (int lane = 0; lane < sLaneKernels::kLanes; ++lane)
            k.weights[t][lane] = k.kernel[lane % 3][t];
    }
    for (int lane = 0; lane < sLaneKernels::kLanes; ++lane)
        k.reciprocals[lane] = 1.0f / float(k.sums[lane % 3]);
}

}  // namespace SharpenSimd

CSharpenAndBlurSSE::CSharpenAndBlurSSE(int32_t width, CImageCorrection* correction, CImageData* imageData,
                                       double scale)
    : CSharpenAndBlur(width, correction, imageData, scale), fLanes(std::make_unique<SharpenSimd::sLaneKernels>())
{
    RebuildKernels();
}

CSharpenAndBlurSSE::CSharpenAndBlurSSE(int32_t width, int32_t amount, int32_t noiseLimit, int32_t darkLimit,
                                       double radius, double scale)
    : CSharpenAndBlur(width, amount, noiseLimit, darkLimit, radius, scale),
      fLanes(std::make_unique<SharpenSimd::sLaneKernels>())
{
    RebuildKernels();
}

CSharpenAndBlurSSE::~CSharpenAndBlurSSE() = default;

bool CSharpenAndBlurSSE::HasVectorPasses() { return SharpenSimd::HaveSse41(); }

bool CSharpenAndBlurSSE::UsesVectorPasses() const
{
    return ChromaSigma >= 0.01 && Channels == 3 && SharpenSimd::HaveSse41();
}

void CSharpenAndBlurSSE::RebuildKernels()
{
    SharpenSimd::FillLaneKernels(*fLanes, LumaKernel.data(), ChromaKernel.data(), Taps, LumaSum, ChromaSum);
}

void CSharpenAndBlurSSE::HorizontalPass(int slot)
{
    if (!UsesVectorPasses()) {
        CSharpenAndBlur::HorizontalPass(slot);
        return;
    }
    // Configure may have rebuilt the kernels since the last row.
    const SharpenSimd::sLaneKernels& k = *fLanes;
    if (k.taps != Taps || k.sums[0] != std::max<uint32_t>(LumaSum, 1) ||
        k.sums[1] != std::max<uint32_t>(ChromaSum, 1) ||
        !std::equal(LumaKernel.begin(), LumaKernel.begin() + Taps, k.kernel[0]) ||
        !std::equal(ChromaKernel.begin(), ChromaKernel.begin() + Taps, k.kernel[1]))
        RebuildKernels();
    SharpenSimd::HorizontalPassSse41(*fLanes, RingRow(slot), HorizRow(slot), Width);
}

void CSharpenAndBlurSSE::VerticalPass()
{
    if (!UsesVectorPasses()) {
        CSharpenAndBlur::VerticalPass();
        return;
    }
    const uint16_t* rows[kMaxTaps];
    for (int k = 0; k < Taps; ++k)
        rows[k] = HorizRow((RingIndex + 1 + k) % Taps);
    SharpenSimd::VerticalPassSse41(*fLanes, rows, OutRow.data(), Width);
}
