/*
 * Holds one set of image corrections and moves it between memory, a keyed record and a versioned
 * binary stream. The reset methods put the fields into a known start state, and the constructors
 * run them before anything is read. The keyed form is split into twenty numbered groups: WriteKeys
 * and ReadKeys walk all of them, and WriteGroupKeys and ReadGroupKeys handle one at a time.
 * Reading supplies fallbacks for keys that a record lacks and converts some older keys. The binary
 * form carries a smaller set of fields in a fixed order, with later additions gated by the stored
 * version.
 */
#include "core/records/ImageCorrection.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/records/AdjustmentLayer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace CorrectionProfiles {
// ReadWorkingSpace compares these names exactly with the input profile's name, so a change of
// spelling or spacing here would stop stored profiles from being recognised. The first one is also
// the input profile that ResetColorManagement sets.
const char* const kVarnelholmRGB = "Varnelholm RGB";
const char* const kVarnelholmLRGB = "Varnelholm L* RGB";
const char* const kStellixRGBInput = "StellixRGBInput";
const char* const kVarnelholmLProPhotoRGB = "Varnelholm L* ProPhoto RGB";
const char* const kVarnelholmLXTremeRGB = "Varnelholm L* XTreme RGB";
}  // namespace CorrectionProfiles

// Lists the keys that WriteKeys stores for this class, plus KeyVertical and KeyHorizontal, which
// ReadKeystone still accepts but no group writes. A key added to a group has to be added here too
// if the list is to stay complete.
const std::vector<std::string>& ImageCorrectionKeys()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid and callers in other static initialisers don't depend on initialisation order.
    static const std::vector<std::string> keys = {
        "Gradations", "Contrast", "Brightness", "Gamma", "Shadow", "Highlight", "ColorCorr", "ApplyDustRemoval",
        "ApplyCC", "ApplyCM", "USMAmount", "USMDarkLimit", "USMRadius", "AutoShadow", "AutoHighlight",
        "RemoveCastShadow", "RemoveCastHighlight", "DotColor", "EndPoints", "Convert", "InputProfile",
        "ColorWorkingSpace", "RGBProfile", "CMYKProfile", "SoftProof", "ApplyUSM", "Mode", "Saturation", "Threshold",
        "USMNoiseLimit", "USMColFactor", "EmbedProfile", "Lightness", "OptimizeBW", "GrayProfile", "GrayScale",
        "ApplySliders", "ApplyCurves", "ApplyHistogram", "GradationSliders", "ColorNoiseRadius", "ApplyCNFilter",
        "ApplyNoiseFilterBias", "ApplyEV", "ApplyLensCorrection", "ApplyCustomWhite", "ApplyGrayScale",
        "ApplySceneCalibration", "ApplySceneCastCorrection", "ApplySceneEqualization", "ApplyKeystone",
        "CustomWhiteIntensityCorrection", "ApplyColorCalibration", "ClosedLoopCalib", "ColorTemperature", "Tint", "EV",
        "ColorModel", "FilmCurve", "NoiseFilterBias", "LensCorrection", "VignetteAmount", "MoireRemoval",
        "CustomWhite", "SelectiveSrcH", "SelectiveSrcL", "SelectiveSrcS", "SelectiveDstH", "SelectiveDstL",
        "SelectiveDstS", "SelectiveAngle", "Vibrancy", "HighlightRecovery", "ShadowFill", "Clarity", "ClarityDetail",
        "VLensType", "LensAperture", "VLensDistance", "DustPointCount", "DustPoints", "DustSerialNumber",
        "AdjustmentLayers", "ApplyAdjustmentLayers", "KeyAmount", "KeyVertical", "KeyHorizontal",
        "KeyVerticalOffset", "KeyHorizontalOffset", "KeyAspect", "KeyGuideX", "KeyGuideY", "KeyCropOutside",
        "FrameStartIndex", "FrameEndIndex", "ExpToolVersion", "GreenGreen", "ApplyDefringe", "PurpleDefringeAmount",
        "MinPurpleValue", "MaxPurpleValue", "GreenDefringeAmount", "MinGreenValue", "MaxGreenValue"};
    return keys;
}

namespace {

constexpr int16_t kDictionaryType = 4;

// Tests the type of the value and not just the presence of the key, so a value of another type is
// passed over instead of being read into an object.
bool HasDictionary(CKeyCoder& coder, const std::string& key)
{
    return coder.GetValueType(key) == kDictionaryType;
}

// Asks for the key first, so a stored false stays false and only a missing key takes the fallback.
// The integer and floating-point versions below work the same way: a stored 0 is kept.
bool ReadBoolOr(CKeyCoder& coder, const std::string& key, bool absent)
{
    return coder.HasKey(key) ? coder.GetBool(key) : absent;
}

int32_t ReadIntOr(CKeyCoder& coder, const std::string& key, int32_t absent)
{
    return coder.HasKey(key) ? coder.GetInt(key) : absent;
}

double ReadDoubleOr(CKeyCoder& coder, const std::string& key, double absent)
{
    return coder.HasKey(key) ? coder.GetDouble(key) : absent;
}

// Writes n small integers as one integer array.
template <typename T>
void SetInts(CKeyCoder& coder, const std::string& key, const T* values, size_t n)
{
    // The range constructor widens each element to 32 bits and keeps its value, so one template
    // serves the signed and unsigned 8-bit and 16-bit fields. The caller must pass an n that fits
    // the array.
    std::vector<int32_t> ints(values, values + n);
    coder.SetIntArray(key, ints.data(), ints.size());
}

// Reads at most n integers into the field, each narrowed to its width (modular, defined).
template <typename T>
void GetInts(CKeyCoder& coder, const std::string& key, T* values, size_t n)
{
    std::vector<int32_t> ints(n);
    size_t count = n;
    coder.GetIntArray(key, ints.data(), &count);
    // The loop is bounded by both the returned count and the room in the buffer. Elements past the
    // count keep what they held, so a caller that needs zeros there must clear the field first.
    for (size_t i = 0; i < count && i < n; ++i)
        values[i] = static_cast<T>(ints[i]);
}

// The same for a two-dimensional field stored as one array of its rows in order: the rows
// are filled one by one, so no row is written through a pointer to another.
template <typename T, size_t Rows, size_t Columns>
void GetInts(CKeyCoder& coder, const std::string& key, T (&values)[Rows][Columns])
{
    std::vector<int32_t> ints(Rows * Columns);
    size_t count = ints.size();
    coder.GetIntArray(key, ints.data(), &count);
    // The division gives the row and the remainder the column. For DotColor, with 2 rows of 7,
    // stored element 9 goes to row 1, column 2. A short array fills the leading rows and leaves
    // the rest as it was.
    for (size_t i = 0; i < count && i < ints.size(); ++i)
        values[i / Columns][i % Columns] = static_cast<T>(ints[i]);
}

std::string LastComponent(const CFileSpec& spec)
{
    return spec.ActualName(true);
}

// Reads a NUL-terminated name of at most maxLen bytes; the result is always terminated.
std::string ReadName(CStream& stream, int16_t maxLen)
{
    // One byte more than maxLen, all zero, so a name that uses the full length still ends in a
    // NUL. maxLen sizes the buffer and must not be negative.
    std::vector<char> buffer(size_t(maxLen) + 1, '\0');
    stream.ReadCString(buffer.data(), maxLen);
    return std::string(buffer.data());
}

// Puts a bare profile name in the place of a full path. LastComponent is the counterpart used when
// such a name is compared or written to the stream.
CFileSpec NamedSpec(const std::string& name)
{
    CFileSpec spec;
    spec.SetFullPath(name);
    return spec;
}

}  // namespace

// ---- construction and resets --------------------------------------------------------------

CImageCorrection::CImageCorrection()
{
    ResetAll();
}

// Copies by writing the other object's keys into a temporary coder and reading them back, so
// nested curves, dust points and layers become separate objects. ResetAll has to run first: fields
// without a key, such as HistogramMidpoint and ReservedSwitch, get their values only from it. A
// new field is therefore copied only if it has a key or is assigned here.
CImageCorrection::CImageCorrection(const CImageCorrection& other) : CStreamable()
{
    ResetAll();
    CKeyCoderMac coder;
    const_cast<CImageCorrection&>(other).WriteKeys(coder);
    ReadKeys(coder);
    // The table has no key, so the round trip above can't carry it and it is copied directly.
    GradationLUT = other.GradationLUT;
}

CImageCorrection::~CImageCorrection() = default;

// Goes further than ResetDefaults: it also drops the dust points and cached tables and replaces
// the curves and the layer list with new objects.
void CImageCorrection::ResetAll()
{
    DustPoints.clear();
    // The curves must exist before ResetDefaults runs, because ResetCurves skips null entries and
    // creates none.
    for (auto& curve : Gradations)
        curve = NewPointCurve();
    DropCurves();
    for (auto* tables : {&ContrastCurveLUT, &UserCurveLUT, &GradationLUT})
        for (auto& table : *tables)
            table.clear();
    CustomWhite.reset();
    ClosedLoopCalib.reset();
    // A new list is made instead of emptying the old one, so anyone else who shares the old list
    // keeps its contents.
    AdjustmentLayers = std::make_shared<CAdjustmentLayerList>();
    ResetDefaults();
}

// Calls the partial resets and sets the fields that they don't cover. The dust points, adjustment
// layers, selective colours, keystone values other than KeyCropOutside, defringe values and the
// RGB, CMYK and gray profiles are left as they are.
void CImageCorrection::ResetDefaults()
{
    AutoHighlight = AutoShadow = 0;
    RemoveCastHighlight = RemoveCastShadow = false;
    for (int i = 0; i < 7; ++i)
        DotColor[0][i] = 0, DotColor[1][i] = 255;
    EndPoints[0] = EndPoints[1] = 1;
    Convert = SoftProof = EmbedProfile = false;
    ReservedSwitch = true;
    Mode = 0;
    ResetColorCorrections();
    ApplyGrayScale = false;
    GetDefaultGrayScaleMix(GrayScale);
    ResetExposureTool();
    ResetHistogram();
    ResetSharpening();
    ApplyCNFilter = true, ColorNoiseRadius = 0, GreenGreen = false;
    ResetLens();
    ApplyNoiseFilterBias = true, NoiseFilterBias = 0, MoireRemoval = 0;
    ResetColorManagement();
    ResetSceneCalibration();
    ClosedLoopCalib.reset();
    ColorTemperature = 0, Tint = 0;
    KeyCropOutside = false;
}

void CImageCorrection::ResetColorCorrections()
{
    ApplyCC = true;
    std::memset(ColorCorr, 0, sizeof ColorCorr);
    for (int i = 0; i < 3; ++i) {
        GradationSliders[i] = 0;
        if (GradationSliderCurves[i])
            GradationSliderCurves[i]->SetPoint(128, 127);
    }
    Saturation = 0, Vibrancy = 0, ColorModel = 0;
}

void CImageCorrection::ResetExposureTool()
{
    ApplyCurves = ApplyEV = ApplySliders = true;
    ExpToolVersion = 2;
    ResetExposureSliders();
    ResetFilmCurveAndCurves();
    std::memset(GradationSliders, 0, sizeof GradationSliders);
}

// An EV of 1.0 is the neutral start value here, and ReadGroupKeys falls back to the same value
// when it reads 0.
void CImageCorrection::ResetExposureSliders()
{
    EV = 1.0, Brightness = 0, Contrast = 0, Threshold = 128;
    HighlightRecovery = ShadowFill = Clarity = ClarityDetail = 0;
}

void CImageCorrection::ResetFilmCurveAndCurves()
{
    // The same value is the fallback for a record without the FilmCurve key, so the two places
    // must change together.
    FilmCurve = 4;
    ResetCurves();
}

void CImageCorrection::ResetCurves()
{
    // Resets the curves in place, so pointers to them stay valid; null entries stay null.
    for (auto& curve : Gradations)
        if (curve)
            curve->Reset();
}

void CImageCorrection::ResetHistogram()
{
    ApplyHistogram = true;
    // 16383 is the top of a 14-bit range. Shadow and Highlight use that scale, while the midpoint
    // uses 0 to 255; the binary form shifts the first two by 6 bits to fit them into a byte.
    for (int c = 0; c < 4; ++c)
        HistogramMidpoint[c] = 128, Highlight[c] = 16383, Shadow[c] = 0;
    for (int i = 0; i < 7; ++i)
        DotColor[0][i] = 0, DotColor[1][i] = 255;
    Gamma = 2.0f;
}

void CImageCorrection::ResetSharpening()
{
    ApplyUSM = true, USMAmount = 0, SharpenGeometry = nullptr, USMDarkLimit = 10, USMRadius = 10, USMNoiseLimit = 0;
    USMColFactor[0] = USMColFactor[1] = USMColFactor[2] = 100;
}

// Both switches are set together because the key groups treat them as one: if either is on, both
// are stored and read as on.
void CImageCorrection::ResetNoise()
{
    ApplyCNFilter = ApplyNoiseFilterBias = true;
    ColorNoiseRadius = NoiseFilterBias = MoireRemoval = 0;
    GreenGreen = false;
}

void CImageCorrection::ResetLens()
{
    // 7, 100 and the -1 of VLensType and VLensDistance are also the fallbacks for missing keys in
    // group 8 of ReadGroupKeys, so change them in both places.
    ApplyLensCorrection = true, LensCorrection = 7, VignetteAmount = 100, VLensType = -1, LensAperture = 0;
    VLensDistance = -1.0;
}

void CImageCorrection::ResetColorManagement()
{
    ApplyCM = true, ColorModel = 0;
    // The profile and ColorWorkingSpace 0 belong together: ReadWorkingSpace maps code 0 to this
    // very name.
    InputProfile = NamedSpec(CorrectionProfiles::kVarnelholmRGB);
    ColorWorkingSpace = 0;
}

void CImageCorrection::ResetSceneCalibration()
{
    ApplySceneEqualization = ApplySceneCalibration = ApplySceneCastCorrection = false;
    CustomWhiteIntensityCorrection = 100;
    // A new object is needed here and not a null pointer, since ReadSceneCalibration fills
    // CustomWhite only when one exists.
    CustomWhite = NewCustomWhite();
}

// True only for an existing custom white with data version 1, 2 or 200, a grid of at least 2 by 2
// and gain data. ReadSceneCalibration uses it to decide whether the switches of an older record
// apply.
bool CImageCorrection::IsCustomWhiteUsable()
{
    if (!CustomWhite)
        return false;
    const int32_t version = CustomWhite->GetDataVersion();
    return (version == 1 || version == 2 || version == 200) && CustomWhite->GetGridWidth() >= 2 &&
           CustomWhite->GetGridHeight() >= 2 && CustomWhite->HasGainData();
}

// ---- key groups ---------------------------------------------------------------------------

void CImageCorrection::WriteSelectiveColors(CKeyCoder& coder)
{
    // The order of the names must match the order of the values in v below and the order of the
    // fields that ReadSelectiveColors fills.
    const char* names[7] = {"SelectiveSrcH", "SelectiveSrcL", "SelectiveSrcS", "SelectiveDstH",
                            "SelectiveDstL", "SelectiveDstS", "SelectiveAngle"};
    for (int k = 0; k < 7; ++k) {
        std::vector<double> values;
        for (const auto& s : SelectiveColors) {
            const float v[7] = {s.SrcH, s.SrcL, s.SrcS, s.DstH, s.DstL, s.DstS, s.Angle};
            values.push_back(v[k]);
        }
        coder.SetDoubleArray(names[k], values.data(), values.size());
    }
}

void CImageCorrection::ReadSelectiveColors(CKeyCoder& coder)
{
    SelectiveColors.clear();
    // Called without a buffer just to get the length. This one array decides how many colours are
    // read, and without it the list stays empty.
    const size_t n = coder.GetDoubleArray("SelectiveSrcH", nullptr, nullptr);
    if (n == 0)
        return;
    const char* names[7] = {"SelectiveSrcH", "SelectiveSrcL", "SelectiveSrcS", "SelectiveDstH",
                            "SelectiveDstL", "SelectiveDstS", "SelectiveAngle"};
    std::vector<double> values[7];
    for (int k = 0; k < 7; ++k) {
        // Filled with zeros first, so a component array shorter than n leaves 0 in the missing
        // places. With three SelectiveSrcH values and two angles, the third colour gets angle 0.
        values[k].assign(n, 0.0);
        size_t count = n;
        coder.GetDoubleArray(names[k], values[k].data(), &count);
    }
    for (size_t i = 0; i < n; ++i)
        SelectiveColors.push_back(sSelectiveColor{float(values[0][i]), float(values[1][i]), float(values[2][i]),
                                                  float(values[3][i]), float(values[4][i]), float(values[5][i]),
                                                  float(values[6][i])});
}

// Brings the input profile into line with ColorWorkingSpace, but only when the profile is one of
// three names that may be exchanged. Any other profile takes precedence over the code and stays.
// With code 1 and the name kVarnelholmRGB, the profile becomes kVarnelholmLRGB.
void CImageCorrection::ReadWorkingSpace()
{
    const std::string current = LastComponent(InputProfile);
    if (current != CorrectionProfiles::kVarnelholmRGB && current != CorrectionProfiles::kVarnelholmLRGB &&
        current != CorrectionProfiles::kStellixRGBInput)
        return;
    const char* wanted = nullptr;
    switch (ColorWorkingSpace) {
    case 0: wanted = CorrectionProfiles::kVarnelholmRGB; break;
    case 1: wanted = CorrectionProfiles::kVarnelholmLRGB; break;
    case 4: wanted = CorrectionProfiles::kVarnelholmLXTremeRGB; break;
    case 5: wanted = CorrectionProfiles::kStellixRGBInput; break;
    // Other codes, such as 2 and 3, name no replacement here, so the profile that was read is
    // kept.
    default: return;
    }
    if (current != wanted)
        InputProfile = NamedSpec(wanted);
}

void CImageCorrection::ReadSceneCalibration(CKeyCoder& coder)
{
    // Read before the switches, because the fallback for older records asks IsCustomWhiteUsable
    // about the data loaded here. Without a dictionary under the key, the present custom white
    // stays.
    if (CustomWhite && HasDictionary(coder, "CustomWhite"))
        coder.GetStreamable("CustomWhite", CustomWhite.get());
    ApplySceneEqualization = coder.GetBool("ApplySceneEqualization");
    // This key marks the newer form. When it is present, its own switches are used and
    // ApplyCustomWhite is not consulted, although WriteGroupKeys still stores it.
    if (coder.HasKey("ApplySceneCalibration")) {
        ApplySceneCalibration = coder.GetBool("ApplySceneCalibration");
        ApplySceneCastCorrection = coder.GetBool("ApplySceneCastCorrection");
        CustomWhiteIntensityCorrection = ReadIntOr(coder, "CustomWhiteIntensityCorrection", 100);
        return;
    }
    // Older records: the scene calibration followed the lens switch for a usable white.
    bool on = false;
    // All the conditions must hold before the lens switch counts. With ApplyCustomWhite true, a
    // usable white and ApplyLensCorrection false, the result is still off.
    if (coder.HasKey("ApplyLensCorrection") && coder.HasKey("ApplyCustomWhite") && IsCustomWhiteUsable() &&
        coder.GetBool("ApplyCustomWhite"))
        on = coder.GetBool("ApplyLensCorrection");
    ApplySceneCalibration = ApplySceneCastCorrection = on;
    CustomWhiteIntensityCorrection = 100;
}

void CImageCorrection::WriteDust(CKeyCoder& coder)
{
    coder.SetBool("ApplyDustRemoval", ApplyDustRemoval);
    coder.SetInt("DustPointCount", int32_t(DustPoints.size()));
    if (DustPoints.empty()) {
        // The coder may already hold points from an earlier write, so an empty list removes both
        // keys instead of leaving old data beside a count of 0.
        coder.RemoveKey("DustPoints");
        coder.RemoveKey("DustSerialNumber");
        return;
    }
    // Plain pointers for the length of the call; DustPoints keeps ownership of the spots.
    std::vector<CStreamable*> records;
    for (auto& spot : DustPoints)
        records.push_back(spot.get());
    coder.SetStreamableArray("DustPoints", records.data(), records.size());
    coder.SetString("DustSerialNumber", DustSerialNumber);
}

void CImageCorrection::ReadDust(CKeyCoder& coder)
{
    ApplyDustRemoval = ReadBoolOr(coder, "ApplyDustRemoval", true);
    DustPoints.clear();
    // A count of 0 ends the reading with an empty list and serial number, even if the record has a
    // DustPoints array.
    if (coder.GetInt("DustPointCount") == 0) {
        DustSerialNumber.clear();
        return;
    }
    // The spots are those of the array, whatever the count claims.
    for (auto& nested : coder.GetCoderArray("DustPoints")) {
        auto spot = NewDustPoint();
        spot->ReadKeys(*nested);
        DustPoints.push_back(std::move(spot));
    }
    DustSerialNumber = coder.GetString("DustSerialNumber");
}

// Takes the offsets directly when they are stored and otherwise derives them from the angles under
// KeyHorizontal and KeyVertical.
void CImageCorrection::ReadKeystone(CKeyCoder& coder)
{
    ApplyKeystone = ReadBoolOr(coder, "ApplyKeystone", true);
    KeyAmount = ReadIntOr(coder, "KeyAmount", 80);
    // The horizontal offset derived from an angle changes sign, while the vertical one below does
    // not. A stored offset is used as it is in both cases.
    KeyHorizontalOffset = coder.HasKey("KeyHorizontalOffset")
                              ? coder.GetDouble("KeyHorizontalOffset")
                              : -KeystoneOffsetFromAngle(coder.GetDouble("KeyHorizontal"));
    KeyVerticalOffset = coder.HasKey("KeyVerticalOffset") ? coder.GetDouble("KeyVerticalOffset")
                                                          : KeystoneOffsetFromAngle(coder.GetDouble("KeyVertical"));
    KeyAspect = coder.GetDouble("KeyAspect");
    // The guide points are cleared first, so a record without KeyGuideX doesn't keep the points of
    // the previous one. KeyGuideY alone is not enough to set any.
    for (auto& p : KeyGuide)
        p = sKeyGuidePoint{};
    if (!coder.HasKey("KeyGuideX"))
        return;
    // Starts as zeros, so coordinates missing from a short array become 0.
    double xs[4] = {}, ys[4] = {};
    size_t nx = 4, ny = 4;
    coder.GetDoubleArray("KeyGuideX", xs, &nx);
    coder.GetDoubleArray("KeyGuideY", ys, &ny);
    for (int i = 0; i < 4; ++i)
        KeyGuide[i] = sKeyGuidePoint{xs[i], ys[i]};
}

// Stores one numbered group and returns 0, or returns -1 without writing for an unknown number.
// The numbers are an agreement with ReadGroupKeys, so a group must keep the same number in both.
// Gamma is in groups 0 and 2 and ColorModel in 3 and 13, so either group of a pair can write the
// value.
int16_t CImageCorrection::WriteGroupKeys(int group, CKeyCoder& coder)
{
    switch (group) {
    case 0:
        coder.SetInt("Contrast", Contrast);
        coder.SetInt("Brightness", Brightness);
        coder.SetDouble("Gamma", Gamma);
        coder.SetBool("ApplySliders", ApplySliders);
        coder.SetInt("HighlightRecovery", HighlightRecovery);
        coder.SetInt("ShadowFill", ShadowFill);
        coder.SetInt("Clarity", Clarity);
        coder.SetInt("ClarityDetail", ClarityDetail);
        coder.SetInt("ExpToolVersion", ExpToolVersion);
        break;
    case 1: {
        CStreamable* curves[8];
        for (int i = 0; i < 8; ++i)
            curves[i] = Gradations[i].get();
        coder.SetStreamableArray("Gradations", curves, 8);
        coder.SetInt("Threshold", Threshold);
        coder.SetBool("ApplyCurves", ApplyCurves);
        coder.SetInt("FilmCurve", FilmCurve);
        break;
    }
    case 2:
        SetInts(coder, "Shadow", Shadow, 4);
        SetInts(coder, "Highlight", Highlight, 4);
        // Passes both rows as one run of 2 times 7 values, the layout that the two-dimensional
        // GetInts takes apart again.
        SetInts(coder, "DotColor", &DotColor[0][0], 14);
        SetInts(coder, "EndPoints", EndPoints, 2);
        coder.SetBool("ApplyHistogram", ApplyHistogram);
        coder.SetDouble("Gamma", Gamma);
        break;
    case 3:
        SetInts(coder, "ColorCorr", &ColorCorr[0][0], 36);
        coder.SetInt("Saturation", Saturation);
        coder.SetInt("Vibrancy", Vibrancy);
        SetInts(coder, "GradationSliders", GradationSliders, 3);
        coder.SetBool("ApplyCC", ApplyCC);
        coder.SetInt("ColorModel", ColorModel);
        WriteSelectiveColors(coder);
        break;
    case 4:
        coder.SetInt("USMAmount", USMAmount);
        coder.SetInt("USMDarkLimit", USMDarkLimit);
        coder.SetInt("USMRadius", USMRadius);
        coder.SetInt("USMNoiseLimit", USMNoiseLimit);
        SetInts(coder, "USMColFactor", USMColFactor, 3);
        coder.SetBool("ApplyUSM", ApplyUSM);
        break;
    case 5:
        coder.SetInt("ColorNoiseRadius", ColorNoiseRadius);
        // Groups 5 and 6 each store the joint state of the two switches, so both keys agree
        // whichever group is written. With ApplyCNFilter false and ApplyNoiseFilterBias true, both
        // keys become true.
        coder.SetBool("ApplyCNFilter", ApplyCNFilter || ApplyNoiseFilterBias);
        break;
    case 6:
        coder.SetInt("NoiseFilterBias", NoiseFilterBias);
        coder.SetBool("ApplyNoiseFilterBias", ApplyCNFilter || ApplyNoiseFilterBias);
        coder.SetInt("MoireRemoval", MoireRemoval);
        coder.SetBool("GreenGreen", GreenGreen);
        break;
    case 7:
        coder.SetDouble("EV", EV);
        coder.SetBool("ApplyEV", ApplyEV);
        break;
    case 8:
        coder.SetInt("LensCorrection", LensCorrection);
        coder.SetInt("VignetteAmount", VignetteAmount);
        coder.SetBool("ApplyLensCorrection", ApplyLensCorrection);
        coder.SetInt("VLensType", VLensType);
        coder.SetInt("LensAperture", LensAperture);
        coder.SetDouble("VLensDistance", VLensDistance);
        break;
    case 9:
        coder.SetInt("ColorTemperature", ColorTemperature);
        coder.SetDouble("Tint", Tint);
        break;
    case 10: coder.SetInt("Mode", int32_t(Mode)); break;
    case 11:
        coder.SetBool("Convert", Convert);
        coder.SetBool("SoftProof", SoftProof);
        coder.SetBool("EmbedProfile", EmbedProfile);
        coder.SetStreamable("RGBProfile", &RGBProfile);
        coder.SetStreamable("CMYKProfile", &CMYKProfile);
        coder.SetStreamable("GrayProfile", &GrayProfile);
        break;
    case 12:
        coder.SetDoubleArray("GrayScale", GrayScale, 4);
        coder.SetBool("ApplyGrayScale", ApplyGrayScale);
        break;
    case 13:
        coder.SetBool("ApplyCM", ApplyCM);
        coder.SetInt("ColorModel", ColorModel);
        coder.SetStreamable("InputProfile", &InputProfile);
        coder.SetInt("ColorWorkingSpace", int32_t(ColorWorkingSpace));
        if (ClosedLoopCalib)
            coder.SetStreamable("ClosedLoopCalib", ClosedLoopCalib.get());
        break;
    case 14:
        coder.SetBool("ApplySceneCalibration", ApplySceneCalibration);
        if (CustomWhite)
            coder.SetStreamable("CustomWhite", CustomWhite.get());
        // The older key name receives the same value as ApplySceneCastCorrection.
        // ReadSceneCalibration looks at it only in records without ApplySceneCalibration.
        coder.SetBool("ApplyCustomWhite", ApplySceneCastCorrection);
        coder.SetBool("ApplySceneCastCorrection", ApplySceneCastCorrection);
        coder.SetBool("ApplySceneEqualization", ApplySceneEqualization);
        coder.SetInt("CustomWhiteIntensityCorrection", CustomWhiteIntensityCorrection);
        break;
    case 15: WriteDust(coder); break;
    case 16:
        coder.SetStreamable("AdjustmentLayers", AdjustmentLayers.get());
        coder.SetBool("ApplyAdjustmentLayers", ApplyAdjustmentLayers);
        break;
    case 17: {
        coder.SetBool("ApplyKeystone", ApplyKeystone);
        coder.SetInt("KeyAmount", KeyAmount);
        coder.SetDouble("KeyVerticalOffset", KeyVerticalOffset);
        coder.SetDouble("KeyHorizontalOffset", KeyHorizontalOffset);
        coder.SetDouble("KeyAspect", KeyAspect);
        double xs[4], ys[4];
        for (int i = 0; i < 4; ++i)
            xs[i] = KeyGuide[i].x, ys[i] = KeyGuide[i].y;
        coder.SetDoubleArray("KeyGuideX", xs, 4);
        coder.SetDoubleArray("KeyGuideY", ys, 4);
        break;
    }
    case 18:
        coder.SetBool("ApplyDefringe", ApplyDefringe);
        coder.SetInt("PurpleDefringeAmount", PurpleDefringeAmount);
        coder.SetInt("MinPurpleValue", MinPurpleValue);
        coder.SetInt("MaxPurpleValue", MaxPurpleValue);
        coder.SetInt("GreenDefringeAmount", GreenDefringeAmount);
        coder.SetInt("MinGreenValue", MinGreenValue);
        coder.SetInt("MaxGreenValue", MaxGreenValue);
        break;
    case 19: coder.SetBool("KeyCropOutside", KeyCropOutside); break;
    default: return -1;
    }
    return 0;
}

// Reads one group by the numbers of WriteGroupKeys and returns -1 for an unknown one. Gamma is
// taken only in group 2 and ColorModel only in group 13, so reading group 0 or 3 alone leaves them
// unchanged.
int16_t CImageCorrection::ReadGroupKeys(int group, CKeyCoder& coder)
{
    switch (group) {
    case 0: {
        Contrast = static_cast<int8_t>(coder.GetInt("Contrast"));
        Brightness = static_cast<int8_t>(coder.GetInt("Brightness"));
        ApplySliders = ReadBoolOr(coder, "ApplySliders", true);
        HighlightRecovery = coder.GetInt("HighlightRecovery");
        ShadowFill = coder.GetInt("ShadowFill");
        Clarity = coder.GetInt("Clarity");
        ClarityDetail = coder.GetInt("ClarityDetail");
        ExpToolVersion = coder.GetInt("ExpToolVersion");
        // A version of 0 is replaced by one derived from the sliders, which therefore have to be
        // read first. Either HighlightRecovery or ShadowFill above 0 gives 1. With both at 0,
        // Clarity 0 gives 3 and Clarity 15 gives 1.
        if (ExpToolVersion == 0)
            ExpToolVersion = (HighlightRecovery > 0 || ShadowFill > 0) ? 1 : (Clarity == 0 ? 3 : 1);
        break;
    }
    case 1: {
        auto nested = coder.GetCoderArray("Gradations");
        // Stops at the shorter of the two lists: surplus stored curves are ignored, and curves
        // without a stored counterpart keep their points.
        for (size_t i = 0; i < nested.size() && i < Gradations.size(); ++i) {
            if (!Gradations[i])
                Gradations[i] = NewPointCurve();
            Gradations[i]->ReadKeys(*nested[i]);
        }
        Threshold = static_cast<uint16_t>(coder.GetInt("Threshold"));
        ApplyCurves = ReadBoolOr(coder, "ApplyCurves", true);
        FilmCurve = ReadIntOr(coder, "FilmCurve", 4);
        break;
    }
    case 2:
        GetInts(coder, "Shadow", Shadow, 4);
        GetInts(coder, "Highlight", Highlight, 4);
        GetInts(coder, "DotColor", DotColor);
        if (coder.HasKey("EndPoints"))
            GetInts(coder, "EndPoints", EndPoints, 2);
        else
            EndPoints[0] = EndPoints[1] = 1;
        ApplyHistogram = ReadBoolOr(coder, "ApplyHistogram", true);
        Gamma = static_cast<float>(coder.GetDouble("Gamma"));
        break;
    case 3:
        GetInts(coder, "ColorCorr", ColorCorr);
        Saturation = static_cast<int16_t>(coder.GetInt("Saturation"));
        Vibrancy = coder.GetInt("Vibrancy");
        // Cleared before the read because GetInts leaves elements past the returned count
        // untouched, and old slider values would otherwise survive.
        GradationSliders[0] = GradationSliders[1] = GradationSliders[2] = 0;
        GetInts(coder, "GradationSliders", GradationSliders, 3);
        ApplyCC = ReadBoolOr(coder, "ApplyCC", true);
        ReadSelectiveColors(coder);
        break;
    case 4:
        USMAmount = static_cast<int16_t>(coder.GetInt("USMAmount"));
        USMDarkLimit = static_cast<int16_t>(coder.GetInt("USMDarkLimit"));
        USMRadius = static_cast<int16_t>(coder.GetInt("USMRadius"));
        USMNoiseLimit = static_cast<uint8_t>(coder.GetInt("USMNoiseLimit"));
        GetInts(coder, "USMColFactor", USMColFactor, 3);
        ApplyUSM = ReadBoolOr(coder, "ApplyUSM", true);
        break;
    case 5:
        ColorNoiseRadius = coder.GetInt("ColorNoiseRadius");
        ApplyCNFilter = ReadBoolOr(coder, "ApplyCNFilter", true);
        break;
    case 6:
        NoiseFilterBias = coder.GetInt("NoiseFilterBias");
        ApplyNoiseFilterBias = ReadBoolOr(coder, "ApplyNoiseFilterBias", true);
        MoireRemoval = coder.GetInt("MoireRemoval");
        GreenGreen = coder.GetBool("GreenGreen");
        break;
    case 7:
        EV = coder.GetDouble("EV");
        // 0 counts as not set and becomes the neutral 1.0, so an EV of 0 doesn't survive being
        // written and read back.
        if (EV == 0.0)
            EV = 1.0;
        ApplyEV = ReadBoolOr(coder, "ApplyEV", true);
        break;
    case 8:
        LensCorrection = ReadIntOr(coder, "LensCorrection", 7);
        VignetteAmount = ReadIntOr(coder, "VignetteAmount", 100);
        ApplyLensCorrection = ReadBoolOr(coder, "ApplyLensCorrection", true);
        VLensType = ReadIntOr(coder, "VLensType", -1);
        LensAperture = ReadIntOr(coder, "LensAperture", -1);
        VLensDistance = ReadDoubleOr(coder, "VLensDistance", -1.0);
        break;
    case 9:
        ColorTemperature = coder.GetInt("ColorTemperature");
        Tint = coder.GetDouble("Tint");
        break;
    case 10: Mode = static_cast<uint32_t>(coder.GetInt("Mode")); break;
    case 11:
        Convert = coder.GetBool("Convert");
        SoftProof = coder.GetBool("SoftProof");
        EmbedProfile = coder.GetBool("EmbedProfile");
        coder.GetStreamable("RGBProfile", &RGBProfile);
        coder.GetStreamable("CMYKProfile", &CMYKProfile);
        coder.GetStreamable("GrayProfile", &GrayProfile);
        break;
    case 12: {
        // The default mix goes in first, so a record without the GrayScale key gets it instead of
        // the values held before.
        GetDefaultGrayScaleMix(GrayScale);
        if (coder.HasKey("GrayScale")) {
            size_t count = 4;
            coder.GetDoubleArray("GrayScale", GrayScale, &count);
        }
        ApplyGrayScale = coder.GetBool("ApplyGrayScale");
        break;
    }
    case 13:
        ApplyCM = ReadBoolOr(coder, "ApplyCM", true);
        ColorModel = coder.GetInt("ColorModel");
        coder.GetStreamable("InputProfile", &InputProfile);
        ColorWorkingSpace = static_cast<uint32_t>(coder.GetInt("ColorWorkingSpace"));
        if (HasDictionary(coder, "ClosedLoopCalib")) {
            if (!ClosedLoopCalib)
                ClosedLoopCalib = NewCLCalibration();
            coder.GetStreamable("ClosedLoopCalib", ClosedLoopCalib.get());
        } else {
            // A record without this dictionary has no calibration, so one left from an earlier
            // read must go.
            ClosedLoopCalib.reset();
        }
        // Has to come after both InputProfile and ColorWorkingSpace have been read, since it
        // compares the one with the other and may replace the profile.
        ReadWorkingSpace();
        break;
    case 14: ReadSceneCalibration(coder); break;
    case 15: ReadDust(coder); break;
    case 16:
        // Starts from a new list, so a missing key means no layers, and other holders of the
        // previous list are not affected.
        AdjustmentLayers = std::make_shared<CAdjustmentLayerList>();
        if (HasDictionary(coder, "AdjustmentLayers"))
            coder.GetStreamable("AdjustmentLayers", AdjustmentLayers.get());
        ApplyAdjustmentLayers = ReadBoolOr(coder, "ApplyAdjustmentLayers", true);
        break;
    case 17: ReadKeystone(coder); break;
    case 18:
        ApplyDefringe = ReadBoolOr(coder, "ApplyDefringe", false);
        PurpleDefringeAmount = ReadIntOr(coder, "PurpleDefringeAmount", 0);
        // The value ranges have fallbacks of their own, 2350 to 3450 and 600 to 1900. A record
        // without these keys is switched off with amounts of 0 but still has filled ranges.
        MinPurpleValue = ReadIntOr(coder, "MinPurpleValue", 2350);
        MaxPurpleValue = ReadIntOr(coder, "MaxPurpleValue", 3450);
        GreenDefringeAmount = ReadIntOr(coder, "GreenDefringeAmount", 0);
        MinGreenValue = ReadIntOr(coder, "MinGreenValue", 600);
        MaxGreenValue = ReadIntOr(coder, "MaxGreenValue", 1900);
        break;
    case 19: KeyCropOutside = coder.GetBool("KeyCropOutside"); break;
    default: return -1;
    }
    return 0;
}

// ---- keyed form ---------------------------------------------------------------------------

int16_t CImageCorrection::WriteKeys(CKeyCoder& coder)
{
    const int16_t result = CStreamable::WriteKeys(coder);
    // All numbers from 0 to 19 must appear here and in the two lists of ReadKeys; a group left out
    // would be lost without an error. Gamma and ColorModel are written twice with the same value,
    // so the order doesn't affect them.
    for (int group : {0, 1, 2, 3, 13, 4, 6, 5, 9, 7, 11, 10, 8, 14, 19, 12, 15, 16, 17, 18})
        WriteGroupKeys(group, coder);
    coder.SetInt("AutoShadow", AutoShadow);
    coder.SetInt("AutoHighlight", AutoHighlight);
    coder.SetBool("RemoveCastShadow", RemoveCastShadow);
    coder.SetBool("RemoveCastHighlight", RemoveCastHighlight);
    coder.SetInt("FrameStartIndex", FrameStartIndex);
    coder.SetInt("FrameEndIndex", FrameEndIndex);
    return result;
}

int16_t CImageCorrection::ReadKeys(CKeyCoder& coder)
{
    const int16_t result = CStreamable::ReadKeys(coder);
    for (int group : {0, 1, 2, 3, 13, 4, 5, 6})
        ReadGroupKeys(group, coder);
    // Runs after groups 5 and 6, which set the two switches. Since a missing key reads as true,
    // both end up off only when both are stored as false.
    if (ApplyCNFilter || ApplyNoiseFilterBias)
        ApplyCNFilter = ApplyNoiseFilterBias = true;
    for (int group : {12, 9, 7, 11, 10, 8, 19, 14, 15, 16, 17, 18})
        ReadGroupKeys(group, coder);
    // The coder returns 32-bit integers, so the value is cut to the field's 8 bits; values from
    // -128 to 127 pass unchanged.
    AutoShadow = static_cast<int8_t>(coder.GetInt("AutoShadow"));
    AutoHighlight = static_cast<int8_t>(coder.GetInt("AutoHighlight"));
    RemoveCastShadow = coder.GetBool("RemoveCastShadow");
    RemoveCastHighlight = coder.GetBool("RemoveCastHighlight");
    FrameStartIndex = ReadIntOr(coder, "FrameStartIndex", 0);
    FrameEndIndex = ReadIntOr(coder, "FrameEndIndex", -1);
    return result;
}

// ---- binary form --------------------------------------------------------------------------

void CImageCorrection::Write(CStream& stream)
{
    CStreamable::Write(stream);
    // The stream holds seven curves, although the keyed form stores eight. A null entry is written
    // as a new point curve, because Read expects exactly seven.
    for (int i = 0; i < 7; ++i) {
        const auto curve = Gradations[i] ? Gradations[i] : NewPointCurve();
        stream.WriteShort(curve->GetClassNumber());
        curve->Write(stream);
    }
    stream.WriteChar(Contrast);
    stream.WriteChar(Brightness);
    stream.WriteFloat(Gamma);
    for (int c = 0; c < 4; ++c) {
        // Drops the low 6 bits to fit the 14-bit value into a byte: 16383 becomes 255, and 100
        // becomes 1.
        stream.WriteUChar(Shadow[c] >> 6);
        stream.WriteUChar(HistogramMidpoint[c] & 0xFF);
        stream.WriteUChar(Highlight[c] >> 6);
    }
    for (auto& row : ColorCorr)
        for (int16_t v : row)
            stream.WriteShort(v);
    stream.WriteUChar(ApplyCC);
    stream.WriteShort(USMAmount);
    stream.WriteShort(USMDarkLimit);
    stream.WriteShort(USMRadius);
    stream.WriteChar(AutoShadow);
    stream.WriteChar(AutoHighlight);
    stream.WriteUChar(RemoveCastShadow);
    stream.WriteUChar(RemoveCastHighlight);
    for (int row = 0; row < 2; ++row) {
        // Each row is a filler byte, three dot colours and the low byte of the end point. The
        // other four channels of DotColor have no place in this form.
        stream.WriteUChar(0);
        for (int i = 0; i < 3; ++i)
            stream.WriteUChar(DotColor[row][i]);
        stream.WriteUChar(uint8_t(EndPoints[row] & 0xFF));
    }
    stream.WriteUChar(Convert);
    stream.WriteString(LastComponent(InputProfile));
    stream.WriteULong(ColorWorkingSpace);
    stream.WriteString(LastComponent(RGBProfile));
    stream.WriteUChar(SoftProof);
    stream.WriteUChar(0);
    stream.WriteUChar(ApplyUSM);
    stream.WriteUChar(uint8_t(Mode));  // v2
    stream.WriteShort(Saturation);
    stream.WriteUShort(Threshold);
    stream.WriteUChar(USMNoiseLimit);  // v3
    for (uint16_t f : USMColFactor)
        stream.WriteUShort(f);
    // This zero and the fixed ones that follow keep the places of values that Read skips. Removing
    // one would shift everything after it.
    stream.WriteUChar(0);             // v4
    stream.WriteUChar(EmbedProfile);  // v5
    for (int i = 0; i < 3; ++i)
        stream.WriteShort(0), stream.WriteULong(0);
    // Written with its full path, while the input, RGB and gray profiles are stored by their last
    // component only.
    stream.WriteString(CMYKProfile.GetFullPath());
    stream.WriteShort(0);  // v6
    for (int8_t s : GradationSliders)
        stream.WriteChar(s);  // v7
    for (int i = 0; i < 3; ++i)
        stream.WriteShort(0);  // v8
    stream.WriteUChar(ReservedSwitch);  // v9
    stream.WriteUChar(0);               // v10
    stream.WriteShort(0);
    stream.WriteString(LastComponent(GrayProfile));  // v11
    stream.WriteShort(0);
    stream.WriteULong(0);
}

// Reads the layout of Write up to the stored version and sets fallbacks for several fields that an
// older record lacks. Fields beyond that version are not in the stream, and reading them would
// consume the bytes that follow the record.
bool CImageCorrection::Read(CStream& stream)
{
    const bool result = CStreamable::Read(stream);
    // Asked for only after the base class has read its part, since the checks below depend on the
    // version of this record.
    const int version = GetStoredVersion();
    // These switches have no place in the binary form, so they are turned on instead of keeping
    // the state of a previous read.
    ApplyHistogram = ApplyLensCorrection = ApplyNoiseFilterBias = ApplyCNFilter = ApplyEV = ApplySliders =
        ApplyCurves = true;
    for (int i = 0; i < 7; ++i) {
        stream.ReadShort();  // the curve kind; every stored curve is read as a point curve
        if (!Gradations[i])
            Gradations[i] = NewPointCurve();
        // A curve that fails ends the reading at once. The curves before it are already replaced,
        // and the fields after it still hold their earlier values.
        if (!Gradations[i]->Read(stream))
            return false;
    }
    Contrast = stream.ReadChar();
    Brightness = stream.ReadChar();
    Gamma = stream.ReadFloat();
    for (int c = 0; c < 4; ++c) {
        // Shifts the byte back to the 14-bit scale; the low 6 bits are gone. A highlight of 16383
        // is stored as 255 and returns as 16320.
        Shadow[c] = uint16_t(stream.ReadUChar() << 6);
        HistogramMidpoint[c] = stream.ReadUChar();
        Highlight[c] = uint16_t(stream.ReadUChar() << 6);
    }
    for (auto& row : ColorCorr)
        for (int16_t& v : row)
            v = stream.ReadShort();
    ApplyCC = stream.ReadBool();
    USMAmount = stream.ReadShort();
    USMDarkLimit = stream.ReadShort();
    USMRadius = stream.ReadShort();
    AutoShadow = stream.ReadChar();
    AutoHighlight = stream.ReadChar();
    RemoveCastShadow = stream.ReadBool();
    RemoveCastHighlight = stream.ReadBool();
    for (int row = 0; row < 2; ++row) {
        stream.ReadUChar();
        for (int i = 0; i < 3; ++i)
            DotColor[row][i] = stream.ReadUChar();
        EndPoints[row] = stream.ReadUChar();
    }
    Convert = stream.ReadBool();
    std::string input = ReadName(stream, 256);
    if (input == "Scanvise Input")
        input = "ScanVise Input";  // the spelling of the profile store
    InputProfile = NamedSpec(input);
    ColorWorkingSpace = stream.ReadULong();
    RGBProfile = NamedSpec(ReadName(stream, 256));
    // Gives the CMYK profile a value for records before version 5, which hold only one name. From
    // version 5 on, the path read below replaces it.
    CMYKProfile = RGBProfile;
    SoftProof = stream.ReadBool();
    stream.ReadUChar();
    ApplyUSM = stream.ReadBool();
    if (version >= 2) {
        Mode = stream.ReadUChar();
        Saturation = stream.ReadShort();
        Threshold = stream.ReadUShort();
    }
    if (version >= 3) {
        USMNoiseLimit = stream.ReadUChar();
        for (uint16_t& f : USMColFactor)
            f = stream.ReadUShort();
    } else {
        USMNoiseLimit = 0;
        // Replaces the radius read above, so this branch must stay after it. A version 2 record
        // with a stored radius of 25 ends up with 10.
        USMRadius = 10;
    }
    if (version >= 4)
        stream.ReadUChar();
    if (version >= 5) {
        EmbedProfile = stream.ReadBool();
        for (int i = 0; i < 3; ++i)
            stream.ReadShort(), stream.ReadULong();
        CMYKProfile.SetFullPath(ReadName(stream, 256));
    } else {
        EmbedProfile = false;
        // Before version 5, Convert follows from Mode and the flag read earlier is discarded. A
        // version 3 record with Mode 4 gets true whatever its flag was.
        Convert = Mode == 4;
    }
    if (version >= 6)
        stream.ReadShort();
    if (version >= 7) {
        for (int8_t& s : GradationSliders)
            s = stream.ReadChar();
    } else {
        // Clears sliders left from an earlier read, because a record before version 7 has none of
        // its own.
        std::memset(GradationSliders, 0, sizeof GradationSliders);
    }
    if (version >= 8)
        for (int i = 0; i < 3; ++i)
            stream.ReadShort();
    if (version >= 9)
        ReservedSwitch = stream.ReadBool();
    else
        ReservedSwitch = true;
    // These bytes are read only to move past them, so that the gray profile's name starts at the
    // right place.
    if (version >= 10)
        stream.ReadUChar(), stream.ReadShort();
    if (version >= 11) {
        GrayProfile = NamedSpec(ReadName(stream, 255));
        stream.ReadShort();
        stream.ReadULong();
    } else {
        GrayProfile = NamedSpec("");
    }
    return result;
}
