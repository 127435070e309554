// The classic protocol object: taking over the link, initialisation, device identity, the
// sensor unit, the link limits, the tether mode and the gains.
#include "camera/link/VarnelholmHW.h"

#include "camera/catalogues/BodyCatalogue.h"
#include "camera/link/HWInterface.h"
#include "core/foundation/DebugManager.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Holds the camera's identity and sensor-unit data as local copies and answers queries on link
// limits, tethering, gain and versions. Initialisation runs the base level first, then resets the
// session state, reads the identity from page 0x20 and the sensor unit from page 0x24. That order
// matters, because the unit record takes its serial number and firmware version from identity_.
// Queries check the valid flags of identity_ and unit_ and fall back to fixed values where there
// is no valid record. CheckDevice drops stale copies and reads the sensor unit again. The tether
// methods share the bits of state_.tetherWord.
constexpr uint32_t kBadSerial = 1234567;

}  // namespace

sDateParts GetCurrentDateParts()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // std::tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}

// The base starts with a null transport and AdoptLink then takes the link from the generic object,
// so the later steps work on an adopted link.
CVarnelholmHW::CVarnelholmHW(CCameraHW& generic) : CCameraHW(nullptr)
{
    AdoptLink(generic);
    // Four bytes take the three letters and the terminating zero.
    std::memcpy(tag_, "Vhw", 4);
    ClearRemoteExposures();
    shortStatus_ = std::make_unique<CModePageShortStatus>(8);
    systemStatus_ = std::make_unique<CModePageSystemStatus>();
    capture_.minimumDelay = 3000;
    // The qualified call picks the base version, so the override of this class, which may write
    // the capture page, does not run during construction.
    CCameraHW::SetExposureTime(125);
}

CVarnelholmHW::~CVarnelholmHW() = default;

// Initialisation and identity.

int CVarnelholmHW::InitCamera(uint32_t timeout, int tetherMode, bool* sameDevice)
{
    return InitCameraLevels(timeout, tetherMode, false, sameDevice);
}

// Level 2 runs only after the base level returned 0 and level1Only is off; its result then becomes
// the result. With level1Only a success returns 0 without reading identity or sensor unit here.
int CVarnelholmHW::InitCameraLevels(uint32_t timeout, int tetherMode, bool level1Only, bool* sameDevice)
{
    int result = CCameraHW::InitCamera(timeout, tetherMode, sameDevice);
    if (result == 0 && !level1Only)
        return InitCameraLevel2();
    if (result != 0)
        DebugTrace("InitCameraLevel1 failed %d", result);
    return result;
}

// Puts the mirror of the camera back to its starting state before any page is read, so flags from
// an earlier session cannot mix with the new device. A failed identity read ends here, because the
// sensor-unit record copies fields from the identity.
int CVarnelholmHW::InitCameraLevel2()
{
    ClearRemoteExposures();
    pictureReady_ = false;
    backInitialized_ = true;
    cameraSetupChanged_ = false;
    busy_ = false;
    state_.remoteSetupChanged = 0;
    settingsChanged_ = false;
    liveVideoPicture_ = liveVideoRunning_ = cardChanged_ = false;
    singleShot_ = true;
    pendingMemory_ = false;
    pollShortStatus_ = true;
    bracketType_ = 0;
    subMode_ = 0;
    pendingSince_ = 0;
    captureRequested_ = false;
    liveVideoArmed_ = false;
    outputMask_ = 0;
    temperatureCount_ = 0;
    // 99 is the code for a body without a catalogue match.
    body_.type = 99;
    adapterCode_ = 0;
    int result = ReadDeviceIdentity();
    if (result != 0)
        return result;
    return ReadSensorUnitInfo();
}

// Clears the valid flag first and sets it again only after the version read succeeded, so a failed
// page read leaves no identity that looks usable. Card and disk counts go too, since they belong
// to the device seen before. Returns -2 when the page cannot be read, otherwise the result of the
// version read.
int CVarnelholmHW::ReadDeviceIdentity()
{
    identity_.valid = 0;
    disk_.capacity = disk_.imageCount = 0;
    card_.readTime = 0;
    cardDebounce_ = 0;
    card_.present = 0;
    sensorUnitInvalid_ = 0;
    CModePageDeviceID2 page;
    if (ReadModePage(page, 0x20) != 0)
        return -2;
    sDeviceIdentity cleared;
    identity_ = cleared;
    identity_.deviceType = page.GetDeviceType();
    deviceRevision_ = page.GetIdByte();
    // The serial-number channel of the newest backs is not offered here: the page has it.
    identity_.serialNumber = page.GetSerialNumber();
    page.GetIdText(identity_.productText);
    // The signed cast catches serials from 0x80000000 up, such as 0xFFFFFFFF. These and kBadSerial
    // are replaced by 1, and the flag makes ReadSensorUnitInfo use its defaults.
    if (static_cast<int32_t>(identity_.serialNumber) < 0 || identity_.serialNumber == kBadSerial) {
        identity_.serialNumber = 1;
        sensorUnitInvalid_ = 1;
    }
    identity_.firmwareVersion = page.GetFirmwareVersion();
    int result = ReadDeviceVersions();
    if (result != 0)
        return result;
    identity_.valid = 1;
    ReadLogicalDiskInfo(nullptr, false);
    // Slots are asked for from firmware 133 up and outside generation 4; otherwise the count
    // becomes 0 and replaces any older one.
    memorySlotCount_ = identity_.firmwareVersion > 132 && generation_ != 4 ? static_cast<uint16_t>(GetMemorySlotCount()) : 0;
    return 0;
}

// Reads page 0x20 for itself, so RefreshIdentity can call it without the full identity read.
int CVarnelholmHW::ReadDeviceVersions()
{
    CModePageDeviceID2 page;
    int result = ReadModePage(page, 0x20);
    if (result != 0)
        return result;
    identity_.firmwareVersion = page.GetFirmwareVersion();
    identity_.version20 = page.GetVersion2();
    identity_.version21 = page.GetVersion3();
    identity_.version22 = page.GetVersion4();
    identity_.version23 = page.GetVersion5();
    identity_.version24 = page.GetVersion6();
    uint32_t value = 0;
    // This value is optional: it is asked for only while the tether word is non-zero, and a
    // failure leaves version26 as it was without failing the method.
    if (state_.tetherWord != 0 && ReadValueF0(value) == 0)
        identity_.version26 = value;
    memorySlotCount_ = identity_.firmwareVersion > 132 && generation_ != 4 ? static_cast<uint16_t>(GetMemorySlotCount()) : 0;
    return 0;
}

// With a valid identity, device type and serial number stay and only the versions are read again.
// They are zeroed first, so a failed read leaves zeros, which GetVersionInfos skips, rather than
// stale numbers.
int CVarnelholmHW::RefreshIdentity()
{
    if (identity_.valid == 0)
        return ReadDeviceIdentity();
    inquiry_[0] = 0;
    identity_.version20 = identity_.version21 = identity_.version22 = 0;
    identity_.version23 = identity_.version24 = identity_.version26 = 0;
    return ReadDeviceVersions();
}

int CVarnelholmHW::ReadValueF0(uint32_t& value)
{
    // The lock is held until the method returns, so the command and its task status stay together.
    // A contended lock gives -1 before anything is sent.
    CHWLock lock(*this);
    if (lock.IsContended())
        return -1;
    uint8_t cdb[10] = {0xF0, 0, 0, 0, 0, 0, 0, 4, 0, 0};
    uint8_t bytes[4] = {};
    int16_t result = transport_->SendCommand(cdb, sizeof bytes, bytes, false);
    if (result != 0)
        return result;
    // The four bytes are taken in host byte order. The value is stored before the task status is
    // known, so callers must use it only when the result is 0.
    std::memcpy(&value, bytes, sizeof value);
    return transport_->GetTaskStatus();
}

// A page that cannot be read counts as a different device.
bool CVarnelholmHW::IsSameDevice()
{
    CModePageDeviceID2 page;
    if (ReadModePage(page, 0x20) != 0)
        return false;
    return identity_.valid != 0 && page.GetDeviceType() == identity_.deviceType &&
           page.GetSerialNumber() == identity_.serialNumber;
}

bool CVarnelholmHW::IsSameSensorUnit()
{
    CModePageEEPROM page(!SupportsFeature(512));
    if (ReadModePage(page, 0x24) != 0)
        return false;
    return unit_.valid != 0 && unit_.backType == page.GetBackType();
}

// Without keep, the base result is returned and the stored records stay untouched. With keep, a
// changed back type on the same device drops the unit record alone, while a different device drops
// both records and the identified state.
bool CVarnelholmHW::CheckDevice(bool keep)
{
    bool result = CCameraHW::CheckDevice(keep);
    if (!keep)
        return result;
    if (result && IsSameDevice()) {
        if (transport_ != nullptr && unit_.valid != 0 && !IsSameSensorUnit())
            unit_.valid = 0;
        result = true;
    } else {
        unit_.valid = 0;
        identity_.valid = 0;
        identified_ = false;
        result = false;
    }
    // Reached with a valid identity only on the same-device path, so a swapped sensor unit is read
    // again here. The outcome of that read does not change the return value.
    if (identity_.valid != 0 && unit_.valid == 0)
        ReadSensorUnitInfo();
    return result;
}

// Needs identity_ to be filled already, since serial number and firmware version are copied from
// it. The valid flag is left to the caller.
void CVarnelholmHW::TakeSensorUnitPage(const CModePageEEPROM& page)
{
    unit_.backType = page.GetBackType();
    unit_.serialNumber = identity_.serialNumber;
    unit_.firmwareVersion = identity_.firmwareVersion;
    unit_.positionsLayout = 1;
    unit_.options = page.GetOptionsWord();
    unit_.unitSerial = static_cast<uint16_t>(page.GetUnitSerial());
    unit_.irType = page.GetIrType();
    // A debug value above zero replaces the page's sensor type, cut to a whole number; the
    // 12-to-14 rule below applies to it as well.
    double simulated = GetDebugValue("VideoSimulate");
    unit_.sensorType = simulated > 0 ? static_cast<uint32_t>(simulated) : page.GetSensorType();
    // The sensor12As14 switch lives in unit_ itself and does not come from the page, so clearing
    // the whole record before this point would lose it.
    if (unit_.sensor12As14 != 0 && unit_.sensorType == 12)
        unit_.sensorType = 14;
    unit_.sensorUnitWord = page.GetSensorUnitWord();
    unit_.value33 = page.GetValue33();
    unit_.gainValue = page.GetGainValue();
    sMultiShotBlock block;
    page.GetMultiShotBlock(block);
    for (int i = 0; i < 16; ++i) {
        unit_.multiShotRows[i][0] = block.rows[i].a;
        unit_.multiShotRows[i][1] = block.rows[i].b;
        unit_.multiShotRows[i][2] = block.rows[i].c;
    }
    std::copy(block.extra, block.extra + 3, unit_.multiShotExtra);
    // The rows are copied in any case, but they count as valid only when the back type is a
    // multi-shot one too.
    unit_.multiShotValid = block.valid && IsMultiShotBackType(static_cast<int32_t>(unit_.backType)) ? 1 : 0;
}

// The valid flag falls first, so after a failed EEPROM read the getters return their fallbacks.
// The capture page is still tried then, but the result depends on the EEPROM page alone.
int CVarnelholmHW::ReadSensorUnitInfo()
{
    unit_.valid = 0;
    CModePageEEPROM page(!SupportsFeature(512));
    int read = ReadModePage(page, 0x24);
    if (read == 0) {
        TakeSensorUnitPage(page);

        uint16_t year = 0;
        uint8_t month = 0;
        uint8_t day = 0;
        page.GetDate(year, month, day);
        bool badDate = year < 2005 || year > 2050 || day < 1 || day > 31 || month < 1 || month > 12;
        // One implausible field rejects the whole page. The flag set here stays until
        // ReadDeviceIdentity clears it, so further reads take the defaults as well. The
        // corrections for sensor types 8, 9 and 11 apply only to a plausible page.
        if (sensorUnitInvalid_ != 0 || unit_.options == 0xFFFF || unit_.unitSerial == 0xFFFF || badDate) {
            // Impossible EEPROM values: fixed defaults keep the sensor queries usable.
            sensorUnitInvalid_ = 1;
            unit_.backType = 0;
            unit_.positionsLayout = 0;
            unit_.options = 0;
            unit_.unitSerial = 0;
            unit_.sensorType = 6;
            unit_.sensorUnitWord = 4192;
            unit_.value33 = 0;
            unit_.gainValue = 194;
            unit_.multiShotValid = 0;
        } else if (unit_.sensorType == 8) {
            unit_.positionsLayout = 0;
        } else if (unit_.sensorType == 11) {
            unit_.sensorUnitWord = 8704;
            unit_.positionsLayout = 0;
        } else if (unit_.sensorType == 9) {
            unit_.sensorUnitWord = 7680;
            unit_.positionsLayout = 0;
        }
        unit_.valid = 1;
    }
    // Either length above 75 marks the long page: 75 does not, 76 does. GetSensorModeFlag uses the
    // mark, and a failed read leaves it unchanged.
    if (SupportsFeature(4096)) {
        CModePageCapture2 capturePage(SupportsFeature(256));
        if (ReadModePage(capturePage, 0x23) == 0)
            unit_.longCapturePage = capturePage.GetDataLength() > 75 || capturePage.GetTransferLength() > 75 ? 1 : 0;
    }
    return read == 0 ? 0 : -1;
}

// Link limits.

uint32_t CVarnelholmHW::MaxBlockSize()
{
    // A transfer limit of 131071 gives 129024, which is 63 blocks of 2048. The cap of 2048000 is
    // itself a multiple of 2048, so the result stays aligned.
    if (identified_ && transport_ != nullptr)
        return std::min<uint32_t>(RoundDownToMultiple(transport_->GetMaxTransferSize(), 2048), 2048000);
    DebugTrace("CVarnelholmHW::MaxBlockSize() %d %p", identified_ ? 1 : 0, static_cast<void*>(&transport_));
    return 0;
}

// May exceed MaxBlockSize: an image block of 5000 bytes with a limit of 4096 gives 6144, so that
// one whole image block fits.
uint32_t CVarnelholmHW::MaxImageBlockSize()
{
    uint32_t size = MaxBlockSize();
    if (size < disk_.imageBlockSize)
        return RoundUpToMultiple(disk_.imageBlockSize, 2048);
    return size;
}

uint32_t CVarnelholmHW::CalibrationBlockSize()
{
    CModePageDeviceID2 page;
    return ReadModePage(page, 0x20) == 0 ? page.GetDeviceValue37() : 0;
}

uint32_t CVarnelholmHW::CalibrationBlockCount()
{
    CModePageDeviceID2 page;
    return ReadModePage(page, 0x20) == 0 ? page.GetCalibrationBlockCount() : 0;
}

// Gives the largest run of whole calibration blocks within MaxBlockSize: blocks of 10000 with a
// limit of 129024 give 12 blocks, or 120000. The zero test guards the division, and a block larger
// than the limit gives 0. Generation 4 gets at most one block.
uint32_t CVarnelholmHW::CalibrationTransferSize()
{
    uint32_t block = CalibrationBlockSize();
    if (block == 0)
        return 0;
    uint32_t fit = MaxBlockSize() / block;
    if (generation_ == 4 && fit > 1)
        fit = 1;
    return block * fit;
}

// Where the system-status page is in use, the count is the mirrored field after a successful poll;
// otherwise page 0x22 is read. Either failure gives 0.
int CVarnelholmHW::GetMemorySlotCount()
{
    if (systemStatusMode_ > 0)
        return PollStatus(1, 500) == 0 ? memorySlotCount_ : 0;
    CModePageMemory2 page;
    if (ReadModePage(page, 0x22) != 0)
        return 0;
    return page.GetMemorySlotCount();
}

// Tether mode.

int CVarnelholmHW::SetRodudued(int mode, bool capture)
{
    int result = CCameraHW::SetRodudued(mode, mode != 0 || !capture);
    static const char* const kModes[] = {"Disabled", "Normal", "3FR"};
    DebugLog("SetRodudued(%s %s)", mode >= 0 && mode <= 2 ? kModes[mode] : "?",
             capture ? "CaptureEnabled" : "CaptureDisabled");
    uint32_t oldBit4 = state_.tetherWord & 0x10;
    state_.tetherWord = (static_cast<uint32_t>(mode) & 7) | (capture ? 8 : 0) | oldBit4;
    if (mode != 0) {
        uint32_t start = Now();
        while (Now() - start < 17)
            Pause(17 - (Now() - start));
        AwaitReady(120000, false);
        ReadLogicalDiskInfo(nullptr, false);
        if (capture) {
            result = CCameraHW::SetRodudued(mode, false);
            state_.tetherWord = (static_cast<uint32_t>(mode) & 7) | 8 | oldBit4;
            state_.lastStatusPoll = Now();
            if (mode == 2)
                return SetDisplayText("Shooting to\nhost disk");
        }
    }
    return result;
}

// With capture off the change is marked as blocked: 0x01 becomes 0x11 and the result is true. With
// capture on any mark is removed: 0x19 becomes 0x09 and the result is false.
bool CVarnelholmHW::RoduduChangesBlocked()
{
    if ((state_.tetherWord & 8) == 0) {
        state_.tetherWord = (state_.tetherWord & 0xF) | 0x10;
        return true;
    }
    state_.tetherWord &= 0xF;
    return false;
}

// Reports a marked block once, when capture has since been allowed: 0x19 gives true and becomes
// 0x09, so the next call gives false.
bool CVarnelholmHW::RoduduChangesUnblocked()
{
    if ((state_.tetherWord & 0x18) == 0x18) {
        state_.tetherWord &= ~0x10u;
        return true;
    }
    return false;
}

// Mode 0 only clears the local tether, disk and card state and sends no command from here; other
// modes go to the base.
void CVarnelholmHW::ResetRodudu(int mode)
{
    if (mode != 0) {
        CCameraHW::SetRodudued(mode, true);
        return;
    }
    disk_.dirty = 0;
    state_.tetherWord = 0;
    card_.readTime = 0;
    cardDebounce_ = 0;
    card_.present = 0;
}

// Sensor unit.

int CVarnelholmHW::GetSensorType()
{
    return unit_.valid != 0 ? static_cast<int>(unit_.sensorType) : 4;
}

int CVarnelholmHW::GetIrType()
{
    return unit_.valid != 0 ? static_cast<int>(unit_.irType) : 0;
}

int CVarnelholmHW::GetSensorUnitType()
{
    // Without a valid unit the type is 0. Otherwise types below 15 are raised to 15, so 3 gives 15
    // and 22 stays 22, and the option bit turns only an exact 15 into 17.
    if (unit_.valid == 0)
        return 0;
    uint32_t type = unit_.backType;
    if (type == 15 && (unit_.options & 4) != 0)
        return 17;
    return static_cast<int>(std::max<uint32_t>(type, 15));
}

// Chooses the formula in GetGainOf. Without a valid unit GetSensorType gives 4, which leads to
// model 3.
int CVarnelholmHW::GetGainModel()
{
    int type = GetSensorType();
    if (type >= 8 && type <= 10)
        return 4;
    return type == 11 ? 5 : 3;
}

double CVarnelholmHW::GetGainScale()
{
    static const double kScales[] = {0.558, 1.0, 0.558, 1.0, 0.553, 0.556};
    int type = GetSensorType();
    // The table starts at sensor type 4, so type 8 takes the fifth entry, 0.553; types outside 4
    // to 9 are not scaled.
    return type >= 4 && type <= 9 ? kScales[type - 4] : 1.0;
}

int CVarnelholmHW::GetBitsPerSample()
{
    return GetGainModel() == 4 && SupportsFeature(16) ? 13 : 14;
}

double CVarnelholmHW::GetGainOf(bool withFlag)
{
    if (!withFlag)
        return 2.85;
    double g = unit_.gainValue;
    double s = GetGainScale();
    int type = GetSensorType();
    switch (GetGainModel()) {
    case 2:
        // No sensor type in GetGainModel leads to model 2, so only an override can reach this
        // case. A value of 63 gives 6 and a value of 0 gives 1.
        return 6 / ((63 - g) / 63 * 5 + 1);
    case 3:
        // With the fallback values of ReadSensorUnitInfo, type 6 and gain value 194, this gives
        // about 1.79.
        if (type == 4 || type == 6)
            return std::pow(10.0, g * 0.0017595) * s * 1.46218;
        // The sum is in decibels and g is a double, so the division by 928 does not truncate. A
        // value of 95 leaves 5.3 dB, a gain of about 1.84.
        return std::pow(10.0, ((g - 95) * 34 / 928 + 2 + 3.3) / 20);
    case 4:
        if (type == 8 || type == 9)
            return s * std::pow(10.0, g * 0.0017612);
        return std::pow(10.0, g * 0.035 / 20);
    case 5: {
        // Bits 10 and 11 are a coarse step of 3 dB each and the low ten bits a fine step of 0.0359
        // dB, on a base of 2.76 dB. The word 0x400 gives 5.76 dB, a gain of about 1.94.
        uint32_t word = unit_.gainValue;
        return s * std::pow(10.0, ((((word >> 10) & 3) * 3 + (word & 0x3FF) * 0.0359 + 5.76 - 3) / 20));
    }
    default:
        return 2.85;
    }
}

double CVarnelholmHW::GetInverseGain()
{
    double gain = GetGain();
    // A gain of 2 gives 1/65536; a zero gain gives 0 instead of a division by zero.
    return gain != 0 ? std::ldexp(1.0, -15) / gain : 0;
}

bool CVarnelholmHW::SupportsMultiShotPositions()
{
    return unit_.valid != 0 && unit_.multiShotValid != 0 && SupportsFeature(128);
}

bool CVarnelholmHW::GetLogicalMultiPositions(uint8_t xOut[16], uint8_t yOut[16])
{
    if (!SupportsMultiShotPositions())
        return false;
    // Sorts one column into classes 0 to 3 by its own range. With values from 0 to 90, mid is 45
    // and third is 30: below 15 is class 0, below 45 class 1, from 75 up class 3 and the rest
    // class 2. A column of equal values falls wholly into class 3.
    auto classes = [&](int column, uint8_t out[16]) {
        int low = unit_.multiShotRows[0][column];
        int high = low;
        for (const auto& row : unit_.multiShotRows) {
            low = std::min<int>(low, row[column]);
            high = std::max<int>(high, row[column]);
        }
        int mid = (low + high) / 2;
        int third = (high - low) / 3;
        for (int i = 0; i < 16; ++i) {
            int v = unit_.multiShotRows[i][column];
            out[i] = v < mid - third ? 0 : v < mid ? 1 : v >= mid + third ? 3 : 2;
        }
    };
    uint8_t x[16];
    uint8_t y[16];
    classes(0, x);
    classes(1, y);
    for (int i = 0; i < 16; ++i) {
        // XOR with 3 reverses a class, so 0 and 3 change places, as do 1 and 2. The layouts differ
        // in which axes are reversed and whether x and y are exchanged.
        switch (unit_.positionsLayout) {
        case 0: xOut[i] = x[i]; yOut[i] = y[i] ^ 3; break;
        case 1: xOut[i] = y[i] ^ 3; yOut[i] = x[i] ^ 3; break;
        case 2: xOut[i] = x[i] ^ 3; yOut[i] = y[i]; break;
        default: xOut[i] = y[i]; yOut[i] = x[i]; break;
        }
    }
    return true;
}

// The buffer must hold kSensorUnitRecordSize bytes. Words are stored low byte first. Even with
// reread, the unit serial, gain, options and sensor type come from unit_, so a valid unit is
// needed either way. A failed reread returns false with the buffer already zeroed.
bool CVarnelholmHW::ReadSensorUnitEeprom(uint8_t* record, bool reread)
{
    if (unit_.valid == 0 || record == nullptr)
        return false;
    std::memset(record, 0, kSensorUnitRecordSize);
    auto put16 = [&](uint32_t at, uint32_t value) {
        record[at] = static_cast<uint8_t>(value);
        record[at + 1] = static_cast<uint8_t>(value >> 8);
    };
    auto put32 = [&](uint32_t at, uint32_t value) {
        put16(at, value);
        put16(at + 2, value >> 16);
    };
    uint16_t rows[16][3] = {};
    uint16_t extra[3] = {};
    bool blockValid = false;
    if (reread) {
        CModePageEEPROM page(!SupportsFeature(512));
        if (ReadModePage(page, 0x24) != 0)
            return false;
        put16(0, page.GetBackType());
        record[122] = page.GetVersion();
        sMultiShotBlock block;
        page.GetMultiShotBlock(block);
        blockValid = block.valid;
        for (int i = 0; i < 16; ++i) {
            rows[i][0] = block.rows[i].a;
            rows[i][1] = block.rows[i].b;
            rows[i][2] = block.rows[i].c;
        }
        std::copy(block.extra, block.extra + 3, extra);
        // A page too short for this field gives 0xFFFF, which keeps a missing value apart from a
        // real zero.
        put16(96, page.Has(31, 2) ? page.GetValue31() : 0xFFFF);
        sDateParts date;
        if ((sensorUnitInvalid_ != 0 || identity_.serialNumber == kBadSerial) && camera_ != nullptr) {
            date = GetCurrentDateParts();
        } else {
            uint16_t year = 0;
            uint8_t month = 0;
            uint8_t day = 0;
            page.GetDate(year, month, day);
            date.year = year;
            date.month = month;
            date.day = day;
        }
        put16(100, static_cast<uint32_t>(date.year));
        put16(102, static_cast<uint32_t>(date.month));
        put16(104, static_cast<uint32_t>(date.day));
        put32(128, page.GetOperatingSeconds());
        put32(132, page.GetCounter2());
        put32(140, page.GetCounter3());
    } else {
        // Without a reread the date, the counters and the word at 96 stay zero from the memset,
        // because unit_ does not supply them here.
        put16(0, unit_.backType);
        put16(122, unit_.firmwareVersion);
        blockValid = unit_.multiShotValid != 0;
        std::memcpy(rows, unit_.multiShotRows, sizeof rows);
        std::copy(unit_.multiShotExtra, unit_.multiShotExtra + 3, extra);
    }
    record[84] = blockValid ? 9 : 8;
    put16(2, unit_.unitSerial);
    // Packs the low bytes of the 16 rows, three per row, into bytes 4 to 51, right up to the words
    // that start at 52.
    for (int i = 0; i < 16; ++i)
        for (int k = 0; k < 3; ++k)
            record[4 + 3 * i + k] = static_cast<uint8_t>(rows[i][k]);
    put16(52, extra[0]);
    put16(56, extra[0]);
    put16(54, extra[1]);
    put16(58, extra[1]);
    put16(88, extra[2]);
    put16(92, unit_.gainValue);
    put16(94, unit_.value33);
    put16(116, unit_.sensorType);
    put16(118, unit_.irType);
    put16(120, unit_.positionsLayout);
    put16(124, unit_.options);
    // Repeats the first four rows with full words for the first two columns, six bytes apart: row
    // 1 lies at 66, 68 and 70. The last group ends before byte 84.
    for (int i = 0; i < 4; ++i) {
        put16(60 + 6 * i, rows[i][0]);
        put16(62 + 6 * i, rows[i][1]);
        record[64 + 6 * i] = static_cast<uint8_t>(rows[i][2]);
    }
    return true;
}

bool CVarnelholmHW::GetSerialString(char* buffer, uint32_t size)
{
    if (buffer == nullptr || size == 0)
        return false;
    // Emptied before the checks, so a false result after this point leaves an empty string.
    buffer[0] = 0;
    if (!identified_ || identity_.valid == 0 || unit_.valid == 0)
        return false;
    int32_t unitType = GetSensorUnitType();
    int32_t sensorType = GetSensorType();
    if (IsSerialTextInEeprom(unitType, sensorType).first) {
        char text[10] = {};
        if (GetSerialText(text) != 0)
            return false;
        std::snprintf(buffer, size, "%s", text);
        return true;
    }
    FormatSerialNumber(buffer, size, GetControllerSerialNo(), GetSerialNumber(), unitType, sensorType);
    return true;
}

uint32_t CVarnelholmHW::GetVersionInfo(int type)
{
    if (identity_.valid == 0)
        return 0;
    switch (type) {
    case 19: case 33: return identity_.firmwareVersion;
    case 20: case 27: return identity_.version20;
    case 21: case 28: return identity_.version21;
    case 22: case 29: return identity_.version22;
    case 23: case 30: return identity_.version23;
    case 24: case 31: return identity_.version24;
    case 26: case 32: return identity_.version26;
    case 34: return identity_.version34;
    // The codes map straight onto the array, 35 to index 0 and 39 to index 4.
    case 35: case 36: case 37: case 38: case 39: return identity_.version35to39[type - 35];
    default: return 0;
    }
}

void CVarnelholmHW::GetVersionInfos(std::map<int, uint32_t>& versions)
{
    // Unknown versions read as 0 and are left out, and entries already in the map for them stay.
    // Codes above 26 are not listed.
    for (int type : {19, 20, 21, 22, 23, 24, 26}) {
        uint32_t version = GetVersionInfo(type);
        if (version != 0)
            versions[type] = version;
    }
}

bool CVarnelholmHW::GetSensorModeFlag()
{
    if (GetSensorType() == 6) {
        if (SupportsFeature(0x20))
            return true;
        return SupportsFeature(0x40) && unit_.longCapturePage != 0;
    }
    // The sensor catalogue names no such mode for the other sensor types.
    return false;
}

bool CVarnelholmHW::TakeDisplayMessage(char* buffer, uint32_t length)
{
    const char* message = PendingDisplayMessage();
    if (message[0] == 0)
        return false;
    // The copy must come before the clearing, since the message pointer refers to the pending text
    // itself. The text is cleared even when the buffer is null or too short for all of it.
    if (buffer != nullptr && length > 0)
        std::snprintf(buffer, length, "%s", message);
    ClearPendingDisplayMessage();
    return true;
}

void CVarnelholmHW::SetInterface(CHWInterface* transport)
{
    if (!identified_) {
        CCameraHW::SetInterface(transport);
        return;
    }
    // Kept from before the base call, so the test below judges the state in which the link went
    // down.
    bool wasInitialized = backInitialized_;
    CCameraHW::SetInterface(transport);
    if (!identified_ && !wasInitialized) {
        int result = 0;
        SynchronizeWithCamera(result, 9);
    }
}

// Generation 4 is decided before the firmware test; for the others, firmware 133 still gives 48
// and 134 gives 49.
uint32_t CVarnelholmHW::GetImageDirectoryEntrySize()
{
    if (generation_ == 4)
        return 57;
    return identity_.firmwareVersion > 133 ? 49 : 48;
}
