#pragma once
// Debug keys set for one test and removed again, and small raw buffers (one with known seam
// steps).

#include "core/foundation/DebugManager.h"
#include "support/DebugKeys.h"

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace seamtest {

using ScopedKeys = lgtest::ScopedKeys;

/// A raw buffer whose every sample tells its position: (x * 7 + y * 3) mod 60000.
inline std::vector<uint16_t> PositionBuffer(int32_t width, int32_t height)
{
    std::vector<uint16_t> buffer(size_t(width) * size_t(height));
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            buffer[size_t(y) * size_t(width) + size_t(x)] = uint16_t((x * 7 + y * 3) % 60000);
    return buffer;
}

inline uint16_t PositionSample(int32_t x, int32_t y) { return uint16_t((x * 7 + y * 3) % 60000); }

// A rendered mosaic with noise and known seam steps: the left part above the horizontal seam
// is top steps higher, below it bottom steps higher, the lower half hori higher.
inline std::vector<uint16_t> SplitScene(int32_t w, int32_t h, int32_t seamX, int32_t seamY, double top, double bottom,
                                        double hori, double level = 400)
{
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0, 3);
    std::vector<uint16_t> buffer(size_t(w) * h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            double v = level + ((x + y) % 2 == 0 ? 30 : 0) + noise(random);
            if (x < seamX)
                v += y < seamY ? top : bottom;
            if (y >= seamY)
                v += hori;
            buffer[size_t(y) * w + x] = uint16_t(std::lround(v));
        }
    return buffer;
}

}  // namespace seamtest
