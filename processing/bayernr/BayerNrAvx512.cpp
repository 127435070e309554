// The AVX-512 forms of the four-site first-pass kernels: four neighbouring blocks (32 quads, one
// 16-bit lane each) per call, with the same results as four calls of the SSE4.1 kernel of the
// same form. The statistics of a window row are computed once for the 32 quads and the quads
// the window reaches right of them, held in rows of one entry per quad, and each window
// position is one unaligned load of 32 consecutive entries; the tests of a candidate end in mask
// registers, which also select what the sums and counts take.
//
// Only the functions marked LG_AVX512 use AVX-512 instructions; callers check ProcessorHasAvx512().

#include "processing/bayernr/BayerNrSimd.h"

#include "core/foundation/PlatformUtilities.h"

// GCC 12's AVX-512 headers seed the pass-through operand of their unmasked forms with a
// self-initialised value, which its uninitialised-value warnings report inside the headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <atomic>
#include <type_traits>

#define LG_AVX512 __attribute__((target("avx512f,avx512bw")))

namespace BayerNrSimd {

namespace {

std::atomic<int32_t> gVectorLimit{512};

}  // namespace

int32_t VectorWidth()
{
    static const int32_t processor = ProcessorHasAvx512() ? 512 : HaveSse41() ? 128 : 0;
    return std::min(processor, gVectorLimit.load(std::memory_order_relaxed));
}

void LimitVectorWidth(int32_t widest)
{
    gVectorLimit.store(widest, std::memory_order_relaxed);
}

namespace {

constexpr int32_t kLanes = 32;  // quads per vector: four blocks of eight
// Statistic vectors of a window row: the window's first group to the last group the fourth
// block's window reaches, four groups a vector.
constexpr int32_t StatVectors(int32_t kernX)
{
    return (kernX / 8 + 4 + 3) / 4;
}
constexpr int32_t kMaxStatVectors = StatVectors(kMaxKernel);
// Entries of a statistic row; the loads at window positions up to kMaxKernel read 32 entries.
constexpr int32_t kRowEntries = kMaxStatVectors * kLanes + kLanes;

alignas(64) constexpr uint16_t kShiftUp[32] = {63, 0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                                               15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};
alignas(64) constexpr uint16_t kShiftDown[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                                 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// The samples of 32 consecutive quads of one line: their even-column samples and their
// odd-column samples, with the odd samples of the quads just left (lane q: quad q - 1) and the
// even samples of the quads just right (lane q: quad q + 1).
struct sQuadLine {
    __m512i e, o, left, right;
};

// Four groups of the group layout from p: [E0 O0 E1 O1] [E2 O2 E3 O3] as eight-lane halves.
LG_AVX512 inline void LoadGroups(const uint16_t* p, __m512i& e, __m512i& o)
{
    const __m512i a = _mm512_loadu_si512(p);
    const __m512i b = _mm512_loadu_si512(p + 32);
    e = _mm512_permutex2var_epi64(a, _mm512_setr_epi64(0, 1, 4, 5, 8, 9, 12, 13), b);
    o = _mm512_permutex2var_epi64(a, _mm512_setr_epi64(2, 3, 6, 7, 10, 11, 14, 15), b);
}

// The statistic vectors' lines: v = 0 .. vectors - 1 from the window's first group; `before`
// holds in its last lane the odd sample just left of the window.
LG_AVX512 inline void LoadQuadLine(const uint16_t* line, int32_t vectors, __m512i before, sQuadLine* out)
{
    const __m512i up = _mm512_load_si512(kShiftUp);
    const __m512i down = _mm512_load_si512(kShiftDown);
    __m512i e[kMaxStatVectors + 1], o[kMaxStatVectors + 1];
    for (int32_t v = 0; v <= vectors; ++v)
        LoadGroups(line + 64 * v, e[v], o[v]);
    __m512i prev = before;
    for (int32_t v = 0; v < vectors; ++v) {
        out[v].e = e[v];
        out[v].o = o[v];
        out[v].left = _mm512_permutex2var_epi16(o[v], up, prev);
        out[v].right = _mm512_permutex2var_epi16(e[v], down, e[v + 1]);
        prev = o[v];
    }
}

LG_AVX512 inline __m512i Avg(__m512i a, __m512i b)
{
    return _mm512_avg_epu16(a, b);
}

template <bool kSignShift>
LG_AVX512 inline __m512i Cmp(__m512i v)
{
    return kSignShift ? _mm512_srli_epi16(v, 1) : v;
}

// The statistics of one site for 32 quads: the sample and the compared values (sample, luma,
// then the means: diagonal and 4-neighbour at sites 00 and 11; horizontal, vertical and
// diagonal at the greens).
struct sWideStats {
    __m512i raw, s, l, m1, m2, m3;
};

// Neighbours of the even-column samples of `mid` (an upper line above, a lower line below).
struct sNine {
    __m512i p, l, r, u, d, ul, dl, ur, dr;
};

LG_AVX512 inline sNine EvenNine(const sQuadLine& a, const sQuadLine& m, const sQuadLine& b)
{
    return sNine{m.e, m.left, m.o, a.e, b.e, a.left, b.left, a.o, b.o};
}

LG_AVX512 inline sNine OddNine(const sQuadLine& a, const sQuadLine& m, const sQuadLine& b)
{
    return sNine{m.o, m.e, m.right, a.o, b.o, a.e, b.e, a.right, b.right};
}

template <bool kSignShift>
LG_AVX512 inline sWideStats RedBlue(const sNine& n, __mmask32 lookahead)
{
    const __m512i c = Avg(Avg(n.l, n.r), Avg(n.u, n.d));
    const __m512i right = _mm512_mask_mov_epi16(Avg(n.ur, n.dr), lookahead, n.ur);
    const __m512i d = Avg(Avg(n.ul, n.dl), right);
    const __m512i l = Avg(Avg(n.p, d), c);
    return sWideStats{n.p, Cmp<kSignShift>(n.p), Cmp<kSignShift>(l), Cmp<kSignShift>(d), Cmp<kSignShift>(c),
                      _mm512_setzero_si512()};
}

template <bool kSignShift, bool kIgp>
LG_AVX512 inline sWideStats Green(const sNine& n)
{
    const __m512i h = Avg(n.l, n.r);
    const __m512i v = Avg(n.u, n.d);
    const __m512i l = Avg(n.p, Avg(h, v));
    const __m512i g = kIgp ? Avg(Avg(n.ul, n.dl), Avg(n.ur, n.dr)) : _mm512_setzero_si512();
    return sWideStats{n.p, Cmp<kSignShift>(n.p), Cmp<kSignShift>(l), Cmp<kSignShift>(h), Cmp<kSignShift>(v),
                      Cmp<kSignShift>(g)};
}

// One site's statistics along a window row, one entry per quad.
struct alignas(64) sWideRow {
    uint16_t s[kRowEntries], l[kRowEntries], m1[kRowEntries], m2[kRowEntries], m3[kRowEntries];
    uint32_t raw[kRowEntries];
};

LG_AVX512 inline void Put(sWideRow& r, int32_t at, const sWideStats& st)
{
    _mm512_store_si512(r.s + at, st.s);
    _mm512_store_si512(r.l + at, st.l);
    _mm512_store_si512(r.m1 + at, st.m1);
    _mm512_store_si512(r.m2 + at, st.m2);
    _mm512_store_si512(r.m3 + at, st.m3);
    _mm512_store_si512(r.raw + at, _mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(st.raw, 0)));
    _mm512_store_si512(r.raw + at + 16, _mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(st.raw, 1)));
}

LG_AVX512 inline __m512i At(const uint16_t* row, int32_t t)
{
    return _mm512_loadu_si512(row + t);
}

// The statistics of the 32 quads from entry t of a row, the samples back to 16 bits.
LG_AVX512 inline sWideStats StatsAt(const sWideRow& r, int32_t t)
{
    sWideStats st;
    st.s = At(r.s, t);
    st.l = At(r.l, t);
    st.m1 = At(r.m1, t);
    st.m2 = At(r.m2, t);
    st.m3 = At(r.m3, t);
    st.raw = _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtepi32_epi16(_mm512_loadu_si512(r.raw + t))),
                                _mm512_cvtepi32_epi16(_mm512_loadu_si512(r.raw + t + 16)), 1);
    return st;
}

// The tests of a candidate against a centre: each passes when the difference is below its
// limit. With the sign shift the values are halved (0 .. 32767), and |q - p| < L is
// q - (p - L + 1) <= 2L - 2 in unsigned 16-bit arithmetic, one subtraction and one compare;
// without it the difference is the signed maximum less the signed minimum, as the SSE4.1
// kernels take it, so that unclamped samples compare as they do there.
struct sTest {
    __m512i centre;  // the centre's value, or p - L + 1 with the sign shift
    __m512i limit;   // the limit, or 2L - 2 with the sign shift
};

template <bool kSignShift>
LG_AVX512 inline sTest MakeTest(__m512i centre, uint16_t limit)
{
    if (kSignShift)
        return sTest{_mm512_sub_epi16(centre, _mm512_set1_epi16(int16_t(limit - 1))),
                     _mm512_set1_epi16(int16_t(2 * (limit - 1)))};
    return sTest{centre, _mm512_set1_epi16(int16_t(limit))};
}

template <bool kSignShift>
LG_AVX512 inline __mmask32 Test(__mmask32 k, __m512i q, const sTest& t)
{
    if (kSignShift)
        return _mm512_mask_cmple_epu16_mask(k, _mm512_sub_epi16(q, t.centre), t.limit);
    const __m512i d = _mm512_sub_epi16(_mm512_max_epi16(q, t.centre), _mm512_min_epi16(q, t.centre));
    return _mm512_mask_cmpgt_epi16_mask(k, t.limit, d);
}

struct sWideAcc {
    __m512i sumLo, sumHi, count;
};

// The centre of one site: its tests and what a window row adds to it.
struct sSite {
    __m512i raw;
    sTest t[5];
    int32_t tests = 4;
    bool open = true;  // false: a limit no difference is below, nothing passes
};

// means: the limit of the means' tests.
template <bool kSignShift>
LG_AVX512 inline sSite MakeSite(const sWideStats& c, bool redBlue, bool igp, uint16_t means, const sP1Limits& lim)
{
    sSite s;
    s.raw = c.raw;
    s.t[0] = MakeTest<kSignShift>(c.s, lim.channel);
    s.t[1] = MakeTest<kSignShift>(c.l, lim.luma);
    s.t[2] = MakeTest<kSignShift>(c.m1, means);
    s.t[3] = MakeTest<kSignShift>(c.m2, means);
    s.tests = 4;
    if (!redBlue && igp) {
        s.t[4] = MakeTest<kSignShift>(c.m3, lim.luma);
        s.tests = 5;
    }
    // Only the halved form needs this: a limit of 0 or below (as signed 16-bit) passes nothing.
    s.open = !kSignShift || (int16_t(lim.channel) > 0 && int16_t(lim.luma) > 0 && int16_t(means) > 0);
    return s;
}

// What one candidate vector adds to a site's sums and counts when it passes the tests.
template <bool kSignShift, int32_t kTests>
LG_AVX512 inline void Candidate(__m512i s, __m512i l, __m512i m1, __m512i m2, __m512i m3, const uint32_t* raw,
                                const sTest (&c)[5], __m512i& count, __m512i& sumLo, __m512i& sumHi)
{
    __mmask32 k = Test<kSignShift>(__mmask32(~0u), s, c[0]);
    k = Test<kSignShift>(k, l, c[1]);
    k = Test<kSignShift>(k, m1, c[2]);
    k = Test<kSignShift>(k, m2, c[3]);
    if (kTests == 5)
        k = Test<kSignShift>(k, m3, c[4]);
    count = _mm512_mask_add_epi16(count, k, count, _mm512_set1_epi16(1));
    sumLo = _mm512_mask_add_epi32(sumLo, __mmask16(k), sumLo, _mm512_loadu_si512(raw));
    sumHi = _mm512_mask_add_epi32(sumHi, __mmask16(k >> 16), sumHi, _mm512_loadu_si512(raw + 16));
}

// The candidates at window positions 0 .. kx of one site along one window row; at position 0
// the even-column sites of the tile kernels take their values from `first` (the left-edge rule).
template <bool kSignShift, int32_t kTests>
LG_AVX512 inline void TestRow(const sWideRow& r, int32_t kx, const sSite& site, const sWideStats* first, sWideAcc& acc)
{
    sTest c[5];
    for (int32_t i = 0; i < kTests; ++i)
        c[i] = site.t[i];
    __m512i count = acc.count, sumLo = acc.sumLo, sumHi = acc.sumHi;
    int32_t t = 0;
    if (first != nullptr) {
        Candidate<kSignShift, kTests>(first->s, first->l, first->m1, first->m2, first->m3, r.raw, c, count, sumLo,
                                      sumHi);
        t = 1;
    }
    for (; t <= kx; ++t)
        Candidate<kSignShift, kTests>(At(r.s, t), At(r.l, t), At(r.m1, t), At(r.m2, t),
                                      kTests == 5 ? At(r.m3, t) : _mm512_setzero_si512(), r.raw + t, c, count,
                                      sumLo, sumHi);
    acc.count = count;
    acc.sumLo = sumLo;
    acc.sumHi = sumHi;
}

// round(float(sum) / float(count)), ties to even; a lane without an accepted candidate keeps
// its centre sample.
LG_AVX512 inline __m512i Mean(const sWideAcc& a, __m512i centre)
{
    const __m512 cLo = _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(a.count, 0)));
    const __m512 cHi = _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(a.count, 1)));
    const __m512i qLo = _mm512_cvtps_epi32(_mm512_div_ps(_mm512_cvtepi32_ps(a.sumLo), cLo));
    const __m512i qHi = _mm512_cvtps_epi32(_mm512_div_ps(_mm512_cvtepi32_ps(a.sumHi), cHi));
    // Saturated to 0 .. 65535 as the SSE4.1 kernels' pack does.
    const __m512i zero = _mm512_setzero_si512();
    const __m512i q = _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtusepi32_epi16(_mm512_max_epi32(qLo, zero))),
                                         _mm512_cvtusepi32_epi16(_mm512_max_epi32(qHi, zero)), 1);
    return _mm512_mask_mov_epi16(q, _mm512_cmpeq_epi16_mask(a.count, zero), centre);
}

// The results of the four blocks in natural column order: 64 samples on each line.
LG_AVX512 inline void StoreWide(uint16_t* out, int32_t outPitch, __m512i r00, __m512i r01, __m512i r10, __m512i r11)
{
    const __m512i first = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11);
    const __m512i second = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
    auto rows = [&](uint16_t* line, __m512i even, __m512i odd) LG_AVX512 {
        const __m512i lo = _mm512_unpacklo_epi16(even, odd);
        const __m512i hi = _mm512_unpackhi_epi16(even, odd);
        _mm512_storeu_si512(line, _mm512_permutex2var_epi64(lo, first, hi));
        _mm512_storeu_si512(line + 32, _mm512_permutex2var_epi64(lo, second, hi));
    };
    rows(out, r00, r01);
    rows(out + outPitch, r10, r11);
}

// The four sites' statistic rows of a window row from its four lines (lookahead: the lanes
// whose site-11 right vertical pair is the upper sample).
template <bool kSignShift, bool kIgp>
LG_AVX512 inline void StatsRows(const sQuadLine (&lines)[4][kMaxStatVectors], int32_t vectors, __mmask32 lookahead,
                                sWideRow (&rows)[4])
{
    for (int32_t v = 0; v < vectors; ++v) {
        Put(rows[0], kLanes * v, RedBlue<kSignShift>(EvenNine(lines[0][v], lines[1][v], lines[2][v]), 0));
        Put(rows[1], kLanes * v, Green<kSignShift, kIgp>(OddNine(lines[0][v], lines[1][v], lines[2][v])));
        Put(rows[2], kLanes * v, Green<kSignShift, kIgp>(EvenNine(lines[1][v], lines[2][v], lines[3][v])));
        Put(rows[3], kLanes * v, RedBlue<kSignShift>(OddNine(lines[1][v], lines[2][v], lines[3][v]), lookahead));
    }
}

// Four blocks of the four-site window. kTile: the tile kernels' rules (32767 in place of the
// column left of each block's window; on the last window row, the right vertical pair of a
// site-11 candidate in a group's last quad is its upper sample); otherwise the real samples.
template <bool kTile, bool kSignShift, bool kIgp>
LG_AVX512 void WideKernel(const sP1Args& a, const uint16_t* in, uint16_t* out, const sP1Limits& lim)
{
    const int32_t kx = a.kernX;
    const int32_t ky = a.kernY;
    const int32_t pitch = a.inPitch;
    const int32_t vectors = StatVectors(kx);
    // The window's first group starts kx columns left of the first block.
    const uint16_t* window = in - kx;
    const __m512i substitute = _mm512_set1_epi16(0x7FFF);
    auto before = [&](const uint16_t* line) LG_AVX512 {
        if (kTile)
            return substitute;
        return _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(line - 8)));
    };
    sQuadLine lines[4][kMaxStatVectors];
    auto loadLines = [&](int32_t dy) LG_AVX512 {
        for (int32_t i = 0; i < 4; ++i) {
            const uint16_t* line = window + int64_t(dy - 1 + i) * pitch;
            LoadQuadLine(line, vectors, before(line), lines[i]);
        }
    };
    sWideRow rows[4];
    auto statsRow = [&](bool lastRow) LG_AVX512 {
        StatsRows<kSignShift, kIgp>(lines, vectors, kTile && lastRow ? __mmask32(0x80808080u) : __mmask32(0), rows);
    };

    // The centres: window row 0, entries kx / 2 on.
    loadLines(0);
    statsRow(false);
    sSite site[4];
    for (int32_t s = 0; s < 4; ++s) {
        const bool redBlue = s == 0 || s == 3;
        site[s] = MakeSite<kSignShift>(StatsAt(rows[s], kx / 2), redBlue, kIgp, redBlue ? lim.pattern : lim.pattern2,
                                       lim);
    }
    sWideAcc acc[4];
    for (sWideAcc& x : acc)
        x.sumLo = x.sumHi = x.count = _mm512_setzero_si512();

    for (int32_t dy = -ky; dy <= ky - 2; dy += 2) {
        loadLines(dy);
        statsRow(dy == ky - 2);
        // The left-edge rule: at window position 0 lane 8b is the first quad of block b's
        // window, for every block, so the even-column sites take the first statistic vector
        // with 32767 left of those quads.
        sWideStats first[2];
        if (kTile) {
            const __mmask32 starts = 0x01010101u;
            sQuadLine edged[4];
            for (int32_t i = 0; i < 4; ++i) {
                edged[i] = lines[i][0];
                edged[i].left = _mm512_mask_mov_epi16(edged[i].left, starts, substitute);
            }
            first[0] = RedBlue<kSignShift>(EvenNine(edged[0], edged[1], edged[2]), 0);
            first[1] = Green<kSignShift, kIgp>(EvenNine(edged[1], edged[2], edged[3]));
        }
        for (int32_t s = 0; s < 4; ++s) {
            if (!site[s].open)
                continue;
            const sWideStats* f = kTile && (s == 0 || s == 2) ? &first[s / 2] : nullptr;
            if (site[s].tests == 5)
                TestRow<kSignShift, 5>(rows[s], kx, site[s], f, acc[s]);
            else
                TestRow<kSignShift, 4>(rows[s], kx, site[s], f, acc[s]);
        }
    }
    StoreWide(out, a.outPitch, Mean(acc[0], site[0].raw), Mean(acc[1], site[1].raw), Mean(acc[2], site[2].raw),
              Mean(acc[3], site[3].raw));
}

// ---------------------------------------------------------------------------------------------
// Second pass

// The features of a site for 32 quads, in the order they are tested (aL first), halved or at
// full scale, and the sample.
struct sWideFeatures {
    __m512i raw;
    __m512i f[6];
};

LG_AVX512 inline __m512i Half(__m512i x)
{
    return _mm512_srli_epi16(x, 1);
}

template <bool kHalf, bool kLinear>
LG_AVX512 inline sWideFeatures P2Features(const sNine& n, bool redBlue)
{
    const __m512i h = Avg(n.l, n.r);
    const __m512i v = Avg(n.u, n.d);
    const __m512i an = Avg(h, v);
    const __m512i ad = Avg(Avg(n.ul, n.dl), Avg(n.ur, n.dr));
    const __m512i al = redBlue ? Avg(Avg(n.p, ad), an) : Avg(an, n.p);
    const __m512i zero = _mm512_setzero_si512();
    sWideFeatures o;
    o.raw = n.p;
    o.f[0] = Cmp<kHalf>(al);
    if (kLinear) {
        // luma, the channel, then aN and aD (red/blue) or aD, aH, aV (greens).
        o.f[1] = Half(n.p);
        o.f[2] = redBlue ? Half(an) : Half(ad);
        o.f[3] = redBlue ? Half(ad) : Half(h);
        o.f[4] = redBlue ? zero : Half(v);
        o.f[5] = zero;
        return o;
    }
    if (redBlue) {
        // luma, aN, aD, Diff4, Diff14
        o.f[1] = Cmp<kHalf>(an);
        o.f[2] = Cmp<kHalf>(ad);
        o.f[3] = kHalf ? _mm512_sub_epi16(Half(an), Half(ad)) : _mm512_subs_epi16(an, ad);
        o.f[4] = kHalf ? _mm512_sub_epi16(Half(an), Half(n.p)) : _mm512_subs_epi16(an, n.p);
        o.f[5] = zero;
    } else {
        // luma, aD, aH, aV, Diff24 horizontal and vertical
        o.f[1] = Cmp<kHalf>(ad);
        o.f[2] = Cmp<kHalf>(h);
        o.f[3] = Cmp<kHalf>(v);
        o.f[4] = kHalf ? _mm512_sub_epi16(Half(ad), Half(h)) : _mm512_subs_epi16(ad, h);
        o.f[5] = kHalf ? _mm512_sub_epi16(Half(ad), Half(v)) : _mm512_subs_epi16(ad, v);
    }
    return o;
}

struct alignas(64) sWideRowP2 {
    uint16_t f[6][kRowEntries];
    uint32_t raw[kRowEntries];
};

LG_AVX512 inline void PutP2(sWideRowP2& r, int32_t at, const sWideFeatures& st, int32_t features)
{
    for (int32_t k = 0; k < features; ++k)
        _mm512_store_si512(r.f[k] + at, st.f[k]);
    _mm512_store_si512(r.raw + at, _mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(st.raw, 0)));
    _mm512_store_si512(r.raw + at + 16, _mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(st.raw, 1)));
}

// The limits, lane by lane as the SSE4.1 kernels compute them, sixteen lanes at a time: t holds
// sixteen 16-bit values sign-extended to 32 bits, and each product is formed and converted in
// double precision.
//
// x86 truncation to int32 of eight products: NaN and values out of range give INT32_MIN.
LG_AVX512 inline __m512i Trunc16(__m512d lo, __m512d hi)
{
    return _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvttpd_epi32(lo)), _mm512_cvttpd_epi32(hi), 1);
}

LG_AVX512 inline __m512d Lo(__m512i t)
{
    return _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(t, 0));
}

LG_AVX512 inline __m512d Hi(__m512i t)
{
    return _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(t, 1));
}

// sc(t, k): t times k, 32767 above 32767, -32768 below -32768, else truncated; OR 2.
LG_AVX512 inline __m512i Sc(__m512i t, double k)
{
    const __m512d kk = _mm512_set1_pd(k);
    const __m512d lo = _mm512_mul_pd(Lo(t), kk);
    const __m512d hi = _mm512_mul_pd(Hi(t), kk);
    __m512i r = Trunc16(lo, hi);
    const __m512d top = _mm512_set1_pd(32767.0), bottom = _mm512_set1_pd(-32768.0);
    const __mmask16 above = __mmask16(_mm512_cmp_pd_mask(lo, top, _CMP_GT_OQ) |
                                      (_mm512_cmp_pd_mask(hi, top, _CMP_GT_OQ) << 8));
    const __mmask16 below = __mmask16(_mm512_cmp_pd_mask(lo, bottom, _CMP_LT_OQ) |
                                      (_mm512_cmp_pd_mask(hi, bottom, _CMP_LT_OQ) << 8));
    r = _mm512_mask_mov_epi32(r, above, _mm512_set1_epi32(32767));
    r = _mm512_mask_mov_epi32(r, below, _mm512_set1_epi32(-32768));
    return _mm512_or_si512(r, _mm512_set1_epi32(2));
}

// clamp16(v, lo, hi) of the low 16 bits: hi when the larger of v and lo exceeds hi, else lo when
// v is below lo, else v.
LG_AVX512 inline __m512i Clamp16(__m512i v, int32_t lo, int32_t hi)
{
    const __m512i mask = _mm512_set1_epi32(0xFFFF);
    const __m512i x = _mm512_max_epu32(_mm512_and_si512(v, mask), _mm512_set1_epi32(lo & 0xFFFF));
    return _mm512_min_epu32(x, _mm512_set1_epi32(hi & 0xFFFF));
}

// The low 16 bits of sixteen 32-bit lanes, sign-extended again.
LG_AVX512 inline __m512i Signed16(__m512i v)
{
    return _mm512_srai_epi32(_mm512_slli_epi32(v, 16), 16);
}

// The limits of sixteen centres of one site from their features f (sign-extended) into l.
LG_AVX512 inline void P2Limits16(const sP2Params& a, bool linear, int32_t site, const __m512i (&f)[6], __m512i (&l)[6])
{
    const bool rb = site == 0 || site == 3;
    for (__m512i& x : l)
        x = _mm512_setzero_si512();
    if (linear) {
        l[0] = Sc(f[0], rb ? a.lumaThr : a.lumaGrThr);
        l[1] = Sc(f[1], a.channelThr);
        l[2] = Sc(f[2], a.grGrAtRedThr);
        l[3] = Sc(f[3], rb ? a.grGrAtRedThr : a.rdRdAtGreenThr);
        if (!rb)
            l[4] = Sc(f[4], a.rdRdAtGreenThr);
        return;
    }
    const double thr = rb ? a.lumaThr : a.lumaGrThr;
    const __m512d k = _mm512_set1_pd(thr);
    const __m512i raw = Trunc16(_mm512_mul_pd(_mm512_sqrt_pd(Lo(f[0])), k), _mm512_mul_pd(_mm512_sqrt_pd(Hi(f[0])), k));
    const __m512i t =
        Signed16(rb ? Clamp16(raw, a.minLumaThr, a.maxLumaThr) : Clamp16(raw, a.minLumaGrThr, a.maxLumaGrThr));
    l[0] = t;
    if (rb) {
        l[1] = Sc(t, site == 0 ? a.grGrAtRedAvgThr : a.grGrAtBlueAvgThr);
        l[2] = Sc(t, site == 0 ? a.blBlAtRedAvgThr : a.rdRdAtBlueAvgThr);
        l[3] = Clamp16(Sc(t, a.diff4Thr), a.minDiff4Thr, a.maxDiff4Thr);
        l[4] = Clamp16(Sc(t, a.diff14Thr), a.minDiff14Thr, a.maxDiff14Thr);
    } else {
        l[1] = Sc(t, a.grGrAtGrAvgThr);
        l[2] = Sc(t, a.rdRdAtGreenAvgThr);
        l[3] = Sc(t, a.blBlAtGreenAvgThr);
        l[4] = l[5] = Clamp16(Sc(t, a.diff24Thr), a.minDiff24Thr, a.maxDiff24Thr);
    }
}

// The tests of one site: |q - p| < L for every feature, L taken as signed 16-bit (0 or below
// passes nothing) and |q - p| as the exact difference of two signed 16-bit values (up to 65535).
// With L >= 1 that is q in [p - L + 1, p + L - 1] clipped to the 16-bit range, which is one
// subtraction and one unsigned compare: q - lo <= hi - lo.
struct sSiteP2 {
    __m512i raw;
    __m512i lo[6], width[6];
    __mmask32 alive;  // lanes whose limits are all at least 1
    int32_t tests;
};

LG_AVX512 inline sSiteP2 MakeSiteP2(const sP2Params& a, bool linear, int32_t site, const sWideFeatures& c)
{
    sSiteP2 s;
    s.raw = c.raw;
    const bool rb = site == 0 || site == 3;
    s.tests = linear ? (rb ? 4 : 5) : (rb ? 5 : 6);
    __m512i limits[6];
    __m512i f[2][6], l[2][6];
    for (int32_t k = 0; k < 6; ++k) {
        f[0][k] = _mm512_cvtepi16_epi32(_mm512_extracti64x4_epi64(c.f[k], 0));
        f[1][k] = _mm512_cvtepi16_epi32(_mm512_extracti64x4_epi64(c.f[k], 1));
    }
    P2Limits16(a, linear, site, f[0], l[0]);
    P2Limits16(a, linear, site, f[1], l[1]);
    for (int32_t k = 0; k < 6; ++k)
        limits[k] = _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtepi32_epi16(l[0][k])),
                                       _mm512_cvtepi32_epi16(l[1][k]), 1);
    s.alive = __mmask32(~0u);
    const __m512i one = _mm512_set1_epi16(1);
    for (int32_t k = 0; k < s.tests; ++k) {
        s.alive = _mm512_mask_cmpgt_epi16_mask(s.alive, limits[k], _mm512_setzero_si512());
        const __m512i reach = _mm512_sub_epi16(limits[k], one);
        s.lo[k] = _mm512_subs_epi16(c.f[k], reach);
        s.width[k] = _mm512_sub_epi16(_mm512_adds_epi16(c.f[k], reach), s.lo[k]);
    }
    return s;
}

template <int32_t kTests>
LG_AVX512 inline void TestRowP2(const sWideRowP2& r, int32_t kx, const sSiteP2& site, sWideAcc& acc)
{
    __m512i lo[kTests], width[kTests];
    for (int32_t i = 0; i < kTests; ++i) {
        lo[i] = site.lo[i];
        width[i] = site.width[i];
    }
    const __m512i one = _mm512_set1_epi16(1);
    __m512i count = acc.count, sumLo = acc.sumLo, sumHi = acc.sumHi;
    for (int32_t t = 0; t <= kx; ++t) {
        __mmask32 k = site.alive;
        for (int32_t i = 0; i < kTests; ++i)
            k = _mm512_mask_cmple_epu16_mask(k, _mm512_sub_epi16(At(r.f[i], t), lo[i]), width[i]);
        count = _mm512_mask_add_epi16(count, k, count, one);
        sumLo = _mm512_mask_add_epi32(sumLo, __mmask16(k), sumLo, _mm512_loadu_si512(r.raw + t));
        sumHi = _mm512_mask_add_epi32(sumHi, __mmask16(k >> 16), sumHi, _mm512_loadu_si512(r.raw + t + 16));
    }
    acc.count = count;
    acc.sumLo = sumLo;
    acc.sumHi = sumHi;
}

// Four blocks of the two-dimensional second-pass window, from a group-layout buffer that holds
// the real samples around the window (the group before it and those after it).
template <bool kHalf, bool kLinear>
LG_AVX512 void WideKernelP2(const sP2Params& a, const uint16_t* in, uint16_t* out, int32_t outPitch)
{
    const int32_t kx = a.kernX;
    const int32_t ky = a.kernY;
    const int32_t pitch = a.tilePitch;
    const int32_t vectors = StatVectors(kx);
    const int32_t features = kLinear ? 5 : 6;
    const uint16_t* window = in - kx;
    sQuadLine lines[4][kMaxStatVectors];
    auto loadLines = [&](int32_t dy) LG_AVX512 {
        for (int32_t i = 0; i < 4; ++i) {
            const uint16_t* line = window + int64_t(dy - 1 + i) * pitch;
            const __m512i before = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(line - 8)));
            LoadQuadLine(line, vectors, before, lines[i]);
        }
    };
    sWideRowP2 rows[4];
    auto statsRow = [&]() LG_AVX512 {
        for (int32_t v = 0; v < vectors; ++v) {
            const sNine upperEven = EvenNine(lines[0][v], lines[1][v], lines[2][v]);
            const sNine upperOdd = OddNine(lines[0][v], lines[1][v], lines[2][v]);
            const sNine lowerEven = EvenNine(lines[1][v], lines[2][v], lines[3][v]);
            const sNine lowerOdd = OddNine(lines[1][v], lines[2][v], lines[3][v]);
            PutP2(rows[0], kLanes * v, P2Features<kHalf, kLinear>(upperEven, true), features);
            PutP2(rows[1], kLanes * v, P2Features<kHalf, kLinear>(upperOdd, false), features);
            PutP2(rows[2], kLanes * v, P2Features<kHalf, kLinear>(lowerEven, false), features);
            PutP2(rows[3], kLanes * v, P2Features<kHalf, kLinear>(lowerOdd, true), features);
        }
    };
    loadLines(0);
    statsRow();
    sSiteP2 site[4];
    for (int32_t s = 0; s < 4; ++s) {
        const sWideRowP2& r = rows[s];
        const int32_t c = kx / 2;
        sWideFeatures centre;
        for (int32_t k = 0; k < 6; ++k)
            centre.f[k] = k < features ? At(r.f[k], c) : _mm512_setzero_si512();
        centre.raw = _mm512_inserti64x4(
            _mm512_castsi256_si512(_mm512_cvtepi32_epi16(_mm512_loadu_si512(r.raw + c))),
            _mm512_cvtepi32_epi16(_mm512_loadu_si512(r.raw + c + 16)), 1);
        site[s] = MakeSiteP2(a, kLinear, s, centre);
    }
    sWideAcc acc[4];
    for (sWideAcc& x : acc)
        x.sumLo = x.sumHi = x.count = _mm512_setzero_si512();
    for (int32_t dy = -ky; dy <= ky - 2; dy += 2) {
        loadLines(dy);
        statsRow();
        for (int32_t s = 0; s < 4; ++s) {
            switch (site[s].tests) {
            case 4:
                TestRowP2<4>(rows[s], kx, site[s], acc[s]);
                break;
            case 5:
                TestRowP2<5>(rows[s], kx, site[s], acc[s]);
                break;
            default:
                TestRowP2<6>(rows[s], kx, site[s], acc[s]);
                break;
            }
        }
    }
    StoreWide(out, outPitch, Mean(acc[0], site[0].raw), Mean(acc[1], site[1].raw), Mean(acc[2], site[2].raw),
              Mean(acc[3], site[3].raw));
}


// ---------------------------------------------------------------------------------------------
// Pair-accumulating first pass

// A site's sums and counts at the window positions of one row, in registers: three blocks of
// 32 positions (sums of positions 0 .. 15 and 16 .. 31 of a block, 16-bit counts).
struct sPairBlocks {
    __m512i lo[3], hi[3], count[3];
};

// Adds the values a candidate vector receives at positions s .. s + 31 of blocks kBlock and
// kBlock + 1:
// lane j of `pass` to position s + j, with its value from `padded` (32 zeros, the 32 values,
// 32 zeros), so that one unaligned load gives the values already moved to a block's lanes.
template <int32_t kBlock>
LG_AVX512 inline void AddShifted(sPairBlocks& b, int32_t s, __mmask32 pass, const uint32_t* padded)
{
    const uint64_t moved = uint64_t(pass) << s;
    const __mmask32 first = __mmask32(moved), second = __mmask32(moved >> 32);
    const __m512i one = _mm512_set1_epi16(1);
    const uint32_t* v = padded + 32 - s;
    b.lo[kBlock] = _mm512_mask_add_epi32(b.lo[kBlock], __mmask16(first), b.lo[kBlock], _mm512_loadu_si512(v));
    b.hi[kBlock] =
        _mm512_mask_add_epi32(b.hi[kBlock], __mmask16(first >> 16), b.hi[kBlock], _mm512_loadu_si512(v + 16));
    b.count[kBlock] = _mm512_mask_add_epi16(b.count[kBlock], first, b.count[kBlock], one);
    b.lo[kBlock + 1] =
        _mm512_mask_add_epi32(b.lo[kBlock + 1], __mmask16(second), b.lo[kBlock + 1], _mm512_loadu_si512(v + 32));
    b.hi[kBlock + 1] =
        _mm512_mask_add_epi32(b.hi[kBlock + 1], __mmask16(second >> 16), b.hi[kBlock + 1], _mm512_loadu_si512(v + 48));
    b.count[kBlock + 1] = _mm512_mask_add_epi16(b.count[kBlock + 1], second, b.count[kBlock + 1], one);
}

// The tests of a pair: the same answer whichever of the two quads is the centre.
template <bool kSignShift>
LG_AVX512 inline __mmask32 PairTests(const sWideRow& r, int32_t t, const sSite& site)
{
    __mmask32 k = Test<kSignShift>(__mmask32(~0u), At(r.s, t), site.t[0]);
    k = Test<kSignShift>(k, At(r.l, t), site.t[1]);
    k = Test<kSignShift>(k, At(r.m1, t), site.t[2]);
    k = Test<kSignShift>(k, At(r.m2, t), site.t[3]);
    if (site.tests == 5)
        k = Test<kSignShift>(k, At(r.m3, t), site.t[4]);
    return k;
}

// Adds n groups of a site's row sums (from position 0) to its accumulator vectors from `line`.
LG_AVX512 inline void FlushGroups(const uint32_t* sum, const uint16_t* count, int32_t n, sPairVec* line)
{
    for (int32_t g = 0; g < n; ++g) {
        __m128i* v = reinterpret_cast<__m128i*>(line + kPairVecsPerGroup * g);
        auto at = [](const void* p) LG_AVX512 { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); };
        _mm_store_si128(v, _mm_add_epi32(_mm_load_si128(v), at(sum + 8 * g)));
        _mm_store_si128(v + 1, _mm_add_epi32(_mm_load_si128(v + 1), at(sum + 8 * g + 4)));
        _mm_store_si128(v + 2, _mm_add_epi16(_mm_load_si128(v + 2), at(count + 8 * g)));
    }
}

// Four neighbouring groups of the pair-accumulating pass: what the narrow pair kernel adds at
// in, in + 16, in + 32 and in + 48 (integer sums, in any order the same; the counts stay far
// below 65535, so 16-bit counts add as the narrow kernel's packed ones do). The centres' own
// sums stay in registers; what the candidates receive is summed per window row in registers
// by position and added to the accumulator lines once per row.
template <bool kSignShift>
LG_AVX512 void WidePairKernel(const sP1Args& a, const uint16_t* in, sPairVec* acc, int32_t accPitch,
                              const sP1Limits& lim)
{
    const int32_t kx = a.kernX;
    const int32_t half = kx / 2;
    const int32_t pitch = a.inPitch;
    const int32_t vectors = StatVectors(kx);
    const int32_t windowRows = a.kernY / 2;
    const int32_t rowGroups = kx / 8 + 4;  // accumulator groups a window row reaches
    const uint16_t* window = in - kx;
    sPairVec* accFirst = acc - kPairVecsPerGroup * (kx / 16);
    const uint32_t lowBit = kSignShift ? 0xFFFEu : 0xFFFFu;
    sQuadLine lines[4][kMaxStatVectors];
    sWideRow rows[4];
    sSite site[4];
    sWideAcc own[4];
    // Per site: the centres' samples padded with zeros, as taken and with the low bit cleared.
    alignas(64) uint32_t raw[4][96], low[4][96];
    alignas(64) uint32_t sum[96];
    alignas(64) uint16_t count[96];
    for (int32_t r = 0; r < windowRows; ++r) {
        const int32_t dy = 2 * r;
        for (int32_t i = 0; i < 4; ++i) {
            const uint16_t* line = window + int64_t(dy - 1 + i) * pitch;
            LoadQuadLine(line, vectors,
                         _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(line - 8))),
                         lines[i]);
        }
        StatsRows<kSignShift, true>(lines, vectors, 0, rows);
        if (r == 0) {
            const __m512i zero = _mm512_setzero_si512();
            const __m512i clear = _mm512_set1_epi32(int32_t(lowBit));
            for (int32_t s = 0; s < 4; ++s) {
                const sWideStats c = StatsAt(rows[s], half);
                const __m512i rawLo = _mm512_loadu_si512(rows[s].raw + half);
                const __m512i rawHi = _mm512_loadu_si512(rows[s].raw + half + 16);
                // The greens always test the diagonal mean; only site 00 takes the first pattern
                // limit.
                site[s] = MakeSite<kSignShift>(c, s == 0 || s == 3, true, s == 0 ? lim.pattern : lim.pattern2, lim);
                // Every centre takes itself.
                own[s].count = _mm512_set1_epi16(1);
                own[s].sumLo = rawLo;
                own[s].sumHi = rawHi;
                for (int32_t i = 0; i < 96; i += 16) {
                    _mm512_store_si512(raw[s] + i, zero);
                    _mm512_store_si512(low[s] + i, zero);
                }
                _mm512_store_si512(raw[s] + 32, rawLo);
                _mm512_store_si512(raw[s] + 48, rawHi);
                _mm512_store_si512(low[s] + 32, _mm512_and_si512(rawLo, clear));
                _mm512_store_si512(low[s] + 48, _mm512_and_si512(rawHi, clear));
            }
        }
        // Same row pair: the quads d = 1 .. half - 1 to the right; rows below: d = -half .. half - 1.
        const int32_t tFrom = r == 0 ? half + 1 : 0;
        const int32_t tEnd = kx;
        for (int32_t s = 0; s < 4; ++s) {
            if (!site[s].open)
                continue;
            const sWideRow& w = rows[s];
            const __m512i one = _mm512_set1_epi16(1);
            const __m512i clear = _mm512_set1_epi32(int32_t(lowBit));
            sPairBlocks b;
            for (int32_t i = 0; i < 3; ++i)
                b.lo[i] = b.hi[i] = b.count[i] = _mm512_setzero_si512();
            __m512i ownCount = own[s].count, ownLo = own[s].sumLo, ownHi = own[s].sumHi;
            auto candidate = [&](int32_t t, auto block) LG_AVX512 {
                constexpr int32_t kBlock = decltype(block)::value;
                const __mmask32 k = PairTests<kSignShift>(w, t, site[s]);
                const __m512i cLo = _mm512_loadu_si512(w.raw + t), cHi = _mm512_loadu_si512(w.raw + t + 16);
                ownCount = _mm512_mask_add_epi16(ownCount, k, ownCount, one);
                ownLo = _mm512_mask_add_epi32(ownLo, __mmask16(k), ownLo, cLo);
                ownHi = _mm512_mask_add_epi32(ownHi, __mmask16(k >> 16), ownHi, cHi);
                const int32_t shift = t - 32 * kBlock;
                if (r != 0) {
                    AddShifted<kBlock>(b, shift, k, low[s]);
                    return;
                }
                // In the centre's own row pair a candidate in the centre's group (lane q,
                // d < 8 - q) takes the centre's sample as it is, and the centre takes the
                // candidate's once more with the low bit cleared.
                const int32_t d = t - half;
                const uint32_t lanes = d < 8 ? (1u << (8 - d)) - 1u : 0u;
                const __mmask32 same = k & __mmask32(lanes * 0x01010101u);
                AddShifted<kBlock>(b, shift, same, raw[s]);
                AddShifted<kBlock>(b, shift, k & ~same, low[s]);
                ownCount = _mm512_mask_add_epi16(ownCount, same, ownCount, one);
                ownLo = _mm512_mask_add_epi32(ownLo, __mmask16(same), ownLo, _mm512_and_si512(cLo, clear));
                ownHi = _mm512_mask_add_epi32(ownHi, __mmask16(same >> 16), ownHi, _mm512_and_si512(cHi, clear));
            };
            int32_t t = tFrom;
            for (; t < std::min(tEnd, 32); ++t)
                candidate(t, std::integral_constant<int32_t, 0>());
            for (; t < tEnd; ++t)
                candidate(t, std::integral_constant<int32_t, 1>());
            own[s].count = ownCount;
            own[s].sumLo = ownLo;
            own[s].sumHi = ownHi;
            for (int32_t i = 0; i < 3; ++i) {
                _mm512_store_si512(sum + 32 * i, b.lo[i]);
                _mm512_store_si512(sum + 32 * i + 16, b.hi[i]);
                _mm512_store_si512(count + 32 * i, b.count[i]);
            }
            // Rows r of sites 00 and 01 on line 2r, of sites 10 and 11 on 2r + 1.
            FlushGroups(sum, count, rowGroups, accFirst + int64_t(2 * r + (s >> 1)) * accPitch + 3 * (s & 1));
        }
    }
    // The centres' own sums: the four groups of the centre row pair.
    for (int32_t s = 0; s < 4; ++s) {
        _mm512_store_si512(sum, own[s].sumLo);
        _mm512_store_si512(sum + 16, own[s].sumHi);
        _mm512_store_si512(count, own[s].count);
        FlushGroups(sum, count, 4, acc + int64_t(s >> 1) * accPitch + 3 * (s & 1));
    }
}

}  // namespace

#define LG_WIDE(name, tile, ss, igp)                                                             \
    void name(const sP1Args& a, const uint16_t* in, uint16_t* out, const sP1Limits& l)           \
    {                                                                                            \
        WideKernel<tile, ss, igp>(a, in, out, l);                                                \
    }
LG_WIDE(SIMDWideKernel_2D4_SS_Igp, true, true, true)
LG_WIDE(SIMDWideKernel_2D4_SS, true, true, false)
LG_WIDE(SIMDWideKernel_2D4_Igp, true, false, true)
LG_WIDE(SIMDWideKernel_2D4, true, false, false)
LG_WIDE(SIMDWideImageKernel_2D4_SS_Igp, false, true, true)
LG_WIDE(SIMDWideImageKernel_2D4_SS, false, true, false)
LG_WIDE(SIMDWideImageKernel_2D4_Igp, false, false, true)
LG_WIDE(SIMDWideImageKernel_2D4, false, false, false)
#undef LG_WIDE

void SIMDWideKernelP2_2D_SS(const sP2Params& a, const uint16_t* in, uint16_t* out, int32_t outPitch)
{
    WideKernelP2<true, false>(a, in, out, outPitch);
}

void SIMDWideKernelP2_2D(const sP2Params& a, const uint16_t* in, uint16_t* out, int32_t outPitch)
{
    WideKernelP2<false, false>(a, in, out, outPitch);
}

void SIMDWideKernelP2_Lin(const sP2Params& a, const uint16_t* in, uint16_t* out, int32_t outPitch)
{
    WideKernelP2<true, true>(a, in, out, outPitch);
}

tP2WideKernel WideKernelFor(tP2Kernel narrow)
{
    if (narrow == SIMDKernelP2_2D_SS)
        return SIMDWideKernelP2_2D_SS;
    if (narrow == SIMDKernelP2_2D)
        return SIMDWideKernelP2_2D;
    if (narrow == SIMDKernelP2_Lin)
        return SIMDWideKernelP2_Lin;
    return nullptr;
}

void SIMDWide2PassKernel_SS(const sP1Args& a, const uint16_t* in, sPairVec* acc, int32_t accPitch, const sP1Limits& l)
{
    WidePairKernel<true>(a, in, acc, accPitch, l);
}

void SIMDWide2PassKernel(const sP1Args& a, const uint16_t* in, sPairVec* acc, int32_t accPitch, const sP1Limits& l)
{
    WidePairKernel<false>(a, in, acc, accPitch, l);
}

tP1Kernel SelectWideKernel(bool tileRules, bool signShift, bool igp)
{
    static const tP1Kernel table[8] = {SIMDWideImageKernel_2D4, SIMDWideImageKernel_2D4_Igp,
                                       SIMDWideImageKernel_2D4_SS, SIMDWideImageKernel_2D4_SS_Igp,
                                       SIMDWideKernel_2D4,      SIMDWideKernel_2D4_Igp,
                                       SIMDWideKernel_2D4_SS,   SIMDWideKernel_2D4_SS_Igp};
    return table[(tileRules ? 4 : 0) + (signShift ? 2 : 0) + (igp ? 1 : 0)];
}

}  // namespace BayerNrSimd
