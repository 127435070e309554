#pragma once
// Recoverers with the common defaults and small Bayer patches for the highlight tests.

#include "processing/tone/highlight/HighlightRecoverer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace hltest {

struct sSetup {
    std::array<double, 3> gains{1, 1, 1};
    int amountPercent = 100;
    int truncLevel = 65535;
    bool noCurveGain = false;
    bool applyGains = true;
    double isoGain = 1;
    double sensitivityGain = 1;
    double gainFactor = 1;
    bool preview = false;
    int boMargin = 0;
    bool runBayer = true;
    bool erodeRecover = false;
};

inline std::unique_ptr<CHighlightRecoverer> Make(const sSetup& s)
{
    return std::make_unique<CHighlightRecoverer>(s.gains.data(), s.amountPercent, s.truncLevel, s.noCurveGain,
                                                 s.applyGains, s.isoGain, s.sensitivityGain, s.gainFactor, s.preview,
                                                 s.boMargin, s.runBayer, s.erodeRecover);
}

/// A 3 x 3 patch, row by row, whose centre is the sample under test.
using Patch = std::array<uint16_t, 9>;
using MapPatch = std::array<uint8_t, 9>;

/// A neutral scene in linear light: a horizontal ramp from 0 to peak over the top half and a
/// lit grey sphere (peak at its centre) on black in the bottom half.
struct sScene {
    int width;
    int height;
    double peak;

    double Radius() const { return std::min(width, height / 2) * 0.4; }
    bool InRamp(int x, int y) const { return x >= 0 && x < width && y >= 0 && y < height / 2; }
    bool InSphere(int x, int y) const
    {
        const double dx = x - width / 2.0, dy = y - height * 0.75;
        return dx * dx + dy * dy < Radius() * Radius();
    }
    double Luminance(int x, int y) const
    {
        if (InRamp(x, y))
            return peak * x / (width - 1);
        if (!InSphere(x, y))
            return 0;
        const double dx = x - width / 2.0, dy = y - height * 0.75, r = Radius();
        return peak * std::sqrt(std::max(0.0, 1 - (dx * dx + dy * dy) / (r * r)));
    }
    /// The raw sample the sensor records: luminance divided by the white-balance gain of the
    /// site's colour (red at the origin), clipped at the level.
    uint16_t Raw(int x, int y, const std::array<double, 3>& gains, int clip) const
    {
        static constexpr int kColour[4] = {0, 1, 1, 2};
        const double v = Luminance(x, y) / gains[size_t(kColour[2 * (y & 1) + (x & 1)])];
        return uint16_t(std::min(double(clip), std::round(v)));
    }
    std::vector<uint16_t> Mosaic(const std::array<double, 3>& gains, int clip) const
    {
        std::vector<uint16_t> m(size_t(width) * size_t(height));
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                m[size_t(y) * size_t(width) + size_t(x)] = Raw(x, y, gains, clip);
        return m;
    }
};

}  // namespace hltest
