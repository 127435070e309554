// The AVX2 forms of CGradientInterpolateSSE2's green, opposite and finishing rows, sixteen
// pixels (eight column pairs) a step, of its refinement and of the edge weights' attenuation,
// eight pixels a step: lane for lane the SSE4.1 kernels' (and the plain attenuation's)
// operations in the same order, so that both give the same bits. The reciprocal estimate is
// the same instruction at either width. The unit is built without fused multiply-adds (see
// CMakeLists.txt). Everything below the processor check builds for AVX2 (the lambdas too);
// CGradientInterpolateSSE2 calls it only where the processor has it and vector code is
// allowed.

#include "processing/demosaic_interp/GradientInterpolateSSE2.h"

#include <immintrin.h>

#include <cstdint>

bool CGradientInterpolateSSE2::HasAvx2Kernels()
{
    static const bool have = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return have;
}

#pragma GCC push_options
#pragma GCC target("avx2")

#define LG_AVX2_INLINE inline __attribute__((always_inline))

namespace {

/// Sixteen floats from p split into the even and the odd columns (eight column pairs, in order).
struct sSplit8 {
    __m256 even, odd;
};

LG_AVX2_INLINE sSplit8 Split(const float* p)
{
    const __m256 a = _mm256_loadu_ps(p), b = _mm256_loadu_ps(p + 8);
    // The in-lane shuffles give the pairs of a and b interleaved by 128-bit lane; the
    // permute puts a's before b's.
    const __m256 even = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    const __m256 odd = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    return {_mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(even), 0xD8)),
            _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(odd), 0xD8))};
}

LG_AVX2_INLINE void Merge(float* p, __m256 even, __m256 odd)
{
    const __m256 lo = _mm256_unpacklo_ps(even, odd), hi = _mm256_unpackhi_ps(even, odd);
    _mm256_storeu_ps(p, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(p + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
}

LG_AVX2_INLINE __m256 Abs(__m256 v) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v); }

// The SSE comparisons by their predicates: cmplt LT_OS, cmpgt GT_OS, cmpge GE_OS, cmpeq
// EQ_OQ, cmpneq NEQ_UQ.
LG_AVX2_INLINE __m256 Lt(__m256 a, __m256 b) { return _mm256_cmp_ps(a, b, _CMP_LT_OS); }
LG_AVX2_INLINE __m256 Gt(__m256 a, __m256 b) { return _mm256_cmp_ps(a, b, _CMP_GT_OS); }
LG_AVX2_INLINE __m256 Ge(__m256 a, __m256 b) { return _mm256_cmp_ps(a, b, _CMP_GE_OS); }

LG_AVX2_INLINE __m256 ClampRatio(__m256 x, __m256 y, __m256 z)
{
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 lo = _mm256_min_ps(_mm256_min_ps(y, z), one);
    const __m256 hi = _mm256_max_ps(_mm256_max_ps(y, z), one);
    return _mm256_min_ps(_mm256_max_ps(x, lo), hi);
}

/// 1 / n for counts 1 to 8, else 0.
LG_AVX2_INLINE __m256 CountFactorV(__m256i n)
{
    static const float kFactor[9] = {0.0f, 1.0f, 0.5f, 1.0f / 3, 0.25f, 0.2f, 1.0f / 6, 1.0f / 7, 0.125f};
    __m256 f = _mm256_setzero_ps();
    for (int j = 1; j <= 8; ++j)
        f = _mm256_or_ps(f, _mm256_and_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(n, _mm256_set1_epi32(j))),
                                          _mm256_set1_ps(kFactor[j])));
    return f;
}

/// The lanes of one colour's sites (even or odd 16-bit lanes), sign-extended to 32 bits.
LG_AVX2_INLINE __m256i SiteLanes(__m256i v, bool even)
{
    return even ? _mm256_srai_epi32(_mm256_slli_epi32(v, 16), 16) : _mm256_srai_epi32(v, 16);
}

/// a / b, 0 where b is 0.
LG_AVX2_INLINE __m256 Div0(__m256 a, __m256 b)
{
    return _mm256_and_ps(_mm256_div_ps(a, b), _mm256_cmp_ps(b, _mm256_setzero_ps(), _CMP_NEQ_UQ));
}

/// Mask of the lanes whose direction word has bit d.
LG_AVX2_INLINE __m256 HasBit(__m256i word, int d)
{
    const __m256i bit = _mm256_set1_epi32(1 << d);
    return _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(word, bit), bit));
}

/// Over the directions of word, the mean of the pair estimates c (x_a w_b + x_b w_a) /
/// (g_a w_b + g_b w_a + 1), w = |c - g| + 1.
LG_AVX2_INLINE __m256 MeanOfPairs(__m256i word, const int pairs[8][2], __m256 c, const __m256 x[4], const __m256 g[4])
{
    const __m256 one = _mm256_set1_ps(1.0f);
    __m256 w[4];
    for (int n = 0; n < 4; ++n)
        w[n] = _mm256_add_ps(Abs(_mm256_sub_ps(c, g[n])), one);
    __m256 sum = _mm256_setzero_ps();
    for (int d = 0; d < 8; ++d) {
        const int p = pairs[d][0], q = pairs[d][1];
        const __m256 num = _mm256_mul_ps(c, _mm256_add_ps(_mm256_mul_ps(x[p], w[q]), _mm256_mul_ps(x[q], w[p])));
        const __m256 den = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(g[p], w[q]), _mm256_mul_ps(g[q], w[p])), one);
        sum = _mm256_add_ps(sum, _mm256_and_ps(_mm256_div_ps(num, den), HasBit(word, d)));
    }
    const __m256i n = _mm256_and_si256(_mm256_srli_epi32(word, 8), _mm256_set1_epi32(0x0F));
    return _mm256_mul_ps(sum, CountFactorV(n));
}

LG_AVX2_INLINE __m256i AbsDiff(__m256i a, __m256i b)
{
    return _mm256_sub_epi16(_mm256_max_epi16(a, b), _mm256_min_epi16(a, b));
}
LG_AVX2_INLINE __m256i Sat(__m256i a, __m256i b) { return _mm256_adds_epi16(a, b); }

/// The shifted samples of the 5 x 5 neighbourhood of a block of sixteen pixels.
struct sShifted {
    __m256i p[5][5], q[5][5];
    LG_AVX2_INLINE sShifted(const int16_t* detail, const uint16_t* mosaic, int64_t W)
    {
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx) {
                p[dy + 2][dx + 2] =
                    _mm256_srai_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(detail + dy * W + dx)), 2);
                q[dy + 2][dx + 2] =
                    _mm256_srli_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(mosaic + dy * W + dx)), 3);
            }
    }
    LG_AVX2_INLINE __m256i P(int dx, int dy) const { return p[dy + 2][dx + 2]; }
    LG_AVX2_INLINE __m256i Q(int dx, int dy) const { return q[dy + 2][dx + 2]; }
};

constexpr int kUx[8] = {0, 1, 0, -1, 1, 1, -1, -1};
constexpr int kUy[8] = {-1, 0, 1, 0, -1, 1, 1, -1};

LG_AVX2_INLINE void BlockSums(const sShifted& s, __m256i greenLanes, __m256i a[8], __m256i b[8])
{
    for (int d = 0; d < 4; ++d) {
        const int ux = kUx[d], uy = kUy[d];
        const int vx = uy != 0 ? 1 : 0, vy = uy != 0 ? 0 : 1;
        auto L = [&](int ox, int oy) {
            __m256i t = AbsDiff(s.P(ox - ux, oy - uy), s.P(ox, oy));
            t = Sat(t, AbsDiff(s.P(ox, oy), s.P(ox + ux, oy + uy)));
            return Sat(t, AbsDiff(s.P(ox + ux, oy + uy), s.P(ox + 2 * ux, oy + 2 * uy)));
        };
        a[d] = Sat(L(0, 0), _mm256_srai_epi16(Sat(L(vx, vy), L(-vx, -vy)), 1));
        auto L2 = [&](int ox, int oy) {
            return Sat(AbsDiff(s.Q(ox, oy), s.Q(ox + 2 * ux, oy + 2 * uy)),
                       AbsDiff(s.Q(ox - ux, oy - uy), s.Q(ox + ux, oy + uy)));
        };
        b[d] = Sat(L2(0, 0), _mm256_srai_epi16(Sat(L2(vx, vy), L2(-vx, -vy)), 1));
    }
    for (int d = 4; d < 8; ++d) {
        const int sx = kUx[d], sy = kUy[d];
        __m256i t = AbsDiff(s.P(-sx, -sy), s.P(0, 0));
        t = Sat(t, AbsDiff(s.P(0, 0), s.P(sx, sy)));
        t = Sat(t, AbsDiff(s.P(sx, sy), s.P(2 * sx, 2 * sy)));
        t = Sat(t, AbsDiff(s.P(-sx, 0), s.P(0, sy)));
        t = Sat(t, AbsDiff(s.P(0, -sy), s.P(sx, 0)));
        t = Sat(t, _mm256_srai_epi16(AbsDiff(s.P(0, sy), s.P(sx, 2 * sy)), 1));
        a[d] = Sat(t, _mm256_srai_epi16(AbsDiff(s.P(sx, 0), s.P(2 * sx, sy)), 1));
        __m256i u = AbsDiff(s.Q(0, 0), s.Q(2 * sx, 2 * sy));
        u = Sat(u, AbsDiff(s.Q(-sx, -sy), s.Q(sx, sy)));
        __m256i site = Sat(u, AbsDiff(s.Q(-sx, 0), s.Q(0, sy)));
        site = Sat(site, AbsDiff(s.Q(0, sy), s.Q(sx, 2 * sy)));
        site = Sat(site, AbsDiff(s.Q(0, -sy), s.Q(sx, 0)));
        site = Sat(site, AbsDiff(s.Q(sx, 0), s.Q(2 * sx, sy)));
        __m256i green = Sat(u, AbsDiff(s.Q(-sx, 0), s.Q(sx, 2 * sy)));
        green = Sat(green, AbsDiff(s.Q(0, -sy), s.Q(2 * sx, sy)));
        b[d] = _mm256_blendv_epi8(site, green, greenLanes);
    }
}

LG_AVX2_INLINE void Thresholds(const __m256i a[8], const __m256i b[8], int16_t floorA, int16_t floorB, __m256i& tA,
                               __m256i& tB)
{
    __m256i loA = a[0], hiA = a[0], loB = b[0], hiB = b[0];
    for (int d = 1; d < 8; ++d) {
        loA = _mm256_min_epi16(loA, a[d]);
        hiA = _mm256_max_epi16(hiA, a[d]);
        loB = _mm256_min_epi16(loB, b[d]);
        hiB = _mm256_max_epi16(hiB, b[d]);
    }
    const __m256i three = _mm256_set1_epi16(3), eight = _mm256_set1_epi16(8);
    const __m256i dA = _mm256_sub_epi16(_mm256_srai_epi16(hiA, 1), _mm256_srai_epi16(loA, 1));
    tA = _mm256_subs_epi16(
        _mm256_adds_epi16(_mm256_mullo_epi16(three, _mm256_srai_epi16(loA, 1)), _mm256_srai_epi16(dA, 2)),
        _mm256_srai_epi16(dA, 4));
    tA = _mm256_max_epi16(_mm256_max_epi16(tA, eight), _mm256_set1_epi16(floorA));
    const __m256i dB = _mm256_sub_epi16(_mm256_srai_epi16(hiB, 1), _mm256_srai_epi16(loB, 1));
    tB = _mm256_adds_epi16(_mm256_mullo_epi16(three, _mm256_srai_epi16(loB, 1)), dB);
    tB = _mm256_max_epi16(_mm256_max_epi16(tB, eight), _mm256_set1_epi16(floorB));
}

}  // namespace

int32_t CGradientInterpolateSSE2::GreenRowAvx2(int32_t i, const uint16_t* mosaic, int32_t width,
                                                       bool redRow)
{
    const int64_t W = fWidth;
    const float* M = fMosaicF.get();
    const float* site = fRatioSite.get();
    const float* rv = fRatioV.get();
    const float* rh = fRatioH.get();
    // Green sites: the odd columns of a red row (the high halves of the 32-bit lanes), the
    // even ones of a blue row.
    const __m256i greenLanes = _mm256_set1_epi32(redRow ? int32_t(0xFFFF0000u) : 0x0000FFFF);
    const __m256i one16 = _mm256_set1_epi16(1);
    const int64_t leftOffset = redRow ? -2 : 0, rightOffset = redRow ? 0 : 2;
    auto component = [redRow](const sSplit8& s) { return redRow ? s.odd : s.even; };
    const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f), half = _mm256_set1_ps(0.5f);
    int32_t x0 = 0;
    for (; x0 + 16 <= width; x0 += 16) {
        const int64_t at = i * W + x0;
        const sShifted shifted(fBayerFilt2.get() + at, mosaic + at, W);
        __m256i a[8], b[8];
        BlockSums(shifted, greenLanes, a, b);
        __m256i tA, tB;
        Thresholds(a, b, fThresholdFloor, fThresholdFloor2, tA, tB);
        __m256i bits = _mm256_setzero_si256(), bitsA = _mm256_setzero_si256();
        __m256i count = _mm256_setzero_si256(), countA = _mm256_setzero_si256();
        __m256i chosen[8];
        for (int d = 0; d < 8; ++d) {
            const __m256i belowA = _mm256_cmpgt_epi16(tA, a[d]);
            chosen[d] = _mm256_and_si256(belowA, _mm256_cmpgt_epi16(tB, b[d]));
            const __m256i bit = _mm256_set1_epi16(int16_t(1 << d));
            bits = _mm256_or_si256(bits, _mm256_and_si256(chosen[d], bit));
            bitsA = _mm256_or_si256(bitsA, _mm256_and_si256(belowA, bit));
            count = _mm256_add_epi16(count, _mm256_and_si256(chosen[d], one16));
            countA = _mm256_add_epi16(countA, _mm256_and_si256(belowA, one16));
        }
        // Green sites: the chosen bits, else the set-A bits, else all eight.
        const __m256i zero16 = _mm256_setzero_si256();
        const __m256i useA = _mm256_cmpeq_epi16(bits, zero16);
        __m256i gBits = _mm256_blendv_epi8(bits, bitsA, useA);
        __m256i gCount = _mm256_blendv_epi8(count, countA, useA);
        const __m256i gNone = _mm256_cmpeq_epi16(gBits, zero16);
        gBits = _mm256_blendv_epi8(gBits, _mm256_set1_epi16(0xFF), gNone);
        gCount = _mm256_blendv_epi8(gCount, _mm256_set1_epi16(8), gNone);
        const __m256i greenWords = _mm256_or_si256(gBits, _mm256_slli_epi16(gCount, 8));

        // Red or blue sites, eight lanes of 32 bits.
        const bool even = redRow;
        __m256i a32[8];
        __m256 chosenF[8];
        for (int d = 0; d < 8; ++d) {
            a32[d] = SiteLanes(a[d], even);
            chosenF[d] = _mm256_castsi256_ps(SiteLanes(chosen[d], even));
        }
        const __m256i bits32 = SiteLanes(bits, even), n32 = SiteLanes(count, even);
        const int64_t k0 = x0 / 2;
        const sSplit8 row = Split(M + at);
        const __m256 v = redRow ? row.even : row.odd;
        __m256 card[4];
        card[0] = _mm256_loadu_ps(rv + (i - 1) * W + k0);
        card[2] = _mm256_loadu_ps(rv + (i + 1) * W + k0);
        card[1] = _mm256_loadu_ps(rh + i * W + k0 + (redRow ? 0 : 1));
        card[3] = _mm256_loadu_ps(rh + i * W + k0 - (redRow ? 1 : 0));
        const __m256 own = _mm256_loadu_ps(site + i * W + k0);
        const int64_t kl = redRow ? k0 - 1 : k0, kr = redRow ? k0 : k0 + 1;
        const __m256 sNE = _mm256_loadu_ps(site + (i - 1) * W + kr), sSE = _mm256_loadu_ps(site + (i + 1) * W + kr);
        const __m256 sSW = _mm256_loadu_ps(site + (i + 1) * W + kl), sNW = _mm256_loadu_ps(site + (i - 1) * W + kl);
        const __m256 tNE = _mm256_loadu_ps(site + (i - 2) * W + k0 + 1);
        const __m256 tSE = _mm256_loadu_ps(site + (i + 2) * W + k0 + 1);
        const __m256 tSW = _mm256_loadu_ps(site + (i + 2) * W + k0 - 1);
        const __m256 tNW = _mm256_loadu_ps(site + (i - 2) * W + k0 - 1);
        const __m256 bNE = component(Split(M + at - W + rightOffset));
        const __m256 bSE = component(Split(M + at + W + rightOffset));
        const __m256 bSW = component(Split(M + at + W + leftOffset));
        const __m256 bNW = component(Split(M + at - W + leftOffset));
        __m256 e[8];
        for (int d = 0; d < 4; ++d)
            e[d] = _mm256_mul_ps(v, card[d]);
        const __m256 quarter = _mm256_set1_ps(0.25f);
        const __m256 m1 = _mm256_mul_ps(_mm256_add_ps(bNE, bSW), half);
        const __m256 keepA = Ge(_mm256_mul_ps(m1, quarter),
                                _mm256_min_ps(Abs(_mm256_sub_ps(m1, bSE)), Abs(_mm256_sub_ps(m1, bNW))));
        const __m256 rA = _mm256_blendv_ps(ClampRatio(own, tNW, tSE), own, keepA);
        const __m256 m2 = _mm256_mul_ps(_mm256_add_ps(bNW, bSE), half);
        const __m256 keepB = Ge(_mm256_mul_ps(m2, quarter),
                                _mm256_min_ps(Abs(_mm256_sub_ps(m2, bNE)), Abs(_mm256_sub_ps(m2, bSW))));
        const __m256 rB = _mm256_blendv_ps(ClampRatio(own, tNE, tSW), own, keepB);
        e[4] = _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(ClampRatio(sNE, sNW, sSE), bNE), _mm256_mul_ps(rA, v)), half);
        e[5] = _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(ClampRatio(sSE, sNE, sSW), bSE), _mm256_mul_ps(rB, v)), half);
        e[6] = _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(ClampRatio(sSW, sNW, sSE), bSW), _mm256_mul_ps(rA, v)), half);
        e[7] = _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(ClampRatio(sNW, sNE, sSW), bNW), _mm256_mul_ps(rB, v)), half);

        __m256 sumAll = zero, sum = zero;
        __m256 hi = _mm256_set1_ps(-__builtin_inff()), lo = _mm256_set1_ps(__builtin_inff());
        __m256i maxA = _mm256_setzero_si256();
        for (int d = 0; d < 8; ++d) {
            sumAll = _mm256_add_ps(sumAll, e[d]);
            sum = _mm256_add_ps(sum, _mm256_and_ps(e[d], chosenF[d]));
            hi = _mm256_blendv_ps(hi, _mm256_max_ps(hi, e[d]), chosenF[d]);
            lo = _mm256_blendv_ps(lo, _mm256_min_ps(lo, e[d]), chosenF[d]);
            maxA = _mm256_blendv_epi8(maxA, _mm256_max_epi32(maxA, a32[d]), _mm256_castps_si256(chosenF[d]));
        }
        const __m256i minCardinal =
            _mm256_min_epi32(_mm256_min_epi32(a32[0], a32[1]), _mm256_min_epi32(a32[2], a32[3]));
        const __m256i minDiagonal =
            _mm256_min_epi32(_mm256_min_epi32(a32[4], a32[5]), _mm256_min_epi32(a32[6], a32[7]));
        const __m256 separated =
            _mm256_or_ps(Lt(_mm256_max_ps(card[0], card[2]), _mm256_min_ps(card[1], card[3])),
                         Gt(_mm256_min_ps(card[0], card[2]), _mm256_max_ps(card[1], card[3])));
        const __m256 axisSum = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(card[0], card[2]), card[1]), card[3]);
        const __m256 spread =
            Gt(_mm256_sub_ps(hi, lo), _mm256_mul_ps(_mm256_set1_ps(0.25650555f), _mm256_add_ps(hi, lo)));
        const __m256i axes = _mm256_set1_epi32(0x0F);
        __m256i singleI = _mm256_and_si256(_mm256_cmpgt_epi32(n32, _mm256_set1_epi32(2)),
                                           _mm256_cmpgt_epi32(_mm256_set1_epi32(6), n32));
        singleI = _mm256_and_si256(singleI, _mm256_cmpeq_epi32(_mm256_and_si256(bits32, axes), axes));
        singleI = _mm256_and_si256(singleI, _mm256_cmpgt_epi32(minDiagonal, minCardinal));
        singleI = _mm256_and_si256(singleI, _mm256_cmpgt_epi32(minCardinal, _mm256_srai_epi32(maxA, 1)));
        __m256 single = _mm256_and_ps(_mm256_castsi256_ps(singleI), separated);
        single = _mm256_and_ps(single, _mm256_and_ps(Ge(axisSum, one), spread));

        static constexpr int kRed[4] = {0, 2, 1, 3}, kBlue[4] = {0, 2, 3, 1};
        const int* order = redRow ? kRed : kBlue;
        __m256 best = e[order[0]];
        __m256i bestBit = _mm256_set1_epi32(1 << order[0]);
        for (int j = 1; j < 4; ++j) {
            const __m256 closer = Lt(Abs(_mm256_sub_ps(e[order[j]], v)), Abs(_mm256_sub_ps(best, v)));
            best = _mm256_blendv_ps(best, e[order[j]], closer);
            bestBit = _mm256_blendv_epi8(bestBit, _mm256_set1_epi32(1 << order[j]), _mm256_castps_si256(closer));
        }
        const __m256i noneI = _mm256_cmpeq_epi32(n32, _mm256_setzero_si256());
        const __m256 none = _mm256_castsi256_ps(noneI);
        __m256 green = _mm256_blendv_ps(_mm256_mul_ps(sum, CountFactorV(n32)),
                                        _mm256_mul_ps(sumAll, _mm256_set1_ps(0.125f)), none);
        green = _mm256_blendv_ps(green, best, single);
        __m256i word = _mm256_blendv_epi8(_mm256_or_si256(bits32, _mm256_slli_epi32(n32, 8)),
                                          _mm256_set1_epi32(0x08FF), noneI);
        word = _mm256_blendv_epi8(word, _mm256_or_si256(bestBit, _mm256_set1_epi32(0x100)),
                                  _mm256_castps_si256(single));

        __m256i words;
        if (redRow) {
            Merge(fGreenF.get() + at, green, row.odd);
            words = _mm256_blend_epi16(_mm256_and_si256(word, _mm256_set1_epi32(0xFFFF)), greenWords, 0xAA);
        } else {
            Merge(fGreenF.get() + at, row.even, green);
            words = _mm256_blend_epi16(_mm256_slli_epi32(word, 16), greenWords, 0x55);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(fDirections.get() + at), words);
    }
    return x0;
}

int32_t CGradientInterpolateSSE2::RefineChromaAvx2(int32_t y, int32_t x0, int32_t count)
{
    const int64_t W = fWidth;
    const float* lum = fLumF.get();
    const float* fy = fLumFiltF.get();
    const float* fr = fChromaRFiltF.get();
    const float* fb = fChromaBFiltF.get();
    const int64_t pairs[4][2] = {{-1, 1}, {-W, W}, {-W - 1, W + 1}, {-W + 1, W - 1}};
    static constexpr int kRefinePair[8] = {0, 1, 0, 1, 2, 3, 2, 3};
    const __m256 one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f), zero = _mm256_setzero_ps();
    int32_t x = x0;
    for (; x + 8 <= x0 + count; x += 8) {
        const int64_t at = y * W + x;
        const __m256 Y = _mm256_add_ps(_mm256_loadu_ps(lum + at), one);
        const __m256 cR = _mm256_loadu_ps(fChromaRF.get() + at), cB = _mm256_loadu_ps(fChromaBF.get() + at);
        __m256 rP[4], bP[4], tP[4];
        for (int p = 0; p < 4; ++p) {
            const int64_t p1 = at + pairs[p][0], p2 = at + pairs[p][1];
            const __m256 fy1 = _mm256_loadu_ps(fy + p1), fy2 = _mm256_loadu_ps(fy + p2);
            const __m256 fr1 = _mm256_loadu_ps(fr + p1), fr2 = _mm256_loadu_ps(fr + p2);
            const __m256 fb1 = _mm256_loadu_ps(fb + p1), fb2 = _mm256_loadu_ps(fb + p2);
            const __m256 e1 = _mm256_add_ps(
                _mm256_add_ps(_mm256_add_ps(Abs(_mm256_sub_ps(Y, fy1)), Abs(_mm256_sub_ps(cR, fr1))),
                              Abs(_mm256_sub_ps(cB, fb1))),
                one);
            const __m256 e2 = _mm256_add_ps(
                _mm256_add_ps(_mm256_add_ps(Abs(_mm256_sub_ps(Y, fy2)), Abs(_mm256_sub_ps(cR, fr2))),
                              Abs(_mm256_sub_ps(cB, fb2))),
                one);
            const __m256 k = _mm256_rcp_ps(_mm256_add_ps(e1, e2));
            const __m256 yy = _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(fy2, e1), _mm256_mul_ps(fy1, e2)), k);
            const __m256 t = _mm256_min_ps(
                Div0(_mm256_mul_ps(two, Abs(_mm256_sub_ps(Y, yy))), _mm256_add_ps(yy, Y)), one);
            const __m256 keep = _mm256_sub_ps(one, t);
            rP[p] = _mm256_add_ps(
                _mm256_mul_ps(cR, keep),
                _mm256_mul_ps(_mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(fr2, e1), _mm256_mul_ps(fr1, e2)), k), t));
            bP[p] = _mm256_add_ps(
                _mm256_mul_ps(cB, keep),
                _mm256_mul_ps(_mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(fb2, e1), _mm256_mul_ps(fb1, e2)), k), t));
            tP[p] = t;
        }
        const __m256i word =
            _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(fDirections.get() + at)));
        __m256 sR = zero, sB = zero, sT = zero;
        for (int d = 0; d < 8; ++d) {
            const __m256 m = HasBit(word, d);
            const int p = kRefinePair[d];
            sR = _mm256_add_ps(sR, _mm256_and_ps(rP[p], m));
            sB = _mm256_add_ps(sB, _mm256_and_ps(bP[p], m));
            sT = _mm256_add_ps(sT, _mm256_and_ps(tP[p], m));
        }
        const __m256 f = CountFactorV(_mm256_and_si256(_mm256_srli_epi32(word, 8), _mm256_set1_epi32(0x0F)));
        const __m256 tMin = _mm256_min_ps(_mm256_min_ps(tP[0], tP[1]), _mm256_min_ps(tP[2], tP[3]));
        const __m256 fyc = _mm256_loadu_ps(fy + at);
        const __m256 w = _mm256_min_ps(
            _mm256_max_ps(_mm256_sub_ps(one, _mm256_div_ps(_mm256_mul_ps(fyc, tMin), _mm256_set1_ps(16384.0f))), zero),
            one);
        const __m256 r = _mm256_mul_ps(_mm256_mul_ps(sR, f), w), b = _mm256_mul_ps(_mm256_mul_ps(sB, f), w);
        const __m256 frc = _mm256_loadu_ps(fr + at), fbc = _mm256_loadu_ps(fb + at);
        const __m256 filtered = Lt(_mm256_add_ps(Abs(frc), Abs(fbc)), _mm256_add_ps(Abs(r), Abs(b)));
        _mm256_storeu_ps(fChromaRF.get() + at, _mm256_blendv_ps(r, frc, filtered));
        _mm256_storeu_ps(fChromaBF.get() + at, _mm256_blendv_ps(b, fbc, filtered));
        _mm256_storeu_ps(fEdgeWeightF.get() + at, _mm256_mul_ps(_mm256_mul_ps(sT, f), _mm256_set1_ps(16384.0f)));
    }
    return x - x0;
}

int32_t CGradientInterpolateSSE2::FinishRowAvx2(int32_t i, int32_t width, bool redRow)
{
    const int64_t W = fWidth;
    float* R = fRedF.get();
    float* G = fGreenF.get();
    float* B = fBlueF.get();
    // Neighbours N, S, W, E of the green sites (odd columns of a red row, even ones of a blue).
    static constexpr int kPairs[8][2] = {{0, 1}, {2, 3}, {0, 1}, {2, 3}, {0, 3}, {3, 1}, {1, 2}, {2, 0}};
    const int64_t westOffset = redRow ? 0 : -2, eastOffset = redRow ? 2 : 0;
    auto green = [redRow](const sSplit8& s) { return redRow ? s.odd : s.even; };
    auto other = [redRow](const sSplit8& s) { return redRow ? s.even : s.odd; };
    const __m256 zero = _mm256_setzero_ps(), top = _mm256_set1_ps(65535.0f), one = _mm256_set1_ps(1.0f);
    int32_t x0 = 8;
    for (; x0 + 16 <= width - 8; x0 += 16) {
        const int64_t at = i * W + x0;
        const __m256 c = green(Split(G + at));
        __m256 reds[4], blues[4], greens[4];
        for (int n = 0; n < 2; ++n) {
            const int64_t o = n == 0 ? -W : W;
            reds[n] = green(Split(R + at + o));
            blues[n] = green(Split(B + at + o));
            greens[n] = green(Split(G + at + o));
        }
        for (int n = 2; n < 4; ++n) {
            const int64_t o = n == 2 ? westOffset : eastOffset;
            reds[n] = other(Split(R + at + o));
            blues[n] = other(Split(B + at + o));
            greens[n] = other(Split(G + at + o));
        }
        const __m256i word =
            SiteLanes(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(fDirections.get() + at)), !redRow);
        const __m256 r = MeanOfPairs(word, kPairs, c, reds, greens);
        const __m256 b = MeanOfPairs(word, kPairs, c, blues, greens);
        const sSplit8 rowR = Split(R + at), rowB = Split(B + at);
        if (redRow) {
            Merge(R + at, rowR.even, r);
            Merge(B + at, rowB.even, b);
        } else {
            Merge(R + at, r, rowR.odd);
            Merge(B + at, b, rowB.odd);
        }
        for (int64_t h = at; h < at + 16; h += 8) {
            const __m256 rr = _mm256_min_ps(_mm256_max_ps(_mm256_loadu_ps(R + h), zero), top);
            const __m256 gg = _mm256_min_ps(_mm256_max_ps(_mm256_loadu_ps(G + h), zero), top);
            const __m256 bb = _mm256_min_ps(_mm256_max_ps(_mm256_loadu_ps(B + h), zero), top);
            const __m256 L = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(rr, _mm256_add_ps(gg, gg)), bb), one);
            const __m256 s = _mm256_mul_ps(_mm256_rcp_ps(L), _mm256_set1_ps(32767.0f));
            _mm256_storeu_ps(fLumF.get() + h, _mm256_mul_ps(L, _mm256_set1_ps(0.25f)));
            _mm256_storeu_ps(fChromaRF.get() + h, _mm256_mul_ps(_mm256_sub_ps(rr, gg), s));
            _mm256_storeu_ps(fChromaBF.get() + h, _mm256_mul_ps(_mm256_sub_ps(bb, gg), s));
        }
    }
    return x0;
}

int32_t CGradientInterpolateOptimized::AttenuateRowAvx2(int32_t y, int32_t w)
{
    // The plain loop's sums add only the chosen directions' differences; here the others add
    // +0, which leaves every sum as it was (a sum starting at +0 is never -0).
    static constexpr int kDx[8] = {0, 1, 0, -1, 1, 1, -1, -1};
    static constexpr int kDy[8] = {-1, 0, 1, 0, -1, 1, 1, -1};
    const int64_t W = fWidth;
    const float* planes[3] = {fLumF.get(), fChromaRF.get(), fChromaBF.get()};
    const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
    int32_t x = 16;
    for (; x + 8 <= w - 16; x += 8) {
        const int64_t i = y * W + x;
        const __m256i word =
            _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(fDirections.get() + i)));
        __m256 d[3] = {zero, zero, zero};
        __m256 centre[3];
        for (int p = 0; p < 3; ++p)
            centre[p] = _mm256_loadu_ps(planes[p] + i);
        for (int k = 0; k < 8; ++k) {
            const __m256 m = HasBit(word, k);
            const int64_t n = i + kDy[k] * W + kDx[k];
            for (int p = 0; p < 3; ++p)
                d[p] = _mm256_add_ps(d[p], _mm256_and_ps(_mm256_sub_ps(centre[p], _mm256_loadu_ps(planes[p] + n)), m));
        }
        // A diagonal pair alone (SE and NW, or NE and SW) also counts the colour change.
        const __m256 pair = _mm256_castsi256_ps(_mm256_or_si256(_mm256_cmpeq_epi32(word, _mm256_set1_epi32(672)),
                                                                _mm256_cmpeq_epi32(word, _mm256_set1_epi32(592))));
        const __m256 u = _mm256_and_ps(Abs(_mm256_add_ps(d[2], d[1])), pair);
        const __m256i n = _mm256_and_si256(_mm256_srli_epi32(word, 8), _mm256_set1_epi32(0x0F));
        const __m256 counted = _mm256_castsi256_ps(_mm256_cmpgt_epi32(n, _mm256_setzero_si256()));
        __m256 v = _mm256_blendv_ps(u, _mm256_div_ps(_mm256_add_ps(Abs(d[0]), u), _mm256_cvtepi32_ps(n)), counted);
        v = _mm256_sub_ps(v, _mm256_mul_ps(_mm256_set1_ps(0.05f), _mm256_loadu_ps(fSmoothLumF.get() + i)));
        // std::clamp(v, 0, 1): 0 below, 1 above, v otherwise (not-a-number stays).
        v = _mm256_blendv_ps(v, one, Lt(one, v));
        v = _mm256_blendv_ps(v, zero, Lt(v, zero));
        float* edge = fEdgeWeightF.get() + i;
        _mm256_storeu_ps(edge, _mm256_mul_ps(_mm256_loadu_ps(edge), v));
    }
    return x;
}

int32_t CGradientInterpolateSSE2::OppositeRowAvx2(int32_t i, int32_t width, bool redRow)
{
    const int64_t W = fWidth;
    const float* M = fMosaicF.get();
    const float* G = fGreenF.get();
    float* target = redRow ? fBlueF.get() : fRedF.get();
    float* copy = redRow ? fRedF.get() : fBlueF.get();
    // Neighbours NW, NE, SW, SE; per direction bit the pair it interpolates from.
    static constexpr int kPairs[8][2] = {{0, 1}, {1, 3}, {2, 3}, {0, 2}, {1, 2}, {0, 3}, {1, 2}, {0, 3}};
    const int64_t leftOffset = redRow ? -2 : 0, rightOffset = redRow ? 0 : 2;
    auto component = [redRow](const sSplit8& s) { return redRow ? s.odd : s.even; };
    const int64_t offsets[4] = {-W + leftOffset, -W + rightOffset, W + leftOffset, W + rightOffset};
    int32_t x0 = 0;
    for (; x0 + 16 <= width; x0 += 16) {
        const int64_t at = i * W + x0;
        const sSplit8 g = Split(G + at);
        const __m256 c = redRow ? g.even : g.odd;
        __m256 values[4], greens[4];
        for (int n = 0; n < 4; ++n) {
            values[n] = component(Split(M + at + offsets[n]));
            greens[n] = component(Split(G + at + offsets[n]));
        }
        const __m256i word =
            SiteLanes(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(fDirections.get() + at)), redRow);
        const __m256 v = MeanOfPairs(word, kPairs, c, values, greens);
        _mm256_storeu_ps(copy + at, _mm256_loadu_ps(M + at));
        _mm256_storeu_ps(copy + at + 8, _mm256_loadu_ps(M + at + 8));
        if (redRow)
            Merge(target + at, v, _mm256_setzero_ps());
        else
            Merge(target + at, _mm256_setzero_ps(), v);
    }
    return x0;
}

#pragma GCC pop_options
