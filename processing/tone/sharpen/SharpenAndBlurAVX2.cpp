// Built with -mavx2: only called after SharpenSimd::HaveAvx2. The luminance-only mode's row
// steps sixteen pixels at a time, each giving the same integers as the scalar steps of
// CSharpenAndBlur; the pixels after the last full block take the scalar formulas. The chroma
// mode's passes sixteen pixels at a time with the SSE4.1 passes' results.
#include "processing/tone/sharpen/SharpenAndBlurSSEPrivate.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

namespace SharpenSimd {

namespace {

inline __m256i Load(const uint16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void Store(uint16_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

/// How many blocks of sixteen RGB pixels (96 bytes) ahead the input row is asked for: 2 KiB
/// (the row steps between two input rows leave the hardware's prefetch behind).
constexpr size_t kAhead = 21;

/// Asks for the two cache lines of the block of sixteen RGB pixels kAhead blocks after p (an
/// address computed as an integer: it may lie past the row).
inline void Prefetch(const uint16_t* p)
{
    const uintptr_t at = reinterpret_cast<uintptr_t>(p) + kAhead * 96;
    _mm_prefetch(reinterpret_cast<const char*>(at), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(at + 94), _MM_HINT_T0);
}

/// The 48 samples of sixteen RGB pixels (a, b, c: samples 0-15, 16-31, 32-47) as three
/// vectors whose low lanes hold parts 0, 1, 2 of pixels 0-7 (samples 0-7, 8-15, 16-23) and
/// whose high lanes hold the same parts of pixels 8-15 (samples 24-31, 32-39, 40-47).
inline void SplitLanes(__m256i a, __m256i b, __m256i c, __m256i parts[3])
{
    parts[0] = _mm256_blend_epi32(a, b, 0xF0);
    parts[1] = _mm256_permute2x128_si256(a, c, 0x21);
    parts[2] = _mm256_blend_epi32(b, c, 0xF0);
}

/// floor(n / d) of eight dividends below 2^31: the 64-bit products with m (at most 2^32 - 1)
/// shifted right, the even lanes and the odd lanes apart.
inline __m256i Divide(__m256i n, __m256i m, __m128i shift)
{
    const __m256i even = _mm256_srl_epi64(_mm256_mul_epu32(n, m), shift);
    const __m256i odd = _mm256_srl_epi64(_mm256_mul_epu32(_mm256_srli_epi64(n, 32), m), shift);
    return _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
}

struct sDivisor {
    __m256i m;
    __m128i shift;
};

/// Sixteen results of a symmetric kernel of 2 kHalf + 1 taps, tap(t) giving the sixteen
/// samples of tap t: the two samples of equal weight are added in 16 bits (each is at most
/// 16383), then two weights at a time multiply and add into 32 bits; no sum reaches 2^31.
template <int kHalf, class Tap>
inline __m256i Convolve16(const __m256i* weights, const sDivisor& div, Tap tap)
{
    constexpr int kTaps = 2 * kHalf + 1;
    __m256i s[kHalf + 2];
    for (int j = 0; j < kHalf; ++j)
        s[j] = _mm256_add_epi16(tap(j), tap(kTaps - 1 - j));
    s[kHalf] = tap(kHalf);
    s[kHalf + 1] = _mm256_setzero_si256();
    __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
    for (int j = 0; j <= kHalf; j += 2) {
        lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(s[j], s[j + 1]), weights[j / 2]));
        hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(s[j], s[j + 1]), weights[j / 2]));
    }
    // The unpacking took samples 0-3 and 4-7 of each lane apart; packing puts them back.
    return _mm256_packus_epi32(Divide(lo, div.m, div.shift), Divide(hi, div.m, div.shift));
}

struct sPrepared {
    __m256i weights[3];
    sDivisor div;
};

/// The weight pairs (taps j and j + 1 of the half kernel, the centre last) as madd takes them.
sPrepared Prepare(const sLumaKernel& k)
{
    sPrepared p;
    for (int j = 0; j < 3; ++j)
        p.weights[j] = _mm256_set1_epi32(int32_t(WeightPair(k, j)));
    p.div.m = _mm256_set1_epi64x(int64_t(k.m));
    p.div.shift = _mm_cvtsi32_si128(k.shift);
    return p;
}

/// A pass into width results: blocks of sixteen, load(t, x) giving tap t's sixteen samples
/// from result x on, then the rest one at a time from sample(t, x).
template <class LoadTap, class SampleTap>
void LumaPass(const sLumaKernel& k, uint16_t* out, int32_t width, LoadTap load, SampleTap sample)
{
    if (width <= 0)
        return;
    const sPrepared p = Prepare(k);
    const int32_t blocks = width / 16;
    ByHalf(k.taps / 2, [&](auto half) {
        for (int32_t x = 0; x < blocks * 16; x += 16)
            Store(out + x, Convolve16<decltype(half)::value>(p.weights, p.div, [&](int t) { return load(t, x); }));
    });
    const sDivider div(k.sum);
    for (int32_t x = blocks * 16; x < width; ++x) {
        uint32_t sum = 0;
        for (int t = 0; t < k.taps; ++t)
            sum += uint32_t(sample(t, x)) * k.kernel[t];
        out[x] = uint16_t(div.Fast(sum));
    }
}

/// pshufb masks gathering, from the 24 samples of eight RGB pixels held in three 128-bit
/// parts, the pixels of one half (0-3 or 4-7) as 32-bit lanes: kind 0 the pairs (R, G), kind 1
/// B with a zero high half. Half h reads parts h and h + 1; mask [kind][h][i] is for part h + i,
/// zero where the other part holds the sample.
constexpr std::array<std::array<std::array<std::array<int8_t, 16>, 2>, 2>, 2> kLumaMasks = [] {
    std::array<std::array<std::array<std::array<int8_t, 16>, 2>, 2>, 2> masks{};
    for (int kind = 0; kind < 2; ++kind)
        for (int h = 0; h < 2; ++h)
            for (int i = 0; i < 2; ++i)
                for (int slot = 0; slot < 8; ++slot) {
                    const int pixel = 4 * h + slot / 2;
                    const int sample = kind == 0 ? 3 * pixel + slot % 2 : slot % 2 == 0 ? 3 * pixel + 2 : -1;
                    const bool here = sample >= 0 && sample / 8 == h + i;
                    auto& m = masks[size_t(kind)][size_t(h)][size_t(i)];
                    m[size_t(2 * slot)] = here ? int8_t(2 * (sample % 8)) : int8_t(-128);
                    m[size_t(2 * slot + 1)] = here ? int8_t(2 * (sample % 8) + 1) : int8_t(-128);
                }
    return masks;
}();

/// pshufb masks repeating each of eight values three times: part s (0-2) of the 24 samples.
constexpr std::array<std::array<int8_t, 16>, 3> kTripleMasks = [] {
    std::array<std::array<int8_t, 16>, 3> masks{};
    for (int s = 0; s < 3; ++s)
        for (int i = 0; i < 8; ++i) {
            const int pixel = (8 * s + i) / 3;
            masks[size_t(s)][size_t(2 * i)] = int8_t(2 * pixel);
            masks[size_t(s)][size_t(2 * i + 1)] = int8_t(2 * pixel + 1);
        }
    return masks;
}();

inline __m256i Mask(const std::array<int8_t, 16>& m)
{
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m.data())));
}

}  // namespace

void LuminanceRowAvx2(const uint32_t* k, const uint16_t* rgb, uint16_t* kept, uint16_t* luma, size_t n)
{
    __m256i masks[2][2][2];
    for (size_t kind = 0; kind < 2; ++kind)
        for (size_t h = 0; h < 2; ++h)
            for (size_t i = 0; i < 2; ++i)
                masks[kind][h][i] = Mask(kLumaMasks[kind][h][i]);
    // R and G multiply and add in pairs as signed 16-bit values: the samples less 32768 (their
    // top bit flipped), 32768 (kR + kG) added back. B multiplies in 32 bits. Every sum stays
    // below 2^32.
    const __m256i flip = _mm256_set1_epi16(int16_t(0x8000));
    const __m256i rg = _mm256_set1_epi32(int32_t(k[0] | (k[1] << 16)));
    const __m256i offset = _mm256_set1_epi32(int32_t(32768u * (k[0] + k[1])));
    const __m256i blue = _mm256_set1_epi32(int32_t(k[2]));
    // A sum from 16384 x 1000 up gives 16383, as the clamp of the scalar step does. Then
    // floor(s / 1000) = floor(floor(s / 8) / 125): s / 8 < 2^21, so s / 8 + 0.5 is exact in
    // single precision and its product with 1 / 125 lies within 0.002 of a value at least
    // 0.004 from every integer; truncating it gives the quotient.
    const __m256i top = _mm256_set1_epi32(16384 * 1000 - 1);
    auto divide = [](__m256i sum) {
        const __m256 eighth = _mm256_cvtepi32_ps(_mm256_srli_epi32(sum, 3));
        const __m256 half = _mm256_add_ps(eighth, _mm256_set1_ps(0.5f));
        return _mm256_cvttps_epi32(_mm256_mul_ps(half, _mm256_set1_ps(1.0f / 125)));
    };
    const size_t blocks = n / 16;
    for (size_t b = 0; b < blocks; ++b) {
        // Pixels 0-7 of the block in the low lanes, 8-15 in the high lanes.
        const uint16_t* p = rgb + b * 48;
        uint16_t* q = kept + b * 48;
        // The row comes from memory: ask for it well ahead of the loads. Past the row's end
        // this asks for the start of the next row where the rows are packed (a prefetch
        // reads nothing into the program and never faults).
        Prefetch(p);
        const __m256i a = Load(p), b16 = Load(p + 16), c = Load(p + 32);
        Store(q, a);
        Store(q + 16, b16);
        Store(q + 32, c);
        __m256i parts[3];
        SplitLanes(a, b16, c, parts);
        __m256i sums[2];
        for (size_t h = 0; h < 2; ++h) {
            const __m256i pairs = _mm256_or_si256(_mm256_shuffle_epi8(parts[h], masks[0][h][0]),
                                                  _mm256_shuffle_epi8(parts[h + 1], masks[0][h][1]));
            const __m256i b32 = _mm256_or_si256(_mm256_shuffle_epi8(parts[h], masks[1][h][0]),
                                                _mm256_shuffle_epi8(parts[h + 1], masks[1][h][1]));
            const __m256i red = _mm256_add_epi32(_mm256_madd_epi16(_mm256_xor_si256(pairs, flip), rg), offset);
            const __m256i sum = _mm256_add_epi32(red, _mm256_mullo_epi32(b32, blue));
            sums[h] = divide(_mm256_min_epu32(sum, top));
        }
        Store(luma + b * 16, _mm256_packus_epi32(sums[0], sums[1]));
    }
    for (size_t i = blocks * 16; i < n; ++i) {
        const uint16_t* px = rgb + 3 * i;
        const uint32_t y = (k[0] * px[0] + k[1] * px[1] + k[2] * px[2]) / 1000;
        kept[3 * i] = px[0];
        kept[3 * i + 1] = px[1];
        kept[3 * i + 2] = px[2];
        luma[i] = uint16_t(std::min<uint32_t>(y, kMax14));
    }
}

void LumaHorizontalAvx2(const sLumaKernel& k, const uint16_t* in, uint16_t* out, int32_t width)
{
    LumaPass(k, out, width, [in](int t, int32_t x) { return Load(in + x + t); },
             [in](int t, int32_t x) { return in[x + t]; });
}

void LumaVerticalAvx2(const sLumaKernel& k, const uint16_t* const* rows, uint16_t* out, int32_t width)
{
    const uint16_t* r[sLumaKernel::kMaxTaps] = {};
    for (int t = 0; t < k.taps; ++t)
        r[t] = rows[t];
    LumaPass(k, out, width, [&r](int t, int32_t x) { return Load(r[t] + x); },
             [&r](int t, int32_t x) { return r[t][x]; });
}

namespace {

/// floor(size x g / 25500) of eight lanes (size < 2^14, g < 2^23). In single precision the
/// quotient is within 3 x 2^-24 of its value (at most 5.4e6), so less than 1 from it, and its
/// truncation is the integer quotient or one of its neighbours; the remainder, exact modulo
/// 2^32 and within +-2^31, tells which.
inline __m256i Quotient8(__m256i size, __m256i g)
{
    const __m256 p = _mm256_mul_ps(_mm256_cvtepi32_ps(size), _mm256_cvtepi32_ps(g));
    __m256i q = _mm256_cvttps_epi32(_mm256_mul_ps(p, _mm256_set1_ps(1.0f / 25500)));
    const __m256i r = _mm256_sub_epi32(_mm256_mullo_epi32(size, g), _mm256_mullo_epi32(q, _mm256_set1_epi32(25500)));
    q = _mm256_add_epi32(q, _mm256_cmpgt_epi32(_mm256_setzero_si256(), r));
    return _mm256_sub_epi32(q, _mm256_cmpgt_epi32(r, _mm256_set1_epi32(25500 - 1)));
}

/// The noise weights of sixteen detail sizes on the ramp: floor(255 c / width) with
/// c = clamp(size - start, 0, width), in 16 bits for a width that is a power of two (255 c fits
/// 16 bits up to a width of 256; above, the high half of c x 255 x 2^(16 - log2 width) is the
/// quotient), else in 32 bits.
inline __m256i Weights16(const sNoiseRamp& ramp, const sDivisor& div, __m256i size)
{
    const __m256i up = _mm256_set1_epi16(int16_t(std::clamp(-ramp.start, 0, 65535)));
    const __m256i down = _mm256_set1_epi16(int16_t(std::clamp(ramp.start, 0, 65535)));
    // Saturating: a sum past 65535 is past the width as well, a difference below 0 is 0.
    const __m256i c = _mm256_min_epu16(_mm256_subs_epu16(_mm256_adds_epu16(size, up), down),
                                       _mm256_set1_epi16(int16_t(ramp.width)));
    if (ramp.log2Width >= 0 && ramp.log2Width <= 8)
        return _mm256_srl_epi16(_mm256_mullo_epi16(c, _mm256_set1_epi16(255)), _mm_cvtsi32_si128(ramp.log2Width));
    if (ramp.log2Width > 8)
        return _mm256_mulhi_epu16(c, _mm256_set1_epi16(int16_t(255 << (16 - ramp.log2Width))));
    const __m256i zero = _mm256_setzero_si256();
    auto quotient = [&](__m256i c32) {
        return Divide(_mm256_sub_epi32(_mm256_slli_epi32(c32, 8), c32), div.m, div.shift);
    };
    return _mm256_packus_epi32(quotient(_mm256_unpacklo_epi16(c, zero)), quotient(_mm256_unpackhi_epi16(c, zero)));
}

}  // namespace

void SharpenRowAvx2(const int32_t* amounts, const sNoiseRamp& ramp, const uint8_t* weights, const uint16_t* luma,
                    const uint16_t* blurred, const uint16_t* kept, uint16_t* out, size_t n)
{
    const __m256i triple[3] = {Mask(kTripleMasks[0]), Mask(kTripleMasks[1]), Mask(kTripleMasks[2])};
    const __m256i top = _mm256_set1_epi16(kMax14);
    const sDivisor div{_mm256_set1_epi64x(int64_t(ramp.m)), _mm_cvtsi32_si128(ramp.shift)};
    const size_t blocks = n / 16;
    alignas(32) int16_t amountOf[16];
    for (size_t b = 0; b < blocks; ++b) {
        // The amounts by table lookups one at a time (they run beside the vector work, where
        // gathers would not).
        for (size_t i = 0; i < 16; ++i)
            amountOf[i] = int16_t(amounts[luma[b * 16 + i]]);
        const __m256i y0 = Load(luma + b * 16), yb = Load(blurred + b * 16);
        const __m256i diff = _mm256_sub_epi16(y0, yb), size = _mm256_abs_epi16(diff);
        const __m256i amount = _mm256_load_si256(reinterpret_cast<const __m256i*>(amountOf));
        // |amount| x weight (below 2^23) and the size in 32 bits, in the order of the 16-bit
        // unpacking, which the packing of the quotients undoes.
        const __m256i magnitudeOf = _mm256_abs_epi16(amount), weight = Weights16(ramp, div, size);
        const __m256i gLow = _mm256_mullo_epi16(magnitudeOf, weight), gHigh = _mm256_mulhi_epu16(magnitudeOf, weight);
        const __m256i zero = _mm256_setzero_si256();
        const __m256i lo = Quotient8(_mm256_unpacklo_epi16(size, zero), _mm256_unpacklo_epi16(gLow, gHigh));
        const __m256i hi = Quotient8(_mm256_unpackhi_epi16(size, zero), _mm256_unpackhi_epi16(gLow, gHigh));
        // The change is negative where exactly one of y0 - yb and the amount is (a zero
        // either way gives a zero magnitude). Split into what it adds and what it takes
        // away, each saturated to 16 bits: kept + up - down saturating, then at most 16383,
        // is the clamped sum.
        const __m256i negative = _mm256_srai_epi16(_mm256_xor_si256(diff, amount), 15);
        const __m256i magnitude = _mm256_packus_epi32(lo, hi);
        const __m256i up = _mm256_andnot_si256(negative, magnitude), down = _mm256_and_si256(negative, magnitude);
        // The samples of pixels 0-7 in the low lanes, of 8-15 in the high lanes, then back.
        const uint16_t* k = kept + b * 48;
        uint16_t* o = out + b * 48;
        __m256i r[3];
        SplitLanes(Load(k), Load(k + 16), Load(k + 32), r);
        for (int s = 0; s < 3; ++s) {
            const __m256i add = _mm256_shuffle_epi8(up, triple[s]), sub = _mm256_shuffle_epi8(down, triple[s]);
            r[s] = _mm256_min_epu16(_mm256_subs_epu16(_mm256_adds_epu16(r[s], add), sub), top);
        }
        Store(o, _mm256_permute2x128_si256(r[0], r[1], 0x20));
        Store(o + 16, _mm256_blend_epi32(r[2], r[0], 0xF0));
        Store(o + 32, _mm256_permute2x128_si256(r[1], r[2], 0x31));
    }
    for (size_t x = blocks * 16; x < n; ++x) {
        const int32_t y0 = luma[x], yb = blurred[x];
        const int32_t change = SharpenChange(y0, yb, amounts[y0], weights[std::abs(yb - y0)]);
        for (size_t c = 0; c < 3; ++c)
            out[3 * x + c] = SharpenedSample(kept[3 * x + c], change);
    }
}

// ---- The chroma mode's passes ------------------------------------------------------------------

namespace {

/// float(sum) for unsigned sums, rounded once, as the SSE4.1 passes take it: the high half is
/// exact times 65536.
inline __m256 UnsignedToFloat(__m256i v)
{
    const __m256 hi = _mm256_cvtepi32_ps(_mm256_srli_epi32(v, 16));
    const __m256 lo = _mm256_cvtepi32_ps(_mm256_and_si256(v, _mm256_set1_epi32(0xFFFF)));
    return _mm256_add_ps(_mm256_mul_ps(hi, _mm256_set1_ps(65536.0f)), lo);
}

/// Sixteen RGB pixels (three vectors of samples) of a chroma pass, tap(t, s) giving vector s of
/// tap t's samples: as the AVX-512 block, exact 32-bit products from the low and high words of
/// the 16-bit products, sums that wrap as the SSE4.1 pass's, the same reciprocal and rounding.
/// Vector s's unpacked sums are samples 16 s + 8 L + (0-3, or 4-7 for the high half) of
/// 128-bit lane L: the AVX-512 reciprocals of samples 16 s on.
template <int kTaps, class Tap>
inline void ChromaBlock16(const sLaneKernels& k, Tap tap, uint16_t* out)
{
    __m256i lo[3], hi[3];
    for (int s = 0; s < 3; ++s)
        lo[s] = hi[s] = _mm256_setzero_si256();
    for (int t = 0; t < kTaps; ++t)
        for (int s = 0; s < 3; ++s) {
            const __m256i v = tap(t, s);
            const __m256i w = _mm256_load_si256(reinterpret_cast<const __m256i*>(k.words[t] + 16 * s));
            const __m256i low = _mm256_mullo_epi16(v, w), high = _mm256_mulhi_epu16(v, w);
            lo[s] = _mm256_add_epi32(lo[s], _mm256_unpacklo_epi16(low, high));
            hi[s] = _mm256_add_epi32(hi[s], _mm256_unpackhi_epi16(low, high));
        }
    for (int s = 0; s < 3; ++s) {
        const __m256 rLo = _mm256_load_ps(&k.blockReciprocals[s / 2][0][8 * (s % 2)]);
        const __m256 rHi = _mm256_load_ps(&k.blockReciprocals[s / 2][1][8 * (s % 2)]);
        const __m256i qLo = _mm256_cvtps_epi32(_mm256_mul_ps(UnsignedToFloat(lo[s]), rLo));
        const __m256i qHi = _mm256_cvtps_epi32(_mm256_mul_ps(UnsignedToFloat(hi[s]), rHi));
        Store(out + 16 * s, _mm256_packus_epi32(qLo, qHi));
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

void HorizontalPassAvx2(const sLaneKernels& k, const uint16_t* in, uint16_t* out, int32_t width)
{
    if (width <= 0 || k.taps <= 0)
        return;
    // Tap t of a block reads samples 3 t on from the block's first: the last full block reads
    // up to the padded line's last sample.
    const int32_t blocks = width / 16;
    ByChromaTaps(k.taps, [&](auto taps) {
        constexpr int kTaps = decltype(taps)::value;
        for (int32_t b = 0; b < blocks; ++b) {
            const uint16_t* p = in + size_t(b) * 48;
            ChromaBlock16<kTaps>(k, [p](int t, int s) { return Load(p + 16 * s + 3 * t); }, out + size_t(b) * 48);
        }
    });
    const size_t done = size_t(blocks) * 48;
    HorizontalPassSse41(k, in + done, out + done, width - blocks * 16);
}

void VerticalPassAvx2(const sLaneKernels& k, const uint16_t* const* rows, uint16_t* out, int32_t width)
{
    if (width <= 0 || k.taps <= 0)
        return;
    const int32_t blocks = width / 16;
    ByChromaTaps(k.taps, [&](auto taps) {
        constexpr int kTaps = decltype(taps)::value;
        for (int32_t b = 0; b < blocks; ++b) {
            const size_t at = size_t(b) * 48;
            ChromaBlock16<kTaps>(k, [rows, at](int t, int s) { return Load(rows[t] + at + 16 * s); }, out + at);
        }
    });
    // The rest as the SSE4.1 pass: its blocks of eight from here end where they would from 0.
    const size_t done = size_t(blocks) * 48;
    const uint16_t* rest[sLaneKernels::kMaxTaps] = {};
    for (int t = 0; t < std::min(k.taps, sLaneKernels::kMaxTaps); ++t)
        rest[t] = rows[t] + done;
    VerticalPassSse41(k, rest, out + done, width - blocks * 16);
}

}  // namespace SharpenSimd
