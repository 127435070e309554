#pragma once
// Geometry and detail filters of the export:
// - LanczosRotateFilter ("VNLanczosRotate"): rotates by inputAngle (radians, counter-
//   clockwise): whole quarter turns exactly, the remainder (at most 45 degrees either way) as
//   three shears, each a one-dimensional resampling with eight Lanczos taps.
// - USMFilter (made by its class name): an unsharp mask on the luminance whose Gaussian
//   follows the rendering's scale (inputRadius at full size, inputZoomFactor or the extent
//   over inputPixelWidth), scaled per tone level by the amount table image (inputAmount) and
//   optionally per pixel by a local map (inputLocalMap, inputLocalValue).

#include "processing/gpu/CIFilter.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace cimg {

class LanczosRotateFilter : public Filter {
public:
    LanczosRotateFilter();
    /// inputImage turned by inputAngle about the origin; the input itself when the angle is
    /// unset or not a number (logged), an empty image without input or kernel.
    Image outputImage() override;
    /// The attribute descriptions of inputAngle (slider range, default, identity, type).
    static std::map<std::string, std::map<std::string, Value>> customAttributes();
    /// The weight table of the eight Lanczos taps (a = 4) for 512 phases, made once per
    /// process and kept.
    static const Sampler& lanczosTable();
    /// The region a shear pass with shear vector (X, Y) needs: for the image the rectangle
    /// mapped by (1, Y, X, 1) and grown by 4 along the shear, for the table (index 1) all of
    /// it.
    static Rect regionOf(int index, const Rect& destRect, Vec2 shear);

    /// The quarter turns (0 to 3) and the remainder in radians of an angle; 0 and 0 for an
    /// angle that is not finite.
    static void SplitAngle(double angle, int& quarter, float& remainder);

private:
    std::vector<std::shared_ptr<Kernel>> kernels_;
};

class USMFilter : public Filter {
public:
    USMFilter();
    /// The sharpened image; the input itself when the effective radius is below 0.1 or not a
    /// number, when the scale cannot be had (logged) or without an amount table; an empty
    /// image without input or kernels.
    Image outputImage() override;

    /// The Gaussian exp(-(x / r)^2) (r 0 counts as 0.1, a negative r gives 1).
    static double distribution(double x, double r);
    /// Up to five normalised weights, centre first, and the tap count (3 to 9, odd): the taps
    /// from -4 to 4 whose weight is above 0.1, or the three around the centre.
    static void CalculateGauss(float radius, float weights[5], int16_t& count);
    /// The amount table image of the line sharpener's 16384 amounts (percent): 64 x 64
    /// texels, entry k (at column k mod 64, row k div 64 from the bottom) holds the amount of
    /// level 4 k divided by 100.
    static Image AmountTableImage(const int32_t amounts[16384]);

private:
    std::vector<std::shared_ptr<Kernel>> kernels_;
};

}  // namespace cimg
