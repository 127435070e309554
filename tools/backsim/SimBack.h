#pragma once
// A simulated camera back on the SCSI link, plugged into the transport's backend seam. It
// decodes the command bytes itself (INQUIRY, MODE SENSE/SELECT(10), the busy query 0xDF,
// READ/WRITE(10) of camera memory by index, control 0xD0 and tether 0xD1), keeps a store of
// mode pages and memory, and injects faults on demand. Every command is kept in a wire log.
// Handlers are registered per opcode and per page, so later behaviour plugs in without
// reshaping the simulator. It runs on a simulated clock that slow commands advance.

#include "platform/scsi/ScsiTask.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace backsim {

/// One command as it reached the back: the CDB bytes as sent and the data direction.
struct sWireRecord {
    std::vector<uint8_t> cdb;
    eScsiDirection direction = eScsiDirection::kNone;
    uint32_t length = 0;
    std::vector<uint8_t> dataOut;  // bytes the host sent
    bool async = false;
};

/// What a handler answers: the task status, sense, the bytes for the host (device-to-host)
/// and how long the command takes on the simulated clock.
struct sReply {
    int16_t status = 0;
    std::vector<uint8_t> sense;
    std::vector<uint8_t> data;
    uint32_t durationMs = 0;
};

/// A fault injected into the next matching commands.
struct sFault {
    enum class eKind { kTaskStatus, kCheckCondition, kBusyStatus, kBusyData, kSlow, kVanish, kIOError };
    eKind kind = eKind::kTaskStatus;
    int opcode = -1;       // -1 any
    int count = 1;         // how many commands it hits
    int16_t status = 5;    // for kTaskStatus
    uint8_t senseKey = 0;  // for kCheckCondition
    uint8_t senseCode = 0;
    uint32_t durationMs = 0;  // for kSlow
};

class CSimRig;

/// One simulated back.
class CSimBack {
public:
    using Handler = std::function<sReply(CSimBack&, const sScsiCommand&, const uint8_t* dataOut)>;
    using PageHandler = std::function<std::optional<std::vector<uint8_t>>(CSimBack&, uint8_t subpage)>;

    CSimBack(CSimRig& rig, sScsiDeviceInfo info);

    const sScsiDeviceInfo& Info() const { return info_; }
    CSimRig& Rig() { return rig_; }

    /// The 96-byte INQUIRY answer: vendor, product, revision text at 32.
    void SetInquiry(const std::string& vendor, const std::string& product, const std::string& revision);
    void SetInquiryBytes(std::vector<uint8_t> bytes) { inquiry_ = std::move(bytes); }
    /// One byte of the INQUIRY answer (link speed at 38, link revision at 43 to 45).
    void SetInquiryByte(size_t at, uint8_t value)
    {
        if (at < inquiry_.size())
            inquiry_[at] = value;
    }
    /// The next n INQUIRY answers report revision "0" (a back that is starting).
    void SetStartingAnswers(int n) { startingAnswers_ = n; }
    /// A page's fields from offset 12 on (the page body after the version byte); the back
    /// builds the header and lengths when it is read.
    void SetPage(uint8_t code, uint8_t version, std::vector<uint8_t> fields);
    /// The page bytes the host last wrote (whole buffer, header included), if any.
    std::optional<std::vector<uint8_t>> WrittenPage(uint8_t code) const;
    /// Replaces the whole MODE SENSE answer of a page (raw bytes, header included).
    void SetPageHandler(uint8_t code, PageHandler handler) { pageHandlers_[code] = std::move(handler); }
    void SetHandler(uint8_t opcode, Handler handler) { handlers_[opcode] = std::move(handler); }
    /// The handler registered for an opcode (empty when none), for handlers that extend it.
    Handler GetHandler(uint8_t opcode) const
    {
        auto it = handlers_.find(opcode);
        return it == handlers_.end() ? Handler{} : it->second;
    }
    /// Busy for the next n busy queries.
    void SetBusyQueries(int n) { busyQueries_ = n; }
    /// Camera memory of an index (READ/WRITE(10) byte 2).
    std::vector<uint8_t>& Memory(uint8_t index) { return memory_[index]; }
    void AddFault(const sFault& fault) { faults_.push_back(fault); }
    int LastControl() const { return lastControl_; }
    std::vector<uint8_t> LastTether() const { return lastTether_; }

    /// Runs one command as the device would (used by the device object).
    sReply Run(const sScsiCommand& command, bool async, int32_t& ioResult);
    /// The answer the back gives without a registered handler (for handlers that add to it).
    sReply DefaultReply(const sScsiCommand& command, const uint8_t* dataOut) { return Default(command, dataOut); }
    /// The stored fields of a page (from offset 12 on); null when it is not stored.
    std::vector<uint8_t>* PageFields(uint8_t code)
    {
        auto it = pages_.find(code);
        return it == pages_.end() ? nullptr : &it->second.fields;
    }

private:
    sReply Default(const sScsiCommand& command, const uint8_t* dataOut);
    sReply ModeSense(const sScsiCommand& command);
    sReply ModeSelect(const sScsiCommand& command, const uint8_t* dataOut);
    sReply Memory(const sScsiCommand& command, const uint8_t* dataOut);

    CSimRig& rig_;
    sScsiDeviceInfo info_;
    std::vector<uint8_t> inquiry_;
    int startingAnswers_ = 0;
    struct sStoredPage {
        uint8_t version = 0;
        std::vector<uint8_t> fields;
    };
    std::map<uint8_t, sStoredPage> pages_;
    std::map<uint8_t, std::vector<uint8_t>> written_;
    std::map<uint8_t, PageHandler> pageHandlers_;
    std::map<uint8_t, Handler> handlers_;
    std::map<uint8_t, std::vector<uint8_t>> memory_;
    std::deque<sFault> faults_;
    int busyQueries_ = 0;
    int lastControl_ = -1;
    std::vector<uint8_t> lastTether_;
};

/// The simulated SCSI backend: a set of backs that come and go, a clock, the wire log.
class CSimRig {
public:
    CSimRig();
    ~CSimRig();

    /// A backend for CHWInterfaceSCSITaskMac::SetScsiBackend that serves this rig; the rig
    /// must outlive it.
    std::unique_ptr<CScsiBackend> MakeBackend();

    /// Adds a back (FireWire unless the info says otherwise), lets setUp give it its
    /// protocols and answers, and reports the change.
    CSimBack& Arrive(sScsiDeviceInfo info, const std::function<void(CSimBack&)>& setUp = {});
    /// Removes it; its open device answers "gone" from then on.
    void Remove(const std::string& node);
    CSimBack* Find(const std::string& node);
    /// Another program holds (or releases) the device exclusively.
    void HoldElsewhere(const std::string& node, bool held);

    uint64_t Now() const { return clock_; }
    /// The largest transfer the devices report (read when a device is opened).
    void SetMaxTransfer(uint32_t bytes) { maxTransfer_ = bytes; }
    uint32_t MaxTransfer() const { return maxTransfer_; }
    void Advance(uint64_t ms) { clock_ += ms; }
    std::function<uint64_t()> ClockFunction() { return [this] { return clock_; }; }
    std::function<void(uint32_t)> SleepFunction() { return [this](uint32_t ms) { clock_ += ms; sleeps_.push_back(ms); }; }
    const std::vector<uint32_t>& Sleeps() const { return sleeps_; }

    std::vector<sWireRecord>& Wire() { return wire_; }
    void ClearWire() { wire_.clear(); }

    // Used by the backend and device objects.
    std::vector<sScsiDeviceInfo> Enumerate();
    int32_t Open(const std::string& node);
    void Close(const std::string& node);
    void SetChangeHandler(std::function<void()> handler) { changed_ = std::move(handler); }
    void Log(sWireRecord record) { wire_.push_back(std::move(record)); }
    bool IsPresent(const std::string& node) { return Find(node) != nullptr; }

private:
    std::vector<std::unique_ptr<CSimBack>> backs_;
    std::vector<std::unique_ptr<CSimBack>> retired_;  // removed backs, kept for handlers still running
    std::map<std::string, int> openers_;
    std::map<std::string, bool> heldElsewhere_;
    std::function<void()> changed_;
    std::vector<sWireRecord> wire_;
    std::vector<uint32_t> sleeps_;
    uint64_t clock_ = 1000;
    uint32_t maxTransfer_ = kScsiLargestTransfer;
};

/// The bytes of a MODE SENSE answer as a camera builds them: 8-byte header (mode data length
/// little-endian), page code, page length, version, fields.
std::vector<uint8_t> BuildPage(uint8_t code, uint8_t version, const std::vector<uint8_t>& fields);

}  // namespace backsim
