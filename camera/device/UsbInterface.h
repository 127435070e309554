#pragma once
// CUsbInterface: the source of the USB camera devices. The transport library reports cameras
// arriving and leaving on its own threads, and the interface only records them; the camera's
// poll then claims an arrived camera and creates, registers and announces its device, or
// announces the removal of a departed one, which the camera object finally deletes. One
// camera at a time is served.
//
// Threads: DeviceAttached and DeviceDetached run on the library's hot-plug thread, Poll and
// Delete on the camera's poll; one mutex serialises them. The camera object lets go of the
// device before it destroys the interface.

#include "cordexa/BusManager.h"

#include <cstdint>
#include <mutex>

namespace CameraDevice {
class CCameraDevice;
class CCameraDeviceHolder;
class CCameraDeviceUSBx;
}  // namespace CameraDevice

namespace USB {
class CameraDevice;
}

class CUsbInterface : public USB::DeviceManager {
public:
    /// The interface over the library's bus manager, registered for hot-plug reports (cameras
    /// present arrive at once); null when there is no bus manager, it does not initialise, or
    /// no maker vendor id is configured.
    static CUsbInterface* Create(CameraDevice::CCameraDeviceHolder* holder);
    ~CUsbInterface() override;

    int DeviceAttached(USB::CameraDevice* camera) override;
    void DeviceDetached(USB::CameraDevice* camera) override;

    /// Claims and announces an arrived camera, or announces the removal of a departed one.
    void Poll();
    /// Destroys a departed device once the camera object has let go of it.
    void Delete(CameraDevice::CCameraDevice* device);

    /// The device the interface holds now; null when none.
    virtual CameraDevice::CCameraDevice* GetCurrentDevice() const;
    bool IsSlowLink() const;
    /// The vendor id of the build's configuration (the first of CORDEXA_USB_VENDOR_IDS), 0
    /// when none was configured.
    static uint16_t ConfiguredVendorId(int which);

protected:
    /// An interface that accepts no camera and reports none, for stand-ins.
    CUsbInterface();

private:
    CUsbInterface(CameraDevice::CCameraDeviceHolder* holder, USB::BusManager* busManager, uint16_t vendor);

    CameraDevice::CCameraDeviceHolder* mHolder;
    uint32_t mAttachTime = 0;
    CameraDevice::CCameraDeviceUSBx* mDevice = nullptr;
    USB::BusManager* mBusManager;
    USB::CameraDevice* mCamera = nullptr;
    bool mRegistered = false;
    bool mPending = false;
    bool mSlowLink = false;
    bool mPolled = false;
    bool mDetachedEarly = false;
    // Guards every field above. Recursive: the camera object asks for the current device while
    // Poll announces it.
    mutable std::recursive_mutex mLock;
};
