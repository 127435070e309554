// Halving and doubling of 16-bit grey images and the smoothing passes they use.
#include "processing/tone/clarity/HalfScaleI.h"

#include "ClaritySupport.h"
#include "processing/tone/clarity/Clarity.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

using lgtest::At;
using lgtest::Gray16;
using lgtest::Samples;
using lgtest::ScopedKey;

namespace {

std::unique_ptr<CGenImage> Doubled(const CGenImage& source, void (*up)(const CGenImage&, CGenImage&))
{
    auto dst = Gray16(2 * source.fWidth, 2 * source.fHeight, {12345});
    up(source, *dst);
    return dst;
}

TEST(HalfScaleI, SizesAndMethodsByParity)
{
    const CClarity clarity(0, nullptr);
    const struct {
        int32_t w, h;
    } sizes[] = {{1, 1}, {2, 2}, {4, 4}, {5, 4}, {4, 5}, {5, 5}, {1, 7}, {7, 1}, {13, 11}, {12, 22}, {23, 40}};
    for (const auto& s : sizes) {
        auto image = Gray16(s.w, s.h, lgtest::RandomSamples(size_t(s.w * s.h), 3));
        for (auto* halve : {&DownscaleI, &DownscaleGaussI}) {
            auto half = halve(clarity, *image);
            ASSERT_NE(half, nullptr);
            EXPECT_EQ(half->fWidth, (s.w + 1) / 2) << s.w << "x" << s.h;
            EXPECT_EQ(half->fHeight, (s.h + 1) / 2) << s.w << "x" << s.h;
        }
    }
    // 1 x 1 keeps its value; 2 x 2 averages rows, then the two results.
    auto one = Gray16(1, 1, {4321});
    EXPECT_EQ(At(*DownscaleI(clarity, *one), 0, 0), 4321);
    const uint16_t a = 1001, b = 3000, c = 65535, d = 6;
    auto four = Gray16(2, 2, {a, b, c, d});
    EXPECT_EQ(At(*DownscaleI(clarity, *four), 0, 0), (((a + b) >> 1) + ((c + d) >> 1)) >> 1);
    // The built-in weights sum to 65534: a flat 1000 loses 1 per pass.
    auto flat = Gray16(8, 6, {1000});
    EXPECT_EQ(Samples(*DownscaleGaussI(clarity, *flat)), std::vector<uint16_t>(12, 998));
}

TEST(HalfScaleI, OddMethodsPickAndAverage)
{
    const CClarity clarity(0, nullptr);
    // Below 11 samples the 1-2-1 passes do nothing, so the picks show plainly.
    const std::vector<uint16_t> v = lgtest::RandomSamples(20, 9);
    auto wide = Gray16(5, 4, v);  // odd width: columns picked, rows averaged
    auto half = DownscaleI(clarity, *wide);
    ASSERT_EQ(half->fWidth, 3);
    ASSERT_EQ(half->fHeight, 2);
    for (int32_t i = 0; i < 2; ++i)
        for (int32_t j = 0; j < 3; ++j)
            EXPECT_EQ(At(*half, j, i), (At(*wide, 2 * j, 2 * i) + At(*wide, 2 * j, 2 * i + 1)) >> 1);
    auto tall = Gray16(4, 5, v);  // odd height: rows picked, columns averaged
    half = DownscaleI(clarity, *tall);
    ASSERT_EQ(half->fWidth, 2);
    ASSERT_EQ(half->fHeight, 3);
    for (int32_t i = 0; i < 3; ++i)
        for (int32_t j = 0; j < 2; ++j)
            EXPECT_EQ(At(*half, j, i), (At(*tall, 2 * j, 2 * i) + At(*tall, 2 * j + 1, 2 * i)) >> 1);
    auto odd = Gray16(5, 3, lgtest::RandomSamples(15, 4));
    half = DownscaleI(clarity, *odd);
    for (int32_t i = 0; i < 2; ++i)
        for (int32_t j = 0; j < 3; ++j)
            EXPECT_EQ(At(*half, j, i), At(*odd, 2 * j, 2 * i));
    // The wrong parity is refused, not read past.
    EXPECT_EQ(DownscaleOddWidthI(*tall), nullptr);
    EXPECT_EQ(DownscaleOddHeightI(*wide), nullptr);
    // A flat image stays flat through every odd method, smoothing included.
    for (auto [w, h] : {std::pair{13, 12}, {12, 13}, {13, 13}}) {
        auto flat = Gray16(w, h, {777});
        EXPECT_EQ(Samples(*DownscaleI(clarity, *flat)),
                  std::vector<uint16_t>(size_t((w + 1) / 2 * ((h + 1) / 2)), 777));
    }
}

TEST(HalfScaleI, GaussianWeightsFromTheKey)
{
    const CClarity clarity(0, nullptr);
    auto image = Gray16(16, 12, lgtest::RandomSamples(16 * 12, 5));
    const std::vector<uint16_t> builtIn = Samples(*DownscaleGaussI(clarity, *image));
    ScopedKey gaussian("clGaussian", 1.5);
    // The built-in weights are those of sigma 1.5.
    EXPECT_EQ(Samples(*DownscaleGaussI(CClarity(0, nullptr), *image)), builtIn);
    CClarity narrow(0, nullptr);
    narrow.fGaussian = 0.6f;
    EXPECT_NE(Samples(*DownscaleGaussI(narrow, *image)), builtIn);
}

TEST(HalfScaleI, GaussianDoubling)
{
    for (auto [w, h] : {std::pair{1, 1}, {1, 5}, {5, 1}, {2, 2}, {7, 4}}) {
        auto flat = Gray16(w, h, {40000});
        auto up = Doubled(*flat, &UpscaleGauss2x);
        EXPECT_EQ(Samples(*up), std::vector<uint16_t>(size_t(4 * w * h), 40000)) << w << "x" << h;
        EXPECT_EQ(Samples(*Doubled(*flat, &UpscaleEE)), Samples(*up));
    }
    // A step: the doubled edge samples against the weights 11030, 17203, 4535.
    auto step = Gray16(3, 1, {0, 32768, 0});
    auto up = Doubled(*step, &UpscaleGauss2x);
    EXPECT_EQ(At(*up, 0, 0), (4535u * 32768) >> 15);
    EXPECT_EQ(At(*up, 1, 0), (11030u * 32768) >> 15);
    EXPECT_EQ(At(*up, 2, 0), (17203u * 32768) >> 15);
    EXPECT_EQ(At(*up, 3, 0), (17203u * 32768) >> 15);
    EXPECT_EQ(At(*up, 0, 1), At(*up, 0, 0));  // one row doubles into two equal ones
    {
        ScopedKey sigma("clUpGauss", 1.5);
        EXPECT_EQ(Samples(*Doubled(*step, &UpscaleGauss2x)), Samples(*up));
    }
    // Weights of sigma 2.1 round to a sum of 32769: the brightest samples clamp, never wrap.
    ScopedKey sigma("clUpGauss", 2.1);
    auto white = Gray16(6, 5, {65535});
    EXPECT_EQ(Samples(*Doubled(*white, &UpscaleGauss2x)), std::vector<uint16_t>(120, 65535));
}

// The halving and the doubling by their definitions (separable passes over the edge-repeated
// rows and columns, each pass truncated), on sizes around the eight-sample vector steps and on
// samples that reach both ends of the range.
TEST(HalfScaleI, GaussianHalvingAndDoublingByDefinition)
{
    const CClarity clarity(0, nullptr);
    auto repeated = [](const std::vector<uint32_t>& v, int64_t i) {
        return v[size_t(std::clamp<int64_t>(i, 0, int64_t(v.size()) - 1))];
    };
    // 4-tap halving of an even-padded line: weights a, b, b, a around 2x - 1 ... 2x + 2.
    auto halve = [&](std::vector<uint32_t> v) {
        if (v.size() % 2)
            v.push_back(v.back());
        std::vector<uint32_t> out(v.size() / 2);
        for (int64_t x = 0; x < int64_t(out.size()); ++x)
            out[size_t(x)] = (12801u * (repeated(v, 2 * x - 1) + repeated(v, 2 * x + 2)) +
                              19966u * (repeated(v, 2 * x) + repeated(v, 2 * x + 1))) >>
                             16;
        return out;
    };
    // Doubling: even outputs e, c, d around m, odd ones d, c, e; clamped at 65535.
    auto twice = [&](const std::vector<uint32_t>& v) {
        std::vector<uint32_t> out(2 * v.size());
        for (int64_t m = 0; m < int64_t(v.size()); ++m) {
            const uint32_t l = repeated(v, m - 1), c = repeated(v, m), r = repeated(v, m + 1);
            out[size_t(2 * m)] = std::min((11030u * l + 17203u * c + 4535u * r) >> 15, 65535u);
            out[size_t(2 * m + 1)] = std::min((4535u * l + 17203u * c + 11030u * r) >> 15, 65535u);
        }
        return out;
    };
    // A separable pass over rows, then columns.
    auto separable = [](const std::vector<std::vector<uint32_t>>& rows, auto pass) {
        std::vector<std::vector<uint32_t>> h;
        for (const auto& r : rows)
            h.push_back(pass(r));
        std::vector<std::vector<uint32_t>> out;
        for (size_t x = 0; x < h[0].size(); ++x) {
            std::vector<uint32_t> column;
            for (const auto& r : h)
                column.push_back(r[x]);
            const std::vector<uint32_t> c = pass(column);
            out.resize(c.size());
            for (size_t y = 0; y < c.size(); ++y)
                out[y].push_back(c[y]);
        }
        return out;
    };
    for (int32_t w : {3, 7, 8, 9, 15, 16, 17, 18, 19, 31, 33, 40}) {
        for (int32_t h : {3, 8, 17, 20}) {
            std::vector<uint16_t> v = lgtest::RandomSamples(size_t(w * h), uint32_t(w * 100 + h));
            v[0] = 65535;
            v[v.size() / 2] = 0;
            for (size_t i = 3; i < v.size(); i += 7)
                v[i] = i % 2 ? 65535 : 0;
            auto image = Gray16(w, h, v);
            std::vector<std::vector<uint32_t>> rows(static_cast<size_t>(h));
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x)
                    rows[size_t(y)].push_back(At(*image, x, y));

            const auto expectedHalf = separable(rows, halve);
            const auto half = DownscaleGaussI(clarity, *image);
            ASSERT_NE(half, nullptr);
            for (int32_t y = 0; y < half->fHeight; ++y)
                for (int32_t x = 0; x < half->fWidth; ++x)
                    ASSERT_EQ(At(*half, x, y), expectedHalf[size_t(y)][size_t(x)]) << w << "x" << h << " " << x << ","
                                                                                 << y;
            const auto expectedDouble = separable(rows, twice);
            const auto up = Doubled(*image, &UpscaleGauss2x);
            for (int32_t y = 0; y < up->fHeight; ++y)
                for (int32_t x = 0; x < up->fWidth; ++x)
                    ASSERT_EQ(At(*up, x, y), expectedDouble[size_t(y)][size_t(x)]) << w << "x" << h << " " << x << ","
                                                                                  << y;
        }
    }
}

TEST(HalfScaleI, BilinearDoublingByTheKey)
{
    auto image = Gray16(2, 2, {0, 160, 320, 480});
    const std::vector<uint16_t> gauss = Samples(*Doubled(*image, &UpscaleGauss2x));
    {
        ScopedKey method("UpscaleMethod", 0);
        EXPECT_EQ(Samples(*Doubled(*image, &UpscaleEE)), gauss);
    }
    ScopedKey method("UpscaleMethod", 3);
    auto up = Doubled(*image, &UpscaleEE);
    // Corners copy the input corners; edges interpolate 3:1; the centre 9:3:3:1.
    const std::vector<uint16_t> expected = {
        0,   40,  120, 160,  //
        80,  120, 200, 240,  //
        240, 280, 360, 400,  //
        320, 360, 440, 480,
    };
    EXPECT_EQ(Samples(*up), expected);
    auto flat = Gray16(1, 1, {99});
    EXPECT_EQ(Samples(*Doubled(*flat, &UpscaleEE)), std::vector<uint16_t>(4, 99));
    // Method 1 smooths first: an impulse in a wide row spreads before it is doubled.
    std::vector<uint16_t> impulse(12, 0);
    impulse[6] = 4000;
    auto row = Gray16(12, 1, impulse);
    const std::vector<uint16_t> plain = Samples(*Doubled(*row, &UpscaleEE));
    ScopedKey smoothed("UpscaleMethod", 1);
    EXPECT_NE(Samples(*Doubled(*row, &UpscaleEE)), plain);
}

TEST(HalfScaleI, SmoothingPasses)
{
    std::vector<uint16_t> impulse(11, 0);
    impulse[5] = 4000;
    auto row = Gray16(11, 1, impulse);
    SmoothRows121(*row);
    std::vector<uint16_t> expected(11, 0);
    expected[4] = 1000, expected[5] = 2000, expected[6] = 1000;
    EXPECT_EQ(Samples(*row), expected);
    auto narrow = Gray16(10, 1, std::vector<uint16_t>(impulse.begin(), impulse.end() - 1));
    SmoothRows121(*narrow);
    EXPECT_EQ(Samples(*narrow), std::vector<uint16_t>(impulse.begin(), impulse.end() - 1));
    auto column = Gray16(1, 11, impulse);
    SmoothColumns121(*column);
    EXPECT_EQ(Samples(*column), expected);
    // Edges average with their one neighbour.
    auto ramp = Gray16(11, 1, {100, 300, 0, 0, 0, 0, 0, 0, 0, 500, 901});
    SmoothRows121(*ramp);
    EXPECT_EQ(At(*ramp, 0, 0), 200);
    EXPECT_EQ(At(*ramp, 10, 0), 700);

    auto three = Gray16(3, 1, {1000, 2000, 4000});
    SmoothRows15(*three);
    EXPECT_EQ(Samples(*three), (std::vector<uint16_t>{1150, 2150, 3700}));
    auto one = Gray16(1, 3, {1000, 2000, 4000});
    SmoothRows15(*one);  // a single sample has no neighbour: left alone
    EXPECT_EQ(Samples(*one), (std::vector<uint16_t>{1000, 2000, 4000}));
    SmoothColumns15(*one);
    EXPECT_EQ(Samples(*one), (std::vector<uint16_t>{1150, 2150, 3700}));
}

TEST(HalfScaleI, BadInputIsRefused)
{
    const CClarity clarity(0, nullptr);
    CGenImage empty(0, 0, 1, 1, CGenImage::kZeroed, nullptr);
    EXPECT_EQ(DownscaleI(clarity, empty), nullptr);
    EXPECT_EQ(DownscaleGaussI(clarity, empty), nullptr);
    EXPECT_TRUE(lgtest::LogContains("DownscaleI() needs a single-channel 16-bit image (0x0"));
    CGenImage rgb(4, 4, 3, 1, CGenImage::kZeroed, nullptr);
    EXPECT_EQ(DownscaleI(clarity, rgb), nullptr);
    // A destination of the wrong size is left as it was.
    auto source = Gray16(3, 3, {5});
    auto dst = Gray16(5, 6, {1});
    UpscaleEE(*source, *dst);
    EXPECT_EQ(Samples(*dst), std::vector<uint16_t>(30, 1));
    EXPECT_TRUE(lgtest::LogContains("UpscaleEE() destination 5x6 is not twice the source 3x3"));
}

}  // namespace
