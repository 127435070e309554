// The "SceneCalibration" stage: its copies of the custom white, the seamless offsets by
// orientation and debug key, which corrections run for the plain and the tile-grid custom
// white and for previews, and a stage without a custom white.
#include "processing/color/SceneCalibrationFilter.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "core/image/BufferedImage.h"
#include "core/image/GenImage.h"
#include "core/image/MosaicImage.h"
#include "core/records/RawDescription.h"
#include "processing/color/ICCFilter.h"
#include "processing/core/StageTable.h"
#include "processing/seams/CustomWhiteRU60.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

namespace {

// A tile-grid custom white with a flat 3 x 3 grid.
std::unique_ptr<CCustomWhiteRU60> TileWhite()
{
    CCustomWhite base;
    base.fVersion = 200;
    // The grid takes four values a point, so 3 x 3 points need 3 x 3 x 4 = 36 values.
    EXPECT_TRUE(base.SetGrid(3, 3, std::vector<uint16_t>(36, 3000)));
    return std::make_unique<CCustomWhiteRU60>(base, 0, false);
}

// A plain custom white whose levels fall off from the centre, so that it changes images.
std::unique_ptr<CCustomWhite> PlainWhite()
{
    auto white = std::make_unique<CCustomWhite>();
    std::vector<uint16_t> grid;
    for (int32_t i = 0; i < 9; ++i) {
        // The outer points run from 2000 at index 0 to 2400 at index 8, so no two points share a
        // level and a mirrored or turned grid would give a different correction.
        const uint16_t level = uint16_t(i == 4 ? 3000 : 2000 + 50 * i);
        grid.insert(grid.end(), {level, level, level, level});
    }
    EXPECT_TRUE(white->SetGrid(3, 3, grid));
    white->fAdjustLight = true;
    // Points 100 pixels apart on the sensor.
    white->fHSize = white->fVSize = 200 * GetSensorPixelPitchMeters(12);
    return white;
}

// Seam strips of 256 positions, flat: four strips as the factory cuts them.
std::unique_ptr<sCwSmlData> SmallData()
{
    auto data = std::make_unique<sCwSmlData>();
    data->fFileName = "capture";
    for (int32_t i = 0; i < 4; ++i) {
        // Strip 0 is 256 wide and 16 high; the other three are 16 wide and 256 high.
        const bool alongRows = i == 0;
        const int32_t w = alongRows ? 256 : 16, h = alongRows ? 16 : 256;
        data->fStrips[i] = std::make_unique<CMosaicImage>(w, h, 1, 1, CGenImage::kZeroed, nullptr, -1, 0);
        for (int32_t k = 0; k < w * h; ++k)
            data->fStrips[i]->fBuffer.pUS[k] = 4000;
    }
    return data;
}

// Samples run from 8000 to 8000 + 37 x 100 = 11700 and repeat after 101. The same arguments give
// the same samples, so the tests call this again to get the untouched original of an image that a
// stage has changed.
std::shared_ptr<CBufferedImage> Image(uint32_t width, uint32_t height, uint32_t samplesPerPixel)
{
    auto image = std::make_shared<CBufferedImage>(width, height, samplesPerPixel);
    for (uint32_t i = 0; i < width * height * samplesPerPixel; ++i)
        image->fData[i] = uint16_t(8000 + 37 * (i % 101));
    return image;
}

// The sizes are compared first, so that memcmp, at two bytes a sample, does not read past the end
// of a smaller buffer.
bool SameSamples(const CBufferedImage& a, const CBufferedImage& b)
{
    return a.fWidth == b.fWidth && a.fHeight == b.fHeight && a.fSamplesPerPixel == b.fSamplesPerPixel &&
           std::memcmp(a.fData, b.fData, size_t(a.fWidth) * a.fHeight * a.fSamplesPerPixel * 2) == 0;
}

// The parameters hold plain pointers and own nothing, so the custom white and the strips must stay
// alive while a stage is built from them. The raw size of 300 x 200 is what the expected centres
// below come from.
CSceneCalibrationFilter::sParams Params(const CCustomWhiteValues* white, const sCwSmlData* data, int32_t orientation)
{
    CSceneCalibrationFilter::sParams p;
    p.customWhite = white;
    p.smallData = data;
    p.sensorType = 12;
    p.orientation = orientation;
    p.rawWidth = 300;
    p.rawHeight = 200;
    return p;
}

// The cast is to a reference, so it throws std::bad_cast if the stage's copy is not a tile-grid
// custom white. The stage must have a custom white, as the pointer is dereferenced without a
// check.
const CCustomWhiteRU60& Tiles(const CSceneCalibrationFilter& stage)
{
    return dynamic_cast<const CCustomWhiteRU60&>(*stage.GetCustomWhite());
}

TEST(SceneCalibrationFilter, SeamlessOffsetsAndImageRectFollowTheOrientation)
{
    struct sCase {
        int32_t orientation;
        CXPoint offsets;
        CXPoint centre;  // of the image rectangle given to the custom white
    };
    // A quarter turn swaps both pairs: 300 x 200 has its centre at (150, 100) and becomes 200 x
    // 300 with its centre at (100, 150), while the offsets (-44, -12) become (-12, -44). A half
    // turn changes neither.
    const sCase cases[] = {
        {0, {-44, -12}, {150, 100}},
        {90, {-12, -44}, {100, 150}},
        {180, {-44, -12}, {150, 100}},
        {270, {-12, -44}, {100, 150}},
    };
    auto white = TileWhite();
    auto data = SmallData();
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.orientation);
        CSceneCalibrationFilter stage(Params(white.get(), data.get(), c.orientation), nullptr);
        ASSERT_NE(stage.GetSmallData(), nullptr);
        // A different address shows that the stage works on strips of its own and not on the
        // caller's.
        EXPECT_NE(stage.GetSmallData(), data.get());
        EXPECT_EQ(stage.GetCustomWhite()->fCenterX, c.centre.x);
        EXPECT_EQ(stage.GetCustomWhite()->fCenterY, c.centre.y);
        // The centre is already checked after construction; the offsets are read once a rectangle
        // has been filtered.
        stage.FilterResult({0, 0, 64, 48}, Image(64, 48, 1), nullptr);
        EXPECT_EQ(Tiles(stage).fSeamLessOfsCorrX, c.offsets.x);
        EXPECT_EQ(Tiles(stage).fSeamLessOfsCorrY, c.offsets.y);
    }
    // An angle that is not a quarter turn has no default offset.
    EXPECT_EQ(CSceneCalibrationFilter::DefaultSeamlessOffsets(45).x, 0);
    // The stage copied the custom white: the caller's keeps its offsets.
    EXPECT_EQ(white->fSeamLessOfsCorrX, 0);
}

TEST(SceneCalibrationFilter, DebugKeysReplaceTheOffsets)
{
    struct sCase {
        const char* what;
        std::vector<std::pair<const char*, double>> keys;
        CXPoint offsets;
    };
    // All cases use orientation 0, so an axis without a key keeps its default of -44 or -12.
    // Fractions are dropped toward zero: 3.7 gives 3, -2.9 gives -2 and 5.5 gives 5.
    // "CWNoSeamless" wins over an offset key set beside it.
    const sCase cases[] = {
        {"X cut toward zero", {{"SeamLessOfsCorrX", 3.7}}, {3, -12}},
        {"Y alone", {{"SeamLessOfsCorrY", -2.9}}, {-44, -2}},
        {"both", {{"SeamLessOfsCorrX", -7}, {"SeamLessOfsCorrY", 5.5}}, {-7, 5}},
        {"seamless off", {{"CWNoSeamless", 1}, {"SeamLessOfsCorrX", 3}}, {0, 0}},
    };
    auto white = TileWhite();
    auto data = SmallData();
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The keys are set before the stage is built and last through the filter call, then go at
        // the end of the pass so that the next case starts without them.
        lgtest::ScopedKeys keys(c.keys);
        CSceneCalibrationFilter stage(Params(white.get(), data.get(), 0), nullptr);
        stage.FilterResult({0, 0, 64, 48}, Image(64, 48, 1), nullptr);
        EXPECT_EQ(Tiles(stage).fSeamLessOfsCorrX, c.offsets.x);
        EXPECT_EQ(Tiles(stage).fSeamLessOfsCorrY, c.offsets.y);
    }
}

TEST(SceneCalibrationFilter, WhichCorrectionsRun)
{
    // A plain custom white: its gains, never the seamless step, not even its log line.
    auto plain = PlainWhite();
    auto data = SmallData();
    // The log is shared by all stages in the process, so it is cleared before a part that expects
    // a line to be absent.
    gDebugManager->ClearLogLines();
    CSceneCalibrationFilter plainStage(Params(plain.get(), data.get(), 0), nullptr);
    // Strips handed in together with a plain custom white are not kept.
    EXPECT_EQ(plainStage.GetSmallData(), nullptr);
    auto image = Image(64, 48, 1);
    auto expected = image->Clone();
    // The expected samples come from the custom white itself, set up by hand with the sensor type
    // and the 300 x 200 rectangle of Params, so the stage must add nothing to its correction.
    CCustomWhite reference(*plain, 0);
    reference.SetSensorInfo(1, 1, 0, 0, false, 100, 12);
    reference.SetImageRect({0, 0, 300, 200}, 1);
    EXPECT_TRUE(reference.CorrectCrop(expected->fData, {0, 0, 64, 48}, 64, false)) << lgtest::LogText();
    auto result = plainStage.FilterResult({0, 0, 64, 48}, image, nullptr);
    // Without an output image the stage works in place and returns the image it was given.
    ASSERT_EQ(result, image);
    EXPECT_TRUE(SameSamples(*result, *expected));
    // Without this check the comparison above would also pass if neither side had changed a
    // sample.
    EXPECT_FALSE(SameSamples(*result, *Image(64, 48, 1)));
    EXPECT_FALSE(lgtest::LogContains("fCwSmlData NULL")) << lgtest::LogText();
    EXPECT_FALSE(lgtest::LogContains("DoCWSeamless")) << lgtest::LogText();

    // A tile-grid custom white without small data: the gains, then a log line.
    auto tiles = TileWhite();
    CSceneCalibrationFilter bare(Params(tiles.get(), nullptr, 0), nullptr);
    bare.FilterResult({0, 0, 64, 48}, Image(64, 48, 1), nullptr);
    EXPECT_TRUE(lgtest::LogContains("CSceneCalibrationFilter::FilterResult() : fCwSmlData NULL"));
    EXPECT_EQ(Tiles(bare).fSeamLessOfsCorrX, 0);

    // The preview flag: the preview correction of the whole image, nothing else.
    gDebugManager->ClearLogLines();
    // The casts give both pointers one type, which the braced list needs for the loop.
    for (const CCustomWhiteValues* white : {static_cast<const CCustomWhiteValues*>(plain.get()),
                                            static_cast<const CCustomWhiteValues*>(tiles.get())}) {
        CSceneCalibrationFilter::sParams p = Params(white, data.get(), 0);
        p.preview = true;
        CSceneCalibrationFilter preview(p, nullptr);
        auto rgb = Image(40, 30, 3);
        auto previewExpected = rgb->Clone();
        // The reference is copied with the type of the custom white under test; a CCustomWhite
        // made from the tile-grid one would lose its derived part.
        std::unique_ptr<CCustomWhite> copy = white == plain.get() ? std::make_unique<CCustomWhite>(*plain, 0)
                                                                  : std::make_unique<CCustomWhiteRU60>(*tiles);
        copy->SetSensorInfo(1, 1, 0, 0, false, 100, 12);
        copy->SetImageRect({0, 0, 300, 200}, 1);
        copy->PreviewCorrection(previewExpected->fData, 40, 30, 12, 0, 100);
        preview.FilterResult({0, 0, 40, 30}, rgb, nullptr);
        EXPECT_TRUE(SameSamples(*rgb, *previewExpected));
    }
    // The temporary stage lives until the end of the full expression, so the reference from Tiles
    // is still valid when the offset is read. The lambda is called on the spot to set the preview
    // flag.
    EXPECT_EQ(Tiles(CSceneCalibrationFilter([&] {
                  CSceneCalibrationFilter::sParams p = Params(tiles.get(), data.get(), 0);
                  p.preview = true;
                  return p;
              }(), nullptr))
                  .fSeamLessOfsCorrX,
              0);
    EXPECT_FALSE(lgtest::LogContains("DoCWSeamless")) << lgtest::LogText();
}

TEST(SceneCalibrationFilter, WithoutCustomWhiteTheImagePasses)
{
    gDebugManager->ClearLogLines();
    CSceneCalibrationFilter stage(Params(nullptr, nullptr, 0), nullptr);
    auto image = Image(16, 8, 1);
    auto result = stage.FilterResult({0, 0, 16, 8}, image, nullptr);
    EXPECT_TRUE(SameSamples(*result, *Image(16, 8, 1)));
    EXPECT_TRUE(lgtest::LogContains("CSceneCalibrationFilter fCustomWhite NULL"));

    // "DumpCW" above 8 dumps the result into the dump folder.
    {
        lgtest::ScopedKey dump("DumpCW", 9);
        const std::filesystem::path file = std::filesystem::path(CGenImage::GetDumpFolder()) / "AfterCWFilterW16H8.raw";
        // A dump left by an earlier run would satisfy the size check, so it goes first; remove
        // accepts a file that does not exist.
        std::filesystem::remove(file);
        stage.FilterResult({0, 0, 16, 8}, Image(16, 8, 1), nullptr);
        // 16 x 8 samples of two bytes make 256 bytes, so the dump has no header.
        EXPECT_EQ(std::filesystem::file_size(file), 16u * 8u * 2u);
        std::filesystem::remove(file);
    }

    // With an output image the result is copied there.
    CBufferedImage output(16, 8, 1);
    // Zeroed so that the samples found later must have been written by the stage.
    std::memset(output.fData, 0, 16 * 8 * 2);
    auto copied = stage.FilterResult({0, 0, 16, 8}, Image(16, 8, 1), &output);
    // The output lives on the stack, so the returned shared pointer must not own it.
    EXPECT_EQ(copied.get(), &output);
    EXPECT_TRUE(SameSamples(output, *Image(16, 8, 1)));
}

TEST(SceneCalibrationFilter, MadeByTheStageTable)
{
    // The stage is made by its class name, so the colour stages have to be registered before the
    // table is asked.
    RegisterColorStages();
    auto white = TileWhite();
    CStageArgs args;
    args.Add("customWhite", static_cast<const void*>(white.get()))
        .Add("smallData", static_cast<const void*>(nullptr))
        .Add("intensity", 80)
        .Add("orientation", 90)
        .Add("width", 300)
        .Add("height", 200);
    auto stage = MakeStage("CSceneCalibrationFilter", args);
    ASSERT_NE(stage, nullptr);
    EXPECT_EQ(stage->GetName(), "SceneCalibration");
    EXPECT_EQ(stage->GetWeight(), 1.0);
    // The source rectangle equals the wanted one: the stage needs no margin of neighbouring
    // pixels.
    EXPECT_EQ(stage->GetSourceRect({3, 4, 50, 60}), (CXRect{3, 4, 50, 60}));
    auto* scene = dynamic_cast<CSceneCalibrationFilter*>(stage.get());
    ASSERT_NE(scene, nullptr);
    EXPECT_EQ(scene->GetCustomWhite()->GetStrength(), 80);
    // The arguments reached the stage: 300 x 200 turned by 90 degrees is 200 wide, with its centre
    // at 100.
    EXPECT_EQ(scene->GetCustomWhite()->fCenterX, 100);
}

}  // namespace
