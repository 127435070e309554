#pragma once
// CMetalInterpolate: the directional demosaic of one mosaic on a pooled GPU device. The mosaic
// goes up unchanged (the white-balance multipliers go to the first pass), a fixed sequence of
// compute passes runs on one queue, and interleaved 16-bit RGB of the clip rectangle lands in
// the caller's destination: written in place when its rows and memory allow it, else copied.
//
// The pass sequence is plain data (MetalInterpolatePasses), so what is encoded can be checked
// without a device. The kernels live in the program's OpenCL C library; textures are bound
// as the kernel's first arguments in table order, the parameter block, when there is one, as
// the argument after them.

#include "core/foundation/Geometry.h"
#include "processing/demosaic_interp/GGDirImage.h"

#include <cstdint>
#include <string>
#include <vector>

/// The textures of a run; the pairs by member (which member a binding takes follows from the
/// pair's use counter, resolved when the table is built).
enum class eMetalInterpTexture : uint8_t { kIn, kT1, kT2, kF1, kF2, kS1, kA0, kA1, kB0, kB1, kOut };

/// One compute pass: kernel name, textures in binding order, parameter block bytes (empty for
/// none) and grid in threads.
struct sMetalInterpPass {
    std::string kernel;
    std::vector<eMetalInterpTexture> textures;
    std::vector<uint8_t> block;
    uint32_t gridWidth = 0;
    uint32_t gridHeight = 0;
};

/// What the passes are built from: mosaic size W x H (W a multiple of 4), dark level, the two
/// threshold floors, multipliers (red, green, blue, shift E), colour-filter strength, clip
/// rectangle (mosaic coordinates) and output factor.
struct sMetalInterpSetup {
    uint32_t width = 0;
    uint32_t height = 0;
    int16_t darkLevel = 0;
    int16_t floor1 = 50;
    int16_t floor2 = 400;
    int32_t multipliers[4] = {4096, 4096, 4096, 12};
    int32_t colorFilter = 0;
    CXRect clip;
    float outputFactor = 1;
};

/// The passes of a run, in order, with the ping-pong pairs resolved to their members.
std::vector<sMetalInterpPass> MetalInterpolatePasses(const sMetalInterpSetup& setup);
/// Texels per row of the output texture: (3 x clip width + 3) / 4.
uint32_t MetalInterpolateOutTexels(const CXRect& clip);
/// Threshold floors for a threshold scale: 50 and 400 for scale 0, else max(32, round(50 /
/// scale)) and round(400 / scale).
void MetalInterpolateFloors(double thresholdScale, int16_t& floor1, int16_t& floor2);

class CMetalInterpolate {
public:
    CMetalInterpolate(int32_t darkLevel, double thresholdScale)
        : fDarkLevel(darkLevel), fThresholdScale(thresholdScale) {}

    /// Interpolates the clip rectangle of the source mosaic into the destination (three
    /// samples per pixel, the clip's top-left at the destination's first sample). Multipliers:
    /// red, green, blue and the shift E. True when the destination holds the result; false
    /// (traced) for a width that is no multiple of 4, no device, a negative colour filter (the
    /// unrefined planes, which the GPU passes do not make) or any error while running: the caller then runs its CPU path.
    bool Interpolate(const CXRect& clip, const int32_t multipliers[4], int32_t colorFilter, double outputFactor,
                     const sGGDirImage& source, const sGGDirImage& destination);

private:
    int32_t fDarkLevel;
    double fThresholdScale;
};
