#pragma once
// Four small GPU filters of the export and the display:
// - GrayscaleFilter: grey = r f0 + g f1 + b f2 in all three channels (inputGrayFactor).
// - SelectiveColorFilter: hue, saturation and lightness through a table image by hue
//   (inputHSLGradation), with vibrancy (inputVibrancy), a saturation factor
//   (inputSaturationFactor) and an optional local saturation map (inputLocalSatMap,
//   inputLocalSaturation).
// - WarningFilter: pixels whose largest channel lies below inputLowLevel take inputLowColor,
//   above inputHighLevel inputHighColor.
// - AlphaFilter: every pixel opaque, its colour values kept.

#include "processing/gpu/CIFilter.h"

namespace cimg {

class GrayscaleFilter : public Filter {
public:
    GrayscaleFilter();
    Image outputImage() override;

private:
    std::vector<std::shared_ptr<Kernel>> kernels_;
};

class SelectiveColorFilter : public Filter {
public:
    SelectiveColorFilter();
    Image outputImage() override;

private:
    std::vector<std::shared_ptr<Kernel>> kernels_;
};

class WarningFilter : public Filter {
public:
    WarningFilter();
    Image outputImage() override;

private:
    std::vector<std::shared_ptr<Kernel>> kernels_;
};

class AlphaFilter : public Filter {
public:
    AlphaFilter();
    Image outputImage() override;
    /// The kernel's source text, held by the program.
    static const char* const kKernelText;

private:
    std::shared_ptr<Kernel> kernel_;
};

}  // namespace cimg
