#pragma once
// Debug keys set for one test and removed again, and small raw buffers.

#include "core/foundation/DebugManager.h"
#include "support/DebugKeys.h"

#include <cstdint>
#include <initializer_list>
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

}  // namespace seamtest
