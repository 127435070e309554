// Platform images: sizes and Exif getters over JPEGs made by cjpeg and edited by exiftool,
// GPS time stamps, side-file XMP, the cache folder rule, and the export checked by djpeg,
// exiftool and tiffinfo.

#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamFactory.h"
#include "core/metadata/GPSHelper.h"
#include "core/metadata/XMPData.h"
#include "core/rawimage/PreviewCacheController.h"
#include "core/rawimage/RawImageFileMac.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageDescription.h"
#include "core/records/ImageSetting.h"
#include "platform/imageio/ImageDestination.h"
#include "platform/imageio/ImageSource.h"
#include "support/Files.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace {

using lgtest::RunCommand;

// Builds a test picture in two steps: a binary PPM written here, then cjpeg turns it into the JPEG
// whose path is returned. A name may contain a subfolder, such as "cache/Pp_00000001", but that
// folder must exist first. The exiftool arguments are pasted into a shell command, so a value with
// a space needs its own quotes. Failed commands are reported without ending the test, and the path
// is returned either way.
std::string MakeJpeg(const lgtest::TempFolder& folder, const std::string& name, uint32_t width, uint32_t height,
                     const std::string& exiftoolArgs)
{
    const std::string ppm = folder / (name + ".ppm");
    {
        // The inner block closes the stream before cjpeg runs, so the whole PPM is on disk when it
        // is read.
        std::ofstream out(ppm, std::ios::binary);
        out << "P6\n" << width << " " << height << "\n255\n";
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                // Red marks the side and green the height, so later pixel checks can tell where a
                // pixel came from. At 400 x 300, x = 199 gives red 220 and x = 200 gives 20, while
                // the bottom row gets green 299 * 255 / 300 = 254.
                const uint8_t rgb[3] = {uint8_t(x < width / 2 ? 220 : 20), uint8_t(y * 255 / height), 90};
                out.write(reinterpret_cast<const char*>(rgb), 3);
            }
    }
    const std::string jpeg = folder / (name + ".jpg");
    EXPECT_EQ(RunCommand("cjpeg -quality 90 " + ppm + " > " + jpeg).status, 0);
    // Without arguments the JPEG stays as cjpeg wrote it; the cases for absent tags depend on
    // this.
    if (!exiftoolArgs.empty()) {
        EXPECT_EQ(RunCommand("exiftool -q -overwrite_original " + exiftoolArgs + " " + jpeg).status, 0);
    }
    return jpeg;
}

// Makes a new file object at every call, so a second Open of the same path shows what is on disk
// and not what an earlier object holds in memory.
std::shared_ptr<CRawImageFileMac> Open(const std::string& path)
{
    return std::make_shared<CRawImageFileMac>(CFileSpec(path.c_str(), true));
}

// GoogleTest builds a new fixture for each test, so every test has its own temporary folder and
// equal file names in two tests do not meet. The stream factory is set up before the test body
// opens a file.
class RawImageFileMac : public testing::Test {
protected:
    void SetUp() override { InitStreamFactory(); }
    lgtest::TempFolder folder_;
};

// Orientation 6 means the stored picture has to be turned by 90 degrees for display, so 400 x 300
// on disk must be reported as 300 x 400. The size getters and the preview are checked separately,
// since they have to agree. The "#" in the argument makes exiftool take 6 as the raw tag value.
TEST_F(RawImageFileMac, OrientationSixSwapsTheSize)
{
    std::shared_ptr<CRawImageFileMac> file = Open(MakeJpeg(folder_, "turned", 400, 300, "-Orientation#=6"));
    EXPECT_TRUE(file->CheckContents());
    EXPECT_TRUE(file->IsValid()) << "the platform read the image";
    EXPECT_EQ(file->GetWidth(), 300u);
    EXPECT_EQ(file->GetHeight(), 400u);
    const sRGB8Image* preview = file->GetPreviewImage(true);
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(preview->width, 300u);
    EXPECT_EQ(preview->height, 400u);
    EXPECT_EQ(*file->ReadPendingFlag(), 1);

    // A file the platform cannot read has size 0 and no usable content.
    const std::string text = folder_ / "note.jpg";
    // The name still ends in .jpg, so the refusal has to come from the content and not from the
    // extension.
    lgtest::WriteFile(text, "not an image");
    EXPECT_FALSE(Open(text)->CheckContents());
    EXPECT_FALSE(Open(text)->IsValid());
}

TEST_F(RawImageFileMac, SubjectDistanceAndExposureGetters)
{
    // The distance has two special values. A numerator of 4294967295 (all 32 bits set) is Exif's
    // infinity and comes back as 0, while a stored 0 means unknown and comes back as -1, the same
    // as a missing tag. Callers must therefore not read 0 as "no distance".
    struct sCase {
        const char* name;
        std::string args;
        double distance;
    } cases[] = {
        {"infinity", "-SubjectDistance=4294967295", 0},
        {"zero", "-SubjectDistance=0", -1},
        {"absent", "", -1},
        {"three and a half metres", "-SubjectDistance=3.5", 3.5},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The same file name is used in each round; cjpeg writes it anew, so no tag of the
        // previous case survives.
        EXPECT_DOUBLE_EQ(Open(MakeJpeg(folder_, "d", 16, 16, c.args))->GetSubjectDistance(), c.distance);
    }
    std::shared_ptr<CRawImageFileMac> file =
        Open(MakeJpeg(folder_, "exposure", 16, 16,
                      "-ExposureTime=1/125 -FNumber=8 -ISO=200 -Model=VN5 -LensModel=L80 -DateTimeOriginal='2024:05:06 "
                      "07:08:09'"));
    // Rationals are packed into one 32-bit value, numerator in the upper 16 bits and denominator
    // in the lower: 1/125 is 65536 + 125 = 65661, and f/8 is 8/1 = 524289.
    EXPECT_EQ(file->GetShutterRational(), int32_t(1 << 16 | 125));
    EXPECT_EQ(file->GetApertureRational(), int32_t(8 << 16 | 1));
    EXPECT_EQ(file->GetIso(), 200);
    EXPECT_EQ(file->GetModelName(), "VN5");
    EXPECT_EQ(file->GetLensModel(), "L80");
    EXPECT_EQ(file->GetDateTimeOriginal(), "2024:05:06 07:08:09");
    EXPECT_EQ(file->GetShutterRational() != 0, true);
}

// The time stamp needs hours, minutes and seconds; exiftool writes all three, so the
// two-value stamp is made by patching the tag's count from 3 to 2.
TEST_F(RawImageFileMac, GpsTimeStampWithoutSecondsSetsNoTime)
{
    // Altitude reference 1 means below sea level, so the 120 written here must be read as -120.
    const std::string args = "-GPSLatitude=48.5 -GPSLatitudeRef=N -GPSLongitude=11.25 -GPSLongitudeRef=E "
                             "-GPSAltitude=120 -GPSAltitudeRef#=1 -GPSTimeStamp=10:05:00";
    std::shared_ptr<CRawImageFileMac> whole = Open(MakeJpeg(folder_, "whole", 16, 16, args));
    CGPSHelper* gps = whole->GetGPS();
    ASSERT_NE(gps, nullptr);
    EXPECT_TRUE(gps->IsTimeValid());
    EXPECT_EQ(gps->GetHours(), 10);
    EXPECT_EQ(gps->GetMinutes(), 5);

    const std::string path = MakeJpeg(folder_, "short", 16, 16, args);
    std::string bytes = lgtest::ReadFile(path);
    // Entry of tag 7, type 5 (RATIONAL), count 3, in either byte order.
    const std::string little("\x07\x00\x05\x00\x03\x00\x00\x00", 8), big("\x00\x07\x00\x05\x00\x00\x00\x03", 8);
    // Both patterns hold zero bytes, which is why they are built with an explicit length. The
    // lowest byte of the count is the last one in big-endian order (offset 7) and the first count
    // byte in little-endian order (offset 4). Changing that one byte moves nothing else, so the
    // other GPS tags remain readable.
    size_t at = bytes.find(big);
    if (at != std::string::npos)
        bytes[at + 7] = 2;
    else if ((at = bytes.find(little)) != std::string::npos)
        bytes[at + 4] = 2;
    // If neither pattern is found the file would still hold the full time stamp, so the test stops
    // here.
    ASSERT_NE(at, std::string::npos);
    lgtest::WriteFile(path, bytes);
    std::shared_ptr<CRawImageFileMac> cut = Open(path);
    gps = cut->GetGPS();
    ASSERT_NE(gps, nullptr);
    // Only the time is dropped: altitude and latitude from the same GPS block must still arrive.
    // The latitude 48.5 is split, with 48 as its whole degrees.
    EXPECT_FALSE(gps->IsTimeValid());
    EXPECT_DOUBLE_EQ(gps->GetAltitude(), -120);
    EXPECT_EQ(gps->GetLatitude().reference, 'N');
    EXPECT_EQ(gps->GetLatitude().degrees, 48);
}

// IPTC written by exiftool into a JPEG (Photoshop segment) and a TIFF (tag 33723).
TEST_F(RawImageFileMac, WithoutASideFileTheXmpComesFromTheImagesIptc)
{
    const std::string iptc = "-Keywords=alpha -Keywords=beta -City=Oslo -By-line='Ann Aker' -Headline=Harbour";
    const std::string jpeg = MakeJpeg(folder_, "iptc", 16, 16, iptc);
    const std::string tiff = folder_ / "iptc.tif";
    // The tags are written again after the conversion, so the TIFF's IPTC comes from exiftool too
    // and does not depend on what convert carries over.
    ASSERT_EQ(RunCommand("convert " + jpeg + " " + tiff + " && exiftool -q -overwrite_original " + iptc + " " + tiff).status,
              0);
    for (const std::string& path : {jpeg, tiff}) {
        SCOPED_TRACE(path);
        std::shared_ptr<CRawImageFileMac> file = Open(path);
        CXMPData* xmp = file->GetXMPData();
        ASSERT_NE(xmp, nullptr);
        // The two separate Keywords entries are joined into one property with a comma and a space,
        // in the order they were written.
        EXPECT_EQ(xmp->GetPropertyString(2), "alpha, beta");
        EXPECT_EQ(xmp->GetPropertyString(22), "Oslo");
        EXPECT_EQ(xmp->GetPropertyString(0), "Ann Aker");
        EXPECT_EQ(xmp->GetPropertyString(19), "Harbour");
        EXPECT_EQ(file->WriteXMP(false), -1);
        // The export carries the IPTC dictionary made from the XMP data.
        std::unique_ptr<CPropertyDictionary> properties = file->GetExportProperties(false);
        ASSERT_NE(properties, nullptr);
        EXPECT_NE(properties->FindDictionary(kCGImagePropertyIPTCDictionary), nullptr);
    }
}

// One file object goes through three attempts. Its changed property stays in memory across the two
// refused writes, so the third attempt can still store it.
TEST_F(RawImageFileMac, WriteXMPNeedsASideFileThatParses)
{
    const std::string path = MakeJpeg(folder_, "x", 16, 16, "");
    const std::string sidecar = path + ".lgrd";
    std::shared_ptr<CRawImageFileMac> file = Open(path);
    ASSERT_NE(file->GetXMPData(), nullptr);
    file->GetXMPData()->SetPropertyString(3, "Harbour");
    // Without a side file there is nothing to write into.
    EXPECT_EQ(file->WriteXMP(false), -1);
    // A refused write must not create the side file as a side effect.
    EXPECT_FALSE(std::filesystem::exists(sidecar));

    // A side file that does not parse is kept as it is.
    lgtest::WriteFile(sidecar, "<plist>broken");
    EXPECT_EQ(file->WriteXMP(false), -1);
    EXPECT_EQ(lgtest::ReadFile(sidecar), "<plist>broken");

    // An empty one is written whole with the packet, and read back by a new object.
    lgtest::WriteFile(sidecar, "");
    EXPECT_EQ(file->WriteXMP(false), 0);
    EXPECT_NE(lgtest::ReadFile(sidecar).find("XMPData"), std::string::npos);
    // A new object is needed here: the old one would return the text from its own memory even if
    // nothing had reached the disk.
    EXPECT_EQ(Open(path)->GetXMPData()->GetPropertyString(3), "Harbour");
}

// A cache whose side-file name points outside its folder.
class CTestCache : public CPreviewCacheController {
public:
    CTestCache(std::string folder, std::string cached) : folder_(std::move(folder)), cached_(std::move(cached)) {}
    std::string GetCacheFolder() const override { return folder_; }
    CFileSpec GetPreviewFileSpec(CRawImageFile&, bool) override { return CFileSpec(cached_.c_str(), true); }
    // Reports failure and leaves the file spec untouched, so a file whose cached name is refused
    // has to fall back to its own thumbnail.
    bool RenderPreview(std::shared_ptr<CRawImageFile>, CImageCorrection&, CImageDescription&, bool,
                       CFileSpec&) override
    {
        ++renders;
        return false;
    }
    int renders = 0;

private:
    std::string folder_, cached_;
};

TEST_F(RawImageFileMac, CachedPreviewNamesAreUsedOnlyInsideTheCacheFolder)
{
    const std::string path = MakeJpeg(folder_, "cached", 64, 48, "");
    lgtest::WriteFile(path + ".lgrd", "");
    // The folder has to exist before the "inside" case, because MakeJpeg puts both its PPM and its
    // JPEG there.
    std::filesystem::create_directories(folder_ / "cache");
    const std::string outside = MakeJpeg(folder_, "elsewhere", 8, 8, "");
    // Both refused names lead to a real, readable JPEG, so the refusal cannot be due to a missing
    // file. "Climbing out" begins with the cache folder's own path, so a plain comparison of the
    // text's beginning would accept it; the ".." has to be resolved first.
    struct sCase {
        const char* name;
        std::string cached;
        bool available;
    } cases[] = {
        {"outside", outside, false},
        {"climbing out", folder_ / "cache/../elsewhere.jpg", false},
        {"inside", MakeJpeg(folder_, "cache/Pp_00000001", 8, 8, ""), true},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The controller is shared by all file objects, so it is replaced before the file of each
        // case is opened and cleared at the end, which keeps it out of the following tests.
        SetPreviewCacheController(std::make_unique<CTestCache>(folder_ / "cache", c.cached));
        std::shared_ptr<CRawImageFileMac> file = Open(path);
        EXPECT_EQ(file->IsImageAvailable(), c.available);
        const sRGB8Image* preview = file->GetPreviewImage(true);
        ASSERT_NE(preview, nullptr);
        // The cached 8 x 8 JPEG when it may be used, else the file's own thumbnail.
        EXPECT_EQ(preview->width, c.available ? 8u : 64u);
    }
    SetPreviewCacheController(nullptr);
}

// A cache that renders by writing a JPEG named by its DocumentName, as the browser's cache
// marks its previews with the file's GUID.
class CRenderingCache : public CPreviewCacheController {
public:
    CRenderingCache(std::string folder, std::string cached) : folder_(std::move(folder)), cached_(std::move(cached)) {}
    std::string GetCacheFolder() const override { return folder_; }
    CFileSpec GetPreviewFileSpec(CRawImageFile&, bool) override { return CFileSpec(cached_.c_str(), true); }
    // Writes a new preview and points cached_ at it, so the next GetPreviewFileSpec call names the
    // rendered file and not the stale one. The caller gets the same path through spec, and the
    // result tells whether the JPEG was written.
    bool RenderPreview(std::shared_ptr<CRawImageFile> file, CImageCorrection&, CImageDescription&, bool,
                       CFileSpec& spec) override
    {
        ++renders;
        cached_ = folder_ + "/Pp_00000002.jpg";
        CPropertyDictionary properties;
        auto tiff = std::make_shared<CPropertyDictionary>();
        // The GUID in DocumentName ties the preview to its file. Without it the rendered JPEG
        // could not be told from one that belongs to another file.
        tiff->Set(kCGImagePropertyTIFFDocumentName, sPropertyValue::Text(file->GetGUID()));
        properties.Set(kCGImagePropertyTIFFDictionary, sPropertyValue::Dictionary(tiff));
        spec = CFileSpec(cached_.c_str(), true);
        // The size 10 x 6 differs from the stale 8 x 8 preview and from the 64 x 48 original, so
        // the width alone shows which picture was returned.
        return imageio::WriteImageFile(cached_, imageio::kDestinationJPEG, MakeRGB8Image(10, 6), properties);
    }
    int renders = 0;

private:
    std::string folder_, cached_;
};

TEST_F(RawImageFileMac, StaleCachedPreviewIsRenderedAgain)
{
    const std::string path = MakeJpeg(folder_, "stale", 64, 48, "");
    std::filesystem::create_directories(folder_ / "cache");
    // The side file's GUID, and a cached JPEG that names another one.
    {
        CKeyCoderMac archive;
        archive.SetString("GUID", "AAAA-1111");
        // No buffer is passed in; the written bytes are fetched from the stream itself, from
        // GetData up to the current position.
        CStreamDirectMemory stream(nullptr, 4096);
        ASSERT_EQ(archive.WriteToStream(stream, false), 0);
        lgtest::WriteFile(path + ".lgrd", std::string(reinterpret_cast<const char*>(stream.GetData()),
                                                      size_t(stream.GetPosition())));
    }
    const std::string stale = MakeJpeg(folder_, "cache/Pp_00000001", 8, 8, "-DocumentName=BBBB-2222");
    auto owned = std::make_unique<CRenderingCache>(folder_ / "cache", stale);
    // The plain pointer is taken before ownership moves to the controller, and is used only while
    // that controller is installed.
    CRenderingCache* cache = owned.get();
    SetPreviewCacheController(std::move(owned));
    std::shared_ptr<CRawImageFileMac> file = Open(path);
    EXPECT_EQ(file->GetGUID(), "AAAA-1111");
    // The cached JPEG exists and lies inside the cache folder, but it names BBBB-2222 while the
    // side file says AAAA-1111, so it does not count as available.
    EXPECT_FALSE(file->IsImageAvailable());
    const sRGB8Image* preview = file->GetPreviewImage(true);
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(cache->renders, 1);
    EXPECT_EQ(preview->width, 10u);
    EXPECT_TRUE(file->IsImageAvailable());
    // The held preview is kept until the read is done.
    EXPECT_EQ(file->GetPreviewImage(true), preview);
    // The second request returned the same pointer and the count is still 1, so it was answered
    // from the held preview without rendering.
    EXPECT_EQ(cache->renders, 1);
    SetPreviewCacheController(nullptr);
}

TEST_F(RawImageFileMac, InitialSettingAndSixteenBitPreview)
{
    std::shared_ptr<CRawImageFileMac> file = Open(MakeJpeg(folder_, "initial", 40, 30, ""));
    EXPECT_EQ(file->ReadSettings(), 0);
    ASSERT_NE(file->GetCurrentSetting(), nullptr);
    EXPECT_NE(file->GetCurrentSetting()->GetName().find("Initial"), std::string::npos);
    // The value -5 is a marker: as long as no preview has been read, UpdatePreviewImage returns
    // null and must leave both sizes alone. After GetPreviewImage(true) the same call succeeds and
    // fills them in.
    int32_t width = -5, height = -5;
    CImageCorrection correction;
    EXPECT_EQ(file->UpdatePreviewImage(correction, nullptr, nullptr, width, height), nullptr);
    EXPECT_EQ(width, -5);
    ASSERT_NE(file->GetPreviewImage(true), nullptr);
    std::unique_ptr<uint16_t[]> samples = file->UpdatePreviewImage(correction, nullptr, nullptr, width, height);
    ASSERT_NE(samples, nullptr);
    EXPECT_EQ(width, 40);
    EXPECT_EQ(height, 30);
    // Pixel (3, 4) is column 3 of row 4. With 40 pixels a row and three samples a pixel, its
    // samples start at (4 * 40 + 3) * 3 = 489.
    const uint8_t* p = file->GetPreviewImage(false)->Pixel(3, 4);
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(samples[(4 * 40 + 3) * 3 + c], uint16_t(p[c] << 6));
    uint16_t highest = 0;
    for (int i = 0; i < 40 * 30 * 3; ++i)
        highest = std::max(highest, samples[i]);
    // The 8-bit values are shifted left by 6, so the largest possible sample is 255 * 64 = 16320
    // and not 65535.
    EXPECT_LE(highest, 16320);
    file->ReadDone();
    // ReadDone releases the platform's image source; the pending flag nevertheless still reads 1.
    EXPECT_FALSE(file->HasPlatformImageSource());
    EXPECT_EQ(*file->ReadPendingFlag(), 1);
}

TEST_F(RawImageFileMac, ExportCropRectangle)
{
    // The relative crop is given as left, top, right, bottom measured from the top, while the
    // result has its origin at the bottom left. The y origin is therefore 800 - 0.6 * 800 = 320;
    // without the flip it would be 80. The crop is off centre vertically, so a missing flip shows.
    const NSRect r = CRawImageFileMac::ExportCropRect(NSMakeRect(0, 0, 1000, 800), {0.25, 0.1, 0.75, 0.6});
    EXPECT_DOUBLE_EQ(r.origin.x, 250);
    EXPECT_DOUBLE_EQ(r.origin.y, 320);
    EXPECT_DOUBLE_EQ(r.size.width, 500);
    EXPECT_DOUBLE_EQ(r.size.height, 400);
}

// Reduces djpeg's verbose output to text that can be compared: the headings of the quantization
// tables and every line that starts with eight spaces, which includes the table rows. Other lines
// with that indent are kept as well. Output with no such line gives an empty string.
std::string QuantTables(const std::string& djpegVerbose)
{
    std::string tables;
    std::istringstream lines(djpegVerbose);
    for (std::string line; std::getline(lines, line);)
        if (line.find("Define Quantization Table") != std::string::npos || line.rfind("        ", 0) == 0)
            tables += line + "\n";
    return tables;
}

TEST_F(RawImageFileMac, ExportWritesTheCropAsJpegOrTiff)
{
    // A 1000 x 800 preview (the thumbnail keeps its size) with Make and Model.
    const std::string path = MakeJpeg(folder_, "wide", 1000, 800, "-Make=Varnelholm -Model=VN5");
    std::shared_ptr<CRawImageFileMac> file = Open(path);
    // The settings have to be read first, because the crop is set in the description of the
    // current setting.
    ASSERT_EQ(file->ReadSettings(), 0);
    file->GetCurrentSetting()->GetDescription()->RelativeCrop = {0.25, 0.1, 0.75, 0.6};

    // The target's extension picks the format, and upper or lower case must not matter.
    struct sCase {
        const char* name;
        bool jpeg;
    } cases[] = {{"out.jpg", true}, {"photo.JPG", true}, {"out.Jpeg", true}, {"out.tif", false}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = folder_ / c.name;
        ASSERT_EQ(file->ExportImage(CFileSpec(target.c_str(), false)), 0);
        const std::string bytes = lgtest::ReadFile(target);
        ASSERT_GE(bytes.size(), 4u);
        // A JPEG begins with the bytes FF D8, so this checks the format by content and not by
        // name.
        EXPECT_EQ(bytes.compare(0, 2, "\xFF\xD8") == 0, c.jpeg);
        // Three -s options make exiftool print bare values, one a line, in the order asked for.
        // The crop covers half of each side, hence 500 and 400.
        const std::string info = RunCommand("exiftool -s -s -s -Make -Model -ImageWidth -ImageHeight " + target).output;
        EXPECT_EQ(info, "Varnelholm\nVN5\n500\n400\n");
        if (!c.jpeg) {
            // With -D tiffinfo also reads and decompresses the image data, so damaged strips would
            // fail here, not just a bad header.
            EXPECT_EQ(RunCommand("tiffinfo -D " + target + " > /dev/null 2>&1").status, 0);
        }
    }

    // The quantization tables are those of cjpeg -quality 75.
    const std::string reference = folder_ / "reference.jpg";
    ASSERT_EQ(RunCommand("djpeg -pnm " + (folder_ / "out.jpg") + " | cjpeg -quality 75 > " + reference).status, 0);
    // The order of the redirections matters: stderr, which carries the verbose text, goes to the
    // captured output first, and then the decoded picture on stdout is thrown away.
    const std::string ours = QuantTables(RunCommand("djpeg -verbose -verbose " + (folder_ / "out.jpg") +
                                                    " 2>&1 >/dev/null").output);
    const std::string theirs = QuantTables(RunCommand("djpeg -verbose -verbose " + reference + " 2>&1 >/dev/null").output);
    // Two empty strings would compare equal, so the extraction must have found something.
    EXPECT_FALSE(ours.empty());
    EXPECT_EQ(ours, theirs);

    // The crop's top left is the preview's (250, 80): the left half is red, the right blue.
    std::unique_ptr<CImageSource> written = CImageSource::CreateWithFile(folder_ / "out.tif");
    ASSERT_NE(written, nullptr);
    sRGB8Image image;
    ASSERT_TRUE(written->CreateImage(image));
    // Adding the crop's corner, (10, 200) is (260, 280) in the preview, left of the colour edge at
    // 500, and (490, 200) is (740, 280), right of it. The limits 180 and 60 leave room for JPEG
    // losses around 220 and 20.
    EXPECT_GT(image.Pixel(10, 200)[0], 180);
    EXPECT_LT(image.Pixel(490, 200)[0], 60);

    // A quarter turn (counter-clockwise as shown): the red left half comes to the bottom.
    file->GetCurrentSetting()->GetDescription()->RelativeCrop = {0, 0, 1, 1};
    file->GetCurrentSetting()->GetDescription()->Rotation = 90;
    ASSERT_EQ(file->ExportImage(CFileSpec((folder_ / "turned.tif").c_str(), false)), 0);
    written = CImageSource::CreateWithFile(folder_ / "turned.tif");
    ASSERT_NE(written, nullptr);
    ASSERT_TRUE(written->CreateImage(image));
    EXPECT_EQ(image.width, 800u);
    EXPECT_EQ(image.height, 1000u);
    EXPECT_GT(image.Pixel(400, 900)[0], 180);
    EXPECT_LT(image.Pixel(400, 100)[0], 60);
    file->GetCurrentSetting()->GetDescription()->Rotation = 0;

    // A target that cannot be written fails and leaves nothing behind.
    EXPECT_NE(file->ExportImage(CFileSpec((folder_ / "missing/out.jpg").c_str(), false)), 0);
}

// Movies made by the ffmpeg command: red for the first 5 seconds, blue after.
TEST_F(RawImageFileMac, MoviesTakeTheirSizeAndTheFrameAtSixSeconds)
{
    // The filter paints the whole frame blue from second 5 on, so the colour of a frame tells
    // whether it was taken before or after that moment. A movie of three seconds stays red
    // throughout.
    auto makeMovie = [&](const std::string& name, int seconds) {
        const std::string path = folder_ / name;
        EXPECT_EQ(RunCommand("ffmpeg -v quiet -y -f lavfi -i color=c=red:s=64x48:r=10:d=" + std::to_string(seconds) +
                             " -vf \"drawbox=x=0:y=0:w=iw:h=ih:color=blue:t=fill:enable='gte(t,5)'\" -c:v mpeg4 "
                             "-pix_fmt yuv420p " + path)
                      .status,
                  0);
        return path;
    };
    const std::string audio = folder_ / "tone.m4a";
    ASSERT_EQ(RunCommand("ffmpeg -v quiet -y -f lavfi -i sine=d=2 " + audio).status, 0);
    const std::string damaged = folder_ / "damaged.mp4";
    // The first 200 bytes of a working movie give a file that exists and has content, yet yields
    // no size.
    lgtest::WriteFile(damaged, lgtest::ReadFile(makeMovie("whole.mp4", 10)).substr(0, 200));
    // Size and preview are separate results: the three-second movie reports its 64 x 48 but has no
    // frame at six seconds, so it has no preview. Sound alone, a cut file and a missing file all
    // give 0 x 0.
    struct sCase {
        const char* name;
        std::string path;
        uint32_t width;
        bool preview;
    } cases[] = {
        {"ten seconds", makeMovie("ten.mp4", 10), 64, true},
        {"three seconds", makeMovie("three.mp4", 3), 64, false},
        {"audio only", audio, 0, false},
        {"cut after 200 bytes", damaged, 0, false},
        {"missing", folder_ / "none.mp4", 0, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = std::make_shared<CRawImageFileMac>(CFileSpec(c.path.c_str(), true), CRawImageFile::kKindPlatformMovie);
        EXPECT_EQ(file->GetKind(), CRawImageFile::kKindPlatformMovie);
        EXPECT_EQ(file->GetWidth(), c.width);
        EXPECT_EQ(file->GetHeight(), c.width == 0 ? 0u : 48u);
        EXPECT_EQ(file->CheckContents(), c.width > 0);
        const sRGB8Image* preview = file->GetPreviewImage(true);
        // Stops the case when the preview's presence is wrong; the pixel check below is for cases
        // that do have one.
        ASSERT_EQ(preview != nullptr, c.preview);
        if (preview != nullptr) {
            // The centre pixel must be blue; a frame taken from the start of the movie would be
            // red and fail both limits.
            const uint8_t* p = preview->Pixel(32, 24);
            EXPECT_LT(p[0], 60);
            EXPECT_GT(p[2], 180);
        }
        // A movie keeps no image properties.
        EXPECT_EQ(file->GetIso(), 0);
        EXPECT_EQ(file->GetModelName(), "");
    }
}

}  // namespace
