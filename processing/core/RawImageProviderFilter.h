#pragma once
// CRawImageProviderFilter "rawprovider": the source stage of a crop chain. It reads the
// requested rectangle of the raw file through the camera image (whose mutex serialises the
// reads of one image) and delivers it as a 16-bit image of the file's planes.

#include "processing/core/ImageFilter.h"

#include <memory>

class CCameraImage;
class CCaptureFlowServices;
class CRawImageFile;
struct sRawDescription;

class CRawImageProviderFilter : public CImageFilter {
public:
    /// Neither the camera image nor the capture flow is owned; the capture flow may be null
    /// (no raw cache).
    CRawImageProviderFilter(std::shared_ptr<CRawImageFile> file, std::shared_ptr<sRawDescription> description,
                            CCameraImage* cameraImage, CCaptureFlowServices* captureFlow, int32_t frameIndex,
                            CTaskQueues* progress);
    ~CRawImageProviderFilter() override;

    /// Null when the crop cannot be read.
    std::shared_ptr<CBufferedImage> Filter(CXRect rect, CBufferedImage* output, CBufferedImage* reserved,
                                           CFilterContext* context) override;

private:
    std::shared_ptr<CRawImageFile> fFile;
    std::shared_ptr<sRawDescription> fDescription;
    CCameraImage* fCameraImage;
    CCaptureFlowServices* fCaptureFlow;
    int32_t fFrameIndex;
};
