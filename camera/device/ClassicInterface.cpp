/*
 * Creates, registers and deletes the classic device as its camera comes and goes. DeviceAppeared
 * and SetInterface both build through MakeDevice and register with the holder, and whichever runs
 * second completes the pair. Removal goes through DropDevice, which clears the holder's references
 * before deleting.
 */
#include "camera/device/ClassicInterface.h"

#include "camera/device/CameraDeviceHolder.h"
#include "camera/link/HWInterface.h"

#include <memory>
#include <vector>

namespace CameraDevice {

CClassicInterface::~CClassicInterface()
{
    // The holder is dereferenced here, so it must still exist when this object is destroyed with a
    // device.
    if (mDevice && !(mHolder && mHolder->GetCurrentDevice() == mDevice))
        delete mDevice;
    mDevice = nullptr;
}

void CClassicInterface::SetDeviceClock(CCameraDeviceClassic::Clock clock, CCameraDeviceClassic::Sleeper sleep)
{
    // MakeDevice passes these to the constructor, so set them before a device is created.
    mClock = std::move(clock);
    mSleep = std::move(sleep);
}

int32_t CClassicInterface::GetDeviceCode(uint64_t serviceId) const
{
    // Kind 9 with index 0 gives 9 × 65536 + 0 = 0x90000.
    return mTransport != nullptr && serviceId == mTransport->GetDeviceGUID() ? kDeviceCodeKind9 : 0;
}

CCameraDeviceClassic* CClassicInterface::MakeDevice(int32_t code)
{
    auto device = std::make_unique<CCameraDeviceClassic>(mTransport, mHolder ? mHolder->GetTaskManager() : nullptr,
                                                         mClock, mSleep, mCamera);
    if (!device->IsValid()) {
        CCameraDevice::Log("CClassicInterface::DeviceAppeared(%d) invalid device", static_cast<int>(code));
        return nullptr;
    }
    // Ownership passes to the caller; on the invalid path above, the unique_ptr deletes the
    // device.
    return device.release();
}

void CClassicInterface::DropDevice()
{
    if (!mDevice)
        return;
    CCameraDeviceClassic* device = mDevice;
    if (mHolder) {
        mHolder->RemoveDevice(device);
        // The camera lets go of its device when told; one it did not bind is taken back here.
        if (mHolder->GetCurrentDevice() == device)
            mHolder->DeactivateDevice(device);
    }
    mDevice = nullptr;
    delete device;
}

void CClassicInterface::SetInterface(CHWInterface* transport)
{
    CHWInterface* old = mTransport;
    mTransport = transport;
    // The pointer is already stored, so a null transport unbinds and later arrivals only reserve a
    // place.
    if (transport == nullptr || transport == old || mHolder == nullptr)
        return;
    std::vector<sDeviceRegistration> records;
    mHolder->GetRegistrations(records);
    for (const sDeviceRegistration& record : records) {
        if (record.device != nullptr || record.owner != this)
            continue;
        CCameraDeviceClassic* device = MakeDevice(record.key);
        if (!device)
            continue;
        // The old device is dropped only once its replacement exists, so a failed MakeDevice
        // leaves it in place.
        DropDevice();
        mDevice = device;
        mHolder->AddDevice(mDevice, record.key, this);
    }
}

void CClassicInterface::DeviceAppeared(int32_t code)
{
    if (!mHolder)
        return;
    if (mHolder->GetCurrentDevice() != nullptr) {
        CCameraDevice::Log("CClassicInterface::DeviceAppeared(%d) allready a device", static_cast<int>(code));
        return;
    }
    if (mTransport) {
        DropDevice();
        mDevice = MakeDevice(code);
        if (!mDevice)
            return;
    }
    mHolder->AddDevice(mDevice, code, this);
}

void CClassicInterface::DeviceDisappeared(int32_t code)
{
    if (mTransport && code != mTransport->GetDeviceID().GetCode())
        return;
    // The device runs on the transport, so it goes before CloseDevice.
    if (mHolder && mDevice)
        DropDevice();
    mDevice = nullptr;
    if (mTransport)
        mTransport->CloseDevice();
}

}  // namespace CameraDevice
