// The gradation tables: selection, inversion, the plain tables against their formulas and
// against LittleCMS, the moved user points, the contrast curve and the inverse lookup.
#include "processing/tone/Gradation.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <cmath>
#include <vector>

namespace {

// Checks the gradation tables by building expected ones directly and comparing them entry by entry
// with what a manager hands out. Table pointers are copied into vectors first, so a result
// outlives the object it came from and later selections on the same manager. The remaining tests
// work without stored tables: formulas and a colour library serve as references for the plain
// curves, and short hand-worked cases cover the moved points, the contrast curve and the inverse
// lookup.
std::vector<uint16_t> Copy(const uint16_t* t) { return std::vector<uint16_t>(t, t + kGradationSize); }

// The argument may be a temporary, since the entries are copied before it is destroyed at the end
// of the calling expression.
std::vector<uint16_t> Made(const CGradation& g) { return Copy(g.GetTable()); }

// The three curves share these positions and all pass through (0.5, 0.5). Medium and strong lie
// below the diagonal before it and above it after, so they steepen the middle: 0.25 goes to
// 0.21875 and 0.1875, 0.75 to 0.76171875 and 0.78125.
const double kX[6] = {0, 0.125, 0.25, 0.5, 0.75, 1};
const double kLinear[6] = {0, 0.125, 0.25, 0.5, 0.75, 1};
const double kMedium[6] = {0, 0.0859375, 0.21875, 0.5, 0.76171875, 1};
const double kStrong[6] = {0, 0.05859375, 0.1875, 0.5, 0.78125, 1};

TEST(Gradation, SelectionByIndexAndEncoding)
{
    std::vector<uint16_t> sCurve(kGradationSize);
    MakeSCurveTable(0.76, 4.1, 48, sCurve.data());
    const std::vector<uint16_t> t1 = Made(CGradation(true, kX, kLinear, 6, false, 25, 25, false));
    const std::vector<uint16_t> t2 = Made(CGradation(true, kX, kMedium, 6, false, 25, 25, false));
    const std::vector<uint16_t> t3 = Made(CGradation(true, kX, kStrong, 6, false, 25, 25, false));
    const std::vector<uint16_t> t4 = Made(CGradation(true, nullptr, nullptr, 0, false, 0, 25, false));
    const std::vector<uint16_t> t5 = Made(CGradation(true, kX, kMedium, 6, false, 25, 25, true));
    const std::vector<uint16_t> t6 = Made(CGradation(true, nullptr, nullptr, 0, true, 0, 0, false));
    const std::vector<uint16_t> t7 = Made(CGradation(false, nullptr, nullptr, 0, true, 0, 0, true));
    // The built-in tables differ from one another, so a wrong pick shows.
    for (const std::vector<uint16_t>* t : std::initializer_list<const std::vector<uint16_t>*>{&t1, &t3, &t4, &t5, &t6, &t7, &sCurve})
        ASSERT_NE(*t, t2);
    // With encoding 1 the index picks the table, and 4, 6, 8 and -1 fall back to that of index 2.
    // With the other encodings listed the index matters just for 7 with encoding 2, which gives
    // t7; the rest give t5.
    const struct {
        int index;
        int encoding;
        const std::vector<uint16_t>* expected;
    } cases[] = {{0, 1, &sCurve}, {1, 1, &t1}, {2, 1, &t2}, {3, 1, &t3}, {4, 1, &t2}, {5, 1, &t4}, {6, 1, &t2},
                 {7, 1, &t6},     {8, 1, &t2}, {-1, 1, &t2}, {7, 2, &t7}, {0, 2, &t5}, {2, 0, &t5}, {9, 3, &t5}};
    CGradationManager manager;
    EXPECT_EQ(Copy(manager.GetTable()), t2);
    EXPECT_EQ(Copy(GetDefaultGradationTable()), t2);
    for (const auto& c : cases) {
        // One manager goes through the cases in turn, so a selection that kept something from the
        // case before would show against the freshly made manager below.
        EXPECT_EQ(Copy(manager.SelectGradation(c.index, c.encoding, false)), *c.expected)
            << c.index << "/" << c.encoding;
        EXPECT_EQ(Copy(CGradationManager(c.index, c.encoding).GetTable()), *c.expected) << c.index;
    }
    // SetGradation keeps the encoding.
    manager.SelectGradation(0, 2, false);
    // Index 7 gives t6 under encoding 1 and t7 under encoding 2, so a lost encoding would be seen
    // here.
    manager.SetGradation(7);
    EXPECT_EQ(Copy(manager.GetTable()), t7);
    EXPECT_EQ(manager.GetIdentityTable()[12345], 12345);
}

TEST(Gradation, InvertAndTheLStarMidpoint)
{
    CGradationManager manager(2, 1);
    // Copied before the next call, which selects again on the same manager.
    const std::vector<uint16_t> plain = Copy(manager.GetTable());
    const std::vector<uint16_t> inverted = Copy(manager.SelectGradation(2, 1, true));
    for (int i = 0; i < kGradationSize; ++i)
        ASSERT_EQ(inverted[size_t(i)], 65535 - plain[size_t(i)]) << i;
    // Entry 32768 stands for 0.5, whose L* is 116 x 0.7937 - 16 = 76.069; scaled by 65536 / 100
    // that is 49852.75, and the table holds it without the fraction.
    EXPECT_EQ(CGradationManager(7, 2).GetValue(32768), 49852);
    EXPECT_EQ(manager.GetValue(-1), 0);
}

// The plain tables against the gamma formula and against LittleCMS's L*, every entry.
TEST(Gradation, PlainTablesAgainstReferences)
{
    const CGradationManager gamma(7, 1);
    const CGradationManager lStar(7, 2);
    cmsCIEXYZ white{1.0, 1.0, 1.0};
    for (int i = 0; i < kGradationSize; ++i) {
        // Indices are divided by 65536, not 65535, so the last entry comes to about 65535.5 and
        // needs the cap.
        const double reference = std::pow(i / 65536.0, 1 / 2.2) * 65536.0;
        ASSERT_NEAR(gamma.GetValue(i), std::min(reference, 65535.0), 1.0) << i;
        // Equal X, Y and Z under a white of (1, 1, 1) make a neutral colour, leaving L* as the one
        // value to compare.
        cmsCIEXYZ xyz{i / 65536.0, i / 65536.0, i / 65536.0};
        cmsCIELab lab;
        cmsXYZ2Lab(&white, &lab, &xyz);
        ASSERT_NEAR(lStar.GetValue(i), std::min(lab.L / 100.0 * 65536.0, 65535.0), 1.0) << i;
    }
}

TEST(Gradation, FilmTablesRiseAndFillTheRange)
{
    for (int index : {0, 1, 2, 3, 5}) {
        const CGradationManager m(index, 1);
        EXPECT_EQ(m.GetValue(0), 0) << index;
        EXPECT_GT(m.GetValue(65535), 65000) << index;
        for (int i = 1; i < kGradationSize; ++i)
            ASSERT_GE(m.GetValue(i), m.GetValue(i - 1)) << index << " " << i;
    }
}

TEST(Gradation, UserPointsMoveToMidGrey)
{
    const double x[] = {0, 0.2, 0.47, 0.5, 1};
    const double y[] = {0, 0.2, 0.47, 0.5, 1};
    const CGradation g(true, x, y, 5, false, 25, 25, false);
    // An input of 0.5 lands here, and 0.2 is scaled by the same ratio, to about 0.18346. The point
    // at 0.47 departs from that scaling, which would give 0.43114 rather than 0.42618.
    const double x0 = 0.4586564468643811;
    EXPECT_EQ(g.GetPointX(0), 0);
    EXPECT_DOUBLE_EQ(g.GetPointX(1), 2 * x0 * 0.2);
    EXPECT_NEAR(g.GetPointX(2), 0.42618, 5e-6);
    EXPECT_DOUBLE_EQ(g.GetPointX(3), x0);
    EXPECT_DOUBLE_EQ(g.GetPointX(4), 1);
    // y scales with the move, so a straight line stays one.
    for (int i = 1; i < 5; ++i)
        EXPECT_DOUBLE_EQ(g.GetPointY(i), g.GetPointX(i)) << i;
    // An index past the last point gives 0.
    EXPECT_EQ(g.GetPointX(5), 0);
    // Fewer than two points: the identity curve through (0, 0) and (1, 1).
    const CGradation none(true, x, y, 1, false, 25, 25, false);
    EXPECT_EQ(none.GetPointCount(), 2);
    EXPECT_EQ(none.GetPointX(1), 1);
}

TEST(Gradation, ContrastCurveRows)
{
    const std::vector<double>& c = GetContrastCurve();
    ASSERT_EQ(c.size(), 1025u);
    const struct {
        int index;
        double value;
    } rows[] = {{0, 0},          {64, 0.10433},  {128, 0.25961}, {256, 0.52069}, {384, 0.69035},
                {512, 0.80486},  {768, 0.93986}, {896, 0.97702}, {1000, 0.99664}, {1024, 1}};
    for (const auto& r : rows)
        EXPECT_DOUBLE_EQ(c[size_t(r.index)], r.value) << r.index;
    for (size_t i = 1; i < c.size(); ++i) {
        ASSERT_GE(c[i], c[i - 1]) << i;
        // Each entry must survive rounding to five decimals, so the curve holds no finer digits.
        ASSERT_DOUBLE_EQ(std::round(c[i] * 1e5) / 1e5, c[i]) << i;
    }
}

TEST(Gradation, InverseLookup)
{
    std::vector<uint16_t> ramp(kGradationSize);
    std::vector<uint16_t> doubled(kGradationSize);
    for (int i = 0; i < kGradationSize; ++i) {
        ramp[size_t(i)] = uint16_t(i);
        // Entry i holds 2i + 10 up to the cap, which is reached at 32763. So 110 is found at 50,
        // 111 halfway to the next entry at 50.5, and 9 lies under the first entry. The value 65535
        // must give 1, not the start of the flat part.
        doubled[size_t(i)] = uint16_t(std::min(2 * i + 10, 65535));
    }
    const struct {
        const char* name;
        uint16_t v;
        const uint16_t* table;
        double expected;
    } cases[] = {{"no table", 32768, nullptr, 32768 / 65535.0},
                 {"below the first entry", 9, doubled.data(), 0},
                 {"identity top", 65535, ramp.data(), 1},
                 {"identity middle", 1000, ramp.data(), 1000 / 65535.0},
                 {"between entries", 111, doubled.data(), 50.5 / 65535.0},
                 {"at an entry", 110, doubled.data(), 50 / 65535.0},
                 {"above every entry", 65535, doubled.data(), 1}};
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(GradationInverse(c.v, c.table), c.expected) << c.name;
    EXPECT_DOUBLE_EQ(Log2(8), 3);
}

}  // namespace
