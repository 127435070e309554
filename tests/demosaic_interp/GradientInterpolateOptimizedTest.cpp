// The optimised gradient interpolator in its scalar form: the per-pixel rules of the green
// ratios and directions, the passes' row ranges and stores, the refinement and edge-weight
// cases, and whole scenes against the scalar interpolator and the truth.

#include "core/foundation/PlatformUtilities.h"
#include "processing/demosaic_interp/GradientInterpolateOptimized.h"
#include "processing/demosaic_interp/GradientInterpolateSSE2.h"
#include "processing/demosaic_interp/GradientKernelsPrivate.h"

#include "demosaic_dcb/DcbScene.h"
#include "demosaic_interp/InterpTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

namespace {

using namespace gradientkernels;

TEST(GradientInterpolateOptimized, GreenRatioRules)
{
    const float fallback = 0.75f;
    const struct {
        const char* name;
        float c, p, q, a, b, dark, expected;
    } cases[] = {
        // Flat: the three ratio estimates count equally, 3 / (0.5 + 0.5 + 0.5).
        {"flat", 100, 100, 100, 50, 50, 10, 2.0f},
        // 2c = 8 is below the dark level 10: the row ratio.
        {"dark centre", 4, 100, 100, 50, 50, 10, fallback},
        // c = 0 counts as 1 against the dark level.
        {"zero centre", 0, 100, 100, 50, 50, 1, fallback},
        {"dark neighbour", 100, 9, 100, 50, 50, 10, fallback},
        // S > 0.05: each estimate weighted by the other two differences.
        {"edge", 1000, 1000, 2000, 400, 600, 1, 1.0666667f / 0.46f},
        // No other colour: every ratio estimate is 0, the quotient is taken as 0.
        {"no colour", 1000, 1000, 1000, 0, 0, 1, 0.0f},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(GreenRatioAt(c.c, c.p, c.q, c.a, c.b, c.dark, fallback), c.expected, 1e-5f) << c.name;
}

TEST(GradientInterpolateOptimized, DirectionWordsWithoutAChoice)
{
    sSums zero{};
    // All sums zero: every direction is below the floors.
    EXPECT_EQ(ChosenBits(zero, 50, 400), 0xFFu);
    // A green site whose set-A sums pass while set B never does (the product 3 x 16383 wraps,
    // the floor 400 stays the threshold, 32767 is above it): the set-A bits, all eight.
    sSums s{};
    for (int d = 0; d < 8; ++d)
        s.b[d] = 32767;
    EXPECT_EQ(ChosenBits(s, 50, 400), 0u);
    EXPECT_EQ(GreenSiteWord(s, 0, 50), 0x08FF);
    // Set A above its threshold too: still all eight.
    for (int d = 0; d < 8; ++d)
        s.a[d] = 32767;
    EXPECT_EQ(GreenSiteWord(s, 0, 50), 0x08FF);

    // A red site: with every direction or none, the mean of all eight estimates.
    sSiteInput in;
    in.v = 1000;
    for (int d = 0; d < 4; ++d)
        in.cardinal[d] = 1.0f + 0.1f * float(d);
    in.own = 1;
    for (int d = 0; d < 4; ++d) {
        in.diagonal[d] = 1;
        in.twoAway[d] = 1;
        in.values[d] = 1000;
    }
    const float mean = (1000 + 1100 + 1200 + 1300 + 4 * 1000) / 8.0f;
    for (uint32_t bits : {0xFFu, 0u}) {
        uint16_t word = 0;
        in.bits = bits;
        EXPECT_FLOAT_EQ(GreenAtSite(in, word), mean) << bits;
        EXPECT_EQ(word, bits == 0 ? 0x08FF : 0x08FF) << bits;
    }
    // Three directions: their mean, their bits and count.
    uint16_t word = 0;
    in.bits = 0x07;
    EXPECT_FLOAT_EQ(GreenAtSite(in, word), (1000 + 1100 + 1200) / 3.0f);
    EXPECT_EQ(word, 0x0307);
}

TEST(GradientInterpolateOptimized, SingleDirectionCase)
{
    // N, E, S, W and NE chosen; the axis sums the smallest; vertical ratios both below the
    // horizontal ones; a spread of estimates above 0.2565: the axis estimate closest to v.
    sSiteInput in;
    in.v = 1000;
    in.bits = 0x1F;
    const float ratios[4] = {0.9f, 1.6f, 0.95f, 1.5f};  // N, E, S, W
    for (int d = 0; d < 4; ++d)
        in.cardinal[d] = ratios[d];
    in.own = 1;
    for (int d = 0; d < 4; ++d) {
        in.diagonal[d] = 1;
        in.twoAway[d] = 1;
        in.values[d] = 1000;
    }
    const int32_t a[8] = {20, 22, 21, 23, 30, 40, 40, 40};
    for (int d = 0; d < 8; ++d)
        in.a[d] = a[d];
    uint16_t word = 0;
    EXPECT_FLOAT_EQ(GreenAtSite(in, word), 950.0f);  // S, the closest to 1000
    EXPECT_EQ(word, 0x0104);
    // E and W equally close: red rows examine E first, blue rows W, and the earlier stays.
    in.cardinal[0] = 0.3f;
    in.cardinal[2] = 0.3f;
    in.cardinal[1] = 1.5f;
    in.cardinal[3] = 1.5f;
    EXPECT_FLOAT_EQ(GreenAtSite(in, word), 1500.0f);
    EXPECT_EQ(word, 0x0102);
    in.redRow = false;
    EXPECT_FLOAT_EQ(GreenAtSite(in, word), 1500.0f);
    EXPECT_EQ(word, 0x0108);
    // The smallest sum on a diagonal: the mean of the chosen estimates instead.
    in.a[4] = 5;
    EXPECT_EQ((GreenAtSite(in, word), word), 0x051F);
}

// A tile of the scalar-float interpolator on a constant mosaic.
struct sFlat {
    explicit sFlat(int32_t n, uint16_t value = 1000)
        : size(n), mosaic(size_t(n) * n, value), g(n, n, 0, 0)
    {
    }
    int32_t size;
    std::vector<uint16_t> mosaic;
    CGradientInterpolateFloat g;
};

TEST(GradientInterpolateOptimized, FlatGreyEverywhere)
{
    // Luminance 1000 in every written row; the pair estimates' + 1 in their denominators
    // (10^3 x 2000 / 2001, twice at the green sites: 999) moves the colour differences by a
    // few units only (at most 32767 / 3999 = 8.2).
    sFlat t(64);
    ASSERT_TRUE(t.g.IsValid());
    t.g.Interpolate(t.mosaic.data(), 64, 64);
    const uint16_t* lum = t.g.GetLuminance();
    const int16_t* cr = t.g.GetChromaRed();
    const int16_t* cb = t.g.GetChromaBlue();
    int32_t wrong = 0;
    for (int32_t y = 12; y < 52; ++y)
        for (int32_t x = 8; x < 56; ++x) {
            const size_t i = size_t(y * 64 + x);
            const bool bad = lum[i] != 1000 || std::abs(cr[i]) > 8 || std::abs(cb[i]) > 8 ||
                             t.g.fDirections[i] != 0x08FF;
            if (bad && wrong++ < 5)
                ADD_FAILURE() << x << "," << y << ": " << lum[i] << " " << cr[i] << " " << cb[i] << " "
                              << t.g.fDirections[i];
        }
    EXPECT_EQ(wrong, 0);
}

TEST(GradientInterpolateOptimized, FinishingAFlatRow)
{
    // R, G and B all 1000: R + 2G + B + 1 = 4001 at the red sites, luminance 1000.25; the
    // green sites take 10^6 x 2000 / 2001 for red and blue.
    const int32_t n = 32, row = 16;
    CGradientInterpolateFloat g(n, n, 0, 0);
    for (float* p : {g.fMosaicF.get(), g.fRedF.get(), g.fGreenF.get(), g.fBlueF.get()})
        std::fill_n(p, n * n, 1000.0f);
    std::fill_n(g.fDirections.get(), n * n, uint16_t(0x08FF));
    // The plane comes with any contents: a mark shows the columns the row leaves.
    std::fill_n(g.fLumF.get(), n * n, -1.0f);
    g.FinishRedRow(row, n);
    const float other = 1000.0f * 2000 / 2001;
    for (int32_t x = 8; x <= n - 9; ++x) {
        const size_t i = size_t(row * n + x);
        if ((x & 1) == 0) {
            EXPECT_EQ(g.fLumF[i], 1000.25f) << x;
            EXPECT_EQ(g.fChromaRF[i], 0.0f) << x;
        } else {
            EXPECT_NEAR(g.fRedF[i], other, 1e-3f) << x;
            EXPECT_NEAR(g.fLumF[i], (2 * other + 2001) / 4, 1e-3f) << x;
        }
    }
    EXPECT_EQ(g.fLumF[size_t(row * n + 7)], -1.0f);
    EXPECT_EQ(g.fLumF[size_t(row * n + n - 8)], -1.0f);
}

TEST(GradientInterpolateOptimized, RowsWrittenByTheOutput)
{
    const struct {
        bool unrefined;
        int32_t first, last;
    } cases[] = {{false, 12, 51}, {true, 8, 55}};
    for (const auto& c : cases) {
        sFlat t(64);
        t.g.fUnrefined = c.unrefined;
        uint16_t* lum = c.unrefined ? t.g.fPassLum.get() : t.g.fLuminance.get();
        std::fill_n(lum, 64 * 64, uint16_t(7));
        t.g.Interpolate(t.mosaic.data(), 64, 64);
        ASSERT_EQ(t.g.GetLuminance(), lum);
        for (int32_t y = 0; y < 64; ++y) {
            const bool written = y >= c.first && y <= c.last;
            EXPECT_EQ(lum[size_t(y * 64 + 32)], written ? 1000 : 7) << "row " << y << " unrefined " << c.unrefined;
        }
    }
}

TEST(GradientInterpolateOptimized, OutputStoresSaturate)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float in;
        uint16_t lum;
        int16_t difference;
    } cases[] = {
        {65535.25f, 65534, 32767}, {3.0f, 2, 3},       {2.5f, 2, 2},         {1.4f, 0, 1},
        {-0.5f, 0, 0},             {-7.6f, 0, -8},     {40000.0f, 40000, 32767}, {-40000.0f, 0, -32768},
        {1e12f, 65534, 32767},     {-1e12f, 0, -32768}, {nan, 0, 0},
    };
    // Each value alone, and all in one row (sixteen at a time where wide, eight at a time,
    // then one by one), the values in different lanes along the row.
    const size_t n = std::size(cases), length = 4 * n;
    std::vector<float> in(length);
    for (size_t i = 0; i < length; ++i)
        in[i] = cases[i % n].in;
    for (bool wide : {false, true}) {
        if (wide && !ProcessorHasAvx2())
            continue;
        std::vector<uint16_t> l(length, 1);
        std::vector<int16_t> r(length, 1), b(length, 1);
        CGradientInterpolateOptimized::StoreOutputRow(in.data(), in.data(), in.data(), l.data(), r.data(), b.data(),
                                                      int32_t(length), wide);
        for (size_t i = 0; i < length; ++i) {
            const auto& c = cases[i % n];
            EXPECT_EQ(l[i], c.lum) << c.in << " at " << i << (wide ? " wide" : "");
            EXPECT_EQ(r[i], c.difference) << c.in << " at " << i << (wide ? " wide" : "");
            EXPECT_EQ(b[i], c.difference) << c.in << " at " << i << (wide ? " wide" : "");
        }
    }
    for (const auto& c : cases) {
        uint16_t l1 = 1;
        int16_t r1 = 1, b1 = 1;
        CGradientInterpolateOptimized::StoreOutputRow(&c.in, &c.in, &c.in, &l1, &r1, &b1, 1);
        EXPECT_EQ(l1, c.lum) << c.in;
        EXPECT_EQ(r1, c.difference) << c.in;
    }
}

TEST(GradientInterpolateOptimized, DarkRedRowsFallBackToRowRatioOne)
{
    // Red rows all 0, blue rows 1000: the red rows' row ratio is 0 / 0, taken as 1, and the
    // horizontal ratios of those rows fall back to it (their greens lie below the dark level).
    sFlat t(64);
    for (int32_t y = 0; y < 64; y += 2)
        std::fill_n(t.mosaic.begin() + y * 64, 64, uint16_t(0));
    t.g.Interpolate(t.mosaic.data(), 64, 64);
    // (Rows 0 to 7 of the plane are the luminance clamp's scratch rows.)
    for (int32_t i = 8; i < 60; i += 2)
        for (int32_t k = 2; k < 30; ++k)
            EXPECT_EQ(t.g.fRatioH[size_t(i * 64 + k)], 1.0f) << i << "," << k;
}

TEST(GradientInterpolateOptimized, RowRatiosAgainstTheirSums)
{
    // The row ratios against their weighted sums in 64-bit integers, over the rounded widths
    // the passes take (the shortest through the plain loop, then vector steps with and
    // without a rest) and a few others, on rows with saturated and zero runs (a red or blue
    // sum of 0 gives 1) and with samples on either side of the row, which the windows of the
    // end pairs reach.
    auto reference = [](const uint16_t* red, const uint16_t* blue, int32_t w, float* rowR, float* rowB) {
        for (int32_t m = 0; m < w / 2; ++m) {
            const int32_t X = std::min(std::max(2 * m, 4), w - 6);
            int64_t gr = 0, r = 0, gb = 0, b = 0;
            for (int32_t t = -4; t <= 4; ++t) {
                const int64_t wt = 5 - std::abs(t);
                gr += wt * red[X + 1 + 2 * t];
                r += wt * red[X + 2 * t];
                gb += wt * blue[X + 2 * t];
                b += wt * blue[X + 1 + 2 * t];
            }
            rowR[m] = r == 0 ? 1.0f : float(gr) / float(r);
            rowB[m] = b == 0 ? 1.0f : float(gb) / float(b);
        }
    };
    for (int32_t w : {8, 16, 18, 24, 32, 40, 64, 72, 528})
        for (uint32_t seed : {1u, 2u, 3u}) {
            std::mt19937 rng(seed * 1000 + uint32_t(w));
            // Two rows with eight samples of their own either side.
            const int32_t stride = w + 16;
            std::vector<uint16_t> rows(size_t(2 * stride));
            for (uint16_t& v : rows)
                v = uint16_t(rng() % 4 == 0 ? 65535 : rng());
            const int32_t run = int32_t(rng() % uint32_t(w));
            for (int32_t k = 0; k < 20; ++k) {
                rows[size_t(8 + (run + k) % w)] = 0;
                rows[size_t(stride + 8 + (run + 2 * k) % w)] = 0;
            }
            const uint16_t* red = rows.data() + 8;
            const uint16_t* blue = red + stride;
            std::vector<float> want(static_cast<size_t>(w)), got(static_cast<size_t>(w), -1.0f);
            std::vector<float> scratch(CGradientInterpolateOptimized::RowRatioScratch(w));
            reference(red, blue, w, want.data(), want.data() + w / 2);
            CGradientInterpolateOptimized::RowRatios(red, blue, w, got.data(), got.data() + w / 2, scratch.data());
            EXPECT_EQ(std::memcmp(want.data(), got.data(), want.size() * sizeof(float)), 0)
                << "width " << w << " seed " << seed;
        }
}

TEST(GradientInterpolateOptimized, RefinementAlongTheChosenPair)
{
    // Flat luminance and red difference 100; one right neighbour's filtered red difference
    // 300. N and S (0x0205) both take the horizontal pair; N and E (0x0203) mix it with the
    // vertical one.
    const int32_t n = 32, x = 16, y = 16;
    auto run = [&](uint16_t word, float& r, float& edge) {
        CGradientInterpolateFloat g(n, n, 0, 0);
        const size_t count = size_t(n) * n;
        std::fill_n(g.fLumF.get(), count, 1000.0f);
        std::fill_n(g.fLumFiltF.get(), count, 1000.0f);
        std::fill_n(g.fChromaRF.get(), count, 100.0f);
        std::fill_n(g.fChromaRFiltF.get(), count, 100.0f);
        // No blue difference (the planes start with any contents).
        std::fill_n(g.fChromaBF.get(), count, 0.0f);
        std::fill_n(g.fChromaBFiltF.get(), count, 0.0f);
        g.fChromaRFiltF[size_t(y * n + x + 1)] = 300.0f;
        g.fDirections[size_t(y * n + x)] = word;
        g.RefineChroma(y, x, 1);
        r = g.fChromaRF[size_t(y * n + x)];
        edge = g.fEdgeWeightF[size_t(y * n + x)];
    };
    const float Y = 1001;
    const float tFlat = 2 * 1.0f / (1000 + Y);  // every pair: y = 1000
    const float e1 = 2, e2 = 202;
    const float rH = 100 * (1 - tFlat) + (300 * e1 + 100 * e2) / (e1 + e2) * tFlat;
    const float w = 1 - 1000 * tFlat / 16384;
    float r = 0, edge = 0;
    run(0x0205, r, edge);
    EXPECT_NEAR(r, rH * w, 1e-3f);
    EXPECT_NEAR(edge, tFlat * 16384, 1e-2f);
    run(0x0203, r, edge);
    EXPECT_NEAR(r, (rH + 100) * 0.5f * w, 1e-3f);
}

TEST(GradientInterpolateOptimized, EdgeWeightsOfADiagonalPair)
{
    // Luminance 0 (so its smoothing is 0) and a colour change at the pixel: a diagonal pair
    // alone (672 SE-NW, 592 NE-SW) counts it and keeps the weight, SE-NW with N (929) does not
    // and clears it.
    const int32_t n = 64, x = 32, y = 32;
    const struct {
        uint16_t word;
        float weight;
    } cases[] = {{672, 5.0f}, {592, 5.0f}, {929, 0.0f}};
    for (const auto& c : cases) {
        CGradientInterpolateFloat g(n, n, 0, 0);
        const size_t count = size_t(n) * n;
        std::fill_n(g.fEdgeWeightF.get(), count, 5.0f);
        std::fill_n(g.fDirections.get(), count, uint16_t(0x08FF));
        g.fChromaRF[size_t(y * n + x)] = 10.0f;
        g.fDirections[size_t(y * n + x)] = c.word;
        g.fColorFilter = 10;
        g.AttenuateEdgeWeights(n, n);
        EXPECT_EQ(g.fEdgeWeightF[size_t(y * n + x)], c.weight) << c.word;
    }
}

TEST(GradientInterpolateOptimized, ExtraSmoothingFromStrength31)
{
    // Edge weights 0: the weighted blend leaves the differences as they are, so only the
    // extra second-order pass of strengths 31 and above changes them, more with entry 14
    // (strength 100, capped at 40) than with entry 5 (strength 31).
    const int32_t n = 96;
    auto roughness = [&](int32_t strength, bool& unchanged) {
        CGradientInterpolateFloat g(n, n, 0, 0);
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> d(-3000.0f, 3000.0f);
        std::vector<float> before(size_t(n) * n);
        for (size_t i = 0; i < before.size(); ++i) {
            before[i] = d(rng);
            g.fChromaRF[i] = before[i];
            g.fChromaBF[i] = -before[i];
        }
        g.fColorFilter = strength;
        g.SmoothColorDifferences(n, n);
        double sum = 0;
        unchanged = true;
        for (int32_t y = 20; y < n - 20; ++y)
            for (int32_t x = 20; x < n - 20; ++x) {
                const size_t i = size_t(y * n + x);
                sum += std::fabs(g.fChromaRF[i] - g.fChromaRF[i + 1]);
                unchanged = unchanged && g.fChromaRF[i] == before[i];
            }
        return sum;
    };
    bool same30 = false, same31 = true, same100 = true;
    const double r30 = roughness(30, same30), r31 = roughness(31, same31), r100 = roughness(100, same100);
    EXPECT_TRUE(same30);
    EXPECT_FALSE(same31);
    EXPECT_FALSE(same100);
    EXPECT_LT(r31, r30 * 0.9);
    EXPECT_LT(r100, r31);
}

// The scene through one interpolator as a single tile, converted the dispatcher's way.
std::vector<uint16_t> OneTile(CBaseInterpolate& g, const dcbscene::CScene& scene, int32_t w, int32_t h,
                              int16_t colorFilter)
{
    std::vector<uint16_t> mosaic = scene.Mosaic();
    for (auto& v : mosaic)
        v = std::max<uint16_t>(v, 1);
    if (colorFilter >= 2)
        g.SetColorFilter(colorFilter);
    g.Interpolate(mosaic.data(), w, h);
    std::vector<uint16_t> rgb(size_t(w) * h * 3, 0);
    const int32_t m = g.GetMargin();
    for (int32_t y = m; y < h - m; ++y) {
        const int64_t at = int64_t(y) * w + m;
        GGDirConvertRow(g.GetLuminance() + at, g.GetChromaRed() + at, g.GetChromaBlue() + at,
                        rgb.data() + at * 3, w - 2 * m, 1.0);
    }
    return rgb;
}

TEST(GradientInterpolateOptimized, SceneAgainstTheScalarInterpolator)
{
    const int32_t w = 512, h = 320;
    const dcbscene::CScene scene(w, h);
    const dcbscene::sRect inner = {60, 60, w - 60, h - 60};
    for (int16_t cf : {int16_t(0), int16_t(20), int16_t(35)}) {
        CGradientInterpolate scalar(w, h, 0, 0);
        CGradientInterpolateFloat optimised(w, h, 0, 0);
        const double a = dcbscene::Psnr(OneTile(scalar, scene, w, h, cf), scene.Rgb(), w, inner);
        const double b = dcbscene::Psnr(OneTile(optimised, scene, w, h, cf), scene.Rgb(), w, inner);
        std::printf("colour filter %d: scalar %.2f dB, optimised %.2f dB\n", int(cf), a, b);
        EXPECT_GE(b, a - 0.3) << cf;
    }
}

// The float planes are handed out uncleared (a thread's kept blocks hold the last tile's
// planes): whatever they hold, the valid output (inside the margin) is the same as from
// zero-filled planes. Garbage of several kinds (not-a-number,
// huge values, random bits, values of the sizes the planes hold) in every such plane, for full
// and smaller tiles, each colour filter mode and every class, over two scenes.
TEST(GradientInterpolateOptimized, OutputsDoNotDependOnThePlanesStartingContents)
{
    using Make = std::function<std::unique_ptr<CGradientInterpolateOptimized>(int32_t, int32_t)>;
    struct sClass {
        const char* name;
        Make make;
    };
    std::vector<sClass> classes = {
        {"float", [](int32_t w, int32_t h) { return std::make_unique<CGradientInterpolateFloat>(w, h, 20, 0); }}};
    if (CGradientInterpolateSSE2::HasVectorKernels())
        for (bool wide : {false, true})
            if (!wide || CGradientInterpolateSSE2::HasAvx2Kernels())
                classes.push_back({wide ? "avx2" : "sse4.1", [wide](int32_t w, int32_t h) {
                                       auto g = std::make_unique<CGradientInterpolateSSE2>(w, h, 20, 0);
                                       g->fWideKernels = wide;
                                       return g;
                                   }});
    const int32_t W = 160, H = 128;
    const dcbscene::CScene scene(W, H);
    // The whole small scene, and a crop of the zone plate's fine rings from the scene drawn at
    // 6144 x 4096, whose colour-filter decisions read the chroma planes' margins.
    std::vector<uint16_t> crop(size_t(W) * H);
    {
        const dcbscene::CScene large(6144, 4096, false);
        for (int32_t y = 0; y < H; ++y)
            for (int32_t x = 0; x < W; ++x) {
                uint16_t rgb[3];
                large.Truth(5540 + x, y, rgb);
                crop[size_t(y) * W + size_t(x)] = rgb[CDcbInterpolation::ColorAt(y, x)];
            }
    }
    const std::vector<uint16_t> mosaics[] = {scene.Mosaic(), crop};
    // The tiles: the planes' full size, and a smaller one at the image's edge (its rounded
    // width leaves columns the passes never write).
    const struct {
        int32_t w, h;
    } tiles[] = {{W, H}, {W - 20, H - 10}};
    const int16_t filters[] = {0, 20, 40, -1};
    auto uncleared = [](CGradientInterpolateOptimized& g) {
        return std::vector<float*>{g.fMosaicF.get(),     g.fRedF.get(),         g.fGreenF.get(),
                                   g.fBlueF.get(),       g.fLumF.get(),         g.fLumFiltF.get(),
                                   g.fChromaRF.get(),
                                   g.fChromaBF.get(),    g.fChromaRFiltF.get(), g.fChromaBFiltF.get(),
                                   g.fRatioH.get(),      g.fRatioV.get(),       g.fRatioSite.get(),
                                   g.fEdgeWeightF.get(), g.fSmoothLumF.get()};
    };
    std::mt19937 rng(7);
    const std::function<float()> garbage[] = {
        [] { return std::numeric_limits<float>::quiet_NaN(); },
        [] { return -3e38f; },
        [&rng] {
            const uint32_t bits = uint32_t(rng());
            float f;
            std::memcpy(&f, &bits, sizeof f);
            return f;
        },
        // Values of the sizes an earlier tile leaves in the planes.
        [&rng] { return float(int32_t(rng() % 4001) - 2000) * 0.75f; }};
    for (const std::vector<uint16_t>& mosaic : mosaics) {
        for (const sClass& c : classes)
            for (const auto& t : tiles)
                for (int16_t cf : filters) {
                    auto run = [&](const std::function<float()>* fill) {
                        std::unique_ptr<CGradientInterpolateOptimized> g = c.make(W, H);
                        EXPECT_TRUE(g->IsValid());
                        for (float* p : uncleared(*g))
                            for (size_t i = 0; i < size_t(W) * H; ++i)
                                p[i] = fill != nullptr ? (*fill)() : 0.0f;
                        g->fUnrefined = cf < 0;
                        if (cf >= 2)
                            g->SetColorFilter(cf);
                        g->Interpolate(mosaic.data(), t.w, t.h);
                        return g;
                    };
                    const auto zero = run(nullptr);
                    for (size_t k = 0; k < std::size(garbage); ++k) {
                        const auto dirty = run(&garbage[k]);
                        EXPECT_EQ(interptest::InteriorDifferences(*zero, *dirty, W, t.w, t.h), 0) << c.name << " tile " << t.w << "x" << t.h << " colour filter " << cf
                                             << " garbage " << k;
                    }
                }
    }
}

}  // namespace
