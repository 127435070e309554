// The opponent space eight pixels at a time: 24 words are three vectors of eight floats;
// blends and one permutation per plane turn them into planes and back.

#include "processing/color/LabConverterPrivate.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx2")
namespace {

struct sMatrix8 {
    explicit sMatrix8(const float* m)
    {
        for (int i = 0; i < 9; ++i)
            e[i] = _mm256_set1_ps(m[i]);
    }
    __m256 Row(int r, __m256 a, __m256 b, __m256 c) const
    {
        return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(e[3 * r], a), _mm256_mul_ps(e[3 * r + 1], b)),
                             _mm256_mul_ps(e[3 * r + 2], c));
    }
    __m256 e[9];
};

__m256i LimitUnsigned8(__m256 v)
{
    v = _mm256_max_ps(_mm256_min_ps(v, _mm256_set1_ps(65535.0f)), _mm256_setzero_ps());
    return _mm256_cvttps_epi32(_mm256_add_ps(v, _mm256_set1_ps(0.5f)));
}

__m256i LimitSigned8(__m256 v)
{
    v = _mm256_max_ps(_mm256_min_ps(v, _mm256_set1_ps(32767.0f)), _mm256_set1_ps(-32767.0f));
    return _mm256_sub_epi32(_mm256_cvttps_epi32(_mm256_add_ps(v, _mm256_set1_ps(32768.5f))),
                            _mm256_set1_epi32(32768));
}

// Word 3i + k of eight pixels sits in vector (3i + k) / 8, slot (3i + k) % 8. Plane k takes
// these slots from the three vectors (blend masks: bit s for slot s) ...
constexpr int kSlots147 = 0x92;
constexpr int kSlots25 = 0x24;
constexpr int kSlots036 = 0x49;
// ... and slot (3i + k) % 8 holds pixel i = 3 (slot − k) mod 8: the permutation both ways.
inline __m256i Order(int k)
{
    return k == 0 ? _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5)
         : k == 1 ? _mm256_setr_epi32(1, 4, 7, 2, 5, 0, 3, 6)
                  : _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7);
}
inline __m256i Inverse(int k)
{
    return k == 0 ? _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5)
         : k == 1 ? _mm256_setr_epi32(5, 0, 3, 6, 1, 4, 7, 2)
                  : _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7);
}

// Twenty-four words as three planes of floats; with `opponent` read as signed, the
// first plane (the luminance) again as unsigned.
void LoadPlanes(const uint16_t* src, bool opponent, __m256& p0, __m256& p1, __m256& p2)
{
    __m256 v[3];
    for (int i = 0; i < 3; ++i) {
        const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 8 * i));
        v[i] = _mm256_cvtepi32_ps(opponent ? _mm256_cvtepi16_epi32(words) : _mm256_cvtepu16_epi32(words));
    }
    const __m256 c0 = _mm256_blend_ps(_mm256_blend_ps(v[0], v[1], kSlots147), v[2], kSlots25);
    const __m256 c1 = _mm256_blend_ps(_mm256_blend_ps(v[0], v[1], kSlots25), v[2], kSlots036);
    const __m256 c2 = _mm256_blend_ps(_mm256_blend_ps(v[0], v[1], kSlots036), v[2], kSlots147);
    p0 = _mm256_permutevar8x32_ps(c0, Order(0));
    p1 = _mm256_permutevar8x32_ps(c1, Order(1));
    p2 = _mm256_permutevar8x32_ps(c2, Order(2));
    if (opponent)
        p0 = _mm256_add_ps(p0, _mm256_and_ps(_mm256_cmp_ps(p0, _mm256_setzero_ps(), _CMP_LT_OQ),
                                             _mm256_set1_ps(65536.0f)));
}

// Three planes of whole numbers (0..65535 or -32767..32767) woven into 24 words.
void StorePlanes(uint16_t* dst, __m256i p0, __m256i p1, __m256i p2)
{
    const __m256i q0 = _mm256_permutevar8x32_epi32(p0, Inverse(0));
    const __m256i q1 = _mm256_permutevar8x32_epi32(p1, Inverse(1));
    const __m256i q2 = _mm256_permutevar8x32_epi32(p2, Inverse(2));
    const __m256i v[3] = {
        _mm256_blend_epi32(_mm256_blend_epi32(q0, q1, kSlots147), q2, kSlots25),
        _mm256_blend_epi32(_mm256_blend_epi32(q0, q1, kSlots25), q2, kSlots036),
        _mm256_blend_epi32(_mm256_blend_epi32(q0, q1, kSlots036), q2, kSlots147),
    };
    const __m256i word = _mm256_set1_epi32(0xFFFF);
    for (int i = 0; i < 3; ++i) {
        // Each lane as its 16-bit pattern (negatives + 65536), which the unsigned pack keeps.
        const __m256i pattern = _mm256_and_si256(v[i], word);
        const __m128i packed =
            _mm_packus_epi32(_mm256_castsi256_si128(pattern), _mm256_extracti128_si256(pattern, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 8 * i), packed);
    }
}

// The loops read and write the same lines at the speed of the arithmetic; asking for the
// line 1 KiB ahead keeps the memory busy meanwhile (a hint: it never faults past the end).
inline void Prefetch(const uint16_t* src)
{
    _mm_prefetch(reinterpret_cast<const char*>(src) + 1024, _MM_HINT_T0);
}

}  // namespace

namespace LabConverterSimd {

size_t RGB16ToOpponentAvx2(uint16_t* out, const uint16_t* in, size_t pixels, const float m[9])
{
    const sMatrix8 v(m);
    size_t p = 0;
    for (; p + 8 <= pixels; p += 8) {
        __m256 r, g, b;
        Prefetch(in + 3 * p);
        LoadPlanes(in + 3 * p, false, r, g, b);
        const __m256i luminance = LimitUnsigned8(v.Row(1, r, g, b));
        const __m256 y = _mm256_cvtepi32_ps(luminance);
        StorePlanes(out + 3 * p, luminance, LimitSigned8(_mm256_sub_ps(v.Row(0, r, g, b), y)),
                    LimitSigned8(_mm256_sub_ps(y, v.Row(2, r, g, b))));
    }
    return p;
}

size_t OpponentToRGB16Avx2(uint16_t* out, const uint16_t* in, size_t pixels, const float inverse[9])
{
    const sMatrix8 v(inverse);
    size_t p = 0;
    for (; p + 8 <= pixels; p += 8) {
        __m256 y, c1, c2;
        Prefetch(in + 3 * p);
        LoadPlanes(in + 3 * p, true, y, c1, c2);
        const __m256 x = _mm256_add_ps(c1, y);
        const __m256 z = _mm256_sub_ps(y, c2);
        StorePlanes(out + 3 * p, LimitUnsigned8(v.Row(0, x, y, z)), LimitUnsigned8(v.Row(1, x, y, z)),
                    LimitUnsigned8(v.Row(2, x, y, z)));
    }
    return p;
}

}  // namespace LabConverterSimd
#pragma GCC pop_options

namespace LabConverterSimd {

bool HasAvx2()
{
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

}  // namespace LabConverterSimd

#else

namespace LabConverterSimd {

bool HasAvx2() { return false; }
size_t RGB16ToOpponentAvx2(uint16_t*, const uint16_t*, size_t, const float*) { return 0; }
size_t OpponentToRGB16Avx2(uint16_t*, const uint16_t*, size_t, const float*) { return 0; }

}  // namespace LabConverterSimd

#endif
