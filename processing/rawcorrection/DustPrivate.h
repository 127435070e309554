#pragma once
// Helpers the dust estimator and the dust removal share: float and 16-bit pixel access on
// CGenImage windows and the images they make.

#include "core/image/GenImage.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace DustDetail {

constexpr int32_t kTypeUShort = 1;
constexpr int32_t kTypeFloat = 5;

inline float* FloatPixel(const CGenImage& image, int32_t x, int32_t y)
{
    return reinterpret_cast<float*>(image.GetRow(y)) + size_t(x) * size_t(image.fChannels);
}

inline const uint16_t* UShortPixel(const CGenImage& image, int32_t x, int32_t y)
{
    return reinterpret_cast<const uint16_t*>(image.GetRow(y)) + size_t(x) * size_t(image.fChannels);
}

inline bool IsFloatImage(const CGenImage& image, int32_t channels)
{
    return image.IsValid() && image.fType == kTypeFloat && image.fChannels == channels;
}

/// value truncated and limited to 0 .. 65535; a value that is no number (a gain map read from
/// a settings file may hold NaN) gives fallback, the sample as it was.
inline uint16_t ToSample(float value, uint16_t fallback)
{
    if (std::isnan(value))
        return fallback;
    return uint16_t(value <= 0.0f ? 0.0f : value >= 65535.0f ? 65535.0f : value);
}

/// v times gain, as ToSample limits it.
inline uint16_t ScaledSample(uint16_t v, float gain)
{
    return ToSample(float(v) * gain, v);
}

/// Where the vector loop reads the rows of a map for the columns of a buffer, the same for
/// every map row: for each block of eight columns the entry its first column reads and each
/// column's entry from there. The loop takes the blocks from the first on as far as each
/// column of a block reads within sixteen entries of the block's (a column reads its entry and
/// the next).
struct sMapRowPlan {
    std::vector<int32_t> first;    // a block's first entry
    std::vector<int32_t> offsets;  // eight a block; the lanes past the last column 0
    size_t blocks = 0;             // the blocks the vector loop takes
};

/// The AVX-512 loops of a gain map's application (on processors for which ProcessorHasAvx512).
/// out, w0, w1, h0 and h1 start on 64-byte boundaries and hold whole blocks of sixteen
/// columns, span rounded up (the lanes past span are read and written, never used).
/// out[j] = row[index[j]] * w0[j] + row[index[j] + 1] * w1[j] in double for the columns of
/// the plan's blocks (the last may be short), row holding side entries; the columns done.
size_t WideMapRowAt(double* out, const float* row, int32_t side, const sMapRowPlan& plan, const double* w0,
                    const double* w1, size_t span);
/// The samples of px[0 .. 3 span) scaled by ScaledSample with gain float((1 - fy) h0[j] +
/// fy h1[j]) for pixel j; span, all pixels done. Nothing of px past its 3 span samples is
/// read or written.
size_t WideScaleRow(uint16_t* px, const double* h0, const double* h1, double fy, size_t span);

/// A new float image of side x side pixels, zeroed.
inline std::unique_ptr<CGenImage> NewFloatImage(int32_t width, int32_t height, int32_t channels)
{
    return std::make_unique<CGenImage>(width, height, channels, kTypeFloat, CGenImage::kZeroed, nullptr);
}

}  // namespace DustDetail
