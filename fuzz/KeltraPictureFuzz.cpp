// The capture picture header reader over hostile bytes: the TIFF directories, the tags of
// the picture header, the loaded blocks, the raw data place and the RGB preview. Every
// allocation it makes is bounded by the input's size, so no size limit is needed here.
#include "core/rawfile/KeltraPicture.h"

#include "core/foundation/StreamDirectMemory.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> bytes(data, data + size);
    for (bool checkGeometry : {false, true}) {
        CStreamDirectMemory stream(bytes.data(), bytes.size());
        CKeltraPicture picture(&stream);
        picture.ReadTiffHeader(checkGeometry);
        picture.AddHeader();
        picture.SeekToRaw();
        picture.ReadPreviewRGB();
    }
    return 0;
}
