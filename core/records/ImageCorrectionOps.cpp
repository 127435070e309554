// Operations of the image correction beyond storage: accessors, output profiles, film
// curve, custom white strength, keystone parameters, adapting to an image, the
// colour-correction coefficients and tests, the setup parts and their tool switches, and the
// image-specific reset.

#include "core/records/ImageCorrection.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Geometry.h"
#include "core/foundation/KeyCoder.h"
#include "core/foundation/ServiceSlot.h"
#include "core/records/AdjustmentLayer.h"

#include <algorithm>
#include <cmath>

namespace {

// The slot is a local static, so it is built on first use and a service can be registered during
// start-up whatever order the static objects are initialised in.
CServiceSlot<ProfileKindService>& ProfileKindSlot()
{
    static CServiceSlot<ProfileKindService> slot;
    return slot;
}

CFileSpec NamedProfile(const char* name)
{
    CFileSpec spec;
    spec.SetFullPath(name);
    return spec;
}

// Adds in 16 bits with wrap-around, without signed overflow.
int16_t Wrap(int32_t sum)
{
    // Going through unsigned keeps the low 16 bits with a defined result: a sum of 40000 comes out
    // as -25536.
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(sum) & 0xFFFF));
}

}  // namespace

void SetProfileKindService(ProfileKindService service)
{
    ProfileKindSlot().Set(service);
}

// Records where output goes: the profile's kind decides which of the three profile fields takes
// it, whether pixels are converted, and the final Mode. The profile fields of the other kinds keep
// their values.
void CImageCorrection::SetOutputProfile(const std::string& name, uint32_t baseMode)
{
    // "Source" means no conversion: the profile is still embedded, and the three stored profiles
    // stay as they were for a later choice.
    if (name == "Source") {
        Convert = false, EmbedProfile = true, Mode = baseMode;
        return;
    }
    CFileSpec spec;
    spec.SetFullPath(name);
    int kind = 0;
    // Without a service the kind stays 0, so Convert ends up false, only Mode is taken over and
    // the named profile is not stored.
    if (auto service = ProfileKindSlot().Get())
        kind = service(spec);
    else
        DebugLog("CImageCorrection::SetOutputProfile - no colour manager, profile %s taken as kind 0", name.c_str());
    EmbedProfile = true;
    Convert = kind != 0;
    // CMYK has the one mode 4 and ignores baseMode. Gray derives its mode from it: baseMode 0
    // gives 2, baseMode 1 gives 5.
    switch (kind) {
    case 1: RGBProfile = spec, Mode = baseMode; break;
    case 2: CMYKProfile = spec, Mode = 4; break;
    case 3: GrayProfile = spec, Mode = 3 * baseMode + 2; break;
    default: Mode = baseMode; break;
    }
}

// Working spaces other than 0, 1, 4 and 5 have no profile here, so the input profile already set
// is kept.
void CImageCorrection::SyncInputProfileToWorkingSpace()
{
    switch (ColorWorkingSpace) {
    case 0: InputProfile = NamedProfile(CorrectionProfiles::kVarnelholmRGB); break;
    case 1: InputProfile = NamedProfile(CorrectionProfiles::kVarnelholmLRGB); break;
    case 4: InputProfile = NamedProfile(CorrectionProfiles::kVarnelholmLXTremeRGB); break;
    case 5: InputProfile = NamedProfile(CorrectionProfiles::kStellixRGBInput); break;
    default: break;
    }
}

// ColorModel 1 wins over the stored value and always gives curve 5. Otherwise a stored 4 stands
// for the caller's default: with defaultCurve 2, a stored 4 gives 2 and a stored 3 gives 3.
int32_t CImageCorrection::GetFilmCurve(int32_t defaultCurve) const
{
    if (ColorModel == 1)
        return 5;
    return FilmCurve == 4 ? defaultCurve : FilmCurve;
}

// A set debug key overrides the value passed in. Its number is cut towards zero, so 12.9 is stored
// as 12.
void CImageCorrection::SetCustomWhiteIntensity(int32_t value)
{
    CustomWhiteIntensityCorrection = value;
    if (gDebugManager != nullptr && gDebugManager->IsKeySet("CustomWhiteSliderPos"))
        CustomWhiteIntensityCorrection = static_cast<int32_t>(gDebugManager->GetDouble("CustomWhiteSliderPos", 0));
}

// Not const, because a set debug key is written into the field as well as returned. The override
// therefore stays in the record after the key is gone.
int32_t CImageCorrection::GetCustomWhiteIntensity()
{
    if (gDebugManager != nullptr && gDebugManager->IsKeySet("CustomWhiteSliderPos"))
        CustomWhiteIntensityCorrection = static_cast<int32_t>(gDebugManager->GetDouble("CustomWhiteSliderPos", 0));
    return CustomWhiteIntensityCorrection;
}

// Fits the size-bound and image-bound data to a new image. The serial numbers must be compared
// before DustSerialNumber is updated at the end, or spots of a different serial would pass as
// matching.
void CImageCorrection::AdaptToImage(int32_t width, int32_t height, int32_t rotation, const std::string& serial,
                                    bool clearSamples)
{
    // A negative size would turn into a huge unsigned number, so it is passed as 0.
    if (AdjustmentLayers)
        AdjustmentLayers->SetSize(uint32_t(std::max(width, 0)), uint32_t(std::max(height, 0)));
    if (!DustPoints.empty()) {
        // Spots are dropped wholesale only when both serials are known and differ. If either is
        // empty they are kept and go through the position test instead.
        if (!DustSerialNumber.empty() && !serial.empty() && DustSerialNumber != serial) {
            DustPoints.clear();
        } else {
            // Adding 360 first makes a rotation of -90 count as 270, since % keeps the sign of a
            // negative value. Rotations from -360 upwards land in 0 to 359.
            const int32_t turn = (rotation + 360) % 360;
            const bool swapped = turn == 90 || turn == 270;
            // Spots are stored in unrotated pixels while width and height describe the rotated
            // image. For 4000 x 6000 at 90 degrees, x may run to 6000 and y to 4000.
            const float xLimit = float(swapped ? height : width), yLimit = float(swapped ? width : height);
            // The limits themselves are inside: a spot at exactly xLimit stays, and one just
            // beyond it is removed.
            std::erase_if(DustPoints, [&](const std::unique_ptr<CDustPointValues>& spot) {
                const float x = float(spot->GetX()), y = float(spot->GetY());
                return x < 0 || x > xLimit || y < 0 || y > yLimit;
            });
            // The surviving spots keep their positions; only the data sampled from the earlier
            // image goes.
            if (clearSamples)
                for (auto& spot : DustPoints)
                    spot->ClearGainMap();
        }
    }
    // Keeps the serial in step with the list: no spots, no serial. Remaining spots take over the
    // image's serial, and an image without one leaves the stored serial alone.
    if (DustPoints.empty())
        DustSerialNumber.clear();
    else if (!serial.empty() && serial != DustSerialNumber)
        DustSerialNumber = serial;
}

// With the keystone switched off the caller gets neutral parameters, while the stored offsets,
// aspect and amount stay untouched for when it is switched on again. A null pointer is ignored.
void CImageCorrection::GetKeystoneParams(sKeystoneParams* out) const
{
    if (out == nullptr)
        return;
    if (ApplyKeystone) {
        out->VerticalOffset = KeyVerticalOffset;
        out->HorizontalOffset = KeyHorizontalOffset;
        out->Aspect = KeyAspect;
        out->Amount = double(KeyAmount);
        return;
    }
    *out = sKeystoneParams{};  // the neutral parameters
}

bool CImageCorrection::IsAdjustmentParameterUsed(int32_t parameter) const
{
    // No size and an empty rectangle ask about the whole image.
    return ApplyAdjustmentLayers && AdjustmentLayers &&
           AdjustmentLayers->IsParameterUsedInRect(parameter, 0, 0, CXRect());
}

// The caller must supply room for four doubles; the size in the parameter is not checked by the
// language.
void CImageCorrection::GetDefaultGrayScaleMix(double mix[4])
{
    static constexpr double kMix[4] = {100, 21, 72, 7};
    std::copy(kMix, kMix + 4, mix);
}

// ---- accessors ----------------------------------------------------------------------------

namespace {

// Both ends belong to the range. The accessors below use it so that a bad index reads a fallback
// value and a bad write is ignored.
bool InRange(int index, int low, int high)
{
    return index >= low && index <= high;
}

}  // namespace

// Rows and columns count from 1 here, while the array and UpdateColorCorrCoefficients count from
// 0.
int16_t CImageCorrection::GetColorCorr(int row, int column) const
{
    return InRange(row, 1, 6) && InRange(column, 1, 6) ? ColorCorr[row - 1][column - 1] : 0;
}

// Changes the matrix only. ApplyColorCorrection works from ColorCorrCoefficients, so
// UpdateColorCorrCoefficients has to run before the new value affects pixels.
void CImageCorrection::SetColorCorr(int row, int column, int16_t v)
{
    if (InRange(row, 1, 6) && InRange(column, 1, 6))
        ColorCorr[row - 1][column - 1] = v;
}

// The two indexes differ in base: row is 0 or 1, element runs from 1 to 7.
uint8_t CImageCorrection::GetDotColor(int row, int element) const
{
    return InRange(row, 0, 1) && InRange(element, 1, 7) ? DotColor[row][element - 1] : 0;
}

void CImageCorrection::SetDotColor(int row, int element, uint8_t v)
{
    if (InRange(row, 0, 1) && InRange(element, 1, 7))
        DotColor[row][element - 1] = v;
}

int32_t CImageCorrection::GetEndPoint(int index) const
{
    return InRange(index, 0, 1) ? EndPoints[index] : 0;
}

void CImageCorrection::SetEndPoint(int index, int32_t v)
{
    if (InRange(index, 0, 1))
        EndPoints[index] = v;
}

// Returns the shared curve itself, so a change made through the pointer reaches the correction. An
// index outside 0 to 7 gives null.
std::shared_ptr<CCurveValues> CImageCorrection::GetGradation(int index) const
{
    return InRange(index, 0, 7) ? Gradations[size_t(index)] : nullptr;
}

void CImageCorrection::SetGradation(int index, std::shared_ptr<CCurveValues> curve)
{
    // Every stored form holds eight curves: none stands for the default curve.
    if (InRange(index, 0, 7))
        Gradations[size_t(index)] = curve ? std::move(curve) : NewPointCurve();
}

// Six sliders can be read, but SetGradationSlider writes only the first three.
int8_t CImageCorrection::GetGradationSlider(int index) const
{
    return InRange(index, 0, 5) ? GradationSliders[index] : 0;
}

void CImageCorrection::SetGradationSlider(int index, int8_t v)
{
    if (!InRange(index, 0, 2))
        return;
    GradationSliders[index] = v;
    // The value is stored even when the slider has no curve. Otherwise the point moves along the
    // falling diagonal, where x + y is 255: slider 20 gives (108, 147) and lifts the curve, -20
    // gives (148, 107) and lowers it.
    if (auto& curve = GradationSliderCurves[size_t(index)]) {
        const float x = 128.0f - float(v);
        curve->SetPoint(x, 255.0f - x);
    }
}

uint16_t CImageCorrection::GetHighlight(int channel) const
{
    return InRange(channel, 0, 3) ? Highlight[channel] : 0;
}

void CImageCorrection::SetHighlight(int channel, uint16_t v)
{
    if (InRange(channel, 0, 3))
        Highlight[channel] = v;
}

// The 14-bit level loses its low six bits: 16383 becomes 255.
uint8_t CImageCorrection::GetHighlight8(int channel) const
{
    return uint8_t(GetHighlight(channel) >> 6);
}

// An 8-bit value survives the way there and back, but a 14-bit one may not: 16383 reads as 255,
// and writing 255 stores 16320.
void CImageCorrection::SetHighlight8(int channel, uint8_t v)
{
    SetHighlight(channel, uint16_t(v << 6));
}

uint16_t CImageCorrection::GetShadow(int channel) const
{
    return InRange(channel, 0, 3) ? Shadow[channel] : 0;
}

void CImageCorrection::SetShadow(int channel, uint16_t v)
{
    if (InRange(channel, 0, 3))
        Shadow[channel] = v;
}

uint8_t CImageCorrection::GetShadow8(int channel) const
{
    return uint8_t(GetShadow(channel) >> 6);
}

void CImageCorrection::SetShadow8(int channel, uint8_t v)
{
    SetShadow(channel, uint16_t(v << 6));
}

// Channels count from 1 to 3 here, unlike Highlight and Shadow, which take 0 to 3.
uint16_t CImageCorrection::GetUSMColFactor(int channel) const
{
    return InRange(channel, 1, 3) ? USMColFactor[channel - 1] : 0;
}

void CImageCorrection::SetUSMColFactor(int channel, uint16_t v)
{
    if (InRange(channel, 1, 3))
        USMColFactor[channel - 1] = v;
}

// A bad index gives 100, not the 0 that the other numeric getters return.
double CImageCorrection::GetGrayScaleMix(int index) const
{
    return InRange(index, 0, 3) ? GrayScale[index] : 100.0;
}

void CImageCorrection::SetGrayScaleMix(int index, double v)
{
    if (InRange(index, 0, 3))
        GrayScale[index] = v;
}

// The previous custom white goes to the caller, who then owns it; ignoring the result destroys it.
// Passing null leaves the correction without one.
std::unique_ptr<CCustomWhiteValues> CImageCorrection::SetCustomWhite(std::unique_ptr<CCustomWhiteValues> white)
{
    std::swap(CustomWhite, white);
    return white;
}

// The previous calibration is destroyed here, so pointers to it must not be kept across this call.
void CImageCorrection::SetClosedLoopCalib(std::unique_ptr<CCLCalibrationValues> calibration)
{
    ClosedLoopCalib = std::move(calibration);
}

// Folds the 6 x 6 matrix into six weights for each output channel, stored at 6 * channel + row for
// ApplyColorCorrection. Each channel sums three columns of a row. Must run again after ColorCorr
// or Saturation changes.
void CImageCorrection::UpdateColorCorrCoefficients()
{
    const int32_t s = Saturation;
    for (int r = 0; r < 6; ++r) {
        const int16_t* m = ColorCorr[r];
        // Saturation counts as if added to the diagonal entry m[r], so it joins a sum only when
        // column r is in it. With a zero matrix and Saturation 10, row 0 gives 0, 10 and 10 for
        // the three channels: a pixel led by the first channel loses some of the other two.
        ColorCorrCoefficients[r] = Wrap(m[1] + m[2] + m[3] + ((r == 1 || r == 2 || r == 3) ? s : 0));
        ColorCorrCoefficients[6 + r] = Wrap(m[0] + m[2] + m[4] + ((r == 0 || r == 2 || r == 4) ? s : 0));
        ColorCorrCoefficients[12 + r] = Wrap(m[0] + m[1] + m[5] + ((r == 0 || r == 1 || r == 5) ? s : 0));
    }
}

// With a zero matrix the answer is simply whether Saturation is set. ApplyColorCorrection uses
// this to skip its pixel loop.
bool CImageCorrection::IsColorCorrectionActive() const
{
    for (const auto& row : ColorCorr)
        for (int16_t v : row)
            if (int32_t(v) + Saturation != 0)
                return true;
    return false;
}

namespace {

// The first three values tell how far a channel leads the larger of the others, the last three how
// far it lies below the smaller. At most one of each three is positive, and those two add up to
// maximum minus minimum. Equal channels give six zeros.
void HueDifferences(int32_t a, int32_t b, int32_t c, int32_t d[6])
{
    d[0] = a - std::max(b, c);
    d[1] = b - std::max(a, c);
    d[2] = c - std::max(a, b);
    d[3] = std::min(b, c) - a;
    d[4] = std::min(a, c) - b;
    d[5] = std::min(a, b) - c;
}

}  // namespace

// Returns the strongest difference as a sector from 1 to 6: (8000, 4000, 3000) gives 1, and (8000,
// 7000, 1000) gives 6 because the third channel lies 6000 below the second. Ties keep the lower
// sector, so a grey gives 1.
int CImageCorrection::GetHueSector(int32_t a, int32_t b, int32_t c)
{
    int32_t d[6];
    HueDifferences(a, b, c, d);
    int best = 0;
    for (int i = 1; i < 6; ++i)
        if (d[i] > 0 && d[i] > d[best])
            best = i;
    return best + 1;
}

// The count is in pixels of three values. When the correction is off or has no effect, nothing is
// written, so the destination must already hold the pixels. Both pointers may name the same
// buffer: the weights are taken before the first write, and each channel is read before its own
// slot is overwritten.
void CImageCorrection::ApplyColorCorrection(size_t count, const uint16_t* source, uint16_t* destination)
{
    if (!ApplyCC || !IsColorCorrectionActive())
        return;
    for (size_t i = 0; i < count; ++i) {
        const uint16_t* in = source + 3 * i;
        int32_t w[6];
        HueDifferences(in[0], in[1], in[2], w);
        for (auto& weight : w)
            weight = std::max(weight, 0);  // a negative difference weighs nothing
        for (int k = 0; k < 3; ++k) {
            // One coefficient times one difference can come close to the 32-bit limit, and two
            // such products may add up, so the sum is kept in 64 bits.
            int64_t sum = 0;
            for (int j = 0; j < 6; ++j)
                sum += int64_t(ColorCorrCoefficients[6 * k + j]) * w[j];
            // Coefficients are percentages of the differences and are subtracted. With a zero
            // matrix and Saturation 10, (8000, 4000, 3000) has weight 4000 in row 0 and 1000 in
            // row 5 and becomes (8000, 3600, 2500).
            const int64_t out = int64_t(in[k]) - sum / 100;
            destination[3 * i + k] = uint16_t(std::clamp<int64_t>(out, 0, 16383));
        }
    }
}

// Expects channels from 0 to 1 and gives hue in degrees, with saturation and lightness from 0 to
// 1.
void RgbToHsl(float red, float green, float blue, float& hue, float& saturation, float& lightness)
{
    const float mx = std::max({red, green, blue}), mn = std::min({red, green, blue});
    lightness = (mx + mn) / 2;
    // Close to black or white the divisor below approaches zero, so saturation is set to 0 there.
    const float tiny = 1.0f / 65535;
    if (lightness < 0.5f)
        saturation = lightness > tiny ? (mx - mn) / (2 * lightness) : 0;
    else
        saturation = lightness < 1 - tiny ? (mx - mn) / (2 - 2 * lightness) : 0;
    // A grey has no hue and would divide by zero. Where red is largest and blue exceeds green, 360
    // keeps the angle positive: (1, 0, 0.5) gives 330 instead of -30. The exact comparisons work
    // because mx is a copy of one of the inputs.
    if (mx == mn)
        hue = 0;
    else if (red == mx)
        hue = 60 * (green - blue) / (mx - mn) + (blue > green ? 360 : 0);
    else if (green == mx)
        hue = 60 * (blue - red) / (mx - mn) + 120;
    else
        hue = 60 * (red - green) / (mx - mn) + 240;
}

void HslToRgb(float hue, float saturation, float lightness, float& red, float& green, float& blue)
{
    // q is the largest and p the smallest channel of the result, with the lightness halfway
    // between. Hue 120, saturation 1 and lightness 0.5 give q = 1 and p = 0, and only green
    // reaches q.
    const float q = lightness < 0.5f ? lightness * (1 + saturation) : lightness + saturation - lightness * saturation;
    const float p = 2 * lightness - q;
    // One correction by a full turn is enough for hues of 0 to 360, because the third added or
    // subtracted keeps t between -1/3 and 4/3.
    auto channel = [&](float t) {
        if (t < 0)
            t += 1;
        if (t > 1)
            t -= 1;
        if (t < 1.0f / 6)
            return p + 6 * (q - p) * t;
        if (t < 0.5f)
            return q;
        if (t < 2.0f / 3)
            return p + 6 * (q - p) * (2.0f / 3 - t);
        return p;
    };
    red = channel(hue / 360 + 1.0f / 3);
    green = channel(hue / 360);
    blue = channel(hue / 360 - 1.0f / 3);
}

// ---- setup parts --------------------------------------------------------------------------

int16_t CImageCorrection::WritePartKeys(int part, CKeyCoder& coder)
{
    // Translates a setup part into its key groups; ReadPartKeys must use the same pairs or a part
    // would not read back what it wrote. Parts 1 and 5 cover two groups and return only the second
    // one's result. Part 12 and unknown parts write nothing and give -1.
    switch (part) {
    case 0: return WriteGroupKeys(3, coder);
    case 1: WriteGroupKeys(0, coder); return WriteGroupKeys(7, coder);
    case 2: return WriteGroupKeys(1, coder);
    case 3: return WriteGroupKeys(2, coder);
    case 4: return WriteGroupKeys(8, coder);
    case 5: WriteGroupKeys(5, coder); return WriteGroupKeys(6, coder);
    case 6: return WriteGroupKeys(4, coder);
    case 7: return WriteGroupKeys(9, coder);
    case 8: return WriteGroupKeys(12, coder);
    case 9: return WriteGroupKeys(13, coder);
    case 10: return WriteGroupKeys(14, coder);
    case 11: return WriteGroupKeys(15, coder);
    case 13: return WriteGroupKeys(16, coder);
    case 14: return WriteGroupKeys(17, coder);
    case 15: return WriteGroupKeys(18, coder);
    default: return -1;
    }
}

int16_t CImageCorrection::ReadPartKeys(int part, CKeyCoder& coder)
{
    switch (part) {
    case 0: return ReadGroupKeys(3, coder);
    case 1: ReadGroupKeys(0, coder); return ReadGroupKeys(7, coder);
    case 2: return ReadGroupKeys(1, coder);
    case 3: return ReadGroupKeys(2, coder);
    case 4: return ReadGroupKeys(8, coder);
    case 5:
        ReadGroupKeys(5, coder);
        ReadGroupKeys(6, coder);
        // Part 5 acts as one tool with two switches, so one switch found on turns both on,
        // matching the way SetToolState sets them together.
        if (ApplyCNFilter || ApplyNoiseFilterBias)
            ApplyCNFilter = ApplyNoiseFilterBias = true;
        return 0;
    case 6: return ReadGroupKeys(4, coder);
    case 7: return ReadGroupKeys(9, coder);
    case 8: return ReadGroupKeys(12, coder);
    case 9: return ReadGroupKeys(13, coder);
    case 10: return ReadGroupKeys(14, coder);
    case 11: return ReadGroupKeys(15, coder);
    case 13: return ReadGroupKeys(16, coder);
    case 14: return ReadGroupKeys(17, coder);
    case 15: return ReadGroupKeys(18, coder);
    default: return -1;
    }
}

namespace {

// The single switch of a one-switch part; null for parts 1, 5, 7, 12 and above 15.
template <typename Correction>
auto SingleSwitch(Correction& c, int part) -> decltype(&c.ApplyCC)
{
    // As a template it serves both callers: GetToolState gets a pointer to const, SetToolState one
    // it can write through.
    switch (part) {
    case 0: return &c.ApplyCC;
    case 2: return &c.ApplyCurves;
    case 3: return &c.ApplyHistogram;
    case 4: return &c.ApplyLensCorrection;
    case 6: return &c.ApplyUSM;
    case 8: return &c.ApplyGrayScale;
    case 9: return &c.ApplyCM;
    case 10: return &c.ApplySceneCalibration;
    case 11: return &c.ApplyDustRemoval;
    case 13: return &c.ApplyAdjustmentLayers;
    case 14: return &c.ApplyKeystone;
    case 15: return &c.ApplyDefringe;
    default: return nullptr;
    }
}

}  // namespace

// Gives 0 for on, 1 for off and 2 for mixed. Only part 1 can be mixed, when just one of its two
// switches is on; part 5 counts as on with either. Parts without a switch report off.
int CImageCorrection::GetToolState(int part) const
{
    if (part == 1)
        return ApplyEV && ApplySliders ? 0 : (!ApplyEV && !ApplySliders ? 1 : 2);
    if (part == 5)
        return ApplyCNFilter ? 0 : (ApplyNoiseFilterBias ? 0 : 1);
    if (const bool* on = SingleSwitch(*this, part))
        return *on ? 0 : 1;
    return 1;
}

// Sets both switches of parts 1 and 5, so a mixed state ends here. Parts without a switch are
// ignored.
void CImageCorrection::SetToolState(int part, bool on)
{
    if (part == 1)
        ApplyEV = ApplySliders = on;
    else if (part == 5)
        ApplyCNFilter = ApplyNoiseFilterBias = on;
    else if (bool* flag = SingleSwitch(*this, part))
        *flag = on;
}

// A tool is named only when its switch is on and its values would change something, so an enabled
// tool at neutral settings stays out. The order of the names is fixed by the code.
std::vector<std::string> CImageCorrection::GetActiveToolNames() const
{
    std::vector<std::string> names;
    const std::string v = ExpToolVersion == 1 ? " V1" : " V2";
    if (ApplyEV) {
        if (Clarity != 0)
            names.push_back("Clarity" + v);
        if (HighlightRecovery != 0)
            names.push_back("Recovery" + v);
        if (ShadowFill != 0)
            names.push_back("Shadow Fill" + v);
    }
    // A negative offset corrects as much as a positive one.
    if (ApplyKeystone && (KeyVerticalOffset != 0 || KeyHorizontalOffset != 0))
        names.push_back("Keystone");
    if (ApplyUSM && USMAmount > 0)
        names.push_back("Sharpen");
    if (ApplyCC) {
        if (Saturation != 0)
            names.push_back("Saturation");
        if (Vibrancy != 0)
            names.push_back("Vibrancy");
        if (!SelectiveColors.empty())
            names.push_back("Selective Color");
    }
    // ApplyNoiseFilterBias alone decides for both names; ApplyCNFilter is not consulted.
    if (ApplyNoiseFilterBias) {
        if (ColorNoiseRadius != 0)
            names.push_back("Color Noise");
        if (MoireRemoval != 0)
            names.push_back("Moire");
    }
    if (ApplyDustRemoval && !DustPoints.empty())
        names.push_back("Dust Removal");
    // LensCorrection is a set of bits: 5 names chromatic aberration and, if its amount is not
    // zero, vignetting, but not distortion.
    if (ApplyLensCorrection) {
        if (LensCorrection & 1)
            names.push_back("Chromatic Aberration");
        if (LensCorrection & 2)
            names.push_back("Distortion");
        if ((LensCorrection & 4) && VignetteAmount != 0)
            names.push_back("Vignetting");
    }
    if (ApplySceneCalibration) {
        if (ApplySceneEqualization)
            names.push_back("Scene Eqaulization");  // the name as users have always seen it
        if (ApplySceneCastCorrection)
            names.push_back("Scene Cast Correction");
    }
    if (ApplyDefringe && (GreenDefringeAmount > 0 || PurpleDefringeAmount > 0))
        names.push_back("Defringe");
    return names;
}

// With state 1 it counts the groups touched by the mask, with 0 the untouched ones. Bits 0 and 7
// share a group, as do 5 and 6, like parts 1 and 5 above. A mask of 0x81 gives 1 for state 1 and
// 11 for state 0. Bits outside the table are ignored.
int CImageCorrection::CountChangeGroups(uint32_t mask, int state)
{
    static const uint32_t groups[12] = {1u << 1, (1u << 0) | (1u << 7), 1u << 2, 1u << 3,  1u << 4,  (1u << 5) | (1u << 6),
                                        1u << 8, 1u << 9,               1u << 12, 1u << 13, 1u << 14, 1u << 18};
    int count = 0;
    for (uint32_t g : groups)
        if (int((mask & g) != 0) == state)
            ++count;
    return count;
}

// Clears what belongs to one particular image; settings not named here, such as Saturation and the
// gradation curves, are not assigned directly.
void CImageCorrection::ResetImageSpecific()
{
    HighlightRecovery = ShadowFill = Clarity = ClarityDetail = 0;
    ColorNoiseRadius = 0;
    GreenGreen = false;
    NoiseFilterBias = 0;
    MoireRemoval = 0;
    VLensType = -1;
    LensAperture = 0;
    VLensDistance = -1.0;
    ResetColorManagement();
    ResetSceneCalibration();
    // Comes after the two resets above, so these switches end up off whatever the resets do to
    // them.
    ApplyCM = ApplyCNFilter = ApplyDustRemoval = ApplyLensCorrection = ApplyNoiseFilterBias = false;
    LensCorrection = 0;
    VignetteAmount = 0;
    // Spots and serial are cleared together, keeping the rule of AdaptToImage that an empty list
    // has no serial.
    DustPoints.clear();
    DustSerialNumber.clear();
}
