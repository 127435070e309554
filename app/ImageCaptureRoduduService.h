#pragma once
// ImageCaptureRoduduService: the host's requests served for the cameras the system finds
// (libgphoto2) instead of the program's own camera core. It lists the browsed cameras that
// can take pictures, opens a session on the one the host connects, reports each new image
// with its thumbnail, and downloads a file into a private folder when the host asks.

#include "app/TetherService.h"
#include "platform/gphoto/SystemCameras.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CRunLoop;

class ImageCaptureRoduduService : public CTetherService, public CSystemCameraDelegate {
public:
    /// Starts browsing at once: autodetected cameras and those at namedPorts.
    ImageCaptureRoduduService(CRunLoop& loop, std::vector<std::string> namedPorts);
    ImageCaptureRoduduService(const ImageCaptureRoduduService&) = delete;
    ImageCaptureRoduduService& operator=(const ImageCaptureRoduduService&) = delete;
    ~ImageCaptureRoduduService() override;

    void listDevicesWithMessageId(int32_t messageId, const AgLuaTE* messageData) override;
    void getDeviceInfoWithMessageId(int32_t messageId, const AgLuaTE* messageData) override;
    void connectDeviceWithMessageId(int32_t messageId, const AgLuaTE* messageData) override;
    void disconnectDeviceWithMessageId(int32_t messageId, const AgLuaTE* messageData) override;
    void doCaptureWithMessageId(int32_t messageId, const AgLuaTE* messageData) override;
    void downloadThumbnailWithMessageId(int32_t messageId, const AgLuaTE* messageData) override;
    void getCaptureInfoWithMessageId(int32_t messageId, const AgLuaTE* messageData) override;
    void startDownloadWithMessageId(int32_t messageId, const AgLuaTE* messageData) override;
    void getCameraSettingsWithMessageId(int32_t messageId, const AgLuaTE* messageData) override;
    void cancelAllRemainingDownloads() override;
    void shutDown() override;

    void deviceBrowserDidAddDevice(const sSystemCamera& camera) override;
    void deviceBrowserDidRemoveDevice(const sSystemCamera& camera) override;
    void deviceDidOpenSession(const sSystemCamera& camera, const std::string& error, int64_t timeOffset) override;
    void deviceDidCloseSession(const sSystemCamera& camera, const std::string& error) override;
    void deviceDidEncounterError(const sSystemCamera& camera, const std::string& error) override;
    void cameraDidAddItem(const sSystemCamera& camera, const sSystemCameraItem& item) override;
    void didDownloadFile(const sSystemCameraItem& item, const std::string& error, const std::string& folder,
                         const std::string& savedName, int64_t context) override;

private:
    struct sPendingItem {
        std::string cameraUUID;
        sSystemCameraItem item;
    };

    void addCamera(const sSystemCamera& camera);
    void removeCamera(const sSystemCamera& camera);
    const sSystemCamera* cameraForUUID(const std::string& uuid) const;
    const sPendingItem* pendingItemForMessage(const AgLuaTE* messageData, int32_t& captureId) const;
    void handleThumbnail(const std::vector<uint8_t>& thumbnail, const sSystemCameraItem& item, int32_t captureId);

    std::unique_ptr<CSystemCameraBrowser> mDeviceBrowser;
    std::vector<sSystemCamera> mCameras;
    std::map<int32_t, sPendingItem> mPendingItems;
    std::string mDownloadFolder;  // private (0700), made in the temporary folder; empty if it could not be
    std::optional<std::string> mConnectedCamera;
    int32_t mLastImageId = 0;
    int64_t mCameraConnectTime = 0;  // whole seconds since 1970, the resolution of the cameras' file times
    int64_t mCameraOffset = 0;
};

/// The system-camera service, browsing the ports named in the user default
/// "SystemCameraPorts" (an array of libgphoto2 port paths) besides autodetection.
std::unique_ptr<CTetherService> CreateImageCaptureRoduduService(CRunLoop& loop);

/// The name a download is saved under: the camera's name cut to its last path component;
/// one that then is empty or holds "..", a NUL or a control character is replaced by
/// "capture-<id>" with the item's extension.
std::string SafeDownloadName(const std::string& cameraName, int32_t captureId);
