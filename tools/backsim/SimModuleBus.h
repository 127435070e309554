#pragma once
// The camera body's internal module bus behind the back's relay: the body module (0x84)
// with its wake-up announcement (0xE5), module tests (0xB1), memory (0xC0) in two spaces,
// module list (0x80), flash (start 0x7A, 16-byte writes, end marker) and bulk downloads
// with scripted statuses, and the serial-number module (0x28). It answers as the modules
// do, in normal, service or boot mode or not at all, with faults on demand: silence, a
// wrong test number, a busy transmitter.

#include "camera/link/FirmwareDownload.h"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace backsim {

class CSimModuleBus : public CVNFQubrix {
public:
    enum class eMode { kNormal, kService, kBoot, kAbsent };

    /// The unlock value, end marker and end acknowledgement the body's firmware expects.
    CSimModuleBus(std::array<uint8_t, 3> unlock, std::array<uint8_t, 2> endMarker, uint8_t endAcknowledgement);

    void SetMode(eMode mode) { mode_ = mode; }
    eMode Mode() const { return mode_; }
    /// The three result bytes of a module test.
    void SetTestResult(uint8_t test, std::array<uint8_t, 3> result) { testResults_[test] = result; }
    /// Memory of a module in a space (0 to 3).
    std::map<uint32_t, uint8_t>& Memory(uint8_t module, uint8_t space) { return memory_[module][space]; }
    void SetModuleList(std::array<uint8_t, 9> list) { moduleList_ = list; }
    /// The next n messages get no answer.
    void SetSilent(int n) { silent_ = n; }
    /// The next n test replies echo another test number.
    void SetWrongTest(int n) { wrongTest_ = n; }
    /// The next n sends find the transmitter busy (5).
    void SetTransmitBusy(int n) { transmitBusy_ = n; }
    /// Answers every flash write with this byte instead of 0 (0: the normal answer).
    void SetFlashAnswer(uint8_t value) { flashAnswer_ = value; }
    void SetBulk(bool supported, std::vector<int> statuses)
    {
        bulk_ = supported;
        bulkStatuses_ = std::move(statuses);
    }

    const std::map<uint32_t, uint8_t>& Flash() const { return flash_; }
    bool FlashEnded() const { return flashEnded_; }
    const std::vector<std::vector<uint8_t>>& Sent() const { return sent_; }
    const std::vector<uint8_t>& BulkImage() const { return bulkImage_; }
    bool WakeUp() const { return wakeUp_; }
    int Reboots() const { return reboots_; }

    int Connect() override { connected_ = true; return 0; }
    int Disconnect() override { connected_ = false; return 0; }
    bool IsConnected() const override { return connected_; }
    int SendMessage(const uint8_t* message) override;
    int WaitTransmitDone() override { return mode_ == eMode::kAbsent ? 17 : 0; }
    int ReceiveMessage(uint8_t* buffer) override;
    int SetWakeUp(bool on) override;
    bool SupportsBulkDownload() override { return bulk_; }
    int BulkDownload(const uint8_t* image, uint32_t size) override;
    int GetBulkStatus(int& status, int& progress) override;
    uint8_t GetOwnAddress() override { return 0x50; }
    int Reboot() override { ++reboots_; return 0; }

private:
    void Answer(std::vector<uint8_t> message) { inbox_.push_back(std::move(message)); }
    void Body(const std::vector<uint8_t>& message);
    void MemoryRequest(const std::vector<uint8_t>& message);

    std::array<uint8_t, 3> unlock_;
    std::array<uint8_t, 2> endMarker_;
    uint8_t endAcknowledgement_;
    eMode mode_ = eMode::kNormal;
    bool connected_ = false;
    bool wakeUp_ = false;
    bool flashOpen_ = false;
    bool flashEnded_ = false;
    uint8_t flashAnswer_ = 0;
    int silent_ = 0;
    int wrongTest_ = 0;
    int transmitBusy_ = 0;
    int reboots_ = 0;
    bool bulk_ = false;
    std::vector<int> bulkStatuses_;
    size_t bulkPolls_ = 0;
    std::vector<uint8_t> bulkImage_;
    std::map<uint8_t, std::array<uint8_t, 3>> testResults_;
    std::map<uint8_t, std::map<uint8_t, std::map<uint32_t, uint8_t>>> memory_;
    std::array<uint8_t, 9> moduleList_ = {};
    std::map<uint32_t, uint8_t> flash_;
    std::deque<std::vector<uint8_t>> inbox_;
    std::vector<std::vector<uint8_t>> sent_;
};

}  // namespace backsim
