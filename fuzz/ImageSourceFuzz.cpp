// The image source over hostile JPEG, PNG and TIFF bytes: the header and its Exif, the full
// decode and the thumbnails. Inputs of other formats (camera raw files go to LibRaw, which is
// not ours) are skipped. Images are decoded only up to 16 million pixels: the source itself
// takes up to 300 million, which would pass the fuzzer's memory budget without any fault.
#include "platform/imageio/ImageSource.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const bool jpeg = size >= 3 && data[0] == 0xFF && data[1] == 0xD8;
    const bool png = size >= 8 && std::memcmp(data, "\x89PNG", 4) == 0;
    const bool tiff = size >= 4 && (std::memcmp(data, "II*", 4) == 0 || std::memcmp(data, "MM\0*", 4) == 0);
    if (!jpeg && !png && !tiff)
        return 0;
    std::unique_ptr<CImageSource> source = CImageSource::CreateWithData(std::span<const uint8_t>(data, size));
    if (source == nullptr || source->GetFormat() == CImageSource::kFormatRaw)
        return 0;
    source->GetOrientation();
    if (uint64_t(source->GetWidth()) * source->GetHeight() > 16000000)
        return 0;
    sRGB8Image image;
    source->CreateImage(image);
    source->CreateThumbnail({100, true, true}, image);
    source->CreateThumbnail({100, false, false}, image);
    return 0;
}
