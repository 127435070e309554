#include "processing/seams/SeamServices.h"

#include "core/records/ImageCorrectionObjects.h"
#include "processing/seams/CustomWhite.h"

#include <memory>

void RegisterSeamServices()
{
    // The image correction reads and writes its custom white through this maker; without it
    // the correction keeps the stored dictionary as it was read.
    SetCustomWhiteMaker([] { return std::make_unique<CCustomWhite>(); });
}
