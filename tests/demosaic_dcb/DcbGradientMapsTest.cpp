#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"

#include "demosaic_dcb/DcbTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

using dcbtest::CScopedKeys;
using dcbtest::LoadMosaic;
using dcbtest::MakeDcb;
using dcbtest::sDcbArgs;

namespace {

struct sMap {
    const char* name;
    int first;  // rows and columns first .. size - 1 - first are computed
    int perPixel;
    // The map of the object's image; the debug pair comes back as gradH then gradV.
    std::function<std::vector<float>(CDcbInterpolation&)> make;
};

std::vector<float> Values(const DcbBuffer<float>& map, uint64_t count)
{
    if (map == nullptr)
        return {};
    return {map.get(), map.get() + count};
}

const std::vector<sMap>& Maps()
{
    static const std::vector<sMap> maps = {
        {"DoGradientMap", 3, 2, [](CDcbInterpolation& d) { return Values(d.DoGradientMap(), d.PixelCount() * 2); }},
        {"DoBayerGradient", 1, 2, [](CDcbInterpolation& d) { return Values(d.DoBayerGradient(), d.PixelCount() * 2); }},
        {"DoDiagonalGradient", 2, 2,
         [](CDcbInterpolation& d) { return Values(d.DoDiagonalGradient(), d.PixelCount() * 2); }},
        {"DoDebugGradients", 1, 6,
         [](CDcbInterpolation& d) {
             d.fImGradH = CDcbInterpolation::AllocateBuffer<float>(d.PixelCount(), 3, "test");
             d.fImGradV = CDcbInterpolation::AllocateBuffer<float>(d.PixelCount(), 3, "test");
             EXPECT_TRUE(d.DoDebugGradients());
             std::vector<float> v;
             for (uint64_t p = 0; p < d.PixelCount(); ++p) {
                 v.insert(v.end(), d.fImGradH.get() + p * 3, d.fImGradH.get() + p * 3 + 3);
                 v.insert(v.end(), d.fImGradV.get() + p * 3, d.fImGradV.get() + p * 3 + 3);
             }
             return v;
         }},
    };
    return maps;
}

std::unique_ptr<CDcbInterpolation> SceneDcb(int32_t w, int32_t h, const dcbtest::Scene& scene)
{
    sDcbArgs args;
    args.width = w;
    args.height = h;
    auto dcb = MakeDcb(args);
    LoadMosaic(*dcb, scene);
    return dcb;
}

}  // namespace

// A flat image gives zero maps, and an image of zeros too: nd(0, 0) is 0, not 0 / 0.
TEST(DcbGradientMaps, FlatAndBlackImagesGiveZeroMaps)
{
    for (double level : {5000.0, 0.0}) {
        for (const sMap& m : Maps()) {
            auto dcb = SceneDcb(17, 15, [&](int, int, int) { return level; });
            const std::vector<float> v = m.make(*dcb);
            ASSERT_EQ(v.size(), dcb->PixelCount() * uint64_t(m.perPixel)) << m.name;
            for (float x : v)
                ASSERT_EQ(x, 0.0f) << m.name << " at level " << level;
        }
    }
}

// On a busy image a map is non-zero only inside its border, and the debug pair fills only the
// slot of the neighbours' colour.
TEST(DcbGradientMaps, MapsComputeOnlyTheirInterior)
{
    for (const sMap& m : Maps()) {
        auto dcb = SceneDcb(17, 15, dcbtest::NoisyScene());
        const std::vector<float> v = m.make(*dcb);
        int inside = 0;
        for (int r = 0; r < 15; ++r) {
            for (int c = 0; c < 17; ++c) {
                const bool interior = r >= m.first && r <= 14 - m.first && c >= m.first && c <= 16 - m.first;
                const float* x = v.data() + (r * 17 + c) * m.perPixel;
                bool any = false;
                for (int q = 0; q < m.perPixel; ++q) {
                    any = any || x[q] != 0;
                    if (m.perPixel == 6) {
                        const int slot = q < 3 ? CDcbInterpolation::ColorAt(r, c + 1) : CDcbInterpolation::ColorAt(r + 1, c);
                        if (q % 3 != slot) {
                            ASSERT_EQ(x[q], 0.0f) << r << "," << c << " slot " << q;
                        }
                    }
                }
                if (!interior) {
                    ASSERT_FALSE(any) << m.name << " at " << r << "," << c;
                }
                inside += any ? 1 : 0;
            }
        }
        EXPECT_GT(inside, (17 - 2 * m.first) * (15 - 2 * m.first) * 9 / 10) << m.name;
    }
}

// The Bayer gradient is the normalised difference of the two same-colour neighbours:
// (300 - 100) / sqrt(400) = 10 along the row, 0 where both neighbours are 0.
TEST(DcbGradientMaps, BayerGradientValues)
{
    auto dcb = SceneDcb(9, 9, [](int, int, int) { return 0.0; });
    dcb->fImageDir[(4 * 9 + 5) * 4 + 1] = 300;  // (4, 4) is red; its row neighbours are green
    dcb->fImageDir[(4 * 9 + 3) * 4 + 1] = 100;
    DcbBuffer<float> map = dcb->DoBayerGradient();
    ASSERT_NE(map, nullptr);
    EXPECT_FLOAT_EQ(map[(4 * 9 + 4) * 2], 10.0f);
    EXPECT_EQ(map[(4 * 9 + 4) * 2 + 1], 0.0f);
}

// |horizontal| / |vertical|, and (|horizontal| + 1) / (|vertical| + 1) where the vertical one
// is 0.
TEST(DcbGradientMaps, DivGradients)
{
    struct {
        float h, v, ratio;
    } const cases[] = {{3, -2, 1.5f}, {-3, 2, 1.5f}, {3, 0, 4}, {0, 0, 1}, {-4, 0, 5}, {0, 5, 0}};
    sDcbArgs args;
    args.width = 6;
    args.height = 1;
    auto dcb = MakeDcb(args);
    std::vector<float> map;
    for (const auto& c : cases)
        map.insert(map.end(), {c.h, c.v});
    EXPECT_EQ(dcb->DivGradients(nullptr), nullptr);
    DcbBuffer<float> ratio = dcb->DivGradients(map.data());
    ASSERT_NE(ratio, nullptr);
    for (size_t i = 0; i < 6; ++i)
        EXPECT_FLOAT_EQ(ratio[i], cases[i].ratio) << cases[i].h << " " << cases[i].v;
}

// The mean of absolute values over a columns x b rows; a border of half the window stays 0;
// the input is given up when the result is made, and a null input is refused with its line.
TEST(DcbGradientMaps, LowpassAbsBorderAndOwnership)
{
    struct {
        int a, b;
    } const sizes[] = {{3, 5}, {5, 3}, {1, 1}, {3, 3}, {0, 3}, {40, 3}};
    constexpr int32_t w = 19, h = 13;
    for (const auto& s : sizes) {
        CScopedKeys keys{{"logDCB", 3}};
        gDebugManager->ClearLogLines();
        auto dcb = SceneDcb(w, h, dcbtest::FlatGrey());
        DcbBuffer<float> in = CDcbInterpolation::AllocateBuffer<float>(dcb->PixelCount(), 2, "test");
        std::mt19937 rng(2);
        std::uniform_real_distribution<float> value(-100, 100);
        for (uint64_t i = 0; i < dcb->PixelCount() * 2; ++i)
            in[i] = value(rng);
        const std::vector<float> input(in.get(), in.get() + dcb->PixelCount() * 2);
        DcbBuffer<float> out = dcb->LowpassAbs(in, s.a, s.b);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(in, nullptr);
        EXPECT_TRUE(lgtest::LogContains("LowpassAbs(" + std::to_string(s.a) + " " + std::to_string(s.b) + "): "));
        const int ha = s.a / 2, hb = s.b / 2;
        for (int r = 0; r < h; ++r) {
            for (int c = 0; c < w; ++c) {
                const bool interior = r >= hb && r < h - hb && c >= ha && c < w - ha;
                for (int q = 0; q < 2; ++q) {
                    double expected = 0;
                    if (interior) {
                        for (int dr = -hb; dr <= hb; ++dr)
                            for (int dc = -ha; dc <= ha; ++dc)
                                expected += std::fabs(input[((r + dr) * w + c + dc) * 2 + q]);
                        expected /= (2 * ha + 1) * (2 * hb + 1);
                    }
                    ASSERT_NEAR(out[(r * w + c) * 2 + q], expected, 1e-4) << s.a << "x" << s.b << " at " << r << "," << c;
                }
            }
        }
    }
    auto dcb = SceneDcb(w, h, dcbtest::FlatGrey());
    DcbBuffer<float> none;
    gDebugManager->ClearLogLines();
    EXPECT_EQ(dcb->LowpassAbs(none, 3, 3), nullptr);
    EXPECT_TRUE(lgtest::LogContains("LowpassAbs(): input img NULL"));
}

// The second gradient steps each channel along its own direction and frees its input.
TEST(DcbGradientMaps, SecondGradient)
{
    auto dcb = SceneDcb(5, 4, dcbtest::FlatGrey());
    EXPECT_EQ(dcb->DoSecondGradient(nullptr), nullptr);
    DcbBuffer<float> in = CDcbInterpolation::AllocateBuffer<float>(dcb->PixelCount(), 2, "test");
    for (int p = 0; p < 20; ++p) {
        in[p * 2] = float(p * p);      // row r, column c: p = 5r + c
        in[p * 2 + 1] = float(3 * p);
    }
    DcbBuffer<float> out = dcb->DoSecondGradient(std::move(in));
    ASSERT_NE(out, nullptr);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 5; ++c) {
            const int p = r * 5 + c;
            const bool inside = r >= 1 && c >= 1;
            EXPECT_EQ(out[p * 2], inside ? float(p * p - (p - 5) * (p - 5)) : 0.0f) << r << "," << c;
            EXPECT_EQ(out[p * 2 + 1], inside ? 3.0f : 0.0f) << r << "," << c;
        }
    }
}

// Transposing a square image swaps the horizontal and vertical channels of the gradient map,
// the Bayer gradient, the debug pair, the second gradient and a square low-pass.
TEST(DcbGradientMaps, TransposingSwapsTheChannels)
{
    constexpr int32_t kSide = 21;
    auto a = SceneDcb(kSide, kSide, dcbtest::NoisyScene());
    auto b = SceneDcb(kSide, kSide, [](int r, int c, int plane) { return dcbtest::NoisyScene()(c, r, plane); });
    auto at = [](const DcbBuffer<float>& m, int r, int c, int q) { return m[(r * kSide + c) * 2 + q]; };
    struct {
        const char* name;
        std::function<DcbBuffer<float>(CDcbInterpolation&)> make;
    } const maps[] = {
        {"gradient", [](CDcbInterpolation& d) { return d.DoGradientMap(); }},
        {"Bayer", [](CDcbInterpolation& d) { return d.DoBayerGradient(); }},
        {"second", [](CDcbInterpolation& d) { return d.DoSecondGradient(d.DoGradientMap()); }},
        {"low-pass",
         [](CDcbInterpolation& d) {
             DcbBuffer<float> g = d.DoBayerGradient();
             return d.LowpassAbs(g, 3, 3);
         }},
    };
    for (const auto& m : maps) {
        const DcbBuffer<float> ma = m.make(*a);
        const DcbBuffer<float> mb = m.make(*b);
        int nonZero = 0;
        for (int r = 0; r < kSide; ++r) {
            for (int c = 0; c < kSide; ++c) {
                ASSERT_EQ(at(ma, r, c, 0), at(mb, c, r, 1)) << m.name << " at " << r << "," << c;
                ASSERT_EQ(at(ma, r, c, 1), at(mb, c, r, 0)) << m.name << " at " << r << "," << c;
                nonZero += at(ma, r, c, 0) != 0 ? 1 : 0;
            }
        }
        EXPECT_GT(nonZero, 200) << m.name;
    }
    for (auto* d : {a.get(), b.get()}) {
        d->fImGradH = CDcbInterpolation::AllocateBuffer<float>(d->PixelCount(), 3, "test");
        d->fImGradV = CDcbInterpolation::AllocateBuffer<float>(d->PixelCount(), 3, "test");
        ASSERT_TRUE(d->DoDebugGradients());
    }
    for (int r = 0; r < kSide; ++r) {
        for (int c = 0; c < kSide; ++c) {
            for (int q = 0; q < 3; ++q) {
                ASSERT_EQ(a->fImGradH[(r * kSide + c) * 3 + q], b->fImGradV[(c * kSide + r) * 3 + q]);
                ASSERT_EQ(a->fImGradV[(r * kSide + c) * 3 + q], b->fImGradH[(c * kSide + r) * 3 + q]);
            }
        }
    }
}

// The debug pair needs both of its images.
TEST(DcbGradientMaps, DebugGradientsNeedBothImages)
{
    for (int32_t height : {2, 9}) {
        auto dcb = SceneDcb(9, height, dcbtest::NoisyScene());
        EXPECT_FALSE(dcb->DoDebugGradients());
        dcb->fImGradH = CDcbInterpolation::AllocateBuffer<float>(dcb->PixelCount(), 3, "test");
        EXPECT_FALSE(dcb->DoDebugGradients());
        dcb->fImGradV = CDcbInterpolation::AllocateBuffer<float>(dcb->PixelCount(), 3, "test");
        EXPECT_TRUE(dcb->DoDebugGradients());
    }
}

// The maps computed by rows of samples (plain and AVX-512 loops) have the site-by-site bits
// over sizes around every border and loop limit (every width up to 40, so that the AVX-512
// rows end their eight- and sixteen-pixel steps at every place), on full-range samples with
// zeros and saturated ones, on dark samples (many 0 / 0 cases), on stripes and on flat
// patches (differences of 0); the channels
// other than a pixel's own hold noise that no map may read.
TEST(DcbGradientMaps, RowsMatchSiteBySite)
{
    struct sSize {
        int32_t w, h;
    };
    // Heights of 17 and more take the rows' ring of converted rows round more than once.
    std::vector<sSize> sizes = {{1, 1}, {4, 4}, {5, 5}, {7, 6}, {9, 8}, {33, 17}, {70, 9}, {23, 29}, {38, 20}};
    for (int32_t w = 1; w <= 40; ++w)
        sizes.push_back({w, 7 + w % 3});
    struct {
        const char* name;
        dcbtest::Scene scene;
    } const scenes[] = {
        {"full range",
         [](int32_t r, int32_t c, int plane) {
             const uint32_t x = uint32_t(r * 7919 + c * 104729 + plane * 31) * 2654435761u >> 8;
             return x % 11 == 0 ? 0.0 : x % 13 == 0 ? 65535.0 : double(x % 65536);
         }},
        {"dark", [](int32_t r, int32_t c, int plane) { return double((r * 5 + c * 3 + plane) % 4 == 0 ? 0 : (r + c) % 3); }},
        {"stripes", [](int32_t r, int32_t c, int) { return dcbtest::StripeLevel(c) + 17 * (r % 3); }},
        // Flat patches: inside them a prediction is exactly the sample, so a difference is 0
        // and its sign must follow the plain code's order of operands.
        {"patches", [](int32_t r, int32_t c, int) { return (r / 5 + c / 7) % 2 != 0 ? 1000.0 : 3000.0; }},
    };
    struct {
        bool rows;
        int width;
    } const paths[] = {{false, 512}, {true, 0}, {true, 512}};
    for (const auto& size : sizes) {
        for (const auto& scene : scenes) {
            for (const sMap& m : Maps()) {
                std::vector<float> values[3];
                for (int path = 0; path < 3; ++path) {
                    Dcb::UseMapRows(paths[path].rows);
                    Dcb::LimitCandidateVectorWidth(paths[path].width);
                    auto dcb = SceneDcb(size.w, size.h, scene.scene);
                    for (int32_t r = 0; r < size.h; ++r) {
                        for (int32_t c = 0; c < size.w; ++c) {
                            for (int q = 0; q < 4; ++q) {
                                if (q != CDcbInterpolation::ColorAt(r, c))
                                    dcbtest::At(*dcb, r, c, q) = uint16_t((r * 131 + c * 37 + q * 7) * 977);
                            }
                        }
                    }
                    values[path] = m.make(*dcb);
                }
                Dcb::UseMapRows(true);
                Dcb::LimitCandidateVectorWidth(512);
                ASSERT_EQ(values[0].size(), uint64_t(size.w) * uint64_t(size.h) * uint64_t(m.perPixel)) << m.name;
                for (int path = 1; path < 3; ++path) {
                    for (size_t i = 0; i < values[0].size(); ++i) {
                        // Bits, not values: the same float from the same double.
                        ASSERT_EQ(std::memcmp(&values[0][i], &values[path][i], sizeof(float)), 0)
                            << m.name << " " << scene.name << " " << size.w << "x" << size.h << " path " << path
                            << " at pixel " << i / uint64_t(m.perPixel) << " channel " << i % uint64_t(m.perPixel)
                            << ": " << values[0][i] << " against " << values[path][i];
                    }
                }
            }
        }
    }
}

// The maps' rows round their normalised differences to float without the division wherever
// the float cannot be in doubt. Near the halfway points between floats (and on them: a = m^2,
// b = 0 gives exactly m) the division must decide, so each float is the plain double rounded.
TEST(DcbGradientMaps, RowDifferencesRoundToThePlainFloats)
{
    if (Dcb::CandidateVectorWidth() < 512)
        GTEST_SKIP() << "no AVX-512 on this processor (or vector code is off)";
    auto plain = [](double a, double b) {
        const double root = std::sqrt(a + b);
        return float(root > 0 ? (a - b) / root : 0.0);
    };
    // Halfway points between floats: positive and negative, of several binades, the last ones
    // just below and above a power of two.
    std::vector<double> halfway;
    for (float f : {1.0f, 1.5f, 0.0171f, 3.14159f, 77.7f, 250.001f, 0.75f, 2.0f, 4096.0f}) {
        const double next = std::nextafter(f, 1e30f);
        const double before = std::nextafter(f, 0.0f);
        halfway.push_back((double(f) + next) / 2);
        halfway.push_back((double(f) + before) / 2);
        halfway.push_back(-(double(f) + next) / 2);
    }
    std::vector<double> as, bs;
    auto add = [&](double a, double b) {
        as.push_back(a);
        bs.push_back(b);
    };
    // Zeros, equal pairs and the ends of the range first, eight to a vector of their own (a
    // vector with a lane near a halfway point is divided whole).
    const double edges[8][2] = {{0, 0}, {5, 5}, {0, 7}, {7, 0}, {0x1p-40, 0}, {0x1p40, 0x1p-40}, {0, 0x1p-40}, {65535, 0}};
    for (const auto& e : edges)
        add(e[0], e[1]);
    for (double m : halfway) {
        if (m > 0)
            add(m * m, 0);  // root m exact, so the double is m itself
        for (double b : {1.0, 3.0, 100.0, 1000.25, 65535.0, 0.0123456789}) {
            // (a - b) / sqrt(a + b) = m for sqrt(a + b) = (m + sqrt(m^2 + 8 b)) / 2; then a
            // step by step through its neighbouring doubles.
            const double root = (m + std::sqrt(m * m + 8 * b)) / 2;
            double a = root * root - b;
            if (a < 0x1p-40)
                continue;
            for (int k = 0; k < 300; ++k)
                a = std::nextafter(a, 0.0);
            for (int k = 0; k < 600; ++k, a = std::nextafter(a, 1e30))
                add(a, b);
        }
    }
    // Whole samples and estimates over the whole range.
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> sample(0, 65535);
    std::uniform_real_distribution<double> unit(0, 1);
    for (int i = 0; i < 20000; ++i) {
        const double x = sample(rng);
        add(i % 3 == 0 ? x * (1 + 6 * 65535 * unit(rng)) / (1 + 6 * 65535 * unit(rng)) : x, sample(rng));
    }
    add(1, 2);  // the last vector short of eight lanes
    int near = 0;
    for (size_t i = 0; i < as.size(); ++i) {
        const double root = std::sqrt(as[i] + bs[i]);
        const double q = root > 0 ? (as[i] - bs[i]) / root : 0;
        uint64_t bits;
        std::memcpy(&bits, &q, sizeof bits);
        const int64_t apart = int64_t(bits & 0x1FFFFFFF) - (int64_t(1) << 28);
        near += apart > -4096 && apart < 4096 ? 1 : 0;
    }
    EXPECT_GT(near, 200) << "too few doubles near a halfway point to test the division there";
    std::vector<float> out(as.size(), -1.0f);
    Dcb::NormDiffFloatRow512(as.data(), bs.data(), out.data(), int64_t(as.size()));
    for (size_t i = 0; i < as.size(); ++i) {
        const float want = plain(as[i], bs[i]);
        ASSERT_EQ(std::memcmp(&want, &out[i], sizeof(float)), 0)
            << "nd(" << std::hexfloat << as[i] << ", " << bs[i] << ") = " << out[i] << " against " << want;
    }
}

// The low-pass's vector loops keep the plain loops' order of additions, so their means have
// the same bits, also where that order matters (values of very different sizes).
TEST(DcbGradientMaps, LowpassAbsVectorLoopsMatchPlain)
{
    struct {
        int a, b;
    } const sizes[] = {{1, 1}, {3, 3}, {5, 3}, {3, 7}, {9, 1}};
    constexpr int32_t w = 37, h = 19;
    for (const auto& s : sizes) {
        std::vector<float> means[2];
        for (int path = 0; path < 2; ++path) {
            Dcb::LimitCandidateVectorWidth(path == 0 ? 0 : 512);
            auto dcb = SceneDcb(w, h, dcbtest::FlatGrey());
            DcbBuffer<float> in = CDcbInterpolation::AllocateBuffer<float>(dcb->PixelCount(), 2, "test");
            std::mt19937 rng(7);
            std::uniform_real_distribution<float> value(-100, 100);
            std::uniform_int_distribution<int> scale(-30, 30);
            for (uint64_t i = 0; i < dcb->PixelCount() * 2; ++i)
                in[i] = value(rng) * std::pow(10.0f, float(scale(rng)));
            DcbBuffer<float> out = dcb->LowpassAbs(in, s.a, s.b);
            ASSERT_NE(out, nullptr);
            means[path].assign(out.get(), out.get() + dcb->PixelCount() * 2);
        }
        Dcb::LimitCandidateVectorWidth(512);
        ASSERT_EQ(std::memcmp(means[0].data(), means[1].data(), means[0].size() * sizeof(float)), 0)
            << s.a << "x" << s.b;
    }
}

// The second gradient and the low-pass that the AVX-512 path writes over their input map have
// the plain passes' bits: over widths that end the vectors at every place (row lengths below
// one vector, and more than one), windows wider or taller than the map, and maps of ordinary
// values, of values of very different sizes and of infinities, values that are not numbers,
// signed zeros and subnormals. The low-pass gives its input up in both paths.
TEST(DcbGradientMaps, InPlacePassesGiveThePlainBits)
{
    if (Dcb::CandidateVectorWidth() < 512)
        GTEST_SKIP() << "no AVX-512 on this processor (or vector code is off)";
    struct {
        int32_t w, h;
    } const sizes[] = {{1, 1},  {2, 3},  {3, 2}, {4, 4},   {5, 7},   {6, 5},   {7, 9},   {8, 3},  {9, 8},
                       {10, 6}, {11, 11}, {12, 4}, {13, 5}, {17, 9}, {19, 13}, {33, 17}, {70, 9}};
    struct {
        const char* name;
        std::function<float(std::mt19937&)> value;
    } const kinds[] = {
        {"ordinary", [](std::mt19937& rng) { return std::uniform_real_distribution<float>(-100, 100)(rng); }},
        {"scales",
         [](std::mt19937& rng) {
             return std::uniform_real_distribution<float>(-1, 1)(rng) *
                    std::pow(10.0f, float(std::uniform_int_distribution<int>(-30, 30)(rng)));
         }},
        {"specials",
         [](std::mt19937& rng) {
             static const float kValues[] = {0.0f,  -0.0f, INFINITY, -INFINITY, NAN, 1e-45f, -3e-39f, 3.4e38f,
                                             -1.0f, 2.5f};
             return kValues[rng() % 10];
         }},
    };
    struct sPass {
        std::string name;
        std::function<DcbBuffer<float>(CDcbInterpolation&, DcbBuffer<float>)> run;
    };
    std::vector<sPass> passes = {
        {"DoSecondGradient", [](CDcbInterpolation& d, DcbBuffer<float> in) { return d.DoSecondGradient(std::move(in)); }}};
    struct {
        int a, b;
    } const windows[] = {{1, 1}, {3, 3}, {5, 3}, {3, 7}, {0, 3}, {9, 1}, {40, 3}, {3, 40}};
    for (const auto& win : windows) {
        passes.push_back({"LowpassAbs " + std::to_string(win.a) + "x" + std::to_string(win.b),
                          [win](CDcbInterpolation& d, DcbBuffer<float> in) {
                              DcbBuffer<float> out = d.LowpassAbs(in, win.a, win.b);
                              EXPECT_EQ(in, nullptr);
                              return out;
                          }});
    }
    for (const auto& size : sizes) {
        for (const auto& kind : kinds) {
            for (const sPass& pass : passes) {
                std::vector<float> results[2];
                for (int path = 0; path < 2; ++path) {
                    Dcb::LimitCandidateVectorWidth(path == 0 ? 0 : 512);
                    auto dcb = SceneDcb(size.w, size.h, dcbtest::FlatGrey());
                    const uint64_t count = dcb->PixelCount() * 2;
                    DcbBuffer<float> in = CDcbInterpolation::AllocateBuffer<float>(dcb->PixelCount(), 2, "test");
                    std::mt19937 rng(unsigned(size.w * 97 + size.h));
                    for (uint64_t i = 0; i < count; ++i)
                        in[i] = kind.value(rng);
                    const DcbBuffer<float> out = pass.run(*dcb, std::move(in));
                    ASSERT_NE(out, nullptr) << pass.name;
                    results[path] = Values(out, count);
                }
                Dcb::LimitCandidateVectorWidth(512);
                for (size_t i = 0; i < results[0].size(); ++i) {
                    ASSERT_EQ(std::memcmp(&results[0][i], &results[1][i], sizeof(float)), 0)
                        << pass.name << " on " << kind.name << " " << size.w << "x" << size.h << " at pixel " << i / 2
                        << " channel " << i % 2 << ": " << results[0][i] << " against " << results[1][i];
                }
            }
        }
    }
}

// A large map given back while an object lives is handed out again for the next request of its
// size; the maps computed into it clear their border (it reads 0, not what the old map held
// there). A request of another size gets zeros.
TEST(DcbGradientMaps, AGivenBackMapIsReusedCleared)
{
    constexpr int32_t kSide = 1024;  // 8 MiB maps, large enough to be kept
    auto dcb = MakeDcb(kSide, kSide);
    const uint64_t count = dcb->PixelCount() * 2;
    for (const sMap& m : Maps()) {
        if (m.perPixel != 2)
            continue;
        DcbBuffer<float> first = CDcbInterpolation::AllocateBuffer<float>(dcb->PixelCount(), 2, "test");
        ASSERT_NE(first, nullptr);
        std::fill(first.get(), first.get() + count, 7.0f);
        const float* address = first.get();
        first.reset();
        // The image is all zeros: so is every value the map computes.
        const std::vector<float> again = m.make(*dcb);
        ASSERT_EQ(again.size(), count) << m.name;
        EXPECT_EQ(std::count(again.begin(), again.end(), 0.0f), int64_t(count)) << m.name;
        const DcbBuffer<float> reused = CDcbInterpolation::AllocateBuffer<float>(dcb->PixelCount(), 2, "test");
        EXPECT_EQ(reused.get(), address) << m.name;
        EXPECT_EQ(std::count(reused.get(), reused.get() + count, 0.0f), int64_t(count)) << m.name;
    }
    const DcbBuffer<float> other = CDcbInterpolation::AllocateBuffer<float>(dcb->PixelCount(), 3, "test");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(std::count(other.get(), other.get() + dcb->PixelCount() * 3, 0.0f), int64_t(dcb->PixelCount() * 3));
}
