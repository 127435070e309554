// The camera proxy's base: its records' defaults, the preview gains, the stored capture
// preferences and the answers of an interface without a camera; the base transfer; the
// camera image factory and the monotonic millisecond clock.
#include "camera/control/CameraProxy.h"

#include "core/records/Preferences.h"

#include <ctime>
#include <mutex>

namespace {

// Provides the fallback that a camera-backed proxy or transfer overrides: operations here do
// nothing or answer with a failure value, and several leave the caller's out-parameters as they
// were. What needs only cached records is done in full: storing the requested gains, copying the
// start values between initPreferences and a preferences record, and computing the sensor factor.
// The camera image comes from a factory registered at run time, so SetCameraImageFactory has to
// run before a proxy is constructed if that proxy is to have an image.
std::mutex gFactoryMutex;
CameraImageFactory gCameraImageFactory;  // guarded by gFactoryMutex

}  // namespace

// Affects later calls of MakeCameraImage only; images already made stay with their proxies.
// Passing an empty function unregisters the factory, after which MakeCameraImage returns null.
void SetCameraImageFactory(CameraImageFactory factory)
{
    std::lock_guard<std::mutex> lock(gFactoryMutex);
    gCameraImageFactory = std::move(factory);
}

std::unique_ptr<ICameraImage> MakeCameraImage(CCamera* camera)
{
    // The factory is copied under the lock and called after the lock is released. Calling it
    // inside would deadlock if it registered a factory or made an image itself, because std::mutex
    // is not recursive.
    CameraImageFactory factory;
    {
        std::lock_guard<std::mutex> lock(gFactoryMutex);
        factory = gCameraImageFactory;
    }
    return factory ? factory(camera) : nullptr;
}

uint32_t GetProcessClockMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The seconds are widened to 64 bits before the multiplication, then the sum is cut to its low
    // 32 bits, so the value wraps after about 49.7 days. Subtracting two readings as uint32_t
    // still gives the interval across one wrap: 5 minus 4294967290 is 11.
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000);
}

ICameraImage::~ICameraImage() = default;

ICameraTransferEngine::~ICameraTransferEngine() = default;

CCameraTransfer::~CCameraTransfer() = default;

bool CCameraTransfer::TransferPreview(const sPreviewRequest& request)
{
    static_cast<void>(request);
    return false;
}

bool CCameraTransfer::ReadPreviewFromBuffer(const sCameraPreviewRecord* record)
{
    static_cast<void>(record);
    return false;
}

// Answers -4 even if the engine member is set, because the base does not look at it; forwarding is
// left to an override.
int32_t CCameraTransfer::TransferImage(CRawImageFile* destination, CRawImageFile* source, CProgress* progress,
                                       const sTransferOptions* options)
{
    static_cast<void>(destination);
    static_cast<void>(source);
    static_cast<void>(progress);
    static_cast<void>(options);
    return -4;
}

void CCameraTransfer::NotifyWriter(int32_t writer, int32_t value)
{
    static_cast<void>(writer);
    static_cast<void>(value);
}

int32_t CCameraTransfer::TransferCameraData(CStream* receiver, CRawImageFile* source, CProgress* progress)
{
    static_cast<void>(receiver);
    static_cast<void>(source);
    static_cast<void>(progress);
    return -1;
}

// The base has no camera to pass, so the factory must cope with null. A derived constructor runs
// afterwards and can replace this image, which means the factory runs twice for a direct proxy.
CCameraProxy::CCameraProxy() : cameraImage(MakeCameraImage(nullptr)) {}

// The preview data is the camera's: it is never freed here.
CCameraProxy::~CCameraProxy() = default;

void CCameraProxy::SetPreviewGains(double red, double green, double blue)
{
    userSetting.captureGains[0] = red;
    userSetting.captureGains[1] = green;
    userSetting.captureGains[2] = blue;
    // The requested gains are stored above in any case. The live record follows only if it carries
    // a header of kind 16 or higher and the camera is not applying its own gains; kind 15, for
    // example, keeps its old factors.
    if (previewData && previewData->hasPreviewHeader && previewData->previewKind >= 16 &&
        !userSetting.useCameraGains) {
        previewData->factors[0] = red;
        previewData->factors[1] = green;
        previewData->factors[2] = blue;
    }
}

void CCameraProxy::GetPreviewGains(double& red, double& green, double& blue)
{
    // The values come from the preview record, not from captureGains, so they can differ from what
    // SetPreviewGains was last given. Without a record the arguments keep the caller's values, so
    // initialise them before the call.
    if (!previewData)
        return;
    red = previewData->factors[0];
    green = previewData->factors[1];
    blue = previewData->factors[2];
}

void CCameraProxy::DeleteImageOfFile(CRawImageFile* file, bool flag)
{
    static_cast<void>(file);
    static_cast<void>(flag);
}

void CCameraProxy::GetImageDirectoryName(char* buffer, size_t size)
{
    if (buffer && size > 0)
        buffer[0] = '\0';
}

std::vector<int32_t> CCameraProxy::ListImagesInFolder(const std::string& folder)
{
    static_cast<void>(folder);
    return {};
}

// The result is not null, but its operations fail, so callers must check their results. Its
// imageCount stays 0 even when a count is asked for.
std::unique_ptr<CCameraTransfer> CCameraProxy::CreateTransfer(bool countImages)
{
    static_cast<void>(countImages);
    return std::make_unique<CCameraTransfer>();
}

void CCameraProxy::LoadInitPreferences(CPreferences* preferences)
{
    // A null record leaves the current start values in place. The fields copied here must match
    // those in SaveInitPreferences, or a value is lost between loading and saving.
    if (!preferences)
        return;
    initPreferences.apertureValue = static_cast<uint32_t>(preferences->GetCaptureAperture());
    initPreferences.shutterValue = static_cast<uint32_t>(preferences->GetCaptureShutter());
    initPreferences.isoValue = static_cast<uint32_t>(preferences->GetCaptureISO());
    initPreferences.cameraType = static_cast<int32_t>(preferences->GetCameraType());
    preferences->GetCameraGains(initPreferences.cameraGains[0], initPreferences.cameraGains[1],
                                initPreferences.cameraGains[2]);
    initPreferences.newPreviewSize25 = preferences->GetNewPreviewSize25();
    initPreferences.controlCamera = preferences->GetControlCamera();
}

void CCameraProxy::SaveInitPreferences(CPreferences* preferences)
{
    if (!preferences)
        return;
    preferences->SetCameraType(static_cast<uint32_t>(initPreferences.cameraType));
    preferences->SetCaptureAperture(static_cast<int32_t>(initPreferences.apertureValue));
    preferences->SetCaptureShutter(static_cast<int32_t>(initPreferences.shutterValue));
    preferences->SetCaptureISO(static_cast<int32_t>(initPreferences.isoValue));
    preferences->SetCameraGains(initPreferences.cameraGains[0], initPreferences.cameraGains[1],
                                initPreferences.cameraGains[2]);
    preferences->SetNewPreviewSize25(initPreferences.newPreviewSize25);
    preferences->SetControlCamera(initPreferences.controlCamera);
    // The text is cleared because it could otherwise describe a different shutter value from the
    // number just stored.
    preferences->SetCaptureShutterText("");
}

void CCameraProxy::GetPreviewBuffers(void** first, void** second, void** third)
{
    static_cast<void>(first);
    static_cast<void>(second);
    static_cast<void>(third);
}

// The 0 tells callers to ignore both outputs, which keep whatever they held before the call.
int CCameraProxy::GetApertureText(int32_t& value, std::string& text)
{
    static_cast<void>(value);
    static_cast<void>(text);
    return 0;
}

int CCameraProxy::GetShutterText(int32_t& value, std::string& text)
{
    static_cast<void>(value);
    static_cast<void>(text);
    return 0;
}

bool CCameraProxy::ReadConfiguration(uint8_t* buffer, uint32_t length, int32_t index)
{
    static_cast<void>(buffer);
    static_cast<void>(length);
    static_cast<void>(index);
    return false;
}

bool CCameraProxy::WriteConfiguration(const uint8_t* data, uint32_t length, int32_t index)
{
    static_cast<void>(data);
    static_cast<void>(length);
    static_cast<void>(index);
    return false;
}

void CCameraProxy::DeleteImage(const std::string& name)
{
    static_cast<void>(name);
}

int32_t CCameraProxy::InitCamera(CProgress* progress)
{
    static_cast<void>(progress);
    return -1;
}

int32_t CCameraProxy::SetRodudued(bool on, int32_t mode)
{
    static_cast<void>(on);
    static_cast<void>(mode);
    return -1;
}

int32_t CCameraProxy::UpdateBodyFirmware(void* owner, const CFileSpec& file, void* unused, int32_t value)
{
    static_cast<void>(owner);
    static_cast<void>(file);
    static_cast<void>(unused);
    static_cast<void>(value);
    return -1;
}

// The base refuses with -2, while the direct proxy uses -1 when it cannot start the update, so do
// not test for one of them alone.
int32_t CCameraProxy::UpdateFirmware(CProgress* progress, const std::vector<uint8_t>& image, int32_t value)
{
    static_cast<void>(progress);
    static_cast<void>(image);
    static_cast<void>(value);
    return -2;
}

int32_t CCameraProxy::UpdateFirmwareFrom(CProgress* progress, void* unused, const std::vector<uint8_t>& image,
                                         int32_t value)
{
    static_cast<void>(progress);
    static_cast<void>(unused);
    static_cast<void>(image);
    static_cast<void>(value);
    return -2;
}

double CCameraProxy::GetSensorFactor(int channel) const
{
    if (!deviceInfo.valid)
        return 1.0;
    double factor = userSetting.sensorGain;
    // The range test comes first so that the array is not indexed outside its three channels. With
    // a sensor gain of 2.0 and a channel gain of 1.5 the factor is 3.0; a channel gain of 0, or
    // channel 3, gives 2.0.
    if (channel >= 0 && channel <= 2 && userSetting.sensorChannelGains[channel] > 0)
        factor *= userSetting.sensorChannelGains[channel];
    return factor;
}
