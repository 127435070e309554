// The two vector paths of the RGB noise reduction, eight pixels of a row at a time in 16-bit
// lanes (SSE4.1; this unit is built with -msse4.1 and reached only on processors that have it).
//
// Both run over the shared ring of 2K converted rows (RgbNrRunRegions): the rows are planar so
// that the window's 2K + 1 column offsets are plain unaligned loads.

#include "processing/noise/RGBNoiseReductionPrivate.h"

#include <smmintrin.h>

#include <algorithm>

namespace {

inline uint16_t Avg(uint32_t a, uint32_t b)
{
    return uint16_t((a + b + 1) >> 1);
}

inline int16_t Sat16(int32_t v)
{
    return int16_t(std::clamp(v, -32768, 32767));
}

inline int16_t Wrap16(int32_t v)
{
    return int16_t(uint16_t(uint32_t(v)));
}

// Vector interleaved planes: L, C1, C2.
enum { kLrbL, kLrbC1, kLrbC2, kLrbPlanes };

// One row into luma and two colour differences; with sign shift the samples are halved first
// so that every value fits a signed lane.
template <bool SignShift>
void ConvertRgbRowToLrb(const sRgbNrVectorJob& job, const sRgbNrRing& ring, int32_t y)
{
    const uint16_t* s = job.src + int64_t(y) * job.srcStride;
    int16_t* l = RgbNrPlane(ring, y, kLrbL);
    int16_t* c1 = RgbNrPlane(ring, y, kLrbC1);
    int16_t* c2 = RgbNrPlane(ring, y, kLrbC2);
    for (int32_t x = 0; x < job.width; ++x) {
        const int32_t r = s[3 * x];
        const int32_t g = s[3 * x + 1];
        const int32_t b = s[3 * x + 2];
        if (SignShift) {
            l[x] = int16_t(Avg(Avg(uint32_t(r >> 1), uint32_t(b >> 1)), uint32_t(g >> 1)));
            c1[x] = int16_t((g >> 2) - (r >> 2) + 16383);
            c2[x] = int16_t((g >> 2) - (b >> 2) + 16383);
        } else {
            l[x] = Wrap16(Avg(Avg(uint32_t(r), uint32_t(b)), uint32_t(g)));
            c1[x] = Sat16(g - r + 16383);
            c2[x] = Sat16(g - b + 16383);
        }
    }
}

// |a - b| < t for signed lanes whose exact difference may leave the 16-bit range: the
// saturated difference keeps every such lane at or above any threshold, and its absolute
// value is compared unsigned (|-32768| is 32768).
inline __m128i Close(__m128i a, __m128i b, __m128i tMinus1)
{
    const __m128i d = _mm_abs_epi16(_mm_subs_epi16(a, b));
    return _mm_cmpeq_epi16(_mm_min_epu16(d, tMinus1), d);
}

inline __m128i Load(const int16_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// sum / n per lane in single precision, rounded to nearest with ties to even (the default
// rounding of the conversion).
inline __m128i LaneAverage(__m128i sum, __m128i count)
{
    return _mm_cvtps_epi32(_mm_div_ps(_mm_cvtepi32_ps(sum), _mm_cvtepi32_ps(count)));
}

// Stores the 8 results of a group (three planes of 8) interleaved at input pixels x..x+7.
template <bool Aligned>
void StoreGroup(const sRgbNrVectorJob& job, int32_t x, int32_t y, const uint16_t (&v)[3][8])
{
    const int32_t ox = job.inPlace ? x : x - job.kernel;
    const int32_t oy = job.inPlace ? y : y - job.kernel;
    if (ox < 0 || oy < 0 || oy >= job.dstHeight || ox + 8 > job.dstWidth) {
        for (int32_t i = 0; i < 8; ++i) {
            const uint16_t px[3] = {v[0][i], v[1][i], v[2][i]};
            RgbNrStore(job, x + i, y, px);
        }
        return;
    }
    alignas(16) uint16_t packed[24];
    for (int32_t i = 0; i < 8; ++i) {
        packed[3 * i] = v[0][i];
        packed[3 * i + 1] = v[1][i];
        packed[3 * i + 2] = v[2][i];
    }
    uint16_t* out = job.dst + int64_t(oy) * job.dstStride + int64_t(ox) * 3;
    for (int32_t k = 0; k < 3; ++k) {
        const __m128i q = _mm_load_si128(reinterpret_cast<const __m128i*>(packed + 8 * k));
        if (Aligned)
            _mm_store_si128(reinterpret_cast<__m128i*>(out + 8 * k), q);
        else
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * k), q);
    }
}

// The SIMD loop's body for a group at x of row y: brightness and halved channels tested,
// full channels summed over the dense window of 2K rows and 2K + 1 columns.
template <int K, bool Aligned>
void SimdGroup(const sRgbNrVectorJob& job, const sRgbNrRing& ring, int32_t x, int32_t y, int32_t)
{
    const __m128i tL = _mm_set1_epi16(job.lanesLuma);
    const __m128i tC = _mm_set1_epi16(job.lanesChannel);
    const __m128i zero = _mm_setzero_si128();
    const __m128i cl = Load(RgbNrPlane(ring, y, kRgbNrL) + x);
    const __m128i cr = Load(RgbNrPlane(ring, y, kRgbNrHalfR) + x);
    const __m128i cg = Load(RgbNrPlane(ring, y, kRgbNrHalfG) + x);
    const __m128i cb = Load(RgbNrPlane(ring, y, kRgbNrHalfB) + x);
    __m128i count = zero;
    __m128i sum[6] = {zero, zero, zero, zero, zero, zero};
    for (int32_t dy = -K; dy < K; ++dy) {
        const int16_t* p[kRgbNrSimdPlanes];
        RgbNrSimdRows(ring, y + dy, x - K, p);
        const int16_t *pl = p[kRgbNrL], *pr = p[kRgbNrHalfR], *pg = p[kRgbNrHalfG], *pb = p[kRgbNrHalfB];
        const int16_t *fr = p[kRgbNrR], *fg = p[kRgbNrG], *fb = p[kRgbNrB];
        for (int32_t i = 0; i <= 2 * K; ++i) {
            // All values are 0..32767: plain signed differences and compares are exact.
            __m128i m = _mm_cmpgt_epi16(tL, _mm_abs_epi16(_mm_sub_epi16(Load(pl + i), cl)));
            const __m128i dr = _mm_abs_epi16(_mm_sub_epi16(Load(pr + i), cr));
            const __m128i dg = _mm_abs_epi16(_mm_sub_epi16(Load(pg + i), cg));
            const __m128i db = _mm_abs_epi16(_mm_sub_epi16(Load(pb + i), cb));
            m = _mm_and_si128(m, _mm_cmpgt_epi16(tC, _mm_max_epi16(_mm_max_epi16(dr, dg), db)));
            count = _mm_sub_epi16(count, m);
            const __m128i vr = _mm_and_si128(Load(fr + i), m);
            const __m128i vg = _mm_and_si128(Load(fg + i), m);
            const __m128i vb = _mm_and_si128(Load(fb + i), m);
            sum[0] = _mm_add_epi32(sum[0], _mm_unpacklo_epi16(vr, zero));
            sum[1] = _mm_add_epi32(sum[1], _mm_unpackhi_epi16(vr, zero));
            sum[2] = _mm_add_epi32(sum[2], _mm_unpacklo_epi16(vg, zero));
            sum[3] = _mm_add_epi32(sum[3], _mm_unpackhi_epi16(vg, zero));
            sum[4] = _mm_add_epi32(sum[4], _mm_unpacklo_epi16(vb, zero));
            sum[5] = _mm_add_epi32(sum[5], _mm_unpackhi_epi16(vb, zero));
        }
    }
    const __m128i nLo = _mm_unpacklo_epi16(count, zero);
    const __m128i nHi = _mm_unpackhi_epi16(count, zero);
    alignas(16) uint16_t v[3][8];
    for (int32_t c = 0; c < 3; ++c) {
        const __m128i a = _mm_packus_epi32(LaneAverage(sum[2 * c], nLo), LaneAverage(sum[2 * c + 1], nHi));
        _mm_store_si128(reinterpret_cast<__m128i*>(v[c]), a);
    }
    StoreGroup<Aligned>(job, x, y, v);
}

// The vector interleaved path's kernel for a group: L, C1, C2 tested and summed, the means
// turned back into RGB with the 16-bit arithmetic of the conversion's inverse.
template <int K, bool Aligned>
void LrbKernel(const sRgbNrVectorJob& job, const sRgbNrRing& ring, int32_t x, int32_t y, int32_t)
{
    const __m128i tL = _mm_set1_epi16(int16_t(job.lanesLuma - 1));
    const __m128i tC = _mm_set1_epi16(int16_t(job.lanesChannel - 1));
    const __m128i cl = Load(RgbNrPlane(ring, y, kLrbL) + x);
    const __m128i c1 = Load(RgbNrPlane(ring, y, kLrbC1) + x);
    const __m128i c2 = Load(RgbNrPlane(ring, y, kLrbC2) + x);
    const __m128i zero = _mm_setzero_si128();
    __m128i count = zero;
    __m128i sum[6] = {zero, zero, zero, zero, zero, zero};
    for (int32_t dy = -K; dy < K; ++dy) {
        const int32_t row = y + dy;
        const int16_t* pl = RgbNrPlane(ring, row, kLrbL) + x - K;
        const int16_t* p1 = RgbNrPlane(ring, row, kLrbC1) + x - K;
        const int16_t* p2 = RgbNrPlane(ring, row, kLrbC2) + x - K;
        for (int32_t i = 0; i <= 2 * K; ++i) {
            const __m128i l = Load(pl + i);
            const __m128i a = Load(p1 + i);
            const __m128i b = Load(p2 + i);
            const __m128i m = _mm_and_si128(Close(l, cl, tL), _mm_and_si128(Close(a, c1, tC), Close(b, c2, tC)));
            count = _mm_sub_epi16(count, m);
            const __m128i vl = _mm_and_si128(l, m);
            const __m128i va = _mm_and_si128(a, m);
            const __m128i vb = _mm_and_si128(b, m);
            sum[0] = _mm_add_epi32(sum[0], _mm_cvtepi16_epi32(vl));
            sum[1] = _mm_add_epi32(sum[1], _mm_cvtepi16_epi32(_mm_srli_si128(vl, 8)));
            sum[2] = _mm_add_epi32(sum[2], _mm_cvtepi16_epi32(va));
            sum[3] = _mm_add_epi32(sum[3], _mm_cvtepi16_epi32(_mm_srli_si128(va, 8)));
            sum[4] = _mm_add_epi32(sum[4], _mm_cvtepi16_epi32(vb));
            sum[5] = _mm_add_epi32(sum[5], _mm_cvtepi16_epi32(_mm_srli_si128(vb, 8)));
        }
    }
    const __m128i nLo = _mm_unpacklo_epi16(count, zero);
    const __m128i nHi = _mm_unpackhi_epi16(count, zero);
    alignas(16) int16_t mean[3][8];
    for (int32_t c = 0; c < 3; ++c) {
        const __m128i a = _mm_packs_epi32(LaneAverage(sum[2 * c], nLo), LaneAverage(sum[2 * c + 1], nHi));
        _mm_store_si128(reinterpret_cast<__m128i*>(mean[c]), a);
    }
    alignas(16) uint16_t v[3][8];
    for (int32_t i = 0; i < 8; ++i) {
        const int16_t lm = mean[0][i];
        const int16_t d1 = Wrap16(mean[1][i] - 16383);
        const int16_t d2 = Wrap16(mean[2][i] - 16383);
        if (job.signShift) {
            const int16_t u1 = int16_t(d1 >> 1);
            const int16_t u2 = int16_t(d2 >> 1);
            const int16_t r = Sat16(Sat16(lm - Wrap16(3 * u1)) + u2);
            const int16_t b = Sat16(Sat16(lm - Wrap16(3 * u2)) + u1);
            const int16_t g = Sat16(Wrap16(2 * d1) + r);
            v[0][i] = uint16_t(2 * r);
            v[1][i] = uint16_t(2 * g);
            v[2][i] = uint16_t(2 * b);
        } else {
            const int16_t w1 = int16_t(d1 >> 2);
            const int16_t w2 = int16_t(d2 >> 2);
            const int16_t r = Sat16(Sat16(lm - Wrap16(3 * w1)) + w2);
            const int16_t b = Sat16(Sat16(lm - Wrap16(3 * w2)) + w1);
            const int16_t g = Sat16(d1 + r);
            v[0][i] = uint16_t(r);
            v[1][i] = uint16_t(g);
            v[2][i] = uint16_t(b);
        }
    }
    StoreGroup<Aligned>(job, x, y, v);
}

using GroupBody = RgbNrGroupBody;

template <template <int, bool> class Pick>
GroupBody ChooseBody(int32_t kernel, bool aligned)
{
    switch (kernel) {
    case 8:
        return aligned ? Pick<8, true>::body : Pick<8, false>::body;
    case 16:
        return aligned ? Pick<16, true>::body : Pick<16, false>::body;
    case 24:
        return aligned ? Pick<24, true>::body : Pick<24, false>::body;
    case 32:
        return aligned ? Pick<32, true>::body : Pick<32, false>::body;
    default:
        return nullptr;
    }
}

template <int K, bool A>
struct sSimdBody {
    static constexpr GroupBody body = &SimdGroup<K, A>;
};
template <int K, bool A>
struct sLrbBody {
    static constexpr GroupBody body = &LrbKernel<K, A>;
};

}  // namespace

bool RgbNrSimdLoopSse41(const sRgbNrVectorJob& job)
{
    GroupBody body = ChooseBody<sSimdBody>(job.kernel, job.alignedRows);
    if (body == nullptr)
        return true;
    return RgbNrRunRegions(job, kRgbNrSimdPlanes, &RgbNrConvertSimdRow, body, 1);
}

bool RgbNrLrbLoopSse41(const sRgbNrVectorJob& job)
{
    GroupBody body = ChooseBody<sLrbBody>(job.kernel, job.alignedRows);
    if (body == nullptr)
        return true;
    return RgbNrRunRegions(job, kLrbPlanes, job.signShift ? &ConvertRgbRowToLrb<true> : &ConvertRgbRowToLrb<false>,
                           body, 1);
}
