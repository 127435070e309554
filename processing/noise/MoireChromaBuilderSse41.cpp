// The candidate loop of the 16-lane quad filter in two SSE4.1 vectors of eight 16-bit lanes
// (this unit is built with -msse4.1 and reached only on processors that have it).
#include "processing/noise/MoireChromaBuilder.h"

#include <smmintrin.h>

namespace {

// |a - b| <= bound, lane by lane, for unsigned 16-bit lanes: all ones where it holds.
inline __m128i Within(__m128i a, __m128i b, __m128i bound)
{
    const __m128i diff = _mm_or_si128(_mm_subs_epu16(a, b), _mm_subs_epu16(b, a));
    return _mm_cmpeq_epi16(_mm_subs_epu16(diff, bound), _mm_setzero_si128());
}

inline __m128i Load(const uint16_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

}  // namespace

void AccumulateLanesSse41(const sQuadLanes& centre, const sQuadLanes& bounds, const sQuadLanes* candidates,
                          int32_t count, uint32_t sums[16], uint16_t counts[16])
{
    for (int32_t half = 0; half < 2; ++half) {
        const int32_t o = 8 * half;
        const __m128i cv = Load(centre.v + o), cm = Load(centre.m9 + o), c1 = Load(centre.n1 + o),
                      c2 = Load(centre.n2 + o);
        const __m128i bv = Load(bounds.v + o), bm = Load(bounds.m9 + o), b1 = Load(bounds.n1 + o),
                      b2 = Load(bounds.n2 + o);
        __m128i sumLow = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + o));
        __m128i sumHigh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + o + 4));
        __m128i n = Load(counts + o);
        for (int32_t k = 0; k < count; ++k) {
            const sQuadLanes& c = candidates[k];
            const __m128i v = Load(c.v + o);
            const __m128i ok = _mm_and_si128(
                _mm_and_si128(Within(cv, v, bv), Within(cm, Load(c.m9 + o), bm)),
                _mm_or_si128(Within(c1, Load(c.n1 + o), b1), Within(c2, Load(c.n2 + o), b2)));
            const __m128i taken = _mm_and_si128(v, ok);
            sumLow = _mm_add_epi32(sumLow, _mm_cvtepu16_epi32(taken));
            sumHigh = _mm_add_epi32(sumHigh, _mm_cvtepu16_epi32(_mm_srli_si128(taken, 8)));
            // ok is all ones in the lanes taken: its top bit counts them, saturating.
            n = _mm_adds_epu16(n, _mm_srli_epi16(ok, 15));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + o), sumLow);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + o + 4), sumHigh);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(counts + o), n);
    }
}
