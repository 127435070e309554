/*
 * Sets up and tears down a USB test setting around a simulated bus, and records the devices that
 * arrive and leave. The bus becomes the library's backend first, then the bus manager starts, and
 * Start registers the recording manager with it. Device callbacks and waiting test threads share
 * the counters and lists under one lock and one condition variable. Teardown removes the devices
 * first and the backend last.
 */
#include "SimRig.h"

#include <stdexcept>

namespace usbsim {

RecordingDeviceManager::RecordingDeviceManager(const std::vector<uint16_t>& vendors,
                                               const std::vector<uint16_t>& products)
    : USB::DeviceManager(vendors, products)
{
}

RecordingDeviceManager::~RecordingDeviceManager()
{
    Deinitialize();
    DeleteDevices();
}

// A refused device counts as a call but is not listed, so a test can wait for a refusal too.
int RecordingDeviceManager::DeviceAttached(USB::CameraDevice* device)
{
    std::lock_guard<std::mutex> lock(mLock);
    ++mAttachCalls;
    if (mAttachResult == 0)
        mAttached.push_back(device);
    mWake.notify_all();
    return mAttachResult;
}

void RecordingDeviceManager::DeviceDetached(USB::CameraDevice* device)
{
    std::lock_guard<std::mutex> lock(mLock);
    // Unlisting the device before the unique_ptr takes it keeps it in one list; in both,
    // DeleteDevices would delete it twice.
    std::erase(mAttached, device);
    mDetached.emplace_back(device);
    mWake.notify_all();
}

void RecordingDeviceManager::SetAttachResult(int result)
{
    std::lock_guard<std::mutex> lock(mLock);
    mAttachResult = result;
}

// Counts calls since construction: read AttachCalls before the action, then wait for one more.
// False means the timeout passed first.
bool RecordingDeviceManager::WaitForAttachCalls(size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mLock);
    return mWake.wait_for(lock, timeout, [&] { return mAttachCalls >= count; });
}

bool RecordingDeviceManager::WaitForDetached(size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mLock);
    return mWake.wait_for(lock, timeout, [&] { return mDetached.size() >= count; });
}

size_t RecordingDeviceManager::AttachCalls()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mAttachCalls;
}

std::vector<USB::CameraDevice*> RecordingDeviceManager::Attached()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mAttached;
}

size_t RecordingDeviceManager::DetachedCount()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mDetached.size();
}

void RecordingDeviceManager::DeleteDevices()
{
    std::vector<USB::CameraDevice*> attached;
    std::vector<std::unique_ptr<USB::CameraDevice>> detached;
    {
        // The lists are emptied under the lock but the devices die outside it, so a destructor
        // that waits for another thread does not block that thread on mLock. A repeated call finds
        // both lists empty.
        std::lock_guard<std::mutex> lock(mLock);
        attached.swap(mAttached);
        detached.swap(mDetached);
    }
    // Listed devices belong to whoever accepted them: this manager.
    for (USB::CameraDevice* device : attached)
        std::unique_ptr<USB::CameraDevice>{device}.reset();
    detached.clear();
}

SimRig::SimRig(std::vector<uint16_t> vendors, std::vector<uint16_t> products) : mBus(std::make_shared<SimBus>())
{
    if (!USB::SetBackend(mBus))
        throw std::logic_error("SimRig: the library still holds the USB stack");
    USB::CameraDevice::SetMakerVendorIds(kSimVendorFirst, kSimVendorSecond);
    mManager = std::make_unique<RecordingDeviceManager>(vendors, products);
    USB::BusManager::Instance()->Initialize();
}

SimRig::~SimRig()
{
    // Devices go while the event thread still runs: their endpoints wait for the
    // completions of transfers still in flight.
    mManager->Deinitialize();
    mManager->DeleteDevices();
    USB::BusManager::Unload();
    // The bus manager was given this object as a raw pointer, so it is freed only after Unload.
    mManager.reset();
    USB::SetBackend(nullptr);
}

std::shared_ptr<SimCamera> SimRig::Plug(SimCameraConfig config)
{
    auto camera = std::make_shared<SimCamera>(*mBus, std::move(config));
    mBus->Plug(camera);
    return camera;
}

void SimRig::Start()
{
    if (!mStarted)
        USB::BusManager::Instance()->AddDeviceManager(mManager.get());
    mStarted = true;
}

USB::CameraDevice* SimRig::PlugAndClaim(SimCameraConfig config, std::shared_ptr<SimCamera>& camera)
{
    Start();
    const size_t before = mManager->AttachCalls();
    // Set before the wait, so the caller holds the camera even when null is returned.
    camera = Plug(std::move(config));
    if (!mManager->WaitForAttachCalls(before + 1, std::chrono::seconds(10)))
        return nullptr;
    auto attached = mManager->Attached();
    if (attached.empty())
        return nullptr;
    USB::CameraDevice* device = attached.back();
    return device->Claim() ? device : nullptr;
}

}  // namespace usbsim
