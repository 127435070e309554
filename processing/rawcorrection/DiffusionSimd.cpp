// The vector kernels of the diffusion correction: eight columns a block in 16-bit lanes
// (SSE4.1). To fit the lanes they work on halved samples and double the result, so block
// outputs are even and lose each sample's lowest bit; the even columns' weights lag the
// scalar rule by one step and the curve segment is chosen once per block. Column 0 and
// the columns after the last block follow the scalar rule. The blocks span columns
// 8j + 1 .. 8j + 8, but the vectors are computed on the input's aligned ones (8k .. 8k + 7):
// each column's sum is the same, the loads need no shifting and the stores stay within
// cache lines.

#include "processing/rawcorrection/Diffusion.h"

#include "processing/rawcorrection/DiffusionPrivate.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define LG_DIFFUSION_SIMD 1
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

using namespace diffusion;

#if defined(LG_DIFFUSION_SIMD)

namespace {

#define LG_SSE41 __attribute__((target("sse4.1")))

// Eight 32-bit accumulators of one stepped weight: lane l holds the accumulator of column
// 8k + l of vector k. Column 8k + l takes the step of pair 4k + (l >> 1), the even ones
// one step behind it.
struct LaneAccumulator {
    __m128i low, high, step;
};

LG_SSE41 LaneAccumulator StartLanes(uint32_t evenStart, uint32_t evenStep, uint32_t oddStart, uint32_t oddStep)
{
    alignas(16) uint32_t lanes[8];
    for (int l = 0; l < 8; ++l) {
        const uint32_t pair = uint32_t(l >> 1);
        lanes[l] = (l & 1) == 0 ? evenStart + evenStep * (pair - 1) : oddStart + oddStep * pair;
    }
    LaneAccumulator a;
    a.low = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes));
    a.high = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes + 4));
    a.step = _mm_set_epi32(int32_t(oddStep * 4), int32_t(evenStep * 4), int32_t(oddStep * 4), int32_t(evenStep * 4));
    return a;
}

LG_SSE41 inline __m128i LaneWeights(const LaneAccumulator& a)
{
    return _mm_packs_epi32(_mm_srai_epi32(a.low, 16), _mm_srai_epi32(a.high, 16));
}

LG_SSE41 inline void StepLanes(LaneAccumulator& a)
{
    a.low = _mm_add_epi32(a.low, a.step);
    a.high = _mm_add_epi32(a.high, a.step);
}

// Eight 16-bit lanes from column 8k on: even columns in the even lanes.
LG_SSE41 inline __m128i Alternate(int16_t even, int16_t odd)
{
    return _mm_set_epi16(odd, even, odd, even, odd, even, odd, even);
}

LG_SSE41 inline __m128i Halved(__m128i v, __m128i halfBlack)
{
    return _mm_sub_epi16(_mm_srli_epi16(v, 1), halfBlack);
}

// The exact 32-bit sums a * b + c * d, lanes 0 .. 3 and 4 .. 7, in one multiply-add per
// half (a and c are the weights). Every sum is taken modulo 2^32, as 32-bit additions
// wrap.
LG_SSE41 inline void MultiplyPairs(__m128i a, __m128i b, __m128i c, __m128i d, __m128i& low, __m128i& high)
{
    low = _mm_madd_epi16(_mm_unpacklo_epi16(a, c), _mm_unpacklo_epi16(b, d));
    high = _mm_madd_epi16(_mm_unpackhi_epi16(a, c), _mm_unpackhi_epi16(b, d));
}

LG_SSE41 inline __m128i BoostedWeight(__m128i weight, __m128i neighbour, __m128i centre, __m128i excess,
                                      __m128i unity, int s)
{
    const __m128i e = _mm_max_epi16(_mm_sub_epi16(neighbour, centre), _mm_setzero_si128());
    const __m128i u = _mm_add_epi16(unity, _mm_mulhi_epi16(e, excess));
    const __m128i lo = _mm_mullo_epi16(weight, u), hi = _mm_mulhi_epi16(weight, u);
    const __m128i count = _mm_cvtsi32_si128(s);
    return _mm_packs_epi32(_mm_sra_epi32(_mm_unpacklo_epi16(lo, hi), count),
                           _mm_sra_epi32(_mm_unpackhi_epi16(lo, hi), count));
}

// Per-block centre weights from the curve: one segment per series for the whole block of
// columns 8j + 1 .. 8j + 8.
struct BlockCurve {
    int32_t c0[2] = {0, 0};
    int32_t g0[2] = {0, 0};
    int32_t slope[2] = {0, 0};
};

int32_t RoundedSlope(int32_t g0, int32_t g1, int32_t c0, int32_t c1)
{
    if (c1 == c0)
        return 0;
    const float q = float(g1 - g0) * 65536.0f / float(c1 - c0);
    return std::clamp(int32_t(std::nearbyint(q)), -32768, 32767);
}

int32_t TruncatedSlope(int32_t g0, int32_t g1, int32_t c0, int32_t c1)
{
    if (c1 == c0)
        return 0;
    return int32_t(int16_t(uint16_t(uint32_t((int64_t(g1 - g0) * 65536) / (c1 - c0)))));
}

void SetBlockCurve(BlockCurve& bc, const CurveCursor& cursor, bool first)
{
    // Index 0 is the odd series (knots g - 1 .. g + 1), 1 the even one (g - 2 .. g).
    const int32_t from[2] = {cursor.g - 1, cursor.g - 2};
    const int32_t to[2] = {cursor.g + 1, cursor.g};
    for (int p = 0; p < 2; ++p) {
        const int32_t c0 = int16_t(cursor.Column(from[p])), g0 = int16_t(cursor.Value(from[p]));
        const int32_t c1 = int16_t(cursor.Column(to[p])), g1 = int16_t(cursor.Value(to[p]));
        bc.c0[p] = c0;
        bc.g0[p] = g0;
        bc.slope[p] = first ? TruncatedSlope(g0, g1, c0, c1) : RoundedSlope(g0, g1, c0, c1);
    }
}

// The centres of the block from column i = 8j + 1 on (odd columns in the even lanes).
LG_SSE41 inline __m128i CurveCentres(const BlockCurve& bc, int32_t i)
{
    const __m128i x = _mm_add_epi16(_mm_set1_epi16(int16_t(i)), _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7));
    const __m128i c0 = _mm_set_epi16(int16_t(bc.c0[1]), int16_t(bc.c0[0]), int16_t(bc.c0[1]), int16_t(bc.c0[0]),
                                     int16_t(bc.c0[1]), int16_t(bc.c0[0]), int16_t(bc.c0[1]), int16_t(bc.c0[0]));
    const __m128i g0 = _mm_set_epi16(int16_t(bc.g0[1]), int16_t(bc.g0[0]), int16_t(bc.g0[1]), int16_t(bc.g0[0]),
                                     int16_t(bc.g0[1]), int16_t(bc.g0[0]), int16_t(bc.g0[1]), int16_t(bc.g0[0]));
    const __m128i slope =
        _mm_set_epi16(int16_t(bc.slope[1]), int16_t(bc.slope[0]), int16_t(bc.slope[1]), int16_t(bc.slope[0]),
                      int16_t(bc.slope[1]), int16_t(bc.slope[0]), int16_t(bc.slope[1]), int16_t(bc.slope[0]));
    return _mm_add_epi16(g0, _mm_mulhi_epi16(_mm_sub_epi16(x, c0), slope));
}

// The line below (the only input line not read before) 1 KB ahead of vector k and the
// output 4 KB ahead: the whole line then streams in while the vectors are computed, and a
// store finds its cache line already there. Fetches past either line are harmless.
LG_SSE41 inline void FetchAhead(const uint16_t* output, const __m128i* below, int32_t k)
{
    const auto ahead = [](const void* p, size_t bytes) {
        return reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) + bytes);
    };
    _mm_prefetch(ahead(below + k, 1024), _MM_HINT_T0);
    _mm_prefetch(ahead(output + 8 * k, 4096), _MM_HINT_T0);
}

// The blocks of one line, computed on the aligned vectors of the input: vector k holds
// columns 8k .. 8k + 7, so that column 8k belongs to block k - 1 and the others to block
// k. Vectors 0 .. d / 8 - 1 are stored whole; columns 0 and d are the caller's (they follow
// the scalar rule). kSteps: the horizontal weights step along the line.
template <bool kBlack, bool kExcess, bool kHorizontal, bool kVertical, bool kSteps>
LG_SSE41 void AlignedBlocks(uint16_t* output, const sLines& l, const sDiffusionWeights& w,
                            const sDiffusionCurve* curve, CurveCursor& cursor, int32_t d)
{
    const int s = l.s;
    const __m128i zero = _mm_setzero_si128();
    const __m128i halfBlack = _mm_set1_epi16(kBlack ? int16_t(l.b >> 1) : int16_t(0));
    const __m128i unity = _mm_set1_epi16(int16_t(1 << s));
    const __m128i excess = Alternate(w.evenExcess, w.oddExcess);
    const __m128i constantCentre = Alternate(w.evenCentre, w.oddCentre);
    const Accumulators start(w);
    LaneAccumulator up = StartLanes(start.evenUp, start.evenVertical, start.oddUp, start.oddVertical);
    LaneAccumulator down = StartLanes(start.evenDown, start.evenVertical, start.oddDown, start.oddVertical);
    LaneAccumulator h =
        StartLanes(start.evenHorizontal, start.evenHorizontalStep, start.oddHorizontal, start.oddHorizontalStep);

    BlockCurve bc;
    if (curve != nullptr) {
        cursor.g = 0;
        while (cursor.g + 2 < cursor.count && cursor.Column(cursor.g) <= 1)
            cursor.g += 2;
        SetBlockCurve(bc, cursor, true);
    }
    const __m128i count = _mm_cvtsi32_si128(s);
    const __m128i blackBack = _mm_set1_epi32(kBlack ? (l.b >> 1) : 0);
    const __m128i* A = reinterpret_cast<const __m128i*>(l.above);
    const __m128i* C = reinterpret_cast<const __m128i*>(l.line);
    const __m128i* B = reinterpret_cast<const __m128i*>(l.below);
    const int32_t n = d / 8;

    // The centres of the block before the vector's own (curve only).
    __m128i blockBefore = constantCentre;
    // The halved line around the vector: before, at and after it.
    __m128i before = zero, at = Halved(_mm_load_si128(C), halfBlack);
    // Every sum is the exact sum of the scalar rule's products over halved samples, taken
    // modulo 2^32.
    for (int32_t k = 0; k < n; ++k) {
        FetchAhead(output, B, k);
        const __m128i after = Halved(_mm_load_si128(C + k + 1), halfBlack);
        __m128i centre = constantCentre;
        if (curve != nullptr) {
            const int32_t i = 8 * k + 1;
            if (i >= cursor.Column(cursor.g)) {
                while (cursor.g + 2 < cursor.count && cursor.Column(cursor.g) <= i)
                    cursor.g += 2;
                SetBlockCurve(bc, cursor, false);
            }
            const __m128i block = CurveCentres(bc, i);
            centre = _mm_alignr_epi8(block, blockBefore, 14);
            blockBefore = block;
        }
        const __m128i a = Halved(_mm_load_si128(A + k), halfBlack);
        const __m128i b = Halved(_mm_load_si128(B + k), halfBlack);
        __m128i up16 = LaneWeights(up), down16 = LaneWeights(down);
        if constexpr (kExcess) {
            up16 = BoostedWeight(up16, a, at, excess, unity, s);
            down16 = BoostedWeight(down16, b, at, excess, unity, s);
        }
        __m128i sumLow, sumHigh, pLow, pHigh;
        MultiplyPairs(up16, a, down16, b, sumLow, sumHigh);
        MultiplyPairs(centre, at, zero, zero, pLow, pHigh);
        sumLow = _mm_add_epi32(sumLow, pLow);
        sumHigh = _mm_add_epi32(sumHigh, pHigh);
        if constexpr (kHorizontal) {
            const __m128i hw = LaneWeights(h);
            MultiplyPairs(hw, _mm_alignr_epi8(at, before, 14), hw, _mm_alignr_epi8(after, at, 2), pLow, pHigh);
            sumLow = _mm_add_epi32(sumLow, pLow);
            sumHigh = _mm_add_epi32(sumHigh, pHigh);
            if constexpr (kSteps)
                StepLanes(h);
        }
        sumLow = _mm_add_epi32(_mm_sra_epi32(sumLow, count), blackBack);
        sumHigh = _mm_add_epi32(_mm_sra_epi32(sumHigh, count), blackBack);
        __m128i t = _mm_max_epi16(_mm_packs_epi32(sumLow, sumHigh), zero);
        t = _mm_slli_epi16(t, 1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(output + 8 * k), t);
        if constexpr (kVertical) {
            StepLanes(up);
            StepLanes(down);
        }
        before = at;
        at = after;
    }
}

// Constant weights along the line: even and odd columns apart, so that each multiply-add
// takes two neighbours of one column straight from the samples' own order. E holds the
// sums of columns 8k, 8k + 2, .. and O those of 8k + 1, 8k + 3, ..; every pair of
// products is one column's.
struct FixedWeights {
    __m128i even[3], odd[3];
};

LG_SSE41 inline __m128i Pairs(int16_t first, int16_t second)
{
    return _mm_set1_epi32(int32_t(uint32_t(uint16_t(first)) | (uint32_t(uint16_t(second)) << 16)));
}

template <bool kHorizontal>
LG_SSE41 inline __m128i FixedVector(const FixedWeights& fw, __m128i before, __m128i at, __m128i after, __m128i a,
                                    __m128i b, __m128i count, __m128i blackBack)
{
    __m128i even, odd;
    if constexpr (kHorizontal) {
        // Even column 2m: (centre, right), (above, left), (below, -).
        // Odd column 2m + 1: (left, centre), (right, above), (-, below).
        const __m128i left = _mm_blend_epi16(a, _mm_alignr_epi8(at, before, 12), 0xAA);
        const __m128i right = _mm_blend_epi16(_mm_alignr_epi8(after, at, 4), a, 0xAA);
        even = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(at, fw.even[0]), _mm_madd_epi16(left, fw.even[1])),
                             _mm_madd_epi16(b, fw.even[2]));
        odd = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(at, fw.odd[0]), _mm_madd_epi16(right, fw.odd[1])),
                            _mm_madd_epi16(b, fw.odd[2]));
    } else {
        // (centre, -) and (above, below) for either parity.
        const __m128i evenPairs = _mm_blend_epi16(a, _mm_slli_si128(b, 2), 0xAA);
        const __m128i oddPairs = _mm_blend_epi16(_mm_srli_si128(a, 2), b, 0xAA);
        even = _mm_add_epi32(_mm_madd_epi16(at, fw.even[0]), _mm_madd_epi16(evenPairs, fw.even[1]));
        odd = _mm_add_epi32(_mm_madd_epi16(at, fw.odd[0]), _mm_madd_epi16(oddPairs, fw.odd[1]));
    }
    even = _mm_add_epi32(_mm_sra_epi32(even, count), blackBack);
    odd = _mm_add_epi32(_mm_sra_epi32(odd, count), blackBack);
    __m128i t = _mm_max_epi16(_mm_packs_epi32(even, odd), _mm_setzero_si128());
    t = _mm_slli_epi16(t, 1);
    // E0 E1 E2 E3 O0 O1 O2 O3 back into column order.
    return _mm_shuffle_epi8(t, _mm_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15));
}

template <bool kBlack, bool kHorizontal>
LG_SSE41 void FixedBlocks(uint16_t* output, const sLines& l, const sDiffusionWeights& w, int32_t d)
{
    const int16_t eU = w.evenUp, eD = w.evenDown, oU = w.oddUp, oD = w.oddDown;
    const int16_t eH = kHorizontal ? w.evenHorizontal : int16_t(0), oH = kHorizontal ? w.oddHorizontal : int16_t(0);
    FixedWeights fw;
    if constexpr (kHorizontal) {
        fw.even[0] = Pairs(w.evenCentre, eH);
        fw.even[1] = Pairs(eU, eH);
        fw.even[2] = Pairs(eD, 0);
        fw.odd[0] = Pairs(oH, w.oddCentre);
        fw.odd[1] = Pairs(oH, oU);
        fw.odd[2] = Pairs(0, oD);
    } else {
        fw.even[0] = Pairs(w.evenCentre, 0);
        fw.even[1] = Pairs(eU, eD);
        fw.odd[0] = Pairs(0, w.oddCentre);
        fw.odd[1] = Pairs(oU, oD);
    }
    const __m128i halfBlack = _mm_set1_epi16(kBlack ? int16_t(l.b >> 1) : int16_t(0));
    const __m128i blackBack = _mm_set1_epi32(kBlack ? (l.b >> 1) : 0);
    const __m128i count = _mm_cvtsi32_si128(l.s);
    const __m128i* A = reinterpret_cast<const __m128i*>(l.above);
    const __m128i* C = reinterpret_cast<const __m128i*>(l.line);
    const __m128i* B = reinterpret_cast<const __m128i*>(l.below);
    const int32_t n = d / 8;
    __m128i before = _mm_setzero_si128(), at = Halved(_mm_load_si128(C), halfBlack);
    for (int32_t k = 0; k < n; ++k) {
        FetchAhead(output, B, k);
        const __m128i after = Halved(_mm_load_si128(C + k + 1), halfBlack);
        const __m128i t = FixedVector<kHorizontal>(fw, before, at, after, Halved(_mm_load_si128(A + k), halfBlack),
                                                   Halved(_mm_load_si128(B + k), halfBlack), count, blackBack);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(output + 8 * k), t);
        before = at;
        at = after;
    }
}

template <bool kBlack, bool kExcess, bool kHorizontal, bool kVertical>
LG_SSE41 void Blocks(uint16_t* output, const sLines& l, const sDiffusionWeights& w, const sDiffusionCurve* curve,
                     CurveCursor& cursor, int32_t d)
{
    const bool steps = w.evenHorizontalStep != 0 || w.oddHorizontalStep != 0;
    if (!kExcess && !kVertical && curve == nullptr && (!kHorizontal || !steps))
        FixedBlocks<kBlack, kHorizontal>(output, l, w, d);
    else if (kHorizontal && steps)
        AlignedBlocks<kBlack, kExcess, kHorizontal, kVertical, true>(output, l, w, curve, cursor, d);
    else
        AlignedBlocks<kBlack, kExcess, kHorizontal, kVertical, false>(output, l, w, curve, cursor, d);
}

using BlockKernel = void (*)(uint16_t*, const sLines&, const sDiffusionWeights&, const sDiffusionCurve*,
                             CurveCursor&, int32_t);

template <int kIndex>
constexpr BlockKernel Instance()
{
    return &Blocks<(kIndex & 8) != 0, (kIndex & 4) != 0, (kIndex & 2) != 0, (kIndex & 1) != 0>;
}

template <int... kIndex>
constexpr auto MakeTable(std::integer_sequence<int, kIndex...>)
{
    return std::array<BlockKernel, sizeof...(kIndex)>{Instance<kIndex>()...};
}

}  // namespace

bool DiffusionSimdAvailable()
{
    static const bool available = __builtin_cpu_supports("sse4.1");
    return available;
}

void CorrectDiffusionLineSimd(uint16_t* output, const uint16_t* above, const uint16_t* line, const uint16_t* below,
                              int32_t width, const sDiffusionWeights& w, int32_t s, const sDiffusionCurve* curve,
                              int32_t b, bool horizontalZero, bool verticalConstant)
{
    if (width <= 0)
        return;
    if (curve != nullptr && (curve->knots == nullptr || curve->count < 2))
        curve = nullptr;
    static constexpr auto kTable = MakeTable(std::make_integer_sequence<int, 16>{});
    const sLines l{above, line, below, width, s, b};
    const int32_t d = width - 2 >= 8 ? 8 * ((width - 2) / 8) : 0;
    CurveCursor cursor;
    if (curve != nullptr) {
        cursor = CurveCursor(*curve);
        cursor.Start();
    }
    if (d > 0) {
        // Column 0 by the scalar rule with the even weights at their start, over the
        // blocks' first vector; column d on by the scalar rule below.
        const Accumulators acc(w);
        const int32_t centre0 = curve != nullptr ? cursor.even.At(0) : w.evenCentre;
        const int index = (b != 0 ? 8 : 0) | (w.oddExcess != 0 ? 4 : 0) | (!horizontalZero ? 2 : 0) |
                          (!verticalConstant ? 1 : 0);
        kTable[size_t(index)](output, l, w, curve, cursor, d);
        output[0] = DiffusePixel(l, 0, Weight(acc.evenUp), Weight(acc.evenDown), Weight(acc.evenHorizontal), centre0,
                                 w.evenExcess, w.oddExcess != 0);
        if (curve != nullptr)
            cursor.Recompute();
    }
    ScalarColumnsFrom(output, l, w, curve, curve != nullptr ? &cursor : nullptr, d);
}

#else

bool DiffusionSimdAvailable() { return false; }

void CorrectDiffusionLineSimd(uint16_t* output, const uint16_t* above, const uint16_t* line, const uint16_t* below,
                              int32_t width, const sDiffusionWeights& w, int32_t s, const sDiffusionCurve* curve,
                              int32_t b, bool, bool)
{
    CorrectDiffusionLine(output, above, line, below, width, w, s, curve, b);
}

#endif
