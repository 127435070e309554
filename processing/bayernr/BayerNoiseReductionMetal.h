#pragma once
// The GPU Bayer noise reduction: one filter pass per Run on a pooled OpenCL device, either the
// first pass with its four integer thresholds (kernel "denoiseCCD") or the square-root pass
// with one relative luma threshold (kernel "denoise"), each after a pre-pass that works out
// every sample's measures once into a scratch buffer of the device (20 bytes a sample for
// the first pass, 28 for the square-root pass). The kernels compute per sample what the CPU
// object's scalar passes compute, so their results match bit for bit. When Run fails the
// noise layer runs its CPU object instead.

#include "core/foundation/Geometry.h"

#include <cstdint>

class MetalDevice;

/// The 20-byte block the kernels read: little-endian, no padding. A negative channelThr
/// selects the square-root kernel.
struct sBnrGpuParams {
    int32_t blackOffset = 0;
    float lumaThr = 0;
    float channelThr = 0;
    float patternThr = 0;
    float patternThr2 = 0;
};
static_assert(sizeof(sBnrGpuParams) == 20);

class CBnrGpu {
public:
    CBnrGpu(int32_t nfBias, int32_t blackOffset, bool largeKernelFix, double digitalGain, double analogGain,
            double noiseLevel);
    virtual bool IsAvailable() = 0;
    /// Filters the srcRect samples at src (rows srcStride apart) into the dstRect part, which
    /// lies inside srcRect, at dst (rows dstStride apart). 1 when dst holds the result, 0 on
    /// any failure (dst untouched).
    virtual int32_t Run(const uint16_t* src, const CXRect& srcRect, int32_t srcStride, uint16_t* dst,
                        const CXRect& dstRect, int32_t dstStride) = 0;
    /// Records the working size from a width in vectors and a height; true.
    virtual bool SetImageSize(int32_t widthInVectors, int32_t height);
    virtual ~CBnrGpu() = default;
    /// The source rectangle a destination needs: grown by the margins, on the reference's
    /// Bayer phase, padded to whole vectors.
    virtual CXRect GetSourceRect(const CXRect& dstRect, const CXRect& reference);

    bool Init1P(double biasScale);
    bool Init2PSqrt(double isoBias);
    /// The kernel size ("KernSize" replaces it when set) and the margins derived from it.
    void SetKernelSize(int32_t n);
    int32_t GetMarginX() const { return int32_t(fMarginX); }
    int32_t GetMarginY() const { return int32_t(fMarginY); }
    /// Widens rect to a multiple of fVectorWidth samples; returns a copy of it.
    CXRect AddRightPadding(CXRect& rect);
    /// The block of the current mode.
    sBnrGpuParams GetParams() const;

    double fDigitalGain = 1;
    double fAnalogGain = 1;
    int32_t fNfBias = 0;
    uint64_t fKernSize = 16;
    int64_t fMarginX = 20;
    int64_t fMarginY = 20;
    int32_t fInnerWidth = 0;
    int32_t fInnerHeight = 0;
    int32_t fVectorWidth = 4;
    double fNoiseLevel = 0;
    int32_t fBlackOffset = 0;
    int32_t fLogLevel = 0;
    double fLumaRelThr = 0;
    double fMaxRefLevel = 128.0;
    double fGrGrAtRedRelThr = 0;
    double fRdRdAtGreenRelThr = 0;
    double fPatternScaling = 0;
    double fPattern2Scaling = 0;
    bool fUseSqrt = false;
    int32_t fChannelThr = 0;
    int32_t fLumaThr = 0;
    double fScalingChannel = 1;
    double fScalingAverages = 1;
    int32_t fPatternThr = 0;
    int32_t fPatternThr2 = 0;
    bool fLargeKernelFix = false;
    double fSensorGain = 1;
};

class CBayerNoiseReductionMetal : public CBnrGpu {
public:
    using CBnrGpu::CBnrGpu;
    bool IsAvailable() override;
    int32_t Run(const uint16_t* src, const CXRect& srcRect, int32_t srcStride, uint16_t* dst, const CXRect& dstRect,
                int32_t dstStride) override;
};

/// Makes "denoiseCCD" and "denoise" known to the devices' library and puts the denoise entry
/// into the device pool's benchmark slot (once per process).
void RegisterBayerNrGpu();

/// Runs the kernel the block selects, built for the kernel size, on the device over width x
/// height samples (rows srcStride apart), and copies the crop into dst (rows dstStride
/// apart). True when dst holds the result.
bool denoise(MetalDevice& device, const uint16_t* src, size_t srcStride, uint16_t* dst, size_t dstStride,
             uint32_t width, uint32_t height, const double crop[4], const sBnrGpuParams& params, int32_t kernelSize);
/// The same on the free device with the best benchmark, held for this call only.
bool denoise(const uint16_t* src, size_t srcStride, uint16_t* dst, size_t dstStride, uint32_t width, uint32_t height,
             const double crop[4], const sBnrGpuParams& params, int32_t kernelSize);
