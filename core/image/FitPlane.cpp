#include "core/image/FitPlane.h"

#include <cmath>

FitPlane::FitPlane(std::vector<const CVector3*> points)
{
    Fit(std::move(points));
}

int32_t FitPlane::Fit(std::vector<const CVector3*> points)
{
    fFitResult = -1;
    const size_t count = points.size();
    if (count < 3)
        return fFitResult;
    double sx = 0, sy = 0, sz = 0, sxx = 0, sxy = 0, sxz = 0, syy = 0, syz = 0;
    for (const CVector3* p : points) {
        if (p == nullptr || !std::isfinite(p->x) || !std::isfinite(p->y) || !std::isfinite(p->z))
            return fFitResult;
        sx += p->x;
        sy += p->y;
        sz += p->z;
        sxx += p->x * p->x;
        sxy += p->x * p->y;
        sxz += p->x * p->z;
        syy += p->y * p->y;
        syz += p->y * p->z;
    }
    const double n = double(count);
    const double mx = sx / n, my = sy / n, mz = sz / n;
    const double cxx = sxx - n * (mx * mx);
    const double cxy = sxy - (n * mx) * my;
    const double cxz = sxz - (n * mx) * mz;
    const double cyy = syy - n * (my * my);
    const double cyz = syz - (n * my) * mz;
    const double d = cxx * cyy - cxy * cxy;
    // Without spread in x or y the centred sums are zero, or once the means are fractional
    // rounding noise of either sign, far below the plain sums they were taken from; a
    // determinant that is only noise beside Cxx * Cyy (points on a line) gives slopes of no
    // meaning. Sums that overflowed are not finite.
    const bool spread = cxx > kSingularTolerance * sxx && cyy > kSingularTolerance * syy;
    if (!spread || !std::isfinite(d) || !(std::fabs(d) > kSingularTolerance * cxx * cyy))
        return fFitResult;
    const double a = (cyy * cxz - cxy * cyz) / d;
    const double b = (cxx * cyz - cxy * cxz) / d;
    const double c = (mz - mx * a) - my * b;
    if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c))
        return fFitResult;
    x = c;
    y = a;
    z = b;
    fFitResult = 0;
    return fFitResult;
}
