// The erode recovery of burned-out Bayer areas: the closing of the burn-out map, the
// iterations and their stop, the rejection counter, the connectivity, the outer ring, the
// per-sample value with its sanity limit, the frontier loop against the plain scan, refused
// maps, and a clipped grey sphere whose core keeps its neutral colour.
#include "processing/tone/highlight/HighlightRecoverer.h"

#include "ErodeReference.h"
#include "HighlightSupport.h"
#include "core/image/GenImage.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <utility>
#include <vector>

using hltest::Make;
using hltest::sScene;
using hltest::sSetup;
using lgtest::ScopedKey;
using lgtest::ScopedKeys;

namespace {

std::unique_ptr<CGenImage> Map(int w, int h, uint8_t fill)
{
    auto map = std::make_unique<CGenImage>(w, h, 1, 0, CGenImage::kZeroed, nullptr);
    for (int y = 0; y < h; ++y)
        std::fill_n(map->GetRow(y), w, fill);
    return map;
}

std::unique_ptr<CGenImage> Mosaic(int w, int h, uint16_t fill)
{
    auto dst = std::make_unique<CGenImage>(w, h, 1, 1, CGenImage::kZeroed, nullptr);
    for (int y = 0; y < h; ++y)
        std::fill_n(reinterpret_cast<uint16_t*>(dst->GetRow(y)), w, fill);
    return dst;
}

uint16_t& Sample(CGenImage& image, int x, int y)
{
    return reinterpret_cast<uint16_t*>(image.GetRow(y))[x];
}

uint8_t& Byte(CGenImage& image, int x, int y)
{
    return image.GetRow(y)[x];
}

/// A recoverer with neutral gains and a level just above a flat 40000 destination, so that a
/// rebuilt flat sample passes every limit.
sSetup FlatSetup()
{
    sSetup s;
    s.truncLevel = 40000;
    s.noCurveGain = true;
    s.erodeRecover = true;
    return s;
}

/// The gradient images of a destination as the run makes them.
struct sGradients {
    std::unique_ptr<CGenImage> noBo, diff;
};

sGradients Gradients(const CHighlightRecoverer& hr, const CGenImage& dst, const CGenImage& boMap, int ox, int oy)
{
    auto grad = hr.MakeGradientImage(dst, nullptr, ox, oy);
    sGradients g;
    g.noBo = hr.MakeGradientImage(dst, &boMap, ox, oy);
    g.diff = CHighlightRecoverer::CombineByteImages(
        *grad, *g.noBo, [](double a, double b) { return a > b ? a - b : 0.0; }, 0, 0, dst.fWidth, 0, 0, dst.fHeight);
    return g;
}

}  // namespace

TEST(HighlightErode, DilationAndErosionWorkOnTheInteriorOnly)
{
    // A set sample on the ring is neither copied nor spread; an interior one fills its 3 x 3.
    auto map = Map(6, 5, 0);
    Byte(*map, 0, 2) = 255;
    Byte(*map, 3, 2) = 200;
    unsigned writes = 0;
    auto dilated = CHighlightRecoverer::DilateMap3x3(*map, &writes);
    EXPECT_EQ(writes, 9u);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x)
            EXPECT_EQ(Byte(*dilated, x, y), (x >= 2 && x <= 4 && y >= 1 && y <= 3) ? 200 : 0) << x << "," << y;

    // A zero interior sample clears its 3 x 3; a zero on the ring clears nothing.
    auto full = Map(6, 5, 255);
    Byte(*full, 2, 2) = 0;
    Byte(*full, 5, 4) = 0;
    unsigned set = 0;
    auto eroded = CHighlightRecoverer::ErodeMap3x3(*full, &set);
    EXPECT_EQ(set, 11u);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x)
            EXPECT_EQ(Byte(*eroded, x, y), ((x >= 1 && x <= 3 && y >= 1 && y <= 3) || (x == 5 && y == 4)) ? 0 : 255)
                << x << "," << y;

    // A map without interior keeps its samples.
    auto thin = Map(5, 2, 7);
    auto kept = CHighlightRecoverer::ErodeMap3x3(*thin, &set);
    EXPECT_EQ(set, 0u);
    for (int x = 0; x < 5; ++x)
        EXPECT_EQ(Byte(*kept, x, 1), 7);

    // Closing fills a one-sample hole of a 3 x 3 block and keeps the block; the count is the
    // erosion's: the 5 x 5 of the dilated block.
    auto block = Map(9, 9, 0);
    for (int y = 3; y <= 5; ++y)
        for (int x = 3; x <= 5; ++x)
            Byte(*block, x, y) = (x == 4 && y == 4) ? 0 : 255;
    unsigned count = 0;
    auto closed = CHighlightRecoverer::CloseMap(sMorphologyParams(), *block, &count);
    EXPECT_EQ(count, 25u);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 9; ++x)
            EXPECT_EQ(Byte(*closed, x, y), (x >= 3 && x <= 5 && y >= 3 && y <= 5) ? 255 : 0) << x << "," << y;
}

TEST(HighlightErode, IterationsStopWhenNothingIsLeftOrNothingChanges)
{
    const ScopedKey log("LogHr", 1);
    const struct {
        const char* name;
        uint8_t fill;
        unsigned count;
        bool allBurnedOut;
    } cases[] = {
        {"no burned sample", 0, 0, false},
        {"every sample burned", 255, 18 * 14, true},
    };
    for (const auto& c : cases) {
        auto hr = Make(FlatSetup());
        auto dst = Mosaic(20, 16, 40000);
        auto map = Map(20, 16, c.fill);
        const sErodeRunInfo info = hr->RunErode(reinterpret_cast<uint16_t*>(dst->GetRow(0)), 20, 16, 20,
                                                map->GetRow(0), 20, 16, 20, 0, 0);
        EXPECT_EQ(info.iterations, 1) << c.name;
        ASSERT_EQ(info.counts.size(), 1u) << c.name;
        EXPECT_EQ(info.counts[0], c.count) << c.name;
        EXPECT_EQ(info.allBurnedOut, c.allBurnedOut) << c.name;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 20; ++x)
                ASSERT_EQ(Sample(*dst, x, y), 40000) << c.name;
    }
    EXPECT_TRUE(lgtest::LogContains("CHighlightRecoverer::ErodeRecover() - all Burned out !"));
}

TEST(HighlightErode, ValidAreaGrowsByItsConnectivityEachIteration)
{
    // Every visited sample accepted: the valid area grows like a morphological dilation, by a
    // 3 x 3 square or by a cross, and the counts follow.
    const struct {
        const char* name;
        std::vector<std::pair<std::string, double>> keys;
        std::vector<bool> fourAt;  // per iteration
    } cases[] = {
        {"eight-connected", {{"HrUse8Connectivity", 1}}, std::vector<bool>(12, false)},
        {"four-connected", {}, std::vector<bool>(12, true)},
        {"varying",
         {{"HrUseVarConnectivity", 1}},
         {false, false, false, true, false, false, false, true, false, false, false, true}},
    };
    constexpr int kSide = 41;
    for (const auto& c : cases) {
        ScopedKeys keys(c.keys);
        const ScopedKeys common({{"HrAllowAllP2", 1}, {"HRErodemaxIter", 12}});
        auto hr = Make(FlatSetup());
        auto dst = Mosaic(kSide, kSide, 40000);
        auto map = Map(kSide, kSide, 255);
        std::set<std::pair<int, int>> valid;
        for (int y = 18; y <= 22; ++y)
            for (int x = 18; x <= 22; ++x)
                Byte(*map, x, y) = 0, valid.insert({x, y});
        const sErodeRunInfo info = hr->RunErode(reinterpret_cast<uint16_t*>(dst->GetRow(0)), kSide, kSide, kSide,
                                                map->GetRow(0), kSide, kSide, kSide, 0, 0);
        ASSERT_EQ(info.iterations, 12) << c.name;
        EXPECT_EQ(info.fourConnected, c.fourAt) << c.name;
        for (int n = 0; n < 12; ++n) {
            EXPECT_EQ(info.counts[size_t(n)], unsigned((kSide - 2) * (kSide - 2)) - unsigned(valid.size()))
                << c.name << " iteration " << n;
            std::set<std::pair<int, int>> grown = valid;
            for (const auto& [x, y] : valid) {
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        if (!c.fourAt[size_t(n)] || dx == 0 || dy == 0)
                            grown.insert({x + dx, y + dy});
            }
            valid = grown;
        }
    }
}

TEST(HighlightErode, RejectedSampleCountsDownToItsLastLevel)
{
    // A 5 x 5 map with one valid centre: its four edge neighbours lie too near the edges to be
    // rebuilt, so every iteration rejects each once. Eleven rejections take 255 to 244, and
    // below the last level (245) nothing lowers it again unless HrAllowKillCloseMap clears it.
    for (const bool kill : {false, true}) {
        const ScopedKey killKey(kill ? "HrAllowKillCloseMap" : "HrNoSuchKey", 1);
        auto hr = Make(FlatSetup());
        auto dst = Mosaic(5, 5, 40000);
        auto bo = Map(5, 5, 255);
        Byte(*bo, 2, 2) = 0;
        sGradients g = Gradients(*hr, *dst, *bo, 0, 0);
        auto work = std::make_unique<CGenImage>(*bo, CGenImage::kCopy);
        for (int iteration = 1; iteration <= 12; ++iteration) {
            unsigned count = 0;
            work = hr->ErodeRecover(*work, *bo, *dst, *g.noBo, *g.diff, 1.0, 0, 0, &count);
            const int expected = iteration <= 11 ? 255 - iteration : kill ? 0 : 244;
            EXPECT_EQ(count, 8u) << "kill " << kill << " iteration " << iteration;
            EXPECT_EQ(Byte(*work, 2, 1), expected) << "kill " << kill << " iteration " << iteration;
            EXPECT_EQ(Byte(*work, 1, 1), 255) << "diagonal neighbours are not visited with four-connectivity";
        }
    }
}

TEST(HighlightErode, AllowAllP2TurnsTheGradientTestsRejectionIntoAcceptance)
{
    // A burned sample between a dark and a bright valid neighbour: the edge-ratio test rejects
    // it, the key accepts it with the same score.
    auto dst = Mosaic(9, 9, 40000);
    Sample(*dst, 3, 4) = 10000;
    auto bo = Map(9, 9, 0);
    Byte(*bo, 4, 4) = 255;
    double scores[2];
    for (const bool all : {false, true}) {
        const ScopedKey key(all ? "HrAllowAllP2" : "HrNoSuchKey", 1);
        auto hr = Make(FlatSetup());
        sGradients g = Gradients(*hr, *dst, *bo, 0, 0);
        const sErodeView view{bo.get(), bo.get(), dst.get(), g.noBo.get(), g.diff.get(), 0, 0};
        bool accept = !all;
        scores[all] = hr->EvaluateErodeCandidate(view, 4, 4, accept);
        EXPECT_EQ(accept, all);
        EXPECT_LE(scores[all], 1.0);
        // Too near an edge: score -1, rejected unless the key is set.
        EXPECT_EQ(hr->EvaluateErodeCandidate(view, 1, 4, accept), -1.0);
        EXPECT_EQ(accept, all);
    }
    EXPECT_EQ(scores[0], scores[1]);
}

TEST(HighlightErode, RebuiltValueBelowTheSanityLimitKeepsTheSample)
{
    auto hr = Make(FlatSetup());
    // A red site at the centre of a 3 x 3 window; its neighbours burned, itself not, so its
    // own colour keeps no estimate of its own.
    const uint16_t window[9] = {40000, 40000, 40000, 40000, 40000, 40000, 40000, 40000, 40000};
    const uint8_t marks[9] = {255, 255, 255, 255, 0, 255, 255, 255, 255};
    const struct {
        const char* name;
        double r[3];
        bool accepted;
        uint16_t value;
    } cases[] = {
        {"neutral border", {1, 1, 1}, true, 40000},
        // Red from green 20000 and from blue 40000, both not above the estimate: their mean
        // 30000 lies under 0.97 of the red burn-out level.
        {"greenish border", {2, 2, 1}, false, 40000},
        {"reddish border within the limit", {0.98, 0.98, 1}, true, 40408},
    };
    for (const auto& c : cases) {
        bool accept = true;
        const uint16_t v = hr->ComputeErodeValue(window + 4, 3, 0, marks + 4, 3, 1.0, 0.5, accept, c.r);
        EXPECT_EQ(accept, c.accepted) << c.name;
        EXPECT_EQ(v, c.value) << c.name;
    }
    EXPECT_EQ(hr->fErodeSanityLow[0], 38193);
}

TEST(HighlightErode, BlueFromRedChoiceHoldsForOneSampleOnly)
{
    const ScopedKey key("HrBlueFromRedBorderColor", 1);
    auto hr = Make(FlatSetup());
    // Green and blue estimates apart: the red-border reconstruction (from green) and the
    // blue-border one (from blue) differ.
    const uint16_t window[9] = {40000, 38000, 40000, 38000, 40000, 38000, 40000, 38000, 40000};
    const uint8_t marks[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    const double r[3] = {1, 1, 1};
    bool accept = true;
    // Blue site: blue from red (the diagonals, 40000), not the smaller of the two.
    EXPECT_EQ(hr->ComputeErodeValue(window + 4, 3, 3, marks + 4, 3, 1.0, 0.5, accept, r), 40000);
    // Red site right after: the recoverer's own choice, the neutral combination: red from
    // green 38000 and from blue 40000, both not above 40000: their mean.
    EXPECT_EQ(hr->ComputeErodeValue(window + 4, 3, 0, marks + 4, 3, 1.0, 0.5, accept, r), 39000);
    EXPECT_FALSE(hr->fUseRedBorderColor);
}

TEST(HighlightErode, OuterRingIsMarkedValidButNotRewritten)
{
    const ScopedKey key("HrAllowAllP2", 1);
    auto hr = Make(FlatSetup());
    auto dst = Mosaic(6, 6, 40000);
    for (int x = 0; x < 6; ++x)
        Sample(*dst, x, 0) = 39000;
    auto bo = Map(6, 6, 0);
    for (int x = 0; x < 6; ++x)
        Byte(*bo, x, 0) = Byte(*bo, x, 1) = 255;
    sGradients g = Gradients(*hr, *dst, *bo, 0, 0);
    unsigned count = 0;
    auto work = CHighlightRecoverer::CloseMap(sMorphologyParams(), *bo, &count);
    for (int iteration = 0; iteration < 2; ++iteration)
        work = hr->ErodeRecover(*work, *bo, *dst, *g.noBo, *g.diff, 1.0, 0, 0, &count);
    for (int x = 1; x < 5; ++x) {
        EXPECT_EQ(Byte(*work, x, 0), 0) << x;
        EXPECT_EQ(Byte(*work, x, 1), 0) << x;
        EXPECT_EQ(Sample(*dst, x, 0), 39000) << x;
    }
    // The row inside was rewritten from its estimates, which see the darker ring.
    bool changed = false;
    for (int x = 1; x < 5; ++x)
        changed |= Sample(*dst, x, 1) != 40000;
    EXPECT_TRUE(changed);
}

TEST(HighlightErode, MapsThatCannotHoldTheDestinationAreRefused)
{
    auto hr = Make(FlatSetup());
    auto dst = Mosaic(8, 8, 40000);
    auto map = Map(8, 8, 255);
    const struct {
        const char* name;
        int mapW, mapH, mapStride, ox, oy;
    } cases[] = {
        {"map below 3 x 3", 2, 8, 8, 0, 0},
        {"map narrower than the destination", 7, 8, 8, 0, 0},
        {"destination pushed past the map", 8, 8, 8, 1, 0},
        {"negative origin", 8, 8, 8, 0, -1},
        {"stride shorter than a row", 8, 8, 7, 0, 0},
    };
    for (const auto& c : cases) {
        const sErodeRunInfo info = hr->RunErode(reinterpret_cast<uint16_t*>(dst->GetRow(0)), 8, 8, 8, map->GetRow(0),
                                                c.mapW, c.mapH, c.mapStride, c.ox, c.oy);
        EXPECT_EQ(info.iterations, 0) << c.name;
    }
    EXPECT_TRUE(lgtest::LogContains("does not cover the destination"));

    // One iteration given a burn-out map smaller than its work map: nothing read past it.
    auto small = Map(4, 4, 255);
    sGradients g = Gradients(*hr, *dst, *map, 0, 0);
    auto work = Map(8, 8, 255);
    Byte(*work, 3, 3) = 0;
    unsigned count = 99;
    auto next = hr->ErodeRecover(*work, *small, *dst, *g.noBo, *g.diff, 1.0, 0, 0, &count);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(Byte(*next, 3, 2), 255);
    EXPECT_TRUE(lgtest::LogContains("do not fit one another"));
}

namespace {

constexpr int kClip = 60000;
const std::array<double, 3> kGains = {2, 1, 1.5};

/// The Bayer pass's output of a grey sphere whose core burned out in every channel, and the
/// map of the pass (destination coordinates).
struct sSphereRun {
    sScene scene{200, 200, 0};
    std::vector<uint16_t> out;
    std::unique_ptr<CGenImage> map;
};

sSphereRun SphereOutput(double peak, bool erode)
{
    sSphereRun run;
    run.scene = sScene{200, 400, peak};
    const int w = run.scene.width, h = run.scene.height;
    auto mosaic = run.scene.Mosaic(kGains, kClip);
    sSetup s;
    s.gains = kGains;
    s.truncLevel = kClip;
    s.noCurveGain = true;
    s.erodeRecover = erode;
    auto hr = Make(s);
    run.out.assign(size_t(w - 4) * size_t(h - 4), 0);
    const CXRect srcRect(0, 0, w, h), dstRect(2, 2, w - 2, h - 2);
    run.map = GenerateBoMap(mosaic.data(), srcRect, w, hr->fBoAbs, 0, 0);
    EXPECT_TRUE(hr->RunBayer(mosaic.data(), srcRect, w, run.out.data(), dstRect, w - 4, {}, 1, {}, 1, run.map.get(),
                             srcRect));
    if (erode) {
        EXPECT_GT(hr->fLastErode.value.iterations, 1);
    }
    return run;
}

}  // namespace

TEST(HighlightErode, FrontierLoopLeavesThePlainScansBytes)
{
    // The Bayer pass's output of a clipped sphere, eroded by the recoverer's loop and by the
    // plain scan, under the keys that change which positions the loop reaches.
    const sSphereRun sphere = SphereOutput(200000, false);
    const int w = sphere.scene.width - 4, h = sphere.scene.height - 4;
    const std::vector<std::pair<std::string, double>> keySets[] = {
        {},
        {{"HrUseVarConnectivity", 1}},
        {{"HrUse8Connectivity", 1}, {"HrAllowKillCloseMap", 1}},
        {{"HRNoAllow2Bo", 1}},
        {{"HrAllowAllP2", 1}, {"HRErodemaxIter", 30}},
    };
    for (const auto& keySet : keySets) {
        const ScopedKeys keys(keySet);
        sSetup s;
        s.gains = kGains;
        s.truncLevel = kClip;
        s.noCurveGain = true;
        s.erodeRecover = true;
        auto hr = Make(s);
        std::vector<uint16_t> loop = sphere.out, plain = sphere.out;
        const sErodeRunInfo got = hr->RunErode(loop.data(), w, h, w, sphere.map->GetRow(0), sphere.scene.width,
                                               sphere.scene.height, sphere.scene.width, 2, 2);
        CGenImage plainImage(w, h, 1, 1, CGenImage::kWrap, plain.data());
        const sErodeRunInfo want = hltest::ReferenceErode(*hr, plainImage, *sphere.map, 2, 2);
        const std::string name = keySet.empty() ? "defaults" : keySet[0].first;
        EXPECT_EQ(got.iterations, want.iterations) << name;
        EXPECT_EQ(got.counts, want.counts) << name;
        EXPECT_GT(got.iterations, 1) << name;
        EXPECT_TRUE(loop == plain) << name;
        // Without two-sided burn-out only positions whose eight neighbours are all valid may
        // be rebuilt: in this scene none.
        if (name != "HRNoAllow2Bo") {
            EXPECT_TRUE(loop != sphere.out) << name << ": nothing was rebuilt";
        }
    }
}

TEST(HighlightErodeTruth, ClippedSphereCoreKeepsNeutralRatios)
{
    // A grey sphere four times brighter than the level at its peak: red, green and blue all
    // burn out over a core of about half its radius. In the gained output a neutral surface
    // has three equal channels; over the rebuilt core the mean of each channel stays within
    // 3 % of the others, and every sample the erode recovery rewrote (along the rim of the
    // clipped areas) stays within 3 % of the scene's gained value.
    const sSphereRun run = SphereOutput(4.0 * kClip * 2, true);
    const sSphereRun plain = SphereOutput(4.0 * kClip * 2, false);
    const int w = run.scene.width - 4, h = run.scene.height - 4;
    double sum[3] = {0, 0, 0};
    int n[3] = {0, 0, 0};
    int changed = 0;
    for (int y = 2; y < h - 2; ++y) {
        for (int x = 2; x < w - 2; ++x) {
            const int sx = x + 2, sy = y + 2;
            // Every channel clipped here and all around.
            bool core = run.scene.InSphere(sx, sy);
            for (int dy = -2; dy <= 2 && core; ++dy)
                for (int dx = -2; dx <= 2 && core; ++dx)
                    core = run.scene.Luminance(sx + dx, sy + dy) / kGains[0] >= kClip;
            const size_t at = size_t(y) * size_t(w) + size_t(x);
            if (run.out[at] != plain.out[at]) {
                // A rebuilt sample lands on the gained truth: every channel at half the
                // luminance.
                ++changed;
                const double truth = std::min(65535.0, run.scene.Luminance(sx, sy) / 2);
                EXPECT_NEAR(run.out[at], truth, 0.03 * truth) << "rebuilt at " << x << "," << y;
            }
            if (!core)
                continue;
            const int colour = (y & 1) + (x & 1);
            sum[colour] += run.out[at];
            ++n[colour];
        }
    }
    ASSERT_GT(n[0], 1000);
    EXPECT_GT(changed, 0) << "the erode recovery rebuilt nothing";
    const double red = sum[0] / n[0], green = sum[1] / n[1], blue = sum[2] / n[2];
    EXPECT_NEAR(red / green, 1.0, 0.03);
    EXPECT_NEAR(blue / green, 1.0, 0.03);
}
