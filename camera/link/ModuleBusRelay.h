#pragma once
// The module-bus relay of a classic back: every message, the wake-up line and the bulk
// download go through the back's I2C relay mode page (0x2D), read and written through the
// camera device's data operations. Frames on the page carry the message, an XOR checksum and
// an end byte 0xFF; frames received are checked before they are handed on.

#include "camera/link/FirmwareDownload.h"
#include "camera/link/ModePages.h"

#include <functional>

class CLinkCamera;
class CLinkDevice;

class CVNFQubrix2 : public CVNFQubrix {
public:
    using Sleep = std::function<void(uint32_t)>;
    using LogHook = std::function<void(int level, const char* text)>;
    static constexpr uint32_t kTransmitBusyLimitMs = 100;

    /// The camera is not owned; its clock times the waits, the sleep makes them.
    CVNFQubrix2(CProgress* progress, CLinkCamera* camera, LogHook logHook, Sleep sleep);

    int Connect() override;
    int Disconnect() override;
    bool IsConnected() const override { return connected_; }
    int Reboot() override;
    int SendMessage(const uint8_t* message) override;
    int WaitTransmitDone() override;
    int ReceiveMessage(uint8_t* buffer) override;
    int SetWakeUp(bool on) override;
    uint8_t GetOwnAddress() override { return 0x50; }
    bool SupportsBulkDownload() override { return bulkCapable_; }
    int BulkDownload(const uint8_t* image, uint32_t size) override;
    int GetBulkStatus(int& status, int& progress) override;

    int ReadRelayPage();
    int WriteRelayPage();
    bool IsTransmitBusy();
    int SetBodyTypeParameter();
    const CModePageI2Crelay2& GetPage() const { return page_; }

private:
    CLinkDevice* Device() const;
    bool Cancelled() const;
    /// Connected with a camera device: what every message operation needs.
    bool Ready() const { return connected_ && Device() != nullptr; }

    CProgress* progress_;
    CLinkCamera* camera_;
    LogHook logHook_;
    Sleep sleep_;
    CModePageI2Crelay2 page_{true};
    bool connected_ = false;
    bool bulkCapable_ = false;
};
