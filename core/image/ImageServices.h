#pragma once
// What the raw capture buffer asks of the layers above it, registered at start-up: the
// camera preferences it reads (the two capture-check fractions and the preview-dump
// switch) and the maker of a sensor's raw colour correction. Without a provider the
// preferences count as absent; without a maker a buffer has no colour correction (logged
// once).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

/// What the raw capture buffer sees of a sensor's raw colour correction (the colour
/// management's CRawColorCorrection derives from it): the conversion of rows of 16-bit RGB
/// pixels.
class CRawColorCorrectionBase {
public:
    virtual ~CRawColorCorrectionBase() = default;
    /// Converts count pixels of source into destination, which may be the source row;
    /// factors are null or one exposure factor per pixel. The source row is not changed.
    virtual void Apply(uint16_t* destination, const uint16_t* source, int32_t count, const float* factors) = 0;
};

struct sRawBufferPreferences {
    /// Share of bad multi-shot pixels allowed, as a fraction.
    double badPixelLimit = 0.30;
    /// Largest relative level difference between the shots, as a fraction.
    double shotLevelTolerance = 0.15;
    /// The camera previews are also written to "HWPreview.raw".
    bool dumpPreview = false;
};

using RawBufferPreferencesProvider = std::function<std::optional<sRawBufferPreferences>()>;
void SetRawBufferPreferencesProvider(RawBufferPreferencesProvider provider);
/// None while no provider is registered or the provider has no preferences.
std::optional<sRawBufferPreferences> GetRawBufferPreferences();

/// The correction of a sensor type and colour variant without a closed-loop calibration:
/// gradation index, colour-correction mode, output space and colour temperature (kelvin) as
/// the colour management's CreateRawColorCorrection takes them.
using RawColorCorrectionMaker = std::function<std::unique_ptr<CRawColorCorrectionBase>(
    int32_t sensorType, int32_t variant, int32_t gradationIndex, int32_t mode, int32_t outputSpace,
    double temperature)>;
void SetRawColorCorrectionMaker(RawColorCorrectionMaker maker);
/// Null while no maker is registered (logged the first time).
std::unique_ptr<CRawColorCorrectionBase> MakeRawColorCorrection(int32_t sensorType, int32_t variant,
                                                                int32_t gradationIndex, int32_t mode,
                                                                int32_t outputSpace, double temperature);
