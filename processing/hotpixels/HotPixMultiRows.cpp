// The first tests of the green and the red/blue pass of a four-shot image, a row at a time and
// eight pixels a vector. A pixel's four samples lie side by side in the image, so the rows are
// first split into planes of one shot and one column parity: a pass's pixels of a row are then
// consecutive in a plane, and so are their neighbours at the same offset. Every lane computes
// what the scalar test computes for its pixel, with the same operations in the same order.
#include "processing/hotpixels/HotPixKernelsPrivate.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <utility>

using namespace HotPix;

namespace {

// Sixteen pixels of four shots at a time into the eight planes of a row, planes[4 p + k] the
// samples of shot k at the columns of parity p: each 128-bit lane of a load holds two pixels,
// a permute gathers the even pixels into the low lanes and the odd ones into the high lanes,
// and three rounds of unpacking transpose the 8 x 4 samples of each lane.
__attribute__((target("avx2"))) void SplitRowAvx2(const uint16_t* row, int32_t width, uint16_t* const planes[8])
{
    int32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        const uint16_t* v = row + int64_t(x) * 4;
        __m256i b[4];
        for (int j = 0; j < 4; ++j)
            b[j] = _mm256_permute4x64_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + 16 * j)), 0xd8);
        const __m256i c0 = _mm256_unpacklo_epi16(b[0], b[1]), c1 = _mm256_unpackhi_epi16(b[0], b[1]);
        const __m256i c2 = _mm256_unpacklo_epi16(b[2], b[3]), c3 = _mm256_unpackhi_epi16(b[2], b[3]);
        const __m256i e0 = _mm256_unpacklo_epi16(c0, c1), e1 = _mm256_unpackhi_epi16(c0, c1);
        const __m256i f0 = _mm256_unpacklo_epi16(c2, c3), f1 = _mm256_unpackhi_epi16(c2, c3);
        const __m256i shots[4] = {_mm256_unpacklo_epi64(e0, f0), _mm256_unpackhi_epi64(e0, f0),
                                  _mm256_unpacklo_epi64(e1, f1), _mm256_unpackhi_epi64(e1, f1)};
        for (int k = 0; k < 4; ++k) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(planes[k] + x / 2), _mm256_castsi256_si128(shots[k]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(planes[4 + k] + x / 2), _mm256_extracti128_si256(shots[k], 1));
        }
    }
    for (; x < width; ++x)
        for (int k = 0; k < 4; ++k)
            planes[(x & 1) * 4 + k][x / 2] = row[int64_t(x) * 4 + k];
}

// Eight samples of a plane in 32-bit lanes.
__attribute__((target("avx2"))) __m256i Load8(const uint16_t* p)
{
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

__attribute__((target("avx2"))) __m256 SamplesPlusOne(const uint16_t* p)
{
    return _mm256_add_ps(_mm256_cvtepi32_ps(Load8(p)), _mm256_set1_ps(1.0f));
}

// lower < d < upper in every lane.
__attribute__((target("avx2"))) __m256i Inside8(__m256i d, __m256i lower, __m256i upper)
{
    return _mm256_and_si256(_mm256_cmpgt_epi32(d, lower), _mm256_cmpgt_epi32(upper, d));
}

// Lanes 4 h .. 4 h + 3 widened to double.
__attribute__((target("avx2"))) __m256d Half(__m256 v, int32_t h)
{
    return _mm256_cvtps_pd(h == 0 ? _mm256_castps256_ps128(v) : _mm256_extractf128_ps(v, 1));
}

// TruncToInt32 of four doubles: NaN gives 0, values beyond int32 its ends.
__attribute__((target("avx2"))) __m128i TruncToInt32x4(__m256d x)
{
    const __m256d clamped =
        _mm256_min_pd(_mm256_max_pd(x, _mm256_set1_pd(-2147483648.0)), _mm256_set1_pd(2147483647.0));
    return _mm256_cvttpd_epi32(_mm256_and_pd(clamped, _mm256_cmp_pd(x, x, _CMP_ORD_Q)));
}

// out[i] = (own[i] + 1) / (partner[i] + 1) in single precision for i in [0, count), eight at a
// time (up to seven past count): the divisions of the scalar shortcut, correctly rounded alike.
__attribute__((target("avx2"))) void DivideAvx2(const uint16_t* own, const uint16_t* partner, float* out, int32_t count)
{
    for (int32_t i = 0; i < count; i += 8)
        _mm256_storeu_ps(out + i, _mm256_div_ps(SamplesPlusOne(own + i), SamplesPlusOne(partner + i)));
}

// The planes and ratios one row of red/blue flags reads, for the pixels at index i of its
// planes: rows y - 2, y and y + 2 (index 0, 1, 2) at the row's column parity.
struct sRedBlueSources {
    const uint16_t* samples[3][4];
    const float* ratios[3][4][2];
};

// Within the margin of either edge (the scalar form's predicates, false for NaN), the edges as
// FloatBound gives them.
__attribute__((target("avx2"))) __m256 Unsure(__m256 r, __m256 hiUp, __m256 hiDown, __m256 loUp, __m256 loDown)
{
    return _mm256_or_ps(_mm256_and_ps(_mm256_cmp_ps(r, hiUp, _CMP_LE_OQ), _mm256_cmp_ps(r, hiDown, _CMP_GE_OQ)),
                        _mm256_and_ps(_mm256_cmp_ps(r, loUp, _CMP_LE_OQ), _mm256_cmp_ps(r, loDown, _CMP_GE_OQ)));
}

// The largest float at or below x or, with up, the smallest float at or above it, in each of
// four lanes; NaN stays NaN. A float r compares with a double x as with these: r > x exactly
// when r > down(x), r <= x when r <= down(x), r < x when r < up(x), r >= x when r >= up(x).
// The conversion rounds to nearest; where that passed x, one step along the floats goes back
// (the bits of a float order its magnitude): down takes 1 from the bits of a positive float and
// adds 1 to those of a negative one, up the other way round. Rounding keeps x's sign, so the
// nearest float is never a zero on the wrong side; infinity steps to the largest finite float.
template <bool up>
__attribute__((target("avx2"))) __m128 FloatBound(__m256d x)
{
    const __m128 f = _mm256_cvtpd_ps(x);
    const __m256d past = _mm256_cmp_pd(_mm256_cvtps_pd(f), x, up ? _CMP_LT_OQ : _CMP_GT_OQ);
    const __m128i passed = _mm256_castsi256_si128(
        _mm256_permutevar8x32_epi32(_mm256_castpd_si256(past), _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
    const __m128i bits = _mm_castps_si128(f), all = _mm_set1_epi32(-1);
    // negative: all ones in the lanes of negative floats; away: where the step leaves zero.
    const __m128i negative = _mm_srai_epi32(bits, 31);
    const __m128i away = up ? _mm_xor_si128(negative, all) : negative;
    const __m128i step = _mm_or_si128(_mm_and_si128(away, _mm_set1_epi32(1)), _mm_andnot_si128(away, all));
    return _mm_blendv_ps(f, _mm_castsi128_ps(_mm_add_epi32(bits, step)), _mm_castsi128_ps(passed));
}

// RedBlueMayBeHot of eight pixels a block, from index `from` of the planes: the neighbour test
// of RedBlueOpenShots4 on 32-bit lanes (one pixel a lane, one shot a pass), the mean of the 24
// neighbour ratios summed in the scalar form's order (four single-precision sums of six, then
// in double), and RatiosOutsideOrUnsure4's compares on the widened ratios.
__attribute__((target("avx2"))) void RedBlueFlagsAvx2(const sRedBlueSources& src, const sNeighbourGate& gate,
                                                      double least, int32_t from, int32_t blocks, uint8_t* flags)
{
    const __m256i zero = _mm256_setzero_si256(), all = _mm256_set1_epi32(-1);
    const __m256i bright = _mm256_set1_epi32(gate.brightThreshold), diff = _mm256_set1_epi32(gate.diffLevel);
    const __m256i minusDiff = _mm256_sub_epi32(zero, diff);
    const __m256i lower = _mm256_set1_epi32(gate.neighbourLower), upper = _mm256_set1_epi32(gate.neighbourUpper);
    const __m256d leastV = _mm256_set1_pd(least), bandFactor = _mm256_set1_pd(kRatioMargin * (1 + least));
    const __m256d count = _mm256_set1_pd(24);
    for (int32_t b = 0; b < blocks; ++b, flags += 8) {
        const int32_t i = from + 8 * b;
        uint32_t openBits[4];
        uint32_t anyOpen = 0;
        for (int32_t k = 0; k < 4; ++k) {
            const uint16_t* centre = src.samples[1][k] + i;
            const __m256i v = Load8(centre), left = Load8(centre - 1);
            const __m256i brighter = _mm256_and_si256(_mm256_cmpgt_epi32(v, left), _mm256_cmpgt_epi32(v, bright));
            __m256i kept = Inside8(_mm256_sub_epi32(v, left), minusDiff, diff);
            for (const auto& o : kRing8) {
                const __m256i n = Load8(src.samples[o[0] / 2 + 1][k] + i + o[1] / 2);
                kept = _mm256_or_si256(kept, Inside8(_mm256_sub_epi32(v, n), lower, upper));
            }
            const __m256i notKept = gate.twin ? all : _mm256_or_si256(brighter, _mm256_xor_si256(kept, all));
            const __m256i open = _mm256_andnot_si256(_mm256_cmpeq_epi32(v, zero), notKept);
            openBits[k] = uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(open)));
            anyOpen |= openBits[k];
        }
        if (anyOpen == 0) {
            std::memset(flags, 0, 8);
            continue;
        }
        // Ratio 2 j + w of the scalar form is that of neighbour j to its partner w; sum q takes
        // ratios q, q + 4, .. q + 20 in turn.
        __m256 sums[4];
        for (int32_t t = 0; t < 6; ++t)
            for (int32_t q = 0; q < 4; ++q) {
                const int32_t j = (4 * t + q) / 2, w = (4 * t + q) % 2;
                const sPartner& n = kNeighbours[j];
                const __m256 r = _mm256_loadu_ps(src.ratios[n.dy / 2 + 1][n.shot][w] + i + n.dx / 2);
                sums[q] = t == 0 ? r : _mm256_add_ps(sums[q], r);
            }
        // The edges in double, four pixels at a time, then as the floats that the single-
        // precision ratios compare with exactly as with the doubles (FloatBound).
        __m128 edges[4][2];  // hiUp (down), hiDown (up), loUp (down), loDown (up)
        for (int32_t h = 0; h < 2; ++h) {
            const __m256d m1 = _mm256_div_pd(
                _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(Half(sums[0], h), Half(sums[1], h)), Half(sums[2], h)),
                              Half(sums[3], h)),
                count);
            const __m256d spread = _mm256_mul_pd(leastV, m1), band = _mm256_mul_pd(bandFactor, m1);
            const __m256d hi = _mm256_add_pd(m1, spread), lo = _mm256_sub_pd(m1, spread);
            edges[0][h] = FloatBound<false>(_mm256_add_pd(hi, band));
            edges[1][h] = FloatBound<true>(_mm256_sub_pd(hi, band));
            edges[2][h] = FloatBound<false>(_mm256_add_pd(lo, band));
            edges[3][h] = FloatBound<true>(_mm256_sub_pd(lo, band));
        }
        const __m256 hiUp = _mm256_set_m128(edges[0][1], edges[0][0]);
        const __m256 hiDown = _mm256_set_m128(edges[1][1], edges[1][0]);
        const __m256 loUp = _mm256_set_m128(edges[2][1], edges[2][0]);
        const __m256 loDown = _mm256_set_m128(edges[3][1], edges[3][0]);
        uint32_t bits = 0;
        for (int32_t k = 0; k < 4; ++k) {
            if (openBits[k] == 0)
                continue;
            const __m256 t = _mm256_loadu_ps(src.ratios[1][k][0] + i);
            const __m256 u = _mm256_loadu_ps(src.ratios[1][k][1] + i);
            const __m256 high = _mm256_and_ps(_mm256_cmp_ps(t, hiUp, _CMP_GT_OQ), _mm256_cmp_ps(u, hiUp, _CMP_GT_OQ));
            const __m256 low =
                _mm256_and_ps(_mm256_cmp_ps(t, loDown, _CMP_LT_OQ), _mm256_cmp_ps(u, loDown, _CMP_LT_OQ));
            const __m256 unsure =
                _mm256_or_ps(Unsure(t, hiUp, hiDown, loUp, loDown), Unsure(u, hiUp, hiDown, loUp, loDown));
            const __m256 flagged = _mm256_or_ps(_mm256_or_ps(high, low), unsure);
            bits |= uint32_t(_mm256_movemask_ps(flagged)) & openBits[k];
        }
        for (int32_t n = 0; n < 8; ++n)
            flags[n] = uint8_t(bits >> n & 1);
    }
}

// The planes one row of green flags reads: the row's own at the green columns, and the rows
// above and below at the other parity, where the diagonal neighbours of the pixel at index i
// sit at index i + shift (dx -1) and the next (dx +1).
struct sGreenSources {
    const uint16_t* samples[4];
    const uint16_t* above[4];
    const uint16_t* below[4];
    int32_t shift;
};

// GreenOpenShots4 of eight unmarked green pixels a block, from index `from`: the sixteen
// diagonal samples summed in 32-bit lanes (exact), their mean's ratio band in double truncated
// as TruncToInt32 does, then the test of each shot on 32-bit lanes.
__attribute__((target("avx2"))) void GreenFlagsAvx2(const sGreenSources& src, const sGreenRowGate& gate, int32_t from,
                                                    int32_t blocks, uint8_t* flags)
{
    const __m256i zero = _mm256_setzero_si256(), all = _mm256_set1_epi32(-1);
    const __m256i bright = _mm256_set1_epi32(gate.brightThreshold), diff = _mm256_set1_epi32(gate.diffLevel);
    const __m256i minusDiff = _mm256_sub_epi32(zero, diff);
    const __m256d ratioLow = _mm256_set1_pd(gate.ratioLow), ratioHigh = _mm256_set1_pd(gate.ratioHigh);
    const __m256d sixteen = _mm256_set1_pd(16);
    for (int32_t b = 0; b < blocks; ++b, flags += 8) {
        const int32_t i = from + 8 * b, d = i + src.shift;
        __m256i low = zero, high = zero;
        if (gate.multiMean) {
            __m256i sum = zero;
            for (int32_t k = 0; k < 4; ++k) {
                sum = _mm256_add_epi32(sum, _mm256_add_epi32(Load8(src.above[k] + d), Load8(src.above[k] + d + 1)));
                sum = _mm256_add_epi32(sum, _mm256_add_epi32(Load8(src.below[k] + d), Load8(src.below[k] + d + 1)));
            }
            const __m128i halves[2] = {_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1)};
            __m128i lows[2], highs[2];
            for (int32_t h = 0; h < 2; ++h) {
                const __m256d m = _mm256_div_pd(_mm256_cvtepi32_pd(halves[h]), sixteen);
                lows[h] = TruncToInt32x4(_mm256_mul_pd(ratioLow, m));
                highs[h] = TruncToInt32x4(_mm256_mul_pd(ratioHigh, m));
            }
            low = _mm256_inserti128_si256(_mm256_castsi128_si256(lows[0]), lows[1], 1);
            high = _mm256_inserti128_si256(_mm256_castsi128_si256(highs[0]), highs[1], 1);
        }
        uint32_t bits = 0;
        for (int32_t k = 0; k < 4; ++k) {
            const __m256i v = Load8(src.samples[k] + i), left = Load8(src.samples[k] + i - 1);
            const __m256i brighter = _mm256_and_si256(_mm256_cmpgt_epi32(v, left), _mm256_cmpgt_epi32(v, bright));
            __m256i kept = zero;
            if (!gate.twin)
                kept = _mm256_andnot_si256(brighter, Inside8(_mm256_sub_epi32(v, left), minusDiff, diff));
            if (gate.multiMean)
                kept = _mm256_or_si256(kept, Inside8(v, low, high));
            const __m256i open = _mm256_andnot_si256(_mm256_or_si256(kept, _mm256_cmpeq_epi32(v, zero)), all);
            bits |= uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(open)));
        }
        for (int32_t n = 0; n < 8; ++n)
            flags[n] = uint8_t(bits >> n & 1);
    }
}

// The pixels of a pass in a row: at plane index 3 .. 3 + n - 1 of their parity, n those from
// column 6 or 7 up to width - 7; the vector blocks of eight reach one index either side.
int32_t VectorBlocks(int32_t width, int32_t firstX)
{
    return firstX > width - 7 ? 0 : ((width - 7 - firstX) / 2 + 1) / 8;
}

}  // namespace

namespace {

__attribute__((target("avx2"))) __m256i Zeros16(const uint16_t* p)
{
    return _mm256_cmpeq_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), _mm256_setzero_si256());
}

}  // namespace

// Four vectors a round, their compares merged before the one branch.
__attribute__((target("avx2"))) bool HotPix::HasZeroSampleAvx2(const uint16_t* v, int64_t n)
{
    int64_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m256i any = _mm256_or_si256(_mm256_or_si256(Zeros16(v + i), Zeros16(v + i + 16)),
                                            _mm256_or_si256(Zeros16(v + i + 32), Zeros16(v + i + 48)));
        if (!_mm256_testz_si256(any, any))
            return true;
    }
    return HasZeroSample(v + i, n - i);
}

__attribute__((target("avx2"))) void HotPix::FloatBounds4(const double x[4], float down[4], float up[4])
{
    const __m256d v = _mm256_loadu_pd(x);
    _mm_storeu_ps(down, FloatBound<false>(v));
    _mm_storeu_ps(up, FloatBound<true>(v));
}

bool CFourShotRows::Allowed()
{
    return __builtin_cpu_supports("avx2") && VectorCodeAllowed();
}

CFourShotRows::CFourShotRows(const uint16_t* image, int32_t width, int32_t height, bool horizontalFirst)
    : CFourShotRows([image, width](int32_t y) { return image + int64_t(y) * 4 * width; }, width, height,
                    horizontalFirst)
{
}

CFourShotRows::CFourShotRows(std::function<const uint16_t*(int32_t)> row, int32_t width, int32_t height,
                             bool horizontalFirst)
    : fRow(std::move(row)),
      fWidth(std::max(width, 0)),
      fHeight(std::max(height, 0)),
      fPlaneSize(int64_t(std::max(width, 0)) / 2 + 24),
      fPlanes(size_t(kPlaneRows * 8 * fPlaneSize), 0)
{
    for (int32_t k = 0; k < 4; ++k)
        for (int32_t w = 0; w < 2; ++w) {
            const sPartner& q = kPartners[horizontalFirst ? 1 : 0][k][w];
            fPartners[k][w][0] = q.shot, fPartners[k][w][1] = q.dy, fPartners[k][w][2] = q.dx;
        }
    std::fill(std::begin(fPlaneRow), std::end(fPlaneRow), -1);
    std::fill(std::begin(fRatioRow), std::end(fRatioRow), -1);
}

const uint16_t* CFourShotRows::Plane(int32_t y, int32_t parity, int32_t shot)
{
    const int32_t slot = y % kPlaneRows;
    if (fPlaneRow[slot] != y)
        Split(y);
    return fPlanes.data() + (int64_t(slot) * 8 + parity * 4 + shot) * fPlaneSize;
}

void CFourShotRows::Split(int32_t y)
{
    const int32_t slot = y % kPlaneRows;
    uint16_t* planes[8];
    for (int32_t p = 0; p < 8; ++p)
        planes[p] = fPlanes.data() + (int64_t(slot) * 8 + p) * fPlaneSize;
    SplitRowAvx2(fRow(y), fWidth, planes);
    fPlaneRow[slot] = y;
}

const float* CFourShotRows::Ratios(int32_t y, int32_t shot, int32_t which)
{
    const int32_t slot = y % kRatioRows;
    if (fRatioRow[slot] != y)
        Divide(y);
    return fRatios.data() + (int64_t(slot) * 8 + shot * 2 + which) * fPlaneSize;
}

// The ratios of the red and blue samples of row y at plane index 2 .. 3 + 8 blocks, those the
// blocks of its row and of the rows two above and below read.
void CFourShotRows::Divide(int32_t y)
{
    if (fRatios.empty())
        fRatios.assign(size_t(kRatioRows * 8 * fPlaneSize), 0.0f);
    const int32_t c = y & 1, slot = y % kRatioRows;
    const int32_t count = 3 + 8 * VectorBlocks(fWidth, 6 + c) + 1 - 2;
    for (int32_t k = 0; k < 4; ++k)
        for (int32_t w = 0; w < 2; ++w) {
            const int32_t shot = fPartners[k][w][0], dy = fPartners[k][w][1], dx = fPartners[k][w][2];
            // The partner of the sample at column c + 2 i sits at column c + 2 i + dx: plane
            // parity (c + dx) & 1, index i + floor((c + dx) / 2).
            const uint16_t* partner = Plane(y + dy, (c + dx) & 1, shot) + 2 + ((c + dx) >> 1);
            const uint16_t* own = Plane(y, c, k) + 2;
            float* out = fRatios.data() + (int64_t(slot) * 8 + k * 2 + w) * fPlaneSize + 2;
            DivideAvx2(own, partner, out, count);
        }
    fRatioRow[slot] = y;
}

int32_t CFourShotRows::RedBlueRow(int32_t y, const sNeighbourGate& gate, double least, uint8_t* flags)
{
    const int32_t c = y & 1;
    const int32_t blocks = VectorBlocks(fWidth, 6 + c);
    if (blocks == 0 || y < 6 || y > fHeight - 6 || !(least > 0))
        return 0;
    sRedBlueSources src;
    for (int32_t row = 0; row < 3; ++row)
        for (int32_t k = 0; k < 4; ++k)
            for (int32_t w = 0; w < 2; ++w)
                src.ratios[row][k][w] = Ratios(y + 2 * (row - 1), k, w);
    // Rows y - 3 .. y + 3 now hold their planes, each in a slot of its own.
    for (int32_t row = 0; row < 3; ++row)
        for (int32_t k = 0; k < 4; ++k)
            src.samples[row][k] = Plane(y + 2 * (row - 1), c, k);
    RedBlueFlagsAvx2(src, gate, least, 3, blocks, flags);
    return 8 * blocks;
}

int32_t CFourShotRows::GreenRow(int32_t y, const sGreenRowGate& gate, uint8_t* flags)
{
    // Green columns have parity 1 - c; their diagonal neighbours, at parity c, sit at index
    // i + floor((1 - c - 1) / 2) = i - c and the next.
    const int32_t c = y & 1;
    const int32_t blocks = VectorBlocks(fWidth, 7 - c);
    if (blocks == 0 || y < 6 || y > fHeight - 6)
        return 0;
    sGreenSources src;
    for (int32_t k = 0; k < 4; ++k) {
        src.samples[k] = Plane(y, 1 - c, k);
        src.above[k] = Plane(y - 1, c, k);
        src.below[k] = Plane(y + 1, c, k);
    }
    src.shift = -c;
    GreenFlagsAvx2(src, gate, 3, blocks, flags);
    return 8 * blocks;
}
