// The image source over files made by outside tools (cjpeg, exiftool, ImageMagick, tiffcp):
// sizes, orientation, Exif properties, thumbnails, decoded pixels, and damaged files.

#include "core/codecs/LosslessJpegEncoder.h"
#include "platform/imageio/ExifReader.h"
#include "platform/imageio/ImageSource.h"

#include "support/Files.h"
#include "support/MiniDng.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using lgtest::RunCommand;

// A PPM whose colour changes slowly across the image (so JPEG keeps it closely) and whose
// left half is red and right half blue, so that a turn or a mirror shows.
std::string WritePpm(const std::string& path, uint32_t width, uint32_t height)
{
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const bool left = x < width / 2;
            const uint8_t rgb[3] = {uint8_t(left ? 200 : 30), uint8_t(60 + 100 * y / height), uint8_t(left ? 30 : 200)};
            out.write(reinterpret_cast<const char*>(rgb), 3);
        }
    return path;
}

std::string MakeJpeg(const lgtest::TempFolder& folder, const std::string& name, uint32_t width, uint32_t height)
{
    const std::string ppm = WritePpm(folder / (name + ".ppm"), width, height);
    const std::string jpeg = folder / (name + ".jpg");
    EXPECT_EQ(RunCommand("cjpeg -quality 95 " + ppm + " > " + jpeg).status, 0);
    return jpeg;
}

int64_t IntProperty(const CPropertyDictionary& properties, const char* dictionary, const char* key)
{
    const CPropertyDictionary* d = dictionary != nullptr ? properties.FindDictionary(dictionary) : &properties;
    const sPropertyValue* v = d != nullptr ? d->Find(key) : nullptr;
    return v != nullptr && v->kind == sPropertyValue::kInteger ? v->integer : -1;
}

const sPropertyValue* Property(const CPropertyDictionary& properties, const char* dictionary, const char* key)
{
    const CPropertyDictionary* d = properties.FindDictionary(dictionary);
    return d != nullptr ? d->Find(key) : nullptr;
}

// The colour at the image's point (fractions of width and height).
std::array<int, 3> ColourAt(const sRGB8Image& image, double fx, double fy)
{
    const uint8_t* p = image.Pixel(uint32_t(fx * image.width), uint32_t(fy * image.height));
    return {p[0], p[1], p[2]};
}

TEST(ImageSource, FormatsMadeByOutsideToolsDecodeToTheirPixels)
{
    lgtest::TempFolder folder;
    const std::string ppm = WritePpm(folder / "source.ppm", 64, 48);
    struct sCase {
        const char* name;
        std::string command;
        CImageSource::eFormat format;
        int tolerance;
    } cases[] = {
        {"jpg", "cjpeg -quality 95 " + ppm + " > " + (folder / "out.jpg"), CImageSource::kFormatJPEG, 12},
        {"png", "convert " + ppm + " " + (folder / "out.png"), CImageSource::kFormatPNG, 0},
        {"16-bit png", "convert " + ppm + " -depth 16 " + (folder / "out16.png"), CImageSource::kFormatPNG, 0},
        {"tif", "convert " + ppm + " " + (folder / "plain.tif") + " && tiffcp -c lzw " + (folder / "plain.tif") + " " +
                    (folder / "out.tif"),
         CImageSource::kFormatTIFF, 0},
    };
    const std::string outputs[] = {folder / "out.jpg", folder / "out.png", folder / "out16.png", folder / "out.tif"};
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_EQ(RunCommand(cases[i].command).status, 0);
        std::unique_ptr<CImageSource> source = CImageSource::CreateWithFile(outputs[i]);
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(source->GetFormat(), cases[i].format);
        EXPECT_TRUE(source->IsComplete());
        EXPECT_EQ(IntProperty(source->GetProperties(), nullptr, kCGImagePropertyPixelWidth), 64);
        EXPECT_EQ(IntProperty(source->GetProperties(), nullptr, kCGImagePropertyPixelHeight), 48);
        sRGB8Image image;
        ASSERT_TRUE(source->CreateImage(image));
        ASSERT_EQ(image.width, 64u);
        ASSERT_EQ(image.height, 48u);
        const std::array<int, 3> left = ColourAt(image, 0.25, 0.5), right = ColourAt(image, 0.75, 0.5);
        EXPECT_NEAR(left[0], 200, cases[i].tolerance);
        EXPECT_NEAR(left[2], 30, cases[i].tolerance);
        EXPECT_NEAR(right[0], 30, cases[i].tolerance);
        EXPECT_NEAR(right[2], 200, cases[i].tolerance);
        EXPECT_NEAR(left[1], 60 + 100 * 24 / 48, cases[i].tolerance + 1);
    }
}

TEST(ImageSource, ExifFromExiftoolOrientsTheSizeAndTheThumbnail)
{
    lgtest::TempFolder folder;
    const std::string jpeg = MakeJpeg(folder, "turned", 2400, 1800);
    ASSERT_EQ(RunCommand("exiftool -q -overwrite_original -Orientation#=6 -Make=Varnelholm -Model=VN5 "
                         "-SubjectDistance=4294967295 -ISO=400 -ExposureTime=1/125 -LensModel=Lens80 "
                         "-GPSLatitude=48.855 -GPSLatitudeRef=S -GPSAltitude=12.5 -GPSTimeStamp=10:05:30 " +
                         jpeg)
                  .status,
              0);
    std::unique_ptr<CImageSource> source = CImageSource::CreateWithFile(jpeg);
    ASSERT_NE(source, nullptr);
    const CPropertyDictionary& p = source->GetProperties();
    EXPECT_EQ(source->GetOrientation(), 6);
    EXPECT_EQ(source->GetWidth(), 2400u);
    ASSERT_NE(Property(p, kCGImagePropertyTIFFDictionary, kCGImagePropertyTIFFMake), nullptr);
    EXPECT_EQ(Property(p, kCGImagePropertyTIFFDictionary, kCGImagePropertyTIFFMake)->text, "Varnelholm");
    ASSERT_NE(Property(p, kCGImagePropertyExifDictionary, kCGImagePropertyExifSubjectDistance), nullptr);
    EXPECT_DOUBLE_EQ(Property(p, kCGImagePropertyExifDictionary, kCGImagePropertyExifSubjectDistance)->real,
                     4294967295.0);
    EXPECT_DOUBLE_EQ(Property(p, kCGImagePropertyExifDictionary, kCGImagePropertyExifExposureTime)->real, 0.008);
    const sPropertyValue* iso = Property(p, kCGImagePropertyExifDictionary, kCGImagePropertyExifISOSpeedRatings);
    ASSERT_NE(iso, nullptr);
    ASSERT_EQ(iso->array.size(), 1u);
    EXPECT_EQ(iso->array[0].integer, 400);
    ASSERT_NE(Property(p, kCGImagePropertyExifAuxDictionary, kCGImagePropertyExifAuxLensModel), nullptr);
    EXPECT_EQ(Property(p, kCGImagePropertyExifAuxDictionary, kCGImagePropertyExifAuxLensModel)->text, "Lens80");
    EXPECT_NEAR(Property(p, kCGImagePropertyGPSDictionary, kCGImagePropertyGPSLatitude)->real, 48.855, 1e-6);
    EXPECT_EQ(Property(p, kCGImagePropertyGPSDictionary, kCGImagePropertyGPSLatitudeRef)->text, "S");
    EXPECT_EQ(Property(p, kCGImagePropertyGPSDictionary, kCGImagePropertyGPSTimeStamp)->text, "10:05:30");

    // A thumbnail of at most 1000 px, turned: the stored left (red) half is shown on top.
    sRGB8Image thumbnail;
    ASSERT_TRUE(source->CreateThumbnail({1000, true, true}, thumbnail));
    EXPECT_EQ(thumbnail.width, 750u);
    EXPECT_EQ(thumbnail.height, 1000u);
    EXPECT_GT(ColourAt(thumbnail, 0.5, 0.25)[0], 150);
    EXPECT_GT(ColourAt(thumbnail, 0.5, 0.75)[2], 150);
    // Unturned, it keeps the stored sides.
    ASSERT_TRUE(source->CreateThumbnail({1000, false, true}, thumbnail));
    EXPECT_EQ(thumbnail.width, 1000u);
    EXPECT_EQ(thumbnail.height, 750u);
    // Without leave to decode the image, a file without an embedded thumbnail gives none.
    EXPECT_FALSE(source->CreateThumbnail({1000, true, false}, thumbnail));
}

// Exif written by exiftool where each format keeps it: JPEG APP1, PNG eXIf, TIFF IFD 0. The
// decoded image keeps the stored orientation; a turned thumbnail shows it.
TEST(ImageSource, ExifOfEachFormatGivesOrientationAndMake)
{
    lgtest::TempFolder folder;
    const std::string ppm = WritePpm(folder / "source.ppm", 40, 20);
    const std::string tags = " -Orientation#=3 -Make=Varnelholm ";
    for (const char* extension : {"jpg", "png", "tif"}) {
        SCOPED_TRACE(extension);
        const std::string path = folder / (std::string("turned.") + extension);
        const std::string command = std::string(extension) == "jpg" ? "cjpeg -quality 95 " + ppm + " > " + path
                                                                 : "convert " + ppm + " " + path;
        ASSERT_EQ(RunCommand(command + " && exiftool -q -overwrite_original" + tags + path).status, 0);
        std::unique_ptr<CImageSource> source = CImageSource::CreateWithFile(path);
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(source->GetOrientation(), 3);
        const sPropertyValue* make = Property(source->GetProperties(), kCGImagePropertyTIFFDictionary,
                                              kCGImagePropertyTIFFMake);
        ASSERT_NE(make, nullptr);
        EXPECT_EQ(make->text, "Varnelholm");
        sRGB8Image image;
        ASSERT_TRUE(source->CreateImage(image));
        EXPECT_GT(ColourAt(image, 0.25, 0.5)[0], 150);
        ASSERT_TRUE(source->CreateThumbnail({0, true, true}, image));
        EXPECT_EQ(image.width, 40u);
        EXPECT_LT(ColourAt(image, 0.25, 0.5)[0], 80);
    }
}

// An image with an embedded Adobe RGB profile is converted to sRGB as ImageMagick converts it
// (both over LittleCMS); without the conversion its red would stay at the stored 200.
TEST(ImageSource, EmbeddedProfilesConvertToSRGB)
{
    const std::string a98 = "/usr/share/color/icc/ghostscript/a98.icc";
    const std::string srgb = "/usr/share/color/icc/ghostscript/srgb.icc";
    if (!std::filesystem::exists(a98) || !std::filesystem::exists(srgb))
        GTEST_SKIP() << "Ghostscript's ICC profiles are not installed";
    lgtest::TempFolder folder;
    const std::string ppm = WritePpm(folder / "colour.ppm", 32, 16);
    const std::string png = folder / "colour.png";
    const std::string reference = folder / "reference.ppm";
    ASSERT_EQ(RunCommand("convert " + ppm + " " + png + " && exiftool -q -overwrite_original '-ICC_Profile<=" + a98 +
                         "' " + png + " && convert " + png + " -intent relative -profile " + srgb + " " + reference)
                  .status,
              0);
    std::unique_ptr<CImageSource> source = CImageSource::CreateWithFile(png);
    ASSERT_NE(source, nullptr);
    sRGB8Image ours;
    ASSERT_TRUE(source->CreateImage(ours));
    const std::string bytes = lgtest::ReadFile(reference);
    // The reference PPM's pixels follow its header "P6\n32 16\n255\n".
    const size_t header = bytes.size() - size_t(32) * 16 * 3;
    for (const auto& [x, y] : {std::pair{4u, 8u}, {28u, 8u}, {16u, 2u}}) {
        SCOPED_TRACE(x);
        const uint8_t* p = ours.Pixel(x, y);
        const uint8_t* q = reinterpret_cast<const uint8_t*>(bytes.data()) + header + (size_t(y) * 32 + x) * 3;
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(p[c], q[c], 2);
    }
    EXPECT_GT(std::abs(int(ours.Pixel(4, 8)[0]) - 200), 5);
}

// Damaged and hostile files are refused or decode to nothing; none crashes or exits.
TEST(ImageSource, DamagedFilesAreRefusedWithoutCrashing)
{
    lgtest::TempFolder folder;
    const std::string jpegBytes = lgtest::ReadFile(MakeJpeg(folder, "good", 320, 240));
    ASSERT_EQ(RunCommand("convert " + (folder / "good.ppm") + " " + (folder / "good.png")).status, 0);
    const std::string pngBytes = lgtest::ReadFile(folder / "good.png");
    ASSERT_EQ(RunCommand("convert " + (folder / "good.ppm") + " -compress none " + (folder / "good.tif")).status, 0);
    const std::string tiffBytes = lgtest::ReadFile(folder / "good.tif");

    // The JPEG's frame header with a size of 65000 x 65000 pixels.
    std::string hugeJpeg = jpegBytes;
    const size_t sof = hugeJpeg.find("\xFF\xC0", 2);
    ASSERT_NE(sof, std::string::npos);
    hugeJpeg[sof + 5] = char(0xFD), hugeJpeg[sof + 6] = char(0xE8), hugeJpeg[sof + 7] = char(0xFD),
    hugeJpeg[sof + 8] = char(0xE8);
    // The PNG's header with a size of 40000 x 40000 pixels (its CRC patched by libpng's rules
    // is not needed: the size check comes first or the CRC fails; either refuses it).
    std::string hugePng = pngBytes;
    hugePng.replace(16, 8, std::string("\x00\x00\x9C\x40\x00\x00\x9C\x40", 8));
    std::string corruptPng = pngBytes;
    const size_t idat = corruptPng.find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    for (size_t i = idat + 8; i < idat + 40 && i < corruptPng.size(); ++i)
        corruptPng[i] = char(0x5A);

    // The TIFF's ImageWidth and ImageLength entries patched to LONG values of 100000.
    std::string hugeTiff = tiffBytes;
    for (const char* tag : {"\x00\x01", "\x01\x01"}) {
        size_t at = 8;
        while ((at = hugeTiff.find(std::string(tag, 2), at)) != std::string::npos &&
               hugeTiff.compare(at + 4, 4, std::string("\x01\x00\x00\x00", 4)) != 0)
            ++at;
        ASSERT_NE(at, std::string::npos);
        hugeTiff.replace(at + 2, 10, std::string("\x04\x00\x01\x00\x00\x00\xA0\x86\x01\x00", 10));
    }

    // The StripOffsets entry (tag 273, LONG) claiming 15 offsets beside one byte count: libtiff
    // 4.5 writes past its own buffer evening such tables out, so the file must not reach it.
    std::string unevenTiff = tiffBytes;
    {
        size_t at = unevenTiff.find(std::string("\x11\x01\x04\x00\x01\x00\x00\x00", 8), 8);
        ASSERT_NE(at, std::string::npos);
        unevenTiff[at + 4] = 15;
    }
    // The same entry pointing its one strip far past the end of the file.
    std::string farTiff = tiffBytes;
    {
        size_t at = farTiff.find(std::string("\x11\x01\x04\x00\x01\x00\x00\x00", 8), 8);
        ASSERT_NE(at, std::string::npos);
        farTiff.replace(at + 8, 4, std::string("\xF0\xFF\xFF\x7F", 4));
    }

    struct sCase {
        const char* name;
        std::string bytes;
        bool sourceExpected;  // the header still reads; the image may not decode
    } cases[] = {
        {"empty", "", false},
        {"text", "hello, this is no image at all", false},
        {"jpeg signature only", jpegBytes.substr(0, 3), false},
        {"jpeg cut in its scan", jpegBytes.substr(0, jpegBytes.size() / 2), true},
        {"jpeg of 65000 x 65000", hugeJpeg, false},
        {"png cut in its header", pngBytes.substr(0, 20), false},
        {"png of 40000 x 40000", hugePng, false},
        {"png with damaged data", corruptPng, true},
        // ImageMagick writes the directory behind the data, so a cut file has none.
        {"tiff cut before its directory", tiffBytes.substr(0, tiffBytes.size() / 3), false},
        {"tiff header only", tiffBytes.substr(0, 8), false},
        {"tiff of 100000 x 100000", hugeTiff, false},
        {"tiff with 15 strip offsets and 1 byte count", unevenTiff, true},
        {"tiff with its strip past the end", farTiff, true},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CImageSource> source = CImageSource::CreateWithData(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()));
        EXPECT_EQ(source != nullptr, c.sourceExpected);
        if (source == nullptr)
            continue;
        sRGB8Image image;
        const bool decoded = source->CreateImage(image);
        if (decoded) {
            EXPECT_EQ(image.width, 320u);
            EXPECT_EQ(image.pixels.size(), size_t(320) * 240 * 3);
        }
        if (std::string(c.name).find("jpeg cut") == 0) {
            EXPECT_FALSE(source->IsComplete());
        }
    }
}

// The linear 16-bit development of a DNG matches what dcraw_emu -4 -w (16-bit, linear,
// camera white balance) writes for the same file, sample for sample.
TEST(ImageSource, LinearDevelopmentOfARawMatchesDcrawEmu)
{
    lgtest::TempFolder folder;
    constexpr uint32_t kWidth = 64, kHeight = 48;
    // A CFA of smooth ramps, coded as the DNG's strip holds it: 2W samples a row, H / 2 rows.
    std::vector<uint16_t> samples(size_t(kWidth) * kHeight);
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x)
            samples[size_t(y) * kWidth + x] = uint16_t(600 + x * 150 + y * 90 + ((x ^ y) & 1) * 700);
    std::vector<uint8_t> strip;
    CLosslessJpegEncoder encoder;
    encoder.SetCallbacks(nullptr, [&](const uint8_t* b, uint32_t n) {
        strip.insert(strip.end(), b, b + n);
        return kVarOK;
    });
    ASSERT_EQ(encoder.Encode(samples.data(), 2 * kWidth, kHeight / 2, 1), kVarOK);
    const std::vector<uint8_t> dng = lgtest::WriteMiniStripDng(kWidth, kHeight, strip, {1, 4, 0, 0});
    const std::string path = folder / "foreign.dng";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(dng.data()), std::streamsize(dng.size()));
    ASSERT_EQ(RunCommand("dcraw_emu -4 -w '" + path + "' 2>&1").status, 0);
    // A 16-bit PPM: "P6", width, height, 65535, then big-endian samples.
    std::ifstream ppm(path + ".ppm", std::ios::binary);
    std::string magic;
    uint32_t w = 0, h = 0, maximum = 0;
    ppm >> magic >> w >> h >> maximum;
    ppm.get();
    ASSERT_EQ(magic, "P6");
    ASSERT_EQ(maximum, 65535u);
    std::vector<uint8_t> bytes(size_t(w) * h * 6);
    ppm.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    ASSERT_EQ(ppm.gcount(), std::streamsize(bytes.size()));

    std::unique_ptr<CImageSource> source = CImageSource::CreateWithFile(path);
    ASSERT_NE(source, nullptr);
    uint32_t width = 0, height = 0;
    std::vector<uint16_t> rgb;
    ASSERT_TRUE(source->CreateLinearImage16(width, height, rgb));
    ASSERT_EQ(width, w);
    ASSERT_EQ(height, h);
    ASSERT_EQ(rgb.size(), size_t(w) * h * 3);
    size_t differing = 0;
    for (size_t i = 0; i < rgb.size(); ++i)
        differing += rgb[i] != uint16_t(bytes[2 * i] << 8 | bytes[2 * i + 1]) ? 1 : 0;
    EXPECT_EQ(differing, 0u);
    uint64_t sum = 0;
    for (uint16_t v : rgb)
        sum += v;
    EXPECT_GT(sum, 0u) << "an image, not black";

    // Other formats: the 8-bit decode with the sRGB curve undone (0 and 255 at the ends).
    const std::string jpeg = MakeJpeg(folder, "plain", 16, 8);
    std::unique_ptr<CImageSource> photo = CImageSource::CreateWithFile(jpeg);
    ASSERT_NE(photo, nullptr);
    sRGB8Image eight;
    ASSERT_TRUE(photo->CreateImage(eight));
    ASSERT_TRUE(photo->CreateLinearImage16(width, height, rgb));
    ASSERT_EQ(rgb.size(), eight.pixels.size());
    for (size_t i = 0; i < rgb.size(); ++i) {
        const double c = eight.pixels[i] / 255.0;
        const double linear = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        ASSERT_NEAR(rgb[i], linear * 65535, 0.5) << i;
    }
}

// A DNG of the test support, through LibRaw: its size, and no crash on developing it.
TEST(ImageSource, RawFilesOfOtherMakersOpenThroughLibRaw)
{
    std::vector<uint8_t> strip(size_t(64) * 48 * 2);
    for (size_t i = 0; i < strip.size(); i += 2)
        strip[i] = uint8_t(i), strip[i + 1] = 0x01;
    const std::vector<uint8_t> dng = lgtest::WriteMiniStripDng(64, 48, strip, {1, 4, 0, 0});
    std::unique_ptr<CImageSource> source = CImageSource::CreateWithData(dng);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->GetFormat(), CImageSource::kFormatRaw);
    EXPECT_EQ(source->GetWidth(), 64u);
    EXPECT_EQ(source->GetHeight(), 48u);
    sRGB8Image image;
    ASSERT_TRUE(source->CreateImage(image));
    EXPECT_EQ(image.width, 64u);
    EXPECT_EQ(image.height, 48u);

    // A DNG that claims 20000 x 20000 pixels over a strip of a few bytes is refused.
    EXPECT_EQ(CImageSource::CreateWithData(lgtest::WriteMiniStripDng(20000, 20000, strip, {1, 4, 0, 0})), nullptr);
}

}  // namespace
