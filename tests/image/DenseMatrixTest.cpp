// Dense matrices and the least-squares fits: the edge cases of inversion, products, the
// constrained fit, the text form, and fits that are well posed, ill-conditioned or fed bad input.

#include "core/image/DenseMatrix.h"
#include "core/image/LeastSquares.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Fills the matrix row by row. Fewer values than rows * cols leave the rest as NewMatrix made it;
// more would write past the end.
std::unique_ptr<matrix> Make(int32_t rows, int32_t cols, std::vector<double> values)
{
    auto m = NewMatrix(rows, cols);
    for (size_t i = 0; i < values.size(); ++i)
        m->data[i] = values[i];
    return m;
}

// The fits hand back a plain pointer to memory that is released with free, so the default deleter
// of unique_ptr, which calls delete, would not match.
struct sFree {
    void operator()(double* p) const { std::free(p); }
};
using tCoefficients = std::unique_ptr<double, sFree>;

// What a call wrote to standard error.
template <class F>
std::string Stderr(F&& f)
{
    // Google Test allows one capture of a stream at a time, so f must not start its own and calls
    // to this helper must not be nested.
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

// The normal-equation solution C = (Y Aᵀ)(A Aᵀ)⁻¹ written out with the matrix operations, as
// the reference for well-conditioned problems.
std::unique_ptr<matrix> NormalEquations(const matrix& a, const matrix& y)
{
    auto at = TransposeMatrix(a);
    // Samples stand in columns, terms in rows, so A Aᵀ is a small square matrix with one row per
    // term. Forming it squares the condition number, which is why this serves as a reference only
    // where A is well conditioned.
    auto g = MultiplyMatrix(a, at.get());
    auto gi = matrix::invert(*g);
    auto p = MultiplyMatrix(y, at.get());
    return MultiplyMatrix(*p, gi.get());
}

}  // namespace

TEST(DenseMatrixTest, InversionEdgeCases)
{
    struct sCase {
        const char* name;
        int32_t n;
        std::vector<double> values;
        bool invertible;
    };
    // The pivot case has zeros in the first three rows of column 0, so elimination must swap rows
    // before it can divide. The two 3x3 cases sit on either side of the smallest determinant
    // accepted, and in the 5x5 one the second row is twice the first.
    const sCase cases[] = {
        {"diagonal 4x4 by elimination", 4, {2, 0, 0, 0, 0, 4, 0, 0, 0, 0, 8, 0, 0, 0, 0, 16}, true},
        {"first pivot from the last row", 4, {0, 1, 2, 3, 0, 4, 1, 0, 0, 2, 7, 1, 5, 1, 1, 1}, true},
        {"3x3 determinant 1e-31", 3, {1e-31, 0, 0, 0, 1, 0, 0, 0, 1}, false},
        {"3x3 determinant 1e-30", 3, {1e-30, 0, 0, 0, 1, 0, 0, 0, 1}, true},
        {"2x2 singular", 2, {1, 2, 2, 4}, false},
        {"1x1", 1, {4}, true},
        {"1x1 zero", 1, {0}, false},
        {"5x5 singular by elimination",
         5,
         {1, 2, 3, 4, 5, 2, 4, 6, 8, 10, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0},
         false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = Make(c.n, c.n, c.values);
        std::unique_ptr<matrix> inverse;
        const std::string err = Stderr([&] { inverse = matrix::invert(*a); });
        if (!c.invertible) {
            EXPECT_EQ(inverse, nullptr);
            EXPECT_EQ(err, "matrix::invert: not invertible, aborting inversion");
            continue;
        }
        ASSERT_NE(inverse, nullptr);
        EXPECT_EQ(err, "");
        // Multiplying back checks the whole inverse without a list of expected entries.
        auto product = MultiplyMatrix(*a, inverse.get());
        for (int32_t r = 0; r < c.n; ++r)
            for (int32_t k = 0; k < c.n; ++k)
                EXPECT_NEAR(product->at(r, k), r == k ? 1.0 : 0.0, 1e-12) << r << "," << k;
    }
    // The temporary matrix lives until the end of this statement, so the result must own its data.
    // The last entry is 1/16.
    auto d = matrix::invert(*Make(4, 4, {2, 0, 0, 0, 0, 4, 0, 0, 0, 0, 8, 0, 0, 0, 0, 16}));
    EXPECT_DOUBLE_EQ(d->at(3, 3), 0.0625);
    EXPECT_DOUBLE_EQ(d->at(0, 0), 0.5);
}

TEST(DenseMatrixTest, ShapesThatDoNotConformGiveNullWithoutAMessage)
{
    auto a = Make(2, 3, {1, 2, 3, 4, 5, 6});
    const std::string err = Stderr([&] {
        // A shape error is silent, unlike a singular matrix, which also writes a message. Here 2 x
        // 3 is not square, and 2 x 3 times 2 x 3 has 3 columns meeting 2 rows.
        EXPECT_EQ(matrix::invert(*a), nullptr);
        EXPECT_EQ(MultiplyMatrix(*a, a.get()), nullptr);
        EXPECT_EQ(MultiplyMatrix(*a, nullptr), nullptr);
    });
    EXPECT_EQ(err, "");
    auto empty = NewMatrix(0, 0);
    auto inverse = matrix::invert(*empty);
    // A 0 x 0 matrix has an inverse of its own size. Its data pointer is null, so success shows in
    // the returned object, not in its data.
    ASSERT_NE(inverse, nullptr);
    EXPECT_EQ(inverse->rows, 0);
    EXPECT_EQ(inverse->data, nullptr);
}

TEST(DenseMatrixTest, SizesPastTheLimitAreRefusedBeforeAllocation)
{
    std::unique_ptr<matrix> m;
    // 2^40 elements would take 8 TiB as doubles, so the limit has to act on the sizes alone.
    const std::string err = Stderr([&] { m = NewMatrix(1 << 20, 1 << 20); });
    EXPECT_EQ(m, nullptr);
    EXPECT_NE(err.find("too large"), std::string::npos);
    matrix raw;
    // 65536 * 65536 is 2^32, which wraps to 0 in 32 bits; a product formed that way would look
    // small enough to accept. After the refusal the matrix must still be empty.
    EXPECT_FALSE(Stderr([&] { EXPECT_FALSE(AllocMatrix(&raw, 65536, 65536)); }).empty());
    EXPECT_EQ(raw.rows, 0);
    EXPECT_EQ(raw.data, nullptr);
}

TEST(DenseMatrixTest, PrintMatrixWritesHeaderRowsAndAnEmptyLine)
{
    auto m = Make(1, 2, {1.5, 2});
    char* text = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&text, &size);
    PrintMatrix(*m, stream, "mX");
    // The buffer and size of a memory stream are settled only by a flush or close, so the text is
    // read after this. The caller then frees the buffer.
    std::fclose(stream);
    EXPECT_EQ(std::string(text, size), "# matrix mX is [1 x 2]\n1.5\t2\t\n\n");
    std::free(text);
}

TEST(DenseMatrixTest, RowSumFitOfIdenticalSetsIsTheIdentity)
{
    auto a = Make(3, 4, {1, 0, 2, 1, 0, 1, 1, 3, 2, 1, 0, 1});
    // The identity has rows that sum to 1, so it meets these sums and maps the set onto itself
    // without error.
    auto w = Make(3, 1, {1, 1, 1});
    auto r = FitMatrix3x3WithRowSums(*a, *a, *w);
    ASSERT_NE(r, nullptr);
    for (int32_t i = 0; i < 3; ++i)
        for (int32_t j = 0; j < 3; ++j)
            EXPECT_NEAR(r->at(i, j), i == j ? 1.0 : 0.0, 1e-12);
    // Targets off any row-sum-1 matrix still give rows that sum to the requested values.
    auto b = Make(3, 4, {2, 0, 4, 1, 0, 3, 1, 3, 1, 1, 0, 2});
    // A different sum for each row shows that every row follows its own entry.
    auto w2 = Make(3, 1, {2, 1, 0.5});
    auto r2 = FitMatrix3x3WithRowSums(*a, *b, *w2);
    ASSERT_NE(r2, nullptr);
    for (int32_t i = 0; i < 3; ++i)
        EXPECT_NEAR(r2->at(i, 0) + r2->at(i, 1) + r2->at(i, 2), w2->data[i], 1e-12);
}

TEST(DenseMatrixTest, LeastSquaresMatchesTheNormalEquationsWhenWellConditioned)
{
    // The rows of A are the terms 1 and x at x = 0, 1, 2. The targets 1, 3, 5 lie on 1 + 2x, which
    // gives the coefficients 1 and 2.
    auto a = Make(2, 3, {1, 1, 1, 0, 1, 2});
    auto y = Make(1, 3, {1, 3, 5});
    auto c = SolveLeastSquares(*a, *y);
    ASSERT_NE(c, nullptr);
    EXPECT_NEAR(c->data[0], 1.0, 1e-12);
    EXPECT_NEAR(c->data[1], 2.0, 1e-12);

    std::mt19937 rng(3);
    std::uniform_real_distribution<double> d(-1, 1);
    auto big = NewMatrix(4, 40);
    auto targets = NewMatrix(3, 40);
    for (int32_t i = 0; i < 160; ++i)
        big->data[i] = d(rng);
    for (int32_t i = 0; i < 120; ++i)
        targets->data[i] = d(rng);
    // Three target rows over four terms give a 3 x 4 result, one row of coefficients per target.
    // Both ways must agree on all 12 numbers.
    auto qr = SolveLeastSquares(*big, *targets);
    auto ne = NormalEquations(*big, *targets);
    ASSERT_NE(qr, nullptr);
    ASSERT_EQ(qr->rows, 3);
    ASSERT_EQ(qr->cols, 4);
    for (int32_t i = 0; i < 12; ++i)
        EXPECT_NEAR(qr->data[i], ne->data[i], 1e-12);
}

TEST(DenseMatrixTest, PolynomialFits)
{
    // Points are x, y pairs: (0, 1), (1, 3) and (2, 5).
    const double line[] = {0, 1, 1, 3, 2, 5};
    // Values that no fit of this line could give, so an output left unwritten fails the checks.
    double msr = -5;
    std::vector<double> residuals(3, 9.0);
    tCoefficients c(LeastSquaresPolyFit(1, line, 3, &msr, residuals.data(), nullptr));
    ASSERT_NE(c, nullptr);
    EXPECT_NEAR(c.get()[0], 1.0, 1e-12);
    EXPECT_NEAR(c.get()[1], 2.0, 1e-12);
    EXPECT_NEAR(msr, 0.0, 1e-20);
    EXPECT_NEAR(residuals[2], 0.0, 1e-12);

    // A cubic has four coefficients and three points cannot fix them. The two messages follow each
    // other without a separator.
    std::string err = Stderr([&] { EXPECT_EQ(LeastSquaresPolyFit(3, line, 3, nullptr, nullptr, nullptr), nullptr); });
    EXPECT_EQ(err, "not enough pointscannot fit 3th degree polynomial with 3 points");

    // At degree 0 the fit is the mean of the y values: (2 + 4 + 9) / 3 = 5.
    const double flat[] = {0, 2, 5, 4, 9, 9};
    tCoefficients mean(LeastSquaresPolyFit(0, flat, 3, nullptr, nullptr, nullptr));
    ASSERT_NE(mean, nullptr);
    EXPECT_NEAR(mean.get()[0], 5.0, 1e-12);

    // A cubic through points in general position, against the normal equations.
    std::vector<double> pts;
    // The repeating offsets 0, 0.01 and 0.02 keep the points off any exact cubic, so the mean
    // residual checked below must be above 0.
    for (int i = 0; i < 12; ++i)
        pts.insert(pts.end(), {i * 0.5, 1 - 0.5 * i + 0.25 * i * i - 0.01 * i * i * i + (i % 3) * 0.01});
    double msr3 = 0;
    tCoefficients cubic(LeastSquaresPolyFit(3, pts.data(), 12, &msr3, nullptr, nullptr));
    auto a = NewMatrix(4, 12);
    auto y = NewMatrix(1, 12);
    for (int i = 0; i < 12; ++i) {
        for (int k = 0; k < 4; ++k)
            a->at(k, i) = std::pow(pts[size_t(2 * i)], k);
        y->at(0, i) = pts[size_t(2 * i + 1)];
    }
    auto ne = NormalEquations(*a, *y);
    for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(cubic.get()[k], ne->data[k], 1e-9);
    EXPECT_GT(msr3, 0.0);

    char* text = nullptr;
    size_t size = 0;
    FILE* dump = open_memstream(&text, &size);
    tCoefficients dumped(LeastSquaresPolyFit(1, line, 3, nullptr, nullptr, dump));
    std::fclose(dump);
    // rfind from position 0 matches only at the start, so this checks how the dump begins and
    // leaves the rest open.
    EXPECT_EQ(std::string(text, size).rfind("# Least-squares matrix:\n# matrix mX is [1 x 2]\n", 0), 0u);
    std::free(text);
}

TEST(DenseMatrixTest, IllConditionedAndBadInputFitsAreReported)
{
    // Degree 8 over 20 pixels far from the origin: the powers of x are numerically dependent.
    std::vector<double> pts;
    // Here x runs only from 4000 to 4019, a narrow range far from 0, so x, x^2 and the higher
    // powers are almost proportional to one another.
    for (int i = 0; i < 20; ++i)
        pts.insert(pts.end(), {4000.0 + i, 100.0 + (i % 5)});
    std::string err =
        Stderr([&] { EXPECT_EQ(LeastSquaresPolyFit(8, pts.data(), 20, nullptr, nullptr, nullptr), nullptr); });
    EXPECT_EQ(err, "matrix::invert: not invertible, aborting inversion" "cannot fit: non-invertible matrix");

    std::vector<double> x, y, z;
    // A 5 x 4 grid with x from 4000 to 4004 and y from 3000 to 3003. The heights 1000 to 1019 form
    // a plane, x offset plus 5 times y offset, which a cubic can reproduce.
    for (int i = 0; i < 20; ++i) {
        x.push_back(4000 + i % 5);
        y.push_back(3000 + i / 5);
        z.push_back(1000 + i);
    }
    sSurfaceSamples s{x.data(), y.data(), z.data(), 20};
    // Starts at a wrong value so that the reset to 0 on failure can be seen.
    int32_t terms = 99;
    double msr = 0;
    // A surface of degree 8 has 45 terms, more than the 20 samples can determine.
    err = Stderr([&] { EXPECT_EQ(LeastSquaresSurfaceFit(s, 8, &terms, &msr, nullptr), nullptr); });
    EXPECT_EQ(err, "matrix::invert: not invertible, aborting inversion" "cannot fit: non-invertible matrix");
    EXPECT_EQ(terms, 0);
    EXPECT_EQ(msr, -1.0);
    // Degree 3 over the same patch is still solvable once the basis is scaled: the fit
    // reproduces the samples (the normal equations would square its condition past 1e16).
    tCoefficients cubic(LeastSquaresSurfaceFit(s, 3, &terms, &msr, nullptr));
    ASSERT_NE(cubic, nullptr);
    EXPECT_EQ(terms, 10);
    for (int i = 0; i < 20; ++i)
        EXPECT_NEAR(EvaluateSurfacePoly(cubic.get(), 3, x[size_t(i)], y[size_t(i)]), z[size_t(i)], 1e-3);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Bad input once as a NaN in y and, further down, as an infinity in x. Both must end in a null
    // result rather than in coefficients that are not numbers.
    const double bad[] = {0, 1, 1, nan, 2, 5};
    err = Stderr([&] { EXPECT_EQ(LeastSquaresPolyFit(1, bad, 3, nullptr, nullptr, nullptr), nullptr); });
    EXPECT_NE(err.find("cannot fit: non-invertible matrix"), std::string::npos);
    const double inf[] = {0, 1, std::numeric_limits<double>::infinity(), 3, 2, 5};
    Stderr([&] { EXPECT_EQ(LeastSquaresPolyFit(1, inf, 3, nullptr, nullptr, nullptr), nullptr); });
    Stderr([&] { EXPECT_EQ(LeastSquaresPolyFit(1, nullptr, 0, nullptr, nullptr, nullptr), nullptr); });
}

TEST(DenseMatrixTest, SurfaceFitAndEvaluation)
{
    double x[] = {0, 1, 0, 1}, y[] = {0, 0, 1, 1}, z[4];
    // The plane 1 + 2x + 3y, so the coefficients come back in the order 1, x, y.
    for (int i = 0; i < 4; ++i)
        z[i] = 1 + 2 * x[i] + 3 * y[i];
    sSurfaceSamples s{x, y, z, 4};
    int32_t terms = 0;
    double msr = -5;
    tCoefficients c(LeastSquaresSurfaceFit(s, 1, &terms, &msr, nullptr));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(terms, 3);
    EXPECT_NEAR(c.get()[0], 1, 1e-12);
    EXPECT_NEAR(c.get()[1], 2, 1e-12);
    EXPECT_NEAR(c.get()[2], 3, 1e-12);
    EXPECT_NEAR(msr, 0, 1e-20);

    const double coefficients[] = {1, 2, 3, 4, 5, 6};
    // The terms run through the powers of x for each power of y: 1, x, x^2, y, xy, y^2. At (1, 2)
    // that makes 1 + 2 + 3 + 8 + 10 + 24 = 48. A degree of -1 has no terms and gives 0.
    EXPECT_DOUBLE_EQ(EvaluateSurfacePoly(coefficients, 2, 1, 2), 48.0);
    EXPECT_DOUBLE_EQ(EvaluateSurfacePoly(coefficients, -1, 1, 2), 0.0);

    // A cubic surface over a well-placed patch is fitted exactly.
    std::vector<double> xs, ys, zs;
    for (int j = 0; j < 6; ++j)
        for (int i = 0; i < 6; ++i) {
            // Centred on 0, with six distinct values each way, which is ample for the ten terms of
            // a cubic.
            const double u = i - 2.5, v = j - 2.5;
            xs.push_back(u);
            ys.push_back(v);
            zs.push_back(2 - u + 0.5 * v * v + 0.1 * u * u * u - 0.2 * u * v);
        }
    sSurfaceSamples cubic{xs.data(), ys.data(), zs.data(), 36};
    tCoefficients c3(LeastSquaresSurfaceFit(cubic, 3, &terms, &msr, nullptr));
    ASSERT_NE(c3, nullptr);
    EXPECT_EQ(terms, 10);
    for (size_t i = 0; i < zs.size(); ++i)
        EXPECT_NEAR(EvaluateSurfacePoly(c3.get(), 3, xs[i], ys[i]), zs[i], 1e-9);
}

TEST(DenseMatrixTest, RobustLineFits)
{
    struct sCase {
        const char* name;
        std::vector<double> x, y;
        double a, b, deviation, tolerance;
    };
    // A deviation of -1 reports that no slope could be found because the points share one x; the
    // intercept is then the median y and the slope 0. The -2 of the outlier case is a mark for the
    // test alone: check the slope loosely and ask only that the deviation is not negative.
    const sCase cases[] = {
        {"exact line", {0, 1, 2, 3}, {2, 5, 8, 11}, 2, 3, 0, 1e-12},
        {"one outlier", {0, 1, 2, 3, 4, 5, 6}, {0, 1, 2, 3, 4, 5, 60}, 0, 1, -2, 0.02},
        {"one x only", {3, 3, 3}, {1, 2, 3}, 2, 0, -1, 1e-12},
        {"a single point", {1}, {4}, 4, 0, -1, 1e-12},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        double a = 0, b = 0, dev = 0;
        RobustLineFit(c.x.data(), c.y.data(), int32_t(c.x.size()), &a, &b, &dev);
        EXPECT_NEAR(b, c.b, c.tolerance);
        if (c.deviation != -2) {
            EXPECT_NEAR(a, c.a, c.tolerance);
            EXPECT_NEAR(dev, c.deviation, 1e-12);
        } else {
            EXPECT_GE(dev, 0.0);
        }
    }
    // The intercept of an evaluation is the lower median: residuals 1, 2, 3, 4 at slope 0.
    const double pairs[] = {0, 1, 0, 2, 0, 3, 0, 4};
    // The pair form returns intercept, slope and deviation in one block that the caller frees.
    tCoefficients r(RobustLineFitPairs(pairs, 4));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r.get()[2], -1.0);  // one distinct x: no slope
    const double spread[] = {0, 1, 1, 2, 2, 3, 3, 4.5, 4, 5, 5, 6};
    tCoefficients s(RobustLineFitPairs(spread, 6));
    ASSERT_NE(s, nullptr);
    EXPECT_NEAR(s.get()[1], 1.0, 0.02);
    EXPECT_EQ(RobustLineFitPairs(nullptr, 0), nullptr);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double xs[] = {0, 1, 2}, ys[] = {0, nan, 2};
    double a = 0, b = 0, dev = 0;
    RobustLineFit(xs, ys, 3, &a, &b, &dev);
    // One NaN among the y values is reported in the same way as a missing slope.
    EXPECT_EQ(dev, -1.0);
}
