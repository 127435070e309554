// The raw capture header reader over hostile bytes: header, sub-IFDs, Exif, maker note and
// GPS IFDs, the next IFDs, the size and contents checks, the typed getters, the image blocks
// (whole and cropped, uncompressed and lossless JPEG), the loading for a rewrite and the
// rewrite itself.
#include "core/rawfile/RawTiffHeader.h"

#include "core/foundation/StreamDirectMemory.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> bytes(data, data + size);
    for (bool lenient : {false, true}) {
        CStreamDirectMemory stream(bytes.data(), bytes.size());
        CRawTiffHeader header;
        header.ReadHeader(stream, true, lenient);
        header.ReadNextIfds(stream);
        header.GetFileSize();
        header.CheckContents(true);
        for (int32_t slot : {0, 1, 2, 3, 4, 5, 7, 8}) {
            CRawTiffIfd* ifd = header.GetIfd(slot);
            if (ifd == nullptr)
                continue;
            ifd->IsPlausible();
            ifd->GetEndOffset();
            for (const CRawTiffTag& tag : ifd->entries) {
                int32_t i32[64];
                int16_t i16[64];
                double d[64];
                uint32_t n = 64, m = 64, k = 64, num = 0, den = 0;
                int32_t v = 0;
                double x = 0;
                char text[64];
                ifd->GetIntegerValue(tag.id, v);
                ifd->GetMultiIntegerValue(tag.id, i32, n);
                ifd->GetMultiShortValue(tag.id, i16, m);
                ifd->GetMultiDoubleValue(tag.id, d, k);
                ifd->GetRational(tag.id, num, den);
                ifd->GetDouble(tag.id, x);
                ifd->GetString(tag.id, text, sizeof text);
                tag.GetValueAt(tag.count / 2);
            }
        }
        header.CacheRawTagList();
        // Image data: every allocation is bounded by the input's size.
        for (int32_t slot : {0, 1, 5, 7}) {
            header.ReadImageData(slot, stream, 0, nullptr);
            CXRect crop(1, 3, 9, 11);
            header.ReadImageData(slot, stream, 0, &crop);
        }
        header.ReadAllData(stream);
        // A rewrite of what was read: the writer lays out whatever the file held.
        CStreamDirectMemory out(nullptr, 1 << 16);
        if (header.WriteAllButTo(out, nullptr, false, false, 0, true, false)) {
            CStreamDirectMemory again(const_cast<uint8_t*>(out.GetData()), out.GetSize());
            CRawTiffHeader reread;
            reread.ReadHeader(again, false, true);
        }
    }
    return 0;
}
