#pragma once
// What the camera image and the processing servers need of the layers above them: the
// attached camera, the capture flow (raw cache and result handlers) and the colour manager.
// Those layers implement the interfaces; until they are given, the callers fail clearly
// (false, null or an error code, logged).

#include "core/foundation/FileReference.h"
#include "core/foundation/Geometry.h"
#include "core/foundation/ResultCode.h"
#include "processing/core/ColorManager.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CCameraImage;
class CDustPointValues;
class CImageCorrection;
class CProgress;
class CRawImageFile;
class CRawImageBuffer;
class CTaskRawCorrection;
struct sProcessParams;

/// The attached camera as the camera image sees it.
class CCameraImageCamera {
public:
    virtual ~CCameraImageCamera() = default;
    /// The camera's raw buffer; null while it has none.
    virtual CRawImageBuffer* GetRawImageBuffer() = 0;
    /// The camera's raw-correction task; empty when it has none.
    virtual std::shared_ptr<CTaskRawCorrection> GetRawCorrectionTask() = 0;
};

/// The capture flow's side of the crop reads and of the processing servers.
class CCaptureFlowServices {
public:
    virtual ~CCaptureFlowServices() = default;
    /// The camera image that renders the flow's crops; null when none.
    virtual CCameraImage* GetCameraImage() = 0;
    /// Copies rect of the file's raw data from the raw cache into destination as packed rows
    /// (rect width x planes samples each, at most capacity samples); false on a miss.
    virtual bool ReadCachedRawCrop(const CFileSpec& file, const CXRect& rect, uint16_t* destination,
                                   uint64_t capacity, int32_t planes) = 0;
    /// A finished crop: its 16-bit RGB samples, the code (0 on success), the parameters, the
    /// task's id and the text of the request.
    virtual void CropProcessed(const CFileSpec& file, const CXRect& rect, std::vector<uint16_t>& buffer,
                               ResultCode code, const sProcessParams* params, int32_t taskId,
                               const std::string& text) = 0;
    /// A finished dust removal with the (possibly updated) dust point and the request's value.
    virtual void DustRemoved(const CFileSpec& file, const CDustPointValues& point, int32_t value) = 0;
    /// The banded moire-map generation of rect of the file into the map (one value per
    /// decimation x decimation pixels). kVarERROR where the flow has none.
    virtual ResultCode GenerateMoireMaskBands(const CXRect& rect, int32_t mode, const std::shared_ptr<CRawImageFile>& file,
                                              const sProcessParams& params, CImageCorrection* correction,
                                              const std::shared_ptr<std::vector<int16_t>>& map, int32_t sensitivity,
                                              int32_t decimation, CProgress* progress);
};


