// The difference maps of clarity: the detail weights, the level tone curves, the blends of the
// two residual pyramids and the use of a precomputed pyramid of the whole image.
#include "processing/tone/clarity/Clarity.h"

#include "ClarityAreaSupport.h"
#include "processing/tone/clarity/ClarityToneCurves.h"
#include "processing/tone/clarity/PyramidCol.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>

using lgtest::At32;
using lgtest::ScopedKey;

namespace {

ImageList Copies(const ImageList& list, size_t from)
{
    ImageList out;
    for (size_t i = from; i < list.size(); ++i)
        out.push_back(std::make_unique<CGenImage>(*list[i], CGenImage::kCopy));
    return out;
}

// A precomputed pyramid made of the whole image's own levels from level 3 on: what an area
// reads from it is then exactly what the whole image's pyramid holds there.
std::shared_ptr<CPyramidCol> ColFrom(const lgtest::sAreaPyramids& full)
{
    auto col = std::make_shared<CPyramidCol>();
    col->gaussian = Copies(full.gaussian, 3);
    col->residuals = Copies(full.original, 3);
    col->remapped = Copies(full.remapped, 3);
    return col;
}

struct sWindow {
    int32_t x0, y0, x1, y1;
};

int32_t MaxAbs(const CGenImage& map)
{
    int32_t m = 0;
    for (int32_t y = 0; y < map.fHeight; ++y)
        for (int32_t x = 0; x < map.fWidth; ++x)
            m = std::max(m, std::abs(At32(map, x, y)));
    return m;
}

TEST(ClarityDetailVector, WeightsPerLevel)
{
    struct sCase {
        const char* name;
        int amount, detail, count;
        std::vector<double> expected;
    };
    const sCase cases[] = {
        {"detail 4 is flat", 100, 4, 5, {1.5, 1.5, 1.5, 1.5, 1.5}},
        {"half amount", 50, 4, 3, {0.75, 0.75, 0.75}},
        // Negative clarity: half strength, the detail balance turned round.
        {"negative", -100, -4, 3, {-0.75, -0.75, -0.75}},
        {"+10 falls to 1 at the middle", 100, 10, 11, {2.4, 2.22, 2.04, 1.86, 1.68, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5}},
        {"-10 rises to 1 at the middle", 100, -10, 11, {0.15, 0.15, 0.24, 0.66, 1.08, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5}},
        {"a single level takes level 0's weight", 100, 10, 1, {2.4}},
        {"a single level, coarse", 100, -10, 1, {0.15}},
        {"no levels", 100, 10, 0, {}},
    };
    for (const sCase& c : cases) {
        const std::vector<double> w = CClarity::GetDetailVector(c.amount, c.detail, c.count);
        ASSERT_EQ(w.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < w.size(); ++i)
            EXPECT_NEAR(w[i], c.expected[i], 1e-9) << c.name << " level " << i;
    }
    {
        ScopedKey max("MaxClarity", 1.0);
        EXPECT_NEAR(CClarity::GetDetailVector(100, 4, 2)[1], 1.0, 1e-12);
    }
    {
        // The older formula is flat at detail 3, with level 0 held to 0.1 ... 1.7.
        ScopedKey old("clDetailVectorOld", 1);
        for (double w : CClarity::GetDetailVector(100, 3, 6))
            EXPECT_NEAR(w, 1.5, 1e-9);
        const std::vector<double> strong = CClarity::GetDetailVector(100, 10, 6);
        EXPECT_LE(strong[0], 1.7 * 1.5 + 1e-9);
        EXPECT_GE(strong[1], 0.2 * 1.5 - 1e-9);
    }
}

TEST(ClarityLevelToneCurve, IdentityInEveryPowerAndFiniteAtExtremes)
{
    // Within single-precision rounding, far below one 16-bit step (entry i of the curve is
    // taken as itself, not through i / 65535 x 65535 truncated, which now and then gives i - 1).
    for (float power : {1.0f, 0.5f, 0.25f, 3.0f}) {
        const std::vector<float> c = CClarity::GetLevelToneCurve(0, 0, 5000, power);
        ASSERT_EQ(c.size(), 65536u);
        for (size_t j = 0; j < c.size(); ++j)
            ASSERT_NEAR(c[j], float(j) / 65535.0f, 2e-6) << power << " " << j;
    }
    // With power 1 it is the clarity tone curve itself.
    const std::vector<float> plain = CClarity::GetLevelToneCurve(100, 50, 8000, 1.0f);
    const ToneCurve tone = MakeClarityToneCurve(100, 50, 8000);
    for (size_t j = 0; j < 65536; j += 41)
        EXPECT_NEAR(plain[j], tone[j], 2e-5) << j;
    // A large power pushes the first points together: no division by zero.
    for (float v : CClarity::GetLevelToneCurve(100, 100, 8000, 60.0f))
        ASSERT_TRUE(std::isfinite(v));
}

TEST(ClarityLevelToneCurve, FollowsTheGammaKeys)
{
    // The curve is kept between calls: a changed gamma key must still reach it.
    const std::vector<float> standard = CClarity::GetLevelToneCurve(100, 100, 8000, 1.0f);
    for (const char* key : {"MaxShadowGamma", "MaxHRGamma"}) {
        ScopedKey gamma(key, 3.5);
        const std::vector<float> changed = CClarity::GetLevelToneCurve(100, 100, 8000, 1.0f);
        EXPECT_NE(changed, standard) << key;
        const ToneCurve tone = MakeClarityToneCurve(100, 100, 8000);
        for (size_t j = 0; j < 65536; j += 41)
            ASSERT_NEAR(changed[j], tone[j], 2e-5) << key << " " << j;
    }
    EXPECT_EQ(CClarity::GetLevelToneCurve(100, 100, 8000, 1.0f), standard);
}

TEST(ClarityDifferenceMap, TooFewLevelsAndNoImage)
{
    const CClarity clarity(100, nullptr);
    const auto work = lgtest::TexturedGray(16, 16, 5000, 20000, 800);
    const lgtest::sAreaPyramids p = lgtest::RemappedPyramids(clarity, *work, 100000);
    ASSERT_EQ(p.gaussian.size(), 3u);
    const std::unique_ptr<CGenImage> map = clarity.ClarityDifferenceMap(
        100, 0, 0, CXRect(0, 0, 16, 16), 1.0f, 10, p.gaussian, p.original, p.remapped, nullptr, 8000, 3, 0, false);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->fType, 3);
    EXPECT_EQ(map->fWidth, 16);
    EXPECT_EQ(MaxAbs(*map), 0);
    EXPECT_TRUE(lgtest::LogContains("laplacianPyramid.size <= 3"));

    const ImageList none;
    EXPECT_EQ(clarity.ClarityDifferenceMap(0, 100, 0, CXRect(0, 0, 16, 16), 1.0f, 0, none, none, none, nullptr, 8000,
                                           3, 0, false),
              nullptr);
    EXPECT_TRUE(lgtest::LogContains("input parameter gaussianPyramid is null or empty"));
    // Lists that do not match level by level blend to nothing: a zero map.
    ImageList shortList = Copies(p.original, 1);
    const auto mismatched = clarity.ClarityDifferenceMap(100, 0, 0, CXRect(0, 0, 16, 16), 1.0f, 10, p.gaussian,
                                                         shortList, p.remapped, nullptr, 8000, 3, 0, false);
    ASSERT_NE(mismatched, nullptr);
    EXPECT_EQ(MaxAbs(*mismatched), 0);
    EXPECT_TRUE(lgtest::LogContains("laplacianPyramid does not exist"));
}

TEST(ClarityDifferenceMap, ToneCurveOfNoShadowsNoHighlightsAddsNearlyNothing)
{
    const CClarity clarity(100, nullptr);
    const auto work = lgtest::TexturedGray(128, 96, 3000, 50000, 2000);
    const lgtest::sAreaPyramids p = lgtest::RemappedPyramids(clarity, *work, 100000);
    const int n = int(p.gaussian.size()) - 1;
    const auto none = clarity.ClarityDifferenceMap(0, 0, 0, CXRect(0, 0, 128, 96), 0.8f, 0, p.gaussian, p.original,
                                                   p.remapped, nullptr, 10000, n, 0, false);
    ASSERT_NE(none, nullptr);
    // What is left is the truncation of the single-precision identity's rounding: at most one
    // step on each of the levels.
    EXPECT_LE(MaxAbs(*none), n + 1);
    // The shadow curve does add something, and lifts the dark side more than the bright one.
    const auto shadows = clarity.ClarityDifferenceMap(0, 100, 0, CXRect(0, 0, 128, 96), 0.8f, 0, p.gaussian,
                                                      p.original, p.remapped, nullptr, 10000, n, 0, false);
    EXPECT_GT(At32(*shadows, 2, 2), 300);
    EXPECT_GT(At32(*shadows, 2, 2), At32(*shadows, 125, 93));
    // Clarity at full strength changes the texture.
    const auto fine = clarity.ClarityDifferenceMap(100, 0, 0, CXRect(0, 0, 128, 96), 0.8f, 10, p.gaussian, p.original,
                                                   p.remapped, nullptr, 10000, n, 0, false);
    EXPECT_GT(MaxAbs(*fine), 100);
}

// With the whole image's own coarse levels as the precomputed pyramid, an area whose corners
// lie on multiples of 16 collapses onto exactly the whole image's result: the level-3 crop of
// the precomputed pyramid is the area's own level 3, pixel for pixel, away from the area's
// edges inside the image (which its own levels see differently). The image's odd level sizes
// (248 x 216 has 31 x 27 at level 3) reach the windows' edge cases.
TEST(ClarityDifferenceMap, PrecomputedPyramidAtTheAreasPlace)
{
    const CClarity clarity(100, nullptr);
    const int32_t w = 248, h = 216;
    const auto image = lgtest::TexturedGray(w, h, 4000, 40000, 3000);
    const lgtest::sAreaPyramids full = lgtest::RemappedPyramids(clarity, *image, 100000);
    const int n = int(full.gaussian.size()) - 1;
    ASSERT_EQ(n, 6);
    ASSERT_EQ(full.gaussian[3]->fWidth, 31);
    const std::shared_ptr<CPyramidCol> col = ColFrom(full);

    struct sArea {
        const char* name;
        CXRect rect;
        sWindow compared;  // in the area's coordinates
    };
    const sArea areas[] = {{"whole image", CXRect(0, 0, w, h), {0, 0, w, h}},
                           {"inside", CXRect(64, 48, 176, 160), {40, 40, 72, 72}},
                           {"at the far corner", CXRect(120, 88, w, h), {40, 40, 128, 128}},
                           {"at the near corner", CXRect(0, 0, 96, 96), {0, 0, 56, 56}}};
    struct sMode {
        const char* name;
        int mode, shadows, highlights, detail;
    };
    const sMode modes[] = {{"clarity fine", 100, 0, 0, 10},
                           {"clarity coarse", 100, 0, 0, -10},
                           {"shadow fill", 0, 100, 0, 0},
                           {"highlight recovery", 0, 0, 100, 0}};
    for (const sArea& a : areas) {
        const CXRect& r = a.rect;
        const auto cut = std::make_unique<CGenImage>(r.left, r.GetWidth(), r.top, r.GetHeight(), *image);
        const lgtest::sAreaPyramids part = lgtest::RemappedPyramids(clarity, *cut, 3);
        ASSERT_EQ(part.gaussian.size(), 4u) << a.name;
        const int colLevels = int(part.gaussian.size() + col->gaussian.size()) - 2;
        ASSERT_EQ(colLevels, n);
        for (const sMode& m : modes) {
            const auto whole = clarity.ClarityDifferenceMap(m.mode, m.shadows, m.highlights, CXRect(0, 0, w, h), 0.9f,
                                                            m.detail, full.gaussian, full.original, full.remapped,
                                                            nullptr, 12000, n, 0, false);
            EXPECT_GT(MaxAbs(*whole), 50) << m.name;
            const auto map = clarity.ClarityDifferenceMap(m.mode, m.shadows, m.highlights, r, 0.9f, m.detail,
                                                          part.gaussian, part.original, part.remapped, col, 12000,
                                                          colLevels, 0, false);
            ASSERT_NE(map, nullptr);
            for (int32_t y = a.compared.y0; y < a.compared.y1; ++y)
                for (int32_t x = a.compared.x0; x < a.compared.x1; ++x)
                    ASSERT_EQ(At32(*map, x, y), At32(*whole, x + r.left, y + r.top))
                        << a.name << ", " << m.name << " " << x << "," << y;
        }
    }
}

TEST(ClarityDifferenceMap, PrecomputedPyramidThatDoesNotFit)
{
    const CClarity clarity(100, nullptr);
    const auto image = lgtest::TexturedGray(128, 128, 4000, 40000, 3000);
    const lgtest::sAreaPyramids full = lgtest::RemappedPyramids(clarity, *image, 100000);
    const std::shared_ptr<CPyramidCol> col = ColFrom(full);
    const lgtest::sAreaPyramids three = lgtest::RemappedPyramids(clarity, *image, 3);
    const int levels = int(full.gaussian.size()) - 1;
    // Without it the area stands alone.
    const auto alone = clarity.ClarityDifferenceMap(100, 0, 0, CXRect(0, 0, 128, 128), 1.0f, 10, three.gaussian,
                                                    three.original, three.remapped, nullptr, 9000, levels, 0, false);

    // An area that lies beyond the pyramid, and a pyramid whose levels do not match: logged,
    // and the area's own levels alone, never a read outside a level.
    auto broken = std::make_shared<CPyramidCol>();
    broken->gaussian = Copies(full.gaussian, 3);
    broken->residuals = Copies(full.original, 4);
    broken->remapped = Copies(full.remapped, 3);
    struct sCase {
        const char* name;
        CXRect area;
        std::shared_ptr<CPyramidCol> col;
    };
    const sCase cases[] = {{"beyond", CXRect(4096, 4096, 4224, 4224), col},
                           {"before", CXRect(-512, -512, -384, -384), col},
                           {"levels", CXRect(0, 0, 128, 128), broken}};
    for (const sCase& c : cases) {
        const auto map = clarity.ClarityDifferenceMap(100, 0, 0, c.area, 1.0f, 10, three.gaussian, three.original,
                                                      three.remapped, c.col, 9000, levels, 0, false);
        ASSERT_NE(map, nullptr) << c.name;
        for (int32_t y = 0; y < 128; ++y)
            for (int32_t x = 0; x < 128; ++x)
                ASSERT_EQ(At32(*map, x, y), At32(*alone, x, y)) << c.name << " " << x << "," << y;
    }
    EXPECT_TRUE(lgtest::LogContains("CClarity::ClarityDifferenceMap() - something went wrong"));

    // An area whose corners are not on multiples of 8 reads the nearest difference samples.
    const auto off = clarity.ClarityDifferenceMap(0, 100, 0, CXRect(3, 5, 120, 127), 1.0f, 0, three.gaussian,
                                                  three.original, three.remapped, col, 9000, levels, 0, false);
    ASSERT_NE(off, nullptr);
    EXPECT_EQ(off->fWidth, 128);
}

}  // namespace
