// The gradient detector's measures eight sites a step in double lanes (AVX-512 F and DQ), for
// processors that have it. The sites of a colour lie two columns apart, so a 256-bit load of a
// row from a site's column gives, in the low halves of its eight 32-bit words, the samples of
// eight sites. The measure without labelling adds a class's column sums sixteen columns at a
// time and takes the eight sites' totals from the even elements; the labelling measure first
// takes each class's smallest and largest sample in 16-bit lanes, which settles most steps of a
// quiet area, and sums the samples of the rest itself.
// Every lane computes what the plain measure computes, in the same order and with the same
// comparisons (the library's min, max and clamp as the instructions' min and max with their
// operands in the order that gives the library's result, even for signed zeros and NaNs): the
// maps are the plain code's bit for bit. Built without fused multiply-adds for that reason.
// Only the row loops and the division the tests check have external linkage.

#include "processing/noise/MoireGradientDetectorPrivate.h"

#include "core/foundation/Avx512Intrinsics.h"

#include <cmath>
#include <cstdint>
#include <initializer_list>

#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512bw,avx512dq,avx512vl")

namespace {

// The samples p[0], p[2], ..., p[14] as doubles (reads p[0 .. 15]).
inline __m512d Sites(const uint16_t* p)
{
    const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    return _mm512_cvtepi32_pd(_mm256_and_si256(words, _mm256_set1_epi32(0xFFFF)));
}

// Sixteen consecutive column sums in two registers: sums of several columns are added
// there, exactly, and their even elements taken once at the end.
struct sHalves {
    __m512i low, high;
};

inline sHalves add(const int64_t* a, const int64_t* b)
{
    return {_mm512_add_epi64(_mm512_loadu_si512(a), _mm512_loadu_si512(b)),
            _mm512_add_epi64(_mm512_loadu_si512(a + 8), _mm512_loadu_si512(b + 8))};
}

inline sHalves add(const sHalves& a, const int64_t* b)
{
    return {_mm512_add_epi64(a.low, _mm512_loadu_si512(b)), _mm512_add_epi64(a.high, _mm512_loadu_si512(b + 8))};
}

// The even elements: the sums of the eight sites.
inline __m512i Evens(const sHalves& h)
{
    const __m512i evens = _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0);
    return _mm512_permutex2var_epi64(h.low, evens, h.high);
}

// The samples p[0 .. 7] as 64-bit integers.
inline __m512i Widen(const uint16_t* p)
{
    return _mm512_cvtepu16_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

inline __m512d Abs(__m512d v)
{
    return _mm512_abs_pd(v);
}

// std::max(a, b): b where a < b, else a. The instruction's max(x, y) is x where x > y, else y
// (for equal zeros of either sign and for NaNs too), so with the operands swapped it is the
// library's, bit for bit; GCC keeps the intrinsic's operand order unless told that signed
// zeros and NaNs do not matter.
inline __m512d Max(__m512d a, __m512d b)
{
    return _mm512_max_pd(b, a);
}

// std::min(a, b): b where b < a, else a; the instruction's min(x, y) is x where x < y, else y.
inline __m512d Min(__m512d a, __m512d b)
{
    return _mm512_min_pd(b, a);
}

// A neighbour difference: std::clamp(c - n, lo * c, hi * c), 0 where its magnitude is below
// the noise threshold.
inline __m512d Diff(__m512d c, __m512d n, __m512d low, __m512d high, __m512d noise)
{
    const __m512d d = Min(Max(_mm512_sub_pd(c, n), low), high);
    return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(Abs(d), noise, _CMP_LT_OQ), d, _mm512_setzero_pd());
}

// Eight floats into the even lanes of out[0 .. 15]; the odd ones, the other colours' sites,
// stay as they are.
inline void StoreSites(float* out, __m512d v)
{
    // Widening each float's bits to 64 puts float i in lane 2 i.
    const __m512i spread = _mm512_cvtepu32_epi64(_mm256_castps_si256(_mm512_cvtpd_ps(v)));
    _mm512_mask_storeu_ps(out, 0x5555, _mm512_castsi512_ps(spread));
}

struct sStats {
    __m512d mean, sd;
};

// Division of whole numbers a, 0 <= a < 2^52, by a count n = d 2^k (d odd, below 16), with the
// divider's result but without the divider: q = floor(a / d) and r = a - q d from a product with
// 1 / d, corrected by one either way (the product is off by far less than 1), then
// (q + RN(r / d)) 2^-k, one rounding. That rounding is the division's: r / d, 0 < r < d, is no
// binary fraction, so a / d = q + r / d lies at least 2^(e - 53) / d from every rounding
// boundary of its binade [2^e, 2^(e + 1)), and RN(r / d) moves it by at most 2^-54, less than
// that once 2^(e + 1) > d, so for all a / d >= 8; for r = 0 the sum is exact. Below 8 the
// sum can round the other way (15 / 9 does): such lanes, rare among class sums, take the
// divider.
struct sDivisor {
    __m512d reciprocal, odd, scale, low, high;  // low, high: RN(r / d) for r = 0 .. 15
    __m512d count, small;                       // n; 8 d, below which the divider divides
};

inline sDivisor Divisor(int32_t count)
{
    int32_t d = count, scale = 1;
    while (d % 2 == 0) {
        d /= 2;
        scale *= 2;
    }
    double table[16] = {};
    for (int32_t r = 0; r < d && r < 16; ++r)
        table[r] = double(r) / double(d);
    return {_mm512_set1_pd(1.0 / double(d)), _mm512_set1_pd(double(d)), _mm512_set1_pd(1.0 / double(scale)),
            _mm512_loadu_pd(table), _mm512_loadu_pd(table + 8), _mm512_set1_pd(double(count)),
            _mm512_set1_pd(8.0 * d)};
}

inline __m512d Divide(__m512d a, const sDivisor& n)
{
    __m512d q = _mm512_roundscale_pd(_mm512_mul_pd(a, n.reciprocal), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    __m512d r = _mm512_sub_pd(a, _mm512_mul_pd(q, n.odd));
    const __m512d one = _mm512_set1_pd(1.0);
    const __mmask8 under = _mm512_cmp_pd_mask(r, _mm512_setzero_pd(), _CMP_LT_OQ);
    q = _mm512_mask_sub_pd(q, under, q, one);
    r = _mm512_mask_add_pd(r, under, r, n.odd);
    const __mmask8 over = _mm512_cmp_pd_mask(r, n.odd, _CMP_GE_OQ);
    q = _mm512_mask_add_pd(q, over, q, one);
    r = _mm512_mask_sub_pd(r, over, r, n.odd);
    const __m512d part = _mm512_permutex2var_pd(n.low, _mm512_cvttpd_epi64(r), n.high);
    const __m512d quotient = _mm512_mul_pd(_mm512_add_pd(q, part), n.scale);
    const __mmask8 small = _mm512_cmp_pd_mask(a, n.small, _CMP_LT_OQ);
    return small == 0 ? quotient : _mm512_mask_div_pd(quotient, small, a, n.count);
}

// From a class's sum and sum of squares, whole numbers below 2^52 held exactly in doubles,
// over n samples.
inline sStats FromSums(__m512d sum, __m512d squares, const sDivisor& n)
{
    const __m512d mean = Divide(sum, n);
    const __m512d variance = _mm512_sub_pd(Divide(squares, n), _mm512_mul_pd(mean, mean));
    const __mmask8 negative = _mm512_cmp_pd_mask(variance, _mm512_setzero_pd(), _CMP_LT_OQ);
    return {mean, _mm512_mask_blend_pd(negative, _mm512_sqrt_pd(variance), _mm512_setzero_pd())};
}

inline sStats FromSums(__m512i sum, __m512i squares, const sDivisor& n)
{
    return FromSums(_mm512_cvtepi64_pd(sum), _mm512_cvtepi64_pd(squares), n);
}

// n^2 times the variance of n samples from their sum and sum of squares: n * squares - sum^2,
// exact in doubles (both products are integers below 2^53).
inline __m512d Spread(__m512d s, __m512d squares, double count)
{
    return _mm512_sub_pd(_mm512_mul_pd(_mm512_set1_pd(count), squares), _mm512_mul_pd(s, s));
}

inline __m512d Spread(__m512i sum, __m512i squares, double count)
{
    return Spread(_mm512_cvtepi64_pd(sum), _mm512_cvtepi64_pd(squares), count);
}

struct sTerms {
    __m512d pairSum, levelSum;
};

// The plain CrossTerms: the eight neighbours of the centres at column x of rows r[0..2]
// (above, the centres', below), diagonals scaled by k, differences against b.
inline sTerms CrossTerms(const uint16_t* const r[3], int32_t x, __m512d b, __m512d k, const sMoireSiteParams& p)
{
    const __m512d ul = _mm512_mul_pd(k, Sites(r[0] + x - 1)), u = Sites(r[0] + x),
                  ur = _mm512_mul_pd(k, Sites(r[0] + x + 1)), l = Sites(r[1] + x - 1), rt = Sites(r[1] + x + 1),
                  ll = _mm512_mul_pd(k, Sites(r[2] + x - 1)), dn = Sites(r[2] + x),
                  lr = _mm512_mul_pd(k, Sites(r[2] + x + 1));
    const __m512d low = _mm512_mul_pd(_mm512_set1_pd(p.lo), b), high = _mm512_mul_pd(_mm512_set1_pd(p.hi), b);
    const __m512d noise = _mm512_set1_pd(p.noise);
    const __m512d dul = Diff(b, ul, low, high, noise), du = Diff(b, u, low, high, noise),
                  dur = Diff(b, ur, low, high, noise), dl = Diff(b, l, low, high, noise),
                  dr = Diff(b, rt, low, high, noise), dll = Diff(b, ll, low, high, noise),
                  dd = Diff(b, dn, low, high, noise), dlr = Diff(b, lr, low, high, noise);
    __m512d pairs = _mm512_add_pd(Abs(_mm512_add_pd(dl, dr)), Abs(_mm512_add_pd(dur, dll)));
    pairs = _mm512_add_pd(pairs, Abs(_mm512_add_pd(du, dd)));
    pairs = _mm512_add_pd(pairs, Abs(_mm512_add_pd(dul, dlr)));
    __m512d level = _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(b, ul), u), ur);
    level = _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(level, l), rt), ll);
    level = _mm512_add_pd(_mm512_add_pd(level, dn), lr);
    return {pairs, level};
}

// The labelling measure of the eight sites at x, x + 2, ... from their class statistics, t the
// centres, r the rows above, through and below them.
inline __m512d LabellingSites(__m512d t, const sStats& ss, const sStats& sg, const sStats& so,
                              const uint16_t* const r[3], int32_t x, const sMoireSiteParams& p)
{
    const __m512d zero = _mm512_setzero_pd(), darkCentre = _mm512_set1_pd(p.darkCentre);
    const __m512d dark = _mm512_set1_pd(p.dark), o = _mm512_set1_pd(p.o), one = _mm512_set1_pd(1.0);
    const __m512d kOffset = _mm512_set1_pd(p.levelOffset), k4 = _mm512_set1_pd(p.k4);
    const __mmask8 darkMean = _mm512_cmp_pd_mask(ss.mean, dark, _CMP_LT_OQ) |
                              _mm512_cmp_pd_mask(sg.mean, dark, _CMP_LT_OQ) |
                              _mm512_cmp_pd_mask(so.mean, dark, _CMP_LT_OQ);
    const __m512d sds = Max(zero, _mm512_sub_pd(ss.sd, o)), sdg = Max(zero, _mm512_sub_pd(sg.sd, o)),
                  sdo = Max(zero, _mm512_sub_pd(so.sd, o));
    const __mmask8 still = _mm512_cmp_pd_mask(sds, one, _CMP_LT_OQ) &
                           _mm512_cmp_pd_mask(sdg, one, _CMP_LT_OQ) &
                           _mm512_cmp_pd_mask(sdo, one, _CMP_LT_OQ);
    // Most sites of a flat area stop here in the plain code: so does a step of eight.
    const __mmask8 none = darkMean | still | _mm512_cmp_pd_mask(t, darkCentre, _CMP_LT_OQ);
    if (none == 0xFF)
        return zero;
    const __m512d fg = _mm512_div_pd(sdg, _mm512_add_pd(kOffset, sg.mean));
    const __m512d js = _mm512_div_pd(sds, _mm512_add_pd(ss.mean, kOffset));
    const __m512d jo = _mm512_div_pd(sdo, _mm512_add_pd(so.mean, kOffset));
    const __m512d spread = _mm512_sub_pd(_mm512_div_pd(ss.sd, _mm512_add_pd(ss.mean, kOffset)),
                                         _mm512_div_pd(so.sd, _mm512_add_pd(so.mean, kOffset)));
    __m512d cv = _mm512_sub_pd(_mm512_add_pd(_mm512_sub_pd(fg, js), _mm512_sub_pd(fg, jo)),
                               _mm512_mul_pd(_mm512_set1_pd(2.0), Abs(spread)));
    const __mmask8 negative = _mm512_cmp_pd_mask(cv, zero, _CMP_LT_OQ);
    cv = _mm512_mask_blend_pd(negative, Min(_mm512_set1_pd(0.25), _mm512_mul_pd(cv, _mm512_set1_pd(p.z))),
                              zero);
    const __mmask8 greenWins = _mm512_cmp_pd_mask(fg, js, _CMP_GT_OQ) & _mm512_cmp_pd_mask(fg, jo, _CMP_GT_OQ);
    cv = _mm512_mask_blend_pd(greenWins, zero, cv);
    const __m512d greenLevel = _mm512_add_pd(k4, sg.mean);
    const __m512d b = _mm512_div_pd(_mm512_mul_pd(t, greenLevel), _mm512_add_pd(ss.mean, k4));
    const __m512d k = _mm512_div_pd(greenLevel, _mm512_add_pd(so.mean, k4));
    const sTerms terms = CrossTerms(r, x, b, k, p);
    const __m512d ratio = Abs(_mm512_div_pd(terms.pairSum, _mm512_add_pd(_mm512_add_pd(kOffset, kOffset),
                                                                         terms.levelSum)));
    const __m512d gradient = _mm512_mul_pd(
        _mm512_set1_pd(4.0),
        _mm512_sub_pd(ratio, _mm512_mul_pd(_mm512_set1_pd(2.0), Abs(_mm512_sub_pd(js, jo)))));
    const __m512d v = _mm512_mask_blend_pd(darkMean | still, Max(cv, gradient), zero);
    return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(t, darkCentre, _CMP_LT_OQ), v, zero);
}

}  // namespace

int32_t MoireGreenRowAvx512(const uint16_t* up, const uint16_t* row, const uint16_t* down, float* out, int32_t x,
                            int32_t xEnd, int32_t width, const sMoireSiteParams& p)
{
    const __m512d lo = _mm512_set1_pd(p.lo), hi = _mm512_set1_pd(p.hi), noise = _mm512_set1_pd(p.noise);
    const __m512d dark = _mm512_set1_pd(p.darkCentre), guard = _mm512_set1_pd(double(0.1f));
    // The last site is x + 14; the reads reach column x + 16.
    for (; x + 14 < xEnd && x + 17 <= width; x += 16) {
        const __m512d t = Sites(row + x);
        const __m512d ul = Sites(up + x - 1), ur = Sites(up + x + 1), ll = Sites(down + x - 1),
                      lr = Sites(down + x + 1);
        const __m512d low = _mm512_mul_pd(lo, t), high = _mm512_mul_pd(hi, t);
        const __m512d dul = Diff(t, ul, low, high, noise), dur = Diff(t, ur, low, high, noise),
                      dll = Diff(t, ll, low, high, noise), dlr = Diff(t, lr, low, high, noise);
        const __m512d pairs = _mm512_add_pd(Abs(_mm512_add_pd(dul, dlr)), Abs(_mm512_add_pd(dur, dll)));
        __m512d level = _mm512_add_pd(t, ul);
        level = _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(_mm512_add_pd(level, ur), ll), lr), guard);
        __m512d v = Abs(_mm512_div_pd(pairs, level));
        v = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(t, dark, _CMP_LT_OQ), v, _mm512_setzero_pd());
        StoreSites(out + x, v);
    }
    return x;
}

int32_t MoireRedBlueWholeWindowRowAvx512(const uint16_t* const rows[7], const int64_t* const cols[6], float* out,
                                         int32_t x, int32_t xEnd, int32_t width, const sMoireSiteParams& p)
{
    const int64_t *e3 = cols[0], *o4 = cols[2], *e3q = cols[3], *o4q = cols[5];
    const sDivisor nine = Divisor(9), sixteen = Divisor(16), twentyFour = Divisor(24);
    const uint16_t* const centre[3] = {rows[2], rows[3], rows[4]};
    const __m512d zero = _mm512_setzero_pd(), darkCentre = _mm512_set1_pd(p.darkCentre);
    // The last site is x + 14; the window reaches column x + 16, the column sums x + 18.
    for (; x + 14 < xEnd && x + 19 <= width; x += 16) {
        const auto c = [x](const int64_t* a, int32_t dx) { return a + x + dx; };
        const __m512d t = Sites(rows[3] + x);
        const __m512i same = Evens(add(add(c(e3, -2), c(e3, 0)), c(e3, 2)));
        const __m512i sameSq = Evens(add(add(c(e3q, -2), c(e3q, 0)), c(e3q, 2)));
        const __m512i green = Evens(add(add(add(add(add(add(c(e3, -3), c(e3, -1)), c(e3, 1)), c(e3, 3)), c(o4, -2)),
                                      c(o4, 0)),
                                  c(o4, 2)));
        const __m512i greenSq = Evens(add(add(add(add(add(add(c(e3q, -3), c(e3q, -1)), c(e3q, 1)), c(e3q, 3)),
                                            c(o4q, -2)),
                                        c(o4q, 0)),
                                    c(o4q, 2)));
        const __m512i opposite = Evens(add(add(add(c(o4, -3), c(o4, -1)), c(o4, 1)), c(o4, 3)));
        const __m512i oppositeSq = Evens(add(add(add(c(o4q, -3), c(o4q, -1)), c(o4q, 1)), c(o4q, 3)));
        const sStats ss = FromSums(same, sameSq, nine), sg = FromSums(green, greenSq, twentyFour),
                     so = FromSums(opposite, oppositeSq, sixteen);
        const __m512d tenth = _mm512_set1_pd(0.1);
        const __m512d b = _mm512_div_pd(_mm512_mul_pd(t, sg.mean), _mm512_add_pd(ss.mean, tenth));
        const __m512d k = _mm512_div_pd(sg.mean, _mm512_add_pd(so.mean, tenth));
        const sTerms terms = CrossTerms(centre, x, b, k, p);
        const __m512d w = _mm512_sub_pd(_mm512_div_pd(ss.sd, _mm512_add_pd(ss.mean, tenth)),
                                        _mm512_div_pd(so.sd, _mm512_add_pd(so.mean, tenth)));
        const __m512d ratio =
            Abs(_mm512_div_pd(terms.pairSum, _mm512_add_pd(terms.levelSum, _mm512_set1_pd(double(0.1f)))));
        const __m512d value = _mm512_mul_pd(_mm512_add_pd(_mm512_mul_pd(_mm512_set1_pd(-1.3), Abs(w)), ratio),
                                            _mm512_set1_pd(p.gain));
        const __m512d v = Max(zero, value);
        StoreSites(out + x, _mm512_mask_blend_pd(_mm512_cmp_pd_mask(t, darkCentre, _CMP_LT_OQ), v, zero));
    }
    return x;
}

namespace {

// The labelling measure settles most steps by the spans of its classes, the smallest and largest
// samples in 16-bit lanes, one lane a column from the step's first site. The spans go by
// columns first: each column's smallest and largest sample over the rows of
// E (0, +-2), O2 (+-1) and O4 (+-1, +-3), for a run of steps, then over the columns of each
// class. Column c of a run is the run's first site's column - 3 + c.
constexpr int32_t kSpanSteps = 32;

struct sColumnSpans {
    alignas(64) uint16_t low[3][16 * kSpanSteps + 64];
    alignas(64) uint16_t high[3][16 * kSpanSteps + 64];
};

enum { kE3 = 0, kO2 = 1, kO4 = 2 };

// The spans of columns base .. base + count - 1, which lie inside the rows.
inline void FillColumnSpans(const uint16_t* const rows[7], int32_t base, int32_t count, sColumnSpans& s)
{
    for (int32_t c = 0; c < count; c += 32) {
        const __mmask32 lanes = count - c >= 32 ? ~__mmask32(0) : (__mmask32(1) << (count - c)) - 1;
        __m512i r[7];
        for (int32_t i = 0; i < 7; ++i)
            r[i] = _mm512_maskz_loadu_epi16(lanes, rows[i] + base + c);
        const __m512i e3Low = _mm512_min_epu16(_mm512_min_epu16(r[1], r[3]), r[5]);
        const __m512i e3High = _mm512_max_epu16(_mm512_max_epu16(r[1], r[3]), r[5]);
        const __m512i o2Low = _mm512_min_epu16(r[2], r[4]), o2High = _mm512_max_epu16(r[2], r[4]);
        const __m512i o4Low = _mm512_min_epu16(_mm512_min_epu16(o2Low, r[0]), r[6]);
        const __m512i o4High = _mm512_max_epu16(_mm512_max_epu16(o2High, r[0]), r[6]);
        _mm512_store_si512(s.low[kE3] + c, e3Low);
        _mm512_store_si512(s.high[kE3] + c, e3High);
        _mm512_store_si512(s.low[kO2] + c, o2Low);
        _mm512_store_si512(s.high[kO2] + c, o2High);
        _mm512_store_si512(s.low[kO4] + c, o4Low);
        _mm512_store_si512(s.high[kO4] + c, o4High);
    }
}

// Whether each of the three classes of the eight sites at run column c spans at most limit.
inline bool NarrowSites(const sColumnSpans& s, int32_t c, __m256i limit)
{
    const auto at = [&](const uint16_t* a, int32_t dx) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + c + dx));
    };
    const auto span = [&](int32_t k, std::initializer_list<int32_t> dxs, __m256i& low, __m256i& high) {
        for (int32_t dx : dxs) {
            low = _mm256_min_epu16(low, at(s.low[k], dx));
            high = _mm256_max_epu16(high, at(s.high[k], dx));
        }
    };
    const __m256i none = _mm256_set1_epi16(-1), zero = _mm256_setzero_si256();
    __m256i sameLow = none, sameHigh = zero, greenLow = none, greenHigh = zero, oppLow = none, oppHigh = zero;
    span(kE3, {-2, 0, 2}, sameLow, sameHigh);
    span(kE3, {-1, 1}, greenLow, greenHigh);
    span(kO2, {-2, 0, 2}, greenLow, greenHigh);
    span(kO4, {-1, 1}, oppLow, oppHigh);
    span(kO2, {-3, 3}, oppLow, oppHigh);
    const __mmask16 narrow = _mm256_cmple_epu16_mask(_mm256_sub_epi16(sameHigh, sameLow), limit) &
                             _mm256_cmple_epu16_mask(_mm256_sub_epi16(greenHigh, greenLow), limit) &
                             _mm256_cmple_epu16_mask(_mm256_sub_epi16(oppHigh, oppLow), limit);
    // The sites are the even lanes.
    return (narrow & 0x5555) == 0x5555;
}

// A class's sum and sum of squares at eight sites (double lanes, one a site, exact: below 2^53).
struct sSums {
    __m512d sum, squares;
    void Take(const uint16_t* p)
    {
        const __m512d v = Sites(p);
        sum = _mm512_add_pd(sum, v);
        squares = _mm512_add_pd(squares, _mm512_mul_pd(v, v));
    }
};

// The samples of the labelling measure's three classes around the sites at x, x + 2, ..., as
// (row, column) offsets: its own colour at rows and columns 0, +-2; the greens at rows 0, +-2
// and columns +-1 and at rows +-1 and columns 0, +-2; the opposite colour at rows +-1, +-3 and
// columns +-1 and at rows +-1 and columns +-3.
template <class Take>
inline void ForSame(Take take)
{
    for (int32_t dy : {-2, 0, 2})
        for (int32_t dx : {-2, 0, 2})
            take(dy, dx);
}

template <class Take>
inline void ForGreen(Take take)
{
    for (int32_t dy : {-2, 0, 2})
        for (int32_t dx : {-1, 1})
            take(dy, dx);
    for (int32_t dy : {-1, 1})
        for (int32_t dx : {-2, 0, 2})
            take(dy, dx);
}

template <class Take>
inline void ForOpposite(Take take)
{
    for (int32_t dy : {-3, -1, 1, 3})
        for (int32_t dx : {-1, 1})
            take(dy, dx);
    for (int32_t dy : {-1, 1})
        for (int32_t dx : {-3, 3})
            take(dy, dx);
}

}  // namespace

int32_t MoireRedBlueLabellingRowAvx512(const uint16_t* const rows[7], float* out, int32_t x, int32_t xEnd,
                                       int32_t width, const sMoireSiteParams& p)
{
    const uint16_t* const centre[3] = {rows[2], rows[3], rows[4]};
    const __m512d zero = _mm512_setzero_pd(), darkCentre = _mm512_set1_pd(p.darkCentre);
    const double quietDeviation = p.o + 1 - 1e-3;
    const __m512d sameLimit = _mm512_set1_pd((9 * quietDeviation) * (9 * quietDeviation));
    const __m512d classLimit = _mm512_set1_pd((12 * quietDeviation) * (12 * quietDeviation));
    const sDivisor nine = Divisor(9), twelve = Divisor(12);
    // A class whose samples span at most quietSpan has a deviation of at most half that
    // (Popoviciu), below quietDeviation: the quiet test below without any sums. -1 turns the
    // shortcut off.
    const double twice = 2 * quietDeviation;
    const int32_t quietSpan = !(twice > 0) ? -1 : twice > 65536 ? 65535 : int32_t(std::ceil(twice)) - 1;
    const __m256i spanLimit = _mm256_set1_epi16(int16_t(uint16_t(quietSpan < 0 ? 0 : quietSpan)));
    sColumnSpans spans;
    // The last site of a step is x + 14; its window reaches column x + 17 (x + 18 with the
    // loads' sixteen lanes).
    const auto fits = [&](int32_t at) { return at + 14 < xEnd && at + 19 <= width; };
    for (int32_t steps = 0, step = 0; fits(x); x += 16, ++step) {
        if (step == steps) {
            // A new run: the column spans of its steps, from three columns before its first site.
            for (steps = 0, step = 0; steps < kSpanSteps && fits(x + 16 * steps);)
                ++steps;
            if (quietSpan >= 0)
                FillColumnSpans(rows, x - 3, 16 * steps + 6, spans);
        }
        if (quietSpan >= 0 && NarrowSites(spans, 16 * step + 3, spanLimit)) {
            StoreSites(out + x, zero);
            continue;
        }
        sSums same{zero, zero}, green{zero, zero}, opposite{zero, zero};
        ForSame([&](int32_t dy, int32_t dx) { same.Take(rows[3 + dy] + x + dx); });
        ForGreen([&](int32_t dy, int32_t dx) { green.Take(rows[3 + dy] + x + dx); });
        ForOpposite([&](int32_t dy, int32_t dx) { opposite.Take(rows[3 + dy] + x + dx); });
        const __m512d t = Sites(rows[3] + x);
        // The plain code gives 0 where all three deviations are below o + 1. Where n^2 times
        // the variance, exact from the integer sums, puts a deviation below o + 1 - 1e-3, the
        // rounded one is below o + 1 too (its error is under 1e-6 at such levels): a step whose
        // sites all lie there, or are dark, is 0 without the divisions and roots.
        const __mmask8 quiet = _mm512_cmp_pd_mask(Spread(same.sum, same.squares, 9), sameLimit, _CMP_LT_OQ) &
                               _mm512_cmp_pd_mask(Spread(green.sum, green.squares, 12), classLimit, _CMP_LT_OQ) &
                               _mm512_cmp_pd_mask(Spread(opposite.sum, opposite.squares, 12), classLimit, _CMP_LT_OQ);
        if ((quiet | _mm512_cmp_pd_mask(t, darkCentre, _CMP_LT_OQ)) == 0xFF) {
            StoreSites(out + x, zero);
            continue;
        }
        const sStats ss = FromSums(same.sum, same.squares, nine), sg = FromSums(green.sum, green.squares, twelve),
                     so = FromSums(opposite.sum, opposite.squares, twelve);
        StoreSites(out + x, LabellingSites(t, ss, sg, so, centre, x, p));
    }
    return x;
}

void MoireDivideAvx512(const double* values, double* quotients, int32_t count, int32_t n)
{
    const sDivisor divisor = Divisor(n);
    int32_t i = 0;
    for (; i + 8 <= count; i += 8)
        _mm512_storeu_pd(quotients + i, Divide(_mm512_loadu_pd(values + i), divisor));
    if (i < count) {
        const __mmask8 rest = __mmask8((1u << (count - i)) - 1);
        _mm512_mask_storeu_pd(quotients + i, rest, Divide(_mm512_maskz_loadu_pd(rest, values + i), divisor));
    }
}

int32_t MoireAdvanceColumnsAvx512(const uint16_t* const rows[6], int64_t* const cols[6], int32_t x, int32_t end)
{
    for (; x + 8 <= end; x += 8)
        for (int32_t s = 0; s < 3; ++s) {
            const __m512i in = Widen(rows[2 * s] + x), outgoing = Widen(rows[2 * s + 1] + x);
            int64_t* sum = cols[2 * s] + x;
            int64_t* squares = cols[2 * s + 1] + x;
            // Samples below 2^16: their squares are exact in the unsigned 32 x 32 -> 64 product.
            _mm512_storeu_si512(sum, _mm512_add_epi64(_mm512_loadu_si512(sum), _mm512_sub_epi64(in, outgoing)));
            _mm512_storeu_si512(squares, _mm512_add_epi64(_mm512_loadu_si512(squares),
                                                          _mm512_sub_epi64(_mm512_mul_epu32(in, in),
                                                                           _mm512_mul_epu32(outgoing, outgoing))));
        }
    return x;
}

#pragma GCC pop_options
