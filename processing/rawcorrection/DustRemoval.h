#pragma once
// Dust removal from 16-bit images: by estimating each spot over its window (CDust::RemoveDust,
// in DustGain.h) or by applying the gain maps stored in the spots (ApplyDustGainMaps), which
// follows the image's orientation and the render's scale.
//
// Debug key: "debDustPrev" paints a stored map's deviation from 1 into the first channel
// instead of applying it.

#include "core/foundation/Geometry.h"
#include "core/foundation/Matrix3x3.h"
#include "core/image/GenImage.h"
#include "processing/rawcorrection/DustPoint.h"

#include <cstdint>
#include <memory>
#include <vector>

/// One spot of a removal: its window in the image, a copy of the spot and its window's gain
/// (float, 3 channels; channel 1 is the gain; made by EstimateWindowGains when it is null),
/// estimated once the workers ran.
struct sDustWindow {
    CXRect window;
    CDustPoint spot;
    std::unique_ptr<CGenImage> gain;
    bool estimated = false;
};

/// Estimates windows [first, end) over image (16-bit, 1 or 3 channels); a window with no
/// pixel in the image is logged ("Invalid dustpoint at %fx%f") and stays unestimated.
void EstimateWindowGains(std::vector<sDustWindow>& windows, size_t first, size_t end, const CGenImage& image,
                         const CMatrix3x3& matrix);
/// Multiplies the target's pixels inside the window by the window's gain, each sample
/// limited to 65535.
void ApplyWindowGain(const CXRect& window, const CGenImage& gain, CGenImage& target);

/// Where a rendered buffer lies: the rectangle (left, top, left + width, top + height) of an
/// image of imageWidth x imageHeight pixels that shows the full fullWidth x fullHeight image
/// (unrotated, as the spots are marked) reduced by a whole factor. The factor is
/// max(1, int(full / image + 0.5)) per axis; an image size of 0 or less counts as the full one.
struct sDustBufferFrame {
    int32_t width = 0;
    int32_t height = 0;
    int32_t left = 0;
    int32_t top = 0;
    int32_t fullWidth = 0;
    int32_t fullHeight = 0;
    int32_t orientation = 0;
    int32_t sensorType = 0;
    int32_t imageWidth = 0;
    int32_t imageHeight = 0;
    /// Samples from one row of the buffer to the next; 0 for packed rows (3 * width).
    size_t samplesPerRow = 0;
};

/// Applies every spot's stored gain map to buffer (3 samples per pixel) in list
/// order. A spot without a map of the size its radius makes is logged ("Dustpoint without
/// gain map: %d of %d") and skipped. 0.
int32_t ApplyDustGainMaps(const tDustPoints& spots, uint16_t* buffer, const sDustBufferFrame& frame);
/// One spot of ApplyDustGainMaps; false when it has no usable map.
bool ApplyDustGainMap(const CDustPoint& spot, uint16_t* buffer, const sDustBufferFrame& frame);
