// The PSD writer over TIFFs written by libtiff: exact bytes of a one-image document, layered
// documents read back by psd-tools and ImageMagick, the refusals of mismatched, compressed,
// malformed and surplus sources, and little-endian sources read as such.
#include "capture/PSDWriter.h"

#include "core/foundation/StreamMacFileBased.h"

#include "support/Files.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

// Drives CPSDWriter end to end: a test describes a source in sTiffSpec, WriteTiff turns it into a
// real TIFF in the fixture's temporary folder, and the fixture's Write feeds such files to the
// writer and returns the result of each AddImage call. The finished document is then checked byte
// by byte or through outside readers. Pixel values come from Sample both when a source is written
// and when an expectation is built, so no stored images are needed. Documents are read back only
// after Write has returned and its streams are gone.
struct sTiffSpec {
    uint32_t width = 3, height = 2, samples = 3, bits = 8;
    uint16_t photometric = PHOTOMETRIC_RGB;
    uint16_t compression = COMPRESSION_NONE;
    bool bigEndian = true;
    uint32_t rowsPerStrip = 1;
};

// Sample i of the image: a pattern whose bytes differ from channel to channel.
uint16_t Sample(size_t i, uint32_t bits)
{
    // The sample index runs over the interleaved image, so at 8 bits pixel 0 of an RGB image is
    // 11, 48, 85.
    const uint32_t v = uint32_t(i * 37 + 11);
    // At 16 bits v * 257 would repeat one byte twice for small v; the added 3 makes the halves
    // differ, so swapped bytes show. Sample 0 is 11 * 257 + 3 = 0x0B0E.
    return bits == 16 ? uint16_t(v * 257 + 3) : uint16_t(v & 0xFF);
}

// Returns the path it was given, so a call can stand directly in a list of sources.
std::string WriteTiff(const std::string& path, const sTiffSpec& s)
{
    // The mode letter fixes the byte order of the file whatever the host's own: b is big-endian, l
    // little-endian.
    TIFF* tif = TIFFOpen(path.c_str(), s.bigEndian ? "wb" : "wl");
    EXPECT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, s.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, s.height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, s.samples);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, s.bits);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, s.photometric);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, s.compression);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, s.rowsPerStrip);
    const size_t rowSamples = size_t(s.width) * s.samples;
    for (uint32_t y = 0; y < s.height; ++y) {
        std::vector<uint8_t> row(rowSamples * (s.bits / 8));
        for (size_t i = 0; i < rowSamples; ++i) {
            // The index carries on from row to row, so no row repeats the one above it.
            const uint16_t v = Sample(y * rowSamples + i, s.bits);
            // 16-bit samples are handed over in the host's order; libtiff swaps them if the file's
            // order differs.
            if (s.bits == 16)
                std::memcpy(row.data() + i * 2, &v, 2);
            else
                row[i] = uint8_t(v);
        }
        TIFFWriteScanline(tif, row.data(), y, 0);
    }
    TIFFClose(tif);
    return path;
}

std::unique_ptr<CStream> Open(const std::string& path, bool write)
{
    CFileSpec spec(path.c_str(), write ? CFileSpec::kReadWrite : CFileSpec::kReadOnly);
    return std::make_unique<CStreamMacFileBased>(spec);
}

std::string Hex(const std::string& bytes)
{
    // Digits are upper case, and the expected strings in the tests must match that.
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

struct PSDWriterTest : ::testing::Test {
    lgtest::TempFolder folder;
    // The handler is global to libtiff. Only warnings are silenced; errors still reach their own
    // handler.
    void SetUp() override { TIFFSetWarningHandler(nullptr); }
    std::string Path(const std::string& name) const { return folder / name; }

    // Writes a document of the given sources; the results of AddImage.
    std::vector<int32_t> Write(const std::string& out, const std::vector<std::string>& tiffs, int32_t layers = 0,
                               const std::string& xmp = {}, const std::vector<uint8_t>& exif = {})
    {
        // Declared before the writer so that it is destroyed after it: the writer holds a bare
        // pointer to this stream.
        std::unique_ptr<CStream> output = Open(out, true);
        std::vector<CFileSpec> sources;
        // The writer is told its sources up front, separately from the images added later. A
        // positive layers sets that number and repeats the paths in turn, so a test can announce 2
        // sources and then offer 4 images.
        for (int32_t i = 0; i < (layers > 0 ? layers : int32_t(tiffs.size())); ++i)
            sources.emplace_back(tiffs[size_t(i) % tiffs.size()].c_str(), true);
        CPSDWriter writer(output.get(), nullptr, sources);
        // XMP and EXIF are set before the first AddImage, since the resource section stands ahead
        // of the pixels in the document.
        writer.SetXMP(xmp);
        writer.SetEXIF(exif.data(), exif.size());
        std::vector<std::unique_ptr<CStream>> streams;
        std::vector<int32_t> results;
        for (const std::string& tiff : tiffs) {
            // Each source stream stays open until all images have been added.
            streams.push_back(Open(tiff, false));
            results.push_back(writer.AddImage(streams.back().get(), nullptr));
        }
        return results;
    }
    // The script is wrapped in single quotes for the shell, so it must use double quotes only.
    // Error output is merged in, which puts a Python traceback into the failure message.
    static std::string Python(const std::string& script)
    {
        return lgtest::RunCommand("/usr/bin/python3 -c '" + script + "' 2>&1").output;
    }
};

}  // namespace

// One 8-bit RGB image: header, a resource section of the resolution alone, no layers, the
// three planes.
TEST_F(PSDWriterTest, OneImageGivesTheExactDocument)
{
    const std::string tiff = WriteTiff(Path("a.tif"), {});
    ASSERT_EQ(Write(Path("a.psd"), {tiff}), std::vector<int32_t>{0});
    const std::string psd = lgtest::ReadFile(Path("a.psd"));
    std::string planes;
    for (int c = 0; c < 3; ++c)
        for (size_t p = 0; p < 6; ++p)
            planes += char(Sample(p * 3 + size_t(c), 8));
    // The resource section's length 0x2A is 42: signature 4, id 2, name 16 (length byte, 14
    // letters, one pad byte), data length 4 and data 16. The resolution 012C0000 is 300 in 16.16
    // fixed point. The 0000 before the planes marks them as uncompressed.
    const std::string expected = "38425053" "0001" "000000000000" "0003" "00000002" "00000003" "0008" "0003"
                                 "00000000"
                                 "0000002A" "3842494D" "03ED" "0E" + Hex("ResolutionInfo") + "00" "00000010"
                                 "012C0000" "0001" "0002" "012C0000" "0001" "0002"
                                 "00000000"
                                 "0000" + Hex(planes);
    EXPECT_EQ(Hex(psd), expected);
    // ImageMagick reads the same pixels back.
    const std::string pixels = lgtest::RunCommand("convert '" + Path("a.psd") + "[0]' -depth 8 rgb:- 2>/dev/null").output;
    // The TIFF's own order, pixel by pixel, whereas the document keeps each channel as a plane of
    // its own.
    std::string interleaved;
    for (size_t i = 0; i < 18; ++i)
        interleaved += char(Sample(i, 8));
    EXPECT_EQ(Hex(pixels), Hex(interleaved));
}

// Two 16-bit images become two layers named after their files, the merged image the first.
TEST_F(PSDWriterTest, SeveralImagesBecomeNamedLayers)
{
    sTiffSpec spec;
    spec.width = 5;
    spec.height = 4;
    spec.bits = 16;
    const std::string a = WriteTiff(Path("A.tif"), spec);
    spec.bigEndian = false;  // the second one little-endian: the same samples in the document
    const std::string b = WriteTiff(Path("B.tif"), spec);
    ASSERT_EQ(Write(Path("ab.psd"), {a, b}), (std::vector<int32_t>{0, 0}));
    const std::string out = Python(
        "from psd_tools import PSDImage\n"
        "import numpy\n"
        "p = PSDImage.open(\"" + Path("ab.psd") + "\")\n"
        "print(p.width, p.height, p.depth, p.channels)\n"
        "for l in p._record.layer_and_mask_information.layer_info.layer_records:\n"
        "    print(l.name, len(l.channel_info), [c.id for c in l.channel_info])\n"
        "");
    EXPECT_NE(out.find("5 4 16 3"), std::string::npos) << out;
    EXPECT_NE(out.find("A.tif 3 [<ChannelID.CHANNEL_0: 0>, <ChannelID.CHANNEL_1: 1>, <ChannelID.CHANNEL_2: 2>]"),
              std::string::npos)
        << out;
    // The second layer carries a transparency channel ahead of its colours, hence 4 channels
    // against the first layer's 3.
    EXPECT_NE(out.find("B.tif 4 [<ChannelID.TRANSPARENCY_MASK: -1>"), std::string::npos) << out;
    // The merged image ends the document: A's three planes, big-endian.
    const std::string psd0 = lgtest::ReadFile(Path("ab.psd"));
    std::string planes;
    for (int c = 0; c < 3; ++c)
        for (size_t p = 0; p < 20; ++p) {
            const uint16_t v = Sample(p * 3 + size_t(c), 16);
            planes += char(v >> 8);
            planes += char(v & 0xFF);
        }
    // Without this check a short document would make the subtraction below wrap around.
    ASSERT_GT(psd0.size(), planes.size());
    EXPECT_EQ(Hex(psd0.substr(psd0.size() - planes.size())), Hex(planes));
    // Layer records: the names as Pascal strings padded to four bytes.
    const std::string psd = lgtest::ReadFile(Path("ab.psd"));
    // One length byte and five letters make 6, so two zeros follow to reach 8. The literal is
    // split because \x05A would be read as a single hex escape, and the explicit length keeps the
    // zeros.
    EXPECT_NE(psd.find(std::string("\x05" "A.tif\0\0", 8)), std::string::npos);
    EXPECT_NE(psd.find(std::string("\x05" "B.tif\0\0", 8)), std::string::npos);
}

// Resources: an XMP of 4 bytes writes none; an odd EXIF is padded and counted padded.
TEST_F(PSDWriterTest, ResourcesFollowTheirCopies)
{
    const std::string tiff = WriteTiff(Path("a.tif"), {});
    ASSERT_EQ(Write(Path("x.psd"), {tiff}, 0, "<x/>", {1, 2, 3}), std::vector<int32_t>{0});
    const std::string psd = lgtest::ReadFile(Path("x.psd"));
    EXPECT_EQ(psd.find(std::string("\x04\x24", 2)), std::string::npos) << "no resource 1060";
    const size_t exif = psd.find("8BIM\x04\x22");
    ASSERT_NE(exif, std::string::npos);
    // Skipping 6 bytes passes the signature and id. The name takes 6 bytes with its padding, then
    // the length says 4 although 3 bytes were given, and the data ends in the added zero.
    EXPECT_EQ(Hex(psd.substr(exif + 6, 14)), "04" + Hex("EXIF") + "00" "00000004" "01020300");
    ASSERT_EQ(Write(Path("y.psd"), {tiff}, 0, "<x:xmpmeta/>"), std::vector<int32_t>{0});
    EXPECT_NE(lgtest::ReadFile(Path("y.psd")).find("8BIM\x04\x24"), std::string::npos);
}

// What AddImage refuses, and that a refusal leaves the document able to take the next image.
TEST_F(PSDWriterTest, RefusedSources)
{
    const std::string good = WriteTiff(Path("good.tif"), {});
    sTiffSpec tall;
    tall.height = 3;
    const std::string wrong = WriteTiff(Path("tall.tif"), tall);
    sTiffSpec grey;
    grey.samples = 1;
    grey.photometric = PHOTOMETRIC_MINISBLACK;
    const std::string unlike = WriteTiff(Path("grey.tif"), grey);
    sTiffSpec lzw;
    lzw.compression = COMPRESSION_LZW;
    const std::string compressed = WriteTiff(Path("lzw.tif"), lzw);

    // Two sources are announced. The tall and the grey image differ from the first and get -2, yet
    // the last image still gets 0, so neither refusal used up the second layer.
    EXPECT_EQ(Write(Path("r.psd"), {good, wrong, unlike, good}, 2), (std::vector<int32_t>{0, -2, -2, 0}));
    EXPECT_EQ(Write(Path("c.psd"), {compressed}), std::vector<int32_t>{-1});

    // A version 1 document holds sides of 30000 at most.
    sTiffSpec wide;
    wide.width = 30001;
    wide.height = 1;
    EXPECT_EQ(Write(Path("w.psd"), {WriteTiff(Path("wide.tif"), wide)}), std::vector<int32_t>{-1});
    wide.width = 30000;
    EXPECT_EQ(Write(Path("w.psd"), {WriteTiff(Path("wide.tif"), wide)}), std::vector<int32_t>{0});

    // 25 images at most: the 26th is refused whole.
    std::vector<std::string> many(26, good);
    // 25 sources are announced and 26 images offered, so only the last call goes beyond the limit.
    const std::vector<int32_t> results = Write(Path("m.psd"), many, 25);
    EXPECT_EQ(results[24], 0);
    EXPECT_EQ(results[25], -5);
    const std::string out = Python("from psd_tools import PSDImage\n"
                                   "p = PSDImage.open(\"" + Path("m.psd") + "\")\n"
                                   "print(len(list(p)))\n");
    // The exact match also shows that psd-tools can still open the document after the refusal.
    EXPECT_EQ(out, "25\n");

    // No stream and no layers.
    std::unique_ptr<CStream> tiff = Open(good, false);
    // A source is announced here, so the missing output is the only cause; the next check has an
    // output but an empty source list.
    EXPECT_EQ(CPSDWriter(nullptr, nullptr, std::vector<CFileSpec>{CFileSpec("a", true)}).AddImage(tiff.get(), nullptr),
              -3);
    std::unique_ptr<CStream> output = Open(Path("n.psd"), true);
    EXPECT_EQ(CPSDWriter(output.get(), nullptr, std::vector<CFileSpec>{}).AddImage(tiff.get(), nullptr), -4);
}

// CMYK is stored inverted: ink 0 is 255.
TEST_F(PSDWriterTest, CmykIsInverted)
{
    sTiffSpec cmyk;
    cmyk.samples = 4;
    cmyk.photometric = PHOTOMETRIC_SEPARATED;
    const std::string tiff = WriteTiff(Path("cmyk.tif"), cmyk);
    ASSERT_EQ(Write(Path("cmyk.psd"), {tiff}), std::vector<int32_t>{0});
    const std::string psd = lgtest::ReadFile(Path("cmyk.psd"));
    ASSERT_GE(psd.size(), 24u);
    // 3 x 2 pixels of 4 inks give 24 bytes at the end of the document.
    const std::string planes = psd.substr(psd.size() - 24);
    EXPECT_EQ(uint8_t(planes[0]), uint8_t(~Sample(0, 8)));
    // The second byte of the cyan plane is pixel 1, whose cyan is sample 4: 159 in the TIFF, 96
    // once inverted. The cast is needed because ~ works on int.
    EXPECT_EQ(uint8_t(planes[1]), uint8_t(~Sample(4, 8)));
    // The colour mode is the header's last two-byte field, at 24 and 25, high byte first.
    EXPECT_EQ(uint8_t(psd[25]), 4) << "colour mode CMYK";
}

// A little-endian TIFF (as tiffcp -L makes it) gives the document of its big-endian twin.
TEST_F(PSDWriterTest, LittleEndianSourcesAreReadAsSuch)
{
    for (uint32_t bits : {8u, 16u}) {
        SCOPED_TRACE(bits);
        sTiffSpec spec;
        spec.bits = bits;
        spec.rowsPerStrip = 2;
        const std::string mm = WriteTiff(Path("mm.tif"), spec);
        ASSERT_EQ(lgtest::RunCommand("tiffcp -L '" + mm + "' '" + Path("ii.tif") + "'").status, 0);
        // Makes sure the copy really is little-endian; otherwise the comparison would prove
        // nothing.
        ASSERT_EQ(lgtest::ReadFile(Path("ii.tif")).substr(0, 2), "II");
        ASSERT_EQ(Write(Path("mm.psd"), {mm}), std::vector<int32_t>{0});
        ASSERT_EQ(Write(Path("ii.psd"), {Path("ii.tif")}), std::vector<int32_t>{0});
        // Whole documents can be compared although the source names differ, because a one-image
        // document has no layer records to hold a name.
        EXPECT_EQ(Hex(lgtest::ReadFile(Path("ii.psd"))), Hex(lgtest::ReadFile(Path("mm.psd"))));
    }
}

// Counts, offsets and strip lengths are checked against the stream: a damaged header is
// refused, never read past.
TEST_F(PSDWriterTest, MalformedSourcesAreRefused)
{
    sTiffSpec spec;
    spec.rowsPerStrip = 2;  // one strip: its offset and length are the entries' own values
    const std::string good = lgtest::ReadFile(WriteTiff(Path("good.tif"), spec));
    // Reads high byte first, which fits because the spec's default is a big-endian file.
    auto get = [&](size_t at, int bytes) {
        uint32_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v = v << 8 | uint8_t(good[at + size_t(i)]);
        return v;
    };
    // The header holds the directory's position at byte 4. The directory starts with a two-byte
    // entry count, followed by entries of 12 bytes.
    const uint32_t ifd = get(4, 4);
    const uint32_t entries = get(ifd, 2);
    // Gives the position of a tag's value field, 8 bytes into its entry, or 0 if the tag is
    // absent; 0 lies in the header, so it can't be a real result.
    auto value = [&](uint16_t tag) {
        for (uint32_t i = 0; i < entries; ++i)
            if (get(ifd + 2 + i * 12, 2) == tag)
                return size_t(ifd + 2 + i * 12 + 8);
        return size_t(0);
    };
    // Takes the bytes by value, so each case damages a fresh copy and good stays whole.
    auto put = [](std::string s, size_t at, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            s[at + size_t(i)] = char(v >> (8 * (bytes - 1 - i)));
        return s;
    };
    // Tag 273 holds the strip's offset, 279 its byte count.
    const size_t offset = value(273), count = value(279);
    ASSERT_NE(offset, 0u);
    ASSERT_NE(count, 0u);
    // The type field lies 6 bytes before the value; 4 means a four-byte number. A two-byte one
    // fills only the first half of the field, so the cases below must patch the matching width.
    const bool longCount = get(count - 6, 2) == 4;
    // Each case breaks one thing. The strip offset 0x7FFFFFF0 plus the strip's 18 bytes passes the
    // largest signed 32-bit number, so a sum in that type would overflow. A byte count of 1 lies
    // inside the file but is too small for the 18 bytes of pixels.
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"directory past the end", put(good, 4, 0xFFFFFF00, 4)},
        {"entry count past the end", put(good, ifd, 0x7F00, 2)},
        {"strip past the end", put(good, offset, 0x7FFFFFF0, 4)},
        {"strip longer than the file", longCount ? put(good, count, 0x40000000, 4) : put(good, count, 0xFFFF, 2)},
        {"strip shorter than the pixels", longCount ? put(good, count, 1, 4) : put(good, count, 1, 2)},
        {"cut inside the header", good.substr(0, 6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lgtest::WriteFile(Path("bad.tif"), c.bytes);
        EXPECT_EQ(Write(Path("bad.psd"), {Path("bad.tif")}), std::vector<int32_t>{-1});
    }
}
