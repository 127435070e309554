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

/// The raw colour correction of a sensor: converts rows of RGB pixels in place or between
/// buffers.
class CRawColorCorrection {
public:
    virtual ~CRawColorCorrection() = default;
    virtual void Apply(const uint16_t* source, uint16_t* destination, int32_t pixels, const void* table) = 0;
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

/// sensor type, variant, mode, capture values, calibration, flag, colour temperature.
using RawColorCorrectionMaker = std::function<std::unique_ptr<CRawColorCorrection>(
    int32_t sensorType, int32_t variant, int32_t mode, const void* captureValues, const void* calibration,
    int32_t flag, double temperature)>;
void SetRawColorCorrectionMaker(RawColorCorrectionMaker maker);
/// Null while no maker is registered (logged the first time).
std::unique_ptr<CRawColorCorrection> CreateRawColorCorrection(int32_t sensorType, int32_t variant, int32_t mode,
                                                              const void* captureValues, const void* calibration,
                                                              int32_t flag, double temperature);
