/*
 * Keeps a record for each registered device or reserved place, apart from the single owning
 * pointer to the current device. A device must have a record before it can be activated, and
 * deactivation has to come before its source deletes it, because that is what ends the ownership
 * here. State saved by a deactivation is offered to the next device activated.
 */
#include "camera/device/CameraDeviceHolder.h"

#include <utility>

namespace CameraDevice {

CCameraDeviceHolder::CCameraDeviceHolder(DeviceFunction deviceAppeared, DeviceFunction deviceGone)
    : mDeviceAppeared(std::move(deviceAppeared)), mDeviceGone(std::move(deviceGone))
{
}

CCameraDeviceHolder::~CCameraDeviceHolder()
{
    mSavedState.reset();
    mCurrent.reset();
}

void CCameraDeviceHolder::SetTaskManager(CTaskManager* taskManager)
{
    mTaskManager = taskManager;
    // Reaches only the device that is current now; ActivateDevice does not pass the pointer on.
    if (mCurrent)
        mCurrent->SetTaskManager(taskManager);
}

void CCameraDeviceHolder::AddDevice(CCameraDevice* device, int32_t key, const void* owner)
{
    bool placed = false;
    for (sDeviceRegistration& record : mRegistrations) {
        if (record.device == device) {
            placed = true;
            break;
        }
        if (!record.device && record.key == key && record.owner == owner) {
            record.device = device;
            placed = true;
            break;
        }
    }
    if (!placed)
        mRegistrations.push_back({device, owner, key, false});
    // Also runs for a device that already had a record, so adding it twice announces it twice. A
    // reservation without a device stays silent.
    if (device && key != 0 && mDeviceAppeared)
        mDeviceAppeared(device);
}

void CCameraDeviceHolder::RemoveDevice(CCameraDevice* device)
{
    const int index = IndexOfDevice(device);
    if (index >= 0)
        mRegistrations.erase(mRegistrations.begin() + index);
    if (mDeviceGone)
        mDeviceGone(device);
}

void CCameraDeviceHolder::NotifyDeviceAppeared(CCameraDevice* device)
{
    if (device && mDeviceAppeared)
        mDeviceAppeared(device);
}

ResultCode CCameraDeviceHolder::GetRegistrations(std::vector<sDeviceRegistration>& registrations) const
{
    // The caller gets a snapshot whose device pointers own nothing.
    registrations = mRegistrations;
    return kVarOK;
}

// The position holds only until the next RemoveDevice, whose erase shifts later records down.
int CCameraDeviceHolder::IndexOfDevice(const CCameraDevice* device) const
{
    for (size_t i = 0; i < mRegistrations.size(); ++i) {
        if (mRegistrations[i].device == device)
            return static_cast<int>(i);
    }
    return -1;
}

ResultCode CCameraDeviceHolder::ActivateDevice(CCameraDevice* device)
{
    if (mCurrent)
        return kVarOK;
    const int index = IndexOfDevice(device);
    // The result is kVarOK here too, so only GetCurrentDevice shows whether the activation
    // happened.
    if (index < 0 || !device)
        return kVarOK;
    mCurrent.reset(device);
    mRegistrations[index].active = true;
    if (mSavedState) {
        // A device that takes the state moves it out; one that refuses leaves it to be freed.
        device->SetDeviceState(mSavedState);
        mSavedState.reset();
    }
    return kVarOK;
}

ResultCode CCameraDeviceHolder::DeactivateDevice(CCameraDevice* device)
{
    if (!device)
        return kDeviceValueMissing;
    // A device that is not current just has its flag cleared: no state is saved and no ownership
    // released.
    const bool current = mCurrent.get() == device;
    if (current) {
        if (std::unique_ptr<sCameraDeviceState> state = device->GetDeviceState())
            mSavedState = std::move(state);
    }
    if (const int index = IndexOfDevice(device); index >= 0)
        mRegistrations[index].active = false;
    // The device goes back to its source, which deletes it.
    if (current)
        static_cast<void>(mCurrent.release());
    return kVarOK;
}

}  // namespace CameraDevice
