// The Exif reader over hostile bytes: the TIFF structure of an Exif block, its dictionaries
// and its IFD 1 thumbnail. All reads are bounded by the input's size.
#include "platform/imageio/ExifReader.h"
#include "platform/imageprops/ImageProperties.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::span<const uint8_t> bytes(data, size);
    CPropertyDictionary properties;
    ReadExifProperties(bytes, properties);
    ExifThumbnailJpeg(bytes);
    return 0;
}
