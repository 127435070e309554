// The gradation stage (tables and ratios, hue keeping) and the white-balance stage (the
// truncation gain, the base gains, local temperature and tint from adjustment layers, mosaic
// phases), and both made through the stage table.
#include "processing/tone/GradationFilter.h"

#include "core/image/BufferedImage.h"
#include "core/records/AdjustmentLayer.h"
#include "core/records/Neutralization.h"
#include "processing/core/StageTable.h"
#include "processing/tone/EVFilter.h"
#include "records/AdjustmentLayerTestSupport.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

std::vector<uint16_t> Ramp()
{
    std::vector<uint16_t> table(16384);
    for (int i = 0; i < 16384; ++i)
        table[size_t(i)] = uint16_t(i);
    return table;
}

std::unique_ptr<CBufferedImage> Image(uint32_t width, uint32_t height, uint32_t spp, std::vector<uint16_t> samples)
{
    auto image = CBufferedImage::New(width, height, spp);
    std::copy(samples.begin(), samples.end(), image->fData);
    return image;
}

// The hue of a colour in degrees, from its own formula.
double Hue(const float c[3])
{
    const double r = c[0], g = c[1], b = c[2];
    const double mx = std::max({r, g, b}), mn = std::min({r, g, b}), d = mx - mn;
    if (d <= 0)
        return 0;
    double h = mx == r ? (g - b) / d : mx == g ? (b - r) / d + 2 : (r - g) / d + 4;
    h *= 60;
    return h < 0 ? h + 360 : h;
}

class CTestConversion : public CColorTempConversionBase {
public:
    using Gains = std::function<CVector3(double kelvin, double tintOffset)>;
    CTestConversion(Gains gains, std::vector<std::pair<double, double>>* asked) : gains_(std::move(gains)), asked_(asked)
    {
    }
    CVector3 CalculateGains(double kelvin, double tintOffset) const override
    {
        asked_->push_back({kelvin, tintOffset});
        return gains_(kelvin, tintOffset);
    }

private:
    Gains gains_;
    std::vector<std::pair<double, double>>* asked_;
};

// A colour temperature conversion giving gains by the function, remembering what it was
// asked.
struct sConversionScope {
    explicit sConversionScope(CTestConversion::Gains gains)
    {
        SetColorTempConversionMaker([this, gains](int32_t, int32_t) {
            return std::make_unique<CTestConversion>(gains, &asked);
        });
    }
    ~sConversionScope() { SetColorTempConversionMaker(nullptr); }
    std::vector<std::pair<double, double>> asked;
};

// A layer list of the size whose temperature (or tint) layer covers the left half fully.
std::shared_ptr<CAdjustmentLayerList> LeftHalf(uint32_t width, uint32_t height, int32_t parameter, double amount)
{
    std::shared_ptr<CAdjustmentLayerList> layers = LayerTest::MakeList(width, height, 1);
    layers->AddLayer(LayerTest::Layer(parameter, amount, false));
    std::vector<uint16_t> mask(size_t(width) * height, 0);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width / 2; ++x)
            mask[size_t(y) * width + x] = 65535;
    layers->GetLayer(0)->SetMaskImage(mask);
    return layers;
}

// A list of the size with a temperature layer (a gradient and a painted ramp) and a tint
// layer (a feathered ellipse whose amount passes the tint's limit).
std::shared_ptr<CAdjustmentLayerList> TemperatureAndTint(uint32_t width, uint32_t height)
{
    std::shared_ptr<CAdjustmentLayerList> layers = LayerTest::MakeList(width, height, 1);
    auto temperature = LayerTest::Layer(kAdjustmentTemp, 80, false);
    temperature->GetGradients().push_back(LayerTest::Gradient(0.1, 0, 0.9, 0.3));
    layers->AddLayer(std::move(temperature));
    std::vector<uint16_t> mask(size_t(width) * height);
    for (size_t i = 0; i < mask.size(); ++i)
        mask[i] = uint16_t(i * 7919 % 65536);
    layers->GetLayer(0)->SetMaskImage(mask);
    layers->AddLayer(LayerTest::Layer(kAdjustmentTint, -150, true));
    return layers;
}

// Samples of every size, the extremes among them.
std::vector<uint16_t> Samples(size_t count, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<uint16_t> samples(count);
    for (size_t i = 0; i < count; ++i)
        samples[i] = i % 7 == 0 ? 65535 : i % 11 == 0 ? 0 : uint16_t(random());
    return samples;
}

// Gains from 0.3 to 2.5 that follow both the temperature and the tint.
CVector3 SpreadGains(double kelvin, double tint)
{
    return CVector3(kelvin / 3000.0 + tint * 40, 1.0 + tint * 10, 9000.0 / kelvin);
}

// "nosimd" when plain code is asked for.
std::vector<std::pair<std::string, double>> PlainKeys(bool plain)
{
    if (plain)
        return {{"nosimd", 1}};
    return {};
}

// Mask transforms that change nothing: a context with them has its masks made whole.
void AddIdentityTransforms(CFilterContext& context)
{
    context.AddRectTransform([](CXRect r) { return r; });
    context.AddPointTransform(
        [](const std::vector<float>& values, uint32_t, uint32_t, CXRect, CXRect) { return values; });
}

}  // namespace

// Identity tables give the input over 4; a user curve of two points leaves the user tables
// out whatever they hold; a graded 0 takes the table's output as its ratio.
TEST(GradationFilter, TablesAndRatios)
{
    const std::vector<uint16_t> ramp = Ramp();
    const std::vector<uint16_t> zeros(16384, 0);
    const uint16_t* id[3] = {ramp.data(), ramp.data(), ramp.data()};
    const uint16_t* none[3] = {zeros.data(), zeros.data(), zeros.data()};
    const std::vector<uint16_t> in = {65535, 0, 4, 1000, 40000, 65532, 12345, 23456, 34567};
    const struct {
        const char* name;
        const uint16_t* const* user;
        int16_t points;
        bool hue;
        int tolerance;
    } cases[] = {
        {"identity tables, no user curve", id, 2, false, 0},
        {"identity tables with hue keeping", id, 2, true, 1},
        {"two user points leave the user tables out", none, 2, true, 1},
        {"an identity user curve keeps the colour", id, 3, false, 1},
    };
    for (const auto& c : cases) {
        auto image = Image(3, 1, 3, in);
        CGradationFilter gradation(id, id, c.user, c.points, c.hue);
        ASSERT_TRUE(gradation.FilterResult(*image, CXRect(0, 0, 3, 1), nullptr));
        for (size_t i = 0; i < in.size(); ++i)
            EXPECT_NEAR(image->fData[i], in[i] / 4, c.tolerance) << c.name << " sample " << i;
    }
    EXPECT_EQ(CGradationFilter::Ratio(100.0f, 0.0f), 100.0f);
    EXPECT_EQ(CGradationFilter::Ratio(100.0f, 50.0f), 2.0f);
    // Without gradation tables the image passes unchanged.
    auto image = Image(3, 1, 3, in);
    const uint16_t* missing[3] = {ramp.data(), nullptr, ramp.data()};
    CGradationFilter without(missing, id, id, 5, true);
    ASSERT_TRUE(without.FilterResult(*image, CXRect(0, 0, 3, 1), nullptr));
    EXPECT_EQ(std::vector<uint16_t>(image->fData, image->fData + 9), in);
}

// The kept colour has the reference's hue (within half a degree) and the target's lightness.
TEST(GradationFilter, HueKeepingKeepsTheGradedHue)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<float> level(0.0f, 16383.0f);
    int checked = 0;
    for (int n = 0; n < 20000; ++n) {
        const float reference[3] = {level(random), level(random), level(random)};
        const float target[3] = {level(random), level(random), level(random)};
        float out[3];
        CGradationFilter::KeepHue(target, reference, out);
        const float tMax = std::max({target[0], target[1], target[2]});
        const float tMin = std::min({target[0], target[1], target[2]});
        EXPECT_NEAR(std::max({out[0], out[1], out[2]}) + std::min({out[0], out[1], out[2]}), tMax + tMin, 0.5f);
        // Hue is defined only for a colour with some saturation on both sides.
        const float rSpread = std::max({reference[0], reference[1], reference[2]}) -
                              std::min({reference[0], reference[1], reference[2]});
        if (tMax - tMin < 200 || rSpread < 200)
            continue;
        double d = std::fabs(Hue(out) - Hue(reference));
        d = std::min(d, 360 - d);
        ASSERT_LT(d, 0.5) << reference[0] << "," << reference[1] << "," << reference[2];
        ++checked;
    }
    EXPECT_GT(checked, 10000);
}

TEST(WhiteBalanceFilter, TruncationGain)
{
    const struct {
        const char* name;
        double accumulated;
        const char* key;
        double value;
        double expected;
    } cases[] = {
        {"a gain of 4 needs no truncation", 4.0, nullptr, 0, 1.0},
        {"a gain of 3.9 is truncated by 4", 3.9, nullptr, 0, 4.0},
        {"locWbTruncGain sets the truncation", 3.9, "locWbTruncGain", 2.5, 2.5},
        {"locWbTruncGain of 0 is no divisor", 1.0, "locWbTruncGain", 0, 4.0},
        {"NoTruncGainFix truncates a gain of 4 too", 4.0, "NoTruncGainFix", 1, 4.0},
    };
    for (const auto& c : cases) {
        if (c.key != nullptr)
            gDebugManager->SetValue(c.key, false, c.value);
        CWhiteBalanceFilter balance(0, 0, 5000, 0, 0, c.accumulated, false, CVector3(1, 1, 1));
        EXPECT_DOUBLE_EQ(balance.GetGainFactor(), c.expected) << c.name;
        if (c.key != nullptr)
            gDebugManager->RemoveKey(c.key, false);
    }
}

// Base gains over RGB divided by the truncation gain; relative passes; an image of another
// sample count passes the base path unchanged.
TEST(WhiteBalanceFilter, BaseGains)
{
    const std::vector<uint16_t> in = {1000, 1000, 1000, 60000, 3, 65535};
    const struct {
        const char* name;
        bool relative;
        uint32_t spp;
        std::vector<uint16_t> out;
    } cases[] = {
        {"gains over four", false, 3, {500, 250, 1750, 30000, 0, 65535}},
        {"relative passes", true, 3, in},
        {"two samples a pixel pass", false, 2, in},
    };
    for (const auto& c : cases) {
        auto image = Image(uint32_t(6 / c.spp), 1, c.spp, in);
        CWhiteBalanceFilter balance(0, 0, 5000, 0, 0, 1.0, c.relative, CVector3(2, 1, 7));
        gDebugManager->ClearLogLines();
        ASSERT_TRUE(balance.FilterResult(*image, CXRect(0, 0, int(6 / c.spp), 1), nullptr)) << c.name;
        EXPECT_EQ(std::vector<uint16_t>(image->fData, image->fData + 6), c.out) << c.name;
        if (c.spp != 3) {
            EXPECT_TRUE(lgtest::LogContains("passed through")) << c.name;
        }
    }
}

// A +100 temperature layer over the left half asks for 2000 K more there (held at 50000 K);
// the right half, without offset, equals the base path; without a conversion the stage
// logs and takes the base gains.
TEST(WhiteBalanceFilter, LocalTemperature)
{
    const uint32_t width = 4, height = 2;
    std::vector<uint16_t> in(width * height * 3);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = uint16_t(1000 + 997 * i);
    const CVector3 base(1.5, 1.0, 2.25);
    auto layers = LeftHalf(width, height, kAdjustmentTemp, 100);
    for (int32_t temperature : {5000, 49000}) {
        // Gains that equal the base gains at the stage's own temperature.
        sConversionScope scope([&](double kelvin, double) { return base * (kelvin / temperature); });
        auto image = Image(width, height, 3, in);
        CWhiteBalanceFilter balance(0, 0, temperature, 0, 0, 4.0, false, base);
        CFilterContext context(4, 2, 4, 2, CXPoint(), layers, 65535);
        ASSERT_TRUE(balance.FilterResult(*image, CXRect(0, 0, int(width), int(height)), &context));
        std::set<double> kelvins;
        for (const auto& asked : scope.asked)
            kelvins.insert(asked.first);
        EXPECT_EQ(kelvins, (std::set<double>{double(temperature), std::min(temperature + 2000.0, 50000.0)}));
        auto plain = Image(width, height, 3, in);
        CWhiteBalanceFilter global(0, 0, temperature, 0, 0, 4.0, false, base);
        ASSERT_TRUE(global.FilterResult(*plain, CXRect(0, 0, int(width), int(height)), nullptr));
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = width / 2; x < width; ++x)
                for (int c = 0; c < 3; ++c)
                    EXPECT_EQ(image->GetPixelPtr(int(x), int(y))[c], plain->GetPixelPtr(int(x), int(y))[c]) << x;
        const double left = std::min(temperature + 2000.0, 50000.0) / temperature;
        EXPECT_EQ(image->fData[0], uint16_t(std::trunc(in[0] * (base[0] * left))));
    }
    auto image = Image(width, height, 3, in);
    CWhiteBalanceFilter balance(0, 0, 5000, 0, 0, 4.0, false, base);
    CFilterContext context(4, 2, 4, 2, CXPoint(), layers, 65535);
    gDebugManager->ClearLogLines();
    ASSERT_TRUE(balance.FilterResult(*image, CXRect(0, 0, int(width), int(height)), &context));
    EXPECT_TRUE(lgtest::LogContains("no colour temperature conversion"));
    EXPECT_EQ(image->fData[0], uint16_t(std::trunc(in[0] * 1.5)));
}

// Local tint: the user tint plus the offset, limited to -100..100, as the internal offset;
// normalised gains carry the luminance factor unless "nouselocWbLumFactor" is set.
TEST(WhiteBalanceFilter, LocalTintAndNormalisedGains)
{
    auto layers = LeftHalf(2, 1, kAdjustmentTint, 80);
    CFilterContext context(2, 1, 2, 1, CXPoint(), layers, 65535);
    sConversionScope scope([](double, double) { return CVector3(2, 4, 1); });
    for (bool lumFactor : {true, false}) {
        if (!lumFactor)
            gDebugManager->SetValue("nouselocWbLumFactor", false, 1);
        scope.asked.clear();
        auto image = Image(2, 1, 3, {1000, 1000, 1000, 1000, 1000, 1000});
        // Base gains (1, 1, 2): the reference is their largest over their smallest, 2.
        CWhiteBalanceFilter balance(0, 0, 5000, 50, 1, 4.0, false, CVector3(1, 1, 2));
        ASSERT_TRUE(balance.FilterResult(*image, CXRect(0, 0, 2, 1), &context));
        std::set<double> tints;
        for (const auto& asked : scope.asked)
            tints.insert(asked.second);
        EXPECT_EQ(tints, (std::set<double>{TintToUvOffset(50), TintToUvOffset(100)}));
        // (2, 4, 1) normalised to 4 is (0.5, 1, 0.25); times 4 / 2 with the factor.
        const double f = lumFactor ? 2.0 : 1.0;
        EXPECT_EQ(std::vector<uint16_t>(image->fData, image->fData + 3),
                  (std::vector<uint16_t>{uint16_t(500 * f), uint16_t(1000 * f), uint16_t(250 * f)}));
    }
    gDebugManager->RemoveKey("nouselocWbLumFactor", false);
}

// Without mask transforms the local path makes its masks a band of rows at a time, and with
// vector code its (T, tint) rows and scaled samples take eight values a vector: each way
// gives the bits of whole masks and plain code. The images span several bands with a last
// partial one, leave vector tails, and hold 0 and 65535 under gains above and below 1; masks
// twice the image's size are read from reduced tiles, in taller bands.
TEST(WhiteBalanceFilter, LocalBandsAndVectorsGiveThePlainBits)
{
    sConversionScope scope(SpreadGains);
    const struct {
        uint32_t width, height, spp;
        uint32_t maskScale = 1;
    } cases[] = {{37, 300, 3}, {1, 1, 3}, {8, 129, 3}, {45, 257, 1}, {11, 130, 4}, {3, 128, 3}, {37, 33, 3},
                 {37, 150, 3, 2}, {21, 131, 1, 2}};
    for (const auto& c : cases) {
        const auto layers = TemperatureAndTint(c.width * c.maskScale, c.height * c.maskScale);
        ASSERT_EQ(layers->ReducesPaintedTiles(int32_t(c.width), int32_t(c.height)), c.maskScale > 1);
        const std::vector<uint16_t> in = Samples(size_t(c.width) * c.height * c.spp, c.width * 31 + c.height);
        const CXRect rect(0, 0, int(c.width), int(c.height));
        const auto run = [&](bool whole, bool vector) {
            const lgtest::ScopedKeys keys(PlainKeys(!vector));
            CFilterContext context(int(c.width), int(c.height), int(c.width), int(c.height), CXPoint(1, 0), layers,
                                   65535);
            if (whole)
                AddIdentityTransforms(context);
            auto image = Image(c.width, c.height, c.spp, in);
            CWhiteBalanceFilter balance(0, 0, 5200, 10, 1, 2.0, false, CVector3(1.2, 1, 1.7));
            EXPECT_TRUE(balance.FilterResult(*image, rect, &context));
            return std::vector<uint16_t>(image->fData, image->fData + in.size());
        };
        const std::vector<uint16_t> plain = run(true, false);
        ASSERT_NE(plain, in) << c.width << " x " << c.height;
        EXPECT_EQ(run(false, false), plain) << "bands, " << c.width << " x " << c.height << " x " << c.spp;
        EXPECT_EQ(run(true, true), plain) << "vectors, " << c.width << " x " << c.height << " x " << c.spp;
        EXPECT_EQ(run(false, true), plain) << "both, " << c.width << " x " << c.height << " x " << c.spp;
    }
}

// RGB rows take their gains a run of one (T, tint) pair at a time; four samples a pixel
// take them pixel by pixel, the first three from the same gains. Masks that change at every
// pixel, that hold one value over half the row, and rows of one or two pixels give the same RGB bits
// either way, on plain and vector code.
TEST(WhiteBalanceFilter, LocalRunsGiveThePixelByPixelBits)
{
    sConversionScope scope(SpreadGains);
    const struct {
        uint32_t width, height;
        bool halves;
    } cases[] = {{37, 140, false}, {1, 3, false}, {64, 9, true}, {2, 5, true}};
    for (const auto& c : cases) {
        const auto layers =
            c.halves ? LeftHalf(c.width, c.height, kAdjustmentTemp, 70) : TemperatureAndTint(c.width, c.height);
        const size_t pixels = size_t(c.width) * c.height;
        const std::vector<uint16_t> rgb = Samples(pixels * 3, c.width * 7 + c.height);
        std::vector<uint16_t> rgba(pixels * 4, 4321);
        for (size_t i = 0; i < pixels; ++i)
            std::copy(rgb.begin() + std::ptrdiff_t(i * 3), rgb.begin() + std::ptrdiff_t(i * 3 + 3),
                      rgba.begin() + std::ptrdiff_t(i * 4));
        const CXRect rect(0, 0, int(c.width), int(c.height));
        for (bool vector : {false, true}) {
            const lgtest::ScopedKeys keys(PlainKeys(!vector));
            const auto run = [&](uint32_t spp, const std::vector<uint16_t>& in) {
                CFilterContext context(int(c.width), int(c.height), int(c.width), int(c.height), CXPoint(), layers,
                                       65535);
                auto image = Image(c.width, c.height, spp, in);
                CWhiteBalanceFilter balance(0, 0, 5200, 10, 1, 2.0, false, CVector3(1.2, 1, 1.7));
                EXPECT_TRUE(balance.FilterResult(*image, rect, &context));
                return std::vector<uint16_t>(image->fData, image->fData + in.size());
            };
            const std::vector<uint16_t> runs = run(3, rgb), each = run(4, rgba);
            ASSERT_NE(runs, rgb) << c.width << " x " << c.height;
            std::vector<uint16_t> expected(pixels * 3);
            for (size_t i = 0; i < pixels; ++i)
                std::copy(each.begin() + std::ptrdiff_t(i * 4), each.begin() + std::ptrdiff_t(i * 4 + 3),
                          expected.begin() + std::ptrdiff_t(i * 3));
            EXPECT_EQ(runs, expected) << c.width << " x " << c.height << (vector ? " vectors" : " plain");
        }
    }
}

// A temperature layer over the image whose painted mask rises from 0 at the left to full
// weight at the right: several pixels in turn share a temperature.
std::shared_ptr<CAdjustmentLayerList> TemperatureRamp(uint32_t width, uint32_t height, double amount)
{
    std::shared_ptr<CAdjustmentLayerList> layers = LayerTest::MakeList(width, height, 1);
    layers->AddLayer(LayerTest::Layer(kAdjustmentTemp, amount, false));
    std::vector<uint16_t> mask(size_t(width) * height);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            mask[size_t(y) * width + x] = uint16_t(65535.0 * x / width);
    layers->GetLayer(0)->SetMaskImage(mask);
    return layers;
}

// RGB on vector code scales eight pixels a step by gains read from the tables by
// temperature, leaving to plain code the steps whose pairs are not converted yet (the first
// rows), whose tints differ, whose gains are no number, and the row's last pixels: each
// gives the bits of plain code, at the tables' first and last temperatures too.
TEST(WhiteBalanceFilter, LocalRgbStepsGiveThePlainBits)
{
    const auto noNumberAbove6000 = [](double kelvin, double tint) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return kelvin > 6000 ? CVector3(kelvin / 3000.0, nan, 1.0) : SpreadGains(kelvin, tint);
    };
    const struct {
        const char* name;
        std::shared_ptr<CAdjustmentLayerList> layers;
        CTestConversion::Gains gains;
        uint32_t width, height;
    } cases[] = {
        {"a ramp", TemperatureRamp(203, 6, 50), SpreadGains, 203, 6},
        {"held at 50000 K", LeftHalf(37, 5, kAdjustmentTemp, 3000), SpreadGains, 37, 5},
        {"held at 2000 K", LeftHalf(37, 5, kAdjustmentTemp, -200), SpreadGains, 37, 5},
        {"gains of no number", LeftHalf(45, 5, kAdjustmentTemp, 70), noNumberAbove6000, 45, 5},
        {"a tint over half", LeftHalf(40, 4, kAdjustmentTint, 30), SpreadGains, 40, 4},
        {"temperature and tint", TemperatureAndTint(64, 9), SpreadGains, 64, 9},
        {"fewer than a step", TemperatureRamp(7, 3, 50), SpreadGains, 7, 3},
    };
    for (const auto& c : cases) {
        sConversionScope scope(c.gains);
        const std::vector<uint16_t> in = Samples(size_t(c.width) * c.height * 3, c.width * 13 + c.height);
        const auto run = [&](bool vector) {
            const lgtest::ScopedKeys keys(PlainKeys(!vector));
            CFilterContext context(int(c.width), int(c.height), int(c.width), int(c.height), CXPoint(), c.layers,
                                   65535);
            auto image = Image(c.width, c.height, 3, in);
            CWhiteBalanceFilter balance(0, 0, 5200, 10, 1, 2.0, false, CVector3(1.2, 1, 1.7));
            EXPECT_TRUE(balance.FilterResult(*image, CXRect(0, 0, int(c.width), int(c.height)), &context));
            return std::vector<uint16_t>(image->fData, image->fData + in.size());
        };
        const std::vector<uint16_t> plain = run(false);
        ASSERT_NE(plain, in) << c.name;
        EXPECT_EQ(run(true), plain) << c.name;
    }
    // Green gains of no number give 0 over the left half, on either code.
    sConversionScope scope(noNumberAbove6000);
    for (bool vector : {false, true}) {
        const lgtest::ScopedKeys keys(PlainKeys(!vector));
        CFilterContext context(45, 5, 45, 5, CXPoint(), LeftHalf(45, 5, kAdjustmentTemp, 70), 65535);
        auto image = Image(45, 5, 3, std::vector<uint16_t>(45 * 5 * 3, 1000));
        CWhiteBalanceFilter balance(0, 0, 5200, 10, 1, 2.0, false, CVector3(1.2, 1, 1.7));
        ASSERT_TRUE(balance.FilterResult(*image, CXRect(0, 0, 45, 5), &context));
        for (uint32_t y = 0; y < 5; ++y)
            for (uint32_t x = 0; x < 45; ++x)
                EXPECT_EQ(image->GetPixelPtr(int(x), int(y))[1] == 0, x < 22) << x << (vector ? " vectors" : " plain");
    }
}

// Offsets that are no number count as 0, and huge ones are held at the limits, on the
// vector path as on the plain one: a transform puts them into the masks.
TEST(WhiteBalanceFilter, LocalOffsetsThatAreNoNumbers)
{
    sConversionScope scope(SpreadGains);
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> specials = {nan, inf, -inf, 1e30f, -1e30f, 3.4e38f, 1e-40f, -0.0f, 12.7f, -99.5f, 2400.3f};
    const uint32_t width = 29, height = 8;
    const auto layers = TemperatureAndTint(width, height);
    const std::vector<uint16_t> in = Samples(size_t(width) * height * 3, 5);
    std::vector<std::vector<uint16_t>> results;
    for (bool vector : {false, true}) {
        const lgtest::ScopedKeys keys(PlainKeys(!vector));
        CFilterContext context{int(width), int(height), int(width), int(height), CXPoint(), layers, 65535};
        context.AddPointTransform([&](const std::vector<float>& values, uint32_t, uint32_t, CXRect, CXRect) {
            std::vector<float> out(values.size());
            for (size_t i = 0; i < out.size(); ++i)
                out[i] = specials[(i + (values[i] > 0 ? 3 : 0)) % specials.size()];
            return out;
        });
        scope.asked.clear();
        auto image = Image(width, height, 3, in);
        CWhiteBalanceFilter balance(0, 0, 5200, 10, 0, 1.0, false, CVector3(1, 1, 1));
        ASSERT_TRUE(balance.FilterResult(*image, CXRect(0, 0, int(width), int(height)), &context));
        results.emplace_back(image->fData, image->fData + in.size());
        std::set<double> kelvins, tints;
        for (const auto& asked : scope.asked) {
            kelvins.insert(asked.first);
            tints.insert(asked.second);
        }
        // 5200 K for an offset of no number, the limits for huge ones, 5200 + 20 x 12.7
        // (20 x 12.7f is 253.99999..., so 5453.)
        for (double k : {5200.0, 2000.0, 50000.0, 5453.0})
            EXPECT_EQ(kelvins.count(k), 1u) << k << (vector ? " vectors" : " plain");
        for (int32_t t : {10, -100, 100, 22, -89})
            EXPECT_EQ(tints.count(TintToUvOffset(t)), 1u) << t << (vector ? " vectors" : " plain");
    }
    EXPECT_EQ(results[0], results[1]);
}

// Mosaic data: the phase of the pixel's position from the context's origin picks the gain,
// red at even columns of even rows, blue at odd columns of odd rows, green elsewhere.
TEST(WhiteBalanceFilter, BayerPhases)
{
    sConversionScope scope([](double, double) { return CVector3(2, 3, 5); });
    const struct {
        CXPoint origin;
        CXRect rect;
        std::vector<uint16_t> out;
    } cases[] = {
        {CXPoint(0, 0), CXRect(0, 0, 4, 2), {200, 300, 200, 300, 300, 500, 300, 500}},
        {CXPoint(1, 0), CXRect(0, 0, 4, 2), {300, 200, 300, 200, 500, 300, 500, 300}},
        {CXPoint(0, 0), CXRect(1, 1, 5, 3), {500, 300, 500, 300, 300, 200, 300, 200}},
    };
    for (const auto& c : cases) {
        auto layers = LeftHalf(8, 4, kAdjustmentTemp, 0.001);
        layers->GetLayer(0)->SetMaskImage(std::vector<uint16_t>(32, 65535));
        CFilterContext context(8, 4, 8, 4, c.origin, layers, 65535);
        auto image = Image(4, 2, 1, std::vector<uint16_t>(8, 100));
        CWhiteBalanceFilter balance(0, 0, 5000, 0, 0, 4.0, false, CVector3(1, 1, 1));
        ASSERT_TRUE(balance.FilterResult(*image, c.rect, &context));
        EXPECT_EQ(std::vector<uint16_t>(image->fData, image->fData + 8), c.out) << c.origin.x << " " << c.rect.left;
    }
}

// Both stages through the stage table, with the chain builders' arguments: the main chain's
// white balance and the mask chain's (gains 1, not relative).
TEST(GradationFilter, MadeThroughTheStageTable)
{
    RegisterToneStages();
    const std::vector<uint16_t> ramp = Ramp();
    CStageArgs gradationArgs;
    for (int i = 0; i < 9; ++i)
        gradationArgs.Add("table" + std::to_string(i + 1), static_cast<const void*>(ramp.data()));
    gradationArgs.Add("points", int32_t(2)).Add("newCurves", true);
    std::shared_ptr<CImageFilter> gradation = MakeStage("CGradationFilter", gradationArgs);
    ASSERT_NE(dynamic_cast<CGradationFilter*>(gradation.get()), nullptr);
    EXPECT_EQ(gradation->GetName(), "gradation");
    EXPECT_DOUBLE_EQ(gradation->GetWeight(), 0.15);
    auto image = Image(1, 1, 3, {400, 800, 1200});
    ASSERT_TRUE(gradation->FilterResult(*image, CXRect(0, 0, 1, 1), nullptr));
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(image->fData[c], 100 * (c + 1), 1);

    CStageArgs main;
    main.Add("sensorType", int32_t(3)).Add("colorVariant", int32_t(1)).Add("temperature", int32_t(5200));
    main.Add("tint", int32_t(10)).Add("exposure", 4.5).Add("hrActive", true).Add("balance", false);
    main.Add("gains", CVector3(2, 1, 3));
    std::shared_ptr<CImageFilter> balance = MakeStage("CWhiteBalanceFilter", main);
    ASSERT_NE(balance, nullptr);
    EXPECT_EQ(balance->GetName(), "whitebalance");
    EXPECT_DOUBLE_EQ(balance->GetGainFactor(), 1.0);
    image = Image(1, 1, 3, {100, 100, 100});
    ASSERT_TRUE(balance->FilterResult(*image, CXRect(0, 0, 1, 1), nullptr));
    EXPECT_EQ(std::vector<uint16_t>(image->fData, image->fData + 3), (std::vector<uint16_t>{200, 100, 300}));

    CStageArgs mask;
    mask.Add("sensorType", int32_t(3)).Add("colorVariant", int32_t(1)).Add("backCode", int32_t(9));
    mask.Add("temperature", int32_t(5200)).Add("tint", int32_t(10)).Add("hrActive", false);
    balance = MakeStage("CWhiteBalanceFilter", mask);
    ASSERT_NE(balance, nullptr);
    EXPECT_DOUBLE_EQ(balance->GetGainFactor(), 4.0);
    image = Image(1, 1, 3, {400, 800, 1200});
    ASSERT_TRUE(balance->FilterResult(*image, CXRect(0, 0, 1, 1), nullptr));
    EXPECT_EQ(std::vector<uint16_t>(image->fData, image->fData + 3), (std::vector<uint16_t>{100, 200, 300}));
    ClearStageConstructors();
}
