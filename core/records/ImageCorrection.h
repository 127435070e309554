#pragma once
// CImageCorrection: every tool setting of one image (exposure and tone sliders, gradation
// curves, levels, colour corrections, sharpening, noise, lens, white balance, greyscale,
// colour management, scene calibration, dust spots, local adjustment layers, keystone and
// defringe), stored in a keyed form (every current writer) and a binary form of version 11
// that holds only the older tool set.
//
// The curves, the custom white, the closed-loop calibration and the dust spots belong to
// later subsystems and are made by the makers they register (ImageCorrectionObjects.h).
// Until then they are held as kept forms, written back unchanged, so that a setting passing
// through this record loses nothing.

#include "core/foundation/FileReference.h"
#include "core/foundation/Streamable.h"
#include "core/records/ImageCorrectionObjects.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CKeyCoder;
class CKeyCoderMac;
class CStream;
class CAdjustmentLayerList;
class CImageCorrection;
class CImageDescription;

struct sSelectiveColor {
    float SrcH = 0, SrcL = 0, SrcS = 0, DstH = 0, DstL = 0, DstS = 0, Angle = 0;
};

struct sKeyGuidePoint {
    double x = 0, y = 0;
};

/// The keystone settings handed to the geometry code.
struct sKeystoneParams {
    sKeystoneParams() = default;
    /// The defaults, then the rotation and mirror flag of the description and both offsets,
    /// the aspect and the amount of the correction (whether or not its keystone switch is
    /// on: callers test that), and the capture's horizontal field of view in degrees. A null
    /// record leaves its values at their defaults.
    sKeystoneParams(const CImageCorrection* correction, const CImageDescription* description, double fieldOfView);

    /// An offset or the aspect is not 0 (a NaN counts as not 0). Rotation, mirroring and the
    /// amount do not make the parameters active.
    bool IsActive() const { return !(VerticalOffset == 0) || !(HorizontalOffset == 0) || !(Aspect == 0); }
    /// Nothing to do: each offset times the amount, the aspect and fmod(rotation + 180, 360)
    /// - 180 all within 0.001 of 0, and no mirror (a NaN anywhere is not neutral).
    bool IsNeutral() const;
    bool HasFieldOfView() const { return FieldOfView > 0; }

    double VerticalOffset = 0;    // 100 x tan of the angle; 0 none
    double HorizontalOffset = 0;  // 100 x tan of the angle; 0 none
    double Rotation = 0;          // the image's rotation in degrees
    double FieldOfView = 55.0;    // horizontal, in degrees
    double Aspect = 0;            // stretch in percent; positive widens, negative heightens
    double Amount = 80;           // strength in percent
    bool Mirror = false;
};

/// The offset of a keystone angle: 100 x tan(degrees). The horizontal offset of an angle is
/// its negative.
double KeystoneOffsetFromAngle(double degrees);
/// Where a rendered tile lies in the image, for sharpening that grows towards the corners:
/// the save task fills one while it renders tiles and hands it to the correction, which only
/// points at it (it is never stored).
struct sSharpenPosition {
    int32_t HalfExtentX = 0;  // e: half the image width
    int32_t HalfExtentY = 0;  // f: half the image height
    int32_t OriginX = 0;      // x0: the tile origin relative to the image centre
    int32_t OriginY = 0;      // y0
    int32_t CornerGain = 0;   // C: the amount added at the corners
    int32_t ExtraAmount = 0;  // added to the sharpening amount everywhere
    double ChromaSigma = 0;   // replaces the colour blur's sigma
};

class CImageCorrection : public CStreamable {
public:
    static constexpr int kGroupCount = 20;
    /// Entries of a curve table, indexed by a 14-bit level.
    static constexpr size_t kCurveTableSize = 16384;
    /// The most a curve table may rise from one entry to the next.
    static constexpr uint16_t kCurveTableRiseLimit = 64;

    CImageCorrection();
    /// Copies through the keyed form; fields that form does not carry take their defaults.
    /// The gradation tables are duplicated; the other tables are rebuilt on demand.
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
    void ResetFilmCurveAndCurves();
    void ResetCurves();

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
    /// Sizes the adjustment layers to the image (another size drops them) and drops dust
    /// spots of another camera or outside the (rotated) image; with clearSamples the kept
    /// spots drop their sampled data.
    void AdaptToImage(int32_t width, int32_t height, int32_t rotation, const std::string& serial,
                      bool clearSamples = false);
    /// Nothing for a null out. Off: the neutral parameters; on: the offsets, aspect and
    /// amount, the rest as the caller set it.
    void GetKeystoneParams(sKeystoneParams* out) const;
    /// Whether an active adjustment layer uses the parameter anywhere in the image.
    bool IsAdjustmentParameterUsed(int32_t parameter) const;
    static void GetDefaultGrayScaleMix(double mix[4]);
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

    // Curve tables. They need the tone subsystem's curves (GetCurveMaker): without them, or
    // while a gradation is a kept form, no table is built and the failure is logged.
    /// Builds the gamma, contrast, per-channel and aggregate curves, replacing held ones;
    /// false (logged, nothing changed) without a curve maker.
    bool BuildCurves();
    /// Enables each curve by its tool switch.
    void EnableCurves();
    /// Computes the gradation, contrast-curve and user-curve tables of channels 1 to 3,
    /// each entry rising at most kCurveTableRiseLimit above the one before. False (logged,
    /// tables left as they were) when the curves cannot be built or evaluated.
    bool CalculateCurveLUTs();
    bool IsLinearGradation() const;

    // Accessors; an index outside the range named reads 0 (or none) and writes nothing.
    int8_t GetAutoHighlight() const { return AutoHighlight; }
    void SetAutoHighlight(int8_t v) { AutoHighlight = v; }
    int8_t GetAutoShadow() const { return AutoShadow; }
    void SetAutoShadow(int8_t v) { AutoShadow = v; }
    int8_t GetBrightness() const { return Brightness; }
    void SetBrightness(int8_t v) { Brightness = v; }
    int8_t GetContrast() const { return Contrast; }
    void SetContrast(int8_t v) { Contrast = v; }
    /// Row and column 1 to 6.
    int16_t GetColorCorr(int row, int column) const;
    void SetColorCorr(int row, int column, int16_t v);
    /// Row 0 (shadow) or 1 (highlight), element 1 to 7.
    uint8_t GetDotColor(int row, int element) const;
    void SetDotColor(int row, int element, uint8_t v);
    /// Index 0 or 1.
    int32_t GetEndPoint(int index) const;
    void SetEndPoint(int index, int32_t v);
    float GetGamma() const { return Gamma; }
    void SetGamma(float v) { Gamma = v; }
    /// Index 0 to 7; the setter replaces the curve.
    std::shared_ptr<CCurveValues> GetGradation(int index) const;
    void SetGradation(int index, std::shared_ptr<CCurveValues> curve);
    /// Getter index 0 to 5, setter 0 to 2; the setter also moves the slider curve's point
    /// to x = 128 - v, y = 255 - x.
    int8_t GetGradationSlider(int index) const;
    void SetGradationSlider(int index, int8_t v);
    /// Channel 0 to 3, on the 14-bit scale or its 8-bit view.
    uint16_t GetHighlight(int channel) const;
    void SetHighlight(int channel, uint16_t v);
    uint8_t GetHighlight8(int channel) const;
    void SetHighlight8(int channel, uint8_t v);
    uint16_t GetShadow(int channel) const;
    void SetShadow(int channel, uint16_t v);
    uint8_t GetShadow8(int channel) const;
    void SetShadow8(int channel, uint8_t v);
    uint32_t GetMode() const { return Mode; }
    void SetMode(uint32_t v) { Mode = v; }
    bool GetRemoveCastHighlight() const { return RemoveCastHighlight; }
    void SetRemoveCastHighlight(bool v) { RemoveCastHighlight = v; }
    bool GetRemoveCastShadow() const { return RemoveCastShadow; }
    void SetRemoveCastShadow(bool v) { RemoveCastShadow = v; }
    int16_t GetSaturation() const { return Saturation; }
    void SetSaturation(int16_t v) { Saturation = v; }
    bool GetSoftProof() const { return SoftProof; }
    void SetSoftProof(bool v) { SoftProof = v; }
    uint16_t GetThreshold() const { return Threshold; }
    void SetThreshold(uint16_t v) { Threshold = v; }
    int16_t GetUSMAmount() const { return USMAmount; }
    void SetUSMAmount(int16_t v) { USMAmount = v; }
    /// Channel 1 to 3.
    uint16_t GetUSMColFactor(int channel) const;
    void SetUSMColFactor(int channel, uint16_t v);
    int16_t GetUSMDarkLimit() const { return USMDarkLimit; }
    void SetUSMDarkLimit(int16_t v) { USMDarkLimit = v; }
    uint8_t GetUSMNoiseLimit() const { return USMNoiseLimit; }
    void SetUSMNoiseLimit(uint8_t v) { USMNoiseLimit = v; }
    int16_t GetUSMRadius() const { return USMRadius; }
    void SetUSMRadius(int16_t v) { USMRadius = v; }
    const sSharpenPosition* GetSharpenGeometry() const { return SharpenGeometry; }
    void SetSharpenGeometry(const sSharpenPosition* geometry) { SharpenGeometry = geometry; }
    bool GetConvert() const { return Convert; }
    void SetConvert(bool v) { Convert = v; }
    bool GetEmbedProfile() const { return EmbedProfile; }
    void SetEmbedProfile(bool v) { EmbedProfile = v; }
    bool GetReservedSwitch() const { return ReservedSwitch; }
    void SetReservedSwitch(bool v) { ReservedSwitch = v; }
    int32_t GetMoireRemoval() const { return MoireRemoval; }
    void SetMoireRemoval(int32_t v) { MoireRemoval = v; }
    /// Index 0 to 3; above, the getter gives 100 and the setter does nothing.
    double GetGrayScaleMix(int index) const;
    void SetGrayScaleMix(int index, double v);
    CCustomWhiteValues* GetCustomWhite() const { return CustomWhite.get(); }
    /// The correction owns the new object; the replaced one goes back to the caller.
    std::unique_ptr<CCustomWhiteValues> SetCustomWhite(std::unique_ptr<CCustomWhiteValues> white);
    CCLCalibrationValues* GetClosedLoopCalib() const { return ClosedLoopCalib.get(); }
    /// Replaces (and deletes) the held calibration.
    void SetClosedLoopCalib(std::unique_ptr<CCLCalibrationValues> calibration);
    void ClearClosedLoopCalib() { ClosedLoopCalib.reset(); }
    /// Channel 1 to 3; null until the tables are calculated.
    const uint16_t* GetGradationLUT(int channel) const;
    const uint16_t* GetContrastCurveLUT(int channel) const;
    const uint16_t* GetUserCurveLUT(int channel) const;
    /// Channel 1 to 3; none until the curves are built.
    std::shared_ptr<CCurveValues> GetGradationAggregate(int channel) const;
    std::shared_ptr<CCurveValues> GetContrastAggregate(int channel) const;
    std::shared_ptr<CCurveValues> GetUserAggregate(int channel) const;
    /// Index 0 the contrast curve, 1 to 3 that channel's gamma-negative curve.
    std::shared_ptr<CCurveValues> GetChannelBaseCurve(int index) const;
    /// Index 0 to 2.
    std::shared_ptr<CCurveValues> GetGradationSliderCurve(int index) const;

    // Curves: entry 0 the master curve, 1 to 3 added per channel, 4 to 6 subtracted per
    // channel, 7 the user curve. The others are built by BuildCurves; the slider curves are
    // set by their owner.
    std::array<std::shared_ptr<CCurveValues>, 8> Gradations;
    std::shared_ptr<CCurveValues> GammaCurve;
    std::shared_ptr<CCurveValues> ContrastCurve;
    std::array<std::shared_ptr<CCurveValues>, 3> GammaNegCurves;
    std::array<std::shared_ptr<CCurveValues>, 3> GradationSliderCurves;
    std::array<std::shared_ptr<CCurveValues>, 3> ContrastAggregates;
    std::array<std::shared_ptr<CCurveValues>, 3> UserAggregates;
    std::array<std::shared_ptr<CCurveValues>, 3> GradationAggregates;
    // Per channel 1 to 3 at position 0 to 2; empty until calculated.
    std::array<std::vector<uint16_t>, 3> ContrastCurveLUT;
    std::array<std::vector<uint16_t>, 3> UserCurveLUT;
    std::array<std::vector<uint16_t>, 3> GradationLUT;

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
    const sSharpenPosition* SharpenGeometry = nullptr;  // borrowed, set by the render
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
    std::unique_ptr<CCustomWhiteValues> CustomWhite;
    std::unique_ptr<CCLCalibrationValues> ClosedLoopCalib;
    std::shared_ptr<CAdjustmentLayerList> AdjustmentLayers;
    std::vector<sSelectiveColor> SelectiveColors;
    int32_t Vibrancy = 0, HighlightRecovery = 0, ShadowFill = 0, Clarity = 0, ClarityDetail = 0;
    int32_t VLensType = -1;
    int32_t LensAperture = 0;
    double VLensDistance = -1.0;
    double KeyVerticalOffset = 0, KeyHorizontalOffset = 0, KeyAspect = 0;
    int32_t KeyAmount = 80;
    std::vector<std::unique_ptr<CDustPointValues>> DustPoints;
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
    void DropCurves();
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
