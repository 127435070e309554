/*
 * Passes the pixels to the matching base constructor and keeps the seam in the new image's own
 * coordinates, which a copy takes over unchanged.
 */
#include "processing/seams/SplitImage.h"

// With the seam at column 2000 and a window starting at column 1968, fSplitX becomes 32.
CSplitImage::CSplitImage(int32_t left, int32_t width, int32_t top, int32_t height, int32_t seamX, int32_t seamY,
                         const CMosaicImage& source)
    : CCropMosaicImage(left, width, top, height, source), fSplitX(seamX - left), fSplitY(seamY - top)
{
}

CSplitImage::CSplitImage(int32_t x, int32_t y, int32_t seamX, int32_t seamY, const CMosaicImage& source,
                         int32_t initialAction)
    : CCropMosaicImage(x, y, source, initialAction), fSplitX(seamX - x), fSplitY(seamY - y)
{
}

CSplitImage::CSplitImage(const CSplitImage& source, int32_t initialAction, void* buffer, uint8_t fill)
    : CCropMosaicImage(source, initialAction, buffer, fill), fSplitX(source.fSplitX), fSplitY(source.fSplitY)
{
}

CSplitImage::~CSplitImage() = default;
