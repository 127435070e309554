#pragma once
// VNRoduduService: the tether service. It builds the camera core in a fixed order (stream
// factory, message factory, preferences, debug manager, image data, colour manager, camera,
// proxy, capture flow, setups, raw file controller, capture names), polls it every 0.3 s on
// the main loop, serves the host's requests and tells the host of cameras that come and go
// and of every raw file written.
//
// Without a display the desktop parts of the service (control panel, status item) are not
// there; the camera tool controller and the mobile companion server are, so a headless
// helper lists, connects and captures, and companions on the network reach the camera. Everything runs on the main thread; the core's worker threads reach
// the service only through calls posted to the main loop, which check that it still lives.

#include "app/HostActivity.h"
#include "app/MobileServerControl.h"
#include "app/TetherService.h"
#include "capture/CaptureFlowMacNG.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class AgLuaTE;
class AgLuaTETable;
class CameraToolController;
class MobileController;
class CCameraProxy;
class CCaptureFlowSetupValues;
class CDateTime;
class CImageDataMacNG;
class CPreferences;
class CProgressBackground;
class CRawImageFileController;
class CRunLoop;
class CThumbnailHandler;
struct sCameraPreviewHeader;

class VNRoduduService : public CTetherService, public CCaptureFlowDelegate {
public:
    /// User defaults of the service.
    static constexpr const char* kMobilePortKey = "MobilePort";
    static constexpr const char* kColorTemperatureKey = "ColorTemperature";
    static constexpr const char* kTintKey = "Tint";
    static constexpr const char* kControlPanelShownKey = "ControlPanelShown";
    static constexpr const char* kDiscloseMobileKey = "DiscloseMobile";
    static constexpr const char* kMobileCameraControlKey = "MobileCameraControl";
    static constexpr const char* kAllowRemoteKey = "AllowRemote";
    /// The names of the host's process, each with "%d" for its version (an array of
    /// strings); absent or empty, the host is the helper's parent process.
    static constexpr const char* kHostPatternsKey = "HostIdentifierPatterns";
    /// The process name of the product's full application, which the helper warns of once
    /// a run when it runs beside it; absent or empty, there is no warning.
    static constexpr const char* kFullApplicationKey = "FullApplicationIdentifier";
    /// The one camera is always reported under this id.
    static constexpr const char* kDeviceId = "1000";
    /// The folder name of the service's support folder.
    static constexpr const char* kSupportFolderName = "rodudu-varnelholm";
    static constexpr uint32_t kPollIntervalMs = 300;
    /// How long shutDown waits at most for a capture under way to be written.
    static constexpr uint32_t kShutdownCaptureWaitMs = 60000;

    /// Nothing is built until init.
    explicit VNRoduduService(CRunLoop& loop);
    VNRoduduService(const VNRoduduService&) = delete;
    VNRoduduService& operator=(const VNRoduduService&) = delete;
    ~VNRoduduService() override;

    /// Registers the "LinearColorTemp" value transformer (once, before any service).
    static void initialize();
    /// The whole start-up: defaults, the support folder, the core, the stored white balance,
    /// the poll timer. Called once.
    void init();
    /// "$XDG_DATA_HOME/rodudu-varnelholm" (default ~/.local/share/rodudu-varnelholm).
    static std::string applicationSupportFolder();
    /// Builds the camera core.
    void initCrossPlatform();
    /// One poll of the core (the timer's call).
    void pollStuff();
    /// On the main thread after a task finished: the capture flow's tasks are polled.
    void taskFinished();

    // CTetherService.
    void listDevicesWithMessageId(int32_t messageId, const AgLuaTE* messageData) override;
    void getDeviceInfoWithMessageId(int32_t messageId, const AgLuaTE* messageData) override;
    void connectDeviceWithMessageId(int32_t messageId, const AgLuaTE* messageData) override;
    void disconnectDeviceWithMessageId(int32_t messageId, const AgLuaTE* messageData) override;
    void doCaptureWithMessageId(int32_t messageId, const AgLuaTE* messageData) override;
    void downloadThumbnailWithMessageId(int32_t messageId, const AgLuaTE* messageData) override;
    void getCaptureInfoWithMessageId(int32_t messageId, const AgLuaTE* messageData) override;
    void startDownloadWithMessageId(int32_t messageId, const AgLuaTE* messageData) override;
    void getCameraSettingsWithMessageId(int32_t messageId, const AgLuaTE* messageData) override;
    /// Nothing to cancel: captures are written whole by shutDown.
    void cancelAllRemainingDownloads() override;
    /// Waits (bounded, logged) for a capture under way, then the camera leaves tethered mode,
    /// the capture sequence and the preferences are stored. Later calls do nothing.
    void shutDown() override;

    // What the requests are made of.
    /// {"device_id" = "1000", "name" = the camera's description}; null without a camera.
    std::unique_ptr<AgLuaTETable> cameraInfo();
    /// The non-empty string under "device_id" of a table; none for anything else.
    static std::optional<std::string> deviceIdFromTable(const AgLuaTE* messageData);
    void sendCameraSettings(int32_t messageId);
    void deviceAdded();
    void deviceRemoved();
    /// Takes a capture: on the camera for capture type 0, else (and when the camera cannot)
    /// through the capture flow at once. Also the mobile companion's capture command.
    void capture();
    /// Does nothing (the capture flow's hook after a capture it ran).
    void newCaptureDone() {}

    // Called by the core (through FastPreviewCallback and the capture flow).
    void showFastPreview(uint32_t width, uint32_t height, uint32_t fullWidth, uint32_t fullHeight, uint64_t imageID,
                         const CDateTime& created, bool remote);
    void changeFastPreviewWithID(uint64_t imageID, int32_t change);
    void rawFileWritten(const std::string& path) override;
    std::string XMPPreset(const std::string& presetName) override;
    int32_t refreshLoad(int32_t first, int32_t second) override;

    /// The capture flow's fast-preview callback; userData is the service's liveness record.
    static void FastPreviewCallback(int32_t width, int32_t height, int32_t fullWidth, int32_t fullHeight,
                                    uint16_t* pixels, uintptr_t userData, const sCameraPreviewHeader* header,
                                    int32_t kind);
    /// The task manager's finished callback (a worker thread): posts taskFinished without
    /// waiting.
    static void TaskFinishedCallback(void* data);

    // White balance of new captures (the control panel's menu).
    /// The current correction's colour temperature; 5000 without a capture flow.
    int32_t colorTemperature();
    void setColorTemperature(int32_t kelvin);
    /// The current correction's tint on the user's scale; 0 without a capture flow.
    int32_t tint();
    void setTint(int32_t tint);
    int32_t wbIndex() const { return _wbIndex; }
    void setWbIndex(int32_t index);
    void updateWBMenu();

    // The control panel, when the desktop gave one before init; without one these do
    // nothing.
    /// The panel window (owned by the desktop layer) and the desktop's host activity (null
    /// when it cannot be told). Called before init.
    void setControlPanel(CControlPanelWindow* panel, std::unique_ptr<CHostActivity> activity);
    bool controlPanelShown() const;
    void setControlPanelShown(bool shown);
    /// The panel's close button.
    void windowWillClose();
    /// Folds the mobile options out or in and stores the choice under "DiscloseMobile".
    void discloseMobileOptions(bool show);

    /// The mobile companion server's controls; a logging stand-in until one is given.
    void setMobileServer(std::unique_ptr<IMobileServerControl> server);
    IMobileServerControl& mobileServer() const { return *_mobileServer; }

    const std::string& versionNumber() const { return _versionNumber; }
    /// The colour of the interface's texts, as 0xRRGGBB: white.
    static constexpr uint32_t kTextColor = 0xFFFFFF;
    uint32_t textColor() const { return kTextColor; }
    double cameraConnectTime() const { return mCameraConnectTime; }
    CCaptureFlowMacNG* captureFlow() const { return _captureFlow.get(); }
    CameraToolController* cameraController() const { return _cameraController.get(); }
    CImageDataMacNG* imageData() const { return _imageData.get(); }
    CCameraProxy* cameraProxy() const { return _cameraProxy.get(); }
    MobileController* mobileController() const { return _mobileController.get(); }

protected:
    /// The core's camera proxy: a CCameraProxyDirect over a new CCameraMac on the image data.
    /// Tests give a proxy of their own.
    virtual std::unique_ptr<CCameraProxy> newCameraProxy(CImageDataMacNG& imageData, CProgressBackground* progress);

private:
    struct sLiveness;
    void pollCaptureFlow();
    /// Once a run: the alert that the product's full application runs.
    void warnAboutFullApplication();
    /// The capture id of a fast preview without an image id: one after the last handed out.
    uint64_t nextDummyID();
    /// Whether a capture is being taken, fetched or written.
    bool captureUnderWay();

    CRunLoop& _runLoop;
    std::shared_ptr<sLiveness> _liveness;
    double mCameraConnectTime = 0;
    std::unique_ptr<CImageDataMacNG> _imageData;
    std::unique_ptr<CCameraProxy> _cameraProxy;
    std::unique_ptr<CCaptureFlowMacNG> _captureFlow;
    std::unique_ptr<CCaptureFlowSetupValues> _setupValues;
    CThumbnailHandler* _thumbnailHandler = nullptr;  // the browser core is not built
    std::unique_ptr<CRawImageFileController> _rawImageFileController;
    CPreferences* _preferences = nullptr;
    uint64_t _pollTimer = 0;
    std::unique_ptr<CameraToolController> _cameraController;
    CControlPanelWindow* _controlPanel = nullptr;
    std::unique_ptr<CControlPanelController> _panelController;
    // What the desktop shell is given of the companion server: controls over the server
    // below once the core is built, a logging stand-in before, or the controls a test set.
    std::unique_ptr<IMobileServerControl> _mobileServer = NewNullMobileServerControl();
    bool _mobileServerGiven = false;
    bool _didWarnAboutLumigrade = false;
    int32_t _wbIndex = 7;
    bool _noWBUpdate = false;
    bool _captureGoingOn = false;
    // Whether the last poll found no camera. A program starts without one: only a camera
    // that was there can be reported gone.
    bool _lastPollWasGone = true;
    // A camera identified (poll code 2) that cannot take a picture yet: it is announced when it
    // is in service and its parameters were read (poll code 10), so that a host acting on
    // "deviceAdded" reads its settings and has its capture taken.
    bool _announcePending = false;
    bool _shutDown = false;
    bool _initialized = false;
    std::string _versionNumber;
    std::vector<uint64_t> _dummyIDs;
    uint64_t _allowRemoteObserver = 0;
    std::unique_ptr<MobileController> _mobileController;
};

/// The service on the main loop, given to beforeInit (the desktop's panel) before its init;
/// null without a main loop.
std::unique_ptr<VNRoduduService> CreateRoduduService(const std::function<void(VNRoduduService&)>& beforeInit);
