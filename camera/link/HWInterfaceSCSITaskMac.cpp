/*
 * Sends SCSI commands to camera backs through a platform backend and keeps one table of attached
 * devices for the whole process. ScanDevices fills the table from the backend, a transport finds
 * its device there by id, and OpenDevice puts a shared handle in both the entry and the transport.
 * SendCommand opens on demand; a synchronous command is executed, retried and counted there, while
 * an asynchronous one is only started and has to be polled through IsCommandDone until FinishAsync
 * completes it. One recursive lock guards the shared state and is not held while a command
 * executes.
 */
#include "camera/link/HWInterfaceSCSITaskMac.h"

#include "camera/link/LinkDeviceListener.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/TimeLine.h"
#include "platform/scsi/ScsiTask.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace {

constexpr int32_t kFireWireKind = 9;
constexpr int kTraceSlots = 10;
constexpr size_t kTraceLength = 200;

// The vendor identifications of the camera backs the transport takes on.
constexpr const char* kVendors[] = {"Orvane", "Varnelho", "Zintorep", "KELTRA"};

struct sDeviceEntry {
    std::string node;
    uint64_t guid = 0;
    // Shared with the device_ of each transport that opened it, so erasing the entry does not pull
    // the handle from under them.
    std::shared_ptr<CScsiDevice> device;  // while open
};

// The process-wide state of the transport. One lock guards the table, the counters and the
// trace ring, so transports on different threads never tear them.
struct sProcessState {
    // Recursive because methods call each other while holding it, as ScanNextDevice does with
    // RefreshDeviceInfo.
    std::recursive_mutex mutex;
    bool initialised = false;
    std::unique_ptr<CScsiBackend> backend;
    std::function<uint64_t()> clock;
    std::function<void(uint32_t)> sleep;
    // Not owned; it has to outlive its registration, since scans call through it.
    CLinkDeviceListener* adapter = nullptr;
    std::map<CDeviceID, sDeviceEntry> table;
    sLinkCommandStatistics statistics;
    char trace[kTraceSlots][kTraceLength] = {};
    // Next slot to write, taken modulo kTraceSlots; -1 after the trace was dumped, so that the
    // next command starts again at slot 0.
    int traceIndex = 0;
};

sProcessState& State()
{
    static sProcessState state;
    return state;
}

uint64_t Now()
{
    auto& state = State();
    return state.clock ? state.clock() : GetAbsoluteMilliseconds();
}

void Sleep(uint32_t milliseconds)
{
    auto& state = State();
    if (state.sleep)
        state.sleep(milliseconds);
    else
        SleepMilliseconds(milliseconds);
}

bool IsCameraVendor(const std::string& vendor)
{
    for (const char* name : kVendors)
        if (vendor == name)
            return true;
    return false;
}

// Opcodes whose data travels from the host to the camera.
bool IsHostToDevice(const uint8_t* cdb)
{
    // Decides the direction of the data phase, so a write opcode missing from this list would be
    // run as a read. 0xF0 goes either way, and byte 7 equal to 4 makes it a read.
    switch (cdb[0]) {
    case 0x0A: case 0x24: case 0x2A: case 0x3B: case 0x55:
    case 0xD8: case 0xE0: case 0xE2: case 0xE4: case 0xE9:
        return true;
    case 0xF0:
        return cdb[7] != 4;
    default:
        return false;
    }
}

const char* StatusText(int16_t status)
{
    switch (status) {
    case 1: return "(TaskTimeoutOccurred) ";
    case 2: return "(ProtocolTimeoutOccurred) ";
    case 3: return "(DeviceNotResponding) ";
    case 4: return "(DeviceNotPresent) ";
    case 5: return "(DeliveryFailure) ";
    default: return "";
    }
}

// The smallest index of the kind that no living entry holds, so an index names one device
// for as long as its entry lives.
int32_t FreeIndex(const std::map<CDeviceID, sDeviceEntry>& table, int32_t kind)
{
    // With indices 0 and 2 taken this gives 1; the probe carries no unit, which the scan adds only
    // afterwards.
    int32_t index = 0;
    while (table.count(CDeviceID(kind, index)) != 0)
        ++index;
    return index;
}

void EnsureInitialised()
{
    auto& state = State();
    std::lock_guard lock(state.mutex);
    if (state.initialised)
        return;
    state.initialised = true;
    // A backend set beforehand through SetScsiBackend is kept; only an empty slot gets the Linux
    // one.
    if (!state.backend)
        state.backend = CreateLinuxScsiBackend();
    state.backend->SetChangeHandler([] { CHWInterfaceSCSITaskMac::ScanDevices(); });
}

}  // namespace

CHWInterfaceSCSITaskMac::CHWInterfaceSCSITaskMac()
{
    // The base class leaves the busy check off; here a READ(10) answer that begins with four 0xFF
    // bytes has to turn into task status 8.
    busyReadCheckDisabled_ = false;
    bool first = false;
    {
        std::lock_guard lock(State().mutex);
        // Read before EnsureInitialised sets the flag, so the scan runs for the first transport
        // after a start, a reset or a new backend, and not for each one.
        first = !State().initialised;
    }
    EnsureInitialised();
    if (first)
        ScanDevices();
}

CHWInterfaceSCSITaskMac::~CHWInterfaceSCSITaskMac() = default;

void CHWInterfaceSCSITaskMac::SetScsiBackend(std::unique_ptr<CScsiBackend> backend)
{
    std::lock_guard lock(State().mutex);
    State().backend = std::move(backend);
    // The next transport constructed then installs the change handler on this backend and scans
    // it.
    State().initialised = false;
}

void CHWInterfaceSCSITaskMac::SetTimeSource(std::function<uint64_t()> clock, std::function<void(uint32_t)> sleep)
{
    std::lock_guard lock(State().mutex);
    State().clock = std::move(clock);
    State().sleep = std::move(sleep);
}

void CHWInterfaceSCSITaskMac::SetClassicInterface(CLinkDeviceListener* adapter)
{
    std::lock_guard lock(State().mutex);
    State().adapter = adapter;
}

CLinkDeviceListener* CHWInterfaceSCSITaskMac::GetClassicInterface()
{
    std::lock_guard lock(State().mutex);
    return State().adapter;
}

void CHWInterfaceSCSITaskMac::ResetProcessState()
{
    auto& state = State();
    std::lock_guard lock(state.mutex);
    // The table goes before the backend, so the handles it holds are let go while the backend
    // still exists.
    state.table.clear();
    state.backend.reset();
    state.clock = nullptr;
    state.sleep = nullptr;
    state.adapter = nullptr;
    state.statistics = {};
    std::memset(state.trace, 0, sizeof state.trace);
    state.traceIndex = 0;
    state.initialised = false;
}

sLinkCommandStatistics CHWInterfaceSCSITaskMac::GetStatistics()
{
    std::lock_guard lock(State().mutex);
    return State().statistics;
}

bool CHWInterfaceSCSITaskMac::HasDevice(CDeviceID id)
{
    std::lock_guard lock(State().mutex);
    return State().table.count(id) != 0;
}

void CHWInterfaceSCSITaskMac::ScanDevices()
{
    auto& state = State();
    std::vector<int32_t> appeared;
    std::vector<int32_t> disappeared;
    CLinkDeviceListener* adapter = nullptr;
    {
        std::lock_guard lock(state.mutex);
        if (!state.backend)
            return;
        adapter = state.adapter;
        std::vector<sScsiDeviceInfo> found = state.backend->Enumerate();
        // Gone: entries whose node the backend no longer lists.
        for (auto it = state.table.begin(); it != state.table.end();) {
            bool present = false;
            for (const auto& info : found)
                present = present || info.node == it->second.node;
            if (present) {
                ++it;
                continue;
            }
            if (it->first.GetKind() == kFireWireKind)
                disappeared.push_back(it->first.GetCode());
            // Erasing comes before adding, so an index freed here can be given out again in the
            // same scan. A transport that still holds the handle keeps it until it closes.
            it = state.table.erase(it);
        }
        for (const auto& info : found) {
            if (!IsCameraVendor(info.vendor))
                continue;
            bool known = false;
            // Known devices keep their entry, and with it their id and open handle; a node listed
            // twice is also added just once.
            for (const auto& [id, entry] : state.table)
                known = known || entry.node == info.node;
            if (known)
                continue;
            CDeviceID id;
            if (info.interconnect == "FireWire") {
                id = CDeviceID(kFireWireKind, FreeIndex(state.table, kFireWireKind));
                if (info.unit >= 1 && info.unit <= 7)
                    id.SetUnit(info.unit);
                if (adapter != nullptr) {
                    adapter->thunderbolt = info.thunderbolt;
                    appeared.push_back(id.GetCode());
                }
            }
            sDeviceEntry entry;
            entry.node = info.node;
            entry.guid = info.interconnect == "FireWire" ? info.guid : 0;
            state.table.insert_or_assign(id, std::move(entry));
            // The table keeps the unit in the key's id; a replaced key keeps the old one.
            auto node = state.table.extract(id);
            // A map key cannot be changed in place, so the node is taken out, given the full id
            // and put back with its entry untouched.
            node.key() = id;
            state.table.insert(std::move(node));
        }
    }
    // The adapter is told outside the lock: it may call back into the transport.
    if (adapter != nullptr) {
        // Losses are told first, because an index freed by one device may already belong to one
        // that appeared.
        for (int32_t code : disappeared)
            adapter->DeviceDisappeared(code);
        for (int32_t code : appeared)
            adapter->DeviceAppeared(code);
    }
}

void CHWInterfaceSCSITaskMac::SetDeviceDisappeared(bool disappeared)
{
    if (disappeared && !disappeared_)
        DebugTrace("CHWInterfaceSCSITaskMac::SetDeviceDisappeared(%c)", 'T');
    // SendCommand refuses every command while this is set.
    disappeared_ = disappeared;
}

bool CHWInterfaceSCSITaskMac::ScanNextDevice()
{
    // Closed while deviceId_ still names the old device, since CloseDevice finds the entry by it.
    CloseDevice();
    std::lock_guard lock(State().mutex);
    auto& table = State().table;
    auto it = table.find(deviceId_);
    if (it != table.end())
        ++it;
    else if (deviceId_.GetKind() == 5 && deviceId_.GetIndex() == 0)
        it = table.begin();
    else
        return false;
    // At the end of the table the id stays where it was, but the device is closed already.
    if (it == table.end())
        return false;
    deviceId_ = it->first;
    RefreshDeviceInfo();
    return true;
}

uint32_t CHWInterfaceSCSITaskMac::GetMaxTransferSize()
{
    return maxTransfer_;
}

bool CHWInterfaceSCSITaskMac::OpenDevice()
{
    std::lock_guard lock(State().mutex);
    auto& state = State();
    auto it = state.table.find(deviceId_);
    if (it == state.table.end() || !state.backend) {
        open_ = false;
        return false;
    }
    // The table's key carries the unit, which the caller's id may lack and SendCommand needs for
    // the command block.
    deviceId_ = it->first;
    asyncPending_ = false;
    // An entry already opened through another transport is shared rather than opened a second
    // time.
    if (!it->second.device) {
        std::unique_ptr<CScsiDevice> device;
        int32_t result = state.backend->Open(it->second.node, device);
        if (result != kScsiOK) {
            // Another program holding the camera is a failure: two hosts must never share it.
            DebugLog("CHWInterfaceSCSITaskMac::OpenDevice() %s failed %d%s", it->second.node.c_str(), result,
                     result == kScsiExclusiveHeld ? " (held by another program)" : "");
            open_ = false;
            device_.reset();
            return false;
        }
        it->second.device = std::move(device);
    }
    device_ = it->second.device;
    // The smaller limit wins; SendCommand refuses longer transfers with -4 rather than splitting
    // them.
    maxTransfer_ = std::min<uint32_t>(kScsiLargestTransfer, device_->GetMaxTransfer());
    open_ = true;
    return true;
}

bool CHWInterfaceSCSITaskMac::CloseDevice()
{
    std::lock_guard lock(State().mutex);
    // A device the scan already erased is let go as well: its entry is gone, not its handle.
    asyncPending_ = false;
    device_.reset();
    open_ = false;
    auto it = State().table.find(deviceId_);
    if (it == State().table.end())
        return false;
    it->second.device.reset();
    return true;
}

bool CHWInterfaceSCSITaskMac::ServiceTerminated(const std::string& node)
{
    std::lock_guard lock(State().mutex);
    auto it = State().table.find(deviceId_);
    if (!open_ || it == State().table.end() || it->second.node != node)
        return false;
    open_ = false;
    return true;
}

void CHWInterfaceSCSITaskMac::RefreshDeviceInfo()
{
    std::lock_guard lock(State().mutex);
    auto it = State().table.find(deviceId_);
    if (it != State().table.end())
        deviceGuid_ = it->second.guid;
}

void CHWInterfaceSCSITaskMac::AfterCommand()
{
    // The backend returns the sense data with the status; nothing to fetch again.
    lastCommandTime_ = Now();
    // 0 stands for no command so far in the spacing check, so a clock reading of 0 is stored as 1.
    if (lastCommandTime_ == 0)
        lastCommandTime_ = 1;
}

int16_t CHWInterfaceSCSITaskMac::SendCommand(const uint8_t* cdb, uint32_t length, uint8_t* buffer, bool async)
{
    auto& state = State();
    if (cdb == nullptr || disappeared_ || !HasDevice(deviceId_))
        return -1;
    if (busy_ || asyncPending_) {
        DebugLog("CHWInterfaceSCSITaskMac::SendCommand(0x%02x...) failed %p %c %c", cdb[0],
                 static_cast<void*>(device_.get()), 'F', 'T');
        return -1;
    }
    if (length > maxTransfer_ || (length > 0 && buffer == nullptr)) {
        DebugLog("CHWInterfaceSCSITaskMac::SendCommand(0x%02x...) length %u beyond %u", cdb[0], length,
                 maxTransfer_);
        return -4;
    }
    // A synchronous command blocks others through busy_, an asynchronous one through asyncPending_
    // once it has started.
    busy_ = !async;
    if (!open_) {
        DebugTrace("SendCommand: Connecting");
        OpenDevice();
    }
    if (!device_) {
        busy_ = false;
        DebugTrace("CHWInterfaceSCSITaskMac::SendCommand(0x%02x...) no task %d res %d\n", cdb[0], taskStatus_, -1);
        return -1;
    }
    sense_.fill(0);
    uint8_t cdbLength = CdbLengthOf(cdb[0]);
    // Stored before sending, since CheckBusyRead takes the length from it, and without the unit
    // bits, which a repeat adds anew.
    StoreLastCommand(cdb, length, buffer, async);

    sScsiCommand command;
    // The unit goes only into this copy: unit 3 sets 0x60 in byte 1.
    std::memcpy(command.cdb.data(), cdb, cdbLength);
    command.cdbLength = cdbLength;
    // SCSI-2 logical unit bits.
    if (deviceId_.GetUnit() > 0)
        command.cdb[1] |= static_cast<uint8_t>(deviceId_.GetUnit() << 5);
    command.length = length;
    command.data = length > 0 ? buffer : nullptr;
    command.direction = length == 0 ? eScsiDirection::kNone
                        : IsHostToDevice(cdb) ? eScsiDirection::kToDevice
                                              : eScsiDirection::kFromDevice;
    if (length > 0 && (reinterpret_cast<uintptr_t>(buffer) & 3) != 0 && cdb[2] != 0x53)
        DebugTrace("Unaligned dataptr!");
    command.timeoutMs = timeoutMs_;

    if (minimumSpacing_ != 0 && lastCommandTime_ != 0) {
        // With a spacing of 50 ms and 20 ms passed since the last command, 30 ms are waited.
        uint64_t passed = Now() - lastCommandTime_;
        if (passed < minimumSpacing_)
            Sleep(static_cast<uint32_t>(minimumSpacing_ - passed));
    }

    if (async) {
        commandDone_ = false;
        int32_t result = device_->Start(command);
        if (result != kScsiOK) {
            // A start that failed leaves nothing to wait for: the caller gets the error.
            std::fprintf(stderr, "CHWInterfaceSCSITaskMac::SendCommand error %d\n", result);
            commandDone_ = true;
            return static_cast<int16_t>(result);
        }
        // The buffer has to stay valid until IsCommandDone gives true, as the transfer and the
        // busy check still use it.
        asyncPending_ = true;
        return 1;
    }

    int32_t result = 0;
    uint64_t previousEnd = lastCommandTime_;
    for (int attempt = 0; attempt < 3; ++attempt) {
        uint64_t start = Now();
        sScsiOutcome outcome;
        result = device_->Execute(command, outcome);
        if (result == kScsiNoDevice)
            outcome.taskStatus = kScsiTaskNotPresent;  // the kernel lost the device
        else if (result != kScsiOK)
            outcome.taskStatus = kScsiTaskDeliveryFailure;
        sense_ = outcome.sense;
        // Byte 2 of the sense data, where fixed-format sense carries its key, turns the task
        // status into 2 whatever was reported.
        if (sense_[2] != 0)
            outcome.taskStatus = 2;
        taskStatus_ = outcome.taskStatus;
        AfterCommand();
        // Checked only after status 0, so a failure is not overwritten with 8.
        if (taskStatus_ == 0)
            CheckBusyRead(cdb[0], buffer);
        commandDone_ = true;
        if (result != 0)
            DebugTrace("CHWInterfaceSCSITaskMac::SendCommand(0x%02x...) ExecuteTaskSync returned %x", cdb[0],
                       static_cast<unsigned>(result));

        std::unique_lock lock(state.mutex);
        if (state.traceIndex < 0)
            state.traceIndex = 0;
        // The index moves on after the loop, so a retry writes over the slot of the attempt before
        // it, unless a dump reset the index.
        std::snprintf(state.trace[state.traceIndex % kTraceSlots], kTraceLength,
                      "(0x%02x, 0x%02x, 0x%02x, 0x%02x... %d %lld)", cdb[0], cdb[1], cdb[2], cdb[3],
                      static_cast<int>(length), static_cast<long long>(start));
        // Busy, status 8, counts as a completed command: it is not retried here, and the caller
        // sees it in the task status.
        if (taskStatus_ == 0 || taskStatus_ == 8) {
            if (attempt == 0)
                ++state.statistics.firstAttempt;
            else
                ++state.statistics.afterRetry;
            state.statistics.lastSuccessStart = start;
            break;
        }
        // Only 0xDF and 0x5A are sent again, and only after a delivery failure, up to three
        // attempts in all.
        bool retry = taskStatus_ == 5 && (cdb[0] == 0xDF || cdb[0] == 0x5A) && attempt < 2;
        if (!retry)
            ++state.statistics.failed;
        // While the retry count stands at 99, 199 and so on, the line goes to DebugLog instead of
        // DebugTrace; otherwise a first attempt that will be retried is passed over in silence.
        bool toLog = state.statistics.retries % 100 == 99;
        if (!retry || attempt > 0 || toLog) {
            uint64_t sinceSuccess = state.statistics.lastSuccessStart != 0 ? start - state.statistics.lastSuccessStart : 0;
            const char* format = "CHWInterfaceSCSITaskMac::SendCommand(0x%02x, 0x%02x, 0x%02x, 0x%02x... %d "
                                 "%lld(%d)) status %d %sres %d retry=%d(%d/%d/%d/%d/%lld)";
            auto emit = toLog ? &DebugLog : &DebugTrace;
            emit(format, cdb[0], cdb[1], cdb[2], cdb[3], static_cast<int>(length), static_cast<long long>(start),
                 static_cast<int>(previousEnd != 0 ? start - previousEnd : 0), taskStatus_, StatusText(taskStatus_),
                 static_cast<int16_t>(result), attempt, static_cast<int>(state.statistics.retries),
                 static_cast<int>(state.statistics.failed), static_cast<int>(state.statistics.firstAttempt),
                 static_cast<int>(state.statistics.afterRetry), static_cast<long long>(sinceSuccess));
            if (attempt == 0) {
                // The index is lowered before printing, so the failed command itself is left out:
                // index 3 prints slots 2, 1 and 0.
                for (int line = 1; state.traceIndex > 0 && line <= kTraceSlots; ++line) {
                    --state.traceIndex;
                    DebugTrace("[%d]: %s", -line, state.trace[state.traceIndex % kTraceSlots]);
                }
                state.traceIndex = -1;
            }
        }
        if (taskStatus_ == 4)
            SetDeviceDisappeared(true);
        if (!retry)
            break;
        ++state.statistics.retries;
        // Released before the wait of 15 or 30 ms, so other transports can get at the shared state
        // meanwhile.
        lock.unlock();
        Sleep(static_cast<uint32_t>(15 * (attempt + 1)));
    }
    {
        std::lock_guard lock(state.mutex);
        ++state.traceIndex;
    }
    busy_ = false;
    // A SCSI failure still gives 0 here when the transport itself worked; the caller has to look
    // at the task status too.
    int16_t answer = static_cast<int16_t>(result);
    if (answer != 0)
        std::fprintf(stderr, "CHWInterfaceSCSITaskMac::SendCommand error %d\n", answer);
    return answer;
}

void CHWInterfaceSCSITaskMac::FinishAsync(int32_t pollResult)
{
    asyncPending_ = false;
    SetCommandDone(true);
    if (pollResult == kScsiNoDevice) {
        taskStatus_ = kScsiTaskNotPresent;
        SetDeviceDisappeared(true);
    } else if (pollResult != kScsiOK) {
        taskStatus_ = kScsiTaskDeliveryFailure;
    }
    AfterCommand();
    // Called without arguments, it works on the opcode and buffer stored at the start.
    CheckBusyRead();
}

bool CHWInterfaceSCSITaskMac::IsCommandDone()
{
    if (commandDone_ || !asyncPending_ || !device_)
        return commandDone_;
    sScsiOutcome outcome;
    // Waits at most 1 ms, so a caller polling in a loop stays responsive.
    int32_t result = device_->Poll(1, outcome);
    if (result == kScsiNotDone)
        return false;
    if (result == kScsiOK) {
        sense_ = outcome.sense;
        taskStatus_ = sense_[2] != 0 ? 2 : outcome.taskStatus;
        if (taskStatus_ == 4)
            SetDeviceDisappeared(true);
    }
    FinishAsync(result);
    return true;
}
