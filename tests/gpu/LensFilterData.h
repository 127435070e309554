#pragma once
// The data of the GPU lens filter, filled from the CPU lens models: the radial table of a
// CCorrectChromaticAberration (its warp factors, or its displacements and fall-off) and the
// node map of a tilt/shift lens grid, in the layouts LensFilter documents.

#include "processing/gpu/CIImage.h"
#include "processing/gpu/LensFilter.h"
#include "processing/lens/ChromaticAberration.h"
#include "processing/lens/LensCorrection.h"

#include <cmath>
#include <functional>
#include <vector>

namespace lensgpu {

/// A radial table from its entries (x, y, z, w of entry k): 64 x 64 texels, the bottom row
/// first, so that the floats are also the data image's bitmap (top row first).
inline std::vector<float> RadialTable(const std::function<cimg::Vec4(int k)>& entry)
{
    std::vector<float> table(4096 * 4);
    for (int k = 0; k < 4096; ++k) {
        const cimg::Vec4 v = entry(k);
        for (size_t c = 0; c < 4; ++c)
            table[c + 4 * size_t(k % 64) + 256 * size_t(63 - k / 64)] = v[c];
    }
    return table;
}

/// The data image of a table or node map of width x height texels.
inline cimg::Image DataImage(const std::vector<float>& floats, uint32_t width, uint32_t height)
{
    return cimg::Image::FromBitmap(floats.data(), size_t(width) * 16, width, height, cimg::ePixelFormat::kRGBAf,
                                   nullptr);
}

/// The radial table of an engine whose warp tables are built: entry k holds the red, green
/// and blue factors of its k-th radius; the table steps per pixel of radius come out in
/// pixelSize (4096 over the half diagonal).
inline std::vector<float> WarpTable(const CCorrectChromaticAberration& engine, float& pixelSize)
{
    const CTemplatePoint<double> c = engine.GetCentre();
    pixelSize = float(4096 / std::hypot(c.x, c.y));
    return RadialTable([&](int k) {
        return cimg::Vec4{float(engine.GetWarpTable(0)[size_t(k)]), float(engine.GetWarpTable(1)[size_t(k)]),
                          float(engine.GetWarpTable(2)[size_t(k)]), 0.0f};
    });
}

/// The radial table of an engine of the built-in model: entry k (at k / pixelSize pixels from
/// the centre) holds the red and blue displacements relative to green, green's own and the
/// fall-off gain - 1, all outwards in pixels.
inline std::vector<float> DisplacementTable(const CCorrectChromaticAberration& engine, float pixelSize)
{
    auto displacement = [&](int plane, double r) {
        double divisor = 0, unit = 0;
        const std::array<double, 5> K = engine.SelectChannelCoefficients(plane, divisor, unit);
        return -r * (K[0] + r * (K[1] + r * (K[2] + r * (K[3] + r * K[4]))));
    };
    return RadialTable([&](int k) {
        const double r = k / double(pixelSize);
        const double green = displacement(1, r);
        const double mm = r * engine.GetPixelPitch() / 1000;
        return cimg::Vec4{float(displacement(0, r) - green), float(green), float(displacement(2, r) - green),
                          float(engine.GetIllumination(int(100 * mm)) - 1)};
    });
}

/// The node map of a lens grid: columns x rows nodes from the grid's node (border, border),
/// row 0 at the top, displacements scaled from sensor pixels to the image's by unit: x, y
/// distortion, z gain - 1. With chromatic set, the red and blue displacements instead.
inline std::vector<float> NodeMap(const sLensGrid& grid, int columns, int rows, double unit, bool chromatic)
{
    std::vector<float> map(size_t(columns) * size_t(rows) * 4, 0.0f);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            const sLensGridNode& n = grid.At(std::min(c + grid.border, grid.columns - 1),
                                             std::min(r + grid.border, grid.rows - 1));
            float* out = &map[(size_t(r) * size_t(columns) + size_t(c)) * 4];
            if (chromatic) {
                out[0] = float(n.redDx * unit);
                out[1] = float(n.redDy * unit);
                out[2] = float(n.blueDx * unit);
                out[3] = float(n.blueDy * unit);
            } else {
                out[0] = float(n.distortionDx * unit);
                out[1] = float(n.distortionDy * unit);
                out[2] = n.gainMinus1;
            }
        }
    return map;
}

}  // namespace lensgpu
