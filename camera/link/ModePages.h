#pragma once
// The mode pages of the camera link, one class per page, with typed accessors at the
// offsets of each page's layout (see CModePage for the buffer). Accessors marked "guarded"
// exist only on a page long enough for them and give the default noted otherwise.

#include "camera/link/ModePage.h"
#include "core/rawfile/X12Date.h"

#include <cstdint>

/// One memory-slot record of the system-status and memory pages, decoded.
struct sMemorySlot {
    uint32_t state = 0;  // 1 pending (being written), 2 done
    uint32_t totalSize = 0;
    uint32_t currentSize = 0;
    uint32_t imageId = 0;  // 0 = empty
    uint8_t slot = 0;
    bool final = false;
    bool preview = false;
};

/// The multi-shot block of the EEPROM page's long form.
struct sMultiShotBlock {
    struct sRow {
        uint16_t a = 0;
        uint16_t b = 0;
        uint8_t c = 0;
    };
    sRow rows[16] = {};
    uint16_t extra[3] = {};
    bool valid = false;
};

class CModePageDeviceID2 : public CModePage {
public:
    CModePageDeviceID2() : CModePage(0x20, 37) {}
    uint16_t GetDeviceType() const { return Get16(12); }
    uint16_t GetFirmwareVersion() const { return Get16(14); }
    uint32_t GetSerialNumber() const { return Get32(16); }
    void SetSerialNumber(uint32_t value) { Set32(16, value); }
    /// 9 bytes and a terminating 0 into out (10 bytes).
    void GetIdText(char* out) const { GetText(20, 9, out); }
    void SetIdText(const char* text);
    uint8_t GetIdByte() const { return Get8(28); }
    uint16_t GetVersion2() const { return Get16(29); }
    uint16_t GetVersion3() const { return Get16(31); }
    uint16_t GetVersion4() const { return Get16(33); }
    uint8_t GetVersion5() const { return Get8(35); }
    uint8_t GetVersion6() const { return Get8(36); }
    uint32_t GetDeviceValue37() const { return Get32(37); }
    uint32_t GetCalibrationBlockCount() const { return Get32(41); }
};

class CModePageShortStatus : public CModePage {
public:
    explicit CModePageShortStatus(uint32_t dataLength) : CModePage(0x21, dataLength) {}
    uint8_t GetCaptureState() const { return Get8(12); }
    uint16_t GetStatusBits() const { return Get16(14); }
};

class CModePageStatus2 : public CModePage {
public:
    explicit CModePageStatus2(bool variable) : CModePage(0x21, variable ? 0 : 39) {}
    uint16_t GetStatusBits() const { return Get16(14); }
    CX12_Date GetDateTime() const;
    void SetDateTime(const CX12_Date& date);
    /// Degrees × 64 (1/64 degree).
    int16_t GetAngle() const { return static_cast<int16_t>(Get16(23) * 64); }
    uint8_t GetStatusByte25() const { return Get8(25); }
    /// 1/256 units; an index above 1 gives 0.
    uint16_t GetTemperature(uint32_t index) const { return index <= 1 ? Get16(27 + 2 * index) : 0; }
    double GetMonitorValue(uint32_t index) const { return index <= 7 ? Get16(31 + 2 * index) * 0.001 : 0.0; }
    uint32_t GetDataLength() const { return Get32(47); }  // guarded
};

class CModePageMemory2 : public CModePage {
public:
    CModePageMemory2() : CModePage(0x22, 0) {}
    explicit CModePageMemory2(uint32_t slots) : CModePage(0x22, 20 * slots + 6) {}
    uint16_t GetMemorySlotCount() const { return Get16(12); }
    /// Record i within the transfer length; false (slot untouched) beyond it.
    bool GetMemorySlot(uint32_t index, uint32_t imageIdLimit, sMemorySlot& slot) const;
};

class CModePageCapture2 : public CModePage {
public:
    explicit CModePageCapture2(bool variable) : CModePage(0x23, variable ? 0 : 51) {}
    uint16_t GetTriggerWord() const { return Get16(12); }
    void SetTriggerWord(uint16_t value) { Set16(12, value); }
    uint16_t GetImageWidth() const { return Get16(14); }
    uint16_t GetImageHeight() const { return Get16(16); }
    uint32_t GetImageSize() const { return Get32(18); }
    uint32_t GetExposureTime() const { return Get32(30); }
    void SetExposureTime(uint32_t ms) { Set32(30, ms); }
    uint16_t GetIso() const { return Get16(54); }
    void SetIso(uint16_t value) { Set16(54, value); }
    uint32_t GetCaptureFlags() const { return Get32(59); }
    void SetCaptureFlags(uint32_t value) { Set32(59, value); }
    // Guarded from here on.
    void SetShotMode(uint8_t value) { Set8(63, value); }
    void SetStartPosition(uint8_t value) { Set8(64, value); }
    void SetCaptureRange(uint8_t selector, uint16_t value1, uint16_t value2);
    void SetTransferCode(uint16_t value) { Set16(70, value); }
    uint16_t GetShotInterval() const { return Get16(72); }
    void SetShotInterval(uint16_t ms) { Set16(72, ms); }
    void SetBlackValue(uint16_t value) { Set16(74, value); }
    /// Stores the quadrant of the angle: 0 negative or from 315 on, 1 below 45, 2 below 135,
    /// 3 below 225, 4 below 315.
    void SetOrientationAngle(double degrees);
    uint16_t GetMaximumIso() const { return Get16(80); }
    uint16_t GetIsoExtensionFactor() const { return Get16(82); }
    uint16_t GetSkipVerticalShift() const { return Get16(84); }
    void SetSkipVerticalShift(uint16_t value) { Set16(84, value); }
    uint16_t GetCornerOutputs() const { return Get16(86); }
    uint16_t GetSelectedOutput() const { return Get16(88); }
    void SetSelectedOutput(uint16_t value) { Set16(88, value); }
    uint16_t GetFlushModes() const { return Get16(90); }
    uint16_t GetFlushMode() const { return Get16(92); }
    void SetFlushMode(uint16_t value) { Set16(92, value); }
    uint16_t GetVerticalClockScale() const { return Get16(94, 0xFFFF); }
    void SetVerticalClockScale(uint16_t value) { Set16(94, value); }
    uint16_t GetHorizontalClockScale() const { return Get16(96, 0xFFFF); }
    void SetHorizontalClockScale(uint16_t value) { Set16(96, value); }
    void SetCaptureValue98(uint16_t value) { Set16(98, value); }
    void SetCaptureValue100(uint16_t value) { Set16(100, value); }
    uint16_t GetCaptureValue102() const { return Get16(102); }
    void SetCaptureValue102(uint16_t value) { Set16(102, value); }
};

class CModePageEEPROM : public CModePage {
public:
    explicit CModePageEEPROM(bool shortForm) : CModePage(0x24, shortForm ? 64 : 0), shortForm_(shortForm) {}
    uint8_t GetVersion() const { return Get8(11); }
    /// The EEPROM content from offset 11 and its length; null and 0 without a page.
    const uint8_t* GetRawData(uint32_t& length) const;
    uint16_t GetOptionsWord() const { return Get16(12); }
    void SetOptionsWord(uint16_t value) { Set16(12, value); }
    uint8_t GetIrType() const { return Get8(14) == 0xFF ? 0 : Get8(14); }
    /// Manufacturing date: year at 19, month 21, day 22.
    void GetDate(uint16_t& year, uint8_t& month, uint8_t& day) const;
    uint8_t GetBackType() const { return Get8(23); }
    void SetBackType(uint8_t value) { Set8(23, value); }
    uint32_t GetUnitSerial() const { return Get32(24); }
    uint8_t GetSensorType() const { return Get8(28); }
    uint16_t GetSensorUnitWord() const { return Get16(29); }
    uint16_t GetValue31() const { return Get16(31); }
    uint16_t GetValue33() const { return Get16(33); }
    uint16_t GetGainValue() const { return Get16(35); }
    uint8_t GetValue54() const { return Get8(54); }
    /// Hours.
    uint32_t GetOperatingSeconds() const { return Get32(60) / 3600; }
    uint32_t GetCounter2() const { return Get32(64); }
    uint32_t GetCounter3() const { return Get32(68); }
    void GetMultiShotBlock(sMultiShotBlock& block) const;
    uint16_t GetValue158() const { return Get16(158); }

private:
    bool shortForm_;
};

class CModePageCameraBody2 : public CModePage {
public:
    explicit CModePageCameraBody2(bool fixed) : CModePage(0x25, fixed ? 140 : 0) {}
    uint32_t GetWriteMask() const { return Get32(12); }
    void SetWriteMask(uint32_t mask) { Set32(12, mask); }
    uint16_t GetBodyType() const { return Get16(16); }
    void SetBodyType(uint16_t value) { Set16(16, value); }
    uint16_t GetBodyVersion() const { return Get16(18); }
    void SetApertureRequest(uint32_t fraction) { Set32(20, fraction); }
    void SetShutterRequest(uint32_t fraction) { Set32(24, fraction); }
    uint32_t GetApertureReported() const { return Get32(28); }
    uint32_t GetShutterReported() const { return Get32(32); }
    uint32_t GetLensWord() const { return Get32(36); }
    /// Six rationals: aperture min, max; shutter min, max; focal min, max.
    void GetLensRanges(uint32_t ranges[6]) const;
    void SetLensRanges(const uint32_t ranges[6]);
    void SetEventAcknowledge(uint16_t value) { Set16(64, value); }
    /// The focus steps of a focus adjustment travel in the acknowledge field (mask 0x80).
    void SetFocusSteps(int16_t steps) { Set16(64, static_cast<uint16_t>(steps)); }
    /// The adapter the body sits on, as an index into the camera's adapter list.
    uint8_t GetAdapterIndex() const { return Get8(66); }
    /// The lengths of the camera's adapter and body lists (words 80 and 82).
    uint16_t GetAdapterListCount() const { return Get16(80); }
    uint16_t GetBodyListCount() const { return Get16(82); }
    /// 0 camera, 1 live video, 2 m, 3 focus capabilities; 0 for others.
    uint32_t GetCapabilities(uint32_t which) const;
    uint16_t GetBodyWord80() const { return Get16(80); }
    uint16_t GetBodyWord82() const { return Get16(82); }
    uint32_t GetEventBits() const { return Get32(88); }
    uint32_t GetShutter() const { return Get32(92); }
    void SetShutter(uint32_t fraction) { Set32(92, fraction); }
    uint32_t GetAperture() const { return Get32(96); }
    void SetAperture(uint32_t fraction) { Set32(96, fraction); }
    uint16_t GetExposureMode() const { return Get16(100); }
    void SetExposureMode(uint16_t value) { Set16(100, value); }
    /// Stops: the stored twelfths / 12 (0 on a page shorter than 104).
    double GetEvAdjust() const;
    void SetEvAdjust(double stops);
    uint32_t GetLightmeterMode() const { return Get32(104); }
    void SetLightmeterMode(uint32_t value) { Set32(104, value); }
    uint32_t GetFocusMode() const { return Get32(108); }
    void SetFocusMode(uint32_t value) { Set32(108, value); }
    uint16_t GetBodyWord112() const { return Has(112, 3) ? static_cast<uint16_t>(Get16(112) | 0x80) : 0; }
    void SetBodyWord112(uint16_t value) { Set32(112, value); }
    uint16_t GetMirrorPosition() const { return Has(114, 3) ? Get16(114) : 0; }
    void SetMirrorPosition(uint16_t value) { Set32(114, value); }
    uint16_t GetStep() const { return Has(116, 3) ? Get16(116) : 0; }
    void SetStep(uint16_t value) { Set32(116, value); }
};

class CModePageLiveVideoCF : public CModePage {
public:
    CModePageLiveVideoCF() : CModePage(0x26, 32) {}
    uint8_t GetImageType() const { return Get8(12); }
    void SetImageType(uint8_t value) { Set8(12, value); }
    void SetCrop(uint16_t left, uint16_t right, uint16_t top, uint16_t bottom, uint8_t step);
    void SetCropRows(uint16_t top, uint16_t bottom, uint8_t step);
    uint8_t GetCropStep() const { return Get8(21); }
    void SetExposureTime(uint32_t value) { Set32(22, value); }
    uint32_t GetFrameBytes() const { return Get32(26); }
    uint16_t GetPixels() const { return Get16(30); }
    uint16_t GetLines() const { return Get16(32); }
    uint16_t GetDarkLines() const { return Get16(34); }
    uint32_t GetFrameNumber() const { return Get32(36); }
};

class CModePageCard : public CModePage {
public:
    CModePageCard() : CModePage(0x27, 67) {}
    bool IsCardPresent() const { return Get8(12) != 0; }
    bool GetCardFlag2() const { return Get8(13) != 0; }
    bool GetCardFlag3() const { return Get8(14) != 0; }
    bool GetCardFlag4() const { return Get8(15) != 0; }
    uint8_t GetCardByte16() const { return Get8(16); }
    uint16_t GetCardWord17() const { return Get16(17); }
    /// 6 bytes and a terminating 0 into out (7 bytes).
    void GetCardText(char* out) const { GetText(19, 6, out); }
    uint8_t GetCardByte25() const { return Get8(25); }
    uint8_t GetCardByte26() const { return Get8(26); }
    /// Values 1 to 12; 0 for other numbers.
    uint32_t GetCardValue(uint32_t number) const { return number >= 1 && number <= 12 ? Get32(23 + 4 * number) : 0; }
};

class CModePageCardFAT : public CModePage {
public:
    CModePageCardFAT() : CModePage(0x2A, 139) {}
    /// 12 bytes and a terminating 0 into out (13 bytes).
    void GetVolumeLabel(char* out) const { GetText(128, 12, out); }
};

class CModePageLogicalDisk : public CModePage {
public:
    explicit CModePageLogicalDisk(uint32_t count) : CModePage(0x2B, 32 * count) {}
    uint16_t GetDiskWord12() const { return Get16(12); }
    uint32_t GetDiskBytes() const { return Get32(24); }
    uint16_t GetDiskWord28() const { return Get16(28); }
    uint32_t GetDiskValue32() const { return Get32(32); }
    uint32_t GetDiskValue36() const { return Get32(36); }
};

class CModePageDisplaySetupCF : public CModePage {
public:
    CModePageDisplaySetupCF() : CModePage(0x2C, 164) {}
    void SetCommand(uint16_t value) { Set16(12, value); }
    void SetDisplayFlags(uint16_t value) { Set16(14, value); }
    void SetDisplayValue(uint16_t value) { Set16(62, value); }
    void SetDisplayValue2(uint32_t value) { Set32(74, value); }
    /// Two lines of at most 30 bytes each (cut, zero-padded); a null line is blank.
    void SetDisplayText(const char* line1, const char* line2);
};

class CModePageI2Crelay2 : public CModePage {
public:
    explicit CModePageI2Crelay2(bool fixed) : CModePage(0x2D, fixed ? 60 : 0) {}
    uint8_t GetVersion() const { return Get8(11); }
    void SetRelayOpen(uint8_t value) { Set8(12, value); }
    void SetRelayMode(uint8_t value) { Set8(13, value); }
    uint32_t GetRelayStatus() const { return Get32(14); }
    void SetTarget(uint8_t value, bool flag) { Set8(18, flag ? value : 0); }
    void SetTransmitRequest(uint8_t value) { Set8(21, value); }
    void SetTransmitLength(uint8_t value) { Set8(22, value); }
    bool IsReceiveReady() const { return Get8(24) != 0; }
    uint8_t GetReceiveLength() const { return Get8(25); }
    /// The 32 data bytes at 27; null on a page shorter than that.
    uint8_t* GetDataBuffer() { return Has(27, 32) ? GetBuffer() + 27 : nullptr; }
    void SetApplyRequest(uint8_t value) { Set8(59, value); }
    uint8_t GetResult1() const { return Get8(60); }
    uint8_t GetResult2() const { return Get8(61); }
    uint32_t GetBodyFeatureWord() const { return Get32(62); }
    uint16_t GetBodyCode() const { return Get16(66); }
};

class CModePageDebugFeatures : public CModePage {
public:
    CModePageDebugFeatures() : CModePage(0x2E, 28) {}
    void SetFeature(uint16_t selector, uint16_t value)
    {
        Set16(12, value);
        Set16(14, selector);
    }
    void SetCommand(uint32_t command, uint32_t argument, uint32_t argument2)
    {
        Set32(24, command);
        Set32(28, argument);
        Set32(32, argument2);
    }
};

class CModePageSystemStatus : public CModePage {
public:
    CModePageSystemStatus() : CModePage(0x33, 0) {}
    uint16_t GetEventFlags() const { return Get16(12); }
    uint8_t GetRoduduedState() const { return Get8(14); }
    /// Bytes 15 to 17, byte 15 lowest.
    uint32_t GetExposureBits() const;
    /// Bytes 18 to 20, byte 18 lowest.
    uint32_t GetModeBits() const;
    int16_t GetErrorNumber() const { return static_cast<int16_t>(Get16(21)); }
    uint8_t GetButtonState() const { return Get8(23); }
    uint16_t GetIso() const { return Get16(24); }
    void SetIso(uint16_t value) { Set32(24, value); }
    uint16_t GetColorTemperature() const { return Get16(26); }
    int16_t GetColorTint() const { return static_cast<int16_t>(Get16(28)); }
    uint8_t GetBatteryState() const { return Get8(30); }
    uint16_t GetTemperature() const { return Get16(31); }
    uint16_t GetMemorySlotCount() const { return Get16(33); }
    /// Records that fit in the transfer length.
    uint32_t GetMemorySlotCapacity() const;
    /// Record i within the transfer length; false (slot untouched) beyond it.
    bool GetMemorySlot(uint32_t index, sMemorySlot& slot) const;
    /// The word after the records (page version 2 and later; 0 otherwise or beyond the page).
    int16_t GetOrientation() const;
    /// Copies at most 19 bytes from offset 14, at most length; the count copied.
    uint32_t CopyStatusBlock(uint8_t* buffer, uint32_t length) const;
};
