// The lens tables come from a resource file and are looked up with 32 bytes of lens data
// from a raw file. The input's first 32 bytes are the lens data, the rest a table file:
// parsing ends in a table set or a clean refusal, and any lens data against the parsed set
// (or, when refused, a small built-in one) gives a lookup or false, never a read outside a
// table, through every lookup, the fall-off curve, the diffusion values and a lens info with
// its correction grid.
#include "processing/lens/IllumCache.h"
#include "processing/lens/LcacLensData.h"
#include "processing/lens/LcacTables.h"
#include "processing/lens/LensCorrection.h"
#include "processing/lens/LensDiffusion.h"
#include "camera/catalogues/SensorCatalogue.h"
#include "core/records/LensInfo.h"
#include "core/records/RawDescription.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace {

// One lens whose setup matches the zero key (80 mm kind 1 needs codes; the zero key gives
// focal lengths of 9 mm), with fall-off knots and one diffusion record.
std::shared_ptr<const sLcacTables> BuiltIn()
{
    sLcacTables t;
    t.lenses.push_back({"", 0, 9, 9, 9, 0, 1});
    t.lenses.push_back({});
    t.focusSteps.push_back({0, 0, 1});
    sLcacSetup setup;
    setup.colorTempCount = 2;
    setup.illumCount = 2;
    t.setups.push_back(setup);
    t.colorTemps.push_back({2900, 0, 2});
    t.colorTemps.push_back({6500, 2, 1});
    t.apertures.push_back({36, {1, 2, 3, 4, 5}, {5, 4, 3, 2, 1}});
    t.apertures.push_back({255, {2, 2, 2, 2, 2}, {1, 1, 1, 1, 1}});
    t.apertures.push_back({255, {3, 3, 3, 3, 3}, {0, 0, 0, 0, 0}});
    t.illums.push_back({30, {5, 20, 45}, {1050, 1400, 2900}});
    t.illums.push_back({80, {10}, {1300}});
    t.focalRows.push_back({4.6f, {}, {}, {}});
    t.diffusion.push_back({80, 80, 80, -1, {}});
    return std::make_shared<const sLcacTables>(std::move(t));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t lens[32] = {};
    std::memcpy(lens, data, size < 32 ? size : 32);
    std::shared_ptr<const sLcacTables> tables;
    if (size > 32) {
        std::optional<sLcacTables> parsed = ParseLcacTables(std::span<const uint8_t>(data + 32, size - 32));
        if (parsed)
            tables = std::make_shared<const sLcacTables>(std::move(*parsed));
    }
    if (!tables)
        tables = BuiltIn();
    SetLcacTables(tables);

    sLensState state;
    sLensIdentity identity;
    std::memcpy(state.bytes, lens, 16);
    std::memcpy(identity.bytes, lens + 16, 16);
    CLcacLensData lookup(tables);
    double out[15] = {};
    int32_t degrees = 0;
    double shift = 0, tilt = 0, rotation = 0;
    lookup.GetTiltDegrees(identity, degrees);
    lookup.GetTiltShift(identity, shift, tilt, rotation);
    for (int32_t p = -11; p <= 11; ++p)
        lookup.FindLens(state, identity, p, 1000.0 + 300.0 * p, 15, out);
    lookup.FindLens(state, identity, 0, 4000, 15, out);
    lookup.GetFocalRowCoefficients(15, out, float(lens[0]));
    std::vector<double> curve(4500);
    lookup.GetIllumination(state, identity, 4500, lens[1] % 4 == 0 ? 0 : 100, curve.data());
    double diffusion[3];
    CLensDiffusion::GetDiffusion(diffusion, lens);
    CLensDiffusion::GetDefaultDiffusion(diffusion);

    SetLensTablesMaker([tables] { return std::make_unique<CLcacLensData>(tables); });
    sRawDescription description;
    description.exposureInfoKind = 2;
    std::memcpy(description.exposureInfoBlock + 1, lens, 16);
    std::memcpy(description.exposureInfoBlock + 18, lens + 16, 16);
    description.apertureRational = uint32_t(lens[2]) << 16 | lens[3];
    description.ccdType = 8;
    {
        CLensInfo info(&description, 5500, -1, -1, {}, -1);
        CLensCorrection correction(8, &info, 7, GetSensorWidth(8) / 32, GetSensorHeight(8) / 32, (lens[4] % 4) * 90, 1);
        correction.GetEdgeBounds(CXRect(0, 0, 1000, 800));
        correction.GetChromaticMargin();
    }
    SetLensTablesMaker(nullptr);
    FreeLensCorrectionCache();
    FreeIllumCache();
    SetLcacTables(nullptr);
    return 0;
}
