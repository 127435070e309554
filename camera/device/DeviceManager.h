#pragma once
// CDeviceManager: the registry of the camera devices the program knows, with the one the
// user selected. The camera proxy owns it and, when the camera reports a device ready, asks
// it to update the record of its selected device. The base knows no devices.

class CDeviceManager {
public:
    CDeviceManager() = default;
    CDeviceManager(const CDeviceManager&) = delete;
    CDeviceManager& operator=(const CDeviceManager&) = delete;
    virtual ~CDeviceManager() = default;
    /// Updates the record of the selected device; nothing without one.
    virtual void UpdateSelectedDevice() {}
};
