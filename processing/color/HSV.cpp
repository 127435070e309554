/*
 * Converts between RGB and HSV by splitting the hue circle into 60-degree sectors, chosen by the
 * largest channel one way and by the hue the other.
 */
#include "processing/color/HSV.h"

#include <algorithm>
#include <cmath>

void CHSV::RgbToHsv(double& h, double& s, double& v, double r, double g, double b)
{
    v = std::max({r, g, b});
    const double m = std::min({r, g, b});
    const double d = v - m;
    s = v != 0 ? d / v : 0;
    if (v == m) {
        h = 0;
    } else if (r == v) {
        // Hues just below red come out negative and are wrapped: (1, 0, 0.5) gives -30 + 360 =
        // 330.
        h = (g - b) * 60 / d + (g < b ? 360 : 0);
    } else if (g == v) {
        h = (b - r) * 60 / d + 120;
    } else {
        h = (r - g) * 60 / d + 240;
    }
}

void CHSV::HsvToRgb(double& r, double& g, double& b, double h, double s, double v)
{
    const double sector = std::floor(h / 60);
    // Written as a negation so that a NaN hue also returns before the integer conversion.
    if (!(sector >= 0 && sector <= 6))
        return;
    const int i = int(sector);
    const double t = h / 60 - i;
    // The middle channel rises in even sectors and falls in odd ones.
    const double f = (i & 1) != 0 ? t : 1 - t;
    const double p = (1 - s) * v, q = (1 - f * s) * v;
    switch (i) {
    case 0:
    case 6:
        r = v, g = q, b = p;
        break;
    case 1:
        r = q, g = v, b = p;
        break;
    case 2:
        r = p, g = v, b = q;
        break;
    case 3:
        r = p, g = q, b = v;
        break;
    case 4:
        r = q, g = p, b = v;
        break;
    default:
        r = v, g = p, b = q;
        break;
    }
}
