// The catalogue data file is read from the resources folder at start-up: whatever its bytes,
// parsing must end in a catalogue or a clean refusal, and a parsed catalogue must serve
// every lookup.
#include "camera/catalogues/BodyCatalogue.h"
#include "camera/catalogues/CatalogueData.h"
#include "camera/catalogues/LensCatalogue.h"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::optional<sCatalogueData> catalogue = ParseCatalogueData(std::span<const uint8_t>(data, size));
    if (!catalogue)
        return 0;
    char buffer[32];
    for (int32_t code = 99; code <= 255; ++code) {
        GetCameraBodyName(*catalogue, code);
        MatchesBodyCode(*catalogue, code, "VARNELHOLM", "X");
    }
    for (int32_t back = 0; back <= 101; ++back) {
        GetBackModelName(*catalogue, back, back % 21);
        FormatSerialNumber(*catalogue, buffer, sizeof buffer, 1, 2, back, back % 21);
    }
    ParseCameraBodyName(*catalogue, "VARNELHOLM X");
    for (int32_t i = -1; i <= 33; ++i) {
        GetLensName(*catalogue, i % 2 == 0, true, 80, 80, 80, 2);
        GetLensFocusStep(*catalogue, i, 3.0f);
        IsLensSettingValid(*catalogue, i, 36, 1.0);
    }
    return 0;
}
