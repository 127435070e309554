/*
 * Ties a camera core to a host that talks in messages: it builds the capture flow, the camera
 * proxy and the companion server, polls them from a repeating run-loop timer and turns what it
 * finds into captures and notifications. Replies carry the message id of their request, while
 * notifications go out with id 0. Calls from the core's worker threads are posted to the run loop
 * and do their work only while a liveness token exists. init() creates the objects that the
 * requests read, so a request made earlier finds no camera. shutDown() stops the timer and waits,
 * up to a limit, for a capture under way.
 */
#include "app/RoduduService.h"

#include "LumigradeVersion.h"
#include "app/AgLuaTE.h"
#include "app/AppDelegate.h"
#include "app/CameraToolController.h"
#include "app/mobile/MobileController.h"
#include "app/PreferencesMacNG.h"
#include "app/ValueTransformers.h"
#include "camera/control/Camera.h"
#include "camera/control/CameraProxyDirect.h"
#include "capture/CaptureFlowSetupValues.h"
#include "core/foundation/DateTime.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/AlertPresenter.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/Progress.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/TaskManager.h"
#include "core/image/RawImageBuffer.h"
#include "core/rawfile/RawImageFileController.h"
#include "core/rawimage/RawImageFile.h"
#include "core/rawimage/ThumbnailHandler.h"
#include "core/records/CameraPreferences.h"
#include "core/records/CaptureNameHandler.h"
#include "core/records/ImageCorrection.h"
#include "core/records/Neutralization.h"
#include "core/records/Preferences.h"
#include "core/records/SetupHandler.h"
#include "platform/paths/Paths.h"
#include "platform/plist/UserDefaults.h"
#include "platform/runloop/RunLoop.h"
#include "processing/color/ColorSyncManagerNG.h"
#include "processing/core/ImageData.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <thread>

namespace {

// The desktop shell's controls of the companion server the service owns. The server is asked
// for at every call, so the controls stay safe when it goes before the service does; status
// changes reach every observer the shell added.
class CServiceMobileServerControl : public IMobileServerControl {
public:
    explicit CServiceMobileServerControl(std::function<MobileController*()> server) : server_(std::move(server))
    {
        // The observer captures this object, so it has to be taken off the controller before this
        // object goes while the controller lives on. Without a controller at this moment no status
        // change is passed on later.
        if (MobileController* controller = server_())
            controller->setStatusObserver([this](const std::string& status, const std::string&) {
                // A copy: an observer may remove itself.
                std::map<uint64_t, StatusObserver> observers = observers_;
                // An observer that another one removes during this round is still called, because
                // the copy holds it.
                for (auto& [token, observer] : observers)
                    observer(status);
            });
    }
    void allowRemoteConnections(bool allow) override
    {
        if (MobileController* controller = server_())
            controller->allowRemoteConnections(allow);
    }
    void setMobilePassword(const std::string& password) override
    {
        if (!SetMobilePassword(password))
            DebugLog("VNRoduduService: the mobile password could not be stored");
    }
    std::string connectionStatus() const override
    {
        MobileController* controller = server_();
        // Empty text stands for no server.
        return controller != nullptr ? controller->remoteStatus() : std::string();
    }
    uint64_t addStatusObserver(StatusObserver observer) override
    {
        // The counter goes up before it is used, so the first token is 1, and a token is not given
        // out again after its observer is removed.
        observers_[++lastToken_] = std::move(observer);
        return lastToken_;
    }
    void removeStatusObserver(uint64_t token) override { observers_.erase(token); }

private:
    std::function<MobileController*()> server_;
    std::map<uint64_t, StatusObserver> observers_;
    uint64_t lastToken_ = 0;
};

}  // namespace

namespace {

// The white-balance presets of the panel's menu: temperature (kelvin) and tint. Index 7 is
// "none of them"; index 6 is never selected.
struct sWhiteBalancePreset {
    int32_t temperature;
    int32_t tint;
};
// The position in the table is the menu index that updateWBMenu() and setWbIndex() work with:
// {5500, 0}, for example, is index 2. Reordering the entries changes what a given index applies.
constexpr sWhiteBalancePreset kWhiteBalancePresets[] = {
    {6500, 10}, {5500, 10}, {5500, 0}, {3800, 21}, {7500, 10}, {2850, 0},
};
// Lies past the six entries of the table, so setWbIndex() remembers it without applying a
// temperature or tint.
constexpr int32_t kNoPreset = 7;

// Replies and notifications of the requests.
constexpr double kCaptureInfoId = 5000;
// The capture-info reply sends these constants as they stand, whatever has been photographed.
constexpr double kCaptureInfoSize = 100000;
constexpr const char* kCaptureInfoName = "Captured File 001";
// Goes out in each "objectWasAdded" notification, which is sent on the preview and reads no size
// from a file.
constexpr double kObjectFileSize = 80000;

// Capture names: the job name and the name tokens of the capture flow's namer; the job name
// of the preferences (the browser's namer).
constexpr const char* kJobName = "LRJob";
constexpr const char* kNameTokens[] = {"Job Name", "_", "Sequence"};
constexpr const char16_t* kPreferenceJobName = u"LR_Job";

// Seconds since 2001-01-01 00:00:00 UTC, the reference date of the platform's clocks.
double SecondsSinceReferenceDate()
{
    // From 1970-01-01 to 2001-01-01 there are 31 years with 8 leap days, 11323 days of 86400
    // seconds, which makes 978307200.
    constexpr double kReferenceFromUnix = 978307200.0;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(now).count() - kReferenceFromUnix;
}

// The result can be null; each caller tests for that and then falls back or does nothing.
std::shared_ptr<CUserDefaults> Defaults()
{
    return CUserDefaults::ForDomain(CUserDefaults::kApplicationDomain);
}

// Reads a stored number leniently: an integer as it is, a finite real cut toward zero and a
// boolean as 1 or 0, so 5500.9 gives 5500. No store, no value or a value of another kind gives the
// fallback.
int64_t IntegerDefault(const char* key, int64_t fallback)
{
    std::shared_ptr<CUserDefaults> defaults = Defaults();
    if (!defaults)
        return fallback;
    std::optional<PropertyList::Value> value = defaults->CopyValue(key);
    if (!value)
        return fallback;
    if (value->GetKind() == PropertyList::Kind::Integer)
        return value->AsInteger();
    // Converting an infinity or a NaN to an integer is undefined in C++, so these take the
    // fallback.
    if (value->GetKind() == PropertyList::Kind::Real && std::isfinite(value->AsReal()))
        return static_cast<int64_t>(value->AsReal());
    if (value->GetKind() == PropertyList::Kind::Boolean)
        return value->AsBoolean() ? 1 : 0;
    return fallback;
}

bool BoolDefault(const char* key)
{
    // A missing or unusable value reads as false. A stored 2 reads as true, but a stored 0.5 reads
    // as false, since it is cut to 0 first.
    return IntegerDefault(key, 0) != 0;
}

void SetDefault(const char* key, const PropertyList::Value& value)
{
    if (std::shared_ptr<CUserDefaults> defaults = Defaults())
        defaults->SetValue(key, value);
}

// A stored number as an int32_t kelvin or tint: out-of-range values are clamped.
int32_t ClampToInt32(int64_t value)
{
    // A plain cast would wrap: 3000000000 would become negative, while the clamp gives 2147483647.
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

}  // namespace

// What the core's worker threads hold of the service: a pointer to it and a token that dies
// with it. A call posted from a worker runs only while the token lives.
struct VNRoduduService::sLiveness {
    VNRoduduService* service = nullptr;
    CRunLoop* loop = nullptr;
    // The record holds the lasting reference. Others take weak ones, so resetting this pointer is
    // enough to turn all the queued calls into no-ops.
    std::shared_ptr<int> token = std::make_shared<int>(0);
    // Callbacks copy this constant weak pointer instead of reading token, which the destructor
    // resets. It is declared after token because it is initialized from it.
    const std::weak_ptr<int> weak{token};
};

// The liveness record is made once and kept for the whole life of the service, since the core's
// callbacks are given its raw address.
VNRoduduService::VNRoduduService(CRunLoop& loop) : _runLoop(loop), _liveness(std::make_shared<sLiveness>())
{
    _liveness->service = this;
    _liveness->loop = &loop;
}

VNRoduduService::~VNRoduduService()
{
    // Calls still queued on the main loop do nothing from here on.
    _liveness->token.reset();
    // The id is already 0 when shutDown() has cancelled the timer or init() never ran.
    if (_pollTimer != 0)
        _runLoop.CancelTimer(_pollTimer);
    if (_allowRemoteObserver != 0) {
        if (std::shared_ptr<CUserDefaults> defaults = Defaults())
            defaults->RemoveObserver(_allowRemoteObserver);
    }
    // The companion server uses the camera tool and the proxy: it goes before them. Its
    // status observer belongs to the shell's controls, which stay.
    if (_mobileController)
        _mobileController->setStatusObserver(nullptr);
    _mobileController.reset();
    _cameraController.reset();
    // Only a handler that still works on this service's own setup values is released; one that
    // somebody else has installed since then stays.
    if (gSetupHandler != nullptr && gSetupHandler->GetCaptureFlow() == _setupValues.get())
        ReleaseSetupHandler();
    // The image data was given the raw address of the setup values, so it has to forget them
    // before they are destroyed below.
    if (_imageData)
        _imageData->SetCaptureFlow(nullptr);
    // The camera stops the tasks it runs on the flow's task manager: it goes first, then the
    // flow with its task manager.
    _cameraProxy.reset();
    _captureFlow.reset();
    _setupValues.reset();
    _rawImageFileController.reset();
}

void VNRoduduService::initialize()
{
    // The initializer of a function-local static runs once, so the transformer is registered a
    // single time although both CreateRoduduService() and init() call this method.
    static const bool registered = [] {
        RegisterValueTransformer("LinearColorTemp", std::make_shared<ColorTempTransformer>());
        return true;
    }();
    static_cast<void>(registered);
}

std::string VNRoduduService::applicationSupportFolder()
{
    return Paths::DataHomeFolder() + "/" + kSupportFolderName;
}

// The order matters: defaults are registered before they are read, the core is built before white
// balance is set on it, and polling starts once there is something to poll. A second call returns
// at once, so the timer and the observer are not added twice.
void VNRoduduService::init()
{
    if (_initialized)
        return;
    _initialized = true;
    initialize();
    if (std::shared_ptr<CUserDefaults> defaults = Defaults())
        defaults->RegisterDefaults({{kMobilePortKey, PropertyList::Value::Integer(50001)}});
    // The panel, its menus and the mobile options come from the desktop layer, which gives
    // them before init when there is a display.
    if (_controlPanel == nullptr)
        DebugLog("Unable to load ControlPanel.xib");
    // "MobileCameraControl" is a registered default: the user's choice is kept from run to
    // run instead of being set on at every start.
    if (std::shared_ptr<CUserDefaults> defaults = Defaults())
        defaults->RegisterDefaults({{kColorTemperatureKey, PropertyList::Value::Integer(5500)},
                                    {kTintKey, PropertyList::Value::Integer(0)},
                                    {kControlPanelShownKey, PropertyList::Value::Boolean(true)},
                                    {kMobileCameraControlKey, PropertyList::Value::Boolean(true)}});
    _versionNumber = std::string("V. ") + LUMIGRADE_VERSION;
    const std::string support = applicationSupportFolder();
    // A folder that cannot be made is only logged; the start goes on without it.
    if (!Paths::MakeFolders(support))
        DebugLog("Warning! VNRoduduService::init() the support folder %s could not be made", support.c_str());

    initCrossPlatform();

    setColorTemperature(ClampToInt32(IntegerDefault(kColorTemperatureKey, 5500)));
    setTint(ClampToInt32(IntegerDefault(kTintKey, 0)));

    // The timer and the defaults observer below both capture this as a raw pointer, so they test
    // the token before they touch the service. The token is not held during the call, so the
    // service has to be destroyed on the loop's thread, between calls.
    std::weak_ptr<int> alive = _liveness->token;
    _pollTimer = _runLoop.AddTimer(kPollIntervalMs, true, [this, alive] {
        if (alive.lock())
            pollStuff();
    });

    discloseMobileOptions(BoolDefault(kDiscloseMobileKey));
    setControlPanelShown(BoolDefault(kControlPanelShownKey));
    if (_mobileController)
        _mobileController->initClientIF();
    if (std::shared_ptr<CUserDefaults> defaults = Defaults()) {
        // No null test is needed: the control was either given through setMobileServer(), which
        // ignores null, or made by initCrossPlatform(). The stored choice is applied once here,
        // and the observer applies it again when the key changes.
        _mobileServer->allowRemoteConnections(BoolDefault(kAllowRemoteKey));
        _allowRemoteObserver = defaults->AddObserver(kAllowRemoteKey, [this, alive](const std::string&) {
            if (alive.lock())
                _mobileServer->allowRemoteConnections(BoolDefault(kAllowRemoteKey));
        });
    }
    _dummyIDs.clear();
    // Room for 20 preview ids without reallocating; the list may still grow beyond that.
    _dummyIDs.reserve(20);
}

// Builds the core from the bottom up: preferences, image data, camera proxy, capture flow, setup
// values, and then the two controllers. Later objects are given raw pointers to earlier ones, so
// moving a step up can hand out a null pointer, and the destructor has to follow its own matching
// order.
void VNRoduduService::initCrossPlatform()
{
    InitStreamFactory();
    CreateMessageFactory();
    // A preferences store that already exists is kept and shared.
    if (!GetPreferences())
        CreatePreferencesStore();
    LaunchDebugManager(nullptr);

    // A borrowed pointer: the store belongs to whoever keeps the shared one and has to outlive
    // this service. It may be null, hence the tests below and in shutDown().
    _preferences = GetPreferences().get();
    if (std::shared_ptr<CCameraPreferences> cameraPreferences = GetCameraPreferences())
        cameraPreferences->SetDefaults();
    if (_preferences != nullptr && _preferences->GetImageCorrection() != nullptr)
        _preferences->GetImageCorrection()->BuildCurves();

    _imageData = std::make_unique<CImageDataMacNG>();
    if (_preferences != nullptr) {
        _imageData->SetCurrentCorrection(_preferences->GetImageCorrection());
        _imageData->SetCurrentDescription(_preferences->GetImageDescription());
    }
    _imageData->CreatePreviewBuffer();
    _imageData->SetColorManager(new CColorSyncManagerNG(), true);
    _imageData->LoadCurrentSetting(nullptr);

    // A progress object of another type gives null here, and the proxy is then built with that
    // null.
    CProgressBackground* progress = dynamic_cast<CProgressBackground*>(_imageData->GetProgress());
    _cameraProxy = newCameraProxy(*_imageData, progress);
    // Captures and camera starts use the camera's own gains while it serves the host.
    _cameraProxy->SetRoduduFlag(true);

    // The browser core (thumbnails, file lists, capture names from the browser) is not built:
    // the capture flow names its captures itself and the previews' files are not looked up.
    DebugLog("Warning! VNRoduduService::initCrossPlatform() no thumbnail handler: the browser is not built");

    // A shared pointer with an empty owner: it points at this object but counts no references. The
    // flow can therefore hold it as its delegate without ever deleting the service or keeping it
    // alive, and the destructor lets the flow go while the service still exists.
    std::shared_ptr<CCaptureFlowDelegate> self(std::shared_ptr<void>(), this);
    // FastPreviewCallback() gets the liveness record as its user data, not the service, so that a
    // preview arriving late can be checked before the service is used.
    _captureFlow = std::make_unique<CCaptureFlowMacNG>(self, self, self, self, nullptr, _imageData.get(), nullptr,
                                                       _cameraProxy.get(), _thumbnailHandler, &FastPreviewCallback,
                                                       _liveness.get(), nullptr, this);
    // The camera was made before the flow, so it can be given the flow's task manager only now.
    if (CTaskManager* tasks = _captureFlow->GetTaskManager()) {
        if (CCamera* camera = _cameraProxy ? _cameraProxy->GetCamera() : nullptr)
            camera->SetTaskManager(tasks);
    }
    _captureFlow->SetPreferences(_preferences);

    // The setup values refer to the flow, so the flow comes first. They then serve both as the
    // global setup handler and as what the image data knows as its capture flow.
    _setupValues = std::make_unique<CCaptureFlowSetupValues>(*_captureFlow);
    InitSetupHandler(_setupValues.get());

    _imageData->SetCaptureFlow(_setupValues.get());
    _cameraProxy->SetProgress(_imageData->GetProgress());
    // The task callback also takes the liveness record, for the same reason as the preview
    // callback.
    if (CTaskManager* tasks = _captureFlow->GetTaskManager())
        tasks->SetTaskFinishedCallback(&TaskFinishedCallback, _liveness.get());

    _rawImageFileController = std::make_unique<CRawImageFileController>(nullptr);
    _captureFlow->SetRawFileController(_rawImageFileController.get());

    if (CCaptureNameHandler* names = _captureFlow->GetCaptureNameHandler()) {
        names->fJobName = kJobName;
        names->fTokens.assign(std::begin(kNameTokens), std::end(kNameTokens));
    }
    if (_preferences != nullptr) {
        // Replaces the job name held in the preferences at each start.
        _preferences->SetCaptureJobName(kPreferenceJobName);
        _preferences->Save();
    }

    // The camera palette's controller exists without a display: the host's requests read it.
    _cameraController = std::make_unique<CameraToolController>();
    // Called directly, because the controller is made here and not loaded from a nib. The camera
    // and the flow are set before adaptUI() so that it has both to work with.
    _cameraController->awakeFromNib();
    _cameraController->setCamera(_cameraProxy.get());
    _cameraController->setCaptureFlow(_captureFlow.get());
    _cameraController->adaptUI();

    _mobileController = std::make_unique<MobileController>(_runLoop);
    _mobileController->setupCaptureFlow(_captureFlow.get(), _cameraProxy.get(), _preferences, _cameraController.get());
    // A capture asked for by the companion goes through capture(), so it meets the same guard
    // against overlapping captures as a request of the host.
    _mobileController->setCaptureCall([this] { capture(); });
    // A control given before init stays. Otherwise the service makes its own, and only after the
    // controller exists, because the constructor of the control puts its status observer on that
    // controller.
    if (!_mobileServerGiven)
        _mobileServer = std::make_unique<CServiceMobileServerControl>([this] { return _mobileController.get(); });
    // The test matters during destruction, when the mobile controller goes before the camera
    // controller.
    _cameraController->setSyncMobile([this] {
        if (_mobileController)
            _mobileController->syncMobileCameraParams();
    });
}

// The camera is moved into the proxy, which owns it from then on. The image data is only lent, and
// the destructor lets the proxy go while the image data still exists.
std::unique_ptr<CCameraProxy> VNRoduduService::newCameraProxy(CImageDataMacNG& imageData, CProgressBackground* progress)
{
    auto camera = std::make_unique<CCameraMac>(&imageData, progress);
    return std::make_unique<CCameraProxyDirect>(std::move(camera), nullptr, imageData.GetProgress(), 1);
}

// One tick of the poll timer. shutDown() calls pollCaptureFlow() directly instead, so its wait
// does no panel work and raises no alert.
void VNRoduduService::pollStuff()
{
    if (_captureFlow)
        pollCaptureFlow();
    if (_panelController)
        _panelController->PollHostActivity();
    warnAboutFullApplication();
}

void VNRoduduService::warnAboutFullApplication()
{
    // Set once the application has been found running, so the alert comes at most once in the life
    // of this service. Until then each tick looks again.
    if (_didWarnAboutLumigrade)
        return;
    std::shared_ptr<CUserDefaults> defaults = Defaults();
    std::optional<PropertyList::Value> name = defaults ? defaults->CopyValue(kFullApplicationKey) : std::nullopt;
    // No stored name, or a value that is not text, leaves nothing to look for.
    if (!name || name->GetKind() != PropertyList::Kind::String || !IsProcessRunning(name->AsString()))
        return;
    // Set before the alert is presented, so a tick that comes in while the alert is up does not
    // present a second one.
    _didWarnAboutLumigrade = true;
    // Without a message factory the texts are empty, but the alert is still presented.
    const std::string message = gMessageFactory ? gMessageFactory->GetMessage("RoduduPlugin#0", -1) : std::string();
    const std::string informative =
        gMessageFactory ? gMessageFactory->GetMessage("RoduduPlugin#1", -1) : std::string();
    if (std::shared_ptr<CAlertPresenter> presenter = GetAlertPresenter())
        presenter->AlertWithButtons(message, informative, "OK", "", "");
}

// Works off finished tasks and then handles one event. Of the codes treated here, 1 takes a
// waiting capture, 2 reports a camera that has come, 6 one that has gone, and 10 a change in the
// camera's state. Other codes do nothing except end a run of 6s.
void VNRoduduService::pollCaptureFlow()
{
    _captureFlow->ProcessTasks();
    const int32_t event = _captureFlow->Poll();
    switch (event) {
    case 1: {
        // Brings the palette in line with the type 0 that is passed to Capture() below.
        if (_cameraController)
            _cameraController->setCaptureTypeIndex(0);
        bool shown = false;
        // Only a result of 0 counts as a capture taken; with any other result newCaptureDone() is
        // not called.
        if (_captureFlow->Capture(0, &shown) == 0)
            newCaptureDone();
        break;
    }
    case 2:
        if (_cameraController)
            _cameraController->adaptUI();
        if (_cameraProxy && _cameraProxy->deviceInfo.backType != 0 && _mobileController)
            _mobileController->setSyncNextCaptureStatus(true);
        // A backType of 0 counts as no camera back, so nothing is announced. A camera that is not
        // ready yet is only marked as pending, and event 10 announces it later.
        if (_cameraProxy && _cameraProxy->deviceInfo.backType != 0) {
            if (_cameraProxy->cameraReady)
                deviceAdded();
            else
                _announcePending = true;
        }
        break;
    case 6:
        if (_announcePending) {
            // The host never heard of this camera: it hears nothing of it going.
            _announcePending = false;
            if (_cameraController)
                _cameraController->adaptUI();
        } else if (!_lastPollWasGone) {
            // adaptUI() has to come before deviceRemoved(), which refuses to tell the host
            // anything while the controller still says that a camera is attached.
            if (_cameraController)
                _cameraController->adaptUI();
            deviceRemoved();
            if (_mobileController)
                _mobileController->syncMobileCaptureStatus();
        }
        break;
    case 10: {
        // Attachment is read on both sides of adaptUI(), which can change it. Only a step from
        // false to true counts as a new camera.
        const bool before = _cameraController && _cameraController->deviceAttached;
        if (_cameraController)
            _cameraController->adaptUI();
        const bool after = _cameraController && _cameraController->deviceAttached;
        // A camera identified before it could take pictures is announced here, once it is
        // in service and its settings have been read.
        const bool pending = _announcePending && _cameraProxy && _cameraProxy->cameraReady;
        // When both conditions hold there is still a single announcement, and clearing the flag
        // keeps the next event 10 from repeating it.
        if ((!before && after) || pending) {
            _announcePending = false;
            deviceAdded();
        }
        if (_mobileController)
            _mobileController->syncMobileCameraParams();
        break;
    }
    default:
        break;
    }
    // With the events 6, 6, 6 only the first reports the removal. Any other event in between, even
    // one without a case above, lets the next 6 report again.
    _lastPollWasGone = event == 6;
}

// Runs on the run loop, posted there by TaskFinishedCallback(), so the task manager is polled on
// the same thread as by the timer.
void VNRoduduService::taskFinished()
{
    if (!_captureFlow)
        return;
    CTaskManager* tasks = _captureFlow->GetTaskManager();
    if (tasks == nullptr)
        return;
    tasks->TakeTasksChanged();
    tasks->PollTasks();
}

// Does no work on the calling thread: it copies what it needs from the liveness record and posts
// the rest to the loop. The record is reached by a raw pointer, so it has to exist for as long as
// the task manager can call back.
void VNRoduduService::TaskFinishedCallback(void* data)
{
    auto* liveness = static_cast<sLiveness*>(data);
    if (liveness == nullptr)
        return;
    std::weak_ptr<int> alive = liveness->weak;
    VNRoduduService* service = liveness->service;
    liveness->loop->Post([alive, service] {
        // The service pointer may dangle by now; it is used only after the token has proved to be
        // alive.
        if (alive.lock())
            service->taskFinished();
    });
}

// Kinds 1 to 3 announce a new preview, with kind 3 marked as not remote. Kinds 4 and 5 change an
// earlier preview and need a header, because only its id says which one. Anything else is dropped.
// Without a header a new preview gets id 0, which showFastPreview() replaces with an id of its
// own.
void VNRoduduService::FastPreviewCallback(int32_t width, int32_t height, int32_t fullWidth, int32_t fullHeight,
                                          uint16_t* /*pixels*/, uintptr_t userData,
                                          const sCameraPreviewHeader* header, int32_t kind)
{
    auto* liveness = reinterpret_cast<sLiveness*>(userData);
    if (liveness == nullptr)
        return;
    // The camera's preview record carries its 32-bit image id and no date.
    const uint64_t imageID = header != nullptr ? uint64_t(uint32_t(header->imageID)) : 0;
    // The work is packed as a call that takes the service, so the same code can run at once or be
    // posted.
    std::function<void(VNRoduduService&)> call;
    if (kind >= 1 && kind <= 3) {
        // A negative size becomes 0 before it turns unsigned; -1 would otherwise arrive as
        // 4294967295.
        const uint32_t w = uint32_t(std::max(width, 0)), h = uint32_t(std::max(height, 0));
        const uint32_t fw = uint32_t(std::max(fullWidth, 0)), fh = uint32_t(std::max(fullHeight, 0));
        // The values are captured by copy, since the header is the caller's and a posted call runs
        // after this function has returned.
        call = [=](VNRoduduService& service) { service.showFastPreview(w, h, fw, fh, imageID, CDateTime(), kind != 3); };
    } else if ((kind == 4 || kind == 5) && header != nullptr) {
        call = [=](VNRoduduService& service) { service.changeFastPreviewWithID(imageID, kind); };
    } else {
        return;
    }
    // Previews may come from the camera's worker threads: the host is told on the main
    // thread, in the order the previews came.
    std::weak_ptr<int> alive = liveness->weak;
    VNRoduduService* service = liveness->service;
    if (liveness->loop->IsLoopThread()) {
        // Already on the loop's thread, so the call finishes before the camera code goes on.
        if (alive.lock())
            call(*service);
        return;
    }
    liveness->loop->Post([alive, service, call] {
        if (alive.lock())
            call(*service);
    });
}

// --- requests ---------------------------------------------------------------------------

std::unique_ptr<AgLuaTETable> VNRoduduService::cameraInfo()
{
    // Null means that no camera is attached; callers use it as their test for a camera.
    if (!_cameraController || !_cameraController->deviceAttached)
        return nullptr;
    auto info = std::make_unique<AgLuaTETable>();
    // The id is one constant, whichever camera is attached, because the service reports one device
    // at most.
    info->SetValue("device_id", std::make_unique<AgLuaTEString>(kDeviceId));
    info->SetValue("name", std::make_unique<AgLuaTEString>(_cameraController->deviceDescription));
    return info;
}

// Gives the id only when the message is a table with non-empty text under "device_id". It checks
// the form of the id and does not compare it with kDeviceId.
std::optional<std::string> VNRoduduService::deviceIdFromTable(const AgLuaTE* messageData)
{
    if (messageData == nullptr || messageData->GetType() != kAgLuaTETable)
        return std::nullopt;
    // The type was checked above, which is what makes this static cast valid.
    const AgLuaTE* value = static_cast<const AgLuaTETable*>(messageData)->GetValue("device_id");
    // A number is no device id, whatever text StringValue would make of it.
    if (value == nullptr || value->GetType() != kAgLuaTEString)
        return std::nullopt;
    std::string text = value->StringValue();
    if (text.empty())
        return std::nullopt;
    return text;
}

void VNRoduduService::listDevicesWithMessageId(int32_t messageId, const AgLuaTE*)
{
    auto devices = std::make_unique<AgLuaTETable>();
    // Lua lists count from 1, hence the key. Without a camera the list stays empty and the reply
    // is still "ok".
    if (std::unique_ptr<AgLuaTETable> info = cameraInfo())
        devices->SetValue(std::make_unique<AgLuaTENumber>(1), std::move(info));
    AgLuaTETable reply;
    reply.SetValue("devices", std::move(devices));
    SendRoduduMessage(messageId, "ok", &reply);
}

void VNRoduduService::getDeviceInfoWithMessageId(int32_t, const AgLuaTE*) {}

void VNRoduduService::connectDeviceWithMessageId(int32_t, const AgLuaTE* messageData)
{
    // A request without a usable device id leaves the recorded time as it was.
    if (deviceIdFromTable(messageData))
        mCameraConnectTime = SecondsSinceReferenceDate();
}

void VNRoduduService::disconnectDeviceWithMessageId(int32_t, const AgLuaTE* messageData)
{
    static_cast<void>(deviceIdFromTable(messageData));
}

void VNRoduduService::doCaptureWithMessageId(int32_t, const AgLuaTE*)
{
    // Sends no reply of its own: the preview and the written file are told later, in notifications
    // with id 0.
    capture();
}

void VNRoduduService::downloadThumbnailWithMessageId(int32_t, const AgLuaTE*) {}

void VNRoduduService::getCaptureInfoWithMessageId(int32_t messageId, const AgLuaTE*)
{
    AgLuaTETable reply;
    reply.SetValue("capture_id", std::make_unique<AgLuaTENumber>(kCaptureInfoId));
    reply.SetValue("size", std::make_unique<AgLuaTENumber>(kCaptureInfoSize));
    reply.SetValue("szFileName", std::make_unique<AgLuaTEString>(kCaptureInfoName));
    SendRoduduMessage(messageId, "ok", &reply);
}

void VNRoduduService::startDownloadWithMessageId(int32_t, const AgLuaTE*) {}

void VNRoduduService::getCameraSettingsWithMessageId(int32_t messageId, const AgLuaTE*)
{
    sendCameraSettings(messageId);
}

void VNRoduduService::cancelAllRemainingDownloads()
{
    DebugLog("VNRoduduService::cancelAllRemainingDownloads() nothing to cancel");
}

void VNRoduduService::sendCameraSettings(int32_t messageId)
{
    AgLuaTETable settings;
    // Without a camera the table stays empty, and the host still gets its "ok" reply.
    if (_cameraController && _cameraController->deviceAttached) {
        const CameraToolController& c = *_cameraController;
        // An index outside the list, such as -1 when nothing is chosen, gives empty text instead
        // of reading past the list.
        auto entry = [](const std::vector<std::string>& list, int32_t index) {
            return index >= 0 && size_t(index) < list.size() ? list[size_t(index)] : std::string();
        };
        // The ISO goes out as a number, while aperture and shutter stay text. Text "400" gives
        // 400; empty text, or text that does not start with a number, gives 0.
        settings.SetValue("isoSpeed", std::make_unique<AgLuaTENumber>(std::atoi(entry(c.isoContent, c.isoIndex()).c_str())));
        settings.SetValue("aperture", std::make_unique<AgLuaTEString>(entry(c.apertureContent, c.apertureIndex())));
        settings.SetValue("shutter", std::make_unique<AgLuaTEString>(entry(c.shutterContent, c.shutterIndex())));
        settings.SetValue("whiteBalance", std::make_unique<AgLuaTEString>(""));
    }
    SendRoduduMessage(messageId, "ok", &settings);
}

void VNRoduduService::deviceAdded()
{
    std::unique_ptr<AgLuaTETable> info = cameraInfo();
    // The poll has seen a camera, but the controller decides: with nothing attached there it would
    // have no name to send.
    if (!info) {
        DebugLog("Device added but nothing attached?");
        return;
    }
    SendRoduduMessage(0, "deviceAdded", info.get());
}

void VNRoduduService::deviceRemoved()
{
    // The mirror of the check in deviceAdded(): the host must not lose a camera that the
    // controller still holds.
    if (_cameraController && _cameraController->deviceAttached) {
        DebugLog("Device removed but still attached?");
        return;
    }
    // cameraInfo() gives null once the camera is gone, so the table is built here with the id
    // alone.
    AgLuaTETable removed;
    removed.SetValue("device_id", std::make_unique<AgLuaTEString>(kDeviceId));
    SendRoduduMessage(0, "deviceRemoved", &removed);
}

// With type 0 the camera is asked first, and the capture flow takes over only when the camera
// answers -8. Other types, and a service without a proxy, go straight to the flow.
void VNRoduduService::capture()
{
    // Refuses a second capture entered while the first is still inside this method. Each way out
    // below has to clear the flag, or no later capture would start.
    if (_captureGoingOn) {
        DebugLog("VNT: Capture going on already");
        return;
    }
    if (!_captureFlow)
        return;
    _captureGoingOn = true;
    const int32_t type = _cameraController ? _cameraController->captureTypeIndex() : 0;
    if (type == 0 && _cameraProxy) {
        const int32_t taken = _cameraProxy->TakePictureFromCamera(0, 0);
        // -8 is the one answer that leads on to the flow. A 0 means that the camera took the
        // request; its image is then picked up by pollCaptureFlow() on event 1, after this method
        // has returned.
        if (taken != -8) {
            // The camera's own failure (no camera, or one not ready yet) ends the request:
            // the log says so, as the host is told of no capture.
            if (taken != 0)
                DebugLog("Warning! VNRoduduService::capture() the camera took no picture (%d)", taken);
            _captureGoingOn = false;
            return;
        }
    }
    bool shown = false;
    if (_captureFlow->Capture(type, &shown) == 0)
        newCaptureDone();
    _captureGoingOn = false;
}

// --- previews and written files ---------------------------------------------------------

uint64_t VNRoduduService::nextDummyID()
{
    // One more than the newest id still waiting, so waiting ids differ and rise: with 1 and 2 in
    // the list the next is 3. Once the list is empty, counting starts at 1 again.
    const uint64_t id = _dummyIDs.empty() ? 1 : _dummyIDs.back() + 1;
    _dummyIDs.push_back(id);
    return id;
}

void VNRoduduService::showFastPreview(uint32_t, uint32_t, uint32_t, uint32_t, uint64_t imageID, const CDateTime&,
                                      bool remote)
{
    // A preview without an id of its own gets a made-up one, which stays in the list until
    // rawFileWritten() takes it. This is how the host can match the later file to this preview.
    const uint64_t captureId = imageID != 0 ? imageID : nextDummyID();
    CFileSpec file = _captureFlow ? _captureFlow->GetCurrentFile() : CFileSpec();
    // The browser's entry of a remote preview would name its file; there is no browser.
    static_cast<void>(remote);
    AgLuaTETable added;
    // Numbers travel as double, which holds whole numbers exactly up to 2^53, so the camera's
    // 32-bit ids arrive unchanged.
    added.SetValue("capture_id", std::make_unique<AgLuaTENumber>(double(captureId)));
    added.SetValue("has_sidecar", std::make_unique<AgLuaTENumber>(0));
    added.SetValue("file_name", std::make_unique<AgLuaTEString>(file.ActualName(true)));
    added.SetValue("file_size", std::make_unique<AgLuaTENumber>(kObjectFileSize));
    SendRoduduMessage(0, "objectWasAdded", &added);
}

void VNRoduduService::changeFastPreviewWithID(uint64_t imageID, int32_t change)
{
    // Kind 5 takes the preview's entry out of the browser's lists; there is no browser.
    if (change == 5)
        DebugTrace("VNRoduduService::changeFastPreviewWithID(%llu) no browser entry to remove",
                   static_cast<unsigned long long>(imageID));
}

// Picks the id under which the host hears of the file: the oldest made-up preview id if one is
// waiting, else the image id read from the file, else the flow's last capture id, else 0.
void VNRoduduService::rawFileWritten(const std::string& path)
{
    const CFileSpec file(path.c_str(), CFileSpec::kReadOnly);
    uint64_t captureId = 0;
    if (!_dummyIDs.empty()) {
        // Taken from the front, so files are matched to previews in the order they came. With 1
        // and 2 waiting, the first file is reported as 1 and the second as 2.
        captureId = _dummyIDs.front();
        _dummyIDs.erase(_dummyIDs.begin());
    } else {
        std::shared_ptr<CRawImageFile> raw = _thumbnailHandler ? _thumbnailHandler->GetRawImageFile(file, false) : nullptr;
        if (!raw) {
            // Without a browser holding the file, the file itself gives its id.
            auto opened = std::make_shared<CRawImageFile>(file, false);
            // A file that did not open or is not valid leaves raw null, and the flow's last id is
            // used instead.
            if (!opened->IsOpenFailed() && opened->IsValid())
                raw = opened;
        }
        captureId = raw ? raw->GetImageUniqueID() : (_captureFlow ? _captureFlow->GetLastCaptureImageId() : 0);
    }
    AgLuaTETable complete;
    complete.SetValue("capture_id", std::make_unique<AgLuaTENumber>(double(captureId)));
    complete.SetValue("file_path", std::make_unique<AgLuaTEString>(file.GetFullPath()));
    SendRoduduMessage(0, "fileDownloadComplete", &complete);
}

std::string VNRoduduService::XMPPreset(const std::string&)
{
    return {};
}

int32_t VNRoduduService::refreshLoad(int32_t, int32_t)
{
    return 0;
}

// --- white balance and panel ------------------------------------------------------------

int32_t VNRoduduService::colorTemperature()
{
    // 5000 is the answer as long as there is no image data or no current correction.
    if (!_captureFlow || _captureFlow->GetImageData() == nullptr)
        return 5000;
    CImageCorrection* correction = _captureFlow->GetImageData()->GetCurrentCorrection();
    return correction != nullptr ? correction->ColorTemperature : 5000;
}

// The value goes to the current correction if there is one and to the defaults in any case, so it
// is stored even before the core is built. The menu index then follows.
void VNRoduduService::setColorTemperature(int32_t kelvin)
{
    if (_captureFlow && _captureFlow->GetImageData() != nullptr) {
        if (CImageCorrection* correction = _captureFlow->GetImageData()->GetCurrentCorrection())
            correction->ColorTemperature = kelvin;
    }
    SetDefault(kColorTemperatureKey, PropertyList::Value::Integer(kelvin));
    updateWBMenu();
}

int32_t VNRoduduService::tint()
{
    if (!_captureFlow || _captureFlow->GetImageData() == nullptr)
        return 0;
    CImageCorrection* correction = _captureFlow->GetImageData()->GetCurrentCorrection();
    // The correction keeps the tint as a uv offset, so reading converts it back and setTint()
    // converts it the other way.
    return correction != nullptr ? UvOffsetToTint(correction->Tint) : 0;
}

void VNRoduduService::setTint(int32_t value)
{
    if (_captureFlow && _captureFlow->GetImageData() != nullptr) {
        if (CImageCorrection* correction = _captureFlow->GetImageData()->GetCurrentCorrection())
            correction->Tint = TintToUvOffset(value);
    }
    SetDefault(kTintKey, PropertyList::Value::Integer(value));
    updateWBMenu();
}

void VNRoduduService::updateWBMenu()
{
    // While setWbIndex() applies a preset, the pair is for a moment half old and half new. Going
    // from {6500, 10} to {3800, 21} passes through 3800 with tint 10, which matches no preset and
    // would reset the index to 7.
    if (_noWBUpdate)
        return;
    // The tint compared here has been through the uv offset, so a preset is recognized only if
    // that conversion gives back the same whole number.
    const int32_t temperature = colorTemperature(), userTint = tint();
    for (size_t i = 0; i < std::size(kWhiteBalancePresets); ++i) {
        if (kWhiteBalancePresets[i].temperature == temperature && kWhiteBalancePresets[i].tint == userTint) {
            setWbIndex(int32_t(i));
            return;
        }
    }
    setWbIndex(kNoPreset);
}

void VNRoduduService::setWbIndex(int32_t index)
{
    // Nothing to do for the current index; this also ends the calls that updateWBMenu() makes when
    // nothing has changed.
    if (index == _wbIndex)
        return;
    // Stored before the range test, so that "no preset" is remembered too, without changing any
    // values.
    _wbIndex = index;
    if (index < 0 || size_t(index) >= std::size(kWhiteBalancePresets))
        return;
    // Both setters below call updateWBMenu(); the flag keeps them from choosing an index until
    // both values are in place.
    _noWBUpdate = true;
    setColorTemperature(kWhiteBalancePresets[index].temperature);
    setTint(kWhiteBalancePresets[index].tint);
    _noWBUpdate = false;
}

void VNRoduduService::setControlPanel(CControlPanelWindow* panel, std::unique_ptr<CHostActivity> activity)
{
    std::vector<std::string> patterns;
    if (std::shared_ptr<CUserDefaults> defaults = Defaults()) {
        std::optional<PropertyList::Value> value = defaults->CopyValue(kHostPatternsKey);
        // A missing value or one that is not a list gives no patterns, and entries that are empty
        // or not text are left out.
        if (PropertyList::ArrayPtr array = value ? value->AsArray() : nullptr) {
            for (const PropertyList::Value& item : *array) {
                if (item.GetKind() == PropertyList::Kind::String && !item.AsString().empty())
                    patterns.push_back(item.AsString());
            }
        }
    }
    // The panel is only borrowed, while the activity object moves into the controller.
    _controlPanel = panel;
    _panelController = std::make_unique<CControlPanelController>(panel, std::move(activity), std::move(patterns));
}

bool VNRoduduService::controlPanelShown() const
{
    // Without a panel controller the answer is false, which is why shutDown() stores this value
    // only when there is a panel.
    return _panelController && _panelController->controlPanelShown();
}

void VNRoduduService::setControlPanelShown(bool shown)
{
    if (_panelController)
        _panelController->setControlPanelShown(shown);
}

void VNRoduduService::windowWillClose()
{
    if (_panelController)
        _panelController->windowWillClose();
}

void VNRoduduService::discloseMobileOptions(bool show)
{
    // The choice is stored even when there is no panel to show it.
    SetDefault(kDiscloseMobileKey, PropertyList::Value::Boolean(show));
    if (_controlPanel != nullptr)
        _controlPanel->SetMobileOptionsShown(show);
}

void VNRoduduService::setMobileServer(std::unique_ptr<IMobileServerControl> server)
{
    // Null is ignored, so an existing control is not replaced by nothing.
    if (server) {
        // The controller's status observer may point into the control that is about to be replaced
        // and destroyed, so it is taken off first.
        if (_mobileController)
            _mobileController->setStatusObserver(nullptr);
        _mobileServer = std::move(server);
        // Tells initCrossPlatform() not to put its own control in place of this one.
        _mobileServerGiven = true;
    }
}

// --- shutdown ---------------------------------------------------------------------------

bool VNRoduduService::captureUnderWay()
{
    // Covers both stages: a capture() call still running, and a picture that the camera has yet to
    // deliver after that call has returned.
    return _captureGoingOn || (_cameraProxy && _cameraProxy->HasPendingCaptures());
}

void VNRoduduService::shutDown()
{
    // A second call does nothing, so the wait and the saving happen once.
    if (_shutDown)
        return;
    _shutDown = true;
    DebugLog("VNRoduduService::shutDown() the camera core stops");
    if (_pollTimer != 0) {
        _runLoop.CancelTimer(_pollTimer);
        // Keeps the destructor from cancelling the same timer again.
        _pollTimer = 0;
    }
    if (_captureFlow && captureUnderWay()) {
        // A capture the camera is sending, or one waiting to be written: the poll takes it
        // into its raw file, which then is whole. The wait is bounded: a camera that stops
        // sending must not keep the program from ending.
        DebugLog("VNRoduduService::shutDown() waiting for the capture under way");
        // The steady clock keeps the limit right even when the system time is changed during the
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kShutdownCaptureWaitMs);
        while (captureUnderWay() && std::chrono::steady_clock::now() < deadline) {
            // The poll timer is cancelled above, so the loop has to poll by itself; without this
            // call a capture that has arrived would not be taken. The pause of 20 ms keeps it from
            // spinning.
            pollCaptureFlow();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The poll that saw the capture ready takes it at once; one more takes a capture the
        // last round saw arrive.
        pollCaptureFlow();
        if (captureUnderWay())
            DebugLog("Warning! VNRoduduService::shutDown() gave up waiting for the capture after %u ms",
                     kShutdownCaptureWaitMs);
        else
            DebugLog("VNRoduduService::shutDown() the capture under way is done");
    }
    // Comes after the wait, so the flow is still working while a capture is being taken in.
    if (_captureFlow)
        _captureFlow->Shutdown();
    if (_preferences != nullptr)
        _preferences->Save();
    // The panel's visibility is stored only when there is a panel to tell it: a program
    // without one keeps what the user chose.
    if (_controlPanel != nullptr)
        SetDefault(kControlPanelShownKey, PropertyList::Value::Boolean(controlPanelShown()));
    // Comes last, so the panel state set just above is part of what is synchronized.
    if (std::shared_ptr<CUserDefaults> defaults = Defaults())
        defaults->Synchronize();
}

// Makes the service in two steps, so that beforeInit can hand over the control panel and a mobile
// server control before init() reads them. Returns null when there is no main loop; the caller
// owns the service otherwise.
std::unique_ptr<VNRoduduService> CreateRoduduService(const std::function<void(VNRoduduService&)>& beforeInit)
{
    VNRoduduService::initialize();
    CRunLoop* loop = CRunLoop::GetMain();
    if (loop == nullptr) {
        DebugLog("Error! CreateTetherService() no main loop to run the tether service on");
        return nullptr;
    }
    auto service = std::make_unique<VNRoduduService>(*loop);
    // An empty function is allowed; CreateTetherService() passes one and gets a service without a
    // panel.
    if (beforeInit)
        beforeInit(*service);
    service->init();
    return service;
}

std::unique_ptr<CTetherService> CreateTetherService()
{
    return CreateRoduduService({});
}
