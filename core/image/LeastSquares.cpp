/*
 * Fits polynomials, surfaces and robust straight lines to samples. The polynomial and surface fits
 * build a matrix of powers with one sample per column, give it to SolveLeastSquares, copy the
 * coefficients into a malloc array and, when asked, evaluate the fit again for the residual. The
 * robust line starts from the closed-form least-squares line and searches for the slope at which a
 * sign sum crosses zero, taking the intercept as a median at each slope. EvaluateSurfacePoly
 * depends on the term order that LeastSquaresSurfaceFit produces.
 */
#include "core/image/LeastSquares.h"

#include "core/image/DenseMatrix.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// Selects the element of rank (n - 1) / 2 in place: the lower median.
double LowerMedian(double* v, int32_t n)
{
    // Five values give rank 2, the middle one; four give rank 1, the lower of the two middle ones.
    const int32_t rank = (n - 1) / 2;
    int32_t lo = 0;
    int32_t hi = n - 1;
    // Quickselect: each pass partitions lo..hi around the value now at the rank and keeps only the
    // part that holds the rank. The array is left partly reordered, so callers pass a scratch
    // copy.
    while (lo < hi) {
        const double pivot = v[rank];
        int32_t i = lo;
        int32_t j = hi;
        do {
            // The scans need no bounds check: the pivot value stops them at first, and swapped
            // elements stop them afterwards.
            while (v[i] < pivot)
                ++i;
            while (pivot < v[j])
                --j;
            if (i <= j) {
                std::swap(v[i], v[j]);
                ++i;
                --j;
            }
        } while (i <= j);
        // When the rank falls between j and i both bounds move, lo passes hi and the loop ends
        // with the value in place.
        if (j < rank)
            lo = i;
        if (rank < i)
            hi = j;
    }
    return v[rank];
}

// Evaluates one candidate slope. a and deviation are results of the latest call, so a caller must
// read them before trying another slope; scratch must hold n values.
struct sLineEvaluation {
    const double* x;
    const double* y;
    int32_t n;
    std::vector<double> scratch;
    double a = 0.0;
    double deviation = 0.0;

    // The sign sum whose zero is the slope of least absolute deviation.
    double operator()(double b)
    {
        for (int32_t i = 0; i < n; ++i)
            scratch[size_t(i)] = y[i] - b * x[i];
        // For a fixed slope, the median of y - b * x is an intercept that minimises the sum of
        // absolute deviations.
        a = LowerMedian(scratch.data(), n);
        double f = 0.0;
        deviation = 0.0;
        for (int32_t i = 0; i < n; ++i) {
            double d = y[i] - (b * x[i] + a);
            deviation += std::fabs(d);
            // The scaling serves only the tolerance test below and cannot change the sign. With y
            // = 1000 a residual of 0.00005 becomes 5e-8 and counts as lying on the line, while
            // deviation has already taken it unscaled.
            if (y[i] != 0.0)
                d /= std::fabs(y[i]);
            if (std::fabs(d) > 1e-7)
                f += d >= 0.0 ? x[i] : -x[i];
        }
        return f;
    }
};

// Gives the caller an array that outlives the solver's matrix. At least one element is requested,
// so null always means that the allocation failed.
double* CopyOut(const matrix& c, int32_t count)
{
    auto* out = static_cast<double*>(std::malloc(sizeof(double) * size_t(std::max(count, 1))));
    if (out != nullptr)
        std::memcpy(out, c.data, sizeof(double) * size_t(count));
    return out;
}

}  // namespace

double* LeastSquaresPolyFit(int32_t degree, const double* points, int32_t count, double* meanSquaredResidual,
                            double* residuals, FILE* dump)
{
    // A polynomial of degree n has n + 1 coefficients and needs as many points: degree 2 accepts 3
    // points and refuses 2. Null points and a negative degree end here with the same message.
    if (degree >= count || points == nullptr || degree < 0) {
        std::fputs("not enough points", stderr);
        std::fprintf(stderr, "cannot fit %dth degree polynomial with %d points", degree, count);
        return nullptr;
    }
    auto a = NewMatrix(degree + 1, count);
    auto y = NewMatrix(1, count);
    if (a == nullptr || y == nullptr) {
        std::fputs("cannot fit: non-invertible matrix", stderr);
        return nullptr;
    }
    for (int32_t i = 0; i < count; ++i) {
        const double x = points[2 * i];
        a->at(0, i) = 1.0;
        if (degree >= 1)
            a->at(1, i) = x;
        if (degree >= 2)
            a->at(2, i) = x * x;
        // Powers 0 to 2 are set directly above; pow serves only from the cube on.
        for (int32_t k = 3; k <= degree; ++k)
            a->at(k, i) = std::pow(x, k);
        y->at(0, i) = points[2 * i + 1];
    }
    auto c = SolveLeastSquares(*a, *y);
    if (c == nullptr) {
        std::fputs("cannot fit: non-invertible matrix", stderr);
        return nullptr;
    }
    if (dump != nullptr) {
        std::fputs("# Least-squares matrix:\n", dump);
        PrintMatrix(*c, dump, "mX");
    }
    double* coefficients = CopyOut(*c, degree + 1);
    if (coefficients == nullptr)
        return nullptr;
    // The residuals are computed in this block only, so an array passed without
    // meanSquaredResidual is left untouched. Each one is the sample minus the fitted value.
    if (meanSquaredResidual != nullptr) {
        double sum = 0.0;
        for (int32_t i = 0; i < count; ++i) {
            const double x = points[2 * i];
            double p = coefficients[0];
            double power = 1.0;
            for (int32_t k = 1; k <= degree; ++k) {
                power *= x;
                p += coefficients[k] * power;
            }
            const double r = points[2 * i + 1] - p;
            if (residuals != nullptr)
                residuals[i] = r;
            sum += r * r;
        }
        *meanSquaredResidual = sum / count;
    }
    return coefficients;
}

double* LeastSquaresSurfaceFit(const sSurfaceSamples& samples, int32_t degree, int32_t* termCount,
                               double* meanSquaredResidual, FILE* dump)
{
    // Counts the pairs of powers whose sum is at most the degree: degree 2 gives 3 * 4 / 2 = 6.
    // The bound of 1000 keeps the product within 32 bits, and a refused degree gives 0 terms and
    // so the failure path.
    const int32_t terms = degree >= 0 && degree < 1000 ? (degree + 1) * (degree + 2) / 2 : 0;
    std::vector<std::pair<int32_t, int32_t>> exponents;  // (x power, y power)
    // Fixes the order of the coefficients; degree 1 gives 1, x, y. EvaluateSurfacePoly walks the
    // same two loops, so a change here has to be made there too.
    for (int32_t j = 0; j <= degree && terms > 0; ++j) {
        for (int32_t k = 0; k <= degree - j; ++k)
            exponents.emplace_back(k, j);
    }
    std::unique_ptr<matrix> c;
    const int32_t count = samples.count;
    if (terms > 0 && count > 0 && samples.x != nullptr && samples.y != nullptr && samples.z != nullptr) {
        auto a = NewMatrix(terms, count);
        auto y = NewMatrix(1, count);
        if (a != nullptr && y != nullptr) {
            for (int32_t i = 0; i < count; ++i) {
                for (int32_t t = 0; t < terms; ++t)
                    a->at(t, i) = std::pow(samples.y[i], exponents[size_t(t)].second) *
                                  std::pow(samples.x[i], exponents[size_t(t)].first);
                y->at(0, i) = samples.z[i];
            }
            c = SolveLeastSquares(*a, *y);
        }
    }
    // Bad arguments, a failed allocation and an unsolvable system all meet here, so they report
    // alike.
    if (c == nullptr) {
        std::fputs("cannot fit: non-invertible matrix", dump != nullptr ? dump : stderr);
        if (meanSquaredResidual != nullptr)
            *meanSquaredResidual = -1.0;
        if (termCount != nullptr)
            *termCount = 0;
        return nullptr;
    }
    if (dump != nullptr)
        PrintMatrix(*c, dump, "LS");
    double* coefficients = CopyOut(*c, terms);
    if (coefficients == nullptr)
        return nullptr;
    if (termCount != nullptr)
        *termCount = terms;
    if (meanSquaredResidual != nullptr) {
        double sum = 0.0;
        for (int32_t i = 0; i < count; ++i) {
            double p = 0.0;
            for (int32_t t = 0; t < terms; ++t)
                p += coefficients[t] * std::pow(samples.x[i], exponents[size_t(t)].first) *
                     std::pow(samples.y[i], exponents[size_t(t)].second);
            const double r = samples.z[i] - p;
            sum += r * r;
        }
        *meanSquaredResidual = sum / count;
    }
    return coefficients;
}

double EvaluateSurfacePoly(const double* coefficients, int32_t degree, double x, double y)
{
    if (degree < 0 || coefficients == nullptr)
        return 0.0;
    // Builds the powers by repeated multiplication while t follows the fit's term order.
    // Coefficients 1, 2, 3 of degree 1 at (2, 5) give 1 + 2 * 2 + 3 * 5 = 20.
    double sum = 0.0;
    double yPower = 1.0;
    int32_t t = 0;
    for (int32_t j = 0; j <= degree; ++j) {
        double xPower = 1.0;
        for (int32_t k = 0; k <= degree - j; ++k) {
            sum += coefficients[t++] * xPower * yPower;
            xPower *= x;
        }
        yPower *= y;
    }
    return sum;
}

void RobustLineFit(const double* x, const double* y, int32_t count, double* a, double* b, double* deviation)
{
    double sx = 0.0, sy = 0.0, sxy = 0.0, sxx = 0.0;
    for (int32_t i = 0; i < count; ++i) {
        sx += x[i];
        sy += y[i];
        sxy += x[i] * y[i];
        sxx += x[i] * x[i];
    }
    const double n = count;
    // Determinant of the normal equations, zero when all x are equal. For x = 0, 1, 2 it is 3 * 5
    // - 3 * 3 = 6.
    const double del = n * sxx - sx * sx;
    // Fewer than two distinct x leave the slope undetermined (del is 0), and a non-finite
    // sample poisons every sum: report no fit instead of dividing by zero.
    if (count < 2 || !(del > 1e-12 * n * sxx) || !std::isfinite(del) || !std::isfinite(sy) || !std::isfinite(sxy)) {
        *a = count > 0 && std::isfinite(sy) ? sy / n : 0.0;
        *b = 0.0;
        *deviation = -1.0;
        return;
    }
    // Least-squares start values. Points (0,1), (1,3), (2,5) give a0 = (5 * 9 - 3 * 13) / 6 = 1
    // and b0 = (3 * 13 - 3 * 9) / 6 = 2.
    const double a0 = (sxx * sy - sx * sxy) / del;
    const double b0 = (n * sxy - sx * sy) / del;
    double chi2 = 0.0;
    for (int32_t i = 0; i < count; ++i) {
        const double r = y[i] - (a0 + b0 * x[i]);
        chi2 += r * r;
    }
    // The spread of the slope sets the scale of both the bracketing step and the final precision.
    const double sigb = std::sqrt(chi2 / del);

    sLineEvaluation f{x, y, count, std::vector<double>(static_cast<size_t>(count))};
    double b1 = b0;
    double f1 = f(b1);
    // The sign sum falls as the slope grows, so a positive value means the zero lies at a larger
    // slope and b2 goes three spreads that way.
    double b2 = f1 >= 0.0 ? b0 + std::fabs(3.0 * sigb) : b0 - std::fabs(3.0 * sigb);
    double f2 = f(b2);
    // A nearly perfect fit has almost no spread, so there is no interval to search and the start
    // slope stands.
    if (std::fabs(b2 - b1) < 1e-7) {
        *a = f.a;
        *b = b1;
        *deviation = f.deviation / n;
        return;
    }
    double bb = b0;
    int32_t steps = 0;
    // Moves the interval on by the same step of 3 * sigb until the sign sum differs between its
    // ends. The 30th evaluation gives up and returns the least-squares line with deviation -1.
    while (f1 * f2 > 0.0) {
        bb = b2 + (b2 - b1);
        const double fb = f(bb);
        if (++steps == 30) {
            *a = a0;
            *b = b0;
            *deviation = -1.0;
            return;
        }
        b1 = b2;
        f1 = f2;
        b2 = bb;
        f2 = fb;
    }
    // Bisection from a width of 3 * sigb down to 0.01 * sigb takes nine halvings, unless the 1e-7
    // limit stops it sooner. After such a stop f.a belongs to an interval end less than 1e-7 from
    // bb.
    while (std::fabs(b2 - b1) > 0.01 * sigb) {
        bb = (b1 + b2) * 0.5;
        if (std::fabs(bb - b1) < 1e-7 || std::fabs(bb - b2) < 1e-7)
            break;
        const double fb = f(bb);
        // The end whose sign matches the midpoint is replaced, so the zero stays between b1 and
        // b2.
        if (f1 * fb >= 0.0) {
            b1 = bb;
            f1 = fb;
        } else {
            b2 = bb;
        }
    }
    *a = f.a;
    *b = bb;
    *deviation = f.deviation / n;
}

double* RobustLineFitPairs(const double* points, int32_t count)
{
    if (points == nullptr || count <= 0)
        return nullptr;
    std::vector<double> x(static_cast<size_t>(count)), y(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        x[size_t(i)] = points[2 * i];
        y[size_t(i)] = points[2 * i + 1];
    }
    // A single point still gives a result: its y as a, a slope of 0 and a deviation of -1.
    auto* out = static_cast<double*>(std::malloc(3 * sizeof(double)));
    if (out != nullptr)
        RobustLineFit(x.data(), y.data(), count, &out[0], &out[1], &out[2]);
    return out;
}
