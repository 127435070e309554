// The float Gaussian and Laplacian pyramids: shapes, round trips under every scaling method,
// the left-out level, the binomial builder, the grey conversion and the dump.
#include "processing/tone/clarity/LaplacianPyramid.h"

#include "ClaritySupport.h"
#include "processing/tone/clarity/PyramidScaling.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using lgtest::AtF;
using lgtest::Float1;
using lgtest::ScopedKey;

namespace {

// Builds float pyramids from random images and checks that taking them apart and putting them
// together again loses nothing beyond rounding. A Gaussian pyramid is made by repeated halving,
// the Laplacian pyramid keeps the differences between its levels plus the coarsest level itself,
// and the collapse adds them up from coarse to fine. Building and collapsing must run under the
// same scaling method, or the differences no longer cancel. The binomial builder has a collapse of
// its own. Levels are flattened row by row here, so that whole images can be compared as vectors.
std::vector<float> Values(const CGenImage& image)
{
    std::vector<float> v;
    for (int32_t y = 0; y < image.fHeight; ++y)
        for (int32_t x = 0; x < image.fWidth; ++x)
            v.push_back(AtF(image, x, y));
    return v;
}

// Dividing 16-bit samples by 65536 gives values from 0 to just below 1 that a float holds exactly,
// so the input adds no rounding of its own.
std::unique_ptr<CGenImage> RandomLevel(int32_t w, int32_t h, uint32_t seed)
{
    std::vector<float> v;
    for (uint16_t s : lgtest::RandomSamples(size_t(w * h), seed))
        v.push_back(s / 65536.0f);
    return Float1(w, h, v);
}

// A space follows each level, the last one included, so expected strings must end with a space
// too.
std::string Shape(const ImagePyramid& p)
{
    std::string s;
    for (const auto& level : p)
        s += std::to_string(level->fWidth) + "x" + std::to_string(level->fHeight) + " ";
    return s;
}

// Sizes are compared first, so the loop cannot index past the shorter vector. A failed ASSERT
// leaves this helper but not the test that called it.
void ExpectNear(const CGenImage& a, const CGenImage& b, float tolerance, const std::string& what)
{
    ASSERT_EQ(a.fWidth, b.fWidth) << what;
    ASSERT_EQ(a.fHeight, b.fHeight) << what;
    const std::vector<float> va = Values(a), vb = Values(b);
    for (size_t i = 0; i < va.size(); ++i)
        ASSERT_NEAR(va[i], vb[i], tolerance) << what << " sample " << i;
}

TEST(LaplacianPyramid, Shapes)
{
    const CClarity clarity(0, nullptr);
    // The limit counts halvings, not levels: 3 gives four levels. Odd sizes round up, 5 to 3 to 2,
    // and with a large limit the halving ends once the longer side is 2, so 1000x1 stops at 2x1.
    const struct {
        int32_t w, h;
        int limit;
        const char* shape;
    } cases[] = {
        {5, 5, 100000, "5x5 3x3 2x2 "},
        {1000, 1, 100000, "1000x1 500x1 250x1 125x1 63x1 32x1 16x1 8x1 4x1 2x1 "},
        {640, 480, 1, "640x480 320x240 "},
        {3, 3, 1, "3x3 2x2 "},
        {64, 48, 3, "64x48 32x24 16x12 8x6 "},
    };
    for (const auto& c : cases) {
        const ImagePyramid g = BuildGaussianPyramid(clarity, *RandomLevel(c.w, c.h, 1), c.limit);
        EXPECT_EQ(Shape(g), c.shape) << c.w << "x" << c.h;
        const ImagePyramid l = BuildLaplacianPyramid(clarity, g);
        EXPECT_EQ(Shape(l), c.shape);
        // The coarsest level has nothing below it to be predicted from, so the Laplacian pyramid
        // holds it unchanged.
        EXPECT_EQ(Values(*l.back()), Values(*g.back()));
    }
    CGenImage gray16(8, 8, 1, 1, CGenImage::kZeroed, nullptr);
    // Unsuitable input gives an empty pyramid or a null image, which callers can test for.
    EXPECT_TRUE(BuildGaussianPyramid(clarity, gray16, 10).empty());
    EXPECT_TRUE(BuildLaplacianPyramid(clarity, ImagePyramid()).empty());
    EXPECT_EQ(CollapsePyramid(clarity, ImagePyramid()), nullptr);
}

TEST(LaplacianPyramid, CollapseGivesLevelZeroBackUnderEveryMethod)
{
    const CClarity clarity(0, nullptr);
    for (int method = 0; method <= 4; ++method) {
        // The key stays in force for both builds and the collapse. Each difference is a level
        // minus the enlarged next one, so it cancels if the collapse enlarges in the same way.
        ScopedKey key("CLScalingMethod", method);
        // The sizes cover sides that halve evenly several times, sides that are odd at once and a
        // mix of both.
        for (auto [w, h] : {std::pair{64, 48}, {37, 23}, {16, 9}}) {
            const ImagePyramid g = BuildGaussianPyramid(clarity, *RandomLevel(w, h, uint32_t(w + method)), 100000);
            const ImagePyramid l = BuildLaplacianPyramid(clarity, g);
            auto back = CollapsePyramid(clarity, l);
            ASSERT_NE(back, nullptr);
            ExpectNear(*back, *g[0], 1e-5f, "method " + std::to_string(method));
        }
    }
    // A one-level pyramid collapses to a copy of its level.
    ImagePyramid one;
    one.push_back(RandomLevel(4, 4, 9));
    EXPECT_EQ(Values(*CollapsePyramid(clarity, one)), Values(*one[0]));
}

TEST(LaplacianPyramid, LeftOutLevel)
{
    const CClarity clarity(0, nullptr);
    const ImagePyramid g = BuildGaussianPyramid(clarity, *RandomLevel(40, 30, 4), 100000);
    const ImagePyramid l = BuildLaplacianPyramid(clarity, g);
    // Set after both pyramids are built, so it affects the collapse alone.
    ScopedKey avoid("avoidLPLevel", 1);
    auto back = CollapsePyramid(clarity, l);
    // Levels from 1 down still collapse to g[1], 20x15. With the differences of level 0 left out,
    // the result is that level enlarged to 40x30.
    auto enlarged = UpscaleToSize(clarity, *g[1], 40, 30);
    ExpectNear(*back, *enlarged, 1e-5f, "without the finest detail");
}

TEST(LaplacianPyramid, UpsampleLinear)
{
    auto square = Float1(2, 2, {0.1f, 0.3f, 0.5f, 0.9f});
    auto up = UpsampleLinear(*square, 3, 3);
    ASSERT_NE(up, nullptr);
    // Source samples land on even positions and the gaps take averages: 0.2 lies between 0.1 and
    // 0.3, and the centre is (0.1 + 0.3 + 0.5 + 0.9) / 4 = 0.45.
    const float expected[] = {0.1f, 0.2f, 0.3f, 0.3f, 0.45f, 0.6f, 0.5f, 0.7f, 0.9f};
    const std::vector<float> got = Values(*up);
    for (size_t i = 0; i < 9; ++i)
        EXPECT_NEAR(got[i], expected[i], 1e-6) << i;
    // Even targets repeat the last column and row.
    up = UpsampleLinear(*square, 4, 4);
    EXPECT_NEAR(AtF(*up, 3, 0), 0.3f, 1e-6);
    EXPECT_NEAR(AtF(*up, 2, 0), 0.3f, 1e-6);
    EXPECT_EQ(Values(*up).size(), 16u);
    EXPECT_NEAR(AtF(*up, 0, 3), 0.5f, 1e-6);
    // Two samples can become three or four; five is refused with a null result and a log entry.
    EXPECT_EQ(UpsampleLinear(*square, 5, 3), nullptr);
    EXPECT_TRUE(lgtest::LogContains("UpsampleLinear() cannot make 5x3 from 2x2"));
}

TEST(LaplacianPyramid, BinomialPyramidsAndTheirSmoothing)
{
    ImagePyramid g, l;
    auto image = RandomLevel(50, 33, 6);
    BuildPyramidsBinomial(*image, 100000, g, l);
    EXPECT_EQ(Shape(g), "50x33 25x17 13x9 7x5 4x3 2x2 ");
    EXPECT_EQ(Shape(l), Shape(g));
    // The matching linear collapse is used, since these differences were taken against its way of
    // enlarging.
    ExpectNear(*CollapsePyramidLinear(l), *image, 1e-5f, "binomial round trip");
    // The same two pyramids are passed again: the six levels from the first call must be replaced,
    // not added to.
    BuildPyramidsBinomial(*image, 1, g, l);
    EXPECT_EQ(g.size(), 2u);
    EXPECT_EQ(l.size(), 2u);
    // A level one sample high or wide keeps that direction as it is.
    auto row = Float1(6, 1, {0, 0, 1, 0, 0, 0});
    SmoothColumns121Float(*row);
    EXPECT_EQ(Values(*row), (std::vector<float>{0, 0, 1, 0, 0, 0}));
    SmoothRows121Float(*row);
    // The weights are 1/4, 1/2 and 1/4, so a single 1 spreads to 0.25, 0.5, 0.25 and the sum is
    // kept.
    EXPECT_EQ(Values(*row), (std::vector<float>{0, 0.25f, 0.5f, 0.25f, 0, 0}));
    auto column = Float1(1, 3, {0.2f, 0.4f, 1.0f});
    SmoothRows121Float(*column);
    EXPECT_EQ(Values(*column), (std::vector<float>{0.2f, 0.4f, 1.0f}));
    SmoothColumns121Float(*column);
    // An end averages with its one neighbour, (0.2 + 0.4) / 2 = 0.3; the middle is (0.2 + 2 x 0.4
    // + 1.0) / 4 = 0.5.
    EXPECT_NEAR(AtF(*column, 0, 0), 0.3f, 1e-6);
    EXPECT_NEAR(AtF(*column, 0, 1), 0.5f, 1e-6);
    EXPECT_NEAR(AtF(*column, 0, 2), 0.7f, 1e-6);
    ImagePyramid thin, thinL;
    BuildPyramidsBinomial(*Float1(9, 1, {0.5f}), 100000, thin, thinL);
    EXPECT_EQ(Shape(thin), "9x1 5x1 3x1 2x1 ");
    // Keeps columns and rows 0 and 2 without any averaging, which leaves the four corners of a 3x3
    // image.
    EXPECT_EQ(Values(*DecimateEven(*Float1(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}))), (std::vector<float>{1, 3, 7, 9}));
}

TEST(LaplacianPyramid, GrayImage16)
{
    CGenImage rgb(3, 1, 3, 1, CGenImage::kZeroed, nullptr);
    const uint16_t samples[] = {65535, 65535, 65535, 3, 3, 3, 100, 2000, 30000};
    std::copy(std::begin(samples), std::end(samples), rgb.fBuffer.pUS);
    auto gray = MakeGrayImage16(rgb);
    ASSERT_NE(gray, nullptr);
    EXPECT_EQ(gray->fChannels, 1);
    // The channel sum is multiplied by 21845, a third of 65535, and shifted down by 16, so results
    // fall slightly short of the mean: three times 3 gives 196605 >> 16 = 2. White reaches 65535 x
    // 65535, which still fits in 32 unsigned bits.
    EXPECT_EQ(lgtest::Samples(*gray), (std::vector<uint16_t>{65534, 2, uint16_t((32100u * 21845u) >> 16)}));
    CGenImage one(3, 1, 1, 1, CGenImage::kZeroed, nullptr);
    EXPECT_EQ(MakeGrayImage16(one), nullptr);
}

TEST(LaplacianPyramid, DumpWritesEveryLevelIntoTheDumpFolder)
{
    const CClarity clarity(0, nullptr);
    const ImagePyramid g = BuildGaussianPyramid(clarity, *RandomLevel(8, 6, 2), 100000);
    ASSERT_EQ(g.size(), 3u);  // 8x6 4x3 2x2
    const std::string folder = CGenImage::GetDumpFolder();
    ASSERT_FALSE(folder.empty());
    DumpPyramid(g, "GrayGaussian#", false, true);
    DumpPyramid(g, "RawLevel", true, false);
    const struct {
        const char* name;
        // The sizes reveal the sample format: 8 x 6 x 2 = 96 bytes for the 16-bit dump, 8 x 6 x 4
        // = 192 for the float one. File names join the prefix, the level number and its width and
        // height.
        uintmax_t bytes;
    } files[] = {{"GrayGaussian#0W8H6.raw", 96}, {"GrayGaussian#1W4H3.raw", 24}, {"GrayGaussian#2W2H2.raw", 8},
                 {"RawLevel0W8H6.raw", 192},     {"RawLevel2W2H2.raw", 16}};
    for (const auto& f : files) {
        const std::filesystem::path path = std::filesystem::path(folder) / f.name;
        ASSERT_TRUE(std::filesystem::exists(path)) << path;
        EXPECT_EQ(std::filesystem::file_size(path), f.bytes) << f.name;
        std::filesystem::remove(path);
    }
}

}  // namespace
