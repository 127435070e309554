// Object statistics of labelled moire masks and the growth of kept objects: records and
// summaries of hand-made objects, the selection rule, the error codes with their lines, the
// text table, and the chroma sign test's growth and its stops.
#include "processing/noise/ObjectStats.h"

#include "core/image/ConnectedComponents.h"
#include "core/image/GenImage.h"
#include "core/image/LabelImage.h"
#include "core/image/MorphologyParams.h"
#include "core/image/MosaicImage.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"
#include "support/TestHome.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Quad = std::function<std::array<uint16_t, 4>(int32_t, int32_t)>;  // R, G1, G2, B by cell

// A mosaic of 2 x 2 quads, one per label cell at grid size 2.
std::unique_ptr<CMosaicImage> QuadMosaic(int32_t cellsX, int32_t cellsY, const Quad& quad)
{
    auto m = std::make_unique<CMosaicImage>(2 * cellsX, 2 * cellsY, 1, 1, CGenImage::kZeroed, nullptr, -1, 0);
    for (int32_t cy = 0; cy < cellsY; ++cy)
        for (int32_t cx = 0; cx < cellsX; ++cx) {
            const auto q = quad(cx, cy);
            auto* r0 = reinterpret_cast<uint16_t*>(m->GetRow(2 * cy));
            auto* r1 = reinterpret_cast<uint16_t*>(m->GetRow(2 * cy + 1));
            r0[2 * cx] = q[0];
            r0[2 * cx + 1] = q[1];
            r1[2 * cx] = q[2];
            r1[2 * cx + 1] = q[3];
        }
    return m;
}

std::unique_ptr<CGenImage> ByteMap(int32_t w, int32_t h, const std::function<uint8_t(int32_t, int32_t)>& value)
{
    auto b = std::make_unique<CGenImage>(w, h, 1, 0, CGenImage::kZeroed, nullptr);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            b->GetRow(y)[x] = value(x, y);
    return b;
}

// The label image of a mosaic of cellsX x cellsY quads (one cell more each way, as the mask
// generator makes them), labelled into 4-connected objects from 2 on.
std::unique_ptr<CLabelImage> Labels(int32_t cellsX, int32_t cellsY, const std::function<bool(int32_t, int32_t)>& in)
{
    const auto source = ByteMap(cellsX + 1, cellsY + 1, [&](int32_t x, int32_t y) { return in(x, y) ? 255 : 0; });
    auto labels = std::make_unique<CLabelImage>(*source, 100);
    CConnectedComponents cc(8, 65534);
    EXPECT_EQ(cc.Labelize_binary(*labels), 0);
    return labels;
}

std::array<uint16_t, 4> Grey(uint16_t v)
{
    return {v, v, v, v};
}

TEST(MoireObjectStats, RecordAndSummaryOfAHandMadeObject)
{
    // A 12 x 12-cell object on a checkerboard of two quads: Y 1375 / 2125, CR 1000 / -1000,
    // CB 1500 / 500.
    auto mosaic = QuadMosaic(20, 20, [](int32_t x, int32_t y) -> std::array<uint16_t, 4> {
        if ((x + y) & 1)
            return {3000, 2000, 2000, 1500};
        return {1000, 2000, 2000, 500};
    });
    auto labels = Labels(20, 20, [](int32_t x, int32_t y) { return x >= 4 && x < 16 && y >= 4 && y < 16; });
    ASSERT_EQ(labels->fNobjreal, 1);
    CBayerStats stats(labels.get(), mosaic.get(), 2, nullptr);
    ASSERT_EQ(stats.ComptueBayerObjStats(), 0);
    const double* d = stats.ObjectRecord(2);
    ASSERT_NE(d, nullptr);
    EXPECT_DOUBLE_EQ(d[kObjMeanR], 2000);
    EXPECT_DOUBLE_EQ(d[kObjSdR], 1000);
    EXPECT_DOUBLE_EQ(d[kObjMeanR + 1], 2000);
    EXPECT_DOUBLE_EQ(d[kObjSdR + 1], 0);
    EXPECT_DOUBLE_EQ(d[kObjMeanY], 1750);
    EXPECT_DOUBLE_EQ(d[kObjSdY], 375);
    EXPECT_NEAR(d[kObjMeanY + 1], 0, 1e-9);
    EXPECT_DOUBLE_EQ(d[kObjSdY + 1], 1000);
    EXPECT_DOUBLE_EQ(d[kObjMeanY + 2], 1000);
    EXPECT_DOUBLE_EQ(d[kObjSdY + 2], 500);
    EXPECT_NEAR(d[kObjMeanY + 3], (1000.0 / 1375 - 1000.0 / 2125) / 2, 1e-12);
    EXPECT_DOUBLE_EQ(d[kObjCvR], 0.5);
    EXPECT_DOUBLE_EQ(d[kObjMeanD], 1000);  // 4000 - 2500 and 4000 - 4500
    EXPECT_DOUBLE_EQ(d[kObjMeanD + 1], 1500);
    EXPECT_DOUBLE_EQ(d[kObjMeanGR + 2], 1);  // G1 / G2
    EXPECT_DOUBLE_EQ(d[kObjSdGR + 2], 0);
    EXPECT_DOUBLE_EQ(d[kObjMaskMin], 256);   // no mask statistics yet

    ASSERT_EQ(stats.SummaryRecord(2), nullptr);
    ASSERT_EQ(stats.ComputeSummaryStats(), 0);
    const double* s = stats.SummaryRecord(2);
    ASSERT_NE(s, nullptr);
    EXPECT_DOUBLE_EQ(s[0], 0.8 * 0.5);
    EXPECT_DOUBLE_EQ(s[3], 1.3 * 0.5);
    EXPECT_DOUBLE_EQ(s[6], 400);    // 1750 - 3.6 x 375
    EXPECT_DOUBLE_EQ(s[11], 3100);  // 1750 + 3.6 x 375
    EXPECT_DOUBLE_EQ(s[7], -4300);
    EXPECT_DOUBLE_EQ(s[12], 4300);
    EXPECT_DOUBLE_EQ(s[8], 1000 - 4.3 * 500);
    EXPECT_DOUBLE_EQ(s[92], 1375);  // 1750 - 375, inside 0.6 and 0.85 of the mean
    EXPECT_DOUBLE_EQ(s[97], 2125);
    EXPECT_DOUBLE_EQ(s[93], -3000);
    EXPECT_DOUBLE_EQ(s[88], -1000);
    EXPECT_DOUBLE_EQ(s[91], 1500);
    const double product = 375.0 * 1000 * 500;
    for (int32_t k = 0; k < 9; ++k) {
        EXPECT_DOUBLE_EQ(s[16 + k], product * kGradeT1[k]);
        EXPECT_DOUBLE_EQ(s[25 + k], product * kGradeT3[k]);
        EXPECT_DOUBLE_EQ(s[52 + k], 1000 - kGradeT5[k] * 1500);
        EXPECT_DOUBLE_EQ(s[61 + k], 1000 + kGradeT5[k] * 1500);
    }
    // Grade 0 makes the tolerances negative.
    EXPECT_LT(s[16], 0);
    EXPECT_LT(s[34], 0);
}

TEST(MoireObjectStats, NarrowChromaRangesAreWidenedAndSmallObjectsAreNotAvailable)
{
    // A uniform object: every deviation 0, so the nCR and nCB ranges are widened to 0.24.
    auto mosaic = QuadMosaic(12, 12, [](int32_t, int32_t) -> std::array<uint16_t, 4> { return {1000, 2000, 2000, 1000}; });
    // Object A: 4 x 4 cells; object B: 2 cells.
    auto labels = Labels(12, 12, [](int32_t x, int32_t y) {
        return (x >= 2 && x < 6 && y >= 2 && y < 6) || (y == 9 && (x == 8 || x == 9));
    });
    ASSERT_EQ(labels->fNobjreal, 2);
    CBayerStats stats(labels.get(), mosaic.get(), 2, nullptr);
    ASSERT_EQ(stats.ComptueBayerObjStats(), 0);
    ASSERT_EQ(stats.ComputeSummaryStats(), 0);
    const double* s = stats.SummaryRecord(2);
    const double ncr = 1000.0 / 1500;
    EXPECT_NEAR(s[9], ncr - 0.12, 1e-12);
    EXPECT_NEAR(s[14], ncr + 0.12, 1e-12);
    EXPECT_NEAR(s[96], ncr - 0.12, 1e-12);
    EXPECT_NEAR(s[101], ncr + 0.12, 1e-12);
    const double* small = stats.ObjectRecord(3);
    ASSERT_EQ(stats.ObjectSize(3), 2);
    for (int32_t i : {0, 1, 2, 6, 7, 8, 9, 10, 24, 26, 28, 29, 48, 49, 50})
        EXPECT_EQ(small[i], 0) << i;
    for (int32_t i : {3, 4, 5, 11, 12, 13, 14, 15, 25, 27, 30, 31, 51, 52, 53})
        EXPECT_EQ(small[i], -1) << i;
    EXPECT_EQ(small[kObjCvR], 0);  // not part of the not-available record
}

TEST(MoireObjectStats, ErrorCodesAndTheirLines)
{
    auto mosaic = QuadMosaic(20, 20, [](int32_t, int32_t) { return Grey(1000); });
    const auto source = ByteMap(21, 21, [](int32_t x, int32_t) { return x < 5 ? 255 : 0; });
    struct sCase {
        const char* name;
        std::function<int32_t()> run;
        int32_t code;
        const char* line;
    };
    auto unlabelled = std::make_unique<CLabelImage>(*source, 100);
    auto labelled = Labels(20, 20, [](int32_t x, int32_t) { return x < 5; });
    auto tooSmall = Labels(8, 8, [](int32_t x, int32_t) { return x < 5; });
    auto mask = ByteMap(21, 21, [](int32_t, int32_t) { return uint8_t(10); });
    auto otherMask = ByteMap(20, 21, [](int32_t, int32_t) { return uint8_t(10); });
    sCase cases[] = {
        {"no component table", [&] { return CBayerStats(unlabelled.get(), mosaic.get(), 2, nullptr).ComptueBayerObjStats(); },
         -1, "ComptueBayerObjStats: fCCs NULL (no iobjects found)"},
        {"label does not fit", [&] { return CBayerStats(tooSmall.get(), mosaic.get(), 2, nullptr).ComptueBayerObjStats(); },
         -5, "getting object stats: inconsistency b/w image and label"},
        {"odd grid", [&] { return CBayerStats(labelled.get(), mosaic.get(), 3, nullptr).ComptueBayerObjStats(); }, -5,
         "inconsistency"},
        {"mask missing", [&] { return Get_obj_gradient_stats(nullptr, labelled.get()); }, -1,
         "Get_obj_gradient_stats: invalid parameter g NULL"},
        {"labels missing", [&] { return Get_obj_gradient_stats(mask.get(), nullptr); }, -2,
         "Get_obj_gradient_stats: invalid parameter label image NULL"},
        {"no records", [&] { return Get_obj_gradient_stats(mask.get(), unlabelled.get()); }, -3,
         "Get_obj_gradient_stats: os NULL"},
        {"mask size", [&] {
             CBayerStats stats(labelled.get(), mosaic.get(), 2, nullptr);
             return Get_obj_gradient_stats(otherMask.get(), labelled.get());
         },
         -4, "getting object stats: gradient mask 20,21 and label 21,21 sizes inconsistent"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        const int32_t code = c.run();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_NE(err.find(c.line), std::string::npos) << c.name << ": " << err;
    }
    // The summary of a label image without objects.
    CBayerStats empty(unlabelled.get(), mosaic.get(), 2, nullptr);
    EXPECT_EQ(empty.ComputeSummaryStats(), -3);
}

TEST(MoireObjectStats, TooManyObjectsToLabelGiveErrorCodes)
{
    // A checkerboard of 400 x 400 cells holds 80000 separate objects: more than 16-bit labels
    // can number, so the labelling refuses and the statistics have no table.
    auto mosaic = QuadMosaic(400, 400, [](int32_t, int32_t) { return Grey(1000); });
    const auto source = ByteMap(401, 401, [](int32_t x, int32_t y) { return ((x + y) & 1) ? 255 : 0; });
    auto labels = std::make_unique<CLabelImage>(*source, 100);
    CConnectedComponents cc(8, 65534);
    EXPECT_EQ(cc.Labelize_binary(*labels), -1);
    testing::internal::CaptureStderr();
    CBayerStats stats(labels.get(), mosaic.get(), 2, nullptr);
    EXPECT_EQ(stats.ComptueBayerObjStats(), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("CObjectStats ctor: cs NULL"), std::string::npos) << err;
    EXPECT_EQ(stats.ComputeSummaryStats() < 0, true);
    int32_t count = -1;
    EXPECT_TRUE(Find_Objects_By_LuminanceColorVariation(stats, 0, 1 << 30, 3, 0, 0, &count).empty());
    EXPECT_EQ(count, 0);
}

TEST(MoireObjectStats, MaskStatisticsPerObject)
{
    auto mosaic = QuadMosaic(10, 10, [](int32_t, int32_t) { return Grey(1000); });
    auto labels = Labels(10, 10, [](int32_t x, int32_t y) { return x >= 2 && x < 5 && y >= 2 && y < 5; });
    // Mask values 10 .. 90 over the object, zeros elsewhere.
    auto mask = ByteMap(11, 11, [](int32_t x, int32_t y) {
        return x >= 2 && x < 5 && y >= 2 && y < 5 ? uint8_t(10 * ((y - 2) * 3 + (x - 2) + 1)) : uint8_t(0);
    });
    CBayerStats stats(labels.get(), mosaic.get(), 2, nullptr);
    ASSERT_EQ(stats.ComptueBayerObjStats(), 0);
    ASSERT_EQ(Get_obj_gradient_stats(mask.get(), labels.get()), 0);
    const double* d = stats.ObjectRecord(2);
    EXPECT_EQ(d[kObjMaskMin], 10);
    EXPECT_EQ(d[kObjMaskMax], 90);
    EXPECT_DOUBLE_EQ(d[kObjMaskMean], 50);
    EXPECT_NEAR(d[kObjMaskSd], std::sqrt(6000.0 / 9), 1e-9);
}

TEST(MoireObjectStats, SelectionByLuminanceAndColourVariation)
{
    // On a grey luminance texture (sigma Y large, no colour deviation) an object is kept only
    // when it has more than 10000 cells; a small object with strong colour variation is kept.
    const int32_t cellsX = 330, cellsY = 110;
    auto mosaic = QuadMosaic(cellsX, cellsY, [](int32_t x, int32_t y) -> std::array<uint16_t, 4> {
        if (x >= 260) {
            // Colour moire: green against red and blue alternate.
            const bool odd = ((x + y) & 1) != 0;
            return {uint16_t(odd ? 6000 : 2000), 4000, 4000, uint16_t(odd ? 2000 : 6000)};
        }
        return Grey(uint16_t(2000 + ((x * 37 + y * 91) % 11) * 400));
    });
    auto labels = Labels(cellsX, cellsY, [](int32_t x, int32_t y) {
        const bool a = x >= 2 && x < 102 && y >= 2 && y < 102;                          // 10000
        const bool b = (x >= 110 && x < 210 && y >= 2 && y < 102) || (x == 110 && y == 102);  // 10001
        const bool c = x >= 270 && x < 280 && y >= 10 && y < 20;                        // 100
        return a || b || c;
    });
    ASSERT_EQ(labels->fNobjreal, 3);
    auto mask = ByteMap(cellsX + 1, cellsY + 1, [&](int32_t x, int32_t y) {
        return labels->GetLabelRow(y)[x] >= 2 ? uint8_t(200) : uint8_t(0);
    });
    CBayerStats stats(labels.get(), mosaic.get(), 2, nullptr);
    ASSERT_EQ(stats.ComptueBayerObjStats(), 0);
    ASSERT_EQ(Get_obj_gradient_stats(mask.get(), labels.get()), 0);
    ASSERT_EQ(stats.ObjectSize(2), 10000);
    ASSERT_EQ(stats.ObjectSize(3), 10001);
    ASSERT_EQ(stats.ObjectSize(4), 100);
    int32_t count = -1;
    auto selected = Find_Objects_By_LuminanceColorVariation(stats, 32, 20000, 1, 140, 185, &count);
    EXPECT_EQ(selected, (std::vector<int32_t>{3, 4}));
    EXPECT_EQ(count, 2);
    // The size limits, and a strength limit above what the mask reaches.
    EXPECT_EQ(Find_Objects_By_LuminanceColorVariation(stats, 101, 10000, 1, 140, 185, &count).size(), 0u);
    EXPECT_EQ(Find_Objects_By_LuminanceColorVariation(stats, 32, 20000, 1, 250, 185, &count).size(), 0u);
    EXPECT_EQ(count, 0);
    // Labels 0 and 1 are never selected, however they measure.
    selected = Find_Objects_By_LuminanceColorVariation(stats, 0, 1 << 30, 6, 0, 0, &count);
    for (int32_t label : selected)
        EXPECT_GE(label, 2);
}

TEST(MoireObjectStats, TableDumpLines)
{
    auto mosaic = QuadMosaic(12, 12, [](int32_t, int32_t) -> std::array<uint16_t, 4> { return {1000, 2000, 2000, 1000}; });
    auto labels = Labels(12, 12, [](int32_t x, int32_t y) { return x >= 2 && x < 6 && y >= 2 && y < 6; });
    CBayerStats stats(labels.get(), mosaic.get(), 2, nullptr);
    ASSERT_EQ(stats.ComptueBayerObjStats(), 0);
    const std::filesystem::path folder = std::filesystem::path(LG_TEST_HOME) / "tmp" / "MoireTableDump";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "table.txt").string();
    ASSERT_EQ(output_bayer_obj_featurestable(stats, path.c_str(), 0, nullptr), 0);
    const int32_t list[] = {2};
    ASSERT_EQ(output_bayer_obj_featurestable(stats, path.c_str(), 1, list), 0);
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u * (2 + 2 + 1) + 3 + 1);
    EXPECT_EQ(lines.front(), "object=0 is background");
    EXPECT_EQ(lines[1], "object=1 is white (unlabeled - all params should be zero)");
    EXPECT_EQ(lines[2].substr(0, 7), "Object\t");
    EXPECT_EQ(lines[7], "total objects including black and white=3 selected objs=3");
    EXPECT_EQ(lines.back(), "total objects including black and white=3 selected objs=1");
    // The object row: label, the Y mean 1500 and its deviation, then CR 1000 and CB -500... as
    // the record holds them.
    EXPECT_EQ(lines[lines.size() - 2].substr(0, 31), "     2\t 1500.0     0.0  1000.0 ");
    // "STDOUT" goes to standard error; standard output stays clean.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(output_bayer_obj_featurestable(stats, "STDOUT", 1, list), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("selected objs=1"), std::string::npos);
    // An unwritable place.
    testing::internal::CaptureStderr();
    EXPECT_EQ(output_bayer_obj_featurestable(stats, (folder / "missing" / "t.txt").string().c_str(), 0, nullptr), -2);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot open file ["), std::string::npos);
    std::filesystem::remove_all(folder);
}

// ---- Growth ----

// A moire-like texture of one colour: the luminance waves smoothly from sample to sample,
// green over red stays 2 and green over blue 1.4.
std::array<uint16_t, 4> Textured(int32_t x, int32_t y)
{
    auto level = [](int32_t sx, int32_t sy) {
        return 4000 * (1 + 0.25 * std::sin(sx * 0.9) * std::sin(sy * 0.7) + 0.1 * std::sin((sx + 2 * sy) * 0.31));
    };
    const int32_t sx = 2 * x, sy = 2 * y;
    return {uint16_t(level(sx, sy) / 2), uint16_t(level(sx + 1, sy)), uint16_t(level(sx, sy + 1)),
            uint16_t(level(sx + 1, sy + 1) / 1.4)};
}

struct sGrowthScene {
    std::unique_ptr<CMosaicImage> mosaic;
    std::unique_ptr<CLabelImage> labels;
    std::unique_ptr<CGenImage> mask;
    std::unique_ptr<CBayerStats> stats;
};

// cells x cells label cells. kind(x, y): 0 background, 1 a cell of a textured object, 2 a
// cell of a grey object. The mosaic is textured except under grey objects and where
// textured(x, y) is false; the raw mask is 200 on object cells. The objects are kept and
// renumbered 2, 4, .. as the mask generator does, then summarised.
sGrowthScene GrowthScene(int32_t cells, const std::function<int32_t(int32_t, int32_t)>& kind,
                         const std::function<bool(int32_t, int32_t)>& textured)
{
    sGrowthScene scene;
    scene.mosaic = QuadMosaic(cells, cells, [&](int32_t x, int32_t y) {
        return kind(x, y) != 2 && textured(x, y) ? Textured(x, y) : Grey(3000);
    });
    scene.labels = Labels(cells, cells, [&](int32_t x, int32_t y) { return kind(x, y) != 0; });
    scene.mask = ByteMap(cells + 1, cells + 1, [&](int32_t x, int32_t y) {
        return scene.labels->GetLabelRow(y)[x] >= 2 ? uint8_t(200) : uint8_t(0);
    });
    scene.stats = std::make_unique<CBayerStats>(scene.labels.get(), scene.mosaic.get(), 2, nullptr);
    EXPECT_EQ(scene.stats->ComptueBayerObjStats(), 0);
    EXPECT_EQ(Get_obj_gradient_stats(scene.mask.get(), scene.labels.get()), 0);
    std::vector<int32_t> all;
    for (int32_t label = 2; label < scene.labels->fNobjtot; ++label)
        all.push_back(label);
    CConnectedComponents cc(8, 65534);
    EXPECT_EQ(cc.Select_objs(*scene.labels, all.data(), int32_t(all.size()), 2), 0);
    EXPECT_EQ(scene.stats->ComputeSummaryStats(), 0);
    return scene;
}

int32_t CountLabel(const CLabelImage& labels, int32_t value)
{
    int32_t n = 0;
    for (int32_t y = 0; y < labels.fHeight; ++y)
        for (int32_t x = 0; x < labels.fWidth; ++x)
            n += labels.GetLabelRow(y)[x] == value;
    return n;
}

// Holes inside a textured object: each unlabelled cell with eight labelled neighbours.
bool IsHole(int32_t x, int32_t y)
{
    return (x == 18 && y == 18) || (x == 22 && y == 19) || (x == 19 && y == 22);
}

TEST(MoireGrowth, HolesOfTheObjectsOwnTextureFillAndGreyCellsNeverGrow)
{
    // A 10 x 10 object with three holes inside a field of its texture; grey from column 28 on.
    auto kind = [](int32_t x, int32_t y) { return x >= 15 && x < 25 && y >= 15 && y < 25 && !IsHole(x, y) ? 1 : 0; };
    auto scene = GrowthScene(40, kind, [](int32_t x, int32_t) { return x < 28; });
    const sMorphologyParams params;
    const int32_t before = CountLabel(*scene.labels, 2);
    ASSERT_EQ(before, 97);
    auto out = scene.labels->SetDirty(params, *scene.mask, 100, *scene.stats, 3 * 1 + 4, 2);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(scene.labels->fDirty, 1u);
    EXPECT_EQ(CountLabel(*scene.labels, 2), before);  // the object's own cells keep their label
    for (int32_t y = 0; y < scene.labels->fHeight; ++y)
        for (int32_t x = 0; x < scene.labels->fWidth; ++x) {
            const int32_t l = scene.labels->GetLabelRow(y)[x];
            if (IsHole(x, y)) {
                EXPECT_EQ(l, 3) << "hole " << x << "," << y;
            }
            if (l != 3)
                continue;
            EXPECT_LT(x, 28) << "grey cell " << x << "," << y << " grew";
            EXPECT_EQ(out->GetRow(y)[x], 255);
            EXPECT_EQ(kind(x, y), 0);
            // A grown cell had a labelled neighbour: a cell among background only never grows.
            int32_t labelled = 0;
            for (int32_t dy = -1; dy <= 1; ++dy)
                for (int32_t dx = -1; dx <= 1; ++dx)
                    labelled += (dx != 0 || dy != 0) && scene.labels->GetLabelRow(y + dy)[x + dx] >= 2;
            EXPECT_GT(labelled, 0) << x << "," << y;
        }
}

TEST(MoireGrowth, LabelledCellsOnAZeroMaskAreMarkedAndTheRestKept)
{
    // Object cells whose raw mask is 0 are passed over as centres, but a centre's test marks
    // them in the output when they fall in its reach; object cells on a non-zero mask are
    // passed over by the test and keep their mask value.
    auto kind = [](int32_t x, int32_t y) { return x >= 15 && x < 25 && y >= 15 && y < 25 ? 1 : 0; };
    auto scene = GrowthScene(40, kind, [](int32_t, int32_t) { return true; });
    const int32_t zeroed[][2] = {{16, 16}, {20, 19}, {24, 24}, {15, 22}};
    for (const auto& cell : zeroed)
        scene.mask->GetRow(cell[1])[cell[0]] = 0;
    const sMorphologyParams params;
    auto out = scene.labels->SetDirty(params, *scene.mask, 100, *scene.stats, 7, 2);
    ASSERT_NE(out, nullptr);
    for (const auto& cell : zeroed) {
        EXPECT_EQ(out->GetRow(cell[1])[cell[0]], 255) << cell[0] << "," << cell[1];
        EXPECT_EQ(scene.labels->GetLabelRow(cell[1])[cell[0]], 2) << cell[0] << "," << cell[1];
    }
    int32_t kept = 0;
    for (int32_t y = 15; y < 25; ++y)
        for (int32_t x = 15; x < 25; ++x)
            if (scene.mask->GetRow(y)[x] != 0) {
                EXPECT_EQ(out->GetRow(y)[x], 200) << x << "," << y;
                ++kept;
            }
    EXPECT_EQ(kept, 96);
}

TEST(MoireGrowth, AnIncompatibleObjectWithinTwoRingsStopsGrowth)
{
    // A 3 x 3 textured object with a hole in its centre; with the grey ring two cells around
    // it every object cell meets the grey object within its first two rings.
    auto object = [](int32_t x, int32_t y) { return x >= 19 && x <= 21 && y >= 19 && y <= 21 && !(x == 20 && y == 20); };
    auto ring = [](int32_t x, int32_t y) {
        return ((x == 17 || x == 23) && y >= 17 && y <= 23) || ((y == 17 || y == 23) && x >= 17 && x <= 23);
    };
    const sMorphologyParams params;
    for (bool withRing : {false, true}) {
        auto scene = GrowthScene(
            40, [&](int32_t x, int32_t y) { return object(x, y) ? 1 : withRing && ring(x, y) ? 2 : 0; },
            [](int32_t, int32_t) { return true; });
        ASSERT_NE(scene.labels->SetDirty(params, *scene.mask, 100, *scene.stats, 7, 2), nullptr);
        EXPECT_EQ(scene.labels->GetLabelRow(20)[20], withRing ? 0 : 3) << withRing;
        if (withRing) {
            EXPECT_EQ(CountLabel(*scene.labels, 3), 0);
        }
    }
}

TEST(MoireGrowth, VectorScanForOtherObjectsGrowsAsThePlainOne)
{
    // Objects beside and around one another at every distance of the spiral, so that the
    // scan for other objects meets compatible ones (the same texture, the scan goes on),
    // incompatible ones (grey, the reach ends) and none, at lanes of every position; with
    // vector code and without it the growth must leave the same labels and mask.
    struct sCase {
        const char* name;
        std::function<int32_t(int32_t, int32_t)> kind;
    } cases[] = {
        {"textured blocks among grey ones",
         [](int32_t x, int32_t y) {
             const int32_t bx = x / 6, by = y / 6, ix = x % 6, iy = y % 6;
             if (ix == 0 || iy == 0 || (ix == 3 && iy == 3))
                 return 0;
             return (bx * 7 + by * 3) % 5 == 0 ? 2 : (bx + by) % 3 == 0 ? 0 : 1;
         }},
        {"scattered textured cells",
         [](int32_t x, int32_t y) {
             const uint32_t h = uint32_t(x) * 2654435761u ^ uint32_t(y) * 40503u;
             return (h >> 7) % 9 == 0 ? 1 : (x >= 20 && x < 26 && y >= 20 && y < 30) ? 1 : 0;
         }},
        {"one object, grey far out",
         [](int32_t x, int32_t y) {
             if (x >= 18 && x < 30 && y >= 18 && y < 30 && (x + y) % 11 != 0)
                 return 1;
             return x == 5 || y == 42 ? 2 : 0;
         }},
    };
    const sMorphologyParams params;
    for (const auto& c : cases) {
        std::vector<uint16_t> labels[2];
        std::vector<uint8_t> grown[2];
        for (int32_t vector = 0; vector < 2; ++vector) {
            lgtest::ScopedKeys keys(vector != 0 ? std::initializer_list<std::pair<std::string, double>>{}
                                                : std::initializer_list<std::pair<std::string, double>>{{"nosimd", 1}});
            auto scene = GrowthScene(48, c.kind, [](int32_t, int32_t) { return true; });
            auto out = scene.labels->SetDirty(params, *scene.mask, 100, *scene.stats, 7, 2);
            ASSERT_NE(out, nullptr) << c.name;
            for (int32_t y = 0; y < scene.labels->fHeight; ++y)
                for (int32_t x = 0; x < scene.labels->fWidth; ++x) {
                    labels[vector].push_back(scene.labels->GetLabelRow(y)[x]);
                    grown[vector].push_back(out->GetRow(y)[x]);
                }
        }
        EXPECT_EQ(labels[1], labels[0]) << c.name;
        EXPECT_EQ(grown[1], grown[0]) << c.name;
        int32_t grownCells = 0;
        for (uint16_t l : labels[0])
            grownCells += l >= 3 && (l & 1) != 0;
        EXPECT_GT(grownCells, 0) << c.name;
    }
}

TEST(MoireGrowth, RefusalsAndAMissingSummary)
{
    auto kind = [](int32_t x, int32_t y) { return x >= 15 && x < 25 && y >= 15 && y < 25 && !IsHole(x, y) ? 1 : 0; };
    auto scene = GrowthScene(40, kind, [](int32_t, int32_t) { return true; });
    const sMorphologyParams params;
    // Without a summary nothing can grow, and the line says why.
    CBayerStats bare(scene.labels.get(), scene.mosaic.get(), 2, nullptr);
    gDebugManager->ClearLogLines();
    ASSERT_NE(scene.labels->SetDirty(params, *scene.mask, 100, bare, 7, 2), nullptr);
    EXPECT_TRUE(lgtest::LogContains("CBayerStats::ChromaSignTest() bo NULL"));
    EXPECT_EQ(CountLabel(*scene.labels, 3), 0);
    // Refused inputs.
    EXPECT_EQ(scene.labels->SetDirty(params, *ByteMap(10, 10, [](int32_t, int32_t) { return uint8_t(0); }), 100,
                                     *scene.stats, 7, 2),
              nullptr);
    EXPECT_EQ(scene.labels->SetDirty(params, *scene.mask, 100, *scene.stats, 7, 3), nullptr);
}

TEST(MoireGrowth, MorphologyDefaultsAndGradeNine)
{
    const sMorphologyParams p;
    EXPECT_EQ(p.fFullNeighbourCount, 8);
    EXPECT_EQ(p.fCloseNeighbourCount, 6);
    const double doubles[] = {p.fCvLimit,     p.fFlatCvLimit,     p.fTextureFactor, p.fTextureOffset,
                              p.fTextureLevel, p.fGreenSpreadLevel, p.fDistanceWeight, p.fDistanceUnit,
                              p.fDistanceBase, p.fBonusWeight,     p.fBonusUnit,     p.fAcceptScore};
    const double want[] = {0.04, 0.025, 8.0, 2.0, 0.3, 0.045, 6.0, 1.0, 4.0, 2.0, 1.0, 2.0};
    for (size_t i = 0; i < std::size(want); ++i)
        EXPECT_EQ(doubles[i], want[i]) << i;
    const double limits[] = {-1, 0.42, 0.36, 0.3, 0.15, 0.09, 0.06, 0.03, 0};
    for (int32_t grade = 0; grade <= 8; ++grade)
        EXPECT_EQ(p.FlatSumLimit(grade), limits[grade]) << grade;
    // Grade 9 (all nine cells labelled) rejects like grade 0.
    EXPECT_EQ(p.FlatSumLimit(9), -1);
    EXPECT_FALSE(p.DumpMorp);
}

}  // namespace
