#pragma once
// The GPU hot-pixel stage: the group-of-four step of HotPixGroup.h, one texel of four samples
// per work item, run by the OpenCL kernel "hotPixel" on a pooled device. It takes the place
// of the first CPU pass when the noise layer chooses it; when Run fails the layer runs its
// CPU passes instead.
//
// CHotPixGpu holds the parameters and the rectangle rules (margins, right padding to whole
// texels); CHotPixelMetal runs it on the device pool.

#include "core/foundation/Geometry.h"
#include "processing/hotpixels/HotPixGroup.h"

#include <array>
#include <cstdint>

class MetalDevice;

class CHotPixGpu {
public:
    explicit CHotPixGpu(bool detectTwinClusters);
    virtual bool IsAvailable() = 0;
    /// Removes hot pixels of the srcRect samples at src (rows srcLineWidth apart) and writes
    /// the dstRect part, which lies inside srcRect, to dst (rows dstLineWidth apart). True
    /// only when the kernel ran and dst holds its result.
    virtual bool Run(const uint16_t* src, const CXRect& srcRect, int32_t srcLineWidth, uint16_t* dst,
                     const CXRect& dstRect, int32_t dstLineWidth) = 0;
    virtual ~CHotPixGpu() = default;
    /// The source rectangle the kernel needs for dstRect: grown by the margins, on the Bayer
    /// phase of the origin, padded to whole texels, with even width and height.
    virtual CXRect GetSourceRect(const CXRect& dstRect, int32_t originX, int32_t originY);

    /// Widens rect to a multiple of fPadMultiple samples; returns a copy of it.
    CXRect AddRightPadding(CXRect& rect);
    /// The kernel's 16-byte parameter block: sdFact, extraPolFact, trivialDiffThr (float32),
    /// the variant flag (one byte), three zero bytes.
    std::array<uint8_t, 16> GetParamBlock() const;
    /// The same parameters for the CPU group step.
    HotPix::sGroupParams GetGroupParams() const;
    int32_t GetRightPadding() const { return fRightPadding; }

protected:
    int32_t fMarginX = 4;
    int32_t fMarginY = 4;
    int32_t fPadMultiple = 4;
    int32_t fRightPadding = 0;
    bool fDetectTwinClusters = false;
    int32_t fLogLevel = 0;
    float fSdFact = 5.0f;
    float fTrivialDiffThr = 511.0f;
    float fExtraPolFact = 2.0f;
};

class CHotPixelMetal : public CHotPixGpu {
public:
    explicit CHotPixelMetal(bool detectTwinClusters) : CHotPixGpu(detectTwinClusters) {}
    bool IsAvailable() override;
    bool Run(const uint16_t* src, const CXRect& srcRect, int32_t srcLineWidth, uint16_t* dst, const CXRect& dstRect,
             int32_t dstLineWidth) override;
};

/// Makes the "hotPixel" kernel known to the devices' library (once per process).
void RegisterHotPixelKernels();

/// Runs "hotPixel" on the device over width x height samples (rows srcStride apart) and
/// copies the crop (x, y, width, height in samples) into dst (rows dstStride apart). True
/// when dst holds the result.
bool removeHotPixels(MetalDevice& device, const uint16_t* src, size_t srcStride, uint16_t* dst, size_t dstStride,
                     uint32_t width, uint32_t height, const double crop[4], const std::array<uint8_t, 16>& params);
/// The same on the free device with the best benchmark, held for this call only; false
/// when the pool has no device.
bool removeHotPixels(const uint16_t* src, size_t srcStride, uint16_t* dst, size_t dstStride, uint32_t width,
                     uint32_t height, const double crop[4], const std::array<uint8_t, 16>& params);
