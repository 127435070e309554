#include "processing/demosaic_dcb/MaskGrowing.h"

#include "core/image/GenImage.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <random>
#include <vector>

namespace {

std::unique_ptr<CGenImage> Mask(int32_t width, int32_t height, const std::vector<uint8_t>& values)
{
    auto image = std::make_unique<CGenImage>(width, height, 1, 0, CGenImage::kZeroed, nullptr);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x)
            image->GetRow(y)[x] = values[size_t(y) * width + x];
    }
    return image;
}

std::vector<uint8_t> Pixels(const CGenImage& image)
{
    std::vector<uint8_t> out;
    for (int32_t y = 0; y < image.fHeight; ++y)
        out.insert(out.end(), image.GetRow(y), image.GetRow(y) + image.fWidth);
    return out;
}

}  // namespace

TEST(MaskGrowing, EdgeCases)
{
    struct {
        const char* name;
        int32_t width;
        int32_t height;
        std::vector<uint8_t> source;
        std::vector<uint8_t> expected;
    } const cases[] = {
        // Too small to hold an interior source: an unchanged copy.
        {"two rows", 4, 2, {10, 90, 90, 90, 90, 90, 90, 90}, {10, 90, 90, 90, 90, 90, 90, 90}},
        {"two columns", 2, 3, {10, 90, 90, 90, 90, 90}, {10, 90, 90, 90, 90, 90}},
        // Centre 50 at the threshold: spreads to neighbours in (50, 100]; 101 and 200 stay,
        // as does 50 itself and the 20 below it.
        {"limits", 3, 3, {90, 101, 100, 200, 50, 51, 20, 90, 50}, {50, 101, 50, 200, 50, 50, 20, 50, 50}},
        // A dark border pixel is no source, but border pixels are lowered by the interior.
        {"border", 4, 3, {0, 90, 90, 90, 90, 90, 90, 90, 90, 90, 90, 90}, {0, 90, 90, 90, 90, 90, 90, 90, 90, 90, 90, 90}},
        {"border lowered", 4, 3, {90, 90, 90, 90, 90, 40, 90, 90, 90, 90, 90, 90},
         {50, 50, 50, 90, 50, 40, 50, 90, 50, 50, 50, 90}},
    };
    for (const auto& c : cases) {
        auto source = Mask(c.width, c.height, c.source);
        auto grown = GrowMaskStep(*source, 100, 50);
        ASSERT_NE(grown, nullptr) << c.name;
        EXPECT_NE(grown.get(), source.get());
        EXPECT_EQ(grown->fWidth, c.width);
        EXPECT_EQ(grown->fType, 0);
        EXPECT_EQ(Pixels(*grown), c.expected) << c.name;
        EXPECT_EQ(Pixels(*source), c.source) << c.name;  // the source is only read
    }
}

TEST(MaskGrowing, RefusesImagesThatAreNotSingleByteMasks)
{
    struct {
        int32_t channels;
        int32_t type;
    } const cases[] = {{1, 1}, {3, 0}, {1, 5}};
    for (const auto& c : cases) {
        CGenImage image(8, 8, c.channels, c.type, CGenImage::kZeroed, nullptr);
        gDebugManager->ClearLogLines();
        EXPECT_EQ(GrowMaskStep(image, 200, 10), nullptr);
        EXPECT_TRUE(lgtest::LogContains("GrowMaskStep()"));
    }
    CGenImage empty(8, 8, 1, 0, CGenImage::kWrap, nullptr);
    EXPECT_EQ(GrowMaskStep(empty, 200, 10), nullptr);
}

// A pixel in (threshold, upper] becomes threshold exactly when some interior pixel of its
// 3 x 3 neighbourhood is at or below threshold: a 3 x 3 erosion (minimum) of the source with
// the border pixels taken out as sources.
TEST(MaskGrowing, MatchesErosionOfRandomMasks)
{
    std::mt19937 rng(11);
    for (int round = 0; round < 20; ++round) {
        const int32_t width = 3 + int32_t(rng() % 40);
        const int32_t height = 3 + int32_t(rng() % 30);
        const uint8_t threshold = uint8_t(rng() % 200);
        const uint8_t upper = uint8_t(threshold + rng() % (256 - threshold));
        std::vector<uint8_t> values(size_t(width) * height);
        for (uint8_t& v : values)
            v = uint8_t(rng());
        auto source = Mask(width, height, values);
        auto grown = GrowMaskStep(*source, upper, threshold);
        ASSERT_NE(grown, nullptr);

        cv::Mat sources(height, width, CV_8UC1, values.data());
        sources = sources.clone();
        sources.row(0).setTo(255);
        sources.row(height - 1).setTo(255);
        sources.col(0).setTo(255);
        sources.col(width - 1).setTo(255);
        cv::Mat minimum;
        cv::erode(sources, minimum, cv::Mat::ones(3, 3, CV_8UC1), cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                  cv::Scalar(255));
        const std::vector<uint8_t> result = Pixels(*grown);
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                const uint8_t v = values[size_t(y) * width + x];
                const bool lowered = minimum.at<uint8_t>(y, x) <= threshold && v > threshold && v <= upper;
                ASSERT_EQ(result[size_t(y) * width + x], lowered ? threshold : v)
                    << "round " << round << " at " << x << "," << y;
            }
        }
    }
}

// Repeated steps, as the moire code runs them, grow a dark seed by one pixel per step.
TEST(MaskGrowing, StepsAdvanceOnePixelEach)
{
    const int32_t size = 21;
    std::vector<uint8_t> values(size * size, 120);
    values[10 * size + 10] = 0;
    std::unique_ptr<CGenImage> mask = Mask(size, size, values);
    for (int n = 1; n <= 4; ++n) {
        mask = GrowMaskStep(*mask, 200, 30);
        ASSERT_NE(mask, nullptr);
        const std::vector<uint8_t> result = Pixels(*mask);
        for (int32_t y = 0; y < size; ++y) {
            for (int32_t x = 0; x < size; ++x) {
                const int distance = std::max(std::abs(x - 10), std::abs(y - 10));
                const uint8_t expected = distance == 0 ? 0 : distance <= n ? 30 : 120;
                ASSERT_EQ(result[size_t(y) * size + x], expected) << "step " << n << " at " << x << "," << y;
            }
        }
    }
}
