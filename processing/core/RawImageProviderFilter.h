#pragma once
// The source stages of the chains. CRawImageProviderFilter "rawprovider" reads the requested
// rectangle of the raw file through the camera image (whose mutex serialises the reads of
// one image): a still image through the crop reader, a frame of a raw video through the
// frame reader. CRGBImageProvider "rgbprovider" serves rectangles of an RGB image held in
// memory. Both return a new image the caller owns and ignore the output and input images.

#include "processing/core/ImageFilter.h"

#include <memory>

class CCameraImage;
class CCaptureFlowServices;
class CRawImageFile;
struct sCropDescr;
struct sRawDescription;

class CRawImageProviderFilter : public CImageFilter {
public:
    /// Neither the camera image nor the capture flow is owned; the capture flow may be null
    /// (no raw cache). A frame index below 0 reads a still image.
    CRawImageProviderFilter(std::shared_ptr<CRawImageFile> file, std::shared_ptr<sRawDescription> description,
                            CCameraImage* cameraImage, CCaptureFlowServices* captureFlow, int32_t frameIndex,
                            CTaskQueues* progress);
    ~CRawImageProviderFilter() override;

    using CImageFilter::FilterResult;
    /// The rectangle's raw samples: (right - left) x (bottom - top) pixels of the description's
    /// component count, each edge divided by its resolution factor for multi-shot data (6 or
    /// more components). Null, logged with the rectangle, when the read fails or delivers
    /// fewer samples than that.
    std::shared_ptr<CBufferedImage> FilterResult(CXRect rect, std::shared_ptr<CBufferedImage> source,
                                                 CBufferedImage* output) override;

protected:
    /// Fills the crop record for its rectangle through the camera image; false on failure.
    virtual bool ReadCrop(sCropDescr& crop);

    std::shared_ptr<CRawImageFile> fFile;
    std::shared_ptr<sRawDescription> fDescription;
    CCameraImage* fCameraImage;
    CCaptureFlowServices* fCaptureFlow;
    int32_t fFrameIndex;
};

class CRGBImageProvider : public CImageFilter {
public:
    /// Rectangles are taken from the image moved by the offset.
    CRGBImageProvider(std::shared_ptr<CBufferedImage> image, CXPoint offset);
    ~CRGBImageProvider() override;

    using CImageFilter::FilterResult;
    /// A copy of the rectangle (moved by the offset) of the held image; the parts outside it
    /// repeat its nearest edge pixels. The held image is never handed out, so later stages may
    /// work in place. Null when the rectangle misses the image.
    std::shared_ptr<CBufferedImage> FilterResult(CXRect rect, std::shared_ptr<CBufferedImage> source,
                                                 CBufferedImage* output) override;

private:
    std::shared_ptr<CBufferedImage> fImage;
    CXPoint fOffset;
};
