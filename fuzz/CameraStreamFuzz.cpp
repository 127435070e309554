// The capture-stream interpreter over hostile bytes: both listings, the bytes of every listed
// image into a buffer of exactly the capacity given, the metadata walk, parameter lookups and
// the correction gains over what the walk stored.
#include "camera/device/RawImageInterpreter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace CameraDevice;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto reader = [data, size](uint64_t offset, uint64_t& n, uint8_t* buffer) -> int {
        if (offset >= size)
            return -1;
        n = std::min<uint64_t>(n, size - offset);
        std::memcpy(buffer, data + offset, n);
        return 0;
    };
    for (const bool previews : {false, true}) {
        CRawImageInterpreter r(reader);
        std::vector<sCameraDeviceImageFormat> list;
        r.InterpretImageFormats(list, previews, previews ? CRawImageInterpreter::kNoLimit : size);
        for (sCameraDeviceImageFormat f : list) {
            for (const bool stored : {false, true}) {
                f.compressed = stored;
                // Exactly the capacity the format claims, up to 16 MiB; beyond that, refused.
                std::vector<uint8_t> dst(size_t(std::clamp(f.size, 0, 16 << 20)));
                r.ReadImageBytes(dst.data(), dst.size(), f);
            }
        }
        tParameterMap map;
        r.ReadMetadata(map);
        sCameraParameter value;
        r.FindParameter("FullIfd:Width", value, map);
        r.FindParameter("Height", value, map);
        if (!list.empty()) {
            sCameraDeviceImageFormat f = list[0];
            f.bits = 16;
            f.components = 1;
            f.compressed = false;
            f.width = std::clamp(f.width, 0, 256);
            f.height = std::clamp(f.height, 0, 256);
            std::vector<uint16_t> pixels(size_t(f.width) * size_t(f.height));
            r.ApplyCorrectionGains(pixels.data(), f, map);
        }
    }
    // Blocks registered by the caller and no reader.
    CRawImageInterpreter blocks;
    blocks.AddBlock(0, size, data);
    std::vector<sCameraDeviceImageFormat> list;
    blocks.InterpretImageFormats(list, true);
    tParameterMap map;
    blocks.ReadMetadata(map);
    return 0;
}
