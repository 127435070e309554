// The merge of a damaged directory tree into a new one (the metadata copy of the exports).
// The input is the source TIFF; the target is a small tree written into memory. The merge
// goes only as deep as the reader took the source and copies each value within its tag.
#include "core/foundation/StreamDirectMemory.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "core/rawimage/RawImageFile.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> bytes(data, data + size);
    CStreamDirectMemory in(bytes.data(), bytes.size());
    in.SetSwap(size > 0 && data[0] == 'M');
    CImageFileDirectory source(&in, true, true);
    CStreamDirectMemory out(nullptr, 1 << 16);
    out.SetSwap(true);
    CImageFileDirectory target(&out, false, false);
    target.SetHeight(2);
    target.SetWidth(2);
    target.SetPixelLayout(kPixelGray16, 0, 1);
    target.AddSubDirectory(34665);
    if (CRawImageFile::UpdateMetadataFromImageFileDirectory(&target, &source) == kVarOK)
        target.FlushAll();
    return 0;
}
