// The colour correction's groups of sixteen pixels in AVX-512, which the SSE2 row routine
// runs where the processor has the instructions. Each lane takes the operations of the groups
// of four in the same order and in single precision, and the file is compiled without fused
// multiply-adds, so every pixel gets the samples of the groups of four bit for bit; only the
// width and the way the values travel between the passes differ. Everything but the entry
// point has internal linkage, and no template of a header is instantiated under the wider
// target (a copy of it could stand in for the generic one elsewhere).

#include "core/image/VectorMethodsPrivate.h"

#include "core/foundation/Avx512Intrinsics.h"

#include <cstddef>
#include <cstdint>

#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512bw,avx512dq,avx512vl")

namespace {

constexpr int32_t kLanes = 16;
// Groups of sixteen converted together in three passes (positions, cells and curve indices,
// curve), so that the table and curve reads of the groups of a pass overlap.
constexpr int32_t kWideBatch = 8;

struct sWideBatch {
    /// Each pixel's cell as its offset in the table's values.
    alignas(64) int32_t cell[kWideBatch][kLanes];
    alignas(64) float fu[kWideBatch][kLanes];
    alignas(64) float fv[kWideBatch][kLanes];
    alignas(64) float y[kWideBatch][kLanes];
    alignas(64) float yf[kWideBatch][kLanes];
    /// The curve indices of R, G and B.
    alignas(64) int32_t index[kWideBatch][3][kLanes];
    /// The input samples through the channel curves, when there are curves: two samples in
    /// each word, the first in its low half (the order of the row in memory).
    alignas(64) uint32_t curved[kWideBatch][3 * kLanes / 2];
};

// The word positions of each channel's samples among the 48 of sixteen pixels.
struct sChannelPositions {
    alignas(64) uint16_t at[3][32];
    sChannelPositions()
    {
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 32; ++k)
                at[c][k] = uint16_t(k < kLanes ? 3 * k + c : 0);
    }
};

// The numbers of the groups of four, each made float the same way, in every lane.
struct sWideVectors {
    explicit sWideVectors(const CColorCorrection& cc, const vectormethods::sCorrectionConstants& k)
    {
        for (int i = 0; i < 9; ++i)
            m[i] = _mm512_set1_ps(float(k.m[i]));
        for (int i = 0; i < 6; ++i)
            n[i] = _mm512_set1_ps(float(k.n[i]));
        t1 = _mm512_set1_ps(float(cc.fDesatHigh));
        t2 = _mm512_set1_ps(float(cc.fDesatLow));
        rampScale = _mm512_set1_ps(float(k.rampScale));
        lumHigh = _mm512_set1_ps(float(cc.fLumHigh));
        lumLow = _mm512_set1_ps(float(cc.fLumLow));
        lumLin = _mm512_set1_ps(float(cc.fLumLin));
        lumQuad = _mm512_set1_ps(float(cc.fLumQuad));
        lumConst = _mm512_set1_ps(float(cc.fLumConst));
        lumSlope = _mm512_set1_ps(float(cc.fLumLowSlope));
        scale = _mm512_set1_ps(float(k.s));
        uLow = _mm512_set1_ps(float(cc.fTableULow));
        vLow = _mm512_set1_ps(float(cc.fTableVLow));
        uMax = _mm512_set1_ps(float(k.uMax));
        vMax = _mm512_set1_ps(float(k.vMax));
        width = _mm512_set1_epi32(k.width);
        const sChannelPositions positions;
        for (int c = 0; c < 3; ++c)
            channel[c] = _mm512_load_si512(positions.at[c]);
    }
    __m512 m[9], n[6];
    __m512 t1, t2, rampScale, lumHigh, lumLow, lumLin, lumQuad, lumConst, lumSlope, scale, uLow, vLow, uMax, vMax;
    __m512i width;
    __m512i channel[3];
};

// A hint only: the address may lie past the row, which a prefetch never reads.
inline void PrefetchAhead(const uint16_t* p)
{
    // The distance of the groups of four: 384 samples, eight groups of sixteen.
    const char* at = reinterpret_cast<const char*>(p) + 384 * sizeof(uint16_t);
    _mm_prefetch(at, _MM_HINT_T0);
    _mm_prefetch(at + 64, _MM_HINT_T0);
}

// One channel of sixteen interleaved pixels (48 samples in lo and hi) as floats.
inline __m512 Channel(__m512i lo, __m512i hi, __m512i positions)
{
    const __m512i words = _mm512_permutex2var_epi16(lo, positions, hi);
    return _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(_mm512_castsi512_si256(words)));
}

// The 48 samples of a group through their channels' curves.
inline void CurveGroup(uint32_t* out, const uint16_t* in, const uint16_t* r, const uint16_t* g, const uint16_t* b)
{
    // Two pixels (six samples) at a time, the entries joined in pairs: a store for every two.
    uint32_t* o = out;
    for (int32_t i = 0; i < 3 * kLanes; i += 6, o += 3) {
        o[0] = uint32_t(r[in[i]]) | uint32_t(g[in[i + 1]]) << 16;
        o[1] = uint32_t(b[in[i + 2]]) | uint32_t(r[in[i + 3]]) << 16;
        o[2] = uint32_t(g[in[i + 4]]) | uint32_t(b[in[i + 5]]) << 16;
    }
}

// Pass 1 for the groups of a batch: each pixel's cell, its position in it, Y and Y f. With
// curves the samples of the next group are looked up while this group's numbers are worked
// out: the lookups keep the load and store units busy, the arithmetic the others.
template <bool skipLuminanceLimit, bool curved>
void WidePositions(const sWideVectors& c, sWideBatch& q, const uint16_t* batch, int32_t groups,
                   const uint16_t* const* curves)
{
    const __m512 zero = _mm512_setzero_ps(), one = _mm512_set1_ps(1.0f), third = _mm512_set1_ps(1.0f / 3.0f);
    const uint16_t *cr = nullptr, *cg = nullptr, *cb = nullptr;
    if constexpr (curved) {
        cr = curves[0];
        cg = curves[1];
        cb = curves[2];
        CurveGroup(q.curved[0], batch, cr, cg, cb);
    }
    for (int32_t g = 0; g < groups; ++g) {
        const uint16_t* in = batch + 3 * kLanes * size_t(g);
        PrefetchAhead(in);
        if constexpr (curved) {
            if (g + 1 < groups)
                CurveGroup(q.curved[g + 1], in + 3 * kLanes, cr, cg, cb);
            in = reinterpret_cast<const uint16_t*>(q.curved[g]);  // read by vector loads only
        }
        const __m512i lo = _mm512_loadu_si512(in);
        const __m512i hi = _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32)));
        const __m512 R = Channel(lo, hi, c.channel[0]);
        const __m512 G = Channel(lo, hi, c.channel[1]);
        const __m512 B = Channel(lo, hi, c.channel[2]);
        auto row = [&](int r) {
            return _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(c.m[3 * r], R), _mm512_mul_ps(c.m[3 * r + 1], G)),
                                 _mm512_mul_ps(c.m[3 * r + 2], B));
        };
        // Y is at least 1 in the groups, so a black pixel gets the table's grey, not black.
        const __m512 Y = _mm512_max_ps(row(0), one);
        const __m512 U = row(1), V = row(2);

        const __m512 mean = _mm512_mul_ps(_mm512_add_ps(_mm512_add_ps(R, G), B), third);
        const __m512 dev = _mm512_max_ps(
            _mm512_max_ps(_mm512_abs_ps(_mm512_sub_ps(R, mean)), _mm512_abs_ps(_mm512_sub_ps(G, mean))),
            _mm512_abs_ps(_mm512_sub_ps(B, mean)));
        const __m512 ramp = _mm512_mul_ps(_mm512_sub_ps(_mm512_div_ps(dev, mean), c.t2), c.rampScale);
        const __mmask16 ramped = _mm512_cmp_ps_mask(_mm512_mul_ps(mean, c.t1), dev, _CMP_GT_OS);
        __m512 f = _mm512_mask_blend_ps(ramped, one, ramp);
        if constexpr (!skipLuminanceLimit) {
            const __m512 mid = _mm512_add_ps(
                _mm512_add_ps(_mm512_mul_ps(c.lumLin, Y), _mm512_mul_ps(c.lumQuad, _mm512_mul_ps(Y, Y))), c.lumConst);
            const __m512 low = _mm512_mul_ps(c.lumSlope, Y);
            // The polynomial from T2 on, 1 from T1 on.
            const __mmask16 aboveLow = _mm512_cmp_ps_mask(Y, c.lumLow, _CMP_GE_OS);
            const __mmask16 aboveHigh = _mm512_cmp_ps_mask(Y, c.lumHigh, _CMP_GE_OS);
            __m512 L = _mm512_mask_blend_ps(aboveLow, low, mid);
            L = _mm512_mask_blend_ps(aboveHigh, L, one);
            f = _mm512_min_ps(L, f);
        }
        f = _mm512_max_ps(f, zero);

        const __m512 sy = _mm512_div_ps(c.scale, Y);
        // min first: a NaN position (Y of 0) becomes the limit and stays inside the table.
        const __m512 u = _mm512_max_ps(_mm512_min_ps(_mm512_sub_ps(_mm512_mul_ps(U, sy), c.uLow), c.uMax), zero);
        const __m512 v = _mm512_max_ps(_mm512_min_ps(_mm512_sub_ps(_mm512_mul_ps(V, sy), c.vLow), c.vMax), zero);
        const __m512i iu = _mm512_cvttps_epi32(u), iv = _mm512_cvttps_epi32(v);
        // The caller keeps iv width below 65536, where the groups of four multiply it exactly.
        const __m512i cell = _mm512_add_epi32(_mm512_mullo_epi32(iv, c.width), iu);
        _mm512_store_si512(q.cell[g], _mm512_slli_epi32(cell, 1));
        _mm512_store_ps(q.fu[g], _mm512_sub_ps(u, _mm512_cvtepi32_ps(iu)));
        _mm512_store_ps(q.fv[g], _mm512_sub_ps(v, _mm512_cvtepi32_ps(iv)));
        _mm512_store_ps(q.y[g], Y);
        _mm512_store_ps(q.yf[g], _mm512_mul_ps(Y, f));
    }
}

// The four values from each of four table places, one place per 128-bit lane.
inline __m512 Places(const float* t0, const float* t1, const float* t2, const float* t3)
{
    __m512 v = _mm512_castps128_ps512(_mm_loadu_ps(t0));
    v = _mm512_insertf32x4(v, _mm_loadu_ps(t1), 1);
    v = _mm512_insertf32x4(v, _mm_loadu_ps(t2), 2);
    return _mm512_insertf32x4(v, _mm_loadu_ps(t3), 3);
}

// The corners of sixteen cells in one row of the table: each pixel's (a, b) pairs at its cell
// and the next entry, transposed into the sixteen a and b of the low and the high u corner.
inline void CellRow(const float* table, const int32_t* cell, __m512& a0, __m512& b0, __m512& a1, __m512& b1)
{
    // x[k] holds pixels k, k + 4, k + 8 and k + 12, so that the transpose inside each 128-bit
    // lane puts the pixels in order.
    __m512 x[4];
    for (int k = 0; k < 4; ++k)
        x[k] = Places(table + cell[k], table + cell[k + 4], table + cell[k + 8], table + cell[k + 12]);
    const __m512 lo01 = _mm512_unpacklo_ps(x[0], x[1]), lo23 = _mm512_unpacklo_ps(x[2], x[3]);
    const __m512 hi01 = _mm512_unpackhi_ps(x[0], x[1]), hi23 = _mm512_unpackhi_ps(x[2], x[3]);
    a0 = _mm512_shuffle_ps(lo01, lo23, _MM_SHUFFLE(1, 0, 1, 0));
    b0 = _mm512_shuffle_ps(lo01, lo23, _MM_SHUFFLE(3, 2, 3, 2));
    a1 = _mm512_shuffle_ps(hi01, hi23, _MM_SHUFFLE(1, 0, 1, 0));
    b1 = _mm512_shuffle_ps(hi01, hi23, _MM_SHUFFLE(3, 2, 3, 2));
}

inline __m512 Lerp(__m512 x, __m512 y, __m512 t)
{
    return _mm512_add_ps(x, _mm512_mul_ps(t, _mm512_sub_ps(y, x)));
}

// Pass 2: the chroma interpolated in each pixel's cell, the three channels before the curve,
// and their curve indices.
void WideIndices(const sWideVectors& c, sWideBatch& q, const float* table, int32_t w2, int32_t groups)
{
    const __m512 zero = _mm512_setzero_ps(), top = _mm512_set1_ps(65535.0f);
    for (int32_t g = 0; g < groups; ++g) {
        __m512 a00, b00, a01, b01, a10, b10, a11, b11;
        CellRow(table, q.cell[g], a00, b00, a01, b01);
        CellRow(table + w2, q.cell[g], a10, b10, a11, b11);
        const __m512 fu = _mm512_load_ps(q.fu[g]), fv = _mm512_load_ps(q.fv[g]);
        const __m512 A = Lerp(Lerp(a00, a01, fu), Lerp(a10, a11, fu), fv);
        const __m512 Bq = Lerp(Lerp(b00, b01, fu), Lerp(b10, b11, fu), fv);
        const __m512 Y = _mm512_load_ps(q.y[g]), yf = _mm512_load_ps(q.yf[g]);
        const __m512 P = _mm512_mul_ps(yf, A), Q = _mm512_mul_ps(yf, Bq);
        for (int ch = 0; ch < 3; ++ch) {
            const __m512 x = _mm512_add_ps(
                Y, _mm512_add_ps(_mm512_mul_ps(c.n[2 * ch], P), _mm512_mul_ps(c.n[2 * ch + 1], Q)));
            // Limited to 0..65535 (a NaN becomes 65535 through min, then stays), rounded to nearest.
            _mm512_store_si512(q.index[g][ch], _mm512_cvtps_epi32(_mm512_max_ps(_mm512_min_ps(x, top), zero)));
        }
    }
}

template <bool skipLuminanceLimit>
void WideGroups(const CColorCorrection& cc, const vectormethods::sCorrectionConstants& k, const float* table,
                const uint16_t* c1, uint16_t* out, const uint16_t* in, int32_t groups, const uint16_t* const* curves)
{
    const sWideVectors c(cc, k);
    sWideBatch q;
    for (int32_t g0 = 0; g0 < groups; g0 += kWideBatch) {
        const int32_t inBatch = groups - g0 < kWideBatch ? groups - g0 : kWideBatch;
        // The batch is read whole before any of it is written: out may be in.
        const uint16_t* batchIn = in + 3 * kLanes * size_t(g0);
        if (curves != nullptr)
            WidePositions<skipLuminanceLimit, true>(c, q, batchIn, inBatch, curves);
        else
            WidePositions<skipLuminanceLimit, false>(c, q, batchIn, inBatch, nullptr);
        WideIndices(c, q, table, 2 * k.width, inBatch);
        // Pass 3: the curve.
        uint16_t* o = out + 3 * kLanes * size_t(g0);
        for (int32_t g = 0; g < inBatch; ++g, o += 3 * kLanes)
            for (int32_t p = 0; p < kLanes; ++p) {
                o[3 * p] = c1[q.index[g][0][p]];
                o[3 * p + 1] = c1[q.index[g][1][p]];
                o[3 * p + 2] = c1[q.index[g][2][p]];
            }
    }
}

}  // namespace

#pragma GCC pop_options

void vectormethods::CorrectWideGroups(const CColorCorrection& cc, const sCorrectionConstants& k, uint16_t* out,
                                      const uint16_t* in, int32_t groups, bool skipLuminanceLimit,
                                      const uint16_t* const* curves)
{
    // The vectors are read here, under the generic target (see the head of the file).
    const float* table = cc.GetChromaTableSingle().data();
    const uint16_t* c1 = cc.fCurve1.data();
    if (skipLuminanceLimit)
        WideGroups<true>(cc, k, table, c1, out, in, groups, curves);
    else
        WideGroups<false>(cc, k, table, c1, out, in, groups, curves);
}
