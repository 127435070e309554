#include "processing/color/ColorServices.h"

#include "core/records/ImageCorrection.h"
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
}
