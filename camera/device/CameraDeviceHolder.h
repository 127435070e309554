#pragma once
// CCameraDeviceHolder: between the device sources (the USB and the classic interface) and the
// camera object. Sources register the devices they create and unregister them when the
// camera goes away; the holder tells the camera object through two callbacks, owns the device
// the camera object made current, and keeps the state of a device that went away (its queued
// images) so the same camera, when it comes back, continues where it stopped.
//
// No lock of its own: registrations and activations come from the camera's poll and the
// sources' notifications, whose callers keep them from overlapping.

#include "camera/device/CameraDevice.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class CTaskManager;

namespace CameraDevice {

using DeviceFunction = std::function<void(CCameraDevice* device)>;

/// One device, or a reserved place (no device) that a source announced.
struct sDeviceRegistration {
    CCameraDevice* device = nullptr;
    const void* owner = nullptr;
    /// 0 for USB, the unit number for the classic link.
    int32_t key = 0;
    /// Set while the device is the current one.
    bool active = false;
};

class CCameraDeviceHolder {
public:
    CCameraDeviceHolder(DeviceFunction deviceAppeared, DeviceFunction deviceGone);
    /// Deletes the kept state and the current device.
    ~CCameraDeviceHolder();
    CCameraDeviceHolder(const CCameraDeviceHolder&) = delete;
    CCameraDeviceHolder& operator=(const CCameraDeviceHolder&) = delete;

    /// Stores the task manager (not owned) and passes it to the current device.
    void SetTaskManager(CTaskManager* taskManager);
    CTaskManager* GetTaskManager() const { return mTaskManager; }

    /// For the sources. A device already registered keeps its record; a reserved place with
    /// the same key and owner receives it; else a record is appended. A device with a key
    /// other than 0 is announced at once (USB devices are announced by their interface).
    void AddDevice(CCameraDevice* device, int32_t key, const void* owner);
    /// Erases the device's first record and announces that it went away, registered or not.
    void RemoveDevice(CCameraDevice* device);
    void NotifyDeviceAppeared(CCameraDevice* device);

    ResultCode GetRegistrations(std::vector<sDeviceRegistration>& registrations) const;
    /// The position of the device's first record, -1 for none.
    int IndexOfDevice(const CCameraDevice* device) const;

    /// For the camera object. Makes a registered device current and takes ownership of it,
    /// offering it the kept state, unless a device is current already (then nothing
    /// changes). Always 0.
    ResultCode ActivateDevice(CCameraDevice* device);
    /// Keeps the current device's state and gives the device back to its source, which
    /// deletes it. kDeviceValueMissing without a device.
    ResultCode DeactivateDevice(CCameraDevice* device);

    CCameraDevice* GetCurrentDevice() const { return mCurrent.get(); }
    const sCameraDeviceState* GetSavedState() const { return mSavedState.get(); }

private:
    CTaskManager* mTaskManager = nullptr;
    DeviceFunction mDeviceAppeared;
    DeviceFunction mDeviceGone;
    std::vector<sDeviceRegistration> mRegistrations;
    std::unique_ptr<CCameraDevice> mCurrent;
    std::unique_ptr<sCameraDeviceState> mSavedState;
};

}  // namespace CameraDevice
