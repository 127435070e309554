#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"
#include "core/image/ColorCorrection.h"
#include "core/image/VectorMethods.h"
#include "core/image/VectorMethodsPrivate.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

namespace {

// Lanes (a[i0], a[i1], b[i2], b[i3]).
#define LG_SHUFFLE(a, b, i0, i1, i2, i3) _mm_shuffle_ps((a), (b), _MM_SHUFFLE((i3), (i2), (i1), (i0)))

// Four interleaved RGB pixels (12 samples) as planar floats.
inline void LoadPlanar(const uint16_t* in, __m128& r, __m128& g, __m128& b)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i x1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + 8));
    const __m128 v0 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(x0, zero));  // R0 G0 B0 R1
    const __m128 v1 = _mm_cvtepi32_ps(_mm_unpackhi_epi16(x0, zero));  // G1 B1 R2 G2
    const __m128 v2 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(x1, zero));  // B2 R3 G3 B3
    r = LG_SHUFFLE(LG_SHUFFLE(v0, v0, 0, 0, 3, 3), LG_SHUFFLE(v1, v2, 2, 2, 1, 1), 0, 2, 0, 2);
    g = LG_SHUFFLE(LG_SHUFFLE(v0, v1, 1, 1, 0, 0), LG_SHUFFLE(v1, v2, 3, 3, 2, 2), 0, 2, 0, 2);
    b = LG_SHUFFLE(LG_SHUFFLE(v0, v1, 2, 2, 1, 1), LG_SHUFFLE(v2, v2, 0, 0, 3, 3), 0, 2, 0, 2);
}

// Three planar channels of four pixels back to interleaved order.
inline void Interleave(__m128 o0, __m128 o1, __m128 o2, __m128& w0, __m128& w1, __m128& w2)
{
    w0 = LG_SHUFFLE(LG_SHUFFLE(o0, o1, 0, 1, 0, 1), LG_SHUFFLE(o2, o0, 0, 0, 1, 1), 0, 2, 0, 2);
    w1 = LG_SHUFFLE(LG_SHUFFLE(o1, o2, 1, 1, 1, 1), LG_SHUFFLE(o0, o1, 2, 2, 2, 2), 0, 2, 0, 2);
    w2 = LG_SHUFFLE(LG_SHUFFLE(o2, o0, 2, 2, 3, 3), LG_SHUFFLE(o1, o2, 3, 3, 3, 3), 0, 2, 0, 2);
}

// Rounded to nearest (ties to even), keeping the low 16 bits of each lane (a wrap, not a
// saturation). The portable tail truncates instead.
inline __m128i WrapToInt16(__m128 v)
{
    const __m128i i = _mm_cvtps_epi32(v);
    return _mm_srai_epi32(_mm_slli_epi32(i, 16), 16);
}

}  // namespace

bool CVectorMethodsSSE2::UseGroups()
{
    return VectorCodeAllowed();
}

namespace {

// Eight pixels (24 samples) at a time, without taking them apart into planes. Each 32-bit
// lane of three 16-byte loads holds two samples: its low halves are the samples at even
// positions (E), its high halves those at odd positions (O), got by a mask and a shift. In
// every pixel one of R and G lies in E and the other in O, and the output keeps the same
// even/odd split, so that its lanes join with a mask, a shift and an or. An output lane of
// position n (pixel n / 3, channel j = n % 3) is (x cx + y cy) + b cb, where x is the pixel's
// sample from E, y its sample from O and b its B; the coefficients are those of R, G and B
// in row j, put with x and y as the pixel puts R and G (the first sum is the same either way).
struct sMatrixOctets {
    // For output vector v (E0, O0, E1, O1, E2, O2): coefficients of x, y and b per lane.
    alignas(16) float c[6][3][4];

    explicit sMatrixOctets(const float* m)
    {
        for (int v = 0; v < 6; ++v)
            for (int lane = 0; lane < 4; ++lane) {
                const int n = 8 * (v / 2) + 2 * lane + (v % 2);
                const int pixel = n / 3, j = n % 3;
                // Even pixels have R at an even position, odd pixels G.
                const bool rInE = pixel % 2 == 0;
                c[v][0][lane] = m[3 * j + (rInE ? 0 : 1)];
                c[v][1][lane] = m[3 * j + (rInE ? 1 : 0)];
                c[v][2][lane] = m[3 * j + 2];
            }
    }

    __m128 Product(int v, __m128 x, __m128 y, __m128 b) const
    {
        return _mm_add_ps(_mm_add_ps(_mm_mul_ps(x, _mm_load_ps(c[v][0])), _mm_mul_ps(y, _mm_load_ps(c[v][1]))),
                          _mm_mul_ps(b, _mm_load_ps(c[v][2])));
    }
};

// The even and odd samples of eight as floats.
inline void LoadEvenOdd(const uint16_t* in, __m128& e, __m128& o)
{
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    e = _mm_cvtepi32_ps(_mm_and_si128(x, _mm_set1_epi32(0xFFFF)));
    o = _mm_cvtepi32_ps(_mm_srli_epi32(x, 16));
}

// Even and odd outputs rounded to nearest, their low 16 bits joined into eight samples.
inline void StoreEvenOdd(int16_t* out, __m128 e, __m128 o)
{
    const __m128i lo = _mm_and_si128(_mm_cvtps_epi32(e), _mm_set1_epi32(0xFFFF));
    const __m128i hi = _mm_slli_epi32(_mm_cvtps_epi32(o), 16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(lo, hi));
}

// Samples ahead of the ones converted whose line is asked for: the rows of an image are
// long, and the loads would otherwise wait on memory more often than the hardware's own
// fetching ahead hides.
constexpr int32_t kPrefetchSamples = 24 * 16;

// A hint only: the address may lie past the row, which a prefetch never reads.
inline void Prefetch(const uint16_t* p, int32_t ahead)
{
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) + sizeof(uint16_t) * size_t(ahead)),
                 _MM_HINT_T0);
}

void MatrixOctets(int16_t* out, const uint16_t* in, int32_t octets, const sMatrixOctets& k)
{
    for (int32_t q = 0; q < octets; ++q, in += 24, out += 24) {
        Prefetch(in, kPrefetchSamples);
        // Samples s0..s23: E0 = s0 s2 s4 s6, O0 = s1 s3 s5 s7, E1 = s8 .. s14, and so on.
        __m128 E0, O0, E1, O1, E2, O2;
        LoadEvenOdd(in, E0, O0);
        LoadEvenOdd(in + 8, E1, O1);
        LoadEvenOdd(in + 16, E2, O2);
        // Pixels 0..7: R G B at s(3p), s(3p + 1), s(3p + 2).
        // E0 out: positions 0 2 4 6 = pixels 0 0 1 2.
        const __m128 u = LG_SHUFFLE(O0, E1, 2, 2, 0, 0);  // s5 s5 s8 s8
        const __m128 xE0 = LG_SHUFFLE(E0, E0, 0, 0, 2, 3);
        const __m128 yE0 = LG_SHUFFLE(O0, O0, 0, 0, 1, 3);
        const __m128 bE0 = LG_SHUFFLE(E0, u, 1, 1, 0, 2);
        // O0 out: positions 1 3 5 7 = pixels 0 1 1 2.
        const __m128 v = LG_SHUFFLE(E0, O0, 1, 1, 2, 2);  // s2 s2 s5 s5
        const __m128 xO0 = LG_SHUFFLE(E0, E0, 0, 2, 2, 3);
        const __m128 yO0 = LG_SHUFFLE(O0, O0, 0, 1, 1, 3);
        const __m128 bO0 = LG_SHUFFLE(v, u, 0, 2, 0, 2);
        // E1 out: positions 8 10 12 14 = pixels 2 3 4 4.
        const __m128 xE1 = LG_SHUFFLE(LG_SHUFFLE(E0, E1, 3, 3, 1, 1), E1, 0, 2, 2, 2);
        const __m128 yE1 = LG_SHUFFLE(LG_SHUFFLE(O0, O1, 3, 3, 0, 0), O1, 0, 2, 2, 2);
        const __m128 bE1 = LG_SHUFFLE(LG_SHUFFLE(E1, O1, 0, 0, 1, 1), E1, 0, 2, 3, 3);
        // O1 out: positions 9 11 13 15 = pixels 3 3 4 5.
        const __m128 xO1 = LG_SHUFFLE(E1, LG_SHUFFLE(E1, E2, 2, 2, 0, 0), 1, 1, 0, 2);
        const __m128 yO1 = LG_SHUFFLE(O1, O1, 0, 0, 2, 3);
        const __m128 bO1 = LG_SHUFFLE(O1, LG_SHUFFLE(E1, O2, 3, 3, 0, 0), 1, 1, 0, 2);
        // E2 out: positions 16 18 20 22 = pixels 5 6 6 7.
        const __m128 w = LG_SHUFFLE(O1, O2, 3, 3, 1, 1);  // s15 s15 s19 s19
        const __m128 z = LG_SHUFFLE(O2, E2, 0, 0, 2, 2);  // s17 s17 s20 s20
        const __m128 xE2 = LG_SHUFFLE(E2, E2, 0, 1, 1, 3);
        const __m128 yE2 = LG_SHUFFLE(w, O2, 0, 2, 1, 2);
        const __m128 bE2 = LG_SHUFFLE(z, LG_SHUFFLE(E2, O2, 2, 2, 3, 3), 0, 2, 0, 2);
        // O2 out: positions 17 19 21 23 = pixels 5 6 7 7.
        const __m128 xO2 = LG_SHUFFLE(E2, E2, 0, 1, 3, 3);
        const __m128 yO2 = LG_SHUFFLE(w, O2, 0, 2, 2, 2);
        const __m128 bO2 = LG_SHUFFLE(z, O2, 0, 2, 3, 3);

        StoreEvenOdd(out, k.Product(0, xE0, yE0, bE0), k.Product(1, xO0, yO0, bO0));
        StoreEvenOdd(out + 8, k.Product(2, xE1, yE1, bE1), k.Product(3, xO1, yO1, bO1));
        StoreEvenOdd(out + 16, k.Product(4, xE2, yE2, bE2), k.Product(5, xO2, yO2, bO2));
    }
}

}  // namespace

void CVectorMethodsSSE2::MatrixRGBTruncated(int16_t* out, const uint16_t* in, int32_t count, const float* m)
{
    int32_t done = 0;
    if (UseGroups() && count >= 4) {
        // Groups of eight pixels, then one of four; each rounds to nearest.
        const int32_t octets = count / 8;
        MatrixOctets(out, in, octets, sMatrixOctets(m));
        done = 8 * octets;
        if (count - done >= 4) {
            __m128 c[9];
            for (int i = 0; i < 9; ++i)
                c[i] = _mm_set1_ps(m[i]);
            const int32_t i = done;
            __m128 r, g, b;
            LoadPlanar(in + 3 * i, r, g, b);
            const __m128 o0 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(c[0], r), _mm_mul_ps(c[1], g)), _mm_mul_ps(c[2], b));
            const __m128 o1 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(c[3], r), _mm_mul_ps(c[4], g)), _mm_mul_ps(c[5], b));
            const __m128 o2 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(c[6], r), _mm_mul_ps(c[7], g)), _mm_mul_ps(c[8], b));
            __m128 w0, w1, w2;
            Interleave(o0, o1, o2, w0, w1, w2);
            const __m128i lo = _mm_packs_epi32(WrapToInt16(w0), WrapToInt16(w1));
            const __m128i hi = _mm_packs_epi32(WrapToInt16(w2), WrapToInt16(w2));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * i), lo);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 3 * i + 8), hi);
            done = i + 4;
        }
    }
    if (done < count)
        CVectorMethods::MatrixRGBTruncated(out + 3 * done, in + 3 * done, count - done, m);
}

namespace {

// The colour correction's groups of four pixels go in batches, each in three passes: the
// pixels' table positions, then the cells and curve indices, then the curve. The groups of a
// pass do not wait on each other, so the processor overlaps them instead of following one
// group's chain of loads from the table and the curve.
constexpr int32_t kBatch = 16;

struct sCorrectionBatch {
    /// Each pixel's cell as its offset in the table's values.
    alignas(16) int32_t cell[kBatch][4];
    alignas(16) float fu[kBatch][4], fv[kBatch][4], y[kBatch][4], yf[kBatch][4];
    /// The curve indices of R, G and B.
    alignas(16) int32_t index[kBatch][3][4];
};

struct sCorrectionVectors {
    explicit sCorrectionVectors(const CColorCorrection& cc, const vectormethods::sCorrectionConstants& k)
    {
        for (int i = 0; i < 9; ++i)
            m[i] = _mm_set1_ps(float(k.m[i]));
        for (int i = 0; i < 6; ++i)
            n[i] = _mm_set1_ps(float(k.n[i]));
        t1 = _mm_set1_ps(float(cc.fDesatHigh));
        t2 = _mm_set1_ps(float(cc.fDesatLow));
        rampScale = _mm_set1_ps(float(k.rampScale));
        lumHigh = _mm_set1_ps(float(cc.fLumHigh));
        lumLow = _mm_set1_ps(float(cc.fLumLow));
        lumLin = _mm_set1_ps(float(cc.fLumLin));
        lumQuad = _mm_set1_ps(float(cc.fLumQuad));
        lumConst = _mm_set1_ps(float(cc.fLumConst));
        lumSlope = _mm_set1_ps(float(cc.fLumLowSlope));
        scale = _mm_set1_ps(float(k.s));
        uLow = _mm_set1_ps(float(cc.fTableULow));
        vLow = _mm_set1_ps(float(cc.fTableVLow));
        uMax = _mm_set1_ps(float(k.uMax));
        vMax = _mm_set1_ps(float(k.vMax));
        width = _mm_set1_epi32(k.width);
    }
    __m128 m[9], n[6];
    __m128 t1, t2, rampScale, lumHigh, lumLow, lumLin, lumQuad, lumConst, lumSlope, scale, uLow, vLow, uMax, vMax;
    __m128i width;
};

// Pass 1 for the groups of a batch: each pixel's cell, its position in it, Y and Y f.
template <bool skipLuminanceLimit>
void BatchPositions(const sCorrectionVectors& c, sCorrectionBatch& q, const uint16_t* in, int32_t groups)
{
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), third = _mm_set1_ps(1.0f / 3.0f);
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    for (int32_t g = 0; g < groups; ++g, in += 12) {
        Prefetch(in, kPrefetchSamples);
        __m128 R, G, B;
        LoadPlanar(in, R, G, B);
        auto row = [&](int r) {
            return _mm_add_ps(_mm_add_ps(_mm_mul_ps(c.m[3 * r], R), _mm_mul_ps(c.m[3 * r + 1], G)),
                              _mm_mul_ps(c.m[3 * r + 2], B));
        };
        // Y is at least 1 in the groups, so a black pixel gets the table's grey, not black.
        const __m128 Y = _mm_max_ps(row(0), one);
        const __m128 U = row(1), V = row(2);

        const __m128 mean = _mm_mul_ps(_mm_add_ps(_mm_add_ps(R, G), B), third);
        const __m128 dev = _mm_max_ps(_mm_max_ps(_mm_and_ps(_mm_sub_ps(R, mean), absMask),
                                                 _mm_and_ps(_mm_sub_ps(G, mean), absMask)),
                                      _mm_and_ps(_mm_sub_ps(B, mean), absMask));
        const __m128 ramp = _mm_mul_ps(_mm_sub_ps(_mm_div_ps(dev, mean), c.t2), c.rampScale);
        const __m128 ramped = _mm_cmpgt_ps(_mm_mul_ps(mean, c.t1), dev);
        __m128 f = _mm_or_ps(_mm_and_ps(ramped, ramp), _mm_andnot_ps(ramped, one));
        if constexpr (!skipLuminanceLimit) {
            const __m128 mid =
                _mm_add_ps(_mm_add_ps(_mm_mul_ps(c.lumLin, Y), _mm_mul_ps(c.lumQuad, _mm_mul_ps(Y, Y))), c.lumConst);
            const __m128 low = _mm_mul_ps(c.lumSlope, Y);
            // The polynomial from T2 on, 1 from T1 on.
            const __m128 aboveLow = _mm_cmpge_ps(Y, c.lumLow);
            const __m128 aboveHigh = _mm_cmpge_ps(Y, c.lumHigh);
            __m128 L = _mm_or_ps(_mm_and_ps(aboveLow, mid), _mm_andnot_ps(aboveLow, low));
            L = _mm_or_ps(_mm_and_ps(aboveHigh, one), _mm_andnot_ps(aboveHigh, L));
            f = _mm_min_ps(L, f);
        }
        f = _mm_max_ps(f, zero);

        const __m128 sy = _mm_div_ps(c.scale, Y);
        // min first: a NaN position (Y of 0) becomes the limit and stays inside the table.
        const __m128 u = _mm_max_ps(_mm_min_ps(_mm_sub_ps(_mm_mul_ps(U, sy), c.uLow), c.uMax), zero);
        const __m128 v = _mm_max_ps(_mm_min_ps(_mm_sub_ps(_mm_mul_ps(V, sy), c.vLow), c.vMax), zero);
        const __m128i iu = _mm_cvttps_epi32(u), iv = _mm_cvttps_epi32(v);
        // iv width fits 16 bits (the caller checks the table), so the low halves multiply it.
        const __m128i cell = _mm_add_epi32(_mm_mullo_epi16(iv, c.width), iu);
        _mm_store_si128(reinterpret_cast<__m128i*>(q.cell[g]), _mm_slli_epi32(cell, 1));
        _mm_store_ps(q.fu[g], _mm_sub_ps(u, _mm_cvtepi32_ps(iu)));
        _mm_store_ps(q.fv[g], _mm_sub_ps(v, _mm_cvtepi32_ps(iv)));
        _mm_store_ps(q.y[g], Y);
        _mm_store_ps(q.yf[g], _mm_mul_ps(Y, f));
    }
}

// The corners of four cells in the single-precision table: each lane's (a, b) pairs at its
// cell and the next entry, one row of the table, transposed into the four a and b of the low
// and the high u corner.
inline void CellRow(const float* t0, const float* t1, const float* t2, const float* t3, __m128& a0, __m128& b0,
                    __m128& a1, __m128& b1)
{
    const __m128 r0 = _mm_loadu_ps(t0), r1 = _mm_loadu_ps(t1), r2 = _mm_loadu_ps(t2), r3 = _mm_loadu_ps(t3);
    const __m128 lo01 = _mm_unpacklo_ps(r0, r1), lo23 = _mm_unpacklo_ps(r2, r3);  // a of lanes 0, 1, then their b
    const __m128 hi01 = _mm_unpackhi_ps(r0, r1), hi23 = _mm_unpackhi_ps(r2, r3);
    a0 = _mm_movelh_ps(lo01, lo23);
    b0 = _mm_movehl_ps(lo23, lo01);
    a1 = _mm_movelh_ps(hi01, hi23);
    b1 = _mm_movehl_ps(hi23, hi01);
}

// Pass 2: the chroma interpolated in each pixel's cell, the three channels before the curve,
// and their curve indices.
void BatchIndices(const sCorrectionVectors& c, sCorrectionBatch& q, const float* table, int32_t w2, int32_t groups)
{
    const __m128 zero = _mm_setzero_ps(), top = _mm_set1_ps(65535.0f);
    auto lerp = [](__m128 x, __m128 y, __m128 t) { return _mm_add_ps(x, _mm_mul_ps(t, _mm_sub_ps(y, x))); };
    for (int32_t g = 0; g < groups; ++g) {
        const float* t0 = table + q.cell[g][0];
        const float* t1 = table + q.cell[g][1];
        const float* t2 = table + q.cell[g][2];
        const float* t3 = table + q.cell[g][3];
        __m128 a00, b00, a01, b01, a10, b10, a11, b11;
        CellRow(t0, t1, t2, t3, a00, b00, a01, b01);
        CellRow(t0 + w2, t1 + w2, t2 + w2, t3 + w2, a10, b10, a11, b11);
        const __m128 fu = _mm_load_ps(q.fu[g]), fv = _mm_load_ps(q.fv[g]);
        const __m128 A = lerp(lerp(a00, a01, fu), lerp(a10, a11, fu), fv);
        const __m128 Bq = lerp(lerp(b00, b01, fu), lerp(b10, b11, fu), fv);
        const __m128 Y = _mm_load_ps(q.y[g]), yf = _mm_load_ps(q.yf[g]);
        const __m128 P = _mm_mul_ps(yf, A), Q = _mm_mul_ps(yf, Bq);
        auto index = [&](__m128 np, __m128 nq) {
            const __m128 x = _mm_add_ps(Y, _mm_add_ps(_mm_mul_ps(np, P), _mm_mul_ps(nq, Q)));
            // Limited to 0..65535 (a NaN becomes 65535 through min, then stays), rounded to nearest.
            return _mm_cvtps_epi32(_mm_max_ps(_mm_min_ps(x, top), zero));
        };
        _mm_store_si128(reinterpret_cast<__m128i*>(q.index[g][0]), index(c.n[0], c.n[1]));
        _mm_store_si128(reinterpret_cast<__m128i*>(q.index[g][1]), index(c.n[2], c.n[3]));
        _mm_store_si128(reinterpret_cast<__m128i*>(q.index[g][2]), index(c.n[4], c.n[5]));
    }
}

template <bool skipLuminanceLimit>
void CorrectGroups(const CColorCorrection& cc, const vectormethods::sCorrectionConstants& k, uint16_t* out,
                   const uint16_t* in, int32_t groups)
{
    const sCorrectionVectors c(cc, k);
    const float* table = cc.GetChromaTableSingle().data();
    const uint16_t* c1 = cc.fCurve1.data();
    sCorrectionBatch q;
    for (int32_t g0 = 0; g0 < groups; g0 += kBatch) {
        const int32_t inBatch = std::min(kBatch, groups - g0);
        BatchPositions<skipLuminanceLimit>(c, q, in + 12 * size_t(g0), inBatch);
        BatchIndices(c, q, table, 2 * k.width, inBatch);
        // Pass 3: the curve, a group at a time so that the loop over its twelve samples is
        // unrolled.
        uint16_t* o = out + 12 * size_t(g0);
        for (int32_t g = 0; g < inBatch; ++g, o += 12)
            for (int j = 0; j < 12; ++j)
                o[j] = c1[q.index[g][j % 3][j / 3]];
    }
}

}  // namespace

bool CVectorMethodsSSE2::ColorGroupsServe(const CColorCorrection& cc, int32_t count)
{
    // The group path writes the default output; the debug output modes take the portable path.
    const bool debugMode = vectormethods::OutputModeOf(gDebugValues[37].load(std::memory_order_relaxed)) !=
                           vectormethods::kDefaultOutput;
    if (!cc.fUseSIMD || debugMode || count < 4 || !UseGroups() || !cc.IsUsable())
        return false;
    // The groups' cell index is a 16-bit product: larger tables take the portable path.
    return int64_t(cc.fTableVHigh - cc.fTableVLow - 1) * cc.TableWidth() < 65536;
}

bool CVectorMethodsSSE2::WideColorGroupsServe() const
{
    return fWidestColorGroup >= 16 && ProcessorHasAvx512();
}

bool CVectorMethodsSSE2::ColorCorrectRow(const CColorCorrection& cc, uint16_t* out, const uint16_t* in,
                                         int32_t count, bool skipLuminanceLimit)
{
    if (!ColorGroupsServe(cc, count))
        return CVectorMethods::ColorCorrectRow(cc, out, in, count, skipLuminanceLimit);

    const vectormethods::sCorrectionConstants k(cc);
    int32_t done = 0;
    if (WideColorGroupsServe()) {
        const int32_t wide = count / 16;
        vectormethods::CorrectWideGroups(cc, k, out, in, wide, skipLuminanceLimit, nullptr);
        done = 16 * wide;
    }
    const int32_t groups = (count - done) / 4;
    if (skipLuminanceLimit)
        CorrectGroups<true>(cc, k, out + 3 * size_t(done), in + 3 * size_t(done), groups);
    else
        CorrectGroups<false>(cc, k, out + 3 * size_t(done), in + 3 * size_t(done), groups);
    done += 4 * groups;
    if (done < count)
        return CVectorMethods::ColorCorrectRow(cc, out + 3 * done, in + 3 * done, count - done, skipLuminanceLimit);
    return true;
}

bool CVectorMethodsSSE2::ColorCorrectRowAfterCurves(const CColorCorrection& cc, uint16_t* out, const uint16_t* in,
                                                    int32_t count, bool skipLuminanceLimit,
                                                    const uint16_t* const curves[3])
{
    // The groups of sixteen look the samples up themselves; the rest of the row, and rows the
    // groups do not serve, go through the portable routine's copy.
    int32_t done = 0;
    const bool haveCurves = curves != nullptr && curves[0] != nullptr && curves[1] != nullptr && curves[2] != nullptr;
    if (haveCurves && ColorGroupsServe(cc, count) && WideColorGroupsServe()) {
        const int32_t wide = count / 16;
        vectormethods::CorrectWideGroups(cc, vectormethods::sCorrectionConstants(cc), out, in, wide,
                                         skipLuminanceLimit, curves);
        done = 16 * wide;
        if (done == count)
            return true;
    }
    return CVectorMethods::ColorCorrectRowAfterCurves(cc, out + 3 * size_t(done), in + 3 * size_t(done),
                                                      count - done, skipLuminanceLimit, curves);
}
