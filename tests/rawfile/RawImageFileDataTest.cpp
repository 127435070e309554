// The tag accessors of a raw file header: one table over white levels, data formats, image
// ids and the raw data position, then the gains, exposure times, crops, checksums, lists,
// the imprint, the XMP packet and the accepted makes.

#include "core/rawfile/RawImageFileData.h"

#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/DateTime.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/MemoryBuffers.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/RawTiffIfd.h"
#include "core/rawfile/TiffTagsPrivate.h"
#include "rawfile/CaptureFixture.h"
#include "rawfile/TiffTestSupport.h"
#include "support/KeltraCapture.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <tuple>
#include <string>
#include <vector>

using namespace TiffTags;

namespace {

using Data = CRawImageFileData;

constexpr uint16_t kTagWhiteLevel = 50717, kTagBaselineExposure = 50730;
constexpr uint16_t kTagExposureTime = 33434, kTagShutterSpeed = 37377, kTagXmp = 700;

// The terms come in pairs, so {1, 125} is one value and the count is half the number of words.
// Signed terms keep their bits on the way to unsigned words: -1 becomes 0xFFFFFFFF, which an
// SRATIONAL reads as -1 again.
void SetRational(CRawTiffHeader& h, int32_t slot, uint32_t tag, int32_t type, std::vector<int32_t> terms)
{
    std::vector<uint32_t> words(terms.begin(), terms.end());
    ASSERT_TRUE(h.SetTag(slot, tag, type, uint32_t(words.size() / 2), 0, words.data(), true));
}

void SetLongs(CRawTiffHeader& h, int32_t slot, uint32_t tag, std::vector<int32_t> values)
{
    // A fatal assertion in a helper leaves only the helper; the test that called it goes on.
    ASSERT_TRUE(h.SetMultiIntegerTag(slot, tag, values.data(), uint32_t(values.size()), kTypeLong));
}

// One accessor over a prepared header: the value it gives and its result.
struct sAccessorCase {
    const char* name;
    // Fills an empty header. The getter beside it returns its value widened to 64 bits, so that
    // levels, formats, ids and packed positions share one column.
    std::function<void(CRawTiffHeader&)> setup;
    std::function<int64_t(CRawTiffHeader&, bool&)> get;
    int64_t value;
    bool result;
};

int64_t WhiteLevel(CRawTiffHeader& h, bool& ok, bool baseline)
{
    // Starts at 1, which no row of the table expects, so a getter that leaves the level alone is
    // noticed.
    uint16_t level = 1;
    ok = Data::GetWhiteLevel(&h, &level, baseline);
    return level;
}

auto Plain = [](CRawTiffHeader& h, bool& ok) { return WhiteLevel(h, ok, false); };
auto WithBaseline = [](CRawTiffHeader& h, bool& ok) { return WhiteLevel(h, ok, true); };

// The correction flags are stored low word first, so {0, 1} is 1 << 32. That flag says the data
// were doubled: a level of 16383 then reads as 2 x 16383 + 1 = 32767.
auto White = [](int32_t level, bool doubled) {
    return [=](CRawTiffHeader& h) {
        h.SetIntegerTag(kRawIfd, kTagWhiteLevel, level, kTypeUndefined);
        if (doubled)
            SetLongs(h, kMakerNoteIfd, kRawCorrectionMaker, {0, 1});  // bit 32
    };
};

// The level sits in the raw IFD and the exposure in the main IFD. When asked to, the getter
// divides the level by 2 to the power of the exposure: 16000 at 1.0 gives 8000, while 20000 at
// -2.0 would give 80000, which is clamped to 65535 and reported as a failure.
auto Baseline = [](int32_t level, double exposure) {
    return [=](CRawTiffHeader& h) {
        h.SetIntegerTag(kRawIfd, kTagWhiteLevel, level, kTypeLong);
        h.SetDoubleTag(kMainIfd, kTagBaselineExposure, exposure);
    };
};

// The raw IFD described by a data format, as a format round trip reads it.
auto Format = [](int32_t format) {
    return [=](CRawTiffHeader& h) {
        // The size goes in before the format, because SetDataFormat works out the pixel block from
        // it.
        h.SetIntegerTag(kRawIfd, kImageWidth, 4, kTypeLong);
        h.SetIntegerTag(kRawIfd, kImageLength, 2, kTypeLong);
        Data::SetDataFormat(&h, format, false);
    };
};
auto ReadFormat = [](CRawTiffHeader& h, bool& ok) {
    // 0 is the code for a layout that is not recognised, so it also serves as the failure result.
    int32_t f = Data::GetDataFormat(&h, kRawIfd);
    ok = f != 0;
    return int64_t(f);
};

// Compression 1 is TIFF's code for plain samples, so the format has to follow from the sample
// count and the bits per sample alone.
auto Uncompressed = [](int32_t samples, std::vector<int32_t> bits) {
    return [=](CRawTiffHeader& h) {
        h.SetIntegerTag(kRawIfd, kCompression, 1, kTypeShort);
        h.SetIntegerTag(kRawIfd, kSamplesPerPixel, samples, kTypeShort);
        SetLongs(h, kRawIfd, kBitsPerSample, bits);
    };
};

auto Id = [](const char* text) { return [=](CRawTiffHeader& h) { h.SetStringTag(kExifIfd, kImageUniqueID, text); }; };
auto ReadId = [](CRawTiffHeader& h, bool& ok) {
    // 0 means that there is no valid id, so an id of zero cannot be told from a missing one.
    uint64_t id = Data::GetImageUniqueID(&h);
    ok = id != 0;
    return int64_t(id);
};

// A file size of 0 leaves the header's size unset and nothing is cut. With strips at 1000, 1100
// and 1300 of 100, 200 and 300 bytes the data are 600 bytes long; in a file of 1350 bytes only 350
// of them remain after offset 1000.
auto Strips = [](std::vector<int32_t> offsets, std::vector<int32_t> counts, int32_t fileSize) {
    return [=](CRawTiffHeader& h) {
        SetLongs(h, kRawIfd, kStripOffsets, offsets);
        SetLongs(h, kRawIfd, kStripByteCounts, counts);
        if (fileSize > 0)
            h.SetFileSize(fileSize);
    };
};
// Packs the offset into the high 32 bits and the length into the low ones, so one number checks
// both. Without a length pointer the low half stays 0.
auto Position = [](bool wantLength) {
    return [=](CRawTiffHeader& h, bool& ok) {
        uint32_t offset = 0, length = 0;
        ok = Data::GetRawDataPosition(&h, &offset, wantLength ? &length : nullptr);
        return int64_t(offset) << 32 | length;
    };
};

// A step of 0 repeats one value: Range(500, 2, 0) gives 500 counts of 2 bytes, together the 1000
// bytes of the row with 500 strips. One strip more is refused.
std::vector<int32_t> Range(int32_t n, int32_t start, int32_t step)
{
    std::vector<int32_t> v(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i)
        v[size_t(i)] = start + i * step;
    return v;
}

TEST(RawImageFileData, AccessorTable)
{
    // Each row prepares a header of its own, reads one accessor and names the value and the
    // result. The two are separate because a getter may fail and still give a usable value: a
    // missing white level returns false but sets 65535. Levels outside 16 bits are clamped instead
    // of wrapped, so -5 reads as 0 and 70000 as 65535.
    const sAccessorCase cases[] = {
        // White levels.
        {"white 16383 doubled by bit 32", White(16383, true), Plain, 32767, true},
        {"white 40000 doubled clamps", White(40000, true), Plain, 65535, true},
        {"white 16383 plain", White(16383, false), Plain, 16383, true},
        {"white negative", White(-5, false), Plain, 0, true},
        {"white above 16 bits", White(70000, false), Plain, 65535, true},
        {"white missing", [](CRawTiffHeader&) {}, Plain, 65535, false},
        {"baseline 1.0 halves", Baseline(16000, 1.0), WithBaseline, 8000, true},
        {"baseline ignored unless asked", Baseline(16000, 1.0), Plain, 16000, true},
        {"baseline -2 overflows", Baseline(20000, -2.0), WithBaseline, 65535, false},
        {"white level gain", White(16383, false),
         [](CRawTiffHeader& h, bool& ok) {
             // Gains are checked in thousandths to fit the integer column. A level of 16383 is
             // about a quarter of the 16-bit range and comes out as 4000.
             ok = true;
             return int64_t(Data::GetWhiteLevelGain(&h) * 1000);
         },
         4000, true},
        {"white level gain without level", [](CRawTiffHeader&) {},
         [](CRawTiffHeader& h, bool& ok) {
             // Without a white level the gain is neutral, 1.0.
             ok = true;
             return int64_t(Data::GetWhiteLevelGain(&h) * 1000);
         },
         1000, true},
        // Data formats: every code written and read back (2 reads as 3, 6 has no tags).
        {"format 1", Format(1), ReadFormat, 1, true},
        {"format 2 reads as 3", Format(2), ReadFormat, 3, true},
        {"format 3", Format(3), ReadFormat, 3, true},
        {"format 4", Format(4), ReadFormat, 4, true},
        {"format 5", Format(5), ReadFormat, 5, true},
        {"format 6 writes nothing", Format(6), ReadFormat, 0, false},
        {"format 7", Format(7), ReadFormat, 7, true},
        {"format 8", Format(8), ReadFormat, 8, true},
        {"format 9", Format(9), ReadFormat, 9, true},
        {"format 10", Format(10), ReadFormat, 10, true},
        {"format 11", Format(11), ReadFormat, 11, true},
        {"format 12", Format(12), ReadFormat, 12, true},
        {"format 13 writes nothing", Format(13), ReadFormat, 0, false},
        {"uncompressed 2 samples", Uncompressed(2, {16, 16}), ReadFormat, 0, false},
        {"uncompressed 1 sample of 8 bits", Uncompressed(1, {8}), ReadFormat, 0, false},
        {"uncompressed RGB of 12 bits", Uncompressed(3, {12, 12, 12}), ReadFormat, 0, false},
        {"compression 5", [](CRawTiffHeader& h) { h.SetIntegerTag(kRawIfd, kCompression, 5, kTypeShort); },
         ReadFormat, 0, false},
        {"no compression, RGB block",
         [](CRawTiffHeader& h) {
             // There is no Compression tag here, so the format follows from the attached block: 4
             // x 3 pixels with 36 bytes come to 3 bytes per pixel.
             CRawTiffBuffer* block = h.GetTagBuffer(kRawIfd, kStripOffsets, 4 * 3 * 3, false, 3, nullptr);
             block->rectangle.Set(0, 0, 4, 3);
         },
         ReadFormat, 4, true},
        {"no compression, block of another size",
         [](CRawTiffHeader& h) {
             // The same rectangle with 24 bytes does not match that layout, so the format stays
             // unknown.
             CRawTiffBuffer* block = h.GetTagBuffer(kRawIfd, kStripOffsets, 4 * 3 * 2, false, 3, nullptr);
             block->rectangle.Set(0, 0, 4, 3);
         },
         ReadFormat, 0, false},
        {"components of four-shot data", Format(10),
         [](CRawTiffHeader& h, bool& ok) {
             // Format 10 carries four components per pixel.
             ok = true;
             return int64_t(Data::GetComponentCount(&h));
         },
         4, true},
        {"components of unknown data", [](CRawTiffHeader&) {},
         [](CRawTiffHeader& h, bool& ok) {
             // A header whose format cannot be told counts as one component, not zero, so sizes
             // computed from the count do not collapse.
             ok = true;
             return int64_t(Data::GetComponentCount(&h));
         },
         1, true},
        // Image ids.
        {"id of 32 digits", Id("0000000000000000123456789ABCDEF0"), ReadId, 0x123456789ABCDEF0, true},
        {"id in lower case", Id("00000000000000000000abcdef012345"), ReadId, 0xabcdef012345, true},
        {"id with a dash", Id("00000000-000000000000abcdef012345"), ReadId, 0, false},
        {"id of 31 characters", Id("0000000000000000123456789ABCDEF"), ReadId, 0, false},
        {"id of 33 characters", Id("0000000000000000123456789ABCDEF01"), ReadId, 0, false},
        {"id missing", [](CRawTiffHeader&) {}, ReadId, 0, false},
        // Raw data position.
        {"one strip", Strips({4096}, {1000}, 0), Position(true), int64_t(4096) << 32 | 1000, true},
        {"three strips", Strips({1000, 1100, 1300}, {100, 200, 300}, 100000), Position(true),
         int64_t(1000) << 32 | 600, true},
        {"three strips cut at the end of the file", Strips({1000, 1100, 1300}, {100, 200, 300}, 1350),
         Position(true), int64_t(1000) << 32 | 350, true},
        {"offset only", Strips({1000, 1100, 1300}, {100, 200, 300}, 0), Position(false), int64_t(1000) << 32, true},
        {"500 strips", Strips(Range(500, 8, 2), Range(500, 2, 0), 100000), Position(true), int64_t(8) << 32 | 1000, true},
        {"501 strips", Strips(Range(501, 8, 2), Range(501, 2, 0), 0), Position(true), 0, false},
        {"counts differ", Strips({1000, 1100}, {100}, 0), Position(true), 0, false},
    };
    for (const sAccessorCase& c : cases) {
        CRawTiffHeader header;
        c.setup(header);
        // Starts as the opposite of the expected result, so a getter that does not set it fails
        // the row.
        bool ok = !c.result;
        int64_t value = c.get(header, ok);
        EXPECT_EQ(value, c.value) << c.name;
        EXPECT_EQ(ok, c.result) << c.name;
    }
}

TEST(RawImageFileData, NullHeaderGivesDefaults)
{
    uint16_t level = 7;
    CXPoint size;
    CXRect rect;
    EXPECT_FALSE(Data::GetWhiteLevel(nullptr, &level, true));
    EXPECT_FALSE(Data::GetBlackLevel(nullptr, &level));
    EXPECT_FALSE(Data::GetRawSize(nullptr, &size));
    EXPECT_FALSE(Data::GetRawCrop(nullptr, &rect));
    // The values for no header differ between accessors: orientation gives all bits set and analog
    // gain -1, while film curve gives 6, the same as for a header without the tag. Callers have to
    // test for the value that belongs to the accessor.
    EXPECT_EQ(Data::GetOrientation(nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(Data::GetFilmCurve(nullptr), 6);
    EXPECT_EQ(Data::GetAnalogGain(nullptr), -1);
    EXPECT_EQ(Data::GetImageUniqueID(nullptr), 0u);
    EXPECT_EQ(Data::GetExposureTime(nullptr), 0);
    EXPECT_FALSE(Data::SetSensitivityGain(nullptr, 1.0));
    EXPECT_TRUE(Data::CopyXMPPacket(nullptr, nullptr).empty());
}

TEST(RawImageFileData, UnexpectedSampleCountIsLogged)
{
    CRawTiffHeader header;
    header.SetIntegerTag(kRawIfd, kCompression, 1, kTypeShort);
    // Two samples per pixel fit neither a mosaic nor an RGB image, so the format is 0 and the
    // count goes to the log. The logged text is compared letter for letter.
    header.SetIntegerTag(kRawIfd, kSamplesPerPixel, 2, kTypeShort);
    EXPECT_EQ(Data::GetDataFormat(&header, kRawIfd), 0);
    EXPECT_TRUE(lgtest::LogContains("CRawImageFileData::GetDataFormat() unexpected nb of componenets = 2"));
}

TEST(RawImageFileData, WhiteLevelBaselineIsLoggedAndForcedLevelWins)
{
    CRawTiffHeader header;
    header.SetIntegerTag(kRawIfd, kTagWhiteLevel, 20000, kTypeLong);
    header.SetDoubleTag(kMainIfd, kTagBaselineExposure, -2.0);
    uint16_t level = 0;
    // 20000 divided by 2 to the power of -2 is 80000 and does not fit 16 bits, hence the false
    // result. The log line names the level and the exposure that led to it.
    EXPECT_FALSE(Data::GetWhiteLevel(&header, &level, true));
    EXPECT_TRUE(lgtest::LogContains("CRawImageFileData::GetWhiteLevel 20000 -2.00"));
    // The forced level replaces the value, with its fraction cut off, but not the result, which
    // still tells of the overflow.
    gDebugManager->SetValue("ForceWhiteLevel", false, 12345.7);
    EXPECT_FALSE(Data::GetWhiteLevel(&header, &level, true));
    EXPECT_EQ(level, 12345);
    // The debug manager is shared by the whole process, so a key left behind would change the
    // white level in later tests.
    gDebugManager->RemoveKey("ForceWhiteLevel", false);
}

TEST(RawImageFileData, ImageIdWritesBackTheSameText)
{
    CRawTiffHeader header;
    // The id is 64 bits but the tag holds 32 hex digits, so the text starts with 16 zeros, and the
    // id's own leading zeros are kept as well.
    ASSERT_TRUE(Data::SetImageUniqueID(&header, 0x00AB00CD00EF0012ull));
    char text[64] = {0};
    // One byte less than the buffer is offered, so the zero set above still ends the text.
    ASSERT_TRUE(header.GetStringTag(kExifIfd, kImageUniqueID, text, sizeof text - 1));
    EXPECT_STREQ(text, "000000000000000000AB00CD00EF0012");
    EXPECT_EQ(Data::GetImageUniqueID(&header), 0x00AB00CD00EF0012ull);
}

TEST(RawImageFileData, BlackLevel)
{
    CRawTiffHeader header;
    uint16_t level = 9;
    // A missing level fails but still sets 0, so the 9 from before does not survive.
    EXPECT_FALSE(Data::GetBlackLevel(&header, &level));
    EXPECT_EQ(level, 0);
    ASSERT_TRUE(Data::SetBlackLevel(&header, 256));
    EXPECT_TRUE(Data::GetBlackLevel(&header, &level));
    EXPECT_EQ(level, 256);
    // A negative level is accepted when set and reads back as 0, as the getter's result is
    // unsigned.
    ASSERT_TRUE(Data::SetBlackLevel(&header, -3));
    EXPECT_TRUE(Data::GetBlackLevel(&header, &level));
    EXPECT_EQ(level, 0);
    // The forced black level wins over the stored one, which is still in the header. The key has
    // to go again for the tests that follow.
    gDebugManager->SetValue("ForceInputBlackLevel", false, 512);
    EXPECT_TRUE(Data::GetBlackLevel(&header, &level));
    EXPECT_EQ(level, 512);
    gDebugManager->RemoveKey("ForceInputBlackLevel", false);
}

// Clearing bit 32 keeps the level the data reached as the plain white level.
TEST(RawImageFileData, RawCorrectionBits)
{
    CRawTiffHeader header;
    header.SetIntegerTag(kRawIfd, kTagWhiteLevel, 16383, kTypeLong);
    ASSERT_TRUE(Data::SetRawCorrection(&header, 0x100000005ull));
    EXPECT_EQ(Data::GetRawCorrection(&header), 0x100000005ull);
    // Bits above 31 need a second LONG; without them one is enough, as the second count below
    // shows.
    EXPECT_EQ(header.GetTag(kMakerNoteIfd, kRawCorrectionMaker)->count, 2u);
    ASSERT_TRUE(Data::SetRawCorrection(&header, 0x5));
    EXPECT_EQ(Data::GetRawCorrection(&header), 0x5u);
    EXPECT_EQ(header.GetTag(kMakerNoteIfd, kRawCorrectionMaker)->count, 1u);
    int32_t white = 0;
    ASSERT_TRUE(header.GetIntegerTag(kRawIfd, kTagWhiteLevel, white));
    // While bit 32 was set, 16383 stood for 32767. With the bit gone the tag itself must hold
    // 32767, or the same samples would be read against half their white level.
    EXPECT_EQ(white, 32767);
}

// The gain travels over 16384; from 4 on the fraction is reduced so that no term wraps.
TEST(RawImageFileData, SensitivityGainKeepsItsValue)
{
    // The numerator is the gain times 16384, cut to an integer: 3.99 gives 65372. At 4.0 it would
    // be 65536, which no longer fits 16 bits, so the fraction becomes 4/1. The type follows the
    // numerator: 24576 is stored as RATIONAL, 40960 and 65372 as SRATIONAL.
    struct sCase {
        double gain;
        int32_t type;
        uint32_t numerator, denominator;
    } cases[] = {
        {1.0, kTypeRational, 16384, 16384},
        {1.5, kTypeRational, 24576, 16384},
        {2.5, kTypeSRational, 40960, 16384},
        {3.99, kTypeSRational, 65372, 16384},
        {4.0, kTypeRational, 4, 1},
        {8.0, kTypeRational, 8, 1},
        {0.0, kTypeRational, 0, 16384},
    };
    for (const sCase& c : cases) {
        CRawTiffHeader header;
        ASSERT_TRUE(Data::SetSensitivityGain(&header, c.gain)) << c.gain;
        const CRawTiffTag* entry = header.GetTag(kMakerNoteIfd, kSensitivityGainMaker);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->type, c.type) << c.gain;
        // The tag's data are the two 32-bit terms, numerator first.
        const uint32_t* words = static_cast<const uint32_t*>(entry->data);
        EXPECT_EQ(words[0], c.numerator) << c.gain;
        EXPECT_EQ(words[1], c.denominator) << c.gain;
    }
    // Gains that are not a quotient of small terms keep their value to the 1/16384 step of
    // the stored form.
    for (double gain : {4.3, 5.75, 12.34567, 100.01, 3000.5}) {
        CRawTiffHeader header;
        ASSERT_TRUE(Data::SetSensitivityGain(&header, gain));
        double back = 0;
        ASSERT_TRUE(header.GetDoubleTag(kMakerNoteIfd, kSensitivityGainMaker, back));
        EXPECT_NEAR(back, gain, 1.0 / 16384) << gain;
        const uint32_t* words = static_cast<const uint32_t*>(header.GetTag(kMakerNoteIfd, kSensitivityGainMaker)->data);
        // Both terms stay below 2^15, so they also survive where a term is taken as a signed
        // 16-bit number. 3000.5, for example, fits as 6001/2.
        EXPECT_LT(words[0], 32768u) << gain;
        EXPECT_LT(words[1], 32768u) << gain;
    }
    CRawTiffHeader header;
    // A refused gain must not leave a half-written tag, which is why the same header is searched
    // for it afterwards.
    EXPECT_FALSE(Data::SetSensitivityGain(&header, -1.0));
    EXPECT_FALSE(Data::SetSensitivityGain(&header, std::nan("")));
    EXPECT_EQ(header.GetTag(kMakerNoteIfd, kSensitivityGainMaker), nullptr);
}

int32_t Packed(int32_t numerator, int32_t denominator)
{
    // The numerator takes the high and the denominator the low 16 bits, so 1/125 is 0x0001007D.
    // Each must fit 16 bits, or the denominator would run into the numerator. The shift is done
    // unsigned to keep it clear of the sign bit.
    return int32_t(uint32_t(numerator) << 16 | uint32_t(denominator));
}

// ExposureTime is taken as it is; the APEX ShutterSpeedValue gives the closest fraction, so
// that short and long exposures keep their value.
TEST(RawImageFileData, ExposureTime)
{
    // APEX time values are negative powers of two in seconds: 7 is 1/128 s, -6 is 64 s, and
    // 5.906891 is the logarithm of 60 and gives 1/60 s. 32768 s and 1/1048576 s do not fit the
    // packed form and give 0, the same as having no exposure time.
    struct sCase {
        const char* name;
        std::vector<int32_t> exposure;  // RATIONAL terms, or none
        std::vector<int32_t> shutter;   // SRATIONAL terms, or none
        int32_t packed;
    } cases[] = {
        {"exposure 1/125", {1, 125}, {}, Packed(1, 125)},
        {"exposure 45000/1000 reduced", {45000, 1000}, {}, Packed(45, 1)},
        {"apex 7 is 1/128", {}, {7, 1}, Packed(1, 128)},
        {"apex 13 is 1/8192", {}, {13, 1}, Packed(1, 8192)},
        {"apex 5.906891 is 1/60", {}, {5906891, 1000000}, Packed(1, 60)},
        {"apex 0 is 1 s", {}, {0, 1}, Packed(1, 1)},
        {"apex -1 is 2 s", {}, {-1, 1}, Packed(2, 1)},
        {"apex -6 is 64 s", {}, {-6, 1}, Packed(64, 1)},
        {"apex -10 is 1024 s", {}, {-10, 1}, Packed(1024, 1)},
        {"apex -15 is 32768 s, too long", {}, {-15, 1}, 0},
        {"apex 20 is too short", {}, {20, 1}, 0},
        {"apex over zero", {}, {1, 0}, 0},
        {"neither", {}, {}, 0},
    };
    for (const sCase& c : cases) {
        CRawTiffHeader header;
        // The Exif IFD is created even when no tag follows, so the row with neither tag tests
        // missing tags and not a missing directory.
        header.CreateIfd(kExifIfd);
        if (!c.exposure.empty())
            SetRational(header, kExifIfd, kTagExposureTime, kTypeRational, c.exposure);
        if (!c.shutter.empty())
            SetRational(header, kExifIfd, kTagShutterSpeed, kTypeSRational, c.shutter);
        EXPECT_EQ(Data::GetExposureTime(&header), c.packed) << c.name;
    }
}

TEST(RawImageFileData, CropsAndOrientation)
{
    CRawTiffHeader header;
    // The rectangle is left, top, right, bottom, here 100 wide and 50 high. The turned sizes
    // further down come from these two numbers.
    ASSERT_TRUE(Data::SetRawCrop(&header, CXRect(10, 20, 110, 70)));
    CXRect crop;
    ASSERT_TRUE(Data::GetRawCrop(&header, &crop));
    EXPECT_EQ(crop, CXRect(10, 20, 110, 70));
    // ActiveArea is top, left, bottom, right: the crop moves by its left and top.
    SetLongs(header, kRawIfd, 50829, {4, 8, 200, 300});
    // The active area starts at left 8 and top 4, so 10, 20 becomes 18, 24 and the far corner
    // moves by the same amounts. The size does not change.
    ASSERT_TRUE(Data::GetRawCrop(&header, &crop));
    EXPECT_EQ(crop, CXRect(18, 24, 118, 74));
    int32_t width = 0, height = 0;
    // Orientation 6 is a quarter turn, so the 100 x 50 crop is reported as 50 x 100.
    header.SetIntegerTag(kMainIfd, 274, 6, kTypeShort);
    EXPECT_EQ(Data::GetOrientation(&header), 90u);
    ASSERT_TRUE(Data::GetOrientedCropSize(&header, &width, &height));
    EXPECT_EQ(width, 50);
    EXPECT_EQ(height, 100);
    // Three-component multi-shot data are not turned.
    Data::SetDataFormat(&header, 5, false);
    SetLongs(header, kMakerNoteIfd, kMultiShotMaker, {4, 0, 1, 2, 3});
    // The orientation tag still says 6, so the unturned size comes from the data format and the
    // multi-shot entry alone.
    ASSERT_TRUE(Data::GetOrientedCropSize(&header, &width, &height));
    EXPECT_EQ(width, 100);
    EXPECT_EQ(height, 50);
    // A missing size leaves the rectangle at the origin and fails.
    CRawTiffHeader originOnly;
    SetLongs(originOnly, kRawIfd, 50719, {5, 6});
    EXPECT_FALSE(Data::GetRawCrop(&originOnly, &crop));
    EXPECT_EQ(crop, CXRect(5, 6, 5, 6));

    CXRect user(1, 1, 1, 1);
    SetLongs(header, kMakerNoteIfd, kUserCropOriginMaker, {3, 4});
    // With an origin but no size the rectangle is empty and sits at the origin; none of the old 1s
    // remain. Once the size is there, right and bottom are origin plus size: 3 + 30 and 4 + 40.
    Data::GetUserCrop(&user, &header);
    EXPECT_EQ(user, CXRect(3, 4, 3, 4));
    SetLongs(header, kMakerNoteIfd, kUserCropSizeMaker, {30, 40});
    Data::GetUserCrop(&user, &header);
    EXPECT_EQ(user, CXRect(3, 4, 33, 44));

    // Each code covers the 90 degrees around its right angle, with the lower end included: 44 is
    // still upright and 45 is already a quarter turn. Angles outside one turn are brought back
    // first, so -90 counts as 270 and 450 as 90.
    struct {
        int32_t degrees, orientation;
    } turns[] = {{0, 1}, {44, 1}, {45, 6}, {134, 6}, {135, 3}, {224, 3}, {225, 8}, {314, 8}, {315, 1}, {-90, 8}, {450, 6}};
    for (auto t : turns)
        EXPECT_EQ(Data::DegreesToOrientation(t.degrees), t.orientation) << t.degrees;
    // The mirrored codes 2, 4, 5 and 7 and the values 0 and 9 outside TIFF's range all count as
    // not turned.
    for (int32_t code = 0; code <= 9; ++code)
        EXPECT_EQ(Data::OrientationToDegrees(code), code == 3 ? 180 : code == 6 ? 90 : code == 8 ? 270 : 0);
}

TEST(RawImageFileData, PreviewSizes)
{
    CRawTiffHeader header;
    header.SetIntegerTag(kMainIfd, kImageWidth, 160, kTypeLong);
    header.SetIntegerTag(kMainIfd, kImageLength, 120, kTypeLong);
    SetLongs(header, kMainIfd, kBitsPerSample, {8, 8, 8});
    header.SetIntegerTag(kPreviewIfd, kImageWidth, 800, kTypeLong);
    header.SetIntegerTag(kPreviewIfd, kImageLength, 600, kTypeLong);
    // Orientation 8 is a turn by 270 degrees, so the 800 x 600 preview is reported as 600 x 800.
    header.SetIntegerTag(kPreviewIfd, 274, 8, kTypeShort);
    CXPoint size;
    ASSERT_TRUE(Data::GetPreviewSize(&header, &size, false));
    EXPECT_EQ(size, CXPoint(160, 120));
    ASSERT_TRUE(Data::GetPreviewSize(&header, &size, true));
    EXPECT_EQ(size, CXPoint(600, 800));
    // With 16-bit samples the main image no longer counts as the small preview. It now answers the
    // call with true, ahead of the preview IFD, and the call with false fails and sets the size to
    // 0, 0.
    SetLongs(header, kMainIfd, kBitsPerSample, {16, 16, 16});
    ASSERT_TRUE(Data::GetPreviewSize(&header, &size, true));
    EXPECT_EQ(size, CXPoint(160, 120));
    EXPECT_FALSE(Data::GetPreviewSize(&header, &size, false));
    EXPECT_EQ(size, CXPoint(0, 0));
}

TEST(RawImageFileData, SensorAreasOfCmosSensors)
{
    CRawTiffHeader header;
    header.SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, 15, kTypeShort);
    ASSERT_TRUE(Data::SetRawCrop(&header, CXRect(100, 50, 8000, 6000)));
    CXRect dark, image;
    ASSERT_TRUE(Data::GetSensorAreas(&header, &dark, &image));
    // The catalogue's dark area, cut to the crop's rows; its margin of 42 widens the image.
    CXRect catalogue;
    GetSensorDarkArea(15, catalogue);
    // Only the rows are cut to the crop; the columns stay those of the catalogue. Reading the
    // catalogue here keeps the test right when its entries change.
    EXPECT_EQ(dark, CXRect(catalogue.left, std::max(catalogue.top, 50), catalogue.right,
                           std::min(catalogue.bottom, 6000)));
    // min and max let the dark area's margins widen the image but not narrow it: the result holds
    // at least the crop's columns 100 to 8000. The rows are the crop's own.
    EXPECT_EQ(image, CXRect(std::min(100, catalogue.left + 42), 50, std::max(8000, catalogue.right - 42), 6000));
    // Type 18 has no dark margins; a CCD has no dark area here.
    header.SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, 18, kTypeShort);
    // The crop is still in the header, so the refusals here and below depend on the sensor type
    // alone.
    EXPECT_FALSE(Data::GetSensorAreas(&header, &dark, &image));
    header.SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, 9, kTypeShort);
    EXPECT_FALSE(Data::GetSensorAreas(&header, &dark, &image));
}

TEST(RawImageFileData, GainsAndMatrices)
{
    CRawTiffHeader header;
    double gains[3] = {0, 0, 0};
    EXPECT_FALSE(Data::GetAsShotGains(&header, gains));
    // The tag holds the camera's neutral colour, and the gains are its reciprocals: 0.5 gives 2.0
    // and 0.25 gives 4.0.
    double neutral[3] = {0.5, 1.0, 0.25};
    ASSERT_TRUE(header.SetMultiDoubleTag(kMainIfd, 50728, neutral, 3, kTypeRational));
    ASSERT_TRUE(Data::GetAsShotGains(&header, gains));
    EXPECT_DOUBLE_EQ(gains[0], 2.0);
    EXPECT_DOUBLE_EQ(gains[1], 1.0);
    EXPECT_DOUBLE_EQ(gains[2], 4.0);
    double zero[3] = {0.5, 0, 1};
    header.SetMultiDoubleTag(kMainIfd, 50728, zero, 3, kTypeRational);
    // A neutral component of zero has no reciprocal, so the whole set is refused.
    EXPECT_FALSE(Data::GetAsShotGains(&header, gains));

    double balance[3] = {1.25, -0.5, 2.0};
    ASSERT_TRUE(Data::SetAnalogBalance(&header, balance));
    // One negative component makes the whole tag signed, since a TIFF tag has a single type for
    // all its values.
    EXPECT_EQ(header.GetTag(kMainIfd, 50727)->type, kTypeSRational);

    CVector3 vector(1.5, 2.0, -0.25);
    CMatrix3x3 matrix(1, 2, 3, 4, 5, 6, 7, 8, 9);
    // The vector's three values come first and the matrix follows in the order its constructor
    // took them, 12 values in all.
    ASSERT_TRUE(Data::SetDutVariables(&header, vector, matrix));
    double values[12] = {0};
    uint32_t count = 12;
    ASSERT_TRUE(header.GetMultiDoubleTag(kMakerNoteIfd, kDutVariablesMaker, values, &count));
    const double expected[12] = {1.5, 2.0, -0.25, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (int i = 0; i < 12; ++i)
        EXPECT_DOUBLE_EQ(values[i], expected[i]) << i;

    double m[9] = {0};
    EXPECT_FALSE(Data::GetColorMatrix(&header, m));
    // -1 marks a missing analog gain, as with no header at all; a gain in the maker note replaces
    // it below.
    EXPECT_EQ(Data::GetAnalogGain(&header), -1);
    header.SetDoubleTag(kMakerNoteIfd, kAnalogGainMaker, 2.5);
    header.SetIntegerTag(kMakerNoteIfd, kIsoValueMaker, 400, kTypeLong);
    EXPECT_DOUBLE_EQ(Data::GetAnalogGain(&header), 2.5);
    EXPECT_DOUBLE_EQ(Data::GetIsoValue(&header), 400);
}

TEST(RawImageFileData, MakerNoteValues)
{
    CRawTiffHeader header;
    // An empty maker note gives 0 for the sensor type and the back model, but 6 for the film
    // curve, so 6 does not prove that the tag is there.
    EXPECT_EQ(Data::GetCCDType(&header), 0);
    EXPECT_EQ(Data::GetBackModel(&header), 0);
    EXPECT_EQ(Data::GetFilmCurve(&header), 6);
    ASSERT_TRUE(Data::SetFilmCurve(&header, 3));
    EXPECT_EQ(Data::GetFilmCurve(&header), 3);
    ASSERT_TRUE(Data::SetIRFilter(&header, 105));
    int32_t filter = 0;
    ASSERT_TRUE(header.GetIntegerTag(kMakerNoteIfd, kIRFilterMaker, filter));
    EXPECT_EQ(filter, 105);

    const int32_t timing[7] = {700, 2, 3, 4, 5, 6, 25 * 256};
    ASSERT_TRUE(Data::SetExposureTimingVariables(&header, timing));
    int32_t back[7] = {0};
    // The count works both ways: it goes in as the room in the array and comes back as the number
    // of values delivered. Asking for 3 of the 7 stored values succeeds and gives 3.
    uint32_t count = 7;
    ASSERT_TRUE(Data::GetExposureTimingVariables(&header, back, &count));
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(back[6], 25 * 256);
    count = 3;
    ASSERT_TRUE(Data::GetExposureTimingVariables(&header, back, &count));
    EXPECT_EQ(count, 3u);

    int32_t crop[5] = {0};
    SetLongs(header, kMakerNoteIfd, kThumbnailCropMaker, {2, 10, 20, 30, 40});
    ASSERT_TRUE(Data::GetThumbnailCrop(&header, crop));
    EXPECT_EQ(crop[4], 40);
    SetLongs(header, kMakerNoteIfd, kThumbnailCropMaker, {2, 10, 20, 30});
    // The crop needs all five values. With four the call fails, so a shortened tag is not read as
    // a crop.
    EXPECT_FALSE(Data::GetThumbnailCrop(&header, crop));
}

TEST(RawImageFileData, CorrectionInfoList)
{
    CRawTiffHeader header;
    // The value comes before the key in this call. Setting key 1 a second time replaces its pair,
    // so two keys make two pairs, or 4 stored numbers, and not 6.
    ASSERT_TRUE(Data::SetCorrectionInfo(&header, 10, 1));
    ASSERT_TRUE(Data::SetCorrectionInfo(&header, 20, 2));
    ASSERT_TRUE(Data::SetCorrectionInfo(&header, 11, 1));
    int32_t value = 0;
    ASSERT_TRUE(Data::GetCorrectionInfo(&header, 1, &value));
    EXPECT_EQ(value, 11);
    EXPECT_EQ(header.GetTag(kMakerNoteIfd, kCorrectionInfoMaker)->count, 4u);
    // The same value again writes nothing.
    header.GetIfd(kMakerNoteIfd)->changed = false;
    ASSERT_TRUE(Data::SetCorrectionInfo(&header, 11, 1));
    EXPECT_FALSE(header.GetIfd(kMakerNoteIfd)->changed);
    // The list holds 32 pairs: a 33rd key is refused, an existing one still replaced.
    for (int32_t key = 3; key <= 32; ++key)
        ASSERT_TRUE(Data::SetCorrectionInfo(&header, key * 100, key));
    // Keys 3 to 32 add 30 pairs to the first two, which makes 32 pairs or 64 numbers.
    EXPECT_EQ(header.GetTag(kMakerNoteIfd, kCorrectionInfoMaker)->count, 64u);
    EXPECT_FALSE(Data::SetCorrectionInfo(&header, 1, 33));
    EXPECT_TRUE(Data::SetCorrectionInfo(&header, -7, 32));
    ASSERT_TRUE(Data::GetCorrectionInfo(&header, 32, &value));
    EXPECT_EQ(value, -7);
    // The negative value needs a signed type, and the list has one type for all its pairs.
    EXPECT_EQ(header.GetTag(kMakerNoteIfd, kCorrectionInfoMaker)->type, kTypeSLong);
    EXPECT_FALSE(Data::GetCorrectionInfo(&header, 33, &value));
}

TEST(RawImageFileData, CheckSumTable)
{
    CRawTiffHeader header;
    uint64_t sum = 0;
    EXPECT_FALSE(Data::GetCheckSum(&header, &sum, 2));
    // The slot number is also the word position: a sum takes words n and n + 1. Word 0 is the
    // table's version and word 1 a mask with one bit per filled slot. A first write creates 8
    // words, enough for slots 2, 4 and 6.
    ASSERT_TRUE(Data::SetCheckSum(&header, 0x1122334455667788ull, 2));
    EXPECT_EQ(header.GetTag(kMakerNoteIfd, kCheckSumsMaker)->count, 8u);
    ASSERT_TRUE(Data::GetCheckSum(&header, &sum, 2));
    EXPECT_EQ(sum, 0x1122334455667788ull);
    ASSERT_TRUE(Data::SetCheckSum(&header, 0xAABBCCDD, 4));
    // A zero sum clears the slot's bit but still writes its two words.
    ASSERT_TRUE(Data::SetCheckSum(&header, 0, 4));
    int32_t table[16] = {0};
    uint32_t count = 16;
    ASSERT_TRUE(header.GetMultiIntegerTag(kMakerNoteIfd, kCheckSumsMaker, table, &count));
    EXPECT_EQ(table[0], 1);
    // Only the bit of slot 2 is left. Clearing slot 4 has removed its own bit and not touched the
    // other.
    EXPECT_EQ(table[1], 1 << 2);
    EXPECT_EQ(table[4], 0);
    EXPECT_EQ(table[5], 0);
    // With the bit cleared the slot counts as missing, so a stored sum of zero does not read back
    // as a sum.
    EXPECT_FALSE(Data::GetCheckSum(&header, &sum, 4));
    // Slot 14 grows the table to 16 values, which stays writable.
    ASSERT_TRUE(Data::SetCheckSum(&header, 42, 14));
    EXPECT_EQ(header.GetTag(kMakerNoteIfd, kCheckSumsMaker)->count, 16u);
    // Slot 6 is written into the table that has already grown; slot 14 must keep its 42.
    ASSERT_TRUE(Data::SetCheckSum(&header, 43, 6));
    ASSERT_TRUE(Data::GetCheckSum(&header, &sum, 14));
    EXPECT_EQ(sum, 42u);
    // Slot 1 would overwrite the mask, and slot 15 would need a word beyond the 16 that the table
    // can hold.
    EXPECT_FALSE(Data::SetCheckSum(&header, 1, 1));
    EXPECT_FALSE(Data::SetCheckSum(&header, 1, 15));
    // A table of another version is left alone.
    SetLongs(header, kMakerNoteIfd, kCheckSumsMaker, {2, 0, 0, 0});
    EXPECT_FALSE(Data::SetCheckSum(&header, 1, 2));
}

TEST(RawImageFileData, Imprint)
{
    CRawTiffHeader header;
    // The caller provides 64 bytes, the most an imprint can take. The buffer is not cleared here,
    // so the zero expected behind the last byte has to come from GetImprint.
    uint8_t buffer[64];
    EXPECT_FALSE(Data::GetImprint(&header, buffer));
    std::vector<uint8_t> standard(30, 0x11), lens = {1, 0, 0, 5};
    header.SetTagBytes(kMakerNoteIfd, kStandardImprintMaker, standard.data(), uint32_t(standard.size()), true,
                       kTypeUndefined);
    header.SetTagBytes(kMakerNoteIfd, kLensImprintMaker, lens.data(), uint32_t(lens.size()), true, kTypeByte);
    // The lens bytes follow the standard ones directly: 30 bytes of 0x11 fill 0 to 29, and the
    // lens imprint's last byte, 5, lands at 33.
    ASSERT_TRUE(Data::GetImprint(&header, buffer));
    EXPECT_EQ(buffer[29], 0x11);
    EXPECT_EQ(buffer[33], 5);
    EXPECT_EQ(buffer[34], 0);
    // A lens imprint of zeros after its first byte is no imprint.
    lens = {1, 0, 0, 0};
    header.SetTagBytes(kMakerNoteIfd, kLensImprintMaker, lens.data(), 4, true, kTypeByte);
    EXPECT_FALSE(Data::GetImprint(&header, buffer));
    // Together longer than 64 bytes.
    std::vector<uint8_t> longLens(40, 3);
    header.SetTagBytes(kMakerNoteIfd, kLensImprintMaker, longLens.data(), 40, true, kTypeByte);
    // 30 and 40 bytes make 70, which does not fit the 64-byte buffer, so the call refuses instead
    // of cutting.
    EXPECT_FALSE(Data::GetImprint(&header, buffer));
}

TEST(RawImageFileData, DateTime)
{
    CRawTiffHeader header;
    // The time is written as given, without an offset, in TIFF's fixed form of 19 characters with
    // colons in the date too.
    ASSERT_TRUE(Data::SetDateTime(&header, CDateTime(2024, 5, 6, 7, 8, 9, CDateTime::kNoGMTOffset)));
    char text[40] = {0};
    ASSERT_TRUE(header.GetStringTag(kMainIfd, 306, text, sizeof text - 1));
    EXPECT_STREQ(text, "2024:05:06 07:08:09");
}

// A written file's bytes, readable by the header reader.
std::vector<uint8_t> WriteFile(CRawTiffHeader& header)
{
    CStreamDirectMemory out(nullptr, 1 << 16);
    // Swapping writes the numbers in the byte order opposite to the machine's, so reading the file
    // back also tests the conversion.
    out.SetSwap(true);
    EXPECT_TRUE(header.WriteTo(out));
    // The write position marks the end of the file. The bytes are copied because the stream's
    // memory goes away with the stream.
    return std::vector<uint8_t>(out.GetData(), out.GetData() + out.GetPosition());
}

// Packets of every size are copied; large ones, which the header does not load, come from
// the file, and only as far as the file holds them.
TEST(RawImageFileData, XmpPacketsOfAnySize)
{
    // 3 bytes fit into the directory entry itself; the longer packets are stored elsewhere in the
    // file and reached through an offset.
    for (uint32_t size : {3u, 100u, 4095u, 4096u, 40000u}) {
        std::vector<uint8_t> packet(size);
        // The pattern repeats every 26 bytes, which does not divide a block of 4096, so a block
        // copied from the wrong place would not match.
        for (uint32_t i = 0; i < size; ++i)
            packet[i] = uint8_t('a' + i % 26);
        CRawTiffHeader header;
        header.SetIntegerTag(kMainIfd, kImageWidth, 1, kTypeLong);
        header.SetTagBytes(kMainIfd, kTagXmp, packet.data(), size, true, kTypeByte);
        // The header was filled in memory and holds the packet itself, so no stream is needed even
        // for the largest size.
        EXPECT_EQ(Data::CopyXMPPacket(&header, nullptr), packet) << size;

        std::vector<uint8_t> file = WriteFile(header);
        CStreamDirectMemory stream(file.data(), file.size());
        CRawTiffHeader read;
        ASSERT_TRUE(read.ReadHeader(stream, false, false));
        if (size > 4) {
            // Above the load limit the header keeps only the offset and leaves data null, so the
            // copy below has to come through the stream.
            EXPECT_EQ(read.GetTag(kMainIfd, kTagXmp)->data == nullptr, size > CRawTiffTag::kLoadLimit);
        }
        CRawImageFileData data(&read, &stream);
        EXPECT_EQ(data.CopyXMPPacket(), packet) << size;

        if (size > CRawTiffTag::kLoadLimit) {
            // The same file cut inside the packet gives nothing.
            uint32_t offset = read.GetTag(kMainIfd, kTagXmp)->value.word;
            // The entry's value word is the packet's offset in the file, so this stream ends one
            // byte before the packet does. A packet cut short counts as none.
            CStreamDirectMemory cut(file.data(), offset + size - 1);
            EXPECT_TRUE(Data::CopyXMPPacket(&read, &cut).empty());
            EXPECT_TRUE(Data::CopyXMPPacket(&read, nullptr).empty());
        }
    }
    CRawTiffHeader empty;
    empty.SetTagBytes(kMainIfd, kTagXmp, "", 0, true, kTypeByte);
    EXPECT_TRUE(Data::CopyXMPPacket(&empty, nullptr).empty());
    CRawTiffHeader text;
    // The text looks like a packet, but a string tag is not accepted as one; the type decides.
    text.SetStringTag(kMainIfd, kTagXmp, "<x:xmpmeta/>");
    EXPECT_TRUE(Data::CopyXMPPacket(&text, nullptr).empty());
}

TEST(RawImageFileData, RawSizeAndPixelBlock)
{
    CRawTiffHeader header;
    CXPoint size;
    EXPECT_FALSE(Data::GetRawSize(&header, &size));
    header.SetIntegerTag(kRawIfd, kImageWidth, 64, kTypeLong);
    // A width without a height fails, yet the width is already filled in, so the size may only be
    // used after a true result.
    EXPECT_FALSE(Data::GetRawSize(&header, &size));
    EXPECT_EQ(size.x, 64);
    ASSERT_TRUE(Data::SetRawSize(&header, CXPoint(64, 48)));
    ASSERT_TRUE(Data::GetRawSize(&header, &size));
    EXPECT_EQ(size, CXPoint(64, 48));
    void* pixels = nullptr;
    // Format 1 takes one 16-bit sample per pixel, so 64 x 48 pixels need 6144 bytes. The returned
    // pointer is the header's own strip buffer: the header owns it, and the pointer ends with it.
    ASSERT_TRUE(Data::SetDataFormat(&header, 1, false, &pixels));
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(header.FindBuffer(kRawIfd, kStripOffsets)->data, pixels);
    EXPECT_EQ(header.FindBuffer(kRawIfd, kStripOffsets)->capacity, 64u * 48 * 2);
    int32_t bytes = 0;
    ASSERT_TRUE(header.GetIntegerTag(kRawIfd, kStripByteCounts, bytes));
    EXPECT_EQ(bytes, 64 * 48 * 2);
    EXPECT_FALSE(Data::IsRawDataCompressed(&header));
    Data::SetDataFormat(&header, 3, false);
    // Format 3 replaces the plain format in the same header, so the answer follows the tags as
    // they stand now.
    EXPECT_TRUE(Data::IsRawDataCompressed(&header));
    ASSERT_TRUE(Data::SetMainImageSize(&header, CXPoint(16, 12)));
    int32_t width = 0;
    ASSERT_TRUE(header.GetIntegerTag(kMainIfd, kImageWidth, width));
    EXPECT_EQ(width, 16);
}

// A pixel block the caller fills whole at once takes the memory the last such block left
// (its old bytes still there); an ordinary block always reads as zeros.
TEST(RawImageFileData, APixelBlockToBeOverwrittenTakesTheMemoryTheLastOneLeft)
{
    // Drops a block that an earlier test may have left, so the memory seen below comes from this
    // test alone.
    CLargeBuffer::ReleaseSpare();
    // Returns the header together with the pointer, because the pixels live only as long as the
    // header that owns them.
    auto make = [](bool overwritten, void*& pixels) {
        auto header = std::make_unique<CRawTiffHeader>();
        EXPECT_TRUE(Data::SetRawSize(header.get(), CXPoint(2048, 1536)));  // 6 MiB: a mapped block
        pixels = nullptr;
        EXPECT_TRUE(Data::SetDataFormat(header.get(), 1, false, &pixels, overwritten));
        return header;
    };
    const size_t bytes = size_t(2048) * 1536 * 2;
    void* first = nullptr;
    std::unique_ptr<CRawTiffHeader> a = make(true, first);
    ASSERT_NE(first, nullptr);
    // Marks the whole block, so that the next owner can tell old bytes from cleared ones.
    std::memset(first, 0x77, bytes);
    // Giving up the header is what leaves its block for the next one; it has to happen before the
    // second call.
    a.reset();
    void* second = nullptr;
    std::unique_ptr<CRawTiffHeader> b = make(true, second);
    EXPECT_EQ(second, first) << "the same memory, not cleared";
    EXPECT_EQ(static_cast<uint8_t*>(second)[bytes - 1], 0x77);
    // The block is kept as spare once more, so an ordinary request now has the chance to take it
    // and must not.
    b.reset();
    void* plain = nullptr;
    std::unique_ptr<CRawTiffHeader> c = make(false, plain);
    ASSERT_NE(plain, nullptr);
    EXPECT_NE(plain, first) << "the kept memory is not an ordinary block's";
    const uint8_t* p = static_cast<const uint8_t*>(plain);
    EXPECT_TRUE(std::all_of(p, p + bytes, [](uint8_t v) { return v == 0; }));
    // Gives the kept memory back, so that neither the megabytes nor the old bytes reach later
    // tests.
    CLargeBuffer::ReleaseSpare();
}

TEST(RawImageFileData, AcceptedMakes)
{
    // The first code belongs to the make ZYQ and the second to VARNELHOLM. The codes are kept for
    // the whole process, so the end of the test empties them again.
    Data::SetPartnerModelCodes("ZD-7", "VN-ZD");
    EXPECT_EQ(Data::IsAcceptedMake("SONY", "ILCE-7"), 0);
    EXPECT_EQ(Data::IsAcceptedMake("ZYQ", "ZD-7"), 4);
    EXPECT_EQ(Data::IsAcceptedMake("VARNELHOLM", "VN-ZD"), 4);
    EXPECT_EQ(Data::IsAcceptedMake("ZYQ", "other"), 0);
    EXPECT_EQ(Data::IsAcceptedMake("ZYQ", nullptr), 0);
    // The number is what IsAcceptedMake returned for the pair. For 4 the make and its own model
    // code have to match: a make with the other one's code is refused.
    EXPECT_TRUE(Data::AcceptPartnerMake(4, "ZYQ", "ZD-7"));
    EXPECT_TRUE(Data::AcceptPartnerMake(4, "VARNELHOLM", "VN-ZD"));
    EXPECT_FALSE(Data::AcceptPartnerMake(4, "VARNELHOLM", "ZD-7"));
    EXPECT_FALSE(Data::AcceptPartnerMake(4, "SONY", "ILCE-7"));
    // Debug keys open further makes, each with its own number. The key for ZYQ accepts it with any
    // model, while without it only the partner code counts. Each key is removed after use because
    // the settings are shared.
    gDebugManager->SetValue("AcceptMakeSony", false, 1);
    EXPECT_EQ(Data::IsAcceptedMake("SONY", "ILCE-7"), 2);
    EXPECT_TRUE(Data::AcceptPartnerMake(2, "SONY", "ILCE-7"));
    gDebugManager->RemoveKey("AcceptMakeSony", false);
    gDebugManager->SetValue("AcceptMakeZYQ", false, 1);
    EXPECT_EQ(Data::IsAcceptedMake("ZYQ", "anything"), 1);
    EXPECT_TRUE(Data::AcceptPartnerMake(1, "ZYQ", "anything"));
    gDebugManager->RemoveKey("AcceptMakeZYQ", false);

    // The contents check of the header consults them for other makes.
    Data::RegisterMakeAcceptance();
    for (auto [make, model, accepted] : {std::tuple{"ZYQ", "ZD-7", true}, std::tuple{"SONY", "ILCE-7", false}}) {
        CRawTiffHeader header;
        header.SetStringTag(kMainIfd, kMake, make);
        header.SetStringTag(kMainIfd, kModel, model);
        // Both headers get the same raw width and Exif entry and differ only in make and model, so
        // the result depends on the acceptance check alone.
        header.SetIntegerTag(kRawIfd, kImageWidth, 1, kTypeLong);
        header.SetIntegerTag(kExifIfd, 34855, 100, kTypeShort);
        EXPECT_EQ(header.CheckContents(false), accepted) << make;
    }
    // The acceptance hook is shared by all headers, so it is taken out again before other tests
    // check theirs.
    CRawTiffHeader::SetMakeAcceptance(nullptr);
    Data::SetPartnerModelCodes("", "");
}

}  // namespace


namespace {

// The value exiftool -j -n gives for a key (such as "ExifIFD:ImageUniqueID"), as its text
// without quotes; empty when the key is missing.
std::string JsonValue(const std::string& json, const std::string& key)
{
    // exiftool writes a key in quotes, then a colon and one space. Including the quotes keeps a
    // key from matching the end of a longer one.
    std::string quoted = "\"" + key + "\": ";
    size_t at = json.find(quoted);
    if (at == std::string::npos)
        return {};
    at += quoted.size();
    // Text values stand in quotes and numbers do not. A quoted value ends at the next quote, so
    // this works only for values that hold no escaped quotes; a number ends at a comma, a line end
    // or the closing brace.
    if (json[at] == '"') {
        size_t end = json.find('"', at + 1);
        return json.substr(at + 1, end - at - 1);
    }
    size_t end = json.find_first_of(",\n}", at);
    return json.substr(at, end - at);
}

// exiftool reads the image id and the gains that the accessors write: from a 3FR that the
// raw file writer writes (ImageUniqueID, AnalogBalance), and, for the maker note's
// sensitivity gain, from small TIFFs whose maker note holds the entries the accessor made
// (the 3FR layout places maker-note values outside the maker note's own block, which
// exiftool does not follow for a make it does not know).
TEST(RawImageFileData, ExiftoolReadsTheIdAndGains)
{
    const uint64_t id = 0x0123456789ABCDEFull;
    std::vector<uint16_t> raw = CaptureTest::BayerImage(64, 48, 3);
    auto header = CaptureTest::MakeCapture(CaptureTest::sCapture(), raw);
    ASSERT_TRUE(Data::SetImageUniqueID(header.get(), id));
    ASSERT_TRUE(Data::SetSensitivityGain(header.get(), 5.5));
    double balance[3] = {1.25, 1.0, 2.5};
    ASSERT_TRUE(Data::SetAnalogBalance(header.get(), balance));
    std::string path = TiffTest::TempPath("accessors.3fr");
    {
        // The block ends the stream's life before exiftool opens the file by its path.
        auto out = CaptureTest::NewFile(path, true);
        ASSERT_TRUE(CaptureTest::WriteCapture(*header, *out, false));
    }
    int status = 0;
    // -j gives JSON, -n plain numbers and -G1 the directory in front of each key. The path goes to
    // the shell without quotes and must hold no spaces.
    std::string json = TiffTest::RunTool("exiftool -j -n -G1 " + path, &status);
    ASSERT_EQ(status, 0) << json;
    EXPECT_EQ(JsonValue(json, "ExifIFD:ImageUniqueID"), "00000000000000000123456789ABCDEF") << json;
    EXPECT_EQ(JsonValue(json, "IFD0:AnalogBalance"), "1.25 1 2.5") << json;
    // Our reader reads the same file back.
    CaptureTest::sReadBack back = CaptureTest::ReadCapture(path);
    ASSERT_NE(back.header, nullptr);
    EXPECT_EQ(Data::GetImageUniqueID(back.header.get()), id);
    double gain = 0;
    ASSERT_TRUE(back.header->GetDoubleTag(kMakerNoteIfd, kSensitivityGainMaker, gain));
    // 5.5 is stored as a fraction of small whole numbers and comes back exactly, so plain equality
    // is enough.
    EXPECT_EQ(gain, 5.5);

    // These gains are all exact fractions with a power of two below, such as 12.375 = 99/8, so
    // exiftool prints them without rounding. The set covers both tag types and both the 1/16384
    // form and the reduced one.
    struct sCase {
        double gain;
        const char* shown;
    } cases[] = {{1.5, "1.5"}, {2.5, "2.5"}, {4.0, "4"}, {5.5, "5.5"}, {12.375, "12.375"}, {3000.5, "3000.5"}};
    std::string files;
    for (size_t i = 0; i < std::size(cases); ++i) {
        CRawTiffHeader gains;
        ASSERT_TRUE(Data::SetSensitivityGain(&gains, cases[i].gain));
        // Each file gets an id of its own, so an object in the wrong place of the output is
        // noticed.
        ASSERT_TRUE(Data::SetImageUniqueID(&gains, id + i));
        const CRawTiffTag* entry = gains.GetTag(kMakerNoteIfd, kSensitivityGainMaker);
        // These words belong to the header gains, which lives until the end of this pass, after
        // they have been copied into the capture.
        const uint32_t* words = static_cast<const uint32_t*>(entry->data);
        char text[40] = {0};
        ASSERT_TRUE(gains.GetStringTag(kExifIfd, kImageUniqueID, text, sizeof text - 1));
        lgtest::sKeltraCapture capture = lgtest::TypicalCapture();
        // Even cases are written big-endian and odd ones little-endian, so one run covers both
        // byte orders.
        capture.bigEndian = i % 2 == 0;
        capture.ifd0.push_back(lgtest::Ints(50741, 1, {1}));  // MakerNoteSafety: one block
        // The typical capture may already hold an image id; it is replaced in place, so the
        // directory gets no second entry with the same number.
        for (auto& tag : capture.exif)
            if (tag.id == kImageUniqueID)
                tag = lgtest::Text(kImageUniqueID, text);
        // The type and both terms are taken as the accessor made them, so exiftool reads the
        // accessor's own choice of fraction and not one made by the test.
        capture.makerNote.push_back(
            lgtest::Ints(kSensitivityGainMaker, uint16_t(entry->type), {int64_t(words[0]), int64_t(words[1])}));
        std::string tiff = TiffTest::TempPath("gain" + std::to_string(i) + ".tif");
        TiffTest::WriteAll(tiff, lgtest::WriteKeltraCapture(capture));
        files += " " + tiff;
    }
    // One run over all files: one object each, in the order given.
    std::string out = TiffTest::RunTool("exiftool -j -n -u -G1" + files, &status);
    ASSERT_EQ(status, 0) << out;
    std::vector<std::string> objects;
    // Cuts the output at each SourceFile key, so a piece runs from one file's key to the next and
    // the last one to the end. The loop moves on through at, and stops when no further key is
    // found.
    for (size_t at = out.find("\"SourceFile\""); at != std::string::npos;) {
        size_t next = out.find("\"SourceFile\"", at + 1);
        objects.push_back(out.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    ASSERT_EQ(objects.size(), std::size(cases)) << out;
    for (size_t i = 0; i < std::size(cases); ++i) {
        // exiftool does not know this make's tags and names them by number; -u is what makes it
        // show them.
        EXPECT_EQ(JsonValue(objects[i], "MakerUnknown:Unknown_0x0023"), cases[i].shown) << cases[i].gain << objects[i];
        char expectedId[40];
        // Sixteen zeros and sixteen padded upper-case digits make the 32 characters of the tag.
        // The cast fits the argument to the format, because uint64_t is another type on some
        // platforms.
        std::snprintf(expectedId, sizeof expectedId, "0000000000000000%016llX", static_cast<unsigned long long>(id + i));
        EXPECT_EQ(JsonValue(objects[i], "ExifIFD:ImageUniqueID"), expectedId) << objects[i];
    }
}

}  // namespace
