// Parts of the correlation demosaic's kernels in double lanes (AVX-512 F and DQ), for
// processors that have it: the green kernel's ratio sets and line measures for eight sites at
// once; the deciding colour kernel's candidate scores for its 14 lines at once, or its
// candidate lines, ratio sets and choice for eight green sites at once. The sites of a colour
// lie two columns apart, so a 256-bit load of a row from a site's column gives, in the low
// halves of its eight 32-bit words, the samples of eight sites.
// Every lane computes what the plain code computes, in the same order: the sums start from 0
// and add their samples one by one, the quotients and square roots are the same correctly
// rounded ones, and each choice a comparison and a blend with the plain code's operands, so
// that a NaN goes the way it goes there. The
// values are the plain kernels' bit for bit; the file is built without automatic fused
// multiply-adds for that reason (the only fused ones are the exact quotients of DivBy and
// DivFma). Where the plain code takes one side score only when their order is clear
// (BestSideScore), the candidate lanes do so when it is clear in every lane, and otherwise
// take both and choose as it does; the line measures always take both and choose so.

#include "processing/demosaic_interp/DemosaicCorrelatPrivate.h"

#include "core/foundation/Avx512Intrinsics.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#pragma GCC push_options
#pragma GCC target("avx2,fma,avx512f,avx512bw,avx512dq,avx512vl")

namespace {

using V = __m512d;
using M = __mmask8;
using correlat::sLaneMeasures;
using correlat::sLine;

// The 11 x 11 neighbourhoods of the eight sites, one vector per offset.
struct sLaneWindow {
    V v[11 * 11];
    V operator()(int dy, int dx) const { return v[(dy + 5) * 11 + dx + 5]; }
};

// The samples p[0], p[2], ..., p[14] as doubles (reads p[0 .. 15]).
inline V Sites(const uint16_t* p)
{
    const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    return _mm512_cvtepi32_pd(_mm256_and_si256(words, _mm256_set1_epi32(0xFFFF)));
}

// The same samples read where a function takes them, for functions that read only part of
// the window (or stop early), each load as the window's.
struct sDirectWindow {
    const uint16_t* site;
    ptrdiff_t bw;
    V operator()(int dy, int dx) const;
};

inline V sDirectWindow::operator()(int dy, int dx) const { return Sites(site + dy * bw + dx); }

// The offsets of the window that families A and B read (MeasureFamilyABLanes): family A's
// lines and their partners, the colour samples that its costs compare with the site, the
// groups of family C's lines, family B's diagonals, their partners and their side lines; or
// with familyC, those that family C reads (MeasureFamilyCLanes): its lines and their partners.
constexpr std::array<bool, 121> WindowOffsets(bool familyC)
{
    std::array<bool, 121> used{};
    auto mark = [&used](int dy, int dx) { used[size_t((dy + 5) * 11 + dx + 5)] = true; };
    auto line = [&mark](const sLine& L, bool partners) {
        for (int p = -1; p < (partners ? 2 : 0); ++p) {
            const int sy = p < 0 ? 0 : L.shift[p].dy, sx = p < 0 ? 0 : L.shift[p].dx;
            for (int k = 0; k < L.nOwn; ++k)
                mark(L.own[k].dy + sy, L.own[k].dx + sx);
            for (int k = 0; k < L.nOther; ++k)
                mark(L.other[k].dy + sy, L.other[k].dx + sx);
        }
    };
    mark(0, 0);
    if (familyC) {
        for (const sLine& L : correlat::kFamilyC)
            line(L, true);
        return used;
    }
    for (const sLine& L : correlat::kFamilyA)
        line(L, true);
    for (const sLine& L : correlat::kFamilyC)
        line(L, false);
    for (int k = 0; k < 9; ++k)
        mark((k / 3 - 1) * 2, (k % 3 - 1) * 2);
    for (int d = 0; d < 2; ++d) {
        for (const correlat::sOfs o : correlat::kDiagonal[d]) {
            mark(o.dy, o.dx);
            for (const correlat::sOfs s : correlat::kDiagonalShift)
                mark(o.dy + s.dy, o.dx + s.dx);
        }
        for (const correlat::sOfs o : correlat::kDiagonalSide[d])
            mark(o.dy, o.dx);
    }
    return used;
}
constexpr std::array<bool, 121> kFamilyABOffsets = WindowOffsets(false);
constexpr std::array<bool, 121> kFamilyCOffsets = WindowOffsets(true);

// The window's samples at the offsets that `used` names (57 of the 121 for families A and B,
// 33 for family C), each as Sites reads it. The others are left unset; builds with
// assertions set them to NaN, so that a read of one shows in every value that depends on it.
template <const std::array<bool, 121>& used>
void LoadWindowPart(const uint16_t* site, ptrdiff_t bw, sLaneWindow& w)
{
    [&]<size_t... K>(std::index_sequence<K...>) {
        auto load = [&]<size_t k>(std::integral_constant<size_t, k>) {
            if constexpr (used[k])
                w.v[k] = Sites(site + (int(k) / 11 - 5) * bw + int(k) % 11 - 5);
#ifndef NDEBUG
            else
                w.v[k] = _mm512_set1_pd(__builtin_nan(""));
#endif
        };
        (load(std::integral_constant<size_t, K>()), ...);
    }(std::make_index_sequence<121>());
}

inline V Set(double x) { return _mm512_set1_pd(x); }
inline V Add(V a, V b) { return _mm512_add_pd(a, b); }
inline V Sub(V a, V b) { return _mm512_sub_pd(a, b); }
inline V Mul(V a, V b) { return _mm512_mul_pd(a, b); }
inline V Div(V a, V b) { return _mm512_div_pd(a, b); }
// a / b, the same correctly rounded quotient as Div, from fused multiply-adds, which leaves
// the divider to the square roots beside it. The reciprocal estimate (14 bits) is refined
// twice by Newton's step to within an ulp of 1/b, and a third step rounds it correctly
// (Markstein's theorem, which excludes divisors whose significand is all ones); with y =
// RN(1/b) and q = RN(a y) within an ulp of a / b, the residual a - q b is exact and q + (a -
// q b) y rounded to nearest is the rounded quotient (Markstein's theorem again). Lanes where
// a or b lies outside 2^-500 .. 2^500 in magnitude (NaN and the infinities among them), or b
// has that significand, take the division; a zero dividend's quotient is a y, a zero of the
// quotient's sign.
inline V DivFma(V a, V b)
{
    const V one = Set(1.0);
    V y = _mm512_rcp14_pd(b);
    y = _mm512_fmadd_pd(y, _mm512_fnmadd_pd(b, y, one), y);
    y = _mm512_fmadd_pd(y, _mm512_fnmadd_pd(b, y, one), y);
    y = _mm512_fmadd_pd(y, _mm512_fnmadd_pd(b, y, one), y);
    const V q = Mul(a, y);
    V result = _mm512_fmadd_pd(_mm512_fnmadd_pd(q, b, a), y, q);
    const V low = Set(0x1p-500), high = Set(0x1p500);
    const V ma = _mm512_abs_pd(a), mb = _mm512_abs_pd(b);
    const M zero = _mm512_cmp_pd_mask(a, _mm512_setzero_pd(), _CMP_EQ_OQ);
    const M aInside = M(_mm512_cmp_pd_mask(ma, low, _CMP_GE_OQ) & _mm512_cmp_pd_mask(ma, high, _CMP_LE_OQ));
    const __m512i significand = _mm512_set1_epi64(0x000FFFFFFFFFFFFFLL);
    const M allOnes = _mm512_cmpeq_epi64_mask(_mm512_and_si512(_mm512_castpd_si512(b), significand), significand);
    const M bInside = M(_mm512_cmp_pd_mask(mb, low, _CMP_GE_OQ) & _mm512_cmp_pd_mask(mb, high, _CMP_LE_OQ) &
                        M(~allOnes));
    result = _mm512_mask_mov_pd(result, zero, q);
    const M fast = M(bInside & (aInside | zero));
    if (fast != M(0xFF))
        result = _mm512_mask_div_pd(result, M(~fast), a, b);
    return result;
}
// Div, or DivFma where fma is set.
template <bool fma>
inline V Quotient(V a, V b)
{
    if constexpr (fma)
        return DivFma(a, b);
    else
        return Div(a, b);
}
// x / n for a small whole n, the same correctly rounded quotient as the division, at the cost
// of a multiplication and two fused multiply-adds: a power of two is a multiplication, exact.
// Otherwise the quotient q = x (1/n) is corrected once with the exact residual x - q n: with
// 1/n rounded to nearest and q within an ulp of x / n, q + r (1/n) rounded to nearest is the
// rounded quotient (Markstein's theorem) while nothing underflows or overflows. Lanes outside
// 2^-900 .. 2^900 in magnitude (0, NaN and the infinities among them) take the division.
// With inRange the caller knows every lane to be +0 or finite of magnitude 2^-900 .. 2^900
// (where +0 gives +0): no lane is tested.
template <int n, bool inRange = false>
inline V DivBy(V x)
{
    if constexpr ((n & (n - 1)) == 0) {
        return Mul(x, Set(1.0 / n));
    } else {
        const V reciprocal = Set(1.0 / n), d = Set(n);
        const V q = Mul(x, reciprocal);
        V result = _mm512_fmadd_pd(_mm512_fnmadd_pd(q, d, x), reciprocal, q);
        if constexpr (inRange)
            return result;
        const V magnitude = _mm512_abs_pd(x);
        const M inside = M(_mm512_cmp_pd_mask(magnitude, Set(0x1p-900), _CMP_GT_OQ) &
                           _mm512_cmp_pd_mask(magnitude, Set(0x1p900), _CMP_LT_OQ));
        if (inside != M(0xFF))
            result = _mm512_mask_div_pd(result, M(~inside), x, d);
        return result;
    }
}

inline M Less(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
inline M Greater(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_GT_OQ); }
// m ? yes : no
inline V Select(M m, V yes, V no) { return _mm512_mask_blend_pd(m, no, yes); }
// `a < b ? a : b` and `a > b ? a : b`, NaN and zeros of either sign included: the
// instructions return their second operand unless the first compares below (above) it.
inline V Lower(V a, V b) { return _mm512_min_pd(a, b); }
inline V Higher(V a, V b) { return _mm512_max_pd(a, b); }

// Where the line measures' whole-number quotients (DivBy) may skip their range test. Their
// samples are whole numbers up to 65535; with the groups' limit `one` not negative a line
// counts as valid only when its groups sum to at least 1, so its scale factor and its
// partners' lie within 2^-20 .. 2^20 (or are 1), and every value, mean and deviation's sum is
// +0 or of magnitude 2^-80 .. 2^80, a multiple of 2^-132. With the offset factor +0 or of
// magnitude 2^-100 .. 2^100, an offset (the factor times a difference of two such means) is
// +0 or at least 2^-233, so a side's difference of value, offset and partner value is +0 or
// at least 2^-337, and every sum of squares +0 or within 2^-674 .. 2^400: inside DivBy's range.
inline bool MeasuresInRange(double one, double offsetFactor)
{
    const double f = offsetFactor < 0 ? -offsetFactor : offsetFactor;
    return one >= 0 && (offsetFactor == 0 || (f >= 0x1p-100 && f <= 0x1p100));
}

// The moments of LineCv of n lanes' lines: the mean and the variance under the deviation's
// square root from the sum and the sum of squares, and the lanes whose values span less than 1
// (the range from the first value on with `v < lo ? v : lo` and `v > hi ? v : hi`).
template <int n, bool inRange = false>
[[gnu::always_inline]] inline void LineMoments(const V* v, V& mean, V& var, M& narrow)
{
    V lo = v[0], hi = v[0];
    for (int k = 1; k < n; ++k) {
        lo = Lower(v[k], lo);
        hi = Higher(v[k], hi);
    }
    V s = Set(0), q = Set(0);
    for (int k = 0; k < n; ++k) {
        s = Add(s, v[k]);
        q = Add(q, Mul(v[k], v[k]));
    }
    mean = DivBy<n, inRange>(s);
    var = Sub(DivBy<n, inRange>(q), Mul(mean, mean));
    narrow = Less(Sub(hi, lo), Set(1.0));
}

// LineCv of n lanes' lines: the mean and population deviation of LineMoments, the deviation 0
// where the values span less than 1.
template <int n, bool fma = false, bool inRange = false>
[[gnu::always_inline]] inline V LineCv(const V* v, V& meanOut, V& sdOut)
{
    V mean, var;
    M narrow;
    LineMoments<n, inRange>(v, mean, var, narrow);
    V sd = Select(Greater(var, Set(0)), _mm512_sqrt_pd(var), Set(0));
    sd = Select(narrow, Set(0), sd);
    meanOut = mean;
    sdOut = sd;
    const M above = Greater(mean, Set(0.9));
    if constexpr (fma)  // the other lanes' quotients are not taken: 1 keeps them in range
        return Select(above, DivFma(sd, Select(above, mean, Set(1.0))), sd);
    return Select(above, Div(sd, mean), sd);
}

// The lanes where LineCv of n lanes' lines is above t (0, or from 2^-500 up), from its moments
// alone: where the values span at least 1 and the variance exceeds (t m)^2 (1 + 2^-40), m the
// mean above 0.9 and else 1. The deviation's square root and the quotient by the mean each
// round by at most 2^-53 of their value, and so do the three products of the bound, so that
// such a variance makes the plain LineCv at least t (1 + 2^-44), whose rounding is above t;
// lanes nearer the bound count as not above.
template <int n>
[[gnu::always_inline]] inline M CvAbove(const V* v, V t)
{
    V mean, var;
    M narrow;
    LineMoments<n>(v, mean, var, narrow);
    const V tm = Mul(t, Select(Greater(mean, Set(0.9)), mean, Set(1.0)));
    return M(M(~narrow) & Greater(var, Mul(Mul(tm, tm), Set(1.0 + 0x1p-40))));
}

// SideScoreOfParts: Clamp01(sqrt(q / n) / s).
template <int n, bool fma = false, bool inRange = false>
inline V SideScore(V q, V s)
{
    const V v = Quotient<fma>(_mm512_sqrt_pd(DivBy<n, inRange>(q)), s);
    return Select(Less(v, Set(0)), Set(0), Select(Greater(v, Set(1)), Set(1), v));
}

// BestSideScore of the parts (q0, s0) and (q1, s1): the better side's score and whether it is
// the second. Both scores are taken, and the lanes choose as the plain code does: the side
// whose order is clear where its score is below 1 (the plain code takes only that score
// there, the same value), else by the scores (onTie1: the second unless the first is below
// it; else the second only when below). Taking both costs a score but no branch, which the
// measures' chains wait on.
template <int n, bool onTie1, bool inRange = false>
inline void BestSide(V q0, V s0, V q1, V s1, V& score, M& second)
{
    const M positive = M(Greater(s0, Set(0)) & Greater(s1, Set(0)));
    const V clear = Set(1.0 - 1e-9);
    const V a = Mul(q0, Mul(s1, s1)), b = Mul(q1, Mul(s0, s0));
    const M aClear = Less(a, Mul(b, clear)), bClear = Less(b, Mul(a, clear));
    const V v0 = SideScore<n, false, inRange>(q0, s0), v1 = SideScore<n, false, inRange>(q1, s1);
    const M first = M(positive & aClear & Less(v0, Set(1)));
    const M secondClear = M(positive & M(~aClear) & bClear & Less(v1, Set(1)));
    const M plain = onTie1 ? M(~Less(v0, v1)) : Less(v1, v0);
    second = M(M(~first) & (secondClear | plain));
    score = Select(second, v1, v0);
}

inline void Store(double* to, V v) { _mm512_storeu_pd(to, v); }

// The eight lanes' small indices as bytes.
inline void StoreIndices(int8_t* to, __m512i v)
{
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to), _mm512_cvtepi64_epi8(v));
}
// The eight lanes of m as bytes 0 and 1 (bools, or the choice of a second partner).
inline void StoreLaneBits(void* to, M m)
{
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to), _mm_maskz_mov_epi8(__mmask16(m), _mm_set1_epi8(1)));
}
// Eight bytes as one word, in lane order.
inline uint64_t LoadBytes(const void* from)
{
    uint64_t v;
    std::memcpy(&v, from, sizeof v);
    return v;
}
inline void StoreBytes(void* to, uint64_t v) { std::memcpy(to, &v, sizeof v); }

// The lines' largest cv and their extreme f and the first lines that hold them, in the
// kernel's order: std::max(x, y) is `x < y ? y : x`, std::min(x, y) `y < x ? y : x`.
template <int lines>
inline void FamilyExtremes(sLaneMeasures& out)
{
    V cvMax = Set(0), fMin = _mm512_loadu_pd(out.f[0]), fMax = fMin;
    for (int i = 0; i < lines; ++i) {
        const V cv = _mm512_loadu_pd(out.cv[i]);
        cvMax = Select(Less(cvMax, cv), cv, cvMax);
    }
    __m512i minLine = _mm512_setzero_si512(), maxLine = _mm512_setzero_si512();
    for (int i = 1; i < lines; ++i) {
        const V f = _mm512_loadu_pd(out.f[i]);
        const M below = Less(f, fMin), above = Less(fMax, f);
        fMin = Select(below, f, fMin);
        fMax = Select(above, f, fMax);
        minLine = _mm512_mask_mov_epi64(minLine, below, _mm512_set1_epi64(i));
        maxLine = _mm512_mask_mov_epi64(maxLine, above, _mm512_set1_epi64(i));
    }
    Store(out.cvMax, cvMax);
    Store(out.fMin, fMin);
    Store(out.fMax, fMax);
    StoreIndices(out.fMinLine, minLine);
    StoreIndices(out.fMaxLine, maxLine);
}

inline M AtLeast(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ); }

// The first of the smallest of n values of each lane (v[k][lane], k < n), as the plain loops
// take it: a later value replaces the smallest only when below it.
template <int n>
inline __m512i FirstSmallest(const double (*v)[sLaneMeasures::kLanes])
{
    V low = _mm512_loadu_pd(v[0]);
    __m512i at = _mm512_setzero_si512();
    for (int k = 1; k < n; ++k) {
        const V x = _mm512_loadu_pd(v[k]);
        const M lower = Less(x, low);
        low = Select(lower, x, low);
        at = _mm512_mask_mov_epi64(at, lower, _mm512_set1_epi64(k));
    }
    return at;
}

// TwoCheapest of n costs of each lane: the first of the smallest, then the first of the
// smallest of the others.
template <int n>
inline void TwoCheapest(const double (*cost)[sLaneMeasures::kLanes], int8_t* best, int8_t* second)
{
    const __m512i first = FirstSmallest<n>(cost);
    const M firstIsZero = _mm512_cmpeq_epi64_mask(first, _mm512_setzero_si512());
    __m512i next = _mm512_mask_mov_epi64(_mm512_setzero_si512(), firstIsZero, _mm512_set1_epi64(1));
    V low = Select(firstIsZero, _mm512_loadu_pd(cost[1]), _mm512_loadu_pd(cost[0]));
    for (int k = 0; k < n; ++k) {
        const V x = _mm512_loadu_pd(cost[k]);
        const M lower = M(_mm512_cmpneq_epi64_mask(first, _mm512_set1_epi64(k)) & Less(x, low));
        low = Select(lower, x, low);
        next = _mm512_mask_mov_epi64(next, lower, _mm512_set1_epi64(k));
    }
    StoreIndices(best, first);
    StoreIndices(second, next);
}

// FamilyCosts of the lines of family A or C for the eight lanes, from their measures in out
// (with FamilyExtremes taken): the colour penalties, then each line's cost in the kernel's
// order of additions. Every comparison is the plain one on the same operands, so that a
// quotient that is not a number decides as it does there.
template <bool familyC, class Window>
inline void FamilyCosts(const Window& w, const double* T, sLaneMeasures& out)
{
    constexpr int lines = familyC ? 16 : 14;
    const V cvMax = _mm512_loadu_pd(out.cvMax), fMin = _mm512_loadu_pd(out.fMin), fMax = _mm512_loadu_pd(out.fMax);
    const V one = Set(1.0), ten = Set(10.0), zero = Set(0.0), penaltyFactor = Set(T[26]);
    const M ratio = Greater(Div(fMax, fMin), Set(familyC ? 1.5 : T[25]));
    M spread;
    if constexpr (!familyC)
        spread = M(Greater(cvMax, Set(T[21])) & Greater(fMin, Set(0.001)) & Less(fMin, Set(T[23])) &
                   Greater(fMax, Set(T[24])) & ratio);
    else
        spread = M(Greater(cvMax, Set(T[22])) & Less(fMin, Set(0.9)) & Greater(fMin, Set(0.001)) & ratio &
                   Greater(fMax, Set(T[24])));
    const M straddle = M(Less(fMin, one) & Greater(fMax, one));
    const V minPenalty = Sub(one, fMin), maxPenalty = Sub(one, Div(one, fMax));
    const __m512i minLine = _mm512_cvtepi8_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(out.fMinLine)));
    const __m512i maxLine = _mm512_cvtepi8_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(out.fMaxLine)));
    // Whether the site over each colour sample two steps away, by (dy / 2 + 1) x 3 + dx / 2 +
    // 1, lies strictly between T[12] and T[13], a quotient of 0 where the sample is 0.
    M refAgrees[9] = {};
    if constexpr (!familyC) {
        const V s = w(0, 0);
        const M zeroAgrees = (0 > T[12] && 0 < T[13]) ? M(0xFF) : M(0);
        for (int k = 0; k < 9; ++k) {
            if (k == 4)
                continue;
            const V ref = w((k / 3 - 1) * 2, (k % 3 - 1) * 2);
            const M positive = Greater(ref, zero);
            const V divisor = Select(positive, ref, Set(1.0));
            const V q = Div(s, divisor);
            const M between = M(Greater(q, Set(T[12])) & Less(q, Set(T[13])));
            refAgrees[k] = M((positive & between) | (M(~positive) & zeroAgrees));
        }
    }
    const M flatFamily = Less(cvMax, Set(T[3]));
    for (int i = 0; i < lines; ++i) {
        const V f = _mm512_loadu_pd(out.f[i]), cv = _mm512_loadu_pd(out.cv[i]);
        V pen = zero;
        // The quotients are taken only when a lane needs them: few families are spread.
        if (spread != 0) {
            V add;
            if constexpr (!familyC) {
                // std::min(f, 1 / f)
                const V r = Div(one, f);
                add = Mul(penaltyFactor, Sub(one, Select(Less(r, f), r, f)));
            } else {
                const V above = Mul(penaltyFactor, Sub(one, Div(one, f)));
                const V below = Mul(penaltyFactor, Sub(one, f));
                const V tiny = Mul(penaltyFactor, Set(0.999));
                add = Select(AtLeast(f, one), above, Select(Greater(f, Set(0.001)), below, tiny));
            }
            pen = Select(spread, Add(pen, add), pen);
        }
        const __m512i line = _mm512_set1_epi64(i);
        const M isMin = M(straddle & _mm512_cmpeq_epi64_mask(minLine, line));
        const M isMax = M(straddle & _mm512_cmpeq_epi64_mask(maxLine, line));
        pen = Select(isMin, Add(pen, minPenalty), pen);
        pen = Select(isMax, Add(pen, maxPenalty), pen);
        const V mismatch = _mm512_loadu_pd(out.mismatch[i]), partnerCv = _mm512_loadu_pd(out.partnerCv[i]);
        V cost = Add(Add(Add(cv, Mul(Set(T[18]), mismatch)), partnerCv), pen);
        if constexpr (!familyC) {
            const V pcv0 = _mm512_loadu_pd(out.partnerCvs[i][0]), pcv1 = _mm512_loadu_pd(out.partnerCvs[i][1]);
            const V t4 = Set(T[4]);
            const M rough = M(AtLeast(cv, Set(T[2])) | (AtLeast(cv, t4) & AtLeast(pcv0, t4) & AtLeast(pcv1, t4)));
            cost = Select(rough, Add(cost, ten), cost);
            M partners = M(0xFF);
            for (const correlat::sOfs o : correlat::kReference[i])
                partners = M(partners & refAgrees[(o.dy / 2 + 1) * 3 + o.dx / 2 + 1]);
            const V mean = _mm512_loadu_pd(out.mean[i]), sd = _mm512_loadu_pd(out.sd[i]);
            for (int p = 0; p < 2 && partners != 0; ++p) {
                const V d = _mm512_abs_pd(Sub(mean, _mm512_loadu_pd(out.partnerMean[i][p])));
                partners = M(partners & (Less(Div(d, mean), Set(T[10])) | Less(Mul(d, Set(T[9])), sd)));
            }
            cost = Select(M(flatFamily | partners), Add(cost, ten), cost);
        } else {
            cost = Select(AtLeast(cv, Set(T[5])), Mul(cost, ten), cost);
        }
        Store(out.cost[i], cost);
    }
    TwoCheapest<lines>(out.cost, out.cheapest, out.nextCheapest);
    if constexpr (!familyC)
        StoreIndices(out.smoothest, FirstSmallest<lines>(out.cv));
}

// The values of line i of family A or C for the eight lanes, as MeasureLine takes them: its
// own-colour samples times f, then its other samples; f, and the lanes where both groups sum
// to more than one.
template <bool familyC, int i, class Window>
[[gnu::always_inline]] inline void LineValues(const Window& w, V one, V* v, V& f, M& valid)
{
    constexpr const sLine& L = familyC ? correlat::kFamilyC[i] : correlat::kFamilyA[i];
    constexpr int nOwn = L.nOwn, nOther = L.nOther;
    V own[3], other[3];
    V sOwn = Set(0), sOther = Set(0);
    for (int k = 0; k < nOwn; ++k)
        sOwn = Add(sOwn, own[k] = w(L.own[k].dy, L.own[k].dx));
    for (int k = 0; k < nOther; ++k)
        sOther = Add(sOther, other[k] = w(L.other[k].dy, L.other[k].dx));
    valid = M(Greater(sOwn, one) & Greater(sOther, one));
    // Sums of whole samples: +0 or 1 .. 2^18.
    f = Select(valid, Div(DivBy<nOther, true>(sOther), DivBy<nOwn, true>(sOwn)), Set(1.0));
    for (int k = 0; k < nOwn; ++k)
        v[k] = Mul(own[k], f);
    for (int k = 0; k < nOther; ++k)
        v[nOwn + k] = other[k];
}

// The values of partner p of line i, as MeasureLine takes them: the partner's greens sit
// where the line has its own colour, unless the shift is diagonal; its other samples are
// scaled to the mean of its greens.
template <bool familyC, int i, int p, class Window>
[[gnu::always_inline]] inline void PartnerValues(const Window& w, V one, V* pv)
{
    constexpr const sLine& L = familyC ? correlat::kFamilyC[i] : correlat::kFamilyA[i];
    constexpr int nOwn = L.nOwn, nOther = L.nOther;
    constexpr int sy = L.shift[p].dy, sx = L.shift[p].dx;
    V a[3], b[3];
    V sa = Set(0), sb = Set(0);
    for (int k = 0; k < nOwn; ++k)
        sa = Add(sa, a[k] = w(L.own[k].dy + sy, L.own[k].dx + sx));
    for (int k = 0; k < nOther; ++k)
        sb = Add(sb, b[k] = w(L.other[k].dy + sy, L.other[k].dx + sx));
    const M groups = M(Greater(sa, one) & Greater(sb, one));
    if constexpr (!L.diagShift) {
        const V g = Select(groups, Div(DivBy<nOwn, true>(sa), DivBy<nOther, true>(sb)), Set(1.0));
        for (int k = 0; k < nOwn; ++k)
            pv[k] = a[k];
        for (int k = 0; k < nOther; ++k)
            pv[nOwn + k] = Mul(b[k], g);
    } else {
        const V g = Select(groups, Div(DivBy<nOther, true>(sb), DivBy<nOwn, true>(sa)), Set(1.0));
        for (int k = 0; k < nOwn; ++k)
            pv[k] = Mul(a[k], g);
        for (int k = 0; k < nOther; ++k)
            pv[nOwn + k] = b[k];
    }
}

// The lanes of v one lane up, lane 0 taking first: lane j - 1's value in lane j.
inline V ShiftedIn(V v, double first)
{
    return _mm512_castsi512_pd(_mm512_alignr_epi64(_mm512_castpd_si512(v), _mm512_castpd_si512(Set(first)), 7));
}

// Whether line i of family A has its partners one column left and right of it. Then the left
// partner of a site is, sample for sample and in the same order, the right partner of the
// site two columns left: the same values, mean and cv. (Family C's lines are measured group
// by group where needed, with no group left of them to take from.)
template <bool familyC, int i>
constexpr bool kSidewaysPartners = [] {
    constexpr const sLine& L = familyC ? correlat::kFamilyC[i] : correlat::kFamilyA[i];
    return !familyC && !L.diagShift && L.shift[0].dy == 0 && L.shift[0].dx == -1 && L.shift[1].dy == 0 &&
           L.shift[1].dx == 1;
}();

// The record of sLaneLinesBelow's lower partners that line i of family A or C has: lines 3, 4
// and 12 of family A, whose partners lie one row up and down (-1: none).
template <bool familyC, int i>
constexpr int kLowerPartnerSlot = [] {
    constexpr int slot = familyC ? -1 : i == 3 ? 0 : i == 4 ? 1 : i == 12 ? 2 : -1;
    if constexpr (slot >= 0) {
        constexpr const sLine& L = correlat::kFamilyA[i];
        static_assert(!L.diagShift && L.shift[0].dy == -1 && L.shift[0].dx == 0 && L.shift[1].dy == 1 &&
                      L.shift[1].dx == 0);
    }
    return slot;
}();

// MeasureLine of line i of family A or C for the eight lanes, into line i of out. afterLeft:
// out holds the group 16 columns left, and a line with sideways partners takes its left
// partner from the right partner one lane down (lane 0's from that group's lane 7). above:
// the record of the group two rows up, from which a line with partners one row up and down
// takes its upper partner (that group's lower one, lane for lane).
template <bool familyC, bool inRange, int i, class Window>
inline void MeasureLine(const Window& w, V one, V offsetFactor, sLaneMeasures& out, bool afterLeft = false,
                        const correlat::sLaneLinesBelow* above = nullptr)
{
    constexpr const sLine& L = familyC ? correlat::kFamilyC[i] : correlat::kFamilyA[i];
    constexpr int n = L.nOwn + L.nOther;
    constexpr bool sideways = kSidewaysPartners<familyC, i>;
    constexpr int lowerSlot = kLowerPartnerSlot<familyC, i>;
    V v[5], f;
    M valid;
    LineValues<familyC, i>(w, one, v, f, valid);
    V mean, sd;
    const V cv = LineCv<n, false, inRange>(v, mean, sd);
    V pCv[2], pMean[2], pv[2][5];
    auto partner = [&]<int p>(std::integral_constant<int, p>) {
        V pSd;
        PartnerValues<familyC, i, p>(w, one, pv[p]);
        pCv[p] = LineCv<n, false, inRange>(pv[p], pMean[p], pSd);
    };
    partner(std::integral_constant<int, 1>());
    if (sideways && afterLeft) {
        constexpr int last = sLaneMeasures::kLanes - 1;
        for (int k = 0; k < n; ++k)
            pv[0][k] = ShiftedIn(pv[1][k], out.rightPartner[i][k][last]);
        pMean[0] = ShiftedIn(pMean[1], out.partnerMean[i][1][last]);
        pCv[0] = ShiftedIn(pCv[1], out.partnerCvs[i][1][last]);
    } else if (lowerSlot >= 0 && above != nullptr) {
        constexpr int slot = lowerSlot < 0 ? 0 : lowerSlot;
        for (int k = 0; k < n; ++k)
            pv[0][k] = _mm512_loadu_pd(above->lowerPartner[slot][k]);
        pMean[0] = _mm512_loadu_pd(above->lowerMean[slot]);
        pCv[0] = _mm512_loadu_pd(above->lowerCv[slot]);
    } else {
        partner(std::integral_constant<int, 0>());
    }
    V q[2], s[2];
    for (int p = 0; p < 2; ++p) {
        // SidePartsOfMeans(v, pv, n, offsetFactor, mean, pMean[p]).
        const V o = Mul(Sub(mean, pMean[p]), offsetFactor);
        V sq = Set(0);
        for (int k = 0; k < n; ++k) {
            const V d = Sub(Sub(v[k], o), pv[p][k]);
            sq = Add(sq, Mul(d, d));
        }
        q[p] = sq;
        s[p] = Add(mean, pMean[p]);
    }
    V best;
    M second;
    BestSide<n, false, inRange>(q[0], s[0], q[1], s[1], best, second);

    Store(out.f[i], f);
    Store(out.estimate[i], v[0]);
    Store(out.cv[i], cv);
    Store(out.mean[i], mean);
    Store(out.sd[i], sd);
    Store(out.mismatch[i], best);
    Store(out.partnerCv[i], Select(second, pCv[1], pCv[0]));
    for (int p = 0; p < 2; ++p) {
        Store(out.partnerMean[i][p], pMean[p]);
        Store(out.partnerCvs[i][p], pCv[p]);
    }
    StoreLaneBits(out.bestPartner[i], second);
    StoreLaneBits(out.valid[i], valid);
    if constexpr (sideways || lowerSlot >= 0)
        for (int k = 0; k < n; ++k)
            Store(out.rightPartner[i][k], pv[1][k]);
}

// Lines 1 and 11 of family A (horizontal, through the site) are, sample for sample, lines 4
// and 12 of the site two columns left with their first two own-colour samples swapped, which
// changes no sum, no extreme and no choice: every measure but the estimate (the site times f).
// Lane j's lines 1 and 11 are lane j - 1's lines 4 and 12, and lane 0's are lane 7's of the
// group 16 columns left.
struct sLaneEnd {
    double f, cv, mean, sd, mismatch, partnerCv, partnerMean[2], partnerCvs[2];
    int8_t bestPartner;
    bool valid;
};

inline sLaneEnd LaneEnd(const sLaneMeasures& m, int i)
{
    constexpr int j = sLaneMeasures::kLanes - 1;
    return {m.f[i][j],
            m.cv[i][j],
            m.mean[i][j],
            m.sd[i][j],
            m.mismatch[i][j],
            m.partnerCv[i][j],
            {m.partnerMean[i][0][j], m.partnerMean[i][1][j]},
            {m.partnerCvs[i][0][j], m.partnerCvs[i][1][j]},
            m.bestPartner[i][j],
            m.valid[i][j]};
}

// Line `to` of m from line `from` one lane down, lane 0 from end; the estimate the site's
// sample times f.
inline void ShiftedLine(sLaneMeasures& m, int from, const sLaneEnd& end, V site, int to)
{
    auto shift = [](const double* in, double first, double* out) { Store(out, ShiftedIn(_mm512_loadu_pd(in), first)); };
    shift(m.f[from], end.f, m.f[to]);
    shift(m.cv[from], end.cv, m.cv[to]);
    shift(m.mean[from], end.mean, m.mean[to]);
    shift(m.sd[from], end.sd, m.sd[to]);
    shift(m.mismatch[from], end.mismatch, m.mismatch[to]);
    shift(m.partnerCv[from], end.partnerCv, m.partnerCv[to]);
    for (int p = 0; p < 2; ++p) {
        shift(m.partnerMean[from][p], end.partnerMean[p], m.partnerMean[to][p]);
        shift(m.partnerCvs[from][p], end.partnerCvs[p], m.partnerCvs[to][p]);
    }
    Store(m.estimate[to], Mul(site, _mm512_loadu_pd(m.f[to])));
    // Lane j's bytes one place up (lane order is byte order), lane 0's from end.
    StoreBytes(m.bestPartner[to], (LoadBytes(m.bestPartner[from]) << 8) | uint8_t(end.bestPartner));
    StoreBytes(m.valid[to], (LoadBytes(m.valid[from]) << 8) | uint8_t(end.valid ? 1 : 0));
}

// Lines 0 and 10 of family A (vertical, one row up to one row down and three rows up to one
// row down) are, sample for sample, lines 5 and 13 of the site two rows up with their first two
// own-colour samples swapped, and their partners (one column left and right) those lines'
// partners, swapped the same way: where every value is finite (MeasuresInRange), the swap
// changes no sum of two whole samples, no sum or sum of squares of the values (the swapped
// pair is added first, and x + y is y + x), no extreme and no choice, so every measure but the
// estimate (the site times f) is the same. Lane j takes lane j's lines of the group two rows up.
constexpr int kLinesFromAbove[2][2] = {{5, 0}, {13, 10}};  // the line up there, the line here

// The fields of line i of m that record t of a sLaneLinesBelow keeps, but the right
// partner's values, as pairs (the line's, the record's) of lane rows.
template <class Measures, class Record, class Pair>
inline void LineRecordFields(Measures& m, int i, Record& r, int t, Pair pair)
{
    pair(m.f[i], r.f[t]);
    pair(m.cv[i], r.cv[t]);
    pair(m.mean[i], r.mean[t]);
    pair(m.sd[i], r.sd[t]);
    pair(m.mismatch[i], r.mismatch[t]);
    pair(m.partnerCv[i], r.partnerCv[t]);
    for (int p = 0; p < 2; ++p) {
        pair(m.partnerMean[i][p], r.partnerMean[t][p]);
        pair(m.partnerCvs[i][p], r.partnerCvs[t][p]);
    }
    pair(m.bestPartner[i], r.bestPartner[t]);
    pair(m.valid[i], r.valid[t]);
}

// One lane row (eight values of a field) copied from `from` to `to`.
template <class Row>
inline void CopyRow(const Row& from, Row& to)
{
    std::memcpy(&to, &from, sizeof to);
}

inline void KeepLinesBelow(const sLaneMeasures& m, const sLaneMeasures& diagonals, correlat::sLaneLinesBelow& below)
{
    constexpr int kLower[3] = {3, 4, 12};
    static_assert(kLowerPartnerSlot<false, 3> == 0 && kLowerPartnerSlot<false, 4> == 1 &&
                  kLowerPartnerSlot<false, 12> == 2);
    for (int t = 0; t < 3; ++t) {
        const int i = kLower[t];
        for (int k = 0; k < 5; ++k)
            CopyRow(m.rightPartner[i][k], below.lowerPartner[t][k]);
        CopyRow(m.partnerMean[i][1], below.lowerMean[t]);
        CopyRow(m.partnerCvs[i][1], below.lowerCv[t]);
    }
    for (int d = 0; d < 2; ++d) {
        CopyRow(diagonals.partnerMean[d][3], below.diagonalLowerMean[d]);
        CopyRow(diagonals.partnerCvs[d][3], below.diagonalLowerCv[d]);
    }
    for (int t = 0; t < 2; ++t) {
        const int i = kLinesFromAbove[t][0];
        LineRecordFields(m, i, below, t, [](const auto& line, auto& record) { CopyRow(line, record); });
        for (int k = 0; k < 5; ++k)
            CopyRow(m.rightPartner[i][k], below.rightPartner[t][k]);
    }
}

inline void LinesFromAbove(const correlat::sLaneLinesBelow& above, V site, sLaneMeasures& m)
{
    static_assert(correlat::kFamilyA[0].nOwn == 3 && correlat::kFamilyA[10].nOwn == 2 &&
                  correlat::kFamilyA[0].nOther == 2 && correlat::kFamilyA[10].nOther == 3);
    for (int t = 0; t < 2; ++t) {
        const int i = kLinesFromAbove[t][1];
        LineRecordFields(m, i, above, t, [](auto& line, const auto& record) { CopyRow(record, line); });
        // The right partner's first two values (its own-colour samples) in this line's order.
        CopyRow(above.rightPartner[t][1], m.rightPartner[i][0]);
        CopyRow(above.rightPartner[t][0], m.rightPartner[i][1]);
        for (int k = 2; k < 5; ++k)
            CopyRow(above.rightPartner[t][k], m.rightPartner[i][k]);
        Store(m.estimate[i], Mul(site, _mm512_loadu_pd(m.f[i])));
    }
}

// Whether every line's groups are valid, lane by lane.
template <int lines>
inline void AllValid(sLaneMeasures& out)
{
    // Bools are the bytes 0 and 1: the lines' eight bytes anded together.
    uint64_t all = ~uint64_t(0);
    for (int i = 0; i < lines; ++i)
        all &= LoadBytes(out.valid[i]);
    StoreBytes(out.allValid, all);
}

// A set of three ratios (RatioSet): mean, deviation and RatioCv.
// inRange: the ratios are +0 or of magnitude 2^-17 .. 2^17 (whole samples up to 65535 over
// samples above 0.5, or the samples themselves), so that their sums are inside DivBy's range.
template <bool inRange = false>
inline void RatioSet(const V* r, V& mean, V& sd, V& cv)
{
    V s = Set(0), q = Set(0);
    for (int k = 0; k < 3; ++k) {
        s = Add(s, r[k]);
        q = Add(q, Mul(r[k], r[k]));
    }
    mean = DivBy<3, inRange>(s);
    const V var = Sub(DivBy<3, inRange>(q), Mul(mean, mean));
    sd = Select(Greater(var, Set(0)), _mm512_sqrt_pd(var), Set(0));
    const V small = Select(_mm512_cmp_pd_mask(sd, Set(0.001), _CMP_GE_OQ), Mul(sd, Set(1000.0)), Set(1.0));
    cv = Select(Greater(mean, Set(0.001)), Div(sd, mean), small);
}

// The mean LineCv of the four greens of the cross and of the four diagonal neighbours.
template <class Window>
inline V LocalContrast(const Window& w)
{
    const V cross[4] = {w(-1, 0), w(0, -1), w(0, 1), w(1, 0)};
    const V diag[4] = {w(-1, -1), w(-1, 1), w(1, -1), w(1, 1)};
    V mean, sd;
    const V crossCv = LineCv<4>(cross, mean, sd);
    const V diagCv = LineCv<4>(diag, mean, sd);
    return Mul(Add(crossCv, diagCv), Set(0.5));
}

// Family B's diagonal d for the eight lanes, into line d of out: its measure, its four
// partners, the best of them (the first of the smallest scores below 2) and the green along
// it from the two best-matching partners. afterLeft: out holds the group 16 columns left.
// Partner 0 (one column left) is, sample for sample, partner 1 (one column right) of the site
// two columns left: its mean and cv are taken from the lane below then (lane 0's from that
// group's lane 7). Partner 2 (one row up) is partner 3 (one row down) of the site two rows up:
// taken from above, the record of the group there, where given.
template <int d, bool inRange, class Window>
inline void MeasureDiagonal(const Window& w, V one, V offsetFactor, V pullDown, V pullUp, sLaneMeasures& out,
                            M& valid, bool afterLeft, const correlat::sLaneLinesBelow* above = nullptr)
{
    static_assert(correlat::kDiagonalShift[0].dy == 0 && correlat::kDiagonalShift[0].dx == -1 &&
                  correlat::kDiagonalShift[1].dy == 0 && correlat::kDiagonalShift[1].dx == 1 &&
                  correlat::kDiagonalShift[2].dy == -1 && correlat::kDiagonalShift[2].dx == 0 &&
                  correlat::kDiagonalShift[3].dy == 1 && correlat::kDiagonalShift[3].dx == 0);
    using correlat::kDiagonal;
    using correlat::kDiagonalShift;
    using correlat::kDiagonalSide;
    V v[5];
    for (int k = 0; k < 5; ++k)
        v[k] = w(kDiagonal[d][k].dy, kDiagonal[d][k].dx);
    const V sc = Add(Add(v[0], v[1]), v[2]);
    const V sx = Add(v[3], v[4]);
    valid = M(Greater(sc, one) & Greater(sx, one));
    const V f = Select(valid, Div(DivBy<2>(sx), DivBy<3, true>(sc)), Set(1.0));
    for (int k = 0; k < 3; ++k)
        v[k] = Mul(v[k], f);
    V mean, sd;
    const V cv = LineCv<5, false, inRange>(v, mean, sd);
    // SideParts sums the line's mean again, in the same order as LineCv: the same value.
    const V ma = mean;
    V mismatch = Set(2), partnerCv = Set(0);
    __m512i bestPartner = _mm512_setzero_si512();
    V pm[4], mms[4], pCvs[4], pvs[4][5];
    for (int p = 0; p < 4; ++p)
        for (int k = 0; k < 5; ++k)
            pvs[p][k] = w(kDiagonal[d][k].dy + kDiagonalShift[p].dy, kDiagonal[d][k].dx + kDiagonalShift[p].dx);
    for (int p = afterLeft ? 1 : 0; p < 4; ++p) {
        if (p == 2 && above != nullptr) {
            pm[2] = _mm512_loadu_pd(above->diagonalLowerMean[d]);
            pCvs[2] = _mm512_loadu_pd(above->diagonalLowerCv[d]);
            continue;
        }
        V pSd;
        pCvs[p] = LineCv<5, false, true>(pvs[p], pm[p], pSd);  // whole samples
    }
    if (afterLeft) {
        constexpr int last = sLaneMeasures::kLanes - 1;
        pm[0] = ShiftedIn(pm[1], out.partnerMean[d][1][last]);
        pCvs[0] = ShiftedIn(pCvs[1], out.partnerCvs[d][1][last]);
    }
    for (int p = 0; p < 4; ++p) {
        const V* pv = pvs[p];
        const V pCv = pCvs[p];
        Store(out.partnerCvs[d][p], pCv);
        Store(out.partnerMean[d][p], pm[p]);
        const V mb = pm[p];
        const V o = Mul(Sub(ma, mb), offsetFactor);
        V q = Set(0);
        for (int k = 0; k < 5; ++k) {
            const V e = Sub(Sub(v[k], o), pv[k]);
            q = Add(q, Mul(e, e));
        }
        const V mm = mms[p] = SideScore<5, false, inRange>(q, Add(ma, mb));
        const M better = Less(mm, mismatch);
        mismatch = Select(better, mm, mismatch);
        partnerCv = Select(better, pCv, partnerCv);
        bestPartner = _mm512_mask_mov_epi64(bestPartner, better, _mm512_set1_epi64(p));
    }
    // TwoCheapest(mms, 4): the first smallest score, then the first smallest of the others.
    M isBest[4] = {M(0xFF), 0, 0, 0};
    V bestScore = mms[0], bestMean = pm[0];
    for (int k = 1; k < 4; ++k) {
        const M m = Less(mms[k], bestScore);
        bestScore = Select(m, mms[k], bestScore);
        bestMean = Select(m, pm[k], bestMean);
        for (int j = 0; j < k; ++j)
            isBest[j] = M(isBest[j] & ~m);
        isBest[k] = m;
    }
    V secondScore = Select(isBest[0], mms[1], mms[0]), secondMean = Select(isBest[0], pm[1], pm[0]);
    for (int k = 0; k < 4; ++k) {
        const M m = M(~isBest[k] & Less(mms[k], secondScore));
        secondScore = Select(m, mms[k], secondScore);
        secondMean = Select(m, pm[k], secondMean);
    }
    V side = Set(0);
    for (int k = 0; k < 6; ++k) {
        const correlat::sOfs o = kDiagonalSide[d][k];
        const V x = w(o.dy, o.dx);
        side = Add(side, (o.dy & 1) == 0 ? Mul(x, f) : x);
    }
    side = DivBy<6, inRange>(side);
    V corr = Select(Greater(side, Set(0)), Div(mean, side), Set(1.0));
    const V one1 = Set(1.0);
    corr = Select(Greater(corr, one1), Sub(corr, Mul(Sub(corr, one1), pullDown)),
                  Add(corr, Mul(Sub(one1, corr), pullUp)));
    const V half = Mul(Add(bestMean, secondMean), Set(0.5));
    const V green = Select(Greater(mean, Set(0)), Mul(Mul(half, Div(v[0], mean)), corr), half);

    Store(out.f[d], f);
    Store(out.estimate[d], v[0]);
    Store(out.cv[d], cv);
    Store(out.mean[d], mean);
    Store(out.sd[d], sd);
    Store(out.mismatch[d], mismatch);
    Store(out.partnerCv[d], partnerCv);
    Store(out.green[d], green);
    StoreIndices(out.bestPartner[d], bestPartner);
    StoreLaneBits(out.valid[d], valid);
}

// BestSide of two halves of candidate lines at once (the second side on a tie); lines: the
// lanes of each half that hold a line. Where the order of the scores is clear in every lane
// of both that holds a line, only the better side's score is taken, as BestSide does;
// otherwise both scores are, and the lanes choose as the plain code does: every lane ends
// with the same values either way, and the two halves' chains of quotients and square roots
// run side by side.
template <bool fma, bool inRange, int H = 2>
[[gnu::always_inline]] inline void BestSidesOfCandidates(const V* q0, const V* s0, const V* q1, const V* s1,
                                                         const M* lines, V* score, M* second)
{
    M positive[H], aClear[H], bClear[H];
    V clearScore[H];
    bool allClear = true;
    for (int h = 0; h < H; ++h) {
        positive[h] = M(Greater(s0[h], Set(0)) & Greater(s1[h], Set(0)));
        const V clear = Set(1.0 - 1e-9);
        const V a = Mul(q0[h], Mul(s1[h], s1[h])), b = Mul(q1[h], Mul(s0[h], s0[h]));
        aClear[h] = Less(a, Mul(b, clear));
        bClear[h] = Less(b, Mul(a, clear));
        clearScore[h] =
            SideScore<5, fma, inRange>(Select(aClear[h], q0[h], q1[h]), Select(aClear[h], s0[h], s1[h]));
        const M clearLines = M(positive[h] & (aClear[h] | bClear[h]) & Less(clearScore[h], Set(1)) & lines[h]);
        allClear = allClear && clearLines == lines[h];
    }
    if (allClear) {
        for (int h = 0; h < H; ++h) {
            score[h] = clearScore[h];
            second[h] = M(~aClear[h]);
        }
        return;
    }
    for (int h = 0; h < H; ++h) {
        const V v0 = SideScore<5, fma, inRange>(q0[h], s0[h]), v1 = SideScore<5, fma, inRange>(q1[h], s1[h]);
        const M first = M(positive[h] & aClear[h] & Less(v0, Set(1)));
        const M secondClear = M(positive[h] & M(~aClear[h]) & bClear[h] & Less(v1, Set(1)));
        const M plain = M(~Less(v0, v1));  // on a tie the second, as the deciding kernel takes it
        second[h] = M(M(~first) & (secondClear | plain));
        score[h] = Select(second[h], v1, v0);
    }
}

// A candidate line's own smoothness and the parts of both its side scores (SideParts: the
// means summed from 0 in order, over 5).
template <bool fma, bool inRange>
[[gnu::always_inline]] inline void CandidateParts(const V* c, const V* a, const V* b, V factor, V& candCv, V& qa,
                                                  V& qb, V& pa, V& pb)
{
    // The line's own smoothness does not wait for the sides.
    V mean, sd;
    candCv = LineCv<5, fma, inRange>(c, mean, sd);
    V sc = Set(0), sa = Set(0), sb = Set(0);
    for (int k = 0; k < 5; ++k) {
        sc = Add(sc, c[k]);
        sa = Add(sa, a[k]);
        sb = Add(sb, b[k]);
    }
    const V mc = DivBy<5, inRange>(sc), ma = DivBy<5, inRange>(sa), mb = DivBy<5, inRange>(sb);
    const V oa = Mul(Sub(mc, ma), factor), ob = Mul(Sub(mc, mb), factor);
    qa = Set(0);
    qb = Set(0);
    for (int k = 0; k < 5; ++k) {
        const V da = Sub(Sub(c[k], oa), a[k]), db = Sub(Sub(c[k], ob), b[k]);
        qa = Add(qa, Mul(da, da));
        qb = Add(qb, Mul(db, db));
    }
    pa = Add(mc, ma);
    pb = Add(mc, mb);
}

// The candidate scores of ScoreCandidateLanes, the 16 lanes as two halves of eight lines
// taken side by side.
void CandidateScores(const double (*cand)[16], const double (*s0)[16], const double (*s1)[16], double offsetFactor,
                     int* side, double* score, double* sideCv, double* lineCv)
{
    const V factor = Set(offsetFactor);
    V c[2][5], a[2][5], b[2][5];
    V candCv[2], qa[2], qb[2], pa[2], pb[2];
    for (int h = 0; h < 2; ++h) {
        const int at = 8 * h;
        for (int k = 0; k < 5; ++k) {
            c[h][k] = _mm512_loadu_pd(&cand[k][at]);
            a[h][k] = _mm512_loadu_pd(&s0[k][at]);
            b[h][k] = _mm512_loadu_pd(&s1[k][at]);
        }
        CandidateParts<false, false>(c[h], a[h], b[h], factor, candCv[h], qa[h], qb[h], pa[h], pb[h]);
    }
    constexpr M kLines[2] = {M(0xFF), M(0x3F)};
    V best[2];
    M second[2];
    BestSidesOfCandidates<false, false>(qa, pa, qb, pb, kLines, best, second);
    for (int h = 0; h < 2; ++h) {
        const int at = 8 * h;
        V chosen[5];
        for (int k = 0; k < 5; ++k)
            chosen[k] = Select(second[h], b[h][k], a[h][k]);
        V mean, sd;
        const V chosenCv = LineCv<5>(chosen, mean, sd);
        alignas(64) double scores[8], sideCvs[8], lineCvs[8];
        _mm512_store_pd(scores, best[h]);
        _mm512_store_pd(sideCvs, chosenCv);
        _mm512_store_pd(lineCvs, candCv[h]);
        for (int j = 0; j < 8 && at + j < 14; ++j) {
            side[at + j] = int((second[h] >> j) & 1);
            score[at + j] = scores[j];
            sideCv[at + j] = sideCvs[j];
            lineCv[at + j] = lineCvs[j];
        }
    }
}

// The Bayer samples p[0], p[2], ..., p[14] as doubles, reading those 15 samples only.
inline V MosaicLanes(const uint16_t* p)
{
    const __m256i words = _mm256_maskz_loadu_epi16(__mmask16(0x7FFF), p);
    return _mm512_cvtepi32_pd(_mm256_and_si256(words, _mm256_set1_epi32(0xFFFF)));
}

// The output elements e[0], e[6], ..., e[42] (one element of eight pixels two columns apart) as
// doubles, reading those 43 elements only.
inline V PixelLanes(const uint16_t* e)
{
    const __m512i low = _mm512_loadu_si512(e);
    const __m512i high = _mm512_maskz_loadu_epi16(__mmask32(0x7FF), e + 32);
    const __m512i every6 = _mm512_set_epi16(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                            42, 36, 30, 24, 18, 12, 6, 0);
    const __m512i picked = _mm512_permutex2var_epi16(low, every6, high);
    return _mm512_cvtepi32_pd(_mm256_cvtepu16_epi32(_mm512_castsi512_si128(picked)));
}

// The samples (kM) and greens (kG) at the offsets from -5 to 5 that the candidate and side
// lines read, at the eight sites, each loaded once: the lines share most of their taps (45
// distinct ones among 210).
struct sTapWindow {
    V v[2][11 * 11];
};
constexpr int TapIndex(int dr, int dc) { return (dr + 5) * 11 + dc + 5; }
constexpr bool TapUsed(uint8_t kind, int dr, int dc)
{
    auto in = [&](const correlat::sTaps& taps) {
        for (int k = 0; k < taps.n; ++k)
            if (taps.t[k].kind == kind && taps.t[k].dr == dr && taps.t[k].dc == dc)
                return true;
        return false;
    };
    for (int j = 0; j < 14; ++j)
        if (in(correlat::kCandidates[j]) || in(correlat::kSides[j].s0) || in(correlat::kSides[j].s1))
            return true;
    return false;
}
constexpr bool CandidateTapsInWindow()
{
    auto fits = [](const correlat::sTaps& taps) {
        for (int k = 0; k < taps.n; ++k) {
            const correlat::sTap t = taps.t[k];
            if (t.dr < -5 || t.dr > 5 || t.dc < -5 || t.dc > 5 || (t.kind != correlat::kM && t.kind != correlat::kG))
                return false;
        }
        return true;
    };
    for (int j = 0; j < 14; ++j)
        if (!fits(correlat::kCandidates[j]) || !fits(correlat::kSides[j].s0) || !fits(correlat::kSides[j].s1))
            return false;
    return true;
}
static_assert(CandidateTapsInWindow(), "the candidate and side lines read samples and greens within five steps");

inline void LoadTapWindow(const uint16_t* site, ptrdiff_t bw, const uint16_t* pixel, const ptrdiff_t* outRow,
                          sTapWindow& w)
{
    [&]<size_t... P>(std::index_sequence<P...>) {
        auto load = [&]<size_t at>(std::integral_constant<size_t, at>) {
            constexpr uint8_t kind = at < 121 ? correlat::kM : correlat::kG;
            constexpr int dr = int(at % 121) / 11 - 5, dc = int(at % 121) % 11 - 5;
            if constexpr (TapUsed(kind, dr, dc)) {
                if constexpr (kind == correlat::kM)
                    w.v[0][TapIndex(dr, dc)] = MosaicLanes(site + dr * bw + dc);
                else
                    w.v[1][TapIndex(dr, dc)] = PixelLanes(pixel + outRow[5 + dr] + 3 * dc + 1);
            }
        };
        (load(std::integral_constant<size_t, P>()), ...);
    }(std::make_index_sequence<2 * 121>());
}

// The taps of a candidate or side line at the eight sites, from the window.
template <const correlat::sTaps& taps>
[[gnu::always_inline]] inline void TapLanes(const sTapWindow& w, V* v)
{
    [&]<size_t... K>(std::index_sequence<K...>) {
        ((v[K] = w.v[taps.t[K].kind == correlat::kM ? 0 : 1][TapIndex(taps.t[K].dr, taps.t[K].dc)]), ...);
    }(std::make_index_sequence<taps.n>());
}

// Lines j and j + 7 at the eight sites: their samples and scores stored in out.
template <bool inRange, int... J>
[[gnu::always_inline]] inline void CandidateLinesLanes(const sTapWindow& w, V factor, correlat::sCandidateLanes& out)
{
    using correlat::kCandidates;
    using correlat::kSides;
    constexpr int H = sizeof...(J);
    constexpr int kLine[H] = {J...};
    M lines[H];
    V c[H][5], a[H][5], b[H][5];
    V candCv[H], qa[H], qb[H], pa[H], pb[H];
    [&]<size_t... P>(std::index_sequence<P...>) {
        ((TapLanes<kCandidates[kLine[P]]>(w, c[P]), TapLanes<kSides[kLine[P]].s0>(w, a[P]),
          TapLanes<kSides[kLine[P]].s1>(w, b[P])),
         ...);
    }(std::make_index_sequence<H>());
    for (int h = 0; h < H; ++h) {
        lines[h] = M(0xFF);
        CandidateParts<true, inRange>(c[h], a[h], b[h], factor, candCv[h], qa[h], qb[h], pa[h], pb[h]);
    }
    V best[H];
    M second[H];
    BestSidesOfCandidates<true, inRange, H>(qa, pa, qb, pb, lines, best, second);
    for (int h = 0; h < H; ++h) {
        const int line = kLine[h];
        V chosen[5];
        for (int k = 0; k < 5; ++k) {
            chosen[k] = Select(second[h], b[h][k], a[h][k]);
            _mm512_storeu_pd(out.cand[line][k], c[h][k]);
        }
        V mean, sd;
        _mm512_storeu_pd(out.sideCv[line], LineCv<5, true, inRange>(chosen, mean, sd));
        _mm512_storeu_pd(out.score[line], best[h]);
        _mm512_storeu_pd(out.lineCv[line], candCv[h]);
    }
}

}  // namespace

namespace {

// The taps of candidate line j at the eight sites, from the window, into out.
template <int j>
inline void StoreCandidate(const sTapWindow& w, correlat::sCandidateLanes& out)
{
    V c[5];
    TapLanes<correlat::kCandidates[j]>(w, c);
    for (int k = 0; k < 5; ++k)
        _mm512_storeu_pd(out.cand[j][k], c[k]);
}

// Candidate lines 1 and 11 (through the site along its row) are, tap for tap, lines 4 and 12
// of the site two columns left with their first two taps swapped, and so are their side
// lines: the swap changes no sum, no extreme and no choice, so their scores and smoothness
// are those of lines 4 and 12 one lane down, lane 0's those of lane 7 of the group 16
// columns left (from).
inline void ScoresFromLeft(correlat::sCandidateLanes& out, int from, int to, const double end[3])
{
    double* fields[3][2] = {{out.score[from], out.score[to]},
                            {out.sideCv[from], out.sideCv[to]},
                            {out.lineCv[from], out.lineCv[to]}};
    for (int f = 0; f < 3; ++f) {
        const V v = _mm512_loadu_pd(fields[f][0]);
        Store(fields[f][1],
              _mm512_castsi512_pd(_mm512_alignr_epi64(_mm512_castpd_si512(v), _mm512_castpd_si512(Set(end[f])), 7)));
    }
}

}  // namespace

// Candidate lines 0 and 10 (vertical, through the site) are, tap for tap, lines 5 and 13 of
// the site two rows up with their first two taps swapped, and so are their side lines: with
// the offset factor in range every value is finite, and the swap changes no sum (the swapped
// pair is added first), no extreme and no choice, so their scores and smoothness are those of
// lines 5 and 13 there, lane for lane.
constexpr int kCandidatesFromAbove[2][2] = {{5, 0}, {13, 10}};  // the line up there, the line here

void correlat::CandidateLanes(const uint16_t* site, ptrdiff_t bw, const uint16_t* pixel, const ptrdiff_t* outRow,
                              double offsetFactor, bool afterLeft, sCandidateLanes& out, sCandidatesBelow* below)
{
    // Lines j and j + 7 side by side, so that their chains of quotients and square roots
    // overlap.
    const V factor = Set(offsetFactor);
    sTapWindow w;
    LoadTapWindow(site, bw, pixel, outRow, w);
    constexpr int kLane7 = sCandidateLanes::kLanes - 1;
    double end[2][3] = {};
    if (afterLeft)
        for (int t = 0; t < 2; ++t) {
            const int from = t == 0 ? 4 : 12;
            end[t][0] = out.score[from][kLane7];
            end[t][1] = out.sideCv[from][kLane7];
            end[t][2] = out.lineCv[from][kLane7];
        }
    // The taps are whole samples: the measures' range depends on the offset factor alone.
    const bool inRange = MeasuresInRange(0, offsetFactor);
    const bool fromAbove = inRange && below != nullptr && below->first != nullptr && site - below->first == 2 * bw;
    [&]<int... J>(std::integer_sequence<int, J...>) {
        auto line = [&]<int j>(std::integral_constant<int, j>) {
            if ((afterLeft && (j == 1 || j == 11)) || (fromAbove && (j == 0 || j == 10)))
                StoreCandidate<j>(w, out);
            else if (inRange)
                CandidateLinesLanes<true, j>(w, factor, out);
            else
                CandidateLinesLanes<false, j>(w, factor, out);
        };
        (line(std::integral_constant<int, J>()), ...);
    }(std::make_integer_sequence<int, 14>());
    if (afterLeft) {
        ScoresFromLeft(out, 4, 1, end[0]);
        ScoresFromLeft(out, 12, 11, end[1]);
    }
    auto copy = [](const double* from, double* to) { Store(to, _mm512_loadu_pd(from)); };
    if (fromAbove)
        for (int t = 0; t < 2; ++t) {
            const int i = kCandidatesFromAbove[t][1];
            copy(below->score[t], out.score[i]);
            copy(below->sideCv[t], out.sideCv[i]);
            copy(below->lineCv[t], out.lineCv[i]);
        }
    if (below != nullptr) {
        if (inRange)
            for (int t = 0; t < 2; ++t) {
                const int i = kCandidatesFromAbove[t][0];
                copy(out.score[i], below->score[t]);
                copy(out.sideCv[i], below->sideCv[t]);
                copy(out.lineCv[i], below->lineCv[t]);
            }
        below->first = inRange ? site : nullptr;
    }
}

void correlat::ChooseCandidateLanes(uint8_t votes0, uint8_t votes1, const double* T, sCandidateLanes& out)
{
    V lineCv[14];
    for (int j = 0; j < 14; ++j)
        lineCv[j] = _mm512_loadu_pd(out.lineCv[j]);
    // The first line of the largest smoothness, before the votes.
    __m512i maxIdx = _mm512_setzero_si512();
    V maxCv = lineCv[0];
    for (int j = 1; j < 14; ++j) {
        const M larger = Greater(lineCv[j], maxCv);
        maxIdx = _mm512_mask_mov_epi64(maxIdx, larger, _mm512_set1_epi64(j));
        maxCv = Select(larger, lineCv[j], maxCv);
    }
    const M halve0 = M(votes0), halve1 = M(votes1 & ~votes0);
    lineCv[0] = Select(halve0, Mul(lineCv[0], Set(0.5)), lineCv[0]);
    lineCv[1] = Select(halve1, Mul(lineCv[1], Set(0.5)), lineCv[1]);
    // The largest line's smoothness as the votes left it.
    maxCv = Select(_mm512_cmpeq_epi64_mask(maxIdx, _mm512_setzero_si512()), lineCv[0], maxCv);
    maxCv = Select(_mm512_cmpeq_epi64_mask(maxIdx, _mm512_set1_epi64(1)), lineCv[1], maxCv);
    const M allRough = Less(maxCv, Set(T[3]));
    V total[14];
    for (int j = 0; j < 14; ++j) {
        const V score = Mul(_mm512_loadu_pd(out.score[j]), Set(T[18]));
        total[j] = Add(_mm512_loadu_pd(out.sideCv[j]), Add(score, lineCv[j]));
        const M penalty = M(allRough | AtLeast(lineCv[j], Set(T[2])));
        total[j] = _mm512_mask_add_pd(total[j], penalty, total[j], Set(10));
        _mm512_storeu_pd(out.total[j], total[j]);
    }
    // The best line, the second on a tie of the first two, then each later line that is below
    // the best (the best becoming the second) or else below the second.
    const M firstTwo = _mm512_cmp_pd_mask(total[1], total[0], _CMP_LE_OQ);
    __m512i best = _mm512_mask_mov_epi64(_mm512_setzero_si512(), firstTwo, _mm512_set1_epi64(1));
    __m512i second = _mm512_mask_mov_epi64(_mm512_set1_epi64(1), firstTwo, _mm512_setzero_si512());
    V bestTotal = Select(firstTwo, total[1], total[0]), secondTotal = Select(firstTwo, total[0], total[1]);
    for (int j = 2; j < 14; ++j) {
        const M belowBest = Less(total[j], bestTotal);
        const M belowSecond = M(M(~belowBest) & Less(total[j], secondTotal));
        const __m512i line = _mm512_set1_epi64(j);
        second = _mm512_mask_mov_epi64(_mm512_mask_mov_epi64(second, belowSecond, line), belowBest, best);
        secondTotal = Select(belowBest, bestTotal, Select(belowSecond, total[j], secondTotal));
        best = _mm512_mask_mov_epi64(best, belowBest, line);
        bestTotal = Select(belowBest, total[j], bestTotal);
    }
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out.best), _mm512_cvtepi64_epi8(best));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out.second), _mm512_cvtepi64_epi8(second));
    out.haveChoice = true;
}

void correlat::ColourRatioLanes(const uint16_t* site, ptrdiff_t bw, const uint16_t* pixel, const ptrdiff_t* outRow,
                                bool redRow, sCandidateLanes& out)
{
    // Axis 0 the column, 1 the row: greens at offsets 2i - 4 (i = 0..4) and colours at 2m - 5
    // (m = 0..5). A colour lies in the Bayer buffer in the row on a red row, in the column on
    // a blue row, else in the output pixels' red elements.
    V below[2][5], above[2][5];  // green i over colour i (one below it) and over colour i + 1
    for (int axis = 0; axis < 2; ++axis) {
        V colour[6];
        for (int m = 0; m < 6; ++m) {
            const int at = 2 * m - 5;
            const bool fromBayer = (axis == 1) == redRow;
            if (axis == 0)
                colour[m] = fromBayer ? MosaicLanes(site + at * bw) : PixelLanes(pixel + outRow[5 + at]);
            else
                colour[m] = fromBayer ? MosaicLanes(site + at) : PixelLanes(pixel + outRow[5] + 3 * at);
        }
        for (int i = 0; i < 5; ++i) {
            const int at = 2 * i - 4;
            const V g = MosaicLanes(axis == 0 ? site + at * bw : site + at);
            const V gk = Select(Greater(g, Set(0.1)), g, Set(1.0));
            below[axis][i] = Select(Greater(colour[i], Set(0.5)), Div(gk, colour[i]), gk);
            above[axis][i] = Select(Greater(colour[i + 1], Set(0.5)), Div(gk, colour[i + 1]), gk);
        }
    }
    // Direction d's axis and its first green; set 2d + h takes greens first .. first + 2 over
    // the colours from the h-th on.
    constexpr int kAxis[6] = {0, 1, 0, 1, 1, 0};
    constexpr int kFirst[6] = {1, 1, 0, 0, 2, 2};
    for (int d = 0; d < 6; ++d)
        for (int h = 0; h < 2; ++h) {
            const V* q = h == 0 ? below[kAxis[d]] : above[kAxis[d]];
            const V r[3] = {q[kFirst[d]], q[kFirst[d] + 1], q[kFirst[d] + 2]};
            V mean, sd, cv;
            RatioSet<true>(r, mean, sd, cv);
            _mm512_storeu_pd(out.setMean[2 * d + h], mean);
            _mm512_storeu_pd(out.setSd[2 * d + h], sd);
            _mm512_storeu_pd(out.setCv[2 * d + h], cv);
        }
    StoreIndices(out.bestSet, FirstSmallest<12>(out.setCv));
    out.haveSets = true;
}

void correlat::DivideLanes(const double* a, const double* b, double* q)
{
    _mm512_storeu_pd(q, DivFma(_mm512_loadu_pd(a), _mm512_loadu_pd(b)));
}

void correlat::LoadWindowLanes(const uint16_t* site, ptrdiff_t bw, double* v)
{
    for (int dy = -5; dy <= 5; ++dy) {
        // Columns -5 .. 5: a masked load touches no sample beyond them.
        const __m256i words = _mm256_maskz_loadu_epi16(__mmask16(0x07FF), site + dy * bw - 5);
        const __m512i wide = _mm512_cvtepu16_epi32(words);
        double* row = v + (dy + 5) * 11;
        _mm512_storeu_pd(row, _mm512_cvtepi32_pd(_mm512_castsi512_si256(wide)));
        _mm512_mask_storeu_pd(row + 8, M(0x07), _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(wide, 1)));
    }
}

namespace {

// Whether every constant-ratio record lies along the site's column or row, with its C
// samples at most four steps away and its greens j and j + 1 one step before and after its
// C sample j: RatioSetLanes takes the records' quotients from that layout.
constexpr bool RecordsAlongColumnOrRow()
{
    for (int k = 0; k < 6; ++k) {
        const bool row = correlat::kRatioC[k][0].dx != 0 || correlat::kRatioC[k][2].dx != 0;
        for (int j = 0; j < 3; ++j) {
            const correlat::sOfs c = correlat::kRatioC[k][j];
            const correlat::sOfs g0 = correlat::kRatioG[k][j], g1 = correlat::kRatioG[k][j + 1];
            const int along = row ? c.dx : c.dy;
            if ((row ? c.dy : c.dx) != 0 || along % 2 != 0 || along < -4 || along > 4)
                return false;
            const int dy = row ? 0 : 1, dx = row ? 1 : 0;
            if (g0.dy != c.dy - dy || g0.dx != c.dx - dx || g1.dy != c.dy + dy || g1.dx != c.dx + dx)
                return false;
        }
    }
    return true;
}
static_assert(RecordsAlongColumnOrRow(), "RatioSetLanes shares the records' quotients along the column and row");

}  // namespace

void correlat::RatioSetLanes(const uint16_t* site, ptrdiff_t bw, sLaneRatioSets& out)
{
    // About 25 of the window's samples: read where used.
    const sDirectWindow w{site, bw};
    const V limit = Set(0.5);
    // A record's ratios are the greens before and after each of its C samples along it over
    // that sample, and the records of a direction overlap: the 20 quotients of the five C
    // samples of the site's column (row 2i - 4) and row (column 2i - 4) and the greens beside
    // them along it, each divided once (the same operands, so the same quotients as the
    // records' own divisions).
    V before[2][5], after[2][5];  // [0 column, 1 row][i]
    for (int i = 0; i < 5; ++i) {
        const int o = 2 * i - 4;
        const V cv = w(o, 0), ch = w(0, o);
        before[0][i] = Div(w(o - 1, 0), cv);
        after[0][i] = Div(w(o + 1, 0), cv);
        before[1][i] = Div(w(0, o - 1), ch);
        after[1][i] = Div(w(0, o + 1), ch);
    }
    for (int k = 0; k < 6; ++k) {
        V g[4], c[3];
        for (int j = 0; j < 4; ++j)
            g[j] = w(kRatioG[k][j].dy, kRatioG[k][j].dx);
        for (int j = 0; j < 3; ++j)
            c[j] = w(kRatioC[k][j].dy, kRatioC[k][j].dx);
        V r0[3], r1[3];
        for (int j = 0; j < 3; ++j) {
            // Greens j and j + 1 of a record lie one step before and after its C sample j.
            const correlat::sOfs o = kRatioC[k][j];
            const int row = kRatioC[k][0].dx != 0 || kRatioC[k][2].dx != 0 ? 1 : 0;
            const int i = (row != 0 ? o.dx : o.dy) / 2 + 2;
            const M low = _mm512_cmp_pd_mask(c[j], limit, _CMP_LE_OQ);
            r0[j] = Select(low, g[j], before[row][i]);
            r1[j] = Select(low, g[j + 1], after[row][i]);
        }
        V mean, sd, cv;
        RatioSet<true>(r0, mean, sd, cv);
        Store(out.mean[2 * k], mean);
        Store(out.sd[2 * k], sd);
        Store(out.cv[2 * k], cv);
        RatioSet<true>(r1, mean, sd, cv);
        Store(out.mean[2 * k + 1], mean);
        Store(out.sd[2 * k + 1], sd);
        Store(out.cv[2 * k + 1], cv);
    }
    Store(out.contrast, LocalContrast(w));
    StoreIndices(out.best, FirstSmallest<12>(out.cv));
}

namespace {

// MeasureFamilyABLanes on the loaded window, inRange as MeasuresInRange says.
template <bool inRange>
void FamilyABLanes(const sLaneWindow& w, double one, double offsetFactor, double pullDown, double pullUp,
                   const double* tuning, bool afterLeft, const correlat::sLaneLinesBelow* above, sLaneMeasures& a,
                   sLaneMeasures& b)
{
    const V o = Set(one), factor = Set(offsetFactor);
    sLaneEnd leftEnd[2] = {};
    if (afterLeft) {
        leftEnd[0] = LaneEnd(a, 4);
        leftEnd[1] = LaneEnd(a, 12);
    }
    [&]<size_t... I>(std::index_sequence<I...>) {
        auto line = [&]<size_t i>(std::integral_constant<size_t, i>) {
            if ((!afterLeft || (i != 1 && i != 11)) && (above == nullptr || (i != 0 && i != 10)))
                MeasureLine<false, inRange, int(i)>(w, o, factor, a, afterLeft, above);
        };
        (line(std::integral_constant<size_t, I>()), ...);
    }(std::make_index_sequence<14>());
    if (afterLeft) {
        ShiftedLine(a, 4, leftEnd[0], w(0, 0), 1);
        ShiftedLine(a, 12, leftEnd[1], w(0, 0), 11);
    }
    if (above != nullptr)
        LinesFromAbove(*above, w(0, 0), a);
    FamilyExtremes<14>(a);
    FamilyCosts<false>(w, tuning, a);
    AllValid<14>(a);
    // Family C's groups, summed from 0 in order as its measures sum them.
    M validC = M(0xFF);
    [&]<size_t... I>(std::index_sequence<I...>) {
        auto line = [&]<size_t i>(std::integral_constant<size_t, i>) {
            constexpr const sLine& L = correlat::kFamilyC[i];
            V sOwn = Set(0), sOther = Set(0);
            for (int k = 0; k < L.nOwn; ++k)
                sOwn = Add(sOwn, w(L.own[k].dy, L.own[k].dx));
            for (int k = 0; k < L.nOther; ++k)
                sOther = Add(sOther, w(L.other[k].dy, L.other[k].dx));
            validC = M(validC & Greater(sOwn, o) & Greater(sOther, o));
        };
        (line(std::integral_constant<size_t, I>()), ...);
    }(std::make_index_sequence<16>());
    StoreLaneBits(a.validC, validC);
    M valid0, valid1;
    MeasureDiagonal<0, inRange>(w, o, factor, Set(pullDown), Set(pullUp), b, valid0, afterLeft, above);
    MeasureDiagonal<1, inRange>(w, o, factor, Set(pullDown), Set(pullUp), b, valid1, afterLeft, above);
}

}  // namespace

void correlat::MeasureFamilyABLanes(const uint16_t* site, ptrdiff_t bw, double one, double offsetFactor,
                                    double pullDown, double pullUp, const double* tuning, bool afterLeft,
                                    sLaneMeasures& a, sLaneMeasures& b, sLaneLinesBelow* below)
{
    sLaneWindow w;
    LoadWindowPart<kFamilyABOffsets>(site, bw, w);
    // Lines are taken from two rows up only where every value is finite: the swap of two
    // values may change which of two NaNs a sum keeps, or the order of unordered extremes.
    const bool inRange = MeasuresInRange(one, offsetFactor);
    if (inRange) {
        const bool fromAbove = below != nullptr && below->first != nullptr && site - below->first == 2 * bw;
        FamilyABLanes<true>(w, one, offsetFactor, pullDown, pullUp, tuning, afterLeft, fromAbove ? below : nullptr,
                            a, b);
    } else {
        FamilyABLanes<false>(w, one, offsetFactor, pullDown, pullUp, tuning, afterLeft, nullptr, a, b);
    }
    if (below != nullptr) {
        if (inRange)
            KeepLinesBelow(a, b, *below);
        below->first = inRange ? site : nullptr;
    }
}

void correlat::MeasureFamilyCLanes(const uint16_t* site, ptrdiff_t bw, double one, double offsetFactor,
                                   const double* tuning, sLaneMeasures& out)
{
    sLaneWindow w;
    LoadWindowPart<kFamilyCOffsets>(site, bw, w);
    const V o = Set(one), factor = Set(offsetFactor);
    // Family C's lines are of two and two samples: every whole-number quotient is by a power
    // of two, which needs no range.
    [&]<size_t... I>(std::index_sequence<I...>) {
        (MeasureLine<true, false, int(I)>(w, o, factor, out), ...);
    }(std::make_index_sequence<16>());
    FamilyExtremes<16>(out);
    FamilyCosts<true>(w, tuning, out);
    AllValid<16>(out);
}

uint8_t correlat::FamilyCAboveLanes(const uint16_t* site, ptrdiff_t bw, double one, double limit)
{
    // The lines stop at the first that leaves no lane above: samples read where used.
    const sDirectWindow w{site, bw};
    const V o = Set(one), t = Set(limit);
    M all = M(0xFF);
    [&]<size_t... I>(std::index_sequence<I...>) {
        auto line = [&]<size_t i>(std::integral_constant<size_t, i>) {
            if (all == 0)
                return;
            V v[5], f;
            M valid;
            LineValues<true, int(i)>(w, o, v, f, valid);
            M above = CvAbove<4>(v, t);
            // The partners only where the line's own smoothness leaves a lane open.
            if (M(all & ~above) != 0) {
                V pv[5];
                PartnerValues<true, int(i), 0>(w, o, pv);
                const M first = CvAbove<4>(pv, t);
                PartnerValues<true, int(i), 1>(w, o, pv);
                above = M(above | (first & CvAbove<4>(pv, t)));
            }
            all = M(all & above);
        };
        (line(std::integral_constant<size_t, I>()), ...);
    }(std::make_index_sequence<16>());
    return all;
}

namespace {

// Ridge's trimmed statistics of n lanes' values: the values other than 0, in order, less the
// smallest and the largest where more than two remain; their mean and deviation (0 for none).
template <int n>
inline void TrimmedLanes(const V* v, V& mean, V& sd)
{
    V sum = Set(0), sq = Set(0), lo = Set(1e300), hi = Set(-1e300), cnt = Set(0);
    for (int k = 0; k < n; ++k) {
        const M counted = _mm512_cmp_pd_mask(v[k], Set(0.0), _CMP_NEQ_UQ);
        sum = _mm512_mask_add_pd(sum, counted, sum, v[k]);
        sq = _mm512_mask_add_pd(sq, counted, sq, Mul(v[k], v[k]));
        lo = _mm512_mask_mov_pd(lo, counted, Lower(v[k], lo));
        hi = _mm512_mask_mov_pd(hi, counted, Higher(v[k], hi));
        cnt = _mm512_mask_add_pd(cnt, counted, cnt, Set(1.0));
    }
    const M trim = Greater(cnt, Set(2.0));
    sum = _mm512_mask_sub_pd(sum, trim, sum, Add(lo, hi));
    sq = _mm512_mask_sub_pd(sq, trim, sq, Add(Mul(lo, lo), Mul(hi, hi)));
    cnt = _mm512_mask_sub_pd(cnt, trim, cnt, Set(2.0));
    const M any = Greater(cnt, Set(0.0));
    const V divisor = Select(any, cnt, Set(1.0));
    mean = _mm512_maskz_mov_pd(any, Div(sum, divisor));
    const V var = _mm512_maskz_mov_pd(any, Sub(Div(sq, divisor), Mul(mean, mean)));
    sd = Select(Greater(var, Set(0)), _mm512_sqrt_pd(var), Set(0));
}

// MeanSd of eight lanes' eight values: over 8, a power of two.
inline void MeanSd8(const V* v, V& mean, V& sd)
{
    V s = Set(0), q = Set(0);
    for (int k = 0; k < 8; ++k) {
        s = Add(s, v[k]);
        q = Add(q, Mul(v[k], v[k]));
    }
    mean = Mul(s, Set(0.125));
    const V var = Sub(Mul(q, Set(0.125)), Mul(mean, mean));
    sd = Select(Greater(var, Set(0)), _mm512_sqrt_pd(var), Set(0));
}

// std::clamp(v, lo, hi): lo below lo, else hi above hi, else v.
inline V Clamp(V v, V lo, V hi) { return Select(Less(v, lo), lo, Select(Less(hi, v), hi, v)); }

}  // namespace

void correlat::RidgeLanes(const uint16_t* site, ptrdiff_t bw, const double* T, double maxRidge, sLaneRidge& out)
{
    auto at = [&](int dy, int dx) { return Sites(site + dy * bw + dx); };
    const V s = at(0, 0), zero = Set(0.0), one = Set(1.0);
    const V crossMean = Mul(Add(Add(Add(at(-1, 0), at(0, -1)), at(0, 1)), at(1, 0)), Set(0.25));
    V g8 = zero, c8 = zero;
    V outerG[8], ringC[8], inner[8], outer8[8], outer16[16];
    for (int k = 0; k < 8; ++k) {
        outerG[k] = at(kOuterG[k].dy, kOuterG[k].dx);
        g8 = Add(g8, outerG[k]);
    }
    for (int k = 0; k < 8; ++k) {
        ringC[k] = at(kRingC[k].dy, kRingC[k].dx);
        c8 = Add(c8, ringC[k]);
    }
    const V x4 = Add(Add(Add(at(-1, -1), at(-1, 1)), at(1, -1)), at(1, 1));
    // A sum of twelve whole samples over 12: inside DivBy's range.
    const V g12 = DivBy<12, true>(Add(g8, Mul(crossMean, Set(4.0))));
    const M xPositive = Greater(x4, zero), cPositive = Greater(c8, zero);
    const V kx = Select(xPositive, Div(g12, Select(xPositive, Mul(x4, Set(0.25)), one)), one);
    const V kc = Select(cPositive, Div(g12, Select(cPositive, Mul(c8, Set(0.125)), one)), one);
    for (int k = 0; k < 8; ++k) {
        const V sample = at(kInner[k].dy, kInner[k].dx);
        inner[k] = Mul(sample, (k & 1) != 0 ? kx : one);
        outer8[k] = Mul(ringC[k], kc);
        outer16[2 * k] = outer8[k];
        outer16[2 * k + 1] = outerG[k];
    }
    V mi, si, mo, so;
    TrimmedLanes<8>(inner, mi, si);
    TrimmedLanes<16>(outer16, mo, so);
    V innerMin = inner[0], extrap = Sub(Mul(Set(2.0), inner[0]), outer8[0]);
    for (int k = 1; k < 8; ++k) {
        innerMin = Lower(inner[k], innerMin);
        extrap = Lower(Sub(Mul(Set(2.0), inner[k]), outer8[k]), extrap);
    }
    const V centre = Sub(mi, DivBy<3>(Sub(mo, mi)));
    // std::min({innerMin, centre, last}): a later value replaces the smallest only when below.
    const V last = Mul(Set(0.5), Sub(Sub(Add(extrap, mi), si), so));
    V floorValue = Select(Less(centre, innerMin), centre, innerMin);
    floorValue = Select(Less(last, floorValue), last, floorValue);
    floorValue = Select(_mm512_cmp_pd_mask(floorValue, Set(T[42]), _CMP_LE_OQ), Set(T[43]), floorValue);
    M take = Greater(s, floorValue);
    V estimate = s;
    if (take != 0) {
        V is, iSd, os, oSd;
        MeanSd8(inner, is, iSd);
        MeanSd8(outer8, os, oSd);
        const V vi = Mul(iSd, iSd), vo = Mul(oSd, oSd), small = Set(1e-5);
        const M viSmall = Less(vi, small), voSmall = Less(vo, small);
        V cov = zero;
        for (int k = 0; k < 8; ++k)
            cov = Add(cov, Mul(Sub(inner[k], is), Sub(outer8[k], os)));
        const M both = M(~viSmall & ~voSmall);
        const V divisor = Select(both, Mul(iSd, oSd), one);
        const V correlation = Clamp(Div(Mul(cov, Set(0.125)), divisor), Set(-1.0), one);
        V rho = Select(both, correlation, zero);
        rho = Select(M(viSmall & voSmall), one, rho);
        const V limit = Mul(Set(maxRidge), Select(Less(si, one), one, si));
        const V pull = Mul(DivBy<3>(Sub(mi, mo)), Select(Less(rho, zero), zero, rho));
        const V ridge = Add(mi, Clamp(pull, Mul(limit, Set(-1.0)), limit));
        take = M(take & Greater(ridge, s));
        const V Cm = Mul(c8, Set(0.125)), Gm = Mul(g8, Set(0.125));
        const M ratio = M(take & Greater(Cm, Set(T[43])) & Greater(Gm, zero));
        if (ratio != 0) {
            const V q1 = Div(Gm, Select(ratio, Cm, one)), q2 = Div(crossMean, Select(ratio, s, one));
            const V a1 = Div(s, Select(ratio, Cm, one)), a2 = Div(crossMean, Select(ratio, Gm, one));
            const M same = M((Greater(a1, one) & Greater(a2, one)) | (Less(a1, one) & Less(a2, one)));
            const V nearer = Select(Less(_mm512_abs_pd(Sub(q1, one)), _mm512_abs_pd(Sub(q2, one))), q1, q2);
            const V q = Select(same, nearer, Mul(Add(q1, q2), Set(0.5)));
            estimate = Select(ratio, Mul(s, q), s);
        }
    }
    StoreLaneBits(out.take, take);
    Store(out.estimate, estimate);
}

void correlat::RatioSetLanes(const double (*greens)[16], const double (*colours)[16], sMeanSd* sets, double* setCv)
{
    for (int h = 0; h < 2; ++h) {
        const int at = 8 * h;
        V r[3];
        for (int k = 0; k < 3; ++k) {
            const V g = _mm512_loadu_pd(&greens[k][at]), c = _mm512_loadu_pd(&colours[k][at]);
            const V gk = Select(Greater(g, Set(0.1)), g, Set(1.0));
            r[k] = Select(Greater(c, Set(0.5)), Div(gk, c), gk);
        }
        V mean, sd, cv;
        RatioSet(r, mean, sd, cv);
        alignas(64) double means[8], sds[8], cvs[8];
        _mm512_store_pd(means, mean);
        _mm512_store_pd(sds, sd);
        _mm512_store_pd(cvs, cv);
        for (int j = 0; j < 8 && at + j < 12; ++j) {
            sets[at + j] = {means[j], sds[j]};
            setCv[at + j] = cvs[j];
        }
    }
}

namespace {

// ToSample of each lane: 65535 from 65535 up, the value truncated toward zero above 0, else 0
// (a value that is not a number among them).
inline V ToSamples(V v)
{
    const V truncated = _mm512_roundscale_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    return Select(AtLeast(v, Set(65535.0)), Set(65535.0), Select(Greater(v, Set(0.0)), truncated, Set(0.0)));
}

inline V Max(V a, V b) { return _mm512_max_pd(a, b); }
inline V Min(V a, V b) { return _mm512_min_pd(a, b); }

// The 16 output pixels of the sites x .. x + 15 (48 elements from out): first[e] and
// second[e] hold element e of the pixels x + 2j and x + 2j + 1, lane j, whole numbers from 0
// to 65535. The elements are narrowed to 16 bits and interleaved pixel by pixel, element by
// element, in two stores.
inline void StorePixels(uint16_t* out, const V* first, const V* second)
{
    auto words = [](V v) { return _mm256_cvtepi32_epi16(_mm512_cvttpd_epi32(v)); };
    // Words 0-31: first[0], first[1], first[2], second[0]; 32-47: second[1], second[2].
    __m512i low = _mm512_castsi128_si512(words(first[0]));
    low = _mm512_inserti32x4(low, words(first[1]), 1);
    low = _mm512_inserti32x4(low, words(first[2]), 2);
    low = _mm512_inserti32x4(low, words(second[0]), 3);
    __m512i high = _mm512_castsi128_si512(words(second[1]));
    high = _mm512_inserti32x4(high, words(second[2]), 1);
    // Output word i is element i % 3 of pixel i / 3, from lane i / 6 of first or second.
    alignas(64) static constexpr auto kOrder = [] {
        struct sOrder {
            int16_t w[64];
        } order = {};
        for (int i = 0; i < 48; ++i) {
            const int pixel = i / 3, element = i % 3, lane = pixel / 2;
            order.w[i] = int16_t((pixel & 1) == 0 ? 8 * element + lane : 24 + 8 * element + lane);
        }
        return order;
    }();
    const __m512i order0 = _mm512_load_si512(kOrder.w), order1 = _mm512_load_si512(kOrder.w + 32);
    _mm512_storeu_si512(out, _mm512_permutex2var_epi16(low, order0, high));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32),
                        _mm512_castsi512_si256(_mm512_permutex2var_epi16(low, order1, high)));
}

}  // namespace

void correlat::NoGradientLanes(const uint16_t* site, ptrdiff_t bw, uint16_t* out, bool redRow, bool greenFirst,
                               double flat)
{
    const V T = Set(flat), eps = Set(correlat::kEps), zero = Set(0.0);
    V colour[3], green[3];  // the pixels' elements at the red or blue sites and the green ones
    // The red or blue sites: the site's own colour, and where the same colour, the greens
    // and the opposite colour around it are all flat, the greens' and the diagonals' means.
    {
        const uint16_t* s = site + (greenFirst ? 1 : 0);
        const V c = Sites(s), u2 = Sites(s - 2 * bw), d2 = Sites(s + 2 * bw), l2 = Sites(s - 2), r2 = Sites(s + 2);
        const V U = Sites(s - bw), D = Sites(s + bw), L = Sites(s - 1), R = Sites(s + 1);
        const V ul = Sites(s - bw - 1), ur = Sites(s - bw + 1), dl = Sites(s + bw - 1), dr = Sites(s + bw + 1);
        // The samples are whole numbers: their sums are exact, and so are their extremes in
        // any order.
        const V m1 = Div(Add(Add(Add(Add(c, u2), d2), l2), r2), Set(5.0));
        const V r1 = Sub(Max(Max(Max(Max(c, u2), d2), l2), r2), Min(Min(Min(Min(c, u2), d2), l2), r2));
        const V cross = Add(Add(Add(U, D), L), R);
        const V m2 = Mul(cross, Set(0.25));
        const V rg2 = Sub(Max(Max(Max(U, D), L), R), Min(Min(Min(U, D), L), R));
        const V green = ToSamples(m2);
        const V Dm = Mul(Add(Add(Add(ul, ur), dl), dr), Set(0.25));
        const V rg = Sub(Max(Max(Max(ul, ur), dl), dr), Min(Min(Min(ul, ur), dl), dr));
        const V ratio = Select(Greater(Dm, Set(1.0)), Div(rg, Dm), rg);
        const V diag = ToSamples(Dm);
        const M done = M(Greater(T, Div(r1, Add(m1, eps))) & Greater(T, Div(rg2, Add(m2, eps))) &
                         _mm512_cmp_pd_mask(green, zero, _CMP_NEQ_UQ) & Greater(T, ratio) &
                         _mm512_cmp_pd_mask(diag, zero, _CMP_NEQ_UQ));
        const V g = Select(done, green, zero), x = Select(done, diag, zero);
        // Red rows hold red sites (the opposite colour blue in element 2), blue rows blue ones.
        colour[0] = redRow ? c : x;
        colour[1] = g;
        colour[2] = redRow ? x : c;
    }
    // The green sites: the site's green, and where the diagonals, the row and the column are
    // all flat, the row's and the column's means.
    {
        const uint16_t* s = site + (greenFirst ? 0 : 1);
        const V c = Sites(s), l = Sites(s - 1), r = Sites(s + 1), u = Sites(s - bw), d = Sites(s + bw);
        const V ul = Sites(s - bw - 1), ur = Sites(s - bw + 1), dl = Sites(s + bw - 1), dr = Sites(s + bw + 1);
        const V mean = Div(Add(Add(Add(Add(c, ul), ur), dl), dr), Set(5.0));
        const V range = Sub(Max(Max(Max(Max(c, ul), ur), dl), dr), Min(Min(Min(Min(c, ul), ur), dl), dr));
        const V two = Set(2.0), half = Set(0.5);
        const V lr = Add(l, r), ud = Add(u, d);
        const V h = ToSamples(Mul(lr, half)), v = ToSamples(Mul(ud, half));
        const M le = M(_mm512_cmp_pd_mask(Div(range, Add(mean, eps)), T, _CMP_LE_OQ) &
                       _mm512_cmp_pd_mask(Div(Mul(_mm512_abs_pd(Sub(l, r)), two), Add(lr, eps)), T, _CMP_LE_OQ) &
                       _mm512_cmp_pd_mask(Div(Mul(_mm512_abs_pd(Sub(u, d)), two), Add(ud, eps)), T, _CMP_LE_OQ));
        const M done = M(le & _mm512_cmp_pd_mask(h, zero, _CMP_NEQ_UQ) & _mm512_cmp_pd_mask(v, zero, _CMP_NEQ_UQ));
        const V hv = Select(done, h, zero), vv = Select(done, v, zero);
        // The row's mean goes to the colour of the row (red on red rows), the column's to the
        // other.
        green[0] = redRow ? hv : vv;
        green[1] = c;
        green[2] = redRow ? vv : hv;
    }
    StorePixels(out, greenFirst ? green : colour, greenFirst ? colour : green);
}

void correlat::ScoreCandidateLanes(const double (*cand)[16], const double (*s0)[16], const double (*s1)[16],
                                   double offsetFactor, int* side, double* score, double* sideCv, double* lineCv)
{
    CandidateScores(cand, s0, s1, offsetFactor, side, score, sideCv, lineCv);
}

#pragma GCC pop_options
