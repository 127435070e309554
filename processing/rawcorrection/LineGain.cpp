// The gain forms of the line correction, with SSE2 kernels for blocks of 32 pixels. The
// scalar code is the reference; the kernels give the same bytes.

#include "processing/rawcorrection/LineCorrection.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"
#include "processing/rawcorrection/LineCorrectionPrivate.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using namespace linecorrection;

namespace {

constexpr int32_t kBlock = 32;

// ((v - black) * gain >> 14) + black, the shift rounding toward minus infinity.
int64_t GainAroundBlack(uint16_t v, uint16_t black, int32_t gain)
{
    return ((int64_t(v) - black) * gain >> 14) + black;
}

int64_t SignedGain(int16_t s, int32_t base, int32_t gain)
{
    return base + (int64_t(s) * gain >> 13);
}

bool VectorGains(const int32_t gains[2])
{
    const auto fits = [](int32_t g) { return g >= 16384 && g <= 65535; };
    return fits(gains[0]) && fits(gains[1]) && VectorCodeAllowed();
}

#if defined(__SSE2__)

uint32_t ReverseBits(uint32_t x)
{
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
    x = ((x >> 8) & 0x00FF00FFu) | ((x & 0x00FF00FFu) << 8);
    return (x >> 16) | (x << 16);
}

// Gains of eight pixels that start at an even (first) or odd pixel.
__m128i GainLanes(const int32_t gains[2], int32_t first)
{
    const int16_t a = int16_t(uint16_t(gains[first & 1])), b = int16_t(uint16_t(gains[(first + 1) & 1]));
    return _mm_setr_epi16(a, b, a, b, a, b, a, b);
}

// Unsigned 16-bit v > limit as a lane mask.
__m128i AboveU16(__m128i v, uint16_t limit)
{
    const __m128i flip = _mm_set1_epi16(int16_t(0x8000));
    return _mm_cmpgt_epi16(_mm_xor_si128(v, flip), _mm_set1_epi16(int16_t(limit ^ 0x8000)));
}

// floor(a * gain / 2^shift) of unsigned lanes, saturated at 65535, and the same rounded
// up (ceil), for shift 13 or 14: the high half of the product moves up by 16 - shift bits
// with saturating adds, the low half's top bits fill in below.
void ScaledProduct(__m128i a, __m128i gain, int shift, __m128i& floor, __m128i& ceil)
{
    const __m128i lo = _mm_mullo_epi16(a, gain), hi = _mm_mulhi_epu16(a, gain);
    __m128i q = _mm_adds_epu16(hi, hi);
    q = _mm_adds_epu16(q, q);
    if (shift == 13)
        q = _mm_adds_epu16(q, q);
    q = _mm_or_si128(q, _mm_srl_epi16(lo, _mm_cvtsi32_si128(shift)));
    const __m128i fraction = _mm_and_si128(lo, _mm_set1_epi16(int16_t((1 << shift) - 1)));
    const __m128i inexact = _mm_andnot_si128(_mm_cmpeq_epi16(fraction, _mm_setzero_si128()), _mm_set1_epi16(1));
    floor = q;
    ceil = _mm_adds_epu16(q, inexact);
}

// around + sign * |d| * gain >> shift within 0 .. 65535, as the arithmetic shift of the
// signed product gives it: magnitudes a, lanes below zero in negative.
__m128i AddScaled(__m128i around, __m128i a, __m128i negative, __m128i gain, int shift)
{
    __m128i floor, ceil;
    ScaledProduct(a, gain, shift, floor, ceil);
    const __m128i up = _mm_adds_epu16(around, floor), down = _mm_subs_epu16(around, ceil);
    return _mm_or_si128(_mm_and_si128(negative, down), _mm_andnot_si128(negative, up));
}

// Eight pixels of the gain around black, limited to 0 .. 65535.
__m128i GainAroundBlack8(__m128i v, __m128i black16, __m128i gain)
{
    const __m128i above = _mm_subs_epu16(v, black16), below = _mm_subs_epu16(black16, v);
    const __m128i negative = _mm_xor_si128(_mm_cmpeq_epi16(below, _mm_setzero_si128()), _mm_set1_epi16(-1));
    return AddScaled(black16, _mm_or_si128(above, below), negative, gain, 14);
}

// One bit per lane of four lane masks of 16 bits (32 pixels), the first pixel in the most
// significant bit.
uint32_t MaskWord(const __m128i m[4])
{
    const uint32_t low = uint32_t(_mm_movemask_epi8(_mm_packs_epi16(m[0], m[1])));
    const uint32_t high = uint32_t(_mm_movemask_epi8(_mm_packs_epi16(m[2], m[3])));
    return ReverseBits(low | (high << 16));
}

// 32 pixels from x; the lines stream through memory, so the source is fetched a kilobyte
// ahead (a fetch beyond the line is harmless). limit65534 turns a result of 65535 from unsaturated input into 65534.
void GainBlock(uint16_t* destination, const uint16_t* source, int32_t x, uint16_t black, const int32_t gains[2],
               bool limit65534, uint32_t* bitsWord)
{
    const __m128i black16 = _mm_set1_epi16(int16_t(black));
    const __m128i gain = GainLanes(gains, x);
    __m128i saturated[4];
    _mm_prefetch(reinterpret_cast<const char*>(source + x + 512), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(source + x + 544), _MM_HINT_T0);
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + x + 8 * k));
        __m128i r = GainAroundBlack8(v, black16, gain);
        saturated[k] = AboveU16(v, kLineSaturated);
        if (limit65534) {
            r = _mm_add_epi16(r, _mm_cmpeq_epi16(r, _mm_set1_epi16(-1)));
            r = _mm_or_si128(r, saturated[k]);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + x + 8 * k), r);
    }
    if (bitsWord != nullptr)
        *bitsWord = MaskWord(saturated);
}

void SignedGainBlock(uint16_t* destination, const int16_t* source, int32_t x, int32_t base, const int32_t gains[2],
                     uint32_t* bitsWord)
{
    const __m128i base16 = _mm_set1_epi16(int16_t(uint16_t(base))), gain = GainLanes(gains, x);
    __m128i markers[4];
    _mm_prefetch(reinterpret_cast<const char*>(source + x + 512), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(source + x + 544), _MM_HINT_T0);
    for (int k = 0; k < 4; ++k) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + x + 8 * k));
        const __m128i neg = _mm_cmplt_epi16(s, _mm_setzero_si128());
        // |s| as an unsigned lane (32768 for -32768).
        const __m128i a = _mm_sub_epi16(_mm_xor_si128(s, neg), neg);
        markers[k] = _mm_cmplt_epi16(s, _mm_set1_epi16(-16384));
        const __m128i r = AddScaled(base16, a, neg, gain, 13);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + x + 8 * k), _mm_or_si128(r, markers[k]));
    }
    if (bitsWord != nullptr)
        *bitsWord = MaskWord(markers);
}

#endif

// The first pixel from which whole blocks can run: at least from, on a word boundary
// when the blocks set defect bits.
int32_t BlockStart(int32_t from, bool aligned)
{
    return aligned ? (from + kBlock - 1) / kBlock * kBlock : from;
}

}  // namespace

void ApplyLineGainMarked(uint16_t* destination, const uint16_t* source, uint32_t* defectBits, int32_t count,
                         int32_t start, uint16_t black, const int32_t gains[2])
{
    const sRange r = RangeOf(count, start);
    ClearBits(defectBits, r);
    const auto scalar = [&](int32_t x) {
        if (x < 2) {
            destination[x] = source[x];
            return;
        }
        const uint16_t v = source[x];
        if (v > kLineSaturated)
            Mark(defectBits, x);
        destination[x] = uint16_t(Clamp<int64_t>(GainAroundBlack(v, black, gains[x & 1]), 0, 65535));
    };
    int32_t x = r.first;
#if defined(__SSE2__)
    if (VectorGains(gains)) {
        const int32_t blocks = BlockStart(std::max(r.first, 2), defectBits != nullptr);
        for (; x < blocks && x < r.end; ++x)
            scalar(x);
        for (; x + kBlock <= r.end; x += kBlock)
            GainBlock(destination, source, x, black, gains, false, defectBits ? &defectBits[x / 32] : nullptr);
    }
#endif
    for (; x < r.end; ++x)
        scalar(x);
}

void ApplyLineGain(uint16_t* destination, const uint16_t* source, int32_t count, int32_t start, uint16_t black,
                   const int32_t gains[2])
{
    const sRange r = RangeOf(count, start);
    const auto scalar = [&](int32_t x) {
        const uint16_t v = source[x];
        if (x < 2)
            destination[x] = v;
        else if (v > kLineSaturated)
            destination[x] = 65535;
        else
            destination[x] = uint16_t(Clamp<int64_t>(GainAroundBlack(v, black, gains[x & 1]), 0, 65534));
    };
    int32_t x = r.first;
#if defined(__SSE2__)
    if (VectorGains(gains)) {
        for (; x < 2 && x < r.end; ++x)
            scalar(x);
        for (; x + kBlock <= r.end; x += kBlock)
            GainBlock(destination, source, x, black, gains, true, nullptr);
    }
#endif
    for (; x < r.end; ++x)
        scalar(x);
}

void ApplyLineGainInPlace(uint16_t* line, int32_t count, uint16_t black, const int32_t gains[2])
{
    int32_t x = 0;
#if defined(__SSE2__)
    if (VectorGains(gains))
        for (; x + kBlock <= count; x += kBlock)
            GainBlock(line, line, x, black, gains, true, nullptr);
#endif
    for (; x < count; ++x) {
        const uint16_t v = line[x];
        line[x] = v > kLineSaturated ? 65535
                                     : uint16_t(Clamp<int64_t>(GainAroundBlack(v, black, gains[x & 1]), 0, 65534));
    }
}

void ApplySignedLineGain(uint16_t* destination, const int16_t* source, int32_t base, uint32_t* defectBits,
                         int32_t count, int32_t start, const int32_t gains[2])
{
    const sRange r = RangeOf(count, start);
    ClearBits(defectBits, r);
    const auto scalar = [&](int32_t x) {
        const int16_t s = source[x];
        if (s < -16384) {
            Mark(defectBits, x);
            destination[x] = 65535;
        } else {
            destination[x] = uint16_t(Clamp<int64_t>(SignedGain(s, base, gains[x & 1]), 0, 65535));
        }
    };
    int32_t x = r.first;
#if defined(__SSE2__)
    // The kernel adds the product to the base in unsigned 16-bit lanes.
    if (VectorGains(gains) && base >= 0 && base <= 65535) {
        const int32_t blocks = BlockStart(r.first, defectBits != nullptr);
        for (; x < blocks && x < r.end; ++x)
            scalar(x);
        for (; x + kBlock <= r.end; x += kBlock)
            SignedGainBlock(destination, source, x, base, gains, defectBits ? &defectBits[x / 32] : nullptr);
    }
#endif
    for (; x < r.end; ++x)
        scalar(x);
}
