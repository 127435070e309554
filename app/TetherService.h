#pragma once
// CTetherService: what the application delegate calls for the host's requests. Each
// request method receives the request's message id and its parameter element, which stays
// the caller's and lives only for the call. Replies and notifications go out through
// SendRoduduMessage.

#include <cstdint>
#include <memory>

class AgLuaTE;

class CTetherService {
public:
    virtual ~CTetherService();

    virtual void listDevicesWithMessageId(int32_t messageId, const AgLuaTE* messageData) = 0;
    virtual void getDeviceInfoWithMessageId(int32_t messageId, const AgLuaTE* messageData) = 0;
    virtual void connectDeviceWithMessageId(int32_t messageId, const AgLuaTE* messageData) = 0;
    virtual void disconnectDeviceWithMessageId(int32_t messageId, const AgLuaTE* messageData) = 0;
    virtual void doCaptureWithMessageId(int32_t messageId, const AgLuaTE* messageData) = 0;
    virtual void downloadThumbnailWithMessageId(int32_t messageId, const AgLuaTE* messageData) = 0;
    virtual void getCaptureInfoWithMessageId(int32_t messageId, const AgLuaTE* messageData) = 0;
    virtual void startDownloadWithMessageId(int32_t messageId, const AgLuaTE* messageData) = 0;
    virtual void getCameraSettingsWithMessageId(int32_t messageId, const AgLuaTE* messageData) = 0;

    /// Stops downloads still running; called before shutDown when the program ends.
    virtual void cancelAllRemainingDownloads() = 0;
    /// Shuts the camera core down; called once.
    virtual void shutDown() = 0;
};

/// The program's tether service over its own camera core (VNRoduduService), built whole
/// before it is returned, on the program's main loop. Null without a main loop.
std::unique_ptr<CTetherService> CreateTetherService();
