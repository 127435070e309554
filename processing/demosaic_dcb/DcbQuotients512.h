#pragma once
// Quotients the DCB object's AVX-512 rows take without the divider, each rounded exactly as the
// division rounds it. The divider takes many times the cycles of a product or a fused
// multiply-add and keeps one unit busy, so rows whose divisors are whole numbers go faster
// with these. Include only from files compiled for AVX-512 (with LG_DCB512-style targets) and
// without contraction.
//
// Both forms rest on the same step: with y the division 1 / b correctly rounded and
// q = RN(x y), q lies within two units u in the last place of x / b; the remainder x - b q is
// then a multiple of u no larger than 2 b u, which a double holds exactly, so a fused
// multiply-add gives it exactly; and q + remainder * y, rounded once in a second fused
// multiply-add, is within 2^-52 u of x / b. A double quotient of the forms below is never a
// halfway point between doubles and lies far enough from every one that this small error
// cannot carry it across: it rounds to RN(x / b).

#include "processing/demosaic_dcb/DcbLanes512.h"

#define LG_DCB512_QUOTIENT __attribute__((target("avx2,avx512f,avx512bw,avx512dq")))

namespace Dcb {

/// WholeDivisorQuotient's two steps alone, with no look at x: x / b for whole divisors b
/// (1 .. 2^40) and y = 1 / b, rounded as the division rounds it, for callers whose every lane
/// holds an x of magnitude 2^-960 .. 2^1000 or +0 (the argument below; a +0 stays +0 through
/// both steps, while a -0 would come back as +0).
LG_DCB512_QUOTIENT inline __m512d WholeDivisorQuotientInRange(__m512d x, __m512d b, __m512d y)
{
    const __m512d q = _mm512_mul_pd(x, y);
    return _mm512_fmadd_pd(_mm512_fnmadd_pd(q, b, x), y, q);
}

/// x / b lane by lane for whole divisors b (1 .. 2^40) and their rounded inverses y = 1 / b,
/// rounded as the division rounds it, for every x of magnitude 2^-960 .. 2^1000 and for zeros
/// (whose sign stays). x / b is a multiple of 2^F / b, 2^F the spacing of the halfway points
/// about it (x's own spacing is no finer): at least u / (2 b) from any of them, which the error
/// above never reaches. Lanes outside that range (the huge, the tiny, infinities, values that
/// are not a number) take the division itself.
LG_DCB512_QUOTIENT inline __m512d WholeDivisorQuotient(__m512d x, __m512d b, __m512d y)
{
    const __m512d rounded = WholeDivisorQuotientInRange(x, b, y);
    const __m512d size = _mm512_abs_pd(x);
    const __mmask8 zero = _mm512_cmp_pd_mask(x, _mm512_setzero_pd(), _CMP_EQ_OQ);
    const __mmask8 inRange = _mm512_cmp_pd_mask(size, _mm512_set1_pd(0x1p-960), _CMP_GE_OQ) &
                             _mm512_cmp_pd_mask(size, _mm512_set1_pd(0x1p1000), _CMP_LE_OQ);
    const __mmask8 other = __mmask8(~(inRange | zero));
    const __m512d result = _mm512_mask_mov_pd(rounded, zero, x);
    if (other == 0)
        return result;
    return _mm512_mask_div_pd(result, other, x, b);
}

/// The same for one divisor b in every lane and its inverse.
LG_DCB512_QUOTIENT inline __m512d WholeDivisorQuotient(__m512d x, double b, double inverse)
{
    return WholeDivisorQuotient(x, _mm512_set1_pd(b), _mm512_set1_pd(inverse));
}

/// x / 3, the inverse taken here.
LG_DCB512_QUOTIENT inline __m512d Third(__m512d x) { return WholeDivisorQuotient(x, 3, 1.0 / 3); }

/// The inverses 1 / b of whole divisors b (1 .. 2^26 in every lane, none checked here), for
/// WholeQuotient and WholeDivisorQuotient.
LG_DCB512_QUOTIENT inline __m512d WholeInverse(__m512d b) { return _mm512_div_pd(_mm512_set1_pd(1), b); }

/// a / b lane by lane for whole numbers a (magnitude below 2^26) and b (1 .. 2^26), with
/// y = WholeInverse(b), rounded as the division rounds it; so that one division serves every
/// quotient over the same divisors. In lowest terms, either a / b has a power of two below and
/// is a double (the error leaves it there), or it is no dyadic number, and then a / b - K 2^F
/// is a whole number over b 2^-F: at least u / (2 b) from every halfway point K 2^F. A zero
/// keeps its sign.
LG_DCB512_QUOTIENT inline __m512d WholeQuotient(__m512d a, __m512d b, __m512d y)
{
    const __m512d q = _mm512_mul_pd(a, y);
    const __m512d rounded = _mm512_fmadd_pd(_mm512_fnmadd_pd(q, b, a), y, q);
    return _mm512_mask_mov_pd(rounded, _mm512_cmp_pd_mask(a, _mm512_setzero_pd(), _CMP_EQ_OQ), a);
}

/// The same in sixteen float lanes: a / b for whole numbers a (magnitude below 2^20) and b
/// (1 .. 2^20) with y = 1 / b rounded to float, rounded as the float division rounds it. The
/// step above holds with 24 bits for 53: the remainder, a multiple of u no larger than 2 b u,
/// fits; the error, within 2^-23 u, stays below u / (2 b).
LG_DCB512_QUOTIENT inline __m512 WholeQuotient(__m512 a, __m512 b, __m512 y)
{
    const __m512 q = _mm512_mul_ps(a, y);
    const __m512 rounded = _mm512_fmadd_ps(_mm512_fnmadd_ps(q, b, a), y, q);
    return _mm512_mask_mov_ps(rounded, _mm512_cmp_ps_mask(a, _mm512_setzero_ps(), _CMP_EQ_OQ), a);
}

/// The lanes of m whose b is a whole number 1 .. 2^26, so that WholeQuotient may divide by it.
LG_DCB512_QUOTIENT inline __mmask8 WholeDivisors(__mmask8 m, __m512d b)
{
    const __m512d whole = _mm512_roundscale_pd(b, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    return _mm512_mask_cmp_pd_mask(m, whole, b, _CMP_EQ_OQ) &
           _mm512_cmp_pd_mask(b, _mm512_set1_pd(1), _CMP_GE_OQ) &
           _mm512_cmp_pd_mask(b, _mm512_set1_pd(0x1p26), _CMP_LE_OQ);
}

/// The lanes of m where RN(x / d) compared with c by kCompare (_CMP_LT_OQ, _CMP_LE_OQ,
/// _CMP_GT_OQ or _CMP_GE_OQ) holds, the same lanes as the division and that compare give, with
/// the division left out wherever the quotient lies clearly apart from c. Where d and c lie in
/// 2^-400 .. 2^400 (both positive), p = RN(c d) is c d (1 + e), |e| <= 2^-53, and the bounds
/// RN(p (1 +- 2^-48)) are c d (1 +- 2^-48) within two such factors. x above the upper bound
/// then gives x / d > c (1 + 2^-49) >= c + 8 ulp(c), which rounds to a double above c; x below
/// the lower one x / d < c (1 - 2^-49) <= c - 8 ulp(c) (negative x, -infinity and zeros among
/// them), which rounds below c; so neither side can be equal. Every other lane (between the
/// bounds, x not a number, d or c out of that range or not a number) takes the division.
template <int kCompare>
LG_DCB512_QUOTIENT inline __mmask8 QuotientCompare(__mmask8 m, __m512d x, __m512d d, __m512d c)
{
    static_assert(kCompare == _CMP_LT_OQ || kCompare == _CMP_LE_OQ || kCompare == _CMP_GT_OQ ||
                  kCompare == _CMP_GE_OQ);
    const __m512d low = _mm512_set1_pd(0x1p-400);
    const __m512d high = _mm512_set1_pd(0x1p400);
    const __mmask8 inRange = m & _mm512_cmp_pd_mask(d, low, _CMP_GE_OQ) & _mm512_cmp_pd_mask(d, high, _CMP_LE_OQ) &
                             _mm512_cmp_pd_mask(c, low, _CMP_GE_OQ) & _mm512_cmp_pd_mask(c, high, _CMP_LE_OQ);
    const __m512d p = _mm512_mul_pd(c, d);
    const __mmask8 above =
        inRange & _mm512_cmp_pd_mask(x, _mm512_mul_pd(p, _mm512_set1_pd(1 + 0x1p-48)), _CMP_GT_OQ);
    const __mmask8 below =
        inRange & _mm512_cmp_pd_mask(x, _mm512_mul_pd(p, _mm512_set1_pd(1 - 0x1p-48)), _CMP_LT_OQ);
    constexpr bool kGreater = kCompare == _CMP_GT_OQ || kCompare == _CMP_GE_OQ;
    __mmask8 result = kGreater ? above : below;
    const __mmask8 open = m & __mmask8(~(above | below));
    if (open != 0)
        result |= _mm512_mask_cmp_pd_mask(open, _mm512_maskz_div_pd(open, x, d), c, kCompare);
    return result;
}

}  // namespace Dcb
