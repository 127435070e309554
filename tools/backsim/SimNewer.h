#pragma once
// What the newer backs add to the classic protocol of a simulated back:
//
// - CSimLoop: the loop channel of the newest backs, an addressed value space. A read (0xE8)
//   answers the camera's 2-byte head (error code, status: 0xFF complete) and the value's
//   bytes; a write (0xE9) brings the head 00 00 and the payload. Values are kept per address
//   and node; a few writes act on the value they name (the serial, the clock, the power
//   mode, a configuration block). Error codes, busy answers and values that are not yet
//   complete are injected per address.
// - CSimLiveVideo: the live-video page (0x26) and its frames. The back works out the frame
//   from the crop rows, columns and step written into the page, produces a frame every
//   interval on the simulated clock while running, announces it by status bit 5 (event flag 4
//   of the system-status page of the newest backs) and serves
//   its bytes through memory index 0x53 (CCD backs, at the frame's address) and 0x5D (CMOS).

#include "SimBack.h"
#include "SimClassic.h"

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace backsim {

class CSimLoop {
public:
    explicit CSimLoop(CSimBack& back);
    CSimLoop(const CSimLoop&) = delete;
    CSimLoop& operator=(const CSimLoop&) = delete;

    struct sWrite {
        uint16_t address = 0;
        uint8_t node = 0;
        uint8_t subNode = 0;
        std::vector<uint8_t> payload;
    };

    void SetValue(uint16_t address, std::vector<uint8_t> bytes, uint8_t node = 0);
    void SetValue32(uint16_t address, uint32_t value, uint8_t node = 0);
    std::vector<uint8_t> Value(uint16_t address, uint8_t node = 0) const;
    /// The next count reads of the address answer this error code (1 busy, 2 time-out, 3 not
    /// supported, 4 failed).
    void SetError(uint16_t address, uint8_t code, int count = 1) { errors_[address] = {code, count}; }
    /// The next count reads of the address report the value as not yet complete.
    void SetIncomplete(uint16_t address, int count) { incomplete_[address] = count; }
    const std::vector<sWrite>& Writes() const { return writes_; }
    void ClearWrites() { writes_.clear(); }
    int Reads() const { return reads_; }

private:
    sReply Read(const sScsiCommand& command);
    sReply Write(const sScsiCommand& command, const uint8_t* dataOut);

    std::map<std::pair<uint16_t, uint8_t>, std::vector<uint8_t>> values_;
    std::map<uint16_t, std::pair<uint8_t, int>> errors_;
    std::map<uint16_t, int> incomplete_;
    std::vector<sWrite> writes_;
    int reads_ = 0;
};

struct sSimLiveVideoSetup {
    uint16_t pixels = 1000;        // pixels of a line when no column crop is set
    uint16_t darkLines = 4;
    uint32_t frameAddress = 0x2000;
    uint32_t frameIntervalMs = 100;
};

class CSimLiveVideo {
public:
    CSimLiveVideo(CSimBack& back, CSimClassic& classic, sSimLiveVideoSetup setup = {});
    CSimLiveVideo(const CSimLiveVideo&) = delete;
    CSimLiveVideo& operator=(const CSimLiveVideo&) = delete;

    /// The frame the back delivers: its bytes count up from the first.
    std::vector<uint8_t> Frame() const;
    uint32_t FrameBytes() const;
    uint16_t CropTop() const;
    uint16_t CropBottom() const;
    uint16_t CropLeft() const;
    uint16_t CropRight() const;
    uint8_t CropStep() const;
    uint32_t ExposureTime() const;
    uint8_t ImageType() const;
    int FramesAnnounced() const { return announced_; }

private:
    std::vector<uint8_t>& Fields();
    uint16_t StatusBits();
    void Publish();

    CSimBack& back_;
    CSimClassic& classic_;
    sSimLiveVideoSetup setup_;
    uint64_t lastFrameAt_ = 0;
    int announced_ = 0;
};

/// A capture's header as the camera keeps it in front of the image: the first directory with
/// the embedded preview's strip, the Exif directory with ImageUniqueID (8 hex digits) and the
/// exposure time, and the maker note whose tag 43 names the image the preview belongs to.
/// The preview strip is previewBytes of fill; the header is padded to size bytes.
struct sSimCaptureHeader {
    uint32_t imageId = 1;
    uint32_t previewId = 1;
    uint32_t exposureNumerator = 1;
    uint32_t exposureDenominator = 125;
    uint32_t previewBytes = 2048;
    uint8_t fill = 0x11;
    uint32_t size = 10000;
};
std::vector<uint8_t> MakeCaptureHeader(const sSimCaptureHeader& header);

/// A classic back's capture as it keeps it in a memory slot: a little-endian TIFF whose
/// header block (directories with the maker's name, the exposure time in the Exif directory
/// and the maker note's correction-data area {offset, size}, then fill) takes headerBlock
/// bytes, followed by the correction-data area and the 16-bit strip. The camera does not
/// fill the correction-data area: it holds fill. A top black area, when topBlackSize is not
/// 0, is the strip's last bytes.
struct sSimClassicCapture {
    uint16_t width = 64;
    uint16_t height = 48;
    uint32_t headerBlock = 8192;
    uint32_t correctionSize = 2048;
    bool withCorrectionArea = true;
    uint32_t topBlackSize = 0;
    uint32_t exposureNumerator = 1;
    uint32_t exposureDenominator = 125;
    uint8_t fill = 0xCC;
};
std::vector<uint8_t> MakeClassicCapture(const sSimClassicCapture& capture);

/// Header reads of the memory slots: raw command 6 with the location word (slot in bits 0 to
/// 6, bit 7 more blocks follow, the block's offset in bits 8 to 23) reads the slot's image
/// from that offset. Other reads go on to the classic protocol.
class CSimHeaderReads {
public:
    CSimHeaderReads(CSimBack& back, CSimClassic& classic);
    CSimHeaderReads(const CSimHeaderReads&) = delete;
    CSimHeaderReads& operator=(const CSimHeaderReads&) = delete;
    /// Locations and lengths of the header reads so far.
    const std::vector<std::pair<uint32_t, uint32_t>>& Reads() const { return reads_; }

private:
    CSimClassic& classic_;
    CSimBack::Handler previous_;
    std::vector<std::pair<uint32_t, uint32_t>> reads_;
};

}  // namespace backsim
