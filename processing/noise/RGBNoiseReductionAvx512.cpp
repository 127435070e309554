// The SIMD loop of the RGB noise reduction 32 pixels of a row at a time in 16-bit lanes
// (AVX-512 F and BW), for processors that have it. It runs over the same ring and regions as
// the SSE4.1 loop and each lane does that loop's rule: the same tests on the same 16-bit
// values, exact integer counts and sums, and the same single-precision division and
// conversion, so the results are the SSE4.1 loop's bit for bit. Only the entry point has
// external linkage, and nothing of a header's templates is instantiated under the wider
// target.

#include "processing/noise/RGBNoiseReductionPrivate.h"

#include "core/foundation/Avx512Intrinsics.h"

#include <cstdint>

#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512bw,avx512dq,avx512vl")

namespace {

inline __m512i Load(const int16_t* p)
{
    return _mm512_loadu_si512(p);
}

// Sixteen lanes of a full-channel plane from p zero-extended to 32 bits, those outside the
// mask zero.
inline __m512i Widen(__mmask16 m, const int16_t* p)
{
    return _mm512_maskz_cvtepu16_epi32(m, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// sum / n per lane in single precision, rounded to nearest with ties to even (the default
// rounding of the conversion), limited to 0..65535 as the SSE4.1 loop's unsigned pack does.
inline __m256i LaneAverage(__m512i sum, __m512i count)
{
    const __m512i q = _mm512_cvtps_epi32(_mm512_div_ps(_mm512_cvtepi32_ps(sum), _mm512_cvtepi32_ps(count)));
    return _mm512_cvtusepi32_epi16(_mm512_max_epi32(q, _mm512_setzero_si512()));
}

// The SIMD loop's body for `groups` groups of 8 from x of row y: brightness and halved
// channels tested, full channels summed over the dense window of 2K rows and 2K + 1 columns.
// Every tested value is 0..32767, so the differences and their absolute values are exact.
template <int K>
void SimdGroups(const sRgbNrVectorJob& job, const sRgbNrRing& ring, int32_t x, int32_t y, int32_t groups)
{
    const __m512i tL = _mm512_set1_epi16(job.lanesLuma);
    const __m512i tC = _mm512_set1_epi16(job.lanesChannel);
    const __m512i cl = Load(RgbNrPlane(ring, y, kRgbNrL) + x);
    const __m512i cr = Load(RgbNrPlane(ring, y, kRgbNrHalfR) + x);
    const __m512i cg = Load(RgbNrPlane(ring, y, kRgbNrHalfG) + x);
    const __m512i cb = Load(RgbNrPlane(ring, y, kRgbNrHalfB) + x);
    const __m512i one = _mm512_set1_epi16(1);
    __m512i count = _mm512_setzero_si512();
    __m512i sum[6];
    for (__m512i& s : sum)
        s = _mm512_setzero_si512();
    for (int32_t dy = -K; dy < K; ++dy) {
        const int16_t* p[kRgbNrSimdPlanes];
        RgbNrSimdRows(ring, y + dy, x - K, p);
        const int16_t *pl = p[kRgbNrL], *pr = p[kRgbNrHalfR], *pg = p[kRgbNrHalfG], *pb = p[kRgbNrHalfB];
        const int16_t *fr = p[kRgbNrR], *fg = p[kRgbNrG], *fb = p[kRgbNrB];
        for (int32_t i = 0; i <= 2 * K; ++i) {
            const __m512i dl = _mm512_abs_epi16(_mm512_sub_epi16(Load(pl + i), cl));
            const __m512i dr = _mm512_abs_epi16(_mm512_sub_epi16(Load(pr + i), cr));
            const __m512i dg = _mm512_abs_epi16(_mm512_sub_epi16(Load(pg + i), cg));
            const __m512i db = _mm512_abs_epi16(_mm512_sub_epi16(Load(pb + i), cb));
            const __m512i dc = _mm512_max_epi16(_mm512_max_epi16(dr, dg), db);
            const __mmask32 m = _mm512_mask_cmplt_epi16_mask(_mm512_cmplt_epi16_mask(dl, tL), dc, tC);
            count = _mm512_add_epi16(count, _mm512_maskz_mov_epi16(m, one));
            const __mmask16 m0 = __mmask16(m);
            const __mmask16 m1 = __mmask16(m >> 16);
            sum[0] = _mm512_add_epi32(sum[0], Widen(m0, fr + i));
            sum[1] = _mm512_add_epi32(sum[1], Widen(m1, fr + i + 16));
            sum[2] = _mm512_add_epi32(sum[2], Widen(m0, fg + i));
            sum[3] = _mm512_add_epi32(sum[3], Widen(m1, fg + i + 16));
            sum[4] = _mm512_add_epi32(sum[4], Widen(m0, fb + i));
            sum[5] = _mm512_add_epi32(sum[5], Widen(m1, fb + i + 16));
        }
    }
    const __m512i n0 = _mm512_cvtepu16_epi32(_mm512_castsi512_si256(count));
    const __m512i n1 = _mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(count, 1));
    alignas(64) uint16_t v[3][32];
    for (int32_t c = 0; c < 3; ++c) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(v[c]), LaneAverage(sum[2 * c], n0));
        _mm256_store_si256(reinterpret_cast<__m256i*>(v[c] + 16), LaneAverage(sum[2 * c + 1], n1));
    }
    // The results where their input pixels land, the output rectangle's bounds kept.
    const int32_t oy = job.inPlace ? y : y - job.kernel;
    if (oy < 0 || oy >= job.dstHeight)
        return;
    const int32_t ox = job.inPlace ? x : x - job.kernel;
    uint16_t* out = job.dst + int64_t(oy) * job.dstStride;
    for (int32_t i = 0; i < 8 * groups; ++i) {
        if (ox + i < 0 || ox + i >= job.dstWidth)
            continue;
        uint16_t* px = out + int64_t(ox + i) * 3;
        px[0] = v[0][i];
        px[1] = v[1][i];
        px[2] = v[2][i];
    }
}

RgbNrGroupBody ChooseBody(int32_t kernel)
{
    switch (kernel) {
    case 8:
        return &SimdGroups<8>;
    case 16:
        return &SimdGroups<16>;
    case 24:
        return &SimdGroups<24>;
    case 32:
        return &SimdGroups<32>;
    default:
        return nullptr;
    }
}

}  // namespace

bool RgbNrSimdLoopAvx512(const sRgbNrVectorJob& job)
{
    const RgbNrGroupBody body = ChooseBody(job.kernel);
    if (body == nullptr)
        return true;
    return RgbNrRunRegions(job, kRgbNrSimdPlanes, &RgbNrConvertSimdRow, body, 4);
}

#pragma GCC pop_options
