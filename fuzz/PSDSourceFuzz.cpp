// The PSD writer's reader of source TIFFs over hostile bytes: the input is added as the
// first and the second image of a two-layer document and as the image of a one-image
// document. Every count and offset is checked against the input, so nothing is read past it
// and the output never holds more than the input's pixels.
#include "capture/PSDWriter.h"

#include "core/foundation/StreamDirectMemory.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> bytes(data, data + size);
    for (int32_t layers : {1, 2}) {
        CStreamDirectMemory source(bytes.data(), bytes.size());
        CStreamDirectMemory output(nullptr, 65536);
        std::vector<CFileSpec> sources(size_t(layers), CFileSpec("layer.tif", true));
        CPSDWriter writer(&output, nullptr, sources);
        for (int32_t i = 0; i < layers; ++i) {
            source.SetPosition(0);
            writer.AddImage(&source, nullptr);
        }
    }
    return 0;
}
