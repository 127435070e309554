#include "processing/color/LabConverter.h"

#include "core/foundation/DebugManager.h"
#include "processing/color/LabConverterPrivate.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace {

constexpr double kSingularDeterminant = 1e-12;

// Without branches: image samples make the limits and signs unpredictable. The matrices are
// finite (SetMatrix refuses others), so no NaN arrives here.
inline float Limit(float v, float low, float high)
{
    // The comparison forms become the processor's min and max.
    v = v < high ? v : high;
    return v > low ? v : low;
}

inline int32_t LimitUnsigned(float v)
{
    return static_cast<int32_t>(Limit(v, 0.0f, 65535.0f) + 0.5f);
}

// Rounded half up after the limit, through the positive range; stored as int16.
inline int32_t LimitSigned(float v)
{
    return static_cast<int32_t>(Limit(v, -32767.0f, 32767.0f) + 32768.5f) - 32768;
}

#if defined(__SSE2__)
// The same limits and rounding on four values at once.
struct sMatrix4 {
    explicit sMatrix4(const float* m)
    {
        for (int i = 0; i < 9; ++i)
            e[i] = _mm_set1_ps(m[i]);
    }
    __m128 Row(int r, __m128 a, __m128 b, __m128 c) const
    {
        return _mm_add_ps(_mm_add_ps(_mm_mul_ps(e[3 * r], a), _mm_mul_ps(e[3 * r + 1], b)), _mm_mul_ps(e[3 * r + 2], c));
    }
    __m128 e[9];
};

inline __m128i LimitUnsigned4(__m128 v)
{
    v = _mm_max_ps(_mm_min_ps(v, _mm_set1_ps(65535.0f)), _mm_setzero_ps());
    return _mm_cvttps_epi32(_mm_add_ps(v, _mm_set1_ps(0.5f)));
}

inline __m128i LimitSigned4(__m128 v)
{
    v = _mm_max_ps(_mm_min_ps(v, _mm_set1_ps(32767.0f)), _mm_set1_ps(-32767.0f));
    return _mm_sub_epi32(_mm_cvttps_epi32(_mm_add_ps(v, _mm_set1_ps(32768.5f))), _mm_set1_epi32(32768));
}

// Shuffle selectors: lanes i and j of the first operand, k and l of the second.
#define LG_PICK(i, j, k, l) _MM_SHUFFLE(l, k, j, i)

// Twelve words of four pixels as three planes of floats. With `opponent` the words are
// read as signed, and the first plane (the luminance) again as unsigned.
inline void LoadPlanes(const uint16_t* src, bool opponent, __m128& p0, __m128& p1, __m128& p2)
{
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + 8));
    __m128 a, b, c;
    if (opponent) {
        a = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(lo, lo), 16));
        b = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(lo, lo), 16));
        c = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(hi, hi), 16));
    } else {
        const __m128i zero = _mm_setzero_si128();
        a = _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero));
        b = _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero));
        c = _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero));
    }
    // a = [0r 0g 0b 1r], b = [1g 1b 2r 2g], c = [2b 3r 3g 3b]
    const __m128 r23 = _mm_shuffle_ps(b, c, LG_PICK(2, 2, 1, 1));
    p0 = _mm_shuffle_ps(a, r23, LG_PICK(0, 3, 0, 2));
    const __m128 g01 = _mm_shuffle_ps(a, b, LG_PICK(1, 1, 0, 0));
    const __m128 g23 = _mm_shuffle_ps(b, c, LG_PICK(3, 3, 2, 2));
    p1 = _mm_shuffle_ps(g01, g23, LG_PICK(0, 2, 0, 2));
    const __m128 b01 = _mm_shuffle_ps(a, b, LG_PICK(2, 2, 1, 1));
    const __m128 b23 = _mm_shuffle_ps(c, c, LG_PICK(0, 0, 3, 3));
    p2 = _mm_shuffle_ps(b01, b23, LG_PICK(0, 2, 0, 2));
    if (opponent)
        p0 = _mm_add_ps(p0, _mm_and_ps(_mm_cmplt_ps(p0, _mm_setzero_ps()), _mm_set1_ps(65536.0f)));
}

// Three planes of whole numbers (unsigned 0..65535 or signed -32767..32767) woven into twelve
// words.
inline void StorePlanes(uint16_t* dst, __m128 p0, __m128 p1, __m128 p2)
{
    const __m128 a = _mm_shuffle_ps(_mm_shuffle_ps(p0, p1, LG_PICK(0, 1, 0, 0)),
                                    _mm_shuffle_ps(p2, p0, LG_PICK(0, 0, 1, 1)), LG_PICK(0, 2, 0, 2));
    const __m128 b = _mm_shuffle_ps(_mm_shuffle_ps(p1, p2, LG_PICK(1, 1, 1, 1)),
                                    _mm_shuffle_ps(p0, p1, LG_PICK(2, 2, 2, 2)), LG_PICK(0, 2, 0, 2));
    const __m128 c = _mm_shuffle_ps(_mm_shuffle_ps(p2, p0, LG_PICK(2, 2, 3, 3)),
                                    _mm_shuffle_ps(p1, p2, LG_PICK(3, 3, 3, 3)), LG_PICK(0, 2, 0, 2));
    // Each lane as its 16-bit pattern (negatives + 65536), moved by 32768 into the range of a
    // signed pack and moved back after it.
    const __m128i bias = _mm_set1_epi32(32768);
    const __m128i word = _mm_set1_epi32(0xFFFF);
    auto pattern = [&](__m128 v) {
        return _mm_sub_epi32(_mm_and_si128(_mm_cvttps_epi32(v), word), bias);
    };
    const __m128i flip = _mm_set1_epi16(int16_t(0x8000));
    const __m128i first = _mm_xor_si128(_mm_packs_epi32(pattern(a), pattern(b)), flip);
    const __m128i last = _mm_xor_si128(_mm_packs_epi32(pattern(c), pattern(c)), flip);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), first);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 8), last);
}

#undef LG_PICK
#endif

}  // namespace

bool InvertMatrix3x3(double m[9])
{
    const double c00 = m[4] * m[8] - m[5] * m[7];
    const double c01 = m[5] * m[6] - m[3] * m[8];
    const double c02 = m[3] * m[7] - m[4] * m[6];
    const double det = m[0] * c00 + m[1] * c01 + m[2] * c02;
    if (!std::isfinite(det) || std::fabs(det) <= kSingularDeterminant) {
        DebugLog("Error! InvertMatrix3x3() singular matrix, determinant %g", det);
        return false;
    }
    const double inverse[9] = {
        c00 / det, (m[2] * m[7] - m[1] * m[8]) / det, (m[1] * m[5] - m[2] * m[4]) / det,
        c01 / det, (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
        c02 / det, (m[1] * m[6] - m[0] * m[7]) / det, (m[0] * m[4] - m[1] * m[3]) / det,
    };
    std::memcpy(m, inverse, sizeof inverse);
    return true;
}

void MultiplyMatrix3x3(double out[9], const double a[9], const double b[9])
{
    double product[9];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            product[3 * r + c] = a[3 * r] * b[c] + a[3 * r + 1] * b[3 + c] + a[3 * r + 2] * b[6 + c];
    std::memcpy(out, product, sizeof product);
}

const double CLabConverter::kDefaultMatrix[9] = {0.607, 0.174, 0.2, 0.299, 0.578, 0.114, 0, 0.06601, 1.111};

CLabConverter::CLabConverter(const double* matrix)
{
    // A refused matrix must still leave a working converter: start from the default.
    std::memcpy(fMatrix, kDefaultMatrix, sizeof fMatrix);
    SetMatrix(nullptr);
    if (matrix != nullptr)
        SetMatrix(matrix);
}

bool CLabConverter::SetMatrix(const double* matrix)
{
    const double* m = matrix != nullptr ? matrix : kDefaultMatrix;
    const double white[3] = {fXn, fYn, fZn};
    double opponent[9];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            opponent[3 * r + c] = m[3 * r + c] / white[r];
    // The normaliser: the largest pull of any row in either direction, so no row can leave
    // the range of a sample.
    double s = 0.0;
    for (int r = 0; r < 3; ++r) {
        double positive = 0.0;
        double negative = 0.0;
        for (int c = 0; c < 3; ++c)
            (opponent[3 * r + c] > 0 ? positive : negative) += opponent[3 * r + c];
        s = std::max({s, positive, -negative});
    }
    if (!std::isfinite(s) || s == 0.0) {
        DebugLog("Error! CLabConverter::SetMatrix() normaliser %g, the matrix is kept", s);
        return false;
    }
    for (double& v : opponent)
        v /= s;
    double inverse[9];
    std::memcpy(inverse, opponent, sizeof inverse);
    if (!InvertMatrix3x3(inverse)) {
        DebugLog("Error! CLabConverter::SetMatrix() the matrix cannot be inverted, it is kept");
        return false;
    }
    std::memcpy(fMatrix, m, sizeof fMatrix);
    std::memcpy(fOpponent, opponent, sizeof fOpponent);
    std::memcpy(fInverse, inverse, sizeof fInverse);
    return true;
}

bool CLabConverter::SetMatrixProduct(const double a[9], const double b[9])
{
    double product[9];
    MultiplyMatrix3x3(product, a, b);
    return SetMatrix(product);
}

// Eight pixels at a time with AVX2 where the processor has it, then four at a time with SSE2
// (twelve words: two loads, the pixels turned into planes of floats, three rows of the matrix,
// the planes woven back, one store of eight and one of four words); the pixels left over one
// by one with the same arithmetic. Single precision keeps
// 16-bit samples well within a rounding step (2^-24 relative).
void CLabConverter::RGB16ToOpponent(uint16_t* out, const uint16_t* in, size_t pixels) const
{
    float m[9];
    for (int i = 0; i < 9; ++i)
        m[i] = float(fOpponent[i]);
    size_t p = LabConverterSimd::HasAvx2() ? LabConverterSimd::RGB16ToOpponentAvx2(out, in, pixels, m) : 0;
#if defined(__SSE2__)
    const sMatrix4 v(m);
    for (; p + 4 <= pixels; p += 4) {
        __m128 r, g, b;
        _mm_prefetch(reinterpret_cast<const char*>(in + 3 * p) + 1024, _MM_HINT_T0);
        LoadPlanes(in + 3 * p, false, r, g, b);
        const __m128 luminance = _mm_cvtepi32_ps(LimitUnsigned4(v.Row(1, r, g, b)));
        const __m128 c1 = _mm_cvtepi32_ps(LimitSigned4(_mm_sub_ps(v.Row(0, r, g, b), luminance)));
        const __m128 c2 = _mm_cvtepi32_ps(LimitSigned4(_mm_sub_ps(luminance, v.Row(2, r, g, b))));
        StorePlanes(out + 3 * p, luminance, c1, c2);
    }
#endif
    for (; p < pixels; ++p) {
        const float r = in[3 * p], g = in[3 * p + 1], b = in[3 * p + 2];
        const float x = m[0] * r + m[1] * g + m[2] * b;
        const float l = m[3] * r + m[4] * g + m[5] * b;
        const float z = m[6] * r + m[7] * g + m[8] * b;
        const int32_t luminance = LimitUnsigned(l);
        out[3 * p] = uint16_t(luminance);
        out[3 * p + 1] = uint16_t(LimitSigned(x - float(luminance)));
        out[3 * p + 2] = uint16_t(LimitSigned(float(luminance) - z));
    }
}

void CLabConverter::OpponentToRGB16(uint16_t* out, const uint16_t* in, size_t pixels) const
{
    float m[9];
    for (int i = 0; i < 9; ++i)
        m[i] = float(fInverse[i]);
    size_t p = LabConverterSimd::HasAvx2() ? LabConverterSimd::OpponentToRGB16Avx2(out, in, pixels, m) : 0;
#if defined(__SSE2__)
    const sMatrix4 v(m);
    for (; p + 4 <= pixels; p += 4) {
        __m128 y, c1, c2;
        _mm_prefetch(reinterpret_cast<const char*>(in + 3 * p) + 1024, _MM_HINT_T0);
        LoadPlanes(in + 3 * p, true, y, c1, c2);
        const __m128 x = _mm_add_ps(c1, y);
        const __m128 z = _mm_sub_ps(y, c2);
        StorePlanes(out + 3 * p, _mm_cvtepi32_ps(LimitUnsigned4(v.Row(0, x, y, z))),
                    _mm_cvtepi32_ps(LimitUnsigned4(v.Row(1, x, y, z))),
                    _mm_cvtepi32_ps(LimitUnsigned4(v.Row(2, x, y, z))));
    }
#endif
    for (; p < pixels; ++p) {
        const float y = in[3 * p];
        const float x = float(int16_t(in[3 * p + 1])) + y;
        const float z = y - float(int16_t(in[3 * p + 2]));
        out[3 * p] = uint16_t(LimitUnsigned(m[0] * x + m[1] * y + m[2] * z));
        out[3 * p + 1] = uint16_t(LimitUnsigned(m[3] * x + m[4] * y + m[5] * z));
        out[3 * p + 2] = uint16_t(LimitUnsigned(m[6] * x + m[7] * y + m[8] * z));
    }
}
