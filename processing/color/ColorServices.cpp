#include "processing/color/ColorServices.h"

#include "core/records/ImageCorrection.h"
#include "core/records/ImageCorrectionObjects.h"
#include "processing/color/CLCalibration.h"
#include "processing/color/ColorSyncManagerNG.h"
#include "processing/color/ICCFilter.h"

int ColorProfileKindOf(const CFileSpec& profile)
{
    CColorManager probe;
    int kind = probe.GetOutputProfileKind(profile.GetFullPath());
    return kind >= 1 && kind <= 3 ? kind : 0;
}

void RegisterColorServices()
{
    RegisterColorStages();
    SetProfileKindService(&ColorProfileKindOf);
    // Image settings hold real closed-loop calibrations.
    SetCLCalibrationMaker([] { return std::make_unique<CCLCalibration>(); });
}
