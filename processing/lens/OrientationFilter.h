#pragma once
// Two stages that turn the processed image into its display orientation: COrientationFilter
// ("Orientation") rotates by a quarter-turn multiple, CMirrorFilter ("mirror") flips left to
// right. Both work on images of any number of interleaved 16-bit samples per pixel and map a
// requested rectangle of their output back to the rectangle of their input that holds it.

#include "processing/core/ImageFilter.h"

#include <cstdint>
#include <memory>

class COrientationFilter : public CImageFilter {
public:
    /// The angle is reduced modulo 360 with the sign of the dividend: 90 and -270 give 90,
    /// 180 and -180 give 180, 270 and -90 give 270, every other angle 0. The output size is
    /// that of the whole rotated image.
    COrientationFilter(int32_t angle, int32_t outputWidth, int32_t outputHeight, CTaskQueues* progress = nullptr);
    ~COrientationFilter() override;

    /// Rotation 0 gives the source back; otherwise the rotated image, into output when it has
    /// the rotated shape, else a new image.
    std::shared_ptr<CBufferedImage> FilterResult(CXRect rect, std::shared_ptr<CBufferedImage> source,
                                                 CBufferedImage* output) override;
    using CImageFilter::FilterResult;
    CXRect GetSourceRect(const CXRect& rect) override;

    int32_t GetRotation() const { return rotation_; }

    /// The turn itself: destination has the rotated shape of source (90 clockwise).
    static void Rotate(const CBufferedImage& source, CBufferedImage& destination, int32_t rotation);

private:
    int32_t rotation_;
    int32_t outputWidth_;
    int32_t outputHeight_;
};

class CMirrorFilter : public CImageFilter {
public:
    /// The width of the whole image.
    explicit CMirrorFilter(int32_t fullWidth, CTaskQueues* progress = nullptr);
    ~CMirrorFilter() override;

    /// Reverses the pixels of every row in place (whole pixels, whatever their sample count).
    bool FilterResult(CBufferedImage& image, const CXRect& rect, CFilterContext* context) override;
    using CImageFilter::FilterResult;
    CXRect GetSourceRect(const CXRect& rect) override;

private:
    int32_t fullWidth_;
};

/// Registers "COrientationFilter" and "CMirrorFilter" with the stage table.
void RegisterGeometryStages();
