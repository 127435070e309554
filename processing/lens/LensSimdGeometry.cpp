// The AVX-512 loops of the lens geometry's transforms through the inverse map: the point
// transform's nearest samples and the rectangle transform's column edges. Each lane does
// the scalar lookup's IEEE operations in its order (the file is compiled without contracted
// multiply-adds), so the positions, and the samples and edges taken from them, are the same
// bits.

#include "processing/lens/LensSimd.h"

// GCC 12's AVX-512 headers seed the pass-through operand of their unmasked forms with a
// self-initialised value, which its uninitialised-value warnings report inside the headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512bw,avx512dq,avx512vl")
namespace {

constexpr int kNotFinite = 0x01 | 0x08 | 0x10 | 0x80;  // quiet NaN, +inf, -inf, signalling NaN

/// The cell values of lanes whose cells (ascending) lie within 8 of the first: a permute of
/// 8 consecutive cells; otherwise a gather.
inline __m512d CellValues(const double* cells, __m256i cell, int32_t first, bool near)
{
    if (near) {
        const __m512i offset = _mm512_cvtepi32_epi64(_mm256_sub_epi32(cell, _mm256_set1_epi32(first)));
        return _mm512_permutexvar_pd(offset, _mm512_loadu_pd(cells + first));
    }
    return _mm512_i32gather_pd(cell, cells, 8);
}

/// The corrected coordinate of the lanes clamped into [low, high] (low without a number),
/// truncated.
inline __m512i NearestIndex(__m512d left, __m512d span, __m512d fx, double divisor, double low, double high)
{
    __m512d q = _mm512_cvtps_pd(_mm512_cvtpd_ps(_mm512_add_pd(left, _mm512_mul_pd(fx, span))));
    if (divisor != 1)
        q = _mm512_div_pd(q, _mm512_set1_pd(divisor));
    const __mmask8 bad = _mm512_fpclass_pd_mask(q, kNotFinite);
    __m512d g = _mm512_add_pd(q, _mm512_set1_pd(0.5));
    g = _mm512_min_pd(_mm512_max_pd(g, _mm512_set1_pd(low)), _mm512_set1_pd(high));
    g = _mm512_mask_blend_pd(bad, g, _mm512_set1_pd(low));
    return _mm512_cvttpd_epi64(g);
}

int32_t NearestRow512(const LensSimd::sNearestRow& r)
{
    int32_t n = 0;
    const __m512i x0 = _mm512_set1_epi64(r.x0), y0 = _mm512_set1_epi64(r.y0), stride = _mm512_set1_epi64(r.stride);
    for (; n + 8 <= r.count; n += 8) {
        const __m256i cell = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r.cellOf + n));
        const int32_t first = r.cellOf[n];
        const bool near = r.cellOf[n + 7] - first < 8;
        const __m512d fx = _mm512_loadu_pd(r.fxOf + n);
        const __m512i ix = NearestIndex(CellValues(r.leftX, cell, first, near), CellValues(r.spanX, cell, first, near),
                                        fx, r.sx, r.left, r.right);
        const __m512i iy = NearestIndex(CellValues(r.leftY, cell, first, near), CellValues(r.spanY, cell, first, near),
                                        fx, r.sy, r.top, r.bottom);
        const __m512i index = _mm512_add_epi64(_mm512_mullo_epi64(_mm512_sub_epi64(iy, y0), stride),
                                               _mm512_sub_epi64(ix, x0));
        // The next output row reads the next source row: its lines are asked for now, a row
        // ahead (an address only; past the last row it is never read).
        const int64_t ahead = _mm_cvtsi128_si64(_mm512_castsi512_si128(index)) + r.stride;
        _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(r.source) +
                                                   uintptr_t(ahead) * sizeof(float)),
                     _MM_HINT_T0);
        _mm256_storeu_ps(r.out + n, _mm512_i64gather_ps(index, r.source, 4));
    }
    return n;
}

/// The lookups' node index and weight of a coordinate along an axis of nodes: clamped into
/// [1, nodes - 1], truncated, held below the last node.
inline void Node(double t, double scale, int32_t nodes, int32_t& i, double& f)
{
    const double u = std::clamp(t * scale + 1, 1.0, double(nodes - 1));
    i = std::min(int32_t(u), std::max(0, nodes - 2));
    f = u - i;
}

int32_t Edge512(const LensSimd::sInverseEdge& e, int32_t& best)
{
    if (e.count < 8)
        return 0;
    const int32_t W = e.mapWidth, H = e.mapHeight;
    const int32_t nodes = e.vertical ? H : W;
    const double s = e.vertical ? e.sy : e.sx;
    // The fixed axis: its node pair and weight. The moving axis: the cells of the first and
    // last point (the cell does not decrease along the points).
    int32_t fixedNode = 0, first = 0, last = 0;
    double fixedWeight = 0, unused = 0;
    Node(e.at * (e.vertical ? e.sx : e.sy), e.scale, e.vertical ? W : H, fixedNode, fixedWeight);
    Node((e.origin + 0) * s, e.scale, nodes, first, unused);
    Node((e.origin + (e.count - 1)) * s, e.scale, nodes, last, unused);
    // Per cell of the moving axis, the scalar lookup's values: for a column the nodes of its
    // node columns and the float differences down them (x), for a row the left edge and span
    // of each cell between its node rows (y); 8 entries of padding.
    const size_t cells = size_t(last - first + 1) + 8;
    std::vector<double> table(cells * 4, 0.0);
    double *t0 = table.data(), *d0 = t0 + cells, *t1 = d0 + cells, *d1 = t1 + cells;
    if (e.vertical) {
        const int32_t i = fixedNode, i1 = std::min(i + 1, W - 1);
        for (int32_t j = first; j <= last; ++j) {
            const int32_t j1 = std::min(j + 1, H - 1);
            const float* p00 = &e.map[(size_t(j) * size_t(W) + size_t(i)) * 2];
            const float* p10 = &e.map[(size_t(j) * size_t(W) + size_t(i1)) * 2];
            const float* p01 = &e.map[(size_t(j1) * size_t(W) + size_t(i)) * 2];
            const float* p11 = &e.map[(size_t(j1) * size_t(W) + size_t(i1)) * 2];
            const size_t k = size_t(j - first);
            t0[k] = p00[0];
            d0[k] = p01[0] - p00[0];
            t1[k] = p10[0];
            d1[k] = p11[0] - p10[0];
        }
    } else {
        const int32_t j = fixedNode, j1 = std::min(j + 1, H - 1);
        const double fy = fixedWeight;
        const float* upper = &e.map[size_t(j) * size_t(W) * 2];
        const float* lower = &e.map[size_t(j1) * size_t(W) * 2];
        for (int32_t i = first; i <= last; ++i) {
            const int32_t i1 = std::min(i + 1, W - 1);
            const float* a = upper + 2 * i;
            const float* b = upper + 2 * i1;
            const float* c = lower + 2 * i;
            const float* d = lower + 2 * i1;
            const size_t k = size_t(i - first);
            t0[k] = a[1] + fy * (c[1] - a[1]);
            d0[k] = (b[1] + fy * (d[1] - b[1])) - t0[k];
        }
    }
    const __m512d one = _mm512_set1_pd(1.0), uMax = _mm512_set1_pd(double(nodes - 1));
    const __m256i iMax = _mm256_set1_epi32(std::max(0, nodes - 2)), base = _mm256_set1_epi32(first);
    const __m512d iota = _mm512_setr_pd(0, 1, 2, 3, 4, 5, 6, 7);
    const __m512d weight = _mm512_set1_pd(fixedWeight);
    const double divisor = e.vertical ? e.sx : e.sy;
    __m256i extreme = _mm256_set1_epi32(e.high ? INT_MIN : INT_MAX);
    int32_t n = 0;
    for (; n + 8 <= e.count; n += 8) {
        const __m512d t = _mm512_add_pd(_mm512_set1_pd(e.origin), _mm512_add_pd(_mm512_set1_pd(double(n)), iota));
        __m512d u = _mm512_add_pd(_mm512_mul_pd(_mm512_mul_pd(t, _mm512_set1_pd(s)), _mm512_set1_pd(e.scale)), one);
        u = _mm512_min_pd(_mm512_max_pd(u, one), uMax);
        const __m256i cell = _mm256_min_epi32(_mm512_cvttpd_epi32(u), iMax);
        const __m512d f = _mm512_sub_pd(u, _mm512_cvtepi32_pd(cell));
        const __m256i k = _mm256_sub_epi32(cell, base);
        const int32_t k0 = _mm256_extract_epi32(k, 0), k7 = _mm256_extract_epi32(k, 7);
        const bool near = k7 - k0 < 8;
        auto values = [&](const double* column) {
            if (near)
                return _mm512_permutexvar_pd(_mm512_cvtepi32_epi64(_mm256_sub_epi32(k, _mm256_set1_epi32(k0))),
                                             _mm512_loadu_pd(column + k0));
            return _mm512_i32gather_pd(k, column, 8);
        };
        __m512d q;
        if (e.vertical) {
            const __m512d l = _mm512_add_pd(values(t0), _mm512_mul_pd(f, values(d0)));
            const __m512d r = _mm512_add_pd(values(t1), _mm512_mul_pd(f, values(d1)));
            q = _mm512_add_pd(l, _mm512_mul_pd(weight, _mm512_sub_pd(r, l)));
        } else {
            q = _mm512_add_pd(values(t0), _mm512_mul_pd(f, values(d0)));
        }
        q = _mm512_cvtps_pd(_mm512_cvtpd_ps(q));
        if (divisor != 1)
            q = _mm512_div_pd(q, _mm512_set1_pd(divisor));
        if (e.high)
            q = _mm512_add_pd(q, one);
        // Inside (-2^31 - 1, 2^31) truncation; elsewhere, and without a number, INT32_MIN.
        const __mmask8 inside = _mm512_cmp_pd_mask(q, _mm512_set1_pd(-2147483649.0), _CMP_GT_OQ) &
                                _mm512_cmp_pd_mask(q, _mm512_set1_pd(2147483648.0), _CMP_LT_OQ);
        const __m256i v = _mm256_mask_blend_epi32(inside, _mm256_set1_epi32(INT_MIN), _mm512_maskz_cvttpd_epi32(inside, q));
        extreme = e.high ? _mm256_max_epi32(extreme, v) : _mm256_min_epi32(extreme, v);
    }
    alignas(32) int32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), extreme);
    for (int32_t v : lanes)
        best = e.high ? std::max(best, v) : std::min(best, v);
    return n;
}

}  // namespace
#pragma GCC pop_options

namespace LensSimd {

int32_t NearestRow(int width, const sNearestRow& row) { return width >= 512 ? NearestRow512(row) : 0; }

int32_t EdgeThroughMap(int width, const sInverseEdge& edge, int32_t& best)
{
    return width >= 512 ? Edge512(edge, best) : 0;
}

}  // namespace LensSimd
