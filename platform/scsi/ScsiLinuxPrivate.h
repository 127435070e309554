#pragma once
// Pieces of the Linux SCSI backend that tests reach without a kernel device: the sg_io_hdr
// built for a command, the outcome read back from it, and the sysfs walk that finds devices.

#include "platform/scsi/ScsiTask.h"

#include <scsi/sg.h>

#include <string>
#include <vector>

/// Checks the command (CDB length 6 to 16, a buffer for a non-zero length, a direction that
/// agrees with the length, at most the largest transfer) and fills the header. kScsiOK or
/// kScsiBadArgument.
int32_t FillSgIoHeader(const sScsiCommand& command, uint8_t* sense, sg_io_hdr_t& header);
/// The task status, transferred count and sense bytes of an ended command.
void ReadSgIoOutcome(const sg_io_hdr_t& header, const uint8_t* sense, sScsiOutcome& outcome);
/// Devices of class/scsi_generic under the sysfs root, by node name, with nodes under the
/// device root.
std::vector<sScsiDeviceInfo> EnumerateScsiGeneric(const std::string& sysfsRoot, const std::string& deviceRoot);
