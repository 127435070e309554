#include "processing/multishot/MultiShot.h"

#include "core/foundation/DebugManager.h"
#include "core/image/MosaicImage.h"
#include "core/rawfile/RawDataServices.h"

#include <algorithm>
#include <cstring>
#include <new>

uint16_t* CMultiShot::ExtractBayerImage(uint16_t* buffer, int32_t width, int32_t height, int32_t rawComponents,
                                        int32_t xOfs, int32_t yOfs, int32_t shot, bool* newBuffer)
{
    const bool log = GetDebugValue("LogClarity") > 8;
    if (log)
        DebugLog("CMultiShot::ExtractBayerImage() rawComponents=%d xOfs=%d yOfs=%d buffer=%p", rawComponents, xOfs,
                 yOfs, static_cast<void*>(buffer));
    uint16_t* result = nullptr;
    if (rawComponents == 1) {
        result = buffer;
    } else if (rawComponents == 3) {
        result = ShiftBayerBuffer(buffer, width, height, xOfs, yOfs).release();
        if (newBuffer != nullptr)
            *newBuffer = true;
    } else if ((rawComponents == 4 || rawComponents == 6) && buffer != nullptr && width > 0 && height > 0 &&
               shot >= 0 && shot < rawComponents) {
        const uint64_t samples = uint64_t(width) * uint64_t(height);
        result = new (std::nothrow) uint16_t[samples];
        if (result != nullptr) {
            for (int32_t y = 0; y < height; ++y) {
                const int64_t sy = std::clamp<int64_t>(int64_t(y) + yOfs, 0, height - 1);
                const uint16_t* row = buffer + uint64_t(sy) * uint64_t(width) * uint64_t(rawComponents);
                uint16_t* out = result + uint64_t(y) * uint64_t(width);
                for (int32_t x = 0; x < width; ++x) {
                    const int64_t sx = std::clamp<int64_t>(int64_t(x) + xOfs, 0, width - 1);
                    out[x] = row[uint64_t(sx) * uint64_t(rawComponents) + uint64_t(shot)];
                }
            }
        }
    }
    if (result != nullptr && result != buffer && rawComponents != 3 && IsDebugKeySet("dumpbayerbuf"))
        CGenImage::DumpRawBuffer(width, height, result, "bayerbuf", 1, -1, nullptr);
    if (log)
        DebugLog("CMultiShot::ExtractBayerImage() Done! res=%p", static_cast<void*>(result));
    return result;
}

void RegisterMultiShotServices()
{
    SetBayerExtractor([](const uint16_t* buffer, int32_t width, int32_t height, int32_t components, int32_t shot) {
        std::unique_ptr<uint16_t[]> plane;
        if (components == 1 || buffer == nullptr)
            return plane;
        bool fresh = false;
        plane.reset(CMultiShot::ExtractBayerImage(const_cast<uint16_t*>(buffer), width, height, components, 0, 0, shot,
                                                  &fresh));
        return plane;
    });
}
