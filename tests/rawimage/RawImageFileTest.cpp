// The raw file object over files written by the raw capture writer: opening and acceptance,
// the metadata it reads back, the reopening rules, and what it does with files that are not
// raw files at all.

#include "RawImageFileFixture.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/StreamMacFileBased.h"
#include "core/image/RawImageBuffer.h"
#include "core/metadata/GPSHelper.h"
#include "core/metadata/XMPData.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "core/rawfile/PictureHeader.h"
#include "core/rawimage/RawImageFile.h"
#include "core/rawfile/StitchRecipe.h"
#include "core/records/RawCaptureInfo.h"
#include "core/records/SourceInfo.h"
#include "support/Files.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <sys/stat.h>

using namespace RawImageTest;

namespace {

// Fixture for all tests below. GoogleTest builds a new object for each test, so each one gets its
// own temporary folder and no file is left over from another. SetUp prepares the stream factory
// before the body runs, because the file object opens its specs through streams.
class RawImageFileTest : public ::testing::Test {
protected:
    void SetUp() override { InitStreamFactory(); }

    // Only joins names and creates nothing on disk. Several tests depend on that: they pass such a
    // path for a file that is not there and expect the object to work without it.
    std::string Path(const std::string& name) const { return folder_ / name; }
    // Starts with read-only access. The reopening test builds on this, since asking for write
    // access is then a change that shows in the file's own spec.
    static CFileSpec Spec(const std::string& path) { return CFileSpec(path.c_str(), CFileSpec::kReadOnly); }

    lgtest::TempFolder folder_;
};

// One parameter set of the round trip. The name becomes the suffix of the test's name, so it has
// to be unique and made of letters, digits or underscores.
struct sByteOrderCase {
    const char* name;
    const char* fileName;
    bool bigEndian;
};

class RawImageFileOrderTest : public RawImageFileTest, public ::testing::WithParamInterface<sByteOrderCase> {};

// Every metadata value the writer put into the capture reads back through the object, from
// a 3FR in big-endian and an FFF in little-endian order.
TEST_P(RawImageFileOrderTest, ReadsBackEveryMetadataValue)
{
    std::string path = Path(GetParam().fileName);
    ASSERT_TRUE(WriteMetadataFile(path, GetParam().bigEndian));
    // Taken before any object touches the file, and compared byte by byte at the very end, after
    // all the getters have run.
    std::string before = lgtest::ReadFile(path);

    // With false as the second argument the constructor opens and reads the file at once, then
    // closes it, so everything below is answered from the header kept in memory. With true, as in
    // the reopening test, nothing is read until Open is called.
    auto file = std::make_shared<CRawImageFile>(Spec(path), false);
    ASSERT_FALSE(file->IsOpenFailed());
    EXPECT_TRUE(file->CheckContents());
    EXPECT_TRUE(file->IsValid());
    EXPECT_FALSE(file->HasDirectory()) << "the constructor closes the file again";
    EXPECT_EQ(file->GetKind(), CRawImageFile::kKindRawFile);
    ASSERT_NE(file->GetRawTiffHeader(), nullptr);

    // Every result is widened to double so that integers, flags and rationals share one loop. The
    // 64-bit image id does not fit the 53 significant bits of a double: both sides are rounded to
    // a multiple of 2048, and the exact bits are checked further down through the serial and image
    // numbers.
    struct sNumber {
        const char* name;
        std::function<double(CRawImageFile&)> get;
        double expected;
    };
    // Related values differ where a mix-up could happen: the rating tag holds 3 and the XMP packet
    // 4, so a getter that reads the wrong source fails. The oriented raw size is 48 x 64 because
    // the 64 x 48 raw is turned by 90 degrees.
    const sNumber numbers[] = {
        {"shutter", [](CRawImageFile& f) { return f.GetShutterRational(); }, kShutter},
        {"aperture", [](CRawImageFile& f) { return f.GetApertureRational(); }, kFNumber},
        {"focal length", [](CRawImageFile& f) { return f.GetFocalLengthRational(); }, kFocal},
        {"35 mm focal length", [](CRawImageFile& f) { return f.GetFocalLength35mm(-1); }, 50},
        {"ISO", [](CRawImageFile& f) { return f.GetIso(); }, 200},
        {"exposure program", [](CRawImageFile& f) { return f.GetExposureProgram(); }, 3},
        {"orientation", [](CRawImageFile& f) { return f.GetOrientation(); }, 90},
        {"oriented raw width", [](CRawImageFile& f) { return f.GetOrientedRawWidth(); }, 48},
        {"oriented raw height", [](CRawImageFile& f) { return f.GetOrientedRawHeight(); }, 64},
        {"CCD type", [](CRawImageFile& f) { return f.GetCCDType(); }, 13},
        {"back model", [](CRawImageFile& f) { return f.GetBackModel(); }, 67},
        {"IR filter", [](CRawImageFile& f) { return f.GetIRFilter(); }, 2},
        {"maker-note value 74", [](CRawImageFile& f) { return f.GetMakerNoteValue74(); }, 7},
        {"maker-note value 72", [](CRawImageFile& f) { return f.GetMakerNoteDouble72(); }, 1.5},
        {"capture source", [](CRawImageFile& f) { return f.GetCaptureSource(); }, 3},
        {"capture flags", [](CRawImageFile& f) { return f.GetCaptureFlags(); }, 0x21},
        {"raw correction", [](CRawImageFile& f) { return double(f.GetRawCorrection()); }, double(kRawCorrection)},
        {"film curve", [](CRawImageFile& f) { return f.GetFilmCurve(); }, 3},
        {"sensor temperature", [](CRawImageFile& f) { return f.GetSensorTemperature(); }, 25.5},
        {"integration seconds", [](CRawImageFile& f) { return f.GetIntegrationSeconds(); }, 0.008},
        {"colour temperature", [](CRawImageFile& f) { return f.GetColorTemperature(); }, 5200},
        {"sensitivity gain", [](CRawImageFile& f) { return f.GetSensitivityGain(); }, 1.25},
        {"ISO gain", [](CRawImageFile& f) { return f.GetIsoGain(); }, 4.0},
        {"analog gain", [](CRawImageFile& f) { return f.GetAnalogGain(); }, 2.5},
        {"image id", [](CRawImageFile& f) { return double(f.GetImageUniqueID()); }, double(0x8899AABBCCDDEEFFull)},
        {"rating", [](CRawImageFile& f) { return f.GetRating(); }, 3},
        {"rated", [](CRawImageFile& f) { return f.IsRated(); }, 1},
        {"XMP rating", [](CRawImageFile& f) { return f.GetXMPRating(); }, 4},
        {"camera body", [](CRawImageFile& f) { return f.GetCameraBodyCode(); }, 99},
        {"components", [](CRawImageFile& f) { return f.GetComponentCount(); }, 1},
        {"shots", [](CRawImageFile& f) { return f.GetShotCount(); }, 1},
        {"user crop", [](CRawImageFile& f) { return f.HasUserCrop(); }, 1},
        {"user crop code", [](CRawImageFile& f) { return f.GetUserCrop(nullptr); }, 2},
        {"source kind", [](CRawImageFile& f) { return f.GetSourceKind(); }, 1},
    };
    for (const sNumber& n : numbers)
        EXPECT_DOUBLE_EQ(n.get(*file), n.expected) << n.name;

    struct sText {
        const char* name;
        std::function<std::string(CRawImageFile&)> get;
        std::string expected;
    };
    const sText texts[] = {
        {"model", [](CRawImageFile& f) { return f.GetModel(); }, kTestModel},
        {"software", [](CRawImageFile& f) { return f.GetSoftware(); }, "Lumigrade test"},
        {"host revision", [](CRawImageFile& f) { return f.GetHostRevision(); }, kHostRevision},
        {"date original", [](CRawImageFile& f) { return f.GetDateTimeOriginal(); }, kDateTime},
        {"date digitized", [](CRawImageFile& f) { return f.GetDateTimeDigitized(); }, kDateTimeDigitized},
        {"XMP creator", [](CRawImageFile& f) { return f.GetXMPData()->GetPropertyString(0); }, "Ann Example"},
        {"make",
         [](CRawImageFile& f) {
             char make[64];
             // GetMake fills the caller's buffer and reports success. On failure an empty string
             // is returned instead of the unset buffer, so the comparison with kTestMake fails
             // cleanly.
             return f.GetMake(make, sizeof make) ? std::string(make) : std::string();
         },
         kTestMake},
    };
    for (const sText& t : texts)
        EXPECT_EQ(t.get(*file), t.expected) << t.name;

    // The date number is the decimal year, month and day, and the time is counted in seconds from
    // midnight: 07:08:09 is 25200 + 480 + 9 = 25689.
    CDateTime date;
    ASSERT_TRUE(file->GetDateTime(date));
    EXPECT_EQ(date.GetDateNumber(), 20240506);
    EXPECT_EQ(date.GetSecondsOfDay(), 7 * 3600 + 8 * 60 + 9);
    EXPECT_EQ(file->GetCaptureDate(), date);

    // The return value is the number of values delivered. It is asserted before the loop, since
    // with fewer than 7 the loop would read elements that were not set.
    int32_t timing[7];
    ASSERT_EQ(file->GetExposureTimingVariables(timing), 7);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(timing[i], kTiming[i]) << i;
    int32_t correction = 0;
    EXPECT_TRUE(file->GetCorrectionInfo(8, correction));
    EXPECT_EQ(correction, 30);

    double gains[3];
    ASSERT_TRUE(file->GetAsShotNeutral(gains));
    // The neutral values are stored as rationals over powers of two.
    EXPECT_NEAR(gains[0], 2.0, 1e-4);
    EXPECT_NEAR(gains[1], 1.0, 1e-4);
    EXPECT_NEAR(gains[2], 1.25, 1e-4);

    // GetRawSize reports the sensor data as stored, without the rotation, while GetImageSize below
    // crops first and then turns. The same file therefore gives 64 x 48 here and 44 x 60 there.
    CXPoint raw;
    ASSERT_TRUE(file->GetRawSize(raw));
    EXPECT_EQ(raw, CXPoint(64, 48));
    int32_t width = 0, height = 0;
    ASSERT_TRUE(file->GetImageSize(width, height));
    EXPECT_EQ(width, 44) << "the 60 x 44 raw crop is shown turned by 90 degrees";
    EXPECT_EQ(height, 60);
    // The thumbnail crop (10, 6) 20 x 12 is 8, 4 into the raw crop; turned by 90 degrees it
    // starts at (4, 60 - 8 - 20) and is 12 x 20.
    CXRect crop;
    EXPECT_EQ(file->GetUserCrop(&crop), 2);
    // The rectangle holds edges, not a size: left 4, top 60 - 8 - 20 = 32, right 4 + 12 = 16,
    // bottom 32 + 20 = 52.
    EXPECT_EQ(crop, CXRect(4, 32, 16, 52));

    CGPSHelper* gps = file->GetGPS();
    ASSERT_NE(gps, nullptr);
    EXPECT_DOUBLE_EQ(gps->GetLatitude().degrees, 48);
    EXPECT_DOUBLE_EQ(gps->GetLatitude().seconds, 30);
    EXPECT_EQ(gps->GetLatitude().reference, 'N');
    EXPECT_DOUBLE_EQ(gps->GetLongitude().minutes, 34);
    EXPECT_EQ(gps->GetLongitude().reference, 'E');
    EXPECT_EQ(gps->GetDirectory(), nullptr) << "the helper keeps no pointer into the closed directory";

    // The source information is built from the header: rating, date and host revision.
    CSourceInfo* source = file->GetSourceInfo();
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->GetSourceType(), CSourceInfo::kCameraRaw);
    EXPECT_EQ(source->GetRating(), 3);
    EXPECT_EQ(source->GetHostRevision(), kHostRevision);
    EXPECT_EQ(source->GetDateTime(), date);
    std::shared_ptr<CRawCaptureInfo> capture = file->GetRawCaptureInfo();
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(capture->GetCCDType(), 13);
    EXPECT_EQ(capture->GetISOValue(), 200);
    // The 64-bit image id 0x8899AABBCCDDEEFF is split here: its upper 32 bits are the serial
    // number and its lower 32 bits the image number.
    EXPECT_EQ(capture->GetSerialNumber(), 0x8899AABBu);
    EXPECT_EQ(capture->GetImageNumber(), 0xCCDDEEFFu);
    // The capture info fills a raw capture buffer with the file's geometry.
    CRawImageBuffer buffer(1, 1, nullptr);
    // The buffer was made 1 x 1, so the 64 x 48 found after the copy shows that CopyToRawBuffer
    // sets the size itself and the caller need not know it in advance.
    int32_t flags = 0;
    EXPECT_TRUE(capture->CopyToRawBuffer(&flags, buffer));
    EXPECT_EQ(buffer.GetWidth(), 64);
    EXPECT_EQ(buffer.GetHeight(), 48);
    CXRect rawCrop;
    ASSERT_TRUE(file->GetRawCrop(rawCrop));
    EXPECT_EQ(buffer.GetCropRect(), rawCrop);
    EXPECT_EQ(buffer.GetShotCount(), 1);

    EXPECT_EQ(lgtest::ReadFile(path), before) << "reading never writes";
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, RawImageFileOrderTest,
                         ::testing::Values(sByteOrderCase{"Big3FR", "capture.3fr", true},
                                           sByteOrderCase{"LittleFFF", "capture.fff", false}),
                         [](const auto& info) { return std::string(info.param.name); });


// One row of the acceptance table. The model is written only when there is a make. The two flags
// each add one tag, and expected is the return value of Open: 0 for accepted, -2 for refused.
struct sAcceptanceCase {
    const char* name;
    const char* make;  // null: no Make tag
    const char* model;
    const char* extension;
    bool dngVersion;
    bool iptcCopy;
    int32_t expected;
};

// Separate from the plain fixture because TEST_P needs a parameter type; the folder and the path
// helpers are inherited.
class RawImageFileAcceptanceTest : public RawImageFileTest, public ::testing::WithParamInterface<sAcceptanceCase> {};

// Files are accepted by their extension, else by Make and Model; the others are refused with
// -2, their directory and stream dropped.
TEST_P(RawImageFileAcceptanceTest, AcceptsByExtensionOrMake)
{
    const sAcceptanceCase& c = GetParam();
    auto h = MakeMetadataCapture(16, 12, false);
    if (c.make != nullptr) {
        h->SetStringTag(kMainIfd, 271, c.make);
        h->SetStringTag(kMainIfd, 272, c.model);
    } else {
        // Only Make is removed and the Model tag is left alone, so the refusal of this case shows
        // that a model without a make is not enough.
        h->DeleteTag(kMainIfd, 271);
    }
    // DNGVersion 1.4.0.0. The length is passed explicitly because the value contains zero bytes,
    // at which a C string would end.
    if (c.dngVersion)
        h->SetTagBytes(kMainIfd, 50706, "\1\4\0\0", 4, false, kTypeByte);
    // The tag is written with the value 0, so it is its presence that counts.
    // OtherModelDngWithIptc and OtherModelDngWithoutIptc differ in nothing else, and only the
    // first is refused.
    if (c.iptcCopy)
        h->SetIntegerTag(kMainIfd, 34152, 0, kTypeLong);
    std::string path = Path(std::string("file.") + c.extension);
    ASSERT_TRUE(WriteHeaderFile(*h, path, true));

    CRawImageFile file(Spec(path), true);
    // Cleared right before Open, so that a message found below was logged by this call and not by
    // an earlier case or by writing the file.
    gDebugManager->ClearLogLines();
    EXPECT_EQ(file.Open(true), c.expected);
    if (c.expected == CRawImageFile::kOpenOK) {
        EXPECT_TRUE(file.HasDirectory());
        EXPECT_EQ(file.GetWidth(), 16u);
    } else {
        EXPECT_FALSE(file.HasDirectory());
        EXPECT_EQ(file.GetOpenState(), uint32_t(CRawImageFile::kOpenRejected));
        EXPECT_TRUE(lgtest::LogContains("is not accepted"));
    }
    // Called in both branches: closing has to be harmless after a refusal too, when the directory
    // and the stream are already gone.
    file.Close();
}

// The rows show the order of the rules. A 3fr or fff extension, in either case, accepts even a
// Canon file. For other extensions the make is compared with its case, so VARNELHOLM is refused. A
// Varnelholm file passes with any of the models tried unless it has both the DNG version and tag
// 34152; then the model decides, and VN5 passes while X5 and VN0 do not. Quintara files need a VN
// model even without those tags: VNx passes and X1 does not.
INSTANTIATE_TEST_SUITE_P(
    Makes, RawImageFileAcceptanceTest,
    ::testing::Values(sAcceptanceCase{"OtherMake", "Canon", "EOS", "tif", false, false, -2},
                      sAcceptanceCase{"OtherMakeUpperCaseFFF", "Canon", "EOS", "FFF", false, false, 0},
                      sAcceptanceCase{"OtherMake3fr", "Canon", "EOS", "3fr", false, false, 0},
                      sAcceptanceCase{"VnModelDngWithIptc", "Varnelholm", "VN5 back", "dng", true, true, 0},
                      sAcceptanceCase{"OtherModelDngWithIptc", "Varnelholm", "X5 back", "dng", true, true, -2},
                      sAcceptanceCase{"OtherModelDngWithoutIptc", "Varnelholm", "X5 back", "dng", true, false, 0},
                      sAcceptanceCase{"OtherModelNoDng", "Varnelholm", "X5 back", "tif", false, true, 0},
                      sAcceptanceCase{"VnZeroModel", "Varnelholm", "VN0", "dng", true, true, -2},
                      sAcceptanceCase{"QuintaraVn", "Quintara", "VNx", "tif", false, false, 0},
                      sAcceptanceCase{"QuintaraOther", "Quintara", "X1", "tif", false, false, -2},
                      sAcceptanceCase{"CapitalMakeIsAnotherMake", "VARNELHOLM", "X1", "tif", false, false, -2},
                      sAcceptanceCase{"NoMake", nullptr, "", "tif", false, false, -2}),
    [](const auto& info) { return std::string(info.param.name); });

// The raw sub-IFD of a capture carries no SamplesPerPixel: the directory reader takes TIFF's
// one sample for a single BitsPerSample, so that the whole tree is read; three BitsPerSample
// values without the tag stay an error.
TEST_F(RawImageFileTest, MissingSamplesPerPixelIsOneSample)
{
    auto h = MakeMetadataCapture(64, 48, true);
    // Checks the premise first: the raw directory has no tag 277 to begin with, so only the
    // preview's copy needs deleting to get both situations into one file.
    ASSERT_EQ(h->GetTag(kRawIfd, 277), nullptr);
    h->DeleteTag(kPreviewIfd, 277);
    std::string path = Path("samples.3fr");
    ASSERT_TRUE(WriteHeaderFile(*h, path, true));
    // The stream is declared before the directory that reads through a pointer to it. Locals are
    // destroyed in reverse order, so the stream outlives the directory.
    CStreamMacFileBased stream(Spec(path));
    CImageFileDirectory root(&stream, true, false);
    // The root stays valid although one of its children does not: a faulty sub-directory is kept
    // in the list, marked invalid, and does not spoil the tree. Index 0 is the raw directory and
    // index 1 the preview.
    ASSERT_TRUE(root.IsValid());
    ASSERT_EQ(root.GetSubIFDListSize(), 2u);
    EXPECT_TRUE(root.GetSubIFD(0)->IsValid());
    EXPECT_EQ(root.GetSubIFD(0)->GetSamplesPerPixel(), 1u);
    EXPECT_FALSE(root.GetSubIFD(1)->IsValid()) << "the 3-sample preview needs its SamplesPerPixel";
}

// A stream given by the caller is always accepted, whatever its make.
TEST_F(RawImageFileTest, CallerStreamIsAccepted)
{
    auto h = MakeMetadataCapture(16, 12, false);
    // Canon with a tif extension is the very pair that the acceptance table refuses when the
    // object opens the file by its spec, so here acceptance can only come from the stream being
    // handed in.
    h->SetStringTag(kMainIfd, 271, "Canon");
    std::string path = Path("other.tif");
    ASSERT_TRUE(WriteHeaderFile(*h, path, false));
    auto stream = std::make_unique<CStreamMacFileBased>(CFileSpec(path.c_str(), CFileSpec::kReadOnly));
    // The object takes ownership of the stream and reads it in the constructor, without a call to
    // Open. Its file spec is taken from the stream, as the path check below shows.
    CRawImageFile file(std::move(stream));
    EXPECT_FALSE(file.IsOpenFailed());
    EXPECT_EQ(file.GetIso(), 200);
    EXPECT_EQ(file.GetFileSpec().GetFullPath(), path);
}

// Open keeps a read-only open as it is, reopens it for writing when asked, and CTempOpen
// closes only what it opened.
TEST_F(RawImageFileTest, ReopensOnlyWhenTheAccessChanges)
{
    std::string path = Path("reopen.3fr");
    ASSERT_TRUE(WriteMetadataFile(path, true));
    std::string before = lgtest::ReadFile(path);
    CRawImageFile file(Spec(path), true);
    EXPECT_FALSE(file.HasDirectory());
    {
        // The second argument asks for read-only access. The guard found the file closed, so
        // Opened is true and its destructor closes the file at the end of the block.
        CRawImageFile::CTempOpen open(&file, true);
        EXPECT_TRUE(open.Opened());
        EXPECT_FALSE(open.Failed());
        EXPECT_TRUE(file.HasDirectory());
    }
    EXPECT_FALSE(file.HasDirectory()) << "the guard closes what it opened";

    ASSERT_EQ(file.Open(true), 0);
    // The second call succeeds without doing anything: it returns 0 like the first, and only the
    // open state tells that the file was open already.
    ASSERT_EQ(file.Open(true), 0);
    EXPECT_EQ(file.GetOpenState(), uint32_t(CRawImageFile::kOpenAlready));
    EXPECT_TRUE(file.GetFileSpec().IsReadOnlyAccess());
    {
        CRawImageFile::CTempOpen open(&file, true);
        EXPECT_FALSE(open.Opened()) << "an open file is used as it is";
    }
    EXPECT_TRUE(file.HasDirectory());
    {
        // Here the access changes from read-only to read-write, so the file is closed and opened
        // again. The guard reports this as Reopened, and its destructor neither closes the file
        // nor restores the old access; the caller has to do that.
        CRawImageFile::CTempOpen open(&file, false);
        EXPECT_TRUE(open.Reopened());
        EXPECT_FALSE(open.Failed());
    }
    EXPECT_TRUE(file.HasDirectory()) << "a file reopened for writing stays open";
    EXPECT_EQ(file.GetFileSpec().GetAccess(), CFileSpec::kReadWrite);
    // The change works the other way too: a read-only request on a file open for writing brings it
    // back to read-only access.
    ASSERT_EQ(file.Open(true), 0);
    EXPECT_TRUE(file.GetFileSpec().IsReadOnlyAccess());
    // Closed before the bytes are compared, so that anything held back until closing would show up
    // as a difference.
    file.Close();
    EXPECT_EQ(lgtest::ReadFile(path), before) << "opening and closing without a change writes nothing";
}

// Raw video names make kind 6 in every constructor; Open touches no disk.
TEST_F(RawImageFileTest, RawVideoNamesOpenNothing)
{
    // The extension is matched in upper and lower case. No file of either name is created, so an
    // Open that touched the disk would fail.
    for (const char* name : {"clip.3FV", "clip.3fv"}) {
        std::string path = Path(name);
        CRawImageFile file(Spec(path), false);
        EXPECT_EQ(file.GetKind(), CRawImageFile::kKindRawVideo) << name;
        EXPECT_FALSE(file.IsOpenFailed());
        EXPECT_EQ(file.Open(true), 0);
        EXPECT_FALSE(file.HasDirectory());
        EXPECT_TRUE(file.IsForeignFormat());
        CRawImageFile indexed(Spec(path), 42, CDateTime());
        EXPECT_EQ(indexed.GetKind(), CRawImageFile::kKindRawVideo);
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    // The whole extension has to match; one that merely begins with 3fv is not a raw video.
    EXPECT_FALSE(CRawImageFile::IsRawVideoName(Spec(Path("clip.3fvx"))));
}

// A capture held in memory has the in-memory codes and opens nothing.
TEST_F(RawImageFileTest, CaptureHeldInMemory)
{
    std::string path = Path("later.3fr");
    // The header is moved into the object and the path serves only as a name. The 5 is the image's
    // index in the camera, and the last argument is 0 for an ordinary capture and 1 for a platform
    // image, as in the second object below.
    CRawImageFile file(MakeMetadataCapture(64, 48, true), path, 5, 0);
    EXPECT_EQ(file.GetKind(), CRawImageFile::kKindInMemory);
    EXPECT_EQ(file.GetFileSpec().GetCreator(), CRawImageFile::kInMemoryCreator);
    EXPECT_EQ(file.GetFileSpec().GetType(), CRawImageFile::kInMemoryType);
    EXPECT_EQ(file.GetFileSpec().GetAccess(), CFileSpec::kReadOnly);
    EXPECT_EQ(file.GetCameraImageIndex(), 5);
    EXPECT_EQ(file.GetCaptureDate().GetDateNumber(), 20240506);
    // There is no file to take a date from, so the file date is the capture date of the header.
    EXPECT_EQ(file.GetFileDate(), file.GetCaptureDate());
    // Success does not imply a directory here: Open returns 0 and HasDirectory stays false. Code
    // that needs the directory has to ask for it, not rely on the return value.
    EXPECT_EQ(file.Open(true), 0);
    EXPECT_FALSE(file.HasDirectory());
    EXPECT_TRUE(file.IsValid());
    // IsReadOnly does not simply repeat the access of the spec: the spec above says read-only, yet
    // the capture itself can be changed.
    EXPECT_FALSE(file.IsReadOnly());
    EXPECT_EQ(file.GetIso(), 200);
    EXPECT_EQ(file.GetXMPRating(), 4) << "the packet of the header";
    EXPECT_FALSE(std::filesystem::exists(path));

    CRawImageFile platform(MakeMetadataCapture(16, 12, false), path, -1, 1);
    EXPECT_TRUE(platform.IsReadOnly());
    EXPECT_TRUE(platform.IsForeignFormat());
    EXPECT_EQ(platform.Open(true), 0);
    EXPECT_TRUE(platform.IsReadOnly()) << "a platform image stays read-only";
}

// An entry of the browser's file index takes its id and date as given.
TEST_F(RawImageFileTest, FileIndexEntry)
{
    CDateTime date(2023, 2, 3, 4, 5, 6, CDateTime::kNoGMTOffset);
    // This constructor reads nothing, which is why the file need not exist. The id and date come
    // back exactly as passed, and values that would need a header fall back to defaults, such as
    // an XMP rating of 0.
    CRawImageFile file(Spec(Path("indexed.3fr")), 0x1122334455667788ull, date);
    EXPECT_TRUE(file.IsFromIndex());
    EXPECT_EQ(file.GetImageUniqueID(), 0x1122334455667788ull);
    EXPECT_EQ(file.GetCaptureDate(), date);
    EXPECT_EQ(file.GetFileDate(), date);
    EXPECT_EQ(file.GetXMPRating(), 0);
    EXPECT_FALSE(file.HasDirectory());
}

// The computed values of the capture metadata over headers held in memory.
TEST_F(RawImageFileTest, ComputedValues)
{
    // Each case edits a complete header, builds an object from it and asks for one value, so a row
    // names just what differs from the standard capture.
    struct sCase {
        const char* name;
        std::function<void(CRawTiffHeader&)> edit;
        // When set, the source information is built before the getter runs. The rows for sensor 17
        // use it, as their analog gain is computed with the capture info in place.
        bool captureInfo;
        std::function<double(CRawImageFile&)> get;
        double expected;
    };
    auto analog = [](CRawImageFile& f) { return f.GetAnalogGain(); };
    // The stored analog gain is deleted because it would win over the computed one, as the row
    // with 2.5 shows. The expected results follow ISO / 100 held between 1 and 64: 400 gives 4,
    // 6400 gives 64, 12800 would give 128 and is cut to 64, and 64 would give 0.64 and is raised
    // to 1.
    auto sensor17 = [](int iso) {
        return [iso](CRawTiffHeader& h) {
            h.DeleteTag(kMakerNoteIfd, kAnalogGainMaker);
            h.SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, 17, kTypeLong);
            h.SetIntegerTag(kExifIfd, 34855, iso, kTypeShort);
        };
    };
    // The manual colour temperature is removed first so that the white balance code decides. A
    // known preset gives its own temperature, and a code that is no preset gives the default of
    // 5000 K.
    auto balance = [](int code) {
        return [code](CRawTiffHeader& h) {
            h.DeleteTag(kMakerNoteIfd, kManualColorTemperatureMaker);
            h.SetIntegerTag(kMakerNoteIfd, kWhiteBalanceMaker, code, kTypeShort);
        };
    };
    auto temperature = [](CRawImageFile& f) { return f.GetColorTemperature(); };
    // Maker-note tag 94 overrides the Exif exposure program for the modes 1 and 2, which are
    // reported as 10 plus the mode. With another value, such as 5, the Exif program 3 stays.
    auto program = [](int value) {
        return [value](CRawTiffHeader& h) { h.SetIntegerTag(kMakerNoteIfd, 94, value, kTypeLong); };
    };
    auto exposureProgram = [](CRawImageFile& f) { return f.GetExposureProgram(); };
    // Some results mark a missing value: -274 lies below absolute zero and cannot be a real
    // temperature, and 255 stands for an absent tag 74. The ISO gain of 4 matches 65536 / 16384;
    // 65535 / 16383 would give 4.0002 and fail. Without timing values the integration time is
    // 0.008 + 0.125 = 0.133 s. The angle of view is 2 * atan(36 / (2 * 50)), about 39.6 degrees
    // across a 36 mm frame.
    const sCase cases[] = {
        {"white level 16383 gives ISO gain 4", [](CRawTiffHeader&) {}, false,
         [](CRawImageFile& f) { return f.GetIsoGain(); }, 4.0},
        {"white level 0 falls back to the ISO-value gain",
         [](CRawTiffHeader& h) { h.SetIntegerTag(kRawIfd, 50717, 0, kTypeLong); }, false,
         [](CRawImageFile& f) { return f.GetIsoGain(); }, 1.0},
        {"sensor 18 has ISO gain 1",
         [](CRawTiffHeader& h) { h.SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, 18, kTypeLong); }, false,
         [](CRawImageFile& f) { return f.GetIsoGain(); }, 1.0},
        {"sensor 17 at ISO 12800", sensor17(12800), true, analog, 64.0},
        {"sensor 17 at ISO 6400", sensor17(6400), true, analog, 64.0},
        {"sensor 17 at ISO 64", sensor17(64), true, analog, 1.0},
        {"sensor 17 at ISO 400", sensor17(400), true, analog, 4.0},
        {"stored analog gain", [](CRawTiffHeader&) {}, false, analog, 2.5},
        {"preset 0xA002 is 5500 K", balance(0xA002), false, temperature, 5500},
        {"preset 0xA006 is no preset", balance(0xA006), false, temperature, 5000},
        {"0xB002 is no preset", balance(0xB002), false, temperature, 5000},
        {"exposure mode 2 is program 12", program(2), false, exposureProgram, 12},
        {"exposure mode 1 is program 11", program(1), false, exposureProgram, 11},
        {"other exposure modes leave the Exif program", program(5), false, exposureProgram, 3},
        {"no timing: shutter plus 1/8 s",
         [](CRawTiffHeader& h) { h.DeleteTag(kMakerNoteIfd, kExposureTimingVariablesMaker); }, false,
         [](CRawImageFile& f) { return f.GetIntegrationSeconds(); }, 0.008 + 0.125},
        {"no timing: no sensor temperature",
         [](CRawTiffHeader& h) { h.DeleteTag(kMakerNoteIfd, kExposureTimingVariablesMaker); }, false,
         [](CRawImageFile& f) { return f.GetSensorTemperature(); }, -274},
        {"no maker-note value 74", [](CRawTiffHeader& h) { h.DeleteTag(kMakerNoteIfd, 74); }, false,
         [](CRawImageFile& f) { return f.GetMakerNoteValue74(); }, 255},
        {"film curve 6 is none", [](CRawTiffHeader& h) { h.SetIntegerTag(kMakerNoteIfd, kFilmCurveMaker, 6, kTypeLong); },
         false, [](CRawImageFile& f) { return f.GetFilmCurve(); }, 6},
        {"back model 66 reports IR filter 105",
         [](CRawTiffHeader& h) { h.SetIntegerTag(kMakerNoteIfd, kBackModelMaker, 66, kTypeLong); }, false,
         [](CRawImageFile& f) { return f.GetIRFilter(); }, 105},
        {"angle of view of 50 mm", [](CRawTiffHeader&) {}, false,
         [](CRawImageFile& f) { return f.GetAngleOfView(); }, std::atan(36.0 / 100.0) * 360.0 / M_PI},
        {"angle of view without a focal length",
         [](CRawTiffHeader& h) {
             // Both the 35 mm equivalent and the actual focal length are deleted, so that no
             // source is left and the fallback of 55 degrees is used.
             h.DeleteTag(kExifIfd, 41989);
             h.DeleteTag(kExifIfd, 37386);
         },
         false, [](CRawImageFile& f) { return f.GetAngleOfView(); }, 55},
        {"sensor-relative orientation of sensor 4",
         [](CRawTiffHeader& h) { h.SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, 4, kTypeLong); }, false,
         [](CRawImageFile& f) { return f.GetSensorRelativeOrientation(); }, 0},
    };
    for (const sCase& c : cases) {
        // A new header for every case keeps the edits from adding up. The edit has to come before
        // the object is built, because the header is moved into it.
        auto header = MakeMetadataCapture(64, 48, true);
        c.edit(*header);
        CRawImageFile file(std::move(header), Path("memory.3fr"), -1, 0);
        if (c.captureInfo)
            file.EnsureSourceInfo();
        // A tolerance is used instead of exact equality, since some expected values are themselves
        // computed, such as the angle and the sum of the two times.
        EXPECT_NEAR(c.get(file), c.expected, 1e-9) << c.name;
    }
}

// The id is written as 32 upper-case hexadecimal digits; without a header it stays with the
// object.
TEST_F(RawImageFileTest, ImageUniqueIdText)
{
    CRawImageFile file(MakeMetadataCapture(16, 12, false), Path("id.3fr"), -1, 0);
    ASSERT_TRUE(file.SetImageUniqueID(0x1234));
    char text[64] = {0};
    // The size passed is one less than the buffer, which was filled with zeros, so the text is
    // terminated even if all the bytes offered are used.
    ASSERT_TRUE(file.GetRawTiffHeader()->GetStringTag(kExifIfd, 42016, text, sizeof text - 1));
    // 0x1234 has four digits, so 28 leading zeros bring the text to the full 32.
    EXPECT_EQ(std::string(text), std::string(28, '0') + "1234");
    EXPECT_EQ(file.GetImageUniqueID(), 0x1234u);

    CRawImageFile indexed(Spec(Path("indexed.3fr")), 1, CDateTime());
    EXPECT_TRUE(indexed.SetImageUniqueID(0xABCD));
    EXPECT_EQ(indexed.GetImageUniqueID(), 0xABCDu);
}

// A capture info's sensitivity gain is kept within 0.999 to 2 when there is no header.
TEST_F(RawImageFileTest, SensitivityGainOfTheCaptureInfoIsChecked)
{
    // An index entry has no header, which leaves the capture info as the source of the gain.
    CRawImageFile file(Spec(Path("indexed.3fr")), 1, CDateTime());
    CSourceInfo info;
    info.SetSourceType(CSourceInfo::kCameraRaw);
    info.GetRawCaptureInfo()->SetSensitivityGain(3.0);
    file.SetSourceInfo(info);
    ASSERT_NE(file.GetRawCaptureInfo(), nullptr);
    gDebugManager->ClearLogLines();
    EXPECT_DOUBLE_EQ(file.GetSensitivityGain(), 2.0);
    // The message shows the value after the correction: 3.0 was set, and 2.00 is both logged and
    // returned.
    EXPECT_TRUE(lgtest::LogContains("SensitivityGain=2.00 failed sanity check"));
}

// The picture header the camera layer asks for is filled from the file.
TEST_F(RawImageFileTest, FillsThePictureHeader)
{
    std::string path = Path("header.3fr");
    ASSERT_TRUE(WriteMetadataFile(path, true));
    CRawImageFile file(Spec(path), false);
    sPictureHeader h;
    ASSERT_TRUE(file.FillPictureHeader(h));
    EXPECT_EQ(h.iso, 200);
    // The width and height are those of the raw data as stored. The rotation is passed separately,
    // so a reader of the header has to turn the image itself.
    EXPECT_EQ(h.width, 64);
    EXPECT_EQ(h.height, 48);
    EXPECT_EQ(h.previewWidth, 20);
    EXPECT_EQ(h.previewHeight, 15);
    EXPECT_EQ(h.rotation, 90);
    // The image id is delivered in two halves. Both have their top bit set, and the cast compares
    // the bits regardless of whether the field is signed.
    EXPECT_EQ(uint32_t(h.imageIdHigh), 0x8899AABBu);
    EXPECT_EQ(uint32_t(h.imageIdLow), 0xCCDDEEFFu);
    EXPECT_DOUBLE_EQ(h.whiteScale, 4.0);
    // The shutter time is kept as a fraction, 1/125 s, which is the 0.008 s that the integration
    // time test expects.
    EXPECT_EQ(h.exposureNumerator, 1);
    EXPECT_EQ(h.exposureDenominator, 125);
    EXPECT_EQ(h.fNumberPacked, kFNumber);
    EXPECT_EQ(h.focalLength, uint32_t(kFocal));
    EXPECT_EQ(h.sensorType, 13u);
    EXPECT_EQ(h.backType, 67u);
    EXPECT_EQ(h.irFilter, 2u);
    EXPECT_EQ(h.rawCorrection, kRawCorrection);
    EXPECT_EQ(h.makerNoteValue74, 7u);
    EXPECT_EQ(h.exposureTiming[0], 8u);
    // The last of the seven timing values is copied as stored, whereas GetSensorTemperature
    // returns it in converted form.
    EXPECT_EQ(h.sensorTemperature, kTiming[6]);
    EXPECT_EQ(h.shotMode, 3) << "preview type 3 by default";
    EXPECT_FALSE(h.imprintValid);
    EXPECT_DOUBLE_EQ(h.colorMatrix[0], 1.0);
    EXPECT_DOUBLE_EQ(h.colorMatrix[1], 0.0);

    // Without a raw header there is nothing to fill from, and the call says so by returning false.
    sPictureHeader none;
    CRawImageFile indexed(Spec(Path("indexed.3fr")), 1, CDateTime());
    EXPECT_FALSE(indexed.FillPictureHeader(none));
}

// The transfer-only tags of a header received from the camera are removed.
TEST_F(RawImageFileTest, StripsTransferTags)
{
    auto header = MakeMetadataCapture(16, 12, false);
    uint8_t correction[64] = {};
    header->SetTagBytes(kMakerNoteIfd, kCorrectionDataMaker, correction, sizeof correction, true, kTypeUndefined);
    // The raw strip offset starts at 5000, and the top black data set next is 40 bytes long.
    // Removing that block moves the pixels forward by its length, which gives the 4960 expected
    // below.
    header->SetIntegerTag(kRawIfd, kStripOffsets, 5000, kTypeLong);
    header->SetTagBytes(kMakerNoteIfd, kTopBlackDataMaker, correction, 40, true, kTypeUndefined);
    header->SetIntegerTag(kMakerNoteIfd, kPreviewTypeMaker, 3, kTypeLong);
    CRawImageFile file(std::move(header), Path("camera.3fr"), 1, 0);
    file.StripTransferTags(2);
    CRawTiffHeader* h = file.GetRawTiffHeader();
    EXPECT_EQ(h->GetTag(kMakerNoteIfd, kCorrectionDataMaker), nullptr);
    EXPECT_EQ(h->GetTag(kMakerNoteIfd, kPreviewTypeMaker), nullptr);
    // The strip offset is gone from the main directory, while the raw directory keeps its own,
    // corrected one.
    EXPECT_EQ(h->GetTag(kMainIfd, kStripOffsets), nullptr);
    int32_t offset = 0;
    ASSERT_TRUE(h->GetIntegerTag(kRawIfd, kStripOffsets, offset));
    EXPECT_EQ(offset, 5000 - 40);
    // This tag is not deleted like the others: it stays in the directory with its value word set
    // to 0, which is why it can be dereferenced here.
    EXPECT_EQ(h->GetTag(kMakerNoteIfd, kTopBlackDataMaker)->value.word, 0u);
}

// The raw previews of the tag layer apply the seam correction through CSeamCorrection: the
// object's stitch interface is one, and reaches the registered seam correction with its owner.
TEST_F(RawImageFileTest, StitchInterfaceServesTheRawPreviews)
{
    // A substitute seam correction that leaves traces of its arguments: the owner and temperature
    // are stored, and width, height and flag go into the first pixel. It returns readStored, so
    // the caller's result shows what was passed for it.
    struct sSeams : CStitchService {
        bool Run(CStitchInterface& stitch, uint16_t* raw, int32_t width, int32_t height, int32_t flag,
                 const sStitchSensorValues& values, bool readStored, bool*) override
        {
            owner = stitch.GetOwner();
            raw[0] = uint16_t(width * height + flag);
            temperature = values.temperature;
            return readStored;
        }
        CRawImageFile* owner = nullptr;
        double temperature = 0;
    };
    // The test keeps its own shared pointer, so the recorded values can still be read after the
    // service has run.
    auto seams = std::make_shared<sSeams>();
    SetStitchService(seams);
    std::string path = Path("seams.3fr");
    ASSERT_TRUE(WriteMetadataFile(path, true));
    CRawImageFile file(Spec(path), false);
    CStitchInterface stitch;
    stitch.SetOwner(&file);
    // Called through the base class, the way the raw previews do it. Apply takes no readStored
    // argument here, so its true result shows that the stitch interface passes true on.
    CSeamCorrection& seam = stitch;
    uint16_t raw[12] = {0};
    sStitchSensorValues values;
    values.temperature = 21.5;
    EXPECT_TRUE(seam.Apply(raw, 4, 3, 1, values));
    EXPECT_EQ(seams->owner, &file);
    // 4 * 3 + 1 = 13: width, height and flag all arrived, and the pixels were changed in the
    // caller's array.
    EXPECT_EQ(raw[0], 13);
    EXPECT_EQ(seams->temperature, 21.5);
    // The registration is global. It is removed here because other tests, such as the one on later
    // services, expect that none is registered.
    SetStitchService(nullptr);
}

// The services of later layers that the object calls fail clearly until they are registered,
// and registered ones are used.
TEST_F(RawImageFileTest, LaterServicesFailClearly)
{
    gDebugManager->ClearLogLines();
    EXPECT_EQ(FocalLengthFromCode(10), 0);
    EXPECT_TRUE(lgtest::LogContains("no lens correction is registered"));
    CStitchInterface stitch;
    // With no service registered the call returns false without using the pixels, so a null
    // pointer can be passed.
    EXPECT_FALSE(stitch.Apply(nullptr, 4, 4, 0, sStitchSensorValues()));
    EXPECT_TRUE(lgtest::LogContains("no seam correction is registered"));

    // Doubles the code, so that 14 for code 7 can only come from this service and not from the
    // fallback of 0.
    struct sLens : CLensCorrectionService {
        double FocalLengthFromCode(int32_t code) const override { return code * 2.0; }
    };
    SetLensCorrectionService(std::make_shared<sLens>());
    EXPECT_EQ(FocalLengthFromCode(7), 14);
    SetLensCorrectionService(nullptr);

    std::string path = Path("later.3fr");
    ASSERT_TRUE(WriteMetadataFile(path, true));
    CRawImageFile file(Spec(path), false);
    // A file that opened normally still answers the calls below with their failure values, so
    // callers have to check for -1, an empty text or false even when the object is valid.
    gDebugManager->ClearLogLines();
    EXPECT_EQ(file.ReadSettings(), -1);
    EXPECT_EQ(file.GetSubjectDistance(), -1);
    EXPECT_EQ(file.GetMaxApertureValue(), -1);
    EXPECT_EQ(file.GetXMPPacket(true), "");
    EXPECT_NE(file.GetXMPPacket(false).find("Ann Example"), std::string::npos);
    EXPECT_EQ(file.NotSupported(), kVarERROR);
    EXPECT_FALSE(file.GetStitchRecipe(*std::make_unique<sStitchRecipe>()));
    EXPECT_FALSE(file.HasPlatformImageSource());
    EXPECT_TRUE(file.IsImageAvailable());

    // The clip does not exist, so no frame description can be made from it. The ISO getter then
    // falls back to 50 instead of failing.
    CRawImageFile video(Spec(Path("clip.3fv")), false);
    EXPECT_FALSE(video.CreateRawDescription());
    EXPECT_EQ(video.GetIso(), 50) << "no frame description: the default";
}

// Without a stored sensitivity gain, the gain comes from the calibration block's header,
// read by the raw correction when one is registered.
TEST_F(RawImageFileTest, SensitivityGainFromTheCalibrationHeader)
{
    // Returns a fixed gain as a value and a shift: 3 << 14 shifted down by 14 is 3.0. The result
    // is true only if the stream starts with GAIN, which proves that it was placed at the
    // beginning of the correction block.
    struct sCorrection : CRawCorrectionService {
        bool SetHeaderFromStream(CStream& stream, sCalibrationHeaderInfo& header) const override
        {
            char magic[4];
            stream.ReadBytes(magic, 4);
            header.gainValue = 3 << 14;
            header.gainShift = 14;
            return std::equal(magic, magic + 4, "GAIN");
        }
    };
    auto header = MakeMetadataCapture(16, 12, false);
    // A stored gain would be used directly, so it has to be deleted for the calibration block to
    // be consulted.
    header->DeleteTag(kMakerNoteIfd, kSensitivityGainMaker);
    uint8_t block[64] = {'G', 'A', 'I', 'N'};
    header->SetTagBytes(kMakerNoteIfd, kCorrectionDataMaker, block, sizeof block, true, kTypeUndefined);
    CRawImageFile file(std::move(header), Path("gain.3fr"), -1, 0);
    gDebugManager->ClearLogLines();
    // Asked first without a service: the neutral gain 1.0 comes back, with a message. The same
    // object is asked again after the registration and gives 3.0, so the fallback must not be
    // remembered.
    EXPECT_DOUBLE_EQ(file.GetSensitivityGain(), 1.0);
    EXPECT_TRUE(lgtest::LogContains("no raw correction is registered"));
    SetRawCorrectionService(std::make_shared<sCorrection>());
    EXPECT_DOUBLE_EQ(file.GetSensitivityGain(), 3.0);
    SetRawCorrectionService(nullptr);
}

// The raw header alone can be read for an object that holds nothing yet; side files are
// named after the file.
TEST_F(RawImageFileTest, HeaderOnlyAndSideFiles)
{
    std::string path = Path("header.fff");
    ASSERT_TRUE(WriteMetadataFile(path, false));
    // True puts off the opening, so the object has no header yet. That is the state ReadHeaderOnly
    // needs, as the second call below shows.
    CRawImageFile file(Spec(path), true);
    EXPECT_EQ(file.GetRawTiffHeader(), nullptr);
    // The result is 1 when a header was read. A 0 has two meanings: a header is there already, or
    // the file could not be read, as for the missing file below. A caller has to look at
    // GetRawTiffHeader to tell them apart.
    EXPECT_EQ(file.ReadHeaderOnly(), 1);
    EXPECT_FALSE(file.HasDirectory());
    EXPECT_EQ(file.GetIso(), 200);
    EXPECT_EQ(file.ReadHeaderOnly(), 0) << "a header is there already";
    CRawImageFile missing(Spec(Path("missing.fff")), true);
    EXPECT_EQ(missing.ReadHeaderOnly(), 0);

    CFileSpec reading = file.GetSidecarSpec(true);
    // The suffix is appended to the full name and does not replace the extension, so header.fff
    // and header.3fr in one folder get different side files.
    EXPECT_EQ(reading.GetFullPath(), path + ".lgrd");
    EXPECT_TRUE(reading.IsReadOnlyAccess());
    EXPECT_EQ(reading.GetType(), 0x20202020u);
    EXPECT_EQ(file.GetSidecarSpec(false).GetAccess(), CFileSpec::kReadWrite);
    EXPECT_EQ(file.GetSidecarStream(true), nullptr) << "raw files keep their data in themselves";
}
}  // namespace
