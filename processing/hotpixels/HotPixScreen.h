#pragma once
// A quick look ahead of the scan's kernels: sites that the kernels would leave unchanged for
// certain, found for a whole row at once. A site is passed over when its 5 x 5 window holds
// no zero and it lies strictly inside the ratio band of its ring mean (the mean each entry
// kernel takes when the window has no zero): every entry kernel then stops at that band, or
// earlier, without writing. The band is tested in exact integer terms with a margin far above
// the rounding of the kernels' double arithmetic, so the look ahead never passes over a site
// that a kernel would change.

#include <cstdint>

namespace HotPix {

struct sScreenKind {
    bool twin = false;         // trimmed ring means (largest and smallest dropped)
    bool greenRing12 = false;  // green sites take the ring of twelve
};

/// Marks skip[x - x0] = 1 for the sites x0 <= x < x1 of row y (x0 even) that the kernels
/// leave unchanged, 0 for the others. row points at column 0 of row y; stride in pixels; the
/// image holds rows y - 2 .. y + 2 and columns x0 - 2 .. x1 + 1.
void ScreenRow(const uint16_t* row, int64_t stride, int32_t y, int32_t x0, int32_t x1, sScreenKind kind,
               uint8_t* skip);

}  // namespace HotPix
