// The gradient images' AVX-512 rows: the second gradient and the low-pass written over the
// two-float map they take, and the Bayer, direction-penalty and diagonal maps straight from
// the work image. Each lane computes what the plain code computes for its value, with the
// same double operations in the same order (a division stays a division, a root a root: both
// are correctly rounded in vector code as well), and this file is compiled without
// contraction. The last lanes of a row are masked, their loads as well, so that nothing
// outside the row is read or written. Callers reach this file only through
// Dcb::CandidateVectorWidth.

#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"
#include "processing/demosaic_dcb/DcbLanes512.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#define LG_GRAD512 __attribute__((target("avx2,avx512f,avx512bw,avx512dq")))

namespace {


// Eight floats as doubles, and back (only the processor features the callers check: no
// 256-bit masked forms).
LG_GRAD512 inline __m512d LoadFloats(__mmask8 m, const float* at)
{
    return _mm512_cvtps_pd(_mm512_castps512_ps256(_mm512_maskz_loadu_ps(__mmask16(m), at)));
}
LG_GRAD512 inline void StoreFloats(__mmask8 m, float* at, __m512d v)
{
    _mm512_mask_storeu_ps(at, __mmask16(m), _mm512_castps256_ps512(_mm512_cvtpd_ps(v)));
}

}  // namespace

LG_GRAD512 void Dcb::SecondGradientInPlace512(float* map, int32_t w, int32_t h)
{
    const int64_t n = int64_t(w) * 2;
    // Rows from the bottom up and each row from the right: every value read (the entry
    // itself, the one a row above, the one a pixel to the left) is still the input's when
    // it is read, since only entries below or to the right have been written by then.
    const __mmask16 verticalLanes = 0x5555;  // channel 0 steps down a row, channel 1 along it
    for (int32_t r = h - 1; r >= 1; --r) {
        float* row = map + int64_t(r) * n;
        const float* above = row - n;
        const int64_t vectors = (n - 2 + 15) / 16;
        for (int64_t k = vectors - 1; k >= 0; --k) {
            const int64_t i = 2 + k * 16;
            const __mmask16 m = Dcb::FirstLanes16(n - i);
            const __m512 own = _mm512_maskz_loadu_ps(m, row + i);
            const __m512 left = _mm512_maskz_loadu_ps(m, row + i - 2);
            const __m512 up = _mm512_maskz_loadu_ps(m, above + i);
            const __m512 from = _mm512_mask_blend_ps(verticalLanes, left, up);
            _mm512_mask_storeu_ps(row + i, m, _mm512_sub_ps(own, from));
        }
        row[0] = 0;
        row[1] = 0;
    }
    std::memset(map, 0, size_t(n) * sizeof(float));
}

LG_GRAD512 void Dcb::ColumnAbsSumRows512(const float* const* rows, int32_t count, double* sums, int64_t n)
{
    for (int64_t i = 0; i < n; i += 8) {
        const __mmask8 m = Dcb::FirstLanes8(n - i);
        __m512d s = _mm512_abs_pd(LoadFloats(m, rows[0] + i));
        for (int32_t k = 1; k < count; ++k)
            s = _mm512_add_pd(s, _mm512_abs_pd(LoadFloats(m, rows[k] + i)));
        _mm512_mask_storeu_pd(sums + i, m, s);
    }
}

LG_GRAD512 void Dcb::WindowMeanRow512(const double* sums, float* out, int64_t n, int32_t half, double count)
{
    const int64_t first = std::min(n, 2 * int64_t(half));
    const int64_t end = std::max(first, n - 2 * int64_t(half));
    const __m512d divisor = _mm512_set1_pd(count);
    for (int64_t i = first; i < end; i += 8) {
        const __mmask8 m = Dcb::FirstLanes8(end - i);
        __m512d s = _mm512_setzero_pd();
        for (int32_t j = -half; j <= half; ++j)
            s = _mm512_add_pd(s, _mm512_maskz_loadu_pd(m, sums + i + 2 * j));
        StoreFloats(m, out + i, _mm512_div_pd(s, divisor));
    }
    // The entries whose window does not fit the row.
    std::fill(out, out + first, 0.0f);
    std::fill(out + end, out + n, 0.0f);
}

namespace {

// The normalised difference nd(a, b) = (a - b) / sqrt(a + b) of NormDiff, 0 where the root is
// not above 0 (there the quotient is not computed).
LG_GRAD512 inline __m512d NormDiffs(__m512d a, __m512d b)
{
    const __m512d root = _mm512_sqrt_pd(_mm512_add_pd(a, b));
    const __mmask8 positive = _mm512_cmp_pd_mask(root, _mm512_setzero_pd(), _CMP_GT_OQ);
    return _mm512_maskz_div_pd(positive, _mm512_sub_pd(a, b), root);
}

// NormDiffs' values as the maps store them, rounded to float, with the divider only where a
// lane's float is in doubt; for a and b each 0 or in 2^-40 .. 2^40, as every caller's are
// (samples, and estimates of at least a sample over 6 x 65535 + 1 and at most 65535 times that).
//
// With s = a + b and d = a - b (the same doubles as there), the root's inverse comes from the
// processor's estimate y0 (relative error below 2^-14): h = 1 - (s y0) y0 (one fused rounding)
// gives 1 / sqrt(s) = y0 (1 - h)^(-1/2) = y0 (1 + h/2 + 3h^2/8 + ...), and with |h| < 2^-13 the
// terms left out stay below 5|h|^3/16 < 2^-40.6. With the roundings of h, the sum and q = d y,
// q lies within 2^-40.5 of d / sqrt(s), and NormDiffs' RN(d / RN(sqrt(s))) within 2^-51.9 of it:
// the two differ by less than 2^12.6 units in the last place of q's binade. Between the floats
// of that binade the halfway points are the doubles whose low 29 bits are 2^28, and those of the
// binades beside it lie at least 2^27 such units away. In the domain above a nonzero |q| lies
// in 2^-113 .. 2^21, where floats are normal. So where q's low 29 bits lie more than
// kFloatMargin = 2^15 from 2^28, no halfway point lies between the two and both round to the
// same float (zeros of d give zeros of d's sign either way, s of 0 gives +0 in both). A vector
// with any other lane, about one in a thousand, takes NormDiffs itself.
constexpr int64_t kFloatMargin = int64_t(1) << 15;

LG_GRAD512 inline __m512d NormDiffsForFloats(__m512d a, __m512d b)
{
    const __m512d s = _mm512_add_pd(a, b);
    const __mmask8 positive = _mm512_cmp_pd_mask(s, _mm512_setzero_pd(), _CMP_GT_OQ);
    const __m512d y0 = _mm512_rsqrt14_pd(s);
    const __m512d h = _mm512_fnmadd_pd(_mm512_mul_pd(s, y0), y0, _mm512_set1_pd(1));
    const __m512d series = _mm512_fmadd_pd(h, _mm512_set1_pd(3.0 / 8), _mm512_set1_pd(0.5));
    const __m512d y = _mm512_fmadd_pd(_mm512_mul_pd(y0, h), series, y0);
    const __m512d q = _mm512_maskz_mul_pd(positive, _mm512_sub_pd(a, b), y);
    const __m512i low = _mm512_and_si512(_mm512_castpd_si512(q), _mm512_set1_epi64(0x1FFFFFFF));
    const __m512i apart = _mm512_abs_epi64(_mm512_sub_epi64(low, _mm512_set1_epi64(int64_t(1) << 28)));
    if (_mm512_mask_cmple_epi64_mask(positive, apart, _mm512_set1_epi64(kFloatMargin)) == 0)
        return q;
    return NormDiffs(a, b);
}

}  // namespace

LG_GRAD512 void Dcb::NormDiffFloatRow512(const double* a, const double* b, float* out, int64_t n)
{
    for (int64_t i = 0; i < n; i += 8) {
        const __mmask8 m = Dcb::FirstLanes8(n - i);
        const __m512d q = NormDiffsForFloats(_mm512_maskz_loadu_pd(m, a + i), _mm512_maskz_loadu_pd(m, b + i));
        _mm512_mask_storeu_ps(out + i, __mmask16(m), _mm512_castps256_ps512(_mm512_cvtpd_ps(q)));
    }
}

namespace {

// The samples of eight pixels (one to a 64-bit lane) in the channels `shifts` (16 bits a
// channel) selects lane by lane, as doubles.
LG_GRAD512 inline __m512d Samples(__mmask8 m, const uint16_t* pixel, __m512i shifts)
{
    const __m512i x = _mm512_maskz_loadu_epi64(m, pixel);
    return _mm512_cvtepi64_pd(_mm512_and_si512(_mm512_srlv_epi64(x, shifts), _mm512_set1_epi64(0xFFFF)));
}

// Each lane's shift to the sample of the colour at (r, column + lane).
LG_GRAD512 inline __m512i ColourShifts(int32_t r, int32_t column)
{
    alignas(64) int64_t shifts[8];
    for (int j = 0; j < 8; ++j)
        shifts[j] = 16 * CDcbInterpolation::ColorAt(r, column + j);
    return _mm512_load_si512(shifts);
}

// Two maps' values of eight pixels, as the map stores them (a pixel's pair together).
LG_GRAD512 inline void StorePairs(float* at, int32_t lanes, __m512d first, __m512d second)
{
    const __m512i order = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512 pairs = _mm512_permutex2var_ps(_mm512_castps256_ps512(_mm512_cvtpd_ps(first)), order,
                                                _mm512_castps256_ps512(_mm512_cvtpd_ps(second)));
    _mm512_mask_storeu_ps(at, Dcb::FirstLanes16(2 * int64_t(lanes)), pairs);
}

}  // namespace

LG_GRAD512 void Dcb::BayerGradientRows512(const uint16_t* image, int32_t w, int32_t h, float* map)
{
    const int64_t row = int64_t(w) * 4;
    for (int32_t r = 1; r <= h - 2; ++r) {
        // Vectors start at columns 1, 9, ..: each lane's column parity is the same in every
        // vector of the row.
        const __m512i horizontal = ColourShifts(r, 2);
        const __m512i vertical = ColourShifts(r + 1, 1);
        for (int32_t c = 1; c <= w - 2; c += 8) {
            const int32_t lanes = std::min(8, w - 1 - c);
            const __mmask8 m = Dcb::FirstLanes8(lanes);
            const uint16_t* at = image + (int64_t(r) * w + c) * 4;
            const __m512d hor = NormDiffsForFloats(Samples(m, at + 4, horizontal), Samples(m, at - 4, horizontal));
            const __m512d ver = NormDiffsForFloats(Samples(m, at + row, vertical), Samples(m, at - row, vertical));
            StorePairs(map + (int64_t(r) * w + c) * 2, lanes, hor, ver);
        }
    }
}

namespace {

// The own samples of the rows a window reads, as doubles, each row converted once: row y in
// slot y % 8, split by column parity (column 2 i + p at [p][i]), so that the samples of eight
// pixels two columns apart are eight adjacent doubles. The samples are whole numbers below
// 2^16, exact in double: a site reads the same double as converting its sample there would give.
class COwnRows {
public:
    static constexpr int kSlots = 8;
    // The ring for rows of w pixels with rows 0 .. first - 1 converted; false when it cannot be
    // allocated (nothing else is done then).
    LG_GRAD512 bool Start(const uint16_t* image, int32_t w, int32_t first)
    {
        fStride = (int64_t(w) + 15) / 16 * 8 + 8;
        fValues.reset(new (std::nothrow) double[size_t(kSlots * 2 * fStride)]());
        if (fValues == nullptr)
            return false;
        for (int32_t y = 0; y < first; ++y)
            Convert(image, w, y);
        return true;
    }
    // Converts row y of the image into its slot.
    LG_GRAD512 void Convert(const uint16_t* image, int32_t w, int32_t y)
    {
        const uint16_t* row = image + int64_t(y) * w * 4;
        double* even = Row(y, 0);
        double* odd = Row(y, 1);
        const __m128i evenShift = _mm_cvtsi32_si128(16 * CDcbInterpolation::ColorAt(y, 0));
        const __m128i oddShift = _mm_cvtsi32_si128(16 * CDcbInterpolation::ColorAt(y, 1));
        const __m512i evens = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14);
        const __m512i odds = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
        const __m512i sample = _mm512_set1_epi64(0xFFFF);
        for (int32_t c = 0; c < w; c += 16) {
            // Pixels past the row are not read; their entries hold 0.
            const __m512i a = _mm512_maskz_loadu_epi64(Dcb::FirstLanes8(w - c), row + int64_t(c) * 4);
            const __m512i b = _mm512_maskz_loadu_epi64(Dcb::FirstLanes8(w - c - 8), row + int64_t(c) * 4 + 32);
            const __m512i e =
                _mm512_and_si512(_mm512_srl_epi64(_mm512_permutex2var_epi64(a, evens, b), evenShift), sample);
            const __m512i o =
                _mm512_and_si512(_mm512_srl_epi64(_mm512_permutex2var_epi64(a, odds, b), oddShift), sample);
            _mm512_storeu_pd(even + c / 2, _mm512_cvtepi64_pd(e));
            _mm512_storeu_pd(odd + c / 2, _mm512_cvtepi64_pd(o));
        }
    }
    // The converted samples of row y's columns of parity p, [i] for column 2 i + p.
    LG_GRAD512 double* Row(int32_t y, int p) const { return fValues.get() + ((y & (kSlots - 1)) * 2 + p) * fStride; }
    // The entries of each of those rows.
    LG_GRAD512 int64_t Entries() const { return fStride; }

private:
    std::unique_ptr<double[]> fValues;
    int64_t fStride = 0;
};

// The ring rows r - kAbove .. r + kBelow of one row of sites, both parities, looked up once a
// row: the steps then form their operands' addresses from these alone (the map's stores could
// otherwise, for all the compiler knows, change the ring's pointer and stride between loads).
template <int kAbove, int kBelow>
struct sRowWindow {
    LG_GRAD512 sRowWindow(const COwnRows& rows, int32_t r)
    {
        for (int32_t d = -kAbove; d <= kBelow; ++d) {
            row[d + kAbove][0] = rows.Row(r + d, 0);
            row[d + kAbove][1] = rows.Row(r + d, 1);
        }
    }
    const double* row[kAbove + kBelow + 1][2];
};

// The maps whose sites differ by colour go sixteen pixels a step, as the eight pixels of each
// column parity: within a row those are all one colour, so every lane of a vector follows the
// same rule, and each operand is the own samples of eight pixels two columns apart.
template <int kAbove, int kBelow>
class CParityStep {
public:
    LG_GRAD512 CParityStep(const sRowWindow<kAbove, kBelow>& window, int32_t base, int32_t pixels)
        : fWindow(window), fBase(base), fPixels(std::min(16, pixels)),
          fLanes{Dcb::FirstLanes8(Count(0)), Dcb::FirstLanes8(Count(1))}
    {
    }
    // The lanes of parity s (columns base + s + 2 j) inside the step, their count and mask.
    LG_GRAD512 int32_t Count(int s) const { return std::max(0, (fPixels - s + 1) / 2); }
    LG_GRAD512 __mmask8 Lanes(int s) const { return fLanes[s]; }
    // [j] = the own sample of pixel (r + dr, base + s + 2 j + dc), as a double; lanes past the
    // step's pixels read nothing and hold 0.
    LG_GRAD512 __m512d Own(int32_t dr, int s, int32_t dc) const
    {
        const int32_t column = fBase + s + dc;
        return _mm512_maskz_loadu_pd(fLanes[s], fWindow.row[dr + kAbove][column & 1] + (column >> 1));
    }
    // The two channels of each parity's lanes into the map, a pixel's pair together.
    LG_GRAD512 void Store(float* map, int64_t rowStart, const __m512d (&value)[2][2]) const
    {
        const __m512i order = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
        __m512 pairs[2];
        for (int s = 0; s < 2; ++s) {
            pairs[s] = _mm512_permutex2var_ps(_mm512_castps256_ps512(_mm512_cvtpd_ps(value[s][0])), order,
                                              _mm512_castps256_ps512(_mm512_cvtpd_ps(value[s][1])));
        }
        const __m512i even = _mm512_castps_si512(pairs[0]);
        const __m512i odd = _mm512_castps_si512(pairs[1]);
        const __m512i low = _mm512_permutex2var_epi64(even, _mm512_setr_epi64(0, 8, 1, 9, 2, 10, 3, 11), odd);
        const __m512i high = _mm512_permutex2var_epi64(even, _mm512_setr_epi64(4, 12, 5, 13, 6, 14, 7, 15), odd);
        float* at = map + (rowStart + fBase) * 2;
        _mm512_mask_storeu_ps(at, Dcb::FirstLanes16(2 * int64_t(std::min(fPixels, 8))), _mm512_castsi512_ps(low));
        if (fPixels > 8)
            _mm512_mask_storeu_ps(at + 16, Dcb::FirstLanes16(2 * int64_t(fPixels - 8)), _mm512_castsi512_ps(high));
    }

private:
    const sRowWindow<kAbove, kBelow>& fWindow;
    int32_t fBase;
    int32_t fPixels;
    __mmask8 fLanes[2];
};

// a (n + 1) / (d + 1) of the estimates, n and d integer sums (exact in double): the product
// and the quotient are rounded as in the plain code.
LG_GRAD512 inline __m512d Estimate(__m512d a, __m512d n, __m512d d)
{
    const __m512d one = _mm512_set1_pd(1);
    return _mm512_div_pd(_mm512_mul_pd(a, _mm512_add_pd(n, one)), _mm512_add_pd(d, one));
}

LG_GRAD512 inline __m512d Add(__m512d a, __m512d b) { return _mm512_add_pd(a, b); }
LG_GRAD512 inline __m512d Add(__m512d a, __m512d b, __m512d c) { return _mm512_add_pd(_mm512_add_pd(a, b), c); }

}  // namespace

LG_GRAD512 bool Dcb::GradientMapRows512(const uint16_t* image, int32_t w, int32_t h, float* map)
{
    // Rows r - 3 .. r + 2 are read.
    COwnRows rows;
    if (h < 7 || w < 7)
        return true;
    // Each site's sums of three samples two apart: along the row (columns c - 2, c, c + 2) and
    // down its column (rows r - 2, r, r + 2). The site's other rule reads the same sums about
    // column c - 1, those of the other parity's site on its left, and about row r - 1, those of
    // the row above, kept here for one row: [row parity][site parity][lane]. Sums of whole
    // samples are exact in any order, so each is the double the site's own sum would give.
    if (!rows.Start(image, w, 5))
        return false;
    const int64_t lanes = rows.Entries();
    std::unique_ptr<double[]> columnSums(new (std::nothrow) double[size_t(4 * lanes)]);
    if (columnSums == nullptr)
        return false;
    for (int32_t r = 3; r <= h - 4; ++r) {
        rows.Convert(image, w, r + 2);
        const sRowWindow<3, 2> window(rows, r);
        double* const below[2] = {columnSums.get() + (r & 1) * 2 * lanes, columnSums.get() + ((r & 1) * 2 + 1) * lanes};
        const double* const above[2] = {columnSums.get() + ((r - 1) & 1) * 2 * lanes,
                                        columnSums.get() + (((r - 1) & 1) * 2 + 1) * lanes};
        __m512d acrossBefore = _mm512_setzero_pd();  // the odd sites' row sums of the step before
        for (int32_t base = 3; base <= w - 4; base += 16) {
            const CParityStep step(window, base, w - 3 - base);
            __m512d x[2], across[2], down[2], downAbove[2];
            for (int s = 0; s < 2; ++s) {
                auto own = [&](int32_t dr, int32_t dc) LG_GRAD512 { return step.Own(dr, s, dc); };
                x[s] = own(0, 0);
                across[s] = Add(x[s], own(0, -2), own(0, 2));
                down[s] = Add(x[s], own(-2, 0), own(2, 0));
                const int64_t lane = (base + s) >> 1;
                downAbove[s] = r == 3 ? Add(own(-3, 0), own(-1, 0), own(1, 0))
                                      : _mm512_maskz_loadu_pd(step.Lanes(s), above[s] + lane);
                _mm512_mask_storeu_pd(below[s] + lane, step.Lanes(s), down[s]);
            }
            // Column c - 1 of an even site is the odd site one lane before, of an odd site the
            // even site of the same lane.
            const __m512d acrossLeft[2] = {
                base == 3 ? Add(step.Own(0, 0, -3), step.Own(0, 0, -1), step.Own(0, 0, 1))
                          : _mm512_castsi512_pd(
                                _mm512_alignr_epi64(_mm512_castpd_si512(across[1]), _mm512_castpd_si512(acrossBefore), 7)),
                across[0]};
            acrossBefore = across[1];
            __m512d value[2][2];  // [parity][0 horizontal, 1 vertical]
            for (int s = 0; s < 2; ++s) {
                const __m512d up = step.Own(-1, s, 0);
                const __m512d left = step.Own(0, s, -1);
                if (CDcbInterpolation::ColorAt(r, base + s) == 1) {
                    // A green site: the neighbours' colour predicted from the greens beside them.
                    const __m512d estV = Estimate(up, down[s], downAbove[s]);
                    const __m512d estH = Estimate(left, across[s], acrossLeft[s]);
                    value[s][0] = NormDiffsForFloats(x[s], estH);
                    value[s][1] = NormDiffsForFloats(x[s], estV);
                } else {
                    const __m512d estV = Estimate(x[s], downAbove[s], down[s]);
                    const __m512d estH = Estimate(x[s], acrossLeft[s], across[s]);
                    value[s][0] = NormDiffsForFloats(estH, left);
                    value[s][1] = NormDiffsForFloats(estV, up);
                }
            }
            step.Store(map, int64_t(r) * w, value);
        }
    }
    return true;
}

LG_GRAD512 bool Dcb::DiagonalGradientRows512(const uint16_t* image, int32_t w, int32_t h, float* map)
{
    const __m512d three = _mm512_set1_pd(3), two = _mm512_set1_pd(2);
    // Rows r - 2 .. r + 2 are read.
    COwnRows rows;
    if (h < 5 || w < 5)
        return true;
    if (!rows.Start(image, w, 4))
        return false;
    for (int32_t r = 2; r <= h - 3; ++r) {
        rows.Convert(image, w, r + 2);
        const sRowWindow<2, 2> window(rows, r);
        for (int32_t base = 2; base <= w - 3; base += 16) {
            const CParityStep step(window, base, w - 2 - base);
            __m512d value[2][2];  // [parity][0 rising, 1 falling]
            for (int s = 0; s < 2; ++s) {
                auto own = [&](int32_t dr, int32_t dc) LG_GRAD512 { return step.Own(dr, s, dc); };
                const __m512d x = own(0, 0);
                const __m512d upLeft = own(-1, -1);
                const __m512d upRight = own(-1, 1);
                if (CDcbInterpolation::ColorAt(r, base + s) == 1) {
                    value[s][0] = NormDiffsForFloats(x, upRight);
                    value[s][1] = NormDiffsForFloats(x, upLeft);
                    continue;
                }
                // The other colour on each diagonal predicted from the site's own colour along
                // it: x (3 (sum) + 1) / (2 (sum) + 1), every factor and sum exact.
                const __m512d one = _mm512_set1_pd(1);
                const __m512d n1 = Add(_mm512_mul_pd(three, Add(own(1, 1), upLeft)), one);
                const __m512d d1 = Add(_mm512_mul_pd(two, Add(own(-2, -2), x, own(2, 2))), one);
                const __m512d n0 = Add(_mm512_mul_pd(three, Add(own(1, -1), upRight)), one);
                const __m512d d0 = Add(_mm512_mul_pd(two, Add(x, own(2, -2), own(-2, 2))), one);
                const __m512d est1 = _mm512_div_pd(_mm512_mul_pd(x, n1), d1);
                const __m512d est0 = _mm512_div_pd(_mm512_mul_pd(x, n0), d0);
                value[s][0] = NormDiffsForFloats(est0, upRight);
                value[s][1] = NormDiffsForFloats(est1, upLeft);
            }
            step.Store(map, int64_t(r) * w, value);
        }
    }
    return true;
}
