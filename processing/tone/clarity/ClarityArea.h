#pragma once
// The two image operations of clarity on an image area (CClarity::LaplacianFilterI): the
// bilinear resampling of grey images and the return of a new grey level to RGB pixels.

#include "core/image/GenImage.h"

#include <memory>

/// A new one-channel 16-bit image of width x height: output (x, y) samples the source at
/// (x / width x source width, y / height x source height), bilinear between the sample there
/// and the next one (the last column and row repeat), truncated. Null (logged) for an image
/// that is not a valid one-channel 16-bit image or a size outside 1 ... 65535.
std::unique_ptr<CGenImage> ResizeBilinearI(const CGenImage& image, int width, int height);
/// Gives every pixel of the interleaved 16-bit RGB image the grey level of the matching pixel
/// of `gray`: each channel is scaled by gray / m (m the channel mean), at most 65535; a black
/// pixel takes the grey level in all three channels. False (logged, nothing changed) when the
/// images do not match.
bool ApplyGrayI(CGenImage& rgb, const CGenImage& gray);
