#pragma once
// Least-squares polynomial and surface fits, and a straight line that minimises the absolute
// deviations. Results are new arrays from malloc that the caller releases with free; failures
// give null and write their messages to standard error without line ends.

#include <cstdint>
#include <cstdio>

/// The samples of a surface fit: sample i is (x[i], y[i], z[i]). The caller owns everything.
struct sSurfaceSamples {
    double* x = nullptr;
    double* y = nullptr;
    double* z = nullptr;
    int32_t count = 0;
};

/// The polynomial c0 + c1 x + ... + cn x^n through the (x, y) pairs of points (2 * count
/// doubles). The mean squared residual (and, with it, each point's residual) when asked; the
/// coefficients as "mX" to dump. Null with "not enough points" and "cannot fit %dth degree
/// polynomial with %d points" when degree >= count, or "cannot fit: non-invertible matrix"
/// when the points do not determine the polynomial.
double* LeastSquaresPolyFit(int32_t degree, const double* points, int32_t count, double* meanSquaredResidual,
                            double* residuals, FILE* dump);
/// The surface sum c x^k y^j of total degree n; terms ordered by the y power j, then the x
/// power k (1, x, x², y, xy, y² for n = 2). On failure "cannot fit: non-invertible matrix" goes
/// to dump (standard error without one), the residual becomes -1 and the term count 0.
double* LeastSquaresSurfaceFit(const sSurfaceSamples& samples, int32_t degree, int32_t* termCount,
                               double* meanSquaredResidual, FILE* dump);
/// The surface at (x, y); 0 for a negative degree.
double EvaluateSurfacePoly(const double* coefficients, int32_t degree, double x, double y);
/// y = a + b x with the least sum of absolute deviations, by bisection on the slope. The
/// deviation is the mean absolute deviation, or -1 when no fit was found: the slope could not
/// be bracketed, fewer than two distinct x were given (a and b are then the least-squares
/// start values, 0 when there are none) or an input is not finite.
void RobustLineFit(const double* x, const double* y, int32_t count, double* a, double* b, double* deviation);
/// RobustLineFit over (x, y) pairs: a new array of a, b and the deviation; null without points.
double* RobustLineFitPairs(const double* points, int32_t count);
