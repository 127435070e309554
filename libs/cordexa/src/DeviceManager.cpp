/*
 * Turns hotplug notifications into a list of attached cameras. The backend calls HotplugHandler,
 * which only filters and queues; one worker thread takes the events and HandleEvent adds or
 * removes the device. Initialize and Deinitialize start and stop this and may be repeated.
 * mStateLock covers starting and stopping, mEventLock the queue and stop flag, and mLock the
 * device list.
 */
#include "cordexa/BusManager.h"
#include "cordexa/CameraDevice.h"

#include "cordexa/Debug.h"
#include "Internal.h"

#include <algorithm>

namespace USB {

DeviceManager::DeviceManager(const std::vector<uint16_t>& vendorIds, const std::vector<uint16_t>& productIds)
    : mVendorIds(vendorIds), mProductIds(productIds)
{
    BusManager::RefLibUSB();
}

// Deinitialize still calls the backend, so the reference taken in the constructor is given back
// only after it.
DeviceManager::~DeviceManager()
{
    Deinitialize();
    BusManager::DerefLibUSB();
}

bool DeviceManager::Initialize()
{
    std::lock_guard<std::mutex> state(mStateLock);
    if (mInitialized)
        return true;
    {
        std::lock_guard<std::mutex> lock(mEventLock);
        // Left over from an earlier Deinitialize, a true value would make the new thread exit at
        // once.
        mStopEvents = false;
    }
    // The thread exists before the registration because devices already present are
    // reported while it runs.
    mHotplugThread = std::thread(&DeviceManager::HotplugThread, this);
    int handle = 0;
    if (GetBackend().RegisterHotplug(&DeviceManager::HotplugHandler, this, handle) != BACKEND_SUCCESS) {
        {
            std::lock_guard<std::mutex> lock(mEventLock);
            // On a failed registration the thread must be ended and joined before returning: a
            // later Initialize assigns to mHotplugThread, and assigning to a joinable std::thread
            // terminates the program.
            mStopEvents = true;
            mEventWake.notify_all();
        }
        mHotplugThread.join();
        return false;
    }
    mHotplugHandle = handle;
    mInitialized = true;
    return true;
}

// The order matters: deregister, then set the stop flag so that a late notification is dropped by
// HotplugHandler, then join, and only then empty the list the worker uses. mStateLock is held
// across the join, so code run by the worker must not call Initialize, Deinitialize or
// Initialized.
void DeviceManager::Deinitialize()
{
    std::lock_guard<std::mutex> state(mStateLock);
    if (!mInitialized)
        return;
    GetBackend().DeregisterHotplug(mHotplugHandle);
    {
        std::lock_guard<std::mutex> lock(mEventLock);
        mStopEvents = true;
        mEvents.clear();
        mEventWake.notify_all();
    }
    if (mHotplugThread.joinable())
        mHotplugThread.join();
    {
        std::lock_guard<std::mutex> lock(mLock);
        // Only the pointers go; the devices belong to the derived class, and DeviceDetached is not
        // called for them here.
        mDevices.clear();
    }
    mInitialized = false;
}

bool DeviceManager::Initialized() const
{
    std::lock_guard<std::mutex> state(mStateLock);
    return mInitialized;
}

size_t DeviceManager::GetNumDevices() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mDevices.size();
}

// `user` is the manager given to RegisterHotplug. Matching is by vendor id alone, and an empty
// vendor list lets nothing through. The device work is left to the worker so that the notification
// returns quickly.
void DeviceManager::HotplugHandler(void* user, const std::shared_ptr<BackendDevice>& device, HotplugEvent event)
{
    auto* manager = static_cast<DeviceManager*>(user);
    if (device == nullptr)
        return;
    const uint16_t vendor = device->Descriptor().idVendor;
    if (std::find(manager->mVendorIds.begin(), manager->mVendorIds.end(), vendor) == manager->mVendorIds.end())
        return;
    std::lock_guard<std::mutex> lock(manager->mEventLock);
    if (manager->mStopEvents)
        return;
    manager->mEvents.push_back(Event{device, event});
    manager->mEventWake.notify_all();
}

void DeviceManager::HotplugThread()
{
    // One thread per manager takes the events in the order they came, so arrivals and
    // departures of one device can never overtake each other.
    cordexa::NameThread("HOTPLUG");
    for (;;) {
        Event event;
        {
            std::unique_lock<std::mutex> lock(mEventLock);
            mEventWake.wait(lock, [this] { return mStopEvents || !mEvents.empty(); });
            if (mStopEvents)
                return;
            event = std::move(mEvents.front());
            mEvents.pop_front();
        }
        // Runs without mEventLock, so new notifications can be queued while a device is being
        // handled.
        HandleEvent(event);
    }
}

// Both kinds of event need a temporary CameraDevice, because SameAs compares two of them. Unless
// an arrival is accepted, it is destroyed on return.
void DeviceManager::HandleEvent(const Event& event)
{
    auto created = std::make_unique<CameraDevice>(event.device);
    // Held through the calls below, so DeviceAttached and DeviceDetached must not call
    // GetNumDevices, which takes the same lock.
    std::lock_guard<std::mutex> lock(mLock);
    if (event.event == HotplugEvent::Arrived) {
        // A second arrival of a listed device is ignored, which keeps each device in the list
        // once.
        for (CameraDevice* listed : mDevices) {
            if (listed->SameAs(*created))
                return;
        }
        // A nonzero result refuses the device: it is not listed, and `created` deletes it.
        if (DeviceAttached(created.get()) != 0)
            return;
        CameraDevice* device = created.release();  // owned by the derived class from here
        mDevices.push_back(device);
        device->DeviceConnected();
        HotplugDebugPrint(device, "ATTACHED");
    } else if (event.event == HotplugEvent::Left) {
        auto it = std::find_if(mDevices.begin(), mDevices.end(),
                               [&](CameraDevice* listed) { return created->SameAs(*listed); });
        // Reached, for example, when a device that DeviceAttached refused is unplugged.
        if (it == mDevices.end())
            return;
        CameraDevice* device = *it;
        mDevices.erase(it);
        HotplugDebugPrint(device, "DETACHED");
        device->DeviceDisconnected();
        // This comes last because the owner may delete the device here; nothing uses the pointer
        // afterwards.
        DeviceDetached(device);
    }
}

void DeviceManager::HotplugDebugPrint(CameraDevice* device, const char* text)
{
    if (device == nullptr)
        return;
    const uint16_t version = device->UsbVersion();
    Core::debug_print("USB hotplugging: DEVICE %s", text != nullptr ? text : "");
    Core::debug_print("   BUS:ADDR:PORT    = %03u:%03u:%03u", device->BusNumber(), device->DeviceAddress(),
                      device->PortNumber());
    Core::debug_print("   VID:PID          = %04X:%04X", device->VendorID(), device->ProductID());
    Core::debug_print("   USB version      = %u.%u", version >> 8, version & 0xFF);
    Core::debug_print("   Serial number    = \"%s\"", device->SerialNumber().c_str());
    Core::debug_print("   Manufacturer     = \"%s\"", device->Manufacturer().c_str());
    Core::debug_print("   Product name     = \"%s\"", device->Product().c_str());
}

}  // namespace USB
