// The decisions of the thin-line colour filter (DoHVColorFilter) in AVX-512: eight pixels of a
// row go together, one to a 64-bit double lane. A pixel's direction codes, chroma and own
// samples are the same for the whole sweep until the pixel itself is decided (the filter
// rewrites only red, green and blue of the pixel it decides and of the one before it on the
// line, and the chroma is taken once), so a row's decisions may all be taken before any of
// its corrections is written; the caller then writes them in column order. The vote sums
// are exact integers; every double operation is the plain code's, in its order (a half
// taken as a product, which is the quotient exactly: both round the same real number; the
// means' sums of the filter's own chroma, which are exact, in another order), and this file
// is compiled without contraction, so that no product and sum are merged; a quotient only
// compared with a limit is decided without the divider where it lies clearly apart from the
// limit (Dcb::QuotientCompare), which gives the compare's own lanes. The
// last lanes of a row are masked, their loads as well: nothing outside the row's pixels
// and their neighbours is read. Callers reach this file only through
// Dcb::CandidateVectorWidth.

#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"
#include "processing/demosaic_dcb/DcbLanes512.h"
#include "processing/demosaic_dcb/DcbQuotients512.h"

#define LG_DCB512 __attribute__((target("avx2,avx512f,avx512bw,avx512dq")))

namespace {

// Eight pixels of a row from pixel q (column col) of the image, and the rows' chroma as
// planes of floats: planes[3 (dy + 2) + i] is part i (red, blue chroma, n) of the row dy
// from the pixels' row, plus dy0, indexed by column. The chroma is floats, so the planes
// hold it as it is, in half the bytes of doubles (the rows' planes and mean tables then
// stay in the core's cache); each load converts it to the same doubles, exactly.
struct sRun {
    const uint16_t* image;
    const float* const* planes;
    int64_t q;
    int32_t col;
    int32_t dy0;
    int32_t count;
    __mmask8 m;
};

struct sChroma {
    __m512d r, b, n;
};

// Float j of each of eight pixels' three (lo: the first sixteen floats, hi the next eight).
LG_DCB512 inline __m256 Part(__m512 lo, __m512 hi, int j)
{
    const __m512i index =
        _mm512_add_epi32(_mm512_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21, 0, 0, 0, 0, 0, 0, 0, 0), _mm512_set1_epi32(j));
    return _mm512_castps512_ps256(_mm512_permutex2var_ps(lo, index, hi));
}

LG_DCB512 inline __m512d Plane(const sRun& s, int dy, int dx, int part)
{
    const __m512 v = _mm512_maskz_loadu_ps(__mmask16(s.m), s.planes[3 * (s.dy0 + dy + 2) + part] + s.col + dx);
    return _mm512_cvtps_pd(_mm512_castps512_ps256(v));
}

// The chroma of the pixels dy rows and dx columns away, as doubles (exact).
LG_DCB512 inline sChroma Chroma(const sRun& s, int dy, int dx)
{
    return {Plane(s, dy, dx, 0), Plane(s, dy, dx, 1), Plane(s, dy, dx, 2)};
}

LG_DCB512 inline __m512d N(const sRun& s, int dy, int dx) { return Plane(s, dy, dx, 2); }

// A row of the chroma (3 floats a pixel, `width` pixels from `from`) into three planes of
// floats, 8 entries more each.
LG_DCB512 void FillPlanes(const float* from, int32_t width, float* const* planes)
{
    for (int32_t x = 0; x < width; x += 8) {
        const int32_t count = std::min(8, width - x);
        const float* at = from + int64_t(x) * 3;
        const __m512 lo = _mm512_maskz_loadu_ps(Dcb::FirstLanes16(3 * count), at);
        const __m512 hi = _mm512_maskz_loadu_ps(Dcb::FirstLanes16(3 * count - 16), at + 16);
        for (int i = 0; i < 3; ++i)
            _mm256_storeu_ps(planes[i] + x, Part(lo, hi, i));
    }
}

LG_DCB512 inline __m512d Double(__m512i x) { return _mm512_cvtepi64_pd(x); }

LG_DCB512 inline __mmask8 Less(__m512d a, __m512d b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
LG_DCB512 inline __mmask8 LessEq(__m512d a, __m512d b) { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }

LG_DCB512 inline __m512d Abs(__m512d x) { return _mm512_abs_pd(x); }

// Between of the plain code: v >= std::min(a, b) && v <= std::max(a, b). std::min(a, b) is
// b < a ? b : a, which is vminpd(b, a); std::max(a, b) is a < b ? b : a, vmaxpd(b, a).
LG_DCB512 inline __mmask8 Between(__m512d v, __m512d a, __m512d b)
{
    return LessEq(_mm512_min_pd(b, a), v) & LessEq(v, _mm512_max_pd(b, a));
}

struct sPair {
    __m512d r, b;
};

struct sSettings {
    __m512d tolC, tol1, tol2;
};

// Mean of the plain code along one direction (vertical: down the column; the pixel j along the
// line and k across it at offset j * w + k, else k * w + j): 0 plus the values in order, over
// their count (a whole number, so that the quotients need no divider).
template <bool kVertical>
LG_DCB512 inline sPair Mean(const sRun& s, int from, int to, int k)
{
    __m512d r = _mm512_setzero_pd();
    __m512d b = _mm512_setzero_pd();
    for (int j = from; j <= to; ++j) {
        const sChroma v = kVertical ? Chroma(s, j, k) : Chroma(s, k, j);
        r = _mm512_add_pd(r, v.r);
        b = _mm512_add_pd(b, v.b);
    }
    const double n = double(to - from + 1);
    return {Dcb::WholeDivisorQuotient(r, n, 1 / n), Dcb::WholeDivisorQuotient(b, n, 1 / n)};
}

// The five- and three-value means of eight line positions (r, b each) from a table.
struct sMeans {
    const double* at[4];  // red and blue of five, red and blue of three

    LG_DCB512 sPair Five(int32_t x) const { return {_mm512_loadu_pd(at[0] + x), _mm512_loadu_pd(at[1] + x)}; }
    LG_DCB512 sPair Three(int32_t x) const { return {_mm512_loadu_pd(at[2] + x), _mm512_loadu_pd(at[3] + x)}; }
};

struct sInputs {
    sPair a, b, m, a3, b3;
    sChroma before, after;
};

LG_DCB512 inline sPair Blend(__mmask8 m, const sPair& x, const sPair& y)
{
    return {_mm512_mask_mov_pd(x.r, m, y.r), _mm512_mask_mov_pd(x.b, m, y.b)};
}

LG_DCB512 inline sChroma Blend(__mmask8 m, const sChroma& x, const sChroma& y)
{
    return {_mm512_mask_mov_pd(x.r, m, y.r), _mm512_mask_mov_pd(x.b, m, y.b), _mm512_mask_mov_pd(x.n, m, y.n)};
}

// The decisions of the lanes `lanes` along one direction (the pixel j along the line and k
// across it at offset j * along + k * across).
template <bool kVertical>
struct sLine {
    const sRun& s;
    const Dcb::sHVSettings& set;
    // The means of the lines across: vertical, one table of the columns, the first lane's
    // left column at entry x; else the tables of the rows above, at and below, at entry x.
    const sMeans* tables;
    int32_t x;

    LG_DCB512 sChroma At(int j, int k) const { return kVertical ? Chroma(s, j, k) : Chroma(s, k, j); }
    LG_DCB512 __m512d NAt(int j, int k) const { return kVertical ? N(s, j, k) : N(s, k, j); }

    // The profile test; the dark side's quotients only for lanes the bright side turns down.
    // A vote mask of this direction's code comes in (no lane of the other's).
    LG_DCB512 __mmask8 Profile(__mmask8 lanes) const
    {
        __mmask8 bright = lanes;
        for (int j = -2; j <= 2; ++j) {
            const __m512d n0 = NAt(j, 0);
            const __m512d a = NAt(j, -1);
            const __m512d b = NAt(j, 1);
            const __m512d times = _mm512_mul_pd(_mm512_set1_pd(Tolerance(j)), n0);
            if (j >= -1 && j <= 1)
                bright &= Less(a, times) & Less(b, times);
            else
                bright &= LessEq(a, times) | LessEq(b, times);
        }
        __mmask8 dark = lanes & __mmask8(~bright);
        for (int j = -2; j <= 2 && dark != 0; ++j) {
            const __m512d n0 = NAt(j, 0);
            const __m512d a = NAt(j, -1);
            const __m512d b = NAt(j, 1);
            const __m512d tolerance = _mm512_set1_pd(Tolerance(j));
            if (j >= -1 && j <= 1) {
                dark = Dcb::QuotientCompare<_CMP_LT_OQ>(dark, n0, tolerance, a);
                dark = Dcb::QuotientCompare<_CMP_LT_OQ>(dark, n0, tolerance, b);
            } else {
                dark = Dcb::QuotientCompare<_CMP_LE_OQ>(dark, n0, tolerance, a) |
                       Dcb::QuotientCompare<_CMP_LE_OQ>(dark, n0, tolerance, b);
            }
        }
        return bright | dark;
    }

    double Tolerance(int j) const { return j == 0 ? set.tolC : j == -1 || j == 1 ? set.tol1 : set.tol2; }

    // What the candidate test reads along this line: the side lines' means of five (a, b)
    // and three (a3, b3), the own line's mean of five (m), the pixels beside.
    LG_DCB512 sInputs Inputs() const
    {
        if constexpr (kVertical)
            return {tables[0].Five(x), tables[0].Five(x + 2), tables[0].Five(x + 1), tables[0].Three(x),
                    tables[0].Three(x + 2), At(0, -1), At(0, 1)};
        else
            return {tables[0].Five(x), tables[2].Five(x), tables[1].Five(x), tables[0].Three(x), tables[2].Three(x),
                    At(0, -1), At(0, 1)};
    }
};

// TowardOwn: target * own < 0 ? (target + own) / 2 : target.
LG_DCB512 inline __m512d TowardOwn(__m512d target, __m512d own)
{
    const __mmask8 opposite = Less(_mm512_mul_pd(target, own), _mm512_setzero_pd());
    return _mm512_mask_mov_pd(target, opposite, _mm512_mul_pd(_mm512_add_pd(target, own), _mm512_set1_pd(0.5)));
}

// Spread then the limit std::max(static, factor * spread): StdDev(3, a + b + c,
// a a + b b + c c), 0 where the variance is negative; std::max(x, y) is vmaxpd(y, x).
LG_DCB512 inline __m512d Limit(const Dcb::sHVSettings& set, __m512d a, __m512d b, __m512d c)
{
    const __m512d sum = _mm512_add_pd(_mm512_add_pd(a, b), c);
    const __m512d squares =
        _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(a, a), _mm512_mul_pd(b, b)), _mm512_mul_pd(c, c));
    const __m512d mean = Dcb::Third(sum);
    const __m512d var = _mm512_sub_pd(Dcb::Third(squares), _mm512_mul_pd(mean, mean));
    const __m512d sd = _mm512_mask_mov_pd(_mm512_sqrt_pd(var), Less(var, _mm512_setzero_pd()), _mm512_setzero_pd());
    return _mm512_max_pd(_mm512_mul_pd(_mm512_set1_pd(set.sdFact), sd), _mm512_set1_pd(set.maxCorrStatic));
}

// The tests of the plain code's Candidate for one vector of lanes (of either direction, in:
// what each reads along its own), each a mask of the lanes it turns down or lets pass. The
// plain code counts the new-colour, colour-play and pink-green failures of every lane past the
// betweenness test; where no count is wanted, the same tests are taken in another order, the
// ones that turn most lanes down for the least work first, each only while some lane is left.
// Every test is a pure function of its lane's values, so that the lanes let through are the
// same in either order.
struct sCandidate {
    const sRun& s;
    const Dcb::sHVSettings& set;
    const sInputs& in;
    sPair own;
    __m512d n;
    sPair t;         // the targets (after Targets)
    __m512d dn;      // the luminance step toward the closer side (after Closer)
    sPair k;         // that side's mean of three
    __m512d red, green, blue;

    LG_DCB512 void Targets()
    {
        const __m512d half = _mm512_set1_pd(0.5);
        t = {TowardOwn(_mm512_mul_pd(_mm512_add_pd(in.a.r, in.b.r), half), own.r),
             TowardOwn(_mm512_mul_pd(_mm512_add_pd(in.a.b, in.b.b), half), own.b)};
    }

    LG_DCB512 void Closer()
    {
        const __m512d dLeft = Abs(_mm512_sub_pd(in.before.n, n));
        const __m512d dRight = Abs(_mm512_sub_pd(in.after.n, n));
        const __mmask8 leftCloser = Less(dLeft, dRight);
        k = {_mm512_mask_mov_pd(in.b3.r, leftCloser, in.a3.r), _mm512_mask_mov_pd(in.b3.b, leftCloser, in.a3.b)};
        dn = _mm512_mask_mov_pd(dRight, leftCloser, dLeft);
    }

    LG_DCB512 void Samples()
    {
        const __m512i px = _mm512_maskz_loadu_epi64(s.m, s.image + s.q * 4);
        const __m512i word = _mm512_set1_epi64(0xFFFF);
        red = Double(_mm512_and_si512(px, word));
        green = Double(_mm512_and_si512(_mm512_srli_epi64(px, 16), word));
        blue = Double(_mm512_and_si512(_mm512_srli_epi64(px, 32), word));
    }

    // Turned down: a new red, a new blue (after Targets and Closer).
    LG_DCB512 void NewColour(__mmask8 lanes, __mmask8& newRed, __mmask8& newBlue) const
    {
        const __m512d q = _mm512_sub_pd(Abs(_mm512_mul_pd(_mm512_sub_pd(t.b, k.b), _mm512_sub_pd(t.r, k.r))),
                                        Abs(_mm512_mul_pd(_mm512_sub_pd(own.b, k.b), _mm512_sub_pd(own.r, k.r))));
        const __mmask8 farQ = Less(_mm512_set1_pd(set.maxNewColorDiff), q);
        newRed = __mmask8(~Between(t.r, in.a3.r, in.b3.r)) & farQ & lanes;
        newBlue = __mmask8(~Between(t.b, in.a3.b, in.b3.b)) & farQ & lanes;
    }

    // Turned down: colour play along the line.
    LG_DCB512 __mmask8 ColourPlay(__mmask8 lanes) const
    {
        const sPair& a = in.a;
        const sPair& b = in.b;
        const sPair& m = in.m;
        const __m512d lim = _mm512_set1_pd(set.prodCDiffLim);
        return LessEq(lim, _mm512_mul_pd(_mm512_sub_pd(a.r, m.r), _mm512_sub_pd(m.r, b.r))) &
               LessEq(lim, _mm512_mul_pd(_mm512_sub_pd(a.b, m.b), _mm512_sub_pd(m.b, b.b))) & lanes;
    }

    // Turned down: pink or green artefacts (after Samples).
    LG_DCB512 __mmask8 PinkGreen(__mmask8 lanes) const
    {
        const __m512d one = _mm512_set1_pd(1);
        const __m512d redBlue = _mm512_add_pd(red, blue);
        const __m512d twoGreen = _mm512_mul_pd(_mm512_set1_pd(2), green);
        const __mmask8 pink = Dcb::QuotientCompare<_CMP_LE_OQ>(lanes, redBlue, _mm512_add_pd(twoGreen, one),
                                                               _mm512_set1_pd(set.pinkRatio));
        return Dcb::QuotientCompare<_CMP_LE_OQ>(pink, twoGreen, _mm512_add_pd(redBlue, one),
                                                _mm512_set1_pd(set.greenRatio));
    }

    // Let through: the targets' chroma below the own (after Targets).
    LG_DCB512 __mmask8 Smaller() const
    {
        return Less(_mm512_add_pd(_mm512_mul_pd(t.r, t.r), _mm512_mul_pd(t.b, t.b)),
                    _mm512_add_pd(_mm512_mul_pd(own.r, own.r), _mm512_mul_pd(own.b, own.b)));
    }

    // Let through: a luminance step large enough (after Closer).
    LG_DCB512 __mmask8 Step(__mmask8 lanes) const
    {
        return Dcb::QuotientCompare<_CMP_GT_OQ>(lanes, dn, _mm512_add_pd(n, _mm512_set1_pd(1)),
                                                _mm512_set1_pd(set.lumFact));
    }

    // Let through: the luminance kept (after Targets and Samples).
    LG_DCB512 __mmask8 Luminance(__mmask8 lanes) const
    {
        const __m512d scale = set.relative ? n : _mm512_set1_pd(1);
        const __m512d twoGreen = _mm512_mul_pd(_mm512_set1_pd(2), green);
        const __m512d newSum = _mm512_add_pd(twoGreen, _mm512_mul_pd(_mm512_add_pd(t.r, t.b), scale));
        const __m512d n1 = _mm512_add_pd(n, _mm512_set1_pd(1));
        return Dcb::QuotientCompare<_CMP_LT_OQ>(lanes, Abs(_mm512_sub_pd(newSum, _mm512_add_pd(red, blue))), n1,
                                                _mm512_set1_pd(set.maxLumaCorr));
    }

    // Let through: each correction within its limit (after Targets).
    LG_DCB512 __mmask8 Limits() const
    {
        const __m512d limR = Limit(set, in.before.r, own.r, in.after.r);
        const __m512d limB = Limit(set, in.before.b, own.b, in.after.b);
        return Less(Abs(_mm512_sub_pd(t.r, own.r)), limR) & Less(Abs(_mm512_sub_pd(t.b, own.b)), limB);
    }
};

// Candidate of the plain code for the lanes `lanes`: returns the lanes to correct, their
// targets into t; with kCounted, the failure counts into counts.
template <bool kCounted>
LG_DCB512 __mmask8 Candidate(const sRun& s, const Dcb::sHVSettings& set, __mmask8 lanes, const sInputs& in, sPair& t,
                             int* counts)
{
    const sChroma centre = Chroma(s, 0, 0);
    sCandidate c{s, set, in, {centre.r, centre.b}, centre.n, {}, {}, {}, {}, {}, {}};
    const auto between = [&]() LG_DCB512 {
        return __mmask8(~(Between(c.own.r, in.a.r, in.b.r) & Between(c.own.b, in.a.b, in.b.b)));
    };
    __mmask8 correct = lanes;
    if constexpr (kCounted) {
        lanes &= between();
        if (lanes == 0)
            return 0;
        c.Targets();
        c.Closer();
        c.Samples();
        t = c.t;
        correct = lanes;
        __mmask8 newRed = 0;
        __mmask8 newBlue = 0;
        c.NewColour(lanes, newRed, newBlue);
        const __mmask8 colourPlay = c.ColourPlay(lanes);
        const __mmask8 pinkGreen = c.PinkGreen(lanes);
        counts[0] += __builtin_popcount(newRed) + __builtin_popcount(newBlue);
        counts[1] += __builtin_popcount(colourPlay);
        counts[2] += __builtin_popcount(pinkGreen);
        // The limits' quotients and roots are taken only while a lane may still be corrected.
        correct &= __mmask8(~(newRed | newBlue | colourPlay | pinkGreen)) & c.Smaller();
        if (correct == 0)
            return 0;
        correct = c.Step(correct);
        if (correct == 0)
            return 0;
        correct = c.Luminance(correct);
    } else {
        // The luminance test first: it needs only the targets and the pixel's own samples, and
        // it turns down most lanes of a sweep over images far from grey.
        c.Targets();
        c.Samples();
        t = c.t;
        correct = c.Luminance(correct);
        if (correct == 0)
            return 0;
        correct &= between();
        if (correct == 0)
            return 0;
        c.Closer();
        correct = c.Step(correct);
        if (correct == 0)
            return 0;
        correct &= c.Smaller();
        if (correct == 0)
            return 0;
        __mmask8 newRed = 0;
        __mmask8 newBlue = 0;
        c.NewColour(correct, newRed, newBlue);
        correct &= __mmask8(~(newRed | newBlue | c.ColourPlay(correct) | c.PinkGreen(correct)));
    }
    if (correct == 0)
        return 0;
    return correct & c.Limits();
}

// Rows r - 2 .. r + 2 of a ring of five (row y in slot y % 5, held[slot] the row a slot
// holds): visit(y, slot, fill) for each, fill where the slot is to be made for row y.
template <class Visit>
inline void FiveRows(int64_t r, int64_t (&held)[5], const Visit& visit)
{
    for (int64_t y = r - 2; y <= r + 2; ++y) {
        const int slot = int(y % 5);
        visit(y, slot, held[slot] != y);
        held[slot] = y;
    }
}

// The direction codes of the w pixels of a row of the work image.
LG_DCB512 void WordRow(const uint16_t* image, int32_t w, uint16_t* to)
{
    for (int32_t x = 0; x < w; x += 8) {
        const __mmask8 m = Dcb::FirstLanes8(w - x);
        const __m512i px = _mm512_maskz_loadu_epi64(m, image + int64_t(x) * 4);
        _mm512_mask_cvtepi64_storeu_epi16(to + x, m, _mm512_srli_epi64(px, 48));
    }
}

// The plain code's vote test (Agrees) of the n pixels from column col of a row, sixteen to a
// vector, the codes of the rows two above to two below in words[0 .. 4] (column x at entry x,
// the codes of the pixels and of two columns either side of them, then at least sixteen more
// entries, which only lanes past the pixels read). Bit k of votes[2 j] is pixel 16 j + k's
// test along the column (its code 1), of votes[2 j + 1] its test along the row (its code 0);
// lanes past the pixels are clear. The codes are 16-bit and the sums of at most eleven of them whole numbers below
// 2^20, exact in any order in 32-bit lanes, so each test is the plain one.
LG_DCB512 void Votes(const uint16_t* const* words, int32_t col, int32_t n, const Dcb::sHVSettings& set,
                     uint16_t* votes)
{
    const auto splat = [&](int32_t v) LG_DCB512 { return _mm512_set1_epi32(v); };
    for (int32_t i = 0; i < n; i += 16) {
        // The code dy rows and dx columns from each of the sixteen pixels.
        const auto at = [&](int dy, int dx) LG_DCB512 {
            return _mm512_cvtepu16_epi32(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words[dy + 2] + col + i + dx)));
        };
        const auto add = [&](__m512i a, __m512i b) LG_DCB512 { return _mm512_add_epi32(a, b); };
        const __m512i centre = at(0, 0);
        const __m512i left = at(0, -1), right = at(0, 1);
        const __m512i up = at(-1, 0), down = at(1, 0);
        const __m512i corners = add(add(at(-1, -1), at(-1, 1)), add(at(1, -1), at(1, 1)));
        const __mmask16 m = Dcb::FirstLanes16(n - i);
        // Along the column: the line is the column, the pixels beside it those left and right.
        const __m512i line3 = add(add(up, centre), down);
        const __m512i line5 = add(line3, add(at(-2, 0), at(2, 0)));
        const __m512i beside = add(corners, add(left, right));
        const __mmask16 vertical =
            _mm512_mask_cmpeq_epi32_mask(m, centre, splat(1)) &
            (_mm512_cmpgt_epi32_mask(line3, splat(set.sumVCenterMin)) |
             _mm512_cmpge_epi32_mask(line5, splat(set.sumV5Min))) &
            (_mm512_cmpgt_epi32_mask(beside, splat(set.sumVMin)) |
             _mm512_cmpgt_epi32_mask(add(beside, line5), splat(set.totVMin)));
        // Along the row: the line is the row, the pixels beside it those above and below.
        const __m512i row3 = add(add(left, centre), right);
        const __m512i row5 = add(row3, add(at(0, -2), at(0, 2)));
        const __m512i across = add(corners, add(up, down));
        const int32_t* lim = set.voteLimit;
        const __mmask16 horizontal =
            _mm512_mask_cmpeq_epi32_mask(m, centre, _mm512_setzero_si512()) &
            (_mm512_cmplt_epi32_mask(row3, splat(lim[2])) | _mm512_cmple_epi32_mask(row5, splat(lim[3]))) &
            (_mm512_cmplt_epi32_mask(across, splat(lim[0])) | _mm512_cmplt_epi32_mask(add(across, row5), splat(lim[1])));
        votes[2 * (i / 16)] = vertical;
        votes[2 * (i / 16) + 1] = horizontal;
    }
}

}  // namespace

// Entries 8 j .. 8 j + 7 of a mean table: vertical, of the columns from the one left of the
// row's first pixel p (every column of the row's pixels and their neighbours, n + 2); else of
// row p's pixels (n), p moved to the table's row.
template <bool kVertical, bool kOwnChroma>
LG_DCB512 inline __attribute__((always_inline)) void FillMeans(const float* const* planes, int32_t col, int32_t dy,
                                                               int32_t n, int32_t j, double* const* at)
{
    const int32_t count = std::min(8, (kVertical ? n + 2 : n) - 8 * j);
    const sRun s{nullptr, planes, 0, (kVertical ? col - 1 : col) + 8 * j, dy, count, Dcb::FirstLanes8(count)};
    sPair five;
    sPair three;
    if constexpr (kOwnChroma) {
        // The filter's own chroma (HVChroma512) is a whole number below 2^17 or, relative, a
        // float of magnitude 2^-18 .. 1 (at least 1 over n, n below 2^18) and so a multiple of
        // 2^-41, or +0 (never -0: the difference of two equal samples). Sums of up to 2^11
        // such values are exact, so the plain code's sums (0, then the values in order) are
        // these in any order, a zero one +0; and every sum is +0 or of magnitude 2^-41 ..
        // 2^20, which the quotients' two steps take without a check.
        __m512d r[5];
        __m512d b[5];
        for (int i = 0; i < 5; ++i) {
            r[i] = kVertical ? Plane(s, i - 2, 0, 0) : Plane(s, 0, i - 2, 0);
            b[i] = kVertical ? Plane(s, i - 2, 0, 1) : Plane(s, 0, i - 2, 1);
        }
        const sPair sum3{_mm512_add_pd(_mm512_add_pd(r[1], r[2]), r[3]), _mm512_add_pd(_mm512_add_pd(b[1], b[2]), b[3])};
        const sPair sum5{_mm512_add_pd(_mm512_add_pd(sum3.r, r[0]), r[4]),
                         _mm512_add_pd(_mm512_add_pd(sum3.b, b[0]), b[4])};
        const __m512d fifth = _mm512_set1_pd(1.0 / 5);
        const __m512d third = _mm512_set1_pd(1.0 / 3);
        const __m512d five5 = _mm512_set1_pd(5);
        const __m512d three3 = _mm512_set1_pd(3);
        five = {Dcb::WholeDivisorQuotientInRange(sum5.r, five5, fifth),
                Dcb::WholeDivisorQuotientInRange(sum5.b, five5, fifth)};
        three = {Dcb::WholeDivisorQuotientInRange(sum3.r, three3, third),
                 Dcb::WholeDivisorQuotientInRange(sum3.b, three3, third)};
    } else {
        five = Mean<kVertical>(s, -2, 2, 0);
        three = Mean<kVertical>(s, -1, 1, 0);
    }
    _mm512_storeu_pd(at[0] + 8 * j, five.r);
    _mm512_storeu_pd(at[1] + 8 * j, five.b);
    _mm512_storeu_pd(at[2] + 8 * j, three.r);
    _mm512_storeu_pd(at[3] + 8 * j, three.b);
}

// Blocks from .. to - 1 of a mean table (FillMeans), in one loop.
template <bool kVertical>
LG_DCB512 void FillMeanBlocks(const float* const* planes, int32_t col, int32_t dy, int32_t n, int32_t from,
                              int32_t to, bool ownChroma, double* const* at)
{
    if (ownChroma) {
        for (int32_t j = from; j < to; ++j)
            FillMeans<kVertical, true>(planes, col, dy, n, j, at);
    } else {
        for (int32_t j = from; j < to; ++j)
            FillMeans<kVertical, false>(planes, col, dy, n, j, at);
    }
}

// The last pixel of a row with a vote along the column (kind 0) or the row (kind 1) in its
// vote masks (Votes), or -1.
inline int32_t LastVote(const std::vector<uint16_t>& votes, int kind)
{
    for (size_t e = votes.size() / 2; e-- > 0;) {
        const uint32_t m = votes[2 * e + size_t(kind)];
        if (m != 0)
            return int32_t(16 * e) + 31 - __builtin_clz(m);
    }
    return -1;
}

LG_DCB512 int32_t Dcb::HVColorFilterRow512(const uint16_t* image, float* chroma, int32_t w, int64_t p,
                                           int32_t n, const sHVSettings& set, sHVMeanRows& rows, uint8_t* marks,
                                           sHVCorrection* corrections, int* counts)
{
    int32_t found = 0;
    // Tables 0 .. 2: the rows' means of five and three along the row (row y in table y % 3),
    // table 3 the columns' means down the column about this row. The chroma does not change
    // during the sweep, so a table stays right for its row; each is filled in blocks of
    // eight entries, once a row, as far as its votes reach.
    const int64_t stride = int64_t(n) + 16;
    if (rows.values.size() < size_t(16 * stride))
        rows.values.assign(size_t(16 * stride), 0.0);
    const int64_t r = p / w;
    double* at[4][4];
    sMeans means[4];
    for (int t = 0; t < 4; ++t) {
        for (int a = 0; a < 4; ++a) {
            at[t][a] = rows.values.data() + (4 * t + a) * stride;
            means[t].at[a] = at[t][a];
        }
        const int64_t row = t == 3 ? r : r - 1 + ((t - (r - 1)) % 3 + 3) % 3;
        if (rows.rows[t] != row) {
            rows.rows[t] = row;
            rows.blocks[t] = 0;
        }
    }
    const sMeans acrossRows[3] = {means[(r - 1) % 3], means[r % 3], means[(r + 1) % 3]};
    // The chroma of rows r - 2 .. r + 2 as planes (row y in slot y % 5), each made once.
    const int64_t planeStride = int64_t(w) + 16;
    if (rows.planes.size() < size_t(15 * planeStride))
        rows.planes.assign(size_t(15 * planeStride), 0.0f);
    // With rows.chromaRows not negative, the chroma rows from there to r + 2 are made first,
    // from image rows no correction has reached yet (corrections stay in rows r and above),
    // and their planes with them. Row r + 2's slot held row r - 3, which no row from r on reads.
    for (; rows.chromaRows >= 0 && rows.chromaRows <= r + 2; ++rows.chromaRows) {
        const int64_t y = rows.chromaRows;
        const int slot = int(y % 5);
        float* const made[3] = {rows.planes.data() + 3 * slot * planeStride,
                                rows.planes.data() + (3 * slot + 1) * planeStride,
                                rows.planes.data() + (3 * slot + 2) * planeStride};
        HVChroma512(image + y * w * 4, chroma + (y & rows.chromaRingMask) * w * 3, uint64_t(w), set.relative, made);
        rows.planeRows[slot] = y;
    }
    const float* planes[15];
    FiveRows(r, rows.planeRows, [&](int64_t y, int slot, bool fill) LG_DCB512 {
        float* slotPlanes[3];
        for (int i = 0; i < 3; ++i) {
            slotPlanes[i] = rows.planes.data() + (3 * slot + i) * planeStride;
            planes[3 * (y - r + 2) + i] = slotPlanes[i];
        }
        if (fill)
            FillPlanes(chroma + (y & rows.chromaRingMask) * w * 3, w, slotPlanes);
    });
    const int32_t col = int32_t(p - r * w);
    // The codes of rows r - 2 .. r + 2 (row y in slot y % 5), each taken once: the sweep
    // writes no code. Each row has 16 zeros left of column 0 and 32 right of its last.
    const int64_t wordStride = int64_t(w) + 48;
    if (rows.words.size() < size_t(5 * wordStride))
        rows.words.assign(size_t(5 * wordStride), 0);
    const uint16_t* words[5];
    FiveRows(r, rows.wordRows, [&](int64_t y, int slot, bool fill) LG_DCB512 {
        uint16_t* slotWords = rows.words.data() + slot * wordStride + 16;
        words[y - r + 2] = slotWords;
        if (fill)
            WordRow(image + y * w * 4, w, slotWords);
    });
    rows.votes.resize(size_t(2 * ((n + 15) / 16)));
    Votes(words, col, n, set, rows.votes.data());
    // The mean tables as far as the row's last vote of their direction could read them: the
    // vector of pixel i reads the column means of blocks up to i / 8 + 1 and the row means of
    // block i / 8. Their entries are the same whenever they are made (the chroma does not
    // change during the sweep); made here in one loop, they leave the pixels' loop free of
    // the bookkeeping.
    const int32_t lastVertical = LastVote(rows.votes, 0);
    const int32_t lastAcross = LastVote(rows.votes, 1);
    if (lastVertical >= 0 && rows.blocks[3] < lastVertical / 8 + 2) {
        FillMeanBlocks<true>(planes, col, 0, n, rows.blocks[3], lastVertical / 8 + 2, set.ownChroma, at[3]);
        rows.blocks[3] = lastVertical / 8 + 2;
    }
    if (lastAcross >= 0) {
        for (int64_t y = r - 1; y <= r + 1; ++y) {
            const int t = int(y % 3);
            if (rows.blocks[t] < lastAcross / 8 + 1) {
                FillMeanBlocks<false>(planes, col, int32_t(y - r), n, rows.blocks[t], lastAcross / 8 + 1,
                                      set.ownChroma, at[t]);
                rows.blocks[t] = lastAcross / 8 + 1;
            }
        }
    }
    for (int32_t i = 0; i < n; i += 8) {
        const int32_t count = std::min(8, n - i);
        const sRun s{image, planes, p + i, col + i, 0, count, Dcb::FirstLanes8(count)};
        const sLine<true> vertical{s, set, &means[3], i};
        const sLine<false> horizontal{s, set, acrossRows, i};
        // A vertical candidate's code is 1, one across 0 (so the two never meet in one lane):
        // each direction's profile only where some lane's vote allows it.
        const int shift = i & 8;
        __mmask8 v = __mmask8(rows.votes[size_t(2 * (i / 16))] >> shift);
        if (v != 0)
            v &= vertical.Profile(v);
        __mmask8 h = __mmask8(rows.votes[size_t(2 * (i / 16) + 1)] >> shift);
        if (h != 0)
            h &= horizontal.Profile(h);
        // Each lane's candidate test with what it reads along its own direction.
        sPair t{_mm512_setzero_pd(), _mm512_setzero_pd()};
        __mmask8 correct = 0;
        if ((v | h) != 0) {
            sInputs in = v != 0 ? vertical.Inputs() : horizontal.Inputs();
            if (v != 0 && h != 0) {
                const sInputs across = horizontal.Inputs();
                in = {Blend(h, in.a, across.a),     Blend(h, in.b, across.b),           Blend(h, in.m, across.m),
                      Blend(h, in.a3, across.a3),   Blend(h, in.b3, across.b3),         Blend(h, in.before, across.before),
                      Blend(h, in.after, across.after)};
            }
            correct = set.counted ? Candidate<true>(s, set, __mmask8(v | h), in, t, counts)
                                  : Candidate<false>(s, set, __mmask8(v | h), in, t, counts);
        }
        // The line mark of every candidate (the even byte of its two in the map).
        uint32_t spread = uint32_t(v | h);
        spread = (spread | (spread << 4)) & 0x0F0Fu;
        spread = (spread | (spread << 2)) & 0x3333u;
        spread = (spread | (spread << 1)) & 0x5555u;
        if (rows.clearMarks) {
            const __mmask64 both = __mmask64((uint64_t(1) << (2 * count)) - 1);
            _mm512_mask_storeu_epi8(marks + 2 * int64_t(i), both,
                                    _mm512_maskz_mov_epi8(__mmask64(spread), _mm512_set1_epi8(-1)));
        } else {
            _mm512_mask_storeu_epi8(marks + 2 * int64_t(i), __mmask64(spread), _mm512_set1_epi8(-1));
        }
        if (correct == 0)
            continue;
        alignas(64) double red[8];
        alignas(64) double blue[8];
        _mm512_store_pd(red, t.r);
        _mm512_store_pd(blue, t.b);
        for (int32_t k = 0; k < count; ++k) {
            if ((correct & (1u << k)) != 0)
                corrections[found++] = {i + k, (v & (1u << k)) != 0, red[k], blue[k]};
        }
    }
    return found;
}

// The chroma of the plain code is float((x - G) / scale) of doubles, x and G samples and scale
// the pixel's n (relative chroma, an integer 1 .. 196605) or 1: every operand an integer
// below 2^24, so a float holds it exactly. A double quotient rounded to float is the float
// quotient of the same operands, correctly rounded once: rounding twice gives the single
// rounding whenever the wider format has at least 2 p + 2 bits for the narrower one's p
// (53 >= 2 * 24 + 2), and the quotient, 0 or at least 1 / 196605 in size, is a normal float.
// So sixteen pixels go to one float division, and both quotients share one inverse of the
// scale (see Dcb::WholeQuotient).
LG_DCB512 void Dcb::HVChroma512(const uint16_t* image, float* chroma, uint64_t pixels, bool relative,
                                 float* const* planes)
{
    // Output float i of 48 is float i % 3 of pixel i / 3: first red and blue chroma from
    // (red, blue), then n over the third ones.
    alignas(64) int32_t firstIndex[3][16];
    alignas(64) int32_t secondIndex[3][16];
    for (int v = 0; v < 3; ++v) {
        for (int e = 0; e < 16; ++e) {
            const int g = 16 * v + e;
            firstIndex[v][e] = g % 3 == 1 ? 16 + g / 3 : g / 3;
            secondIndex[v][e] = g % 3 == 2 ? 16 + g / 3 : e;
        }
    }
    const __m512i word = _mm512_set1_epi64(0xFFFF);
    const __m512i one = _mm512_set1_epi32(1);
    const __m512i two = _mm512_set1_epi32(2);
    for (uint64_t p = 0; p < pixels; p += 16) {
        const int32_t count = int32_t(std::min<uint64_t>(16, pixels - p));
        const __m512i lo = _mm512_maskz_loadu_epi64(Dcb::FirstLanes8(count), image + p * 4);
        const __m512i hi = _mm512_maskz_loadu_epi64(Dcb::FirstLanes8(count - 8), image + p * 4 + 32);
        const auto channel = [&](int q) LG_DCB512 {
            const __m512i shift = _mm512_set1_epi64(16 * q);
            const __m256i a = _mm512_cvtepi64_epi32(_mm512_and_si512(_mm512_srlv_epi64(lo, shift), word));
            const __m256i b = _mm512_cvtepi64_epi32(_mm512_and_si512(_mm512_srlv_epi64(hi, shift), word));
            return _mm512_inserti64x4(_mm512_castsi256_si512(a), b, 1);
        };
        const __m512i red = channel(0), green = channel(1), blue = channel(2);
        const __m512i sum = _mm512_add_epi32(_mm512_add_epi32(red, green), blue);
        // max(1.0, sum), or sum < 2 ? 1 : sum, both integers.
        const __m512i n = relative ? _mm512_max_epi32(sum, one)
                                   : _mm512_mask_mov_epi32(sum, _mm512_cmplt_epi32_mask(sum, two), one);
        const __m512 scale = relative ? _mm512_cvtepi32_ps(n) : _mm512_set1_ps(1);
        __m512 cr = _mm512_cvtepi32_ps(_mm512_sub_epi32(red, green));
        __m512 cb = _mm512_cvtepi32_ps(_mm512_sub_epi32(blue, green));
        if (relative) {
            // Both quotients over the one inverse (without relative chroma the scale is 1).
            const __m512 inverse = _mm512_div_ps(_mm512_set1_ps(1), scale);
            cr = Dcb::WholeQuotient(cr, scale, inverse);
            cb = Dcb::WholeQuotient(cb, scale, inverse);
        }
        const __m512 nf = _mm512_cvtepi32_ps(n);
        if (planes != nullptr) {
            const __mmask16 lanes = Dcb::FirstLanes16(count);
            _mm512_mask_storeu_ps(planes[0] + p, lanes, cr);
            _mm512_mask_storeu_ps(planes[1] + p, lanes, cb);
            _mm512_mask_storeu_ps(planes[2] + p, lanes, nf);
        }
        float* out = chroma + p * 3;
        for (int v = 0; v < 3; ++v) {
            const __m512 pair =
                _mm512_permutex2var_ps(cr, _mm512_load_si512(reinterpret_cast<const __m512i*>(firstIndex[v])), cb);
            const __m512 all =
                _mm512_permutex2var_ps(pair, _mm512_load_si512(reinterpret_cast<const __m512i*>(secondIndex[v])), nf);
            _mm512_mask_storeu_ps(out + 16 * v, Dcb::FirstLanes16(3 * count - 16 * v), all);
        }
    }
}
