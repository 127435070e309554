#include "processing/lens/ChromaticAberration.h"

#include "lens/AberrationFixture.h"
#include "processing/lens/ChromaticAberrationPrivate.h"
#include "processing/lens/LensSimd.h"
#include "processing/lens/LensSimdRgb.h"
#include "support/DebugKeys.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace lenstest;

namespace {

constexpr int32_t kSensor = 8;
constexpr double kPitch = 6e-6;
constexpr int32_t kW = 200, kH = 160;

class AberrationResampleTest : public ::testing::Test {
protected:
    void TearDown() override { ForgetLenses(); }

    // Red grows by 1 %, blue shrinks by 0.8 %, a barrel distortion of a few pixels.
    std::unique_ptr<CCorrectChromaticAberration> Make(int32_t flags, std::vector<double> red = {10, 0, 0, 0, 0},
                                                      std::vector<double> blue = {-8, 0, 0, 0, 0},
                                                      std::vector<double> distortion = {-6, 0, 1, 0, 0},
                                                      std::vector<sDngOpcode> opcodes = {})
    {
        lens_ = LensWith(red, blue, distortion);
        return std::make_unique<CCorrectChromaticAberration>(kSensor, lens_.get(), flags, 1, kW, kPitch, kH, opcodes);
    }

    std::unique_ptr<CLensInfo> lens_;
};

std::vector<uint16_t> Samples(const CBufferedImage& image)
{
    return {image.fData, image.fData + size_t(image.fWidth) * image.fHeight * image.fSamplesPerPixel};
}

std::unique_ptr<CBufferedImage> Corrected(CCorrectChromaticAberration& ca, const CBufferedImage& in)
{
    auto out = std::make_unique<CBufferedImage>(in.fWidth, in.fHeight, 3);
    const CXRect all(0, 0, int32_t(in.fWidth), int32_t(in.fHeight));
    EXPECT_TRUE(ca.CorrectRgbImage(in, all, *out, all));
    return out;
}

bool PlaneEqual(const CBufferedImage& a, const CBufferedImage& b, int32_t plane)
{
    for (size_t i = size_t(plane); i < size_t(a.fWidth) * a.fHeight * 3; i += 3)
        if (a.fData[i] != b.fData[i])
            return false;
    return true;
}

}  // namespace

TEST_F(AberrationResampleTest, PlanesByFlags)
{
    auto chart = Chart(kW, kH, 3, 12);
    const struct {
        int32_t flags;
        bool redMoves, greenMoves, blueMoves;
    } cases[] = {{1, true, false, true}, {2, true, true, true}, {3, true, true, true}, {4, false, false, false}};
    for (const auto& c : cases) {
        auto ca = Make(c.flags);
        auto out = Corrected(*ca, *chart);
        EXPECT_EQ(!PlaneEqual(*out, *chart, 0), c.redMoves) << "flags " << c.flags;
        EXPECT_EQ(!PlaneEqual(*out, *chart, 1), c.greenMoves) << "flags " << c.flags;
        EXPECT_EQ(!PlaneEqual(*out, *chart, 2), c.blueMoves) << "flags " << c.flags;
    }
    // Flags 2 moves all three planes with one set: equal planes stay equal.
    CBufferedImage grey(kW, kH, 3);
    for (size_t i = 0; i < size_t(kW) * kH; ++i)
        grey.fData[3 * i] = grey.fData[3 * i + 1] = grey.fData[3 * i + 2] = chart->fData[3 * i];
    auto out = Corrected(*Make(2), grey);
    for (size_t i = 0; i < size_t(kW) * kH; ++i) {
        ASSERT_EQ(out->fData[3 * i], out->fData[3 * i + 1]);
        ASSERT_EQ(out->fData[3 * i], out->fData[3 * i + 2]);
    }
}

TEST_F(AberrationResampleTest, ZeroSetsAreTheIdentity)
{
    auto ca = Make(3, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0});
    auto chart = Chart(kW, kH, 3, 7);
    EXPECT_EQ(Samples(*Corrected(*ca, *chart)), Samples(*chart));
    auto mosaic = Chart(kW, kH, 1, 5);
    CBufferedImage out(kW, kH, 1);
    ASSERT_TRUE(ca->CorrectBayerImage(*mosaic, CXRect(0, 0, kW, kH), out, CXRect(0, 0, kW, kH)));
    EXPECT_EQ(Samples(out), Samples(*mosaic));
}

TEST_F(AberrationResampleTest, ABrightPixelNeverRings)
{
    auto ca = Make(3);
    CBufferedImage spots(kW, kH, 3);
    std::fill(spots.fData, spots.fData + size_t(kW) * kH * 3, uint16_t(1000));
    for (int32_t y = 10; y < kH; y += 23)
        for (int32_t x = 7; x < kW; x += 19)
            for (int32_t s = 0; s < 3; ++s)
                spots.fData[(size_t(y) * kW + size_t(x)) * 3 + size_t(s)] = 60000;
    auto out = Corrected(*ca, spots);
    const auto [lo, hi] = std::minmax_element(out->fData, out->fData + size_t(kW) * kH * 3);
    EXPECT_EQ(*lo, 1000);
    EXPECT_LE(*hi, 60000);
    EXPECT_GT(*hi, 1000);
}

TEST_F(AberrationResampleTest, OddSizes)
{
    auto ca = Make(3);
    auto chart = Chart(kW, kH, 3, 9);
    // An odd width is the first columns of the next even width.
    for (int32_t w : {37, 1}) {
        CBufferedImage odd(uint32_t(w), 21, 3), even(uint32_t(w + 1), 21, 3);
        ASSERT_TRUE(ca->CorrectRgbImage(*chart, CXRect(0, 0, kW, kH), odd, CXRect(40, 30, 40 + w, 51)));
        ASSERT_TRUE(ca->CorrectRgbImage(*chart, CXRect(0, 0, kW, kH), even, CXRect(40, 30, 41 + w, 51)));
        for (int32_t y = 0; y < 21; ++y)
            ASSERT_EQ(0, std::memcmp(odd.fData + size_t(y) * odd.fSamplesPerRow,
                                     even.fData + size_t(y) * even.fSamplesPerRow, size_t(w) * 6))
                << "width " << w << " row " << y;
    }
    // Odd heights too, into destinations larger than the area: the first rows and columns of
    // the next even size, and nothing written beyond the area.
    const struct {
        int32_t w, h;
    } sizes[] = {{37, 21}, {38, 21}, {37, 20}, {51, 33}, {1, 1}, {1, 2}, {2, 1}};
    for (const auto& z : sizes) {
        const CXRect area(40, 30, 40 + z.w, 30 + z.h), evenArea(40, 30, 40 + z.w + z.w % 2, 30 + z.h + z.h % 2);
        CBufferedImage even(uint32_t(evenArea.GetWidth()), uint32_t(evenArea.GetHeight()), 3);
        ASSERT_TRUE(ca->CorrectRgbImage(*chart, CXRect(0, 0, kW, kH), even, evenArea));
        CBufferedImage wide(uint32_t(z.w + 3), uint32_t(z.h + 2), 3);
        std::fill(wide.fData, wide.fData + size_t(wide.fSamplesPerRow) * wide.fHeight, uint16_t(4321));
        ASSERT_TRUE(ca->CorrectRgbImage(*chart, CXRect(0, 0, kW, kH), wide, area));
        for (int32_t y = 0; y < z.h + 2; ++y) {
            for (int32_t x = 0; x < (z.w + 3) * 3; ++x) {
                const uint16_t expected =
                    x < z.w * 3 && y < z.h ? even.fData[size_t(y) * even.fSamplesPerRow + size_t(x)] : 4321;
                ASSERT_EQ(wide.fData[size_t(y) * wide.fSamplesPerRow + size_t(x)], expected)
                    << z.w << " x " << z.h << " at sample " << x << " of row " << y;
            }
        }
    }
    // A destination over the source's own memory reads the source as it was.
    const std::vector<uint16_t> separate = Samples(*Corrected(*ca, *chart));
    auto shared = chart->Clone();
    CBufferedImage over(kW, kH, 3, 0, shared->fData, false);
    ASSERT_TRUE(ca->CorrectRgbImage(*shared, CXRect(0, 0, kW, kH), over, CXRect(0, 0, kW, kH)));
    EXPECT_EQ(Samples(over), separate);
    // Mosaics of odd sizes: every row and column is corrected and nothing is written beyond.
    auto mosaic = Chart(kW, kH, 1, 6);
    for (const CXRect& r : {CXRect(3, 5, 40, 34), CXRect(0, 0, 7, 3), CXRect(60, 60, 160, 160)}) {
        CBufferedImage out(uint32_t(r.GetWidth()), uint32_t(r.GetHeight()), 1);
        ASSERT_TRUE(ca->CorrectBayerImage(*mosaic, CXRect(0, 0, kW, kH), out, r));
        // The last rows of a red or blue lattice are resampled too.
        const int32_t last = r.GetHeight() - 1;
        int32_t moved = 0;
        for (int32_t x = 0; x < r.GetWidth(); ++x)
            for (int32_t y : {last, last - 1})
                moved += out.fData[size_t(y) * out.fSamplesPerRow + size_t(x)] !=
                         mosaic->fData[size_t(r.top + y) * kW + size_t(r.left + x)];
        EXPECT_GT(moved, 0) << r.ToShortString();
    }
}

TEST_F(AberrationResampleTest, InPlaceEqualsWholeImage)
{
    auto mosaic = Chart(kW, kH, 1, 6);
    const CXRect all(0, 0, kW, kH);
    // Areas with even corners, so that both count the same lattice parity and the same blocks.
    for (const CXRect& area : {all, CXRect(20, 30, 180, 130), CXRect(0, 154, kW, kH), CXRect(8, 0, 15, 9)}) {
        auto ca = Make(1, {14, 0.5, 0, 0, 0}, {-12, -0.4, 0, 0, 0});
        CBufferedImage part(uint32_t(area.GetWidth()), uint32_t(area.GetHeight()), 1);
        ASSERT_TRUE(ca->CorrectBayerImage(*mosaic, all, part, area));
        CBufferedImage whole(kW, kH, 1);
        std::memcpy(whole.fData, mosaic->fData, size_t(kW) * kH * 2);
        for (int32_t y = area.top; y < area.bottom; ++y)
            std::memcpy(whole.fData + size_t(y) * kW + size_t(area.left),
                        part.fData + size_t(y - area.top) * part.fSamplesPerRow, size_t(area.GetWidth()) * 2);
        std::vector<uint16_t> data = Samples(*mosaic);
        ASSERT_TRUE(ca->CorrectBayerInPlace(data.data(), all, area));
        for (int32_t y = 0; y < kH; ++y) {
            for (int32_t x = 0; x < kW; ++x) {
                const size_t i = size_t(y) * kW + size_t(x);
                ASSERT_EQ(data[i], area.Contains(x, y) ? whole.fData[i] : mosaic->fData[i])
                    << area.ToShortString() << " at " << x << ", " << y;
            }
        }
    }
    // Without flag 1 nothing moves.
    auto distortionOnly = Make(2);
    std::vector<uint16_t> data = Samples(*mosaic);
    EXPECT_FALSE(distortionOnly->CorrectBayerInPlace(data.data(), all, all));
    EXPECT_EQ(data, Samples(*mosaic));
}

TEST_F(AberrationResampleTest, InPlaceVectorLoopsEqualPerBlockCode)
{
    // Odd sizes, odd area corners, areas on every edge, noise that the range clamp bites on,
    // and shifts large enough that vectors straddle displacement steps and the window's and
    // the image's edges.
    // Saturated mosaics (only 0 and 65535) put every output on its range's bounds; strong
    // barrel and pincushion sets shift the corners by many vectors' widths. The short form
    // of the vector loops must notice every output that lands on or next to a whole number
    // inside its range: shifts of a few billionths (outputs a hair off their own samples, on
    // both sides), flat and two-level areas, and ramps, which the cubic reproduces.
    // The loops take the polynomial only up to its highest coefficient that is not a zero
    // (zeros below it and zeros of either sign above it), and do not hold the source
    // positions: shifts of several image widths, up to millions, must leave every vector
    // they reach to the per-block code. Areas ending one sample after a
    // vector's last output (taken whole) or two (not taken). Ramps near the top of the range
    // put whole-number outputs where the short form's rounding errors are largest.
    enum ePattern { kNoise, kSaturated, kFlat, kTwoLevels, kRamp, kHighRamp };
    struct sCase {
        int32_t w, h;
        CXRect area;
        std::vector<double> red, blue;
        ePattern pattern = kNoise;
    };
    const sCase cases[] = {
        {kW, kH, CXRect(0, 0, kW, kH), {14, 0.5, 0, 0, 0}, {-12, -0.4, 0, 0, 0}},
        {203, 77, CXRect(0, 0, 203, 77), {30, 1, 0.2, 0, 0}, {-25, 0, 0.3, 0, 0}},
        {131, 95, CXRect(3, 5, 128, 94), {14, 0.5, 0, 0, 0}, {-12, -0.4, 0, 0, 0}},
        {97, 41, CXRect(1, 0, 97, 39), {60, 0, 0, 0, 0}, {-60, 0, 0, 0, 0}},
        {257, 9, CXRect(0, 0, 257, 9), {-80, 2, 0, 0, 0}, {80, -2, 0, 0, 0}},
        {203, 77, CXRect(0, 0, 203, 77), {30, 1, 0.2, 0, 0}, {-25, 0, 0.3, 0, 0}, kSaturated},
        {389, 131, CXRect(0, 0, 389, 131), {200, 8, 1, 0, 0}, {-150, -6, -1, 0, 0}},
        {389, 131, CXRect(2, 1, 387, 130), {-200, -8, 1.5, 0, 0}, {180, 5, -1, 0, 0}, kSaturated},
        {300, 64, CXRect(5, 3, 40, 60), {40, 1, 0, 0, 0}, {-40, -1, 0, 0, 0}},
        {203, 77, CXRect(0, 0, 203, 77), {1e-6, 0, 0, 0, 0}, {-1e-6, 0, 0, 0, 0}},
        {389, 131, CXRect(1, 2, 389, 131), {2e-7, 1e-7, 0, 0, 0}, {-3e-7, 0, 1e-8, 0, 0}, kTwoLevels},
        {203, 77, CXRect(0, 0, 203, 77), {30, 1, 0.2, 0, 0}, {-25, 0, 0.3, 0, 0}, kFlat},
        {203, 77, CXRect(0, 0, 203, 77), {30, 1, 0.2, 0, 0}, {-25, 0, 0.3, 0, 0}, kTwoLevels},
        {389, 131, CXRect(0, 0, 389, 131), {200, 8, 1, 0, 0}, {-150, -6, -1, 0, 0}, kRamp},
        {389, 131, CXRect(0, 0, 389, 131), {1e-6, 0, 0, 0, 0}, {-1e-6, 0, 0, 0, 0}, kRamp},
        {389, 131, CXRect(0, 0, 389, 131), {200, 8, 1, 0, 0}, {-150, -6, -1, 0, 0}, kHighRamp},
        {389, 131, CXRect(1, 0, 388, 131), {3e-7, 0, 0, 0, 0}, {-2e-7, 0, 0, 0, 0}, kHighRamp},
        {203, 77, CXRect(0, 0, 203, 77), {14, 0, 0, 0, 40}, {-12, 0, 0, 30, 0}},
        {203, 77, CXRect(1, 1, 202, 76), {-10, 0, 3, 0, 0}, {12, 0.3, -0.0, -0.0, -0.0}, kTwoLevels},
        {131, 95, CXRect(0, 0, 131, 95), {-0.0, -0.0, -0.0, -0.0, -0.0}, {-9, 0, 0, 0, 0}},
        {97, 41, CXRect(0, 0, 97, 41), {3000, 0, 0, 0, 0}, {-2500, 0, 0, 0, 0}},
        {131, 95, CXRect(2, 0, 131, 95), {1e9, 0, 0, 0, 0}, {-1e9, 1e9, 0, 0, 0}, kSaturated},
        {256, 37, CXRect(0, 0, 256, 37), {30, 1, 0.2, 0, 0}, {-25, 0, 0.3, 0, 0}},
        {300, 40, CXRect(0, 0, 288, 40), {30, 1, 0.2, 0, 0}, {-25, 0, 0.3, 0, 0}},
        {300, 40, CXRect(0, 1, 286, 39), {30, 1, 0.2, 0, 0}, {-25, 0, 0.3, 0, 0}},
    };
    std::mt19937 random(11);
    int32_t widths = 0;
    for (int width : {512, 256}) {
        if (LensSimd::VectorWidth(width) != width)
            continue;
        ++widths;
        for (const sCase& c : cases) {
            std::vector<uint16_t> mosaic(size_t(c.w) * size_t(c.h));
            for (size_t i = 0; i < mosaic.size(); ++i) {
                const size_t x = i % size_t(c.w), y = i / size_t(c.w);
                switch (c.pattern) {
                case kNoise: mosaic[i] = uint16_t(random() % 65536); break;
                case kSaturated: mosaic[i] = uint16_t(random() % 2 * 65535); break;
                // Flat but for a few dark sites, so that the mosaic still changes.
                case kFlat: mosaic[i] = random() % 61 == 0 ? 0 : 65535; break;
                case kTwoLevels: mosaic[i] = uint16_t(30000 + random() % 2); break;
                case kRamp: mosaic[i] = uint16_t(1000 + 37 * x + 101 * y + (x + y) % 2 * 7000); break;
                case kHighRamp: mosaic[i] = uint16_t(55000 + 13 * x + 17 * y + (x + y) % 2 * 900); break;
                }
            }
            lens_ = LensWith(c.red, c.blue, {0, 0, 0, 0, 0});
            auto run = [&](int vectorWidth) {
                lgtest::ScopedKeys keys{{"LensVectorWidth", vectorWidth}};
                CCorrectChromaticAberration ca(kSensor, lens_.get(), 1, 1, c.w, kPitch, c.h, {});
                std::vector<uint16_t> data = mosaic;
                EXPECT_TRUE(ca.CorrectBayerInPlace(data.data(), CXRect(0, 0, c.w, c.h), c.area));
                return data;
            };
            const std::vector<uint16_t> scalar = run(0), vector = run(width);
            // Shifts of billionths leave most samples as they are, some one lower.
            if (std::abs(c.red[0]) > 1e-3 || std::abs(c.blue[0]) > 1e-3) {
                EXPECT_NE(scalar, mosaic) << c.w << " x " << c.h;
            }
            EXPECT_EQ(vector, scalar) << "width " << width << ", " << c.w << " x " << c.h;
        }
    }
    if (widths == 0)
        GTEST_SKIP() << "no vector loops on this processor";
}

TEST(LensSimdTest, CubicWeightsAreThePerBlockBits)
{
    // The loops divide by six without the divider: every fraction must still give the
    // quotient's bits, zeros with their sign. Fractions as the blocks make them (half the
    // distance of a source point to an even column), edge values and plain noise.
    std::vector<double> fractions = {0, 0x1p-60, 0x1p-44, 0.5, 1.0 / 3, 0.75, 1 - 0x1p-53, 1 - 0x1p-40};
    std::mt19937_64 random(5);
    std::uniform_real_distribution<double> unit(0, 1), column(0, 20000), shift(-8, 8);
    while (fractions.size() < 200000) {
        const double x = std::floor(column(random) / 2) * 2, sx = x + shift(random);
        const double a = x + 2 * std::floor((sx - x) / 2);
        fractions.push_back((sx - a) / 2);
        fractions.push_back(unit(random));
    }
    fractions.resize(fractions.size() / 8 * 8);
    int32_t widths = 0;
    for (int width : {512, 256}) {
        if (LensSimd::VectorWidth(width) != width)
            continue;
        ++widths;
        std::vector<double> weights(fractions.size() * 4);
        LensSimd::CubicWeights(width, fractions.data(), int32_t(fractions.size()), weights.data());
        int32_t wrong = 0;
        for (size_t i = 0; i < fractions.size(); ++i) {
            double expected[4];
            lensdetail::CubicWeights(fractions[i], expected);
            if (std::memcmp(expected, &weights[4 * i], sizeof expected) != 0 && wrong++ < 5)
                ADD_FAILURE() << "width " << width << " fraction " << std::hexfloat << fractions[i];
        }
        EXPECT_EQ(wrong, 0) << "width " << width;
    }
    if (widths == 0)
        GTEST_SKIP() << "no vector loops on this processor";
}

TEST(LensSimdTest, BlockFractionsAreThePerBlockBits)
{
    // The loops' first step must give every block the fractions the per-block code measures,
    // half its source point's distance to the patch's first column and row, to the bit: the
    // short second step would hide a fraction off by an ulp, the exact one it falls back to
    // would not. Cases near column and row 0, a smallest-subnormal displacement at column and
    // row 0 (whose half rounds to -0), shifts of tens of pixels along and across the rows (the
    // source points far from their own columns or rows), the highest degree and zeros of
    // both signs; every block of every vector taken is compared.
    constexpr int32_t width = 256, half = 64, padding = 64;
    const struct sCase {
        double K[5];
        double cx, cy;
        std::vector<int32_t> rows;
    } cases[] = {
        {{1e-3, 2e-7, 0, 0, 0}, 128.5, 40.25, {0, 1, 2, 3, 9, 40, 100}},
        {{0x1p-1074, 0, 0, 0, 0}, -1, -1, {0, 5}},
        {{-0.02, 0, 0, 0, 0}, 0, 0, {0, 2, 30}},
        {{4e-5, 0, 0, 0, 0}, -1e6, 7, {7, 60}},
        {{3e-5, 0, 0, 0, 0}, 100, -1e6, {0, 10, 40, 61, 62, 63, 120}},
        {{0, 0, 0, 0, 1e-13}, 128, 64, {0, 4, 200}},
        {{-0.0, 0, -0.0, 0, 0}, 17, 3, {0, 1, 6}},
    };
    std::vector<uint16_t> line(size_t(width + 2 * padding), 1000);
    const std::vector<const uint16_t*> window(size_t(2 * half + 2), line.data() + padding);
    std::vector<uint16_t> out(size_t(3 * width));
    int32_t widths = 0;
    for (int vectorWidth : {512, 256}) {
        if (LensSimd::VectorWidth(vectorWidth) != vectorWidth)
            continue;
        ++widths;
        for (const sCase& c : cases) {
            for (int32_t y : c.rows) {
                LensSimd::sBayerRow row{};
                std::copy(c.K, c.K + 5, row.K);
                row.cx = c.cx;
                row.cy = c.cy;
                row.row = y;
                row.width = width;
                row.half = half;
                row.padding = padding;
                row.window = window.data() + half;
                row.out = out.data();
                row.stride = width;
                row.end = width;
                int32_t blocks = 0;
                for (int32_t x = 0; x < 160; x += 4) {
                    double fx[32], fy[32];
                    const int32_t n = LensSimd::BlockFractions(vectorWidth, row, x, fx, fy);
                    blocks += n;
                    for (int32_t i = 0; i < n; ++i) {
                        // As the per-block code finds them.
                        const double X = x + 4 * i, dx = X - c.cx, dy = y - c.cy;
                        const double r = std::sqrt(dx * dx + dy * dy);
                        const double d =
                            -(c.K[0] + r * (c.K[1] + r * (c.K[2] + r * (c.K[3] + r * c.K[4]))));
                        const double sx = X + d * dx, sy = y + d * dy;
                        const double a = X + 2 * lensdetail::FloorInt((sx - X) / 2);
                        const double b = y + 2 * lensdetail::FloorInt((sy - y) / 2);
                        const double expected[2] = {(sx - a) / 2, (sy - b) / 2}, got[2] = {fx[i], fy[i]};
                        ASSERT_EQ(std::memcmp(expected, got, sizeof got), 0)
                            << "width " << vectorWidth << ", centre " << c.cx << ", " << c.cy << ", K0 "
                            << c.K[0] << ", block at " << X << ", " << y << std::hexfloat << ": " << got[0]
                            << ", " << got[1] << " for " << expected[0] << ", " << expected[1];
                    }
                }
                EXPECT_GT(blocks, 0) << "centre " << c.cx << ", " << c.cy << ", row " << y;
            }
        }
    }
    if (widths == 0)
        GTEST_SKIP() << "no vector loops on this processor";
}

TEST(LensSimdTest, BayerRowTakesWholeVectorsAndLeavesTheRest)
{
    // No displacement: every block of the row is its own samples, written in whole vectors
    // up to the last one that fits before the end. The AVX-512 stores touch only the
    // samples they write, so their last vector may end one sample before the end; the AVX2
    // ones rewrite a vector's last sample too. The loads start two samples before each
    // patch row: with a window padding of three the first vector's would start before the
    // line, and it is left.
    constexpr int32_t width = 70, half = 5;
    const struct {
        int32_t padding, end, done512, done256;
    } cases[] = {{16, 70, 64, 64}, {4, 70, 64, 64}, {3, 70, 0, 0}, {16, 63, 64, 48}, {16, 62, 32, 48}};
    for (const auto& c : cases) {
        std::vector<std::vector<uint16_t>> lines(size_t(2 * half + 2),
                                                 std::vector<uint16_t>(size_t(width + 2 * c.padding)));
        std::vector<const uint16_t*> window;
        for (size_t k = 0; k < lines.size(); ++k) {
            for (size_t i = 0; i < lines[k].size(); ++i)
                lines[k][i] = uint16_t(1000 * k + i);
            window.push_back(lines[k].data() + c.padding);
        }
        for (int vectorWidth : {512, 256}) {
            if (LensSimd::VectorWidth(vectorWidth) != vectorWidth)
                continue;
            std::vector<uint16_t> out(size_t(3 * width), 7);
            LensSimd::sBayerRow row{};
            row.row = 10;
            row.cx = row.cy = 30;
            row.width = width;
            row.half = half;
            row.padding = c.padding;
            row.window = window.data() + half;
            row.out = out.data();
            row.stride = width;
            row.end = c.end;
            row.below = true;
            const std::string name = "width " + std::to_string(vectorWidth) + ", padding " +
                                     std::to_string(c.padding) + ", end " + std::to_string(c.end);
            const int32_t done = LensSimd::BayerRow(vectorWidth, row, 0);
            EXPECT_EQ(done, vectorWidth == 512 ? c.done512 : c.done256) << name;
            for (int32_t x = 0; x < width; ++x) {
                const bool written = x < done && x % 2 == 0;
                EXPECT_EQ(out[size_t(x)], written ? lines[half][size_t(c.padding + x)] : 7) << name << " at " << x;
                EXPECT_EQ(out[size_t(2 * width + x)], written ? lines[half + 2][size_t(c.padding + x)] : 7)
                    << name << " at " << x;
                EXPECT_EQ(out[size_t(width + x)], 7) << name << " at " << x;
            }
        }
    }
}

TEST_F(AberrationResampleTest, Illumination)
{
    auto ca = Make(4);
    auto chart = Chart(kW, kH, 3, 9);
    std::vector<uint16_t> data = Samples(*chart);
    ca->ApplyIllumination(data.data(), CXRect(0, 0, kW, kH), 0);
    EXPECT_EQ(data, Samples(*chart));
    // A pixel 10 mm from the centre takes the lens's gain there; one 100 mm away the last sample.
    const double pitch = 50e-6;
    CCorrectChromaticAberration far(kSensor, lens_.get(), 4, 1, 4000, pitch, 4000, {});
    std::vector<uint16_t> pixel = {10000, 20000, 30000};
    far.ApplyIllumination(pixel.data(), CXRect(2200, 2000, 2201, 2001), 100);
    EXPECT_NEAR(pixel[0], 10000 * far.GetIllumination(1000), 1.0);
    pixel = {10000, 20000, 30000};
    far.ApplyIllumination(pixel.data(), CXRect(0, 0, 1, 1), 100);
    EXPECT_NEAR(pixel[2], std::min(65535.0, 30000 * far.GetIllumination(4499)), 1.0);
    EXPECT_GT(far.GetIllumination(1000), 1.0);
}

TEST_F(AberrationResampleTest, WarpModelKeepsGreenWithFlagOne)
{
    auto ca = Make(1, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0},
                   {WarpOpcode({{1.004, 0.01, 0, 0, 0, 0}, {1, 0.03, 0, 0, 0, 0}, {0.996, -0.01, 0, 0, 0, 0}})});
    ASSERT_TRUE(ca->IsWarpModel());
    auto chart = Chart(kW, kH, 3, 9);
    auto out = Corrected(*ca, *chart);
    EXPECT_TRUE(PlaneEqual(*out, *chart, 1));
    EXPECT_FALSE(PlaneEqual(*out, *chart, 0));
    EXPECT_FALSE(PlaneEqual(*out, *chart, 2));
    // Red moves by its ratio to green at the undistorted radius.
    const double r = CCorrectChromaticAberration::InvertWarpRadius(ca->GetSet(1).data(), 0.5);
    EXPECT_NEAR(ca->GetWarpTable(0)[2048],
                CCorrectChromaticAberration::WarpRadialFactor(ca->GetSet(0).data(), r) /
                    CCorrectChromaticAberration::WarpRadialFactor(ca->GetSet(1).data(), r),
                1e-12);
    // The mosaic paths take the same chromatic tables (green sites stay).
    auto mosaic = Chart(kW, kH, 1, 6);
    std::vector<uint16_t> data = Samples(*mosaic);
    ASSERT_TRUE(ca->CorrectBayerInPlace(data.data(), CXRect(0, 0, kW, kH), CXRect(0, 0, kW, kH)));
    EXPECT_NE(data, Samples(*mosaic));
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = (y + 1) & 1; x < kW; x += 2)
            ASSERT_EQ(data[size_t(y) * kW + size_t(x)], mosaic->fData[size_t(y) * kW + size_t(x)]);
}

TEST_F(AberrationResampleTest, RgbVectorLoopsEqualPerBlockCode)
{
    // Noise with black and white pixels that the range clamp bites on; sizes off a multiple
    // of the vectors, even sizes written straight and odd ones through the scratch, areas
    // reaching past the source, barrel and pincushion sets strong enough that patches leave
    // the source and vectors stop there, and the warp model's tables.
    struct sCase {
        int32_t w, h, flags;
        CXRect source, area;
        std::vector<double> red, blue, distortion;
        std::vector<sDngOpcode> opcodes = {};
    };
    const std::vector<double> red = {10, 0.5, 0, 0, 0}, blue = {-8, -0.4, 0, 0, 0}, none = {0, 0, 0, 0, 0};
    const sDngOpcode warp =
        WarpOpcode({{1.004, 0.01, 0, 0, 0, 0}, {1, 0.03, 0, 0, 0, 0}, {0.996, -0.01, 0, 0, 0, 0}});
    const sDngOpcode strongWarp =
        WarpOpcode({{0.98, 0.2, -0.05, 0, 0, 0}, {0.97, 0.15, 0.1, 0, 0, 0}, {1.03, -0.1, 0.2, 0, 0, 0}});
    const sCase cases[] = {
        {kW, kH, 3, CXRect(0, 0, kW, kH), CXRect(0, 0, kW, kH), red, blue, {-6, 0, 1, 0, 0}},
        {203, 77, 3, CXRect(0, 0, 203, 77), CXRect(0, 0, 203, 77), red, blue, {-6, 0, 1, 0, 0}},
        {kW, kH, 1, CXRect(0, 0, kW, kH), CXRect(3, 7, kW - 5, kH - 2), {30, 1, 0.2, 0, 0}, {-25, 0, 0.3, 0, 0},
         {0, 0, 0, 0, 0}},
        {kW, kH, 2, CXRect(0, 0, kW, kH), CXRect(0, 0, kW, kH), red, blue, {-300, 0, 40, 0, 0}},
        {kW, kH, 3, CXRect(0, 0, kW, kH), CXRect(0, 0, kW, kH), red, blue, {250, 0, -30, 0, 0}},
        {kW, kH, 3, CXRect(10, 6, 150, 120), CXRect(-6, -4, 170, 128), red, blue, {-40, 0, 6, 0, 0}},
        {kW, kH, 3, CXRect(0, 0, kW, kH), CXRect(91, 60, 108, 75), red, blue, {-6, 0, 1, 0, 0}},
        {kW, kH, 3, CXRect(0, 0, kW, kH), CXRect(0, 0, kW, kH), none, none, none},
        {kW, kH, 3, CXRect(0, 0, kW, kH), CXRect(0, 0, kW, kH), none, none, none, {warp}},
        {203, 77, 1, CXRect(0, 0, 203, 77), CXRect(0, 0, 203, 77), none, none, none, {warp}},
        {kW, kH, 3, CXRect(0, 0, kW, kH), CXRect(-6, -4, 170, 128), none, none, none, {strongWarp}},
        {kW, kH, 2, CXRect(0, 0, kW, kH), CXRect(0, 0, kW, kH), none, none, none, {strongWarp}},
    };
    std::mt19937 random(5);
    int32_t widths = 0;
    for (int width : {512, 256}) {
        if (LensSimd::VectorWidth(width) != width)
            continue;
        ++widths;
        for (const sCase& c : cases) {
            const std::string name = c.source.ToShortString() + " to " + c.area.ToShortString() + ", flags " +
                                     std::to_string(c.flags) + (c.opcodes.empty() ? "" : ", warp") + ", width " +
                                     std::to_string(width);
            CBufferedImage in(uint32_t(c.source.GetWidth()), uint32_t(c.source.GetHeight()), 3);
            for (size_t i = 0; i < size_t(in.fWidth) * in.fHeight * 3; ++i) {
                const uint32_t v = random() % 70000;
                in.fData[i] = uint16_t(v < 2000 ? 0 : v > 67000 ? 65535 : v - 2000);
            }
            lens_ = LensWith(c.red, c.blue, c.distortion);
            CCorrectChromaticAberration ca(kSensor, lens_.get(), c.flags, 1, c.w, kPitch, c.h, c.opcodes);
            ASSERT_EQ(ca.IsWarpModel(), !c.opcodes.empty()) << name;
            auto run = [&](int vectorWidth) {
                lgtest::ScopedKeys keys{{"LensVectorWidth", vectorWidth}};
                CBufferedImage out(uint32_t(c.area.GetWidth()), uint32_t(c.area.GetHeight()), 3);
                EXPECT_TRUE(ca.CorrectRgbImage(in, c.source, out, c.area)) << name;
                return Samples(out);
            };
            const std::vector<uint16_t> scalar = run(0), vector = run(width);
            ASSERT_EQ(vector.size(), scalar.size()) << name;
            if (c.red != none || !c.opcodes.empty()) {
                EXPECT_NE(scalar, Samples(in)) << name;
            }
            size_t differ = 0, first = scalar.size();
            for (size_t i = 0; i < scalar.size(); ++i) {
                if (vector[i] != scalar[i] && differ++ == 0)
                    first = i;
            }
            EXPECT_EQ(differ, 0u) << name << ", first at sample " << first;
        }
    }
    if (widths == 0)
        GTEST_SKIP() << "no vector loops on this processor";
}

TEST(LensSimdTest, RgbRowTakesWholeVectorsAndLeavesTheRest)
{
    // No displacement: every block is its own samples, written in whole vectors while the
    // patches lie inside the held source and the vector ends before `end`; the other planes
    // and the columns after stay.
    constexpr int32_t width = 70, height = 9;
    std::vector<uint16_t> source(size_t(width) * height * 3);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = uint16_t(i * 7);
    const struct {
        int32_t heldRight, end;
    } limits[] = {{width, width}, {50, width}, {width, 30}};
    for (int vectorWidth : {512, 256}) {
        if (LensSimd::VectorWidth(vectorWidth) != vectorWidth)
            continue;
        const int32_t span = 2 * LensSimd::BlocksPerVector(vectorWidth);
        for (const auto& limit : limits) {
            for (int32_t plane = 0; plane < 3; ++plane) {
                std::vector<uint16_t> out(size_t(width) * 2 * 3, 7);
                LensSimd::sRgbRow row{};
                row.cx = row.cy = 30;
                row.row = 4;
                row.heldRight = limit.heldRight;
                row.heldBottom = height;
                row.source = source.data() + plane;
                row.sourceStride = width * 3;
                row.out = out.data() + plane;
                row.stride = width * 3;
                row.end = limit.end;
                // The first block's patch starts a column left of the source: nothing is done.
                EXPECT_EQ(LensSimd::RgbRow(vectorWidth, row, 0), 0);
                // The last block a vector may hold: its patch inside, its outputs before the end.
                const int32_t last = std::min(limit.heldRight - 4, limit.end - 2);
                const int32_t done = LensSimd::RgbRow(vectorWidth, row, 2);
                EXPECT_EQ(done, 2 + (last - 2 + 2) / span * span) << vectorWidth << " last " << last;
                for (int32_t y = 0; y < 2; ++y) {
                    for (int32_t x = 0; x < width; ++x) {
                        for (int32_t s = 0; s < 3; ++s) {
                            const size_t i = (size_t(y) * width + size_t(x)) * 3 + size_t(s);
                            const bool written = s == plane && x >= 2 && x < done;
                            ASSERT_EQ(out[i], written ? source[i + size_t(4 * width * 3)] : 7)
                                << vectorWidth << " plane " << plane << " at " << x << ", " << y;
                        }
                    }
                }
            }
        }
    }
}
