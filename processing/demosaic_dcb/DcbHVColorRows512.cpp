// The decisions of the thin-line colour filter (DoHVColorFilter) in AVX-512: eight pixels of a
// row go together, one to a 64-bit double lane. A pixel's direction codes, chroma and own
// samples are the same for the whole sweep until the pixel itself is decided (the filter
// rewrites only red, green and blue of the pixel it decides and of the one before it on the
// line, and the chroma is taken once), so a row's decisions may all be taken before any of
// its corrections is written; the caller then writes them in column order. The vote sums
// are exact integers; every double operation is the plain code's, in its order (a half
// taken as a product, which is the quotient exactly: both round the same real number), and
// this file is compiled without contraction, so that no product and sum are merged. The
// last lanes of a row are masked, their loads as well: nothing outside the row's pixels
// and their neighbours is read. Callers reach this file only through
// Dcb::CandidateVectorWidth.

#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"

// GCC 12's AVX-512 headers seed the pass-through operand of their unmasked
// forms with a self-initialised value, which its uninitialised-value warnings
// report inside the headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#define LG_DCB512 __attribute__((target("avx2,avx512f,avx512bw,avx512dq")))

namespace {

LG_DCB512 inline __mmask8 Lanes(int32_t lanes)
{
    return lanes >= 8 ? __mmask8(0xFF) : lanes <= 0 ? __mmask8(0) : __mmask8((1u << lanes) - 1);
}

inline __mmask16 FirstBits(int32_t bits)
{
    return bits >= 16 ? __mmask16(0xFFFF) : bits <= 0 ? __mmask16(0) : __mmask16((1u << bits) - 1);
}

// The rows of eight pixels from pixel q: their codes, their chroma, their samples.
struct sRun {
    const uint16_t* image;
    const float* chroma;
    int64_t q;
    int32_t count;
    __mmask8 m;
};

LG_DCB512 inline __m512i Codes(const sRun& s, int64_t offset)
{
    return _mm512_srli_epi64(_mm512_maskz_loadu_epi64(s.m, s.image + (s.q + offset) * 4), 48);
}

struct sChroma {
    __m512d r, b, n;
};

// Float j of each of eight pixels' three (lo: the first sixteen floats, hi the next eight).
LG_DCB512 inline __m512d Part(__m512 lo, __m512 hi, int j)
{
    const __m512i index =
        _mm512_add_epi32(_mm512_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21, 0, 0, 0, 0, 0, 0, 0, 0), _mm512_set1_epi32(j));
    return _mm512_cvtps_pd(_mm512_castps512_ps256(_mm512_permutex2var_ps(lo, index, hi)));
}

// The three floats of each pixel, as doubles (exact): 3 count floats in two masked loads.
LG_DCB512 inline sChroma Chroma(const sRun& s, int64_t offset)
{
    const float* at = s.chroma + (s.q + offset) * 3;
    const __m512 lo = _mm512_maskz_loadu_ps(FirstBits(3 * s.count), at);
    const __m512 hi = _mm512_maskz_loadu_ps(FirstBits(3 * s.count - 16), at + 16);
    return {Part(lo, hi, 0), Part(lo, hi, 1), Part(lo, hi, 2)};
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

// The decisions of the lanes `lanes` along one direction (the pixel j along the line and k
// across it at offset j * along + k * across).
template <bool kVertical>
struct sLine {
    const sRun& s;
    const Dcb::sHVSettings& set;
    int64_t w;

    int64_t Offset(int j, int k) const { return kVertical ? j * w + k : k * w + j; }

    LG_DCB512 __m512i Word(int j, int k) const { return Codes(s, Offset(j, k)); }
    LG_DCB512 static __m512i Splat(int32_t v) { return _mm512_set1_epi64(v); }

    LG_DCB512 __mmask8 Agrees() const
    {
        const __m512i centre = Word(0, 0);
        const __m512i line3 = _mm512_add_epi64(_mm512_add_epi64(Word(-1, 0), centre), Word(1, 0));
        const __m512i line5 = _mm512_add_epi64(_mm512_add_epi64(line3, Word(-2, 0)), Word(2, 0));
        __m512i beside = _mm512_setzero_si512();
        for (int j = -1; j <= 1; ++j)
            beside = _mm512_add_epi64(beside, _mm512_add_epi64(Word(j, -1), Word(j, 1)));
        const __m512i total = _mm512_add_epi64(beside, line5);
        if constexpr (kVertical) {
            return _mm512_cmpeq_epi64_mask(centre, Splat(1)) &
                   (_mm512_cmpgt_epi64_mask(line3, Splat(set.sumVCenterMin)) |
                    _mm512_cmpge_epi64_mask(line5, Splat(set.sumV5Min))) &
                   (_mm512_cmpgt_epi64_mask(beside, Splat(set.sumVMin)) |
                    _mm512_cmpgt_epi64_mask(total, Splat(set.totVMin)));
        } else {
            const int32_t* lim = set.voteLimit;
            return _mm512_cmpeq_epi64_mask(centre, _mm512_setzero_si512()) &
                   (_mm512_cmplt_epi64_mask(line3, Splat(lim[2])) | _mm512_cmple_epi64_mask(line5, Splat(lim[3]))) &
                   (_mm512_cmplt_epi64_mask(beside, Splat(lim[0])) | _mm512_cmplt_epi64_mask(total, Splat(lim[1])));
        }
    }

    // The profile test; the dark side's quotients only for lanes the bright side turns down.
    LG_DCB512 __mmask8 Profile(__mmask8 lanes) const
    {
        __mmask8 bright = lanes;
        for (int j = -2; j <= 2; ++j) {
            const __m512d n0 = Chroma(s, Offset(j, 0)).n;
            const __m512d a = Chroma(s, Offset(j, -1)).n;
            const __m512d b = Chroma(s, Offset(j, 1)).n;
            const __m512d times = _mm512_mul_pd(_mm512_set1_pd(Tolerance(j)), n0);
            if (j >= -1 && j <= 1)
                bright &= Less(a, times) & Less(b, times);
            else
                bright &= LessEq(a, times) | LessEq(b, times);
        }
        __mmask8 dark = lanes & __mmask8(~bright);
        for (int j = -2; j <= 2 && dark != 0; ++j) {
            const __m512d n0 = Chroma(s, Offset(j, 0)).n;
            const __m512d a = Chroma(s, Offset(j, -1)).n;
            const __m512d b = Chroma(s, Offset(j, 1)).n;
            const __m512d over = _mm512_maskz_div_pd(dark, n0, _mm512_set1_pd(Tolerance(j)));
            if (j >= -1 && j <= 1)
                dark &= Less(over, a) & Less(over, b);
            else
                dark &= LessEq(over, a) | LessEq(over, b);
        }
        return bright | dark;
    }

    double Tolerance(int j) const { return j == 0 ? set.tolC : j == -1 || j == 1 ? set.tol1 : set.tol2; }

    // Mean of the plain code: 0 plus the values in order, over their count.
    LG_DCB512 sPair Mean(int from, int to, int k) const
    {
        __m512d r = _mm512_setzero_pd();
        __m512d b = _mm512_setzero_pd();
        for (int j = from; j <= to; ++j) {
            const sChroma v = Chroma(s, Offset(j, k));
            r = _mm512_add_pd(r, v.r);
            b = _mm512_add_pd(b, v.b);
        }
        const __m512d n = _mm512_set1_pd(double(to - from + 1));
        return {_mm512_div_pd(r, n), _mm512_div_pd(b, n)};
    }

    // TowardOwn: target * own < 0 ? (target + own) / 2 : target.
    LG_DCB512 static __m512d TowardOwn(__m512d target, __m512d own)
    {
        const __mmask8 opposite = Less(_mm512_mul_pd(target, own), _mm512_setzero_pd());
        return _mm512_mask_mov_pd(target, opposite, _mm512_mul_pd(_mm512_add_pd(target, own), _mm512_set1_pd(0.5)));
    }

    // Spread then the limit std::max(static, factor * spread): StdDev(3, a + b + c,
    // a a + b b + c c), 0 where the variance is negative; std::max(x, y) is vmaxpd(y, x).
    LG_DCB512 __m512d Limit(__m512d a, __m512d b, __m512d c) const
    {
        const __m512d three = _mm512_set1_pd(3);
        const __m512d sum = _mm512_add_pd(_mm512_add_pd(a, b), c);
        const __m512d squares =
            _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(a, a), _mm512_mul_pd(b, b)), _mm512_mul_pd(c, c));
        const __m512d mean = _mm512_div_pd(sum, three);
        const __m512d var = _mm512_sub_pd(_mm512_div_pd(squares, three), _mm512_mul_pd(mean, mean));
        const __m512d sd = _mm512_mask_mov_pd(_mm512_sqrt_pd(var), Less(var, _mm512_setzero_pd()), _mm512_setzero_pd());
        return _mm512_max_pd(_mm512_mul_pd(_mm512_set1_pd(set.sdFact), sd), _mm512_set1_pd(set.maxCorrStatic));
    }

    // Candidate of the plain code for the lanes `lanes`: returns the lanes to correct, their
    // targets into t, the failure counts into counts.
    LG_DCB512 __mmask8 Candidate(__mmask8 lanes, sPair& t, int* counts) const
    {
        const sPair a = Mean(-2, 2, -1);
        const sPair b = Mean(-2, 2, 1);
        const sChroma centre = Chroma(s, 0);
        const sPair own{centre.r, centre.b};
        lanes &= __mmask8(~(Between(own.r, a.r, b.r) & Between(own.b, a.b, b.b)));
        if (lanes == 0)
            return 0;
        const sPair a3 = Mean(-1, 1, -1);
        const sPair b3 = Mean(-1, 1, 1);
        const sPair m = Mean(-2, 2, 0);
        const __m512d half = _mm512_set1_pd(0.5);
        t = {TowardOwn(_mm512_mul_pd(_mm512_add_pd(a.r, b.r), half), own.r),
             TowardOwn(_mm512_mul_pd(_mm512_add_pd(a.b, b.b), half), own.b)};
        const sChroma before = Chroma(s, Offset(0, -1));
        const sChroma after = Chroma(s, Offset(0, 1));
        const __m512d n = centre.n;
        const __m512d dLeft = Abs(_mm512_sub_pd(before.n, n));
        const __m512d dRight = Abs(_mm512_sub_pd(after.n, n));
        const __mmask8 leftCloser = Less(dLeft, dRight);
        const sPair k{_mm512_mask_mov_pd(b3.r, leftCloser, a3.r), _mm512_mask_mov_pd(b3.b, leftCloser, a3.b)};
        const __m512d dn = _mm512_mask_mov_pd(dRight, leftCloser, dLeft);

        const __m512d q = _mm512_sub_pd(Abs(_mm512_mul_pd(_mm512_sub_pd(t.b, k.b), _mm512_sub_pd(t.r, k.r))),
                                        Abs(_mm512_mul_pd(_mm512_sub_pd(own.b, k.b), _mm512_sub_pd(own.r, k.r))));
        const __mmask8 farQ = Less(_mm512_set1_pd(set.maxNewColorDiff), q);
        const __mmask8 newRed = __mmask8(~Between(t.r, a3.r, b3.r)) & farQ & lanes;
        const __mmask8 newBlue = __mmask8(~Between(t.b, a3.b, b3.b)) & farQ & lanes;
        counts[0] += __builtin_popcount(newRed) + __builtin_popcount(newBlue);
        const __m512d lim = _mm512_set1_pd(set.prodCDiffLim);
        const __mmask8 colourPlay =
            LessEq(lim, _mm512_mul_pd(_mm512_sub_pd(a.r, m.r), _mm512_sub_pd(m.r, b.r))) &
            LessEq(lim, _mm512_mul_pd(_mm512_sub_pd(a.b, m.b), _mm512_sub_pd(m.b, b.b))) & lanes;
        counts[1] += __builtin_popcount(colourPlay);
        const __m512i px = _mm512_maskz_loadu_epi64(s.m, s.image + s.q * 4);
        const __m512i word = _mm512_set1_epi64(0xFFFF);
        const __m512d red = Double(_mm512_and_si512(px, word));
        const __m512d green = Double(_mm512_and_si512(_mm512_srli_epi64(px, 16), word));
        const __m512d blue = Double(_mm512_and_si512(_mm512_srli_epi64(px, 32), word));
        const __m512d one = _mm512_set1_pd(1);
        const __m512d two = _mm512_set1_pd(2);
        const __m512d redBlue = _mm512_add_pd(red, blue);
        const __m512d twoGreen = _mm512_mul_pd(two, green);
        const __mmask8 pinkGreen =
            LessEq(_mm512_div_pd(redBlue, _mm512_add_pd(twoGreen, one)), _mm512_set1_pd(set.pinkRatio)) &
            LessEq(_mm512_div_pd(twoGreen, _mm512_add_pd(redBlue, one)), _mm512_set1_pd(set.greenRatio)) & lanes;
        counts[2] += __builtin_popcount(pinkGreen);
        const __m512d scale = set.relative ? n : one;
        const __m512d newSum = _mm512_add_pd(twoGreen, _mm512_mul_pd(_mm512_add_pd(t.r, t.b), scale));
        // The failures above are counted for every lane; the limits' quotients and roots are
        // taken only while a lane may still be corrected.
        __mmask8 correct = lanes & __mmask8(~(newRed | newBlue | colourPlay | pinkGreen));
        correct &= Less(_mm512_add_pd(_mm512_mul_pd(t.r, t.r), _mm512_mul_pd(t.b, t.b)),
                        _mm512_add_pd(_mm512_mul_pd(own.r, own.r), _mm512_mul_pd(own.b, own.b)));
        if (correct == 0)
            return 0;
        const __m512d n1 = _mm512_add_pd(n, one);
        correct &= Less(_mm512_set1_pd(set.lumFact), _mm512_div_pd(dn, n1));
        correct &= Less(_mm512_div_pd(Abs(_mm512_sub_pd(newSum, redBlue)), n1), _mm512_set1_pd(set.maxLumaCorr));
        if (correct == 0)
            return 0;
        const __m512d limR = Limit(before.r, own.r, after.r);
        const __m512d limB = Limit(before.b, own.b, after.b);
        correct &= Less(Abs(_mm512_sub_pd(t.r, own.r)), limR) & Less(Abs(_mm512_sub_pd(t.b, own.b)), limB);
        return correct;
    }
};

}  // namespace

LG_DCB512 void Dcb::HVColorFilterRow512(const uint16_t* image, const float* chroma, int32_t w, int64_t p, int32_t n,
                                        const sHVSettings& set, uint8_t* kinds, double* targets, int* counts)
{
    for (int32_t i = 0; i < n; i += 8) {
        const int32_t count = std::min(8, n - i);
        const sRun s{image, chroma, p + i, count, Lanes(count)};
        const sLine<true> vertical{s, set, w};
        const sLine<false> horizontal{s, set, w};
        __mmask8 v = vertical.Agrees() & s.m;
        if (v != 0)
            v &= vertical.Profile(v);
        __mmask8 h = horizontal.Agrees() & s.m & __mmask8(~v);
        if (h != 0)
            h &= horizontal.Profile(h);
        sPair tv{_mm512_setzero_pd(), _mm512_setzero_pd()};
        sPair th = tv;
        const __mmask8 cv = v != 0 ? vertical.Candidate(v, tv, counts) : __mmask8(0);
        const __mmask8 ch = h != 0 ? horizontal.Candidate(h, th, counts) : __mmask8(0);
        const __m512d tr = _mm512_mask_mov_pd(th.r, v, tv.r);
        const __m512d tb = _mm512_mask_mov_pd(th.b, v, tv.b);
        alignas(64) double r[8];
        alignas(64) double b[8];
        _mm512_store_pd(r, tr);
        _mm512_store_pd(b, tb);
        for (int32_t k = 0; k < count; ++k) {
            const unsigned bit = 1u << k;
            kinds[i + k] = uint8_t(((v & bit) != 0 ? kHVVertical : (h & bit) != 0 ? kHVHorizontal : 0) |
                                   (((cv | ch) & bit) != 0 ? kHVCorrect : 0));
            targets[2 * (i + k)] = r[k];
            targets[2 * (i + k) + 1] = b[k];
        }
    }
}

// The chroma of the plain code is float((x - G) / scale) of doubles, x and G samples and scale
// the pixel's n (relative chroma, an integer 1 .. 196605) or 1: every operand an integer
// below 2^24, so a float holds it exactly. A double quotient rounded to float is the float
// quotient of the same operands, correctly rounded once: rounding twice gives the single
// rounding whenever the wider format has at least 2 p + 2 bits for the narrower one's p
// (53 >= 2 * 24 + 2), and the quotient, 0 or at least 1 / 196605 in size, is a normal float.
// So sixteen pixels go to one float division.
LG_DCB512 void Dcb::HVChroma512(const uint16_t* image, float* chroma, uint64_t pixels, bool relative)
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
        const __m512i lo = _mm512_maskz_loadu_epi64(Lanes(count), image + p * 4);
        const __m512i hi = _mm512_maskz_loadu_epi64(Lanes(count - 8), image + p * 4 + 32);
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
        const __m512 cr = _mm512_div_ps(_mm512_cvtepi32_ps(_mm512_sub_epi32(red, green)), scale);
        const __m512 cb = _mm512_div_ps(_mm512_cvtepi32_ps(_mm512_sub_epi32(blue, green)), scale);
        const __m512 nf = _mm512_cvtepi32_ps(n);
        float* out = chroma + p * 3;
        for (int v = 0; v < 3; ++v) {
            const __m512 pair =
                _mm512_permutex2var_ps(cr, _mm512_load_si512(reinterpret_cast<const __m512i*>(firstIndex[v])), cb);
            const __m512 all =
                _mm512_permutex2var_ps(pair, _mm512_load_si512(reinterpret_cast<const __m512i*>(secondIndex[v])), nf);
            _mm512_mask_storeu_ps(out + 16 * v, FirstBits(3 * count - 16 * v), all);
        }
    }
}
