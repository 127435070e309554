#pragma once
// CUsbInterface: the source of the USB camera devices. This is the part of it the camera
// object relies on: the device it currently holds, which a departing device may still be.

namespace CameraDevice {
class CCameraDevice;
}

class CUsbInterface {
public:
    CUsbInterface() = default;
    CUsbInterface(const CUsbInterface&) = delete;
    CUsbInterface& operator=(const CUsbInterface&) = delete;
    virtual ~CUsbInterface() = default;

    /// The device the interface holds now; null when none.
    virtual CameraDevice::CCameraDevice* GetCurrentDevice() const = 0;
};
