/*
 * Supplies the first images of a filter chain, either from a raw file or from an image already in
 * memory. The raw provider turns the requested rectangle into a crop read, checks that the
 * delivered samples cover the result, and then adopts the reader's block or copies the rows. The
 * in-memory provider shifts the rectangle by a fixed offset and cuts out that part. Both ignore
 * the incoming image and return null on failure.
 */
#include "processing/core/RawImageProviderFilter.h"

#include "core/foundation/DebugManager.h"
#include "core/image/BufferedImage.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/RawDescription.h"
#include "processing/core/CameraImage.h"

#include <algorithm>
#include <cstring>

namespace {

/// An image over the crop reader's block, which it keeps alive.
class CCropBlockImage : public CBufferedImage {
public:
    // Bases are initialised before members, so the data pointer is taken before the block is moved
    // into fBlock. It stays right only as long as moving a CLargeBuffer leaves the memory at the
    // same address.
    CCropBlockImage(uint32_t width, uint32_t height, uint32_t samplesPerPixel, uint32_t samplesPerRow,
                    CLargeBuffer block)
        : CBufferedImage(width, height, samplesPerPixel, samplesPerRow,
                         reinterpret_cast<uint16_t*>(block.Data()), false),
          fBlock(std::move(block))
    {
    }

private:
    CLargeBuffer fBlock;
};

}  // namespace

// The file and description are shared, but the camera image and capture flow are bare pointers
// that must outlive the filter.
CRawImageProviderFilter::CRawImageProviderFilter(std::shared_ptr<CRawImageFile> file,
                                                 std::shared_ptr<sRawDescription> description,
                                                 CCameraImage* cameraImage, CCaptureFlowServices* captureFlow,
                                                 int32_t frameIndex, CTaskQueues* progress)
    : CImageFilter("rawprovider", 0.8, progress),
      fFile(std::move(file)),
      fDescription(std::move(description)),
      fCameraImage(cameraImage),
      fCaptureFlow(captureFlow),
      fFrameIndex(frameIndex)
{
}

CRawImageProviderFilter::~CRawImageProviderFilter() = default;

// A negative frame index means a still image; from 0 up it selects a frame of a raw video.
bool CRawImageProviderFilter::ReadCrop(sCropDescr& crop)
{
    if (fFile == nullptr || fDescription == nullptr || fCameraImage == nullptr)
        return false;
    if (fFrameIndex < 0)
        return fCameraImage->LoadRawFromImageFile(fFile.get(), fDescription.get(), crop, fCaptureFlow, nullptr,
                                                  nullptr, 0, false);
    return fCameraImage->ReadFrameCrop(fFile.get(), fFrameIndex, fDescription.get(), crop);
}

std::shared_ptr<CBufferedImage> CRawImageProviderFilter::FilterResult(CXRect rect, std::shared_ptr<CBufferedImage>,
                                                                      CBufferedImage*)
{
    sCropDescr crop;
    crop.fCrop = rect;
    const bool read = ReadCrop(crop);
    const int32_t components = fDescription != nullptr ? std::max(fDescription->componentCount, 1) : 1;
    // With six or more components the result is smaller than the request by the pixel scale. At
    // scale 2, edges 100 and 300 become 50 and 150, so the image is 100 wide. The crop record
    // keeps the unscaled rectangle.
    if (read && components >= 6) {
        const int32_t factor = std::max(fDescription->pixelScale, 1);
        rect = CXRect(rect.left / factor, rect.top / factor, rect.right / factor, rect.bottom / factor);
    }
    // Computed in 64 bits so that extreme edges cannot overflow the subtraction.
    int64_t width = int64_t(rect.right) - rect.left;
    int64_t height = int64_t(rect.bottom) - rect.top;
    if (read && width == 0 && height == 0) {
        // An empty request reads the whole crop: the image is what the reader delivered.
        width = crop.fWidth;
        height = crop.fReadRect.GetHeight();
    }
    // Counted in samples and based on the delivered width, which may exceed the requested one. For
    // 100 x 50 pixels of one component in rows of 120, the span below is 49 * 120 + 100 = 5980, as
    // the last row needs no padding.
    const int64_t pitch = int64_t(crop.fWidth) * components;
    // The samples the image spans; a read that delivered fewer would be read past its end.
    const int64_t needed = height > 0 ? (height - 1) * pitch + width * components : 0;
    // A sample count of 0 skips the length comparison; the other conditions still apply.
    if (!read || crop.fBuffer == nullptr || width <= 0 || height <= 0 || crop.fWidth < width ||
        (crop.fSampleCount != 0 && uint64_t(needed) > crop.fSampleCount)) {
        DebugLog("CRawImageProviderFilter() LoadRawFromImageFile failed rect=%d %d %d %d", rect.left, rect.top,
                 rect.right, rect.bottom);
        return nullptr;
    }
    // Adopting the block avoids a copy, but only when the samples begin exactly at its start,
    // since the new image takes its pointer from there.
    if (!crop.fStorage.IsEmpty() && crop.fBuffer == reinterpret_cast<uint16_t*>(crop.fStorage.Data())) {
        CLargeBuffer block = std::move(crop.fStorage);
        // The block now belongs to the image, so the record must neither point to it nor claim it.
        crop.fBuffer = nullptr;
        crop.fOwnsBuffer = false;
        return std::make_shared<CCropBlockImage>(uint32_t(width), uint32_t(height), uint32_t(components),
                                                 uint32_t(pitch), std::move(block));
    }
    // A buffer the record does not own (the camera's own memory) is copied.
    std::shared_ptr<CBufferedImage> image = CBufferedImage::New(uint32_t(width), uint32_t(height),
                                                                uint32_t(components));
    if (image == nullptr || image->fData == nullptr)
        return nullptr;
    // Rows are copied one by one because the two sides may have different row lengths; only the
    // visible samples are taken, at two bytes each.
    const size_t row = size_t(width) * size_t(components);
    for (int64_t y = 0; y < height; ++y)
        std::memcpy(image->fData + size_t(y) * image->fSamplesPerRow, crop.fBuffer + size_t(y) * size_t(pitch),
                    row * 2);
    return image;
}

CRGBImageProvider::CRGBImageProvider(std::shared_ptr<CBufferedImage> image, CXPoint offset)
    : CImageFilter("rgbprovider", 1.0, nullptr), fImage(std::move(image)), fOffset(offset)
{
}

CRGBImageProvider::~CRGBImageProvider() = default;

std::shared_ptr<CBufferedImage> CRGBImageProvider::FilterResult(CXRect rect, std::shared_ptr<CBufferedImage>,
                                                                CBufferedImage*)
{
    if (fImage == nullptr)
        return nullptr;
    // Moves the request into the held image's coordinates: with offset 10, 20 the rectangle 0, 0,
    // 100, 50 becomes 10, 20, 110, 70. The rectangle is a by-value copy, so the caller's stays as
    // it was.
    rect.left += fOffset.x;
    rect.right += fOffset.x;
    rect.top += fOffset.y;
    rect.bottom += fOffset.y;
    std::unique_ptr<CBufferedImage> part = fImage->CopyRect(rect, false);
    if (part == nullptr)
        return nullptr;
    // Inside the image CopyRect wraps the held memory; the stages downstream get a copy.
    if (part->fOwnedBlock == nullptr)
        part = part->Clone();
    return std::shared_ptr<CBufferedImage>(std::move(part));
}
