// Previews of system cameras: the orientation they record and the JPEG the host is sent,
// for previews made by outside tools (cjpeg, ppm2tiff, exiftool) and hostile ones.
#include "platform/gphoto/SystemCameras.h"

#include "tests/support/Files.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using lgtest::RunCommand;

Bytes ToBytes(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// A 16 x 8 RGB PPM whose pixels differ from each other.
std::string Ppm()
{
    std::string b = "P6\n16 8\n255\n";
    for (int i = 0; i < 16 * 8; ++i) {
        b += static_cast<char>(i * 2);
        b += static_cast<char>(255 - i);
        b += static_cast<char>(40 + (i % 16) * 8);
    }
    return b;
}

class SystemCameraPreview : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(fDir.Path().empty());
        lgtest::WriteFile(fDir / "p.ppm", Ppm());
    }

    // Runs a tool that writes its output file; the file's bytes.
    Bytes Made(const std::string& command, const std::string& name)
    {
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return ToBytes(lgtest::ReadFile(fDir / name));
    }
    Bytes Jpeg(int orientation)
    {
        std::string name = "o" + std::to_string(orientation) + ".jpg";
        std::string command = "cjpeg -quality 95 " + (fDir / "p.ppm") + " > " + (fDir / name);
        if (orientation > 0)
            command += " && exiftool -q -n -overwrite_original -Orientation=" + std::to_string(orientation) + " " +
                       (fDir / name);
        return Made(command, name);
    }
    Bytes Tiff(const std::string& compression, int orientation)
    {
        std::string name = compression + std::to_string(orientation) + ".tif";
        std::string command = "ppm2tiff -c " + compression + " " + (fDir / "p.ppm") + " " + (fDir / name);
        if (orientation > 0)
            command += " && exiftool -q -n -overwrite_original -Orientation=" + std::to_string(orientation) + " " +
                       (fDir / name);
        return Made(command, name);
    }
    // The RGB samples djpeg decodes from JPEG bytes (empty when it cannot).
    std::string Decoded(const Bytes& jpeg)
    {
        lgtest::WriteFile(fDir / "sent.jpg", std::string(jpeg.begin(), jpeg.end()));
        lgtest::CommandResult r = RunCommand("djpeg -pnm " + (fDir / "sent.jpg") + " 2>/dev/null");
        return r.status == 0 ? r.output : std::string();
    }

    lgtest::TempFolder fDir;
};

// A JPEG whose Exif block is written by hand, with the orientation entry's value and the
// byte order given, its segment length optionally cut short.
Bytes HandJpeg(bool little, uint16_t orientation, size_t cut = 0)
{
    auto u16 = [&](Bytes& b, unsigned v) {
        if (little)
            b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)});
        else
            b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)});
    };
    auto u32 = [&](Bytes& b, uint32_t v) {
        if (little)
            b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
        else
            b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    };
    Bytes tiff = little ? Bytes{'I', 'I'} : Bytes{'M', 'M'};
    u16(tiff, 42);
    u32(tiff, 8);
    u16(tiff, 2);
    u16(tiff, 271), u16(tiff, 2), u32(tiff, 4), u32(tiff, 0x00414141);  // Make "AAA"
    u16(tiff, 274), u16(tiff, 3), u32(tiff, 1), u16(tiff, orientation), u16(tiff, 0);
    u32(tiff, 0);
    Bytes body = {'E', 'x', 'i', 'f', 0, 0};
    body.insert(body.end(), tiff.begin(), tiff.end() - static_cast<long>(cut));
    Bytes b = {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 'J', 'F', 0xFF, 0xE1};
    size_t length = body.size() + 2;
    b.insert(b.end(), {uint8_t(length >> 8), uint8_t(length)});
    b.insert(b.end(), body.begin(), body.end());
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

TEST_F(SystemCameraPreview, OrientationOfPreviewsFromOutsideTools)
{
    EXPECT_EQ(SystemCameraPreviewOrientation(Jpeg(0)), 1);  // no Exif block at all
    for (int o : {1, 3, 6, 8})
        EXPECT_EQ(SystemCameraPreviewOrientation(Jpeg(o)), o) << "JPEG " << o;
    EXPECT_EQ(SystemCameraPreviewOrientation(Tiff("none", 0)), 1);
    for (int o : {5, 6})
        EXPECT_EQ(SystemCameraPreviewOrientation(Tiff("lzw", o)), o) << "TIFF " << o;
}

TEST_F(SystemCameraPreview, OrientationOfHandMadeAndHostilePreviews)
{
    struct sCase {
        const char* what;
        Bytes preview;
        int expected;
    };
    Bytes truncatedMarker = HandJpeg(true, 6);
    truncatedMarker.resize(11);  // the APP1 length byte half there
    Bytes hugeCount = HandJpeg(false, 6);
    hugeCount[10 + 2 + 6 + 8] = 0xFF;  // the directory claims 65280+ entries; two are there
    const sCase cases[] = {
        {"little-endian 8", HandJpeg(true, 8), 8},
        {"big-endian 7", HandJpeg(false, 7), 7},
        {"value 0", HandJpeg(true, 0), 1},
        {"value 9", HandJpeg(true, 9), 1},
        {"entry cut off", HandJpeg(true, 6, 8), 1},
        {"segment cut in its length", truncatedMarker, 1},
        {"entries inside the block read, none past it", hugeCount, 6},
        {"empty", {}, 1},
        {"garbage", Bytes(64, 0x55), 1},
        {"TIFF header only", {'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0x7F}, 1},
    };
    for (const sCase& c : cases)
        EXPECT_EQ(SystemCameraPreviewOrientation(c.preview), c.expected) << c.what;
}

TEST_F(SystemCameraPreview, TiffPreviewsAreSentAsJpegInTheirStoredOrder)
{
    std::string ppm = Ppm();
    std::string samples = ppm.substr(ppm.size() - 16 * 8 * 3);
    for (const char* compression : {"none", "lzw", "packbits"}) {
        for (int orientation : {0, 6}) {
            Bytes jpeg = SystemCameraThumbnailAsJpeg(Tiff(compression, orientation));
            std::string decoded = Decoded(jpeg);
            ASSERT_EQ(decoded.substr(0, 10), "P6\n16 8\n25") << compression << " " << orientation;
            std::string got = decoded.substr(decoded.size() - samples.size());
            // Lossy: every sample within a few steps of the stored one, rows not flipped.
            int worst = 0;
            for (size_t i = 0; i < samples.size(); ++i)
                worst = std::max(worst, std::abs(int(uint8_t(got[i])) - int(uint8_t(samples[i]))));
            EXPECT_LE(worst, 12) << compression << " " << orientation;
        }
    }
}

TEST_F(SystemCameraPreview, UnreadablePreviewsSendNothing)
{
    Bytes tiff = Tiff("lzw", 0);
    Bytes cut(tiff.begin(), tiff.begin() + static_cast<long>(tiff.size() / 2));
    Bytes header = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0};
    for (const Bytes& preview : {cut, header, Bytes(40, 0x00), Bytes{}})
        EXPECT_TRUE(SystemCameraThumbnailAsJpeg(preview).empty()) << preview.size();
    // A JPEG preview still goes as it came.
    Bytes jpeg = Jpeg(6);
    EXPECT_EQ(SystemCameraThumbnailAsJpeg(jpeg), jpeg);
}

}  // namespace
