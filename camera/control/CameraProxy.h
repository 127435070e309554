#pragma once
// CCameraProxy: the one interface through which the tether service, the capture flow, the
// camera tool palette, the mobile server and live video talk to the connected camera. It
// keeps the camera's cached state (device information, lens range, control capabilities,
// user gains, init preferences) that its users read directly; CCameraProxyDirect forwards
// to the camera object in the same process. CCameraTransfer copies images from the camera's
// card or memory into files; its base fails every operation.
//
// The camera image (the processing chain of the camera's current image) belongs to the image
// model above this library, which registers a factory for it; without one the proxy keeps no
// camera image and answers its operations as without a camera.

#include "camera/control/CameraRecords.h"
#include "core/foundation/DateTime.h"
#include "core/foundation/ResultCode.h"
#include "core/image/RawImageBuffer.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CCamera;
class CDeviceManager;
class CFileSpec;
class CGPSStack;
class CMultiShot;
class CPreferences;
class CProgress;
class CRawImageFile;
class CRawTiffHeader;
class CStream;
class CTaskManager;
class CVideoCameraInterface;
class CX12_ImageDirectory;
struct sRawWriteJob;

/// The camera's preview hand-over record: the per-channel preview factors and the header of
/// the preview it carries. The camera owns it; the proxy only points at it.
struct sShowPreviewData {
    double factors[3] = {1.0, 1.0, 1.0};
    bool hasPreviewHeader = false;
    int32_t previewKind = 0;
};

/// One calibration defect: column, end row, row, value.
struct sCalibrationDefect {
    int32_t column = 0;
    int32_t endRow = 0;
    int32_t row = 0;
    int32_t value = 0;
    bool operator==(const sCalibrationDefect&) const = default;
};

/// What the camera reports with a capture besides its result: whether the capture's preview
/// is to stay undrawn (more captures of a burst wait behind it), and the image status of a
/// capture taken (2 fine, 8 its shots differ in brightness, 9 too many of its pixels differ
/// between shots; 0 when the camera reports none).
struct sCaptureReport {
    bool dontShowPreview = false;
    int32_t imageStatus = 0;
};

/// What the proxy uses of the camera image.
class ICameraImage {
public:
    virtual ~ICameraImage();
    virtual bool HasTaskManager() const = 0;
    virtual void SetTaskManager(CTaskManager* taskManager) = 0;
    virtual bool HasCalibrationData() const = 0;
    /// The camera's calibration block (the image keeps the copy).
    virtual void SetCalibrationData(std::vector<uint8_t> block) = 0;
    virtual void ClearCalibrationData() = 0;
    /// Sizes the image for the sensor; the result of that call.
    virtual int32_t Setup(int32_t width, int32_t height, int32_t sensorType, int32_t irType) = 0;
    /// Whether the image has a raw buffer to show a preview in.
    virtual bool HasRawBuffer() const = 0;
    virtual void ShowPreview(const sShowPreviewData& preview) = 0;
    /// The raw buffer whose preview the camera's captures show in; null without one.
    virtual CRawImageBuffer* GetRawImageBuffer() { return nullptr; }
};

/// Makes the camera image over a camera (null when there is none).
using CameraImageFactory = std::function<std::unique_ptr<ICameraImage>(CCamera* camera)>;
void SetCameraImageFactory(CameraImageFactory factory);
std::unique_ptr<ICameraImage> MakeCameraImage(CCamera* camera);

/// Milliseconds on the monotonic clock, for timings.
uint32_t GetProcessClockMilliseconds();

/// The bytes of a card image's preview as TransferPreview read them, for ReadPreviewFromBuffer
/// to decode later: the header parsed from them (not owned: the caller's header out-pointer
/// owns it), how many of the bytes were read, and the buffer (shared with the caller).
struct sCameraPreviewRecord {
    CRawTiffHeader* header = nullptr;
    uint32_t byteCount = 0;
    std::shared_ptr<std::vector<uint8_t>> bytes;
};

/// What an image transfer is told besides its two files: the identifier a copy on the
/// camera and a writer notification carry (-1 for none).
struct sTransferOptions {
    int32_t identifier = -1;
};

/// The arguments of a preview transfer of one card image. The header, name and size are
/// filled; the index goes through the index list when one is given; a preview buffer holder
/// receives the bytes of a JPEG image; the record receives what ReadPreviewFromBuffer needs.
struct sPreviewRequest {
    std::unique_ptr<CRawTiffHeader>* header = nullptr;
    std::string* name = nullptr;
    uint32_t* size = nullptr;
    int32_t index = 0;
    const std::vector<int32_t>* indexList = nullptr;
    std::shared_ptr<std::vector<uint8_t>>* previewBuffer = nullptr;
    sCameraPreviewRecord* record = nullptr;
};

/// The engine that copies camera images into files.
class ICameraTransferEngine {
public:
    virtual ~ICameraTransferEngine();
    virtual bool TransferPreview(const sPreviewRequest& request) = 0;
    virtual bool ReadPreviewFromBuffer(const sCameraPreviewRecord* record) = 0;
    virtual int32_t TransferImage(CRawImageFile* destination, CRawImageFile* source, CProgress* progress,
                                  const sTransferOptions* options, int32_t transferOption) = 0;
    virtual void NotifyWriter(int32_t writer, int32_t value) = 0;
    virtual int32_t TransferCameraData(CStream* receiver, CRawImageFile* source, CProgress* progress) = 0;
};

class CCameraTransfer {
public:
    CCameraTransfer() = default;
    CCameraTransfer(const CCameraTransfer&) = delete;
    CCameraTransfer& operator=(const CCameraTransfer&) = delete;
    virtual ~CCameraTransfer();
    /// True when the image's header, name, size and preview bytes were fetched.
    virtual bool TransferPreview(const sPreviewRequest& request);
    /// Decodes the preview bytes of a record into its header; false when they do not hold one.
    virtual bool ReadPreviewFromBuffer(const sCameraPreviewRecord* record);
    /// Imports the source into the destination: 0, -1 failure, -2 cancelled or the camera
    /// read failed, -3 out of memory, -4 no engine, -14 the correction failed.
    virtual int32_t TransferImage(CRawImageFile* destination, CRawImageFile* source, CProgress* progress,
                                  const sTransferOptions* options);
    /// Hands the raw data an import left for the writer task to it.
    virtual void NotifyWriter(int32_t writer, int32_t value);
    /// Reads the source's data whole and writes it into the receiver: 0, -1, -2 cancelled,
    /// -3 out of memory.
    virtual int32_t TransferCameraData(CStream* receiver, CRawImageFile* source, CProgress* progress);

    /// The engine that does the copying; none in the base form.
    std::unique_ptr<ICameraTransferEngine> engine;
    /// The images in the camera's directory when the transfer was made (0 when not asked).
    int32_t imageCount = 0;
    /// Handed to the engine before each image transfer.
    int32_t transferOption = 0;
};

class CCameraProxy {
public:
    /// Remote-3FR callback: receives the context the mode was set with.
    using tRemote3FRCallback = std::function<void(void*)>;

    CCameraProxy();
    CCameraProxy(const CCameraProxy&) = delete;
    CCameraProxy& operator=(const CCameraProxy&) = delete;

    // The operations in slot order (the destructor takes the first two).
    virtual ~CCameraProxy();
    virtual int32_t GetRealBodyType() { return 99; }
    virtual void SetPreviewGains(double red, double green, double blue);
    virtual void GetPreviewGains(double& red, double& green, double& blue);
    virtual void DeleteImageOfFile(CRawImageFile* file, bool flag);
    virtual void UpdateImageDirectory() {}
    virtual void GetImageDirectoryName(char* buffer, size_t size);
    virtual std::vector<int32_t> ListImagesInFolder(const std::string& folder);
    virtual bool IsImageDirectoryEmpty() { return false; }
    virtual std::unique_ptr<CCameraTransfer> CreateTransfer(bool countImages);
    virtual void LoadInitPreferences(CPreferences* preferences);
    virtual void SaveInitPreferences(CPreferences* preferences);
    virtual void ShowPreview() {}
    virtual void GetPreviewBuffers(void** first, void** second, void** third);
    virtual ResultCode SetRemote3FRMode(int32_t mode, tRemote3FRCallback callback, void* context) = 0;
    virtual int32_t GetRemote3FRMode() = 0;
    virtual void NotifyRemote3FR(bool on) = 0;
    virtual bool DeliverNextRemote3FRFile() { return false; }
    virtual ResultCode GetNextRemote3FRFile(CFileSpec& file) = 0;
    virtual ResultCode GetGPSState() { return kVarERROR; }
    virtual bool HasGPSStack() { return false; }
    virtual CGPSStack* GetGPSStack() { return nullptr; }
    virtual CDateTime GetCameraDateTime() = 0;
    virtual void SetCameraDateTime(const CDateTime& time) = 0;
    virtual void SyncCameraClock(uint32_t maxDifferenceSeconds) = 0;
    virtual uint32_t GetControlFlags() = 0;
    virtual bool CanDoThisCaptureType(int type, bool quiet, bool log) = 0;
    virtual bool CanUpdateFirmware() { return false; }
    virtual double GetIso() = 0;
    virtual void SetIso(double iso) = 0;
    virtual uint32_t GetShutter() = 0;
    virtual void SetShutter(uint32_t shutter) = 0;
    virtual uint32_t GetAperture() = 0;
    virtual void SetAperture(uint32_t aperture) = 0;
    /// 2 with a text for the current value, 1 with a value, 0 with neither.
    virtual int GetApertureText(int32_t& value, std::string& text);
    virtual int GetShutterText(int32_t& value, std::string& text);
    virtual int32_t GetFocusMode() = 0;
    virtual void SetFocusMode(int32_t mode) = 0;
    virtual int32_t GetExposureMode() = 0;
    virtual void SetExposureMode(int32_t mode) = 0;
    virtual int32_t GetLightmeterMode() = 0;
    virtual void SetLightmeterMode(int32_t mode) = 0;
    virtual double GetEvAdjust() = 0;
    virtual void SetEvAdjust(double stops) = 0;
    /// Percent, 0 when unknown.
    virtual uint8_t GetBatteryState() = 0;
    virtual bool GetControlCamera() = 0;
    virtual void SetControlCamera(bool control) = 0;
    virtual void InvalidateFailedCapture() {}
    virtual bool GetLiveVideo() = 0;
    virtual int32_t GetMirrorPosition() = 0;
    virtual void SetMirrorPosition(int32_t position) = 0;
    virtual uint32_t GetStepTwelfths(bool evAdjust) = 0;
    /// Focus steps; 0 is autofocus.
    virtual void AdjustFocus(int32_t steps) = 0;
    virtual bool ReadConfiguration(uint8_t* buffer, uint32_t length, int32_t index);
    virtual bool WriteConfiguration(const uint8_t* data, uint32_t length, int32_t index);
    virtual void SetLockTiltSensor(bool on) = 0;
    virtual int PollCamera() = 0;
    virtual bool IsCaptureReady(bool fetching) = 0;
    virtual bool CanStartCapture(bool remote, int type) = 0;
    virtual bool CanCaptureFromCamera() = 0;
    virtual void EmptyHook() {}
    virtual std::vector<uint8_t> ReadSettingsBlock() = 0;
    virtual void WriteSettingsBlock(const std::vector<uint8_t>& block) = 0;
    /// Takes a capture of the type into folder/name; the report receives what the camera
    /// tells of it.
    virtual ResultCode Capture(uint32_t type, const CFileSpec& folder, const std::string& name, CProgress* progress,
                               uint32_t option, int32_t& captureId, sCaptureReport& report) = 0;
    virtual ResultCode Write3F(sRawWriteJob* job, int32_t value) = 0;
    virtual void DeleteRemoteExposures() = 0;
    virtual void SetBodyType(int32_t bodyType) { userSetting.bodyType = bodyType; }
    virtual int32_t SetupCameraImage() = 0;
    virtual CX12_ImageDirectory* ReadImageDirectory() = 0;
    virtual void DeleteImage(const std::string& name);
    virtual int32_t InitCamera(CProgress* progress);
    virtual void SetCameraWhiteBalance(int32_t first, int32_t second) = 0;
    virtual int32_t SetRodudued(bool on, int32_t mode);
    virtual bool HasPendingCaptures() = 0;
    /// 0 taken, -8 the camera does not take this type here (the flow captures), else an error.
    virtual int32_t TakePictureFromCamera(uint32_t captureType, int32_t value) = 0;
    virtual bool IsIdle() = 0;
    virtual int32_t UpdateBodyFirmware(void* owner, const CFileSpec& file, void* unused, int32_t value);
    virtual int32_t UpdateFirmware(CProgress* progress, const std::vector<uint8_t>& image, int32_t value);
    virtual int32_t UpdateFirmwareFrom(CProgress* progress, void* unused, const std::vector<uint8_t>& image,
                                       int32_t value);
    virtual void CameraControlChanged() {}
    virtual bool SetLiveVideo(bool on) = 0;
    virtual void SetPreviewTarget(RawPreviewCallback callback, uintptr_t context, int32_t reduction,
                                  int32_t mode) = 0;
    virtual bool HasDevice() { return cameraReady; }
    /// Attaches a progress object to the camera; nothing without a camera.
    virtual void SetProgress(CProgress* progress) { static_cast<void>(progress); }
    virtual CMultiShot* GetMultiShot() { return nullptr; }
    /// Reads `size` bytes of a camera file of a kind; 0, or -1 / -2.
    virtual int32_t ReadFile(int32_t kind, uint8_t* buffer, uint32_t& size, uint32_t flags) = 0;
    virtual uint32_t MaxBlockSize() { return 0x100000; }
    virtual CCamera* GetCamera() { return nullptr; }
    virtual CDeviceManager* GetDeviceManager() { return nullptr; }
    virtual void Shutdown() {}
    virtual void GetActiveAreaSize(uint32_t& width, uint32_t& height) = 0;
    virtual ResultCode CopyCameraFile(const CFileSpec& file, int32_t source, CProgress* progress,
                                      int32_t options) = 0;
    virtual CVideoCameraInterface* GetLiveVideoObject(bool create) = 0;
    virtual bool IsLiveVideoRunning() = 0;
    virtual std::vector<sCalibrationDefect> GetCalibrationDefects() { return {}; }

    // Not virtual.
    CX12_ImageDirectory* GetImageDirectory() { return ReadImageDirectory(); }
    void Autofocus() { AdjustFocus(0); }
    bool CanDoCaptureType(int type) const { return controlCapabilities.CanDoCaptureType(type); }
    /// 1.0 while the device information is not valid, else the sensor gain with the
    /// channel's own gain when it is above 0.
    double GetSensorFactor(int channel) const;
    void SetUseCameraGains(bool use) { userSetting.useCameraGains = use; }
    /// The tether flag: set while the camera serves a host. It is the camera-gains flag,
    /// which survives the polls' resets: captures and camera starts pass zero gains, so the
    /// camera applies its own.
    void SetRoduduFlag(bool on) { SetUseCameraGains(on); }
    bool GetUseCameraGains() const { return userSetting.useCameraGains; }

    bool cameraReady = false;
    sCameraDeviceInfo deviceInfo;
    sCameraLensRange lensRange;
    sControlCapabilities controlCapabilities;
    sCameraUserSetting userSetting;
    sCameraInitPreferences initPreferences;
    int32_t captureTypeIndex = 0;
    std::string versionText;
    /// The camera's record; never owned.
    sShowPreviewData* previewData = nullptr;
    std::unique_ptr<ICameraImage> cameraImage;
    CTaskManager* taskManager = nullptr;
};
