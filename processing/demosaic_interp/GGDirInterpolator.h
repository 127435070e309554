#pragma once
// GGDirInterpolator: the entry through which a 16-bit Bayer mosaic (red on even columns of
// even rows) becomes interleaved 16-bit RGB with a directional interpolator. The mosaic is cut
// into overlapping tiles; each tile is white-balanced in fixed point while it is copied into a
// work buffer, interpolated by one CPU interpolator object, and the part of it that lies in the
// output rectangle is converted from luminance and colour differences to RGB. The half-size
// interpolator takes the white-balanced rows as its cells need them instead (no work buffer);
// without colour filter (and with vector code allowed) it streams its cleaned rows from a few
// of them, converted at half size and written doubled.
//
// The function keeps its state in the call, so several calls may run at once on different
// threads; it starts no threads of its own (callers cut large images into tiles and run them
// side by side). Each thread keeps the scalar interpolator of its last call for the next one
// with the same tile size and settings, cleared to the state of a new object.

#include "core/foundation/Geometry.h"
#include "core/foundation/ResultCode.h"
#include "core/foundation/Vector.h"
#include "processing/demosaic_interp/BaseInterpolate.h"
#include "processing/demosaic_interp/GGDirImage.h"

#include <cstdint>
#include <memory>

class CTaskQueues;

/// The fixed-point white balance of the tile copy: three multipliers with shift E.
struct sGGDirGains {
    int64_t red = 0;
    int64_t green = 0;
    int64_t blue = 0;
    int32_t shift = 12;
    /// Factor applied to the luminance after interpolation (scale x headroom, at most 1).
    double outputFactor = 1;
};
/// E = 12 less one for each of gmax > 15.9, 31.9, 63.9, 127.9, with gmax the largest gain
/// times the factor D that reaches the mosaic (scale, or scale / (scale x headroom) when that
/// product is below 1); each multiplier is gain x D x 2^E, truncated.
sGGDirGains GGDirFixedGains(const CVector3& gains, double scale, double headroom);

/// The tile copy of one row: each sample times the multiplier of its colour (red at even
/// columns of even rows, blue at odd columns of odd rows), shifted right by E and clamped to
/// 1..65535.
void GGDirGainRow(const uint16_t* source, uint16_t* destination, int32_t width, bool redRow,
                  const sGGDirGains& gains);

/// The luminance and colour-difference planes of width samples (scaled by factor k) into
/// interleaved RGB.
void GGDirConvertRow(const uint16_t* luminance, const int16_t* chromaRed, const int16_t* chromaBlue, uint16_t* rgb,
                     int32_t width, double outputFactor);

/// The CPU interpolator of a call for tiles of the given size: the half-size interpolator for
/// a quality figure that is not 0 and below 51 when the debug key "AllowLowQuality" is set;
/// else the vector gradient interpolator while SIMD is enabled, "nosimd" is not set and the
/// processor has SSE4.1; else the scalar gradient interpolator.
std::unique_ptr<CBaseInterpolate> GGDirMakeInterpolator(int32_t tileWidth, int32_t tileHeight, int32_t darkLevel,
                                                        double thresholdScale, double quality);

/// Interpolates the output rectangle (image coordinates) of the source mosaic, whose first
/// sample lies at sourceOrigin, into the destination (three samples per pixel). With useGpu,
/// a GPU device in the pool and the rectangle inside the source, the GPU interpolator runs
/// first; when it declines or fails the CPU path runs as if it had not been tried. Returns kVarOK,
/// kVarCancel when the progress object cancelled (the tiles done so far stay written),
/// kErrorOutOfMemory when the interpolator could not allocate its planes, and
/// kErrorNULLPointer, with nothing written, for a destination without data, not of three
/// samples per pixel or smaller than the output rectangle, and for a source without data, of
/// odd width or height or not of one sample per pixel.
ResultCode GGDirInterpolator(CXPoint sourceOrigin, const CXRect& outputRect, const CVector3& gains,
                             int16_t colorFilter, CTaskQueues* progress, int32_t darkLevel, double scale,
                             double headroom, double thresholdScale, double quality, const sGGDirImage& source,
                             const sGGDirImage& destination, bool useGpu);
