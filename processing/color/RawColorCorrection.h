#pragma once
// CRawColorCorrection: turns demosaiced 16-bit camera RGB into the colour of the working or an
// output space and applies the tone curve, one row at a time. Every render goes through one;
// the closed-loop calibration, the capture buffer's previews, the multi-shot merge and the
// DNG writer (hue/saturation maps) use it too.
//
// From its inputs (sensor type and colour variant, gradation, mode, output space, colour
// temperature and an optional closed-loop calibration) Prepare builds
// - the forward matrix F = outputGain x YCC x WSinv x M (M the sensor's camera matrix for
//   the temperature, or the calibration's, its columns scaled by the multipliers), camera
//   RGB to (Y, Cb, Cr) of the working space;
// - the backward matrix B = T(outputSpace) x inverse(YCC) (the fixed FixedB for the oldest
//   sensors), (Y, Cb, Cr) to the output space;
// - the neutral band, the dark-tone desaturation curve, the chroma grid of the sensor's LUT
//   or of the calibration, and the gradation table,
// and hands them to its CColorCorrection, whose transform the vector methods' ColorCorrectRow
// applies. With a calibration its channel curves linearise each row first, in a row of the
// object's own: the caller's source row is never changed.
//
// Modes: 0 standard, 1 reproduction, 4, 5. The effective mode: 1 gives 6 and 4 gives 7 on
// sensor type 0 and the types IsSensorType4To19Except5_7_10 names (0 on the others), 5 gives
// 9 on every sensor, anything else 0. Effective modes 6, 7 and 9 take the reproduction
// tables and gradation 7; 9 inverts the gradation; 6 raises the output gain to 1.7 and skips
// the desaturation curve.
//
// An object serves one thread at a time; Prepare does all per-image work, Apply only looks
// up tables.

#include "core/foundation/Matrix3x3.h"
#include "core/image/ColorCorrection.h"
#include "core/image/ImageServices.h"

#include <cstdint>
#include <memory>
#include <vector>

class CCLCalibration;
class CGradationManager;

class CRawColorCorrection : public CRawColorCorrectionBase {
public:
    /// The neutral band's default edges.
    static constexpr double kNeutralLow = 0.005;
    static constexpr double kNeutralHigh = 0.07;
    /// The dark-tone desaturation curve of the standard mode: base threshold, upper
    /// threshold, floor; the slope of the threshold per doubling of the ISO level.
    static constexpr double kDesatBaseThreshold = 650.0;
    static constexpr double kDesatUpper = 15500.0;
    static constexpr double kDesatFloor = 0.887;
    static constexpr double kDesatSlope = 500.0;
    /// The output gain of effective mode 6.
    static constexpr double kReproductionGain = 1.7;

    /// The colour-space constants (row-major, XYZ relative to D50).
    /// (Y, Cb, Cr) of RGB: (0.2989, 0.5866, 0.1145), (-0.1687, -0.3312, 0.5), (0.5, -0.4183, -0.0816).
    static CMatrix3x3 GetYCCMatrix();
    /// The working space to XYZ (the colour calculator's space 2).
    static CMatrix3x3 GetWorkingSpaceMatrix();
    /// XYZ to the working space: the stored constant, the inverse of the working space to five
    /// digits.
    static CMatrix3x3 GetWorkingSpaceInverse();
    /// ROMM RGB to XYZ (the colour calculator's space 4) and the stored XYZ to ROMM.
    static CMatrix3x3 GetROMMToXYZMatrix();
    static CMatrix3x3 GetXYZToROMMMatrix();
    /// The wide output space to XYZ (the calculator's space 7) and the XYZ normalising matrix
    /// (its space 6).
    static CMatrix3x3 GetWideOutputMatrix();
    static CMatrix3x3 GetXYZNormalisingMatrix();
    /// The fixed (Y, Cb, Cr) to RGB of sensor types 4 and 6.
    static CMatrix3x3 GetFixedBackwardMatrix();
    /// T of the output space: 1 inverse(WG) x WS, 2 XYZ-to-ROMM x WS, 3 inverse(XN), 4
    /// inverse(XN) x WS, 5 inverse(ROMM) x WS; the identity for 0 and any other value.
    static CMatrix3x3 GetOutputSpaceMatrix(int32_t outputSpace);

    /// The correction of a render: the gradation manager of (gradationIndex, 2 for output
    /// spaces 1 to 5, else 1), a copy of the calibration when one is given, multipliers 1.
    CRawColorCorrection(int32_t sensorType, int32_t variant, int32_t gradationIndex, int32_t mode,
                        const CCLCalibration* calibration, int32_t outputSpace, double temperature);
    /// Gradation 2, mode 0, the working space, no calibration, the LUT of the selector.
    CRawColorCorrection(int32_t sensorType, int32_t variant, int32_t lutSelector, double temperature);
    /// As the previous one with selector 0 and the camera matrix's columns scaled by the
    /// multipliers (hue/saturation maps of DNG files).
    CRawColorCorrection(int32_t sensorType, int32_t variant, const double multipliers[3], double temperature);
    ~CRawColorCorrection() override;
    CRawColorCorrection(const CRawColorCorrection&) = delete;
    CRawColorCorrection& operator=(const CRawColorCorrection&) = delete;

    /// Rebuilds the matrices and the tables of the colour correction from the inputs.
    void Prepare();
    /// Corrects count pixels of interleaved 16-bit RGB from source into destination (which may
    /// be the source). Factors are null or one local exposure factor per pixel. With a
    /// calibration (and without the debug key "CLNoLinearization") the pixels are linearised
    /// first: with factors through the unscaled curves (x / factor looked up, times the
    /// factor), without them through the gain-scaled curves of SetLinearizationGain. Count 0
    /// writes nothing; a correction whose tables the row operation refuses copies the pixels.
    void Apply(uint16_t* destination, const uint16_t* source, int32_t count, const float* factors) override;

    /// Replaces the calibration by a copy of the given one (none for null) and prepares again.
    void SetCalibration(const CCLCalibration* calibration);
    const CCLCalibration* GetCalibration() const { return fCalibration.get(); }
    /// Rescales the calibration's linearisation curves for the gain (ScaleLinearization);
    /// the gain is kept and applied again after every Prepare. Returns the gain.
    double SetLinearizationGain(double gain);
    /// The calibration's gain replaces the output gain of the reproduction modes; call
    /// Prepare afterwards.
    void SetUseCalibrationGain(bool use) { fUseCalibrationGain = use; }
    /// Each stores the value and prepares again when it changed (a temperature that is not a
    /// number always counts as changed; the output space always prepares).
    void SetTemperature(double temperature);
    void SetMode(int32_t mode);
    void SetOutputSpace(int32_t outputSpace);

    double GetTemperature() const { return fTemperature; }
    int32_t GetMode() const { return fMode; }
    int32_t GetEffectiveMode() const;
    /// Sensor type 0 or one of IsSensorType4To19Except5_7_10.
    bool IsExtendedSensor() const;
    /// The gradation manager's selected index is not 0.
    bool HasGradation() const;
    CColorCorrection* GetColorCorrection() const { return fColorCorrection.get(); }
    /// Takes ownership of the correction (the previous one is deleted); null is ignored.
    void SetColorCorrection(std::unique_ptr<CColorCorrection> correction);
    double GetOutputGain() const { return fOutputGain; }
    const CMatrix3x3& GetForwardMatrix() const { return fForward; }
    const CMatrix3x3& GetBackwardMatrix() const { return fBackward; }

    /// Copies count RGB pixels unless both rows are the same.
    static void CopyPixels(uint16_t* destination, const uint16_t* source, int32_t count);
    /// The fixed colour matrix of the multi-shot merge: (1.5772, -0.2097, -0.3676),
    /// (-0.0962, 1.1905, -0.0943), (-0.2216, -0.3618, 1.5834), each the single-precision
    /// value; nothing for null.
    static void GetFixedColorMatrix(CMatrix3x3* matrix);

    /// One entry of a DNG hue/saturation/value map for hue h (degrees), saturation s and
    /// value v (0..1): hue shift in degrees, saturation scale and value scale of the colour
    /// this correction gives a ROMM colour; (0, 1, 1) for s < 0.001 or a colour without
    /// luminance.
    void GetHueSatEntry(double h, double s, double v, float out[3]) const;
    /// Fills the DNG hue/saturation/value map of the sensor at the temperature: value
    /// outermost, then hue, then saturation, three floats an entry (the order DNG's
    /// "ProfileHueSatMapData" has). out holds max(1, hues) x max(1, saturations) x max(1,
    /// values) x 3 floats.
    static void BuildHueSatMap(int32_t sensorType, int32_t variant, float* out, int32_t hueDivisions,
                               int32_t satDivisions, int32_t valueDivisions, double temperature);

private:
    void Init(int32_t sensorType, int32_t variant, int32_t mode, int32_t outputSpace, double temperature);
    // The source row linearised into fScratch; false when nothing is to be done.
    bool Linearize(const uint16_t* source, int32_t count, const float* factors);
    // The gain-scaled linearisation curves (R, G, B) that a row without factors goes through;
    // false when such a row is not linearised.
    bool ScaledLinearization(const uint16_t* curves[3]) const;

    std::unique_ptr<CGradationManager> fGradation;
    int32_t fGradationIndex = 2;  // the gradation of the standard mode
    double fNeutralLow = kNeutralLow;
    double fNeutralHigh = kNeutralHigh;
    int32_t fOutputSpace = 0;
    std::unique_ptr<CCLCalibration> fCalibration;
    int32_t fMode = 0;
    bool fUseCalibrationGain = false;
    std::unique_ptr<CColorCorrection> fColorCorrection;
    double fOutputGain = 1.0;
    CMatrix3x3 fForward;
    CMatrix3x3 fBackward;
    double fTemperature = 0.0;
    double fMultipliers[3] = {1.0, 1.0, 1.0};
    int32_t fSensorType = 0;
    int32_t fVariant = 0;
    int32_t fLutSelector = 0;
    // The gain of the last SetLinearizationGain (0: none), applied again after Prepare.
    double fLinearizationGain = 0.0;
    std::vector<uint16_t> fScratch;
};

/// A new correction, owned by the caller (see the first constructor).
std::unique_ptr<CRawColorCorrection> CreateRawColorCorrection(int32_t sensorType, int32_t variant,
                                                              int32_t gradationIndex, int32_t mode,
                                                              const CCLCalibration* calibration, int32_t outputSpace,
                                                              double temperature);
/// The correction of a colour-target measurement: sensor type, mode (4 from the target
/// driver) and calibration, with variant 0, gradation 7, the working space and the
/// calibration's colour temperature (5500 K without one).
std::unique_ptr<CRawColorCorrection> CreateRawColorCorrection(int32_t sensorType, int32_t mode,
                                                              const CCLCalibration* calibration);
/// The fixed colour matrix of the multi-shot merge (CRawColorCorrection::GetFixedColorMatrix).
void GetFixedColorMatrix(CMatrix3x3* matrix);
