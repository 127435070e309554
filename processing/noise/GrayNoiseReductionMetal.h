#pragma once
// The grey noise reduction on a pooled OpenCL device. CGrayNrGpuCcd and CGrayNrGpuCmos are
// the CPU passes with the GPU's shape: sign shift on, one-dimensional mode and SIMD off,
// kernels 8 x 8 ("KernSizeX", "KernSizeY" replace them), margins kernel X + 4 ("oclGrayCh"
// replaces the 4) and kernel Y + 1. CGrayNrMetalCcd and CGrayNrMetalCmos run the same rule
// as one kernel ("denoiseGrayCCD" or "denoiseGrayCMOS", built per device and kernel size and
// cached as denoiseGrayCCD_8_8 or denoiseGrayCMOS_8_8): the CCD rule without weighted
// luminance, or the CMOS rule with its square-root thresholds, on the thresholds of the
// 12-byte block. When the kernel cannot run, Run takes the CPU pass with the same thresholds.

#include "processing/noise/GrayNoiseReduction.h"

#include <cstdint>

class MetalDevice;

/// The block the kernel reads: little-endian, no padding. CCD: value threshold and pair
/// threshold; CMOS: square-root factor and pair factor.
struct sGrayGpuParams {
    int32_t blackOffset = 0;
    float first = 0;
    float second = 0;
};
static_assert(sizeof(sGrayGpuParams) == 12);

class CGrayNrGpuCcd : public CGrayNoiseReductionCcd {
public:
    CGrayNrGpuCcd(int32_t blackOffset, int32_t* maxValueOut, int32_t noiseFilterBias, double noiseLevel,
                  double digitalGain, double analogGain);
    void SetKernelSizeX(int32_t k) override;
    void SetKernelSizeY(int32_t k) override;
};

class CGrayNrGpuCmos : public CGrayNoiseReductionCmos {
public:
    CGrayNrGpuCmos(int32_t blackOffset, int32_t* maxValueOut, int32_t noiseFilterBias, double noiseLevel,
                   double digitalGain, double analogGain);
    void SetKernelSizeX(int32_t k) override;
    void SetKernelSizeY(int32_t k) override;
};

class CGrayNrMetalCcd : public CGrayNrGpuCcd {
public:
    using CGrayNrGpuCcd::CGrayNrGpuCcd;
    /// False unless the GPU is allowed and present (UseMetalProcessing); then the CPU set-up.
    bool SetupParameters(double extraBias) override;
    /// The kernel on a pooled device; the CPU pass when it cannot run.
    int32_t Run(uint16_t* srcData, const CXRect& srcRect, int32_t srcStride, uint16_t* dstData,
                const CXRect& dstRect, int32_t dstStride) override;
    sGrayGpuParams GetParams() const;
};

class CGrayNrMetalCmos : public CGrayNrGpuCmos {
public:
    using CGrayNrGpuCmos::CGrayNrGpuCmos;
    bool SetupParameters(double extraBias) override;
    int32_t Run(uint16_t* srcData, const CXRect& srcRect, int32_t srcStride, uint16_t* dstData,
                const CXRect& dstRect, int32_t dstStride) override;
    sGrayGpuParams GetParams() const;
};

/// Makes the grey kernels known to the devices' library (once per process).
void RegisterGrayNrGpu();

/// Runs the grey kernel on the device over width x height samples (rows srcStride apart) and
/// copies the crop (x, y, width, height in samples) into dst (rows dstStride apart). True
/// only when dst holds the result.
bool denoiseGray(MetalDevice& device, const uint16_t* src, size_t srcStride, uint16_t* dst, size_t dstStride,
                 uint32_t width, uint32_t height, const double crop[4], bool useCmos, const sGrayGpuParams& params,
                 int32_t kernelSizeX, int32_t kernelSizeY);
/// The same on the free device with the best benchmark, held for this call only.
bool denoiseGray(const uint16_t* src, size_t srcStride, uint16_t* dst, size_t dstStride, uint32_t width,
                 uint32_t height, const double crop[4], bool useCmos, const sGrayGpuParams& params,
                 int32_t kernelSizeX, int32_t kernelSizeY);

/// Fills the noise layer's GPU maker slot with the Bayer, hot-pixel and grey GPU passes.
void RegisterNoiseGpuPasses();
