#pragma once
// ColorCorrectionAllFilter chains the colour and tone correction of a raw rendering: local
// exposure around the gradation table, exposure with highlight roll-off, local exposure, local
// colour temperature and tint through the temperature table, then the colour matrices, the
// colour map and the desaturation. Output only for inputMode 0.

#include "processing/gpu/CIFilter.h"

namespace cimg {

class ColorCorrectionAllFilter : public Filter {
public:
    ColorCorrectionAllFilter();
    Image outputImage() override;
    /// The temperature table: size texels of four floats, copied; the first table stays.
    void buildTempTable(const float* texels, size_t size);
    bool hasTempTable() const { return !tempTable_.isEmpty(); }

private:
    std::vector<std::shared_ptr<Kernel>> kernels_;
    std::vector<std::shared_ptr<Kernel>> tableKernels_;
    Image tempTable_;
};

}  // namespace cimg
