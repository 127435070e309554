/*
 * Cuts a rectangle into tiles and renders a group of tiles, each into the image with the same
 * index. SplitIntoTiles sizes columns and rows independently through SplitSide.
 * CTaskProcessCrop::Render walks its tiles in order, using the supplied renderer if there is one
 * and the camera image otherwise, and keeps the first failure. Run does the same work as a thread
 * body.
 */
#include "capture/SaveTiles.h"

#include "core/foundation/DebugManager.h"
#include "core/image/BufferedImage.h"
#include "core/rawimage/RawImageFile.h"
#include "processing/core/CameraImage.h"

#include <algorithm>

namespace {

// Count of parts of a side: the wanted count, at most one per 250 pixels, at least one; the
// part length rounded up to the alignment when the side is cut.
void SplitSide(int32_t length, int32_t wanted, int32_t alignment, int32_t& count, int32_t& part)
{
    // A length of 1000 with 8 wanted gives min(8, 5) = 5 parts of 200; an alignment of 16 raises
    // the part to 208. A wanted count of zero or less still gives one part.
    count = std::max(1, std::min(wanted, length / 250 + 1));
    part = length / count;
    if (count > 1 && alignment > 1 && part % alignment != 0)
        part += alignment - part % alignment;
}

}  // namespace

std::vector<CXRect> SplitIntoTiles(const CXRect& rect, int32_t columns, int32_t rows, int32_t alignment)
{
    std::vector<CXRect> tiles;
    if (rect.IsEmpty())
        return tiles;
    int32_t n = 0, w = 0, m = 0, h = 0;
    SplitSide(rect.GetWidth(), columns, alignment, n, w);
    SplitSide(rect.GetHeight(), rows, alignment, m, h);
    tiles.reserve(size_t(n) * size_t(m));
    for (int32_t i = 0; i < n; ++i) {
        const int32_t left = rect.left + i * w;
        // The last column takes what remains: with 1000 pixels and five parts of 208 it spans 832
        // to 1000. For the others, min stops a rounded-up part at the rectangle's edge.
        const int32_t right = i == n - 1 ? rect.right : std::min(rect.right, left + w);
        for (int32_t j = 0; j < m; ++j) {
            const int32_t top = rect.top + j * h;
            const int32_t bottom = j == m - 1 ? rect.bottom : std::min(rect.bottom, top + h);
            // Rounding the parts up can leave nothing for the last ones of a short side.
            if (left < right && top < bottom)
                tiles.emplace_back(left, top, right, bottom);
        }
    }
    return tiles;
}

CTaskProcessCrop::CTaskProcessCrop(std::vector<CXRect> tiles, std::vector<std::unique_ptr<CBufferedImage>> images,
                                   CCameraImage* cameraImage, std::shared_ptr<sRawDescription> description,
                                   std::shared_ptr<CRawImageFile> file, const sProcessParams* params,
                                   CImageCorrection* correction, CColorManager* colorManager,
                                   CCaptureFlowServices* captureFlow, int32_t group, TileRenderFunction renderer)
    : fImages(std::move(images)),
      fRawDescription(std::move(description)),
      fCameraImage(cameraImage),
      fFile(std::move(file)),
      fCorrection(correction),
      fTiles(std::move(tiles)),
      fColorManager(colorManager),
      fCaptureFlow(captureFlow),
      fRenderer(std::move(renderer))
{
    SetName(kName);
    // A null params leaves fParams as constructed. The group number is written after the copy,
    // since the copy would overwrite it.
    if (params != nullptr)
        fParams = *params;
    fParams.fRenderSerial = uint32_t(group);
}

CTaskProcessCrop::~CTaskProcessCrop() = default;

ResultCode CTaskProcessCrop::Render(CTaskQueues* relay)
{
    // Cleared first so that a repeated Render does not report the failure of an earlier one.
    fRenderResult = kVarOK;
    if (fTiles.size() != fImages.size()) {
        DebugLog("Error! CTaskProcessCrop::Render() %zu tiles but %zu images", fTiles.size(), fImages.size());
        fRenderResult = kVarERROR;
        return fRenderResult;
    }
    // Four tiles get a share of 0.25 each; an empty group avoids the division by zero.
    const double share = fTiles.empty() ? 1.0 : 1.0 / double(fTiles.size());
    for (size_t i = 0; i < fTiles.size(); ++i) {
        // Starts as an error so that the branches that only log, for a missing image or camera
        // image, count as failures.
        ResultCode result = kVarERROR;
        if (fImages[i] == nullptr) {
            DebugLog("Error! CTaskProcessCrop::Render() tile %zu has no image", i);
        } else if (fRenderer) {
            // The renderer receives fParams itself by reference, so a change it makes there is
            // seen by the following tiles.
            result = fRenderer(fTiles[i], *fImages[i], fParams, relay, share);
        } else if (fCameraImage != nullptr) {
            // The chain gets a fresh copy for each tile with the crop set to that tile, which
            // leaves fParams unchanged.
            sProcessParams params = fParams;
            params.fCrop = fTiles[i];
            result = fCameraImage->ProcessCrop(fTiles[i], fCaptureFlow, fImages[i].get(), fFile, fRawDescription,
                                               params, fCorrection, relay, false, fColorManager, nullptr);
        } else {
            DebugLog("Error! CTaskProcessCrop::Render() no camera image for tile %zu", i);
        }
        // The first failure is what the group reports: a later tile that renders does not
        // hide a hole in the output.
        if (result != kVarOK && fRenderResult == kVarOK)
            fRenderResult = result;
    }
    SetResult(fRenderResult);
    return fRenderResult;
}

int CTaskProcessCrop::Run()
{
    SetCurrentThreadName("Processing crop");
    Render(nullptr);
    return 0;
}
