// The "Noise" stage: its source rectangles, its construction from the stage table, and
// tiles of a rendered mosaic pulled through a chain.

#include "processing/noise/NoiseFilter.h"

#include "core/foundation/Progress.h"
#include "core/image/BufferedImage.h"
#include "core/rawimage/RawImageFileDngServices.h"
#include "core/records/RawDescription.h"
#include "noise/NoiseTestFixture.h"
#include "processing/core/ImageProcessor.h"
#include "processing/core/StageTable.h"
#include "processing/noise/NoiseInterface.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using lgtest::ScopedKey;
using lgtest::ScopedKeys;

constexpr int32_t kW = 256;
constexpr int32_t kH = 192;
constexpr int32_t kBlack = 256;

// Builds the filter with fixed capture values; tests choose the origin, which sets the phase of
// the Bayer quad, and the task queue that can cancel it. Debug keys that influence the passes must
// be set before this call.
std::shared_ptr<CNoiseFilter> MakeFilter(CXPoint origin, CTaskQueues* progress = nullptr, int32_t type = 9)
{
    return std::make_shared<CNoiseFilter>(type, 0, kBlack, false, false, 1.0, 1.0, 1.0, 200, 200, 20, 1.0, 20, 0,
                                          nullptr, false, 10, 0, origin, 0, progress);
}

TEST(NoiseFilter, SourceRectangles)
{
    auto filter = MakeFilter({0, 0});
    const int32_t m = filter->GetNoiseInterface()->GetMarginX();
    ASSERT_GT(m, 0);
    // The table below is written with one even margin for both axes. An odd margin would move the
    // rectangle off the quad and make the expected corners wrong.
    ASSERT_EQ(m % 2, 0);
    ASSERT_EQ(filter->GetNoiseInterface()->GetMarginY(), m);
    // The rectangle is first widened to whole quads, counted from the origin, and then grown by
    // the margin. Columns 65 to 129 become 64 to 130; with the origin at column 1 quads start on
    // odd columns, so 64 to 128 becomes 63 to 129.
    struct sCase {
        const char* name;
        CXPoint origin;
        CXRect rect, expected;
    } cases[] = {
        {"on the quad", {0, 0}, {64, 64, 128, 128}, {64 - m, 64 - m, 128 + m, 128 + m}},
        {"odd column one further left", {0, 0}, {65, 64, 129, 128}, {64 - m, 64 - m, 130 + m, 128 + m}},
        {"odd row one further up", {0, 0}, {64, 65, 128, 129}, {64 - m, 64 - m, 128 + m, 130 + m}},
        {"odd origin", {1, 0}, {64, 64, 128, 128}, {63 - m, 64 - m, 129 + m, 128 + m}},
        {"odd sizes made even", {0, 0}, {64, 64, 127, 125}, {64 - m, 64 - m, 128 + m, 126 + m}},
    };
    for (const sCase& c : cases) {
        auto f = MakeFilter(c.origin);
        const CXRect q = f->GetSourceRect(c.rect);
        EXPECT_EQ(q, c.expected) << c.name << ": " << q.left << "," << q.top << "," << q.right << "," << q.bottom;
    }
    {
        // No Bayer pass: margins 0, and an even rectangle on the quad is its own source.
        ScopedKey off("noBayerNr", 1);
        auto f = MakeFilter({0, 0});
        EXPECT_EQ(f->GetSourceRect(CXRect(64, 64, 128, 96)), CXRect(64, 64, 128, 96));
        EXPECT_EQ(f->GetSourceRect(CXRect(65, 64, 128, 96)), CXRect(64, 64, 128, 96));
    }
    {
        // A GPU Bayer pass pads the width to whole vectors of 4 (its own margins: 20).
        lgtest::ScopedFakeGpu fake(true, true, 1, false, false, false);
        auto f = MakeFilter({0, 0});
        ASSERT_NE(f->GetNoiseInterface()->GetGpuBayerPass(), nullptr);
        // Adding 20 on each side gives 44 to 150, a width of 106. The next multiple of 4 is 108,
        // so the right edge moves to 152, while the height keeps its 106.
        EXPECT_EQ(f->GetSourceRect(CXRect(64, 64, 130, 130)), CXRect(44, 44, 152, 150));
    }
}

TEST(NoiseFilter, StageTableValuesAndForcedIsoGain)
{
    // Done before the stage is asked for by name and before the decision and the services are
    // fetched at the end of the test.
    RegisterNoiseServices();
    CStageArgs args;
    // Some values are chosen to trigger replacement rules: an integration time of 0 becomes 125 +
    // 300 = 425, and a sensitivity gain of 0.05 is taken as 1. The correction bit needs a 64-bit
    // one, as shifting an int by 33 is undefined.
    args.Add("isoGain", 1.5)
        .Add("analogGain", 2.0)
        .Add("sensitivityGain", 0.05)
        .Add("sensorType", 12)
        .Add("shutterTime", 300.0)
        .Add("integrationTime", 0.0)
        .Add("sensorTemperature", 25.0)
        .Add("exposureFactor", 2.0)
        .Add("noiseFilterBias", 3.0)
        .Add("blackDeviation", 30.0)
        .Add("blackOffset", 512)
        .Add("lowGain", false)
        .Add("nonLinear", true)
        .Add("dngRawCorrectionBits", uint64_t(1) << 33)
        .Add("simd", false)
        .Add("backCode", 60)
        .Add("hrActive", true)
        .Add("orientationOffset", CXPoint(1, 0));
    // A value of 0 stands for the run without the key. Then the gain stays 1.5 and the digital
    // gain is 3; forced to 3, the digital gain is 6.
    for (double forced : {0.0, 3.0}) {
        std::unique_ptr<ScopedKey> key;
        // Held by a pointer so that the key can be set conditionally and still last until the end
        // of the iteration, past the making of the stage.
        if (forced > 0)
            key = std::make_unique<ScopedKey>("ForceNrIsoGain", forced);
        std::shared_ptr<CImageFilter> stage = MakeStage("CNoiseFilter", args);
        auto* noise = dynamic_cast<CNoiseFilter*>(stage.get());
        ASSERT_NE(noise, nullptr);
        EXPECT_EQ(noise->GetName(), "Noise");
        EXPECT_EQ(noise->GetWeight(), 6);
        const CNoiseInterface& n = *noise->GetNoiseInterface();
        const double iso = forced > 0 ? forced : 1.5;
        EXPECT_EQ(noise->GetIsoGain(), iso);
        EXPECT_EQ(n.fIsoGain, iso);
        EXPECT_EQ(n.fIsoSensitivityGain, iso) << "a sensitivity gain below 0.1 counts as 1";
        EXPECT_EQ(n.fDigitalGain, iso * 2) << "times the extra gain";
        EXPECT_EQ(n.fSensorType, 12);
        EXPECT_EQ(n.fNoiseFilterBias, 3);
        EXPECT_EQ(n.fBlackLevel, 512);
        EXPECT_TRUE(n.fRawBit33);
        EXPECT_EQ(n.fLongIntegrationThreshold, 499);
        EXPECT_EQ(n.fIntegrationTime, 425) << "125 + exposure for a missing integration time";
        EXPECT_EQ(n.fBackType, 60);
        EXPECT_EQ(n.fHighlightRecovery, 1);
    }
    // The RGB decision and the black SD reach the layers below.
    RgbNrDecision rgb = GetRgbNrDecision();
    ASSERT_TRUE(rgb);
    double strength = 0;
    // The strength comes back through the last argument; it was 0 before the call, so 7 shows that
    // the decision wrote it.
    EXPECT_TRUE(rgb(15, 1, 1, 1, 7, strength));
    EXPECT_EQ(strength, 7);
    ASSERT_NE(GetBlackSdService(), nullptr);
    const double zero = 0;
    EXPECT_DOUBLE_EQ(GetBlackSdService()->GetBlackSd(10, 100, 1, -274, &zero, 1, 18, 1, 0), 64 * 10.1);
    EXPECT_NE(GetMultiShotHotPixelService(), nullptr);
}

// Serves crops of a whole mosaic, edge pixels repeated outside it; cancels the run after
// delivering when told to.
class CMosaicSource : public CImageFilter {
public:
    CMosaicSource(std::vector<uint16_t> samples, CTaskQueues* progress)
        : CImageFilter("source", 1, progress), fImage(kW, kH, 1)
    {
        // Copies all samples in one block, so the vector must hold exactly kW * kH of them and the
        // image's rows must follow each other without padding.
        std::memcpy(fImage.fData, samples.data(), samples.size() * 2);
    }
    // Notes the request, then raises the cancel flag, and still delivers. The filter under test
    // thus receives a valid image and has to notice the cancellation itself. With fShort set the
    // answer is an 8 x 8 image whatever was asked.
    std::shared_ptr<CBufferedImage> Filter(CXRect rect, CBufferedImage*, CBufferedImage*, CFilterContext*) override
    {
        fAsked.push_back(rect);
        if (fCancelAfter != nullptr)
            *fCancelAfter = true;
        if (fShort)
            return CBufferedImage::New(8, 8, 1);
        return std::shared_ptr<CBufferedImage>(fImage.CopyRect(rect, false));
    }
    CBufferedImage fImage;
    std::vector<CXRect> fAsked;
    // Points to a flag owned by the test. While it is set, every delivery raises that flag again.
    bool* fCancelAfter = nullptr;
    bool fShort = false;
};

class CFlagCancel : public CTaskQueues {
public:
    bool IsCancelled() override { return fCancel; }
    bool fCancel = false;
};

TEST(NoiseFilter, FourTilesThroughTheChainLoseTheirHotPixels)
{
    lgtest::sBayerScene scene(kW, kH, kBlack);
    // Hot pixels in every quarter: the flat patch has its own; add some to the gradient, to
    // the fine lines (on a dark pair of columns) and beside the slanted edge.
    std::vector<std::pair<int32_t, int32_t>> hot = scene.hot;
    // Changes the scene before the source takes its copy below, and lists the positions together
    // with the scene's own so that all are checked at the end.
    for (auto [x, y] : {std::pair{170, 40}, {200, 70}, {20, 130}, {56, 170}, {150, 160}, {230, 120}}) {
        scene.At(x, y) = 60000;
        hot.emplace_back(x, y);
    }
    CImageProcessor processor;
    auto source = std::make_shared<CMosaicSource>(scene.samples, nullptr);
    processor.AddFilter(source);
    auto noise = MakeFilter({0, 0});
    processor.AddFilter(noise);
    // Four tiles of 128 x 96 cover the mosaic without overlap. With the margins added, their
    // source rectangles reach past the image edge, where the source repeats edge pixels, and into
    // the neighbouring tiles.
    const CXRect tiles[4] = {{0, 0, 128, 96}, {128, 0, 256, 96}, {0, 96, 128, 192}, {128, 96, 256, 192}};
    std::vector<uint16_t> whole(size_t(kW) * kH, 0);
    for (const CXRect& tile : tiles) {
        CFilterContext context(kW, kH, kW, kH, {0, 0}, nullptr, 0xFFFF);
        std::shared_ptr<CBufferedImage> out = processor.Process(tile, nullptr, &context);
        ASSERT_NE(out, nullptr) << lgtest::LogText();
        ASSERT_EQ(out->fWidth, 128u);
        ASSERT_EQ(out->fHeight, 96u);
        // Copied row by row because the tile's row length in memory may be larger than its 128
        // visible samples.
        for (int32_t y = 0; y < 96; ++y)
            std::memcpy(&whole[size_t(tile.top + y) * kW + tile.left], out->fData + size_t(y) * out->fSamplesPerRow,
                        128 * 2);
        // The chain must pass on the rectangle the filter computed, margins included, and not the
        // bare tile.
        EXPECT_EQ(source->fAsked.back(), noise->GetSourceRect(tile));
    }
    for (const auto& [x, y] : hot)
        EXPECT_LT(whole[size_t(y) * kW + x], 10000) << x << "," << y;
    double mean, sd;
    lgtest::SiteStats(whole.data(), kW, 40, 64, 120, 92, mean, sd);
    // This site of the flat patch lies at 0.6 * 2000 = 1200 above black. With the black of 256
    // left in, the mean would be about 1456, far outside the tolerance of 20.
    EXPECT_NEAR(mean, 0.6 * 2000, 20) << "black subtracted";
}

TEST(NoiseFilter, FailuresAndCancelGiveNoImage)
{
    lgtest::sBayerScene scene(kW, kH, kBlack);
    CFlagCancel progress;
    auto source = std::make_shared<CMosaicSource>(scene.samples, &progress);
    auto noise = MakeFilter({0, 0}, &progress);
    noise->SetSource(source);
    const CXRect tile(64, 64, 128, 128);
    // A plain run first, so the null results that follow come from the condition set up for them
    // and not from a filter that cannot run.
    EXPECT_NE(noise->Filter(tile, nullptr, nullptr, nullptr), nullptr);
    // A source that delivers less than was asked.
    source->fShort = true;
    EXPECT_EQ(noise->Filter(tile, nullptr, nullptr, nullptr), nullptr);
    EXPECT_TRUE(lgtest::LogContains("Error! CNoiseFilter::Filter() source 8x8"));
    source->fShort = false;
    // A run cancelled while the source delivered.
    source->fCancelAfter = &progress.fCancel;
    EXPECT_EQ(noise->Filter(tile, nullptr, nullptr, nullptr), nullptr);
    EXPECT_TRUE(progress.IsCancelled());
    // Pointer and flag both have to be put back, since the same source serves the next case and
    // would raise the flag again at its next delivery.
    source->fCancelAfter = nullptr;
    progress.fCancel = false;
    {
        // Passes whose forced margins leave no room for their window fail: no partial image.
        ScopedKeys keys({{"NrForceMarginSizeX", 0}, {"NrForceMarginSizeY", 0}});
        // Made while the keys are in force, so its margins are 0 although its passes still need
        // neighbours. The driver refuses, and the filter turns that into a null image.
        auto tight = MakeFilter({0, 0});
        ASSERT_EQ(tight->GetNoiseInterface()->GetMarginX(), 0);
        tight->SetSource(source);
        EXPECT_EQ(tight->Filter(tile, nullptr, nullptr, nullptr), nullptr);
        EXPECT_TRUE(lgtest::LogContains("Error! CNoiseFilter::Filter() noise reduction of (64,64,128,128) failed"));
    }
    // No source: nothing.
    auto lone = MakeFilter({0, 0});
    EXPECT_EQ(lone->Filter(tile, nullptr, nullptr, nullptr), nullptr);
}

TEST(NoiseFilter, InPlaceWhenTheRectanglesAgree)
{
    ScopedKeys keys({{"noBayerNr", 1}, {"noHotPixNr", 1}});
    lgtest::sBayerScene scene(kW, kH, kBlack);
    auto source = std::make_shared<CMosaicSource>(scene.samples, nullptr);
    auto noise = MakeFilter({0, 0});
    noise->SetSource(source);
    const CXRect tile(64, 32, 128, 96);
    // The shortcut under test needs source and destination to be the same rectangle, which takes
    // margins of 0 and a tile lying on whole quads.
    ASSERT_EQ(noise->GetSourceRect(tile), tile);
    std::shared_ptr<CBufferedImage> out = noise->Filter(tile, nullptr, nullptr, nullptr);
    ASSERT_NE(out, nullptr);
    // The scene can serve as reference because the source works on its own copy. The difference is
    // not stopped at 0, so the check needs samples at or above the black level in this tile.
    for (int32_t y = 0; y < 64; ++y)
        for (int32_t x = 0; x < 64; ++x)
            ASSERT_EQ(out->fData[size_t(y) * out->fSamplesPerRow + x], scene.At(64 + x, 32 + y) - kBlack);
}

}  // namespace
