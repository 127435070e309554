#pragma once
// Float Gaussian and Laplacian pyramids of grey images. A level is a single-channel float
// image (a 16-bit grey value v held as v / 65536); level 0 is the finest, each next one the
// previous halved to ceil(W/2) x ceil(H/2). A Laplacian level is its Gaussian level minus the
// next coarser one enlarged to its size; the top is a copy of the top Gaussian level. How a
// level is halved and enlarged is up to PyramidScaling.h ("CLScalingMethod").

#include "processing/tone/clarity/Clarity.h"

#include <memory>
#include <string>
#include <vector>

/// An ordered list of owned float levels, finest first.
using ImagePyramid = std::vector<std::unique_ptr<CGenImage>>;

/// The grey of an interleaved 3-channel 16-bit image, ((R + G + B) * 21845) >> 16; null
/// (logged) for any other image.
std::unique_ptr<CGenImage> MakeGrayImage16(const CGenImage& rgb);
/// Level 0 a copy of image, then halvings until limit + 1 levels or a level smaller than 3 in
/// both sides; at least two levels. Empty (logged) for an invalid image; ends early when a
/// halving fails.
ImagePyramid BuildGaussianPyramid(const CClarity& clarity, const CGenImage& image, int levelLimit);
/// The Laplacian pyramid of a Gaussian one (same level count); empty (logged) when a level
/// cannot be enlarged to the size of the one below it.
ImagePyramid BuildLaplacianPyramid(const CClarity& clarity, const ImagePyramid& gaussian);
/// The level-0 image back from a Laplacian pyramid. With the key "avoidLPLevel" set to n the
/// detail of level n - 1 is left out. Null (logged) for an empty or inconsistent pyramid.
std::unique_ptr<CGenImage> CollapsePyramid(const CClarity& clarity, const ImagePyramid& laplacian);
/// Linear doubling of a level of ceil(W/2) x ceil(H/2) samples to W x H; null (logged) for
/// other sizes.
std::unique_ptr<CGenImage> UpsampleLinear(const CGenImage& image, int width, int height);
/// CollapsePyramid with UpsampleLinear and no left-out level.
std::unique_ptr<CGenImage> CollapsePyramidLinear(const ImagePyramid& laplacian);
/// Both pyramids with 1-2-1 smoothing, even-sample decimation and linear upsampling; both
/// lists are cleared first and end with the same number of levels (empty for a bad image).
void BuildPyramidsBinomial(const CGenImage& image, int levelLimit, ImagePyramid& gaussian, ImagePyramid& laplacian);
/// In-place 1-2-1 smoothing along rows or columns, from the unsmoothed neighbours; a side of a
/// single sample is left as it is.
void SmoothRows121Float(CGenImage& image);
void SmoothColumns121Float(CGenImage& image);
/// Every second sample in both directions, starting with the first.
std::unique_ptr<CGenImage> DecimateEven(const CGenImage& image);
/// Dumps every level as "<prefix><level>" into the dump folder: with raw the float samples
/// as they are, otherwise as 16-bit samples of value x 65536 (absolute first when asked).
void DumpPyramid(const ImagePyramid& pyramid, const std::string& prefix, bool raw, bool absolute);
