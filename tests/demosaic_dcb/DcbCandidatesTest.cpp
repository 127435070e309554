#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"

#include "demosaic_dcb/DcbTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

using dcbtest::CScopedKeys;
using dcbtest::LoadMosaic;
using dcbtest::MakeDcb;
using dcbtest::sDcbArgs;

namespace {

// One way of building a candidate: green step, colour step, both for one direction.
struct sVariant {
    const char* name;
    bool horizontal;
    void (CDcbInterpolation::*green)(float*);
    void (CDcbInterpolation::*color)(float*);
};

const sVariant kVariants[] = {
    {"plain hor", true, &CDcbInterpolation::InterpolateGreenHor, &CDcbInterpolation::InterpolateColorHor},
    {"ratio hor", true, &CDcbInterpolation::InterpolateGreenHorRatio, &CDcbInterpolation::InterpolateColorHor},
    {"smooth hor", true, &CDcbInterpolation::InterpolateGreenHor, &CDcbInterpolation::InterpolateColorHorSmooth},
    {"plain ver", false, &CDcbInterpolation::InterpolateGreenVer, &CDcbInterpolation::InterpolateColorVer},
    {"ratio ver", false, &CDcbInterpolation::InterpolateGreenVerRatio, &CDcbInterpolation::InterpolateColorVer},
    {"smooth ver", false, &CDcbInterpolation::InterpolateGreenVer, &CDcbInterpolation::InterpolateColorVerSmooth},
};

float* Candidate(CDcbInterpolation& dcb, const sVariant& v) { return v.horizontal ? dcb.fImHor.get() : dcb.fImVer.get(); }

void Build(CDcbInterpolation& dcb, const sVariant& v)
{
    float* cand = Candidate(dcb, v);
    (dcb.*v.green)(cand);
    (dcb.*v.color)(cand);
    dcb.CopyBayerSamples(cand);
}

float At(const float* cand, const CDcbInterpolation& dcb, int r, int c, int plane)
{
    return cand[(int64_t(r) * dcb.fDirWidth + c) * 3 + plane];
}

}  // namespace


// A grey scene that does not change along the candidate's direction is reproduced exactly
// away from the borders, by every variant and colour rule.
TEST(DcbCandidates, ReproduceSceneConstantAlongTheirDirection)
{
    for (int mult : {1, 2, 3, 4, 5}) {
        CScopedKeys keys({{"DcbMultColor", mult}});
        for (const sVariant& v : kVariants) {
            auto dcb = MakeDcb();
            LoadMosaic(*dcb, v.horizontal ? dcbtest::HorizontalBars() : dcbtest::VerticalBars());
            Build(*dcb, v);
            const float* cand = Candidate(*dcb, v);
            for (int r = 4; r < 20; ++r) {
                for (int c = 4; c < 20; ++c) {
                    const double expected = dcbtest::StripeLevel(v.horizontal ? r : c);
                    for (int plane = 0; plane < 3; ++plane)
                        ASSERT_NEAR(At(cand, *dcb, r, c, plane), expected, 1.0)
                            << v.name << " mult " << mult << " at " << r << "," << c << " plane " << plane;
                }
            }
        }
    }
}

TEST(DcbCandidates, StoredValuesAreWholeNumbersInRange)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pick(0, 3);
    const uint16_t levels[4] = {0, 1, 40000, 65535};
    for (int mult : {1, 2, 3, 4}) {
        CScopedKeys keys({{"DcbMultColor", mult}});
        for (const sVariant& v : kVariants) {
            sDcbArgs args;
            args.width = 17;
            args.height = 13;
            args.gainScale = 0;  // no noise term in the smooth ratios: divisors can be 0
            auto dcb = MakeDcb(args);
            LoadMosaic(*dcb, [&](int, int, int) { return levels[pick(rng)]; });
            Build(*dcb, v);
            const float* cand = Candidate(*dcb, v);
            for (uint64_t i = 0; i < dcb->PixelCount() * 3; ++i) {
                const float x = cand[i];
                ASSERT_TRUE(x >= 0 && x <= 65535 && x == std::trunc(x)) << v.name << " mult " << mult << " " << x;
            }
        }
    }
}

TEST(DcbCandidates, FewerThanFiveRowsLeaveGreensZero)
{
    sDcbArgs args;
    args.height = 4;
    auto dcb = MakeDcb(args);
    LoadMosaic(*dcb, dcbtest::FlatGrey());
    for (const sVariant& v : kVariants)
        (dcb.get()->*v.green)(Candidate(*dcb, v));
    for (const float* cand : {dcb->fImHor.get(), dcb->fImVer.get()}) {
        for (int r = 0; r < 4; ++r) {
            for (int c = r & 1; c < dcb->fDirWidth; c += 2)
                ASSERT_EQ(At(cand, *dcb, r, c, 1), 0.0f) << r << "," << c;
        }
    }
}

TEST(DcbCandidates, RatioGreenUsesOneAsDivisor)
{
    for (const sVariant& v : {kVariants[1], kVariants[4]}) {
        auto dcb = MakeDcb();
        LoadMosaic(*dcb, [](int r, int c, int plane) {
            // Red sites of rows 8 and column 8 are 0 around the site (8, 8); greens stay bright.
            const bool dark = plane == 0 && (r == 8 || c == 8);
            return dark ? 0.0 : 30000.0;
        });
        (dcb.get()->*v.green)(Candidate(*dcb, v));
        const float g = At(Candidate(*dcb, v), *dcb, 8, 8, 1);
        EXPECT_EQ(g, 0.0f) << v.name;
        // A neighbour of ordinary level: own sample / mean of its line times the green mean.
        EXPECT_EQ(At(Candidate(*dcb, v), *dcb, 12, 12, 1), 30000.0f) << v.name;
    }
}

TEST(DcbCandidates, SmoothColourUsesMidpointForEqualGreens)
{
    sDcbArgs args;
    args.gainScale = 0.25;  // noise term n = 10
    auto dcb = MakeDcb(args);
    // Red site (8, 8): greens above and below equal (1000); blue diagonals above 800, below
    // 400; everything else green 1000 and colour 600.
    LoadMosaic(*dcb, [](int r, int, int plane) {
        if (plane == 1)
            return 1000.0;
        if (plane == 2)
            return r == 7 ? 800.0 : r == 9 ? 400.0 : 600.0;
        return 600.0;
    });
    float* cand = dcb->fImHor.get();
    dcb->InterpolateGreenHor(cand);
    dcb->InterpolateColorHorSmooth(cand);
    const double n = 10;
    const double u = (3 * (800 + 800) + n) / (2 * (1000 + 1000 + 1000) + n);
    const double l = (3 * (400 + 400) + n) / (2 * (1000 + 1000 + 1000) + n);
    EXPECT_EQ(At(cand, *dcb, 8, 8, 2), std::trunc((l * 0.5 + u * 0.5) * 1000));
}

TEST(DcbCandidates, CopyBayerSamplesReachesEveryPixel)
{
    sDcbArgs args;
    args.width = 9;
    args.height = 7;
    auto dcb = MakeDcb(args);
    LoadMosaic(*dcb, [](int r, int c, int plane) { return 1 + r * 100 + c * 10 + plane; });
    dcb->CopyBayerSamples(dcb->fImVer.get());
    for (int r = 0; r < 7; ++r) {
        for (int c = 0; c < 9; ++c) {
            const int color = CDcbInterpolation::ColorAt(r, c);
            for (int plane = 0; plane < 3; ++plane) {
                const float expected = plane == color ? float(1 + r * 100 + c * 10 + plane) : 0.0f;
                ASSERT_EQ(At(dcb->fImVer.get(), *dcb, r, c, plane), expected) << r << "," << c << " " << plane;
            }
        }
    }
    // The interpolating steps leave the outer band alone.
    dcb->InterpolateGreenHor(dcb->fImHor.get());
    dcb->InterpolateColorHor(dcb->fImHor.get());
    for (int c = 0; c < 9; ++c) {
        for (int plane = 0; plane < 3; ++plane) {
            EXPECT_EQ(At(dcb->fImHor.get(), *dcb, 0, c, plane), 0.0f);
            EXPECT_EQ(At(dcb->fImHor.get(), *dcb, 6, c, plane), 0.0f);
        }
    }
}

namespace {

// Builds both candidates of dcb in one sweep and step by step (on copies of their present
// contents) and expects the same bits; what names the case.
void ExpectOneSweepMatchesSteps(CDcbInterpolation& dcb, const std::string& what)
{
    const bool ratio = (dcb.fIniInt & 1) != 0;
    const bool smooth = (dcb.fIniInt & 2) != 0;
    const uint64_t values = dcb.PixelCount() * 3;
    for (bool horizontal : {true, false}) {
        float* cand = horizontal ? dcb.fImHor.get() : dcb.fImVer.get();
        std::vector<float> stepped(cand, cand + values);
        float* ref = stepped.data();
        if (horizontal) {
            ratio ? dcb.InterpolateGreenHorRatio(ref) : dcb.InterpolateGreenHor(ref);
            smooth ? dcb.InterpolateColorHorSmooth(ref) : dcb.InterpolateColorHor(ref);
            dcb.BuildCandidateHor(cand);
        } else {
            ratio ? dcb.InterpolateGreenVerRatio(ref) : dcb.InterpolateGreenVer(ref);
            smooth ? dcb.InterpolateColorVerSmooth(ref) : dcb.InterpolateColorVer(ref);
            dcb.BuildCandidateVer(cand);
        }
        dcb.CopyBayerSamples(ref);
        for (uint64_t i = 0; i < values; ++i) {
            ASSERT_EQ(std::memcmp(&cand[i], &ref[i], sizeof(float)), 0)
                << (horizontal ? "hor " : "ver ") << what << " pixel " << i / 3 % dcb.fDirWidth << ","
                << i / 3 / dcb.fDirWidth << " plane " << i % 3 << ": " << cand[i] << " vs " << ref[i];
        }
    }
}

}  // namespace

// The one-sweep build gives the same bits as green, colour and copy run one after the other,
// for every variant, on random mosaics whose sizes put edge rows and columns next to each
// other (down to images too small for any step), with each vector width the processor has:
// the AVX-512 rows (from 64 columns and 8 rows; the widths end their rows at every offset
// into a block, and the rows start their blocks on both kinds of site), the SSE2 blocks and
// no vector code ("nosimd"). Both candidates start from the same random non-integer
// contents, so a value read before or after it is written would show.
TEST(DcbCandidates, OneSweepBuildMatchesStepByStep)
{
    struct sSize {
        int32_t width, height;
    };
    const sSize kSizes[] = {{1, 1}, {2, 3}, {2, 9}, {9, 2}, {3, 3}, {4, 4}, {5, 5}, {3, 8}, {9, 4}, {6, 7},
                            {7, 6}, {5, 13}, {13, 5}, {17, 11}, {33, 9}, {8, 31}, {65, 23}, {64, 8},
                            {64, 12}, {71, 9}, {96, 7}, {97, 10}, {118, 11}, {129, 8}, {150, 13}, {203, 9}};
    struct sSettings {
        int iniInt, mult;
    };
    const sSettings kSettings[] = {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 0}, {0, 5}, {1, 1},
                                   {1, 3}, {2, 1}, {2, 4}, {3, 1}, {3, 2}};
    std::mt19937 rng(72);
    std::uniform_int_distribution<int> level(0, 65535);
    std::uniform_int_distribution<int> pick(0, 7);
    std::uniform_real_distribution<float> junk(-100.0f, 70000.0f);
    for (const sSettings& s : kSettings) {
        for (int width : {512, 128, 0}) {
            std::vector<std::pair<std::string, int>> keyList = {{"DcbIniInt", s.iniInt}, {"DcbMultColor", s.mult}};
            if (width == 0)
                keyList.emplace_back("nosimd", 1);
            CScopedKeys keys(keyList);
            Dcb::LimitCandidateVectorWidth(width);
            if (width > 0 && Dcb::CandidateVectorWidth() < width)
                continue;  // not on this processor
            for (const sSize& size : kSizes) {
                sDcbArgs args;
                args.width = size.width;
                args.height = size.height;
                auto dcb = MakeDcb(args);
                ASSERT_EQ(dcb->fIniInt, s.iniInt);
                ASSERT_EQ(dcb->fMultColor, s.mult);
                // Mostly any level, with runs of the extremes where divisors and clamps meet.
                LoadMosaic(*dcb, [&](int, int, int) {
                    const int p = pick(rng);
                    return p == 0 ? 0.0 : p == 1 ? 65535.0 : double(level(rng));
                });
                for (uint64_t i = 0; i < dcb->PixelCount() * 3; ++i)
                    dcb->fImHor[i] = dcb->fImVer[i] = junk(rng);
                ExpectOneSweepMatchesSteps(*dcb, "vector width " + std::to_string(width) + " iniInt " +
                                                     std::to_string(s.iniInt) + " mult " + std::to_string(s.mult) +
                                                     " size " + std::to_string(size.width) + "x" +
                                                     std::to_string(size.height));
                if (HasFatalFailure()) {
                    Dcb::LimitCandidateVectorWidth(512);
                    return;
                }
            }
        }
    }
    Dcb::LimitCandidateVectorWidth(512);
}

// The AVX-512 rows make the site greens of a row and their ratios (s + 1) / (g + 1) without a
// division where the remainder proves the quotient; every ratio is the division's, for every
// site sample against greens near both ends, around powers of two and at random.
TEST(DcbCandidates, SiteRatiosAreTheDivisions)
{
    if (Dcb::CandidateVectorWidth() < 512)
        GTEST_SKIP() << "no AVX-512 on this processor";
    constexpr int32_t kSites = 65536;
    constexpr int32_t kBefore = 16;
    constexpr int32_t kAfter = 48;
    std::vector<int32_t> site(kBefore + kSites + kAfter), green(site.size()), g(site.size());
    std::vector<double> q(site.size());
    for (int32_t j = 0; j < kSites; ++j)
        site[kBefore + j] = j;
    std::vector<int32_t> greens = {0, 1, 2, 3, 4, 5, 6, 7, 254, 255, 256, 4095, 4096, 32767, 32768, 65533, 65534, 65535};
    std::mt19937 rng(720);
    std::uniform_int_distribution<int32_t> level(0, 65535);
    for (int i = 0; i < 14; ++i)
        greens.push_back(level(rng));
    const Dcb::sSiteRow row{site.data() + kBefore, green.data() + kBefore, g.data() + kBefore, q.data() + kBefore};
    for (int32_t value : greens) {
        // Along an even row the greens of site j are green samples j - 1 and j.
        std::fill(green.begin(), green.end(), value);
        Dcb::SiteGreens512(row, row, row, 2, true, true, kSites);
        for (int32_t j = 0; j < kSites; ++j) {
            ASSERT_EQ(row.g[j], value);
            const double expected = double(j + 1) / double(value + 1);
            ASSERT_EQ(std::memcmp(&row.q[j], &expected, sizeof(double)), 0)
                << "(" << j << " + 1) / (" << value << " + 1): " << row.q[j] << " vs " << expected;
        }
    }
}
