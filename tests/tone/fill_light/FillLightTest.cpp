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
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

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

// A copy of samples that ends where a page no access is allowed to begins: a read or write past
// its end faults at once (vector loads and stores under masks go unseen by the address
// sanitizer).
class CGuardedSamples {
public:
    explicit CGuardedSamples(const std::vector<uint16_t>& samples)
        : fPage(size_t(sysconf(_SC_PAGESIZE))),
          fSize((samples.size() * sizeof(uint16_t) + fPage - 1) / fPage * fPage + fPage),
          fpBase(mmap(nullptr, fSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)),
          fCount(samples.size())
    {
        if (fpBase == MAP_FAILED || mprotect(static_cast<char*>(fpBase) + fSize - fPage, fPage, PROT_NONE) != 0)
            throw std::runtime_error("no guarded pages");
        std::copy(samples.begin(), samples.end(), data());
    }
    ~CGuardedSamples() { munmap(fpBase, fSize); }
    CGuardedSamples(const CGuardedSamples&) = delete;
    CGuardedSamples& operator=(const CGuardedSamples&) = delete;

    uint16_t* data() { return reinterpret_cast<uint16_t*>(static_cast<char*>(fpBase) + fSize - fPage) - fCount; }
    std::vector<uint16_t> Samples() { return std::vector<uint16_t>(data(), data() + fCount); }

private:
    size_t fPage, fSize;
    void* fpBase;
    size_t fCount;
};

// Applies the map to the area of image with the plain loop and with the vector loop the width
// limit allows (in a copy against a guarded page), and expects the same samples. Returns
// whether the plain loop changed any sample.
bool CompareLoops(const CClarify& clarify, const CXRect& area, int fullHeight, const CVector3& gains,
                  const std::vector<uint16_t>& image)
{
    std::vector<uint16_t> plain = image;
    CGuardedSamples vector(image);
    const bool wasEnabled = GetSimdEnabled();
    SetSimdEnabled(false);
    clarify.AddFillLight(area, plain.data(), fullHeight, gains);
    SetSimdEnabled(true);
    clarify.AddFillLight(area, vector.data(), fullHeight, gains);
    SetSimdEnabled(wasEnabled);
    EXPECT_EQ(vector.Samples(), plain);
    return plain != image;
}

}  // namespace

// The vector loops (AVX2, AVX-512) against the plain one (vector code switched off) on random
// images: bright pixels that keep their values among the others, rows of several chunks of the
// AVX-512 loop's passes (1024 pixels), runs of every length around the node columns (single
// pixels, 15, 16, 17 and 33 columns against sixteen-pixel blocks, and runs of one column, so
// that each pixel of a block reads another table), areas starting inside a tile, heights below
// and above the map's, weights the AVX-512 quotients do not take (infinite, negative, tiny), and
// a map of five bins where most pixels sit on the last bin.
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
        {built, CXRect(5, 10, 2110, 13), 140, CVector3(1.2, 1, 0.9)},       // rows of two chunks and 57 pixels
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
        {coarse, CXRect(0, 0, 37, 6), 14, CVector3(1, 1, 1)},  // runs of one column: 16 tables a block
    };
    for (const int bits : VectorWidths()) {
        const CVectorWidth limit(bits);
        for (const auto& c : cases) {
            const int width = c.area.right - c.area.left, height = c.area.bottom - c.area.top;
            const std::vector<uint16_t> image = RandomImage(width, height, uint32_t(width * 1000 + height), 65535);
            const std::string where = std::to_string(bits) + " bits, " + std::to_string(c.area.left) + "," +
                                      std::to_string(c.area.top) + " " + std::to_string(width) + "x" +
                                      std::to_string(height);
            EXPECT_EQ(CompareLoops(CClarify(c.map), c.area, c.fullHeight, c.gains, image), c.changes) << where;
        }
    }
}

// Every length of area from 1 to 56 columns, so every count of pixels after the last full
// sixteen (with none, one, two and three full blocks before them: the AVX-512 bins take two
// blocks a step, then the one left of an odd count), within one run of 40 columns (the map's
// tiles of 5 columns at eight times its height) and across a node column.
TEST(FillLight, VectorLoopTakesEveryTailLength)
{
    if (VectorWidths().empty())
        GTEST_SKIP() << "no AVX2";
    const std::vector<uint16_t> source = RandomImage(90, 70, 15, 65535);
    const auto map = CreateClarifyMap(source.data(), 90, 70, CVector3(1, 1, 1), 80, 30);
    ASSERT_NE(map, nullptr);
    for (const int bits : VectorWidths()) {
        const CVectorWidth limit(bits);
        for (int width = 1; width <= 56; ++width)
            for (const int left : {0, 30}) {  // the second crosses the node column at 40
                const CXRect area(left, 11, left + width, 13);
                const std::vector<uint16_t> image = RandomImage(width, 2, uint32_t(width), 65535);
                EXPECT_TRUE(CompareLoops(CClarify(map), area, 560, CVector3(1.1, 1, 0.9), image))
                    << bits << " bits, " << width << " columns from " << left;
            }
    }
}

// Every 16-bit value of every sample through the vector loops, beside the plain loop: 65536
// pixels whose red takes every value once, green and blue every value in other orders. The
// weights put the bins on and beside their integers (luminance red x 65535 / 65536, bin red /
// 64), give every bin every fraction the samples make, cross the luminance limit inside the
// range, make negative and zero luminances, and push the new samples past 65535 (gains up to
// 3). A map with tables of zeros, negative, subnormal and huge gains covers the clamps of the
// new samples (below 1, and far past 2^31); its gains stay finite, so that no product is
// without a value.
TEST(FillLight, VectorLoopTakesEverySampleValue)
{
    if (VectorWidths().empty())
        GTEST_SKIP() << "no AVX2";
    const std::vector<uint16_t> source = RandomImage(90, 70, 16, 65535);
    const auto built = CreateClarifyMap(source.data(), 90, 70, CVector3(1, 1, 1), 100, 60);
    ASSERT_NE(built, nullptr);
    auto special = std::make_shared<CClarifyMap>(256, 256, 21, 21, CClarifyMap::kBins);
    ASSERT_NE(special->fpClarifyMap, nullptr);
    special->fTileWidth = special->fTileHeight = 13;
    const float kSpecial[] = {0.0f, -0.0f, -1.5f, 1e-41f, 1e-30f, 1e30f, 1e5f, 0.5f, 1.0f, 2.75f, 1.0f / 3};
    float* tables = special->fpClarifyMap.get();
    for (size_t i = 0; i < special->TableSize(); ++i)
        tables[i] = kSpecial[(i * 7 + i / 1024) % std::size(kSpecial)];

    std::vector<uint16_t> image(size_t(65536) * 3);
    for (uint32_t v = 0; v < 65536; ++v) {
        image[size_t(v) * 3] = uint16_t(v);
        image[size_t(v) * 3 + 1] = uint16_t(v * 40503u);  // odd factors: each value once
        image[size_t(v) * 3 + 2] = uint16_t(~v * 10007u);
    }
    const double onBins = 65535.0 / 65536 / double(0.298f);  // luminance red x 65535 / 65536: bin red / 64
    const struct {
        std::shared_ptr<CClarifyMap> map;
        CVector3 gains;
    } cases[] = {
        {built, CVector3(1, 1, 1)},
        {built, CVector3(1.4, 1, 1.9)},                         // white balance: many past the limit
        {built, CVector3(1 / double(0.298f), 0, 0)},            // luminance = red
        {built, CVector3(onBins, 0, 0)},                        // on the integers at every 64th red
        {built, CVector3(onBins * (1 + 1e-15), 0, 0)},          // just above them
        {built, CVector3(onBins * (1 - 1e-15), 0, 0)},          // just below
        {built, CVector3(1.0001 / double(0.298f), 0, 0)},      // the limit at red 65529
        {built, CVector3(2 / double(0.298f), 0, 0)},            // 2 x red: the limit itself at 32768
        {built, CVector3(-1, 0.5, 0.25)},                       // negative and zero luminances
        {built, CVector3(0, 0, 0)},                             // all zero: bin 0
        {special, CVector3(1, 1, 1)},
        {special, CVector3(0.3, 0.2, 0.1)},
    };
    for (const int bits : VectorWidths()) {
        const CVectorWidth limit(bits);
        for (const auto& c : cases)
            // 256 rows of 256 in an image of 512 rows: two node rows, twenty node columns.
            EXPECT_TRUE(CompareLoops(CClarify(c.map), CXRect(0, 100, 256, 356), 512, c.gains, image))
                << bits << " bits, gains " << c.gains.x << " " << c.gains.y << " " << c.gains.z;
    }
}

// The AVX-512 loop leaves out the clamp of the new samples at 65535 where every table entry is
// within FillLightRuns::kGainBound: tables at the bound itself (the largest products, close to
// 2^30, saturate in the pack alone) and at minus the bound, and tables just or far past it
// (products past 2^31), which keep the clamp; all beside the plain loop, with samples up to
// 65535 and luminances of either sign.
TEST(FillLight, VectorLoopTakesGainsAtTheirBound)
{
    const float bound = FillLightRuns::kGainBound, past = std::nextafter(bound, 2 * bound);
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // What Interleave says of its tables' entries, in each of the four: no NaN or infinity passes.
    const struct {
        float value;
        bool within;
    } entries[] = {{bound, true}, {-bound, true}, {0.5f, true}, {past, false}, {-past, false}, {inf, false},
                   {nan, false}};
    for (const auto& e : entries)
        for (size_t node = 0; node < 4; ++node) {
            // Two rows of two node tables of two bins: the value in bin 1 of one of the four.
            std::vector<float> rows(8, 1.0f), table(FillLightRuns::TableSize(2));
            rows[node * 2 + 1] = e.value;
            EXPECT_EQ(FillLightRuns::Interleave(table.data(), 2, rows.data(), rows.data() + 4, 0, 2), e.within)
                << e.value << " in node " << node;
        }
    if (VectorWidths().empty())
        GTEST_SKIP() << "no AVX2";
    const struct {
        const char* name;
        std::vector<float> values;  // the tables' entries in turn
    } cases[] = {
        {"at the bound", {bound, 1.0f, bound, 3.0f}},
        {"at minus the bound", {-bound, 2.0f, bound}},
        {"just past it", {past, 1.0f, 0.5f}},
        {"entries far past it", {40000.0f, 1.0f, 1e30f, 1.0f, 1.0f}},
    };
    std::vector<uint16_t> image = RandomImage(64, 16, 31, 65535);
    std::fill_n(image.begin(), 48, uint16_t(65535));  // the largest products
    std::fill_n(image.begin() + 48, 48, uint16_t(1));  // and the smallest
    for (const int bits : VectorWidths()) {
        const CVectorWidth limit(bits);
        for (const auto& c : cases) {
            auto map = std::make_shared<CClarifyMap>(64, 16, 21, 21, 8);
            ASSERT_NE(map->fpClarifyMap, nullptr);
            map->fTileWidth = map->fTileHeight = 3;
            float* tables = map->fpClarifyMap.get();
            for (size_t i = 0; i < map->TableSize(); ++i)
                tables[i] = c.values[i % c.values.size()];
            // Weights of a quarter keep every luminance below the limit.
            for (const CVector3& gains : {CVector3(0.25, 0.25, 0.25), CVector3(-0.25, 0.25, 0.25)})
                EXPECT_TRUE(CompareLoops(CClarify(map), CXRect(0, 0, 64, 16), 16, gains, image))
                    << bits << " bits, " << c.name << ", red weight " << gains.x;
        }
    }
}

// The AVX-512 loop's luminances against the plain loop's sum, bit for bit, for every value of
// each sample (in the order of the sum; the other two random) with white-balance weights,
// weights of 0 and negative ones, and weights at the ends of the range ExactBinQuotients takes
// (the loop scales the green and blue weights by 2^-16 and 2^-32 and their products' offsets by
// up to 2^52), for 1 to 40 pixels (the halves of a block, under masks).
TEST(FillLight, Avx512LuminancesEqualThePlainSum)
{
    if (!ProcessorHasAvx512())
        GTEST_SKIP() << "no AVX-512";
    std::mt19937 rng(21);
    std::uniform_int_distribution<int> any(0, 65535);
    std::vector<uint16_t> samples(size_t(65536) * 3);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = uint16_t(i % 3 == 0 ? i / 3 : size_t(any(rng)));
    const double weights[][3] = {{double(0.298f), double(0.587f), double(0.144f)},
                                 {1.37 * double(0.298f), double(0.587f), 2.11 * double(0.144f)},
                                 {0.1, 0.7, 0.3},
                                 {-0.3, 0, 1e-3},
                                 {0x1p500, -0x1p-500, 0x1.fffffffffffffp499},
                                 {-0x1.fffffffffffffp-500, 0x1p-500, -0x1p500}};
    for (const auto& w : weights) {
        ASSERT_TRUE(FillLightRuns::ExactBinQuotients(w[0], w[1], w[2])) << w[0] << " " << w[1] << " " << w[2];
        for (int c = 0; c < 3; ++c) {  // every value of channel c
            std::vector<uint16_t> rotated(samples.size());
            for (size_t i = 0; i < samples.size(); ++i)
                rotated[i] = samples[i - i % 3 + (i % 3 + 3 - size_t(c)) % 3];
            const FillLightRuns::sRun run{nullptr, 1024, nullptr, 0, w[0], w[1], w[2]};
            for (const size_t count : {size_t(65536), size_t(1), size_t(7), size_t(8), size_t(9), size_t(40)}) {
                std::vector<double> l(count + 1, -1.0);
                FillLightRuns::LuminancesAvx512(run, rotated.data(), count, l.data());
                for (size_t i = 0; i < count; ++i) {
                    const uint16_t* p = rotated.data() + 3 * i;
                    ASSERT_EQ(l[i], p[0] * w[0] + p[1] * w[1] + p[2] * w[2]) << "pixel " << i << " of " << count;
                }
                EXPECT_EQ(l[count], -1.0) << "nothing written past the count";
            }
        }
    }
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
