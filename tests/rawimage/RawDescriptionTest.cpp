// The raw description built from files of the capture writer: the edge cases of the file
// road as one table, the exposure compensation against the ISO, the capture-info road, the
// description the file object caches, and the black noise measured again for early CMOS
// captures.

#include "RawImageFileFixture.h"
#include "support/DebugKeys.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/StreamFactory.h"
#include "core/rawfile/MakerNoteTags.h"
#include "core/rawimage/RawImageFile.h"
#include "core/rawimage/RawImageFileServices.h"
#include "core/records/RawCaptureInfo.h"
#include "core/records/RawDescription.h"
#include "camera/catalogues/BodyCatalogue.h"
#include "camera/catalogues/LensCatalogue.h"
#include "camera/catalogues/SensorCatalogue.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>

using namespace RawImageTest;

namespace {

// With the crop borders of 2 used below, the visible part of a 64 x 48 capture is 60 x 44.
constexpr int kWidth = 64;
constexpr int kHeight = 48;

using ScopedKey = lgtest::ScopedKey;

/// A capture info of a single-shot capture of width x height, 1/125 s, with crop borders of 2.
std::unique_ptr<CRawCaptureInfo> MakeInfo(int32_t ccdType, int32_t backModel, int32_t iso, int width = kWidth,
                                          int height = kHeight)
{
    auto info = std::make_unique<CRawCaptureInfo>();
    // The first argument is the camera body. 99 is also the body of a description built from
    // nothing, so it adds no body name to the model.
    info->SetFromRawVideoFrame(99, ccdType, backModel, iso, 100, 0, 0, width, height,
                               CXRect(2, 2, width - 2, height - 2));
    // The numerator is in the upper 16 bits and the denominator in the lower: 1 << 16 | 125 is
    // 1/125 s, or 8 ms.
    info->SetShutterRational(int32_t(1u << 16 | 125));
    return info;
}

/// A camera imprint with an exposure compensation of twelfths of an EV (low byte first) and
/// every byte of the packed exposure record numbered.
void SetImprint(CRawCaptureInfo& info, int16_t compensationTwelfths)
{
    uint8_t imprint[kCameraImprintSize] = {};
    // Neighbouring bytes get different values, so a block copied one byte off cannot compare
    // equal.
    for (size_t i = 0; i < sizeof imprint; ++i)
        imprint[i] = uint8_t(100 + i);
    imprint[9] = 0;                         // program 0, metering 0, flags clear
    imprint[12] = imprint[13] = imprint[14] = 127;  // no extra values
    // A compensation of 6 becomes the bytes 6 and 0 and means 6 / 12 = 0.5 EV. The cast to
    // unsigned keeps the bit pattern of a negative value, so -6 becomes 0xFA and 0xFF.
    imprint[15] = uint8_t(uint16_t(compensationTwelfths) & 0xFF);
    imprint[16] = uint8_t(uint16_t(compensationTwelfths) >> 8);
    info.SetExposureInfo(CCaptureExposureInfo::kCameraImprint, imprint);
}

/// The capture info as an older layout version stores it: streamed, its version field
/// rewritten, and read back in that version's layout.
std::unique_ptr<CRawCaptureInfo> WithVersion(CRawCaptureInfo& info, uint32_t version)
{
    std::vector<uint8_t> bytes(4096);
    CStreamDirectMemory out(bytes.data(), bytes.size());
    // Writer and reader must use the same swap setting, and the bytes patched below count on it:
    // with it the version is stored high byte first.
    out.SetSwap(true);
    info.Write(out);
    // The version is the 32-bit value in bytes 1 to 4; byte 0 comes before it and is left as
    // written. Version 7 becomes 0, 0, 0, 7.
    bytes[1] = uint8_t(version >> 24);
    bytes[2] = uint8_t(version >> 16);
    bytes[3] = uint8_t(version >> 8);
    bytes[4] = uint8_t(version);
    CStreamDirectMemory in(bytes.data(), bytes.size());
    in.SetSwap(true);
    auto back = std::make_unique<CRawCaptureInfo>();
    // Read() takes the layout from the version it finds, so the patched bytes decide how the rest
    // is understood. Callers check the version that comes back.
    back->Read(in);
    return back;
}

class RawDescriptionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitStreamFactory();
        gDebugManager->ClearLogLines();
    }
    void TearDown() override
    {
        // The services are global to the program. TearDown also runs when a test ends early at an
        // ASSERT, so none of these three can answer in the next test.
        SetRawCorrectionService(nullptr);
        SetBlackSdService(nullptr);
        SetCwSmlDataService(nullptr);
    }

    /// The metadata capture, patched, written as name.
    std::string Write(const std::string& name, const std::function<void(CRawTiffHeader&)>& patch,
                      int width = kWidth, int height = kHeight)
    {
        auto h = MakeMetadataCapture(width, height, false);
        // The patch changes the header before it is written, so the description meets the change
        // as part of a file and not as an edit in memory.
        if (patch)
            patch(*h);
        std::string path = folder_ / name;
        EXPECT_TRUE(WriteHeaderFile(*h, path, true, 0));
        return path;
    }
    static std::unique_ptr<CRawImageFile> Open(const std::string& path)
    {
        // The file is opened for reading only; what a test or a description sets on it afterwards
        // changes the header held in memory.
        return std::make_unique<CRawImageFile>(CFileSpec(path.c_str(), CFileSpec::kReadOnly), false);
    }

    lgtest::TempFolder folder_;
};

// ---------------------------------------------------------------------------------------
// The file road

struct sFileCase {
    // One row of the file road: a change to the standard capture, a capture info to go with it,
    // and what the description must then hold.
    const char* name;
    std::function<void(CRawTiffHeader&)> patch;
    /// The capture info given with the file; none when null.
    std::function<std::unique_ptr<CRawCaptureInfo>()> info;
    std::function<void(const sRawDescription&)> check;
    /// A text the log holds afterwards; none when null.
    const char* logged;
};

TEST_F(RawDescriptionTest, FileRoadEdgeCases)
{
    // Each row changes one thing in the standard capture, so a failing check points to the rule
    // its name gives.
    const sFileCase cases[] = {
        {"orientation 8, one component",
         [](CRawTiffHeader& h) { h.SetIntegerTag(kMainIfd, 274, 8, kTypeShort); }, nullptr,
         [](const sRawDescription& d) {
             // TIFF orientation 8 is a quarter turn and is expected as 270 degrees.
             EXPECT_EQ(d.orientation, 270);
             EXPECT_TRUE(d.IsRotated());
             EXPECT_EQ(d.componentCount, 1);
             EXPECT_EQ(d.rawDimensions, CXPoint(kWidth, kHeight)) << "the stored size";
             // The crop is 60 x 44 as stored and 44 x 60 once turned. The raw size and GetWidth()
             // stay unturned, since they describe the samples in the file.
             EXPECT_EQ(d.fullRgbDimensions, CXPoint(kHeight - 4, kWidth - 4)) << "the crop as displayed";
             EXPECT_EQ(d.GetWidth(), kWidth);
         },
         nullptr},
        {"integration time missing",
         [](CRawTiffHeader& h) {
             int32_t timing[7] = {0, 2, 3, 4, 5, 6, 25 * 256 + 128};  // no exposure time recorded
             CRawImageFileData::SetExposureTimingVariables(&h, timing);
         },
         [] { return MakeInfo(13, 0, 50); },
         [](const sRawDescription& d) {
             // With no exposure time in the file, the 8 ms come from the capture info's shutter of
             // 1/125 s.
             EXPECT_DOUBLE_EQ(d.exposureTimeMs, 8);
             // A missing integration time is replaced by the exposure time plus 125 ms, which
             // makes the 133 of the log line.
             EXPECT_DOUBLE_EQ(d.integrationTimeMs, 8 + 125);
         },
         "Patching Integration time=133 in "},
        {"sensitivity gain of the capture info is larger",
         [](CRawTiffHeader& h) { CRawImageFileData::SetSensitivityGain(&h, 1.0); },
         [] {
             // The file says 1.0 and the capture info 1.2. The larger one is used and the
             // difference is logged.
             auto info = MakeInfo(13, 0, 50);
             info->SetSensitivityGain(1.2);
             return info;
         },
         [](const sRawDescription& d) { EXPECT_FLOAT_EQ(float(d.sensitivityGain), 1.2f); },
         "SensitivityGain inconsistent: rawCaptureInfo->1.2 CRawImageFile-> 1; using greatest"},
        {"a remembered gain below 0.1 becomes 1",
         [](CRawTiffHeader& h) { CRawImageFileData::SetSensitivityGain(&h, 0.05); },
         [] {
             // Both sources hold 0.05, so taking the larger one does not help, and the lower limit
             // of 0.1 has to catch it.
             auto info = MakeInfo(13, 0, 50);
             info->SetSensitivityGain(0.05);
             return info;
         },
         [](const sRawDescription& d) { EXPECT_EQ(d.sensitivityGain, 1.0); }, nullptr},
        {"four shots with 191 high-sensitivity entries",
         [](CRawTiffHeader& h) {
             CRawImageFileData::SetDataFormat(&h, kDataFormatFourShot, false);
             // The entries are stored as one array tag in the maker note. The description takes
             // over their count as it is, without bringing it to a round size.
             std::vector<int32_t> hs(191, 3);
             h.SetMultiIntegerTag(kMakerNoteIfd, kMultiHsMaker, hs.data(), uint32_t(hs.size()), kTypeLong);
         },
         nullptr,
         [](const sRawDescription& d) {
             EXPECT_EQ(d.componentCount, 4);
             EXPECT_EQ(d.HsMulti.size(), 191u);
             EXPECT_EQ(d.pixelScale, 1);
         },
         "HsMulti size=191"},
        {"sixteen shots get pixel scale 2",
         [](CRawTiffHeader& h) { CRawImageFileData::SetDataFormat(&h, kDataFormatSixteenShot, false); },
         nullptr,
         [](const sRawDescription& d) {
             EXPECT_EQ(d.componentCount, 16);
             EXPECT_EQ(d.pixelScale, 2);
         },
         "multiShotPosList Size=0"},
        // The partner back's reader gives a DNG the model text "Unknown" when its picture
        // header names no model.
        {"a DNG takes its model text after the back's name",
         [](CRawTiffHeader& h) {
             // Tag 50721 is the DNG colour matrix ColorMatrix1. Its presence turns the standard
             // capture into a DNG for the reader; the identity matrix keeps the numbers plain.
             const double matrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
             h.SetMultiDoubleTag(kMainIfd, 50721, matrix, 9, kTypeSRational);
         },
         [] { return MakeInfo(13, 0, 50); },
         [](const sRawDescription& d) {
             // Back name and model text are joined without a separator here, unlike the " - "
             // between a back and a body.
             EXPECT_EQ(d.modelName, GetBackModelName(0, 13) + "Unknown");
             EXPECT_EQ(d.ccdType, 13) << "the capture info's sensor";
             EXPECT_EQ(d.backModel, 0) << "the capture info's back";
         },
         nullptr},
        {"a DNG of back model 100 keeps the file's model name",
         [](CRawTiffHeader& h) {
             const double matrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
             h.SetMultiDoubleTag(kMainIfd, 50721, matrix, 9, kTypeSRational);
         },
         [] { return MakeInfo(13, 100, 50); },
         [](const sRawDescription& d) {
             EXPECT_EQ(d.backModel, 100);
             // The number and the name part ways here: the back model stays 100, while the name is
             // the one the catalogue lists under 67.
             EXPECT_EQ(d.modelName, GetBackModelName(67, 13)) << "the partner back's own name";
         },
         nullptr},
        {"a focal length without lens model names the lens",
         [](CRawTiffHeader& h) { h.SetPackedRationalTag(kExifIfd, 37386, int32_t(161u << 16 | 2)); }, nullptr,
         [](const sRawDescription& d) {
             // The tag holds 161 / 2 = 80.5 mm exactly. The focal length keeps the half and only
             // the lens name is rounded.
             EXPECT_DOUBLE_EQ(d.focalLength, 80.5);
             EXPECT_EQ(d.lensName, "81 mm") << "halves away from zero";
         },
         nullptr},
    };
    int n = 0;
    for (const sFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        gDebugManager->ClearLogLines();
        // Every case writes a file of its own, so none of them can read what an earlier one left.
        std::string path = Write("case" + std::to_string(n++) + ".3fr", c.patch);
        auto file = Open(path);
        ASSERT_TRUE(file->CheckContents());
        // The capture info is made here and outlives the description, which is given a plain
        // pointer to it.
        std::unique_ptr<CRawCaptureInfo> info = c.info ? c.info() : nullptr;
        auto d = std::make_shared<sRawDescription>(file.get(), info.get());
        EXPECT_TRUE(d->hasTiffHeader);
        c.check(*d);
        if (c.logged != nullptr) {
            EXPECT_TRUE(lgtest::LogContains(c.logged)) << c.logged;
        }
    }
}

// The fields the file's tags give, with the capture info's part on top.
TEST_F(RawDescriptionTest, FileRoadReadsTheTags)
{
    // No patch is applied, so the values expected below are those the fixture puts into every
    // metadata capture.
    std::string path = Write("tags.3fr", nullptr);
    auto file = Open(path);
    auto info = MakeInfo(13, 0, 50);
    // Only entry 8 of the correction info is set. Entry 9 is checked further down to show that its
    // neighbour is not picked up by mistake.
    info->GetCorrectionInfo()[8] = 30;
    sRawDescription d(file.get(), info.get());
    EXPECT_EQ(d.hostRevision, kHostRevision);
    EXPECT_EQ(d.ccdType, 13);
    EXPECT_EQ(d.irFilter, 2);
    EXPECT_EQ(d.orientation, 90);
    EXPECT_EQ(d.shutterRational, uint32_t(kShutter));
    EXPECT_EQ(d.makerNoteValue74, 7);
    EXPECT_EQ(d.exposureProgram, 3);
    EXPECT_EQ(d.filmCurve, 3);
    EXPECT_EQ(d.dngRawCorrectionBits, kRawCorrection);
    EXPECT_DOUBLE_EQ(d.analogGain, 2.5);
    EXPECT_DOUBLE_EQ(d.integrationTimeMs, 8);
    EXPECT_DOUBLE_EQ(d.sensorTemperature, 25.5);
    // AsShotNeutral 0.5, 1.0, 0.8: multipliers max / x.
    EXPECT_NEAR(d.asShotNeutral[0], 2.0, 1e-4);
    EXPECT_NEAR(d.asShotNeutral[1], 1.0, 1e-4);
    EXPECT_NEAR(d.asShotNeutral[2], 1.25, 1e-4);
    // The crop is (2, 2, 62, 46), that is 60 x 44.
    EXPECT_EQ(d.rawCrop, CXRect(2, 2, kWidth - 2, kHeight - 2));
    EXPECT_EQ(d.dateTimeDigitized, kDateTimeDigitized);
    EXPECT_EQ(d.GetCorrectionInfoValue(8), 30);
    EXPECT_EQ(d.GetCorrectionInfoValue(9), 0);
    // The capture size is that of the crop as stored: the orientation of 90 does not swap its
    // sides.
    EXPECT_EQ(d.captureDimensions, CXPoint(kWidth - 4, kHeight - 4));
}

// The compensation is counted against the camera's base sensitivity from capture info
// version 8 on: one EV from ISO 14 and one more for every doubling above 27.
TEST_F(RawDescriptionTest, ExposureCompensationFollowsIso)
{
    struct sRow {
        int32_t iso;
        uint32_t version;
        float expected;
    };
    // From 14, 28, 56 and 112 on one EV is added each time. ISO 100 has passed three of these
    // steps, so 0.5 + 3 = 3.5. The pairs 13 and 14, 27 and 28, 55 and 56, 111 and 112 stand on
    // both sides of a step. Version 7 adds nothing and keeps 0.5.
    const sRow rows[] = {
        {100, 8, 3.5f}, {13, 8, 0.5f}, {14, 8, 1.5f}, {27, 8, 1.5f}, {28, 8, 2.5f},
        {55, 8, 2.5f},  {56, 8, 3.5f}, {111, 8, 3.5f}, {112, 16, 4.5f}, {100, 7, 0.5f},
    };
    for (const sRow& r : rows) {
        SCOPED_TRACE(testing::Message() << "ISO " << r.iso << " version " << r.version);
        // The ISO goes into the file's Exif tag 34855 as well as into the capture info, so the
        // result does not depend on which of the two is read.
        std::string path = Write("iso" + std::to_string(r.iso) + "v" + std::to_string(r.version) + ".3fr",
                                 [&](CRawTiffHeader& h) { h.SetIntegerTag(kExifIfd, 34855, r.iso, kTypeShort); });
        auto file = Open(path);
        auto info = WithVersion(*MakeInfo(13, 0, r.iso), r.version);
        // This guards the patched bytes: had they missed the version field, the rows of version 7
        // and 8 would test the same thing.
        ASSERT_EQ(info->GetInfoVersion(), r.version);
        // Set after the round trip, so the imprint reaches the description as given here and not
        // as an older layout would read it back.
        SetImprint(*info, 6);  // +0.5 EV
        sRawDescription d(file.get(), info.get());
        EXPECT_EQ(d.iso, r.iso);
        EXPECT_FLOAT_EQ(d.exposureCompensation, r.expected);
    }
}

TEST_F(RawDescriptionTest, ExposureRecordOfAnImprintOnly)
{
    std::string path = Write("record.3fr", nullptr);
    auto file = Open(path);
    auto imprinted = MakeInfo(13, 0, 50);
    SetImprint(*imprinted, 0);
    sRawDescription withImprint(file.get(), imprinted.get());
    // Kind 2 is a camera imprint and kind 1 a record that is already decoded. Only an imprint has
    // the packed bytes that GetExposureRecord() returns.
    ASSERT_EQ(withImprint.exposureInfoKind, 2);
    EXPECT_TRUE(withImprint.hasExposureRecord);
    uint8_t record[sRawDescription::kExposureRecordSize] = {};
    ASSERT_TRUE(withImprint.GetExposureRecord(record));
    // The record skips two bytes of the block. Record bytes 0 to 15 are block bytes 1 to 16, and
    // record bytes 16 to 31 are block bytes 18 to 33.
    for (size_t i = 0; i < 16; ++i)
        EXPECT_EQ(record[i], withImprint.exposureInfoBlock[i + 1]) << i;
    for (size_t i = 16; i < 32; ++i)
        EXPECT_EQ(record[i], withImprint.exposureInfoBlock[i + 2]) << "byte 17 is left out, " << i;

    auto decoded = MakeInfo(13, 0, 50);
    sExposureInfo exposure;
    exposure.format = 1;
    decoded->SetExposureInfo(CCaptureExposureInfo::kDecodedRecord, &exposure);
    sRawDescription withRecord(file.get(), decoded.get());
    EXPECT_EQ(withRecord.exposureInfoKind, 1);
    uint8_t untouched[sRawDescription::kExposureRecordSize];
    // The filling makes a write visible: a refused call must leave the caller's buffer as it was.
    std::fill(std::begin(untouched), std::end(untouched), uint8_t(0xEE));
    EXPECT_FALSE(withRecord.GetExposureRecord(untouched));
    EXPECT_EQ(untouched[0], 0xEE);
}

// A file without raw header takes its crop from the capture info: moved to the origin the
// debug keys give (0, 5 by default), doubled above five shots.
TEST_F(RawDescriptionTest, FileWithoutRawHeaderMovesTheMultiShotCrop)
{
    struct sRow {
        int32_t shots;
        double x, y;  // the debug keys; NaN: not set
        CXRect crop;
        CXPoint size;
    };
    // NaN marks a key that is not set, since 0 is a valid origin. It is unequal even to itself, so
    // it has to be asked for with isnan.
    const double unset = std::numeric_limits<double>::quiet_NaN();
    // The capture info's crop (2, 2, 38, 28) is 36 x 26. At the default origin (0, 5) it becomes
    // (0, 5, 36, 31). With six shots that rectangle is doubled to (0, 10, 72, 62), and the 40 x 30
    // raw size to 80 x 60.
    const sRow rows[] = {
        {4, unset, unset, CXRect(0, 5, 36, 31), CXPoint(40, 30)},
        {4, 3, 1, CXRect(3, 1, 36, 27), CXPoint(40, 30)},
        {6, unset, unset, CXRect(0, 10, 72, 62), CXPoint(80, 60)},
    };
    int n = 0;
    for (const sRow& r : rows) {
        SCOPED_TRACE(testing::Message() << r.shots << " shots, keys " << r.x << ", " << r.y);
        auto info = MakeInfo(13, 0, 100, 40, 30);
        info->GetBufferInfo().SetShotCount(r.shots);
        std::string path = folder_ / ("old" + std::to_string(n++) + ".3fr");
        ASSERT_TRUE(WriteOldLayoutFile(path, *info, std::vector<uint16_t>(40 * 30, 0x1010)));
        // The keys are held by pointers so that they can be left out. They live to the end of the
        // row and are still set when the description is built.
        std::unique_ptr<ScopedKey> x, y;
        if (!std::isnan(r.x))
            x = std::make_unique<ScopedKey>("OldMultiRawCropofsX", r.x);
        if (!std::isnan(r.y))
            y = std::make_unique<ScopedKey>("OldMultiRawCropofsY", r.y);
        auto file = Open(path);
        ASSERT_TRUE(file->CheckContents());
        // A file with a raw header would take the other road and still give a description, so the
        // test makes sure that there is none.
        ASSERT_EQ(file->GetRawTiffHeader(), nullptr);
        // No capture info is handed in, so the one stored in the file has to be found through the
        // file object.
        sRawDescription d(file.get(), nullptr);
        EXPECT_FALSE(d.hasTiffHeader);
        EXPECT_EQ(d.componentCount, 3);
        EXPECT_EQ(d.rawCrop, r.crop);
        EXPECT_EQ(d.rawDimensions, r.size);
    }
}

// Returns the code itself as the focal length, so the numbers in a lens name can be traced
// straight back to the bytes of the record.
class CodeLens : public CLensCorrectionService {
public:
    double FocalLengthFromCode(int32_t code) const override { return code; }
};

// The packed exposure record names the lens through the lens code's focal lengths, counted
// from the signed base code of byte 19; without the lens code the file's lens name stays.
TEST_F(RawDescriptionTest, LensNameFromTheExposureRecord)
{
    std::string path = Write("lens.3fr", nullptr);
    auto file = Open(path);
    auto info = MakeInfo(13, 0, 50);
    uint8_t imprint[kCameraImprintSize] = {};
    // Record bytes 13, 16 to 19, 22 and 23 are imprint bytes 14, 18 to 21, 24 and 25.
    imprint[14] = 80;            // focal length code
    imprint[18] = 0x40 | 0x20;   // long prefix, record flag
    imprint[19] = 50;            // shortest focal length code
    imprint[20] = 120;           // longest focal length code
    // -10 is stored as 246. Read as unsigned it would shift every focal length by a wrong amount,
    // so this value tests the sign.
    imprint[21] = uint8_t(-10);  // base code
    imprint[24] = 3;             // lens kind
    imprint[25] = 0;             // a coded lens, not a manual one
    info->SetExposureInfo(CCaptureExposureInfo::kCameraImprint, imprint);

    // No lens code is installed yet, so the name comes from the file's own focal length. The
    // record's flag is read all the same.
    sRawDescription without(file.get(), info.get());
    EXPECT_EQ(without.lensName, "80 mm") << "the file's focal length";
    EXPECT_TRUE(without.exposureRecordFlag);

    SetLensCorrectionService(std::make_shared<CodeLens>());
    sRawDescription with(file.get(), info.get());
    // The base code is subtracted from each code: 50, 120 and 80 less -10 give 60, 130 and 90 mm.
    EXPECT_EQ(with.lensName, GetLensName(false, true, 50 + 10, 120 + 10, 80 + 10, 3));
    EXPECT_FALSE(with.lensName.empty());
    // TearDown() does not cover the lens service, so it is taken out here; otherwise later tests
    // would get their lens names from CodeLens.
    SetLensCorrectionService(nullptr);
}

// The model shown is the back's name with the body's, unless back and body are one camera.
TEST_F(RawDescriptionTest, ModelNameOfBackAndBody)
{
    int32_t namedBody = -1;
    // The first body with a name is looked up, so the test does not depend on one particular
    // catalogue number.
    for (int32_t code = 100; code <= 200 && namedBody < 0; ++code)
        if (!GetCameraBodyName(code).empty())
            namedBody = code;
    ASSERT_GE(namedBody, 0) << "the catalogue names a body";
    struct sRow {
        const char* name;
        int32_t backModel;  // in the file
        int32_t body;       // of the capture info
        std::string expected;
    };
    // The catalogue may have no name for this back and sensor. The last row then expects the
    // body's name instead.
    const std::string integrated = GetBackModelName(18, 13);
    // Back 10 is joined with the body's name or, for the unnamed body 99, with the model text of
    // the file. Back 40 without a body gives the model text alone, and back 18 is a camera in one
    // piece, whose name is not joined with anything.
    const sRow rows[] = {
        {"unknown body: the model text", 10, 99, GetBackModelName(10, 13) + " - " + kTestModel},
        {"known body", 10, namedBody, GetBackModelName(10, 13) + " - " + GetCameraBodyName(namedBody)},
        {"a back above 16 without body is its model text", 40, 99, kTestModel},
        {"an integrated camera keeps its name", 18, namedBody,
         integrated.empty() ? GetCameraBodyName(namedBody) : integrated},
    };
    int n = 0;
    for (const sRow& r : rows) {
        SCOPED_TRACE(r.name);
        // The back model is written into the file's maker note, from where the expected names take
        // it.
        std::string path = Write("model" + std::to_string(n++) + ".3fr", [&](CRawTiffHeader& h) {
            h.SetIntegerTag(kMakerNoteIfd, kBackModelMaker, r.backModel, kTypeLong);
        });
        auto file = Open(path);
        auto info = MakeInfo(13, 0, 50);
        // Fills the capture info again with the row's body. Its back model is 0, so it cannot be
        // the source of the name.
        info->SetFromRawVideoFrame(r.body, 13, 0, 50, 100, 0, 0, kWidth, kHeight, CXRect(2, 2, kWidth - 2, kHeight - 2));
        sRawDescription d(file.get(), info.get());
        EXPECT_EQ(d.cameraBodyType, r.body);
        EXPECT_EQ(d.modelName, r.expected);
    }
}

// ---------------------------------------------------------------------------------------
// The capture-info road

TEST_F(RawDescriptionTest, CaptureInfoRoad)
{
    struct sRow {
        int32_t ccdType;
        int32_t backModel;
        int32_t expectedBackModel;
    };
    // Without a back model the sensor decides: 6 gives back 11 and 4 gives back 8, while 13 has no
    // replacement and stays 0. A back model that is given, such as 40, is kept even with sensor 6.
    for (const sRow& r : {sRow{6, 0, 11}, sRow{4, 0, 8}, sRow{6, 40, 40}, sRow{13, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << "sensor " << r.ccdType << " back " << r.backModel);
        auto info = MakeInfo(r.ccdType, r.backModel, 200, 40, 30);
        info->GetBufferInfo().SetShotCount(4);
        // A component count of 0 means that none is stored, which forces the description to derive
        // it from the four shots.
        info->GetBufferInfo().SetComponentCount(0);
        const double gains[3] = {1.5, 1.0, 2.0};
        info->SetWhiteBalanceGains(gains);
        info->GetBufferInfo().SetBlackStandardDeviation(7);
        // A null file selects the capture-info road: everything checked below comes from the info
        // or from the sensor catalogue.
        sRawDescription d(nullptr, info.get());
        EXPECT_EQ(d.backModel, r.expectedBackModel);
        EXPECT_EQ(d.ccdType, r.ccdType);
        EXPECT_EQ(d.shotCount, 4);
        EXPECT_EQ(d.componentCount, 4) << "taken from the shot count";
        EXPECT_EQ(d.rawDimensions, CXPoint(40, 30));
        EXPECT_EQ(d.rawCrop, CXRect(2, 2, 38, 28));
        EXPECT_EQ(d.iso, 200);
        EXPECT_EQ(d.asShotNeutral[2], 2.0);
        EXPECT_EQ(d.blackStandardDeviation, 7) << "the stored value, without a noise layer";
        // The full RGB size is that of the whole sensor, not of the 40 x 30 buffer.
        EXPECT_EQ(d.fullRgbDimensions, CXPoint(GetSensorWidth(r.ccdType), GetSensorHeight(r.ccdType)));
        EXPECT_EQ(d.shutterRational, uint32_t(1u << 16 | 125));
        EXPECT_TRUE(lgtest::LogContains("Warning! raw Null in sRawDescription ctor for multishot"));
    }

    // The rows above have logged warnings of their own; clearing them ties the next three to the
    // empty description.
    gDebugManager->ClearLogLines();
    // With neither file nor capture info the constructor must still finish, log what it lacks and
    // leave the defaults.
    sRawDescription none(nullptr, nullptr);
    EXPECT_TRUE(lgtest::LogContains("RawDescription() raw file unknown has RawCaptureInfo NULL"));
    EXPECT_TRUE(lgtest::LogContains("Raw and CRawImageBufferInfo NULL in CCameraImage::RawDescription"));
    EXPECT_TRUE(lgtest::LogContains("unable to determine serialNumberString"));
    EXPECT_EQ(none.rawDimensions, CXPoint(0, 0));
    EXPECT_EQ(none.cameraBodyType, 99);
    // -274 is below absolute zero, so it cannot be mistaken for a measured temperature.
    EXPECT_EQ(none.sensorTemperature, -274);
}

TEST_F(RawDescriptionTest, CaptureInfoRoadUnsupportedShotsAndRotation)
{
    auto info = MakeInfo(13, 0, 100, 40, 30);
    // The count of 5 has no component layout. As the stored count is 0 too, the description ends
    // with 0 components and a warning instead of a guess.
    info->GetBufferInfo().SetShotCount(5);
    info->GetBufferInfo().SetComponentCount(0);
    sRawDescription d(nullptr, info.get());
    EXPECT_EQ(d.componentCount, 0);
    EXPECT_TRUE(lgtest::LogContains("Warning! unsupported nb of shots 5"));
    // White-balance gains are multipliers, and a gain of 0 would wipe out its channel. Neutral
    // means 1.
    for (double gain : d.asShotNeutral)
        EXPECT_EQ(gain, 1.0) << "a buffer info without white-balance gains gives none of 0";

    auto noNumber = MakeInfo(13, 0, 100, 40, 30);
    // Every ordered comparison with NaN is false, so a plain test for a gain below 0.1 would let
    // it through.
    noNumber->SetSensitivityGain(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(sRawDescription(nullptr, noNumber.get()).sensitivityGain, 1.0) << "a gain that is no number";

    auto sixteen = MakeInfo(13, 0, 100, 40, 30);
    sixteen->GetBufferInfo().SetShotCount(16);
    // The component count is given this time, so the pixel scale is tested apart from the
    // derivation above.
    sixteen->GetBufferInfo().SetComponentCount(16);
    sRawDescription s(nullptr, sixteen.get());
    EXPECT_EQ(s.pixelScale, 2);
    // Pixel scale 2 doubles both sides of the sensor size.
    EXPECT_EQ(s.fullRgbDimensions, CXPoint(GetSensorWidth(13) * 2, GetSensorHeight(13) * 2));
}

// ---------------------------------------------------------------------------------------
// The description the file object caches

TEST_F(RawDescriptionTest, SetRawDescriptionKeepsAnEqualOne)
{
    std::string path = Write("cache.3fr", nullptr);
    auto file = Open(path);
    auto first = std::make_shared<sRawDescription>(file.get(), nullptr);
    file->SetRawDescription(first);
    // Shared pointers compare by address, so this and the checks below tell which object is held,
    // not whether two descriptions look alike.
    EXPECT_EQ(file->GetRawDescription(), first);

    auto equal = std::make_shared<sRawDescription>(file.get(), nullptr);
    // The lens name does not count in the comparison: the two are still equal, and the cached
    // object, which others may hold already, stays.
    equal->lensName = "another name";
    file->SetRawDescription(equal);
    EXPECT_EQ(file->GetRawDescription(), first) << "an equal description leaves the cached one";
    EXPECT_TRUE(lgtest::LogContains("fRawDescription not NULL in SetRawDescription use="));

    auto different = std::make_shared<sRawDescription>(file.get(), nullptr);
    // The ISO does count, so a change of 1 is enough to replace the cached description.
    different->iso += 1;
    file->SetRawDescription(different);
    EXPECT_EQ(file->GetRawDescription(), different);
    EXPECT_TRUE(lgtest::LogContains("fRawDescription different in SetRawDescription use="));
}

// A raw video frame is described by the frame parameters; a still capture has none, so the
// fields keep their defaults.
TEST_F(RawDescriptionTest, RawVideoFrameKeepsDefaults)
{
    std::string path = Write("frames.3fr", nullptr);
    auto file = Open(path);
    // This constructor asks the file for its raw video parameters. A still capture gives none,
    // which is logged with the path, and neither the size nor the film curve is then taken from
    // the still data.
    sRawDescription d(file.get(), 3, false, true, false);
    EXPECT_EQ(d.rawDimensions, CXPoint(0, 0));
    EXPECT_EQ(d.filmCurve, 4);
    EXPECT_TRUE(lgtest::LogContains("CRawImageFile::GetRawVideoParms() " + path + " holds no raw video"));
}

// ---------------------------------------------------------------------------------------
// Services of the layers above

class CountingNoise : public CRawCorrectionService {
public:
    bool SetHeaderFromStream(CStream&, sCalibrationHeaderInfo&) const override { return false; }
    // Stands in for the noise measurement: it records what it is given and measures nothing.
    int32_t CalculateNoiseLevels(const uint16_t* raw, int32_t stride, const CXRect& outer, const CXRect& inner,
                                 int32_t mode, double levels[4]) const override
    {
        ++calls;
        lastStride = stride;
        lastOuter = outer;
        lastInner = inner;
        EXPECT_NE(raw, nullptr);
        EXPECT_EQ(mode, 1);
        // Only the first level is filled in, which is the one the description takes as the black
        // deviation. The return value of 1 lets it be stored.
        levels[0] = answer;
        return 1;
    }
    // The fraction tells the stored value, 3.25, from the integer 3 that the description keeps.
    double answer = 3.25;
    // The interface's method is const, so the fields that record its calls have to be mutable.
    mutable int calls = 0;
    mutable int32_t lastStride = 0;
    mutable CXRect lastOuter, lastInner;
};

class RawDescriptionRecalc : public RawDescriptionTest {
protected:
    /// An early CMOS capture (sensor 17, host 3.3.1) whose stored deviation of 40 is above
    /// the limit for its exposure, wide enough for the sensor's dark reference area.
    std::string WriteEarlyCmos(const std::string& name, bool compressed = false)
    {
        // The dark area comes from the sensor catalogue, so the capture is laid out for the same
        // area that the file object looks up later.
        CXRect dark;
        GetSensorDarkArea(17, dark);
        const std::string path = folder_ / name;
        // The width and height start at 0 and are filled in by this call, so a test can use them
        // only after it has written its capture.
        EXPECT_TRUE(WriteEarlyCmosCapture(path, dark, width_, height_, compressed));
        return path;
    }
    static double StoredDeviation(CRawImageFile& file)
    {
        double sd = 0;
        // Reads the header the file object holds in memory, which is where a newly measured value
        // shows first.
        CRawImageFileData::GetBlackStandardDeviation(file.GetRawTiffHeader(), &sd);
        return sd;
    }
    static std::string Bytes(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    int width_ = 0;
    int height_ = 0;
};

TEST_F(RawDescriptionRecalc, MeasuredOncePerFileObject)
{
    std::string path = WriteEarlyCmos("early.3fr");
    auto noise = std::make_shared<CountingNoise>();
    SetRawCorrectionService(noise);
    auto file = Open(path);
    // Without this the test would prove nothing: a capture that needs no measurement would leave
    // the counter at 0.
    ASSERT_TRUE(file->BlackStandardDeviationRecalcNeeded());
    CXRect dark, image;
    // The same two rectangles must reach the noise measurement below, the dark one as the outer
    // and the image one as the inner.
    ASSERT_TRUE(file->SensorAreas(dark, image));
    {
        // The key is set for this block only, where the line about the recalculation is expected.
        ScopedKey log("LogBsd", 1);
        sRawDescription d(file.get(), nullptr);
        EXPECT_EQ(noise->calls, 1);
        EXPECT_EQ(noise->lastStride, width_);
        EXPECT_EQ(noise->lastOuter, dark);
        EXPECT_EQ(noise->lastInner, image);
        EXPECT_DOUBLE_EQ(StoredDeviation(*file), 3.25) << "the measured value is stored";
        EXPECT_EQ(d.blackStandardDeviation, 3) << "the integer part, without a noise layer";
        EXPECT_TRUE(lgtest::LogContains("RawDescription() -> Recalculating Black Standard deviation for"));
    }
    // The mark is kept by the file object and not by the description, so a second description of
    // the same object uses the stored value.
    sRawDescription again(file.get(), nullptr);
    EXPECT_EQ(noise->calls, 1) << "measured once for this file object";
    EXPECT_TRUE(file->IsBlackSdRecalculated());
}

TEST_F(RawDescriptionRecalc, FailedReadStoresNothing)
{
    std::string path = WriteEarlyCmos("broken.3fr", true);
    // The lossless JPEG stream of the raw data without its start marker: its read fails.
    uint64_t offset = 0, length = 0;
    // The temporary file object is gone at the end of this statement, before the file is opened
    // for patching.
    ASSERT_TRUE(Open(path)->GetRawDataPosition(offset, length));
    {
        // Opening for both reading and writing keeps the rest of the file; for writing alone it
        // would be emptied. The block closes the stream, so the bytes are on disk before they are
        // read again.
        std::fstream patch(path, std::ios::binary | std::ios::in | std::ios::out);
        patch.seekp(std::streamoff(offset));
        // The length is given because the text consists of zero bytes and would count as empty
        // otherwise.
        patch.write("\0\0\0\0", 4);
    }
    // Taken after the patch, so a difference at the end can only come from the description.
    const std::string before = Bytes(path);

    auto noise = std::make_shared<CountingNoise>();
    SetRawCorrectionService(noise);
    auto file = Open(path);
    // The damage is in the raw data alone: the header is still good, and the failure comes only
    // when the samples are read.
    ASSERT_TRUE(file->CheckContents());
    sRawDescription d(file.get(), nullptr);
    EXPECT_EQ(noise->calls, 0);
    EXPECT_DOUBLE_EQ(StoredDeviation(*file), 40.0) << "no made-up value is stored";
    // A failed attempt is marked like a successful one, so it is not repeated for every further
    // description of this object.
    EXPECT_TRUE(file->IsBlackSdRecalculated());
    EXPECT_TRUE(lgtest::LogContains("Warning res0=0 / rawBufferSize=" + std::to_string(width_ * height_)));
    // Comparing hashes keeps the message of a failed check to two numbers instead of the contents
    // of two files.
    EXPECT_EQ(std::hash<std::string>{}(Bytes(path)), std::hash<std::string>{}(before)) << "the file is unchanged";
}

// The samples asked for are counted in 64 bits against what the file holds: a four-shot
// description of single-shot data is refused before anything is read or stored.
TEST_F(RawDescriptionRecalc, MoreSamplesThanTheFileHoldsAreRefused)
{
    std::string path = WriteEarlyCmos("fourshot.3fr");
    auto noise = std::make_shared<CountingNoise>();
    SetRawCorrectionService(noise);
    auto file = Open(path);
    // Only the header in memory is changed. It now asks for four components while the file still
    // holds the samples of one, so four times the data would be needed.
    ASSERT_TRUE(CRawImageFileData::SetDataFormat(file->GetRawTiffHeader(), kDataFormatFourShot, false));
    ASSERT_EQ(file->GetComponentCount(), 4);
    sRawDescription d(file.get(), nullptr);
    EXPECT_EQ(noise->calls, 0);
    EXPECT_DOUBLE_EQ(StoredDeviation(*file), 40.0);
    EXPECT_TRUE(lgtest::LogContains("raw samples cannot be read from"));
    // This line is logged when a read has come back short. Its absence shows that the count was
    // checked first.
    EXPECT_FALSE(lgtest::LogContains("Warning res0=")) << "refused before the read";
}

// The sensor areas must lie within the raw data: an image area one column too wide fails,
// with both rectangles in the log, and nothing is measured.
TEST_F(RawDescriptionRecalc, SensorAreasBeyondTheRawDataFail)
{
    std::string path = WriteEarlyCmos("wide.3fr");
    auto noise = std::make_shared<CountingNoise>();
    SetRawCorrectionService(noise);
    auto file = Open(path);
    // The crop is changed in memory: its right edge is one column past the raw width, the smallest
    // step out of bounds.
    ASSERT_TRUE(CRawImageFileData::SetRawCrop(file->GetRawTiffHeader(), CXRect(0, 0, width_ + 1, height_)));
    CXRect dark, image;
    EXPECT_FALSE(file->SensorAreas(dark, image));
    // The rectangle is filled in even when the call fails, so a caller has to go by the return
    // value and not by the contents.
    EXPECT_EQ(image.right, width_ + 1);
    EXPECT_TRUE(lgtest::LogContains("CRawImageFile::SensorAreas() [" + std::to_string(dark.left)));
    sRawDescription d(file.get(), nullptr);
    EXPECT_EQ(noise->calls, 0);
    EXPECT_TRUE(file->IsBlackSdRecalculated()) << "marked also when the areas are not known";
}

// A deviation that is no number has no place in the capture info's 16-bit field.
TEST_F(RawDescriptionRecalc, DeviationThatIsNoNumberIsNotStored)
{
    std::string path = WriteEarlyCmos("nan.3fr");
    auto file = Open(path);
    ASSERT_NE(file->GetRawCaptureInfo(), nullptr);
    // The deviation is kept in two places, as a double in the header and as an integer in the
    // capture info. Both must stay as they were after a refusal.
    const uint16_t before = file->GetRawCaptureInfo()->GetBufferInfo().GetBlackStandardDeviation();
    // Converting NaN or infinity to a 16-bit integer is undefined in C++, so such values must be
    // turned away before the conversion.
    for (double v : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        EXPECT_FALSE(file->SetBlackStandardDeviation(v)) << v;
        EXPECT_DOUBLE_EQ(StoredDeviation(*file), 40.0);
        EXPECT_EQ(file->GetRawCaptureInfo()->GetBufferInfo().GetBlackStandardDeviation(), before);
    }
}

// Files off cards may be cut anywhere: a description of every cut file is built from what is
// left, with its log lines, and never reads past what the file holds.
TEST_F(RawDescriptionTest, CutFilesStillDescribe)
{
    std::string path = folder_ / "whole.3fr";
    ASSERT_TRUE(WriteSmallFile(path, true));
    const uint64_t size = std::filesystem::file_size(path);
    int n = 0;
    // Eight bytes are just the TIFF header, whose directory offset then points past the end. The
    // other lengths cut the file early, at a quarter, at half and 16 bytes before its end.
    for (uint64_t keep : {uint64_t(8), uint64_t(64), size / 4, size / 2, size - 16}) {
        SCOPED_TRACE(keep);
        std::string cut = folder_ / ("cut" + std::to_string(n++) + ".3fr");
        // The cut is made on a copy, so every length starts from the whole file.
        std::filesystem::copy_file(path, cut);
        std::filesystem::resize_file(cut, keep);
        auto file = Open(cut);
        auto d = std::make_shared<sRawDescription>(file.get(), nullptr);
        EXPECT_GE(d->componentCount, 0);
        // A short file may still pass the check when enough of it is left, so the size is only
        // tested where the check fails.
        if (!file->CheckContents()) {
            EXPECT_EQ(d->rawDimensions, CXPoint(0, 0)) << "nothing is made up";
        }
    }
}

// A custom-white layer that makes its data normally and fails when asked to free it.
class ThrowingFactory : public CCwSmlDataService {
public:
    void UpdateCwSmlData(std::unique_ptr<sCwSmlData>& data, CRawImageFile& file) override
    {
        ++updates;
        // Data that is there already is kept, so only the first update of a description creates
        // it.
        if (data == nullptr) {
            data = std::make_unique<sCwSmlData>();
            data->fFileName = file.GetFileName();
        }
    }
    void Clear(std::unique_ptr<sCwSmlData>& data) override
    {
        // The data is released before the exception is thrown, so nothing is left over whichever
        // way the caller deals with it.
        data.reset();
        throw std::runtime_error("clear failed");
    }
    int updates = 0;
};

// A noise layer that answers with a fixed value and keeps what it was asked with.
class FixedNoise : public CBlackSdService {
public:
    double GetBlackSd(double exposureMs, double integrationMs, double, double, const double* deviations, int32_t count,
                      int32_t sensorType, int32_t shotCount, int32_t) const override
    {
        // The values are copied because the pointer belongs to the caller, while the test looks at
        // them after the call.
        given.assign(deviations, deviations + count);
        givenExposure = exposureMs;
        givenIntegration = integrationMs;
        givenSensor = sensorType;
        givenShots = shotCount;
        // Cutting off the fraction gives 12 where rounding would give 13, so the value shows which
        // of the two is done.
        return 12.75;
    }
    mutable std::vector<double> given;
    mutable double givenExposure = 0, givenIntegration = 0;
    mutable int32_t givenSensor = 0, givenShots = 0;
};

TEST_F(RawDescriptionTest, CustomWhiteAndNoiseLayers)
{
    std::string path = Write("layers.3fr", nullptr);
    auto file = Open(path);
    auto factory = std::make_shared<ThrowingFactory>();
    auto noise = std::make_shared<FixedNoise>();
    // Both services must be in place before the description is built, as its constructor is what
    // calls them.
    SetCwSmlDataService(factory);
    SetBlackSdService(noise);
    {
        // The description ends with this block. Its destructor has the custom-white data cleared,
        // and an exception leaving a destructor would end the program, so it has to be caught and
        // logged there.
        sRawDescription d(file.get(), nullptr);
        EXPECT_EQ(factory->updates, 1);
        ASSERT_NE(d.pCwSmlData, nullptr);
        EXPECT_EQ(d.pCwSmlData->fFileName, "layers.3fr");
        EXPECT_EQ(d.blackStandardDeviation, 12) << "the noise layer's value, as an integer";
        EXPECT_EQ(noise->givenSensor, 13);
        // The sensor, shot count and exposure time must reach the noise layer as the description
        // itself holds them.
        EXPECT_EQ(noise->givenShots, d.shotCount);
        EXPECT_DOUBLE_EQ(noise->givenExposure, d.exposureTimeMs);
        EXPECT_FALSE(noise->given.empty());
    }
    EXPECT_TRUE(lgtest::LogContains("freeing the custom-white data failed: clear failed"))
        << "the destructor catches what the factory throws";
}

}  // namespace
