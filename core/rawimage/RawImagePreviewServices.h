#pragma once
// Services that the stored previews of a raw file call but that belong to subsystems built
// above the raw file object: the preview correction and the camera image's full-range
// preview of the pipeline core, the line resizer of the geometry corrections, clarity of the
// tone stages, and the browser's image caches. Each subsystem registers its implementation
// at start-up. Until it does, a call finds none: the preview operation logs that and leaves
// out what the service would have given (no corrected preview, no thumbnail), never made-up
// data.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CFileSpec;
class CImageCorrection;
class CImageData;
class CRawImageFile;
struct sCorrectionContext;

/// A line-by-line resizer of 16-bit RGB, made for one source size and one target: it takes
/// the source lines in order, and the target holds the resized image once the last is in.
class CPreviewLineResizer {
public:
    virtual ~CPreviewLineResizer() = default;
    /// Takes the next source line of width x 3 samples; false when it cannot.
    virtual bool ProcessLine(const uint16_t* line) = 0;
};

/// The resizer of the geometry corrections.
class CPreviewResizeService {
public:
    virtual ~CPreviewResizeService() = default;
    /// A resizer of width x height pixels of three 16-bit samples into targetWidth x
    /// targetHeight pixels at destination (which must outlive it); null when it cannot.
    virtual std::unique_ptr<CPreviewLineResizer> NewResizer(int32_t width, int32_t height, int32_t targetWidth,
                                                            int32_t targetHeight, uint16_t* destination) const = 0;
};

void SetPreviewResizeService(std::shared_ptr<const CPreviewResizeService> service);
/// The registered resizer; null while none is registered.
std::shared_ptr<const CPreviewResizeService> GetPreviewResizeService();

/// The preview correction of the pipeline core and the tone stages' clarity.
class CPreviewCorrectionService {
public:
    virtual ~CPreviewCorrectionService() = default;
    /// Corrects a 16-bit RGB preview (width x height x 3 samples of 14 bits) with the
    /// correction's tone, colour and lens settings, using the image data's colour setup.
    /// The corrected samples, width x height x 3 of them, or empty when the correction gives
    /// no image.
    virtual std::vector<uint16_t> CorrectPreview(const uint16_t* rgb, int32_t width, int32_t height,
                                                 const CFileSpec& spec, CImageCorrection& correction,
                                                 const sCorrectionContext* context, CImageData* imageData) const = 0;
    /// Local contrast on a float RGB image (samples 0..1) by the clarity amount; the default
    /// has none and returns false.
    virtual bool RunClarity(std::vector<float>& rgb, int32_t width, int32_t height, double clarity) const;
    /// A full-range 16-bit RGB preview of the file's raw data, seam-corrected when asked;
    /// width and height receive its size. Empty when it cannot be made (the default).
    virtual std::vector<uint16_t> NewFullRangePreview(CRawImageFile& file, int32_t& width, int32_t& height,
                                                      bool seamCorrect) const;
};

void SetPreviewCorrectionService(std::shared_ptr<const CPreviewCorrectionService> service);
/// The registered correction; null while none is registered.
std::shared_ptr<const CPreviewCorrectionService> GetPreviewCorrectionService();

/// The browser's image caches: the program's global image cache, keyed by frame key.
class CImageCacheService {
public:
    virtual ~CImageCacheService() = default;
    virtual bool HasItem(const std::string& name) const = 0;
    virtual void RemoveItem(const std::string& name) const = 0;
};

void SetImageCacheService(std::shared_ptr<const CImageCacheService> service);
/// The registered cache; null while none is registered.
std::shared_ptr<const CImageCacheService> GetImageCacheService();

/// An 8-bit preview cache (the image-file controller's), to which a written preview is added.
class IPreviewImageCache {
public:
    virtual ~IPreviewImageCache() = default;
    /// Adds a copy of width x height pixels of depth bytes (0: the cache's default depth)
    /// under name, replacing an item of that name; 0, or -1 when the copy cannot be made.
    virtual int32_t AddItem(const std::string& name, const uint8_t* pixels, int32_t width, int32_t height,
                            int32_t depth) = 0;
};

/// What the capture flow hands to WritePreviewImage so that it writes the 8-bit preview
/// itself: the reserved strip's place and the pixels (which the record then owns), and the
/// cache that receives a copy.
struct sPreviewHandOff {
    uint32_t stripOffset = 0;
    uint32_t byteCount = 0;
    std::unique_ptr<uint8_t[]> pixels;
    IPreviewImageCache* cache = nullptr;
};
