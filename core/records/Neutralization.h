#pragma once
// CNeutralization: one named white-balance neutralization: three channel gains with a flag,
// or a colour temperature (kelvin, 0 while it is given by gains) and a tint. Keyed form only:
// "Name", "Gain" (three reals), "Normalized", "Temperature", "Tint", without a
// "streamableVersion".
//
// Beside it, the arithmetic of the white-balance slider and of the tint: the user tint runs
// from -150 to 150, the internal tint offset is the tint times -1/3000, and the temperature
// slider has 156 steps over four segments from 2000 K to 50000 K.

#include "core/foundation/Streamable.h"

#include <cstdint>
#include <string>

class CNeutralization : public CStreamable {
public:
    /// A null name gives an empty one; temperature and tint start at 0.
    explicit CNeutralization(const char* name = nullptr, bool normalized = false, double red = 1.0,
                             double green = 1.0, double blue = 1.0);
    ~CNeutralization() override;

    int16_t WriteKeys(CKeyCoder& coder) override;
    /// Missing texts, flags and integers read as empty, false and 0; a missing "Gain" keeps
    /// the gains, and of a longer array only the first three values are taken.
    int16_t ReadKeys(CKeyCoder& coder) override;

    double Gain[3];
    std::string Name;
    bool Normalized;
    int32_t Temperature = 0;
    int32_t Tint = 0;
};

/// The user tint (-150 to 150) as the internal tint offset: tint × -1/3000.
double TintToUvOffset(int32_t tint);
/// The internal tint offset as the user tint: offset × -3000, clamped to -150 … 150 and
/// rounded half away from zero. A NaN offset gives 0.
int32_t UvOffsetToTint(double offset);
/// The slider step of a colour temperature: 0 for 2000 K or less, 156 for 50000 K or more.
int32_t StepFromColorTemperature(double kelvin);
/// The colour temperature of a slider step: 2000 K for 0 or less, 50000 K beyond 156.
int32_t ColorTemperatureFromStep(int32_t step);
