#include "processing/seams/SeamServices.h"

#include "core/rawimage/RawImageFileServices.h"
#include "core/records/ImageCorrectionObjects.h"
#include "core/records/RecordServices.h"
#include "processing/seams/CustomWhite.h"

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

}  // namespace

void RegisterSeamServices()
{
    SetStitchCorrectionService(std::make_shared<CSeamRecipeStreamService>());
    // The image correction reads and writes its custom white through this maker; without it
    // the correction keeps the stored dictionary as it was read.
    SetCustomWhiteMaker([] { return std::make_unique<CCustomWhite>(); });
}
