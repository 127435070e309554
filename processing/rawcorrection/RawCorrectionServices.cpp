#include "processing/rawcorrection/RawCorrectionServices.h"

#include "core/rawfile/RawDataServices.h"
#include "core/rawimage/RawImageFileServices.h"
#include "processing/rawcorrection/DustFilter.h"
#include "processing/rawcorrection/QFCalibrationHeader.h"
#include "processing/rawcorrection/QFCalibrationSections.h"
#include "processing/rawcorrection/QuadCcdCorrection.h"
#include "processing/rawcorrection/RawCorrection.h"
#include "processing/rawcorrection/RawFileCalibration.h"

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

    // Stored raw data: the buffer holds height lines. The raw file reads the calibration
    // text's switch once per read and leaves out the call while it is set.
    bool CorrectColumns(uint16_t* raw, int32_t width, int32_t height, int32_t row,
                        const sColumnDefect& defect) const override
    {
        if (raw == nullptr || width <= 0 || row < 0 || row >= height)
            return false;
        CRawCorrection correction;
        return correction.CorrectColumns(row, raw + int64_t(row) * width, width, defect.column, height);
    }

    // The raw file and its description measure a stored buffer with a correction state of
    // their own, as a capture pass would.
    int32_t CalculateNoiseLevels(const uint16_t* raw, int32_t stride, const CXRect& outer, const CXRect& inner,
                                 int32_t mode, double levels[4]) const override
    {
        if (raw == nullptr || stride <= 0)
            return 0;
        CRawCorrection correction;
        correction.CalculateNoiseLevels(raw, stride, outer, inner, mode);
        return correction.GetNoiseLevelCount() == 0 ? 0 : correction.GetNoiseLevels(levels);
    }

    // A stored raw buffer gets the offset correction of a kind-9 column as the upper part
    // of a capture; the offset needs the row and the eleven below it.
    bool CorrectColumnOffset(uint16_t* raw, int32_t width, int32_t height, int32_t row,
                             const sColumnDefect& defect) const override
    {
        if (raw == nullptr || width <= 0 || row < 0 || row + 11 >= height || defect.column >= width)
            return false;
        const sQFBadColumn record{defect.column, defect.type, defect.values[0], defect.values[1]};
        CRawCorrection correction;
        correction.CorrectColumnOffset(defect.column, row, raw + int64_t(row) * width, width, record, true);
        return true;
    }
};

}  // namespace

void RegisterRawCorrectionServices()
{
    SetRawCorrectionService(std::make_shared<CQFRawCorrectionService>());
    SetCcdCalibrationStore([](CStream& stream) { return StoreCcdCalibrationFileFromStream(stream); });
    SetQFCalibrationMaker(&NewRawFileQFCalibration);
    RegisterDustServices();
}
