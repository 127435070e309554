#include "processing/seams/Seamless.h"

#include "core/image/MosaicImage.h"
#include "core/records/RawDescription.h"
#include "processing/seams/CustomWhite.h"
#include "processing/seams/CustomWhiteRU60.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using lgtest::ScopedKeys;

// A tile-grid custom white of flat levels: its flat field leaves samples as they are.
std::unique_ptr<CCustomWhiteRU60> FlatWhite()
{
    CCustomWhite base;
    base.fVersion = 200;
    EXPECT_TRUE(base.SetGrid(3, 3, std::vector<uint16_t>(36, 3000)));
    auto w = std::make_unique<CCustomWhiteRU60>(base, 0, false);
    w->SetSensorInfo(1, 1, 0, 0, false, 100, 12);
    return w;
}

// A strip across a seam: `length` positions along it, 16 lines across, the seam at line 8;
// lines before it at `nearLevel`, after it at `farLevel`. alongRows: a row seam.
std::unique_ptr<CMosaicImage> Strip(int32_t length, bool alongRows, uint16_t nearLevel, uint16_t farLevel)
{
    const int32_t w = alongRows ? length : 16, h = alongRows ? 16 : length;
    auto strip = std::make_unique<CMosaicImage>(w, h, 1, 1, CGenImage::kZeroed, nullptr, -1, 0);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            strip->fBuffer.pUS[size_t(y) * w + x] = (alongRows ? y : x) < 8 ? nearLevel : farLevel;
    return strip;
}

struct sGains {
    explicit sGains(size_t n)
    {
        for (int c = 0; c < 4; ++c) {
            nearArr[c].assign(n, -7);
            farArr[c].assign(n, -7);
            nearPtr[c] = nearArr[c].data();
            farPtr[c] = farArr[c].data();
        }
    }
    std::vector<double> nearArr[4], farArr[4];
    double* nearPtr[4];
    double* farPtr[4];
};

TEST(SeamlessDetection, StepsAcrossTheSeam)
{
    struct sCase {
        const char* name;
        uint16_t nearLevel, farLevel;
        std::vector<std::pair<std::string, double>> keys;
        double d;  // the expected relative deviation; 0 for gains of exactly 1
        const char* log;
    };
    const sCase cases[] = {
        {"flat", 4000, 4000, {}, 0, nullptr},
        {"2 % step", 4080, 4000, {}, 80.0 / 8080.0, nullptr},
        {"2 % step the other way", 4000, 4080, {}, -80.0 / 8080.0, nullptr},
        {"7 % step is past the threshold", 4280, 4000, {}, 0, nullptr},
        {"near saturation", 61000, 60000, {}, 0, "Insufficient nSamp[0] Ok=0"},
        {"below 256", 250, 240, {{"Seamlessfilt", 0}}, 0, "Insufficient nSamp[3] Ok=0"},
        {"smoothing window 1", 4080, 4000, {{"Seamlessfilt", 1}}, 0, nullptr},
        {"profile window 1", 4080, 4000, {{"Seamlessfilt0", 1}}, 0, "Insufficient"},
        {"no smoothing", 4080, 4000, {{"Seamlessfilt", 0}}, 80.0 / 8080.0, nullptr},
        {"no rejection", 4080, 4000, {{"SeamlessNoExtr", 1}}, 80.0 / 8080.0, nullptr},
        {"green pair", 4080, 4000, {{"SeamlessCollapseGG", 1}}, 80.0 / 8080.0, nullptr},
        {"lines past the strip are limited", 4080, 4000, {{"SeamSrcLines", 100}}, 80.0 / 8080.0, nullptr},
        {"smoothing wider than the seam is left out", 4080, 4000, {{"Seamlessfilt", 5000}}, 80.0 / 8080.0, nullptr},
    };
    auto white = FlatWhite();
    white->fLogLevel = 1;
    for (bool alongRows : {true, false}) {
        for (const sCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (alongRows ? " (row seam)" : " (column seam)"));
            ScopedKeys keys(c.keys);
            auto strip = Strip(1024, alongRows, c.nearLevel, c.farLevel);
            sGains g(512);
            gDebugManager->ClearLogLines();
            ASSERT_TRUE(alongRows ? SeamLessVert(*white, *strip, 8, g.nearPtr, g.farPtr)
                                  : SeamlessHori(*white, *strip, 8, g.nearPtr, g.farPtr));
            if (c.log != nullptr) {
                EXPECT_TRUE(lgtest::LogContains(c.log)) << lgtest::LogText();
            }
            for (int ch = 0; ch < 4; ++ch) {
                for (size_t p = 0; p < 512; p += 37) {
                    if (c.d == 0) {
                        ASSERT_EQ(g.nearArr[ch][p], 1.0) << ch << " " << p;
                        ASSERT_EQ(g.farArr[ch][p], 1.0) << ch << " " << p;
                    } else {
                        ASSERT_NEAR(g.nearArr[ch][p], 1 - c.d, 1e-9) << ch << " " << p;
                        ASSERT_NEAR(g.farArr[ch][p], 1 + c.d, 1e-9) << ch << " " << p;
                    }
                }
            }
        }
    }
}

TEST(SeamlessDetection, TooFewDeviationsGiveOnes)
{
    // Only the first 40 of 512 positions are below saturation: 40 <= 512 / 10.
    auto white = FlatWhite();
    white->fLogLevel = 1;
    auto strip = Strip(1024, true, 61000, 61000);
    for (int32_t y = 0; y < 16; ++y)
        for (int32_t x = 0; x < 80; ++x)
            strip->fBuffer.pUS[size_t(y) * 1024 + x] = y < 8 ? 4080 : 4000;
    ScopedKeys keys{{"Seamlessfilt0", 2}};
    sGains g(512);
    gDebugManager->ClearLogLines();
    ASSERT_TRUE(SeamLessVert(*white, *strip, 8, g.nearPtr, g.farPtr));
    EXPECT_TRUE(lgtest::LogContains("Insufficient nSamp[0] Ok=40 (invVal=472 invDiff=0)")) << lgtest::LogText();
    for (int ch = 0; ch < 4; ++ch)
        for (size_t p = 0; p < 512; ++p)
            ASSERT_EQ(g.nearArr[ch][p], 1.0);
}

TEST(SeamlessDetection, StripsThatCannotServeWriteNothing)
{
    auto white = FlatWhite();
    auto strip = Strip(64, true, 4000, 4000);
    CMosaicImage empty(0, 0, 1, 1, CGenImage::kWrap, nullptr, -1, 0);
    for (int32_t seam : {0, 1, 16, 17, -4}) {
        SCOPED_TRACE(seam);
        sGains g(32);
        EXPECT_FALSE(SeamLessVert(*white, *strip, seam, g.nearPtr, g.farPtr));
        EXPECT_EQ(g.nearArr[0][0], -7);
    }
    sGains g(32);
    EXPECT_FALSE(SeamlessHori(*white, empty, 8, g.nearPtr, g.farPtr));
    EXPECT_EQ(g.farArr[3][0], -7);
    // The seam at line 2 of the planes: one line each side.
    EXPECT_TRUE(SeamLessVert(*white, *strip, 2, g.nearPtr, g.farPtr));
}

// ---- correction -----------------------------------------------------------------------------

sSeamGains Table(size_t along, size_t across, double nearGain, double farGain)
{
    sSeamGains g;
    for (int s = 0; s < 4; ++s)
        for (int c = 0; c < 4; ++c) {
            g.near[s][c].assign(s == 0 ? along : across, nearGain);
            g.far[s][c].assign(s == 0 ? along : across, farGain);
        }
    return g;
}

struct sCrop {
    CXRect rect;
    int32_t lineWidth;
    std::vector<uint16_t> data;
    sCrop(CXRect r, int32_t line, uint16_t level)
        : rect(r), lineWidth(line), data(size_t(line) * size_t(r.bottom - r.top), level)
    {
    }
    uint16_t At(int32_t x, int32_t y) const { return data[size_t(y) * lineWidth + x]; }
};

TEST(SeamlessCorrection, RowSeamRamps)
{
    auto white = FlatWhite();
    // Rows 600 above to 600 below the row seam at 3366, columns far from the column seams.
    const CXRect rect(100, 3366 - 600, 108, 3366 + 600);
    sSeamGains gains = Table(512, 512, 0.9, 1.1);
    for (int s = 1; s < 4; ++s)
        for (int c = 0; c < 4; ++c) {
            gains.near[s][c].assign(512, 1.0);
            gains.far[s][c].assign(512, 1.0);
        }
    {
        sCrop crop(rect, 8, 1000);
        ASSERT_TRUE(CWSeamlessCorrect(*white, rect, crop.data.data(), 8, 511, 511, gains));
        EXPECT_NEAR(crop.At(0, 599), 900, 1) << "the full near gain next to the seam";
        EXPECT_EQ(crop.At(1, 600), 1100) << "the full far gain after it";
        // 256 rows up: (257 / 512)^2 of the correction.
        const double p = (257.0 / 512) * (257.0 / 512);
        EXPECT_EQ(crop.At(0, 344), uint16_t(1000 * (0.9 * p + 1 - p)));
        EXPECT_NEAR(p, 0.252, 0.001);
        EXPECT_EQ(crop.At(0, 600 - 513), 1000) << "nothing past the ramp";
        EXPECT_EQ(crop.At(0, 600 + 512), 1000);
    }
    {
        ScopedKeys keys{{"SeamlessAlphaOrder", 0}};
        sCrop crop(rect, 8, 1000);
        ASSERT_TRUE(CWSeamlessCorrect(*white, rect, crop.data.data(), 8, 511, 511, gains));
        EXPECT_NEAR(crop.At(3, 0), 900, 1) << "a step: the near gain up to the top of the crop";
        EXPECT_NEAR(crop.At(3, 599), 900, 1);
        EXPECT_EQ(crop.At(3, 600), 1100);
        EXPECT_EQ(crop.At(3, 1199), 1100);
    }
    {
        ScopedKeys keys{{"SeamlessAlphaOrder", 1}};
        sCrop crop(rect, 8, 1000);
        ASSERT_TRUE(CWSeamlessCorrect(*white, rect, crop.data.data(), 8, 511, 511, gains));
        EXPECT_EQ(crop.At(0, 344), uint16_t(1000 * (0.9 * (257.0 / 512) + 1 - 257.0 / 512)));
    }
}

TEST(SeamlessCorrection, WhatStaysUnchanged)
{
    auto white = FlatWhite();
    const CXRect rect(2266 - 32, 3366 - 32, 2266 + 32, 3366 + 32);
    {
        sCrop crop(rect, 64, 1000);
        ASSERT_TRUE(CWSeamlessCorrect(*white, rect, crop.data.data(), 64, 511, 511, Table(512, 512, 1, 1)));
        EXPECT_EQ(crop.data, std::vector<uint16_t>(64 * 64, 1000)) << "gains of 1";
    }
    {
        sCrop crop(rect, 64, 65535);
        ASSERT_TRUE(CWSeamlessCorrect(*white, rect, crop.data.data(), 64, 511, 511, Table(512, 512, 0.5, 1.5)));
        EXPECT_EQ(crop.data, std::vector<uint16_t>(64 * 64, 65535)) << "saturated samples";
    }
    {
        // A crop inside a wider buffer: only its 64 columns change.
        sCrop crop(rect, 100, 1000);
        ASSERT_TRUE(CWSeamlessCorrect(*white, rect, crop.data.data(), 100, 511, 511, Table(512, 512, 0.9, 1.1)));
        EXPECT_NE(crop.At(31, 31), 1000);
        for (int32_t y = 0; y < 64; ++y) {
            for (int32_t x = 64; x < 100; ++x)
                ASSERT_EQ(crop.At(x, y), 1000) << x << " " << y;
        }
    }
    {
        // Far from every seam.
        const CXRect away(3000, 100, 3064, 164);
        sCrop crop(away, 64, 1000);
        ASSERT_TRUE(CWSeamlessCorrect(*white, away, crop.data.data(), 64, 511, 511, Table(512, 512, 0.9, 1.1)));
        EXPECT_EQ(crop.data, std::vector<uint16_t>(64 * 64, 1000));
    }
    // Missing or short arrays and refused crops change nothing.
    sCrop crop(rect, 64, 1000);
    sSeamGains missing = Table(512, 512, 0.9, 1.1);
    missing.near[2][1].clear();
    gDebugManager->ClearLogLines();
    EXPECT_FALSE(CWSeamlessCorrect(*white, rect, crop.data.data(), 64, 511, 511, missing));
    EXPECT_TRUE(lgtest::LogContains("CWSeamlessCorrect: invalid aLTCorr"));
    EXPECT_FALSE(CWSeamlessCorrect(*white, rect, crop.data.data(), 64, 512, 511, Table(512, 512, 0.9, 1.1)));
    EXPECT_FALSE(CWSeamlessCorrect(*white, rect, crop.data.data(), 63, 511, 511, Table(512, 512, 0.9, 1.1)));
    EXPECT_FALSE(CWSeamlessCorrect(*white, rect, nullptr, 64, 511, 511, Table(512, 512, 0.9, 1.1)));
    EXPECT_EQ(crop.data, std::vector<uint16_t>(64 * 64, 1000));
}

TEST(SeamlessCorrection, ColumnSeamPairs)
{
    auto white = FlatWhite();
    // Columns around the seam at 2266; every row is far from the row seam.
    const CXRect rect(2266 - 4, 0, 2266 + 4, 4);
    sSeamGains gains = Table(512, 512, 1, 1);
    for (int c = 0; c < 4; ++c) {
        gains.near[1][c].assign(512, 0.5 + 0.1 * c);
        gains.far[1][c].assign(512, 1.5 + 0.1 * c);
    }
    sCrop crop(rect, 8, 1000);
    ASSERT_TRUE(CWSeamlessCorrect(*white, rect, crop.data.data(), 8, 511, 511, gains));
    // The column next to the seam on each side: x = 512 near (full), 0 far (full); row 0
    // uses channels 0 and 1, row 1 channels 2 and 3.
    EXPECT_EQ(crop.At(3, 0), 600);
    EXPECT_EQ(crop.At(2, 0), uint16_t(1000 * (0.5 * std::pow(511.0 / 512, 2) + 1 - std::pow(511.0 / 512, 2))));
    EXPECT_EQ(crop.At(4, 0), 1500);
    EXPECT_EQ(crop.At(5, 0), uint16_t(1000 * (1.6 * (1 - std::pow(1.0 / 512, 2)) + std::pow(1.0 / 512, 2))));
    EXPECT_EQ(crop.At(4, 1), 1700);
}

TEST(SeamlessCorrection, QuarterTurnUsesTheColumnSeamsAsRows)
{
    auto base = FlatWhite();
    CCustomWhiteRU60 turned(*base, 90, true);
    turned.fImageOrientation = 90;
    ASSERT_EQ(turned.fStitchY[0], 2266);
    sSeamGains gains = Table(512, 512, 1, 1);
    for (int c = 0; c < 4; ++c)
        gains.near[1][c].assign(512, 0.9);
    const CXRect rect(0, 2266 - 4, 8, 2266 + 4);
    sCrop crop(rect, 8, 1000);
    ASSERT_TRUE(CWSeamlessCorrect(turned, rect, crop.data.data(), 8, 511, 511, gains));
    EXPECT_NEAR(crop.At(0, 3), 900, 1);
    EXPECT_EQ(crop.At(0, 4), 1000);
}

// Gains that change from one index to the next, some large enough to clamp at 65535.
sSeamGains VaryingTable(uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> gain(0.7, 1.4);
    sSeamGains g;
    for (int s = 0; s < 4; ++s)
        for (int c = 0; c < 4; ++c)
            for (std::vector<double>* side : {&g.near[s][c], &g.far[s][c]}) {
                side->resize(512);
                for (size_t i = 0; i < side->size(); ++i)
                    (*side)[i] = i % 97 == 5 ? 3.0 : gain(rng);
            }
    return g;
}

TEST(SeamlessCorrection, EveryVectorWidthGivesTheOneSamplePass)
{
    // Crops across the row seam (3366) and the column seams (2266, 4522), inside their ramps
    // and past their ends, at odd offsets and widths, some narrower than one vector block, in
    // buffers wider than the crop.
    struct sCase {
        CXRect rect;
        int32_t lineWidth;
    } cases[] = {
        {{2266 - 301, 3366 - 257, 2266 + 212, 3366 + 260}, 531},  // both seams, 513 x 517
        {{2266 - 511, 3366 + 3, 2266 - 434, 3366 + 43}, 80},      // one column ramp, far of the row seam
        {{4522 + 401, 101, 4522 + 702, 110}, 301},                // past the far ramp's end
        {{2266 - 7, 3366 - 9, 2266 + 8, 3366 + 6}, 17},           // 15 wide: no whole block
        {{4522 - 17, 3366 - 520, 4522 + 16, 3366 - 480}, 40},     // 33 wide, the row ramp's start
        {{2266 + 1, 3366 - 1, 2266 + 48, 3366 + 30}, 47},         // 47 wide, next to both seams
    };
    std::mt19937 rng(11);
    for (int32_t order : {2, 1, 0}) {
        ScopedKeys keys{{"SeamlessAlphaOrder", order}};
        for (const sCase& c : cases) {
            const std::string name = "crop at " + std::to_string(c.rect.left) + "," + std::to_string(c.rect.top) +
                                     ", ramp order " + std::to_string(order);
            sCrop input(c.rect, c.lineWidth, 0);
            for (uint16_t& v : input.data) {
                const uint32_t r = rng() % 100;
                v = r < 5 ? 65535 : r < 8 ? uint16_t(65000 + rng() % 535) : uint16_t(rng() % 65535);
            }
            const sSeamGains gains = VaryingTable(uint32_t(order + 1));
            auto white = FlatWhite();
            white->fVectorWidth = 128;
            std::vector<uint16_t> narrow = input.data;
            ASSERT_TRUE(CWSeamlessCorrect(*white, c.rect, narrow.data(), c.lineWidth, 511, 511, gains)) << name;
            // Order 0 has no column ramp for crops right of the first column seam.
            ASSERT_TRUE((order == 0 && c.rect.left > 2266) || narrow != input.data) << name << ": nothing corrected";
            for (size_t i = 0; i < narrow.size(); ++i)
                ASSERT_TRUE(input.data[i] != 65535 || narrow[i] == 65535) << name << ": saturated sample " << i;
            for (int32_t width : {256, 512}) {
                white->fVectorWidth = width;
                std::vector<uint16_t> wide = input.data;
                ASSERT_TRUE(CWSeamlessCorrect(*white, c.rect, wide.data(), c.lineWidth, 511, 511, gains)) << name;
                for (size_t i = 0; i < wide.size(); ++i)
                    ASSERT_EQ(wide[i], narrow[i]) << name << ": vector width " << width << ", sample "
                                                  << i % size_t(c.lineWidth) << " of row " << i / size_t(c.lineWidth);
            }
        }
    }
}

// ---- the whole correction on the seam strips --------------------------------------------------

// Seam strips of 1024 positions: the row seam flat, the first column seam with a 2 % step
// over its first half only, the others flat.
std::unique_ptr<sCwSmlData> SmallData(const std::string& name)
{
    auto data = std::make_unique<sCwSmlData>();
    data->fFileName = name;
    data->fStrips[0] = Strip(1024, true, 4000, 4000);
    data->fStrips[1] = Strip(1024, false, 4080, 4000);
    for (int32_t y = 512; y < 1024; ++y)
        for (int32_t x = 0; x < 8; ++x)
            data->fStrips[1]->fBuffer.pUS[size_t(y) * 16 + x] = 4000;
    data->fStrips[2] = Strip(1024, false, 4000, 4000);
    data->fStrips[3] = Strip(1024, false, 4000, 4000);
    return data;
}

TEST(SeamlessCorrection, StripsMeasureTheSeamsOfTheCrop)
{
    ResetSeamGainCache();
    auto white = FlatWhite();
    white->fImageOrientation = 0;
    EXPECT_FALSE(DoCWSeamless(*white, nullptr, CXRect(0, 0, 8, 8), 8, nullptr));
    {
        // Column 2265 is next to the seam: its near gain at the top is 1 - 0.0099.
        const CXRect rect(2266 - 4, 0, 2266 + 4, 16);
        sCrop crop(rect, 8, 1000);
        auto data = SmallData("/shots/a.3fr");
        ASSERT_TRUE(DoCWSeamless(*white, crop.data.data(), rect, 8, data.get()));
        EXPECT_EQ(crop.At(3, 0), 990);
        EXPECT_EQ(crop.At(4, 0), 1009);
    }
    {
        // Turned by 90: the same seam runs along a row, its gains counted from the other end.
        white->fImageOrientation = 90;
        const CXRect start(0, 2266 - 4, 16, 2266 + 4), end(1024 - 16, 2266 - 4, 1024, 2266 + 4);
        sCrop a(start, 16, 1000), b(end, 16, 1000);
        auto data = SmallData("/shots/a.3fr");
        ASSERT_TRUE(DoCWSeamless(*white, a.data.data(), start, 16, data.get()));
        ASSERT_TRUE(DoCWSeamless(*white, b.data.data(), end, 16, data.get()));
        EXPECT_NEAR(a.At(0, 3), 1000, 1) << "the flat half of the seam";
        EXPECT_NEAR(b.At(0, 3), 990, 1);
    }
    // Strips that cannot serve: missing, or of different lengths.
    auto data = SmallData("/shots/a.3fr");
    data->fStrips[2].reset();
    sCrop crop(CXRect(0, 0, 8, 8), 8, 1000);
    EXPECT_FALSE(DoCWSeamless(*white, crop.data.data(), crop.rect, 8, data.get()));
    data = SmallData("/shots/a.3fr");
    data->fStrips[3] = Strip(500, false, 4000, 4000);
    EXPECT_FALSE(DoCWSeamless(*white, crop.data.data(), crop.rect, 8, data.get()));
}

TEST(SeamlessCorrection, KeptGainsEqualAFreshMeasurement)
{
    auto white = FlatWhite();
    white->fImageOrientation = 0;
    const CXRect rect(2266 - 40, 3366 - 40, 2266 + 40, 3366 + 40);
    auto run = [&](const std::string& name) {
        sCrop crop(rect, 80, 3000);
        auto data = SmallData(name);
        EXPECT_TRUE(DoCWSeamless(*white, crop.data.data(), rect, 80, data.get()));
        return crop.data;
    };
    ResetSeamGainCache();
    const std::vector<uint16_t> fresh = run("/shots/a.3fr");
    const std::vector<uint16_t> reused = run("/shots/a.3fr");
    EXPECT_EQ(SeamGainCacheCounts().measured, 1);
    EXPECT_EQ(SeamGainCacheCounts().reused, 1);
    EXPECT_EQ(reused, fresh);
    EXPECT_NE(fresh, std::vector<uint16_t>(80 * 80, 3000));
    // A changed key or another file measures again; an unnamed file is never kept.
    {
        ScopedKeys keys{{"Seamlessfilt", 16}};
        run("/shots/a.3fr");
    }
    run("/shots/b.3fr");
    run("");
    run("");
    EXPECT_EQ(SeamGainCacheCounts().measured, 5);
    ResetSeamGainCache();
    EXPECT_EQ(run("/shots/a.3fr"), fresh);
}

TEST(SeamlessCorrection, InPlaceMeasuresOnTheCrop)
{
    auto white = FlatWhite();
    // A 2 % step four rows into the crop, closer than the lines the detection reads and the
    // ramp; the column seams outside it.
    const int32_t width = 1024, height = 64;
    std::vector<uint16_t> data(size_t(width) * height, 4000);
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < width; ++x)
            data[size_t(y) * width + x] = 4080;
    const int32_t columns[3] = {-5000, 5000, 9000};
    EXPECT_FALSE(SeamlessCorrectInPlace(*white, width, height, data.data(), 4, columns, 3));
    // Row 3 is next to the seam: 4080 x (1 - d); row 4 gets 4000 x (1 + d).
    const double d = 80.0 / 8080.0;
    EXPECT_EQ(data[3 * width + 500], uint16_t(4080 * (1 - d)));
    EXPECT_EQ(data[4 * width + 500], uint16_t(4000 * (1 + d)));
    EXPECT_EQ(data[40 * width + 500], uint16_t(4000 * (1 + d * (1 - std::pow(36.0 / 512, 2))) + 1e-9));
    // A seam on the first line pair, and a refused buffer: nothing changes.
    std::vector<uint16_t> before = data;
    EXPECT_FALSE(SeamlessCorrectInPlace(*white, width, height, data.data(), 1, columns, 3));
    EXPECT_FALSE(SeamlessCorrectInPlace(*white, 0, height, data.data(), 3, columns, 3));
    EXPECT_EQ(data, before);
}

}  // namespace
