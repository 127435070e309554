/*
 * Smooths mosaic samples eight 2x2 quads at a time: each of the four sites becomes the mean of
 * those window samples whose local statistics lie close to the centre's. The kernels read lines in
 * groups of 16, eight even columns then eight odd, as the fetch and deinterleave functions write
 * them. First- and second-pass kernels spread statistics along linear rows, test window positions
 * into sAcc and write means back in plain column order. The pair kernel instead adds to
 * caller-owned accumulator lines, which may be turned into means only after each centre whose
 * window touches them has run.
 */
#include "processing/bayernr/BayerNrSimd.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

// Only the functions marked LG_SSE41 use SSE4.1 instructions; the rest of the library builds
// for the base x86-64 set, and the callers choose these paths at run time.
#define LG_SSE41 __attribute__((target("sse4.1")))

namespace BayerNrSimd {

bool HaveSse41()
{
    // Needed when the query runs during static initialisation, before the compiler runtime has
    // filled in its CPU data; a repeated call does no harm.
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.1") != 0;
}

namespace {

// A window has kernX + 1 quad positions and each load takes 8 entries, so a row needs kernX + 8
// entries, which is kernX / 8 + 1 groups. With kernX 16 that is 24 entries in 3 groups.
constexpr int32_t kMaxGroups = kMaxKernel / 8 + 1;
// Linear stat rows: one entry per quad of the window, plus room for an unaligned load of 8.
constexpr int32_t kRowLen = kMaxGroups * 8 + 8;

// The nine samples around a sample, for the 8 quads of one group (one lane each).
struct sNb {
    // p is the sample itself and d the one on the line below, so dl and dr are the lower corners.
    __m128i p, l, r, u, d, ul, dl, ur, dr;
};

// One line of the group layout.
struct sLine {
    // Must be 16-byte aligned, and so must every line derived from it, because E and O use aligned
    // loads. The group index may be negative: group -1 is the 16 samples before base.
    const uint16_t* base;
    LG_SSE41 __m128i E(int32_t g) const { return _mm_load_si128(reinterpret_cast<const __m128i*>(base + 16 * g)); }
    LG_SSE41 __m128i O(int32_t g) const
    {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(base + 16 * g + 8));
    }
};

// How the neighbours past either end of the window are found: from the group layout (the
// group before or after), or in the lane that leaves the window a given value.
struct sEdges {
    bool leftFromValue = false;
    bool rightFromValue = false;
};

// The odd samples of the quads just left of each lane: lane q holds odd lane q - 1.
LG_SSE41 inline __m128i PrevOdd(const sLine& ln, int32_t g, bool fromValue, uint16_t value)
{
    // Only lane 7 of left survives the shift: the result is left[7], then odd lanes 0 to 6 of
    // group g. Filling all eight lanes with the edge value is therefore enough, and group g - 1 is
    // not touched when fromValue is set.
    const __m128i left = fromValue ? _mm_set1_epi16(int16_t(value)) : ln.O(g - 1);
    return _mm_alignr_epi8(ln.O(g), left, 14);
}

// The even samples of the quads just right of each lane: lane q holds even lane q + 1.
LG_SSE41 inline __m128i NextEven(const sLine& ln, int32_t g, bool fromValue, uint16_t value)
{
    // Mirror of PrevOdd: even lanes 1 to 7 of group g, then lane 0 of right. With fromValue false
    // this reads group g + 1, which must be readable even when g is the last group of the window.
    const __m128i right = fromValue ? _mm_set1_epi16(int16_t(value)) : ln.E(g + 1);
    return _mm_alignr_epi8(right, ln.E(g), 2);
}

// Edge values per line (above, own, below) for the left and the right end.
struct sEdgeValues {
    uint16_t left[3] = {0x7FFF, 0x7FFF, 0x7FFF};
    uint16_t right[3] = {0, 0, 0};
};

// Neighbours of the even-column samples of line `mid` (lines mid - 1 .. mid + 1 given).
LG_SSE41 inline sNb EvenNb(const sLine* lines, int32_t g, bool leftValue, const sEdgeValues& ev)
{
    // An even column's right neighbour is the odd sample of its own quad, while its left one
    // belongs to the quad before. So just the three left-hand values can cross into group g - 1
    // and need the edge value.
    sNb n;
    n.p = lines[1].E(g);
    n.r = lines[1].O(g);
    n.l = PrevOdd(lines[1], g, leftValue, ev.left[1]);
    n.u = lines[0].E(g);
    n.d = lines[2].E(g);
    n.ul = PrevOdd(lines[0], g, leftValue, ev.left[0]);
    n.dl = PrevOdd(lines[2], g, leftValue, ev.left[2]);
    n.ur = lines[0].O(g);
    n.dr = lines[2].O(g);
    return n;
}

// Neighbours of the odd-column samples. Here the left side stays inside the quad and the three
// right-hand values come from the next quad, so the right edge value matters and the left one does
// not.
LG_SSE41 inline sNb OddNb(const sLine* lines, int32_t g, bool rightValue, const sEdgeValues& ev)
{
    sNb n;
    n.p = lines[1].O(g);
    n.l = lines[1].E(g);
    n.r = NextEven(lines[1], g, rightValue, ev.right[1]);
    n.u = lines[0].O(g);
    n.d = lines[2].O(g);
    n.ul = lines[0].E(g);
    n.dl = lines[2].E(g);
    n.ur = NextEven(lines[0], g, rightValue, ev.right[0]);
    n.dr = NextEven(lines[2], g, rightValue, ev.right[2]);
    return n;
}

// Rounds up, (a + b + 1) >> 1, without overflow: 3 and 4 give 4. Nested calls round at each level,
// so regrouping an expression can change the result by a unit and with it which candidates pass.
LG_SSE41 inline __m128i Avg(__m128i a, __m128i b)
{
    return _mm_avg_epu16(a, b);
}

// Brings any unsigned sample into 0..32767, where signed 16-bit compares and subtractions hold:
// 65535 becomes 32767.
LG_SSE41 inline __m128i Half(__m128i a)
{
    return _mm_srli_epi16(a, 1);
}

// |a - b| of two signed 16-bit values, as an unsigned 16-bit number.
LG_SSE41 inline __m128i AbsDiff(__m128i a, __m128i b)
{
    // Signed inputs can be up to 65535 apart: 30000 and -30000 give 60000, which a signed compare
    // would read as negative. PassP2 deals with that case.
    return _mm_sub_epi16(_mm_max_epi16(a, b), _mm_min_epi16(a, b));
}

LG_SSE41 inline __m128i Load(const uint16_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

LG_SSE41 inline void Store(uint16_t* p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// Sums and counts of one site.
struct sAcc {
    // sumLo holds 32-bit sums for lanes 0 to 3 and sumHi for lanes 4 to 7, while count keeps all
    // eight lanes in 16 bits.
    __m128i sumLo, sumHi, count;
};

LG_SSE41 inline void AccInit(sAcc& a)
{
    a.sumLo = a.sumHi = a.count = _mm_setzero_si128();
}

// A count stays below (kMaxKernel + 1) x kMaxKernel, far from 65535: subtracting the all-ones
// mask adds 1 and equals the saturating add.
LG_SSE41 inline void Accept(sAcc& a, __m128i mask, __m128i sample)
{
    a.count = _mm_sub_epi16(a.count, mask);
    // Refused lanes become 0, so the sums can be added without a branch.
    const __m128i v = _mm_and_si128(mask, sample);
    a.sumLo = _mm_add_epi32(a.sumLo, _mm_cvtepu16_epi32(v));
    a.sumHi = _mm_add_epi32(a.sumHi, _mm_unpackhi_epi16(v, _mm_setzero_si128()));
}

// round(float(sum) / float(count)), ties to even (the default rounding mode); a lane without
// an accepted candidate keeps its centre sample.
LG_SSE41 inline __m128i Mean(const sAcc& a, __m128i centre)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128 cLo = _mm_cvtepi32_ps(_mm_cvtepu16_epi32(a.count));
    const __m128 cHi = _mm_cvtepi32_ps(_mm_unpackhi_epi16(a.count, zero));
    // A lane with count 0 computes 0 / 0; the NaN converts to INT32_MIN, the pack below turns it
    // into 0, and the final blend replaces it with the centre. Halves go to the even number: 5 / 2
    // gives 2 and 7 / 2 gives 4. Sums are read as signed, so they must stay below 2^31.
    const __m128i qLo = _mm_cvtps_epi32(_mm_div_ps(_mm_cvtepi32_ps(a.sumLo), cLo));
    const __m128i qHi = _mm_cvtps_epi32(_mm_div_ps(_mm_cvtepi32_ps(a.sumHi), cHi));
    const __m128i q = _mm_packus_epi32(qLo, qHi);
    return _mm_blendv_epi8(q, centre, _mm_cmpeq_epi16(a.count, zero));
}

// Puts the four sites back into plain column order as two lines of 16 samples: r00 and r01
// alternate on the first line, r10 and r11 on the second. out needs no alignment.
LG_SSE41 inline void StoreRows(uint16_t* out, int32_t outPitch, __m128i r00, __m128i r01, __m128i r10,
                               __m128i r11)
{
    Store(out, _mm_unpacklo_epi16(r00, r01));
    Store(out + 8, _mm_unpackhi_epi16(r00, r01));
    Store(out + outPitch, _mm_unpacklo_epi16(r10, r11));
    Store(out + outPitch + 8, _mm_unpackhi_epi16(r10, r11));
}

// ---------------------------------------------------------------------------------------------
// First pass

// Stat rows of one site: [0] the sample, [1] the compared sample, [2] the luma, then the means
// (4-neighbour and diagonal at sites 00 and 11; horizontal, vertical and diagonal at the greens).
enum { kRaw, kSample, kLuma, kM1, kM2, kM3, kStats };

// The first index is the site: 0 to 3 for 00, 01, 10 and 11. Entries run quad by quad without the
// group split, so moving a load by one entry moves the window by one quad.
struct alignas(16) sStatRows {
    uint16_t v[4][kStats][kRowLen];
};

// Full-scale statistics for eight quads. m3 is set to zero where a site has no third mean, so that
// PutStats can store all rows alike.
struct sP1Stats {
    __m128i s, l, m1, m2, m3;
};

// The luma weighs the 3x3 block as 1-2-1 by 1-2-1: the sample counts 1/4, each side neighbour 1/8
// and each corner 1/16. With p 100, corners 60 and sides 80, d is 60, Avg(p, d) is 80 and the luma
// is 80.
LG_SSE41 inline sP1Stats RedBlueStats(const sNb& n, bool lookahead)
{
    sP1Stats st;
    const __m128i c = Avg(Avg(n.l, n.r), Avg(n.u, n.d));
    __m128i right = Avg(n.ur, n.dr);
    // The blend mask has one bit per 16-bit lane, and 0x80 is lane 7. There the right-hand mean is
    // the upper corner alone, so n.dr has no effect: ur 100 and dr 200 give 150 in lanes 0 to 6
    // and 100 in lane 7.
    if (lookahead)
        right = _mm_blend_epi16(right, n.ur, 0x80);
    const __m128i d = Avg(Avg(n.ul, n.dl), right);
    st.s = n.p;
    st.l = Avg(Avg(n.p, d), c);
    st.m1 = d;
    st.m2 = c;
    st.m3 = _mm_setzero_si128();
    return st;
}

// At a green site the luma leaves the corners out: the sample counts 1/2 and each side neighbour
// 1/8. With p 100, h 80 and v 121 the inner mean is 101 and the luma is 101. The diagonal mean is
// computed only for igp, since no test looks at it otherwise.
LG_SSE41 inline sP1Stats GreenStats(const sNb& n, bool igp)
{
    sP1Stats st;
    const __m128i h = Avg(n.l, n.r);
    const __m128i v = Avg(n.u, n.d);
    st.s = n.p;
    st.l = Avg(n.p, Avg(h, v));
    st.m1 = h;
    st.m2 = v;
    st.m3 = igp ? Avg(Avg(n.ul, n.dl), Avg(n.ur, n.dr)) : _mm_setzero_si128();
    return st;
}

// Scales a value for comparison. Centre and candidates must both go through it with the same
// kSignShift, or their differences mean nothing.
template <bool kSignShift>
LG_SSE41 inline __m128i Cmp(__m128i v)
{
    return kSignShift ? Half(v) : v;
}

// Stores one group at entry at. The raw row stays at full scale because it feeds the sums; the
// other rows are only compared and may be halved.
template <bool kSignShift>
LG_SSE41 inline void PutStats(sStatRows& rows, int32_t site, int32_t at, const sP1Stats& st)
{
    Store(&rows.v[site][kRaw][at], st.s);
    Store(&rows.v[site][kSample][at], Cmp<kSignShift>(st.s));
    Store(&rows.v[site][kLuma][at], Cmp<kSignShift>(st.l));
    Store(&rows.v[site][kM1][at], Cmp<kSignShift>(st.m1));
    Store(&rows.v[site][kM2][at], Cmp<kSignShift>(st.m2));
    Store(&rows.v[site][kM3][at], Cmp<kSignShift>(st.m3));
}

// The centre's statistics, scaled like the stat rows. raw is the unscaled sample that Mean returns
// when nothing was accepted.
struct sP1Centre {
    __m128i raw, s, l, m1, m2, m3;
};

template <bool kSignShift>
LG_SSE41 inline sP1Centre Centre(const sP1Stats& st)
{
    return sP1Centre{st.s, Cmp<kSignShift>(st.s), Cmp<kSignShift>(st.l), Cmp<kSignShift>(st.m1),
                     Cmp<kSignShift>(st.m2), Cmp<kSignShift>(st.m3)};
}

// Strictly below the limit: a difference equal to it fails, and a limit of 0 refuses everything,
// the centre itself included. The full-scale branch also compares as signed, so it is exact for
// samples up to 32767.
template <bool kSignShift>
LG_SSE41 inline __m128i Pass(__m128i q, __m128i p, __m128i limit)
{
    // Halved values lie in 0..32767, where |q - p| needs no care about overflow.
    if (kSignShift)
        return _mm_cmpgt_epi16(limit, _mm_abs_epi16(_mm_sub_epi16(q, p)));
    return _mm_cmpgt_epi16(limit, AbsDiff(q, p));
}

// The tests of one site at window position t: sample, luma and the means.
template <bool kRedBlue, bool kSignShift, bool kIgp>
LG_SSE41 inline void TestSite(const uint16_t (&r)[kStats][kRowLen], int32_t t, const sP1Centre& p, __m128i luma,
                              __m128i channel, __m128i means, sAcc& acc)
{
    // A candidate must pass every test; the mask is the AND of them all. The loads are unaligned
    // because t moves one quad at a time.
    __m128i m = _mm_and_si128(Pass<kSignShift>(Load(&r[kSample][t]), p.s, channel),
                              Pass<kSignShift>(Load(&r[kLuma][t]), p.l, luma));
    m = _mm_and_si128(m, Pass<kSignShift>(Load(&r[kM1][t]), p.m1, means));
    m = _mm_and_si128(m, Pass<kSignShift>(Load(&r[kM2][t]), p.m2, means));
    // Greens alone have a third mean, and it is held to the luma limit rather than to the limit of
    // the other means.
    if (!kRedBlue && kIgp)
        m = _mm_and_si128(m, Pass<kSignShift>(Load(&r[kM3][t]), p.m3, luma));
    Accept(acc, m, Load(&r[kRaw][t]));
}

// Filters one group of 16 columns by 2 lines. The statistics of a whole window row are built once,
// then slid past the eight centre quads together, so neighbouring candidates share that work.
// kernX must be a multiple of 16, so that the window starts on a group border; in must point at
// the start of a group, with aligned lines.
template <bool kFourSite, bool kEdgeRules, bool kSignShift, bool kIgp>
LG_SSE41 void FirstPassKernel(const sP1Args& a, const uint16_t* in, uint16_t* out, const sP1Limits& lim)
{
    const int32_t kx = a.kernX;
    const int32_t ky = kFourSite ? a.kernY : 0;
    const int32_t pitch = a.inPitch;
    const int32_t groups = kx / 8 + 1;
    // First group of the window, relative to the centre group. With kernX 32 there are 5 groups
    // from -2 to 2, covering quads -16 to 23, and the centre group starts at entry 16.
    const int32_t g0 = -kx / 16;
    const __m128i luma = _mm_set1_epi16(int16_t(lim.luma));
    const __m128i channel = _mm_set1_epi16(int16_t(lim.channel));
    const __m128i pattern = _mm_set1_epi16(int16_t(lim.pattern));
    const __m128i pattern2 = _mm_set1_epi16(int16_t(lim.pattern2));
    const sEdgeValues ev;  // 32767 on the left; the right end is always read

    auto lineAt = [in, pitch](int32_t l) { return sLine{in + int64_t(l) * pitch}; };
    sP1Centre c[4];
    {
        // up is centred on the upper line of the quads, for sites 00 and 01, and lo on the lower
        // line, for 10 and 11. The centre always uses its real neighbours, whatever the edge rules
        // say.
        const sLine up[3] = {lineAt(-1), lineAt(0), lineAt(1)};
        const sLine lo[3] = {lineAt(0), lineAt(1), lineAt(2)};
        c[0] = Centre<kSignShift>(RedBlueStats(EvenNb(up, 0, false, ev), false));
        c[1] = Centre<kSignShift>(GreenStats(OddNb(up, 0, false, ev), kIgp));
        c[2] = Centre<kSignShift>(GreenStats(EvenNb(lo, 0, false, ev), kIgp));
        c[3] = Centre<kSignShift>(RedBlueStats(OddNb(lo, 0, false, ev), false));
    }
    sAcc acc[4];
    for (sAcc& x : acc)
        AccInit(x);
    sStatRows rows;
    const int32_t dyFrom = -ky;
    // The window is not symmetric: it ends at ky - 2. With kernY 8, dy runs from -8 to 6, eight
    // row pairs, and lines -9 to 8 are read. The one-line form covers just the row pair of the
    // centre.
    const int32_t dyEnd = kFourSite ? ky - 2 : 0;
    for (int32_t dy = dyFrom; dy <= dyEnd; dy += 2) {
        const sLine up[3] = {lineAt(dy - 1), lineAt(dy), lineAt(dy + 1)};
        const sLine lo[3] = {lineAt(dy), lineAt(dy + 1), lineAt(dy + 2)};
        // In the last row pair the lower corners of site 11 come from line dy + 2, below the
        // window; the lookahead rule drops one of them in lane 7.
        const bool lastRow = kFourSite && kEdgeRules && dy == dyEnd;
        for (int32_t gi = 0; gi < groups; ++gi) {
            const int32_t g = g0 + gi;
            // Applies to lane 0 of the first group, for the even-column sites alone, since they
            // are the ones with a left neighbour outside the window. That neighbour then counts as
            // 32767 and the group before the window is not read.
            const bool leftEdge = kEdgeRules && gi == 0;
            PutStats<kSignShift>(rows, 0, gi * 8, RedBlueStats(EvenNb(up, g, leftEdge, ev), false));
            PutStats<kSignShift>(rows, 1, gi * 8, GreenStats(OddNb(up, g, false, ev), kIgp));
            PutStats<kSignShift>(rows, 2, gi * 8, GreenStats(EvenNb(lo, g, leftEdge, ev), kIgp));
            PutStats<kSignShift>(rows, 3, gi * 8, RedBlueStats(OddNb(lo, g, false, ev), lastRow));
        }
        // Position t compares centre quad q with quad q + t - kernX / 2, so t = kernX / 2 is the
        // centre against itself. The last load ends at entry kernX + 7, the last one filled.
        for (int32_t t = 0; t <= kx; ++t) {
            TestSite<true, kSignShift, kIgp>(rows.v[0], t, c[0], luma, channel, pattern, acc[0]);
            TestSite<false, kSignShift, kIgp>(rows.v[1], t, c[1], luma, channel, pattern2, acc[1]);
            TestSite<false, kSignShift, kIgp>(rows.v[2], t, c[2], luma, channel, pattern2, acc[2]);
            TestSite<true, kSignShift, kIgp>(rows.v[3], t, c[3], luma, channel, pattern, acc[3]);
        }
    }
    StoreRows(out, a.outPitch, Mean(acc[0], c[0].raw), Mean(acc[1], c[1].raw), Mean(acc[2], c[2].raw),
              Mean(acc[3], c[3].raw));
}

// ---------------------------------------------------------------------------------------------
// Second pass

// Features of one site, in the order they are tested.
struct sP2Features {
    __m128i f[6];
};

// The features of a site (aL first), halved or at full scale.
template <bool kHalf, bool kLinear>
LG_SSE41 inline sP2Features P2Features(const sNb& n, bool redBlue)
{
    const __m128i h = Avg(n.l, n.r);
    const __m128i v = Avg(n.u, n.d);
    const __m128i an = Avg(h, v);
    const __m128i ad = Avg(Avg(n.ul, n.dl), Avg(n.ur, n.dr));
    // Same weights and nesting as the luma of the first pass, so both round in the same way.
    const __m128i al = redBlue ? Avg(Avg(n.p, ad), an) : Avg(an, n.p);
    sP2Features o;
    o.f[0] = Cmp<kHalf>(al);
    if (kLinear) {
        // luma, the channel, then aN and aD (red/blue) or aD, aH, aV (greens).
        o.f[1] = Half(n.p);
        if (redBlue) {
            o.f[2] = Half(an);
            o.f[3] = Half(ad);
            o.f[4] = o.f[5] = _mm_setzero_si128();
        } else {
            o.f[2] = Half(ad);
            o.f[3] = Half(h);
            o.f[4] = Half(v);
            o.f[5] = _mm_setzero_si128();
        }
        return o;
    }
    if (redBlue) {
        // luma, aN, aD, Diff4, Diff14
        o.f[1] = Cmp<kHalf>(an);
        o.f[2] = Cmp<kHalf>(ad);
        // Halving before subtracting keeps the difference within -32767..32767, so a plain
        // subtraction cannot wrap.
        if (kHalf) {
            o.f[3] = _mm_sub_epi16(Half(an), Half(ad));
            o.f[4] = _mm_sub_epi16(Half(an), Half(n.p));
        } else {
            // At full scale the operands are taken as signed, so the subtraction has to saturate:
            // 30000 minus -10000 gives 32767 instead of wrapping to a negative number.
            o.f[3] = _mm_subs_epi16(an, ad);
            o.f[4] = _mm_subs_epi16(an, n.p);
        }
        o.f[5] = _mm_setzero_si128();
    } else {
        // luma, aD, aH, aV, Diff24 horizontal and vertical
        o.f[1] = Cmp<kHalf>(ad);
        o.f[2] = Cmp<kHalf>(h);
        o.f[3] = Cmp<kHalf>(v);
        if (kHalf) {
            o.f[4] = _mm_sub_epi16(Half(ad), Half(h));
            o.f[5] = _mm_sub_epi16(Half(ad), Half(v));
        } else {
            o.f[4] = _mm_subs_epi16(ad, h);
            o.f[5] = _mm_subs_epi16(ad, v);
        }
    }
    return o;
}

// limit > |q - p|, with |q - p| unsigned (up to 65535) and the limit signed.
LG_SSE41 inline __m128i PassP2(__m128i q, __m128i p, __m128i limit)
{
    // A difference of 32768 or more has its top bit set, and the shift spreads that bit into a
    // mask that refuses the lane. Without it, 40000 would read as -25536 and pass any positive
    // limit.
    const __m128i d = AbsDiff(q, p);
    return _mm_andnot_si128(_mm_srai_epi16(d, 15), _mm_cmpgt_epi16(limit, d));
}

// x86 truncation to int32: NaN and values out of range give INT32_MIN.
LG_SSE41 inline int32_t TruncX86(double v)
{
    return _mm_cvttsd_si32(_mm_set_sd(v));
}

// Limit from a value and a factor: truncated toward zero, held to the signed 16-bit range, then
// bit 1 is set. 100 x 0.25 gives 25, and 25 | 2 is 27. A zero product gives 2, so differences of 0
// and 1 still pass. A NaN product fails both range checks and also ends up as 2.
LG_SSE41 inline uint16_t Sc(uint16_t t, double k)
{
    const double prod = double(int16_t(t)) * k;
    int32_t r;
    if (prod > 32767.0)
        r = 32767;
    else if (prod < -32768.0)
        r = -32768;
    else
        r = TruncX86(prod);
    return uint16_t(r | 2);
}

// Compares as unsigned 16-bit, and hi wins if lo lies above it. A negative limit from Sc reads as
// 32768 or more here, so it comes out as hi whenever hi is smaller than that.
inline uint16_t Clamp16(uint16_t v, int32_t loIn, int32_t hiIn)
{
    const uint16_t lo = uint16_t(loIn);
    const uint16_t hi = uint16_t(hiIn);
    if (std::max(v, lo) > hi)
        return hi;
    return v < lo ? lo : v;
}

struct alignas(16) sP2Rows {
    uint16_t v[4][7][kRowLen];  // [0] raw sample, then the six features
};

// The tests of one site at window position t; the first kPlain features are halved values
// (0..32767), whose difference needs no care about overflow, the rest may be negative.
template <int32_t kTests, int32_t kPlain>
LG_SSE41 inline void TestSiteP2(const uint16_t (&r)[7][kRowLen], int32_t t, const sP2Features& c,
                                const __m128i (&limits)[6], sAcc& acc)
{
    // Starts with every lane accepted, and each test can only clear lanes. The signed limit in
    // limits[k] belongs to the feature stored in row k + 1.
    __m128i m = _mm_set1_epi16(-1);
    for (int32_t k = 0; k < kTests; ++k) {
        const __m128i q = Load(&r[k + 1][t]);
        const __m128i pass = k < kPlain ? _mm_cmpgt_epi16(limits[k], _mm_abs_epi16(_mm_sub_epi16(q, c.f[k])))
                                        : PassP2(q, c.f[k], limits[k]);
        m = _mm_and_si128(m, pass);
    }
    Accept(acc, m, Load(&r[0][t]));
}

template <bool kTwoDim, bool kHalf, bool kLinear>
LG_SSE41 void SecondPassKernel(const sP2Params& a, const uint16_t* tile, uint16_t* scratch, const uint16_t* sourceRow)
{
    const int32_t kx = a.kernX;
    const int32_t ky = kTwoDim ? a.kernY : 0;
    const int32_t pitch = a.tilePitch;
    const int32_t groups = kx / 8 + 1;
    const int32_t g0 = -kx / 16;
    // Feature count of the greens. Red and blue sites have one fewer, and their last slot is a
    // zero filler.
    const int32_t nf = kLinear ? 5 : 6;
    auto lineAt = [tile, pitch](int32_t l) { return sLine{tile + int64_t(l) * pitch}; };
    // Source samples are capped like those of a clamped tile, so an edge neighbour compares on the
    // same scale as the samples inside.
    auto srcAt = [&](int32_t l, int32_t col) {
        const uint16_t v = sourceRow[int64_t(l) * a.srcStride + col];
        return a.clampSource ? std::min<uint16_t>(v, 0x7FFF) : v;
    };
    auto edges = [&](int32_t mid) {
        sEdgeValues ev;
        for (int32_t i = 0; i < 3; ++i) {
            // The columns just outside the groups read: with kernX 16 these cover columns -16 to
            // 31, so the neighbours are columns -17 and 32. Lines go from mid - 1 to mid + 1, the
            // order sEdgeValues expects.
            ev.left[i] = srcAt(mid - 1 + i, -kx - 1);
            ev.right[i] = srcAt(mid - 1 + i, kx + 16);
        }
        return ev;
    };

    // Centre features and limits.
    const sEdgeValues none;
    sP2Features cf[4];
    __m128i craw[4];
    {
        const sLine up[3] = {lineAt(-1), lineAt(0), lineAt(1)};
        const sLine lo[3] = {lineAt(0), lineAt(1), lineAt(2)};
        const sNb nb[4] = {EvenNb(up, 0, false, none), OddNb(up, 0, false, none), EvenNb(lo, 0, false, none),
                           OddNb(lo, 0, false, none)};
        for (int32_t s = 0; s < 4; ++s) {
            cf[s] = P2Features<kHalf, kLinear>(nb[s], s == 0 || s == 3);
            craw[s] = nb[s].p;
        }
    }
    // One limit per site, feature and lane, taken from the centre and then used unchanged for
    // every candidate. They are worked out lane by lane in double precision.
    __m128i limits[4][6];
    for (int32_t s = 0; s < 4; ++s) {
        alignas(16) uint16_t f[6][8];
        for (int32_t k = 0; k < nf; ++k)
            _mm_store_si128(reinterpret_cast<__m128i*>(f[k]), cf[s].f[k]);
        alignas(16) uint16_t l[6][8] = {};
        const bool rb = s == 0 || s == 3;
        for (int32_t q = 0; q < 8; ++q) {
            // Linear mode scales each feature by its own factor, with no square root and no
            // minimum or maximum: a feature of 800 with factor 0.125 gives 100, and Sc makes it
            // 102.
            if (kLinear) {
                l[0][q] = Sc(f[0][q], rb ? a.lumaThr : a.lumaGrThr);
                l[1][q] = Sc(f[1][q], a.channelThr);
                if (rb) {
                    l[2][q] = Sc(f[2][q], a.grGrAtRedThr);
                    l[3][q] = Sc(f[3][q], a.grGrAtRedThr);
                } else {
                    l[2][q] = Sc(f[2][q], a.grGrAtRedThr);
                    l[3][q] = Sc(f[3][q], a.rdRdAtGreenThr);
                    l[4][q] = Sc(f[4][q], a.rdRdAtGreenThr);
                }
                continue;
            }
            // The luma limit grows with the square root of the centre's luma: luma 400 and factor
            // 1.5 give 20 x 1.5 = 30, before clamping.
            const double root = std::sqrt(double(int16_t(f[0][q])));
            // A luma above 32767 reads as negative, its root is NaN and the truncation gives
            // INT32_MIN, whose low 16 bits are 0. The clamp then lifts the limit to the minimum.
            const uint16_t raw = uint16_t(TruncX86(root * (rb ? a.lumaThr : a.lumaGrThr)));
            const uint16_t t = rb ? Clamp16(raw, a.minLumaThr, a.maxLumaThr)
                                  : Clamp16(raw, a.minLumaGrThr, a.maxLumaGrThr);
            l[0][q] = t;
            // The remaining limits are scaled from the clamped t, so the luma bounds carry over to
            // them. With t 30 and a factor of 0.5 the limit is 15. The difference features get a
            // further clamp with bounds of their own. Sites 00 and 11 take different mean factors.
            if (rb) {
                l[1][q] = Sc(t, s == 0 ? a.grGrAtRedAvgThr : a.grGrAtBlueAvgThr);
                l[2][q] = Sc(t, s == 0 ? a.blBlAtRedAvgThr : a.rdRdAtBlueAvgThr);
                l[3][q] = Clamp16(Sc(t, a.diff4Thr), a.minDiff4Thr, a.maxDiff4Thr);
                l[4][q] = Clamp16(Sc(t, a.diff14Thr), a.minDiff14Thr, a.maxDiff14Thr);
            } else {
                l[1][q] = Sc(t, a.grGrAtGrAvgThr);
                l[2][q] = Sc(t, a.rdRdAtGreenAvgThr);
                l[3][q] = Sc(t, a.blBlAtGreenAvgThr);
                l[4][q] = l[5][q] = Clamp16(Sc(t, a.diff24Thr), a.minDiff24Thr, a.maxDiff24Thr);
            }
        }
        for (int32_t k = 0; k < 6; ++k)
            limits[s][k] = _mm_load_si128(reinterpret_cast<const __m128i*>(l[k]));
    }

    sAcc acc[4];
    for (sAcc& x : acc)
        AccInit(x);
    sP2Rows rows;
    for (int32_t dy = -ky; dy <= (kTwoDim ? ky - 2 : 0); dy += 2) {
        const sLine up[3] = {lineAt(dy - 1), lineAt(dy), lineAt(dy + 1)};
        const sLine lo[3] = {lineAt(dy), lineAt(dy + 1), lineAt(dy + 2)};
        // The edge values must follow the line each site sits on: dy for the upper sites, dy + 1
        // for the lower ones.
        const sEdgeValues evUp = edges(dy);
        const sEdgeValues evLo = edges(dy + 1);
        for (int32_t gi = 0; gi < groups; ++gi) {
            const int32_t g = g0 + gi;
            const bool first = gi == 0;
            const bool last = gi == groups - 1;
            // Even columns can only leave the window on the left and odd ones on the right, hence
            // first for the former and last for the latter.
            const sNb nb[4] = {EvenNb(up, g, first, evUp), OddNb(up, g, last, evUp), EvenNb(lo, g, first, evLo),
                               OddNb(lo, g, last, evLo)};
            for (int32_t s = 0; s < 4; ++s) {
                const sP2Features f = P2Features<kHalf, kLinear>(nb[s], s == 0 || s == 3);
                Store(&rows.v[s][0][gi * 8], nb[s].p);
                // Skips the zero filler of the red/blue sites; their tests stop before that row,
                // so it may stay unset.
                for (int32_t k = 0; k < nf - ((s == 0 || s == 3) ? 1 : 0); ++k)
                    Store(&rows.v[s][k + 1][gi * 8], f.f[k]);
            }
        }
        // Red/blue: luma, two means, then Diff4 and Diff14; greens: luma, three means, then the
        // two Diff24. Linear mode: luma, channel and the means, all halved.
        constexpr int32_t kRbTests = kLinear ? 4 : 5, kGTests = kLinear ? 5 : 6;
        // Counts the leading features that are halved means and can take the cheap test. The Diff
        // features after them can be negative, so they go through PassP2, as do all features at
        // full scale.
        constexpr int32_t kRbPlain = kHalf ? (kLinear ? 4 : 3) : 0, kGPlain = kHalf ? (kLinear ? 5 : 4) : 0;
        for (int32_t t = 0; t <= kx; ++t) {
            TestSiteP2<kRbTests, kRbPlain>(rows.v[0], t, cf[0], limits[0], acc[0]);
            TestSiteP2<kGTests, kGPlain>(rows.v[1], t, cf[1], limits[1], acc[1]);
            TestSiteP2<kGTests, kGPlain>(rows.v[2], t, cf[2], limits[2], acc[2]);
            TestSiteP2<kRbTests, kRbPlain>(rows.v[3], t, cf[3], limits[3], acc[3]);
        }
    }
    // scratch receives two lines of 16 samples, 32 in all, in plain column order.
    StoreRows(scratch, 16, Mean(acc[0], craw[0]), Mean(acc[1], craw[1]), Mean(acc[2], craw[2]),
              Mean(acc[3], craw[3]));
}

// ---------------------------------------------------------------------------------------------
// Pair-accumulating first pass

// Sums and counts of one site along one window row, one entry per quad position.
struct alignas(16) sPairRow {
    // Counts are 32 bits wide here so that sums and counts share one add routine; they are
    // narrowed to 16 bits when they reach the accumulator lines.
    uint32_t sum[kRowLen];
    uint32_t count[kRowLen];
};

// Adds the lanes of value that mask passes to the 8 entries from position t.
LG_SSE41 inline void AddAt(sPairRow& r, int32_t t, __m128i mask, __m128i value)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i v = _mm_and_si128(mask, value);
    // An all-ones lane shifted right by 15 leaves 1 and a zero lane leaves 0, which is the amount
    // to count.
    const __m128i one = _mm_srli_epi16(mask, 15);
    auto add = [](uint32_t* p, __m128i x) {
        __m128i* q = reinterpret_cast<__m128i*>(p);
        _mm_storeu_si128(q, _mm_add_epi32(_mm_loadu_si128(q), x));
    };
    add(&r.sum[t], _mm_cvtepu16_epi32(v));
    add(&r.sum[t + 4], _mm_unpackhi_epi16(v, zero));
    add(&r.count[t], _mm_cvtepu16_epi32(one));
    add(&r.count[t + 4], _mm_unpackhi_epi16(one, zero));
}

// Adds a site's own running sums (kept in registers) to the 8 entries from position t.
LG_SSE41 inline void AddAcc(sPairRow& r, int32_t t, const sAcc& a)
{
    auto add = [](uint32_t* p, __m128i x) {
        __m128i* q = reinterpret_cast<__m128i*>(p);
        _mm_storeu_si128(q, _mm_add_epi32(_mm_loadu_si128(q), x));
    };
    add(&r.sum[t], a.sumLo);
    add(&r.sum[t + 4], a.sumHi);
    add(&r.count[t], _mm_cvtepu16_epi32(a.count));
    add(&r.count[t + 4], _mm_unpackhi_epi16(a.count, _mm_setzero_si128()));
}

// The likeness of the centre quads and the candidates at position t: the same answer whichever
// of the two is the centre. Greens always test the diagonal mean against the luma limit.
template <bool kRedBlue, bool kSignShift>
LG_SSE41 inline __m128i PairMask(const uint16_t (&r)[kStats][kRowLen], int32_t t, const sP1Centre& p, __m128i luma,
                                 __m128i channel, __m128i means)
{
    __m128i m = _mm_and_si128(Pass<kSignShift>(Load(&r[kSample][t]), p.s, channel),
                              Pass<kSignShift>(Load(&r[kLuma][t]), p.l, luma));
    m = _mm_and_si128(m, Pass<kSignShift>(Load(&r[kM1][t]), p.m1, means));
    m = _mm_and_si128(m, Pass<kSignShift>(Load(&r[kM2][t]), p.m2, means));
    if (!kRedBlue)
        m = _mm_and_si128(m, Pass<kSignShift>(Load(&r[kM3][t]), p.m3, luma));
    return m;
}

// Window rows: the row pair of the centre (dy 0) and the row pairs below, up to kMaxKernel - 2.
constexpr int32_t kPairRows = kMaxKernel / 2;

// Compares the centre quads only with quads to their right and in the rows below, and credits both
// sides when they are alike. What a centre is owed from above and from the left arrives through
// earlier or later calls with other centres. acc therefore has to start at zero, cover the
// window's groups on both sides and kernY lines, and be shared by all calls.
template <bool kSignShift>
LG_SSE41 void PairKernel(const sP1Args& a, const uint16_t* in, sPairVec* acc, int32_t accPitch, const sP1Limits& lim)
{
    const int32_t kx = a.kernX;
    const int32_t half = kx / 2;  // quads left of the centre group in a stat row
    const int32_t pitch = a.inPitch;
    const int32_t groups = kx / 8 + 1;
    const int32_t g0 = -kx / 16;
    const int32_t windowRows = a.kernY / 2;
    const __m128i luma = _mm_set1_epi16(int16_t(lim.luma));
    const __m128i channel = _mm_set1_epi16(int16_t(lim.channel));
    const __m128i means[4] = {_mm_set1_epi16(int16_t(lim.pattern)), _mm_set1_epi16(int16_t(lim.pattern2)),
                              _mm_set1_epi16(int16_t(lim.pattern2)), _mm_set1_epi16(int16_t(lim.pattern2))};
    // With sign shift the halved compare ignores bit 0, and this mask clears that bit in what a
    // partner is credited: 1001 becomes 1000. Without sign shift it changes nothing.
    const __m128i lowBit = _mm_set1_epi16(int16_t(kSignShift ? 0xFFFE : 0xFFFF));
    const __m128i lanes = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
    const __m128i all = _mm_set1_epi16(-1);
    const sEdgeValues ev;
    auto lineAt = [in, pitch](int32_t l) { return sLine{in + int64_t(l) * pitch}; };

    // One copy per thread, so parallel calls do not mix their sums. The contents outlive a call,
    // hence the clearing below.
    static thread_local sPairRow sums[kPairRows][4];
    for (int32_t r = 0; r < windowRows; ++r)
        for (sPairRow& row : sums[r]) {
            // Clearing groups x 8 entries is enough: the furthest position is kernX - 1, whose
            // eight lanes end at entry kernX + 6, inside the kernX + 8 entries cleared.
            std::memset(row.sum, 0, sizeof(uint32_t) * size_t(groups * 8));
            std::memset(row.count, 0, sizeof(uint32_t) * size_t(groups * 8));
        }
    sStatRows rows;
    sP1Centre c[4];
    sAcc own[4];  // what the centre quads receive themselves
    for (sAcc& x : own)
        AccInit(x);
    for (int32_t r = 0; r < windowRows; ++r) {
        const int32_t dy = 2 * r;
        const sLine up[3] = {lineAt(dy - 1), lineAt(dy), lineAt(dy + 1)};
        const sLine lo[3] = {lineAt(dy), lineAt(dy + 1), lineAt(dy + 2)};
        for (int32_t gi = 0; gi < groups; ++gi) {
            const int32_t g = g0 + gi;
            PutStats<kSignShift>(rows, 0, gi * 8, RedBlueStats(EvenNb(up, g, false, ev), false));
            PutStats<kSignShift>(rows, 1, gi * 8, GreenStats(OddNb(up, g, false, ev), true));
            PutStats<kSignShift>(rows, 2, gi * 8, GreenStats(EvenNb(lo, g, false, ev), true));
            PutStats<kSignShift>(rows, 3, gi * 8, RedBlueStats(OddNb(lo, g, false, ev), false));
        }
        // The centre group is part of the first row pair, so its statistics are taken from the
        // rows just built. This has to happen before the pair loop, and c then serves all later
        // rows. Each centre also accepts its own sample without a test, so its count is at least
        // 1.
        if (r == 0) {
            for (int32_t site = 0; site < 4; ++site) {
                const uint16_t(&st)[kStats][kRowLen] = rows.v[site];
                c[site] = sP1Centre{Load(&st[kRaw][half]), Load(&st[kSample][half]), Load(&st[kLuma][half]),
                                    Load(&st[kM1][half]),  Load(&st[kM2][half]),     Load(&st[kM3][half])};
                Accept(own[site], all, c[site].raw);
            }
        }
        // Same row pair: the quads d = 1 .. half - 1 to the right; rows below: d = -half .. half - 1.
        const int32_t dFrom = r == 0 ? 1 : -half;
        // With kernX 16, half is 8: d runs from 1 to 7 beside the centre and from -8 to 7 in the
        // rows below. Going left in the centre's own row would meet pairs that a call further left
        // already handles.
        for (int32_t d = dFrom; d < half; ++d) {
            const int32_t t = half + d;
            // Marks lanes whose partner lies in the centre group too: lane + d must be at most 7.
            // With d = 3, lanes 0 to 4 meet lanes 3 to 7; from d = 8 on there are none.
            const __m128i sameGroup = r == 0 ? _mm_cmplt_epi16(lanes, _mm_set1_epi16(int16_t(8 - d)))
                                             : _mm_setzero_si128();
            for (int32_t site = 0; site < 4; ++site) {
                const __m128i m = site == 0 || site == 3
                                      ? PairMask<true, kSignShift>(rows.v[site], t, c[site], luma, channel, means[site])
                                      : PairMask<false, kSignShift>(rows.v[site], t, c[site], luma, channel, means[site]);
                const __m128i b = Load(&rows.v[site][kRaw][t]);
                Accept(own[site], m, b);
                const __m128i aOut = _mm_and_si128(c[site].raw, lowBit);
                // The partner's share: the centre sample is added at the partner's own position,
                // under the same mask that credited the centre.
                AddAt(sums[r][site], t, m, _mm_blendv_epi8(aOut, c[site].raw, sameGroup));
                if (r == 0)
                    Accept(own[site], _mm_and_si128(m, sameGroup), _mm_and_si128(b, lowBit));
            }
        }
    }
    // Joins what the centres collected in registers to what they received as partners at entry
    // half, before the rows are written out.
    for (int32_t site = 0; site < 4; ++site)
        AddAcc(sums[0][site], half, own[site]);
    // Into the accumulator lines: rows r of sites 00 and 01 on line 2r, of sites 10 and 11 on 2r + 1.
    for (int32_t r = 0; r < windowRows; ++r)
        for (int32_t site = 0; site < 4; ++site) {
            // Each group on an accumulator line holds three vectors for the even columns, then
            // three for the odd ones: low sums, high sums, counts. site >> 1 picks the line and
            // site & 1 the half.
            sPairVec* line = acc + int64_t(2 * r + (site >> 1)) * accPitch + 3 * (site & 1);
            const sPairRow& row = sums[r][site];
            for (int32_t gi = 0; gi < groups; ++gi) {
                // g0 is negative, so vectors left of acc are written as well. This is a
                // read-add-write without locking, so two threads must not work on overlapping
                // accumulator lines.
                __m128i* v = reinterpret_cast<__m128i*>(line + kPairVecsPerGroup * (g0 + gi));
                auto at = [](const uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
                _mm_store_si128(v, _mm_add_epi32(_mm_load_si128(v), at(&row.sum[gi * 8])));
                _mm_store_si128(v + 1, _mm_add_epi32(_mm_load_si128(v + 1), at(&row.sum[gi * 8 + 4])));
                const __m128i n = _mm_packus_epi32(at(&row.count[gi * 8]), at(&row.count[gi * 8 + 4]));
                _mm_store_si128(v + 2, _mm_add_epi16(_mm_load_si128(v + 2), n));
            }
        }
}

// Averages one finished group of an accumulator line and writes it in plain column order. col must
// be a multiple of 16, and srcLine must be in group layout and aligned. A column with count 0
// keeps its source sample.
LG_SSE41 void Means(const sPairVec* accLine, const uint16_t* srcLine, int32_t col, uint16_t out[16])
{
    const __m128i* v = reinterpret_cast<const __m128i*>(accLine + int64_t(col / 16) * kPairVecsPerGroup);
    const sLine src{srcLine + col};
    const sAcc even{_mm_load_si128(v), _mm_load_si128(v + 1), _mm_load_si128(v + 2)};
    const sAcc odd{_mm_load_si128(v + 3), _mm_load_si128(v + 4), _mm_load_si128(v + 5)};
    const __m128i e = Mean(even, src.E(0));
    const __m128i o = Mean(odd, src.O(0));
    Store(out, _mm_unpacklo_epi16(e, o));
    Store(out + 8, _mm_unpackhi_epi16(e, o));
}

// Deinterleaves 16 samples: 8 even ones, then 8 odd ones.
LG_SSE41 inline void SplitGroup(const uint16_t* src, uint16_t* dst, bool clamp)
{
    const __m128i shuffle = _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 8));
    // The minimum is unsigned, so samples of 32768 and above become 32767 instead of being taken
    // for negative numbers.
    if (clamp) {
        a = _mm_min_epu16(a, _mm_set1_epi16(0x7FFF));
        b = _mm_min_epu16(b, _mm_set1_epi16(0x7FFF));
    }
    a = _mm_shuffle_epi8(a, shuffle);  // a0 a2 a4 a6 | a1 a3 a5 a7
    b = _mm_shuffle_epi8(b, shuffle);
    // Joins the even halves of both vectors, then the odd halves. These are aligned stores, so dst
    // must be 16-byte aligned; src need not be.
    _mm_store_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi64(a, b));
    _mm_store_si128(reinterpret_cast<__m128i*>(dst + 8), _mm_unpackhi_epi64(a, b));
}

// Copies w columns by n lines around column x into the tile, split into groups. Tile line i is
// source line i - c and tile column 0 is source column x - b. Only columns are checked against the
// image: the caller must make sure that lines -c to n - c - 1 exist.
LG_SSE41 uint16_t* FetchTile(const uint16_t* srcRow, int32_t stride, int32_t srcWidth, int32_t x, int32_t b,
                             int32_t c, int32_t w, int32_t n, int32_t kernX, bool clamp, uint16_t* tile)
{
    const int32_t first = x - b;
    for (int32_t i = 0; i < n; ++i) {
        const uint16_t* line = srcRow + int64_t(i - c) * stride;
        uint16_t* dst = tile + int64_t(i) * w;
        for (int32_t g = 0; 16 * g < w; ++g) {
            const int32_t col = first + 16 * g;
            // Fast path for groups fully inside both the source line and the tile width. A last
            // group cut short by w takes the slow path, yet SplitGroup still stores 16 samples.
            // The next line overwrites the excess, but after the last line the buffer needs room
            // for it.
            if (col >= 0 && col + 16 <= srcWidth && 16 * g + 16 <= w) {
                SplitGroup(line + col, dst + 16 * g, clamp);
                continue;
            }
            // A group that reaches outside the source line: read only inside it, fill with 0
            // so that no run depends on an earlier tile.
            alignas(16) uint16_t tmp[16] = {};
            for (int32_t k = 0; k < 16 && 16 * g + k < w; ++k)
                if (col + k >= 0 && col + k < srcWidth)
                    tmp[k] = line[col + k];
            SplitGroup(tmp, dst + 16 * g, clamp);
        }
    }
    return tile + int64_t(c) * w + kernX;
}

// Splits the samples in place, through tmp, because SplitGroup would otherwise overwrite input it
// has yet to read and needs an aligned target that data may not offer.
LG_SSE41 void Deinterleave(uint16_t* data, int32_t stride, int32_t rows, int32_t width, bool clamp)
{
    alignas(16) uint16_t tmp[16];
    auto group = [&](uint16_t* g) {
        SplitGroup(g, tmp, clamp);
        std::memcpy(g, tmp, sizeof(tmp));
    };
    // With such a stride every row starts on a group border, so the buffer can be handled as one
    // run: stride 64 and 4 rows make 16 groups. Samples between width and stride are rearranged
    // and clamped too.
    if (stride % 16 == 0) {
        const int64_t groups = int64_t(stride) * rows / 16;
        for (int64_t g = 0; g < groups; ++g)
            group(data + 16 * g);
        return;
    }
    for (int32_t y = 0; y < rows; ++y) {
        uint16_t* row = data + int64_t(y) * stride;
        int32_t g = 0;
        for (; 16 * g + 16 <= width; ++g)
            group(row + 16 * g);
        if (width % 16 != 0) {
            uint16_t* tail = row + 16 * g;
            uint16_t v[8];
            for (int32_t k = 0; k < 8; ++k)
                v[k] = clamp ? std::min<uint16_t>(tail[k], 0x7FFF) : tail[k];
            for (int32_t k = 0; k < 4; ++k) {
                tail[k] = v[2 * k];
                tail[4 + k] = uint16_t(v[2 * k + 1] | 0x7FFF);
            }
        }
    }
}

}  // namespace

void SimdDeinterleave(uint16_t* data, int32_t stride, int32_t rows, int32_t width, bool clamp)
{
    Deinterleave(data, stride, rows, width, clamp);
}

// Restores plain column order in a buffer whose stride is a multiple of 16, where the split ran
// over the whole buffer. Clamped values stay clamped. It uses no SSE4.1 instructions.
void SimdInterleave(uint16_t* data, int32_t stride, int32_t rows)
{
    const int64_t groups = int64_t(stride) * rows / 16;
    for (int64_t g = 0; g < groups; ++g) {
        uint16_t* p = data + 16 * g;
        uint16_t tmp[16];
        for (int32_t k = 0; k < 8; ++k) {
            // Lane k of the even half returns to column 2k and lane k of the odd half to column 2k
            // + 1, by way of tmp since source and target overlap.
            tmp[2 * k] = p[k];
            tmp[2 * k + 1] = p[8 + k];
        }
        std::memcpy(p, tmp, sizeof(tmp));
    }
}

// Gives each template instance an ordinary function name that the selection tables can point at.
// The flags follow the template's order: several row pairs, edge rules, sign shift, igp. The
// SIMDKernel names apply the edge rules; the SIMDImageKernel names read real neighbours
// throughout.
#define LG_P1(name, fourSite, edge, ss, igp)                                                     \
    void name(const sP1Args& a, const uint16_t* in, uint16_t* out, const sP1Limits& l)           \
    {                                                                                            \
        FirstPassKernel<fourSite, edge, ss, igp>(a, in, out, l);                                 \
    }
LG_P1(SIMDKernel_1D_SS_Igp, false, true, true, true)
LG_P1(SIMDKernel_1D_SS, false, true, true, false)
LG_P1(SIMDKernel_1D_Igp, false, true, false, true)
LG_P1(SIMDKernel_1D, false, true, false, false)
LG_P1(SIMDKernel_2D4_SS_Igp, true, true, true, true)
LG_P1(SIMDKernel_2D4_SS, true, true, true, false)
LG_P1(SIMDKernel_2D4_Igp, true, true, false, true)
LG_P1(SIMDKernel_2D4, true, true, false, false)
LG_P1(SIMDImageKernel_2D4_SS_Igp, true, false, true, true)
LG_P1(SIMDImageKernel_2D4_SS, true, false, true, false)
LG_P1(SIMDImageKernel_2D4_Igp, true, false, false, true)
LG_P1(SIMDImageKernel_2D4, true, false, false, false)
#undef LG_P1

#define LG_P2(name, twoDim, half, linear)                                                        \
    void name(const sP2Params& a, const uint16_t* tile, uint16_t* scratch, const uint16_t* row)  \
    {                                                                                            \
        SecondPassKernel<twoDim, half, linear>(a, tile, scratch, row);                           \
    }
LG_P2(SIMDKernelP2_1D_SS, false, true, false)
LG_P2(SIMDKernelP2_2D_SS, true, true, false)
LG_P2(SIMDKernelP2_1D, false, false, false)
LG_P2(SIMDKernelP2_2D, true, false, false)
LG_P2(SIMDKernelP2_Lin, true, true, true)
#undef LG_P2

tP1Kernel SelectTileKernel(bool signShift, bool igp, bool oneLine)
{
    // Indexed by the flags as bits: oneLine 4, signShift 2, igp 1. One line with sign shift and
    // without igp gives 6, SIMDKernel_1D_SS. The table order and the index formula must change
    // together.
    static const tP1Kernel table[8] = {SIMDKernel_2D4,        SIMDKernel_2D4_Igp, SIMDKernel_2D4_SS,
                                       SIMDKernel_2D4_SS_Igp, SIMDKernel_1D,      SIMDKernel_1D_Igp,
                                       SIMDKernel_1D_SS,      SIMDKernel_1D_SS_Igp};
    return table[(oneLine ? 4 : 0) + (signShift ? 2 : 0) + (igp ? 1 : 0)];
}

// Same bit order as SelectTileKernel, without a one-line form.
tP1Kernel SelectImageKernel(bool signShift, bool igp)
{
    static const tP1Kernel table[4] = {SIMDImageKernel_2D4, SIMDImageKernel_2D4_Igp, SIMDImageKernel_2D4_SS,
                                       SIMDImageKernel_2D4_SS_Igp};
    return table[(signShift ? 2 : 0) + (igp ? 1 : 0)];
}

void SIMD2PassKernel_SS(const sP1Args& a, const uint16_t* in, sPairVec* acc, int32_t accPitch, const sP1Limits& l)
{
    PairKernel<true>(a, in, acc, accPitch, l);
}

void SIMD2PassKernel(const sP1Args& a, const uint16_t* in, sPairVec* acc, int32_t accPitch, const sP1Limits& l)
{
    PairKernel<false>(a, in, acc, accPitch, l);
}

// Runs the pair kernel along one row from *col up to endCol and leaves *col at the first column
// not done, which may lie beyond endCol. Accumulators take 6 vectors per 16 columns, hence col x 3
// / 8: column 32 starts at vector 12. *col should be a multiple of 16.
void SIMD2PassRow(bool signShift, const sP1Args& a, int32_t endCol, const uint16_t* srcLine, int32_t* col,
                  sPairVec* accLine, int32_t accPitch, const sP1Limits& lim)
{
    const tPairKernel kernel = signShift ? SIMD2PassKernel_SS : SIMD2PassKernel;
    if (VectorWidth() >= 512) {
        // Four groups a call while the wide kernel reads no further right than the narrow
        // kernel's last call of the row (at endCol - 16 or later) does.
        const tPairKernel wide = signShift ? SIMDWide2PassKernel_SS : SIMDWide2PassKernel;
        // With kernX 16 the reaches are 176 and 24. For endCol 256 the wide kernel then runs at
        // columns 0 and 64; at 128 it would reach 304, past the allowed 280, so eight narrow calls
        // finish the row. The col + 48 test makes sure that all four groups start before endCol.
        const int32_t wideReach = 64 * ((a.kernX / 8 + 7) / 4 + 1) - a.kernX;
        const int32_t narrowReach = a.kernX + 8;
        for (; *col + 48 < endCol && *col + wideReach <= endCol + narrowReach; *col += 64)
            wide(a, srcLine + *col, accLine + int64_t(*col) * 3 / 8, accPitch, lim);
    }
    for (; *col < endCol; *col += 16)
        kernel(a, srcLine + *col, accLine + int64_t(*col) * 3 / 8, accPitch, lim);
}

void PairMeans(const sPairVec* accLine, const uint16_t* srcLine, int32_t col, uint16_t out[16])
{
    Means(accLine, srcLine, col, out);
}

namespace {

// The vector and the lane of a column's accumulators.
const sPairVec& PairVec(const sPairVec* accLine, int32_t col, int32_t part)
{
    // part 0 and 1 are the low and high sums and part 2 the counts; odd columns sit three vectors
    // further on.
    return accLine[int64_t(col / 16) * kPairVecsPerGroup + 3 * (col & 1) + part];
}

}  // namespace

uint32_t PairSum(const sPairVec* accLine, int32_t col)
{
    // q is the quad's lane within its group. Column 29 lies in group 1, odd half, with q = 6, so
    // its sum is word 2 of the high-sum vector.
    const int32_t q = (col % 16) / 2;
    return PairVec(accLine, col, q / 4).w[q % 4];
}

uint16_t PairCount(const sPairVec* accLine, int32_t col)
{
    // The count vector holds eight 16-bit lanes although w is declared with wider words, so it is
    // copied out before it is indexed by quad.
    uint16_t counts[8];
    std::memcpy(counts, PairVec(accLine, col, 2).w, sizeof(counts));
    return counts[(col % 16) / 2];
}

// Without the square root the linear kernel is used and the other flags have no effect. The
// one-line kernels need igp and twoByOneDim together; either one alone gives the two-dimensional
// form.
tP2Kernel DispatchKernelsP2(bool useSqrt, bool igp, bool /*useSumLuma*/, bool signShift, bool twoByOneDim)
{
    if (!useSqrt)
        return SIMDKernelP2_Lin;
    const bool oneLine = igp && twoByOneDim;
    if (signShift)
        return oneLine ? SIMDKernelP2_1D_SS : SIMDKernelP2_2D_SS;
    return oneLine ? SIMDKernelP2_1D : SIMDKernelP2_2D;
}

uint16_t* SIMDFetchTile(const uint16_t* srcRow, int32_t stride, int32_t srcWidth, int32_t x, int32_t b, int32_t c,
                        int32_t w, int32_t n, int32_t kernX, bool clamp, uint16_t* tile)
{
    return FetchTile(srcRow, stride, srcWidth, x, b, c, w, n, kernX, clamp, tile);
}

}  // namespace BayerNrSimd
