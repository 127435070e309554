#pragma once
// Noise reduction on the GPU:
// - BayerNoiseFilter: one sigma-filter pass over mosaic data, its strength from the sensor
//   gain (inputGain, 65535 = 1), the black-level noise (blackSd) and the exposure time
//   (exposureTimeMs), with Sdfact passed on.
// - RgbNoiseFilter: a kernel size from the bias and gain (inputBias, inputGain), then three
//   parallel passes and a merge, or five or seventeen row passes, a finishing pass and an
//   optional black-offset pass (blackOfs); the strength from blackSd and the scale of the
//   rendering (input extent / inputPixelWidth). It writes the chosen diameter to kernDiameter.

#include "processing/gpu/CIFilter.h"

namespace cimg {

class BayerNoiseFilter : public Filter {
public:
    BayerNoiseFilter();
    Image outputImage() override;
    /// The requested rectangle grown by 4 on every side.
    static Rect regionOf(int index, const Rect& destRect);
    /// The noise level of a gain, black deviation and exposure time.
    static float NoiseLevel(double gain, double blackSd, double exposureTimeMs);

private:
    std::vector<std::shared_ptr<Kernel>> kernels_;
};

class RgbNoiseFilter : public Filter {
public:
    RgbNoiseFilter();
    /// Each request's recipe keeps the diameter chosen for it.
    Image outputImage() override;
    /// The half size D of the kernel for a bias and gain (2, 4 or 8).
    static int KernelSize(float bias, float gain);

private:
    std::vector<std::shared_ptr<Kernel>> kernels_;
};

}  // namespace cimg
