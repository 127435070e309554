// The lens correction of a capture file from several threads: a 3FR written by the capture
// writer (a 16-bit preview and a WarpRectilinear opcode list in tag 51022) is read by the
// file form of the lens geometry and corrected by the "RGBLens" stage in four tiles on four
// threads at once, which equals one whole render bit for bit; readers of the lens geometry
// keep working while SetVLens swaps its model and the inverse map is built.
#include "processing/lens/LensCorrectionBase.h"
#include "processing/lens/RGBLensFilter.h"

#include "core/foundation/FileReference.h"
#include "core/foundation/StreamFactory.h"
#include "core/image/BufferedImage.h"
#include "core/rawfile/MakerNoteTags.h"
#include "core/rawimage/RawImageFile.h"
#include "lens/LensGeometryFixture.h"
#include "processing/core/StageTable.h"
#include "rawimage/RawImageFileFixture.h"
#include "support/DngOpcodeList.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

using namespace lenstest;

namespace {

constexpr int32_t kPreviewWidth = 320, kPreviewHeight = 240;

std::vector<uint16_t> PreviewPixels()
{
    std::vector<uint16_t> rgb(size_t(kPreviewWidth) * kPreviewHeight * 3);
    for (int32_t y = 0; y < kPreviewHeight; ++y)
        for (int32_t x = 0; x < kPreviewWidth; ++x)
            for (int32_t s = 0; s < 3; ++s)
                rgb[(size_t(y) * kPreviewWidth + size_t(x)) * 3 + size_t(s)] =
                    uint16_t(32000 + 20000 * std::sin(x / 6.0 + s) * std::cos(y / 8.0 - s) + 977 * ((x * 7 + y) % 5));
    return rgb;
}

/// Writes the capture; its path.
std::string WriteCapture(const lgtest::TempFolder& folder)
{
    CaptureTest::sCapture c;
    c.previewIfd = false;
    auto h = CaptureTest::MakeCapture(c, CaptureTest::BayerImage(c.width, c.height, 3));
    const std::vector<uint16_t> preview = PreviewPixels();
    h->SetImage(kPreviewIfd, preview.data(), 16, 3, CXPoint(kPreviewWidth, kPreviewHeight), 1, false, 1);
    h->SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, kGeometrySensor, TiffTags::kTypeLong);
    const std::vector<uint8_t> list = lgtest::WarpRectilinearList(
        {{1.0003, 0.021, 0.002, 0, 0, 0}, {1, 0.02, 0.002, 0, 0, 0}, {0.9997, 0.019, 0.002, 0, 0, 0}});
    h->SetTagBytes(kRawIfd, 51022, list.data(), uint32_t(list.size()), true, TiffTags::kTypeUndefined);
    const std::string path = folder / "lens.3fr";
    return RawImageTest::WriteHeaderFile(*h, path, true) ? path : std::string();
}

class LensTileThreads : public ::testing::Test {
protected:
    void SetUp() override { InitStreamFactory(); }
    void TearDown() override { ForgetLenses(); }
    lgtest::TempFolder folder_;
};

}  // namespace

TEST_F(LensTileThreads, FileFormAndFourTilesOnFourThreadsEqualTheWholeRender)
{
    RegisterLensServices();
    const std::string path = WriteCapture(folder_);
    ASSERT_FALSE(path.empty());
    CRawImageFile file(CFileSpec(path.c_str(), CFileSpec::kReadOnly), false);
    // The description of a single shot as the render set-up makes it from the file.
    auto description = std::make_shared<sRawDescription>();
    description->ccdType = file.GetCCDType();
    description->embeddedBitmaps = file.ReadEmbeddedBitMaps();
    ASSERT_EQ(description->ccdType, kGeometrySensor);

    // The file form: the 16-bit preview is the working image, the sensor comes from the
    // catalogue, the opcodes from tag 51022, no orientation recorded is 359.
    CLensCorrectionBase fromFile(file, description.get(), -1, -1, {}, -1);
    EXPECT_EQ(fromFile.GetImageWidth(), kPreviewWidth);
    EXPECT_EQ(fromFile.GetImageHeight(), kPreviewHeight);
    EXPECT_EQ(fromFile.GetSensorWidth(), GetSensorWidth(kGeometrySensor));
    EXPECT_EQ(fromFile.GetSensorHeight(), GetSensorHeight(kGeometrySensor));
    EXPECT_EQ(fromFile.GetOrientation(), (file.GetOrientation() + 360) % 360);
    ASSERT_EQ(fromFile.GetOpcodes().size(), 1u);
    EXPECT_EQ(fromFile.GetModel()->kind, sLensGeometryModel::kWarp);
    EXPECT_EQ(fromFile.GetModel()->warp[1], 0.02);  // the middle plane
    EXPECT_FALSE(fromFile.HasAberrationEngine());
    tPointD q;
    EXPECT_TRUE(fromFile.InvDistortPoint(tPointD(10, 10), q, true));

    std::vector<uint16_t> pixels(size_t(kPreviewWidth) * kPreviewHeight * 3);
    ASSERT_TRUE(file.ReadPreview16(pixels.data(), pixels.size()));
    ASSERT_EQ(pixels, PreviewPixels());
    CBufferedImage preview(kPreviewWidth, kPreviewHeight, 3, 0, pixels.data(), false);

    // The warp opcode (flags 3: its own red and blue planes), then the capture's lens of the
    // built-in tables (flags 7, of which a single shot keeps 6).
    struct sCase {
        const char* name;
        int32_t flags;
        bool builtIn;
    } cases[] = {{"warp opcode", 3, false}, {"built-in lens", 7, true}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<sRawDescription> d = description;
        if (c.builtIn) {
            d = BuiltInDescription();
            d->embeddedBitmaps.clear();
        }
        CStageArgs args;
        args.fDescription = d;
        // The preview stands for the whole sensor: its pixels are as large as the sensor's
        // reduced to it.
        const double pitch = GetSensorPixelPitchMeters(kGeometrySensor) * GetSensorWidth(kGeometrySensor) / kPreviewWidth;
        args.Add("LensCorrection", c.flags)
            .Add("VignetteAmount", int32_t(100))
            .Add("temperature", 5500.0)
            .Add("VLensType", int32_t(-1))
            .Add("LensAperture", -1.0)
            .Add("VLensDistance", -1.0)
            .Add("lensByte", false)
            .Add("x", kPreviewWidth)
            .Add("y", kPreviewHeight)
            .Add("pixelPitch", pitch)
            .Add("bitmaps", static_cast<const void*>(&d->embeddedBitmaps));
        std::shared_ptr<CImageFilter> stage = MakeStage("CRGBLensFilter", args);
        ASSERT_NE(stage, nullptr);
        CFilterContext context(kPreviewWidth, kPreviewHeight, kPreviewWidth, kPreviewHeight, CXPoint(), nullptr, 65535);
        stage->Prepare(&context);
        ASSERT_TRUE(std::static_pointer_cast<CRGBLensFilter>(stage)->IsValid());

        auto render = [&](const CXRect& r) {
            return stage->FilterResult(r, preview.CopyRect(stage->GetSourceRect(r), false), nullptr);
        };
        const CXRect all(0, 0, kPreviewWidth, kPreviewHeight);
        const std::shared_ptr<CBufferedImage> whole = render(all);
        ASSERT_NE(whole, nullptr);
        size_t changed = 0;
        for (int32_t y = 0; y < kPreviewHeight; ++y)
            changed += std::memcmp(whole->GetPixelPtr(0, y), preview.GetPixelPtr(0, y), size_t(kPreviewWidth) * 6) != 0;
        EXPECT_GT(changed, size_t(kPreviewHeight / 2));

        const CXRect tiles[4] = {CXRect(0, 0, 160, 120), CXRect(160, 0, 320, 120), CXRect(0, 120, 160, 240),
                                 CXRect(160, 120, 320, 240)};
        std::shared_ptr<CBufferedImage> results[4];
        std::atomic<int32_t> ready{0};
        std::vector<std::thread> threads;
        for (int32_t t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                ++ready;
                while (ready.load() < 4)
                    std::this_thread::yield();
                results[t] = render(tiles[t]);
            });
        for (std::thread& thread : threads)
            thread.join();
        for (int32_t t = 0; t < 4; ++t) {
            ASSERT_NE(results[t], nullptr);
            for (int32_t y = 0; y < tiles[t].GetHeight(); ++y)
                ASSERT_EQ(std::memcmp(results[t]->GetPixelPtr(0, y),
                                      whole->GetPixelPtr(tiles[t].left, tiles[t].top + y), 160 * 6),
                          0)
                    << "tile " << t << " row " << y;
        }
    }
}

TEST_F(LensTileThreads, ReadersKeepWorkingWhileTheModelIsSwapped)
{
    std::shared_ptr<sRawDescription> d;
    auto lens = MakeCorrection(eModel::kBuiltIn, 3, d);
    const int32_t W = lens->GetSensorWidth(), H = lens->GetSensorHeight();
    const tPointD points[3] = {tPointD(100, 100), tPointD(W * 0.5 + 900, H * 0.5 - 700), tPointD(W - 10, H - 10)};
    tPointD expected[3];
    for (int32_t i = 0; i < 3; ++i)
        ASSERT_TRUE(lens->InvDistortPoint(points[i], expected[i], false));
    std::atomic<bool> stop{false};
    std::atomic<int64_t> answers{0};
    std::vector<std::thread> readers;
    for (int32_t t = 0; t < 4; ++t)
        readers.emplace_back([&, t] {
            while (!stop.load()) {
                const int32_t i = t % 3;
                tPointD q, s;
                EXPECT_TRUE(lens->InvDistortPoint(points[i], q, false));
                EXPECT_NEAR(q.x, expected[i].x, 0.05);
                EXPECT_NEAR(q.y, expected[i].y, 0.05);
                EXPECT_TRUE(lens->DistortPoint(q, s));
                EXPECT_TRUE(lens->HasLensData());
                lens->GetMargins(CXRect(0, 0, 64, 64), 3);
                ++answers;
            }
        });
    // Every model the lens description gives is the same lens, so every answer agrees.
    for (int32_t n = 0; n < 3; ++n) {
        lens->SetVLens(-1, -1, -1);
        lens->CreateInvDistortionMap();
    }
    while (answers.load() < 200)
        std::this_thread::yield();
    stop = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_TRUE(lens->HasInvDistortionMap());
}
