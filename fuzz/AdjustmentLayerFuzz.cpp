// Adjustment layer lists arrive in settings archives from setup files, sidecars and raw
// files: read the archive's layers, decode their tiles through a mask over the result, test
// rectangles, paint one stroke and write the list again (which encodes the painted tiles).
//
// The mask is made for a small fixed image whatever sizes the archive claims, and painting
// stops at a bounded tile grid, so no size limit is needed here.
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/records/AdjustmentLayer.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CStreamDirectMemory stream(const_cast<uint8_t*>(data), size);
    std::unique_ptr<CKeyCoderMac> coder;
    try {
        coder = std::make_unique<CKeyCoderMac>(stream, static_cast<uint32_t>(size));
    } catch (const std::runtime_error&) {
        return 0;  // not an archive
    }
    CAdjustmentLayerList list;
    list.ReadKeys(*coder);

    const CXRect rects[] = {CXRect(), CXRect(-5, 10, 40, 30), CXRect(90, 60, 200, 70)};
    for (int32_t parameter = -1; parameter <= kAdjustmentParameterCount; ++parameter) {
        for (const CXRect& rect : rects) {
            const std::vector<int16_t> mask = list.CreateParameterMask16(parameter, 96, 64, rect);
            for (int16_t v : mask) {
                if (v < -32767)
                    std::abort();  // the 16-bit mask stays within -32767 .. 32767
            }
            list.IsParameterUsedInRect(parameter, 96, 64, rect);
            list.IsParameterUsedInRect(parameter, 0, 0, rect);
        }
        list.GetParameterAmount(parameter);
    }
    for (const AdjustmentLayerPtr& layer : list.GetLayers()) {
        const std::vector<float> mask = layer->CreateMask(96, 64, CXRect());
        for (float v : mask) {
            if (!(v >= 0 && v <= 1))
                std::abort();  // a layer's weights lie in 0 .. 1
        }
    }
    if (AdjustmentLayerPtr first = list.GetLayer(0)) {
        first->AddStrokePoint({20, 20}, false, 12, 0.5, 1);
        first->AddStrokePoint({60, 40}, true, 12, 0.5, 1);
        first->EndStroke();
    }
    CKeyCoderMac out;
    list.WriteKeys(out);
    return 0;
}
