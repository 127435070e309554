/*
 * Corrects the colour of raw sensor rows. Prepare folds the sensor's or calibration's matrix, the
 * channel multipliers and the output space into one forward and one backward matrix, and passes
 * them with a gradation and a colour table to the CColorCorrection it owns. Apply then sends rows
 * through that object, first through the calibration's linearization curves when there are some.
 * The constructors fill the fields and end in Prepare; the setters for calibration, temperature,
 * mode and output space run it again, because the matrices and tables are derived from those
 * fields. BuildHueSatMap samples the same correction on a grid of hue, saturation and value.
 */
#include "processing/color/RawColorCorrection.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/DebugManager.h"
#include "core/image/VectorMethods.h"
#include "processing/color/CLCalibration.h"
#include "processing/color/ColorCalculator.h"
#include "processing/color/ColorTempConversion.h"
#include "processing/color/HSV.h"
#include "processing/color/RawColorParams.h"
#include "processing/color/XMLLut.h"
#include "processing/tone/Gradation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr int32_t kWorkingSpace = 2;     // the colour calculator's spaces
constexpr int32_t kROMMSpace = 4;
constexpr int32_t kNormalisingSpace = 6;
constexpr int32_t kWideOutputSpace = 7;
constexpr int32_t kReproductionGradation = 7;

// Debug keys looked up while preparing.
bool Key(const char* name) { return IsDebugKeySet(name); }

// The inverse of a matrix that should have one; the identity (logged) when it has none, so
// that no colour becomes infinite or not a number.
CMatrix3x3 InverseOrIdentity(const CMatrix3x3& m, const char* what)
{
    bool ok = false;
    const CMatrix3x3 inverse = m.SafeInverse(ok);
    if (!ok)
        DebugLog("Error! CRawColorCorrection::Prepare() the %s matrix has no inverse; the identity is taken", what);
    return inverse;
}

// A 16-bit curve index of a single-precision value: truncated, 0 for what is not positive
// (a NaN too), 65535 at most.
inline uint32_t CurveIndex(float v)
{
    // A comparison with a NaN is false, so it takes the 0 here. Both limits must come before the
    // cast, since converting an out-of-range float to an integer is undefined.
    const float low = v > 0.0f ? v : 0.0f;
    return uint32_t(low < 65535.0f ? low : 65535.0f);
}

bool IsFullCurve(const std::vector<uint16_t>& curve)
{
    return curve.size() == CColorCorrection::kCurveSize;
}

}  // namespace

// ---- constants -----------------------------------------------------------------------------

CMatrix3x3 CRawColorCorrection::GetYCCMatrix()
{
    // The first row sums to 1 and the other two to 0.0001, so a grey pixel keeps its value as
    // luminance and gets colour differences next to zero.
    return CMatrix3x3(0.2989, 0.5866, 0.1145, -0.1687, -0.3312, 0.5, 0.5, -0.4183, -0.0816);
}

CMatrix3x3 CRawColorCorrection::GetWorkingSpaceMatrix()
{
    return CColorCalculator::GetRGBToXYZMatrix(kWorkingSpace);
}

CMatrix3x3 CRawColorCorrection::GetWorkingSpaceInverse()
{
    // Rounded constants, not computed from GetWorkingSpaceMatrix(): if kWorkingSpace or its matrix
    // changes, these nine values must be changed by hand.
    return CMatrix3x3(1.768049, -0.490119, -0.260191, -0.80597, 1.750069, 0.032788, 0.034066, -0.093962, 1.286342);
}

CMatrix3x3 CRawColorCorrection::GetROMMToXYZMatrix()
{
    return CColorCalculator::GetRGBToXYZMatrix(kROMMSpace);
}

CMatrix3x3 CRawColorCorrection::GetXYZToROMMMatrix()
{
    // Also written out by hand, so it does not follow a change of kROMMSpace.
    return CMatrix3x3(1.34595, -0.2556, -0.05111, -0.5446, 1.50815, 0.02053, 0, 0, 1.21225);
}

CMatrix3x3 CRawColorCorrection::GetWideOutputMatrix()
{
    return CColorCalculator::GetRGBToXYZMatrix(kWideOutputSpace);
}

CMatrix3x3 CRawColorCorrection::GetXYZNormalisingMatrix()
{
    return CColorCalculator::GetRGBToXYZMatrix(kNormalisingSpace);
}

CMatrix3x3 CRawColorCorrection::GetFixedBackwardMatrix()
{
    // The column of ones copies the luminance into all three channels, so a pixel without colour
    // differences comes out grey; the other two columns add the colour, for example red = Y +
    // 0.07056 Cb + 1.502204 Cr.
    return CMatrix3x3(1, 0.07056, 1.502204, 1, -0.446779, -0.701659, 1, 1.768413, 0.007912);
}

CMatrix3x3 CRawColorCorrection::GetOutputSpaceMatrix(int32_t outputSpace)
{
    // The products act from right to left on a column vector: the working-space matrix is applied
    // first, then the step into the output space.
    const CMatrix3x3 ws = GetWorkingSpaceMatrix();
    switch (outputSpace) {
    case 1:
        return GetWideOutputMatrix().Inverse() * ws;
    case 2:
        return GetXYZToROMMMatrix() * ws;
    case 3:
        return GetXYZNormalisingMatrix().Inverse();
    case 4:
        return GetXYZNormalisingMatrix().Inverse() * ws;
    case 5:
        return GetROMMToXYZMatrix().Inverse() * ws;
    default:
        return CMatrix3x3();
    }
}

// ---- construction --------------------------------------------------------------------------

CRawColorCorrection::CRawColorCorrection(int32_t sensorType, int32_t variant, int32_t gradationIndex, int32_t mode,
                                         const CCLCalibration* calibration, int32_t outputSpace, double temperature)
    : fGradation(std::make_unique<CGradationManager>(gradationIndex, outputSpace >= 1 && outputSpace <= 5 ? 2 : 1)),
      fGradationIndex(gradationIndex)
{
    fGradation->SetGradation(gradationIndex);
    // Stored as the object's own copy, and before Init, because the Prepare inside it chooses its
    // branch by whether fCalibration is set.
    if (calibration != nullptr)
        fCalibration = std::make_unique<CCLCalibration>(*calibration);
    Init(sensorType, variant, mode, outputSpace, temperature);
}

CRawColorCorrection::CRawColorCorrection(int32_t sensorType, int32_t variant, int32_t lutSelector, double temperature)
    : fGradation(std::make_unique<CGradationManager>()), fLutSelector(lutSelector)
{
    fGradation->SetGradation(2);
    Init(sensorType, variant, 0, 0, temperature);
}

CRawColorCorrection::CRawColorCorrection(int32_t sensorType, int32_t variant, const double multipliers[3],
                                         double temperature)
    : fGradation(std::make_unique<CGradationManager>())
{
    fGradation->SetGradation(2);
    // The multipliers must be in place before Init, whose Prepare scales the matrix columns with
    // them. A null pointer leaves the members at their initial values.
    if (multipliers != nullptr)
        std::copy_n(multipliers, 3, fMultipliers);
    Init(sensorType, variant, 0, 0, temperature);
}

// Defaulted here, where the classes held by the unique_ptr members are complete types, as their
// deletion requires.
CRawColorCorrection::~CRawColorCorrection() = default;

void CRawColorCorrection::Init(int32_t sensorType, int32_t variant, int32_t mode, int32_t outputSpace,
                               double temperature)
{
    // Prepare dereferences fColorCorrection and reads all the fields below, so it has to come
    // last.
    fColorCorrection = std::make_unique<CColorCorrection>();
    fSensorType = sensorType;
    fVariant = variant;
    fMode = mode;
    fOutputSpace = outputSpace;
    fTemperature = temperature;
    Prepare();
}

// ---- modes and setters ---------------------------------------------------------------------

bool CRawColorCorrection::IsExtendedSensor() const
{
    return fSensorType == 0 || IsSensorType4To19Except5_7_10(fSensorType);
}

// Maps the requested mode to the one Prepare and Apply work with. Modes 1 and 4 need an extended
// sensor: mode 1 gives 6 on sensor type 0, but falls back to 0 on a type that is not extended.
// Mode 5 gives 9 on any sensor, and every other value gives 0.
int32_t CRawColorCorrection::GetEffectiveMode() const
{
    switch (fMode) {
    case 1:
        return IsExtendedSensor() ? 6 : 0;
    case 4:
        return IsExtendedSensor() ? 7 : 0;
    case 5:
        return 9;
    default:
        return 0;
    }
}

bool CRawColorCorrection::HasGradation() const
{
    return fGradation->GetIndex() != 0;
}

void CRawColorCorrection::SetColorCorrection(std::unique_ptr<CColorCorrection> correction)
{
    // A null is ignored, so fColorCorrection stays valid for the methods that dereference it
    // unchecked. The new object is used as it comes until the next Prepare writes its thresholds
    // and tables.
    if (correction != nullptr)
        fColorCorrection = std::move(correction);
}

void CRawColorCorrection::SetCalibration(const CCLCalibration* calibration)
{
    fCalibration = calibration != nullptr ? std::make_unique<CCLCalibration>(*calibration) : nullptr;
    // Without a calibration too: the tables of the one just dropped must not stay.
    Prepare();
}

double CRawColorCorrection::SetLinearizationGain(double gain)
{
    // Remembered as well as applied, because Prepare sets the correction up anew and has to scale
    // it again.
    fLinearizationGain = gain;
    return fColorCorrection->ScaleLinearization(gain);
}

void CRawColorCorrection::SetTemperature(double temperature)
{
    // An unchanged value skips the whole rebuild, so this setter cannot be used to force one.
    if (temperature == fTemperature)
        return;
    fTemperature = temperature;
    Prepare();
}

void CRawColorCorrection::SetMode(int32_t mode)
{
    if (mode == fMode)
        return;
    fMode = mode;
    Prepare();
}

void CRawColorCorrection::SetOutputSpace(int32_t outputSpace)
{
    // Unlike SetMode and SetTemperature, this rebuilds even when the value is the same.
    fOutputSpace = outputSpace;
    Prepare();
}

// ---- Prepare -------------------------------------------------------------------------------

void CRawColorCorrection::Prepare()
{
    const int32_t effective = GetEffectiveMode();
    const bool reproductionMode = effective == 6 || effective == 7 || effective == 9;
    const bool desatRepro = Key("CCDesatRepro");

    // 1. The neutral band.
    double low = kNeutralLow, high = kNeutralHigh;
    // The cast makes a negative variant a very large number, so -1 passes the test as well as 6
    // and above.
    if (Key("NoMk2GoToGray") && uint32_t(fVariant) >= 6)
        low = high = 0.0;
    if (reproductionMode && !desatRepro)
        low = high = 0.0;
    fNeutralLow = low;
    fNeutralHigh = high;

    // 2. The dark-tone desaturation curve.
    double isoLevel = 50.0;
    if (Key("CCIsoLevel")) {
        const double v = GetDebugValue("CCIsoLevel");
        isoLevel = (1.0 - v / 10.0) * 50.0 + (v / 10.0) * 50.0;
    }
    double base = kDesatBaseThreshold;
    // Zero counts as no setting here and keeps the default threshold. CCDesat50 below overrides
    // this value and, being tested by whether the key is found, may itself be 0.
    if (const double cut = GetDebugValue("CCIsoCut"); cut != 0.0)
        base = cut;
    int32_t value = 0;
    if (gDebugManager != nullptr && gDebugManager->LookupInt("CCDesat50", value))
        base = value;
    double slope = kDesatSlope;
    value = 0;
    // The slope is per doubling of the level, and 400 is three doublings of 50 (log2(400 / 50) =
    // 3). Dividing by 3 makes the line give the base at 50 and this value at 400.
    if (gDebugManager != nullptr && gDebugManager->LookupInt("CCDesat400", value) && value != 0)
        slope = (value - base) / 3.0;
    const double e = base + slope * std::log2(isoLevel / 50.0);
    // These defaults switch the curve off: with floor 1 the quadratic and linear terms below
    // become 0 and the constant 1. Only effective mode 0, or 6 with CCDesatRepro set, replaces
    // them.
    double lower = 1.0, upper = 2.0, floor = 1.0;
    if (effective == 0) {
        lower = e;
        upper = kDesatUpper;
        floor = kDesatFloor;
    } else if (effective == 6 && desatRepro) {
        lower = e;
        upper = e + 1000.0;
        floor = kDesatFloor;
    }
    CColorCorrection& cc = *fColorCorrection;
    const double span = lower - upper;
    // The coefficients expand t * (x - upper)^2 + 1, which is 1 with zero slope at upper and
    // equals floor at lower. With lower 100, upper 300 and floor 0.5, t is -0.0000125, the linear
    // term 0.0075 and the constant -0.125: x = 100 gives 0.5 and x = 300 gives 1. Equal thresholds
    // would divide by zero, so t is then 0 and the curve a constant 1.
    const double t = span != 0.0 ? (floor - 1.0) / (span * span) : 0.0;
    cc.fLumHigh = upper;
    cc.fLumLow = lower;
    cc.fLumQuad = t;
    cc.fLumLin = -2.0 * t * upper;
    cc.fLumConst = upper * upper * t + 1.0;
    // The slope of a straight line from the origin that meets the parabola at lower, where both
    // equal floor; in the same example 0.5 / 100 = 0.005.
    cc.fLumLowSlope = lower > 0.0 ? floor / lower : 0.0;

    // 3 to 5. The matrices, the gradation and the LUT.
    CMatrix3x3 backward = InverseOrIdentity(GetYCCMatrix(), "Y/Cb/Cr");
    const int32_t kind = fOutputSpace >= 1 && fOutputSpace <= 5 ? 2 : 1;
    const int32_t kelvin = TruncatedKelvin(fTemperature);
    const CMatrix3x3 m1 = GetWorkingSpaceInverse();
    CMatrix3x3 m2;
    std::shared_ptr<const CXMLLut> lut;
    const uint16_t* gradation = nullptr;
    if (!reproductionMode) {
        // Set again on each run, or the gain of a reproduction mode selected earlier would stay in
        // the forward matrix.
        fOutputGain = 1.0;
        // The render's own gradation: a reproduction mode selected before left its own in the
        // manager.
        gradation = fGradation->SelectGradation(fGradationIndex, kind, false);
        if (fCalibration != nullptr) {
            m2 = fCalibration->GetColorMatrix();
        } else {
            // Sensor type 4 always takes the fixed matrix in this branch; type 6 takes it except
            // for variant 4 or when the forcecf key is set. With a calibration the inverse of the
            // Y/Cb/Cr matrix stays in use.
            if (fSensorType == 4 || (fSensorType == 6 && fVariant != 4 && !Key("forcecf")))
                backward = GetFixedBackwardMatrix();
            lut = GetSensorColorLut(fSensorType, fVariant, 0);
            m2 = GetSensorColorMatrix(kelvin, fSensorType, fVariant, fLutSelector);
        }
    } else {
        fOutputGain = effective == 6 ? kReproductionGain : 1.0;
        // Reproduction modes ignore fGradationIndex and take a gradation of their own; the last
        // argument is true for effective mode 9 only.
        gradation = fGradation->SelectGradation(kReproductionGradation, kind, effective == 9);
        if (fCalibration != nullptr) {
            m2 = fCalibration->GetColorMatrix();
            // A calibration gain of 0 means there is none, and the gain chosen above for the mode
            // is kept.
            if (fCalibration->GetGain() != 0.0 && fUseCalibrationGain)
                fOutputGain = fCalibration->GetGain();
        } else {
            lut = GetSensorColorLut(fSensorType, fVariant, fLutSelector);
            m2 = GetSensorColorMatrix(kelvin, fSensorType, fVariant, fLutSelector);
        }
    }

    // 6 to 8.
    m2.ScaleColumns(CVector3(fMultipliers[0], fMultipliers[1], fMultipliers[2]));
    // Read from right to left: the pixel's channels are weighted by the multipliers (already in
    // the columns of m2), then pass m2, the working-space inverse and the Y/Cb/Cr matrix. The gain
    // is a plain factor on the whole product, so it scales luminance and colour differences alike.
    fForward = GetYCCMatrix() * (m1 * m2) * fOutputGain;
    // The way back: Y/Cb/Cr to RGB first, then to the output space. The order of the factors
    // matters, as matrix products do not commute.
    fBackward = GetOutputSpaceMatrix(fOutputSpace) * backward;

    // 9.
    if (fCalibration != nullptr) {
        cc.SetupFromCalibration(fForward, fBackward, *fCalibration, kelvin, reproductionMode, fNeutralLow,
                                fNeutralHigh, gradation, nullptr, fOutputSpace != 0, true);
        // Must follow the setup, so that a gain given earlier through SetLinearizationGain still
        // holds after a rebuild. Zero means no gain to apply.
        if (fLinearizationGain != 0.0)
            cc.ScaleLinearization(fLinearizationGain);
    } else if (lut != nullptr) {
        cc.SetupFromLut(fForward, fBackward, *lut, kelvin, reproductionMode, fNeutralLow, fNeutralHigh, gradation,
                        nullptr, fOutputSpace != 0, true);
    } else {
        DebugLog("Error! CRawColorCorrection::Prepare() no colour LUT for sensor %d variant %d", fSensorType,
                 fVariant);
    }
}

// ---- Apply ---------------------------------------------------------------------------------

bool CRawColorCorrection::Linearize(const uint16_t* source, int32_t count, const float* factors)
{
    // False tells Apply to read the source row itself; true means that fScratch now holds the
    // linearized row.
    if (fCalibration == nullptr || Key("CLNoLinearization"))
        return false;
    const CColorCorrection& cc = *fColorCorrection;
    // Widened before the multiplication, so three times a large count cannot overflow 32 bits.
    const size_t samples = 3 * size_t(count);
    if (factors != nullptr) {
        // Rows with factors use the unscaled curves, since each pixel brings its own scale. All
        // three must be complete before any is indexed.
        if (!IsFullCurve(cc.fLinearR) || !IsFullCurve(cc.fLinearG) || !IsFullCurve(cc.fLinearB))
            return false;
        fScratch.resize(samples);
        const uint16_t* curves[3] = {cc.fLinearR.data(), cc.fLinearG.data(), cc.fLinearB.data()};
        for (int32_t p = 0; p < count; ++p) {
            const float v = factors[p];
            for (int c = 0; c < 3; ++c) {
                const size_t at = 3 * size_t(p) + size_t(c);
                // The pixel's factor is divided out before the curve lookup and multiplied back
                // after it. A sample of 3000 with factor 1.5 reads entry 2000; if that holds 2100,
                // the result is 3150. CurveIndex also keeps a factor of 0 within the curve: the
                // quotient is infinite or not a number and becomes 65535 or 0, and the product is
                // then 0.
                const uint32_t i = CurveIndex(float(source[at]) / v);
                fScratch[at] = uint16_t(CurveIndex(float(curves[c][i]) * v));
            }
        }
        return true;
    }
    const uint16_t* curves[3];
    if (!ScaledLinearization(curves))
        return false;
    fScratch.resize(samples);
    for (size_t i = 0; i < samples; i += 3) {
        fScratch[i] = curves[0][source[i]];
        fScratch[i + 1] = curves[1][source[i + 1]];
        fScratch[i + 2] = curves[2][source[i + 2]];
    }
    return true;
}

bool CRawColorCorrection::ScaledLinearization(const uint16_t* curves[3]) const
{
    if (fCalibration == nullptr || Key("CLNoLinearization"))
        return false;
    const CColorCorrection& cc = *fColorCorrection;
    // All three curves or none: on false the caller's array is left unset and must not be read.
    if (cc.fScaledG.empty() || !IsFullCurve(cc.fScaledR) || !IsFullCurve(cc.fScaledG) || !IsFullCurve(cc.fScaledB))
        return false;
    // Borrowed pointers into the correction's vectors; they hold only until those are rebuilt or
    // the correction is replaced.
    curves[0] = cc.fScaledR.data();
    curves[1] = cc.fScaledG.data();
    curves[2] = cc.fScaledB.data();
    return true;
}

void CRawColorCorrection::Apply(uint16_t* destination, const uint16_t* source, int32_t count, const float* factors)
{
    if (count <= 0 || destination == nullptr || source == nullptr)
        return;
    const bool skipLuminanceLimit = GetEffectiveMode() == 6;
    // A row without factors takes the curves on the way into the correction, without a copy.
    const uint16_t* curves[3];
    // The order of the conditions matters: ScaledLinearization fills the array that the vector
    // routine reads, so it must succeed first. When any condition fails, the row goes through the
    // two-step path below, which starts from the source again.
    if (factors == nullptr && fColorCorrection->IsUsable() && ScaledLinearization(curves) &&
        gVectorMethods->ColorCorrectRowAfterCurves(*fColorCorrection, destination, source, count,
                                                   skipLuminanceLimit, curves))
        return;
    // fScratch belongs to the object and is overwritten by the next linearized row, so two threads
    // must not call Apply on the same object at once.
    const uint16_t* in = Linearize(source, count, factors) ? fScratch.data() : source;
    // If the correction declines the row, the pixels are passed on without it, but still
    // linearized when that step took place.
    if (!gVectorMethods->ColorCorrectRow(*fColorCorrection, destination, in, count, skipLuminanceLimit))
        CopyPixels(destination, in, count);
}

void CRawColorCorrection::CopyPixels(uint16_t* destination, const uint16_t* source, int32_t count)
{
    if (destination == source || count <= 0)
        return;
    // memmove, because the two rows may overlap without being equal; a pixel is three 16-bit
    // words, so 6 bytes.
    std::memmove(destination, source, 3 * size_t(count) * sizeof(uint16_t));
}

void CRawColorCorrection::GetFixedColorMatrix(CMatrix3x3* matrix)
{
    if (matrix == nullptr)
        return;
    // Each group of three sums to 1 (the first to 0.9999), so equal channels stay practically
    // equal.
    const float m[9] = {1.5772f, -0.2097f, -0.3676f, -0.0962f, 1.1905f, -0.0943f, -0.2216f, -0.3618f, 1.5834f};
    matrix->Set(m);
}

// ---- hue/saturation maps -------------------------------------------------------------------

void CRawColorCorrection::GetHueSatEntry(double h, double s, double v, float out[3]) const
{
    // The neutral entry (no hue shift, both factors 1) is written first, so that each early return
    // below leaves a usable entry.
    out[0] = 0.0f;
    out[1] = 1.0f;
    out[2] = 1.0f;
    // A colour this close to grey has no meaningful hue, and s is a divisor at the end.
    if (s < 0.001)
        return;
    double r = 0, g = 0, b = 0;
    CHSV::HsvToRgb(r, g, b, h, s, v);
    // The grid colour is taken as ROMM RGB and goes through XYZ into the working space. The loop
    // after it cuts off what lies outside 0..1 and scales the rest to the 16-bit range.
    CVector3 ws = GetWorkingSpaceInverse() * (GetROMMToXYZMatrix() * CVector3(r, g, b));
    for (int c = 0; c < 3; ++c)
        ws[c] = std::clamp(ws[c], 0.0, 1.0) * 65535.0;
    const CMatrix3x3 ycc = GetYCCMatrix();
    // The test is negated so that a NaN luminance is caught together with zero and negative ones.
    // Black ends here too, which keeps v = 0 from reaching the division by v below.
    if (!(ycc.GetRow(0).x * ws.x + ycc.GetRow(0).y * ws.y + ycc.GetRow(0).z * ws.z > 0.0))
        return;
    if (!fColorCorrection->IsUsable())
        return;
    CVector3 rgb = fColorCorrection->EvaluatePixel(ycc, ws.x, ws.y, ws.z, false);
    for (int c = 0; c < 3; ++c)
        rgb[c] = std::clamp(rgb[c], 0.0, 65535.0) / 65535.0;
    // The same path backwards, so that both hues are measured in the same space and can be
    // compared.
    const CVector3 romm = GetXYZToROMMMatrix() * (GetWorkingSpaceMatrix() * rgb);
    double h2 = 0, s2 = 0, v2 = 0;
    CHSV::RgbToHsv(h2, s2, v2, romm.x, romm.y, romm.z);
    double shift = h2 - h;
    // Takes the short way round the hue circle: from 350 to 10 the shift is 10 + 360 - 350 = 20,
    // and from 10 to 350 it is 350 - 10 - 360 = -20.
    if (h > 270.0 && h2 < 90.0)
        shift = h2 + 360.0 - h;
    else if (h < 90.0 && h2 > 270.0)
        shift = h2 - h - 360.0;
    out[0] = float(shift);
    out[1] = float(s2) / float(s);
    out[2] = float(v2) / float(v);
}

void CRawColorCorrection::BuildHueSatMap(int32_t sensorType, int32_t variant, float* out, int32_t hueDivisions,
                                         int32_t satDivisions, int32_t valueDivisions, double temperature)
{
    if (out == nullptr)
        return;
    const double ones[3] = {1.0, 1.0, 1.0};
    // Multipliers of 1 leave the sensor matrix unscaled, and this constructor sets mode and output
    // space to 0, so the map describes the plain rendering.
    const CRawColorCorrection correction(sensorType, variant, ones, temperature);
    const int32_t hues = std::max(hueDivisions, 1);
    const int32_t saturations = std::max(satDivisions, 1);
    const int32_t values = std::max(valueDivisions, 1);
    // The steps in single precision, as the map's points have always been placed; the counts
    // keep every write inside the map.
    const float valueStep = valueDivisions < 2 ? 1.0f : 1.0f / float(valueDivisions - 1);
    // Hue is cyclic, so 360 is not sampled again: 4 divisions give 0, 90, 180 and 270. Saturation
    // includes both ends: 3 divisions give 0, 0.5 and 1. With a single division the step of 2 ends
    // the loop after saturation 0.
    const float hueStep = 360.0f / float(hues);
    const float satStep = saturations < 2 ? 2.0f : 1.0f / float(saturations - 1);
    size_t at = 0;
    float v = valueDivisions < 2 ? 0.5f : 0.0f;
    // The steps are added up in single precision, so the last point can land slightly above 1; the
    // limit of 1.001 still admits it, and the min() in the call brings it back to 1.
    for (int32_t iv = 0; iv < values && v < 1.001f; ++iv, v += valueStep) {
        float h = 0.0f;
        for (int32_t ih = 0; ih < hues && h < 359.99f; ++ih, h += hueStep) {
            float s = 0.0f;
            // Saturation runs fastest, then hue, then value, with three floats an entry, so out
            // needs room for 3 * hues * saturations * values floats. With 4 hues and 3
            // saturations, the entry at value 1, hue 2, saturation 1 starts at 3 * ((1 * 4 + 2) *
            // 3 + 1) = 57.
            for (int32_t is = 0; is < saturations && s <= 1.001f; ++is, s += satStep, at += 3)
                correction.GetHueSatEntry(h, std::min(s, 1.0f), std::min(v, 1.0f), out + at);
        }
    }
}

// ---- factories -----------------------------------------------------------------------------

std::unique_ptr<CRawColorCorrection> CreateRawColorCorrection(int32_t sensorType, int32_t variant,
                                                              int32_t gradationIndex, int32_t mode,
                                                              const CCLCalibration* calibration, int32_t outputSpace,
                                                              double temperature)
{
    return std::make_unique<CRawColorCorrection>(sensorType, variant, gradationIndex, mode, calibration, outputSpace,
                                                 temperature);
}

std::unique_ptr<CRawColorCorrection> CreateRawColorCorrection(int32_t sensorType, int32_t mode,
                                                              const CCLCalibration* calibration)
{
    // The calibration's own colour temperature is used when there is one, so that the matrices
    // match the light it was made for.
    const double temperature = calibration != nullptr ? calibration->GetColorTemp() : CCLCalibration::kDefaultColorTemp;
    return CreateRawColorCorrection(sensorType, 0, kReproductionGradation, mode, calibration, 0, temperature);
}

void GetFixedColorMatrix(CMatrix3x3* matrix)
{
    CRawColorCorrection::GetFixedColorMatrix(matrix);
}
