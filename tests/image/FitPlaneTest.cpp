// The plane fit against the cases that fix its arithmetic and against OpenCV's least-squares
// solver on scattered points.
#include "core/image/FitPlane.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

// The list holds the addresses of the elements of points, so the vector must outlive every use of
// the list and must not grow meanwhile, since a reallocation would leave the pointers dangling.
std::vector<const CVector3*> Pointers(const std::vector<CVector3>& points)
{
    std::vector<const CVector3*> list;
    for (const CVector3& p : points)
        list.push_back(&p);
    return list;
}

// The order is constant, x slope, y slope, for the plane z = c + a * x + b * y. A tolerance of 0
// asks for exact equality.
void ExpectCoefficients(const FitPlane& fit, double c, double a, double b, double tolerance)
{
    EXPECT_NEAR(fit.GetConstant(), c, tolerance);
    EXPECT_NEAR(fit.GetSlopeX(), a, tolerance);
    EXPECT_NEAR(fit.GetSlopeY(), b, tolerance);
}

}  // namespace

TEST(FitPlane, PlaneThroughFivePointsAndCountedPointers)
{
    std::vector<CVector3> points;
    // The points lie exactly on z = 2 + 3x - 5y, so the least-squares plane is that plane and only
    // rounding is left for the tolerance.
    for (auto [x, y] : {std::pair{0.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}, {2.0, 3.0}, {4.0, 1.0}})
        points.emplace_back(x, y, 2 + 3 * x - 5 * y);
    FitPlane fit(Pointers(points));
    EXPECT_EQ(fit.fFitResult, 0);
    ExpectCoefficients(fit, 2, 3, -5, 1e-12);
    EXPECT_NEAR(fit.Evaluate(10, -2), 2 + 30 + 10, 1e-10);

    // Four corners of a tetrahedron: the best plane, and the same with one pointer twice.
    const std::vector<CVector3> corners = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 3}};
    std::vector<const CVector3*> list = Pointers(corners);
    // Refitting the same object replaces the earlier plane; sums carried over from the five points
    // above would change the result.
    EXPECT_EQ(fit.Fit(list), 0);
    // By hand: the means are 0.25, 0.25 and 0.75, the centred sums are xx = yy = 0.75, xy = -0.25
    // and xz = yz = -0.75. So 0.5 a = -0.75 gives a = b = -1.5, and c = 0.75 + 2 * 0.25 * 1.5 =
    // 1.5.
    ExpectCoefficients(fit, 1.5, -1.5, -1.5, 1e-12);
    // A repeated pointer counts as another sample and pulls the plane towards it. With five
    // entries the centred sums are xx = 0.8, xy = -0.2 and xz = -1.2, hence a = b = -2 and c = 1.2
    // + 0.4 + 0.4 = 2.
    list.push_back(&corners[3]);
    EXPECT_EQ(fit.Fit(list), 0);
    ExpectCoefficients(fit, 2, -2, -2, 1e-12);
}

// Every failure leaves the coefficients as they were: (1, 1, 1) after the fitting
// constructor, the last good fit after a successful one.
TEST(FitPlane, FailuresLeaveTheCoefficients)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Each case lacks a unique finite plane: too few points, points whose (x, y) fall on one spot
    // or one line whatever their z, values that are not finite, or squares such as 1e200 * 1e200
    // that exceed the range of a double.
    const struct {
        const char* name;
        std::vector<CVector3> points;
    } cases[] = {
        {"no points", {}},
        {"one point", {{1, 2, 3}}},
        {"two points", {{1, 2, 3}, {4, 5, 6}}},
        {"one spot, whole numbers", {{1, 2, 0}, {1, 2, 1}, {1, 2, 5}}},
        {"a diagonal, whole numbers", {{0, 0, 1}, {1, 1, 2}, {2, 2, 3}, {3, 3, 1}}},
        {"a diagonal, fractions", {{0.1, 0.1, 1}, {0.2, 0.2, 2}, {0.3, 0.3, 4}}},
        {"one spot, fractions", {{0.1, 0.7, 1}, {0.1, 0.7, 2}, {0.1, 0.7, 4}}},
        {"a line along x", {{0.3, 0.7, 1}, {1.3, 0.7, 2}, {2.3, 0.7, 4}}},
        {"a line of 16-bit values", {{65533, 65533, 1}, {65534, 65534, 2}, {65535, 65535, 7}}},
        {"x not a number", {{nan, 0, 1}, {1, 0, 2}, {0, 1, 3}}},
        {"z not a number", {{0, 0, nan}, {1, 0, 2}, {0, 1, 3}}},
        {"y infinite", {{0, inf, 1}, {1, 0, 2}, {0, 1, 3}}},
        {"sums that overflow", {{1e200, 0, 1}, {0, 1e200, 2}, {-1e200, -1e200, 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FitPlane fresh(Pointers(c.points));
        EXPECT_EQ(fresh.fFitResult, -1);
        // Tolerance 0, because an untouched coefficient is exactly 1.
        ExpectCoefficients(fresh, 1, 1, 1, 0);

        // Three points fix this plane: z is 4 at the origin, rises by 2 to 6 along x and falls by
        // 1 to 3 along y, hence (4, 2, -1) below.
        const std::vector<CVector3> good = {{0, 0, 4}, {1, 0, 6}, {0, 1, 3}};
        FitPlane fit(Pointers(good));
        ASSERT_EQ(fit.fFitResult, 0);
        EXPECT_EQ(fit.Fit(Pointers(c.points)), -1);
        // The status is overwritten by the failed fit even though the coefficients are kept, so a
        // caller has to look at it before using them.
        EXPECT_EQ(fit.fFitResult, -1);
        ExpectCoefficients(fit, 4, 2, -1, 1e-12);
    }
    FitPlane fit;
    // Three entries are enough for a fit by count, as the good points above show, so the refusal
    // has to come from the null pointers themselves.
    const std::vector<const CVector3*> withNull = {nullptr, nullptr, nullptr};
    EXPECT_EQ(fit.Fit(withNull), -1);
}

// Noisy samples of a plane at the scales the colour code fits (grid nodes in 0..1 and
// 16-bit values), against OpenCV's least-squares solution of [1 x y] (c a b) = z.
TEST(FitPlane, AgreesWithOpenCvOnScatteredPoints)
{
    std::mt19937 random(7);
    for (double scale : {1.0, 65535.0}) {
        // Three points are met exactly by both solvers; from four on the system is overdetermined
        // and the two must agree on the least-squares compromise.
        for (int n : {3, 4, 9, 200}) {
            SCOPED_TRACE(testing::Message() << "scale " << scale << ", " << n << " points");
            std::uniform_real_distribution<double> coordinate(0, scale);
            std::normal_distribution<double> noise(0, 0.01 * scale);
            std::vector<CVector3> points;
            cv::Mat design(n, 3, CV_64F), values(n, 1, CV_64F);
            for (int i = 0; i < n; ++i) {
                const double x = coordinate(random), y = coordinate(random);
                points.emplace_back(x, y, 0.25 * scale - 0.5 * x + 1.75 * y + noise(random));
                design.at<double>(i, 0) = 1;
                design.at<double>(i, 1) = x;
                design.at<double>(i, 2) = y;
                // The sample is read back from the stored point, noise included, so both solvers
                // work on the same z.
                values.at<double>(i, 0) = points.back().z;
            }
            cv::Mat solution;
            // The design matrix has more rows than columns when n > 3, and QR solves such a system
            // in the least-squares sense, while OpenCV's plain LU needs a square one.
            ASSERT_TRUE(cv::solve(design, values, solution, cv::DECOMP_QR));
            FitPlane fit(Pointers(points));
            ASSERT_EQ(fit.fFitResult, 0);
            // The solution's rows follow the design columns 1, x, y, which is the order constant,
            // x slope, y slope. The tolerance grows with the scale because the constant does: 0.25
            // * 65535 is about 16384.
            ExpectCoefficients(fit, solution.at<double>(0), solution.at<double>(1), solution.at<double>(2),
                               1e-9 * scale);
        }
    }
}
