#pragma once
// The classic protocol of a simulated back, installed on a CSimBack: its identity and
// sensor-unit EEPROM pages, memory slots that hold images (a TIFF header and its data),
// exposures released by the host (0xE1) or on the camera that fill a slot once their
// exposure time has passed on the simulated clock, the short-status, status2 and
// system-status pages that follow the slots, the memory page, the data channels that hand
// the image of a slot out, the clock, display and debug-features pages.
//
// The back keeps its own notion of time: every command first lets the clock settle the
// exposures that have ended.

#include "SimBack.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace backsim {

struct sSimSlot {
    uint32_t state = 0;  // 0 free, 1 filling, 2 holding
    uint32_t imageId = 0;
    std::vector<uint8_t> image;
    uint16_t width = 0;
    uint16_t height = 0;
    uint64_t doneAt = 0;
    bool host = false;
};

struct sSimClassicSetup {
    uint16_t deviceType = 3;
    uint16_t firmware = 200;
    uint32_t serial = 4711;
    std::string idText = "VH-CLASS";
    uint8_t revision = 2;
    uint16_t versions[3] = {0x0101, 0x0202, 0x0303};
    uint8_t versionBytes[2] = {4, 5};
    uint32_t valueF0 = 0x00C0FFEE;
    uint8_t backType = 24;
    uint8_t sensorType = 6;
    uint16_t year = 2010;
    uint8_t month = 5;
    uint8_t day = 17;
    uint16_t options = 0x0002;
    uint32_t unitSerial = 0x1234;
    uint16_t gainValue = 100;
    uint32_t slotCount = 4;
    bool systemStatus = false;  // offers page 0x33
    /// The first bytes of every image that are its header block (read with raw command 6);
    /// its data reads (command 9) start after them and its slot records count only the
    /// data. 0: the whole image is data.
    uint32_t headerBlock = 0;
};

class CSimClassic {
public:
    CSimClassic(CSimBack& back, sSimClassicSetup setup = {});
    CSimClassic(const CSimClassic&) = delete;
    CSimClassic& operator=(const CSimClassic&) = delete;

    /// The picture the next exposure stores: a little-endian TIFF of this width and height
    /// (16-bit samples) with its strip right after the header.
    static std::vector<uint8_t> MakeTiff(uint16_t width, uint16_t height, uint32_t padTo = 0);
    void SetNextImage(std::vector<uint8_t> image, uint16_t width, uint16_t height);
    /// Releases on the camera: a slot fills for exposureMs, then holds the image. -1 when
    /// every slot is taken.
    int CameraRelease(uint32_t exposureMs);
    /// Puts an already finished image with the given id into a slot (no exposure).
    int PlaceImage(uint32_t slot, uint32_t imageId, uint32_t state = 2);
    /// Fails the next n reads of the system-status page.
    void FailSystemStatusReads(int n) { failSystemStatus_ = n; }
    void SetSystemStatus(bool offered) { setup_.systemStatus = offered; }
    void SetCardPresent(bool present);
    void SetStatusExtraBits(uint16_t bits) { extraBits_ = bits; }
    /// Further status bits, asked on every status read (live-video frames, say).
    void SetStatusSource(std::function<uint16_t()> source) { statusSource_ = std::move(source); }
    void SetBusyAlways(bool busy) { busyAlways_ = busy; }
    /// A fixed answer for a data channel (80 directory, 82 catalogue, 90 log).
    void SetChannelData(uint8_t channel, std::vector<uint8_t> data) { channels_[channel] = std::move(data); }
    void SetLogLength(uint32_t bytes) { logLength_ = bytes; }
    void SetAngle(uint16_t degrees) { angle_ = degrees; }
    void SetIso(uint16_t iso) { iso_ = iso; }
    /// System-status fields: the exposure word (byte 15 the symbol flags with the shutter
    /// code's sign in bit 0, 16 the shutter code's low byte, 17 the aperture code), the modes
    /// word (bytes 18 to 20), buttons (23) and battery (30).
    void SetExposureWord(uint32_t word) { exposureWord_ = word; }
    /// The exposure word of a 9-bit signed shutter code, an aperture code and symbol flags.
    void SetExposureCodes(int shutterCode, uint8_t apertureCode, uint8_t symbolFlags = 0)
    {
        uint32_t code = static_cast<uint32_t>(shutterCode) & 0x1FF;
        exposureWord_ = (symbolFlags & 0xFEu) | (code >> 8) | (code & 0xFF) << 8 | uint32_t{apertureCode} << 16;
    }
    void SetModesWord(uint32_t word) { modesWord_ = word; }
    void SetButtons(uint8_t value) { buttons_ = value; }
    void SetBattery(uint8_t value) { battery_ = value; }
    /// The body's further system-status values: tethered state (14), error number (21),
    /// colour temperature and tint (26, 28) and temperature (31).
    void SetTetheredState(uint8_t value) { tethered_ = value; }
    void SetErrorNumber(int16_t value) { errorNumber_ = value; }
    void SetColour(uint16_t kelvin, int16_t tint)
    {
        kelvin_ = kelvin;
        tint_ = tint;
    }
    void SetBodyTemperature(uint16_t value) { bodyTemperature_ = value; }
    /// Fields of the capture page the host reads back (from byte 12 on).
    std::vector<uint8_t>& CapturePage();

    const sSimSlot& Slot(uint32_t index) { Settle(); return slots_.at(index); }
    size_t SlotCount() const { return slots_.size(); }
    int HandedOver() const { return handedOver_; }
    int Exposures() const { return exposures_; }
    int Frees() const { return frees_; }
    const std::vector<uint16_t>& Steps() const { return steps_; }
    uint32_t NextImageId() const { return nextId_; }
    uint32_t LastExposureMs() const { return lastExposureMs_; }
    const uint8_t* Date() const { return date_; }

private:
    void Settle();
    bool Exposing();
    uint16_t StatusBits();
    int StartExposure(bool host);
    std::vector<uint8_t> SlotRecords();
    sReply Read(const sScsiCommand& command, const uint8_t* dataOut);
    sReply Expose(const sScsiCommand& command);

    CSimBack& back_;
    sSimClassicSetup setup_;
    std::vector<sSimSlot> slots_;
    std::vector<uint8_t> nextImage_;
    uint16_t nextWidth_ = 0;
    uint16_t nextHeight_ = 0;
    uint32_t nextId_ = 1;
    int handedOver_ = -1;
    int exposures_ = 0;
    int frees_ = 0;
    bool pictureReady_ = false;
    bool cardPresent_ = true;
    bool busyAlways_ = false;
    uint16_t extraBits_ = 0;
    int failSystemStatus_ = 0;
    uint32_t logLength_ = 0;
    uint16_t angle_ = 0;
    uint16_t iso_ = 100;
    uint32_t exposureWord_ = 0;
    uint32_t modesWord_ = 0;
    uint8_t buttons_ = 0;
    uint8_t battery_ = 0;
    uint8_t tethered_ = 2;
    int16_t errorNumber_ = 0;
    uint16_t kelvin_ = 0;
    int16_t tint_ = 0;
    uint16_t bodyTemperature_ = 0;
    uint32_t lastExposureMs_ = 0;
    uint8_t date_[7] = {0xD8, 0x07, 6, 1, 12, 0, 0};  // 2008-06-01 12:00:00
    std::vector<uint16_t> steps_;
    std::map<uint8_t, std::vector<uint8_t>> channels_;
    std::function<uint16_t()> statusSource_;
};

}  // namespace backsim
