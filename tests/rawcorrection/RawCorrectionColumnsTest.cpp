/*
 * Tests the rebuilding of a defective sensor column, from the separate decisions up to a whole
 * repaired plane. The first tests hand made-up costs, estimates and patterns straight to the
 * ColumnInterpolation functions; the fixture tests damage a synthetic plane of known content, call
 * CorrectColumns and compare the buffer afterwards. One call rebuilds two pixels, one above the
 * other, so a whole column takes calls in steps of two lines from the top down. The debug key, the
 * calibration text, the log and the registered service outlive a single test, so the tests clear
 * them.
 */
#include "processing/rawcorrection/RawCorrection.h"

#include "core/foundation/DebugManager.h"
#include "core/rawimage/RawImageFileServices.h"
#include "platform/paths/Paths.h"
#include "processing/rawcorrection/RawCorrectionColumnsPrivate.h"
#include "processing/rawcorrection/QFCalibrationHeader.h"
#include "processing/rawcorrection/RawCorrectionServices.h"
#include "support/Files.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

using namespace ColumnInterpolation;

// A raw plane of a Bayer mosaic: red where row and column are even, blue where both are
// odd, green elsewhere.
struct Plane {
    int32_t w, h;
    // Rows lie one after another without padding, so w is also the stride given to CorrectColumns.
    std::vector<uint16_t> v;
    Plane(int32_t width, int32_t height, uint16_t fill = 0) : w(width), h(height), v(size_t(width * height), fill) {}
    uint16_t& At(int32_t x, int32_t y) { return v[size_t(y * w + x)]; }
    // CorrectColumns gets the start of the current line, not of the plane, and writes up to two
    // lines below it, so the pointer must lie inside the full buffer.
    uint16_t* Line(int32_t y) { return &v[size_t(y * w)]; }
};

int32_t CountLogLines(const std::string& text)
{
    // Counts lines, not occurrences: a line that holds the text twice adds one.
    int32_t n = 0;
    for (const std::string& line : gDebugManager->GetLogLines())
        n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// Must run before the cast to uint16_t, which would wrap: 65540 would become 4 instead of 65535.
double Clamp(double v) { return std::clamp(v, 0.0, 65535.0); }

// The mosaic of a scene given as a luminance: red and blue carry fixed shares of it.
Plane Mosaic(int32_t w, int32_t h, const std::function<double(int32_t, int32_t)>& luminance)
{
    Plane p(w, h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const bool red = (x & 1) == 0 && (y & 1) == 0, blue = (x & 1) == 1 && (y & 1) == 1;
            // A luminance of 2000 is stored as 1600 on red, 1200 on blue and 2000 on green.
            p.At(x, y) = uint16_t(std::lround(Clamp(luminance(x, y) * (red ? 0.8 : blue ? 0.6 : 1.0))));
        }
    return p;
}

// The pixels a call rebuilds: the line pair from `line` for an even column, from line + 1 for
// an odd one.
int32_t FirstOfPair(int32_t line, int32_t column) { return line + (column & 1); }

// ---------------------------------------------------------------------------------------
// The decisions

TEST(ColumnInterpolationDecisions, DirectionsWithinTheThresholdContribute)
{
    using tCosts = std::array<int32_t, kDirections>;
    // Directions not listed cost 1000, far above the largest listed cost of 100, so they can't
    // slip into the expected mask.
    const auto costs = [](std::initializer_list<std::pair<int32_t, int32_t>> low) {
        tCosts c;
        c.fill(1000);
        for (auto [k, v] : low)
            c[size_t(k)] = v;
        return c;
    };
    const struct {
        const char* name;
        tCosts cost;
        // Bit k stands for direction k. The masks fit an inclusive limit that is the larger of 1.5
        // times the smallest cost and the second smallest cost: 10 and 12 give 15, so 15 passes
        // and 16 does not; 20 and 50 give 50, so the three directions at 50 pass together.
        uint32_t expected;
    } cases[] = {
        {"flat: all fourteen", tCosts{}, 0x3FFF},
        {"the two smallest always", costs({{4, 10}, {9, 100}}), (1u << 4) | (1u << 9)},
        {"1.5 times the smallest reaches a third", costs({{5, 10}, {6, 12}, {7, 15}, {8, 16}}),
         (1u << 5) | (1u << 6) | (1u << 7)},
        {"the second smallest sets a higher threshold", costs({{0, 10}, {1, 10}, {2, 40}, {13, 40}}), 0x3},
        {"ties of the second smallest all count", costs({{12, 20}, {3, 50}, {11, 50}, {10, 50}}),
         (1u << 12) | (1u << 3) | (1u << 11) | (1u << 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ContributingDirections(c.cost), c.expected);
    }
}

TEST(ColumnInterpolationDecisions, TheMeanIsTrimmedFromFourEstimatesOn)
{
    const struct {
        const char* name;
        std::vector<int64_t> estimates;
        // The empty list gives -1, which can't be mistaken for a mean because results are limited
        // to 0 to 65535. In the case with a zero, dropping 0 and 900 would give 450; the expected
        // 300 shows that the zero stays in the mean.
        int32_t expected;
    } cases[] = {
        {"one: unchanged", {1234}, 1234},
        {"three: the plain mean", {100, 200, 600}, 300},
        {"four: without the largest and smallest", {100, 200, 400, 10000}, 300},
        {"fourteen trimmed to twelve", {7, 500, 500, 500, 500, 500, 500, 500, 500, 500, 500, 500, 500, 9000}, 500},
        {"a zero counts but is not dropped", {0, 300, 600, 900}, 300},
        {"above 65535 is limited", {70000, 80000}, 65535},
        {"below 0 is limited", {-50, -10}, 0},
        {"none", {}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TrimmedMean(c.estimates), c.expected);
    }
}

TEST(ColumnInterpolationDecisions, FinePatternsTakeTheFixedKernels)
{
    const struct {
        const char* name;
        std::function<double(int32_t, int32_t)> scene;
        // Both the period and the relative strength matter: a swing of 1000 either side of 3000 is
        // no pattern at period 8, and neither is a step of 100 on 40000 at period 2, while 1000
        // against 4000 at period 2 is.
        bool pattern;
    } cases[] = {
        {"flat grey", [](int32_t, int32_t) { return 3000.0; }, false},
        {"period-2 vertical stripes", [](int32_t x, int32_t) { return (x & 1) != 0 ? 4000.0 : 1000.0; }, true},
        {"period-2 horizontal stripes", [](int32_t, int32_t y) { return (y & 1) != 0 ? 4000.0 : 1000.0; }, true},
        {"a gentle ramp", [](int32_t x, int32_t y) { return 2000.0 + 20 * x + 10 * y; }, false},
        {"period-8 stripes", [](int32_t x, int32_t) { return 3000 + 1000 * std::cos(M_PI * x / 4); }, false},
        {"weak period-2 stripes on a bright field", [](int32_t x, int32_t) { return (x & 1) != 0 ? 40100.0 : 40000.0; },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Plane p(16, 16);
        for (int32_t y = 0; y < 16; ++y)
            for (int32_t x = 0; x < 16; ++x)
                p.At(x, y) = uint16_t(c.scene(x, y));
        // The function takes a pointer to the centre pixel and reads around it; (8, 8) leaves
        // eight pixels above and to the left, seven below and to the right.
        EXPECT_EQ(HasHighFrequencyPattern(&p.At(8, 8), p.w), c.pattern);
    }
}

// ---------------------------------------------------------------------------------------
// The rebuilt pixels

class CorrectColumnsTest : public ::testing::Test {
protected:
    // Also called directly between the cases of one test. A missing Calibration.txt does no harm,
    // as the result of the removal is ignored.
    void TearDown() override
    {
        gDebugManager->RemoveKey("NoColumnCorrection", false);
        std::remove((Paths::ApplicationSupportFolder() + "/Calibration.txt").c_str());
    }
    // GoogleTest builds a new fixture for each test, so a switch read in one test is gone in the
    // next, but cases looping inside one test share this object.
    CRawCorrection correction_;
};

TEST_F(CorrectColumnsTest, AFlatFieldGivesBothPixelsItsGrey)
{
    const struct {
        int32_t column;
        // Black, white and a middle value must give the same result, so the defective sample
        // itself can't have entered the estimate.
        uint16_t defect;
    } cases[] = {{20, 0}, {20, 65535}, {21, 12345}, {21, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "column " << c.column << " defect " << c.defect);
        Plane p(48, 32, 1000);
        const int32_t first = FirstOfPair(10, c.column);
        p.At(c.column, first) = p.At(c.column, first + 1) = c.defect;
        ASSERT_TRUE(correction_.CorrectColumns(10, p.Line(10), p.w, c.column, p.h));
        EXPECT_EQ(p.At(c.column, first), 1000);
        EXPECT_EQ(p.At(c.column, first + 1), 1000);
    }
}

TEST_F(CorrectColumnsTest, PeriodTwoStripesAreContinuedByTheFixedKernels)
{
    // Averaging the neighbour columns would blur stripes of period 2 into a line; the fixed
    // kernels carry them through the column exactly.
    for (int32_t column : {20, 21}) {
        SCOPED_TRACE(testing::Message() << "column " << column);
        Plane truth(48, 40);
        for (int32_t y = 0; y < truth.h; ++y)
            for (int32_t x = 0; x < truth.w; ++x)
                truth.At(x, y) = (x & 1) != 0 ? 5000 : 1500;
        Plane p = truth;
        p.At(column, 14) = p.At(column, 15) = p.At(column, 16) = 0;
        for (int32_t line = 12; line <= 16; line += 2)
            ASSERT_TRUE(correction_.CorrectColumns(line, p.Line(line), p.w, column, p.h));
        EXPECT_EQ(p.v, truth.v);
    }
}

TEST_F(CorrectColumnsTest, OnlyThePairOfTheEvenLineChanges)
{
    const Plane scene = Mosaic(48, 40, [](int32_t x, int32_t y) { return 2000.0 + 40 * x + 25 * y; });
    const struct {
        int32_t line, column;
        // Lines the call may write. It is empty for odd lines, where the call must return false
        // and change nothing.
        std::vector<int32_t> rebuilt;
    } cases[] = {
        {12, 20, {12, 13}},
        {12, 21, {13, 14}},
        {13, 20, {}},
        {13, 21, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "line " << c.line << " column " << c.column);
        Plane p = scene;
        for (int32_t y = 0; y < p.h; ++y)
            p.At(c.column, y) = 7;
        // Copied after the column was overwritten, so the rest of the damaged column is expected
        // to remain 7 and a write outside the pair shows up.
        const Plane before = p;
        EXPECT_EQ(correction_.CorrectColumns(c.line, p.Line(c.line), p.w, c.column, p.h), !c.rebuilt.empty());
        for (int32_t y = 0; y < p.h; ++y)
            for (int32_t x = 0; x < p.w; ++x) {
                const bool rebuilt = x == c.column && std::find(c.rebuilt.begin(), c.rebuilt.end(), y) != c.rebuilt.end();
                // The ramp need only be met approximately. The true values here lie near 1900 or
                // higher, so a pixel left at 7 misses the tolerance of 60 by far.
                if (rebuilt)
                    EXPECT_NEAR(p.At(x, y), scene.v[size_t(y * p.w + x)], 60) << x << "," << y;
                else
                    EXPECT_EQ(p.At(x, y), before.v[size_t(y * p.w + x)]) << x << "," << y;
            }
    }
}

TEST_F(CorrectColumnsTest, SwitchesAndBuffersTooSmallLeaveTheBufferUnchanged)
{
    const struct {
        const char* name;
        std::function<void()> arrange;
        int32_t line, column;
        // Correction switched off is silent, whereas a pair too close to an edge is reported. Both
        // return false.
        bool logged;
    } cases[] = {
        {"debug key NoColumnCorrection", [] { gDebugManager->SetValue("NoColumnCorrection", false, 1); }, 12, 20, false},
        {"calibration text NOCOLUMNCORRECTION",
         [this] {
             ASSERT_TRUE(Paths::MakeFolders(Paths::ApplicationSupportFolder()));
             lgtest::WriteFile(Paths::ApplicationSupportFolder() + "/Calibration.txt", "NOCOLUMNCORRECTION\n");
             correction_.ReadColumnCorrectionSwitch();
         },
         12, 20, false},
        {"too near the top", [] {}, 4, 20, true},
        {"too near the bottom", [] {}, 34, 20, true},
        {"an odd column one line lower too near the bottom", [] {}, 32, 21, true},
        {"inside the left margin", [] {}, 12, 5, true},
        {"inside the right margin", [] {}, 12, 43, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The order matters: first remove the previous case's key and text, then read the switch
        // again, then set up the new case.
        TearDown();
        CRawCorrection fresh;
        // With the text gone this turns the correction back on. It also rearms the range message,
        // which is logged once per reading; without it only the first of the five edge cases would
        // log.
        correction_.ReadColumnCorrectionSwitch();
        c.arrange();
        Plane p(48, 40, 1000);
        // The column differs from the grey around it, so a rebuilt pixel would change from 9 and
        // be noticed.
        for (int32_t y = 0; y < p.h; ++y)
            p.At(c.column, y) = 9;
        const Plane before = p;
        gDebugManager->ClearLogLines();
        EXPECT_FALSE(correction_.CorrectColumns(c.line, p.Line(c.line), p.w, c.column, p.h));
        EXPECT_EQ(p.v, before.v);
        EXPECT_EQ(lgtest::LogContains("CRawCorrection::CorrectColumns()"), c.logged);
    }
}

TEST_F(CorrectColumnsTest, TheCalibrationTextIsReadOncePerCaptureAndTheRangeLoggedOnce)
{
    ASSERT_TRUE(Paths::MakeFolders(Paths::ApplicationSupportFolder()));
    const std::string text = Paths::ApplicationSupportFolder() + "/Calibration.txt";
    lgtest::WriteFile(text, "NOCOLUMNCORRECTION\n");
    correction_.ReadColumnCorrectionSwitch();
    // The text is deleted before the first call, so the refusal below can only come from the value
    // already read.
    std::remove(text.c_str());
    Plane p(48, 40, 1000);
    p.At(20, 12) = 9;
    EXPECT_FALSE(correction_.CorrectColumns(12, p.Line(12), p.w, 20, p.h)) << "the switch holds for the capture";
    // The start of the next capture reads it again.
    sQFCalibrationHeader header;
    // Starting an image reads the switch again. The text no longer exists, so the same call now
    // succeeds and restores 1000.
    correction_.StartImage(nullptr, header, false, false);
    EXPECT_TRUE(correction_.CorrectColumns(12, p.Line(12), p.w, 20, p.h));
    EXPECT_EQ(p.At(20, 12), 1000);

    gDebugManager->ClearLogLines();
    for (int32_t line = 0; line < 6; line += 2)
        correction_.CorrectColumns(line, p.Line(line), p.w, 20, p.h);
    EXPECT_EQ(CountLogLines("CRawCorrection::CorrectColumns()"), 1);
    correction_.ReadColumnCorrectionSwitch();
    correction_.CorrectColumns(0, p.Line(0), p.w, 20, p.h);
    EXPECT_EQ(CountLogLines("CRawCorrection::CorrectColumns()"), 2);
}

// A scene that crosses the column with flat patches, slanted edges, a zone plate and a
// period-2 fabric, each in a band of lines.
double Scene(int32_t x, int32_t y)
{
    // A plane of 200 lines gives bands 0 to 4; band 3 falls to the default case.
    const int32_t band = y / 40;
    switch (band) {
    case 0:
    case 4:
        return 6000;  // flat
    case 1:
        return (x - 0.4 * y > 20 ? 12000 : 3000) + ((x + 0.7 * y) > 62 ? 4000 : 0);  // slanted edges
    case 2: {
        const double dx = x - 40.0, dy = y - 100.0;
        return 8000 + 5000 * std::cos(0.012 * (dx * dx + dy * dy));  // zone plate
    }
    default:
        return (x & 1) != 0 ? 9000 - 15 * (y % 8) : 4000 + 20 * (y % 8);  // period-2 fabric
    }
}

TEST_F(CorrectColumnsTest, ARebuiltColumnIsCloserToTheSceneThanLinearInterpolation)
{
    for (int32_t column : {40, 41}) {
        SCOPED_TRACE(testing::Message() << "column " << column);
        const Plane truth = Mosaic(80, 200, Scene);
        Plane p = truth;
        // The whole column is lost, so a pair finds rebuilt pixels above it and zeros below, as in
        // a real pass.
        for (int32_t y = 0; y < p.h; ++y)
            p.At(column, y) = 0;
        // The lines in the order the streaming correction walks them.
        for (int32_t line = 0; line < p.h; line += 2)
            correction_.CorrectColumns(line, p.Line(line), p.w, column, p.h);

        double rebuilt = 0, linear = 0, flat = 0;
        int32_t n = 0;
        // Leaves out the lines at the top and bottom, where calls are refused for lack of
        // neighbours and the column stays 0.
        for (int32_t y = 8; y < p.h - 9; ++y) {
            const double t = truth.v[size_t(y * p.w + column)];
            // Columns two apart have the same colour in the mosaic, and the repair leaves them
            // unchanged, so this is plain interpolation from true samples.
            const double lin = (p.At(column - 2, y) + p.At(column + 2, y)) / 2.0;
            rebuilt += std::abs(p.At(column, y) - t);
            linear += std::abs(lin - t);
            ++n;
            // Stays eight lines away from the neighbouring bands, where the rebuilt pixels must
            // match exactly. The last line of the second range is beyond the loop's end.
            const bool inFlat = (y >= 8 && y < 32) || (y >= 168 && y < 192);
            if (inFlat)
                flat += std::abs(p.At(column, y) - t);
        }
        EXPECT_LT(rebuilt / n, linear / n);
        EXPECT_EQ(flat, 0);
    }
}

// ---------------------------------------------------------------------------------------
// The raw file's column repair

TEST_F(CorrectColumnsTest, TheRawFileRepairsStoredColumnsThroughTheRegisteredService)
{
    RegisterRawCorrectionServices();
    Plane p(48, 40, 2500);
    for (int32_t y = 0; y < p.h; ++y)
        p.At(20, y) = 3;
    // The result is ignored because rows near the edges rebuild nothing. Going downwards lets a
    // pair use the pixel repaired just above it.
    for (int32_t row = 0; row < p.h; ++row)
        CorrectColumns(p.v.data(), p.w, p.h, row, sColumnDefect{20, 1, {0, 0}});
    // The first pair reads the unrepaired pixel above it; from the second pixel on the
    // column is whole again.
    for (int32_t y = 7; y < p.h - 7; ++y)
        EXPECT_EQ(p.At(20, y), 2500) << y;
    EXPECT_EQ(p.At(20, 2), 3) << "the first lines lack the neighbourhood";
    // A row equal to the height lies outside the buffer and must be refused.
    EXPECT_FALSE(CorrectColumns(p.v.data(), p.w, p.h, p.h, sColumnDefect{20, 1, {0, 0}}));
    // The service is registered globally, so it is taken out again for the tests that follow.
    SetRawCorrectionService(nullptr);
}

}  // namespace
