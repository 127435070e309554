// Writes of the raw file object into its file: the rating in its stores, the XMP rating, the
// source information, the calibration block and compaction. Each written file is read back by the object,
// its raw data by the capture reader, and its tags by exiftool.

#include "RawImageFileFixture.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/StreamMacFileBased.h"
#include "core/metadata/IPTCHandler.h"
#include "core/metadata/XMPData.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/RawCaptureInfo.h"
#include "core/records/SourceInfo.h"
#include "support/Files.h"
#include "support/LockedFiles.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <libraw/libraw.h>
#include <sstream>

using namespace RawImageTest;

namespace {

class RawImageFileWriteTest : public ::testing::Test {
protected:
    void SetUp() override { InitStreamFactory(); }

    std::string Path(const std::string& name) const { return folder_ / name; }
    static CFileSpec Spec(const std::string& path) { return CFileSpec(path.c_str(), CFileSpec::kReadOnly); }

    /// The file's raw data still read whole and unchanged.
    static void ExpectRawIntact(const std::string& path)
    {
        CaptureTest::sReadBack back = CaptureTest::ReadCapture(path);
        EXPECT_TRUE(back.headerAccepted) << path;
        EXPECT_TRUE(back.rawRead) << path;
        EXPECT_EQ(back.raw, MetadataCaptureRaw()) << path;
    }

    /// A value exiftool prints for the file in its JSON form, "" when it prints none.
    static std::string Exiftool(const std::string& path, const std::string& tag)
    {
        lgtest::CommandResult r = lgtest::RunCommand("exiftool -j -n -u " + tag + " '" + path + "' 2>&1");
        return r.output;
    }

    lgtest::TempFolder folder_;
};

using lgtest::CLockedFactory;
using lgtest::sFactorySwap;

// A file whose maker note holds the approval level gets the new level in place; the file
// reads back with the new rating in the header and the source information, and its raw data
// stay whole.
TEST_F(RawImageFileWriteTest, RatingRewritesTheApprovalLevel)
{
    for (bool bigEndian : {true, false}) {
        std::string path = Path(bigEndian ? "rated.3fr" : "rated.fff");
        ASSERT_TRUE(WriteMetadataFile(path, bigEndian));
        {
            CRawImageFile file(Spec(path), false);
            ASSERT_EQ(file.GetRating(), 3);
            EXPECT_TRUE(file.SetRating(1));
            EXPECT_EQ(file.GetRating(), 1);
        }
        CRawImageFile again(Spec(path), false);
        EXPECT_EQ(again.GetRating(), 1) << path;
        EXPECT_TRUE(again.IsRated());
        ASSERT_NE(again.GetSourceInfo(), nullptr);
        EXPECT_EQ(again.GetSourceInfo()->GetRating(), 1);
        ExpectRawIntact(path);
    }
}

// A file without an approval level keeps its rating in its source information.
TEST_F(RawImageFileWriteTest, RatingWithoutApprovalLevelGoesIntoTheSourceInformation)
{
    std::string path = Path("unrated.3fr");
    auto h = MakeMetadataCapture(64, 48, true);
    h->DeleteTag(kMakerNoteIfd, kApprovalLevelMaker);
    ASSERT_TRUE(WriteHeaderFile(*h, path, true));
    {
        CRawImageFile file(Spec(path), false);
        EXPECT_FALSE(file.IsRated());
        EXPECT_TRUE(file.SetRating(4));
    }
    CRawImageFile again(Spec(path), false);
    EXPECT_EQ(again.GetRating(), 4);
    EXPECT_FALSE(again.IsRated()) << "the file's maker note is unchanged";
    ExpectRawIntact(path);
}

// A file that may not be written keeps its rating and its bytes.
TEST_F(RawImageFileWriteTest, LockedFileKeepsItsRating)
{
    std::string path = Path("locked.3fr");
    ASSERT_TRUE(WriteMetadataFile(path, true));
    std::string before = lgtest::ReadFile(path);
    CLockedFactory locked;
    sFactorySwap swap(&locked);
    CRawImageFile file(Spec(path), false);
    EXPECT_TRUE(file.IsReadOnly());
    gDebugManager->ClearLogLines();
    EXPECT_FALSE(file.SetRating(0));
    EXPECT_TRUE(lgtest::LogContains("may not be written"));
    EXPECT_EQ(file.GetRating(), 3);
    EXPECT_EQ(lgtest::ReadFile(path), before);
}

// The XMP rating and the source information we write are what exiftool reads: the rating
// as XMP-xmp:Rating, the record as the private tag 0xb4c7 of IFD 0 with its bytes.
TEST_F(RawImageFileWriteTest, ExiftoolReadsTheRatingAndTheSourceInformation)
{
    for (bool bigEndian : {true, false}) {
        std::string path = Path(bigEndian ? "exif.3fr" : "exif.fff");
        ASSERT_TRUE(WriteMetadataFile(path, bigEndian));
        {
            CRawImageFile file(Spec(path), false);
            ASSERT_TRUE(file.SetXMPRating(5));
            CSourceInfo info(*file.GetSourceInfo());
            info.SetHostRevision("7.7.7");
            info.SetRating(2);
            ASSERT_EQ(file.WriteSourceInfo(&info), 0);
        }
        std::string rating = Exiftool(path, "-XMP-xmp:Rating");
        EXPECT_NE(rating.find("\"Rating\": 5"), std::string::npos) << rating;
        std::string creator = Exiftool(path, "-XMP-dc:Creator");
        EXPECT_NE(creator.find("Ann Example"), std::string::npos) << "the other XMP values stay: " << creator;
        std::string validate = Exiftool(path, "-validate -warning -error");
        EXPECT_EQ(validate.find("\"Error\""), std::string::npos) << validate;

        // The record's bytes as exiftool prints them (a list of numbers for a BYTE tag), read
        // back as a source information.
        lgtest::CommandResult record = lgtest::RunCommand("exiftool -b -u -IFD0:Exif_0xb4c7 '" + path + "'");
        std::vector<uint8_t> bytes;
        std::istringstream numbers(record.output);
        for (int value = 0; numbers >> value;)
            bytes.push_back(uint8_t(value));
        ASSERT_GT(bytes.size(), 100u) << "exiftool finds no tag 0xb4c7: " << record.output;
        CSourceInfo read;
        CStreamDirectMemory stream(bytes.data(), bytes.size());
        stream.SetSwap(true);
        ASSERT_TRUE(read.ReadWithLength(stream));
        EXPECT_EQ(read.GetHostRevision(), "7.7.7");
        EXPECT_EQ(read.GetRating(), 2);
        ASSERT_NE(read.GetRawCaptureInfo(), nullptr);
        EXPECT_EQ(read.GetRawCaptureInfo()->GetISOValue(), 200);

        CRawImageFile again(Spec(path), false);
        EXPECT_EQ(again.GetXMPRating(), 5);
        EXPECT_EQ(again.GetSourceInfo()->GetHostRevision(), "7.7.7");
        ExpectRawIntact(path);
    }
}

// A rating of 0 removes the XMP rating; the packet with the other values stays.
TEST_F(RawImageFileWriteTest, XmpRatingZeroRemovesTheRating)
{
    std::string path = Path("zero.3fr");
    ASSERT_TRUE(WriteMetadataFile(path, true));
    {
        CRawImageFile file(Spec(path), false);
        ASSERT_EQ(file.GetXMPRating(), 4);
        ASSERT_TRUE(file.SetXMPRating(0));
    }
    CRawImageFile again(Spec(path), false);
    EXPECT_EQ(again.GetXMPRating(), 0);
    EXPECT_EQ(again.GetXMPData()->GetPropertyString(0), "Ann Example");
    std::string rating = Exiftool(path, "-XMP-xmp:Rating");
    EXPECT_EQ(rating.find("Rating"), std::string::npos) << rating;
}

// A capture that holds no XMP packet is written back without one: Write succeeds and adds
// no tag 700 (XMP data without properties is no packet), and the raw data stay whole.
TEST_F(RawImageFileWriteTest, WriteOfAFileWithoutXmpAddsNoPacket)
{
    for (bool bigEndian : {true, false}) {
        const std::string path = Path(bigEndian ? "no_xmp.3fr" : "no_xmp.fff");
        CaptureTest::sCapture c;
        const std::vector<uint16_t> raw = CaptureTest::BayerImage(c.width, c.height, 3);
        ASSERT_TRUE(WriteHeaderFile(*CaptureTest::MakeCapture(c, raw), path, bigEndian));
        gDebugManager->ClearLogLines();
        {
            CRawImageFile file(Spec(path), false);
            EXPECT_FALSE(file.GetXMPData()->HasProperties());
            EXPECT_GT(file.Write(), 0u) << path << "\n" << lgtest::LogText();
        }
        EXPECT_FALSE(lgtest::LogContains("was not written whole")) << lgtest::LogText();
        EXPECT_EQ(lgtest::RunCommand("exiftool -s3 -XMP:all '" + path + "'").output, "") << path;
        CaptureTest::sReadBack back = CaptureTest::ReadCapture(path);
        EXPECT_TRUE(back.rawRead) << path;
        EXPECT_EQ(back.raw, raw) << path;
    }
}

// The stored source information is used before the old raw data header.
TEST_F(RawImageFileWriteTest, StoredSourceInformationComesFirst)
{
    CSourceInfo info;
    info.SetSourceType(CSourceInfo::kCameraRaw);
    info.SetHostRevision("9.9.9");
    info.SetRating(5);
    std::vector<uint8_t> record = SourceInfoRecord(info);
    auto h = MakeMetadataCapture(64, 48, true);
    h->SetTagBytes(kMainIfd, 46279, record.data(), uint32_t(record.size()), true, kTypeByte);
    std::vector<uint8_t> junk(64, 0xAB);
    h->SetTagBytes(kMainIfd, 46274, junk.data(), uint32_t(junk.size()), true, kTypeUndefined);
    std::string path = Path("both.fff");
    ASSERT_TRUE(WriteHeaderFile(*h, path, false));
    CRawImageFile file(Spec(path), false);
    ASSERT_NE(file.GetSourceInfo(), nullptr);
    EXPECT_EQ(file.GetSourceInfo()->GetHostRevision(), "9.9.9");
    EXPECT_EQ(file.GetSourceInfo()->GetRating(), 5);
    EXPECT_EQ(file.GetRating(), 3) << "the header's approval level comes before the record";
}

// IPTC texts move into XMP data that hold no property; XMP data with a property keep theirs.
TEST_F(RawImageFileWriteTest, IptcMovesIntoEmptyXmp)
{
    CIPTCHandler iptc;
    iptc.SetText(80, "Ann Example");
    iptc.SetText(116, "(c) Ann");
    iptc.SetText(120, "A caption");
    iptc.SetText(25, "alpha");
    iptc.SetText(25, "beta");
    iptc.SetText(55, "20240131");
    iptc.SetText(56, "235959+0100");
    std::vector<uint8_t> block = IptcBlock(iptc);
    for (bool withXmp : {false, true}) {
        auto h = MakeMetadataCapture(64, 48, true);
        h->SetTagBytes(kMainIfd, CIPTCHandler::kIPTCTag, block.data(), uint32_t(block.size()), true, kTypeUndefined);
        if (!withXmp)
            h->DeleteTag(kMainIfd, CXMPData::kXMPTag);
        std::string path = Path(withXmp ? "xmp.3fr" : "iptc.3fr");
        ASSERT_TRUE(WriteHeaderFile(*h, path, true));
        CRawImageFile file(Spec(path), false);
        CXMPData* xmp = file.GetXMPData();
        ASSERT_NE(xmp, nullptr);
        EXPECT_EQ(file.GetIPTCHandler()->GetText(120, 0), "A caption");
        if (withXmp) {
            EXPECT_EQ(xmp->GetPropertyString(0), "Ann Example");
            EXPECT_FALSE(xmp->IsPropertySet(1)) << "XMP data with a property take nothing";
            continue;
        }
        EXPECT_EQ(xmp->GetPropertyString(0), "Ann Example");
        EXPECT_EQ(xmp->GetPropertyString(4), "(c) Ann");
        EXPECT_EQ(xmp->GetPropertyString(1), "A caption");
        EXPECT_EQ(xmp->GetPropertyString(2), "alpha, beta");
        EXPECT_EQ(xmp->GetPropertyString(21), "2024-01-31T23:59:59+01:00");
    }
}

// The XMP values given to the file go back into its IPTC datasets.
TEST_F(RawImageFileWriteTest, XmpGoesBackIntoIptc)
{
    CRawImageFile file(MakeMetadataCapture(16, 12, false), Path("memory.3fr"), -1, 0);
    CXMPData change;
    change.SetPropertyString(1, "New caption");
    change.SetPropertyString(2, "one, two");
    change.SetPropertyString(21, "2023-12-24T18:30:00+01:00");
    file.SetXMPData(change);
    CIPTCHandler* iptc = file.GetIPTCHandler();
    EXPECT_EQ(iptc->GetText(120, 0), "New caption");
    EXPECT_EQ(iptc->GetText(25, 0), "one");
    EXPECT_EQ(iptc->GetText(25, 1), "two");
    EXPECT_EQ(iptc->GetText(55, 0), "20231224");
    EXPECT_EQ(iptc->GetText(60, 0), "183000+0100") << "IIM's time created is 2:60";
    EXPECT_EQ(iptc->GetTag(56, 0).GetValue(), "") << "2:56 is unassigned and not written";
    EXPECT_EQ(file.GetXMPData()->GetPropertyString(0), "Ann Example") << "merged, not replaced";
}

// The time created is read from 2:60, or from the unassigned 2:56 that this program wrote
// before; a new time replaces both with 2:60.
TEST_F(RawImageFileWriteTest, TimeCreatedIsDataset60AndOld56StillReads)
{
    struct sCase {
        const char* name;
        const char* time60;
        const char* time56;
        const char* expected;
    };
    const sCase cases[] = {
        {"iim", "101112+0200", nullptr, "2024-01-31T10:11:12+02:00"},
        {"old", nullptr, "235959+0100", "2024-01-31T23:59:59+01:00"},
        {"both", "101112+0200", "235959+0100", "2024-01-31T10:11:12+02:00"},
        {"none", nullptr, nullptr, "2024-01-31"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        CIPTCHandler iptc;
        iptc.SetText(120, "A caption");
        iptc.SetText(55, "20240131");
        if (c.time60 != nullptr)
            iptc.SetText(60, c.time60);
        if (c.time56 != nullptr)
            iptc.SetText(56, c.time56);
        std::vector<uint8_t> block = IptcBlock(iptc);
        auto h = MakeMetadataCapture(64, 48, true);
        h->SetTagBytes(kMainIfd, CIPTCHandler::kIPTCTag, block.data(), uint32_t(block.size()), true, kTypeUndefined);
        h->DeleteTag(kMainIfd, CXMPData::kXMPTag);
        std::string path = Path(std::string(c.name) + ".3fr");
        ASSERT_TRUE(WriteHeaderFile(*h, path, true));
        CRawImageFile file(Spec(path), false);
        ASSERT_NE(file.GetXMPData(), nullptr);
        EXPECT_EQ(file.GetXMPData()->GetPropertyString(21), c.expected);
    }
}

// exiftool and this program agree on where IPTC keeps the time created: what exiftool
// writes reads back as that time, and exiftool reads the time we write.
TEST_F(RawImageFileWriteTest, ExiftoolAndWeAgreeOnTheTimeCreated)
{
    // exiftool writes no 3FR files, so it writes the capture under a TIFF name, which is
    // then opened under its own name again.
    std::string tiff = Path("time.tif"), path = Path("time.3fr");
    auto h = MakeMetadataCapture(64, 48, true);
    h->DeleteTag(kMainIfd, CXMPData::kXMPTag);
    ASSERT_TRUE(WriteHeaderFile(*h, tiff, true));
    lgtest::CommandResult wrote = lgtest::RunCommand(
        "exiftool -q -overwrite_original -IPTC:DateCreated=2024:01:31 -IPTC:TimeCreated=10:11:12+02:00 '" + tiff +
        "' 2>&1");
    ASSERT_EQ(wrote.status, 0) << wrote.output;
    std::filesystem::rename(tiff, path);
    {
        CRawImageFile file(Spec(path), false);
        ASSERT_NE(file.GetXMPData(), nullptr);
        EXPECT_EQ(file.GetXMPData()->GetPropertyString(21), "2024-01-31T10:11:12+02:00");
    }

    std::string ours = Path("ours.3fr");
    ASSERT_TRUE(WriteMetadataFile(ours, true));
    {
        CRawImageFile file(Spec(ours), false);
        CXMPData change;
        change.SetPropertyString(21, "2023-12-24T18:30:05+01:00");
        file.SetXMPData(change);
        ASSERT_NE(file.Write(), 0u);
    }
    std::string time = Exiftool(ours, "-IPTC:TimeCreated -IPTC:DateCreated");
    EXPECT_NE(time.find("\"TimeCreated\": \"18:30:05+01:00\""), std::string::npos) << time;
    EXPECT_NE(time.find("\"DateCreated\": \"2023:12:24\""), std::string::npos) << time;
    ExpectRawIntact(ours);
}

// A calibration block is cut after the calibration data its header declares.
TEST_F(RawImageFileWriteTest, CalibrationBlockIsCutAfterItsData)
{
    std::string path = Path("calibration.3fr");
    ASSERT_TRUE(WriteMetadataFile(path, true));
    std::vector<uint8_t> buffer(4000, 0x5A);
    std::memcpy(&buffer[100], "GAIN", 4);
    buffer[132] = 20;  // version 20
    buffer[133] = 0;
    buffer[192] = uint8_t(1000 & 0xFF);
    buffer[193] = uint8_t(1000 >> 8);
    buffer[194] = buffer[195] = 0;
    {
        CRawImageFile file(Spec(path), false);
        ASSERT_EQ(file.WriteSourceFileInfo(buffer.data(), uint32_t(buffer.size()), 100), 0);
    }
    CStreamMacFileBased stream(Spec(path));
    CImageFileDirectory root(&stream, true, false);
    uint64_t size = 0;
    CStream* tag = root.GetTagStream(50459, &size);
    ASSERT_NE(tag, nullptr);
    ASSERT_EQ(size, 1100u);
    std::vector<uint8_t> stored(1100);
    tag->ReadBytes(stored.data(), stored.size());
    EXPECT_EQ(stored[104] | stored[105] << 8 | stored[106] << 16 | stored[107] << 24, 1000);
    EXPECT_TRUE(std::equal(stored.begin(), stored.begin() + 100, buffer.begin()));
    ExpectRawIntact(path);
}

// A file with a directory the tree cannot read is not written through the tree: new data
// could land on the blocks of that directory, and the link to it could be lost.
TEST_F(RawImageFileWriteTest, FileWithAnUnreadableDirectoryIsNotWritten)
{
    auto h = MakeMetadataCapture(64, 48, true);
    h->SetIntegerTag(kRawIfd, kBitsPerSample, 16, kTypeLong);  // a LONG BitsPerSample is no image
    std::string path = Path("odd.3fr");
    ASSERT_TRUE(WriteHeaderFile(*h, path, true));
    std::string before = lgtest::ReadFile(path);
    CRawImageFile file(Spec(path), false);
    ASSERT_FALSE(file.IsOpenFailed());
    gDebugManager->ClearLogLines();
    EXPECT_EQ(file.WriteSourceInfo(nullptr), -1);
    EXPECT_FALSE(file.SetXMPRating(2));
    uint8_t block[16] = {};
    EXPECT_EQ(file.WriteSourceFileInfo(block, sizeof block, 0), -1);
    EXPECT_TRUE(lgtest::LogContains("could not be read"));
    EXPECT_EQ(lgtest::ReadFile(path), before);
}

// KeepOpen keeps the file open for writing until the next Write, which closes it; the strip
// stream of the first directory is where its strip lies.
TEST_F(RawImageFileWriteTest, KeepOpenUntilWrite)
{
    std::string path = Path("kept.3fr");
    ASSERT_TRUE(WriteMetadataFile(path, true));
    CRawImageFile file(Spec(path), false);
    file.KeepOpen();
    EXPECT_TRUE(file.HasDirectory());
    EXPECT_EQ(file.GetFileSpec().GetAccess(), CFileSpec::kReadWrite);
    EXPECT_GT(file.Write(), 0u);
    EXPECT_FALSE(file.HasDirectory()) << "Write releases the kept open";
    CStream* strip = file.NewStripWriteStream(0);
    ASSERT_NE(strip, nullptr);
    EXPECT_EQ(strip->GetPosition(), file.GetDirectory()->GetStripOffset(0));
    file.Close();
    ExpectRawIntact(path);
}

// ReloadMetadata reads what another writer stored since.
TEST_F(RawImageFileWriteTest, ReloadSeesNewValues)
{
    std::string path = Path("reload.3fr");
    ASSERT_TRUE(WriteMetadataFile(path, true));
    CRawImageFile reader(Spec(path), false);
    ASSERT_EQ(reader.GetXMPRating(), 4);
    {
        CRawImageFile writer(Spec(path), false);
        ASSERT_TRUE(writer.SetXMPRating(1));
    }
    EXPECT_EQ(reader.GetXMPRating(), 4) << "the object keeps what it read";
    EXPECT_EQ(reader.ReloadMetadata(), 0);
    EXPECT_EQ(reader.GetXMPRating(), 1);
    EXPECT_FALSE(reader.HasDirectory());
}

// Writes to a file that is gone fail and say so; nothing is created.
TEST_F(RawImageFileWriteTest, WritesToAVanishedFileFail)
{
    std::string path = Path("gone.3fr");
    ASSERT_TRUE(WriteMetadataFile(path, true));
    CRawImageFile file(Spec(path), false);
    std::filesystem::remove(path);
    gDebugManager->ClearLogLines();
    EXPECT_EQ(file.WriteSourceInfo(nullptr), -1);
    EXPECT_FALSE(file.SetXMPRating(3));
    EXPECT_FALSE(file.SetRating(2));
    uint8_t block[16] = {};
    EXPECT_EQ(file.WriteSourceFileInfo(block, sizeof block, 0), -1);
    EXPECT_TRUE(lgtest::LogContains("cannot be opened for writing"));
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Compaction: a file with a gap between its values, made by a long description written and
// removed again through the directory tree.
void OpenGap(const std::string& path)
{
    CStreamMacFileBased stream(CFileSpec(path.c_str(), CFileSpec::kReadWrite));
    CImageFileDirectory root(&stream, true, false);
    ASSERT_TRUE(root.IsValid());
    ASSERT_EQ(root.SetStringTag(270, std::string(5000, 'd').c_str()), 0);
    ASSERT_TRUE(root.FlushAll());
    root.RemoveTag(270);
    ASSERT_TRUE(root.FlushAll());
}

// What exiftool reads of every tag of the file, without the file system's facts and the
// offsets, which compaction changes.
std::vector<std::string> StoredValues(const std::string& path)
{
    lgtest::CommandResult r = lgtest::RunCommand("exiftool -j -n -u -G1 '" + path + "' 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<std::string> lines;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);)
        if (line.find("\"System:") == std::string::npos && line.find("Offset") == std::string::npos &&
            line.find("\"ExifTool:") == std::string::npos)
            lines.push_back(line);
    return lines;
}

std::vector<uint16_t> LibRawSamples(const std::string& path)
{
    LibRaw libraw;
    if (libraw.open_file(path.c_str()) != LIBRAW_SUCCESS || libraw.unpack() != LIBRAW_SUCCESS ||
        libraw.imgdata.rawdata.raw_image == nullptr)
        return {};
    const size_t count = size_t(libraw.imgdata.sizes.raw_width) * libraw.imgdata.sizes.raw_height;
    return std::vector<uint16_t>(libraw.imgdata.rawdata.raw_image, libraw.imgdata.rawdata.raw_image + count);
}

bool NoCopyLeftIn(const std::string& folder)
{
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().find(".lgtmp-") != std::string::npos)
            return false;
    return true;
}

// A compacted file is no larger, and tiffinfo, exiftool, LibRaw, the capture reader and the
// object read the same tags and samples from it, in both byte orders.
TEST_F(RawImageFileWriteTest, CompactedFileKeepsTagsAndSamples)
{
    for (bool bigEndian : {true, false}) {
        SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
        const std::string path = Path(bigEndian ? "compact_mm.3fr" : "compact_ii.3fr");
        ASSERT_TRUE(WriteMetadataFile(path, bigEndian));
        OpenGap(path);
        const uint64_t before = std::filesystem::file_size(path);
        const std::vector<std::string> values = StoredValues(path);
        ASSERT_GT(values.size(), 20u);
        const std::vector<uint16_t> samples = LibRawSamples(path);
        ASSERT_EQ(samples, MetadataCaptureRaw());

        CRawImageFile file(Spec(path), false);
        ASSERT_FALSE(file.IsOpenFailed());
        ASSERT_TRUE(file.CompactFile());
        EXPECT_FALSE(file.HasDirectory()) << "a file the object did not hold open stays closed";
        const uint64_t after = std::filesystem::file_size(path);
        EXPECT_LT(after, before);
        EXPECT_EQ(StoredValues(path), values);
        EXPECT_EQ(LibRawSamples(path), samples);
        ExpectRawIntact(path);
        lgtest::CommandResult info = lgtest::RunCommand("tiffinfo -D '" + path + "' 2>&1");
        EXPECT_EQ(info.status, 0) << info.output;
        EXPECT_EQ(info.output.find("Error"), std::string::npos) << info.output;
        EXPECT_EQ(file.GetXMPRating(), 4);
        CRawImageFile again(Spec(path), false);
        EXPECT_EQ(again.GetXMPRating(), 4);
        EXPECT_EQ(again.GetXMPData()->GetPropertyString(0), "Ann Example");

        // A compact file compacts to itself.
        ASSERT_TRUE(file.CompactFile());
        EXPECT_EQ(std::filesystem::file_size(path), after);
        EXPECT_TRUE(NoCopyLeftIn(folder_.Path()));
    }
}

// An object that holds its file open keeps it open across compaction, on the new file: a
// change its directory held only in memory is in the compacted file, later writes land in
// that file (where another reader sees them), and a rewrite from the raw header still has
// the raw data the offsets of the old file named.
TEST_F(RawImageFileWriteTest, WritesAfterCompactionLandInTheNewFile)
{
    const std::string path = Path("held.3fr");
    ASSERT_TRUE(WriteMetadataFile(path, true));
    OpenGap(path);
    const uint64_t before = std::filesystem::file_size(path);
    CRawImageFile file(Spec(path), false);
    file.KeepOpen();
    ASSERT_TRUE(file.HasDirectory());
    ASSERT_EQ(file.GetDirectory()->SetStringTag(305, "Pending Software 1.0"), 0);
    ASSERT_TRUE(file.CompactFile());
    EXPECT_LT(std::filesystem::file_size(path), before);
    ASSERT_TRUE(file.HasDirectory());
    EXPECT_EQ(file.GetFileSpec().GetAccess(), CFileSpec::kReadWrite);
    EXPECT_NE(Exiftool(path, "-Software").find("Pending Software 1.0"), std::string::npos);

    ASSERT_TRUE(file.SetXMPRating(2));
    EXPECT_GT(file.Write(), 0u);
    {
        CRawImageFile reader(Spec(path), false);
        EXPECT_EQ(reader.GetXMPRating(), 2);
    }
    EXPECT_NE(Exiftool(path, "-XMP:Rating").find("2"), std::string::npos);
    ExpectRawIntact(path);

    ASSERT_TRUE(file.RewriteHeader());
    ExpectRawIntact(path);
    EXPECT_EQ(LibRawSamples(path), MetadataCaptureRaw());
    EXPECT_TRUE(NoCopyLeftIn(folder_.Path()));
}

// What the object reads of the file's previews and raw data.
struct sObjectReads {
    uint64_t rawOffset = 0;
    std::vector<uint8_t> preview8;
    std::vector<uint16_t> preview16;
    std::vector<uint16_t> previewSubIfd;
    std::vector<uint16_t> raw;
};

sObjectReads ReadThrough(CRawImageFile& file)
{
    sObjectReads reads;
    uint64_t length = 0;
    EXPECT_TRUE(file.GetRawDataPosition(reads.rawOffset, length));
    reads.preview8.assign(16 * 12 * 3, 0);
    EXPECT_TRUE(file.ReadPreviewRGB8(reads.preview8.data(), reads.preview8.size(), 0, 16, 12));
    reads.preview16.assign(20 * 15 * 3, 0);
    EXPECT_TRUE(file.ReadPreview16(reads.preview16.data(), reads.preview16.size()));
    reads.previewSubIfd.assign(20 * 15 * 3, 0);
    EXPECT_TRUE(file.ReadPreviewSubIFD16(reads.previewSubIfd.data(), reads.previewSubIfd.size()));
    reads.raw.assign(MetadataCaptureRaw().size(), 0);
    uint64_t count = reads.raw.size();
    EXPECT_EQ(file.ReadRawData(reads.raw.data(), count, false, true, nullptr), reads.raw.size());
    return reads;
}

// After compaction the object reads its previews and raw data where the compacted file holds
// them, as a fresh object over the file and LibRaw do, whether it held the file open or not;
// an unwritten change of its raw header survives, and with the raw block released a rewrite
// from the header takes the raw data from the new file. Both byte orders.
TEST_F(RawImageFileWriteTest, CompactedObjectReadsTheNewLayout)
{
    for (bool bigEndian : {true, false})
        for (bool keepOpen : {false, true}) {
            SCOPED_TRACE(std::string(bigEndian ? "big-endian" : "little-endian") + (keepOpen ? ", held" : ""));
            const std::string path = Path(std::string("relocated_") + (bigEndian ? "mm" : "ii") +
                                          (keepOpen ? "_held" : "") + ".3fr");
            ASSERT_TRUE(WriteMetadataFile(path, bigEndian));
            sObjectReads before;
            {
                CRawImageFile unopened(Spec(path), false);
                before = ReadThrough(unopened);
            }
            ASSERT_EQ(before.raw, MetadataCaptureRaw());
            // The gap lies before the data blocks, so compaction moves them.
            OpenGap(path);
            CRawImageFile file(Spec(path), false);
            ASSERT_FALSE(file.IsOpenFailed());
            if (keepOpen)
                file.KeepOpen();
            ASSERT_NE(file.GetRawTiffHeader(), nullptr);
            ASSERT_TRUE(file.GetRawTiffHeader()->SetStringTag(kMainIfd, 305, "Unwritten Software 2.0"));
            ASSERT_TRUE(file.CompactFile());

            CRawImageFile fresh(Spec(path), false);
            const sObjectReads expected = ReadThrough(fresh);
            EXPECT_NE(expected.rawOffset, before.rawOffset) << "compaction moved the raw data";
            EXPECT_EQ(expected.preview8, before.preview8);
            EXPECT_EQ(expected.preview16, before.preview16);
            EXPECT_EQ(expected.raw, LibRawSamples(path));
            const sObjectReads reads = ReadThrough(file);
            EXPECT_EQ(reads.rawOffset, expected.rawOffset);
            EXPECT_EQ(reads.preview8, expected.preview8);
            EXPECT_EQ(reads.preview16, expected.preview16);
            EXPECT_EQ(reads.previewSubIfd, expected.previewSubIfd);
            EXPECT_EQ(reads.raw, expected.raw);

            file.ReleaseRawDataBuffer();
            ASSERT_TRUE(file.RewriteHeader());
            EXPECT_EQ(LibRawSamples(path), MetadataCaptureRaw());
            ExpectRawIntact(path);
            EXPECT_NE(Exiftool(path, "-Software").find("Unwritten Software 2.0"), std::string::npos);
            EXPECT_NE(Exiftool(path, "-XMP:Creator").find("Ann Example"), std::string::npos);
            lgtest::CommandResult info = lgtest::RunCommand("tiffinfo -D '" + path + "' 2>&1");
            EXPECT_EQ(info.status, 0) << info.output;
            EXPECT_EQ(info.output.find("Error"), std::string::npos) << info.output;
            CRawImageFile rewritten(Spec(path), false);
            const sObjectReads after = ReadThrough(rewritten);
            EXPECT_EQ(after.preview8, before.preview8);
            EXPECT_EQ(after.preview16, before.preview16);
            EXPECT_EQ(after.raw, MetadataCaptureRaw());
            EXPECT_TRUE(NoCopyLeftIn(folder_.Path()));
        }
}

// A compaction that cannot be made leaves the file as it was, byte for byte, and says why.
TEST_F(RawImageFileWriteTest, FailedCompactionLeavesTheFile)
{
    struct sCase {
        const char* name;
        bool unreadableDirectory;
        bool removeFile;
        const char* log;
    };
    const sCase cases[] = {
        {"unreadable directory", true, false, "could not be read"},
        {"vanished file", false, true, "cannot be opened for writing"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = MakeMetadataCapture(64, 48, true);
        if (c.unreadableDirectory)
            h->SetIntegerTag(kRawIfd, kBitsPerSample, 16, kTypeLong);  // a LONG BitsPerSample is no image
        const std::string path = Path(std::string(c.name) + ".3fr");
        ASSERT_TRUE(WriteHeaderFile(*h, path, true));
        OpenGap(path);
        const std::string bytes = lgtest::ReadFile(path);
        CRawImageFile file(Spec(path), false);
        ASSERT_FALSE(file.IsOpenFailed());
        if (c.removeFile)
            std::filesystem::remove(path);
        gDebugManager->ClearLogLines();
        EXPECT_FALSE(file.CompactFile());
        EXPECT_TRUE(lgtest::LogContains(c.log));
        if (c.removeFile)
            EXPECT_FALSE(std::filesystem::exists(path));
        else
            EXPECT_EQ(lgtest::ReadFile(path), bytes);
        EXPECT_TRUE(NoCopyLeftIn(folder_.Path()));
    }
}

}  // namespace
