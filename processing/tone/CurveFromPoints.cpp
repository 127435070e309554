/*
 * Turns a short list of measured points into a full lookup table, either by joining the points
 * with straight lines or by way of least-squares fits. Smooth replaces the points with samples of
 * local line fits and hands those to Interpolate, while FitPolynomial fills the table itself from
 * one polynomial and two end lines. MakeCurveFromPoints picks between Smooth and Interpolate by
 * the number of points.
 */
#include "processing/tone/CurveFromPoints.h"

#include "core/foundation/DebugManager.h"
#include "core/image/LeastSquares.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace {

constexpr int32_t kTableSize = 65536;

uint16_t Entry(double y)
{
    const double v = y * 65536.0;
    // The negated test sends NaN to 0 along with zero and negative values. Both limits are checked
    // before the cast, because converting a double outside the range of uint16_t is undefined.
    if (!(v > 0.0))
        return 0;
    return v >= 65535.0 ? uint16_t(65535) : uint16_t(v);
}

struct sFree {
    void operator()(double* p) const { std::free(p); }
};
using tCoefficients = std::unique_ptr<double, sFree>;

// The least-squares polynomial through the points; null (the fit has said why) when it fails.
tCoefficients Fit(const tCurvePoints& points, int32_t degree)
{
    std::vector<double> flat;
    flat.reserve(points.size() * 2);
    // x and y alternate in one flat array, so the count handed to the fit is that of the points,
    // half the array's length.
    for (const auto& p : points) {
        flat.push_back(p.x);
        flat.push_back(p.y);
    }
    return tCoefficients(LeastSquaresPolyFit(degree, flat.data(), int32_t(points.size()), nullptr, nullptr, nullptr));
}

double Evaluate(const double* c, int32_t degree, double x)
{
    // Horner's scheme from the highest power down, with the constant first in c: for c = {1, 2, 3}
    // and x = 2 it runs 3, 8, 17.
    double y = 0.0;
    for (int32_t k = degree; k >= 0; --k)
        y = y * x + c[k];
    return y;
}

}  // namespace

bool CCurveFromPoints::Interpolate(const tCurvePoints& points, std::vector<uint16_t>& table) const
{
    table.clear();
    if (points.empty()) {
        DebugLog("CCurveFromPoints::Interpolate() no points");
        return false;
    }
    tCurvePoints work;
    work.reserve(points.size() + 2);
    if (points.front().x > 0)
        work.emplace_back(0.0, 0.0);
    work.insert(work.end(), points.begin(), points.end());
    // The copy gives work two points even for a single input and forms the zero-length segment
    // that ends the table. With the one point (0.5, 0.25), entry 16384 (x = 0.25) becomes 8192,
    // and from entry 32768 on the entries are 65535.
    work.push_back(points.back());
    table.resize(size_t(kTableSize));
    size_t segment = 0;
    for (int32_t j = 0; j < kTableSize; ++j) {
        const double x = j / 65536.0;
        // x only grows, so segment never goes back. The <= steps over inner points that share an
        // x, which keeps their zero-length segments out of the division below.
        while (segment + 2 < work.size() && work[segment + 1].x <= x)
            ++segment;
        const auto& a = work[segment];
        const auto& b = work[segment + 1];
        // A segment without length is the last one, from the last point to its copy: white.
        if (b.x == a.x) {
            table[size_t(j)] = 65535;
            continue;
        }
        table[size_t(j)] = Entry((b.y - a.y) * ((x - a.x) / (b.x - a.x)) + a.y);
    }
    return true;
}

bool CCurveFromPoints::Smooth(const tCurvePoints& points, std::vector<uint16_t>& table) const
{
    table.clear();
    if (points.size() < 2) {
        DebugLog("CCurveFromPoints::Smooth() %zu points, at least 2 needed", points.size());
        return false;
    }
    tCurvePoints work;
    work.emplace_back(0.0, 0.0);
    work.insert(work.end(), points.begin(), points.end() - 1);
    const double step = work[work.size() - 2].x / 32.0;
    tCurvePoints resampled;
    tCurvePoints nearest = work;
    for (size_t i = 0; i < 2 * work.size(); ++i) {
        const double xs = double(i) * step;
        // Nearest first; equal distances keep their order, so the lower x wins a tie.
        std::stable_sort(nearest.begin(), nearest.end(), [xs](const auto& p, const auto& q) {
            return std::fabs(p.x - xs) < std::fabs(q.x - xs);
        });
        const tCurvePoints four(nearest.begin(), nearest.begin() + std::ptrdiff_t(std::min<size_t>(4, nearest.size())));
        double ys = four.front().y;
        if (tCoefficients line = Fit(four, 1))
            ys = Evaluate(line.get(), 1, xs);
        else
            DebugLog("CCurveFromPoints::Smooth() no line through the points near %g; the nearest is taken", xs);
        // This has to come before the clamp, since std::clamp lets NaN through.
        if (!std::isfinite(ys))
            ys = 0.0;
        resampled.emplace_back(xs, std::clamp(ys, 0.0, 0.9999));
    }
    // The last point took no part in the line fits; it is appended unchanged, so the curve ends at
    // the measured value.
    resampled.push_back(points.back());
    return Interpolate(resampled, table);
}

bool CCurveFromPoints::FitPolynomial(const tCurvePoints& points, int32_t degree, std::vector<uint16_t>& table) const
{
    table.clear();
    if (points.size() < 2 || degree < 0) {
        DebugLog("CCurveFromPoints::FitPolynomial() %zu points of degree %d", points.size(), int(degree));
        return false;
    }
    tCurvePoints work;
    work.emplace_back(0.0, 0.0);
    work.insert(work.end(), points.begin(), points.end());
    tCoefficients c = Fit(work, degree);
    if (c == nullptr) {
        DebugLog("CCurveFromPoints::FitPolynomial() no polynomial of degree %d through %zu points", int(degree),
                 work.size());
        return false;
    }
    const double x1 = points.front().x;
    // work begins with the added origin, so xe is 0 for two points and x1 for three. The
    // polynomial branch then covers no x; it takes effect from four points on.
    const double xe = work[work.size() - 3].x;
    const double p1 = Evaluate(c.get(), degree, x1);
    const double pe = Evaluate(c.get(), degree, xe);
    table.resize(size_t(kTableSize));
    for (int32_t j = 0; j < kTableSize; ++j) {
        const double x = j / 65536.0;
        // The segments that would divide by zero (a first x of 0, an end x of 1) hold no x.
        if (x < x1 && x1 > 0) {
            // j already carries the factor 65536, so Entry is not used: x1 = 0.125 and p1 = 0.0625
            // turn entry 4096 into 2048.
            const double v = p1 / x1 * j;
            table[size_t(j)] = v > 0 ? uint16_t(std::min(v, 65535.0)) : 0;
        } else if (x < xe) {
            table[size_t(j)] = Entry(Evaluate(c.get(), degree, x));
        } else if (xe < 1.0) {
            // The line runs through (xe, pe) and (1, 1): xe = 0.75 and pe = 0.5 give s = 2, and x
            // = 0.875 then yields 1.75 + 1 - 2 = 0.75.
            const double s = (1.0 - pe) / (1.0 - xe);
            table[size_t(j)] = Entry(x * s + 1.0 - s);
        } else {
            table[size_t(j)] = Entry(Evaluate(c.get(), degree, x));
        }
    }
    return true;
}

bool MakeCurveFromPoints(const tCurvePoints& points, std::vector<uint16_t>& table)
{
    const CCurveFromPoints maker;
    // An empty list needs no check here: it goes to Interpolate, which logs it and returns false.
    return points.size() >= 10 ? maker.Smooth(points, table) : maker.Interpolate(points, table);
}
