#pragma once
// The simulated camera of `lumigrade --simulated-camera`: a simulated USB bus installed as
// the USB library's backend before anything opens the USB stack, the simulated cameras'
// vendor ids accepted, and one camera plugged in. The camera is a SimCameraModel set up as
// a tethered medium-format camera (sensor, sizes, ISO, aperture and shutter with their
// ranges) whose take-picture makes a capture appear: a capture file of SimCaptureFile whose
// frame differs with every capture and whose unique id ends in the capture's index.
//
// While the program runs, SIGUSR1 pulls the camera out and SIGUSR2 plugs a new one in; with
// LUMIGRADE_SIMULATED_UNPLUG_AFTER=<bytes> in the environment the camera leaves after that
// many bytes of the first capture it sends. Tests drive the real program with them.

#include "SimBus.h"
#include "SimCamera.h"
#include "SimCameraModel.h"
#include "SimCaptureFile.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace usbsim {

class SimulatedCamera {
public:
    /// The camera's texts: the maker, the model (also the name the camera gives itself) and
    /// its serial number.
    static constexpr const char* kMake = "Varnelholm";
    static constexpr const char* kModel = "Simulated S1";
    static constexpr const char* kSerial = "SIM0001";
    /// What the camera reports and what its captures carry.
    static constexpr uint32_t kIso = 200;
    static constexpr const char* kApertureText = "8";
    static constexpr const char* kShutterText = "1/125";

    /// The record every capture is written from (its image id set per capture).
    static SimCaptureInfo CaptureInfo();
    /// The bytes of capture `index` as the camera serves them.
    static std::shared_ptr<const std::vector<uint8_t>> Capture(uint32_t index);

    /// Installs the bus as the library's backend, makes the library accept the simulated
    /// vendor ids and plugs one camera in. Null (with `error` set) when the library's USB
    /// stack is already in use.
    static std::unique_ptr<SimulatedCamera> Install(std::string& error);
    /// Unplugs the camera and gives the backend seam back. The library's bus manager must be
    /// unloaded first (the device manager that used it gone).
    ~SimulatedCamera();
    SimulatedCamera(const SimulatedCamera&) = delete;
    SimulatedCamera& operator=(const SimulatedCamera&) = delete;

    /// SIGUSR1 unplugs the camera, SIGUSR2 plugs a new one; and the environment's
    /// LUMIGRADE_SIMULATED_UNPLUG_AFTER is applied. For one instance in the process.
    void ControlBySignals();

    /// The camera leaves the bus (nothing when none is plugged in).
    void Unplug();
    /// A new camera arrives (nothing when one is plugged in).
    void Plug();
    bool IsPlugged();
    /// The next capture read sends `bytes` of the capture, then the camera leaves.
    void UnplugDuringNextCaptureRead(size_t bytes);

private:
    SimulatedCamera();
    void ConfigureModel(SimCameraModel& model);
    void SignalLoop();

    std::shared_ptr<SimBus> mBus;
    std::mutex mLock;  // guards the camera and its model
    std::shared_ptr<SimCamera> mCamera;
    std::unique_ptr<SimCameraModel> mModel;
    int mSignalPipe[2] = {-1, -1};
    std::thread mSignalThread;
};

}  // namespace usbsim
