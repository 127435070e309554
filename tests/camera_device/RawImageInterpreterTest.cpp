// The capture-stream interpreter over captures from our own directory writer, hand-made TIFF
// and JPEG streams with the faults cameras and cards produce, and exiftool as outside reader.
#include "camera/device/RawImageInterpreter.h"

#include "core/rawfile/RawImageInterpreter.h"
#include "tests/support/Files.h"
#include "tests/support/KeltraCapture.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace CameraDevice;

namespace {

using Bytes = std::vector<uint8_t>;

// Keeps a reference to the bytes, so the vector must outlive the reader and any interpreter
// holding it.
RawStreamReader MemoryReader(const Bytes& bytes)
{
    return [&bytes](uint64_t offset, uint64_t& size, uint8_t* buffer) -> int {
        // Tested before the subtraction below, which would otherwise wrap around for an offset
        // past the end.
        if (offset >= bytes.size())
            return -1;
        // size goes in as the number of bytes wanted and comes out as the number delivered, which
        // is smaller at the end of the stream.
        size = std::min<uint64_t>(size, bytes.size() - offset);
        std::memcpy(buffer, bytes.data() + offset, size);
        return 0;
    };
}

/// A little-endian TIFF written by hand, one directory at a time.
struct sTiff {
    // One directory entry before layout. count is in elements, not bytes: two 32-bit values have
    // count 2 and eight bytes of data.
    struct sEntry {
        uint16_t tag, type;
        uint32_t count;
        Bytes data;  // the values as stored
    };
    // Byte order mark, the number 42 and a link to the first directory, which stays 0 until Ifd
    // fills it in.
    Bytes b = {'I', 'I', 42, 0, 0, 0, 0, 0};

    // Overwrites n existing bytes, lowest first; it never grows the buffer, so the space must have
    // been made before.
    void Put(uint64_t at, uint32_t v, int n)
    {
        for (int k = 0; k < n; ++k)
            b[at + k] = uint8_t(v >> (8 * k));
    }
    // Keeps the low width bytes of each value: Le({10}, 2) gives 0A 00.
    static Bytes Le(std::initializer_list<uint32_t> values, int width)
    {
        Bytes out;
        for (uint32_t v : values)
            for (int k = 0; k < width; ++k)
                out.push_back(uint8_t(v >> (8 * k)));
        return out;
    }
    // Types 3 and 4 are TIFF's unsigned 16-bit and 32-bit integers, so the count follows from the
    // list.
    static sEntry Short(uint16_t tag, std::initializer_list<uint32_t> v) { return {tag, 3, uint32_t(v.size()), Le(v, 2)}; }
    static sEntry Long(uint16_t tag, std::initializer_list<uint32_t> v) { return {tag, 4, uint32_t(v.size()), Le(v, 4)}; }
    // Type and count are taken as given and not checked against the data, for types the other
    // helpers don't cover.
    static sEntry Typed(uint16_t tag, uint16_t type, uint32_t count, Bytes data) { return {tag, type, count, data}; }
    // The closing zero byte belongs to the count in TIFF, so "Keltra" has count 7.
    static sEntry Ascii(uint16_t tag, const std::string& s)
    {
        Bytes d(s.begin(), s.end());
        d.push_back(0);
        return {tag, 2, uint32_t(d.size()), d};
    }
    /// Appends a directory; returns its offset. The first one becomes IFD0.
    uint32_t Ifd(const std::vector<sEntry>& entries, uint32_t next = 0)
    {
        // TIFF wants directories at even offsets, and a text of odd length may have ended the
        // buffer on an odd one.
        if (b.size() & 1)
            b.push_back(0);
        const uint32_t d = uint32_t(b.size());
        // Room for the entry count, 12 bytes per entry and the link to the next directory; two
        // entries take 30 bytes. Reserving it first puts longer values behind the directory and
        // not between its entries.
        b.resize(d + 2 + 12 * entries.size() + 4);
        Put(d, uint32_t(entries.size()), 2);
        for (size_t i = 0; i < entries.size(); ++i) {
            const sEntry& e = entries[i];
            const uint64_t at = d + 2 + 12 * i;
            Put(at, e.tag, 2);
            Put(at + 2, e.type, 2);
            Put(at + 4, e.count, 4);
            // Up to four bytes stand in the entry itself, from its left end; the rest of the field
            // is still zero from the resize.
            if (e.data.size() <= 4) {
                std::copy(e.data.begin(), e.data.end(), b.begin() + at + 8);
            } else {
                // The offset is the buffer's size before the insert, exactly where the values are
                // about to land.
                Put(at + 8, uint32_t(b.size()), 4);
                b.insert(b.end(), e.data.begin(), e.data.end());
            }
        }
        Put(d + 2 + 12 * entries.size(), next, 4);
        // The header is linked to a directory at offset 8, or to one appended while the link is
        // zero. Tests that build IFD0 last therefore clear the link first.
        if (d == 8 || (b[4] | b[5] | b[6] | b[7]) == 0)
            Put(4, d, 4);
        return d;
    }
    // Links directories after the fact, when the next one's offset is known. The entry count is
    // read back from the directory to find the link behind its entries.
    void SetNext(uint32_t d, uint32_t next)
    {
        uint32_t count = b[d] | b[d + 1] << 8;
        Put(d + 2 + 12 * count, next, 4);
    }
};

// The length is big-endian and includes its own two bytes but not the marker: a payload of 6 bytes
// stores 8. A payload can therefore have at most 65533 bytes.
Bytes Segment(uint8_t marker, const Bytes& payload)
{
    // Sized once and filled, rather than grown by insert: g++ 12 at -O3 warns of a bound it
    // misreads in the inlined insert.
    Bytes s(4 + payload.size());
    s[0] = 0xFF;
    s[1] = marker;
    s[2] = uint8_t((payload.size() + 2) >> 8);
    s[3] = uint8_t(payload.size() + 2);
    std::copy(payload.begin(), payload.end(), s.begin() + 4);
    return s;
}

// A frame header with 8-bit samples, and height before width as JPEG orders them. Each component
// adds three bytes, so three components make a payload of 15.
Bytes Sof(uint16_t w, uint16_t h, uint8_t components)
{
    Bytes p = {8, uint8_t(h >> 8), uint8_t(h), uint8_t(w >> 8), uint8_t(w), components};
    for (uint8_t c = 0; c < components; ++c)
        p.insert(p.end(), {uint8_t(c + 1), 0x11, 0});
    return Segment(0xC0, p);
}

// A scan header for one component. Its fourth byte is the predictor in lossless JPEG and the start
// of the spectral selection in baseline, where 0 is the usual value.
Bytes Sos(uint8_t predictor) { return Segment(0xDA, {1, 1, 0, predictor, 0x3F, 0}); }

// Has headers and end marker but no real image data or tables, so it serves for parsing and byte
// comparison, not for decoding.
Bytes SmallJpeg(uint16_t w, uint16_t h)
{
    Bytes j = {0xFF, 0xD8};
    for (const Bytes& s : {Sof(w, h, 3), Sos(0)})
        j.insert(j.end(), s.begin(), s.end());
    j.insert(j.end(), {0x12, 0x34, 0xFF, 0xD9});
    return j;
}

// Thirteen bytes come before the data, the last four being the big-endian position of this piece
// within the whole preview. The interpreter has to leave these bytes out when it joins the pieces.
Bytes FpxrChunk(uint32_t dataOffset, const Bytes& data)
{
    Bytes p = {'F', 'P', 'X', 'R', 0, 0, 2, 0, 1,
               uint8_t(dataOffset >> 24), uint8_t(dataOffset >> 16), uint8_t(dataOffset >> 8), uint8_t(dataOffset)};
    p.insert(p.end(), data.begin(), data.end());
    return Segment(0xE2, p);
}

/// A JPEG: optional padding segment, optional Exif block, the preview split into two FPXR
/// chunks, then the main frame.
Bytes JpegWithPreview(const Bytes& exifTiff, size_t padding, Bytes* preview = nullptr)
{
    Bytes j = {0xFF, 0xD8};
    auto add = [&j](const Bytes& s) { j.insert(j.end(), s.begin(), s.end()); };
    // Padding of 5000 bytes moves the later segments beyond the first 4096 bytes of the stream,
    // the page size the interpreter's cache works with.
    if (padding > 0)
        add(Segment(0xE5, Bytes(padding, 0x55)));
    if (!exifTiff.empty()) {
        // Offsets inside the TIFF count from behind these six bytes, not from the start of the
        // JPEG.
        Bytes p = {'E', 'x', 'i', 'f', 0, 0};
        p.insert(p.end(), exifTiff.begin(), exifTiff.end());
        add(Segment(0xE1, p));
    }
    const Bytes thumb = SmallJpeg(40, 30);
    // The first chunk holds the preview's headers, the second its last bytes.
    const size_t split = thumb.size() - 4;
    const Bytes first(thumb.begin(), thumb.begin() + long(split)), rest(thumb.begin() + long(split), thumb.end());
    add(FpxrChunk(0, first));
    add(FpxrChunk(uint32_t(split), rest));
    // A size different from the 40 by 30 preview shows which of the two frames a result came from.
    add(Sof(640, 480, 3));
    add(Sos(0));
    j.insert(j.end(), {0x55, 0x66, 0xFF, 0xD9});
    if (preview)
        *preview = thumb;
    return j;
}

/// A baseline JPEG of libjpeg-turbo's encoder, with a gradient so that the entropy-coded data
/// holds 0xFF bytes and their stuffing.
Bytes TurboJpeg(int width, int height, int subsampling)
{
    Bytes rgb(size_t(width) * size_t(height) * 3);
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = uint8_t(i * 7 + i / 311);
    tjhandle handle = tjInitCompress();
    // With a null buffer of size 0 the encoder allocates the memory itself, and tjFree has to
    // release it.
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    Bytes out;
    // Any failure leaves the result empty, which callers assert against before using it.
    if (handle != nullptr &&
        tjCompress2(handle, rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &size, subsampling, 90, 0) == 0)
        out.assign(jpeg, jpeg + size);
    tjFree(jpeg);
    if (handle != nullptr)
        tjDestroy(handle);
    return out;
}

/// The width and height libjpeg-turbo reads from a JPEG; false when it cannot read it.
bool TurboSize(const Bytes& jpeg, int& width, int& height)
{
    tjhandle handle = tjInitDecompress();
    int subsampling = 0, colorspace = 0;
    // Parses the headers only; success says nothing about the image data.
    const bool ok = handle != nullptr && tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &width, &height,
                                                              &subsampling, &colorspace) == 0;
    if (handle != nullptr)
        tjDestroy(handle);
    return ok;
}

/// The encoder's JPEG with an Exif block and the preview in FPXR chunks of at most `chunk`
/// bytes placed after its JFIF segment, as a camera adds them.
Bytes WithExifAndFpxr(const Bytes& jpeg, const Bytes& exifTiff, const Bytes& preview, size_t chunk)
{
    // Start marker, APP0 marker and the APP0 length, which counts itself: a JFIF segment of length
    // 16 ends at 20. The input must have its APP0 directly after the start marker, as the
    // encoder's output does.
    const size_t app0 = 2 + 2 + (size_t(jpeg[4]) << 8 | jpeg[5]);
    Bytes out(jpeg.begin(), jpeg.begin() + long(app0));
    Bytes p = {'E', 'x', 'i', 'f', 0, 0};
    p.insert(p.end(), exifTiff.begin(), exifTiff.end());
    const Bytes app1 = Segment(0xE1, p);
    out.insert(out.end(), app1.begin(), app1.end());
    // Each chunk states its own start. With pieces of 3000 the offsets are 0, 3000, 6000 and so
    // on, and the last piece is cut to what remains.
    for (size_t at = 0; at < preview.size(); at += chunk) {
        const Bytes piece(preview.begin() + long(at), preview.begin() + long(std::min(preview.size(), at + chunk)));
        const Bytes c = FpxrChunk(uint32_t(at), piece);
        out.insert(out.end(), c.begin(), c.end());
    }
    out.insert(out.end(), jpeg.begin() + long(app0), jpeg.end());
    return out;
}

// The packed form the interpreter stores: 16 bits for each part, so 1/125 is 0x0001007D.
uint64_t Rational(uint32_t num, uint32_t den) { return uint64_t(num) << 16 | den; }

// Doubles are stored by their bits in a 64-bit slot. Copying the bytes recovers the number, where
// a numeric cast would convert the bit pattern.
double AsDouble(uint64_t slot)
{
    double x = 0;
    std::memcpy(&x, &slot, sizeof x);
    return x;
}

// Text parameters keep one character per slot. A missing parameter gives an empty string, so a
// comparison with real text still fails.
std::string AsText(const sCameraParameter& p)
{
    std::string s;
    for (uint64_t v : p.values)
        s += char(v);
    return s;
}

}  // namespace

// The same capture is written in both byte orders, and no expected value depends on which one it
// is.
TEST(RawImageInterpreter, ListsAndReadsCapturesOfOurWriter)
{
    for (const bool big : {false, true}) {
        SCOPED_TRACE(big ? "MM" : "II");
        lgtest::sKeltraCapture c = lgtest::TypicalCapture();
        c.bigEndian = big;
        const Bytes bytes = lgtest::WriteKeltraCapture(c);
        CRawImageInterpreter r(MemoryReader(bytes));
        std::vector<sCameraDeviceImageFormat> full, previews;
        ASSERT_TRUE(r.InterpretImageFormats(full, false));
        ASSERT_EQ(full.size(), 1u);
        // The full-resolution image lies in a sub-directory, so listing it settles the main
        // directory's name.
        EXPECT_EQ(r.MainIfdName(), "SubIfd0");
        EXPECT_EQ(full[0].width, 24);
        EXPECT_EQ(full[0].height, 16);
        EXPECT_EQ(full[0].black, 256);
        ASSERT_TRUE(r.InterpretImageFormats(previews, true));
        ASSERT_EQ(previews.size(), 1u);
        EXPECT_EQ(previews[0].width, 12);
        EXPECT_EQ(previews[0].kind, 3);

        // Uncompressed samples arrive in host order whatever the stream's.
        const sCameraDeviceImageFormat& p = full[0];
        ASSERT_EQ(p.kind, 3);
        Bytes dst(size_t(p.size));
        ASSERT_TRUE(r.ReadImageBytes(dst.data(), dst.size(), p));
        uint16_t sample = 0;
        // Row 2, column 5 of a 24-wide image with two bytes per sample: (2 * 24 + 5) * 2 = byte
        // 106.
        std::memcpy(&sample, dst.data() + 2 * (2 * 24 + 5), 2);
        EXPECT_EQ(sample, lgtest::detail::RawSample(5, 2));
        EXPECT_FALSE(r.ReadImageBytes(dst.data(), dst.size() - 1, p)) << "one byte short of the format";

        tParameterMap map;
        ASSERT_TRUE(r.ReadMetadata(map));
        sCameraParameter v;
        // "FullIfd" stands for the full-resolution directory, stored under SubIfd0 here. The
        // lookup goes through the interpreter, and the width must equal the listed 24.
        ASSERT_TRUE(r.FindParameter("FullIfd:Width", v, map));
        EXPECT_EQ(v.values, std::vector<uint64_t>{24});
        EXPECT_EQ(AsText(map["Ifd0:Make"]), "Keltra");
        EXPECT_EQ(map["Exif:ExposureTime"].values, std::vector<uint64_t>{Rational(1, 125)});
        EXPECT_EQ(map["MakerNote:BackModelMaker"].values, std::vector<uint64_t>{20});
        // Degrees, minutes and seconds as three packed fractions; 30.5 seconds becomes 305/10.
        EXPECT_EQ(map["Gps:GPSLatitude"].values,
                  (std::vector<uint64_t>{Rational(48, 1), Rational(8, 1), Rational(305, 10)}));
        // The upper half of the maker word is 1 and the lower half 0x12. Widening before the shift
        // keeps the upper half from being lost.
        EXPECT_EQ(r.MakerWord(), uint64_t(1) << 32 | 0x12);
    }
}

// Needs exiftool on the search path, since the expected values are its output and not constants.
TEST(RawImageInterpreter, MetadataEqualsExiftool)
{
    lgtest::TempFolder folder;
    const Bytes bytes = lgtest::WriteKeltraCapture(lgtest::TypicalCapture());
    const std::string path = folder.Path() + "/capture.tif";
    lgtest::WriteFile(path, std::string(bytes.begin(), bytes.end()));
    CRawImageInterpreter r(MemoryReader(bytes));
    tParameterMap map;
    ASSERT_TRUE(r.ReadMetadata(map));

    // -n prints plain numbers and -s3 bare values, one line per tag.
    FILE* pipe = popen(("exiftool -n -s3 -Make -Model -ExposureTime -FNumber -GPSLatitude '" + path + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[256];
    std::vector<std::string> lines;
    while (fgets(line, sizeof line, pipe))
        lines.emplace_back(line, strcspn(line, "\n"));
    pclose(pipe);
    // A tag exiftool doesn't find prints no line and would shift the later ones, so the count is
    // settled before lines are used by index.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(AsText(map["Ifd0:Make"]), lines[0]);
    EXPECT_EQ(AsText(map["Ifd0:Model"]), lines[1]);
    // Undoes the packing: upper 16 bits over lower 16.
    auto rational = [](uint64_t v) { return double(v >> 16) / double(v & 0xFFFF); };
    EXPECT_NEAR(rational(map["Exif:ExposureTime"].values.at(0)), std::stod(lines[2]), 1e-9);
    EXPECT_NEAR(rational(map["Exif:FNumber"].values.at(0)), std::stod(lines[3]), 1e-9);
    const auto& lat = map["Gps:GPSLatitude"].values;
    ASSERT_EQ(lat.size(), 3u);
    // exiftool gives decimal degrees, so the three parts are added up: 48 + 8/60 + 30.5/3600 is
    // about 48.1418.
    EXPECT_NEAR(rational(lat[0]) + rational(lat[1]) / 60 + rational(lat[2]) / 3600, std::stod(lines[4]), 1e-6);
}

TEST(RawImageInterpreter, ListingEdgeCases)
{
    // The result and the number of images are separate expectations, because a listing may succeed
    // and still be empty.
    struct sCase {
        const char* name;
        std::vector<sTiff::sEntry> entries;
        bool ok;
        size_t listed;
    };
    const sCase cases[] = {
        {"no NewSubfileType lists nothing", {sTiff::Long(256, {10}), sTiff::Long(257, {8})}, true, 0},
        {"ImageWidth count 2 fails", {sTiff::Long(254, {0}), sTiff::Long(256, {10, 11})}, false, 0},
        {"full-resolution strip", {sTiff::Long(254, {0}), sTiff::Long(256, {10}), sTiff::Short(258, {16}),
                                    sTiff::Long(273, {8}), sTiff::Long(279, {16})}, true, 1},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        sTiff t;
        t.Ifd(c.entries);
        CRawImageInterpreter r(MemoryReader(t.b));
        std::vector<sCameraDeviceImageFormat> list;
        EXPECT_EQ(r.InterpretImageFormats(list, false), c.ok);
        EXPECT_EQ(list.size(), c.listed);
    }

    // Maker word bits 36-40 = 14 make a single full-resolution record 14-bit; previews keep 16.
    sTiff t;
    // The second value is the upper half of the maker word: 14 shifted by 4 there is 14 at bit 36
    // of the whole. Inner directories are written first, as the outer ones need their offsets.
    const uint32_t note = t.Ifd({sTiff::Long(19, {0, 14u << 4})});
    const uint32_t exif = t.Ifd({sTiff::Long(37500, {note})});
    const uint32_t sub = t.Ifd({sTiff::Long(254, {0}), sTiff::Short(258, {16}), sTiff::Long(273, {8}),
                                sTiff::Long(279, {4})});
    Bytes bytes = t.b;
    sTiff main;
    main.b = bytes;
    // The maker note was the first directory and took the header link. Clearing it lets IFD0,
    // appended last, take its place.
    main.Put(4, 0, 4);
    // NewSubfileType 1 marks IFD0 as a reduced image, so it appears among the previews, while the
    // sub-directory with 0 is the full-resolution one.
    const uint32_t ifd0 = main.Ifd({sTiff::Long(254, {1}), sTiff::Ascii(271, "Keltra"), sTiff::Long(273, {8}),
                                    sTiff::Long(279, {4}), sTiff::Long(330, {sub}), sTiff::Long(34665, {exif})});
    main.Put(4, ifd0, 4);
    for (const bool previews : {false, true}) {
        // A new interpreter for each pass, so the second listing can't rest on state left by the
        // first.
        CRawImageInterpreter r(MemoryReader(main.b));
        std::vector<sCameraDeviceImageFormat> list;
        ASSERT_TRUE(r.InterpretImageFormats(list, previews));
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].bits, previews ? 16 : 14);
    }
}

TEST(RawImageInterpreter, StreamsOfNeitherKindFail)
{
    const Bytes other = {'P', 'K', 3, 4, 0, 0, 0, 0, 0, 0};
    CRawImageInterpreter r(MemoryReader(other));
    std::vector<sCameraDeviceImageFormat> list;
    tParameterMap map;
    EXPECT_FALSE(r.InterpretImageFormats(list, false));
    EXPECT_FALSE(r.ReadMetadata(map));
    // A refused stream must leave nothing in the map.
    EXPECT_TRUE(map.empty());
}

TEST(RawImageInterpreter, PageCacheStopsAtWhatTheReaderDelivers)
{
    int calls = 0;
    CRawImageInterpreter r([&calls](uint64_t offset, uint64_t& size, uint8_t* buffer) -> int {
        ++calls;
        // The page at 4096 ends after 100 bytes.
        if (offset >= 4096)
            size = offset < 4196 ? std::min<uint64_t>(size, 4196 - offset) : 0;
        std::memset(buffer, 0x5A, size);
        return 0;
    });
    uint8_t b = 0;
    // The page at 4096 delivers 100 bytes, so 4195 is the last valid offset and 4196 the first
    // without data, although both lie in the same page.
    EXPECT_TRUE(r.ReadByte(b, 4195));
    EXPECT_FALSE(r.ReadByte(b, 4196));
    EXPECT_TRUE(r.ReadByte(b, 10));
    EXPECT_TRUE(r.ReadByte(b, 4000));
    EXPECT_EQ(calls, 3) << "one reader call per page, first page cached";
    Bytes dst(50);
    // Only 4196 - 4180 = 16 of the 50 bytes exist.
    EXPECT_FALSE(r.ReadBlock(4180, 50, dst.data())) << "a short delivery is a failure";
}

TEST(RawImageInterpreter, JpegPreviewInFpxrChunks)
{
    Bytes thumb;
    const Bytes jpeg = JpegWithPreview({}, 0, &thumb);
    CRawImageInterpreter r(MemoryReader(jpeg));
    uint32_t v = 0;
    // Detection happens inside a read that expects TIFF data, so this call reports failure, but
    // the format it found is kept.
    EXPECT_FALSE(r.ReadUInt(v, 2, 0)) << "the first read detects the JPEG and fails";
    EXPECT_EQ(r.StreamFormat(), CRawImageInterpreter::kFormatJpeg);
    std::vector<sCameraDeviceImageFormat> list;
    ASSERT_TRUE(r.InterpretImageFormats(list, true));
    ASSERT_EQ(list.size(), 1u);
    sCameraDeviceImageFormat f = list[0];
    // Kind 5 is a preview spread over chunks; its size is the sum of the pieces without their
    // segment headers.
    EXPECT_EQ(f.kind, 5);
    EXPECT_EQ(f.size, int(thumb.size()));
    EXPECT_EQ(f.width, 40);
    Bytes dst(size_t(f.size));
    // The record as listed is refused. The caller has to set compressed to get the JPEG bytes,
    // even though the buffer is large enough.
    EXPECT_FALSE(r.ReadImageBytes(dst.data(), dst.size(), f));
    f.compressed = true;
    ASSERT_TRUE(r.ReadImageBytes(dst.data(), dst.size(), f));
    EXPECT_EQ(dst, thumb);

    // The main frame of a plain listing.
    ASSERT_TRUE(r.InterpretImageFormats(list, false));
    // Still one entry: the new listing replaces the preview left in the vector.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].width, 640);
    EXPECT_EQ(list[0].kind, 0);
    tParameterMap map;
    EXPECT_TRUE(r.ReadMetadata(map)) << "a later walk still takes the JPEG path";
    // The preview's dimensions come from its own frame header, carried in the first chunk, and are
    // kept apart from those of the main frame.
    EXPECT_EQ(map["Thumb:Width"].values, std::vector<uint64_t>{40});
}

TEST(RawImageInterpreter, JpegsOfLibjpegTurbo)
{
    // Frames and previews from a real encoder (quantisation and Huffman tables, restart-free
    // entropy data, subsampled or not); the preview read back is a JPEG libjpeg-turbo reads.
    // The metadata walk looks at the first 20 segments: the chunks are few enough for the
    // frame header to lie among them.
    sTiff exif;
    exif.Ifd({sTiff::Ascii(271, "Keltra"), sTiff::Ascii(272, "Flash Sync")});
    struct sCase {
        const char* name;
        int width, height, subsampling;
        size_t chunk;
    };
    // Each case changes the subsampling and the number of chunks together, from a limit of 60000
    // bytes per chunk to one of 777.
    const sCase cases[] = {
        {"4:4:4, one chunk", 320, 240, TJSAMP_444, 60000},
        {"4:2:0, chunks of 3000 bytes", 640, 427, TJSAMP_420, 3000},
        {"grey, chunks of 777 bytes", 99, 1001, TJSAMP_GRAY, 777},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes main = TurboJpeg(c.width, c.height, c.subsampling);
        // Whole-number division: 427 gives a preview 106 high, and 99 by 1001 gives 24 by 250.
        const Bytes thumb = TurboJpeg(c.width / 4, c.height / 4, TJSAMP_420);
        ASSERT_FALSE(main.empty());
        ASSERT_FALSE(thumb.empty());
        const Bytes jpeg = WithExifAndFpxr(main, exif.b, thumb, c.chunk);
        int tw = 0, th = 0;
        // Tests the test's own data, so that a later failure points to the interpreter and not to
        // a badly built file.
        ASSERT_TRUE(TurboSize(jpeg, tw, th)) << "the fixture itself is a valid JPEG";

        CRawImageInterpreter r(MemoryReader(jpeg));
        std::vector<sCameraDeviceImageFormat> list;
        ASSERT_TRUE(r.InterpretImageFormats(list, false));
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].width, c.width);
        EXPECT_EQ(list[0].height, c.height);
        // A grey image has one component, the subsampled colour ones three; subsampling itself
        // doesn't change the count.
        EXPECT_EQ(list[0].components, c.subsampling == TJSAMP_GRAY ? 1 : 3);
        EXPECT_EQ(list[0].kind, 0);

        ASSERT_TRUE(r.InterpretImageFormats(list, true));
        ASSERT_EQ(list.size(), 1u);
        sCameraDeviceImageFormat preview = list[0];
        EXPECT_EQ(preview.kind, 5);
        EXPECT_EQ(preview.width, c.width / 4);
        EXPECT_EQ(preview.size, int(thumb.size())) << "the chunks' sizes summed";
        preview.compressed = true;
        Bytes read(size_t(preview.size));
        ASSERT_TRUE(r.ReadImageBytes(read.data(), read.size(), preview));
        // Byte equality shows that the chunks were joined in order, with no header bytes between
        // them.
        EXPECT_EQ(read, thumb);
        ASSERT_TRUE(TurboSize(read, tw, th));
        EXPECT_EQ(tw, c.width / 4);
        EXPECT_EQ(th, c.height / 4);
        EXPECT_FALSE(r.ReadImageBytes(read.data(), read.size() - 1, preview)) << "one byte short";

        tParameterMap map;
        ASSERT_TRUE(r.ReadMetadata(map));
        // The directory of a JPEG's Exif block is stored as MetaIfd, not Ifd0 as in a TIFF stream.
        EXPECT_EQ(AsText(map["MetaIfd:Make"]), "Keltra");
        EXPECT_EQ(map["JPEG:Width"].values, std::vector<uint64_t>{uint64_t(c.width)});
        EXPECT_EQ(map["JPEG:Height"].values, std::vector<uint64_t>{uint64_t(c.height)});
        EXPECT_EQ(map["Thumb:Width"].values, std::vector<uint64_t>{uint64_t(c.width / 4)});
    }
}

TEST(RawImageInterpreter, JpegMetadata)
{
    sTiff exif;
    // The Exif width 99 disagrees with the frame's 640 and the preview's 40 on purpose. Three
    // different numbers show that none overwrites another.
    exif.Ifd({sTiff::Ascii(271, "Keltra"), sTiff::Long(256, {99})});
    // With 5000 bytes of padding the Exif segment starts at 2 + 5004 = 5006, beyond the first
    // cached page.
    for (const size_t padding : {size_t(0), size_t(5000)}) {
        SCOPED_TRACE(padding);
        const Bytes jpeg = JpegWithPreview(exif.b, padding);
        CRawImageInterpreter r(MemoryReader(jpeg));
        tParameterMap map;
        ASSERT_TRUE(r.ReadMetadata(map));
        EXPECT_EQ(AsText(map["MetaIfd:Make"]), "Keltra");
        EXPECT_EQ(map["MetaIfd:Width"].values, std::vector<uint64_t>{99});
        EXPECT_EQ(map["Thumb:Width"].values, std::vector<uint64_t>{40});
        EXPECT_EQ(map["JPEG:Width"].values, std::vector<uint64_t>{640});
        EXPECT_EQ(map["JPEG:Components"].values, std::vector<uint64_t>{3});
    }

    Bytes sosFirst = {0xFF, 0xD8};
    const Bytes sos = Sos(1), sof = Sof(8, 8, 1);
    // The scan comes before the frame header. The walk ends at the scan, so only the predictor is
    // stored and the 8 by 8 frame is never reported.
    sosFirst.insert(sosFirst.end(), sos.begin(), sos.end());
    sosFirst.insert(sosFirst.end(), sof.begin(), sof.end());
    CRawImageInterpreter r(MemoryReader(sosFirst));
    tParameterMap map;
    ASSERT_TRUE(r.ReadMetadata(map));
    // Counted before the lookup by key, because operator[] on the map would add a missing entry.
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map["JPEG:Predictor"].values, std::vector<uint64_t>{1});
}

TEST(RawImageInterpreter, ValueConversions)
{
    // Builds numerator and denominator as 32-bit pairs. The signed input lets one helper serve
    // both the unsigned type 5 and the signed type 10.
    auto rationals = [](std::initializer_list<std::pair<int32_t, int32_t>> v) {
        Bytes d;
        for (auto [n, den] : v) {
            Bytes a = sTiff::Le({uint32_t(n), uint32_t(den)}, 4);
            d.insert(d.end(), a.begin(), a.end());
        }
        return d;
    };
    sTiff t;
    // Longer than the 512 bytes kept of the header, so the limit shows in the result.
    Bytes correction(600);
    for (size_t i = 0; i < correction.size(); ++i)
        correction[i] = uint8_t(i);
    const uint32_t note = t.Ifd({sTiff::Typed(25, 7, uint32_t(correction.size()), correction),
                                 sTiff::Typed(67, 7, 30, Bytes(30, 7))});
    // One entry for each way of converting: 3/2 fits the packed form, 70000 exceeds 16 bits and
    // becomes a double, and -1/3 becomes a double as well. The 16-bit 0xFFFF is marked signed, yet
    // 65535 is expected and not -1.
    const uint32_t exif = t.Ifd({sTiff::Typed(33434, 5, 1, rationals({{3, 2}})),
                                 sTiff::Typed(33437, 5, 1, rationals({{70000, 1}})),
                                 sTiff::Typed(37380, 10, 1, rationals({{-1, 3}})),
                                 sTiff::Typed(37383, 8, 1, sTiff::Le({0xFFFF}, 2)),
                                 sTiff::Long(37500, {note})});
    sTiff main;
    // IFD0 is added to a copy of the finished inner directories, so the offsets they contain stay
    // valid.
    main.b = t.b;
    main.Put(4, 0, 4);
    const uint32_t ifd0 = main.Ifd({sTiff::Ascii(271, "Hasselbl"), sTiff::Long(34665, {exif})});
    main.Put(4, ifd0, 4);
    CRawImageInterpreter r(MemoryReader(main.b));
    tParameterMap map;
    ASSERT_TRUE(r.ReadMetadata(map));
    EXPECT_EQ(map["Exif:ExposureTime"].type, uint32_t(kParameterRational));
    EXPECT_EQ(map["Exif:ExposureTime"].values, std::vector<uint64_t>{0x00030002});
    EXPECT_EQ(map["Exif:FNumber"].type, uint32_t(kParameterDouble));
    EXPECT_EQ(AsDouble(map["Exif:FNumber"].values.at(0)), 70000.0);
    EXPECT_NEAR(AsDouble(map["Exif:ExposureBiasValue"].values.at(0)), -1.0 / 3, 1e-12);
    EXPECT_EQ(map["Exif:MeteringMode"].values, std::vector<uint64_t>{65535});
    // Reads the entry's value field, 8 bytes into the first entry behind the 2-byte count, to
    // learn where the data was placed. Two bytes are enough while the stream stays below 64 KiB.
    const uint32_t dataOffset = main.b[note + 2 + 8] | main.b[note + 2 + 9] << 8;
    EXPECT_EQ(map["MakerNote:CorrectionDataMaker"].type, uint32_t(kParameterInt));
    // The large block is reported as its position and length, not its contents; only the first 512
    // bytes appear, under the header key.
    EXPECT_EQ(map["MakerNote:CorrectionDataMaker"].values, (std::vector<uint64_t>{dataOffset, 600}));
    EXPECT_EQ(map["MakerNote:CorrectionDataHeaderMaker"].values.size(), 512u);
    EXPECT_EQ(map["MakerNote:RawVideoDataMaker"].type, uint32_t(kParameterBytes));
    // The 30-byte block, by contrast, is stored whole as bytes.
    EXPECT_EQ(map["MakerNote:RawVideoDataMaker"].values.size(), 30u);
}

TEST(RawImageInterpreter, HostileDirectoryWalks)
{
    // A chain of 12 directories: the last three share "Ifd9".
    {
        sTiff t;
        uint32_t previous = 0;
        // Widths 100 to 111 number the directories, so a stored value tells which one it came
        // from.
        for (uint32_t i = 0; i < 12; ++i) {
            const uint32_t d = t.Ifd({sTiff::Long(256, {100 + i})});
            // A directory can be linked only once the next exists, hence the link is written into
            // the previous one.
            if (i > 0)
                t.SetNext(previous, d);
            previous = d;
        }
        CRawImageInterpreter r(MemoryReader(t.b));
        tParameterMap map;
        ASSERT_TRUE(r.ReadMetadata(map));
        EXPECT_EQ(map["Ifd8:Width"].values, std::vector<uint64_t>{108});
        // Directories 9, 10 and 11 write the same key one after another, and the last, with width
        // 111, remains.
        EXPECT_EQ(map["Ifd9:Width"].values, std::vector<uint64_t>{111});
    }
    struct sCase {
        const char* name;
        int shape;
    };
    // 0: 300 entries; 1: a self-linked IFD0; 2: a SubIFD that points back to IFD0.
    for (const sCase c : {sCase{"300 entries", 0}, sCase{"self-linked", 1}, sCase{"SubIFD cycle", 2}}) {
        SCOPED_TRACE(c.name);
        sTiff t;
        if (c.shape == 0) {
            // The entry count itself is the obstacle: the entries are well formed, but the
            // metadata walk must refuse 300 of them.
            std::vector<sTiff::sEntry> many(300, sTiff::Long(256, {1}));
            many[0] = sTiff::Long(257, {5});
            t.Ifd(many);
        } else {
            // The first directory always lands at offset 8. As the value of tag 330, the 8
            // therefore names IFD0 as its own sub-directory; as tag 256 it is merely a width.
            const uint32_t d = t.Ifd({sTiff::Long(257, {5}), sTiff::Long(c.shape == 2 ? 330 : 256, {8}),
                                      sTiff::Long(254, {0})});
            if (c.shape == 1)
                t.SetNext(d, d);
        }
        CRawImageInterpreter r(MemoryReader(t.b));
        tParameterMap map;
        // All three shapes must end with a failure and not loop forever.
        EXPECT_FALSE(r.ReadMetadata(map));
        if (c.shape != 0) {
            EXPECT_EQ(map["Ifd0:Height"].values, std::vector<uint64_t>{5}) << "keys stored before stay";
        }
        std::vector<sCameraDeviceImageFormat> list;
        // Listing accepts the long directory and fails only for the two cycles, so its limits are
        // not those of the metadata walk.
        EXPECT_EQ(r.InterpretImageFormats(list, false), c.shape == 0);
    }
}

TEST(RawImageInterpreter, CorrectionGains)
{
    // 428 bytes is the shortest header accepted; with 427 the call must report that nothing was
    // applied.
    for (const size_t headerBytes : {size_t(428), size_t(427)}) {
        SCOPED_TRACE(headerBytes);
        tParameterMap map;
        Bytes header(headerBytes, 0);
        // Gains are little-endian fixed-point numbers divided by 2 to the power of this shift:
        // 0x2000 is 8192, and 8192 / 4096 = 2.0.
        header[80] = 12;                       // shift
        header[82] = 0x00, header[83] = 0x20;  // gain 2.0
        header[84] = 0x00, header[85] = 0x10;  // 1.0
        header[86] = 0x00, header[87] = 0x18;  // 1.5
        map["MakerNote:CorrectionDataHeaderMaker"] = MakeBytesParameter(header.data(), header.size());
        // Origin (1, 0) and size 3 by 2 leave column 0 outside the crop, so its pixels must keep
        // their values.
        map["SubIfd0:DefaultCropOrigin"].SetInt(1);
        map["SubIfd0:DefaultCropOrigin"].AddInt(0);
        map["SubIfd0:DefaultCropSize"].SetInt(3);
        map["SubIfd0:DefaultCropSize"].AddInt(2);
        sCameraDeviceImageFormat f;
        f.width = 4;
        f.height = 2;
        f.black = 100;
        // The gain applies to the part above black. Row 0, column 2 has index 0: (1000 - 100) *
        // 2.0 + 100 = 1900. Row 1, column 3 has index 2: 900 * 1.5 + 100 = 1450. Index 1 has gain
        // 1.0, which leaves 40000 as it is.
        std::vector<uint16_t> px = {1000, 1000, 1000, 1000, 1000, 65535, 40000, 1000};
        // No reader is attached: the pixels, the format and the map supply what the correction
        // needs.
        CRawImageInterpreter r;
        const bool applied = r.ApplyCorrectionGains(px.data(), f, map);
        ASSERT_EQ(applied, headerBytes == 428);
        if (!applied)
            continue;
        // Rows 0-1, columns 1-3; gain index (row & 1) + (column & 1); 65535 stays.
        EXPECT_EQ(px, (std::vector<uint16_t>{1000, 1000, 1900, 1000, 1000, 65535, 40000, 1450}));
    }
}

TEST(RawImageInterpreter, RawFileLayerReadsThroughTheRegisteredMaker)
{
    // Puts the maker in place that NewRawImageInterpreter uses, so it has to come first.
    RegisterRawImageInterpreter();
    const Bytes bytes = lgtest::WriteKeltraCapture(lgtest::TypicalCapture());
    // The raw file layer's reader has a 32-bit size and an untyped destination, unlike
    // MemoryReader, but follows the same rule: fail past the end, shorten at it.
    auto interpreter = NewRawImageInterpreter([&bytes](uint64_t offset, uint32_t& size, void* destination) -> int32_t {
        if (offset >= bytes.size())
            return -1;
        size = uint32_t(std::min<uint64_t>(size, bytes.size() - offset));
        std::memcpy(destination, bytes.data() + offset, size);
        return 0;
    });
    ASSERT_NE(interpreter, nullptr);
    std::vector<sRawImageDescriptor> list;
    ASSERT_TRUE(interpreter->GetImageList(list, true, 4));
    ASSERT_EQ(list.size(), 1u);
    // Width 12 is the preview's, not the full image's 24.
    EXPECT_EQ(list[0].width, 12u);
    Bytes dst(size_t(list[0].size));
    EXPECT_TRUE(interpreter->ReadImage(list[0], dst.data(), dst.size()));
    EXPECT_FALSE(interpreter->ReadImage(list[0], dst.data(), dst.size() - 1));
    EXPECT_TRUE(std::equal(dst.begin(), dst.end(), bytes.begin() + long(list[0].offset)));
    // The registration outlives this test, so it is taken back to leave later tests without a
    // maker.
    SetRawImageInterpreterMaker(nullptr);
}
