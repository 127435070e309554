/*
 * Turns hot-plug reports into registered camera devices in two steps. An accepted attach only
 * stores the camera and sets mPending; Poll() later claims it, wraps it in a device, adds that to
 * the holder and announces it. A detach after registration only clears mRegistered, so the next
 * Poll() takes the device out of the holder, and Delete() then frees device and camera. Until then
 * mCamera stays set and further cameras are refused. The flags are shared between threads, so
 * attach, detach, Poll() and Delete() each hold mLock throughout.
 */
#include "camera/device/UsbInterface.h"

#include "camera/device/CameraDeviceHolder.h"
#include "camera/device/CameraDeviceUSBx.h"
#include "core/foundation/DebugManager.h"
#include "cordexa/CameraDevice.h"
#include "cordexa/Debug.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <system_error>

using CameraDevice::CCameraDevice;

namespace {

// The highest USB version any camera arrived with in this process.
std::atomic<uint16_t> gHighestUsbVersion{0};

#ifndef LG_MAKER_VENDOR_FIRST
#define LG_MAKER_VENDOR_FIRST 0
#endif
#ifndef LG_MAKER_VENDOR_SECOND
#define LG_MAKER_VENDOR_SECOND 0
#endif

// How long after an attach a failed claim is tried again on later polls; the longer window applies
// when the camera's TunnelVersion() is above 1.
constexpr unsigned kClaimWindowV1Ms = 1000;
constexpr unsigned kClaimWindowV2Ms = 8000;

}  // namespace

uint16_t CUsbInterface::ConfiguredVendorId(int which)
{
    return which == 0 ? uint16_t(LG_MAKER_VENDOR_FIRST) : uint16_t(LG_MAKER_VENDOR_SECOND);
}

CUsbInterface* CUsbInterface::Create(CameraDevice::CCameraDeviceHolder* holder)
{
    // The library learns the maker's vendor ids from the build's configuration unless the
    // application set them already. Without one no camera could be accepted, and the USB
    // stack is left alone.
    if (USB::CameraDevice::MakerVendorId() == 0)
        USB::CameraDevice::SetMakerVendorIds(ConfiguredVendorId(0), ConfiguredVendorId(1));
    const uint16_t vendor = USB::CameraDevice::MakerVendorId();
    if (vendor == 0) {
        CCameraDevice::Log("CUsbInterface::Create() no maker vendor id is configured");
        return nullptr;
    }
    USB::BusManager* busManager = USB::BusManager::Instance();
    if (busManager == nullptr || !busManager->Initialize())
        return nullptr;
    auto* usbInterface = new CUsbInterface(holder, busManager, vendor);
    // Registration comes after construction, since reports of cameras already present can arrive
    // during this call and need the fields in place.
    busManager->AddDeviceManager(usbInterface);
    return usbInterface;
}

CUsbInterface::CUsbInterface(CameraDevice::CCameraDeviceHolder* holder, USB::BusManager* busManager, uint16_t vendor)
    : USB::DeviceManager({vendor}, {1, 2, 3, 4, 5, 6, 7, 8}), mHolder(holder), mBusManager(busManager)
{
}

CUsbInterface::CUsbInterface() : USB::DeviceManager({}, {}), mHolder(nullptr), mBusManager(nullptr) {}

CUsbInterface::~CUsbInterface()
{
    // No hot-plug report may reach a half-destroyed interface; the device goes while the
    // library's event thread still runs, as its stream may wait for completions.
    Deinitialize();
    {
        std::lock_guard<std::recursive_mutex> lock(mLock);
        // The device was built on mCamera, so it is deleted first and the camera after it.
        // Delete() keeps the same order.
        delete mDevice;
        mDevice = nullptr;
        delete mCamera;
        mCamera = nullptr;
    }
    // The protected constructor leaves mBusManager null, and such an interface has no library to
    // unload.
    if (mBusManager)
        USB::BusManager::Unload();
}

CCameraDevice* CUsbInterface::GetCurrentDevice() const
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    return mDevice;
}

bool CUsbInterface::IsSlowLink() const
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    return mSlowLink;
}

// Returns 0 when the camera is taken and 1 when it is refused. Nothing is claimed here; the work
// is left to Poll().
int CUsbInterface::DeviceAttached(USB::CameraDevice* camera)
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    const uint16_t version = camera->UsbVersion();
    CCameraDevice::Log("CUsbInterface::DeviceAttached() %u %p %p %p %d %d 0x%04x", CCameraDevice::Now(),
                       static_cast<void*>(mCamera), static_cast<void*>(camera), static_cast<void*>(mDevice),
                       mRegistered, mPending, version);
    bool vendorAccepted = false;
    for (uint16_t vendor : VendorIds())
        vendorAccepted |= vendor == camera->VendorID();
    bool productAccepted = false;
    for (uint16_t product : ProductIds())
        productAccepted |= product == camera->ProductID();
    if (!vendorAccepted || !productAccepted)
        return 1;
    // The highest version seen serves only to log a camera that arrives slower than an earlier
    // one; it refuses nothing, and refused cameras do not raise it.
    const uint16_t highest = gHighestUsbVersion.load();
    if (version < highest)
        CCameraDevice::Log("CUsbInterface::DeviceAttached(%p) %04x < %04x", static_cast<void*>(camera), version,
                           highest);
    if (mHolder && mHolder->GetCurrentDevice()) {
        CCameraDevice::Log("CUsbInterface::DeviceAttached(%p) already a device", static_cast<void*>(camera));
        return 1;
    }
    // mCamera outlives a detach until Delete() runs, so a camera that is plugged in again before
    // that is refused here.
    if (mCamera) {
        CCameraDevice::Log("CUsbInterface::DeviceAttached(%p) already a device2", static_cast<void*>(camera));
        return 1;
    }
    // Versions are compared as hexadecimal words: 0x0210 counts as slow, 0x0300 does not.
    mSlowLink = version < 0x0300;
    mCamera = camera;
    mPending = true;
    // Zero means no claim window. After a camera left before it was registered, the next one is
    // registered at the first connected poll, whether its claim works or not.
    mAttachTime = mDetachedEarly ? 0 : CCameraDevice::Now();
    mDetachedEarly = false;
    if (CCameraDevice::IsDebugKey("LogPclib")) {
        const std::string support = GetApplicationSupportSpec().GetFullPath();
        if (!support.empty()) {
            const std::filesystem::path logs = std::filesystem::path(support) / "Logs";
            // The error_code form keeps a failure to create the directory from throwing out of the
            // hot-plug callback.
            std::error_code error;
            std::filesystem::create_directories(logs, error);
            Core::debug_set_file((logs / "PcLib.txt").c_str(), "");
        }
    }
    if (version > highest)
        gHighestUsbVersion.store(version);
    return 0;
}

void CUsbInterface::DeviceDetached(USB::CameraDevice* camera)
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    CCameraDevice::Log("CUsbInterface::DeviceDetached() %u %p %p %p %d %d", CCameraDevice::Now(),
                       static_cast<void*>(mCamera), static_cast<void*>(camera), static_cast<void*>(mDevice),
                       mRegistered, mPending);
    mDetachedEarly = false;
    if (camera != mCamera) {
        // Handed over to us and of no use: it goes.
        delete camera;
        return;
    }
    // The device still uses the camera, so both stay alive here. Clearing mRegistered sends the
    // next Poll() into its removal branch.
    if (mDevice && mRegistered) {
        mRegistered = false;
        mPending = false;
    } else if (mPending) {
        CCameraDevice::Log("\nCUsbInterface::DeviceDetached() Received detach before device was registered.");
        // No device has been built on this camera yet, so it can be deleted at once.
        delete mCamera;
        mCamera = nullptr;
        mRegistered = false;
        mPending = false;
        mDetachedEarly = true;
    }
}

void CUsbInterface::Poll()
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    if (mPending && mCamera && mCamera->Connected()) {
        const unsigned window = mCamera->TunnelVersion() > 1 ? kClaimWindowV2Ms : kClaimWindowV1Ms;
        const uint32_t now = CCameraDevice::Now();
        // Inside the window a failed claim returns with mPending still set, so the next poll tries
        // again. With a 1000 ms window and an attach at 5000, a failure at 5400 is retried; at
        // 6000 the difference is no longer below 1000 and the device is registered even if its
        // claim fails. The very first poll skips this step because mPolled is still false.
        if (!mCamera->Claimed() && mPolled && mAttachTime != 0 && now - mAttachTime < window) {
            if (!mCamera->Claim()) {
                std::fprintf(stderr, "CUsbInterface::Poll(): claim A failed %u\n", now);
                mPolled = true;
                return;
            }
        }
        // A device left from before is taken out of the holder before it is deleted, so the holder
        // keeps no dangling pointer.
        if (mDevice) {
            if (mHolder)
                mHolder->RemoveDevice(mDevice);
            delete mDevice;
            mDevice = nullptr;
        }
        mDevice = new CameraDevice::CCameraDeviceUSBx(mCamera);
        mDevice->SetSlowLink(mSlowLink);
        if (mHolder)
            mHolder->AddDevice(mDevice, 0, this);
        mRegistered = true;
        mPending = false;
        if (mCamera->Claimed() || mCamera->Claim())
            std::fprintf(stderr, "DDEV:CUsbInterface::Poll() device is attached and claimed %u.\n",
                         CCameraDevice::Now());
        else
            std::fprintf(stderr, "CUsbInterface::Poll(): %u claim failed\n", CCameraDevice::Now());
        // The announcement comes last, when the device is in the holder and the claim has been
        // attempted.
        if (mHolder)
            mHolder->NotifyDeviceAppeared(mDevice);
    } else if (mDevice && mCamera && !mRegistered) {
        if (mHolder)
            mHolder->RemoveDevice(mDevice);
    }
    mPolled = true;
}

void CUsbInterface::Delete(CCameraDevice* device)
{
    std::lock_guard<std::recursive_mutex> lock(mLock);
    // A null or outdated pointer is ignored, so only the device held now can be destroyed.
    if (device == nullptr || device != mDevice)
        return;
    delete mDevice;
    mDevice = nullptr;
    // Clearing mCamera is what lets DeviceAttached() accept the next camera.
    delete mCamera;
    mCamera = nullptr;
    CCameraDevice::Log("CUsbInterface::Delete() CameraDevice is deleted.");
}
