/*
 * Checks the diffusion correction of one image line at three levels: the scalar function, the SIMD
 * function and the engine that chooses between them. The tests build lines of samples, run them
 * through Scalar(), Simd() or the engine fixture's Run(), and compare the output with worked
 * numbers or with each other. Weights start from Unity() and are fixed point with a shift of 13,
 * so 8192 stands for 1.0. SIMD blocks work on halved samples and so differ slightly from the
 * scalar result; VectorRule() restates their arithmetic for exact checks. The engine test depends
 * on call order, because one refused line turns the vector kernels off for later lines.
 */
#include "processing/rawcorrection/Diffusion.h"

#include "core/foundation/StreamDirectMemory.h"
#include "processing/rawcorrection/QubrixQFCalibration.h"
#include "support/CalibrationBlockBuilder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace {

using Line = std::vector<uint16_t>;

// Lines for the vector kernels: 16-byte aligned and padded to whole blocks of eight.
struct AlignedLine {
    // The size is rounded up to a multiple of eight, with eight samples more because the aligned
    // start can lie up to seven samples in. Width 10 gives 16 + 8 = 24 samples.
    explicit AlignedLine(int32_t width, uint16_t value = 0) : storage((size_t(width) + 7) / 8 * 8 + 8, value)
    {
        const auto address = reinterpret_cast<uintptr_t>(storage.data());
        // The distance to the next 16-byte boundary is halved to count samples instead of bytes: a
        // buffer 8 bytes past a boundary starts 4 samples in. The pointer refers into storage, so
        // storage must not be resized afterwards.
        data = storage.data() + ((16 - address % 16) % 16) / 2;
    }
    std::vector<uint16_t> storage;
    uint16_t* data = nullptr;
};

// Sets both centre weights to 1.0 with s fraction bits and leaves the other weights at their
// defaults. s can be at most 14, because 1 << 15 does not fit in an int16_t.
sDiffusionWeights Unity(int32_t s = 13)
{
    sDiffusionWeights w;
    w.evenCentre = w.oddCentre = int16_t(1 << s);
    return w;
}

// The scalar reference for the other tests. Only the length of line is passed on, so above and
// below must be at least as long.
Line Scalar(const Line& above, const Line& line, const Line& below, const sDiffusionWeights& w, int32_t b = 0,
            const sDiffusionCurve* curve = nullptr, int32_t s = 13)
{
    // The fill value makes a column that was never written stand out as 57005 in a failed
    // comparison.
    Line out(line.size(), 0xDEAD);
    CorrectDiffusionLine(out.data(), above.data(), line.data(), below.data(), int32_t(line.size()), w, s, curve, b);
    return out;
}

TEST(DiffusionScalar, WorkedExample)
{
    struct Case {
        int32_t b;
        int16_t excess;
        uint16_t above;
        Line expected;
    };
    // First case, inner column: 8192 * 2000 - 400 * (1000 + 1000) - 200 * (2000 + 2000) =
    // 14784000, and >> 13 gives 1804. An end column has one horizontal neighbour, so the sum is
    // 15184000 and the result 1853. With b = 100 every sample counts 100 less and 100 is added
    // back: 14084800 >> 13 = 1719, plus 100 is 1819.
    const Case cases[] = {
        {0, 0, 1000, {1853, 1804, 1804, 1853}},
        {100, 0, 1000, {1865, 1819, 1819, 1865}},
        {0, 6553, 3000, {1754, 1705, 1705, 1754}},
    };
    for (const Case& c : cases) {
        sDiffusionWeights w = Unity();
        w.evenUp = w.evenDown = w.oddUp = w.oddDown = -400;
        w.evenHorizontal = w.oddHorizontal = -200;
        // In the third case the upper neighbour is 1000 brighter than the centre. (1000 * 6553) >>
        // 16 = 99 raises the factor from 8192 to 8291, which turns -400 into -405. The darker
        // lower neighbour keeps -400, and the inner columns come to 1705 instead of 1707.
        w.oddExcess = w.evenExcess = c.excess;
        EXPECT_EQ(Scalar(Line(4, c.above), Line(4, 2000), Line(4, 1000), w, c.b), c.expected) << "b " << c.b;
    }
}

TEST(DiffusionScalar, UnityCentresLeaveEveryLineAsItIs)
{
    // The fixed seed keeps failures repeatable. Widths 1 and 2 have no inner column, and samples
    // smaller than b go negative in between: 100 with b = 513 becomes -413, then 100 again.
    std::mt19937 random(7);
    for (int32_t width : {1, 2, 3, 9, 16, 17}) {
        for (int32_t b : {0, 100, 513}) {
            Line above(static_cast<size_t>(width)), line(static_cast<size_t>(width)), below(static_cast<size_t>(width));
            for (int32_t x = 0; x < width; ++x) {
                above[size_t(x)] = uint16_t(random());
                line[size_t(x)] = uint16_t(random());
                below[size_t(x)] = uint16_t(random());
            }
            EXPECT_EQ(Scalar(above, line, below, Unity(), b), line) << "width " << width << " b " << b;
        }
    }
    // A flat field at the black offset stays there whatever the neighbours weigh.
    sDiffusionWeights w = Unity();
    w.evenUp = w.oddDown = -3000;
    w.evenHorizontal = -1500;
    // Each sample less b is 0, so every product vanishes whatever its weight, and adding b back
    // gives 512.
    EXPECT_EQ(Scalar(Line(6, 512), Line(6, 512), Line(6, 512), w, 512), Line(6, 512));
}

TEST(DiffusionScalar, SumsAreLimitedToTheSampleRange)
{
    sDiffusionWeights w = Unity();
    w.evenUp = w.oddUp = -16000;
    // 8192 * 1000 - 16000 * 60000 is far below zero, so the result must stop at 0 and not wrap to
    // a large unsigned sample.
    EXPECT_EQ(Scalar(Line(4, 60000), Line(4, 1000), Line(4, 0), w), Line(4, 0));
    sDiffusionWeights gain = Unity();
    gain.evenCentre = gain.oddCentre = 16384;
    // A centre of 16384 is 2.0, so 40000 would become 80000, which exceeds 16 bits and must stop
    // at 65535.
    EXPECT_EQ(Scalar(Line(4, 0), Line(4, 40000), Line(4, 0), gain), Line(4, 65535));
}

TEST(DiffusionScalar, EvenExcessAloneLeavesTheLinearForm)
{
    sDiffusionWeights w = Unity();
    w.evenUp = w.evenDown = w.oddUp = w.oddDown = -400;
    const Line linear = Scalar(Line(5, 3000), Line(5, 2000), Line(5, 1000), w);
    w.evenExcess = 6553;
    // oddExcess alone selects the excess form, for even columns as well. While it is 0, evenExcess
    // has no effect even though the line above is 1000 brighter than the centre.
    EXPECT_EQ(Scalar(Line(5, 3000), Line(5, 2000), Line(5, 1000), w), linear);
    // With neighbours no brighter than the centre the excess form equals the linear one.
    sDiffusionWeights excess = w;
    excess.oddExcess = 6553;
    // No neighbour exceeds the centre, so the factor stays at 8192 and (weight * 8192) >> 13
    // returns each weight unchanged.
    EXPECT_EQ(Scalar(Line(5, 1500), Line(5, 2000), Line(5, 2000), excess),
              Scalar(Line(5, 1500), Line(5, 2000), Line(5, 2000), w));
}

TEST(DiffusionScalar, LastColumnOfAnOddWidthTakesTheNextEvenStep)
{
    // Even weights -400, stepping by -0.5 a pair: -401 for column 2 and -402 one step after
    // the final pair. 2000 between neighbours of 1000 gives 1902 with -401 and 1901 with -402.
    sDiffusionWeights w = Unity();
    w.evenUp = w.evenDown = -400;
    // The step is added to the weight held in the upper 16 bits, so -32768 is half a unit. Reading
    // the weight rounds down: one step gives -400.5, read as -401, and -402 first appears after
    // three steps, at -401.5.
    w.evenVerticalStep = -32768;
    const Line out = Scalar(Line(5, 1000), Line(5, 2000), Line(5, 1000), w);
    EXPECT_EQ(out[2], 1902);
    EXPECT_EQ(out[4], 1901);
    // The excess form keeps the value of the pair.
    w.oddExcess = 100;
    // The neighbours are darker than the centre, so the excess adds nothing here and only the
    // stepping of the last column can change the result.
    EXPECT_EQ(Scalar(Line(5, 1000), Line(5, 2000), Line(5, 1000), w)[4], 1902);
}

// Centre weight 2.0 up to the first grid column (4), falling to 1.0 at column 8, flat after.
std::vector<uint32_t> FallingCurve()
{
    // A knot packs the weight in the upper 16 bits and the column in the lower 16. Knots come in
    // pairs, the even columns' series first and then the odd columns', so a curve needs an even
    // number of them.
    auto knot = [](uint32_t value, uint32_t column) { return (value << 16) | column; };
    return {knot(16384, 0),    knot(16384, 0),    knot(16384, 4),    knot(16384, 4),
            knot(8192, 8),     knot(8192, 8),     knot(8192, 32767), knot(8192, 32767)};
}

TEST(DiffusionScalar, GainCurveIsFlatOutsideItsGridColumns)
{
    const std::vector<uint32_t> knots = FallingCurve();
    // The curve starts at the second pair. The first pair, at column 0, lies just before the
    // pointer and is not part of the count, and the vector must outlive the curve.
    const sDiffusionCurve curve{knots.data() + 2, int32_t(knots.size()) - 2};
    // The curve replaces the centre weights from Unity(). Column 5 is a quarter of the way from
    // 16384 to 8192, so its weight is 14336 and 1000 becomes 1750.
    const Line out = Scalar(Line(16, 0), Line(16, 1000), Line(16, 0), Unity(), 0, &curve);
    EXPECT_EQ(out, (Line{2000, 2000, 2000, 2000, 2000, 1750, 1500, 1250, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000}));
}

TEST(DiffusionScalar, TwoKnotsOfASeriesOnOneColumnGiveAFlatSegment)
{
    auto knot = [](uint32_t value, uint32_t column) { return (value << 16) | column; };
    // Both series jump from 1.0 to 2.0 at column 4. The segment between the two knots there has no
    // length, so a slope computed from it would divide by zero.
    const std::vector<uint32_t> knots = {knot(8192, 0), knot(8192, 0), knot(8192, 4), knot(8192, 4),
                                         knot(16384, 4), knot(16384, 4), knot(16384, 32767), knot(16384, 32767)};
    const sDiffusionCurve curve{knots.data() + 2, int32_t(knots.size()) - 2};
    const Line out = Scalar(Line(8, 0), Line(8, 1000), Line(8, 0), Unity(), 0, &curve);
    // Only columns clear of the jump are checked: column 0 with weight 1.0 and column 7 with 2.0.
    EXPECT_EQ(out[0], 1000);
    EXPECT_EQ(out[7], 2000);
}

// Runs the SIMD function with the same arguments as Scalar(), so that both can be compared
// directly. The shift is fixed at 13, which means the weights must be built with Unity()'s
// default.
Line Simd(const Line& above, const Line& line, const Line& below, const sDiffusionWeights& w, int32_t b = 0,
          const sDiffusionCurve* curve = nullptr)
{
    const int32_t width = int32_t(line.size());
    AlignedLine a(width), c(width), d(width);
    std::copy(above.begin(), above.end(), a.data);
    std::copy(line.begin(), line.end(), c.data);
    std::copy(below.begin(), below.end(), d.data);
    // The steps count as well as the start weights, since a weight that starts at 0 and steps is
    // no longer zero further along the line. Passing true for a line with horizontal weights would
    // drop them from the sum.
    const bool horizontalZero =
        w.evenHorizontal == 0 && w.oddHorizontal == 0 && w.evenHorizontalStep == 0 && w.oddHorizontalStep == 0;
    const bool verticalConstant = w.evenVerticalStep == 0 && w.oddVerticalStep == 0;
    // Only the inputs are aligned and padded. The output is a plain vector of exactly width
    // samples, so the kernel must neither rely on its alignment nor write beyond width.
    Line out(line.size(), 0xDEAD);
    CorrectDiffusionLineSimd(out.data(), a.data, c.data, d.data, width, w, 13, curve, b, horizontalZero,
                             verticalConstant);
    return out;
}

// Tests that call the SIMD function directly. They bypass the engine's own choice, so support by
// the processor has to be checked before each body runs.
class DiffusionSimd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!DiffusionSimdAvailable())
            GTEST_SKIP() << "the processor lacks SSE4.1";
    }
};

TEST_F(DiffusionSimd, BlocksHalveTheSamples)
{
    // Width 10 has one block, whose result holds for columns 1 to 7. There 2001 >> 1 = 1000 is
    // doubled to 2000; columns 0, 8 and 9 go through the scalar rule and keep 2001.
    EXPECT_EQ(Simd(Line(10, 0), Line(10, 2001), Line(10, 0), Unity()),
              (Line{2001, 2000, 2000, 2000, 2000, 2000, 2000, 2000, 2001, 2001}));
    // Saturated samples come out as 65534 in the blocks only.
    Line full(18, 65535);
    full[0] = full[16] = full[17] = 65535;
    // 65535 >> 1 = 32767 is the largest signed 16-bit value, and doubling it gives 65534. With
    // width 18 the blocks' columns end at 15.
    Line expected(18, 65534);
    expected[0] = expected[16] = expected[17] = 65535;
    EXPECT_EQ(Simd(Line(18, 65535), Line(18, 65535), Line(18, 65535), Unity()), expected);
    // The black offset is halved too.
    Line black(10, 100);
    // In the block 101 >> 1 = 50 for sample and offset alike, so the difference is 0 and the
    // result 2 * 50 = 100. The scalar columns return 101.
    black[0] = black[8] = black[9] = 101;
    EXPECT_EQ(Simd(Line(10, 101), Line(10, 101), Line(10, 101), Unity(), 101), black);
}

TEST_F(DiffusionSimd, NarrowLinesHaveNoBlocks)
{
    std::mt19937 random(3);
    Line above(9), line(9), below(9);
    for (size_t x = 0; x < 9; ++x) {
        above[x] = uint16_t(1000 + random() % 2000);
        line[x] = uint16_t(1001 + random() % 2000);
        below[x] = uint16_t(1000 + random() % 2000);
    }
    sDiffusionWeights w = Unity();
    w.evenUp = w.oddDown = -300;
    w.oddHorizontal = -100;
    // Width 9 gives (9 - 2) / 8 = 0 blocks, so the whole line is scalar and must match exactly,
    // odd samples included.
    EXPECT_EQ(Simd(above, line, below, w), Scalar(above, line, below, w));
}

TEST_F(DiffusionSimd, EverySwitchCombinationFollowsTheScalarRule)
{
    std::mt19937 random(11);
    for (int combination = 0; combination < 16; ++combination) {
        // Each bit of combination turns one feature on, so the 16 rounds cover every mix of black
        // offset, excess, horizontal weights and vertical steps.
        const bool black = combination & 8, excess = combination & 4, horizontal = combination & 2,
                   vertical = combination & 1;
        for (int32_t width : {10, 37, 64}) {
            sDiffusionWeights w = Unity();
            w.evenUp = int16_t(-int32_t(random() % 400));
            w.evenDown = int16_t(-int32_t(random() % 400));
            w.oddUp = int16_t(-int32_t(random() % 400));
            w.oddDown = int16_t(-int32_t(random() % 400));
            if (excess) {
                w.oddExcess = int16_t(random() % 6554);
                w.evenExcess = int16_t(random() % 6554);
            }
            if (horizontal)
                w.evenHorizontal = w.oddHorizontal = int16_t(-int32_t(random() % 200));
            if (vertical) {
                w.evenVerticalStep = int16_t(-int32_t(random() % 4000));
                w.oddVerticalStep = int16_t(-int32_t(random() % 4000));
            }
            const int32_t b = black ? 512 : 0;
            Line above(static_cast<size_t>(width)), line(static_cast<size_t>(width)), below(static_cast<size_t>(width));
            for (size_t x = 0; x < size_t(width); ++x) {
                // Samples from 1000 to 2999 with these small weights keep the results away from 0
                // and 65535, so a difference cannot be hidden by the limits.
                above[x] = uint16_t(1000 + random() % 2000);
                line[x] = uint16_t(1000 + random() % 2000);
                below[x] = uint16_t(1000 + random() % 2000);
            }
            const Line fast = Simd(above, line, below, w, b);
            const Line reference = Scalar(above, line, below, w, b);
            // The end of the columns computed in blocks of eight: 8 for width 10, 32 for 37 and 56
            // for 64. Two columns are held back because the ends have no neighbour on one side.
            const int32_t d = 8 * ((width - 2) / 8);
            for (int32_t x = 0; x < width; ++x) {
                const int diff = std::abs(int(fast[size_t(x)]) - int(reference[size_t(x)]));
                // Column 0 and the columns from d onwards follow the scalar rule, so they are held
                // to tighter bounds than the blocks.
                if (x >= 1 && x <= d - 1) {
                    EXPECT_EQ(fast[size_t(x)] % 2, 0) << "combination " << combination << " column " << x;
                    // Halving loses up to one unit a sample; the lag is at most one weight
                    // unit a neighbour.
                    EXPECT_LE(diff, 6) << "combination " << combination << " width " << width << " column " << x;
                } else if (!vertical) {
                    EXPECT_EQ(diff, 0) << "combination " << combination << " width " << width << " column " << x;
                } else {
                    // Stepped weights may lag here too. One weight unit on a sample below 3000
                    // moves the result by less than 0.37, so a difference of 2 leaves room for lag
                    // and rounding.
                    EXPECT_LE(diff, 2) << "combination " << combination << " width " << width << " column " << x;
                }
            }
        }
    }
}

// The vector rule column by column for the blocks' columns 1 .. d - 1 (no curve): halved samples less the
// halved black, the even columns' stepped weights one step behind, 16-bit weights, the sum
// of the products modulo 2^32, the result limited to 0 .. 32767 and doubled.
uint16_t VectorRule(const Line& above, const Line& line, const Line& below, const sDiffusionWeights& w, int32_t b,
                    int32_t s, int32_t x, bool horizontal, bool vertical)
{
    const bool odd = (x & 1) != 0;
    // Blocks start at column 1, so the pairs are 1 and 2, 3 and 4, and so on. Columns 1 and 2 use
    // step 0, columns 3 and 4 step 1. x must be at least 1, or the even formula goes below zero.
    const uint32_t step = uint32_t(odd ? x >> 1 : x / 2 - 1);
    const auto weight = [&](int16_t start, int16_t perPair) {
        // Start weight in the upper half, fraction in the lower. Unsigned arithmetic makes
        // overflow wrap in a defined way, as large random steps need.
        const uint32_t accumulator = (uint32_t(int32_t(start)) << 16) + uint32_t(int32_t(perPair)) * step;
        return std::clamp(int32_t(accumulator) >> 16, -32768, 32767);
    };
    const int32_t hb = int16_t(b >> 1);
    const auto halved = [&](uint16_t v) { return int32_t(int16_t(uint16_t((v >> 1) - hb))); };
    const int32_t a = halved(above[size_t(x)]), c = halved(line[size_t(x)]), d = halved(below[size_t(x)]);
    int32_t up = weight(odd ? w.oddUp : w.evenUp, vertical ? (odd ? w.oddVerticalStep : w.evenVerticalStep) : 0);
    int32_t down =
        weight(odd ? w.oddDown : w.evenDown, vertical ? (odd ? w.oddVerticalStep : w.evenVerticalStep) : 0);
    if (w.oddExcess != 0) {
        const int32_t k = odd ? w.oddExcess : w.evenExcess;
        const auto boosted = [&](int32_t wt, int32_t neighbour) {
            // The difference is cut to 16 bits before the limit at 0. A neighbour of 32767 over a
            // centre of -1 differs by 32768, which wraps to -32768 and therefore counts as no
            // excess.
            const int32_t e = std::max(int32_t(int16_t(uint16_t(neighbour - c))), 0);
            // The factor is 1.0 plus the scaled excess. For e = 1000, k = 6553 and s = 13 it is
            // 8192 + 99 = 8291.
            const int32_t u = int16_t(uint16_t((1 << s) + ((e * k) >> 16)));
            return std::clamp((wt * u) >> s, -32768, 32767);
        };
        up = boosted(up, a);
        down = boosted(down, d);
    }
    // Summed in 64 bits so that this step cannot overflow; the wrap to 32 bits is applied once, at
    // the end.
    int64_t sum = int64_t(odd ? w.oddCentre : w.evenCentre) * c + int64_t(up) * a + int64_t(down) * d;
    if (horizontal) {
        const int32_t h = weight(odd ? w.oddHorizontal : w.evenHorizontal,
                                 odd ? w.oddHorizontalStep : w.evenHorizontalStep);
        sum += int64_t(h) * (halved(line[size_t(x - 1)]) + halved(line[size_t(x + 1)]));
    }
    // The shift comes after the wrap to 32 bits, so a sum that overflowed keeps its wrapped sign.
    // The halved black is added before limiting, and doubling then yields even values up to 65534.
    const int32_t v = (int32_t(uint32_t(uint64_t(sum))) >> s) + (b >> 1);
    return uint16_t(2 * std::clamp(v, 0, 32767));
}

TEST_F(DiffusionSimd, BlocksFollowTheVectorRuleExactly)
{
    std::mt19937 random(23);
    const auto any16 = [&] { return int16_t(uint16_t(random())); };
    for (int combination = 0; combination < 16; ++combination) {
        const bool black = combination & 8, excess = combination & 4, horizontal = combination & 2,
                   vertical = combination & 1;
        for (int32_t width : {10, 37, 64, 203}) {
            for (int round = 0; round < 4; ++round) {
                // Small weights as calibrations hold them, then any 16-bit ones (sums wrap).
                const bool wide = round >= 2;
                // Used for the neighbour weights: rounds 0 and 1 draw -399 to 0, rounds 2 and 3
                // any 16-bit value.
                const auto weight = [&] { return wide ? any16() : int16_t(-int32_t(random() % 400)); };
                sDiffusionWeights w = Unity();
                w.evenUp = weight();
                w.evenDown = weight();
                w.oddUp = weight();
                w.oddDown = weight();
                if (wide) {
                    w.evenCentre = any16();
                    w.oddCentre = any16();
                }
                if (excess) {
                    // At least 1, because 0 would select the linear form and leave the excess path
                    // untested.
                    w.oddExcess = int16_t(1 + random() % 6553);
                    w.evenExcess = wide ? any16() : int16_t(random() % 6554);
                }
                if (horizontal) {
                    w.evenHorizontal = weight();
                    w.oddHorizontal = weight();
                    // Only odd rounds step the horizontal weights. Even rounds keep the steps at
                    // 0, which the comparison of the stepping and constant forms further down
                    // requires.
                    if (round % 2 == 1) {
                        w.evenHorizontalStep = any16();
                        w.oddHorizontalStep = any16();
                    }
                }
                if (vertical) {
                    w.evenVerticalStep = any16();
                    w.oddVerticalStep = any16();
                }
                const int32_t b = black ? (wide ? int32_t(random() % 65536) : 512) : 0;
                const size_t size = static_cast<size_t>(width);
                Line above(size), line(size), below(size);
                for (size_t x = 0; x < size; ++x) {
                    above[x] = wide ? uint16_t(random()) : uint16_t(1000 + random() % 2000);
                    // The centre line spans the full 16-bit range in all rounds; wide rounds also
                    // put a saturated sample in every seventh column to reach the extremes.
                    line[x] = wide && x % 7 == 0 ? uint16_t(65535) : uint16_t(random());
                    below[x] = wide ? uint16_t(random()) : uint16_t(1000 + random() % 2000);
                }
                const Line fast = Simd(above, line, below, w, b);
                const int32_t d = 8 * ((width - 2) / 8);
                // Stops before d, where the scalar rule takes over and samples are no longer
                // halved.
                for (int32_t x = 1; x < d; ++x)
                    ASSERT_EQ(fast[size_t(x)], VectorRule(above, line, below, w, b, 13, x, horizontal, vertical))
                        << "combination " << combination << " width " << width << " round " << round << " column "
                        << x;
                // The stepping forms with steps of 0, and a curve that stays at the constant
                // centre, give the constant form exactly.
                if (!vertical && !excess && w.evenHorizontalStep == 0 && w.oddHorizontalStep == 0) {
                    AlignedLine a(width), c(width), e(width);
                    std::copy(above.begin(), above.end(), a.data);
                    std::copy(line.begin(), line.end(), c.data);
                    std::copy(below.begin(), below.end(), e.data);
                    Line stepping(line.size(), 0xDEAD);
                    // Passing false for a constant vertical weight forces the stepping code even
                    // though the steps are 0. The result must equal the constant form in all
                    // columns, ends included.
                    CorrectDiffusionLineSimd(stepping.data(), a.data, c.data, e.data, width, w, 13, nullptr, b,
                                             !horizontal, false);
                    EXPECT_EQ(stepping, fast) << "combination " << combination << " width " << width;
                    const auto knot = [](int16_t value, uint32_t column) {
                        return (uint32_t(uint16_t(value)) << 16) | column;
                    };
                    const std::vector<uint32_t> knots = {
                        knot(w.evenCentre, 0),     knot(w.oddCentre, 0),     knot(w.evenCentre, 4),
                        knot(w.oddCentre, 4),      knot(w.evenCentre, 32767), knot(w.oddCentre, 32767)};
                    // Both series hold their centre weight from column 0 to 32767, negative ones
                    // included, so interpolation has nothing to change.
                    const sDiffusionCurve flat{knots.data() + 2, int32_t(knots.size()) - 2};
                    const Line curved = Simd(above, line, below, w, b, &flat);
                    EXPECT_EQ(Line(curved.begin() + 1, curved.begin() + d), Line(fast.begin() + 1, fast.begin() + d))
                        << "combination " << combination << " width " << width;
                }
            }
        }
    }
}

TEST_F(DiffusionSimd, CurveSegmentsHoldForAWholeBlock)
{
    const std::vector<uint32_t> knots = FallingCurve();
    const sDiffusionCurve curve{knots.data() + 2, int32_t(knots.size()) - 2};
    // Width 26 gives d = 24. The curve's segment is looked up once per block, not per column,
    // which is why the result differs from the scalar one near a knot.
    const Line out = Simd(Line(26, 0), Line(26, 1000), Line(26, 0), Unity(), 0, &curve);
    // The first block (1 .. 8) extends the flat segment found before it over the knot at
    // column 4, where the scalar rule falls to 1.0 by column 8; the next block starts past
    // the knot at 8.
    EXPECT_EQ(Line(out.begin() + 1, out.begin() + 9), Line(8, 2000));
    EXPECT_EQ(out[9], 1000);
    // Column 25 lies behind the blocks and takes the scalar rule, which has also reached the
    // weight 1.0 there.
    EXPECT_EQ(out[25], 1000);
}

// The engine's choice of kernel: a table of 16 x 8 pixels whose line 2 has a positive
// horizontal weight and line 4 a positive vertical step.
class DiffusionEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        lgtest::CalibrationBlockBuilder b(25, kWidth, kHeight);
        b.Set8(41, 13);
        std::vector<uint16_t> table(size_t(kHeight) * 10, 0);
        for (int y = 0; y < kHeight; ++y) {
            table[size_t(y) * 10 + 0] = uint16_t(-300);
            table[size_t(y) * 10 + 3] = uint16_t(-200);
        }
        table[2 * 10 + 6] = 5;
        table[4 * 10 + 4] = 7;
        b.AddWords(96, table);
        bytes = b.Bytes();
        CStreamDirectMemory stream(bytes.data(), bytes.size());
        engine = std::make_unique<RawCorrection::CQubrixQFCalibration>(stream, bytes.size(), 0, nullptr, 0);
        for (int32_t x = 0; x < kWidth; ++x) {
            // Odd values, here in every column and in the other two lines in every second one,
            // lose their lowest bit when halved. This makes vector output distinguishable from
            // scalar output.
            above.data[x] = uint16_t(3001 + 2 * x);
            line.data[x] = uint16_t(2001 + 3 * x);
            below.data[x] = uint16_t(1001 + x);
        }
    }

    // Counts the log lines containing text. The log is shared, so callers compare with a count
    // taken earlier instead of expecting a fixed number.
    size_t Count(const std::string& text) const
    {
        size_t n = 0;
        for (const std::string& l : gDebugManager->GetLogLines())
            n += l.find(text) != std::string::npos;
        return n;
    }

    // Corrects line y through the engine and returns it, and stores in reference what the scalar
    // function gives with the engine's own weights for that line. The call can change the engine:
    // a refused line disables its vector kernels.
    Line Run(int32_t y, Line* reference)
    {
        Line raw(size_t(kWidth) * kHeight, 0);
        // The engine receives the whole image buffer and writes line y into it, so the result is
        // cut out at y * kWidth.
        engine->CorrectDiffusion(raw.data(), above.data, line.data, below.data, engine->GetRawCorrection(), y, false);
        sDiffusionWeights w;
        engine->GetDiffusionWeights(y, w);
        *reference = Line(size_t(kWidth));
        CorrectDiffusionLine(reference->data(), above.data, line.data, below.data, kWidth, w, 13, nullptr, 0);
        return Line(raw.begin() + y * kWidth, raw.begin() + (y + 1) * kWidth);
    }

    static constexpr int32_t kWidth = 16, kHeight = 8;
    // Declared before engine and so destroyed after it, which keeps the table's bytes alive for as
    // long as the engine exists.
    std::vector<uint8_t> bytes;
    std::unique_ptr<RawCorrection::CQubrixQFCalibration> engine;
    AlignedLine above{kWidth}, line{kWidth}, below{kWidth};
};

TEST_F(DiffusionEngine, FirstRefusingLineWarnsOnceAndEndsTheVectorKernels)
{
    if (!DiffusionSimdAvailable() || !engine->AreVectorKernelsAllowed())
        GTEST_SKIP() << "no vector kernels here";
    const char* horizontal = "Warning: HorizontalDiffusion non Zero - using non-simd implementation";
    const char* vertical = "Warning: VerticalDiffusion not Constant - using non-simd implementation";
    // Taken before the first Run(), since warnings may already be in the log.
    const size_t h0 = Count(horizontal), v0 = Count(vertical);
    Line reference;
    // The comparison takes reference by reference, so it sees the line that Run() has just stored,
    // whichever argument is evaluated first.
    EXPECT_NE(Run(1, &reference), reference) << "line 1 runs the vector kernel on odd samples";
    EXPECT_EQ(Run(2, &reference), reference);
    EXPECT_FALSE(engine->AreVectorKernelsAllowed());
    EXPECT_EQ(Count(horizontal), h0 + 1);
    // Later lines stay scalar, and the vertical refusal is not logged any more.
    EXPECT_EQ(Run(3, &reference), reference);
    EXPECT_EQ(Run(4, &reference), reference);
    EXPECT_EQ(Count(horizontal), h0 + 1);
    EXPECT_EQ(Count(vertical), v0);
}

}  // namespace
