#pragma once
// Synthetic captures for the raw writer tests: a Bayer image, a capture header built the way
// the capture code builds one (previews, raw sub-IFD, Exif, maker note, GPS), the writes of
// the capture path, file streams and the reader's view of a written file.

#include "core/foundation/FileReference.h"
#include "core/foundation/StreamUnixFileBased.h"
#include "core/rawfile/RawLastBlock.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/TiffTagsPrivate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace CaptureTest {

/// A 12-bit Bayer mosaic with a gradient, a little noise and a pattern per CFA colour.
inline std::vector<uint16_t> BayerImage(int width, int height, uint32_t seed)
{
    std::vector<uint16_t> image(size_t(width) * height);
    uint32_t state = seed * 2654435761u + 1;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            state = state * 1664525u + 1013904223u;
            int colour = (y & 1) * 2 + (x & 1);
            int v = 300 + colour * 500 + (x * 7 + y * 3) % 1800 + int(state >> 28);
            image[size_t(y) * width + x] = uint16_t(v & 0x0FFF);
        }
    return image;
}

inline std::vector<uint8_t> Rgb8(int width, int height)
{
    std::vector<uint8_t> rgb(size_t(width) * height * 3);
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = uint8_t(i * 13 + i / 7);
    return rgb;
}

inline std::vector<uint16_t> Rgb16(int width, int height, uint16_t base)
{
    std::vector<uint16_t> rgb(size_t(width) * height * 3);
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = uint16_t(base + i * 29 % 4000);
    return rgb;
}

struct sCapture {
    int width = 64;
    int height = 48;
    bool compress = false;
    /// With compress: RowsPerStrip below the height asks for several strips.
    int rowsPerStrip = 0;
    bool mainPreview = true;
    bool previewIfd = true;
    bool gps = true;
    uint32_t seed = 1;
};

constexpr const char* kImageId = "00112233445566778899AABBCCDDEEFF";

/// A capture header as the capture code fills it before the file is written.
inline std::unique_ptr<CRawTiffHeader> MakeCapture(const sCapture& c, const std::vector<uint16_t>& raw)
{
    using namespace TiffTags;
    auto h = std::make_unique<CRawTiffHeader>();
    h->CreateIfd(kMainIfd);
    h->SetStringTag(kMainIfd, kMake, "Varnelholm");
    h->SetStringTag(kMainIfd, kModel, "VN5 test back");
    h->SetStringTag(kMainIfd, 305, "Lumigrade test");
    if (c.mainPreview) {
        std::vector<uint8_t> preview = Rgb8(16, 12);
        h->SetImage(kMainIfd, preview.data(), 8, 3, CXPoint(16, 12), 1, true, 1);
    }
    h->SetImage(kRawIfd, raw.data(), 16, 1, CXPoint(c.width, c.height), 0, false, 1);
    int32_t pattern[2] = {2, 2};
    h->SetMultiIntegerTag(kRawIfd, 33421, pattern, 2, kTypeShort);  // CFARepeatPatternDim
    h->SetTagBytes(kRawIfd, 33422, "\0\1\1\2", 4, false, kTypeByte);  // CFAPattern: RGGB
    if (c.compress) {
        h->SetIntegerTag(kRawIfd, kCompression, 7, kTypeShort);
        if (c.rowsPerStrip > 0)
            h->SetIntegerTag(kRawIfd, kRowsPerStrip, c.rowsPerStrip, kTypeLong);
    }
    if (c.previewIfd) {
        std::vector<uint16_t> preview = Rgb16(20, 15, 100);
        h->SetImage(kPreviewIfd, preview.data(), 16, 3, CXPoint(20, 15), 1, false, 1);
    }
    h->CreateIfd(kExifIfd);
    h->SetStringTag(kExifIfd, kImageUniqueID, kImageId);
    h->SetStringTag(kExifIfd, 36867, "2024:05:06 07:08:09");
    h->SetIntegerTag(kExifIfd, 34855, 200, kTypeShort);
    h->CreateIfd(kMakerNoteIfd);
    h->SetIntegerTag(kMakerNoteIfd, 17, 18, kTypeShort);
    h->SetIntegerTag(kMakerNoteIfd, 18, 67, kTypeLong);
    int32_t levels[4] = {1000, 2000, 3000, 4000};
    h->SetMultiIntegerTag(kMakerNoteIfd, 32, levels, 4, kTypeLong);
    std::string text(300, 'm');
    h->SetStringTag(kMakerNoteIfd, 40, text.c_str());
    if (c.gps)
        h->SetTagBytes(kGpsIfd, 0, "\2\2\0\0", 4, false, kTypeByte);  // GPSVersionID
    return h;
}

/// An empty file opened read-write.
inline std::unique_ptr<CStreamUnixFileBased> NewFile(const std::string& path, bool bigEndian)
{
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
    auto stream = std::make_unique<CStreamUnixFileBased>(CFileSpec(path.c_str(), CFileSpec::kReadWrite));
    stream->SetSwap(bigEndian);
    return stream;
}

/// A read-only stream of a written file, in the file's byte order.
inline std::unique_ptr<CStreamUnixFileBased> OpenForReading(const std::string& path)
{
    auto stream = std::make_unique<CStreamUnixFileBased>(CFileSpec(path.c_str(), CFileSpec::kReadOnlyNoMap));
    uint8_t order = 0;
    stream->ReadBytes(&order, 1);
    stream->SetSwap(order == 'M');
    stream->SetPosition(0);
    return stream;
}

/// Writes the capture the way a capture is saved: everything but the raw data, then the
/// raw data from the last block (deferred), or all at once.
inline bool WriteCapture(CRawTiffHeader& h, CStream& out, bool deferred, bool zeroRawByteCount = false)
{
    if (!deferred)
        return h.WriteAllButTo(out, nullptr, false, false, 10240, false, false);
    sRawLastBlock last;
    if (!h.WriteAllButTo(out, &last, false, false, 10240, false, zeroRawByteCount))
        return false;
    int32_t components = 0;
    h.GetBitsPerSample(kRawIfd, &components);
    return CRawTiffHeader::WriteLast(out, last, &h, h.LosslessPredictor(kRawIfd), components);
}

/// What a reader makes of a file: whether its header is complete and lies in the file, and
/// the raw samples when they could be read whole.
struct sReadBack {
    bool headerAccepted = false;
    bool rawRead = false;
    std::vector<uint16_t> raw;
    std::unique_ptr<CRawTiffHeader> header;
};

inline sReadBack ReadCapture(const std::string& path)
{
    sReadBack r;
    CStreamUnixFileBased stream(CFileSpec(path.c_str(), CFileSpec::kReadOnlyNoMap));
    if (!stream.IsOpen())
        return r;
    r.header = std::make_unique<CRawTiffHeader>();
    if (!r.header->ReadHeader(stream, false, false))
        return r;
    r.header->SetFileSize(int32_t(stream.GetSize()));
    r.headerAccepted = r.header->CheckContents(true);
    if (r.headerAccepted && r.header->ReadImageData(kRawIfd, stream, 0, nullptr)) {
        CRawTiffBuffer* block = r.header->FindBuffer(kRawIfd, TiffTags::kStripOffsets);
        const uint16_t* samples = reinterpret_cast<const uint16_t*>(block->data);
        r.raw.assign(samples, samples + block->capacity / 2);
        r.rawRead = true;
    }
    return r;
}

}  // namespace CaptureTest
