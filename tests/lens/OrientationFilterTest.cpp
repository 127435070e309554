// The orientation and mirror stages: angles, the turns against OpenCV's rotate and flip for
// several sample counts, tiles rendered through the source rectangles matching the whole
// image, the mirror's edges, and both stages made through the stage table.
#include "processing/lens/OrientationFilter.h"

#include "core/image/BufferedImage.h"
#include "processing/core/StageTable.h"
#include "support/DebugKeys.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

std::shared_ptr<CBufferedImage> Random(uint32_t width, uint32_t height, uint32_t spp, uint32_t seed)
{
    std::shared_ptr<CBufferedImage> image = CBufferedImage::New(width, height, spp);
    std::mt19937 random(seed);
    for (size_t i = 0; i < size_t(width) * height * spp; ++i)
        image->fData[i] = uint16_t(random());
    return image;
}

cv::Mat AsMat(const CBufferedImage& image)
{
    return cv::Mat(int(image.fHeight), int(image.fWidth), CV_16UC(int(image.fSamplesPerPixel)), image.fData,
                   size_t(image.fSamplesPerRow) * 2);
}

bool Same(const CBufferedImage& ours, const cv::Mat& theirs)
{
    if (int(ours.fWidth) != theirs.cols || int(ours.fHeight) != theirs.rows)
        return false;
    for (int y = 0; y < theirs.rows; ++y)
        if (std::memcmp(ours.GetPixelPtr(0, y), theirs.ptr(y), size_t(theirs.cols) * theirs.elemSize()) != 0)
            return false;
    return true;
}

// Every turn of every shape, sample count and row padding against OpenCV's rotate.
void TurnOddShapes(bool plain)
{
    const struct {
        uint32_t width, height;
    } shapes[] = {{1, 1},  {1, 5}, {2, 1},  {3, 2},  {33, 65}, {64, 31},  {70, 70},
                  {8, 8},  {11, 8}, {8, 19}, {16, 75}, {97, 43}, {37, 263}, {64, 256}};
    constexpr uint16_t kSentinel = 0xA5A5;
    const struct {
        int32_t angle;
        int code;
    } turns[] = {{90, cv::ROTATE_90_CLOCKWISE}, {180, cv::ROTATE_180}, {270, cv::ROTATE_90_COUNTERCLOCKWISE}};
    for (uint32_t pad : {0u, 5u})
        for (uint32_t spp : {1u, 3u, 4u})
            for (const auto& shape : shapes)
                for (const auto& t : turns) {
                    const uint32_t inRow = shape.width * spp + pad;
                    std::vector<uint16_t> inData(size_t(inRow) * shape.height, kSentinel);
                    std::mt19937 random(shape.width * 131 + shape.height);
                    for (uint32_t y = 0; y < shape.height; ++y)
                        for (uint32_t i = 0; i < shape.width * spp; ++i)
                            inData[size_t(y) * inRow + i] = uint16_t(random());
                    CBufferedImage in(shape.width, shape.height, spp, inRow, inData.data(), false);
                    cv::Mat expected;
                    cv::rotate(AsMat(in), expected, t.code);
                    const uint32_t w = uint32_t(expected.cols), h = uint32_t(expected.rows);
                    const uint32_t outRow = w * spp + pad;
                    std::vector<uint16_t> outData(size_t(outRow) * h, kSentinel);
                    CBufferedImage out(w, h, spp, outRow, outData.data(), false);
                    COrientationFilter::Rotate(in, out, t.angle);
                    EXPECT_TRUE(Same(out, expected)) << t.angle << " of " << shape.width << " x " << shape.height
                                                     << " x " << spp << " pad " << pad << (plain ? " plain" : "");
                    for (uint32_t y = 0; y < h; ++y)
                        for (uint32_t i = w * spp; i < outRow; ++i)
                            ASSERT_EQ(outData[size_t(y) * outRow + i], kSentinel) << t.angle << " row " << y;
                }
}

}  // namespace

TEST(OrientationFilter, AnglesReduceToQuarterTurns)
{
    const struct {
        int32_t angle, rotation;
    } cases[] = {{90, 90}, {-270, 90}, {450, 90}, {180, 180}, {-180, 180}, {270, 270}, {-90, 270},
                 {45, 0},  {0, 0},     {360, 0},  {-45, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(COrientationFilter(c.angle, 10, 10).GetRotation(), c.rotation) << c.angle;
    // No turn hands the very image back.
    COrientationFilter none(45, 3, 2);
    auto image = Random(3, 2, 3, 1);
    EXPECT_EQ(none.FilterResult(CXRect(0, 0, 3, 2), image, nullptr), image);
}

// A 3 x 2 image turned by 90 is 2 x 3, its first row the input's first column read from the
// bottom up; every turn of images of 1, 3 and 4 samples a pixel equals OpenCV's rotate.
TEST(OrientationFilter, TurnsMatchOpenCv)
{
    auto small = CBufferedImage::New(3, 2, 1);
    const uint16_t values[] = {1, 2, 3, 4, 5, 6};
    std::copy(values, values + 6, small->fData);
    COrientationFilter quarter(90, 2, 3);
    auto turned = quarter.FilterResult(CXRect(0, 0, 2, 3), std::shared_ptr<CBufferedImage>(std::move(small)), nullptr);
    ASSERT_NE(turned, nullptr);
    EXPECT_EQ(turned->fWidth, 2u);
    EXPECT_EQ(turned->fHeight, 3u);
    EXPECT_EQ(std::vector<uint16_t>(turned->fData, turned->fData + 6), (std::vector<uint16_t>{4, 1, 5, 2, 6, 3}));

    const struct {
        int32_t angle;
        int code;
    } turns[] = {{90, cv::ROTATE_90_CLOCKWISE}, {180, cv::ROTATE_180}, {270, cv::ROTATE_90_COUNTERCLOCKWISE}};
    for (uint32_t spp : {1u, 3u, 4u})
        for (const auto& t : turns) {
            auto image = Random(131, 77, spp, spp);
            cv::Mat expected;
            cv::rotate(AsMat(*image), expected, t.code);
            COrientationFilter filter(t.angle, expected.cols, expected.rows);
            auto result = filter.FilterResult(CXRect(0, 0, expected.cols, expected.rows), image, nullptr);
            ASSERT_NE(result, nullptr);
            EXPECT_TRUE(Same(*result, expected)) << t.angle << " with " << spp << " samples";
            // Into an output of the turned shape.
            auto output = CBufferedImage::New(uint32_t(expected.cols), uint32_t(expected.rows), spp);
            auto into = filter.FilterResult(CXRect(0, 0, expected.cols, expected.rows), image, output.get());
            EXPECT_EQ(into.get(), output.get());
            EXPECT_TRUE(Same(*output, expected)) << t.angle;
        }
}

// The turns move pixels in wide steps, with vector code (blocks of 8 x 8 pixels whose stores
// reach past them) and without ("nosimd"): over shapes smaller than a step or a block, a tile
// or two with blocks and leftover columns and rows, and rows packed (where a read past the
// last pixel would leave the buffer, which the sanitizer sees) or padded (a sentinel after
// every row of the output), each turn must equal OpenCV's and leave every sample past a row
// as it was.
TEST(OrientationFilter, TurnsOfPaddedRowsAndOddShapes)
{
    for (bool plain : {false, true}) {
        std::vector<std::pair<std::string, double>> keys;
        if (plain)
            keys.emplace_back("nosimd", 1);
        const lgtest::ScopedKeys scoped(keys);
        TurnOddShapes(plain);
    }
}

// The vector turn streams whole tiles of its output through a staging buffer placed as the
// output is within a cache line: whatever the offset of the output rows in their lines, the
// turn must equal OpenCV's and leave the padding after every row, and the samples before the
// image, as they were. Rows of 1600 bytes keep every row at the same offset; an image of
// 260 x 40 has whole tiles, columns after them and rows below them.
TEST(OrientationFilter, StreamedTilesAtEveryLineOffset)
{
    constexpr uint16_t kSentinel = 0x5A5A;
    constexpr uint32_t kRow = 800;
    const uint32_t inWidth = 40, inHeight = 260;
    auto in = Random(inWidth, inHeight, 3, 17);
    for (bool plain : {false, true}) {
        std::vector<std::pair<std::string, double>> keys;
        if (plain)
            keys.emplace_back("nosimd", 1);
        const lgtest::ScopedKeys scoped(keys);
        for (const auto& [angle, code] : {std::pair{90, int(cv::ROTATE_90_CLOCKWISE)},
                                          std::pair{270, int(cv::ROTATE_90_COUNTERCLOCKWISE)}}) {
            cv::Mat expected;
            cv::rotate(AsMat(*in), expected, code);
            for (uint32_t shift = 0; shift < 32; ++shift) {
                std::vector<uint16_t> buffer(size_t(kRow) * inWidth + 64, kSentinel);
                const size_t aligned = (64 - reinterpret_cast<uintptr_t>(buffer.data()) % 64) % 64 / 2;
                const size_t start = aligned + shift;
                CBufferedImage out(inHeight, inWidth, 3, kRow, buffer.data() + start, false);
                COrientationFilter::Rotate(*in, out, angle);
                EXPECT_TRUE(Same(out, expected)) << angle << " at " << shift * 2 << " bytes" << (plain ? " plain" : "");
                for (size_t i = 0; i < start; ++i)
                    ASSERT_EQ(buffer[i], kSentinel) << angle << " before the image";
                for (uint32_t y = 0; y < inWidth; ++y)
                    for (uint32_t i = inHeight * 3; i < kRow; ++i)
                        ASSERT_EQ(buffer[start + size_t(y) * kRow + i], kSentinel) << angle << " row " << y;
            }
        }
    }
}

// A chain pulls tiles: each tile's source rectangle, cut from the input and turned (or
// mirrored), must be that tile of the whole result.
TEST(OrientationFilter, TilesRenderAsTheWhole)
{
    const uint32_t w = 50, h = 36;
    auto input = Random(w, h, 3, 9);
    const CXRect tiles[] = {CXRect(0, 0, 16, 16), CXRect(16, 0, 36, 20), CXRect(30, 21, 36, 50),
                            CXRect(3, 40, 9, 41), CXRect(0, 0, 36, 50)};
    for (int32_t angle : {90, 180, 270}) {
        const bool quarter = angle != 180;
        const int32_t ow = quarter ? int32_t(h) : int32_t(w), oh = quarter ? int32_t(w) : int32_t(h);
        COrientationFilter whole(angle, ow, oh);
        auto all = whole.FilterResult(CXRect(0, 0, ow, oh), input, nullptr);
        for (CXRect tile : tiles) {
            if (!quarter)
                tile = CXRect(tile.top, tile.left, tile.bottom, tile.right);  // within 50 x 36
            const CXRect source = whole.GetSourceRect(tile);
            std::shared_ptr<CBufferedImage> cut = input->CopyRect(source, false);
            ASSERT_NE(cut, nullptr) << angle;
            auto part = whole.FilterResult(tile, cut, nullptr);
            ASSERT_EQ(int32_t(part->fWidth), tile.right - tile.left) << angle;
            ASSERT_EQ(int32_t(part->fHeight), tile.bottom - tile.top) << angle;
            for (int32_t y = tile.top; y < tile.bottom; ++y)
                ASSERT_EQ(std::memcmp(part->GetPixelPtr(0, y - tile.top), all->GetPixelPtr(tile.left, y),
                                      size_t(tile.right - tile.left) * 6),
                          0)
                    << angle << " row " << y;
        }
    }
    CMirrorFilter mirror{int32_t(w)};
    EXPECT_EQ(mirror.GetSourceRect(CXRect(0, 2, 10, 5)), CXRect(40, 2, 50, 5)) << "the left edge maps to the right";
    auto flipped = input->Clone();
    ASSERT_TRUE(mirror.FilterResult(*flipped, CXRect(0, 0, int32_t(w), int32_t(h)), nullptr));
    for (CXRect tile : {CXRect(0, 0, 10, 5), CXRect(12, 3, 50, 36), CXRect(49, 0, 50, 1)}) {
        std::unique_ptr<CBufferedImage> cut = input->CopyRect(mirror.GetSourceRect(tile), false);
        ASSERT_TRUE(mirror.FilterResult(*cut, tile, nullptr));
        for (int32_t y = tile.top; y < tile.bottom; ++y)
            ASSERT_EQ(std::memcmp(cut->GetPixelPtr(0, y - tile.top), flipped->GetPixelPtr(tile.left, y),
                                  size_t(tile.right - tile.left) * 6),
                      0);
    }
}

// The mirror reverses whole pixels of any sample count, as OpenCV's flip does; a one-pixel
// wide image stays as it is.
TEST(MirrorFilter, WholePixelsAndEdges)
{
    for (uint32_t spp : {1u, 3u, 4u}) {
        auto image = Random(23, 5, spp, 20 + spp);
        cv::Mat expected;
        cv::flip(AsMat(*image), expected, 1);
        CMirrorFilter mirror(23);
        ASSERT_TRUE(mirror.FilterResult(*image, CXRect(0, 0, 23, 5), nullptr));
        EXPECT_TRUE(Same(*image, expected)) << spp;
    }
    auto narrow = Random(1, 4, 3, 5);
    auto before = narrow->Clone();
    CMirrorFilter mirror(1);
    ASSERT_TRUE(mirror.FilterResult(*narrow, CXRect(0, 0, 1, 4), nullptr));
    EXPECT_EQ(std::memcmp(narrow->fData, before->fData, 4 * 3 * 2), 0);
}

TEST(OrientationFilter, MadeThroughTheStageTable)
{
    RegisterGeometryStages();
    CStageArgs orientation;
    orientation.Add("orientation", int32_t(-90)).Add("width", int32_t(40)).Add("height", int32_t(30));
    std::shared_ptr<CImageFilter> turn = MakeStage("COrientationFilter", orientation);
    auto* filter = dynamic_cast<COrientationFilter*>(turn.get());
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(filter->GetRotation(), 270);
    EXPECT_EQ(filter->GetName(), "Orientation");
    EXPECT_DOUBLE_EQ(filter->GetWeight(), 0.1);
    EXPECT_EQ(filter->GetSourceRect(CXRect(0, 0, 10, 5)), CXRect(25, 0, 30, 10));
    CStageArgs mirrorArgs;
    mirrorArgs.Add("width", int32_t(40));
    std::shared_ptr<CImageFilter> mirror = MakeStage("CMirrorFilter", mirrorArgs);
    ASSERT_NE(dynamic_cast<CMirrorFilter*>(mirror.get()), nullptr);
    EXPECT_EQ(mirror->GetName(), "mirror");
    EXPECT_DOUBLE_EQ(mirror->GetWeight(), 0.05);
    EXPECT_EQ(mirror->GetSourceRect(CXRect(0, 0, 10, 5)), CXRect(30, 0, 40, 5));
    ClearStageConstructors();
}
