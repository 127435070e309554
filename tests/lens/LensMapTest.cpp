#include "processing/lens/ChromaticAberration.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "lens/AberrationFixture.h"
#include "processing/lens/LensSimd.h"
#include "support/DebugKeys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

using namespace lenstest;

namespace {

constexpr int32_t kSensor = 8;
constexpr double kPitch = 6e-6;
constexpr int32_t kW = 240, kH = 160;

class LensMapTest : public ::testing::Test {
protected:
    void SetUp() override { lens_ = LensWith({4, 0, 0, 0, 0}, {-4, 0, 0, 0, 0}, {-8, 0, 2, 0, 0}); }
    void TearDown() override
    {
        ::testing::internal::CaptureStderr();
        FreeLensMapCache();
        ::testing::internal::GetCapturedStderr();
        ForgetLenses();
    }
    std::unique_ptr<CCorrectChromaticAberration> Make(int32_t flags, const CLensInfo* lens = nullptr)
    {
        return std::make_unique<CCorrectChromaticAberration>(kSensor, lens != nullptr ? lens : lens_.get(), flags, 1,
                                                             kW, kPitch, kH, std::vector<sDngOpcode>{});
    }
    std::vector<uint16_t> Preview(double period = 20) const
    {
        auto chart = Chart(kW, kH, 3, period);
        return {chart->fData, chart->fData + size_t(kW) * kH * 3};
    }

    std::unique_ptr<CLensInfo> lens_;
};

}  // namespace

TEST_F(LensMapTest, FlagOneLeavesThePreview)
{
    std::vector<uint16_t> image = Preview();
    const std::vector<uint16_t> before = image;
    EXPECT_TRUE(Make(1)->CorrectWithLensMap(image.data(), kW, kH, kSensor, 1, 100));
    EXPECT_EQ(image, before);
    EXPECT_TRUE(ApplyChromaticAberrationCorrection(image.data(), kW, kH, kSensor, lens_.get(), 1, kPitch, 100, {}));
    EXPECT_EQ(image, before);
}

TEST_F(LensMapTest, TheMapIsReusedWhileItsKeyHolds)
{
    auto other = LensWith({4, 0, 0, 0, 0}, {-4, 0, 0, 0, 0}, {-9, 0, 2, 0, 0});
    lens_ = LensWith({4, 0, 0, 0, 0}, {-4, 0, 0, 0, 0}, {-8, 0, 2, 0, 0});
    const struct {
        const char* name;
        int32_t flags, amount, width;
        bool otherLens;
        int32_t interpolation;  // -1: no key
        bool rebuilt;
    } steps[] = {
        {"first", 6, 100, kW, false, -1, true},
        {"same again", 6, 100, kW, false, -1, false},
        {"amount", 6, 50, kW, false, -1, true},
        {"bit 0 only", 7, 50, kW, false, -1, false},
        {"bit 1", 5, 50, kW, false, -1, true},
        {"bit 2", 1 | 2, 50, kW, false, -1, true},
        {"size", 3, 50, kW - 2, false, -1, true},
        {"another lens", 3, 50, kW - 2, true, -1, true},
        {"interpolation", 3, 50, kW - 2, true, 3, true},
        {"interpolation again", 3, 50, kW - 2, true, 3, false},
    };
    for (const auto& s : steps) {
        std::unique_ptr<lgtest::ScopedKeys> keys;
        if (s.interpolation >= 0)
            keys = std::make_unique<lgtest::ScopedKeys>(
                std::initializer_list<std::pair<std::string, double>>{{"ThumbLensInterpol", s.interpolation}});
        std::vector<uint16_t> image = Preview();
        const int64_t before = GetLensMapBuilds();
        Make(s.flags, s.otherLens ? other.get() : nullptr)
            ->CorrectWithLensMap(image.data(), s.width, kH, kSensor, s.flags, s.amount);
        EXPECT_EQ(GetLensMapBuilds() - before, s.rebuilt ? 1 : 0) << s.name;
    }
}

TEST_F(LensMapTest, InterpolationModesAndKernels)
{
    const struct {
        double key;
        int32_t mode;
        uint16_t border;
    } cases[] = {{5, 2, 2}, {1, 1, 0}, {3, 3, 3}, {0, 0, 2}, {-1, 2, 2}};
    for (const auto& c : cases) {
        lgtest::ScopedKeys keys{{"ThumbLensInterpol", c.key}};
        auto ca = Make(6);
        std::vector<uint16_t> image = Preview();
        ca->CorrectWithLensMap(image.data(), kW, kH, kSensor, 6, 100);
        EXPECT_EQ(ca->GetInterpolationMode(), c.mode) << c.key;
        // Without the distortion flag a map entry is its own pixel behind the border.
        auto gainOnly = Make(4);
        gainOnly->CorrectWithLensMap(image.data(), kW, kH, kSensor, 4, 100);
        std::vector<sLensMapEntry> map(size_t(kW) * kH);
        gainOnly->BuildLensMap(kW, kH, 100, map.data());
        EXPECT_EQ(map[size_t(kW) * 7 + 9].x, 9 + c.border) << c.key;
        EXPECT_EQ(map[size_t(kW) * 7 + 9].y, 7 + c.border) << c.key;
        // Fractions: 512 phases, or 1/65536 for the bilinear kernel.
        ca->BuildLensMap(kW, kH, 100, map.data());
        uint16_t largest = 0;
        for (const sLensMapEntry& e : map)
            largest = std::max({largest, e.fx, e.fy});
        if (c.mode == 1) {
            EXPECT_GT(largest, 511);
        } else {
            EXPECT_LE(largest, 511);
        }
    }
    for (const auto& [table, taps] : {std::pair{GetFourTapWeights(true), 4}, {GetFourTapWeights(false), 4},
                                      {GetSixTapWeights(), 6}}) {
        for (int32_t phase = 0; phase < kLensMapPhases; ++phase) {
            int32_t sum = 0;
            for (int32_t k = 0; k < taps; ++k)
                sum += table[phase * taps + k];
            // Truncated weights: each may lose less than one unit either way.
            ASSERT_LE(std::abs(sum - 16384), taps) << phase;
        }
        // The first phase is almost the sample itself.
        EXPECT_GT(table[taps / 2 - 1], 16300);
    }
}

TEST_F(LensMapTest, GainsAndTheFallOffAmount)
{
    auto ca = Make(4);
    std::vector<sLensMapEntry> map(size_t(kW) * kH);
    ca->BuildLensMap(kW, kH, 0, map.data());
    for (const sLensMapEntry& e : map)
        ASSERT_EQ(e.gain, 4096);
    // A sensor whose corners lie 50 mm out, beyond the fall-off table: they take its last sample.
    CCorrectChromaticAberration wide(kSensor, lens_.get(), 4, 1, 14000, kPitch, 10000, {});
    wide.BuildLensMap(kW, kH, 100, map.data());
    EXPECT_NEAR(map[0].gain, wide.GetIllumination(4499) * 4096, 1);
    // The pixel beside the centre: 0.71 preview pixels of 0.35 mm out.
    EXPECT_NEAR(map[size_t(kH / 2) * kW + kW / 2].gain, wide.GetIllumination(24) * 4096, 1);
    EXPECT_GT(wide.GetIllumination(1000), 1.0);
}

TEST_F(LensMapTest, MatchesTheFullResolutionResampler)
{
    // One preview: the lens map (cubic, 512 phases, fixed point) against CorrectRgbImage.
    std::vector<uint16_t> image = Preview(24);
    const std::vector<uint16_t> source = image;
    ASSERT_TRUE(Make(2)->CorrectWithLensMap(image.data(), kW, kH, kSensor, 2, 100));
    EXPECT_NE(image, source);
    CBufferedImage in(kW, kH, 3), out(kW, kH, 3);
    std::memcpy(in.fData, source.data(), source.size() * 2);
    ASSERT_TRUE(Make(2)->CorrectRgbImage(in, CXRect(0, 0, kW, kH), out, CXRect(0, 0, kW, kH)));
    EXPECT_GE(Psnr(image.data(), out.fData, kW, 3, CXRect(6, 6, kW - 6, kH - 6)), 40);

    // The scalar path of the map gives the same integers.
    for (double mode : {2, 0, 3}) {
        lgtest::ScopedKeys kernel{{"ThumbLensInterpol", mode}};
        std::vector<uint16_t> vector = source, scalar = source;
        Make(6)->CorrectWithLensMap(vector.data(), kW, kH, kSensor, 6, 100);
        lgtest::ScopedKeys plain{{"LensMapScalar", 1}};
        Make(6)->CorrectWithLensMap(scalar.data(), kW, kH, kSensor, 6, 100);
        EXPECT_EQ(vector, scalar) << "kernel " << mode;
    }
    lgtest::ScopedKeys keys{{"ThumbLensInterpol", 1}};
    std::vector<uint16_t> bilinear = source;
    Make(2)->CorrectWithLensMap(bilinear.data(), kW, kH, kSensor, 2, 100);
    EXPECT_GE(Psnr(bilinear.data(), out.fData, kW, 3, CXRect(6, 6, kW - 6, kH - 6)), 35);
}

TEST_F(LensMapTest, VectorTapsEqualScalarOnOddSizesAndExtremes)
{
    // Noise with full-scale and zero runs, so that the kernels' overshoot meets both clamps;
    // odd and tiny sizes put every tap on the padded edges; flag 4 brings the gain in.
    if (LensSimd::VectorWidth(256) < 256)
        GTEST_SKIP() << "no AVX2 on this processor";
    std::mt19937 random(5);
    for (const auto& [w, h] : {std::pair{kW, kH}, {37, 23}, {3, 2}, {101, 7}, {2, 9}}) {
        std::vector<uint16_t> source(size_t(w) * size_t(h) * 3);
        for (size_t i = 0; i < source.size(); ++i)
            source[i] = (i / 7) % 5 == 0 ? 65535 : (i / 11) % 7 == 0 ? 0 : uint16_t(random() % 65536);
        for (double mode : {2, 0}) {
            lgtest::ScopedKeys kernel{{"ThumbLensInterpol", mode}};
            auto run = [&](std::initializer_list<std::pair<std::string, double>> keys) {
                lgtest::ScopedKeys scoped(keys);
                std::vector<uint16_t> image = source;
                Make(6)->CorrectWithLensMap(image.data(), w, h, kSensor, 6, 100);
                return image;
            };
            const std::vector<uint16_t> scalar = run({{"LensMapScalar", 1}});
            for (double width : {512, 256}) {
                if (LensSimd::VectorWidth(int(width)) == width) {
                    EXPECT_EQ(run({{"LensVectorWidth", width}}), scalar)
                        << w << " x " << h << ", kernel " << mode << ", width " << width;
                }
            }
            EXPECT_EQ(run({{"LensVectorWidth", 0}}), scalar) << w << " x " << h << ", kernel " << mode;
        }
    }
}

TEST_F(LensMapTest, SixteenPixelGroupsEqualScalar)
{
    // The 512-bit path takes sixteen map entries at a time where they share a source row,
    // lie within 21 source columns and have phases within 32 of each other (modulo 512).
    // Strong barrel and pincushion sets break those conditions in places (several rows or
    // a wide spread in a group, phases wrapping from 511 to 0 inside one; positions held
    // at the edge); widths off a multiple of 16 leave pixels to the one-pixel code; amounts
    // far up and down hold the gain at 65535 and at 0; full-scale and zero runs meet the
    // clamps.
    if (LensSimd::VectorWidth(512) < 512)
        GTEST_SKIP() << "no AVX-512 on this processor";
    // Spreads of 0 to 18 source columns a group, rows changing inside groups.
    const std::vector<double> distortions[] = {
        {-8, 0, 2, 0, 0}, {0, 0, 500, 0, 0}, {0, 0, -400, 0, 0}, {0, 250, 0, 0, 0}};
    const std::pair<int32_t, int32_t> sizes[] = {{kW, kH}, {16, 5}, {17, 9}, {47, 31}, {100, 3}};
    // The routes held to the scalar code. Where the processor has VNNI the group kernel's
    // default is that form; without, both name the multiply-adds of pairs.
    const std::pair<std::vector<std::pair<std::string, double>>, const char*> routes[] = {
        {{}, "groups"},
        {{{"LensMapVnni", 0}}, "groups by multiply-adds of pairs"},
        {{{"LensMapGroups", 0}}, "one pixel at a time"},
        {{{"nosimd", 1}}, "no vector code"},
    };
    std::mt19937 random(17);
    for (const std::vector<double>& distortion : distortions) {
        const std::unique_ptr<CLensInfo> lens = LensWith({4, 0, 0, 0, 0}, {-4, 0, 0, 0, 0}, distortion);
        for (const auto& [w, h] : sizes) {
            std::vector<uint16_t> source(size_t(w) * size_t(h) * 3);
            for (size_t i = 0; i < source.size(); ++i)
                source[i] = (i / 13) % 6 == 0 ? 65535 : (i / 17) % 9 == 0 ? 0 : uint16_t(random() % 65536);
            for (const auto& [mode, amount] : {std::pair{2, 100}, {0, 100}, {2, 6000}, {0, -500}}) {
                lgtest::ScopedKeys kernel{{"ThumbLensInterpol", mode}};
                auto run = [&](const std::vector<std::pair<std::string, double>>& keys) {
                    lgtest::ScopedKeys scoped(keys);
                    std::vector<uint16_t> image = source;
                    Make(6, lens.get())->CorrectWithLensMap(image.data(), w, h, kSensor, 6, amount);
                    return image;
                };
                const std::vector<uint16_t> scalar = run({{"LensMapScalar", 1}});
                EXPECT_NE(scalar, source);
                const std::string what = std::to_string(w) + " x " + std::to_string(h) + ", distortion " +
                                         std::to_string(distortion[0]) + ", kernel " + std::to_string(mode) +
                                         ", amount " + std::to_string(amount);
                for (const auto& [keys, route] : routes)
                    EXPECT_EQ(run(keys), scalar) << what << ", " << route;
            }
        }
    }
}

TEST_F(LensMapTest, SensorPreviewAndFree)
{
    ASSERT_GT(GetSensorWidth(kSensor), 0);
    // Landscape and portrait previews of the sensor, and one of a size the map cannot hold.
    for (const auto& [w, h] : {std::pair{kW, kH}, {kH, kW}, {1, 1}}) {
        std::vector<uint16_t> image(size_t(w) * size_t(h) * 3, 30000);
        EXPECT_TRUE(ApplyChromaticAberrationCorrection(image.data(), w, h, kSensor, lens_.get(), 6,
                                                       GetSensorPixelPitchMeters(kSensor), 100, {}));
    }
    ::testing::internal::CaptureStderr();
    FreeLensMapCache();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "FreeLensMapCache");
    // A map is built again after the cache was freed.
    const int64_t before = GetLensMapBuilds();
    std::vector<uint16_t> image = Preview();
    Make(2)->CorrectWithLensMap(image.data(), kW, kH, kSensor, 2, 100);
    EXPECT_EQ(GetLensMapBuilds(), before + 1);
}
