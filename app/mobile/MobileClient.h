#pragma once
// MobileClient: one connected companion. It owns the client's connection, keeps what the
// client said of itself at login and its live-video wishes, and lets nothing but login
// replies out before the client passed the password check.

#include "app/mobile/ClientConnection.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class MobileController;

class MobileClient : public ClientConnection::Delegate {
public:
    MobileClient(CRunLoop& loop, int fd, MobileController& controller);
    ~MobileClient() override;

    /// The connection's result; while the password has not passed only command 13 goes out
    /// (anything else logs "Blocked cmd" and gives 0).
    int32_t sendCommand(const PropertyList::Dictionary& command);
    void close();
    void delayedClose();
    uint64_t pendingBytes() const;
    ClientConnection& connection() { return *_connection; }

    // ClientConnection::Delegate.
    void commandReceived(const PropertyList::Dictionary& command) override;
    void closeConnection(ClientConnection& connection) override;

    // Image requests: bit 0 thumbnail, bit 1 image.
    void addImageRequest(int32_t flags, const std::string& path);
    void setImageRequest(int32_t flags, const std::string& path);
    int32_t imageRequestForPath(const std::string& path) const;
    // Tile requests: tile cache key to the request's rectangle text.
    void requestTile(const std::string& key, const std::string& crop) { _tileRequests[key] = crop; }
    const std::string* tileRequestForKey(const std::string& key) const;
    void clearTileRequest(const std::string& key) { _tileRequests.erase(key); }

    bool passwordOK = false;
    bool loginCompleted = false;
    bool followCaptures = false, followBrowse = false, navigateFolders = false, navigationChanged = false;
    std::string deviceName;  // empty: none given
    bool hasDeviceName = false;
    std::string version;
    bool hasVersion = false;
    int32_t screenScale = 1;
    std::string requestedLocation;
    bool wantsLiveVideo = false;
    bool controlsLiveVideo = false;
    double maxLiveVideoWidth = 0, maxLiveVideoHeight = 0;
    /// Wrong passwords sent on this connection.
    int32_t failedLogins = 0;
    /// Names the client in calls queued on the loop (a later client may get the same address).
    uint64_t serial = 0;

private:
    MobileController& _controller;
    std::unique_ptr<ClientConnection> _connection;
    std::map<std::string, int32_t> _imageRequests;
    std::map<std::string, std::string> _tileRequests;
};
