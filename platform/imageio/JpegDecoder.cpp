// JPEG reading over libjpeg-turbo. libjpeg reports fatal errors by calling error_exit, which
// by default ends the process; here it jumps back to the call with longjmp instead, and
// warnings go nowhere. Only plain data (no C++ object with a destructor) lives between the
// setjmp and the jump, so that nothing is skipped when it happens.

#include "ImageSourcePrivate.h"
#include "core/foundation/DebugManager.h"
#include "platform/imageio/ExifReader.h"
#include "platform/imageio/IptcReader.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jpeglib.h>

namespace imageio {

namespace {

// A progressive file may hold any number of scans; a decoder that follows thousands of them
// spends minutes on a few kilobytes. Real files have a dozen or so.
constexpr int kMaxScans = 500;

struct sErrorManager {
    jpeg_error_mgr base;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

struct sProgress {
    jpeg_progress_mgr base;
    j_decompress_ptr cinfo;
};

void ErrorExit(j_common_ptr cinfo)
{
    auto* manager = reinterpret_cast<sErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, manager->message);
    longjmp(manager->jump, 1);
}

void OutputMessage(j_common_ptr) {}

void ProgressMonitor(j_common_ptr cinfo)
{
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->is_decompressor && d->progressive_mode && d->input_scan_number > kMaxScans) {
        auto* manager = reinterpret_cast<sErrorManager*>(cinfo->err);
        std::snprintf(manager->message, sizeof manager->message, "more than %d scans", kMaxScans);
        longjmp(manager->jump, 1);
    }
}

// Sets up the decompressor with our error and progress handlers; the caller does setjmp.
void Prepare(jpeg_decompress_struct& cinfo, sErrorManager& errors, sProgress& progress)
{
    cinfo.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = ErrorExit;
    errors.base.output_message = OutputMessage;
    errors.message[0] = '\0';
    jpeg_create_decompress(&cinfo);
    progress.base.progress_monitor = ProgressMonitor;
    progress.cinfo = &cinfo;
    cinfo.progress = &progress.base;
}

// Whether an end-of-image marker follows the last scan: some writers pad files behind it,
// so the end of the data is searched, not its last two bytes.
bool HasEndMarker(std::span<const uint8_t> data)
{
    const size_t from = data.size() > 65536 ? data.size() - 65536 : 0;
    for (size_t i = data.size(); i >= from + 2; --i)
        if (data[i - 2] == 0xFF && data[i - 1] == 0xD9)
            return true;
    return false;
}

}  // namespace

bool IsJpeg(std::span<const uint8_t> data)
{
    return data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

bool ReadJpegHeader(std::span<const uint8_t> data, sHeader& header)
{
    jpeg_decompress_struct cinfo {};
    sErrorManager errors {};
    sProgress progress {};
    Prepare(cinfo, errors, progress);
    if (setjmp(errors.jump)) {
        DebugLog("Error! CImageSource JPEG header: %s", errors.message);
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_mem_src(&cinfo, data.data(), (unsigned long)data.size());
    jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_save_markers(&cinfo, JPEG_APP0 + 13, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);
    header.width = cinfo.image_width;
    header.height = cinfo.image_height;
    JOCTET* icc = nullptr;
    unsigned int iccLength = 0;
    if (jpeg_read_icc_profile(&cinfo, &icc, &iccLength) && icc != nullptr) {
        header.iccProfile.assign(icc, icc + iccLength);
        std::free(icc);
    }
    // Copied out before the decompressor (which owns the markers) goes.
    std::vector<uint8_t> exif, iptc;
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
        if (exif.empty() && m->marker == JPEG_APP0 + 1 && m->data_length > 6 &&
            std::memcmp(m->data, "Exif\0\0", 6) == 0)
            exif.assign(m->data, m->data + m->data_length);
        if (iptc.empty() && m->marker == JPEG_APP0 + 13) {
            std::span<const uint8_t> block = PhotoshopIPTCBlock(std::span<const uint8_t>(m->data, m->data_length));
            iptc.assign(block.begin(), block.end());
        }
    }
    jpeg_destroy_decompress(&cinfo);
    if (!exif.empty())
        ReadExifProperties(exif, header.properties);
    if (!iptc.empty())
        ReadIPTCBlock(iptc, header.properties);
    header.complete = HasEndMarker(data);
    return true;
}

bool DecodeJpeg(std::span<const uint8_t> data, uint32_t scaleDenominator, sRGB8Image& image)
{
    image = sRGB8Image();
    jpeg_decompress_struct cinfo {};
    sErrorManager errors {};
    sProgress progress {};
    // Pointers only between setjmp and longjmp: the image buffer is made after the header
    // and the row is written through a plain pointer into it.
    uint8_t* volatile cmykRow = nullptr;
    Prepare(cinfo, errors, progress);
    if (setjmp(errors.jump)) {
        DebugLog("Error! CImageSource JPEG decode: %s", errors.message);
        jpeg_destroy_decompress(&cinfo);
        std::free(cmykRow);
        image = sRGB8Image();
        return false;
    }
    jpeg_mem_src(&cinfo, data.data(), (unsigned long)data.size());
    jpeg_read_header(&cinfo, TRUE);
    if (!SizeAccepted(cinfo.image_width, cinfo.image_height, "CImageSource JPEG")) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    cinfo.scale_num = 1;
    cinfo.scale_denom = scaleDenominator;
    jpeg_start_decompress(&cinfo);
    image = MakeRGB8Image(cinfo.output_width, cinfo.output_height);
    if (image.IsEmpty()) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    if (cmyk)
        cmykRow = static_cast<uint8_t*>(std::malloc(size_t(cinfo.output_width) * 4));
    uint8_t* pixels = image.pixels.data();
    // Adobe's CMYK JPEGs store the inks inverted.
    const bool inverted = cinfo.saw_Adobe_marker;
    while (cinfo.output_scanline < cinfo.output_height) {
        uint8_t* row = pixels + uint64_t(cinfo.output_scanline) * cinfo.output_width * 3;
        JSAMPROW rows[1] = {cmyk ? cmykRow : row};
        if (jpeg_read_scanlines(&cinfo, rows, 1) != 1)
            break;
        if (cmyk) {
            for (uint32_t x = 0; x < cinfo.output_width; ++x) {
                const uint8_t* p = cmykRow + 4 * x;
                const unsigned k = inverted ? p[3] : 255u - p[3];
                for (int c = 0; c < 3; ++c) {
                    const unsigned ink = inverted ? p[c] : 255u - p[c];
                    row[3 * x + c] = uint8_t(ink * k / 255u);
                }
            }
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::free(cmykRow);
    return true;
}

std::vector<uint8_t> ExifThumbnailBytes(std::span<const uint8_t> data)
{
    // Walks the markers up to the first scan for the Exif APP1 segment.
    size_t pos = 2;
    while (pos + 4 <= data.size() && data[pos] == 0xFF) {
        const uint8_t marker = data[pos + 1];
        if (marker == 0xDA || marker == 0xD9)
            break;
        const size_t length = (size_t(data[pos + 2]) << 8) | data[pos + 3];
        if (length < 2 || length > data.size() - pos - 2)
            break;
        if (marker == 0xE1 && length > 8 && std::memcmp(&data[pos + 4], "Exif\0\0", 6) == 0) {
            std::span<const uint8_t> tiff = data.subspan(pos + 10, length - 8);
            return ExifThumbnailJpeg(tiff);
        }
        pos += 2 + length;
    }
    return {};
}

}  // namespace imageio
