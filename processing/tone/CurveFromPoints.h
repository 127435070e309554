#pragma once
// CCurveFromPoints: 65536-entry tone tables from measured (x, y) pairs on the scale 0..1,
// ordered by rising x (the grey patches of a colour target). Entry j belongs to x = j / 65536
// and holds y × 65536 limited to 0..65535. The object has no state: each operation takes its
// input and output as arguments, clears the table and fills it with 65536 entries, or leaves
// it empty and returns false (logged) when the points cannot give a table.

#include "core/foundation/Geometry.h"

#include <cstdint>
#include <vector>

using tCurvePoints = std::vector<CTemplatePoint<double>>;

class CCurveFromPoints {
public:
    CCurveFromPoints() = default;
    virtual ~CCurveFromPoints() = default;

    /// Piecewise linear through (0, 0) (when the first x is above 0) and the points; from the
    /// last point's x on every entry is 65535. False without points.
    bool Interpolate(const tCurvePoints& points, std::vector<uint16_t>& table) const;
    /// The same piecewise-linear table, under the name the calibration code uses.
    bool MakeLinearCurve(const tCurvePoints& points, std::vector<uint16_t>& table) const
    {
        return Interpolate(points, table);
    }
    /// Through a resampling of the points by moving straight-line fits over the four nearest
    /// (for dense, noisy measurements), ending at the last point. False for fewer than two.
    bool Smooth(const tCurvePoints& points, std::vector<uint16_t>& table) const;
    /// From the least-squares polynomial of that degree through (0, 0) and the points: a line
    /// from 0 below the first point, the polynomial up to the third entry from the end, then a
    /// line to (1, 1). False when the fit fails (the degree must be below the point count + 1)
    /// or fewer than two points are given.
    bool FitPolynomial(const tCurvePoints& points, int32_t degree, std::vector<uint16_t>& table) const;
};

/// Smooth for ten points or more, Interpolate for fewer.
bool MakeCurveFromPoints(const tCurvePoints& points, std::vector<uint16_t>& table);
