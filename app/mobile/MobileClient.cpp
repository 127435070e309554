/*
 * Stands between one client's connection and the controller in both directions. An incoming
 * command passes the password gate in commandReceived, updates the client's own fields and then
 * goes to the controller, which relies on those fields being current. An outgoing command passes a
 * matching gate in sendCommand. The image and tile requests are plain notes kept here for the
 * controller to look up later.
 */
#include "app/mobile/MobileClient.h"

#include "app/mobile/MobileController.h"
#include "app/mobile/MobileProtocol.h"
#include "core/foundation/DebugManager.h"

#include <cmath>

using namespace Mobile;

MobileClient::MobileClient(CRunLoop& loop, int fd, MobileController& controller)
    : _controller(controller), _connection(std::make_unique<ClientConnection>(loop, fd, this))
{
}

MobileClient::~MobileClient()
{
    _connection->close();
}

// The controller's broadcasts loop over the whole client list without looking at passwordOK, so
// this test is what keeps them from a client that has not logged in. The login reply must pass
// because a wrong password is answered too.
int32_t MobileClient::sendCommand(const PropertyList::Dictionary& command)
{
    if (!passwordOK && IntOf(command, kCommand) != kCmdLogin) {
        DebugLog("Blocked cmd");
        return 0;
    }
    return _connection->sendCommand(command);
}

void MobileClient::close()
{
    _connection->close();
}

void MobileClient::delayedClose()
{
    _connection->delayedClose();
}

uint64_t MobileClient::pendingBytes() const
{
    return _connection->pendingBytes();
}

void MobileClient::closeConnection(ClientConnection& connection)
{
    // The controller destroys this object in the call, so nothing may touch a member after it.
    if (&connection == _connection.get())
        _controller.closeConnection(this);
}

void MobileClient::commandReceived(const PropertyList::Dictionary& command)
{
    const int32_t number = IntOf(command, kCommand);
    if (!passwordOK && number != kCmdLogin && number != kCmdClose)
        return;
    if (number == kCmdLocation) {
        std::optional<std::string> path = StringOf(command, kPath);
        if (_controller.allowsNavigation() && path && !path->empty())
            requestedLocation = *path;
    } else if (number == kCmdLogin) {
        if (Has(command, kFollowCaptures))
            followCaptures = BoolOf(command, kFollowCaptures);
        if (Has(command, kFollowBrowse))
            followBrowse = BoolOf(command, kFollowBrowse);
        if (Has(command, kNavigateFolders)) {
            const bool navigate = BoolOf(command, kNavigateFolders);
            if (navigate != navigateFolders) {
                // The flag is raised only on a real change; the controller's login() then sends
                // the content again and lowers it.
                navigateFolders = navigate;
                navigationChanged = true;
            }
        }
        screenScale = Has(command, kScale) ? IntOf(command, kScale) : 1;
        if (std::optional<std::string> name = StringOf(command, kName)) {
            deviceName = *name;
            hasDeviceName = true;
        }
        if (std::optional<std::string> v = StringOf(command, kVersion)) {
            version = *v;
            hasVersion = true;
        }
    } else if (number == kCmdLiveVideo && Has(command, kWidth)) {
        // Sizes a client cannot mean (NaN, infinite, negative) leave the wish as it was.
        std::optional<double> width = FiniteRealOf(command, kWidth), height = FiniteRealOf(command, kHeight);
        // Both sizes are stored or neither is; 0 is accepted.
        if (width && height && *width >= 0 && *height >= 0) {
            maxLiveVideoWidth = *width;
            maxLiveVideoHeight = *height;
        } else {
            DebugLog("MobileClient::commandReceived() live-video size refused");
        }
    }
    _controller.commandReceived(command, this);
}

void MobileClient::addImageRequest(int32_t flags, const std::string& path)
{
    // Flags add up: a request for 1 followed by one for 2 leaves 3, whereas setImageRequest
    // replaces the value.
    _imageRequests[path] |= flags;
}

void MobileClient::setImageRequest(int32_t flags, const std::string& path)
{
    if (flags == 0)
        _imageRequests.erase(path);
    else
        _imageRequests[path] = flags;
}

int32_t MobileClient::imageRequestForPath(const std::string& path) const
{
    auto it = _imageRequests.find(path);
    return it == _imageRequests.end() ? 0 : it->second;
}

// The pointer leads into the map and dies when the key is cleared, so use it before
// clearTileRequest.
const std::string* MobileClient::tileRequestForKey(const std::string& key) const
{
    auto it = _tileRequests.find(key);
    return it == _tileRequests.end() ? nullptr : &it->second;
}
