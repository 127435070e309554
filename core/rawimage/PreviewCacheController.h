#pragma once
// The program's one preview cache controller: it keeps the rendered previews of platform
// images (files the platform decodes, which hold no preview of their own) as JPEG files
// named "Pp_%08d.jpg" in the preview cache folder. The browser layer that owns the cache
// installs it at start-up; the raw file layer holds the global and releases it at the end
// of the run (CRawImageFile::ReleasePreviewCacheController).

#include <memory>
#include <string>

class CFileSpec;
class CImageCorrection;
class CImageData;
class CImageDescription;
class CRawImageFile;
struct sCorrectionContext;

class CPreviewCacheController {
public:
    virtual ~CPreviewCacheController() = default;
    /// Renders the cached preview of a movie file again for a changed setting; the default
    /// keeps the cached one.
    virtual void UpdateMoviePreview(const CFileSpec& spec, CImageCorrection& correction,
                                    const sCorrectionContext* context, CImageData* imageData);
    /// The folder that holds the cached previews; empty here. Cached-preview names read from
    /// side files are used only when they lie inside it.
    virtual std::string GetCacheFolder() const { return std::string(); }
    /// The cached preview JPEG of a file as its side file names it (with newName, a new name
    /// is taken when it has none); an empty specification here.
    virtual CFileSpec GetPreviewFileSpec(CRawImageFile& file, bool newName);
    /// Renders the file's preview for the setting into the cache and puts the JPEG's name
    /// into spec; false here.
    virtual bool RenderPreview(std::shared_ptr<CRawImageFile> file, CImageCorrection& correction,
                               CImageDescription& description, bool force, CFileSpec& spec);
};

/// Installs the program's preview cache controller, deleting the one installed before.
void SetPreviewCacheController(std::unique_ptr<CPreviewCacheController> controller);
/// The installed controller, or null: callers that find none keep no cached preview.
std::shared_ptr<CPreviewCacheController> GetPreviewCacheController();
