// Fill light: the fill curve and its square-root form, the padded plane, trapezoid weights,
// the histogram clip, the tile steps for other full heights, pixels kept, maps without
// tables, copies of a map, and the shadows of a dark gradient.
#include "processing/tone/fill_light/FillLight.h"
#include "processing/tone/fill_light/FillLightRuns.h"

#include "core/foundation/PlatformUtilities.h"

#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<uint16_t> RandomImage(int width, int height, uint32_t seed, int high = 40000)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> sample(0, high);
    std::vector<uint16_t> v(size_t(width) * size_t(height) * 3);
    for (uint16_t& s : v)
        s = uint16_t(sample(rng));
    return v;
}

bool SameTables(const CClarifyMap& a, const CClarifyMap& b)
{
    return a.TableSize() == b.TableSize() && a.fpClarifyMap != nullptr && b.fpClarifyMap != nullptr &&
           std::equal(a.fpClarifyMap.get(), a.fpClarifyMap.get() + a.TableSize(), b.fpClarifyMap.get());
}

std::vector<uint16_t> Pixel(const CClarify& clarify, int x, int y, int fullHeight, std::vector<uint16_t> rgb)
{
    clarify.AddFillLight(CXRect(x, y, x + 1, y + 1), rgb.data(), fullHeight, CVector3(1, 1, 1));
    return rgb;
}

size_t CountLines(const std::string& text)
{
    size_t n = 0;
    for (const std::string& line : gDebugManager->GetLogLines())
        n += line.find(text) != std::string::npos;
    return n;
}

}  // namespace

TEST(FillLight, AmountZeroIsTheIdentityCurve)
{
    CClarify clarify(nullptr, 0, 0);
    const std::vector<float>& fill = clarify.GetFillCurve();
    const std::vector<float>& root = clarify.GetSqrtCurve();
    ASSERT_EQ(fill.size(), 65536u);
    ASSERT_EQ(root.size(), 65536u);
    for (int i : {0, 1, 255, 1000, 32768, 40192, 65535})
        EXPECT_NEAR(fill[size_t(i)], float(i), 0.01f) << i;
    for (int j : {0, 1, 2, 100, 16384, 65535})
        EXPECT_NEAR(root[size_t(j)], std::trunc(std::sqrt(float(j) / 65536.0f) * 65535.0f), 0.01f) << j;

    // A fill amount lifts the shadows and keeps the knot at 40192.
    CClarify lifted(nullptr, 100, 0);
    EXPECT_DOUBLE_EQ(lifted.GetFillAmount(), 56);
    EXPECT_GT(lifted.GetFillCurve()[1024], 1024 + 0.5f * (5296 - 1024));
    EXPECT_NEAR(lifted.GetFillCurve()[40192], 40192, 0.01f);
}

TEST(FillLight, PaddedWidthRepeatsTheLastColumn)
{
    const int height = 40;
    const std::vector<uint16_t> narrow = RandomImage(101, height, 3);
    std::vector<uint16_t> wide(size_t(120) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < 120; ++x)
            std::copy_n(narrow.begin() + (size_t(y) * 101 + size_t(std::min(x, 100))) * 3, 3,
                        wide.begin() + (size_t(y) * 120 + size_t(x)) * 3);
    auto a = CreateClarifyMap(narrow.data(), 101, height, CVector3(1, 1, 1), 60, 20);
    auto b = CreateClarifyMap(wide.data(), 120, height, CVector3(1, 1, 1), 60, 20);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->fTileWidth, 6);
    EXPECT_EQ(a->fWidth, 101);
    EXPECT_TRUE(SameTables(*a, *b));

    const std::vector<uint16_t> hundred = RandomImage(100, height, 4);
    auto c = CreateClarifyMap(hundred.data(), 100, height, CVector3(2, 1, 1.5), 60, 20);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->fTileWidth, 5);
    EXPECT_EQ(c->fTileHeight, 2);
    EXPECT_EQ(c->fGains.x, 2);
    EXPECT_EQ(c->fGains.z, 1.5);
    EXPECT_EQ(c->fBinOfValue[63], 0);
    EXPECT_EQ(c->fBinOfValue[64], 1);
    EXPECT_EQ(c->fBinOfValue[65535], 1023);

    // A copy has the same tables and bin table, and gains (1, 1, 1).
    const CClarifyMap copy(*c);
    EXPECT_TRUE(SameTables(copy, *c));
    EXPECT_EQ(copy.fBinOfValue, c->fBinOfValue);
    EXPECT_EQ(copy.fGains.x, 1);
    EXPECT_EQ(copy.fGains.z, 1);
    EXPECT_EQ(copy.fTileWidth, 5);
}

TEST(FillLight, TrapezoidWeightsAndHistogramClip)
{
    EXPECT_EQ(MakeTrapezoidWeights(2), (std::vector<int32_t>{1, 2, 3, 3, 3, 3, 2, 1}));
    EXPECT_EQ(MakeTrapezoidWeights(1), (std::vector<int32_t>{1, 2, 2, 1}));
    EXPECT_TRUE(MakeTrapezoidWeights(0).empty());

    const struct {
        const char* name;
        std::vector<int64_t> bins;
        double limit;
        std::vector<int64_t> expected;
    } cases[] = {
        {"all below their limits: d = 1 in bin 0 only", {2, 2, 2, 2}, 2, {3, 2, 2, 2}},
        {"a spike clipped at the mean, its excess spread", {8, 0, 0, 0}, 1, {3, 2, 2, 2}},
        {"a raised limit: the excess below n goes to the final spread", {6, 2, 0, 0}, 1.5, {4, 3, 1, 1}},
        {"a second pass, then steps of 1.5", {11, 3, 1, 1}, 1, {5, 5, 3, 4}},
    };
    for (const auto& c : cases) {
        std::vector<int64_t> bins = c.bins;
        int64_t total = 0;
        for (int64_t b : bins)
            total += b;
        const std::vector<double> limits(bins.size(), c.limit);
        ClipHistogram(bins.data(), int(bins.size()), limits.data(), total);
        EXPECT_EQ(bins, c.expected) << c.name;
    }
}

// A map built at height 600 applied at 2400 rows steps four times its tiles, at 2399 three
// times (the integer quotient), and at 300 half its tiles.
TEST(FillLight, TileStepsFollowTheFullHeight)
{
    const std::vector<uint16_t> image = RandomImage(40, 600, 7, 30000);
    auto map = CreateClarifyMap(image.data(), 40, 600, CVector3(1, 1, 1), 80, 30);
    ASSERT_NE(map, nullptr);
    CClarify clarify(map);
    const std::vector<uint16_t> rgb = {9000, 7000, 4000};
    const struct {
        int fullHeight;
        int step;   // pixel (x, y) at the map's height matches (x, y) x step here...
        int shrink; // ... or (x, y) / shrink here
    } cases[] = {{2400, 4, 1}, {2399, 3, 1}, {300, 1, 2}};
    for (const auto& c : cases)
        for (const auto& [x, y] : {std::pair{6, 90}, std::pair{17, 333}, std::pair{38, 598}}) {
            if (x % c.shrink != 0 || y % c.shrink != 0)
                continue;
            const std::vector<uint16_t> atMap = Pixel(clarify, x, y, 600, rgb);
            EXPECT_NE(atMap, rgb);
            EXPECT_EQ(Pixel(clarify, x * c.step / c.shrink, y * c.step / c.shrink, c.fullHeight, rgb), atMap)
                << c.fullHeight << " at " << x << "," << y;
        }
}

TEST(FillLight, PixelsKeptAndMapsThatCannotApply)
{
    const std::vector<uint16_t> image = RandomImage(60, 40, 8);
    auto map = CreateClarifyMap(image.data(), 60, 40, CVector3(1, 1, 1), 100, 0);
    ASSERT_NE(map, nullptr);
    CClarify clarify(map);
    const std::vector<uint16_t> bright = {65535, 65535, 65535};  // luminance 1.029 x 65535
    EXPECT_EQ(Pixel(clarify, 3, 3, 40, bright), bright);
    const std::vector<uint16_t> dark = {3000, 3000, 3000};
    EXPECT_NE(Pixel(clarify, 3, 3, 40, dark), dark);

    gDebugManager->ClearLogLines();
    const CClarify none(nullptr);
    EXPECT_EQ(Pixel(none, 0, 0, 40, dark), dark);
    EXPECT_EQ(CountLines("CClarify::AddFillLight: fpMap == NULL"), 1u);

    // A map whose tables could not be made counts as no map.
    auto empty = std::make_shared<CClarifyMap>(60, 40, 21, 21, 0);
    EXPECT_EQ(empty->fpClarifyMap, nullptr);
    EXPECT_TRUE(lgtest::LogContains("CClarifyMap::CClarifyMap fpClarifyMap = NULL"));
    empty->fTileWidth = empty->fTileHeight = 3;
    EXPECT_EQ(Pixel(CClarify(empty), 0, 0, 40, dark), dark);

    // Areas below or past the image, and heights of 0, change nothing.
    for (const auto& [area, height] : {std::pair{CXRect(0, 39, 1, 41), 40}, std::pair{CXRect(0, -1, 1, 0), 40},
                                       std::pair{CXRect(0, 0, 1, 1), 0}}) {
        std::vector<uint16_t> rgb = dark;
        clarify.AddFillLight(area, rgb.data(), height, CVector3(1, 1, 1));
        EXPECT_EQ(rgb, dark) << area.top << " " << height;
    }
    EXPECT_EQ(CreateClarifyMap(nullptr, 60, 40, CVector3(1, 1, 1), 100, 0), nullptr);
    EXPECT_EQ(CreateClarifyMap(image.data(), 60, 40, CVector3(1, 0, 1), 100, 0), nullptr);
}

// A dark gradient: the fill lifts the shadows, keeps their order, and leaves the tones above
// the curve's fixed knot at 40192 within half a percent.
TEST(FillLight, DarkGradientRisesInTheShadows)
{
    const int width = 400, height = 20;
    std::vector<uint16_t> image(size_t(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            std::fill_n(image.begin() + (size_t(y) * width + size_t(x)) * 3, 3, uint16_t(x * 150));
    std::vector<uint16_t> out = image;
    ApplyFillLight(out.data(), width, height, CVector3(1, 1, 1), 100, 0);
    const size_t row = size_t(10) * width * 3;
    for (int x = 1; x < width; ++x) {
        const uint16_t v = out[row + size_t(x) * 3], before = out[row + size_t(x - 1) * 3];
        EXPECT_GE(v, before) << x;
        if (x * 150 < 16384 && x > 2) {
            EXPECT_GT(v, x * 150) << x << ": lifted";
        }
        if (x * 150 > 40192) {
            EXPECT_NEAR(v, x * 150, x * 150 * 0.005) << x << ": the light end stays";
        }
    }
}

namespace {

// The vector loops this processor has, as widths for FillLightRuns::LimitVectorWidth.
std::vector<int> VectorWidths()
{
    std::vector<int> widths;
    if (__builtin_cpu_supports("avx2"))
        widths.push_back(256);
    if (ProcessorHasAvx512())
        widths.push_back(512);
    return widths;
}

// Caps the vector loop for the program while it lives.
class CVectorWidth {
public:
    explicit CVectorWidth(int bits) { FillLightRuns::LimitVectorWidth(bits); }
    ~CVectorWidth() { FillLightRuns::LimitVectorWidth(512); }
    CVectorWidth(const CVectorWidth&) = delete;
    CVectorWidth& operator=(const CVectorWidth&) = delete;
};

}  // namespace

// The vector loops (AVX2, AVX-512) against the plain one (vector code switched off) on random
// images: bright pixels that keep their values among the others, runs of every length around
// the node columns (single pixels, 15, 16, 17 and 33 columns against sixteen-pixel blocks),
// areas starting inside a tile, heights below and above the map's, weights the AVX-512
// quotients do not take (infinite, negative, tiny), and a map of five bins where most pixels
// sit on the last bin.
TEST(FillLight, VectorLoopEqualsThePlainLoop)
{
    if (VectorWidths().empty())
        GTEST_SKIP() << "no AVX2";
    const std::vector<uint16_t> source = RandomImage(90, 70, 11, 65535);
    const auto built = CreateClarifyMap(source.data(), 90, 70, CVector3(1.4, 1, 1.9), 90, 40);
    ASSERT_NE(built, nullptr);
    auto coarse = std::make_shared<CClarifyMap>(90, 70, 21, 21, 5);
    ASSERT_NE(coarse->fpClarifyMap, nullptr);
    coarse->fTileWidth = 5, coarse->fTileHeight = 4;
    std::mt19937 rng(12);
    std::uniform_real_distribution<float> gain(0.2f, 3.0f);
    float* tables = coarse->fpClarifyMap.get();
    std::generate(tables, tables + coarse->TableSize(), [&] { return gain(rng); });
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        std::shared_ptr<CClarifyMap> map;
        CXRect area;
        int fullHeight;
        CVector3 gains;
        bool changes = true;
    } cases[] = {
        {built, CXRect(0, 0, 90, 70), 70, CVector3(1, 1, 1)},
        {built, CXRect(3, 5, 190, 38), 140, CVector3(1.4, 1, 1.9)},  // bright pixels kept
        {built, CXRect(7, 20, 10, 29), 300, CVector3(1, 1, 1)},      // three columns
        {built, CXRect(0, 0, 61, 50), 50, CVector3(0.7, 1, 0.8)},    // smaller than the map
        {built, CXRect(10, 2000, 610, 2003), 4200, CVector3(0.9, 1, 1.1)},  // runs of 290 and 300
        {built, CXRect(1, 1, 40, 9), 70, CVector3(inf, 1, -inf), false},  // no luminance below the limit
        {built, CXRect(40, 30, 41, 31), 70, CVector3(1, 1, 1)},          // one pixel
        {built, CXRect(0, 7, 15, 12), 280, CVector3(1, 1, 1)},           // 15 columns in one run
        {built, CXRect(0, 7, 16, 12), 280, CVector3(1.2, 1, 1.3)},       // 16
        {built, CXRect(0, 7, 17, 12), 280, CVector3(1, 1, 1)},           // 17
        {built, CXRect(20, 3, 53, 6), 280, CVector3(1, 1, 1)},           // 33
        {built, CXRect(0, 0, 90, 9), 70, CVector3(-0.5, 1, 1)},          // negative luminances
        {built, CXRect(0, 0, 90, 9), 70, CVector3(1e-160, 1e-160, 1e-160)},  // tiny luminances
        {coarse, CXRect(0, 0, 117, 30), 70, CVector3(1, 1, 1)},
        {coarse, CXRect(2, 40, 51, 69), 210, CVector3(0.3, 0.5, 0.2)},
    };
    const bool wasEnabled = GetSimdEnabled();
    for (const int bits : VectorWidths()) {
        const CVectorWidth limit(bits);
        for (const auto& c : cases) {
            const int width = c.area.right - c.area.left, height = c.area.bottom - c.area.top;
            const std::vector<uint16_t> image = RandomImage(width, height, uint32_t(width * 1000 + height), 65535);
            std::vector<uint16_t> plain = image, vector = image;
            const CClarify clarify(c.map);
            SetSimdEnabled(false);
            clarify.AddFillLight(c.area, plain.data(), c.fullHeight, c.gains);
            SetSimdEnabled(true);
            clarify.AddFillLight(c.area, vector.data(), c.fullHeight, c.gains);
            const std::string where = std::to_string(bits) + " bits, " + std::to_string(c.area.left) + "," +
                                      std::to_string(c.area.top) + " " + std::to_string(width) + "x" +
                                      std::to_string(height);
            EXPECT_EQ(plain != image, c.changes) << where;
            EXPECT_EQ(vector, plain) << where;
        }
    }
    SetSimdEnabled(wasEnabled);
}

// The AVX-512 loop's bin quotients (a multiplication by the reciprocal and one correction)
// against the division, bit for bit: integers, values on and beside the quotients' integers
// and halves (where the rounding of the fraction to single precision turns), random values,
// and the luminances of random samples with white-balance weights.
TEST(FillLight, Avx512BinQuotientsEqualTheDivision)
{
    if (!ProcessorHasAvx512())
        GTEST_SKIP() << "no AVX-512";
    std::vector<double> l;
    for (int v = 0; v < 70000; ++v)
        l.push_back(v);
    for (int k = 0; k < 1100; ++k)
        for (const double q : {double(k), k + 0.5, k + 0.25}) {
            const double x = q * 65535 / 1024;
            double below = x, above = x;
            for (int step = 0; step < 4; ++step) {
                l.push_back(below), l.push_back(above);
                below = std::nextafter(below, 0.0), above = std::nextafter(above, 1e9);
            }
        }
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> any(0, 70000);
    for (int i = 0; i < 200000; ++i)
        l.push_back(any(rng));
    std::uniform_int_distribution<int> sample(0, 65535);
    std::uniform_real_distribution<double> wb(0.3, 4.0);
    for (int i = 0; i < 200000; ++i) {
        const double wR = wb(rng) * double(0.298f), wG = double(0.587f), wB = wb(rng) * double(0.144f);
        l.push_back(sample(rng) * wR + sample(rng) * wG + sample(rng) * wB);
    }
    l.push_back(1e-140), l.push_back(3e140), l.push_back(-1234.5);
    std::vector<double> q(l.size() + 3, -1.0);
    FillLightRuns::BinQuotientsAvx512(l.data(), q.data(), l.size());
    for (size_t i = 0; i < l.size(); ++i)
        ASSERT_EQ(q[i], l[i] * 1024 / 65535) << std::hexfloat << l[i];
    EXPECT_EQ(q[l.size()], -1.0) << "nothing written past the count";
}
