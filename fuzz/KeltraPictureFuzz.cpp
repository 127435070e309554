// The capture picture header reader over hostile bytes: the TIFF directories, the tags of
// the picture header, the loaded blocks, the raw data place and the RGB preview, and the
// readers it stands on (texts and tag values at file offsets, the Exif and maker-note
// lookup, the GPS copy) over every tag of every directory the bytes hold. Every allocation
// it makes is bounded by the input's size, so no size limit is needed here.
#include "core/rawfile/KeltraPicture.h"

#include "core/foundation/StreamDirectMemory.h"
#include "core/rawfile/ImageFileDirectory.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void ReadEveryTag(CKeltraPicture& picture, const CImageFileDirectory& directory, uint32_t depth)
{
    if (depth > 8)
        return;
    CKeltraPicture::tTagValueBuffer buffer{};
    for (uint32_t i = 0; i < directory.GetNumberOfTags(); ++i) {
        const CTag* tag = directory.GetTagAt(i);
        uint64_t count = tag->count;
        uint32_t size = 0;
        picture.ReadTagValue(count, size, buffer, *tag);
        // Texts at the offsets and lengths the file gives.
        picture.ReadStringAt(tag->GetField(), tag->count);
        picture.FindTagValue(count, size, buffer, directory, tag->id, tag->id);
        picture.FindTagValue(count, size, buffer, directory, 37500, tag->id);
    }
    if (const CImageFileDirectory* gps = directory.FindSubDirectory(34853))
        picture.ReadGpsTags(*gps);
    for (const auto& sub : directory.GetSubDirectories())
        if (sub.directory != nullptr)
            ReadEveryTag(picture, *sub.directory, depth + 1);
    for (uint32_t k = 0; k < directory.GetSubIFDListSize(); ++k)
        if (const CImageFileDirectory* sub = directory.GetSubIFD(k))
            ReadEveryTag(picture, *sub, depth + 1);
    if (const CImageFileDirectory* next = directory.GetNext())
        ReadEveryTag(picture, *next, depth + 1);
}

}  // namespace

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
    CStreamDirectMemory stream(bytes.data(), bytes.size());
    CKeltraPicture picture(&stream);
    CImageFileDirectory root(&stream, true, false);
    if (root.IsValid())
        ReadEveryTag(picture, root, 0);
    // A text anywhere the first bytes point.
    if (size >= 16) {
        uint64_t offset, length;
        std::memcpy(&offset, data, 8);
        std::memcpy(&length, data + 8, 8);
        picture.ReadStringAt(offset, length);
        picture.ReadStringAt(offset & 0xFFFF, length & 0xFFFF);
    }
    return 0;
}
