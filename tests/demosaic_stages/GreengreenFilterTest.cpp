// The "Greengreen" stage and its balance object: source rectangles, in-place work, a 3 %
// G1/G2 imbalance removed by every balancing method, the grid applied and its refusals, the
// adaptive blend's rules, the bloom suppression, the modes of debug value 40 and the
// construction from the stage table.

#include "processing/demosaic_dcb/GreengreenFilter.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"
#include "core/image/BufferedImage.h"
#include "core/image/GenImage.h"
#include "core/image/MosaicImage.h"
#include "demosaic_dcb/DcbScene.h"
#include "processing/core/StageTable.h"
#include "processing/demosaic_dcb/DemosaicFilter.h"
#include "processing/demosaic_dcb/GreengreenRows.h"
#include "processing/demosaic_interp/BayerGridMap.h"
#include "processing/hotpixels/MedianFilters.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

namespace {

using lgtest::ScopedKey;

/// Debug value 40 for one test.
class CScopedMode {
public:
    explicit CScopedMode(uint16_t mode) : fOld(gDebugValues[40].load()) { gDebugValues[40] = mode; }
    ~CScopedMode() { gDebugValues[40] = fOld; }

private:
    uint16_t fOld;
};

/// A flat RGGB mosaic (phase 0) whose Green1 is 3 % above Green2.
std::shared_ptr<CBufferedImage> Flat(int32_t w, int32_t h, double g1 = 10300, double g2 = 10000)
{
    auto image = std::make_shared<CBufferedImage>(uint32_t(w), uint32_t(h), 1);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            image->fData[size_t(y) * w + x] =
                uint16_t((y % 2 == 0) ? (x % 2 == 0 ? 8000 : g1) : (x % 2 == 0 ? g2 : 6000));
    return image;
}

/// Mean Green1 over mean Green2 inside a border band.
double GreenRatio(const CBufferedImage& image, int32_t border = 8)
{
    double s1 = 0, s2 = 0;
    for (int32_t y = border; y < int32_t(image.fHeight) - border; ++y)
        for (int32_t x = border; x < int32_t(image.fWidth) - border; ++x) {
            const double v = image.fData[size_t(y) * image.fSamplesPerRow + x];
            if (y % 2 == 0 && x % 2 == 1)
                s1 += v;
            else if (y % 2 == 1 && x % 2 == 0)
                s2 += v;
        }
    return s1 / s2;
}

TEST(GreengreenFilter, SourceRectangles)
{
    const struct {
        const char* name;
        CXPoint phase;
        bool equilibrate;
        CXRect rect, expected;
    } cases[] = {
        {"aligned", {0, 0}, false, {10, 20, 50, 60}, {10, 20, 50, 60}},
        {"odd column", {0, 0}, false, {11, 20, 51, 60}, {10, 20, 52, 60}},
        {"odd row by the phase", {0, 1}, false, {10, 20, 50, 60}, {10, 19, 50, 61}},
        {"equilibration: 3 more, then aligned", {0, 0}, true, {10, 20, 50, 60}, {6, 16, 54, 64}},
    };
    for (const auto& c : cases) {
        CGreengreenFilter f(c.phase, false, c.equilibrate, nullptr);
        const CXRect q = f.GetSourceRect(c.rect);
        EXPECT_EQ(q, c.expected) << c.name << ": " << q.left << "," << q.top << "," << q.right << "," << q.bottom;
    }
}

// Each balancing method brings the 3 % imbalance of a flat field below 0.5 %; an aligned
// request is balanced in place and the same image comes back.
TEST(GreengreenFilter, EveryBalancingMethodRemovesTheImbalance)
{
    const struct {
        const char* name;
        const char* key;
        uint16_t mode;
        bool equilibrate;
    } cases[] = {
        {"equilibration", nullptr, 76, true},
        {"adaptive blur", "AdaptiveGreenBlur", 76, false},
        {"global ratio", "ForceGGBalance", 76, false},
        {"computed grid", "GGComputeGridApply", 0, false},
        {"mode 78", nullptr, 78, false},
    };
    for (const auto& c : cases) {
        CScopedMode mode(c.mode);
        std::unique_ptr<ScopedKey> key = c.key != nullptr ? std::make_unique<ScopedKey>(c.key, 0) : nullptr;
        CGreengreenFilter f({0, 0}, false, c.equilibrate, nullptr);
        const CXRect rect(0, 0, 600, 520);
        const CXRect q = f.GetSourceRect(rect);
        std::shared_ptr<CBufferedImage> source = Flat(q.right - q.left, q.bottom - q.top);
        EXPECT_NEAR(GreenRatio(*source), 1.03, 1e-6);
        CBufferedImage* raw = source.get();
        std::shared_ptr<CBufferedImage> out = f.FilterResult(rect, source);
        ASSERT_NE(out, nullptr) << c.name;
        EXPECT_EQ(out->fWidth, 600u);
        EXPECT_EQ(out->fHeight, 520u);
        EXPECT_EQ(out.get() == raw, !c.equilibrate) << c.name;
        EXPECT_LT(std::fabs(GreenRatio(*out) - 1), 0.005) << c.name << " " << GreenRatio(*out);
    }
    // Mode 79 reads back the grid mode 78 wrote and applies it; and writes it again.
    CScopedMode mode(79);
    CGreengreenFilter f({0, 0}, false, false, nullptr);
    std::shared_ptr<CBufferedImage> out = f.FilterResult(CXRect(0, 0, 600, 520), Flat(600, 520));
    ASSERT_NE(out, nullptr);
    EXPECT_LT(std::fabs(GreenRatio(*out) - 1), 0.005);
    EXPECT_TRUE(std::ifstream(CBayerGridMap::GridFilePath("GGMapCompare")).good());
}

TEST(GreengreenFilter, ModesThatLeaveTheGreens)
{
    const struct {
        const char* name;
        uint16_t mode;
        const char* key;
    } cases[] = {{"mode 76", 76, nullptr}, {"NoGGbalance", 0, "NoGGbalance"}, {"bloom mode on no bloom", 77, nullptr},
                 {"default bloom mode", 0, nullptr}};
    for (const auto& c : cases) {
        CScopedMode mode(c.mode);
        std::unique_ptr<ScopedKey> key = c.key != nullptr ? std::make_unique<ScopedKey>(c.key, 1) : nullptr;
        CGreengreenFilter f({0, 0}, false, false, nullptr);
        std::shared_ptr<CBufferedImage> out = f.FilterResult(CXRect(0, 0, 64, 64), Flat(64, 64));
        ASSERT_NE(out, nullptr);
        EXPECT_NEAR(GreenRatio(*out), 1.03, 1e-6) << c.name;
    }
    // A damaged grid file makes mode 79 fail: logged, nothing applied.
    {
        std::ofstream bad(CBayerGridMap::GridFilePath("GGMap"), std::ios::trunc);
        bad << "fNbOfGridPoints_X=1,fNbOfGridPoints_Y=1\nfResX=256,fResY=256\nfabsOfsX=0,fabsOfsY=0\nRed=0,Green1=1,"
               "Green2=0,Blue=0\nElementType=1\n";
    }
    CScopedMode mode(79);
    CGreengreenFilter f({0, 0}, false, false, nullptr);
    std::shared_ptr<CBufferedImage> out = f.FilterResult(CXRect(0, 0, 64, 64), Flat(64, 64));
    ASSERT_NE(out, nullptr);
    EXPECT_NEAR(GreenRatio(*out), 1.03, 1e-6);
    EXPECT_TRUE(lgtest::LogContains("Image Buffer allocation failure in CGGbalance!"));
    // "GGbalanceVal" sets the mode for this and later runs.
    {
        ScopedKey key("GGbalanceVal", 76.7);
        CGreengreenFilter g({0, 0}, false, false, nullptr);
        g.FilterResult(CXRect(0, 0, 64, 64), Flat(64, 64));
        EXPECT_EQ(gDebugValues[40].load(), 76);
    }
}

// A request at an odd column gets a larger source and a result that covers exactly the
// request, balanced; the equilibration reaches the pixels next to the request's edge.
TEST(GreengreenFilter, UnalignedRequestsAndEdges)
{
    CScopedMode mode(76);
    CGreengreenFilter f({0, 0}, false, true, nullptr);
    const CXRect rect(11, 10, 71, 50);
    const CXRect q = f.GetSourceRect(rect);
    EXPECT_EQ(q, CXRect(8, 6, 74, 54));
    std::shared_ptr<CBufferedImage> out = f.FilterResult(rect, Flat(q.right - q.left, q.bottom - q.top));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->fWidth, 60u);
    EXPECT_EQ(out->fHeight, 40u);
    // Output (0, 0) is image (11, 10): an even row, odd column, so Green1, balanced to 10150.
    EXPECT_EQ(out->fData[0], 10150);
    EXPECT_EQ(out->fData[1], 8000);  // red, untouched
}

struct sBalance {
    explicit sBalance(std::shared_ptr<CBufferedImage> img) : image(std::move(img))
    {
        b.SetImage(image->fData, int32_t(image->fWidth), int32_t(image->fHeight), 0);
    }
    uint16_t& At(int32_t x, int32_t y) { return image->fData[size_t(y) * image->fWidth + x]; }
    std::shared_ptr<CBufferedImage> image;
    CGGbalance b;
};

TEST(GGbalance, GridApplication)
{
    sBalance s(Flat(64, 64));
    EXPECT_FALSE(s.b.ApplyGGrid());  // no grid
    s.b.fGrid = std::make_unique<CBayerGridMap>();
    const uint8_t green1[4] = {0, 1, 0, 0};
    ASSERT_EQ(s.b.fGrid->Init(64, 64, 256, 256, 0, 0, green1, 5), kVarOK);
    s.b.fGrid->At(0, 0, 0) = 1.0f;
    s.At(5, 4) = 65535;     // a saturated green stays
    s.At(8, 6) = 60000;     // a bright red...
    const uint16_t right = s.At(9, 6);  // ...keeps the green beside it
    const std::vector<uint16_t> before(s.image->fData, s.image->fData + 64 * 64);
    ASSERT_TRUE(s.b.ApplyGGrid());
    EXPECT_EQ(std::vector<uint16_t>(s.image->fData, s.image->fData + 64 * 64), before);  // all 1.0: unchanged
    s.b.fGrid->At(0, 0, 0) = 1.03f;
    ASSERT_TRUE(s.b.ApplyGGrid());
    EXPECT_EQ(s.At(5, 4), 65535);
    EXPECT_EQ(s.At(9, 6), right);
    EXPECT_EQ(s.At(3, 4), uint16_t(10300 * (0.5 / double(1.03f) + 0.5)));
    // A grid that does not cover the image is refused and nothing changes.
    sBalance t(Flat(600, 64));
    t.b.fGrid = std::make_unique<CBayerGridMap>();
    ASSERT_EQ(t.b.fGrid->Init(256, 64, 256, 256, 0, 0, green1, 5), kVarOK);
    t.b.fGrid->At(0, 0, 0) = 1.2f;
    EXPECT_FALSE(t.b.ApplyGGrid());
    EXPECT_EQ(t.At(301, 10), 10300);
    EXPECT_EQ(t.b.WriteGrid("unused") == 0, true);
    CGGbalance empty;
    EXPECT_EQ(empty.WriteGrid("nothing"), -1);
}

/// The grid applied pixel by pixel, each green with its own weights and grid points (the form
/// the pass had before it shared them along rows and columns).
void ApplyGridPerPixel(uint16_t* p, int32_t w, int32_t h, int32_t phase, const CBayerGridMap& grid)
{
    const int32_t nX = grid.fNbOfGridPoints_X, nY = grid.fNbOfGridPoints_Y;
    auto axis = [](int32_t v, int32_t res, int32_t n, int32_t& i0, int32_t& i1, double& weight) {
        const int32_t t = v - res / 2;
        i0 = std::clamp(t / res, 0, n - 1);
        i1 = std::max((res + t) / res, 0);
        if (i1 >= n)
            i1 = i0;
        i1 = std::clamp(i1, 0, n - 1);
        weight = std::min(1.0, 1.0 - double(t % res) / res);
    };
    auto clamp16 = [](double v) { return !(v > 0) ? uint16_t(0) : v > 65535 ? uint16_t(65535) : uint16_t(v); };
    for (int32_t y = 0; y < h; ++y) {
        int32_t cy0, cy1;
        double wy;
        axis(y, grid.fResY, nY, cy0, cy1, wy);
        uint16_t* row = p + int64_t(y) * w;
        const bool redRow = ((phase + 2 * y) & 2) == 0;
        for (int32_t x = 0; x < w; ++x) {
            const bool redColumn = ((x + phase) & 1) == 0;
            if (redRow == redColumn) {
                if (row[x] > 55000)
                    ++x;
                continue;
            }
            if (row[x] == 65535)
                continue;
            int32_t cx0, cx1;
            double wx;
            axis(x, grid.fResX, nX, cx0, cx1, wx);
            const double g = wy * (wx * grid.At(cx0, cy0, 0) + (1 - wx) * grid.At(cx1, cy0, 0)) +
                             (1 - wy) * (wx * grid.At(cx0, cy1, 0) + (1 - wx) * grid.At(cx1, cy1, 0));
            const double factor = redRow ? (g != 0 ? 0.5 / g + 0.5 : 1.0) : 0.5 * g + 0.5;
            row[x] = clamp16(row[x] * factor);
        }
    }
}

// The grid pass against the per-pixel form, with the vector rows and without them ("nosimd"),
// over every Bayer phase, sizes that are and are not multiples of the grid step, steps from 3
// to 256 pixels, grid values across their range with a 0 among them, bright colour samples
// (whose right neighbour is skipped, also across a row end) and saturated greens.
TEST(GGbalance, GridApplicationAgainstThePerPixelForm)
{
    for (bool plain : {false, true}) {
        std::unique_ptr<ScopedKey> noSimd = plain ? std::make_unique<ScopedKey>("nosimd", 1) : nullptr;
        const struct {
            int32_t width, height, resX, resY, phase;
        } cases[] = {
            {64, 64, 256, 256, 0}, {77, 53, 7, 5, 1}, {300, 130, 100, 64, 2}, {131, 97, 3, 3, 3},
            {256, 256, 32, 32, 0}, {90, 41, 256, 4, 1},
        };
        uint32_t seed = 7;
        auto next = [&] {
            seed = seed * 1664525u + 1013904223u;
            return seed >> 8;
        };
        const uint8_t green1[4] = {0, 1, 0, 0};
        for (const auto& c : cases) {
            std::vector<uint16_t> image(size_t(c.width) * size_t(c.height));
            for (uint16_t& v : image) {
                const uint32_t r = next() % 16;
                v = r == 0 ? uint16_t(65535) : r == 1 ? uint16_t(55001 + next() % 10000) : uint16_t(next() % 60000);
            }
            std::vector<uint16_t> expected = image;
            CGGbalance b;
            ASSERT_TRUE(b.SetImage(image.data(), c.width, c.height, c.phase));
            b.fGrid = std::make_unique<CBayerGridMap>();
            ASSERT_EQ(b.fGrid->Init(c.width, c.height, c.resX, c.resY, 0, 0, green1, 5), kVarOK);
            for (int32_t gy = 0; gy < b.fGrid->fNbOfGridPoints_Y; ++gy)
                for (int32_t gx = 0; gx < b.fGrid->fNbOfGridPoints_X; ++gx)
                    b.fGrid->At(gx, gy, 0) = (gx + gy) % 5 == 4 ? 0.0f : 0.8f + float(next() % 4000) / 10000.0f;
            ApplyGridPerPixel(expected.data(), c.width, c.height, c.phase, *b.fGrid);
            ASSERT_TRUE(b.ApplyGGrid());
            EXPECT_TRUE(image == expected) << c.width << "x" << c.height << " step " << c.resX << "x" << c.resY
                                           << " phase " << c.phase << (plain ? " plain" : " lanes");
        }
    }
}

/// The bloom suppression pixel by pixel over a copy of the whole image (the form the pass had
/// before it kept only the rows it needs); returns the corrected count.
int32_t SuppressBloomPerPixel(uint16_t* p, int32_t w, int32_t h, int32_t phase)
{
    const std::vector<uint16_t> copy(p, p + size_t(w) * size_t(h));
    auto at = [&](int32_t x, int32_t y) { return double(copy[size_t(y) * w + x]); };
    auto clamp16 = [](double v) { return !(v > 0) ? uint16_t(0) : v > 65535 ? uint16_t(65535) : uint16_t(v); };
    int32_t corrected = 0;
    for (int32_t y = 0; y < h; ++y) {
        const int32_t yu = y == 0 ? 1 : y - 1, yd = y == h - 1 ? h - 2 : y + 1;
        const bool redRow = ((phase + 2 * y) & 2) == 0;
        bool flag = false;
        double f = 0;
        for (int32_t x = 0; x < w; ++x) {
            const double v = at(x, y);
            if (redRow == (((x + phase) & 1) == 0)) {
                flag = v >= 55001;
                if (flag)
                    f = (v - 55000) / 10535;
                continue;
            }
            if (!flag || v == 65535)
                continue;
            const int32_t xl = x == 0 ? 1 : x - 1, xr = x == w - 1 ? w - 2 : x + 1;
            const double n[4] = {at(xl, yu), at(xl, yd), at(xr, yu), at(xr, yd)};
            const double m = (n[0] + n[1] + n[2] + n[3]) / 4;
            const double dv = std::fabs(v - m);
            int32_t chosen = 0, bright = 0, dark = 0;
            double sum = 0;
            for (double g : n) {
                if (std::fabs(m - g) < dv) {
                    ++chosen;
                    sum += g;
                }
                if (g > 64500)
                    ++bright;
                else if (g < 50000)
                    ++dark;
            }
            if (chosen >= 1 && (bright == 0 || dark == 0 || (bright == 1 && dark == 1))) {
                p[size_t(y) * w + x] = clamp16(sum / chosen * f + (1 - f) * v);
                ++corrected;
            }
        }
    }
    return corrected;
}

// The bloom suppression against the per-pixel form over every Bayer phase, images of two
// rows or columns and larger ones, bright colour samples in the first and last rows and
// columns, rows of them one above another (each row reads its neighbours as they were) and
// greens near saturation.
TEST(GGbalance, BloomSuppressionAgainstThePerPixelForm)
{
    const struct {
        int32_t width, height, phase, brightEvery;
    } cases[] = {{2, 2, 0, 1}, {2, 9, 1, 2}, {9, 2, 2, 2}, {33, 21, 3, 3}, {64, 48, 0, 5}, {57, 40, 1, 1}};
    uint32_t seed = 3;
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (const auto& c : cases) {
        std::vector<uint16_t> image(size_t(c.width) * size_t(c.height));
        for (int32_t y = 0; y < c.height; ++y)
            for (int32_t x = 0; x < c.width; ++x) {
                const uint32_t r = next();
                const bool brightRow = y % c.brightEvery == 0 || y == c.height - 1;
                uint16_t v = uint16_t(40000 + r % 25536);
                if (brightRow && r % 3 == 0)
                    v = uint16_t(55000 + r % 10536);
                if (r % 17 == 0)
                    v = 65535;
                image[size_t(y) * size_t(c.width) + size_t(x)] = v;
            }
        std::vector<uint16_t> expected = image;
        const int32_t corrected = SuppressBloomPerPixel(expected.data(), c.width, c.height, c.phase);
        CGGbalance b;
        ASSERT_TRUE(b.SetImage(image.data(), c.width, c.height, c.phase));
        ASSERT_TRUE(b.SuppressBloomGG());
        EXPECT_TRUE(image == expected) << c.width << "x" << c.height << " phase " << c.phase;
        EXPECT_EQ(b.fCorrectedPixels, corrected) << c.width << "x" << c.height << " phase " << c.phase;
    }
}

TEST(GGbalance, AdaptiveBlendRules)
{
    ScopedKey ignore("GGignoreGradient", 1);
    const struct {
        double g1;
        uint16_t expected;
    } cases[] = {
        {11000, uint16_t((11000.0 + 10000) / 2)},  // within 20 %: the mean of v and K
        {12600, 12600},                            // beyond 1.25: the default slope reaches 0
        {12250, uint16_t(0.5 * (10000 + 12250.0) / 2 + 0.5 * 12250)},  // halfway down the slope
    };
    for (const auto& c : cases) {
        sBalance s(Flat(16, 16, 10000, 10000));
        s.At(7, 8) = 10000;
        s.At(8, 8) = 8000;
        s.At(7, 6) = uint16_t(c.g1);  // a Green1 among Green2 diagonals of 10000
        ASSERT_TRUE(s.b.AdaptiveGreenBlur(-19.999999999999982, 30.000000000000007));
        EXPECT_NEAR(s.At(7, 6), c.expected, 1) << c.g1;
    }
}

// The blend weighs a green v by a = v / (K + 2^-23), K the mean of its four diagonal greens,
// with a rule for a below 0.8333333333333334, one above 1.2, one between them and one at either
// end. For every sum of four samples (K = sum / 4) and both ends c, the greens just below and
// just above c (K + 2^-23) give quotients either side of c (a grows with v) and those between
// them miss c: no pair of samples meets an end, which the vector rows rely on.
TEST(GGbalance, AdaptiveBlendRatioMissesTheBandEnds)
{
    int64_t bracketed = 0;
    for (int32_t sum = 0; sum <= 4 * 65535; ++sum) {
        const double divisor = sum / 4.0 + 1.1920928955078125e-07;
        for (double c : {0.8333333333333334, 1.2}) {
            const int32_t v0 = int32_t(std::floor(c * divisor));
            for (int32_t v = std::max(0, v0 - 1); v <= std::min(65535, v0 + 2); ++v) {
                const double a = v / divisor;
                ASSERT_NE(a, c) << "green " << v << " over the sum " << sum;
                if (v == v0 - 1) {
                    ASSERT_LT(a, c) << "green " << v << " over the sum " << sum;
                }
                if (v == v0 + 2) {
                    ASSERT_GT(a, c) << "green " << v << " over the sum " << sum;
                    ++bracketed;
                }
            }
        }
    }
    // Only the largest sums put the upper bracket past 65535.
    EXPECT_GT(bracketed, 2 * 4 * 65535 - 100000);
}

TEST(GGbalance, BloomSuppressionAndGlobalRatio)
{
    {
        sBalance s(Flat(32, 32, 10000, 10000));
        ASSERT_TRUE(s.b.SuppressBloomGG());
        EXPECT_EQ(s.b.fCorrectedPixels, 0);
        s.At(10, 10) = 65535;  // a saturated red
        s.At(11, 10) = 20000;  // its bloomed green neighbour
        ASSERT_TRUE(s.b.SuppressBloomGG());
        EXPECT_GE(s.b.fCorrectedPixels, 1);
        EXPECT_EQ(s.At(11, 10), 10000);  // f = 1: the chosen diagonals' mean
    }
    {
        // All Green2 samples 0: ratio 1, greens unchanged.
        sBalance s(Flat(32, 32, 10300, 0));
        s.b.GlobalGreenBalance();
        EXPECT_EQ(s.At(3, 4), 10300);
        EXPECT_TRUE(lgtest::LogContains("Global Green balancing: G1/G2=1.000000 nggpix=196"));
    }
}

/// Mosaics for the row forms against the per-pixel ones: random over the whole range, smooth
/// (a slope with a little noise), flat (the two greens 3 % apart), saturated (many 65535 and
/// bright colour samples) and dark (zeros and values below 4).
enum eContent { kRandom, kSmooth, kFlatField, kSaturated, kDark };

std::vector<uint16_t> Mosaic(int32_t w, int32_t h, eContent content, uint32_t seed)
{
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    std::vector<uint16_t> m(size_t(w) * size_t(h));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const uint32_t r = next();
            uint16_t v = 0;
            switch (content) {
            case kRandom:
                v = uint16_t(r);
                break;
            case kSmooth:
                v = uint16_t(9000 + 37 * x + 23 * y + r % 40);
                break;
            case kFlatField:
                v = uint16_t((y % 2 == 0) ? (x % 2 == 0 ? 8000 : 10300) : (x % 2 == 0 ? 10000 : 6000));
                break;
            case kSaturated:
                v = r % 3 == 0   ? uint16_t(65535)
                    : r % 3 == 1 ? uint16_t(55000 + r % 10536)
                                 : uint16_t(30000 + r % 30000);
                break;
            case kDark:
                v = uint16_t(r % 5 == 0 ? 0 : r % 4);
                break;
            }
            m[size_t(y) * size_t(w) + size_t(x)] = v;
        }
    return m;
}

/// The adaptive blend green by green with the channel of every sample looked up (the form the
/// pass had before it worked along rows of greens); returns the largest gradient measure.
double AdaptiveBlendPerPixel(uint16_t* p, int32_t w, int32_t h, int32_t phase, double alphaH, double alphaL,
                             bool ignoreGradient)
{
    const double betaH = -1.2 * alphaH + 1, betaL = -0.8333333333333334 * alphaL + 1;
    auto clamp16 = [](double v) { return !(v > 0) ? uint16_t(0) : v > 65535 ? uint16_t(65535) : uint16_t(v); };
    std::vector<uint16_t> saved[2] = {std::vector<uint16_t>(size_t(w)), std::vector<uint16_t>(size_t(w))};
    auto ratio = [](double a, double b) {
        const double m = std::max(a, b);
        return m != 0 ? (a - b) / m : 0.0;
    };
    double maxZ = 0;
    for (int32_t y = 0; y < h; ++y) {
        std::copy_n(p + int64_t(y) * w, w, saved[y & 1].data());
        if (y == 0)
            std::copy_n(p + int64_t(1) * w, w, saved[1].data());
        const uint16_t* above = y == 0 ? saved[1].data() : saved[(y - 1) & 1].data();
        const uint16_t* here = saved[y & 1].data();
        uint16_t* row = p + int64_t(y) * w;
        const uint16_t* upRow = p + int64_t(y == 0 ? 1 : y - 1) * w;
        const uint16_t* downRow = p + int64_t(y == h - 1 ? h - 2 : y + 1) * w;
        for (int32_t x = 0; x < w; ++x) {
            const double v = row[x];
            const bool redRow = ((phase + 2 * y) & 2) == 0, redColumn = ((x + phase) & 1) == 0;
            if (redRow == redColumn) {
                if (v > 55000)
                    ++x;
                continue;
            }
            if (v == 65535)
                continue;
            const int32_t xl = x == 0 ? 1 : x - 1, xr = x == w - 1 ? w - 2 : x + 1;
            const double upL = above[xl], upR = above[xr], dnL = downRow[xl], dnR = downRow[xr];
            const double up = upRow[x], down = downRow[x], left = row[xl], right = row[xr];
            const double left2 = x < 2 ? v : here[x - 2];
            const double right2 = x >= w - 2 ? v : here[x + 2];
            const double D1 = ratio(upR, dnL), DV = ratio(up, down), D2 = ratio(upL, dnR), DH = ratio(left, right);
            const double DL = ratio(left2, v), DR = ratio(v, right2);
            double U = 1;
            if ((D1 > 0 && DV > 0 && D2 > 0) || (D1 < 0 && DV < 0 && D2 < 0))
                U = std::max(std::fabs(DV + D2 + D1), 1.0);
            if ((D1 < 0 && DH > 0 && D2 > 0) || (D1 > 0 && DH < 0 && D2 < 0))
                U = std::max(std::fabs(DH + D2 - D1), U);
            const double X = std::fabs(DL - DR);
            const double Y = U < X ? 1.4 * X : U;
            const double Z =
                ignoreGradient ? 0 : 0.2 * (std::fabs(DH) + std::fabs(D1) + std::fabs(D2) + std::fabs(DV) + X);
            maxZ = std::max(maxZ, Z);
            const double W = std::min(1.0, Y * Z);
            const double K = (upL + upR + dnL + dnR) / 4;
            const double a = v / (K + 1.1920928955078125e-07);
            double b;
            if (a > 0.8333333333333334 && a < 1.2)
                b = 1;
            else if (a > 1.2)
                b = a * alphaH + betaH;
            else if (a < 0.8333333333333334)
                b = a * alphaL + betaL;
            else
                b = -1000;
            b = std::clamp(b, 0.0, 1.0);
            row[x] = clamp16((1 - W) * (b * (K + v) / 2 + (1 - b) * v) + W * v);
        }
    }
    return maxZ;
}

// The adaptive blend against the per-pixel form, with the vector rows and without them
// ("nosimd"), over every Bayer phase, the smallest images it works on, widths around a group
// of eight greens and with tails, every kind of mosaic, both slope settings and the gradient
// measure on and off; the largest measure it logs is the per-pixel form's.
TEST(GGbalance, AdaptiveBlendAgainstThePerPixelForm)
{
    const struct {
        int32_t width, height, phase;
    } sizes[] = {{3, 2, 0}, {4, 3, 1}, {5, 7, 2}, {19, 17, 3}, {20, 5, 0}, {37, 11, 1}, {64, 9, 2}, {131, 6, 3}};
    const eContent contents[] = {kRandom, kSmooth, kFlatField, kSaturated, kDark};
    const struct {
        double alphaH, alphaL;
        bool ignoreGradient;
    } settings[] = {{-19.999999999999982, 30.000000000000007, false},
                    {0, 0, false},
                    {-19.999999999999982, 30.000000000000007, true},
                    // Slopes whose blend weights are not numbers or overflow (the weights'
                    // clamp and the result's clamp meet NaNs and infinities).
                    {INFINITY, -INFINITY, false},
                    {NAN, 1e308, false}};
    uint32_t seed = 11;
    for (bool plain : {false, true})
        for (const auto& z : sizes)
            for (eContent content : contents)
                for (const auto& k : settings) {
                    std::unique_ptr<ScopedKey> noSimd = plain ? std::make_unique<ScopedKey>("nosimd", 1) : nullptr;
                    std::unique_ptr<ScopedKey> ignore =
                        k.ignoreGradient ? std::make_unique<ScopedKey>("GGignoreGradient", 1) : nullptr;
                    std::vector<uint16_t> image = Mosaic(z.width, z.height, content, ++seed);
                    std::vector<uint16_t> expected = image;
                    const double maxZ = AdaptiveBlendPerPixel(expected.data(), z.width, z.height, z.phase, k.alphaH,
                                                              k.alphaL, k.ignoreGradient);
                    CGGbalance b;
                    ASSERT_TRUE(b.SetImage(image.data(), z.width, z.height, z.phase));
                    ASSERT_TRUE(b.AdaptiveGreenBlur(k.alphaH, k.alphaL));
                    const std::string where = std::to_string(z.width) + "x" + std::to_string(z.height) + " phase " +
                                              std::to_string(z.phase) + " content " + std::to_string(content) +
                                              (plain ? " plain" : " lanes") + " slopes " + std::to_string(k.alphaH);
                    EXPECT_TRUE(image == expected) << where;
                    char line[64];
                    std::snprintf(line, sizeof line, "AdaptiveGreenBlur: Max Gradient=%f ", maxZ);
                    const std::vector<std::string> log = gDebugManager->GetLogLines();
                    ASSERT_FALSE(log.empty());
                    EXPECT_NE(log.back().find(line), std::string::npos) << where << " " << line << " " << log.back();
                }
}

// The adaptive blend of the known-truth scene (chart, slanted edges, zone plate) in every
// Bayer phase, with the vector rows and without them, against the per-pixel form: long rows
// whose neighbouring groups of eight greens hand their lanes on, and gradients of every size.
TEST(GGbalance, AdaptiveBlendOfTheSceneAgainstThePerPixelForm)
{
    const int32_t w = 1030, h = 390;
    const std::vector<uint16_t> scene = dcbscene::CScene(w, h, false).Mosaic();
    for (bool plain : {false, true})
        for (int32_t phase = 0; phase < 4; ++phase) {
            std::unique_ptr<ScopedKey> noSimd = plain ? std::make_unique<ScopedKey>("nosimd", 1) : nullptr;
            std::vector<uint16_t> image = scene, expected = scene;
            const double maxZ =
                AdaptiveBlendPerPixel(expected.data(), w, h, phase, -19.999999999999982, 30.000000000000007, false);
            CGGbalance b;
            ASSERT_TRUE(b.SetImage(image.data(), w, h, phase));
            ASSERT_TRUE(b.AdaptiveGreenBlur(-19.999999999999982, 30.000000000000007));
            EXPECT_TRUE(image == expected) << "phase " << phase << (plain ? " plain" : " lanes");
            EXPECT_FALSE(image == scene) << "phase " << phase;
            char line[64];
            std::snprintf(line, sizeof line, "AdaptiveGreenBlur: Max Gradient=%f ", maxZ);
            const std::vector<std::string> log = gDebugManager->GetLogLines();
            ASSERT_FALSE(log.empty());
            EXPECT_NE(log.back().find(line), std::string::npos) << line << " " << log.back();
        }
}

/// The global ratio with the quotient made where the running sum takes it (the form the pass
/// had before it made a row's quotients first); returns the ratio.
double GlobalRatioPerPixel(uint16_t* p, int32_t w, int32_t h)
{
    auto clamp16 = [](double v) { return !(v > 0) ? uint16_t(0) : v > 65535 ? uint16_t(65535) : uint16_t(v); };
    double sum = 0;
    int64_t n = 0;
    for (int32_t j = 2; j < h - 2; j += 2)
        for (int32_t k = 2; k < w - 2; k += 2) {
            const double g1 = p[int64_t(j) * w + k + 1], g2 = p[int64_t(j + 1) * w + k];
            if (g2 != 0) {
                sum += g1 / g2;
                ++n;
            }
        }
    const double r = n > 0 ? sum / double(n) : 1.0;
    const double f1 = (1 / r + 1) / 2, f2 = (r + 1) / 2;
    for (int32_t j = 2; j < h - 2; j += 2)
        for (int32_t k = 2; k < w - 2; k += 2) {
            uint16_t& g1 = p[int64_t(j) * w + k + 1];
            uint16_t& g2 = p[int64_t(j + 1) * w + k];
            g1 = clamp16(g1 * f1);
            g2 = clamp16(g2 * f2);
        }
    return r;
}

// The global ratio against the per-pixel form, with the vector rows and without them, on
// images too small to have a cell, with a few cells, and with groups of eight greens and
// tails, for every kind of mosaic (the dark one has G2 samples of 0); the ratio it logs is the
// per-pixel form's.
TEST(GGbalance, GlobalRatioAgainstThePerPixelForm)
{
    const struct {
        int32_t width, height;
    } sizes[] = {{4, 4}, {5, 5}, {6, 7}, {9, 10}, {37, 21}, {64, 9}, {133, 41}, {1030, 38}};
    const eContent contents[] = {kRandom, kSmooth, kFlatField, kSaturated, kDark};
    uint32_t seed = 21;
    for (bool plain : {false, true})
        for (const auto& z : sizes)
            for (eContent content : contents) {
                std::unique_ptr<ScopedKey> noSimd = plain ? std::make_unique<ScopedKey>("nosimd", 1) : nullptr;
                std::vector<uint16_t> image = Mosaic(z.width, z.height, content, ++seed);
                std::vector<uint16_t> expected = image;
                const double r = GlobalRatioPerPixel(expected.data(), z.width, z.height);
                CGGbalance b;
                ASSERT_TRUE(b.SetImage(image.data(), z.width, z.height, 0));
                b.GlobalGreenBalance();
                const std::string where = std::to_string(z.width) + "x" + std::to_string(z.height) + " content " +
                                          std::to_string(content) + (plain ? " plain" : " lanes");
                EXPECT_TRUE(image == expected) << where;
                char line[64];
                std::snprintf(line, sizeof line, "G1/G2=%f ", r);
                const std::vector<std::string> log = gDebugManager->GetLogLines();
                ASSERT_FALSE(log.empty());
                EXPECT_NE(log.back().find(line), std::string::npos) << where << " " << line << " " << log.back();
            }
}

// The global ratio's sum eight cells at a time against the plain running sum, bit for bit,
// from sums in every regime the lanes tell apart: below 1 (one by one), in a binade with room,
// just below a power of two (the group that crosses it goes one by one), and so large that
// quotients lie halfway between two of the sum's last places (G2 a power of two over an odd
// G1: at 2^38 for G2 of 32768, at 2^52 for G2 of 2) or pass 2^50 of them; rows of random,
// integer, large and tie-making quotients, G2 of 0, and lengths with and without a tail.
TEST(GGbalance, RatioSumLanesGiveThePlainSum)
{
    if (!ProcessorHasAvx512())
        GTEST_SKIP() << "no AVX-512";
    const double starts[] = {0,
                             0.375,
                             1,
                             1.5,
                             std::ldexp(1.0, 11) - std::ldexp(1.0, -30),
                             4096 - 1e-9,
                             std::ldexp(1.0, 20) - 0.5,
                             123456.789,
                             std::ldexp(1.0, 38) + 12345.5,
                             std::ldexp(1.0, 39) - 3,
                             std::ldexp(1.0, 45) + 0.25,
                             std::ldexp(1.0, 52) + 2,
                             std::ldexp(1.0, 53) - 2};
    enum eRow { kAny, kIntegers, kLarge, kTies32768, kTies2, kNoG2, kSmall };
    const eRow rows[] = {kAny, kIntegers, kLarge, kTies32768, kTies2, kNoG2, kSmall};
    uint32_t seed = 5;
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (double start : starts)
        for (eRow kind : rows)
            for (int32_t count : {0, 1, 7, 8, 9, 16, 23, 64, 257, 1000}) {
                // Cell x takes g1[2 x] and g2[2 x]; the samples between are other colours.
                std::vector<uint16_t> g1(size_t(2 * count + 2)), g2(size_t(2 * count + 2));
                for (size_t i = 0; i < g1.size(); ++i) {
                    const uint32_t r = next();
                    switch (kind) {
                    case kAny:
                        g1[i] = uint16_t(r);
                        g2[i] = uint16_t(r % 7 == 0 ? 0 : r >> 3);
                        break;
                    case kIntegers:
                        g1[i] = uint16_t(r % 5000);
                        g2[i] = 1;
                        break;
                    case kLarge:
                        g1[i] = uint16_t(65000 + r % 536);
                        g2[i] = uint16_t(1 + r % 3);
                        break;
                    case kTies32768:
                        g1[i] = uint16_t(1 + 2 * (r % 32000));
                        g2[i] = 32768;
                        break;
                    case kTies2:
                        g1[i] = uint16_t(1 + 2 * (r % 32000));
                        g2[i] = uint16_t(r % 4 == 0 ? 4 : 2);
                        break;
                    case kNoG2:
                        g1[i] = uint16_t(r);
                        g2[i] = 0;
                        break;
                    case kSmall:
                        g1[i] = uint16_t(r % 100);
                        g2[i] = uint16_t(30000 + r % 30000);
                        break;
                    }
                }
                int64_t nPlain = 3, nLanes = 3;
                const double plain = greengreen::RatioSumRow(g1.data(), g2.data(), count, start, nPlain);
                const double lanes = greengreen::RatioSumRowAvx512(g1.data(), g2.data(), count, start, nLanes);
                ASSERT_EQ(std::bit_cast<uint64_t>(lanes), std::bit_cast<uint64_t>(plain))
                    << "from " << start << " row " << kind << " of " << count << ": " << lanes << " for " << plain;
                ASSERT_EQ(nLanes, nPlain) << "from " << start << " row " << kind << " of " << count;
            }
}

// The ratio image's cells from the vector rows against the plain ones, over the pairs where
// their ways differ: every G1 over the G2 of 0, 1, 2, 3, 32766, 32767, 65534 and 65535, every
// G2 under the G1 of 0, 1, 32766, 65533 and 65535, every pair whose exact value
// G1 16383 / G2 + 0.5 is an integer up to the cap (where the doubles may round either way),
// and random pairs; the rows hold a multiple of sixteen cells, some not.
TEST(GGbalance, RatioImageLanesGiveThePlainCells)
{
    std::vector<std::pair<uint16_t, uint16_t>> pairs;
    for (int32_t g2 : {0, 1, 2, 3, 32766, 32767, 65534, 65535})
        for (int32_t g1 = 0; g1 < 65536; ++g1)
            pairs.emplace_back(uint16_t(g1), uint16_t(g2));
    for (int32_t g1 : {0, 1, 32766, 65533, 65535})
        for (int32_t g2 = 0; g2 < 65536; ++g2)
            pairs.emplace_back(uint16_t(g1), uint16_t(g2));
    // 32766 g1 + g2 a multiple of 2 g2: 32766 g1 / g2 an odd integer.
    for (int64_t g2 = 1; g2 < 65536; ++g2) {
        const int64_t step = g2 / std::gcd(g2, int64_t(32766));
        for (int64_t g1 = step; g1 < 65536 && g1 * 16383 <= 32767 * g2; g1 += step)
            if ((32766 * g1 / g2) % 2 == 1)
                pairs.emplace_back(uint16_t(g1), uint16_t(g2));
    }
    uint32_t seed = 9;
    for (int k = 0; k < 100000; ++k) {
        seed = seed * 1664525u + 1013904223u;
        pairs.emplace_back(uint16_t(seed >> 16), uint16_t(seed));
    }
    const int32_t cells = 1000;  // no multiple of sixteen
    const int32_t rows = int32_t((pairs.size() + cells - 1) / cells);
    // RGGB: G1 at the odd columns of the even rows, G2 before it in the row below.
    std::vector<uint16_t> image(size_t(2 * cells) * size_t(2 * rows), 7);
    for (size_t i = 0; i < pairs.size(); ++i) {
        const size_t y = i / cells, x = i % cells;
        image[(2 * y) * 2 * cells + 2 * x + 1] = pairs[i].first;
        image[(2 * y + 1) * 2 * cells + 2 * x] = pairs[i].second;
    }
    std::unique_ptr<CGenImage> lanes, plain;
    {
        CGGbalance b;
        ASSERT_TRUE(b.SetImage(image.data(), 2 * cells, 2 * rows, 0));
        lanes = b.MakeG1G2Image();
    }
    {
        ScopedKey noSimd("nosimd", 1);
        CGGbalance b;
        ASSERT_TRUE(b.SetImage(image.data(), 2 * cells, 2 * rows, 0));
        plain = b.MakeG1G2Image();
    }
    ASSERT_TRUE(lanes != nullptr && plain != nullptr);
    for (size_t i = 0; i < pairs.size(); ++i) {
        const int32_t y = int32_t(i / cells), x = int32_t(i % cells);
        const uint16_t want = reinterpret_cast<const uint16_t*>(plain->GetRow(y))[x];
        const uint16_t got = reinterpret_cast<const uint16_t*>(lanes->GetRow(y))[x];
        ASSERT_EQ(got, want) << pairs[i].first << " / " << pairs[i].second;
    }
}

/// The computed grid value by value (the form the pass had before its quotients lost their
/// branch and the cells took their columns in step): the G1/G2 image, its 5 x 5 median window
/// by window (the two outer rows and columns kept), the cells' float sums in image order.
void ComputeGridPerPixel(const uint16_t* p, int32_t W, int32_t H, int32_t phase, CBayerGridMap& grid)
{
    const int32_t w = W / 2, h = H / 2;
    const bool redRow0 = (phase & 2) == 0, redColumn0 = (phase & 1) == 0;
    const int32_t row1 = redRow0 ? 0 : 1, col1 = redColumn0 ? 1 : 0;
    std::vector<uint16_t> ratio(size_t(w) * h), median(size_t(w) * h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const double g1 = p[(2 * y + row1) * W + 2 * x + col1];
            const double g2 = p[(2 * y + 1 - row1) * W + 2 * x + 1 - col1];
            const double v = (g2 == 0 ? g1 : g1 / g2) * 16383 + 0.5;
            ratio[size_t(y) * w + x] = uint16_t(std::min(v, 32767.0));
        }
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            uint16_t v = ratio[size_t(y) * w + x];
            if (x >= 2 && y >= 2 && x < w - 2 && y < h - 2) {
                uint16_t window[25];
                for (int32_t r = 0; r < 5; ++r)
                    for (int32_t k = 0; k < 5; ++k)
                        window[r * 5 + k] = ratio[size_t(y - 2 + r) * w + x - 2 + k];
                std::nth_element(window, window + 12, window + 25);
                v = window[12];
            }
            median[size_t(y) * w + x] = v;
        }
    const uint8_t green1[4] = {0, 1, 0, 0};
    ASSERT_EQ(grid.Init(W, H, 256, 256, 0, 0, green1, 5), kVarOK);
    const int32_t nx = grid.fNbOfGridPoints_X, ny = grid.fNbOfGridPoints_Y;
    std::vector<int64_t> counts(size_t(nx) * ny, 0);
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) {
            const int32_t gx = std::min(c >> 7, nx - 1), gy = std::min(r >> 7, ny - 1);
            grid.At(gx, gy, 0) += float(median[size_t(r) * w + c]);
            ++counts[size_t(gy) * nx + gx];
        }
    for (int32_t gy = 0; gy < ny; ++gy)
        for (int32_t gx = 0; gx < nx; ++gx) {
            float& v = grid.At(gx, gy, 0);
            const int64_t n = counts[size_t(gy) * nx + gx];
            v = n > 0 ? float(double(v) / (double(n) * 16383.0)) : 1.0f;
            if (v > 1.2f)
                v = 1.2f;
            if (v < 0.8333333333333334f)
                v = 0.8333333f;
        }
}

// The computed grid against the per-pixel form, with the vector rows and without them: sizes
// whose ratio image is narrower than one cell, ends inside a cell, leaves the last cell empty or
// spans several (more than sixteen, the lanes' group); every Bayer phase; the kinds of mosaic whose ratios stay inside the grid's
// limits or reach them (and G2 samples of 0).
// The computed grid (made in one sweep of rows) against the per-pixel form, cell by cell, and
// against the grid of the whole ratio image and its whole median (the form ComputeGGrid keeps
// for dumping them), cells and statistics to the bit; from the smallest view the sweep takes
// (10 x 10, five ratio rows) and odd sizes to rows of several 128-cell columns.
TEST(GGbalance, ComputedGridAgainstThePerPixelForm)
{
    const struct {
        int32_t width, height, phase;
        eContent content;
    } cases[] = {{12, 12, 0, kRandom},      {100, 70, 1, kSmooth},     {257, 40, 2, kFlatField},
                 {300, 260, 3, kRandom},   {515, 264, 0, kSmooth},    {640, 36, 1, kDark},
                 {520, 12, 2, kSaturated}, {4390, 18, 1, kSmooth},    {4870, 10, 3, kRandom},
                 {10, 10, 1, kRandom},     {11, 13, 2, kSmooth},      {301, 41, 3, kDark}};
    uint32_t seed = 41;
    for (bool plain : {false, true})
        for (const auto& c : cases) {
            std::unique_ptr<ScopedKey> noSimd = plain ? std::make_unique<ScopedKey>("nosimd", 1) : nullptr;
            std::vector<uint16_t> image = Mosaic(c.width, c.height, c.content, ++seed);
            if (c.content == kSmooth)
                for (size_t i = 0; i < image.size(); i += 3)
                    image[i] = uint16_t(image[i] + (i % 7) * 300);
            CBayerGridMap expected;
            ComputeGridPerPixel(image.data(), c.width, c.height, c.phase, expected);
            CGGbalance b;
            ASSERT_TRUE(b.SetImage(image.data(), c.width, c.height, c.phase));
            ASSERT_TRUE(b.ComputeGGrid());
            const std::string where = std::to_string(c.width) + "x" + std::to_string(c.height) + " phase " +
                                      std::to_string(c.phase) + (plain ? " plain" : " lanes");
            ASSERT_EQ(b.fGrid->fNbOfGridPoints_X, expected.fNbOfGridPoints_X) << where;
            ASSERT_EQ(b.fGrid->fNbOfGridPoints_Y, expected.fNbOfGridPoints_Y) << where;
            int32_t differing = 0;
            for (int32_t gy = 0; gy < expected.fNbOfGridPoints_Y; ++gy)
                for (int32_t gx = 0; gx < expected.fNbOfGridPoints_X; ++gx) {
                    const float ours = b.fGrid->At(gx, gy, 0), theirs = expected.At(gx, gy, 0);
                    differing += std::memcmp(&ours, &theirs, sizeof ours) != 0;
                }
            EXPECT_EQ(differing, 0) << where;
            CGGbalance whole;
            ASSERT_TRUE(whole.SetImage(image.data(), c.width, c.height, c.phase));
            std::unique_ptr<CGenImage> ratio = whole.MakeG1G2Image();
            ASSERT_NE(ratio, nullptr) << where;
            std::unique_ptr<CGenImage> median = WindowMedian(*ratio, 5, 5);
            ASSERT_NE(median, nullptr) << where;
            ASSERT_TRUE(whole.FillGrid(*median)) << where;
            const CBayerGridMap &a = *whole.fGrid, &g = *b.fGrid;
            auto bits = [](float v) { return std::bit_cast<uint32_t>(v); };
            differing = 0;
            for (int32_t gy = 0; gy < a.fNbOfGridPoints_Y; ++gy)
                for (int32_t gx = 0; gx < a.fNbOfGridPoints_X; ++gx)
                    differing += bits(a.At(gx, gy, 0)) != bits(g.At(gx, gy, 0));
            EXPECT_EQ(differing, 0) << where << " whole images";
            EXPECT_EQ(bits(a.fMinimum[0]), bits(g.fMinimum[0])) << where;
            EXPECT_EQ(bits(a.fMaximum[0]), bits(g.fMaximum[0])) << where;
            EXPECT_EQ(bits(a.fMean[0]), bits(g.fMean[0])) << where;
            EXPECT_EQ(bits(a.fStdDev[0]), bits(g.fStdDev[0])) << where;
        }
}

/// The texture measure of the green at (x, y) of a mosaic S samples a row, as the equilibration
/// defines it.
double TextureMeasure(const uint16_t* p, int64_t S, int32_t x, int32_t y)
{
    auto V = [&](int32_t x, int32_t y) { return double(p[int64_t(y) * S + x]); };
    const double d[4] = {V(x - 1, y - 1), V(x + 1, y - 1), V(x - 1, y + 1), V(x + 1, y + 1)};
    const double a[4] = {V(x, y - 2), V(x, y + 2), V(x - 2, y), V(x + 2, y)};
    const double m1 = (d[0] + d[1] + d[2] + d[3]) / 4, m2 = (a[0] + a[1] + a[2] + a[3]) / 4;
    double c1 = 0, c2 = 0;
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) {
            c1 += std::fabs(d[i] - d[j]);
            c2 += std::fabs(a[i] - a[j]);
        }
    return (c1 / 6 + c2 / 6) / (6 * std::fabs(m1 - m2) + 1);
}

/// The equilibration green by green (the form the pass had before it classified the textures
/// in integers and chose the tiles by a count): every green's texture measure, the tile's
/// 6250th smallest measure selected from the list padded with zeros.
void EquilibratePerPixel(const CXRect& rect, const CXRect& q, const CBufferedImage& source, CBufferedImage& output,
                         int32_t phase, bool cmos)
{
    const int64_t S = source.fSamplesPerRow;
    const uint16_t* p = source.fData;
    const int32_t dx = rect.left - q.left, dy = rect.top - q.top;
    const int32_t w = rect.right - rect.left, h = rect.bottom - rect.top;
    auto isGreen = [&](int32_t x, int32_t y) { return (((x + (phase & 1)) + (y + ((phase >> 1) & 1))) & 1) != 0; };
    auto V = [&](int32_t x, int32_t y) { return double(p[int64_t(y) * S + x]); };
    auto clamp16 = [](double v) { return !(v > 0) ? uint16_t(0) : v > 65535 ? uint16_t(65535) : uint16_t(v); };
    constexpr size_t kList = 125000;
    std::vector<double> list(kList), measured(kList);
    auto texture = [&](int32_t x, int32_t y) { return TextureMeasure(p, S, x, y); };
    for (int32_t ty = 0; ty < h; ty += 500)
        for (int32_t tx = 0; tx < w; tx += 500) {
            const int32_t tw = std::min(500, w - tx), th = std::min(500, h - ty);
            std::fill(list.begin(), list.end(), 0.0);
            size_t n = 0;
            for (int32_t y = ty; y < ty + th; ++y)
                for (int32_t x = tx; x < tx + tw; ++x)
                    if (isGreen(x + dx, y + dy) && n < kList) {
                        measured[n] = texture(x + dx, y + dy);
                        list[n] = measured[n];
                        ++n;
                    }
            std::nth_element(list.begin(), list.begin() + 6249, list.end());
            if (list[6249] >= 0.9)
                continue;
            static const int32_t kDir[4][2] = {{-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
            size_t visit = 0;
            for (int32_t y = ty; y < ty + th; ++y)
                for (int32_t x = tx; x < tx + tw; ++x) {
                    const int32_t sx = x + dx, sy = y + dy;
                    if (!isGreen(sx, sy))
                        continue;
                    const double t = visit < n ? measured[visit] : texture(sx, sy);
                    ++visit;
                    if (t >= 1.5)
                        continue;
                    const double v = V(sx, sy);
                    double num = 0, den = 0;
                    for (const auto& d : kDir) {
                        const double D = V(sx + d[0], sy + d[1]);
                        const double D2 = V(sx + 2 * d[0], sy + 2 * d[1]);
                        const double D3 = V(sx + 3 * d[0], sy + 3 * d[1]);
                        const double g = D + 0.25 * (v - D2);
                        const double wgt = 1 / ((D3 - D) * (D3 - D) + (v - D2) * (v - D2) + 1);
                        num += g * wgt;
                        den += wgt;
                    }
                    const double gi = num / den;
                    const double s = gi + v;
                    if (!cmos || (s != 0 && std::fabs(gi - v) / s < 0.12))
                        output.fData[int64_t(y) * output.fSamplesPerRow + x] = clamp16(std::min(65535.0, s / 2));
                }
        }
}

/// Greens every eight columns of every fourth row at least three samples inside whose eight
/// neighbours of the texture measure are set so that the exact measure is 1.5 (the rounded
/// one then decides); returns how many were planted.
int32_t PlantTextureTies(std::vector<uint16_t>& m, int32_t w, int32_t h, int32_t phase, uint32_t seed)
{
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    int32_t planted = 0;
    for (int32_t y = 3; y + 3 < h; y += 4)
        for (int32_t x = 3; x + 3 < w; x += 8) {
            const int32_t gx = ((x + (phase & 1)) + (y + ((phase >> 1) & 1))) % 2 != 0 ? x : x + 1;
            if (gx + 3 >= w)
                continue;
            for (int attempt = 0; attempt < 4000; ++attempt) {
                int32_t d[4], a[4];
                for (int i = 0; i < 4; ++i) {
                    d[i] = int32_t(20000 + next() % 6);
                    a[i] = int32_t(20000 + next() % 6);
                }
                int32_t c = 0;
                for (int i = 0; i < 4; ++i)
                    for (int j = i + 1; j < 4; ++j)
                        c += std::abs(d[i] - d[j]) + std::abs(a[i] - a[j]);
                const int32_t s = std::abs(d[0] + d[1] + d[2] + d[3] - a[0] - a[1] - a[2] - a[3]);
                if (2 * c != 27 * s + 18)
                    continue;
                auto at = [&](int32_t dx, int32_t dy) -> uint16_t& { return m[size_t(y + dy) * w + gx + dx]; };
                at(-1, -1) = uint16_t(d[0]);
                at(1, -1) = uint16_t(d[1]);
                at(-1, 1) = uint16_t(d[2]);
                at(1, 1) = uint16_t(d[3]);
                at(0, -2) = uint16_t(a[0]);
                at(0, 2) = uint16_t(a[1]);
                at(-2, 0) = uint16_t(a[2]);
                at(2, 0) = uint16_t(a[3]);
                at(0, 0) = 20002;
                ++planted;
                break;
            }
        }
    return planted;
}

struct sEquilibration {
    std::vector<uint16_t> ours, expected;
};

/// The equilibration of the request rect inside a source of the mosaic m (w samples wide) as
/// the stage cuts it, by the pass and by the per-pixel form.
sEquilibration Equilibrate(const std::vector<uint16_t>& m, int32_t w, const CXRect& rect, CXPoint phase, bool cmos)
{
    CGreengreenFilter f(phase, cmos, true, nullptr);
    const CXRect q = f.GetSourceRect(rect);
    CBufferedImage source(uint32_t(q.right - q.left), uint32_t(q.bottom - q.top), 1);
    for (int32_t y = q.top; y < q.bottom; ++y)
        std::copy_n(m.data() + size_t(y) * w + q.left, q.right - q.left,
                    source.fData + size_t(y - q.top) * source.fSamplesPerRow);
    const int32_t viewPhase = ((q.left + phase.x) & 1) | (((q.top + phase.y) & 1) << 1);
    CBufferedImage ours(uint32_t(rect.right - rect.left), uint32_t(rect.bottom - rect.top), 1);
    for (int32_t y = 0; y < rect.bottom - rect.top; ++y)
        std::copy_n(source.fData + size_t(y + rect.top - q.top) * source.fSamplesPerRow + (rect.left - q.left),
                    rect.right - rect.left, ours.fData + size_t(y) * ours.fSamplesPerRow);
    CBufferedImage expected(ours.fWidth, ours.fHeight, 1);
    std::copy_n(ours.fData, size_t(ours.fSamplesPerRow) * ours.fHeight, expected.fData);
    f.EquilibrateGreens(rect, q, source, ours, viewPhase);
    EquilibratePerPixel(rect, q, source, expected, viewPhase, cmos);
    const size_t n = size_t(ours.fSamplesPerRow) * ours.fHeight;
    return {std::vector<uint16_t>(ours.fData, ours.fData + n),
            std::vector<uint16_t>(expected.fData, expected.fData + n)};
}

// The equilibration against the per-pixel form, with the vector rows and without them, over
// every Bayer phase of the view, requests at odd and even positions with odd and even sizes
// (rows with no full group of eight greens, and tails), every kind of mosaic, greens whose
// texture measure is exactly 1.5, with and without the CMOS rule.
TEST(GreengreenFilter, EquilibrationAgainstThePerPixelForm)
{
    const struct {
        CXRect rect;
        CXPoint phase;
    } requests[] = {{{4, 4, 10, 9}, {0, 0}},     {{5, 5, 42, 28}, {1, 0}},  {{7, 5, 70, 36}, {0, 1}},
                    {{5, 6, 101, 19}, {1, 1}}, {{4, 4, 36, 61}, {1, 0}}};
    const eContent contents[] = {kRandom, kSmooth, kFlatField, kSaturated, kDark};
    const int32_t w = 112, h = 72;
    uint32_t seed = 5;
    for (bool plain : {false, true})
        for (const auto& r : requests)
            for (eContent content : contents)
                for (bool ties : {false, true})
                    for (bool cmos : {false, true}) {
                        if (ties && content != kSmooth)
                            continue;
                        std::unique_ptr<ScopedKey> noSimd = plain ? std::make_unique<ScopedKey>("nosimd", 1) : nullptr;
                        std::vector<uint16_t> m = Mosaic(w, h, content, ++seed);
                        if (ties) {
                            ASSERT_GT(PlantTextureTies(m, w, h, r.phase.x | (r.phase.y << 1), seed), 20);
                        }
                        const sEquilibration e = Equilibrate(m, w, r.rect, r.phase, cmos);
                        EXPECT_TRUE(e.ours == e.expected)
                            << r.rect.left << "," << r.rect.top << "," << r.rect.right << "," << r.rect.bottom
                            << " content " << content << (ties ? " ties" : "") << (cmos ? " cmos" : "")
                            << (plain ? " plain" : " lanes");
                    }
}

// Requests over several tiles of 500 x 500 pixels against the per-pixel form, with the vector
// rows and without them: a strong G1/G2 imbalance under noise and scattered bright samples, so
// that most greens are smooth and their four weights differ widely. The tiles' first and last
// rows and columns, narrow last tiles and every Bayer phase; most greens must change.
TEST(GreengreenFilter, EquilibrationOverTilesAgainstThePerPixelForm)
{
    const int32_t w = 1040, h = 1030;
    const struct {
        CXRect rect;
        CXPoint phase;
    } requests[] = {{{5, 6, 1015, 536}, {1, 0}},
                    {{4, 4, 1003, 509}, {0, 1}},
                    {{7, 5, 530, 1012}, {1, 1}},
                    {{6, 7, 1023, 1018}, {0, 0}}};
    uint32_t seed = 77;
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (const auto& r : requests) {
        std::vector<uint16_t> m(size_t(w) * h);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const bool g1 = ((x + r.phase.x) & 1) != 0 && ((y + r.phase.y) & 1) == 0;
                int32_t v = 12000 + 3 * x + 2 * y + int32_t(next() % 90) + (g1 ? 1800 : 0);
                if (next() % 37 == 0)
                    v += 9000;
                m[size_t(y) * w + x] = uint16_t(v);
            }
        for (bool plain : {false, true}) {
            std::unique_ptr<ScopedKey> noSimd = plain ? std::make_unique<ScopedKey>("nosimd", 1) : nullptr;
            const sEquilibration e = Equilibrate(m, w, r.rect, r.phase, false);
            const int32_t rw = r.rect.right - r.rect.left, rh = r.rect.bottom - r.rect.top;
            int64_t changed = 0;
            for (int32_t y = 0; y < rh; ++y)
                for (int32_t x = 0; x < rw; ++x)
                    changed += e.ours[size_t(y) * rw + x] != m[size_t(y + r.rect.top) * w + x + r.rect.left] ? 1 : 0;
            EXPECT_GT(changed, int64_t(rw) * rh / 4)
                << r.rect.left << "," << r.rect.top << (plain ? " plain" : " lanes");
            EXPECT_TRUE(e.ours == e.expected)
                << r.rect.left << "," << r.rect.top << "," << r.rect.right << "," << r.rect.bottom
                << (plain ? " plain" : " lanes");
        }
    }
}

// The choice of the tiles of 500 x 500 pixels by their share of smooth greens: stripes two rows
// high (every green's texture measure far above 0.9) with a flat band of imbalanced greens in
// the first tile, filled column by column one sample at a time until the per-pixel form begins
// to equilibrate that tile (a sample more makes a green or two more smooth); the pass agrees
// one sample below and at that point, in that tile and the partial ones beside it.
TEST(GreengreenFilter, EquilibrationChoosesTheTilesAsThePerPixelForm)
{
    const int32_t w = 640, h = 560, bandTop = 40, bandHeight = 100;
    const CXRect rect(3, 3, w - 3, h - 3);
    const std::vector<uint16_t> noise = Mosaic(w, h, kRandom, 99);
    const std::vector<uint16_t> flat = Mosaic(w, h, kFlatField, 1);
    auto withBand = [&](int32_t samples) {
        std::vector<uint16_t> m(size_t(w) * h);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                m[size_t(y) * w + x] = uint16_t(((y / 2) % 2 == 0 ? 10000 : 40000) + noise[size_t(y) * w + x] % 100);
        for (int32_t k = 0; k < samples; ++k) {
            const size_t i = size_t(bandTop + k % bandHeight) * w + 20 + k / bandHeight;
            m[i] = flat[i];
        }
        return m;
    };
    // Whether the form changed a green of the band's first columns.
    auto bandChanged = [&](int32_t samples) {
        const std::vector<uint16_t> m = withBand(samples);
        const sEquilibration e = Equilibrate(m, w, rect, {0, 0}, false);
        for (int32_t y = bandTop + 5; y < bandTop + bandHeight - 5; ++y)
            for (int32_t x = 25; x < 35; ++x)
                if (e.expected[size_t(y - 3) * (w - 6) + x - 3] != m[size_t(y) * w + x])
                    return true;
        return false;
    };
    int32_t lo = 20 * bandHeight, hi = 440 * bandHeight;
    ASSERT_FALSE(bandChanged(lo));
    ASSERT_TRUE(bandChanged(hi));
    while (hi - lo > 1) {
        const int32_t mid = (lo + hi) / 2;
        (bandChanged(mid) ? hi : lo) = mid;
    }
    for (bool plain : {false, true})
        for (int32_t samples : {lo, hi}) {
            std::unique_ptr<ScopedKey> noSimd = plain ? std::make_unique<ScopedKey>("nosimd", 1) : nullptr;
            const sEquilibration e = Equilibrate(withBand(samples), w, rect, {0, 0}, false);
            EXPECT_TRUE(e.ours == e.expected) << "band of " << samples << (plain ? " plain" : " lanes");
        }
}

// The choice of a tile at its threshold, which depends on the tile's count of greens n: it is
// equilibrated when at least 6250 - 125000 + n of them lie below 0.9. Stripes two columns wide
// (every green's diagonal and axial neighbours two high and two low, a measure far above 0.9)
// with a flat patch of L smooth greens; requests of one tile whose n is L + 118750 (just
// equilibrated) and L + 118751 (one green too many).
TEST(GreengreenFilter, EquilibrationChoosesATileAtItsThreshold)
{
    const int32_t w = 512, h = 512;
    const std::vector<uint16_t> noise = Mosaic(w, h, kRandom, 7);
    // Greens are x + y odd at phase 0; a request tw x th from (3, top), both sizes odd, holds
    // (tw th - 1) / 2 of them from one top and one more from the next.
    auto greens = [](int32_t top, int32_t tw, int32_t th) {
        int64_t n = 0;
        for (int32_t y = top; y < top + th; ++y)
            n += (tw + ((3 + y) % 2 != 0 ? 1 : 0)) / 2;
        return n;
    };
    std::vector<CXRect> requestOf(125001);
    for (int32_t tw = 499; tw >= 401; tw -= 2)
        for (int32_t th = 499; th >= 401; th -= 2)
            for (int32_t top : {3, 4})
                requestOf[size_t(greens(top, tw, th))] = CXRect(3, top, 3 + tw, top + th);
    std::vector<uint16_t> m(size_t(w) * h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            m[size_t(y) * w + x] = uint16_t(((x / 2) % 2 == 0 ? 10000 : 40000) + noise[size_t(y) * w + x] % 100);
    const std::vector<uint16_t> stripes = m;
    // The stripes with a flat patch pw x ph from (20, 20), pw and ph at most 100.
    auto fill = [&](int32_t pw, int32_t ph) {
        for (int32_t y = 20; y < 120; ++y)
            for (int32_t x = 20; x < 120; ++x)
                m[size_t(y) * w + x] = y < 20 + ph && x < 20 + pw ? 20000 : stripes[size_t(y) * w + x];
    };
    auto smoothIn = [&](int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
        int32_t count = 0;
        for (int32_t y = y0; y < y1; ++y)
            for (int32_t x = x0; x < x1; ++x)
                count += (x + y) % 2 != 0 && TextureMeasure(m.data(), w, x, y) < 0.9 ? 1 : 0;
        return count;
    };
    // The first patch whose count of smooth greens L gives both requests.
    int32_t smooth = 0;
    CXRect requests[2];
    for (int32_t pw = 100; pw > 60 && requests[1].right == 0; --pw)
        for (int32_t ph = 100; ph > 60 && requests[1].right == 0; --ph) {
            fill(pw, ph);
            smooth = smoothIn(15, 15, 20 + pw + 5, 20 + ph + 5);
            if (smooth + 118751 <= 125000) {
                requests[0] = requestOf[size_t(smooth + 118750)];
                requests[1] = requests[0].right != 0 ? requestOf[size_t(smooth + 118751)] : CXRect();
            }
        }
    ASSERT_NE(requests[1].right, 0);
    // Every smooth green lies near the patch, inside both requests.
    ASSERT_EQ(smoothIn(3, 3, w - 3, h - 3), smooth);
    ASSERT_GT(smooth, 2000);
    for (int32_t k = 0; k < 2; ++k) {
        const CXRect& rect = requests[k];
        const int32_t rw = rect.right - rect.left, rh = rect.bottom - rect.top;
        for (bool plain : {false, true}) {
            std::unique_ptr<ScopedKey> noSimd = plain ? std::make_unique<ScopedKey>("nosimd", 1) : nullptr;
            const sEquilibration e = Equilibrate(m, w, rect, {0, 0}, false);
            EXPECT_TRUE(e.ours == e.expected) << rw << " x " << rh << (plain ? " plain" : " lanes");
            bool changed = false;
            for (int32_t y = 0; y < rh; ++y)
                for (int32_t x = 0; x < rw; ++x)
                    changed |= e.ours[size_t(y) * rw + x] != m[size_t(y + rect.top) * w + x + rect.left];
            EXPECT_EQ(changed, k == 0) << rw << " x " << rh << (plain ? " plain" : " lanes");
        }
    }
}

TEST(GreengreenFilter, StageTableMakesTheStage)
{
    RegisterDemosaicStages();
    CStageArgs args;
    args.Add("orientationOffset", CXPoint(1, 1)).Add("cmos", true).Add("greenGreen", true);
    std::shared_ptr<CImageFilter> made = MakeStage("CGreengreenFilter", args);
    auto* stage = dynamic_cast<CGreengreenFilter*>(made.get());
    ASSERT_NE(stage, nullptr);
    EXPECT_EQ(stage->GetName(), "Greengreen");
    EXPECT_DOUBLE_EQ(stage->GetWeight(), 0.2);
    EXPECT_EQ(stage->fBayerPhase.y, 1);
    EXPECT_TRUE(stage->fCmosSensor);
    EXPECT_TRUE(stage->fEquilibrate);
}

}  // namespace
