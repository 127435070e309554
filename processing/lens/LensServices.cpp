#include "processing/lens/LensServices.h"

#include "core/foundation/DebugManager.h"
#include "core/rawimage/RawImageFileDngServices.h"
#include "core/rawimage/RawImageFileServices.h"
#include "core/records/LensInfo.h"
#include "processing/lens/ChromaticAberration.h"
#include "processing/lens/KeystoneFilter.h"
#include "processing/lens/LcacLensData.h"
#include "processing/lens/LensCorrection.h"
#include "processing/lens/LensDiffusion.h"
#include "processing/lens/LensStages.h"
#include "processing/lens/OrientationFilter.h"
#include "processing/lens/Resize.h"
#include "processing/rawcorrection/QubrixQFCalibration.h"

#include <memory>

namespace {

class CLensCodeService : public CLensCorrectionService {
public:
    double FocalLengthFromCode(int32_t code) const override { return CLcacLensData::FocalLengthFromCodeValue(code); }

    // A tilt/shift lens goes through its correction grid, sized by the buffer at its scale;
    // every other lens through the lens map of the aberration model.
    bool CorrectBufferForLens(uint16_t* rgb, int32_t width, int32_t height, const sLensCorrectionRequest& request,
                              const std::vector<sDngOpcode>& opcodes) const override
    {
        if (rgb == nullptr || width <= 0 || height <= 0 || request.description == nullptr)
            return false;
        const CLensInfo lens(request.description.get(), int32_t(request.colorTemperature), request.lensIndex,
                             int32_t(request.focalLength), std::vector<sLensCorrectionEntry>{},
                             request.subjectDistance);
        if (lens.HasTiltShift()) {
            const double scale = request.scale > 0 ? request.scale : 1;
            return ApplyLensCorrection(rgb, width, height, int32_t(width / scale), int32_t(height / scale),
                                       request.sensorType, 0, &lens, request.flag, request.amounts[0], 1);
        }
        return ApplyChromaticAberrationCorrection(rgb, width, height, request.sensorType, &lens, request.flag,
                                                  request.pixelPitchMeters, int32_t(request.chromaticAmount), opcodes);
    }
};

// The raw data of a DNG in place: the red and blue sites of a tilt/shift lens through its
// grid, row by row; those of any other lens through the aberration model's window of rows.
class CRawLensService : public CRawLensCorrectionService {
public:
    bool CorrectRawData(uint16_t* raw, int32_t width, int32_t height,
                        const sRawLensCorrectionRequest& request) const override
    {
        if (raw == nullptr || width < 2 || height < 2) {
            DebugLog("Error! CRawLensService::CorrectRawData() refuses %d x %d samples", width, height);
            return false;
        }
        const CXRect all(0, 0, width, height);
        if (request.tiltShift) {
            const CLensCorrection grid(request.sensorType, request.lens, request.flags, request.previewSize.x,
                                       request.previewSize.y, 0, request.shotCount);
            grid.CorrectBayerChromaticRows(raw, all, all);
            return true;
        }
        CCorrectChromaticAberration model(request.sensorType, request.lens, request.flags, request.shotCount, width,
                                          request.pixelPitchMeters, height, request.embeddedBitmaps);
        // An inactive model or one without the aberration flag has nothing to correct.
        model.CorrectBayerInPlace(raw, all, all);
        return true;
    }
};

}  // namespace

void RegisterLensServices()
{
    SetLensTablesMaker([] { return std::make_unique<CLcacLensData>(); });
    SetLensCorrectionService(std::make_shared<CLensCodeService>());
    SetRawLensCorrectionService(std::make_shared<CRawLensService>());
    // The raw correction's lens record carries the capture's 32 bytes of lens data.
    SetLensDiffusionProfileProvider([](const sQFLensRecord* lens, double profile[3]) {
        if (lens == nullptr || lens->lens == nullptr)
            return CLensDiffusion::GetDefaultDiffusion(profile);
        return CLensDiffusion::GetDiffusion(profile, static_cast<const uint8_t*>(lens->lens));
    });
    // The line resizer of the scanner reader, the resize line handler and the preview writer;
    // the orientation and mirror stages of the render chains.
    RegisterResizeServices();
    RegisterGeometryStages();
    // The keystone stage of the render chains and the output size of rotated raw files.
    RegisterKeystoneServices();
    RegisterLensCorrectionStages();
}
