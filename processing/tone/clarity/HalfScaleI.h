#pragma once
// Halving and doubling of single-channel 16-bit images, the steps of every level of the
// integer clarity pyramids. All arithmetic is integer with 32-bit sums and shifts (halving
// weights in 1/65536, doubling weights in 1/32768), apart from the 0.15/0.7/0.15 smoothing.
//
// Halving yields ceil(W/2) x ceil(H/2), doubling 2W x 2H. An image that is not a valid
// single-channel 16-bit image is logged and gives null (or leaves the destination alone).

#include "core/image/GenImage.h"

#include <cstdint>
#include <functional>
#include <memory>

class CClarity;

/// Halves by the parity of the sides: both even the 4-tap Gaussian, both odd DownscaleOddI,
/// odd width DownscaleOddWidthI, odd height DownscaleOddHeightI.
std::unique_ptr<CGenImage> DownscaleI(const CClarity& clarity, const CGenImage& source);
/// The 4-tap Gaussian halving of any size (odd sides repeat their last column or row). The
/// built-in weights 12801 and 19966 sum to 65534, so a constant loses a little; with the key
/// "clGaussian" they come from the clarity object's fGaussian.
std::unique_ptr<CGenImage> DownscaleGaussI(const CClarity& clarity, const CGenImage& source);
/// Both sides odd: 1-2-1 smoothing, then every second sample.
std::unique_ptr<CGenImage> DownscaleOddI(const CGenImage& source);
/// Odd width, even height: columns picked, rows averaged in pairs.
std::unique_ptr<CGenImage> DownscaleOddWidthI(const CGenImage& source);
/// Even width, odd height: rows picked, columns averaged in pairs.
std::unique_ptr<CGenImage> DownscaleOddHeightI(const CGenImage& source);

/// Doubles into dst (2W x 2H, made by the caller): Gaussian by default, bilinear when the key
/// "UpscaleMethod" is set to anything but 0 (after 1-2-1 smoothing for 1, 0.15/0.7/0.15 for 2).
/// A destination of another size is logged and left alone.
void UpscaleEE(const CGenImage& source, CGenImage& dst);
/// Receives row y of a doubled image (2W samples), valid only during the call.
using DoubledRowSink = std::function<void(int32_t y, const uint16_t* row)>;
/// UpscaleEE's doubling, its first `rows` rows handed to the sink in order instead of kept: the
/// residual and collapse passes combine each row while it is in cache. False (logged) when no
/// row could be made.
bool UpscaleEERows(const CGenImage& source, int32_t rows, const DoubledRowSink& sink);
/// The Gaussian doubling (weights 11030, 17203, 4535 in 1/32768, or from the key "clUpGauss");
/// results above 65535 clamp there.
void UpscaleGauss2x(const CGenImage& source, CGenImage& dst);

/// In-place smoothing along rows or columns, each sample from its neighbours' values before
/// the pass. The 1-2-1 passes do nothing unless the side is above 10 samples; the
/// 0.15/0.7/0.15 passes leave a side of one sample alone.
void SmoothRows121(CGenImage& image);
void SmoothColumns121(CGenImage& image);
void SmoothRows15(CGenImage& image);
void SmoothColumns15(CGenImage& image);

/// True for a valid single-channel 16-bit image (logged under `caller` otherwise).
bool IsGrayImage16(const CGenImage& image, const char* caller);
