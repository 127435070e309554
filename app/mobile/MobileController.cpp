/*
 * Runs the server from the listening socket to the login of each client. Allowing remote
 * connections opens the socket and publishes the service; accepted sockets become entries in
 * _clients, and their commands come back through commandReceived, where login decides what a
 * client gets. Closing, timing out and broadcasting all work on that same list. Work that runs
 * later on the loop holds a weak reference to _alive and, where it concerns a client, the serial
 * instead of a pointer, because the controller or the client may be gone by then. Settings are
 * read from the user defaults at the moment they are needed, so most changes need no restart.
 */
#include "app/mobile/MobileController.h"

#include "app/mobile/DnsSdPublisher.h"
#include "app/mobile/MobilePassword.h"
#include "app/mobile/MobileProtocol.h"
#include "camera/control/CameraProxy.h"
#include "core/foundation/AlertPresenter.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/VersionNumber.h"
#include "platform/plist/UserDefaults.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Mobile;

namespace {

std::shared_ptr<CUserDefaults> Defaults()
{
    return CUserDefaults::ForDomain(CUserDefaults::kApplicationDomain);
}

// Accepts the number in whatever form it was stored: integer, real or boolean. A missing value or
// another kind gives the fallback.
int64_t IntDefault(const char* key, int64_t fallback)
{
    std::shared_ptr<CUserDefaults> defaults = Defaults();
    std::optional<PropertyList::Value> value = defaults ? defaults->CopyValue(key) : std::nullopt;
    if (!value)
        return fallback;
    switch (value->GetKind()) {
    case PropertyList::Kind::Integer:
        return value->AsInteger();
    case PropertyList::Kind::Real:
        // The clamp keeps the cast inside the range of int64_t, where a larger real would be
        // undefined. Fractions are cut, so 2.7 gives 2; NaN and infinity give the fallback.
        return std::isfinite(value->AsReal()) ? int64_t(std::clamp(value->AsReal(), -9e18, 9e18)) : fallback;
    case PropertyList::Kind::Boolean:
        return value->AsBoolean() ? 1 : 0;
    default:
        return fallback;
    }
}

bool BoolDefault(const char* key)
{
    return IntDefault(key, 0) != 0;
}

std::string StringDefault(const char* key)
{
    std::shared_ptr<CUserDefaults> defaults = Defaults();
    std::optional<PropertyList::Value> value = defaults ? defaults->CopyValue(key) : std::nullopt;
    return value && value->GetKind() == PropertyList::Kind::String ? value->AsString() : std::string();
}

uint32_t SecondsDefaultMs(const char* key, int64_t fallbackSeconds)
{
    const int64_t seconds = IntDefault(key, fallbackSeconds);
    // Zero and negative settings count as not set. The upper bound is a day, so 100000 seconds
    // becomes 86400, which is 86400000 ms and fits in 32 bits.
    return uint32_t(std::clamp<int64_t>(seconds <= 0 ? fallbackSeconds : seconds, 1, 24 * 3600) * 1000);
}

std::string HostName()
{
    char name[256] = {};
    // The buffer starts as zeros and its last byte is held back, so the name is terminated even if
    // it was cut.
    if (gethostname(name, sizeof name - 1) != 0)
        return "localhost";
    return name;
}

}  // namespace

// Affects later logins only: a client that has already passed keeps passwordOK.
bool SetMobilePassword(const std::string& password)
{
    std::shared_ptr<CUserDefaults> defaults = Defaults();
    if (!defaults)
        return false;
    if (password.empty()) {
        defaults->RemoveValue(MobileController::kPasswordKey);
        DebugLog("MobileController: no mobile password: camera control is open to every device on the network");
    } else {
        std::optional<std::string> hashed = MobilePassword::Hash(password);
        if (!hashed) {
            DebugLog("Error! SetMobilePassword() the password could not be hashed; it is not changed");
            return false;
        }
        defaults->SetValue(MobileController::kPasswordKey, PropertyList::Value::String(*hashed));
    }
    defaults->Synchronize();
    return true;
}

MobileController::MobileController(CRunLoop& loop) : _loop(loop)
{
    _clients.reserve(10);
    resetCameraValues();
}

MobileController::~MobileController()
{
    // The observer goes first so that no port change arrives while the rest is taken down. The
    // watch is removed before its descriptor is closed, since the number could be reused at once.
    if (_portObserver != 0) {
        if (std::shared_ptr<CUserDefaults> defaults = Defaults())
            defaults->RemoveObserver(_portObserver);
    }
    _netService.reset();
    _clients.clear();
    if (_listenWatch != 0)
        _loop.RemoveWatch(_listenWatch);
    if (_listenerFD >= 0)
        ::close(_listenerFD);
}

// May be called again to swap the camera side. The port observer is added only the first time, as
// a second one would reopen the socket twice for each change. The pointers are kept, not owned.
void MobileController::setupCaptureFlow(CCaptureFlow* flow, CCameraProxy* proxy, CPreferences* preferences,
                                        CameraToolController* cameraController)
{
    _captureFlow = flow;
    _proxy = proxy;
    _preferences = preferences;
    _cameraController = cameraController;
    if (_portObserver == 0) {
        if (std::shared_ptr<CUserDefaults> defaults = Defaults()) {
            std::weak_ptr<int> alive = _alive;
            _portObserver = defaults->AddObserver(kMobilePortKey, [this, alive](const std::string&) {
                if (!alive.expired())
                    portChanged();
            });
        }
    }
}

// --- the listener ---------------------------------------------------------------------

void MobileController::initClientIF()
{
    _interfaceStarted = true;
    // The socket is opened only while remote connections are allowed: a refusing server
    // keeps no port open.
    if (_allowed && _listenerFD < 0)
        openListener();
}

bool MobileController::openListener()
{
    if (_listenerFD >= 0)
        return true;
    // Only the low 16 bits of the setting count: 50001 stays as it is, and 65537 becomes 1.
    uint32_t port = uint32_t(IntDefault(kMobilePortKey, 50001)) & 0xFFFF;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        DebugLog("Error! MobileController::openListener() socket: %s", std::strerror(errno));
        return false;
    }
    for (;;) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(uint16_t(port));
        // Stored on each try, so after the loop it holds the port that was really bound and
        // publish() announces that one. With 50001 taken and 50002 free it is 50002.
        _remotePort = uint16_t(port);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            break;
        // The search only goes upwards and gives up after 65535; the descriptor must be closed
        // here because _listenerFD does not hold it yet.
        if (port >= 65535) {
            DebugLog("Error! MobileController::openListener() no free port from %lld up",
                     static_cast<long long>(IntDefault(kMobilePortKey, 50001) & 0xFFFF));
            ::close(fd);
            return false;
        }
        ++port;
    }
    if (::listen(fd, 1) != 0)
        DebugLog("Listen returned error %d", errno);
    _listenerFD = fd;
    std::weak_ptr<int> alive = _alive;
    _listenWatch = _loop.AddWatch(fd, CRunLoop::kReadable, [this, alive](int, unsigned) {
        if (!alive.expired())
            onAccept();
    });
    DebugLog("MobileController: listening on port %u", unsigned(_remotePort));
    return true;
}

void MobileController::onAccept()
{
    // Takes every waiting connection in one wake-up. The listening socket is non-blocking, so
    // accept4 fails once the queue is empty and that ends the loop.
    for (;;) {
        const int fd = ::accept4(_listenerFD, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        addConnectionWithFileDescriptor(fd);
    }
}

// Leaves _allowed and the clients alone, which lets portChanged use it to move to another port
// without dropping anyone.
void MobileController::closeClientIF()
{
    _netService.reset();
    if (_listenerFD < 0)
        return;
    if (_listenWatch != 0)
        _loop.RemoveWatch(_listenWatch);
    _listenWatch = 0;
    ::shutdown(_listenerFD, SHUT_RDWR);
    ::close(_listenerFD);
    _listenerFD = -1;
}

void MobileController::portChanged()
{
    // The observer may already be active before initClientIF; until then a new port is simply read
    // when the socket opens.
    if (!_interfaceStarted)
        return;
    const bool wasAnnounced = _allowed;
    closeClientIF();
    // The socket and the publisher are both gone at this point, so this call opens the new port
    // and announces it.
    if (wasAnnounced)
        allowRemoteConnections(true);
}

// Both directions can be repeated. Allowing twice keeps the open socket and the existing
// announcement.
void MobileController::allowRemoteConnections(bool allow)
{
    DebugLog("allowRemote %d", allow ? 1 : 0);
    if (!allow) {
        // Cleared first, so a connection accepted from here on is refused and a failed publication
        // is not retried.
        _allowed = false;
        _netService.reset();
        // Must come before the list is emptied. Clients that have not passed the password do not
        // get it, as their sendCommand holds it back.
        sendCommandToAll(Command(kCmdClose));
        _clients.clear();
        closeClientIF();
        updateRemoteStatus();
        checkLiveVideoState();
        return;
    }
    _allowed = true;
    upgradeStoredPassword();
    if (_listenerFD < 0 && !openListener()) {
        // Without a socket the server counts as refusing, so remoteAllowed() does not claim
        // otherwise.
        _allowed = false;
        GetAlertPresenter()->Alert("Unable to allocate network socket");
        return;
    }
    if (!passwordIsSet())
        DebugLog("MobileController: no mobile password: camera control is open to every device on the network");
    updateRemoteStatus();
    if (_netService)
        return;
    publish();
}

std::string MobileController::serviceName() const
{
    std::string host = HostName();
    // The ending is dropped before the prefix is added: "studio.local" gives "LR_studio", and
    // after two conflicts "LR_studio_2".
    if (host.size() >= 6 && host.compare(host.size() - 6, 6, ".local") == 0)
        host.resize(host.size() - 6);
    std::string name = "LR_" + host;
    if (_mobileNameConflicts > 0)
        name += "_" + std::to_string(_mobileNameConflicts);
    return name;
}

bool MobileController::announced() const
{
    return _netService != nullptr;
}

void MobileController::publish()
{
    std::weak_ptr<int> alive = _alive;
    _netService = CDnsSdPublisher::Create(_loop, serviceName(), kServiceType, _remotePort,
                                          [this, alive](const std::string& description) {
                                              if (!alive.expired())
                                                  netServiceDidNotPublish(description);
                                          });
}

// Retries under a new name. The counter changes serviceName(), so the plain name is followed by
// "_1" to "_5"; the sixth failure finds 5 in before, shows the alert and stops.
void MobileController::netServiceDidNotPublish(const std::string& description)
{
    const int32_t before = _mobileNameConflicts++;
    DebugLog("MobileController: service \"%s\" not published: %s", serviceName().c_str(), description.c_str());
    // The publisher is released later: this runs inside its own callback.
    std::shared_ptr<CDnsSdPublisher> failed(std::move(_netService));
    // The empty call does nothing but hold the last reference until the loop has run it. The move
    // has already left _netService null, so publish() can fill it again.
    _loop.Post([failed] {});
    if (before > 4) {
        GetAlertPresenter()->AlertWithButtons("Netservice not published", description, "OK", "", "");
        return;
    }
    if (_allowed)
        publish();
}

// --- clients --------------------------------------------------------------------------

void MobileController::addConnectionWithFileDescriptor(int fd)
{
    // This method owns the descriptor from the start: it closes it on both refusals and otherwise
    // hands it to the client.
    if (!_allowed) {
        ::close(fd);
        return;
    }
    if (_clients.size() >= kMaxClients) {
        DebugLog("MobileController: %zu clients connected; a new connection is refused", _clients.size());
        ::close(fd);
        return;
    }
    auto client = std::make_unique<MobileClient>(_loop, fd, *this);
    // With no password set the client has passed already, but it must still send a login to
    // complete it and stop the timeout below.
    client->passwordOK = !passwordIsSet();
    client->connection().setPingIntervalMs(SecondsDefaultMs(kPingIntervalKey, 60));
    // The smaller limit on received data holds until login() accepts the password and raises it.
    client->connection().setMaxReceivedBody(client->passwordOK ? kMaxReceivedBody : kMaxBodyBeforeLogin);
    // Taken before the move below, which leaves client empty.
    const uint64_t serial = client->serial = _nextSerial++;
    _clients.push_back(std::move(client));
    resetCameraValues();
    // A connection that never logs in does not keep its place.
    std::weak_ptr<int> alive = _alive;
    _loop.AddTimer(SecondsDefaultMs(kLoginTimeoutKey, 30), false, [this, alive, serial] {
        if (alive.expired())
            return;
        MobileClient* c = clientWithSerial(serial);
        // Nothing is found if the client left in the meantime, and a client that has logged in is
        // left alone.
        if (c != nullptr && !c->loginCompleted) {
            DebugLog("MobileController: no login in time; closing the connection");
            c->delayedClose();
        }
    });
}

void MobileController::closeConnection(MobileClient* client)
{
    DebugLog("Close connection mbc");
    auto it = std::find_if(_clients.begin(), _clients.end(),
                           [client](const std::unique_ptr<MobileClient>& c) { return c.get() == client; });
    // A client that is no longer in the list is ignored, so a second close does no harm. After the
    // erase the caller's pointer is invalid.
    if (it == _clients.end())
        return;
    (*it)->close();
    _clients.erase(it);
    updateRemoteStatus();
    checkLiveVideoState();
}

void MobileController::sendCommandToAll(const PropertyList::Dictionary& command)
{
    sendCommandToOthers(command, nullptr);
}

void MobileController::sendCommandToOthers(const PropertyList::Dictionary& command, MobileClient* client)
{
    for (const std::unique_ptr<MobileClient>& c : _clients) {
        if (c.get() != client)
            c->sendCommand(command);
    }
}

// Builds the texts anew from the list. With an unnamed client first and "Tab" second, the status
// is "Tab connected and 1 other devices" and the device list is "New device" and "Tab" on two
// lines.
void MobileController::updateRemoteStatus()
{
    std::string status, devices;
    if (!_clients.empty()) {
        std::string headline;
        for (const std::unique_ptr<MobileClient>& c : _clients) {
            const std::string name = c->hasDeviceName ? c->deviceName : "New device";
            if (!devices.empty())
                devices += "\n";
            devices += name;
            if (headline.empty() && c->hasDeviceName)
                headline = c->deviceName;
        }
        if (headline.empty())
            headline = "New device";
        status = headline + " connected";
        if (_clients.size() > 1)
            status += " and " + std::to_string(_clients.size() - 1) + " other devices";
    }
    if (_allowed && !passwordIsSet())
        status += std::string(status.empty() ? "" : "; ") + "no mobile password: camera control is open";
    if (status != _remoteStatus)
        DebugLog("MobileController: status \"%s\"", status.c_str());
    _remoteStatus = status;
    _allConnectedDevices = devices;
    _mobileConnected = !_clients.empty();
    // Called last, so an observer that reads the controller sees the new values. It runs on each
    // update, even when the text is the same; only the log line waits for a change.
    if (_statusObserver)
        _statusObserver(_remoteStatus, _allConnectedDevices);
}

int32_t MobileController::minClientVersion() const
{
    // Returned as it is when no client is connected, so a test for a minimum version then passes.
    int32_t lowest = 999999999;
    for (const std::unique_ptr<MobileClient>& c : _clients)
        lowest = std::min(lowest, VersionStringToNumber(c->version));
    return lowest;
}

bool MobileController::cameraControlAllowed() const
{
    return BoolDefault(kCameraControlKey);
}

bool MobileController::ratingAllowed() const
{
    return BoolDefault(kImageRatingKey);
}

bool MobileController::allowsNavigation() const
{
    return BoolDefault(kAllowNavigationKey);
}

// --- login and dispatch ------------------------------------------------------------------

bool MobileController::passwordIsSet()
{
    return !StringDefault(kPasswordKey).empty();
}

// Null means the client has gone since the call was queued.
MobileClient* MobileController::clientWithSerial(uint64_t serial) const
{
    for (const std::unique_ptr<MobileClient>& c : _clients) {
        if (c->serial == serial)
            return c.get();
    }
    return nullptr;
}

// Returns an empty string both when no password is stored and when hashing fails; in the second
// case the stored text is left as it was.
std::string MobileController::upgradeStoredPassword()
{
    const std::string stored = StringDefault(kPasswordKey);
    if (stored.empty() || MobilePassword::IsHashed(stored))
        return stored;
    // A password kept in the clear by an older program: hashed and replaced now.
    std::optional<std::string> hashed = MobilePassword::Hash(stored);
    if (!hashed) {
        DebugLog("Error! MobileController::upgradeStoredPassword() the stored password could not be hashed");
        return std::string();
    }
    if (std::shared_ptr<CUserDefaults> defaults = Defaults()) {
        defaults->SetValue(kPasswordKey, PropertyList::Value::String(*hashed));
        defaults->Synchronize();
    }
    return *hashed;
}

bool MobileController::passwordMatches(const std::string& password)
{
    // Tested on its own because an empty result from the upgrade would not tell "no password" from
    // "hashing failed". The first lets everyone in, the second lets no one in.
    if (StringDefault(kPasswordKey).empty())
        return true;
    const std::string stored = upgradeStoredPassword();
    return !stored.empty() && MobilePassword::Verify(password, stored);
}

void MobileController::commandReceived(const PropertyList::Dictionary& command, MobileClient* client)
{
    // Read for each command, so switching camera control off takes effect with the next one.
    const bool control = BoolDefault(kCameraControlKey);
    switch (IntOf(command, kCommand)) {
    case kCmdCapture:
        if (control)
            capture(command);
        break;
    case kCmdContent:
        contentRequest(command, client);
        break;
    case kCmdCameraParams:
        if (control) {
            const PropertyList::Dictionary accepted = handleCameraParameter(command);
            // The result always carries its "Command" entry, so more than one entry means that at
            // least one setting was accepted. The sender is left out.
            if (accepted.size() > 1)
                sendCommandToOthers(accepted, client);
        }
        break;
    case kCmdMirrorUp:
        if (control)
            toggleMirrorUp();
        break;
    case kCmdLogin:
        login(command, client);
        break;
    case kCmdClose: {
        std::weak_ptr<int> alive = _alive;
        const uint64_t serial = client->serial;
        // Closing at once would destroy the client while its own commandReceived is still running,
        // so the timer does it after the return.
        _loop.AddTimer(ClientConnection::kDelayedCloseMs, false, [this, alive, serial] {
            if (alive.expired())
                return;
            if (MobileClient* c = clientWithSerial(serial))
                closeConnection(c);
        });
        break;
    }
    case kCmdGPS:
        updateGPSInfo(command);
        break;
    case kCmdLiveVideo:
        handleLiveVideoCommand(command, client);
        break;
    case kCmdAutofocus:
        if (control && _proxy != nullptr)
            _proxy->AdjustFocus(0);
        break;
    default:
        break;
    }
}

// Can run several times for one client. The first accepted login sends the reply, the camera state
// and the content; a later one sends the content again only if the navigation choice changed.
void MobileController::login(const PropertyList::Dictionary& command, MobileClient* client)
{
    if (!client->passwordOK) {
        std::optional<std::string> pw = StringOf(command, kPW);
        // A missing password is tried as an empty one and counts as a failure when it does not
        // match.
        if (passwordMatches(pw.value_or(std::string()))) {
            client->passwordOK = true;
            client->connection().setMaxReceivedBody(kMaxReceivedBody);
        } else if (++client->failedLogins >= kMaxFailedLogins) {
            // The fifth wrong password ends here without a reply. The first four go on below and
            // get the login reply, but no camera state or content.
            DebugLog("MobileController: %d wrong passwords; closing the connection", client->failedLogins);
            client->delayedClose();
            return;
        }
    }
    if (!client->loginCompleted) {
        PropertyList::Dictionary reply = Command(kCmdLogin);
        reply[kVersion] = PropertyList::Value::Integer(kProtocolVersion);
        reply[kAllowCameraControl] = PropertyList::Value::Boolean(BoolDefault(kCameraControlKey));
        reply[kAllowRating] = PropertyList::Value::Boolean(BoolDefault(kImageRatingKey));
        reply[kAllowNavigation] = PropertyList::Value::Boolean(BoolDefault(kAllowNavigationKey));
        reply[kPW] = PropertyList::Value::String("");
        client->sendCommand(reply);
        if (client->passwordOK) {
            // Set before the sync calls below so that they find it raised.
            _syncNextCaptureStatus = true;
            if (cameraConnected())
                syncMobileCameraParams();
            else
                syncMobileCaptureStatus();
            client->sendCommand(contentCmdForPath("", true));
        }
        updateRemoteStatus();
    }
    // loginCompleted must still hold its old value here, which is how the first accepted login is
    // recognised; it is updated only after this block.
    if (client->passwordOK && (client->navigationChanged || !client->loginCompleted)) {
        client->requestedLocation.clear();
        syncClientLocation(client);
        client->navigationChanged = false;
    }
    // Once true it stays true, and the login timeout then leaves the client alone.
    client->loginCompleted = client->loginCompleted || client->passwordOK;
    if (client->loginCompleted) {
        _syncNextCaptureStatus = true;
        if (!_didWarnAboutClientVersion && (!client->hasVersion || client->version == "1.0"))
            showClientVersionWarning();
        if (Has(command, kLongitude))
            updateGPSInfo(command);
    }
}

void MobileController::showClientVersionWarning()
{
    // Returns without setting _didWarnAboutClientVersion, so the default is looked up again at the
    // next login of an old client.
    if (BoolDefault(kSuppressVersionWarningKey))
        return;
    const bool suppress = GetAlertPresenter()->AlertWithSuppression(
        "A Lumigrade Mobile upgrade is available",
        "A newer version of Lumigrade Mobile is available on the App Store as a free upgrade. You should upgrade in "
        "order to get access to all features supported by this version of Lumigrade");
    if (suppress) {
        if (std::shared_ptr<CUserDefaults> defaults = Defaults())
            defaults->SetValue(kSuppressVersionWarningKey, PropertyList::Value::Boolean(true));
    }
    // Limits the alert to one for the life of the controller, whichever client causes it; the
    // stored default above silences it for later runs too.
    _didWarnAboutClientVersion = true;
}
