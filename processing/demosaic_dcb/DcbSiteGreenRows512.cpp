// The rows of the two heavier green passes over the red and blue sites in AVX-512: the
// refinement's green from colour ratios (DoRefined) and the noise-reducing pre-pass's green
// from four one-sided estimates (FbddGreen). Eight sites of a row go together, each in a
// 64-bit lane: a site's neighbour is the even lanes of two masked loads of sixteen pixels, so
// that the last lanes read nothing beyond the last site's neighbours. Integer terms are
// exact, and the pre-pass's estimates, truncated quotients of integers by 48, are taken in
// integers; every other double operation is the plain code's, in its order, and this file is
// compiled without contraction, so that no product and sum are merged. A row's new greens go to a
// buffer the caller stores once the row is done. Callers reach this file only through
// Dcb::CandidateVectorWidth.

#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"
#include "processing/demosaic_dcb/DcbLanes512.h"

#define LG_DCB512 __attribute__((target("avx2,avx512f,avx512bw,avx512dq")))

namespace {

// The first `lanes` of eight lanes.

// The even lanes of sixteen pixels that hold the first `sites` of four sites.
inline __mmask8 SiteLanes(int32_t sites)
{
    return sites >= 4 ? __mmask8(0x55) : sites <= 0 ? __mmask8(0) : __mmask8(0x55u & ((1u << (2 * sites)) - 1));
}

// The eight sites' neighbours `offset` words from them (at: the first site): pixel vectors
// of sixteen pixels from there, their even lanes; ma and mb select the sites of each half.
struct sSites {
    const uint16_t* at;
    __mmask8 ma, mb;
};

LG_DCB512 inline __m512i Pixels(const sSites& s, int64_t offset)
{
    const __m512i a = _mm512_maskz_loadu_epi64(s.ma, s.at + offset);
    const __m512i b = _mm512_maskz_loadu_epi64(s.mb, s.at + offset + 32);
    return _mm512_permutex2var_epi64(a, _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14), b);
}

LG_DCB512 inline __m512i Channel(__m512i x, int q)
{
    return _mm512_and_si512(_mm512_srl_epi64(x, _mm_cvtsi32_si128(16 * q)), _mm512_set1_epi64(0xFFFF));
}

LG_DCB512 inline __m512i Green(__m512i x) { return Channel(x, 1); }

LG_DCB512 inline __m512i Code(__m512i x) { return _mm512_srli_epi64(x, 48); }

LG_DCB512 inline __m512d Double(__m512i x) { return _mm512_cvtepi64_pd(x); }

// Dcb::ToSample: below 0 (or not a number) 0, then at most 65535, truncated.
LG_DCB512 inline __m512i ToSamples(__m512d v)
{
    return _mm512_cvttpd_epi64(_mm512_min_pd(_mm512_max_pd(v, _mm512_setzero_pd()), _mm512_set1_pd(65535)));
}

// std::clamp(v, lo, hi) with lo <= hi.
LG_DCB512 inline __m512i Clamp(__m512i v, __m512i lo, __m512i hi)
{
    return _mm512_min_epi64(_mm512_max_epi64(v, lo), hi);
}

// The smallest and largest green of the eight pixels around the sites.
struct sRange {
    __m512i lo, hi;
};

LG_DCB512 inline sRange Around(const sSites& s, int64_t row, __m512i up, __m512i down, __m512i left, __m512i right)
{
    __m512i lo = _mm512_min_epi64(_mm512_min_epi64(up, down), _mm512_min_epi64(left, right));
    __m512i hi = _mm512_max_epi64(_mm512_max_epi64(up, down), _mm512_max_epi64(left, right));
    for (const int64_t offset : {-row - 4, -row + 4, row - 4, row + 4}) {
        const __m512i g = Green(Pixels(s, offset));
        lo = _mm512_min_epi64(lo, g);
        hi = _mm512_max_epi64(hi, g);
    }
    return {lo, hi};
}

// The sites' greens (values 0 .. 65535, one a lane) into out, the first `count`.
LG_DCB512 inline void Keep(uint16_t* out, __mmask8 m, __m512i green)
{
    _mm512_mask_cvtepi64_storeu_epi16(out, m, green);
}

// RatioEstimate of the plain code along one direction: the greens one and three pixels
// before (gb1, gb3) and after (ga1, ga3) the sites, their own colour two pixels before (xb)
// and after (xa), own their own values (where m, at least 2). Numerators and denominators are
// sums of integers, exact in double, so converting the integer sum gives the plain code's sum
// of converted values; every quotient, product and sum is the plain code's.
LG_DCB512 inline __m512d Ratio(__mmask8 m, __m512i gb1, __m512i gb3, __m512i ga1, __m512i ga3, __m512i xb, __m512i xa,
                               __m512i own)
{
    const __m512i zero = _mm512_setzero_si512();
    const __m512d f0 = _mm512_maskz_div_pd(m, Double(_mm512_add_epi64(gb1, ga1)), Double(_mm512_slli_epi64(own, 1)));
    const __mmask8 before = _mm512_mask_cmpneq_epi64_mask(m, xb, zero);
    const __mmask8 after = _mm512_mask_cmpneq_epi64_mask(m, xa, zero);
    const __m512d f1 =
        _mm512_mask_div_pd(f0, before, Double(_mm512_slli_epi64(gb1, 1)), Double(_mm512_add_epi64(xb, own)));
    const __m512d f2 =
        _mm512_mask_div_pd(f0, before, Double(_mm512_add_epi64(gb1, gb3)), Double(_mm512_slli_epi64(xb, 1)));
    const __m512d f3 =
        _mm512_mask_div_pd(f0, after, Double(_mm512_slli_epi64(ga1, 1)), Double(_mm512_add_epi64(xa, own)));
    const __m512d f4 =
        _mm512_mask_div_pd(f0, after, Double(_mm512_add_epi64(ga1, ga3)), Double(_mm512_slli_epi64(xa, 1)));
    const __m512d three = _mm512_set1_pd(3);
    __m512d sum = _mm512_add_pd(_mm512_mul_pd(_mm512_set1_pd(5), f0), _mm512_mul_pd(three, f1));
    sum = _mm512_add_pd(sum, f2);
    sum = _mm512_add_pd(sum, _mm512_mul_pd(three, f3));
    sum = _mm512_add_pd(sum, f4);
    return _mm512_maskz_div_pd(m, sum, _mm512_set1_pd(13));
}

// The sign of each of the three colours' (a - centre) (centre - b): the products of
// differences within +-65535 are exact in the signed 32 x 32 -> 64-bit product.
struct sSigns {
    __mmask8 negative[3], positive[3];
};

LG_DCB512 inline sSigns Signs(__m512i a, __m512i centre, __m512i b)
{
    sSigns s;
    const __m512i zero = _mm512_setzero_si512();
    for (int q = 0; q < 3; ++q) {
        const __m512i c = Channel(centre, q);
        const __m512i product =
            _mm512_mul_epi32(_mm512_sub_epi64(Channel(a, q), c), _mm512_sub_epi64(c, Channel(b, q)));
        s.negative[q] = _mm512_cmplt_epi64_mask(product, zero);
        s.positive[q] = _mm512_cmpgt_epi64_mask(product, zero);
    }
    return s;
}

template <int kForm, bool kOldRule>
LG_DCB512 int64_t RefinedRow(const uint16_t* image, int32_t w, int64_t p, int32_t sites, int own, uint8_t* trace,
                             uint16_t* greens)
{
    const int64_t row = int64_t(w) * 4;
    constexpr int64_t kWhole = kForm == 0 ? 16 : 44;
    const __m512i wholeVote = _mm512_set1_epi64(kWhole);
    const __m512i one = _mm512_set1_epi64(1);
    int64_t unchanged = 0;
    for (int32_t j = 0; j < sites; j += 8) {
        const int32_t count = std::min(8, sites - j);
        const __mmask8 m = Dcb::FirstLanes8(count);
        const sSites s{image + (p + 2 * int64_t(j)) * 4, SiteLanes(count), SiteLanes(count - 4)};
        const __m512i centre = Pixels(s, 0);
        const __m512i up = Pixels(s, -row), down = Pixels(s, row), left = Pixels(s, -4), right = Pixels(s, 4);
        const __m512i up2 = Pixels(s, -2 * row), down2 = Pixels(s, 2 * row);
        const __m512i left2 = Pixels(s, -8), right2 = Pixels(s, 8);
        // The vote of DirectionWeight: sums of codes, exact.
        const __m512i direct =
            _mm512_add_epi64(_mm512_add_epi64(Code(up), Code(down)), _mm512_add_epi64(Code(left), Code(right)));
        const __m512i twoAway =
            _mm512_add_epi64(_mm512_add_epi64(Code(up2), Code(down2)), _mm512_add_epi64(Code(left2), Code(right2)));
        const __m512i c0 = Code(centre);
        __m512i diagonal = _mm512_setzero_si512();
        if constexpr (kForm == 1)
            diagonal = _mm512_add_epi64(_mm512_add_epi64(Code(Pixels(s, -row - 4)), Code(Pixels(s, -row + 4))),
                                        _mm512_add_epi64(Code(Pixels(s, row - 4)), Code(Pixels(s, row + 4))));
        const __m512i t = Dcb::DirectionVote<kForm>(c0, direct, twoAway, diagonal);
        if (trace != nullptr) {
            uint64_t bytes = uint64_t(_mm_cvtsi128_si64(_mm512_cvtepi64_epi8(t)));
            uint8_t* to = trace + int64_t(j) * 6;
            for (int32_t k = 0; k < count; ++k, bytes >>= 8, to += 6)
                *to = uint8_t(bytes);
        }
        const __m512i x = Channel(centre, own);
        const __m512i before = Green(centre);
        // A site of 0 or 1 keeps its own value as green.
        const __mmask8 ratio = _mm512_mask_cmpge_epu64_mask(m, x, _mm512_set1_epi64(2));
        const __m512i gUp = Green(up), gDown = Green(down), gLeft = Green(left), gRight = Green(right);
        const __m512d vertical = Ratio(ratio, gUp, Green(Pixels(s, -3 * row)), gDown, Green(Pixels(s, 3 * row)),
                                       Channel(up2, own), Channel(down2, own), x);
        const __m512d horizontal = Ratio(ratio, gLeft, Green(Pixels(s, -12)), gRight, Green(Pixels(s, 12)),
                                         Channel(left2, own), Channel(right2, own), x);
        const __m512d mixed = _mm512_add_pd(_mm512_mul_pd(Double(t), vertical),
                                            _mm512_mul_pd(Double(_mm512_sub_epi64(wholeVote, t)), horizontal));
        const __m512d scaled = _mm512_mul_pd(Double(x), mixed);
        // A sixteenth is exact as a product; 44 is divided.
        __m512d mean;
        if constexpr (kWhole == 16)
            mean = _mm512_mul_pd(scaled, _mm512_set1_pd(1.0 / 16));
        else
            mean = _mm512_maskz_div_pd(ratio, scaled, _mm512_set1_pd(double(kWhole)));
        const __m512i fresh = ToSamples(mean);
        // LimitOvershoot.
        const sRange range = Around(s, row, gUp, gDown, gLeft, gRight);
        const __m512i limited = Clamp(fresh, range.lo, range.hi);
        __m512i green = limited;
        if constexpr (!kOldRule) {
            // The neighbours along the site's own direction (code 1: vertical).
            const __mmask8 vertically = _mm512_cmpeq_epi64_mask(c0, one);
            const __m512i a = _mm512_mask_blend_epi64(vertically, left, up);
            const __m512i b = _mm512_mask_blend_epi64(vertically, right, down);
            const __m512i a1 = Green(a), b1 = Green(b);
            const __mmask8 inside = _mm512_cmpge_epi64_mask(fresh, _mm512_min_epi64(a1, b1)) &
                                    _mm512_cmple_epi64_mask(fresh, _mm512_max_epi64(a1, b1));
            const sSigns sign = Signs(a, centre, b);
            const __mmask8 keepFresh = __mmask8(~inside & sign.negative[0] & sign.negative[2]);
            const __mmask8 keepOld =
                __mmask8(~inside & ~keepFresh &
                         ((sign.positive[0] & sign.positive[1] & sign.positive[2]) |
                          (sign.negative[0] & sign.negative[1] & sign.negative[2])));
            green = _mm512_mask_mov_epi64(green, keepFresh, fresh);
            green = _mm512_mask_mov_epi64(green, keepOld, Clamp(before, range.lo, range.hi));
        }
        green = _mm512_mask_mov_epi64(x, ratio, green);
        unchanged += __builtin_popcount(unsigned(_mm512_mask_cmpeq_epi64_mask(m, green, before)));
        Keep(greens + j, m, green);
    }
    return unchanged;
}

}  // namespace

LG_DCB512 int64_t Dcb::RefinedGreenRow512(const uint16_t* image, int32_t w, int64_t p, int32_t sites, int form,
                                          bool oldRule, int own, uint8_t* trace, uint16_t* greens)
{
    switch (form * 2 + (oldRule ? 1 : 0)) {
    case 0: return RefinedRow<0, false>(image, w, p, sites, own, trace, greens);
    case 1: return RefinedRow<0, true>(image, w, p, sites, own, trace, greens);
    case 2: return RefinedRow<1, false>(image, w, p, sites, own, trace, greens);
    case 3: return RefinedRow<1, true>(image, w, p, sites, own, trace, greens);
    case 4: return RefinedRow<2, false>(image, w, p, sites, own, trace, greens);
    default: return RefinedRow<2, true>(image, w, p, sites, own, trace, greens);
    }
}

LG_DCB512 void Dcb::FbddGreenRow512(const uint16_t* image, int32_t w, int64_t p, int32_t sites, int own,
                                    uint16_t* greens)
{
    const int64_t row = int64_t(w) * 4;
    const __m512i zero = _mm512_setzero_si512();
    const __m512i third = _mm512_set1_epi64(0xAAAAAAABll);
    const __m512i top = _mm512_set1_epi64(65535);
    const __m512i one = _mm512_set1_epi64(1);
    const __m512d oneD = _mm512_set1_pd(1);
    for (int32_t j = 0; j < sites; j += 8) {
        const int32_t count = std::min(8, sites - j);
        const sSites s{image + (p + 2 * int64_t(j)) * 4, SiteLanes(count), SiteLanes(count - 4)};
        const __m512i x0 = Channel(Pixels(s, 0), own);
        const __m512i x40 = _mm512_add_epi64(_mm512_slli_epi64(x0, 5), _mm512_slli_epi64(x0, 3));
        __m512d sumE = _mm512_setzero_pd();
        __m512d sumW = _mm512_setzero_pd();
        __m512i next[4];  // the green one pixel along each direction
        // Up, down, left, right, as the plain code adds them.
        const int64_t steps[4] = {-row, row, -4, 4};
        for (int d = 0; d < 4; ++d) {
            const int64_t step = steps[d];
            const __m512i g1 = Green(Pixels(s, step)), g3 = Green(Pixels(s, 3 * step));
            const __m512i g5 = Green(Pixels(s, 5 * step)), gBack5 = Green(Pixels(s, -5 * step));
            const __m512i x2 = Channel(Pixels(s, 2 * step), own), x4 = Channel(Pixels(s, 4 * step), own);
            next[d] = g1;
            // 23 g1 + 23 g3 + 2 g5 + 40 x0 - 32 x2 - 8 x4: every term and partial sum an
            // integer far inside the doubles' exact range, so the integer sum is the plain
            // code's double sum.
            const __m512i pair = _mm512_add_epi64(g1, g3);
            const __m512i pair23 =
                _mm512_sub_epi64(_mm512_add_epi64(_mm512_slli_epi64(pair, 4), _mm512_slli_epi64(pair, 3)), pair);
            __m512i sum = _mm512_add_epi64(_mm512_add_epi64(pair23, _mm512_slli_epi64(g5, 1)), x40);
            sum = _mm512_sub_epi64(sum, _mm512_add_epi64(_mm512_slli_epi64(x2, 5), _mm512_slli_epi64(x4, 3)));
            // ClampTruncate(sum / 48.0) of an integer sum below 2^26 in size: a quotient that
            // is not whole lies at least 1/48 below the next integer, far more than its
            // rounding error, so it truncates to the integer quotient floor(sum / 48) (0 for
            // sums of 0 or less), and it reaches 65535 exactly when that does. floor(sum / 48)
            // is floor(floor(sum / 16) / 3), and floor(u / 3) of u below 2^32 is
            // u * ceil(2^33 / 3) >> 33.
            const __m512i sixteenths = _mm512_srli_epi64(_mm512_max_epi64(sum, zero), 4);
            const __m512i e = _mm512_min_epi64(_mm512_srli_epi64(_mm512_mul_epu32(sixteenths, third), 33), top);
            // |g1 - g3| + |g3 - g-5| + 1, an integer as in the plain code.
            const __m512i near = _mm512_abs_epi64(_mm512_sub_epi64(g1, g3));
            const __m512i far = _mm512_abs_epi64(_mm512_sub_epi64(g3, gBack5));
            const __m512i weight = _mm512_add_epi64(_mm512_add_epi64(near, far), one);
            const __m512d weightD = Double(weight);
            sumE = _mm512_add_pd(sumE, _mm512_div_pd(Double(e), weightD));
            sumW = _mm512_add_pd(sumW, _mm512_div_pd(oneD, weightD));
        }
        const sRange range = Around(s, row, next[0], next[1], next[2], next[3]);
        Keep(greens + j, Dcb::FirstLanes8(count), Clamp(ToSamples(_mm512_div_pd(sumE, sumW)), range.lo, range.hi));
    }
}

LG_DCB512 void Dcb::StoreSiteGreens512(uint16_t* image, int64_t p, int32_t sites, const uint16_t* greens)
{
    const __m512i firstHalf = _mm512_setr_epi64(0, 0, 1, 0, 2, 0, 3, 0);
    const __m512i secondHalf = _mm512_setr_epi64(4, 0, 5, 0, 6, 0, 7, 0);
    for (int32_t j = 0; j < sites; j += 8) {
        const int32_t count = std::min(8, sites - j);
        const __m512i g = _mm512_cvtepu16_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(greens + j)));
        uint16_t* at = image + (p + 2 * int64_t(j)) * 4;
        // The green word of each site pixel (the even pixels of sixteen).
        const int32_t inFirst = std::min(4, count), inSecond = count - inFirst;
        const __mmask32 wordsFirst = __mmask32(0x02020202u & ((uint64_t(1) << (8 * inFirst)) - 1));
        _mm512_mask_storeu_epi16(at, wordsFirst, _mm512_slli_epi64(_mm512_permutexvar_epi64(firstHalf, g), 16));
        if (inSecond > 0) {
            const __mmask32 wordsSecond = __mmask32(0x02020202u & ((uint64_t(1) << (8 * inSecond)) - 1));
            _mm512_mask_storeu_epi16(at + 32, wordsSecond,
                                     _mm512_slli_epi64(_mm512_permutexvar_epi64(secondHalf, g), 16));
        }
    }
}
