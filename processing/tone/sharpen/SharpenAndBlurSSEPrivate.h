#pragma once
// The vector line passes of CSharpenAndBlurSSE and what they share with the scalar passes of
// CSharpenAndBlur. The passes live in sources of their own built for SSE4.1 (the chroma mode),
// AVX2 and AVX-512 (the luminance-only mode); callers check HaveSse41, HaveAvx2 or HaveAvx512
// first.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace SharpenSimd {

/// The kernels laid out by sample lane: a line holds three samples per pixel (channel 0 with
/// kernel A, channels 1 and 2 with kernel B), so the weights of 12 consecutive samples (4
/// pixels) repeat A, B, B, A, B, B, ...
struct sLaneKernels {
    static constexpr int kMaxTaps = 9;
    static constexpr int kLanes = 12;
    int taps = 0;
    alignas(16) uint32_t weights[kMaxTaps][kLanes] = {};
    alignas(16) float reciprocals[kLanes] = {};
    /// Per channel the kernel and its sum (at least 1).
    uint32_t kernel[3][kMaxTaps] = {};
    uint32_t sums[3] = {1, 1, 1};
    /// For the AVX-512 passes' blocks of 32 pixels (96 samples; the AVX2 passes take the
    /// first 48 of them): per tap the weight of every sample as 16 bits, and the reciprocals of the sums in the order the 16-bit unpacking
    /// leaves the 32-bit sums of each of the three vectors (within every 128-bit lane words
    /// 0-3, then 4-7). Filled only where every weight fits 16 bits (blockWeights true).
    bool blockWeights = false;
    alignas(64) uint16_t words[kMaxTaps][96] = {};
    alignas(64) float blockReciprocals[3][2][16] = {};
};

void FillLaneKernels(sLaneKernels& k, const uint32_t* luma, const uint32_t* chroma, int taps, uint32_t lumaSum,
                     uint32_t chromaSum);

/// The vector formula of one sample: float(sum) x (1 / S), rounded to nearest with ties to
/// even, kept within 0..65535.
inline uint16_t RoundedQuotient(uint32_t sum, float reciprocal)
{
    const long r = std::lrint(float(sum) * reciprocal);
    return uint16_t(r < 0 ? 0 : r > 65535 ? 65535 : r);
}

bool HaveSse41();
/// Whether this processor has AVX2.
bool HaveAvx2();
/// Whether this processor has the AVX-512 parts the luminance-only steps use (F, BW, IFMA and
/// VNNI) and BMI.
bool HaveAvx512();

/// The widest vector steps the luminance-only mode uses on this processor: 512 (AVX-512),
/// 256 (AVX2) or 0, never above the limit; 0 while the program-wide switch or "nosimd" turns
/// vector code off. A sharpener takes the width when it is made.
int LuminanceVectorWidth();
/// Caps LuminanceVectorWidth for the whole program (512 at start), so that each narrower path
/// can be run where a wider one exists.
void LimitLuminanceVectorWidth(int widest);

/// The horizontal pass of a padded line (width + taps - 1 pixels of three samples) into
/// width pixels. Blocks of eight pixels read only the samples their taps need, so nothing
/// past the padded line is read; the last width % 8 pixels take the same formula one at a
/// time.
void HorizontalPassSse41(const sLaneKernels& k, const uint16_t* in, uint16_t* out, int32_t width);
/// The vertical pass over taps lines of width pixels (oldest first): blocks of eight pixels
/// with the vector formula, the last width % 8 pixels divided and truncated.
void VerticalPassSse41(const sLaneKernels& k, const uint16_t* const* rows, uint16_t* out, int32_t width);
/// The same two passes with the same results, thirty-two pixels at a time with AVX-512 (F and
/// BW) and the last width % 32 pixels as the SSE4.1 passes take them; for kernels with
/// k.blockWeights only. Callers check HaveAvx512 and HaveSse41.
void HorizontalPassAvx512(const sLaneKernels& k, const uint16_t* in, uint16_t* out, int32_t width);
void VerticalPassAvx512(const sLaneKernels& k, const uint16_t* const* rows, uint16_t* out, int32_t width);
/// The same with AVX2, sixteen pixels at a time (the last width % 16 as the SSE4.1 passes);
/// callers check HaveAvx2 and HaveSse41.
void HorizontalPassAvx2(const sLaneKernels& k, const uint16_t* in, uint16_t* out, int32_t width);
void VerticalPassAvx2(const sLaneKernels& k, const uint16_t* const* rows, uint16_t* out, int32_t width);

// ---- The luminance-only mode: the same integers on every path ----------------------------------

constexpr int32_t kMax14 = 16383;

/// The quotient of the pass sums by a kernel sum. Division by a fixed divisor is a multiply and
/// a shift for every dividend below 2^31 (m = floor(2^(31 + l) / d) + 1 with 2^l >= d gives the
/// exact quotient there, and m < 2^32); the sums stay below that whenever the kernel sum times
/// 16383 does, which the kernels built here always satisfy. A larger sum divides.
struct sDivider {
    uint32_t d = 1;
    uint64_t m = 0;
    int shift = 0;
    bool exact = false;

    explicit sDivider(uint32_t divisor) : d(std::max<uint32_t>(divisor, 1))
    {
        int l = 0;
        while ((uint64_t(1) << l) < d)
            ++l;
        shift = 31 + l;
        m = ((uint64_t(1) << shift) / d) + 1;
        exact = uint64_t(d) * kMax14 < (uint64_t(1) << 31);
    }
    uint32_t Fast(uint32_t n) const { return uint32_t((uint64_t(n) * m) >> shift); }
    uint32_t operator()(uint32_t n) const { return exact ? Fast(n) : n / d; }
};

/// The luminance kernel as the vector passes take it: symmetric, so that taps t and
/// taps - 1 - t are added before they are weighted, with weights of at most 15 bits and an
/// exact divider. Filled only where the kernel is so (see FillLumaKernel).
struct sLumaKernel {
    static constexpr int kMaxTaps = 9;
    int taps = 0;
    /// Weights of taps 0 .. taps / 2 (the centre last), and the whole kernel for the
    /// pixels after the last full block.
    uint32_t half[kMaxTaps / 2 + 1] = {};
    uint32_t kernel[kMaxTaps] = {};
    uint32_t sum = 1;
    uint32_t m = 0;
    int shift = 0;
};

/// Fills k from a kernel of taps weights and its sum; false (k unusable) unless the kernel has
/// 3, 5, 7 or 9 taps, is symmetric, has weights below 32768 and a sum whose quotients the
/// divider gives exactly.
bool FillLumaKernel(sLumaKernel& k, const uint32_t* kernel, int taps, uint32_t sum);

/// Weights j of the vector passes' pairs of half-kernel taps (2j and 2j + 1, the centre last;
/// 0 past the centre) in the two 16-bit halves of a 32-bit lane, as madd multiplies them.
inline uint32_t WeightPair(const sLumaKernel& k, int j)
{
    const int half = k.taps / 2;
    const uint32_t a = 2 * j <= half ? k.half[2 * j] : 0;
    const uint32_t b = 2 * j + 1 <= half ? k.half[2 * j + 1] : 0;
    return a | (b << 16);
}

/// Calls blocks with std::integral_constant<int, half> for a half width of 1 to 4 (taps / 2).
template <class Blocks>
void ByHalf(int half, Blocks&& blocks)
{
    switch (half) {
    case 1: blocks(std::integral_constant<int, 1>()); break;
    case 2: blocks(std::integral_constant<int, 2>()); break;
    case 3: blocks(std::integral_constant<int, 3>()); break;
    default: blocks(std::integral_constant<int, 4>()); break;
    }
}

/// The change the sharpening adds to every sample of a pixel: (Y0 - Yb) x amount x weight /
/// 25500, truncated towards 0.
inline int32_t SharpenChange(int32_t y0, int32_t yb, int32_t amount, int32_t weight)
{
    return int32_t((int64_t(y0) - yb) * amount * weight / 25500);
}

/// A sample with the change added, kept within 0..16383.
inline uint16_t SharpenedSample(uint16_t sample, int32_t change)
{
    return uint16_t(std::clamp(int32_t(sample) + change, 0, kMax14));
}

/// Luminance of n RGB pixels with integer weights k (per mille, the first two below 32768,
/// all three adding up to at most 65537), kept within 14 bits, and a copy of the pixels into
/// kept.
void LuminanceRowAvx2(const uint32_t* k, const uint16_t* rgb, uint16_t* kept, uint16_t* luma, size_t n);
/// The horizontal pass of a padded luminance line (width + taps - 1 samples, each at most
/// 16383) into width samples.
void LumaHorizontalAvx2(const sLumaKernel& k, const uint16_t* in, uint16_t* out, int32_t width);
/// The vertical pass over taps luminance lines of width samples (oldest first).
void LumaVerticalAvx2(const sLumaKernel& k, const uint16_t* const* rows, uint16_t* out, int32_t width);
/// The noise weight ramp of the output row: 0 below start, 255 (d - start) / width
/// (truncated) up to start + width, 255 from there; a width of 0 or less: 0 below start, 255
/// from there. Usable (Fill true) for widths up to 65535 and starts within +-2^20.
struct sNoiseRamp {
    int32_t start = 0;
    int32_t width = 1;
    uint32_t m = 0;
    int shift = 0;
    /// log2 of the width where it is a power of two, else -1.
    int log2Width = -1;
    bool Fill(int32_t rampStart, int32_t rampWidth);
};

/// The sharpened RGB row: every sample of kept plus SharpenChange of its pixel, with the
/// amount amounts[Y0] and the weight of |Yb - Y0| on the ramp (weights, the same ramp as a
/// table, for the pixels after the last full block); Y0 and Yb at most 16383, the amounts
/// within 16 bits.
void SharpenRowAvx2(const int32_t* amounts, const sNoiseRamp& ramp, const uint8_t* weights, const uint16_t* luma,
                    const uint16_t* blurred, const uint16_t* kept, uint16_t* out, size_t n);

// The same four steps thirty-two pixels at a time with AVX-512 (the same integers); the pixels
// after the last full block take the vector formulas under masks, so nothing past the rows
// given is read or written.
void LuminanceRowAvx512(const uint32_t* k, const uint16_t* rgb, uint16_t* kept, uint16_t* luma, size_t n);
void LumaHorizontalAvx512(const sLumaKernel& k, const uint16_t* in, uint16_t* out, int32_t width);
void LumaVerticalAvx512(const sLumaKernel& k, const uint16_t* const* rows, uint16_t* out, int32_t width);
/// The output row also asks for the memory at next (the address of the RGB row expected after
/// this one, n pixels; 0 for none) block by block, so that the reads of the next row overlap
/// this row's work; nothing there is read into the program, and an address that holds no row
/// does no harm.
void SharpenRowAvx512(const int32_t* amounts, const sNoiseRamp& ramp, const uint16_t* luma, const uint16_t* blurred,
                      const uint16_t* kept, uint16_t* out, size_t n, uintptr_t next = 0);

}  // namespace SharpenSimd
