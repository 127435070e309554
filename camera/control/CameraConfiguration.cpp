/*
 * Keeps one camera configuration as an array of integers indexed by the setting enum, and converts
 * it between a keyed store and the camera's fixed binary block. The kSettings table drives
 * resetting and the keyed form, while the block layout is hand-coded in EncodeSettings and its
 * mirror, DecodeSettings. Both ways of loading reset to defaults first, so a setting the source
 * lacks still gets a defined value. The block buffer is a member that is updated in place, so
 * bytes and bits that the encoder leaves alone survive from the last block held there.
 */
#include "camera/control/CameraConfiguration.h"

#include "camera/link/CameraValueCodes.h"
#include "core/foundation/KeyCoder.h"
#include "core/foundation/LocalizedText.h"
#include "core/records/Preferences.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// One row per setting. Booleans share the int32_t storage as 0 or 1, and isBool decides whether
// the keyed store sees a bool or an int.
struct sSettingInfo {
    const char* key;
    bool isBool;
    int32_t initial;
};

// Key, kind and default of every setting, in the order of the enum. The ISO and aperture
// defaults are filled in by ResetSettings.
constexpr sSettingInfo kSettings[CCameraConfiguration::kSettingCount] = {
    {"CamConfAFButtonMode", false, 0},
    {"CamConfTrueFocusAFS", true, 0},
    {"CamConfAFButtonScan", false, 0},
    {"CamConfControlLock", false, 0},
    {"CamConfAFAssistLight", false, 1},
    {"CamConfFlashSync", false, 0},
    {"CamConfDriveMode", false, 0},
    {"CamConfControlWheelDirection", false, 0},
    {"CamConfApertureControlInManual", false, 0},
    {"CamConfApertureIndication", false, 0},
    {"CamConfHideBTMode", true, 0},
    {"CamConfShowISO", true, 1},
    {"CamConfShowEV", true, 1},
    {"CamConfShowHistogram", true, 1},
    {"CamConfAELockAtHalfPress", true, 0},
    {"CamConfBackDisplayOnOff", false, 0},
    {"CamConfGripRearButtonAEL", false, 17},
    {"CamConfGripRearButtonUser", false, 18},
    {"CamConfGripFrontButtonMUP", false, 8},
    {"CamConfGripFrontButtonStopDown", false, 2},
    {"CamConfRearWheelQuickAdjust", true, 1},
    {"CamConfGripBackButtonP1", false, 3},
    {"CamConfGripBackButtonP2", false, 1},
    {"CamConfISO", false, 0},
    {"CamConfShutter", false, 0x0001007D},
    {"CamConfAperture", false, 0},
    {"CamConfEVIncrement", false, 1},
    {"CamConfWhiteBalance", false, 0},
    {"CamConfManualTemperature", false, 2000},
    {"CamConfEVAdjustValue", false, 0},
    {"CamConfEVAdjustIncrement", false, 0},
    {"CamConfEVFlashValue", false, 0},
    {"CamConfLowFlashWarning", true, 1},
    {"CamConfExtraMirrorDelay", false, 2},
    {"CamConfAlwaysReturnMirror", true, 0},
    {"CamConfExposureMode", false, 1},
    {"CamConfLightMeterMode", false, 0},
    {"CamConfSpotMode", false, 0},
    {"CamConfTrueExposure", true, 1},
    {"CamConfAELockFlashReady", true, 1},
    {"CamConfAELockMagazine", true, 1},
    {"CamConfAELockLens", true, 1},
    {"CamConfAELockOutOfRange", true, 0},
    {"CamConfAELockQuickAdjust", false, 0},
    {"CamConfFocusAid", false, 0},
    {"CamConfBackTiltSensor", false, 0},
    {"CamConfSelfTimerDelay", false, 10},
    {"CamConfSelfTimerSequence", false, 0},
    {"CamConfSelfTimerMirror", false, 0},
    {"CamConfIntervalSelfTimerBehavior", false, 0},
    {"CamConfIntervalTime", false, 13},
    {"CamConfIntervalFrames", false, 3},
    {"CamConfIntervalFramesNoLimit", true, 0},
    {"CamConfIntervalDelay", false, 0},
    {"CamConfBracketingValue", false, 1},
    {"CamConfBracketingFrames", false, 1},
    {"CamConfBracketingParameter", false, 0},
    {"CamConfBracketingSequence", false, 2},
    {"CamConfStandByTime", false, 2},
    {"CamConfBackPowerDown", false, 5},
    {"CamConfBackPowerDownNever", true, 0},
    {"CamConfPowerOff", false, 0},
    {"CamConfSleep", false, 0},
    {"CamConfBeeper", true, 1},
    {"CamConfGPSSetting", true, 1},
    {"CamConfImageFormat", false, 0},
    {"CamConfColorSpace", false, 0},
    {"CamConfBackContrast", false, 5},
    {"CamConfBackBrightness", false, 5},
    {"CamConfBackSoundVolume", false, 0},
    {"CamConfBackMenuCtrlWheelActive", true, 1},
    {"CamConfBackSoundKeyClick", true, 1},
    {"CamConfBackSoundExposureWarning", true, 1},
    {"CamConfBackMarkOverExposure", true, 0},
    {"CamConfShowPreview", true, 1},
    {"CamConfPowerMode", false, 0},
};

// Offsets of the block.
constexpr size_t kFormatOffset = 0;
// The 16-bit format and version words select which fields DecodeSettings uses, so they have to be
// read before it runs.
constexpr size_t kVersionOffset = 2;
constexpr size_t kMarkerOffset = 8;
constexpr size_t kNameOffset = 542;
// The field covers bytes 542 to 572 of the block.
constexpr size_t kNameField = 31;

// Shared by all instances, so the counter is atomic and two threads constructing configurations
// get different numbers.
std::atomic<int32_t> gNextID{0};
// Read by ResetSettings each time it runs. A new value therefore affects later resets and leaves
// existing configurations as they are.
std::atomic<int32_t> gDefaultISO{0};

// Button function value (index) to camera code and back.
constexpr uint8_t kButtonCodes[21] = {0, 1, 2, 16, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 21, 17, 22, 23, 24};
// Inverse of kButtonCodes, so the two tables must be changed together: value 3 is sent as code 16,
// and entry 16 here gives 3 back. Codes 4, 18, 19 and 20 have no value and map to 0.
constexpr int32_t kButtonValues[25] = {0, 1, 2, 4, 0, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 3, 17, 0, 0, 0, 16, 18, 19, 20};

// The range check guards the table index. A value outside 1 to 20 becomes code 0.
uint8_t ButtonCode(int32_t value)
{
    return value >= 1 && value <= 20 ? kButtonCodes[value] : 0;
}

// Codes come from block bytes and can be anything up to 255, so those above 24 are turned into 0
// before the table is indexed.
int32_t ButtonValue(uint8_t code)
{
    return code >= 1 && code <= 24 ? kButtonValues[code] : 0;
}

// Low byte first: the bytes 0x02, 0xA0 read as 0xA002.
uint16_t Read16(const uint8_t* block, size_t offset)
{
    return static_cast<uint16_t>(block[offset] | block[offset + 1] << 8);
}

// Keeps the low 16 bits and drops the rest, so callers must pass values that fit.
void Write16(uint8_t* block, size_t offset, int32_t value)
{
    block[offset] = static_cast<uint8_t>(value & 0xFF);
    block[offset + 1] = static_cast<uint8_t>((value >> 8) & 0xFF);
}

uint8_t Bit(bool on, int bit)
{
    return on ? static_cast<uint8_t>(1u << bit) : 0;
}

bool HasBit(uint8_t byte, int bit)
{
    return (byte >> bit & 1) != 0;
}

// Increment choices: 0 and 1 are the two step sizes, anything else the third.
uint8_t IncrementCode(int32_t value)
{
    return value == 0 ? 4 : value == 1 ? 6 : 12;
}

// Codes other than 4 and 6 all become 2. A stored value of 5 is thus sent as 12 and comes back as
// 2.
int32_t IncrementValue(uint8_t code)
{
    return code == 4 ? 0 : code == 6 ? 1 : 2;
}

}  // namespace

// The ID is drawn once per construction, counting up from 0. CopySettings does not touch it, so a
// configuration keeps its own ID when it takes over another's settings.
CCameraConfiguration::CCameraConfiguration() : fConfigurationID(NextID())
{
    ResetSettings();
}

CCameraConfiguration::~CCameraConfiguration() = default;

int32_t CCameraConfiguration::NextID()
{
    return gNextID.fetch_add(1);
}

// The index is stored unchecked. EncodeSettings copes with one outside its tables by writing a
// fallback code.
void CCameraConfiguration::SetDefaultISO(int32_t isoIndex)
{
    gDefaultISO.store(isoIndex);
}

// An out-of-range setting yields an empty string rather than a null pointer, so the result can be
// used as text without a check.
const char* CCameraConfiguration::SettingKey(Setting setting)
{
    return setting >= 0 && setting < kSettingCount ? kSettings[setting].key : "";
}

// Touches the settings array alone; name, folder, flags and ordering stay as they were.
void CCameraConfiguration::ResetSettings()
{
    for (int i = 0; i < kSettingCount; ++i)
        settings_[i] = kSettings[i].initial;
    // These two must follow the loop, which has just put the table's placeholder zeros into both
    // slots.
    settings_[kISO] = gDefaultISO.load();
    // Apertures are held as a packed fraction, numerator in the high 16 bits and denominator in
    // the low 16, as SameSettings unpacks them.
    settings_[kAperture] = static_cast<int32_t>(ApertureCodeToFNumber(60));
}

// Copies the setting values and nothing else: name, folder, flags, ordering and the block buffer
// remain those of this object.
void CCameraConfiguration::CopySettings(const CCameraConfiguration& other)
{
    settings_ = other.settings_;
}

// Compares values by meaning where the stored bits may differ. Name, folder and flags play no
// part, so two differently named configurations can count as the same.
bool CCameraConfiguration::SameSettings(const CCameraConfiguration& other) const
{
    const auto fNumber = [](int32_t packed) {
        const uint32_t value = static_cast<uint32_t>(packed);
        const uint32_t denominator = value & 0xFFFF;
        // A zero denominator counts as 0.0, which avoids dividing by zero for an aperture that was
        // never given a proper fraction.
        return denominator == 0 ? 0.0 : static_cast<double>(value >> 16) / denominator;
    };
    for (int i = 0; i < kSettingCount; ++i) {
        // The block cannot carry these two faithfully. The encoder writes neither, and the decoder
        // fills kBackPowerDown from the sleep byte and leaves kBackPowerDownNever at its default,
        // so comparing them would report a difference after a mere round trip.
        if (i == kBackPowerDown || i == kBackPowerDownNever)
            continue;
        if (i == kAperture) {
            // Different fractions can stand for one f-number: 0x001C000A is 28/10 and 0x000E0005
            // is 14/5, both 2.8. The tolerance also absorbs small rounding, so 2.8 and 2.85 match
            // while 2.8 and 3.2 do not.
            if (std::fabs(fNumber(settings_[i]) - fNumber(other.settings_[i])) >= 0.1)
                return false;
        } else if (settings_[i] != other.settings_[i]) {
            return false;
        }
    }
    return true;
}

// Writes every setting, including those still at their default, so the stored form does not depend
// on later changes to the table's defaults. The result is 0 in every case.
int16_t CCameraConfiguration::WriteKeys(CKeyCoder& coder)
{
    coder.SetString("CamConfName", name_);
    coder.SetString("CamConfFolderName", folder_);
    coder.SetBool("CamConfIsCurrent", current_);
    coder.SetBool("CamConfFactory", factory_);
    coder.SetBool("CamConfIsLocked", locked_);
    coder.SetInt("CamConfOrdering", ordering_);
    for (int i = 0; i < kSettingCount; ++i) {
        if (kSettings[i].isBool)
            coder.SetBool(kSettings[i].key, settings_[i] != 0);
        else
            coder.SetInt(kSettings[i].key, settings_[i]);
    }
    return 0;
}

int16_t CCameraConfiguration::ReadKeys(CKeyCoder& coder)
{
    // Must come first: the loop below skips absent keys and relies on the defaults already being
    // in place.
    ResetSettings();
    name_ = coder.GetString("CamConfName");
    // Data without a folder key lands in the root folder instead of one with an empty name.
    folder_ = coder.HasKey("CamConfFolderName") ? coder.GetString("CamConfFolderName") : kRootFolder;
    current_ = coder.GetBool("CamConfIsCurrent");
    factory_ = coder.GetBool("CamConfFactory");
    locked_ = coder.GetBool("CamConfIsLocked");
    // -1 marks a configuration for which no ordering was stored, which 0 could not do because it
    // may be a real position.
    ordering_ = coder.HasKey("CamConfOrdering") ? coder.GetInt("CamConfOrdering") : -1;
    for (int i = 0; i < kSettingCount; ++i) {
        // These four are read even if their key is absent, so they then take whatever the coder
        // returns for a missing key instead of the table default.
        const bool always = i == kPowerOff || i == kSleep || i == kImageFormat || i == kPowerMode;
        if (!always && !coder.HasKey(kSettings[i].key))
            continue;
        if (kSettings[i].isBool)
            settings_[i] = coder.GetBool(kSettings[i].key) ? 1 : 0;
        else
            settings_[i] = coder.GetInt(kSettings[i].key);
    }
    return 0;
}

// The returned pointer refers to this object's own buffer. It is valid while the object lives, and
// the contents change with the next call or the next block loaded, so a caller that needs them
// longer must copy them.
const uint8_t* CCameraConfiguration::MakeCameraBlock(uint32_t* size)
{
    uint8_t* block = fCameraBlock.data();
    // Only as many bytes as the camera shows, and never half a character.
    const std::string shown = CutTextAtCharacter(name_, kCameraNameBytes);
    // Clearing the whole field first keeps the tail of a longer earlier name from showing after a
    // shorter one.
    std::memset(block + kNameOffset, 0, kNameField);
    std::memcpy(block + kNameOffset, shown.data(), std::min(shown.size(), kNameField));
    // Terminates the name at the camera's limit even if the text filled every byte before it.
    block[kNameOffset + kCameraNameBytes] = 0;
    EncodeSettings();
    Write16(block, kMarkerOffset, 13);
    // The size is optional; callers that know it can pass null.
    if (size != nullptr)
        *size = kCameraBlockSize;
    return block;
}

// Expects the buffer to have been filled beforehand. Format and version are taken first because
// DecodeSettings branches on them, and the reset supplies kBackPowerDownNever, which the block
// does not hold.
void CCameraConfiguration::SetFromCameraBlock()
{
    const uint8_t* block = fCameraBlock.data();
    blockFormat_ = Read16(block, kFormatOffset);
    blockVersion_ = Read16(block, kVersionOffset);
    ResetSettings();
    const char* text = reinterpret_cast<const char*>(block + kNameOffset);
    // strnlen stops at the end of the field, so a name that fills all 31 bytes without a
    // terminator does not run on into what follows.
    name_.assign(text, strnlen(text, kNameField));
    DecodeSettings();
}

// Translates each setting to the camera's code at a fixed offset. Table lookups are range-checked
// first and fall back to a fixed code, since stored settings can hold any integer. A changed code
// or offset needs the same change in DecodeSettings.
void CCameraConfiguration::EncodeSettings()
{
    uint8_t* b = fCameraBlock.data();
    const auto& s = settings_;
    const auto on = [&s](Setting setting) { return s[setting] != 0; };
    const auto is = [&s](Setting setting, int32_t value) { return s[setting] == value; };

    static constexpr uint8_t kAFButton[4] = {1, 2, 6, 3};
    b[39] = s[kAFButtonMode] >= 0 && s[kAFButtonMode] <= 3 ? kAFButton[s[kAFButtonMode]] : 0;
    b[68] = is(kAFButtonScan, 1) ? 1 : is(kAFButtonScan, 2) ? 2 : 0;
    b[44] = static_cast<uint8_t>(s[kFlashSync] >= 0 && s[kFlashSync] <= 2 ? s[kFlashSync] + 1 : 12);
    b[42] = static_cast<uint8_t>(s[kDriveMode] >= 0 && s[kDriveMode] <= 2 ? s[kDriveMode] : 12);
    b[299] = is(kBackDisplayOnOff, 1) ? 1 : is(kBackDisplayOnOff, 2) ? 2 : 0;
    b[40] = ButtonCode(s[kGripRearButtonAEL]);
    b[32] = ButtonCode(s[kGripRearButtonUser]);
    b[43] = ButtonCode(s[kGripFrontButtonMUP]);
    b[41] = ButtonCode(s[kGripFrontButtonStopDown]);
    b[307] = static_cast<uint8_t>(s[kGripBackButtonP1] & 0xFF);
    b[308] = static_cast<uint8_t>(s[kGripBackButtonP2] & 0xFF);

    static constexpr uint8_t kIsoCodes[5] = {24, 36, 48, 60, 72};
    static constexpr int32_t kIsoNumbers[7] = {50, 100, 200, 400, 800, 1600, 80};
    const int32_t iso = s[kISO];
    // This byte has codes of its own for indexes 1 to 4 and 24 for the rest. Indexes 5 and 6 are
    // told apart by the number at 286, where index 6 writes 80 and index 5 writes 1600.
    b[73] = iso >= 1 && iso <= 4 ? kIsoCodes[iso] : 24;
    Write16(b, 286, iso >= 0 && iso <= 6 ? kIsoNumbers[iso] : 24);

    Write16(b, 80, ExposureTimeToShutterCode(static_cast<uint32_t>(s[kShutter])));
    b[82] = static_cast<uint8_t>(FNumberToApertureCode(static_cast<uint32_t>(s[kAperture])) & 0xFF);
    b[38] = IncrementCode(s[kEVIncrement]);

    static constexpr uint8_t kWhiteCodes[7] = {2, 10, 11, 5, 4, 3, 6};
    static constexpr uint16_t kWhiteNumbers[7] = {0xA002, 0xA004, 0xA005, 0xA003, 0xA001, 0xA000, 0xC000};
    // Clamped once because the value indexes both tables. White balance is written in two codings,
    // a byte at 74 for format 1 and a word at 288 for other formats; value 3 becomes 5 and 0xA003.
    const int32_t white = s[kWhiteBalance] >= 0 && s[kWhiteBalance] <= 6 ? s[kWhiteBalance] : 0;
    b[74] = kWhiteCodes[white];
    Write16(b, 288, kWhiteNumbers[white]);
    // Stored twice because the reader takes the temperature from 76 in format 1 and from 290
    // otherwise.
    Write16(b, 76, s[kManualTemperature]);
    Write16(b, 290, s[kManualTemperature]);

    // A negative adjustment is sent as a two's complement byte: -3 becomes 0xFD, which the
    // decoder's int8_t cast turns back into -3.
    b[33] = static_cast<uint8_t>(s[kEVAdjustValue] & 0xFF);
    b[69] = IncrementCode(s[kEVAdjustIncrement]);
    b[34] = static_cast<uint8_t>(s[kEVFlashValue] & 0xFF);

    static constexpr uint8_t kMirrorDelays[5] = {0, 5, 10, 20, 40};
    b[71] = s[kExtraMirrorDelay] >= 0 && s[kExtraMirrorDelay] <= 4 ? kMirrorDelays[s[kExtraMirrorDelay]] : 10;
    // The mode goes into two bytes, of which the decoder reads 59. The out-of-range code 12
    // decodes as mode 0.
    b[59] = b[60] = static_cast<uint8_t>(s[kExposureMode] >= 0 && s[kExposureMode] <= 4 ? s[kExposureMode] : 12);
    b[58] = is(kLightMeterMode, 1) ? 6 : is(kLightMeterMode, 2) ? 3 : is(kLightMeterMode, 3) ? 1 : 2;
    b[300] = static_cast<uint8_t>(s[kBackTiltSensor] >= 1 && s[kBackTiltSensor] <= 4 ? s[kBackTiltSensor] : 0);
    b[36] = static_cast<uint8_t>(s[kSelfTimerDelay] & 0xFF);
    b[37] = is(kSelfTimerSequence, 0) ? 1 : 0;
    b[48] = static_cast<uint8_t>(s[kIntervalTime] & 0xFF);
    // 255 replaces the frame count, so the count itself is not sent. A count of 20 with no limit
    // comes back as no limit and a count of 3.
    if (on(kIntervalFramesNoLimit))
        b[49] = 255;
    else
        b[49] = static_cast<uint8_t>(s[kIntervalFrames] >= 2 && s[kIntervalFrames] <= 99 ? s[kIntervalFrames] : 3);
    static constexpr uint8_t kIntervalDelays[5] = {0, 255, 60, 10, 2};
    // Value 1 is sent as 255 and the others as plain numbers, so 2 becomes 60 and 4 becomes 2.
    b[70] = s[kIntervalDelay] >= 1 && s[kIntervalDelay] <= 4 ? kIntervalDelays[s[kIntervalDelay]] : 0;
    b[63] = is(kBracketingValue, 1) ? 1 : is(kBracketingValue, 2) ? 2 : 0;
    b[61] = static_cast<uint8_t>(s[kBracketingFrames] >= 0 && s[kBracketingFrames] <= 4 ? s[kBracketingFrames] : 1);
    b[62] = is(kBracketingSequence, 1) ? 3 : is(kBracketingSequence, 2) ? 0 : is(kBracketingSequence, 3) ? 1 : 2;
    static constexpr uint8_t kStandBy[4] = {10, 20, 30, 60};
    b[310] = s[kStandByTime] >= 0 && s[kStandByTime] <= 3 ? kStandBy[s[kStandByTime]] : 30;
    b[312] = is(kPowerOff, 0) ? 30 : is(kPowerOff, 1) ? 60 : 0;
    // The sleep choice is the sole source of this byte; kBackPowerDown is not written anywhere in
    // the block.
    b[311] = is(kSleep, 0) ? 5 : is(kSleep, 1) ? 10 : 0;
    b[301] = on(kGPSSetting) ? 1 : 0;
    b[305] = static_cast<uint8_t>(s[kImageFormat] & 0xFF);
    b[306] = is(kColorSpace, 1) ? 1 : 0;
    Write16(b, 294, std::min(s[kBackContrast], 10));
    Write16(b, 296, std::min(s[kBackBrightness], 10));
    // The scale runs the other way round on the camera: 0 is sent as 3, 1 as 2 and 2 as 1.
    b[302] = is(kBackSoundVolume, 0) ? 3 : is(kBackSoundVolume, 2) ? 1 : 2;
    b[309] = on(kBackMenuCtrlWheelActive) ? 1 : 0;
    b[303] = on(kBackSoundKeyClick) ? 1 : 0;
    b[304] = on(kBackSoundExposureWarning) ? 1 : 0;
    b[298] = on(kBackMarkOverExposure) ? 1 : 0;
    b[313] = on(kShowPreview) ? 1 : 0;
    b[314] = static_cast<uint8_t>(s[kPowerMode] & 0xFF);

    // Byte 50: bit 4 is the camera's own and stays.
    uint8_t b50 = b[50];
    // Each field is cleared before it is set, since the byte still holds the bits of the previous
    // block.
    b50 = static_cast<uint8_t>((b50 & ~0x01) | Bit(on(kTrueExposure), 0));
    b50 = static_cast<uint8_t>((b50 & ~0x20) | Bit(on(kShowHistogram), 5));
    b50 = static_cast<uint8_t>((b50 & ~0xC0) | (is(kAFAssistLight, 0) ? 0x40 : is(kAFAssistLight, 2) ? 0x80 : 0));
    if (is(kSpotMode, 1))
        b50 |= 0x02;
    else
        b50 &= static_cast<uint8_t>(~0x0E);
    if (is(kFocusAid, 0))
        b50 |= 0x04;
    else if (is(kFocusAid, 2))
        b50 |= 0x08;
    b[50] = b50;

    // All eight bits of bytes 51 and 52 come from settings, so they are rebuilt from scratch with
    // nothing kept from the old block.
    b[51] = static_cast<uint8_t>(Bit(on(kAELockMagazine), 0) | Bit(on(kAELockLens), 1) |
                                 Bit(is(kApertureControlInManual, 1), 2) | Bit(on(kRearWheelQuickAdjust), 3) |
                                 Bit(on(kBeeper), 4) | Bit(is(kIntervalSelfTimerBehavior, 1), 5) |
                                 Bit(is(kAELockQuickAdjust, 1), 6) | Bit(on(kShowEV), 7));
    // Bits 1, 6 and 7 are inverted: they are set when the self-timer mirror or wheel direction
    // value is 0, or when the flash warning is off. The decoder negates them again.
    b[52] = static_cast<uint8_t>(Bit(on(kShowISO), 0) | Bit(is(kSelfTimerMirror, 0), 1) |
                                 Bit(on(kAELockOutOfRange), 2) | Bit(is(kBracketingParameter, 1), 3) |
                                 Bit(is(kApertureIndication, 1), 4) | Bit(on(kAELockFlashReady), 5) |
                                 Bit(is(kControlWheelDirection, 0), 6) | Bit(!on(kLowFlashWarning), 7));
    // Byte 53: bits 6 and 7 are the camera's own and stay.
    static constexpr uint8_t kControlLockBits[4] = {0, 3, 1, 2};
    // The lock takes bits 0 and 1 in a rotated order: value 1 is sent as 3, 2 as 1 and 3 as 2.
    const uint8_t lock = s[kControlLock] >= 1 && s[kControlLock] <= 3 ? kControlLockBits[s[kControlLock]] : 0;
    b[53] = static_cast<uint8_t>((b[53] & 0xC0) | lock | Bit(on(kTrueFocusAFS), 2) | Bit(on(kAlwaysReturnMirror), 3) |
                                 Bit(on(kAELockAtHalfPress), 4) | Bit(on(kHideBTMode), 5));
}

// Reads the block back into settings, accepting any byte: unknown codes fall to a default value
// and measured quantities go to the nearest band. blockFormat_ and blockVersion_ must already
// belong to this block.
void CCameraConfiguration::DecodeSettings()
{
    const uint8_t* b = fCameraBlock.data();
    auto& s = settings_;
    const bool format1 = blockFormat_ == 1;

    switch (b[39]) {
    case 1: s[kAFButtonMode] = 0; break;
    case 2: s[kAFButtonMode] = 1; break;
    case 6: s[kAFButtonMode] = 2; break;
    // Code 3 is the regular code for mode 3 and shares this branch with every unknown code.
    default: s[kAFButtonMode] = 3; break;
    }
    s[kAFButtonScan] = b[68] == 1 || b[68] == 2 ? b[68] : 0;
    static constexpr int32_t kControlLockValues[4] = {0, 2, 3, 1};
    // The mask keeps the index within the four entries and strips the other flags held in byte 53.
    s[kControlLock] = kControlLockValues[b[53] & 0x03];
    s[kAFAssistLight] = HasBit(b[50], 6) ? 0 : HasBit(b[50], 7) ? 2 : 1;
    // Camera code 3 (sync value 2) comes back as 0: a known loss of the camera's coding.
    s[kFlashSync] = b[44] == 2 ? 1 : 0;
    s[kDriveMode] = b[42] == 1 || b[42] == 2 ? b[42] : 0;
    s[kControlWheelDirection] = HasBit(b[52], 6) ? 0 : 1;
    s[kApertureControlInManual] = HasBit(b[51], 2);
    s[kApertureIndication] = HasBit(b[52], 4);
    s[kTrueFocusAFS] = HasBit(b[53], 2);
    s[kHideBTMode] = HasBit(b[53], 5);
    s[kShowISO] = HasBit(b[52], 0);
    s[kShowEV] = HasBit(b[51], 7);
    s[kShowHistogram] = HasBit(b[50], 5);
    s[kAELockAtHalfPress] = HasBit(b[53], 4);
    s[kBackDisplayOnOff] = b[299] == 1 || b[299] == 2 ? b[299] : 0;
    s[kGripRearButtonAEL] = ButtonValue(b[40]);
    s[kGripRearButtonUser] = ButtonValue(b[32]);
    s[kGripFrontButtonMUP] = ButtonValue(b[43]);
    s[kGripFrontButtonStopDown] = ButtonValue(b[41]);
    s[kRearWheelQuickAdjust] = HasBit(b[51], 3);
    s[kGripBackButtonP1] = b[307];
    s[kGripBackButtonP2] = b[308];

    if (format1) {
        const uint8_t code = b[73];
        // Each index takes a band around its code of 24, 36, 48, 60 or 72, so a code of 37 still
        // gives index 1. Code 127 is singled out to give 0 instead of falling into the top band.
        s[kISO] = code <= 30 || code == 127 ? 0 : code <= 41 ? 1 : code <= 53 ? 2 : code <= 65 ? 3 : 4;
    } else {
        const uint16_t number = Read16(b, 286);
        // The tests run in ascending order, so 80 is caught as index 6 before the band for 100. A
        // number between the listed ones takes its band's index: 125 gives 1.
        s[kISO] = number < 76    ? 0
                  : number < 90  ? 6
                  : number < 150 ? 1
                  : number < 300 ? 2
                  : number < 600 ? 3
                  : number < 1000 ? 4
                                  : 5;
    }
    // The code is signed, so the 16 bits are reinterpreted before widening; 0xFFFF has to arrive
    // as -1, not 65535.
    s[kShutter] = static_cast<int32_t>(ShutterCodeToExposureTime(static_cast<int16_t>(Read16(b, 80))));
    s[kAperture] = static_cast<int32_t>(ApertureCodeToFNumber(b[82]));
    s[kEVIncrement] = IncrementValue(b[38]);

    if (format1) {
        switch (b[74]) {
        case 3: s[kWhiteBalance] = 5; break;
        case 4: s[kWhiteBalance] = 4; break;
        case 5: s[kWhiteBalance] = 3; break;
        case 6: s[kWhiteBalance] = 6; break;
        case 10: s[kWhiteBalance] = 1; break;
        case 11: s[kWhiteBalance] = 2; break;
        default: s[kWhiteBalance] = 0; break;
        }
    } else {
        switch (Read16(b, 288)) {
        case 0xA000: s[kWhiteBalance] = 5; break;
        case 0xA001: s[kWhiteBalance] = 4; break;
        case 0xA002: s[kWhiteBalance] = 0; break;
        case 0xA003: s[kWhiteBalance] = 3; break;
        case 0xA004: s[kWhiteBalance] = 1; break;
        case 0xA005: s[kWhiteBalance] = 2; break;
        default: s[kWhiteBalance] = 6; break;
        }
    }
    const int32_t kelvin = Read16(b, format1 ? 76 : 290);
    // Rounds to the nearest hundred by integer division: 5649 becomes 5600 and 5650 becomes 5700.
    s[kManualTemperature] = (kelvin + 50) / 100 * 100;

    s[kEVAdjustValue] = static_cast<int8_t>(b[33]);
    s[kEVAdjustIncrement] = IncrementValue(b[69]);
    s[kEVFlashValue] = static_cast<int8_t>(b[34]);
    s[kLowFlashWarning] = !HasBit(b[52], 7);
    const uint8_t delay = b[71];
    // The limits lie between the values the encoder sends (0, 5, 10, 20, 40), so each returns to
    // its own index and an odd value such as 12 goes to the closest, 2.
    s[kExtraMirrorDelay] = delay < 3 ? 0 : delay < 8 ? 1 : delay < 15 ? 2 : delay < 30 ? 3 : 4;
    s[kAlwaysReturnMirror] = HasBit(b[53], 3);
    s[kExposureMode] = b[59] >= 1 && b[59] <= 4 ? b[59] : 0;
    s[kLightMeterMode] = b[58] == 1 ? 3 : b[58] == 3 ? 2 : b[58] == 6 ? 1 : 0;
    s[kSpotMode] = HasBit(b[50], 1);
    s[kTrueExposure] = HasBit(b[50], 0);
    s[kAELockFlashReady] = HasBit(b[52], 5);
    s[kAELockMagazine] = HasBit(b[51], 0);
    s[kAELockLens] = HasBit(b[51], 1);
    s[kAELockOutOfRange] = HasBit(b[52], 2);
    s[kAELockQuickAdjust] = HasBit(b[51], 6);
    const uint8_t aid = b[50] & 0x0C;
    // Bits 2 and 3 are read as a pair: neither set means 1, and bit 3 alone means 2.
    s[kFocusAid] = aid == 0x08 ? 2 : aid == 0 ? 1 : 0;
    s[kBackTiltSensor] = b[300] >= 1 && b[300] <= 4 ? b[300] : 0;
    s[kSelfTimerDelay] = b[36];
    s[kSelfTimerSequence] = b[37] == 0 ? 1 : 0;
    s[kSelfTimerMirror] = HasBit(b[52], 1) ? 0 : 1;
    s[kIntervalSelfTimerBehavior] = HasBit(b[51], 5);
    s[kIntervalTime] = b[48];
    s[kIntervalFrames] = b[49] >= 2 && b[49] <= 99 ? b[49] : 3;
    s[kIntervalFramesNoLimit] = b[49] == 255;
    const uint8_t wait = b[70];
    // The order matters: 255 must be picked out before the final branch, which takes everything
    // else from 35 up as value 2.
    s[kIntervalDelay] = wait == 0 ? 0 : wait <= 5 ? 4 : wait <= 34 ? 3 : wait == 255 ? 1 : 2;
    s[kBracketingValue] = b[63] == 0 ? 0 : b[63] == 2 ? 2 : 1;
    s[kBracketingFrames] = b[61] <= 4 ? b[61] : 1;
    s[kBracketingParameter] = HasBit(b[52], 3);
    s[kBracketingSequence] = b[62] == 1 ? 3 : b[62] == 2 ? 0 : b[62] == 3 ? 1 : 2;
    s[kStandByTime] = b[310] == 10 ? 0 : b[310] == 20 ? 1 : b[310] == 60 ? 3 : 2;
    // Byte 311 feeds two settings: its raw number goes here, and kSleep below gets the matching
    // choice, so 10 gives 10 here and 1 there.
    s[kBackPowerDown] = b[311];
    s[kPowerOff] = b[312] == 30 ? 0 : b[312] == 60 ? 1 : 2;
    s[kSleep] = b[311] == 5 ? 0 : b[311] == 10 ? 1 : 2;
    s[kBeeper] = HasBit(b[51], 4);
    s[kGPSSetting] = b[301] != 0;
    s[kImageFormat] = b[305];
    s[kColorSpace] = b[306] == 1 ? 1 : 0;
    s[kBackContrast] = std::min<int32_t>(Read16(b, 294), 10);
    s[kBackBrightness] = std::min<int32_t>(Read16(b, 296), 10);
    s[kBackSoundVolume] = b[302] == 1 ? 2 : b[302] == 2 ? 1 : 0;
    s[kBackMenuCtrlWheelActive] = b[309] != 0;
    s[kBackSoundKeyClick] = b[303] != 0;
    s[kBackSoundExposureWarning] = b[304] != 0;
    s[kBackMarkOverExposure] = b[298] != 0;
    // Bytes 313 and 314 are used from block version 7 on. For earlier versions their contents are
    // ignored and the same values as in the defaults table are set.
    const bool late = blockVersion_ >= 7;
    s[kShowPreview] = late ? b[313] == 1 : 1;
    s[kPowerMode] = late ? b[314] : 0;
}

// Kind 0 returns the root folder constant itself, not a localized text. Kinds 5 and 6 share one
// label, and an unknown kind gives an empty string.
std::string CCameraConfiguration::GetLabel(int kind)
{
    switch (kind) {
    case 0: return kRootFolder;
    case 1: return GetLocalizedText("CamConLabels", 8);
    case 2: return GetLocalizedText("CamConLabels", 9);
    case 3: return GetLocalizedText("CamConLabels", 10);
    case 4: return GetLocalizedText("CamConLabels", 11);
    case 5:
    case 6: return GetLocalizedText("Label", 6);
    default: return std::string();
    }
}

// The list, in seconds, is built on the first call and then shared, so the reference stays valid
// for the rest of the run. Positions matter as well as values, because IntervalTimeLabels hands
// them out: index 13 is 30 seconds, and an insertion shifts everything after it.
const std::vector<int32_t>& CCameraConfiguration::IntervalTimes()
{
    static const std::vector<int32_t> times = [] {
        std::vector<int32_t> t;
        for (int s = 1; s <= 10; ++s)
            t.push_back(s);
        for (int s = 15; s <= 55; s += 5)
            t.push_back(s);
        for (int s : {60, 70, 80, 90, 100, 110, 120, 135, 150, 165, 180, 210, 240, 300, 360, 480, 600, 720, 900, 1200,
                      1500, 1800, 2400, 3000, 3600})
            t.push_back(s);
        return t;
    }();
    return times;
}

// Pairs each position in IntervalTimes with its display text, so a choice from the list leads back
// to the number of seconds.
std::vector<std::pair<int32_t, std::string>> CCameraConfiguration::IntervalTimeLabels()
{
    std::vector<std::pair<int32_t, std::string>> labels;
    const auto& times = IntervalTimes();
    for (size_t i = 0; i < times.size(); ++i) {
        // Without this case the last entry would read "60 m 0 s". The loop ends here, so any time
        // placed after 3600 would get no label.
        if (times[i] == 3600) {
            labels.emplace_back(static_cast<int32_t>(i), "1 hour");
            break;
        }
        char text[32];
        // Whole minutes and the remainder: 135 gives "2 m 15 s", and times under a minute keep the
        // zero, as in "0 m 5 s".
        std::snprintf(text, sizeof text, "%i m %i s", times[i] / 60, times[i] % 60);
        labels.emplace_back(static_cast<int32_t>(i), text);
    }
    return labels;
}
