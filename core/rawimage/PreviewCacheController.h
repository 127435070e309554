#pragma once
// The program's one preview cache controller: it keeps the rendered previews of platform
// images (files the platform decodes, which hold no preview of their own) as JPEG files
// named "Pp_%08d.jpg" in the preview cache folder. The browser layer that owns the cache
// installs it at start-up; the raw file layer holds the global and releases it at the end
// of the run (CRawImageFile::ReleasePreviewCacheController).

#include <memory>

class CPreviewCacheController {
public:
    virtual ~CPreviewCacheController() = default;
};

/// Installs the program's preview cache controller, deleting the one installed before.
void SetPreviewCacheController(std::unique_ptr<CPreviewCacheController> controller);
/// The installed controller, or null: callers that find none keep no cached preview.
std::shared_ptr<CPreviewCacheController> GetPreviewCacheController();
