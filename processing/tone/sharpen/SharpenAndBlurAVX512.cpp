// Built with AVX-512 (F, BW, IFMA and VNNI) and BMI: only called after
// SharpenSimd::HaveAvx512. The luminance-only mode's row steps thirty-two pixels at a time,
// each giving the same integers as the scalar steps of CSharpenAndBlur: the arithmetic of the
// AVX2 steps on vectors twice as wide, but for the exact divisions, whose quotients are taken
// from the products' top words (the passes) or from the high half of a 52-bit multiply (the
// output row).
// The pixels after the last full block take the same vector formulas under masks, which read
// and write nothing past the rows.
#include "processing/tone/sharpen/SharpenAndBlurSSEPrivate.h"

// GCC 12's AVX-512 headers seed the pass-through operand of their unmasked forms with a
// self-initialised value, which its uninitialised-value warnings report inside the headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace SharpenSimd {

namespace {

inline __m512i Index(const std::array<int16_t, 32>& index) { return _mm512_loadu_si512(index.data()); }

/// The lanes of the first count of 32 (count at most 32).
inline __mmask32 First(size_t count) { return count >= 32 ? ~__mmask32(0) : __mmask32((1u << count) - 1); }

inline __m512i Load(const uint16_t* p, __mmask32 m) { return _mm512_maskz_loadu_epi16(m, p); }
inline void Store(uint16_t* p, __m512i v, __mmask32 m) { _mm512_mask_storeu_epi16(p, m, v); }

/// A divisor d as sDivider makes it (m = floor(2^shift / d) + 1 below 2^32, shift = 31 + l with
/// 2^l >= d), for dividends n below 2^(shift - 17): each is first shifted left by 48 - shift, so
/// that the quotient floor(n m / 2^shift) is the top 16-bit word of the 64-bit product and the
/// shifted dividend stays below 2^31. The sums of the kernels (each sample at most 16383, so
/// n < 2^(14 + l)) and of the noise ramp (255 c with c at most the width) are such dividends,
/// and shift is at most 48: FillLumaKernel takes only sums with exact quotients (below
/// 2^31 / 16383, so l <= 17), sNoiseRamp::Fill widths below 2^16.
struct sDivisor {
    __m512i m;
    __m128i preShift;

    sDivisor(uint32_t multiplier, int shift)
        : m(_mm512_set1_epi64(int64_t(multiplier))), preShift(_mm_cvtsi32_si128(std::clamp(48 - shift, 0, 31)))
    {
    }
};

/// Word indices that take, from four vectors of 64-bit lanes holding the results of 32-bit
/// lanes in the order of the 16-bit unpacking (within each 128-bit lane words 0-3 from the lo
/// vectors, 4-7 from the hi ones; the even dwords' results in one vector, the odd ones' in
/// another), word `word` of every result, in the order of the words unpacked: word j of a
/// 128-bit lane is dword j % 4 of that lane of its source.
constexpr std::array<int16_t, 32> ResultIndex(int word)
{
    std::array<int16_t, 32> index{};
    for (int j = 0; j < 32; ++j) {
        const int lane = j / 8, dword = j % 4;
        index[size_t(j)] = int16_t(32 * (dword & 1) + 8 * lane + 4 * (dword >> 1) + word);
    }
    return index;
}

constexpr std::array<int16_t, 32> kTopWordIndex = ResultIndex(3);
constexpr std::array<int16_t, 32> kLowWordIndex = ResultIndex(0);

/// The 32 words of the results in the vectors loEven, loOdd (words 0-3 of each 128-bit lane),
/// hiEven and hiOdd (words 4-7) that index picks, in order.
inline __m512i ResultWords(__m512i loEven, __m512i loOdd, __m512i hiEven, __m512i hiOdd, __m512i index)
{
    return _mm512_mask_mov_epi16(_mm512_permutex2var_epi16(loEven, index, loOdd), __mmask32(0xF0F0F0F0),
                                 _mm512_permutex2var_epi16(hiEven, index, hiOdd));
}

/// The thirty-two quotients (each below 2^16) of the 32-bit dividends in lo and hi, which hold
/// words 0-3 and 4-7 of each 128-bit lane of a 16-bit vector after unpacking: the quotients
/// come back as that vector's words, in order (index: kTopWordIndex).
inline __m512i Quotients32(__m512i lo, __m512i hi, const sDivisor& div, __m512i index)
{
    lo = _mm512_sll_epi32(lo, div.preShift);
    hi = _mm512_sll_epi32(hi, div.preShift);
    return ResultWords(_mm512_mul_epu32(lo, div.m), _mm512_mul_epu32(_mm512_srli_epi64(lo, 32), div.m),
                       _mm512_mul_epu32(hi, div.m), _mm512_mul_epu32(_mm512_srli_epi64(hi, 32), div.m), index);
}

/// Thirty-two results of a symmetric kernel of 2 kHalf + 1 taps, tap(t) giving the samples of
/// tap t: the two samples of equal weight are added in 16 bits (each is at most 16383), then
/// two weights at a time multiply and add into 32 bits; no sum reaches 2^31. Unpacking and
/// packing both work within 128-bit lanes, so the results come back in order.
template <int kHalf, class Tap>
inline __m512i Convolve32(const __m512i* weights, const sDivisor& div, __m512i index, Tap tap)
{
    constexpr int kTaps = 2 * kHalf + 1;
    __m512i s[kHalf + 2];
    for (int j = 0; j < kHalf; ++j)
        s[j] = _mm512_add_epi16(tap(j), tap(kTaps - 1 - j));
    s[kHalf] = tap(kHalf);
    s[kHalf + 1] = _mm512_setzero_si512();
    __m512i lo = _mm512_setzero_si512(), hi = _mm512_setzero_si512();
    for (int j = 0; j <= kHalf; j += 2) {
        lo = _mm512_dpwssd_epi32(lo, _mm512_unpacklo_epi16(s[j], s[j + 1]), weights[j / 2]);
        hi = _mm512_dpwssd_epi32(hi, _mm512_unpackhi_epi16(s[j], s[j + 1]), weights[j / 2]);
    }
    return Quotients32(lo, hi, div, index);
}

struct sPrepared {
    __m512i weights[3];
    sDivisor div;
    __m512i index;
};

/// The weight pairs (taps j and j + 1 of the half kernel, the centre last) as madd takes them.
sPrepared Prepare(const sLumaKernel& k)
{
    sPrepared p{{}, sDivisor(k.m, k.shift), Index(kTopWordIndex)};
    for (int j = 0; j < 3; ++j)
        p.weights[j] = _mm512_set1_epi32(int32_t(WeightPair(k, j)));
    return p;
}

/// A pass into width results, thirty-two at a time: the blocks before fullEnd (a multiple of
/// 32, at most width) take their taps from blockTaps(x), a function of the tap, the others
/// from load(t, x, mask), the lanes outside mask zero and unread.
template <class BlockTaps, class LoadTap>
void LumaPass(const sLumaKernel& k, uint16_t* out, int32_t width, int32_t fullEnd, BlockTaps blockTaps, LoadTap load)
{
    if (width <= 0)
        return;
    const sPrepared p = Prepare(k);
    ByHalf(k.taps / 2, [&](auto half) {
        constexpr int kHalf = decltype(half)::value;
        int32_t x = 0;
        for (; x < fullEnd; x += 32)
            Store(out + x, Convolve32<kHalf>(p.weights, p.div, p.index, blockTaps(x)), ~__mmask32(0));
        for (; x < width; x += 32) {
            const __mmask32 m = First(size_t(width - x));
            Store(out + x, Convolve32<kHalf>(p.weights, p.div, p.index, [&](int t) { return load(t, x, m); }), m);
        }
    });
}

/// Word indices shifting two concatenated vectors by an odd number of words t (1-7): word i of
/// the result is word i + t of the pair.
constexpr std::array<std::array<int16_t, 32>, 4> kShiftIndex = [] {
    std::array<std::array<int16_t, 32>, 4> index{};
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 32; ++i)
            index[size_t(j)][size_t(i)] = int16_t(i + 2 * j + 1);
    return index;
}();

/// Word indices into two concatenated vectors (64 words) of 32 RGB pixels' samples: for the
/// pixels 16 h .. 16 h + 15 (h = 0: vectors 0 and 1, h = 1: vectors 1 and 2, so less 32), kind
/// 0 the pairs (R, G) of each pixel, kind 1 B in the low word (the high word is masked off).
constexpr std::array<std::array<std::array<int16_t, 32>, 2>, 2> kLumaIndex = [] {
    std::array<std::array<std::array<int16_t, 32>, 2>, 2> index{};
    for (int kind = 0; kind < 2; ++kind)
        for (int h = 0; h < 2; ++h)
            for (int j = 0; j < 16; ++j) {
                const int pixel = 16 * h + j, base = 3 * pixel - 32 * h;
                index[size_t(kind)][size_t(h)][size_t(2 * j)] = int16_t(kind == 0 ? base : base + 2);
                index[size_t(kind)][size_t(h)][size_t(2 * j + 1)] = int16_t(kind == 0 ? base + 1 : 0);
            }
    return index;
}();

/// Word indices taking the low words of the 32-bit lanes of two vectors, in order.
constexpr std::array<int16_t, 32> kEvenWordIndex = [] {
    std::array<int16_t, 32> index{};
    for (int i = 0; i < 32; ++i)
        index[size_t(i)] = int16_t(2 * i);
    return index;
}();

/// Word indices repeating each of 32 values three times: vector s (0-2) of the 96 samples.
constexpr std::array<std::array<int16_t, 32>, 3> kTripleIndex = [] {
    std::array<std::array<int16_t, 32>, 3> index{};
    for (int s = 0; s < 3; ++s)
        for (int i = 0; i < 32; ++i)
            index[size_t(s)][size_t(i)] = int16_t((32 * s + i) / 3);
    return index;
}();

/// The masks of the three vectors holding the samples of count pixels (at most 32).
inline void SampleMasks(size_t count, __mmask32* m)
{
    for (size_t s = 0; s < 3; ++s)
        m[s] = First(3 * count > 32 * s ? 3 * count - 32 * s : 0);
}

/// How many blocks of thirty-two RGB pixels (192 bytes) ahead the input row is asked for: about
/// 2 KiB, as the AVX2 step does.
constexpr size_t kAhead = 11;

/// Asks for the three cache lines from the address at on (an address computed as an integer:
/// it may lie past the row, or nowhere, where a prefetch reads nothing and never faults).
inline void PrefetchBlock(uintptr_t at)
{
    _mm_prefetch(reinterpret_cast<const char*>(at), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(at + 64), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(at + 128), _MM_HINT_T0);
}

/// The block kAhead blocks after p.
inline void Prefetch(const uint16_t* p) { PrefetchBlock(reinterpret_cast<uintptr_t>(p) + kAhead * 192); }

}  // namespace

void LuminanceRowAvx512(const uint32_t* k, const uint16_t* rgb, uint16_t* kept, uint16_t* luma, size_t n)
{
    __m512i index[2][2];
    for (size_t kind = 0; kind < 2; ++kind)
        for (size_t h = 0; h < 2; ++h)
            index[kind][h] = Index(kLumaIndex[kind][h]);
    // As the AVX2 step: R and G multiply and add in pairs as signed 16-bit values (their top
    // bit flipped, 32768 (kR + kG) added back), B multiplies in 32 bits, every sum stays below
    // 2^32; a sum from 16384 x 1000 up gives 16383, and floor(s / 1000) is
    // floor(floor(s / 8) / 125) in single precision.
    const __m512i flip = _mm512_set1_epi16(int16_t(0x8000));
    const __m512i rg = _mm512_set1_epi32(int32_t(k[0] | (k[1] << 16)));
    const __m512i offset = _mm512_set1_epi32(int32_t(32768u * (k[0] + k[1])));
    const __m512i blue = _mm512_set1_epi32(int32_t(k[2]));
    const __m512i top = _mm512_set1_epi32(16384 * 1000 - 1);
    auto quotient = [&](__m512i pairs, __m512i b32) {
        const __m512i red = _mm512_add_epi32(_mm512_madd_epi16(_mm512_xor_si512(pairs, flip), rg), offset);
        const __m512i sum = _mm512_min_epu32(_mm512_add_epi32(red, _mm512_mullo_epi32(b32, blue)), top);
        const __m512 eighth = _mm512_cvtepi32_ps(_mm512_srli_epi32(sum, 3));
        const __m512 half = _mm512_add_ps(eighth, _mm512_set1_ps(0.5f));
        return _mm512_cvttps_epi32(_mm512_mul_ps(half, _mm512_set1_ps(1.0f / 125)));
    };
    const __mmask32 low = __mmask32(0x55555555);
    const __m512i evenWords = Index(kEvenWordIndex);
    auto block = [&](size_t x, const __mmask32* m, __mmask32 pixels) {
        const uint16_t* p = rgb + 3 * x;
        uint16_t* q = kept + 3 * x;
        Prefetch(p);
        const __m512i a = Load(p, m[0]), b = Load(p + 32, m[1]), c = Load(p + 64, m[2]);
        Store(q, a, m[0]);
        Store(q + 32, b, m[1]);
        Store(q + 64, c, m[2]);
        const __m512i first = quotient(_mm512_permutex2var_epi16(a, index[0][0], b),
                                       _mm512_maskz_permutex2var_epi16(low, a, index[1][0], b));
        const __m512i second = quotient(_mm512_permutex2var_epi16(b, index[0][1], c),
                                        _mm512_maskz_permutex2var_epi16(low, b, index[1][1], c));
        // Each result is at most 16383: truncating to 16 bits keeps it, and keeps the order.
        const __m512i y = _mm512_permutex2var_epi16(first, evenWords, second);
        Store(luma + x, y, pixels);
    };
    const __mmask32 all = ~__mmask32(0);
    const __mmask32 full[3] = {all, all, all};
    size_t x = 0;
    for (; x + 32 <= n; x += 32)
        block(x, full, all);
    if (x < n) {
        __mmask32 m[3];
        SampleMasks(n - x, m);
        block(x, m, First(n - x));
    }
}

void LumaHorizontalAvx512(const sLumaKernel& k, const uint16_t* in, uint16_t* out, int32_t width)
{
    // A block's taps are its 32 samples shifted by 0 to 8 words: two loads (of samples x to
    // x + 63, within the padded line for the blocks before fullEnd) and shifts of the pair, by
    // dwords for the even taps and by words for the odd ones, where seven loads would each
    // cross a cache line.
    const __m512i shift[4] = {Index(kShiftIndex[0]), Index(kShiftIndex[1]), Index(kShiftIndex[2]),
                              Index(kShiftIndex[3])};
    const int32_t padded = width + k.taps - 1;
    const int32_t fullEnd = std::max(0, std::min(width, padded - 32) / 32 * 32);
    auto blockTaps = [in, &shift](int32_t x) {
        const __m512i a = _mm512_loadu_si512(in + x), b = _mm512_loadu_si512(in + x + 32);
        return [a, b, &shift](int t) {
            switch (t) {
            case 0: return a;
            case 2: return _mm512_alignr_epi32(b, a, 1);
            case 4: return _mm512_alignr_epi32(b, a, 2);
            case 6: return _mm512_alignr_epi32(b, a, 3);
            case 8: return _mm512_alignr_epi32(b, a, 4);
            default: return _mm512_permutex2var_epi16(a, shift[t / 2], b);
            }
        };
    };
    LumaPass(k, out, width, fullEnd, blockTaps, [in](int t, int32_t x, __mmask32 m) { return Load(in + x + t, m); });
}

void LumaVerticalAvx512(const sLumaKernel& k, const uint16_t* const* rows, uint16_t* out, int32_t width)
{
    const uint16_t* r[sLumaKernel::kMaxTaps] = {};
    for (int t = 0; t < k.taps; ++t)
        r[t] = rows[t];
    auto blockTaps = [&r](int32_t x) { return [&r, x](int t) { return _mm512_loadu_si512(r[t] + x); }; };
    LumaPass(k, out, width, width / 32 * 32, blockTaps,
             [&r](int t, int32_t x, __mmask32 m) { return Load(r[t] + x, m); });
}

namespace {

/// floor(p / 25500) of eight products p below 2^37 in 64-bit lanes, at most 65535: the high
/// 52 bits of p M with M = ceil(2^52 / 25500). With p = 25500 k + r, p M / 2^52 is
/// k + r / 25500 + p e / (25500 2^52) for e = 25500 M - 2^52 < 25500, and p e < 2^52: the
/// fraction stays below 1, so the high bits are k exactly.
inline __m512i Quotient8(__m512i p)
{
    const __m512i m = _mm512_set1_epi64(int64_t(((uint64_t(1) << 52) + 25500 - 1) / 25500));
    return _mm512_min_epu64(_mm512_madd52hi_epu64(_mm512_setzero_si512(), p, m), _mm512_set1_epi64(65535));
}

/// How the noise weights are computed from the ramp: a power-of-two width of at most 256 (a
/// shift of 255 c in 16 bits), a larger power of two (the high half of a product), any other
/// width (a division in 32 bits).
enum eRampKind { kShiftRamp, kHighHalfRamp, kDividedRamp };

/// The ramp's constants, set once per row.
struct sRamp {
    __m512i up, down, width, factor;
    __m128i shift;
    sDivisor div;
    __m512i index, lowWords;

    explicit sRamp(const sNoiseRamp& ramp)
        : up(_mm512_set1_epi16(int16_t(std::clamp(-ramp.start, 0, 65535)))),
          down(_mm512_set1_epi16(int16_t(std::clamp(ramp.start, 0, 65535)))),
          width(_mm512_set1_epi16(int16_t(ramp.width))),
          factor(_mm512_set1_epi16(int16_t(ramp.log2Width > 8 ? 255 << (16 - ramp.log2Width) : 255))),
          shift(_mm_cvtsi32_si128(std::max(ramp.log2Width, 0))),
          div(ramp.m, ramp.shift), index(Index(kTopWordIndex)), lowWords(Index(kLowWordIndex))
    {
    }
};

/// The noise weights of thirty-two detail sizes, floor(255 c / width) with
/// c = clamp(size - start, 0, width), as the AVX2 step computes them.
template <eRampKind kKind>
inline __m512i Weights32(const sRamp& ramp, __m512i size)
{
    // Saturating: a sum past 65535 is past the width as well, a difference below 0 is 0.
    const __m512i c = _mm512_min_epu16(_mm512_subs_epu16(_mm512_adds_epu16(size, ramp.up), ramp.down), ramp.width);
    if constexpr (kKind == kShiftRamp)
        return _mm512_srl_epi16(_mm512_mullo_epi16(c, ramp.factor), ramp.shift);
    else if constexpr (kKind == kHighHalfRamp)
        return _mm512_mulhi_epu16(c, ramp.factor);
    const __m512i zero = _mm512_setzero_si512();
    auto times255 = [](__m512i c32) { return _mm512_sub_epi32(_mm512_slli_epi32(c32, 8), c32); };
    return Quotients32(times255(_mm512_unpacklo_epi16(c, zero)), times255(_mm512_unpackhi_epi16(c, zero)), ramp.div,
                       ramp.index);
}

/// The amounts of the thirty-two levels from luma on (each at most 16383) in the order of the
/// 16-bit unpacking: lo holds pixels 0-3, 8-11, 16-19 and 24-27, hi the others. Loaded one by one
/// from four levels read at once and put together in 128-bit parts, this costs less than
/// gathering them, and runs beside the vector work.
inline void TableAmounts(const int32_t* amounts, const uint16_t* luma, __m512i& lo, __m512i& hi)
{
    __m128i part[8];
    for (size_t i = 0; i < 8; ++i) {
        uint64_t levels;
        std::memcpy(&levels, luma + 4 * i, sizeof(levels));
        __m128i a = _mm_cvtsi32_si128(amounts[uint16_t(levels)]);
        a = _mm_insert_epi32(a, amounts[_bextr_u64(levels, 16, 16)], 1);
        a = _mm_insert_epi32(a, amounts[_bextr_u64(levels, 32, 16)], 2);
        part[i] = _mm_insert_epi32(a, amounts[levels >> 48], 3);
    }
    auto join = [](__m128i p0, __m128i p1, __m128i p2, __m128i p3) {
        const __m512i v = _mm512_inserti32x4(_mm512_castsi128_si512(p0), p1, 1);
        return _mm512_inserti32x4(_mm512_inserti32x4(v, p2, 2), p3, 3);
    };
    lo = join(part[0], part[2], part[4], part[6]);
    hi = join(part[1], part[3], part[5], part[7]);
}

/// Thirty-two pixels of the output row, the lanes outside m (pixels) and ms (samples of the
/// three output vectors) neither read nor written.
template <eRampKind kKind, bool kFull>
inline void SharpenBlock(const int32_t* amounts, const sRamp& ramp, const __m512i* triple, const uint16_t* luma,
                         const uint16_t* blurred, const uint16_t* kept, uint16_t* out, __mmask32 m,
                         const __mmask32* ms, uintptr_t next)
{
    if (next != 0)
        PrefetchBlock(next);
    const __m512i zero = _mm512_setzero_si512();
    const __m512i y0 = Load(luma, m), yb = Load(blurred, m);
    const __m512i diff = _mm512_sub_epi16(y0, yb), size = _mm512_abs_epi16(diff);
    const __m512i weight = Weights32<kKind>(ramp, size);
    // The amounts and what follows from them in the order of the 16-bit unpacking (within
    // 128-bit lanes), which the packing of the results undoes. The last block gathers them: its
    // lanes past the row hold level 0, whose entry is there to read.
    __m512i amountLo, amountHi;
    if constexpr (kFull) {
        TableAmounts(amounts, luma, amountLo, amountHi);
    } else {
        amountLo = _mm512_i32gather_epi32(_mm512_unpacklo_epi16(y0, zero), amounts, 4);
        amountHi = _mm512_i32gather_epi32(_mm512_unpackhi_epi16(y0, zero), amounts, 4);
    }
    // The size of the change, floor(size x weight x |amount| / 25500) saturated to 16 bits:
    // size x weight below 2^22 in 32 bits, its products with |amount| (at most 2^15: the amounts
    // are within 16 bits) below 2^37 in 64 bits, the even lanes and the odd lanes apart.
    const __m512i low = _mm512_mullo_epi16(size, weight), high = _mm512_mulhi_epu16(size, weight);
    const __m512i swLo = _mm512_unpacklo_epi16(low, high), swHi = _mm512_unpackhi_epi16(low, high);
    const __m512i aLo = _mm512_abs_epi32(amountLo), aHi = _mm512_abs_epi32(amountHi);
    auto odd = [](__m512i v) { return _mm512_srli_epi64(v, 32); };
    const __m512i magnitude = ResultWords(
        Quotient8(_mm512_mul_epu32(swLo, aLo)), Quotient8(_mm512_mul_epu32(odd(swLo), odd(aLo))),
        Quotient8(_mm512_mul_epu32(swHi, aHi)), Quotient8(_mm512_mul_epu32(odd(swHi), odd(aHi))), ramp.lowWords);
    // The change is negative where exactly one of y0 - yb and the amount is; what it adds and
    // what it takes away: kept + up - down saturating, then at most 16383, is the clamped sum.
    const __mmask32 negative =
        _mm512_movepi16_mask(_mm512_xor_si512(diff, _mm512_packs_epi32(amountLo, amountHi)));
    const __m512i up = _mm512_maskz_mov_epi16(~negative, magnitude);
    const __m512i down = _mm512_maskz_mov_epi16(negative, magnitude);
    const __m512i top = _mm512_set1_epi16(kMax14);
    for (int s = 0; s < 3; ++s) {
        const __m512i add = _mm512_permutexvar_epi16(triple[s], up);
        const __m512i sub = _mm512_permutexvar_epi16(triple[s], down);
        const __m512i r = Load(kept + 32 * s, ms[s]);
        Store(out + 32 * s, _mm512_min_epu16(_mm512_subs_epu16(_mm512_adds_epu16(r, add), sub), top), ms[s]);
    }
}

template <eRampKind kKind>
void SharpenRow(const int32_t* amounts, const sNoiseRamp& noiseRamp, const uint16_t* luma, const uint16_t* blurred,
                const uint16_t* kept, uint16_t* out, size_t n, uintptr_t next)
{
    // The blocks of the next input row that match this row's, 192 bytes a block.
    auto ahead = [next](size_t x) { return next != 0 ? next + 6 * x : 0; };
    const sRamp ramp(noiseRamp);
    const __m512i triple[3] = {Index(kTripleIndex[0]), Index(kTripleIndex[1]), Index(kTripleIndex[2])};
    const __mmask32 all = ~__mmask32(0);
    const __mmask32 full[3] = {all, all, all};
    size_t x = 0;
    for (; x + 32 <= n; x += 32)
        SharpenBlock<kKind, true>(amounts, ramp, triple, luma + x, blurred + x, kept + 3 * x, out + 3 * x, all,
                                  full, ahead(x));
    if (x < n) {
        __mmask32 ms[3];
        SampleMasks(n - x, ms);
        SharpenBlock<kKind, false>(amounts, ramp, triple, luma + x, blurred + x, kept + 3 * x, out + 3 * x,
                                   First(n - x), ms, ahead(x));
    }
}

}  // namespace

// ---- The chroma mode's passes ------------------------------------------------------------------

namespace {

/// Thirty-two RGB pixels (three vectors of samples) of a chroma pass, tap(t, s) giving vector s
/// of tap t's samples. Each product of a sample and its 16-bit weight is exact in 32 bits (its
/// low and high words), and the sums wrap as the SSE4.1 pass's do; the unsigned sums convert
/// to single precision with one rounding, as that pass's two halves do, then multiply by the
/// reciprocal and round to nearest even. Unpacking and packing both work within 128-bit
/// lanes, so the results come back in order.
template <int kTaps, class Tap>
inline void ChromaBlock(const sLaneKernels& k, Tap tap, uint16_t* out)
{
    __m512i lo[3], hi[3];
    for (int s = 0; s < 3; ++s)
        lo[s] = hi[s] = _mm512_setzero_si512();
    for (int t = 0; t < kTaps; ++t)
        for (int s = 0; s < 3; ++s) {
            const __m512i v = tap(t, s), w = _mm512_load_si512(k.words[t] + 32 * s);
            const __m512i low = _mm512_mullo_epi16(v, w), high = _mm512_mulhi_epu16(v, w);
            lo[s] = _mm512_add_epi32(lo[s], _mm512_unpacklo_epi16(low, high));
            hi[s] = _mm512_add_epi32(hi[s], _mm512_unpackhi_epi16(low, high));
        }
    for (int s = 0; s < 3; ++s) {
        const __m512 rLo = _mm512_load_ps(k.blockReciprocals[s][0]), rHi = _mm512_load_ps(k.blockReciprocals[s][1]);
        const __m512i qLo = _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_cvtepu32_ps(lo[s]), rLo));
        const __m512i qHi = _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_cvtepu32_ps(hi[s]), rHi));
        _mm512_storeu_si512(out + 32 * s, _mm512_packus_epi32(qLo, qHi));
    }
}

/// Calls blocks with std::integral_constant<int, taps> for 1 to 9 taps.
template <class Blocks>
void ByChromaTaps(int taps, Blocks&& blocks)
{
    switch (taps) {
    case 1: blocks(std::integral_constant<int, 1>()); break;
    case 2: blocks(std::integral_constant<int, 2>()); break;
    case 3: blocks(std::integral_constant<int, 3>()); break;
    case 4: blocks(std::integral_constant<int, 4>()); break;
    case 5: blocks(std::integral_constant<int, 5>()); break;
    case 6: blocks(std::integral_constant<int, 6>()); break;
    case 7: blocks(std::integral_constant<int, 7>()); break;
    case 8: blocks(std::integral_constant<int, 8>()); break;
    default: blocks(std::integral_constant<int, 9>()); break;
    }
}

}  // namespace

void HorizontalPassAvx512(const sLaneKernels& k, const uint16_t* in, uint16_t* out, int32_t width)
{
    if (width <= 0 || k.taps <= 0)
        return;
    // Tap t of a block reads samples 3 t on from the block's first: the last full block reads
    // up to the padded line's last sample.
    const int32_t blocks = width / 32;
    ByChromaTaps(k.taps, [&](auto taps) {
        constexpr int kTaps = decltype(taps)::value;
        for (int32_t b = 0; b < blocks; ++b) {
            const uint16_t* p = in + size_t(b) * 96;
            ChromaBlock<kTaps>(
                k, [p](int t, int s) { return _mm512_loadu_si512(p + 32 * s + 3 * t); }, out + size_t(b) * 96);
        }
    });
    const size_t done = size_t(blocks) * 96;
    HorizontalPassSse41(k, in + done, out + done, width - blocks * 32);
}

void VerticalPassAvx512(const sLaneKernels& k, const uint16_t* const* rows, uint16_t* out, int32_t width)
{
    if (width <= 0 || k.taps <= 0)
        return;
    const int32_t blocks = width / 32;
    ByChromaTaps(k.taps, [&](auto taps) {
        constexpr int kTaps = decltype(taps)::value;
        for (int32_t b = 0; b < blocks; ++b) {
            const size_t at = size_t(b) * 96;
            ChromaBlock<kTaps>(
                k, [rows, at](int t, int s) { return _mm512_loadu_si512(rows[t] + at + 32 * s); }, out + at);
        }
    });
    // The rest as the SSE4.1 pass: its blocks of eight from here end where they would from 0.
    const size_t done = size_t(blocks) * 96;
    const uint16_t* rest[sLaneKernels::kMaxTaps] = {};
    for (int t = 0; t < std::min(k.taps, sLaneKernels::kMaxTaps); ++t)
        rest[t] = rows[t] + done;
    VerticalPassSse41(k, rest, out + done, width - blocks * 32);
}

void SharpenRowAvx512(const int32_t* amounts, const sNoiseRamp& ramp, const uint16_t* luma, const uint16_t* blurred,
                      const uint16_t* kept, uint16_t* out, size_t n, uintptr_t next)
{
    if (ramp.log2Width >= 0 && ramp.log2Width <= 8)
        SharpenRow<kShiftRamp>(amounts, ramp, luma, blurred, kept, out, n, next);
    else if (ramp.log2Width > 8)
        SharpenRow<kHighHalfRamp>(amounts, ramp, luma, blurred, kept, out, n, next);
    else
        SharpenRow<kDividedRamp>(amounts, ramp, luma, blurred, kept, out, n, next);
}

}  // namespace SharpenSimd
