#pragma once
// The SCSI task service the camera link sends its commands through: one command descriptor
// block, a data direction, one contiguous buffer, fixed-format sense data and a time-out per
// command, executed synchronously or started and polled. A backend finds the devices and
// opens them with exclusive access; the Linux backend speaks SG_IO to /dev/sg*, tests plug in
// a simulated target.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CRunLoop;

enum class eScsiDirection : uint8_t { kNone = 0, kToDevice = 1, kFromDevice = 2 };

/// Task statuses besides the SCSI status bytes (0 good, 2 check condition, 8 busy): the
/// transport failures a command can end with.
enum eScsiTaskStatus : int16_t {
    kScsiTaskGood = 0,
    kScsiTaskTimeout = 1,          // the command's time-out passed
    kScsiTaskProtocolTimeout = 2,
    kScsiTaskNotResponding = 3,
    kScsiTaskNotPresent = 4,       // the device is gone
    kScsiTaskDeliveryFailure = 5,  // the command did not reach the device
    kScsiTaskBusy = 8,
};

/// Results of the backend operations (0 success).
enum eScsiResult : int32_t {
    kScsiOK = 0,
    kScsiNoDevice = -1,       // the node does not exist or is gone
    kScsiExclusiveHeld = -2,  // another opener holds the device
    kScsiIOError = -3,        // the command could not be handed to the kernel
    kScsiBadArgument = -4,    // CDB length, direction or buffer not usable
    kScsiNotDone = -5,        // an asynchronous command has not ended yet
    kScsiBusyNow = -6,        // an asynchronous command is already running
};

constexpr size_t kScsiSenseLength = 18;
constexpr uint32_t kScsiLargestTransfer = 2048000;

struct sScsiCommand {
    std::array<uint8_t, 16> cdb{};
    uint8_t cdbLength = 6;
    eScsiDirection direction = eScsiDirection::kNone;
    uint8_t* data = nullptr;  // length bytes, owned by the caller until the command ends
    uint32_t length = 0;
    uint32_t timeoutMs = 10000;
};

struct sScsiOutcome {
    int16_t taskStatus = 0;
    uint32_t transferred = 0;
    std::array<uint8_t, kScsiSenseLength> sense{};
};

/// One opened device. Closing it (destroying the object) gives the device up.
class CScsiDevice {
public:
    virtual ~CScsiDevice() = default;
    /// Runs the command to its end. kScsiOK with the outcome filled, or a backend result.
    virtual int32_t Execute(const sScsiCommand& command, sScsiOutcome& outcome) = 0;
    /// Hands the command over and returns at once; the buffer must live until it ends.
    virtual int32_t Start(const sScsiCommand& command) = 0;
    /// Waits at most waitMs for the started command: kScsiOK with the outcome once it ended,
    /// kScsiNotDone while it runs, another result when it failed.
    virtual int32_t Poll(uint32_t waitMs, sScsiOutcome& outcome) = 0;
    /// Largest transfer one command may carry.
    virtual uint32_t GetMaxTransfer() = 0;
};

/// A device the backend found. Interconnect "FireWire" for devices behind a FireWire unit
/// (also through Thunderbolt), else what the backend knows ("" when nothing).
struct sScsiDeviceInfo {
    std::string node;  // the backend's handle, "/dev/sg3" on Linux
    std::string vendor;
    std::string model;
    std::string revision;
    std::string interconnect;
    bool thunderbolt = false;
    uint64_t guid = 0;
    uint16_t unit = 0;  // SCSI logical unit
};

class CScsiBackend {
public:
    virtual ~CScsiBackend() = default;
    /// The devices present now, in a stable order.
    virtual std::vector<sScsiDeviceInfo> Enumerate() = 0;
    /// Opens the node with exclusive access. kScsiExclusiveHeld when someone else has it.
    virtual int32_t Open(const std::string& node, std::unique_ptr<CScsiDevice>& device) = 0;
    /// Called when devices may have come or gone (after a hot-plug event); the callback runs
    /// on the thread that drives the backend's events.
    virtual void SetChangeHandler(std::function<void()> handler) = 0;
};

/// The Linux backend: devices of the "scsi_generic" subsystem found through libudev, commands
/// by SG_IO (synchronous) and the sg write()/read() pair (asynchronous). Once a change handler
/// is set, a udev monitor's descriptor is watched by the loop (the main loop when null), so the
/// handler runs on that loop's thread after every arrival and removal.
std::unique_ptr<CScsiBackend> CreateLinuxScsiBackend(CRunLoop* loop = nullptr);
