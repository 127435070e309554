// The half-size interpolator: flat and coloured cells, the margin by strength, the smoothing
// kept apart when unrefined, the median cleaning, and its choice by the dispatcher; its vector
// kernels and its streamed rows against the plain planes, and the dispatcher's streamed route
// against its plain one.

#include "processing/demosaic_interp/LinearDecimationInterpolate.h"

#include "core/foundation/DebugManager.h"
#include "processing/demosaic_interp/GGDirInterpolator.h"
#include "processing/demosaic_interp/GradientInterpolate.h"
#include "processing/demosaic_interp/PlaneBlocks.h"

#include "demosaic_dcb/DcbScene.h"
#include "support/DebugKeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

struct sDebugKey {
    explicit sDebugKey(const char* name) : name(name) { gDebugManager->SetValue(name, false, 1); }
    ~sDebugKey() { gDebugManager->RemoveKey(name, false); }
    std::string name;
};

constexpr int32_t kN = 64;

std::vector<uint16_t> Mosaic(uint16_t red, uint16_t other)
{
    std::vector<uint16_t> m(size_t(kN) * kN, other);
    for (int32_t y = 0; y < kN; y += 2)
        for (int32_t x = 0; x < kN; x += 2)
            m[size_t(y * kN + x)] = red;
    return m;
}

TEST(LinearDecimationInterpolate, FlatAndColouredCells)
{
    const struct {
        uint16_t red;
        int32_t strength;
        uint16_t lum;
        int16_t cr;
    } cases[] = {
        // Uniform 1000: 1000 and no difference at any strength, borders included.
        {1000, 0, 1000, 0}, {1000, 10, 1000, 0}, {1000, 100, 1000, 0},
        // Red 2000, others 1000: S = 5000, (1000 x 32768) / 5001 = 6552, S >> 2 = 1250.
        {2000, 0, 1250, 6552},
    };
    for (const auto& c : cases) {
        std::vector<uint16_t> m = Mosaic(c.red, 1000);
        CLinearDecimationInterpolate g(kN, kN);
        ASSERT_TRUE(g.IsValid());
        if (c.strength >= 2)
            g.SetColorFilter(c.strength);
        g.Interpolate(m.data(), kN, kN);
        const int64_t L = g.fRowLength;
        int32_t wrong = 0;
        for (int32_t y = 0; y < kN; ++y)
            for (int32_t x = 0; x < kN; ++x) {
                const size_t i = size_t(y * L + x);
                wrong += g.GetLuminance()[i] != c.lum || g.GetChromaRed()[i] != c.cr || g.GetChromaBlue()[i] != 0;
            }
        EXPECT_EQ(wrong, 0) << c.red << " strength " << c.strength;
    }
}

TEST(LinearDecimationInterpolate, StrengthAndMargin)
{
    const struct {
        int32_t strength, stored, margin;
    } cases[] = {{5, 2, 10}, {100, 50, 48}, {3, 1, 9}, {80, 40, 48}};
    for (const auto& c : cases) {
        CLinearDecimationInterpolate g(kN, kN);
        g.SetColorFilter(c.strength);
        EXPECT_EQ(g.fColorFilter, c.stored) << c.strength;
        EXPECT_EQ(g.GetMargin(), c.margin) << c.strength;
    }
    CLinearDecimationInterpolate plain(kN, kN);
    EXPECT_EQ(plain.GetMargin(), 4);
    // Half sizes rounded up to multiples of 8; a zero half size allocates nothing.
    CLinearDecimationInterpolate odd(100, 50);
    EXPECT_EQ(odd.fHalfWidth, 56);
    EXPECT_EQ(odd.fHalfHeight, 32);
    EXPECT_EQ(odd.fRowLength, 112);
    CLinearDecimationInterpolate none(1, 100);
    EXPECT_FALSE(none.IsValid());
    EXPECT_EQ(none.fLuminance, nullptr);
}

std::vector<uint16_t> Noisy(uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> d(500, 30000);
    std::vector<uint16_t> m(size_t(kN) * kN);
    for (auto& v : m)
        v = uint16_t(d(rng));
    return m;
}

TEST(LinearDecimationInterpolate, UnrefinedKeepsTheSmoothingApart)
{
    std::vector<uint16_t> m = Noisy(7);
    CLinearDecimationInterpolate plain(kN, kN), unrefined(kN, kN), smoothed(kN, kN);
    unrefined.fUnrefined = true;
    unrefined.SetColorFilter(20);
    smoothed.SetColorFilter(20);
    for (CLinearDecimationInterpolate* g : {&plain, &unrefined, &smoothed})
        g->Interpolate(m.data(), kN, kN);
    ASSERT_EQ(unrefined.GetChromaRed(), unrefined.fChromaR.get());
    ASSERT_EQ(smoothed.GetChromaRed(), smoothed.fChromaRSmooth.get());
    const int64_t L = plain.fRowLength;
    int32_t differ = 0, smoothDiffers = 0, notRun = 0;
    for (int32_t y = 0; y < kN; ++y)
        for (int32_t x = 0; x < kN; ++x) {
            const size_t i = size_t(y * L + x);
            differ += unrefined.GetChromaRed()[i] != plain.GetChromaRed()[i] ||
                      unrefined.GetChromaBlue()[i] != plain.GetChromaBlue()[i];
            smoothDiffers += smoothed.GetChromaRed()[i] != plain.GetChromaRed()[i];
            // The smoothing ran in the unrefined object too: its half plane holds what the
            // smoothed object doubled.
            const size_t half = size_t((y / 2) * L + x / 2);
            notRun += unrefined.fHalfChromaRSmooth[half] != smoothed.GetChromaRed()[i];
        }
    EXPECT_EQ(differ, 0);
    EXPECT_GT(smoothDiffers, kN * kN / 2);
    EXPECT_EQ(notRun, 0);
}

TEST(LinearDecimationInterpolate, MedianRemovesAColourSpike)
{
    // Grey 1000 with one red sample of 9000: the cell's red difference is a spike that the
    // 3 x 3 median of the half plane takes away; its luminance stays.
    std::vector<uint16_t> m(size_t(kN) * kN, 1000);
    m[size_t(20 * kN + 20)] = 9000;
    CLinearDecimationInterpolate g(kN, kN);
    g.Interpolate(m.data(), kN, kN);
    const int64_t L = g.fRowLength;
    EXPECT_EQ(g.GetChromaRed()[size_t(20 * L + 20)], 0);
    EXPECT_EQ(g.GetChromaRed()[size_t(21 * L + 21)], 0);
    EXPECT_GT(g.GetLuminance()[size_t(20 * L + 20)], 1000);
}

TEST(LinearDecimationInterpolate, ChosenForLowQualityOnly)
{
    const struct {
        bool key;
        double quality;
        bool halfSize;
    } cases[] = {{true, 50, true}, {true, 51, false}, {true, 0, false}, {true, 1, true}, {false, 50, false}};
    for (const auto& c : cases) {
        std::unique_ptr<sDebugKey> key = c.key ? std::make_unique<sDebugKey>("AllowLowQuality") : nullptr;
        std::unique_ptr<CBaseInterpolate> g = GGDirMakeInterpolator(512, 512, 0, 0, c.quality);
        EXPECT_EQ(dynamic_cast<CLinearDecimationInterpolate*>(g.get()) != nullptr, c.halfSize)
            << c.quality << " key " << c.key;
        EXPECT_EQ(dynamic_cast<CGradientInterpolate*>(g.get()) != nullptr, !c.halfSize) << c.quality;
    }
}

TEST(LinearDecimationInterpolate, SceneThroughTheDispatcher)
{
    // Quality 50 with "AllowLowQuality": half resolution, a blurred but faithful scene.
    const int32_t w = 512, h = 320;
    const dcbscene::CScene scene(w, h);
    std::vector<uint16_t> mosaic = scene.Mosaic();
    sGGDirImage src;
    src.data = mosaic.data();
    src.width = w;
    src.height = h;
    src.samples = 1;
    src.rowBytes = w * 2;
    std::vector<uint16_t> rgb(size_t(w) * h * 3, 0);
    sGGDirImage dst = src;
    dst.data = rgb.data();
    dst.samples = 3;
    dst.rowBytes = w * 6;
    const CXRect all(0, 0, w, h);
    std::vector<uint16_t> gradient = rgb;
    {
        sGGDirImage d = dst;
        d.data = gradient.data();
        ASSERT_EQ(GGDirInterpolator(CXPoint(0, 0), all, CVector3{1, 1, 1}, 0, nullptr, 0, 1, 1, 0, 50, src, d, false),
                  kVarOK);
    }
    sDebugKey key("AllowLowQuality");
    ASSERT_EQ(GGDirInterpolator(CXPoint(0, 0), all, CVector3{1, 1, 1}, 0, nullptr, 0, 1, 1, 0, 50, src, dst, false),
              kVarOK);
    const dcbscene::sRect inner = {20, 20, w - 20, h - 20};
    const double half = dcbscene::Psnr(rgb, scene.Rgb(), w, inner);
    const double full = dcbscene::Psnr(gradient, scene.Rgb(), w, inner);
    std::printf("half-size %.2f dB, gradient %.2f dB\n", half, full);
    EXPECT_GT(half, 25.0);
    EXPECT_LT(half, full);
}

// Contents that reach the kernels' corners: full-range noise, saturated and zero samples side
// by side (S = 0 divides by 1, 65535 everywhere fills 18-bit sums), and a smooth scene with
// spikes.
enum eContent { kFullRange, kSaturated, kSceneWithSpikes };

std::vector<uint16_t> Content(eContent content, int32_t w, int32_t h, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint16_t> m(size_t(w) * size_t(h));
    std::uniform_int_distribution<int32_t> any(0, 65535), pick(0, 3);
    if (content == kSceneWithSpikes && w >= 8 && h >= 8) {
        m = dcbscene::CScene(w, h, false).Mosaic();
        for (size_t i = 0; i < m.size(); i += 97)
            m[i] = uint16_t(i % 2 == 0 ? 65535 : 1);
        return m;
    }
    const uint16_t levels[4] = {0, 1, 65535, 65534};
    for (auto& v : m)
        v = content == kFullRange ? uint16_t(any(rng)) : levels[pick(rng)];
    return m;
}

/// "nosimd" while the holder lives, when asked for.
std::unique_ptr<lgtest::ScopedKeys> PlainCode(bool plain)
{
    const std::vector<std::pair<std::string, double>> keys = {{"nosimd", 1}};
    return plain ? std::make_unique<lgtest::ScopedKeys>(keys) : nullptr;
}

struct sPlanes {
    std::vector<uint16_t> lum;
    std::vector<int16_t> cr, cb, crSmooth, cbSmooth, red, blue;
    bool operator==(const sPlanes&) const = default;
};

sPlanes Planes(CLinearDecimationInterpolate& g)
{
    const size_t n = size_t(g.fRowLength) * size_t(2 * g.fHalfHeight);
    sPlanes p;
    p.lum.assign(g.fLuminance.get(), g.fLuminance.get() + n);
    p.cr.assign(g.fChromaR.get(), g.fChromaR.get() + n);
    p.cb.assign(g.fChromaB.get(), g.fChromaB.get() + n);
    p.crSmooth.assign(g.fChromaRSmooth.get(), g.fChromaRSmooth.get() + n);
    p.cbSmooth.assign(g.fChromaBSmooth.get(), g.fChromaBSmooth.get() + n);
    p.red.assign(g.GetChromaRed(), g.GetChromaRed() + n);
    p.blue.assign(g.GetChromaBlue(), g.GetChromaBlue() + n);
    return p;
}

// Every plane, whole, after a tile and after a smaller second tile on the same object (which
// leaves parts of the half planes from the first): the vector cells and cleaning against the
// plain code ("nosimd").
TEST(LinearDecimationInterpolate, VectorKernelsMatchPlainCode)
{
    const struct {
        int32_t width, height;         // the object's
        int32_t first[2], second[2];   // the two tiles
        int32_t strength;
        bool unrefined;
        eContent content;
    } cases[] = {
        {64, 64, {64, 64}, {40, 22}, 0, false, kFullRange},
        {64, 64, {64, 64}, {64, 64}, 20, false, kSaturated},
        {100, 50, {100, 50}, {58, 50}, 0, false, kSaturated},  // half width 56: columns past the tile
        {100, 50, {98, 48}, {100, 50}, 20, true, kFullRange},
        {2, 2, {2, 2}, {2, 2}, 0, false, kSaturated},  // one cell
        {4, 2, {4, 2}, {2, 2}, 0, false, kFullRange},  // two cells, one row
        {35, 17, {34, 16}, {18, 6}, 8, false, kFullRange},
        {600, 40, {598, 40}, {600, 38}, 0, false, kSceneWithSpikes},
        {600, 40, {600, 40}, {300, 40}, 20, false, kSceneWithSpikes},
        {130, 98, {130, 98}, {66, 34}, 20, false, kSceneWithSpikes},  // rows past a ring of three
        {16, 16, {16, 16}, {12, 16}, 4, false, kSaturated},  // half width 8: no whole vector
    };
    for (const auto& c : cases) {
        CLinearDecimationInterpolate plain(c.width, c.height), fast(c.width, c.height);
        ASSERT_TRUE(plain.IsValid() && fast.IsValid()) << c.width;
        for (CLinearDecimationInterpolate* g : {&plain, &fast}) {
            g->fUnrefined = c.unrefined;
            if (c.strength >= 2)
                g->SetColorFilter(c.strength);
        }
        for (const int32_t* tile : {c.first, c.second}) {
            // The object reads its tiles with its own row length.
            const std::vector<uint16_t> m = Content(c.content, c.width, tile[1], uint32_t(tile[0] * 131 + tile[1]));
            {
                lgtest::ScopedKeys keys{{"nosimd", 1}};
                plain.Interpolate(m.data(), tile[0], tile[1]);
            }
            fast.Interpolate(m.data(), tile[0], tile[1]);
            EXPECT_TRUE(Planes(fast) == Planes(plain))
                << c.width << "x" << c.height << " tile " << tile[0] << "x" << tile[1] << " strength " << c.strength;
        }
    }
}

// The streamed half rows, vector and plain, against the doubled planes of an object without
// colour filter, over ranges from the least margin to the whole valid part; ranges outside
// it and odd or oversized tiles are refused with nothing delivered.
TEST(LinearDecimationInterpolate, StreamedRowsMatchTheDoubledPlanes)
{
    const struct {
        int32_t width, height;  // the object's
        int32_t tile[2];
        int32_t rows[2], columns[2];
        eContent content;
        bool accepted;
    } cases[] = {
        // Tile as wide as the half planes: the last column FilterRow3x3 copies lies inside.
        {64, 64, {64, 64}, {2, 30}, {2, 30}, kFullRange, true},
        {64, 64, {64, 64}, {2, 30}, {2, 30}, kSaturated, true},
        {80, 40, {60, 40}, {3, 17}, {5, 28}, kSceneWithSpikes, true},
        {100, 50, {100, 50}, {2, 23}, {2, 48}, kSaturated, true},
        {600, 24, {600, 24}, {2, 10}, {2, 298}, kSceneWithSpikes, true},
        {64, 64, {10, 10}, {2, 3}, {2, 3}, kFullRange, true},  // the smallest tile with a valid pixel
        {64, 64, {64, 64}, {1, 30}, {2, 30}, kFullRange, false},
        {64, 64, {64, 64}, {2, 31}, {2, 30}, kFullRange, false},
        {64, 64, {64, 64}, {2, 30}, {2, 31}, kFullRange, false},
        {64, 64, {64, 64}, {5, 5}, {2, 30}, kFullRange, false},
        {64, 64, {62, 63}, {2, 10}, {2, 10}, kFullRange, false},  // odd height
        {60, 60, {62, 60}, {2, 10}, {2, 10}, kFullRange, false},  // wider than the object
    };
    for (const auto& c : cases) {
        const std::vector<uint16_t> m = Content(c.content, c.width, c.tile[1], uint32_t(c.width * 7 + c.tile[0]));
        CLinearDecimationInterpolate plain(c.width, c.height);
        {
            lgtest::ScopedKeys keys{{"nosimd", 1}};
            plain.Interpolate(m.data(), c.tile[0], c.tile[1]);
        }
        const int64_t L = plain.fRowLength;
        for (bool vector : {false, true}) {
            const std::unique_ptr<lgtest::ScopedKeys> keys = PlainCode(!vector);
            int32_t rows = 0, wrong = 0, next = c.rows[0];
            const bool accepted = CLinearDecimationInterpolate::StreamRows(
                c.width, c.height, c.tile[0], c.tile[1], c.rows[0], c.rows[1], c.columns[0], c.columns[1],
                [&](int32_t y, uint16_t* row) {
                    std::copy_n(m.data() + size_t(y) * size_t(c.width), c.tile[0], row);
                },
                [&](int32_t i, const uint16_t* lum, const int16_t* cr, const int16_t* cb) {
                    wrong += i != next++;
                    ++rows;
                    for (int32_t j = c.columns[0]; j < c.columns[1]; ++j) {
                        const size_t at = size_t(2 * i * L + 2 * j);
                        wrong += lum[j] != plain.GetLuminance()[at] || cr[j] != plain.GetChromaRed()[at] ||
                                 cb[j] != plain.GetChromaBlue()[at];
                    }
                });
            EXPECT_EQ(accepted, c.accepted) << c.width << " rows " << c.rows[0] << ".." << c.rows[1];
            EXPECT_EQ(rows, c.accepted ? c.rows[1] - c.rows[0] : 0) << c.width << " vector " << vector;
            EXPECT_EQ(wrong, 0) << c.width << " tile " << c.tile[0] << "x" << c.tile[1] << " vector " << vector;
        }
    }
}

// The dispatcher's half-size route, streamed without colour filter and through the planes
// with one, against its plain route ("nosimd"): every destination sample, the untouched ones
// included, over odd rectangles, several tiles, saturating gains and an output factor.
TEST(LinearDecimationInterpolate, DispatcherRoutesMatchThePlainRoute)
{
    const struct {
        int32_t width, height;
        CXRect rect;
        int16_t colorFilter;
        CVector3 gains;
        double scale;
        bool writes;
    } cases[] = {
        {64, 64, {0, 0, 64, 64}, 0, {1, 1, 1}, 1, true},
        {200, 120, {3, 5, 197, 111}, 0, {2.5, 1, 1.8}, 1, true},
        {200, 120, {3, 5, 197, 111}, -1, {1, 1, 1}, 1, true},
        {1000, 100, {0, 0, 1000, 100}, 0, {1.2, 1, 1.4}, 0.5, true},  // tiles of 512, factor 0.5
        {1000, 100, {11, 9, 990, 97}, 20, {2, 1, 1.5}, 1, true},        // tiles of 512, smoothed
        {10, 10, {0, 0, 10, 10}, 0, {1, 1, 1}, 1, true},  // the smallest with a valid pixel
        {8, 8, {0, 0, 8, 8}, 0, {1, 1, 1}, 1, false},     // all margin
    };
    lgtest::ScopedKeys lowQuality{{"AllowLowQuality", 1}};
    for (const auto& c : cases) {
        std::vector<uint16_t> mosaic = Content(kSceneWithSpikes, c.width, c.height, 3);
        sGGDirImage src;
        src.data = mosaic.data();
        src.width = c.width;
        src.height = c.height;
        src.samples = 1;
        src.rowBytes = c.width * 2;
        std::vector<uint16_t> out[2];
        for (int fast = 0; fast < 2; ++fast) {
            out[fast].assign(size_t(c.width) * size_t(c.height) * 3, 12345);
            sGGDirImage dst = src;
            dst.data = out[fast].data();
            dst.samples = 3;
            dst.rowBytes = c.width * 6;
            const std::unique_ptr<lgtest::ScopedKeys> keys = PlainCode(fast == 0);
            ASSERT_EQ(GGDirInterpolator(CXPoint(0, 0), c.rect, c.gains, c.colorFilter, nullptr, 0, c.scale, 1, 0, 50,
                                        src, dst, false),
                      kVarOK);
        }
        size_t firstDifference = 0;
        while (firstDifference < out[0].size() && out[0][firstDifference] == out[1][firstDifference])
            ++firstDifference;
        EXPECT_EQ(firstDifference, out[0].size()) << c.width << "x" << c.height << " colour filter " << c.colorFilter
                                                  << ": pixel " << firstDifference / 3 % size_t(c.width) << ", "
                                                  << firstDifference / 3 / size_t(c.width);
        EXPECT_EQ(std::count(out[0].begin(), out[0].end(), uint16_t(12345)) != ptrdiff_t(out[0].size()), c.writes)
            << c.width;
    }
}

// A source 200 wide takes half planes 104 wide: the planes' rows are 208 samples long, not the
// tile's 200, and the plain route must read them so (it read them 200 apart).
TEST(LinearDecimationInterpolate, DispatcherReadsThePlanesWithTheirRowLength)
{
    const int32_t w = 200, h = 40;
    std::vector<uint16_t> mosaic = Content(kSceneWithSpikes, w, h, 9);
    for (auto& v : mosaic)
        v = std::max<uint16_t>(v, 1);  // the tile copy's clamp at gain 1
    CLinearDecimationInterpolate g(w, h);
    ASSERT_EQ(g.GetRowLength(), 208);
    g.Interpolate(mosaic.data(), w, h);
    sGGDirImage src;
    src.data = mosaic.data();
    src.width = w;
    src.height = h;
    src.samples = 1;
    src.rowBytes = w * 2;
    std::vector<uint16_t> rgb(size_t(w) * h * 3, 0), expected(size_t(w) * 3);
    sGGDirImage dst = src;
    dst.data = rgb.data();
    dst.samples = 3;
    dst.rowBytes = w * 6;
    lgtest::ScopedKeys keys{{"AllowLowQuality", 1}, {"nosimd", 1}};
    ASSERT_EQ(GGDirInterpolator(CXPoint(0, 0), CXRect(0, 0, w, h), CVector3{1, 1, 1}, 0, nullptr, 0, 1, 1, 0, 50, src,
                                dst, false),
              kVarOK);
    const int32_t m = g.GetMargin();
    int32_t wrong = 0;
    for (int32_t y = m; y < h - m; ++y) {
        const size_t at = size_t(y) * size_t(g.GetRowLength()) + size_t(m);
        const int32_t n = w - 2 * m;
        GGDirConvertRow(g.GetLuminance() + at, g.GetChromaRed() + at, g.GetChromaBlue() + at, expected.data(), n, 1.0);
        wrong += !std::equal(expected.begin(), expected.begin() + 3 * n, rgb.begin() + (size_t(y) * w + m) * 3);
    }
    EXPECT_EQ(wrong, 0);
}

// The dispatcher converts the half-size interpolator's half planes and copies each first row
// of a pair; the result must be that of the full planes Interpolate doubles, tile by tile.
// A source 1000 high takes tiles 512 high (rows a tile start apart), one 200 wide half
// planes 104 wide; odd rectangle edges start and end within a pair of rows and columns; the
// colour filters give margins of 18 and 9 and none (unrefined); plain and vector code.
TEST(LinearDecimationInterpolate, DispatcherGivesEachTilesDoubledPlanes)
{
    const int32_t w = 200, h = 1000, tileH = 512;
    std::vector<uint16_t> mosaic = Content(kSceneWithSpikes, w, h, 13);
    for (auto& v : mosaic)
        v = std::max<uint16_t>(v, 1);  // the tile copy's clamp at gain 1
    const struct {
        int16_t colorFilter;
        CXRect rect;
        bool plain;
    } cases[] = {{20, {0, 0, w, h}, false}, {20, {7, 33, 191, 977}, true}, {3, {1, 3, 199, 999}, false},
                 {-1, {5, 11, 150, 601}, true}, {0, {0, 0, w, h}, true}};
    for (const auto& c : cases) {
        sGGDirImage src;
        src.data = mosaic.data();
        src.width = w;
        src.height = h;
        src.samples = 1;
        src.rowBytes = w * 2;
        std::vector<uint16_t> rgb(size_t(w) * h * 3, 7), expected(rgb.size(), 7);
        sGGDirImage dst = src;
        dst.data = rgb.data();
        dst.samples = 3;
        dst.rowBytes = w * 6;
        const std::unique_ptr<lgtest::ScopedKeys> keys = PlainCode(c.plain);
        lgtest::ScopedKeys lowQuality{{"AllowLowQuality", 1}};
        ASSERT_EQ(GGDirInterpolator(CXPoint(0, 0), c.rect, CVector3{1, 1, 1}, c.colorFilter, nullptr, 0, 1, 1, 0, 50,
                                    src, dst, false),
                  kVarOK);
        // The tiles as the dispatcher cuts them, each through the full planes.
        CLinearDecimationInterpolate g(w, tileH);
        g.fUnrefined = c.colorFilter < 0;
        if (c.colorFilter >= 2)
            g.SetColorFilter(c.colorFilter);
        const int32_t m = g.GetMargin();
        for (int32_t y = 0; y < h; y += tileH - 2 * m) {
            const int32_t th = std::min(tileH, h - y);
            if (th <= 2 * m)
                continue;
            g.Interpolate(mosaic.data() + size_t(y) * w, w, th);
            const int32_t top = std::max(y + m, c.rect.top), bottom = std::min(y + th - m, c.rect.bottom);
            const int32_t left = std::max(m, c.rect.left), right = std::min(w - m, c.rect.right);
            for (int32_t row = top; row < bottom; ++row) {
                const size_t at = size_t(row - y) * size_t(g.GetRowLength()) + size_t(left);
                GGDirConvertRow(g.GetLuminance() + at, g.GetChromaRed() + at, g.GetChromaBlue() + at,
                                expected.data() + (size_t(row - c.rect.top) * w + size_t(left - c.rect.left)) * 3,
                                right - left, 1.0);
            }
        }
        size_t firstDifference = 0;
        while (firstDifference < rgb.size() && rgb[firstDifference] == expected[firstDifference])
            ++firstDifference;
        EXPECT_EQ(firstDifference, rgb.size())
            << "colour filter " << c.colorFilter << (c.plain ? " plain" : " vector") << ": pixel "
            << firstDifference / 3 % size_t(w) << ", " << firstDifference / 3 / size_t(w);
    }
}

// A half-only object holds its half planes alone, rows half the rounded width apart: they
// must be the half pixels an ordinary object doubles into its full planes, for tiles the
// object's size and smaller (the planes' zeros beyond the tile take part in the cleaning and
// the smoothing, and the half-only object clears them itself), odd half sizes, every colour
// filter route, plain and vector code.
TEST(LinearDecimationInterpolate, HalfOnlyObjectsGiveTheSameHalfPlanes)
{
    const struct {
        int32_t width, height, tileWidth, tileHeight;
        int16_t colorFilter;
        bool unrefined;
    } cases[] = {{64, 48, 64, 48, 20, false}, {90, 70, 76, 58, 20, false}, {90, 70, 90, 62, 3, false},
                 {120, 40, 100, 40, 40, false}, {72, 66, 50, 44, 0, false}, {72, 66, 72, 66, 20, true}};
    for (const auto& c : cases)
        for (bool plain : {false, true}) {
            const std::unique_ptr<lgtest::ScopedKeys> keys = PlainCode(plain);
            const std::vector<uint16_t> mosaic =
                Content(kSceneWithSpikes, c.width, c.tileHeight, uint32_t(c.tileWidth));
            CLinearDecimationInterpolate full(c.width, c.height);
            {
                // The half-only object takes its planes uncleared: the thread's kept blocks of
                // their size hold garbage (ten: those of the last round among them).
                const size_t n = size_t((c.width / 2 + 7) / 8 * 8) * size_t((c.height / 2 + 7) / 8 * 8);
                std::vector<planeblocks::tPlane<uint16_t>> blocks;
                for (int k = 0; k < 10; ++k) {
                    blocks.push_back(planeblocks::NewPlane<uint16_t>(n));
                    for (size_t i = 0; i < n; ++i)
                        blocks.back()[i] = uint16_t((i + size_t(k)) * 2654435761u >> 16);
                }
            }
            CLinearDecimationInterpolate half(c.width, c.height, true);
            for (CLinearDecimationInterpolate* g : {&full, &half}) {
                ASSERT_TRUE(g->IsValid());
                g->fUnrefined = c.unrefined;
                if (c.colorFilter >= 2)
                    g->SetColorFilter(c.colorFilter);
                g->Interpolate(mosaic.data(), c.tileWidth, c.tileHeight);
            }
            ASSERT_EQ(half.GetHalfRowLength(), full.GetRowLength() / 2);
            // The ordinary object's full planes hold its half pixels doubled.
            int32_t differ = 0;
            for (int32_t i = 0; i < c.tileHeight / 2; ++i)
                for (int32_t j = 0; j < c.tileWidth / 2; ++j) {
                    const int64_t a = 2 * i * int64_t(full.GetRowLength()) + 2 * j;
                    const int64_t b = i * int64_t(half.GetHalfRowLength()) + j;
                    differ += full.GetLuminance()[a] != half.GetHalfLuminance()[b] ||
                              full.GetChromaRed()[a] != half.GetHalfChromaRed()[b] ||
                              full.GetChromaBlue()[a] != half.GetHalfChromaBlue()[b];
                }
            EXPECT_EQ(differ, 0) << c.width << "x" << c.height << " tile " << c.tileWidth << "x" << c.tileHeight
                                 << " colour filter " << c.colorFilter << (plain ? " plain" : " vector");
        }
}

// The dispatcher's half-only object takes its planes uncleared (and the half-size route no
// work tile): the output must not depend on what the blocks held before. The thread's kept
// blocks of the planes' size and of a work tile's are filled with garbage first, then the same
// source goes through (the last tile shorter than the others, so that the first tile's cleaning
// beyond it takes part).
TEST(LinearDecimationInterpolate, DispatcherOutputDoesNotDependOnTheWorkTilesContents)
{
    const int32_t w = 200, h = 1000;
    std::vector<uint16_t> mosaic = Content(kSceneWithSpikes, w, h, 21);
    lgtest::ScopedKeys lowQuality{{"AllowLowQuality", 1}};
    auto run = [&](int16_t colorFilter, int fill) {
        {
            // The dispatcher's work tile, 200 x 512 samples, and the five half planes of
            // 104 x 256 (twice as many: the last run's among them).
            std::vector<size_t> sizes(12, 104 * 256);
            sizes[0] = sizes[1] = size_t(200) * 512;
            std::vector<planeblocks::tPlane<uint16_t>> blocks;
            for (size_t n : sizes) {
                blocks.push_back(planeblocks::NewPlane<uint16_t>(n));
                for (size_t i = 0; i < n; ++i)
                    blocks.back()[i] =
                        fill == 0 ? uint16_t(0) : fill == 1 ? uint16_t(0xFFFF) : uint16_t(i * 2654435761u >> 16);
            }
        }
        sGGDirImage src;
        src.data = mosaic.data();
        src.width = w;
        src.height = h;
        src.samples = 1;
        src.rowBytes = w * 2;
        std::vector<uint16_t> rgb(size_t(w) * h * 3, 0);
        sGGDirImage dst = src;
        dst.data = rgb.data();
        dst.samples = 3;
        dst.rowBytes = w * 6;
        EXPECT_EQ(GGDirInterpolator(CXPoint(0, 0), CXRect(0, 0, w, h), CVector3{1.5, 1, 1.2}, colorFilter, nullptr, 0,
                                    1, 1, 0, 50, src, dst, false),
                  kVarOK);
        return rgb;
    };
    for (int16_t colorFilter : {int16_t(20), int16_t(3)}) {
        const std::vector<uint16_t> clean = run(colorFilter, 0);
        for (int fill : {1, 2})
            EXPECT_TRUE(run(colorFilter, fill) == clean) << "colour filter " << colorFilter << " fill " << fill;
    }
}

}  // namespace
