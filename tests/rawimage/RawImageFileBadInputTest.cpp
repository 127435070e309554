// Files that are not raw files, and raw files cut or patched the way a damaged card leaves
// them: opening them gives a failure result or an object without a usable header, never a
// crash, never a read outside the file and never a byte written.

#include "RawImageFileFixture.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/StreamMacFileBased.h"
#include "core/metadata/XMPData.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "core/rawfile/PictureHeader.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/SourceInfo.h"
#include "support/Files.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>

using namespace RawImageTest;

namespace {

class RawImageFileBadInputTest : public ::testing::Test {
protected:
    void SetUp() override { InitStreamFactory(); }

    std::string Path(const std::string& name) const { return folder_ / name; }
    static CFileSpec Spec(const std::string& path) { return CFileSpec(path.c_str(), CFileSpec::kReadOnly); }

    lgtest::TempFolder folder_;
};

// Everything a reader of a file may ask, so that a damaged file meets every getter.
void AskEverything(CRawImageFile& file)
{
    file.CheckContents();
    file.IsValid();
    file.GetIso();
    file.GetIsoGain();
    file.GetAnalogGain();
    file.GetSensitivityGain();
    file.GetShutterRational();
    file.GetFocalLength35mm(-1);
    file.GetExposureProgram();
    file.GetOrientation();
    file.GetOrientedRawWidth();
    file.GetOrientedRawHeight();
    int32_t width = 0, height = 0;
    file.GetImageSize(width, height);
    CXPoint size;
    file.GetRawSize(size);
    CXRect crop;
    file.GetUserCrop(&crop);
    file.HasUserCrop();
    file.GetColorTemperature();
    file.GetIRFilter();
    file.GetCameraBodyCode();
    file.GetRating();
    file.GetXMPRating();
    file.GetDateTimeOriginal();
    file.GetModel();
    file.GetIntegrationSeconds();
    file.GetSensorTemperature();
    double gains[3];
    file.GetWhiteBalanceGains(gains);
    file.GetImageUniqueID();
    file.GetGPS();
    file.GetSourceInfo();
    file.GetRawCaptureInfo();
    sPictureHeader header;
    file.FillPictureHeader(header);
    uint32_t offset = 0, length = 0;
    file.GetExtraPreviewDark(offset, length);
}

// Files that are not TIFF files give -1; a file that is not there gives -2 and is not made.
TEST_F(RawImageFileBadInputTest, NotTiffAndMissingFiles)
{
    struct sCase {
        const char* name;
        std::string bytes;
        int32_t expected;
        const char* log;
    };
    const sCase cases[] = {
        {"text.3fr", std::string("This is a text file, not a TIFF file at all.\n"), -1, "is not a TIFF file"},
        {"short.3fr", std::string("MM\0*\0\0\0\x08", 8), -1, "is not a TIFF file"},
        {"wrongmagic.3fr", std::string("MM\0\x2B\0\0\0\x08", 8) + std::string(64, '\0'), -1, "is not a TIFF file"},
        {"badorder.fff", std::string("IM\x2A\0\x08\0\0\0", 8) + std::string(64, '\0'), -1, "is not a TIFF file"},
        {"nodirectory.3fr", std::string("MM\0*\0\0\x10\0", 8) + std::string(64, '\0'), -1, "is not a TIFF file"},
        // An empty file gives no stream to read.
        {"empty.3fr", std::string(), -2, "no stream for"},
    };
    for (const sCase& c : cases) {
        std::string path = Path(c.name);
        lgtest::WriteFile(path, c.bytes);
        gDebugManager->ClearLogLines();
        CRawImageFile file(Spec(path), true);
        EXPECT_EQ(file.Open(true), c.expected) << c.name;
        EXPECT_FALSE(file.HasDirectory()) << c.name;
        EXPECT_TRUE(lgtest::LogContains(c.log)) << c.name;
        CRawImageFile constructed(Spec(path), false);
        EXPECT_TRUE(constructed.IsOpenFailed()) << c.name;
        EXPECT_FALSE(constructed.CheckContents()) << c.name;
        EXPECT_EQ(lgtest::ReadFile(path), c.bytes) << c.name;
    }

    std::string missing = Path("missing.3fr");
    CRawImageFile file(Spec(missing), true);
    EXPECT_EQ(file.Open(true), CRawImageFile::kOpenNoStreamOrRejected);
    gDebugManager->ClearLogLines();
    EXPECT_EQ(file.Open(false), CRawImageFile::kOpenNoStreamOrRejected);
    EXPECT_TRUE(lgtest::LogContains("does not exist"));
    EXPECT_FALSE(std::filesystem::exists(missing)) << "a read-write open does not create the file";
    CRawImageFile::CTempOpen open(&file, false);
    EXPECT_TRUE(open.Failed());
}

// A rating given to a junk, cut or missing file is not stored anywhere: SetRating says so,
// logs, writes nothing and keeps the old rating.
TEST_F(RawImageFileBadInputTest, RatingOfAnUnreadableFileFails)
{
    std::string whole = Path("rated.3fr");
    ASSERT_TRUE(WriteSmallFile(whole, true));
    const std::string bytes = lgtest::ReadFile(whole);
    struct sCase {
        const char* name;
        std::optional<std::string> content;  // none: no file
    };
    const sCase cases[] = {
        {"junk.3fr", std::string(4096, 'J')},
        {"header-only.3fr", bytes.substr(0, 16)},
        {"missing.3fr", std::nullopt},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = Path(c.name);
        if (c.content)
            lgtest::WriteFile(path, *c.content);
        CRawImageFile file(Spec(path), false);
        int32_t before = file.GetRating();
        gDebugManager->ClearLogLines();
        EXPECT_FALSE(file.SetRating(before == 4 ? 2 : 4));
        EXPECT_TRUE(lgtest::LogContains("SetRating()")) << "the failure is logged";
        EXPECT_EQ(file.GetRating(), before);
        if (c.content)
            EXPECT_EQ(lgtest::ReadFile(path), *c.content) << "nothing was written";
        else
            EXPECT_FALSE(std::filesystem::exists(path)) << "no file was made";
    }
}

// Every cut of a small capture opens cleanly or fails cleanly; no cut that ends inside the
// directories gives a usable header, and no open writes.
TEST_F(RawImageFileBadInputTest, EveryCutOfASmallCapture)
{
    std::string whole = Path("whole.3fr");
    ASSERT_TRUE(WriteSmallFile(whole, true));
    std::string bytes = lgtest::ReadFile(whole);
    ASSERT_GT(bytes.size(), 1000u);
    uint64_t metadataEnd = 0;
    {
        auto stream = CaptureTest::OpenForReading(whole);
        CRawTiffHeader header;
        ASSERT_TRUE(header.ReadHeader(*stream, false, false));
        for (int32_t slot = 0; slot <= 5; ++slot) {
            if (CRawTiffIfd* ifd = header.GetIfd(slot))
                metadataEnd = std::max(metadataEnd, ifd->GetEndOffset());
        }
    }
    CRawImageFile good(Spec(whole), false);
    ASSERT_TRUE(good.CheckContents());

    std::string path = Path("cut.3fr");
    std::set<int32_t> results;
    for (size_t n = 0; n < bytes.size(); ++n) {
        std::string cut = bytes.substr(0, n);
        lgtest::WriteFile(path, cut);
        auto file = std::make_shared<CRawImageFile>(Spec(path), false);
        AskEverything(*file);
        if (n < metadataEnd) {
            EXPECT_FALSE(file->IsValid()) << "cut at " << n;
        }
        int32_t result = file->Open(true);
        results.insert(result);
        EXPECT_TRUE(result == 0 || result == -1 || result == -2) << "cut at " << n;
        file->Close();
        ASSERT_EQ(lgtest::ReadFile(path), cut) << "cut at " << n << " was written";
    }
    EXPECT_TRUE(results.count(CRawImageFile::kOpenNotTiff));
    EXPECT_TRUE(results.count(CRawImageFile::kOpenOK));
}

// Every entry of every directory with a count or an offset patched to values that reach
// outside the file.
TEST_F(RawImageFileBadInputTest, PatchedEntries)
{
    for (bool bigEndian : {true, false}) {
        std::string whole = Path("whole.fff");
        ASSERT_TRUE(WriteSmallFile(whole, bigEndian));
        std::string bytes = lgtest::ReadFile(whole);
        std::vector<uint32_t> entries;
        {
            CStreamMacFileBased stream(Spec(whole));
            CImageFileDirectory root(&stream, true, true);
            ASSERT_TRUE(root.IsValid());
            std::vector<CImageFileDirectory*> pending{&root};
            while (!pending.empty()) {
                CImageFileDirectory* d = pending.back();
                pending.pop_back();
                for (uint32_t i = 0; i < d->GetNumberOfTags(); ++i)
                    entries.push_back(d->GetTagAt(i)->entry);
                if (d->GetNext() != nullptr)
                    pending.push_back(d->GetNext());
                for (uint32_t i = 0; i < d->GetSubIFDListSize(); ++i)
                    pending.push_back(d->GetSubIFD(i));
                for (const auto& record : d->GetSubDirectories())
                    if (record.directory != nullptr)
                        pending.push_back(record.directory.get());
            }
        }
        ASSERT_GT(entries.size(), 40u);
        auto put32 = [bigEndian](std::string& b, size_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i)
                b[at + size_t(i)] = char(bigEndian ? v >> (24 - 8 * i) : v >> (8 * i));
        };
        const uint32_t size = uint32_t(bytes.size());
        struct sPatch {
            uint32_t at;  // 4: the count, 8: the value field
            uint32_t value;
        };
        const sPatch patches[] = {{4, 0xFFFFFFFFu}, {4, 0x40000000u}, {8, 0xFFFFFFF0u}, {8, size - 2}, {8, 0}};
        std::string path = Path("patched.fff");
        for (uint32_t entry : entries) {
            for (const sPatch& patch : patches) {
                std::string patched = bytes;
                put32(patched, entry + patch.at, patch.value);
                lgtest::WriteFile(path, patched);
                auto file = std::make_shared<CRawImageFile>(Spec(path), false);
                AskEverything(*file);
                ASSERT_EQ(lgtest::ReadFile(path), patched) << "entry at " << entry << " was written";
            }
        }
    }
}

// A directory chain that points back at itself, and a raw sub-IFD link into the middle of a
// directory, end the reading instead of looping.
TEST_F(RawImageFileBadInputTest, LinksBackIntoTheFile)
{
    std::string whole = Path("whole.3fr");
    ASSERT_TRUE(WriteSmallFile(whole, true));
    std::string bytes = lgtest::ReadFile(whole);
    uint32_t first = uint32_t(uint8_t(bytes[4])) << 24 | uint32_t(uint8_t(bytes[5])) << 16 |
                     uint32_t(uint8_t(bytes[6])) << 8 | uint8_t(bytes[7]);
    uint32_t count = uint32_t(uint8_t(bytes[first])) << 8 | uint8_t(bytes[first + 1]);
    size_t next = first + 2 + 12 * size_t(count);
    ASSERT_LE(next + 4, bytes.size());
    for (uint32_t target : {first, first + 6, 8u}) {
        std::string patched = bytes;
        for (int i = 0; i < 4; ++i)
            patched[next + size_t(i)] = char(target >> (24 - 8 * i));
        std::string path = Path("loop.3fr");
        lgtest::WriteFile(path, patched);
        auto file = std::make_shared<CRawImageFile>(Spec(path), false);
        AskEverything(*file);
        EXPECT_EQ(lgtest::ReadFile(path), patched);
    }
}

// A file whose raw data are cut off opens with its metadata and says so in the log.
TEST_F(RawImageFileBadInputTest, RawDataPastTheEndIsLogged)
{
    std::string whole = Path("whole.3fr");
    ASSERT_TRUE(WriteMetadataFile(whole, true));
    std::string bytes = lgtest::ReadFile(whole);
    std::string path = Path("short.3fr");
    lgtest::WriteFile(path, bytes.substr(0, bytes.size() - 100));
    gDebugManager->ClearLogLines();
    CRawImageFile file(Spec(path), false);
    EXPECT_FALSE(file.IsOpenFailed());
    EXPECT_EQ(file.GetIso(), 200);
    EXPECT_TRUE(lgtest::LogContains("past the end of the file"));
}

}  // namespace
