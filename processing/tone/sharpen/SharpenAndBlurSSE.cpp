/*
 * Chooses, row by row, between vector routines and the base class's steps for sharpening. The
 * widest usable vector width is settled once per object, at construction, from the processor, the
 * switch for vector code and a process-wide limit. Chroma mode (three channels) keeps its kernels
 * spread out by lane in fLanes, which the horizontal pass refreshes and the vertical pass then
 * reads, so a horizontal pass must come first after a kernel change. Luminance mode (one channel)
 * prepares its small kernel and noise ramp afresh on each call. When a preparation step refuses
 * its values, the base class handles that row instead.
 */
#include "processing/tone/sharpen/SharpenAndBlurSSE.h"

#include "processing/tone/sharpen/SharpenAndBlurSSEPrivate.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"
#include "processing/core/ColorManager.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

namespace SharpenSimd {

// The static is initialised on the first call and guarded by the language against concurrent first
// calls, so the processor is queried once and later calls only read the result.
bool HaveSse41()
{
    static const bool have = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("sse4.1") != 0;
    }();
    return have;
}

bool HaveAvx2()
{
    static const bool have = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return have;
}

// All five features must be present together. A processor with avx512f but without avx512ifma, for
// example, is treated as an AVX2 one if it has AVX2.
bool HaveAvx512()
{
    static const bool have = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
               __builtin_cpu_supports("avx512ifma") != 0 && __builtin_cpu_supports("avx512vnni") != 0 &&
               __builtin_cpu_supports("bmi") != 0;
    }();
    return have;
}

namespace {

// Starts at the widest width, so it limits nothing until it is lowered. Relaxed order is enough
// because no other data is published through this value.
std::atomic<int> gLuminanceVectorLimit{512};

}  // namespace

// Constructors store this result, so switching vector code off or changing the limit affects only
// objects made afterwards.
int LuminanceVectorWidth()
{
    if (!VectorCodeAllowed())
        return 0;
    const int processor = HaveAvx512() ? 512 : HaveAvx2() ? 256 : 0;
    return std::min(processor, gLuminanceVectorLimit.load(std::memory_order_relaxed));
}

void LimitLuminanceVectorWidth(int widest) { gLuminanceVectorLimit.store(widest, std::memory_order_relaxed); }

// Samples are interleaved, so lane i belongs to channel i % 3: channel 0 takes the luma kernel,
// channels 1 and 2 share the chroma kernel. Taps beyond kMaxTaps are dropped, and the stored count
// then differs from the caller's, which GetChromaVectorWidth checks.
void FillLaneKernels(sLaneKernels& k, const uint32_t* luma, const uint32_t* chroma, int taps, uint32_t lumaSum,
                     uint32_t chromaSum)
{
    k = sLaneKernels();
    k.taps = std::clamp(taps, 0, sLaneKernels::kMaxTaps);
    // A sum of 0 becomes 1 so that the reciprocals below stay finite.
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
    // The 96 words per tap cover 32 pixels of 3 channels. One weight above 65535 clears the flag
    // for the whole kernel, since the cast to 16 bits would drop its high bits (65536 would become
    // 0).
    k.blockWeights = true;
    for (int t = 0; t < k.taps; ++t)
        for (int i = 0; i < 96; ++i) {
            const uint32_t w = k.kernel[i % 3][t];
            k.blockWeights = k.blockWeights && w <= 65535;
            k.words[t][i] = uint16_t(w);
        }
    // 32-bit lane m of vector s after unpacking words lo (0-3 of each 128-bit lane) or hi
    // (4-7): sample 32 s + 8 (m / 4) + 4 hi + m % 4.
    for (int s = 0; s < 3; ++s)
        for (int hi = 0; hi < 2; ++hi)
            for (int m = 0; m < 16; ++m)
                k.blockReciprocals[s][hi][m] = k.reciprocals[(32 * s + 8 * (m / 4) + 4 * hi + m % 4) % 3];
    if (!k.blockWeights)
        std::memset(k.words, 0, sizeof(k.words));
}

// Returns true only for an odd, symmetric kernel of at least 3 taps whose weights fit a signed
// 16-bit word and whose divisor is exact with a 32-bit multiplier. On false, k is left freshly
// reset and must not be used for a pass.
bool FillLumaKernel(sLumaKernel& k, const uint32_t* kernel, int taps, uint32_t sum)
{
    k = sLumaKernel();
    if (taps < 3 || taps > sLumaKernel::kMaxTaps || taps % 2 == 0)
        return false;
    const sDivider div(sum);
    if (!div.exact || div.m >= (uint64_t(1) << 32))
        return false;
    for (int t = 0; t < taps; ++t)
        if (kernel[t] > 32767 || kernel[t] != kernel[taps - 1 - t])
            return false;
    k.taps = taps;
    for (int t = 0; t < taps; ++t)
        k.kernel[t] = kernel[t];
    // Symmetry makes the first half plus the centre sufficient: weights 1 4 6 4 1 are kept as 1 4
    // 6.
    for (int t = 0; t <= taps / 2; ++t)
        k.half[t] = kernel[t];
    k.sum = div.d;
    k.m = uint32_t(div.m);
    k.shift = div.shift;
    return true;
}

// On false the members keep their previous values, so the caller has to check the result before
// using the ramp.
bool sNoiseRamp::Fill(int32_t rampStart, int32_t rampWidth)
{
    if (rampWidth > 65535 || rampStart < -(1 << 20) || rampStart > (1 << 20))
        return false;
    // Without a ramp, 255 from start on: a ramp of width 1 from start - 1.
    start = rampWidth > 0 ? rampStart : rampStart - 1;
    width = std::max(rampWidth, 1);
    const sDivider div{uint32_t(width)};
    m = uint32_t(div.m);
    shift = div.shift;
    // Stays -1 unless the width is a power of two: 8 gives 3, 10 gives -1.
    log2Width = -1;
    for (int l = 0; l < 16; ++l)
        if (width == 1 << l)
            log2Width = l;
    return true;
}

}  // namespace SharpenSimd

CSharpenAndBlurSSE::CSharpenAndBlurSSE(int32_t width, CImageCorrection* correction, CImageData* imageData,
                                       double scale)
    : CSharpenAndBlur(width, correction, imageData, scale), fLanes(std::make_unique<SharpenSimd::sLaneKernels>()),
      fVectorWidth(SharpenSimd::LuminanceVectorWidth())
{
    RebuildKernels();
}

CSharpenAndBlurSSE::CSharpenAndBlurSSE(int32_t width, int32_t amount, int32_t noiseLimit, int32_t darkLimit,
                                       double radius, double scale)
    : CSharpenAndBlur(width, amount, noiseLimit, darkLimit, radius, scale),
      fLanes(std::make_unique<SharpenSimd::sLaneKernels>()), fVectorWidth(SharpenSimd::LuminanceVectorWidth())
{
    RebuildKernels();
}

// The dark limit comes before the noise limit here, the reverse of the constructor above. Both are
// int32_t, so the compiler accepts swapped arguments, and leaving out the final scale argument
// selects this overload.
CSharpenAndBlurSSE::CSharpenAndBlurSSE(int32_t width, int32_t amount, int32_t darkLimit14, int32_t noiseLimit14,
                                       double sigma)
    : CSharpenAndBlur(width, amount, darkLimit14, noiseLimit14, sigma),
      fLanes(std::make_unique<SharpenSimd::sLaneKernels>()), fVectorWidth(SharpenSimd::LuminanceVectorWidth())
{
    RebuildKernels();
}

// Defined here because the header only forward-declares sLaneKernels, and unique_ptr needs the
// complete type to delete it.
CSharpenAndBlurSSE::~CSharpenAndBlurSSE() = default;

bool CSharpenAndBlurSSE::HasVectorPasses() { return SharpenSimd::HaveSse41(); }

bool CSharpenAndBlurSSE::UsesVectorPasses() const
{
    return ChromaSigma >= 0.01 && Channels == 3 && SharpenSimd::HaveSse41();
}

// The answer depends on the current contents of fLanes, so ask only after stale kernels have been
// rebuilt.
int CSharpenAndBlurSSE::GetChromaVectorWidth() const
{
    if (!UsesVectorPasses())
        return 0;
    if (fVectorWidth < 256 || !fLanes->blockWeights || fLanes->taps != Taps)
        return 128;
    return fVectorWidth >= 512 ? 512 : 256;
}

bool CSharpenAndBlurSSE::UsesLuminanceVectors() const { return GetLuminanceVectorWidth() != 0; }

int CSharpenAndBlurSSE::GetLuminanceVectorWidth() const { return Channels == 1 ? fVectorWidth : 0; }

void CSharpenAndBlurSSE::RebuildKernels()
{
    SharpenSimd::FillLaneKernels(*fLanes, LumaKernel.data(), ChromaKernel.data(), Taps, LumaSum, ChromaSum);
}

void CSharpenAndBlurSSE::HorizontalPass(int slot)
{
    if (UsesLuminanceVectors()) {
        SharpenSimd::sLumaKernel k;
        // If the kernel is refused, control falls through to the base pass, because
        // UsesVectorPasses requires three channels and this branch one.
        if (SharpenSimd::FillLumaKernel(k, LumaKernel.data(), Taps, LumaSum)) {
            if (fVectorWidth >= 512)
                SharpenSimd::LumaHorizontalAvx512(k, RingRow(slot), HorizRow(slot), Width);
            else
                SharpenSimd::LumaHorizontalAvx2(k, RingRow(slot), HorizRow(slot), Width);
            return;
        }
    }
    if (!UsesVectorPasses()) {
        CSharpenAndBlur::HorizontalPass(slot);
        return;
    }
    // Configure may have rebuilt the kernels since the last row.
    const SharpenSimd::sLaneKernels& k = *fLanes;
    // The sums are compared after the same raise to 1 that FillLaneKernels applies; otherwise a
    // sum of 0 would force a rebuild on every row. Testing the tap count first keeps the two
    // comparisons within the stored arrays.
    if (k.taps != Taps || k.sums[0] != std::max<uint32_t>(LumaSum, 1) ||
        k.sums[1] != std::max<uint32_t>(ChromaSum, 1) ||
        !std::equal(LumaKernel.begin(), LumaKernel.begin() + Taps, k.kernel[0]) ||
        !std::equal(ChromaKernel.begin(), ChromaKernel.begin() + Taps, k.kernel[1]))
        RebuildKernels();
    const int width = GetChromaVectorWidth();
    if (width >= 512)
        SharpenSimd::HorizontalPassAvx512(*fLanes, RingRow(slot), HorizRow(slot), Width);
    else if (width >= 256)
        SharpenSimd::HorizontalPassAvx2(*fLanes, RingRow(slot), HorizRow(slot), Width);
    else
        SharpenSimd::HorizontalPassSse41(*fLanes, RingRow(slot), HorizRow(slot), Width);
}

void CSharpenAndBlurSSE::VerticalPass()
{
    // Lists the ring's rows starting just after RingIndex and ending at it. With 5 taps and
    // RingIndex 3 the slots are 4, 0, 1, 2, 3.
    const uint16_t* rows[kMaxTaps];
    for (int k = 0; k < Taps; ++k)
        rows[k] = HorizRow((RingIndex + 1 + k) % Taps);
    if (UsesLuminanceVectors()) {
        SharpenSimd::sLumaKernel k;
        if (SharpenSimd::FillLumaKernel(k, LumaKernel.data(), Taps, LumaSum)) {
            if (fVectorWidth >= 512)
                SharpenSimd::LumaVerticalAvx512(k, rows, OutRow.data(), Width);
            else
                SharpenSimd::LumaVerticalAvx2(k, rows, OutRow.data(), Width);
            return;
        }
    }
    if (!UsesVectorPasses()) {
        CSharpenAndBlur::VerticalPass();
        return;
    }
    const int width = GetChromaVectorWidth();
    if (width >= 512)
        SharpenSimd::VerticalPassAvx512(*fLanes, rows, OutRow.data(), Width);
    else if (width >= 256)
        SharpenSimd::VerticalPassAvx2(*fLanes, rows, OutRow.data(), Width);
    else
        SharpenSimd::VerticalPassSse41(*fLanes, rows, OutRow.data(), Width);
}

void CSharpenAndBlurSSE::LuminanceRow(const uint16_t* input, uint16_t* kept, uint16_t* luma, size_t n)
{
    const std::array<uint32_t, 3> k = CColorManager::LuminanceWeightsPerMille(nullptr);
    // A weight total of at most 65537 keeps the weighted sum of three 16-bit samples within 32
    // bits: 65535 * 65537 = 4294967295. The addition is done in 64 bits so the check itself cannot
    // wrap.
    if (fVectorWidth == 0 || k[0] > 32767 || k[1] > 32767 || uint64_t(k[0]) + k[1] + k[2] > 65537) {
        CSharpenAndBlur::LuminanceRow(input, kept, luma, n);
        return;
    }
    const uintptr_t at = reinterpret_cast<uintptr_t>(input);
    // Must be computed before fLastInput is overwritten. Rows at 10000 and then 16000 predict
    // 22000; unsigned wraparound makes a descending step work as well.
    fNextInput = fLastInput != 0 ? at + (at - fLastInput) : 0;
    fLastInput = at;
    if (fVectorWidth >= 512)
        SharpenSimd::LuminanceRowAvx512(k.data(), input, kept, luma, n);
    else
        SharpenSimd::LuminanceRowAvx2(k.data(), input, kept, luma, n);
}

void CSharpenAndBlurSSE::SharpenRow(const uint16_t* luma, const uint16_t* blurred, const uint16_t* kept,
                                    uint16_t* output, size_t n)
{
    // The amounts are within 16 bits: the amount itself (16 bits) or a level's amount from
    // -100 up to it.
    SharpenSimd::sNoiseRamp ramp;
    if (fVectorWidth == 0 || !ramp.Fill(NoiseRampStart, NoiseRampWidth)) {
        CSharpenAndBlur::SharpenRow(luma, blurred, kept, output, n);
        return;
    }
    // Only the AVX-512 routine takes the address predicted by LuminanceRow, and only the AVX2 one
    // takes the noise table beside the ramp.
    if (fVectorWidth >= 512)
        SharpenSimd::SharpenRowAvx512(AmountTable.data(), ramp, luma, blurred, kept, output, n, fNextInput);
    else
        SharpenSimd::SharpenRowAvx2(AmountTable.data(), ramp, NoiseTable.data(), luma, blurred, kept, output, n);
}
