// The burn-out truncation and highlight desaturation stages: channel levels, the Bayer phase
// of a rectangle, the map, the registered argument forms, the blend weight, the luminance
// limits and a missing buffer.
#include "processing/tone/highlight/HighlightFilters.h"

#include "core/image/BufferedImage.h"
#include "core/image/GenImage.h"
#include "processing/core/StageTable.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Fills the samples as one run of w * h * spp, which reaches every pixel only as long as the rows
// follow one another without padding.
std::unique_ptr<CBufferedImage> Filled(uint32_t w, uint32_t h, uint32_t spp, uint16_t value)
{
    auto image = CBufferedImage::New(w, h, spp);
    std::fill_n(image->fData, size_t(w) * h * spp, value);
    return image;
}

CStageArgs BurnOutArgs(int sensorType, int clipLevel, const CVector3& gains)
{
    CStageArgs args;
    args.Add("sensorType", sensorType).Add("clipLevel", clipLevel).Add("gains", gains);
    return args;
}

}  // namespace

TEST(BurnOutTrunc, ClipsEachChannelAtTheLevelOverItsGain)
{
    // The levels are 65535 over the gain, cut to whole numbers: 65535 / 2 = 32767.5 gives 32767,
    // and 65535 / 1.5 gives 43690 exactly. A unit gain leaves the full range.
    CBurnOutTruncFilter filter(0, 65535, CVector3(2, 1, 1.5), 3, true, false, nullptr);
    EXPECT_EQ(filter.GetName(), "BurnOutTrunc");
    EXPECT_EQ(filter.GetWeight(), 1.0);
    const int expected[3] = {32767, 65535, 43690};
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(filter.GetChannelLevel(c), expected[c]);
    auto image = Filled(3, 2, 3, 65535);
    // One red sample below its level of 32767 shows that such a sample is left alone. The other 17
    // start at 65535, and because the channels are interleaved, i % 3 is the channel.
    image->fData[0] = 1000;
    ASSERT_TRUE(filter.FilterResult(*image, CXRect(0, 0, 3, 2), nullptr));
    EXPECT_EQ(image->fData[0], 1000);
    for (size_t i = 1; i < 18; ++i)
        EXPECT_EQ(image->fData[i], expected[i % 3]) << i;
}

TEST(BurnOutTrunc, BayerColoursFollowTheRectanglesAbsolutePosition)
{
    // One sample a pixel, the rectangle starting at an odd column: an even row starts with a
    // green sample, an odd row with a blue one.
    CBurnOutTruncFilter filter(0, 65535, CVector3(2, 1, 1.5), 1, true, false, nullptr);
    auto image = Filled(4, 2, 1, 65535);
    // Sample 0 of the buffer stands at column 1, row 0, so it is green and keeps 65535, while
    // column 2 is red and falls to 32767. A phase taken from the buffer index would swap the two.
    ASSERT_TRUE(filter.FilterResult(*image, CXRect(1, 0, 5, 2), nullptr));
    const uint16_t expected[8] = {65535, 32767, 65535, 32767, 43690, 65535, 43690, 65535};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(image->fData[i], expected[i]) << i;
}

TEST(BurnOutTrunc, PixelLayoutsAndRowTails)
{
    // Row lengths that are not whole blocks of the level pattern, extra samples per pixel
    // (left alone), and a layout whose period the pattern does not hold.
    const struct {
        const char* name;
        uint32_t width, spp;
        int channels;
    } cases[] = {
        {"bayer, 101 columns", 101, 1, 1}, {"RGB, 37 pixels", 37, 3, 3}, {"RGBA, 30 pixels", 30, 4, 3},
        {"five samples a pixel", 23, 5, 3}, {"two channels clipped", 40, 3, 2},
    };
    const int levels[3] = {32767, 65535, 43690};
    for (const auto& c : cases) {
        CBurnOutTruncFilter filter(0, 65535, CVector3(2, 1, 1.5), c.channels, true, false, nullptr);
        auto image = Filled(c.width, 3, c.spp, 65535);
        // The rectangle starts at row 5, so a Bayer buffer begins with a green and blue row. Its
        // left edge is 0, which lets x below stand for the absolute column.
        ASSERT_TRUE(filter.FilterResult(*image, CXRect(0, 5, int(c.width), 8), nullptr)) << c.name;
        for (uint32_t y = 0; y < 3; ++y) {
            for (uint32_t x = 0; x < c.width; ++x) {
                for (uint32_t k = 0; k < c.spp; ++k) {
                    const int ay = 5 + int(y);
                    int want = 65535;
                    // With one sample a pixel, even row and even column is red, odd and odd is
                    // blue, and the rest is green. In the other layouts samples from index
                    // channels upwards must still hold 65535, so the third channel of the last
                    // case stays unclipped.
                    if (c.spp == 1)
                        want = levels[(ay & 1) == 0 && (x & 1) == 0 ? 0 : (ay & 1) != 0 && (x & 1) != 0 ? 2 : 1];
                    else if (int(k) < c.channels)
                        want = levels[k];
                    ASSERT_EQ(image->fData[y * image->fSamplesPerRow + x * c.spp + k], want)
                        << c.name << " at " << x << "," << y << " sample " << k;
                }
            }
        }
    }
}

TEST(BurnOutTrunc, RegisteredFormsTakeTheirDefaults)
{
    RegisterHighlightStages();
    const CVector3 gains(2, 1, 1.5);
    // The three-argument form: RGB, clipped, no map.
    auto rgb = std::dynamic_pointer_cast<CBurnOutTruncFilter>(MakeStage("CBurnOutTruncFilter", BurnOutArgs(13, 65535, gains)));
    ASSERT_NE(rgb, nullptr);
    auto image = Filled(2, 1, 3, 65535);
    ASSERT_TRUE(rgb->FilterResult(*image, CXRect(0, 0, 2, 1), nullptr));
    EXPECT_EQ(image->fData[3], 32767);
    EXPECT_EQ(rgb->GetBoMap(), nullptr);

    // The raw chain's form (1, false, true): a map of the input at the sensor's level
    // (60650 for type 13), the samples left alone. The chain's clip level comes by pointer.
    CStageArgs args = BurnOutArgs(13, 1, gains);
    args.Add("mode", 1).Add("flag", false).Add("flag2", true);
    int32_t clipLevel = 65535;
    // args keeps the address of a local, which has to live until the stage is made. The channel
    // level of 32767 checked below is 65535 / 2, so the pointed-to value wins over the clipLevel
    // of 1 added above.
    args.fClipLevel = &clipLevel;
    auto raw = std::dynamic_pointer_cast<CBurnOutTruncFilter>(MakeStage("CBurnOutTruncFilter", args));
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->GetChannelLevel(0), 32767);
    // The background lies one below the sensor level and sample 5 right at it, so the map has to
    // mark from the level itself upwards. In a map four wide, sample 5 is row 1, column 1. The
    // values are also above red's channel level of 32767, so clipping would show.
    auto bayer = Filled(4, 2, 1, 60649);
    bayer->fData[5] = 60650;
    ASSERT_TRUE(raw->FilterResult(*bayer, CXRect(8, 4, 12, 6), nullptr));
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(bayer->fData[i], i == 5 ? 60650 : 60649);
    ASSERT_NE(raw->GetBoMap(), nullptr);
    EXPECT_EQ(raw->GetBoMap()->fWidth, 4);
    EXPECT_EQ(raw->GetBoMap()->fHeight, 2);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(raw->GetBoMap()->GetRow(i / 4)[i % 4], i == 5 ? 255 : 0) << i;
    EXPECT_EQ(raw->GetMapRect().left, 8);
}

TEST(DesatHighLight, BlendWeightFollowsDigitalGainAndTheLargestGain)
{
    const struct {
        const char* name;
        CVector3 gains;
        double gain, factor;
        double alpha;
    } cases[] = {
        {"digital gain 0.25", {1, 1, 3.5}, 0.25, 1, 1.0},
        {"neutral gains", {1, 1.2, 1.5}, 1, 1, 1.0},
        {"largest normalised gain 3.5", {2, 1, 3.5}, 1, 1, 0.2},
        {"digital gain 0.85 against c 0.2", {2, 1, 3.5}, 0.85, 1, 0.2},
        {"a small factor counts as 1", {2, 1, 3.5}, 0.25, 0.05, 1.0},
    };
    for (const auto& c : cases) {
        CVector3 gains = c.gains;
        CDesatHighLightFilter filter(100, gains, nullptr, c.gain, c.factor);
        EXPECT_NEAR(filter.GetAlpha(), c.alpha, 1e-12) << c.name;
        EXPECT_DOUBLE_EQ(gains.Min(), 1.0) << c.name << ": gains are normalised in place";
    }
    // Set after the loop, so that the table runs with the computed weight. From here on the key's
    // value replaces it.
    const lgtest::ScopedKey key("alphaDesat", 0.3);
    CVector3 gains(1, 1, 1);
    EXPECT_DOUBLE_EQ(CDesatHighLightFilter(100, gains, nullptr, 1, 1).GetAlpha(), 0.3);
}

TEST(DesatHighLight, PixelsAtLumMinAreCopiedAndFullyBrightOnesTurnGrey)
{
    CVector3 gains(1, 1, 1);
    CDesatHighLightFilter filter(100, gains, nullptr, 1, 1);
    EXPECT_EQ(filter.GetName(), "DesatHighLight");
    // The table's inputs are worked out from 32000 and 24000, so the test stops here if either
    // differs. They fit a luminance of (R + 3G + B) / 5: (35000 + 90000 + 35000) / 5 = 32000, and
    // (60000 + 165000 + 55000) / 5 = 56000.
    ASSERT_EQ(filter.GetLumMin(), 32000);
    ASSERT_EQ(filter.GetLumDyn(), 24000);
    const struct {
        const char* name;
        uint16_t in[3];
        uint16_t out[3];
    } cases[] = {
        {"luminance at LumMin", {35000, 30000, 35000}, {35000, 30000, 35000}},
        {"at LumMin + LumDyn", {60000, 55000, 55000}, {60000, 60000, 60000}},
        {"beyond", {65000, 60000, 62000}, {65000, 65000, 65000}},
        // Half way: saturation halved at the same hue and value.
        {"half way", {50000, 42500, 42500}, {50000, 46250, 46250}},
    };
    for (const auto& c : cases) {
        auto image = CBufferedImage::New(1, 1, 3);
        std::copy(c.in, c.in + 3, image->fData);
        ASSERT_TRUE(filter.FilterResult(*image, CXRect(0, 0, 1, 1), nullptr));
        // The half-way pixel has luminance 44000, which is LumMin plus half of LumDyn. Its
        // saturation 7500 / 50000 = 0.15 drops to 0.075 while the maximum stays, giving 50000 *
        // 0.925 = 46250. The tolerance of 1 allows for rounding.
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(image->fData[k], c.out[k], 1) << c.name << " channel " << k;
    }
}

TEST(DesatHighLight, RegisteredFormAndMissingBuffer)
{
    RegisterHighlightStages();
    CStageArgs args;
    args.Add("amount", 100).Add("isoGain", 0.5).Add("sensitivityGain", 0.5).Add("gains", CVector3(2, 1, 1.5));
    auto stage = std::dynamic_pointer_cast<CDesatHighLightFilter>(MakeStage("CDesatHighLightFilter", args));
    ASSERT_NE(stage, nullptr);
    EXPECT_DOUBLE_EQ(stage->GetDigitalGain(), 0.25);
    // LumMin from the largest normalised gain 2: 65535 / (2 x 0.75).
    EXPECT_DOUBLE_EQ(stage->GetLumMin(), 43690);

    auto image = CBufferedImage::New(2, 2, 3);
    // Kept so that the image gets its own buffer back after the call. A null buffer must end in a
    // false result and a log line.
    uint16_t* data = image->fData;
    image->fData = nullptr;
    EXPECT_FALSE(stage->FilterResult(*image, CXRect(0, 0, 2, 2), nullptr));
    image->fData = data;
    EXPECT_TRUE(lgtest::LogContains("Out of memory on srcBuffer in CDesatHighLightFilter::FilterResult()"));
}
