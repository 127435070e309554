// The list of settings of a raw file: written into a capture and read back by the object and
// by plistlib, the older stored forms, the list operations, a stored archive that does not
// parse, and the side files of files without a directory of their own.

#include "RawImageFileFixture.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamFactory.h"
#include "core/rawfile/ImageFileDirectory.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageDescription.h"
#include "core/metadata/XMPData.h"
#include "core/records/ImageSetting.h"
#include "support/Files.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <libraw/libraw.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace RawImageTest;

namespace {

constexpr uint32_t kTagSettingsXML = 50457;
constexpr uint32_t kTagSettings = 46277;
constexpr uint32_t kTagImageSettings = 46272;

class RawImageFileSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { InitStreamFactory(); }

    std::string Path(const std::string& name) const { return folder_ / name; }
    static CFileSpec Spec(const std::string& path) { return CFileSpec(path.c_str(), CFileSpec::kReadOnly); }

    static std::shared_ptr<CImageSetting> NewSetting(const std::string& name, int8_t brightness)
    {
        auto correction = std::make_unique<CImageCorrection>();
        correction->SetBrightness(brightness);
        auto setting = std::make_shared<CImageSetting>(std::move(correction), std::make_unique<CImageDescription>());
        setting->SetName(name);
        setting->SetCreated(CDateTime(2024, 5, 6, 7, 8, 9, 0));
        return setting;
    }

    /// A capture whose first directory holds the tag's bytes.
    static bool WriteWithTag(const std::string& path, uint32_t tag, const std::vector<uint8_t>& bytes, bool bigEndian)
    {
        auto h = MakeMetadataCapture(64, 48, true);
        h->SetTagBytes(kMainIfd, tag, bytes.data(), uint32_t(bytes.size()), true, kTypeByte);
        return WriteHeaderFile(*h, path, bigEndian);
    }

    /// The bytes of a tag of the file's first directory, as the file holds them.
    static std::vector<uint8_t> StoredTag(const std::string& path, uint32_t tag)
    {
        CFileSpec spec = Spec(path);
        std::unique_ptr<CStream> stream = gStreamFactory->NewFileStream(spec);
        CImageFileDirectory directory(stream.get(), true, false);
        uint64_t size = 0;
        CStream* at = directory.GetTagStream(tag, &size);
        std::vector<uint8_t> bytes(size);
        if (at == nullptr)
            return {};
        at->ReadBytes(bytes.data(), bytes.size());
        return bytes;
    }

    static std::string Python(const std::string& script, const std::string& path)
    {
        return lgtest::RunCommand("python3 -c \"" + script + "\" '" + path + "' 2>&1").output;
    }

    static std::vector<uint8_t> Archive(CKeyCoderMac& archive)
    {
        CStreamDirectMemory stream(nullptr, 4096);
        archive.WriteToStream(stream, false);
        return std::vector<uint8_t>(stream.GetData(), stream.GetData() + stream.GetPosition());
    }

    /// The file's raw data still read whole and unchanged.
    static void ExpectRawIntactAfterWrite(const std::string& path)
    {
        CaptureTest::sReadBack back = CaptureTest::ReadCapture(path);
        EXPECT_TRUE(back.headerAccepted) << path;
        EXPECT_TRUE(back.rawRead) << path;
        EXPECT_EQ(back.raw, MetadataCaptureRaw()) << path;
    }

    lgtest::TempFolder folder_;
};

// Settings written into a capture read back equal, with their current index, in both byte
// orders; plistlib reads the archive in tag 50457, whose room is a whole 400000-byte step.
TEST_F(RawImageFileSettingsTest, SettingsRoundTripThroughACapture)
{
    for (bool bigEndian : {true, false}) {
        const std::string path = Path(bigEndian ? "settings.3fr" : "settings.fff");
        ASSERT_TRUE(WriteMetadataFile(path, bigEndian));
        std::shared_ptr<CImageSetting> first = NewSetting("Default", 0);
        std::shared_ptr<CImageSetting> second = NewSetting("Bright", 40);
        {
            CRawImageFile file(Spec(path), false);
            EXPECT_EQ(file.GetSettingCount(), 0);
            EXPECT_EQ(file.SetSetting(first, -1), 0);
            EXPECT_EQ(file.SetSetting(second, -1), 1);
            file.SetCurrentSettingIndex(1);
            EXPECT_TRUE(file.IsEdited());
            EXPECT_NE(file.Write(), 0u);
        }
        std::vector<uint8_t> stored = StoredTag(path, kTagSettingsXML);
        EXPECT_EQ(stored.size(), 400000u);
        CRawImageFile again(Spec(path), false);
        ASSERT_EQ(again.GetSettingCount(), 2);
        EXPECT_EQ(again.GetCurrentSettingIndex(), 1);
        EXPECT_EQ(again.GetSettingsVersion(), 31);
        EXPECT_TRUE(again.IsEdited());
        EXPECT_EQ(again.GetSetting(0)->CompareSettings(*first, "a", "b", nullptr, nullptr), 0);
        EXPECT_EQ(again.GetCurrentSetting()->CompareSettings(*second, "a", "b", nullptr, nullptr), 0);
        EXPECT_EQ(again.GetCurrentSetting()->GetCorrection()->GetBrightness(), 40);
        EXPECT_EQ(again.GetSetting(2), nullptr);

        const std::string tagFile = path + ".tag";
        while (!stored.empty() && stored.back() == 0)
            stored.pop_back();
        lgtest::WriteFile(tagFile, std::string(stored.begin(), stored.end()));
        EXPECT_EQ(Python("import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
                         "print(len(d['ImageSettings']), d['CurrentIx'], d['Version'], len(d['GUID']) > 0, "
                         "d['ImageSettings'][1]['Name'])",
                         tagFile),
                  "2 1 31 True Bright\n");
        ExpectRawIntactAfterWrite(path);
    }
}

// The edge cases of the list: the tag's room, a stored index past the end, removing the
// current entry, and a foreign file without side file.
TEST_F(RawImageFileSettingsTest, ListEdgeCases)
{
    struct sRoom {
        uint64_t encoded;
        uint64_t room;
    };
    for (const sRoom& c : {sRoom{0, 400000}, sRoom{399999, 400000}, sRoom{400000, 800000}, sRoom{800001, 1200000}})
        EXPECT_EQ(CRawImageFile::SettingsTagRoom(c.encoded), c.room) << c.encoded;

    // A stored current index of 7 with three settings reads as 2.
    CKeyCoderMac archive;
    std::shared_ptr<CImageSetting> settings[3] = {NewSetting("a", 0), NewSetting("b", 10), NewSetting("c", 20)};
    CStreamable* records[3] = {settings[0].get(), settings[1].get(), settings[2].get()};
    archive.SetStreamableArray("ImageSettings", records, 3);
    archive.SetInt("CurrentIx", 7);
    archive.SetInt("Version", 31);
    const std::string path = Path("index.3fr");
    ASSERT_TRUE(WriteWithTag(path, kTagSettingsXML, Archive(archive), true));
    CRawImageFile file(Spec(path), false);
    EXPECT_EQ(file.ReadSettings(), 0);
    EXPECT_EQ(file.GetCurrentSettingIndex(), 2);
    EXPECT_TRUE(file.IsEdited());

    // Removing the current entry at index 2 of three makes index 1 current.
    EXPECT_TRUE(file.RemoveSetting(2));
    EXPECT_EQ(file.GetCurrentSettingIndex(), 1);
    EXPECT_EQ(file.GetCurrentSetting()->GetName(), "b");
    EXPECT_TRUE(file.IsEdited());
    EXPECT_FALSE(file.RemoveSetting(2));
    EXPECT_EQ(file.TakeSetting(-1), nullptr);
    std::shared_ptr<CImageSetting> taken = file.TakeSetting(1);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->GetName(), "b");
    EXPECT_EQ(file.GetCurrentSettingIndex(), 0);
    EXPECT_FALSE(file.IsEdited());
    // Inserting before index 0 moves the list along.
    EXPECT_EQ(file.SetSetting(NewSetting("z", 5), 0), 0);
    EXPECT_EQ(file.GetSetting(1)->GetName(), "a");

    // A foreign file without side file reads no settings; its current setting is a
    // placeholder.
    const std::string photo = Path("photo.jpg");
    lgtest::WriteFile(photo, "not decoded here");
    CRawImageFile foreign(Spec(photo), true, CRawImageFile::kKindPlatformImage);
    EXPECT_EQ(foreign.ReadSettings(), -1);
    EXPECT_EQ(foreign.GetSettingCount(), 0);
    EXPECT_EQ(foreign.GetCurrentSetting()->GetAutoName(), "Failed to read settings!");
}

// The two older forms: the streamed list of tag 46277 and the single setting of tag 46272,
// built with the records' stream forms. Hostile counts are bounded by the tag.
TEST_F(RawImageFileSettingsTest, OlderStoredForms)
{
    std::shared_ptr<CImageSetting> a = NewSetting("old one", 15);
    std::shared_ptr<CImageSetting> b = NewSetting("old two", 25);
    std::vector<uint8_t> list(8 + a->GetStreamedSize(true) + b->GetStreamedSize(true));
    {
        CStreamDirectMemory stream(list.data(), list.size());
        stream.SetSwap(true);
        stream.WriteULong(1);
        stream.WriteULong(2);
        a->WriteWithLength(stream);
        b->WriteWithLength(stream);
    }
    const std::string listPath = Path("list.3fr");
    ASSERT_TRUE(WriteWithTag(listPath, kTagSettings, list, false));
    {
        CRawImageFile file(Spec(listPath), false);
        EXPECT_EQ(file.ReadSettings(), 0);
        ASSERT_EQ(file.GetSettingCount(), 2);
        EXPECT_EQ(file.GetCurrentSettingIndex(), 1);
        EXPECT_EQ(file.GetSettingsVersion(), 0);
        EXPECT_EQ(file.GetSetting(1)->GetName(), "old two");
        EXPECT_EQ(file.GetSetting(1)->GetCorrection()->GetBrightness(), 25);
        EXPECT_EQ(file.GetSetting(0)->GetCreated().GetYear(), 2024);
    }

    CImageCorrection correction;
    correction.SetBrightness(33);
    CImageDescription description;
    std::vector<uint8_t> single(correction.GetStreamedSize(false) + description.GetStreamedSize(false));
    {
        CStreamDirectMemory stream(single.data(), single.size());
        stream.SetSwap(true);
        correction.Write(stream);
        description.Write(stream);
    }
    const std::string singlePath = Path("single.3fr");
    ASSERT_TRUE(WriteWithTag(singlePath, kTagImageSettings, single, true));
    {
        CRawImageFile file(Spec(singlePath), false);
        EXPECT_EQ(file.ReadSettings(), 0);
        ASSERT_EQ(file.GetSettingCount(), 1);
        EXPECT_EQ(file.GetCurrentSetting()->GetCorrection()->GetBrightness(), 33);
        EXPECT_EQ(file.GetCurrentSetting()->GetAutoName(), "single");
    }

    // Counts the tag cannot hold, and a list cut short.
    struct sHostile {
        int32_t count;
        size_t keep;
        int expected;
    };
    for (const sHostile& c : {sHostile{0x7FFFFFFF, list.size(), 0}, sHostile{-3, list.size(), 0},
                              sHostile{2, list.size() - 10, 1}}) {
        std::vector<uint8_t> bad(list.begin(), list.begin() + long(c.keep));
        CStreamDirectMemory stream(bad.data(), bad.size());
        stream.SetSwap(true);
        stream.SetPosition(4);
        stream.WriteULong(uint32_t(c.count));
        const std::string path = Path("hostile.3fr");
        ASSERT_TRUE(WriteWithTag(path, kTagSettings, bad, true));
        CRawImageFile file(Spec(path), false);
        file.ReadSettings();
        EXPECT_LE(file.GetSettingCount(), 2) << c.count;
        if (c.expected > 0) {
            EXPECT_EQ(file.GetSetting(0)->GetName(), "old one");
        }
    }
}

// A stored archive that does not parse reads as one placeholder and survives Write byte for
// byte, until a setting is set explicitly.
TEST_F(RawImageFileSettingsTest, UnparsableArchiveIsKept)
{
    const std::string garbage = "<plist><dict><key>ImageSettings</key><array><dict";
    const std::string path = Path("damaged.3fr");
    ASSERT_TRUE(WriteWithTag(path, kTagSettingsXML, std::vector<uint8_t>(garbage.begin(), garbage.end()), true));
    {
        CRawImageFile file(Spec(path), false);
        gDebugManager->ClearLogLines();
        EXPECT_EQ(file.ReadSettings(), -1);
        EXPECT_TRUE(lgtest::LogContains("CRawImageFile::ReadSettings failed"));
        ASSERT_EQ(file.GetSettingCount(), 1);
        EXPECT_EQ(file.GetCurrentSetting()->GetAutoName(), "Failed to read settings!");
        file.SetRating(5);
        EXPECT_NE(file.Write(), 0u);
    }
    std::vector<uint8_t> stored = StoredTag(path, kTagSettingsXML);
    EXPECT_EQ(std::string(stored.begin(), stored.end()), garbage);
    {
        CRawImageFile file(Spec(path), false);
        EXPECT_EQ(file.GetRating(), 5);
        file.ReadSettings();
        file.SetSetting(NewSetting("fresh", 1), -1);
        EXPECT_NE(file.Write(), 0u);
    }
    CRawImageFile again(Spec(path), false);
    EXPECT_EQ(again.ReadSettings(), 0);
    ASSERT_EQ(again.GetSettingCount(), 2);
    EXPECT_EQ(again.GetSetting(1)->GetName(), "fresh");
}

// A platform image keeps its settings and rating in its side file, which plistlib reads; a
// shorter archive written over a longer one still parses, and the side file's other keys
// survive.
TEST_F(RawImageFileSettingsTest, SideFileSettings)
{
    const std::string path = Path("photo.tif");
    lgtest::WriteFile(path, "not decoded here");
    lgtest::WriteFile(path + ".lgrd",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>XMPData</key>"
                      "<string>kept</string></dict></plist>\n");
    {
        CRawImageFile file(Spec(path), true, CRawImageFile::kKindPlatformImage);
        for (int i = 0; i < 6; ++i)
            file.SetSetting(NewSetting("setting " + std::to_string(i), int8_t(i)), -1);
        file.SetRating(4);
        EXPECT_EQ(file.WriteSettings(), 0);
    }
    const std::string script = "import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
                               "print(d['Approval'], len(d['ImageSettings']), d['Version'], d['XMPData'])";
    EXPECT_EQ(Python(script, path + ".lgrd"), "4 6 31 kept\n");
    const auto longer = std::filesystem::file_size(path + ".lgrd");
    {
        CRawImageFile file(Spec(path), true, CRawImageFile::kKindPlatformImage);
        ASSERT_EQ(file.GetSettingCount(), 6);
        EXPECT_EQ(file.GetRating(), 4);
        while (file.GetSettingCount() > 1)
            file.RemoveSetting(1);
        EXPECT_EQ(file.WriteSettings(), 0);
    }
    EXPECT_LT(std::filesystem::file_size(path + ".lgrd"), longer);
    EXPECT_EQ(Python(script, path + ".lgrd"), "4 1 31 kept\n");
}

}  // namespace

namespace {

std::vector<uint8_t> FileBytes(const std::string& path)
{
    const std::string text = lgtest::ReadFile(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

// A whole rewrite from the raw header that is killed at random points leaves the old or the
// new whole file under the name; the new one passes tiffinfo and exiftool, and LibRaw reads
// the same raw samples from it.
TEST_F(RawImageFileSettingsTest, KilledRewriteLeavesOldOrNewFile)
{
    const std::string reference = Path("reference.3fr");
    ASSERT_TRUE(WriteMetadataFile(reference, false, 1024, 768));
    const std::vector<uint8_t> oldBytes = FileBytes(reference);
    {
        CRawImageFile file(Spec(reference), false);
        ASSERT_TRUE(file.RewriteHeader());
        EXPECT_FALSE(file.IsOpenFailed());
    }
    const std::vector<uint8_t> newBytes = FileBytes(reference);
    ASSERT_FALSE(newBytes.empty());
    ASSERT_NE(newBytes, oldBytes);
    EXPECT_EQ(lgtest::RunCommand("tiffinfo -D '" + reference + "' >/dev/null 2>&1").status, 0);
    EXPECT_NE(lgtest::RunCommand("exiftool -j -Make '" + reference + "' 2>&1").output.find("Varnelholm"),
              std::string::npos);
    {
        LibRaw libraw;
        ASSERT_EQ(libraw.open_file(reference.c_str()), LIBRAW_SUCCESS);
        ASSERT_EQ(libraw.unpack(), LIBRAW_SUCCESS);
        const std::vector<uint16_t> raw = MetadataCaptureRaw(1024, 768);
        ASSERT_NE(libraw.imgdata.rawdata.raw_image, nullptr);
        EXPECT_EQ(std::vector<uint16_t>(libraw.imgdata.rawdata.raw_image, libraw.imgdata.rawdata.raw_image + raw.size()),
                  raw);
    }
    CRawImageFile again(Spec(reference), false);
    EXPECT_EQ(again.GetRating(), 3);
    EXPECT_EQ(again.GetXMPData()->GetPropertyString(0), "Ann Example");

    const std::string path = Path("killed.3fr");
    std::mt19937 random(4321);
    int sawOld = 0, sawNew = 0;
    for (int iteration = 0; iteration < 12; ++iteration) {
        lgtest::WriteFile(path, std::string(oldBytes.begin(), oldBytes.end()));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            CRawImageFile file(Spec(path), false);
            _exit(file.RewriteHeader() ? 0 : 1);
        }
        usleep(useconds_t(random() % 30000));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        const std::vector<uint8_t> now = FileBytes(path);
        const bool isOld = now == oldBytes;
        const bool isNew = now == newBytes;
        ASSERT_TRUE(isOld || isNew) << "iteration " << iteration << ": " << now.size() << " bytes";
        sawOld += isOld;
        sawNew += isNew;
    }
    EXPECT_GT(sawOld + sawNew, 0);
}

}  // namespace

// ---- calibrations shared between settings ---------------------------------------------

namespace {

// A closed-loop calibration of the colour subsystem as the settings see it: an identity, a
// date that marks a full record, and a payload that only a full record carries.
class TestCalibration : public CCLCalibrationValues {
public:
    std::string GetUniqueName() const override { return name; }
    bool HasDate() const override { return dated; }
    std::unique_ptr<CCLCalibrationValues> Clone() const override
    {
        auto copy = std::make_unique<TestCalibration>();
        copy->name = name, copy->dated = dated, copy->payload = payload, copy->copied = true;
        return copy;
    }
    int16_t WriteKeys(CKeyCoder& coder) override
    {
        coder.SetString("UniqueName", name);
        if (IsReferenceOnly())
            return 0;
        if (dated)
            coder.SetString("DateTime", "2024-05-06 07:08:09");
        coder.SetString("Payload", payload);
        return 0;
    }
    int16_t ReadKeys(CKeyCoder& coder) override
    {
        name = coder.GetString("UniqueName");
        dated = coder.HasKey("DateTime");
        payload = coder.GetString("Payload");
        return 0;
    }
    std::string name;
    bool dated = false;
    std::string payload;
    bool copied = false;
};

// The record as the calibration subsystem would store it: the keys the kept form reads.
void FillCalibrationKeys(CKeyCoder& keys, const std::string& name, bool dated, const std::string& payload)
{
    keys.SetString("UniqueName", name);
    if (dated)
        keys.SetString("DateTime", "2024-05-06 07:08:09");
    keys.SetString("Payload", payload);
}

std::unique_ptr<CCLCalibrationValues> NewCalibration(const std::string& name, bool dated, const std::string& payload)
{
    CKeyCoderMac keys;
    FillCalibrationKeys(keys, name, dated, payload);
    std::unique_ptr<CCLCalibrationValues> calibration = NewCLCalibration();
    calibration->ReadKeys(keys);
    return calibration;
}

// A custom white of 2 x 2 points; without grid it is incomplete.
std::unique_ptr<CCustomWhiteValues> NewWhite(const std::string& guid, bool withGrid, uint8_t level)
{
    CKeyCoderMac keys;
    keys.SetString("GUID", guid);
    keys.SetInt("Version", 2);
    keys.SetInt("Width", 2);
    keys.SetInt("Height", 2);
    if (withGrid) {
        std::vector<uint8_t> grid(2 * 2 * 8, level);
        keys.SetData("RggbData", grid.data(), grid.size());
    }
    keys.SetString("Name", "white " + guid);
    std::unique_ptr<CCustomWhiteValues> white = NewCustomWhite();
    white->ReadKeys(keys);
    return white;
}

std::shared_ptr<CImageSetting> CalibratedSetting(const std::string& name, std::unique_ptr<CCLCalibrationValues> calibration,
                                                 std::unique_ptr<CCustomWhiteValues> white)
{
    auto correction = std::make_unique<CImageCorrection>();
    if (calibration != nullptr)
        correction->SetClosedLoopCalib(std::move(calibration));
    if (white != nullptr)
        correction->SetCustomWhite(std::move(white));
    auto setting = std::make_shared<CImageSetting>(std::move(correction), std::make_unique<CImageDescription>());
    setting->SetName(name);
    setting->SetCreated(CDateTime(2024, 5, 6, 7, 8, 9, 0));
    return setting;
}

std::string Payload(CImageSetting& setting)
{
    CCLCalibrationValues* calibration = setting.GetCorrection()->GetClosedLoopCalib();
    if (calibration == nullptr)
        return "none";
    CKeyCoderMac keys;
    calibration->WriteKeys(keys);
    return calibration->GetUniqueName() + (calibration->HasDate() ? " dated " : " undated ") + keys.GetString("Payload");
}

}  // namespace

// Settings sharing a calibration store it once: the later holders keep only the identity in
// the archive (read by plistlib), and reading puts a full copy back in each. This holds with
// the colour subsystem's records and with the kept form that stands in while none is
// registered; the custom whites are kept forms.
TEST_F(RawImageFileSettingsTest, SharedCalibrationsAreStoredOnceAndRestored)
{
    for (bool registered : {true, false}) {
        SCOPED_TRACE(registered ? "registered calibration" : "kept calibration");
        if (registered)
            SetCLCalibrationMaker([] { return std::make_unique<TestCalibration>(); });
        const std::string path = Path(registered ? "shared-registered.3fr" : "shared-kept.3fr");
        ASSERT_TRUE(WriteMetadataFile(path, true));
        {
            CRawImageFile file(Spec(path), false);
            file.SetSetting(CalibratedSetting("s0", NewCalibration("A", true, "matrix A"), NewWhite("W", true, 0x40)), -1);
            file.SetSetting(CalibratedSetting("s1", NewCalibration("A", true, "matrix A"), NewWhite("W", true, 0x40)), -1);
            file.SetSetting(CalibratedSetting("s2", NewCalibration("B", true, "matrix B"), nullptr), -1);
            file.SetSetting(CalibratedSetting("s3", NewCalibration("A", true, "matrix A"), NewWhite("V", true, 0x20)), -1);
            file.SetSetting(NewSetting("plain", 10), -1);
            EXPECT_NE(file.Write(), 0u);
            // The marks are gone once written: every record still writes in full.
            for (int32_t i = 0; i < 4; ++i) {
                CImageCorrection* correction = file.GetSetting(uint32_t(i))->GetCorrection();
                EXPECT_FALSE(correction->GetClosedLoopCalib()->IsReferenceOnly()) << i;
                EXPECT_FALSE(correction->GetCustomWhite()->IsReferenceOnly()) << i;
            }
        }
        std::vector<uint8_t> stored = StoredTag(path, kTagSettingsXML);
        while (!stored.empty() && stored.back() == 0)
            stored.pop_back();
        const std::string tagFile = path + ".tag";
        lgtest::WriteFile(tagFile, std::string(stored.begin(), stored.end()));
        EXPECT_EQ(Python("import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
                         "c=[s['ImageCorrection'] for s in d['ImageSettings']]; "
                         "print([sorted(x['ClosedLoopCalib']) for x in c[:4]]); "
                         "print([sorted(x['CustomWhite']) for x in c[:2]], 'RggbData' in c[3]['CustomWhite'])",
                         tagFile),
                  "[['DateTime', 'Payload', 'UniqueName'], ['UniqueName'], ['DateTime', 'Payload', 'UniqueName'], "
                  "['UniqueName']]\n"
                  "[['GUID', 'Height', 'Name', 'RggbData', 'Version', 'Width'], ['GUID']] True\n")
            << "(registered " << registered << ")";

        CRawImageFile again(Spec(path), false);
        testing::internal::CaptureStderr();
        ASSERT_EQ(again.GetSettingCount(), 5);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        const char* expected[4] = {"A dated matrix A", "A dated matrix A", "B dated matrix B", "A dated matrix A"};
        for (uint32_t i = 0; i < 4; ++i)
            EXPECT_EQ(Payload(*again.GetSetting(i)), expected[i]) << i;
        CImageCorrection* first = again.GetSetting(0)->GetCorrection();
        CImageCorrection* second = again.GetSetting(1)->GetCorrection();
        EXPECT_NE(first->GetClosedLoopCalib(), second->GetClosedLoopCalib());
        if (registered) {
            auto* copy = dynamic_cast<TestCalibration*>(second->GetClosedLoopCalib());
            ASSERT_NE(copy, nullptr);
            EXPECT_TRUE(copy->copied);
        }
        ASSERT_TRUE(second->IsCustomWhiteUsable());
        EXPECT_NE(first->GetCustomWhite(), second->GetCustomWhite());
        EXPECT_EQ(second->GetCustomWhite()->GetGUID(), "W");
        EXPECT_EQ(second->GetCustomWhite()->GetName(), "white W");
        SetCLCalibrationMaker(nullptr);
    }
}

// A reference without a full record is reported on standard error and left in place; a
// reference or a record without identity never stands for a later full record, which is
// therefore written whole.
TEST_F(RawImageFileSettingsTest, MissingCalibrationReferencesStayAndAreReported)
{
    const std::string path = Path("missing.3fr");
    ASSERT_TRUE(WriteMetadataFile(path, false));
    {
        CRawImageFile file(Spec(path), false);
        file.SetSetting(CalibratedSetting("ref", NewCalibration("Z", false, ""), NewWhite("Q", false, 0)), -1);
        file.SetSetting(CalibratedSetting("full", NewCalibration("Z", true, "matrix Z"), nullptr), -1);
        file.SetSetting(CalibratedSetting("nameless", NewCalibration("", true, "one"), nullptr), -1);
        file.SetSetting(CalibratedSetting("nameless too", NewCalibration("", true, "two"), nullptr), -1);
        EXPECT_NE(file.Write(), 0u);
    }
    CRawImageFile again(Spec(path), false);
    testing::internal::CaptureStderr();
    ASSERT_EQ(again.GetSettingCount(), 4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unable to find closed loop calibration with ID: Z\nUnable to find scene calibration with ID: Q\n");
    EXPECT_EQ(Payload(*again.GetSetting(0)), "Z undated ");
    EXPECT_FALSE(again.GetSetting(0)->GetCorrection()->IsCustomWhiteUsable());
    EXPECT_EQ(again.GetSetting(0)->GetCorrection()->GetCustomWhite()->GetGUID(), "Q");
    EXPECT_EQ(Payload(*again.GetSetting(1)), "Z dated matrix Z");
    EXPECT_EQ(Payload(*again.GetSetting(2)), " dated one");
    EXPECT_EQ(Payload(*again.GetSetting(3)), " dated two");
}
