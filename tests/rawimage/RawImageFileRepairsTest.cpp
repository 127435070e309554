// The repairs and hand-offs of the raw data to the layers above: the column repair of the
// early host's captures (the file's calibration block, the caller's, and blocks whose defect
// list does not fit), raw video frames, the seamless data of the custom white and the lens
// correction, each through a registered stand-in of its layer.

#include "RawImageFileFixture.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/StreamFactory.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/RawCaptureInfo.h"
#include "platform/paths/Paths.h"
#include "support/Files.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

using namespace RawImageTest;

namespace {

// The size leaves a band of rows 12 to kH - 13 = 27 in which columns are repaired. Columns 25 to
// 27 lie well inside the width of 50, and column 10 lies too near the edge.
constexpr int kW = 50, kH = 40;
// Stands in the calibration block and in the upper half of the capture's unique ID. The two must
// agree for the block to be used.
constexpr uint32_t kSerial = 0x00C0FFEE;
// The mark for a column repaired from its neighbours. A repair by offset writes this value + 1, so
// a sample shows which of the two methods touched it.
constexpr uint16_t kRepairedValue = 0xAAAA;

// Stores the low byte first and drops anything above 16 bits. The caller must have made room for
// both bytes.
void PutLE16(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
// The low half goes first, so kSerial becomes the bytes EE FF C0 00.
void PutLE32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    PutLE16(b, at, v & 0xFFFF);
    PutLE16(b, at + 2, v >> 16);
}

/// A calibration block of the stand-in's layout: "GAIN", length, serial at 8, defect list
/// offset at 12, the list at 16.
std::vector<uint8_t> CalibrationBlock(uint32_t serial, const std::vector<sColumnDefect>& defects, uint16_t count)
{
    std::vector<uint8_t> b(16 + 2 + 8 * defects.size());
    std::memcpy(b.data(), "GAIN", 4);
    PutLE32(b, 4, uint32_t(b.size()));
    PutLE32(b, 8, serial);
    PutLE32(b, 12, 16);
    PutLE16(b, 16, count);
    for (size_t i = 0; i < defects.size(); ++i) {
        // An entry takes 8 bytes, the column at 0 and the type at 2; the other four stay zero.
        PutLE16(b, 18 + 8 * i, defects[i].column);
        PutLE16(b, 20 + 8 * i, defects[i].type);
    }
    return b;
}

/// The raw correction's stand-in: reads the block's serial and list offset, repairs a
/// column by writing a mark into it.
struct sCorrection : CRawCorrectionService {
    // The stream has no names for its fields, so they must be taken in the order CalibrationBlock
    // writes them, and the length is read just to step over it. The header is filled in even when
    // the magic does not match; the result tells whether it counts.
    bool SetHeaderFromStream(CStream& stream, sCalibrationHeaderInfo& header) const override
    {
        char magic[4];
        stream.ReadBytes(magic, 4);
        stream.ReadULong();
        header.serialNumber = stream.ReadULong();
        header.defectListOffset = stream.ReadULong();
        return std::memcmp(magic, "GAIN", 4) == 0;
    }
    // Changes the one sample of the defect's column in the given row, so a column is repaired over
    // many calls and the rows left out keep their values.
    bool CorrectColumnOffset(uint16_t* raw, int32_t width, int32_t, int32_t row, const sColumnDefect& d) const override
    {
        raw[size_t(row) * size_t(width) + d.column] = kRepairedValue + 1;
        return true;
    }
    bool CorrectColumns(uint16_t* raw, int32_t width, int32_t, int32_t row, const sColumnDefect& d) const override
    {
        raw[size_t(row) * size_t(width) + d.column] = kRepairedValue;
        return true;
    }
};

class RawImageFileRepairs : public ::testing::Test {
protected:
    void SetUp() override { InitStreamFactory(); }
    void TearDown() override
    {
        SetRawCorrectionService(nullptr);
        SetStitchService(nullptr);
        SetCustomWhiteService(nullptr);
        SetLensCorrectionService(nullptr);
        SetRawDescriptionService(nullptr);
    }

    /// An early-host capture marked as column-repaired, with the calibration block in the
    /// file unless it is empty.
    std::string Write(const char* name, const char* revision, const std::vector<uint8_t>& block,
                      int32_t sensor = 13)
    {
        CaptureTest::sCapture c;
        c.width = kW;
        c.height = kH;
        auto h = CaptureTest::MakeCapture(c, CaptureTest::BayerImage(kW, kH, 4));
        h->SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, sensor, kTypeLong);
        // Marked column-repaired; the corrections of the read itself count as done.
        CRawImageFileData::SetRawCorrection(h.get(), 0x08000000 | 0x2000 | 0x4000 | 0x8100);
        h->SetIntegerTag(kMakerNoteIfd, kCaptureSourceMaker, 2, kTypeLong);
        h->SetStringTag(kMakerNoteIfd, kHostRevisionMaker, revision);
        // The serial is widened before the shift, since shifting a 32-bit value by 32 is
        // undefined. The ID becomes 0x00C0FFEE00001234, with the serial in its upper half.
        CRawImageFileData::SetImageUniqueID(h.get(), uint64_t(kSerial) << 32 | 0x1234);
        if (!block.empty())
            h->SetTagBytes(kMakerNoteIfd, kCorrectionDataMaker, block.data(), uint32_t(block.size()), true,
                           kTypeUndefined);
        std::string path = folder_ / name;
        EXPECT_TRUE(WriteHeaderFile(*h, path, true));
        return path;
    }
    static std::unique_ptr<CRawImageFile> Open(const std::string& path)
    {
        return std::make_unique<CRawImageFile>(CFileSpec(path.c_str(), CFileSpec::kReadOnly), false);
    }

    lgtest::TempFolder folder_;
};

TEST_F(RawImageFileRepairs, LegacyColumnRepair)
{
    // Four kinds in one list: type 1 goes to CorrectColumns, type 9 to CorrectColumnOffset, and
    // the other two must leave their columns as they are. Column 26 lies between two repaired
    // ones, so a repair that spills over is noticed.
    const std::vector<sColumnDefect> defects = {
        {25, 1, {0, 0}},   // repaired from its neighbours
        {27, 9, {0, 0}},   // repaired by its offset
        {26, 4, {0, 0}},   // type 4: left alone
        {10, 1, {0, 0}},   // too near the edge
    };
    const std::vector<uint8_t> good = CalibrationBlock(kSerial, defects, 4);
    std::vector<uint8_t> overlong = good;
    // A list of 150 would need 18 + 8 * 150 = 1218 bytes where the block has 50. The whole list is
    // then dropped, including the four entries that are there.
    PutLE16(overlong, 16, 150);  // 150 defects claimed in a block that holds 4
    const std::vector<uint8_t> otherSerial = CalibrationBlock(kSerial + 1, defects, 4);
    struct sCase {
        const char* name;
        const char* revision;
        const std::vector<uint8_t>* inFile;
        const std::vector<uint8_t>* fromCaller;
        bool service;
        bool repairs;
        // The flag does not say that columns were repaired. It is set when the caller's block was
        // taken over into the header, so a repair from the file's own block leaves it false.
        bool flag;
    } cases[] = {
        {"the file's block", "1.2", &good, nullptr, true, true, false},
        {"the caller's block, stored", "1.20", nullptr, &good, true, true, true},
        {"later host", "1.2.1", &good, nullptr, true, false, false},
        {"list past the block", "1.2", &overlong, nullptr, true, false, false},
        {"another back's block", "1.2", &otherSerial, nullptr, true, false, false},
        {"no raw correction registered", "1.2", &good, nullptr, false, false, false},
    };
    // The same call as in Write, so these are the samples of the capture before any repair, the
    // base for every comparison below.
    const std::vector<uint16_t> raw = CaptureTest::BayerImage(kW, kH, 4);
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetRawCorrectionService(c.service ? std::make_shared<sCorrection>() : nullptr);
        auto file = Open(Write("legacy.3fr", c.revision, c.inFile != nullptr ? *c.inFile : std::vector<uint8_t>()));
        std::vector<uint16_t> samples(raw.size());
        // Goes in as the room in the buffer, 50 * 40 = 2000 samples.
        uint64_t count = samples.size();
        bool repaired = false;
        std::span<const uint8_t> block;
        // Without a block from the caller the span stays empty, and the read has just the file's
        // block to go by.
        if (c.fromCaller != nullptr)
            block = std::span<const uint8_t>(*c.fromCaller);
        ASSERT_EQ(file->ReadRawData(samples.data(), count, false, true, nullptr, block, &repaired), raw.size());
        EXPECT_EQ(repaired, c.flag);
        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kW; ++x) {
                const size_t i = size_t(y) * kW + x;
                uint16_t expected = raw[i];
                // Rows 0 to 11 and 28 to 39 keep their raw values even in a repaired column. All
                // other columns are compared too, so a write outside 25 and 27 fails the test.
                if (c.repairs && y >= 12 && y <= kH - 13 && (x == 25 || x == 27))
                    expected = x == 25 ? kRepairedValue : kRepairedValue + 1;
                ASSERT_EQ(samples[i], expected) << x << "," << y;
            }
        }
        if (c.flag) {
            const uint8_t* stored = nullptr;
            uint32_t bytes = 0;
            // The file was opened read-only, so the block is looked for in the header in memory.
            // It must be there byte for byte, not just as the defects taken from it.
            ASSERT_TRUE(CRawImageFileData::GetCorrectionData(file->GetRawTiffHeader(), &stored, &bytes));
            EXPECT_EQ(std::vector<uint8_t>(stored, stored + bytes), good);
        }
    }
}

TEST_F(RawImageFileRepairs, CalibrationTextSwitchesTheColumnInterpolationOffForTheRead)
{
    const std::vector<uint8_t> block = CalibrationBlock(kSerial, {{25, 1, {0, 0}}, {27, 9, {0, 0}}}, 2);
    // The read looks for this text in the application's real support folder, not in the test's own
    // folder. It must be there before the read and gone afterwards, or other reads on the machine
    // would be switched as well.
    const std::string text = Paths::ApplicationSupportFolder() + "/Calibration.txt";
    ASSERT_TRUE(Paths::MakeFolders(Paths::ApplicationSupportFolder()));
    lgtest::WriteFile(text, "NOCOLUMNCORRECTION\n");
    SetRawCorrectionService(std::make_shared<sCorrection>());
    auto file = Open(Write("switched.3fr", "1.2", block));
    const std::vector<uint16_t> raw = CaptureTest::BayerImage(kW, kH, 4);
    std::vector<uint16_t> samples(raw.size());
    uint64_t count = samples.size();
    ASSERT_EQ(file->ReadRawData(samples.data(), count, false, true, nullptr, {}, nullptr), raw.size());
    std::remove(text.c_str());
    for (int y = 12; y <= kH - 13; ++y) {
        // The text turns off the repair from neighbours alone. Column 25 keeps its raw values
        // while column 27 is still repaired by its offset, so the two kinds are switched apart.
        EXPECT_EQ(samples[size_t(y) * kW + 25], raw[size_t(y) * kW + 25]) << "interpolated column, row " << y;
        EXPECT_EQ(samples[size_t(y) * kW + 27], kRepairedValue + 1) << "offset column, row " << y;
    }
}

// A stand-in frame description: the test's own record behind the opaque pointer.
struct sFrame {
    sRawFrameValues values;
    std::vector<uint16_t> samples;
};

struct sDescriptions : CRawDescriptionService {
    std::shared_ptr<sRawDescription> NewRawDescription(CRawImageFile&, int32_t) const override
    {
        return std::shared_ptr<sRawDescription>(frame, reinterpret_cast<sRawDescription*>(frame.get()));
    }
    sRawFrameValues GetFrameValues(const sRawDescription&) const override { return frame->values; }
    std::unique_ptr<CRawCaptureInfo> NewCaptureInfo(const sRawDescription&) const override { return nullptr; }
    bool ReadFrameSamples(const sRawDescription&, std::vector<uint16_t>& samples) const override
    {
        samples = frame->samples;
        return true;
    }
    // The test keeps hold of the same frame and fills or shortens it between reads, after the
    // service has been registered.
    std::shared_ptr<sFrame> frame = std::make_shared<sFrame>();
};

TEST_F(RawImageFileRepairs, RawVideoFrames)
{
    auto descriptions = std::make_shared<sDescriptions>();
    sRawFrameValues& v = descriptions->frame->values;
    // Width, height and components give 8 * 4 * 1 = 32 samples, the size the reads below are
    // measured against.
    v.frameWidth = 8;
    v.frameHeight = 4;
    v.frameComponents = 1;
    v.blackLevel = 256;
    v.blackStandardDeviation = 3.5;
    v.crop[0] = 1, v.crop[1] = 2, v.crop[2] = 7, v.crop[3] = 4;
    v.cropValid = true;
    for (uint16_t i = 0; i < 32; ++i)
        descriptions->frame->samples.push_back(uint16_t(1000 + i));
    SetRawDescriptionService(descriptions);
    // No clip.3fv is written: size, samples, black level and crop come from the registered
    // service, which has to be in place first.
    CRawImageFile video(CFileSpec((folder_ / "clip.3fv").c_str(), CFileSpec::kReadOnly), false);
    uint64_t count = 0;
    // Without a buffer nothing is copied; the call tells how many samples there are, as its result
    // and in count.
    EXPECT_EQ(video.ReadRawData(nullptr, count, false, true, nullptr), 32u);
    EXPECT_EQ(count, 32u);
    // The filler 7 is not among the frame's values of 1000 to 1031, so samples[10] shows that the
    // copy stopped after ten.
    std::vector<uint16_t> samples(40, 7);
    count = 10;
    EXPECT_EQ(video.ReadRawData(samples.data(), count, false, true, nullptr), 10u);
    EXPECT_TRUE(lgtest::LogContains("ReadRawData buffer too small 32 > 10"));
    EXPECT_EQ(samples[9], 1009);
    EXPECT_EQ(samples[10], 7);
    // With a buffer, a count of 0 means that no limit is given, not that there is no room. All 32
    // samples are written, so the caller must have room for them.
    count = 0;
    EXPECT_EQ(video.ReadRawData(samples.data(), count, false, true, nullptr), 32u);
    EXPECT_EQ(std::vector<uint16_t>(samples.begin(), samples.begin() + 32), descriptions->frame->samples);
    EXPECT_EQ(video.GetBlackLevel(), 256);
    double sd = 0;
    EXPECT_TRUE(video.GetBlackStandardDeviation(sd));
    EXPECT_EQ(sd, 3.5);
    std::vector<double> sds;
    EXPECT_TRUE(video.GetBlackStandardDeviations(sds));
    EXPECT_EQ(sds, std::vector<double>{3.5});
    CXRect crop;
    ASSERT_TRUE(video.GetRawCrop(crop));
    EXPECT_EQ(crop, CXRect(1, 2, 7, 4));

    // A frame that holds fewer samples than its size says gives only what it holds.
    descriptions->frame->samples.resize(20);
    CRawImageFile shorter(CFileSpec((folder_ / "short.3fv").c_str(), CFileSpec::kReadOnly), false);
    count = 0;
    EXPECT_EQ(shorter.ReadRawData(samples.data(), count, false, true, nullptr), 20u);
}

struct sSeams : CStitchService {
    // Leaves a mark in the first sample and notes whose data it got. The mark can then be followed
    // into the crop and into the custom white.
    bool Run(CStitchInterface& stitch, uint16_t* raw, int32_t width, int32_t height, int32_t,
             const sStitchSensorValues&, bool, bool*) override
    {
        owner = stitch.GetOwner();
        raw[0] = 4242;
        size = CXPoint(width, height);
        return true;
    }
    CRawImageFile* owner = nullptr;
    CXPoint size;
};

struct sWhite : CCustomWhiteService {
    bool SeamLessCollectData(int32_t sensorCode, CRawImageFile&, const uint16_t* raw, int32_t width, int32_t height,
                             int32_t flag) override
    {
        ++calls;
        sensor = sensorCode;
        // The sample is taken during the call, so it shows whether the seam correction had already
        // run by then.
        first = raw[0];
        size = CXPoint(width, height);
        lastFlag = flag;
        return true;
    }
    int calls = 0;
    int32_t sensor = 0;
    uint16_t first = 0;
    CXPoint size;
    int32_t lastFlag = 0;
};

TEST_F(RawImageFileRepairs, SeamAndCustomWhiteGetTheRawData)
{
    auto seams = std::make_shared<sSeams>();
    auto white = std::make_shared<sWhite>();
    SetStitchService(seams);
    SetCustomWhiteService(white);
    // ReadCrop with the stitch flag: the seam correction runs over the new block, and the
    // custom white receives the corrected block.
    auto file = Open(Write("seam.3fr", "5.0", {}, 12));
    std::vector<uint16_t> out(4);
    bool stitch = true;
    ASSERT_TRUE(file->ReadCrop(out.data(), out.size(), 2, CXRect(0, 0, 2, 2), &stitch));
    EXPECT_TRUE(stitch);
    EXPECT_EQ(seams->owner, file.get());
    // The crop is just 2 x 2, but the seam correction is given the whole frame, and the crop is
    // cut from the corrected data.
    EXPECT_EQ(seams->size, CXPoint(kW, kH));
    EXPECT_EQ(out[0], 4242);
    EXPECT_EQ(white->calls, 1);
    EXPECT_EQ(white->first, 4242);
    // A read passes -1, while a direct call passes on the caller's own number, 3 further down.
    // That tells the two ways to the custom white apart.
    EXPECT_EQ(white->lastFlag, -1);

    // SeamLessCollectData needs a capture info and sensor 12 or 14.
    CSourceInfo info;
    info.SetSourceType(CSourceInfo::kCameraRaw);
    info.GetRawCaptureInfo()->GetBufferInfo().SetGeometry(kW, kH, 0, kW, 0, kH);
    file->SetSourceInfo(info);
    ASSERT_NE(file->GetRawCaptureInfo(), nullptr);
    EXPECT_TRUE(file->SeamLessCollectData(3));
    EXPECT_EQ(white->calls, 2);
    EXPECT_EQ(white->sensor, 12);
    EXPECT_EQ(white->size, CXPoint(kW, kH));
    EXPECT_EQ(white->lastFlag, 3);

    auto other = Open(Write("sensor16.3fr", "5.0", {}, 16));
    // The same capture info is set here as well, so the sensor is the one thing that can lead to
    // the refusal.
    other->SetSourceInfo(info);
    EXPECT_FALSE(other->SeamLessCollectData(3));
    EXPECT_EQ(white->calls, 2) << "sensor 16 returns at once";

    SetCustomWhiteService(nullptr);
    // Cleared first, so the message found below belongs to the call without a service.
    gDebugManager->ClearLogLines();
    EXPECT_FALSE(file->SeamLessCollectData(3));
    EXPECT_TRUE(lgtest::LogContains("no custom white is registered"));
}

TEST_F(RawImageFileRepairs, LensCorrectionGetsTheCapture)
{
    struct sLens : CLensCorrectionService {
        double FocalLengthFromCode(int32_t) const override { return 0; }
        bool CorrectBufferForLens(uint16_t* rgb, int32_t width, int32_t height, const sLensCorrectionRequest& r,
                                  const std::vector<sDngOpcode>& maps) const override
        {
            rgb[0] = uint16_t(width + height);
            request = r;
            mapCount = maps.size();
            return true;
        }
        // The method is const in the service's interface, so what it records has to be mutable.
        // The count starts at 99, so the 0 checked at the end proves that it was set by a call.
        mutable sLensCorrectionRequest request;
        mutable size_t mapCount = 99;
    };
    auto lens = std::make_shared<sLens>();
    auto file = Open(Write("lens.3fr", "5.0", {}, 12));
    CRawImageFile::sLensSettings settings;
    settings.lensIndex = 7;
    settings.focalLength = 80;
    settings.amounts[1] = 0.5;
    // Three values for each of 4 * 3 pixels, 36 in all.
    std::vector<uint16_t> rgb(3 * 4 * 3);
    // The three calls go through the conditions in turn: no capture info, then capture info but no
    // service, then both. The refusals must come back as false and not reach for what is not
    // there.
    EXPECT_FALSE(file->CorrectBufferForLens(rgb.data(), settings, 4, 3, 0, 1)) << "no capture info";
    CSourceInfo info;
    info.SetSourceType(CSourceInfo::kCameraRaw);
    file->SetSourceInfo(info);
    gDebugManager->ClearLogLines();
    EXPECT_FALSE(file->CorrectBufferForLens(rgb.data(), settings, 4, 3, 0, 1));
    EXPECT_TRUE(lgtest::LogContains("no lens correction is registered"));
    SetLensCorrectionService(lens);
    ASSERT_TRUE(file->CorrectBufferForLens(rgb.data(), settings, 4, 3, 1, 0.5));
    EXPECT_EQ(rgb[0], 7);
    EXPECT_EQ(lens->request.lensIndex, 7);
    EXPECT_EQ(lens->request.focalLength, 80);
    EXPECT_EQ(lens->request.amounts[1], 0.5);
    // The settings leave the colour temperature alone, so 5000 is what the request holds when the
    // caller gives none. The sensor type checked next comes from the capture's own tag.
    EXPECT_EQ(lens->request.colorTemperature, 5000);
    EXPECT_EQ(lens->request.sensorType, 12);
    EXPECT_EQ(lens->request.scale, 0.5);
    EXPECT_EQ(lens->mapCount, 0u);
}

}  // namespace
