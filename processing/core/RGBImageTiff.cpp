// The TIFF debug writers of CRGBImage. They write through the image file directory, which
// sits above the image types, so they live with the processing core that links both.

#include "core/foundation/DebugManager.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamFactory.h"
#include "core/image/RGBImage.h"
#include "core/rawfile/ImageFileDirectory.h"

#include <algorithm>
#include <unistd.h>
#include <vector>

namespace {

// The TIFF tags that say where the pixels lie, first for strips and then for tiles. The tiled
// writer reads the strip tags back and puts the tile tags in their place.
constexpr uint32_t kStripOffsetsTag = 273;
constexpr uint32_t kRowsPerStripTag = 278;
constexpr uint32_t kStripByteCountsTag = 279;
constexpr uint32_t kTileWidthTag = 322;
constexpr uint32_t kTileLengthTag = 323;
constexpr uint32_t kTileOffsetsTag = 324;
constexpr uint32_t kTileByteCountsTag = 325;
// The TIFF field type for an unsigned 32-bit value.
constexpr uint16_t kLong = 4;

// A fresh file: a longer file left at the path would otherwise keep its tail.
std::unique_ptr<CStream> OpenTiffStream(const char* path)
{
    // Null is the only failure signal; both writers answer it by returning false.
    if (path == nullptr || *path == '\0' || gStreamFactory == nullptr)
        return nullptr;
    // The result is ignored because a path with no file yet is the normal case.
    unlink(path);
    CFileSpec spec(path, CFileSpec::kReadWrite);
    std::unique_ptr<CStream> stream = gStreamFactory->NewFileStream(spec);
    if (stream != nullptr)
        stream->SetSwap(false);
    return stream;
}

// 16-bit RGB, 72 dpi, no unit, strips.
std::unique_ptr<CImageFileDirectory> NewRgbDirectory(CStream* stream, int32_t width, int32_t height)
{
    // The directory takes height before width. It is handed the bare stream pointer, so callers
    // declare the stream first, which makes it outlive the directory.
    return std::make_unique<CImageFileDirectory>(stream, height, width, kPixelRGB16, 72, 1, 0, 0, 0);
}

// Writes the samples in the directory's byte order. The caller's buffer is never changed:
// when the order differs from the host's, a chunk at a time is copied and swapped.
bool WriteSamples(CImageFileDirectory& directory, CStream& stream, const uint16_t* samples, uint64_t count)
{
    // With no swapping needed the samples go out in a single write. WriteBytes reports success as
    // 0.
    if (!directory.IsSwapped())
        return stream.WriteBytes(samples, size_t(count * 2)) == 0;
    constexpr uint64_t kChunk = 1 << 16;
    // Bounds the extra memory to 65536 samples, and to less for a small image. A count of 150000
    // goes out as 65536, 65536 and 18928 samples.
    std::vector<uint16_t> chunk(size_t(std::min(count, kChunk)));
    for (uint64_t done = 0; done < count;) {
        uint64_t n = std::min(count - done, kChunk);
        std::copy(samples + done, samples + done + n, chunk.begin());
        // The length is in bytes, hence n * 2 for n samples.
        CImageFileDirectory::SwapShorts(chunk.data(), n * 2);
        if (stream.WriteBytes(chunk.data(), size_t(n * 2)) != 0)
            return false;
        done += n;
    }
    return true;
}

// Stops at the first tag that cannot be read, so after false some of the outputs may be set and
// others not. The caller uses the offset as the position of the pixels themselves, which relies on
// the image being stored as one strip.
bool GetStripTagValues(CImageFileDirectory& directory, uint32_t& offset, uint32_t& rows, uint32_t& bytes)
{
    struct sEntry {
        uint32_t id;
        const char* name;
        uint32_t* value;
    };
    const sEntry entries[] = {{kStripOffsetsTag, "kStripOffsets", &offset},
                              {kRowsPerStripTag, "kRowsPerStrip", &rows},
                              {kStripByteCountsTag, "kStripByteCounts", &bytes}};
    for (const sEntry& entry : entries) {
        uint32_t count = 0;
        uint16_t type = 0;
        int32_t error = directory.GetTagInfo(entry.id, count, type, *entry.value);
        if (error != 0) {
            DebugLog("GetSimpleTag(%s): error %d ", entry.name, error);
            return false;
        }
        DebugLog("%s(count=%d, type=%d) = %d", entry.name, int32_t(count), int32_t(type), int32_t(*entry.value));
    }
    return true;
}

}  // namespace

// Lays out a directory, asks it for strip 0 sized for the whole image, and writes the samples
// there in one go.
bool CRGBImage::WriteTiff(int32_t width, int32_t height, const uint16_t* buffer, const char* path, bool swapBack)
{
    // The samples are swapped in a copy, so the caller's buffer is as it was whatever the flag.
    (void)swapBack;
    if (width <= 0 || height <= 0 || buffer == nullptr)
        return false;
    std::unique_ptr<CStream> stream = OpenTiffStream(path);
    if (stream == nullptr)
        return false;
    std::unique_ptr<CImageFileDirectory> directory = NewRgbDirectory(stream.get(), width, height);
    if (!directory->IsValid()) {
        DebugLog("Error! CRGBImage::WriteTiff() cannot lay out %s", path);
        return false;
    }
    // Widened before multiplying: 20000 x 20000 pixels are 1.2 billion samples and 2.4 billion
    // bytes, more than a signed 32-bit value holds.
    uint64_t samples = uint64_t(width) * uint64_t(height) * 3;
    CStream* strip = directory->GetStripWriteStream(samples * 2, 0);
    bool ok = strip != nullptr && WriteSamples(*directory, *strip, buffer, samples);
    if (!ok)
        DebugLog("Error! CRGBImage::WriteTiff() cannot write the samples of %s", path);
    stream->Flush();
    return ok;
}

// First writes the rearranged image as an ordinary single strip, then rewrites the directory so
// that the same bytes are described as tiles. This works because the samples of one tile lie
// together in the rearranged image, one tile after the other.
bool CRGBImage::TiledTiffDump(int32_t width, int32_t height, int32_t tileWidth, int32_t tileLength,
                              const uint16_t* buffer, const char* path)
{
    if (width <= 0 || height <= 0 || buffer == nullptr)
        return false;
    // Wraps the caller's pixels instead of copying them; the cast is there because the image type
    // takes a non-const buffer.
    CRGBImage source(width, height, 1, kWrap, const_cast<uint16_t*>(buffer));
    int32_t tileCount = 0;
    std::unique_ptr<CRGBImage> tiled = source.Tile(tileWidth, tileLength, tileCount);
    if (tiled == nullptr || tileCount <= 0)
        return false;
    std::unique_ptr<CStream> stream = OpenTiffStream(path);
    if (stream == nullptr)
        return false;
    // Uses the size of the rearranged image, not the arguments, because its samples are the ones
    // written and the strip size is computed from it.
    std::unique_ptr<CImageFileDirectory> directory = NewRgbDirectory(stream.get(), tiled->fWidth, tiled->fHeight);
    if (!directory->IsValid()) {
        DebugLog("Error! CRGBImage::TiledTiffDump() cannot lay out %s", path);
        return false;
    }
    uint64_t samples = uint64_t(tiled->fWidth) * uint64_t(tiled->fHeight) * 3;
    CStream* strip = directory->GetStripWriteStream(samples * 2, 0);
    if (strip == nullptr ||
        !WriteSamples(*directory, *strip, tiled->fBuffer.pUS, samples)) {
        DebugLog("TiledTiffDump(): WriteBytes() failed");
        return false;
    }
    // Must be read before the strips are cleared below, since the offset is the base of every tile
    // offset.
    uint32_t stripOffset = 0, rowsPerStrip = 0, stripBytes = 0;
    if (!GetStripTagValues(*directory, stripOffset, rowsPerStrip, stripBytes)) {
        // Without the strip's place the tile offsets cannot be given.
        DebugLog("TiledTiffDump(): GetStripTagValues() failed");
        return false;
    }
    // TIFF describes pixels either by strips or by tiles, so the strip tags go before the tile
    // tags are set. The pixel data already written is not touched.
    directory->ClearStrips();
    directory->RemoveTag(kRowsPerStripTag);
    if (directory->SetInlineTag(kTileWidthTag, 1, kLong, uint32_t(tileWidth)) != 0 ||
        directory->SetInlineTag(kTileLengthTag, 1, kLong, uint32_t(tileLength)) != 0) {
        DebugLog("TiledTiffDump(): SetSimpleTag() failed");
        return false;
    }
    // Each tile has the same size: 256 x 256 takes 393216 bytes. With the strip at offset 8 the
    // tiles then start at 8, 393224 and 786440.
    uint32_t tileBytes = uint32_t(tileWidth) * uint32_t(tileLength) * 3 * 2;
    std::vector<uint32_t> offsets(static_cast<size_t>(tileCount));
    std::vector<uint32_t> counts(static_cast<size_t>(tileCount), tileBytes);
    for (int32_t i = 0; i < tileCount; ++i)
        offsets[size_t(i)] = stripOffset + uint32_t(i) * tileBytes;
    if (directory->SetTag(kTileOffsetsTag, uint32_t(tileCount), kLong, offsets.data(), false) != 0 ||
        directory->SetTag(kTileByteCountsTag, uint32_t(tileCount), kLong, counts.data(), false) != 0) {
        DebugLog("TiledTiffDump(): SetTag() failed");
        return false;
    }
    // The tags as they stand: the image layout would put the strips back.
    bool ok = directory->Flush(true);
    if (!ok)
        DebugLog("Error! CRGBImage::TiledTiffDump() cannot write the directory of %s", path);
    stream->Flush();
    return ok;
}
