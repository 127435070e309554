// The AVX-512 loops of the lens geometry's transforms through the inverse map: the point
// transform's nearest samples, the cells of its rows and the rectangle transform's column
// edges. Each lane does the scalar lookup's IEEE operations in its order (the file is
// compiled without contracted multiply-adds), or where it does not (the float lanes of the
// nearest samples) operations proven to give the same integers, so the positions, and the
// samples and edges taken from them, are the same bits.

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
#include <cmath>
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

int32_t NearestRowDouble(const LensSimd::sNearestRow& r)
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

/// Edges below this magnitude let a row take float lanes: floats hold every integer there.
constexpr double kFloatEdges = 4194304.0;  // 2^22

/// Whether a row can take its positions in floats (NearestPairs) and its sample indices in
/// 32 bits: unit divisors, edges inside (-2^22, 2^22) and fewer than 2^31 source values.
bool FloatLanesHold(const LensSimd::sNearestRow& r)
{
    auto small = [](double v) { return v > -kFloatEdges && v < kFloatEdges; };
    return r.sx == 1 && r.sy == 1 && small(r.left) && small(r.right) && small(r.top) && small(r.bottom) &&
           r.stride > 0 && r.stride <= INT32_MAX && (r.bottom - r.top + 1) * double(r.stride) < 2147483648.0;
}

/// Whether every value is a number below 2^98 in magnitude.
bool Bounded512(const float* values, size_t count)
{
    const __m512 limit = _mm512_set1_ps(0x1p98f);
    __mmask16 outside = 0;
    for (size_t i = 0; i < count; i += 16) {
        const __mmask16 lanes = count - i >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (count - i)) - 1);
        // Not below the limit, or without a number: the ordered comparison fails.
        outside |= _mm512_mask_cmp_ps_mask(lanes, _mm512_abs_ps(_mm512_maskz_loadu_ps(lanes, values + i)), limit,
                                           _CMP_NLT_UQ);
    }
    return outside == 0;
}

/// NearestIndex of x and y for a unit divisor, in the sixteen float lanes of eight points
/// (x in the lower eight, y in the upper): the position rounded to float, q, plus 0.5 rounded
/// towards zero, clamped into [low, high] (low without a number, unless the cells are
/// bounded), truncated. With edges below 2^22 this is the double sum's index. Inside the
/// edges the exact sum s is below 2^22, where the integers are floats, so the sum rounded
/// towards zero lies between s and its truncation and truncates alike (a sum rounded to
/// nearest could reach the next integer: 0.49999997f + 0.5 is a tie that rounds to 1).
/// Beyond an edge both sums stay beyond it (rounding keeps order, the edges are floats).
template <bool kBounded>
inline __m512i NearestPairs(__m512d leftX, __m512d spanX, __m512d leftY, __m512d spanY, __m512d fx, __m512 low,
                            __m512 high)
{
    const __m256 qx = _mm512_cvtpd_ps(_mm512_add_pd(leftX, _mm512_mul_pd(fx, spanX)));
    const __m256 qy = _mm512_cvtpd_ps(_mm512_add_pd(leftY, _mm512_mul_pd(fx, spanY)));
    const __m512 q = _mm512_insertf32x8(_mm512_castps256_ps512(qx), qy, 1);
    __m512 g = _mm512_add_round_ps(q, _mm512_set1_ps(0.5f), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    g = _mm512_min_ps(_mm512_max_ps(g, low), high);
    if (!kBounded)
        g = _mm512_mask_mov_ps(g, _mm512_fpclass_ps_mask(q, kNotFinite), low);
    return _mm512_cvttps_epi32(g);
}

template <bool kBounded>
int32_t NearestRowFloat(const LensSimd::sNearestRow& r)
{
    // Taken apart first: the stores below may alias any object, so the fields would be read
    // again after each one.
    const int32_t* const cellOf = r.cellOf;
    const double* const fxOf = r.fxOf;
    const double *const leftX = r.leftX, *const spanX = r.spanX, *const leftY = r.leftY, *const spanY = r.spanY;
    const float* const source = r.source;
    float* const out = r.out;
    const int32_t count = r.count;
    const int64_t rowStep = r.stride;
    const __m512 low = _mm512_insertf32x8(_mm512_set1_ps(float(r.left)), _mm256_set1_ps(float(r.top)), 1);
    const __m512 high = _mm512_insertf32x8(_mm512_set1_ps(float(r.right)), _mm256_set1_ps(float(r.bottom)), 1);
    // The index (y - y0) stride + x - x0 lies in [0, 2^31): taken as y stride + x + shift
    // modulo 2^32, shift = -(y0 stride + x0), it has the same 32 bits.
    const uint32_t origin = uint32_t(uint64_t(r.y0) * uint64_t(r.stride) + uint64_t(r.x0));
    const __m256i stride = _mm256_set1_epi32(int32_t(r.stride)), shift = _mm256_set1_epi32(int32_t(0u - origin));
    int32_t n = 0;
    for (; n + 8 <= count; n += 8) {
        const int32_t first = cellOf[n];
        const __m512d fx = _mm512_loadu_pd(fxOf + n);
        __m512d lx, sx, ly, sy;
        if (cellOf[n + 7] == first) {
            // All eight points in one cell: its values broadcast.
            lx = _mm512_set1_pd(leftX[first]);
            sx = _mm512_set1_pd(spanX[first]);
            ly = _mm512_set1_pd(leftY[first]);
            sy = _mm512_set1_pd(spanY[first]);
        } else {
            const __m256i cell = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cellOf + n));
            const bool near = cellOf[n + 7] - first < 8;
            lx = CellValues(leftX, cell, first, near);
            sx = CellValues(spanX, cell, first, near);
            ly = CellValues(leftY, cell, first, near);
            sy = CellValues(spanY, cell, first, near);
        }
        const __m512i pairs = NearestPairs<kBounded>(lx, sx, ly, sy, fx, low, high);
        const __m256i ix = _mm512_castsi512_si256(pairs), iy = _mm512_extracti32x8_epi32(pairs, 1);
        const __m256i index = _mm256_add_epi32(_mm256_mullo_epi32(iy, stride), _mm256_add_epi32(ix, shift));
        // The next output row reads the next source row: its lines are asked for now, a row
        // ahead (an address only; past the last row it is never read).
        const int64_t ahead = int64_t(_mm256_cvtsi256_si32(index)) + rowStep;
        _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(source) +
                                                   uintptr_t(ahead) * sizeof(float)),
                     _MM_HINT_T0);
        _mm256_storeu_ps(out + n, _mm256_i32gather_ps(source, index, 4));
    }
    return n;
}

int32_t NearestRow512(const LensSimd::sNearestRow& r)
{
    if (!FloatLanesHold(r))
        return NearestRowDouble(r);
    return r.bounded ? NearestRowFloat<true>(r) : NearestRowFloat<false>(r);
}

/// Each of eight edges' right neighbour: the edges moved down a lane, the first of the
/// following eight coming in at the top.
inline __m512d RightNeighbours(__m512d edges, __m512d following)
{
    return _mm512_castsi512_pd(_mm512_alignr_epi64(_mm512_castpd_si512(following), _mm512_castpd_si512(edges), 1));
}

void CellRow512(const LensSimd::sCellRow& r)
{
    // Taken apart first: the stores below may alias any object.
    const float *const upperRow = r.upper, *const lowerRow = r.lower;
    double *const leftX = r.leftX, *const spanX = r.spanX, *const leftY = r.leftY, *const spanY = r.spanY;
    const int32_t nodes = r.nodes, first = r.first;
    // A cell's span reaches the next node; the last node column has none beyond it.
    const int32_t inside = std::min(r.cells, r.mapWidth - 1 - first);
    // The nodes' (x, y) pairs of eight nodes: the x values to the lower half, the y values
    // to the upper.
    const __m512i apart = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    const __m512d fy = _mm512_set1_pd(r.fy);
    auto spans = [&](int32_t k, __m512d x, __m512d y, __m512d nextX, __m512d nextY) {
        const int32_t count = std::clamp(inside - k, 0, 8);
        const __mmask8 lanes = __mmask8((1u << count) - 1);
        _mm512_mask_storeu_pd(spanX + k, lanes, _mm512_sub_pd(RightNeighbours(x, nextX), x));
        _mm512_mask_storeu_pd(spanY + k, lanes, _mm512_sub_pd(RightNeighbours(y, nextY), y));
    };
    __m512d lastX = _mm512_setzero_pd(), lastY = _mm512_setzero_pd();
    for (int32_t k = 0; k < nodes; k += 8) {
        const int32_t count = std::min(8, nodes - k);
        const __mmask16 pairs = __mmask16((1u << (2 * count)) - 1);
        const size_t at = 2 * (size_t(first) + size_t(k));
        const __m512 upper = _mm512_maskz_loadu_ps(pairs, upperRow + at);
        // The float difference of the node rows, as the scalar code takes it.
        const __m512 down = _mm512_sub_ps(_mm512_maskz_loadu_ps(pairs, lowerRow + at), upper);
        const __m512 u = _mm512_permutexvar_ps(apart, upper), d = _mm512_permutexvar_ps(apart, down);
        const __m512d x = _mm512_add_pd(_mm512_cvtps_pd(_mm512_castps512_ps256(u)),
                                        _mm512_mul_pd(fy, _mm512_cvtps_pd(_mm512_castps512_ps256(d))));
        const __m512d y = _mm512_add_pd(_mm512_cvtps_pd(_mm512_extractf32x8_ps(u, 1)),
                                        _mm512_mul_pd(fy, _mm512_cvtps_pd(_mm512_extractf32x8_ps(d, 1))));
        const __mmask8 lanes = __mmask8((1u << count) - 1);
        _mm512_mask_storeu_pd(leftX + k, lanes, x);
        _mm512_mask_storeu_pd(leftY + k, lanes, y);
        // The previous eight cells' spans, from the registers (the edges just stored would
        // have to wait for the stores to reach the cache).
        if (k > 0)
            spans(k - 8, lastX, lastY, x, y);
        lastX = x;
        lastY = y;
    }
    // The last eight: a span past the last node lies at or beyond `inside` and is not kept.
    if (nodes > 0)
        spans((nodes - 1) / 8 * 8, lastX, lastY, _mm512_setzero_pd(), _mm512_setzero_pd());
    for (int32_t k = std::max(0, inside); k < r.cells; ++k) {
        const int32_t k1 = std::min(first + k + 1, r.mapWidth - 1) - first;
        spanX[k] = leftX[k1] - leftX[k];
        spanY[k] = leftY[k1] - leftY[k];
    }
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

bool NodesBounded(int width, const float* nodes, size_t count)
{
    if (width >= 512)
        return Bounded512(nodes, count);
    for (size_t i = 0; i < count; ++i)
        if (!(std::fabs(nodes[i]) < 0x1p98f))
            return false;
    return true;
}

bool CellRow(int width, const sCellRow& row)
{
    if (width < 512)
        return false;
    CellRow512(row);
    return true;
}

int32_t EdgeThroughMap(int width, const sInverseEdge& edge, int32_t& best)
{
    return width >= 512 ? Edge512(edge, best) : 0;
}

}  // namespace LensSimd
