// The side file's GUID, read back by Python's plistlib; output sizes of the current setting;
// names and entries of the list of settings.

#include "RawImageFileFixture.h"
#include "camera/device/RawImageInterpreter.h"
#include "camera/device/RawVideoCodec.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/StreamFactory.h"
#include "core/rawimage/RawImageFile.h"
#include "core/rawimage/RawImageFileServices.h"
#include "core/records/HistoryEntry.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageDescription.h"
#include "core/records/ImageSetting.h"
#include "rawfile/RawVideoRecording.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sys/stat.h>

using namespace RawImageTest;

namespace {

// Runs CRawImageFile against files that each test writes into its own temporary folder, and checks
// what the object reports against the disk, an outside parser or the log. The GUID test follows
// one side file from absent to written to left alone. The settings test works on one list that
// grows and is then changed in place, so its steps depend on their order. The size test changes a
// setting that the file already holds and asks for the output size after each change.
class RawImageFileSidecarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitStreamFactory();
        CameraDevice::RegisterRawImageInterpreter();
        CameraDevice::RegisterRawVideoCodec();
        // LogContains searches the collected log, so a line left by an earlier test could satisfy
        // a check here.
        gDebugManager->ClearLogLines();
    }
    std::string Path(const std::string& name) const { return folder_ / name; }
    static CFileSpec Spec(const std::string& path) { return CFileSpec(path.c_str(), CFileSpec::kReadOnly); }
    static std::shared_ptr<CImageSetting> Labelled(const std::string& label)
    {
        auto setting = std::make_shared<CImageSetting>(std::make_unique<CImageCorrection>(),
                                                       std::make_unique<CImageDescription>());
        setting->SetAutoName(label);
        return setting;
    }
    // The inode number tells a file replaced under the same name from one left in place; 0 stands
    // for a failed stat.
    static ino_t Inode(const std::string& path)
    {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    lgtest::TempFolder folder_;
};

TEST_F(RawImageFileSidecarTest, GUIDIsWrittenOnceIntoTheSideFile)
{
    const std::string clip = Path("clip.3fv");
    RawVideoTest::WriteBytes(clip, RawVideoTest::Recording(RawVideoTest::sRecording{}));
    CRawImageFile file(Spec(clip), false);
    ASSERT_EQ(file.GetKind(), CRawImageFile::kKindRawVideo);
    const std::string sidecar = clip + ".lgrd";
    // Asking for the GUID does not make one: until VerifyGUID runs, the getter gives an empty
    // string and the disk stays untouched.
    EXPECT_EQ(file.GetGUID(), "");
    EXPECT_FALSE(std::filesystem::exists(sidecar));

    file.VerifyGUID();
    const std::string guid = file.GetGUID();
    EXPECT_TRUE(std::regex_match(guid, std::regex("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-"
                                                  "[0-9A-Fa-f]{12}")))
        << guid;
    // A second plist parser confirms the format independently of our own reader. Python's print
    // ends the line, hence the newline in the expected text.
    const auto read = lgtest::RunCommand("python3 -c \"import plistlib,sys; print(plistlib.load(open(sys.argv[1],"
                                         "'rb'))['GUID'])\" '" + sidecar + "'");
    EXPECT_EQ(read.output, guid + "\n");

    // A side file that holds a GUID is not written again.
    const ino_t before = Inode(sidecar);
    file.VerifyGUID();
    EXPECT_EQ(Inode(sidecar), before);
    EXPECT_EQ(file.GetGUID(), guid);

    // A capture keeps its own metadata: no side file, no GUID.
    const std::string capture = Path("still.3fr");
    ASSERT_TRUE(WriteMetadataFile(capture, true));
    CRawImageFile still(Spec(capture), false);
    still.VerifyGUID();
    EXPECT_EQ(still.GetGUID(), "");
    EXPECT_FALSE(std::filesystem::exists(capture + ".lgrd"));
}

TEST_F(RawImageFileSidecarTest, SettingNamesAndEntries)
{
    const std::string path = Path("named.3fr");
    ASSERT_TRUE(WriteMetadataFile(path, true));
    CRawImageFile file(Spec(path), false);
    // Index -1 appends, so the two labelled settings end up at 0 and 1.
    file.SetSetting(Labelled("Look"), -1);
    // The call only proposes a name and does not reserve it: "#2" comes up only once an entry
    // called "Look #1" is in the list. A name not in use comes back without a number.
    EXPECT_EQ(file.MakeUniqueSettingName("Look"), "Look #1");
    file.SetSetting(Labelled("Look #1"), -1);
    EXPECT_EQ(file.MakeUniqueSettingName("Look"), "Look #2");
    EXPECT_EQ(file.MakeUniqueSettingName("Other"), "Other");

    EXPECT_FALSE(file.HasExportHistoryEntry());
    auto exported = std::make_shared<CHistoryEntry>(5, "out.tif", "Export", std::make_unique<CImageCorrection>(),
                                                    std::make_unique<CImageDescription>());
    auto printed = std::make_shared<CHistoryEntry>(4, "", "Print", std::make_unique<CImageCorrection>(),
                                                   std::make_unique<CImageDescription>());
    // History entries sit in the same list as settings. Both replacements hit index 1, so the
    // answer must follow the list's present contents.
    file.ReplaceSetting(1, printed);
    EXPECT_FALSE(file.HasExportHistoryEntry()) << "only an export counts";
    file.ReplaceSetting(1, exported);
    EXPECT_TRUE(file.HasExportHistoryEntry());
    // An index past the end is ignored: the list neither grows nor loses entry 1, which is still
    // the same object and not a copy.
    file.ReplaceSetting(7, Labelled("Past the end"));
    EXPECT_EQ(file.GetSettingCount(), 2);
    EXPECT_EQ(file.GetSetting(1), exported);
}

// Releasing the raw data block loses nothing: the samples read again from the file.
TEST_F(RawImageFileSidecarTest, ReleasedRawDataReadsAgain)
{
    const std::string path = Path("release.3fr");
    ASSERT_TRUE(WriteMetadataFile(path, true, 32, 24));
    CRawImageFile file(Spec(path), false);
    // The different fills, 0 and 1, keep an untouched second buffer from passing as a copy of the
    // first.
    std::vector<uint16_t> before(32 * 24 * 2, 0), after(32 * 24 * 2, 1);
    uint64_t count = before.size();
    const uint64_t first = file.ReadRawData(before.data(), count, false, true, nullptr);
    ASSERT_GT(first, 0u);
    file.ReleaseRawDataBuffer();
    // Tag 273 holds the strip offsets in TIFF. With its buffer gone, the second read cannot be
    // served from memory.
    EXPECT_EQ(file.GetRawTiffHeader()->FindBuffer(kRawIfd, 273), nullptr);
    count = after.size();
    ASSERT_EQ(file.ReadRawData(after.data(), count, false, true, nullptr), first);
    // Only the samples reported as read are compared, since the fills behind them differ.
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + ptrdiff_t(first), after.begin()));
}

class FixedKeystone : public CKeystoneService {
public:
    void OutputSize(const CXPoint& size, const sKeystoneParams&, double& width, double& height) const override
    {
        // The negative width checks that the caller drops the sign: 400 gives -504, and the test
        // expects 504.
        width = -size.x * 1.26;
        height = size.y * 0.5;
    }
};

TEST_F(RawImageFileSidecarTest, OutputSizes)
{
    const std::string path = Path("sized.3fr");
    ASSERT_TRUE(WriteMetadataFile(path, true, 400, 300));
    CRawImageFile file(Spec(path), false);
    int32_t width = 0, height = 0;
    // The expected sizes build on what the file reports, not on the 400 x 300 it was written with.
    ASSERT_TRUE(file.GetImageSize(width, height));
    std::shared_ptr<CImageSetting> setting = Labelled("Sized");
    file.SetCurrentSettingIndex(file.SetSetting(setting, -1));
    // The file holds this very object, so the later edits through setting reach it without another
    // SetSetting.
    ASSERT_EQ(file.GetCurrentSetting(), setting);
    ASSERT_TRUE(file.IsValid());
    ASSERT_EQ(file.GetKind(), CRawImageFile::kKindRawFile);
    EXPECT_EQ(file.GetOutputSize(false), CXPoint(width, height));
    // The crop edges are fractions of the image: 0.25 to 0.75 keeps half the width, 0 to 1 the
    // full height.
    setting->GetDescription()->RelativeCrop = CTemplateRect<double>(0.25, 0, 0.75, 1);
    EXPECT_EQ(file.GetCroppedOutputSize(), CXPoint(width / 2, height));

    // A rotation needs the keystone: without one the size is 0, 0 (logged), with one its
    // rectangle rounded, then cropped.
    setting->GetDescription()->Rotation = 3;
    EXPECT_EQ(file.GetOutputSize(false), CXPoint(0, 0));
    EXPECT_TRUE(lgtest::LogContains("no keystone is registered"));
    SetKeystoneService(std::make_shared<FixedKeystone>());
    EXPECT_EQ(file.GetOutputSize(false), CXPoint(int32_t(std::lround(width * 1.26)), height / 2));
    // The keystone width is rounded before the crop and again after it. A width of 399 would give
    // 502.74, then 503, then 251.5 and so 252; rounding only once would give 251.
    EXPECT_EQ(file.GetCroppedOutputWidth(), int32_t(std::lround(std::lround(width * 1.26) * 0.5)));
    // The service is registered globally and would outlive this test, while the 0, 0 check above
    // relies on none being set.
    SetKeystoneService(nullptr);
}

}  // namespace
