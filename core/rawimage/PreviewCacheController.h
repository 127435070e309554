#pragma once
// The program's one preview cache controller: it keeps the rendered previews of platform
// images (files the platform decodes, which hold no preview of their own) as JPEG files
// named "Pp_%08d.jpg" in the preview cache folder. The browser layer that owns the cache
// installs it at start-up; the raw file layer holds the global and releases it at the end
// of the run (CRawImageFile::ReleasePreviewCacheController).

#include <memory>

class CFileSpec;
class CImageCorrection;
class CImageData;
struct sCorrectionContext;

class CPreviewCacheController {
public:
    virtual ~CPreviewCacheController() = default;
    /// Renders the cached preview of a movie file again for a changed setting; the default
    /// keeps the cached one.
    virtual void UpdateMoviePreview(const CFileSpec& spec, CImageCorrection& correction,
                                    const sCorrectionContext* context, CImageData* imageData);
};

/// Installs the program's preview cache controller, deleting the one installed before.
void SetPreviewCacheController(std::unique_ptr<CPreviewCacheController> controller);
/// The installed controller, or null: callers that find none keep no cached preview.
std::shared_ptr<CPreviewCacheController> GetPreviewCacheController();
