// Preview files of captures the flow wrote: read back by libtiff, tiffinfo and exiftool.
#include "capture/CaptureFlowMacNG.h"
#include "capture/LensKeystoneGeometry.h"
#include "capture/PreviewRotation.h"

#include "core/foundation/DebugManager.h"
#include "core/metacollection/MetaCollection.h"
#include "core/metadata/IPTCHandler.h"
#include "core/records/ImageSetting.h"
#include "processing/color/ColorSyncManagerNG.h"
#include "processing/lens/Keystone.h"
#include "support/TestLog.h"
#include "tools/profiles/StandardProfiles.h"

#include "CaptureFlowFixture.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace {

using lgtest::ExifTool;

// Packed RGB, three bytes a pixel with no padding between rows. Pixel (x, y) starts at (y * width
// + x) * 3.
struct sTiffImage {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
};

// The pixels of an 8-bit RGB TIFF as libtiff reads them; empty when it does not open.
sTiffImage ReadTiff(const std::string& path)
{
    sTiffImage image;
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    if (tiff == nullptr)
        return image;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &image.width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &image.height);
    // Widened to size_t before multiplying, so a large image does not overflow 32 bits.
    image.pixels.resize(size_t(image.width) * image.height * 3);
    for (uint32_t y = 0; y < image.height; ++y)
        TIFFReadScanline(tiff, image.pixels.data() + size_t(y) * image.width * 3, y, 0);
    TIFFClose(tiff);
    return image;
}

// Sets a debug value for the length of a scope. The destructor removes the key, also when an
// ASSERT returns early, so later writes and tests do not see it.
class DebugKey {
public:
    DebugKey(const char* name, double value) : name_(name) { gDebugManager->SetValue(name_, false, value); }
    ~DebugKey() { gDebugManager->RemoveKey(name_, false); }

private:
    std::string name_;
};

// Each test starts from one captured raw file and from "stored.tif", the preview written with
// nothing turned or cut. Expected images are computed from those stored pixels with the same
// helpers for turning, cropping and mirroring, and then compared byte for byte; only the keystone
// test allows a range.
struct PreviewFileTest : lgtest::CaptureFixture {
    lgtest::TempFolder profiles;
    std::unique_ptr<CColorSyncManagerNG> colorManager;
    std::string raw;
    sTiffImage stored;

    void SetUp() override
    {
        CaptureFixture::SetUp();
        TIFFSetWarningHandler(nullptr);  // the raw's private tags are unknown to libtiff
        RegisterMetaCollection();
        // The profiles have to be on disk before their folder is named and the lists are
        // refreshed, as the written TIFF is expected to carry one of them.
        ASSERT_TRUE(standardprofiles::WriteAll(profiles.Path()));
        CColorSyncManagerNG::SetProfileFolders({profiles.Path()});
        colorManager = std::make_unique<CColorSyncManagerNG>();
        colorManager->RefreshProfileLists();
        // The image data gets a plain pointer while the fixture keeps the ownership, so TearDown
        // has to take it back.
        imageData->SetColorManager(colorManager.get(), false);

        sGPSFix fix;
        fix.valid = true;
        // 48.5 becomes 48 degrees 30 minutes and 11.25 becomes 11 degrees 15 minutes; the tests
        // read them back as decimals.
        DegreesToDMS(fix.latitude, 'a', 48.5);
        DegreesToDMS(fix.longitude, 'o', 11.25);
        // Set before the capture, so that the raw file is written with this position.
        flow->SetFixedGPS(fix);
        bool shown = false;
        ASSERT_EQ(flow->Capture(CCaptureFlow::kSingleShot, &shown), 0);
        raw = flow->GetCaptureFileSpec().GetFullPath();
        {
            // The inner block ends the life of this file object before the flow opens the same
            // path for the preview.
            CRawImageFile file(CFileSpec(raw.c_str(), false), false);
            // The tests read dataset 120 back as Caption-Abstract and 80 as By-line.
            file.SetIPTCTag(CTagIPTC(120, "A caption of the studio"));
            file.SetIPTCTag(CTagIPTC(80, "The photographer"));
            ASSERT_GT(file.Write(), 0u);
        }
        // The stored preview, through the same writer with nothing to turn or cut.
        ASSERT_EQ(Write("stored.tif"), 0);
        stored = ReadTiff(folder / "stored.tif");
        // ReadTiff gives a 0 x 0 image on failure. Without these checks a broken setup could
        // compare empty pixels with empty pixels and pass.
        ASSERT_GT(stored.width, 8u);
        ASSERT_GT(stored.height, 8u);
    }
    void TearDown() override
    {
        // Detached here because the fixture's members, the manager among them, are destroyed after
        // TearDown.
        imageData->SetColorManager(nullptr, false);
        // The profile folders and the published lists are shared by the whole process, so they are
        // emptied for the next test.
        CColorSyncManagerNG::SetProfileFolders({});
        PublishProfileLists(nullptr);
    }
    // Writes the fixture's raw file as a TIFF under the given name in the test folder and hands
    // back the flow's code, 0 for success. The geometry is not passed: it comes from the settings
    // in force at the call.
    int16_t Write(const std::string& name)
    {
        const std::string out = folder / name;
        return flow->WritePreviewFile(CFileSpec(raw.c_str(), false), CFileSpec(out.c_str(), false), false, 0);
    }
    // The right half of the stored preview, as CropRGB keeps it.
    std::vector<uint8_t> StoredCrop(const CTemplateRect<double>& rect, int32_t& w, int32_t& h)
    {
        // CropRGB works in place, so it gets a copy and the stored pixels stay whole for the next
        // comparison.
        std::vector<uint8_t> pixels = stored.pixels;
        CropRGB(pixels.data(), int32_t(stored.width), int32_t(stored.height), rect, w, h);
        // The kept pixels lie packed at the front of the buffer, and the crop's size comes back in
        // w and h. The rest is cut off so that the vectors compare equal.
        pixels.resize(size_t(w) * size_t(h) * 3);
        return pixels;
    }
};

}  // namespace

TEST_F(PreviewFileTest, TheTiffCarriesThePreviewStructureAndTheRawFilesMetadata)
{
    const std::string path = folder / "stored.tif";
    // The error stream is folded into the output so that a failure message shows what tiffinfo
    // complained about.
    const lgtest::CommandResult info = lgtest::RunCommand("tiffinfo '" + path + "' 2>&1");
    ASSERT_EQ(info.status, 0) << info.output;
    for (const char* line : {"Bits/Sample: 8", "Samples/Pixel: 3", "Photometric Interpretation: RGB color",
                             "Compression Scheme: None", "Resolution: 72, 72 pixels/inch", "ICC Profile: <present>"})
        EXPECT_NE(info.output.find(line), std::string::npos) << line << "\n" << info.output;
    // One strip holds the whole image, so the rows per strip equal the height.
    EXPECT_NE(info.output.find("Rows/Strip: " + std::to_string(stored.height)), std::string::npos) << info.output;
    EXPECT_EQ(ExifTool("-ProfileDescription", path), "Varnelholm RGB");

    EXPECT_EQ(ExifTool("-IPTC:Caption-Abstract", path), "A caption of the studio");
    EXPECT_EQ(ExifTool("-IPTC:By-line", path), "The photographer");
    // "2025:11:12 13:14:15" is 19 characters; whatever follows, such as a zone, is left out of the
    // comparison.
    EXPECT_EQ(ExifTool("-XMP-photoshop:DateCreated", path).substr(0, 19), "2025:11:12 13:14:15");
    EXPECT_EQ(ExifTool("-n -GPSLatitude", path), "48.5");
    EXPECT_EQ(ExifTool("-n -GPSLongitude", path), "11.25");
    // Compared with the raw file's own value, so the test does not depend on a fixed camera name.
    EXPECT_EQ(ExifTool("-Make", path), ExifTool("-Make", raw));
    // This tag has to give the size of the preview, not that of the raw image.
    EXPECT_EQ(ExifTool("-ExifImageWidth", path), std::to_string(stored.width));
}

// The current image's geometry comes from the image data's description.
TEST_F(PreviewFileTest, TheSettingTurnsAndCutsThePreview)
{
    // The steps below set the geometry in the current image's description, which counts only while
    // this raw file is the current one.
    ASSERT_EQ(flow->GetCurrentFile().GetFullPath(), raw);
    int32_t w = 0, h = 0;

    // Below 0.01 degrees nothing is turned, but the crop still applies.
    description.Rotation = 0.005;
    // The corners are fractions of the image in the order left, top, right, bottom.
    description.RelativeCrop = CTemplateRect<double>(0.5, 0, 1, 1);
    ASSERT_EQ(Write("small.tif"), 0);
    sTiffImage small = ReadTiff(folder / "small.tif");
    EXPECT_EQ(small.pixels, StoredCrop(description.RelativeCrop, w, h));
    EXPECT_EQ(small.width, stored.width / 2) << "the right half";
    EXPECT_EQ(small.height, stored.height);

    // 90 degrees is the quarter turn alone.
    description.Rotation = 90;
    description.RelativeCrop = CTemplateRect<double>(0, 0, 1, 1);
    ASSERT_EQ(Write("quarter.tif"), 0);
    sTiffImage quarter = ReadTiff(folder / "quarter.tif");
    // A quarter turn swaps the sides, so a 600 x 400 preview becomes 400 x 600.
    ASSERT_EQ(quarter.width, stored.height);
    ASSERT_EQ(quarter.height, stored.width);
    EXPECT_EQ(quarter.pixels, RotateRGB(stored.pixels.data(), int32_t(stored.width), int32_t(stored.height), w, h, 90));

    // 135 degrees, with the stages of "debugRotation": the turned and padded image, uncut.
    description.Rotation = 135;
    description.RelativeCrop = CTemplateRect<double>(0.5, 0, 1, 1);
    {
        // The key lives only to the end of this block, as the next write needs the finished image
        // and not a stage of it.
        DebugKey stages("debugRotation", 2);
        ASSERT_EQ(Write("padded.tif"), 0);
        sTiffImage padded = ReadTiff(folder / "padded.tif");
        // The sides are neither swapped nor halved, although the crop asks for the right half: 600
        // x 400 would give 608 x 408.
        EXPECT_EQ(padded.width, stored.width + 8);
        EXPECT_EQ(padded.height, stored.height + 8);
    }
    ASSERT_EQ(Write("oblique.tif"), 0);
    sTiffImage oblique = ReadTiff(folder / "oblique.tif");
    // The expected image is turned first and cropped second. The crop's fractions refer to the
    // turned image, whose size RotateRGB puts in w and h, so the other order would keep a
    // different part.
    std::vector<uint8_t> turned = RotateRGB(stored.pixels.data(), int32_t(stored.width), int32_t(stored.height), w,
                                            h, 135);
    // CropRGB needs the turned size as input, so the cropped size gets its own variables.
    int32_t cw = 0, ch = 0;
    CropRGB(turned.data(), w, h, description.RelativeCrop, cw, ch);
    turned.resize(size_t(cw) * size_t(ch) * 3);
    EXPECT_EQ(oblique.width, uint32_t(cw));
    EXPECT_EQ(oblique.pixels, turned);

    // Mirrored: every row reversed.
    description.Rotation = 0;
    // The turn and the crop are set back to neutral so that the mirror alone makes the difference.
    description.RelativeCrop = CTemplateRect<double>(0, 0, 1, 1);
    description.SetMirror(true);
    ASSERT_EQ(Write("mirror.tif"), 0);
    // MirrorRGB changes its buffer, hence the copy.
    std::vector<uint8_t> mirrored = stored.pixels;
    MirrorRGB(mirrored.data(), int32_t(stored.width), int32_t(stored.height));
    EXPECT_EQ(ReadTiff(folder / "mirror.tif").pixels, mirrored);
}

// Another file's own setting gives the geometry; the browser holds the object.
TEST_F(PreviewFileTest, AFileThatIsNotCurrentUsesItsOwnSetting)
{
    // With the files kept, the flow later gets the same object from the browser and so sees the
    // crop set on it here.
    browser.keepFiles = true;
    std::shared_ptr<CRawImageFile> file = browser.GetRawImageFile(CFileSpec(raw.c_str(), false), true);
    ASSERT_NE(file, nullptr);
    file->GetCurrentSetting()->GetDescription()->RelativeCrop = CTemplateRect<double>(0.5, 0, 1, 1);
    // A different crop on purpose: if the flow took this one, the output would be a quarter of the
    // width and height, not the right half.
    description.RelativeCrop = CTemplateRect<double>(0, 0, 0.25, 0.25);  // not used
    // Makes the raw file no longer the current one, which sends the flow to the file's own
    // setting.
    flow->ClearCurrentImage();
    ASSERT_EQ(Write("own.tif"), 0);
    int32_t w = 0, h = 0;
    EXPECT_EQ(ReadTiff(folder / "own.tif").pixels, StoredCrop(CTemplateRect<double>(0.5, 0, 1, 1), w, h));
}

TEST_F(PreviewFileTest, AKeystoneWithoutGeometryWritesNothing)
{
    // The keystone is switched on both here and in the file's own correction, so the flow meets it
    // in either place.
    correction.ApplyKeystone = true;
    correction.KeyVerticalOffset = 12;
    browser.keepFiles = true;
    std::shared_ptr<CRawImageFile> file = browser.GetRawImageFile(CFileSpec(raw.c_str(), false), true);
    ASSERT_NE(file, nullptr);
    CImageCorrection* own = file->GetCurrentSetting()->GetCorrection();
    own->ApplyKeystone = true;
    own->KeyVerticalOffset = 12;
    // The call must fail and not fall back to a preview without the warp, which would show the
    // wrong geometry.
    EXPECT_EQ(Write("keystone.tif"), -1);
    EXPECT_FALSE(std::filesystem::exists(folder / "keystone.tif"));
}

// With the lens layer's geometry the preview is warped by a keystone that folds in the turn and
// the mirror: its size is the crop's output rectangle, and every pixel shows the stored
// preview where the keystone maps it back (within the four nearest samples there, the range
// the warp keeps to).
TEST_F(PreviewFileTest, AKeystonedPreviewFollowsTheKeystone)
{
    // The geometry is registered for the whole process. It is taken out again at the end, since
    // the test without geometry relies on there being none.
    RegisterKeystoneGeometry();
    browser.keepFiles = true;
    std::shared_ptr<CRawImageFile> file = browser.GetRawImageFile(CFileSpec(raw.c_str(), false), true);
    ASSERT_NE(file, nullptr);
    CImageCorrection* own = file->GetCurrentSetting()->GetCorrection();
    const int32_t W = int32_t(stored.width), H = int32_t(stored.height);
    // The width is a parameter because the stored and the warped image differ in size. At width
    // 100, channel 1 of pixel (2, 1) is byte (100 + 2) * 3 + 1 = 307.
    auto at = [&](const std::vector<uint8_t>& pixels, int32_t width, int32_t x, int32_t y, int32_t c) {
        return pixels[(size_t(y) * size_t(width) + size_t(x)) * 3 + size_t(c)];
    };

    const struct {
        const char* name;
        double vertical, horizontal, rotation;
        bool mirror;
        CTemplateRect<double> crop;
    } cases[] = {
        {"vertical", 25, 0, 0, false, {0, 0, 1, 1}},
        {"both offsets, cropped", -15, 20, 0, false, {0.1, 0.2, 0.7, 0.9}},
        {"turned and mirrored", 20, 0, 30, true, {0, 0, 1, 1}},
        {"no crop stands for the whole", 0, 30, 0, false, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        own->ApplyKeystone = true;
        // The offsets go to the file's own correction, while the turn, the mirror and the crop go
        // to the current image's description; the flow has to bring the two together.
        own->KeyVerticalOffset = c.vertical;
        own->KeyHorizontalOffset = c.horizontal;
        description.Rotation = c.rotation;
        description.SetMirror(c.mirror);
        description.RelativeCrop = c.crop;
        ASSERT_EQ(Write("keystone.tif"), 0) << lgtest::LogText();
        const sTiffImage image = ReadTiff(folder / "keystone.tif");

        sKeystoneParams params;
        // This fills in what the correction holds. The turn, the mirror and the angle of view come
        // from elsewhere and are added by hand, or the expected keystone would differ from the one
        // used for the file.
        own->GetKeystoneParams(&params);
        params.Rotation = c.rotation;
        params.Mirror = c.mirror;
        params.FieldOfView = file->GetAngleOfView();
        const CKeystone keystone(tKeyPoint(W, H), 1, params);
        // A crop without width stands for the whole image: for {0, 0, 0, 0} the test 0 > 0 is
        // false, so the full rectangle is used.
        const CXRect dst = keystone.GetOutputPixelRect(c.crop.right > c.crop.left ? c.crop : tKeyRect(0, 0, 1, 1));
        // The right and bottom edges are exclusive, so left 10 and right 110 make 100 columns.
        ASSERT_EQ(image.width, uint32_t(dst.right - dst.left));
        ASSERT_EQ(image.height, uint32_t(dst.bottom - dst.top));

        double m[9];
        // Nine coefficients, row by row, that lead from an output position back to the stored
        // preview.
        keystone.GetPixelInverse().Get(m);
        int checked = 0;
        for (int32_t j = 0; j < int32_t(image.height); ++j)
            for (int32_t i = 0; i < int32_t(image.width); ++i) {
                // The file begins at the corner of the output rectangle, so column i is keystone
                // position dst.left + i. z is the perspective divisor, which varies over the image
                // once the keystone tilts it.
                const double x = dst.left + i, y = dst.top + j, z = m[6] * x + m[7] * y + m[8];
                const double sx = (m[0] * x + m[1] * y + m[2]) / z, sy = (m[3] * x + m[4] * y + m[5]) / z;
                // floor gives the upper left of the four neighbours: position (10.4, 7.8) lies
                // between columns 10 and 11 and rows 7 and 8.
                const int32_t x0 = int32_t(std::floor(sx)), y0 = int32_t(std::floor(sy));
                // Positions outside the stored preview have no source, and those at its border are
                // left out as well. With W = 100, x0 runs from 1 to 97, so neither x0 nor x0 + 1
                // touches the outermost columns.
                if (x0 < 1 || y0 < 1 || x0 >= W - 2 || y0 >= H - 2)
                    continue;
                for (int32_t k = 0; k < 3; ++k) {
                    const uint8_t near[4] = {at(stored.pixels, W, x0, y0, k), at(stored.pixels, W, x0 + 1, y0, k),
                                             at(stored.pixels, W, x0, y0 + 1, k),
                                             at(stored.pixels, W, x0 + 1, y0 + 1, k)};
                    const uint8_t v = at(image.pixels, int32_t(image.width), i, j, k);
                    // A weighted mean of four samples cannot leave their range, so this holds
                    // without repeating the exact weights and rounding of the warp.
                    const auto [low, high] = std::minmax_element(near, near + 4);
                    // Converted to int so that a failure prints numbers and not characters. ASSERT
                    // stops at the first bad pixel and so avoids a flood of messages.
                    ASSERT_GE(int(v), int(*low)) << i << ", " << j << " from " << sx << ", " << sy;
                    ASSERT_LE(int(v), int(*high)) << i << ", " << j << " from " << sx << ", " << sy;
                }
                ++checked;
            }
        // Guards against an empty pass: if the mapping sent nearly every pixel outside, the loop
        // would skip them all and find no error. A 400 x 300 preview needs more than 30000 checked
        // pixels.
        EXPECT_GT(checked, W * H / 4) << "most of the preview is checked";
    }
    SetKeystoneGeometry(nullptr);
}

// Nothing readable: -1, and neither a new file nor a changed old one at the output.
TEST_F(PreviewFileTest, FilesWithoutAPreviewLeaveTheOutputAsItWas)
{
    // The extension and the first bytes look like a raw file, so the failure has to come from
    // reading further.
    const std::string garbage = folder / "garbage.3FR";
    std::ofstream(garbage) << "II*\0 not a raw file";
    const std::string empty = folder / "empty.fff";
    // The braces matter: with parentheses this would declare a variable named empty and create no
    // file.
    std::ofstream{empty};
    std::ofstream(folder / "kept.tif") << "an older file";
    // Four ways to have no preview: unreadable content, a file of zero length, a missing file and
    // an empty path.
    for (const std::string& source : {garbage, empty, folder / "absent.3FR", std::string()}) {
        SCOPED_TRACE(source);
        const std::string out = folder / "new.tif";
        EXPECT_EQ(flow->WritePreviewFile(CFileSpec(source.c_str(), false), CFileSpec(out.c_str(), false), false, 0),
                  -1);
        EXPECT_FALSE(std::filesystem::exists(out));
        // The same source is tried on an existing file, which must keep its bytes; a writer that
        // opened the output before reading the source would empty it.
        const std::string kept = folder / "kept.tif";
        EXPECT_EQ(flow->WritePreviewFile(CFileSpec(source.c_str(), false), CFileSpec(kept.c_str(), false), false, 0),
                  -1);
        std::ifstream in(kept);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "an older file");
    }
    // An output that cannot be written: -1, no file beside it left behind.
    const std::string blocked = folder / "no-such-folder/out.tif";
    // The raw file is good here, so only the missing parent folder can make the call fail.
    EXPECT_EQ(flow->WritePreviewFile(CFileSpec(raw.c_str(), false), CFileSpec(blocked.c_str(), false), false, 0), -1);
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
        EXPECT_EQ(entry.path().string().find(".lgtmp-"), std::string::npos) << entry.path();
}

// The platform side's JPEG: the TIFF goes through a private temporary folder that is gone
// afterwards, and the JPEG keeps the metadata.
TEST_F(PreviewFileTest, TheJpegPreviewKeepsTheMetadataAndLeavesNoTemporaryFile)
{
    // Counts the entries whose name starts with the prefix, since a match at position 0 adds one.
    auto previewFolders = [] {
        int n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
            n += entry.path().filename().string().rfind("lumigrade-preview-", 0) == 0 ? 1 : 0;
        return n;
    };
    // Comparing the count before and after, and not with zero, keeps folders left by other runs
    // from failing the test.
    const int before = previewFolders();
    const std::string out = folder / "preview.jpg";
    // true asks for a JPEG, with 900 as its quality.
    ASSERT_EQ(flow->WritePreviewFile(CFileSpec(raw.c_str(), false), CFileSpec(out.c_str(), false), true, 900), 0);
    EXPECT_EQ(previewFolders(), before);
    EXPECT_EQ(ExifTool("-FileType", out), "JPEG");
    EXPECT_EQ(ExifTool("-IPTC:Caption-Abstract", out), "A caption of the studio");
    EXPECT_EQ(ExifTool("-XMP-photoshop:DateCreated", out).substr(0, 19), "2025:11:12 13:14:15");
    EXPECT_EQ(ExifTool("-n -GPSLatitude", out), "48.5");
    // Nothing is turned or cut in this test, so the JPEG is as wide as the stored preview.
    EXPECT_EQ(ExifTool("-ImageWidth", out), std::to_string(stored.width));
}
