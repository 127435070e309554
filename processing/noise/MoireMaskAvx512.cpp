// The moire mask's AVX-512 loops (F, BW, DQ, VL), for processors that have them: the raw
// mask's window sums of eight cells in double lanes, and the quad filter's candidate tests of
// four candidates in the sixteen 32-bit lanes of one register (four colours each). Built
// without fused multiply-adds; the sums are the plain loops' additions in the plain order.

#include "processing/noise/MoireMaskPrivate.h"

#include "core/foundation/Avx512Intrinsics.h"

#include <algorithm>
#include <cstdint>

#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512bw,avx512dq,avx512vl,bmi2")

void MoireRawMaskSumsAvx512(const float* const* rows, int32_t a, int32_t g, float floor, double rejectFactor,
                            double means[2][8], double keptSums[2][8], int32_t keptCounts[2][8],
                            int32_t large[2][8])
{
    const int32_t used = (a * a - 1) & ~1, perClass = used / 2;
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i spread = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(g));
    // Windows of nine at grid size 2: each window row's nine sample vectors are its even and
    // odd columns, converted once per row and shifted a lane per two columns (the same samples
    // converted alike), instead of loaded and gathered again for each sample.
    const bool rowsOfNine = g == 2 && a == 9;
    __m512d nine[81];
    if (rowsOfNine) {
        const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
        const __m512i odds = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
        for (int32_t r = 0; r < 9; ++r) {
            // Columns 0 .. 23 of the row, all that the windows read.
            const __m512 low = _mm512_loadu_ps(rows[r]);
            const __m512 high = _mm512_zextps256_ps512(_mm256_loadu_ps(rows[r] + 16));
            const __m512 e = _mm512_permutex2var_ps(low, evens, high), o = _mm512_permutex2var_ps(low, odds, high);
            const __m512i e0 = _mm512_castpd_si512(_mm512_cvtps_pd(_mm512_castps512_ps256(e)));
            const __m512i e1 = _mm512_castpd_si512(_mm512_cvtps_pd(_mm512_extractf32x8_ps(e, 1)));
            const __m512i o0 = _mm512_castpd_si512(_mm512_cvtps_pd(_mm512_castps512_ps256(o)));
            const __m512i o1 = _mm512_castpd_si512(_mm512_cvtps_pd(_mm512_extractf32x8_ps(o, 1)));
            __m512d* k = nine + 9 * r;
            k[0] = _mm512_castsi512_pd(e0);
            k[1] = _mm512_castsi512_pd(o0);
            k[2] = _mm512_castsi512_pd(_mm512_alignr_epi64(e1, e0, 1));
            k[3] = _mm512_castsi512_pd(_mm512_alignr_epi64(o1, o0, 1));
            k[4] = _mm512_castsi512_pd(_mm512_alignr_epi64(e1, e0, 2));
            k[5] = _mm512_castsi512_pd(_mm512_alignr_epi64(o1, o0, 2));
            k[6] = _mm512_castsi512_pd(_mm512_alignr_epi64(e1, e0, 3));
            k[7] = _mm512_castsi512_pd(_mm512_alignr_epi64(o1, o0, 3));
            k[8] = _mm512_castsi512_pd(_mm512_alignr_epi64(e1, e0, 4));
        }
    }
    // The i-th sample of the eight windows, g floats apart.
    auto sample = [&](int32_t i) {
        if (rowsOfNine)
            return nine[i];
        const float* p = rows[i / a] + i % a;
        const __m256 samples = g == 2 ? _mm512_castps512_ps256(_mm512_permutexvar_ps(even, _mm512_loadu_ps(p)))
                                      : _mm256_i32gather_ps(p, spread, 4);
        return _mm512_cvtps_pd(samples);
    };
    // The first pass also finds each class's largest sample and counts its large ones.
    const __m512d floors = _mm512_set1_pd(double(floor));
    const __m256i one = _mm256_set1_epi32(1);
    __m512d sum[2] = {_mm512_setzero_pd(), _mm512_setzero_pd()};
    __m512d top[2] = {_mm512_set1_pd(-__builtin_inf()), _mm512_set1_pd(-__builtin_inf())};
    __m256i bigAll[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
    for (int32_t i = 0; i < used; ++i) {
        const int32_t c = i & 1;
        const __m512d v = sample(i);
        sum[c] = _mm512_add_pd(sum[c], v);
        top[c] = _mm512_max_pd(v, top[c]);
        bigAll[c] = _mm256_mask_add_epi32(bigAll[c], _mm512_cmp_pd_mask(v, floors, _CMP_GE_OQ), bigAll[c], one);
    }
    // The rejection limit as the plain loop rounds it: mean, times the factor, to float.
    __m512d limit[2];
    __mmask8 allKept[2];
    for (int32_t c = 0; c < 2; ++c) {
        const __m512d mean = _mm512_div_pd(sum[c], _mm512_set1_pd(double(perClass)));
        _mm512_storeu_pd(means[c], mean);
        limit[c] = _mm512_cvtps_pd(_mm512_cvtpd_ps(_mm512_mul_pd(_mm512_set1_pd(rejectFactor), mean)));
        // When even the largest sample stays under the limit every sample is kept, and the
        // kept sum is the class sum (the same additions in the same order). A NaN sample makes
        // the sum NaN, which goes to the second pass (its NaN lanes are skipped by the maximum).
        allKept[c] = _mm512_cmp_pd_mask(top[c], limit[c], _CMP_LT_OQ) & _mm512_cmp_pd_mask(sum[c], sum[c], _CMP_ORD_Q);
    }
    __m512d kept[2] = {sum[0], sum[1]};
    __m256i count[2] = {_mm256_set1_epi32(perClass), _mm256_set1_epi32(perClass)}, big[2] = {bigAll[0], bigAll[1]};
    for (int32_t c = 0; c < 2; ++c) {
        if (allKept[c] == 0xFF)
            continue;
        kept[c] = _mm512_setzero_pd();
        count[c] = big[c] = _mm256_setzero_si256();
        for (int32_t i = c; i < used; i += 2) {
            const __m512d v = sample(i);
            const __mmask8 in = _mm512_cmp_pd_mask(v, limit[c], _CMP_LT_OQ);
            kept[c] = _mm512_mask_add_pd(kept[c], in, kept[c], v);
            count[c] = _mm256_mask_add_epi32(count[c], in, count[c], one);
            big[c] = _mm256_mask_add_epi32(big[c], in & _mm512_cmp_pd_mask(v, floors, _CMP_GE_OQ), big[c], one);
        }
    }
    for (int32_t c = 0; c < 2; ++c) {
        _mm512_storeu_pd(keptSums[c], kept[c]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(keptCounts[c]), count[c]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(large[c]), big[c]);
    }
}

void MoireQuadRangesAvx512(const int32_t centre[16], const double low[16], const double high[16], uint32_t base[16],
                           uint32_t width[16])
{
    const __m512i limit = _mm512_set1_epi64(int64_t(1) << 30), floor = _mm512_set1_epi64(-(int64_t(1) << 30));
    const __m512i one = _mm512_set1_epi64(1);
    for (int32_t half = 0; half < 2; ++half) {
        const __m256i fields = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(centre + 8 * half));
        const __m512d values = _mm512_cvtepi32_pd(fields);
        // The bounds truncated toward zero, then held to +-2^30.
        auto bound = [&](const double* factors) {
            const __m512i b = _mm512_cvttpd_epi64(_mm512_mul_pd(_mm512_loadu_pd(factors + 8 * half), values));
            return _mm512_min_epi64(_mm512_max_epi64(b, floor), limit);
        };
        const __m512i lo = bound(low), hi = bound(high);
        const __m512i start = _mm512_sub_epi64(_mm512_sub_epi64(_mm512_cvtepi32_epi64(fields), lo), one);
        const __m512i span = _mm512_max_epi64(_mm512_sub_epi64(_mm512_sub_epi64(hi, lo), one), _mm512_setzero_si512());
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(base + 8 * half), _mm512_cvtepi64_epi32(start));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(width + 8 * half), _mm512_cvtepi64_epi32(span));
    }
}

void MoireQuadRecordsAvx512(const int32_t* const* rows, const uint64_t* const* cells, int32_t firstCell,
                            int32_t cellStep, int32_t rowCount, int32_t count, size_t stride, const uint32_t base[4][4],
                            const uint32_t width[4][4], int64_t total[4], int32_t accepted[4])
{
    // The 64 bits from bit position at of a row of bits.
    auto bitsAt = [](const uint64_t* words, int32_t at) {
        const uint64_t* w = words + (at >> 6);
        const int32_t shift = at & 63;
        return (w[0] >> shift) | ((w[1] << 1) << (63 - shift));
    };
    // The bits of every cellStep-th cell, as many as a word holds, then the candidates' bits.
    const int32_t perWord = 64 / cellStep;
    uint64_t pattern = 0;
    for (int32_t k = 0; k < perWord; ++k)
        pattern |= uint64_t(1) << (k * cellStep);
    const uint64_t used = count >= 64 ? ~uint64_t(0) : (uint64_t(1) << count) - 1;
    auto candidateBits = [&](const uint64_t* words) {
        uint64_t bits = 0;
        for (int32_t k = 0; k < count; k += perWord)
            bits |= _pext_u64(bitsAt(words, firstCell + k * cellStep), pattern) << k;
        return bits & used;
    };
    __m512i bases[4], widths[4];
    for (int32_t f = 0; f < 4; ++f) {
        bases[f] = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(base[f])));
        widths[f] = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(width[f])));
    }
    // The lanes of four candidates, four colours each, from their four bits.
    static constexpr uint16_t kLanes[16] = {0x0000, 0x000F, 0x00F0, 0x00FF, 0x0F00, 0x0F0F, 0x0FF0, 0x0FFF,
                                            0xF000, 0xF00F, 0xF0F0, 0xF0FF, 0xFF00, 0xFF0F, 0xFFF0, 0xFFFF};
    const __m512i ones = _mm512_set1_epi32(1);
    __m512i sums = _mm512_setzero_si512(), counts = _mm512_setzero_si512();
    for (int32_t r = 0; r < rowCount; ++r) {
        const int32_t* row = rows[r];
        const uint64_t bits = candidateBits(cells[r]);
        for (int32_t k = 0; k < count; k += 4) {
            const uint32_t lanes = kLanes[(bits >> k) & 0xF];
            if (lanes == 0)
                continue;
            // Lanes past the last candidate read the first one's record and are masked off.
            const int32_t n = std::min(4, count - k);
            const int32_t* p[4];
            for (int32_t j = 0; j < 4; ++j)
                p[j] = row + size_t(k + (j < n ? j : 0)) * stride;
            // The four records whole, their 128-bit fields then regrouped: field f of the four
            // candidates side by side.
            const __m512i r0 = _mm512_loadu_si512(p[0]), r1 = _mm512_loadu_si512(p[1]);
            const __m512i r2 = _mm512_loadu_si512(p[2]), r3 = _mm512_loadu_si512(p[3]);
            const __m512i low01 = _mm512_shuffle_i32x4(r0, r1, 0x44), low23 = _mm512_shuffle_i32x4(r2, r3, 0x44);
            const __m512i high01 = _mm512_shuffle_i32x4(r0, r1, 0xEE), high23 = _mm512_shuffle_i32x4(r2, r3, 0xEE);
            const __m512i v = _mm512_shuffle_i32x4(low01, low23, 0x88);
            auto inside = [&](__mmask16 m, int32_t f, __m512i x) {
                return _mm512_mask_cmplt_epu32_mask(m, _mm512_sub_epi32(bases[f], x), widths[f]);
            };
            const __mmask16 near =
                inside(inside(__mmask16(lanes), 0, v), 1, _mm512_shuffle_i32x4(low01, low23, 0xDD));
            const __mmask16 ok = inside(near, 2, _mm512_shuffle_i32x4(high01, high23, 0x88)) |
                                 inside(near, 3, _mm512_shuffle_i32x4(high01, high23, 0xDD));
            sums = _mm512_mask_add_epi32(sums, ok, sums, v);
            counts = _mm512_mask_add_epi32(counts, ok, counts, ones);
        }
    }
    alignas(64) int32_t sumLanes[16], countLanes[16];
    _mm512_store_si512(sumLanes, sums);
    _mm512_store_si512(countLanes, counts);
    for (int32_t c = 0; c < 4; ++c)
        for (int32_t j = 0; j < 4; ++j) {
            total[c] += sumLanes[4 * j + c];
            accepted[c] += countLanes[4 * j + c];
        }
}

int32_t MoireSpiralFirstOtherAvx512(const uint16_t* centre, const int32_t* offsets, int32_t count, int32_t h,
                                    int32_t labelCount)
{
    const __m512i low = _mm512_set1_epi32(0xFFFF), even = _mm512_set1_epi32(~1), own = _mm512_set1_epi32(h);
    const __m512i two = _mm512_set1_epi32(2), limit = _mm512_set1_epi32(labelCount);
    for (int32_t i = 0; i < count; i += 16) {
        const __mmask16 live = count - i >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (count - i)) - 1);
        const __m512i at = _mm512_maskz_loadu_epi32(live, offsets + i);
        const __m512i label =
            _mm512_and_si512(_mm512_mask_i32gather_epi32(_mm512_setzero_si512(), live, at, centre, 2), low);
        const __m512i u = _mm512_and_si512(label, even);
        const __mmask16 other = live & _mm512_cmpge_epi32_mask(label, two) & _mm512_cmpneq_epi32_mask(u, own) &
                                _mm512_cmplt_epi32_mask(u, limit);
        if (other != 0)
            return i + __builtin_ctz(uint32_t(other));
    }
    return count;
}

namespace {

// The sixteen rows of 16 int32 transposed in place.
inline void Transpose16(__m512i (&r)[16])
{
    __m512i t[16], u[16];
    for (int32_t i = 0; i < 8; ++i) {
        t[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
    }
    for (int32_t i = 0; i < 4; ++i) {
        u[4 * i] = _mm512_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
        u[4 * i + 1] = _mm512_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
        u[4 * i + 2] = _mm512_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
        u[4 * i + 3] = _mm512_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
    }
    for (int32_t i = 0; i < 2; ++i)
        for (int32_t j = 0; j < 4; ++j) {
            t[8 * i + j] = _mm512_shuffle_i32x4(u[8 * i + j], u[8 * i + 4 + j], 0x88);
            t[8 * i + 4 + j] = _mm512_shuffle_i32x4(u[8 * i + j], u[8 * i + 4 + j], 0xdd);
        }
    for (int32_t j = 0; j < 8; ++j) {
        r[j] = _mm512_shuffle_i32x4(t[j], t[8 + j], 0x88);
        r[8 + j] = _mm512_shuffle_i32x4(t[j], t[8 + j], 0xdd);
    }
}

}  // namespace

void MoireQuadRecordRowAvx512(const uint16_t* const rows[4], int32_t x0, int32_t blocks, int32_t* out)
{
    const __m512i low = _mm512_set1_epi32(0xFFFF);
    for (int32_t b = 0; b < blocks; ++b, x0 += 32, out += 256) {
        // Per mosaic row, the 16 quads' columns x - 1, x, x + 1 and x + 2 in 32-bit lanes.
        __m512i col[4][4];
        for (int32_t t = 0; t < 4; ++t) {
            const __m512i a = _mm512_loadu_si512(rows[t] + x0 - 1), z = _mm512_loadu_si512(rows[t] + x0 + 1);
            col[t][0] = _mm512_and_si512(a, low);
            col[t][1] = _mm512_srli_epi32(a, 16);
            col[t][2] = _mm512_and_si512(z, low);
            col[t][3] = _mm512_srli_epi32(z, 16);
        }
        __m512i f[16];
        for (int32_t c = 0; c < 4; ++c) {
            const int32_t dx = c & 1, r = 1 + (c >> 1);
            auto left = [&](int32_t t) { return col[t][dx]; };
            auto centre = [&](int32_t t) { return col[t][dx + 1]; };
            auto right = [&](int32_t t) { return col[t][dx + 2]; };
            auto add = [&](__m512i p, __m512i q) { return _mm512_add_epi32(p, q); };
            const __m512i up = add(add(left(r - 1), centre(r - 1)), right(r - 1));
            const __m512i mid = add(add(left(r), centre(r)), right(r));
            const __m512i down = add(add(left(r + 1), centre(r + 1)), right(r + 1));
            f[c] = centre(r);
            f[4 + c] = add(add(up, mid), down);
            if (c == 0 || c == 3) {
                f[8 + c] = add(add(left(r), right(r)), add(centre(r - 1), centre(r + 1)));
                f[12 + c] = add(add(left(r - 1), right(r - 1)), add(left(r + 1), right(r + 1)));
            } else {
                f[8 + c] = add(left(r), right(r));
                f[12 + c] = add(centre(r - 1), centre(r + 1));
            }
        }
        Transpose16(f);
        for (int32_t q = 0; q < 16; ++q)
            _mm512_storeu_si512(out + 16 * q, f[q]);
    }
}

namespace {

// A side's population variance about its mean.
inline __m512d SideVariance(__m512d squares, __m512d n, __m512d mean)
{
    return _mm512_sub_pd(_mm512_div_pd(squares, n), _mm512_mul_pd(mean, mean));
}

// The mean of n values whose exact sum is sum: sum / n, or, with a table (means != null), the
// table's entry for the sum of the values' bytes, sum + n offset, in the table's section for n.
inline __m512d SideMean(__m512d sum, __m512d n, const double* means, double offset)
{
    if (means == nullptr)
        return _mm512_div_pd(sum, n);
    const __m512d bytes = _mm512_add_pd(sum, _mm512_mul_pd(n, _mm512_set1_pd(offset)));
    const __mmask8 six = _mm512_cmp_pd_mask(n, _mm512_set1_pd(6), _CMP_EQ_OQ);
    const __m512d at = _mm512_mask_add_pd(bytes, six, bytes, _mm512_set1_pd(double(kMoireEdgeMeansOfSix)));
    return _mm512_i32gather_pd(_mm512_cvttpd_epi32(at), means, 8);
}

// The contrast of channel values p across each lane's template (directions as 64-bit lanes).
__m512d LaneContrast(const __m512d (&p)[9], __m512i directions, double factor, double addend, const double* means,
                     double offset)
{
    __m512d sp = _mm512_setzero_pd(), qp = sp, sn = sp, qn = sp;
    int64_t counts[8] = {};
    for (int32_t d = 0; d < 8; ++d)
        for (int32_t i = 0; i < 9; ++i)
            counts[d] += kMoireEdgeTemplates[d][i] > 0;
    const __m512i one = _mm512_set1_epi64(1);
    for (int32_t i = 0; i < 9; ++i) {
        int64_t bits = 0;
        for (int32_t d = 0; d < 8; ++d)
            bits |= int64_t(kMoireEdgeTemplates[d][i] > 0) << d;
        const __mmask8 on = _mm512_test_epi64_mask(_mm512_srlv_epi64(_mm512_set1_epi64(bits), directions), one);
        const __m512d v = p[i], v2 = _mm512_mul_pd(p[i], p[i]);
        sp = _mm512_mask_add_pd(sp, on, sp, v);
        qp = _mm512_mask_add_pd(qp, on, qp, v2);
        sn = _mm512_mask_add_pd(sn, __mmask8(~on), sn, v);
        qn = _mm512_mask_add_pd(qn, __mmask8(~on), qn, v2);
    }
    const __m512i positive = _mm512_loadu_si512(counts);
    const __m512d np = _mm512_cvtepi64_pd(_mm512_permutexvar_epi64(directions, positive));
    const __m512d nn = _mm512_sub_pd(_mm512_set1_pd(9), np);
    const __m512d mp = SideMean(sp, np, means, offset), mn = SideMean(sn, nn, means, offset);
    // The smaller deviation as std::min(positive, negative) takes it, the positive side's
    // unless the negative one is below it, each deviation the root of its variance or 0 where
    // that rounds below 0. The root rounds monotonically, so it is taken once, of the smaller
    // variance: the same value, NaN lanes included (a NaN picks the positive side either way).
    // Only where the positive variance is -0 would the two forms differ, in the sign of a zero
    // root, and a sum of squares from +0 on less a square is never -0.
    const __m512d variance = _mm512_min_pd(SideVariance(qn, nn, mn), SideVariance(qp, np, mp));
    const __mmask8 negative = _mm512_cmp_pd_mask(variance, _mm512_setzero_pd(), _CMP_LT_OQ);
    const __m512d smaller = _mm512_mask_mov_pd(_mm512_sqrt_pd(variance), negative, _mm512_setzero_pd());
    return _mm512_div_pd(_mm512_mul_pd(_mm512_abs_pd(_mm512_sub_pd(mp, mn)), _mm512_set1_pd(factor)),
                         _mm512_add_pd(smaller, _mm512_set1_pd(addend)));
}

// The direction search of cells whose sides sum exactly (values that are bytes less an
// offset, with a table of means). Six times a template's step, (6 / np) P - (6 / nn) N for
// side sums P and N of np and nn values, is the difference of the sides' byte sums in the same
// weights, a whole number (the offset cancels), and it is exact in doubles: the sums are
// multiples of 2^-32 below 2^15. The rounded steps the plain search compares lie within 2^-40
// of the exact ones, which are 1/6 or more apart where the whole numbers differ, so only the
// templates of the largest whole number can be chosen. Where one template has it, or every
// template that has it has the same positive sum P, the first of them is the plain choice:
// with the same side counts they have the same means; with other counts the equal whole
// numbers 3P - T and 3P - 2T (T the sum of all nine) mean T = 0 or P = T / 2, and then their
// means are P / 3 and -P / 6 against P / 6 and -P / 3, or P / 3 and P / 6 swapped, whose
// rounded steps are the same. Elsewhere equal exact steps can round apart, and the rounded
// steps of just those templates decide, the first of the largest as in the plain search.
inline __m512i WholeStepDirections(const __m512d (&p)[9], const double* means, double offset)
{
    __m512d total = p[0];
    for (int32_t i = 1; i < 9; ++i)
        total = _mm512_add_pd(total, p[i]);
    __m512d keys[8], positives[8];
    __m512d best = _mm512_set1_pd(-1), bestPositive = _mm512_setzero_pd();
    __m512i bestDirection = _mm512_setzero_si512();
    __mmask8 tied = 0;
    for (int32_t d = 0; d < 8; ++d) {
        __m512d positive = _mm512_setzero_pd();
        int32_t np = 0;
        for (int32_t i = 0; i < 9; ++i)
            if (kMoireEdgeTemplates[d][i] > 0) {
                positive = _mm512_add_pd(positive, p[i]);
                ++np;
            }
        const __m512d negative = _mm512_sub_pd(total, positive);
        const __m512d key = _mm512_abs_pd(_mm512_sub_pd(_mm512_mul_pd(_mm512_set1_pd(6.0 / np), positive),
                                                        _mm512_mul_pd(_mm512_set1_pd(6.0 / (9 - np)), negative)));
        keys[d] = key;
        positives[d] = positive;
        const __mmask8 larger = _mm512_cmp_pd_mask(key, best, _CMP_GT_OQ);
        const __mmask8 sameMeans = _mm512_cmp_pd_mask(positive, bestPositive, _CMP_EQ_OQ);
        tied = __mmask8((tied & ~larger) | (_mm512_cmp_pd_mask(key, best, _CMP_EQ_OQ) & ~sameMeans));
        best = _mm512_mask_mov_pd(best, larger, key);
        bestPositive = _mm512_mask_mov_pd(bestPositive, larger, positive);
        bestDirection = _mm512_mask_mov_epi64(bestDirection, larger, _mm512_set1_epi64(d));
    }
    // Equal steps of 0 come from equal means, which round alike.
    const __mmask8 open = tied & _mm512_cmp_pd_mask(best, _mm512_setzero_pd(), _CMP_GT_OQ);
    if (open == 0)
        return bestDirection;
    __m512d rounded = _mm512_set1_pd(-1);
    for (int32_t d = 0; d < 8; ++d) {
        const __mmask8 candidate = open & _mm512_cmp_pd_mask(keys[d], best, _CMP_EQ_OQ);
        if (candidate == 0)
            continue;
        int32_t np = 0;
        for (int32_t i = 0; i < 9; ++i)
            np += kMoireEdgeTemplates[d][i] > 0;
        const __m512d step = _mm512_abs_pd(
            _mm512_sub_pd(SideMean(positives[d], _mm512_set1_pd(np), means, offset),
                          SideMean(_mm512_sub_pd(total, positives[d]), _mm512_set1_pd(9 - np), means, offset)));
        const __mmask8 larger = candidate & _mm512_cmp_pd_mask(step, rounded, _CMP_GT_OQ);
        rounded = _mm512_mask_mov_pd(rounded, larger, step);
        bestDirection = _mm512_mask_mov_epi64(bestDirection, larger, _mm512_set1_epi64(d));
    }
    return bestDirection;
}

}  // namespace

void MoireEdgeCellsAvx512(const double* const planes[3][3], double factor, double addend,
                          const double* const means[3], const double offsets[3], int32_t directions[3][8],
                          double contrasts[5][8])
{
    __m512d p[3][9];
    for (int32_t c = 0; c < 3; ++c)
        for (int32_t dy = 0; dy < 3; ++dy)
            for (int32_t dx = 0; dx < 3; ++dx)
                p[c][dy * 3 + dx] = _mm512_loadu_pd(planes[c][dy] + dx);
    __m512i direction[3];
    for (int32_t c = 0; c < 3; ++c) {
        if (means[c] != nullptr) {
            direction[c] = WholeStepDirections(p[c], means[c], offsets[c]);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(directions[c]), _mm512_cvtepi64_epi32(direction[c]));
            continue;
        }
        __m512d best = _mm512_set1_pd(-1);
        __m512i bestDirection = _mm512_setzero_si512();
        for (int32_t d = 0; d < 8; ++d) {
            __m512d positive = _mm512_setzero_pd(), negative = _mm512_setzero_pd();
            int32_t np = 0, nn = 0;
            for (int32_t i = 0; i < 9; ++i) {
                if (kMoireEdgeTemplates[d][i] > 0) {
                    positive = _mm512_add_pd(positive, p[c][i]);
                    ++np;
                } else {
                    negative = _mm512_add_pd(negative, p[c][i]);
                    ++nn;
                }
            }
            const __m512d step =
                _mm512_abs_pd(_mm512_sub_pd(SideMean(positive, _mm512_set1_pd(np), means[c], offsets[c]),
                                            SideMean(negative, _mm512_set1_pd(nn), means[c], offsets[c])));
            const __mmask8 larger = _mm512_cmp_pd_mask(step, best, _CMP_GT_OQ);
            best = _mm512_mask_mov_pd(best, larger, step);
            bestDirection = _mm512_mask_mov_epi64(bestDirection, larger, _mm512_set1_epi64(d));
        }
        direction[c] = bestDirection;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(directions[c]), _mm512_cvtepi64_epi32(bestDirection));
    }
    for (int32_t c = 0; c < 3; ++c)
        _mm512_storeu_pd(contrasts[c], LaneContrast(p[c], direction[c], factor, addend, means[c], offsets[c]));
    _mm512_storeu_pd(contrasts[3], LaneContrast(p[1], direction[0], factor, addend, means[1], offsets[1]));
    _mm512_storeu_pd(contrasts[4], LaneContrast(p[2], direction[0], factor, addend, means[2], offsets[2]));
}

void MoireEdgeBytesAvx512(const int32_t directions[3][8], const double contrasts[5][8], const double divisors[8],
                          uint32_t inner, double limit, double gain, uint8_t bytes[4][8])
{
    auto direction = [&](int32_t c) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(directions[c]));
    };
    const __m256i d0 = direction(0), d1 = direction(1), d2 = direction(2), seven = _mm256_set1_epi32(7);
    // Directions are 0 .. 7: a difference modulo 8 is its low three bits.
    const __m256i a = _mm256_and_si256(_mm256_sub_epi32(d0, d1), seven);
    const __m256i b = _mm256_and_si256(_mm256_sub_epi32(d0, d2), seven);
    const __m256i across = _mm256_and_si256(_mm256_sub_epi32(d1, d2), seven);
    auto atLeast = [](__m256i v, int32_t n) { return _mm256_cmpgt_epi32_mask(v, _mm256_set1_epi32(n - 1)); };
    const __mmask8 opposed = atLeast(a, 3) & atLeast(b, 3) & _mm256_cmple_epi32_mask(across, _mm256_set1_epi32(1)) &
                             _mm256_cmpgt_epi32_mask(_mm256_add_epi32(a, b), _mm256_set1_epi32(4));
    const __mmask8 turned = atLeast(a, 2) & atLeast(b, 2);
    const __m512d k0 = _mm512_loadu_pd(contrasts[0]), k1 = _mm512_loadu_pd(contrasts[1]);
    const __m512d k2 = _mm512_loadu_pd(contrasts[2]), s = _mm512_loadu_pd(contrasts[3]);
    const __m512d r = _mm512_loadu_pd(contrasts[4]), zero = _mm512_setzero_pd();
    const __m512d e = _mm512_abs_pd(_mm512_mul_pd(_mm512_sub_pd(k2, r), _mm512_sub_pd(k1, s)));
    const __m512d v = _mm512_sub_pd(_mm512_sqrt_pd(_mm512_add_pd(_mm512_mul_pd(s, s), _mm512_mul_pd(r, r))),
                                    _mm512_set1_pd(4.0));
    const __mmask8 strong = _mm512_cmp_pd_mask(k0, _mm512_set1_pd(limit), _CMP_GT_OQ);
    const __mmask8 positive = _mm512_cmp_pd_mask(v, zero, _CMP_GT_OQ);
    const __m512d half = _mm512_div_pd(v, _mm512_set1_pd(2.0)), quarter = _mm512_div_pd(v, _mm512_set1_pd(4.0));
    // Strong luminance contrast: halved where positive and turned against both chroma
    // directions; else positive: -e where opposed, a quarter otherwise; else halved.
    __m512d step = _mm512_mask_mov_pd(v, strong & positive & turned, half);
    const __mmask8 weak = __mmask8(~strong);
    step = _mm512_mask_mov_pd(step, weak & positive,
                              _mm512_mask_mov_pd(quarter, opposed, _mm512_xor_pd(e, _mm512_set1_pd(-0.0))));
    step = _mm512_mask_mov_pd(step, weak & __mmask8(~positive), half);
    const __m512d k = _mm512_mask_add_pd(k0, __mmask8(inner), k0, step);
    // Clip255: 0 unless above 0, 255 from 255 on, else truncated.
    const __m512d edge = _mm512_div_pd(_mm512_mul_pd(k, _mm512_set1_pd(gain)), _mm512_loadu_pd(divisors));
    const __m512d top = _mm512_set1_pd(255.0);
    const __mmask8 above = _mm512_cmp_pd_mask(edge, zero, _CMP_GT_OQ);
    const __mmask8 full = _mm512_cmp_pd_mask(edge, top, _CMP_GE_OQ);
    __m256i channel1 = _mm512_maskz_cvttpd_epi32(above, _mm512_mask_mov_pd(edge, full, top));
    // std::min(255, x) takes 255 for a NaN x, as the maximum instruction does with 255 second.
    auto capped = [&](__m512d x) { return _mm512_cvttpd_epi32(_mm512_min_pd(x, top)); };
    const __m256i channel0 = capped(_mm512_mul_pd(_mm512_set1_pd(30.0), _mm512_abs_pd(k1)));
    const __m256i channel2 = capped(_mm512_mul_pd(_mm512_set1_pd(30.0), _mm512_abs_pd(k2)));
    const __m256i texture = capped(_mm512_mul_pd(_mm512_set1_pd(64.0), e));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes[0]), _mm256_cvtepi32_epi8(channel0));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes[1]), _mm256_cvtepi32_epi8(channel1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes[2]), _mm256_cvtepi32_epi8(channel2));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes[3]), _mm256_cvtepi32_epi8(texture));
}

void MoireChromaPointsAvx512(const uint16_t* up, const uint16_t* mid, const uint16_t* down, double ratioMin,
                             double ratioMax, float ratios[2][8], uint8_t verdicts[8])
{
    // Each point's left sample and itself as one 32-bit pair from column x - 1 on, its right
    // sample as the low half of the pair from x + 1 on.
    const __m256i low = _mm256_set1_epi32(0xFFFF), three = _mm256_set1_epi32(3);
    auto pairs = [&](const uint16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); };
    struct sRow {
        __m256i left, centre, right;
    };
    auto row = [&](const uint16_t* p) {
        const __m256i a = pairs(p - 1), b = pairs(p + 1);
        return sRow{_mm256_and_si256(a, low), _mm256_srli_epi32(a, 16), _mm256_and_si256(b, low)};
    };
    const sRow u = row(up), m = row(mid), d = row(down);
    // Dark samples (below 3) counted as 0 or 1.
    auto dark = [&](__m256i v) { return _mm256_srli_epi32(_mm256_cmpgt_epi32(three, v), 31); };
    auto add = [&](__m256i a, __m256i b) { return _mm256_add_epi32(a, b); };
    const __m256i red = m.centre, green1 = add(m.left, m.right), green2 = add(u.centre, d.centre);
    const __m256i blue = add(add(u.left, u.right), add(d.left, d.right));
    const __m256i darkRed = dark(m.centre), darkGreen = add(add(dark(m.left), dark(m.right)),
                                                            add(dark(u.centre), dark(d.centre)));
    const __m256i darkBlue = add(add(dark(u.left), dark(u.right)), add(dark(d.left), dark(d.right)));
    const __m256i greens = add(green1, green2), four = _mm256_set1_epi32(4);
    const __m256i greenCount = _mm256_sub_epi32(four, darkGreen);
    const __mmask8 noGreen =
        _mm256_cmple_epi32_mask(greens, four) | _mm256_cmple_epi32_mask(greenCount, _mm256_set1_epi32(1));
    // A colour's ratio nC sG / (sC nG) where its sum is above 4 and it has a sample not dark.
    auto ratio = [&](__m256i sum, __m256i count, __mmask8& lit) {
        lit = _mm256_cmpgt_epi32_mask(sum, four) & _mm256_cmpgt_epi32_mask(count, _mm256_setzero_si256());
        return _mm512_div_pd(_mm512_mul_pd(_mm512_cvtepi32_pd(count), _mm512_cvtepi32_pd(greens)),
                             _mm512_mul_pd(_mm512_cvtepi32_pd(sum), _mm512_cvtepi32_pd(greenCount)));
    };
    auto outside = [&](__m512d r) {
        return __mmask8(_mm512_cmp_pd_mask(r, _mm512_set1_pd(ratioMin), _CMP_LT_OQ) |
                        _mm512_cmp_pd_mask(r, _mm512_set1_pd(ratioMax), _CMP_GT_OQ));
    };
    __mmask8 redLit, blueLit;
    const __m512d redRatio = ratio(red, _mm256_sub_epi32(_mm256_set1_epi32(1), darkRed), redLit);
    const __m512d blueRatio = ratio(blue, _mm256_sub_epi32(four, darkBlue), blueLit);
    const __mmask8 redOut = outside(redRatio), blueOut = outside(blueRatio);
    _mm256_storeu_ps(ratios[0], _mm512_cvtpd_ps(redRatio));
    _mm256_storeu_ps(ratios[1], _mm512_cvtpd_ps(blueRatio));
    // In the plain loop's order: no green, then red (dark or outside), then blue.
    for (int32_t j = 0; j < 8; ++j) {
        const uint32_t bit = 1u << j;
        uint8_t verdict = 0;
        if ((noGreen & bit) != 0)
            verdict = 1;
        else if ((redLit & bit) == 0)
            verdict = 2;
        else if ((redOut & bit) != 0)
            verdict = 1;
        else if ((blueLit & bit) == 0)
            verdict = 2;
        else if ((blueOut & bit) != 0)
            verdict = 1;
        verdicts[j] = verdict;
    }
}

void MoireLabCellsAvx512(const uint16_t* top, const uint16_t* bottom, double v, double a, uint8_t bytes[3][8])
{
    // Each cell's red and green 1 as one 32-bit pair of the top row, green 2 and blue of the
    // bottom one; every sum is exact in doubles, and the divisions by 1, 2 and 4 are the plain
    // loop's.
    const __m256i low = _mm256_set1_epi32(0xFFFF);
    const __m256i upper = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top));
    const __m256i lower = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom));
    const __m512d red = _mm512_cvtepi32_pd(_mm256_and_si256(upper, low));
    const __m512d green1 = _mm512_cvtepi32_pd(_mm256_srli_epi32(upper, 16));
    const __m512d green2 = _mm512_cvtepi32_pd(_mm256_and_si256(lower, low));
    const __m512d blue = _mm512_cvtepi32_pd(_mm256_srli_epi32(lower, 16));
    const __m512d one = _mm512_set1_pd(1.0), scale = _mm512_set1_pd(v), shift = _mm512_set1_pd(a);
    const __m512d r = _mm512_div_pd(red, one), b = _mm512_div_pd(blue, one);
    const __m512d g = _mm512_div_pd(_mm512_add_pd(green1, green2), _mm512_set1_pd(2.0));
    const __m512d all =
        _mm512_div_pd(_mm512_add_pd(_mm512_add_pd(_mm512_add_pd(red, green1), green2), blue), _mm512_set1_pd(4.0));
    // Clip255: 0 unless above 0, 255 from 255 on, else truncated.
    auto clip = [&](__m512d x, uint8_t* out) {
        const __m512d top255 = _mm512_set1_pd(255.0);
        const __mmask8 above = _mm512_cmp_pd_mask(x, _mm512_setzero_pd(), _CMP_GT_OQ);
        const __mmask8 full = _mm512_cmp_pd_mask(x, top255, _CMP_GE_OQ);
        const __m256i value = _mm512_maskz_cvttpd_epi32(above, _mm512_mask_mov_pd(x, full, top255));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm256_cvtepi32_epi8(value));
    };
    clip(_mm512_mul_pd(scale, all), bytes[0]);
    clip(_mm512_mul_pd(_mm512_add_pd(_mm512_sub_pd(g, r), shift), scale), bytes[1]);
    clip(_mm512_mul_pd(_mm512_add_pd(_mm512_sub_pd(g, b), shift), scale), bytes[2]);
}

int32_t MoireClearEdgeRowAvx512(float* row, const uint8_t* cells, int32_t count, int32_t threshold)
{
    const __m512d limit = _mm512_set1_pd(0.3);
    for (int32_t cx = 0; cx < count; cx += 8) {
        uint32_t strong = 0;
        for (int32_t j = 0; j < 8; ++j)
            strong |= uint32_t(cells[3 * (cx + j) + 1] > threshold) << j;
        if (strong == 0)
            continue;
        // Each cell's bit for both of its samples.
        uint32_t lanes = strong;
        lanes = (lanes | (lanes << 4)) & 0x0F0Fu;
        lanes = (lanes | (lanes << 2)) & 0x3333u;
        lanes = (lanes | (lanes << 1)) & 0x5555u;
        lanes |= lanes << 1;
        float* at = row + 2 * cx;
        const __m512 v = _mm512_loadu_ps(at);
        const __mmask16 positive = _mm512_cmp_ps_mask(v, _mm512_setzero_ps(), _CMP_GT_OQ);
        const __mmask8 weakLow =
            _mm512_cmp_pd_mask(_mm512_cvtps_pd(_mm512_castps512_ps256(v)), limit, _CMP_LT_OQ);
        const __mmask8 weakHigh =
            _mm512_cmp_pd_mask(_mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1))),
                               limit, _CMP_LT_OQ);
        const __mmask16 weak = __mmask16(weakLow | (uint32_t(weakHigh) << 8));
        _mm512_mask_storeu_ps(at, __mmask16(lanes) & positive & weak, _mm512_setzero_ps());
    }
    return count;
}

void MoireRawMaskCellsAvx512(const double means[2][8], const double keptSums[2][8], const int32_t keptCounts[2][8],
                             const int32_t large[2][8], const sMoireRawMaskRule& rule, uint8_t cells[8])
{
    const __m512d zero = _mm512_setzero_pd(), minusOne = _mm512_set1_pd(-1);
    __m512d kept[2];
    __m256i counts[2];
    for (int32_t c = 0; c < 2; ++c) {
        counts[c] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keptCounts[c]));
        const __mmask8 any = _mm256_cmpgt_epi32_mask(counts[c], _mm256_setzero_si256());
        kept[c] = _mm512_mask_div_pd(minusOne, any, _mm512_loadu_pd(keptSums[c]), _mm512_cvtepi32_pd(counts[c]));
    }
    // Class 0 where its kept mean is the larger, else class 1 (on ties and NaNs too).
    const __mmask8 first = _mm512_cmp_pd_mask(kept[0], kept[1], _CMP_GT_OQ);
    const __m512d k = _mm512_mask_mov_pd(kept[1], first, kept[0]);
    const __m512d mean = _mm512_mask_mov_pd(_mm512_loadu_pd(means[1]), first, _mm512_loadu_pd(means[0]));
    const __m256i largeChosen =
        _mm256_mask_mov_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(large[1])), first,
                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(large[0])));
    const __mmask8 positive = _mm512_cmp_pd_mask(k, zero, _CMP_GT_OQ);
    const __mmask8 none = _mm512_cmp_pd_mask(k, zero, _CMP_LT_OQ);
    __m512d ratio = _mm512_mask_div_pd(_mm512_set1_pd(65535.0), positive, mean, k);
    ratio = _mm512_mask_mov_pd(ratio, none, _mm512_set1_pd(rule.ratioHigh + 1));
    const __m256i bigCount = _mm256_mask_mov_epi32(largeChosen, none, _mm256_setzero_si256());
    // Clip255: 0 unless above 0, 255 from 255 on, else truncated.
    const __m512d scaled = _mm512_mul_pd(k, _mm512_set1_pd(rule.maskScale)), top = _mm512_set1_pd(255.0);
    const __mmask8 above = _mm512_cmp_pd_mask(scaled, zero, _CMP_GT_OQ);
    const __mmask8 full = _mm512_cmp_pd_mask(scaled, top, _CMP_GE_OQ);
    const __m256i v = _mm512_maskz_cvttpd_epi32(above, _mm512_mask_mov_pd(scaled, full, top));
    const __mmask8 high = _mm512_cmp_pd_mask(ratio, _mm512_set1_pd(rule.ratioHigh), _CMP_GT_OQ);
    const __mmask8 low = _mm512_cmp_pd_mask(ratio, _mm512_set1_pd(rule.ratioLow), _CMP_LT_OQ);
    const __mmask8 fewOutliers = _mm256_cmplt_epi32_mask(bigCount, _mm256_set1_epi32(rule.outlierCount));
    const __mmask8 fewLarge = _mm256_cmplt_epi32_mask(bigCount, _mm256_set1_epi32(rule.minCount));
    const __mmask8 strong = _mm256_cmpge_epi32_mask(v, _mm256_set1_epi32(rule.threshold));
    const __mmask8 belowSecond = _mm256_cmplt_epi32_mask(v, _mm256_set1_epi32(rule.threshold2));
    const __mmask8 outliers = high & fewOutliers;
    const __mmask8 notHigh = _mm512_cmp_pd_mask(ratio, _mm512_set1_pd(rule.ratioHigh), _CMP_LE_OQ);
    const __mmask8 weak = notHigh & ((low & belowSecond) | fewLarge);
    const __m256i result = _mm256_mask_mov_epi32(v, strong & (outliers | weak), _mm256_setzero_si256());
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cells), _mm256_cvtepi32_epi8(result));
}

#pragma GCC pop_options
