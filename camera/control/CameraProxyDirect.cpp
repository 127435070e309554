// The direct camera proxy: each operation on the camera object or, under the camera's device
// guard, on its bound device, with the small result codes the proxy's callers expect; the
// cached records refreshed from the camera's poll; the card directory; the direct transfer.
#include "camera/control/CameraProxyDirect.h"

#include "camera/control/Camera.h"
#include "camera/control/CameraTool.h"
#include "camera/control/Task3fWriter.h"
#include "camera/control/X12Transfer.h"
#include "camera/catalogues/SensorCatalogue.h"
#include "camera/device/CameraActions.h"
#include "camera/device/CameraDevicePixelRead.h"
#include "camera/device/CameraParameter.h"
#include "camera/device/DeviceManager.h"
#include "camera/device/ParameterNames.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/Progress.h"
#include "core/image/RawImageBuffer.h"
#include "core/metadata/GPSHelper.h"
#include "core/rawfile/X12ImageDirectory.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/Preferences.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

using namespace CameraDevice;

namespace {

// Carries out the proxy's operations in two ways: through the camera object's own methods, or by
// opening a CDeviceUse guard and sending parameters and actions to the device it yields.
// PollCamera drives the cached state: its events start the camera, refresh the records, set
// cameraReady or reset everything, and captures and firmware updates are refused until cameraReady
// is set. The card directory is read on demand, kept until the camera reports a change, and shared
// by the listing, naming, counting and deleting operations. Transfers get an engine of their own
// from a replaceable factory.
constexpr int32_t kNoCamera = -1;
constexpr int32_t kDeviceFailure = -2;
constexpr int32_t kNotThisType = -8;
// Used by MaxBlockSize when the device gives no usable value: 64 KiB, where the base class answers
// 1 MiB.
constexpr uint32_t kDirectMaxBlockSize = 0x10000;
constexpr uint32_t kAdjustFocusAction = 3;
constexpr uint32_t kAutoFocusAction = 2;

std::mutex gEngineMutex;
CameraTransferEngineFactory gEngineFactory;  // guarded by gEngineMutex

// A registered factory replaces the built-in engine entirely: if it returns null, the transfer is
// left without an engine and there is no fall back to CX12Transfer. As the factory is called
// outside the lock, it may register another one.
std::unique_ptr<ICameraTransferEngine> MakeEngine(CCameraProxy& proxy)
{
    CameraTransferEngineFactory factory;
    {
        std::lock_guard<std::mutex> lock(gEngineMutex);
        factory = gEngineFactory;
    }
    if (factory)
        return factory(proxy);
    return std::make_unique<CX12Transfer>(&proxy);
}

/// The camera's card as the image directory reads it, over the device held by the guard.
class CDirectoryCamera : public IImageDirectoryCamera {
public:
    explicit CDirectoryCamera(CCameraDevicePixelRead* device) : device_(device) {}
    bool HasDevice() const override { return device_ != nullptr; }
    ResultCode ReadParameterString(const std::string& name, std::string& text) override
    {
        return device_ ? CameraDevice::ReadParameterString(*device_, name, text) : kDeviceNotConnected;
    }
    ResultCode GetImageList(std::vector<sImageDirectoryItem>& items, int32_t kind) override
    {
        // Emptied before the device test, so a failed call cannot leave entries of an earlier one
        // in the caller's list.
        items.clear();
        if (!device_)
            return kDeviceNotConnected;
        std::vector<sCameraDeviceImage> images;
        const ResultCode result = device_->ListImages(images, kind);
        // The result is not tested first: whatever ListImages delivered is passed on together with
        // its code, and the directory has to judge the code. Kind and index are joined into one
        // location value, the form in which an image is addressed by a single handle.
        for (const sCameraDeviceImage& image : images)
            items.push_back({MakeLocation(image.kind, image.index), image.size});
        return result;
    }
    ResultCode GetImageName(uint64_t handle, std::string& name) override
    {
        return device_ ? device_->GetLocationName(handle, name) : kDeviceNotConnected;
    }
    bool HasHardwareInterface() const override { return device_ != nullptr; }
    bool HardwareReportsFault() const override { return false; }

private:
    // Borrowed from the device guard of ReadImageDirectory, so this object must not be used after
    // that guard ends.
    CCameraDevicePixelRead* device_;
};

}  // namespace

// Applies to transfers created afterwards; existing ones keep their engine. An empty function
// brings back CX12Transfer as the default.
void SetCameraTransferEngineFactory(CameraTransferEngineFactory factory)
{
    std::lock_guard<std::mutex> lock(gEngineMutex);
    gEngineFactory = std::move(factory);
}

// Without an engine the direct transfer fails with the same values as the base class: false here
// and in ReadPreviewFromBuffer, -4 from TransferImage, -1 from TransferCameraData.
bool CCameraTransferDirect::TransferPreview(const sPreviewRequest& request)
{
    return engine && engine->TransferPreview(request);
}

bool CCameraTransferDirect::ReadPreviewFromBuffer(const sCameraPreviewRecord* record)
{
    return engine && engine->ReadPreviewFromBuffer(record);
}

int32_t CCameraTransferDirect::TransferImage(CRawImageFile* destination, CRawImageFile* source, CProgress* progress,
                                             const sTransferOptions* options)
{
    if (!engine)
        return -4;
    // The option is read at each call, so a change made between two images applies to the second.
    return engine->TransferImage(destination, source, progress, options, transferOption);
}

void CCameraTransferDirect::NotifyWriter(int32_t writer, int32_t value)
{
    if (engine)
        engine->NotifyWriter(writer, value);
}

int32_t CCameraTransferDirect::TransferCameraData(CStream* receiver, CRawImageFile* source, CProgress* progress)
{
    return engine ? engine->TransferCameraData(receiver, source, progress) : -1;
}

CCameraProxyDirect::CCameraProxyDirect(std::unique_ptr<CCamera> ownedCamera,
                                       std::unique_ptr<CDeviceManager> ownedDeviceManager, CProgress* progressSink,
                                       int32_t option)
    : deviceManager(std::move(ownedDeviceManager)),
      camera(std::move(ownedCamera)),
      progress(progressSink),
      captureOption(option)
{
    // Replaces the image that the base constructor made with a null camera. It has to use the
    // camera member, because ownedCamera has already been moved from.
    cameraImage = MakeCameraImage(camera.get());
    if (camera)
        versionText = camera->GetVersionString();
}

CCameraProxyDirect::~CCameraProxyDirect()
{
    // The order matters. cameraImage is a base member and would by default be destroyed after this
    // class's own members, so it is released by hand while the camera it was made over still
    // exists.
    deviceManager.reset();
    cameraImage.reset();
    camera.reset();
    imageDirectory.reset();
    previewData = nullptr;  // the camera's record
}

// Reads the device's identity step by step and carries one result through the chain. The record
// becomes valid only if SensorUnitType or BackType could be read and then both strings as well.
// Protocol is optional: if it cannot be read, the earlier value stays.
ResultCode CCameraProxyDirect::UpdateDeviceInfo()
{
    CDeviceUse device(camera.get(), "UpdateDeviceInfo");
    if (!device)
        return kVarERROR;
    const std::string prefix = "Device:";
    int32_t value = 0;
    ResultCode result = ReadParameterInt(*device.get(), prefix + "SensorType", value);
    bool protocolRead = false;
    bool unitRead = false;
    if (result == kVarOK) {
        deviceInfo.sensorType = value;
        result = ReadParameterInt(*device.get(), prefix + "IrType", value);
        if (result == kVarOK) {
            deviceInfo.irType = value;
            result = ReadParameterInt(*device.get(), prefix + "SensorUnitType", value);
            unitRead = result == kVarOK;
        }
    } else {
        deviceInfo.irType = value;
    }
    // BackType stands in when SensorUnitType was not reached or could not be read. Whichever of
    // them answered fills both fields below: if SensorUnitType fails and BackType gives 7,
    // sensorUnitType and backType are both 7.
    if (!unitRead)
        result = ReadParameterInt(*device.get(), prefix + "BackType", value);
    if (unitRead || result == kVarOK) {
        deviceInfo.sensorUnitType = value;
        deviceInfo.backType = static_cast<uint32_t>(value);
        int32_t protocol = 0;
        if (ReadParameterInt(*device.get(), prefix + "Protocol", protocol) == kVarOK)
            deviceInfo.protocol = protocol;
        protocolRead = true;
        result = kVarOK;
    } else {
        deviceInfo.protocol = value;
    }
    deviceInfo.sensorUnitString.clear();
    if (protocolRead)
        result = ReadParameterString(*device.get(), prefix + "SensorUnitString", deviceInfo.sensorUnitString);
    // Cleared before the conditional read, so a refresh that fails earlier does not leave the
    // serial of a previous device behind.
    deviceInfo.serialString.clear();
    if (result == kVarOK)
        result = ReadParameterString(*device.get(), prefix + "SerialString", deviceInfo.serialString);
    deviceInfo.valid = result == kVarOK;
    return result;
}

// Body type 143 is the one value for which the device is asked for the real type; others are
// returned as they are. Like the base class, it answers 99 when nothing can be found out, here
// because there is no camera, no device or no readable parameter.
int32_t CCameraProxyDirect::GetRealBodyType()
{
    if (!camera)
        return 99;
    const int32_t body = camera->GetBodyType();
    if (body != 143)
        return body;
    CDeviceUse device(camera.get(), "GetRealBodyType");
    int32_t real = 0;
    if (!device || ReadParameterInt(*device.get(), FullParameterName("RealBodyType"), real) != kVarOK)
        return 99;
    return real;
}

// Returns the kept directory or reads a new one. The proxy owns the result, and a later call may
// replace it, so callers must not hold the pointer across other directory operations. Null means
// that the card could not be read now.
CX12_ImageDirectory* CCameraProxyDirect::ReadImageDirectory()
{
    if (!camera)
        return nullptr;
    CDeviceUse device(camera.get(), "ReadImageDirectory");
    if (!device)
        return nullptr;
    // The change flag is asked for only when a directory is kept; without one the card is read
    // anyway.
    if (imageDirectory && !camera->TakeImageDirectoryChanged())
        return imageDirectory.get();
    // Dropped before the new read, so that a failed read yields null and not outdated entries.
    imageDirectory.reset();
    CDirectoryCamera source(device.get());
    auto directory = std::make_unique<CX12_ImageDirectory>(&source);
    // The source lives for this read only: the kept directory must not reach it later.
    directory->DetachCamera();
    // A directory that was not really read, or that was read before the device information is
    // valid, is discarded; the next call then tries again.
    if (directory->IsReadFromCamera() && deviceInfo.valid)
        imageDirectory = std::move(directory);
    return imageDirectory.get();
}

void CCameraProxyDirect::UpdateImageDirectory()
{
    // Called for its side effect: the kept directory is renewed if the camera has reported a
    // change.
    ReadImageDirectory();
}

void CCameraProxyDirect::GetImageDirectoryName(char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return;
    buffer[0] = '\0';
    if (CX12_ImageDirectory* directory = ReadImageDirectory()) {
        const std::string name = directory->GetVolumeName();
        // A long name is cut to size - 1 characters and still terminated: with a size of 4, CARD1
        // arrives as CAR.
        std::snprintf(buffer, size, "%s", name.c_str());
    }
}

std::vector<int32_t> CCameraProxyDirect::ListImagesInFolder(const std::string& folder)
{
    std::vector<int32_t> indices;
    if (CX12_ImageDirectory* directory = ReadImageDirectory()) {
        for (uint32_t index : directory->GetEntriesInFolder(folder))
            indices.push_back(static_cast<int32_t>(index));
    }
    return indices;
}

bool CCameraProxyDirect::IsImageDirectoryEmpty()
{
    CX12_ImageDirectory* directory = ReadImageDirectory();
    // A card that cannot be read is not reported as empty, so false covers both a card with images
    // and a missing device.
    return directory && directory->GetCount() == 0;
}

void CCameraProxyDirect::DeleteImageOfFile(CRawImageFile* file, bool flag)
{
    static_cast<void>(flag);
    if (!file)
        return;
    const std::string path = file->GetFileSpec().GetFullPath();
    // Taking the entry out of the kept directory makes listings drop the image at once, without
    // waiting for the camera to report a change. The guard inside ReadImageDirectory has ended
    // before DeleteImage opens its own.
    if (CX12_ImageDirectory* directory = ReadImageDirectory())
        directory->RemoveEntryByName(path);
    DeleteImage(path);
}

void CCameraProxyDirect::DeleteImage(const std::string& name)
{
    CDeviceUse device(camera.get(), "DeleteImage");
    if (!device)
        return;
    sDeleteArgument argument{name};
    device->Action(kDeleteAction, &argument);
}

std::unique_ptr<CCameraTransfer> CCameraProxyDirect::CreateTransfer(bool countImages)
{
    auto transfer = std::make_unique<CCameraTransferDirect>(MakeEngine(*this));
    if (countImages) {
        // Read again: a new directory over the camera as it is now.
        imageDirectory.reset();
        // The count stays 0 if the read fails, so 0 does not prove that the card is empty.
        if (CX12_ImageDirectory* directory = ReadImageDirectory())
            transfer->imageCount = static_cast<int32_t>(directory->GetCount());
    }
    return transfer;
}

void CCameraProxyDirect::LoadInitPreferences(CPreferences* record)
{
    // The order matters: the base copies the record into initPreferences, and the first load then
    // starts the camera with those values. Later loads only update them. The record is kept as a
    // borrowed pointer and must stay alive while the proxy uses it; loading null detaches it, and
    // the next load starts the camera again.
    CCameraProxy::LoadInitPreferences(record);
    if (!preferences)
        InitCamera(nullptr);
    preferences = record;
}

void CCameraProxyDirect::ShowPreview()
{
    if (cameraImage && cameraImage->HasRawBuffer() && previewData && previewData->hasPreviewHeader)
        cameraImage->ShowPreview(*previewData);
}

ResultCode CCameraProxyDirect::SetRemote3FRMode(int32_t mode, tRemote3FRCallback callback, void* context)
{
    // Without a camera the request counts as done, so kVarOK alone does not prove that a mode is
    // set.
    if (!camera)
        return kVarOK;
    return camera->SetRemote3FRMode(mode, std::move(callback), context) ? kVarOK : kVarERROR;
}

int32_t CCameraProxyDirect::GetRemote3FRMode()
{
    return camera ? camera->GetRemote3FRMode() : 0;
}

void CCameraProxyDirect::NotifyRemote3FR(bool on)
{
    // The remote capture notice of the camera has no receiver in this build.
    static_cast<void>(on);
}

bool CCameraProxyDirect::DeliverNextRemote3FRFile()
{
    return camera && camera->DeliverRemote3FRFile();
}

ResultCode CCameraProxyDirect::GetNextRemote3FRFile(CFileSpec& file)
{
    // Without a camera the answer is kVarOK and file keeps what the caller passed in.
    return camera ? camera->TakeRemote3FRFile(&file) : kVarOK;
}

ResultCode CCameraProxyDirect::GetGPSState()
{
    if (camera)
        camera->GetGPSStack();
    return kVarERROR;
}

bool CCameraProxyDirect::HasGPSStack()
{
    return camera && camera->HasGPSStack();
}

CGPSStack* CCameraProxyDirect::GetGPSStack()
{
    return camera ? camera->GetGPSStack() : nullptr;
}

CDateTime CCameraProxyDirect::GetCameraDateTime()
{
    if (camera)
        return camera->GetCameraDateTime();
    CDateTime none;
    return none;
}

void CCameraProxyDirect::SetCameraDateTime(const CDateTime& time)
{
    if (camera)
        camera->SetCameraDateTime(time);
}

void CCameraProxyDirect::SyncCameraClock(uint32_t maxDifferenceSeconds)
{
    if (camera)
        camera->SyncCameraClock(maxDifferenceSeconds);
}

uint32_t CCameraProxyDirect::GetControlFlags()
{
    return static_cast<uint32_t>(CCameraTool(*this).GetControlFlags());
}

bool CCameraProxyDirect::CanDoThisCaptureType(int type, bool quiet, bool log)
{
    return camera && cameraReady && camera->CanDoThisCaptureType(type, quiet, log);
}

bool CCameraProxyDirect::CanUpdateFirmware()
{
    if (!camera || !cameraReady)
        return false;
    CDeviceUse device(camera.get(), "CanUpdateFirmware");
    std::vector<int32_t> kinds;
    // Firmware can be updated if the device lists a firmware location among the kinds of data it
    // holds. A failed listing counts as no.
    return device && device->ListLocations(kinds) == kVarOK &&
           std::find(kinds.begin(), kinds.end(), kFirmwareCameraData) != kinds.end();
}

double CCameraProxyDirect::GetIso()
{
    return camera ? camera->GetIso(true) : 0;
}

void CCameraProxyDirect::SetIso(double iso)
{
    if (camera)
        camera->SetIso(iso);
}

uint32_t CCameraProxyDirect::GetShutter()
{
    return camera ? camera->GetShutter() : 0;
}

void CCameraProxyDirect::SetShutter(uint32_t shutter)
{
    // The preference is written even without a camera, so the choice is not lost. Its text is
    // cleared because it belonged to the previous value. SetAperture, by contrast, leaves the
    // preferences alone.
    if (preferences) {
        preferences->SetCaptureShutter(static_cast<int32_t>(shutter));
        preferences->SetCaptureShutterText("");
    }
    if (camera)
        camera->SetCameraExposure(shutter);
}

uint32_t CCameraProxyDirect::GetAperture()
{
    return camera ? camera->GetAperture() : 0;
}

void CCameraProxyDirect::SetAperture(uint32_t aperture)
{
    if (camera)
        camera->SetCameraAperture(aperture);
}

int CCameraProxyDirect::GetApertureText(int32_t& value, std::string& text)
{
    if (!camera)
        return 0;
    uint32_t packed = 0;
    const int result = camera->GetApertureWithName(packed, text);
    // Assigned whatever the result is, so value may change even when the answer is 0. Without a
    // camera both outputs stay untouched. GetShutterText works the same way.
    value = static_cast<int32_t>(packed);
    return result;
}

int CCameraProxyDirect::GetShutterText(int32_t& value, std::string& text)
{
    if (!camera)
        return 0;
    uint32_t packed = 0;
    const int result = camera->GetShutterWithName(packed, text);
    value = static_cast<int32_t>(packed);
    return result;
}

int32_t CCameraProxyDirect::GetFocusMode()
{
    // 255 stands for an unknown mode when there is no camera. The exposure mode, light meter mode
    // and mirror position use the same value, so test for it before treating the answer as a
    // setting.
    return camera ? camera->GetFocusMode() : 255;
}

void CCameraProxyDirect::SetFocusMode(int32_t mode)
{
    if (camera)
        camera->SetFocusMode(mode);
}

int32_t CCameraProxyDirect::GetExposureMode()
{
    return camera ? camera->GetExposureMode() : 255;
}

void CCameraProxyDirect::SetExposureMode(int32_t mode)
{
    if (camera)
        camera->SetExposureMode(mode);
}

int32_t CCameraProxyDirect::GetLightmeterMode()
{
    return camera ? camera->GetLightmeterMode() : 255;
}

void CCameraProxyDirect::SetLightmeterMode(int32_t mode)
{
    if (camera)
        camera->SetLightmeterMode(mode);
}

int32_t CCameraProxyDirect::GetMirrorPosition()
{
    return camera ? camera->GetMirrorPosition() : 255;
}

void CCameraProxyDirect::SetMirrorPosition(int32_t position)
{
    if (camera)
        camera->SetMirrorPosition(position);
}

double CCameraProxyDirect::GetEvAdjust()
{
    double value = 0;
    // A camera that gives no value and a real adjustment of zero both come out as 0.
    if (!camera || !camera->GetEvAdjust(value))
        return 0;
    return value;
}

void CCameraProxyDirect::SetEvAdjust(double stops)
{
    if (camera)
        camera->SetEvAdjust(stops);
}

uint32_t CCameraProxyDirect::GetStepTwelfths(bool evAdjust)
{
    // The step is 0 without a camera, so check it before dividing by it.
    return camera ? camera->GetStepTwelfths(evAdjust) : 0;
}

uint8_t CCameraProxyDirect::GetBatteryState()
{
    CDeviceUse device(camera.get(), "GetBatteryState");
    int32_t level = 0;
    if (!device || ReadParameterInt(*device.get(), FullParameterName("Battery"), level) != kVarOK)
        return 0;
    // The range is checked before narrowing to a byte: a bare cast would turn 300 into 44 and -1
    // into 255. Values out of range become 0, the answer for unknown.
    return level >= 0 && level < 256 ? static_cast<uint8_t>(level) : 0;
}

bool CCameraProxyDirect::GetControlCamera()
{
    // Reads the attached preferences record, not initPreferences. Until LoadInitPreferences has
    // been given a record, the answer is false and SetControlCamera has no effect.
    return preferences && preferences->GetControlCamera();
}

void CCameraProxyDirect::SetControlCamera(bool control)
{
    if (preferences)
        preferences->SetControlCamera(control);
}

void CCameraProxyDirect::InvalidateFailedCapture()
{
    if (camera)
        camera->InvalidateFailedCapture();
}

bool CCameraProxyDirect::GetLiveVideo()
{
    // Tells whether the device is reserved, and a missing camera counts as reserved.
    // IsLiveVideoRunning answers for the video itself and is false without a camera.
    return !camera || camera->IsDeviceReserved();
}

bool CCameraProxyDirect::SetLiveVideo(bool on)
{
    return camera && camera->SetLiveVideo(on);
}

CVideoCameraInterface* CCameraProxyDirect::GetLiveVideoObject(bool create)
{
    return camera ? camera->GetLiveVideo(create) : nullptr;
}

bool CCameraProxyDirect::IsLiveVideoRunning()
{
    return camera && camera->IsLiveVideoRunning();
}

void CCameraProxyDirect::AdjustFocus(int32_t steps)
{
    CDeviceUse device(camera.get(), "AdjustFocus");
    if (!device)
        return;
    if (steps != 0)
        device->Action(kAdjustFocusAction, &steps);
    else
        device->Action(kAutoFocusAction, nullptr);
}

bool CCameraProxyDirect::ReadConfiguration(uint8_t* buffer, uint32_t length, int32_t index)
{
    CDeviceUse device(camera.get(), "ReadConfiguration");
    if (!device || !buffer)
        return false;
    char name[64];
    // The length is part of the parameter name: index 2 and length 128 ask for
    // Device:Configuration,2,128. The longest possible name needs 44 bytes with its terminator, so
    // 64 are enough. The buffer must have room for length bytes.
    std::snprintf(name, sizeof name, "Device:Configuration,%d,%u", static_cast<int>(index), static_cast<unsigned>(length));
    uint32_t count = length;
    return ReadParameterBytes(*device.get(), name, buffer, count) == kVarOK;
}

bool CCameraProxyDirect::WriteConfiguration(const uint8_t* data, uint32_t length, int32_t index)
{
    CDeviceUse device(camera.get(), "WriteConfiguration");
    if (!device || !data)
        return false;
    char name[64];
    // For writing, the name carries only the index; the length goes with the data.
    std::snprintf(name, sizeof name, "Device:Configuration,%d", static_cast<int>(index));
    return WriteParameterBytes(*device.get(), name, data, length) == kVarOK;
}

void CCameraProxyDirect::SetLockTiltSensor(bool on)
{
    CDeviceUse device(camera.get(), "SetLockTiltSensor");
    if (device)
        WriteParameterInt(*device.get(), FullParameterName("LockTiltSensor"), on ? 1 : 0);
}

// Puts the records back to their defaults when a poll event makes them outdated. initPreferences
// is left alone, so a camera that comes back is started with the same values.
void CCameraProxyDirect::ResetCachedRecords()
{
    // Saved across the reset because clearing userSetting would drop it, and the next InitCamera
    // would then pass the loaded gains instead of zeros.
    const bool useCameraGains = userSetting.useCameraGains;
    deviceInfo = {};
    lensRange = {};
    controlCapabilities = {};
    userSetting = {};
    userSetting.useCameraGains = useCameraGains;
    previewData = nullptr;
    cameraReady = false;
    // RefreshCaches loads calibration only while the image has none, so without this the block of
    // the previous camera would stay in use.
    if (cameraImage)
        cameraImage->ClearCalibrationData();
}

// Uses the camera without a null test. That holds because PollCamera calls it only for non-zero
// events, and without a camera its event is 0.
void CCameraProxyDirect::RefreshCaches()
{
    camera->GetCameraLensRange(lensRange);
    // The capabilities are fetched again only while they are not valid or after the camera reports
    // a change.
    if (!controlCapabilities.valid || camera->TakeCapabilitiesChanged())
        camera->CanGetControlCapabilities(controlCapabilities);
    // The calibration block is fetched once and kept until a reset. An empty or failed read stores
    // nothing, so the next refresh tries again.
    if (cameraImage && !cameraImage->HasCalibrationData()) {
        std::vector<uint8_t> block;
        if (camera->GetCalibrationData(block) && !block.empty())
            cameraImage->SetCalibrationData(std::move(block));
    }
}

void CCameraProxyDirect::LoadSensorGains()
{
    if (!camera || !cameraReady || !camera->GetCalibrationHolder() || !camera->GetCalibrationHolder()->calibration)
        return;
    // The overall gain and the channel gains are loaded together because GetSensorFactor
    // multiplies them. If the calibration is missing, the return above leaves the earlier gains in
    // place.
    userSetting.sensorGain = camera->GetCalibrationGain(0x8000);
    for (int c = 0; c < 3; ++c)
        userSetting.sensorChannelGains[c] = camera->GetCalibrationGain(c);
}

// Takes one event and brings the cached state in line with it before returning its number, so the
// caller already sees the updated records. One call handles one event, so it has to be called
// repeatedly.
int CCameraProxyDirect::PollCamera()
{
    const int event = camera ? camera->PollEvent() : 0;
    switch (event) {
    case 0:
        // Done on an idle poll, and repeated until the image has a task manager, since one may not
        // be available when the image is made. Without a camera the proxy's own pointer is used.
        if (cameraImage && !cameraImage->HasTaskManager())
            cameraImage->SetTaskManager(camera ? camera->GetTaskManager() : taskManager);
        return 0;
    case 2:
        // The device selection is brought up to date first, then the camera is started, and only
        // then are its records read. Failures do not change the returned event; deviceInfo.valid
        // shows whether the information could be read. cameraReady is not set here but by event
        // 19.
        if (deviceManager)
            deviceManager->UpdateSelectedDevice();
        InitCamera(progress);
        UpdateDeviceInfo();
        RefreshCaches();
        return 2;
    case 3:
    case 6:
    case 16:
        // After these events cameraReady is already false when the caller sees the number, so
        // captures are refused from then on.
        ResetCachedRecords();
        return event;
    case 10:
        RefreshCaches();
        if (preferences)
            camera->UpdatePreferences(preferences);
        return 10;
    case 19:
        // Must be set before LoadSensorGains, which returns without loading anything while the
        // camera is not ready.
        cameraReady = true;
        if (!userSetting.sensorGainsFixed)
            LoadSensorGains();
        return 19;
    default:
        return event;
    }
}

// Running live video rules out a capture on each path. Fetching needs a device that is neither
// reserved nor busy with a capture. Otherwise a device that accepts a trigger itself is ready even
// while reserved, and one that does not must be unreserved.
bool CCameraProxyDirect::IsCaptureReady(bool fetching)
{
    if (!camera || !cameraReady)
        return false;
    const bool videoRuns = camera->IsLiveVideoRunning();
    if (fetching) {
        if (camera->IsDeviceReserved() || camera->IsCaptureActivity())
            return false;
        return !videoRuns;
    }
    if (CanCaptureFromCamera())
        return !videoRuns;
    if (camera->IsDeviceReserved())
        return false;
    return !videoRuns;
}

bool CCameraProxyDirect::CanStartCapture(bool remote, int type)
{
    if (!camera || !cameraReady || camera->IsLiveVideoRunning())
        return false;
    // A remote request succeeds at once if the device accepts the trigger, without the type check
    // below. If it does not, remote is passed to IsCaptureReady as fetching, which also rejects a
    // camera with capture activity.
    if (remote && CanCaptureFromCamera())
        return true;
    if (!IsCaptureReady(remote))
        return false;
    if (!remote && !CanDoThisCaptureType(type, true, true))
        return false;
    // With a remote 3FR mode set, being ready is not enough: the device itself must accept the
    // trigger.
    if (camera->GetRemote3FRMode() != 0)
        return CanCaptureFromCamera();
    return true;
}

bool CCameraProxyDirect::CanCaptureFromCamera()
{
    CDeviceUse device(camera.get(), "CanCaptureFromCamera");
    if (!device)
        return false;
    // The question uses the same trigger count as TakePictureFromCamera but leaves the option and
    // interval at their defaults. A yes therefore does not settle whether a particular multi-shot
    // type is accepted; that shows only in the result of the real request.
    sTakePictureArgument request;
    request.remoteTriggerCount = 1;
    return device->CanDoAction(kTakePictureAction, &request) == kVarOK;
}

std::vector<uint8_t> CCameraProxyDirect::ReadSettingsBlock()
{
    std::vector<uint8_t> block;
    if (camera) {
        // The device is not used directly, but the guard must be held while the camera object
        // reads. An empty block can mean no camera, no device or nothing read.
        CDeviceUse device(camera.get(), "ReadSettingsBlock");
        if (device)
            camera->ReadLocation12(block);
    }
    return block;
}

void CCameraProxyDirect::WriteSettingsBlock(const std::vector<uint8_t>& block)
{
    if (!camera)
        return;
    CDeviceUse device(camera.get(), "WriteSettingsBlock");
    if (device)
        camera->WriteLocation12(block);
}

ResultCode CCameraProxyDirect::Capture(uint32_t type, const CFileSpec& folder, const std::string& name,
                                       CProgress* sink, uint32_t option, int32_t& captureId,
                                       sCaptureReport& report)
{
    // Reset before the first return, so a refused capture does not hand back the report of an
    // earlier one.
    report = sCaptureReport{};
    if (!camera || !cameraReady)
        return static_cast<ResultCode>(kNoCamera);
    if (userSetting.useCameraGains)
        camera->SetChannelGains(0, 0, 0);
    else
        camera->SetChannelGains(userSetting.captureGains[0], userSetting.captureGains[1], userSetting.captureGains[2]);
    std::string path = folder.GetFullPath();
    // The separator is added only if it is missing: /shots and /shots/ with the name a1 both give
    // /shots/a1. An empty folder leaves the bare name.
    if (!path.empty() && path.back() != '/')
        path += '/';
    path += name;
    const CFileSpec target(path.c_str(), CFileSpec::kReadWrite);
    bool dontDrawPreview = false;
    // The caller's progress object takes precedence over the one given at construction.
    const int result = camera->Capture(int(type), target, &dontDrawPreview, sink != nullptr ? sink : progress,
                                       int(option), captureOption != 0);
    // Filled before the result is tested, so it is passed on after a failed capture too. The image
    // status and captureId are set only on success; after a failure captureId keeps the caller's
    // value.
    report.dontShowPreview = dontDrawPreview;
    if (result != 0)
        return static_cast<ResultCode>(result);
    // A capture saved with a warning (shot levels, bad multi-shot pixels) keeps it here.
    report.imageStatus = camera->GetCaptureInfo().GetStatus();
    const CRawImageBuffer* buffer = camera->GetRawImageBuffer();
    captureId = buffer != nullptr ? int32_t(buffer->GetImageID()) : 0;
    return kVarOK;
}

ResultCode CCameraProxyDirect::Write3F(sRawWriteJob* job, int32_t value)
{
    if (!camera)
        return kVarFalse;
    // Without a job the camera is given an empty file specification. The value is passed on as a
    // result code, so callers must supply one in that form.
    return camera->WriteCaptureFile(job != nullptr ? job->File() : CFileSpec(), static_cast<ResultCode>(value));
}

void CCameraProxyDirect::DeleteRemoteExposures()
{
    if (!camera || !cameraReady)
        return;
    // Every device kind reports deleting stored exposures unsupported: nothing is sent.
    CDeviceUse device(camera.get(), "DeleteRemoteExposures");
}

void CCameraProxyDirect::SetBodyType(int32_t bodyType)
{
    // The cached setting changes even without a camera. The capabilities are fetched again right
    // after the camera has taken the new body, so callers need not wait for a refresh from a poll.
    CCameraProxy::SetBodyType(bodyType);
    if (!camera)
        return;
    camera->SetBodyType(bodyType);
    camera->CanGetControlCapabilities(controlCapabilities);
}

int32_t CCameraProxyDirect::SetupCameraImage()
{
    // Returns 0 when there is nothing to set up, so 0 does not prove that the image was sized. The
    // test of deviceInfo.valid keeps a sensor type that was not read from being looked up in the
    // catalogue.
    if (!camera || !cameraImage || !deviceInfo.valid || camera->GetBufferSensorType() == 255)
        return 0;
    const int32_t type = deviceInfo.sensorType;
    return cameraImage->Setup(GetSensorWidth(type), GetSensorHeight(type), type, deviceInfo.irType);
}

int32_t CCameraProxyDirect::InitCamera(CProgress* sink)
{
    if (!camera)
        return 0;
    // This overwrites the gains in initPreferences itself, not in a copy. The loaded values come
    // back only when LoadInitPreferences runs again.
    if (userSetting.useCameraGains)
        std::fill(std::begin(initPreferences.cameraGains), std::end(initPreferences.cameraGains), 0.0);
    // The cast gives null for a sink that is not a CProgressBackground, so such a sink receives no
    // progress from the start-up. SetProgress follows the same rule.
    return camera->InitCamera(dynamic_cast<CProgressBackground*>(sink), &initPreferences);
}

void CCameraProxyDirect::SetProgress(CProgress* sink)
{
    if (camera)
        camera->SetProgress(dynamic_cast<CProgressBackground*>(sink));
}

void CCameraProxyDirect::SetCameraWhiteBalance(int32_t first, int32_t second)
{
    if (camera)
        camera->SetCameraWhiteBalance(first, second);
}

int32_t CCameraProxyDirect::SetRodudued(bool on, int32_t mode)
{
    CDeviceUse device(camera.get(), "SetRodudued");
    if (!device)
        return kNoCamera;
    // Live video is stopped before the mode is switched off. Passing false asks for the existing
    // video object, so none is created just to be stopped.
    if (!on) {
        if (CVideoCameraInterface* live = camera->GetLiveVideo(false); live && live->IsRunning())
            live->Stop();
    }
    // The mode is sent as a single byte and has to lie between 0 and 255; 256 would arrive as 0.
    sTetherModeArgument argument(on ? 1 : 0, static_cast<uint8_t>(mode));
    return device->Action(kSetTetheredAction, argument.bytes) == kVarOK ? 0 : kDeviceFailure;
}

bool CCameraProxyDirect::HasPendingCaptures()
{
    return camera && camera->HasPendingCaptures();
}

bool CCameraProxyDirect::IsIdle()
{
    return camera && camera->IsIdle();
}

// Translates the capture type into the option text the device expects and triggers one picture.
// The stage is non-zero only for the multi-shot types and selects the progress shown at the end.
int32_t CCameraProxyDirect::TakePictureFromCamera(uint32_t captureType, int32_t value)
{
    if (!camera || !cameraReady)
        return kNoCamera;
    const char* name = nullptr;
    int32_t stage = 0;
    switch (captureType) {
    case 0:
        name = "";
        break;
    case 1:
        name = "Auto4";
        stage = 2;
        break;
    case 2:
        name = "Auto16";
        stage = 3;
        break;
    case 7:
        name = "Auto6";
        stage = 3;
        break;
    default:
        return kNotThisType;
    }
    sTakePictureArgument request;
    request.option = name;
    // The suffix asks for the black exposure as well: type 1 sends Auto4, or Auto4B when black is
    // needed, and type 7 sends Auto6 or Auto6B.
    if (stage != 0 && camera->NeedsMultiShotBlack())
        request.option += "B";
    request.remoteTriggerCount = 1;
    request.interval = value;
    int32_t result = 0;
    {
        // The inner block ends the guard before the progress calls below, so the device is not
        // held while they run.
        CDeviceUse device(camera.get(), "TakePictureFromCamera");
        if (!device)
            return kNoCamera;
        const ResultCode sent = device->Action(kTakePictureAction, &request);
        // A refusal of the type becomes kNotThisType, which tells the capture flow to take the
        // picture itself. A busy device has its own positive code, so testing only for negative
        // values would miss it.
        if (sent == kVarOK)
            result = 0;
        else if (sent == kDeviceNotSupported || sent == kDeviceInvalidArgument)
            result = kNotThisType;
        else if (sent == kDeviceBusy)
            result = 2;
        else
            result = kDeviceFailure;
    }
    // The waiting time is read back from the request after the action, which is why the request is
    // declared outside the guarded block. The test for a positive value also protects the unsigned
    // cast.
    if (request.extraWait > 0)
        camera->StartCaptureProgress(static_cast<uint32_t>(request.extraWait));
    if (stage != 0 && result == 0)
        camera->ShowCaptureProgress(stage, 0, 0);
    return result;
}

int32_t CCameraProxyDirect::UpdateBodyFirmware(void* owner, const CFileSpec& file, void* unused, int32_t value)
{
    static_cast<void>(owner);
    static_cast<void>(unused);
    if (!camera || !cameraReady)
        return 134;
    // The guard lasts until the function returns, so the device stays held for the whole update.
    // Code 134 stands for a camera that is missing, not ready or without a device.
    CDeviceUse device(camera.get(), "UpdateBodyFirmware");
    if (!device)
        return 134;
    // A non-zero value asks for the body firmware alone.
    return camera->UpdateBodyFirmware(nullptr, file, value != 0);
}

int32_t CCameraProxyDirect::UpdateFirmware(CProgress* sink, const std::vector<uint8_t>& image, int32_t value)
{
    static_cast<void>(value);
    // The camera takes a 32-bit length, so a larger image is refused here; the cast below would
    // cut its size without notice.
    if (!camera || !cameraReady || image.empty() || image.size() > UINT32_MAX)
        return -1;
    CDeviceUse device(camera.get(), "UpdateFirmware");
    if (!device)
        return -1;
    return camera->UpdateBackFirmware(sink, image.data(), static_cast<uint32_t>(image.size()));
}

int32_t CCameraProxyDirect::UpdateFirmwareFrom(CProgress* sink, void* unused, const std::vector<uint8_t>& image,
                                               int32_t value)
{
    static_cast<void>(unused);
    return UpdateFirmware(sink, image, value);
}

void CCameraProxyDirect::SetPreviewTarget(RawPreviewCallback callback, uintptr_t context, int32_t reduction,
                                          int32_t mode)
{
    if (camera)
        camera->SetPreviewTarget(callback, context, reduction, mode);
}

bool CCameraProxyDirect::HasDevice()
{
    // Looks at the device bound to the camera, not at cameraReady as the base class does, so it
    // can be true before the camera is ready for a capture.
    return camera && camera->GetDevice() != nullptr;
}

CMultiShot* CCameraProxyDirect::GetMultiShot()
{
    return nullptr;
}

int32_t CCameraProxyDirect::ReadFile(int32_t kind, uint8_t* buffer, uint32_t& size, uint32_t flags)
{
    CDeviceUse device(camera.get(), "ReadFile");
    if (!device)
        return kNoCamera;
    // readOffset is a member of the proxy, so calls share it whichever kind of file they ask for.
    return CX12Transfer::ReadCameraFileBlock(*device.get(), readOffset, kind, buffer, size, flags);
}

uint32_t CCameraProxyDirect::MaxBlockSize()
{
    CDeviceUse device(camera.get(), "MaxBlockSize");
    int32_t size = 0;
    // A size of zero or less counts as no answer, because the unsigned cast would turn -1 into
    // 4294967295.
    if (!device || ReadParameterInt(*device.get(), FullParameterName("MaxBlockSize"), size) != kVarOK || size <= 0)
        return kDirectMaxBlockSize;
    return static_cast<uint32_t>(size);
}

void CCameraProxyDirect::Shutdown()
{
    if (camera)
        camera->Shutdown();
}

void CCameraProxyDirect::GetActiveAreaSize(uint32_t& width, uint32_t& height)
{
    width = 0;
    height = 0;
    if (!camera)
        return;
    int32_t w = 0;
    int32_t h = 0;
    camera->GetActiveSize(w, h);
    // Negative sizes become 0; cast directly, -1 would turn into a width of 4294967295. Without a
    // camera both outputs are already 0.
    width = static_cast<uint32_t>(std::max(w, 0));
    height = static_cast<uint32_t>(std::max(h, 0));
}

ResultCode CCameraProxyDirect::CopyCameraFile(const CFileSpec& file, int32_t source, CProgress* sink,
                                              int32_t options)
{
    static_cast<void>(file);
    static_cast<void>(source);
    static_cast<void>(sink);
    static_cast<void>(options);
    return static_cast<ResultCode>(camera ? -1 : -4);
}

// Gathers the defects from the calibration's two tables and converts them from sensor positions to
// positions inside the readout area by subtracting its left and top edges. An empty list means
// that there is no calibration, that its tables could not be read, or that there are no defects.
std::vector<sCalibrationDefect> CCameraProxyDirect::GetCalibrationDefects()
{
    std::vector<sCalibrationDefect> defects;
    sCameraCalibration* holder = camera ? camera->GetCalibrationHolder() : nullptr;
    const CameraControl::CQubrixQFCalibration* calibration = holder ? holder->calibration.get() : nullptr;
    const uint8_t* header = calibration ? calibration->GetHeaderConst() : nullptr;
    std::vector<CameraControl::CQubrixQFCalibration::sDefectEntry> first;
    std::vector<CameraControl::CQubrixQFCalibration::sDefectEntry> second;
    // A header that is not null implies a calibration that is not null, so the order of this test
    // protects the call after it.
    if (header == nullptr || !calibration->GetDefectTables(first, second))
        return defects;
    // The header's fields at their stored offsets, in the host's order: the version, the
    // readout area (left, top, bottom) the image is read from, and the split row.
    auto field = [header](size_t offset) {
        uint16_t value;
        // Copying the bytes avoids a misaligned read through a cast pointer. The header must be at
        // least 256 bytes long, as the last field read starts at 254.
        std::memcpy(&value, header + offset, sizeof value);
        return int32_t(value);
    };
    const int32_t left = field(48);
    const int32_t top = field(50);
    const int32_t bottom = field(54);
    const int32_t split = field(254);
    // The sensor counts as split into two halves only from version 30 on and with a non-zero split
    // row; otherwise the second table is ignored.
    const bool halves = field(32) >= 30 && split != 0;
    // Defects end at the split row if there are halves, else at the bottom of the area. With top
    // 10, bottom 1010 and split 510 the end is 500, or 1000 without halves.
    const int32_t end = halves ? split - top : bottom - top;
    // A defect that starts above the area is moved to its first row: with top 10, row 4 becomes 0
    // and not -6. Columns are not limited, so one to the left of the area comes out negative.
    for (const auto& entry : first)
        defects.push_back({entry.column - left, end, std::max(entry.row - top, 0), entry.value});
    if (halves)
        for (const auto& entry : second)
            defects.push_back({entry.column - left, end, std::min(entry.row - top, bottom - top), entry.value});
    return defects;
}
