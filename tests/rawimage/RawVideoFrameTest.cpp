// The raw file object over raw video recordings of the test writer: the frame description
// from the meta parameters, the frame buffer and preview it leaves, rectangles of frames, and
// the cached description. The horizon over captures of the capture writer.

#include "RawImageFileFixture.h"
#include "camera/device/RawImageInterpreter.h"
#include "camera/device/RawVideoCodec.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/StreamFactory.h"
#include "core/rawfile/MakerNoteTags.h"
#include "core/rawfile/RawVideoFile.h"
#include "core/rawimage/RawImageFile.h"
#include "core/rawimage/RawImageFileServices.h"
#include "core/records/RawCaptureInfo.h"
#include "core/records/RawDescription.h"
#include "rawfile/RawVideoRecording.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace RawImageTest;

namespace {

using Header = CRawTiffHeader;

/// Records what the raw file asks of the video layer and answers with fixed values.
class CFakeVideoFrames : public CVideoFrameService {
public:
    // Only the first preview value is written. The 77 lets a test see that the buffer filled here
    // is the one the file object later returns.
    bool AddPreview(const uint16_t*, uint16_t* preview, const CXPoint&, const CXPoint& previewSize,
                    const CXRect& crop) const override
    {
        ++previews;
        lastPreviewSize = previewSize;
        lastCrop = crop;
        preview[0] = 77;
        return true;
    }
    // The areas are copied, so a test can inspect them after the call has ended. Two or more areas
    // give 12.0, which the sensor 17 case expects to find as 4 in the description; fewer give -1,
    // meaning no measurement.
    double GetMaskedAreaBlackSd(const uint16_t*, const CXRect* areas, int32_t count, const CXRect&,
                                int32_t frameWidth) const override
    {
        lastAreas.assign(areas, areas + count);
        lastFrameWidth = frameWidth;
        return count >= 2 ? 12.0 : -1;
    }
    // The service's methods are const, so the recording fields must be mutable.
    mutable int previews = 0;
    mutable CXPoint lastPreviewSize;
    mutable CXRect lastCrop;
    mutable std::vector<CXRect> lastAreas;
    mutable int32_t lastFrameWidth = 0;
};

// Each test runs with the interpreter and codec registered and with a fresh fake as the video
// frame service. The fixture keeps a shared pointer to that fake, so the test reads what the raw
// file object asked of it while the service uses the same object.
class RawVideoFrameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitStreamFactory();
        CameraDevice::RegisterRawImageInterpreter();
        CameraDevice::RegisterRawVideoCodec();
        // Tests search the log for expected text, so lines left by an earlier test must not be
        // there to match.
        gDebugManager->ClearLogLines();
        frames_ = std::make_shared<CFakeVideoFrames>();
        SetVideoFrameService(frames_);
    }
    // The service is set through a free function and outlasts the fixture, so it is taken out
    // again before the next test.
    void TearDown() override { SetVideoFrameService(nullptr); }

    /// A recording whose header block also holds the tags given, opened as a raw file.
    std::unique_ptr<CRawImageFile> Open(std::function<void(Header&)> tags, int frames = 3,
                                        const std::string& name = "clip.3fv", bool inFrameBlock = false)
    {
        RawVideoTest::sRecording r;
        r.frames = frames;
        r.blockNumbers = {0};
        if (tags)
            r.tags = [tags, inFrameBlock](Header& h, int frame) {
                // A negative frame number stands for the header block. With inFrameBlock false the
                // tags go in when frame is -1 (true != false); with it true they go in when frame
                // is 0 (false != true), and the header block is left without them.
                if ((frame < 0) != inFrameBlock)
                    tags(h);
            };
        const std::string path = folder_ / name;
        RawVideoTest::WriteBytes(path, RawVideoTest::Recording(r));
        auto file = std::make_unique<CRawImageFile>(CFileSpec(path.c_str(), CFileSpec::kReadOnly), false);
        // This has to be an EXPECT: the ASSERT macros return without a value and would not compile
        // in a function that returns a pointer.
        EXPECT_EQ(file->GetKind(), CRawImageFile::kKindRawVideo);
        return file;
    }

    lgtest::TempFolder folder_;
    std::shared_ptr<CFakeVideoFrames> frames_;
};

/// A correction data header of size bytes with a gain shift and the value at offset 188.
std::vector<uint8_t> CorrectionHeader(size_t size, uint16_t shift, uint16_t value)
{
    // Under 190 bytes the block stays zero, because the last value written takes bytes 188 and
    // 189. A block of 511 bytes is still filled in completely.
    std::vector<uint8_t> b(size, 0);
    if (size >= 190) {
        // Values are stored low byte first. Gains are fixed-point numbers with shift fraction
        // bits: at shift 14, 1.0 is 16384, 1.5 is 24576 and 2.0 is 32768. The shift must lie
        // between 1 and 14, since the 1.5 gain uses shift - 1 and 2.0 at shift 15 would no longer
        // fit in 16 bits.
        b[80] = uint8_t(shift);
        b[81] = uint8_t(shift >> 8);
        // The decode gains 1, 1.5 and 2 that the frame decoder takes from the same block.
        const uint32_t gains[3] = {1u << shift, 3u << (shift - 1), 2u << shift};
        // The three gains take bytes 82 to 87, directly after the shift.
        for (int i = 0; i < 3; ++i) {
            b[82 + 2 * i] = uint8_t(gains[i]);
            b[83 + 2 * i] = uint8_t(gains[i] >> 8);
        }
        b[188] = uint8_t(value);
        b[189] = uint8_t(value >> 8);
    }
    return b;
}

// One row of the table: tags writes into the recording, check looks at the resulting description
// and file, and logged is text that must appear in the log. A null logged skips the log check, and
// a null tags leaves the recording as the writer makes it.
struct sParmsCase {
    const char* name;
    std::function<void(Header&)> tags;
    std::function<void(const sRawDescription&, CRawImageFile&)> check;
    const char* logged = nullptr;
    /// Given in the block of frame 0, not in the header block.
    bool inFrameBlock = false;
};

TEST_F(RawVideoFrameTest, FrameParametersFillTheDescription)
{
    using namespace TiffTags;
    // Packed rationals hold the numerator in the high 16 bits and the denominator in the low 16.
    // An aperture is given over 256 and cut, not rounded: 2.8 * 256 = 716.8 becomes 716, while 4
    // becomes 1024. The white level case demands a gain of exactly 4, which is 65536 / 16384;
    // dividing 65535 by 16383 gives about 4.0002 and would fail. Some checks capture this to reach
    // the fake service, so the table has to be built inside the test body.
    const sParmsCase cases[] = {
        {"f-number 2.8", [](Header& h) { h.SetDoubleTag(kExifIfd, 33437, 2.8); },
         [](const sRawDescription& d, CRawImageFile&) { EXPECT_EQ(d.apertureRational, 716u << 16 | 256); }},
        {"f-number 4", [](Header& h) { h.SetDoubleTag(kExifIfd, 33437, 4.0); },
         [](const sRawDescription& d, CRawImageFile&) { EXPECT_EQ(d.apertureRational, 1024u << 16 | 256); }},
        {"focal length 80 without a lens name", [](Header& h) { h.SetDoubleTag(kExifIfd, 37386, 80.0); },
         [](const sRawDescription& d, CRawImageFile& f) {
             EXPECT_EQ(d.focalLength, 80);
             EXPECT_EQ(d.lensName, "80 mm");
             ASSERT_NE(f.GetVideoCaptureInfo(), nullptr);
             // The capture info holds the same length as a rational over 20: 1600 / 20 = 80.
             EXPECT_EQ(uint32_t(f.GetVideoCaptureInfo()->GetFocalLengthRational()), 1600u << 16 | 20);
         }},
        {"white level 16383", [](Header& h) { h.SetIntegerTag(kRawIfd, 50717, 16383, kTypeLong); },
         [](const sRawDescription& d, CRawImageFile&) { EXPECT_DOUBLE_EQ(d.isoGain, 4); }},
        {"correction header of 511 bytes",
         [](Header& h) {
             // The gain inside is the valid one of the next case, and the block is one byte
             // shorter. The size alone must therefore cause the fall back to a gain of 1.
             auto b = CorrectionHeader(511, 14, 32768);
             h.SetTagBytes(kMakerNoteIfd, 25, b.data(), uint32_t(b.size()), true, kTypeUndefined);
         },
         [](const sRawDescription& d, CRawImageFile&) { EXPECT_EQ(d.sensitivityGain, 1); },
         "Warning Suspicious CorrectionData Header Size=511 - ignored", true},
        {"correction gain 32768 at shift 14",
         [](Header& h) {
             // 32768 over 2^14 is a gain of 2, and both the description and the capture info must
             // report it.
             auto b = CorrectionHeader(512, 14, 32768);
             h.SetTagBytes(kMakerNoteIfd, 25, b.data(), uint32_t(b.size()), true, kTypeUndefined);
         },
         [](const sRawDescription& d, CRawImageFile& f) {
             EXPECT_EQ(d.sensitivityGain, 2);
             EXPECT_FLOAT_EQ(f.GetVideoCaptureInfo()->GetSensitivityGainField(), 2);
         },
         nullptr, true},
        {"correction gain 40000 at shift 14 is out of range",
         [](Header& h) {
             // 40000 / 16384 is about 2.44. The gain of 2 above was accepted, so the upper limit
             // lies between the two, and a value past it gives 1 instead of being cut to the
             // limit.
             auto b = CorrectionHeader(512, 14, 40000);
             h.SetTagBytes(kMakerNoteIfd, 25, b.data(), uint32_t(b.size()), true, kTypeUndefined);
         },
         [](const sRawDescription& d, CRawImageFile&) { EXPECT_EQ(d.sensitivityGain, 1); }, nullptr, true},
        {"ISO 6400 on base ISO 50",
         [](Header& h) {
             // 6400 / 50 is 128, yet the expected analog gain is 32, so the result is not the
             // plain ratio of the two values.
             h.SetIntegerTag(kExifIfd, 34855, 6400, kTypeShort);
             h.SetIntegerTag(kMakerNoteIfd, 69, 50, kTypeLong);
         },
         [](const sRawDescription& d, CRawImageFile&) {
             EXPECT_EQ(d.iso, 6400);
             EXPECT_EQ(d.analogGain, 32);
         }},
        {"no ISO keys", nullptr, [](const sRawDescription& d, CRawImageFile&) { EXPECT_EQ(d.analogGain, 1); }},
        {"a recorded analog gain stays",
         [](Header& h) {
             // The same ISO as in the case above is present, so this shows that a recorded gain
             // takes precedence over one worked out from the ISO.
             h.SetIntegerTag(kExifIfd, 34855, 6400, kTypeShort);
             h.SetDoubleTag(kMakerNoteIfd, 70, 2.5);
         },
         [](const sRawDescription& d, CRawImageFile&) { EXPECT_EQ(d.analogGain, 2.5); }},
        {"unique id serial",
         [](Header& h) { h.SetStringTag(kExifIfd, 42016, "0000000000004142" "0000303A" "FFFFFFFF"); },
         [](const sRawDescription& d, CRawImageFile&) { EXPECT_EQ(d.serialNumberString, "AB00012346"); }},
        {"sensor 17 without masked areas takes the defaults",
         [](Header& h) { h.SetIntegerTag(kMakerNoteIfd, 17, 17, kTypeLong); },
         [this](const sRawDescription& d, CRawImageFile&) {
             // CXRect takes left, top, right, bottom. The default areas reach column 3910 and row
             // 2160 although the test frame is only 64 x 32, so they follow from the sensor number
             // and are not cut to the frame.
             ASSERT_EQ(d.maskedAreas.size(), 2u);
             EXPECT_EQ(d.maskedAreas[0], CXRect(0, 36, 18, 2160));
             EXPECT_EQ(d.maskedAreas[1], CXRect(3892, 36, 3910, 2160));
             EXPECT_EQ(frames_->lastAreas.size(), 2u);
             EXPECT_DOUBLE_EQ(d.blackStandardDeviation, 4);  // 12 measured / 3
         }},
        {"sensor 16 without masked areas measures nothing",
         [](Header& h) { h.SetIntegerTag(kMakerNoteIfd, 17, 16, kTypeLong); },
         [this](const sRawDescription& d, CRawImageFile&) {
             // The loop resets the fake before each case, so an empty lastAreas means that no area
             // was handed over. The deviation must be -1 itself, not -1 divided by 3 as a measured
             // value would be.
             EXPECT_TRUE(d.maskedAreas.empty());
             EXPECT_TRUE(frames_->lastAreas.empty());
             EXPECT_EQ(d.blackStandardDeviation, -1);
         }},
        {"masked areas read top, left, bottom, right; a partial rectangle is dropped",
         [](Header& h) {
             // Ten values make two rectangles of four with two left over. The first group 1, 2,
             // 30, 3 is top 1, left 2, bottom 30, right 3, which becomes CXRect(2, 1, 3, 30); the
             // trailing 9, 9 must not give a third area.
             const int32_t areas[10] = {1, 2, 30, 3, 1, 60, 30, 62, 9, 9};
             h.SetMultiIntegerTag(kMainIfd, 50830, areas, 10, kTypeLong);
         },
         [](const sRawDescription& d, CRawImageFile&) {
             ASSERT_EQ(d.maskedAreas.size(), 2u);
             EXPECT_EQ(d.maskedAreas[0], CXRect(2, 1, 3, 30));
             EXPECT_EQ(d.maskedAreas[1], CXRect(60, 1, 62, 30));
         }},
        {"a crop beyond the frame is brought within it",
         [](Header& h) {
             // The origin needs a signed type for its -5. In the 64 x 32 frame the right edge 60 +
             // 40 = 100 is cut to 64, the top -5 is raised to 0 and the bottom 95 is cut to 32,
             // which leaves 4 x 32 pixels.
             const int32_t origin[2] = {60, -5}, size[2] = {40, 100};
             h.SetMultiIntegerTag(kRawIfd, 50719, origin, 2, kTypeSLong);
             h.SetMultiIntegerTag(kRawIfd, 50720, size, 2, kTypeLong);
         },
         [](const sRawDescription& d, CRawImageFile&) {
             EXPECT_EQ(d.rawCrop, CXRect(60, 0, 64, 32));
             EXPECT_EQ(d.fullRgbDimensions, CXPoint(4, 32));
         }},
        {"a valid camera imprint",
         [](Header& h) {
             // The first value is the integration time in milliseconds. The last is the
             // temperature in 1/256 degree, so 30 * 256 is read back as 30.
             const int32_t timing[7] = {20, 0, 0, 0, 0, 0, 30 * 256};
             h.SetMultiIntegerTag(kMakerNoteIfd, 15, timing, 7, kTypeLong);
             const uint8_t standard[20] = {1, 1, 2, 3}, lens[8] = {1, 5};
             h.SetTagBytes(kMakerNoteIfd, 23, standard, sizeof standard, true, kTypeUndefined);
             h.SetTagBytes(kMakerNoteIfd, 24, lens, sizeof lens, true, kTypeUndefined);
         },
         [](const sRawDescription& d, CRawImageFile& f) {
             EXPECT_TRUE(d.hasExposureRecord);
             EXPECT_EQ(d.makerNoteValue74, 1);
             EXPECT_EQ(d.integrationTimeMs, 20);
             EXPECT_EQ(d.sensorTemperature, 30);
             EXPECT_EQ(f.GetVideoCaptureInfo()->GetExposureInfoKind(), CCaptureExposureInfo::kCameraImprint);
             // The packed record is imprint bytes 1 to 16: the standard part from its byte 1.
             EXPECT_EQ(d.exposureRecord[0], 1);
             EXPECT_EQ(d.exposureRecord[2], 2);
             EXPECT_EQ(d.exposureRecord[3], 3);
         }},
        {"a zeroed camera imprint is not used",
         [](Header& h) {
             // Each part has a 1 in its first byte and zeros after it. Those leading bytes must
             // not count as content, or this imprint would pass as a valid one.
             const uint8_t standard[20] = {1}, lens[8] = {1};
             h.SetTagBytes(kMakerNoteIfd, 23, standard, sizeof standard, true, kTypeUndefined);
             h.SetTagBytes(kMakerNoteIfd, 24, lens, sizeof lens, true, kTypeUndefined);
         },
         [](const sRawDescription& d, CRawImageFile&) {
             EXPECT_FALSE(d.hasExposureRecord);
             // The valid imprint above gives 1 here, so 255 shows that nothing was taken from this
             // one.
             EXPECT_EQ(d.makerNoteValue74, 255);
         },
         "HImprint is zeroed"},
        {"a standard imprint longer than the imprint is cut to fit",
         [](Header& h) {
             // The 100 bytes are cut at 64, where the imprint is full. The two-byte lens part that
             // follows finds no room, as the logged position 64 and size 2 show, and no exposure
             // record results.
             std::vector<uint8_t> standard(100, 1);
             h.SetTagBytes(kMakerNoteIfd, 23, standard.data(), uint32_t(standard.size()), true, kTypeUndefined);
             const uint8_t lens[2] = {1, 2};
             h.SetTagBytes(kMakerNoteIfd, 24, lens, sizeof lens, true, kTypeUndefined);
         },
         [](const sRawDescription& d, CRawImageFile&) { EXPECT_FALSE(d.hasExposureRecord); },
         "imprintPos=64 paramSize=2"},
        {"a value of the wrong type is skipped", [](Header& h) { h.SetStringTag(kExifIfd, 33437, "f/8"); },
         [](const sRawDescription& d, CRawImageFile&) { EXPECT_EQ(d.apertureRational, 0u); },
         "parm 14 Exif:FNumber tag=33437 is f/8"},
    };
    for (const sParmsCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Log and fake are cleared for each case; otherwise text or areas from an earlier row
        // could satisfy a later check.
        gDebugManager->ClearLogLines();
        *frames_ = CFakeVideoFrames();
        // Every case writes to the same path. That works because the previous file object is
        // destroyed at the end of its loop pass, before the recording is written again.
        auto file = Open(c.tags, 3, "clip.3fv", c.inFrameBlock);
        sRawDescription d;
        EXPECT_TRUE(file->GetRawVideoParms(0, d, false, false, true));
        c.check(d, *file);
        if (c.logged != nullptr) {
            EXPECT_TRUE(lgtest::LogContains(c.logged));
        }
    }
}

TEST_F(RawVideoFrameTest, DefaultsAndTheDecodedFrame)
{
    // With 100 frames the last index is 99. A request for frame 120 is logged, answered with frame
    // 99 and still counts as a success.
    auto file = Open(nullptr, 100);
    sRawDescription d;
    ASSERT_TRUE(file->GetRawVideoParms(120, d, false, false, false));
    EXPECT_TRUE(lgtest::LogContains("GetRawVideoParms() attempt to read frame 120 past end of file totframes=100"));
    EXPECT_EQ(file->GetBufferedFrame(), 99);
    // The test writer's crop is 4, 4 with a size of 56 x 24 in a 64 x 32 frame.
    EXPECT_EQ(d.rawDimensions, CXPoint(64, 32));
    EXPECT_EQ(d.rawCrop, CXRect(4, 4, 60, 28));
    // -274 lies below absolute zero, so it can't be mistaken for a measured temperature; this
    // recording was given none.
    EXPECT_EQ(d.sensorTemperature, -274);
    EXPECT_EQ(d.shotCount, 1);
    EXPECT_EQ(d.componentCount, 1);
    EXPECT_EQ(d.cameraBodyType, 149) << "an unknown body counts as the raw-video camera";
    EXPECT_EQ(d.integrationTimeMs, 49);
    // The preview is a quarter of the crop.
    EXPECT_EQ(frames_->previews, 1);
    // The crop of 56 x 24 gives 14 x 6 pixels with three values each, 252 in total.
    EXPECT_EQ(file->GetVideoPreviewSize(), CXPoint(14, 6));
    EXPECT_EQ(file->GetVideoPreview().size(), 14u * 6u * 3u);
    EXPECT_EQ(file->GetVideoPreview()[0], 77);

    // The buffer holds the decoder's samples of that frame.
    CRawVideoFile video(file->GetFileSpec());
    // The frame is decoded a second time through CRawVideoFile, which gives samples to compare
    // with that don't come from the buffer under test.
    std::vector<uint16_t> expected(64 * 32);
    ASSERT_EQ(video.ReadFrame(expected.data(), 99), 0);
    CRawImageFile::sRawVideoCropRequest whole;
    // Crop requests are counted from the crop's corner, not the frame's: 0, 0 here is frame column
    // 4, row 4.
    whole.rect = CXRect(0, 0, 56, 24);
    ASSERT_TRUE(file->ReadRawVideoCrop(99, d, whole));
    // The two images have different row lengths, 56 and 64 samples, so they are compared row by
    // row. Crop row 0 starts at index 4 * 64 + 4 = 260 of the frame.
    for (int y = 0; y < 24; ++y)
        ASSERT_EQ(std::memcmp(&whole.pixels[size_t(y) * 56], &expected[size_t(y + 4) * 64 + 4], 56 * 2), 0) << y;

    // Without black deviation nothing is read and no preview is made.
    auto other = Open(nullptr, 3, "second.3fv");
    sRawDescription omitted;
    EXPECT_TRUE(other->GetRawVideoParms(1, omitted, true, false, false));
    // -1 means that no frame is buffered. The fake is shared by both files, so a preview count
    // still at 1 is the one made for the first file.
    EXPECT_EQ(other->GetBufferedFrame(), -1);
    EXPECT_EQ(omitted.rawDimensions, CXPoint(64, 32));
    EXPECT_EQ(frames_->previews, 1);
}

TEST_F(RawVideoFrameTest, FailuresAreReported)
{
    sRawDescription d;
    // A still capture holds no raw video.
    const std::string still = folder_ / "still.3fr";
    // The capture is a valid raw file, so the refusals below come from its kind and not from a
    // failed open.
    ASSERT_TRUE(WriteMetadataFile(still, true));
    CRawImageFile capture(CFileSpec(still.c_str(), CFileSpec::kReadOnly), false);
    EXPECT_FALSE(capture.GetRawVideoParms(0, d, false, false, false));
    EXPECT_EQ(capture.GetFrameCount(), 0);
    CRawImageFile::sRawVideoCropRequest request;
    request.rect = CXRect(0, 0, 4, 4);
    EXPECT_FALSE(capture.ReadRawVideoCrop(0, d, request));
    // A refused request leaves no pixel buffer behind.
    EXPECT_EQ(request.pixels, nullptr);
}

TEST_F(RawVideoFrameTest, CropsKeepTheBayerPhaseAndTheFrameAsked)
{
    auto file = Open(nullptr, 3);
    sRawDescription d;
    ASSERT_TRUE(file->GetRawVideoParms(0, d, false, true, false));
    ASSERT_EQ(file->GetBufferedFrame(), 0);
    CRawVideoFile video(file->GetFileSpec());
    std::vector<uint16_t> frame2(64 * 32);
    ASSERT_EQ(video.ReadFrame(frame2.data(), 2), 0);

    // Frame 2 while the buffer holds frame 0: frame 2 is decoded.
    CRawImageFile::sRawVideoCropRequest request;
    request.rect = CXRect(-1, -1, 58, 26);  // one beyond the crop on each side
    ASSERT_TRUE(file->ReadRawVideoCrop(2, d, request));
    EXPECT_EQ(file->GetBufferedFrame(), 0) << "the frame buffer stays";
    // Columns -1 to 57 make 59 samples a row, as the right edge 58 is exclusive.
    const int width = 59;
    // at takes crop coordinates and adds 1 to each because the request starts at -1, -1. frame
    // takes plain frame coordinates.
    auto at = [&](int x, int y) { return request.pixels[size_t(y + 1) * width + size_t(x + 1)]; };
    auto frame = [&](int x, int y) { return frame2[size_t(y) * 64 + size_t(x)]; };
    // Crop 4, 4 .. 60, 28: row -1 reads frame row 5 (crop top is even), row 24 reads 26, and
    // column 56 reads frame column 58.
    EXPECT_EQ(at(0, -1), frame(4, 5));
    // Column -1 would be frame column 3. It is mirrored about the crop's edge column 4 to column
    // 5, which is odd like 3 and so has the same Bayer colour. Repeating column 4 would give a
    // sample of the wrong colour. At the far side, frame column 60 becomes 58 in the same way.
    EXPECT_EQ(at(-1, 0), frame(5, 4));
    EXPECT_EQ(at(10, 24), frame(14, 26));
    EXPECT_EQ(at(56, 3), frame(58, 7));
    // This is the last sample inside the crop, 55 + 4 and 23 + 4, and it must be read without
    // mirroring.
    EXPECT_EQ(at(55, 23), frame(59, 27));
    // At a corner both axes are mirrored independently.
    EXPECT_EQ(at(-1, -1), frame(5, 5));

    // A description of another frame size is refused.
    sRawDescription wrong;
    // The crop fits this description and the request fits the crop, so the width of 128 against
    // the file's 64 is the only ground for refusal.
    wrong.rawDimensions = CXPoint(128, 32);
    wrong.rawCrop = CXRect(0, 0, 128, 32);
    CRawImageFile::sRawVideoCropRequest refused;
    refused.rect = CXRect(0, 0, 4, 4);
    EXPECT_FALSE(file->ReadRawVideoCrop(0, wrong, refused));
}

TEST_F(RawVideoFrameTest, UniqueIdSerials)
{
    // The last 8 hex digits are left out. The 8 before them are a number, written in decimal with
    // at least 8 digits: 303A is 12346 and becomes 00012346. The pairs ahead of those are
    // character codes, where 41 42 gives AB and zero pairs give nothing. Text too short to hold
    // the number gives eight zeros.
    const std::pair<const char*, const char*> cases[] = {
        {"0000000000004142" "0000303A" "FFFFFFFF", "AB00012346"},
        {"", "00000000"},
        {"12345678", "00000000"},
        {"00000000" "0000001F" "FFFFFFFF", "00000031"},
        {"4a4b" "00000010" "FFFFFFFF", "JK00000016"},
    };
    for (const auto& [text, serial] : cases)
        EXPECT_EQ(CRawImageFile::DecodeUniqueIdSerial(text), serial) << text;
}

TEST_F(RawVideoFrameTest, TheDescriptionIsBuiltOnceAndKept)
{
    auto file = Open(nullptr, 3);
    std::shared_ptr<sRawDescription> first = file->GetRawDescription();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->rawDimensions, CXPoint(64, 32));
    // Comparing the pointers, not the contents, proves that the second call returns the kept
    // object and doesn't build an equal one.
    EXPECT_EQ(file->GetRawDescription(), first);
    EXPECT_EQ(file->GetFrameCount(), 3);
}

// The horizon from the tilt imprint: tenths of a degree folded to the nearest quarter turn.
TEST_F(RawVideoFrameTest, CameraHorizon)
{
    struct sCase {
        uint8_t b15, b16;
        double degrees;
    };
    // The angle is 12 bits: the high nibble of b15, then b16. 0x10, 0xC2 gives 0x1C2 = 450, or
    // 45.0 degrees; one step more is 45.1, which is nearer to 90 and gives -44.9. 0xC4E is 315.0,
    // 45 past 270. The largest value, 409.5, is measured from 360 and gives 49.5, so the result
    // can pass 45. The pair 0x3F, 0x84 shows that the low nibble of b15 is ignored.
    const sCase cases[] = {{0x30, 0x84, 0.0},  {0x10, 0xC2, 45.0}, {0x10, 0xC3, -44.9}, {0xE0, 0x10, 0.0},
                           {0xC0, 0x4E, 45.0}, {0xF0, 0xFF, 49.5}, {0x3F, 0x84, 0.0}};
    int n = 0;
    for (const sCase& c : cases) {
        SCOPED_TRACE(n);
        auto h = MakeMetadataCapture(32, 24, false);
        // The first byte is the format, and 2 is the one that is read; the loop further down gives
        // 3 and gets no angle.
        uint8_t tilt[17] = {2, 0x30};
        tilt[15] = c.b15;
        tilt[16] = c.b16;
        h->SetTagBytes(kMakerNoteIfd, kTiltImprintDataTag, tilt, 17, true, TiffTags::kTypeUndefined);
        const std::string path = folder_ / ("tilt" + std::to_string(n++) + ".3fr");
        ASSERT_TRUE(WriteHeaderFile(*h, path, true, 0));
        CRawImageFile file(CFileSpec(path.c_str(), CFileSpec::kReadOnly), false);
        EXPECT_NEAR(file.GetCameraHorizon(), c.degrees, 1e-9);
    }
    // Without the imprint, or of another format: 360 on every call.
    for (uint8_t format : {uint8_t(0), uint8_t(3)}) {
        auto h = MakeMetadataCapture(32, 24, false);
        // Format 0 means here that the tag isn't written at all, while 3 writes a tag of a format
        // that is not read.
        if (format != 0) {
            uint8_t tilt[17] = {format};
            h->SetTagBytes(kMakerNoteIfd, kTiltImprintDataTag, tilt, 17, true, TiffTags::kTypeUndefined);
        }
        const std::string path = folder_ / ("none" + std::to_string(format) + ".3fr");
        ASSERT_TRUE(WriteHeaderFile(*h, path, true, 0));
        CRawImageFile file(CFileSpec(path.c_str(), CFileSpec::kReadOnly), false);
        EXPECT_EQ(file.GetCameraHorizon(), 360);
        // The second call must not turn the kept "no angle" result into something else.
        EXPECT_EQ(file.GetCameraHorizon(), 360);
    }
    // A file without a raw header: 720, nothing cached.
    auto video = Open(nullptr, 3);
    // 720 tells a file with no raw header from one whose header has no usable tilt, which gives
    // 360. Neither value can come out of a real tilt.
    EXPECT_EQ(video->GetCameraHorizon(), 720);
}

}  // namespace
