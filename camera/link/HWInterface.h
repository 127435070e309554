#pragma once
// The transport of the camera link: SCSI command descriptor blocks to a camera back, one
// device at a time. CHWInterface holds what every transport shares (device id, task status,
// the last command, spacing and the busy-read check); CHWInterfaceSCSITaskMac is the real
// one, over platform/scsi.

#include "camera/link/DeviceID.h"

#include <cstdint>
#include <string>

/// Transport result accepted as success by INQUIRY and mode-page reads.
constexpr uint16_t kLinkResultAcceptedE112 = 0xE112;

class CHWInterface {
public:
    CHWInterface() = default;
    CHWInterface(const CHWInterface&) = delete;
    CHWInterface& operator=(const CHWInterface&) = delete;
    virtual ~CHWInterface() = default;

    /// INQUIRY for length bytes (at most 255) into the buffer; true on success.
    virtual bool Inquiry(uint8_t* buffer, uint32_t length);
    virtual bool SelectDevice(CDeviceID id, bool flag);
    /// Sends the CDB (6 or 10 bytes by its opcode group) with length bytes of data. Returns
    /// 0 or the transport's failure (low 16 bits); SCSI-level failures leave 0 and the task
    /// status set. An asynchronous start returns 1.
    virtual int16_t SendCommand(const uint8_t* cdb, uint32_t length, uint8_t* buffer, bool async) = 0;
    virtual bool IsCommandDone();
    virtual void SetDeviceDisappeared(bool disappeared);
    virtual bool IsDeviceDisappeared();
    virtual bool ScanNextDevice();
    virtual uint32_t GetMaxTransferSize();
    virtual int16_t RepeatLastCommand();
    virtual bool OpenDevice();
    virtual bool CloseDevice();
    /// True (and closed) when the open device is the one that was terminated.
    virtual bool ServiceTerminated(const std::string& /*node*/) { return false; }
    virtual void RefreshDeviceInfo() {}
    virtual bool IsVirtualDevice() { return false; }
    /// Whether the identity names this transport's own device.
    virtual bool IsOwnDevice(const CDeviceID& id) { return id == deviceId_; }
    virtual int SetBus(int16_t bus);
    virtual void SetCommandDone(bool done) { commandDone_ = done; }

    CDeviceID GetDeviceID() const { return deviceId_; }
    void SetDeviceID(CDeviceID id, bool flag);
    int16_t GetTaskStatus() const { return taskStatus_; }
    void SetTaskStatus(int16_t status) { taskStatus_ = status; }
    bool IsOpen() const { return open_; }
    uint64_t GetDeviceGUID() const { return deviceGuid_; }
    uint32_t GetTimeout() const { return timeoutMs_; }
    void SetTimeout(uint32_t milliseconds) { timeoutMs_ = milliseconds; }
    void SetBusyReadCheckDisabled(bool disabled) { busyReadCheckDisabled_ = disabled; }
    bool IsBusyReadCheckDisabled() const { return busyReadCheckDisabled_; }
    void SetMinimumSpacing(uint16_t milliseconds) { minimumSpacing_ = milliseconds; }
    uint16_t GetMinimumSpacing() const { return minimumSpacing_; }
    /// The last CDB as the caller gave it (without the unit bits) and its transfer length.
    const uint8_t* GetLastCommand() const { return lastCdb_; }
    uint32_t GetLastLength() const { return lastLength_; }

    /// Builds a 6-byte (opcodes below 0x20, 0xC0 to 0xDF) or 10-byte CDB and sends it
    /// synchronously with length bytes of data.
    int16_t SendBlockCommand(uint8_t opcode, uint32_t address, uint32_t length, uint8_t* buffer, uint8_t byte1);
    /// A READ(10) whose first four data bytes are 0xFF means the camera was busy: the task
    /// status becomes 8. Uses the last command when opcode is negative or buffer null.
    bool CheckBusyRead(int opcode = -1, const uint8_t* buffer = nullptr);

    /// 6 bytes for opcode groups 0 and 6, else 10.
    static uint8_t CdbLengthOf(uint8_t opcode) { return (opcode >> 5) == 0 || (opcode >> 5) == 6 ? 6 : 10; }

protected:
    void StoreLastCommand(const uint8_t* cdb, uint32_t length, uint8_t* buffer, bool async);

    CDeviceID deviceId_;
    int16_t taskStatus_ = 0;
    int16_t currentBus_ = -1;
    bool commandDone_ = false;
    bool open_ = false;
    uint32_t timeoutMs_ = 10000;
    bool busyReadCheckDisabled_ = true;
    uint8_t lastCdb_[10] = {};
    uint32_t lastLength_ = 0;
    uint8_t* lastBuffer_ = nullptr;
    bool lastAsync_ = false;
    uint64_t deviceGuid_ = 0;
    uint16_t minimumSpacing_ = 0;
};
