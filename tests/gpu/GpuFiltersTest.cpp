// The GPU filter classes: the gradation filter's tables and its agreement with the CPU
// gradation stage, the display filters' passes, every kernel on pocl against its twin, the
// kernel lists and registration by name.
#include "processing/gpu/CIContext.h"
#include "processing/gpu/CIImagePrivate.h"
#include "processing/gpu/ColorCorrectionAllFilter.h"
#include "processing/gpu/ColorCorrectionFilters.h"
#include "processing/gpu/DisplayFilters.h"
#include "processing/gpu/FilterFamily.h"
#include "processing/gpu/GradationFilter.h"
#include "processing/gpu/MetalDevice.h"
#include "processing/gpu/NoiseFilters.h"

#include "core/image/BufferedImage.h"
#include "core/records/ImageCorrection.h"
#include "processing/tone/Curve.h"
#include "processing/tone/GradationFilter.h"

#include "GpuRenderSupport.h"
#include "GpuTestSupport.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>

using namespace cimg;

namespace {

using gputest::FloatImage;
using gputest::RandomRgba;
using gputest::Render;

// The largest 14-bit level, 2^14 - 1. Table entries are divided by it when they become texels, and
// rendered samples are multiplied by it when they are compared with the CPU stage.
constexpr float kTop = 16383.0f;

// A colour chart of 16-bit samples: the 24 patches of the common colour checker (8-bit sRGB
// codes taken as levels) in 6 x 4 patches of 12 x 10 pixels, each with a fine ramp across it
// so that many table entries are read.
constexpr uint32_t kChartW = 72, kChartH = 40;
std::vector<uint16_t> ChartRgb16()
{
    static const uint8_t patches[24][3] = {
        {115, 82, 68},   {194, 150, 130}, {98, 122, 157},  {87, 108, 67},   {133, 128, 177}, {103, 189, 170},
        {214, 126, 44},  {80, 91, 166},   {193, 90, 99},   {94, 60, 108},   {157, 188, 64},  {224, 163, 46},
        {56, 61, 150},   {70, 148, 73},   {175, 54, 60},   {231, 199, 31},  {187, 86, 149},  {8, 133, 161},
        {243, 243, 242}, {200, 200, 200}, {160, 160, 160}, {122, 122, 121}, {85, 85, 85},    {52, 52, 52}};
    std::vector<uint16_t> rgb(size_t{kChartW} * kChartH * 3);
    for (uint32_t y = 0; y < kChartH; ++y)
        for (uint32_t x = 0; x < kChartW; ++x) {
            // Integer division picks the patch: x = 30 and y = 25 give row 2 and column 2, so
            // index 2 * 6 + 2 = 14. The chart's 72 x 40 pixels hold exactly 6 x 4 patches, which
            // keeps the index within 0..23.
            const uint8_t* p = patches[(y / 10) * 6 + x / 12];
            for (size_t c = 0; c < 3; ++c) {
                // 257 maps an 8-bit code to 16 bits, as 255 * 257 = 65535. The ramp adds up to 11
                // * 37 + 9 * 113 = 1424 and then loses 300, so a patch spans offsets from -300 to
                // 1124. The sum is signed so that the clamp can catch a value below zero.
                const int32_t v = p[c] * 257 + int32_t((x % 12) * 37 + (y % 10) * 113) - 300;
                rgb[(size_t{y} * kChartW + x) * 3 + c] = uint16_t(std::clamp(v, 0, 65535));
            }
        }
    return rgb;
}

// Three 14-bit tables a kind, different per channel.
struct sTables {
    std::vector<uint16_t> t[3];
    // These point into t, in the form the table functions take. They hold only for this object: a
    // copy would get its own vectors but still point at those of the original.
    const uint16_t* p[3];
    explicit sTables(const std::function<double(double x, int c)>& f)
    {
        for (int c = 0; c < 3; ++c) {
            t[c].resize(16384);
            // The curve works on 0..1 and is clamped before it is rounded, so a function may
            // overshoot without wrapping around in 16 bits. A value of 0.5 gives lround(8191.5) =
            // 8192.
            for (int k = 0; k < 16384; ++k)
                t[c][size_t(k)] = uint16_t(std::lround(std::clamp(f(k / 16383.0, c), 0.0, 1.0) * 16383.0));
            p[c] = t[c].data();
        }
    }
};

// SetUp runs for each test, so a lookup by name does not depend on which test ran first, and the
// filters are registered again and again within one process.
class GpuFilters : public testing::Test {
protected:
    void SetUp() override
    {
        lgtest::UseCpuOpenCL();
        ASSERT_TRUE(MetalDevice::isSupported());
        RegisterGpuFilters();
    }
};

}  // namespace

TEST_F(GpuFilters, UpdateSetsTheTablesAndTheContrastForm)
{
    RegisterToneCurves();
    struct sCase {
        // Both tool versions take the same path through the checks and differ in the contrast form
        // alone: version 2 must switch the luma contrast off and version 3 must switch it on.
        int32_t version;
        double luma;
    } cases[] = {{2, 0.0}, {3, 1.0}};
    for (const auto& c : cases) {
        CImageCorrection correction;
        correction.ExpToolVersion = c.version;
        GradationFilter filter;
        std::vector<uint16_t> film(65536);
        // A falling table gives each of the 65536 entries its own value, so a sample read back
        // later tells exactly which entry it came from.
        for (size_t i = 0; i < film.size(); ++i)
            film[i] = uint16_t(65535 - i);
        EXPECT_TRUE(GradationFilter::updateGradationFilter(filter, correction, film.data(), nullptr));
        // valueAs gives a pointer, null when the key is absent or holds another kind of value. It
        // is tested with an ASSERT first because the next line dereferences it.
        ASSERT_NE(filter.valueAs<double>("inputUseLumaContrast"), nullptr);
        EXPECT_EQ(*filter.valueAs<double>("inputUseLumaContrast"), c.luma) << c.version;
        // Without a film-curve filter no film curve, table or not.
        EXPECT_EQ(filter.valueAs<Image>("inputFilmCurve"), nullptr);
        for (const char* key : {"inputGradation", "inputContrastCurve", "inputUserCurve"})
            ASSERT_NE(filter.valueAs<Image>(key), nullptr) << key;
        // The gradation image holds the correction's channel-1 table in red.
        const uint16_t* table = correction.GetGradationLUT(1);
        ASSERT_NE(table, nullptr);
        std::vector<float> px = Render(*filter.valueAs<Image>("inputGradation"), {0, 0, 512, 32}, false);
        for (size_t k : {size_t(0), size_t(777), size_t(16383)}) {
            // Entries fill the image from the bottom row up, while rendered rows start at the top.
            // Entry 777 is in table row 1, column 777 - 512 = 265, and so in rendered row 30.
            const size_t row = 31 - k / 512, col = k % 512;
            EXPECT_EQ(px[(row * 512 + col) * 4], float(table[k]) / kTop) << k;
        }

        // With a film-curve filter both get the film curve and the other loses its gradation.
        GradationFilter filmFilter;
        // The second filter is given a gradation beforehand, so that finding none after the update
        // shows it was taken away and not merely never set.
        filmFilter.setValue("inputGradation", *filter.valueAs<Image>("inputGradation"));
        GradationFilter::updateGradationFilter(filter, correction, film.data(), &filmFilter);
        ASSERT_NE(filter.valueAs<Image>("inputFilmCurve"), nullptr);
        // Both filters must share one film-curve image, not two images with equal texels.
        EXPECT_TRUE(filter.valueAs<Image>("inputFilmCurve")->isSameAs(*filmFilter.valueAs<Image>("inputFilmCurve")));
        EXPECT_EQ(filmFilter.valueAs<Image>("inputGradation"), nullptr);
        std::vector<float> f = Render(*filter.valueAs<Image>("inputFilmCurve"), {0, 0, 512, 32}, false);
        // The 65536 film entries are thinned to the 16384 texels of the same 512 x 32 layout by
        // taking every fourth one. Texel 1 therefore holds 65535 - 4, scaled by 65535 and not by
        // the 14-bit top. Component 2 is read to show that blue carries the curve as well.
        EXPECT_EQ(f[(31 * 512 + 1) * 4 + 2], float(65535 - 4) / 65535.0f);  // entry 1 is table entry 4
        // Without the table the film-curve filter still loses its gradation.
        filmFilter.setValue("inputGradation", *filter.valueAs<Image>("inputGradation"));
        GradationFilter::updateGradationFilter(filter, correction, nullptr, &filmFilter);
        EXPECT_EQ(filter.valueAs<Image>("inputFilmCurve"), nullptr);
        EXPECT_EQ(filmFilter.valueAs<Image>("inputGradation"), nullptr);
    }
}

TEST_F(GpuFilters, CurveTableImageLayout)
{
    sTables identity([](double x, int) { return x; });
    Image table = GradationFilter::CurveTableImage(identity.p);
    EXPECT_EQ(table.extent(), (Rect{0, 0, 512, 32}));
    std::vector<float> px = Render(table, {0, 0, 512, 32}, false);
    // The size is 512 * 32 texels of four 4-byte floats, so one texel for each of the 16384 table
    // entries.
    EXPECT_EQ(px.size() * sizeof(float), 262144u);
    // Rendered rows come top row first: entry k sits at column k mod 512, row k div 512 from
    // the bottom.
    for (size_t k : {size_t(0), size_t(511), size_t(512), size_t(9000), size_t(16383)}) {
        // For entry 9000 this gives 9000 / 512 = 17, so rendered row 14, and column 9000 - 8704 =
        // 296. Entries 511 and 512 are listed because the table changes rows between them.
        const size_t row = 31 - k / 512, col = k % 512;
        EXPECT_FLOAT_EQ(px[(row * 512 + col) * 4], float(k) / kTop) << k;
        EXPECT_EQ(px[(row * 512 + col) * 4 + 3], 1.0f) << k;
    }
    EXPECT_EQ(px[(0 * 512 + 511) * 4], 1.0f);  // 16383 is the top-right texel
    // One missing channel is enough to refuse the whole table; an image with two valid channels
    // would give wrong colours in the third.
    const uint16_t* partial[3] = {identity.p[0], nullptr, identity.p[2]};
    EXPECT_TRUE(GradationFilter::CurveTableImage(partial).isEmpty());
}

TEST_F(GpuFilters, GradationWithoutTablesIsItsInputAndBadTablesAreRefused)
{
    Image input = FloatImage(RandomRgba(8, 6, 1), 8, 6);
    GradationFilter filter;
    filter.setValue("inputImage", input);
    EXPECT_TRUE(filter.outputImage().isSameAs(input));
    // Tables of the wrong kind read as absent.
    filter.setValue("inputGradation", 1.0);
    filter.setValue("inputFilmCurve", std::string("table"));
    EXPECT_TRUE(filter.outputImage().isSameAs(input));
    // A table image of another size is no table.
    filter.setValue("inputGradation", FloatImage(RandomRgba(16, 16, 2), 16, 16));
    EXPECT_TRUE(filter.outputImage().isSameAs(input));
    // A wrong size is reported in the log, as the caller did supply a table; the output alone
    // would look the same as with none.
    EXPECT_TRUE(lgtest::LogContains("not a 512x32 table"));
    // No input, no image.
    GradationFilter empty;
    EXPECT_TRUE(empty.outputImage().isEmpty());
}

TEST_F(GpuFilters, HiddenKernelListGivesNoImageAndIsTriedAgain)
{
    lgtest::TempFolder folder;
    // The new folder holds no kernel list, so filters made from here on cannot find their kernels.
    // The setting is static, which means it applies to every filter in the process and has to be
    // put back below.
    Filter::setKernelFolder(folder.Path());
    // The number of log lines is noted before the filters fail. The comparison further down proves
    // that a hidden list leaves the output empty without a message.
    const size_t lines = gDebugManager->GetLogLines().size();
    sTables identity([](double x, int) { return x; });
    Image input = FloatImage(RandomRgba(4, 4, 3), 4, 4);
    auto configure = [&](Filter& f) {
        f.setValue("inputImage", input);
        f.setValue("inputGradation", GradationFilter::CurveTableImage(identity.p));
    };
    GradationFilter blind;
    configure(blind);
    EXPECT_TRUE(blind.outputImage().isEmpty());
    GrayscaleFilter grey;
    grey.setValue("inputImage", input);
    grey.setValue("inputGrayFactor", Vec4{0.3f, 0.59f, 0.11f, 0});
    EXPECT_TRUE(grey.outputImage().isEmpty());
    EXPECT_EQ(gDebugManager->GetLogLines().size(), lines) << lgtest::LogText();
    // The checks above are EXPECTs, which let the test go on after a failure. The folder is
    // therefore put back in that case too, and later tests find their kernels.
    Filter::setKernelFolder("");
    // A new filter must find its kernels again: the failure a moment ago may not be remembered for
    // the class or the process.
    GradationFilter seeing;
    configure(seeing);
    EXPECT_FALSE(seeing.outputImage().isEmpty());
}

TEST_F(GpuFilters, EveryNameIsFoundAfterStartUp)
{
    struct sCase {
        const char* name;
        const char* display;
    } cases[] = {{"Grayscale", "Varnelholm Grayscale Filter"},
                 {"VNWarning", "Varnelholm Warning Filter"},
                 {"VNAlphaFilter", "Varnelholm Alpha Filter"},
                 {"VNColorCorrection", "Varnelholm Color Correction"},
                 {"CustomWhite", "Varnelholm Custom White"},
                 {"VNGainMap", "Varnelholm Gain Map"},
                 {"BayerNoiseFilter", "Varnelholm Noise Filter"},
                 {"RgbNoiseFilter", "Varnelholm Rgb Noise Filter"},
                 {"GradationFilter", ""},
                 {"ColorCorrectionAllFilter", ""},
                 {"SelectiveColorFilter", ""}};
    for (const auto& c : cases) {
        EXPECT_NE(FilterRegistry::filterWithName(c.name), nullptr) << c.name;
        // An empty display name is the expected answer for the last three filters. They are
        // registered, as the line before shows, but carry no name for display.
        EXPECT_EQ(FilterRegistry::displayName(c.name), c.display) << c.name;
    }
    EXPECT_EQ(FilterRegistry::categories("Grayscale"), GpuFilterCategories());
    EXPECT_EQ(GpuFilterCategories().front(), "CICategoryColorAdjustment");
    EXPECT_NE(dynamic_cast<GrayscaleFilter*>(FilterRegistry::filterWithName("Grayscale").get()), nullptr);
}

// The GPU gradation on the chart equals the CPU stage within one 14-bit level, on pocl and
// on the twins.
TEST_F(GpuFilters, GradationAgreesWithTheCpuStage)
{
    // The exponent changes with the channel, 1 / 1.8, 1 / 2.0 and 1 / 2.2, and the two other sets
    // vary in the same way. Equal tables would hide a mix-up of channels.
    sTables gradation([](double x, int c) { return std::pow(x, 1.0 / (1.8 + 0.2 * c)); });
    // An S-shaped curve: a straight line mixed with half a cosine wave. At x = 1 it reaches 0.6 +
    // 0.4 - 0.05 * c, so the channels end at 1, 0.95 and 0.9 and the clamp in sTables is not
    // needed.
    sTables contrast([](double x, int c) { return 0.6 * x + (0.4 - 0.05 * c) * (0.5 - 0.5 * std::cos(M_PI * x)); });
    sTables user([](double x, int c) { return std::pow(x, 0.85 + 0.05 * c); });
    sTables identity([](double x, int) { return x; });
    const std::vector<uint16_t> chart = ChartRgb16();
    std::vector<float> rgba(size_t{kChartW} * kChartH * 4, 1.0f);
    for (size_t i = 0; i < size_t{kChartW} * kChartH; ++i)
        for (size_t c = 0; c < 3; ++c)
            rgba[i * 4 + c] = float(chart[i * 3 + c]) / 65535.0f;
    const Image input = FloatImage(rgba, kChartW, kChartH);

    struct sCase {
        const char* name;
        bool keepHue;
    } cases[] = {{"no hue keeping", false}, {"hue keeping", true}};
    for (const auto& c : cases) {
        // CPU: the user curve counts with three points; without hue keeping it is left out.
        CBufferedImage cpu(kChartW, kChartH, 3);
        std::copy(chart.begin(), chart.end(), cpu.fData);
        const sTables& userTables = c.keepHue ? user : identity;
        // Without hue keeping the CPU stage gets 0 user points and leaves the curve out. The GPU
        // filter has no point count, so it gets the identity table instead, which has the same
        // effect.
        CGradationFilter stage(gradation.p, contrast.p, userTables.p, c.keepHue ? 3 : 0, c.keepHue);
        ASSERT_TRUE(stage.FilterResult(cpu, CXRect(0, 0, kChartW, kChartH), nullptr));

        GradationFilter filter;
        filter.setValue("inputImage", input);
        filter.setValue("inputGradation", GradationFilter::CurveTableImage(gradation.p));
        filter.setValue("inputContrastCurve", GradationFilter::CurveTableImage(contrast.p));
        filter.setValue("inputUserCurve", GradationFilter::CurveTableImage(userTables.p));
        filter.setValue("inputUseLumaContrast", c.keepHue ? 1.0 : 0.0);
        const Image out = filter.outputImage();
        // The recipe is built once and rendered on both paths. The flag is compared with the
        // request in both directions, so a CPU run that quietly used the device would fail as
        // well.
        for (bool gpu : {true, false}) {
            bool usedGpu = false;
            std::vector<float> px = Render(out, {0, 0, kChartW, kChartH}, gpu, &usedGpu);
            EXPECT_EQ(usedGpu, gpu) << c.name;
            float worst = 0;
            for (uint32_t y = 0; y < kChartH; ++y)
                for (uint32_t x = 0; x < kChartW; ++x)
                    for (size_t ch = 0; ch < 3; ++ch) {
                        // Rendered rows are top first, like the CPU buffer.
                        const float g = px[(size_t{y} * kChartW + x) * 4 + ch] * kTop;
                        // FilterResult has overwritten the buffer that held the 16-bit chart. Its
                        // samples are now on the 14-bit scale, which is why the rendered value is
                        // multiplied by kTop and not by 65535.
                        const float e = cpu.fData[(size_t{y} * kChartW + x) * 3 + ch];
                        worst = std::max(worst, std::fabs(g - e));
                    }
            EXPECT_LE(worst, 1.0f) << c.name << (gpu ? " on pocl" : " on the twins");
        }
    }
}

TEST_F(GpuFilters, MissingContrastOrUserTableActsAsIdentity)
{
    sTables gradation([](double x, int c) { return std::pow(x, 1.0 / (2.0 + 0.1 * c)); });
    sTables identity([](double x, int) { return x; });
    const Image input = FloatImage(RandomRgba(16, 8, 4), 16, 8);
    auto render = [&](bool withTables) {
        GradationFilter filter;
        filter.setValue("inputImage", input);
        filter.setValue("inputGradation", GradationFilter::CurveTableImage(gradation.p));
        if (withTables) {
            filter.setValue("inputContrastCurve", GradationFilter::CurveTableImage(identity.p));
            filter.setValue("inputUserCurve", GradationFilter::CurveTableImage(identity.p));
        }
        return Render(filter.outputImage(), {0, 0, 16, 8}, false);
    };
    // The vectors are compared for equality, so an absent table must give the very same floats as
    // an identity table. A lookup that is only close to the identity would not pass.
    EXPECT_EQ(render(false), render(true));
}

TEST_F(GpuFilters, GreyIsTheWeightedSum)
{
    std::vector<float> px = RandomRgba(6, 4, 5);
    GrayscaleFilter filter;
    filter.setValue("inputImage", FloatImage(px, 6, 4));
    filter.setValue("inputGrayFactor", Vec4{0.3f, 0.59f, 0.11f, 0.0f});
    for (bool gpu : {true, false}) {
        std::vector<float> out = Render(filter.outputImage(), {0, 0, 6, 4}, gpu);
        for (size_t i = 0; i < 24; ++i) {
            // The expected value is computed in float with the kernel's weights, and the small
            // tolerance covers a different order of rounding on the device. The weights sum to 1,
            // so white stays white.
            const float grey = px[i * 4] * 0.3f + px[i * 4 + 1] * 0.59f + px[i * 4 + 2] * 0.11f;
            for (size_t c = 0; c < 3; ++c)
                ASSERT_NEAR(out[i * 4 + c], grey, 1e-6) << i;
            ASSERT_EQ(out[i * 4 + 3], 1.0f);
        }
    }
    // A factor of the wrong kind: no image.
    filter.setValue("inputGrayFactor", 0.5);
    EXPECT_TRUE(filter.outputImage().isEmpty());
}

TEST_F(GpuFilters, AlphaBecomesOneWithTheColoursKept)
{
    std::vector<float> px = RandomRgba(5, 3, 6, 0.5f);
    for (size_t i = 0; i < px.size(); ++i)
        if (i % 4 != 3)
            px[i] *= 0.5f;  // premultiplied
    AlphaFilter filter;
    filter.setValue("inputImage", FloatImage(px, 5, 3));
    for (bool gpu : {true, false}) {
        std::vector<float> out = Render(filter.outputImage(), {0, 0, 5, 3}, gpu);
        // The colours must come back exactly as given, not divided by the old alpha. A pixel with
        // colour 0.2 and alpha 0.5 becomes 0.2 with alpha 1, and not 0.4.
        for (size_t i = 0; i < px.size(); ++i)
            ASSERT_EQ(out[i], i % 4 == 3 ? 1.0f : px[i]) << i;
    }
}

TEST_F(GpuFilters, WarningMarksBothEndsOnTheLargestChannel)
{
    // Three pixels, one for each outcome. The largest channel of the first is 0.05, under 0.1, so
    // it turns blue. The second has 0.96 in blue alone, above 0.95, and turns red although its red
    // and green are in range. The third peaks at 0.5 and keeps its colours.
    const std::vector<float> px = {0.05f, 0.02f, 0.01f, 1, 0.5f, 0.2f, 0.96f, 1, 0.3f, 0.4f, 0.5f, 1};
    WarningFilter filter;
    filter.setValue("inputImage", FloatImage(px, 3, 1));
    filter.setValue("inputLowLevel", 0.1);
    filter.setValue("inputHighLevel", 0.95);
    filter.setValue("inputLowColor", Vec4{0, 0, 1, 1});
    filter.setValue("inputHighColor", Vec4{1, 0, 0, 1});
    const std::vector<float> expected = {0, 0, 1, 1, 1, 0, 0, 1, 0.3f, 0.4f, 0.5f, 1};
    for (bool gpu : {true, false})
        EXPECT_EQ(Render(filter.outputImage(), {0, 0, 3, 1}, gpu), expected);
}

// The selective-colour recipe: with a local map the global factor goes to the local pass and
// 1.0 to the table pass; without one the table pass alone gets the factor. The output never
// reaches past the input.
TEST_F(GpuFilters, SelectiveColorPassesAndExtent)
{
    sTables identity([](double x, int) { return x; });
    const Image input = FloatImage(RandomRgba(12, 10, 7), 12, 10);
    // The map is smaller than the input, has other proportions and is moved away from the origin.
    // The filter has to fit it to the input by its extent, which the check on the extent in the
    // loop confirms.
    const Image map = FloatImage(RandomRgba(3, 5, 8), 3, 5).imageByApplyingTransform(
        AffineTransform::Translation(-7, 4));
    struct sCase {
        const char* name;
        bool withMap;
    } cases[] = {{"without a map", false}, {"with a map", true}};
    for (const auto& c : cases) {
        SelectiveColorFilter filter;
        filter.setValue("inputImage", input);
        filter.setValue("inputHSLGradation", GradationFilter::CurveTableImage(identity.p));
        filter.setValue("inputVibrancy", 0.2);
        filter.setValue("inputSaturationFactor", 1.4);
        filter.setValue("inputLocalSaturation", 0.5);
        if (c.withMap)
            filter.setValue("inputLocalSatMap", map);
        const Image out = filter.outputImage();
        EXPECT_EQ(out.extent(), input.extent()) << c.name;
        // The crop's input is the table pass.
        const sNode& crop = *out.node();
        ASSERT_TRUE(crop.input) << c.name;
        const sNode& table = *crop.input;
        ASSERT_EQ(table.kind, sNode::kKernel) << c.name;
        EXPECT_EQ(table.kernel->name(), "lgSelectiveColor") << c.name;
        // The factor of 1.4 may act in one pass only. Applied in both it would come to 1.4 * 1.4 =
        // 1.96, so the table pass gets 1 whenever the local pass has already used it.
        EXPECT_EQ(std::get<float>(table.args[2]), c.withMap ? 1.0f : 1.4f) << c.name;
        const sNode& before = *std::get<Sampler>(table.args[0]).image().node();
        if (c.withMap) {
            ASSERT_EQ(before.kind, sNode::kKernel);
            EXPECT_EQ(before.kernel->name(), "lgSelectiveColorLocal");
            EXPECT_EQ(std::get<float>(before.args[2]), 1.4f);
            EXPECT_EQ(std::get<float>(before.args[3]), 0.5f);
            // The placed map covers the input exactly.
            EXPECT_EQ(std::get<Sampler>(before.args[1]).image().extent(), input.extent());
        } else {
            EXPECT_TRUE(std::get<Sampler>(table.args[0]).image().isSameAs(input));
        }
    }
}

// Every kernel on pocl against its twin on random inputs.
namespace {

// The recipe with every kernel's row twin left out: the renderer runs the per-pixel twins.
Image WithPixelTwins(const Image& image)
{
    const sNode& node = *image.node();
    // The recursion ends at the first node that is no kernel. Bitmaps and crops are returned as
    // they are, along with whatever lies under them.
    if (node.kind != sNode::kKernel)
        return image;
    // Nodes are shared between images, so the change is made on a copy. The original recipe must
    // keep its row twin, as the test renders both and compares them.
    auto copy = std::make_shared<sNode>(node);
    const std::string& name = node.kernel->name();
    // The new kernel takes over the name and the per-pixel twin and gets a source that is just a
    // frame. That is enough here because both recipes are rendered on the CPU, and the check below
    // confirms that no row twin came along.
    copy->kernel = Kernel::make(name, "__kernel void " + name + "(LG_KERNEL_ARGS) { LG_PIXEL }", node.kernel->twin());
    EXPECT_TRUE(copy->kernel && !copy->kernel->rowTwin());
    // Images further up the chain are rewritten through their samplers, each with its filter mode
    // kept, since a change from nearest to linear would alter the result. The other arguments stay
    // as they were copied.
    for (Argument& arg : copy->args)
        if (const Sampler* s = std::get_if<Sampler>(&arg))
            arg = Sampler(WithPixelTwins(s->image()), s->filter());
    return Image(copy);
}

}  // namespace

// The row twins against the per-pixel twins, bit for bit: colours past 0..1, tables read
// directly and through a sampler, regions with odd widths that run past the extent.
TEST_F(GpuFilters, GradationRowTwinsEqualThePixelTwins)
{
    const uint32_t w = 37, h = 9;
    std::vector<float> rgba = RandomRgba(w, h, 31);
    const float odd[] = {-0.25f, -0.0f, 0.0f, 1.0f, 1.5f, 1e30f, -1e30f, 0.99999f, 2.0e-6f};
    // The 27 steps place three values in every fifth pixel. The value index is i + i / 3 modulo 9,
    // so red takes steps of four through the list: 0, 4, 8, 3 and so on. Four and nine share no
    // factor, so each channel meets all nine values; with i alone red would see just three of
    // them.
    for (size_t i = 0; i < std::size(odd) * 3; ++i)
        rgba[(i / 3) * 4 * 5 + i % 3] = odd[(i + i / 3) % std::size(odd)];
    const Image input = FloatImage(rgba, w, h);
    sTables gradation([](double x, int c) { return std::pow(x, 1.0 / (1.6 + 0.3 * c)); });
    sTables curve([](double x, int c) { return 0.7 * x + (0.3 - 0.1 * c) * x * x; });
    std::vector<uint16_t> film(65536);
    for (size_t i = 0; i < film.size(); ++i)
        film[i] = uint16_t(std::lround(65535.0 * std::sqrt(i / 65535.0)));
    const Image table = GradationFilter::CurveTableImage(gradation.p);
    // The same texels, but not a bitmap: read through the sampler.
    const Image cropped = table.imageByCroppingToRect({0, 0, 512, 32});
    struct sCase {
        const char* name;
        bool film, throughSampler;
        double luma;
    } cases[] = {{"tables, hue kept", false, false, 1.0},
                 {"tables, plain", false, false, 0.0},
                 {"tables through a sampler", false, true, 1.0},
                 {"film curve and tables", true, false, 1.0}};
    // The regions are the whole image, one that runs past it on all sides, a single pixel, one
    // with two columns inside and three outside, and one wholly to the right of the input. Between
    // them they cover every way a row can start or end.
    const Rect regions[] = {{0, 0, w, h}, {-3, -2, w + 6, h + 3}, {5, 3, 1, 1}, {w - 2, 0, 5, 2}, {w + 1, 0, 3, 3}};
    for (const auto& c : cases) {
        GradationFilter filter;
        filter.setValue("inputImage", input);
        if (c.film)
            filter.setValue("inputFilmCurve", GradationFilter::FilmCurveTableImage(film.data()));
        filter.setValue("inputGradation", c.throughSampler ? cropped : table);
        filter.setValue("inputContrastCurve", GradationFilter::CurveTableImage(curve.p));
        filter.setValue("inputUserCurve", GradationFilter::CurveTableImage(c.throughSampler ? gradation.p : curve.p));
        filter.setValue("inputUseLumaContrast", c.luma);
        const Image rows = filter.outputImage();
        // Without a row twin at the top both recipes would run the same per-pixel code and agree
        // trivially.
        ASSERT_TRUE(rows.node()->kind == sNode::kKernel && rows.node()->kernel->rowTwin()) << c.name;
        const Image pixels = WithPixelTwins(rows);
        for (const Rect& r : regions) {
            const std::vector<float> a = Render(rows, r, false), b = Render(pixels, r, false);
            ASSERT_EQ(a.size(), b.size());
            // memcmp compares bits, which is stricter than comparing floats: it tells -0.0 from
            // 0.0, and it also accepts a NaN that both twins produce, where == would not.
            EXPECT_EQ(memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0)
                << c.name << " at " << r.x << "," << r.y << " " << r.width << "x" << r.height;
        }
    }
}

TEST_F(GpuFilters, EveryKernelOnPoclEqualsItsTwin)
{
    const uint32_t w = 40, h = 24;
    const Image input = FloatImage(RandomRgba(w, h, 9), w, h);
    sTables gradation([](double x, int c) { return std::pow(x, 1.0 / (1.6 + 0.3 * c)); });
    sTables curve([](double x, int c) { return 0.7 * x + (0.3 - 0.1 * c) * x * x; });
    // Each channel runs into the clamp in sTables over part of its range: the first above x = 0.9,
    // the second below 2 / 3 and the third above 0.5. The kernel thus reads flat stretches as well
    // as slopes.
    sTables hsl([](double x, int c) { return c == 0 ? x + 0.1 : c == 1 ? 1.2 - 0.3 * x : 0.9 + 0.2 * x; });
    std::vector<uint16_t> film(65536);
    for (size_t i = 0; i < film.size(); ++i)
        film[i] = uint16_t(std::lround(65535.0 * std::sqrt(i / 65535.0)));
    struct sCase {
        const char* name;
        // The filters are built inside the loop, one at a time, and the loop sets the common
        // input. A builder therefore sets only what makes its own case special.
        std::function<std::shared_ptr<Filter>()> make;
    } cases[] = {
        {"film curve",
         [&] {
             auto f = std::make_shared<GradationFilter>();
             f->setValue("inputFilmCurve", GradationFilter::FilmCurveTableImage(film.data()));
             return f;
         }},
        {"gradation tables",
         [&] {
             auto f = std::make_shared<GradationFilter>();
             f->setValue("inputGradation", GradationFilter::CurveTableImage(gradation.p));
             f->setValue("inputContrastCurve", GradationFilter::CurveTableImage(curve.p));
             f->setValue("inputUserCurve", GradationFilter::CurveTableImage(curve.p));
             f->setValue("inputUseLumaContrast", 1.0);
             return f;
         }},
        {"grey",
         [] {
             auto f = std::make_shared<GrayscaleFilter>();
             f->setValue("inputGrayFactor", Vec4{0.2f, 0.7f, 0.1f, 0});
             return f;
         }},
        {"warning",
         [] {
             auto f = std::make_shared<WarningFilter>();
             f->setValue("inputLowLevel", 0.3);
             f->setValue("inputHighLevel", 0.8);
             return f;
         }},
        {"selective colour",
         [&] {
             auto f = std::make_shared<SelectiveColorFilter>();
             f->setValue("inputHSLGradation", GradationFilter::CurveTableImage(hsl.p));
             f->setValue("inputVibrancy", 0.3);
             f->setValue("inputSaturationFactor", 0.8);
             f->setValue("inputLocalSatMap", FloatImage(RandomRgba(10, 6, 10), 10, 6));
             f->setValue("inputLocalSaturation", 0.7);
             return f;
         }},
        {"alpha", [] { return std::make_shared<AlphaFilter>(); }},
        {"whole colour correction",
         [] {
             auto f = std::make_shared<ColorCorrectionAllFilter>();
             // This builder captures nothing, so it makes its own tables under the same name; the
             // set outside the list is not visible here.
             sTables gradation([](double x, int c) { return std::pow(x, 1.0 / (1.5 + 0.2 * c)); });
             f->setValue("inputGradation", GradationFilter::CurveTableImage(gradation.p));
             f->setValue("gradationLocalEVMap", FloatImage(RandomRgba(6, 4, 20), 6, 4));
             f->setValue("inputLocalEVMap", FloatImage(RandomRgba(5, 5, 21), 5, 5));
             f->setValue("inputLocalEV", 0.4);
             f->setValue("inputEV", 0.3);
             f->setValue("hrTrunc", 0.7);
             f->setValue("hrMax", 1.2);
             f->setValue("inputLocalTempMap", FloatImage(RandomRgba(4, 4, 22), 4, 4));
             f->setValue("inputLocalTintMap", FloatImage(RandomRgba(4, 4, 23), 4, 4));
             // The 16 entries are four floats each, as RandomRgba makes them. The table is needed
             // for the temperature pass: without one the two local maps below and above would
             // change nothing, as the test of the passes shows.
             std::vector<float> table = RandomRgba(16, 1, 24);
             f->buildTempTable(table.data(), 16);
             f->setValue("inputTemp", 6.0);
             f->setValue("inputTint", 0.05);
             f->setValue("inputTempScale", 12.0);
             f->setValue("inputTintScale", 0.1);
             f->setValue("inputXYZColumn1", Vec4{0.8f, 0.1f, 0.1f, 0});
             f->setValue("inputXYZColumn2", Vec4{0.1f, 0.8f, 0.1f, 0});
             f->setValue("inputHRFactor", 0.8);
             f->setValue("inputGain", Vec4{1.1f, 1, 0.9f, 1});
             f->setValue("inputColorMap", FloatImage(RandomRgba(8, 8, 25, 0.0f), 8, 8));
             f->setValue("inputColumn1", Vec4{1.1f, -0.05f, 0, 0});
             f->setValue("inputOutColumn3", Vec4{0.05f, 0, 0.95f, 0});
             f->setValue("inputStartCbCr", Vec2{-0.5f, -0.5f});
             f->setValue("inputCbCrLimits", Vec2{8, 8});
             f->setValue("inputDivFactor", 8.0);
             f->setValue("inputDesatLimits", Vec2{0.6f, 0.9f});
             f->setValue("inputDesatParams", Vec4{0.5f, 0, 0, 0});
             return f;
         }},
        {"Bayer noise",
         [] {
             auto f = std::make_shared<BayerNoiseFilter>();
             f->setValue("inputGain", 65535.0);
             f->setValue("blackSd", 25.0);
             f->setValue("exposureTimeMs", 10.0);
             f->setValue("Sdfact", 300.0);
             return f;
         }},
        {"RGB noise, three passes and a merge",
         [] {
             auto f = std::make_shared<RgbNoiseFilter>();
             f->setValue("inputPixelWidth", 40.0);
             f->setValue("blackSd", 3000.0);
             f->setValue("blackOfs", 900.0);
             return f;
         }},
        {"RGB noise, five passes",
         [] {
             auto f = std::make_shared<RgbNoiseFilter>();
             f->setValue("inputPixelWidth", 40.0);
             f->setValue("inputBias", 2.0);
             f->setValue("inputGain", 4.0);
             f->setValue("blackSd", 3000.0);
             return f;
         }},
        {"RGB noise, seventeen passes",
         [] {
             auto f = std::make_shared<RgbNoiseFilter>();
             f->setValue("inputPixelWidth", 40.0);
             f->setValue("inputBias", 10.0);
             f->setValue("blackSd", 3000.0);
             return f;
         }},
        {"colour matrix",
         [] {
             auto f = std::make_shared<ColorCorrectionFilter>();
             f->setValue("inputColumn1", Vec4{0.9f, 0.1f, -0.05f, 0});
             f->setValue("inputColumn2", Vec4{0.2f, 0.7f, 0.1f, 0});
             f->setValue("inputColumn3", Vec4{-0.1f, 0.2f, 1.1f, 0});
             return f;
         }},
        {"custom white",
         [] {
             auto f = std::make_shared<CustomWhiteFilter>();
             std::vector<float> ref = RandomRgba(9, 7, 11);
             // The reference is lifted away from zero: 0 becomes 0.5 and 1 stays 1.
             for (float& v : ref)
                 v = 0.5f + v * 0.5f;
             f->setValue("customWhiteImage", FloatImage(ref, 9, 7));
             f->setValue("ofsCwRU60", Vec2{1.5f, -2.0f});
             return f;
         }},
        {"custom white, stitched",
         [] {
             auto f = std::make_shared<CustomWhiteFilter>();
             f->setValue("customWhiteImage", FloatImage(RandomRgba(9, 7, 12), 9, 7));
             // Version 200 selects the stitched kernel, so this case and the one before it cover
             // both forms of the filter. The four stitch positions stay inside the 9 x 7
             // reference.
             f->setValue("cwVersion", 200.0);
             f->setValue("scaleCwRU60", Vec2{0.9f, 1.1f});
             f->setValue("stitchPosX", Vec4{1, 2, 6, 7});
             f->setValue("stitchPosY", Vec4{1, 1.5f, 5, 5.5f});
             return f;
         }},
        {"gain map",
         [] {
             auto f = std::make_shared<GainMapFilter>();
             f->setValue("inputMap", FloatImage(RandomRgba(5, 4, 13), 5, 4));
             f->setValue("inputMapInfo", Vec2{7, 5});
             f->setValue("inputMaxDimension", 30.0);
             return f;
         }},
    };
    for (const auto& c : cases) {
        auto filter = c.make();
        filter->setValue("inputImage", input);
        const Image out = filter->outputImage();
        ASSERT_FALSE(out.isEmpty()) << c.name;
        bool usedGpu = false;
        // Both renders use the input's rectangle and not the output's own extent, so the two
        // vectors have the same length and pixel i is the same place in both.
        std::vector<float> onGpu = Render(out, {0, 0, w, h}, true, &usedGpu);
        EXPECT_TRUE(usedGpu) << c.name;
        std::vector<float> onCpu = Render(out, {0, 0, w, h}, false);
        for (size_t i = 0; i < onGpu.size(); ++i)
            ASSERT_NEAR(onGpu[i], onCpu[i], 1e-5) << c.name << " at " << i;
    }
}

// The custom-white reference placement, stitched form: the offset scales by the long side as
// the orientation shows it.
TEST_F(GpuFilters, CustomWhiteScaleAndOrigin)
{
    // A cropped constant gives an image of camera size without a bitmap of that size. The test
    // reads only the recipe and never renders it. The origin at (10, 20) shows whether the offset
    // is counted from the extent's corner.
    const Image input = Image::Constant({0.5f, 0.5f, 0.5f, 1}).imageByCroppingToRect({10, 20, 4478, 6000});
    const Image reference = Image::Constant({1, 1, 1, 1}).imageByCroppingToRect({0, 0, 301, 401});
    struct sCase {
        const char* name;
        double version, orientation;
        double originX, originY, scaleX, scaleY;
        const char* kernel;
    } cases[] = {
        {"stitched, turned", 200, 90, 10 + 100.0 * 6000 / 8956, 20 + 50.0 * 6000 / 8956, 300 * 0.5 / 4478, 400 * 2.0 / 6000,
         "lgCustomWhiteStitched"},
        {"stitched", 200, 0, 10 + 100.0 * 4478 / 8956, 20 + 50.0 * 4478 / 8956, 300 * 0.5 / 4478, 400 * 2.0 / 6000,
         "lgCustomWhiteStitched"},
        {"plain", 100, 90, 110, 70, 300.0 / 4478, 400.0 / 6000, "lgCustomWhite"},
    };
    for (const auto& c : cases) {
        CustomWhiteFilter filter;
        filter.setValue("inputImage", input);
        filter.setValue("customWhiteImage", reference);
        filter.setValue("cwVersion", c.version);
        filter.setValue("orientation", c.orientation);
        filter.setValue("ofsCwRU60", Vec2{100, 50});
        filter.setValue("scaleCwRU60", Vec2{0.5f, 2.0f});
        filter.setValue("stitchPosY", Vec4{1, 2, 3, 4});
        const Image out = filter.outputImage();
        ASSERT_EQ(out.node()->kind, sNode::kKernel) << c.name;
        EXPECT_EQ(out.node()->kernel->name(), c.kernel) << c.name;
        EXPECT_EQ(out.extent(), input.extent()) << c.name;
        const auto& args = out.node()->args;
        EXPECT_FLOAT_EQ(std::get<Vec2>(args[2]).x, float(c.scaleX)) << c.name;
        EXPECT_FLOAT_EQ(std::get<Vec2>(args[2]).y, float(c.scaleY)) << c.name;
        EXPECT_FLOAT_EQ(std::get<Vec2>(args[3]).x, float(c.originX)) << c.name;
        EXPECT_FLOAT_EQ(std::get<Vec2>(args[3]).y, float(c.originY)) << c.name;
        if (c.version == 200) {
            const Vec4 y = std::get<Vec4>(args[5]);
            // The positions are turned over as 401 - y, so 1, 2, 3 and 4 become 400, 399, 398 and
            // 397.
            EXPECT_EQ(y, (Vec4{400, 399, 398, 397})) << c.name;  // counted from the reference's top
        }
        // The reference is read anywhere, the image where asked.
        EXPECT_TRUE(out.node()->roi(1, {0, 0, 4, 4}).IsInfinite());
        EXPECT_EQ(out.node()->roi(0, {1, 2, 3, 4}), (Rect{1, 2, 3, 4}));
    }
}

TEST_F(GpuFilters, GainMapBiasAtLowResolutionOnly)
{
    struct sCase {
        const char* name;
        // The scale is the width over the largest dimension. 2000 / 8000 = 0.25 is still free of
        // the bias, while 1990 / 8000 = 0.24875 adds (0.5, -0.25) to (4, 6) and gives (4.5, 5.75).
        // A largest dimension of 0 counts as scale 1, so there is no bias, but a message.
        double width, maxDimension;
        Vec4 info;
        bool logged;
    } cases[] = {
        {"scale 0.25", 2000, 8000, {4, 6, 0, 0}, false},
        {"scale 0.24875", 1990, 8000, {4.5f, 5.75f, 0, 0}, false},
        {"no maximum dimension: 1", 1990, 0, {4, 6, 0, 0}, true},
    };
    for (const auto& c : cases) {
        GainMapFilter filter;
        const Rect extent{0, 0, c.width, 1500};
        filter.setValue("inputImage", Image::Constant({0.5f, 0.5f, 0.5f, 1}).imageByCroppingToRect(extent));
        const Image map = FloatImage(RandomRgba(4, 3, 14), 4, 3);
        filter.setValue("inputMap", map);
        filter.setValue("inputMapInfo", Vec2{4, 6});
        filter.setValue("inputLoresBias", Vec2{0.5f, -0.25f});
        filter.setValue("inputMaxDimension", c.maxDimension);
        const Image out = filter.outputImage();
        ASSERT_EQ(out.node()->kind, sNode::kKernel) << c.name;
        EXPECT_EQ(std::get<Vec4>(out.node()->args[1]), c.info) << c.name;
        EXPECT_EQ(filter.fullExtent(), extent);
        // A request for a single pixel still asks for the whole map.
        EXPECT_EQ(out.node()->roi(1, {0, 0, 1, 1}), map.extent()) << c.name;
        // The message is expected only in the last case. Placed earlier, that case would leave its
        // line in the log and break the cases after it that expect none.
        EXPECT_EQ(lgtest::LogContains("inputMaxDimension 0 is no size"), c.logged) << c.name;
    }
}

// Identity matrices, unit gains and a white reference leave a chart as it was.
TEST_F(GpuFilters, NeutralColourCorrectionsLeaveAChartUnchanged)
{
    const std::vector<uint16_t> chart = ChartRgb16();
    std::vector<float> rgba(size_t{kChartW} * kChartH * 4, 1.0f);
    for (size_t i = 0; i < size_t{kChartW} * kChartH; ++i)
        for (size_t c = 0; c < 3; ++c)
            rgba[i * 4 + c] = float(chart[i * 3 + c]) / 65535.0f;
    const Image input = FloatImage(rgba, kChartW, kChartH);
    const Image ones = FloatImage(std::vector<float>(8 * 8 * 4, 1.0f), 8, 8);
    ColorCorrectionFilter matrix;
    matrix.setValue("inputColumn1", Vec4{1, 0, 0, 0});
    matrix.setValue("inputColumn2", Vec4{0, 1, 0, 0});
    matrix.setValue("inputColumn3", Vec4{0, 0, 1, 0});
    GainMapFilter gains;
    gains.setValue("inputMap", ones);
    gains.setValue("inputMapInfo", Vec2{16, 16});
    // The largest dimension equals the chart's width, so the scale is 1 and no low-resolution bias
    // can enter.
    gains.setValue("inputMaxDimension", double(kChartW));
    CustomWhiteFilter white;
    white.setValue("customWhiteImage", ones);
    ColorCorrectionAllFilter all;
    all.setValue("inputColorMap", FloatImage(std::vector<float>(4 * 4 * 4, 0.0f), 4, 4));
    // The list points at the four filters above, which live to the end of the test. They share the
    // input and the comparison and differ only in the neutral settings made beforehand.
    Filter* filters[] = {&matrix, &gains, &white, &all};
    for (Filter* f : filters) {
        f->setValue("inputImage", input);
        // There is no tolerance, on the device either: a neutral setting has to give back the
        // exact floats. typeid names the filter's actual class, as the list itself only knows the
        // base.
        for (bool gpu : {true, false})
            EXPECT_EQ(Render(f->outputImage(), {0, 0, kChartW, kChartH}, gpu), rgba) << typeid(*f).name() << gpu;
    }
}

TEST_F(GpuFilters, BayerNoiseLevel)
{
    struct sCase {
        const char* name;
        double gain, blackSd, exposure;
        // The expected levels follow from 200 at full gain. Half the gain, 32767.5, halves it to
        // 100. An exposure of 100 ms divides it by ln 100 = 4.605, giving about 43.4, while 2 ms
        // divides by 1 although ln 2 is smaller. A deviation of 30 gives (20 - 2.398) * 10, about
        // 176.
        double level;
    } cases[] = {
        {"2 ms divides by 1", 65535, 0, 2, 200},
        {"100 ms divides by ln 100", 65535, 0, 100, 200 / std::log(100.0)},
        {"black deviation 20: F = 20", 32767.5, 20, 1, 100},
        {"black deviation 30: F = 20 - ln 11", 65535, 30, 1, (20 - std::log(11.0)) * 10},
    };
    const Image input = FloatImage(RandomRgba(8, 8, 15), 8, 8);
    for (const auto& c : cases) {
        BayerNoiseFilter filter;
        filter.setValue("inputImage", input);
        filter.setValue("inputGain", c.gain);
        filter.setValue("blackSd", c.blackSd);
        filter.setValue("exposureTimeMs", c.exposure);
        filter.setValue("Sdfact", 1.5);
        const Image out = filter.outputImage();
        ASSERT_EQ(out.node()->kind, sNode::kKernel) << c.name;
        const Vec4 noise = std::get<Vec4>(out.node()->args[1]);
        EXPECT_FLOAT_EQ(noise[0], float(c.level)) << c.name;
        EXPECT_EQ(noise[3], noise[0]) << c.name;
        EXPECT_EQ(std::get<float>(out.node()->args[2]), 1.5f) << c.name;
        // The pass reads 4 pixels beyond each side, so a request of 2 x 2 grows to 2 + 8 = 10.
        EXPECT_EQ(out.node()->roi(0, {0, 0, 2, 2}), (Rect{-4, -4, 10, 10})) << c.name;
    }
}

namespace {

// The passes of an RGB noise recipe, from the input on: kernel names in order.
std::vector<std::string> Passes(const Image& out, const Image& input)
{
    std::vector<std::string> names;
    const sNode* node = out.node().get();
    // The walk runs from the output to the input, so each name goes to the front of the list. It
    // ends at the source, at a node that is no kernel, or when a pass reads nothing but the source
    // and next stays null.
    while (node && node != input.node().get() && node->kind == sNode::kKernel) {
        names.insert(names.begin(), node->kernel->name());
        // The chain runs through the last image argument that is not the source.
        const sNode* next = nullptr;
        // A pass may read the source next to the result so far, so samplers over the source are
        // skipped. If several others remain, the last one is followed.
        for (const Argument& a : node->args)
            if (const Sampler* s = std::get_if<Sampler>(&a))
                if (s->image().node() != input.node())
                    next = s->image().node().get();
        // The merge joins three branches, which a walk along one chain cannot follow. The names of
        // the branch passes are put in front as a fixed list, and the walk ends there.
        if (node->kernel->name() == "lgRgbNoiseMerge") {
            names.insert(names.begin(), {"lgRgbNoiseAcross", "lgRgbNoiseDown", "lgRgbNoiseDiagonal"});
            break;
        }
        node = next;
    }
    return names;
}

}  // namespace

TEST_F(GpuFilters, RgbNoisePassesByBiasGainAndScale)
{
    const Image input = Image::Constant({0.2f, 0.3f, 0.4f, 1}).imageByCroppingToRect({0, 0, 300, 200});
    const std::vector<std::string> five(5, "lgRgbNoiseRows4"), seventeen(17, "lgRgbNoiseRows8");
    // The list comes in by value, so five and seventeen stay unchanged and can be used for several
    // cases.
    auto with = [](std::vector<std::string> v, std::initializer_list<const char*> tail) {
        v.insert(v.end(), tail.begin(), tail.end());
        return v;
    };
    struct sCase {
        const char* name;
        double bias, gain, scale, blackSd, offset;
        // The diameter is twice the reach plus one: 17 for a reach of 8, 9 for 4 and 5 for 2. It
        // decides the passes, seventeen or five row passes or the three directions with a merge.
        double diameter;  // 0: the input itself
        std::vector<std::string> passes;
    } cases[] = {
        {"early return", 0, 1, 0.1, 5, 0, 0, {}},
        {"scale 0.3", 0, 1, 0.3, 5, 0, 9, with(five, {"lgRgbNoiseFinish", "lgRgbNoiseOffset"})},
        {"bias 10, gain 0", 10, 0, 0.1, 5, 0, 17, with(seventeen, {"lgRgbNoiseFinish"})},
        {"bias -9, gain 40", -9, 40, 0.1, 5, 0, 9, with(five, {"lgRgbNoiseFinish"})},
        {"small, low bias, an offset", -3, 0, 0.1, 5, 100, 5,
         {"lgRgbNoiseAcross", "lgRgbNoiseDown", "lgRgbNoiseDiagonal", "lgRgbNoiseMerge", "lgRgbNoiseFinish",
          "lgRgbNoiseOffset"}},
    };
    for (const auto& c : cases) {
        RgbNoiseFilter filter;
        filter.setValue("inputImage", input);
        filter.setValue("inputBias", c.bias);
        filter.setValue("inputGain", c.gain);
        // The filter derives the scale from the input's longer side, 300, over this width, so the
        // wanted scale is turned into a width: 0.1 gives 3000 and 0.3 gives 1000.
        filter.setValue("inputPixelWidth", 300 / c.scale);
        filter.setValue("blackSd", c.blackSd);
        filter.setValue("blackOfs", c.offset);
        const Image out = filter.outputImage();
        if (c.diameter == 0) {
            EXPECT_TRUE(out.isSameAs(input)) << c.name;
            // outputImage writes kernDiameter as a side effect, so it has to be called before the
            // value is read. The early return writes 0.
            EXPECT_EQ(*filter.valueAs<double>("kernDiameter"), 0.0) << c.name;
            continue;
        }
        EXPECT_EQ(*filter.valueAs<double>("kernDiameter"), c.diameter) << c.name;
        EXPECT_EQ(Passes(out, input), c.passes) << c.name;
    }
}

TEST_F(GpuFilters, RgbNoiseRecipeKeepsItsOwnRegion)
{
    const Image input = Image::Constant({0.2f, 0.3f, 0.4f, 1}).imageByCroppingToRect({0, 0, 300, 200});
    RgbNoiseFilter filter;
    filter.setValue("inputImage", input);
    filter.setValue("inputPixelWidth", 3000.0);
    filter.setValue("blackSd", 5.0);
    filter.setValue("inputBias", 10.0);
    const Image wide = filter.outputImage();  // D = 8
    // The same filter object is set up again for a smaller reach while the first image is still
    // held. The checks at the end show that the first recipe has kept the reach it was built with.
    filter.setValue("inputBias", -3.0);
    filter.setValue("inputGain", 0.0);
    filter.setValue("blackOfs", 100.0);
    const Image narrow = filter.outputImage();  // D = 2
    EXPECT_EQ(*filter.valueAs<double>("kernDiameter"), 5.0);
    // The first recipe's noise passes still grow a request by 17.
    const sNode& finish = *wide.node();
    ASSERT_EQ(finish.kernel->name(), "lgRgbNoiseFinish");
    const sNode& lastRows = *std::get<Sampler>(finish.args[1]).image().node();
    ASSERT_EQ(lastRows.kernel->name(), "lgRgbNoiseRows8");
    // The request grows by 17 on each side, so 10 - 17 = -7 and 4 + 34 = 38. Both images the pass
    // reads, arguments 0 and 1, need the larger region.
    EXPECT_EQ(lastRows.roi(0, {10, 10, 4, 4}), (Rect{-7, -7, 38, 38}));
    EXPECT_EQ(lastRows.roi(1, {10, 10, 4, 4}), (Rect{-7, -7, 38, 38}));
    ASSERT_EQ(narrow.node()->kernel->name(), "lgRgbNoiseOffset");
}

TEST_F(GpuFilters, RgbNoiseBadPixelWidthCountsAsOne)
{
    RgbNoiseFilter filter;
    filter.setValue("inputImage", Image::Constant({0.2f, 0.3f, 0.4f, 1}).imageByCroppingToRect({0, 0, 30, 20}));
    // The width of -5 is replaced by 1, so the scale is 30 / 1 and the filter goes on to build its
    // passes. Used as given it would make a negative scale of -6.
    filter.setValue("inputPixelWidth", -5.0);
    const Image out = filter.outputImage();  // scale 30: no early return
    EXPECT_FALSE(out.isEmpty());
    EXPECT_TRUE(lgtest::LogContains("inputPixelWidth -5 is no width"));
}

// A flat grey with Poisson noise: the noise filter lowers the variance and keeps the mean.
TEST_F(GpuFilters, RgbNoiseSmoothsPoissonNoiseAndKeepsTheMean)
{
    const uint32_t w = 64, h = 64;
    std::mt19937 rng(16);
    // A Poisson variable's variance equals its mean, so the samples scatter by about 63 levels
    // around 4000. The generator's seed is fixed, so a given library draws the same picture on
    // each run.
    std::poisson_distribution<int> poisson(4000.0);
    std::vector<float> px(size_t{w} * h * 4, 1.0f);
    for (size_t i = 0; i < size_t{w} * h; ++i)
        for (size_t c = 0; c < 3; ++c)
            px[i * 4 + c] = float(poisson(rng)) / 65535.0f;
    const Image input = FloatImage(px, w, h).imageByClampingToExtent().imageByCroppingToRect({0, 0, w, h});
    auto stats = [&](const std::vector<float>& v, double& mean, double& var) {
        // The inner part, away from the edges.
        double sum = 0, sq = 0;
        size_t n = 0;
        // With the margin of 10 pixels 44 x 44 remain, 5808 samples over the three channels.
        for (uint32_t y = 10; y < h - 10; ++y)
            for (uint32_t x = 10; x < w - 10; ++x)
                for (size_t c = 0; c < 3; ++c) {
                    const double s = v[(size_t{y} * w + x) * 4 + c] * 65535.0;
                    sum += s;
                    sq += s * s;
                    ++n;
                }
        mean = sum / double(n);
        // The variance is the mean of the squares less the square of the mean. That is a small
        // difference of two numbers near 1.6e7, so the sums are kept in double; in float the
        // result would drown in rounding.
        var = sq / double(n) - mean * mean;
    };
    double mean0, var0;
    stats(px, mean0, var0);
    struct sCase {
        const char* name;
        double bias;
    } cases[] = {{"three passes", -5}, {"five passes", 2}, {"seventeen passes", 10}};
    for (const auto& c : cases) {
        RgbNoiseFilter filter;
        filter.setValue("inputImage", input);
        filter.setValue("inputPixelWidth", double(w));
        filter.setValue("inputBias", c.bias);
        filter.setValue("inputGain", 2.0);
        filter.setValue("blackSd", 150.0);
        for (bool gpu : {true, false}) {
            double mean, var;
            stats(Render(filter.outputImage(), {0, 0, w, h}, gpu), mean, var);
            // Less than half of the input's variance may remain, and the mean may move by 0.5
            // percent, about 20 levels. The second limit catches a filter that smooths well but
            // darkens or brightens the picture.
            EXPECT_LT(var, var0 / 2) << c.name << gpu;
            EXPECT_NEAR(mean, mean0, mean0 * 0.005) << c.name << gpu;
        }
    }
}

TEST_F(GpuFilters, ColorCorrectionAllPasses)
{
    const Image input = FloatImage(RandomRgba(8, 6, 30), 8, 6);
    const Image colorMap = FloatImage(std::vector<float>(4 * 4 * 4, 0.0f), 4, 4);
    auto base = [&](ColorCorrectionAllFilter& f) {
        f.setValue("inputImage", input);
        f.setValue("inputColorMap", colorMap);
        f.setValue("inputColumn1", Vec4{1, 0, 0, 0});
        f.setValue("inputOutColumn1", Vec4{1, 0, 0, 0});
    };
    // Argument 0 of each pass is the image made by the one before. The lambda returns the shared
    // pointer by value, so the node stays alive even when the image it was reached from was a
    // temporary, as in the loop below.
    auto before = [](const sNode& node) { return std::get<Sampler>(node.args[0]).image().node(); };
    {
        // Only the final vectors: exposure, then the final pass.
        ColorCorrectionAllFilter f;
        base(f);
        const Image out = f.outputImage();
        ASSERT_EQ(out.node()->kind, sNode::kKernel);
        EXPECT_EQ(out.node()->kernel->name(), "lgCcaFinal");
        const auto exposure = before(*out.node());
        ASSERT_EQ(exposure->kind, sNode::kKernel);
        EXPECT_EQ(exposure->kernel->name(), "lgCcaExposure");
        // No temperature pass lies in between: the exposure pass reads the input itself, although
        // a colour map is set.
        EXPECT_EQ(before(*exposure), input.node());
        // Maps without a temperature table change nothing.
        f.setValue("inputLocalTempMap", colorMap);
        f.setValue("inputLocalTintMap", colorMap);
        EXPECT_EQ(before(*f.outputImage().node())->kernel->name(), "lgCcaExposure");
        // Only mode 0 renders.
        f.setValue("inputMode", 1.0);
        EXPECT_TRUE(f.outputImage().isEmpty());
    }
    struct sCase {
        const char* name;
        double hrFactor;
        // The flag is 1 for a factor below 1, and the inverse is 1 over the factor, so 0.5 gives 2
        // and 2.0 gives 0.5. A factor of 0 has no inverse and counts as 1, which leaves the flag
        // at 0 and writes a message.
        float flag, inverse;
        bool logged;
    } cases[] = {{"0.5", 0.5, 1.0f, 2.0f, false}, {"2.0", 2.0, 0.0f, 0.5f, false}, {"0: one", 0.0, 0.0f, 1.0f, true}};
    for (const auto& c : cases) {
        ColorCorrectionAllFilter f;
        base(f);
        f.setValue("inputLocalTempMap", colorMap);
        f.setValue("inputLocalTintMap", colorMap);
        // Each table is two entries of four floats. The second one differs in every colour, so the
        // render at the end of the loop shows which of the two the filter holds.
        const std::vector<float> first = {1, 2, 3, 1, 4, 5, 6, 1}, second = {9, 9, 9, 1, 9, 9, 9, 1};
        f.buildTempTable(first.data(), 2);
        f.buildTempTable(second.data(), 2);  // the first table stays
        f.setValue("inputHRFactor", c.hrFactor);
        const auto temp = before(*f.outputImage().node());
        ASSERT_EQ(temp->kernel->name(), "lgCcaTempTint") << c.name;
        // The positions 11 and 12 follow the kernel's argument list. An argument added in front of
        // them moves both, and std::get then throws if the kind at that place has changed.
        EXPECT_EQ(std::get<float>(temp->args[11]), c.flag) << c.name;
        EXPECT_EQ(std::get<float>(temp->args[12]), c.inverse) << c.name;
        EXPECT_EQ(lgtest::LogContains("inputHRFactor 0 is no factor"), c.logged) << c.name;
        EXPECT_EQ(Render(std::get<Sampler>(temp->args[3]).image(), {0, 0, 2, 1}, false), first) << c.name;
    }
}
