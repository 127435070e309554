#pragma once
// CCamera: the application's one camera object. It binds the camera device that the device
// holder announces, learns its parameters and calibration, keeps the camera's reported
// exposure values, sizes the raw buffer and the capture memory for the sensor, and owns
// everything a capture needs. CCameraMac is the class the program makes.
//
// Threads: the device callbacks (connect, disconnect) come from the thread that polls the
// device sources; parameter callbacks from the device's event threads; proxy operations
// from their callers. Device use is bracketed by BeginDeviceUse / EndDeviceUse: uses run
// side by side, counted under fDeviceMutex; a disconnect marks itself pending (new uses are
// refused) and waits until the running uses have ended before it lets the device go.
// fValueMutex guards the exposure values and their names; fEventFlags is set and taken
// atomically.

#include "camera/control/CameraRecords.h"
#include "camera/control/CameraServices.h"
#include "camera/device/CameraDevice.h"
#include "camera/link/FirmwarePackage.h"
#include "camera/link/LinkCamera.h"
#include "core/foundation/DateTime.h"
#include "core/foundation/MemoryBuffers.h"
#include "core/image/RawImageBuffer.h"
#include "core/records/SourceInfo.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CBurstTimer;
struct sRawWriteJob;
class CHWInterface;
class CProgress;
class CRawImageFile;
class CGenImage;
class CGPSStack;
class CMultiShot;
class CCameraProxyHelper;
struct sCaptureHeader;
struct sPictureHeader;
struct sPreviewHolder;
class CCaptureTiming;
class CFileSpec;
class CVNFQubrix;
class CPreferences;
class CRawImageBuffer;
class CRawTiffHeader;
class CRawTiffIfd;
class CStream;
class CTask;
class CTask3fWriter;
class CTaskManager;
class CUsbInterface;
class CXMutex;

namespace CameraControl {
class CCaptureFetcher;
class CCaptureManager;
class ICaptureProgressSink;
class IShotMerge;
class CCameraData;
}  // namespace CameraControl

namespace CameraDevice {
class CClassicInterface;
class CCameraDeviceHolder;
class CCameraDevicePixelRead;
struct sCameraParameterRange;
}  // namespace CameraDevice

/// The folder the calibration-update marker "UpdatedCalFile.ccd" is looked for in first (a
/// removable medium); `/media/$USER/CalUpdate` until set.
void SetCalibrationUpdateFolder(const std::string& folder);
std::string GetCalibrationUpdateFolder();

/// What the firmware check learnt of an image and the camera.
struct sFirmwareCheck {
    /// A component's version on the camera differs from the one the image requires.
    bool mismatch = false;
    /// The image carries the live-video firmware (component 34).
    bool hasLiveVideoComponent = false;
    /// The camera's version of the image's main component (34 for the older form).
    int32_t cameraVersion = 0;
    int32_t imageVersion = 0;
    /// The payload matches the image's digest.
    bool confirmed = false;
};

/// The camera object is also the camera the link of a classic device reports to.
class CCamera : public CLinkCamera {
public:
    /// Events for the poll loop in fEventFlags.
    enum eEventFlag : uint32_t {
        kSerialNumberChanged = 0x400,
        kMemoryCardChanged = 0x1000,
        kParametersChanged = 0x2000,
        kBodyChanged = 0x4000,
        kLiveVideoStopped = 0x8000,
        kAutoIsoChanged = 0x10000,
        kMemoryCardPresent = 0x40000000,
        kImageDirectoryChanged = 0x80000000,
    };
    static constexpr uint32_t kConnectEvents = 0xA0000000;
    static constexpr uint32_t kDisconnectEvents = 0x80000000;
    static constexpr size_t kInitDebugLimit = 250;
    static constexpr size_t kFirmwareSlotCount = 40;
    static constexpr int32_t kNoCameraType = 99;
    /// Calibration blocks shorter than this are no calibration.
    static constexpr uint32_t kMinCalibrationSize = 512;
    /// The device lists no more parameter names than this; the rest are logged and skipped.
    static constexpr size_t kMaxParameterNames = 4096;
    /// The longest wait for the writer task's answer to one raw write.
    static constexpr uint32_t kWriterReplyLimitMs = 120000;

    /// Makes the device holder with the two device callbacks, the capture memory, the raw
    /// colour parameters and the "Logs" folder. The image data is not owned (may be null).
    explicit CCamera(CImageData* imageData);
    CCamera(const CCamera&) = delete;
    CCamera& operator=(const CCamera&) = delete;

    // The virtual operations in slot order (the destructor is slots 3 and 4).
    uint32_t GetMilliseconds() override = 0;
    virtual std::string GetVersionString() = 0;
    virtual ~CCamera();
    /// The firmware file of a type, read whole into its slot; null when the file is missing.
    /// The camera keeps the buffer.
    virtual const uint8_t* LoadFirmwareFile(uint32_t& length, uint32_t type);
    virtual void Reserved() {}
    /// Waits on the calling thread; the firmware update's waits go through here so that a
    /// clock of the caller's can stand in for the real one.
    virtual void PauseMilliseconds(uint32_t milliseconds);

    // Life and binding.
    void Shutdown();
    void SetTaskManager(CTaskManager* taskManager);
    /// The progress object used when the capture flow has none of its own.
    void SetProgress(CProgressBackground* progress) { fProgress = progress; }
    void DeviceConnected(CameraDevice::CCameraDevice* device);
    void DeviceDisconnected(CameraDevice::CCameraDevice* device);
    /// The bound device for one operation, or null: no device, no mutex, or a disconnect
    /// pending. A non-null result must be followed by EndDeviceUse. The name is traced only.
    CameraDevice::CCameraDevicePixelRead* BeginDeviceUse(const char* operation);
    /// Ends one use begun by a successful BeginDeviceUse.
    void EndDeviceUse();
    void AppendInitDebug(const std::string& token);
    void Idle() {}

    // Capabilities, calibration, capture policy and firmware.
    void DeviceCapabilities();
    bool IsParameterReadable(const std::string& name);
    bool IsParameterWritableCached(const std::string& name, bool refresh);
    void AddParameterAccess(const std::string& name, bool readable, bool writable);
    void InitCapture();
    /// The caller's buffer (of unlimited size) or, when null, one of the camera's own.
    bool LoadCalibrationData(uint8_t* buffer = nullptr);
    bool IsRawCorrectionInApplication();
    bool CanDoThisCaptureType(int type, bool quiet, bool log);
    bool CheckCapturePolicy(int type);
    bool SetRemote3FRMode(int32_t mode, std::function<void(void*)> callback, void* userData);
    int32_t GetFirmwareVersion(int component);
    /// Checks a firmware image against the camera: 1 when its header reads and its payload
    /// matches its digest, 0 otherwise (logged); an image that gives 0 is not to be sent.
    int CheckConfirmCIM(const uint8_t* image, uint32_t length, sFirmwareCheck& check);

    // The back firmware update (main thread; the camera is reserved meanwhile, so the poll
    // leaves its status alone).
    /// The longest single pause of the waits below.
    static constexpr uint32_t kFirmwareWaitStepMs = 100;
    /// The bundled back image (file type 25) when the camera needs it or `force` is set,
    /// unless "NOFIRMWAREUPDATE" is in the calibration text file. True when nothing was done
    /// or the download succeeded; restartPending tells that the camera restarts now.
    bool FirmwareUpdateOnInit(CProgress* progress, bool& progressOpened, bool& restartPending, bool force);
    /// Sends the image to the camera and waits for its restart: 0, -6 when the user
    /// cancelled while waiting, -1 when the camera refused the image (shown to the user).
    int DownloadCIM(CProgress* progress, bool& progressOpened, bool& restartPending, bool manualRestart,
                    const uint8_t* image, uint32_t length);
    /// Waits milliseconds, moving the display (when given) from 0 to 1 in steps of at most
    /// kFirmwareWaitStepMs.
    void WaitWithProgress(uint32_t milliseconds, CProgress* progress);
    /// Asks the user, then downloads the image: DownloadCIM's result, 0 when the user said
    /// no or the image does not fit the camera, -1 for an image that is damaged.
    int UpdateBackFirmware(CProgress* progress, const uint8_t* image, uint32_t length);
    /// Installs a body firmware package file: every offset and length of the package is
    /// checked before anything of it is shown or sent. The step code (0 installed, 0x80 the
    /// file does not read, 0x82 not a valid package, 0x83 a newer format, 0x84 the user said
    /// no, 0x86 no camera or no connection, others from the run); failures are shown.
    int UpdateBodyFirmware(CProgress* progress, const CFileSpec& file, bool bodyOnly);
    /// The relay the body firmware download talks through; null for the one over the
    /// camera's relay page.
    virtual std::unique_ptr<CVNFQubrix> MakeModuleBusRelay();
    /// The values the download shares with the packages: "FirmwareDownload.conf" of the
    /// support folder, else of the bundled "Firmware" folder.
    virtual sFirmwareDownloadConstants GetFirmwareDownloadConstants();
    /// "4.2.1a": a version word major << 24 | minor << 16 | patch << 8 | letter.
    static std::string FormatFirmwareVersion(uint32_t word);
    static std::string FormatParameterValue(const CameraDevice::sCameraParameter& value);
    static std::string FormatParameterRange(const CameraDevice::sCameraParameterRange& range, size_t maxLength);
    /// The calibration read buffer size and the location index for a sensor type.
    static uint32_t CalibrationBufferSize(int32_t sensorType, bool inApplication);
    static uint32_t CalibrationLocationIndex(int32_t sensorType, bool inApplication);
    static const char* FirmwareFileName(uint32_t type);

    // Parameter synchronisation.
    void ParameterChanged(const std::string& name, const CameraDevice::sCameraParameter& value);
    void ParameterRangeChanged(const std::string& name);
    void SetISOValue(const char* source, double iso) override;
    void SetCameraApertureValue(uint32_t aperture, const char* source) override;
    void SetCameraShutterValue(uint32_t shutter, const char* source) override;
    void SetCameraTypeValue(int32_t type, const char* source) override;
    void SetApertureName(const std::string& name);
    void SetShutterName(const std::string& name);
    void SetIso(double iso);
    double GetIso(bool useLiveVideo);
    // What the link of a classic device asks of the camera object.
    double GetIso(int liveOverride) override { return GetIso(liveOverride != 0); }
    void StopLiveVideo() override { StopLiveVideoIfActive(); }
    CHWInterface* GetLinkTransport() override { return fClassicTransport.get(); }
    bool HasDeviceHolder() override { return fDeviceHolder != nullptr; }
    bool ReadIntParameter(const std::string& name, int32_t& value);
    bool ReadBoolParameter(const std::string& name, bool& value);
    bool ReadDoubleParameter(const std::string& name, double& value);
    bool ReadRationalParameter(const std::string& name, uint32_t& value);
    bool WriteIntParameter(const std::string& name, int32_t value);
    bool WriteDoubleParameter(const std::string& name, double value);
    bool WriteRationalParameter(const std::string& name, uint32_t value);
    bool IsParameterWritable(const std::string& name);
    int32_t GetSensorType();
    int32_t GetSensorUnitType();
    int32_t ReadIrType();
    bool CanControlExposureMode() { return IsParameterWritable("ExposureMode"); }
    bool CanControlShutter() { return IsParameterWritable("Shutter"); }
    bool CanControlAperture() { return IsParameterWritable("Aperture"); }
    /// The lowest ISO the device offers; 50 without a device or a value.
    ResultCode GetBaseIso(double& iso);
    bool SupportsLiveVideo();
    CVideoCameraInterface* GetLiveVideo(bool create);
    bool SetLiveVideo(bool on);
    bool CanStartLiveVideo();
    bool CheckLiveVideoAvailable();
    bool IsLiveVideoFetching();
    bool TakeImageDirectoryChanged();
    /// The smallest listed value (above the floor when given) or the first bound.
    static uint64_t GetRangeMinimum(const CameraDevice::sCameraParameterRange& range, const uint64_t* floor = nullptr);

    // Raw buffer, capture memory and progress.
    bool AllocateRawBuffer(int32_t width, int32_t height, bool& created);
    bool SetBufferSensorType(int32_t type, int32_t value);
    int32_t GetBufferSensorType() const { return fBufferSensorType; }
    void RecreateCameraMemory(uint16_t* plane);
    bool CheckMemoryPlanes(int shots);
    uint16_t* GetFirstMemoryPlane();
    /// Replaces the black frame's hot-pixel list with the calibration's items.
    void SetBlackHotPixelList(const CameraControl::CQubrixQFCalibration& calibration);
    int32_t GetActiveSize(int32_t& width, int32_t& height);
    double GetCalibrationGain(int index);
    sCameraCalibration* GetCalibration(int32_t id);
    static void GetCurrentDateTimeParts(int16_t& year, int16_t& month, int16_t& day, int16_t& hour, int16_t& minute,
                                        int16_t& second);
    void StartCaptureProgress(uint32_t milliseconds);
    void EndCaptureProgress(bool finished);
    void ShowCaptureProgress(int32_t step, int32_t count, uint32_t milliseconds);
    bool NeedsMultiShotBlack();
    void SetChannelGains(double red, double green, double blue);
    void RequestVideoFetch() {}

    // Taking a capture (the capture flow's thread; blocks until saved or failed).
    /// Takes a picture of the type (0 single, 1 four-shot, 2 sixteen-shot, 7 six-shot, 4
    /// black frame, 6 pre-shot, others single) into the raw file `target`: 0 saved (also
    /// after the level and bad-pixel warnings), -1 busy or failed, -2 cancelled, -3 no
    /// memory or no shot read, -4 not possible now, -10 no raw buffer, -14 back not
    /// initialised, -23 file not written, -24 processing after a failed read, or the code of
    /// a failed step. dontDrawPreview is set when more captures wait to be fetched.
    int Capture(int type, const CFileSpec& target, bool* dontDrawPreview, CProgress* progress,
                int flashRechargeSeconds, bool managerFlag);
    /// Triggers (or, without trigger, reads) the exposures of one capture and reads each.
    int MakeQubrixQFShot(int type, bool trigger, CProgress* progress);
    /// Sends one shot request with action 1: kind 5 nothing (0); kinds 1, 2, 6 "Pos%d/%d",
    /// "Auto%d Time%d" or no text; kind 0 "Black%d"; other kinds -2. -1 without a device,
    /// -2 on a device error.
    int TriggerShot(int kind, int16_t blackIndex, int16_t shotIndex, int16_t shots, int interval);
    /// Makes the device report new frames; the frames counted since the fetcher was detached.
    int GetDetectedFrames();
    /// Null detaches the bound fetcher (the device's image callbacks 0-2 are kept and the
    /// frame counter takes 2); the detached fetcher again re-attaches it.
    void SetCaptureFetcher(CCaptureFetcher* fetcher);
    CCaptureFetcher* GetBoundFetcher() const { return fFetcherDetached ? nullptr : BoundFetcherOrNull(); }
    bool SetMultiShotPosList(const int8_t* xs, const int8_t* ys, int count);
    /// The raw-correction bits (0x800, 0x1000) a capture leaves for the application to apply.
    void SetRawCorrectionPending(uint64_t bits) { fRawCorrectionPending = bits; }
    uint64_t GetRawCorrectionPending() const { return fRawCorrectionPending; }
    /// The imprint of the last capture taken (the standard and lens imprints, 48 bytes) and
    /// its state: 2 when the capture carried one, else 0.
    void SetImprint(const uint8_t imprint[48], int32_t state);
    const uint8_t* GetImprint() const { return fImprint; }
    int32_t GetImprintState() const { return fImprintState; }
    /// Builds the raw buffer's preview of the capture (without the preview callback when
    /// `render` says it was shown already), then writes the capture record's raw file (when
    /// it has its raw directory) unless cancelled: -2 cancelled, 0 written and usable, -23
    /// otherwise. The record is marked saved.
    int SaveCapture(CCaptureInfo& info, CProgress* source, bool render);
    /// Writes the raw file; false (logged) when the write failed.
    bool Write3F(CRawImageFile* file);
    /// What the capture flow is told after it wrote a capture's raw file: kVarFalse, or the
    /// capture manager's result.
    ResultCode WriteCaptureFile(const CFileSpec& file, ResultCode writeResult);
    /// The printed name of a capture type ("Single", "Multi", "Micro", "6shot", else the number).
    static std::string CaptureTypeName(int type);
    static int CaptureShotCount(int type);
    static int CaptureProgressMode(int type);
    static bool IsSingleExposureType(int type) { return type != 1 && type != 2 && type != 7; }
    /// The message key shown for a result of Capture; empty when none.
    static const char* CaptureMessageKey(int result);
    /// The shot sequence of a capture type ("1", "1B", "R", "PBARRRE", ...).
    static std::string ShotSequence(int type, bool trigger, bool noPreshot, bool noFastMicro, bool blackFrame);
    /// Whether two exposures of one scene match over a window of rows and columns (both
    /// inclusive) of images with rowLength samples a row: b is scaled by sum(a) / sum(b), and
    /// over the pixels of a above 100 (at least 100 of them) the root mean square of the
    /// relative differences must stay below 0.02 (strict) or 0.035. False for an empty or
    /// unusable window.
    static bool ImagesMatch(const uint16_t* a, const uint16_t* b, int32_t rowLength, int32_t firstRow,
                            int32_t firstColumn, int32_t lastRow, int32_t lastColumn, bool strict);
    /// The status lines of an operation: its result, the init trace (then cleared), the
    /// text, the last poll events and, for a success, the firmware and the image id.
    void LogCaptureStatus(const char* operation, int result, const std::string& text);
    /// "Firmware=4.2.1a" for a version word whose high byte is set and whose low byte is a
    /// letter, else "Firmware=<number>".
    static std::string FormatFirmwareWord(uint32_t word);
    int32_t GetCaptureCount() const { return fCaptureCount; }

    // Instant previews of captures (the thread that reads the capture).
    /// Shows a capture's preview: fills the holder (or a holder of its own) from the header,
    /// the planes and the calibration and, without a given holder, renders it at once. mode
    /// goes to the raw buffer's render (1 fetched captures, 0 a host capture's header);
    /// sourceKind is 5 for fetched captures, else the capture type.
    void ShowPreview(const std::shared_ptr<const sCaptureHeader>& header, int mode, const std::vector<uint16_t>* preview,
                     const std::vector<uint16_t>* secondPreview, sPreviewHolder* holder, bool moreFollow,
                     int sourceKind);
    void ShowPreviewStep1(int sourceKind, const std::shared_ptr<const sCaptureHeader>& header, int mode,
                          const std::vector<uint16_t>* preview, const std::vector<uint16_t>* secondPreview,
                          bool moreFollow, sPreviewHolder& holder);
    /// Renders the holder through the raw buffer and releases its header.
    void ShowPreviewStep2(sPreviewHolder& holder, bool moreFollow);
    /// Shows the previews the fetcher holds after the last one shown (one with preview mode
    /// 1, or with firstOnly); notes what it did into note (of size bytes) when given.
    void ShowFetchedPreviews(char* note, size_t size, bool firstOnly);
    /// Fills the holder with the preview of the capture manager's current capture.
    void ShowCapturePreview(sPreviewHolder* holder);
    /// The camera RGB gains of the preview the displayed-preview holder shows; the outputs
    /// are left without a holder or a preview shown.
    void GetPreviewGains(double& red, double& green, double& blue);
    /// The camera's displayed-preview holder, made on the first request with `create` (its
    /// record gets the ownership byte) and kept until the camera goes; null otherwise.
    std::shared_ptr<CCameraProxyHelper> GetProxyHelper(bool create, uint8_t ownership = 0);
    int32_t GetLastPreviewId() const { return fLastPreviewId; }
    int32_t GetLastFullPreviewId() const { return fLastFullPreviewId; }
    /// The capture's id as its picture header gives it (0 for none).
    static int32_t PictureImageId(const sPictureHeader& picture);
    CCaptureInfo& GetCaptureInfo() { return fCaptureInfo; }
    bool IsRemoteStatus() const { return fStatus == 1 || fStatus == 25 || fStatus == 26 || fStatus == 27; }

    // The event poll and what serves it (main thread).
    /// One poll of the camera: the event code (0 nothing, 1 capture, 2 device ready, 6 no
    /// camera, 10 settings changed, 12/13 memory card, 14-17 live video and previews, 19 idle,
    /// 21 failed capture, 22 body or battery, 24 live video stopped, 25-27 multi-shot capture).
    int PollEvent();
    /// The control stage (poll) or the back stage (after event 2) of a new connection; the
    /// stored host values when given. Either pointer may be null. Always 0.
    int32_t InitCamera(CProgressBackground* progress, const sCameraInitPreferences* prefs);
    /// Sets the camera's clock to the local time when they differ by more than the seconds.
    void SyncCameraClock(uint32_t maxDifferenceSeconds);
    /// The camera's "DateTime", else the local time.
    CDateTime GetCameraDateTime();
    void SetCameraDateTime(const CDateTime& time);
    bool IsCaptureActivity();
    bool IsIdle();
    void SetRawCaptureMode(int mode);
    bool HasPendingCaptures();
    bool UsesCaptureManager();
    /// Reports the fetcher's next failed capture to the raw buffer as unavailable.
    void InvalidateFailedCapture();
    void SetPreviewTarget(RawPreviewCallback callback, uintptr_t context, int32_t reduction, int32_t mode);
    /// The host's white balance; sent to the camera by the next idle poll when it changed.
    void SetCameraWhiteBalance(int32_t first, int32_t second);
    /// Made on first use.
    CGPSStack* GetGPSStack();
    bool HasGPSStack() const { return fGpsStack != nullptr; }
    bool DeliverRemote3FRFile();
    /// Hands over the next remote-3FR file: kNot3frMode, kNoCapturePending, k3frCaptureDone
    /// or k3frCaptureDoneFileUsed.
    ResultCode TakeRemote3FRFile(CFileSpec* out);
    /// The letters of the last 15 events.
    const char* GetPollHistory() const { return fPollHistory; }
    bool IsDeviceReadySeen() const { return fDeviceReadySeen; }
    void ClearDeviceReadySeen() { fDeviceReadySeen = false; }
    int32_t GetRemote3FRMode() const { return fRemote3FRMode; }
    /// The remote-3FR callback that keeps the file the fetcher proposes.
    static void KeepProposedFileName(void* context, CFileSpec* file);

    // Host settings (main thread).
    void SetExposureMode(int32_t mode) { WriteIntParameter("ExposureMode", mode); }
    int32_t GetExposureMode() { return ReadIntSetting("ExposureMode"); }
    void SetMirrorPosition(int32_t position) { WriteIntParameter("MirroPosition", position); }
    int32_t GetMirrorPosition() { return ReadIntSetting("MirroPosition"); }
    void SetLightmeterMode(int32_t mode) { WriteIntParameter("LightmeterMode", mode); }
    int32_t GetLightmeterMode() { return ReadIntSetting("LightmeterMode"); }
    void SetFocusMode(int32_t mode) { WriteIntParameter("FocusModeParam", mode); }
    int32_t GetFocusMode() { return ReadIntSetting("FocusModeParam"); }
    void SetEvAdjust(double value) { WriteDoubleParameter("EvAdjust", value); }
    bool GetEvAdjust(double& value) { return ReadDoubleParameter("EvAdjust", value); }
    void SetCameraAperture(uint32_t aperture);
    uint32_t GetAperture() override;
    void SetCameraExposure(uint32_t shutter);
    uint32_t GetShutter() override { return GetShutterValue(); }
    /// 2 with a name, 1 with a usable value, else 0.
    int GetApertureWithName(uint32_t& value, std::string& name);
    int GetShutterWithName(uint32_t& value, std::string& name);
    void SetFocalLengthValue(uint32_t value, const char* caller);
    uint32_t GetFocalLengthValue() const { return fFocalLengthValue; }
    int32_t SetCameraBody(int32_t bodyType, uint32_t aperture, uint32_t shutter, uint32_t iso);
    /// -15 when the device does not support the body type, else 0.
    int32_t SetBodyType(int32_t bodyType);
    int32_t GetBodyType() const { return fCameraType.load(); }
    void RefreshRawBufferSetup();
    /// Stores the body type, shutter (with its name), aperture and ISO in the preference
    /// record; nothing for body type 250 or a null record.
    void UpdatePreferences(CPreferences* preferences);
    bool IsLiveVideoRunning() { return fLiveVideo && fLiveVideo->IsRunning(); }
    bool TakeCapabilitiesChanged() { return fCapabilitiesChanged.exchange(false); }
    void MarkCapabilitiesChanged() { fCapabilitiesChanged = true; }
    /// A copy of the loaded calibration block (never more than was stored); whether the
    /// calibration is ready.
    bool GetCalibrationData(std::vector<uint8_t>& out);
    void ReadLocation12(std::vector<uint8_t>& buffer);
    void WriteLocation12(const std::vector<uint8_t>& buffer);
    void SetShotList(const std::vector<uint32_t>& list) { fShotList = list; }
    void SetShotOffsets(const std::vector<int16_t>& offsets) { fShotOffsets = offsets; }
    void SetShotImage(std::unique_ptr<CGenImage> image, bool flag);
    /// Takes a merge's results after its last shot (either merge: the capture manager's or
    /// the shot sequence's) into the shot list, offsets and image the capture is written
    /// with; false when the merge has none yet.
    template <class tMerge>
    bool TakeShotResults(tMerge& merge)
    {
        std::vector<uint32_t> list;
        std::vector<int16_t> offsets;
        std::unique_ptr<CGenImage> image;
        bool imageFlag = false;
        if (!merge.TakeResults(list, offsets, image, imageFlag))
            return false;
        SetShotList(list);
        SetShotOffsets(offsets);
        SetShotImage(std::move(image), imageFlag);
        return true;
    }
    const std::vector<uint32_t>& GetShotList() const { return fShotList; }
    const std::vector<int16_t>& GetShotOffsets() const { return fShotOffsets; }
    /// The shots' sensor positions (x, y pairs) the last multi-shot capture was taken with.
    const std::vector<int16_t>& GetMultiShotPositions() const { return fMultiShotPositions; }

    // Lens range and control capabilities.
    bool GetCameraLensRange(sCameraLensRange& range);
    static void AddApertureValue(sCameraLensRange& range, uint32_t value, const char* name);
    static void AddShutterValue(sCameraLensRange& range, uint32_t value, const char* name);
    void CanGetControlCapabilities(sControlCapabilities& caps);
    uint32_t GetExposureModeMask();
    uint32_t GetLightmeterModeMask();
    uint32_t GetFocusModeMask();
    bool CanSetEvAdjust();
    uint32_t GetStepTwelfths(bool evAdjust);
    double GetMaximumIso();
    static bool IsLessByType(uint64_t a, uint64_t b, int type);

    // Accessors.
    CImageData* GetImageData() const { return fImageData; }
    CTaskManager* GetTaskManager() const { return fTaskManager; }
    CRawImageBuffer* GetRawImageBuffer() const { return fRawImageBuffer.get(); }
    bool HasCaptureFetcher() const { return fCaptureFetcher != nullptr; }
    /// The bound device; only for the camera's own threads and tests.
    CameraDevice::CCameraDevicePixelRead* GetDevice() const { return fDevice; }
    CameraDevice::CCameraDeviceHolder* GetDeviceHolder() const { return fDeviceHolder.get(); }
    /// The source of USB camera devices; null when the build accepts no USB camera.
    CUsbInterface* GetUsbInterface() const { return fUsbInterface.get(); }
    CameraDevice::CClassicInterface* GetClassicInterface() const { return fClassicInterface.get(); }
    /// The classic link's transport the camera made; null before it was bound.
    CHWInterface* GetClassicTransport() const { return fClassicTransport.get(); }
    const std::vector<std::string>& GetReadableParameters() const { return fReadableParameters; }
    const std::vector<std::string>& GetWritableParameters() const { return fWritableParameters; }
    uint32_t GetEventFlags() const { return fEventFlags.load(); }
    /// Takes the bits of the mask out of the event flags; the bits that were set.
    uint32_t TakeEventFlags(uint32_t mask) { return fEventFlags.fetch_and(~mask) & mask; }
    void SetEventFlags(uint32_t bits) { fEventFlags.fetch_or(bits); }
    const std::string& GetInitDebug() const { return fInitDebug; }
    uint32_t GetShutterValue();
    uint32_t GetApertureValue();
    std::string GetShutterName();
    std::string GetApertureName();
    int32_t GetCameraType() const { return fCameraType.load(); }
    bool IsDeviceReserved() const { return fDeviceReserved.load(); }
    sCameraCalibration* GetCalibrationHolder() const { return fCalibration.get(); }
    const uint8_t* GetCalibrationData() const { return fCalibrationData.get(); }
    CCameraMemory* GetCameraMemory() const { return fCameraMemory.get(); }
    /// The capture timing table, kept while the debug key "BurstTimer" is set; null otherwise.
    CBurstTimer* GetBurstTimer() const { return fBurstTimer.get(); }
    void SetBurstTimer(std::unique_ptr<CBurstTimer> timer);
    const std::shared_ptr<CTask>& GetRawCorrectionTask() const { return fRawCorrectionTask; }

protected:
    /// Whether a fetch is pending: the fetcher busy or, outside mode 1, the manager holding
    /// captures.
    bool IsFetchPending();
    /// Live video active, or the fetcher busy or holding captures.
    bool IsBusy();
    /// The progress object of the capture flow, else fProgress.
    CProgressBackground* GetProgress();
    void ShowProgressStep(uint32_t step, uint32_t count, uint32_t seconds);
    /// Deactivates the device in the holder (deletes it without one).
    void ReleaseDevice(CameraDevice::CCameraDevice* device);
    /// Stores fDevice under fDeviceMutex.
    void SetBoundDevice(CameraDevice::CCameraDevicePixelRead* device);
    void StopLiveVideoIfActive();
    void SendTetherMode(uint16_t mode, uint8_t flag);
    void BuildConnectTrace();
    /// Seconds since fStartTime.
    double SecondsSinceStart();

    // The reading of one shot. The header (into the capture record's raw file) and the
    /// pixels of the step's shot; the camera's own versions are the seams a derived camera
    /// fills: without them no shot is read (logged).
    struct sShotHeader {
        int16_t orientation = 0;
        int32_t imageId = 0;
        int32_t width = 0;
        int32_t height = 0;
        int32_t secondWidth = 0;
        int32_t secondHeight = 0;
        uint64_t rawCorrection = 0;
        int32_t exposureTime = 0;
        /// The first 4096 bytes of the header as the camera sent it (for the debug dumps).
        std::vector<uint8_t> headerCopy;
    };
    virtual bool MetaDataFromQubrixQF(int type, bool laterShot, bool wantPreview, sShotHeader& header);
    /// 0, -1 (no raw file, no data, time-out, failed), -3 (no buffer, data error), -24.
    virtual int ReadQubrixQFShot2(int readMode, bool previewFlag, CProgress* progress, int keep);
    /// The level and bad-pixel checks of a multi-shot capture: 0, -5 or -6.
    int CheckMultiShotQuality(int type);
    CCaptureFetcher* BoundFetcherOrNull() const;
    /// The frame counter installed as image callback 2 while the fetcher is detached.
    bool CountFrame();
    /// Waits for the frames of a step (A, R): 0, -1 disconnect, -2 cancelled.
    int WaitForFrames(bool multi, bool trigger, CProgress* progress);
    /// Refreshes fCaptureImage with action 6; false without a device or on an error.
    bool UpdateCaptureImage();
    void SendStop();

    // The poll's pieces.
    CameraControl::CCaptureFetcher* Fetcher() const;
    CameraControl::CCaptureManager* Manager() const;
    void FinishUsbRemoval();
    void BuildFetcherAndManager();
    void ProcessFetchedCaptures(bool* fetched, int& event, int64_t& lastReported, bool force);
    bool CapturesReadyToFetch();
    void ResendWhiteBalance();
    void RecheckCapabilities();
    void TrackActivityWindow(int event, uint32_t now);
    /// 255 without a device or when the read fails.
    int32_t ReadIntSetting(const std::string& name);
    /// The device's description of a control; false when the call fails.
    bool Describe(const std::string& name, bool& canRead, bool& canWrite,
                  CameraDevice::sCameraParameterRange& range);

    // Members in the order of the camera's data model.
    CCaptureInfo fCaptureInfo;
    /// The classic link's device source, with fDeviceHolder as its listener; bound to its
    /// transport by the platform camera.
    std::unique_ptr<CameraDevice::CClassicInterface> fClassicInterface;
    /// The classic source's transport (the source does not own it).
    std::unique_ptr<CHWInterface> fClassicTransport;
    std::unique_ptr<CUsbInterface> fUsbInterface;
    /// Owned by fDeviceHolder once activated; read under fDeviceMutex by the uses.
    CameraDevice::CCameraDevicePixelRead* fDevice = nullptr;
    std::unique_ptr<CameraDevice::CCameraDeviceHolder> fDeviceHolder;
    /// Guards fDeviceUses, fDisconnecting and the binding of fDevice against uses.
    std::unique_ptr<CXMutex> fDeviceMutex;
    CameraDevice::sCameraDeviceImage fCaptureImage;
    std::atomic<uint32_t> fEventFlags{0};
    std::vector<std::string> fReadableParameters;
    std::vector<std::string> fWritableParameters;
    bool fDeviceKept = false;
    bool fDisconnecting = false;  // under fDeviceMutex
    std::unique_ptr<sCameraCalibration> fCalibration;
    std::unique_ptr<uint8_t[]> fCalibrationData;
    std::atomic<bool> fDeviceReserved{false};
    bool fMultiShotCalibrated = false;
    std::atomic<int32_t> fCameraType{kNoCameraType};
    uint32_t fShutterValue = 0;   // under fValueMutex
    uint32_t fApertureValue = 0;  // under fValueMutex
    uint32_t fFocalLengthValue = 0;
    std::unique_ptr<CCameraMemory> fCameraMemory;
    std::unique_ptr<CGenImage> fShotImage;
    std::vector<int32_t> fMultiHsTable;
    std::vector<uint32_t> fMultiColumnTable;
    std::vector<int16_t> fBlemishList;
    uint8_t fShotImageKind = 0;
    std::vector<int16_t> fBlackHotPixelList;
    std::vector<int16_t> fMultiShotPositions;
    // The level list of the last merged shot: 64 offsets, 64 gain numerators and 64
    // denominators.
    std::vector<int16_t> fShotOffsets;
    std::unique_ptr<CRawImageBuffer> fRawImageBuffer;
    int32_t fStatus = 6;
    bool fCameraInitMark = false;
    uint32_t fInitLevel = 0;
    uint32_t fSerialNumber = 0xFFFFFFFF;
    int32_t fLastPreviewId = -1;
    int32_t fLastFullPreviewId = -1;
    int32_t fCalibrationId = -1;
    double fChannelGains[3] = {0, 0, 0};
    uint16_t fCaptureOptions = 0;
    std::unique_ptr<CVideoCameraInterface> fLiveVideo;
    /// The preview target the capture flow set: callback, context, reduction, the raw
    /// buffer's active area (left, top, right, bottom) and the preview mode.
    struct sCaptureRequest {
        RawPreviewCallback callback = nullptr;
        uintptr_t context = 0;
        int32_t reduction = 0;
        int32_t geometry[4] = {};
        int32_t previewMode = 0;
    } fCaptureRequest;
    CImageData* fImageData = nullptr;
    int32_t fBufferSensorType = 255;
    int32_t fRemote3FRMode = 0;
    std::function<void(void*)> fRemote3FRCallback;
    void* fRemote3FRUserData = nullptr;
    std::function<void(void*, bool)> fFetchStateCallback;
    void* fFetchStateUserData = nullptr;
    std::array<std::vector<uint8_t>, kFirmwareSlotCount> fFirmwareFiles;
    CTaskManager* fTaskManager = nullptr;
    std::shared_ptr<CTask> fRawCorrectionTask;
    int32_t fTaskId = -1;
    char fStatusText[16] = {};
    int32_t fHostGainsMode = 0;
    double fHostGains[5] = {};
    uint64_t fRawCorrectionPending = 0;
    uint8_t fImprint[48] = {};
    int32_t fImprintState = 0;
    std::unique_ptr<CCaptureFetcher> fCaptureFetcher;
    std::unique_ptr<CCaptureManager> fCaptureManager;
    bool fRefreshStatus = true;
    std::unique_ptr<CStream> fShotStream;
    bool fSingleExposure = false;
    int32_t fIrType = 0;
    std::unique_ptr<CRawTiffIfd> fKeptDirectory;
    std::shared_ptr<CTask3fWriter> f3fWriterTask;
    bool f3fWriterBusy = false;
    /// The job of the writer task: the file written but for its raw data, and that data;
    /// its id word is 0 while no write waits. Owned here so that a job the writer still holds
    /// when the camera goes stays alive (see the destructor).
    std::unique_ptr<sRawWriteJob> f3fWriteJob;
    /// The writer's outcome of the last job it answered; a failed job keeps its data.
    ResultCode f3fWriteResult = kVarOK;
    /// Waits for the writer's answer to the job posted last (at most kWriterReplyLimitMs);
    /// false when it did not answer in time or the write failed.
    bool AwaitWriterReply();
    /// Puts a multi-shot capture's merged data into the file before its direct write: the
    /// merged image set with its tables, or else the capture memory's first plane. False
    /// (logged) when there is neither or the file refuses them.
    bool StoreMultiShotData(CRawImageFile& file);
    int32_t fReportedValues[2] = {0, 0};
    bool fReportedValuesChanged = false;
    uint32_t fStartTime = 0;
    std::string fInitDebug;
    int32_t fEventCount = 0;
    int32_t fCaptureCount = 0;
    double fLastTransferSpeed = -1.0;
    struct sPollEvent {
        int32_t time = 0;
        int32_t code = 0;
    };
    std::array<sPollEvent, 8> fEventRing{};
    std::unique_ptr<CameraControl::IShotMerge> fMultiShotData;
    int32_t fPollState = 0;
    std::shared_ptr<CCameraProxyHelper> fProxyHelper;
    CProgressBackground* fProgress = nullptr;
    uint32_t fProgressDeadline = 0;
    std::unique_ptr<CGPSStack> fGpsStack;
    int32_t fSerialAtDisconnect = -1;
    int32_t fSavedFetcherValue = -1;
    uint32_t fLastPreviewTime = 0;
    bool fPollSeen = false;
    uint32_t fPollTimer = 0;
    CCaptureFetcher* fSavedFetcher = nullptr;
    std::array<CameraDevice::ImageCallback, 3> fSavedImageCallbacks;
    std::atomic<int32_t> fShotCounter{0};
    int32_t fShotTarget = 0;
    /// The progress value the shot sequence runs to (the capture's lead); 0: the sequence
    /// shows no progress values.
    uint32_t fShotProgressEnd = 0;
    bool fFetcherDetached = false;
    int32_t fSensorType = 0;
    int32_t fProtocol = 0;
    int8_t fCanLiveVideo = -1;
    bool fMultiShotRunning = false;
    std::atomic<bool> fMultiShotRunningAtDisconnect{false};
    std::atomic<bool> fParametersStale{false};
    std::atomic<bool> fFocalLengthPending{false};
    /// Guards fApertureName, fShutterName, fShutterValue and fApertureValue.
    std::mutex fValueMutex;
    std::string fApertureName;
    std::string fShutterName;
    std::shared_ptr<CCaptureTiming> fCaptureTiming;
    std::unique_ptr<CBurstTimer> fBurstTimer;
    std::atomic<int32_t> fRealBodyType{-1};

    // The poll's own state.
    char fPollHistory[16] = {};
    int32_t fWhiteBalance[2] = {0, 0};
    bool fWhiteBalancePending = false;
    bool fDeviceReadySeen = false;
    int32_t fPendingRemovedId = -1;
    std::atomic<bool> fCapabilitiesChanged{false};
    double fCameraRGBGain[3] = {1, 1, 1};
    /// The last capture the poll reported and when it was first reported (kept until the
    /// flow takes it), and whether its wait was logged.
    int64_t fLastReportedCapture = 0;
    uint32_t fReportedSince = 0;
    bool fReportedWaitLogged = false;
    /// The poll-activity window: start, first and last poll, count; open while start set.
    struct sActivityWindow {
        bool open = false;
        uint32_t start = 0;
        uint32_t first = 0;
        uint32_t last = 0;
        uint32_t count = 0;
    } fActivity;
    std::vector<uint32_t> fShotList;
    /// Bytes of fCalibrationData.
    uint32_t fCalibrationDataSize = 0;
    /// Shows the capture progress of the fetcher and the manager through GetProgress().
    std::shared_ptr<CameraControl::ICaptureProgressSink> fProgressSink;
    /// The shot read from the fetcher: its id, its header as the run's source, its bytes and
    /// the camera data that turns them into the raw file's content. Kept until the capture
    /// has been saved.
    int64_t fShotCaptureId = -1;
    std::unique_ptr<CRawTiffHeader> fShotSourceHeader;
    /// The shot's bytes: the fetcher's buffer taken whole (fShotBuffer), else bytes read here
    /// (fShotBytes); the data lie fShotOffset bytes in and run for fShotSize bytes.
    std::vector<uint8_t> fShotBytes;
    CLargeBuffer fShotBuffer;
    uint32_t fShotOffset = 0;
    uint32_t fShotSize = 0;
    std::unique_ptr<CameraControl::CCameraData> fShotData;
    /// The shot was read straight from the device (a host capture), not from the fetcher.
    bool fShotFromDevice = false;
    /// The exposure of a "1B" sequence is in the raw file: the black frame read next is taken
    /// off the camera without replacing it.
    bool fShotHeldForBlack = false;
    /// Releases what the reading of a shot kept.
    void ReleaseShot();
    /// Corrects the shot's data into the raw file and builds its preview.
    int RunShot(int readMode, CProgress* progress, bool decompressed);
    /// Builds the raw buffer's preview of a capture being saved (into the buffer's own
    /// pixels, else into the returned ones, which the caller keeps until the save ends).
    std::vector<uint16_t> RenderCapturePreview(CCaptureInfo& info, bool withoutCallback);

private:
    // The count of running device uses and the signal that it reached 0 (with fDeviceMutex).
    int32_t fDeviceUses = 0;
    std::condition_variable_any fUsesEnded;
};

/// The camera object the program makes.
class CCameraMac : public CCamera {
public:
    /// Binds the classic transport when a source for it exists, lays the raw buffer out for
    /// sensor type 6 and records the version text. The progress object is not owned.
    CCameraMac(CImageData* imageData, CProgressBackground* progress);
    ~CCameraMac() override;

    uint32_t GetMilliseconds() override;
    std::string GetVersionString() override { return fVersion; }
    /// The base's file, else for types 3, 4, 5, 6 and 25 the bundled file in the "Firmware"
    /// folder of the resources.
    const uint8_t* LoadFirmwareFile(uint32_t& length, uint32_t type) override;

protected:
    std::string fVersion;
};
