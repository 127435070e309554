#include "processing/rawcorrection/RawCorrectionServices.h"

#include "core/rawfile/RawDataServices.h"
#include "core/rawimage/RawImageFileServices.h"
#include "processing/rawcorrection/QFCalibrationHeader.h"
#include "processing/rawcorrection/QuadCcdCorrection.h"

#include <memory>

namespace {

class CQFRawCorrectionService : public CRawCorrectionService {
public:
    bool SetHeaderFromStream(CStream& stream, sCalibrationHeaderInfo& info) const override
    {
        sQFCalibrationHeader header{};
        if (!::SetHeaderFromStream(header, stream))
            return false;
        info.serialNumber = header.fSerialNumber;
        info.defectListOffset = header.fBadColumnsOffset;
        info.gainShift = header.fPrecisionShift;
        // A stored 0 means a gain of 1.0.
        info.gainValue = header.fSensitivityGain != 0 || header.fPrecisionShift >= 31
                             ? int32_t(header.fSensitivityGain)
                             : int32_t(1u << header.fPrecisionShift);
        return true;
    }
};

}  // namespace

void RegisterRawCorrectionServices()
{
    SetRawCorrectionService(std::make_shared<CQFRawCorrectionService>());
    SetCcdCalibrationStore([](CStream& stream) { return StoreCcdCalibrationFileFromStream(stream); });
}
