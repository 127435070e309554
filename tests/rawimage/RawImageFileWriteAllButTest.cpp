// Whole writes of a raw file from its capture header: everything at once, everything but the
// raw data (filled afterwards by WriteLast), or with the capture's own data; the tags the
// file's first directory adds; failures that leave the old file whole. Every written file is
// read back by our reader, libtiff's tiffinfo, exiftool and LibRaw. The image structure that
// Write gives the first directory.

#include "RawImageFileFixture.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/StreamFactory.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageDescription.h"
#include "core/records/ImageSetting.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include <filesystem>
#include <fstream>
#include <iterator>

using namespace RawImageTest;
using CaptureTest::sCapture;

namespace {

std::vector<uint8_t> Bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class RawImageFileWriteAllButTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitStreamFactory();
        gDebugManager->ClearLogLines();
    }

    std::string Path(const std::string& name) const { return folder_ / name; }

    /// A raw file object for a new capture at path, holding the capture's header.
    static std::unique_ptr<CRawImageFile> NewCaptureFile(const std::string& path, const sCapture& c,
                                                         const std::vector<uint16_t>& raw)
    {
        auto file = std::make_unique<CRawImageFile>(CFileSpec(path.c_str(), CFileSpec::kReadWrite), true);
        file->SetRawTiffHeader(CaptureTest::MakeCapture(c, raw));
        return file;
    }

    /// The same capture written by the capture writer in one go.
    static std::vector<uint8_t> ImmediateFile(const std::string& path, const sCapture& c,
                                              const std::vector<uint16_t>& raw)
    {
        auto h = CaptureTest::MakeCapture(c, raw);
        {
            auto out = CaptureTest::NewFile(path, true);
            EXPECT_TRUE(h->WriteAllButTo(*out, nullptr, false, false, 10240, false, false));
        }
        return Bytes(path);
    }

    /// The checks of outside readers on a finished file: tiffinfo reads every directory,
    /// exiftool finds the image id, LibRaw unpacks the raw samples (uncompressed files).
    static void ExpectReadersAccept(const std::string& path, const sCapture& c, const std::vector<uint16_t>& raw)
    {
        lgtest::CommandResult tiff = lgtest::RunCommand("tiffinfo -D '" + path + "' 2>&1");
        EXPECT_EQ(tiff.status, 0) << tiff.output;
        EXPECT_EQ(tiff.output.find("Error"), std::string::npos) << tiff.output;
        lgtest::CommandResult id = lgtest::RunCommand("exiftool -s3 -ImageUniqueID '" + path + "'");
        EXPECT_NE(id.output.find(CaptureTest::kImageId), std::string::npos) << id.output;
        CaptureTest::sReadBack back = CaptureTest::ReadCapture(path);
        EXPECT_TRUE(back.headerAccepted);
        ASSERT_TRUE(back.rawRead);
        EXPECT_EQ(back.raw, raw);
        if (c.compress)
            return;
        LibRaw libraw;
        ASSERT_EQ(libraw.open_file(path.c_str()), LIBRAW_SUCCESS);
        ASSERT_EQ(libraw.unpack(), LIBRAW_SUCCESS);
        ASSERT_EQ(libraw.imgdata.sizes.raw_width, c.width);
        ASSERT_EQ(libraw.imgdata.sizes.raw_height, c.height);
        const uint16_t* samples = libraw.imgdata.rawdata.raw_image;
        ASSERT_NE(samples, nullptr);
        EXPECT_TRUE(std::equal(raw.begin(), raw.end(), samples));
    }

    lgtest::TempFolder folder_;
};

// A new capture's file, written whole, or without its raw data which WriteLast fills later,
// or with raw data the capture hands over: each ends as the file the capture writer makes
// in one go, and every reader takes it. So does one written over the empty file that
// reserved the capture's name.
TEST_F(RawImageFileWriteAllButTest, NewCaptureFileEndsAsTheImmediateFile)
{
    enum eMode { kWhole, kDeferred, kCaptureSamples };
    struct sCase {
        const char* name;
        eMode mode;
        bool compress;
        bool overPlaceholder = false;
    };
    const sCase cases[] = {
        {"whole", kWhole, false},
        {"deferred", kDeferred, false},
        {"deferred-compressed", kDeferred, true},
        {"capture-samples", kCaptureSamples, false},
        {"whole-over-placeholder", kWhole, false, true},
        {"deferred-over-placeholder", kDeferred, false, true},
    };
    for (const sCase& k : cases) {
        SCOPED_TRACE(k.name);
        sCapture c;
        c.width = 96;
        c.height = 64;
        c.compress = k.compress;
        const std::vector<uint16_t> raw = CaptureTest::BayerImage(c.width, c.height, 5);
        const std::string path = Path(std::string(k.name) + ".3fr");
        const std::vector<uint8_t> immediate = ImmediateFile(Path(std::string(k.name) + "-immediate.3fr"), c, raw);
        if (k.overPlaceholder)
            std::ofstream(path, std::ios::binary).flush();

        // The header of a capture handed its data holds other samples: the capture's win.
        auto file = NewCaptureFile(path, c, k.mode == kCaptureSamples ? CaptureTest::BayerImage(96, 64, 77) : raw);
        sRawLastBlock record;
        CRawImageFile::sCaptureRawData data;
        data.data = raw.data();
        data.length = raw.size() * 2;
        ASSERT_TRUE(file->WriteAllBut(k.mode == kWhole ? nullptr : &record, false, false,
                                      k.mode == kCaptureSamples ? &data : nullptr, 10240))
            << lgtest::LogText();
        if (k.mode == kDeferred) {
            EXPECT_TRUE(record.HasRawData()) << "the raw data waits in the record";
            EXPECT_EQ(record.file.GetFullPath(), path);
            EXPECT_NE(Bytes(path), immediate) << "the raw data is not in the file yet";
            CStreamUnixFileBased out(CFileSpec(path.c_str(), CFileSpec::kReadWrite));
            ASSERT_TRUE(CRawTiffHeader::WriteLast(out, record, nullptr, 8, 1)) << lgtest::LogText();
        }
        EXPECT_EQ(Bytes(path), immediate);
        ExpectReadersAccept(path, c, raw);
        // Nothing is left beside the file.
        size_t entries = 0;
        for (const auto& entry : std::filesystem::directory_iterator(std::string(folder_ / "")))
            entries += entry.path().filename().string().find(".lgtmp") != std::string::npos ? 1 : 0;
        EXPECT_EQ(entries, 0u);
    }
}

// Raw data compressed by the capture in two parts are written as they are, and the file's
// strip tags take their length: the file equals the one the writer compresses itself.
TEST_F(RawImageFileWriteAllButTest, PrecompressedCaptureDataInTwoParts)
{
    sCapture c;
    c.width = 96;
    c.height = 64;
    c.compress = true;
    const std::vector<uint16_t> raw = CaptureTest::BayerImage(c.width, c.height, 9);
    const std::vector<uint8_t> immediate = ImmediateFile(Path("compressed-immediate.3fr"), c, raw);
    CaptureTest::sReadBack back = CaptureTest::ReadCapture(Path("compressed-immediate.3fr"));
    int32_t offset = 0;
    int32_t length = 0;
    ASSERT_TRUE(back.header->GetIntegerTag(kRawIfd, kStripOffsets, offset));
    ASSERT_TRUE(back.header->GetIntegerTag(kRawIfd, 279, length));
    ASSERT_GT(length, 100);
    const std::vector<uint8_t> first(immediate.begin() + offset, immediate.begin() + offset + 100);
    const std::vector<uint8_t> second(immediate.begin() + offset + 100, immediate.begin() + offset + length);

    const std::string path = Path("compressed.3fr");
    auto file = NewCaptureFile(path, c, raw);
    sRawLastBlock record;
    CRawImageFile::sCaptureRawData data;
    data.data = first.data();
    data.length = first.size();
    data.secondPart = second.data();
    data.secondPartLength = second.size();
    data.precompressed = true;
    ASSERT_TRUE(file->WriteAllBut(&record, false, false, &data, 10240)) << lgtest::LogText();
    EXPECT_EQ(Bytes(path), immediate);
    ExpectReadersAccept(path, c, raw);
}

// A capture written again over its file takes the settings and the rating the object holds
// into the file's first directory and from there into the header: reopened, the file has
// the setting, and its raw data are whole.
TEST_F(RawImageFileWriteAllButTest, SecondWriteCarriesTheDirectorysSettings)
{
    for (bool recorded : {true, false}) {
        SCOPED_TRACE(recorded ? "main-IFD tags recorded" : "no list recorded");
        sCapture c;
        const std::vector<uint16_t> raw = CaptureTest::BayerImage(c.width, c.height, 3);
        const std::string path = Path(recorded ? "again-listed.3fr" : "again.3fr");
        auto file = NewCaptureFile(path, c, raw);
        if (recorded)
            file->GetRawTiffHeader()->CacheMainTagList();
        ASSERT_TRUE(file->WriteAllBut(nullptr, false, false, nullptr, 10240)) << lgtest::LogText();

        auto correction = std::make_unique<CImageCorrection>();
        correction->SetBrightness(12);
        auto setting = std::make_shared<CImageSetting>(std::move(correction), std::make_unique<CImageDescription>());
        setting->SetName("Warm");
        setting->SetCreated(CDateTime(2024, 5, 6, 7, 8, 9, 0));
        EXPECT_EQ(file->SetSetting(setting, -1), 0);
        ASSERT_TRUE(file->WriteAllBut(nullptr, false, false, nullptr, 10240)) << lgtest::LogText();
        file.reset();

        CRawImageFile again(CFileSpec(path.c_str(), CFileSpec::kReadOnly), false);
        ASSERT_EQ(again.GetSettingCount(), 1);
        EXPECT_EQ(again.GetSetting(0)->GetName(), "Warm");
        ExpectReadersAccept(path, c, raw);
    }
}

// Failures report false and leave what the path held: a folder that does not exist, a file
// there that is no TIFF, capture data that do not fit the raw data laid out, a header
// missing.
TEST_F(RawImageFileWriteAllButTest, FailuresLeaveTheOldFileWhole)
{
    sCapture c;
    const std::vector<uint16_t> raw = CaptureTest::BayerImage(c.width, c.height, 4);
    {
        auto file = NewCaptureFile(Path("missing-folder/capture.3fr"), c, raw);
        EXPECT_FALSE(file->WriteAllBut(nullptr, false, false, nullptr, 10240));
        EXPECT_FALSE(std::filesystem::exists(Path("missing-folder")));
    }
    {
        const std::string path = Path("junk.3fr");
        std::ofstream(path, std::ios::binary) << "no TIFF here, only words";
        const std::vector<uint8_t> before = Bytes(path);
        auto file = NewCaptureFile(path, c, raw);
        EXPECT_FALSE(file->WriteAllBut(nullptr, false, false, nullptr, 10240));
        EXPECT_TRUE(lgtest::LogContains("WriteAllBut - no fImageFileDirectory("));
        EXPECT_EQ(Bytes(path), before);
    }
    {
        const std::string path = Path("short-data.3fr");
        auto first = NewCaptureFile(path, c, raw);
        ASSERT_TRUE(first->WriteAllBut(nullptr, false, false, nullptr, 10240));
        first.reset();
        const std::vector<uint8_t> before = Bytes(path);
        auto file = NewCaptureFile(path, c, raw);
        CRawImageFile::sCaptureRawData data;
        data.data = raw.data();
        data.length = raw.size();  // half the samples
        EXPECT_FALSE(file->WriteAllBut(nullptr, false, false, &data, 10240));
        EXPECT_EQ(Bytes(path), before);
        ExpectReadersAccept(path, c, raw);
    }
    {
        CRawImageFile file(CFileSpec(Path("no-header.3fr").c_str(), CFileSpec::kReadWrite), true);
        EXPECT_FALSE(file.WriteAllBut(nullptr, false, false, nullptr, 10240));
        EXPECT_FALSE(std::filesystem::exists(Path("no-header.3fr")));
    }
}

// A tag of the file's first directory whose data lie past the end of the file is left out of
// the rewrite (logged) rather than written as zeros; the other tags come along.
TEST_F(RawImageFileWriteAllButTest, DirectoryTagOutsideTheFileIsLeftOut)
{
    sCapture c;
    const std::vector<uint16_t> raw = CaptureTest::BayerImage(c.width, c.height, 6);
    const std::string path = Path("outside.3fr");
    {
        auto h = CaptureTest::MakeCapture(c, raw);
        const std::string good(40, 'g');
        h->SetStringTag(kMainIfd, 33432, good.c_str());  // Copyright
        const std::string bad(40, 'b');
        h->SetStringTag(kMainIfd, 270, bad.c_str());  // ImageDescription
        auto out = CaptureTest::NewFile(path, true);
        ASSERT_TRUE(h->WriteAllButTo(*out, nullptr, false, false, 10240, false, false));
    }
    // The description's offset is pointed past the end of the file.
    {
        CStreamUnixFileBased stream(CFileSpec(path.c_str(), CFileSpec::kReadWrite));
        stream.SetSwap(true);
        CImageFileDirectory directory(&stream, true, false);
        const CTag* tag = directory.FindTag(270);
        ASSERT_NE(tag, nullptr);
        ASSERT_NE(tag->entry, 0u);
        stream.SetPosition(tag->entry + 8);
        stream.WriteULong(uint32_t(stream.GetSize() + 100));
    }
    auto file = std::make_unique<CRawImageFile>(CFileSpec(path.c_str(), CFileSpec::kReadWrite), true);
    file->SetRawTiffHeader(CaptureTest::MakeCapture(c, raw));
    file->GetRawTiffHeader()->DeleteTag(kMainIfd, 33432);
    file->GetRawTiffHeader()->DeleteTag(kMainIfd, 270);
    file->GetRawTiffHeader()->CacheMainTagList();
    ASSERT_TRUE(file->WriteAllBut(nullptr, false, false, nullptr, 10240)) << lgtest::LogText();
    EXPECT_TRUE(lgtest::LogContains("tag 270 of outside lies outside the file; left out"));
    file.reset();
    EXPECT_EQ(lgtest::RunCommand("exiftool -s3 -Copyright '" + path + "'").output, std::string(40, 'g') + "\n");
    EXPECT_EQ(lgtest::RunCommand("exiftool -s3 -ImageDescription '" + path + "'").output, "");
    ExpectReadersAccept(path, c, raw);
}

// Write sets the first directory's image structure from the preview its strip holds, in
// either byte order: the stored 8-bit preview, or (a capture without one) the 16-bit preview
// of its raw header's first directory. tiffinfo still reads it as the 16 x 12 RGB image of
// that depth, not as the oriented raw size whose strip would lie past the file's end; the
// preview's samples and the raw data stay whole.
TEST_F(RawImageFileWriteAllButTest, WriteDescribesTheFirstDirectoryByItsPixels)
{
    const std::vector<uint16_t> preview16 = CaptureTest::Rgb16(16, 12, 300);
    for (bool sixteen : {false, true})
        for (bool bigEndian : {true, false}) {
            SCOPED_TRACE(std::string(sixteen ? "16-bit " : "8-bit ") + (bigEndian ? "MM" : "II"));
            // A capture turned by 90 degrees: its oriented raw size is 48 x 64.
            sCapture c;
            const std::vector<uint16_t> raw = MetadataCaptureRaw();
            const std::string path = Path(std::string(sixteen ? "structure16" : "structure") + (bigEndian ? ".3fr" : ".fff"));
            if (sixteen) {
                auto h = MakeMetadataCapture(64, 48, false);
                ASSERT_TRUE(h->SetImage(kMainIfd, const_cast<uint16_t*>(preview16.data()), 16, 3, CXPoint(16, 12), 1,
                                        true, 1));
                ASSERT_TRUE(WriteHeaderFile(*h, path, bigEndian));
            } else {
                ASSERT_TRUE(WriteMetadataFile(path, bigEndian));
            }
            {
                CRawImageFile file(CFileSpec(path.c_str(), CFileSpec::kReadOnly), false);
                EXPECT_GT(file.Write(), 0u) << lgtest::LogText();
            }
            lgtest::CommandResult tiff = lgtest::RunCommand("tiffinfo '" + path + "' 2>&1");
            const size_t start = tiff.output.find("TIFF Directory");
            ASSERT_NE(start, std::string::npos) << tiff.output;
            const std::string first = tiff.output.substr(start, tiff.output.find("TIFF Directory", start + 1) - start);
            EXPECT_NE(first.find("Image Width: 16 Image Length: 12"), std::string::npos) << first;
            EXPECT_NE(first.find(sixteen ? "Bits/Sample: 16" : "Bits/Sample: 8"), std::string::npos) << first;
            EXPECT_NE(first.find("Samples/Pixel: 3"), std::string::npos) << first;
            EXPECT_NE(first.find("RGB color"), std::string::npos) << first;
            EXPECT_EQ(tiff.output.find("Bogus"), std::string::npos) << tiff.output;
            if (sixteen) {
                CRawImageFile back(CFileSpec(path.c_str(), CFileSpec::kReadOnly), false);
                uint64_t offset = 0, length = 0;
                ASSERT_TRUE(back.GetPreviewStrip(offset, length, nullptr, true));
                const std::vector<uint8_t> bytes = Bytes(path);
                ASSERT_EQ(length, preview16.size() * 2);
                ASSERT_LE(offset + length, bytes.size());
                std::vector<uint16_t> stored(preview16.size());
                for (size_t i = 0; i < stored.size(); ++i) {
                    const uint8_t a = bytes[offset + 2 * i], b = bytes[offset + 2 * i + 1];
                    stored[i] = bigEndian ? uint16_t(a << 8 | b) : uint16_t(b << 8 | a);
                }
                EXPECT_EQ(stored, preview16);
            }
            ExpectReadersAccept(path, c, raw);
        }
}

}  // namespace
