#pragma once
// CMultiShot: the services of the multi-shot merge that other layers use on raw data of
// multi-shot captures. Here: one shot of a multi-component buffer as a plain Bayer plane,
// which the raw file's uncorrected preview reduces like a single shot.

#include <cstdint>

class CMultiShot {
public:
    /// A Bayer plane of width x height samples from a buffer of `rawComponents` samples per
    /// pixel: 1 gives the buffer itself; 3 a phase-0 mosaic moved by (xOfs, yOfs) (newBuffer
    /// is set); 4 or 6 component `shot` of every pixel, read from (x + xOfs, y + yOfs) with the
    /// edge column and row repeated past the plane (newBuffer is left as the caller set it).
    /// Null for other counts, a shot outside the components or a size that cannot be held.
    /// A result other than the buffer is the caller's, to free with delete[].
    static uint16_t* ExtractBayerImage(uint16_t* buffer, int32_t width, int32_t height, int32_t rawComponents,
                                       int32_t xOfs, int32_t yOfs, int32_t shot, bool* newBuffer);
};

/// Registers the extraction as the raw file layer's Bayer extractor of multi-shot buffers.
void RegisterMultiShotServices();
