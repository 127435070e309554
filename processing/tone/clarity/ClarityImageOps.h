#pragma once
// Small operations on float images that the clarity code shares: a grey image of an RGB
// image, the colour ratios of an RGB image to its grey image and their reapplication to a new
// grey image, and the discrete grey levels the local Laplacian filters remap around.
//
// RGB and ratio images have three interleaved float channels, grey images one, all of one
// size.

#include "core/image/GenImage.h"

#include <memory>
#include <vector>

/// The grey image of a float RGB image: method 0 the weighted sum 0.29894 R + 0.58704 G +
/// 0.11402 B, method 1 the mean, method 2 the CIE L* (0 ... 100) of the pixel taken as gamma
/// 2.2 encoded RGB of the program's wide RGB space, against D50. Null (logged) for another
/// method or an image that is not a 3-channel float image.
std::unique_ptr<CGenImage> ToGrayscale(const CGenImage& rgb, int method);
/// Per pixel (R / y, G / y, B / y) for the grey value y, (0, 0, 0) where y is 0. Null (logged)
/// when the images do not match.
std::unique_ptr<CGenImage> ColorRatio(const CGenImage& rgb, const CGenImage& gray);
/// Multiplies every channel of the ratio image by the pixel's grey value, clamped to
/// 0 ... 65535. False (logged, nothing changed) when the images do not match.
bool ApplyColorRatio(CGenImage& ratio, const CGenImage& gray);
/// j / (n - 1) for j = 0 ... n - 1: n levels from 0 to 1. A single level is 0; none for n
/// below 1.
std::vector<float> DiscreteLevels(int n);
