/*
 * Runs one simulated camera on a bus of its own and lets signals plug it in and out. Install sets
 * the backend, then the accepted vendor ids, then plugs the camera; each new camera gets a new
 * model, configured before the bus sees it. Signals travel as single bytes through a pipe to a
 * thread that calls Plug or Unplug. Camera and model are replaced together under one lock, so
 * either both are set or both are empty.
 */
#include "SimulatedCamera.h"

#include "SimRig.h"

#include "cordexa/Backend.h"
#include "cordexa/CameraDevice.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace usbsim {
namespace {

// The write end of the signal pipe of the one instance that takes signals; -1 without.
std::atomic<int> gSignalWriter{-1};

// Keeps to what a signal handler may do: an atomic load and a write. Restoring errno hides the
// write's error from the interrupted code.
void OnSignal(int signal)
{
    const int fd = gSignalWriter.load();
    if (fd < 0)
        return;
    const char command = signal == SIGUSR1 ? 'u' : 'p';
    const int saved = errno;
    [[maybe_unused]] const ssize_t written = write(fd, &command, 1);
    errno = saved;
}

// Parameter numbers of the camera's table (the host's names in brackets).
enum : uint16_t {
    kNumberShutter = 9,          // Shutter: a packed exposure time
    kNumberAperture = 8,         // Aperture: a packed f-number
    kNumberIso = 10,             // Iso
    kNumberSensorType = 14,      // SensorType
    kNumberIrType = 16,          // IrType
    kNumberSensorWidth = 18,     // SensorWidth
    kNumberSensorHeight = 19,    // SensorHeight
    kNumberRunning = 28,         // Running
    kNumberBackType = 36,        // BackType
    kNumberSensorUnit = 37,      // SensorUnitString: the camera's name
    kNumberSerialString = 39,    // SerialString
    kNumberCalibrationBlockSize = 43,  // CalibrationBlockSize
    kNumberTetherEnabled = 51,   // RoduduedCaptureEnabled
    kNumberLensMounted = 61,     // LensMounted
};

// A packed ratio (numerator << 16 | denominator) as the camera's value text.
std::string RatioText(uint32_t numerator, uint32_t denominator)
{
    // 1/125 packs to 0x0001007d and gives "r0001007d": nine characters and the terminator fit the
    // 16 bytes. Both parts have to stay below 65536, or the denominator spills into the numerator
    // and the numerator loses its high bits.
    char text[16];
    std::snprintf(text, sizeof text, "r%08x", (numerator << 16) | denominator);
    return text;
}

}  // namespace

SimCaptureInfo SimulatedCamera::CaptureInfo()
{
    SimCaptureInfo info;
    info.make = kMake;
    info.model = kModel;
    info.iso = kIso;
    // Has to agree with kShutterText and kApertureText, which state the same settings as text.
    info.exposure[0] = 1;
    info.exposure[1] = 125;
    info.fNumber[0] = 8;
    info.fNumber[1] = 1;
    return info;
}

std::shared_ptr<const std::vector<uint8_t>> SimulatedCamera::Capture(uint32_t index)
{
    SimCaptureInfo info = CaptureInfo();
    info.imageId = index;
    return std::make_shared<const std::vector<uint8_t>>(MakeCaptureFile(info, SimulatedFrame(info, index)));
}

SimulatedCamera::SimulatedCamera() : mBus(std::make_shared<SimBus>()) {}

std::unique_ptr<SimulatedCamera> SimulatedCamera::Install(std::string& error)
{
    std::unique_ptr<SimulatedCamera> camera(new SimulatedCamera());
    if (!USB::SetBackend(camera->mBus)) {
        error = "the USB library already uses its USB stack";
        return nullptr;
    }
    USB::CameraDevice::SetMakerVendorIds(kSimVendorFirst, kSimVendorSecond);
    camera->Plug();
    return camera;
}

SimulatedCamera::~SimulatedCamera()
{
    if (mSignalThread.joinable()) {
        // The order matters: with the writer at -1 a later handler call returns without writing.
        // The thread reads 'q' after the commands already in the pipe, and it is joined before the
        // pipe closes and before Unplug, so a pending 'p' cannot leave a camera behind.
        gSignalWriter.store(-1);
        std::signal(SIGUSR1, SIG_DFL);
        std::signal(SIGUSR2, SIG_DFL);
        const char quit = 'q';
        [[maybe_unused]] const ssize_t written = write(mSignalPipe[1], &quit, 1);
        mSignalThread.join();
    }
    for (int& fd : mSignalPipe) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    Unplug();
    USB::SetBackend(nullptr);
}

void SimulatedCamera::ConfigureModel(SimCameraModel& model)
{
    const SimCaptureInfo info = CaptureInfo();
    model.SetInt(kNumberRunning, 1);
    model.SetInt(kNumberTetherEnabled, 1);
    model.SetInt(kNumberSensorType, info.sensorType);
    model.SetInt(kNumberIrType, 0);
    model.SetInt(kNumberBackType, 41);
    model.SetInt(kNumberSensorWidth, int32_t(info.width));
    model.SetInt(kNumberSensorHeight, int32_t(info.height));
    model.SetChars(kNumberSensorUnit, kModel);
    model.SetChars(kNumberSerialString, kSerial);
    model.SetInt(kNumberLensMounted, 1);
    model.SetInt(kNumberIso, int32_t(kIso));
    model.SetControl(kNumberIso, true, true, "LI4,100,200,400,800");
    model.SetValue(kNumberAperture, RatioText(info.fNumber[0], info.fNumber[1]));
    // substr(1) drops each ratio's own 'r', since the prefix has one already: 32/1 and 4/1 give
    // "MNr00200001,00040001,00000000".
    model.SetControl(kNumberAperture, true, true, "MNr" + RatioText(32, 1).substr(1) + "," + RatioText(4, 1).substr(1) + ",00000000");
    model.SetValue(kNumberShutter, RatioText(info.exposure[0], info.exposure[1]));
    model.SetControl(kNumberShutter, true, true, "MNr" + RatioText(1, 4000).substr(1) + "," + RatioText(32, 1).substr(1) + ",00000000");
    // Capture is static and the lambda holds no `this`, so the model does not depend on this
    // object's lifetime here.
    model.SetCaptureMaker([](uint32_t index) { return Capture(index); });
    model.SetCountCurrentImages(true);
    // The camera corrects its captures itself: it has no calibration block to send.
    model.SetControl(kNumberCalibrationBlockSize, false, false, "");
}

void SimulatedCamera::Plug()
{
    std::lock_guard<std::mutex> lock(mLock);
    if (mCamera)
        return;
    SimCameraConfig config;
    config.vendorId = kSimVendorFirst;
    // A USB 3 link, as the backs have: the camera tool marks slower links in the name.
    config.bcdUSB = 0x0300;
    config.manufacturer = kMake;
    config.product = kModel;
    config.serial = kSerial;
    mCamera = std::make_shared<SimCamera>(*mBus, config);
    mModel = std::make_unique<SimCameraModel>(mCamera, mBus.get());
    // Done before the bus gets the camera, so a host that reacts at once finds the parameters set.
    ConfigureModel(*mModel);
    mBus->Plug(mCamera);
}

void SimulatedCamera::Unplug()
{
    std::shared_ptr<SimCamera> camera;
    std::unique_ptr<SimCameraModel> model;
    {
        std::lock_guard<std::mutex> lock(mLock);
        // Moved out under the lock and used after it: the bus call runs without mLock, and the
        // model lives until that call returns. IsPlugged already answers false meanwhile.
        camera = std::move(mCamera);
        model = std::move(mModel);
    }
    if (camera)
        mBus->Unplug(camera);
}

bool SimulatedCamera::IsPlugged()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mCamera != nullptr;
}

// Applies to the camera plugged in now; without one the request is dropped, and a later camera
// does not inherit it.
void SimulatedCamera::UnplugDuringNextCaptureRead(size_t bytes)
{
    std::lock_guard<std::mutex> lock(mLock);
    if (mModel)
        mModel->UnplugDuringNextCaptureRead(bytes);
}

void SimulatedCamera::ControlBySignals()
{
    if (mSignalThread.joinable() || pipe2(mSignalPipe, O_CLOEXEC) != 0)
        return;
    if (const char* after = std::getenv("LUMIGRADE_SIMULATED_UNPLUG_AFTER")) {
        char* end = nullptr;
        const unsigned long long bytes = std::strtoull(after, &end, 10);
        // The whole text has to be a number: "4096" is applied, "4096k" is ignored.
        if (end != after && *end == '\0')
            UnplugDuringNextCaptureRead(size_t(bytes));
    }
    // Writer and thread are ready before the handlers are installed, so the first signal finds a
    // reader.
    gSignalWriter.store(mSignalPipe[1]);
    mSignalThread = std::thread([this] { SignalLoop(); });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // Lets system calls that a signal interrupts resume where they can, instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &action, nullptr);
    sigaction(SIGUSR2, &action, nullptr);
}

// Plug and Unplug lock a mutex, which a signal handler must not do, so they run on this thread.
// End of file or a read error other than EINTR ends the loop just as 'q' does.
void SimulatedCamera::SignalLoop()
{
    pthread_setname_np(pthread_self(), "Sim camera");
    for (;;) {
        char command = 0;
        const ssize_t n = read(mSignalPipe[0], &command, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || command == 'q')
            return;
        if (command == 'u')
            Unplug();
        else if (command == 'p')
            Plug();
    }
}

}  // namespace usbsim
