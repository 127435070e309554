#pragma once
// CCameraProxyDirect: the camera proxy in the same process as the camera object. It owns the
// camera, the device manager and the cached directory of the camera's card, turns each proxy
// operation into calls on the camera or on its bound device, and keeps the proxy's cached
// records up to date from the camera's poll. Every operation on the device holds the device
// through the camera's use-counted guard (BeginDeviceUse / EndDeviceUse); a refused guard
// gives the operation's no-camera result.
//
// CCameraTransferDirect forwards to its transfer engine: the older-back transfer
// (CX12Transfer) over the proxy, or the engine a factory registered in its place; without an
// engine it answers as its base.

#include "camera/control/CameraDeviceUse.h"
#include "camera/control/CameraProxy.h"
#include "camera/device/DeviceManager.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace CameraDevice {
class CCameraDevicePixelRead;
}

/// Makes the transfer engine of CreateTransfer in place of the older-back transfer (null:
/// the older-back transfer again).
using CameraTransferEngineFactory = std::function<std::unique_ptr<ICameraTransferEngine>(CCameraProxy& proxy)>;
void SetCameraTransferEngineFactory(CameraTransferEngineFactory factory);

class CCameraTransferDirect : public CCameraTransfer {
public:
    explicit CCameraTransferDirect(std::unique_ptr<ICameraTransferEngine> transferEngine)
    {
        engine = std::move(transferEngine);
    }
    bool TransferPreview(const sPreviewRequest& request) override;
    bool ReadPreviewFromBuffer(const sCameraPreviewRecord* record) override;
    int32_t TransferImage(CRawImageFile* destination, CRawImageFile* source, CProgress* progress,
                          const sTransferOptions* options) override;
    void NotifyWriter(int32_t writer, int32_t value) override;
    int32_t TransferCameraData(CStream* receiver, CRawImageFile* source, CProgress* progress) override;
};

class CCameraProxyDirect : public CCameraProxy {
public:
    /// Owns the camera and the device manager (either may be null); the progress is not owned.
    CCameraProxyDirect(std::unique_ptr<CCamera> camera, std::unique_ptr<CDeviceManager> deviceManager,
                       CProgress* progress, int32_t captureOption);
    ~CCameraProxyDirect() override;

    int32_t GetRealBodyType() override;
    void DeleteImageOfFile(CRawImageFile* file, bool flag) override;
    void UpdateImageDirectory() override;
    void GetImageDirectoryName(char* buffer, size_t size) override;
    std::vector<int32_t> ListImagesInFolder(const std::string& folder) override;
    bool IsImageDirectoryEmpty() override;
    std::unique_ptr<CCameraTransfer> CreateTransfer(bool countImages) override;
    void LoadInitPreferences(CPreferences* preferences) override;
    void ShowPreview() override;
    ResultCode SetRemote3FRMode(int32_t mode, tRemote3FRCallback callback, void* context) override;
    int32_t GetRemote3FRMode() override;
    void NotifyRemote3FR(bool on) override;
    bool DeliverNextRemote3FRFile() override;
    ResultCode GetNextRemote3FRFile(CFileSpec& file) override;
    ResultCode GetGPSState() override;
    bool HasGPSStack() override;
    CGPSStack* GetGPSStack() override;
    CDateTime GetCameraDateTime() override;
    void SetCameraDateTime(const CDateTime& time) override;
    void SyncCameraClock(uint32_t maxDifferenceSeconds) override;
    uint32_t GetControlFlags() override;
    bool CanDoThisCaptureType(int type, bool quiet, bool log) override;
    bool CanUpdateFirmware() override;
    double GetIso() override;
    void SetIso(double iso) override;
    uint32_t GetShutter() override;
    void SetShutter(uint32_t shutter) override;
    uint32_t GetAperture() override;
    void SetAperture(uint32_t aperture) override;
    int GetApertureText(int32_t& value, std::string& text) override;
    int GetShutterText(int32_t& value, std::string& text) override;
    int32_t GetFocusMode() override;
    void SetFocusMode(int32_t mode) override;
    int32_t GetExposureMode() override;
    void SetExposureMode(int32_t mode) override;
    int32_t GetLightmeterMode() override;
    void SetLightmeterMode(int32_t mode) override;
    double GetEvAdjust() override;
    void SetEvAdjust(double stops) override;
    uint8_t GetBatteryState() override;
    bool GetControlCamera() override;
    void SetControlCamera(bool control) override;
    void InvalidateFailedCapture() override;
    bool GetLiveVideo() override;
    int32_t GetMirrorPosition() override;
    void SetMirrorPosition(int32_t position) override;
    uint32_t GetStepTwelfths(bool evAdjust) override;
    void AdjustFocus(int32_t steps) override;
    bool ReadConfiguration(uint8_t* buffer, uint32_t length, int32_t index) override;
    bool WriteConfiguration(const uint8_t* data, uint32_t length, int32_t index) override;
    void SetLockTiltSensor(bool on) override;
    int PollCamera() override;
    bool IsCaptureReady(bool fetching) override;
    bool CanStartCapture(bool remote, int type) override;
    bool CanCaptureFromCamera() override;
    std::vector<uint8_t> ReadSettingsBlock() override;
    void WriteSettingsBlock(const std::vector<uint8_t>& block) override;
    ResultCode Capture(uint32_t type, const CFileSpec& folder, const std::string& name, CProgress* progress,
                       uint32_t option, int32_t& captureId, sCaptureReport& report) override;
    ResultCode Write3F(sRawWriteJob* job, int32_t value) override;
    void DeleteRemoteExposures() override;
    void SetBodyType(int32_t bodyType) override;
    int32_t SetupCameraImage() override;
    CX12_ImageDirectory* ReadImageDirectory() override;
    void DeleteImage(const std::string& name) override;
    int32_t InitCamera(CProgress* progress) override;
    void SetProgress(CProgress* progress) override;
    void SetCameraWhiteBalance(int32_t first, int32_t second) override;
    int32_t SetRodudued(bool on, int32_t mode) override;
    bool HasPendingCaptures() override;
    int32_t TakePictureFromCamera(uint32_t captureType, int32_t value) override;
    bool IsIdle() override;
    int32_t UpdateBodyFirmware(void* owner, const CFileSpec& file, void* unused, int32_t value) override;
    int32_t UpdateFirmware(CProgress* progress, const std::vector<uint8_t>& image, int32_t value) override;
    int32_t UpdateFirmwareFrom(CProgress* progress, void* unused, const std::vector<uint8_t>& image,
                               int32_t value) override;
    bool SetLiveVideo(bool on) override;
    void SetPreviewTarget(RawPreviewCallback callback, uintptr_t context, int32_t reduction, int32_t mode) override;
    bool HasDevice() override;
    CMultiShot* GetMultiShot() override;
    int32_t ReadFile(int32_t kind, uint8_t* buffer, uint32_t& size, uint32_t flags) override;
    uint32_t MaxBlockSize() override;
    CCamera* GetCamera() override { return camera.get(); }
    CDeviceManager* GetDeviceManager() override { return deviceManager.get(); }
    void Shutdown() override;
    void GetActiveAreaSize(uint32_t& width, uint32_t& height) override;
    ResultCode CopyCameraFile(const CFileSpec& file, int32_t source, CProgress* progress, int32_t options) override;
    CVideoCameraInterface* GetLiveVideoObject(bool create) override;
    bool IsLiveVideoRunning() override;
    std::vector<sCalibrationDefect> GetCalibrationDefects() override;

    /// Fills deviceInfo from the device: 0, the device's error, or kVarERROR without a camera
    /// or device.
    ResultCode UpdateDeviceInfo();
    /// The running offset of ReadFile.
    uint64_t GetReadOffset() const { return readOffset; }

private:
    /// Holds the camera's device for one operation; empty when refused.
    using CDeviceUse = CCameraDeviceUse;

    void RefreshCaches();
    void LoadSensorGains();
    void ResetCachedRecords();

    std::unique_ptr<CDeviceManager> deviceManager;
    std::unique_ptr<CCamera> camera;
    CProgress* progress;
    CPreferences* preferences = nullptr;
    int32_t captureOption;
    std::unique_ptr<CX12_ImageDirectory> imageDirectory;
    /// ReadFile's position in the camera file being read.
    uint64_t readOffset = 0;
};
