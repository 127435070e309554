#pragma once
// What the two builds of the keystone warp's row loop share: the buffers and the geometry
// of one warp, and the row loops of the build for processors with AVX2 (KeystoneWarpAvx2.cpp),
// which KeystoneWarp.cpp calls when the processor has them. Both builds compile the same
// KeystoneWarpRows.inc and give the same bits.

#include <cstddef>
#include <cstdint>

namespace KeystoneWarp {

// Three interleaved channels of samples T, rows stride elements apart.
template <typename T>
struct sPlane {
    T* data = nullptr;
    ptrdiff_t stride = 0;
    int64_t width = 0;
    int64_t height = 0;
};

// What every row of one warp shares.
struct sWarpGeometry {
    double m[9];             // the pixel-space inverse, row-major
    double stepX, stepY;     // destination step in keystone pixels
    int64_t dstLeft, dstTop;
    int64_t srcLeft, srcTop;
    // Integer sample positions x0, y0 that have the cubic's neighbours (one before, two
    // after) inside both the image and the source buffer: x0 in [x0Min, x0End).
    double x0Min, x0End, y0Min, y0End;
};


/// The row loops built for AVX2: destination rows [first, end).
void WarpRows16Avx2(const sWarpGeometry& g, const sPlane<const uint16_t>& src, const sPlane<uint16_t>& dst,
                    int64_t first, int64_t end);
void WarpRows8Avx2(const sWarpGeometry& g, const sPlane<const uint8_t>& src, const sPlane<uint8_t>& dst,
                   int64_t first, int64_t end);

}  // namespace KeystoneWarp
