#include "processing/hotpixels/HotPixScreen.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <algorithm>
#include <vector>

namespace HotPix {

namespace {

// The band test of one site: 5 num < 6 den c (below the upper bound's mirror, the lower
// edge num / den / 1.2 < c) and 6 num > 5 den (c + 1) (the upper edge 1.2 num / den above
// c + 1), with num / den the ring mean.
bool InBand(int32_t num, int32_t den, int32_t c)
{
    return 5 * num < 6 * den * c && 6 * num > 5 * den * (c + 1);
}

bool ScreenSite(const uint16_t* p, int64_t s, bool green, sScreenKind kind)
{
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
            if (p[dy * s + dx] == 0)
                return false;
    const uint16_t ring[12] = {p[-2 * s - 2], p[-2 * s], p[-2 * s + 2], p[-2],    p[2],         p[2 * s - 2],
                               p[2 * s],      p[2 * s + 2], p[-s - 1],  p[-s + 1], p[s - 1], p[s + 1]};
    const int n = green && kind.greenRing12 ? 12 : 8;
    int32_t sum = 0, lo = 65535, hi = 0;
    for (int i = 0; i < n; ++i) {
        sum += ring[i];
        lo = std::min<int32_t>(lo, ring[i]);
        hi = std::max<int32_t>(hi, ring[i]);
    }
    if (kind.twin)
        return InBand(sum - lo - hi, n - 2, p[0]);
    return InBand(sum, n, p[0]);
}

// Eight sites at a time. Sums in 32-bit lanes; the largest and smallest ring values with the
// sign bit flipped so that the signed 16-bit max and min order unsigned values; the band
// products in single precision, exact since every one stays below 2^24.
inline __m128i Flip(__m128i v)
{
    return _mm_xor_si128(v, _mm_set1_epi16(int16_t(0x8000)));
}

inline __m128i Load(const uint16_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// colMin holds, with the sign bit flipped, the smallest of the five rows y - 2 .. y + 2 of
// every column from x - 2 on: a window holds a zero exactly when its smallest value is 0.
void ScreenEight(const uint16_t* p, int64_t s, const uint16_t* colMin, bool rbEven, sScreenKind kind, uint8_t* skip)
{
    const __m128i zero = _mm_setzero_si128();
    __m128i windowMin = Load(colMin);
    for (int dx = 1; dx <= 4; ++dx)
        windowMin = _mm_min_epi16(windowMin, Load(colMin + dx));
    const __m128i anyZero = _mm_cmpeq_epi16(windowMin, Flip(zero));

    const __m128i ring8[8] = {Load(p - 2 * s - 2), Load(p - 2 * s), Load(p - 2 * s + 2), Load(p - 2),
                              Load(p + 2),         Load(p + 2 * s - 2), Load(p + 2 * s), Load(p + 2 * s + 2)};
    const __m128i diag[4] = {Load(p - s - 1), Load(p - s + 1), Load(p + s - 1), Load(p + s + 1)};
    __m128i sum8Lo = zero, sum8Hi = zero, sumDLo = zero, sumDHi = zero;
    __m128i hi8 = Flip(zero), lo8 = Flip(_mm_set1_epi16(-1));
    for (const __m128i& v : ring8) {
        sum8Lo = _mm_add_epi32(sum8Lo, _mm_unpacklo_epi16(v, zero));
        sum8Hi = _mm_add_epi32(sum8Hi, _mm_unpackhi_epi16(v, zero));
    }
    if (kind.twin) {
        for (const __m128i& v : ring8) {
            hi8 = _mm_max_epi16(hi8, Flip(v));
            lo8 = _mm_min_epi16(lo8, Flip(v));
        }
    }
    __m128i hi12 = hi8, lo12 = lo8;
    if (kind.greenRing12) {
        for (const __m128i& v : diag) {
            sumDLo = _mm_add_epi32(sumDLo, _mm_unpacklo_epi16(v, zero));
            sumDHi = _mm_add_epi32(sumDHi, _mm_unpackhi_epi16(v, zero));
        }
        if (kind.twin) {
            for (const __m128i& v : diag) {
                hi12 = _mm_max_epi16(hi12, Flip(v));
                lo12 = _mm_min_epi16(lo12, Flip(v));
            }
        }
    }
    const __m128i c = Load(p);

    // Lanes of red/blue sites: even lanes when rbEven, odd lanes otherwise.
    const __m128i rbMask16 = rbEven ? _mm_set1_epi32(0x0000FFFF) : _mm_set1_epi32(int32_t(0xFFFF0000));
    const bool wide = kind.greenRing12;
    // Per-lane ring: green lanes of the wide ring take the diagonals as well.
    const __m128i hiSel = Flip(wide ? _mm_or_si128(_mm_and_si128(rbMask16, hi8), _mm_andnot_si128(rbMask16, hi12)) : hi8);
    const __m128i loSel = Flip(wide ? _mm_or_si128(_mm_and_si128(rbMask16, lo8), _mm_andnot_si128(rbMask16, lo12)) : lo8);

    alignas(16) float denLanes[4];
    for (int i = 0; i < 4; ++i) {
        const bool rb = ((i & 1) == 0) == rbEven;
        const int n = !rb && wide ? 12 : 8;
        denLanes[i] = float(kind.twin ? n - 2 : n);
    }
    const __m128 den = _mm_load_ps(denLanes);
    const __m128 five = _mm_set1_ps(5.0f), six = _mm_set1_ps(6.0f), one = _mm_set1_ps(1.0f);
    // Green lanes' diagonal sums count only with the wide ring; red/blue lanes never.
    const __m128i greenMask32 = wide ? _mm_unpacklo_epi16(_mm_andnot_si128(rbMask16, _mm_set1_epi16(-1)),
                                                          _mm_andnot_si128(rbMask16, _mm_set1_epi16(-1)))
                                     : zero;
    const __m128i sums[2] = {_mm_add_epi32(sum8Lo, _mm_and_si128(sumDLo, greenMask32)),
                             _mm_add_epi32(sum8Hi, _mm_and_si128(sumDHi, greenMask32))};
    const __m128i his[2] = {_mm_unpacklo_epi16(hiSel, zero), _mm_unpackhi_epi16(hiSel, zero)};
    const __m128i los[2] = {_mm_unpacklo_epi16(loSel, zero), _mm_unpackhi_epi16(loSel, zero)};
    const __m128i cs[2] = {_mm_unpacklo_epi16(c, zero), _mm_unpackhi_epi16(c, zero)};
    __m128i inBand[2];
    for (int h = 0; h < 2; ++h) {
        __m128i num = sums[h];
        if (kind.twin)
            num = _mm_sub_epi32(num, _mm_add_epi32(his[h], los[h]));
        const __m128 numF = _mm_cvtepi32_ps(num);
        const __m128 cF = _mm_cvtepi32_ps(cs[h]);
        const __m128 lowOk = _mm_cmplt_ps(_mm_mul_ps(five, numF), _mm_mul_ps(_mm_mul_ps(six, den), cF));
        const __m128 highOk =
            _mm_cmpgt_ps(_mm_mul_ps(six, numF), _mm_mul_ps(_mm_mul_ps(five, den), _mm_add_ps(cF, one)));
        inBand[h] = _mm_castps_si128(_mm_and_ps(lowOk, highOk));
    }
    __m128i band16 = _mm_packs_epi32(inBand[0], inBand[1]);
    band16 = _mm_andnot_si128(anyZero, band16);
    const __m128i bytes = _mm_and_si128(_mm_packs_epi16(band16, zero), _mm_set1_epi8(1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(skip), bytes);
}

__attribute__((target("avx2"))) inline __m256i load(const uint16_t* q)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
}

// The same sixteen sites at a time where the processor has AVX2. Unpacking and packing both
// work within each 128-bit half, so the lanes come back in order.
__attribute__((target("avx2"))) void ScreenSixteen(const uint16_t* p, int64_t s, const uint16_t* colMin,
                                                   bool rbEven, sScreenKind kind, uint8_t* skip)
{
    const __m256i zero = _mm256_setzero_si256();
    __m256i windowMin = load(colMin);
    for (int dx = 1; dx <= 4; ++dx)
        windowMin = _mm256_min_epi16(windowMin, load(colMin + dx));
    const __m256i anyZero = _mm256_cmpeq_epi16(windowMin, _mm256_set1_epi16(int16_t(0x8000)));

    const __m256i ring8[8] = {load(p - 2 * s - 2), load(p - 2 * s), load(p - 2 * s + 2), load(p - 2),
                              load(p + 2),         load(p + 2 * s - 2), load(p + 2 * s), load(p + 2 * s + 2)};
    __m256i sumLo = zero, sumHi = zero;
    for (const __m256i& v : ring8) {
        sumLo = _mm256_add_epi32(sumLo, _mm256_unpacklo_epi16(v, zero));
        sumHi = _mm256_add_epi32(sumHi, _mm256_unpackhi_epi16(v, zero));
    }
    const bool wide = kind.greenRing12;
    // Red/blue lanes: even lanes on even rows, odd lanes on odd rows.
    const __m256i rbMask16 = rbEven ? _mm256_set1_epi32(0x0000FFFF) : _mm256_set1_epi32(int32_t(0xFFFF0000));
    const __m256i rbMask32 = _mm256_unpacklo_epi16(rbMask16, rbMask16);
    __m256i hi = zero, lo = _mm256_set1_epi16(-1);
    if (kind.twin) {
        for (const __m256i& v : ring8) {
            hi = _mm256_max_epu16(hi, v);
            lo = _mm256_min_epu16(lo, v);
        }
    }
    if (wide) {
        const __m256i diag[4] = {load(p - s - 1), load(p - s + 1), load(p + s - 1), load(p + s + 1)};
        __m256i dLo = zero, dHi = zero, hi12 = hi, lo12 = lo;
        for (const __m256i& v : diag) {
            dLo = _mm256_add_epi32(dLo, _mm256_unpacklo_epi16(v, zero));
            dHi = _mm256_add_epi32(dHi, _mm256_unpackhi_epi16(v, zero));
            if (kind.twin) {
                hi12 = _mm256_max_epu16(hi12, v);
                lo12 = _mm256_min_epu16(lo12, v);
            }
        }
        sumLo = _mm256_add_epi32(sumLo, _mm256_andnot_si256(rbMask32, dLo));
        sumHi = _mm256_add_epi32(sumHi, _mm256_andnot_si256(rbMask32, dHi));
        hi = _mm256_blendv_epi8(hi12, hi, rbMask16);
        lo = _mm256_blendv_epi8(lo12, lo, rbMask16);
    }
    if (kind.twin) {
        const __m256i drop = _mm256_add_epi32(_mm256_unpacklo_epi16(hi, zero), _mm256_unpacklo_epi16(lo, zero));
        const __m256i dropHi = _mm256_add_epi32(_mm256_unpackhi_epi16(hi, zero), _mm256_unpackhi_epi16(lo, zero));
        sumLo = _mm256_sub_epi32(sumLo, drop);
        sumHi = _mm256_sub_epi32(sumHi, dropHi);
    }
    const float rbDen = kind.twin ? 6.0f : 8.0f;
    const float gDen = wide ? (kind.twin ? 10.0f : 12.0f) : rbDen;
    const __m256 den = rbEven ? _mm256_setr_ps(rbDen, gDen, rbDen, gDen, rbDen, gDen, rbDen, gDen)
                              : _mm256_setr_ps(gDen, rbDen, gDen, rbDen, gDen, rbDen, gDen, rbDen);
    const __m256 five = _mm256_set1_ps(5.0f), six = _mm256_set1_ps(6.0f), one = _mm256_set1_ps(1.0f);
    const __m256i c = load(p);
    const __m256i nums[2] = {sumLo, sumHi};
    const __m256i cs[2] = {_mm256_unpacklo_epi16(c, zero), _mm256_unpackhi_epi16(c, zero)};
    __m256i inBand[2];
    for (int h = 0; h < 2; ++h) {
        const __m256 numF = _mm256_cvtepi32_ps(nums[h]);
        const __m256 cF = _mm256_cvtepi32_ps(cs[h]);
        const __m256 lowOk = _mm256_cmp_ps(_mm256_mul_ps(five, numF), _mm256_mul_ps(_mm256_mul_ps(six, den), cF),
                                           _CMP_LT_OQ);
        const __m256 highOk = _mm256_cmp_ps(_mm256_mul_ps(six, numF),
                                            _mm256_mul_ps(_mm256_mul_ps(five, den), _mm256_add_ps(cF, one)), _CMP_GT_OQ);
        inBand[h] = _mm256_castps_si256(_mm256_and_ps(lowOk, highOk));
    }
    __m256i band16 = _mm256_packs_epi32(inBand[0], inBand[1]);
    band16 = _mm256_andnot_si256(anyZero, band16);
    __m256i bytes = _mm256_packs_epi16(band16, band16);
    bytes = _mm256_permute4x64_epi64(bytes, 0x08);  // the low eight bytes of each half
    bytes = _mm256_and_si256(bytes, _mm256_set1_epi8(1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(skip), _mm256_castsi256_si128(bytes));
}

// The flipped column minima of rows -2 .. +2 from column x0 - 2, sixteen columns at a time.
__attribute__((target("avx2"))) void ColumnMinima(const uint16_t* row, int64_t stride, int32_t x0, int32_t vectorEnd,
                                                  uint16_t* colMin)
{
    const __m256i flip = _mm256_set1_epi16(int16_t(0x8000));
    for (int32_t i = 0; i < vectorEnd - x0 + 4; i += 16) {
        const uint16_t* c = row + x0 - 2 + i;
        __m256i m = load(c - 2 * stride);
        for (int dy = -1; dy <= 2; ++dy)
            m = _mm256_min_epu16(m, load(c + dy * stride));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(colMin + i), _mm256_xor_si256(m, flip));
    }
}

bool HasAvx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

}  // namespace

void ScreenRow(const uint16_t* row, int64_t stride, int32_t y, int32_t x0, int32_t x1, sScreenKind kind,
               uint8_t* skip)
{
    const bool rbEven = (y & 1) == 0;  // x0 is even: lane 0 is a red/blue site on even rows
    // Column minima of the five rows, flipped for the signed minimum, from x0 - 2 to x1 + 9.
    thread_local std::vector<uint16_t> colMin;
    const int32_t n = x1 - x0 + 12;
    colMin.resize(size_t(std::max(n, 0)) + 24);
    const int32_t vectorEnd = x0 + ((x1 - x0) & ~7);
    if (vectorEnd > x0 && HasAvx2()) {
        ColumnMinima(row, stride, x0, vectorEnd, colMin.data());
    } else if (vectorEnd > x0) {
        const __m128i flip = _mm_set1_epi16(int16_t(0x8000));
        for (int32_t i = 0; i < vectorEnd - x0 + 4; i += 8) {
            const uint16_t* c = row + x0 - 2 + i;
            __m128i m = _mm_xor_si128(Load(c - 2 * stride), flip);
            for (int dy = -1; dy <= 2; ++dy)
                m = _mm_min_epi16(m, _mm_xor_si128(Load(c + dy * stride), flip));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(colMin.data() + i), m);
        }
    }
    int32_t x = x0;
    if (HasAvx2()) {
        for (; x + 16 <= x1; x += 16)
            ScreenSixteen(row + x, stride, colMin.data() + (x - x0), rbEven, kind, skip + (x - x0));
    }
    for (; x + 8 <= x1; x += 8)
        ScreenEight(row + x, stride, colMin.data() + (x - x0), rbEven, kind, skip + (x - x0));
    for (; x < x1; ++x) {
        const bool green = ((x ^ y) & 1) != 0;
        skip[x - x0] = ScreenSite(row + x, stride, green, kind);
    }
}

}  // namespace HotPix
