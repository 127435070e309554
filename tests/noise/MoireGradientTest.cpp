// The moire gradient detector: what its measures leave at 0 (flat, dark, borders, crop), its
// thresholds per suppression index, a green site against the formula, and hostile mosaics.
#include "processing/noise/MoireGradientDetector.h"

#include "core/foundation/PlatformUtilities.h"
#include "core/image/GenImage.h"
#include "core/image/MosaicImage.h"
#include "processing/noise/MoireGradientDetectorPrivate.h"
#include "processing/noise/MoireMaskGenerator.h"
#include "support/DebugKeys.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

std::unique_ptr<CMosaicImage> Mosaic(int32_t w, int32_t h, const std::function<uint16_t(int32_t, int32_t)>& value)
{
    auto m = std::make_unique<CMosaicImage>(w, h, 1, 1, CGenImage::kZeroed, nullptr, -1, 0);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            reinterpret_cast<uint16_t*>(m->GetRow(y))[x] = value(x, y);
    return m;
}

// A fine texture of every colour: no two neighbours alike, well above any dark threshold.
uint16_t Texture(int32_t x, int32_t y)
{
    return uint16_t(6000 + ((x * 7919 + y * 104729 + x * y * 31) % 4001) * 3);
}

float At(const CGenImage& map, int32_t x, int32_t y)
{
    return reinterpret_cast<const float*>(map.GetRow(y))[x];
}

std::unique_ptr<CGenImage> Detect(const CGenImage& m, bool labelling, CXRect crop = CXRect(0, 0, 65535, 65535),
                                  double t = 180, int32_t l = 3)
{
    CMoireGradientDetector detector(&m, crop, labelling, t, t / 9, 1024.0, l, nullptr);
    return detector.Run();
}

bool IsGreen(int32_t x, int32_t y)
{
    return ((x ^ y) & 1) != 0;
}

TEST(MoireGradient, FlatMosaicGivesZeroInBothVariants)
{
    const auto m = Mosaic(40, 30, [](int32_t, int32_t) { return uint16_t(5000); });
    for (bool labelling : {true, false}) {
        const auto map = Detect(*m, labelling);
        ASSERT_NE(map, nullptr);
        ASSERT_EQ(map->fType, 5);
        for (int32_t y = 0; y < 30; ++y)
            for (int32_t x = 0; x < 40; ++x)
                ASSERT_EQ(At(*map, x, y), 0.0f) << labelling << " " << x << "," << y;
    }
}

TEST(MoireGradient, BordersAndCropStayZeroAtRedAndBlueSites)
{
    const int32_t w = 48, h = 36;
    const auto m = Mosaic(w, h, Texture);
    struct sCase {
        const char* name;
        CXRect crop;
    } cases[] = {{"whole", CXRect(0, 0, w, h)}, {"crop", CXRect(10, 9, 31, 25)}};
    for (const auto& c : cases)
        for (bool labelling : {true, false}) {
            const auto map = Detect(*m, labelling, c.crop);
            ASSERT_NE(map, nullptr);
            int32_t nonZeroRedBlue = 0, greenNearBorder = 0;
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x) {
                    const float v = At(*map, x, y);
                    const bool outsideCrop = x < (c.crop.left & ~1) - 1 || y < (c.crop.top & ~1) ||
                                             x >= c.crop.right || y >= c.crop.bottom;
                    if (IsGreen(x, y)) {
                        if (v != 0 && (x < 3 || y < 3 || x > w - 4 || y > h - 4))
                            ++greenNearBorder;
                        continue;
                    }
                    if (x < 3 || y < 3 || x > w - 4 || y > h - 4 || outsideCrop) {
                        ASSERT_EQ(v, 0.0f) << c.name << " " << labelling << " " << x << "," << y;
                    } else if (v != 0) {
                        ++nonZeroRedBlue;
                    }
                }
            EXPECT_GT(nonZeroRedBlue, 0) << c.name << " " << labelling;
            // Green sites reach one sample closer to the border than red and blue ones.
            if (c.crop.left == 0) {
                EXPECT_GT(greenNearBorder, 0) << labelling;
            }
        }
}

TEST(MoireGradient, SitesBelowTheDarkThresholdGiveZero)
{
    // T = 180 at L = 1: the dark threshold is 170; the texture lies at 100 .. 169.
    const auto m = Mosaic(32, 32, [](int32_t x, int32_t y) { return uint16_t(100 + (x * 13 + y * 29) % 70); });
    for (bool labelling : {true, false}) {
        const auto map = Detect(*m, labelling, CXRect(0, 0, 32, 32), 180, 1);
        ASSERT_NE(map, nullptr);
        for (int32_t y = 0; y < 32; ++y)
            for (int32_t x = 0; x < 32; ++x)
                ASSERT_EQ(At(*map, x, y), 0.0f);
    }
}

TEST(MoireGradient, ThresholdsPerSuppressionIndex)
{
    struct sCase {
        double blackSd;
        int32_t l;
        double t, dark, noise, clamped, offset;
    } cases[] = {
        {5, 1, 180, 170, 170, 20, 2048},     {20, 2, 180, 160, 160, 20, 2048},
        {30, 3, 270, 240, 33.75, 30, 3072},  {50, 4, 450, 410, 50, 50, 4096},
        {100, 6, 900, 840, 100, 80, 4096},
    };
    for (const auto& c : cases) {
        CMoireMaskGenerator generator(c.l, false, nullptr, 1.0, c.blackSd);
        EXPECT_DOUBLE_EQ(generator.fGradientThreshold, c.t) << c.blackSd;
        CMoireGradientDetector d(nullptr, CXRect(), true, generator.fGradientThreshold,
                                 generator.fGradientThreshold / 9, generator.fMaskScale, c.l, nullptr);
        EXPECT_DOUBLE_EQ(d.fDarkThreshold, c.dark) << c.l;
        EXPECT_DOUBLE_EQ(d.fNoiseThreshold, c.noise) << c.l;
        EXPECT_DOUBLE_EQ(d.fNoiseClamped, c.clamped) << c.l;
        EXPECT_DOUBLE_EQ(d.fLevelOffset, c.offset) << c.l;
    }
}

TEST(MoireGradient, GreenSiteFollowsTheDiagonalMeasure)
{
    // One green site at (5, 6) with four diagonal greens; everything else flat. T = 9 at L = 4:
    // dark 0 -> -31, noise 1.
    const auto m = Mosaic(12, 12, [](int32_t x, int32_t y) {
        if (x == 4 && y == 5)
            return uint16_t(100);
        if (x == 6 && y == 5)
            return uint16_t(900);
        if (x == 4 && y == 7)
            return uint16_t(1000);
        if (x == 6 && y == 7)
            return uint16_t(1001);
        return uint16_t(1000);
    });
    const auto map = Detect(*m, true, CXRect(0, 0, 12, 12), 9, 4);
    ASSERT_NE(map, nullptr);
    const double t = 1000, ul = 100, ur = 900, ll = 1000, lr = 1001;
    auto d = [&](double n) {
        double v = std::min(std::max(t - n, -0.66 * t), 0.33 * t);
        return std::fabs(v) < 1 ? 0.0 : v;
    };
    const double expected =
        (std::fabs(d(ul) + d(lr)) + std::fabs(d(ur) + d(ll))) / (t + ul + ur + ll + lr + 0.10000000149011612);
    EXPECT_EQ(At(*map, 5, 6), float(expected));
    // d(UL) = 900 clamps to 330; d(LR) = -1 is not below the noise threshold 1.
    EXPECT_NEAR(expected, (329.0 + 100.0) / 4001.1, 1e-9);
}

TEST(MoireGradient, HostileMosaicsGiveFiniteMapsOrNull)
{
    struct sCase {
        const char* name;
        int32_t w, h;
        std::function<uint16_t(int32_t, int32_t)> value;
    } cases[] = {
        {"one row", 64, 1, Texture},
        {"one column", 1, 64, Texture},
        {"all zero", 20, 20, [](int32_t, int32_t) { return uint16_t(0); }},
        {"all 65535", 20, 20, [](int32_t, int32_t) { return uint16_t(65535); }},
        // Blue sites all 0 beside bright red and green: the class means of the measure without
        // labelling reach 0.
        {"no blue", 24, 24, [](int32_t x, int32_t y) { return (x & 1) && (y & 1) ? uint16_t(0) : Texture(x, y); }},
    };
    for (const auto& c : cases)
        for (bool labelling : {true, false}) {
            const auto m = Mosaic(c.w, c.h, c.value);
            const auto map = Detect(*m, labelling, CXRect(-50, -50, 70000, 70000), 9, 4);
            ASSERT_NE(map, nullptr) << c.name;
            for (int32_t y = 0; y < c.h; ++y)
                for (int32_t x = 0; x < c.w; ++x)
                    ASSERT_TRUE(std::isfinite(At(*map, x, y)) && At(*map, x, y) >= 0) << c.name << " " << x << "," << y;
        }
    // An 8-bit image is not a mosaic.
    CGenImage bytes(16, 16, 1, 0, CGenImage::kZeroed, nullptr);
    EXPECT_EQ(Detect(bytes, true), nullptr);
}

// The mosaics the vector loops are held to: flat (every site stops early), columns and rows of
// stripes, only 0 and 65535, uniform noise, a plate of rings in mild noise, where sites that
// stop early and sites that do not sit side by side within one step of eight, noise whose blue
// sites lie about the dark threshold, noise all about it (centres equal to it included), and
// noise whose deviation grows across the mosaic through the spread at which the labelling
// measure starts to give values (41 at T = 180), and flat red and blue beside greens of two
// values, one on the red rows and one on the blue rows, so that every window holds six of each:
// 82 apart (a deviation of exactly 41, the first that gives values) in bands of sixteen columns
// and 80 apart between them, where a span one too wide still counts as quiet.
enum class eKind { kFlat, kStriped, kSaturated, kRandom, kPlate, kDarkBlue, kNearDark, kSpread, kGreenSpan };

std::unique_ptr<CMosaicImage> KindMosaic(eKind kind, int32_t w, int32_t h)
{
    uint32_t seed = uint32_t(w * 7919 + h);
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 16;
    };
    return Mosaic(w, h, [&](int32_t x, int32_t y) -> uint16_t {
        switch (kind) {
            case eKind::kFlat: return 5000;
            case eKind::kStriped: return ((x / 3 + y / 5) & 1) != 0 ? 30000 : 1200;
            case eKind::kSaturated: return (next() & 1) != 0 ? 65535 : 0;
            case eKind::kRandom: return uint16_t(next());
            case eKind::kPlate: {
                const double r2 = (x - w / 2) * (x - w / 2) + (y - h / 2) * (y - h / 2);
                const double level = r2 < 100 ? 0.5 + 0.4 * std::cos(3.14159 * r2 / 20.0) : 0.3;
                return uint16_t(300 + 40000 * level + double(next() % 61) - 30);
            }
            case eKind::kDarkBlue: return (x & y & 1) != 0 ? uint16_t(100 + next() % 120) : uint16_t(next());
            case eKind::kNearDark: return uint16_t(135 + next() % 50);
            case eKind::kSpread: return uint16_t(20000 + ((next() & 1) != 0 ? 1 : -1) * (30 + 25 * x / w));
            case eKind::kGreenSpan: {
                if (!IsGreen(x, y))
                    return 20000;
                const int32_t half = 40 + ((x / 16) & 1);
                return uint16_t((y & 1) != 0 ? 20000 + half : 20000 - half);
            }
        }
        return 0;
    });
}

// The map of the vector loops where the processor has them (simd), else of the plain ones.
std::unique_ptr<CGenImage> DetectWith(bool simd, const CGenImage& m, bool labelling, const CXRect& crop,
                                      double t = 180, int32_t l = 3)
{
    if (simd)
        return Detect(m, labelling, crop, t, l);
    lgtest::ScopedKeys keys{{"nosimd", 1}};
    return Detect(m, labelling, crop, t, l);
}

// The first sample at which two maps of the same size differ in their bits, or "".
std::string FirstDifference(const CGenImage& a, const CGenImage& b)
{
    for (int32_t y = 0; y < a.fHeight; ++y)
        for (int32_t x = 0; x < a.fWidth; ++x)
            if (std::memcmp(&reinterpret_cast<const float*>(a.GetRow(y))[x],
                            &reinterpret_cast<const float*>(b.GetRow(y))[x], sizeof(float)) != 0)
                return std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(At(a, x, y)) + " vs " +
                       std::to_string(At(b, x, y));
    return "";
}

TEST(MoireGradient, VectorLoopsMatchThePlainOnesBitForBit)
{
    if (!ProcessorHasAvx512() || !GetSimdEnabled())
        GTEST_SKIP() << "no AVX-512: the plain loops are the only ones";
    // Widths around the step of sixteen columns and the reach of the reads past its last site,
    // and one over two runs of the labelling loop's column spans.
    const int32_t widths[] = {17, 23, 31, 32, 33, 35, 36, 37, 47, 48, 49, 51, 52, 53, 64, 65, 67, 83, 1061};
    struct sThresholds {
        double t;
        int32_t l;
    } thresholds[] = {{180, 3}, {9, 4}, {180, 1}};
    for (const eKind kind :
         {eKind::kFlat, eKind::kStriped, eKind::kSaturated, eKind::kRandom, eKind::kPlate, eKind::kDarkBlue,
          eKind::kNearDark, eKind::kSpread, eKind::kGreenSpan})
        for (const int32_t w : widths) {
            const int32_t h = 15;
            const auto m = KindMosaic(kind, w, h);
            // The whole mosaic, and crops with odd edges that start the column sums lower and
            // end the rows before the reads reach the mosaic's right edge.
            for (const CXRect& crop : {CXRect(0, 0, w, h), CXRect(5, 7, w - 8, h - 1), CXRect(2, 3, w / 2 + 5, h)})
                for (const auto& th : thresholds)
                    for (bool labelling : {true, false}) {
                        const std::string name = "kind " + std::to_string(int(kind)) + " width " + std::to_string(w) +
                                                 " crop " + std::to_string(crop.left) + " T " +
                                                 std::to_string(th.t) + " lab " + std::to_string(labelling);
                        const auto vector = DetectWith(true, *m, labelling, crop, th.t, th.l);
                        const auto plain = DetectWith(false, *m, labelling, crop, th.t, th.l);
                        ASSERT_NE(vector, nullptr) << name;
                        ASSERT_NE(plain, nullptr) << name;
                        ASSERT_EQ(FirstDifference(*vector, *plain), "") << name;
                    }
        }
}

// The vector measures divide their class sums by the class sizes without the divider; the
// quotients must be the divider's. Every whole number below 2^20 (those whose quotient is below
// 8 take the divider: there the sum of quotient and rounded remainder part can round the other
// way, as for 15 / 9), then random ones up to the largest sum of 24 squares and the neighbours
// of multiples of n up there, for each class size the measures use; an odd count takes the
// masked tail too.
TEST(MoireGradient, DivisionWithoutTheDividerGivesTheQuotientBitForBit)
{
    if (!ProcessorHasAvx512() || !GetSimdEnabled())
        GTEST_SKIP() << "no AVX-512: the plain loops divide";
    const int64_t top = int64_t(24) * 65535 * 65535;
    std::vector<double> values;
    for (int64_t a = 0; a < (int64_t(1) << 20); ++a)
        values.push_back(double(a));
    uint64_t seed = 12345;
    for (int32_t i = 0; i < (1 << 18) + 3; ++i) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        values.push_back(double(int64_t((seed >> 11) % uint64_t(top + 1))));
    }
    for (const int32_t n : {9, 12, 16, 24}) {
        std::vector<double> in = values;
        for (int64_t m = top / n - 200; m <= top / n; ++m)
            for (int64_t a : {m * n - 1, m * n, m * n + 1})
                in.push_back(double(a));
        std::vector<double> quotients(in.size(), -1.0);
        MoireDivideAvx512(in.data(), quotients.data(), int32_t(in.size()), n);
        int64_t wrong = 0;
        std::string first;
        for (size_t i = 0; i < in.size(); ++i) {
            const double expected = in[i] / double(n);
            if (std::memcmp(&quotients[i], &expected, sizeof(double)) != 0 && wrong++ == 0)
                first = std::to_string(int64_t(in[i])) + " / " + std::to_string(n);
        }
        EXPECT_EQ(wrong, 0) << "first: " << first;
    }
}

TEST(MoireGradient, EveryMeasureGivesNonZeroSitesOnNoiseMosaics)
{
    // Keeps the bit-for-bit comparison from passing on maps of zeros: both variants' green and
    // red or blue sites take values on the noise mosaics, with and without vectors.
    for (bool simd : {true, false})
        for (bool labelling : {true, false})
            for (const eKind kind : {eKind::kRandom, eKind::kPlate}) {
                const auto m = KindMosaic(kind, 67, 31);
                const auto map = DetectWith(simd, *m, labelling, CXRect(0, 0, 67, 31));
                ASSERT_NE(map, nullptr);
                int32_t green = 0, redBlue = 0;
                for (int32_t y = 0; y < 31; ++y)
                    for (int32_t x = 0; x < 67; ++x)
                        if (At(*map, x, y) != 0)
                            ++(IsGreen(x, y) ? green : redBlue);
                EXPECT_GT(green, 0) << simd << labelling << int(kind);
                EXPECT_GT(redBlue, 0) << simd << labelling << int(kind);
            }
}

// The column sums of the red and blue measures run down the mosaic from the crop's top: a
// site gives the same value whichever row the sums started from.
TEST(MoireGradient, SitesDoNotDependOnWhereTheColumnSumsStarted)
{
    const int32_t w = 70, h = 41;
    const auto m = KindMosaic(eKind::kRandom, w, h);
    for (bool simd : {true, false})
        for (bool labelling : {true, false}) {
            const auto whole = DetectWith(simd, *m, labelling, CXRect(0, 0, w, h));
            for (int32_t top : {4, 9, 16, 23}) {
                const auto cropped = DetectWith(simd, *m, labelling, CXRect(0, top, w, h));
                ASSERT_NE(cropped, nullptr);
                for (int32_t y = top & ~1; y < h; ++y)
                    for (int32_t x = 0; x < w; ++x)
                        if (!IsGreen(x, y)) {
                            ASSERT_EQ(At(*cropped, x, y), At(*whole, x, y))
                                << simd << labelling << top << " " << x << "," << y;
                        }
            }
        }
}

// Run takes its map uninitialised and writes the sites no measure reaches as zeros. Over
// poisoned maps (all bits set, a NaN) the clearing plus the measures give the old path's map,
// the measures on a zeroed map, bit for bit: a site cleared twice or not at all shows as a
// NaN or a lost value. Run itself is checked on maps of at most 4 KiB, which AddressSanitizer
// fills with garbage on allocation, after a freed poisoned block of that size that the plain
// allocator tends to hand out again.
TEST(MoireGradient, UninitialisedMapGetsTheZeroedPathsMapBitForBit)
{
    const int32_t w = 31, h = 29;
    const auto m = KindMosaic(eKind::kRandom, w, h);
    const CXRect crops[] = {CXRect(0, 0, w, h),         CXRect(0, 0, 65535, 65535), CXRect(5, 7, w - 8, h - 1),
                            CXRect(2, 2, w - 2, h - 2), CXRect(3, 3, w - 1, h - 1), CXRect(-4, -3, 9, 8),
                            CXRect(11, 12, 14, 15),     CXRect(20, 20, 10, 10),     CXRect(6, 5, 7, 6)};
    for (const CXRect& crop : crops)
        for (bool simd : {true, false})
            for (bool labelling : {true, false}) {
                const std::string name = "crop " + std::to_string(crop.left) + "," + std::to_string(crop.top) + "," +
                                         std::to_string(crop.right) + "," + std::to_string(crop.bottom) + " simd " +
                                         std::to_string(simd) + " lab " + std::to_string(labelling);
                std::optional<lgtest::ScopedKeys> keys;
                if (!simd)
                    keys.emplace(std::initializer_list<std::pair<std::string, double>>{{"nosimd", 1}});
                CMoireGradientDetector detector(m.get(), crop, labelling, 180, 20, 1024.0, 3, nullptr);
                auto measure = [&](CGenImage& map) {
                    detector.GreenGradient(map);
                    if (labelling)
                        detector.CombinedGradient(map);
                    else
                        detector.CombinedGradientNoLab(map);
                };
                CGenImage zeroed(w, h, 1, 5, CGenImage::kZeroed, nullptr);
                measure(zeroed);
                CGenImage poisoned(w, h, 1, 5, CGenImage::kUninitialised, nullptr);
                for (int32_t y = 0; y < h; ++y)
                    std::memset(poisoned.GetRow(y), 0xFF, size_t(w) * sizeof(float));
                detector.ClearUnmeasuredSites(poisoned);
                measure(poisoned);
                ASSERT_EQ(FirstDifference(poisoned, zeroed), "") << name;
                {
                    CGenImage freed(w, h, 1, 5, CGenImage::kUninitialised, nullptr);
                    for (int32_t y = 0; y < h; ++y)
                        std::memset(freed.GetRow(y), 0xFF, size_t(w) * sizeof(float));
                }
                const auto run = detector.Run();
                ASSERT_NE(run, nullptr) << name;
                ASSERT_EQ(FirstDifference(*run, zeroed), "") << name;
            }
}

}  // namespace
