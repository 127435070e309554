#pragma once
// What the record, brush and mask files of the adjustment layers share: the tile grid of a
// layer's painted mask and safe number conversions for values read from archives.

#include "core/records/AdjustmentLayer.h"

#include <cmath>
#include <cstdint>
#include <limits>

struct CAdjustmentLayer::sMaskGrid {
    int64_t mw = 0;      // painted mask width: list width / tile factor
    int64_t mh = 0;      // painted mask height
    int64_t across = 0;  // tiles per row
    int64_t down = 0;    // tile rows
    uint64_t Count() const { return uint64_t(across) * uint64_t(down); }
};

namespace AdjustmentLayerDetail {

/// Painting makes at most this many tile entries (a painted mask of 65536 x 65536 pixels);
/// larger grids, which only a damaged archive gives, are not painted.
constexpr uint64_t kMaxPaintedTiles = 65536;

/// The value as an integer within lo .. hi; NaN gives lo.
inline int64_t ClampToInt(double v, int64_t lo, int64_t hi)
{
    if (!(v >= double(lo)))
        return lo;
    if (v >= double(hi))
        return hi;
    return int64_t(v);
}

/// The feather of a shape or dab, taken within 0 .. 1.
inline double ClampFeather(double f)
{
    return f < 0 ? 0 : (f > 1 ? 1 : f);
}

}  // namespace AdjustmentLayerDetail
