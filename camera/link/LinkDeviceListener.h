#pragma once
// What the camera link's transport tells the device layer: devices that arrive and go, by
// code kind × 65536 + index, and whether the newest one hangs off a Thunderbolt port. The
// classic-device adapter of the device layer (CameraDevice::CClassicInterface) implements it
// and registers itself with CHWInterfaceSCSITaskMac::SetClassicInterface.

#include <cstdint>

class CLinkDeviceListener {
public:
    virtual ~CLinkDeviceListener() = default;
    virtual void DeviceAppeared(int32_t code) = 0;
    virtual void DeviceDisappeared(int32_t code) = 0;

    /// Set by the transport before it announces a device.
    bool thunderbolt = false;
};
