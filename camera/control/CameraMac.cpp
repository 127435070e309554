#include "camera/control/Camera.h"

#include "camera/device/CameraDeviceHolder.h"
#include "camera/device/ClassicInterface.h"
#include "camera/link/HWInterfaceSCSITaskMac.h"
#include "core/foundation/PlatformUtilities.h"
#include "core/foundation/TimeLine.h"

CCameraMac::CCameraMac(CImageData* imageData, CProgressBackground* progress) : CCamera(imageData)
{
    // The classic source hears of the backs the transport finds; those present when the
    // first transport of the process is made are announced while it is made, before it is
    // bound, and get their places in the holder filled when it is.
    if (fDeviceHolder) {
        CHWInterfaceSCSITaskMac::SetClassicInterface(fClassicInterface.get());
        fClassicTransport = std::make_unique<CHWInterfaceSCSITaskMac>();
        fClassicTransport->SetDeviceID(CDeviceID(9, 0), false);
        fClassicInterface->SetInterface(fClassicTransport.get());
    }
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
