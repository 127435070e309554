#pragma once
// The geometry of 8-bit RGB previews (three bytes a pixel, rows without padding) that the
// preview files and the save-from-raw server share: mirroring, rotation by any angle as a
// quarter turn and three shears, and the relative crop. Angles are in degrees.

#include "core/foundation/Geometry.h"

#include <cstdint>
#include <vector>

/// Mirrors every row in place (rows narrower than 2 pixels stay as they are).
void MirrorRGB(uint8_t* buffer, int32_t width, int32_t height);

/// A new buffer of the preview turned by angle: the quarter turn nearest the angle, then the
/// residual (|r| <= 45 degrees) as three shears of a border-padded copy, cut to the rotated
/// image's bounding box. outWidth x outHeight is the size returned; an empty buffer (sizes 0)
/// for a null or empty preview or a size that cannot be held. The debug key "debugRotation"
/// stops after its stage: 1 the quarter turn, 2 the padding, 3 to 5 a shear each.
std::vector<uint8_t> RotateRGB(const uint8_t* buffer, int32_t width, int32_t height, int32_t& outWidth,
                               int32_t& outHeight, double angle);

/// Cuts the preview in place to a relative rectangle (left, top, right, bottom in 0..1): rows
/// and columns from left x width and top x height to right x width and bottom x height, both
/// ends included and held inside the image. A rectangle that covers the whole width and
/// height changes nothing. outWidth x outHeight is the size left at the start of the buffer.
void CropRGB(uint8_t* buffer, int32_t width, int32_t height, const CTemplateRect<double>& rect, int32_t& outWidth,
             int32_t& outHeight);
