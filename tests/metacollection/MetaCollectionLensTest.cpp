// Lenses the lens catalogue knows, in a catalogue of this program's own: the subject distance
// and widest aperture a capture's lens gives, as the raw file object reports them and as
// exiftool reads them back from the capture's Exif directory, and the manual-lens choice.
//
// The catalogue is read once per process, so this program points the resources folder at a
// copy of the shipped one with lens rows added before any test runs.

#include "camera/catalogues/CatalogueData.h"
#include "camera/catalogues/LensCatalogue.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/StreamFactory.h"
#include "core/metacollection/MetaCollection.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/ImageCorrection.h"
#include "core/records/ImageDescription.h"
#include "core/records/ImageSetting.h"
#include "core/records/RawCaptureInfo.h"
#include "core/records/RawDescription.h"
#include "core/records/SourceInfo.h"
#include "rawimage/RawImageFileFixture.h"
#include "support/Files.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace RawImageTest;

namespace {

// Lens-line words "LongLine" and "SL", a coded 80 mm lens (kind 1, widest aperture code 33: APEX 2.75) whose focus steps 1 to 15
// are 30, 12, 5, 3, 2.5, ... metres, and a manual 80 mm lens at manual index 3 (focal codes
// 75, aperture codes 48 to 132: f/4 to f/45).
const char kLensRows[] = R"(
	<key>LensLineWords</key>
	<dict><key>Long</key><string>LongLine</string><key>Short</key><string>SL</string></dict>
	<key>CodedLenses</key>
	<array>
		<dict><key>Index</key><integer>0</integer><key>Name</key><string>Coded 80</string>
			<key>FocalMin</key><integer>80</integer><key>FocalMax</key><integer>80</integer>
			<key>Focal</key><integer>80</integer><key>LargestAperture</key><integer>33</integer>
			<key>SmallestAperture</key><integer>120</integer><key>Kind</key><integer>1</integer>
			<key>FocusSteps</key><array><integer>30000</integer><integer>12000</integer><integer>5000</integer>
			<integer>3000</integer><integer>2500</integer><integer>2000</integer><integer>1800</integer>
			<integer>1600</integer><integer>1400</integer><integer>1200</integer><integer>1000</integer>
			<integer>900</integer><integer>800</integer><integer>700</integer><integer>650</integer></array>
			<key>CloseFocus</key><real>0.65</real></dict>
	</array>
	<key>ManualLenses</key>
	<array>
		<dict><key>Index</key><integer>3</integer><key>Name</key><string>Manual 80</string>
			<key>FocalMin</key><integer>80</integer><key>FocalMax</key><integer>80</integer>
			<key>Focal</key><integer>80</integer><key>LargestAperture</key><integer>48</integer>
			<key>SmallestAperture</key><integer>132</integer><key>Kind</key><integer>80</integer>
			<key>FocusSteps</key><array><integer>20000</integer><integer>10000</integer><integer>8000</integer>
			<integer>6000</integer><integer>5000</integer><integer>4000</integer><integer>3000</integer>
			<integer>2500</integer><integer>2000</integer><integer>1800</integer><integer>1600</integer>
			<integer>1400</integer><integer>1200</integer><integer>1000</integer><integer>900</integer></array>
			<key>CloseFocus</key><real>0.9</real>
			<key>FocalCodes</key><array><integer>75</integer><integer>75</integer><integer>75</integer></array></dict>
	</array>
)";

class LensCatalogueEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        namespace fs = std::filesystem;
        const fs::path source = fs::path(LG_TEST_SOURCE_DIR) / "resources";
        const fs::path folder = fs::temp_directory_path() / "MetaCollectionLensTest-resources";
        std::error_code ec;
        fs::create_directories(folder / "catalogues", ec);
        for (const fs::directory_entry& entry : fs::directory_iterator(source))
            if (entry.path().filename() != "catalogues")
                fs::create_directory_symlink(entry.path(), folder / entry.path().filename(), ec);
        std::ifstream in(source / "catalogues" / "catalogues.plist");
        std::stringstream text;
        text << in.rdbuf();
        std::string plist = text.str();
        const size_t end = plist.rfind("</dict>");
        ASSERT_NE(end, std::string::npos);
        plist.insert(end, kLensRows);
        std::ofstream(folder / "catalogues" / "catalogues.plist") << plist;
        setenv("LUMIGRADE_RESOURCES", folder.c_str(), 1);
        ASSERT_TRUE(GetCatalogueData().codedLenses[0].has_value()) << "the test catalogue did not load";
        ASSERT_TRUE(GetCatalogueData().manualLensData[3].has_value());
    }
};

[[maybe_unused]] ::testing::Environment* const kCatalogue =
    ::testing::AddGlobalTestEnvironment(new LensCatalogueEnvironment);

// The lens service's focal length of a focal code: 9.375 mm doubling every 24 codes, to the
// nearest millimetre below 44 mm, else to 5, 10 or 50 mm.
struct sCodeLens : CLensCorrectionService {
    double FocalLengthFromCode(int32_t code) const override
    {
        double b = 9.375 * std::pow(2.0, (code - 1) / 24.0);
        double step = b < 44 ? 1 : b < 200 ? 5 : b < 500 ? 10 : 50;
        return std::round(b / step) * step;
    }
};

/// The lens bytes of an exposure record, as the camera imprint carries them.
struct sLensBytes {
    uint8_t shortest = 75, longest = 75, current = 75;  // focal codes; 75 is 80 mm
    int8_t base = 0;
    uint8_t focusStep = 3;
    uint8_t kind = 1;
    bool manual = false;
};

class MetaCollectionLensTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitStreamFactory();
        RegisterMetaCollection();
        SetLensCorrectionService(std::make_shared<sCodeLens>());
    }
    void TearDown() override { SetLensCorrectionService(nullptr); }

    // A capture whose source information holds a capture info with the lens bytes in its
    // camera imprint (record byte i is imprint byte i + 1 below 16, i + 2 from 16 on).
    std::string WriteCapture(const std::string& name, const sLensBytes& lens)
    {
        uint8_t imprint[kCameraImprintSize] = {};
        imprint[12] = imprint[13] = 127;  // no extra exposure values
        imprint[14] = lens.current;
        imprint[19] = lens.shortest;
        imprint[20] = lens.longest;
        imprint[21] = uint8_t(lens.base);
        imprint[23] = lens.focusStep;
        imprint[24] = lens.kind;
        imprint[25] = lens.manual ? 1 : 0;
        CRawCaptureInfo info;
        info.SetFromRawVideoFrame(99, 15, 0, 100, 100, 0, 0, 64, 48, CXRect(0, 0, 64, 48));
        info.SetExposureInfo(CCaptureExposureInfo::kCameraImprint, imprint);
        CSourceInfo source;
        source.SetSourceType(CSourceInfo::kCameraRaw);
        source.SetRawCaptureInfo(std::make_unique<CRawCaptureInfo>(info));
        std::vector<uint8_t> record = SourceInfoRecord(source);
        auto h = MakeMetadataCapture(64, 48, true);
        h->SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, 15, kTypeLong);
        h->SetTagBytes(kMainIfd, 46279, record.data(), uint32_t(record.size()), true, kTypeByte);
        const std::string path = folder_ / name;
        EXPECT_TRUE(WriteHeaderFile(*h, path, true));
        return path;
    }
    static std::string Exiftool(const std::string& path, const std::string& tags)
    {
        return lgtest::RunCommand("exiftool -s -s -s " + tags + " '" + path + "' 2>&1").output;
    }
    lgtest::TempFolder folder_;
};

// The values of a lens that identifies itself come from its catalogue entry; an unknown or a
// manual lens gives neither, and nothing is written for it.
TEST_F(MetaCollectionLensTest, CodedLensValuesReadBackByExiftool)
{
    struct sCase {
        const char* name;
        sLensBytes lens;
        double distance, aperture;
        const char* exiftool;  // SubjectDistance, then MaxApertureValue, as exiftool prints them
    };
    const sCase cases[] = {
        {"focus step 3", {}, 5.0, 2.75, "5 m\n2.6\n"},
        {"focus step 1", {.focusStep = 1}, 30.0, 2.75, "30 m\n2.6\n"},
        {"codes counted from a base code", {.shortest = 80, .longest = 80, .current = 80, .base = 5}, 5.0, 2.75,
         "5 m\n2.6\n"},
        {"codes counted from a negative base code", {.shortest = 70, .longest = 70, .current = 70, .base = -5},
         5.0, 2.75, "5 m\n2.6\n"},
        {"focus step 0 is infinity", {.focusStep = 0}, 0.0, 2.75, "4294967295 m\n2.6\n"},
        {"a focus step past the table", {.focusStep = 16}, -1, 2.75, "2.6\n"},
        {"the kind of a lens not listed: the lens of that range", {.kind = 2}, 5.0, 2.75, "5 m\n2.6\n"},
        {"a lens the catalogue does not know", {.shortest = 51, .longest = 51, .current = 51}, -1, -1, ""},
        {"a manual lens", {.manual = true}, -1, -1, ""},
    };
    int n = 0;
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = WriteCapture("capture" + std::to_string(n++) + ".3fr", c.lens);
        {
            CRawImageFile file(CFileSpec(path.c_str(), CFileSpec::kReadWrite), false);
            EXPECT_DOUBLE_EQ(file.GetSubjectDistance(), c.distance);
            EXPECT_DOUBLE_EQ(file.GetMaxApertureValue(), c.aperture);
            CMetaCollection collection(&file);
            sExifInfo info;
            collection.ExifInfo(info);
            EXPECT_DOUBLE_EQ(info.subjectDistance, c.distance) << "the collection and the file agree";
            EXPECT_DOUBLE_EQ(info.maxAperture, c.aperture);
            ASSERT_EQ(file.UpdateExif(nullptr, 64, 48), kVarOK);
        }
        EXPECT_EQ(Exiftool(path, "-SubjectDistance -MaxApertureValue"), c.exiftool);
    }
}

// A manual lens is found in the manual table by its focal codes; the user's choice of a
// manual lens, when the catalogue takes it, gives the lens's values instead of the capture's.
TEST_F(MetaCollectionLensTest, ManualLens)
{
    struct sIndexCase {
        const char* name;
        sLensBytes lens;
        bool result;
        int32_t index;
    };
    const sIndexCase indexCases[] = {
        {"the manual entry with the three codes", {.manual = true}, true, 3},
        {"a nominal code of no entry", {.current = 76, .manual = true}, true, -1},
        {"a lens that identifies itself", {}, false, -1},
    };
    int n = 0;
    for (const sIndexCase& c : indexCases) {
        SCOPED_TRACE(c.name);
        const std::string path = WriteCapture("index" + std::to_string(n++) + ".3fr", c.lens);
        CRawImageFile file(CFileSpec(path.c_str(), CFileSpec::kReadOnly), false);
        CMetaCollection collection(&file);
        int32_t index = 99;
        EXPECT_EQ(GetVLensType(index, collection), c.result);
        EXPECT_EQ(index, c.index);
    }

    const std::string path = WriteCapture("manual.3fr", {.manual = true});
    struct sChoiceCase {
        const char* name;
        int32_t index, apertureCode;
        double distance;
        bool stands;
    };
    const sChoiceCase choices[] = {
        {"f/5.6 at 2.5 m", 3, 60, 2.5, true},
        {"the widest aperture, at infinity", 3, 48, 0.0, true},
        {"an aperture wider than the lens", 3, 36, 2.5, false},
        {"no distance", 3, 60, -1.0, false},
        {"a lens without an entry", 4, 60, 2.5, false},
    };
    for (const sChoiceCase& c : choices) {
        SCOPED_TRACE(c.name);
        CRawImageFile file(CFileSpec(path.c_str(), CFileSpec::kReadOnly), false);
        CMetaCollection collection(&file);
        collection.manualLensIndex = c.index;
        collection.manualApertureCode = c.apertureCode;
        collection.manualFocusDistance = c.distance;
        sExifInfo info;
        collection.ExifInfo(info);
        EXPECT_DOUBLE_EQ(info.subjectDistance, c.stands ? c.distance : -1.0);
        EXPECT_DOUBLE_EQ(info.maxAperture, c.stands ? 4.0 : -1.0);
        if (c.stands) {
            EXPECT_EQ(info.fNumber, GetApertureRational(c.apertureCode));
            EXPECT_EQ(info.focalLength, 80u << 16 | 1);
        }

        // The same choice stored in the file's current setting.
        auto correction = std::make_unique<CImageCorrection>();
        correction->VLensType = c.index;
        correction->LensAperture = c.apertureCode;
        correction->VLensDistance = c.distance;
        file.SetSetting(std::make_shared<CImageSetting>(std::move(correction), std::make_unique<CImageDescription>()), 0);
        file.SetCurrentSettingIndex(0);
        EXPECT_DOUBLE_EQ(file.GetSubjectDistance(), c.stands ? c.distance : -1.0);
        EXPECT_DOUBLE_EQ(file.GetMaxApertureValue(), c.stands ? 4.0 : -1.0);
    }
}

// The lens name of a record: the manual table's name for a manual lens, else the lens line
// and focal lengths the codes give (35, 50, 80, 90 and 150 mm are codes 47, 59, 75, 79, 97).
TEST_F(MetaCollectionLensTest, LensNameFromRecord)
{
    CreateMessageFactory();
    struct sCase {
        const char* name;
        uint8_t focal, shortest, longest, flags16, kind, flags23;
        bool nominal;
        const char* expected;
    };
    const sCase cases[] = {
        {"a prime, the short word", 75, 75, 75, 0, 1, 0, false, "SL 80"},
        {"the long word by flag", 75, 75, 75, 0x40, 1, 0, false, "LongLine 80"},
        {"a zoom at 50 mm: the long word of 35-90", 59, 47, 79, 0x10, 1, 0, false, "LongLine 35-90@50"},
        {"a second generation", 75, 75, 75, 0, 2, 0, false, "SL 80 II"},
        {"a second generation zoom", 59, 47, 79, 0x10, 2, 0, false, "LongLine 35-90 II@50"},
        {"the second 150 mm", 97, 97, 97, 0, 2, 0, false, "SL 150N"},
        {"nominal: a zoom's range", 59, 47, 79, 0x10, 1, 0, true, "35-90"},
        {"nominal: a prime", 75, 75, 75, 0, 1, 0, true, "80"},
        {"nominal: a range without the zoom flag", 59, 47, 79, 0, 1, 0, true, "35"},
        {"a manual lens of the table", 75, 75, 75, 0, 1, 1, false, "Manual 80"},
        {"nominal: its marketed focal length", 75, 75, 75, 0, 1, 1, true, "80"},
        {"a manual lens the table lacks", 76, 75, 75, 0, 1, 1, false, "Manual Lens"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t record[32] = {};
        record[13] = c.focal;
        record[16] = c.flags16;
        record[17] = c.shortest;
        record[18] = c.longest;
        record[22] = c.kind;
        record[23] = c.flags23;
        EXPECT_EQ(FormatLensNameFromRecord(record, c.nominal), c.expected);
    }
    EXPECT_EQ(FormatLensNameFromRecord(nullptr, false), "");
}

}  // namespace
