#pragma once
// CClassicInterface: the source of the classic camera device. The camera link's transport
// tells it when a camera back arrives or goes (by its code, kind × 65536 + index, which is
// also the key the device is registered under); it then creates the classic camera device on
// the transport it was bound to and registers it with the camera's device holder, or
// unregisters and deletes it. A camera that arrives before the transport is bound gets a
// reserved place in the holder, which SetInterface fills.
//
// Ownership: the interface owns the device it created except while the holder has it
// current; the holder gives it back when it lets it go. The transport is not owned.
//
// Threads: the transport's notifications and SetInterface come from the camera's set-up and
// the transport's scan, which do not overlap.

#include "camera/device/CameraDeviceClassic.h"
#include "camera/link/LinkDeviceListener.h"

#include <cstdint>

class CHWInterface;

namespace CameraDevice {

class CCameraDeviceHolder;

class CClassicInterface : public CLinkDeviceListener {
public:
    /// The code of the devices the transport reports on its kind 9.
    static constexpr int32_t kDeviceCodeKind9 = 0x90000;

    CClassicInterface() = default;
    CClassicInterface(const CClassicInterface&) = delete;
    CClassicInterface& operator=(const CClassicInterface&) = delete;
    /// Deletes the device it created unless the holder has it current.
    ~CClassicInterface() override;

    /// The camera's device holder (not owned); set once by the camera object.
    void SetHolder(CCameraDeviceHolder* holder) { mHolder = holder; }
    /// Binds the transport (not owned). A new transport fills the places the holder reserved
    /// for this interface with devices on it; the bound one again, or none, changes nothing.
    void SetInterface(CHWInterface* transport);
    CHWInterface* GetInterface() const { return mTransport; }
    /// The clock and sleep the devices it creates run on (the tick clock when not set).
    void SetDeviceClock(CCameraDeviceClassic::Clock clock, CCameraDeviceClassic::Sleeper sleep);
    /// kDeviceCodeKind9 when a transport is bound and the identifier is its own, else 0.
    int32_t GetDeviceCode(uint64_t serviceId) const;
    CCameraDeviceClassic* GetDevice() const { return mDevice; }
    /// The camera object the links of the devices it creates report to (not owned).
    void SetLinkCamera(CLinkCamera* camera) { mCamera = camera; }

    void DeviceAppeared(int32_t code) override;
    /// Only the bound transport's own device is let go; others are not this camera's.
    void DeviceDisappeared(int32_t code) override;

private:
    /// A device on the transport with the holder's task manager; null (logged) when it
    /// cannot talk to its camera.
    CCameraDeviceClassic* MakeDevice(int32_t code);
    /// Unregisters the device and deletes it.
    void DropDevice();

    CCameraDeviceHolder* mHolder = nullptr;
    CHWInterface* mTransport = nullptr;
    uint64_t mReserved = 0;
    CCameraDeviceClassic* mDevice = nullptr;
    CCameraDeviceClassic::Clock mClock;
    CCameraDeviceClassic::Sleeper mSleep;
    CLinkCamera* mCamera = nullptr;
};

}  // namespace CameraDevice
