// The camera's preview as the JPEG bytes the host expects.
#include "platform/gphoto/SystemCameras.h"

#include "core/foundation/DebugManager.h"

#include <tiffio.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstring>

namespace {

constexpr int kQuality = 85;
// Previews are small; anything claiming more is refused before any allocation.
constexpr uint64_t kMaxPreviewPixels = 16ull * 1024 * 1024;

struct sPnm {
    int width = 0;
    int height = 0;
    int channels = 0;
    const uint8_t* pixels = nullptr;
};

// Reads one decimal header field of a PNM file, skipping white space and # comments.
bool PnmField(const std::vector<uint8_t>& b, size_t& at, uint64_t& value)
{
    while (at < b.size() && (std::isspace(b[at]) || b[at] == '#')) {
        if (b[at] == '#')
            while (at < b.size() && b[at] != '\n')
                ++at;
        else
            ++at;
    }
    size_t start = at;
    value = 0;
    while (at < b.size() && std::isdigit(b[at]) && at - start < 9)
        value = value * 10 + (b[at++] - '0');
    return at > start && at < b.size() && std::isspace(b[at]);
}

// Binary 8-bit PGM (P5) or PPM (P6); false for anything else or a short file.
bool ParsePnm(const std::vector<uint8_t>& b, sPnm& pnm)
{
    if (b.size() < 3 || b[0] != 'P' || (b[1] != '5' && b[1] != '6'))
        return false;
    size_t at = 2;
    uint64_t width = 0, height = 0, maxValue = 0;
    if (!PnmField(b, at, width) || !PnmField(b, at, height) || !PnmField(b, at, maxValue))
        return false;
    ++at;  // the one white-space byte before the samples
    pnm.channels = b[1] == '6' ? 3 : 1;
    if (width == 0 || height == 0 || maxValue != 255 || width * height > kMaxPreviewPixels)
        return false;
    uint64_t needed = width * height * static_cast<uint64_t>(pnm.channels);
    if (at > b.size() || needed > b.size() - at)
        return false;
    pnm.width = static_cast<int>(width);
    pnm.height = static_cast<int>(height);
    pnm.pixels = b.data() + at;
    return true;
}

// A TIFF held in memory, read through libtiff's client interface.
struct sMemoryTiff {
    const std::vector<uint8_t>* bytes = nullptr;
    toff_t at = 0;
};

tsize_t MemoryRead(thandle_t handle, tdata_t buffer, tsize_t size)
{
    auto* m = static_cast<sMemoryTiff*>(handle);
    if (size <= 0 || m->at >= m->bytes->size())
        return 0;
    size_t n = std::min(static_cast<size_t>(size), static_cast<size_t>(m->bytes->size() - m->at));
    std::memcpy(buffer, m->bytes->data() + m->at, n);
    m->at += n;
    return static_cast<tsize_t>(n);
}

tsize_t MemoryWrite(thandle_t, tdata_t, tsize_t)
{
    return 0;
}

toff_t MemorySeek(thandle_t handle, toff_t offset, int whence)
{
    auto* m = static_cast<sMemoryTiff*>(handle);
    toff_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->bytes->size() : 0;
    // libtiff passes negative offsets as their unsigned wrap; the sum wraps back.
    toff_t target = base + offset;
    if (target > m->bytes->size())
        return static_cast<toff_t>(-1);
    m->at = target;
    return m->at;
}

int MemoryClose(thandle_t)
{
    return 0;
}

toff_t MemorySize(thandle_t handle)
{
    return static_cast<sMemoryTiff*>(handle)->bytes->size();
}

int MemoryMap(thandle_t, tdata_t*, toff_t*)
{
    return 0;
}

void MemoryUnmap(thandle_t, tdata_t, toff_t) {}

// libtiff reports through handlers that print to stderr; a camera's preview is untrusted,
// so what it says goes to our log instead, once per message.
void TiffMessage(const char* module, const char* format, va_list args)
{
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    DebugLog("SystemCameraThumbnailAsJpeg() libtiff %s: %s", module != nullptr ? module : "", text);
}

bool IsTiff(const std::vector<uint8_t>& b)
{
    return b.size() >= 8 && ((b[0] == 'I' && b[1] == 'I' && b[2] == 42 && b[3] == 0) ||
                             (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 42));
}

// Runs body on the first directory of a TIFF preview; false when libtiff cannot open it.
template <typename Body>
bool WithTiff(const std::vector<uint8_t>& bytes, Body body)
{
    TIFFErrorHandler oldError = TIFFSetErrorHandler(TiffMessage);
    TIFFErrorHandler oldWarning = TIFFSetWarningHandler(nullptr);
    sMemoryTiff memory{&bytes, 0};
    TIFF* tiff = TIFFClientOpen("preview", "rm", &memory, MemoryRead, MemoryWrite, MemorySeek, MemoryClose,
                                MemorySize, MemoryMap, MemoryUnmap);
    bool ok = tiff != nullptr;
    if (ok) {
        ok = body(tiff);
        TIFFClose(tiff);
    }
    TIFFSetErrorHandler(oldError);
    TIFFSetWarningHandler(oldWarning);
    return ok;
}

// The TIFF's pixels as 8-bit RGB rows in the order they are stored: the orientation is
// sent apart, as for a JPEG preview.
bool ReadTiffRgb(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& rgb, int& width, int& height)
{
    return WithTiff(bytes, [&](TIFF* tiff) {
        char message[1024] = {};
        TIFFRGBAImage image{};
        if (!TIFFRGBAImageOK(tiff, message) || !TIFFRGBAImageBegin(&image, tiff, 0, message)) {
            DebugLog("Error! SystemCameraThumbnailAsJpeg() TIFF preview not readable: %s", message);
            return false;
        }
        uint64_t pixels = static_cast<uint64_t>(image.width) * image.height;
        bool ok = image.width > 0 && image.height > 0 && pixels <= kMaxPreviewPixels;
        if (ok) {
            image.req_orientation = image.orientation;  // rows as stored, no flips
            std::vector<uint32_t> raster(pixels);
            ok = TIFFRGBAImageGet(&image, raster.data(), image.width, image.height) != 0;
            if (ok) {
                rgb.resize(pixels * 3);
                for (uint64_t i = 0; i < pixels; ++i) {
                    rgb[i * 3] = static_cast<uint8_t>(TIFFGetR(raster[i]));
                    rgb[i * 3 + 1] = static_cast<uint8_t>(TIFFGetG(raster[i]));
                    rgb[i * 3 + 2] = static_cast<uint8_t>(TIFFGetB(raster[i]));
                }
                width = static_cast<int>(image.width);
                height = static_cast<int>(image.height);
            }
        } else {
            DebugLog("Error! SystemCameraThumbnailAsJpeg() TIFF preview of %ux%u refused", image.width, image.height);
        }
        TIFFRGBAImageEnd(&image);
        return ok;
    });
}

std::vector<uint8_t> EncodeJpeg(const uint8_t* pixels, int width, int height, int channels)
{
    tjhandle encoder = tjInitCompress();
    if (encoder == nullptr)
        return {};
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    int result = tjCompress2(encoder, pixels, width, 0, height, channels == 3 ? TJPF_RGB : TJPF_GRAY, &jpeg, &size,
                             channels == 3 ? TJSAMP_444 : TJSAMP_GRAY, kQuality, 0);
    std::vector<uint8_t> out;
    if (result == 0 && jpeg != nullptr)
        out.assign(jpeg, jpeg + size);
    else
        DebugLog("Error! SystemCameraThumbnailAsJpeg() encoding %dx%d failed: %s", width, height,
                 tjGetErrorStr2(encoder));
    tjFree(jpeg);
    tjDestroy(encoder);
    return out;
}

// The orientation entry (tag 274, one SHORT) of the first directory of a TIFF structure
// that starts at tiff and holds size bytes; 0 when there is none.
int TiffStructureOrientation(const uint8_t* tiff, size_t size)
{
    if (size < 8)
        return 0;
    bool little = tiff[0] == 'I' && tiff[1] == 'I';
    if (!little && !(tiff[0] == 'M' && tiff[1] == 'M'))
        return 0;
    auto u16 = [&](size_t at) {
        return little ? static_cast<unsigned>(tiff[at] | tiff[at + 1] << 8)
                      : static_cast<unsigned>(tiff[at] << 8 | tiff[at + 1]);
    };
    auto u32 = [&](size_t at) {
        return little ? (uint32_t(tiff[at]) | uint32_t(tiff[at + 1]) << 8 | uint32_t(tiff[at + 2]) << 16 |
                         uint32_t(tiff[at + 3]) << 24)
                      : (uint32_t(tiff[at]) << 24 | uint32_t(tiff[at + 1]) << 16 | uint32_t(tiff[at + 2]) << 8 |
                         uint32_t(tiff[at + 3]));
    };
    if (u16(2) != 42)
        return 0;
    uint64_t ifd = u32(4);
    if (ifd > size || size - ifd < 2)
        return 0;
    unsigned count = u16(ifd);
    for (unsigned i = 0; i < count; ++i) {
        uint64_t entry = ifd + 2 + 12ull * i;
        if (entry + 12 > size)
            return 0;
        if (u16(entry) == 274 && u16(entry + 2) == 3 && u32(entry + 4) >= 1)
            return static_cast<int>(u16(entry + 8));
    }
    return 0;
}

// The orientation in a JPEG's Exif block (the APP1 segment that starts "Exif\0\0").
int JpegOrientation(const std::vector<uint8_t>& b)
{
    size_t at = 2;
    while (at + 4 <= b.size() && b[at] == 0xFF) {
        uint8_t marker = b[at + 1];
        if (marker == 0xD9 || marker == 0xDA)  // end of image, start of scan: no more headers
            return 0;
        size_t length = static_cast<size_t>(b[at + 2]) << 8 | b[at + 3];
        if (length < 2 || length > b.size() - at - 2)
            return 0;
        const uint8_t* body = b.data() + at + 4;
        size_t bodySize = length - 2;
        if (marker == 0xE1 && bodySize >= 6 && std::memcmp(body, "Exif\0\0", 6) == 0)
            return TiffStructureOrientation(body + 6, bodySize - 6);
        at += 2 + length;
    }
    return 0;
}

}  // namespace

int SystemCameraPreviewOrientation(const std::vector<uint8_t>& preview)
{
    int orientation = 0;
    if (preview.size() >= 2 && preview[0] == 0xFF && preview[1] == 0xD8)
        orientation = JpegOrientation(preview);
    else if (IsTiff(preview))
        orientation = TiffStructureOrientation(preview.data(), preview.size());
    return orientation >= 1 && orientation <= 8 ? orientation : 1;
}

std::vector<uint8_t> SystemCameraThumbnailAsJpeg(const std::vector<uint8_t>& thumbnail)
{
    if (thumbnail.empty())
        return {};
    tjhandle decoder = tjInitDecompress();
    if (decoder == nullptr)
        return {};
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    bool isJpeg = thumbnail.size() <= 0xFFFFFFFFu &&
                  tjDecompressHeader3(decoder, thumbnail.data(), static_cast<unsigned long>(thumbnail.size()), &width,
                                      &height, &subsampling, &colourspace) == 0 &&
                  width > 0 && height > 0;
    tjDestroy(decoder);
    if (isJpeg)
        return thumbnail;

    if (IsTiff(thumbnail)) {
        std::vector<uint8_t> rgb;
        int tiffWidth = 0, tiffHeight = 0;
        if (!ReadTiffRgb(thumbnail, rgb, tiffWidth, tiffHeight))
            return {};
        return EncodeJpeg(rgb.data(), tiffWidth, tiffHeight, 3);
    }
    sPnm pnm;
    if (!ParsePnm(thumbnail, pnm)) {
        DebugLog("Error! SystemCameraThumbnailAsJpeg() a preview of %zu bytes is neither JPEG, TIFF nor 8-bit PNM",
                 thumbnail.size());
        return {};
    }
    return EncodeJpeg(pnm.pixels, pnm.width, pnm.height, pnm.channels);
}
