#include "processing/demosaic_interp/LinearDecimationInterpolate.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"
#include "core/image/IIRFilter.h"
#include "core/image/RowFilters.h"

#include "core/foundation/Avx512Intrinsics.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

// Only the functions marked LG_AVX2 use AVX2 instructions; they run when the processor has
// them and vector code is allowed.
#define LG_AVX2 __attribute__((target("avx2")))
#define LG_AVX2_INLINE inline __attribute__((target("avx2"), always_inline))
// The cells' 512-bit form, under the same condition and where the processor has AVX-512.
#define LG_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512dq,avx512vl")))
#define LG_AVX512_INLINE inline __attribute__((target("avx2,avx512f,avx512bw,avx512dq,avx512vl"), always_inline))

namespace {

int32_t HalfRounded(int32_t v)
{
    const int32_t h = std::max(v, 0) / 2;
    return (h + 7) / 8 * 8;
}

/// A plane, zero-filled unless cleared is false, or null when it cannot be allocated (IsValid
/// reports it).
template <class T>
CLinearDecimationInterpolate::tPlane<T> NewPlane(size_t n, bool cleared)
{
    return planeblocks::NewPlane<T>(n, cleared);
}

bool UseVectorKernels()
{
    return ProcessorHasAvx2() && VectorCodeAllowed();
}

/// Luminance S >> 2 and the differences ((X - G) 32768) / (S + 1), S = R + 2G + B. Since
/// |X - G| <= S the quotients' magnitudes are below 2^15, with a numerator below 2^31: the
/// truncated double quotient is the integer one.
inline void StoreCell(int32_t R, int32_t G, int32_t B, uint16_t& lum, int16_t& cr, int16_t& cb)
{
    const int32_t S = R + 2 * G + B;
    lum = uint16_t(S >> 2);
    const double d = double(S + 1);
    cr = int16_t(int32_t(double((R - G) * 32768) / d));
    cb = int16_t(int32_t(double((B - G) * 32768) / d));
}

/// The cell of an interior row whose neighbours lie inside the tile: rm, r0, r1 and r2 are the
/// tile rows 2i - 1 .. 2i + 2.
inline void InsideCell(const uint16_t* rm, const uint16_t* r0, const uint16_t* r1, const uint16_t* r2, int32_t j,
                       uint16_t* lum, int16_t* cr, int16_t* cb)
{
    const int32_t x = 2 * j;
    const int32_t R = (r0[x + 2] + r2[x] + 2 * r0[x]) >> 2;
    const int32_t B = (r1[x - 1] + rm[x + 1] + 2 * r1[x + 1]) >> 2;
    const int32_t G = (((r0[x - 1] + r2[x + 1] + 2 * r0[x + 1]) >> 2) + ((r1[x + 2] + rm[x] + 2 * r1[x]) >> 2)) >> 1;
    StoreCell(R, G, B, lum[j], cr[j], cb[j]);
}

// The cells eight a step in AVX2.
#pragma GCC push_options
#pragma GCC target("avx2")
namespace cells8 {
using tVector = __m256i;
using tFloats = __m256;
constexpr int32_t kCells = 8;
inline tVector Pairs(const uint16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline tVector And(tVector a, tVector b) { return _mm256_and_si256(a, b); }
template <int N>
inline tVector Srli(tVector a)
{
    return _mm256_srli_epi32(a, N);
}
template <int N>
inline tVector Slli(tVector a)
{
    return _mm256_slli_epi32(a, N);
}
inline tVector Add(tVector a, tVector b) { return _mm256_add_epi32(a, b); }
inline tVector Sub(tVector a, tVector b) { return _mm256_sub_epi32(a, b); }
inline tVector Set1(int32_t v) { return _mm256_set1_epi32(v); }
inline tFloats Inverse(tVector d) { return _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_cvtepi32_ps(d)); }
inline void StoreLuminance(uint16_t* p, tVector v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                     _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}
/// The truncated quotients of eight 32-bit lanes by d (1 <= d < 2^18, |numerator| < 2^31, the
/// quotients below 2^15 in magnitude), packed to 16 bits; inverse is 1 / d in floats. The float
/// estimate |numerator| x inverse lies within 2^15 x 3 x 2^-24 < 1 of the exact quotient, so
/// its truncation t is the truncated quotient q or one off; the remainder |numerator| - t d
/// (exact in 32 bits, which it lies far within, even where t d itself wraps) moves t to q. That
/// is the truncated double quotient the plain cells take.
inline __m128i Quotients(__m256i numerator, __m256i d, __m256 inverse)
{
    const __m256i a = _mm256_abs_epi32(numerator);
    __m256i t = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(a), inverse));
    const __m256i r = _mm256_sub_epi32(a, _mm256_mullo_epi32(t, d));
    // t + 1 where r >= d, t - 1 where r < 0 (the masks are -1).
    t = _mm256_sub_epi32(t, _mm256_cmpgt_epi32(r, _mm256_sub_epi32(d, _mm256_set1_epi32(1))));
    t = _mm256_add_epi32(t, _mm256_cmpgt_epi32(_mm256_setzero_si256(), r));
    const __m256i q = _mm256_sign_epi32(t, numerator);
    return _mm_packs_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
}

inline void StoreQuotients(int16_t* p, tVector numerator, tVector d, tFloats inverse)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), Quotients(numerator, d, inverse));
}
#include "processing/demosaic_interp/LinearDecimationCells.inc"
}  // namespace cells8
#pragma GCC pop_options

// The cells sixteen a step in AVX-512: the same lane operations at twice the width.
#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512bw,avx512dq,avx512vl")
namespace cells16 {
using tVector = __m512i;
using tFloats = __m512;
constexpr int32_t kCells = 16;
inline tVector Pairs(const uint16_t* p) { return _mm512_loadu_si512(p); }
inline tVector And(tVector a, tVector b) { return _mm512_and_si512(a, b); }
template <int N>
inline tVector Srli(tVector a)
{
    return _mm512_srli_epi32(a, N);
}
template <int N>
inline tVector Slli(tVector a)
{
    return _mm512_slli_epi32(a, N);
}
inline tVector Add(tVector a, tVector b) { return _mm512_add_epi32(a, b); }
inline tVector Sub(tVector a, tVector b) { return _mm512_sub_epi32(a, b); }
inline tVector Set1(int32_t v) { return _mm512_set1_epi32(v); }
inline tFloats Inverse(tVector d) { return _mm512_div_ps(_mm512_set1_ps(1.0f), _mm512_cvtepi32_ps(d)); }
/// S >> 2 lies in 0..65535: the unsigned narrowing is the pack's.
inline void StoreLuminance(uint16_t* p, tVector v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_cvtusepi32_epi16(v));
}
/// Quotients at sixteen lanes: the same float estimate and remainder steps lane for lane, the
/// sign of the numerator given by a masked negation (a zero numerator has the quotient 0 either
/// way) and the narrowing, which keeps the lane order, saturating as the pack does.
inline __m256i Quotients(__m512i numerator, __m512i d, __m512 inverse)
{
    const __m512i zero = _mm512_setzero_si512(), one = _mm512_set1_epi32(1);
    const __m512i a = _mm512_abs_epi32(numerator);
    __m512i t = _mm512_cvttps_epi32(_mm512_mul_ps(_mm512_cvtepi32_ps(a), inverse));
    const __m512i r = _mm512_sub_epi32(a, _mm512_mullo_epi32(t, d));
    t = _mm512_mask_add_epi32(t, _mm512_cmpge_epi32_mask(r, d), t, one);
    t = _mm512_mask_sub_epi32(t, _mm512_cmplt_epi32_mask(r, zero), t, one);
    const __m512i q = _mm512_mask_sub_epi32(t, _mm512_cmplt_epi32_mask(numerator, zero), zero, t);
    return _mm512_cvtsepi32_epi16(q);
}

inline void StoreQuotients(int16_t* p, tVector numerator, tVector d, tFloats inverse)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), Quotients(numerator, d, inverse));
}
#include "processing/demosaic_interp/LinearDecimationCells.inc"
}  // namespace cells16
#pragma GCC pop_options

/// Inside cells [j, end) of one interior row.
void InsideCells(const uint16_t* rm, const uint16_t* r0, const uint16_t* r1, const uint16_t* r2, int32_t j,
                 int32_t end, uint16_t* lum, int16_t* cr, int16_t* cb, bool vector)
{
    if (vector && ProcessorHasAvx512())
        j = cells16::InsideCells(rm, r0, r1, r2, j, end, lum, cr, cb);
    if (vector)
        j = cells8::InsideCells(rm, r0, r1, r2, j, end, lum, cr, cb);
    for (; j < end; ++j)
        InsideCell(rm, r0, r1, r2, j, lum, cr, cb);
}

/// The median of three in the signed order: the sign flip that RowFilters' unsigned median
/// works on preserves the order, so this is its result flipped back.
inline int16_t Median3Signed(int16_t a, int16_t b, int16_t c)
{
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

LG_AVX2_INLINE __m256i Median3Avx2(__m256i a, __m256i b, __m256i c)
{
    return _mm256_max_epi16(_mm256_min_epi16(a, b), _mm256_min_epi16(_mm256_max_epi16(a, b), c));
}

/// The medians of (x - 1, x, x + 1) of sixteen columns of a row.
LG_AVX2_INLINE __m256i RowMedians(const int16_t* p)
{
    return Median3Avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 1)),
                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1)));
}

LG_AVX2 int32_t MedianRowAvx2(const int16_t* up, const int16_t* mid, const int16_t* down, int16_t* out, int32_t x,
                              int32_t end)
{
    for (; x + 16 <= end; x += 16)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                            Median3Avx2(RowMedians(up + x), RowMedians(mid + x), RowMedians(down + x)));
    return x;
}

/// out[x] for x in [x, end): the median of the medians of (x - 1, x, x + 1) in the rows up, mid
/// and down, as FilterRow3x3 gives it inside a row.
void MedianRow(const int16_t* up, const int16_t* mid, const int16_t* down, int16_t* out, int32_t x, int32_t end,
               bool vector)
{
    if (vector)
        x = MedianRowAvx2(up, mid, down, out, x, end);
    for (; x < end; ++x)
        out[x] = Median3Signed(Median3Signed(up[x - 1], up[x], up[x + 1]),
                               Median3Signed(mid[x - 1], mid[x], mid[x + 1]),
                               Median3Signed(down[x - 1], down[x], down[x + 1]));
}

LG_AVX2_INLINE __m256i Load16(const int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

/// All ones in the 16-bit lanes where the absolute sum of (fr, fb), in 32 bits, is below that
/// of (r, b).
LG_AVX2_INLINE __m256i TakeFiltered(__m256i vfr, __m256i vfb, __m256i vr, __m256i vb)
{
    const __m256i zero = _mm256_setzero_si256();
    // |-32768| is 32768 read unsigned; the sums take 17 bits.
    const __m256i afr = _mm256_abs_epi16(vfr), afb = _mm256_abs_epi16(vfb);
    const __m256i ar = _mm256_abs_epi16(vr), ab = _mm256_abs_epi16(vb);
    const __m256i fLo = _mm256_add_epi32(_mm256_unpacklo_epi16(afr, zero), _mm256_unpacklo_epi16(afb, zero));
    const __m256i fHi = _mm256_add_epi32(_mm256_unpackhi_epi16(afr, zero), _mm256_unpackhi_epi16(afb, zero));
    const __m256i oLo = _mm256_add_epi32(_mm256_unpacklo_epi16(ar, zero), _mm256_unpacklo_epi16(ab, zero));
    const __m256i oHi = _mm256_add_epi32(_mm256_unpackhi_epi16(ar, zero), _mm256_unpackhi_epi16(ab, zero));
    // The pack undoes the unpacks' order within each 128-bit lane.
    return _mm256_packs_epi32(_mm256_cmpgt_epi32(oLo, fLo), _mm256_cmpgt_epi32(oHi, fHi));
}

/// The filtered pair (fr, fb) where its absolute sum, in 32 bits, is below that of (r, b); the
/// outputs may be r and b.
LG_AVX2 int32_t SelectRowAvx2(const int16_t* fr, const int16_t* fb, const int16_t* r, const int16_t* b, int16_t* outR,
                              int16_t* outB, int32_t x, int32_t end)
{
    for (; x + 16 <= end; x += 16) {
        const __m256i vfr = Load16(fr + x), vfb = Load16(fb + x), vr = Load16(r + x), vb = Load16(b + x);
        const __m256i take = TakeFiltered(vfr, vfb, vr, vb);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(outR + x), _mm256_blendv_epi8(vr, vfr, take));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(outB + x), _mm256_blendv_epi8(vb, vfb, take));
    }
    return x;
}

void SelectRow(const int16_t* fr, const int16_t* fb, const int16_t* r, const int16_t* b, int16_t* outR, int16_t* outB,
               int32_t x, int32_t end, bool vector)
{
    if (vector)
        x = SelectRowAvx2(fr, fb, r, b, outR, outB, x, end);
    for (; x < end; ++x) {
        const bool take =
            std::abs(int32_t(fr[x])) + std::abs(int32_t(fb[x])) < std::abs(int32_t(r[x])) + std::abs(int32_t(b[x]));
        outR[x] = take ? fr[x] : r[x];
        outB[x] = take ? fb[x] : b[x];
    }
}

LG_AVX2 int32_t RowMediansAvx2(const int16_t* row, int16_t* out, int32_t x, int32_t end)
{
    for (; x + 16 <= end; x += 16)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), RowMedians(row + x));
    return x;
}

LG_AVX512_INLINE __m512i Median3x32(__m512i a, __m512i b, __m512i c)
{
    return _mm512_max_epi16(_mm512_min_epi16(a, b), _mm512_min_epi16(_mm512_max_epi16(a, b), c));
}

LG_AVX512_INLINE __m512i Load32(const int16_t* p) { return _mm512_loadu_si512(p); }

LG_AVX512 int32_t RowMediansAvx512(const int16_t* row, int16_t* out, int32_t x, int32_t end)
{
    for (; x + 32 <= end; x += 32)
        _mm512_storeu_si512(out + x, Median3x32(Load32(row + x - 1), Load32(row + x), Load32(row + x + 1)));
    return x;
}

/// out[x] for x in [x, end): the median of (x - 1, x, x + 1) in row.
void RowMedianRow(const int16_t* row, int16_t* out, int32_t x, int32_t end, bool vector)
{
    if (vector && ProcessorHasAvx512())
        x = RowMediansAvx512(row, out, x, end);
    if (vector)
        x = RowMediansAvx2(row, out, x, end);
    for (; x < end; ++x)
        out[x] = Median3Signed(row[x - 1], row[x], row[x + 1]);
}

LG_AVX2 int32_t MedianSelectRowAvx2(const int16_t* const* mr, const int16_t* const* mb, int16_t* r, int16_t* b,
                                    int32_t x, int32_t end)
{
    for (; x + 16 <= end; x += 16) {
        const __m256i vfr = Median3Avx2(Load16(mr[0] + x), Load16(mr[1] + x), Load16(mr[2] + x));
        const __m256i vfb = Median3Avx2(Load16(mb[0] + x), Load16(mb[1] + x), Load16(mb[2] + x));
        const __m256i vr = Load16(r + x), vb = Load16(b + x);
        const __m256i take = TakeFiltered(vfr, vfb, vr, vb);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(r + x), _mm256_blendv_epi8(vr, vfr, take));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(b + x), _mm256_blendv_epi8(vb, vfb, take));
    }
    return x;
}

/// MedianSelectRowAvx2 32 columns a step, the comparison of the absolute sums in 16 bits. The
/// absolute values lie in 0..32768 (-32768 gives 0x8000), so a saturating sum is the sum except
/// at 65536, which it gives as 65535: the smaller-than test of the saturated sums is the exact
/// one except where the old pair's sum is 65536 (both -32768) and the filtered one's 65535,
/// which it calls equal; there the exact test holds unless the filtered pair is -32768 twice.
LG_AVX512 int32_t MedianSelectRowAvx512(const int16_t* const* mr, const int16_t* const* mb, int16_t* r, int16_t* b,
                                        int32_t x, int32_t end)
{
    const __m512i lowest = _mm512_set1_epi16(-32768);
    for (; x + 32 <= end; x += 32) {
        const __m512i vfr = Median3x32(Load32(mr[0] + x), Load32(mr[1] + x), Load32(mr[2] + x));
        const __m512i vfb = Median3x32(Load32(mb[0] + x), Load32(mb[1] + x), Load32(mb[2] + x));
        const __m512i vr = Load32(r + x), vb = Load32(b + x);
        const __m512i f = _mm512_adds_epu16(_mm512_abs_epi16(vfr), _mm512_abs_epi16(vfb));
        const __m512i o = _mm512_adds_epu16(_mm512_abs_epi16(vr), _mm512_abs_epi16(vb));
        const __mmask32 oldLowest = _mm512_cmpeq_epi16_mask(vr, lowest) & _mm512_cmpeq_epi16_mask(vb, lowest);
        const __mmask32 newLowest = _mm512_cmpeq_epi16_mask(vfr, lowest) & _mm512_cmpeq_epi16_mask(vfb, lowest);
        const __mmask32 take = _mm512_cmplt_epu16_mask(f, o) | (oldLowest & ~newLowest);
        _mm512_storeu_si512(r + x, _mm512_mask_mov_epi16(vr, take, vfr));
        _mm512_storeu_si512(b + x, _mm512_mask_mov_epi16(vb, take, vfb));
    }
    return x;
}

/// For x in [x, end): the medians of the three row medians mr[0..2][x] and mb[0..2][x] (rows
/// above, at and below r and b), kept in r and b where their absolute sum is the smaller, as
/// MedianRow followed by SelectRow.
void MedianSelectRow(const int16_t* const* mr, const int16_t* const* mb, int16_t* r, int16_t* b, int32_t x,
                     int32_t end, bool vector)
{
    if (vector && ProcessorHasAvx512())
        x = MedianSelectRowAvx512(mr, mb, r, b, x, end);
    if (vector)
        x = MedianSelectRowAvx2(mr, mb, r, b, x, end);
    for (; x < end; ++x) {
        const int16_t fr = Median3Signed(mr[0][x], mr[1][x], mr[2][x]);
        const int16_t fb = Median3Signed(mb[0][x], mb[1][x], mb[2][x]);
        if (std::abs(int32_t(fr)) + std::abs(int32_t(fb)) < std::abs(int32_t(r[x])) + std::abs(int32_t(b[x]))) {
            r[x] = fr;
            b[x] = fb;
        }
    }
}

/// The 3 x 3 median of RowFilters works on unsigned samples: flipping the sign bit maps the
/// signed order onto the unsigned one.
void FlipSign(int16_t* plane, int32_t rows, int32_t columns, int64_t rowLength)
{
    for (int32_t y = 0; y < rows; ++y) {
        auto* p = reinterpret_cast<uint16_t*>(plane + y * rowLength);
        for (int32_t x = 0; x < columns; ++x)
            p[x] ^= 0x8000u;
    }
}

}  // namespace

CLinearDecimationInterpolate::CLinearDecimationInterpolate(int32_t width, int32_t height, bool halfOnly)
    : fFullWidth(width), fHalfWidth(HalfRounded(width)), fHalfHeight(HalfRounded(height)), fHalfOnly(halfOnly)
{
    fRowLength = 2 * fHalfWidth;
    fHalfRowLength = halfOnly ? fHalfWidth : fRowLength;
    if (fHalfWidth == 0 || fHalfHeight == 0)
        return;
    // A half-only object's planes are its half planes; the others' hold them in their
    // bottom-right quadrant.
    const size_t n = halfOnly ? size_t(fHalfWidth) * size_t(fHalfHeight) : size_t(fRowLength) * size_t(2 * fHalfHeight);
    // A half-only object's planes start with any contents: its first Interpolate clears what
    // of the two differences lies outside its tile (see Interpolate).
    const bool cleared = !halfOnly;
    fLuminance = NewPlane<uint16_t>(n, cleared);
    fChromaR = NewPlane<int16_t>(n, cleared);
    fChromaB = NewPlane<int16_t>(n, cleared);
    fChromaRSmooth = NewPlane<int16_t>(n, cleared);
    fChromaBSmooth = NewPlane<int16_t>(n, cleared);
    if (!fLuminance || !fChromaR || !fChromaB || !fChromaRSmooth || !fChromaBSmooth)
        return;
    const size_t quadrant = halfOnly ? 0 : size_t(fHalfHeight) * size_t(fRowLength) + size_t(fHalfWidth);
    fHalfLum = fLuminance.get() + quadrant;
    fHalfChromaR = fChromaR.get() + quadrant;
    fHalfChromaB = fChromaB.get() + quadrant;
    fHalfChromaRSmooth = fChromaRSmooth.get() + quadrant;
    fHalfChromaBSmooth = fChromaBSmooth.get() + quadrant;
}

CLinearDecimationInterpolate::~CLinearDecimationInterpolate() = default;

bool CLinearDecimationInterpolate::IsValid()
{
    return fHalfLum != nullptr && fHalfChromaR != nullptr && fHalfChromaB != nullptr &&
           fHalfChromaRSmooth != nullptr && fHalfChromaBSmooth != nullptr;
}

const int16_t* CLinearDecimationInterpolate::GetChromaRed()
{
    return Smoothed() ? fChromaRSmooth.get() : fChromaR.get();
}

const int16_t* CLinearDecimationInterpolate::GetChromaBlue()
{
    return Smoothed() ? fChromaBSmooth.get() : fChromaB.get();
}

int32_t CLinearDecimationInterpolate::GetMargin()
{
    return fColorFilter <= 0 ? kMargin : std::min(fColorFilter, 40) + 8;
}

bool CLinearDecimationInterpolate::Prepare(int32_t w, int32_t hh)
{
    if (!IsValid() || w < 2 || hh < 1 || w > fFullWidth)
        return false;
    if (fHalfOnly && !fOutsideCleared) {
        // As zero-filled planes would leave them. The cells write the tile's half pixels of
        // the luminance and the differences; the cleaning and the smoothing read the
        // differences over the whole half planes, so the rest of those is cleared, here on the
        // first tile only (what a tile's cleaning leaves beyond a smaller tile's half pixels is
        // what the next one reads, as in planes cleared once). Only the tile's half pixels of
        // the luminance are ever read, and the smoothed planes are written whole (the
        // smoothing) or, for the cleaning, where they are read.
        const int64_t L = fHalfRowLength;
        for (int16_t* plane : {fHalfChromaR, fHalfChromaB}) {
            for (int32_t i = 0; i < hh; ++i)
                std::fill(plane + i * L + w / 2, plane + i * L + fHalfWidth, int16_t(0));
            std::fill(plane + hh * L, plane + fHalfHeight * L, int16_t(0));
        }
        fOutsideCleared = true;
    }
    return true;
}

void CLinearDecimationInterpolate::Interpolate(const uint16_t* mosaic, int32_t width, int32_t height)
{
    const int32_t w = std::min(width, 2 * fHalfWidth) & ~1;
    const int32_t hh = std::min(height, 2 * fHalfHeight) / 2;
    if (mosaic == nullptr || !Prepare(w, hh))
        return;
    CellValues(mosaic, w / 2, hh, UseVectorKernels());
    Finish(w, hh);
}

void CLinearDecimationInterpolate::Finish(int32_t w, int32_t hh)
{
    if (UseVectorKernels())
        CleanVector();
    else
        Clean();
    if (fColorFilter > 0) {
        C2DIIRFilter2Order_Short smooth(fHalfWidth, fHalfHeight, 12, fHalfRowLength);
        const tIIR2Fixed coefficients = GetIIRCoefficientsFixed(std::min(fColorFilter, 40) + 4, 12);
        smooth.Filter(fHalfChromaR, fHalfChromaRSmooth, coefficients);
        smooth.Filter(fHalfChromaB, fHalfChromaBSmooth, coefficients);
    }
    if (!fHalfOnly)
        Double(w, hh);
}

void CLinearDecimationInterpolate::CellValues(const uint16_t* mosaic, int32_t n, int32_t hh, bool vector)
{
    const int64_t F = fFullWidth;
    CellRows(n, hh, vector, [&](int32_t y) { return mosaic + y * F; });
}

template <class Rows>
void CLinearDecimationInterpolate::CellRows(int32_t n, int32_t hh, bool vector, const Rows& rows)
{
    const int64_t L = fHalfRowLength;
    const int32_t w = 2 * n;
    for (int32_t i = 0; i < hh; ++i) {
        uint16_t* lum = fHalfLum + i * L;
        int16_t* cr = fHalfChromaR + i * L;
        int16_t* cb = fHalfChromaB + i * L;
        if (i == 0 || i == hh - 1) {
            const uint16_t* r0 = rows(2 * i);
            const uint16_t* r1 = rows(2 * i + 1);
            for (int32_t j = 0; j < n; ++j) {
                const int32_t x = 2 * j;
                StoreCell(r0[x], (r1[x] + r0[x + 1]) >> 1, r1[x + 1], lum[j], cr[j], cb[j]);
            }
            continue;
        }
        const uint16_t* rm = rows(2 * i - 1);
        const uint16_t* r0 = rows(2 * i);
        const uint16_t* r1 = rows(2 * i + 1);
        const uint16_t* r2 = rows(2 * i + 2);
        // Cells whose neighbours lie outside the tile take the nearest sample of the same
        // colour inside it (they lie in the margin).
        auto cell = [&](int32_t j, auto at) {
            const int32_t x = 2 * j;
            const int32_t R = (at(r0, x + 2) + at(r2, x) + 2 * at(r0, x)) >> 2;
            const int32_t B = (at(r1, x - 1) + at(rm, x + 1) + 2 * at(r1, x + 1)) >> 2;
            const int32_t G = (((at(r0, x - 1) + at(r2, x + 1) + 2 * at(r0, x + 1)) >> 2) +
                               ((at(r1, x + 2) + at(rm, x) + 2 * at(r1, x)) >> 2)) >>
                              1;
            StoreCell(R, G, B, lum[j], cr[j], cb[j]);
        };
        auto mirrored = [w](const uint16_t* row, int32_t x) {
            return int32_t(row[x < 0 ? x + 2 : (x >= w ? x - 2 : x)]);
        };
        cell(0, mirrored);
        InsideCells(rm, r0, r1, r2, 1, n - 1, lum, cr, cb, vector);
        if (n > 1)
            cell(n - 1, mirrored);
    }
}

void CLinearDecimationInterpolate::InterpolateRows(int32_t width, int32_t height, const tMosaicRow& mosaicRow)
{
    // Rows 2 i - 1 to 2 i + 2 of the cells of half row i, in a ring by their low two bits; the
    // rows come in order, each once.
    const int32_t w = std::min(width, 2 * fHalfWidth) & ~1;
    const int32_t hh = std::min(height, 2 * fHalfHeight) / 2;
    if (!mosaicRow || !Prepare(w, hh))
        return;
    std::vector<uint16_t> ring(4 * size_t(width));
    int32_t next = 0;
    CellRows(w / 2, hh, UseVectorKernels(), [&](int32_t y) {
        for (; next <= y; ++next)
            mosaicRow(next, ring.data() + size_t(next & 3) * size_t(width));
        return ring.data() + size_t(y & 3) * size_t(width);
    });
    Finish(w, hh);
}

void CLinearDecimationInterpolate::Clean()
{
    // Over the whole half planes, whatever the tile's size: filter every row first, then
    // keep the filtered pair where it is the smaller colour difference.
    const int64_t L = fHalfRowLength;
    const int32_t columns = fHalfWidth - 2;
    FlipSign(fHalfChromaR, fHalfHeight, fHalfWidth, L);
    FlipSign(fHalfChromaB, fHalfHeight, fHalfWidth, L);
    for (int32_t y = 1; y < fHalfHeight - 1; ++y) {
        FilterRow3x3(reinterpret_cast<const uint16_t*>(fHalfChromaR + y * L),
                     reinterpret_cast<uint16_t*>(fHalfChromaRSmooth + y * L), int32_t(L), columns);
        FilterRow3x3(reinterpret_cast<const uint16_t*>(fHalfChromaB + y * L),
                     reinterpret_cast<uint16_t*>(fHalfChromaBSmooth + y * L), int32_t(L), columns);
    }
    FlipSign(fHalfChromaR, fHalfHeight, fHalfWidth, L);
    FlipSign(fHalfChromaB, fHalfHeight, fHalfWidth, L);
    if (fHalfHeight > 2) {
        FlipSign(fHalfChromaRSmooth + L, fHalfHeight - 2, columns, L);
        FlipSign(fHalfChromaBSmooth + L, fHalfHeight - 2, columns, L);
    }
    for (int32_t y = 1; y < fHalfHeight - 1; ++y) {
        int16_t* r = fHalfChromaR + y * L;
        int16_t* b = fHalfChromaB + y * L;
        const int16_t* fr = fHalfChromaRSmooth + y * L;
        const int16_t* fb = fHalfChromaBSmooth + y * L;
        for (int32_t x = 0; x < columns; ++x)
            // In 32 bits: |-32768| + |-32768| would wrap in 16.
            if (std::abs(int32_t(fr[x])) + std::abs(int32_t(fb[x])) < std::abs(int32_t(r[x])) + std::abs(int32_t(b[x]))) {
                r[x] = fr[x];
                b[x] = fb[x];
            }
    }
}

void CLinearDecimationInterpolate::CleanVector()
{
    const int64_t L = fHalfRowLength;
    const int32_t columns = fHalfWidth - 2;
    if (fColorFilter > 0 && fHalfHeight > 2 && columns > 2) {
        // The smoothing writes the whole smooth planes afterwards, so the medians need not go
        // there: each row's medians of (x - 1, x, x + 1) are made once, into a ring of three,
        // from the row as it is before its own choice (made a row later), and each choice takes
        // the median of its three ring rows at once. A median is the one Clean takes, and the
        // first and last of the W - 2 columns, whose copied median is their own value, keep
        // it, so only the columns between are chosen.
        std::vector<int16_t> ring(6 * size_t(fHalfWidth));
        auto slot = [&](int32_t y, int32_t plane) {
            return ring.data() + size_t(2 * (y % 3) + plane) * size_t(fHalfWidth);
        };
        auto rowMedians = [&](int32_t y) {
            RowMedianRow(fHalfChromaR + y * L, slot(y, 0), 1, columns - 1, true);
            RowMedianRow(fHalfChromaB + y * L, slot(y, 1), 1, columns - 1, true);
        };
        rowMedians(0);
        rowMedians(1);
        for (int32_t y = 1; y < fHalfHeight - 1; ++y) {
            rowMedians(y + 1);
            const int16_t* mr[3] = {slot(y - 1, 0), slot(y, 0), slot(y + 1, 0)};
            const int16_t* mb[3] = {slot(y - 1, 1), slot(y, 1), slot(y + 1, 1)};
            MedianSelectRow(mr, mb, fHalfChromaR + y * L, fHalfChromaB + y * L, 1, columns - 1, true);
        }
        return;
    }
    // Clean's planes without the sign flips: the signed median of a row goes into the smooth
    // planes (with the first and last of the W - 2 columns copied, as FilterRow3x3 leaves
    // them) one row ahead of the choice, which thus still reads unchanged rows above.
    auto median = [&](int32_t y) {
        const int16_t* r = fHalfChromaR + y * L;
        const int16_t* b = fHalfChromaB + y * L;
        int16_t* fr = fHalfChromaRSmooth + y * L;
        int16_t* fb = fHalfChromaBSmooth + y * L;
        fr[0] = r[0];
        fb[0] = b[0];
        fr[columns - 1] = r[columns - 1];
        fb[columns - 1] = b[columns - 1];
        MedianRow(r - L, r, r + L, fr, 1, columns - 1, true);
        MedianRow(b - L, b, b + L, fb, 1, columns - 1, true);
    };
    auto choose = [&](int32_t y) {
        int16_t* r = fHalfChromaR + y * L;
        int16_t* b = fHalfChromaB + y * L;
        SelectRow(fHalfChromaRSmooth + y * L, fHalfChromaBSmooth + y * L, r, b, r, b, 0, columns, true);
    };
    for (int32_t y = 1; y < fHalfHeight - 1; ++y) {
        median(y);
        if (y > 1)
            choose(y - 1);
    }
    if (fHalfHeight > 2)
        choose(fHalfHeight - 2);
}

bool CLinearDecimationInterpolate::StreamRows(int32_t tileWidth, int32_t tileHeight, int32_t width, int32_t height,
                                              int32_t firstRow, int32_t endRow, int32_t firstColumn, int32_t endColumn,
                                              const tMosaicRow& mosaicRow, const tHalfRow& halfRow)
{
    const int32_t halfWidth = HalfRounded(tileWidth), halfHeight = HalfRounded(tileHeight);
    if ((width & 1) != 0 || (height & 1) != 0 || width > tileWidth || width > 2 * halfWidth ||
        height > 2 * halfHeight || !mosaicRow || !halfRow)
        return false;
    const int32_t w = width, hh = height / 2, n = w / 2;
    if (firstRow < 2 || endRow > hh - 2 || firstRow >= endRow || firstColumn < 2 || endColumn > n - 2 ||
        firstColumn >= endColumn)
        return false;
    const bool vector = UseVectorKernels();
    // Four tile rows (2i - 1 .. 2i + 2 for the cells of half row i) and four rows of cells, in
    // rings by the row's low two bits; a cleaned row needs the cells of its neighbours.
    const size_t N = size_t(n);
    std::vector<uint16_t> tile(4 * size_t(w)), lum(4 * N);
    std::vector<int16_t> cr(4 * N), cb(4 * N), work(4 * N);
    int16_t* medianR = work.data();
    int16_t* medianB = medianR + N;
    int16_t* outR = medianB + N;
    int16_t* outB = outR + N;
    auto tileRow = [&](int32_t y) { return tile.data() + size_t(y & 3) * size_t(w); };
    int32_t nextRow = 2 * (firstRow - 1) - 1;
    auto cells = [&](int32_t i) {
        for (; nextRow <= 2 * i + 2; ++nextRow)
            mosaicRow(nextRow, tileRow(nextRow));
        const size_t slot = size_t(i & 3) * N;
        InsideCells(tileRow(2 * i - 1), tileRow(2 * i), tileRow(2 * i + 1), tileRow(2 * i + 2), firstColumn - 1,
                    endColumn + 1, lum.data() + slot, cr.data() + slot, cb.data() + slot, vector);
    };
    // FilterRow3x3 runs over the first W - 2 columns of the half planes and copies the last.
    const int32_t copied = halfWidth - 3;
    cells(firstRow - 1);
    cells(firstRow);
    for (int32_t i = firstRow; i < endRow; ++i) {
        cells(i + 1);
        const int16_t* r[3] = {cr.data() + size_t((i - 1) & 3) * N, cr.data() + size_t(i & 3) * N,
                               cr.data() + size_t((i + 1) & 3) * N};
        const int16_t* b[3] = {cb.data() + size_t((i - 1) & 3) * N, cb.data() + size_t(i & 3) * N,
                               cb.data() + size_t((i + 1) & 3) * N};
        MedianRow(r[0], r[1], r[2], medianR, firstColumn, endColumn, vector);
        MedianRow(b[0], b[1], b[2], medianB, firstColumn, endColumn, vector);
        if (copied >= firstColumn && copied < endColumn) {
            medianR[copied] = r[1][copied];
            medianB[copied] = b[1][copied];
        }
        SelectRow(medianR, medianB, r[1], b[1], outR, outB, firstColumn, endColumn, vector);
        halfRow(i, lum.data() + size_t(i & 3) * N, outR, outB);
    }
    return true;
}

void CLinearDecimationInterpolate::Double(int32_t w, int32_t hh)
{
    const int64_t L = fRowLength;
    const bool smooth = Smoothed();
    const int32_t n = w / 2;
    auto spread = [&](auto* half, auto* full) {
        // Row 2i is written from half row i, which lies at row fHalfHeight + i: rows above it
        // are free once their half rows were read, so the top-down order is safe.
        for (int32_t i = 0; i < hh; ++i) {
            const auto* src = half + i * L;
            auto* dst = full + 2 * i * L;
            for (int32_t j = 0; j < n; ++j) {
                dst[2 * j] = src[j];
                dst[2 * j + 1] = src[j];
            }
            std::memcpy(dst + L, dst, size_t(w) * sizeof(*dst));
        }
    };
    spread(fHalfLum, fLuminance.get());
    if (smooth) {
        spread(fHalfChromaRSmooth, fChromaRSmooth.get());
        spread(fHalfChromaBSmooth, fChromaBSmooth.get());
    } else {
        spread(fHalfChromaR, fChromaR.get());
        spread(fHalfChromaB, fChromaB.get());
    }
}
