/*
 * Computes one output row at a time from a source row and its neighbours one stride above and
 * below, keeping no state between calls. The first four functions are plain integer loops. Each
 * later filter is built on a one-sample helper: the scalar form runs it for the whole row, while
 * the SSE2 and AVX2 forms run it for sample 0 and the tail and do the middle in groups, so a
 * change to a helper must be repeated in its vector counterparts. The clamp consumes the minimum
 * and maximum rows of the lines above and below, so those must be computed first.
 */
#include "core/image/RowFilters.h"

#include <immintrin.h>

#include <algorithm>

namespace {

inline int32_t Avg(int32_t a, int32_t b)
{
    // Halves round up, as in _mm_avg_epu16: 3 and 4 give 4. The sum is formed in 32 bits, so two
    // samples of 65535 do not overflow.
    return (a + b + 1) >> 1;
}

inline uint16_t Median3(uint16_t a, uint16_t b, uint16_t c)
{
    // The smaller of a and b competes with c capped at the larger one. For 5, 9, 7: min is 5, max
    // is 9, 7 capped at 9 stays 7, and max(5, 7) gives 7.
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// Minimum and maximum as minps and maxps form them (the second operand on a tie), so that the
// scalar twins agree with the vector code to the bit, signed zeros included.
inline float Min(float a, float b)
{
    // A NaN on either side makes the comparison false and returns b, as minps does, so the
    // argument order must match the vector code wherever this is called.
    return a < b ? a : b;
}

inline float Max(float a, float b)
{
    return a > b ? a : b;
}

inline float Median3f(float a, float b, float c)
{
    return Max(Min(a, b), Min(Max(a, b), c));
}

inline __m128 Median3v(__m128 a, __m128 b, __m128 c)
{
    // The operands stand in the same order as in Median3f; swapping them could change which zero
    // or NaN comes out.
    return _mm_max_ps(_mm_min_ps(a, b), _mm_min_ps(_mm_max_ps(a, b), c));
}

// ---- SmoothRow3x3 (averages) ----

inline int32_t SmoothColumn(const uint16_t* row, int32_t stride, int32_t x, int32_t width)
{
    // The range test covers only the column; the rows above and below must be readable at every x
    // inside the row.
    if (x < 0 || x >= width)
        return 0;
    const int32_t c = row[x];
    // The centre weighs one half and the other two a quarter each. Every step rounds up, so centre
    // 0, below 1, above 0 gives 1 rather than 0.
    return Avg(Avg(c, row[x + stride]), Avg(c, row[x - stride]));
}

inline int16_t SmoothAt(const uint16_t* row, int32_t stride, int32_t x, int32_t width)
{
    const int32_t w = SmoothColumn(row, stride, x, width);
    // The missing column counts as 0, which lowers the row ends: in a flat area of 100, sample 0
    // becomes Avg(Avg(100, 100), Avg(100, 0)) = Avg(100, 50) = 75. The casts keep the 16 bits
    // unchanged, so 40000 is stored as -25536, the same bits the vector store writes.
    return int16_t(uint16_t(Avg(Avg(w, SmoothColumn(row, stride, x + 1, width)),
                                Avg(w, SmoothColumn(row, stride, x - 1, width)))));
}

// Eight column averages, for x to x + 7. There is no range test here, so the caller's loop bound
// must keep all eight columns inside the row.
inline __m128i SmoothColumnsV(const uint16_t* row, int32_t stride, int32_t x)
{
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
    const __m128i below = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x + stride));
    const __m128i above = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x - stride));
    return _mm_avg_epu16(_mm_avg_epu16(c, below), _mm_avg_epu16(c, above));
}

// ---- DiagonalDetailRow (averages) ----

inline int32_t DetailColumn(const uint16_t* row, int32_t stride, int32_t x, int32_t width)
{
    if (x < 0 || x >= width)
        return 0;
    return Avg(row[x - stride], row[x + stride]);
}

inline int16_t DetailAt(const uint16_t* row, int32_t stride, int32_t x, int32_t width)
{
    // Only the four diagonal neighbours enter, as the averages of the columns on either side; the
    // samples directly above, below, left and right are not used.
    const int32_t side = Avg(DetailColumn(row, stride, x - 1, width), DetailColumn(row, stride, x + 1, width));
    // Both terms are halved before the subtraction, so each lies in 0..32767 and the difference
    // fits int16_t. In a flat area of 100 the result is 50 - 50 = 0, but at a row end the side
    // drops to 50 and the result is 50 - 25 = 25.
    return int16_t((row[x] >> 1) - (side >> 1));
}

inline __m128i DetailColumnsV(const uint16_t* row, int32_t stride, int32_t x)
{
    const __m128i below = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x + stride));
    const __m128i above = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x - stride));
    return _mm_avg_epu16(above, below);
}

// ---- float rows ----

inline int32_t Edge(int32_t x, int32_t width)
{
    // Needs width of at least 1, since std::clamp requires its lower bound not to exceed the upper
    // one. The callers run only for an x inside the row, which ensures that.
    return std::clamp(x, 0, width - 1);
}

inline float SmoothColumnF(const float* row, int32_t stride, int32_t x)
{
    // Float addition depends on grouping, so (above + 2 c) + below must stay grouped exactly as in
    // the vector forms for the results to match.
    return (row[x - stride] + 2.0f * row[x]) + row[x + stride];
}

inline float SmoothAtF(const float* row, int32_t stride, int32_t x, int32_t width)
{
    const float left = SmoothColumnF(row, stride, Edge(x - 1, width));
    const float right = SmoothColumnF(row, stride, Edge(x + 1, width));
    // The weights 1, 2, 1 in both directions add up to 16, hence the factor 0.0625. A flat area of
    // 8 gives columns of 32, a sum of 128 and 8 again, at the row ends too because the edge column
    // is repeated.
    return ((left + 2.0f * SmoothColumnF(row, stride, x)) + right) * 0.0625f;
}

inline __m128 SmoothColumnsV(const float* row, int32_t stride, int32_t x)
{
    const __m128 two = _mm_set1_ps(2.0f);
    return _mm_add_ps(_mm_add_ps(_mm_loadu_ps(row + x - stride), _mm_mul_ps(two, _mm_loadu_ps(row + x))),
                      _mm_loadu_ps(row + x + stride));
}

inline float MedianColumnF(const float* row, int32_t stride, int32_t x)
{
    return Median3f(row[x - stride], row[x], row[x + stride]);
}

inline float MedianAtF(const float* row, int32_t stride, int32_t x, int32_t width)
{
    // A median of three medians is not always the median of the nine samples: columns (1, 2, 9),
    // (3, 4, 8) and (5, 6, 7) have medians 2, 4 and 6 and give 4, while the true median is 5.
    return Median3f(MedianColumnF(row, stride, Edge(x - 1, width)), MedianColumnF(row, stride, x),
                    MedianColumnF(row, stride, Edge(x + 1, width)));
}

inline __m128 MedianColumnsV(const float* row, int32_t stride, int32_t x)
{
    return Median3v(_mm_loadu_ps(row + x - stride), _mm_loadu_ps(row + x), _mm_loadu_ps(row + x + stride));
}

// Left of sample 0 stands sample 3, right of the last sample 0.
inline float LeftOf(const float* row, int32_t x, int32_t width)
{
    // The limit keeps the read inside rows shorter than four samples: width 2 reads sample 1, and
    // width 1 reads the sample itself.
    return x > 0 ? row[x - 1] : row[std::min(3, width - 1)];
}

inline float RightOf(const float* row, int32_t x, int32_t width)
{
    // This 0 takes part in both extremes, so a row of positive samples ending in 5, 7 has minimum
    // 0 and maximum 7 at its last position.
    return x + 1 < width ? row[x + 1] : 0.0f;
}

inline void MinMaxAt(const float* row, float* maxOut, float* minOut, int32_t x, int32_t width)
{
    // The left neighbour is read from row after earlier outputs were written, so neither output
    // may share the row's storage.
    const float l = LeftOf(row, x, width);
    const float r = RightOf(row, x, width);
    maxOut[x] = Max(Max(l, row[x]), r);
    minOut[x] = Min(Min(l, row[x]), r);
}

inline void ClampAt(const float* row, const float* maxAbove, const float* minAbove, const float* maxBelow,
                    const float* minBelow, float* out, int32_t x, int32_t width)
{
    const float l = LeftOf(row, x, width);
    const float r = RightOf(row, x, width);
    // The limits leave out the sample itself but cover its eight neighbours, because the rows
    // above and below already hold extremes over x - 1 to x + 1. With left 4, right 6, minima 3
    // and 5, and maxima 9 and 8, the range is 3..9 and a sample of 20 becomes 9.
    const float lo = Min(Min(l, r), Min(minAbove[x], minBelow[x]));
    const float hi = Max(Max(l, r), Max(maxAbove[x], maxBelow[x]));
    out[x] = Min(Max(row[x], lo), hi);
}

}  // namespace

void SmoothRow3x3(const uint16_t* row, uint16_t* out, int32_t stride, int32_t width)
{
    if (width <= 0)
        return;
    out[0] = 0;
    out[width - 1] = 0;
    // Rows of one or two samples have no interior, so they end here with only the zeros written.
    for (int32_t x = 1; x + 1 < width; ++x) {
        const uint16_t* a = row + x - stride;
        const uint16_t* c = row + x;
        const uint16_t* b = row + x + stride;
        // The weights total 16, so the sum is at most 16 * 65535 = 1048560 and the shifted result
        // fits 16 bits. The shift truncates: a lone 1 amid zeros gives 4 >> 4 = 0, where
        // SmoothRow3x3Scalar gives 1, so the two are not interchangeable.
        const uint32_t sum = 4u * c[0] + 2u * (uint32_t(c[-1]) + c[1] + a[0] + b[0]) + a[-1] + a[1] + b[-1] + b[1];
        out[x] = uint16_t(sum >> 4);
    }
}

void DiagonalDetailRow(const uint16_t* row, int16_t* out, int32_t stride, int32_t width)
{
    if (width <= 0)
        return;
    out[0] = 0;
    out[width - 1] = 0;
    for (int32_t x = 1; x + 1 < width; ++x) {
        const uint16_t* a = row + x - stride;
        const uint16_t* b = row + x + stride;
        // The weights cancel, so a flat area gives 0. The value stays within -262140..262140, and
        // after the shift by 3 within -32768..32767, which int16_t holds exactly. Negative values
        // round down: -1 gives -1.
        const int32_t v = 4 * int32_t(row[x]) - int32_t(a[-1]) - a[1] - b[-1] - b[1];
        out[x] = int16_t(uint16_t(uint32_t(v >> 3)));  // floor division, low 16 bits
    }
}

void FilterRow3x3(const uint16_t* row, uint16_t* out, int32_t stride, int32_t width)
{
    if (width <= 0)
        return;
    out[0] = row[0];
    out[width - 1] = row[width - 1];
    for (int32_t x = 1; x + 1 < width; ++x) {
        const uint16_t* a = row + x - stride;
        const uint16_t* c = row + x;
        const uint16_t* b = row + x + stride;
        // Medians are taken along the rows first, whereas the float median filters start with the
        // columns, so the same nine values can give different results.
        out[x] = Median3(Median3(a[-1], a[0], a[1]), Median3(c[-1], c[0], c[1]), Median3(b[-1], b[0], b[1]));
    }
}

int32_t Convolve5x5(const uint16_t* p, int32_t step, int32_t stride, const int32_t coefficients[25], int32_t shift)
{
    // Each of the 25 products stays below 2^47 in magnitude, so the 64-bit sum cannot overflow.
    int64_t sum = 0;
    for (int32_t dy = -2; dy <= 2; ++dy) {
        for (int32_t dx = -2; dx <= 2; ++dx)
            sum += int64_t(coefficients[(dy + 2) * 5 + dx + 2]) * p[int64_t(dx) * step + int64_t(dy) * stride];
    }
    // The clamp avoids shift counts that are undefined for a 64-bit value. Nothing is added for
    // rounding, so a sum of 15 shifted by 4 gives 0, and a result too large for 32 bits keeps only
    // its low bits.
    return int32_t(sum >> std::clamp(shift, 0, 62));
}

void SmoothRow3x3Scalar(const uint16_t* row, int16_t* out, int32_t stride, int32_t width)
{
    for (int32_t x = 0; x < width; ++x)
        out[x] = SmoothAt(row, stride, x, width);
}

void SmoothRow3x3SSE2(const uint16_t* row, int16_t* out, int32_t stride, int32_t width)
{
    if (width <= 0)
        return;
    // Sample 0 is done apart because the vector code would load row[-1] as its left column instead
    // of counting it as 0.
    out[0] = SmoothAt(row, stride, 0, width);
    int32_t x = 1;
    // Each group reads columns x - 1 .. x + 8.
    for (; x + 9 <= width; x += 8) {
        const __m128i w = SmoothColumnsV(row, stride, x);
        const __m128i left = SmoothColumnsV(row, stride, x - 1);
        const __m128i right = SmoothColumnsV(row, stride, x + 1);
        const __m128i r = _mm_avg_epu16(_mm_avg_epu16(w, right), _mm_avg_epu16(w, left));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), r);
    }
    for (; x < width; ++x)
        out[x] = SmoothAt(row, stride, x, width);
}

void DiagonalDetailRowScalar(const uint16_t* row, int16_t* out, int32_t stride, int32_t width)
{
    for (int32_t x = 0; x < width; ++x)
        out[x] = DetailAt(row, stride, x, width);
}

void DiagonalDetailRowSSE2(const uint16_t* row, int16_t* out, int32_t stride, int32_t width)
{
    if (width <= 0)
        return;
    out[0] = DetailAt(row, stride, 0, width);
    int32_t x = 1;
    for (; x + 9 <= width; x += 8) {
        const __m128i side = _mm_avg_epu16(DetailColumnsV(row, stride, x - 1), DetailColumnsV(row, stride, x + 1));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
        // The shifts must be logical, since an arithmetic shift would treat samples of 32768 and
        // above as negative. Both halves are at most 32767, so the subtraction cannot wrap.
        const __m128i r = _mm_sub_epi16(_mm_srli_epi16(c, 1), _mm_srli_epi16(side, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), r);
    }
    for (; x < width; ++x)
        out[x] = DetailAt(row, stride, x, width);
}

void SmoothRow3x3FloatScalar(const float* row, float* out, int32_t stride, int32_t width)
{
    for (int32_t x = 0; x < width; ++x)
        out[x] = SmoothAtF(row, stride, x, width);
}

void SmoothRow3x3FloatSSE2(const float* row, float* out, int32_t stride, int32_t width)
{
    if (width <= 0)
        return;
    out[0] = SmoothAtF(row, stride, 0, width);
    const __m128 two = _mm_set1_ps(2.0f);
    const __m128 sixteenth = _mm_set1_ps(0.0625f);
    int32_t x = 1;
    // A group reads columns x - 1 to x + 4. With width 10, groups start at 1 and 5 and sample 9
    // goes to the tail.
    for (; x + 5 <= width; x += 4) {
        const __m128 s = SmoothColumnsV(row, stride, x);
        const __m128 left = SmoothColumnsV(row, stride, x - 1);
        const __m128 right = SmoothColumnsV(row, stride, x + 1);
        _mm_storeu_ps(out + x, _mm_mul_ps(_mm_add_ps(_mm_add_ps(left, _mm_mul_ps(two, s)), right), sixteenth));
    }
    for (; x < width; ++x)
        out[x] = SmoothAtF(row, stride, x, width);
}

void MedianRow3x3FloatScalar(const float* row, float* out, int32_t stride, int32_t width)
{
    for (int32_t x = 0; x < width; ++x)
        out[x] = MedianAtF(row, stride, x, width);
}

void MedianRow3x3FloatSSE2(const float* row, float* out, int32_t stride, int32_t width)
{
    if (width <= 0)
        return;
    out[0] = MedianAtF(row, stride, 0, width);
    int32_t x = 1;
    for (; x + 5 <= width; x += 4) {
        const __m128 m = MedianColumnsV(row, stride, x);
        // The arguments run left, centre, right as in MedianAtF, which keeps the results equal to
        // the bit.
        _mm_storeu_ps(out + x,
                      Median3v(MedianColumnsV(row, stride, x - 1), m, MedianColumnsV(row, stride, x + 1)));
    }
    for (; x < width; ++x)
        out[x] = MedianAtF(row, stride, x, width);
}

void MinMaxRow3FloatScalar(const float* row, float* maxOut, float* minOut, int32_t width)
{
    for (int32_t x = 0; x < width; ++x)
        MinMaxAt(row, maxOut, minOut, x, width);
}

void MinMaxRow3FloatSSE2(const float* row, float* maxOut, float* minOut, int32_t width)
{
    if (width <= 0)
        return;
    // At sample 0 the left neighbour is sample 3, which the unaligned load at x - 1 cannot supply.
    MinMaxAt(row, maxOut, minOut, 0, width);
    int32_t x = 1;
    for (; x + 5 <= width; x += 4) {
        const __m128 l = _mm_loadu_ps(row + x - 1);
        const __m128 c = _mm_loadu_ps(row + x);
        const __m128 r = _mm_loadu_ps(row + x + 1);
        _mm_storeu_ps(maxOut + x, _mm_max_ps(_mm_max_ps(l, c), r));
        _mm_storeu_ps(minOut + x, _mm_min_ps(_mm_min_ps(l, c), r));
    }
    for (; x < width; ++x)
        MinMaxAt(row, maxOut, minOut, x, width);
}

void ClampRowToNeighboursScalar(const float* row, const float* maxAbove, const float* minAbove,
                                const float* maxBelow, const float* minBelow, float* out, int32_t width)
{
    for (int32_t x = 0; x < width; ++x)
        ClampAt(row, maxAbove, minAbove, maxBelow, minBelow, out, x, width);
}

void ClampRowToNeighboursSSE2(const float* row, const float* maxAbove, const float* minAbove,
                              const float* maxBelow, const float* minBelow, float* out, int32_t width)
{
    if (width <= 0)
        return;
    ClampAt(row, maxAbove, minAbove, maxBelow, minBelow, out, 0, width);
    int32_t x = 1;
    for (; x + 5 <= width; x += 4) {
        const __m128 l = _mm_loadu_ps(row + x - 1);
        const __m128 r = _mm_loadu_ps(row + x + 1);
        // The nesting of the minima repeats ClampAt; all four extreme rows are read at the same x
        // as the row and need width samples each.
        const __m128 lo = _mm_min_ps(_mm_min_ps(l, r), _mm_min_ps(_mm_loadu_ps(minAbove + x), _mm_loadu_ps(minBelow + x)));
        const __m128 hi = _mm_max_ps(_mm_max_ps(l, r), _mm_max_ps(_mm_loadu_ps(maxAbove + x), _mm_loadu_ps(maxBelow + x)));
        _mm_storeu_ps(out + x, _mm_min_ps(_mm_max_ps(_mm_loadu_ps(row + x), lo), hi));
    }
    for (; x < width; ++x)
        ClampAt(row, maxAbove, minAbove, maxBelow, minBelow, out, x, width);
}

// The float filters in AVX2, eight samples a step: the SSE2 forms' operations at twice the
// width (no multiply-add: the target has none), the same scalar ends. Called only where the
// processor has AVX2.
#pragma GCC push_options
#pragma GCC target("avx2")

namespace {

// Stands inside the AVX2 target region because GCC can inline these intrinsics only into functions
// compiled for that target.
inline __m256 Median3w(__m256 a, __m256 b, __m256 c)
{
    return _mm256_max_ps(_mm256_min_ps(a, b), _mm256_min_ps(_mm256_max_ps(a, b), c));
}

inline __m256 MedianColumnsW(const float* row, int32_t stride, int32_t x)
{
    return Median3w(_mm256_loadu_ps(row + x - stride), _mm256_loadu_ps(row + x), _mm256_loadu_ps(row + x + stride));
}

inline __m256 SmoothColumnsW(const float* row, int32_t stride, int32_t x)
{
    const __m256 two = _mm256_set1_ps(2.0f);
    return _mm256_add_ps(_mm256_add_ps(_mm256_loadu_ps(row + x - stride), _mm256_mul_ps(two, _mm256_loadu_ps(row + x))),
                         _mm256_loadu_ps(row + x + stride));
}

}  // namespace

void SmoothRow3x3FloatAvx2(const float* row, float* out, int32_t stride, int32_t width)
{
    if (width <= 0)
        return;
    out[0] = SmoothAtF(row, stride, 0, width);
    const __m256 two = _mm256_set1_ps(2.0f);
    const __m256 sixteenth = _mm256_set1_ps(0.0625f);
    int32_t x = 1;
    // Eight floats a step need columns x - 1 to x + 8, so the bound equals that of the 16-bit SSE2
    // loops, and rows shorter than 10 samples are done entirely by the scalar helper.
    for (; x + 9 <= width; x += 8) {
        const __m256 s = SmoothColumnsW(row, stride, x);
        const __m256 left = SmoothColumnsW(row, stride, x - 1);
        const __m256 right = SmoothColumnsW(row, stride, x + 1);
        _mm256_storeu_ps(out + x,
                         _mm256_mul_ps(_mm256_add_ps(_mm256_add_ps(left, _mm256_mul_ps(two, s)), right), sixteenth));
    }
    for (; x < width; ++x)
        out[x] = SmoothAtF(row, stride, x, width);
}

void MedianRow3x3FloatAvx2(const float* row, float* out, int32_t stride, int32_t width)
{
    if (width <= 0)
        return;
    out[0] = MedianAtF(row, stride, 0, width);
    int32_t x = 1;
    for (; x + 9 <= width; x += 8) {
        const __m256 m = MedianColumnsW(row, stride, x);
        _mm256_storeu_ps(out + x,
                         Median3w(MedianColumnsW(row, stride, x - 1), m, MedianColumnsW(row, stride, x + 1)));
    }
    for (; x < width; ++x)
        out[x] = MedianAtF(row, stride, x, width);
}

void MinMaxRow3FloatAvx2(const float* row, float* maxOut, float* minOut, int32_t width)
{
    if (width <= 0)
        return;
    MinMaxAt(row, maxOut, minOut, 0, width);
    int32_t x = 1;
    for (; x + 9 <= width; x += 8) {
        const __m256 l = _mm256_loadu_ps(row + x - 1);
        const __m256 c = _mm256_loadu_ps(row + x);
        const __m256 r = _mm256_loadu_ps(row + x + 1);
        _mm256_storeu_ps(maxOut + x, _mm256_max_ps(_mm256_max_ps(l, c), r));
        _mm256_storeu_ps(minOut + x, _mm256_min_ps(_mm256_min_ps(l, c), r));
    }
    for (; x < width; ++x)
        MinMaxAt(row, maxOut, minOut, x, width);
}

void ClampRowToNeighboursAvx2(const float* row, const float* maxAbove, const float* minAbove,
                              const float* maxBelow, const float* minBelow, float* out, int32_t width)
{
    if (width <= 0)
        return;
    ClampAt(row, maxAbove, minAbove, maxBelow, minBelow, out, 0, width);
    int32_t x = 1;
    for (; x + 9 <= width; x += 8) {
        const __m256 l = _mm256_loadu_ps(row + x - 1);
        const __m256 r = _mm256_loadu_ps(row + x + 1);
        const __m256 lo = _mm256_min_ps(_mm256_min_ps(l, r),
                                        _mm256_min_ps(_mm256_loadu_ps(minAbove + x), _mm256_loadu_ps(minBelow + x)));
        const __m256 hi = _mm256_max_ps(_mm256_max_ps(l, r),
                                        _mm256_max_ps(_mm256_loadu_ps(maxAbove + x), _mm256_loadu_ps(maxBelow + x)));
        // The lower limit is applied first and the upper one second, as in ClampAt. For ordinary
        // numbers lo never exceeds hi, because both ranges include the left and right samples.
        _mm256_storeu_ps(out + x, _mm256_min_ps(_mm256_max_ps(_mm256_loadu_ps(row + x), lo), hi));
    }
    for (; x < width; ++x)
        ClampAt(row, maxAbove, minAbove, maxBelow, minBelow, out, x, width);
}

#pragma GCC pop_options
