// Tone tables from measured points: the piecewise-linear table, the smoothed one, the
// polynomial fit with the segments that would divide by zero, and the choice by point count.
#include "processing/tone/CurveFromPoints.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace {

tCurvePoints Pts(std::initializer_list<std::pair<double, double>> list)
{
    tCurvePoints points;
    for (const auto& [x, y] : list)
        points.emplace_back(x, y);
    return points;
}

// Measured greys along a gentle curve, with a small alternating error.
tCurvePoints Noisy(int count)
{
    tCurvePoints points;
    for (int i = 1; i <= count; ++i) {
        const double x = double(i) / count;
        points.emplace_back(x, std::min(1.0, std::pow(x, 0.8) + (i % 2 != 0 ? 0.01 : -0.01)));
    }
    return points;
}

}  // namespace

TEST(CurveFromPoints, InterpolatedTables)
{
    const struct {
        const char* name;
        tCurvePoints points;
        std::function<bool(int j, uint16_t entry)> holds;
    } cases[] = {
        {"(0.25, 0.25) and (1, 1) give the identity", Pts({{0.25, 0.25}, {1.0, 1.0}}),
         [](int j, uint16_t e) { return std::abs(int(e) - j) <= 1; }},
        {"from a last x of 0.9 on every entry is 65535", Pts({{0.3, 0.2}, {0.9, 0.8}}),
         [](int j, uint16_t e) { return j < 58983 || e == 65535; }},
        {"below a first x of 0.5 the line from (0, 0)", Pts({{0.5, 0.25}, {1.0, 1.0}}),
         [](int j, uint16_t e) { return j >= 32768 || std::abs(int(e) - j / 2) <= 1; }},
        {"a single point: a line from (0, 0), then white", Pts({{0.5, 0.5}}),
         [](int j, uint16_t e) { return j >= 32768 ? e == 65535 : std::abs(int(e) - j) <= 1; }},
    };
    const CCurveFromPoints maker;
    for (const auto& c : cases) {
        std::vector<uint16_t> table = {1, 2, 3};
        ASSERT_TRUE(maker.Interpolate(c.points, table)) << c.name;
        ASSERT_EQ(table.size(), 65536u) << c.name;
        int wrong = 0;
        for (int j = 0; j < 65536 && wrong < 3; ++j)
            if (!c.holds(j, table[size_t(j)]))
                ++wrong, ADD_FAILURE() << c.name << ": entry " << j << " = " << table[size_t(j)];
    }
    std::vector<uint16_t> table = {1};
    EXPECT_FALSE(maker.Interpolate({}, table));
    EXPECT_TRUE(table.empty());
}

// Nine points are interpolated, ten smoothed; the smoothed table starts at 0, ends near
// white and follows the measurements closely.
TEST(CurveFromPoints, NinePointsInterpolatedTenSmoothed)
{
    const CCurveFromPoints maker;
    for (int count : {9, 10}) {
        const tCurvePoints points = Noisy(count);
        std::vector<uint16_t> made, interpolated, smoothed;
        ASSERT_TRUE(MakeCurveFromPoints(points, made));
        ASSERT_TRUE(maker.Interpolate(points, interpolated));
        ASSERT_TRUE(maker.Smooth(points, smoothed));
        ASSERT_EQ(made.size(), 65536u);
        EXPECT_NE(interpolated, smoothed) << count;
        EXPECT_EQ(made, count < 10 ? interpolated : smoothed) << count;
    }
    std::vector<uint16_t> smoothed;
    ASSERT_TRUE(maker.Smooth(Noisy(20), smoothed));
    EXPECT_LT(smoothed.front(), 1500) << "near black at x 0";
    EXPECT_GT(smoothed.back(), 64000);
    for (int j = 6554; j < 58982; j += 6554)
        EXPECT_NEAR(smoothed[size_t(j)] / 65536.0, std::pow(j / 65536.0, 0.8), 0.03) << j;
}

// The polynomial table: a line from 0 below the first point, the polynomial, a line to
// (1, 1); a first x of 0 and an end x of 1 leave out the segments that would divide by zero.
TEST(CurveFromPoints, FittedPolynomials)
{
    const struct {
        const char* name;
        tCurvePoints points;
        int32_t degree;
        bool fits;
    } cases[] = {
        {"points on the diagonal", Pts({{0.2, 0.2}, {0.4, 0.4}, {0.6, 0.6}, {0.8, 0.8}, {1.0, 1.0}}), 2, true},
        {"a first point at x 0", Pts({{0.0, 0.0}, {0.3, 0.3}, {0.6, 0.6}, {0.9, 0.9}}), 1, true},
        {"an end x of 1", Pts({{0.5, 0.5}, {1.0, 1.0}, {1.0, 1.0}, {1.0, 1.0}}), 1, true},
        {"a degree the points cannot carry", Pts({{0.5, 0.5}}), 3, false},
    };
    const CCurveFromPoints maker;
    for (const auto& c : cases) {
        std::vector<uint16_t> table;
        ASSERT_EQ(maker.FitPolynomial(c.points, c.degree, table), c.fits) << c.name;
        if (!c.fits) {
            EXPECT_TRUE(table.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(table.size(), 65536u) << c.name;
        int wrong = 0;
        for (int j = 0; j < 65536 && wrong < 3; j += 7)
            if (std::abs(int(table[size_t(j)]) - j) > 2)
                ++wrong, ADD_FAILURE() << c.name << ": entry " << j << " = " << table[size_t(j)];
    }
}
