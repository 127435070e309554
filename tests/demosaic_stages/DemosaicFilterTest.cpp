// The "demosaic" stage: its source rectangles, refused requests, destinations it is given or
// makes, the DCB road and its fallback, chain tiles against the dispatcher on the whole image,
// and its construction from the stage table.

#include "processing/demosaic_dcb/DemosaicFilter.h"
#include "processing/demosaic_dcb/GreengreenFilter.h"
#include "core/records/RawDescription.h"
#include "processing/core/CameraImage.h"
#include "processing/core/ProcessParams.h"

#include "core/image/BufferedImage.h"
#include "processing/core/ImageProcessor.h"
#include "processing/core/StageTable.h"
#include "processing/demosaic_interp/GGDirInterpolator.h"
#include "demosaic_stages/StageTestSupport.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using lgtest::ScopedKey;

std::shared_ptr<CDemosaicFilter> MakeStage(int32_t colorFilter, CXPoint phase = {0, 0}, CVector3 gains = {1, 1, 1})
{
    return std::make_shared<CDemosaicFilter>(gains, colorFilter, 0, phase, false, 1.0, 0.0, 0.0, 0.0, nullptr);
}

TEST(DemosaicFilter, SourceRectangles)
{
    const struct {
        const char* name;
        int32_t colorFilter;
        CXPoint phase;
        bool dcb;
        // The first case, at strength 0, grows by 16: left 10 - 16 = -6 is already even, top 7 -
        // 16 = -9 goes down to -10, and right 21 + 16 = 37 would make the width 43, so it becomes
        // 38 for a width of 44.
        CXRect rect, expected;
    } cases[] = {
        {"grown, top to an even row", 0, {0, 0}, false, {10, 7, 21, 12}, {-6, -10, 38, 28}},
        {"odd phase moves the left edge", 0, {1, 0}, false, {10, 7, 21, 12}, {-7, -10, 37, 28}},
        {"negative strength: 30", -1, {0, 0}, false, {100, 100, 200, 200}, {70, 70, 230, 230}},
        {"strength 25: 45", 25, {0, 0}, false, {100, 100, 200, 200}, {54, 54, 246, 246}},
        {"strength 100: 60", 100, {0, 0}, false, {100, 100, 200, 200}, {40, 40, 260, 260}},
        {"DCB: 16 whatever the strength", 100, {0, 0}, true, {100, 100, 200, 200}, {84, 84, 216, 216}},
        {"width raised to a multiple of 4", 0, {0, 1}, false, {0, 0, 2, 2}, {-16, -17, 20, 19}},
    };
    for (const auto& c : cases) {
        // Held to the end of the iteration, so the key is in force both while the stage is built
        // and while it is asked; a null pointer leaves the key alone.
        std::unique_ptr<ScopedKey> dcb = c.dcb ? std::make_unique<ScopedKey>("UseDcb", 1) : nullptr;
        const CXRect q = MakeStage(c.colorFilter, c.phase)->GetSourceRect(c.rect);
        EXPECT_EQ(q, c.expected) << c.name << ": " << q.left << "," << q.top << "," << q.right << "," << q.bottom;
        EXPECT_EQ((q.right - q.left) % 4, 0) << c.name;
        // Left may be negative, where % gives 0 or -1, so comparing with 0 tests evenness for
        // either sign. The source then starts on an even column counted from the phase.
        EXPECT_EQ((q.left + c.phase.x) % 2, 0) << c.name;
    }
}

// A multiple of the 80 x 64 tiles used below (4 across, 3 down), so no tile is cut at the right or
// bottom edge.
constexpr int32_t kW = 320, kH = 192;

std::vector<uint16_t> SceneMosaic() { return dcbscene::CScene(kW, kH, false).Mosaic(); }

TEST(DemosaicFilter, RefusedRequestsGiveNoImage)
{
    auto stage = MakeStage(0);
    const CXRect rect(40, 40, 104, 104);
    // The 64 x 64 request grows by 16 on each side to 24..120, so a mosaic of 96 x 96 fits it
    // exactly and the refusals below come from the one thing each of them changes.
    const CXRect q = stage->GetSourceRect(rect);
    auto mosaic = std::make_shared<CBufferedImage>(uint32_t(q.right - q.left), uint32_t(q.bottom - q.top), 1);
    std::fill_n(mosaic->fData, size_t(mosaic->fWidth) * mosaic->fHeight, uint16_t(1000));

    EXPECT_EQ(stage->FilterResult(rect, nullptr, nullptr), nullptr);
    EXPECT_EQ(stage->FilterResult(CXRect(40, 40, 40, 60), mosaic, nullptr), nullptr);
    // The empty request has no width but 20 rows, hence the sizes in the message.
    EXPECT_TRUE(lgtest::LogContains("CDemosaicFilter::FilterResult error allocating 0 x 20 pixels"));
    // A source smaller than its rectangle, or a destination smaller than the output.
    auto small = std::make_shared<CBufferedImage>(uint32_t(q.right - q.left - 2), uint32_t(q.bottom - q.top), 1);
    EXPECT_EQ(stage->FilterResult(rect, small, nullptr), nullptr);
    // One column short of the 64 the output needs. The fill of 7 lets the check of the first
    // sample show that the refusal left it unwritten.
    CBufferedImage narrow(63, 64, 3);
    std::fill_n(narrow.fData, size_t(63) * 64 * 3, uint16_t(7));
    EXPECT_EQ(stage->FilterResult(rect, mosaic, &narrow), nullptr);
    EXPECT_EQ(narrow.fData[0], 7);
    // Right in size, but with one sample per pixel where the output has three.
    CBufferedImage grey(64, 64, 1);
    EXPECT_EQ(stage->FilterResult(rect, mosaic, &grey), nullptr);

    // A given destination is filled and handed back (not owned); without one the stage makes
    // a page-aligned image with padded rows. (The flat mosaic comes back to a unit: the vector
    // interpolator's pair estimates carry a + 1 in their denominators.)
    CBufferedImage given(64, 64, 3);
    std::shared_ptr<CBufferedImage> out = stage->FilterResult(rect, mosaic, &given);
    // The image given lives on the stack, so the returned pointer must not own it: an owning one
    // would delete it when the pointer goes.
    ASSERT_EQ(out.get(), &given);
    EXPECT_NEAR(given.fData[0], 1000, 1);
    std::shared_ptr<CBufferedImage> made = stage->FilterResult(rect, mosaic, nullptr);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->fSamplesPerRow, 256u);  // 384 bytes padded to 512
    // GetPixelPtr allows for the padded row of 256 samples; an index made from the width, 64 x 3 =
    // 192 samples a row, would miss the pixel.
    EXPECT_NEAR(made->GetPixelPtr(63, 63)[2], 1000, 1);
}

TEST(DemosaicFilter, ChainTilesEqualTheDispatcherOnTheWholeImage)
{
    std::vector<uint16_t> mosaic = SceneMosaic();
    // The dispatcher on the whole mosaic is the reference of the interior.
    std::vector<uint16_t> reference(size_t(kW) * kH * 3, 0);
    {
        sGGDirImage src, dst;
        src.data = mosaic.data();
        src.width = kW;
        src.height = kH;
        src.samples = 1;
        src.rowBytes = kW * 2;
        // The output goes in at pixel (16, 16) of a whole-size buffer with whole-size rows, so the
        // reference and the tiled image are indexed alike; the outer 16 pixels stay 0.
        dst.data = reference.data() + (size_t(16) * kW + 16) * 3;
        dst.width = kW - 32;
        dst.height = kH - 32;
        dst.samples = 3;
        dst.rowBytes = kW * 6;
        ASSERT_EQ(GGDirInterpolator({0, 0}, CXRect(16, 16, kW - 16, kH - 16), {1, 1, 1}, 0, nullptr, 0, 1, 1, 0, 0,
                                    src, dst, false),
                  kVarOK);
    }
    CImageProcessor processor;
    auto source = std::make_shared<stagetest::CMosaicSource>(mosaic, kW, kH);
    processor.AddFilter(source);
    auto stage = MakeStage(0);
    // Filters are added from the source on: the stage comes last and draws its input from the one
    // before it.
    processor.AddFilter(stage);
    std::vector<uint16_t> tiled(size_t(kW) * kH * 3, 0);
    for (int32_t y = 0; y < kH; y += 64)
        for (int32_t x = 0; x < kW; x += 80) {
            const CXRect tile(x, y, x + 80, y + 64);
            CFilterContext context(kW, kH, kW, kH, {0, 0}, nullptr, 0xFFFF);
            std::shared_ptr<CBufferedImage> out = processor.Process(tile, nullptr, &context);
            ASSERT_NE(out, nullptr) << lgtest::LogText();
            ASSERT_EQ(out->fSamplesPerPixel, 3u);
            // The chain must ask the source for exactly what the stage declares. For the first
            // tile (0, 0, 80, 64) that is (-16, -16, 96, 80), which reaches outside the mosaic.
            EXPECT_EQ(source->fLast, stage->GetSourceRect(tile));
            stagetest::Place(*out, tile, tiled, kW);
        }
    int64_t differing = 0;
    // Tiles at the image's edge draw on source outside the mosaic, and the reference is filled
    // only from 16 in; leaving out 32 on each side keeps clear of both. That leaves 256 x 128
    // pixels, 98304 samples.
    for (int32_t y = 32; y < kH - 32; ++y)
        for (int32_t x = 32; x < kW - 32; ++x)
            for (int q = 0; q < 3; ++q)
                differing += tiled[(size_t(y) * kW + x) * 3 + q] != reference[(size_t(y) * kW + x) * 3 + q];
    EXPECT_EQ(differing, 0);
}

TEST(DemosaicFilter, DcbRoadAndItsFallback)
{
    std::vector<uint16_t> mosaic = SceneMosaic();
    const dcbscene::CScene scene(kW, kH, false);
    const CXRect rect(64, 48, 192, 144);
    // Each run makes its own stage, so it works with the keys in force at the call, and cuts the
    // source to the rectangle that stage asks for.
    auto run = [&](CVector3 gains) {
        auto stage = MakeStage(0, {0, 0}, gains);
        const CXRect q = stage->GetSourceRect(rect);
        stagetest::CMosaicSource source(mosaic, kW, kH);
        return stage->FilterResult(rect, source.Filter(q, nullptr, nullptr, nullptr), nullptr);
    };
    // Made before the key is set: this is the interpolator's result, against which the DCB one is
    // compared.
    std::shared_ptr<CBufferedImage> plain = run({1, 1, 1});
    ASSERT_NE(plain, nullptr);
    {
        ScopedKey dcb("UseDcb", 1);
            std::shared_ptr<CBufferedImage> out = run({1, 1, 1});
        ASSERT_NE(out, nullptr);
        // Checked before the run with the NaN gain, which puts this very message in the log.
        EXPECT_FALSE(lgtest::LogContains("did not run"));
        // The DCB result is near the truth in a chart patch and not the interpolator's.
        const int32_t x = 2 * dcbscene::CScene::kPatch + 16, y = 2 * dcbscene::CScene::kPatch + 16;
        uint16_t truth[3];
        // Truth takes image coordinates, while the output starts at the corner of the request,
        // hence the subtraction below.
        scene.Truth(x, y, truth);
        int64_t differing = 0;
        for (int q = 0; q < 3; ++q)
            EXPECT_NEAR(out->GetPixelPtr(x - rect.left, y - rect.top)[q], truth[q], 4) << q;
        // The request is 128 x 96 pixels; each row is fetched through GetPixelPtr because rows may
        // be padded.
        for (int32_t yy = 0; yy < 96; ++yy)
            for (int32_t xx = 0; xx < 128 * 3; ++xx)
                differing += out->GetPixelPtr(0, yy)[xx] != plain->GetPixelPtr(0, yy)[xx];
        // Without this a silent fall back to the interpolator could pass, since a chart patch may
        // come out near the truth either way.
        EXPECT_GT(differing, 0);

        // Gains the DCB object refuses: logged, and the interpolator runs instead.
            const double nan = std::numeric_limits<double>::quiet_NaN();
        // The key is still set, so the DCB road is tried first; a non-null image shows that a
        // refusal there does not fail the request.
        std::shared_ptr<CBufferedImage> fallback = run({nan, 1, 1});
        ASSERT_NE(fallback, nullptr);
        EXPECT_TRUE(lgtest::LogContains("did not run; interpolating instead"));
    }
}

TEST(DemosaicFilter, StageTableMapsTheChainArguments)
{
    RegisterDemosaicStages();
    ASSERT_TRUE(HasStageConstructor("CDemosaicFilter"));
    CStageArgs args;
    // Nearly every argument has a value of its own, so two crossed on the way to the constructor
    // would show in the checks below.
    args.Add("gains", CVector3(2, 1, 1.5))
        .Add("scale", 1.0)
        .Add("ColorNoiseRadius", int32_t(25))
        .Add("demosaic", 40.0)
        .Add("blackDeviation", 12.7)
        .Add("lateGain", 1.8)
        .Add("sensorType", int32_t(17))
        .Add("orientationOffset", CXPoint(1, 0))
        .Add("gpu", false);
    // The leading :: names the stage table's function, not this file's helper of the same name.
    std::shared_ptr<CImageFilter> made = ::MakeStage("CDemosaicFilter", args);
    auto* stage = dynamic_cast<CDemosaicFilter*>(made.get());
    ASSERT_NE(stage, nullptr);
    EXPECT_EQ(stage->GetName(), "demosaic");
    EXPECT_DOUBLE_EQ(stage->GetWeight(), 2.0);
    EXPECT_DOUBLE_EQ(stage->fGains.x, 2);
    EXPECT_DOUBLE_EQ(stage->fGains.z, 1.5);
    EXPECT_EQ(stage->fColorFilter, 25);
    // Some arguments reach fields of another name: "demosaic" becomes fQuality, "blackDeviation"
    // fNoiseLevel and "orientationOffset" fBayerPhase.
    EXPECT_DOUBLE_EQ(stage->fQuality, 40);
    EXPECT_DOUBLE_EQ(stage->fNoiseLevel, 12.7);
    EXPECT_DOUBLE_EQ(stage->fLateGain, 1.8);
    EXPECT_EQ(stage->fSensorType, 17);
    EXPECT_EQ(stage->fBayerPhase.x, 1);
    EXPECT_FALSE(stage->fUseGpu);
    EXPECT_DOUBLE_EQ(stage->fScale, 1.0);
}

}  // namespace

namespace {

// The raw chain builder makes both stages from the table once they are registered, with the
// render's values.
TEST(DemosaicStages, RawChainBuildsBothStages)
{
    // The constructor table outlives a test; emptying it first means the builder finds just the
    // stages registered on the next line.
    ClearStageConstructors();
    RegisterDemosaicStages();
    auto description = std::make_shared<sRawDescription>();
    description->rawCrop = CXRect(0, 0, 64, 64);
    sProcessParams params;
    params.fGreenGreen = true;
    params.fColorNoiseRadius = 12;
    CCameraImage image;
    CImageProcessor processor;
    CVector3 gains(1.8, 1, 1.3);
    int32_t clip = 0xFFFF;
    image.AddRawFilters(processor, description, params, nullptr, gains, clip, CXPoint(1, 0), nullptr);
    auto* demosaic = dynamic_cast<CDemosaicFilter*>(processor.FindFilter("demosaic"));
    auto* green = dynamic_cast<CGreengreenFilter*>(processor.FindFilter("Greengreen"));
    ASSERT_NE(demosaic, nullptr) << lgtest::LogText();
    ASSERT_NE(green, nullptr) << lgtest::LogText();
    EXPECT_EQ(demosaic->fColorFilter, 12);
    EXPECT_TRUE(green->fEquilibrate);
    // Only agreement is asked here: with different column phases the two stages would disagree on
    // which samples are green.
    EXPECT_EQ(demosaic->fBayerPhase.x, green->fBayerPhase.x);
    // Leaves the table empty for later tests; one that needs the stages registers them itself, as
    // the test above does.
    ClearStageConstructors();
}

}  // namespace
