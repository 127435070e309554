#pragma once
// The setting of the USB device tests: a simulated bus with one claimed camera, the camera
// model speaking the camera messages, and an inbox for what the device's callbacks deliver
// on their own threads.

#include "camera/device/CameraDeviceUSBx.h"
#include "cordexa/CameraDevice.h"
#include "SimCameraModel.h"
#include "SimRig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace usbtest {

using Bytes = std::vector<uint8_t>;
constexpr auto kWait = std::chrono::seconds(10);

/// What callbacks delivered, in the order they ran.
template <typename T>
class Inbox {
public:
    void Add(T item)
    {
        std::lock_guard<std::mutex> lock(mLock);
        mItems.push_back(std::move(item));
        mWake.notify_all();
    }
    /// Waits until `count` items came; false on timeout (which only bounds a failing test).
    bool WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(mLock);
        return mWake.wait_for(lock, kWait, [&] { return mItems.size() >= count; });
    }
    std::vector<T> Items()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mItems;
    }
    size_t Size()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mItems.size();
    }

private:
    std::mutex mLock;
    std::condition_variable mWake;
    std::vector<T> mItems;
};

/// Checks `condition` again every few milliseconds until it holds; for states nothing
/// announces. The timeout only bounds a failing test.
inline bool Eventually(const std::function<bool()>& condition)
{
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

/// The device with its response store in reach, so a test can tell that a late response
/// has arrived.
template <typename Base>
class Probe : public Base {
public:
    using Base::Base;
    bool ResponseStored()
    {
        std::lock_guard<std::mutex> lock(this->mWaiter->mutex);
        return this->mWaiter->received;
    }
    bool ImageListStale() const { return this->mImageListStale.load(); }
};

/// One claimed camera with its model and a device over it.
template <typename Device = CameraDevice::CCameraDeviceUSBx>
struct UsbRig {
    explicit UsbRig(usbsim::SimCameraConfig config = {})
    {
        usb = rig.PlugAndClaim(config, camera);
        // The library marks the camera connected right after it accepted it.
        if (!usb || !Eventually([this] { return usb->Connected(); }))
            return;
        model = std::make_unique<usbsim::SimCameraModel>(camera, &rig.Bus());
        device = std::make_unique<Probe<Device>>(usb);
    }
    ~UsbRig()
    {
        device.reset();
        model.reset();
    }
    /// Messages the host sent so far.
    size_t Sent() { return model->RequestCount(); }

    usbsim::SimRig rig;
    std::shared_ptr<usbsim::SimCamera> camera;
    USB::CameraDevice* usb = nullptr;
    std::unique_ptr<usbsim::SimCameraModel> model;
    std::unique_ptr<Probe<Device>> device;
};

}  // namespace usbtest
