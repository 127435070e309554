#pragma once
// CColorTempConversion: between a camera's white-balance gains (one factor per R, G, B
// channel) and a correlated colour temperature in kelvin with a tint, for one sensor colour
// setup, by Robertson's method on the CIE 1960 (u, v) diagram. The tint offset is a signed
// distance in the (u, v) plane along the isotemperature line; the user tint (-150 .. 150) is
// -3000 times it (TintToUvOffset and UvOffsetToTint, with the temperature slider's steps, are
// the image records' functions: core/records/Neutralization.h).
//
// Beside the class: the conversions of a sensor's setup as free functions, and the built-in
// white-balance presets. Objects are immutable after construction; the tables are constant;
// any thread may call the free functions.

#include "core/foundation/Matrix3x3.h"
#include "core/foundation/Vector.h"
#include "processing/tone/GradationFilter.h"

#include <cstdint>
#include <memory>
#include <vector>

class CColorTempConversion : public CColorTempConversionBase {
public:
    /// Rows of the isotemperature table, and the end row (mired -1) after them.
    static constexpr int32_t kIsotemperatureRows = 31;
    /// The 325-mired row's u: 0.24702, the value the table has always held (Robertson's own
    /// table gives 0.24792); temperatures near 3077 K follow it.
    static constexpr double k325MiredU = 0.24702;
    /// The temperatures a white beyond the table's first (10 mired) and last (600 mired) line
    /// reports.
    static constexpr int32_t kHottest = 50000;
    static constexpr int32_t kCoolest = 1667;
    /// What CalculateTemperature gives gains it cannot read (not positive or not finite).
    static constexpr int32_t kFallbackTemperature = 5500;

    /// Both matrices the identity.
    CColorTempConversion();
    /// The sensor's setup: backward = the neutral colour matrix of the sensor's LUT (its
    /// flash matrix with the columns scaled by its flash neutral, inverted), forward its
    /// inverse, and backward again the inverse of that.
    CColorTempConversion(int32_t sensorType, int32_t variant);
    /// forward = the matrix (camera white to XYZ), backward its inverse.
    explicit CColorTempConversion(const CMatrix3x3& forward);
    ~CColorTempConversion() override;

    /// forward = the matrix, backward its inverse (the identity, logged, when it has none).
    void SetMatrix(const CMatrix3x3& forward);
    const CMatrix3x3& GetForwardMatrix() const { return fForward; }
    const CMatrix3x3& GetBackwardMatrix() const { return fBackward; }

    /// The temperature (kelvin, rounded half away from zero) and tint offset of the gains;
    /// with snap both are moved to the nearest slider step and user tint. Gains that are not
    /// positive and finite give 5500 K and tint 0 (logged).
    void CalculateTemperature(int32_t& temperature, double& tintOffset, bool snap, double gainR, double gainG,
                              double gainB) const;
    /// The gains that neutralise a white of the temperature (kelvin; 0 or less counts as
    /// 100000 mired) moved by the tint offset: the channel of the largest response gets 1, no
    /// divisor is below 0.001.
    void CalculateGains(CVector3& gains, int32_t temperature, double tintOffset) const;
    /// CalculateGains for the white-balance stage.
    CVector3 CalculateGains(double kelvin, double tintOffset) const override;

private:
    CMatrix3x3 fForward;
    CMatrix3x3 fBackward;
};

/// A temperature as integer kelvin the way every temperature is handed on: truncated toward
/// zero, clamped to the int32 range, 0 for what is not a number.
int32_t TruncatedKelvin(double kelvin);
/// The temperature and tint offset of the gains for the sensor's setup.
void CalculateTemperatureFromGains(int32_t sensorType, int32_t variant, const CVector3& gains, int32_t& temperature,
                                   double& tintOffset, bool snap);
/// The gains of the temperature and tint offset for the sensor's setup.
void CalculateGainsFromTemperature(CVector3& gains, int32_t sensorType, int32_t variant, int32_t temperature,
                                   double tintOffset);
/// The same with a given forward matrix.
void CalculateGainsFromMatrix(CVector3& gains, const CMatrix3x3& forward, int32_t temperature, double tintOffset);

/// White-balance preset 0 to 5 ("Daylight", "Cloudy", "Shade", "Tungsten", "Fluorescent",
/// "Flash"): its temperature and user tint; false, the outputs untouched, above 5.
bool GetWhiteBalancePreset(uint16_t index, int32_t& temperature, int32_t& tint);
/// The 31 table rows as (mired, u, v, t), 124 values.
std::vector<float> GetIsotemperatureTable();
