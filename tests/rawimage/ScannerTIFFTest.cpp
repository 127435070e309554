// The scanner TIFF reader over files written by libtiff and rewritten by tiffcp: sizes and
// resolutions, row-for-row reading at scale 1.0 with and without a crop, the files it
// refuses, and the preview, which never passes its height.

#include "core/foundation/DebugManager.h"
#include "core/foundation/StreamFactory.h"
#include "core/rawimage/ScannerTIFF.h"
#include "core/records/ImageDescription.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The default values describe an image the scanner reads: 20 x 7 pixels of 16-bit RGB at 300 per
// inch, uncompressed. Tests change single fields to reach other cases. The order of the fields
// matters, because the table of refused files fills them by position.
struct sTiff {
    uint32_t width = 20;
    uint32_t height = 7;
    uint16_t bits = 16;
    uint16_t samples = 3;
    uint16_t photometric = PHOTOMETRIC_RGB;
    uint16_t unit = RESUNIT_INCH;
    float resolution = 300;
    const char* compression = "none";
};

// Each sample follows from its position alone, so a test can work out the expected value without
// keeping the image. Sample 1 of pixel 1, 1 is 911 + 373 + 5003 = 6287; for 8 bits only the low
// byte is kept.
uint32_t SampleValue(uint32_t x, uint32_t y, uint32_t c, uint16_t bits)
{
    const uint32_t v = (x * 911 + y * 373 + c * 5003) % 65536;
    return bits == 8 ? v & 0xFF : v;
}

/// Writes the image with libtiff, one row a strip, then lets tiffcp lay it out again in
/// strips of three rows.
bool WriteTiff(const std::string& path, const sTiff& t)
{
    const std::string first = path + ".libtiff.tif";
    TIFF* tif = TIFFOpen(first.c_str(), "w");
    if (tif == nullptr)
        return false;
    // libtiff needs the size and layout fields before the first scanline is written.
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, t.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, t.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, t.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, t.samples);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, t.photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, t.unit);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, t.resolution);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, t.resolution);
    std::vector<uint8_t> row(size_t(t.width) * t.samples * (t.bits / 8));
    bool ok = true;
    // A failed row ends the loop but not the function, so the file is still closed below.
    for (uint32_t y = 0; y < t.height && ok; ++y) {
        for (uint32_t x = 0; x < t.width; ++x)
            for (uint32_t c = 0; c < t.samples; ++c) {
                const uint32_t v = SampleValue(x, y, c, t.bits);
                const size_t i = size_t(x) * t.samples + c;
                // libtiff takes 16-bit samples in the machine's own byte order, so they are stored
                // as whole uint16_t values and not byte by byte.
                if (t.bits == 8)
                    row[i] = uint8_t(v);
                else
                    reinterpret_cast<uint16_t*>(row.data())[i] = uint16_t(v);
            }
        ok = TIFFWriteScanline(tif, row.data(), y, 0) == 1;
    }
    // Closing writes out the directory, which has to be on disk before tiffcp opens the file.
    TIFFClose(tif);
    // The quotes are needed because test names such as "8 bits" put spaces in the path. With 3
    // rows a strip, 7 rows give strips of 3, 3 and 1, so the reader also meets a short last strip.
    const std::string command = "tiffcp -c " + std::string(t.compression) + " -r 3 '" + first + "' '" + path + "'";
    return ok && lgtest::RunCommand(command + " 2>&1").status == 0;
}

/// A description whose crop is the whole image (or from its left and top pixel) at the
/// file's 300 pixels per inch: scale 1.0.
CImageDescription WholeImage(const sTiff& t, uint32_t left = 0, uint32_t top = 0, int32_t ppi = 300)
{
    CImageDescription d;
    d.SetResolution(ppi);
    // Pixels are turned into centimetres: 20 pixels at 300 per inch are about 0.169 cm. The last
    // two arguments are the right and bottom edges, not a width and height, so a left of 5 leaves
    // 15 of 20 columns.
    d.SetCrop(left * 2.54 / ppi, top * 2.54 / ppi, t.width * 2.54 / ppi, t.height * 2.54 / ppi);
    return d;
}

/// Every line takes a source line and completes a preview line: its first pixels.
class CFirstPixels : public CScanResize {
public:
    explicit CFirstPixels(uint32_t width) : width_(width) {}
    // Only the third argument, the output width, matters to this resizer.
    void Init(uint32_t, uint32_t, uint32_t width, uint32_t) override { width_ = width; }
    void ProcessLine(const uint16_t* source, uint16_t* destination, bool& consumed, bool& ready) override
    {
        std::copy_n(source, size_t(width_) * 3, destination);
        consumed = ready = true;
    }

private:
    uint32_t width_;
};

// The resizer maker outlasts a test, so it is cleared both before and after each one. If the maker
// of the preview test stayed in place, the test that expects scale 0.5 to fail for want of a
// resizer would depend on the order of the tests.
class ScannerTIFFTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitStreamFactory();
        gDebugManager->ClearLogLines();
        SetScanResizeMaker(nullptr);
    }
    void TearDown() override { SetScanResizeMaker(nullptr); }
    CFileSpec Spec(const std::string& name) const { return CFileSpec((folder_ / name).c_str(), CFileSpec::kReadOnly); }

    lgtest::TempFolder folder_;
};

TEST_F(ScannerTIFFTest, DefaultsBeforeAnyFileIsOpened)
{
    CScannerTIFF scanner;
    CImageDescription description;  // 300 pixels per inch
    scanner.SetDescription(&description);
    // The width before opening is 3072 pixels, and 3072 * 2.54 / 300 is 26.01 cm.
    EXPECT_NEAR(scanner.GetWidthCm(), 26.01, 0.005);
    EXPECT_NEAR(scanner.GetHeightCm(), 26.01, 0.005);
    EXPECT_EQ(scanner.GetOutputWidth(), 768);
    EXPECT_EQ(scanner.GetNominalPercent(), 100);
    scanner.SetScale(2.0f);
    EXPECT_NEAR(scanner.GetWidthCm(), 52.02, 0.01);
}

TEST_F(ScannerTIFFTest, RowsAreReadOneForOneAtScaleOne)
{
    struct sCase {
        const char* name;
        uint16_t bits;
        uint32_t left, top;
    } cases[] = {{"16 bits", 16, 0, 0}, {"8 bits", 8, 0, 0}, {"16 bits from column 5 and row 2", 16, 5, 2}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        sTiff t;
        t.bits = c.bits;
        const std::string name = std::string(c.name) + ".tif";
        ASSERT_TRUE(WriteTiff(folder_ / name, t));
        CScannerTIFF scanner(Spec(name));
        // This scale is set so that Start has something to undo; if it stayed, the width in
        // centimetres would come out three times too large.
        scanner.SetScale(3.0f);
        CImageDescription description = WholeImage(t, c.left, c.top);
        ASSERT_EQ(scanner.Start(&description, false, nullptr, 0), 0);
        EXPECT_EQ(scanner.GetScaleX(), 1.0f);
        EXPECT_NEAR(scanner.GetWidthCm(), t.width * 2.54 / 300, 1e-4) << "opening sets the scale back to 1";
        // The third case starts at column 5 and row 2, which leaves 15 columns and 5 lines.
        const uint32_t width = t.width - c.left, lines = t.height - c.top;
        EXPECT_EQ(scanner.GetOutputLines(), lines);
        std::vector<uint16_t> line(size_t(width) * 3);
        uint16_t counter = 0;
        for (uint32_t y = 0; y < lines; ++y) {
            ASSERT_EQ(scanner.ReadLine(line.data(), counter), 0) << "line " << y;
            for (uint32_t x = 0; x < width; ++x)
                for (uint32_t s = 0; s < 3; ++s) {
                    const uint32_t v = SampleValue(x + c.left, y + c.top, s, c.bits);
                    // Lines hold 14-bit values. A 16-bit sample loses its two low bits, 65535
                    // becoming 16383, and an 8-bit sample moves up by six, 255 becoming 16320.
                    ASSERT_EQ(line[size_t(x) * 3 + s], c.bits == 16 ? v >> 2 : v << 6) << x << "," << y;
                }
        }
        // ReadLine adds the samples of each line to the counter: 7 * 20 * 3 = 420 for a whole
        // image and 5 * 15 * 3 = 225 for the cropped one.
        EXPECT_EQ(counter, lines * width * 3);
        EXPECT_EQ(scanner.ReadLine(line.data(), counter), -1);
        // Reading on after the end must keep giving -1 and not start over.
        EXPECT_EQ(scanner.ReadLine(line.data(), counter), -1);
        EXPECT_EQ(scanner.GetOutputLines(), lines) << "the count stays after the last line";
        // The file was closed: a new Start reads from the first line again.
        ASSERT_EQ(scanner.Start(&description, false, nullptr, 0), 0);
        ASSERT_EQ(scanner.ReadLine(line.data(), counter), 0);
        const uint32_t first = SampleValue(c.left, c.top, 0, c.bits);
        EXPECT_EQ(line[0], c.bits == 16 ? first >> 2 : first << 6);
    }
}

TEST_F(ScannerTIFFTest, ResolutionUnits)
{
    // 100 pixels per centimetre are 254 per inch. Without a unit the stored 72 is disregarded and
    // 300 is used.
    struct sCase {
        const char* name;
        uint16_t unit;
        float resolution;
        float expected;
    } cases[] = {
        {"centimetres", RESUNIT_CENTIMETER, 100, 254},
        {"inches", RESUNIT_INCH, 240, 240},
        {"no unit", RESUNIT_NONE, 72, 300},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        sTiff t;
        t.unit = c.unit;
        t.resolution = c.resolution;
        const std::string name = std::string(c.name) + ".tif";
        ASSERT_TRUE(WriteTiff(folder_ / name, t));
        CScannerTIFF scanner(Spec(name));
        // Output at the file's own resolution: scale 1.0, which reads without a resizer.
        CImageDescription description = WholeImage(t, 0, 0, int32_t(c.expected));
        ASSERT_EQ(scanner.Start(&description, false, nullptr, 0), 0);
        EXPECT_EQ(scanner.GetScaleX(), 1.0f);
        EXPECT_FLOAT_EQ(scanner.GetSourceResolution(), c.expected);
        EXPECT_NEAR(scanner.GetWidthCm(), t.width * 2.54 / c.expected, 1e-4);
        // No line is read here, so the file doesn't reach the end that would close it and is
        // finished by hand.
        scanner.Finish();
    }
}

TEST_F(ScannerTIFFTest, FilesItCannotReadAreRefused)
{
    // Each written file departs from a readable one in a single respect: colour model, number of
    // samples, resolution or compression. The last row writes nothing, so its path doesn't exist.
    struct sCase {
        const char* name;
        sTiff tiff;
        bool write;
    } cases[] = {
        {"CMYK", {20, 7, 8, 4, PHOTOMETRIC_SEPARATED, RESUNIT_INCH, 300}, true},
        {"grey", {20, 7, 16, 1, PHOTOMETRIC_MINISBLACK, RESUNIT_INCH, 300}, true},
        {"a resolution of 0", {20, 7, 16, 3, PHOTOMETRIC_RGB, RESUNIT_INCH, 0}, true},
        {"LZW strips", {20, 7, 16, 3, PHOTOMETRIC_RGB, RESUNIT_INCH, 300, "lzw"}, true},
        {"no file", {}, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string(c.name) + ".tif";
        if (c.write) {
            ASSERT_TRUE(WriteTiff(folder_ / name, c.tiff));
        }
        CScannerTIFF scanner(Spec(name));
        CImageDescription description = WholeImage(c.tiff);
        EXPECT_EQ(scanner.Start(&description, false, nullptr, 0), CScannerTIFF::kStartFailed);
        // 3072 is the width a scanner has before any file is opened.
        EXPECT_EQ(scanner.GetWidth(), 3072u) << "nothing was taken from the file";
    }
    // The log isn't cleared between the cases, so the messages of the CMYK and LZW files can both
    // be looked for after the loop. Compression 5 is the TIFF code for LZW.
    EXPECT_TRUE(lgtest::LogContains("of 4 samples of 8 bits")) << lgtest::LogText();
    EXPECT_TRUE(lgtest::LogContains("of 3 samples of 16 bits, compression 5,")) << lgtest::LogText();
}

TEST_F(ScannerTIFFTest, OtherScalesNeedAResizer)
{
    sTiff t;
    ASSERT_TRUE(WriteTiff(folder_ / "half.tif", t));
    CScannerTIFF scanner(Spec("half.tif"));
    CImageDescription description = WholeImage(t);
    // Half the zoom at the file's own resolution gives scale 0.5, and SetUp has left no resizer
    // maker in place.
    description.SetZoom(50);
    EXPECT_EQ(scanner.Start(&description, false, nullptr, 0), CScannerTIFF::kStartFailed);
    EXPECT_TRUE(lgtest::LogContains("scale 0.5 needs a resizer")) << lgtest::LogText();
    // A crop past the image's right edge is refused too.
    description.SetZoom(100);
    // The crop asks for 24 of 20 columns. The zoom is back at 100, so the missing resizer can't be
    // the cause of this failure.
    description.SetCrop(0, 0, (t.width + 4) * 2.54 / 300, t.height * 2.54 / 300);
    EXPECT_EQ(scanner.Start(&description, false, nullptr, 0), CScannerTIFF::kStartFailed);
}

TEST_F(ScannerTIFFTest, ThePreviewStopsAtItsHeight)
{
    sTiff t;  // 20 x 7: a preview 6 wide is 2 high, while 7 rows reach the resizer
    ASSERT_TRUE(WriteTiff(folder_ / "p.tif", t));
    // The maker passes on the third argument, the output width, so CFirstPixels copies 6 pixels a
    // line into the preview and not the 20 of the source.
    SetScanResizeMaker(
        [](uint32_t, uint32_t, uint32_t width, uint32_t) { return std::make_unique<CFirstPixels>(width); });
    CScannerTIFF scanner(Spec("p.tif"));
    CImageDescription description = WholeImage(t);
    const int32_t previewWidth = 6;
    const size_t previewValues = size_t(previewWidth) * 2 * 3;
    // The 30 extra values are a guard area behind the 36 of the preview. A third preview line of
    // 18 values would land in it and be noticed.
    std::vector<uint16_t> preview(previewValues + 30, 0xBEEF);
    ASSERT_EQ(scanner.Start(&description, false, preview.data(), previewWidth), 0);
    EXPECT_EQ(scanner.GetPreviewHeight(), 2u);
    std::vector<uint16_t> line(size_t(t.width) * 3);
    uint16_t counter = 0;
    // Reading goes through all 7 rows, and the resizer reports a finished preview line for each,
    // so the scanner itself must stop after two.
    while (scanner.ReadLine(line.data(), counter) == 0) {
    }
    EXPECT_EQ(scanner.GetPreviewLinesWritten(), 2u);
    for (size_t i = previewValues; i < preview.size(); ++i)
        ASSERT_EQ(preview[i], 0xBEEF) << "written past the preview at " << i;
    // The preview holds the values times 4: the 16-bit samples again, less their low bits.
    EXPECT_EQ(preview[0], (SampleValue(0, 0, 0, 16) >> 2) << 2);
    // Index 6 * 3 + 4 = 22 is the second sample of the second pixel in preview row 1. Its source
    // value 6287 becomes 1571 as 14 bits and 6284 in the preview.
    EXPECT_EQ(preview[size_t(previewWidth) * 3 + 4], (SampleValue(1, 1, 1, 16) >> 2) << 2);
}

}  // namespace
