// Built with -msse4.1: only called after SharpenSimd::HaveSse41.
#include "processing/tone/sharpen/SharpenAndBlurSSEPrivate.h"

#include <smmintrin.h>

namespace SharpenSimd {

namespace {

// Exact u32 products of eight u16 samples (widened to two vectors of four) and their weights.
inline void MultiplyAdd(__m128i samples, const uint32_t* weightsLo, const uint32_t* weightsHi, __m128i& lo,
                        __m128i& hi)
{
    // Zero extension keeps samples of 32768 and above positive. The shift by 8 bytes brings
    // samples 4 to 7 into the low half, the only half the widening reads.
    const __m128i a = _mm_cvtepu16_epi32(samples);
    const __m128i b = _mm_cvtepu16_epi32(_mm_srli_si128(samples, 8));
    // mullo keeps the low 32 bits, which are the same for signed and unsigned factors. The aligned
    // load needs weight pointers on 16-byte boundaries: each row is 48 bytes and the callers step
    // by 4 lanes (16 bytes), so w, w + 4 and w + 8 all qualify.
    lo = _mm_add_epi32(lo, _mm_mullo_epi32(a, _mm_load_si128(reinterpret_cast<const __m128i*>(weightsLo))));
    hi = _mm_add_epi32(hi, _mm_mullo_epi32(b, _mm_load_si128(reinterpret_cast<const __m128i*>(weightsHi))));
}

// float(sum) for unsigned sums, rounded once: the high half is exact times 65536.
inline __m128 ToFloat(__m128i v)
{
    // The conversion reads its input as signed, so a sum of 2^31 or more would come out negative
    // if converted whole. Each half is below 65536 and converts exactly, which leaves the final
    // addition as the only rounding.
    const __m128 hi = _mm_cvtepi32_ps(_mm_srli_epi32(v, 16));
    const __m128 lo = _mm_cvtepi32_ps(_mm_and_si128(v, _mm_set1_epi32(0xFFFF)));
    return _mm_add_ps(_mm_mul_ps(hi, _mm_set1_ps(65536.0f)), lo);
}

inline __m128i Quotient(__m128i sum, const float* reciprocal)
{
    // cvtps rounds to nearest even in the default rounding mode, as lrint does.
    return _mm_cvtps_epi32(_mm_mul_ps(ToFloat(sum), _mm_load_ps(reciprocal)));
}

// 24 samples (eight pixels) from three sets of eight, weighted by one tap's lane weights:
// sample j takes weight lane j % 12.
inline void Accumulate24(const uint16_t* p, const uint32_t* w, __m128i acc[6])
{
    // The 12 weight lanes wrap inside the 24 samples: samples 8 to 11 take lanes 8 to 11, samples
    // 12 to 15 start again at lane 0, and samples 16 and 20 fall on lanes 4 and 8.
    MultiplyAdd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), w, w + 4, acc[0], acc[1]);
    MultiplyAdd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)), w + 8, w, acc[2], acc[3]);
    MultiplyAdd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), w + 4, w + 8, acc[4], acc[5]);
}

inline void Store24(const sLaneKernels& k, const __m128i acc[6], uint16_t* out)
{
    // The reciprocals follow the same lane order as the weights, so acc[3], which holds samples 12
    // to 15, starts again at r.
    const float* r = k.reciprocals;
    const __m128i q0 = Quotient(acc[0], r), q1 = Quotient(acc[1], r + 4), q2 = Quotient(acc[2], r + 8);
    const __m128i q3 = Quotient(acc[3], r), q4 = Quotient(acc[4], r + 4), q5 = Quotient(acc[5], r + 8);
    // The pack saturates signed 32-bit values to 0..65535, the same limits RoundedQuotient applies
    // to single samples.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi32(q0, q1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_packus_epi32(q2, q3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_packus_epi32(q4, q5));
}

template <int kTaps>
void HorizontalBlocks(const sLaneKernels& k, const uint16_t* in, uint16_t* out, int32_t blocks)
{
    for (int32_t b = 0; b < blocks; ++b) {
        __m128i acc[6] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                          _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
        const uint16_t* p = in + size_t(b) * 24;
        // Three samples further on is the same channel of the next pixel. For 8 pixels and 3 taps
        // the last read ends at sample 6 + 23 = 29, the last of the 10 padded pixels.
        for (int t = 0; t < kTaps; ++t)
            Accumulate24(p + 3 * t, k.weights[t], acc);
        Store24(k, acc, out + size_t(b) * 24);
    }
}

template <int kTaps>
void VerticalBlocks(const sLaneKernels& k, const uint16_t* const* rows, uint16_t* out, int32_t blocks)
{
    for (int32_t b = 0; b < blocks; ++b) {
        __m128i acc[6] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                          _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
        const size_t at = size_t(b) * 24;
        for (int t = 0; t < kTaps; ++t)
            Accumulate24(rows[t] + at, k.weights[t], acc);
        Store24(k, acc, out + at);
    }
}

// Turns the run-time tap count into a template argument, so the loops over taps have constant
// bounds. Arguments are passed by value, which is why the kernels travel as a pointer. A count of
// 0 or less would land in the nine-tap default, so both callers return before that.
template <template <int> class Pass, class... Args>
void ByTaps(int taps, Args... args)
{
    switch (taps) {
    case 1: Pass<1>::Run(args...); break;
    case 2: Pass<2>::Run(args...); break;
    case 3: Pass<3>::Run(args...); break;
    case 4: Pass<4>::Run(args...); break;
    case 5: Pass<5>::Run(args...); break;
    case 6: Pass<6>::Run(args...); break;
    case 7: Pass<7>::Run(args...); break;
    case 8: Pass<8>::Run(args...); break;
    default: Pass<9>::Run(args...); break;
    }
}

// A function template cannot be a template template argument, so this struct carries
// HorizontalBlocks into ByTaps.
template <int kTaps>
struct sHorizontal {
    static void Run(const sLaneKernels* k, const uint16_t* in, uint16_t* out, int32_t blocks)
    {
        HorizontalBlocks<kTaps>(*k, in, out, blocks);
    }
};

template <int kTaps>
struct sVertical {
    static void Run(const sLaneKernels* k, const uint16_t* const* rows, uint16_t* out, int32_t blocks)
    {
        VerticalBlocks<kTaps>(*k, rows, out, blocks);
    }
};

}  // namespace

void HorizontalPassSse41(const sLaneKernels& k, const uint16_t* in, uint16_t* out, int32_t width)
{
    if (width <= 0 || k.taps <= 0)
        return;
    const int32_t blocks = width / 8;
    ByTaps<sHorizontal>(k.taps, &k, in, out, blocks);
    // The tail starts at the first sample the blocks left. A width of 19 gives 2 blocks, and
    // samples 48 to 56 are done here. Lines start at channel 0, so i % 3 is the channel.
    for (size_t i = size_t(blocks) * 24; i < size_t(width) * 3; ++i) {
        const size_t c = i % 3;
        uint32_t sum = 0;
        for (int t = 0; t < k.taps; ++t)
            sum += uint32_t(in[i + 3 * size_t(t)]) * k.kernel[c][t];
        out[i] = RoundedQuotient(sum, k.reciprocals[c]);
    }
}

void VerticalPassSse41(const sLaneKernels& k, const uint16_t* const* rows, uint16_t* out, int32_t width)
{
    if (width <= 0 || k.taps <= 0)
        return;
    const int32_t blocks = width / 8;
    ByTaps<sVertical>(k.taps, &k, rows, out, blocks);
    for (size_t i = size_t(blocks) * 24; i < size_t(width) * 3; ++i) {
        const size_t c = i % 3;
        uint32_t sum = 0;
        for (int t = 0; t < k.taps; ++t)
            sum += uint32_t(rows[t][i]) * k.kernel[c][t];
        // Integer division drops the fraction: a sum of 11 over 4 gives 2 here, where the vector
        // blocks would round 2.75 to 3. The kernel sum must not be 0.
        out[i] = uint16_t(sum / k.sums[c]);
    }
}

}  // namespace SharpenSimd
