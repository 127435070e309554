// Camera configurations: the 638-byte camera block (name cut, bit packing, lossy codes,
// version-dependent fields, hostile blocks) and the keyed form.
#include "camera/control/CameraConfiguration.h"

#include "camera/link/CameraValueCodes.h"
#include "core/foundation/KeyCoderMac.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using C = CCameraConfiguration;

// These tests turn camera configurations into the 638-byte block a camera holds and back, and then
// into keys and back. MakeCameraBlock writes the settings over what fCameraBlock already contains,
// and SetFromCameraBlock reads them out of it again. The first four bytes hold format and version,
// which decide how some fields are read, so a test that depends on them sets them before encoding
// or decoding. Numbers of 16 bits are stored low byte first: bytes 13 and 0 read as 13.
uint16_t Block16(const C& c, size_t offset)
{
    return static_cast<uint16_t>(c.fCameraBlock[offset] | c.fCameraBlock[offset + 1] << 8);
}

// Bytes 0 and 1 hold the format, 2 and 3 the version, low byte first. Call it before the block is
// made or read.
void SetFormat(C& c, uint16_t format, uint16_t version)
{
    c.fCameraBlock[0] = static_cast<uint8_t>(format);
    c.fCameraBlock[1] = static_cast<uint8_t>(format >> 8);
    c.fCameraBlock[2] = static_cast<uint8_t>(version);
    c.fCameraBlock[3] = static_cast<uint8_t>(version >> 8);
}

// A configuration decoded from the block another one made.
C ThroughCamera(C& source)
{
    uint32_t size = 0;
    const uint8_t* block = source.MakeCameraBlock(&size);
    C decoded;
    // Only the bytes pass from one object to the other, so whatever the decoded configuration
    // knows came through the block. Format and version travel along in the first four bytes.
    std::memcpy(decoded.fCameraBlock.data(), block, size);
    decoded.SetFromCameraBlock();
    return decoded;
}

TEST(CameraConfigurationBlock, NameReachesTheCameraAsTwelveBytesCutOnACharacter)
{
    // "Portraits S" takes 11 bytes, which leaves one for a character that needs two. "Porträt Sü"
    // has ten characters in exactly 12 bytes and fits whole. The literal is split before the "d"
    // because a hex escape would otherwise take that letter as a further digit.
    const struct {
        std::string name;
        std::string shown;
    } cases[] = {
        {"Product shoot 2024", "Product shoo"},
        {"Studio", "Studio"},
        // "ü" would take bytes 12 and 13: it is left out whole, not cut in half.
        {"Portraits S\xC3\xBC"
         "d",
         "Portraits S"},
        {"Porträt Sü", "Porträt Sü"},
    };
    for (const auto& test : cases) {
        C c;
        // The pattern makes untouched bytes recognisable: a zero found later was written by
        // MakeCameraBlock, and 0xAA was left alone.
        c.fCameraBlock.fill(0xAA);
        c.SetName(test.name);
        uint32_t size = 0;
        const uint8_t* block = c.MakeCameraBlock(&size);
        EXPECT_EQ(size, 638u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(block + 542)), test.shown) << test.name;
        // Byte 554 is the one right behind the 12 name bytes (542 + 12). It must be zero even for
        // a name of full length, or reading the name as a C string would run on.
        EXPECT_EQ(block[554], 0);
        // The name field spans 31 bytes, 542 to 572, and is cleared behind the name so that
        // nothing of a longer, older name remains. Byte 573 is outside it and must keep its value.
        for (size_t i = 542 + test.shown.size(); i < 573; ++i)
            EXPECT_EQ(block[i], 0) << test.name << " byte " << i;
        EXPECT_EQ(block[573], 0xAA);
        // The value is 13 for each of these names, "Studio" included, so it does not follow the
        // length of the name shown.
        EXPECT_EQ(Block16(c, 8), 13);
        C decoded;
        decoded.fCameraBlock = c.fCameraBlock;
        decoded.SetFromCameraBlock();
        EXPECT_EQ(decoded.GetName(), test.shown);
    }
}

TEST(CameraConfigurationBlock, DefaultsPackByte50AndKeepTheCamerasOwnBits)
{
    C c;
    // The size is optional; a null pointer is accepted.
    c.MakeCameraBlock(nullptr);
    // TrueExposure bit 0, FocusAid 0 bit 2, ShowHistogram bit 5, AFAssistLight 1 no bit.
    EXPECT_EQ(c.fCameraBlock[50], 0x25);

    // These bits and bytes stand for data the camera put there itself. Encoding must merge into
    // them: 0x10 in byte 50 joined with the defaults' 0x25 gives 0x35. Clearing the block first
    // would lose the camera's own values.
    C kept;
    kept.fCameraBlock[50] = 0x10;
    kept.fCameraBlock[53] = 0xC0;
    kept.fCameraBlock[100] = 0x5A;
    kept.fCameraBlock[600] = 0xA5;
    kept.MakeCameraBlock(nullptr);
    EXPECT_EQ(kept.fCameraBlock[50], 0x35);
    EXPECT_EQ(kept.fCameraBlock[53] & 0xC0, 0xC0);
    EXPECT_EQ(kept.fCameraBlock[100], 0x5A);
    EXPECT_EQ(kept.fCameraBlock[600], 0xA5);
}

TEST(CameraConfigurationBlock, EverySettingSurvivesTheCameraBlock)
{
    // Values away from the defaults, each one the camera can hold.
    const std::vector<std::pair<C::Setting, int32_t>> values = {
        {C::kAFButtonMode, 2},           {C::kTrueFocusAFS, 1},
        {C::kAFButtonScan, 2},           {C::kControlLock, 3},
        {C::kAFAssistLight, 2},          {C::kFlashSync, 1},
        {C::kDriveMode, 2},              {C::kControlWheelDirection, 1},
        {C::kApertureControlInManual, 1}, {C::kApertureIndication, 1},
        {C::kHideBTMode, 1},             {C::kShowISO, 0},
        {C::kShowEV, 0},                 {C::kShowHistogram, 0},
        {C::kAELockAtHalfPress, 1},      {C::kBackDisplayOnOff, 2},
        {C::kGripRearButtonAEL, 5},      {C::kGripRearButtonUser, 20},
        {C::kGripFrontButtonMUP, 3},     {C::kGripFrontButtonStopDown, 1},
        {C::kRearWheelQuickAdjust, 0},   {C::kGripBackButtonP1, 7},
        {C::kGripBackButtonP2, 200},     {C::kISO, 4},
        {C::kShutter, 0x000100FA},       {C::kAperture, static_cast<int32_t>(ApertureCodeToFNumber(84))},
        {C::kEVIncrement, 2},            {C::kWhiteBalance, 6},
        {C::kManualTemperature, 5600},   {C::kEVAdjustValue, -9},
        {C::kEVAdjustIncrement, 1},      {C::kEVFlashValue, -20},
        {C::kLowFlashWarning, 0},        {C::kExtraMirrorDelay, 4},
        {C::kAlwaysReturnMirror, 1},     {C::kExposureMode, 4},
        {C::kLightMeterMode, 3},         {C::kSpotMode, 1},
        {C::kTrueExposure, 0},           {C::kAELockFlashReady, 0},
        {C::kAELockMagazine, 0},         {C::kAELockLens, 0},
        {C::kAELockOutOfRange, 1},       {C::kAELockQuickAdjust, 1},
        {C::kFocusAid, 2},               {C::kBackTiltSensor, 3},
        {C::kSelfTimerDelay, 2},         {C::kSelfTimerSequence, 1},
        {C::kSelfTimerMirror, 1},        {C::kIntervalSelfTimerBehavior, 1},
        {C::kIntervalTime, 43},          {C::kIntervalFrames, 50},
        {C::kIntervalDelay, 3},          {C::kBracketingValue, 2},
        {C::kBracketingFrames, 4},       {C::kBracketingParameter, 1},
        {C::kBracketingSequence, 3},     {C::kStandByTime, 3},
        {C::kPowerOff, 1},               {C::kSleep, 1},
        {C::kBeeper, 0},                 {C::kGPSSetting, 0},
        {C::kImageFormat, 2},            {C::kColorSpace, 1},
        {C::kBackContrast, 10},          {C::kBackBrightness, 0},
        {C::kBackSoundVolume, 2},        {C::kBackMenuCtrlWheelActive, 0},
        {C::kBackSoundKeyClick, 0},      {C::kBackSoundExposureWarning, 0},
        {C::kBackMarkOverExposure, 1},   {C::kShowPreview, 0},
        {C::kPowerMode, 3},
    };
    C source;
    // Version 7 is needed because kShowPreview and kPowerMode are not read from older blocks.
    // Format 2 is needed for kISO, which is read back from the ISO number there.
    SetFormat(source, 2, 7);
    // The table gives kFlashSync the value 1 because 2 does not survive the block; the lossy codes
    // have their own test below.
    for (const auto& [setting, value] : values)
        source.SetSetting(setting, value);
    C decoded = ThroughCamera(source);
    // The loop goes over the whole enumeration, so a setting missing from the table is still
    // compared, with its default value. The two power-down settings are left out because decoding
    // derives them from another setting's byte.
    for (int i = 0; i < C::kSettingCount; ++i) {
        const auto setting = static_cast<C::Setting>(i);
        if (setting == C::kBackPowerDown || setting == C::kBackPowerDownNever)
            continue;
        EXPECT_EQ(decoded.GetSetting(setting), source.GetSetting(setting)) << C::SettingKey(setting);
    }
    // The back's power-down reads the raw sleep byte.
    EXPECT_EQ(decoded.GetSetting(C::kBackPowerDown), 10);
    EXPECT_TRUE(decoded.SameSettings(source));

    C defaults;
    SetFormat(defaults, 2, 7);
    // The comparison is with a new configuration and not with the encoded one, so a change that
    // encoding made to its own source would not go unnoticed.
    EXPECT_TRUE(ThroughCamera(defaults).SameSettings(C()));
}

TEST(CameraConfigurationBlock, LossyCodesAreKnownLimits)
{
    // In each row, byte is the offset looked at in the block, code is the value expected there,
    // and decoded is the setting after the way back. For kFlashSync 2, byte 44 holds 3 and the
    // setting returns as 0.
    const struct {
        C::Setting setting;
        int32_t value;
        uint16_t format;
        size_t byte;
        int32_t code;
        int32_t decoded;
    } cases[] = {
        {C::kFlashSync, 1, 2, 44, 2, 1},
        {C::kFlashSync, 2, 2, 44, 3, 0},  // the camera's code 3 reads back as 0
        {C::kISO, 5, 1, 73, 24, 0},       // format 1 holds only the code, which is ISO 50's
        {C::kISO, 5, 2, 73, 24, 5},       // other formats read the ISO number
    };
    for (const auto& test : cases) {
        C c;
        SetFormat(c, test.format, 7);
        c.SetSetting(test.setting, test.value);
        C decoded = ThroughCamera(c);
        EXPECT_EQ(c.fCameraBlock[test.byte], test.code) << C::SettingKey(test.setting) << " " << test.value;
        EXPECT_EQ(decoded.GetSetting(test.setting), test.decoded) << C::SettingKey(test.setting) << " " << test.value;
        if (test.setting == C::kISO) {
            // The ISO number is written in both formats, although format 1 ignores it when
            // reading. Setting 5 therefore gives 1600 here in both rows, but decodes to 0 in one
            // and 5 in the other.
            EXPECT_EQ(Block16(c, 286), 1600);
        }
    }
}

TEST(CameraConfigurationBlock, PreviewAndPowerModeOnlyFromVersionSeven)
{
    for (const uint16_t version : {6, 7}) {
        C c;
        SetFormat(c, 2, version);
        // Both bytes differ from the defaults, which are 1 for the preview and 0 for the power
        // mode. Version 6 must still give those defaults, while version 7 gives the stored 0 and
        // 9.
        c.fCameraBlock[313] = 0;
        c.fCameraBlock[314] = 9;
        c.SetFromCameraBlock();
        EXPECT_EQ(c.GetBlockVersion(), version);
        EXPECT_EQ(c.GetSetting(C::kShowPreview), version == 6 ? 1 : 0);
        EXPECT_EQ(c.GetSetting(C::kPowerMode), version == 6 ? 0 : 9);
    }
}

TEST(CameraConfigurationBlock, HostileBlocksDecodeToChoicesOfTheTable)
{
    // With 0x7F and 0xFF the name field has no zero byte to end it, so the name has to stop at the
    // field's 31 bytes. The fill also covers format and version, so with 0xFF both are 0xFFFF.
    for (const uint8_t fill : {0x00, 0x7F, 0xFF}) {
        C c;
        c.fCameraBlock.fill(fill);
        c.SetFromCameraBlock();
        EXPECT_LE(c.GetName().size(), 31u);
        // Every byte holds the same fill, so printing byte 0 tells which round failed.
        const auto in = [&c](C::Setting s, int32_t low, int32_t high) {
            EXPECT_GE(c.GetSetting(s), low) << C::SettingKey(s) << " fill " << int(c.fCameraBlock[0]);
            EXPECT_LE(c.GetSetting(s), high) << C::SettingKey(s) << " fill " << int(c.fCameraBlock[0]);
        };
        in(C::kAFButtonMode, 0, 3);
        in(C::kISO, 0, 6);
        in(C::kWhiteBalance, 0, 6);
        // The lower limit is 2, so a zero byte must not come through as zero frames.
        in(C::kIntervalFrames, 2, 99);
        in(C::kBackContrast, 0, 10);
        in(C::kGripRearButtonAEL, 0, 20);
        in(C::kExtraMirrorDelay, 0, 4);
    }
}

TEST(CameraConfigurationKeys, MissingKeysReadAsDefaultsAndTheFormRoundTrips)
{
    CKeyCoderMac empty;
    C read;
    // A setting is moved off its default first, to show that a missing key resets it and does not
    // just leave the old value.
    read.SetSetting(C::kBeeper, 0);
    read.ReadKeys(empty);
    // An ordering of -1 marks an entry without a place; Renumber puts such an entry at the end of
    // the list.
    EXPECT_EQ(read.GetOrdering(), -1);
    EXPECT_EQ(read.GetFolder(), ".root.");
    EXPECT_EQ(read.GetName(), "");
    EXPECT_TRUE(read.SameSettings(C()));
    EXPECT_EQ(read.GetSetting(C::kShowPreview), 1);

    C source;
    source.SetName("Portr\xC3\xA4t");
    source.SetFolder("Weddings");
    source.SetFactory(true);
    source.SetOrdering(4);
    source.SetSetting(C::kEVFlashValue, -20);
    source.SetSetting(C::kShowPreview, 0);
    CKeyCoderMac coder;
    source.WriteKeys(coder);
    EXPECT_FALSE(coder.HasKey("streamableVersion"));
    EXPECT_FALSE(coder.HasKey("CamConfValue"));
    // Both settings are passed in as integers, but the keyed form stores them under different
    // value types, so a writer that treated them alike would fail here.
    EXPECT_EQ(coder.GetValueType("CamConfShowPreview"), 2);
    EXPECT_EQ(coder.GetValueType("CamConfEVFlashValue"), 0);
    C back;
    back.ReadKeys(coder);
    EXPECT_EQ(back.GetName(), source.GetName());
    EXPECT_EQ(back.GetFolder(), "Weddings");
    EXPECT_TRUE(back.IsFactory());
    EXPECT_FALSE(back.IsCurrent());
    EXPECT_EQ(back.GetOrdering(), 4);
    EXPECT_TRUE(back.SameSettings(source));
    // The ID belongs to the object and is not taken over from the keys, so a configuration and its
    // copy can be told apart.
    EXPECT_NE(back.fConfigurationID, source.fConfigurationID);
}

TEST(CameraConfigurationLabels, IntervalTimesEndAtTheHour)
{
    const auto labels = C::IntervalTimeLabels();
    // The entries run from 0 to 43, and the highest is the value the round-trip test above stores
    // for kIntervalTime.
    ASSERT_EQ(labels.size(), 44u);
    EXPECT_EQ(labels[0].second, "0 m 1 s");
    EXPECT_EQ(labels[13].second, "0 m 30 s");  // the default
    EXPECT_EQ(labels[21].second, "1 m 20 s");
    EXPECT_EQ(labels[42].second, "50 m 0 s");
    // The last step has its own wording and does not continue the pattern as "60 m 0 s".
    EXPECT_EQ(labels[43], (std::pair<int32_t, std::string>(43, "1 hour")));
    // Label 0 is the marker for entries outside any folder, the same text that a missing folder
    // key reads as.
    EXPECT_EQ(C::GetLabel(0), ".root.");
}

}  // namespace
