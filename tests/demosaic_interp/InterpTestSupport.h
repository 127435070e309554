#pragma once
// Helpers of the interpolator tests: mosaics of the known-truth scene and the dispatcher run
// over a whole mosaic into a packed RGB image.

#include "processing/demosaic_interp/GGDirInterpolator.h"

#include "demosaic_dcb/DcbScene.h"

#include <cstdint>
#include <vector>

namespace interptest {

struct sRun {
    CVector3 gains{1, 1, 1};
    int16_t colorFilter = 0;
    int32_t darkLevel = 0;
    double scale = 1;
    double thresholdScale = 0;
    CTaskQueues* progress = nullptr;
    bool useGpu = false;
};

/// The dispatcher over the output rectangle of a packed mosaic (origin (0, 0)) into a packed
/// RGB image of the rectangle's size.
inline ResultCode Run(std::vector<uint16_t>& mosaic, int32_t width, int32_t height, const CXRect& out,
                      std::vector<uint16_t>& rgb, const sRun& r = {})
{
    sGGDirImage src;
    src.data = mosaic.data();
    src.width = width;
    src.height = height;
    src.samples = 1;
    src.rowBytes = width * 2;
    const int32_t w = out.right - out.left, h = out.bottom - out.top;
    rgb.assign(size_t(w) * size_t(h) * 3, 0);
    sGGDirImage dst;
    dst.data = rgb.data();
    dst.width = w;
    dst.height = h;
    dst.samples = 3;
    dst.rowBytes = w * 6;
    return GGDirInterpolator(CXPoint(0, 0), out, r.gains, r.colorFilter, r.progress, r.darkLevel, r.scale, 1.0,
                             r.thresholdScale, 0, src, dst, r.useGpu);
}

/// The sites of a w x h tile, inside the interpolator's margin, whose luminance or chroma differ
/// between two runs of a gradient interpolator over planes of stride W.
template <class Interpolator>
int32_t InteriorDifferences(Interpolator& a, Interpolator& b, int32_t W, int32_t w, int32_t h)
{
    const int32_t m = a.GetMargin();
    int32_t differ = 0;
    for (int32_t y = m; y < h - m; ++y)
        for (int32_t x = m; x < w - m; ++x) {
            const size_t i = size_t(y) * size_t(W) + size_t(x);
            differ += a.GetLuminance()[i] != b.GetLuminance()[i] || a.GetChromaRed()[i] != b.GetChromaRed()[i] ||
                      a.GetChromaBlue()[i] != b.GetChromaBlue()[i];
        }
    return differ;
}

}  // namespace interptest
