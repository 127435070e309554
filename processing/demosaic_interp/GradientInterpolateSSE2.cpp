#include "processing/demosaic_interp/GradientInterpolateSSE2.h"

#include "core/foundation/DebugManager.h"

#include <immintrin.h>

#include <cstdint>

// Only the functions marked LG_SSE41 use SSE4.1 instructions; the rest of the library builds
// for the base x86-64 set, and the dispatch chooses this class only on processors that have
// them (HasVectorKernels).
#define LG_SSE41 __attribute__((target("sse4.1")))
// Helpers of the kernels, inlined into them.
#define LG_SSE41_INLINE inline __attribute__((target("sse4.1"), always_inline))

// The kernels keep the scalar kernels' order of operations, so that where both divide
// exactly their results agree to the bit; every choice is a mask and a blend. Loads are
// unaligned where a neighbour column is needed.

namespace {

/// Eight floats from p split into the even and the odd columns (four column pairs).
struct sSplit {
    __m128 even, odd;
};

LG_SSE41_INLINE sSplit Split(const float* p)
{
    const __m128 a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4);
    return {_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)), _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))};
}

LG_SSE41_INLINE void Merge(float* p, __m128 even, __m128 odd)
{
    _mm_storeu_ps(p, _mm_unpacklo_ps(even, odd));
    _mm_storeu_ps(p + 4, _mm_unpackhi_ps(even, odd));
}

LG_SSE41_INLINE __m128 Abs(__m128 v) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), v); }

/// The reciprocal estimate, 0 for 0.
LG_SSE41_INLINE __m128 Rcp0(__m128 x) { return _mm_and_ps(_mm_rcp_ps(x), _mm_cmpneq_ps(x, _mm_setzero_ps())); }

/// a / b, 0 where b is 0.
LG_SSE41_INLINE __m128 Div0(__m128 a, __m128 b) { return _mm_and_ps(_mm_div_ps(a, b), _mm_cmpneq_ps(b, _mm_setzero_ps())); }

LG_SSE41_INLINE __m128 ClampRatio(__m128 x, __m128 y, __m128 z)
{
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 lo = _mm_min_ps(_mm_min_ps(y, z), one);
    const __m128 hi = _mm_max_ps(_mm_max_ps(y, z), one);
    return _mm_min_ps(_mm_max_ps(x, lo), hi);
}

LG_SSE41_INLINE __m128 MeanOfMiddleTwo(__m128 w, __m128 x, __m128 y, __m128 z)
{
    const __m128 hi = _mm_max_ps(_mm_max_ps(w, x), _mm_max_ps(y, z));
    const __m128 lo = _mm_min_ps(_mm_min_ps(w, x), _mm_min_ps(y, z));
    const __m128 sum = _mm_add_ps(_mm_add_ps(_mm_add_ps(w, x), y), z);
    return _mm_mul_ps(_mm_sub_ps(_mm_sub_ps(sum, hi), lo), _mm_set1_ps(0.5f));
}

/// 1 / n for counts 1 to 8, else 0.
LG_SSE41_INLINE __m128 CountFactorV(__m128i n)
{
    static const float kFactor[9] = {0.0f, 1.0f, 0.5f, 1.0f / 3, 0.25f, 0.2f, 1.0f / 6, 1.0f / 7, 0.125f};
    __m128 f = _mm_setzero_ps();
    for (int j = 1; j <= 8; ++j)
        f = _mm_or_ps(f, _mm_and_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(n, _mm_set1_epi32(j))), _mm_set1_ps(kFactor[j])));
    return f;
}

/// The lanes of one colour's sites (even or odd 16-bit lanes), sign-extended to 32 bits.
LG_SSE41_INLINE __m128i SiteLanes(__m128i v, bool even)
{
    return even ? _mm_srai_epi32(_mm_slli_epi32(v, 16), 16) : _mm_srai_epi32(v, 16);
}

/// Mask of the lanes whose direction word has bit d.
LG_SSE41_INLINE __m128 HasBit(__m128i word, int d)
{
    const __m128i bit = _mm_set1_epi32(1 << d);
    return _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(word, bit), bit));
}

LG_SSE41_INLINE __m128 GreenRatioV(__m128 c, __m128 p, __m128 q, __m128 a, __m128 b, __m128 T, __m128 fallback)
{
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), two = _mm_set1_ps(2.0f);
    const __m128 rpc = Rcp0(_mm_add_ps(p, c)), rqc = Rcp0(_mm_add_ps(q, c));
    const __m128 d1 = _mm_mul_ps(Abs(_mm_sub_ps(p, c)), rpc);
    const __m128 d2 = Div0(Abs(_mm_sub_ps(a, b)), _mm_add_ps(a, b));
    const __m128 d3 = _mm_mul_ps(Abs(_mm_sub_ps(q, c)), rqc);
    const __m128 S = _mm_add_ps(_mm_add_ps(d1, d2), d3);
    const __m128 r1 = _mm_mul_ps(_mm_mul_ps(two, a), rpc);
    const __m128 r2 = Div0(_mm_add_ps(a, b), _mm_mul_ps(two, c));
    const __m128 r3 = _mm_mul_ps(_mm_mul_ps(two, b), rqc);
    const __m128 centre = _mm_blendv_ps(_mm_mul_ps(two, c), one, _mm_cmpeq_ps(c, zero));
    const __m128 dark = _mm_cmpge_ps(T, _mm_min_ps(centre, _mm_min_ps(p, q)));
    const __m128 den = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_sub_ps(S, d1), r1), _mm_mul_ps(_mm_sub_ps(S, d2), r2)),
                                  _mm_mul_ps(_mm_sub_ps(S, d3), r3));
    const __m128 weighted = Div0(_mm_mul_ps(two, S), den);
    const __m128 flat = Div0(_mm_set1_ps(3.0f), _mm_add_ps(_mm_add_ps(r1, r2), r3));
    const __m128 out = _mm_blendv_ps(flat, weighted, _mm_cmpgt_ps(S, _mm_set1_ps(0.05f)));
    return _mm_blendv_ps(out, fallback, dark);
}

/// Over the directions of word, the mean of the pair estimates c (x_a w_b + x_b w_a) /
/// (g_a w_b + g_b w_a + 1), w = |c - g| + 1.
LG_SSE41_INLINE __m128 MeanOfPairs(__m128i word, const int pairs[8][2], __m128 c, const __m128 x[4], const __m128 g[4])
{
    const __m128 one = _mm_set1_ps(1.0f);
    __m128 w[4];
    for (int n = 0; n < 4; ++n)
        w[n] = _mm_add_ps(Abs(_mm_sub_ps(c, g[n])), one);
    __m128 sum = _mm_setzero_ps();
    for (int d = 0; d < 8; ++d) {
        const int p = pairs[d][0], q = pairs[d][1];
        const __m128 num = _mm_mul_ps(c, _mm_add_ps(_mm_mul_ps(x[p], w[q]), _mm_mul_ps(x[q], w[p])));
        const __m128 den = _mm_add_ps(_mm_add_ps(_mm_mul_ps(g[p], w[q]), _mm_mul_ps(g[q], w[p])), one);
        sum = _mm_add_ps(sum, _mm_and_ps(_mm_div_ps(num, den), HasBit(word, d)));
    }
    const __m128i n = _mm_and_si128(_mm_srli_epi32(word, 8), _mm_set1_epi32(0x0F));
    return _mm_mul_ps(sum, CountFactorV(n));
}

// 16-bit gradient arithmetic: |a - b| as max - min, saturating sums.
inline __m128i AbsDiff(__m128i a, __m128i b) { return _mm_sub_epi16(_mm_max_epi16(a, b), _mm_min_epi16(a, b)); }
inline __m128i Sat(__m128i a, __m128i b) { return _mm_adds_epi16(a, b); }

/// The shifted samples of the 5 x 5 neighbourhood of a block of eight pixels, loaded once:
/// the diagonal detail shifted right by 2 and the mosaic by 3.
struct sShifted {
    __m128i p[5][5], q[5][5];
    sShifted(const int16_t* detail, const uint16_t* mosaic, int64_t W)
    {
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx) {
                p[dy + 2][dx + 2] =
                    _mm_srai_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(detail + dy * W + dx)), 2);
                q[dy + 2][dx + 2] =
                    _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mosaic + dy * W + dx)), 3);
            }
    }
    __m128i P(int dx, int dy) const { return p[dy + 2][dx + 2]; }
    __m128i Q(int dx, int dy) const { return q[dy + 2][dx + 2]; }
};

constexpr int kUx[8] = {0, 1, 0, -1, 1, 1, -1, -1};
constexpr int kUy[8] = {-1, 0, 1, 0, -1, 1, 1, -1};

/// The eight sums of sets A and B of eight pixels; diagonal B sums by the green-site formula
/// in the lanes of greenLanes (a 16-bit lane mask).
LG_SSE41_INLINE void BlockSums(const sShifted& s, __m128i greenLanes, __m128i a[8], __m128i b[8])
{
    for (int d = 0; d < 4; ++d) {
        const int ux = kUx[d], uy = kUy[d];
        const int vx = uy != 0 ? 1 : 0, vy = uy != 0 ? 0 : 1;
        auto L = [&](int ox, int oy) {
            __m128i t = AbsDiff(s.P(ox - ux, oy - uy), s.P(ox, oy));
            t = Sat(t, AbsDiff(s.P(ox, oy), s.P(ox + ux, oy + uy)));
            return Sat(t, AbsDiff(s.P(ox + ux, oy + uy), s.P(ox + 2 * ux, oy + 2 * uy)));
        };
        a[d] = Sat(L(0, 0), _mm_srai_epi16(Sat(L(vx, vy), L(-vx, -vy)), 1));
        auto L2 = [&](int ox, int oy) {
            return Sat(AbsDiff(s.Q(ox, oy), s.Q(ox + 2 * ux, oy + 2 * uy)),
                       AbsDiff(s.Q(ox - ux, oy - uy), s.Q(ox + ux, oy + uy)));
        };
        b[d] = Sat(L2(0, 0), _mm_srai_epi16(Sat(L2(vx, vy), L2(-vx, -vy)), 1));
    }
    for (int d = 4; d < 8; ++d) {
        const int sx = kUx[d], sy = kUy[d];
        __m128i t = AbsDiff(s.P(-sx, -sy), s.P(0, 0));
        t = Sat(t, AbsDiff(s.P(0, 0), s.P(sx, sy)));
        t = Sat(t, AbsDiff(s.P(sx, sy), s.P(2 * sx, 2 * sy)));
        t = Sat(t, AbsDiff(s.P(-sx, 0), s.P(0, sy)));
        t = Sat(t, AbsDiff(s.P(0, -sy), s.P(sx, 0)));
        t = Sat(t, _mm_srai_epi16(AbsDiff(s.P(0, sy), s.P(sx, 2 * sy)), 1));
        a[d] = Sat(t, _mm_srai_epi16(AbsDiff(s.P(sx, 0), s.P(2 * sx, sy)), 1));
        __m128i u = AbsDiff(s.Q(0, 0), s.Q(2 * sx, 2 * sy));
        u = Sat(u, AbsDiff(s.Q(-sx, -sy), s.Q(sx, sy)));
        __m128i site = Sat(u, AbsDiff(s.Q(-sx, 0), s.Q(0, sy)));
        site = Sat(site, AbsDiff(s.Q(0, sy), s.Q(sx, 2 * sy)));
        site = Sat(site, AbsDiff(s.Q(0, -sy), s.Q(sx, 0)));
        site = Sat(site, AbsDiff(s.Q(sx, 0), s.Q(2 * sx, sy)));
        __m128i green = Sat(u, AbsDiff(s.Q(-sx, 0), s.Q(sx, 2 * sy)));
        green = Sat(green, AbsDiff(s.Q(0, -sy), s.Q(2 * sx, sy)));
        b[d] = _mm_blendv_epi8(site, green, greenLanes);
    }
}

/// The thresholds of one set: 3 (min >> 1) plus a share of the spread, at least 8 and the floor.
LG_SSE41_INLINE void Thresholds(const __m128i a[8], const __m128i b[8], int16_t floorA, int16_t floorB, __m128i& tA,
                         __m128i& tB)
{
    __m128i loA = a[0], hiA = a[0], loB = b[0], hiB = b[0];
    for (int d = 1; d < 8; ++d) {
        loA = _mm_min_epi16(loA, a[d]);
        hiA = _mm_max_epi16(hiA, a[d]);
        loB = _mm_min_epi16(loB, b[d]);
        hiB = _mm_max_epi16(hiB, b[d]);
    }
    const __m128i three = _mm_set1_epi16(3), eight = _mm_set1_epi16(8);
    const __m128i dA = _mm_sub_epi16(_mm_srai_epi16(hiA, 1), _mm_srai_epi16(loA, 1));
    tA = _mm_subs_epi16(_mm_adds_epi16(_mm_mullo_epi16(three, _mm_srai_epi16(loA, 1)), _mm_srai_epi16(dA, 2)),
                        _mm_srai_epi16(dA, 4));
    tA = _mm_max_epi16(_mm_max_epi16(tA, eight), _mm_set1_epi16(floorA));
    const __m128i dB = _mm_sub_epi16(_mm_srai_epi16(hiB, 1), _mm_srai_epi16(loB, 1));
    tB = _mm_adds_epi16(_mm_mullo_epi16(three, _mm_srai_epi16(loB, 1)), dB);
    tB = _mm_max_epi16(_mm_max_epi16(tB, eight), _mm_set1_epi16(floorB));
}

}  // namespace

bool CGradientInterpolateSSE2::HasVectorKernels()
{
    static const bool have = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("sse4.1") != 0;
    }();
    return have;
}

bool CGradientInterpolateSSE2::WideKernelsUsable() { return HasAvx2Kernels() && VectorCodeAllowed(); }

LG_SSE41 void CGradientInterpolateSSE2::ComputeGreenRatios(int32_t i, int32_t width, const float* rowR,
                                                           const float* rowB)
{
    const int64_t W = fWidth;
    const __m128 T = _mm_set1_ps(float(fDarkLevel));
    const float* M = fMosaicF.get();
    float* vRed = fRatioV.get() + i * W;
    float* vBlue = vRed + W;
    float* hRed = fRatioH.get() + i * W;
    float* hBlue = hRed + W;
    for (int32_t k0 = 0; k0 < width / 2; k0 += 4) {
        const float* r0 = M + i * W + 2 * k0;
        const sSplit up2 = Split(r0 - 2 * W), up1 = Split(r0 - W), row = Split(r0), down1 = Split(r0 + W);
        const sSplit down2 = Split(r0 + 2 * W), down3 = Split(r0 + 3 * W);
        sSplit left = Split(r0 - 2), leftBlue = Split(r0 + W - 2);
        const sSplit right = Split(r0 + 2), rightBlue = Split(r0 + W + 2);
        if (k0 == 0) {
            // Left of the row's first sample counts as 0.
            const __m128 zero = _mm_setzero_ps();
            left.odd = _mm_blend_ps(left.odd, zero, 1);
            leftBlue.even = _mm_blend_ps(leftBlue.even, zero, 1);
            leftBlue.odd = _mm_blend_ps(leftBlue.odd, zero, 1);
        }
        const __m128 fr = _mm_loadu_ps(rowR + k0), fb = _mm_loadu_ps(rowB + k0);
        _mm_storeu_ps(vRed + k0, GreenRatioV(row.odd, up2.odd, down2.odd, up1.odd, down1.odd, T, fb));
        _mm_storeu_ps(vBlue + k0, GreenRatioV(down1.even, up1.even, down3.even, row.even, down2.even, T, fr));
        _mm_storeu_ps(hRed + k0, GreenRatioV(row.odd, left.odd, right.odd, row.even, right.even, T, fr));
        _mm_storeu_ps(hBlue + k0,
                      GreenRatioV(down1.even, leftBlue.even, rightBlue.even, leftBlue.odd, down1.odd, T, fb));
    }
}

LG_SSE41 void CGradientInterpolateSSE2::RedSiteRatios(int32_t r, int32_t width)
{
    const int64_t W = fWidth;
    const float* h = fRatioH.get() + r * W;
    const float* up = fRatioV.get() + (r - 1) * W;
    const float* down = fRatioV.get() + (r + 1) * W;
    float* out = fRatioSite.get() + r * W;
    for (int32_t k0 = 0; k0 < width / 2; k0 += 4) {
        __m128 left = _mm_loadu_ps(h + k0 - 1);
        if (k0 == 0)
            left = _mm_blend_ps(left, _mm_setzero_ps(), 1);
        _mm_storeu_ps(out + k0,
                      MeanOfMiddleTwo(left, _mm_loadu_ps(h + k0), _mm_loadu_ps(up + k0), _mm_loadu_ps(down + k0)));
    }
}

LG_SSE41 void CGradientInterpolateSSE2::BlueSiteRatios(int32_t r, int32_t width)
{
    const int64_t W = fWidth;
    const float* h = fRatioH.get() + r * W;
    const float* up = fRatioV.get() + (r - 1) * W;
    const float* down = fRatioV.get() + (r + 1) * W;
    float* out = fRatioSite.get() + r * W;
    for (int32_t k0 = 0; k0 < width / 2; k0 += 4)
        _mm_storeu_ps(out + k0, MeanOfMiddleTwo(_mm_loadu_ps(h + k0), _mm_loadu_ps(h + k0 + 1), _mm_loadu_ps(up + k0),
                                                _mm_loadu_ps(down + k0)));
}

void CGradientInterpolateSSE2::GreenRedRow(int32_t i, const uint16_t* mosaic, int32_t width)
{
    GreenRow(i, mosaic, width, true);
}

void CGradientInterpolateSSE2::GreenBlueRow(int32_t i, const uint16_t* mosaic, int32_t width)
{
    GreenRow(i, mosaic, width, false);
}

LG_SSE41 void CGradientInterpolateSSE2::GreenRow(int32_t i, const uint16_t* mosaic, int32_t width, bool redRow)
{
    const int64_t W = fWidth;
    const float* M = fMosaicF.get();
    const float* site = fRatioSite.get();
    const float* rv = fRatioV.get();
    const float* rh = fRatioH.get();
    // Green sites: the odd columns of a red row, the even ones of a blue row.
    const __m128i greenLanes = redRow ? _mm_set_epi16(-1, 0, -1, 0, -1, 0, -1, 0) : _mm_set_epi16(0, -1, 0, -1, 0, -1, 0, -1);
    const __m128i one16 = _mm_set1_epi16(1);
    // Columns of the diagonal neighbours relative to the block, and which half they are.
    const int64_t leftOffset = redRow ? -2 : 0, rightOffset = redRow ? 0 : 2;
    auto component = [redRow](const sSplit& s) { return redRow ? s.odd : s.even; };
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), half = _mm_set1_ps(0.5f);
    // The AVX2 form takes the row's blocks of sixteen; this one the rest.
    for (int32_t x0 = fWideKernels ? GreenRowAvx2(i, mosaic, width, redRow) : 0; x0 < width; x0 += 8) {
        const int64_t at = i * W + x0;
        const sShifted shifted(fBayerFilt2.get() + at, mosaic + at, W);
        __m128i a[8], b[8];
        BlockSums(shifted, greenLanes, a, b);
        __m128i tA, tB;
        Thresholds(a, b, fThresholdFloor, fThresholdFloor2, tA, tB);
        __m128i bits = _mm_setzero_si128(), bitsA = _mm_setzero_si128();
        __m128i count = _mm_setzero_si128(), countA = _mm_setzero_si128();
        __m128i chosen[8];
        for (int d = 0; d < 8; ++d) {
            const __m128i belowA = _mm_cmplt_epi16(a[d], tA);
            chosen[d] = _mm_and_si128(belowA, _mm_cmplt_epi16(b[d], tB));
            const __m128i bit = _mm_set1_epi16(int16_t(1 << d));
            bits = _mm_or_si128(bits, _mm_and_si128(chosen[d], bit));
            bitsA = _mm_or_si128(bitsA, _mm_and_si128(belowA, bit));
            count = _mm_add_epi16(count, _mm_and_si128(chosen[d], one16));
            countA = _mm_add_epi16(countA, _mm_and_si128(belowA, one16));
        }
        // Green sites: the chosen bits, else the set-A bits, else all eight.
        const __m128i zero16 = _mm_setzero_si128();
        const __m128i useA = _mm_cmpeq_epi16(bits, zero16);
        __m128i gBits = _mm_blendv_epi8(bits, bitsA, useA);
        __m128i gCount = _mm_blendv_epi8(count, countA, useA);
        const __m128i gNone = _mm_cmpeq_epi16(gBits, zero16);
        gBits = _mm_blendv_epi8(gBits, _mm_set1_epi16(0xFF), gNone);
        gCount = _mm_blendv_epi8(gCount, _mm_set1_epi16(8), gNone);
        const __m128i greenWords = _mm_or_si128(gBits, _mm_slli_epi16(gCount, 8));

        // Red or blue sites, four lanes of 32 bits.
        const bool even = redRow;
        __m128i a32[8];
        __m128 chosenF[8];
        for (int d = 0; d < 8; ++d) {
            a32[d] = SiteLanes(a[d], even);
            chosenF[d] = _mm_castsi128_ps(SiteLanes(chosen[d], even));
        }
        const __m128i bits32 = SiteLanes(bits, even), n32 = SiteLanes(count, even);
        const int64_t k0 = x0 / 2;
        const sSplit row = Split(M + at);
        const __m128 v = redRow ? row.even : row.odd;
        __m128 card[4];
        card[0] = _mm_loadu_ps(rv + (i - 1) * W + k0);
        card[2] = _mm_loadu_ps(rv + (i + 1) * W + k0);
        card[1] = _mm_loadu_ps(rh + i * W + k0 + (redRow ? 0 : 1));
        card[3] = _mm_loadu_ps(rh + i * W + k0 - (redRow ? 1 : 0));
        const __m128 own = _mm_loadu_ps(site + i * W + k0);
        const int64_t kl = redRow ? k0 - 1 : k0, kr = redRow ? k0 : k0 + 1;
        const __m128 sNE = _mm_loadu_ps(site + (i - 1) * W + kr), sSE = _mm_loadu_ps(site + (i + 1) * W + kr);
        const __m128 sSW = _mm_loadu_ps(site + (i + 1) * W + kl), sNW = _mm_loadu_ps(site + (i - 1) * W + kl);
        const __m128 tNE = _mm_loadu_ps(site + (i - 2) * W + k0 + 1), tSE = _mm_loadu_ps(site + (i + 2) * W + k0 + 1);
        const __m128 tSW = _mm_loadu_ps(site + (i + 2) * W + k0 - 1), tNW = _mm_loadu_ps(site + (i - 2) * W + k0 - 1);
        const __m128 bNE = component(Split(M + at - W + rightOffset));
        const __m128 bSE = component(Split(M + at + W + rightOffset));
        const __m128 bSW = component(Split(M + at + W + leftOffset));
        const __m128 bNW = component(Split(M + at - W + leftOffset));
        __m128 e[8];
        for (int d = 0; d < 4; ++d)
            e[d] = _mm_mul_ps(v, card[d]);
        const __m128 quarter = _mm_set1_ps(0.25f);
        const __m128 m1 = _mm_mul_ps(_mm_add_ps(bNE, bSW), half);
        const __m128 keepA = _mm_cmpge_ps(_mm_mul_ps(m1, quarter),
                                          _mm_min_ps(Abs(_mm_sub_ps(m1, bSE)), Abs(_mm_sub_ps(m1, bNW))));
        const __m128 rA = _mm_blendv_ps(ClampRatio(own, tNW, tSE), own, keepA);
        const __m128 m2 = _mm_mul_ps(_mm_add_ps(bNW, bSE), half);
        const __m128 keepB = _mm_cmpge_ps(_mm_mul_ps(m2, quarter),
                                          _mm_min_ps(Abs(_mm_sub_ps(m2, bNE)), Abs(_mm_sub_ps(m2, bSW))));
        const __m128 rB = _mm_blendv_ps(ClampRatio(own, tNE, tSW), own, keepB);
        e[4] = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(ClampRatio(sNE, sNW, sSE), bNE), _mm_mul_ps(rA, v)), half);
        e[5] = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(ClampRatio(sSE, sNE, sSW), bSE), _mm_mul_ps(rB, v)), half);
        e[6] = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(ClampRatio(sSW, sNW, sSE), bSW), _mm_mul_ps(rA, v)), half);
        e[7] = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(ClampRatio(sNW, sNE, sSW), bNW), _mm_mul_ps(rB, v)), half);

        __m128 sumAll = zero, sum = zero;
        __m128 hi = _mm_set1_ps(-__builtin_inff()), lo = _mm_set1_ps(__builtin_inff());
        __m128i maxA = _mm_setzero_si128();
        for (int d = 0; d < 8; ++d) {
            sumAll = _mm_add_ps(sumAll, e[d]);
            sum = _mm_add_ps(sum, _mm_and_ps(e[d], chosenF[d]));
            hi = _mm_blendv_ps(hi, _mm_max_ps(hi, e[d]), chosenF[d]);
            lo = _mm_blendv_ps(lo, _mm_min_ps(lo, e[d]), chosenF[d]);
            maxA = _mm_blendv_epi8(maxA, _mm_max_epi32(maxA, a32[d]), _mm_castps_si128(chosenF[d]));
        }
        const __m128i minCardinal = _mm_min_epi32(_mm_min_epi32(a32[0], a32[1]), _mm_min_epi32(a32[2], a32[3]));
        const __m128i minDiagonal = _mm_min_epi32(_mm_min_epi32(a32[4], a32[5]), _mm_min_epi32(a32[6], a32[7]));
        const __m128 separated =
            _mm_or_ps(_mm_cmplt_ps(_mm_max_ps(card[0], card[2]), _mm_min_ps(card[1], card[3])),
                      _mm_cmpgt_ps(_mm_min_ps(card[0], card[2]), _mm_max_ps(card[1], card[3])));
        const __m128 axisSum = _mm_add_ps(_mm_add_ps(_mm_add_ps(card[0], card[2]), card[1]), card[3]);
        const __m128 spread =
            _mm_cmpgt_ps(_mm_sub_ps(hi, lo), _mm_mul_ps(_mm_set1_ps(0.25650555f), _mm_add_ps(hi, lo)));
        const __m128i axes = _mm_set1_epi32(0x0F);
        __m128i singleI = _mm_and_si128(_mm_cmpgt_epi32(n32, _mm_set1_epi32(2)), _mm_cmplt_epi32(n32, _mm_set1_epi32(6)));
        singleI = _mm_and_si128(singleI, _mm_cmpeq_epi32(_mm_and_si128(bits32, axes), axes));
        singleI = _mm_and_si128(singleI, _mm_cmplt_epi32(minCardinal, minDiagonal));
        singleI = _mm_and_si128(singleI, _mm_cmpgt_epi32(minCardinal, _mm_srai_epi32(maxA, 1)));
        __m128 single = _mm_and_ps(_mm_castsi128_ps(singleI), separated);
        single = _mm_and_ps(single, _mm_and_ps(_mm_cmpge_ps(axisSum, one), spread));

        static constexpr int kRed[4] = {0, 2, 1, 3}, kBlue[4] = {0, 2, 3, 1};
        const int* order = redRow ? kRed : kBlue;
        __m128 best = e[order[0]];
        __m128i bestBit = _mm_set1_epi32(1 << order[0]);
        for (int j = 1; j < 4; ++j) {
            const __m128 closer = _mm_cmplt_ps(Abs(_mm_sub_ps(e[order[j]], v)), Abs(_mm_sub_ps(best, v)));
            best = _mm_blendv_ps(best, e[order[j]], closer);
            bestBit = _mm_blendv_epi8(bestBit, _mm_set1_epi32(1 << order[j]), _mm_castps_si128(closer));
        }
        const __m128i noneI = _mm_cmpeq_epi32(n32, _mm_setzero_si128());
        const __m128 none = _mm_castsi128_ps(noneI);
        __m128 green = _mm_blendv_ps(_mm_mul_ps(sum, CountFactorV(n32)), _mm_mul_ps(sumAll, _mm_set1_ps(0.125f)), none);
        green = _mm_blendv_ps(green, best, single);
        __m128i word = _mm_blendv_epi8(_mm_or_si128(bits32, _mm_slli_epi32(n32, 8)), _mm_set1_epi32(0x08FF), noneI);
        word = _mm_blendv_epi8(word, _mm_or_si128(bestBit, _mm_set1_epi32(0x100)), _mm_castps_si128(single));

        __m128i words;
        if (redRow) {
            Merge(fGreenF.get() + at, green, row.odd);
            words = _mm_blend_epi16(_mm_and_si128(word, _mm_set1_epi32(0xFFFF)), greenWords, 0xAA);
        } else {
            Merge(fGreenF.get() + at, row.even, green);
            words = _mm_blend_epi16(_mm_slli_epi32(word, 16), greenWords, 0x55);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(fDirections.get() + at), words);
    }
}

void CGradientInterpolateSSE2::BlueAtRedRow(int32_t i, int32_t width) { OppositeRow(i, width, true); }
void CGradientInterpolateSSE2::RedAtBlueRow(int32_t i, int32_t width) { OppositeRow(i, width, false); }

LG_SSE41 void CGradientInterpolateSSE2::OppositeRow(int32_t i, int32_t width, bool redRow)
{
    const int64_t W = fWidth;
    const float* M = fMosaicF.get();
    const float* G = fGreenF.get();
    float* target = redRow ? fBlueF.get() : fRedF.get();
    float* copy = redRow ? fRedF.get() : fBlueF.get();
    // Neighbours NW, NE, SW, SE; per direction bit the pair it interpolates from.
    static constexpr int kPairs[8][2] = {{0, 1}, {1, 3}, {2, 3}, {0, 2}, {1, 2}, {0, 3}, {1, 2}, {0, 3}};
    const int64_t leftOffset = redRow ? -2 : 0, rightOffset = redRow ? 0 : 2;
    auto component = [redRow](const sSplit& s) { return redRow ? s.odd : s.even; };
    const int64_t offsets[4] = {-W + leftOffset, -W + rightOffset, W + leftOffset, W + rightOffset};
    // The AVX2 form takes the row's blocks of sixteen; this one the rest.
    for (int32_t x0 = fWideKernels ? OppositeRowAvx2(i, width, redRow) : 0; x0 < width; x0 += 8) {
        const int64_t at = i * W + x0;
        const sSplit g = Split(G + at);
        const __m128 c = redRow ? g.even : g.odd;
        __m128 values[4], greens[4];
        for (int n = 0; n < 4; ++n) {
            values[n] = component(Split(M + at + offsets[n]));
            greens[n] = component(Split(G + at + offsets[n]));
        }
        const __m128i word =
            SiteLanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(fDirections.get() + at)), redRow);
        const __m128 v = MeanOfPairs(word, kPairs, c, values, greens);
        _mm_storeu_ps(copy + at, _mm_loadu_ps(M + at));
        _mm_storeu_ps(copy + at + 4, _mm_loadu_ps(M + at + 4));
        if (redRow)
            Merge(target + at, v, _mm_setzero_ps());
        else
            Merge(target + at, _mm_setzero_ps(), v);
    }
}

void CGradientInterpolateSSE2::FinishRedRow(int32_t i, int32_t width) { FinishRow(i, width, true); }
void CGradientInterpolateSSE2::FinishBlueRow(int32_t i, int32_t width) { FinishRow(i, width, false); }

LG_SSE41 void CGradientInterpolateSSE2::FinishRow(int32_t i, int32_t width, bool redRow)
{
    const int64_t W = fWidth;
    float* R = fRedF.get();
    float* G = fGreenF.get();
    float* B = fBlueF.get();
    // Neighbours N, S, W, E of the green sites (odd columns of a red row, even ones of a blue).
    static constexpr int kPairs[8][2] = {{0, 1}, {2, 3}, {0, 1}, {2, 3}, {0, 3}, {3, 1}, {1, 2}, {2, 0}};
    const int64_t westOffset = redRow ? 0 : -2, eastOffset = redRow ? 2 : 0;
    auto green = [redRow](const sSplit& s) { return redRow ? s.odd : s.even; };
    auto other = [redRow](const sSplit& s) { return redRow ? s.even : s.odd; };
    const __m128 zero = _mm_setzero_ps(), top = _mm_set1_ps(65535.0f), one = _mm_set1_ps(1.0f);
    // The AVX2 form takes the row's blocks of sixteen; this one the rest.
    for (int32_t x0 = fWideKernels ? FinishRowAvx2(i, width, redRow) : 8; x0 <= width - 16; x0 += 8) {
        const int64_t at = i * W + x0;
        const __m128 c = green(Split(G + at));
        __m128 reds[4], blues[4], greens[4];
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
        const __m128i word =
            SiteLanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(fDirections.get() + at)), !redRow);
        const __m128 r = MeanOfPairs(word, kPairs, c, reds, greens);
        const __m128 b = MeanOfPairs(word, kPairs, c, blues, greens);
        const sSplit rowR = Split(R + at), rowB = Split(B + at);
        if (redRow) {
            Merge(R + at, rowR.even, r);
            Merge(B + at, rowB.even, b);
        } else {
            Merge(R + at, r, rowR.odd);
            Merge(B + at, b, rowB.odd);
        }
        for (int64_t h = at; h < at + 8; h += 4) {
            const __m128 rr = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(R + h), zero), top);
            const __m128 gg = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(G + h), zero), top);
            const __m128 bb = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(B + h), zero), top);
            const __m128 L = _mm_add_ps(_mm_add_ps(_mm_add_ps(rr, _mm_add_ps(gg, gg)), bb), one);
            const __m128 s = _mm_mul_ps(_mm_rcp_ps(L), _mm_set1_ps(32767.0f));
            _mm_storeu_ps(fLumF.get() + h, _mm_mul_ps(L, _mm_set1_ps(0.25f)));
            _mm_storeu_ps(fChromaRF.get() + h, _mm_mul_ps(_mm_sub_ps(rr, gg), s));
            _mm_storeu_ps(fChromaBF.get() + h, _mm_mul_ps(_mm_sub_ps(bb, gg), s));
        }
    }
}

LG_SSE41 void CGradientInterpolateSSE2::RefineChroma(int32_t y, int32_t x0, int32_t count)
{
    const int64_t W = fWidth;
    const float* lum = fLumF.get();
    const float* fy = fLumFiltF.get();
    const float* fr = fChromaRFiltF.get();
    const float* fb = fChromaBFiltF.get();
    const int64_t pairs[4][2] = {{-1, 1}, {-W, W}, {-W - 1, W + 1}, {-W + 1, W - 1}};
    static constexpr int kRefinePair[8] = {0, 1, 0, 1, 2, 3, 2, 3};
    const __m128 one = _mm_set1_ps(1.0f), two = _mm_set1_ps(2.0f), zero = _mm_setzero_ps();
    // The AVX2 form takes the columns in steps of eight; this one the rest.
    const int32_t done = fWideKernels ? RefineChromaAvx2(y, x0, count) : 0;
    for (int32_t x = x0 + done; x + 4 <= x0 + count; x += 4) {
        const int64_t at = y * W + x;
        const __m128 Y = _mm_add_ps(_mm_loadu_ps(lum + at), one);
        const __m128 cR = _mm_loadu_ps(fChromaRF.get() + at), cB = _mm_loadu_ps(fChromaBF.get() + at);
        __m128 rP[4], bP[4], tP[4];
        for (int p = 0; p < 4; ++p) {
            const int64_t p1 = at + pairs[p][0], p2 = at + pairs[p][1];
            const __m128 fy1 = _mm_loadu_ps(fy + p1), fy2 = _mm_loadu_ps(fy + p2);
            const __m128 fr1 = _mm_loadu_ps(fr + p1), fr2 = _mm_loadu_ps(fr + p2);
            const __m128 fb1 = _mm_loadu_ps(fb + p1), fb2 = _mm_loadu_ps(fb + p2);
            const __m128 e1 = _mm_add_ps(
                _mm_add_ps(_mm_add_ps(Abs(_mm_sub_ps(Y, fy1)), Abs(_mm_sub_ps(cR, fr1))), Abs(_mm_sub_ps(cB, fb1))), one);
            const __m128 e2 = _mm_add_ps(
                _mm_add_ps(_mm_add_ps(Abs(_mm_sub_ps(Y, fy2)), Abs(_mm_sub_ps(cR, fr2))), Abs(_mm_sub_ps(cB, fb2))), one);
            const __m128 k = _mm_rcp_ps(_mm_add_ps(e1, e2));
            const __m128 yy = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(fy2, e1), _mm_mul_ps(fy1, e2)), k);
            const __m128 t = _mm_min_ps(Div0(_mm_mul_ps(two, Abs(_mm_sub_ps(Y, yy))), _mm_add_ps(yy, Y)), one);
            const __m128 keep = _mm_sub_ps(one, t);
            rP[p] = _mm_add_ps(_mm_mul_ps(cR, keep),
                               _mm_mul_ps(_mm_mul_ps(_mm_add_ps(_mm_mul_ps(fr2, e1), _mm_mul_ps(fr1, e2)), k), t));
            bP[p] = _mm_add_ps(_mm_mul_ps(cB, keep),
                               _mm_mul_ps(_mm_mul_ps(_mm_add_ps(_mm_mul_ps(fb2, e1), _mm_mul_ps(fb1, e2)), k), t));
            tP[p] = t;
        }
        const __m128i word =
            _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(fDirections.get() + at)));
        __m128 sR = zero, sB = zero, sT = zero;
        for (int d = 0; d < 8; ++d) {
            const __m128 m = HasBit(word, d);
            const int p = kRefinePair[d];
            sR = _mm_add_ps(sR, _mm_and_ps(rP[p], m));
            sB = _mm_add_ps(sB, _mm_and_ps(bP[p], m));
            sT = _mm_add_ps(sT, _mm_and_ps(tP[p], m));
        }
        const __m128 f = CountFactorV(_mm_and_si128(_mm_srli_epi32(word, 8), _mm_set1_epi32(0x0F)));
        const __m128 tMin = _mm_min_ps(_mm_min_ps(tP[0], tP[1]), _mm_min_ps(tP[2], tP[3]));
        const __m128 fyc = _mm_loadu_ps(fy + at);
        const __m128 w =
            _mm_min_ps(_mm_max_ps(_mm_sub_ps(one, _mm_div_ps(_mm_mul_ps(fyc, tMin), _mm_set1_ps(16384.0f))), zero), one);
        const __m128 r = _mm_mul_ps(_mm_mul_ps(sR, f), w), b = _mm_mul_ps(_mm_mul_ps(sB, f), w);
        const __m128 frc = _mm_loadu_ps(fr + at), fbc = _mm_loadu_ps(fb + at);
        const __m128 filtered = _mm_cmplt_ps(_mm_add_ps(Abs(frc), Abs(fbc)), _mm_add_ps(Abs(r), Abs(b)));
        _mm_storeu_ps(fChromaRF.get() + at, _mm_blendv_ps(r, frc, filtered));
        _mm_storeu_ps(fChromaBF.get() + at, _mm_blendv_ps(b, fbc, filtered));
        _mm_storeu_ps(fEdgeWeightF.get() + at, _mm_mul_ps(_mm_mul_ps(sT, f), _mm_set1_ps(16384.0f)));
    }
}
