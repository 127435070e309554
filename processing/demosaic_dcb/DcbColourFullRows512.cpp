// The full chroma pass's rows in AVX-512: the general write-back and the box low-pass one pixel
// to a 64-bit lane (a pixel of the work image, 4 values, one 64-bit element; its chroma three
// floats taken apart from a row's run of them; the neighbours' chroma two planes of doubles),
// the sites' chroma one site (every second pixel) to a lane, gathered. The values are the
// scalar code's double operations in the same order (a third of the sites' weights taken with
// two fused multiply-adds that give the quotient's bits), its selects written as compares that
// take the same operand where one is not a number, and this file is compiled without
// contraction, so that no other product and sum are merged: the same bits. Callers reach this
// file only through Dcb::CandidateVectorWidth.

#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"
#include "processing/demosaic_dcb/DcbLanes512.h"
#include "processing/demosaic_dcb/DcbQuotients512.h"

#include <algorithm>
#include <vector>

#define LG_DCB512 __attribute__((target("avx2,avx512f,avx512bw,avx512dq")))

namespace {

LG_DCB512 inline __m512d Channel(__m512i pixel, int q)
{
    return _mm512_cvtepi64_pd(
        _mm512_and_si512(_mm512_srl_epi64(pixel, _mm_cvtsi32_si128(16 * q)), _mm512_set1_epi64(0xFFFF)));
}

// a if the compare holds, else b.
LG_DCB512 inline __m512d Select(__mmask8 take, __m512d a, __m512d b) { return _mm512_mask_mov_pd(b, take, a); }

// Dcb::ClampTruncate: below 0 (or not a number) 0, above 65535 65535, else the integer part.
LG_DCB512 inline __m512d ClampTruncate8(__m512d v)
{
    const __m512d zero = _mm512_setzero_pd();
    const __m512d top = _mm512_set1_pd(65535);
    const __m512d positive = Select(_mm512_cmp_pd_mask(v, zero, _CMP_GT_OQ), v, zero);
    const __m512d limited = Select(_mm512_cmp_pd_mask(positive, top, _CMP_LT_OQ), positive, top);
    return _mm512_roundscale_pd(limited, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
}

LG_DCB512 inline __m512i Sample8(__m512d v) { return _mm512_cvttpd_epi64(ClampTruncate8(v)); }

// std::max(1.0, v): v only where 1 < v.
LG_DCB512 inline __m512d AtLeastOne(__m512d v)
{
    const __m512d one = _mm512_set1_pd(1);
    return Select(_mm512_cmp_pd_mask(one, v, _CMP_LT_OQ), v, one);
}

// The first `count` of the three planes of eight pixels of a chroma row (3 floats a pixel),
// the last lanes masked.
LG_DCB512 inline void ChromaPlanes(const float* from, int32_t lanes, __m512d (&planes)[3], int count = 3)
{
    const __m512 lo = _mm512_maskz_loadu_ps(Dcb::FirstLanes16(3 * lanes), from);
    const __m512 hi = _mm512_maskz_loadu_ps(__mmask16(Dcb::FirstLanes8(3 * lanes - 16)), from + 16);
    for (int j = 0; j < count; ++j) {
        // Element 3 i + j of the 24, the upper 8 from hi (indices 16 and up).
        const __m256i index = _mm256_setr_epi32(j, 3 + j, 6 + j, 9 + j, 12 + j, 15 + j, 18 + j, 21 + j);
        const __m512 all = _mm512_permutex2var_ps(lo, _mm512_castsi256_si512(index), hi);
        planes[j] = _mm512_cvtps_pd(_mm512_castps512_ps256(all));
    }
}

}  // namespace

LG_DCB512 void Dcb::ChromaRow512(const uint16_t* pixels, int32_t n, bool relative, double* red, double* blue,
                                  double* inverse)
{
    for (int32_t i = 0; i < n; i += 8) {
        const __mmask8 m = Dcb::FirstLanes8(n - i);
        const __m512i k = _mm512_maskz_loadu_epi64(m, pixels + int64_t(i) * 4);
        const __m512d k0 = Channel(k, 0);
        const __m512d k1 = Channel(k, 1);
        const __m512d k2 = Channel(k, 2);
        __m512d r = _mm512_sub_pd(k0, k1);
        __m512d b = _mm512_sub_pd(k2, k1);
        if (relative) {
            // Whole samples over max(1, R + G + B): one division for both quotients. Without
            // relative chroma the divisor is 1, which leaves the difference as it is.
            const __m512d l = AtLeastOne(_mm512_add_pd(_mm512_add_pd(k0, k1), k2));
            const __m512d y = Dcb::WholeInverse(l);
            r = Dcb::WholeQuotient(r, l, y);
            b = Dcb::WholeQuotient(b, l, y);
            if (inverse != nullptr)
                _mm512_mask_storeu_pd(inverse + i, m, y);
        }
        _mm512_mask_storeu_pd(red + i, m, r);
        _mm512_mask_storeu_pd(blue + i, m, b);
    }
}

namespace {

// The write-back's row; with kUsual, under the usual settings (relative chroma, the
// neighbours' range, no saturation, no colour kept, no constant luminance) as constants, so
// that its loop is compiled without their tests.
template <bool kUsual>
LG_DCB512 inline void WriteBackRow(const Dcb::sChromaWriteBackRow& row, int32_t n, const Dcb::sChromaWriteBack& given)
{
    const Dcb::sChromaWriteBack set =
        kUsual ? Dcb::sChromaWriteBack{true, true, true, false, false, given.firstSite, given.secondSite,
                                       given.wholeNormalisers}
               : given;
    const __m512d one = _mm512_set1_pd(1);
    // The lanes whose site colour is red (kept with forceBayRB for red) and blue.
    const __mmask8 redSites = set.firstSite == 0 ? __mmask8(0x55) : set.secondSite == 0 ? __mmask8(0xAA) : 0;
    const __mmask8 blueSites = set.firstSite == 2 ? __mmask8(0x55) : set.secondSite == 2 ? __mmask8(0xAA) : 0;
    // The neighbours' range: the neighbours' chroma are quotients of whole samples, never a
    // value that is not a number nor -0, so that their least and greatest come out the same in
    // any order. So the rows above and below are first taken together, column by column, for a
    // run of kRun pixels (entry j for column first + j - 1), and each pixel then takes three of
    // those and its own row's two.
    constexpr int32_t kRun = 64;
    alignas(64) double least[2][kRun + 16];
    alignas(64) double most[2][kRun + 16];
    for (int32_t i = 0; i < n; i += 8) {
        const int32_t lanes = std::min(8, n - i);
        const int32_t run = i % kRun;
        if (set.range && run == 0) {
            const int32_t columns = std::min(kRun, n - i) + 2;
            for (int plane = 0; plane < 2; ++plane) {
                // Entries past the columns too (zeros), which the last lanes read.
                for (int32_t j = 0; j < columns + 8; j += 8) {
                    const __mmask8 in = Dcb::FirstLanes8(columns - j);
                    const __m512d above = _mm512_maskz_loadu_pd(in, row.around[0][plane] + i - 1 + j);
                    const __m512d below = _mm512_maskz_loadu_pd(in, row.around[2][plane] + i - 1 + j);
                    _mm512_store_pd(least[plane] + j, _mm512_min_pd(below, above));
                    _mm512_store_pd(most[plane] + j, _mm512_max_pd(below, above));
                }
            }
        }
        const __mmask8 m = Dcb::FirstLanes8(lanes);
        uint16_t* at = row.pixels + int64_t(i) * 4;
        const __m512i pixel = _mm512_maskz_loadu_epi64(m, at);
        const __m512d s[3] = {Channel(pixel, 0), Channel(pixel, 1), Channel(pixel, 2)};
        __m512d chroma[3];
        if (row.chroma != nullptr) {
            ChromaPlanes(row.chroma + int64_t(i) * 3, lanes, chroma);
        } else {
            for (int j = 0; j < 3; ++j)
                chroma[j] = _mm512_cvtps_pd(_mm512_castps512_ps256(_mm512_maskz_loadu_ps(__mmask16(m), row.parts[j] + i)));
        }
        const __m512d d = set.relative ? AtLeastOne(chroma[2]) : one;
        // Where every lane's normaliser is its pixel's own max(1, R + G + B), the row's chroma
        // made for the neighbours' range (ChromaRow512, from the same samples, with the same
        // sums and the same correctly rounded quotients) is the own chroma already, and its
        // inverse the inverse of d.
        const bool fromRow =
            set.relative && row.inverse != nullptr &&
            _mm512_mask_cmp_pd_mask(m, d, AtLeastOne(_mm512_add_pd(_mm512_add_pd(s[0], s[1]), s[2])), _CMP_EQ_OQ) == m;
        // The own chroma and the estimate's over d: with relative chroma d is the normaliser, a
        // whole number, so that one division serves all six quotients (any other d takes the
        // divisions); without it d is 1, which leaves a difference as it is.
        const bool whole =
            set.relative && (fromRow || set.wholeNormalisers || Dcb::WholeDivisors(0xFF, d) == 0xFF);
        const __m512d y = fromRow ? _mm512_maskz_loadu_pd(m, row.inverse + i) : whole ? Dcb::WholeInverse(d) : one;
        // Every numerator below is a difference of whole numbers (+0 where they are equal, never
        // -0), or (back, further on) the rest of a limit's product: a limit is a neighbour's or
        // the own chroma, 0 or at least 1 / 196605 in size, so that (limit x d + G) - G is +0 or
        // at least 2^-19 in size. Both lie in the two steps' range.
        const auto overD = [&](__m512d a) LG_DCB512 {
            return !set.relative ? a : whole ? Dcb::WholeDivisorQuotientInRange(a, d, y) : _mm512_div_pd(a, d);
        };
        __m512d e[2];
        // Where no limit came in, an estimate is ClampTruncate's already: a whole number in
        // 0 .. 65535, which ClampTruncate leaves as it is.
        bool limited[2] = {false, false};
        for (int plane = 0; plane < 2; ++plane) {
            const __m512d sq = s[plane == 0 ? 0 : 2];
            const __m512d own =
                fromRow ? _mm512_maskz_loadu_pd(m, row.around[1][plane] + i) : overD(_mm512_sub_pd(sq, s[1]));
            __m512d estimate = ClampTruncate8(_mm512_add_pd(_mm512_mul_pd(chroma[plane], d), s[1]));
            __m512d lo = own;
            __m512d hi = own;
            if (set.range) {
                // The eight neighbours' least and greatest (all below 1e300 and above -1e300,
                // where the plain code starts).
                const __m512d left = _mm512_maskz_loadu_pd(m, row.around[1][plane] + i - 1);
                const __m512d right = _mm512_maskz_loadu_pd(m, row.around[1][plane] + i + 1);
                lo = _mm512_min_pd(_mm512_min_pd(_mm512_loadu_pd(least[plane] + run), left),
                                   _mm512_min_pd(_mm512_loadu_pd(least[plane] + run + 1),
                                                 _mm512_min_pd(_mm512_loadu_pd(least[plane] + run + 2), right)));
                hi = _mm512_max_pd(_mm512_max_pd(_mm512_loadu_pd(most[plane] + run), left),
                                   _mm512_max_pd(_mm512_loadu_pd(most[plane] + run + 1),
                                                 _mm512_max_pd(_mm512_loadu_pd(most[plane] + run + 2), right)));
            }
            if (set.noSat) {
                const __m512d p = overD(_mm512_sub_pd(estimate, s[1]));
                const __mmask8 inside =
                    _mm512_cmp_pd_mask(p, lo, _CMP_GE_OQ) & _mm512_cmp_pd_mask(p, hi, _CMP_LE_OQ);
                const __mmask8 outside = __mmask8(
                    ~inside | _mm512_cmp_pd_mask(_mm512_abs_pd(p), _mm512_abs_pd(own), _CMP_GT_OQ));
                if (outside != 0) {
                    limited[plane] = true;
                    const __mmask8 below = outside & _mm512_cmp_pd_mask(p, lo, _CMP_LT_OQ);
                    const __mmask8 above = outside & __mmask8(~below) & _mm512_cmp_pd_mask(p, hi, _CMP_GT_OQ);
                    // A limit that is the pixel's own chroma gives its own value back exactly.
                    const __m512d atLo = Select(_mm512_cmp_pd_mask(lo, own, _CMP_EQ_OQ), sq,
                                                _mm512_add_pd(_mm512_mul_pd(lo, d), s[1]));
                    const __m512d atHi = Select(_mm512_cmp_pd_mask(hi, own, _CMP_EQ_OQ), sq,
                                                _mm512_add_pd(_mm512_mul_pd(hi, d), s[1]));
                    estimate = Select(below, atLo, Select(above, atHi, estimate));
                    // Not a whole number over d any more where a limit's product came in.
                    const __m512d rest = _mm512_sub_pd(estimate, s[1]);
                    const __m512d back = overD(rest);
                    const __mmask8 over =
                        outside & _mm512_cmp_pd_mask(_mm512_abs_pd(back), _mm512_abs_pd(own), _CMP_GT_OQ);
                    estimate = Select(over, sq, estimate);
                }
            }
            if (set.forceBayRB)
                estimate = Select(plane == 0 ? redSites : blueSites, sq, estimate);
            e[plane] = estimate;
        }
        __m512i out;
        if (set.constLum) {
            const __m512d factor =
                _mm512_div_pd(_mm512_add_pd(_mm512_add_pd(_mm512_add_pd(s[0], s[1]), s[2]), one),
                              _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(s[1], e[0]), e[1]), one));
            const __m512i red = Sample8(_mm512_mul_pd(e[0], factor));
            const __m512i green = Sample8(_mm512_mul_pd(s[1], factor));
            const __m512i blue = Sample8(_mm512_mul_pd(e[1], factor));
            const __m512i code = _mm512_and_si512(pixel, _mm512_set1_epi64(int64_t(0xFFFF) << 48));
            out = _mm512_or_si512(_mm512_or_si512(red, _mm512_slli_epi64(green, 16)),
                                  _mm512_or_si512(_mm512_slli_epi64(blue, 32), code));
        } else {
            // Green is the sample itself (ToSample of a sample), kept with the code.
            const __m512i red = limited[0] ? Sample8(e[0]) : _mm512_cvttpd_epi64(e[0]);
            const __m512i blue = limited[1] ? Sample8(e[1]) : _mm512_cvttpd_epi64(e[1]);
            const __m512i kept = _mm512_and_si512(pixel, _mm512_set1_epi64(int64_t(0xFFFF0000FFFF0000)));
            out = _mm512_or_si512(_mm512_or_si512(red, _mm512_slli_epi64(blue, 32)), kept);
        }
        _mm512_mask_storeu_epi64(at, m, out);
    }
}

}  // namespace

LG_DCB512 void Dcb::ChromaWriteBackRow512(const sChromaWriteBackRow& row, int32_t n, const sChromaWriteBack& set)
{
    if (set.relative && set.range && set.noSat && !set.forceBayRB && !set.constLum)
        WriteBackRow<true>(row, n, set);
    else
        WriteBackRow<false>(row, n, set);
}

namespace {

// Eight pixels' three floats each from three planes of eight, into a row's run of them, the
// last lanes masked.
LG_DCB512 inline void StorePixels(float* to, int32_t lanes, __m256 a, __m256 b, __m256 c)
{
    const __m512 ab = _mm512_insertf32x8(_mm512_castps256_ps512(a), b, 1);
    const __m512 cc = _mm512_castps256_ps512(c);
    // Element k of the run is plane k % 3 of pixel k / 3: a at i, b at 8 + i, c at 16 + i.
    const __m512i lo = _mm512_setr_epi32(0, 8, 16, 1, 9, 17, 2, 10, 18, 3, 11, 19, 4, 12, 20, 5);
    const __m512i hi = _mm512_setr_epi32(13, 21, 6, 14, 22, 7, 15, 23, 0, 0, 0, 0, 0, 0, 0, 0);
    _mm512_mask_storeu_ps(to, Dcb::FirstLanes16(3 * lanes), _mm512_permutex2var_ps(ab, lo, cc));
    _mm512_mask_storeu_ps(to + 16, __mmask16(Dcb::FirstLanes8(3 * lanes - 16)), _mm512_permutex2var_ps(ab, hi, cc));
}

}  // namespace

namespace {

// The box low-pass's rows (see Dcb::BoxLowpassRows512) with the input rows taken apart by
// convert(rr, red, blue), which writes row rr's first two planes as doubles from column 0 on
// (the lanes past the row left as they are: no window of the row's pixels reaches them), and
// each vector of means given to store(r, i, lanes, red, blue) for columns ha + i on.
template <class Convert, class Store>
LG_DCB512 inline void BoxLowpass(int32_t w, int32_t ha, int32_t hb, double count, double* rows, int32_t from,
                                 int32_t to, const Convert& convert, const Store& store)
{
    // The window's size is a whole number (below 2^40 for any crop a row holds).
    // Every value summed is a float, a whole multiple of 2^-149, and so is every sum of them
    // in doubles (rounding to a spacing of 2^-149 or coarser keeps it one; below 2^-96 a double
    // holds it exactly); the sums start from +0, so that a zero one is +0. So each sum is +0,
    // infinite, not a number, or of magnitude 2^-149 .. 2^168 (below 2^40 values of at most
    // 2^128): within the two steps' range, where no lane holds an infinity or a value that is
    // not a number.
    const double inverse = 1 / count;
    const __m512d divisor = _mm512_set1_pd(count);
    const __m512d y = _mm512_set1_pd(inverse);
    const auto mean = [&](__m512d sum) LG_DCB512 {
        if (count > 0x1p40)
            return _mm512_div_pd(sum, divisor);
        // Quiet and signalling NaN, +infinity, -infinity.
        if (_mm512_fpclass_pd_mask(sum, 0x99) == 0)
            return Dcb::WholeDivisorQuotientInRange(sum, divisor, y);
        return Dcb::WholeDivisorQuotient(sum, divisor, y);
    };
    const int32_t span = 2 * hb + 1;
    const int64_t stride = int64_t(w) + 8;
    const auto plane = [&](int32_t rr, int p) { return rows + (int64_t(rr % span) * 2 + p) * stride; };
    // Each row taken apart once for all the windows that reach it.
    if (from == hb) {
        for (int32_t rr = 0; rr < span - 1; ++rr)
            convert(rr, plane(rr, 0), plane(rr, 1));
    }
    const int32_t n = w - 2 * ha;
    // The window's rows' planes, from its first column (the first row's red, then its blue,
    // then the next row's).
    std::vector<const double*> window(size_t(2 * span));
    for (int32_t r = from; r <= to; ++r) {
        convert(r + hb, plane(r + hb, 0), plane(r + hb, 1));
        for (int32_t dr = -hb; dr <= hb; ++dr) {
            for (int p = 0; p < 2; ++p)
                window[size_t(2 * (dr + hb) + p)] = plane(r + dr, p);
        }
        if (ha == 1 && hb == 1) {
            // The usual 3 x 3 window, its nine values a plane in the plain order.
            for (int32_t i = 0; i < n; i += 8) {
                const int32_t lanes = std::min(8, n - i);
                __m512d sum[2];
                for (int p = 0; p < 2; ++p) {
                    const double* above = window[size_t(p)] + i;
                    const double* through = window[size_t(2 + p)] + i;
                    const double* below = window[size_t(4 + p)] + i;
                    __m512d v = _mm512_add_pd(_mm512_setzero_pd(), _mm512_loadu_pd(above));
                    v = _mm512_add_pd(_mm512_add_pd(v, _mm512_loadu_pd(above + 1)), _mm512_loadu_pd(above + 2));
                    v = _mm512_add_pd(_mm512_add_pd(v, _mm512_loadu_pd(through)), _mm512_loadu_pd(through + 1));
                    v = _mm512_add_pd(_mm512_add_pd(v, _mm512_loadu_pd(through + 2)), _mm512_loadu_pd(below));
                    sum[p] = _mm512_add_pd(_mm512_add_pd(v, _mm512_loadu_pd(below + 1)), _mm512_loadu_pd(below + 2));
                }
                store(r, i, lanes, mean(sum[0]), mean(sum[1]));
            }
            continue;
        }
        for (int32_t i = 0; i < n; i += 8) {
            const int32_t lanes = std::min(8, n - i);
            // Lanes past the row read at most 7 entries on, within the rows' 8 spare ones.
            __m512d sum[2] = {_mm512_setzero_pd(), _mm512_setzero_pd()};
            for (int32_t k = 0; k < span; ++k) {
                for (int p = 0; p < 2; ++p) {
                    const double* at = window[size_t(2 * k + p)] + i;
                    for (int32_t dc = 0; dc <= 2 * ha; ++dc)
                        sum[p] = _mm512_add_pd(sum[p], _mm512_loadu_pd(at + dc));
                }
            }
            store(r, i, lanes, mean(sum[0]), mean(sum[1]));
        }
    }
}

// Columns c .. c + 15 of a row from its even and odd planes (entries c / 2 on, c even), the
// columns from `columns` on zero.
LG_DCB512 inline __m512 Interleaved(const float* even, const float* odd, int32_t c, int32_t columns)
{
    const __m512 e = _mm512_maskz_loadu_ps(Dcb::FirstLanes16((columns + 1) / 2), even + c / 2);
    const __m512 o = _mm512_maskz_loadu_ps(Dcb::FirstLanes16(columns / 2), odd + c / 2);
    const __m512i index = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    return _mm512_permutex2var_ps(e, index, o);
}

// Columns from .. to of row y's part (0 C_R, 1 C_B, 2 n) into out, in column order.
LG_DCB512 inline void PartToRow(const Dcb::sChromaParts& chroma, int64_t y, int part, int32_t from, int32_t to,
                                float* out)
{
    const float* even = chroma.Plane(y, part, 0);
    const float* odd = chroma.Plane(y, part, 1);
    for (int32_t c = from & ~1; c <= to; c += 16) {
        const int32_t columns = std::min(16, to - c + 1);
        // The first lane is column from - 1 where from is odd: left as it is.
        const __mmask16 m = __mmask16(Dcb::FirstLanes16(columns) & ~Dcb::FirstLanes16(from - c));
        _mm512_mask_storeu_ps(out + c, m, Interleaved(even, odd, c, columns));
    }
}

}  // namespace

LG_DCB512 int64_t Dcb::ChromaPartsPlaneFloats(int32_t w) { return ((int64_t(w) + 1) / 2 + 15) & ~int64_t(15); }

LG_DCB512 void Dcb::ChromaPartsToRow512(const sChromaParts& chroma, int64_t y, int32_t from, int32_t to,
                                        float* const* parts)
{
    for (int part = 0; part < 3; ++part)
        PartToRow(chroma, y, part, from, to, parts[part]);
}

LG_DCB512 void Dcb::ChromaPartsToPixels512(const sChromaParts& chroma, int64_t y, int32_t w, float* pixels)
{
    for (int32_t c = 0; c < w; c += 16) {
        const int32_t columns = std::min(16, w - c);
        __m512 v[3];
        for (int part = 0; part < 3; ++part)
            v[part] = Interleaved(chroma.Plane(y, part, 0), chroma.Plane(y, part, 1), c, columns);
        for (int half = 0; half < 2 && 8 * half < columns; ++half) {
            const auto low = [&](__m512 x) LG_DCB512 {
                return half == 0 ? _mm512_castps512_ps256(x) : _mm512_extractf32x8_ps(x, 1);
            };
            StorePixels(pixels + (int64_t(c) + 8 * half) * 3, std::min(8, columns - 8 * half), low(v[0]), low(v[1]),
                        low(v[2]));
        }
    }
}

LG_DCB512 void Dcb::BoxLowpassRows512(const float* in, float* out, int32_t w, int32_t ha, int32_t hb, double count,
                                      double* rows, int32_t from, int32_t to)
{
    const auto convert = [&](int32_t rr, double* red, double* blue) LG_DCB512 {
        for (int32_t x = 0; x < w; x += 8) {
            __m512d planes[3];
            ChromaPlanes(in + (int64_t(rr) * w + x) * 3, std::min(8, w - x), planes, 2);
            _mm512_storeu_pd(red + x, planes[0]);
            _mm512_storeu_pd(blue + x, planes[1]);
        }
    };
    const auto store = [&](int32_t r, int32_t i, int32_t lanes, __m512d red, __m512d blue) LG_DCB512 {
        const int64_t at = (int64_t(r) * w + ha + i) * 3;
        __m512d centre[3];
        ChromaPlanes(in + at, lanes, centre);
        StorePixels(out + at, lanes, _mm512_cvtpd_ps(red), _mm512_cvtpd_ps(blue), _mm512_cvtpd_ps(centre[2]));
    };
    BoxLowpass(w, ha, hb, count, rows, from, to, convert, store);
}

LG_DCB512 void Dcb::BoxLowpassPartsRow512(const sChromaParts& chroma, float* const* out, int32_t w, int32_t ha,
                                          int32_t hb, double count, double* rows, int32_t r)
{
    const auto convert = [&](int32_t rr, double* red, double* blue) LG_DCB512 {
        for (int32_t x = 0; x < w; x += 16) {
            const int32_t columns = std::min(16, w - x);
            for (int p = 0; p < 2; ++p) {
                const __m512 v = Interleaved(chroma.Plane(rr, p, 0), chroma.Plane(rr, p, 1), x, columns);
                double* to = p == 0 ? red : blue;
                _mm512_mask_storeu_pd(to + x, Dcb::FirstLanes8(columns), _mm512_cvtps_pd(_mm512_castps512_ps256(v)));
                _mm512_mask_storeu_pd(to + x + 8, Dcb::FirstLanes8(columns - 8),
                                      _mm512_cvtps_pd(_mm512_extractf32x8_ps(v, 1)));
            }
        }
    };
    const auto store = [&](int32_t, int32_t i, int32_t lanes, __m512d red, __m512d blue) LG_DCB512 {
        const __mmask16 m = Dcb::FirstLanes16(lanes);
        _mm512_mask_storeu_ps(out[0] + ha + i, m, _mm512_castps256_ps512(_mm512_cvtpd_ps(red)));
        _mm512_mask_storeu_ps(out[1] + ha + i, m, _mm512_castps256_ps512(_mm512_cvtpd_ps(blue)));
    };
    BoxLowpass(w, ha, hb, count, rows, r, r, convert, store);
    // The third part copied.
    PartToRow(chroma, r, 2, ha, w - 1 - ha, out[2]);
}

namespace {

// The smoothness weight 1 / (1 + |k - o| + |k - b| + |o - b|), added in that order.
LG_DCB512 inline __m512d Smoothness(__m512d k, __m512d o, __m512d b)
{
    const __m512d sum = _mm512_add_pd(
        _mm512_add_pd(_mm512_add_pd(_mm512_set1_pd(1), _mm512_abs_pd(_mm512_sub_pd(k, o))),
                      _mm512_abs_pd(_mm512_sub_pd(k, b))),
        _mm512_abs_pd(_mm512_sub_pd(o, b)));
    return _mm512_div_pd(_mm512_set1_pd(1), sum);
}

// 1 / (1 + |a - b| + |c - d| + |e - f|), added in that order.
LG_DCB512 inline __m512d Smoothness3(__m512d a, __m512d b, __m512d c, __m512d d, __m512d e, __m512d f)
{
    const __m512d sum = _mm512_add_pd(
        _mm512_add_pd(_mm512_add_pd(_mm512_set1_pd(1), _mm512_abs_pd(_mm512_sub_pd(a, b))),
                      _mm512_abs_pd(_mm512_sub_pd(c, d))),
        _mm512_abs_pd(_mm512_sub_pd(e, f)));
    return _mm512_div_pd(_mm512_set1_pd(1), sum);
}

// The lanes' pixels of a row's sites, every second pixel from `at` (the first site's): the
// sixteen pixels from there in two loads, of which the even ones (lanes m, the others 0). Reads
// no pixel past the last lane's.
LG_DCB512 inline __m512i Sites(__mmask8 m, int32_t lanes, const uint16_t* at)
{
    const int64_t span = 2 * int64_t(lanes) - 1;
    const __m512i lo = _mm512_maskz_loadu_epi64(Dcb::FirstLanes8(span), at);
    const __m512i hi = _mm512_maskz_loadu_epi64(Dcb::FirstLanes8(span - 8), at + 32);
    return _mm512_maskz_permutex2var_epi64(m, lo, _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14), hi);
}

// The direction codes of the lanes' pixels.
LG_DCB512 inline __m512d Codes(__m512i pixels) { return _mm512_cvtepi64_pd(_mm512_srli_epi64(pixels, 48)); }

// Eight entries of a chroma plane from `at` (lanes m, the others 0), as doubles (exact).
LG_DCB512 inline __m512d Entries(__mmask8 m, const float* at)
{
    return _mm512_cvtps_pd(_mm512_castps512_ps256(_mm512_maskz_loadu_ps(__mmask16(m), at)));
}

LG_DCB512 inline void StoreEntries(float* at, __mmask8 m, __m256 v)
{
    _mm512_mask_storeu_ps(at, __mmask16(m), _mm512_castps256_ps512(v));
}

// The entries of the sites first, first + 2, .. of row r from site i on: the plane of part
// `part` that holds column first + dc of row r + dr (dc of either parity).
struct sSitePlanes {
    const Dcb::sChromaParts& chroma;
    int32_t r;
    int32_t first;
    float* operator()(int dr, int dc, int part) const
    {
        return chroma.Plane(r + dr, part, (first + dc) & 1) + ((first + dc) >> 1);
    }
};

}  // namespace

LG_DCB512 void Dcb::GreenSiteChromaRow512(const uint16_t* image, const sChromaParts& chroma, int32_t w, int32_t r,
                                          int32_t first, int32_t sites, bool relative)
{
    const __m512d one = _mm512_set1_pd(1);
    const sSitePlanes plane{chroma, r, first};
    // Both chromas of each neighbour: up, down, left, right, then those three away. The green
    // sites' chroma written below is none of them. The planes' entries from the row's first
    // site on, taken once for the row.
    static constexpr int kAround[8][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}, {-3, 0}, {3, 0}, {0, -3}, {0, 3}};
    const float* around[2][8];
    for (int part = 0; part < 2; ++part) {
        for (int k = 0; k < 8; ++k)
            around[part][k] = plane(kAround[k][0], kAround[k][1], part);
    }
    float* const written[3] = {plane(0, 0, 0), plane(0, 0, 1), plane(0, 0, 2)};
    for (int32_t i = 0; i < sites; i += 8) {
        const int32_t lanes = std::min(8, sites - i);
        const __mmask8 m = Dcb::FirstLanes8(lanes);
        const uint16_t* at = image + (int64_t(r) * w + first + 2 * int64_t(i)) * 4;
        // N, E, W, S.
        const __m512d l[4] = {Codes(Sites(m, lanes, at - int64_t(w) * 4)),
                              _mm512_sub_pd(one, Codes(Sites(m, lanes, at + 4))),
                              _mm512_sub_pd(one, Codes(Sites(m, lanes, at - 4))),
                              Codes(Sites(m, lanes, at + int64_t(w) * 4))};
        const __mmask8 weighed =
            _mm512_cmp_pd_mask(_mm512_add_pd(_mm512_add_pd(_mm512_add_pd(l[0], l[1]), l[2]), l[3]),
                               _mm512_set1_pd(0.1), _CMP_GT_OQ);
        __m512d both[2][8];
        for (int k = 0; k < 8; ++k) {
            for (int part = 0; part < 2; ++part)
                both[part][k] = Entries(m, around[part][k] + i);
        }
        __m256 out[2];
        for (int part = 0; part < 2; ++part) {
            const __m512d up = both[part][0], down = both[part][1];
            const __m512d left = both[part][2], right = both[part][3];
            const __m512d up3 = both[part][4], down3 = both[part][5];
            const __m512d left3 = both[part][6], right3 = both[part][7];
            const __m512d f[4] = {Smoothness(up, down, up3), Smoothness(right, left, right3),
                                  Smoothness(left, right, left3), Smoothness(down, up, down3)};
            const __m512d near = _mm512_set1_pd(0.875);
            const __m512d far = _mm512_set1_pd(0.125);
            const __m512d g[4] = {_mm512_add_pd(_mm512_mul_pd(near, up), _mm512_mul_pd(far, up3)),
                                  _mm512_add_pd(_mm512_mul_pd(near, right), _mm512_mul_pd(far, right3)),
                                  _mm512_add_pd(_mm512_mul_pd(near, left), _mm512_mul_pd(far, left3)),
                                  _mm512_add_pd(_mm512_mul_pd(near, down), _mm512_mul_pd(far, down3))};
            __m512d num = _mm512_setzero_pd();
            __m512d den = _mm512_setzero_pd();
            for (int k = 0; k < 4; ++k) {
                const __m512d weight = _mm512_mask_mul_pd(f[k], weighed, f[k], l[k]);
                num = _mm512_add_pd(num, _mm512_mul_pd(g[k], weight));
                den = _mm512_add_pd(den, weight);
            }
            out[part] = _mm512_cvtpd_ps(_mm512_div_pd(num, den));
            StoreEntries(written[part] + i, m, out[part]);
        }
        const __m512i pixel = Sites(m, lanes, at);
        __m256 n;
        if (relative) {
            // max(1, R + G + B): a whole number a float holds exactly.
            const __m512i mask = _mm512_set1_epi64(0xFFFF);
            const __m512i sum = _mm512_add_epi64(
                _mm512_add_epi64(_mm512_and_si512(pixel, mask), _mm512_and_si512(_mm512_srli_epi64(pixel, 16), mask)),
                _mm512_and_si512(_mm512_srli_epi64(pixel, 32), mask));
            n = _mm512_cvtepi64_ps(_mm512_max_epi64(sum, _mm512_set1_epi64(1)));
        } else {
            // C_R + C_B + 3 G, as the stored floats, within 0 .. 3 x 65535 (std::clamp: a value
            // that is not a number passes).
            const __m512d green = Channel(pixel, 1);
            const __m512d v = _mm512_add_pd(_mm512_add_pd(_mm512_cvtps_pd(out[0]), _mm512_cvtps_pd(out[1])),
                                            _mm512_mul_pd(_mm512_set1_pd(3), green));
            const __m512d zero = _mm512_setzero_pd();
            const __m512d top = _mm512_set1_pd(196605);
            const __m512d upper = Select(_mm512_cmp_pd_mask(top, v, _CMP_LT_OQ), top, v);
            n = _mm512_cvtpd_ps(Select(_mm512_cmp_pd_mask(v, zero, _CMP_LT_OQ), zero, upper));
        }
        StoreEntries(written[2] + i, m, n);
    }
}

namespace {

// R + G + B of the lanes' pixels, as 64-bit integers.
LG_DCB512 inline __m512i ColourSum(__m512i pixel)
{
    const __m512i mask = _mm512_set1_epi64(0xFFFF);
    return _mm512_add_epi64(
        _mm512_add_epi64(_mm512_and_si512(pixel, mask), _mm512_and_si512(_mm512_srli_epi64(pixel, 16), mask)),
        _mm512_and_si512(_mm512_srli_epi64(pixel, 32), mask));
}

// The estimate along a diagonal: 1.325 x near - 0.175 x far - 0.075 x (the two beside far).
LG_DCB512 inline __m512d Diagonal(__m512d near, __m512d far, __m512d sideA, __m512d sideB)
{
    const __m512d side = _mm512_set1_pd(0.075);
    return _mm512_sub_pd(_mm512_sub_pd(_mm512_sub_pd(_mm512_mul_pd(_mm512_set1_pd(1.325), near),
                                                     _mm512_mul_pd(_mm512_set1_pd(0.175), far)),
                                       _mm512_mul_pd(side, sideA)),
                         _mm512_mul_pd(side, sideB));
}

// Samples at the diagonal offsets -3, -1, 1, 3 of a row and a column.
struct sDiagonals {
    __m512d v[4][4];
    LG_DCB512 __m512d operator()(int dr, int dc) const { return v[(dr + 3) / 2][(dc + 3) / 2]; }
};

}  // namespace

LG_DCB512 void Dcb::MissingSiteChromaRow512(const uint16_t* image, const sChromaParts& chroma, int32_t w, int32_t r,
                                            int32_t first, int32_t sites, int own, bool relative)
{
    const int part = own == 0 ? 1 : 0;  // the other site colour's chroma
    const int missing = own == 0 ? 2 : 0;
    const __m512d one = _mm512_set1_pd(1);
    const __m512i zero = _mm512_setzero_si512();
    const sSitePlanes plane{chroma, r, first};
    static constexpr int kDiag[4][2] = {{-1, -1}, {-1, 1}, {1, -1}, {1, 1}};  // NW, NE, SW, SE
    // The planes' entries from the row's first site on, taken once for the row: the other
    // colour's chroma at the diagonal offsets -3, -1, 1 and 3 each way, the site's own.
    const float* diagonals[4][4];
    for (int dr = -3; dr <= 3; dr += 2) {
        for (int dc = -3; dc <= 3; dc += 2)
            diagonals[(dr + 3) / 2][(dc + 3) / 2] = plane(dr, dc, part);
    }
    float* const written = plane(0, 0, part);
    float* const normalisers = plane(0, 0, 2);
    const float* const ownChromas = plane(0, 0, 1 - part);
    for (int32_t i = 0; i < sites; i += 8) {
        const int32_t lanes = std::min(8, sites - i);
        const __mmask8 m = Dcb::FirstLanes8(lanes);
        const uint16_t* at = image + (int64_t(r) * w + first + 2 * int64_t(i)) * 4;
        const __m512i centre = Sites(m, lanes, at);
        const __m512i centreSum = ColourSum(centre);
        const __m512i centreWord = _mm512_srli_epi64(centre, 48);
        const __mmask8 centreSet = _mm512_test_epi64_mask(centreWord, centreWord);
        __m512i pixel[4];
        // Lanes whose five codes are all set or all clear take the measured difference; the
        // others the blend of the diagonals. Each is worked out only when some lane takes it.
        __m512i wordsSet = _mm512_maskz_mov_epi64(centreSet, _mm512_set1_epi64(1));
        for (int k = 0; k < 4; ++k) {
            pixel[k] = Sites(m, lanes, at + (int64_t(kDiag[k][0]) * w + kDiag[k][1]) * 4);
            const __m512i word = _mm512_srli_epi64(pixel[k], 48);
            wordsSet = _mm512_add_epi64(
                wordsSet, _mm512_maskz_mov_epi64(_mm512_test_epi64_mask(word, word), _mm512_set1_epi64(1)));
        }
        const __mmask8 uniform = _mm512_cmpeq_epi64_mask(wordsSet, zero) |
                                 _mm512_cmpeq_epi64_mask(wordsSet, _mm512_set1_epi64(5));
        __m512d blended = _mm512_setzero_pd();
        if ((m & __mmask8(~uniform)) != 0) {
            // The four differences' shares, whole numbers over the centre's R + G + B + 1: one
            // division for the four.
            const __m512d below = _mm512_add_pd(_mm512_cvtepi64_pd(centreSum), one);
            const __m512d belowInverse = Dcb::WholeInverse(below);
            __m512d e[4];
            __m512d sumE = _mm512_setzero_pd();
            for (int k = 0; k < 4; ++k) {
                const __m512i difference = _mm512_abs_epi64(_mm512_sub_epi64(centreSum, ColourSum(pixel[k])));
                e[k] = Dcb::WholeQuotient(_mm512_add_pd(_mm512_cvtepi64_pd(difference), one), below, belowInverse);
                sumE = _mm512_add_pd(sumE, e[k]);
            }
            __m512d l[4];
            __m512d sumL = _mm512_setzero_pd();
            for (int k = 0; k < 4; ++k) {
                const __m512i word = _mm512_srli_epi64(pixel[k], 48);
                // d where the centre's code is set, 1 - d else.
                const __m512i factor =
                    _mm512_mask_mov_epi64(_mm512_sub_epi64(_mm512_set1_epi64(1), word), centreSet, word);
                l[k] = _mm512_mul_pd(Dcb::Third(_mm512_sub_pd(one, _mm512_div_pd(e[k], sumE))),
                                     _mm512_cvtepi64_pd(factor));
                sumL = _mm512_add_pd(sumL, l[k]);
            }
            sDiagonals c;
            for (int j = 0; j < 4; ++j) {
                for (int k = 0; k < 4; ++k)
                    c.v[j][k] = Entries(m, diagonals[j][k] + i);
            }
            const __m512d weights[4] = {
                Smoothness(c(-1, -1), c(1, 1), c(-3, -3)), Smoothness(c(-1, 1), c(1, -1), c(-3, 3)),
                Smoothness3(c(1, -1), c(-1, 1), c(1, -1), c(3, 3), c(-1, 1), c(3, -3)),
                Smoothness3(c(1, 1), c(-1, -1), c(1, 1), c(3, -3), c(-1, -1), c(3, 3))};
            const __m512d g[4] = {Diagonal(c(-1, -1), c(-3, -3), c(-3, -1), c(-1, -3)),
                                  Diagonal(c(-1, 1), c(-3, 3), c(-3, 1), c(-1, 3)),
                                  Diagonal(c(1, -1), c(3, -3), c(3, -1), c(1, -3)),
                                  Diagonal(c(1, 1), c(3, 3), c(3, 1), c(1, 3))};
            const __mmask8 weighed = _mm512_cmp_pd_mask(sumL, _mm512_set1_pd(0.1), _CMP_GT_OQ);
            __m512d num = _mm512_setzero_pd();
            __m512d den = _mm512_setzero_pd();
            for (int k = 0; k < 4; ++k) {
                const __m512d weight = _mm512_mask_mul_pd(weights[k], weighed, weights[k], l[k]);
                num = _mm512_add_pd(num, _mm512_mul_pd(g[k], weight));
                den = _mm512_add_pd(den, weight);
            }
            // std::max(1e-6, den): den only where it is above.
            const __m512d least = _mm512_set1_pd(1e-6);
            blended = _mm512_div_pd(num, Select(_mm512_cmp_pd_mask(least, den, _CMP_LT_OQ), den, least));
        }
        const __m512d n = _mm512_cvtepi64_pd(_mm512_max_epi64(centreSum, _mm512_set1_epi64(1)));
        const __m512d green = Channel(centre, 1);
        __m512d measured = _mm512_sub_pd(Channel(centre, missing), green);
        if (relative && (m & uniform) != 0)
            measured = _mm512_div_pd(measured, n);
        const __m256 value = _mm512_cvtpd_ps(Select(uniform, measured, blended));
        StoreEntries(written + i, m, value);
        __m256 normaliser;
        if (relative) {
            normaliser = _mm512_cvtpd_ps(n);
        } else {
            const __m512d ownChroma = Entries(m, ownChromas + i);
            const __m512d fresh = _mm512_cvtps_pd(value);
            const __m512d v = _mm512_add_pd(part == 0 ? _mm512_add_pd(fresh, ownChroma) : _mm512_add_pd(ownChroma, fresh),
                                            _mm512_mul_pd(_mm512_set1_pd(3), green));
            const __m512d top = _mm512_set1_pd(196605);
            const __m512d upper = Select(_mm512_cmp_pd_mask(top, v, _CMP_LT_OQ), top, v);
            normaliser = _mm512_cvtpd_ps(Select(_mm512_cmp_pd_mask(v, _mm512_setzero_pd(), _CMP_LT_OQ),
                                                _mm512_setzero_pd(), upper));
        }
        StoreEntries(normalisers + i, m, normaliser);
    }
}

LG_DCB512 void Dcb::MeasuredChromaRow512(const uint16_t* image, const sChromaParts& chroma, int32_t w, int32_t r,
                                         int32_t first, int32_t sites, int own, bool relative)
{
    const int part = own == 0 ? 0 : 1;
    const sSitePlanes plane{chroma, r, first};
    float* const written = plane(0, 0, part);
    float* const normalisers = plane(0, 0, 2);
    for (int32_t i = 0; i < sites; i += 8) {
        const int32_t lanes = std::min(8, sites - i);
        const __mmask8 m = Dcb::FirstLanes8(lanes);
        const __m512i pixel = Sites(m, lanes, image + (int64_t(r) * w + first + 2 * int64_t(i)) * 4);
        // max(1, R + G + B), a whole number a float holds exactly.
        const __m512d n = _mm512_cvtepi64_pd(_mm512_max_epi64(ColourSum(pixel), _mm512_set1_epi64(1)));
        const __m512d difference = _mm512_sub_pd(Channel(pixel, own), Channel(pixel, 1));
        const __m512d value = relative ? _mm512_div_pd(difference, n) : difference;
        StoreEntries(written + i, m, _mm512_cvtpd_ps(value));
        StoreEntries(normalisers + i, m, _mm512_cvtpd_ps(n));
    }
}
