// The per-site arithmetic of the statistics deciders (covariance, correlation and colour
// ratios) in AVX-512: eight sites of a row at a time, the ratio decider's from planar row sums
// of Dcb::CDeciderRows, the others' from rows of the three colours (even columns apart from
// odd ones), whose products and column sums are formed in registers (for rows of whole
// numbers, a row's window sums are kept for its decisions). Decisions, written values
// and statistic images are bit for bit the scalar code's, in one of three ways: the scalar
// operations in the scalar order (sums, products, quotients and square roots are rounded the
// same way in both); sums of whole numbers small enough to be exact, in another order; and,
// where no statistic image is wanted, scores estimated without the divider, which decide a
// site only where they lie further apart than a proven bound on their error (the other sites
// take the scalar steps). This file is compiled without contraction, so that the compiler
// merges no product and sum of its own; every fused operation is written out. Callers reach it
// only through Dcb::CandidateVectorWidth.

#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__)

#include "processing/demosaic_dcb/DcbLanes512.h"

#define LG_DECIDE512 __attribute__((target("avx2,avx512f,avx512bw,avx512dq"))) inline
// For the helpers of a row's inner steps, which must live in registers: a call would pass their
// vectors through memory.
#define LG_DECIDE512_INNER __attribute__((target("avx2,avx512f,avx512bw,avx512dq"), always_inline)) inline

namespace {

using namespace Dcb::Quantities;
using V = __m512d;

LG_DECIDE512_INNER V Set(double x) { return _mm512_set1_pd(x); }

LG_DECIDE512_INNER V Zero() { return _mm512_setzero_pd(); }

// x < 0 ? 0 : x (a value that is not a number stays one).
LG_DECIDE512_INNER V ZeroBelow(V x) { return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(x, Zero(), _CMP_LT_OQ), x, Zero()); }

LG_DECIDE512_INNER V Abs(V x) { return _mm512_abs_pd(x); }

LG_DECIDE512_INNER V Sqrt(V x) { return _mm512_sqrt_pd(x); }

// Dcb::FlatRuleCovariance, lane by lane.
LG_DECIDE512_INNER V FlatRule(V varX, V varY, V cross)
{
    const __mmask8 flatX = _mm512_cmp_pd_mask(varX, Set(1e-5), _CMP_LT_OQ);
    const __mmask8 flatY = _mm512_cmp_pd_mask(varY, Set(1e-5), _CMP_LT_OQ);
    V out = _mm512_mask_blend_pd(__mmask8(flatX | flatY), cross, Zero());
    return _mm512_mask_blend_pd(__mmask8(flatX & flatY), out, Set(1));
}

// Dcb::SignedSqrt, lane by lane, with one square root: the root of |x| takes the sign bit of
// x. For x below 0 that is -sqrt(-x); for x of +0 or above, and for -0 (whose root is -0),
// sqrt(x); a value that is not a number keeps its sign as -sqrt(-x) does.
LG_DECIDE512_INNER V SignedSqrt(V x)
{
    const V sign = _mm512_and_pd(x, Set(-0.0));
    return _mm512_or_pd(Sqrt(Abs(x)), sign);
}

// Where quantity q of the ratio decider's sites is read: its rows are split by parity (see
// Dcb::sRatioRow), so that the eight sites' columns, every second one, are neighbours.
struct sColumns {
    int64_t at;      // the first site's local column
    int32_t stride;  // between the quantities; even columns in its first half, odd in the second
    int q;
};

// Quantity q of the eight columns `offset` from the sites: one load. The rows are read at
// most 8 values past the last site's, which their spacing holds.
LG_DECIDE512_INNER V At(const sColumns& c, const double* base, int offset)
{
    const int64_t x = c.at + offset;
    return _mm512_loadu_pd(base + int64_t(c.q) * c.stride + (x & 1) * (c.stride >> 1) + (x >> 1));
}

// Dcb::SelectedAgreement, lane by lane.
LG_DECIDE512_INNER V Agreement(int col, V first, V second, V third, double f)
{
    const int n = (col & 1) + ((col >> 1) & 1) + ((col >> 2) & 1);
    V s = ((col & 1) ? first : Zero()) + Set(f);
    if (col & 2)
        s = s + second;
    if (col & 4)
        s = s + third;
    return n > 1 ? s / Set(double(n)) : s;
}

// Dcb::MajorityCorrection, lane by lane.
LG_DECIDE512 V Majority(const V (&kh)[3], const V (&kv)[3], V scoreH, V scoreV)
{
    __m512i n = _mm512_setzero_si512();
    V rho = Zero();
    for (int j = 0; j < 3; ++j) {
        const __mmask8 more = _mm512_cmp_pd_mask(kv[j], kh[j], _CMP_GT_OQ);
        n = _mm512_mask_add_epi64(n, more, n, _mm512_set1_epi64(1));
        rho = rho + kh[j] / kv[j];
    }
    const __mmask8 leads = _mm512_cmp_pd_mask(scoreH, scoreV, _CMP_GT_OQ);
    const __mmask8 trails = _mm512_cmp_pd_mask(scoreH, scoreV, _CMP_LE_OQ);
    const __mmask8 most = _mm512_cmpge_epi64_mask(n, _mm512_set1_epi64(2));
    const __mmask8 few = _mm512_cmple_epi64_mask(n, _mm512_set1_epi64(1));
    scoreH = _mm512_mask_blend_pd(__mmask8(leads & most), scoreH, scoreH * (Set(0.25) * rho));
    return _mm512_mask_blend_pd(__mmask8(trails & few), scoreH, scoreH * (Set(0.5) * rho));
}

// The two gradient values of each site: a site's pair is four floats past the one before.
LG_DECIDE512_INNER V Gradient(const float* gradient, int slot, __mmask8 lanes)
{
    const __m512i index = _mm512_set_epi64(28, 24, 20, 16, 12, 8, 4, 0);
    return _mm512_cvtps_pd(_mm512_mask_i64gather_ps(_mm256_setzero_ps(), lanes, index, gradient + slot, 4));
}

// ---- The covariance, correlation and mixed-pair deciders ----
//
// Everything a row's code needs of its decider is a template argument, the window (which names
// the decider: the diamond the covariance, the lines the correlation, the 5 x 5 square the
// mixed pairs) and the colour k of the row's red or blue sites (0 or 2 in the Bayer pattern):
// the colour pairs index the sums at compile time, so that sums and moments stay in registers.

using eWindow = Dcb::sCovarianceRow::eWindow;

constexpr int WindowSamples(eWindow window)
{
    return window == Dcb::sCovarianceRow::kDiamond ? 13 : window == Dcb::sCovarianceRow::kSquare21 ? 21 : 15;
}

// The rows of colours (slot i is row r - 2 + i), colour q's values of one parity at
// [(2 q + parity) * half + column / 2].
struct sColourRows {
    const double* const (&rows)[5];
    int32_t half;
};

// The nine quantities of eight same-parity columns of one colour row from column L on (every
// second column): the colours and their products, as Dcb::FillQuantities forms them.
LG_DECIDE512_INNER void ColourQuantities(const double* colours, int32_t half, int64_t L, V (&out)[kQuantities])
{
    const double* p = colours + (L & 1) * half + (L >> 1);
    V x[3];
    for (int q = 0; q < 3; ++q)
        x[q] = _mm512_loadu_pd(p + int64_t(q) * 2 * half);
    out[kSumR] = x[0];
    out[kSumG] = x[1];
    out[kSumB] = x[2];
    out[kSumRR] = x[0] * x[0];
    out[kSumGG] = x[1] * x[1];
    out[kSumBB] = x[2] * x[2];
    out[kSumGR] = x[1] * x[0];
    out[kSumRB] = x[0] * x[2];
    out[kSumGB] = x[1] * x[2];
}

// The column sums of the rows at column L: one row (r), three ((r-1 + r) + r+1) or five (the
// three, then + r-2, then + r+2): CDeciderRows' V3 and V5.
template <int kHeight>
LG_DECIDE512_INNER void OrderedColumnSums(const sColourRows& c, int64_t L, V (&out)[kQuantities])
{
    static constexpr int kAdded[4] = {2, 3, 0, 4};
    ColourQuantities(c.rows[kHeight == 1 ? 2 : 1], c.half, L, out);
    for (int i = 0; i < kHeight - 1; ++i) {
        V x[kQuantities];
        ColourQuantities(c.rows[kAdded[i]], c.half, L, x);
        for (int q = 0; q < kQuantities; ++q)
            out[q] = out[q] + x[q];
    }
}

// Adds the column sums of a term to the window sums (or starts them with the first term).
template <int kOffset, int kHeight, bool kFirst = false>
LG_DECIDE512_INNER void AddTerm(const sColourRows& c, int64_t at, V (&x)[kQuantities])
{
    if (kFirst) {
        OrderedColumnSums<kHeight>(c, at + kOffset, x);
        return;
    }
    V g[kQuantities];
    OrderedColumnSums<kHeight>(c, at + kOffset, g);
    for (int q = 0; q < kQuantities; ++q)
        x[q] = x[q] + g[q];
}

// The window sums of direction d of the eight sites from local column `at` in the order of
// WindowSum: each term's column sums in the order of V3 and V5, then the terms in turn. For
// rows whose values are not all whole numbers, whose sums depend on their order.
template <eWindow kWindow, int kD>
LG_DECIDE512_INNER void OrderedWindowSums(const sColourRows& r, int64_t at, V (&x)[kQuantities])
{
    if constexpr (kWindow == Dcb::sCovarianceRow::kDiamond) {
        AddTerm<0, 5, true>(r, at, x);
        AddTerm<-1, 3>(r, at, x);
        AddTerm<1, 3>(r, at, x);
        AddTerm<-2, 1>(r, at, x);
        AddTerm<2, 1>(r, at, x);
    } else if constexpr (kWindow == Dcb::sCovarianceRow::kSquare21) {
        AddTerm<-1, 5, true>(r, at, x);
        AddTerm<0, 5>(r, at, x);
        AddTerm<1, 5>(r, at, x);
        AddTerm<-2, 3>(r, at, x);
        AddTerm<2, 3>(r, at, x);
    } else if constexpr (kD == 0) {
        AddTerm<-2, 3, true>(r, at, x);
        AddTerm<-1, 3>(r, at, x);
        AddTerm<0, 3>(r, at, x);
        AddTerm<1, 3>(r, at, x);
        AddTerm<2, 3>(r, at, x);
    } else {
        AddTerm<-1, 5, true>(r, at, x);
        AddTerm<0, 5>(r, at, x);
        AddTerm<1, 5>(r, at, x);
    }
}

// A direction's statistics: per pair j the difference mean m and spread s and the co-statistic.
struct sDirection {
    V m[3];
    V s[3];
    V k[3];
};

// What they need before any square root or quotient: per pair j the difference mean m, the
// variance w of the difference (whose root is the spread), the co-statistic's covariance cov
// and, for the correlation, the product p of the pair's variances (whose root divides cov).
struct sMoments {
    V m[3];
    V w[3];
    V cov[3];
    V p[3];
};

template <eWindow kWindow, int kK>
LG_DECIDE512_INNER sMoments MomentsOf(const V (&x)[kQuantities])
{
    constexpr Dcb::sColourPairs pairs = Dcb::ColourPairs(kWindow, kK);
    const V inv = Set(1.0 / WindowSamples(kWindow));
    V mean[3];
    V var[3];
    for (int q = 0; q < 3; ++q) {
        mean[q] = x[q] * inv;
        var[q] = ZeroBelow(x[Dcb::ProductOf(q, q)] * inv - mean[q] * mean[q]);
    }
    sMoments e;
    for (int j = 0; j < 3; ++j) {
        const int a = pairs.diff[j][0];
        const int b = pairs.diff[j][1];
        const V m = (x[a] - x[b]) * inv;
        const V squares = x[Dcb::ProductOf(a, a)] - Set(2) * x[Dcb::ProductOf(a, b)] + x[Dcb::ProductOf(b, b)];
        e.m[j] = m;
        e.w[j] = ZeroBelow(squares * inv - m * m);
        const int qa = pairs.co[j][0];
        const int qb = pairs.co[j][1];
        e.cov[j] = FlatRule(var[qa], var[qb], x[Dcb::ProductOf(qa, qb)] * inv - mean[qa] * mean[qb]);
        e.p[j] = kWindow == Dcb::sCovarianceRow::kLines ? var[qa] * var[qb] : Zero();
    }
    return e;
}

template <eWindow kWindow>
LG_DECIDE512_INNER sDirection Entries(const sMoments& x)
{
    sDirection e;
    for (int j = 0; j < 3; ++j) {
        e.m[j] = x.m[j];
        e.s[j] = Sqrt(x.w[j]);
        e.k[j] = kWindow == Dcb::sCovarianceRow::kLines ? x.cov[j] / Sqrt(x.p[j]) : x.cov[j];
    }
    return e;
}

// The decisions of eight sites from their entries, in the scalar code's order.
template <int kK>
LG_DECIDE512 __mmask8 ExactChoice(const Dcb::sCovarianceRow& row, sDirection (&e)[2], int32_t first, __mmask8 lanes)
{
    constexpr int o = 2 - kK;
    V sc[2];
    for (int d = 0; d < 2; ++d)
        sc[d] = Agreement(row.col, e[d].k[1], e[d].k[kK], e[d].k[o], row.f);
    if (row.majority)
        sc[0] = Majority(e[0].k, e[1].k, sc[0], sc[1]);
    const int col = row.col;
    const int nM = ((col >> 3) & 1) + ((col >> 4) & 1) + ((col >> 5) & 1);
    V score[2];
    for (int d = 0; d < 2; ++d) {
        V* m = e[d].m;
        if (row.meanSqrt) {
            for (int j = 0; j < 3; ++j)
                m[j] = Sqrt(Abs(m[j]));
        }
        V spread = Zero();
        if (col & 8)
            spread = spread + Abs(m[1] * e[d].s[1]);
        if (col & 16)
            spread = spread + Abs(m[kK] * e[d].s[kK]);
        if (col & 32)
            spread = spread + Abs(m[o] * e[d].s[o]);
        if (nM > 1)
            spread = spread / Set(double(nM));
        score[d] = (sc[d] * Set(row.beta) + Set(1)) / (spread * Set(row.alpha) + Set(1));
    }
    if (row.gradient != nullptr) {
        const float* g = row.gradient + int64_t(first) * 4;
        score[0] = score[0] / (Set(row.gammaGrad) * Abs(Gradient(g, 0, lanes)) + Set(1));
        score[1] = score[1] / (Set(row.gammaGrad) * Abs(Gradient(g, 1, lanes)) + Set(1));
    }
    return __mmask8(_mm512_cmp_pd_mask(score[0], score[1], _CMP_GT_OQ) & lanes);
}

// The lanes of x that are 0 (zero) or of magnitude 2^-1000 .. 2^1000, where the estimates
// below hold their bounds.
LG_DECIDE512_INNER __mmask8 Estimable(V x, bool zero)
{
    const V size = Abs(x);
    const __mmask8 inRange = _mm512_cmp_pd_mask(size, Set(0x1p-1000), _CMP_GE_OQ) &
                             _mm512_cmp_pd_mask(size, Set(0x1p1000), _CMP_LE_OQ);
    return zero ? __mmask8(inRange | _mm512_cmp_pd_mask(x, Zero(), _CMP_EQ_OQ)) : inRange;
}

// The estimates of the bounded choices. With ε = 2^-14 (the relative error bound of AVX-512's
// reciprocal and reciprocal-root estimates) and u = 2^-53:
//
// RootEstimate: sqrt(x) as x times the reciprocal-root estimate, within ε + 2u, for x of
// 2^-1000 .. 2^1000, and a zero (of either sign) for x of 0.
LG_DECIDE512_INNER V RootEstimate(V x) { return x * _mm512_rsqrt14_pd(_mm512_max_pd(x, Set(0x1p-1000))); }

// 1 / sqrt(x) for x of 2^-1000 .. 2^1000, the estimate y refined by one Newton step,
// y + (y / 2)(1 - (x y) y): for y = (1 + η) / sqrt(x) the step leaves 1 - 1.5 η^2 - η^3 / 2
// (the fused operation gives 1 - (x y) y with one rounding), within 1.5 ε^2 + 3u < 2^-27.3.
LG_DECIDE512_INNER V RefinedReciprocalRoot(V x)
{
    const V y = _mm512_rsqrt14_pd(x);
    const V e = _mm512_fnmadd_pd(x * y, y, Set(1));
    return _mm512_fmadd_pd(y * Set(0.5), e, y);
}

// sqrt(x) within 2^-27.2 for x of 2^-1000 .. 2^1000, 0 for x of 0.
LG_DECIDE512_INNER V RefinedRoot(V x) { return x * RefinedReciprocalRoot(_mm512_max_pd(x, Set(0x1p-1000))); }

// 1 / x for x of 2^-1000 .. 2^1000, the estimate y refined by y + y (1 - x y), the fused
// operation's 1 - x y being -η exactly rounded: within ε^2 + 2u < 2^-27.9.
LG_DECIDE512_INNER V RefinedReciprocal(V x)
{
    const V y = _mm512_rcp14_pd(x);
    return _mm512_fmadd_pd(y, _mm512_fnmadd_pd(x, y, Set(1)), y);
}

// RootEstimate and RefinedRoot where x is 0 or 2^-1000 .. 2^1000, else not a number (so that a
// score it enters settles nothing).
LG_DECIDE512_INNER V CheckedRootEstimate(V x)
{
    return _mm512_mask_blend_pd(Estimable(x, true), Set(NAN), RootEstimate(x));
}
LG_DECIDE512_INNER V CheckedRefinedRoot(V x) { return _mm512_mask_blend_pd(Estimable(x, true), Set(NAN), RefinedRoot(x)); }

// A direction's score estimated without the divider, with a bound on how far the scalar
// code's score can lie from it.
struct sScoreBound {
    V score;
    V bound;
};

// The bound of a score N' / D' from its numerator's bound E_N and the estimated positive part
// S' of its divisor D' = S' + c (c > 0 the scalar code's exact part, S' within ρ <= 2.2 ε of
// the scalar code's S, both not negative), at the refined reciprocal of D': D' lies within
// ρ S' / D' + 2.01u of D (relative), and the scalar code's N / D within
// [E_N + |N'| (2^-27.9 + 3u) + (|N'| + E_N)(ρ_D + ρ_D^2 + u)] / D' of N' / D', so below
// [E_N (1 + 2^-12) + |N'| (2^-26 + 1.125 2^-13 S' / D')] / D' (2.2 ε = 1.1 2^-13); taken
// 2^-10 larger, far more than the roundings of the bound itself and of the reciprocal below
// 1 / D'.
LG_DECIDE512_INNER V QuotientBound(V errorN, V numerator, V part, V inverse)
{
    const V share = part * inverse;
    return (errorN * Set(1 + 0x1p-12) + Abs(numerator) * (Set(0x1p-26) + share * Set(0x1.2p-13))) * inverse *
           Set(1 + 0x1p-10);
}

// The row's settings as the estimates take them: the agreement's weight over its count
// (beta / n) and the spread's (alpha / nM), each rounded once.
struct sEstimateWeights {
    double beta, alpha;
};

// Direction d's score from its moments, every square root and quotient of the scalar code an
// estimate, and the bound:
// - each spread term |m s| is within ε + 3u of the scalar code's term (relative; 2ε + 6u with
//   the rooted mean); the terms are not negative, so their sum and the scaled spread S (a
//   product by alpha / nM for the scalar code's quotient and product, 4u more; alpha >= 0)
//   keep a relative error ρ <= 2.1 ε, D = 1 + S;
// - the numerator N = 1 + sum * (beta / n) for the scalar code's 1 + (sum / n) beta: for the
//   covariance the sum is the scalar code's own (the same operations on the same values) and
//   N lies within E_N = 2^-50 (|sum beta / n| + |N|); for the correlation each entry
//   cov / sqrt(p), by the refined reciprocal root, within 2^-27.2 of the scalar code's, so
//   that the selected sum (roundings of both sums included) is within
//   2^-26.9 (|k1| + |k2| + |k3| + |f|) and N within
//   E_N = |beta / n| 2^-26 (|k1| + |k2| + |k3| + |f|) + 2^-50 (|sum beta / n| + |N|);
// - the quotient: QuotientBound;
// - a gradient divisor G >= 1 (gammaGrad >= 0), by its refined reciprocal, adds
//   (e + |a| 2^-26) / G for the estimate a and bound e before it, taken 2^-10 larger.
// Lanes where some value lies outside the estimates' range (or is not a number) are not in
// `valid`. kWhole: the moments come from sums of whole numbers, which keeps every variance 0 or
// at least 2^-61 (a difference of doubles of at least 2^-9 each: sums over 21 or fewer samples,
// each a sum of whole numbers) and at most 2^46, every difference mean 0 or at least 2^-5, and
// the scaled spread below 2^945 (alpha <= 2^900), inside the range; only a product of
// variances p of 0 (a flat pair) is then left out, and a gradient divisor that is not a number
// or huge.
template <eWindow kWindow, int kK, bool kWhole>
LG_DECIDE512_INNER sScoreBound ScoreBound(const Dcb::sCovarianceRow& row, const sEstimateWeights& weights,
                                          const sMoments& x, const float* gradient, int slot, __mmask8 lanes,
                                          __mmask8& valid)
{
    constexpr bool correlation = kWindow == Dcb::sCovarianceRow::kLines;
    constexpr int o = 2 - kK;
    const int col = row.col;
    V k[3];
    for (int j = 0; j < 3; ++j) {
        if constexpr (correlation) {
            valid &= kWhole ? _mm512_cmp_pd_mask(x.p[j], Zero(), _CMP_GT_OQ) : Estimable(x.p[j], false);
            k[j] = x.cov[j] * RefinedReciprocalRoot(x.p[j]);
        } else {
            k[j] = x.cov[j];
        }
    }
    V sum = ((col & 1) ? k[1] : Zero()) + Set(row.f);
    V size = ((col & 1) ? Abs(k[1]) : Zero()) + Set(std::abs(row.f));
    if (col & 2) {
        sum = sum + k[kK];
        if constexpr (correlation)
            size = size + Abs(k[kK]);
    }
    if (col & 4) {
        sum = sum + k[o];
        if constexpr (correlation)
            size = size + Abs(k[o]);
    }
    const V scaled = sum * Set(weights.beta);
    const V numerator = scaled + Set(1);
    V spread = Zero();
    constexpr int kPairOfTerm[3] = {1, kK, o};
    for (int i = 0; i < 3; ++i) {
        if (((col >> (3 + i)) & 1) == 0)
            continue;
        const int j = kPairOfTerm[i];
        if constexpr (!kWhole)
            valid &= Estimable(x.w[j], true);
        V m = Abs(x.m[j]);
        if (row.meanSqrt) {
            if constexpr (!kWhole)
                valid &= Estimable(m, true);
            m = RootEstimate(m);
        }
        spread = spread + Abs(m * RootEstimate(x.w[j]));
    }
    const V part = spread * Set(weights.alpha);
    const V divisor = part + Set(1);
    if constexpr (!kWhole)
        valid &= _mm512_cmp_pd_mask(divisor, Set(0x1p1000), _CMP_LE_OQ);
    const V inverse = RefinedReciprocal(divisor);
    V errorN = Set(0x1p-50) * (Abs(scaled) + Abs(numerator));
    if constexpr (correlation)
        errorN = errorN + Set(std::abs(weights.beta) * 0x1p-26) * size;
    sScoreBound b{numerator * inverse, QuotientBound(errorN, numerator, part, inverse)};
    if (gradient != nullptr) {
        const V g = Set(row.gammaGrad) * Abs(Gradient(gradient, slot, lanes)) + Set(1);
        valid &= _mm512_cmp_pd_mask(g, Set(0x1p1000), _CMP_LE_OQ);
        const V gInverse = RefinedReciprocal(g);
        b.bound = (b.bound + Abs(b.score) * Set(0x1p-26)) * gInverse * Set(1 + 0x1p-10);
        b.score = b.score * gInverse;
    }
    return b;
}

// The estimate weights of the row's settings.
inline sEstimateWeights EstimateWeights(const Dcb::sCovarianceRow& row)
{
    const int n = (row.col & 1) + ((row.col >> 1) & 1) + ((row.col >> 2) & 1);
    const int nM = ((row.col >> 3) & 1) + ((row.col >> 4) & 1) + ((row.col >> 5) & 1);
    return {n > 1 ? row.beta / n : row.beta, nM > 1 ? row.alpha / nM : row.alpha};
}

// The decisions of eight sites (lanes) from both directions' moments and, unless entries is
// null, their entries. Where `bounded`, the estimated scores decide every site whose two
// scores lie further apart than their bounds: the scalar code's scores then lie in the same
// order (the rounding of the difference and of the bounds' sum is far inside the bounds'
// factor 1 + 2^-20); the other sites take the scalar code's steps.
template <eWindow kWindow, int kK>
LG_DECIDE512 __mmask8 Choose(const Dcb::sCovarianceRow& row, const sMoments (&x)[2], int32_t first, __mmask8 lanes,
                             double* entries, bool bounded)
{
    const float* g = row.gradient != nullptr ? row.gradient + int64_t(first) * 4 : nullptr;
    __mmask8 won = 0;
    __mmask8 sure = 0;
    if (bounded) {
        __mmask8 valid = lanes;
        const sEstimateWeights weights = EstimateWeights(row);
        const sScoreBound h = ScoreBound<kWindow, kK, false>(row, weights, x[0], g, 0, lanes, valid);
        const sScoreBound v = ScoreBound<kWindow, kK, false>(row, weights, x[1], g, 1, lanes, valid);
        const V apart = (h.bound + v.bound) * Set(1 + 0x1p-20);
        won = _mm512_mask_cmp_pd_mask(valid, h.score - v.score, apart, _CMP_GT_OQ);
        const __mmask8 lost = _mm512_mask_cmp_pd_mask(valid, v.score - h.score, apart, _CMP_GT_OQ);
        sure = __mmask8(won | lost);
        if ((lanes & ~sure) == 0)
            return won;
    }
    sDirection e[2] = {Entries<kWindow>(x[0]), Entries<kWindow>(x[1])};
    if (entries != nullptr) {
        for (int d = 0; d < 2; ++d) {
            for (int j = 0; j < 3; ++j) {
                const V* kinds[3] = {e[d].m, e[d].s, e[d].k};
                for (int kind = 0; kind < 3; ++kind)
                    _mm512_mask_storeu_pd(entries + Dcb::sCovarianceRow::EntryAt(d, kind, j) + first, lanes, kinds[kind][j]);
            }
        }
    }
    return __mmask8((won & sure) | (ExactChoice<kK>(row, e, first, lanes) & ~sure));
}

// Whether the window of direction d holds offset (dr, dc) from its site.
constexpr bool InWindow(eWindow window, int d, int dr, int dc)
{
    const int ar = dr < 0 ? -dr : dr;
    const int ac = dc < 0 ? -dc : dc;
    switch (window) {
    case Dcb::sCovarianceRow::kDiamond: return ar + ac <= 2;
    case Dcb::sCovarianceRow::kSquare21: return ar + ac < 4;
    case Dcb::sCovarianceRow::kLines: break;
    }
    return d == 0 ? ar <= 1 : ac <= 1;
}

// Adds the quantities of the sample at (dr, dc) from the eight sites to the sums (or starts
// them with it): the colours, and their products each in one fused operation.
template <int kDr, int kDc, bool kFirst>
LG_DECIDE512_INNER void AddSample(const sColourRows& c, int64_t at, V (&x)[kQuantities])
{
    const int64_t column = at + kDc;
    const double* p = c.rows[kDr + 2] + (column & 1) * c.half + (column >> 1);
    const V r = _mm512_loadu_pd(p);
    const V g = _mm512_loadu_pd(p + 2 * int64_t(c.half));
    const V b = _mm512_loadu_pd(p + 4 * int64_t(c.half));
    if constexpr (kFirst) {
        x[kSumR] = r;
        x[kSumG] = g;
        x[kSumB] = b;
        x[kSumRR] = r * r;
        x[kSumGG] = g * g;
        x[kSumBB] = b * b;
        x[kSumGR] = g * r;
        x[kSumRB] = r * b;
        x[kSumGB] = g * b;
    } else {
        x[kSumR] = x[kSumR] + r;
        x[kSumG] = x[kSumG] + g;
        x[kSumB] = x[kSumB] + b;
        x[kSumRR] = _mm512_fmadd_pd(r, r, x[kSumRR]);
        x[kSumGG] = _mm512_fmadd_pd(g, g, x[kSumGG]);
        x[kSumBB] = _mm512_fmadd_pd(b, b, x[kSumBB]);
        x[kSumGR] = _mm512_fmadd_pd(g, r, x[kSumGR]);
        x[kSumRB] = _mm512_fmadd_pd(r, b, x[kSumRB]);
        x[kSumGB] = _mm512_fmadd_pd(g, b, x[kSumGB]);
    }
}

// The window of direction d as column heights, each column's rows centred on the site's row:
// the site's own column (centre), the same-parity columns two to either side (side, 0 where
// the window has none) and the other-parity columns next to it (other). Every window is
// symmetric left to right.
struct sColumnHeights {
    int centre, side, other;
};
constexpr sColumnHeights ColumnHeights(eWindow window, int d)
{
    switch (window) {
    case Dcb::sCovarianceRow::kDiamond: return {5, 1, 3};
    case Dcb::sCovarianceRow::kSquare21: return {5, 3, 5};
    case Dcb::sCovarianceRow::kLines: break;
    }
    return d == 0 ? sColumnHeights{3, 3, 3} : sColumnHeights{5, 0, 5};
}

// Whether the column heights hold exactly the window's samples.
constexpr bool SameWindow(eWindow window, int d)
{
    const sColumnHeights h = ColumnHeights(window, d);
    for (int dr = -2; dr <= 2; ++dr) {
        const int ar = dr < 0 ? -dr : dr;
        for (int dc = -2; dc <= 2; ++dc) {
            const int ac = dc < 0 ? -dc : dc;
            const int height = ac == 0 ? h.centre : ac == 1 ? h.other : h.side;
            if (InWindow(window, d, dr, dc) != (2 * ar < height))
                return false;
        }
    }
    return true;
}
static_assert(SameWindow(Dcb::sCovarianceRow::kDiamond, 0) && SameWindow(Dcb::sCovarianceRow::kDiamond, 1) &&
              SameWindow(Dcb::sCovarianceRow::kSquare21, 0) && SameWindow(Dcb::sCovarianceRow::kSquare21, 1) &&
              SameWindow(Dcb::sCovarianceRow::kLines, 0) && SameWindow(Dcb::sCovarianceRow::kLines, 1));

// Adds the quantities of rows (slots) kFrom .. kTo at eight columns from `column`, every second
// one, to x (or starts x with the first): AddSample's steps, row by row.
template <int kFrom, int kTo, bool kFirst>
LG_DECIDE512_INNER void AddRows(const sColourRows& c, int64_t column, V (&x)[kQuantities])
{
    if constexpr (kFrom <= kTo) {
        AddSample<kFrom - 2, 0, kFirst>(c, column, x);
        AddRows<kFrom + 1, kTo, false>(c, column, x);
    }
}

// The column sums of kHeight rows (1, 3 or 5) centred on the sites' row at eight columns from
// `column`.
template <int kHeight>
LG_DECIDE512_INNER void ColumnSums(const sColourRows& c, int64_t column, V (&x)[kQuantities])
{
    AddRows<2 - kHeight / 2, 2 + kHeight / 2, true>(c, column, x);
}

// Lanes 1 .. 7 of earlier and lane 0 of later (lanes 1), or lane 7 of earlier and lanes 0 .. 6
// of later (lanes 7): the values one column pair right or left of earlier's.
LG_DECIDE512_INNER V Align(V later, V earlier, int lanes)
{
    const __m512i a = _mm512_castpd_si512(later);
    const __m512i b = _mm512_castpd_si512(earlier);
    return _mm512_castsi512_pd(lanes == 1 ? _mm512_alignr_epi64(a, b, 1) : _mm512_alignr_epi64(a, b, 7));
}

// The window sums of direction d for `groups` groups of eight sites from local column at0
// (group g at at0 + 16 g) where every value of the rows is a whole number 0 .. 2^20, into
// sums[g]: every product is below 2^40 and every sum of at most 21 of them below 2^45, which a
// double holds exactly, so that the sums are the order-keeping ones bit for bit in whatever
// order they are formed (and none is a negative zero). Each column's sums are formed once and
// shared by the sites whose windows hold the column, the columns to the right handed to the
// next group through the registers. The columns read are those of the sites' windows, and
// from the last group's next column on the eight values its vector holds (the rows' spacing
// holds them); lanes past the sites may take any values, which reach only their own lanes.
template <eWindow kWindow, int kD>
LG_DECIDE512 void SharedColumnWindowSums(const sColourRows& c, int64_t at0, int32_t groups, V (*sums)[kQuantities])
{
    constexpr sColumnHeights h = ColumnHeights(kWindow, kD);
    // A pair is a same-parity column's side-height sums plus the other-parity column's sums to
    // its right (the other-parity column alone where the window has no side columns): the
    // window is the pair at the site, the pair two columns left, the centre column's further
    // rows and the side column two to the right.
    V side[kQuantities];      // the side-height sums at the group's own columns
    V lastPair[kQuantities];  // lane 7: the pair two columns left of the group's first site
    {
        V before[kQuantities];
        ColumnSums<h.other>(c, at0 - 1, before);
        if constexpr (h.side > 0) {
            V leftSide[kQuantities];
            ColumnSums<h.side>(c, at0 - 2, leftSide);
            for (int q = 0; q < kQuantities; ++q)
                before[q] = before[q] + leftSide[q];
            ColumnSums<h.side>(c, at0, side);
        }
        for (int q = 0; q < kQuantities; ++q)
            lastPair[q] = _mm512_permutexvar_pd(_mm512_setzero_si512(), before[q]);
    }
    for (int32_t g = 0; g < groups; ++g) {
        const int64_t at = at0 + 16 * int64_t(g);
        V w[kQuantities];
        ColumnSums<h.other>(c, at + 1, w);
        for (int q = 0; q < kQuantities; ++q) {
            if constexpr (h.side > 0)
                w[q] = w[q] + side[q];
            const V pair = w[q];
            w[q] = pair + Align(pair, lastPair[q], 7);
            lastPair[q] = pair;
        }
        if constexpr (h.side > 0) {
            AddRows<2 - h.centre / 2, 1 - h.side / 2, false>(c, at, w);
            AddRows<3 + h.side / 2, 2 + h.centre / 2, false>(c, at, w);
            V next[kQuantities];
            ColumnSums<h.side>(c, at + 16, next);
            for (int q = 0; q < kQuantities; ++q) {
                w[q] = w[q] + Align(next[q], side[q], 1);
                side[q] = next[q];
            }
        } else {
            AddRows<2 - h.centre / 2, 2 + h.centre / 2, false>(c, at, w);
        }
        for (int q = 0; q < kQuantities; ++q)
            sums[g][q] = w[q];
    }
}

// The decisions of a row's sites (and unless entries is null their entries), eight sites a
// step (bit i of horizontal[g] for site 8 g + i).
template <eWindow kWindow, int kK>
LG_DECIDE512 void DecideRow(const Dcb::sCovarianceRow& row, uint8_t* horizontal, double* entries, bool bounded)
{
    const sColourRows colours[2] = {{row.colours[0], row.half}, {row.colours[1], row.half}};
    const sEstimateWeights weights = EstimateWeights(row);
    // The cache lines of each block to fetch, a share of them with each group of sites.
    const int32_t groups = (row.sites + 7) / 8;
    int64_t aheadLines[3];
    int64_t aheadShare[3];
    for (int b = 0; b < 3; ++b) {
        aheadLines[b] = (row.aheadBytes[b] + 63) / 64;
        aheadShare[b] = (aheadLines[b] + groups - 1) / groups;
    }
    // Rows of whole numbers: both directions' window sums of the whole row first, from shared
    // column sums.
    V wholeSums[2][Dcb::sCovarianceRow::kMaxSites / 8][kQuantities];
    if (row.whole) {
        SharedColumnWindowSums<kWindow, 0>(colours[0], row.local, groups, wholeSums[0]);
        SharedColumnWindowSums<kWindow, 1>(colours[1], row.local, groups, wholeSums[1]);
    }
    for (int32_t i = 0; i < row.sites; i += 8) {
        const int64_t at = row.local + 2 * int64_t(i);
        const __mmask8 lanes = Dcb::FirstLanes8(row.sites - i);
        for (int b = 0; b < 3; ++b) {
            const int64_t end = std::min(aheadLines[b], (i / 8 + 1) * aheadShare[b]);
            for (int64_t line = i / 8 * aheadShare[b]; line < end; ++line)
                __builtin_prefetch(row.ahead[b] + 64 * line);
        }
        if (row.whole && bounded) {
            // Each direction's moments go straight into its estimated score; where the scores
            // do not settle every site, the moments are formed again for the scalar code's steps.
            const float* g = row.gradient != nullptr ? row.gradient + int64_t(i) * 4 : nullptr;
            __mmask8 valid = lanes;
            const sScoreBound h = ScoreBound<kWindow, kK, true>(row, weights, MomentsOf<kWindow, kK>(wholeSums[0][i / 8]),
                                                                g, 0, lanes, valid);
            const sScoreBound v = ScoreBound<kWindow, kK, true>(row, weights, MomentsOf<kWindow, kK>(wholeSums[1][i / 8]),
                                                                g, 1, lanes, valid);
            const V apart = (h.bound + v.bound) * Set(1 + 0x1p-20);
            const __mmask8 won = _mm512_mask_cmp_pd_mask(valid, h.score - v.score, apart, _CMP_GT_OQ);
            const __mmask8 lost = _mm512_mask_cmp_pd_mask(valid, v.score - h.score, apart, _CMP_GT_OQ);
            if ((lanes & ~(won | lost)) == 0) {
                horizontal[i / 8] = uint8_t(won);
                continue;
            }
        }
        sMoments x[2];
        if (row.whole) {
            x[0] = MomentsOf<kWindow, kK>(wholeSums[0][i / 8]);
            x[1] = MomentsOf<kWindow, kK>(wholeSums[1][i / 8]);
        } else {
            V sums[2][kQuantities];
            OrderedWindowSums<kWindow, 0>(colours[0], at, sums[0]);
            OrderedWindowSums<kWindow, 1>(colours[1], at, sums[1]);
            x[0] = MomentsOf<kWindow, kK>(sums[0]);
            x[1] = MomentsOf<kWindow, kK>(sums[1]);
        }
        horizontal[i / 8] = uint8_t(Choose<kWindow, kK>(row, x, i, lanes, entries, bounded && !row.whole));
    }
}

template <eWindow kWindow>
LG_DECIDE512 void DecideRow(const Dcb::sCovarianceRow& row, uint8_t* horizontal, double* entries, bool bounded)
{
    // The Bayer pattern puts red (0) or blue (2) sites on a row.
    if (row.k == 0)
        DecideRow<kWindow, 0>(row, horizontal, entries, bounded);
    else
        DecideRow<kWindow, 2>(row, horizontal, entries, bounded);
}

// Dcb::WriteDecision of eight sites, every second pixel from `pixels` (lanes): of each, the
// winner's two colours written[0] and written[1] (h and v, horizontal: bit i for site i) and
// its direction code. The eight sites lie in the sixteen pixels from the first, which take the
// new 16-bit values through a masked store; nothing else of them is written.
LG_DECIDE512_INNER void StoreDecisions(uint16_t* pixels, const int (&written)[2], const V (&h)[2], const V (&v)[2],
                                       uint8_t horizontal, uint8_t lanes)
{
    __m512i words = _mm512_maskz_mov_epi64(__mmask8(~horizontal), _mm512_set1_epi64(int64_t(1) << 48));
    for (int i = 0; i < 2; ++i) {
        const V x = _mm512_mask_blend_pd(horizontal, v[i], h[i]);
        // Dcb::ToSample: below 0 or not a number 0, above 65535 65535, truncated. The maximum
        // gives its second operand for a value that is not a number, and for zeros.
        const V held = _mm512_min_pd(_mm512_max_pd(x, _mm512_setzero_pd()), Set(65535));
        const __m512i sample = _mm512_cvtepu32_epi64(_mm512_cvttpd_epi32(held));
        words = _mm512_or_si512(words, _mm512_sllv_epi64(sample, _mm512_set1_epi64(16 * written[i])));
    }
    // Site i goes to pixel 2i: sites 0 .. 3 to the even pixels of the first eight, 4 .. 7 of
    // the next eight; per pixel the words of the two colours and the code.
    // Bits 0 .. 3 of a half of lanes go to bits 0, 8, 16, 24 (the products' bits i + 7 j meet
    // nowhere, so no carry disturbs them), each then becoming its site's word mask.
    const uint32_t siteWords = (1u << written[0]) | (1u << written[1]) | (1u << 3);
    const uint32_t first = ((lanes & 15u) * 0x204081u & 0x01010101u) * siteWords;
    const uint32_t second = ((unsigned(lanes) >> 4) * 0x204081u & 0x01010101u) * siteWords;
    _mm512_mask_storeu_epi16(pixels, first, _mm512_maskz_expand_epi64(0x55, words));
    _mm512_mask_storeu_epi16(pixels + 32, second,
                             _mm512_maskz_expand_epi64(0x55, _mm512_shuffle_i64x2(words, words, 0xee)));
}

// FillColours512 of kCandidates candidates (the own samples read once for all) into floats or
// doubles (T), telling (kCheck, whole[i] for candidate i) whether every value a candidate gives
// is a whole number 0 .. 2^20: a float is when its bits, read as unsigned, are at most those
// of 2^20 (which leaves out the sign bit, so -0 and every negative value, and the infinities
// and values that are not numbers) and truncation leaves it as it is.
template <class T, bool kCheck, int kCandidates>
LG_DECIDE512 void FillColours(const uint16_t* image, const float* const (&cands)[kCandidates], int cfaEven, int cfaOdd,
                              int32_t first, int32_t last, T* const (&outs)[kCandidates], int32_t half,
                              bool (&whole)[kCandidates])
{
    // Sixteen columns from an even one at a time, lane j of the colours holding column 2 j
    // (j < 8) or 2 (j - 8) + 1: even columns first. Column i's own sample is its pixel's 16 bits
    // at 16 * colour; its candidate colour q the float 3 i + q of the 48 loaded, picked from the
    // first 32 by one permutation and from the last 16 by a second.
    __mmask16 own[3];
    for (int q = 0; q < 3; ++q)
        own[q] = __mmask16((cfaEven == q ? 0x00ff : 0) | (cfaOdd == q ? 0xff00 : 0));
    alignas(64) int32_t low[3][16];
    alignas(64) int32_t high[3][16];
    for (int q = 0; q < 3; ++q) {
        for (int j = 0; j < 16; ++j) {
            const int i = j < 8 ? 2 * j : 2 * (j - 8) + 1;
            const int at = 3 * i + q;
            low[q][j] = at & 31;
            high[q][j] = at < 32 ? j : 16 + (at - 32);
        }
    }
    const __m512i limit = _mm512_set1_epi32(0x49800000);
    __mmask16 other[kCandidates] = {};
    for (int32_t c = first; c < last; c += 16) {
        const int32_t n = std::min(last - c, 16);
        // The pixels of the even columns, then those of the odd ones; their own samples.
        __m512i pixels[2];
        for (int h = 0; h < 2; ++h) {
            const __mmask8 lanes = __mmask8((1u << std::clamp(n - 8 * h, 0, 8)) - 1);
            pixels[h] = _mm512_maskz_loadu_epi64(lanes, image + int64_t(c + 8 * h) * 4);
        }
        const __m512i even = _mm512_permutex2var_epi64(pixels[0], _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0), pixels[1]);
        const __m512i odd = _mm512_permutex2var_epi64(pixels[0], _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1), pixels[1]);
        const __m256 sampleEven = _mm512_cvtepi64_ps(
            _mm512_and_si512(_mm512_srlv_epi64(even, _mm512_set1_epi64(16 * cfaEven)), _mm512_set1_epi64(0xffff)));
        const __m256 sampleOdd = _mm512_cvtepi64_ps(
            _mm512_and_si512(_mm512_srlv_epi64(odd, _mm512_set1_epi64(16 * cfaOdd)), _mm512_set1_epi64(0xffff)));
        const __m512 sample = _mm512_insertf32x8(_mm512_castps256_ps512(sampleEven), sampleOdd, 1);
        const __mmask8 evens = __mmask8((1u << ((n + 1) / 2)) - 1);
        const __mmask8 odds = __mmask8((1u << (n / 2)) - 1);
        const int64_t at = (c - first) / 2;
        const uint64_t floats = (uint64_t(1) << (3 * n)) - 1;  // of the 48
        for (int d = 0; d < kCandidates; ++d) {
            __m512 v[3];
            for (int i = 0; i < 3; ++i)
                v[i] = _mm512_maskz_loadu_ps(__mmask16(floats >> (16 * i)), cands[d] + int64_t(c) * 3 + 16 * i);
            for (int q = 0; q < 3; ++q) {
                const __m512 firstPart = _mm512_permutex2var_ps(v[0], _mm512_load_si512(low[q]), v[1]);
                const __m512 picked = _mm512_permutex2var_ps(firstPart, _mm512_load_si512(high[q]), v[2]);
                const __m512 x = _mm512_mask_blend_ps(own[q], picked, sample);
                T* plane = outs[d] + int64_t(q) * 2 * half;
                if constexpr (kCheck) {
                    const __mmask16 given = __mmask16(~own[q] & (evens | (unsigned(odds) << 8)));
                    const __mmask16 isWhole =
                        _mm512_mask_cmp_epu32_mask(given, _mm512_castps_si512(picked), limit, _MM_CMPINT_LE) &
                        _mm512_cmp_ps_mask(_mm512_roundscale_ps(picked, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC),
                                           picked, _CMP_EQ_OQ);
                    other[d] = __mmask16(other[d] | (given & ~isWhole));
                }
                if constexpr (sizeof(T) == 8) {
                    _mm512_mask_storeu_pd(plane + at, evens, _mm512_cvtps_pd(_mm512_castps512_ps256(x)));
                    _mm512_mask_storeu_pd(plane + half + at, odds, _mm512_cvtps_pd(_mm512_extractf32x8_ps(x, 1)));
                } else {
                    _mm512_mask_storeu_ps(plane + at, evens, x);
                    _mm512_mask_storeu_ps(plane + half + at, odds,
                                          _mm512_zextps256_ps512(_mm512_extractf32x8_ps(x, 1)));
                }
            }
        }
    }
    for (int d = 0; d < kCandidates; ++d)
        whole[d] = other[d] == 0;
}

// The ratio decider's statistics of one direction: of its centre line the mean and spread of
// each ratio, of its outer lines (0 and 2) only the spread terms the choice weighs.
struct sRatioDirection {
    V cov[3];
    V agree[3];
    V mu[3];  // of the centre line, by ratio
    V sigma[3];
    V outer[2][3];  // [line 0 or 2][ratio]: sigma * sqrt(|mu|), where the outer lines count
};

// x / 5 as the division rounds it. For normal x away from the smallest exponents (the sums
// of ratios are at least 1/65536): q = x * RN(1/5) is within one unit in the last place of
// x / 5, the remainder x - 5 q is exact in a fused operation, and q + remainder * RN(1/5)
// then rounds to the correctly rounded quotient (Markstein's theorem). Two fused operations
// and a product cost far less than a division. Any other lane (zero, tiny, infinite, not a
// number) is divided.
LG_DECIDE512_INNER V FifthOf(V x)
{
    const V fifth = Set(0.2);
    const V q = x * fifth;
    const V out = _mm512_fmadd_pd(_mm512_fnmadd_pd(q, Set(5), x), fifth, q);
    // fpclass 0xbf: not a number, either zero, either infinity, subnormal.
    const __mmask8 other = __mmask8(_mm512_fpclass_pd_mask(x, 0xbf) |
                                    _mm512_cmp_pd_mask(Abs(x), Set(0x1p-1000), _CMP_LT_OQ));
    if (other == 0)
        return out;
    return _mm512_mask_blend_pd(other, out, x / Set(5));
}

// (((x-1 + x0) + x+1) + x-2) + x+2: a line's five values in the order of the row sums.
LG_DECIDE512_INNER V LineSum(const sColumns& c, const double* base)
{
    return At(c, base, -1) + At(c, base, 0) + At(c, base, 1) + At(c, base, -2) + At(c, base, 2);
}

// A line's mean mu and the variance w whose root is its spread, as Dcb::StdDev(5, sum,
// squares) forms them.
struct sLineMoments {
    V mu;
    V w;
};

LG_DECIDE512_INNER sLineMoments LineMoments(V sum, V squares)
{
    const V mu = FifthOf(sum);
    return {mu, ZeroBelow(FifthOf(squares) - mu * mu)};
}

// A line's term of the spread: its standard deviation times the root of its mean's magnitude,
// or (kEstimate) an estimate of it: each root an estimate within a relative 2^-14 (and a
// rounding), so the term within 2 ε + 6u of the scalar code's; not a number where an
// estimate's operand lies outside its range.
template <bool kEstimate>
LG_DECIDE512_INNER V SpreadTerm(const sLineMoments& s)
{
    if constexpr (kEstimate)
        return CheckedRootEstimate(s.w) * CheckedRootEstimate(Abs(s.mu));
    return Sqrt(s.w) * Sqrt(Abs(s.mu));
}

// The spread term of ratio j along row `line` of the horizontal window, at the eight sites.
template <bool kEstimate>
LG_DECIDE512_INNER V RowTerm(const Dcb::sRatioRow& row, const double* line, int64_t at, int j)
{
    const sColumns x{at, row.stride, row.ratio[j]};
    const sColumns y{at, row.stride, row.ratio[j] + row.squared};
    return SpreadTerm<kEstimate>(LineMoments(LineSum(x, line), LineSum(y, line)));
}

// The spread term of ratio j along the column `offset` (-1 or +1) from the sites, the
// vertical window's outer line.
template <bool kEstimate>
LG_DECIDE512_INNER V ColumnTerm(const Dcb::sRatioRow& row, int64_t at, int j, int offset)
{
    const sColumns x{at, row.stride, row.ratio[j]};
    const sColumns y{at, row.stride, row.ratio[j] + row.squared};
    return SpreadTerm<kEstimate>(LineMoments(At(x, row.v5, offset), At(y, row.v5, offset)));
}

constexpr int32_t kTermColumns = Dcb::sCovarianceRow::kMaxSites + 8;

// Where a direction's outer-line terms come from: shared between neighbouring sites and rows
// (the vertical window's from columnTerms, in which ratio j of column local + 2 m - 1 is at
// [j][m], so that a site's left column is its neighbour's right one; the horizontal window's
// upper line from the row above's lower line, upperTerms, when given, its lower line then kept
// in lowerTerms for the row below), or formed for the sites alone.
enum class eOuterTerms { kShared, kOwn };

// The moments of direction d at the eight sites from local column `at` before any root: of
// the centre line's ratios, and of the window's colours the covariances by the flat rule and
// var a x var b + 1, whose fourth root divides the agreement.
struct sRatioMoments {
    sLineMoments centre[3];
    V cov[3];
    V x[3];
};

template <int kK>
LG_DECIDE512_INNER sRatioMoments RatioMoments(const Dcb::sRatioRow& row, int d, int64_t at)
{
    V poly[kQuantities];
    for (int q = 0; q < kQuantities; ++q) {
        const sColumns c{at, row.stride, q};
        poly[q] = d == 0 ? At(c, row.v3, -2) + At(c, row.v3, -1) + At(c, row.v3, 0) + At(c, row.v3, 1) + At(c, row.v3, 2)
                         : At(c, row.v5, -1) + At(c, row.v5, 0) + At(c, row.v5, 1);
    }
    sRatioMoments m;
    for (int j = 0; j < 3; ++j) {
        const sColumns x{at, row.stride, row.ratio[j]};
        const sColumns y{at, row.stride, row.ratio[j] + row.squared};
        m.centre[j] = d == 0 ? LineMoments(LineSum(x, row.lines[1]), LineSum(y, row.lines[1]))
                             : LineMoments(At(x, row.v5, 0), At(y, row.v5, 0));
    }
    constexpr int colour[3] = {kK, 1, 2 - kK};
    const V inv = Set(1.0 / 15);
    V mean[3];
    V var[3];
    for (int q = 0; q < 3; ++q) {
        const int c = colour[q];
        mean[q] = poly[c] * inv;
        var[q] = ZeroBelow(poly[Dcb::ProductOf(c, c)] * inv - mean[q] * mean[q]);
    }
    constexpr int kPair[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (int j = 0; j < 3; ++j) {
        const int a = kPair[j][0];
        const int b = kPair[j][1];
        const V cross = poly[Dcb::ProductOf(colour[a], colour[b])] * inv;
        m.cov[j] = FlatRule(var[a], var[b], cross - mean[a] * mean[b]);
        m.x[j] = var[a] * var[b] + Set(1);
    }
    return m;
}

// Direction d's outer-line terms (exact or estimated), from where kOuter says.
template <bool kEstimate, eOuterTerms kOuter>
LG_DECIDE512_INNER void OuterTerms(const Dcb::sRatioRow& row, int d, int32_t first, __mmask8 lanes,
                                   const double (&columnTerms)[3][kTermColumns], V (&outer)[2][3])
{
    const int64_t at = row.local + 2 * int64_t(first);
    constexpr int kMax = Dcb::sCovarianceRow::kMaxSites;
    for (int j = 0; j < 3; ++j) {
        if (kOuter == eOuterTerms::kOwn) {
            outer[0][j] = d == 0 ? RowTerm<kEstimate>(row, row.lines[0], at, j) : ColumnTerm<kEstimate>(row, at, j, -1);
            outer[1][j] = d == 0 ? RowTerm<kEstimate>(row, row.lines[2], at, j) : ColumnTerm<kEstimate>(row, at, j, 1);
        } else if (d == 0) {
            outer[0][j] = row.upperTerms != nullptr ? _mm512_loadu_pd(row.upperTerms + j * kMax + first)
                                                    : RowTerm<kEstimate>(row, row.lines[0], at, j);
            outer[1][j] = RowTerm<kEstimate>(row, row.lines[2], at, j);
            _mm512_mask_storeu_pd(row.lowerTerms + j * kMax + first, lanes, outer[1][j]);
        } else {
            outer[0][j] = _mm512_loadu_pd(columnTerms[j] + first);
            outer[1][j] = _mm512_loadu_pd(columnTerms[j] + first + 1);
        }
    }
}

// The statistics of direction d at sites first .. first + 7, as the scalar code forms them.
template <int kK, eOuterTerms kOuter>
LG_DECIDE512_INNER sRatioDirection RatioStats(const Dcb::sRatioRow& row, int d, int32_t first, __mmask8 lanes,
                                              bool outer, const double (&columnTerms)[3][kTermColumns])
{
    const sRatioMoments m = RatioMoments<kK>(row, d, row.local + 2 * int64_t(first));
    sRatioDirection st;
    for (int j = 0; j < 3; ++j) {
        st.mu[j] = m.centre[j].mu;
        st.sigma[j] = Sqrt(m.centre[j].w);
        st.cov[j] = m.cov[j];
        st.agree[j] = SignedSqrt(m.cov[j]) / Sqrt(Sqrt(m.x[j]));
    }
    if (outer) {
        OuterTerms<false, kOuter>(row, d, first, lanes, columnTerms, st.outer);
    } else {
        for (V(&line)[3] : st.outer) {
            for (V& term : line)
                term = Zero();  // not read
        }
    }
    return st;
}

template <int kK, eOuterTerms kOuter>
LG_DECIDE512_INNER __mmask8 DecideRatioEight(const Dcb::sRatioRow& row, int32_t first, __mmask8 lanes,
                                             double* entries, bool outer, const double (&columnTerms)[3][kTermColumns])
{
    sRatioDirection st[2] = {RatioStats<kK, kOuter>(row, 0, first, lanes, outer, columnTerms),
                             RatioStats<kK, kOuter>(row, 1, first, lanes, outer, columnTerms)};
    if (entries != nullptr) {
        for (int d = 0; d < 2; ++d) {
            for (int j = 0; j < 3; ++j) {
                const V kinds[3] = {st[d].cov[j], st[d].mu[j], st[d].sigma[j]};
                for (int kind = 0; kind < 3; ++kind)
                    _mm512_mask_storeu_pd(entries + Dcb::sCovarianceRow::EntryAt(d, kind, j) + first, lanes, kinds[kind]);
            }
        }
    }
    const int col = row.col;
    V s[2];
    for (int d = 0; d < 2; ++d)
        s[d] = Agreement(col, st[d].agree[1], st[d].agree[0], st[d].agree[2], 1e-9);
    if (row.majority)
        s[0] = Majority(st[0].cov, st[1].cov, s[0], s[1]);
    if (row.alpha > 0) {
        for (int d = 0; d < 2; ++d) {
            V spread = Zero();
            int count = 0;
            if (col & 8) {
                for (int q = 0; q < 3; ++q)
                    spread = spread + st[d].sigma[q] * Sqrt(Abs(st[d].mu[q]));
                count += 3;
            }
            if (col & 16) {
                V outerSum = Zero();
                for (int q = 0; q < 3; ++q)
                    outerSum = outerSum + (st[d].outer[0][q] + st[d].outer[1][q]);
                spread = spread + Set(row.gamma) * outerSum;
                count += 6;
            }
            if (count > 1)
                spread = spread / Set(double(count));
            s[d] = (s[d] + Set(row.beta)) / (Set(row.alpha) + spread);
        }
    }
    return __mmask8(_mm512_cmp_pd_mask(s[0], s[1], _CMP_GT_OQ) & lanes);
}

// Direction d's score estimated without the divider, and the bound on how far the scalar
// code's score can lie from it (not a number where an operand lies outside the estimates'
// range), with ε and u as for ScoreBound:
// - each agreement SignedSqrt(cov) / sqrt(sqrt(x)) as the refined root of |cov| times the
//   refined reciprocal root of x, with cov's sign: within half the reciprocal root's error,
//   the root's and the roundings, below 2^-25.6 of the scalar code's; so the agreement term,
//   the selected sum over n (roundings of both included), is within
//   E_s = 2^-25 (|a1| + |a2| + |a3| + f) / n;
// - N = s + beta within E_N = E_s + 2^-51 |N'|;
// - every spread term (centre and outer lines) is within 2ε + 6u; the terms and gamma >= 0
//   are not negative, so the spread S (a product by 1 / count for the quotient) keeps a
//   relative error ρ <= 2.1 ε, D = alpha + S (alpha > 0);
// - the quotient: QuotientBound.
// Without the spread (alpha not above 0) the score is the agreement term, within E_s (taken
// 2^-10 larger).
template <int kK>
LG_DECIDE512_INNER sScoreBound RatioScoreBound(const Dcb::sRatioRow& row, int d, int32_t first, __mmask8 lanes,
                                               const double (&columnTerms)[3][kTermColumns])
{
    const sRatioMoments m = RatioMoments<kK>(row, d, row.local + 2 * int64_t(first));
    V agree[3];
    V size[3];
    for (int j = 0; j < 3; ++j) {
        // x >= 1 (or not a number); beyond 2^1000 the lane is left to the scalar steps.
        const V x = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(m.x[j], Set(0x1p1000), _CMP_LE_OQ), Set(NAN), m.x[j]);
        const V root = CheckedRefinedRoot(Abs(m.cov[j]) * RefinedReciprocalRoot(x));
        agree[j] = _mm512_or_pd(root, _mm512_and_pd(m.cov[j], Set(-0.0)));
        size[j] = root;
    }
    const int col = row.col;
    const int n = (col & 1) + ((col >> 1) & 1) + ((col >> 2) & 1);
    const double f = 1e-9;
    V s = ((col & 1) ? agree[1] : Zero()) + Set(f);
    V sum = ((col & 1) ? size[1] : Zero()) + Set(f);
    if (col & 2) {
        s = s + agree[0];
        sum = sum + size[0];
    }
    if (col & 4) {
        s = s + agree[2];
        sum = sum + size[2];
    }
    if (n > 1) {
        s = s * Set(1.0 / n);
        sum = sum * Set(1.0 / n);
    }
    const V errorS = sum * Set(0x1p-25);
    if (row.alpha <= 0)
        return {s, errorS * Set(1 + 0x1p-10)};
    const V numerator = s + Set(row.beta);
    V spread = Zero();
    int count = 0;
    if (col & 8) {
        for (int q = 0; q < 3; ++q)
            spread = spread + SpreadTerm<true>(m.centre[q]);
        count += 3;
    }
    if (col & 16) {
        V terms[2][3];
        OuterTerms<true, eOuterTerms::kShared>(row, d, first, lanes, columnTerms, terms);
        V outerSum = Zero();
        for (int q = 0; q < 3; ++q)
            outerSum = outerSum + (terms[0][q] + terms[1][q]);
        spread = spread + Set(row.gamma) * outerSum;
        count += 6;
    }
    if (count > 1)
        spread = spread * Set(1.0 / count);
    const V divisor = Set(row.alpha) + spread;
    const V inverse = RefinedReciprocal(_mm512_mask_blend_pd(Estimable(divisor, false), Set(NAN), divisor));
    const V errorN = errorS + Abs(numerator) * Set(0x1p-51);
    return {numerator * inverse, QuotientBound(errorN, numerator, spread, inverse)};
}

// The decisions of eight sites from the estimated scores where they settle every site, else
// from the scalar code's steps (with every outer-line term formed for the sites again: the
// shared terms are estimates then).
template <int kK>
LG_DECIDE512_INNER __mmask8 EstimateRatioEight(const Dcb::sRatioRow& row, int32_t first, __mmask8 lanes, bool outer,
                                               const double (&columnTerms)[3][kTermColumns])
{
    const sScoreBound h = RatioScoreBound<kK>(row, 0, first, lanes, columnTerms);
    const sScoreBound v = RatioScoreBound<kK>(row, 1, first, lanes, columnTerms);
    const V apart = (h.bound + v.bound) * Set(1 + 0x1p-20);
    const __mmask8 won = _mm512_mask_cmp_pd_mask(lanes, h.score - v.score, apart, _CMP_GT_OQ);
    const __mmask8 lost = _mm512_mask_cmp_pd_mask(lanes, v.score - h.score, apart, _CMP_GT_OQ);
    if ((lanes & ~(won | lost)) == 0)
        return won;
    return DecideRatioEight<kK, eOuterTerms::kOwn>(row, first, lanes, nullptr, outer, columnTerms);
}

template <int kK>
LG_DECIDE512 void DecideRatioRow(const Dcb::sRatioRow& row, uint8_t* horizontal, double* entries)
{
    // The vertical window's outer lines are the columns beside a site, each shared with the
    // next site: their terms are formed once per column, at columns local - 1, local + 1, ..
    const bool outer = row.alpha > 0 && (row.col & 16) != 0;
    // Without statistic images, and for the settings the bounds cover (no majority step; where
    // the spread counts, its weights finite and the outer lines' not negative), the estimated
    // scores decide; then every shared term is an estimate (see RatioScoreBound).
    const bool bounded = entries == nullptr && !row.majority && std::isfinite(row.beta) &&
                         (row.alpha <= 0 || (std::isfinite(row.alpha) && std::isfinite(row.gamma) && row.gamma >= 0));
    alignas(64) double columnTerms[3][kTermColumns];
    if (outer) {
        for (int32_t m = 0; m <= row.sites; m += 8) {
            const int64_t at = row.local + 2 * int64_t(m);
            for (int j = 0; j < 3; ++j)
                _mm512_store_pd(columnTerms[j] + m, bounded ? ColumnTerm<true>(row, at, j, -1)
                                                            : ColumnTerm<false>(row, at, j, -1));
        }
    }
    for (int32_t i = 0; i < row.sites; i += 8) {
        const __mmask8 lanes = Dcb::FirstLanes8(row.sites - i);
        horizontal[i / 8] =
            bounded ? EstimateRatioEight<kK>(row, i, lanes, outer, columnTerms)
                    : DecideRatioEight<kK, eOuterTerms::kShared>(row, i, lanes, entries, outer, columnTerms);
    }
}

}  // namespace

namespace Dcb {

__attribute__((target("avx2,avx512f,avx512bw,avx512dq"))) void DecideRatioRow512(const sRatioRow& row,
                                                                                 uint8_t* horizontal, double* entries)
{
    // The Bayer pattern puts red (0) or blue (2) sites on a row.
    if (row.k == 0)
        DecideRatioRow<0>(row, horizontal, entries);
    else
        DecideRatioRow<2>(row, horizontal, entries);
}

__attribute__((target("avx2,avx512f,avx512bw,avx512dq"))) void FillRatios512(double* out, int32_t columns,
                                                                             int32_t stride, int first)
{
    for (int32_t c = 0; c < columns; c += 8) {
        const int32_t left = columns - c;
        const __mmask8 lanes = left >= 8 ? __mmask8(0xff) : __mmask8((1u << left) - 1);
        const V r = _mm512_maskz_loadu_pd(lanes, out + int64_t(kSumR) * stride + c) + Set(1);
        const V g = _mm512_maskz_loadu_pd(lanes, out + int64_t(kSumG) * stride + c) + Set(1);
        const V b = _mm512_maskz_loadu_pd(lanes, out + int64_t(kSumB) * stride + c) + Set(1);
        const V ratios[4] = {g / r, g / b, r / b, b / r};
        for (int i = 0; i < 4; ++i) {
            _mm512_mask_storeu_pd(out + int64_t(first + i) * stride + c, lanes, ratios[i]);
            _mm512_mask_storeu_pd(out + int64_t(first + 4 + i) * stride + c, lanes, ratios[i] * ratios[i]);
        }
    }
}

__attribute__((target("avx2,avx512f,avx512bw,avx512dq"))) void DecideCovarianceRow512(const sCovarianceRow& row,
                                                                                      uint8_t* horizontal,
                                                                                      double* entries)
{
    // Where no entries are wanted, the decisions come from estimated scores with bounds (see
    // ScoreBound), for the settings the bounds cover: no majority step, which compares and
    // divides co-statistics, and weights with which the divisors are at least 1 and, for whole
    // rows, stay below 2^1000 (the spread is then below 2^40).
    const bool finite = std::isfinite(row.alpha) && std::isfinite(row.beta) && std::isfinite(row.gammaGrad) &&
                        std::isfinite(row.f);
    const bool bounded = entries == nullptr && !row.majority && finite && row.alpha >= 0 && row.alpha <= 0x1p900 &&
                         (row.gradient == nullptr || row.gammaGrad >= 0);
    switch (row.window) {
    case sCovarianceRow::kDiamond: DecideRow<sCovarianceRow::kDiamond>(row, horizontal, entries, bounded); break;
    case sCovarianceRow::kLines: DecideRow<sCovarianceRow::kLines>(row, horizontal, entries, bounded); break;
    case sCovarianceRow::kSquare21: DecideRow<sCovarianceRow::kSquare21>(row, horizontal, entries, bounded); break;
    }
}

__attribute__((target("avx2,avx512f,avx512bw,avx512dq"))) void SumRows512(const double* a, const double* b,
                                                                          const double* c, const double* e,
                                                                          const double* f, double* v3, double* v5,
                                                                          size_t n)
{
    for (size_t i = 0; i < n; i += 8) {
        const __mmask8 lanes = n - i >= 8 ? __mmask8(0xff) : __mmask8((1u << (n - i)) - 1);
        const V centre = _mm512_maskz_loadu_pd(lanes, b + i) + _mm512_maskz_loadu_pd(lanes, c + i) +
                         _mm512_maskz_loadu_pd(lanes, e + i);
        _mm512_mask_storeu_pd(v3 + i, lanes, centre);
        _mm512_mask_storeu_pd(v5 + i, lanes,
                              centre + _mm512_maskz_loadu_pd(lanes, a + i) + _mm512_maskz_loadu_pd(lanes, f + i));
    }
}

__attribute__((target("avx2,avx512f,avx512bw,avx512dq"))) void SumRowsApart512(const double* a, const double* b,
                                                                               const double* c, const double* e,
                                                                               const double* f, double* v3, size_t n3,
                                                                               double* v5, size_t n5)
{
    for (size_t i = 0; i < n3; i += 8) {
        const __mmask8 lanes = n3 - i >= 8 ? __mmask8(0xff) : __mmask8((1u << (n3 - i)) - 1);
        _mm512_mask_storeu_pd(v3 + i, lanes,
                              _mm512_maskz_loadu_pd(lanes, b + i) + _mm512_maskz_loadu_pd(lanes, c + i) +
                                  _mm512_maskz_loadu_pd(lanes, e + i));
    }
    for (size_t i = 0; i < n5; i += 8) {
        const __mmask8 lanes = n5 - i >= 8 ? __mmask8(0xff) : __mmask8((1u << (n5 - i)) - 1);
        const V centre = _mm512_maskz_loadu_pd(lanes, b + i) + _mm512_maskz_loadu_pd(lanes, c + i) +
                         _mm512_maskz_loadu_pd(lanes, e + i);
        _mm512_mask_storeu_pd(v5 + i, lanes,
                              centre + _mm512_maskz_loadu_pd(lanes, a + i) + _mm512_maskz_loadu_pd(lanes, f + i));
    }
}

__attribute__((target("avx2,avx512f,avx512bw,avx512dq"))) void FillColours512(const uint16_t* image, const float* cand,
                                                                              int cfaEven, int cfaOdd, int32_t first,
                                                                              int32_t last, float* out, int32_t half)
{
    bool whole[1];
    FillColours<float, false, 1>(image, {cand}, cfaEven, cfaOdd, first, last, {out}, half, whole);
}

__attribute__((target("avx2,avx512f,avx512bw,avx512dq"))) void FillWholeColours512(
    const uint16_t* image, const float* hor, const float* ver, int cfaEven, int cfaOdd, int32_t first, int32_t last,
    double* outHor, double* outVer, int32_t half, bool (&whole)[2])
{
    FillColours<double, true, 2>(image, {hor, ver}, cfaEven, cfaOdd, first, last, {outHor, outVer}, half, whole);
}

__attribute__((target("avx2,avx512f,avx512bw,avx512dq"))) void WriteDecisions512(CDcbInterpolation& dcb,
                                                                                 const float* hor, const float* ver,
                                                                                 bool greenSites, int32_t r, int32_t c,
                                                                                 uint8_t horizontal, uint8_t lanes)
{
    const int k = CDcbInterpolation::ColorAt(r, r);
    const int written[2] = {greenSites ? k : 1, 2 - k};
    const int64_t p = int64_t(r) * dcb.fDirWidth + c;
    const __m512i sites = _mm512_set_epi64(42, 36, 30, 24, 18, 12, 6, 0);  // floats from pixel p
    V h[2];
    V v[2];
    for (int i = 0; i < 2; ++i) {
        h[i] = _mm512_cvtps_pd(_mm512_mask_i64gather_ps(_mm256_setzero_ps(), lanes, sites, hor + p * 3 + written[i], 4));
        v[i] = _mm512_cvtps_pd(_mm512_mask_i64gather_ps(_mm256_setzero_ps(), lanes, sites, ver + p * 3 + written[i], 4));
    }
    StoreDecisions(dcb.fImageDir.get() + p * 4, written, h, v, horizontal, lanes);
}

__attribute__((target("avx2,avx512f,avx512bw,avx512dq"))) void WriteRowDecisions512(
    CDcbInterpolation& dcb, bool greenSites, int32_t r, int32_t c, int32_t sites, const double* hor, const double* ver,
    int32_t half, const uint8_t* horizontal)
{
    const int k = CDcbInterpolation::ColorAt(r, r);
    const int written[2] = {greenSites ? k : 1, 2 - k};
    uint16_t* pixels = dcb.fImageDir.get() + (int64_t(r) * dcb.fDirWidth + c) * 4;
    for (int32_t i = 0; i < sites; i += 8) {
        V h[2];
        V v[2];
        for (int j = 0; j < 2; ++j) {
            h[j] = _mm512_loadu_pd(hor + int64_t(written[j]) * 2 * half + i);
            v[j] = _mm512_loadu_pd(ver + int64_t(written[j]) * 2 * half + i);
        }
        StoreDecisions(pixels + int64_t(i) * 8, written, h, v, horizontal[i / 8], FirstLanes8(sites - i));
    }
}

__attribute__((target("avx2,avx512f,avx512bw,avx512dq"))) void QuantitiesFromColours512(const float* colours,
                                                                                        int32_t n, double* out,
                                                                                        int32_t stride)
{
    for (int32_t j = 0; j < n; j += 8) {
        const __mmask8 lanes = n - j >= 8 ? __mmask8(0xff) : __mmask8((1u << (n - j)) - 1);
        V x[3];
        for (int q = 0; q < 3; ++q)
            x[q] = _mm512_cvtps_pd(
                _mm512_castps512_ps256(_mm512_maskz_loadu_ps(__mmask16(lanes), colours + int64_t(q) * n + j)));
        const V quantities[kQuantities] = {x[0],        x[1],        x[2],        x[0] * x[0], x[1] * x[1],
                                           x[2] * x[2], x[1] * x[0], x[0] * x[2], x[1] * x[2]};
        for (int q = 0; q < kQuantities; ++q)
            _mm512_mask_storeu_pd(out + int64_t(q) * stride + j, lanes, quantities[q]);
    }
}

}  // namespace Dcb

#else

namespace Dcb {

void DecideCovarianceRow512(const sCovarianceRow&, uint8_t*, double*) {}

void QuantitiesFromColours512(const float*, int32_t, double*, int32_t) {}

void FillWholeColours512(const uint16_t*, const float*, const float*, int, int, int32_t, int32_t, double*, double*,
                         int32_t, bool (&whole)[2])
{
    whole[0] = whole[1] = false;
}

void WriteDecisions512(CDcbInterpolation&, const float*, const float*, bool, int32_t, int32_t, uint8_t, uint8_t) {}

void WriteRowDecisions512(CDcbInterpolation&, bool, int32_t, int32_t, int32_t, const double*, const double*, int32_t,
                          const uint8_t*)
{
}

void FillColours512(const uint16_t*, const float*, int, int, int32_t, int32_t, float*, int32_t) {}

void SumRows512(const double*, const double*, const double*, const double*, const double*, double*, double*, size_t) {}

void SumRowsApart512(const double*, const double*, const double*, const double*, const double*, double*, size_t,
                     double*, size_t)
{
}

void DecideRatioRow512(const sRatioRow&, uint8_t*, double*) {}

void FillRatios512(double*, int32_t, int32_t, int) {}

}  // namespace Dcb

#endif
