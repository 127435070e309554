// The per-site arithmetic of the statistics deciders (covariance, correlation and colour
// ratios) in AVX-512: eight sites of a row at a time, the ratio decider's from planar row sums
// of Dcb::CDeciderRows, the others' from rows of the three colours (even columns apart from
// odd ones), whose products and column sums are formed in registers. Every operation is the scalar
// one (sums, products, quotients and square roots are rounded the same way in both) and
// comes in the scalar code's order, so that window sums, entries, scores and decisions are
// bit for bit the scalar ones. This file is compiled without contraction, so that the
// compiler merges no product and sum of its own. Callers reach it only through
// Dcb::CandidateVectorWidth.

#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"

#include <algorithm>

#if defined(__x86_64__)

#include "core/foundation/Avx512Intrinsics.h"

#define LG_DECIDE512 __attribute__((target("avx2,avx512f,avx512bw,avx512dq"))) inline

namespace {

using namespace Dcb::Quantities;
using V = __m512d;

LG_DECIDE512 V Set(double x) { return _mm512_set1_pd(x); }

LG_DECIDE512 V Zero() { return _mm512_setzero_pd(); }

// x < 0 ? 0 : x (a value that is not a number stays one).
LG_DECIDE512 V ZeroBelow(V x) { return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(x, Zero(), _CMP_LT_OQ), x, Zero()); }

LG_DECIDE512 V Abs(V x) { return _mm512_abs_pd(x); }

LG_DECIDE512 V Sqrt(V x) { return _mm512_sqrt_pd(x); }

// Dcb::FlatRuleCovariance, lane by lane.
LG_DECIDE512 V FlatRule(V varX, V varY, V cross)
{
    const __mmask8 flatX = _mm512_cmp_pd_mask(varX, Set(1e-5), _CMP_LT_OQ);
    const __mmask8 flatY = _mm512_cmp_pd_mask(varY, Set(1e-5), _CMP_LT_OQ);
    V out = _mm512_mask_blend_pd(__mmask8(flatX | flatY), cross, Zero());
    return _mm512_mask_blend_pd(__mmask8(flatX & flatY), out, Set(1));
}

// Dcb::SignedSqrt, lane by lane, with one square root: the root of |x| takes the sign bit of
// x. For x below 0 that is -sqrt(-x); for x of +0 or above, and for -0 (whose root is -0),
// sqrt(x); a value that is not a number keeps its sign as -sqrt(-x) does.
LG_DECIDE512 V SignedSqrt(V x)
{
    const V sign = _mm512_and_pd(x, Set(-0.0));
    return _mm512_or_pd(Sqrt(Abs(x)), sign);
}

struct sDirection {
    V m[3];
    V s[3];
    V k[3];
};

// Where quantity q of the ratio decider's sites is read: its rows are split by parity (see
// Dcb::sRatioRow), so that the eight sites' columns, every second one, are neighbours.
struct sColumns {
    int64_t at;      // the first site's local column
    int32_t stride;  // between the quantities; even columns in its first half, odd in the second
    int q;
};

// Quantity q of the eight columns `offset` from the sites: one load. The rows are read at
// most 8 values past the last site's, which their spacing holds.
LG_DECIDE512 V At(const sColumns& c, const double* base, int offset)
{
    const int64_t x = c.at + offset;
    return _mm512_loadu_pd(base + int64_t(c.q) * c.stride + (x & 1) * (c.stride >> 1) + (x >> 1));
}

// The nine quantities of eight same-parity columns of one colour row, from column L on (every
// second column): the colours and their products, as Dcb::FillQuantities forms them.
LG_DECIDE512 void ColourQuantities(const float* colours, int32_t half, int64_t L, V (&out)[kQuantities])
{
    const float* p = colours + (L & 1) * half + (L >> 1);
    V x[3];
    for (int q = 0; q < 3; ++q)
        x[q] = _mm512_cvtps_pd(_mm256_loadu_ps(p + int64_t(q) * 2 * half));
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

// The column sums of the rows (slot i is row r - 2 + i) at column L: one row (r), three
// ((r-1 + r) + r+1) or five (the three, then + r-2, then + r+2): CDeciderRows' V3 and V5.
template <int kHeight>
LG_DECIDE512 void ColumnSums(const float* const (&rows)[5], int32_t half, int64_t L, V (&out)[kQuantities])
{
    static constexpr int kAdded[4] = {2, 3, 0, 4};
    ColourQuantities(rows[kHeight == 1 ? 2 : 1], half, L, out);
    for (int i = 0; i < kHeight - 1; ++i) {
        V x[kQuantities];
        ColourQuantities(rows[kAdded[i]], half, L, x);
        for (int q = 0; q < kQuantities; ++q)
            out[q] = out[q] + x[q];
    }
}

// Adds the column sums of a term to the window sums (or starts them with the first term).
template <int kOffset, int kHeight, bool kFirst = false>
LG_DECIDE512 void AddTerm(const float* const (&rows)[5], int32_t half, int64_t at, V (&x)[kQuantities])
{
    if (kFirst) {
        ColumnSums<kHeight>(rows, half, at + kOffset, x);
        return;
    }
    V g[kQuantities];
    ColumnSums<kHeight>(rows, half, at + kOffset, g);
    for (int q = 0; q < kQuantities; ++q)
        x[q] = x[q] + g[q];
}

// WindowSum of every quantity from the colour rows: each term's column sums formed in
// registers from the colours, in the order in which V3 and V5 sum them, then the terms added
// in WindowSum's order.
LG_DECIDE512 void ColourWindowSums(const Dcb::sCovarianceRow& row, int d, int64_t at, V (&x)[kQuantities])
{
    const float* const(&r)[5] = row.colours[d];
    const int32_t h = row.half;
    switch (row.window) {
    case Dcb::sCovarianceRow::kDiamond:
        AddTerm<0, 5, true>(r, h, at, x);
        AddTerm<-1, 3>(r, h, at, x);
        AddTerm<1, 3>(r, h, at, x);
        AddTerm<-2, 1>(r, h, at, x);
        AddTerm<2, 1>(r, h, at, x);
        return;
    case Dcb::sCovarianceRow::kSquare21:
        AddTerm<-1, 5, true>(r, h, at, x);
        AddTerm<0, 5>(r, h, at, x);
        AddTerm<1, 5>(r, h, at, x);
        AddTerm<-2, 3>(r, h, at, x);
        AddTerm<2, 3>(r, h, at, x);
        return;
    default: break;
    }
    if (d == 0) {
        AddTerm<-2, 3, true>(r, h, at, x);
        AddTerm<-1, 3>(r, h, at, x);
        AddTerm<0, 3>(r, h, at, x);
        AddTerm<1, 3>(r, h, at, x);
        AddTerm<2, 3>(r, h, at, x);
        return;
    }
    AddTerm<-1, 5, true>(r, h, at, x);
    AddTerm<0, 5>(r, h, at, x);
    AddTerm<1, 5>(r, h, at, x);
}

LG_DECIDE512 sDirection Entries(const Dcb::sCovarianceRow& row, int d, int64_t at)
{
    V x[kQuantities];
    ColourWindowSums(row, d, at, x);
    const V inv = Set(1.0 / row.n);
    V mean[3];
    V var[3];
    for (int q = 0; q < 3; ++q) {
        mean[q] = x[q] * inv;
        var[q] = ZeroBelow(x[Dcb::ProductOf(q, q)] * inv - mean[q] * mean[q]);
    }
    sDirection e;
    for (int j = 0; j < 3; ++j) {
        const int a = row.diff[j][0];
        const int b = row.diff[j][1];
        const V m = (x[a] - x[b]) * inv;
        const V squares = x[Dcb::ProductOf(a, a)] - Set(2) * x[Dcb::ProductOf(a, b)] + x[Dcb::ProductOf(b, b)];
        e.m[j] = m;
        e.s[j] = Sqrt(ZeroBelow(squares * inv - m * m));
        const int qa = row.co[j][0];
        const int qb = row.co[j][1];
        const V cov = FlatRule(var[qa], var[qb], x[Dcb::ProductOf(qa, qb)] * inv - mean[qa] * mean[qb]);
        e.k[j] = row.correlation ? cov / Sqrt(var[qa] * var[qb]) : cov;
    }
    return e;
}

// Dcb::SelectedAgreement, lane by lane.
LG_DECIDE512 V Agreement(int col, V first, V second, V third, double f)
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
LG_DECIDE512 V Gradient(const float* gradient, int slot, __mmask8 lanes)
{
    const __m512i index = _mm512_set_epi64(28, 24, 20, 16, 12, 8, 4, 0);
    return _mm512_cvtps_pd(_mm512_mask_i64gather_ps(_mm256_setzero_ps(), lanes, index, gradient + slot, 4));
}

LG_DECIDE512 __mmask8 DecideEight(const Dcb::sCovarianceRow& row, int32_t first, __mmask8 lanes, double* entries)
{
    const int64_t at = row.local + 2 * int64_t(first);
    sDirection e[2] = {Entries(row, 0, at), Entries(row, 1, at)};
    if (entries != nullptr) {
        for (int d = 0; d < 2; ++d) {
            for (int j = 0; j < 3; ++j) {
                const V* kinds[3] = {e[d].m, e[d].s, e[d].k};
                for (int kind = 0; kind < 3; ++kind)
                    _mm512_mask_storeu_pd(entries + Dcb::sCovarianceRow::EntryAt(d, kind, j) + first, lanes, kinds[kind][j]);
            }
        }
    }
    const int o = 2 - row.k;
    V sc[2];
    for (int d = 0; d < 2; ++d)
        sc[d] = Agreement(row.col, e[d].k[1], e[d].k[row.k], e[d].k[o], row.f);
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
            spread = spread + Abs(m[row.k] * e[d].s[row.k]);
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
LG_DECIDE512 V FifthOf(V x)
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
LG_DECIDE512 V LineSum(const sColumns& c, const double* base)
{
    return At(c, base, -1) + At(c, base, 0) + At(c, base, 1) + At(c, base, -2) + At(c, base, 2);
}

struct sLineStats {
    V mu;
    V sigma;
};

// Dcb::StdDev(5, sum, squares) of a line, with its mean.
LG_DECIDE512 sLineStats LineStats(V sum, V squares)
{
    const V mu = FifthOf(sum);
    return {mu, Sqrt(ZeroBelow(FifthOf(squares) - mu * mu))};
}

// A line's term of the spread: its standard deviation times the root of its mean's magnitude.
LG_DECIDE512 V SpreadTerm(const sLineStats& s) { return s.sigma * Sqrt(Abs(s.mu)); }

// The spread term of ratio j along row `line` of the horizontal window, at the eight sites.
LG_DECIDE512 V RowTerm(const Dcb::sRatioRow& row, const double* line, int64_t at, int j)
{
    const sColumns x{at, row.stride, row.ratio[j]};
    const sColumns y{at, row.stride, row.ratio[j] + row.squared};
    return SpreadTerm(LineStats(LineSum(x, line), LineSum(y, line)));
}

constexpr int32_t kTermColumns = Dcb::sCovarianceRow::kMaxSites + 8;

// The statistics of direction d at sites first .. first + 7. Where the outer lines count
// (outer), their terms come, horizontally, from the row above's lower line (upperTerms) or are
// formed, the lower line's then kept for the row below; vertically from columnTerms, in which
// ratio j of column local + 2 m - 1 is at [j][m], so that a site's left column is its
// neighbour's right one.
LG_DECIDE512 sRatioDirection RatioStats(const Dcb::sRatioRow& row, int d, int32_t first, __mmask8 lanes, bool outer,
                                        const double (&columnTerms)[3][kTermColumns])
{
    const int64_t at = row.local + 2 * int64_t(first);
    V poly[kQuantities];
    for (int q = 0; q < kQuantities; ++q) {
        const sColumns c{at, row.stride, q};
        poly[q] = d == 0 ? At(c, row.v3, -2) + At(c, row.v3, -1) + At(c, row.v3, 0) + At(c, row.v3, 1) + At(c, row.v3, 2)
                         : At(c, row.v5, -1) + At(c, row.v5, 0) + At(c, row.v5, 1);
    }
    sRatioDirection st;
    for (int j = 0; j < 3; ++j) {
        const sColumns x{at, row.stride, row.ratio[j]};
        const sColumns y{at, row.stride, row.ratio[j] + row.squared};
        const sLineStats centre = d == 0 ? LineStats(LineSum(x, row.lines[1]), LineSum(y, row.lines[1]))
                                         : LineStats(At(x, row.v5, 0), At(y, row.v5, 0));
        st.mu[j] = centre.mu;
        st.sigma[j] = centre.sigma;
    }
    if (outer) {
        constexpr int kMax = Dcb::sCovarianceRow::kMaxSites;
        for (int j = 0; j < 3; ++j) {
            if (d == 0) {
                st.outer[0][j] = row.upperTerms != nullptr ? _mm512_loadu_pd(row.upperTerms + j * kMax + first)
                                                           : RowTerm(row, row.lines[0], at, j);
                st.outer[1][j] = RowTerm(row, row.lines[2], at, j);
                _mm512_mask_storeu_pd(row.lowerTerms + j * kMax + first, lanes, st.outer[1][j]);
            } else {
                st.outer[0][j] = _mm512_loadu_pd(columnTerms[j] + first);
                st.outer[1][j] = _mm512_loadu_pd(columnTerms[j] + first + 1);
            }
        }
    } else {
        for (V(&line)[3] : st.outer) {
            for (V& term : line)
                term = Zero();  // not read
        }
    }
    const int colour[3] = {row.k, 1, 2 - row.k};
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
        st.cov[j] = FlatRule(var[a], var[b], cross - mean[a] * mean[b]);
        st.agree[j] = SignedSqrt(st.cov[j]) / Sqrt(Sqrt(var[a] * var[b] + Set(1)));
    }
    return st;
}

LG_DECIDE512 __mmask8 DecideRatioEight(const Dcb::sRatioRow& row, int32_t first, __mmask8 lanes, double* entries,
                                       bool outer, const double (&columnTerms)[3][kTermColumns])
{
    sRatioDirection st[2] = {RatioStats(row, 0, first, lanes, outer, columnTerms),
                             RatioStats(row, 1, first, lanes, outer, columnTerms)};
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

}  // namespace

namespace Dcb {

__attribute__((target("avx2,avx512f,avx512bw,avx512dq"))) void DecideRatioRow512(const sRatioRow& row,
                                                                                 uint8_t* horizontal, double* entries)
{
    // The vertical window's outer lines are the columns beside a site, each shared with the
    // next site: their terms are formed once per column, at columns local - 1, local + 1, ..
    const bool outer = row.alpha > 0 && (row.col & 16) != 0;
    alignas(64) double columnTerms[3][kTermColumns];
    if (outer) {
        for (int32_t m = 0; m <= row.sites; m += 8) {
            const int64_t at = row.local + 2 * int64_t(m);
            for (int j = 0; j < 3; ++j) {
                const sColumns x{at, row.stride, row.ratio[j]};
                const sColumns y{at, row.stride, row.ratio[j] + row.squared};
                _mm512_store_pd(columnTerms[j] + m, SpreadTerm(LineStats(At(x, row.v5, -1), At(y, row.v5, -1))));
            }
        }
    }
    for (int32_t i = 0; i < row.sites; i += 8) {
        const int32_t left = row.sites - i;
        const __mmask8 lanes = left >= 8 ? __mmask8(0xff) : __mmask8((1u << left) - 1);
        const __mmask8 won = DecideRatioEight(row, i, lanes, entries, outer, columnTerms);
        for (int32_t j = 0; j < 8 && j < left; ++j)
            horizontal[i + j] = uint8_t((won >> j) & 1);
    }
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
    for (int32_t i = 0; i < row.sites; i += 8) {
        const int32_t left = row.sites - i;
        const __mmask8 lanes = left >= 8 ? __mmask8(0xff) : __mmask8((1u << left) - 1);
        const __mmask8 won = DecideEight(row, i, lanes, entries);
        for (int32_t j = 0; j < 8 && j < left; ++j)
            horizontal[i + j] = uint8_t((won >> j) & 1);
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
    for (int32_t c = first; c < last; c += 16) {
        const int32_t n = std::min(last - c, 16);
        const uint64_t floats = (uint64_t(1) << (3 * n)) - 1;  // of the 48
        __m512 v[3];
        for (int i = 0; i < 3; ++i)
            v[i] = _mm512_maskz_loadu_ps(__mmask16(floats >> (16 * i)), cand + int64_t(c) * 3 + 16 * i);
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
        for (int q = 0; q < 3; ++q) {
            const __m512 firstPart = _mm512_permutex2var_ps(v[0], _mm512_load_si512(low[q]), v[1]);
            const __m512 picked = _mm512_permutex2var_ps(firstPart, _mm512_load_si512(high[q]), v[2]);
            const __m512 x = _mm512_mask_blend_ps(own[q], picked, sample);
            float* plane = out + int64_t(q) * 2 * half;
            _mm512_mask_storeu_ps(plane + at, evens, x);
            _mm512_mask_storeu_ps(plane + half + at, odds, _mm512_zextps256_ps512(_mm512_extractf32x8_ps(x, 1)));
        }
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
