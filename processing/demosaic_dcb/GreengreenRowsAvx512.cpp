// The green-green passes' rows eight greens at a time in double lanes (AVX-512 F, BW, DQ and
// VL), for processors that have them: the adaptive blend, the equilibration and its texture
// classes (sixteen at a time, in whole numbers), the grid application, the global ratio's
// scaling and the G1/G2 ratio image. A 256-bit load of a row from a
// green's column gives, in the low halves of its eight 32-bit words, that green and the next
// seven of its row. Every lane computes what the per-green rules of GreengreenRows.h compute,
// in the same order: the same correctly rounded quotients, each choice a comparison and a
// blend with the plain code's operands; the file is built without fused multiply-adds so the
// products and sums round as there.

#include "processing/demosaic_dcb/GreengreenRows.h"

#include "core/foundation/Avx512Intrinsics.h"

#include <algorithm>
#include <bit>

#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512bw,avx512dq,avx512vl")

namespace greengreen {
namespace {

using V = __m512d;
using M = __mmask8;

// The samples p[0], p[2], ..., p[14] as doubles (reads p[0 .. 15]).
inline V Greens(const uint16_t* p)
{
    const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    return _mm512_cvtepi32_pd(_mm256_and_si256(raw, _mm256_set1_epi32(0xFFFF)));
}

inline V Set(double v) { return _mm512_set1_pd(v); }

// How far ahead (in samples) the loops prefetch the rows that stream from memory.
constexpr int32_t kAhead = 1024;

inline M Less(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
inline M Greater(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
inline V Abs(V a) { return _mm512_abs_pd(a); }

// std::min(a, b) (b when b < a), NaNs and all.
inline V Min(V a, V b) { return _mm512_mask_blend_pd(Less(b, a), a, b); }

// BlendRatio of samples (whole numbers 0 .. 65535, so neither a NaN nor a -0): the larger of
// two such values is the processor's maximum, and a divisor of 1 where both are 0 gives the
// same +0 as BlendRatio's 0.
inline V SampleRatio(V a, V b)
{
    return _mm512_div_pd(_mm512_sub_pd(a, b), _mm512_max_pd(_mm512_max_pd(a, b), Set(1)));
}

// Clamp16 of eight values, as 32-bit words. The minimum gives 65535 for a value that is not a
// number, which the positive mask then clears as Clamp16 does.
inline __m256i Clamp16(V v)
{
    const M positive = Greater(v, _mm512_setzero_pd());
    return _mm256_maskz_mov_epi32(positive, _mm512_cvttpd_epi32(_mm512_min_pd(v, Set(65535))));
}

// Stores the low halves of eight 32-bit words at p[0], p[2], ..., p[14] where keep is set.
inline void StoreGreens(uint16_t* p, __m256i words, M keep)
{
    // Lane i is sample 2i of the sixteen: bit i of keep moves to bit 2i.
    uint32_t spread = keep;
    spread = (spread | (spread << 4)) & 0x0F0Fu;
    spread = (spread | (spread << 2)) & 0x3333u;
    spread = (spread | (spread << 1)) & 0x5555u;
    _mm256_mask_storeu_epi16(p, __mmask16(spread), words);
}

inline __m512i Spread(__m512i a, __m512i b) { return _mm512_abs_epi32(_mm512_sub_epi32(a, b)); }

// Writes sixteen samples at p: where keep is set, the green (sample 2i) of lane i's 32-bit
// word is replaced by the low half of words, whatever their high halves hold; the rest stay
// as they are in raw (p's samples).
inline void MergeGreens(uint16_t* p, __m256i raw, __m256i words, M keep)
{
    const __m256i merged = _mm256_mask_blend_epi16(__mmask16(0xAAAA), words, raw);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_mask_blend_epi32(keep, raw, merged));
}

inline __m256i Raw(const uint16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// Lane 7 of previous, then lanes 0 .. 6 of later.
inline V LaneBefore(V later, V previous)
{
    return _mm512_castsi512_pd(_mm512_alignr_epi64(_mm512_castpd_si512(later), _mm512_castpd_si512(previous), 7));
}

}  // namespace

int32_t BlendRowAvx512(const sBlendRows& r, int32_t x, int32_t end, int32_t w, const sBlendSlopes& k, double& maxZ)
{
    const V one = Set(1), zero = _mm512_setzero_pd();
    V largest = zero;
    // The ratio of a green to the next one of its row is the right one of the first and the
    // left one of the second: the left ratios are the right ones a lane later.
    V lastRight = zero;
    // In the same way the samples two columns before those of a vector are that vector's a
    // lane later, with the last one of the vector sixteen columns before (the one before in
    // the loop): after the first eight greens, the greens and the samples to their left are
    // taken so instead of converted again.
    V lastColour = zero, lastUp = zero, lastDown = zero, lastNext = zero;
    bool first = true;
    // Eight greens from x read columns x - 2 .. x + 17.
    for (; x + 14 < end && x + 17 <= w - 1; x += 16) {
        _mm_prefetch(reinterpret_cast<const char*>(r.downRow + x + kAhead), _MM_HINT_T0);
        // The colour samples from the row as it was (the same values): a load that overlapped
        // the masked store of the greens before would wait for it.
        const V right = Greens(r.here + x + 1), upR = Greens(r.above + x + 1), dnR = Greens(r.downRow + x + 1);
        const V right2 = Greens(r.here + x + 2);
        const V v = first ? Greens(r.here + x) : LaneBefore(right2, lastNext);
        const V left = first ? Greens(r.here + x - 1) : LaneBefore(right, lastColour);
        const V upL = first ? Greens(r.above + x - 1) : LaneBefore(upR, lastUp);
        const V dnL = first ? Greens(r.downRow + x - 1) : LaneBefore(dnR, lastDown);
        lastColour = right;
        lastUp = upR;
        lastDown = dnR;
        lastNext = right2;
        const V up = Greens(r.upRow + x), down = Greens(r.downRow + x);
        const V D1 = SampleRatio(upR, dnL), DV = SampleRatio(up, down), D2 = SampleRatio(upL, dnR),
                DH = SampleRatio(left, right);
        const V DR = SampleRatio(v, right2);
        const V DL = first ? SampleRatio(Greens(r.here + x - 2), v) : LaneBefore(DR, lastRight);
        lastRight = DR;
        first = false;
        // Two ratios have the same sign, neither 0, where their product is above 0: no ratio
        // but 0 lies closer to 0 than 1 / 65535, so no product of two is rounded to 0. D1, DV
        // and D2 of one sign is D1 DV > 0 and DV D2 > 0; DH and D2 of one sign and D1 of the
        // other is DH D2 > 0 and D1 DH < 0.
        const M first = M(Greater(_mm512_mul_pd(D1, DV), zero) & Greater(_mm512_mul_pd(DV, D2), zero));
        const M second = M(Greater(_mm512_mul_pd(DH, D2), zero) & Less(_mm512_mul_pd(D1, DH), zero));
        // The ratios lie in [-1, 1], so no sum is a NaN and std::max(s, u) is the processor's
        // maximum of s and u (u where they are equal, the same value).
        V U = _mm512_mask_max_pd(one, first, Abs(_mm512_add_pd(_mm512_add_pd(DV, D2), D1)), one);
        U = _mm512_mask_max_pd(U, second, Abs(_mm512_sub_pd(_mm512_add_pd(DH, D2), D1)), U);
        const V X = Abs(_mm512_sub_pd(DL, DR));
        const V Y = _mm512_mask_blend_pd(Less(U, X), U, _mm512_mul_pd(Set(1.4), X));
        V Z = zero;
        if (!k.ignoreGradient) {
            const V s =
                _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(_mm512_add_pd(Abs(DH), Abs(D1)), Abs(D2)), Abs(DV)), X);
            Z = _mm512_mul_pd(Set(0.2), s);
        }
        // std::min(1, t) is t < 1 ? t : 1, the processor's minimum of t and 1.
        const V W = _mm512_min_pd(_mm512_mul_pd(Y, Z), one);
        // Halving and quartering are exact: the products by 0.5 and 0.25 are the quotients.
        const V K = _mm512_mul_pd(_mm512_add_pd(_mm512_add_pd(_mm512_add_pd(upL, upR), dnL), dnR), Set(0.25));
        const V a = _mm512_div_pd(v, _mm512_add_pd(K, Set(1.1920928955078125e-07)));
        const V low = Set(0.8333333333333334), high = Set(1.2);
        // No green over its neighbours' mean K plus 2^-23 (K a quarter of a sum of four
        // samples) is exactly either end of the band, as the test AdaptiveBlendRatioMissesTheBandEnds
        // checks for every such sum; so BlendGreen's -1000 is never taken and the lanes neither
        // below nor above the band are inside it.
        const M above = Greater(a, high), below = Less(a, low);
        V b = one;
        b = _mm512_mask_mov_pd(b, below, _mm512_add_pd(_mm512_mul_pd(a, Set(k.alphaL)), Set(k.betaL)));
        b = _mm512_mask_mov_pd(b, above, _mm512_add_pd(_mm512_mul_pd(a, Set(k.alphaH)), Set(k.betaH)));
        // std::clamp(b, 0, 1): 0 below 0, else 1 above 1, else b (a NaN too): the maximum of 0
        // and b is 0 > b ? 0 : b and the minimum of 1 and that 1 < t ? 1 : t, in that order.
        b = _mm512_min_pd(one, _mm512_max_pd(zero, b));
        const V mixed = _mm512_add_pd(_mm512_mul_pd(_mm512_mul_pd(b, _mm512_add_pd(K, v)), Set(0.5)),
                                      _mm512_mul_pd(_mm512_sub_pd(one, b), v));
        const V result = _mm512_add_pd(_mm512_mul_pd(_mm512_sub_pd(one, W), mixed), _mm512_mul_pd(W, v));
        // A green after a colour sample above 55000, or saturated, stays.
        const M changed =
            M(_mm512_cmp_pd_mask(left, Set(55000), _CMP_LE_OQ) & _mm512_cmp_pd_mask(v, Set(65535), _CMP_NEQ_UQ));
        largest = _mm512_mask_max_pd(largest, changed, largest, Z);
        // Each result is either not a number (from a weight b that is not, with slopes that
        // are not finite) or lies in [0, 65536): b and W lie in [0, 1], so the result is a
        // blend of K and v (below 65536) but for a few rounding errors, each at most 2^-53 of
        // a term or 2^-54 times v. The truncation of one in that range is its Clamp16, and
        // that of a NaN is 0x80000000, whose low half is Clamp16's 0.
        MergeGreens(r.row + x, Raw(r.row + x), _mm512_cvttpd_epi32(result), changed);
    }
    alignas(64) double lanes[8];
    _mm512_store_pd(lanes, largest);
    for (double z : lanes)
        maxZ = std::max(maxZ, z);
    return x;
}

void GreensAsDoubles(const uint16_t* p, int32_t count, double* out, int64_t prefetchAhead)
{
    int32_t j = 0;
    // Eight greens from j read samples 2 j .. 2 j + 15, at most sample 2 count - 2.
    for (; j + 8 < count; j += 8) {
        if (prefetchAhead != 0)
            _mm_prefetch(reinterpret_cast<const char*>(p + 2 * j + prefetchAhead), _MM_HINT_T0);
        _mm512_storeu_pd(out + j, Greens(p + 2 * j));
    }
    for (; j < count; ++j)
        out[j] = p[2 * j];
}

void EquilibrationWeightsAvx512(const double* v, const double* D, const double* D2, const double* D3, int32_t n,
                                double* out)
{
    const V one = Set(1);
    for (int32_t j = 0; j < n; j += 8) {
        // The samples are whole numbers below 2^16: the differences, their squares and the sum
        // of those and 1 (below 2^33) are whole numbers below 2^53, exact in doubles; so fused
        // multiply-adds give the divisor of the separate steps.
        const V x = _mm512_loadu_pd(v + j), d = _mm512_loadu_pd(D + j);
        const V s = _mm512_sub_pd(x, _mm512_loadu_pd(D2 + j)), e = _mm512_sub_pd(_mm512_loadu_pd(D3 + j), d);
        _mm512_storeu_pd(out + j, _mm512_div_pd(one, _mm512_fmadd_pd(e, e, _mm512_fmadd_pd(s, s, one))));
    }
}

void EquilibrateRowAvx512(const double* const rows[7], const double* const upWeights[2], double* const downWeights[2],
                          int32_t count, const uint8_t* flags, bool cmos, uint16_t* out)
{
    const V one = Set(1), zero = _mm512_setzero_pd();
    // Direction k's nearest, second and third greens lie in the rows 1, 2 and 3 above (k < 2)
    // or below, r columns to the left (k even) or to the right in the row r away, whose
    // doubles start r columns left of the first green: at index i or i + r.
    const double* const* above = rows + 2;
    const double* const* below = rows + 4;
    for (int32_t i = 0; i < count; i += 8, out += 16) {
        const V v = _mm512_loadu_pd(rows[3] + i);
        // The weights towards the rows below, made for every group: the rows three below take
        // them as their weights towards the rows above. The samples are whole numbers below
        // 2^16: the differences, their squares and the sum of those and 1 (below 2^33) are
        // whole numbers below 2^53, exact in doubles; so fused multiply-adds give the divisor
        // of the separate steps.
        V D[2], S[2], W[2];
        for (int32_t right = 0; right < 2; ++right) {
            D[right] = _mm512_loadu_pd(below[0] + i + right);
            S[right] = _mm512_sub_pd(v, _mm512_loadu_pd(below[1] + i + 2 * right));
            const V e = _mm512_sub_pd(_mm512_loadu_pd(below[2] + i + 3 * right), D[right]);
            W[right] = _mm512_div_pd(one, _mm512_fmadd_pd(e, e, _mm512_fmadd_pd(S[right], S[right], one)));
            _mm512_storeu_pd(downWeights[right] + i, W[right]);
        }
        const __mmask16 lanes = count - i >= 8 ? __mmask16(0xFF) : __mmask16((1u << (count - i)) - 1);
        const __m128i f = _mm_maskz_loadu_epi8(lanes, flags + i);
        const M smooth = M(_mm_test_epi8_mask(f, _mm_set1_epi8(2)) & lanes);
        if (smooth == 0)
            continue;
        V num = zero, den = zero;
        for (int k = 0; k < 4; ++k) {
            const int32_t right = k & 1;
            V d, s, wgt;
            if (k < 2) {
                d = _mm512_loadu_pd(above[0] + i + right);
                s = _mm512_sub_pd(v, _mm512_loadu_pd(above[-1] + i + 2 * right));
                wgt = _mm512_loadu_pd(upWeights[right] + i);
            } else {
                d = D[right];
                s = S[right];
                wgt = W[right];
            }
            // D + (v - D2) / 4 is a multiple of 1/4 below 2^17, exact in doubles: the fused
            // multiply-add gives the value of the separate steps.
            const V g = _mm512_fmadd_pd(Set(0.25), s, d);
            // The first terms are added to 0: a weight is above 0 and g a whole multiple of 1/4
            // that is +0 where it is 0, so the sums start at the terms themselves.
            if (k == 0) {
                num = _mm512_mul_pd(g, wgt);
                den = wgt;
            } else {
                num = _mm512_add_pd(num, _mm512_mul_pd(g, wgt));
                den = _mm512_add_pd(den, wgt);
            }
        }
        const V gi = _mm512_div_pd(num, den);
        const V s = _mm512_add_pd(gi, v);
        M write = smooth;
        if (cmos) {
            const M nonzero = _mm512_cmp_pd_mask(s, zero, _CMP_NEQ_UQ);
            const V spread = _mm512_maskz_div_pd(nonzero, Abs(_mm512_sub_pd(gi, v)), s);
            write = M(write & nonzero & Less(spread, Set(0.12)));
        }
        // gi is a weighted mean of finite values with a positive sum of weights, never a NaN, so
        // std::min(65535, s / 2) before Clamp16 (which holds values to 65535 itself) changes
        // nothing.
        StoreGreens(out, Clamp16(_mm512_mul_pd(s, Set(0.5))), write);
    }
}

int32_t GridRowAvx512(uint16_t* row, int32_t x, int32_t w, const double* top, const double* bottom, double wy,
                      bool redRow)
{
    const V above = Set(wy), below = Set(1 - wy), half = Set(0.5), one = Set(1), zero = _mm512_setzero_pd();
    // Eight greens from x read columns x - 1 .. x + 16. The colour samples before them are
    // the ones after the greens before, a lane later: a load that overlapped the masked store
    // of the greens before would wait for it.
    V colour = Greens(row + x - 1), previous = zero;
    for (bool first = true; x + 16 <= w - 1; x += 16, first = false) {
        const size_t i = size_t(x >> 1);
        // The row streams from memory; the processor's own prefetch falls behind.
        _mm_prefetch(reinterpret_cast<const char*>(row + x + kAhead), _MM_HINT_T0);
        const V after = Greens(row + x + 1);
        if (!first)
            colour = _mm512_castsi512_pd(
                _mm512_alignr_epi64(_mm512_castpd_si512(after), _mm512_castpd_si512(previous), 7));
        previous = after;
        const __m256i raw = Raw(row + x);
        const V v = _mm512_cvtepi32_pd(_mm256_and_si256(raw, _mm256_set1_epi32(0xFFFF)));
        const V g = _mm512_add_pd(_mm512_mul_pd(above, _mm512_loadu_pd(top + i)),
                                  _mm512_mul_pd(below, _mm512_loadu_pd(bottom + i)));
        V factor;
        if (redRow) {
            const M nonzero = _mm512_cmp_pd_mask(g, zero, _CMP_NEQ_UQ);
            factor = _mm512_mask_add_pd(one, nonzero, _mm512_maskz_div_pd(nonzero, half, g), half);
        } else {
            factor = _mm512_add_pd(_mm512_mul_pd(half, g), half);
        }
        const M changed =
            M(_mm512_cmp_pd_mask(colour, Set(55000), _CMP_LE_OQ) & _mm512_cmp_pd_mask(v, Set(65535), _CMP_NEQ_UQ));
        MergeGreens(row + x, raw, Clamp16(_mm512_mul_pd(v, factor)), changed);
    }
    return x;
}

int32_t ScaleRowAvx512(uint16_t* row, int32_t x, int32_t end, int32_t w, double factor)
{
    const V f = Set(factor);
    // Eight greens from x read and write columns x .. x + 15.
    for (; x + 14 < end && x + 15 <= w - 1; x += 16) {
        _mm_prefetch(reinterpret_cast<const char*>(row + x + kAhead), _MM_HINT_T0);
        const __m256i raw = Raw(row + x);
        const V v = _mm512_cvtepi32_pd(_mm256_and_si256(raw, _mm256_set1_epi32(0xFFFF)));
        MergeGreens(row + x, raw, Clamp16(_mm512_mul_pd(v, f)), M(0xFF));
    }
    return x;
}

namespace {

// The ratio image's cells in doubles, as the plain loop computes them, eight at a time:
// min(g1 / g2 16383 + 0.5, 32767) truncated (a g2 of 0 divides by 1).
inline __m256i RatioCellsInDoubles(const uint16_t* green1, const uint16_t* green2)
{
    const V g1 = Greens(green1), g2 = Greens(green2);
    const V divisor = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(g2, _mm512_setzero_pd(), _CMP_EQ_OQ), g2, Set(1));
    const V v = _mm512_add_pd(_mm512_mul_pd(_mm512_div_pd(g1, divisor), Set(16383)), Set(0.5));
    return _mm512_cvttpd_epi32(Min(v, Set(32767)));
}

}  // namespace

int32_t RatioRowAvx512(const uint16_t* green1, const uint16_t* green2, int32_t count, int32_t room, uint16_t* out,
                       int64_t prefetchAhead)
{
    int32_t x = 0;
    // Sixteen cells in whole numbers. The cell is v = g1 / g2 16383 + 0.5 rounded three times in
    // doubles, truncated and held to 32767; exactly, X = N / D with N = 32766 g1 + g2 (below
    // 2^31) and D = 2 g2 (a g2 of 0 taken as 1). v lies within X 2^-51 relatively, less than
    // 2^-21, while an X that is not an integer lies at least 1 / D >= 2^-17 from one: there
    // the truncation of v is floor(X). Past 32767 (N > 32767 D, a product below 2^32 compared
    // unsigned) v is held to 32767 either way. An integer X of 32767 or less may be met by v
    // from below, so those cells (their remainder is 0) take the doubles, sixteen at a time.
    // floor(X) comes from a
    // float quotient, within 2^-7 of X below 2^15, so one step either way by the exact
    // remainder N - q D (a product below 2^32, the difference within one D of 0) settles it.
    const __m512i lowHalf = _mm512_set1_epi32(0xFFFF), factor = _mm512_set1_epi32(32766);
    const __m512i most = _mm512_set1_epi32(32767), one = _mm512_set1_epi32(1);
    // Sixteen cells from x read samples 2 x .. 2 x + 31 of both rows.
    for (; x + 16 <= count && 2 * x + 32 <= room; x += 16) {
        if (prefetchAhead != 0) {
            _mm_prefetch(reinterpret_cast<const char*>(green1 + 2 * x + prefetchAhead), _MM_HINT_T1);
            _mm_prefetch(reinterpret_cast<const char*>(green2 + 2 * x + prefetchAhead), _MM_HINT_T1);
        }
        const __m512i g1 = _mm512_and_si512(_mm512_loadu_si512(green1 + 2 * x), lowHalf);
        __m512i g2 = _mm512_and_si512(_mm512_loadu_si512(green2 + 2 * x), lowHalf);
        g2 = _mm512_mask_mov_epi32(g2, _mm512_cmpeq_epi32_mask(g2, _mm512_setzero_si512()), one);
        const __m512i N = _mm512_add_epi32(_mm512_mullo_epi32(g1, factor), g2);
        const __m512i D = _mm512_add_epi32(g2, g2);
        const __mmask16 big = _mm512_cmpgt_epu32_mask(N, _mm512_mullo_epi32(D, most));
        const __m512 Df = _mm512_cvtepi32_ps(D);
        // 1 / D from the estimate and one Newton step: within 2^-23 relatively.
        const __m512 y0 = _mm512_rcp14_ps(Df);
        const __m512 y = _mm512_mul_ps(y0, _mm512_fnmadd_ps(Df, y0, _mm512_set1_ps(2.0f)));
        __m512i q = _mm512_min_epi32(_mm512_cvttps_epi32(_mm512_mul_ps(_mm512_cvtepi32_ps(N), y)), most);
        __m512i r = _mm512_sub_epi32(N, _mm512_mullo_epi32(q, D));
        const __mmask16 over = _mm512_cmplt_epi32_mask(r, _mm512_setzero_si512());
        q = _mm512_mask_sub_epi32(q, over, q, one);
        r = _mm512_mask_add_epi32(r, over, r, D);
        const __mmask16 under = _mm512_cmpge_epi32_mask(r, D);
        q = _mm512_mask_add_epi32(q, under, q, one);
        r = _mm512_mask_sub_epi32(r, under, r, D);
        q = _mm512_mask_mov_epi32(q, big, most);
        if (_mm512_mask_cmpeq_epi32_mask(__mmask16(~big), r, _mm512_setzero_si512()) != 0) {
            const __m256i low = RatioCellsInDoubles(green1 + 2 * x, green2 + 2 * x);
            const __m256i high = RatioCellsInDoubles(green1 + 2 * x + 16, green2 + 2 * x + 16);
            q = _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm512_cvtepi32_epi16(q));
    }
    // Eight cells from x read samples 2 x .. 2 x + 15 of both rows.
    for (; x + 8 <= count && 2 * x + 16 <= room; x += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                         _mm256_cvtepi32_epi16(RatioCellsInDoubles(green1 + 2 * x, green2 + 2 * x)));
    return x;
}

double RatioSumRowAvx512(const uint16_t* g1, const uint16_t* g2, int32_t count, double sum, int64_t& n)
{
    const V one = Set(1), zero = _mm512_setzero_pd(), magic = Set(4503599627370496.0), most = Set(1125899906842624.0);
    int32_t x = 0;
    // Eight cells from x read g1[2 x .. 2 x + 15] and g2[2 x .. 2 x + 15].
    auto quotients = [&](int32_t at, M& kept) {
        const V a = Greens(g1 + 2 * at), b = Greens(g2 + 2 * at);
        kept = _mm512_cmp_pd_mask(b, zero, _CMP_NEQ_UQ);
        return _mm512_maskz_div_pd(kept, a, _mm512_mask_blend_pd(kept, one, b));
    };
    while (x + 8 <= count) {
        if (sum >= 1) {
            // The binade of the sum: u = 2^(e - 52) and 1 / u from the exponent's bits (sum is
            // at least 1, so both are normal).
            const uint64_t exponent = std::bit_cast<uint64_t>(sum) >> 52;
            const double unit = std::bit_cast<double>((exponent - 52) << 52);
            const double inverse = std::bit_cast<double>((2098 - exponent) << 52);
            const V scale = Set(inverse);
            // The sum in units of u: an integer in [2^52, 2^53).
            int64_t units = int64_t(sum * inverse);
            constexpr int64_t kTop = int64_t(1) << 53;
            while (x + 8 <= count) {
                M kept;
                const V t = _mm512_mul_pd(quotients(x, kept), scale);
                const V rounded = _mm512_sub_pd(_mm512_add_pd(t, magic), magic);
                const M tie = _mm512_cmp_pd_mask(Abs(_mm512_sub_pd(t, rounded)), Set(0.5), _CMP_EQ_OQ);
                const M large = _mm512_cmp_pd_mask(t, most, _CMP_GE_OQ);
                if ((tie | large) != 0)
                    break;
                // At most eight integers below 2^50: their sum is exact.
                const int64_t next = units + int64_t(_mm512_reduce_add_pd(rounded));
                if (next >= kTop)
                    break;
                units = next;
                n += __builtin_popcount(kept);
                x += 8;
            }
            sum = double(units) * unit;
            if (x + 8 > count)
                break;
        }
        // These eight one by one, in order.
        M kept;
        alignas(64) double q[8];
        _mm512_store_pd(q, quotients(x, kept));
        for (int k = 0; k < 8; ++k)
            if ((kept >> k) & 1) {
                sum += q[k];
                ++n;
            }
        x += 8;
    }
    return RatioSumRow(g1 + 2 * x, g2 + 2 * x, count - x, sum, n);
}

namespace {

// The 16 x 16 transpose of r (r[i] lane j becomes r[j] lane i): pairs of rows interleaved,
// then pairs of pairs, then the 128-bit quarters twice.
inline void Transpose16(__m512 r[16])
{
    __m512 t[16];
    for (int i = 0; i < 16; i += 2) {
        t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
        t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
    }
    for (int i = 0; i < 16; i += 4) {
        r[i] = _mm512_shuffle_ps(t[i], t[i + 2], 0x44);
        r[i + 1] = _mm512_shuffle_ps(t[i], t[i + 2], 0xEE);
        r[i + 2] = _mm512_shuffle_ps(t[i + 1], t[i + 3], 0x44);
        r[i + 3] = _mm512_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
    }
    for (int i = 0; i < 16; i += 8)
        for (int k = 0; k < 4; ++k) {
            t[i + k] = _mm512_shuffle_f32x4(r[i + k], r[i + 4 + k], 0x88);
            t[i + 4 + k] = _mm512_shuffle_f32x4(r[i + k], r[i + 4 + k], 0xDD);
        }
    for (int k = 0; k < 8; ++k) {
        r[k] = _mm512_shuffle_f32x4(t[k], t[8 + k], 0x88);
        r[8 + k] = _mm512_shuffle_f32x4(t[k], t[8 + k], 0xDD);
    }
}

}  // namespace

void CellSumsRowAvx512(const uint16_t* row, int32_t cells, float* sums)
{
    for (int32_t c0 = 0; c0 < cells; c0 += 16) {
        const int32_t in = std::min(16, cells - c0);
        const __mmask16 lanes = __mmask16((1u << in) - 1);
        __m512 sum = _mm512_maskz_loadu_ps(lanes, sums + c0);
        for (int32_t j = 0; j < 128; j += 16) {
            // Lane t of v[c]: value j + t of cell c0 + c (cells past the row read none).
            __m512 v[16];
            for (int32_t c = 0; c < 16; ++c) {
                const __m256i raw = c < in ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(
                                                 row + int64_t(c0 + c) * 128 + j))
                                           : _mm256_setzero_si256();
                v[c] = _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(raw));
            }
            Transpose16(v);
            for (int32_t t = 0; t < 16; ++t)
                sum = _mm512_add_ps(sum, v[t]);
        }
        _mm512_mask_storeu_ps(sums + c0, lanes, sum);
    }
}

namespace {

// The texture classes of the sixteen greens from c into flags, the lanes of keep only; samples
// masks the loads: a 512-bit load from a green's column holds it and the next fifteen of its
// row in the low halves of its 32-bit words, and only the samples the kept lanes use are read.
inline void ClassifyGreens(const uint16_t* c, int64_t stride, __mmask32 samples, __mmask16 keep, uint8_t* flags,
                           int32_t& low, int32_t& ties)
{
    auto greens = [samples](const uint16_t* p) {
        return _mm512_and_si512(_mm512_maskz_loadu_epi16(samples, p), _mm512_set1_epi32(0xFFFF));
    };
    const __m512i d0 = greens(c - stride - 1), d1 = greens(c - stride + 1), d2 = greens(c + stride - 1),
                  d3 = greens(c + stride + 1);
    const __m512i a0 = greens(c - 2 * stride), a1 = greens(c + 2 * stride), a2 = greens(c - 2), a3 = greens(c + 2);
    __m512i C = _mm512_add_epi32(Spread(d0, d1), Spread(d0, d2));
    C = _mm512_add_epi32(C, _mm512_add_epi32(Spread(d0, d3), Spread(d1, d2)));
    C = _mm512_add_epi32(C, _mm512_add_epi32(Spread(d1, d3), Spread(d2, d3)));
    C = _mm512_add_epi32(C, _mm512_add_epi32(Spread(a0, a1), Spread(a0, a2)));
    C = _mm512_add_epi32(C, _mm512_add_epi32(Spread(a0, a3), Spread(a1, a2)));
    C = _mm512_add_epi32(C, _mm512_add_epi32(Spread(a1, a3), Spread(a2, a3)));
    const __m512i sd = _mm512_add_epi32(_mm512_add_epi32(d0, d1), _mm512_add_epi32(d2, d3));
    const __m512i sa = _mm512_add_epi32(_mm512_add_epi32(a0, a1), _mm512_add_epi32(a2, a3));
    const __m512i S = Spread(sd, sa);
    // 10 C against 81 S + 54 and 2 C against 27 S + 18, as TextureClass compares them.
    const __m512i lowLeft = _mm512_mullo_epi32(C, _mm512_set1_epi32(10));
    const __m512i lowRight = _mm512_add_epi32(_mm512_mullo_epi32(S, _mm512_set1_epi32(81)), _mm512_set1_epi32(54));
    const __m512i highLeft = _mm512_add_epi32(C, C);
    const __m512i highRight = _mm512_add_epi32(_mm512_mullo_epi32(S, _mm512_set1_epi32(27)), _mm512_set1_epi32(18));
    const __mmask16 below = _mm512_cmplt_epi32_mask(lowLeft, lowRight);
    const __mmask16 smooth = _mm512_cmplt_epi32_mask(highLeft, highRight);
    const __mmask16 equal = __mmask16(
        (_mm512_cmpeq_epi32_mask(lowLeft, lowRight) | _mm512_cmpeq_epi32_mask(highLeft, highRight)) & keep);
    const __m128i bits =
        _mm_or_si128(_mm_maskz_mov_epi8(below, _mm_set1_epi8(1)), _mm_maskz_mov_epi8(smooth, _mm_set1_epi8(2)));
    // Equal sides are marked for the caller with bit 2 and decided there.
    _mm_mask_storeu_epi8(flags, keep, _mm_or_si128(bits, _mm_maskz_mov_epi8(equal, _mm_set1_epi8(4))));
    low += __builtin_popcount(below & keep & ~equal);
    ties += __builtin_popcount(equal);
}

}  // namespace

int32_t ClassifyRowAvx512(const uint16_t* c, int64_t stride, int32_t count, uint8_t* flags, int32_t& low,
                          int32_t& ties, int64_t prefetchAhead)
{
    low = 0;
    ties = 0;
    int32_t i = 0;
    for (; i + 16 <= count; i += 16, c += 32) {
        if (prefetchAhead != 0)
            _mm_prefetch(reinterpret_cast<const char*>(c + 2 * stride + prefetchAhead), _MM_HINT_T0);
        ClassifyGreens(c, stride, ~__mmask32(0), __mmask16(0xFFFF), flags + i, low, ties);
    }
    // The last greens, fewer than sixteen: lane j uses sample 2 j of each load, so the samples
    // 0 .. 2 (count - i) - 2 are read, the ones the plain code reads.
    if (i < count) {
        const int32_t rest = count - i;
        ClassifyGreens(c, stride, __mmask32((1u << (2 * rest - 1)) - 1), __mmask16((1u << rest) - 1), flags + i, low,
                       ties);
        i = count;
    }
    return i;
}

}  // namespace greengreen

#pragma GCC pop_options
