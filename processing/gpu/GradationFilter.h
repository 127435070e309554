#pragma once
// GradationFilter applies an image correction's tone tables on the GPU: an optional film
// curve first, then the gradation tables with the contrast and user curves as ratios to the
// graded level (the contrast curve keeping the hue when inputUseLumaContrast is 1.0, the user
// curve always), the arithmetic of the CPU gradation stage on floats.
//
// Attributes: inputImage, inputFilmCurve, inputGradation, inputContrastCurve, inputUserCurve
// (curve table images) and inputUseLumaContrast (number).

#include "processing/gpu/CIFilter.h"

#include <cstdint>

class CImageCorrection;

namespace cimg {

class GradationFilter : public Filter {
public:
    GradationFilter();

    /// Recomputes the correction's tables and sets them, the contrast form and the film curve
    /// (given to the film-curve filter too, which loses its gradation). filmCurve holds 65536
    /// entries or is null. True in every case.
    static bool updateGradationFilter(GradationFilter& filter, CImageCorrection& correction,
                                      const uint16_t* filmCurve, GradationFilter* filmCurveFilter);
    /// A nearest-neighbour sampler of a table image.
    static Sampler gradationSampler(const Image& image);

    /// Table images: 16384 entries as 512 x 32 float RGBA texels, entry k at column k mod 512,
    /// row k div 512 from the bottom, alpha 1. From three channel tables of 14-bit values
    /// (empty image when one is null).
    static Image CurveTableImage(const uint16_t* const tables[3]);
    /// From a 65536-entry 16-bit table, every fourth entry, grey.
    static Image FilmCurveTableImage(const uint16_t* table);
    static constexpr uint32_t kTableWidth = 512;
    static constexpr uint32_t kTableHeight = 32;

    /// The class's kernels (the film-curve and the tables kernel), loaded when needed; empty
    /// without its kernel list. Kernel 0 maps each colour through one table image.
    static std::vector<std::shared_ptr<Kernel>> classKernels();

    /// inputImage itself without tables; no image without kernels.
    Image outputImage() override;

private:
    std::vector<std::shared_ptr<Kernel>> kernels_;
};

}  // namespace cimg
