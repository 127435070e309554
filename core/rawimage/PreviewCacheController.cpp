#include "core/rawimage/PreviewCacheController.h"

#include "core/rawimage/RawImageFile.h"

#include <mutex>

namespace {

std::mutex& ControllerMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Shared so that a caller still working with the controller keeps it alive while another
// thread releases the global; the controller is deleted when the last user lets go.
std::shared_ptr<CPreviewCacheController>& Controller()
{
    static std::shared_ptr<CPreviewCacheController> controller;  // guarded by ControllerMutex()
    return controller;
}

}  // namespace

void SetPreviewCacheController(std::unique_ptr<CPreviewCacheController> controller)
{
    std::shared_ptr<CPreviewCacheController> old;
    {
        std::lock_guard<std::mutex> lock(ControllerMutex());
        old = std::move(Controller());
        Controller() = std::move(controller);
    }
    // The old controller is deleted here, outside the lock, so that its destructor may
    // itself ask for the global.
}

std::shared_ptr<CPreviewCacheController> GetPreviewCacheController()
{
    std::lock_guard<std::mutex> lock(ControllerMutex());
    return Controller();
}

void CRawImageFile::ReleasePreviewCacheController()
{
    SetPreviewCacheController(nullptr);
}

void CPreviewCacheController::UpdateMoviePreview(const CFileSpec&, CImageCorrection&, const sCorrectionContext*,
                                                 CImageData*)
{
}

CFileSpec CPreviewCacheController::GetPreviewFileSpec(CRawImageFile&, bool)
{
    return CFileSpec();
}

bool CPreviewCacheController::RenderPreview(std::shared_ptr<CRawImageFile>, CImageCorrection&, CImageDescription&,
                                            bool, CFileSpec&)
{
    return false;
}
