#include "processing/seams/SeamServices.h"

#include "core/rawimage/RawImageFileServices.h"
#include "core/records/ImageCorrectionObjects.h"
#include "core/records/RecordServices.h"
#include "processing/seams/CustomWhite.h"
#include "processing/seams/CustomWhiteFactory.h"
#include "processing/seams/CustomWhiteRU60.h"
#include "processing/seams/SeamInterface.h"
#include "processing/seams/Seamless.h"

#include <memory>

namespace {

class CSeamRecipeStreamService : public CStitchCorrectionService {
public:
    bool SaveCorrection(CStream& stream, int32_t ccdType, const sStitchRecipe& recipe) override
    {
        sStitchRecipe copy = recipe;
        return CStitchInterface::SaveCorrection(&stream, ccdType, copy);
    }
    bool ReadCorrection(int32_t recordVersion, int32_t ccdType, CStream& stream, sStitchRecipe& recipe,
                        bool verbose) override
    {
        return CStitchInterface::ReadCorrection(recordVersion, ccdType, &stream, recipe, verbose);
    }
};

// The raw readers hand every raw buffer to the factory, which keeps the seam strips.
class CSeamStripCollector : public CCustomWhiteService {
public:
    bool SeamLessCollectData(int32_t sensorCode, CRawImageFile& file, const uint16_t* raw, int32_t width,
                             int32_t height, int32_t flag) override
    {
        return CCustomWhiteFactory::Instance().SeamLessCollectData(sensorCode, file, raw, width, height, flag);
    }
};

// Raw descriptions and camera images refresh and free their copies of the strips here.
class CSeamStripCopies : public CCwSmlDataService {
public:
    void UpdateCwSmlData(std::unique_ptr<sCwSmlData>& data, CRawImageFile& file) override
    {
        CCustomWhiteFactory::Instance().UpdateCwSmlData(data, &file);
    }
    void Clear(std::unique_ptr<sCwSmlData>& data) override { CCustomWhiteFactory::Clear(data); }
};

}  // namespace

void RegisterSeamServices()
{
    SetStitchCorrectionService(std::make_shared<CSeamRecipeStreamService>());
    // Every raw buffer of a split sensor is corrected through the raw file's or capture's
    // stitch interface.
    SetStitchService(std::make_shared<CSeamInterfaceService>());
    // The image correction reads and writes its custom white through this maker; without it
    // the correction keeps the stored dictionary as it was read.
    SetCustomWhiteMaker([] { return std::make_unique<CCustomWhite>(); });
    // The factory exists, empty, before the first raw file is read.
    CCustomWhiteFactory::Instance();
    SetCustomWhiteService(std::make_shared<CSeamStripCollector>());
    SetCwSmlDataService(std::make_shared<CSeamStripCopies>());
    // The crop kernel's hand-over under "CWSeamlessOld": the three column seams of the crop.
    CCustomWhiteRU60::SetSeamlessInPlace([](const CCustomWhiteRU60& white, uint16_t* data, int32_t lineWidth,
                                            int32_t height, int32_t row, const int32_t* columns) {
        return SeamlessCorrectInPlace(white, lineWidth, height, data, row, columns, 3);
    });
}
