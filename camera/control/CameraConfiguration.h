#pragma once
// CCameraConfiguration: one named set of the camera body's and back's custom settings (button
// assignments, exposure defaults, self-timer, interval and bracketing programmes, power and
// display options), held both as 76 separate values, stored in the keyed form of the
// configuration files, and as the 638-byte block the camera itself reads and writes.
//
// The block comes from the camera, so decoding reads only inside its fixed size and maps
// every byte value to a defined setting; bytes the camera keeps outside the known fields are
// carried unchanged.

#include "core/foundation/Streamable.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class CKeyCoder;

class CCameraConfiguration : public CStreamable {
public:
    static constexpr uint32_t kCameraBlockSize = 638;
    /// The folder name of the top level of the configuration list.
    static constexpr const char* kRootFolder = ".root.";
    /// Bytes of the name that reach the camera.
    static constexpr size_t kCameraNameBytes = 12;

    /// The settings, in the order of the keyed form.
    enum Setting : int {
        kAFButtonMode,
        kTrueFocusAFS,
        kAFButtonScan,
        kControlLock,
        kAFAssistLight,
        kFlashSync,
        kDriveMode,
        kControlWheelDirection,
        kApertureControlInManual,
        kApertureIndication,
        kHideBTMode,
        kShowISO,
        kShowEV,
        kShowHistogram,
        kAELockAtHalfPress,
        kBackDisplayOnOff,
        kGripRearButtonAEL,
        kGripRearButtonUser,
        kGripFrontButtonMUP,
        kGripFrontButtonStopDown,
        kRearWheelQuickAdjust,
        kGripBackButtonP1,
        kGripBackButtonP2,
        kISO,
        kShutter,
        kAperture,
        kEVIncrement,
        kWhiteBalance,
        kManualTemperature,
        kEVAdjustValue,
        kEVAdjustIncrement,
        kEVFlashValue,
        kLowFlashWarning,
        kExtraMirrorDelay,
        kAlwaysReturnMirror,
        kExposureMode,
        kLightMeterMode,
        kSpotMode,
        kTrueExposure,
        kAELockFlashReady,
        kAELockMagazine,
        kAELockLens,
        kAELockOutOfRange,
        kAELockQuickAdjust,
        kFocusAid,
        kBackTiltSensor,
        kSelfTimerDelay,
        kSelfTimerSequence,
        kSelfTimerMirror,
        kIntervalSelfTimerBehavior,
        kIntervalTime,
        kIntervalFrames,
        kIntervalFramesNoLimit,
        kIntervalDelay,
        kBracketingValue,
        kBracketingFrames,
        kBracketingParameter,
        kBracketingSequence,
        kStandByTime,
        kBackPowerDown,
        kBackPowerDownNever,
        kPowerOff,
        kSleep,
        kBeeper,
        kGPSSetting,
        kImageFormat,
        kColorSpace,
        kBackContrast,
        kBackBrightness,
        kBackSoundVolume,
        kBackMenuCtrlWheelActive,
        kBackSoundKeyClick,
        kBackSoundExposureWarning,
        kBackMarkOverExposure,
        kShowPreview,
        kPowerMode,
        kSettingCount
    };

    CCameraConfiguration();
    ~CCameraConfiguration() override;
    CCameraConfiguration(const CCameraConfiguration&) = default;
    CCameraConfiguration& operator=(const CCameraConfiguration&) = default;

    int16_t WriteKeys(CKeyCoder& coder) override;
    int16_t ReadKeys(CKeyCoder& coder) override;

    /// All settings to their defaults.
    void ResetSettings();
    /// The ISO index new configurations start with (0 unless set).
    static void SetDefaultISO(int32_t isoIndex);
    /// The settings only; id, name, folder, flags, ordering and block stay.
    void CopySettings(const CCameraConfiguration& other);
    /// All settings equal but the back's power-down pair; apertures within 0.1 of an f-stop
    /// number count as equal.
    bool SameSettings(const CCameraConfiguration& other) const;

    /// Writes the name and the settings into the block (other bytes keep their content) and
    /// returns it; its size is kCameraBlockSize.
    const uint8_t* MakeCameraBlock(uint32_t* size);
    /// Decodes the stored block into name and settings.
    void SetFromCameraBlock();
    /// The stored block, for the camera's configuration read.
    uint8_t* CameraBlock() { return fCameraBlock.data(); }

    /// The list's labels: 0 the top-level folder, 1 current, 2 factory, 3 user, 4 the folder
    /// of the default library set, 5 and 6 the generic name.
    static std::string GetLabel(int kind);
    /// (index, text) of each interval time, up to the hour entry.
    static std::vector<std::pair<int32_t, std::string>> IntervalTimeLabels();
    /// The seconds of each interval time index.
    static const std::vector<int32_t>& IntervalTimes();
    static int32_t NextID();

    int32_t GetSetting(Setting setting) const { return settings_[setting]; }
    void SetSetting(Setting setting, int32_t value) { settings_[setting] = value; }
    static const char* SettingKey(Setting setting);

    const std::string& GetName() const { return name_; }
    void SetName(const std::string& name) { name_ = name; }
    const std::string& GetFolder() const { return folder_; }
    void SetFolder(const std::string& folder) { folder_ = folder; }
    bool IsCurrent() const { return current_; }
    void SetCurrent(bool current) { current_ = current; }
    bool IsFactory() const { return factory_; }
    void SetFactory(bool factory) { factory_ = factory; }
    bool IsLocked() const { return locked_; }
    void SetLocked(bool locked) { locked_ = locked; }
    int32_t GetOrdering() const { return ordering_; }
    void SetOrdering(int32_t ordering) { ordering_ = ordering; }
    /// Block format and version as last read from a camera block.
    int32_t GetBlockFormat() const { return blockFormat_; }
    int32_t GetBlockVersion() const { return blockVersion_; }

    std::array<uint8_t, kCameraBlockSize> fCameraBlock{};
    int32_t fConfigurationID;

private:
    void EncodeSettings();
    void DecodeSettings();

    std::string name_;
    std::string folder_;
    bool current_ = false;
    bool factory_ = false;
    bool locked_ = false;
    int32_t ordering_ = -1;
    int32_t blockFormat_ = 0;
    int32_t blockVersion_ = 0;
    std::array<int32_t, kSettingCount> settings_{};
};
