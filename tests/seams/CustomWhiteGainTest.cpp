// Gains of a custom white and its crop kernels: reference over level at full strength, the
// strength and option rules, the division by the smallest gain, the sample arithmetic with
// black level and saturation, crops outside the grid, turned output, the four kernels under
// a flat grid, and what is refused.

#include "processing/seams/CustomWhite.h"

#include "SeamsTestSupport.h"
#include "processing/seams/CustomWhitePrivate.h"
#include "camera/catalogues/SensorCatalogue.h"
#include "core/image/DngOpcode.h"
#include "support/TestLog.h"

#include <algorithm>
#include <random>

namespace {

using cwtest::Grid;
using cwtest::GreyGrid;

constexpr int32_t kSensor = 12;

// A custom white of width x height points, 100 pixels apart, whose first point lies at
// image pixel (0, 0).
std::unique_ptr<CCustomWhite> Placed(int32_t width, int32_t height, std::vector<uint16_t> grid)
{
    auto w = std::make_unique<CCustomWhite>();
    EXPECT_TRUE(w->SetGrid(width, height, std::move(grid)));
    const double pitch = GetSensorPixelPitchMeters(kSensor);
    w->fCenterX = (width - 1) * 100 / 2;
    w->fCenterY = (height - 1) * 100 / 2;
    w->fHSize = (width - 1) * 100 * pitch;
    w->fVSize = (height - 1) * 100 * pitch;
    w->SetSensorInfo(1, 1, 0, 0, false, 100, kSensor);
    return w;
}

// Channel k of point p of a gain grid.
float GainAt(const std::vector<float>& gains, size_t point, size_t channel)
{
    return gains[4 * point + channel];
}

TEST(CustomWhiteGain, FullStrengthGivesReferenceOverLevel)
{
    // Per channel, the levels of the points (0,0), (1,0), (0,1), (1,1).
    const std::vector<std::vector<uint16_t>> levels = {
        {1000, 2000, 4000, 1000}, {2000, 2000, 2000, 2000}, {3000, 1500, 3000, 1500}, {500, 1000, 2000, 4000}};
    struct {
        bool centre;
        std::vector<std::vector<double>> gains;  // per channel, before the division
        double smallest;
    } const cases[] = {
        // Whole grid: the means are 2000, 2000, 2250, 1875.
        {false, {{2, 1, 0.5, 2}, {1, 1, 1, 1}, {0.75, 1.5, 0.75, 1.5}, {3.75, 1.875, 0.9375, 0.46875}}, 0.46875},
        // Centre of a 2 x 2 grid: the point (1, 1) alone.
        {true, {{1, 0.5, 0.25, 1}, {1, 1, 1, 1}, {0.5, 1, 0.5, 1}, {8, 4, 2, 1}}, 0.25},
    };
    for (const auto& c : cases) {
        auto w = Placed(2, 2, Grid(2, 2, levels));
        w->fAdjustColors = w->fAdjustLight = true;
        w->fUseCenterAsRef = c.centre;
        std::vector<float> gains = w->CalculateGain(2, 2, kSensor, 0, true, true);
        ASSERT_EQ(gains.size(), 16u);
        for (size_t p = 0; p < 4; ++p)
            for (size_t k = 0; k < 4; ++k)
                EXPECT_NEAR(GainAt(gains, p, k), c.gains[k][p] / c.smallest, 1e-4) << c.centre << " " << p << k;
    }
}

TEST(CustomWhiteGain, StrengthZeroWithLightOnlyGivesOne)
{
    auto w = Placed(2, 2, GreyGrid(2, 2, {1000, 2000, 4000, 3000}));
    w->fAdjustColors = false, w->fAdjustLight = true, w->fStrength = 0;
    std::vector<float> gains = w->CalculateGain(2, 2, kSensor, 0, true, true);
    ASSERT_EQ(gains.size(), 16u);
    for (float g : gains)
        EXPECT_FLOAT_EQ(g, 1);
    // At half strength the fall-off is only partly corrected: gains between 1 and full.
    w->fStrength = 50;
    std::vector<float> half = w->CalculateGain(2, 2, kSensor, 0, true, true);
    w->fStrength = 100;
    std::vector<float> full = w->CalculateGain(2, 2, kSensor, 0, true, true);
    EXPECT_NEAR(GainAt(full, 0, 0), 4, 1e-4);
    EXPECT_GT(GainAt(half, 0, 0), 1.1f);
    EXPECT_LT(GainAt(half, 0, 0), 3.9f);
}

TEST(CustomWhiteGain, DivisionBySmallestGainFollowsTheKeyAndKind)
{
    auto opcodeWhite = [](float low) {
        sDngOpcode op;
        op.fOpcodeId = sDngOpcode::kGainMap, op.fMapPlanes = 3, op.fMapPointsH = 2, op.fMapPointsV = 2;
        op.fGains = {low, 2, 1.75f, 1.75f, 2, 1.75f, 2, 2, 2, 1.75f, 1.75f, 1.75f};
        // Cells of 2 x 150 / 3 = 100 pixels.
        auto w = std::make_unique<CCustomWhite>(op, 0, 0, 150, 150);
        const double pitch = GetSensorPixelPitchMeters(kSensor);
        w->fHSize = w->fVSize = 100 * pitch;
        w->SetSensorInfo(1, 1, 0, 0, false, 100, kSensor);
        return w;
    };
    auto measured = [](int32_t version) {
        // Gains 2 and 1 before the division, 1.75 and 0.875 relative to the mean.
        auto w = Placed(2, 2, GreyGrid(2, 2, {1000, 2000, 2000, 2000}));
        w->fAdjustLight = true;
        w->fVersion = version;
        return w;
    };
    struct {
        const char* name;
        std::unique_ptr<CCustomWhite> white;
        bool key;
        float smallest;
    } cases[] = {
        {"opcode, no key", opcodeWhite(1.5f), false, 1},
        {"opcode, key, above 1", opcodeWhite(1.5f), true, 1.5f},
        {"opcode, key, below 1", opcodeWhite(0.5f), true, 0.5f},
        {"measured, no key", measured(2), false, 1},
        {"measured, key, below 1", measured(2), true, 1},
        {"version 1, key", measured(1), true, 0.875f},
    };
    for (auto& c : cases) {
        if (c.key)
            gDebugManager->SetValue("CWnoforceDivMinGain", false, 1);
        std::vector<float> gains = c.white->CalculateGain(2, 2, kSensor, 0, false, true);
        gDebugManager->RemoveKey("CWnoforceDivMinGain", false);
        ASSERT_EQ(gains.size(), 16u) << c.name;
        float smallest = 5;
        for (size_t p = 0; p < 4; ++p)
            for (size_t k = 0; k < 3; ++k)
                smallest = std::min(smallest, GainAt(gains, p, k));
        EXPECT_NEAR(smallest, c.smallest, 1e-3) << c.name;
    }
}

TEST(CustomWhiteGain, OrientationNinetySwapsColumnsAndRows)
{
    // Only the point (0, 0) is dark: gain 2 there, 1 elsewhere.
    auto w = Placed(2, 2, GreyGrid(2, 2, {1000, 2000, 2000, 2000}));
    w->fAdjustColors = w->fAdjustLight = true;
    std::vector<float> upright = w->CalculateGain(2, 2, kSensor, 0, true, true);
    std::vector<float> turned = w->CalculateGain(2, 2, kSensor, 90, true, true);
    ASSERT_EQ(turned.size(), 16u);
    const float expectUpright[4] = {2, 1, 1, 1};
    const float expectTurned[4] = {1, 2, 1, 1};  // the dark corner at column 1, row 0
    for (size_t p = 0; p < 4; ++p) {
        EXPECT_NEAR(GainAt(upright, p, 0), expectUpright[p], 1e-4) << p;
        EXPECT_NEAR(GainAt(turned, p, 3), expectTurned[p], 1e-4) << p;
    }
}

// ---- kernels --------------------------------------------------------------------------------

TEST(CustomWhiteKernels, SampleArithmeticAndCropsOutsideTheGrid)
{
    // Gain 2 at the point (0, 0), whose corner lies at image pixel (0, 0); gain 1 from the
    // second column and row on. A crop left of and above the grid repeats that corner.
    struct {
        const char* name;
        CXRect crop;
        int32_t gain;
    } const cases[] = {
        {"left of and above the grid", CXRect(-50, -30, -44, -28), 2},
        {"right of and below the grid", CXRect(150, 150, 156, 152), 1},
    };
    const std::vector<uint16_t> input = {1000, 65535, 40000, 50, 100, 32816};
    for (const auto& c : cases) {
        auto w = Placed(2, 2, GreyGrid(2, 2, {1000, 2000, 2000, 2000}));
        w->SetSensorInfo(1, 1, 0, 100, false, 100, kSensor);
        w->fAdjustLight = true;
        std::vector<uint16_t> crop = input;
        crop.insert(crop.end(), input.begin(), input.end());
        ASSERT_TRUE(w->CorrectCrop(crop.data(), c.crop, 6, false)) << c.name;
        // (v - 100) x gain + 100, clamped to 0..65534; 65535 stays.
        const std::vector<uint16_t> twice = {1900, 65535, 65534, 0, 100, 65532};
        for (size_t i = 0; i < crop.size(); ++i)
            EXPECT_EQ(crop[i], c.gain == 2 ? twice[i % 6] : input[i % 6]) << c.name << " " << i;
    }
}

TEST(CustomWhiteKernels, VectorGainLineMatchesTheSampleRule)
{
    // The row pass works 32, 16 or 8 samples at a time where it can (AVX-512, AVX2, SSE2, as
    // the processor allows), the rest one by one: every sample must come out as the one-sample
    // rule gives it, around black, saturation and the clamp, for lengths around the block
    // sizes and rows that do not start on a vector boundary.
    std::mt19937 random(11);
    std::uniform_real_distribution<float> gain(0.0f, 3.0f);
    const int32_t lengths[] = {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 1003};
    for (int widest : {128, 256, 512}) {
        const int width = CustomWhiteKernels::VectorWidth(widest);
        for (float black : {0.0f, 256.0f, 4095.5f}) {
            for (int32_t length : lengths) {
                for (size_t start : {size_t(0), size_t(1), size_t(3)}) {
                    std::vector<uint16_t> samples(start + size_t(length));
                    std::vector<float> gains(samples.size());
                    for (size_t i = 0; i < samples.size(); ++i) {
                        const uint16_t special[] = {0, 1, 255, 256, 4095, 4096, 32767, 32768, 65534, 65535};
                        samples[i] = i % 3 == 0 ? special[i % 10] : uint16_t(random());
                        gains[i] = i % 7 == 0 ? 1.0f : gain(random);
                    }
                    std::vector<uint16_t> line = samples;
                    CustomWhiteKernels::ApplyGainLine(line.data() + start, gains.data() + start, length, black, width);
                    for (size_t i = 0; i < samples.size(); ++i) {
                        const uint16_t expected =
                            i < start ? samples[i] : CustomWhiteKernels::ApplyGain(samples[i], gains[i], black);
                        ASSERT_EQ(line[i], expected) << "vector width " << width << " length " << length << " start "
                                                     << start << " sample " << samples[i] << " gain " << gains[i]
                                                     << " black " << black;
                    }
                }
            }
        }
    }
    // Spot checks of the rule itself.
    EXPECT_EQ(CustomWhiteKernels::ApplyGain(65535, 0.5f, 256.0f), 65535);
    EXPECT_EQ(CustomWhiteKernels::ApplyGain(65000, 2.0f, 256.0f), 65534);
    EXPECT_EQ(CustomWhiteKernels::ApplyGain(100, 0.5f, 256.0f), 178);
}

TEST(CustomWhiteKernels, EveryVectorWidthGivesTheSameCrop)
{
    // A 6 x 5 grid of falling levels, cells of 100 pixels from image pixel (0, 0): crops of odd
    // widths, before the grid's first point, across its last points and past them, and one
    // whose rows are longer than the crop.
    std::vector<uint16_t> levels(30);
    for (size_t p = 0; p < levels.size(); ++p)
        levels[p] = uint16_t(40000 - 900 * ((p % 6) * (p % 6) + (p / 6) * (p / 6)) - 37 * p);
    struct {
        const char* name;
        int32_t shots;
        CXRect crop;
        int32_t extraSamples;  // beyond the crop in each row
    } const cases[] = {
        {"Bayer, inside", 1, CXRect(13, 7, 13 + 301, 7 + 9), 0},
        {"Bayer, left of and above the grid", 1, CXRect(-61, -5, -61 + 237, 4), 3},
        {"Bayer, across the last points and past them", 1, CXRect(421, 331, 421 + 233, 331 + 120), 0},
        {"Bayer, one column", 1, CXRect(99, 98, 100, 103), 0},
        {"Bayer, odd width and longer rows", 1, CXRect(150, 199, 150 + 95, 199 + 4), 41},
        {"one gain, odd width", 0, CXRect(3, 11, 3 + 177, 11 + 6), 5},
    };
    std::mt19937 random(5);
    for (const auto& c : cases) {
        auto w = Placed(6, 5, GreyGrid(6, 5, levels));
        w->SetSensorInfo(c.shots, 1, 0, 64, false, 100, kSensor);
        w->fAdjustLight = true;
        const int32_t width = c.crop.right - c.crop.left, height = c.crop.bottom - c.crop.top;
        const int32_t samplesPerRow = width + c.extraSamples;
        std::vector<uint16_t> input(size_t(samplesPerRow) * size_t(height));
        for (size_t i = 0; i < input.size(); ++i)
            input[i] = i % 11 == 0 ? 65535 : uint16_t(random() % 50000);
        cwtest::ExpectSameCropAtEveryVectorWidth(*w, c.crop, samplesPerRow, input, c.name);
    }
}

TEST(CustomWhiteKernels, FlatGridLeavesEveryKernelsCropUnchanged)
{
    struct {
        const char* name;
        int32_t shots, components;
        bool merged;
        int32_t samplesPerPixel;
        CXRect crop;
    } const cases[] = {
        {"one gain", 0, 1, false, 1, CXRect(30, 40, 62, 52)},
        {"Bayer", 1, 1, false, 1, CXRect(30, 40, 62, 52)},
        {"RGB", 4, 3, false, 3, CXRect(30, 40, 62, 52)},
        {"four shots", 4, 4, true, 4, CXRect(30, 40, 62, 52)},
        {"six shots, halved", 6, 6, true, 6, CXRect(60, 80, 124, 104)},
    };
    std::mt19937 random(7);
    for (const auto& c : cases) {
        auto w = Placed(3, 3, GreyGrid(3, 3, std::vector<uint16_t>(9, 3000)));
        w->SetSensorInfo(c.shots, c.components, 0, 256, c.merged, 100, kSensor);
        const int32_t width = 32, height = 12;
        std::vector<uint16_t> crop(size_t(width) * height * c.samplesPerPixel);
        for (auto& s : crop)
            s = uint16_t(random());
        crop[0] = 65535, crop[1] = 0;
        const std::vector<uint16_t> before = crop;
        ASSERT_TRUE(w->CorrectCrop(crop.data(), c.crop, width * c.samplesPerPixel, false)) << c.name;
        EXPECT_EQ(crop, before) << c.name;
    }
}

TEST(CustomWhiteKernels, RefusesWhatItCannotCorrect)
{
    std::vector<uint16_t> crop(64, 1000);
    const std::vector<uint16_t> before = crop;
    {
        CCustomWhite none;
        none.SetSensorInfo(1, 1, 0, 0, false, 100, kSensor);
        EXPECT_FALSE(none.CorrectCrop(crop.data(), CXRect(0, 0, 8, 8), 8, false));
    }
    {
        auto w = Placed(2, 2, GreyGrid(2, 2, {1000, 2000, 2000, 2000}));
        w->fScale = 200;  // cells of 100 / 200 pixels
        EXPECT_FALSE(w->CorrectCrop(crop.data(), CXRect(0, 0, 8, 8), 8, false));
        EXPECT_TRUE(lgtest::LogContains("CCustomWhite::CorrectCropData() cell of 0 x 0 pixels refused"));
    }
    {
        auto w = Placed(2, 2, GreyGrid(2, 2, {1000, 2000, 2000, 2000}));
        w->fCellSizeY = 0;
        EXPECT_FALSE(w->CorrectCrop(crop.data(), CXRect(0, 0, 8, 8), 8, false));
    }
    {
        auto w = Placed(2, 2, GreyGrid(2, 2, {1000, 2000, 2000, 2000}));
        // Rows shorter than the crop.
        EXPECT_FALSE(w->CorrectCrop(crop.data(), CXRect(0, 0, 8, 8), 4, false));
        // A multi-shot image of five components has no kernel.
        w->SetSensorInfo(4, 5, 0, 0, true, 100, kSensor);
        EXPECT_FALSE(w->CorrectCrop(crop.data(), CXRect(0, 0, 2, 2), 10, false));
    }
    {
        // A level of 0 would give an infinite gain.
        auto w = Placed(2, 2, GreyGrid(2, 2, {0, 2000, 2000, 2000}));
        w->fAdjustColors = w->fAdjustLight = true;
        EXPECT_TRUE(w->CalculateGain(2, 2, kSensor, 0, true, true).empty());
        EXPECT_FALSE(w->CorrectCrop(crop.data(), CXRect(0, 0, 8, 8), 8, false));
    }
    EXPECT_EQ(crop, before);
}

TEST(CustomWhitePreview, FlatGridKeepsThePreviewAndNoGridIsLogged)
{
    auto w = Placed(3, 3, GreyGrid(3, 3, std::vector<uint16_t>(9, 3000)));
    std::vector<uint16_t> rgb(40 * 30 * 3);
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = uint16_t(i * 37);
    const std::vector<uint16_t> before = rgb;
    EXPECT_TRUE(w->PreviewCorrection(rgb.data(), 40, 30, kSensor, 0, 100));
    EXPECT_EQ(rgb, before);

    // A dark left column brightens the left of the preview only.
    auto dark = Placed(3, 3, GreyGrid(3, 3, {1000, 2000, 2000, 1000, 2000, 2000, 1000, 2000, 2000}));
    dark->fAdjustColors = dark->fAdjustLight = true;
    std::vector<uint16_t> grey(40 * 30 * 3, 1000);
    EXPECT_TRUE(dark->PreviewCorrection(grey.data(), 40, 30, kSensor, 0, 100));
    EXPECT_GT(grey[0], 1500);
    EXPECT_EQ(grey[39 * 3], 1000);

    CCustomWhite none;
    none.fName = "nothing";
    EXPECT_FALSE(none.PreviewCorrection(rgb.data(), 40, 30, kSensor, 0, 100));
    EXPECT_TRUE(lgtest::LogContains("CCustomWhite::PreviewCorrection() nothing gain is NULL"));
}

}  // namespace
