// The selective colour stage: hue bumps on the circular tables (wrap, smoothstep, centre,
// guarded inputs), the hue shift's wrap at 180 degrees, the vibrancy weight, the pixel pass
// against the HSL formulas, copies without work, grey at -100, grey pixels' lightness, and
// local saturation that stays inside its rectangle.
#include "processing/color/SelectiveColorFilter.h"

#include "color/RgbImageSupport.h"
#include "core/image/BufferedImage.h"
#include "core/records/AdjustmentLayer.h"
#include "records/AdjustmentLayerTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

// Tests the selective colour stage from its tables up to whole images. The hue and vibrancy tables
// are checked first as bare arrays; whole filters are then compared with PlainPass, which
// recomputes each pixel from the filter's own tables, so a wrong table shows only in the table
// tests. Filtered runs a list of samples through a filter as an image one row high. The last test
// gives a filter a context with an adjustment layer and checks that its effect does not leak into
// another rectangle. Random samples use fixed seeds, so a failure can be repeated.
sHueRange Range(float srcH, float dstH, float srcL, float dstL, float dstS, float angle)
{
    sHueRange r;
    r.SrcH = srcH;
    r.DstH = dstH;
    r.SrcL = srcL;
    r.DstL = dstL;
    r.DstS = dstS;
    r.Angle = angle;
    return r;
}

using ColorTest::Image;
using ColorTest::Samples;

// Samples over the whole 14-bit range.
std::vector<uint16_t> RandomSamples(size_t count, uint32_t seed)
{
    // 16383 is 2^14 - 1, the largest 14-bit value.
    return ColorTest::RandomSamples(count, seed, 16383);
}

std::vector<uint16_t> Filtered(CSelectiveColorFilter& filter, const std::vector<uint16_t>& in)
{
    // The list must hold whole pixels: the image is sized from the rounded-down count, yet all the
    // samples are copied into it.
    const uint32_t pixels = uint32_t(in.size() / 3);
    return Samples(*filter.FilterResult(CXRect(0, 0, int32_t(pixels), 1), Image(pixels, 1, in), nullptr));
}

}  // namespace

TEST(SelectiveColor, HueBumpWrapsAndFallsOffSmoothly)
{
    // 360 entries: one per degree.
    std::vector<float> table(360, 0.0f);
    AddHueBump(table.data(), 360, 0, 1, 10);
    EXPECT_FLOAT_EQ(table[0], 1) << "the centre ends at the value";
    EXPECT_FLOAT_EQ(table[5], 0.5f) << "smoothstep at half the width";
    EXPECT_FLOAT_EQ(table[355], 0.5f) << "below 360 too";
    // Entry 358 is 2 degrees from the centre, 0.2 of the half-width. The smoothstep of 0.2 is (3 -
    // 0.4) x 0.04 = 0.104, which leaves 0.896.
    EXPECT_NEAR(table[358], 1 - (3 - 2 * 0.2) * 0.04, 1e-6);
    EXPECT_FLOAT_EQ(table[10], 0) << "reaches 0 at +L";
    EXPECT_FLOAT_EQ(table[350], 0) << "and its weight is 0 at -L";
    EXPECT_FLOAT_EQ(table[180], 0);

    // A second bump moves from what the first left towards its own value.
    AddHueBump(table.data(), 360, 0, 3, 10);
    EXPECT_FLOAT_EQ(table[0], 3);
    // Half the weight of 3. Blending halfway between the old 0.5 and 3 would give 1.75 instead.
    EXPECT_FLOAT_EQ(table[5], 1.5f);

    // Each pair must give identical tables: centres are taken around the circle (370 - 360 = 10,
    // -30 + 360 = 330), and a half-width above 180 would reach entries twice, so it is capped.
    const struct {
        const char* name;
        double centre, halfWidth;
        double sameCentre, sameHalfWidth;
    } same[] = {
        {"centre 370 is 10", 370, 20, 10, 20},
        {"centre -30 is 330", -30, 20, 330, 20},
        {"half-width 400 stops at 180", 40, 400, 40, 180},
    };
    for (const auto& c : same) {
        std::vector<float> a(360, 0.0f), b(360, 0.0f);
        AddHueBump(a.data(), 360, c.centre, 2, c.halfWidth);
        AddHueBump(b.data(), 360, c.sameCentre, 2, c.sameHalfWidth);
        EXPECT_EQ(a, b) << c.name;
    }
    // Half-width 180 touches every entry exactly once: the centre at the value, the far side 0.
    std::vector<float> whole(360, 0.0f);
    AddHueBump(whole.data(), 360, 90, 2, 180);
    EXPECT_FLOAT_EQ(whole[90], 2);
    EXPECT_FLOAT_EQ(whole[270], 0);

    // A NaN fails every ordered comparison, so a plain test for a width of zero or less would let
    // it through; the table must stay as it was for all three.
    for (double halfWidth : {0.0, -5.0, std::nan("")}) {
        std::vector<float> t(360, 0.25f);
        AddHueBump(t.data(), 360, 100, 9, halfWidth);
        EXPECT_EQ(t, std::vector<float>(360, 0.25f)) << halfWidth;
    }
}

// The shift is DstH - SrcH, turned by 360 only when it lies beyond 180 either way: 301 - 120 = 181
// becomes -179, while 180 and -180 stay. The saturation factor is DstL / SrcL, here 60 / 40 = 1.5,
// and falls back to 1 when SrcL is not positive.
TEST(SelectiveColor, TablesOfTheRanges)
{
    const int n = sSelectiveColorTables::kHueEntries;
    const int at120 = 120 * n / 360 + 1;  // round(120 x 65536 / 360) = 21845
    const struct {
        const char* name;
        sHueRange range;
        float shift, factor, lightness;
    } cases[] = {
        {"120 to 300 shifts by exactly +180", Range(120, 300, 50, 50, 0, 20), 180, 1, 0},
        {"120 to 301 shifts by -179", Range(120, 301, 50, 50, 0, 20), -179, 1, 0},
        {"300 to 120 shifts by -180", Range(300, 120, 50, 50, 0, 20), -180, 1, 0},
        {"saturation DstL / SrcL, lightness DstS", Range(120, 120, 40, 60, -30, 20), 0, 1.5f, -30},
        {"SrcL 0 gives factor 1", Range(120, 120, 0, 60, 0, 20), 0, 1, 0},
        {"SrcL below 0 gives factor 1", Range(120, 120, -2, 60, 0, 20), 0, 1, 0},
    };
    for (const auto& c : cases) {
        const float centre = c.range.SrcH == 300 ? 300.0f : 120.0f;
        // The entry nearest to the hue: 300 x 65536 / 360 = 54613.3 gives 54613.
        const int i = int(std::lround(centre * n / 360.0));
        // Filled with 7, which no case expects, so an entry that the builder leaves unwritten is
        // noticed. Hue 0 lies outside the half-width of 20 around 120 and 300 and must hold the
        // neutral values.
        std::vector<float> shift(size_t(n), 7), factor(size_t(n), 7), lightness(size_t(n), 7);
        BuildHueTables({c.range}, shift.data(), factor.data(), lightness.data(), n);
        EXPECT_FLOAT_EQ(shift[size_t(i)], c.shift) << c.name;
        EXPECT_FLOAT_EQ(factor[size_t(i)], c.factor) << c.name;
        EXPECT_FLOAT_EQ(lightness[size_t(i)], c.lightness) << c.name;
        EXPECT_FLOAT_EQ(shift[0], 0) << c.name << ": untouched hues start at 0";
        EXPECT_FLOAT_EQ(factor[0], 1) << c.name;
        EXPECT_TRUE(std::isfinite(factor[size_t(i)])) << c.name;
    }
    (void)at120;
}

// The table is indexed by saturation x 16383, so 0.1 falls at 1638.3, 0.3 at 4914.9 and 0.6 at
// 9829.8. The weight rises from 0 to 1 between the first two and falls back to 0 at the third.
TEST(SelectiveColor, VibrancyWeight)
{
    const sSelectiveColorTables tables({}, 1, 0.5f);
    const auto& w = tables.fVibrancyWeight;
    EXPECT_EQ(w[0], 0) << "saturation 0";
    EXPECT_EQ(w[1637], 0);
    EXPECT_NEAR(w[1638], 0, 1e-6) << "saturation 0.1";
    EXPECT_NEAR(w[4914], 1, 1e-5) << "saturation 0.3";
    EXPECT_NEAR(w[4915], 1, 1e-5);
    EXPECT_NEAR(w[9830], 0, 1e-6) << "saturation 0.6";
    EXPECT_EQ(w[9831], 0);
    EXPECT_LT(w[3000], w[4000]) << "rising";
    EXPECT_GT(w[6000], w[8000]) << "falling";
}

namespace {

// The table pass, one pixel at a time, from the filter's tables and its own RGB -> HSL -> RGB.
std::vector<uint16_t> PlainPass(const sSelectiveColorTables& t, float scale, float vibrancy,
                                const std::vector<uint16_t>& in)
{
    std::vector<uint16_t> out(in.size());
    for (size_t p = 0; p < in.size() / 3; ++p) {
        float h, s, l;
        RgbToHsl(in[3 * p] / 16384.0f, in[3 * p + 1] / 16384.0f, in[3 * p + 2] / 16384.0f, h, s, l);
        // A hue just under 360 rounds to 65536, one past the last entry, hence the limit.
        const size_t i = size_t(std::min(65535L, std::lround(h * 65536.0f / 360.0f)));
        float hue = h + t.fHueShift[i];
        // A shift is at most 180 either way, so adding or taking off 360 once is enough.
        hue = hue >= 360 ? hue - 360 : hue < 0 ? hue + 360 : hue;
        const float q0 = std::clamp(s * t.fSaturationFactor[i] * scale, 0.0f, 1.0f);
        // The weight is looked up with the saturation already scaled and clamped, which keeps the
        // index within 0 to 16383.
        const float q = std::clamp(q0 + vibrancy * 0.25f * t.fVibrancyWeight[size_t(q0 * 16383)], 0.0f, 1.0f);
        // The change is weighted by the source saturation s, not by the new one, so a grey pixel
        // keeps its lightness.
        const float l2 = std::clamp((t.fLightness[i] / 100 * s + 1) * l, 0.0f, 1.0f);
        float rgb[3];
        HslToRgb(hue, q, l2, rgb[0], rgb[1], rgb[2]);
        for (int c = 0; c < 3; ++c)
            out[3 * p + size_t(c)] = uint16_t(std::clamp(rgb[c] * 16383, 0.0f, 16383.0f));
    }
    return out;
}

}  // namespace

// The table pass against the formulas, on rows shorter and longer than the pass's chunks of
// pixels, into another row and in place, with ranges across hue 0, grey at -100 and strong
// saturation and vibrancy.
TEST(SelectiveColor, PixelPassFollowsTheHslFormulas)
{
    // The counts 63, 64 and 65 sit on both sides of a multiple of 64.
    const struct {
        std::vector<sHueRange> ranges;
        int32_t saturation, vibrancy;
        size_t pixels;
    } cases[] = {
        {{Range(0, 40, 50, 75, 20, 60), Range(200, 170, 50, 40, -10, 45)}, 15, 40, 300},
        {{Range(350, 10, 40, 90, -30, 50)}, 60, 100, 1},
        {{Range(120, 300, 50, 50, 40, 90), Range(300, 121, 50, 20, 0, 30)}, 0, 0, 63},
        {{}, -100, 0, 64},
        {{Range(90, 60, 30, 70, 100, 180)}, 100, 70, 65},
        {{Range(20, 40, 50, 70, 10, 40), Range(210, 190, 50, 40, -15, 30)}, 20, 30, 1000},
    };
    for (const auto& c : cases) {
        CSelectiveColorFilter filter(c.ranges, c.saturation, c.vibrancy);
        const sSelectiveColorTables& t = filter.GetTables();
        const std::vector<uint16_t> in = RandomSamples(c.pixels * 3, uint32_t(21 + c.pixels));
        const std::vector<uint16_t> expected = PlainPass(t, t.fSaturationScale, t.fVibrancy, in);
        EXPECT_EQ(Filtered(filter, in), expected) << c.pixels << " pixels";
        std::vector<uint16_t> inPlace = in;
        ApplySelectiveColor(t, t.fSaturationScale, inPlace.data(), inPlace.data(), int32_t(c.pixels));
        EXPECT_EQ(inPlace, expected) << c.pixels << " pixels in place";
    }
}

TEST(SelectiveColor, NoOpsGreyAndLightness)
{
    const std::vector<uint16_t> in = RandomSamples(64 * 3, 5);
    // The exact copy needs a path of its own: the pixel pass reads with 16384 and writes with
    // 16383, so 8192 would come out as 8191.
    CSelectiveColorFilter none({}, 0, 0);
    EXPECT_EQ(Filtered(none, in), in) << "nothing to do: an exact copy";

    CSelectiveColorFilter grey({}, -100, 0);
    const std::vector<uint16_t> out = Filtered(grey, in);
    for (size_t p = 0; p < 64; ++p) {
        EXPECT_EQ(out[3 * p], out[3 * p + 1]) << p;
        EXPECT_EQ(out[3 * p], out[3 * p + 2]) << p;
    }

    // Grey pixels keep their lightness whatever the lightness table holds; only the 16384 in,
    // 16383 out scaling shows.
    CSelectiveColorFilter lighter({Range(0, 0, 50, 50, 80, 180)}, 0, 100);
    for (uint16_t v : {uint16_t(0), uint16_t(1), uint16_t(8192), uint16_t(12000), uint16_t(16383)}) {
        const std::vector<uint16_t> o = Filtered(lighter, {v, v, v});
        // The cast cuts the fraction off: 1 gives 0.99994 and so 0, and 16383 gives 16382.
        const uint16_t expected = uint16_t(float(v) / 16384.0f * 16383);
        EXPECT_EQ(o, std::vector<uint16_t>(3, expected)) << v;
    }
}

// Two rectangles of one render, the left one under a saturation layer: the right one keeps
// the global saturation, whichever runs first.
TEST(SelectiveColor, LocalSaturationStaysInItsRectangle)
{
    const int32_t W = 40, H = 8;
    std::shared_ptr<CAdjustmentLayerList> layers = LayerTest::MakeList(W, H, 1);
    auto layer = LayerTest::Layer(kAdjustmentSaturation, 50, false);
    layer->GetEllipses().push_back(LayerTest::Ellipse(0.125, 0.5, 0.1, 0.4));
    layers->AddLayer(std::move(layer));
    CFilterContext context(W, H, W, H, CXPoint(), layers, 16383);
    const CXRect left(0, 0, W / 2, H), right(W / 2, 0, W, H);
    // The rest of the test means something only if the layer touches the left rectangle and not
    // the right.
    ASSERT_TRUE(IsLocalAdjustmentUsed(&context, kAdjustmentSaturation, left));
    ASSERT_FALSE(IsLocalAdjustmentUsed(&context, kAdjustmentSaturation, right));

    const std::vector<uint16_t> in = RandomSamples(size_t(W / 2) * H * 3, 9);
    // The input is made anew for each run, in case a filter changes it. Both rectangles get the
    // same samples, so outputs differ only through the rectangle's place in the context.
    auto run = [&](CSelectiveColorFilter& f, const CXRect& rect) {
        CBufferedImage input(uint32_t(W / 2), uint32_t(H), 3);
        std::copy(in.begin(), in.end(), input.fData);
        return Samples(*f.Filter(rect, nullptr, &input, &context));
    };
    CSelectiveColorFilter alone({}, 60, 0);
    const std::vector<uint16_t> rightAlone = run(alone, right);
    CSelectiveColorFilter noContext({}, 60, 0);
    EXPECT_EQ(Samples(*noContext.FilterResult(right, Image(uint32_t(W / 2), uint32_t(H), in), nullptr)), rightAlone);

    CSelectiveColorFilter shared({}, 60, 0);
    const std::vector<uint16_t> leftOut = run(shared, left);
    EXPECT_NE(leftOut, rightAlone) << "the layer changes the left rectangle";
    EXPECT_EQ(run(shared, right), rightAlone) << "the global saturation still holds on the right";
    // 1 + 60 / 100 = 1.6 is still in the tables after the left run, so the local scale was not
    // stored there.
    EXPECT_FLOAT_EQ(shared.GetTables().fSaturationScale, 1.6f);
}
