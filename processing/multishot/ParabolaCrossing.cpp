/*
 * Solves the parabola through three samples for a level, with a straight line in its place when
 * the curvature is zero.
 */
#include "processing/multishot/ParabolaCrossing.h"

#include <cmath>

bool FindParabolaCrossing(double& offset, double level, double before, double centre, double after)
{
    // q(x) = a x^2 + b x + centre through the three samples.
    const double b = (after - before) * 0.5;
    const double a = after - b - centre;
    if (a == 0.0) {
        if (b == 0.0)
            return false;
        offset = (level - centre) / b;
        return true;
    }
    const double d = (centre - level) * (-4.0 * a) + b * b;
    // Written as a negated comparison so that a NaN discriminant is turned away too.
    if (!(d >= 0.0))
        return false;
    const double s = std::sqrt(d);
    const double r1 = (-b - s) / (2.0 * a);
    const double r2 = (s - b) / (2.0 * a);
    offset = std::fabs(r1) < std::fabs(r2) ? r1 : r2;
    return true;
}
