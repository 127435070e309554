// The vector kernels of the diffusion correction: eight columns a block in 16-bit lanes
// (SSE4.1). To fit the lanes they work on halved samples and double the result, so block
// outputs are even and lose each sample's lowest bit; the even lanes' weights lag the
// scalar rule by one step and the curve segment is chosen once per block. Column 0 and
// the columns after the last block follow the scalar rule.

#include "processing/rawcorrection/Diffusion.h"

#include "processing/rawcorrection/DiffusionPrivate.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define LG_DIFFUSION_SIMD 1
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

using namespace diffusion;

#if defined(LG_DIFFUSION_SIMD)

namespace {

#define LG_SSE41 __attribute__((target("sse4.1")))

// Eight 32-bit accumulators of one stepped weight: lane l holds the accumulator of column
// i + l of the block at column i.
struct LaneAccumulator {
    __m128i low, high, step;
};

LG_SSE41 LaneAccumulator StartLanes(uint32_t evenStart, uint32_t evenStep, uint32_t oddStart, uint32_t oddStep)
{
    // Block 0 holds column pairs 0 .. 3; lanes alternate odd, even from pair 0.
    alignas(16) uint32_t lanes[8];
    for (int l = 0; l < 8; ++l) {
        const uint32_t pair = uint32_t(l >> 1);
        lanes[l] = (l & 1) == 0 ? oddStart + oddStep * pair : evenStart + evenStep * pair;
    }
    LaneAccumulator a;
    a.low = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes));
    a.high = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes + 4));
    a.step = _mm_set_epi32(int32_t(evenStep * 4), int32_t(oddStep * 4), int32_t(evenStep * 4), int32_t(oddStep * 4));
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

// The samples of columns i .. i + 7 (i = 8j + 1) from two aligned loads at 8j and 8j + 8.
LG_SSE41 inline __m128i Halved(__m128i v, __m128i halfBlack)
{
    return _mm_sub_epi16(_mm_srli_epi16(v, 1), halfBlack);
}

// The exact 32-bit product of two vectors of signed 16-bit values, lanes 0 .. 3 and 4 .. 7.
LG_SSE41 inline void Multiply(__m128i a, __m128i b, __m128i& low, __m128i& high)
{
    const __m128i lo = _mm_mullo_epi16(a, b), hi = _mm_mulhi_epi16(a, b);
    low = _mm_unpacklo_epi16(lo, hi);
    high = _mm_unpackhi_epi16(lo, hi);
}

// The exact 32-bit sums a * b + c * d, lanes 0 .. 3 and 4 .. 7, in one multiply-add per
// half. The halved samples (b, d) never reach -32768, so no sum of two products leaves
// the 32 bits.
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
    __m128i low, high;
    Multiply(weight, u, low, high);
    const __m128i count = _mm_cvtsi32_si128(s);
    return _mm_packs_epi32(_mm_sra_epi32(low, count), _mm_sra_epi32(high, count));
}

// Per-block centre weights from the curve: one segment per series for the whole block.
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

template <bool kBlack, bool kExcess, bool kHorizontal, bool kVertical>
LG_SSE41 void Blocks(uint16_t* output, const sLines& l, const sDiffusionWeights& w, const sDiffusionCurve* curve,
                     CurveCursor& cursor, int32_t d)
{
    const int s = l.s;
    const __m128i halfBlack = _mm_set1_epi16(kBlack ? int16_t(l.b >> 1) : int16_t(0));
    const __m128i unity = _mm_set1_epi16(int16_t(1 << s));
    const __m128i excess = _mm_set_epi16(w.evenExcess, w.oddExcess, w.evenExcess, w.oddExcess, w.evenExcess,
                                         w.oddExcess, w.evenExcess, w.oddExcess);
    const __m128i constantCentre = _mm_set_epi16(w.evenCentre, w.oddCentre, w.evenCentre, w.oddCentre, w.evenCentre,
                                                 w.oddCentre, w.evenCentre, w.oddCentre);
    const Accumulators start(w);
    LaneAccumulator up = StartLanes(start.evenUp, start.evenVertical, start.oddUp, start.oddVertical);
    LaneAccumulator down = StartLanes(start.evenDown, start.evenVertical, start.oddDown, start.oddVertical);
    LaneAccumulator horizontal =
        StartLanes(start.evenHorizontal, start.evenHorizontalStep, start.oddHorizontal, start.oddHorizontalStep);
    __m128i wU = LaneWeights(up), wD = LaneWeights(down);
    // Without the horizontal switch the horizontal weights and steps are all 0.
    LaneAccumulator h = horizontal;

    BlockCurve bc;
    if (curve != nullptr) {
        cursor.g = 0;
        while (cursor.g + 2 < cursor.count && cursor.Column(cursor.g) <= 1)
            cursor.g += 2;
        SetBlockCurve(bc, cursor, true);
    }
    const __m128i count = _mm_cvtsi32_si128(s);
    const __m128i* A = reinterpret_cast<const __m128i*>(l.above);
    const __m128i* C = reinterpret_cast<const __m128i*>(l.line);
    const __m128i* B = reinterpret_cast<const __m128i*>(l.below);
    const __m128i blackBack = _mm_set1_epi32(kBlack ? (l.b >> 1) : 0);
    // Halving is per sample, so the aligned vectors are halved once and carried on to the
    // next block, which starts with them.
    __m128i aNext = _mm_setzero_si128(), bNext = aNext, cNext = aNext;
    if (d >= 8) {
        aNext = Halved(_mm_load_si128(A), halfBlack);
        bNext = Halved(_mm_load_si128(B), halfBlack);
        cNext = Halved(_mm_load_si128(C), halfBlack);
    }
    for (int32_t i = 1, j = 0; i + 7 <= d; i += 8, ++j) {
        if (curve != nullptr && i >= cursor.Column(cursor.g)) {
            while (cursor.g + 2 < cursor.count && cursor.Column(cursor.g) <= i)
                cursor.g += 2;
            SetBlockCurve(bc, cursor, false);
        }
        const __m128i a0 = aNext, b0 = bNext, c0 = cNext;
        aNext = Halved(_mm_load_si128(A + j + 1), halfBlack);
        bNext = Halved(_mm_load_si128(B + j + 1), halfBlack);
        cNext = Halved(_mm_load_si128(C + j + 1), halfBlack);
        const __m128i c1 = cNext;
        const __m128i a = _mm_alignr_epi8(aNext, a0, 2);
        const __m128i b = _mm_alignr_epi8(bNext, b0, 2);
        const __m128i c = _mm_alignr_epi8(c1, c0, 2);
        const __m128i centre = curve != nullptr ? CurveCentres(bc, i) : constantCentre;

        __m128i up16 = wU, down16 = wD;
        if constexpr (kExcess) {
            up16 = BoostedWeight(wU, a, c, excess, unity, s);
            down16 = BoostedWeight(wD, b, c, excess, unity, s);
        }
        __m128i sumLow, sumHigh, pLow, pHigh;
        MultiplyPairs(centre, c, up16, a, sumLow, sumHigh);
        if constexpr (kHorizontal) {
            const __m128i hw = LaneWeights(h);
            const __m128i right = _mm_alignr_epi8(c1, c0, 4);
            MultiplyPairs(down16, b, hw, c0, pLow, pHigh);
            sumLow = _mm_add_epi32(sumLow, pLow);
            sumHigh = _mm_add_epi32(sumHigh, pHigh);
            Multiply(hw, right, pLow, pHigh);
            StepLanes(h);
        } else {
            Multiply(down16, b, pLow, pHigh);
        }
        sumLow = _mm_add_epi32(sumLow, pLow);
        sumHigh = _mm_add_epi32(sumHigh, pHigh);
        sumLow = _mm_add_epi32(_mm_sra_epi32(sumLow, count), blackBack);
        sumHigh = _mm_add_epi32(_mm_sra_epi32(sumHigh, count), blackBack);
        __m128i t = _mm_max_epi16(_mm_packs_epi32(sumLow, sumHigh), _mm_setzero_si128());
        t = _mm_slli_epi16(t, 1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(output + i), t);

        if constexpr (kVertical) {
            StepLanes(up);
            StepLanes(down);
            wU = LaneWeights(up);
            wD = LaneWeights(down);
        }
    }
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
        // Column 0 by the scalar rule with the even weights at their start.
        const Accumulators acc(w);
        const int32_t centre0 = curve != nullptr ? cursor.even.At(0) : w.evenCentre;
        output[0] = DiffusePixel(l, 0, Weight(acc.evenUp), Weight(acc.evenDown), Weight(acc.evenHorizontal), centre0,
                                 w.evenExcess, w.oddExcess != 0);
        const int index = (b != 0 ? 8 : 0) | (w.oddExcess != 0 ? 4 : 0) | (!horizontalZero ? 2 : 0) |
                          (!verticalConstant ? 1 : 0);
        kTable[size_t(index)](output, l, w, curve, cursor, d);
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
