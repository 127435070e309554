#pragma once
// RecoveryFilter ("VNRecovery"): highlight recovery on the GPU in one kernel pass. From the
// channel gains (neutralGain), the sensor's truncation level, the margins and blend
// differences below it, the exposure tool's version and gains and the recovery amount it
// derives normalised gains, per-channel limits and thresholds, a quadratic highlight curve
// and a few scalars, and hands them to the kernel chosen by kernelNb (0, 1 or 2), or to the
// clipping kernel for a negative amount of exposure tool 1.

#include "processing/gpu/CIFilter.h"

#include <memory>
#include <optional>
#include <vector>

namespace cimg {

/// What the recovery filter derives from its attributes for its kernels.
struct sRecoveryValues {
    int version = 2;       // v, the integer part of exposureToolVersion
    double amount = 1;     // A
    double E = 1, N = 1, K = 1;
    double P = 1;          // the spread of the gains before normalisation
    double R = 1;          // the largest ratio of a normalised gain to the smallest
    double mu = 1;         // the smallest normalised gain
    double G0 = 1, G1 = 1, H = 1;
    double gamma = 0;      // the curve's knee (its slope number)
    int exempt = 0;        // the channel whose threshold is its limit
    Vec4 gains{}, flags{}, limits{}, thresholds{}, inverseGains{}, curve{}, blendLimits{}, blendDiffs{},
        minRatios{};
};

class RecoveryFilter : public Filter {
public:
    RecoveryFilter();
    /// Without inputLocalFactor the input; for values that cannot be derived (see
    /// derivedValues) the input (logged); for a kernelNb other than 0 to 2 or missing kernels
    /// an empty image.
    Image outputImage() override;

    /// The derived values of the current attributes; none (logged) for gains with a
    /// component that is not positive and finite, or values that come out infinite or not a
    /// number (a curve of exposure tool 1 with no gain, sensitivity or exposure, or a knee
    /// at 1).
    std::optional<sRecoveryValues> derivedValues() const;

    /// The sampler of a 2 x 2 image of zeros that stands for a missing local map; made the
    /// first time it is needed and kept by the filter.
    const Sampler& emptySampler();

private:
    std::vector<std::shared_ptr<Kernel>> kernels_;
    std::unique_ptr<Sampler> empty_;
};

}  // namespace cimg
