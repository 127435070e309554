#include "processing/rawcorrection/LineFilters.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"
#include "core/image/MsbBits.h"
#include "processing/rawcorrection/LineCorrectionSimd.h"
#include "processing/rawcorrection/QFCalibrationSections.h"
#include "processing/rawcorrection/RawCorrection.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

using Bits = MsbBits<uint32_t>;

bool Applies(const sQFBadColumn& record, int32_t line, bool upper)
{
    return upper ? line >= record.firstLine : line <= record.firstLine;
}

bool VectorFilters()
{
    return GetSimdEnabled() && !IsDebugKeySet("nosimd");
}

void ClampSpikePixel(uint16_t* output, const uint16_t* line, const uint16_t* above, const uint16_t* below,
                     uint32_t* defectBits, int32_t i)
{
    // In place the left neighbour is already clamped.
    const int32_t a = line[i - 2], b = line[i + 2], c = line[i];
    const int32_t lo2 = std::min(a, b), hi2 = std::max(a, b), h = (hi2 - lo2) >> 1;
    if (c >= lo2 - h && c <= hi2 + h) {
        output[i] = uint16_t(c);
        return;
    }
    const int32_t values[6] = {above[i - 2], above[i], above[i + 2], below[i - 2], below[i], below[i + 2]};
    int32_t lo = lo2, hi = hi2;
    for (int32_t v : values) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    const int32_t g = (hi - lo) >> 1, low = lo - g, high = hi + g;
    if (c < low) {
        output[i] = uint16_t(low);
    } else if (c <= high) {
        output[i] = uint16_t(c);
    } else {
        output[i] = uint16_t(high);
        if (defectBits != nullptr)
            Bits::Clear(defectBits, i);
    }
}

// The constants of one spot-filter call.
struct sSpotLimits {
    uint32_t k = 0;          // 256 s
    uint32_t darkLimit = 0;  // 128 s
    uint32_t sumLimit = 0;   // keeps (R / 3) * F within 32 bits
};

uint16_t SpotPixel(const uint16_t* const l[9], int32_t i, const sSpotLimits& limits)
{
    const int32_t n[8] = {l[2][i - 2], l[2][i + 2], l[4][i - 2], l[4][i + 2], l[6][i - 2], l[6][i + 2], l[2][i], l[6][i]};
    int32_t lo = n[0], hi = n[0];
    uint32_t f = 0;
    for (int32_t v : n) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        f += uint32_t(v);
    }
    const int32_t g = (hi - lo) >> 1, low = lo - g, high = hi + g;
    const int32_t d = std::min(std::max(int32_t(l[4][i]), low), high);
    f += uint32_t(d);
    if (uint32_t(d) >= limits.darkLimit || f > limits.sumLimit)
        return uint16_t(d);
    const uint16_t* l3 = l[3];
    const uint16_t* l4 = l[4];
    const uint16_t* l5 = l[5];
    const uint32_t k = limits.k;
    const uint32_t r = uint32_t(l3[i - 1] + 2 * l3[i] + l3[i + 1] + 2 * l4[i - 1] + 4 * d + 2 * l4[i + 1] + l5[i - 1] +
                                2 * l5[i] + l5[i + 1]);
    if (r >= 2 * k)
        return uint16_t(d);
    uint32_t o = uint32_t(l[0][i]) + l[8][i];
    for (int32_t x = i - 2; x <= i + 2; ++x)
        o += uint32_t(l[1][x]) + l[7][x];
    for (int32_t x = i - 3; x <= i + 3; ++x)
        o += uint32_t(l[2][x]) + l3[x] + l5[x] + l[6][x];
    for (int32_t x = i - 4; x <= i + 4; ++x)
        if (x != i)
            o += l4[x];
    // f <= sumLimit keeps (r / 3) * f within 32 bits.
    const uint32_t spot = o >= 1001 ? ((r / 3) * f) / o : f / 9;
    if (!(int32_t(spot) > low && int32_t(spot) < high))
        return uint16_t(d);
    uint64_t value = spot;
    if (r > k)
        value = (uint64_t(d) * ((r - k) / 16) + uint64_t(spot) * ((2 * k - r) / 16)) / (k / 16);
    // The mean of a bright neighbourhood can lie above the sample range; a filtered pixel
    // stays a valid one.
    return uint16_t(std::min<uint64_t>(value, 65534));
}

#if defined(__SSE2__)

// The SSE2 forms of the lane operations: unsigned minimum and maximum through saturating
// differences, the tree of eight through the signed domain.
namespace sse2 {

inline __m128i Load(const uint16_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline __m128i MinU16(__m128i a, __m128i b)
{
    return _mm_subs_epu16(a, _mm_subs_epu16(a, b));
}

inline __m128i MaxU16(__m128i a, __m128i b)
{
    return _mm_adds_epu16(b, _mm_subs_epu16(a, b));
}

// Lanes where a >= b (unsigned): b - a saturates to 0.
inline __m128i AtLeastU16(__m128i a, __m128i b)
{
    return _mm_cmpeq_epi16(_mm_subs_epu16(b, a), _mm_setzero_si128());
}

// Minimum and maximum of eight lanes, through the signed domain.
[[gnu::always_inline]] inline void MinMax8(const __m128i v[8], __m128i& lo, __m128i& hi)
{
    const __m128i flip = _mm_set1_epi16(int16_t(0x8000));
    __m128i s[8];
    for (int k = 0; k < 8; ++k)
        s[k] = _mm_xor_si128(v[k], flip);
    lo = _mm_xor_si128(_mm_min_epi16(_mm_min_epi16(_mm_min_epi16(s[0], s[1]), _mm_min_epi16(s[2], s[3])),
                                     _mm_min_epi16(_mm_min_epi16(s[4], s[5]), _mm_min_epi16(s[6], s[7]))),
                       flip);
    hi = _mm_xor_si128(_mm_max_epi16(_mm_max_epi16(_mm_max_epi16(s[0], s[1]), _mm_max_epi16(s[2], s[3])),
                                     _mm_max_epi16(_mm_max_epi16(s[4], s[5]), _mm_max_epi16(s[6], s[7]))),
                       flip);
}

// The same for seven lanes.
[[gnu::always_inline]] inline void MinMax7(const __m128i v[7], __m128i& lo, __m128i& hi)
{
    const __m128i flip = _mm_set1_epi16(int16_t(0x8000));
    __m128i s[7];
    for (int k = 0; k < 7; ++k)
        s[k] = _mm_xor_si128(v[k], flip);
    lo = _mm_xor_si128(_mm_min_epi16(_mm_min_epi16(_mm_min_epi16(s[0], s[1]), _mm_min_epi16(s[2], s[3])),
                                     _mm_min_epi16(_mm_min_epi16(s[4], s[5]), s[6])),
                       flip);
    hi = _mm_xor_si128(_mm_max_epi16(_mm_max_epi16(_mm_max_epi16(s[0], s[1]), _mm_max_epi16(s[2], s[3])),
                                     _mm_max_epi16(_mm_max_epi16(s[4], s[5]), s[6])),
                       flip);
}

#define LG_BLOCK_TARGET
#include "processing/rawcorrection/LineFiltersBlocks.inc"
#undef LG_BLOCK_TARGET

}  // namespace sse2

// The SSE4.1 forms: unsigned minimum and maximum in one instruction each.
namespace sse41 {

#define LG_BLOCK_TARGET __attribute__((target("sse4.1")))

[[gnu::always_inline]] LG_BLOCK_TARGET inline __m128i Load(const uint16_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

[[gnu::always_inline]] LG_BLOCK_TARGET inline __m128i MinU16(__m128i a, __m128i b)
{
    return _mm_min_epu16(a, b);
}

[[gnu::always_inline]] LG_BLOCK_TARGET inline __m128i MaxU16(__m128i a, __m128i b)
{
    return _mm_max_epu16(a, b);
}

[[gnu::always_inline]] LG_BLOCK_TARGET inline __m128i AtLeastU16(__m128i a, __m128i b)
{
    return _mm_cmpeq_epi16(_mm_max_epu16(a, b), a);
}

[[gnu::always_inline]] LG_BLOCK_TARGET inline void MinMax8(const __m128i v[8], __m128i& lo, __m128i& hi)
{
    lo = _mm_min_epu16(_mm_min_epu16(_mm_min_epu16(v[0], v[1]), _mm_min_epu16(v[2], v[3])),
                       _mm_min_epu16(_mm_min_epu16(v[4], v[5]), _mm_min_epu16(v[6], v[7])));
    hi = _mm_max_epu16(_mm_max_epu16(_mm_max_epu16(v[0], v[1]), _mm_max_epu16(v[2], v[3])),
                       _mm_max_epu16(_mm_max_epu16(v[4], v[5]), _mm_max_epu16(v[6], v[7])));
}

[[gnu::always_inline]] LG_BLOCK_TARGET inline void MinMax7(const __m128i v[7], __m128i& lo, __m128i& hi)
{
    lo = _mm_min_epu16(_mm_min_epu16(_mm_min_epu16(v[0], v[1]), _mm_min_epu16(v[2], v[3])),
                       _mm_min_epu16(_mm_min_epu16(v[4], v[5]), v[6]));
    hi = _mm_max_epu16(_mm_max_epu16(_mm_max_epu16(v[0], v[1]), _mm_max_epu16(v[2], v[3])),
                       _mm_max_epu16(_mm_max_epu16(v[4], v[5]), v[6]));
}

#include "processing/rawcorrection/LineFiltersBlocks.inc"
#undef LG_BLOCK_TARGET

}  // namespace sse41

bool Sse41Available()
{
    return linecorrection::VectorSet() >= linecorrection::eVectorSet::kSse41;
}

#endif

}  // namespace

void ClampSpikes(uint16_t* output, const uint16_t* line, const uint16_t* above, const uint16_t* below,
                 uint32_t* defectBits, int32_t count)
{
    if (count <= 0)
        return;
    if (count < 5) {
        if (output != line)
            std::memmove(output, line, size_t(count) * sizeof(uint16_t));
        return;
    }
    output[0] = line[0];
    output[1] = line[1];
    int32_t i = 2;
#if defined(__SSE2__)
    if (VectorFilters())
        i = Sse41Available() ? sse41::SpikeBlocks(output, line, above, below, defectBits, count)
                             : sse2::SpikeBlocks(output, line, above, below, defectBits, count);
#endif
    for (; i < count - 2; ++i)
        ClampSpikePixel(output, line, above, below, defectBits, i);
    output[count - 2] = line[count - 2];
    output[count - 1] = line[count - 1];
}

void ClampLineSpikes(uint16_t* output, const uint16_t* line, int32_t stride, uint32_t* defectBits, int32_t count)
{
    ClampSpikes(output, line, line - 2 * int64_t(stride), line + 2 * int64_t(stride), defectBits, count);
}

void FilterNoiseSpotsLines(uint16_t* output, const uint16_t* const lines[9], int32_t count, uint16_t strength)
{
    if (count <= 0)
        return;
    const uint16_t* l4 = lines[4];
    if (strength == 0) {
        std::memcpy(output, l4, size_t(count) * sizeof(uint16_t));
        return;
    }
    for (int32_t i = 0; i < std::min(count, 4); ++i)
        output[i] = l4[i];
    for (int32_t i = std::max(count - 4, 4); i < count; ++i)
        output[i] = l4[i];
    const uint32_t s = strength;
    sSpotLimits limits;
    limits.k = 256 * s;
    limits.darkLimit = 128 * s;
    limits.sumLimit = 0xFFFFFFFFu / ((512 * s) / 3);
    int32_t i = 4;
#if defined(__SSE2__)
    if (2 * limits.k <= 65535 && VectorFilters())
        i = Sse41Available() ? sse41::SpotBlocks(output, lines, count, limits)
                             : sse2::SpotBlocks(output, lines, count, limits);
#endif
    for (; i < count - 4; ++i)
        output[i] = SpotPixel(lines, i, limits);
}

void FilterNoiseSpots(uint16_t* output, const uint16_t* centre, int32_t stride, int32_t count, uint16_t strength)
{
    const uint16_t* lines[9];
    for (int32_t k = 0; k < 9; ++k)
        lines[k] = centre + int64_t(k - 4) * stride;
    FilterNoiseSpotsLines(output, lines, count, strength);
}

void FillPixelFromDiagonals(uint16_t* target, const uint16_t* above, const uint16_t* below, int32_t threshold,
                            int32_t column)
{
    const int32_t c = column;
    const int32_t v[4] = {above[c - 2], above[c + 2], below[c - 2], below[c + 2]};
    const int32_t sum = v[0] + v[1] + v[2] + v[3];
    const int32_t lo = std::min({v[0], v[1], v[2], v[3]}), hi = std::max({v[0], v[1], v[2], v[3]});
    const uint16_t estimate = uint16_t((sum - hi - lo) >> 1);
    if (std::abs(int32_t(target[c]) - int32_t(estimate)) < threshold)
        target[c] = estimate;
}

void FillBadColumnPixels(uint16_t* target, const uint16_t* above, const uint16_t* below, const sQFBadColumn* records,
                         int32_t recordCount, int32_t threshold, int32_t width, int32_t line, bool upper)
{
    for (int32_t k = 0; k < recordCount; ++k) {
        const sQFBadColumn& r = records[k];
        if ((r.kind == 4 || r.kind == 6) && r.column >= 3 && int32_t(r.column) <= width - 3 && Applies(r, line, upper))
            FillPixelFromDiagonals(target, above, below, threshold, r.column);
    }
}

void CRawCorrection::CorrectColumnOffset(int32_t x, int32_t y, uint16_t* line, int32_t stride,
                                         const sQFBadColumn& record, bool upper)
{
    if (x < 2 || x > stride - 3 || !Applies(record, y, upper))
        return;
    double sumC[2] = {0, 0}, sqC[2] = {0, 0}, sumN[2] = {0, 0}, sqN[2] = {0, 0};
    for (int32_t k = 0; k < 12; ++k) {
        const uint16_t* row = line + int64_t(k) * stride;
        const int p = k & 1;
        const double c = row[x], l = row[x - 2], r = row[x + 2];
        sumC[p] += c;
        sqC[p] += c * c;
        sumN[p] += l + r;
        sqN[p] += l * l + r * r;
    }
    double meanC[2], offset[2];
    for (int p = 0; p < 2; ++p) {
        meanC[p] = sumC[p] / 6;
        const double meanN = sumN[p] / 12;
        const double sdC = std::sqrt(std::max(0.0, (sqC[p] - sumC[p] * sumC[p] / 6) / 5));
        const double sdN = std::sqrt(std::max(0.0, (sqN[p] - sumN[p] * sumN[p] / 12) / 11));
        offset[p] = meanC[p] - meanN;
        if (sdC > 0.1 * meanC[p] + 50 || sdN > 0.1 * meanN + 50)
            return;
    }
    const double d0 = offset[0], d1 = offset[1];
    if (!((meanC[0] - meanC[1]) * d0 < 0 && d0 * d1 < 0 && 0.5 * std::abs(d1) < std::abs(d0) &&
          std::abs(d0) < 1.5 * std::abs(d1)))
        return;
    const double v = double(line[x]) - std::clamp(d0, -250.0, 250.0);
    line[x] = uint16_t(std::trunc(std::clamp(v, 0.0, 65534.0)));
}

void FixColumnPixelLevel(uint16_t* pixel, int32_t stride, int32_t radius)
{
    if (radius <= 0)
        return;
    double count[4] = {0, 0, 0, 0}, sum[4] = {0, 0, 0, 0}, sq[4] = {0, 0, 0, 0};
    for (int32_t dy = -radius; dy <= radius; ++dy) {
        const uint16_t* row = pixel + int64_t(dy) * stride;
        for (int32_t dx = -radius; dx <= radius; ++dx) {
            if (dx == 0)
                continue;
            const int phase = ((dy & 1) << 1) | (dx & 1);
            const double v = row[dx];
            count[phase] += 1;
            sum[phase] += v;
            sq[phase] += v * v;
        }
    }
    double columnSum = 0;
    int32_t columnCount = 0;
    for (int32_t i = -radius; i <= 0; ++i) {
        if (i % 2 == 0) {
            columnSum += pixel[int64_t(i) * stride];
            ++columnCount;
        }
    }
    const double h = columnSum / columnCount;
    double sd0 = 0;
    for (int phase = 3; phase >= 0; --phase) {
        const double n = count[phase];
        if (n <= 1)
            return;
        const double sd = std::sqrt(std::max(0.0, (sq[phase] - sum[phase] * sum[phase] / n) / (n - 1)));
        if (sd > 0.1 * (sum[phase] / n) + 50)
            return;
        if (phase == 0)
            sd0 = sd;
    }
    const double g = sum[0] / count[0];
    if ((h > g - 2.5 * sd0 && h < g - 0.25 * sd0) || (h > g + 0.25 * sd0 && h < g + 2.5 * sd0))
        *pixel = uint16_t(g);
}
