#pragma once
// Finding the cameras: the process-wide bus manager that pumps USB events, and the
// abstract hot-plug watcher the application derives from.

#include "cordexa/Backend.h"
#include "cordexa/Cordexa.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace USB {

class CameraDevice;
class DeviceManager;

/// The one event thread of the process: every asynchronous completion and hot-plug
/// notification runs on it.
class CORDEXA_EXPORT BusManager {
public:
    /// The singleton, created (with its event thread) on first use.
    static BusManager* Instance();
    /// Takes the library's reference on the USB stack; true once that succeeded.
    bool Initialize();
    /// Registers and initialises a watcher; false when it is registered already.
    bool AddDeviceManager(DeviceManager* manager);
    /// Stops and joins the event thread and destroys the singleton. Registered watchers
    /// stay initialised.
    static void Unload();

    /// Reference counting of the USB stack; RefLibUSB returns 0 or the stack's error.
    static int RefLibUSB();
    static void DerefLibUSB();

    BusManager(const BusManager&) = delete;
    BusManager& operator=(const BusManager&) = delete;

private:
    BusManager();
    ~BusManager();
    void ThreadMain();

    static std::mutex m_mutex;  // guards m_instance and the fields below
    static BusManager* m_instance;
    std::condition_variable m_wake;  // wakes the idle event thread on Initialize and stop
    bool m_stop = false;
    bool m_initialized = false;
    std::vector<DeviceManager*> m_managers;
    std::thread m_thread;
};

/// Watches the bus for devices of the listed vendors. Arrivals and departures are handled
/// in order on the manager's own hot-plug thread; `DeviceAttached` and `DeviceDetached`
/// run there, one at a time.
class CORDEXA_EXPORT DeviceManager {
public:
    DeviceManager(const std::vector<uint16_t>& vendorIds, const std::vector<uint16_t>& productIds);
    /// Deinitialises when initialised. A derived class calls `Deinitialize` in its own
    /// destructor, so that no hook runs while it is torn down.
    virtual ~DeviceManager();
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    /// 0 accepts the device (it is listed; the manager's caller may use it until
    /// `DeviceDetached`), anything else refuses it (it is deleted).
    virtual int DeviceAttached(CameraDevice* device) = 0;
    /// The device left and is disconnected; from now on the callee owns and deletes it.
    virtual void DeviceDetached(CameraDevice* device) = 0;

    /// Starts the hot-plug thread and registers for hot-plug events; devices already
    /// present are reported as arrivals.
    bool Initialize();
    /// Deregisters, stops and joins the hot-plug thread and forgets the listed devices
    /// (without deleting them).
    void Deinitialize();
    bool Initialized() const;
    size_t GetNumDevices() const;
    const std::vector<uint16_t>& VendorIds() const { return mVendorIds; }
    const std::vector<uint16_t>& ProductIds() const { return mProductIds; }

    static void HotplugDebugPrint(CameraDevice* device, const char* text);

private:
    struct Event {
        std::shared_ptr<BackendDevice> device;
        HotplugEvent event;
    };
    static void HotplugHandler(void* user, const std::shared_ptr<BackendDevice>& device, HotplugEvent event);
    void HotplugThread();
    void HandleEvent(const Event& event);

    mutable std::mutex mLock;  // guards mDevices and serialises attach and detach
    std::vector<CameraDevice*> mDevices;
    std::vector<uint16_t> mVendorIds;
    std::vector<uint16_t> mProductIds;
    mutable std::mutex mStateLock;  // guards mInitialized and mHotplugHandle
    bool mInitialized = false;
    int mHotplugHandle = 0;
    std::mutex mEventLock;  // guards mEvents and mStopEvents
    std::condition_variable mEventWake;
    std::deque<Event> mEvents;
    bool mStopEvents = false;
    std::thread mHotplugThread;
};

}  // namespace USB
