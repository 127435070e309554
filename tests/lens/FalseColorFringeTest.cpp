// The false-colour fringe stage: hues and ranges, the blend strength, the source rectangle,
// purple fringes beside an edge, pass-through cases, local layers, the distance transform
// against OpenCV's exact Euclidean one, and the defringe suggestion for a picked patch.
#include "processing/lens/FalseColorFringeFilter.h"

#include "core/foundation/PlatformUtilities.h"
#include "core/image/BufferedImage.h"
#include "core/records/AdjustmentLayer.h"
#include "processing/core/StageTable.h"
#include "processing/lens/FalseColorFringeSimd.h"
#include "processing/lens/FringeStages.h"
#include "records/AdjustmentLayerTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>

namespace {

using Pixel = std::array<uint16_t, 3>;

constexpr Pixel kWarmWhite = {52000, 50000, 47000};  // hue 36
constexpr Pixel kPurple = {30000, 10000, 40000};     // hue 280
constexpr Pixel kDark = {3000, 3300, 3600};          // hue 210
constexpr Pixel kGreen = {10000, 40000, 12000};      // hue 124

std::shared_ptr<CBufferedImage> Scene(uint32_t width, uint32_t height, const std::function<Pixel(int32_t, int32_t)>& f)
{
    std::shared_ptr<CBufferedImage> image = CBufferedImage::New(width, height, 3);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const Pixel p = f(int32_t(x), int32_t(y));
            std::copy(p.begin(), p.end(), image->GetPixelPtr(int32_t(x), int32_t(y)));
        }
    return image;
}

// Warm white | purple fringe of `fringe` columns | dark, the fringe starting at column edge.
std::function<Pixel(int32_t, int32_t)> FringeEdge(int32_t edge, int32_t fringe)
{
    return [=](int32_t x, int32_t) { return x < edge ? kWarmWhite : x < edge + fringe ? kPurple : kDark; };
}

double Luma(const uint16_t* p) { return 0.21 * p[0] + 0.72 * p[1] + 0.07 * p[2]; }

bool SameRect(const CBufferedImage& output, const CBufferedImage& input, int32_t ox, int32_t oy)
{
    for (uint32_t y = 0; y < output.fHeight; ++y)
        if (std::memcmp(output.GetPixelPtr(0, int32_t(y)), input.GetPixelPtr(ox, oy + int32_t(y)),
                        output.fWidth * 3 * 2) != 0)
            return false;
    return true;
}

TEST(FalseColorFringe, HuesAndRanges)
{
    const struct {
        Pixel rgb;
        double hue;
    } hues[] = {
        {{65535, 0, 0}, 0},       {{65535, 65535, 0}, 60},  {{0, 65535, 0}, 120},
        {{0, 0, 65535}, 240},     {{65535, 0, 65535}, 300}, {{30000, 10000, 40000}, 280},
        {{1000, 950, 950}, 0},    {{1000, 960, 960}, -65535}, {{500, 500, 500}, -65535},
        {{0, 0, 0}, -65535},      {{65535, 0, 1}, 360 - 60.0 / 65535},
    };
    for (const auto& c : hues)
        EXPECT_NEAR(CFalseColorFringeFilter::GetHue(c.rgb.data()), c.hue, 1e-9) << c.rgb[0] << "," << c.rgb[1] << "," << c.rgb[2];

    CFalseColorFringeFilter defaults(50, 50, false, nullptr, 235, 345, 60, 190, 1.0);
    CFalseColorFringeFilter wrapping(50, 0, true, nullptr, 300, 20, 60, 190, 2.0);
    EXPECT_EQ(wrapping.GetPurple().to, 380);
    EXPECT_EQ(defaults.GetPurple().distanceScale, 2);
    EXPECT_EQ(wrapping.GetPurple().distanceScale, 2);
    EXPECT_EQ(defaults.GetName(), "defringeFilter");
    const struct {
        const sFringeRange& range;
        double hue;
        bool inside;
    } ranges[] = {
        {defaults.GetPurple(), 235, false}, {defaults.GetPurple(), 235.5, true}, {defaults.GetPurple(), 345, true},
        {defaults.GetPurple(), 346, false}, {defaults.GetPurple(), -65535, false}, {defaults.GetGreen(), 124, true},
        {wrapping.GetPurple(), 10, true},   {wrapping.GetPurple(), 0, true},     {wrapping.GetPurple(), 20, true},
        {wrapping.GetPurple(), 21, false},  {wrapping.GetPurple(), 300, false},  {wrapping.GetPurple(), 301, true},
    };
    for (const auto& c : ranges)
        EXPECT_EQ(c.range.Contains(c.hue), c.inside) << c.hue;
}

TEST(FalseColorFringe, StrengthOfTheBlend)
{
    const sFringeRange purple{50, 235, 345, 2}, green{0, 60, 190, 2}, strong{100, 235, 345, 2}, p95{95, 235, 345, 2};
    const struct {
        const char* name;
        Pixel rgb;
        double local;
        const sFringeRange& purpleRange;
        double l, m;
    } cases[] = {
        {"purple at 50", kPurple, 0, purple, 1, 1},
        {"purple at 100 desaturates", kPurple, 0, strong, 0.7, 1},
        {"purple at 95", kPurple, 0, p95, 0.85, 1},
        {"local raises past 100", kPurple, 60, purple, 0.7, 1},
        {"local lowers below 0", kPurple, -80, purple, 1, 0.85},
        {"green at amount 0", kGreen, 0, purple, 1, 0.85},
        {"green with local 20", kGreen, 20, purple, 1, 1},
        {"grey", {500, 500, 500}, 0, purple, 0, 0},
        {"in neither range", kWarmWhite, 0, purple, 0, 0},
    };
    for (const auto& c : cases) {
        const auto [l, m] = CFalseColorFringeFilter::FringeStrength(c.rgb.data(), c.local, c.purpleRange, green);
        EXPECT_NEAR(l, c.l, 1e-12) << c.name;
        EXPECT_NEAR(m, c.m, 1e-12) << c.name;
    }
}

TEST(FalseColorFringe, SourceRectangle)
{
    CFalseColorFringeFilter filter(50, 50, false, nullptr, 235, 345, 60, 190, 1.0);
    const struct {
        CXRect request;
        CXRect source;
    } cases[] = {
        {{0, 0, 100, 100}, {-48, -48, 150, 150}},
        {{0, 0, 101, 99}, {-48, -48, 152, 150}},
        {{10, 7, 20, 20}, {-40, -40, 70, 70}},
        {{102, 203, 300, 400}, {52, 152, 350, 450}},
        {{1, 2, 2, 3}, {-48, -48, 52, 54}},
    };
    for (const auto& c : cases) {
        const CXRect s = filter.GetSourceRect(c.request);
        EXPECT_EQ(s, c.source) << c.request.ToString() << " gave " << s.ToString();
        EXPECT_EQ(s.GetWidth() % 2, 0);
        EXPECT_EQ(s.GetHeight() % 2, 0);
    }
}

// The request (52, 52)-(148, 68) of a 198 x 118 source, offset (52, 52) inside it.
const CXRect kRequest(52, 52, 148, 68);

std::shared_ptr<CBufferedImage> RunRequest(CFalseColorFringeFilter& filter, const std::shared_ptr<CBufferedImage>& input,
                                    CBufferedImage* output = nullptr)
{
    EXPECT_EQ(filter.GetSourceRect(kRequest), CXRect(0, 0, 198, 118));
    return filter.FilterResult(kRequest, input, output);
}

TEST(FalseColorFringe, PassThroughCases)
{
    std::mt19937 random(7);
    auto noise = Scene(198, 118, [&](int32_t, int32_t) {
        return Pixel{uint16_t(random()), uint16_t(random()), uint16_t(random())};
    });
    auto greyRamp = Scene(198, 118, [](int32_t x, int32_t y) {
        const uint16_t v = uint16_t(300 * x + 20 * y);
        return Pixel{v, v, v};
    });
    auto fringe = Scene(198, 118, FringeEdge(100, 2));
    const struct {
        const char* name;
        int32_t purple, green;
        bool full;
        std::shared_ptr<CBufferedImage> input;
    } cases[] = {
        {"amounts 0", 0, 0, false, noise},
        {"amounts 0 over a fringe", 0, 0, true, fringe},
        {"grey has no hue", 50, 50, false, greyRamp},
        {"grey at full resolution", 90, 90, true, greyRamp},
    };
    for (const auto& c : cases) {
        CFalseColorFringeFilter filter(c.purple, c.green, c.full, nullptr, 235, 345, 60, 190, 1.0);
        const auto out = RunRequest(filter, c.input);
        ASSERT_NE(out, nullptr) << c.name;
        ASSERT_EQ(out->fWidth, 96u);
        ASSERT_EQ(out->fHeight, 16u);
        EXPECT_TRUE(SameRect(*out, *c.input, 52, 52)) << c.name;
    }
    // A one-channel input is copied as it is; no input gives no image.
    std::shared_ptr<CBufferedImage> mono = CBufferedImage::New(198, 118, 1);
    for (uint32_t i = 0; i < 198 * 118; ++i)
        mono->fData[i] = uint16_t(i);
    CFalseColorFringeFilter filter(50, 50, false, nullptr, 235, 345, 60, 190, 1.0);
    const auto out = RunRequest(filter, mono);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->fSamplesPerPixel, 1u);
    EXPECT_EQ(out->fData[0], mono->GetPixelPtr(52, 52)[0]);
    EXPECT_EQ(filter.FilterResult(kRequest, nullptr, nullptr), nullptr);
}

// A two-pixel purple fringe between warm white and dark, at half and at full resolution:
// the fringe pixels lose their purple at the same luminance; every other pixel (no hue in
// a range) is left exactly.
TEST(FalseColorFringe, PurpleFringeBesideAnEdgeIsReplaced)
{
    const auto input = Scene(198, 118, FringeEdge(100, 2));
    for (bool full : {false, true}) {
        CFalseColorFringeFilter filter(50, 0, full, nullptr, 235, 345, 60, 190, 1.0);
        CBufferedImage output(96, 16, 3);
        const auto out = RunRequest(filter, input, &output);
        ASSERT_EQ(out.get(), &output);
        for (int32_t y = 0; y < 16; ++y)
            for (int32_t x = 0; x < 96; ++x) {
                const uint16_t* in = input->GetPixelPtr(x + 52, y + 52);
                const uint16_t* o = output.GetPixelPtr(x, y);
                if (x + 52 == 100 || x + 52 == 101) {
                    const double hue = CFalseColorFringeFilter::GetHue(o);
                    EXPECT_FALSE(filter.GetPurple().Contains(hue)) << full << " " << x << "," << y << " hue " << hue;
                    EXPECT_NEAR(Luma(o), Luma(in), 0.01 * Luma(in)) << full << " " << x;
                } else {
                    ASSERT_EQ(std::memcmp(o, in, 6), 0) << full << " " << x << "," << y;
                }
            }
    }
}

// The whole stage with the vector loops and without, at half and full resolution, on slanted
// purple and green fringes with noise: the same output bits.
TEST(FalseColorFringe, StageGivesTheSameBitsWithAndWithoutVectors)
{
    std::mt19937 random(11);
    std::uniform_int_distribution<int> noise(-300, 300);
    const auto input = Scene(198, 118, [&](int32_t x, int32_t y) {
        const int32_t d = (x * 9 + y * 4) % 70;
        const Pixel base = d < 30 ? kWarmWhite : d < 33 ? kPurple : d < 66 ? kDark : kGreen;
        return Pixel{uint16_t(base[0] + noise(random) + 300), uint16_t(base[1] + noise(random) + 300),
                     uint16_t(base[2] + noise(random) + 300)};
    });
    const bool was = GetSimdEnabled();
    for (bool full : {false, true}) {
        CFalseColorFringeFilter filter(60, 40, full, nullptr, 235, 345, 60, 190, 1.0);
        CBufferedImage outputs[2] = {CBufferedImage(96, 16, 3), CBufferedImage(96, 16, 3)};
        for (int vector = 0; vector < 2; ++vector) {
            SetSimdEnabled(vector == 1);
            ASSERT_EQ(RunRequest(filter, input, &outputs[vector]).get(), &outputs[vector]);
        }
        EXPECT_TRUE(SameRect(outputs[1], outputs[0], 0, 0)) << "full resolution " << full;
        EXPECT_FALSE(SameRect(outputs[0], *input, 52, 52)) << "full resolution " << full;
    }
    SetSimdEnabled(was);
}

// The reach of the fringe grows with the amount: a wide purple band at full resolution is
// replaced up to about amount x 0.2414 pixels from its hue edge.
TEST(FalseColorFringe, ReachFollowsTheAmount)
{
    const auto input = Scene(198, 118, FringeEdge(90, 40));
    const struct {
        int32_t amount;
        int32_t changedUpTo;    // columns after the edge that must change
        int32_t unchangedFrom;  // columns after the edge that must stay
    } cases[] = {{10, 0, 5}, {30, 4, 10}, {50, 9, 15}};
    for (const auto& c : cases) {
        CFalseColorFringeFilter filter(c.amount, 0, true, nullptr, 235, 345, 60, 190, 1.0);
        const auto out = RunRequest(filter, input);
        // Columns from 20 on lie near the band's far edge, which has hue edges of its own.
        for (int32_t column = 0; column < 20; ++column) {
            const uint16_t* o = out->GetPixelPtr(90 + column - 52, 8);
            const bool changed = std::memcmp(o, kPurple.data(), 6) != 0;
            if (column <= c.changedUpTo) {
                EXPECT_TRUE(changed) << c.amount << " column " << column;
            }
            if (column >= c.unchangedFrom) {
                EXPECT_FALSE(changed) << c.amount << " column " << column;
            }
        }
    }
}

// Between the core radius lo = (A - 0.5) x 0.2414 and hi = (A + 0.5) x 0.2414 the weight
// falls linearly. The band pixel 12 pixels from the hue edge lies outside hi at amount 49,
// inside lo at 51, and at 50 (lo 11.95, hi 12.19) takes (12.19 - 12) / 0.2414 = 0.79 of
// the full change.
TEST(FalseColorFringe, FadeBetweenLoAndHi)
{
    const auto input = Scene(198, 118, FringeEdge(90, 40));
    std::array<Pixel, 3> at12;
    for (int32_t amount : {49, 50, 51}) {
        CFalseColorFringeFilter filter(amount, 0, true, nullptr, 235, 345, 60, 190, 1.0);
        const auto out = RunRequest(filter, input);
        const uint16_t* p = out->GetPixelPtr(102 - 52, 8);
        at12[size_t(amount - 49)] = {p[0], p[1], p[2]};
    }
    EXPECT_EQ(at12[0], kPurple);
    EXPECT_NE(at12[2], kPurple);
    const double part = (50.5 * 0.2414213562373095 - 12) / 0.2414213562373095;
    for (size_t c = 0; c < 3; ++c)
        EXPECT_NEAR(at12[1][c], kPurple[c] + part * (at12[2][c] - kPurple[c]), 2.0) << c;
}

std::shared_ptr<CAdjustmentLayerList> DefringeLayer(double amount)
{
    std::shared_ptr<CAdjustmentLayerList> layers = LayerTest::MakeList(198, 118, 1);
    layers->AddLayer(LayerTest::Layer(kAdjustmentDefringe, amount, false));
    layers->GetLayer(0)->SetMaskImage(std::vector<uint16_t>(198 * 118, 65535));
    return layers;
}

// Defringe layers move the amount per pixel: over the wide band at full resolution, amount
// 10 with a +40 layer reaches as far as amount 50, amount 30 with a -20 layer as amount 10.
TEST(FalseColorFringe, LocalLayers)
{
    const auto wide = Scene(198, 118, FringeEdge(90, 40));
    const struct {
        int32_t amount;
        double layer;
        int32_t changedUpTo, unchangedFrom;
    } cases[] = {{10, 40, 9, 15}, {30, -20, 0, 5}};
    for (const auto& c : cases) {
        CFalseColorFringeFilter filter(c.amount, 0, true, nullptr, 235, 345, 60, 190, 1.0);
        CFilterContext context(198, 118, 198, 118, CXPoint(), DefringeLayer(c.layer), 65535);
        const auto out = filter.Filter(kRequest, nullptr, wide.get(), &context);
        ASSERT_NE(out, nullptr);
        for (int32_t column = 0; column < 20; ++column) {
            const bool changed = std::memcmp(out->GetPixelPtr(90 + column - 52, 8), kPurple.data(), 6) != 0;
            if (column <= c.changedUpTo) {
                EXPECT_TRUE(changed) << c.amount << " column " << column;
            }
            if (column >= c.unchangedFrom) {
                EXPECT_FALSE(changed) << c.amount << " column " << column;
            }
        }
    }
    const auto input = Scene(198, 118, FringeEdge(100, 2));
    // A map of the wrong length is caught at the stage: logged, the input passed on.
    {
        CFalseColorFringeFilter filter(50, 0, false, nullptr, 235, 345, 60, 190, 1.0);
        CFilterContext context(198, 118, 198, 118, CXPoint(), DefringeLayer(10), 65535);
        context.AddPointTransform([](std::vector<float> values, uint32_t, uint32_t, CXRect, CXRect) {
            values.pop_back();
            return values;
        });
        const auto out = filter.Filter(kRequest, nullptr, input.get(), &context);
        ASSERT_NE(out, nullptr);
        EXPECT_TRUE(SameRect(*out, *input, 52, 52));
        EXPECT_TRUE(lgtest::LogContains("UImageView: Supplied dimensions for vector image does not match its size"))
            << lgtest::LogText();
    }
}

TEST(FalseColorFringe, InputSmallerThanTheRequestPassesWhatItHas)
{
    const auto input = Scene(60, 60, FringeEdge(30, 2));
    CFalseColorFringeFilter filter(50, 0, true, nullptr, 235, 345, 60, 190, 1.0);
    const auto out = filter.FilterResult(kRequest, input, nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::memcmp(out->GetPixelPtr(0, 0), input->GetPixelPtr(52, 52), 6), 0);
    EXPECT_TRUE(lgtest::LogContains("CImageView::SubView: Cropped area is invalid"));
}

TEST(FalseColorFringe, RegisteredStage)
{
    RegisterFringeStages();
    CStageArgs args;
    args.Add("purple", 40.0).Add("green", 20.0).Add("lensByte", true).Add("minPurple", 300.0).Add("maxPurple", 20.0)
        .Add("minGreen", 60.0).Add("maxGreen", 190.0).Add("scale", 3.0);
    const auto stage = std::dynamic_pointer_cast<CFalseColorFringeFilter>(MakeStage("CFalseColorFringeFilter", args));
    ASSERT_NE(stage, nullptr);
    EXPECT_EQ(stage->GetName(), "defringeFilter");
    EXPECT_EQ(stage->GetPurple().amount, 40);
    EXPECT_EQ(stage->GetPurple().to, 380);
    EXPECT_EQ(stage->GetGreen().distanceScale, 3);
    EXPECT_EQ(stage->GetWorkingFactor(), 1);
}

// Distances to the nearest marked pixel against OpenCV's exact Euclidean transform.
TEST(FalseColorFringe, DistanceTransformAgainstOpenCV)
{
    std::mt19937 random(11);
    const struct {
        const char* name;
        int32_t width, height;
        double density;  // marked share; 0 marks one point
        double tolerance;
    } cases[] = {
        {"single point", 64, 48, 0, 1e-5},   {"sparse", 80, 60, 0.005, 1.0}, {"medium", 64, 64, 0.03, 1.0},
        {"dense", 50, 70, 0.3, 1.0},         {"one row", 90, 1, 0.05, 1.0},
    };
    for (const auto& c : cases) {
        COwnedMaskView mask(c.width, c.height, 0);
        cv::Mat zeroAtMarks(c.height, c.width, CV_8U, cv::Scalar(1));
        std::uniform_real_distribution<double> share(0, 1);
        int marks = 0;
        for (int32_t y = 0; y < c.height; ++y)
            for (int32_t x = 0; x < c.width; ++x) {
                const bool mark = c.density > 0 ? share(random) < c.density : x == 17 && y == 29;
                if (mark || (c.density > 0 && marks == 0 && x == c.width / 2 && y == c.height / 2)) {
                    *mask.Pixel(x, y) = 1;
                    zeroAtMarks.at<uint8_t>(y, x) = 0;
                    ++marks;
                }
            }
        cv::Mat reference;
        cv::distanceTransform(zeroAtMarks, reference, cv::DIST_L2, cv::DIST_MASK_PRECISE, CV_32F);
        const auto distance = CFalseColorFringeFilter::DistanceTransform(mask);
        double worst = 0;
        for (int32_t y = 0; y < c.height; ++y)
            for (int32_t x = 0; x < c.width; ++x)
                worst = std::max(worst, std::abs(double(*distance.Pixel(x, y)) - reference.at<float>(y, x)));
        EXPECT_LE(worst, c.tolerance) << c.name;
    }
}

// The distance transform against a plain reference written from its description: per row
// from the top, offers from the row above (dy one longer), then left to right and right to
// left from the neighbour (dx one longer), each taken when not longer than the pixel's own;
// then the same from the bottom; offsets held at 254. Masks sparse to dense, one row or
// column, widths on both sides of the 16-pixel vector steps, and a wide one whose far pixels
// reach the hold; with the vector steps and without.
TEST(FalseColorFringe, DistanceTransformAgainstAPlainReference)
{
    const auto step = [](int32_t v) { return v >= 253 ? 254 : v + 1; };
    const auto offer = [](uint8_t* own, int32_t cx, int32_t cy) {
        if (cx * cx + cy * cy <= own[0] * own[0] + own[1] * own[1]) {
            own[0] = uint8_t(cx);
            own[1] = uint8_t(cy);
        }
    };
    const auto rowSteps = [&](uint8_t* row, const uint8_t* before, int32_t w) {
        for (int32_t x = 0; x < w && before != nullptr; ++x)
            offer(row + 2 * x, before[2 * x], step(before[2 * x + 1]));
        for (int32_t x = 1; x < w; ++x)
            offer(row + 2 * x, step(row[2 * x - 2]), row[2 * x - 1]);
        for (int32_t x = w - 2; x >= 0; --x)
            offer(row + 2 * x, step(row[2 * x + 2]), row[2 * x + 3]);
    };
    const struct {
        int32_t width, height;
        int percent;  // marks per hundred pixels
    } cases[] = {{1, 1, 100}, {1, 1, 0},    {7, 1, 20},   {1, 9, 20},   {40, 30, 1},
                 {33, 21, 10}, {25, 25, 50}, {47, 31, 3},  {16, 16, 5},  {700, 3, 0}};
    std::mt19937 random(23);
    for (const auto& c : cases) {
        COwnedMaskView mask(c.width, c.height, 0);
        for (int32_t y = 0; y < c.height; ++y)
            for (int32_t x = 0; x < c.width; ++x)
                *mask.Pixel(x, y) = int(random() % 100) < c.percent || (c.percent == 0 && x == 0 && y == 1);
        std::vector<uint8_t> o(size_t(2) * c.width * c.height);
        for (int32_t y = 0; y < c.height; ++y) {
            for (int32_t x = 0; x < c.width; ++x)
                o[size_t(2) * (y * c.width + x)] = o[size_t(2) * (y * c.width + x) + 1] = *mask.Pixel(x, y) ? 0 : 254;
            rowSteps(&o[size_t(2) * y * c.width], y > 0 ? &o[size_t(2) * (y - 1) * c.width] : nullptr, c.width);
        }
        for (int32_t y = c.height - 1; y >= 0; --y)
            rowSteps(&o[size_t(2) * y * c.width], y + 1 < c.height ? &o[size_t(2) * (y + 1) * c.width] : nullptr, c.width);
        const bool was = GetSimdEnabled();
        for (int vector = 0; vector < 2; ++vector) {
            SetSimdEnabled(vector == 1);
            const auto distance = CFalseColorFringeFilter::DistanceTransform(mask);
            int32_t differ = 0;
            float farthest = 0;
            for (int32_t y = 0; y < c.height; ++y)
                for (int32_t x = 0; x < c.width; ++x) {
                    const uint8_t* p = &o[size_t(2) * (y * c.width + x)];
                    const float expected = float(std::sqrt(double(p[0] * p[0] + p[1] * p[1])));
                    differ += *distance.Pixel(x, y) != expected;
                    farthest = std::max(farthest, *distance.Pixel(x, y));
                }
            EXPECT_EQ(differ, 0) << c.width << " x " << c.height << " vectors " << vector;
            if (c.width == 700) {
                EXPECT_GT(farthest, 254.0f);
            }
        }
        SetSimdEnabled(was);
    }
}

// The mask steps on small pictures: a hue step marks its edge, flat and grey areas none,
// and the cleaning drops marked pixels with three or four marked neighbours.
TEST(FalseColorFringe, MaskSteps)
{
    const auto step = Scene(12, 9, [](int32_t x, int32_t) { return x < 6 ? kGreen : kPurple; });
    const CRGBView view(step->fData, 12, 9, int32_t(step->fSamplesPerRow));
    const auto edges = CFalseColorFringeFilter::HueEdgeMask(view);
    for (int32_t y = 0; y < 9; ++y)
        for (int32_t x = 0; x < 12; ++x) {
            const bool expected = y > 0 && y < 8 && (x == 5 || x == 6);
            EXPECT_EQ(*edges.Pixel(x, y), expected ? 1 : 0) << x << "," << y;
        }
    const auto flat = Scene(12, 9, [](int32_t, int32_t) { return kPurple; });
    const auto none = CFalseColorFringeFilter::HueEdgeMask(CRGBView(flat->fData, 12, 9, 36));
    for (int32_t y = 0; y < 9; ++y)
        for (int32_t x = 0; x < 12; ++x)
            ASSERT_EQ(*none.Pixel(x, y), 0);
    const auto tiny = CFalseColorFringeFilter::HueEdgeMask(CRGBView(step->fData, 2, 2, 36));
    EXPECT_EQ(*tiny.Pixel(0, 0) + *tiny.Pixel(1, 1), 0);

    // A triangle of marks: the pixels with three or four marked neighbours go, the diagonal
    // (two or five) stays.
    const char* rows[] = {"......", ".X....", ".XX...", ".XXX..", "......"};
    COwnedMaskView mask(6, 5, 0);
    for (int32_t y = 0; y < 5; ++y)
        for (int32_t x = 0; x < 6; ++x)
            *mask.Pixel(x, y) = rows[y][x] == 'X';
    const auto clean = CFalseColorFringeFilter::CleanMask(mask);
    const char* expected[] = {"......", ".X....", "..X...", "...X..", "......"};
    for (int32_t y = 0; y < 5; ++y)
        for (int32_t x = 0; x < 6; ++x)
            EXPECT_EQ(*clean.Pixel(x, y), expected[y][x] == 'X' ? 1 : 0) << x << "," << y;
}

// The hue-edge mask of a noisy picture of hue patches against a plain reference written from
// its description: 15 row-by-row diffusion passes with the flux computed each time, then the
// vote of the neighbour pairs.
TEST(FalseColorFringe, HueEdgeMaskAgainstAPlainReference)
{
    std::mt19937 random(5);
    std::uniform_int_distribution<int> noise(-120, 120);
    const int32_t w = 41, h = 23;
    const auto picture = Scene(w, h, [&](int32_t x, int32_t y) {
        const Pixel base = (x / 7 + y / 5) % 3 == 0 ? kPurple : (x / 7 + y / 5) % 3 == 1 ? kGreen : Pixel{21000, 20000, 19000};
        return Pixel{uint16_t(base[0] + noise(random) * (x % 3)), uint16_t(base[1] + noise(random)),
                     uint16_t(base[2] + noise(random) * (y % 2))};
    });
    std::vector<int32_t> s(picture->fData, picture->fData + w * h * 3);
    const auto flux = [](int32_t d) { return int32_t(std::trunc(d / (1 + std::pow(std::abs(d) / 50.0, 4)))); };
    for (int pass = 0; pass < 15; ++pass)
        for (int32_t y = 1; y < h - 1; ++y)
            for (int32_t x = 1; x < w - 1; ++x)
                for (int32_t c = 0; c < 3; ++c) {
                    const auto at = [&](int32_t px, int32_t py) { return s[size_t((py * w + px) * 3 + c)]; };
                    const int32_t v = at(x, y);
                    const int32_t sum = flux(at(x + 1, y) - v) + flux(at(x - 1, y) - v) + flux(at(x, y - 1) - v) +
                                        flux(at(x, y + 1) - v);
                    s[size_t((y * w + x) * 3 + c)] = std::clamp(v + sum / 4, 0, 65535);
                }
    const auto hue = [&](int32_t x, int32_t y) {
        const uint16_t p[3] = {uint16_t(s[size_t((y * w + x) * 3)]), uint16_t(s[size_t((y * w + x) * 3 + 1)]),
                               uint16_t(s[size_t((y * w + x) * 3 + 2)])};
        return int32_t(CFalseColorFringeFilter::GetHue(p));
    };
    const auto vote = [](int32_t a, int32_t b, int32_t weight) {
        const int32_t d = std::abs(a - b);
        return a >= 0 && b >= 0 && std::min(d, 360 - d) >= 4 ? weight : -weight;
    };
    const auto mask = CFalseColorFringeFilter::HueEdgeMask(CRGBView(picture->fData, w, h, w * 3));
    int32_t marked = 0;
    for (int32_t y = 1; y < h - 1; ++y)
        for (int32_t x = 1; x < w - 1; ++x) {
            const int32_t nw = hue(x - 1, y - 1), n = hue(x, y - 1), ne = hue(x + 1, y - 1), we = hue(x - 1, y),
                          ea = hue(x + 1, y), sw = hue(x - 1, y + 1), so = hue(x, y + 1), se = hue(x + 1, y + 1);
            const int32_t sum = vote(nw, ne, 1) + vote(sw, se, 1) + vote(nw, sw, 1) + vote(ne, se, 1) + vote(n, we, 1) +
                                vote(n, ea, 1) + vote(so, we, 1) + vote(so, ea, 1) + vote(n, so, 2) + vote(we, ea, 2) +
                                vote(nw, se, 2) + vote(ne, sw, 2);
            EXPECT_EQ(*mask.Pixel(x, y), sum > 0 ? 1 : 0) << x << "," << y;
            marked += sum > 0;
        }
    EXPECT_GT(marked, 20);
}

// The vector loops of the hue-edge mask against the per-pixel code, bit for bit, on pictures
// whose hue turns by about the vote's 4 degrees a pixel, so that a diffusion step read in
// another order flips marks: widths and heights on both sides of the 32-row strips and
// 32-pixel blocks, a row stride with padding, 3 x 3, samples at 0 and 65535 beside each
// other (differences beyond the flux table and beyond 32767), and flat blocks at the chroma
// that decides whether a pixel has a hue; also into a caller's mask with working memory kept
// from the sizes before (wider and narrower ones), which must leave the bytes around alone.
TEST(FalseColorFringe, HueEdgeMaskVectorPathGivesThePlainBits)
{
    if (!FringeSimd::Available())
        GTEST_SKIP() << "no AVX-512 VBMI: the plain code would be compared with itself";
    const struct {
        int32_t width, height, padding;
    } cases[] = {{3, 3, 0}, {4, 35, 0}, {31, 33, 5}, {33, 32, 0}, {65, 31, 1}, {97, 66, 0}, {130, 64, 3}, {40, 97, 0}, {700, 70, 0}, {5, 4, 0}};
    const bool was = GetSimdEnabled();
    CHueEdgeScratch scratch;
    for (const auto& c : cases) {
        std::mt19937 random(uint32_t(c.width * 131 + c.height));
        std::uniform_int_distribution<int> noise(-60, 60), pick(0, 99);
        const int32_t stride = (c.width + c.padding) * 3;
        std::vector<uint16_t> picture(size_t(stride) * size_t(c.height), 7);
        for (int32_t y = 0; y < c.height; ++y)
            for (int32_t x = 0; x < c.width; ++x) {
                uint16_t* p = picture.data() + size_t(y) * size_t(stride) + size_t(x) * 3;
                const double hue = (x * 3.7 + y * 2.3) * M_PI / 180;
                const int kind = pick(random);
                if ((x / 6 + y / 5) % 4 == 0) {
                    // Flat blocks whose chroma lies at the 5 % that gives a pixel a hue.
                    const uint16_t low = uint16_t(19000 + (x / 6 + 3 * (y / 5)) % 5 - 2);
                    p[0] = 20000;
                    p[1] = p[2] = low;
                    continue;
                }
                for (int32_t ch = 0; ch < 3; ++ch) {
                    const double level = 30000 + 6000 * std::cos(hue - ch * 2 * M_PI / 3) + noise(random);
                    p[ch] = kind < 4 ? uint16_t(kind % 2 == 0 ? 0 : 65535) : kind < 6 ? uint16_t(random() % 65536)
                                                                                    : uint16_t(level);
                }
            }
        const CRGBView view(picture.data(), c.width, c.height, stride);
        SetSimdEnabled(false);
        const auto plain = CFalseColorFringeFilter::HueEdgeMask(view);
        SetSimdEnabled(true);
        const auto vector = CFalseColorFringeFilter::HueEdgeMask(view);
        // Both paths again into the inside of a larger mask that held other bytes (a row
        // stride beyond the width), the vector one with the blocks of the earlier sizes.
        COwnedMaskView held[2] = {COwnedMaskView(c.width + 3, c.height + 2, 9), COwnedMaskView(c.width + 3, c.height + 2, 9)};
        for (int v = 0; v < 2; ++v) {
            SetSimdEnabled(v == 1);
            CFalseColorFringeFilter::HueEdgeMask(view, held[v].SubView(1, 1, c.width, c.height), scratch);
        }
        int32_t marked = 0, differ = 0;
        for (int32_t y = 0; y < c.height; ++y)
            for (int32_t x = 0; x < c.width; ++x) {
                marked += *plain.Pixel(x, y);
                differ += *plain.Pixel(x, y) != *vector.Pixel(x, y);
                differ += *plain.Pixel(x, y) != *held[0].Pixel(x + 1, y + 1);
                differ += *plain.Pixel(x, y) != *held[1].Pixel(x + 1, y + 1);
            }
        EXPECT_EQ(differ, 0) << c.width << " x " << c.height;
        int32_t outside = 0;
        for (const auto& m : held)
            for (int32_t y = 0; y < c.height + 2; ++y)
                for (int32_t x = 0; x < c.width + 3; ++x)
                    outside += (x == 0 || y == 0 || x > c.width || y > c.height) && *m.Pixel(x, y) != 9;
        EXPECT_EQ(outside, 0) << c.width << " x " << c.height;
        if (c.width > 8 && c.height > 8) {
            EXPECT_GT(marked, 0) << c.width << " x " << c.height;
        }
        EXPECT_LT(marked, c.width * c.height) << c.width << " x " << c.height;
    }
    SetSimdEnabled(was);
}

// The cleaning's vector steps against the plain loop, bit for bit: widths on both sides of
// their 64 pixels, 1 and 2 pixels, heights giving an even and an odd number of inner rows (the
// steps take two), masks sparse and dense with marks other than 1, into a view that held other
// bytes; some inside larger masks (row strides beyond the width) whose pixels around are
// marked and must neither count nor be written.
TEST(FalseColorFringe, CleanMaskVectorPathGivesThePlainBits)
{
    if (!FringeSimd::Available())
        GTEST_SKIP() << "no AVX-512 VBMI: the plain loop would be compared with itself";
    const struct {
        int32_t width, height, percent, padding;
    } cases[] = {{1, 1, 50, 0}, {2, 3, 90, 0}, {3, 3, 60, 1}, {65, 4, 40, 0}, {66, 5, 50, 0}, {67, 3, 70, 3},
                 {130, 9, 30, 0}, {200, 7, 55, 2}, {64, 6, 50, 1}, {129, 2, 50, 1}, {1, 8, 60, 2}};
    const bool was = GetSimdEnabled();
    for (const auto& c : cases) {
        std::mt19937 random(uint32_t(c.width * 17 + c.height));
        const int32_t p = c.padding, outerW = c.width + 2 * p, outerH = c.height + 2 * p;
        COwnedMaskView outer(outerW, outerH, 1);
        const CMaskView mask = outer.SubView(p, p, c.width, c.height);
        for (int32_t y = 0; y < c.height; ++y)
            for (int32_t x = 0; x < c.width; ++x)
                *mask.Pixel(x, y) = int32_t(random() % 100) < c.percent ? uint8_t(1 + random() % 255) : 0;
        COwnedMaskView clean[2] = {COwnedMaskView(outerW, outerH, 9), COwnedMaskView(outerW, outerH, 9)};
        for (int vector = 0; vector < 2; ++vector) {
            SetSimdEnabled(vector == 1);
            CFalseColorFringeFilter::CleanMask(mask, clean[vector].SubView(p, p, c.width, c.height));
        }
        int32_t kept = 0;
        for (int32_t y = 0; y < outerH; ++y)
            for (int32_t x = 0; x < outerW; ++x) {
                EXPECT_EQ(*clean[0].Pixel(x, y), *clean[1].Pixel(x, y)) << c.width << " x " << c.height << " at " << x << "," << y;
                const bool inside = x >= p && y >= p && x < p + c.width && y < p + c.height;
                if (!inside) {
                    EXPECT_EQ(*clean[1].Pixel(x, y), 9) << c.width << " x " << c.height << " at " << x << "," << y;
                }
                kept += inside && *clean[0].Pixel(x, y) != 0;
            }
        if (c.width > 3 && c.height > 3) {
            EXPECT_GT(kept, 0) << c.width << " x " << c.height;
        }
    }
    SetSimdEnabled(was);
    COwnedMaskView other(4, 4, 0);
    EXPECT_THROW(CFalseColorFringeFilter::CleanMask(COwnedMaskView(5, 4, 0), other), std::runtime_error);
    auto distance = COwnedImageView<float, 1>::Uninitialised(4, 5);
    EXPECT_THROW(CFalseColorFringeFilter::DistanceTransform(other, distance), std::runtime_error);
}

// Defringe suggestions for a picked 31 x 31 patch (radius 15, purple 210-390, green 30-210).
std::array<float, 6> Pick(const std::function<Pixel(int32_t, int32_t)>& f, int32_t radius = 15)
{
    const uint32_t side = uint32_t(2 * radius + 1);
    return PickDefringeColors(*Scene(side, side, f), radius, {210, 390}, {30, 210});
}

TEST(DefringeColorPicking, Suggestions)
{
    const std::array<float, 6> none = {-1, -1, -1, -1, -1, -1};
    EXPECT_EQ(Pick([](int32_t, int32_t) { return Pixel{20000, 20000, 20000}; }), none);
    // Purple rows above the centre and green rows below it, a grey row between, beside a
    // warm area on the left: five of each in the middle 5 x 5.
    EXPECT_EQ(Pick([](int32_t x, int32_t y) {
                  return x < 10 ? kWarmWhite : y < 15 ? kPurple : y > 15 ? kGreen : Pixel{20000, 20000, 20000};
              }),
              none);
    // A thin purple fringe next to a sharp edge.
    const auto thin = Pick(FringeEdge(14, 3));
    EXPECT_GE(thin[0], 10);
    EXPECT_LE(thin[0], 55);
    EXPECT_NEAR(thin[1], 280, 1);
    EXPECT_NEAR(thin[2], 280, 1);
    EXPECT_EQ(thin[3], -1);
    EXPECT_EQ(thin[4], -1);
    EXPECT_EQ(thin[5], -1);
    // Purple in the middle of a 61 x 61 patch whose only hue edge lies in a corner, more than
    // 21.73 pixels away: ignored. The same edge beside the middle gives a suggestion.
    const auto farEdge = [](int32_t x, int32_t y) {
        if (x >= 26 && x <= 34 && y >= 26 && y <= 34)
            return kPurple;
        if (x < 6 && y < 6)
            return x < 3 ? kWarmWhite : kGreen;
        return Pixel{20000, 20000, 20000};
    };
    EXPECT_EQ(Pick(farEdge, 30), none);
    const auto nearEdge = [](int32_t x, int32_t y) {
        if (x >= 26 && x <= 34 && y >= 26 && y <= 34)
            return kPurple;
        if (x >= 20 && x < 26 && y >= 26 && y <= 34)
            return x < 23 ? kWarmWhite : kGreen;
        return Pixel{20000, 20000, 20000};
    };
    const auto suggested = Pick(nearEdge, 30);
    EXPECT_NEAR(suggested[1], 280, 1);
    EXPECT_EQ(suggested[3], -1);
}

}  // namespace
