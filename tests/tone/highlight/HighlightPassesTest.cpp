// The recovery passes on small patches: burn-out flags from the map and from the samples,
// blending, the burn-out level, local amount and exposure maps, the RGB pass, the dispatch,
// the gain-only pass and the recovery of packed RGB images.
#include "processing/tone/highlight/HighlightRecoverer.h"

#include "HighlightSupport.h"
#include "core/image/GenImage.h"
#include "support/TestLog.h"
#include "tone/clarity/ClaritySupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

using hltest::Make;
using hltest::MapPatch;
using hltest::Patch;
using hltest::sSetup;
using lgtest::ScopedKey;

namespace {

// Unit gains, level 65535: burn-out levels 64512, 64141, 65535; red blends from 63489 over
// 1023, green from 61021 over 3120.
sSetup NeutralNoCurve()
{
    sSetup s;
    s.noCurveGain = true;
    return s;
}

// The patch is stored row by row, so element 4 is the centre and 3 the stride. The map is passed
// as its middle row plus column 1, which again meets element 4. The amount is a parameter of the
// call, so the recoverer's own one is handed in.
uint16_t Pixel(const CHighlightRecoverer& hr, const Patch& p, int site, const MapPatch* map)
{
    return hr.RecoverBayerPixel(p.data() + 4, 3, site, map != nullptr ? map->data() + 3 : nullptr, 1, 3, hr.fAmount);
}

/// A mosaic of w x h samples rising from low to clipped, with a few samples at 65535.
std::vector<uint16_t> Mosaic(int w, int h)
{
    std::vector<uint16_t> m(size_t(w) * size_t(h));
    // The sum is formed in int and limited before the narrowing, so it cannot wrap round. At 12 x
    // 12 only the last column clips: 30000 + 33000 + 500 * y passes 65535 from row 6 on.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            m[size_t(y * w + x)] = uint16_t(std::min(65535, 30000 + 3000 * x + 500 * y));
    return m;
}

// Runs the pass without a burn-out map on a destination set two samples inside the source on each
// side, so destination (x, y) is source (x + 2, y + 2).
std::vector<uint16_t> RunBayerOn(CHighlightRecoverer& hr, const std::vector<uint16_t>& src, int w, int h,
                                 std::span<const float> amounts = {}, std::span<const float> exposures = {})
{
    std::vector<uint16_t> dst(size_t(w - 4) * size_t(h - 4), 1);
    EXPECT_TRUE(hr.RunBayer(src.data(), CXRect(0, 0, w, h), w, dst.data(), CXRect(2, 2, w - 2, h - 2), w - 4, amounts,
                            1, exposures, 1, nullptr, CXRect()));
    return dst;
}

}  // namespace

TEST(HighlightBayerPixel, MapFlagsChooseTheReconstruction)
{
    const Patch red = {65000, 64000, 65000, 64000, 63600, 64000, 65000, 64000, 65000};
    const Patch green = {0, 65000, 0, 58000, 63000, 58000, 0, 65000, 0};
    const struct {
        const char* name;
        const Patch* patch;
        int site;
        bool withMap;
        MapPatch map;
        uint16_t expected;
    } cases[] = {
        {"red site, four green neighbours marked", &red, 0, true, {0, 255, 0, 255, 0, 255, 0, 255, 0}, 63751},
        {"red site, three marked (765)", &red, 0, true, {0, 255, 0, 255, 0, 255, 0, 0, 0}, 63697},
        {"red site, three marked and one at 1 (766)", &red, 0, true, {0, 255, 0, 255, 0, 255, 0, 1, 0}, 63751},
        {"no map: both terms weigh 1", &red, 0, false, {}, 63697},
        {"burned-out red of the largest gain keeps its estimate", &red, 0, true,
         {0, 255, 0, 255, 255, 255, 0, 255, 0}, 63600},
        {"green site, both red neighbours marked", &green, 1, true, {0, 0, 0, 255, 0, 255, 0, 0, 0}, 64268},
        {"green site, one red neighbour marked", &green, 1, true, {0, 0, 0, 255, 0, 0, 0, 0, 0}, 63000},
        {"green site, a pair summing to 256", &green, 1, true, {0, 0, 0, 255, 0, 1, 0, 0, 0}, 64268},
    };
    // At the red site the blend weight is (63600 - 63489) / 1023 = 0.1085. With green and blue
    // both counted the estimate is 64500 and the result 63697. Once the four marks sum to more
    // than 3 * 255 = 765 the green term drops out, the estimate is blue's 65000 and the result
    // 63751.
    auto hr = Make(NeutralNoCurve());
    // At the green site the weight is (63000 - 61021) / 3120 = 0.634. Red at 58000 pulls the mean
    // down to 61500, below the sample, which then stays at 63000. When the red pair sums to more
    // than 255, blue alone gives 63000 + 0.634 * 2000 = 64268.
    for (const auto& c : cases)
        EXPECT_EQ(Pixel(*hr, *c.patch, c.site, c.withMap ? &c.map : nullptr), c.expected) << c.name;
}

TEST(HighlightBayerPixel, BlendStartAndBurnOutLevel)
{
    // At or below its blend start a sample comes back gained, whatever its neighbours.
    auto hr = Make(NeutralNoCurve());
    const Patch atStart = {65000, 65535, 65000, 65535, 63489, 65535, 65000, 65535, 65000};
    const MapPatch all = {255, 255, 255, 255, 255, 255, 255, 255, 255};
    EXPECT_EQ(Pixel(*hr, atStart, 0, &all), 63489);

    sSetup s = NeutralNoCurve();
    s.boMargin = 1000;
    auto low = Make(s);
    // The margin of 1000 puts the burn-out level at 65535 - 1000 = 64535, and a sample at that
    // level already jumps to 65535. In a uniform patch the estimates equal the sample, so blending
    // cannot blur the step. The fast form has to agree.
    for (const auto& [value, expected] : {std::pair{64500, 64500}, {64534, 64534}, {64535, 65535}, {65000, 65535}}) {
        Patch uniform;
        uniform.fill(uint16_t(value));
        EXPECT_EQ(Pixel(*low, uniform, 0, nullptr), expected) << value;
        EXPECT_EQ(low->RecoverBayerPixelFast(uniform.data() + 4, 3, 0), expected) << value;
    }
}

TEST(HighlightBayerPixel, NeutralEstimatesLiftTheLowerGainChannels)
{
    // Gains (2, 1, 1.5): green has the smallest gain, blue the middle one. Estimates within
    // the neutrality threshold lift both to the red target.
    sSetup s = NeutralNoCurve();
    s.gains = {2, 1, 1.5};
    auto hr = Make(s);
    // A green site: red estimate 64300 from its row, blue from its column.
    const Patch near = {0, 64000, 0, 64300, 64200, 64300, 0, 64000, 0};
    // The estimates of the patch above lie 300 apart, those of this one 4300. This one gets the
    // mean, with blue scaled by its gain over the largest: 60000 * 1.5 / 2 = 45000, and (64300 +
    // 45000) / 2 = 54650.
    const Patch apart = {0, 60000, 0, 64300, 64200, 64300, 0, 60000, 0};
    EXPECT_EQ(Pixel(*hr, near, 1, nullptr), 64300);
    EXPECT_EQ(Pixel(*hr, apart, 1, nullptr), 54650);
}

TEST(HighlightBayerFast, FlagsComeFromTheSamples)
{
    auto hr = Make(NeutralNoCurve());
    const struct {
        const char* name;
        uint16_t fourthGreen;
        uint16_t expected;
    } cases[] = {
        {"one green neighbour above its level", 64142, 63751},
        {"one green neighbour at its level", 64141, 63699},
    };
    // Without a map, one green neighbour above 64141 is enough to drop the green term, which
    // leaves blue's 65000 and the result 63751. At the level it still counts: the green mean is
    // 64035.25, the estimate 64517.6 and the result 63600 + 0.1085 * 917.6 = 63699.
    for (const auto& c : cases) {
        const Patch p = {65000, 64000, 65000, 64000, 63600, 64000, 65000, c.fourthGreen, 65000};
        EXPECT_EQ(hr->RecoverBayerPixelFast(p.data() + 4, 3, 0), c.expected) << c.name;
    }
    const Patch clippedAround = {65535, 65535, 65535, 65535, 63000, 65535, 65535, 65535, 65535};
    EXPECT_EQ(hr->RecoverBayerPixelFast(clippedAround.data() + 4, 3, 0), 63000);
}

TEST(HighlightBayerPass, LocalAmountMap)
{
    const int w = 12, h = 12;
    const auto src = Mosaic(w, h);
    auto run = [&](int percent, std::vector<float> map) {
        sSetup s;
        s.gains = {2, 1, 1.5};
        s.amountPercent = percent;
        auto hr = Make(s);
        return RunBayerOn(*hr, src, w, h, map);
    };
    const std::vector<float> plus(size_t(w * h), 150.f), minus(size_t(w * h), -80.f), zero(size_t(w * h), 0.f);
    // Local amounts add to the global percentage and the sum is held between 0 and 100: 50 + 150
    // counts as 100, and 50 - 80 as 0.
    const auto full = run(100, {}), none = run(0, {}), half = run(50, {});
    ASSERT_NE(full, none);
    EXPECT_EQ(run(50, plus), full);
    EXPECT_EQ(run(50, minus), none);
    EXPECT_EQ(run(50, zero), half);
}

TEST(HighlightBayerPass, ShortExposureMapLeavesTheRestAtZero)
{
    const int w = 12, h = 12;
    const auto src = Mosaic(w, h);
    sSetup s;
    s.gains = {2, 1, 1.5};
    auto plain = Make(s);
    // One EV is a factor of 2, so this recoverer supplies the expected rows for the part the
    // exposure map covers. The setup is reused, so the factor goes back to 1 before the local one
    // is made.
    s.gainFactor = 2;
    auto doubled = Make(s);
    s.gainFactor = 1;
    auto local = Make(s);
    // +1 EV over the first six source rows only.
    const std::vector<float> exposure(size_t(w * 6), 1.f);
    const auto expected1 = RunBayerOn(*doubled, src, w, h);
    const auto expected0 = RunBayerOn(*plain, src, w, h);
    const auto got = RunBayerOn(*local, src, w, h, {}, exposure);
    ASSERT_NE(expected0, expected1);
    const int dw = w - 4;
    for (int i = 0; i < h - 4; ++i) {
        // The map counts source rows, and destination row i is source row i + 2: rows 0 to 3 fall
        // under the 72 map entries, rows 4 to 7 lie past its end.
        const auto& expected = (i + 2) < 6 ? expected1 : expected0;
        for (int j = 0; j < dw; ++j)
            EXPECT_EQ(got[size_t(i * dw + j)], expected[size_t(i * dw + j)]) << i << "," << j;
    }
}

TEST(HighlightBayerPass, GeometryThatCannotBeReadIsRefused)
{
    auto hr = Make(sSetup{});
    const int w = 10, h = 10;
    auto src = Mosaic(w, h);
    std::vector<uint16_t> dst(size_t(w * h));
    const std::vector<uint8_t> mapBytes(size_t(w * h), 0);
    CGenImage map(w, h, 1, 0, CGenImage::kWrap, const_cast<uint8_t*>(mapBytes.data()));
    CGenImage smallMap(4, 4, 1, 0, CGenImage::kWrap, const_cast<uint8_t*>(mapBytes.data()));
    const struct {
        const char* name;
        CXRect srcRect;
        int srcStride;
        bool withDst;
        CXRect dstRect;
        const CGenImage* map;
        CXRect mapRect;
        bool ok;
    } cases[] = {
        {"fits", {0, 0, 10, 10}, 10, true, {2, 2, 9, 9}, nullptr, {}, true},
        {"with a covering map", {0, 0, 10, 10}, 10, true, {2, 2, 9, 9}, &map, {0, 0, 10, 10}, true},
        {"source one row short", {0, 0, 10, 10}, 10, true, {2, 2, 9, 10}, nullptr, {}, false},
        {"source one column short", {0, 0, 10, 10}, 10, true, {2, 2, 10, 9}, nullptr, {}, false},
        {"stride below the width", {0, 0, 10, 10}, 9, true, {2, 2, 9, 9}, nullptr, {}, false},
        {"no destination", {0, 0, 10, 10}, 10, false, {2, 2, 9, 9}, nullptr, {}, false},
        {"map too small", {0, 0, 10, 10}, 10, true, {2, 2, 9, 9}, &smallMap, {0, 0, 4, 4}, false},
        {"offset other than the margin, only traced", {0, 0, 10, 10}, 10, true, {1, 1, 8, 8}, nullptr, {}, true},
    };
    // The pass needs one source sample past the destination's end: in a 10 x 10 source an end at 9
    // passes and an end at 10 is refused. An offset of 1 in place of 2 is accepted and only
    // logged, which the last check looks for.
    for (const auto& c : cases) {
        EXPECT_EQ(hr->RunBayer(src.data(), c.srcRect, c.srcStride, c.withDst ? dst.data() : nullptr, c.dstRect, 10, {},
                               1, {}, 1, c.map, c.mapRect),
                  c.ok)
            << c.name;
        // The fast pass takes no map, so it joins in just for the cases without one and must give
        // the same answer.
        if (c.map == nullptr) {
            EXPECT_EQ(hr->RunBayerFast(src.data(), c.srcRect, c.srcStride, c.withDst ? dst.data() : nullptr,
                                       c.dstRect, 10),
                      c.ok)
                << c.name;
        }
    }
    EXPECT_TRUE(lgtest::LogContains("dstRect.top - srcRect.top=1"));
}

TEST(HighlightRgbPass, BypassClipAndWeights)
{
    // Bypass: amount 0, factor 1. Gains (2, 1, 1.5) with ISO gain 2: total gain 4 on the
    // normalised samples (10000, 10000, 22500).
    sSetup s;
    s.runBayer = false;
    s.gains = {2, 1, 1.5};
    s.isoGain = 2;
    s.amountPercent = 0;
    auto bypass = Make(s);
    // Each sample is scaled by its gain over the largest: 20000 * 1 / 2 = 10000 for green, 30000 *
    // 1.5 / 2 = 22500 for blue. Times 4, blue reaches 90000 and is clipped.
    std::vector<uint16_t> px = {10000, 20000, 30000}, out(3);
    ASSERT_TRUE(bypass->RunRgb(px.data(), CXRect(0, 0, 1, 1), 3, out.data(), CXRect(0, 0, 1, 1), 3, {}, 1, {}, 1));
    EXPECT_EQ(out, (std::vector<uint16_t>{40000, 40000, 65535}));

    // The RGB pass clips at 65535 where the Bayer pass would jump to it at the level.
    sSetup n = NeutralNoCurve();
    n.runBayer = false;
    n.boMargin = 1000;
    auto clip = Make(n);
    px = {64600, 64600, 64600};
    ASSERT_TRUE(clip->RunRgb(px.data(), CXRect(0, 0, 1, 1), 3, out.data(), CXRect(0, 0, 1, 1), 3, {}, 1, {}, 1));
    EXPECT_EQ(out, px);
    Patch uniform;
    uniform.fill(64600);
    EXPECT_EQ(Pixel(*clip, uniform, 0, nullptr), 65535);

    // Red rebuilt from a burned-out green and a valid blue: the green term does not count
    // unless the weighting is switched off.
    n.boMargin = 0;
    // Green at 64200 is over its level of 64141, so only blue's 65000 rebuilds red, giving 63751
    // as in the Bayer pass.
    px = {63600, 64200, 65000};
    auto weighted = Make(n);
    ASSERT_TRUE(weighted->RunRgb(px.data(), CXRect(0, 0, 1, 1), 3, out.data(), CXRect(0, 0, 1, 1), 3, {}, 1, {}, 1));
    EXPECT_EQ(out[0], 63751);
    ScopedKey plain("NomaxmaxBoColour", 1);
    // Made while the key is set. The plain mean of green and blue is 64600, and 63600 + 0.1085 *
    // 1000 = 63708.
    auto mean = Make(n);
    ASSERT_TRUE(mean->RunRgb(px.data(), CXRect(0, 0, 1, 1), 3, out.data(), CXRect(0, 0, 1, 1), 3, {}, 1, {}, 1));
    EXPECT_EQ(out[0], 63708);

    EXPECT_FALSE(mean->RunRgb(px.data(), CXRect(0, 0, 1, 1), 3, nullptr, CXRect(0, 0, 1, 1), 3, {}, 1, {}, 1));
    EXPECT_FALSE(mean->RunRgb(px.data(), CXRect(0, 0, 2, 1), 3, out.data(), CXRect(0, 0, 2, 1), 3, {}, 1, {}, 1));
}

TEST(HighlightDriver, DispatchAndGainOnly)
{
    const int w = 12, h = 12;
    const auto mosaic = Mosaic(w, h);
    std::vector<uint16_t> rgb(size_t(4 * 3));
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = uint16_t(20000 + 4000 * i);
    sSetup s;
    s.gains = {2, 1, 1.5};

    auto bayer = Make(s), bayerDirect = Make(s);
    std::vector<uint16_t> a(size_t(8 * 8)), b(size_t(8 * 8));
    auto src = mosaic;
    ASSERT_TRUE(bayer->RecoverBayer(src.data(), CXRect(0, 0, w, h), w, a.data(), CXRect(2, 2, 10, 10), 8));
    ASSERT_TRUE(bayerDirect->RunBayer(mosaic.data(), CXRect(0, 0, w, h), w, b.data(), CXRect(2, 2, 10, 10), 8, {}, 1,
                                      {}, 1, nullptr, CXRect()));
    EXPECT_EQ(a, b);

    s.runBayer = false;
    auto rgbPass = Make(s), rgbDirect = Make(s);
    std::vector<uint16_t> ra(rgb.size()), rb(rgb.size());
    // A copy to compare afterwards: the RGB branch writes to the destination and leaves its input
    // as it was, unlike the gain-only branch below.
    auto rgbSrc = rgb;
    ASSERT_TRUE(rgbPass->RecoverBayer(rgbSrc.data(), CXRect(0, 0, 4, 1), 12, ra.data(), CXRect(0, 0, 4, 1), 12));
    ASSERT_TRUE(rgbDirect->RunRgb(rgb.data(), CXRect(0, 0, 4, 1), 12, rb.data(), CXRect(0, 0, 4, 1), 12, {}, 1, {}, 1));
    EXPECT_EQ(ra, rb);
    EXPECT_EQ(rgbSrc, rgb);

    // Gain only, in place: ISO gain 2 doubles; only the rectangle's size counts.
    s.gains = {1, 1, 1};
    s.isoGain = 2;
    auto gainOnly = Make(s);
    gainOnly->fNormGainOnly = true;
    std::vector<uint16_t> in = {40000, 10000, 0, 500, 600, 700};
    std::vector<uint16_t> untouched(6, 9);
    // The rectangle is one pixel in size and is taken from the buffer's start, so the first three
    // samples are doubled, with 40000 ending at 65535, while the second pixel and the destination
    // stay as they are.
    ASSERT_TRUE(gainOnly->RecoverBayer(in.data(), CXRect(5, 5, 6, 6), 6, untouched.data(), CXRect(0, 0, 1, 1), 3));
    EXPECT_EQ(in, (std::vector<uint16_t>{65535, 20000, 0, 500, 600, 700}));
    EXPECT_EQ(untouched, std::vector<uint16_t>(6, 9));
    EXPECT_FALSE(gainOnly->RunGainOnly(in.data(), CXRect(0, 0, 3, 1), 6));
    EXPECT_FALSE(gainOnly->RunGainOnly(nullptr, CXRect(0, 0, 1, 1), 3));
}

TEST(HighlightRgbImage, KneeCompressionAndBadInput)
{
    sSetup s;
    s.runBayer = false;
    s.isoGain = 2;
    auto hr = Make(s);
    // A null buffer is an error, -1, and is logged; a zero width or height below counts as success
    // and touches nothing.
    EXPECT_EQ(hr->ApplyHighLightRecovery2RgbImage(1, 1, nullptr, true, 0), -1);
    EXPECT_TRUE(lgtest::LogContains("CHighlightRecoverer::ApplyHighLightRecovery2RgbImage() rgbBuf NULL"));
    std::vector<uint16_t> px = {1000, 1000, 1000, 40000, 40000, 40000};
    const auto before = px;
    EXPECT_EQ(hr->ApplyHighLightRecovery2RgbImage(0, 2, px.data(), true, 0), 0);
    EXPECT_EQ(hr->ApplyHighLightRecovery2RgbImage(2, 0, px.data(), true, 0), 0);
    EXPECT_EQ(px, before);

    // Below the knee the total gain 2 applies; above it the sum is compressed, not clipped.
    ASSERT_EQ(hr->ApplyHighLightRecovery2RgbImage(2, 1, px.data(), false, 0), 0);
    EXPECT_EQ(px[0], 2000);
    EXPECT_EQ(px[2], 2000);
    // A plain gain of 2 would take 40000 to 80000 and clip it; the compression keeps it between
    // its input and 65535.
    EXPECT_GT(px[3], 40000);
    EXPECT_LT(px[3], 65535);

    // A sum above three burn-out levels keeps its values.
    s.boMargin = 1000;
    // The ISO gain of 2 still applies, and the margin puts the level at 64535, so the total gain
    // ends at a sum of 3 * 64535 = 193605. Three samples of 65000 sum to 195000, past that end.
    auto high = Make(s);
    std::vector<uint16_t> bright = {65000, 65000, 65000};
    ASSERT_EQ(high->ApplyHighLightRecovery2RgbImage(1, 1, bright.data(), true, 0), 0);
    EXPECT_EQ(bright, (std::vector<uint16_t>{65000, 65000, 65000}));
    // Exactly at three burn-out levels the total gain still applies.
    std::vector<uint16_t> atEnd = {64535, 64535, 64535};
    ASSERT_EQ(high->ApplyHighLightRecovery2RgbImage(1, 1, atEnd.data(), true, 0), 0);
    EXPECT_EQ(atEnd, (std::vector<uint16_t>{65535, 65535, 65535}));
    std::vector<uint16_t> pastEnd = {64536, 64535, 64535};  // one over the end: factor 1
    ASSERT_EQ(high->ApplyHighLightRecovery2RgbImage(1, 1, pastEnd.data(), true, 0), 0);
    EXPECT_EQ(pastEnd, (std::vector<uint16_t>{64536, 64536, 64536}));  // lifted to the neutral top
}

TEST(HighlightRgbImage, ShortLocalAmountList)
{
    sSetup s;
    s.runBayer = false;
    s.isoGain = 2;
    auto run = [&](int percent, std::span<const int16_t> amounts) {
        s.amountPercent = percent;
        auto hr = Make(s);
        std::vector<uint16_t> px = {40000, 40000, 40000, 40000, 40000, 40000};
        EXPECT_EQ(hr->ApplyHighLightRecovery2RgbImage(2, 1, px.data(), true, 0.01, amounts), 0);
        return px;
    };
    const std::vector<int16_t> one = {100};
    const auto full = run(100, {}), half = run(50, {}), local = run(50, one);
    ASSERT_NE(full[0], half[0]);
    // The single entry covers the first pixel, where 50 + 100 is limited to 100. The second pixel
    // has no entry and keeps the global 50.
    EXPECT_EQ(local[0], full[0]);
    EXPECT_EQ(local[3], half[3]);
}

TEST(HighlightDumps, OnlyUnderTheDumpKey)
{
    namespace fs = std::filesystem;
    const std::string folder = CGenImage::GetDumpFolder();
    ASSERT_FALSE(folder.empty());
    // Through the error_code constructor a folder that does not exist yields the end iterator, and
    // so a count of 0 instead of an exception.
    auto count = [&] {
        std::error_code ec;
        size_t n = 0;
        for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); ++it)
            ++n;
        return n;
    };
    const size_t start = count();
    const int w = 12, h = 12;
    const auto src = Mosaic(w, h);
    std::vector<uint16_t> rgb = {40000, 50000, 65535};
    {
        auto hr = Make(sSetup{});
        RunBayerOn(*hr, src, w, h);
        sSetup s;
        s.runBayer = false;
        ASSERT_EQ(Make(s)->ApplyHighLightRecovery2RgbImage(1, 1, rgb.data(), true, 0), 0);
        EXPECT_EQ(count(), start);
    }
    ScopedKey dump("DumpHr", 1);
    auto hr = Make(sSetup{});
    RunBayerOn(*hr, src, w, h);
    // The names are appended straight to the folder, which therefore has to end in a separator.
    // The sizes are those of the 12 x 12 source and of the destination inside its margin of two.
    // The last check makes sure that the dump does not land in the working directory.
    EXPECT_TRUE(fs::exists(folder + "inputHrW12H12.raw"));
    EXPECT_TRUE(fs::exists(folder + "afterHrW8H8.raw"));
    EXPECT_FALSE(fs::exists("inputHrW12H12.raw"));
}
