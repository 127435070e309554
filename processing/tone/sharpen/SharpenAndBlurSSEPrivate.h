#pragma once
// The vector line passes of CSharpenAndBlurSSE and what they share with its scalar remainder.
// The passes live in a source of their own built for SSE4.1; callers check HaveSse41 first.

#include <cmath>
#include <cstddef>
#include <cstdint>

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

/// The horizontal pass of a padded line (width + taps - 1 pixels of three samples) into
/// width pixels. Blocks of eight pixels read only the samples their taps need, so nothing
/// past the padded line is read; the last width % 8 pixels take the same formula one at a
/// time.
void HorizontalPassSse41(const sLaneKernels& k, const uint16_t* in, uint16_t* out, int32_t width);
/// The vertical pass over taps lines of width pixels (oldest first): blocks of eight pixels
/// with the vector formula, the last width % 8 pixels divided and truncated.
void VerticalPassSse41(const sLaneKernels& k, const uint16_t* const* rows, uint16_t* out, int32_t width);

}  // namespace SharpenSimd
