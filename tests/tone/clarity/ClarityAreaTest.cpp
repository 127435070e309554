// Clarity, shadow fill and highlight recovery on an image area, and the two image operations
// it uses.
#include "processing/tone/clarity/ClarityArea.h"

#include "ClarityAreaSupport.h"
#include "processing/tone/clarity/Clarity.h"
#include "processing/tone/clarity/LaplacianPyramid.h"
#include "processing/tone/clarity/PyramidCol.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>

using lgtest::At;
using lgtest::ScopedKey;

namespace {

// One call's arguments, with the defaults of a plain clarity run on a whole small image.
struct sRun {
    int amount = 0, detail = 0, shadowFill = 0, highlightRecovery = 0;
    double gain = 1.0;
    int greyRef = 8000;
    int fullWidth = 0, fullHeight = 0;  // 0: the area's size
    bool lowRes = false;
    std::vector<float> clarityMask, shadowMask, recoveryMask;
    std::shared_ptr<CPyramidCol> pyramid;
};

std::vector<uint16_t> Filter(std::vector<uint16_t> rgb, const CXRect& area, sRun& run)
{
    CClarity clarity(run.amount, nullptr);
    clarity.LaplacianFilterI(rgb.data(), area, area, run.pyramid, run.amount, run.gain, run.detail, run.shadowFill,
                             run.highlightRecovery, run.clarityMask, run.shadowMask, run.recoveryMask, run.greyRef,
                             run.fullWidth ? run.fullWidth : area.GetWidth(),
                             run.fullHeight ? run.fullHeight : area.GetHeight(), run.lowRes);
    return rgb;
}

int MaxDifference(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b)
{
    int m = 0;
    for (size_t i = 0; i < a.size(); ++i)
        m = std::max(m, std::abs(int(a[i]) - int(b[i])));
    return m;
}

// The grey level of pixel i of interleaved RGB samples.
double Gray(const std::vector<uint16_t>& rgb, size_t i) { return (rgb[3 * i] + rgb[3 * i + 1] + rgb[3 * i + 2]) / 3.0; }

TEST(ClarityResizeBilinear, SamplesWithoutHalfPixelOffset)
{
    const auto ramp = lgtest::Gray16(4, 2, {0, 100, 200, 300, 1000, 1100, 1200, 1300});
    const auto same = ResizeBilinearI(*ramp, 4, 2);
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(lgtest::Samples(*same), lgtest::Samples(*ramp));
    // Doubled: (x / 8) x 4 = x / 2, the last column repeating beyond the edge.
    const auto wide = ResizeBilinearI(*ramp, 8, 1);
    EXPECT_EQ(lgtest::Samples(*wide), (std::vector<uint16_t>{0, 50, 100, 150, 200, 250, 300, 300}));
    const auto tall = ResizeBilinearI(*ramp, 1, 4);
    EXPECT_EQ(lgtest::Samples(*tall), (std::vector<uint16_t>{0, 500, 1000, 1000}));
    const auto half = ResizeBilinearI(*ramp, 2, 1);
    EXPECT_EQ(lgtest::Samples(*half), (std::vector<uint16_t>{0, 200}));
    EXPECT_EQ(ResizeBilinearI(*ramp, 0, 3), nullptr);
    EXPECT_EQ(ResizeBilinearI(*lgtest::Float1(2, 2, {0.5f}), 4, 4), nullptr);
}

TEST(ClarityApplyGray, NewGreyKeepsRatios)
{
    std::vector<uint16_t> samples = {0, 0, 0, 1000, 2000, 3000, 60000, 30000, 15000, 500, 500, 500};
    CGenImage rgb(4, 1, 3, 1, CGenImage::kWrap, samples.data());
    const auto gray = lgtest::Gray16(4, 1, {12345, 4000, 60000, 250});
    ASSERT_TRUE(ApplyGrayI(rgb, *gray));
    // Black takes the grey level in every channel.
    EXPECT_EQ(samples[0], 12345);
    EXPECT_EQ(samples[2], 12345);
    // The mean 2000 becomes 4000: every channel doubles.
    EXPECT_EQ(samples[3], 2000);
    EXPECT_EQ(samples[4], 4000);
    EXPECT_EQ(samples[5], 6000);
    // Doubling the mean 35000 clamps the red channel; the others keep their ratio.
    EXPECT_EQ(samples[6], 65535);
    EXPECT_NEAR(samples[7] / double(samples[8]), 2.0, 1e-3);
    EXPECT_EQ(samples[9], 250);

    const auto wrong = lgtest::Gray16(3, 1, {1});
    EXPECT_FALSE(ApplyGrayI(rgb, *wrong));
    EXPECT_EQ(samples[9], 250);

    // Every channel is min(c x grey / m, 65535) exactly, m the channel mean.
    const std::vector<uint16_t> random = lgtest::RandomSamples(3 * 4096, 77);
    const std::vector<uint16_t> grays = lgtest::RandomSamples(4096, 78);
    std::vector<uint16_t> out = random;
    CGenImage many(64, 64, 3, 1, CGenImage::kWrap, out.data());
    ASSERT_TRUE(ApplyGrayI(many, *lgtest::Gray16(64, 64, grays)));
    for (size_t i = 0; i < 4096; ++i) {
        const uint32_t m = ((uint32_t(random[3 * i]) + random[3 * i + 2]) * 21845u + random[3 * i + 1] * 21846u) >> 16;
        for (size_t c = 0; c < 3; ++c)
            ASSERT_EQ(out[3 * i + c], m == 0 ? grays[i] : std::min<uint32_t>(uint32_t(random[3 * i + c]) * grays[i] / m,
                                                                             65535u))
                << i << " " << c;
    }
}

TEST(ClarityArea, NoEffectOnlyTheGammaRoundTrip)
{
    // With every amount 0 the samples pass the normalisation, the gamma table and its
    // inverse: a few steps at most (more where the scale is below 1 and so drops steps), for
    // dark, mid and bright images and any grey reference. The bounds are the measured ones.
    struct sCase {
        const char* name;
        double lo, hi;
        int greyRef;
        int bound;
        double tint = 0.8;  // green; blue 0.6, red 1
    };
    const sCase cases[] = {{"mid", 2000, 50000, 8000, 6},
                           {"dark", 10, 3000, 8000, 4},
                           {"bright", 40000, 65535, 8000, 7},
                           {"low reference", 2000, 50000, 1500, 7},
                           // Scale 0.38: the gamma-mapped levels reach past the forward
                           // table's 25052 entries, and came back cut down by up to 19000
                           // steps before the inverse table covered 0 ... 65535.
                           {"high reference", 2000, 50000, 30000, 9},
                           // The reference at 1 on a white-reaching grey image: scale 0.95 and
                           // t 0, taken as 1, so the gamma stays finite (at t = 0 every level
                           // went to white); the steep gamma costs precision.
                           {"reference 1", 40000, 65535, 1, 16, 1.0}};
    for (const sCase& c : cases) {
        const auto gray = lgtest::TexturedGray(64, 48, c.lo, c.hi, 1500);
        const std::vector<uint16_t> rgb = lgtest::TintedRgb(*gray, 1.0, c.tint, c.tint == 1.0 ? 1.0 : 0.6);
        sRun run;
        run.greyRef = c.greyRef;
        const std::vector<uint16_t> out = Filter(rgb, CXRect(0, 0, 64, 48), run);
        EXPECT_LE(MaxDifference(rgb, out), c.bound) << c.name;
    }
}

TEST(ClarityArea, BadInputChangesNothing)
{
    const auto gray = lgtest::TexturedGray(32, 32, 2000, 50000, 1500);
    const std::vector<uint16_t> rgb = lgtest::TintedRgb(*gray, 1, 1, 1);
    for (int greyRef : {0, -5, 65536, 70000}) {
        sRun run;
        run.amount = 100;
        run.greyRef = greyRef;
        EXPECT_EQ(Filter(rgb, CXRect(0, 0, 32, 32), run), rgb) << greyRef;
    }
    EXPECT_TRUE(lgtest::LogContains("grey reference 70000 outside 1 ... 65535"));
    for (const CXRect& empty : {CXRect(10, 10, 10, 40), CXRect(10, 10, 0, 0)}) {
        sRun run;
        run.amount = 100;
        EXPECT_EQ(Filter(rgb, empty, run), rgb);
    }
    CClarity clarity(100, nullptr);
    std::shared_ptr<CPyramidCol> none;
    std::vector<float> m1, m2, m3;
    clarity.LaplacianFilterI(nullptr, CXRect(0, 0, 8, 8), CXRect(), none, 100, 1, 0, 0, 0, m1, m2, m3, 8000, 8, 8,
                             false);
    EXPECT_TRUE(lgtest::LogContains("CClarity::LaplacianFilterI() area 8x8"));
}

TEST(ClarityArea, MasksAddToTheAmounts)
{
    const auto gray = lgtest::TexturedGray(48, 48, 3000, 45000, 2500);
    const std::vector<uint16_t> rgb = lgtest::TintedRgb(*gray, 1.0, 0.9, 0.7);
    const CXRect area(0, 0, 48, 48);
    const size_t n = 48 * 48;
    struct sCase {
        const char* name;
        int amount, shadows, highlights;  // with the mask
        float clarityMask, shadowMask, recoveryMask;
        int plainAmount, plainShadows, plainHighlights;  // the same without a mask
    };
    const sCase cases[] = {
        {"80 + 50 is 100", 80, 0, 0, 50, 0, 0, 100, 0, 0},
        {"-30 - 200 is -100", -30, 0, 0, -200, 0, 0, -100, 0, 0},
        {"shadow 30 + 100 is 100", 0, 30, 0, 0, 100, 0, 0, 100, 0},
        {"recovery 40 - 90 is 0", 0, 0, 40, 0, 0, -90, 0, 0, 0},
        {"recovery 20 + 30", 0, 0, 20, 0, 0, 30, 0, 0, 50},
    };
    for (const sCase& c : cases) {
        sRun masked;
        masked.amount = c.amount;
        masked.shadowFill = c.shadows;
        masked.highlightRecovery = c.highlights;
        masked.clarityMask.assign(n, c.clarityMask);
        masked.shadowMask.assign(n, c.shadowMask);
        masked.recoveryMask.assign(n, c.recoveryMask);
        sRun plain;
        plain.amount = c.plainAmount;
        plain.shadowFill = c.plainShadows;
        plain.highlightRecovery = c.plainHighlights;
        const std::vector<uint16_t> a = Filter(rgb, area, masked), b = Filter(rgb, area, plain);
        EXPECT_EQ(a, b) << c.name;
    }
    // A mask of the wrong length is left alone and ignored.
    sRun wrong;
    wrong.amount = 40;
    wrong.clarityMask.assign(n - 1, 60);
    sRun plain;
    plain.amount = 40;
    EXPECT_EQ(Filter(rgb, area, wrong), Filter(rgb, area, plain));
    EXPECT_EQ(wrong.clarityMask.size(), n - 1);
    EXPECT_TRUE(lgtest::LogContains("clarity mask of 2303 values for 2304 pixels ignored"));
}

TEST(ClarityArea, DetailZeroWeighsFineAndCoarseEqually)
{
    const auto gray = lgtest::TexturedGray(64, 64, 3000, 45000, 3000, 3.0);
    const std::vector<uint16_t> rgb = lgtest::TintedRgb(*gray, 1, 1, 1);
    const CXRect area(0, 0, 64, 64);
    auto run = [&](int detail) {
        sRun r;
        r.amount = 100;
        r.detail = detail;
        return Filter(rgb, area, r);
    };
    const std::vector<uint16_t> fine = run(10), coarse = run(-10), mid = run(0);
    EXPECT_GT(MaxDifference(fine, coarse), 100);
    // Half of each map: between the two results, and near their middle.
    double offMiddle = 0;
    for (size_t i = 0; i < mid.size(); ++i) {
        ASSERT_GE(mid[i] + 1, std::min(fine[i], coarse[i])) << i;
        ASSERT_LE(mid[i], std::max(fine[i], coarse[i]) + 1) << i;
        offMiddle += std::abs(mid[i] - (fine[i] + coarse[i]) / 2.0);
    }
    EXPECT_LT(offMiddle / double(mid.size()), 0.05 * MaxDifference(fine, coarse));
}

TEST(ClarityArea, ClarityRaisesLocalContrastAndKeepsTheLocalMean)
{
    // A soft gradient (its span within the width of the detail curves) with a fine texture:
    // the texture's contrast grows, the gradient stays (measured away from the image's edges,
    // where the pyramid sees the gradient bend).
    const int32_t size = 256;
    const auto gray = lgtest::TexturedGray(size, size, 19000, 21000, 500, 4.0);
    const std::vector<uint16_t> rgb = lgtest::TintedRgb(*gray, 1.0, 0.85, 0.7);
    sRun run;
    run.amount = 50;
    run.detail = 5;
    const std::vector<uint16_t> out = Filter(rgb, CXRect(0, 0, size, size), run);
    int raised = 0, blocks = 0;
    double worst = 0;
    for (int by = 64; by < 192; by += 8) {
        for (int bx = 64; bx < 192; bx += 8) {
            double m0 = 0, m1 = 0, s0 = 0, s1 = 0;
            auto at = [&](int x, int y) { return size_t(y) * size_t(size) + size_t(x); };
            for (int y = by; y < by + 8; ++y)
                for (int x = bx; x < bx + 8; ++x) {
                    m0 += Gray(rgb, at(x, y)) / 64;
                    m1 += Gray(out, at(x, y)) / 64;
                }
            for (int y = by; y < by + 8; ++y)
                for (int x = bx; x < bx + 8; ++x) {
                    s0 += std::pow(Gray(rgb, at(x, y)) - m0, 2);
                    s1 += std::pow(Gray(out, at(x, y)) - m1, 2);
                }
            worst = std::max(worst, std::abs(m1 / m0 - 1));
            raised += s1 > 1.2 * s0;
            ++blocks;
        }
    }
    EXPECT_LT(worst, 0.01);
    EXPECT_EQ(raised, blocks);
}

TEST(ClarityArea, AdjacentAreasAgreeWithOnePrecomputedPyramid)
{
    const int32_t w = 512, h = 256;
    const auto gray = lgtest::TexturedGray(w, h, 3000, 50000, 2500, 6.0);
    const std::vector<uint16_t> rgb = lgtest::TintedRgb(*gray, 1.0, 0.9, 0.75);
    CClarity builder(100, nullptr);
    auto col = std::make_shared<CPyramidCol>();
    const int greyRef = 9000;
    const std::unique_ptr<CGenImage> whole = MakeGrayImage16(CGenImage(w, h, 3, 1, CGenImage::kWrap,
                                                                       const_cast<uint16_t*>(rgb.data())));
    ASSERT_GT(builder.CreatePyramidCol(*whole, 1, 4, col, greyRef), 0);

    // Two areas (corners on multiples of 16) that overlap by 96 columns.
    auto cut = [&](const CXRect& r) {
        std::vector<uint16_t> part;
        for (int32_t y = r.top; y < r.bottom; ++y)
            part.insert(part.end(), rgb.begin() + 3 * (y * w + r.left), rgb.begin() + 3 * (y * w + r.right));
        return part;
    };
    const CXRect left(0, 0, 304, 256), right(208, 0, 512, 256);
    auto run = [&](const CXRect& r) {
        sRun s;
        s.amount = 80;
        s.detail = 3;
        s.shadowFill = 40;
        s.greyRef = greyRef;
        s.fullWidth = w;
        s.fullHeight = h;
        s.pyramid = col;
        return Filter(cut(r), r, s);
    };
    const std::vector<uint16_t> a = run(left), b = run(right);
    int worst = 0, changed = 0;
    // The overlap, away from the edges each area sees on its own (without the pyramid the two
    // differ there by some 2000 steps).
    for (int32_t y = 24; y < 232; ++y)
        for (int32_t x = 232; x < 280; ++x)
            for (int c = 0; c < 3; ++c) {
                const int va = a[size_t(3 * (y * 304 + x) + c)], vb = b[size_t(3 * (y * 304 + x - 208) + c)];
                worst = std::max(worst, std::abs(va - vb));
                changed += va != rgb[size_t(3 * (y * w + x) + c)];
            }
    EXPECT_LE(worst, 2);
    EXPECT_GT(changed, 1000);
}

TEST(ClarityArea, PrecomputedPyramidSwitchedOff)
{
    const auto gray = lgtest::TexturedGray(128, 128, 3000, 50000, 2500);
    const std::vector<uint16_t> rgb = lgtest::TintedRgb(*gray, 1, 1, 1);
    CClarity builder(100, nullptr);
    auto col = std::make_shared<CPyramidCol>();
    ASSERT_GT(builder.CreatePyramidCol(*gray, 1, 4, col, 9000), 0);
    sRun plain;
    plain.amount = 70;
    plain.greyRef = 9000;
    sRun with = plain;
    with.pyramid = col;
    const std::vector<uint16_t> alone = Filter(rgb, CXRect(0, 0, 128, 128), plain);
    EXPECT_NE(Filter(rgb, CXRect(0, 0, 128, 128), with), alone);
    ScopedKey off("NotUsePyramidCol", 1);
    with.pyramid = col;
    EXPECT_EQ(Filter(rgb, CXRect(0, 0, 128, 128), with), alone);
    EXPECT_EQ(with.pyramid, col);
}

TEST(ClarityArea, LowResolutionWorkingSize)
{
    const auto gray = lgtest::TexturedGray(200, 100, 3000, 50000, 2000);
    const std::vector<uint16_t> rgb = lgtest::TintedRgb(*gray, 1, 1, 1);
    const CXRect area(0, 0, 200, 100);
    struct sCase {
        const char* name;
        int fullWidth, fullHeight;
        size_t maskSize;  // the working size, as the masks are resampled to it
    };
    const sCase cases[] = {
        // 2 x ceil(1600 / 16) = 200: the area itself.
        {"an eighth of the full size", 1600, 800, 200 * 100},
        // 26 x 2^3 = 208 wide and 14 x 2^3 = 112 high cover the area; an n from the width
        // alone, (200 - 1) / 26 = 7, would have asked for 3328 x 1792.
        {"smallest power of two", 200, 100, 208 * 112},
        {"no full size: the area's", 0, 0, 200 * 100},
    };
    for (const sCase& c : cases) {
        sRun run;
        run.amount = 60;
        run.lowRes = true;
        run.fullWidth = c.fullWidth;
        run.fullHeight = c.fullHeight;
        run.clarityMask.assign(200 * 100, 10);
        if (c.fullWidth == 0) {
            // sRun's 0 means the area's size: pass the zero itself.
            CClarity clarity(60, nullptr);
            std::vector<uint16_t> samples = rgb;
            clarity.LaplacianFilterI(samples.data(), area, area, run.pyramid, 60, 1.0, 0, 0, 0, run.clarityMask,
                                     run.shadowMask, run.recoveryMask, 8000, 0, 0, true);
            EXPECT_NE(samples, rgb);
        } else {
            EXPECT_NE(Filter(rgb, area, run), rgb) << c.name;
        }
        EXPECT_EQ(run.clarityMask.size(), c.maskSize) << c.name;
        EXPECT_EQ(run.clarityMask[run.clarityMask.size() / 2], 10.0f) << c.name;
    }
    EXPECT_TRUE(lgtest::LogContains("Input parameter fullWidth and/or fullHeight = 0"));

    // With a precomputed pyramid the base size is its level 0; the mode lets it go.
    CClarity builder(100, nullptr);
    auto col = std::make_shared<CPyramidCol>();
    ASSERT_GT(builder.CreatePyramidCol(*gray, 1, 4, col, 8000), 0);
    ASSERT_EQ(col->gaussian[0]->fWidth, 26);
    sRun run;
    run.amount = 60;
    run.lowRes = true;
    run.pyramid = col;
    run.shadowMask.assign(200 * 100, 5);
    Filter(rgb, area, run);
    EXPECT_EQ(run.pyramid, nullptr);
    EXPECT_EQ(run.shadowMask.size(), size_t(208 * 112));
}

TEST(ClarityArea, LowResolutionKeepsFineDetailAndMaskRange)
{
    // A bright dot on black: its detail is far beyond +-32767 of the resampled image and must
    // not wrap round into a dark pixel.
    std::vector<uint16_t> v(64 * 64, 0);
    v[32 * 64 + 31] = 65535;
    const auto gray = lgtest::Gray16(64, 64, v);
    const std::vector<uint16_t> rgb = lgtest::TintedRgb(*gray, 1, 1, 1);
    sRun run;
    run.lowRes = true;
    run.fullWidth = 1024;
    run.fullHeight = 1024;
    // Values beyond what 16 bits hold once moved by 1000 clamp instead of wrapping.
    run.clarityMask.assign(64 * 64, 70000);
    run.shadowMask.assign(64 * 64, -5000);
    const std::vector<uint16_t> out = Filter(rgb, CXRect(0, 0, 64, 64), run);
    EXPECT_GT(out[3 * (32 * 64 + 31)], 30000);
    EXPECT_LT(out[3 * (10 * 64 + 10)], 100);
    for (float m : run.clarityMask)
        ASSERT_EQ(m, 64535.0f);
    for (float m : run.shadowMask)
        ASSERT_EQ(m, -1000.0f);
}

TEST(ClarityArea, DynamicStatisticsStayWithinTheCurves)
{
    ScopedKey dyn("useDynStat", 1);
    for (uint16_t level : {uint16_t(0), uint16_t(20000), uint16_t(65535)}) {
        const auto gray = lgtest::Gray16(40, 40, {level});
        const std::vector<uint16_t> rgb = lgtest::TintedRgb(*gray, 1, 1, 1);
        sRun run;
        run.amount = 100;
        const std::vector<uint16_t> skipping = Filter(rgb, CXRect(0, 0, 40, 40), run);
        gDebugManager->RemoveKey("useDynStat", false);
        const std::vector<uint16_t> all = Filter(rgb, CXRect(0, 0, 40, 40), run);
        gDebugManager->SetValue("useDynStat", false, 1);
        // A flat image is touched only by the curves that bracket its level.
        EXPECT_EQ(skipping, all) << level;
    }
    const auto gray = lgtest::TexturedGray(48, 48, 0, 65535, 4000);
    const std::vector<uint16_t> rgb = lgtest::TintedRgb(*gray, 1, 1, 1);
    sRun run;
    run.amount = 100;
    EXPECT_NE(Filter(rgb, CXRect(0, 0, 48, 48), run), rgb);
}

}  // namespace
