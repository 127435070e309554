/*
 * Builds and tears down the camera object, binds and releases the device that the device holder
 * announces, and counts the operations running on it. A connect replaces a device still bound,
 * resets what was learnt from the old one, and passes the new one to the capture fetcher. A
 * disconnect blocks new uses, waits for the count to reach 0 and only then releases the device.
 * Both report to the poll through fEventFlags and leave a short text in fInitDebug. The device
 * mutex is made in SetTaskManager, and until then BeginDeviceUse refuses every use.
 */
#include "camera/control/Camera.h"

#include "camera/control/BurstTimer.h"
#include "camera/control/CameraData.h"
#include "camera/control/Task3fWriter.h"
#include "camera/device/CameraActions.h"
#include "camera/device/CameraDeviceHolder.h"
#include "camera/device/CameraDevicePixelRead.h"
#include "camera/device/ParameterNames.h"
#include "camera/device/LensShutterAdapter.h"
#include "camera/device/UsbInterface.h"
#include "camera/device/ClassicInterface.h"
#include "camera/link/HWInterfaceSCSITaskMac.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Mutex.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/Task.h"
#include "core/foundation/TaskManager.h"
#include "core/image/GenImage.h"
#include "core/metadata/GPSHelper.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/RawTiffIfd.h"
#include "core/image/RawImageBuffer.h"

#include <cstdio>
#include <cstdlib>

using namespace CameraDevice;

namespace {

// fDeviceMutex as a lockable for the condition variable the uses are counted with.
class CDeviceMutexLock {
public:
    explicit CDeviceMutexLock(CXMutex* mutex) : mutex_(mutex) {}
    void lock() { mutex_->Lock(true); }
    void unlock() { mutex_->Unlock(); }

private:
    CXMutex* mutex_;
};

std::mutex gUpdateFolderMutex;
std::string gUpdateFolder;  // guarded by gUpdateFolderMutex; empty: the default

}  // namespace

// An empty folder brings the default back, because the getter treats empty as not set.
void SetCalibrationUpdateFolder(const std::string& folder)
{
    std::lock_guard<std::mutex> lock(gUpdateFolderMutex);
    gUpdateFolder = folder;
}

std::string GetCalibrationUpdateFolder()
{
    {
        std::lock_guard<std::mutex> lock(gUpdateFolderMutex);
        if (!gUpdateFolder.empty())
            return gUpdateFolder;
    }
    // The default is worked out on each call and not stored. Without USER the result is
    // "/media//CalUpdate".
    const char* user = std::getenv("USER");
    return std::string("/media/") + (user ? user : "") + "/CalUpdate";
}

CCamera::CCamera(CImageData* imageData) : fImageData(imageData)
{
    // Both callbacks capture this, so the holder must not outlive the camera. It is made before
    // the two device sources because each is handed its pointer.
    fDeviceHolder = std::make_unique<CCameraDeviceHolder>([this](CCameraDevice* device) { DeviceConnected(device); },
                                                          [this](CCameraDevice* device) { DeviceDisconnected(device); });
    // The classic source registers the devices it creates with fDeviceHolder; the platform
    // camera binds it to its transport. The USB source registers its devices there too; the
    // camera's poll drives it.
    fClassicInterface = std::make_unique<CClassicInterface>();
    fClassicInterface->SetHolder(fDeviceHolder.get());
    fClassicInterface->SetLinkCamera(this);
    fUsbInterface.reset(CUsbInterface::Create(fDeviceHolder.get()));
    SetRemote3FRMode(0, nullptr, nullptr);
    fStatus = 6;
    fCameraMemory = MakeCameraMemory();
    if (const sCameraCacheHooks hooks = GetCameraCacheHooks(); hooks.createRawColorParams)
        hooks.createRawColorParams();
    if (gStreamFactory) {
        CFileSpec logs = GetApplicationSupportSpec();
        if (!logs.GetFullPath().empty()) {
            logs.AppendName("Logs");
            gStreamFactory->VerifyFolder(logs, true);
        }
    }
    f3fWriterTask.reset();
    fRefreshStatus = true;
    fLastTransferSpeed = -1.0;
    for (ImageCallback& callback : fSavedImageCallbacks)
        callback = nullptr;
}

CCamera::~CCamera()
{
    fLiveVideo.reset();
    // Swapping with an empty vector gives the memory back at once; clear() would keep the
    // capacity.
    for (std::vector<uint8_t>& file : fFirmwareFiles)
        std::vector<uint8_t>().swap(file);
    fRawImageBuffer.reset();
    fCameraMemory.reset();
    fCalibration.reset();
    fCalibrationData.reset();
    fKeptDirectory.reset();
    // The hooks are held in a local because the loop below keeps pointers to its members. Each
    // hook may be empty.
    const sCameraCacheHooks hooks = GetCameraCacheHooks();
    for (const std::function<void()>* hook : {&hooks.releaseRawColorParams, &hooks.freeLensMapCache,
                                              &hooks.freeIllumCache, &hooks.freeLensCorrectionCache}) {
        if (*hook)
            (*hook)();
    }
    fCaptureManager.reset();
    fCaptureFetcher.reset();
    fProxyHelper.reset();
    if (f3fWriterTask) {
        if (!f3fWriterTask->StopThread()) {
            // The writer still holds its job: the job stays alive with it.
            DebugLog("Error! CCamera::~CCamera() the 3f Writer did not stop; its job is left to it");
            static_cast<void>(f3fWriteJob.release());
        }
        f3fWriterTask.reset();
    }
    fShotStream.reset();
    RecreateCameraMemory(nullptr);
    fGpsStack.reset();
    fShotImage.reset();
    // The bound device goes back to its source first, so that the classic source deletes
    // the device it made, and that device goes before the transport it talks over.
    if (fDevice) {
        ReleaseDevice(fDevice);
        fDevice = nullptr;
    }
    // The process-wide pointer is cleared only while it still names this camera's source, so
    // another one set meanwhile stays. This comes before the reset below, which would leave the
    // pointer dangling.
    if (CHWInterfaceSCSITaskMac::GetClassicInterface() == fClassicInterface.get())
        CHWInterfaceSCSITaskMac::SetClassicInterface(nullptr);
    fClassicInterface.reset();
    fClassicTransport.reset();
    // The USB source goes first: its hot-plug thread asks the holder about its device.
    fUsbInterface.reset();
    fDeviceHolder.reset();
    fDeviceMutex.reset();
}

void CCamera::Shutdown()
{
    // The fetcher is told to stop first but is destroyed only after the manager is gone and the
    // device has had its tether command. The device itself stays bound; the destructor releases
    // it.
    if (fCaptureFetcher)
        fCaptureFetcher->SetStop();
    fCaptureManager.reset();
    if (fDevice) {
        StopLiveVideoIfActive();
        SendTetherMode(0, 1);
    }
    fCaptureFetcher.reset();
    fCameraMemory.reset();
    // The shutter kit's state is process-wide: any adapter lets it go.
    CLensShutterAdapter().Exit();
}

// A null manager only clears the pointer: the task and the mutex made earlier stay. A later call
// with a manager makes a new raw correction task but keeps the mutex, since device uses may be
// counted under it.
void CCamera::SetTaskManager(CTaskManager* taskManager)
{
    fTaskManager = taskManager;
    if (fTaskManager && fDeviceHolder) {
        fDeviceHolder->SetTaskManager(fTaskManager);
        DeviceCapabilities();
    }
    if (!fTaskManager)
        return;
    if (const RawCorrectionTaskMaker maker = GetRawCorrectionTaskMaker()) {
        std::shared_ptr<CTask> task = maker();
        if (task) {
            task->SetQueues(fTaskManager->CreateMessageQueue(), fTaskManager->CreateMessageQueue());
            if (fTaskManager->CreateThread(task) != kVarOK)
                DebugLog("Error! CCamera::SetTaskManager() the Raw Correction task did not start");
        }
        // The task is kept even when its thread did not start, so a non-null fRawCorrectionTask
        // does not prove that it runs.
        fRawCorrectionTask = std::move(task);
    } else {
        DebugLog("Warning! CCamera::SetTaskManager() no Raw Correction task registered");
    }
    if (!fDeviceMutex)
        fDeviceMutex = fTaskManager->CreateMutex();
}

// Leaves fDevice alone; the caller must clear it, because the device may be deleted here.
void CCamera::ReleaseDevice(CCameraDevice* device)
{
    if (fDeviceHolder) {
        fDeviceHolder->DeactivateDevice(device);
    } else {
        // Without a holder nobody else owns the device.
        std::unique_ptr<CCameraDevice> owned(device);
    }
}

void CCamera::StopLiveVideoIfActive()
{
    if (fLiveVideo && (fLiveVideo->IsRunning() || fLiveVideo->IsBusy())) {
        fLiveVideo->Stop();
        // Raised only when live video was really active, so stopping an idle one raises no event.
        fEventFlags.fetch_or(kLiveVideoStopped);
    }
}

void CCamera::SendTetherMode(uint16_t mode, uint8_t flag)
{
    if (!fDevice)
        return;
    sTetherModeArgument argument(mode, flag);
    fDevice->Action(kSetTetheredAction, argument.bytes);
}

double CCamera::SecondsSinceStart()
{
    // The unsigned 32-bit difference survives a wrap of the millisecond clock: start 0xFFFFFF00
    // and now 0x100 give 0x200, which is 0.512 seconds.
    return static_cast<uint32_t>(GetMilliseconds() - fStartTime) / 1000.0;
}

void CCamera::DeviceConnected(CCameraDevice* device)
{
    DebugLog("DeviceConnected(%p) %p", static_cast<void*>(device), static_cast<void*>(fDevice));
    if (fDevice) {
        StopLiveVideoIfActive();
        ReleaseDevice(fDevice);
        SetBoundDevice(nullptr);
    }
    fRealBodyType = -1;
    if (fDeviceHolder) {
        // A device of another kind makes the cast null: the holder still activates it, but fDevice
        // stays null and the steps below that need a device are skipped.
        SetBoundDevice(dynamic_cast<CCameraDevicePixelRead*>(device));
        fSensorType = 0;
        fFocalLengthPending = false;
        fCanLiveVideo = -1;
        fDeviceHolder->ActivateDevice(device);
        int32_t protocol = 0;
        if (fDevice && ReadParameterInt(*fDevice, FullParameterName("Protocol"), protocol) == kVarOK)
            fProtocol = protocol;
    }
    // A store, not an or: events still pending from before this connect are dropped.
    fEventFlags.store(kConnectEvents);
    // A device that comes back while the camera is reserved, as during a firmware update, adds no
    // connect trace and asks for no status refresh here.
    if (!fDeviceReserved.load()) {
        BuildConnectTrace();
        fLastTransferSpeed = -1.0;
        fRefreshStatus = true;
        fDeviceReserved = false;
    }
    if (fDevice) {
        fDevice->SetParameterChangedCallback(
            [this](const std::string& name, const sCameraParameter& value) { ParameterChanged(name, value); });
        fDevice->SetRangeChangedCallback([this](const std::string& name) { ParameterRangeChanged(name); });
        if (fRemote3FRMode == 1) {
            // The mode is put back to 0 so that the call sets mode 1 afresh for the new device,
            // with the callback and user data kept from before.
            fRemote3FRMode = 0;
            SetRemote3FRMode(1, fRemote3FRCallback, fRemote3FRUserData);
        }
    }
    if (fCaptureFetcher)
        fCaptureFetcher->DeviceChanged();
    if (fDevice)
        fDevice->OnConnected();
}

// Writes one token for the init trace. At 0.512 seconds, speed 5000, revision 0x320 and sensor
// unit 6 give " Connect(0.512 5Gb/s USB3.2.0 SU=6)". Without a device the revision stays -1 and
// the link part is left out, as in " Connect(1.250 SU=0)".
void CCamera::BuildConnectTrace()
{
    char text[200];
    std::snprintf(text, sizeof text, " Connect(%.3f", SecondsSinceStart());
    std::string trace = text;
    int32_t speed = 0;
    int32_t revision = -1;
    int32_t reduced = 0;
    int32_t sensorUnit = 0;
    if (fDevice) {
        DeviceCapabilities();
        ReadIntParameter("LinkSpeed", speed);
        ReadIntParameter("LinkRevision", revision);
        ReadIntParameter("ReducedLinkSpeed", reduced);
        ReadIntParameter("SensorUnitType", sensorUnit);
    }
    const bool firewire = revision == 4 || revision == 6 || revision == 7;
    const bool usb = revision >= 0x100 && revision <= 0x3FF;
    if (revision != -1) {
        if (firewire && speed > 0) {
            std::snprintf(text, sizeof text, " FW%d", speed);
            trace += text;
        } else if (usb) {
            if (speed >= 1 && speed <= 1999) {
                std::snprintf(text, sizeof text, " %dMb/s", speed);
                trace += text;
            } else if (speed >= 2000 && speed <= 99999) {
                // Integer division drops the fraction, so 2500 prints as 2Gb/s.
                std::snprintf(text, sizeof text, " %dGb/s", speed / 1000);
                trace += text;
            }
        }
        if ((firewire || usb) && reduced > 0)
            trace += " (reduced)";
        if (revision == 4)
            trace += " revC";
        else if (revision == 6)
            trace += " revD";
        else if (revision == 7)
            trace += " revE";
        else if (usb)
            std::snprintf(text, sizeof text, " USB%d.%d.%d", (revision >> 8) & 0xF, (revision >> 4) & 0xF,
                          revision & 0xF);
        else
            std::snprintf(text, sizeof text, " rev%d", revision);
        // The three FireWire revisions were appended directly and left text untouched. Without
        // this test its old content, such as " FW800", would be added a second time.
        if (revision != 4 && revision != 6 && revision != 7)
            trace += text;
    }
    std::snprintf(text, sizeof text, " SU=%d)", sensorUnit);
    trace += text;
    AppendInitDebug(trace);
}

void CCamera::DeviceDisconnected(CCameraDevice* device)
{
    DebugLog("DeviceDisconnected(%p) %p %c", static_cast<void*>(device), static_cast<void*>(fDevice),
             fMultiShotRunning ? 'T' : 'F');
    fMultiShotRunningAtDisconnect = fMultiShotRunning;
    char text[64];
    std::snprintf(text, sizeof text, " Disconnect(%.3f)", SecondsSinceStart());
    AppendInitDebug(text);
    // fSerialAtDisconnect is updated only while a fetcher exists; otherwise it keeps its earlier
    // value.
    if (fCaptureFetcher)
        fSerialAtDisconnect = static_cast<int32_t>(fSerialNumber);
    fInitLevel = 0;
    // This store comes before live video is stopped; the other way round it would wipe the
    // kLiveVideoStopped flag raised there.
    fEventFlags.store(kDisconnectEvents);
    StopLiveVideoIfActive();
    if (fDevice) {
        CCameraDevicePixelRead* bound = fDevice;
        auto releaseBound = [&] {
            ReleaseDevice(bound);
            // After the release only the address in bound is compared, because the device may be
            // gone. When the USB source still has it as its current device, fDevice stays set and
            // fDeviceKept records that.
            const bool kept = fDeviceHolder && fUsbInterface && fUsbInterface->GetCurrentDevice() == bound;
            fDeviceKept = kept;
            if (!kept)
                fDevice = nullptr;
        };
        // Without the mutex no use can have begun, so there is nothing to wait for.
        if (fDeviceMutex) {
            CDeviceMutexLock lock(fDeviceMutex.get());
            std::unique_lock<CDeviceMutexLock> guard(lock);
            // Set under the mutex, so a use is either counted already or sees the flag. The wait
            // gives the mutex up while it sleeps, which lets EndDeviceUse in. The calling thread
            // must not have a use of its own open, or the wait would never end.
            fDisconnecting = true;
            // New uses are refused from here on; the running ones end first.
            fUsesEnded.wait(guard, [this] { return fDeviceUses == 0; });
            releaseBound();
            fDisconnecting = false;
        } else {
            releaseBound();
        }
    }
    if (fCaptureFetcher)
        fCaptureFetcher->DeviceChanged();
    fRefreshStatus = true;
}

void CCamera::SetBoundDevice(CCameraDevicePixelRead* device)
{
    if (!fDeviceMutex) {
        fDevice = device;
        return;
    }
    CDeviceMutexLock lock(fDeviceMutex.get());
    std::lock_guard<CDeviceMutexLock> guard(lock);
    fDevice = device;
}

// The checks and the count happen under one lock, so a disconnect cannot slip in between them. A
// null result is not counted and must not be followed by EndDeviceUse.
CCameraDevicePixelRead* CCamera::BeginDeviceUse(const char* operation)
{
    if (!fDeviceMutex)
        return nullptr;
    CDeviceMutexLock lock(fDeviceMutex.get());
    std::lock_guard<CDeviceMutexLock> guard(lock);
    if (!fDevice)
        return nullptr;
    if (fDisconnecting) {
        DebugTrace("CCamera::BeginDeviceUse(%s) refused: disconnect pending", operation ? operation : "");
        return nullptr;
    }
    ++fDeviceUses;
    return fDevice;
}

// Defined here because the header only forward-declares CBurstTimer, and destroying the replaced
// timer needs the full type.
void CCamera::SetBurstTimer(std::unique_ptr<CBurstTimer> timer)
{
    fBurstTimer = std::move(timer);
}

void CCamera::EndDeviceUse()
{
    if (!fDeviceMutex)
        return;
    CDeviceMutexLock lock(fDeviceMutex.get());
    std::lock_guard<CDeviceMutexLock> guard(lock);
    // Only the last use wakes the disconnect: with two running, the first end leaves 1 and is
    // silent, the second reaches 0 and signals. The test for a positive count keeps a surplus call
    // from taking it below 0.
    if (fDeviceUses > 0 && --fDeviceUses == 0)
        fUsesEnded.notify_all();
}

void CCamera::AppendInitDebug(const std::string& token)
{
    // The trace is logged and emptied before it would reach the limit of 250: with 240 characters
    // held, a token of 12 makes 252, so the old text goes to the log and the trace restarts with
    // those 12. A single token longer than the limit is still stored whole.
    if (fInitDebug.size() + token.size() >= kInitDebugLimit) {
        DebugLog("CCamera fInitDebug %s", fInitDebug.c_str());
        fInitDebug.clear();
    }
    fInitDebug += token;
}
