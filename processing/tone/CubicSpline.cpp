/*
 * Interpolates smoothly between points with piecewise cubics. SetPoints checks the points and has
 * spline solve once for the second derivatives; Evaluate then passes these to splint, which finds
 * the segment around x and blends its two ends. The points stay in the caller's arrays, so
 * changing them afterwards leaves y2_ out of step until SetPoints runs again.
 */
#include "processing/tone/CubicSpline.h"

#include "core/foundation/DebugManager.h"

namespace {

// Lies above kNaturalLimit, so passing it as an end slope selects the natural end.
constexpr double kNaturalSlope = 9.9e31;
constexpr double kNaturalLimit = 9.9e29;
const char* const kBadInput = "Bad xa input to routine splint";

}  // namespace

void spline(const double* x, const double* y, int n, double yp1, double ypn, double* y2)
{
    if (x == nullptr || y == nullptr || y2 == nullptr || n < 2)
        return;
    std::vector<double> u(size_t(n), 0.0);
    if (yp1 > kNaturalLimit) {
        y2[0] = 0.0;
        u[0] = 0.0;
    } else {
        y2[0] = -0.5;
        u[0] = (3.0 / (x[1] - x[0])) * ((y[1] - y[0]) / (x[1] - x[0]) - yp1);
    }
    // Forward sweep over a tridiagonal system: y2 and u hold the reduced coefficients until the
    // loop at the end turns them into second derivatives.
    for (int i = 1; i < n - 1; ++i) {
        const double sig = (x[i] - x[i - 1]) / (x[i + 1] - x[i - 1]);
        const double p = sig * y2[i - 1] + 2.0;
        y2[i] = (sig - 1.0) / p;
        u[size_t(i)] = (y[i + 1] - y[i]) / (x[i + 1] - x[i]) - (y[i] - y[i - 1]) / (x[i] - x[i - 1]);
        u[size_t(i)] = (6.0 * u[size_t(i)] / (x[i + 1] - x[i - 1]) - sig * u[size_t(i - 1)]) / p;
    }
    // Left at 0 for a natural end, which makes the last second derivative 0.
    double qn = 0.0;
    double un = 0.0;
    if (ypn <= kNaturalLimit) {
        qn = 0.5;
        un = (3.0 / (x[n - 1] - x[n - 2])) * (ypn - (y[n - 1] - y[n - 2]) / (x[n - 1] - x[n - 2]));
    }
    y2[n - 1] = (un - qn * u[size_t(n - 2)]) / (qn * y2[n - 2] + 1.0);
    // Back substitution runs from the end, as each value needs the one after it.
    for (int k = n - 2; k >= 0; --k)
        y2[k] = y2[k] * y2[k + 1] + u[size_t(k)];
}

bool splint(const double* xa, const double* ya, const double* y2a, int n, double* y, double x)
{
    if (xa == nullptr || ya == nullptr || y2a == nullptr || y == nullptr || n < 1)
        return false;
    if (n == 1) {
        *y = ya[0];
        return true;
    }
    int lo = 0;
    int hi = n - 1;
    // Bisection keeps lo and hi inside the array, so an x outside the range ends in the first or
    // last segment.
    while (hi - lo > 1) {
        const int m = (hi + lo) / 2;
        if (xa[m] > x)
            hi = m;
        else
            lo = m;
    }
    const double h = xa[hi] - xa[lo];
    if (h == 0.0) {
        DebugLog("%s", kBadInput);
        *y = ya[lo];
        return false;
    }
    // The weights add up to 1: between 0 and 4, x = 1 gives a = 0.75 and b = 0.25. At a point one
    // weight is 1 and the cubic terms vanish.
    const double a = (xa[hi] - x) / h;
    const double b = (x - xa[lo]) / h;
    *y = a * ya[lo] + b * ya[hi] + ((a * a * a - a) * y2a[lo] + (b * b * b - b) * y2a[hi]) * (h * h) / 6.0;
    return true;
}

CCubicSpline::~CCubicSpline() = default;

bool CCubicSpline::SetPoints(const double* x, const double* y, int count)
{
    bool rising = x != nullptr && y != nullptr && count >= 2;
    // Strict comparison also refuses equal neighbours and NaN.
    for (int i = 1; rising && i < count; ++i)
        rising = x[i] > x[i - 1];
    if (!rising) {
        DebugLog("%s: CCubicSpline::SetPoints() needs at least two points with rising x (count %d)", kBadInput,
                 count);
        count_ = 0;
        x_ = y_ = nullptr;
        y2_.clear();
        return false;
    }
    x_ = x;
    y_ = y;
    count_ = count;
    y2_.assign(size_t(count), 0.0);
    spline(x, y, count, kNaturalSlope, kNaturalSlope, y2_.data());
    return true;
}

double CCubicSpline::Evaluate(double x) const
{
    if (count_ < 2)
        return x;
    double y = 0.0;
    splint(x_, y_, y2_.data(), count_, &y, x);
    return y;
}
