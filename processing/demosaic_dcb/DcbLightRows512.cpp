// The light passes' rows in AVX-512: the map proposals, the green corrections
// and the limit of each pixel's own colour, one pixel of the work image (4
// values, 64 bits) to a lane, so that every neighbour is one unaligned load and
// every value a shift away. The proposals and votes are exact integers; the
// corrections' means are the scalar code's double operations in the same order
// (a half or a sixteenth taken as a product, which is the quotient exactly),
// and this file is compiled without contraction, so that no product and sum are
// merged. The last lanes of a row are masked, their loads as well: nothing
// outside the row's pixels and their neighbours is read. Callers reach this
// file only through Dcb::CandidateVectorWidth.

#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"
#include "processing/demosaic_dcb/DcbLanes512.h"

#define LG_DCB512 __attribute__((target("avx2,avx512f,avx512bw,avx512dq")))

namespace {

// The first `lanes` of eight lanes, and the 16-bit words of those pixels that
// `words` (a pattern of the four words of one pixel, repeated) selects.

inline __mmask32 Words(int32_t lanes, uint32_t words)
{
    return lanes >= 8 ? __mmask32(words) : __mmask32(words & ((uint32_t(1) << (4 * lanes)) - 1));
}

LG_DCB512 inline __m512i Load(__mmask8 m, const uint16_t* pixel) { return _mm512_maskz_loadu_epi64(m, pixel); }

LG_DCB512 inline __m512i Channel(__m512i x, int q)
{
    return _mm512_and_si512(_mm512_srl_epi64(x, _mm_cvtsi32_si128(16 * q)), _mm512_set1_epi64(0xFFFF));
}

LG_DCB512 inline __m512i Code(__m512i x) { return _mm512_srli_epi64(x, 48); }

LG_DCB512 inline __m512d Double(__m512i x) { return _mm512_cvtepi64_pd(x); }

// A row goes in blocks of vectors; a block's results are stored only once the
// next block's loads have been issued. A load that overlaps a masked store
// still in flight (the left neighbours of the next vector) would wait for it to
// be written.
constexpr int32_t kBlockVectors = 32;
constexpr int32_t kBlockPixels = kBlockVectors * 8;

// The codes (a vertical mask a vector) of the block of the n pixels from row
// that starts at pixel `from`.
LG_DCB512 inline void StoreCodes(uint16_t* row, int32_t n, int32_t from, const __mmask8* vertical)
{
    const __m512i one = _mm512_set1_epi64(1);
    for (int32_t k = 0, i = from; k < kBlockVectors && i < n; ++k, i += 8) {
        _mm512_mask_storeu_epi16(row + int64_t(i) * 4, Words(n - i, 0x88888888u),
                                 _mm512_slli_epi64(_mm512_maskz_mov_epi64(vertical[k], one), 48));
    }
}

// The greens of the sites of such a block, eight sites (two vectors of pixels, the sites in
// their even lanes) to each entry.
LG_DCB512 inline void StoreGreens(uint16_t* row, int32_t n, int32_t from, const __m128i* greens)
{
    const __m128i zero = _mm_setzero_si128();
    for (int32_t k = 0, i = from; k < kBlockVectors / 2 && i < n; ++k, i += 16) {
        _mm512_mask_storeu_epi16(row + int64_t(i) * 4, Words(n - i, 0x02020202u),
                                 _mm512_slli_epi64(_mm512_cvtepu16_epi64(_mm_unpacklo_epi16(greens[k], zero)), 16));
        if (i + 8 < n) {
            _mm512_mask_storeu_epi16(
                row + int64_t(i + 8) * 4, Words(n - i - 8, 0x02020202u),
                _mm512_slli_epi64(_mm512_cvtepu16_epi64(_mm_unpackhi_epi16(greens[k], zero)), 16));
        }
    }
}

}  // namespace

LG_DCB512 int64_t Dcb::MapProposals512(uint16_t* image, int32_t w, int64_t p, int32_t n, bool write, uint64_t* disagree)
{
    if (disagree != nullptr) {
        for (int32_t k = 0; k < (n + 63) / 64; ++k)
            disagree[k] = 0;
    }
    const int64_t row = int64_t(w) * 4;
    const __m512i one = _mm512_set1_epi64(1);
    int64_t changed = 0;
    // Each block's codes are stored after the next block's loads have been
    // issued.
    __mmask8 vertical[2][kBlockVectors];
    int32_t block = 0;
    for (int32_t from = 0; from < n; from += kBlockPixels, ++block) {
        __mmask8* codes = vertical[block & 1];
        for (int32_t k = 0, i = from; k < kBlockVectors && i < n; ++k, i += 8) {
            const int32_t lanes = std::min(8, n - i);
            const __mmask8 m = Dcb::FirstLanes8(lanes);
            const uint16_t* at = image + (p + i) * 4;
            const __m512i centre = Load(m, at);
            const __m512i g = Channel(centre, 1);
            const __m512i gL = Channel(Load(m, at - 4), 1);
            const __m512i gR = Channel(Load(m, at + 4), 1);
            const __m512i gU = Channel(Load(m, at - row), 1);
            const __m512i gD = Channel(Load(m, at + row), 1);
            const __m512i across = _mm512_add_epi64(gL, gR);
            const __m512i down = _mm512_add_epi64(gU, gD);
            // The neighbours below the pixel on average look at the smaller of each
            // pair's greens, else at the larger.
            const __mmask8 below = _mm512_cmplt_epi64_mask(_mm512_add_epi64(across, down), _mm512_slli_epi64(g, 2));
            const __mmask8 verticalBelow = _mm512_cmplt_epi64_mask(_mm512_add_epi64(across, _mm512_min_epu64(gL, gR)),
                                                                   _mm512_add_epi64(down, _mm512_min_epu64(gU, gD)));
            const __mmask8 verticalAbove = _mm512_cmplt_epi64_mask(_mm512_add_epi64(down, _mm512_max_epu64(gU, gD)),
                                                                   _mm512_add_epi64(across, _mm512_max_epu64(gL, gR)));
            codes[k] = __mmask8((below & verticalBelow) | (~below & verticalAbove));
            const __m512i proposal = _mm512_maskz_mov_epi64(codes[k], one);
            const __mmask8 differ = __mmask8(_mm512_cmpneq_epi64_mask(Code(centre), proposal) & m);
            changed += __builtin_popcount(unsigned(differ));
            if (!write && disagree != nullptr)
                disagree[i / 64] |= uint64_t(differ) << (i % 64);
        }
        if (write && block > 0)
            StoreCodes(image + p * 4, n, from - kBlockPixels, vertical[(block - 1) & 1]);
    }
    if (write && block > 0)
        StoreCodes(image + p * 4, n, (block - 1) * kBlockPixels, vertical[(block - 1) & 1]);
    return changed;
}

namespace {

// The integer terms of the correction at the eight pixels from `at` (the sites in the even
// lanes; m the pixels inside the row): the vertical vote, the sums of the greens above and
// below and of those left and right and, for the contrast form, the site's own colour and
// the sums of that colour two pixels up and down and two pixels left and right. Sums of
// integers are exact, so converting a sum gives the scalar code's sum of converted values.
struct sTerms {
    __m512i vote, vertical, horizontal, own, ownVertical, ownHorizontal;
};

template <int kForm, bool kContrast>
LG_DCB512 inline sTerms Terms(const uint16_t* at, int64_t row, __mmask8 m, int own)
{
    const __m512i centre = Load(m, at);
    const __m512i left = Load(m, at - 4), right = Load(m, at + 4);
    const __m512i up = Load(m, at - row), down = Load(m, at + row);
    const __m512i left2 = Load(m, at - 8), right2 = Load(m, at + 8);
    const __m512i up2 = Load(m, at - 2 * row), down2 = Load(m, at + 2 * row);
    const __m512i direct =
        _mm512_add_epi64(_mm512_add_epi64(Code(up), Code(down)), _mm512_add_epi64(Code(left), Code(right)));
    const __m512i twoAway =
        _mm512_add_epi64(_mm512_add_epi64(Code(up2), Code(down2)), _mm512_add_epi64(Code(left2), Code(right2)));
    const __m512i c0 = Code(centre);
    __m512i diagonal = _mm512_setzero_si512();
    if constexpr (kForm == 1)
        diagonal = _mm512_add_epi64(_mm512_add_epi64(Code(Load(m, at - row - 4)), Code(Load(m, at - row + 4))),
                                    _mm512_add_epi64(Code(Load(m, at + row - 4)), Code(Load(m, at + row + 4))));
    sTerms terms;
    terms.vote = Dcb::DirectionVote<kForm>(c0, direct, twoAway, diagonal);
    terms.vertical = _mm512_add_epi64(Channel(up, 1), Channel(down, 1));
    terms.horizontal = _mm512_add_epi64(Channel(left, 1), Channel(right, 1));
    if constexpr (kContrast) {
        terms.own = Channel(centre, own);
        terms.ownVertical = _mm512_add_epi64(Channel(up2, own), Channel(down2, own));
        terms.ownHorizontal = _mm512_add_epi64(Channel(left2, own), Channel(right2, own));
    }
    return terms;
}

// The even lanes of a, then those of b.
LG_DCB512 inline __m512i Evens(__m512i a, __m512i b)
{
    return _mm512_permutex2var_epi64(a, _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14), b);
}

// GreenCorrectionRow512 for one vote form (0: k16, 1: k44, 2: k40) and contrast setting,
// eight sites (sixteen pixels) at a time.
template <int kForm, bool kContrast>
LG_DCB512 void CorrectionRow(uint16_t* image, int32_t w, int64_t p, int32_t sites, int own, uint8_t* trace,
                             int32_t& lowest, int32_t& highest)
{
    const int64_t row = int64_t(w) * 4;
    const int32_t n = 2 * sites - 1;  // the pixels from the first site to the last
    const __m512d half = _mm512_set1_pd(0.5);
    const __m512d zero = _mm512_setzero_pd();
    const __m512d top = _mm512_set1_pd(65535);
    constexpr int64_t kWhole = kForm == 0 ? 16 : 44;
    const __m512i wholeVote = _mm512_set1_epi64(kWhole);
    __m512i least = _mm512_set1_epi64(lowest);
    __m512i most = _mm512_set1_epi64(highest);
    __m128i greens[2][kBlockVectors / 2];
    int32_t block = 0;
    for (int32_t from = 0; from < n; from += kBlockPixels, ++block) {
        __m128i* values = greens[block & 1];
        for (int32_t k = 0, i = from; k < kBlockVectors / 2 && i < n; ++k, i += 16) {
            const uint16_t* at = image + (p + i) * 4;
            const sTerms a = Terms<kForm, kContrast>(at, row, Dcb::FirstLanes8(n - i), own);
            const sTerms b = Terms<kForm, kContrast>(at + 32, row, Dcb::FirstLanes8(std::max(0, n - i - 8)), own);
            const __m512i t = Evens(a.vote, b.vote);
            // (a + b) / 2 of the scalar code: halving is exact, as the product by a half.
            __m512d vertical = _mm512_mul_pd(Double(Evens(a.vertical, b.vertical)), half);
            __m512d horizontal = _mm512_mul_pd(Double(Evens(a.horizontal, b.horizontal)), half);
            if constexpr (kContrast) {
                const __m512d x = Double(Evens(a.own, b.own));
                vertical = _mm512_sub_pd(_mm512_add_pd(vertical, x),
                                         _mm512_mul_pd(Double(Evens(a.ownVertical, b.ownVertical)), half));
                horizontal = _mm512_sub_pd(_mm512_add_pd(horizontal, x),
                                           _mm512_mul_pd(Double(Evens(a.ownHorizontal, b.ownHorizontal)), half));
            }
            const __m512d sum = _mm512_add_pd(_mm512_mul_pd(Double(t), vertical),
                                              _mm512_mul_pd(Double(_mm512_sub_epi64(wholeVote, t)), horizontal));
            // A sixteenth is exact as a product as well; 44 is divided.
            __m512d mean;
            if constexpr (kWhole == 16)
                mean = _mm512_mul_pd(sum, _mm512_set1_pd(1.0 / 16));
            else
                mean = _mm512_div_pd(sum, _mm512_set1_pd(double(kWhole)));
            // Dcb::ToSample: below 0 (or not a number) 0, then at most 65535, truncated.
            values[k] = _mm512_cvtepi64_epi16(_mm512_cvttpd_epi64(_mm512_min_pd(_mm512_max_pd(mean, zero), top)));
            const int32_t count = std::min(8, (n - i + 1) / 2);  // the sites among the sixteen pixels
            const __mmask8 site = Dcb::FirstLanes8(count);
            least = _mm512_mask_min_epi64(least, site, least, t);
            most = _mm512_mask_max_epi64(most, site, most, t);
            if (trace != nullptr) {
                uint64_t bytes = uint64_t(_mm_cvtsi128_si64(_mm512_cvtepi64_epi8(t)));
                uint8_t* to = trace + int64_t(i) * 3;
                for (int32_t j = 0; j < count; ++j, bytes >>= 8, to += 6)
                    *to = uint8_t(bytes);
            }
        }
        if (block > 0)
            StoreGreens(image + p * 4, n, from - kBlockPixels, greens[(block - 1) & 1]);
    }
    if (block > 0)
        StoreGreens(image + p * 4, n, (block - 1) * kBlockPixels, greens[(block - 1) & 1]);
    lowest = int32_t(_mm512_reduce_min_epi64(least));
    highest = int32_t(_mm512_reduce_max_epi64(most));
}

}  // namespace

LG_DCB512 void Dcb::GreenCorrectionRow512(uint16_t* image, int32_t w, int64_t p, int32_t sites, int form, bool contrast,
                                          int own, uint8_t* trace, int32_t& lowest, int32_t& highest)
{
    switch (form * 2 + (contrast ? 1 : 0)) {
    case 0: CorrectionRow<0, false>(image, w, p, sites, own, trace, lowest, highest); break;
    case 1: CorrectionRow<0, true>(image, w, p, sites, own, trace, lowest, highest); break;
    case 2: CorrectionRow<1, false>(image, w, p, sites, own, trace, lowest, highest); break;
    case 3: CorrectionRow<1, true>(image, w, p, sites, own, trace, lowest, highest); break;
    case 4: CorrectionRow<2, false>(image, w, p, sites, own, trace, lowest, highest); break;
    default: CorrectionRow<2, true>(image, w, p, sites, own, trace, lowest, highest); break;
    }
}

LG_DCB512 void Dcb::OwnColourLimitRow512(uint16_t* image, int32_t w, int64_t p, int32_t n, int first, int second)
{
    const int64_t row = int64_t(w) * 4;
    // Each pair of pixels: the first one's own word, the second one's.
    const uint32_t pair = (1u << first) | (1u << (4 + second));
    const uint32_t words = pair * 0x01010101u;
    for (int32_t i = 0; i < n; i += 8) {
        const int32_t lanes = std::min(8, n - i);
        const __mmask8 m = Dcb::FirstLanes8(lanes);
        uint16_t* at = image + (p + i) * 4;
        const __m512i left = Load(m, at - 4), right = Load(m, at + 4);
        const __m512i up = Load(m, at - row), down = Load(m, at + row);
        const __m512i lo = _mm512_min_epu16(_mm512_min_epu16(left, right), _mm512_min_epu16(up, down));
        const __m512i hi = _mm512_max_epu16(_mm512_max_epu16(left, right), _mm512_max_epu16(up, down));
        // lo <= hi: std::clamp is the larger of the value and lo, at most hi.
        const __m512i limited = _mm512_min_epu16(_mm512_max_epu16(Load(m, at), lo), hi);
        _mm512_mask_storeu_epi16(at, Words(lanes, words), limited);
    }
}

namespace {

// Four pixels' samples, 32 bits each.
LG_DCB512 inline __m512i Widen(const uint16_t* pixels)
{
    return _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels)));
}


}  // namespace

LG_DCB512 bool Dcb::PostPassSums512(const uint16_t* up, const uint16_t* row, const uint16_t* down, int32_t from,
                                    int32_t to, int32_t* sums)
{
    // Four pixels at a time: the sums of the rows above and below of each column from the
    // one on the left to the one on the right, the row's samples of the same columns, four
    // channels of 32 bits a pixel. Red and blue sums above the bound, as unsigned values,
    // are those outside 0 .. bound.
    constexpr int32_t kBound = 7 * 65536;
    const __m512i bound = _mm512_set1_epi32(kBound);
    __mmask16 outside = 0;
    int32_t c = from;
    for (; c + 3 <= to; c += 4) {
        const int64_t at = int64_t(c) * 4;
        const __m512i left = _mm512_add_epi32(Widen(up + at - 4), Widen(down + at - 4));
        const __m512i middle = _mm512_add_epi32(Widen(up + at), Widen(down + at));
        const __m512i right = _mm512_add_epi32(Widen(up + at + 4), Widen(down + at + 4));
        const __m512i ownLeft = Widen(row + at - 4), centre = Widen(row + at), ownRight = Widen(row + at + 4);
        const __m512i around = _mm512_add_epi32(_mm512_add_epi32(left, middle), right);
        const __m512i nine = _mm512_add_epi32(around, _mm512_add_epi32(_mm512_add_epi32(ownLeft, centre), ownRight));
        // 9 G - (the nine greens), the green detail, into every channel.
        const __m512i detail = _mm512_sub_epi32(_mm512_add_epi32(_mm512_slli_epi32(centre, 3), centre), nine);
        const __m512i green = _mm512_shuffle_epi32(detail, _MM_PERM_BBBB);
        const __m512i sum = _mm512_add_epi32(_mm512_add_epi32(around, ownRight), green);
        // Red and blue: channels 0 and 2 of each pixel.
        outside |= _mm512_mask_cmpgt_epu32_mask(__mmask16(0x5555), sum, bound);
        _mm512_storeu_si512(sums + at, sum);
    }
    bool clamps = outside != 0;
    for (; c <= to; ++c) {
        auto v = [&](int32_t column, int q) { return int32_t(up[column * 4 + q]) + down[column * 4 + q]; };
        auto o = [&](int32_t column, int q) { return int32_t(row[column * 4 + q]); };
        const int32_t nine = v(c - 1, 1) + v(c, 1) + v(c + 1, 1) + o(c - 1, 1) + o(c, 1) + o(c + 1, 1);
        const int32_t detail = 9 * o(c, 1) - nine;
        for (int q = 0; q < 4; ++q)
            sums[c * 4 + q] = v(c - 1, q) + v(c, q) + v(c + 1, q) + o(c + 1, q) + detail;
        clamps = clamps || uint32_t(sums[c * 4]) > uint32_t(kBound) || uint32_t(sums[c * 4 + 2]) > uint32_t(kBound);
    }
    return clamps;
}

namespace {

// One pixel's step of both chains, red in lane 0 and blue in lane 2 of v (lanes 1 and 3 go
// along unused): t = sum + v, then t <= 0 ? 0 : min(t >> 3, 65535) as the larger of t and 0,
// shifted, at most 65535, so that the chain waits for four instructions and no branch. The
// lanes of kKeep (1 red, 4 blue) take the pixel's own sample. The new red and blue are
// written into the pixel's words 0 and 2, its green and code written back as they were.
template <int kKeep>
LG_DCB512 inline __m128i ChainStep(uint16_t* px, const int32_t* sum, __m128i v)
{
    const __m128i pixel = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(px));
    const __m128i t = _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sum)), v);
    __m128i next = _mm_min_epi32(_mm_srai_epi32(_mm_max_epi32(t, _mm_setzero_si128()), 3), _mm_set1_epi32(65535));
    if (kKeep != 0)
        next = _mm_blend_epi32(next, _mm_cvtepu16_epi32(pixel), kKeep);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(px), _mm_blend_epi16(pixel, _mm_packus_epi32(next, next), 0x05));
    return next;
}

template <int kEvenKeep, int kOddKeep>
LG_DCB512 void ClampedChains(uint16_t* row, const int32_t* sums, int32_t from, int32_t to, int32_t& red,
                             int32_t& blue)
{
    __m128i v = _mm_setr_epi32(red, 0, blue, 0);
    int32_t c = from;  // even
    for (; c + 1 <= to; c += 2) {
        v = ChainStep<kEvenKeep>(row + int64_t(c) * 4, sums + int64_t(c) * 4, v);
        v = ChainStep<kOddKeep>(row + int64_t(c) * 4 + 4, sums + int64_t(c) * 4 + 4, v);
    }
    if (c <= to)
        v = ChainStep<kEvenKeep>(row + int64_t(c) * 4, sums + int64_t(c) * 4, v);
    red = _mm_cvtsi128_si32(v);
    blue = _mm_extract_epi32(v, 2);
}

}  // namespace

LG_DCB512 void Dcb::ClampedPostChains512(uint16_t* row, const int32_t* sums, int32_t from, int32_t to,
                                         bool keepEvenRed, bool keepOddBlue, int32_t& red, int32_t& blue)
{
    if (keepEvenRed)
        ClampedChains<1, 0>(row, sums, from, to, red, blue);
    else if (keepOddBlue)
        ClampedChains<0, 4>(row, sums, from, to, red, blue);
    else
        ClampedChains<0, 0>(row, sums, from, to, red, blue);
}

LG_DCB512 void Dcb::ClampedPostChainPair512(uint16_t* a, const int32_t* sumsA, int32_t fromA, int32_t toA,
                                            int32_t& redA, int32_t& blueA, uint16_t* b, const int32_t* sumsB,
                                            int32_t fromB, int32_t toB, int32_t& redB, int32_t& blueB)
{
    // Lanes 0 and 2 red and blue of row a, lanes 1 and 3 those of row b; each step is
    // ChainStep's t <= 0 ? 0 : min(t >> 3, 65535) for every lane.
    __m128i v = _mm_setr_epi32(redA, redB, blueA, blueB);
    const int32_t steps = std::min(toA - fromA, toB - fromB) + 1;
    for (int32_t k = 0; k < steps; ++k) {
        uint16_t* pa = a + int64_t(fromA + k) * 4;
        uint16_t* pb = b + int64_t(fromB + k) * 4;
        const __m128i sa = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sumsA + int64_t(fromA + k) * 4));
        const __m128i sb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sumsB + int64_t(fromB + k) * 4));
        const __m128i t = _mm_add_epi32(_mm_blend_epi32(sa, _mm_slli_si128(sb, 4), 0x0A), v);
        v = _mm_min_epi32(_mm_srai_epi32(_mm_max_epi32(t, _mm_setzero_si128()), 3), _mm_set1_epi32(65535));
        // Words 0 .. 3: a's red, b's red, a's blue, b's blue.
        const __m128i packed = _mm_packus_epi32(v, v);
        const __m128i pixelA = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pa));
        const __m128i pixelB = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pb));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(pa), _mm_blend_epi16(pixelA, packed, 0x05));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(pb), _mm_blend_epi16(pixelB, _mm_srli_epi64(packed, 16), 0x05));
    }
    redA = _mm_cvtsi128_si32(v);
    redB = _mm_extract_epi32(v, 1);
    blueA = _mm_extract_epi32(v, 2);
    blueB = _mm_extract_epi32(v, 3);
    // The rest of the longer block alone (nothing is kept, so the parity of its first column
    // does not matter).
    if (fromA + steps <= toA)
        ClampedChains<0, 0>(a, sumsA, fromA + steps, toA, redA, blueA);
    if (fromB + steps <= toB)
        ClampedChains<0, 0>(b, sumsB, fromB + steps, toB, redB, blueB);
}

namespace {

// Dcb::ToSample: below 0 (or not a number) 0, then at most 65535, truncated.
LG_DCB512 inline __m512i ToSamples(__m512d v)
{
    return _mm512_cvttpd_epi64(_mm512_min_pd(_mm512_max_pd(v, _mm512_setzero_pd()), _mm512_set1_pd(65535)));
}

}  // namespace

LG_DCB512 void Dcb::LchToRgb512(const double* plane, uint16_t* image, uint64_t pixels)
{
    // Eight pixels' L, C, H come as three vectors (L C H L C H L C, ...); each is gathered
    // from them by two permutations.
    const __m512i l01 = _mm512_setr_epi64(0, 3, 6, 9, 12, 15, 0, 0);
    const __m512i c01 = _mm512_setr_epi64(1, 4, 7, 10, 13, 0, 0, 0);
    const __m512i h01 = _mm512_setr_epi64(2, 5, 8, 11, 14, 0, 0, 0);
    const __m512i l2 = _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 10, 13);
    const __m512i c2 = _mm512_setr_epi64(0, 1, 2, 3, 4, 8, 11, 14);
    const __m512i h2 = _mm512_setr_epi64(0, 1, 2, 3, 4, 9, 12, 15);
    const __m512d three = _mm512_set1_pd(3), six = _mm512_set1_pd(6), twoSqrt3 = _mm512_set1_pd(kTwoSqrt3);
    for (uint64_t p = 0; p < pixels; p += 8) {
        const int32_t lanes = int32_t(std::min<uint64_t>(8, pixels - p));
        const int32_t values = 3 * lanes;
        const double* at = plane + p * 3;
        const __m512d a0 = _mm512_maskz_loadu_pd(Dcb::FirstLanes8(values), at);
        const __m512d a1 = _mm512_maskz_loadu_pd(Dcb::FirstLanes8(std::max(0, values - 8)), at + 8);
        const __m512d a2 = _mm512_maskz_loadu_pd(Dcb::FirstLanes8(std::max(0, values - 16)), at + 16);
        const __m512d l = _mm512_permutex2var_pd(_mm512_permutex2var_pd(a0, l01, a1), l2, a2);
        const __m512d c = _mm512_permutex2var_pd(_mm512_permutex2var_pd(a0, c01, a1), c2, a2);
        const __m512d hh = _mm512_permutex2var_pd(_mm512_permutex2var_pd(a0, h01, a1), h2, a2);
        const __m512d third = _mm512_div_pd(l, three);
        const __m512d common = _mm512_sub_pd(third, _mm512_div_pd(hh, six));
        const __m512d chroma = _mm512_div_pd(c, twoSqrt3);
        const __m512i red = ToSamples(_mm512_add_pd(common, chroma));
        const __m512i green = ToSamples(_mm512_sub_pd(common, chroma));
        const __m512i blue = ToSamples(_mm512_add_pd(third, _mm512_div_pd(hh, three)));
        const __m512i rgb =
            _mm512_or_si512(_mm512_or_si512(red, _mm512_slli_epi64(green, 16)), _mm512_slli_epi64(blue, 32));
        _mm512_mask_storeu_epi16(image + p * 4, Words(lanes, 0x77777777u), rgb);
    }
}
