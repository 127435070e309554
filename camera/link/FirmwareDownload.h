#pragma once
// The steps of a firmware package run on the camera's internal module bus: request and
// reply exchanges with one retry, detection of the body module's mode, the package's tests,
// flash and EEPROM downloads (as one bulk image or chunk by chunk), test commands, recovery
// of a body in boot mode and the texts of the download errors.
//
// CVNFQubrix is the module-bus relay the library talks through: messages of [destination,
// source, payload length L, L payload bytes], the bus's wake-up line and the bulk download
// of an image. The relay adds and checks the frame's checksum.

#include "camera/link/FirmwarePackage.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CLinkCamera;
class CProgress;

/// printf-style formatting; a null or empty format gives the empty text.
std::string FormatToString(const char* format, ...) __attribute__((format(printf, 1, 2)));
/// Sleeps ms milliseconds; the camera is not used.
void FirmwareSleep(CLinkCamera* camera, uint32_t ms);

class CVNFQubrix {
public:
    static constexpr uint32_t kMessageBytes = 40;  // the largest message with its header

    virtual ~CVNFQubrix() = default;
    virtual int Connect() = 0;
    virtual int Disconnect() = 0;
    virtual bool IsConnected() const = 0;
    /// Sends [destination, source, L, payload]; 0 or a download error number.
    virtual int SendMessage(const uint8_t* message) = 0;
    virtual int WaitTransmitDone() = 0;
    /// The next received message into a buffer of kMessageBytes; 8 when there is none.
    virtual int ReceiveMessage(uint8_t* buffer) = 0;
    virtual int SetWakeUp(bool on) = 0;
    virtual bool SupportsBulkDownload() = 0;
    virtual int BulkDownload(const uint8_t* image, uint32_t size) = 0;
    virtual int GetBulkStatus(int& status, int& progress) = 0;
    virtual uint8_t GetOwnAddress() = 0;
    virtual int Reboot() = 0;
};

class CVNFLib {
public:
    static constexpr uint8_t kBodyModule = 0x84;
    static constexpr uint8_t kSerialModule = 0x28;
    static constexpr uint32_t kEndMarkerAddress = 0xFFFFFFE4u;
    static constexpr uint32_t kBulkLimitMs = 120000;

    using Clock = std::function<uint32_t()>;
    using Sleep = std::function<void(uint32_t)>;

    /// The relay is owned (null: SelectInterface makes one); the constants are the configured ones (a flash download by chunks
    /// needs the unlock value, the end marker and its acknowledgement).
    CVNFLib(std::unique_ptr<CVNFQubrix> relay, Clock clock, Sleep sleep, CProgress* progress, bool alerts,
            sFirmwareDownloadConstants constants, bool disconnectOnDestroy = false);
    ~CVNFLib();
    CVNFLib(const CVNFLib&) = delete;
    CVNFLib& operator=(const CVNFLib&) = delete;

    /// 4 while a connected relay exists; otherwise a new relay over the camera's relay page
    /// replaces any old one, and 0.
    int SelectInterface(CLinkCamera* camera);
    int Connect();
    int GetPendingError() const { return 0; }
    int RebootCamera();

    // The relay's operations; 2 without a relay.
    int SendMessage(const uint8_t* message);
    int WaitTransmitDone();
    int ReceiveMessage(uint8_t* buffer);
    /// Polls until a message matches destination, source and command (each check left out
    /// when its bit 0, 1 or 2 of ignoreMask is set): 0, 9 after timeoutMs, or the receive
    /// error. A waiting message is taken even with a time-out of 0.
    int WaitReply(uint8_t* buffer, uint32_t timeoutMs, uint8_t destination, uint8_t source, uint8_t command,
                  uint8_t ignoreMask);
    int SetWakeUp(bool on);
    uint8_t GetOwnAddress();

    // Exchanges; 0 or a download error number.
    int ModTestRequest(uint8_t module, uint8_t source, uint8_t test, uint8_t p1, uint8_t p2, uint8_t p3, uint8_t& r1,
                       uint8_t& r2, uint8_t& r3, uint32_t timeoutMs);
    int ModMemoryRequest(uint8_t module, uint8_t source, uint8_t space, uint8_t operation, uint8_t length,
                         uint32_t address, uint8_t* readBuffer, const uint8_t* writeData);
    int ReadModuleList(uint8_t source, uint8_t list[9]);
    int StartFlash(uint8_t module, uint8_t source);
    int WriteFlashChunk(uint8_t module, uint8_t source, uint8_t count, uint32_t address, const uint8_t* data);
    int SendRestartCommand(uint8_t destination);
    /// Wakes the body module and finds its mode: 1 normal, 2 service, 3 boot, 4 no camera.
    bool SendModTestRequest(int& mode);

    // Tests: true when the package may go on along its "true" path.
    bool RunModTest(const CVNFPackage::sTest& test, const char* text);
    bool RunSerialNumberTest(const CVNFPackage::sTest& test, const char* expectedSerial, const char* text);
    bool RunAttachedModuleTest(const CVNFPackage::sTest& test, const char* text);
    bool RunEepromTest(const CVNFPackage::sTest& test, CVNFPackage& package);
    bool RunFlashWriteTest(const CVNFPackage::sTest& test);
    bool AskOperator(const char* text);
    bool ShowMessage(const char* text);
    bool HandleTestFailure(uint8_t action, const char* text);

    // Downloads: true on success.
    bool FlashDownload(const CVNFPackage& package, const CVNFPackage::sDownload& entry);
    bool EepromDownload(const CVNFPackage& package, const CVNFPackage::sDownload& entry);
    bool TestCmd(const CVNFPackage& package, const CVNFPackage::sDownload& entry);
    bool Recover(const CVNFPackage& package, int& mode);

    /// One step of the package descrambler with the configured constants; nothing when they
    /// are not configured.
    std::optional<uint32_t> NextScrambleValue(uint32_t state) const;

    /// The localized text of a download error, else its English text.
    static std::string GetErrorText(int number);
    /// Shows message index of "Q1FirmwareInfo" (when alerts are on) and keeps the index.
    void ReportError(int index, const std::string& suffix = {});
    const std::vector<int>& GetReports() const { return reports_; }

private:
    /// Sends the request and waits for its reply, both once more when the wait fails.
    int Exchange(const std::vector<uint8_t>& message, uint8_t* reply, uint32_t timeoutMs, uint8_t command,
                 uint8_t ignoreMask);
    /// Polls the bulk status: the statuses that continue, the one that ends it, and the
    /// reports of the failing ones.
    bool PollBulk(bool eeprom);
    void SetProgressText(const CVNFPackage::sDownload& entry, const CVNFPackage& package, const char* fallback);
    void SetProgress(double fraction);
    static bool Compare(uint32_t value, uint32_t compareValue, uint8_t comparator, bool& passed);
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    std::unique_ptr<CVNFQubrix> relay_;
    Clock clock_;
    Sleep sleep_;
    CProgress* progress_;
    bool alerts_;
    sFirmwareDownloadConstants constants_;
    bool disconnectOnDestroy_;
    std::vector<int> reports_;
};
