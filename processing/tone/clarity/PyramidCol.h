#pragma once
// CPyramidCol: the low-resolution clarity pyramid of a whole image, prepared once when the
// browser builds the image's low-resolution version and shared (by shared pointer) with the
// render parameters and the browser's caches. Every area that the clarity stage renders takes
// its coarse levels from it, so that the areas of one image agree.

#include "processing/tone/clarity/Clarity.h"

#include <cstdint>

struct CPyramidCol {
    // Destroyed in reverse order: the remapped list first, as the lists were filled last.
    /// The Gaussian pyramid of the normalised, gamma-mapped grey image; entry 0 is that image.
    ImageList gaussian;
    /// Its residual pyramid (residuals + 32768, the top a copy of the coarsest Gaussian image).
    ImageList residuals;
    /// The residual list after the remapping through every discrete detail curve.
    ImageList remapped;
    /// The normalisation maximum (a 16-bit value): GetClarityScale of it gives the scale used.
    int32_t maxValue = 0;
    /// A sub-pixel offset of the grey image against the raw image.
    float offsetX = 0;
    float offsetY = 0;
};

/// The normalisation factor of clarity: min(11468.625 / greyRef, 62258.25 / maximum), so that
/// the grey reference lands at no more than 0.175 and the brightest sample at no more than
/// 0.95 of full scale; at most 64 (a dark image would otherwise ask for gigabytes of tables).
/// A maximum or grey reference of 0 or below drops its term.
double GetClarityScale(int32_t maximum, int32_t greyRef);
/// The level below which all but the brightest `percent` per cent of the samples of a
/// one-channel 16-bit image lie: 65535 when that share is no whole sample. An image of another
/// kind is logged and gives 65535.
uint16_t FindHistogramPercentile(const CGenImage& image, double percent);
