#pragma once
// The usual setting of a USB test: a simulated bus installed as the library's backend,
// the bus manager running, and a device manager that records what arrives and leaves.

#include "SimBus.h"
#include "SimCamera.h"

#include "cordexa/BusManager.h"
#include "cordexa/CameraDevice.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace usbsim {

/// The maker's two vendor ids as the simulated cameras use them.
constexpr uint16_t kSimVendorFirst = 0x5A01;
constexpr uint16_t kSimVendorSecond = 0x5A02;

/// A device manager that keeps every accepted device and every departed one.
class RecordingDeviceManager : public USB::DeviceManager {
public:
    RecordingDeviceManager(const std::vector<uint16_t>& vendors, const std::vector<uint16_t>& products);
    ~RecordingDeviceManager() override;

    int DeviceAttached(USB::CameraDevice* device) override;
    void DeviceDetached(USB::CameraDevice* device) override;

    /// What DeviceAttached answers (0 accepts).
    void SetAttachResult(int result);
    /// Waits for at least `count` calls of DeviceAttached (accepted or not).
    bool WaitForAttachCalls(size_t count, std::chrono::milliseconds timeout);
    bool WaitForDetached(size_t count, std::chrono::milliseconds timeout);
    size_t AttachCalls();
    std::vector<USB::CameraDevice*> Attached();
    size_t DetachedCount();
    /// Deletes every device this manager was given.
    void DeleteDevices();

private:
    std::mutex mLock;  // guards everything below
    std::condition_variable mWake;
    int mAttachResult = 0;
    size_t mAttachCalls = 0;
    std::vector<USB::CameraDevice*> mAttached;                  // accepted, still owned by the library's list
    std::vector<std::unique_ptr<USB::CameraDevice>> mDetached;  // handed over on departure
};

class SimRig {
public:
    explicit SimRig(std::vector<uint16_t> vendors = {kSimVendorFirst, kSimVendorSecond},
                    std::vector<uint16_t> products = {1, 2, 3, 4, 5, 6, 7, 8});
    ~SimRig();
    SimRig(const SimRig&) = delete;
    SimRig& operator=(const SimRig&) = delete;

    SimBus& Bus() { return *mBus; }
    std::shared_ptr<SimBus> BusPtr() { return mBus; }
    RecordingDeviceManager& Manager() { return *mManager; }
    /// Plugs a camera in (before or after the manager started).
    std::shared_ptr<SimCamera> Plug(SimCameraConfig config = {});
    void Unplug(const std::shared_ptr<SimCamera>& camera) { mBus->Unplug(camera); }
    /// Registers the manager with the bus manager (devices present arrive now).
    void Start();
    /// Plugs a camera in, waits until it is attached and claims it; null on failure.
    USB::CameraDevice* PlugAndClaim(SimCameraConfig config, std::shared_ptr<SimCamera>& camera);

private:
    std::shared_ptr<SimBus> mBus;
    std::unique_ptr<RecordingDeviceManager> mManager;
    bool mStarted = false;
};

}  // namespace usbsim
