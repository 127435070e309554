#pragma once
// CSplitImage: a raw mosaic, or a window of one, that knows where the seams of a split
// sensor lie in its own coordinates (the absolute seam position minus its origin).

#include "core/image/RGBImage.h"

#include <cstdint>

class CSplitImage : public CCropMosaicImage {
public:
    /// A copy of the window (left, top, width, height) of the source; the seam at
    /// (seamX, seamY) is stored relative to (left, top). The caller checks that the window
    /// lies inside the source: parts outside it would repeat the source's edges.
    CSplitImage(int32_t left, int32_t width, int32_t top, int32_t height, int32_t seamX, int32_t seamY,
                const CMosaicImage& source);
    /// The whole source at origin (x, y), its buffer wrapped (kWrap) or copied (kCopy); the
    /// seam relative to the origin.
    CSplitImage(int32_t x, int32_t y, int32_t seamX, int32_t seamY, const CMosaicImage& source,
                int32_t initialAction);
    /// Shaped like the source, at its position and with its seam.
    CSplitImage(const CSplitImage& source, int32_t initialAction, void* buffer = nullptr, uint8_t fill = 0);
    ~CSplitImage() override;

    int32_t fSplitX = 0;
    int32_t fSplitY = 0;
};
