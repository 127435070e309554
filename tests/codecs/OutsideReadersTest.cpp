// Streams checked by outside readers: exiftool reads the writer's frame header, and
// LibRaw decodes byte-packed tiles wrapped in a DNG to the samples we coded.
#include "core/codecs/LosslessJpegWriter.h"
#include "codecs/CodecTestImages.h"
#include "support/LosslessJpegReference.h"
#include "support/MiniDng.h"

#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string TempPath(const char* name)
{
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp != nullptr ? tmp : "/tmp") + "/" + name;
}

std::string RunCommand(const std::string& command)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return output;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        output.append(buffer.data(), n);
    pclose(pipe);
    return output;
}

TEST(OutsideReaders, ExiftoolSeesTheFrameHeader)
{
    if (RunCommand("command -v exiftool").empty())
        GTEST_SKIP() << "exiftool is not installed";
    std::vector<uint16_t> samples = lgtest::SmoothSamples(300, 200, 1, 1);
    CLosslessJpegWriter writer(300, 200, samples.data(), 8, 1);
    std::vector<uint8_t> buffer(300 * 200 * 3);
    uint32_t n = writer.EncodeImage(buffer.data(), static_cast<uint32_t>(buffer.size()));
    std::string path = TempPath("writer.jpg");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(buffer.data()), n);
    std::string out = RunCommand("exiftool -v3 '" + path + "' 2>&1");
    EXPECT_NE(out.find("SOF3"), std::string::npos) << out;
    EXPECT_NE(out.find("ImageWidth = 300"), std::string::npos) << out;
    EXPECT_NE(out.find("ImageHeight = 200"), std::string::npos) << out;
    EXPECT_NE(out.find("BitsPerSample = 16"), std::string::npos) << out;
    EXPECT_NE(out.find("ColorComponents = 1"), std::string::npos) << out;
    EXPECT_NE(out.find("DHT"), std::string::npos) << out;
    EXPECT_NE(out.find("SOS"), std::string::npos) << out;
}

// Restart intervals are left out: these streams count them in rows, T.81 in samples.
// LibRaw reads segment lengths back to back and takes no 0xFF fill byte between
// segments; T.81 allows them, and the writer pads odd segments with one.
std::vector<uint8_t> WithoutFillBytes(std::vector<uint8_t> s)
{
    size_t pos = 2;
    while (pos + 4 <= s.size()) {
        while (pos + 1 < s.size() && s[pos] == 0xFF && s[pos + 1] == 0xFF)
            s.erase(s.begin() + static_cast<long>(pos));
        uint8_t code = s[pos + 1];
        pos += 2 + (s[pos + 2] << 8 | s[pos + 3]);
        if (code == 0xDA)
            break;
    }
    return s;
}

std::vector<uint16_t> LibRawDecode(const std::vector<uint8_t>& dng, int& width, int& height)
{
    LibRaw raw;
    std::vector<uint8_t> copy = dng;
    std::vector<uint16_t> out;
    if (raw.open_buffer(copy.data(), copy.size()) != LIBRAW_SUCCESS || raw.unpack() != LIBRAW_SUCCESS)
        return out;
    width = raw.imgdata.sizes.raw_width;
    height = raw.imgdata.sizes.raw_height;
    const uint16_t* image = raw.imgdata.rawdata.raw_image;
    if (image != nullptr)
        out.assign(image, image + static_cast<size_t>(width) * height);
    return out;
}

std::vector<uint16_t> Tile(const std::vector<uint16_t>& image, int width, int tx, int ty, int tw, int th)
{
    std::vector<uint16_t> tile;
    for (int y = 0; y < th; ++y)
        for (int x = 0; x < tw; ++x)
            tile.push_back(image[static_cast<size_t>(ty + y) * width + tx + x]);
    return tile;
}

TEST(OutsideReaders, LibRawDecodesOurTilesToTheSameSamples)
{
    const int width = 96, height = 64, tw = 48, th = 32;
    std::vector<uint16_t> image = lgtest::SmoothSamples(width, height, 1, 5);
    // Predictors 1 to 7 from the reference coder, and the writer's selection value 6
    // (predictor 6, byte packed; 0 stands for it below).
    for (int predictor = 0; predictor <= 7; ++predictor) {
        SCOPED_TRACE(testing::Message() << "predictor " << predictor);
        std::vector<std::vector<uint8_t>> tiles;
        for (int ty = 0; ty < height; ty += th)
            for (int tx = 0; tx < width; tx += tw) {
                std::vector<uint16_t> t = Tile(image, width, tx, ty, tw, th);
                std::vector<uint8_t> stream;
                if (predictor == 0) {
                    CLosslessJpegWriter writer(tw, th, t.data(), 6, 1);
                    stream.resize(t.size() * 4 + 1024);
                    stream.resize(writer.EncodeImage(stream.data(), static_cast<uint32_t>(stream.size())));
                    stream = WithoutFillBytes(stream);
                } else {
                    stream = lgtest::EncodeReferenceLossless(t, tw, th, predictor);
                }
                // Our own reader agrees first.
                ASSERT_TRUE(lgtest::DecodeWhole(stream) == t);
                tiles.push_back(stream);
            }
        std::vector<uint8_t> dng = lgtest::WriteMiniDng(width, height, tw, th, tiles);
        int w = 0, h = 0;
        std::vector<uint16_t> decoded = LibRawDecode(dng, w, h);
        ASSERT_EQ(w, width);
        ASSERT_EQ(h, height);
        ASSERT_EQ(decoded.size(), image.size());
        size_t differ = 0;
        while (differ < image.size() && decoded[differ] == image[differ])
            ++differ;
        EXPECT_EQ(differ, image.size()) << "first difference at sample " << differ;
    }
}

// DNG raw data is usually coded as pixels of two components: a tile of W x H samples is
// a frame of W pixels on H / 2 lines, each coded line two rows of the tile. LibRaw takes
// the components interleaved, as our reader must.
TEST(OutsideReaders, LibRawDecodesTwoComponentTilesLikeOurReader)
{
    const int width = 96, height = 64, tw = 48, th = 32;
    std::vector<uint16_t> image = lgtest::SmoothSamples(width, height, 1, 11);
    for (int predictor = 1; predictor <= 7; ++predictor) {
        SCOPED_TRACE(testing::Message() << "predictor " << predictor);
        std::vector<std::vector<uint8_t>> tiles;
        for (int ty = 0; ty < height; ty += th)
            for (int tx = 0; tx < width; tx += tw) {
                std::vector<uint16_t> t = Tile(image, width, tx, ty, tw, th);
                std::vector<uint8_t> stream = lgtest::EncodeReferenceLossless(t, tw, th / 2, predictor, 0, 2);
                ASSERT_TRUE(lgtest::DecodeWhole(stream) == t);
                tiles.push_back(stream);
            }
        std::vector<uint8_t> dng = lgtest::WriteMiniDng(width, height, tw, th, tiles);
        int w = 0, h = 0;
        std::vector<uint16_t> decoded = LibRawDecode(dng, w, h);
        ASSERT_EQ(w, width);
        ASSERT_EQ(h, height);
        ASSERT_EQ(decoded.size(), image.size());
        size_t differ = 0;
        while (differ < image.size() && decoded[differ] == image[differ])
            ++differ;
        EXPECT_EQ(differ, image.size()) << "first difference at sample " << differ << ": " << decoded[differ] << " for " << image[differ];
    }
}

}  // namespace
