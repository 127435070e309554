#pragma once
// Lens corrections of the three distortion models for the tests of the lens geometry and the
// lens stages: a lens of the built-in tables, a DNG WarpRectilinear opcode and a tilt/shift
// lens of the grid tables, on sensor type 8.

#include "camera/catalogues/SensorCatalogue.h"
#include "core/records/RawDescription.h"
#include "lens/AberrationFixture.h"
#include "lens/LensTableInstall.h"
#include "processing/lens/IllumCache.h"
#include "processing/lens/LensCorrection.h"
#include "processing/lens/LensCorrectionBase.h"
#include "processing/lens/LensServices.h"

#include <memory>
#include <string>
#include <vector>

namespace lenstest {

constexpr int32_t kGeometrySensor = 8;

enum class eModel { kBuiltIn, kWarp, kTiltShift };

inline const char* ModelName(eModel m)
{
    return m == eModel::kBuiltIn ? "built-in" : m == eModel::kWarp ? "warp" : "tilt/shift";
}

/// A single-shot description of sensor type 8 without lens data.
inline std::shared_ptr<sRawDescription> PlainDescription(int32_t shots = 1, int32_t sensorType = kGeometrySensor)
{
    auto d = std::make_shared<sRawDescription>();
    d->ccdType = sensorType;
    d->shotCount = shots;
    return d;
}

/// An 80 mm lens of a few pixels of lateral colour and about 8 pixels of barrel distortion
/// at the corners of sensor type 8.
inline std::shared_ptr<sRawDescription> BuiltInDescription()
{
    return DescriptionWith({0.5, 0.01, 0, 0, 0}, {-0.5, -0.01, 0, 0, 0}, {-2, 0.1, 0.003, 0, 0});
}

/// A 45 mm tilt/shift lens of the grid tables tilted by 3 degrees.
inline std::shared_ptr<sRawDescription> TiltShiftDescription()
{
    RegisterLensServices();
    Install(GridTables());
    LensBytes b = Key(kCode45, kCode45, kCode45, 100, 0, 255);
    SetTiltShift(b.id, 150, 300, 200);
    auto d = std::make_shared<sRawDescription>();
    d->exposureInfoKind = 2;
    std::copy(std::begin(b.state.bytes), std::end(b.state.bytes), d->exposureInfoBlock + 1);
    std::copy(std::begin(b.id.bytes), std::end(b.id.bytes), d->exposureInfoBlock + 18);
    d->ccdType = kGeometrySensor;
    return d;
}

/// A three-plane warp of a little barrel distortion with red and blue a little apart.
inline std::vector<sDngOpcode> WarpOpcodes()
{
    return {WarpOpcode({{1.0004, 0.011, 0.001, 0, 0, 0}, {1, 0.01, 0.001, 0, 0, 0}, {0.9996, 0.009, 0.001, 0, 0, 0}})};
}

/// The description of a model (the warp model's has no lens data).
inline std::shared_ptr<sRawDescription> ModelDescription(eModel model)
{
    switch (model) {
    case eModel::kBuiltIn: return BuiltInDescription();
    case eModel::kTiltShift: return TiltShiftDescription();
    case eModel::kWarp: break;
    }
    RegisterLensServices();
    return PlainDescription();
}

/// A lens correction of the full sensor with a working image of a fifth of it.
inline std::unique_ptr<CLensCorrectionBase> MakeCorrection(eModel model, int32_t flags,
                                                           std::shared_ptr<sRawDescription>& description)
{
    description = ModelDescription(model);
    const int32_t w = GetSensorWidth(kGeometrySensor), h = GetSensorHeight(kGeometrySensor);
    return std::make_unique<CLensCorrectionBase>(5500, -1, -1, w, h, -1.0, GetSensorPixelPitchMeters(kGeometrySensor),
                                                 w / 5, h / 5, 0, flags, description.get(),
                                                 model == eModel::kWarp ? WarpOpcodes() : std::vector<sDngOpcode>{});
}

}  // namespace lenstest
