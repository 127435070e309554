// The TIFF directory reader and writer, judged by libtiff's and exiftool's readers.

#include "core/rawfile/ImageFileDirectory.h"
#include "core/rawfile/IfdReport.h"
#include "core/rawfile/TagNames.h"
#include "core/rawfile/SafeFileRewrite.h"

#include "core/foundation/FileReference.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamMacFileBased.h"
#include "rawfile/TiffTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <unistd.h>

using namespace TiffTest;

namespace {

// Writes small TIFF files through CImageFileDirectory, reads them back through the same class and
// has the tools of libtiff and exiftool judge the files. WriteSample and ExpectSampleValues form a
// pair: the first lays down known tags and pixels computed by Pixel, the second recomputes them,
// so a change to one must be matched in the other. Files built byte by byte in memory exercise the
// reader with bad counts, loops, deep nesting and cuts. Further tests cover value encoding,
// rewriting and compaction of a file, tag names and the text report.
constexpr uint32_t kWidth = 24;
// Both sizes are halved for the SubIFD, which becomes 12 by 5 pixels.
constexpr uint32_t kHeight = 10;

// The factor 4 keeps the two low bits zero, so the reader's shift right by two loses nothing.
// Large values wrap at 16 bits: x 23, y 9, c 2 gives 96576, stored as 31040 and read back as 7760.
// The wrap keeps the two low bits zero, because 65536 is a multiple of 4.
uint16_t Pixel(uint32_t x, uint32_t y, uint32_t c)
{
    return uint16_t((x * 997 + y * 131 + c * 17) * 4);
}

// The stream must outlive the directory built on it, since directories are given only the raw
// pointer. Callers therefore declare the stream first.
std::unique_ptr<CStream> OpenFile(const std::string& path)
{
    auto stream = std::make_unique<CStreamMacFileBased>(CFileSpec(path.c_str(), CFileSpec::kReadWrite));
    return stream;
}

// Writes a 16-bit RGB image with Exif and GPS directories and a 16-bit grey SubIFD.
void WriteSample(const std::string& path, bool bigEndian)
{
    // A file left from an earlier run would otherwise keep its old bytes and length.
    unlink(path.c_str());
    auto stream = OpenFile(path);
    // The byte order is chosen on the stream before the directory is built on it, and the pixels
    // written further down go through the same kind of swapping writes.
    stream->SetSwap(bigEndian);
    CImageFileDirectory root(stream.get(), false, false);
    root.SetHeight(kHeight);
    root.SetWidth(kWidth);
    root.SetPixelLayout(kPixelRGB16, 0, 3);
    root.SetResolution(300);
    root.SetResolutionUnit(2);
    // The ASSERT macros return from this helper only, so a calling test goes on after a failure
    // here and is merely marked as failed.
    ASSERT_EQ(root.SetStringTag(271, "Varnelholm"), 0);
    ASSERT_EQ(root.SetStringTag(272, "VN5"), 0);
    ASSERT_EQ(root.SetStringTag(305, "Lumigrade test writer"), 0);
    CImageFileDirectory* exif = root.AddSubDirectory(34665);
    // Rational values are handed over as doubles, and SetTag turns them into numerator and
    // denominator. The count is in values, so the three doubles of the latitude below are passed
    // with count 3.
    double exposure = 0.125;
    ASSERT_EQ(exif->SetTag(33434, 1, 5, &exposure, false), 0);
    uint16_t iso = 400;
    ASSERT_EQ(exif->SetTag(34855, 1, 3, &iso, false), 0);
    ASSERT_EQ(exif->SetStringTag(36867, "2024:01:02 03:04:05"), 0);
    ASSERT_EQ(exif->SetStringTag(42016, "00112233AABBCCDD00112233AABBCCDD"), 0);
    CImageFileDirectory* gps = root.AddSubDirectory(34853);
    uint8_t version[4] = {2, 2, 0, 0};
    ASSERT_EQ(gps->SetTag(0, 4, 1, version, false), 0);
    ASSERT_EQ(gps->SetStringTag(1, "N"), 0);
    double latitude[3] = {48, 8, 30.5};
    ASSERT_EQ(gps->SetTag(2, 3, 5, latitude, false), 0);
    CImageFileDirectory* sub = root.AddSubIFD();
    sub->SetHeight(kHeight / 2);
    sub->SetWidth(kWidth / 2);
    sub->SetPixelLayout(kPixelGray16, 0, 1);
    sub->SetNewSubfileType(1);
    // The directories are flushed before any pixel is written; the loop below then asks each one
    // for its strip stream.
    ASSERT_TRUE(root.FlushAll());

    // Each image is one strip. The byte counts must come to 24 * 10 * 3 * 2 = 1440 for the root
    // and 12 * 5 * 1 * 2 = 120 for the SubIFD.
    for (CImageFileDirectory* d : {&root, sub}) {
        uint64_t bytes = d->GetStripByteCount(0);
        CStream* s = d->GetStripWriteStream(bytes, 0);
        ASSERT_NE(s, nullptr);
        uint32_t samples = d->GetSamplesPerPixel();
        ASSERT_EQ(bytes, uint64_t(d->GetWidth()) * d->GetHeight() * samples * 2);
        for (uint32_t y = 0; y < d->GetHeight(); ++y)
            for (uint32_t x = 0; x < d->GetWidth(); ++x)
                for (uint32_t c = 0; c < samples; ++c)
                    s->WriteUShort(Pixel(x, y, c));
    }
}

// The two flags exist for files that went through a tool which drops directories; the root's tags
// and pixels are checked in any case.
void ExpectSampleValues(CImageFileDirectory& root, bool checkSub, bool checkExif = true)
{
    ASSERT_TRUE(root.IsValid());
    EXPECT_EQ(root.GetWidth(), kWidth);
    EXPECT_EQ(root.GetHeight(), kHeight);
    EXPECT_EQ(root.GetPixelLayout(), kPixelRGB16);
    EXPECT_EQ(root.GetResolution(), 300);
    // The make has ten letters, and the length 11 takes in the closing zero, which the returned
    // string carries too. A comparison with the plain literal would fail; the other strings are
    // compared through c_str, which stops at that zero.
    EXPECT_EQ(root.GetMake(), std::string("Varnelholm", 11));
    std::vector<uint16_t> row(kWidth * 3);
    for (uint32_t y = 0; y < kHeight; ++y) {
        // The third argument counts samples, not bytes: one row is 24 * 3 = 72 of them.
        ASSERT_TRUE(root.ReadScanLine(y, row.data(), row.size(), 0));
        for (uint32_t x = 0; x < kWidth; ++x)
            for (uint32_t c = 0; c < 3; ++c)
                ASSERT_EQ(row[3 * x + c], Pixel(x, y, c) >> 2) << x << "," << y;
    }
    if (!checkExif)
        return;
    CImageFileDirectory* exif = root.FindSubDirectory(34665);
    ASSERT_NE(exif, nullptr);
    EXPECT_TRUE(exif->IsValid());
    double exposure = 0;
    uint32_t count = 0;
    uint16_t type = 0;
    // The buffer size is in bytes, and the result is the number of values delivered. With the last
    // argument false a rational arrives as a double.
    EXPECT_EQ(exif->GetTagValues(33434, count, type, sizeof exposure, &exposure, false), 1);
    EXPECT_DOUBLE_EQ(exposure, 0.125);
    EXPECT_EQ(exif->FindTag(34855)->GetValue(), 400u);
    EXPECT_STREQ(exif->GetStringTag(36867).c_str(), "2024:01:02 03:04:05");
    CImageFileDirectory* gps = root.FindSubDirectory(34853);
    ASSERT_NE(gps, nullptr);
    double latitude[3] = {0, 0, 0};
    EXPECT_EQ(gps->GetTagValues(2, count, type, sizeof latitude, latitude, false), 3);
    EXPECT_DOUBLE_EQ(latitude[2], 30.5);
    if (checkSub) {
        CImageFileDirectory* sub = root.GetSubIFD(0);
        ASSERT_NE(sub, nullptr);
        EXPECT_TRUE(sub->IsValid());
        EXPECT_EQ(sub->GetPixelLayout(), kPixelGray16);
        EXPECT_EQ(sub->GetNewSubfileType(), 1u);
        std::vector<uint16_t> line(kWidth / 2);
        // Row 3 of the five SubIFD rows. Its sample 5 is stored as (5 * 997 + 3 * 131) * 4 = 21512
        // and read as 5378.
        ASSERT_TRUE(sub->ReadScanLine(3, line.data(), line.size(), 0));
        EXPECT_EQ(line[5], Pixel(5, 3, 0) >> 2);
    }
}

// The parameter is true for a big-endian file and false for a little-endian one.
class TiffByteOrder : public testing::TestWithParam<bool> {};

TEST_P(TiffByteOrder, WrittenFilePassesOutsideReadersAndReadsBack)
{
    std::string path = TempPath(GetParam() ? "sample_mm.tif" : "sample_ii.tif");
    WriteSample(path, GetParam());
    int status = 0;
    std::string info = RunTool("tiffinfo -D " + path, &status);
    EXPECT_EQ(status, 0) << info;
    // Our private tag 50460 is unknown to libtiff, which names it; nothing else may warn.
    std::string filtered;
    // Goes through the tool's output line by line and drops the lines that mention the private
    // tag. A last line without a newline is taken up to the end of the text, and setting start to
    // the size then ends the loop.
    for (size_t start = 0; start < info.size();) {
        size_t end = info.find('\n', start);
        std::string line = info.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line.find("50460") == std::string::npos)
            filtered += line + "\n";
        start = end == std::string::npos ? info.size() : end + 1;
    }
    EXPECT_EQ(filtered.find("Warning"), std::string::npos) << info;
    EXPECT_EQ(filtered.find("Error"), std::string::npos) << info;
    EXPECT_NE(info.find("Image Width: 24 Image Length: 10"), std::string::npos) << info;
    std::string dump = RunTool("tiffdump " + path, &status);
    EXPECT_EQ(status, 0) << dump;
    // The missing first letter lets the search match both "Error" and "error".
    EXPECT_EQ(dump.find("rror"), std::string::npos) << dump;
    EXPECT_NE(dump.find(GetParam() ? "Magic: 0x4d4d <big-endian>" : "Magic: 0x4949 <little-endian>"), std::string::npos)
        << dump;
    // With -n exiftool prints plain numbers, so the exposure shows as 0.125 and not as a fraction.
    // Only the listed tags are printed, so -Warning has to be among them for the last check below
    // to mean anything.
    std::string exif = RunTool("exiftool -a -G1 -n -Make -Model -ExposureTime -ISO -DateTimeOriginal -GPSLatitude "
                           "-ImageUniqueID -Warning " + path);
    EXPECT_NE(exif.find("Varnelholm"), std::string::npos) << exif;
    EXPECT_NE(exif.find("VN5"), std::string::npos) << exif;
    EXPECT_NE(exif.find("0.125"), std::string::npos) << exif;
    EXPECT_NE(exif.find(": 400"), std::string::npos) << exif;
    EXPECT_NE(exif.find("2024:01:02 03:04:05"), std::string::npos) << exif;
    // The latitude in decimal degrees: 48 + 8 / 60 + 30.5 / 3600 = 48.141806.
    EXPECT_NE(exif.find("48.14180"), std::string::npos) << exif;
    EXPECT_NE(exif.find("00112233AABBCCDD00112233AABBCCDD"), std::string::npos) << exif;
    EXPECT_EQ(exif.find("Warning"), std::string::npos) << exif;

    // The reading goes through a new stream and a new directory, so the values come from the file
    // and not from objects that wrote it.
    auto stream = OpenFile(path);
    CImageFileDirectory root(stream.get(), true, false);
    ExpectSampleValues(root, true);
}

TEST_P(TiffByteOrder, FilesLibtiffWritesReadToTheSameValues)
{
    std::string ours = TempPath(GetParam() ? "ours_for_mm.tif" : "ours_for_ii.tif");
    // The source is written in the opposite byte order, so tiffcp has to convert every multi-byte
    // value on the way.
    WriteSample(ours, !GetParam());
    std::string theirs = TempPath(GetParam() ? "libtiff_mm.tif" : "libtiff_ii.tif");
    int status = 0;
    std::string out = RunTool(std::string("tiffcp ") + (GetParam() ? "-B " : "-L ") + ours + " " + theirs, &status);
    ASSERT_EQ(status, 0) << out;
    auto stream = OpenFile(theirs);
    CImageFileDirectory root(stream.get(), true, false);
    // OpenFile sets no byte order, so the flag found here was set while the directory read the
    // file header.
    EXPECT_EQ(stream->GetSwap(), GetParam());
    // tiffcp copies the image directories, not the Exif and GPS directories.
    ExpectSampleValues(root, false, false);
}

INSTANTIATE_TEST_SUITE_P(BothOrders, TiffByteOrder, testing::Bool(),
                         [](const auto& info) { return info.param ? "BigEndian" : "LittleEndian"; });

// A minimal little-endian file in memory: header, one directory of `entries` entries.
std::vector<uint8_t> MinimalFile(uint32_t entries, uint32_t extra = 0)
{
    // Eight bytes of header, two of entry count, twelve per entry and four for the next
    // directory's offset. Two entries make 8 + 2 + 24 + 4 = 38 bytes. The extra bytes stay zero
    // and leave room for a test to patch in more.
    std::vector<uint8_t> bytes(8 + 2 + 12 * entries + 4 + extra, 0);
    bytes[0] = bytes[1] = 'I';
    bytes[2] = 42;
    bytes[4] = 8;
    bytes[8] = uint8_t(entries);
    bytes[9] = uint8_t(entries >> 8);
    for (uint32_t i = 0; i < entries; ++i) {
        uint8_t* e = &bytes[10 + 12 * i];
        // Tags are numbered upwards from 1, which gives the ascending order that TIFF asks for.
        e[0] = uint8_t(i + 1);
        e[1] = uint8_t((i + 1) >> 8);
        e[2] = 3;  // SHORT
        e[4] = 1;  // count 1
    }
    return bytes;
}

// Copies in the byte order of the host, which matches the "II" files built here on a little-endian
// machine. The caller must leave four bytes of room from the given position.
void PutU32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    std::memcpy(&b[at], &v, 4);
}

struct sMalformed {
    const char* name;
    std::vector<uint8_t> bytes;
    // Whether the root should end up with any tags at all.
    bool readsRoot;
};

TEST(ImageFileDirectoryRead, BadHeadersAndCountsGiveAnEmptyRoot)
{
    std::vector<uint8_t> good = MinimalFile(2);
    std::vector<uint8_t> mixedOrder = good;
    mixedOrder[1] = 'M';
    std::vector<uint8_t> badMagic = good;
    badMagic[2] = 43;
    // The 24 extra bytes bring this file to 38 bytes, as long as the good one, so the entry count
    // of zero is what sets it apart and not its length.
    std::vector<uint8_t> zero = MinimalFile(0, 24);
    std::vector<uint8_t> tooMany = MinimalFile(3001);
    // The largest count that is accepted, one below the rejected 3001. It is read on its own at
    // the end, which shows that the limit itself is still allowed.
    std::vector<uint8_t> maxCount = MinimalFile(3000);
    std::vector<uint8_t> cut = maxCount;
    // The 100 bytes are the next offset and the last eight entries, 4 + 8 * 12, so the count now
    // promises more than the file holds.
    cut.resize(cut.size() - 100);
    std::vector<uint8_t> offsetPastEnd = good;
    // Close enough to the 32-bit limit that adding the 30 bytes of this directory would wrap round
    // to 14, an offset that looks valid.
    PutU32(offsetPastEnd, 4, 0xFFFFFFF0u);
    std::vector<sMalformed> cases = {
        {"twenty bytes", std::vector<uint8_t>(good.begin(), good.begin() + 20), false},
        {"mixed byte order", mixedOrder, false},
        {"magic 43", badMagic, false},
        {"no entries", zero, false},
        {"3001 entries", tooMany, false},
        {"3000 entries cut short", cut, false},
        {"first offset past the end", offsetPastEnd, false},
    };
    for (auto& c : cases) {
        CStreamDirectMemory stream(c.bytes.data(), c.bytes.size());
        CImageFileDirectory root(&stream, true, true);
        EXPECT_EQ(root.GetNumberOfTags() > 0, c.readsRoot) << c.name;
    }
    CStreamDirectMemory stream(maxCount.data(), maxCount.size());
    CImageFileDirectory root(&stream, true, true);
    EXPECT_EQ(root.GetNumberOfTags(), 3000);
}

TEST(ImageFileDirectoryRead, LoopingChainsEndAndDeepNestingIsBounded)
{
    // Two directories that name each other as next IFD.
    std::vector<uint8_t> loop = MinimalFile(1, 40);
    // The second directory starts right behind the first, at byte 26, inside the extra space. The
    // first one's next offset sits at byte 22 and the second one's at byte 40, which leads back to
    // 8.
    size_t second = 8 + 2 + 12 + 4;
    PutU32(loop, 8 + 2 + 12, uint32_t(second));
    loop[second] = 1;
    loop[second + 2] = 1;
    loop[second + 4] = 3;
    loop[second + 6] = 1;
    PutU32(loop, second + 2 + 12, 8);
    CStreamDirectMemory stream(loop.data(), loop.size());
    CImageFileDirectory root(&stream, true, true);
    // Following the link back yields a third directory object that is empty and has no successor,
    // so walking the chain by GetNext ends at null.
    ASSERT_NE(root.GetNext(), nullptr);
    EXPECT_EQ(root.GetNext()->GetNumberOfTags(), 1);
    CImageFileDirectory* third = root.GetNext()->GetNext();
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->GetNumberOfTags(), 0) << "the link back to the first directory is not followed";
    EXPECT_EQ(third->GetNext(), nullptr);

    // A chain of 2000 directories: the reader stops at its bound instead of recursing on.
    const uint32_t n = 2000;
    // Each directory takes 18 bytes: count, one entry, next offset. Byte 10 of a directory is its
    // entry's value field, which points to the directory 18 bytes on; the next offset stays zero.
    // The nesting is therefore purely by Exif pointer, and the last pointer is 0.
    std::vector<uint8_t> chain(8 + n * 18, 0);
    chain[0] = chain[1] = 'I';
    chain[2] = 42;
    chain[4] = 8;
    for (uint32_t i = 0; i < n; ++i) {
        size_t at = 8 + 18 * i;
        chain[at] = 1;
        chain[at + 2] = 0x69;  // Exif pointer 34665 as a LONG
        chain[at + 3] = 0x87;
        chain[at + 4] = 4;
        chain[at + 6] = 1;
        PutU32(chain, at + 10, i + 1 < n ? uint32_t(at + 18) : 0);
    }
    CStreamDirectMemory deep(chain.data(), chain.size());
    CImageFileDirectory nested(&deep, true, true);
    uint32_t depth = 0;
    for (CImageFileDirectory* d = &nested; d != nullptr; d = d->FindSubDirectory(34665))
        ++depth;
    // The upper bound shows that the descent was stopped, and the lower one that nested
    // directories are followed at all.
    EXPECT_LE(depth, CImageFileDirectory::kMaxDepth + 2);
    EXPECT_GT(depth, 10u);
}

TEST(ImageFileDirectoryRead, CutAndPatchedFixturesNeverReadPastTheFile)
{
    std::string path = TempPath("fixture.tif");
    WriteSample(path, true);
    std::vector<uint8_t> good = ReadAll(path);
    // Every cut of the file reads without touching bytes past its end (the sanitizers
    // would catch it) and without accepting strips that are not there.
    for (size_t length = 0; length < good.size(); length += 37) {
        // The step of 37 is one more than three entries of twelve bytes, so successive cuts fall
        // on different bytes within an entry. The first cut is an empty file.
        std::vector<uint8_t> cut(good.begin(), good.begin() + ptrdiff_t(length));
        CStreamDirectMemory stream(cut.data(), cut.size());
        CImageFileDirectory root(&stream, true, true);
        uint64_t bytes = 0;
        // A null stream means the strip was turned down, which is fine for a cut file. A strip
        // that is handed out must end within the file.
        if (root.GetStripStream(0, &bytes) != nullptr) {
            EXPECT_LE(root.GetStripOffset(0) + bytes, cut.size());
        }
        std::vector<uint16_t> row(kWidth * 3);
        // The results are ignored, since the reads matter here only for the memory they touch.
        for (uint32_t y = 0; y < kHeight; ++y)
            root.ReadScanLine(y, row.data(), row.size(), 0);
    }
    // A single uncompressed strip whose byte count is too large is cut at the file's end.
    CStreamDirectMemory whole(good.data(), good.size());
    CImageFileDirectory root(&whole, true, false);
    uint32_t stripOffset = root.GetStripOffset(0);
    // Keeps 200 of the strip's 1440 bytes. A row takes 144, so row 0 is whole, while row 9 would
    // start at byte 1296 and has to be refused.
    std::vector<uint8_t> shortFile(good.begin(), good.begin() + stripOffset + 200);
    CStreamDirectMemory shortStream(shortFile.data(), shortFile.size());
    CImageFileDirectory shortRoot(&shortStream, true, true);
    EXPECT_EQ(shortRoot.GetStripByteCount(0), 200u);
    std::vector<uint16_t> row(kWidth * 3);
    EXPECT_TRUE(shortRoot.ReadScanLine(0, row.data(), row.size(), 0));
    EXPECT_FALSE(shortRoot.ReadScanLine(kHeight - 1, row.data(), row.size(), 0));
    // One sample short of the 72 that a row needs.
    EXPECT_FALSE(root.ReadScanLine(0, row.data(), row.size() - 1, 0)) << "destination too small";
    EXPECT_FALSE(root.ReadScanLine(kHeight, row.data(), row.size(), 0));
}

TEST(ImageFileDirectoryWrite, EdgeCasesOfLayoutAndValues)
{
    std::vector<uint8_t> memory(1);
    CStreamDirectMemory stream(nullptr, 0);
    (void)memory;
    struct sWidth {
        uint32_t width;
        uint16_t type;
    } widths[] = {{16383, 3}, {16384, 4}};
    // The width tag turns from SHORT (3) to LONG (4) at 16384, well before 16 bits run out. The
    // height comes before the width in this constructor.
    for (const auto& w : widths) {
        std::string path = TempPath("width.tif");
        unlink(path.c_str());
        auto file = OpenFile(path);
        CImageFileDirectory root(file.get(), 1, int32_t(w.width), kPixelGray8, 72, 2, 1, 0, 0);
        EXPECT_EQ(root.GetTagType(256), w.type);
    }
    std::string path = TempPath("rational.tif");
    unlink(path.c_str());
    auto file = OpenFile(path);
    CImageFileDirectory root(file.get(), 2, 2, kPixelGray8, 72, 2, 1, 0, 0);
    struct sRationalCase {
        double value;
        uint16_t type;
        uint32_t numerator, denominator;
    } rationals[] = {{1.5, 5, 805306368, 536870912}, {0.5, 5, 268435456, 536870912},
                     {-1.5, 5, 805306368, 536870912}, {-1.5, 10, uint32_t(-805306368), 536870912}};
    // The stored denominator is 2^29, so 1.5 becomes 1.5 * 536870912 = 805306368. The unsigned
    // type 5 keeps only the magnitude of -1.5, while the signed type 10 stores the negative
    // numerator.
    for (const auto& r : rationals) {
        ASSERT_EQ(root.SetTag(50000, 1, r.type, &r.value, false), 0);
        uint32_t raw[2] = {0, 0}, count = 0;
        uint16_t type = 0;
        // With the last argument true the stored pair of words is returned instead of a double.
        ASSERT_EQ(root.GetTagValues(50000, count, type, sizeof raw, raw, true), 1);
        EXPECT_EQ(raw[0], r.numerator) << r.value;
        EXPECT_EQ(raw[1], r.denominator) << r.value;
    }
    ASSERT_TRUE(root.FlushAll());
    // Eight bytes do not fit into an entry's four-byte value field, so the word is the offset of
    // the data in the file.
    uint32_t before = root.FindTag(50000)->value.word;
    double same = -2.0;
    root.SetTag(50000, 1, 10, &same, false);
    EXPECT_EQ(root.FindTag(50000)->value.word, before) << "same size keeps its place";
    ASSERT_TRUE(root.Flush(false));
    root.SetInlineTag(50001, 1, 4, 7);
    // The flush clears the changed state, so the check below sees only the effect of setting the
    // same value again.
    ASSERT_TRUE(root.Flush(false));
    root.SetInlineTag(50001, 1, 4, 7);
    EXPECT_FALSE(root.IsChanged()) << "setting a tag to its current value changes nothing";
    // The value is spread over the four bytes from the low end: 257 is 0x0101 and gives 1, 1, 0,
    // 0.
    root.SetInlineTag(50706, 4, 1, 257);
    EXPECT_EQ(root.FindTag(50706)->value.bytes[0], 1);
    EXPECT_EQ(root.FindTag(50706)->value.bytes[1], 1);
    EXPECT_EQ(root.FindTag(50706)->value.bytes[2], 0);
    std::vector<uint8_t> big(300, 7);
    ASSERT_EQ(root.SetTag(50002, 300, 7, big.data(), false), 0);
    EXPECT_GE(root.FindTag(50002)->value.word, 4104u) << "large blocks stay above 4104";
    // The offset is also a multiple of four.
    EXPECT_EQ(root.FindTag(50002)->value.word % 4, 0u);
}

TEST(ImageFileDirectoryWrite, RewriteCompactAndMakerNoteStayReadable)
{
    std::string path = TempPath("rewrite.tif");
    WriteSample(path, false);
    {
        // Each block ends by destroying the directory and its stream, so the next step starts from
        // what is in the file.
        auto stream = OpenFile(path);
        CImageFileDirectory root(stream.get(), true, false);
        ASSERT_TRUE(root.IsValid());
        uint8_t safety = 1;
        root.SetTag(50741, 1, 1, &safety, false);
        CImageFileDirectory* exif = root.FindSubDirectory(34665);
        // The maker note is built as a directory below Exif, although its tag is seen from there
        // as one block of bytes with a count and an offset.
        CImageFileDirectory* note = exif->AddSubDirectory(37500);
        std::vector<uint32_t> values(40);
        for (uint32_t i = 0; i < values.size(); ++i)
            values[i] = i * 3;
        ASSERT_EQ(note->SetTag(32, uint32_t(values.size()), 4, values.data(), false), 0);
        uint16_t ccd = 17;
        ASSERT_EQ(note->SetTag(17, 1, 3, &ccd, false), 0);
        ASSERT_EQ(root.SetStringTag(270, std::string(600, 'd').c_str()), 0);
        ASSERT_TRUE(root.FlushAll());
        // The maker note is one run: its directory, then its data without gaps.
        CTag* makerNote = exif->FindTag(37500);
        // Two entries of 12 bytes, 6 for the entry count and next offset, and 40 LONGs of 4 bytes
        // make 190. The SHORT of tag 17 sits inside its entry and adds nothing. The data of tag 32
        // starts behind the 30 bytes of the directory.
        EXPECT_EQ(makerNote->count, 12u * 2 + 6 + 160);
        EXPECT_EQ(note->FindTag(32)->value.word, makerNote->value.word + 30);
    }
    {
        auto stream = OpenFile(path);
        CImageFileDirectory root(stream.get(), true, false);
        ExpectSampleValues(root, true);
        CImageFileDirectory* note = root.FindSubDirectory(34665)->FindSubDirectory(37500);
        ASSERT_NE(note, nullptr);
        uint32_t values[40] = {0}, count = 0;
        uint16_t type = 0;
        EXPECT_EQ(note->GetTagValues(32, count, type, sizeof values, values, false), 40);
        EXPECT_EQ(values[39], 117u);
        // The parent tag selects the name table, because maker note numbers mean something else in
        // other directories.
        EXPECT_STREQ(GetTagName(32, note->GetParentTag()), "kBlackStandardDeviationMaker");
        // Remove the long description: a gap opens, which compaction closes.
        root.RemoveTag(270);
        ASSERT_TRUE(root.FlushAll());
    }
    // Measured after the block above has closed its stream and before the file is compacted by its
    // path.
    uint64_t before = ReadAll(path).size();
    ASSERT_TRUE(CompactTiffFile(path));
    uint64_t after = ReadAll(path).size();
    EXPECT_LT(after, before);
    auto stream = OpenFile(path);
    CImageFileDirectory root(stream.get(), true, false);
    // Compaction moves data, so the pixels, Exif values and SubIFD are read again to show that the
    // offsets followed.
    ExpectSampleValues(root, true);
    int status = 0;
    std::string info = RunTool("tiffinfo -D " + path, &status);
    EXPECT_EQ(status, 0) << info;
    EXPECT_EQ(info.find("Error"), std::string::npos) << info;
}

TEST(TagNames, LookupByDirectoryKind)
{
    // The second argument is the tag of the directory's parent, 0 for a main directory. Number 2
    // has a name only under GPS; without one the result is an empty string, not null. The width's
    // name is found from the Exif directory as well.
    EXPECT_STREQ(GetTagName(37384, 0), "kLightSource");
    EXPECT_STREQ(GetTagName(2, 34853), "kGPSLatitude");
    EXPECT_STREQ(GetTagName(2, 0), "");
    EXPECT_STREQ(GetTagName(256, 34665), "kImageWidth");
    EXPECT_STREQ(GetTagName(63, 37500), "kMultiShotPosMaker");
}

TEST(IfdReport, NamesDirectoriesAndReportsGapsAndErrors)
{
    std::string path = TempPath("report.tif");
    WriteSample(path, true);
    std::vector<uint8_t> bytes = ReadAll(path);
    auto stream = OpenFile(path);
    CImageFileDirectory root(stream.get(), true, false);
    // A name starts with the index of the main directory, followed by the kind of subdirectory
    // and, for a SubIFD, its index in brackets.
    EXPECT_EQ(GetDirectoryName(root), "0");
    EXPECT_EQ(GetDirectoryName(*root.FindSubDirectory(34665)), "0-Exif");
    EXPECT_EQ(GetDirectoryName(*root.FindSubDirectory(34853)), "0-Gps");
    EXPECT_EQ(GetDirectoryName(*root.GetSubIFD(0)), "0-Sub[0]");
    std::string reportPath = TempPath("report.txt");
    // Removes a report from an earlier run, so that the text read below comes from this one.
    unlink(reportPath.c_str());
    WriteReport(root, path, "report.tif", reportPath);
    std::vector<uint8_t> text = ReadAll(reportPath);
    std::string report(text.begin(), text.end());
    EXPECT_NE(report.find("Reporting IFD structure for file: " + path), std::string::npos);
    // The sample was written big-endian, hence MM.
    EXPECT_NE(report.find("TIFF header: MM 42"), std::string::npos) << report;
    EXPECT_NE(report.find("kImageWidth"), std::string::npos);
    EXPECT_NE(report.find("kGPSLatitude"), std::string::npos);
    EXPECT_NE(report.find(" - Content sorted by address"), std::string::npos);
    EXPECT_NE(report.find("free bytes"), std::string::npos) << "the space below 4104 is free";
    EXPECT_EQ(report.find("*** Errors"), std::string::npos) << report;
}

}  // namespace
