#pragma once
// The white-balance services of the colour subsystem that the raw file readers call: the
// temperature and tint of a white-balance preset, the tint conversion, the gains of a
// colour temperature and the temperature of three gains. The colour subsystem sits above the raw file layer, so it registers
// its implementation at start-up; until then GetWhiteBalanceService gives none and callers
// log and keep their fallback values.

#include <cstdint>
#include <memory>

class CWhiteBalanceService {
public:
    virtual ~CWhiteBalanceService() = default;
    /// Temperature in kelvin and tint (user scale, -150 to 150) of white-balance preset 0
    /// to 5; false when the table has no entry for it.
    virtual bool GetWhiteBalancePreset(int32_t preset, double& kelvin, int32_t& tint) const = 0;
    /// The user tint as the internal tint offset.
    virtual double TintToUvOffset(int32_t tint) const = 0;
    /// The white-balance gains of a colour temperature and tint offset for a sensor type and
    /// its colour variant (the IR filter code of a file, the colour setup of a camera): the
    /// two pick the sensor's LUT, as they do for the renders.
    virtual bool CalculateGainsFromTemperature(uint32_t sensorType, int32_t variant, double kelvin,
                                               double tintOffset, double gains[3]) const = 0;
    /// The colour temperature (kelvin) and internal tint offset that neutralize the gains,
    /// for a sensor type and its colour variant (IR filter code or colour setup); `final`
    /// asks for the result snapped to the slider's steps. False, with temperature and tint untouched, when the
    /// conversion cannot be made; an implementation without it always answers false.
    virtual bool CalculateTemperatureFromGains(int32_t sensorType, int32_t variant, const double gains[3],
                                               double& kelvin, double& tintOffset, bool final) const
    {
        (void)sensorType, (void)variant, (void)gains, (void)kelvin, (void)tintOffset, (void)final;
        return false;
    }
};

/// Installs the colour subsystem's implementation (none removes it).
void SetWhiteBalanceService(std::shared_ptr<const CWhiteBalanceService> service);
/// The registered implementation, or none.
std::shared_ptr<const CWhiteBalanceService> GetWhiteBalanceService();
