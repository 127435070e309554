#pragma once
// FitPlane: the plane z = c + a x + b y through a list of points by ordinary least squares,
// kept as a vector (c, a, b) with the result of the last fit. The colour code fits planes
// through the samples nearest a grid node or a patch and evaluates them there itself.

#include "core/foundation/Vector.h"

#include <cstdint>
#include <vector>

class FitPlane : public CVector3 {
public:
    /// Relative tolerance of the determinant: a fit whose determinant is at most this
    /// fraction of Cxx * Cyy is taken as singular (points on a line, or on one spot).
    static constexpr double kSingularTolerance = 1e-12;

    /// Coefficients (1, 1, 1); fFitResult -1 until the first Fit.
    FitPlane() = default;
    /// Coefficients (1, 1, 1), then Fit(points).
    explicit FitPlane(std::vector<const CVector3*> points);

    /// Fits the plane through the points (x, y, z as a point's three components; a pointer
    /// listed twice counts twice; the points stay the caller's). 0 with (c, a, b) stored; -1
    /// with the coefficients unchanged for fewer than three points, a null or non-finite
    /// point, or points that do not fix a plane (all on one line or one spot, within the
    /// tolerance above).
    int32_t Fit(std::vector<const CVector3*> points);

    double GetConstant() const { return x; }
    double GetSlopeX() const { return y; }
    double GetSlopeY() const { return z; }
    /// c + a x + b y.
    double Evaluate(double px, double py) const { return x + y * px + z * py; }

    int32_t fFitResult = -1;
};
