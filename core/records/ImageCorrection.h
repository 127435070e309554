#pragma once
// CImageCorrection: every tool setting of one image (exposure and tone sliders, gradation
// curves, levels, colour corrections, sharpening, noise, lens, white balance, greyscale,
// colour management, scene calibration, dust spots, local adjustment layers, keystone and
// defringe), stored in a keyed form (every current writer) and a binary form of version 11
// that holds only the older tool set.
//
// The curves, the custom white, the closed-loop calibration and the dust spots belong to
// later subsystems. Here they are held as kept forms: the nested keyed dictionary exactly as
// read (and, for the binary curves, their bytes), written back unchanged, so that a setting
// passing through this record loses nothing. The few values the record reads of them come
// from the keys their owners write.

#include "core/foundation/FileReference.h"
#include "core/foundation/Streamable.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CKeyCoder;
class CKeyCoderMac;
class CStream;
class CAdjustmentLayerList;

/// A nested keyed record of another subsystem, kept as the dictionary that was read.
class CKeptRecord : public CStreamable {
public:
    CKeptRecord();
    ~CKeptRecord() override;
    /// A deep copy of the dictionary.
    std::unique_ptr<CKeptRecord> Clone() const;
    /// Replaces the kept dictionary by a copy of the coder's.
    void TakeFrom(CKeyCoder& coder);
    /// Writes the kept keys into the coder (keys of the coder not kept stay).
    int16_t WriteKeys(CKeyCoder& coder) override;
    int16_t ReadKeys(CKeyCoder& coder) override;
    CKeyCoder& Keys();

private:
    std::unique_ptr<CKeyCoderMac> keys_;
};

/// A curve: its keyed dictionary and its binary bytes (point-curve layout).
class CKeptCurve : public CKeptRecord {
public:
    /// The default curve through (0, 0) and (255, 255).
    CKeptCurve();
    std::unique_ptr<CKeptCurve> CloneCurve() const;
    /// Back to the default two points, in both forms.
    void Reset();
    /// The number of entries of "Points".
    int32_t GetNumPoints();
    /// Reads the curve's bytes as laid out by a point curve: version byte, i16 count (0 to
    /// 10), six bytes per point, i16 marker. False (stream left after what was read) for a
    /// count outside 0 to 10.
    bool ReadBinary(CStream& stream);
    void WriteBinary(CStream& stream) const;
    int16_t GetClassNumber() const override { return 3; }
    /// Takes the dictionary and makes the binary points from its "Points".
    int16_t ReadKeys(CKeyCoder& coder) override;

    struct sPoint {
        uint8_t x = 0, y = 0;
        float dy = 1.0f;
    };

private:
    void PointsToKeys();
    void KeysToPoints();

    uint8_t version_ = 1;
    std::vector<sPoint> points_;
    int16_t marker_ = -1;
};

struct sSelectiveColor {
    float SrcH = 0, SrcL = 0, SrcS = 0, DstH = 0, DstL = 0, DstS = 0, Angle = 0;
};

struct sKeyGuidePoint {
    double x = 0, y = 0;
};

class CImageCorrection : public CStreamable {
public:
    static constexpr int kGroupCount = 20;

    CImageCorrection();
    /// Copies through the keyed form; fields that form does not carry take their defaults.
    CImageCorrection(const CImageCorrection& other);
    CImageCorrection& operator=(const CImageCorrection&) = delete;
    ~CImageCorrection() override;

    bool Read(CStream& stream) override;
    void Write(CStream& stream) override;
    int8_t GetVersion() const override { return 11; }
    int16_t GetClassNumber() const override { return 2; }
    int16_t WriteKeys(CKeyCoder& coder) override;
    int16_t ReadKeys(CKeyCoder& coder) override;

    /// Writes or reads one key group (0 to 19); -1 and nothing touched above 19.
    int16_t WriteGroupKeys(int group, CKeyCoder& coder);
    int16_t ReadGroupKeys(int group, CKeyCoder& coder);

    void ResetAll();
    void ResetDefaults();
    void ResetColorCorrections();
    void ResetExposureTool();
    void ResetExposureSliders();
    void ResetHistogram();
    void ResetSharpening();
    void ResetNoise();
    void ResetLens();
    void ResetColorManagement();
    void ResetSceneCalibration();

    /// The values the scene-calibration reading rule asks of the custom white.
    bool IsCustomWhiteUsable();

    /// "Source" keeps the image's profile; otherwise the colour manager's kind of the named
    /// profile (1 RGB, 2 CMYK, 3 grey, 0 none) picks the profile field and the mode.
    void SetOutputProfile(const std::string& name, uint32_t baseMode);
    void SyncInputProfileToWorkingSpace();
    /// 5 for colour model 1; otherwise FilmCurve, with 4 standing for the caller's default.
    int32_t GetFilmCurve(int32_t defaultCurve) const;
    /// While the debug key "CustomWhiteSliderPos" is set its value replaces the field.
    void SetCustomWhiteIntensity(int32_t value);
    int32_t GetCustomWhiteIntensity();
    bool GetApplyNoiseFilter() const { return ApplyCNFilter || ApplyNoiseFilterBias; }
    /// Drops dust spots of another camera or outside the (rotated) image.
    void AdaptToImage(int32_t width, int32_t height, int32_t rotation, const std::string& serial);
    void UpdateColorCorrCoefficients();
    bool IsColorCorrectionActive() const;
    static int GetHueSector(int32_t a, int32_t b, int32_t c);
    /// Applies the colour corrections to count RGB triplets of 14-bit values.
    void ApplyColorCorrection(size_t count, const uint16_t* source, uint16_t* destination);

    /// The 16 setup parts: 0 on success, -1 for part 12 and above 15.
    int16_t WritePartKeys(int part, CKeyCoder& coder);
    int16_t ReadPartKeys(int part, CKeyCoder& coder);
    /// 0 applied, 1 not applied, 2 mixed.
    int GetToolState(int part) const;
    void SetToolState(int part, bool on);
    std::vector<std::string> GetActiveToolNames() const;
    static int CountChangeGroups(uint32_t mask, int state);
    /// Switches off the per-image tools of a setting about to become a file's initial one.
    void ResetImageSpecific();

    // Curves, kept forms until the tone subsystem's classes are registered.
    std::array<std::unique_ptr<CKeptCurve>, 8> Gradations;

    // Tool switches.
    bool ApplyCC = true, ApplyCM = true, ApplyCNFilter = true, ApplyEV = true, ApplySliders = true,
         ApplyCurves = true, ApplyGrayScale = false, GreenGreen = false, ApplyHistogram = true,
         ApplyLensCorrection = true, ApplyNoiseFilterBias = true, ApplyUSM = true, ApplySceneCalibration = false,
         ApplySceneCastCorrection = false, ApplySceneEqualization = false, ApplyDustRemoval = true,
         ApplyAdjustmentLayers = true, ApplyKeystone = true, ApplyDefringe = false;

    int8_t AutoHighlight = 0;
    int8_t AutoShadow = 0;
    int8_t Brightness = 0;
    uint32_t ColorWorkingSpace = 0;
    CFileSpec InputProfile;
    CFileSpec RGBProfile;
    CFileSpec CMYKProfile;
    CFileSpec GrayProfile;
    int16_t ColorCorr[6][6] = {};
    int16_t Saturation = 0;
    int8_t Contrast = 0;
    uint8_t DotColor[2][7] = {};
    int32_t EndPoints[2] = {1, 1};
    float Gamma = 2.0f;
    int8_t GradationSliders[6] = {};
    uint16_t HistogramMidpoint[4] = {128, 128, 128, 128};
    uint16_t Highlight[4] = {16383, 16383, 16383, 16383};
    double GrayScale[4] = {100, 21, 72, 7};
    uint32_t Mode = 0;
    bool RemoveCastHighlight = false;
    bool RemoveCastShadow = false;
    int16_t ColorCorrCoefficients[18] = {};
    uint16_t Shadow[4] = {};
    bool SoftProof = false;
    uint16_t Threshold = 128;
    int16_t USMAmount = 0;
    const void* SharpenGeometry = nullptr;  // borrowed, set by the render
    uint16_t USMColFactor[3] = {100, 100, 100};
    int16_t USMDarkLimit = 10;
    uint8_t USMNoiseLimit = 0;
    int16_t USMRadius = 10;
    bool Convert = false;
    bool EmbedProfile = false;
    bool ReservedSwitch = true;
    int32_t ColorNoiseRadius = 0;
    int32_t CustomWhiteIntensityCorrection = 100;
    int32_t ColorTemperature = 0;
    double Tint = 0;
    double EV = 1.0;
    int32_t ColorModel = 0;
    int32_t FilmCurve = 4;
    int32_t NoiseFilterBias = 0;
    int32_t LensCorrection = 7;
    int32_t VignetteAmount = 100;
    int32_t MoireRemoval = 0;
    std::unique_ptr<CKeptRecord> CustomWhite;
    std::unique_ptr<CKeptRecord> ClosedLoopCalib;
    std::shared_ptr<CAdjustmentLayerList> AdjustmentLayers;
    std::vector<sSelectiveColor> SelectiveColors;
    int32_t Vibrancy = 0, HighlightRecovery = 0, ShadowFill = 0, Clarity = 0, ClarityDetail = 0;
    int32_t VLensType = -1;
    int32_t LensAperture = 0;
    double VLensDistance = -1.0;
    double KeyVerticalOffset = 0, KeyHorizontalOffset = 0, KeyAspect = 0;
    int32_t KeyAmount = 80;
    std::vector<std::unique_ptr<CKeptRecord>> DustPoints;
    std::string DustSerialNumber;
    bool KeyCropOutside = false;
    sKeyGuidePoint KeyGuide[4];
    int32_t FrameStartIndex = 0;
    int32_t FrameEndIndex = -1;
    int32_t ExpToolVersion = 2;
    int32_t PurpleDefringeAmount = 0, MinPurpleValue = 2350, MaxPurpleValue = 3450;
    int32_t GreenDefringeAmount = 0, MinGreenValue = 600, MaxGreenValue = 1900;
    bool BlueCorner = false;

private:
    void WriteSelectiveColors(CKeyCoder& coder);
    void ReadSelectiveColors(CKeyCoder& coder);
    void ReadWorkingSpace();
    void ReadSceneCalibration(CKeyCoder& coder);
    void WriteDust(CKeyCoder& coder);
    void ReadDust(CKeyCoder& coder);
    void ReadKeystone(CKeyCoder& coder);
};

/// The kind (1 RGB, 2 CMYK, 3 grey) of a named profile; set by the colour manager at
/// start-up. Without one every profile is of kind 0 (logged).
using ProfileKindService = int (*)(const CFileSpec& profile);
void SetProfileKindService(ProfileKindService service);

void RgbToHsl(float red, float green, float blue, float& hue, float& saturation, float& lightness);
void HslToRgb(float hue, float saturation, float lightness, float& red, float& green, float& blue);

/// The 104 key texts in table order, built once.
const std::vector<std::string>& ImageCorrectionKeys();
/// The profile names the colour-management fields compare against.
namespace CorrectionProfiles {
extern const char* const kVarnelholmRGB;
extern const char* const kVarnelholmLRGB;
extern const char* const kStellixRGBInput;
extern const char* const kVarnelholmLProPhotoRGB;
extern const char* const kVarnelholmLXTremeRGB;
}  // namespace CorrectionProfiles
