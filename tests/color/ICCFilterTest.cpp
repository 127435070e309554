// The "icc" stage against tificc on a 16-bit TIFF, its debug-key paths and edge cases, and
// the stage as the RGB chain makes it.

#include "tests/color/ColorTestFixture.h"
#include "tests/support/TestLog.h"

#include "core/foundation/DebugManager.h"
#include "core/image/BufferedImage.h"
#include "processing/color/ICCFilter.h"
#include "processing/core/StageTable.h"

#include <tiffio.h>

#include <random>
#include <thread>

using namespace lgtest;

namespace {

// Runs images through the ICC filter and compares the samples with an outside tool, with the
// filter's other conversion paths, or with values worked out from its shifts. Repeatable noise is
// the usual input; it goes to the tool and comes back as TIFF, while the filter converts a clone
// so that one source can serve several runs. The filters of a test share the fixture's colour
// manager, and the debug keys that select a path live in a global manager, so they are removed
// after each test.
constexpr uint32_t kWidth = 37;
constexpr uint32_t kHeight = 11;

// The fixed seed makes repeated calls return the same samples, and limit is inclusive. Callers
// whose filter shifts left by 2 pass 16383, because 16383 * 4 = 65532 still fits in 16 bits.
std::unique_ptr<CBufferedImage> Noise(uint32_t width, uint32_t height, uint16_t limit = 0xFFFF, uint32_t seed = 5)
{
    auto image = CBufferedImage::New(width, height, 3);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dist(0, limit);
    for (size_t i = 0; i < size_t(width) * height * 3; ++i)
        image->fData[i] = uint16_t(dist(rng));
    return image;
}

bool WriteTiff16(const std::string& path, const CBufferedImage& image)
{
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (!tiff)
        return false;
    // The tags describe the layout of the scanlines, so they have to be set before the first one
    // is written.
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, image.fWidth);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, image.fHeight);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    for (uint32_t y = 0; y < image.fHeight; ++y)
        TIFFWriteScanline(tiff, image.GetPixelPtr(0, int32_t(y)), y, 0);
    TIFFClose(tiff);
    return true;
}

// Returns an empty vector when the file cannot be opened, which the caller's size check turns into
// a test failure. The buffer is sized for three interleaved 16-bit samples per pixel, as
// WriteTiff16 lays them out.
std::vector<uint16_t> ReadTiff16(const std::string& path)
{
    std::vector<uint16_t> samples;
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    if (!tiff)
        return samples;
    uint32_t width = 0, height = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    samples.resize(size_t(width) * height * 3);
    for (uint32_t y = 0; y < height; ++y)
        TIFFReadScanline(tiff, samples.data() + size_t(y) * width * 3, y, 0);
    TIFFClose(tiff);
    return samples;
}

class ICCFilterTest : public ColorFixture {
protected:
    void TearDown() override
    {
        // A failed ASSERT leaves a test early, before its own RemoveKey calls, so the keys are
        // removed here to keep them from changing the path taken by later tests.
        for (const char* key : {"CCNC", "iCCinOneChunk", "iCCOld", "TimeIcc"})
            gDebugManager->RemoveKey(key, false);
        ColorFixture::TearDown();
    }
    CColorWorld SrgbToAdobe() const { return CColorWorld(Spec("sRGB Profile"), 1, Spec("Adobe RGB (1998)"), 1); }
    // Converts a clone over its full area and returns the samples as one block, which is right
    // only for images without row padding. It uses EXPECT_TRUE because the ASSERT macros cannot be
    // used in a function that returns a value.
    std::vector<uint16_t> Run(CICCFilter& filter, const CBufferedImage& source)
    {
        auto image = source.Clone();
        CXRect rect(0, 0, int(image->fWidth), int(image->fHeight));
        EXPECT_TRUE(filter.FilterResult(*image, rect, nullptr));
        return std::vector<uint16_t>(image->fData, image->fData + size_t(image->fWidth) * image->fHeight * 3);
    }

    // The filters hold a pointer to this manager; as a fixture member it outlives those created
    // inside a test body.
    CColorSyncManagerNG fManager;
};

TEST_F(ICCFilterTest, MatchesTificcWithinOneStep)
{
    // sRGB is kind 1 here, so the world runs between two display profiles.
    CColorWorld world = SrgbToAdobe();
    ASSERT_TRUE(world.IsValid());
    auto source = Noise(kWidth, kHeight);
    const std::string in = Path("in.tif");
    const std::string out = Path("out.tif");
    ASSERT_TRUE(WriteTiff16(in, *source));
    // The paths are in single quotes because the profile names contain spaces and parentheses.
    // Redirecting the error stream puts the tool's messages into the output printed on failure.
    CommandResult tool = RunCommand("tificc -w16 -t0 -c2 '-i" + Path("sRGB Profile.icc") + "' '-o" +
                                    Path("Adobe RGB (1998).icc") + "' '" + in + "' '" + out + "' 2>&1");
    ASSERT_EQ(tool.status, 0) << tool.output;
    std::vector<uint16_t> expected = ReadTiff16(out);
    // The loop below indexes expected by the size of got, so the sizes must agree first.
    ASSERT_EQ(expected.size(), size_t(kWidth) * kHeight * 3);
    // Both shifts are 0, so the transform sees the same full-range samples that the tool reads
    // from the file.
    CICCFilter filter(world, &fManager, 0, 0, nullptr);
    std::vector<uint16_t> got = Run(filter, *source);
    int worst = 0;
    for (size_t i = 0; i < got.size(); ++i)
        worst = std::max(worst, std::abs(int(got[i]) - int(expected[i])));
    EXPECT_LE(worst, 1);
    // Makes sure that the conversion changed something, so that agreement with the tool is not
    // just two copies of the input.
    EXPECT_NE(got, std::vector<uint16_t>(source->fData, source->fData + got.size()));
}

TEST_F(ICCFilterTest, OneChunkAndOldPathEqualThePerRowPath)
{
    CICCFilter filter(SrgbToAdobe(), &fManager, 2, 0, nullptr);
    // The larger image is converted in two bands, the first ending inside a row.
    for (uint32_t width : {kWidth, 211u}) {
        const uint32_t height = width == kWidth ? kHeight : 97;
        auto image = Noise(width, height, 16383);
        const std::vector<uint16_t> rowByRow = Run(filter, *image);
        for (const char* key : {"iCCinOneChunk", "iCCOld"}) {
            // The key is set on the filter that has already produced the row-by-row result, so
            // both results come from the same object and differ only in the path asked for.
            gDebugManager->SetValue(key, false, 1);
            EXPECT_EQ(Run(filter, *image), rowByRow) << key << " " << width;
            gDebugManager->RemoveKey(key, false);
        }
    }
    auto source = Noise(kWidth, kHeight, 16383);
    const std::vector<uint16_t> perRow = Run(filter, *source);
    // A padded image is not one chunk: rows are converted one by one, the padding untouched.
    auto padded = std::make_unique<CBufferedImage>(kWidth, kHeight, 3, kWidth * 3 + 5);
    for (uint32_t y = 0; y < kHeight; ++y) {
        std::copy_n(source->GetPixelPtr(0, int32_t(y)), kWidth * 3, padded->GetPixelPtr(0, int32_t(y)));
        // Each row holds 37 * 3 = 111 image samples and 5 padding samples; the marker 777 shows
        // whether a conversion ran past the image samples.
        std::fill_n(padded->GetPixelPtr(0, int32_t(y)) + kWidth * 3, 5, uint16_t(777));
    }
    gDebugManager->SetValue("iCCinOneChunk", false, 1);
    ASSERT_TRUE(filter.FilterResult(*padded, CXRect(0, 0, kWidth, kHeight), nullptr));
    for (uint32_t y = 0; y < kHeight; ++y) {
        const uint16_t* row = padded->GetPixelPtr(0, int32_t(y));
        // The reference has no padding, so its row y starts at y * 111, while the padded row is
        // found through GetPixelPtr.
        EXPECT_TRUE(std::equal(row, row + kWidth * 3, perRow.begin() + size_t(y) * kWidth * 3)) << y;
        EXPECT_EQ(row[kWidth * 3 + 4], 777);
    }
}

TEST_F(ICCFilterTest, ShiftsOnlyWithCCNCOrWithoutATransform)
{
    // The filter shifts left by 2, limits to 65535 and shifts right by 2. For example, 16384
    // becomes 65536, is limited to 65535 and ends as 16383, whereas 1 becomes 4 and returns to 1.
    struct Case {
        uint16_t in;
        uint16_t out;
    } cases[] = {{0, 0}, {1, 1}, {16383, 16383}, {16384, 16383}, {40000, 16383}, {65535, 16383}};
    CBufferedImage image(2, 1, 3);
    gDebugManager->SetValue("CCNC", false, 1);
    gDebugManager->ClearLogLines();
    CICCFilter filter(SrgbToAdobe(), &fManager, 2, -2, nullptr);
    // No profile is called "Missing", so this world has no usable transform.
    CColorWorld broken(Spec("sRGB Profile"), 1, Spec("Missing"), 1);
    CICCFilter invalid(broken, &fManager, 2, -2, nullptr);
    for (CICCFilter* f : {&filter, &invalid}) {
        for (const auto& c : cases) {
            std::fill_n(image.fData, 6, c.in);
            ASSERT_TRUE(f->FilterResult(image, CXRect(0, 0, 2, 1), nullptr));
            EXPECT_EQ(image.fData[0], c.out) << c.in;
            EXPECT_EQ(image.fData[5], c.out) << c.in;
        }
        // Removed after the first filter's pass, so the valid filter runs with the key and the
        // invalid one without it. Each therefore has a different reason to skip the transform.
        gDebugManager->RemoveKey("CCNC", false);
    }
    // The invalid world's stage says so once, however many rows pass.
    std::fill_n(image.fData, 6, uint16_t(100));
    // This is the seventh call on the invalid filter, after the six cases above, yet the log may
    // hold only one message.
    invalid.FilterResult(image, CXRect(0, 0, 2, 1), nullptr);
    size_t lines = 0;
    for (const auto& line : gDebugManager->GetLogLines())
        lines += line.find("the colour world is invalid") != std::string::npos;
    EXPECT_EQ(lines, 1u);
}

TEST_F(ICCFilterTest, HeightZeroAndSourceAsDestination)
{
    CICCFilter filter(SrgbToAdobe(), &fManager, 0, 0, nullptr);
    auto source = Noise(kWidth, 2);
    auto before = source->Clone();
    // An empty rectangle must leave the samples alone even when source and destination are the
    // same image.
    filter.Convert(CXRect(0, 0, kWidth, 0), *source, *source);
    EXPECT_TRUE(std::equal(before->fData, before->fData + kWidth * 6, source->fData));
    // Into another image: the source stays, the destination gets the conversion.
    auto destination = CBufferedImage::New(kWidth, 2, 3);
    filter.Convert(CXRect(0, 0, kWidth, 2), *source, *destination);
    EXPECT_TRUE(std::equal(before->fData, before->fData + kWidth * 6, source->fData));
    // The destination filled above is the reference: converting in place must give the same
    // samples as converting into another image.
    filter.Convert(CXRect(0, 0, kWidth, 2), *source, *source);
    EXPECT_TRUE(std::equal(source->fData, source->fData + kWidth * 6, destination->fData));
}

TEST_F(ICCFilterTest, TheChainMakesTheStageFromItsArguments)
{
    // The constructors have to be registered before MakeStage can find "CICCFilter"; they are
    // cleared again at the end so that later tests do not inherit them.
    RegisterColorStages();
    CStageArgs args;
    args.Add("InputProfile", std::string("")).Add("RGBProfile", std::string("sRGB Profile.icc"))
        .Add("colorManager", static_cast<const void*>(&fManager));
    auto stage = std::dynamic_pointer_cast<CICCFilter>(MakeStage("CICCFilter", args));
    ASSERT_TRUE(stage);
    EXPECT_EQ(stage->GetName(), "icc");
    // The arguments name no shifts, so 2 and 0 are what the stage gets by default.
    EXPECT_EQ(stage->GetPreShift(), 2);
    EXPECT_EQ(stage->GetPostShift(), 0);
    EXPECT_TRUE(stage->GetWorld().IsValid());
    EXPECT_EQ(stage->GetWorld().GetProfile(0).GetFullPath(), Path("Varnelholm RGB.icc"));
    ClearStageConstructors();
}

TEST_F(ICCFilterTest, EightThreadsThroughOneTransformEqualOneThread)
{
    CICCFilter filter(SrgbToAdobe(), &fManager, 2, 0, nullptr);
    auto source = Noise(256, 64, 16383, 9);
    const std::vector<uint16_t> single = Run(filter, *source);
    std::vector<std::unique_ptr<CBufferedImage>> copies;
    for (int i = 0; i < 8; ++i)
        copies.push_back(source->Clone());
    std::vector<std::thread> threads;
    // The threads share the filter, but each writes to its own image. Capturing copy by reference
    // is valid because the vector does not change until all threads are joined.
    for (auto& copy : copies)
        threads.emplace_back([&filter, &copy] { filter.FilterResult(*copy, CXRect(0, 0, 256, 64), nullptr); });
    for (auto& t : threads)
        t.join();
    for (const auto& copy : copies)
        EXPECT_TRUE(std::equal(single.begin(), single.end(), copy->fData));
}

}  // namespace
