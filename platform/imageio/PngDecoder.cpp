// PNG reading over libpng. libpng reports fatal errors through png_error, which jumps back
// to the setjmp of the call (png_jmpbuf); warnings go nowhere. Between the setjmp and a jump
// only plain data and the caller's image live, so no destructor is skipped.

#include "ImageSourcePrivate.h"
#include "core/foundation/DebugManager.h"
#include "platform/imageio/ExifReader.h"

#include <csetjmp>
#include <cstring>
#include <png.h>

namespace imageio {

namespace {

struct sReader {
    const uint8_t* data;
    size_t size;
    size_t position;
};

void ReadData(png_structp png, png_bytep out, png_size_t count)
{
    auto* reader = static_cast<sReader*>(png_get_io_ptr(png));
    if (count > reader->size - reader->position)
        png_error(png, "read past the end of the data");
    std::memcpy(out, reader->data + reader->position, count);
    reader->position += count;
}

void ErrorHandler(png_structp png, png_const_charp message)
{
    DebugLog("Error! CImageSource PNG: %s", message != nullptr ? message : "");
    png_longjmp(png, 1);
}

void WarningHandler(png_structp, png_const_charp) {}

// One reader with our handlers, limits and memory source; null when libpng cannot make one.
png_structp NewReader(sReader& reader, png_infop& info)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, ErrorHandler, WarningHandler);
    if (png == nullptr)
        return nullptr;
    info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return nullptr;
    }
    // libpng refuses larger images and ancillary chunks itself, before it allocates them.
    png_set_user_limits(png, 1000000, 1000000);
    png_set_chunk_malloc_max(png, 64u << 20);
    png_set_read_fn(png, &reader, ReadData);
    return png;
}

// Whether an IEND chunk ends the data.
bool HasEnd(std::span<const uint8_t> data)
{
    return data.size() >= 12 && std::memcmp(&data[data.size() - 8], "IEND", 4) == 0;
}

}  // namespace

bool IsPng(std::span<const uint8_t> data)
{
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return data.size() >= 8 && std::memcmp(data.data(), kSignature, 8) == 0;
}

bool ReadPngHeader(std::span<const uint8_t> data, sHeader& header)
{
    sReader reader{data.data(), data.size(), 0};
    png_infop info = nullptr;
    png_structp png = NewReader(reader, info);
    if (png == nullptr)
        return false;
    // Read into plain locals first: header (a C++ object) is filled after the jump point
    // can no longer be reached.
    png_uint_32 width = 0, height = 0;
    png_bytep exif = nullptr;
    png_uint_32 exifLength = 0;
    png_bytep icc = nullptr;
    png_uint_32 iccLength = 0;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_read_info(png, info);
    width = png_get_image_width(png, info);
    height = png_get_image_height(png, info);
    png_get_eXIf_1(png, info, &exifLength, &exif);
    png_charp name = nullptr;
    int compression = 0;
    png_get_iCCP(png, info, &name, &compression, &icc, &iccLength);
    header.width = width;
    header.height = height;
    if (icc != nullptr && iccLength > 0)
        header.iccProfile.assign(icc, icc + iccLength);
    std::vector<uint8_t> exifBytes;
    if (exif != nullptr && exifLength > 0)
        exifBytes.assign(exif, exif + exifLength);
    png_destroy_read_struct(&png, &info, nullptr);
    if (!exifBytes.empty())
        ReadExifProperties(exifBytes, header.properties);
    header.complete = HasEnd(data);
    return true;
}

bool DecodePng(std::span<const uint8_t> data, sRGB8Image& image)
{
    image = sRGB8Image();
    sReader reader{data.data(), data.size(), 0};
    png_infop info = nullptr;
    png_structp png = NewReader(reader, info);
    if (png == nullptr)
        return false;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        image = sRGB8Image();
        return false;
    }
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    if (!SizeAccepted(width, height, "CImageSource PNG")) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    // Everything becomes 8-bit RGB: palettes expanded, grey to RGB, 16 bits cut to 8, and
    // alpha dropped (the image is shown as if on black, like the stored colour).
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_strip_alpha(png);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != size_t(width) * 3) {
        DebugLog("Error! CImageSource PNG: rows of %zu bytes for %u pixels", size_t(png_get_rowbytes(png, info)),
                 unsigned(width));
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    image = MakeRGB8Image(width, height);
    uint8_t* pixels = image.pixels.data();
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < height; ++y)
            png_read_row(png, pixels + uint64_t(y) * width * 3, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

}  // namespace imageio
