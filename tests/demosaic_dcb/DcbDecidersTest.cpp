#include "processing/demosaic_dcb/DcbInterpolation.h"
#include "processing/demosaic_dcb/DcbInterpolationPrivate.h"

#include "core/image/GenImage.h"
#include "demosaic_dcb/DcbTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <vector>

using dcbtest::CScopedKeys;
using dcbtest::LoadMosaic;
using dcbtest::MakeDcb;
using dcbtest::sDcbArgs;

namespace {

struct sDecider {
    int number;  // the "DcbDecide" value
    bool greenTwin;
    int forced;  // the code every site gets, -1 when the scene decides
    std::function<void(CDcbInterpolation&)> run;
};

// A gradient image for the second-gradient decider; with "DcbGammaGrad" 0 its values must
// not matter, so they are irregular.
void MakeGradientImage(CDcbInterpolation& dcb)
{
    dcb.fImGradC = CDcbInterpolation::AllocateBuffer<float>(dcb.PixelCount(), 2, "test gradients");
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> value(-5000, 5000);
    for (uint64_t i = 0; i < dcb.PixelCount() * 2; ++i)
        dcb.fImGradC[i] = value(rng);
}

const std::vector<sDecider>& Deciders()
{
    static const std::vector<sDecider> deciders = {
        {0, false, -1, [](CDcbInterpolation& d) { d.DecideHV(d.fImHor.get(), d.fImVer.get()); }},
        {1, false, -1, [](CDcbInterpolation& d) { d.DecideHVNormDiffSd(d.fImHor.get(), d.fImVer.get()); }},
        {2, false, -1, [](CDcbInterpolation& d) { d.DecideHVCorrelation(d.fImHor.get(), d.fImVer.get()); }},
        {3, true, -1,
         [](CDcbInterpolation& d) {
             d.DecideHVMinColDIffSd(d.fImHor.get(), d.fImVer.get());
             d.DecideHVMinColDIffSdAtGr(d.fImHor.get(), d.fImVer.get());
         }},
        {7, true, -1,
         [](CDcbInterpolation& d) {
             d.DecideHVComposite(d.fImHor.get(), d.fImVer.get());
             d.DecideHVCompositeAtGr(d.fImHor.get(), d.fImVer.get());
         }},
        {8, true, -1,
         [](CDcbInterpolation& d) {
             d.DecideGradCDiff(d.fImHor.get(), d.fImVer.get());
             d.DecideGradCDiffAtGr(d.fImHor.get(), d.fImVer.get());
         }},
        {9, false, -1, [](CDcbInterpolation& d) { d.DecideHV(d.fImHor.get(), d.fImVer.get()); }},
        {11, false, -1,
         [](CDcbInterpolation& d) {
             MakeGradientImage(d);
             EXPECT_TRUE(d.DecideGrad2(d.fImHor.get(), d.fImVer.get()));
         }},
        {100, false, 0, [](CDcbInterpolation& d) { d.ForceHorizontal(d.fImHor.get()); }},
        {101, false, 1, [](CDcbInterpolation& d) { d.ForceVertical(d.fImVer.get()); }},
    };
    return deciders;
}

uint16_t Dir(const CDcbInterpolation& d, int r, int c, int channel)
{
    return d.fImageDir[(int64_t(r) * d.fDirWidth + c) * 4 + channel];
}

// Marks the direction code of every pixel, so that sites a decider skips show up.
constexpr uint16_t kUndecided = 7;

void MarkCodes(CDcbInterpolation& d)
{
    for (uint64_t p = 0; p < d.PixelCount(); ++p)
        d.fImageDir[p * 4 + 3] = kUndecided;
}

}  // namespace

// Stripes across the image are best interpolated along them: vertical bars give code 1,
// horizontal bars code 0, and a flat area ties and gives 1. The chosen candidate's colours
// are written; the site's own sample stays.
TEST(DcbDeciders, RenderedScenesChooseTheDirectionAlongTheStripes)
{
    struct {
        const char* name;
        dcbtest::Scene scene;
        uint16_t code;
    } const scenes[] = {
        {"vertical bars", dcbtest::VerticalBars(), 1},
        {"horizontal bars", dcbtest::HorizontalBars(), 0},
        {"flat grey", dcbtest::FlatGrey(), 1},
    };
    CScopedKeys keys({{"DcbGammaGrad", 0}});
    for (const sDecider& decider : Deciders()) {
        for (const auto& s : scenes) {
            auto dcb = MakeDcb();
            LoadMosaic(*dcb, s.scene);
            dcbtest::BuildPlainCandidates(*dcb);
            MarkCodes(*dcb);
            decider.run(*dcb);
            const uint16_t expected = decider.forced >= 0 ? uint16_t(decider.forced) : s.code;
            for (int r = 5; r < 19; ++r) {
                const int k = CDcbInterpolation::ColorAt(r, r);
                for (int c = 5; c < 19; ++c) {
                    const bool green = CDcbInterpolation::ColorAt(r, c) == 1;
                    if (green && !decider.greenTwin) {
                        ASSERT_EQ(Dir(*dcb, r, c, 3), kUndecided) << decider.number << " " << s.name;
                        continue;
                    }
                    const uint16_t code = Dir(*dcb, r, c, 3);
                    ASSERT_EQ(code, expected) << "decider " << decider.number << " " << s.name << " at " << r << ","
                                              << c;
                    const float* winner = code == 0 ? dcb->fImHor.get() : dcb->fImVer.get();
                    const int64_t p = int64_t(r) * dcb->fDirWidth + c;
                    for (int plane = 0; plane < 3; ++plane) {
                        const uint16_t want = plane == CDcbInterpolation::ColorAt(r, c)
                                                  ? uint16_t(s.scene(r, c, plane))
                                                  : uint16_t(winner[p * 3 + plane]);
                        ASSERT_EQ(Dir(*dcb, r, c, plane), want)
                            << "decider " << decider.number << " " << s.name << " plane " << plane << " k " << k;
                    }
                }
            }
        }
    }
}

TEST(DcbDeciders, FewerThanFiveRowsLeaveTheImage)
{
    for (const sDecider& decider : Deciders()) {
        sDcbArgs args;
        args.width = 16;
        args.height = 4;
        auto dcb = MakeDcb(args);
        std::mt19937 rng(5);
        for (uint64_t i = 0; i < dcb->PixelCount() * 4; ++i)
            dcb->fImageDir[i] = uint16_t(rng());
        dcbtest::BuildPlainCandidates(*dcb);
        const std::vector<uint16_t> before(dcb->fImageDir.get(), dcb->fImageDir.get() + dcb->PixelCount() * 4);
        decider.run(*dcb);
        EXPECT_TRUE(std::equal(before.begin(), before.end(), dcb->fImageDir.get())) << decider.number;
    }
}

// A cost that is not a number never picks the horizontal candidate; a value that is not a
// number is written as 0.
TEST(DcbDeciders, NotANumberChoosesVertical)
{
    const std::vector<int> statistical = {1, 3, 7, 8};
    for (const sDecider& decider : Deciders()) {
        if (std::find(statistical.begin(), statistical.end(), decider.number) == statistical.end())
            continue;
        auto dcb = MakeDcb();
        LoadMosaic(*dcb, dcbtest::HorizontalBars());
        dcbtest::BuildPlainCandidates(*dcb);
        float* nan = dcb->fImHor.get() + (10 * 24 + 11) * 3;
        nan[0] = nan[1] = nan[2] = NAN;
        decider.run(*dcb);
        EXPECT_EQ(Dir(*dcb, 10, 10, 3), 1) << decider.number;
        EXPECT_EQ(Dir(*dcb, 14, 14, 3), 0) << decider.number;  // far from the damage
    }
    auto dcb = MakeDcb();
    LoadMosaic(*dcb, dcbtest::FlatGrey());
    dcbtest::BuildPlainCandidates(*dcb);
    float* nan = dcb->fImHor.get() + (10 * 24 + 10) * 3;
    nan[1] = NAN;
    nan[2] = 70000;
    dcb->ForceHorizontal(dcb->fImHor.get());
    EXPECT_EQ(Dir(*dcb, 10, 10, 1), 0);
    EXPECT_EQ(Dir(*dcb, 10, 10, 2), 65535);
}

TEST(DcbDeciders, SecondGradientNeedsTheGradientImage)
{
    auto dcb = MakeDcb();
    LoadMosaic(*dcb, dcbtest::HorizontalBars());
    dcbtest::BuildPlainCandidates(*dcb);
    const std::vector<uint16_t> before(dcb->fImageDir.get(), dcb->fImageDir.get() + dcb->PixelCount() * 4);
    gDebugManager->ClearLogLines();
    EXPECT_FALSE(dcb->DecideGrad2(dcb->fImHor.get(), dcb->fImVer.get()));
    EXPECT_TRUE(lgtest::LogContains("DecideGrad2() fImGradC NULL!"));
    EXPECT_TRUE(std::equal(before.begin(), before.end(), dcb->fImageDir.get()));
}

// With a gradient weight the gradients do count: a large horizontal gradient turns a
// horizontal choice into a vertical one.
TEST(DcbDeciders, SecondGradientWeighsDistancesByGradients)
{
    auto dcb = MakeDcb();
    dcb->fGammaGrad = 1;
    // Grey rows with a gentle change along each row as well, so both distances are non-zero.
    LoadMosaic(*dcb, [](int r, int c, int) { return dcbtest::StripeLevel(r) + 30 * c + (c % 3) * 200; });
    dcbtest::BuildPlainCandidates(*dcb);
    dcb->DecideHV(dcb->fImHor.get(), dcb->fImVer.get());
    ASSERT_EQ(Dir(*dcb, 10, 10, 3), 0);
    dcb->fImGradC = CDcbInterpolation::AllocateBuffer<float>(dcb->PixelCount(), 2, "test gradients");
    dcb->fImGradC[(10 * 24 + 10) * 2] = 1e9f;
    ASSERT_TRUE(dcb->DecideGrad2(dcb->fImHor.get(), dcb->fImVer.get()));
    EXPECT_EQ(Dir(*dcb, 10, 10, 3), 1);
    EXPECT_EQ(Dir(*dcb, 12, 12, 3), 0);
}

TEST(DcbDeciders, GradientDeciderDebugPlanes)
{
    struct {
        int dumpLevel;
        double fill;  // < 0: no "FillDcb"
        bool planes;
        uint8_t byte;
    } const cases[] = {{0, -1, false, 0}, {4, 255, false, 0}, {8, -1, false, 0}, {9, 255, true, 0xFF},
                       {9, 256, true, 0}, {12, -1, true, 0}};
    const std::string folder = CGenImage::GetDumpFolder();
    ASSERT_FALSE(folder.empty());
    const std::string gradRatio = folder + "GradRatioW24H24.raw";
    for (const auto& c : cases) {
        std::filesystem::remove(gradRatio);
        std::vector<std::pair<std::string, double>> keys = {{"dumpDCB", c.dumpLevel}};
        if (c.fill >= 0)
            keys.push_back({"FillDcb", c.fill});
        CScopedKeys scoped(keys);
        auto dcb = MakeDcb();
        LoadMosaic(*dcb, dcbtest::FlatGrey());
        dcbtest::BuildPlainCandidates(*dcb);
        dcb->DecideGradCDiff(dcb->fImHor.get(), dcb->fImVer.get());
        dcb->DecideGradCDiffAtGr(dcb->fImHor.get(), dcb->fImVer.get());
        EXPECT_EQ(dcb->fImCorrHor != nullptr, c.planes) << c.dumpLevel;
        EXPECT_EQ(dcb->fImGradRatio != nullptr, c.planes) << c.dumpLevel;
        EXPECT_EQ(std::filesystem::exists(gradRatio), c.planes) << c.dumpLevel;
        EXPECT_EQ(dcb->fImDiffMeanHor, nullptr);
        if (!c.planes)
            continue;
        const uint64_t bytes = dcb->PixelCount() * 12;
        for (const float* plane : {dcb->fImCorrHor.get(), dcb->fImCorrVer.get(), dcb->fImNotDirInd.get()}) {
            const uint8_t* b = reinterpret_cast<const uint8_t*>(plane);
            EXPECT_TRUE(std::all_of(b, b + bytes, [&](uint8_t x) { return x == c.byte; })) << c.fill;
        }
        // Flat: no gradient either way, so every decided site stores the neutral ratio.
        for (int plane = 0; plane < 3; ++plane) {
            EXPECT_EQ(dcb->fImGradRatio[(10 * 24 + 10) * 3 + plane], 32767.0f);
            EXPECT_EQ(dcb->fImGradRatio[(10 * 24 + 11) * 3 + plane], 32767.0f);
        }
    }
    std::filesystem::remove(gradRatio);
}

// The line statistics decider's covariance option: two flat lines co-vary fully (1), so a
// flat area still ties and takes the vertical candidate; the log line names the weights.
TEST(DcbDeciders, LineStatisticsOptionsAndLogLines)
{
    struct {
        std::vector<std::pair<std::string, double>> keys;
        void (CDcbInterpolation::*decide)(const float*, const float*);
        const char* logged;
    } const cases[] = {
        {{{"DcbUseCov", 1}, {"DcbUseAntiCorr", 1}, {"logDCB", 3}},
         &CDcbInterpolation::DecideHVMinColDIffSd,
         "DecideHVMinColDIffSd() HVSdRBDiffAlpha=0.4 CDiffSdXAlpha=0.05 fCDiffMnXAlpha=0 UseCov=1 UseAntiCorr=1"},
        {{{"DcbNoMeanRGBNorm", 1}, {"logDCB", 2}}, &CDcbInterpolation::DecideHVComposite,
         "DecideHVComposite() Alpha=1e-06 Beta=1 DcbCol=63"},
    };
    for (const auto& c : cases) {
        CScopedKeys keys(c.keys);
        for (const auto& [scene, code] : {std::pair{dcbtest::FlatGrey(), 1}, std::pair{dcbtest::HorizontalBars(), 0}}) {
            gDebugManager->ClearLogLines();
            auto dcb = MakeDcb();
            LoadMosaic(*dcb, scene);
            dcbtest::BuildPlainCandidates(*dcb);
            (dcb.get()->*c.decide)(dcb->fImHor.get(), dcb->fImVer.get());
            EXPECT_EQ(Dir(*dcb, 10, 10, 3), code) << c.logged;
            EXPECT_TRUE(lgtest::LogContains(c.logged)) << c.logged;
        }
    }
}

namespace {

std::vector<uint16_t> Codes(const CDcbInterpolation& d)
{
    std::vector<uint16_t> codes;
    for (uint64_t p = 0; p < d.PixelCount(); ++p)
        codes.push_back(d.fImageDir[p * 4 + 3]);
    return codes;
}

}  // namespace

// The composite weighting adds its line-change terms whatever their sign and always
// normalises; the line statistics decider leaves out terms of weight 0 or below and honours
// "DcbNoMeanRGBNorm".
TEST(DcbDeciders, CompositeAndLineStatisticsWeighDifferently)
{
    using Decide = void (CDcbInterpolation::*)(const float*, const float*);
    struct {
        Decide decide;
        uint16_t codeWithNegativeBeta;
        bool normalisationMatters;
    } const cases[] = {
        {&CDcbInterpolation::DecideHVMinColDIffSd, 0, true},
        {&CDcbInterpolation::DecideHVComposite, 1, false},
    };
    for (const auto& c : cases) {
        auto dcb = MakeDcb();
        LoadMosaic(*dcb, dcbtest::HorizontalBars());
        dcbtest::BuildPlainCandidates(*dcb);
        dcb->fCDiffSdXAlpha = -1000;
        (dcb.get()->*c.decide)(dcb->fImHor.get(), dcb->fImVer.get());
        EXPECT_EQ(Dir(*dcb, 10, 10, 3), c.codeWithNegativeBeta);

        std::vector<uint16_t> codes[2];
        for (bool noNorm : {false, true}) {
            auto noisy = MakeDcb();
            noisy->fNoMeanRGBNorm = noNorm;
            LoadMosaic(*noisy, dcbtest::NoisyScene());
            dcbtest::BuildPlainCandidates(*noisy);
            (noisy.get()->*c.decide)(noisy->fImHor.get(), noisy->fImVer.get());
            codes[noNorm] = Codes(*noisy);
        }
        EXPECT_EQ(codes[0] != codes[1], c.normalisationMatters);
    }
}

// Only sites two or more samples from every border are decided; the green pass starts at
// column 3 on even rows and 4 on odd ones.
TEST(DcbDeciders, SweepDecidesOnlyInteriorSites)
{
    for (const sDecider& decider : Deciders()) {
        sDcbArgs args;
        args.width = 11;
        args.height = 9;
        auto dcb = MakeDcb(args);
        LoadMosaic(*dcb, dcbtest::FlatGrey());
        dcbtest::BuildPlainCandidates(*dcb);
        MarkCodes(*dcb);
        decider.run(*dcb);
        for (int r = 0; r < 9; ++r) {
            for (int c = 0; c < 11; ++c) {
                const bool green = CDcbInterpolation::ColorAt(r, c) == 1;
                const bool interior = r >= 2 && r <= 6 && c >= 2 && c <= 8;
                const bool swept = interior && (green ? decider.greenTwin && c >= 3 + (r & 1) : true);
                ASSERT_EQ(Dir(*dcb, r, c, 3) != kUndecided, swept) << decider.number << " at " << r << "," << c;
            }
        }
    }
}

// The default decider takes its window sums from running row sums, strip by strip, and its
// costs eight sites at a time where the processor has the vector code; site by site, from the
// rows in scalar code and from the rows in vector code it gives the same decisions, values and
// gradient ratios bit for bit: wide images (several strips, a partial last one), narrow and
// short ones, striped scenes whose centre lines stand out (the ridge terms) and irregular
// ones, candidates of any integer level, and candidates that are not integers (which the rows
// cannot sum exactly, so that those images are decided site by site).
TEST(DcbDeciders, GradientDeciderRowSumsMatchSiteBySite)
{
    struct {
        int32_t w, h;
    } const sizes[] = {{23, 21}, {7, 30}, {5, 5}, {531, 7}, {262, 7}};
    enum eCandidates { kPlain, kRandom, kFractions };
    struct {
        const char* name;
        dcbtest::Scene scene;
    } const scenes[] = {
        {"noisy", dcbtest::NoisyScene()},
        {"bars", [](int32_t r, int32_t c, int plane) { return dcbtest::StripeLevel(c) + (r * 7 + c * 13 + plane) % 50; }},
        {"rows", [](int32_t r, int32_t c, int plane) { return dcbtest::StripeLevel(r / 2) + (r * 5 + c * 3 + plane) % 40; }},
    };
    struct {
        double alphaStkGroup, sdXAlpha, mnSumAlpha, alphaGrad;
    } const settings[] = {{2.0, 0.05, 0, 0.01}, {0.25, 1000, 300, 50}, {0, 0, 0, 0}, {-1, 0.05, 2, 0.01}};
    struct {
        bool rows;
        int width;
    } const paths[] = {{false, 0}, {true, 0}, {true, 512}};
    for (const auto& size : sizes) {
        for (const auto& scene : scenes) {
            for (const eCandidates candidates : {kPlain, kRandom, kFractions}) {
                for (const auto& setting : settings) {
                    std::vector<uint16_t> images[3];
                    std::vector<float> ratios[3];
                    for (int path = 0; path < 3; ++path) {
                        Dcb::UseDeciderRows(paths[path].rows);
                        Dcb::LimitCandidateVectorWidth(paths[path].width);
                        auto dcb = MakeDcb(size.w, size.h);
                        LoadMosaic(*dcb, scene.scene);
                        dcbtest::BuildPlainCandidates(*dcb);
                        std::mt19937 rng(uint32_t(size.w * 31 + size.h));
                        std::uniform_int_distribution<int> level(0, 65535);
                        for (float* cand : {dcb->fImHor.get(), dcb->fImVer.get()}) {
                            for (uint64_t i = 0; i < dcb->PixelCount() * 3; ++i) {
                                if (candidates == kRandom)
                                    cand[i] = float(level(rng));
                                else if (candidates == kFractions && i % 5 == 0)
                                    cand[i] += 0.1f * float(i % 7);
                            }
                        }
                        dcb->fAlphaStkGroup = setting.alphaStkGroup;
                        dcb->fCDiffSdXAlpha = setting.sdXAlpha;
                        dcb->fCDiffMnSumAlpha = setting.mnSumAlpha;
                        dcb->fAlphaGrad = setting.alphaGrad;
                        dcb->fImGradRatio = CDcbInterpolation::AllocateBuffer<float>(dcb->PixelCount(), 3, "ratios");
                        ASSERT_NE(dcb->fImGradRatio, nullptr);
                        std::fill(dcb->fImGradRatio.get(), dcb->fImGradRatio.get() + dcb->PixelCount() * 3, -1.0f);
                        dcb->DecideGradCDiff(dcb->fImHor.get(), dcb->fImVer.get());
                        dcb->DecideGradCDiffAtGr(dcb->fImHor.get(), dcb->fImVer.get());
                        images[path] = dcbtest::ImageCopy(*dcb);
                        ratios[path].assign(dcb->fImGradRatio.get(), dcb->fImGradRatio.get() + dcb->PixelCount() * 3);
                    }
                    Dcb::UseDeciderRows(true);
                    Dcb::LimitCandidateVectorWidth(512);
                    for (int path = 1; path < 3; ++path) {
                        const std::string where = std::string(scene.name) + " " + std::to_string(size.w) + "x" +
                                                  std::to_string(size.h) + " candidates " +
                                                  std::to_string(int(candidates)) + " alpha " +
                                                  std::to_string(setting.alphaStkGroup) + " path " +
                                                  std::to_string(path);
                        EXPECT_EQ(images[0], images[path]) << where;
                        EXPECT_EQ(0, std::memcmp(ratios[0].data(), ratios[path].data(), ratios[0].size() * sizeof(float)))
                            << where;
                    }
                }
            }
        }
    }
}

// The same comparison over the work images of the vector-row tests, written straight into the
// samples and both candidates, with and without the gradient ratio image (without it the
// vector rows decide the sites without ridge terms in their lanes): strips cut at both
// column parities, odd sizes, and a scene whose two windows hold the same values at every
// site (all three colours of a pixel alike along anti-diagonals, candidates equal), so that
// every cost ties and a sum taken otherwise in one direction shows, candidates beyond the
// sample range on both sides (still whole numbers, which the winner's stored colours clamp),
// and a single value too large for exact sums, which sends its strip site by site.
TEST(DcbDeciders, GradientDeciderRowSumsMatchSiteBySiteOnRowImages)
{
    std::vector<dcbtest::sRowImage> kinds = dcbtest::CommonRowImages();
    kinds.push_back({"beyond the range", kinds[0].value});
    kinds.push_back({"one too large", kinds[0].value});
    kinds.push_back({"saturated", [](std::mt19937& rng, int32_t, int32_t, int q) {
                         return q == 3 ? dcbtest::RandomCode(rng) : uint16_t(65535);
                     }});
    kinds.push_back({"tied", [](std::mt19937&, int32_t r, int32_t c, int q) {
                         return q == 3 ? uint16_t(0) : uint16_t(500 + 37 * ((r + c) % 11) + 7 * ((r + c) % 3) * q);
                     }});
    struct {
        int32_t w, h;
    } const sizes[] = {{37, 19}, {517, 9}, {6, 5}};
    struct {
        double alphaStkGroup, sdXAlpha, mnSumAlpha, alphaGrad;
    } const settings[] = {{2.0, 0.05, 0, 0.01}, {0.25, 1000, 300, 50}};
    struct {
        bool rows;
        int width;
    } const paths[] = {{false, 0}, {true, 0}, {true, 512}};
    for (const dcbtest::sRowImage& kind : kinds) {
        const bool tied = std::string(kind.name) == "tied";
        const float scale = std::string(kind.name) == "beyond the range" ? 16.0f : 1.0f;
        const float offset = scale == 1.0f ? 0.0f : -500000.0f;
        for (const auto& size : sizes) {
            for (const auto& setting : settings) {
                for (const bool withRatios : {false, true}) {
                    std::vector<uint16_t> images[3];
                    std::vector<float> ratios[3];
                    for (int path = 0; path < 3; ++path) {
                        Dcb::UseDeciderRows(paths[path].rows);
                        Dcb::LimitCandidateVectorWidth(paths[path].width);
                        auto dcb = MakeDcb(size.w, size.h);
                        std::mt19937 rng(uint32_t(size.w * 7 + size.h));
                        for (int32_t r = 0; r < size.h; ++r) {
                            for (int32_t c = 0; c < size.w; ++c) {
                                const int64_t p = dcbtest::Px(*dcb, r, c);
                                for (int q = 0; q < 4; ++q)
                                    dcbtest::At(*dcb, r, c, q) = kind.value(rng, r, c, q);
                                for (int q = 0; q < 3; ++q) {
                                    for (float* cand : {dcb->fImHor.get(), dcb->fImVer.get()}) {
                                        const uint16_t v = tied ? dcbtest::At(*dcb, r, c, q) : kind.value(rng, r, c, q);
                                        cand[p * 3 + q] = float(v) * scale + offset;
                                    }
                                }
                            }
                        }
                        // One value whose square the sums down a column cannot hold beside the
                        // others', so that the sums could not take it out again: in the second strip
                        // of the wide image (in the only one of the others).
                        if (std::string(kind.name) == "one too large")
                            dcb->fImVer[dcbtest::Px(*dcb, 2, std::min(300, size.w - 3)) * 3 + 2] = 1e15f;
                        dcb->fAlphaStkGroup = setting.alphaStkGroup;
                        dcb->fCDiffSdXAlpha = setting.sdXAlpha;
                        dcb->fCDiffMnSumAlpha = setting.mnSumAlpha;
                        dcb->fAlphaGrad = setting.alphaGrad;
                        if (withRatios) {
                            dcb->fImGradRatio = CDcbInterpolation::AllocateBuffer<float>(dcb->PixelCount(), 3, "ratios");
                            ASSERT_NE(dcb->fImGradRatio, nullptr);
                        }
                        dcb->DecideGradCDiff(dcb->fImHor.get(), dcb->fImVer.get());
                        dcb->DecideGradCDiffAtGr(dcb->fImHor.get(), dcb->fImVer.get());
                        images[path] = dcbtest::ImageCopy(*dcb);
                        if (withRatios)
                            ratios[path].assign(dcb->fImGradRatio.get(), dcb->fImGradRatio.get() + dcb->PixelCount() * 3);
                    }
                    Dcb::UseDeciderRows(true);
                    Dcb::LimitCandidateVectorWidth(512);
                    for (int path = 1; path < 3; ++path) {
                        const std::string where = std::string(kind.name) + " " + std::to_string(size.w) + "x" +
                                                  std::to_string(size.h) + " alpha " +
                                                  std::to_string(setting.alphaStkGroup) + " ratios " +
                                                  std::to_string(int(withRatios)) + " path " + std::to_string(path);
                        EXPECT_EQ(images[0], images[path]) << where;
                        ASSERT_EQ(ratios[0].size(), ratios[path].size()) << where;
                        if (withRatios) {
                            EXPECT_EQ(0, std::memcmp(ratios[0].data(), ratios[path].data(), ratios[0].size() * sizeof(float)))
                                << where;
                        }
                    }
                    if (tied && size.w > 6) {
                        // Equal costs leave every site (both passes: from column 2 on even rows, 3 on odd
                        // ones) to the vertical candidate.
                        for (int32_t r = 2; r <= size.h - 3; ++r) {
                            for (int32_t c = 2 + (r & 1); c < size.w - 2; ++c)
                                ASSERT_EQ(images[2][size_t(r * size.w + c) * 4 + 3], 1) << "tied at " << r << "," << c;
                        }
                    }
                }
            }
        }
    }
}

// The spread test computes the four colour-difference spreads at once where the processor has
// the vector code; with and without it, every map pass that runs the test leaves the same
// words: random words and candidates (integers, fractions, and lines flat in both directions,
// whose spreads tie), at red, blue and green sites, with and without the green-site vote.
TEST(DcbDirectionMaps, SpreadTestSameWithAndWithoutVectorCode)
{
    struct sPass {
        const char* what;
        std::function<void(CDcbInterpolation&)> run;
    } const passes[] = {
        {"DoMapTest", [](CDcbInterpolation& d) { d.DoMapTest(1, false, 62, false, true); }},
        {"DoMapTest bc", [](CDcbInterpolation& d) { d.DoMapTest(1, false, 62, true, true); }},
        {"DoMap decide 3", [](CDcbInterpolation& d) {
             d.fDecide = 3;
             d.DoMap(2, false, 62);
         }},
    };
    for (const sPass& pass : passes) {
        for (const int kind : {0, 1, 2}) {
            std::vector<uint16_t> images[2];
            for (int path = 0; path < 2; ++path) {
                Dcb::LimitCandidateVectorWidth(path == 0 ? 0 : 512);
                auto d = MakeDcb(37, 29);
                dcbtest::LoadMosaic(*d, dcbtest::NoisyScene());
                dcbtest::BuildPlainCandidates(*d);
                std::mt19937 rng(uint32_t(kind + 5));
                std::uniform_int_distribution<int> level(0, 65535);
                std::uniform_int_distribution<int> bit(0, 1);
                for (uint64_t i = 0; i < d->PixelCount(); ++i) {
                    d->fImageDir[i * 4 + 3] = uint16_t(bit(rng));
                    for (float* cand : {d->fImHor.get(), d->fImVer.get()}) {
                        for (int q = 0; q < 3; ++q) {
                            float& v = cand[i * 3 + q];
                            v = kind == 0 ? float(level(rng)) : kind == 1 ? v + 0.3f * float(bit(rng)) : 5000.0f;
                        }
                    }
                    if (kind == 2) {
                        for (int q = 0; q < 3; ++q)
                            d->fImageDir[i * 4 + q] = 5000;
                    }
                }
                pass.run(*d);
                images[path] = dcbtest::ImageCopy(*d);
            }
            Dcb::LimitCandidateVectorWidth(512);
            EXPECT_EQ(images[0], images[1]) << pass.what << " kind " << kind;
        }
    }
}
