#pragma once
// An edge-directed clean-up of 16-bit RGB images: for every interior pixel it finds, in a
// 5 x 5 neighbourhood, the direction along which the luminance varies least, re-estimates
// the pixel along that direction (luminance with a sharpening kernel, the two colour
// differences with a smoothing one) and blends the estimate in by an amount that grows with
// the contrast between directions.

#include <cstddef>
#include <cstdint>

struct DirectionalRGBFilterJob {
    int32_t fBorderX = 0;  // columns left out on both sides together (half on each side)
    int32_t fBorderY = 0;  // rows left out at top and bottom together
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    uint16_t* fImage = nullptr;    // R, G, B per pixel, packed rows; filtered in place
    uint16_t* fScratch = nullptr;  // as large as the image; receives its copy
    size_t fBytes = 0;             // bytes of the image
};

/// Copies the image into the scratch buffer and filters the image from that copy. Pixels
/// closer than two to an edge are never filtered (their window would leave the image). A job
/// whose buffers are missing or smaller than its size says is logged and left alone.
void DirectionalRGBFilter(const DirectionalRGBFilterJob& job);
