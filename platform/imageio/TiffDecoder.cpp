// TIFF reading over libtiff, from memory through TIFFClientOpenExt. Errors and warnings go to
// handlers of the open itself (never to stderr), and libtiff's own allocation limit stops it
// before it reserves more than an image of the largest size we take.

#include "ImageSourcePrivate.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "platform/imageio/ExifReader.h"
#include "platform/imageio/IptcReader.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <tiffio.h>

namespace imageio {

namespace {

constexpr uint32_t kDNGVersionTag = 50706;
constexpr uint32_t kPhotometricCFA = 32803;
constexpr uint32_t kPhotometricLinearRaw = 34892;

struct sMemory {
    const uint8_t* data;
    uint64_t size;
    uint64_t position;
};

tmsize_t ReadProc(thandle_t handle, void* buffer, tmsize_t size)
{
    auto* m = static_cast<sMemory*>(handle);
    if (size < 0 || m->position > m->size)
        return -1;
    const uint64_t n = std::min<uint64_t>(uint64_t(size), m->size - m->position);
    std::memcpy(buffer, m->data + m->position, size_t(n));
    m->position += n;
    return tmsize_t(n);
}

tmsize_t WriteProc(thandle_t, void*, tmsize_t) { return -1; }

toff_t SeekProc(thandle_t handle, toff_t offset, int whence)
{
    auto* m = static_cast<sMemory*>(handle);
    uint64_t base = whence == SEEK_CUR ? m->position : whence == SEEK_END ? m->size : 0;
    if (offset > UINT64_MAX - base)
        return toff_t(-1);
    m->position = base + offset;
    return m->position;
}

int CloseProc(thandle_t) { return 0; }
toff_t SizeProc(thandle_t handle) { return static_cast<sMemory*>(handle)->size; }
int MapProc(thandle_t, void**, toff_t*) { return 0; }
void UnmapProc(thandle_t, void*, toff_t) {}

int ErrorHandler(TIFF*, void*, const char* module, const char* format, va_list args)
{
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    DebugLog("Error! CImageSource TIFF %s: %s", module != nullptr ? module : "", text);
    return 1;
}

int WarningHandler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct sTiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using tTiffPtr = std::unique_ptr<TIFF, sTiffCloser>;

tTiffPtr Open(sMemory& memory)
{
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr)
        return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, ErrorHandler, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, WarningHandler, nullptr);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(kMaxImagePixels * 4 + 4096));
    // "m": no memory mapping (the procedures give none anyway).
    TIFF* tiff = TIFFClientOpenExt("image", "rm", &memory, ReadProc, WriteProc, SeekProc, CloseProc, SizeProc,
                                   MapProc, UnmapProc, options);
    TIFFOpenOptionsFree(options);
    return tTiffPtr(tiff);
}

bool HoldsRawData(const CImageFileDirectory& directory, uint32_t depth)
{
    if (depth > 4)
        return false;
    if (directory.FindTag(kDNGVersionTag) != nullptr)
        return true;
    const uint32_t photometric = directory.GetPhotometric();
    if (photometric == kPhotometricCFA || photometric == kPhotometricLinearRaw)
        return true;
    for (uint32_t i = 0; i < directory.GetSubIFDListSize(); ++i)
        if (const CImageFileDirectory* sub = directory.GetSubIFD(i); sub != nullptr && HoldsRawData(*sub, depth + 1))
            return true;
    return false;
}

// The values of a strip or tile table as 64-bit numbers; empty when there are more than
// kMaxTableEntries or they are not SHORT or LONG.
constexpr uint32_t kMaxTableEntries = 1u << 22;

std::vector<uint64_t> TableValues(const CImageFileDirectory& directory, uint32_t tag)
{
    const uint32_t n = directory.GetTagCount(tag);
    const uint16_t type = directory.GetTagType(tag);
    if (n == 0 || n > kMaxTableEntries || (type != 3 && type != 4))
        return {};
    std::vector<uint8_t> buffer(size_t(n) * 4 + 4, 0);
    uint32_t count = 0;
    uint16_t found = 0;
    const int64_t read = directory.GetTagValues(tag, count, found, buffer.size(), buffer.data(), false);
    std::vector<uint64_t> values;
    for (int64_t i = 0; i < read && i < int64_t(n); ++i) {
        if (type == 3) {
            uint16_t v;
            std::memcpy(&v, &buffer[2 * size_t(i)], 2);
            values.push_back(v);
        } else {
            uint32_t v;
            std::memcpy(&v, &buffer[4 * size_t(i)], 4);
            values.push_back(v);
        }
    }
    return values;
}

// Whether the first directory's strip or tile tables agree with each other, cover the image
// and point into the file. libtiff 4.5 is not safe otherwise: it writes past its own buffer
// when it evens out tables of different lengths, and when it grows its buffer for a strip
// that lies past the end of the data. Such files never reach it.
bool TablesAgree(std::span<const uint8_t> data)
{
    // Only read: the stream over the caller's bytes is never written.
    CStreamDirectMemory stream(const_cast<uint8_t*>(data.data()), data.size());
    CImageFileDirectory root(&stream, true, true);
    const uint32_t width = root.GetWidth(), height = root.GetHeight();
    // A directory whose size our reader cannot see (damaged entries, data outside the file)
    // is not handed to libtiff either.
    if (width == 0 || height == 0) {
        DebugLog("Error! CImageSource TIFF: the first directory gives no image size");
        return false;
    }
    uint32_t count = 0;
    uint16_t type = 0;
    uint32_t planar = 1;
    if (root.GetTagInfo(284, count, type, planar) < 0)
        planar = 1;
    const uint64_t planes = planar == 2 ? std::max<uint32_t>(root.GetSamplesPerPixel(), 1) : 1;
    const bool tiled = root.FindTag(324) != nullptr || root.FindTag(322) != nullptr;
    uint64_t expected = 0;
    uint32_t offsetsTag = 273, countsTag = 279;
    if (tiled) {
        const uint64_t tileWidth = root.GetTileWidth(), tileLength = root.GetTileLength();
        if (tileWidth == 0 || tileLength == 0)
            return false;
        expected = ((width + tileWidth - 1) / tileWidth) * ((height + tileLength - 1) / tileLength) * planes;
        offsetsTag = 324, countsTag = 325;
    } else {
        uint64_t rows = root.GetRowsPerStrip();
        if (rows == 0 || rows > height)
            rows = height;
        expected = ((height + rows - 1) / rows) * planes;
    }
    const uint32_t offsets = root.GetTagCount(offsetsTag), counts = root.GetTagCount(countsTag);
    // Byte counts missing altogether (some old writers left them out) are refused too:
    // libtiff's estimate of them is one of the paths that write past its buffer.
    if (offsets != counts || offsets < expected) {
        DebugLog("Error! CImageSource TIFF: %u offsets and %u byte counts for %llu %s", offsets, counts,
                 (unsigned long long)expected, tiled ? "tiles" : "strips");
        return false;
    }
    const std::vector<uint64_t> starts = TableValues(root, offsetsTag), lengths = TableValues(root, countsTag);
    if (starts.size() != offsets || lengths.size() != counts) {
        DebugLog("Error! CImageSource TIFF: %s tables of %u entries cannot be read", tiled ? "tile" : "strip", offsets);
        return false;
    }
    for (size_t i = 0; i < starts.size(); ++i)
        if (starts[i] > data.size() || lengths[i] > data.size() - starts[i]) {
            DebugLog("Error! CImageSource TIFF: %s %zu of %llu bytes at %llu passes the end of %zu bytes",
                     tiled ? "tile" : "strip", i, (unsigned long long)lengths[i], (unsigned long long)starts[i],
                     data.size());
            return false;
        }
    return true;
}

}  // namespace

bool IsTiff(std::span<const uint8_t> data)
{
    return data.size() >= 8 && ((data[0] == 'I' && data[1] == 'I' && data[2] == 42 && data[3] == 0) ||
                                (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && data[3] == 42));
}

bool IsTiffRaw(std::span<const uint8_t> data)
{
    // Only read: the stream over the caller's bytes is never written.
    CStreamDirectMemory stream(const_cast<uint8_t*>(data.data()), data.size());
    CImageFileDirectory root(&stream, true, true);
    int32_t chain = 0;
    for (const CImageFileDirectory* d = &root; d != nullptr && chain < 8; d = d->GetNext(), ++chain)
        if (HoldsRawData(*d, 0))
            return true;
    return false;
}

bool ReadTiffHeader(std::span<const uint8_t> data, sHeader& header)
{
    sMemory memory{data.data(), data.size(), 0};
    tTiffPtr tiff = Open(memory);
    if (tiff == nullptr)
        return false;
    uint32_t width = 0, height = 0;
    if (TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) != 1 ||
        TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height) != 1)
        return false;
    header.width = width;
    header.height = height;
    uint32_t iccLength = 0;
    void* icc = nullptr;
    if (TIFFGetField(tiff.get(), TIFFTAG_ICCPROFILE, &iccLength, &icc) == 1 && icc != nullptr && iccLength > 0)
        header.iccProfile.assign(static_cast<uint8_t*>(icc), static_cast<uint8_t*>(icc) + iccLength);
    ReadExifProperties(data, header.properties);
    CStreamDirectMemory stream(const_cast<uint8_t*>(data.data()), data.size());
    CImageFileDirectory root(&stream, true, true);
    ReadIPTCDirectory(root, header.properties);
    header.complete = true;
    return true;
}

bool DecodeTiff(std::span<const uint8_t> data, sRGB8Image& image)
{
    image = sRGB8Image();
    if (!TablesAgree(data))
        return false;
    sMemory memory{data.data(), data.size(), 0};
    tTiffPtr tiff = Open(memory);
    if (tiff == nullptr)
        return false;
    char message[1024] = "";
    if (!TIFFRGBAImageOK(tiff.get(), message)) {
        DebugLog("Error! CImageSource TIFF: %s", message);
        return false;
    }
    TIFFRGBAImage rgba {};
    if (!TIFFRGBAImageBegin(&rgba, tiff.get(), 0, message)) {
        DebugLog("Error! CImageSource TIFF: %s", message);
        return false;
    }
    // The stored orientation: the image's Orientation is a property for the caller to use.
    rgba.req_orientation = ORIENTATION_TOPLEFT;
    rgba.orientation = ORIENTATION_TOPLEFT;
    bool ok = SizeAccepted(rgba.width, rgba.height, "CImageSource TIFF");
    std::vector<uint32_t> raster;
    if (ok) {
        raster.assign(uint64_t(rgba.width) * rgba.height, 0);
        ok = TIFFRGBAImageGet(&rgba, raster.data(), rgba.width, rgba.height) == 1;
    }
    const uint32_t width = rgba.width, height = rgba.height;
    TIFFRGBAImageEnd(&rgba);
    if (!ok)
        return false;
    image = MakeRGB8Image(width, height);
    for (uint64_t i = 0; i < raster.size(); ++i) {
        image.pixels[3 * i] = uint8_t(TIFFGetR(raster[i]));
        image.pixels[3 * i + 1] = uint8_t(TIFFGetG(raster[i]));
        image.pixels[3 * i + 2] = uint8_t(TIFFGetB(raster[i]));
    }
    return true;
}

}  // namespace imageio
