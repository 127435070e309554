#include "core/image/OrientShear.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/PixelOrientation.h"
#include "core/foundation/RotationCrop.h"

#include <algorithm>
#include <cmath>
#include <cstring>

bool CopyOriented(int32_t width, int32_t height, const uint16_t* src, uint16_t* dst, int32_t orientation)
{
    if (src == nullptr || dst == nullptr || width <= 0 || height <= 0) {
        DebugTrace("Error! CopyOriented() source %p destination %p size %dx%d", static_cast<const void*>(src),
                   static_cast<void*>(dst), width, height);
        return false;
    }
    OrientInterleavedRGB<uint16_t>(width, height, src, dst, orientation);
    return true;
}

namespace {

// A source column of the resampling window, mirrored at the row ends (-p reads p, width - 1 + c
// reads width - 1 - c); rows shorter than four pixels mirror past the other end, so the
// position is then held inside the row.
int32_t MirrorColumn(int32_t p, int32_t width)
{
    if (p < 0)
        p = -p;
    if (p >= width)
        p = 2 * width - p - 2;
    return std::clamp(p, 0, width - 1);
}

}  // namespace

std::vector<uint16_t> ShearRows(const uint16_t* src, int32_t width, int32_t height, int32_t& newWidth,
                                int32_t maxValue, double shear)
{
    newWidth = 0;
    constexpr int64_t kMaxSide = 1 << 20;
    if (src == nullptr || width <= 0 || height <= 0 || !std::isfinite(shear)) {
        DebugTrace("Error! ShearRows() source %p size %dx%d shear %g", static_cast<const void*>(src), width, height,
                   shear);
        return {};
    }
    const double s = std::fabs(shear);
    const double grow = double(height - 1) * s;
    if (grow >= double(kMaxSide) || int64_t(width) + int64_t(grow) > kMaxSide ||
        (int64_t(width) + int64_t(grow)) * int64_t(height) * 3 > (int64_t(1) << 32)) {
        DebugTrace("Error! ShearRows() %dx%d sheared by %g is too large", width, height, shear);
        return {};
    }
    const int32_t outWidth = width + int32_t(grow);
    std::vector<uint16_t> out(size_t(outWidth) * size_t(height) * 3, 0);
    const double top = double(std::max(maxValue, 0));
    std::vector<int32_t> column(size_t(width) * 8);
    for (int32_t k = 0; k < width; ++k)
        for (int32_t j = 0; j < 8; ++j)
            column[size_t(k) * 8 + size_t(j)] = MirrorColumn(k + j - 3, width);
    for (int32_t i = 0; i < height; ++i) {
        const double d = (shear < 0 ? double(i) : double(height - 1 - i)) * s;
        const int32_t n = int32_t(d);
        double weights[8];
        ComputeLanczos4Weights(weights, d - n);
        const uint16_t* row = src + size_t(i) * size_t(width) * 3;
        uint16_t* target = out.data() + (size_t(i) * size_t(outWidth) + size_t(n)) * 3;
        for (int32_t k = 0; k < width; ++k) {
            const int32_t* taps = &column[size_t(k) * 8];
            for (int32_t c = 0; c < 3; ++c) {
                double v = 0;
                for (int32_t j = 0; j < 8; ++j)
                    v += weights[j] * row[size_t(taps[j]) * 3 + size_t(c)];
                target[size_t(k) * 3 + size_t(c)] = uint16_t(std::clamp(v, 0.0, top));
            }
        }
    }
    newWidth = outWidth;
    return out;
}
