#pragma once
// Colour work on the GPU:
// - ColorCorrectionFilter: a 3 x 3 colour matrix given by its columns (inputColumn1..3):
//   out = r column1 + g column2 + b column3.
// - CustomWhiteFilter: the flat-field division by a custom-white reference image
//   (customWhiteImage) read at the scaled, offset position of each pixel (cwVersion,
//   scaleCwRU60, ofsCwRU60, orientation; stitchPosX and stitchPosY for the stitched form 200).
// - GainMapFilter: each pixel times the gain of its cell of a gain map (inputMap, inputMapInfo,
//   inputMaxDimension, inputLoresBias).

#include "processing/gpu/CIFilter.h"

#include <map>

namespace cimg {

class ColorCorrectionFilter : public Filter {
public:
    ColorCorrectionFilter();
    Image outputImage() override;
    /// Each column declared with its attribute type, a rectangle.
    static std::map<std::string, std::map<std::string, std::string>> customAttributes();

private:
    std::vector<std::shared_ptr<Kernel>> kernels_;
};

class CustomWhiteFilter : public Filter {
public:
    CustomWhiteFilter();
    Image outputImage() override;
    /// The reference (index 1) is read anywhere; the image where asked.
    static Rect regionOf(int index, const Rect& destRect);

private:
    std::vector<std::shared_ptr<Kernel>> kernels_;
};

class GainMapFilter : public Filter {
public:
    GainMapFilter();
    Image outputImage() override;
    /// The extent of the input at the last output request.
    Rect fullExtent() const { return fullExtent_; }

private:
    std::vector<std::shared_ptr<Kernel>> kernels_;
    Rect fullExtent_;
};

}  // namespace cimg
