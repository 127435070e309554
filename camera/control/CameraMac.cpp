#include "camera/control/Camera.h"

#include "core/foundation/PlatformUtilities.h"
#include "core/foundation/TimeLine.h"

CCameraMac::CCameraMac(CImageData* imageData, CProgressBackground* progress) : CCamera(imageData)
{
    // The classic transport is bound here once the classic source exists (it is made with
    // the platform's SCSI transport, kind 9, unit 0).
    fProgress = progress;
    fStartTime = GetMilliseconds();
    SetBufferSensorType(6, 0);
    fVersion = GetProgramVersionText();
}

CCameraMac::~CCameraMac() = default;

uint32_t CCameraMac::GetMilliseconds()
{
    return static_cast<uint32_t>(GetAbsoluteMilliseconds());
}
