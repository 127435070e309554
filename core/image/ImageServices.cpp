/*
 * Holds two process-wide slots, one for a preferences provider and one for a colour correction
 * maker, which higher layers fill through the Set functions. The Get and Make functions fetch the
 * registered callable and run it, so each request reaches the provider or maker afresh and nothing
 * is cached here. Registration has to come before the first request that needs a result; earlier
 * requests get an empty answer.
 */
#include "core/image/ImageServices.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/ServiceSlot.h"

#include <atomic>

namespace {

CServiceSlot<RawBufferPreferencesProvider>& PreferencesSlot()
{
    // A function-local static is built on first use, so registering from another file's static
    // initialiser also works.
    static CServiceSlot<RawBufferPreferencesProvider> slot;
    return slot;
}

CServiceSlot<RawColorCorrectionMaker>& ColorCorrectionSlot()
{
    static CServiceSlot<RawColorCorrectionMaker> slot;
    return slot;
}

std::atomic<bool> gNoMakerLogged{false};

}  // namespace

void SetRawBufferPreferencesProvider(RawBufferPreferencesProvider provider) { PreferencesSlot().Set(std::move(provider)); }

std::optional<sRawBufferPreferences> GetRawBufferPreferences()
{
    // The local is its own function object, so a replacement registered during the call does not
    // destroy the one running.
    const RawBufferPreferencesProvider provider = PreferencesSlot().Get();
    if (!provider)
        return std::nullopt;
    return provider();
}

void SetRawColorCorrectionMaker(RawColorCorrectionMaker maker) { ColorCorrectionSlot().Set(std::move(maker)); }

std::unique_ptr<CRawColorCorrectionBase> MakeRawColorCorrection(int32_t sensorType, int32_t variant,
                                                                int32_t gradationIndex, int32_t mode,
                                                                int32_t outputSpace, double temperature)
{
    const RawColorCorrectionMaker maker = ColorCorrectionSlot().Get();
    if (!maker) {
        // exchange returns the previous value, so just one caller sees false and logs, even when
        // several threads arrive together.
        if (!gNoMakerLogged.exchange(true))
            DebugLog("MakeRawColorCorrection(%d, %d) no colour correction maker: raw buffers go without one",
                     sensorType, variant);
        return nullptr;
    }
    return maker(sensorType, variant, gradationIndex, mode, outputSpace, temperature);
}
