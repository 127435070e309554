// The capture picture header reader over captures our directory writer builds in both byte
// orders, checked against exiftool's reading of the same tags, and over hostile captures:
// cut files, huge counts and offsets past the end.

#include "core/rawfile/KeltraPicture.h"

#include "core/foundation/StreamDirectMemory.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "core/rawfile/ImageUniqueId.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/RawTiffIfd.h"
#include "core/rawfile/WhiteBalanceService.h"
#include "rawfile/TiffTestSupport.h"
#include "support/KeltraCapture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace TiffTest;
using lgtest::Ints;
using lgtest::sKeltraCapture;
using lgtest::Text;

namespace {

// Builds small captures in memory, mostly TypicalCapture with a few tags changed, and reads them
// back through CKeltraPicture. Put and Remove edit the tag lists before WriteKeltraCapture lays
// out the file; EntryOffset and Patch32 then damage finished bytes where the writer would not.
// Read keeps bytes, stream and picture together, because AddHeader, SeekToRaw and ReadPreviewRGB
// go back to the stream after ReadTiffHeader. Tests either compare the filled sPictureHeader with
// known values or check that bad offsets and counts lead to a refusal or an empty buffer. The
// later tests call the tag, text and GPS readers directly, without reading the header first.
struct sRead {
    std::vector<uint8_t> bytes;
    std::unique_ptr<CStreamDirectMemory> stream;
    // Declared after the stream and the bytes, so it is destroyed before them: the picture holds a
    // pointer to the stream, and the stream was given a pointer into the bytes.
    std::unique_ptr<CKeltraPicture> picture;
    bool ok = false;
};

// Reads a capture from its bytes; the stream is kept for the picture's later calls.
std::unique_ptr<sRead> Read(std::vector<uint8_t> bytes, bool checkGeometry = false)
{
    auto r = std::make_unique<sRead>();
    // The move empties the parameter, so the stream below has to take its pointer and size from
    // r->bytes.
    r->bytes = std::move(bytes);
    r->stream = std::make_unique<CStreamDirectMemory>(r->bytes.data(), r->bytes.size());
    r->picture = std::make_unique<CKeltraPicture>(r->stream.get());
    // The result is stored and not asserted, because many tests expect a refusal and still look at
    // the picture afterwards.
    r->ok = r->picture->ReadTiffHeader(checkGeometry);
    return r;
}

std::unique_ptr<sRead> Read(const sKeltraCapture& capture, bool checkGeometry = false)
{
    return Read(lgtest::WriteKeltraCapture(capture), checkGeometry);
}

// Replaces (or adds) a tag of one of the capture's tag lists.
void Put(std::vector<lgtest::sCaptureTag>& tags, const lgtest::sCaptureTag& tag)
{
    // The first tag with the same id is overwritten in place, so a list without duplicates stays
    // without them. A new id goes to the end of the list, not to its place in id order.
    for (auto& t : tags)
        if (t.id == tag.id) {
            t = tag;
            return;
        }
    tags.push_back(tag);
}

// Removing an id that is not in the list changes nothing.
void Remove(std::vector<lgtest::sCaptureTag>& tags, uint16_t id)
{
    std::erase_if(tags, [id](const lgtest::sCaptureTag& t) { return t.id == id; });
}

// The file offset of a directory entry, found with our reader: which picks the directory.
using tPick = std::function<const CImageFileDirectory*(const CImageFileDirectory& root)>;
// Gives 0 when the directory or the tag is missing; no entry can start there, since a TIFF file
// begins with its 8-byte header. The stream and directories exist only during the call, which is
// why a plain offset is returned and not the tag.
uint32_t EntryOffset(std::vector<uint8_t>& bytes, const tPick& pick, uint16_t id)
{
    CStreamDirectMemory stream(bytes.data(), bytes.size());
    CImageFileDirectory root(&stream, true, false);
    const CImageFileDirectory* d = pick(root);
    const CTag* tag = d != nullptr ? d->FindTag(id) : nullptr;
    return tag != nullptr ? tag->entry : 0;
}

// Patches the count (bytes 4-7) or the value field (bytes 8-11) of an entry in place.
void Patch32(std::vector<uint8_t>& bytes, bool bigEndian, uint32_t at, uint32_t value)
{
    // A failed ASSERT leaves only this function and not the calling test, and it needs the void
    // return type.
    ASSERT_NE(at, 0u);
    ASSERT_LE(at + 4, bytes.size());
    // For 0x01020304 the big-endian shifts are 24, 16, 8, 0 and write 01 02 03 04; the
    // little-endian shifts 0, 8, 16, 24 write 04 03 02 01.
    for (int i = 0; i < 4; ++i)
        bytes[at + uint32_t(i)] = uint8_t(value >> (bigEndian ? 24 - 8 * i : 8 * i));
}

// The maker note (37500) is a directory inside the Exif directory (34665), so it takes two steps,
// and a missing one gives null. The signature fits tPick, so the function can be passed to
// EntryOffset as it is.
const CImageFileDirectory* MakerNote(const CImageFileDirectory& root)
{
    const CImageFileDirectory* exif = root.FindSubDirectory(34665);
    return exif != nullptr ? exif->FindSubDirectory(37500) : nullptr;
}

// The parameter is the capture's byte order: true writes it big-endian.
class KeltraByteOrder : public testing::TestWithParam<bool> {};

// Checks nearly every header field of the unchanged typical capture, then the GPS copy, then the
// block loaders. The same numbers must come out of both byte orders, so a field read without
// swapping fails in one of the two runs.
TEST_P(KeltraByteOrder, ReadsTheTypicalCapture)
{
    sKeltraCapture capture = lgtest::TypicalCapture();
    capture.bigEndian = GetParam();
    auto r = Read(capture);
    ASSERT_TRUE(r->ok);
    const CKeltraPicture& p = *r->picture;
    const sPictureHeader& h = p.GetHeader();
    EXPECT_TRUE(h.read);
    EXPECT_EQ(p.GetMake(), "Keltra");
    EXPECT_EQ(p.GetModel(), "Flash Sync");
    EXPECT_EQ(p.GetSoftware(), "Back firmware 2.1");
    EXPECT_EQ(p.GetDescription(), "capture");
    EXPECT_EQ(h.cameraModelCode, 125u) << "the body of the Model text";
    EXPECT_EQ(h.sensorType, 6u);
    EXPECT_EQ(h.backType, 20u);
    EXPECT_EQ(h.year, 2018);
    EXPECT_EQ(h.month, 5);
    EXPECT_EQ(h.day, 12);
    EXPECT_EQ(h.hour, 10);
    EXPECT_EQ(h.minute, 20);
    EXPECT_EQ(h.second, 30);
    // Orientation 6 becomes 90 degrees here because the capture's back type is 20; with back type
    // 14 the same orientation gives 0, as a row of FieldsFromTheTags shows.
    EXPECT_EQ(h.rotation, 90);
    EXPECT_EQ(h.rotationCopy, 90);
    EXPECT_EQ(h.exposureNumerator, 1);
    EXPECT_EQ(h.exposureDenominator, 125);
    EXPECT_EQ(h.fNumberTimes10, 56);
    // Numerator in the upper 16 bits, denominator in the lower: 56/10 is packed as 56 * 65536 + 10
    // = 3670026. The focal length below is packed the same way, 80/1.
    EXPECT_EQ(uint32_t(h.fNumberPacked), 56u << 16 | 10);
    EXPECT_EQ(h.focalLength, 80u << 16 | 1);
    EXPECT_EQ(h.iso, 400);
    EXPECT_EQ(h.meteringMode, 2);
    EXPECT_EQ(h.contrastCode, 3);
    EXPECT_EQ(h.sharpnessCode, 1);
    EXPECT_EQ(h.saturationCode, 2);
    EXPECT_EQ(h.imageIdHigh, 1);
    EXPECT_EQ(h.imageIdLow, 2);
    // The upper word of rawCorrection is 1 in this capture. Its bit 0 doubles the white level from
    // 16383 to 32766, which makes the scale 65536 / 32766, about 2.0001; without the bit it would
    // be about 4.
    EXPECT_DOUBLE_EQ(h.whiteScale, 65536.0 / (16383 << 1)) << "bit 0 of the second raw-correction word";
    EXPECT_EQ(h.rawCorrection, uint64_t(1) << 32 | 0x12);
    EXPECT_DOUBLE_EQ(h.whiteBalanceGains[0], 2.0);
    EXPECT_DOUBLE_EQ(h.whiteBalanceGains[1], 1.0);
    EXPECT_DOUBLE_EQ(h.whiteBalanceGains[2], 1.5);
    EXPECT_DOUBLE_EQ(h.colorMatrix[0], 1.0);
    EXPECT_DOUBLE_EQ(h.colorMatrix[1], 0.0);
    EXPECT_EQ(h.exposureTiming[0], 125u);
    EXPECT_EQ(h.exposureTiming[5], 6u);
    // The same 6400 is the seventh LONG of maker-note entry 15, which
    // FindTagValueInTheExifAndMakerNoteDirectories reads directly.
    EXPECT_EQ(h.sensorTemperature, 6400);
    EXPECT_EQ(h.shotCount, 4);
    EXPECT_EQ(h.shotPositions[0], 0);
    EXPECT_EQ(h.shotPositions[3], 3);
    EXPECT_EQ(h.approvalLevel, 3);
    EXPECT_EQ(h.irFilter, 105u);
    EXPECT_EQ(h.makerNoteValue74, 9u);
    EXPECT_EQ(h.lightCode, 5500);
    EXPECT_EQ(h.width, 24);
    EXPECT_EQ(h.height, 16);
    EXPECT_EQ(h.previewWidth, 12);
    EXPECT_EQ(h.previewHeight, 8);
    EXPECT_EQ(h.cropLeft, 2);
    EXPECT_EQ(h.cropTop, 4);
    // Right and bottom are origin plus size, one past the last pixel: 2 + 20 = 22 and 4 + 10 = 14.
    EXPECT_EQ(h.cropRight, 22);
    EXPECT_EQ(h.cropBottom, 14);
    EXPECT_EQ(h.blackLevel, 256);
    EXPECT_EQ(h.shotMode, 3) << "the default without a preview type";
    EXPECT_EQ(h.bitsPerSample, 16u);
    // One strip holds the whole uncompressed image: 24 x 16 samples of 2 bytes are 768 bytes.
    EXPECT_EQ(h.firstStripByteCount, 24u * 16 * 2);
    EXPECT_TRUE(h.rawPhotometric);
    EXPECT_FALSE(h.lossless);
    // The typical capture has no second sub-IFD to derive a header size from, so the default
    // stays.
    EXPECT_EQ(h.headerSize, CKeltraPicture::kDefaultHeaderSize);

    // The GPS directory in slot form, values over 4 bytes loaded.
    const CRawTiffIfd* gps = p.GetGpsIfd();
    ASSERT_NE(gps, nullptr);
    EXPECT_EQ(gps->slot, kGpsIfd);
    EXPECT_EQ(gps->Count(), 4);
    char text[16] = {0};
    ASSERT_TRUE(gps->GetString(1, text, sizeof text));
    EXPECT_STREQ(text, "N");
    ASSERT_TRUE(gps->GetString(29, text, sizeof text));
    EXPECT_STREQ(text, "2018:05:12");
    double latitude[3] = {0, 0, 0};
    uint32_t n = 3;
    ASSERT_TRUE(gps->GetMultiDoubleValue(2, latitude, n));
    // The third rational has a fraction, so a reader that divided the terms as integers would give
    // 30 and fail.
    EXPECT_DOUBLE_EQ(latitude[2], 30.5);
    const CRawTiffTag* version = gps->FindTag(0);
    // Tag 0 is four single bytes that fit the entry, so they are looked up in the tag's own value
    // and must not be swapped as one 32-bit number.
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->value.bytes[0], 2);
    EXPECT_EQ(version->value.bytes[1], 2);

    // The raw data and the previews.
    CKeltraPicture& picture = *r->picture;
    ASSERT_TRUE(picture.SeekToRaw());
    EXPECT_EQ(r->stream->GetPosition(), uint64_t(h.rawOffset));
    // The samples on file follow the capture's byte order, so the stream needs the swap flag
    // before the first one is read and compared.
    r->stream->SetSwap(GetParam());
    EXPECT_EQ(r->stream->ReadUShort(), lgtest::detail::RawSample(0, 0));
    std::vector<uint8_t> rgb = picture.ReadPreviewRGB();
    ASSERT_EQ(rgb.size(), 12u * 8 * 3);
    // Pixels are stored row by row with three samples each: column 7 of row 5 is pixel 67, and its
    // third sample is at index 3 * 67 + 2 = 203.
    EXPECT_EQ(rgb[3 * (12 * 5 + 7) + 2], lgtest::detail::PreviewSample(7, 5, 2));
    picture.AddHeader();
    const std::vector<uint16_t>& preview = picture.GetPreviewBuffer();
    ASSERT_EQ(preview.size(), 12u * 8 * 3);
    uint8_t v = lgtest::detail::PreviewSample(3, 6, 1);
    // The 16-bit sample repeats the 8-bit value in both bytes, so 0xAB would be 0xABAB.
    // ReadPreviewRGB above gives the same preview as single bytes.
    EXPECT_EQ(preview[3 * (12 * 6 + 3) + 1], uint16_t(v << 8 | v)) << "16-bit samples in host order";
    EXPECT_TRUE(picture.GetHeaderBuffer().empty()) << "a header of 8192 bytes in a shorter file is not loaded";
}

TEST_P(KeltraByteOrder, ExiftoolReadsTheSameTags)
{
    sKeltraCapture capture = lgtest::TypicalCapture();
    capture.bigEndian = GetParam();
    std::vector<uint8_t> bytes = lgtest::WriteKeltraCapture(capture);
    // The two byte orders use different file names, so one run cannot read the file the other has
    // just written.
    std::string path = TempPath(GetParam() ? "keltra_mm.tif" : "keltra_ii.tif");
    WriteAll(path, bytes);
    auto r = Read(bytes);
    ASSERT_TRUE(r->ok);
    const sPictureHeader& h = r->picture->GetHeader();

    int status = 0;
    // With -T the values come on one tab-separated line in the order of the options, and a missing
    // tag prints a dash, so the positions stay fixed. With -n they are plain numbers, such as 6
    // for Orientation. The indices of f below depend on this order.
    std::string out = RunTool("exiftool -T -n -Make -Model -ModifyDate -Orientation -ISO -ExposureTime -FNumber "
                              "-FocalLength -ImageUniqueID -SubIFD:ImageWidth -SubIFD:ImageHeight -IFD0:ImageWidth "
                              "-IFD0:ImageHeight -DefaultCropOrigin -DefaultCropSize -BlackLevel -MeteringMode " + path,
                              &status);
    ASSERT_EQ(status, 0) << out;
    std::vector<std::string> f;
    // Just the first line is split, so anything printed after it cannot add fields.
    std::stringstream line(out.substr(0, out.find('\n')));
    for (std::string field; std::getline(line, field, '\t');)
        f.push_back(field);
    ASSERT_EQ(f.size(), 17u) << out;
    EXPECT_EQ(f[0], r->picture->GetMake());
    EXPECT_EQ(f[1], r->picture->GetModel());
    char date[32];
    // The header keeps the date as separate numbers; zero padding rebuilds the Exif form, here
    // 2018:05:12 10:20:30.
    std::snprintf(date, sizeof date, "%04d:%02d:%02d %02d:%02d:%02d", h.year, h.month, h.day, h.hour, h.minute,
                  h.second);
    EXPECT_EQ(f[2], date);
    EXPECT_EQ(f[3], "6");
    EXPECT_EQ(h.rotation, 90) << "Orientation 6";
    EXPECT_EQ(std::stoi(f[4]), h.iso);
    EXPECT_DOUBLE_EQ(std::stod(f[5]), double(h.exposureNumerator) / h.exposureDenominator);
    EXPECT_DOUBLE_EQ(std::stod(f[6]), h.fNumberTimes10 / 10.0);
    // The packed focal length is taken apart again: upper half 80 over lower half 1 gives the 80
    // that exiftool prints.
    EXPECT_DOUBLE_EQ(std::stod(f[7]), double(h.focalLength >> 16) / (h.focalLength & 0xFFFF));
    uint64_t id = 0;
    ASSERT_TRUE(ParseImageUniqueID(f[8], id)) << f[8];
    // The header stores the id as two signed halves, and -1 marks a missing one, so both sides are
    // compared as unsigned 32-bit values.
    EXPECT_EQ(uint32_t(id >> 32), uint32_t(h.imageIdHigh));
    EXPECT_EQ(uint32_t(id), uint32_t(h.imageIdLow));
    EXPECT_EQ(std::stoi(f[9]), h.width);
    EXPECT_EQ(std::stoi(f[10]), h.height);
    EXPECT_EQ(std::stoi(f[11]), h.previewWidth);
    EXPECT_EQ(std::stoi(f[12]), h.previewHeight);
    EXPECT_EQ(f[13], std::to_string(h.cropLeft) + " " + std::to_string(h.cropTop));
    // exiftool reports origin and size while the header holds edges, so the size is the
    // difference: 22 - 2 and 14 - 4 give "20 10".
    EXPECT_EQ(f[14], std::to_string(h.cropRight - h.cropLeft) + " " + std::to_string(h.cropBottom - h.cropTop));
    EXPECT_EQ(std::stoi(f[15]), h.blackLevel);
    EXPECT_EQ(std::stoi(f[16]), h.meteringMode);
}

// Bool() runs every TEST_P of KeltraByteOrder twice, including those further down the file; the
// lambda turns the parameter into a readable suffix for the test name.
INSTANTIATE_TEST_SUITE_P(BothOrders, KeltraByteOrder, testing::Bool(),
                         [](const auto& info) { return info.param ? "BigEndian" : "LittleEndian"; });

TEST(KeltraPicture, LayoutsAndRefusedCaptures)
{
    // Both layouts are accepted, with the full image in a sub-IFD or in IFD0, as long as there is
    // a preview marked reduced-resolution and a full image that is not. The photometric value 2
    // (RGB) passes as well, 5 (CMYK) does not.
    struct {
        const char* name;
        std::function<void(sKeltraCapture&)> change;
        bool ok;
    } cases[] = {
        {"typical", [](sKeltraCapture&) {}, true},
        {"full-resolution IFD0 with the preview as next IFD", [](sKeltraCapture& c) { c.subIfdLayout = false; }, true},
        {"full-resolution IFD0 alone",
         [](sKeltraCapture& c) {
             // With the full image in IFD0 the preview is the next IFD; taking it away leaves no
             // preview at all, and the capture is refused.
             c.subIfdLayout = false;
             c.withPreview = false;
         },
         false},
        {"preview not reduced-resolution", [](sKeltraCapture& c) { c.previewSubfileType = 0; }, false},
        {"full image reduced-resolution", [](sKeltraCapture& c) { c.fullSubfileType = 1; }, false},
        {"full image RGB", [](sKeltraCapture& c) { c.fullPhotometric = 2; }, true},
        {"full image CMYK", [](sKeltraCapture& c) { c.fullPhotometric = 5; }, false},
    };
    for (const auto& c : cases) {
        sKeltraCapture capture = lgtest::TypicalCapture();
        c.change(capture);
        auto r = Read(capture);
        EXPECT_EQ(r->ok, c.ok) << c.name;
        // Checked for refused captures too: the header size has its default whether or not the
        // read succeeds.
        EXPECT_EQ(r->picture->GetHeader().headerSize, CKeltraPicture::kDefaultHeaderSize) << c.name;
        if (c.ok) {
            // The width is that of the full image in either layout; the preview's would be 12.
            EXPECT_EQ(r->picture->GetHeader().width, 24) << c.name;
        }
    }
    // Not a TIFF at all.
    auto r = Read(std::vector<uint8_t>(64, 'x'));
    // The bytes begin with neither II nor MM, so there is no byte order to read anything with.
    EXPECT_FALSE(r->ok);
    // A picture without a stream must answer every call with a failure or an empty result,
    // including AddHeader after a failed read.
    CKeltraPicture none(nullptr);
    EXPECT_FALSE(none.ReadTiffHeader(false));
    none.AddHeader();
    EXPECT_FALSE(none.SeekToRaw());
    EXPECT_TRUE(none.ReadPreviewRGB().empty());
}

TEST(KeltraPicture, FieldsFromTheTags)
{
    using tCheck = std::function<void(const sPictureHeader&)>;
    // Each row edits a fresh typical capture and checks just the fields its edit should move. The
    // loop below runs all rows in both byte orders.
    struct {
        const char* name;
        std::function<void(sKeltraCapture&)> change;
        tCheck check;
    } cases[] = {
        {"date with colons",
         [](sKeltraCapture& c) { Put(c.ifd0, Text(306, "2018:05:12 10:20:30")); },
         [](const sPictureHeader& h) {
             EXPECT_EQ(h.year, 2018);
             EXPECT_EQ(h.second, 30);
         }},
        {"date with blanks and dashes",
         [](sKeltraCapture& c) { Put(c.ifd0, Text(306, "2018-05-12 10-20-30")); },
         [](const sPictureHeader& h) { EXPECT_EQ(h.minute, 20); }},
        {"date with slashes stays unset",
         [](sKeltraCapture& c) { Put(c.ifd0, Text(306, "2018/05/12 10:20:30")); },
         [](const sPictureHeader& h) {
             // Slashes are not accepted as separators. The time is dropped together with the date,
             // although its own colons are fine.
             EXPECT_EQ(h.year, 0);
             EXPECT_EQ(h.hour, 0);
         }},
        {"short date stays unset",
         [](sKeltraCapture& c) { Put(c.ifd0, Text(306, "2018:05:12 10:20")); },
         [](const sPictureHeader& h) { EXPECT_EQ(h.year, 0); }},
        {"image id in lower case",
         [](sKeltraCapture& c) { Put(c.exif, Text(42016, "000000000000000000000000abcdef09")); },
         [](const sPictureHeader& h) {
             EXPECT_EQ(h.imageIdHigh, 0);
             // The low half comes from the last eight digits. 0xABCDEF09 has its top bit set and
             // is negative in the signed field, hence the cast.
             EXPECT_EQ(uint32_t(h.imageIdLow), 0xABCDEF09u);
         }},
        {"image id with a character that is not hexadecimal",
         [](sKeltraCapture& c) { Put(c.exif, Text(42016, "0000000000000000000000010000000G")); },
         [](const sPictureHeader& h) {
             // A text that is present but does not parse gives 1 and 1. The digits before the G
             // would make the low half 0 and the typical capture has 2, so the 1 comes from
             // neither. A missing tag gives -1 and -1, as a later row checks.
             EXPECT_EQ(h.imageIdHigh, 1);
             EXPECT_EQ(h.imageIdLow, 1);
         }},
        {"image id of 31 characters",
         [](sKeltraCapture& c) { Put(c.exif, Text(42016, "000000000000000000000001000000F")); },
         [](const sPictureHeader& h) { EXPECT_EQ(h.imageIdLow, 1); }},
        {"no image id keeps all ones",
         [](sKeltraCapture& c) { Remove(c.exif, 42016); },
         [](const sPictureHeader& h) {
             EXPECT_EQ(h.imageIdHigh, -1);
             EXPECT_EQ(h.imageIdLow, -1);
         }},
        {"exposure from ShutterSpeedValue",
         [](sKeltraCapture& c) {
             // ExposureTime has to be absent for ShutterSpeedValue to count. That tag is a power
             // of two: -1/1 means 2 to the power 1, or 2 seconds, which the header keeps as
             // 2000/1000.
             Remove(c.exif, 33434);
             Put(c.exif, Ints(37377, 10, {-1, 1}));
         },
         [](const sPictureHeader& h) {
             EXPECT_EQ(h.exposureNumerator, 2000) << "2 s to the millisecond";
             EXPECT_EQ(h.exposureDenominator, 1000);
         }},
        {"exposure time whose terms do not fit 16 bits is reduced",
         [](sKeltraCapture& c) { Put(c.exif, Ints(33434, 5, {10000, 1250000})); },
         [](const sPictureHeader& h) {
             // 1250000 is above 65535, so the fraction is divided by the common factor 10000, and
             // 10000/1250000 becomes 1/125.
             EXPECT_EQ(h.exposureNumerator, 1);
             EXPECT_EQ(h.exposureDenominator, 125);
         }},
        {"no exposure time",
         [](sKeltraCapture& c) { Remove(c.exif, 33434); },
         [](const sPictureHeader& h) {
             // With neither an exposure time nor a shutter speed to use, both terms are 0, so a
             // caller must test the denominator before dividing.
             EXPECT_EQ(h.exposureNumerator, 0);
             EXPECT_EQ(h.exposureDenominator, 0);
         }},
        {"focal length 45000/1000 stays positive",
         [](sKeltraCapture& c) { Put(c.exif, Ints(37386, 5, {45000, 1000})); },
         [](const sPictureHeader& h) { EXPECT_EQ(h.focalLength, 45u << 16 | 1); }},
        {"focal length over 0 is missing",
         [](sKeltraCapture& c) { Put(c.exif, Ints(37386, 5, {80, 0})); },
         [](const sPictureHeader& h) { EXPECT_EQ(h.focalLength, 0u); }},
        {"f-number over 0",
         [](sKeltraCapture& c) { Put(c.exif, Ints(33437, 5, {56, 0})); },
         [](const sPictureHeader& h) { EXPECT_EQ(h.fNumberTimes10, 0); }},
        {"maker saturation wins over Exif",
         [](sKeltraCapture& c) {
             // Both saturation tags are set, to different values, to show which one is used: 1 in
             // Exif and 7 in the maker note.
             Put(c.exif, Ints(41993, 3, {1}));
             Put(c.makerNote, Ints(16, 3, {7}));
         },
         [](const sPictureHeader& h) { EXPECT_EQ(h.saturationCode, 7); }},
        {"Exif saturation",
         [](sKeltraCapture& c) { Put(c.exif, Ints(41993, 3, {2})); },
         [](const sPictureHeader& h) { EXPECT_EQ(h.saturationCode, 1); }},
        {"rotation only for back types above 14",
         [](sKeltraCapture& c) { Put(c.makerNote, Ints(18, 3, {14})); },
         [](const sPictureHeader& h) { EXPECT_EQ(h.rotation, 0); }},
        {"rotation 180",
         [](sKeltraCapture& c) { Put(c.ifd0, Ints(274, 3, {3})); },
         [](const sPictureHeader& h) { EXPECT_EQ(h.rotation, 180); }},
        {"rotation 270",
         [](sKeltraCapture& c) { Put(c.ifd0, Ints(274, 3, {8})); },
         [](const sPictureHeader& h) { EXPECT_EQ(h.rotation, 270); }},
        {"suspicious crop origin keeps the full image",
         [](sKeltraCapture& c) { Put(c.full, Ints(50719, 3, {32001, 4})); },
         [](const sPictureHeader& h) {
             // An origin of 32001 is not believed. The whole crop then falls back to the full 24 x
             // 16 image, and the top of 4, plausible by itself, is dropped with it.
             EXPECT_EQ(h.cropLeft, 0);
             EXPECT_EQ(h.cropTop, 0);
             EXPECT_EQ(h.cropRight, 24);
             EXPECT_EQ(h.cropBottom, 16);
         }},
        {"crop origin as rationals",
         [](sKeltraCapture& c) { Put(c.full, Ints(50719, 5, {6, 2, 2, 1})); },
         [](const sPictureHeader& h) {
             // 6/2 is 3. The crop width of 20 is unchanged, so the right edge moves along to 23.
             EXPECT_EQ(h.cropLeft, 3);
             EXPECT_EQ(h.cropRight, 23);
         }},
        {"black level as a rational",
         [](sKeltraCapture& c) { Put(c.full, Ints(50714, 5, {1000, 4})); },
         [](const sPictureHeader& h) { EXPECT_EQ(h.blackLevel, 250); }},
        {"back type 15",
         [](sKeltraCapture& c) {
             Put(c.makerNote, Ints(18, 3, {15}));
             // Entry 19 holds the raw correction. Without it the value depends on the back and
             // sensor: 1 for this back type 15, and 510 for sensor type 9 in the next row.
             Remove(c.makerNote, 19);
             c.fullWidth = 4096;
             c.fullHeight = 2;
         },
         [](const sPictureHeader& h) {
             EXPECT_EQ(h.cameraModelCode, 128u);
             EXPECT_EQ(h.rawCorrection, 1u);
         }},
        {"sensor type 9 without a raw correction",
         [](sKeltraCapture& c) {
             Put(c.makerNote, Ints(17, 3, {9}));
             Remove(c.makerNote, 19);
         },
         [](const sPictureHeader& h) { EXPECT_EQ(h.rawCorrection, 510u); }},
        {"maker model code wins",
         [](sKeltraCapture& c) { Put(c.makerNote, Ints(12, 3, {140})); },
         [](const sPictureHeader& h) { EXPECT_EQ(h.cameraModelCode, 140u); }},
        {"unknown model through UniqueCameraModel",
         [](sKeltraCapture& c) {
             // UniqueCameraModel is consulted when the Model text is unknown, and this one gives
             // 250. The next row leaves it out and gets 99.
             Put(c.ifd0, Text(272, "Nothing Known"));
             Put(c.ifd0, Text(50708, "Black Box"));
         },
         [](const sPictureHeader& h) { EXPECT_EQ(h.cameraModelCode, 250u); }},
        {"unknown model without UniqueCameraModel",
         [](sKeltraCapture& c) { Put(c.ifd0, Text(272, "Nothing Known")); },
         [](const sPictureHeader& h) { EXPECT_EQ(h.cameraModelCode, 99u); }},
        {"camera module Varnelholm VN5",
         [](sKeltraCapture& c) {
             // The maker note must not name a back type, or the Make and Model texts are not used
             // to recognise a camera module. The sensor type is removed as well, so that 18 can
             // only come from the module.
             Remove(c.makerNote, 18);
             Remove(c.makerNote, 17);
             Put(c.ifd0, Text(271, "Varnelholm"));
             Put(c.ifd0, Text(272, "VN5"));
         },
         [](const sPictureHeader& h) {
             EXPECT_EQ(h.sensorType, 18u);
             EXPECT_EQ(h.backType, 100u);
             EXPECT_EQ(h.cameraModelCode, 200u);
         }},
        {"camera module Quintara VN9",
         [](sKeltraCapture& c) {
             Remove(c.makerNote, 18);
             Put(c.ifd0, Text(271, "Quintara"));
             Put(c.ifd0, Text(272, "VN9"));
         },
         [](const sPictureHeader& h) { EXPECT_EQ(h.cameraModelCode, 200u); }},
        {"the configured module model code",
         [](sKeltraCapture& c) {
             // This row depends on the SetCameraModuleModel call before the loop, which makes
             // TESTMODULE a known module name.
             Remove(c.makerNote, 18);
             Put(c.ifd0, Text(271, "Varnelholm"));
             Put(c.ifd0, Text(272, "TESTMODULE"));
         },
         [](const sPictureHeader& h) { EXPECT_EQ(h.backType, 100u); }},
        {"Quintara with the module model code is no module",
         [](sKeltraCapture& c) {
             Remove(c.makerNote, 18);
             Put(c.ifd0, Text(271, "Quintara"));
             Put(c.ifd0, Text(272, "TESTMODULE"));
         },
         [](const sPictureHeader& h) { EXPECT_EQ(h.backType, 13u); }},
        {"a maker note back type is no module",
         [](sKeltraCapture& c) {
             Put(c.ifd0, Text(271, "Varnelholm"));
             Put(c.ifd0, Text(272, "VN5"));
         },
         [](const sPictureHeader& h) {
             // The typical capture keeps its entry 18 here, so the back type 20 from the maker
             // note wins over matching Make and Model texts.
             EXPECT_EQ(h.backType, 20u);
             EXPECT_NE(h.cameraModelCode, 200u);
         }},
        {"preview type 16 on back 62 is 18",
         [](sKeltraCapture& c) {
             // Preview type 16 alone does not decide the shot mode: back type 62 turns it into 18,
             // while back type 66 in the next row leaves it at 16.
             Put(c.makerNote, Ints(30, 3, {16}));
             Put(c.makerNote, Ints(18, 3, {62}));
         },
         [](const sPictureHeader& h) { EXPECT_EQ(h.shotMode, 18); }},
        {"preview type 16 on back 66 stays",
         [](sKeltraCapture& c) {
             Put(c.makerNote, Ints(30, 3, {16}));
             Put(c.makerNote, Ints(18, 3, {66}));
         },
         [](const sPictureHeader& h) { EXPECT_EQ(h.shotMode, 16); }},
        {"compressed preview is 20",
         [](sKeltraCapture& c) { c.previewCompression = 7; },
         [](const sPictureHeader& h) { EXPECT_EQ(h.shotMode, 20); }},
        {"lossless full image",
         [](sKeltraCapture& c) { c.fullCompression = 7; },
         [](const sPictureHeader& h) {
             EXPECT_TRUE(h.lossless);
             // The writer's compressed strip is 64 bytes long, not the 768 of the uncompressed
             // image, so the count must come from the tag and not from the image size.
             EXPECT_EQ(h.firstStripByteCount, 64u);
         }},
        {"compression 65123",
         [](sKeltraCapture& c) { c.fullCompression = 65123; },
         [](const sPictureHeader& h) { EXPECT_TRUE(h.compression65123); }},
        {"RGB full image",
         [](sKeltraCapture& c) { c.fullPhotometric = 2; },
         [](const sPictureHeader& h) { EXPECT_FALSE(h.rawPhotometric); }},
        {"maker neutral gains",
         [](sKeltraCapture& c) { Put(c.makerNote, Ints(13, 8, {8192, 16384, -4096})); },
         [](const sPictureHeader& h) {
             // The maker note's gains are signed 16-bit numbers in units of 1/8192: 16384 is 2.0
             // and -4096 is -0.5. They are used as they are, unlike AsShotNeutral.
             EXPECT_DOUBLE_EQ(h.whiteBalanceGains[0], 1.0);
             EXPECT_DOUBLE_EQ(h.whiteBalanceGains[1], 2.0);
             EXPECT_DOUBLE_EQ(h.whiteBalanceGains[2], -0.5);
         }},
        {"AsShotNeutral with a zero numerator",
         [](sKeltraCapture& c) { Put(c.exif, Ints(50728, 5, {0, 1, 1, 1, 4, 1})); },
         [](const sPictureHeader& h) {
             // Gains are the reciprocals of AsShotNeutral, so 4/1 gives 0.25. A neutral of 0/1 has
             // no reciprocal and gives 0 instead of infinity.
             EXPECT_DOUBLE_EQ(h.whiteBalanceGains[0], 0.0);
             EXPECT_DOUBLE_EQ(h.whiteBalanceGains[2], 0.25);
         }},
        {"colour matrix",
         [](sKeltraCapture& c) { Put(c.makerNote, Ints(14, 8, {8192, -8192, 0, 0, 4096, 0, 0, 0, 16384})); },
         [](const sPictureHeader& h) {
             // The matrix uses the same 1/8192 units, stored row by row, so index 4 is the centre:
             // 4096 / 8192 = 0.5.
             EXPECT_DOUBLE_EQ(h.colorMatrix[1], -1.0);
             EXPECT_DOUBLE_EQ(h.colorMatrix[4], 0.5);
             EXPECT_DOUBLE_EQ(h.colorMatrix[8], 2.0);
         }},
        {"no white level keeps the scale",
         [](sKeltraCapture& c) { Remove(c.exif, 50717); },
         [](const sPictureHeader& h) { EXPECT_DOUBLE_EQ(h.whiteScale, 1.0); }},
        {"imprints with content",
         [](sKeltraCapture& c) {
             Put(c.makerNote, Ints(23, 7, {1, 0, 5}));
             Put(c.makerNote, Ints(24, 7, {1, 0}));
         },
         [](const sPictureHeader& h) {
             EXPECT_TRUE(h.imprintValid);
             // The bytes of entries 23 and 24 are joined into one array: 1, 0, 5 take indices 0 to
             // 2, and index 3 is the first byte of entry 24.
             EXPECT_EQ(h.imprint[2], 5);
             EXPECT_EQ(h.imprint[3], 1);
         }},
        {"imprints that are zeroed",
         [](sKeltraCapture& c) {
             Put(c.makerNote, Ints(23, 7, {1, 0, 0}));
             Put(c.makerNote, Ints(24, 7, {1, 0}));
         },
         [](const sPictureHeader& h) {
             // Only the third byte differs from the row above, 0 instead of 5, and that is enough
             // to make the imprint invalid.
             EXPECT_FALSE(h.imprintValid);
             EXPECT_EQ(h.imprint[3], 1) << "copied all the same";
         }},
        {"imprints longer than 40 bytes are not copied",
         [](sKeltraCapture& c) {
             // 30 + 11 = 41 bytes is one more than the 40 allowed, so neither part is copied and
             // the array stays zero.
             Put(c.makerNote, Ints(23, 7, std::vector<int64_t>(30, 1)));
             Put(c.makerNote, Ints(24, 7, std::vector<int64_t>(11, 1)));
         },
         [](const sPictureHeader& h) {
             EXPECT_FALSE(h.imprintValid);
             EXPECT_EQ(h.imprint[0], 0);
         }},
        {"top black size halves, larger first",
         [](sKeltraCapture& c) { Put(c.makerNote, Ints(27, 3, {5, 9})); },
         [](const sPictureHeader& h) {
             EXPECT_EQ(h.topBlackSize[0], 9);
             EXPECT_EQ(h.topBlackSize[1], 5);
         }},
        {"top black size as one LONG",
         [](sKeltraCapture& c) { Put(c.makerNote, Ints(27, 4, {0x00020007})); },
         [](const sPictureHeader& h) {
             // A single LONG is split into 16-bit halves, 2 above and 7 below, and the larger
             // again goes first.
             EXPECT_EQ(h.topBlackSize[0], 7);
             EXPECT_EQ(h.topBlackSize[1], 2);
         }},
        {"top black size as two LONGs, height and width",
         [](sKeltraCapture& c) { Put(c.makerNote, Ints(27, 4, {8, 8384})); },
         [](const sPictureHeader& h) {
             // Two LONGs are ordered by size too, not by position: 8384 comes second in the file
             // and first in the header.
             EXPECT_EQ(h.topBlackSize[0], 8384);
             EXPECT_EQ(h.topBlackSize[1], 8);
         }},
        {"shot count out of range",
         [](sKeltraCapture& c) { Put(c.makerNote, Ints(33, 3, {18, 1, 2})); },
         [](const sPictureHeader& h) { EXPECT_EQ(h.shotCount, 0); }},
        {"no value 74",
         [](sKeltraCapture& c) { Remove(c.makerNote, 74); },
         [](const sPictureHeader& h) { EXPECT_EQ(h.makerNoteValue74, 255u); }},
        {"no maker note keeps the defaults",
         [](sKeltraCapture& c) { c.makerNote.clear(); },
         [](const sPictureHeader& h) {
             // These are the values a capture without a maker note ends up with. A changed default
             // shows up here first, since the typical capture overwrites several of them.
             EXPECT_EQ(h.sensorType, 7u);
             EXPECT_EQ(h.backType, 13u);
             EXPECT_EQ(h.compressionMaker, 1);
             EXPECT_EQ(h.approvalLevel, 255);
             EXPECT_EQ(h.lightCode, 0xA003);
             EXPECT_EQ(h.exposureTiming[0], 0u);
         }},
    };
    // The module name is a static setting shared by the whole test program, so it is set before
    // the rows run and cleared after the loop.
    CRawTiffHeader::SetCameraModuleModel("TESTMODULE");
    for (const auto& c : cases) {
        // The checks run inside lambdas, where a failure message would show the line but not the
        // row; the trace adds the row's name.
        SCOPED_TRACE(c.name);
        for (bool bigEndian : {false, true}) {
            // Built anew for each byte order, because the row's change edits the capture itself.
            sKeltraCapture capture = lgtest::TypicalCapture();
            capture.bigEndian = bigEndian;
            c.change(capture);
            auto r = Read(capture);
            ASSERT_TRUE(r->ok) << bigEndian;
            c.check(r->picture->GetHeader());
        }
    }
    CRawTiffHeader::SetCameraModuleModel("");
}

TEST(KeltraPicture, GeometryCheckAndSecondSubIfd)
{
    // The limits depend on the sensor type. For 9 a width of 7150 passes and 7149 does not, and a
    // height of 5550 is still accepted. For 6 the sides are not interchangeable: 4100 x 5400
    // passes, 5400 x 4100 fails. Type 17 accepts even 9999 x 7.
    struct {
        uint32_t sensor, width, height;
        bool ok;
    } cases[] = {
        {9, 7212, 5412, true},  {9, 7400, 5412, false}, {9, 7150, 5550, true}, {9, 7149, 5412, false},
        {6, 4100, 5400, true},  {6, 5400, 4100, false}, {8, 6500, 4900, true}, {8, 6500, 5001, false},
        {11, 8300, 6200, true}, {11, 8300, 6400, false}, {17, 9999, 7, true},
    };
    for (const auto& c : cases) {
        sKeltraCapture capture = lgtest::TypicalCapture();
        Put(capture.makerNote, Ints(17, 3, {int64_t(c.sensor)}));
        capture.fullWidth = c.width;
        capture.fullHeight = c.height;
        capture.fullCompression = 7;  // a few bytes stand for the large image
        Remove(capture.full, 50719);
        EXPECT_EQ(Read(capture, true)->ok, c.ok) << c.sensor << " " << c.width << "x" << c.height;
        EXPECT_TRUE(Read(capture, false)->ok) << "without the check every size passes";
    }

    // A second sub-IFD sets the header size and, when taller, becomes the preview.
    sKeltraCapture capture = lgtest::TypicalCapture();
    // With a height of 20 this sub-IFD is taller than the typical preview of 8 rows, which is the
    // condition for it to take over as preview.
    capture.secondWidth = 10;
    capture.secondHeight = 20;
    Put(capture.makerNote, Ints(30, 3, {16}));  // the second sub-IFD holds 8-bit samples
    Put(capture.makerNote, Ints(17, 3, {17}));  // a sensor type of any size
    std::vector<uint8_t> bytes = lgtest::WriteKeltraCapture(capture);
    CStreamDirectMemory stream(bytes.data(), bytes.size());
    CImageFileDirectory root(&stream, true, false);
    // The header ends where the first image data begins, so its size is the smaller of the strip
    // offsets of IFD0 and of the second sub-IFD. Sub-IFD 0 is the full image, so index 1 is the
    // second.
    uint32_t headerSize = std::min(root.GetStripOffset(0), root.GetSubIFD(1)->GetStripOffset(0));
    auto checked = Read(bytes, true);
    ASSERT_TRUE(checked->ok);
    const sPictureHeader& h = checked->picture->GetHeader();
    EXPECT_EQ(h.headerSize, headerSize);
    EXPECT_EQ(h.previewWidth, 10);
    EXPECT_EQ(h.previewHeight, 20);
    checked->picture->AddHeader();
    const std::vector<uint8_t>& header = checked->picture->GetHeaderBuffer();
    ASSERT_EQ(header.size(), std::max<size_t>(headerSize, 4096)) << "at least 4096 bytes";
    // Just the first headerSize bytes are compared, as the buffer may be longer than the header
    // because of its minimum length.
    EXPECT_EQ(0, std::memcmp(header.data(), bytes.data(), headerSize));
    // The second sub-IFD is used only with the geometry check. Without it the preview keeps its 8
    // rows and the header size its default.
    auto unchecked = Read(bytes, false);
    EXPECT_EQ(unchecked->picture->GetHeader().previewHeight, 8);
    EXPECT_EQ(unchecked->picture->GetHeader().headerSize, CKeltraPicture::kDefaultHeaderSize);
}

// A white-balance service that reports what it was asked.
class CRecordingWhiteBalance : public CWhiteBalanceService {
public:
    // A made-up table with easy numbers: preset 5 gives 1000 * (5 + 2) = 7000 K, with tint 30
    // throughout. Preset 4 has no entry and leaves kelvin and tint unwritten.
    bool GetWhiteBalancePreset(int32_t preset, double& kelvin, int32_t& tint) const override
    {
        lastPreset = preset;
        if (preset == 4)
            return false;
        kelvin = 1000.0 * (preset + 2);
        tint = 30;
        return true;
    }
    // The tint of 30 becomes 30 * -1 / 3000 = -0.01, the offset expected in the rows that find a
    // preset.
    double TintToUvOffset(int32_t tint) const override { return tint * -1.0 / 3000; }
    bool CalculateGainsFromTemperature(uint32_t sensorType, int32_t variant, double kelvin, double tintOffset,
                                       double gains[3]) const override
    {
        // The arguments are recorded and also written into the gains, so the test can see both
        // what the reader asked for and that it stored the answer unchanged.
        lastKelvin = kelvin;
        lastTint = tintOffset;
        lastVariant = variant;
        gains[0] = kelvin / 1000;
        gains[1] = double(sensorType);
        gains[2] = tintOffset;
        return true;
    }
    // Mutable because the overridden methods are const. A value of -1 means the method has not
    // been asked.
    mutable int32_t lastPreset = -1;
    mutable int32_t lastVariant = -1;
    mutable double lastKelvin = -1, lastTint = -1;
};

TEST(KeltraPicture, WhiteBalanceFromTheLightCode)
{
    // A code is either a preset or itself a temperature: 3200 and 6 are used as kelvin with tint
    // 0. 0xA005 is preset 2, so 1000 * (2 + 2) = 4000 K and a first gain of 4.
    struct {
        int64_t lightCode;
        int32_t preset;  // -1: a temperature
        double kelvin;
        double tint;
        uint16_t storedCode;
    } cases[] = {
        {0x8000, 5, 7000, -0.01, 0x8000},   // not of the preset pattern: preset 5
        {2, 0, 2000, -0.01, 0xA002},        // a bare preset code is stored with the pattern
        {0xA001, 4, 0, 0, 0xA001},          // the table has no entry: temperature 0
        {0xA005, 2, 4000, -0.01, 0xA005},
        {0xA006, 5, 7000, -0.01, 0xA006},
        {3200, -1, 3200, 0, 3200},
        {6, -1, 6, 0, 6},
    };
    auto service = std::make_shared<CRecordingWhiteBalance>();
    // The service is global to the program, so the test must unregister it again; it does so with
    // nullptr at the end, where it also checks the case without a service.
    SetWhiteBalanceService(service);
    for (const auto& c : cases) {
        sKeltraCapture capture = lgtest::TypicalCapture();
        Put(capture.makerNote, Ints(5, 3, {c.lightCode}));
        // 3/3, 1/1 and 7/7 make all three gains exactly 1, the state in which the reader works out
        // gains from the light code.
        Put(capture.exif, Ints(50728, 5, {3, 3, 1, 1, 7, 7}));
        Put(capture.makerNote, Ints(22, 3, {9}));
        // Cleared for each row, so that a row with a plain temperature must leave it at -1 and
        // cannot inherit the preset of the row before.
        service->lastPreset = -1;
        auto r = Read(capture);
        ASSERT_TRUE(r->ok);
        const sPictureHeader& h = r->picture->GetHeader();
        EXPECT_EQ(service->lastPreset, c.preset) << std::hex << c.lightCode;
        EXPECT_EQ(service->lastVariant, 9) << "the file's IR filter picks the LUT";
        EXPECT_DOUBLE_EQ(service->lastKelvin, c.kelvin) << std::hex << c.lightCode;
        EXPECT_DOUBLE_EQ(service->lastTint, c.tint) << std::hex << c.lightCode;
        EXPECT_EQ(h.lightCode, c.storedCode);
        EXPECT_DOUBLE_EQ(h.whiteBalanceGains[0], c.kelvin / 1000);
        EXPECT_DOUBLE_EQ(h.whiteBalanceGains[1], 6.0) << "the sensor type";
    }
    // Gains other than 1 are kept as they are.
    sKeltraCapture capture = lgtest::TypicalCapture();
    // The typical gains 2, 1 and 1.5 are left alone here, so even a preset light code must not
    // reach the service.
    Put(capture.makerNote, Ints(5, 3, {0x8000}));
    service->lastPreset = -1;
    EXPECT_TRUE(Read(capture)->ok);
    EXPECT_EQ(service->lastPreset, -1);

    // Without the colour subsystem the gains stay 1, 1, 1.
    SetWhiteBalanceService(nullptr);
    // The gains are set back to 1, 1, 1 in the same capture, so it is the missing service, and not
    // the gains, that keeps the light code from being used.
    Put(capture.exif, Ints(50728, 5, {3, 3, 1, 1, 7, 7}));
    auto r = Read(capture);
    ASSERT_TRUE(r->ok);
    for (double g : r->picture->GetHeader().whiteBalanceGains)
        EXPECT_DOUBLE_EQ(g, 1.0);
}

TEST(KeltraPicture, AddHeaderBlocks)
{
    // An 8-bit preview (preview type 16), the extra dark rows and the raw data place.
    sKeltraCapture capture = lgtest::TypicalCapture();
    capture.preview16 = false;
    Put(capture.makerNote, Ints(30, 3, {16}));
    Put(capture.makerNote, Ints(29, 3, {1, 2}));
    std::vector<int64_t> dark(16);
    // The bytes run from 1 to 16, so the last one shows that the whole block was copied, not just
    // its start.
    for (size_t i = 0; i < dark.size(); ++i)
        dark[i] = int64_t(i + 1);
    Put(capture.makerNote, Ints(28, 7, dark));
    auto r = Read(capture);
    ASSERT_TRUE(r->ok);
    CKeltraPicture& p = *r->picture;
    EXPECT_EQ(p.GetHeader().extraPreviewDarkData[1], 16);
    p.AddHeader();
    const std::vector<uint16_t>& preview = p.GetPreviewBuffer();
    // The buffer counts 16-bit elements, 288 of them, also for an 8-bit preview. Its samples fill
    // the first 288 bytes only, which is why they are read through a byte pointer below.
    ASSERT_EQ(preview.size(), 12u * 8 * 3);
    const auto* bytes = reinterpret_cast<const uint8_t*>(preview.data());
    EXPECT_EQ(bytes[3 * (12 * 2 + 5)], lgtest::detail::PreviewSample(5, 2, 0)) << "bytes at the start";
    const std::vector<uint16_t>& darkRows = p.GetPreviewDarkBuffer();
    // The 16 bytes need 8 elements of 16 bits, and the buffer has one more.
    ASSERT_EQ(darkRows.size(), 16u / 2 + 1);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(darkRows.data())[15], 16);
    std::vector<uint8_t> rgb = p.ReadPreviewRGB();
    ASSERT_EQ(rgb.size(), 12u * 8 * 3);
    // Index 7 is 3 * 2 + 1, the second sample of column 2 in row 0.
    EXPECT_EQ(rgb[7], lgtest::detail::PreviewSample(2, 0, 1));

    // Too few bytes for the dark rows' size: not loaded.
    Put(capture.makerNote, Ints(29, 3, {2, 2}));
    auto small = Read(capture);
    small->picture->AddHeader();
    EXPECT_TRUE(small->picture->GetPreviewDarkBuffer().empty());

    // The raw data place of the maker note wins over the strip.
    sKeltraCapture withTop = lgtest::TypicalCapture();
    Put(withTop.makerNote, Ints(26, 4, {200}));
    auto top = Read(withTop);
    ASSERT_TRUE(top->picture->SeekToRaw());
    EXPECT_EQ(top->stream->GetPosition(), 200u);
    sKeltraCapture notRaw = lgtest::TypicalCapture();
    Put(notRaw.makerNote, Ints(1, 3, {2}));
    EXPECT_FALSE(Read(notRaw)->picture->SeekToRaw()) << "compressed raw data";
    // Starts again from the typical capture; otherwise the compression set above would cause the
    // refusal and the photometric value would not be tested.
    notRaw = lgtest::TypicalCapture();
    notRaw.fullPhotometric = 2;
    EXPECT_FALSE(Read(notRaw)->picture->SeekToRaw()) << "an RGB image";
}

TEST(KeltraPicture, TopBlackDataFieldsExchanged)
{
    for (bool bigEndian : {false, true}) {
        sKeltraCapture capture = lgtest::TypicalCapture();
        capture.bigEndian = bigEndian;
        // The writer gives this entry a count of 1 and the value 1500000. The count is patched
        // afterwards, since the writer derives it from the number of values.
        Put(capture.makerNote, Ints(26, 4, {1500000}));
        std::vector<uint8_t> bytes = lgtest::WriteKeltraCapture(capture);
        uint32_t entry = EntryOffset(bytes, MakerNote, 26);
        Patch32(bytes, bigEndian, entry + 4, 3000000);  // the count
        auto r = Read(bytes);
        ASSERT_TRUE(r->ok);
        // The header takes both numbers of the entry, the patched count at index 0 and the value
        // at index 1.
        EXPECT_EQ(r->picture->GetHeader().topBlackData[0], 3000000);
        EXPECT_EQ(r->picture->GetHeader().topBlackData[1], 1500000);
        EXPECT_FALSE(r->picture->SeekToRaw()) << "the raw data place lies past the end";
    }
}

// Hostile captures: the reader and the block loaders never read or allocate past the file.
TEST(KeltraPicture, HostileCaptures)
{
    struct {
        const char* name;
        // The patch gets the finished file and its byte order. In an entry, offset 4 is the count
        // and offset 8 the value or data offset, so each row adds one of these to the entry's
        // position.
        std::function<void(std::vector<uint8_t>&, bool)> patch;
        std::function<void(sRead&)> check;
    } cases[] = {
        {"GPS text with a huge count",
         [](std::vector<uint8_t>& b, bool big) {
             uint32_t at = EntryOffset(b, [](const CImageFileDirectory& root) { return root.FindSubDirectory(34853); },
                                       29);
             // The text now claims 1 GiB. A reader that allocated by the count before comparing it
             // with the file would try to reserve that much.
             Patch32(b, big, at + 4, 0x40000000);
         },
         [](sRead& r) {
             ASSERT_TRUE(r.ok);
             ASSERT_NE(r.picture->GetGpsIfd(), nullptr);
             EXPECT_EQ(r.picture->GetGpsIfd()->FindTag(29), nullptr) << "values not in the file are left out";
             // One bad tag is dropped alone; the rest of the GPS directory is still copied.
             EXPECT_NE(r.picture->GetGpsIfd()->FindTag(2), nullptr);
         }},
        {"GPS rationals past the end",
         [](std::vector<uint8_t>& b, bool big) {
             uint32_t at = EntryOffset(b, [](const CImageFileDirectory& root) { return root.FindSubDirectory(34853); },
                                       2);
             // The three rationals need 24 bytes, and the patched offset leaves 8 before the end
             // of the file.
             Patch32(b, big, at + 8, uint32_t(b.size()) - 8);
         },
         [](sRead& r) {
             ASSERT_TRUE(r.ok);
             EXPECT_EQ(r.picture->GetGpsIfd()->FindTag(2), nullptr);
         }},
        {"multi-shot list with a huge count",
         [](std::vector<uint8_t>& b, bool big) { Patch32(b, big, EntryOffset(b, MakerNote, 33) + 4, 0xFFFFFFF0u); },
         [](sRead& r) {
             // Only the first 36 values are read, whatever the count says.
             ASSERT_TRUE(r.ok);
             EXPECT_EQ(r.picture->GetHeader().shotCount, 4);
             EXPECT_EQ(r.picture->GetHeader().shotPositions[3], 3);
         }},
        {"extra dark rows past the end",
         [](std::vector<uint8_t>& b, bool big) { Patch32(b, big, EntryOffset(b, MakerNote, 28) + 4, 0x7FFFFFF0u); },
         [](sRead& r) {
             ASSERT_TRUE(r.ok);
             r.picture->AddHeader();
             EXPECT_TRUE(r.picture->GetPreviewDarkBuffer().empty());
         }},
        {"preview strip past the end",
         [](std::vector<uint8_t>& b, bool big) {
             uint32_t at = EntryOffset(b, [](const CImageFileDirectory& root) { return &root; }, 273);
             // The strip now starts 16 bytes before the end, while the 12 x 8 RGB preview needs
             // 288.
             Patch32(b, big, at + 8, uint32_t(b.size()) - 16);
         },
         [](sRead& r) {
             // Refusing the header is as good as accepting it here; what counts is that no preview
             // is loaded once it is accepted.
             if (!r.ok)
                 return;
             r.picture->AddHeader();
             EXPECT_TRUE(r.picture->GetPreviewBuffer().empty());
             EXPECT_TRUE(r.picture->ReadPreviewRGB().empty());
         }},
        {"raw strip past the end",
         [](std::vector<uint8_t>& b, bool big) {
             // Tag 273 is the strip offset, and sub-IFD 0 is the full image, so this moves the raw
             // data 100 bytes past the end and leaves the preview alone.
             uint32_t at = EntryOffset(b, [](const CImageFileDirectory& root) { return root.GetSubIFD(0); }, 273);
             Patch32(b, big, at + 8, uint32_t(b.size()) + 100);
         },
         [](sRead& r) {
             if (r.ok) {
                 EXPECT_FALSE(r.picture->SeekToRaw());
             }
         }},
    };
    for (const auto& c : cases) {
        for (bool bigEndian : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (bigEndian ? " MM" : " II"));
            sKeltraCapture capture = lgtest::TypicalCapture();
            capture.bigEndian = bigEndian;
            capture.preview16 = false;
            // The dark rows are added to every capture, since one row patches entry 28 and its
            // offset can be found only if the tag exists.
            Put(capture.makerNote, Ints(28, 7, std::vector<int64_t>(16, 3)));
            Put(capture.makerNote, Ints(29, 3, {1, 2}));
            Put(capture.makerNote, Ints(30, 3, {16}));
            std::vector<uint8_t> bytes = lgtest::WriteKeltraCapture(capture);
            c.patch(bytes, bigEndian);
            auto r = Read(bytes);
            c.check(*r);
        }
    }
}

TEST(KeltraPicture, HugeSizesAllocateNothing)
{
    // A compressed preview claiming 65535 x 65535 pixels: nothing of the file bounds it.
    sKeltraCapture capture = lgtest::TypicalCapture();
    capture.previewCompression = 7;
    // 65535 x 65535 x 3 is about 12.9 billion samples. A compressed strip's length says nothing
    // about the decoded size, so the loaders cannot check the claim against the file and must not
    // allocate by it.
    capture.previewWidth = 65535;
    capture.previewHeight = 65535;
    auto r = Read(capture);
    ASSERT_TRUE(r->ok);
    EXPECT_EQ(r->picture->GetHeader().shotMode, 20);
    r->picture->AddHeader();
    EXPECT_TRUE(r->picture->GetPreviewBuffer().empty());
    EXPECT_TRUE(r->picture->ReadPreviewRGB().empty());

    // Sizes the 16-bit picture header cannot hold are refused.
    capture = lgtest::TypicalCapture();
    capture.fullCompression = 7;
    // 70000 does not fit 16 bits; cut down it would be stored as 4464.
    capture.fullWidth = 70000;
    EXPECT_FALSE(Read(capture)->ok);
}

TEST(KeltraPicture, EveryCutOfTheFileReadsSafely)
{
    for (bool bigEndian : {false, true}) {
        sKeltraCapture capture = lgtest::TypicalCapture();
        capture.bigEndian = bigEndian;
        capture.secondWidth = 6;
        capture.secondHeight = 20;
        Put(capture.makerNote, Ints(28, 7, std::vector<int64_t>(16, 3)));
        Put(capture.makerNote, Ints(29, 3, {1, 2}));
        std::vector<uint8_t> bytes = lgtest::WriteKeltraCapture(capture);
        size_t readable = 0;
        // The step of 7 moves the cut through headers, entries and data at changing alignments. It
        // reaches the full length only when that is a multiple of 7, so the whole file is read
        // once more after the loop.
        for (size_t length = 0; length <= bytes.size(); length += 7) {
            std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + ptrdiff_t(length));
            for (bool check : {false, true}) {
                auto r = Read(cut, check);
                // The loaders run even when the header was refused, because a half-read header
                // must not lead them outside the file either.
                r->picture->AddHeader();
                r->picture->SeekToRaw();
                std::vector<uint8_t> rgb = r->picture->ReadPreviewRGB();
                // The buffer counts 16-bit elements, so twice its size is its bytes. These can
                // never exceed the file that was meant to supply them.
                EXPECT_LE(r->picture->GetPreviewBuffer().size() * 2, cut.size()) << "16-bit preview";
                readable += r->ok ? 1 : 0;
            }
        }
        // Without this the loop could pass by refusing every cut and never reach the loaders with
        // an accepted header.
        EXPECT_GT(readable, 0u);
        EXPECT_TRUE(Read(bytes)->ok);
    }
}

// ---------------------------------------------------------------------------------------
// The readers the picture header stands on: texts and tag values at file offsets, tags of
// the Exif and maker-note directories, and the GPS copy. Offsets and counts come from the
// file, so each must stay inside the stream whatever they say.

// A stream of 1024 bytes with values 1, 2, 3, ... of every element size from offset 16, in
// the given byte order.
struct sValueStream {
    static constexpr uint32_t kAt = 16;
    std::vector<uint8_t> bytes = std::vector<uint8_t>(1024, 0);
    std::unique_ptr<CStreamDirectMemory> stream;
    std::unique_ptr<CKeltraPicture> picture;

    sValueStream(bool bigEndian, uint32_t elementSize)
    {
        stream = std::make_unique<CStreamDirectMemory>(bytes.data(), bytes.size());
        // Set before the values are written, so they are stored in the wanted byte order. It stays
        // set for the picture, which must read them back with the same order.
        stream->SetSwap(bigEndian);
        stream->SetPosition(kAt);
        // Stops before an element would cross the end, so the last 4-byte value is number 252.
        // Single bytes wrap to 0 after 255, beyond the 80 that a test compares.
        for (uint32_t i = 1; stream->GetPosition() + elementSize <= bytes.size(); ++i) {
            if (elementSize == 1)
                stream->WriteUChar(uint8_t(i));
            else if (elementSize == 2)
                stream->WriteUShort(uint16_t(i));
            else
                stream->WriteULong(i);
        }
        stream->SetPosition(0);
        picture = std::make_unique<CKeltraPicture>(stream.get());
    }
};

TEST(KeltraPictureReaders, ReadTagValueStaysInsideItsBufferAndTheStream)
{
    struct sCase {
        const char* name;
        uint16_t type;
        uint32_t count;
        uint32_t field;   // the data offset
        // A failed read still reports the element size if the type has one, but leaves the count
        // alone.
        bool ok;
        uint64_t count2;  // count afterwards; 999 is the caller's
        uint32_t elementSize;
        uint32_t values;  // values 1..n read into the buffer, each of the element size
    };
    const uint32_t at = sValueStream::kAt;
    // The 80-byte buffer sets the limits: 80 bytes, 40 shorts, 20 longs or 10 signed rationals.
    // Unsigned rationals of 320 bytes or more return their byte size and just the offset.
    // 0x20000001 * 8 is 0x100000008, which would be 8 in 32 bits and look small.
    const sCase cases[] = {
        {"RationalsOf320BytesGiveTheirOffset", 5, 40, at, true, 320, 8, 0},
        {"ShortsReadTheFirst40", 3, 50, at, true, 40, 2, 40},
        {"BytesFillTheBuffer", 1, 200, at, true, 80, 1, 80},
        {"LongsFillTheBuffer", 9, 30, at, true, 20, 4, 20},
        {"SRationalsFillTheBuffer", 10, 30, at, true, 10, 8, 10},
        {"FewRationalsAreRead", 5, 3, at, true, 3, 8, 3},
        {"ACountThatWouldWrapIn32Bits", 5, 0x20000001, at, true, 0x100000008ull, 8, 0},
        {"ValuesPastTheStreamEnd", 3, 20, 1024 - 10, false, 999, 2, 0},
        {"AnOffsetPastTheStream", 4, 2, 0xFFFFFFF0u, false, 999, 4, 0},
        {"Floats", 11, 30, at, false, 999, 0, 0},
        {"NoType", 0, 30, at, false, 999, 0, 0},
    };
    for (bool bigEndian : {false, true}) {
        for (const sCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (bigEndian ? " MM" : " II"));
            // Rationals are two 32-bit terms, so the stream gets 4-byte values for them. Types
            // without a size still need an element of at least 1, or the writing loop would never
            // advance.
            sValueStream v(bigEndian, c.elementSize == 8 ? 4 : std::max(c.elementSize, 1u));
            CTag tag(1, c.type, c.count, c.field);
            // The guard lies directly behind the buffer, so a read that runs over the 80 bytes
            // changes it, and the comparison below notices.
            struct {
                CKeltraPicture::tTagValueBuffer buffer;
                std::array<uint8_t, 16> guard;
            } out;
            out.buffer.fill(0xEE);
            out.guard.fill(0xEE);
            uint64_t count = 999;
            uint32_t elementSize = 0;
            ASSERT_EQ(v.picture->ReadTagValue(count, elementSize, out.buffer, tag), c.ok);
            EXPECT_EQ(count, c.count2);
            EXPECT_EQ(elementSize, c.elementSize);
            EXPECT_EQ(out.guard, (std::array<uint8_t, 16>{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
                                                          0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
            if (!c.ok)
                continue;
            uint32_t first = 0;
            // The offset is in the first four bytes in host order, whatever the file's order is.
            std::memcpy(&first, out.buffer.data(), 4);
            if (c.count2 >= CKeltraPicture::kTagValueOffsetOnly) {
                EXPECT_EQ(first, at);
            }
            // Rationals are read as two 32-bit terms: the stream's values come in pairs.
            uint32_t terms = c.elementSize == 8 ? 2 * c.values : c.values;
            uint32_t termSize = c.elementSize == 8 ? 4 : c.elementSize;
            for (uint32_t i = 0; i < terms; ++i) {
                uint32_t value = 0;
                std::memcpy(&value, out.buffer.data() + i * termSize, termSize);
                ASSERT_EQ(value, i + 1) << "value " << i;
            }
        }
        // Values in the entry, in host order, and nothing beyond them; the element size as
        // for values at an offset.
        sValueStream v(bigEndian, 1);
        CKeltraPicture::tTagValueBuffer buffer;
        uint64_t count = 999;
        uint32_t size = 0;
        auto inlineCase = [&](uint16_t type, uint32_t n, uint32_t field) {
            buffer.fill(0xEE);
            CTag tag(1, type, n, field);
            EXPECT_TRUE(v.picture->ReadTagValue(count, size, buffer, tag));
            // The sizes cover the types used below: BYTE is 1, LONG is 4, and SHORT and SSHORT are
            // 2.
            EXPECT_EQ(size, type == 1 ? 1u : type == 4 ? 4u : 2u);
        };
        // The field of a CTag is already in host order, so the low byte 04 comes first in both
        // runs. The 0xEE behind it shows that exactly four bytes are written.
        inlineCase(4, 1, 0x01020304);
        EXPECT_EQ((std::vector<uint8_t>(buffer.begin(), buffer.begin() + 5)),
                  (std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01, 0xEE}));
        // Two shorts share the field with the first one in the low half: 0x00070005 gives 5, then
        // 7.
        inlineCase(8, 2, 0x00070005);
        EXPECT_EQ((std::vector<uint8_t>(buffer.begin(), buffer.begin() + 5)),
                  (std::vector<uint8_t>{0x05, 0x00, 0x07, 0x00, 0xEE}));
        // With a count of 1 the upper half is not part of the value, so the 7 must not be copied.
        inlineCase(3, 1, 0x00070005);
        EXPECT_EQ((std::vector<uint8_t>(buffer.begin(), buffer.begin() + 3)), (std::vector<uint8_t>{0x05, 0x00, 0xEE}));
        // Although the count is 3, only the first BYTE of an inline value is delivered.
        inlineCase(1, 3, 0x00636261);
        EXPECT_EQ((std::vector<uint8_t>(buffer.begin(), buffer.begin() + 2)), (std::vector<uint8_t>{'a', 0xEE}));
        EXPECT_EQ(count, 999u) << "inline values leave the count as the caller set it";
    }
}

TEST(KeltraPictureReaders, ReadStringAtIsBoundedByTheStream)
{
    std::vector<uint8_t> bytes = {'K', 'e', 'l', 't', 'r', 'a', 0, 'x'};
    CStreamDirectMemory stream(bytes.data(), bytes.size());
    CKeltraPicture picture(&stream);
    struct sCase {
        uint64_t offset, length;
        // An empty optional means the range is outside the stream, which differs from an empty
        // text: length 0 at offset 8, the very end, is valid, while offset 9 is not.
        std::optional<std::string> text;
    } cases[] = {
        {0, 6, std::string("Keltra")},
        {3, 5, std::string("tra\0x", 5)},
        {8, 0, std::string()},
        {0, 9, std::nullopt},
        {9, 0, std::nullopt},
        {UINT64_MAX - 2, 4, std::nullopt},
        {2, UINT64_MAX, std::nullopt},
    };
    // In the last two rows offset plus length wraps to 1 in 64 bits, so a bounds check on the
    // plain sum would accept them.
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << " + " << c.length);
        // A position other than 0, so a reader that rewinds instead of restoring it is noticed.
        stream.SetPosition(5);
        EXPECT_EQ(picture.ReadStringAt(c.offset, c.length), c.text);
        EXPECT_EQ(stream.GetPosition(), 5u) << "the position is kept";
    }
    CKeltraPicture none(nullptr);
    EXPECT_EQ(none.ReadStringAt(0, 1), std::nullopt);
}

TEST_P(KeltraByteOrder, FindTagValueInTheExifAndMakerNoteDirectories)
{
    sKeltraCapture capture = lgtest::TypicalCapture();
    capture.bigEndian = GetParam();
    std::vector<uint8_t> bytes = lgtest::WriteKeltraCapture(capture);
    CStreamDirectMemory stream(bytes.data(), bytes.size());
    CImageFileDirectory root(&stream, true, false);
    ASSERT_TRUE(root.IsValid());
    CKeltraPicture picture(&stream);
    CKeltraPicture::tTagValueBuffer buffer{};
    uint64_t count = 1;
    uint32_t size = 0;

    // Exif ISOSpeedRatings, one SHORT in the entry.
    ASSERT_TRUE(picture.FindTagValue(count, size, buffer, root, 34855, 0));
    uint16_t iso = 0;
    std::memcpy(&iso, buffer.data(), 2);
    EXPECT_EQ(iso, 400);
    // Maker-note entry 15: seven LONGs from the stream, in the file's byte order.
    ASSERT_TRUE(picture.FindTagValue(count, size, buffer, root, 37500, 15));
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(size, 4u);
    uint32_t timing[7];
    std::memcpy(timing, buffer.data(), sizeof timing);
    EXPECT_EQ(timing[0], 125u);
    EXPECT_EQ(timing[6], 6400u);
    EXPECT_FALSE(picture.FindTagValue(count, size, buffer, root, 37500, 99)) << "no such maker-note entry";
    EXPECT_FALSE(picture.FindTagValue(count, size, buffer, root, 33423, 0)) << "no such Exif tag";
    // Sub-IFD 0 is the full image and has no Exif directory below it, so the search must start
    // from IFD0.
    EXPECT_FALSE(picture.FindTagValue(count, size, buffer, *root.GetSubIFD(0), 34855, 0)) << "no Exif directory";

    capture.makerNote.clear();
    // The vector now holds a different file, so a new stream, directory and picture are built on
    // it; the earlier ones belong to the old bytes and are not used again.
    bytes = lgtest::WriteKeltraCapture(capture);
    CStreamDirectMemory bare(bytes.data(), bytes.size());
    CImageFileDirectory bareRoot(&bare, true, false);
    CKeltraPicture barePicture(&bare);
    EXPECT_FALSE(barePicture.FindTagValue(count, size, buffer, bareRoot, 37500, 17)) << "no maker note";
    // A missing maker note does not keep the Exif tags from being found.
    EXPECT_TRUE(barePicture.FindTagValue(count, size, buffer, bareRoot, 34855, 0));
}

TEST_P(KeltraByteOrder, GpsTextsUpToFourBytesStayInTheEntry)
{
    sKeltraCapture capture = lgtest::TypicalCapture();
    capture.bigEndian = GetParam();
    // Texts count their closing NUL: "ABC" is 4 bytes and fits the entry, "ABCD" is 5 and does
    // not. The five BYTEs and the 8-byte rational are also too long for it, but only the rational
    // is copied.
    capture.gpsTags = {Text(1, "ABC"), Text(3, "ABCD"), Ints(5, 1, {1, 2, 3, 4, 5}), Ints(6, 5, {1234, 10})};
    std::vector<uint8_t> bytes = lgtest::WriteKeltraCapture(capture);
    CStreamDirectMemory stream(bytes.data(), bytes.size());
    CImageFileDirectory root(&stream, true, false);
    const CImageFileDirectory* gps = root.FindSubDirectory(34853);
    ASSERT_NE(gps, nullptr);
    CKeltraPicture picture(&stream);
    // Called directly with the directory; no header has been read, so the copy cannot rely on
    // anything ReadTiffHeader sets up.
    picture.ReadGpsTags(*gps);
    const CRawTiffIfd* ifd = picture.GetGpsIfd();
    ASSERT_NE(ifd, nullptr);
    EXPECT_EQ(ifd->slot, kGpsIfd);
    const CRawTiffTag* four = ifd->FindTag(1);
    ASSERT_NE(four, nullptr);
    EXPECT_EQ(four->count, 4u);
    EXPECT_EQ(four->data, nullptr) << "4 characters are the entry's value";
    // Compared as bytes of the entry, so the text must keep its order and not be swapped like a
    // 32-bit number in the big-endian run.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(four->value.bytes), 3), "ABC");
    const CRawTiffTag* five = ifd->FindTag(3);
    ASSERT_NE(five, nullptr);
    EXPECT_EQ(five->count, 5u);
    ASSERT_NE(five->data, nullptr) << "5 characters are read from the stream";
    EXPECT_STREQ(static_cast<const char*>(five->data), "ABCD");
    EXPECT_EQ(ifd->FindTag(5), nullptr) << "BYTE values over 4 bytes are not copied";
    const CRawTiffTag* altitude = ifd->FindTag(6);
    ASSERT_NE(altitude, nullptr);
    int64_t numerator = 0, denominator = 0;
    // The terms come back separately, 1234 and 10, so the fraction is neither reduced nor divided
    // on the way.
    ASSERT_TRUE(altitude->GetRationalAt(0, numerator, denominator));
    EXPECT_EQ(numerator, 1234);
    EXPECT_EQ(denominator, 10);
}

}  // namespace
