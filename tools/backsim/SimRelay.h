#pragma once
// The I2C relay page (0x2D) of a simulated classic back with the camera body's module bus
// behind it: the bus enable and reset bytes, the wake-up line, frames sent from the data
// field (checked for their XOR checksum and end byte before they reach the bus), received
// messages framed into the data field, the bulk download's apply request and its status
// bytes. Also the two device parameters the relay uses, "Device:I2CTransmitBusy" and
// "Device:BodyType", and the bulk image as the device hands it over.

#include "SimBack.h"
#include "SimModuleBus.h"

#include <cstdint>
#include <vector>

namespace backsim {

class CSimRelay {
public:
    static constexpr uint32_t kFields = 56;  // page bytes 12 to 67

    CSimRelay(CSimBack& back, CSimModuleBus& bus, uint8_t version = 2);

    CSimModuleBus& Bus() { return bus_; }
    /// Above 1 the page offers bulk downloads.
    void SetVersion(uint8_t version) { version_ = version; }
    /// Received frames get this length byte instead of their own (0: their own).
    void SetReceiveLength(uint8_t length) { forcedLength_ = length; }
    /// The next n received frames carry a wrong checksum.
    void SetBadChecksum(int n) { badChecksum_ = n; }
    /// The transmitter reads busy for the next n parameter reads (-1: always).
    void SetTransmitBusy(int n) { transmitBusy_ = n; }
    /// Refuses "BodyType" = 143 as not supported, as older devices do.
    void SetRejectClassicBodyType(bool reject) { rejectClassic_ = reject; }

    // The device's side.
    bool ReadTransmitBusy();
    int32_t WriteBodyType(int32_t value);
    void TakeBulkImage(const uint8_t* image, uint32_t size) { image_.assign(image, image + size); }

    const std::vector<std::vector<uint8_t>>& Frames() const { return frames_; }
    const std::vector<uint8_t>& Targets() const { return targets_; }
    const std::vector<int32_t>& BodyTypes() const { return bodyTypes_; }
    bool Open() const { return open_; }
    int Resets() const { return resets_; }
    int DamagedFrames() const { return damaged_; }

private:
    std::vector<uint8_t> Page();
    sReply Select(const sScsiCommand& command, const uint8_t* dataOut);

    CSimBack& back_;
    CSimModuleBus& bus_;
    CSimBack::Handler previousSelect_;
    uint8_t version_;
    bool open_ = false;
    int resets_ = 0;
    uint8_t forcedLength_ = 0;
    int badChecksum_ = 0;
    int transmitBusy_ = 0;
    bool rejectClassic_ = false;
    int damaged_ = 0;
    std::vector<uint8_t> image_;
    std::vector<std::vector<uint8_t>> frames_;
    std::vector<uint8_t> targets_;
    std::vector<int32_t> bodyTypes_;
};

}  // namespace backsim
