// Custom whites arrive from settings, sidecars and gain-map files: read the archive's keyed
// form, then compute its gains and correct a small crop with every kernel, the tile-grid
// variant included, and a small preview.
//
// Grid sizes are bounded by the reader itself (4096 a side, a bounded point count), so no
// size limit is needed here.
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamDirectMemory.h"
#include "processing/seams/CustomWhiteRU60.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

void CheckCrop(const std::vector<uint16_t>& before, const std::vector<uint16_t>& after)
{
    for (size_t i = 0; i < before.size(); ++i) {
        if (before[i] == 65535 && after[i] != 65535)
            std::abort();  // saturated samples are never changed
        if (before[i] != 65535 && after[i] == 65535)
            std::abort();  // and corrected ones never read as saturated
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CStreamDirectMemory stream(const_cast<uint8_t*>(data), size);
    std::unique_ptr<CKeyCoderMac> coder;
    try {
        coder = std::make_unique<CKeyCoderMac>(stream, static_cast<uint32_t>(size));
    } catch (const std::runtime_error&) {
        return 0;  // not an archive
    }
    CCustomWhite white;
    if (white.ReadKeys(*coder) != 0)
        return 0;
    white.CalculateGain(4, 3, 12, 90, true, true);
    white.CalculateGain(5, 5, 12, 0, false, false);

    std::vector<uint16_t> crop(24 * 12 * 6);
    for (size_t i = 0; i < crop.size(); ++i)
        crop[i] = uint16_t(i * 977);
    const struct {
        int32_t shots, components, orientation;
        bool merged;
    } kinds[] = {{0, 1, 0, false}, {1, 1, 90, false}, {4, 3, 180, false}, {4, 4, 0, true}, {6, 6, 270, true}};
    for (const auto& k : kinds) {
        white.SetSensorInfo(k.shots, k.components, k.orientation, 128, k.merged, 70, 12);
        std::vector<uint16_t> copy = crop;
        white.CorrectCrop(copy.data(), CXRect(-30, 400, -6, 412), 24 * 6, true);
        CheckCrop(crop, copy);
    }

    CCustomWhiteRU60 tiled(white, 90, true);
    for (int32_t orientation : {0, 90, 270}) {
        tiled.SetSensorInfo(1, 1, orientation, 64, false, 100, 12);
        std::vector<uint16_t> copy = crop;
        tiled.CorrectCrop(copy.data(), CXRect(2250, 3350, 2274, 3362), 24, false);
        CheckCrop(crop, copy);
    }
    return 0;
}
