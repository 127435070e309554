// The GPU interpolator's pass sequence as it is encoded, without a device: kernel names,
// texture bindings with the ping-pong pairs resolved, parameter-block bytes and grids, for
// colour-filter strengths 0, 20 and 50; the output texel count and the threshold floors.
#include "processing/demosaic_interp/MetalInterpolate.h"

#include "core/image/IIRFilter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Tex = eMetalInterpTexture;

// The sizes, multipliers and clip edges all differ from one another, so a swapped field shows up
// in the byte checks. The clip is 58 by 35 inside a 64 by 48 frame, which separates passes that
// cover the clip from those that cover the frame.
sMetalInterpSetup PassSetup(int32_t colorFilter)
{
    sMetalInterpSetup s;
    s.width = 64;
    s.height = 48;
    s.darkLevel = 7;
    s.floor1 = 50;
    s.floor2 = 400;
    s.multipliers[0] = 5000;
    s.multipliers[1] = 4096;
    s.multipliers[2] = 7000;
    s.multipliers[3] = 12;
    s.colorFilter = colorFilter;
    s.clip = CXRect(3, 5, 61, 40);
    s.outputFactor = 0.75f;
    return s;
}

// Reads the first count 32-bit integers of a parameter block. The block must hold at least count *
// 4 bytes, since nothing here checks it; memcpy avoids any alignment demand on the byte buffer.
std::vector<int32_t> Ints(const std::vector<uint8_t>& block, size_t count)
{
    std::vector<int32_t> v(count);
    std::memcpy(v.data(), block.data(), count * 4);
    return v;
}

TEST(MetalInterpolatePasses, KernelOrderForEachStrength)
{
    const std::vector<std::string> core = {"interpolatePassNeutral", "interpolatePass0A2", "interpolatePass0B",
                                           "interpolatePass0C",      "interpolatePass1",   "interpolatePass2",
                                           "interpolatePass3",       "colorNoisePass0",    "colorNoisePass1",
                                           "colorNoisePass2",        "colorNoisePass3RGB"};
    const std::vector<std::string> filter = {
        "iir2HorizontalPass1_1", "iir2HorizontalPass1_2", "iir2VerticalPass1_1", "iir2VerticalPass1_2",
        "calculateColorNoiseError", "iir2HorizontalPass2_1", "iir2HorizontalPass2_2", "iir2VerticalPass2_1",
        "iir2VerticalPass2_2", "colorNoiseFilter"};
    const std::vector<std::string> third = {"iir2HorizontalPass3_1", "iir2HorizontalPass3_2", "iir2VerticalPass3_1",
                                            "iir2VerticalPass3_2"};
    // Strengths 34 and 35 sit on either side of the switch that adds the third group. Strength 0
    // leaves the result in kA1; the filter group ends by writing kA0, and the third group's four
    // passes swap the pair an even number of times, so kA0 stays last.
    struct {
        int32_t strength;
        bool filter, third;
        Tex last;  // the pair member the final pass reads
    } cases[] = {{0, false, false, Tex::kA1}, {20, true, false, Tex::kA0}, {34, true, false, Tex::kA0},
                 {35, true, true, Tex::kA0},  {50, true, true, Tex::kA0}};
    for (const auto& c : cases) {
        std::vector<std::string> want = core;
        if (c.filter)
            want.insert(want.end(), filter.begin(), filter.end());
        if (c.third)
            want.insert(want.end(), third.begin(), third.end());
        want.push_back("rgbaToRgb");
        const auto passes = MetalInterpolatePasses(PassSetup(c.strength));
        std::vector<std::string> got;
        for (const auto& p : passes)
            got.push_back(p.kernel);
        // Comparing whole lists catches a missing, extra or misplaced pass: 12 passes at strength
        // 0, 22 at 20 and 34, 26 at 35 and 50.
        EXPECT_EQ(got, want) << c.strength;
        EXPECT_EQ(passes.back().textures, (std::vector<Tex>{c.last, Tex::kOut})) << c.strength;
    }
}

TEST(MetalInterpolatePasses, BindingsAndGrids)
{
    // Strength 50 gives the longest sequence, so each group has fixed indices: 0 to 10 core, 11 to
    // 20 filter, 21 to 24 third group, 25 output. A pass added or removed shifts the indices after
    // it, here and in the block test.
    const auto passes = MetalInterpolatePasses(PassSetup(50));
    struct {
        size_t index;
        std::vector<Tex> textures;
        uint32_t gridW, gridH;
    } cases[] = {
        {0, {Tex::kIn, Tex::kT1}, 64, 48},
        {1, {Tex::kT1, Tex::kT2, Tex::kF1}, 64, 48},
        {2, {Tex::kF1, Tex::kF2}, 64, 48},
        {3, {Tex::kT2, Tex::kS1}, 64, 48},
        {4, {Tex::kA0, Tex::kT1, Tex::kS1, Tex::kF1, Tex::kF2}, 32, 24},
        {5, {Tex::kA0, Tex::kA1}, 32, 24},
        {6, {Tex::kA1, Tex::kA0, Tex::kT1, Tex::kS1}, 32, 24},
        {7, {Tex::kA0, Tex::kA1}, 64, 48},
        {8, {Tex::kA1, Tex::kA0}, 64, 48},
        {9, {Tex::kA0, Tex::kB0}, 64, 48},
        {10, {Tex::kA0, Tex::kA1, Tex::kB0, Tex::kB1}, 64, 48},
        {11, {Tex::kA1, Tex::kB1, Tex::kB0}, 1, 48},
        {12, {Tex::kB0, Tex::kB1}, 1, 48},
        {13, {Tex::kB1, Tex::kB0}, 64, 1},
        {14, {Tex::kB0, Tex::kB1}, 64, 1},
        {15, {Tex::kA1, Tex::kB1, Tex::kB0}, 64, 48},
        {19, {Tex::kB1, Tex::kB0}, 64, 1},
        {20, {Tex::kA1, Tex::kA0, Tex::kB0}, 64, 48},
        {21, {Tex::kA0, Tex::kA1}, 1, 48},
        {24, {Tex::kA1, Tex::kA0}, 64, 1},
        {25, {Tex::kA0, Tex::kOut}, 15, 35},  // (58 + 3) / 4 texel columns, 35 rows
    };
    // 11 + 10 + 4 + 1 passes. This has to stop the test on a mismatch, because the loop below
    // indexes up to 25 unchecked.
    ASSERT_EQ(passes.size(), 26u);
    for (const auto& c : cases) {
        EXPECT_EQ(passes[c.index].textures, c.textures) << passes[c.index].kernel;
        EXPECT_EQ(passes[c.index].gridWidth, c.gridW) << passes[c.index].kernel;
        EXPECT_EQ(passes[c.index].gridHeight, c.gridH) << passes[c.index].kernel;
    }
}

TEST(MetalInterpolatePasses, ParameterBlocksByteForByte)
{
    const auto passes = MetalInterpolatePasses(PassSetup(20));
    EXPECT_EQ(passes[0].block.size(), 32u);
    // The rectangle comes first, then multipliers[3] ahead of the other three, not in array order.
    EXPECT_EQ(Ints(passes[0].block, 8), (std::vector<int32_t>{0, 0, 64, 48, 12, 5000, 4096, 7000}));
    ASSERT_EQ(passes[1].block.size(), 36u);
    EXPECT_EQ(Ints(passes[1].block, 8), (std::vector<int32_t>{0, 1, 15, 47, 0, 1, 64, 47}));
    // The dark level follows the two rectangles, low byte first.
    EXPECT_EQ(passes[1].block[32], 7);
    EXPECT_EQ(passes[1].block[33], 0);
    EXPECT_EQ(Ints(passes[2].block, 4), (std::vector<int32_t>{0, 2, 16, 46}));
    EXPECT_EQ(Ints(passes[3].block, 4), (std::vector<int32_t>{0, 2, 15, 46}));
    // Four rectangle integers and two 16-bit floors: 16 + 4 bytes.
    ASSERT_EQ(passes[4].block.size(), 20u);
    EXPECT_EQ(Ints(passes[4].block, 4), (std::vector<int32_t>{2, 2, 62, 46}));
    int16_t floors[2];
    std::memcpy(floors, passes[4].block.data() + 16, 4);
    EXPECT_EQ(floors[0], 50);
    EXPECT_EQ(floors[1], 400);
    // Both passes get the same bytes, floors included.
    EXPECT_EQ(passes[6].block, passes[4].block);
    EXPECT_EQ(Ints(passes[5].block, 4), (std::vector<int32_t>{2, 2, 62, 46}));
    EXPECT_EQ(Ints(passes[7].block, 4), (std::vector<int32_t>{0, 0, 64, 48}));
    // The rectangle is inset by 8 on each side (64 - 8 = 56, 48 - 8 = 40), and by 12 in pass 10.
    EXPECT_EQ(Ints(passes[8].block, 4), (std::vector<int32_t>{8, 8, 56, 40}));
    EXPECT_EQ(Ints(passes[9].block, 4), (std::vector<int32_t>{8, 8, 56, 40}));
    EXPECT_EQ(Ints(passes[10].block, 4), (std::vector<int32_t>{12, 12, 52, 36}));

    // The filter block: set 14 of the second-order table, set min(s, 40) + 4 of the fourth-order
    // one, then the rectangle and size.
    const std::vector<uint8_t>& f = passes[11].block;
    // 32 bytes of second-order coefficients, 64 of fourth-order and six integers. The offsets 32
    // and 96 below depend on this layout.
    ASSERT_EQ(f.size(), 120u);
    const tIIR2Coefficients second = GetIIRCoefficients(14);
    const tIIR4Coefficients fourth = CopyIIRCoefficientSet(24);
    EXPECT_EQ(std::memcmp(f.data(), second.data(), 32), 0);
    EXPECT_EQ(std::memcmp(f.data() + 32, fourth.data(), 64), 0);
    int32_t tail[6];
    std::memcpy(tail, f.data() + 96, 24);
    EXPECT_EQ(std::vector<int32_t>(tail, tail + 6), (std::vector<int32_t>{0, 0, 64, 48, 64, 48}));
    EXPECT_TRUE(passes[15].block.empty());  // calculateColorNoiseError
    EXPECT_TRUE(passes[20].block.empty());  // colorNoiseFilter

    const std::vector<uint8_t>& out = passes.back().block;
    ASSERT_EQ(out.size(), 20u);
    // The output pass takes the clip, where the filter block above takes the full frame.
    EXPECT_EQ(Ints(out, 4), (std::vector<int32_t>{3, 5, 61, 40}));
    float k = 0;
    std::memcpy(&k, out.data() + 16, 4);
    // Exact comparison is fine: 0.75 has an exact binary form and the bytes are only copied.
    EXPECT_EQ(k, 0.75f);

    // Strength 50: the main filter takes set 44, the third group set 20.
    const auto fifty = MetalInterpolatePasses(PassSetup(50));
    // The cap shows here: min(50, 40) + 4 is 44, not 54. Index 21 is a third-group pass only from
    // strength 35 up; at 20 it is the output pass.
    const tIIR4Coefficients set44 = CopyIIRCoefficientSet(44), set20 = CopyIIRCoefficientSet(20);
    EXPECT_EQ(std::memcmp(fifty[11].block.data() + 32, set44.data(), 64), 0);
    EXPECT_EQ(std::memcmp(fifty[21].block.data() + 32, set20.data(), 64), 0);
}

TEST(MetalInterpolatePasses, OutputTexelsAndFloors)
{
    // Texels for one row, so the height of 10 plays no part: 1000 pixels are 3000 samples, four to
    // a texel. The next case starts at 3 to show that the width counts, not the right edge.
    EXPECT_EQ(MetalInterpolateOutTexels(CXRect(0, 0, 1000, 10)), 750u);
    EXPECT_EQ(MetalInterpolateOutTexels(CXRect(3, 0, 4, 10)), 1u);
    EXPECT_EQ(MetalInterpolateOutTexels(CXRect(0, 0, 5, 10)), 4u);  // 15 samples in 4 texels
    // Both floors are divided by the scale, and 0 counts as 1. The first never drops below 32: 50
    // / 2 would be 25. The second at scale 3 is 400 / 3, stored as 133.
    struct {
        double scale;
        int16_t f1, f2;
    } cases[] = {{0, 50, 400}, {1, 50, 400}, {2, 32, 200}, {0.5, 100, 800}, {3, 32, 133}};
    for (const auto& c : cases) {
        int16_t a = 0, b = 0;
        MetalInterpolateFloors(c.scale, a, b);
        EXPECT_EQ(a, c.f1) << c.scale;
        EXPECT_EQ(b, c.f2) << c.scale;
    }
}

}  // namespace
