// The low-resolution clarity pyramid of a whole image and the normalisation it shares with
// clarity on an area.
#include "processing/tone/clarity/PyramidCol.h"

#include "ClarityAreaSupport.h"
#include "processing/tone/clarity/HalfScaleI.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using lgtest::ScopedKey;

namespace {

// Checks how a grey image is brought to a common brightness and turned into a small pyramid for
// clarity. A factor is derived from the image's maximum and a grey reference; the pyramid is then
// built from the cropped and halved image, and its residuals are remapped. CreatePyramidCol()
// returns a maximum from which the same factor can be computed again, or 0 when it refuses its
// arguments. It can also rewrite the tone table of the CClarity object it is called on, so the
// cases use a fresh object each.
TEST(ClarityScale, NormalisationFactor)
{
    // The factor is the smaller of 62258.25 / maximum and 11468.625 / reference. Here 0.95 beats
    // 1.43, so the maximum decides; with a maximum of 20000 it would allow 3.11, and the reference
    // decides with 1.43.
    EXPECT_DOUBLE_EQ(GetClarityScale(65535, 8000), 62258.25 / 65535);
    EXPECT_DOUBLE_EQ(GetClarityScale(20000, 8000), 11468.625 / 8000);
    // No maximum: the grey reference alone.
    EXPECT_DOUBLE_EQ(GetClarityScale(0, 2000), 11468.625 / 2000);
    // A dark image with a low reference stops at 64.
    EXPECT_DOUBLE_EQ(GetClarityScale(100, 10), 64.0);
    // Two zeros still give the cap of 64 rather than a division by zero.
    EXPECT_DOUBLE_EQ(GetClarityScale(0, 0), 64.0);
}

TEST(ClarityHistogram, Percentile)
{
    struct sCase {
        const char* name;
        std::vector<uint16_t> samples;
        double percent;
        uint16_t expected;
    };
    std::vector<uint16_t> thousand(1000);
    // The samples are 0, 10, ... 9990, all different, so each share leaves out an exact number of
    // them.
    for (size_t i = 0; i < thousand.size(); ++i)
        thousand[i] = uint16_t(i * 10);
    // The result lies one below the darkest sample left out: 0.4 % of 1000 is four samples, 9990
    // to 9960, hence 9959. For 249 samples the share is 0.996, less than one whole sample, and the
    // answer is 65535. With all samples left out the result stops at 0.
    const sCase cases[] = {
        {"fewer than 250 samples at 0.4 %", std::vector<uint16_t>(249, 777), 0.4, 65535},
        {"four brightest of 1000 left out", thousand, 0.4, 9959},
        {"ten per cent", thousand, 10, 8999},
        {"all of them", thousand, 100, 0},
        {"no share", thousand, 0, 65535},
        {"NaN", thousand, std::nan(""), 65535},
    };
    for (const sCase& c : cases) {
        const auto image = lgtest::Gray16(int32_t(c.samples.size()), 1, c.samples);
        EXPECT_EQ(FindHistogramPercentile(*image, c.percent), c.expected) << c.name;
    }
    // A float image is not measured and gives 65535, the same answer as when no sample is left
    // out.
    EXPECT_EQ(FindHistogramPercentile(*lgtest::Float1(4, 4, {0.5f}), 1), 65535);
}

TEST(ClarityPyramidCol, LevelsAtAnEighth)
{
    const auto gray = lgtest::TexturedGray(100, 70, 2000, 30000, 1500);
    CClarity clarity(100, nullptr);
    auto col = std::make_shared<CPyramidCol>();
    const uint16_t maximum = clarity.CreatePyramidCol(*gray, 1, 4, col, 6000);
    ASSERT_GT(maximum, 0);
    // The maximum is both returned and stored, and the two must agree.
    EXPECT_EQ(col->maxValue, maximum);
    // Cropped to 112 x 80 (whole 16-pixel cells), halved three times.
    ASSERT_FALSE(col->gaussian.empty());
    EXPECT_EQ(col->gaussian[0]->fWidth, 14);
    EXPECT_EQ(col->gaussian[0]->fHeight, 10);
    EXPECT_EQ(col->residuals.size(), col->gaussian.size());
    EXPECT_EQ(col->remapped.size(), col->gaussian.size());
    for (size_t l = 0; l < col->gaussian.size(); ++l) {
        EXPECT_EQ(col->residuals[l]->fWidth, col->gaussian[l]->fWidth) << l;
        EXPECT_EQ(col->remapped[l]->fHeight, col->gaussian[l]->fHeight) << l;
    }
    // The remapping changed the residuals, not their top.
    EXPECT_NE(lgtest::Samples(*col->remapped[0]), lgtest::Samples(*col->residuals[0]));
    // The coarsest level is no residual but the image itself, so remapping must pass it through
    // unchanged.
    EXPECT_EQ(lgtest::Samples(*col->remapped.back()), lgtest::Samples(*col->gaussian.back()));
    // first 2 asks for cells of 8 and two halvings: a quarter.
    auto quarter = std::make_shared<CPyramidCol>();
    ASSERT_GT(CClarity(100, nullptr).CreatePyramidCol(*gray, 2, 4, quarter, 6000), 0);
    // 100 x 70 is extended to 104 x 72, whole cells of 8, and a quarter of that is 26 x 18.
    EXPECT_EQ(quarter->gaussian[0]->fWidth, 26);
    EXPECT_EQ(quarter->gaussian[0]->fHeight, 18);
}

TEST(ClarityPyramidCol, MaximumGivesTheScaleBack)
{
    struct sCase {
        const char* name;
        double lo, hi;
        int greyRef;
        double maxKey;  // < 0: no "clMaxVal"
    };
    const sCase cases[] = {{"bright image", 10000, 65000, 8000, -1},
                           {"dark image", 100, 4000, 8000, -1},
                           {"dark image, low reference", 10, 300, 20, -1},
                           {"fixed maximum", 100, 4000, 8000, 30000},
                           {"percentile maximum", 100, 60000, 8000, 0}};
    for (const sCase& c : cases) {
        // Held by pointer so that the key is set just for cases that ask for it and lasts until
        // the end of the loop body.
        std::unique_ptr<ScopedKey> key;
        if (c.maxKey >= 0)
            key = std::make_unique<ScopedKey>("clMaxVal", c.maxKey);
        const auto gray = lgtest::TexturedGray(96, 64, c.lo, c.hi, 50);
        CClarity clarity(100, nullptr);
        auto col = std::make_shared<CPyramidCol>();
        const uint16_t maximum = clarity.CreatePyramidCol(*gray, 1, 4, col, c.greyRef);
        ASSERT_GT(maximum, 0) << c.name;
        // The maximum the factor was made from: the key's, the percentile's or that of the
        // image cropped to whole 16-pixel cells and halved three times.
        const auto cropped = std::make_unique<CGenImage>(0, 96, 0, 64, *gray, nullptr, 1);
        int32_t made = int32_t(c.maxKey);
        if (c.maxKey == 0) {
            // The percentile is taken from the cropped image at full size, whereas the plain
            // maximum below comes from the halved one.
            made = FindHistogramPercentile(*cropped, 0.4);
        } else if (c.maxKey < 0) {
            std::unique_ptr<CGenImage> eighth = std::make_unique<CGenImage>(*cropped, CGenImage::kCopy);
            for (int i = 0; i < 3; ++i)
                eighth = DownscaleI(clarity, *eighth);
            const std::vector<uint16_t> s = lgtest::Samples(*eighth);
            made = *std::max_element(s.begin(), s.end());
        }
        const double used = GetClarityScale(made, c.greyRef);
        // The returned maximum is cut to an integer, so it is less than 1 too small. That shifts
        // the recomputed factor by about used / maximum at most.
        EXPECT_NEAR(GetClarityScale(maximum, c.greyRef), used, used / maximum + 1e-12) << c.name;
        // The returned value need not be the measured maximum. With the key at 30000 and the
        // reference at 8000 the factor is 1.4336, limited by the reference, and the result is
        // 43428. Where the factor is capped at 64, the result is 972.
        EXPECT_EQ(maximum, uint16_t(62258.25 / used)) << c.name;
    }
}

TEST(ClarityPyramidCol, GammaOfAtLeastAQuarter)
{
    // A bright image with the reference at 1: t is 0 (taken as 1), the gamma far below 0.25.
    const auto gray = lgtest::TexturedGray(64, 64, 40000, 65535, 100);
    CClarity clarity(100, nullptr);
    // Copied before the call, which replaces the table's values.
    const std::vector<uint16_t> square = clarity.fToneTable;
    auto col = std::make_shared<CPyramidCol>();
    ASSERT_GT(clarity.CreatePyramidCol(*gray, 1, 4, col, 1), 0);
    for (int k : {1000, 16384, 50000})
        EXPECT_EQ(clarity.fToneTable[size_t(k)], uint16_t(std::pow(square[size_t(k)] / 65535.0, 0.25) * 65535.0)) << k;
    // The reference at its usual place keeps it near 1: the table stays the square root.
    CClarity usual(100, nullptr);
    auto other = std::make_shared<CPyramidCol>();
    // 11468 is the numerator of the reference limit without its fraction, so that limit is almost
    // exactly 1.
    ASSERT_GT(usual.CreatePyramidCol(*lgtest::TexturedGray(64, 64, 1000, 20000, 100), 1, 4, other, 11468), 0);
    EXPECT_NEAR(usual.fToneTable[16384], square[16384], 2);
}

TEST(ClarityPyramidCol, BadArgumentsChangeNothing)
{
    const auto gray = lgtest::TexturedGray(64, 64, 1000, 30000, 100);
    struct sCase {
        const char* name;
        int first, last, greyRef;
    };
    const sCase cases[] = {{"first not below last", 4, 4, 8000}, {"first beyond 5", 6, 8, 8000},
                           {"negative first", -1, 4, 8000},      {"grey reference 0", 1, 4, 0},
                           {"grey reference 70000", 1, 4, 70000}};
    for (const sCase& c : cases) {
        CClarity clarity(100, nullptr);
        auto col = std::make_shared<CPyramidCol>();
        // An arbitrary mark that shows whether a refused call wrote to the result.
        col->maxValue = 7;
        EXPECT_EQ(clarity.CreatePyramidCol(*gray, c.first, c.last, col, c.greyRef), 0) << c.name;
        EXPECT_TRUE(col->gaussian.empty()) << c.name;
        EXPECT_EQ(col->maxValue, 7) << c.name;
    }
    CClarity clarity(100, nullptr);
    // A missing result object is refused with 0, as is a float image below.
    EXPECT_EQ(clarity.CreatePyramidCol(*gray, 1, 4, nullptr, 8000), 0);
    auto col = std::make_shared<CPyramidCol>();
    EXPECT_EQ(clarity.CreatePyramidCol(*lgtest::Float1(8, 8, {0.5f}), 1, 4, col, 8000), 0);
    // This text belongs to the case with reference 0 in the table above; the log names the
    // rejected values.
    EXPECT_TRUE(lgtest::LogContains("CClarity::CreatePyramidCol() cannot build levels 1 ... 4 with grey reference 0"));
}

}  // namespace
