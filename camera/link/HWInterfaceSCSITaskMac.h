#pragma once
// The camera link's real transport: camera backs found by the SCSI backend (platform/scsi),
// kept in one process-wide table, opened with exclusive access and driven one command at a
// time, synchronously or started and polled.

#include "camera/link/HWInterface.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CLinkDeviceListener;
class CScsiBackend;
class CScsiDevice;

/// Counters of every transport in the process.
struct sLinkCommandStatistics {
    uint32_t retries = 0;
    uint32_t failed = 0;
    uint32_t firstAttempt = 0;
    uint32_t afterRetry = 0;
    uint64_t lastSuccessStart = 0;
};

class CHWInterfaceSCSITaskMac : public CHWInterface {
public:
    /// The first construction in the process sets up the device table and finds the devices
    /// present (the adapter hears of them during the call).
    CHWInterfaceSCSITaskMac();
    ~CHWInterfaceSCSITaskMac() override;

    int16_t SendCommand(const uint8_t* cdb, uint32_t length, uint8_t* buffer, bool async) override;
    bool IsCommandDone() override;
    void SetDeviceDisappeared(bool disappeared) override;
    bool IsDeviceDisappeared() override { return disappeared_; }
    bool ScanNextDevice() override;
    uint32_t GetMaxTransferSize() override;
    bool OpenDevice() override;
    bool CloseDevice() override;
    bool ServiceTerminated(const std::string& node) override;
    void RefreshDeviceInfo() override;

    /// The 18 bytes of fixed-format sense data of the last command.
    const std::array<uint8_t, 18>& GetSenseData() const { return sense_; }

    // Process-wide set-up. The backend and time source are set before the first transport is
    // built (tests install a simulated back and a simulated clock); without one the Linux
    // backend and the monotonic clock are used.
    static void SetScsiBackend(std::unique_ptr<CScsiBackend> backend);
    static void SetTimeSource(std::function<uint64_t()> clock, std::function<void(uint32_t)> sleep);
    static void SetClassicInterface(CLinkDeviceListener* adapter);
    static CLinkDeviceListener* GetClassicInterface();
    /// Matches the backend's devices against the table: arrivals are added and announced,
    /// devices that are gone are announced and erased. The backend's change handler runs it.
    static void ScanDevices();
    /// Drops the table, the backend and the counters (tests between cases; the program keeps
    /// them for its life).
    static void ResetProcessState();
    static sLinkCommandStatistics GetStatistics();
    /// Whether the device id has an entry in the table.
    static bool HasDevice(CDeviceID id);

private:
    void AfterCommand();
    void FinishAsync(int32_t pollResult);

    std::array<uint8_t, 18> sense_{};
    uint32_t maxTransfer_ = 2048000;
    uint64_t lastCommandTime_ = 0;
    bool busy_ = false;
    bool disappeared_ = false;
    bool asyncPending_ = false;
    std::shared_ptr<CScsiDevice> device_;  // the open device of the table entry
};
