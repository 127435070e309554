#pragma once
// The 16-bit residual pyramid of a grey image: a Gaussian list G[0] .. G[n] made by repeated
// halving, and a residual list R[0] .. R[n-1] plus the top (a copy of G[n]). R[k] has the size
// of G[k] and holds G[k] minus the doubled G[k+1], clamped to -32768 .. 32767 and stored as
// that difference + 32768. The same doubling serves the residual and the collapse, so an
// unchanged pyramid collapses back to its image exactly where no residual was clamped.

#include "processing/tone/clarity/Clarity.h"

#include <span>
#include <vector>

/// Clears both lists and fills them from source. Halving goes on while the new level is larger
/// than minSize in both sides, larger than 1 x 1, and fewer than maxLevels halvings were made;
/// at least one halving is always made. An invalid source is logged and leaves the lists empty.
void MakePyramidI(const CClarity& clarity, const CGenImage& source, int maxLevels, int minSize, ImageList& gaussian,
                  ImageList& residuals);
/// The same with the source taken over as level 0 instead of copied.
void MakePyramidI(const CClarity& clarity, std::unique_ptr<CGenImage> source, int maxLevels, int minSize,
                  ImageList& gaussian, ImageList& residuals);
/// The Gaussian half of image; residual (made by the caller with the image's size) receives
/// the encoded residual of image against the doubled half. Null (logged) on a size mismatch.
std::unique_ptr<CGenImage> DownscaleResidualI(const CClarity& clarity, const CGenImage& image, CGenImage& residual);
/// The doubled image cut to its top-left width x height. Null (logged) for a target wider
/// than 2W or higher than 2H, or an even-sized target other than exactly 2W x 2H.
std::unique_ptr<CGenImage> UpscaleToSizeI(const CGenImage& image, int width, int height);
/// Collapses the residual levels (finest first, without the top) onto the top image. Null
/// (logged) when a level is not twice the size of the one above it, within one sample.
std::unique_ptr<CGenImage> CollapsePyramidI(std::span<const std::unique_ptr<CGenImage>> levels, const CGenImage& top);
/// Collapses the residual list (top last) down to level stopLevel. A non-empty curve (65536
/// values, clamped to 0 .. 1) maps every intermediate image, the list's own top included,
/// before it is doubled. Null (logged) for an empty list or a curve of another length.
std::unique_ptr<CGenImage> CollapsePyramidCurveI(ImageList& residuals, int stopLevel, const std::vector<float>& curve);
