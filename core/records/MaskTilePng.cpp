#include "core/records/MaskTilePng.h"

#include "core/foundation/DebugManager.h"

#include <csetjmp>
#include <cstring>
#include <new>
#include <png.h>

namespace MaskTilePng {

namespace {

// The version text the tile writer asks libpng for; any 1.6 library accepts it.
constexpr char kWriterVersion[] = "1.6.19";

struct sWriteTarget {
    std::vector<uint8_t>* out;
};

// libpng calls this on an error of the write structure. Returning would let libpng end the
// process, so it long-jumps back to the setjmp of Encode instead.
[[noreturn]] void OnError(png_structp png, png_const_charp message)
{
    DebugLog("Error! MaskTilePng::Encode() libpng: %s", message != nullptr ? message : "");
    png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

void OnWrite(png_structp png, png_bytep data, png_size_t length)
{
    auto* target = static_cast<sWriteTarget*>(png_get_io_ptr(png));
    bool stored = true;
    try {
        target->out->insert(target->out->end(), data, data + length);
    } catch (const std::bad_alloc&) {
        stored = false;
    }
    // Outside the handler: png_error long-jumps, which must not leave a catch block.
    if (!stored)
        png_error(png, "out of memory for the PNG bytes");
}

// Runs the libpng calls of one encoding. Kept apart from the C++ objects of Encode: only
// plain data lives between setjmp and a possible longjmp, so no destructor is skipped.
bool WriteRows(png_structp png, png_infop info, png_bytepp rows, uint32_t width, uint32_t height,
               sWriteTarget* target)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_IHDR(png, info, width, height, 16, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Every row filtered with Sub: painted masks are smooth along their rows, and trying all
    // five filters on every row (libpng's adaptive choice) about doubles the encoding time
    // for no smaller output.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_rows(png, info, rows);
    png_set_write_fn(png, target, OnWrite, nullptr);
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    return true;
}

}  // namespace

bool Encode(std::span<const uint16_t> pixels, uint32_t width, uint32_t height, std::vector<uint8_t>& png)
{
    png.clear();
    if (uint64_t(width) * height != pixels.size()) {
        DebugLog("Error! MaskTilePng::Encode() %zu values for %u x %u pixels", pixels.size(), width, height);
        return false;
    }
    // Rows of big-endian samples, as PNG stores 16-bit values.
    std::vector<uint8_t> bytes(pixels.size() * 2);
    for (size_t i = 0; i < pixels.size(); ++i) {
        bytes[2 * i] = uint8_t(pixels[i] >> 8);
        bytes[2 * i + 1] = uint8_t(pixels[i]);
    }
    std::vector<png_bytep> rows(height);
    for (uint32_t y = 0; y < height; ++y)
        rows[y] = bytes.data() + size_t(y) * width * 2;

    png_structp writer = png_create_write_struct(kWriterVersion, nullptr, OnError, OnWarning);
    if (writer == nullptr) {
        DebugLog("Error! MaskTilePng::Encode() libpng refused to create its writer");
        return false;
    }
    png_infop info = png_create_info_struct(writer);
    sWriteTarget target{&png};
    bool written = info != nullptr && WriteRows(writer, info, rows.data(), width, height, &target);
    png_destroy_write_struct(&writer, info != nullptr ? &info : nullptr);
    if (!written)
        png.clear();  // never half an image
    return written;
}

bool Decode(std::span<const uint8_t> bytes, uint32_t width, uint32_t height, std::vector<uint16_t>& pixels)
{
    pixels.clear();
    if (bytes.empty())
        return false;
    // The simplified interface keeps libpng's errors inside its calls: each returns 0 and
    // leaves a message in the image.
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
        DebugTrace("MaskTilePng::Decode() not a PNG: %s", image.message);
        png_image_free(&image);
        return false;
    }
    if (image.format != PNG_FORMAT_LINEAR_Y || image.width != width || image.height != height) {
        DebugTrace("MaskTilePng::Decode() %u x %u format 0x%x is not a %u x %u 16-bit grey tile", image.width,
                   image.height, image.format, width, height);
        png_image_free(&image);
        return false;
    }
    std::vector<uint16_t> out(size_t(width) * height);
    if (png_image_finish_read(&image, nullptr, out.data(), 0, nullptr) == 0) {
        DebugTrace("MaskTilePng::Decode() damaged PNG: %s", image.message);
        png_image_free(&image);
        return false;
    }
    png_image_free(&image);
    pixels = std::move(out);
    return true;
}

}  // namespace MaskTilePng
