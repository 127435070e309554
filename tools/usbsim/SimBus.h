#pragma once
// A simulated USB bus behind the library's backend seam. Devices plug in and out, and
// every transfer reaches the simulated camera that owns the endpoint. Completions and
// hot-plug notifications are delivered in HandleEvents, on the library's bus-manager
// thread, as with libusb.

#include "cordexa/Backend.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace usbsim {

class SimCamera;
class SimTransfer;

class SimBus : public USB::Backend, public std::enable_shared_from_this<SimBus> {
public:
    SimBus() = default;
    ~SimBus() override;

    int Init() override;
    void Exit() override;
    int RegisterHotplug(HotplugCallback callback, void* user, int& handle) override;
    void DeregisterHotplug(int handle) override;
    int HandleEvents(unsigned timeoutMs) override;
    void InterruptEvents() override;

    /// The camera arrives (reported at once to registrations, or at registration).
    void Plug(const std::shared_ptr<SimCamera>& camera);
    /// The camera leaves: transfers in progress end with "no device", later ones fail.
    void Unplug(const std::shared_ptr<SimCamera>& camera);
    /// References taken by Init and not yet given back.
    int References();

    // Used by the camera, its handles and transfers. Everything of the bus and of its
    // cameras' endpoint queues is guarded by this one lock; it is never held while
    // calling out of the simulation.
    std::mutex& Lock() { return mLock; }
    void NotifyLocked() { mWake.notify_all(); }
    std::condition_variable& Wake() { return mWake; }
    int Submit(const std::shared_ptr<SimTransfer>& transfer);

private:
    struct HotplugRecord {
        std::shared_ptr<SimCamera> camera;
        USB::HotplugEvent event;
    };
    struct Registration {
        HotplugCallback callback;
        void* user;
    };

    std::mutex mLock;
    std::condition_variable mWake;
    int mReferences = 0;
    int mNextHandle = 1;
    bool mInterrupted = false;
    std::map<int, Registration> mRegistrations;
    std::vector<std::shared_ptr<SimCamera>> mCameras;
    std::deque<HotplugRecord> mHotplug;
    std::deque<std::shared_ptr<SimTransfer>> mPending;
};

}  // namespace usbsim
