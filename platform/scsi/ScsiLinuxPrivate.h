#pragma once
// Pieces of the Linux SCSI backend that tests reach without a kernel device: the sg_io_hdr
// built for a command, the outcome read back from it, the device records built from the
// device tree (through libudev, or by walking a sysfs tree for fake roots), and the hot-plug
// source whose descriptor the run loop watches.

#include "platform/scsi/ScsiTask.h"

#include <scsi/sg.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

/// Checks the command (CDB length 6 to 16, a buffer for a non-zero length, a direction that
/// agrees with the length, at most the largest transfer) and fills the header. kScsiOK or
/// kScsiBadArgument.
int32_t FillSgIoHeader(const sScsiCommand& command, uint8_t* sense, sg_io_hdr_t& header);
/// The task status, transferred count and sense bytes of an ended command.
void ReadSgIoOutcome(const sg_io_hdr_t& header, const uint8_t* sense, sScsiOutcome& outcome);

/// One device of the device tree as the record builder reads it.
class CScsiTreeDevice {
public:
    virtual ~CScsiTreeDevice() = default;
    /// The device's name in the tree ("5:0:0:2" for a SCSI device).
    virtual std::string Name() const = 0;
    /// "" when the device has none.
    virtual std::string Subsystem() const = 0;
    /// The attribute's raw text, "" when it is missing.
    virtual std::string Attribute(const char* name) const = 0;
    /// The next device towards the root; null at the top.
    virtual std::unique_ptr<CScsiTreeDevice> Parent() const = 0;
};

/// A generic SCSI node found in the tree: its name ("sg3"), its node path and the SCSI device
/// it belongs to.
struct sScsiTreeEntry {
    std::string name;
    std::string node;
    std::unique_ptr<CScsiTreeDevice> scsiDevice;
};

/// The records of the found nodes, sg10 after sg9: vendor, model and revision of the SCSI
/// device, the logical unit from its address, FireWire (with the node's GUID) and Thunderbolt
/// from its ancestors. Both enumerations below build their records here.
std::vector<sScsiDeviceInfo> BuildScsiDeviceInfos(std::vector<sScsiTreeEntry> entries);

/// Devices of class/scsi_generic under a sysfs root, with nodes under the device root; links
/// that lead outside the root are skipped.
std::vector<sScsiDeviceInfo> EnumerateScsiGeneric(const std::string& sysfsRoot, const std::string& deviceRoot);
/// Devices of the "scsi_generic" subsystem as libudev sees them.
std::vector<sScsiDeviceInfo> EnumerateScsiGenericUdev();

/// Where hot-plug events come from: a descriptor that turns readable when events are queued.
class CScsiHotplugSource {
public:
    virtual ~CScsiHotplugSource() = default;
    virtual int GetFd() const = 0;
    /// Takes every queued event without waiting; true when any came.
    virtual bool Drain() = 0;
};

/// A udev monitor of "scsi_generic" arrivals and removals; null when it cannot be made.
std::unique_ptr<CScsiHotplugSource> CreateUdevHotplugSource();

struct sScsiBackendParts {
    std::function<std::vector<sScsiDeviceInfo>()> enumerate;
    /// Made when the first change handler is set; none when empty.
    std::function<std::unique_ptr<CScsiHotplugSource>()> openHotplug;
    /// The loop that watches the hot-plug source; the main loop when null.
    CRunLoop* loop = nullptr;
};

/// The Linux backend over the given enumeration and hot-plug source.
std::unique_ptr<CScsiBackend> CreateLinuxScsiBackendFrom(sScsiBackendParts parts);
