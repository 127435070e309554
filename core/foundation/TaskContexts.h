#pragma once
// The job descriptions whose fields the foundation knows. Contexts of the image file reader,
// the raw correction, the import, the buffer, the save and the moire servers belong to
// those servers' folders and derive from CTaskContext there.

#include "core/foundation/FileReference.h"
#include "core/foundation/Geometry.h"
#include "core/foundation/Task.h"
#include "core/foundation/Vector.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Types of the image model, the records and the render flow that the crop job carries
// without reading them.
struct sRawDescription;
struct sProcessParams;
class CImageCorrection;
class CImageFilter;

/// Kind 3; no server handles it.
class CTaskContextPreprocess : public CTaskContext {
public:
    CTaskContextPreprocess(const CFileSpec& file, const CVector3& vector, double value, void* data)
        : CTaskContext(3), fFileSpec(file), fVector(vector), fValue(value), fData(data)
    {
    }
    CFileSpec fFileSpec;
    CVector3 fVector;
    double fValue;
    void* fData;
};

/// Kind 6; no server handles it.
class CTaskContextCalibrations : public CTaskContext {
public:
    CTaskContextCalibrations(int32_t value, int64_t wideValue) : CTaskContext(6), fValue(value), fWideValue(wideValue) {}
    int32_t fValue;
    int64_t fWideValue;
};

/// Kind 8, for the "Process Crop" server. The render parameters and the image correction
/// are copies made by the caller (which knows their types); the output buffer is made by
/// the server and freed once the result was handed on. fCacheId is the text handed back
/// with the result; the completion receives the result when the server has no capture flow.
class CTaskContextProcessCrop : public CTaskContext {
public:
    using Completion = std::function<void(const CFileSpec& file, const CXRect& rect, std::vector<uint16_t>& buffer,
                                          ResultCode code, const sProcessParams* params, int32_t taskId,
                                          const std::string& text)>;
    CTaskContextProcessCrop(const CFileSpec& file, std::shared_ptr<sRawDescription> description,
                            std::shared_ptr<const sProcessParams> params,
                            std::shared_ptr<CImageCorrection> correction, uint32_t flags, const std::string& cacheId,
                            std::shared_ptr<void> userData, Completion completion,
                            std::shared_ptr<CImageFilter> lastFilter)
        : CTaskContext(8),
          fFileSpec(file),
          fRawDescription(std::move(description)),
          fProcessParams(std::move(params)),
          fCorrection(std::move(correction)),
          fFlags(flags),
          fCacheId(cacheId),
          fUserData(std::move(userData)),
          fCompletion(std::move(completion)),
          fLastFilter(std::move(lastFilter))
    {
    }
    CFileSpec fFileSpec;
    std::shared_ptr<sRawDescription> fRawDescription;
    std::shared_ptr<const sProcessParams> fProcessParams;
    std::vector<uint16_t> fOutput;
    std::shared_ptr<CImageCorrection> fCorrection;
    uint32_t fFlags;
    std::string fCacheId;
    std::shared_ptr<void> fUserData;
    Completion fCompletion;
    std::shared_ptr<CImageFilter> fLastFilter;
    /// Stop the chain after the colour correction and keep the samples unshifted.
    bool fLinearOnly = false;
};
