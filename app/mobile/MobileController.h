#pragma once
// MobileController: the one server of the companion application. It listens on TCP over
// IPv4 at the user default "MobilePort" (the next port when taken) while remote connections
// are allowed ("AllowRemote"), announces the service over DNS-SD as "_lgRemote._tcp", keeps
// the connected clients and their login, dispatches their commands and sends them the
// camera's state.
//
// What a desktop shell needs of it is small and sits here:
//  - SetMobilePassword: stores the companion password (hashed) in "mpw";
//  - remoteStatus / allConnectedDevices with setStatusObserver: the connection status;
//  - the user defaults below.
// Nothing listens while remote connections are refused. Everything runs on the main loop.

#include "app/mobile/LiveVideoController.h"
#include "app/mobile/MobileClient.h"
#include "app/mobile/MobileTileSource.h"
#include "core/metadata/GPSHelper.h"
#include "platform/plist/PropertyList.h"
#include "platform/runloop/RunLoop.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CameraToolController;
class CCameraProxy;
class CCaptureFlow;
class CDnsSdPublisher;
class CPreferences;

class MobileController {
public:
    // User defaults of the server.
    static constexpr const char* kPasswordKey = "mpw";
    static constexpr const char* kMobilePortKey = "MobilePort";
    static constexpr const char* kCameraControlKey = "MobileCameraControl";
    static constexpr const char* kImageRatingKey = "MobileImageRating";
    static constexpr const char* kAllowNavigationKey = "MobileAllowNavigation";
    static constexpr const char* kSuppressVersionWarningKey = "SuppressMobileVersionWarning";
    /// Seconds without outgoing traffic before a ping (default 60).
    static constexpr const char* kPingIntervalKey = "MobilePingInterval";
    /// Seconds a new connection has to log in (default 30).
    static constexpr const char* kLoginTimeoutKey = "MobileLoginTimeout";

    static constexpr const char* kServiceType = "_lgRemote._tcp";
    static constexpr size_t kMaxClients = 8;
    static constexpr int32_t kMaxFailedLogins = 5;
    static constexpr int32_t kProtocolVersion = 2;

    using StatusObserver = std::function<void(const std::string& status, const std::string& devices)>;
    using CaptureCall = std::function<void()>;

    explicit MobileController(CRunLoop& loop);
    MobileController(const MobileController&) = delete;
    MobileController& operator=(const MobileController&) = delete;
    ~MobileController();

    /// The camera side; any may be null (no camera core).
    void setupCaptureFlow(CCaptureFlow* flow, CCameraProxy* proxy, CPreferences* preferences,
                          CameraToolController* cameraController);
    /// The tether service's capture, for a companion's capture command.
    void setCaptureCall(CaptureCall capture) { _capture = std::move(capture); }
    /// Starts following "MobilePort"; the socket opens when remote connections are allowed.
    void initClientIF();
    /// Withdraws the announcement and closes the listening socket; clients stay.
    void closeClientIF();
    /// Allows: opens the socket and announces. Refuses: withdraws, sends 14 to every client,
    /// drops them and closes the socket.
    void allowRemoteConnections(bool allow);
    bool remoteAllowed() const { return _allowed; }
    /// The port bound, 0 while nothing listens.
    uint16_t remotePort() const { return _listenerFD >= 0 ? _remotePort : 0; }

    void addConnectionWithFileDescriptor(int fd);
    void closeConnection(MobileClient* client);
    void sendCommandToAll(const PropertyList::Dictionary& command);
    void sendCommandToOthers(const PropertyList::Dictionary& command, MobileClient* client);
    void commandReceived(const PropertyList::Dictionary& command, MobileClient* client);
    void updateRemoteStatus();
    int32_t minClientVersion() const;

    // Camera state.
    void syncMobileCaptureStatus();
    void syncMobileCameraParams();
    void setSyncNextCaptureStatus(bool sync) { _syncNextCaptureStatus = sync; }
    bool syncNextCaptureStatus() const { return _syncNextCaptureStatus; }
    void resetCameraValues();
    /// Applies a client's settings, each checked against the code tables and the camera's
    /// ranges first; gives {"Command" = 7} with the accepted entries.
    PropertyList::Dictionary handleCameraParameter(const PropertyList::Dictionary& command);
    void updateGPSInfo(const PropertyList::Dictionary& command);

    // Live video: this controller is the frame consumer of the live-video controller.
    /// Kept, not owned; null: no live video (the wishes are logged).
    void setLiveVideoController(ILiveVideoController* controller) { _liveVideoController = controller; }
    static constexpr uint64_t kLiveVideoQueueLimit = 12000;
    /// Whether a frame should be produced: some wanting client has room.
    bool liveVideoNeeded();
    /// The largest wanted width and height, taken separately, at most the frame's size.
    void maxLiveVideoDimensions(double& width, double& height) const;
    /// One encoded frame: to every wanting client that has room.
    void jpegReady(const std::vector<uint8_t>& jpeg, double width, double height, const sLiveVideoFrameInfo& info);
    void liveVideoEnded();
    bool activeLiveVideoClients() const;
    void checkLiveVideoState();
    void handleLiveVideoCommand(const PropertyList::Dictionary& command, MobileClient* client);

    // Content, ratings and tiles.
    /// The folder content: the fixed root "Lightroom" with no entries (there is no folder
    /// browser); the same for every path.
    PropertyList::Dictionary contentCmdForPath(const std::string& path, bool serverOrigin) const;
    /// Sends the content to the client (every client for null) unless noClientLocationSync.
    void syncClientLocation(MobileClient* client);
    bool noClientLocationSync = false;
    /// Kept, not owned; null: tile requests are logged and not answered.
    void setTileSource(IMobileTileSource* source) { _tileSource = source; }
    /// The ICC profile of the working colour space that tiles are rendered in; empty: none
    /// known yet (tiles are sent as they are).
    void setWorkingColorSpace(std::vector<uint8_t> profile) { _workingProfile = std::move(profile); }
    void contentRequest(const PropertyList::Dictionary& command, MobileClient* client);
    void tileRequest(const PropertyList::Dictionary& command, MobileClient* client);
    /// A tile finished processing: to every client when one of them asked for the key.
    void handleProcessedTile(const std::string& key, const std::string& path, const std::vector<uint16_t>& pixels,
                             uint32_t width, uint32_t height, int32_t result);

    // Connection status.
    const std::vector<std::unique_ptr<MobileClient>>& clients() const { return _clients; }
    bool mobileConnected() const { return _mobileConnected; }
    const std::string& remoteStatus() const { return _remoteStatus; }
    const std::string& allConnectedDevices() const { return _allConnectedDevices; }
    /// Called after every change of the status, on the main loop.
    void setStatusObserver(StatusObserver observer) { _statusObserver = std::move(observer); }

    bool allowsNavigation() const;
    /// The user defaults "MobileCameraControl" and "MobileImageRating".
    bool cameraControlAllowed() const;
    bool ratingAllowed() const;
    /// For the DNS-SD layer: the publication failed under the current name.
    void netServiceDidNotPublish(const std::string& description);
    /// The name the service is (to be) announced under: "LR_<host>", "_<n>" after conflicts.
    std::string serviceName() const;
    int32_t nameConflicts() const { return _mobileNameConflicts; }
    bool announced() const;
    /// The GPS fix last applied (for the captures that follow).
    const sGPSFix& lastGPSFix() const { return _lastGPSFix; }

private:
    void login(const PropertyList::Dictionary& command, MobileClient* client);
    MobileClient* clientWithSerial(uint64_t serial) const;
    /// A password kept in the clear is replaced by its hash; the stored text, hashed.
    std::string upgradeStoredPassword();
    void capture(const PropertyList::Dictionary& command);
    void toggleMirrorUp();
    void showClientVersionWarning();
    bool passwordIsSet();
    bool passwordMatches(const std::string& password);
    bool openListener();
    void onAccept();
    void publish();
    void portChanged();
    void updateCameraRangeInfo(PropertyList::Dictionary& message);
    bool cameraConnected() const;
    bool canCapture() const;

    CRunLoop& _loop;
    CCaptureFlow* _captureFlow = nullptr;
    CCameraProxy* _proxy = nullptr;
    CPreferences* _preferences = nullptr;
    CameraToolController* _cameraController = nullptr;
    CaptureCall _capture;
    std::vector<std::unique_ptr<MobileClient>> _clients;
    int _listenerFD = -1;
    CRunLoop::Token _listenWatch = 0;
    uint16_t _remotePort = 0;
    bool _allowed = false;
    bool _interfaceStarted = false;
    std::unique_ptr<CDnsSdPublisher> _netService;
    uint64_t _portObserver = 0;
    int32_t _mobileNameConflicts = 0;
    bool _mobileConnected = false;
    std::string _remoteStatus, _allConnectedDevices;
    StatusObserver _statusObserver;
    bool _syncNextCaptureStatus = false;
    bool _didWarnAboutClientVersion = false;
    // Camera values last sent.
    int32_t _mobileAperture = 0, _mobileShutter = 0, _mobileISO = 0, _mobileExposureMode = -1,
            _mobileLightMeterMode = -1, _mobileFocusMode = -1, _mobileEVCorr = -1, _mobileLMMask = 0,
            _mobileFocusMask = 0, _mobileBatteryLevel = 0, _mobileEVAdjustSteps = 0, _mobileExposureSteps = 0;
    bool _mobileMirrorUp = false;
    ILiveVideoController* _liveVideoController = nullptr;
    IMobileTileSource* _tileSource = nullptr;
    std::vector<uint8_t> _workingProfile;
    bool _hasLiveVideoClients = false;
    uint64_t _liveVideoConsidered = 0, _liveVideoSkipped = 0, _liveVideoFrames = 0;
    sGPSFix _lastGPSFix;
    uint64_t _nextSerial = 1;
    std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

/// Stores the companion password in "mpw" as a salted hash; an empty password removes it
/// (camera control is then open to anyone on the network, and the status says so). False
/// when the hash could not be made (nothing is changed then).
bool SetMobilePassword(const std::string& password);
