/*
 * Gathers columns of 3-byte pixels into runs, four columns at once. Four rows are loaded, widened
 * to one pixel per 32-bit lane, transposed and packed into the four runs. A plain copy loop
 * finishes the rows left over, or does all the work in a build without SSSE3. The gather does not
 * check the processor itself, so the caller has to ask first.
 */
#include "core/rawfile/PreviewTurnSsse3.h"

#include <cstring>

#if defined(__SSSE3__)
#include <tmmintrin.h>
#endif

namespace PreviewTurn {

bool Ssse3Available()
{
#if defined(__SSSE3__)
    // The processor is asked once, on the first call; later calls return the kept answer.
    static const bool available = __builtin_cpu_supports("ssse3");
    return available;
#else
    return false;
#endif
}

void GatherFour(uint8_t* const runs[4], const uint8_t* from, ptrdiff_t step, int64_t count)
{
    int64_t k = 0;
#if defined(__SSSE3__)
    // Each 3-byte pixel widened to a 32-bit lane, and the lanes narrowed back (the last four
    // bytes zero, overwritten by the next store).
    const __m128i widen = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i narrow = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    // With count 10, rows 0 to 7 go through here in two blocks and rows 8 and 9 are left to the
    // copy loop.
    for (; k + 4 <= count; k += 4, from += 4 * step) {
        const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from)), widen);
        const __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + step)), widen);
        const __m128i c = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 2 * step)), widen);
        const __m128i d = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 3 * step)), widen);
        // The 4 x 4 lanes transposed: column q of the four rows.
        const __m128i abLow = _mm_unpacklo_epi32(a, b);
        const __m128i abHigh = _mm_unpackhi_epi32(a, b);
        const __m128i cdLow = _mm_unpacklo_epi32(c, d);
        const __m128i cdHigh = _mm_unpackhi_epi32(c, d);
        // abLow holds a0 b0 a1 b1 and cdLow c0 d0 c1 d1, so their low halves joined give a0 b0 c0
        // d0, column 0 from top to bottom.
        const __m128i columns[4] = {_mm_unpacklo_epi64(abLow, cdLow), _mm_unpackhi_epi64(abLow, cdLow),
                                    _mm_unpacklo_epi64(abHigh, cdHigh), _mm_unpackhi_epi64(abHigh, cdHigh)};
        for (int q = 0; q < 4; ++q)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(runs[q] + k * 3), _mm_shuffle_epi8(columns[q], narrow));
    }
#endif
    for (; k < count; ++k, from += step)
        for (int q = 0; q < 4; ++q)
            std::memcpy(runs[q] + k * 3, from + q * 3, 3);
}

}  // namespace PreviewTurn
