#pragma once
// The tiled render of the save-from-raw server: a render rectangle cut into tiles
// (SplitIntoTiles) and groups of tiles (CTaskProcessCrop) rendered through the camera image's
// chain straight into views of one output buffer.

#include "core/foundation/Geometry.h"
#include "core/foundation/ResultCode.h"
#include "core/foundation/Task.h"
#include "processing/core/ProcessParams.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class CBufferedImage;
class CCameraImage;
class CCaptureFlowServices;
class CColorManager;
class CImageCorrection;
class CRawImageFile;
class CTaskQueues;
struct sRawDescription;

/// The tiles of rect: columns of the wanted count (at most one per 250 pixels of width, at
/// least one), each cut into rows the same way; tile sides rounded up to a multiple of the
/// alignment when there is more than one; the last column and row reach the rectangle's
/// edge. Column by column, top to bottom.
std::vector<CXRect> SplitIntoTiles(const CXRect& rect, int32_t columns, int32_t rows, int32_t alignment);

/// Renders one tile (in raw-image coordinates) into its view of the output. The chain's
/// result code.
using TileRenderFunction = std::function<ResultCode(const CXRect& tile, CBufferedImage& image, sProcessParams& params,
                                                    CTaskQueues* progress, double share)>;

/// One group of tiles of a save render. The tile images are views into the output buffer
/// (they are deleted with the task, the pixels stay); the parameters are the task's own copy.
class CTaskProcessCrop : public CTask {
public:
    static constexpr const char* kName = "Processing crop (new)";

    /// Renders every tile through the camera image's chain (a renderer may take its place).
    CTaskProcessCrop(std::vector<CXRect> tiles, std::vector<std::unique_ptr<CBufferedImage>> images,
                     CCameraImage* cameraImage, std::shared_ptr<sRawDescription> description,
                     std::shared_ptr<CRawImageFile> file, const sProcessParams* params, CImageCorrection* correction,
                     CColorManager* colorManager, CCaptureFlowServices* captureFlow, int32_t group,
                     TileRenderFunction renderer = {});
    ~CTaskProcessCrop() override;

    /// Renders the tiles in order, each with the share 1 / tiles of the group's progress.
    /// The first failing tile's code, else kVarOK.
    ResultCode Render(CTaskQueues* relay);
    /// The thread body: Render without a relay; the code is kept as the result.
    int Run() override;

    /// The result of the last Render.
    ResultCode GetRenderResult() const { return fRenderResult; }
    const std::vector<CXRect>& GetTiles() const { return fTiles; }

private:
    std::vector<std::unique_ptr<CBufferedImage>> fImages;
    std::shared_ptr<sRawDescription> fRawDescription;
    CCameraImage* fCameraImage;
    std::shared_ptr<CRawImageFile> fFile;
    sProcessParams fParams;
    CImageCorrection* fCorrection;
    std::vector<CXRect> fTiles;
    CColorManager* fColorManager;
    CCaptureFlowServices* fCaptureFlow;
    TileRenderFunction fRenderer;
    ResultCode fRenderResult = kVarOK;
};
