#pragma once
// The service side of a simulated classic back: the calibration data the camera keeps
// (read through data channels 10 and 138, written through 138, in whole blocks) and SEND
// DIAGNOSTIC. Installed beside CSimClassic, whose read handler it extends; EEPROM and
// device-ID page writes are kept by the back's page store.

#include "SimBack.h"

#include <cstdint>
#include <vector>

namespace backsim {

class CSimService {
public:
    explicit CSimService(CSimBack& back);
    CSimService(const CSimService&) = delete;
    CSimService& operator=(const CSimService&) = delete;

    /// The calibration data on the camera; reads past their end give zeros.
    std::vector<uint8_t>& Calibration() { return calibration_; }
    /// The block size the device-ID page reports for the calibration data.
    void SetCalibrationBlockSize(uint32_t bytes);
    /// Reads of calibration data (offset, length), in order.
    struct sTransfer {
        uint8_t channel = 0;
        uint32_t offset = 0;
        uint32_t length = 0;
    };
    const std::vector<sTransfer>& Reads() const { return reads_; }
    const std::vector<sTransfer>& Writes() const { return writes_; }
    /// Calibration writes must be whole blocks at block offsets; others are refused with a
    /// check condition, as the camera does.
    uint32_t BlockSize() const { return blockSize_; }

    /// SEND DIAGNOSTIC commands as they came (their byte 2).
    const std::vector<uint8_t>& Diagnostics() const { return diagnostics_; }
    /// The back is busy for the next n busy queries after a diagnostic.
    void SetDiagnosticBusy(int n) { diagnosticBusy_ = n; }

private:
    sReply Read(const sScsiCommand& command, const uint8_t* dataOut);
    sReply Write(const sScsiCommand& command, const uint8_t* dataOut);

    CSimBack& back_;
    CSimBack::Handler previousRead_;
    CSimBack::Handler previousWrite_;
    std::vector<uint8_t> calibration_;
    std::vector<sTransfer> reads_;
    std::vector<sTransfer> writes_;
    std::vector<uint8_t> diagnostics_;
    uint32_t blockSize_ = 8192;
    int diagnosticBusy_ = 0;
};

}  // namespace backsim
