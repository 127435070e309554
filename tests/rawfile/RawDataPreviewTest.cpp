// Thumbnails and raw previews: rotations (with 42-bit samples), the thumbnail of an IFD turned
// and cut, the thumbnail crop, the decimation factors through a test decimator, the seam
// correction's inputs, the linearisation table and camera RGB from a stored preview.

#include "core/rawfile/RawImageFileData.h"

#include "core/rawfile/RawDataServices.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/TiffTagsPrivate.h"
#include "rawfile/RawDataDoubles.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace TiffTags;
using namespace RawDataTest;

namespace {

using Data = CRawImageFileData;

constexpr uint16_t kOrientationTag = 274;
constexpr uint16_t kColorMatrix1Tag = 50721;

// A W x H image of 3-byte pixels whose bytes name their source pixel (row, column, 7).
std::vector<uint8_t> Labelled(int w, int h)
{
    // Row and column are stored as bytes, so labels stay distinct up to 256 rows and columns; the
    // largest image used here, 256 x 192, just fits. The constant 7 shows up a pixel whose three
    // bytes were shifted or swapped.
    std::vector<uint8_t> image;
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j)
            image.insert(image.end(), {uint8_t(i), uint8_t(j), 7});
    return image;
}

// Checks the place of all six pixels of a 3 x 2 image at the four right angles, then the size-only
// call, then the calls that are refused.
TEST(RawDataPreview, RotationsMovePixelsClockwise)
{
    struct sCase {
        int angle;
        int outWidth, outHeight;
        // where source pixel (i, j) of a 3 x 2 image lands, as (row, column)
        std::function<std::pair<int, int>(int, int)> to;
    };
    const int W = 3, H = 2;
    // The formulas give the target of a source pixel. At 90 degrees the top left pixel (0, 0) goes
    // to row 0, column 2 - 1 - 0 = 1, the top right corner of the turned 2 x 3 image.
    const sCase cases[] = {
        {0, 3, 2, [](int i, int j) { return std::pair(i, j); }},
        {90, 2, 3, [](int i, int j) { return std::pair(j, H - 1 - i); }},
        {180, 3, 2, [](int i, int j) { return std::pair(H - 1 - i, W - 1 - j); }},
        {270, 2, 3, [](int i, int j) { return std::pair(W - 1 - j, i); }},
    };
    std::vector<uint8_t> source = Labelled(W, H);
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.angle);
        std::vector<uint8_t> out(source.size(), 0);
        // Width and height go in as the source size and come back as the turned size, so they are
        // set again for each call.
        int32_t w = W, h = H;
        ASSERT_TRUE(Data::RotateCopyPixels(out.data(), source.data(), &w, &h, 24, c.angle));
        ASSERT_EQ(std::pair(w, h), std::pair(c.outWidth, c.outHeight));
        for (int i = 0; i < H; ++i)
            for (int j = 0; j < W; ++j) {
                auto [row, column] = c.to(i, j);
                // The row stride is the returned width: 2 pixels after a quarter turn, 3
                // otherwise.
                const uint8_t* pixel = &out[size_t(row * w + column) * 3];
                EXPECT_EQ(std::vector<uint8_t>(pixel, pixel + 3), (std::vector<uint8_t>{uint8_t(i), uint8_t(j), 7}));
            }
        // With no destination the call still succeeds and reports the turned size, which lets a
        // caller allocate before copying.
        int32_t sw = W, sh = H;
        ASSERT_TRUE(Data::RotateCopyPixels(nullptr, source.data(), &sw, &sh, 24, c.angle));
        EXPECT_EQ(std::pair(sw, sh), std::pair(c.outWidth, c.outHeight)) << "size only";
    }
    // Other angles and bit counts copy nothing and keep the size.
    std::vector<uint8_t> out(source.size(), 0);
    // One bad argument at a time: an odd angle with a good bit count, a bad bit count with a good
    // angle, and a bit count of 0 that fails even though angle 0 needs no turning.
    for (auto [bits, angle] : {std::pair(24, 45), std::pair(12, 90), std::pair(0, 0)}) {
        int32_t w = W, h = H;
        EXPECT_FALSE(Data::RotateCopyPixels(out.data(), source.data(), &w, &h, bits, angle));
        EXPECT_EQ(std::pair(w, h), std::pair(W, H));
    }
    EXPECT_EQ(out, std::vector<uint8_t>(source.size(), 0));
}

// The expected bytes are the samples shifted right by 6 and held at 255: 0x1000 gives 64, 0x0040
// gives 1, 0x003F gives 0, and 0x4000 would give 256 and becomes 255. A 2 x 1 image turned by 90
// degrees becomes 1 x 2 with its pixels in the same order.
TEST(RawDataPreview, FortyTwoBitSamplesBecomeBytes)
{
    // One pixel per sample pair to show, turned by 90 degrees on the way.
    const uint16_t samples[] = {0x3FFF, 0x1000, 0xC000, 0x0040, 0x003F, 0x4000};
    int32_t w = 2, h = 1;
    uint8_t out[6] = {0};
    ASSERT_TRUE(Data::RotateCopyPixels(out, samples, &w, &h, 42, 90));
    EXPECT_EQ(std::pair(w, h), std::pair(1, 2));
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{255, 64, 255, 1, 0, 255}));
}

// A header with an 8-bit RGB thumbnail of w x h in the main IFD and a raw crop of 8000 x 6000
// at (100, 100).
std::unique_ptr<CRawTiffHeader> ThumbnailHeader(int w, int h, int orientation, std::vector<int32_t> crop)
{
    auto header = std::make_unique<CRawTiffHeader>();
    std::vector<uint8_t> pixels = Labelled(w, h);
    EXPECT_TRUE(header->SetImage(kMainIfd, pixels.data(), 8, 3, CXPoint(w, h), 1, false, 1));
    header->SetIntegerTag(kMainIfd, kOrientationTag, orientation, kTypeShort);
    // The rectangle holds edges, not a size: 8100 - 100 is the width of 8000 by which the
    // thumbnail crop is scaled.
    Data::SetRawCrop(header.get(), CXRect(100, 100, 8100, 6100));
    // An empty list leaves the tag out, so such a header has no thumbnail crop at all.
    if (!crop.empty())
        header->SetMultiIntegerTag(kMakerNoteIfd, kThumbnailCropMaker, crop.data(), uint32_t(crop.size()), kTypeLong);
    return header;
}

TEST(RawDataPreview, ThumbnailCropScalesByThumbnailWidthOverRawCropWidth)
{
    // The crop values are a leading 2, then x, y, width and height in raw pixels. The scale is 256
    // / 8000 = 0.032, so 4000 x 3000 becomes 128 x 96. The raw crop's origin is subtracted first:
    // (1000 - 100) x 0.032 = 28.8 rounds to column 29, and (500 - 100) x 0.032 = 12.8 to row 13.
    auto header = ThumbnailHeader(256, 192, 1, {2, 1000, 500, 4000, 3000});
    std::vector<uint8_t> rgb = Labelled(256, 192);
    int32_t w = 256, h = 192;
    // The pixels are cut in place: the result is packed at the front of the same buffer with the
    // new width as its stride.
    ASSERT_TRUE(Data::CropThumbnail(header.get(), &w, &h, rgb.data()));
    EXPECT_EQ(std::pair(w, h), std::pair(128, 96));
    // The first pixel is the one at (13, 29), the last at (13 + 95, 29 + 127).
    EXPECT_EQ(rgb[0], 13);
    EXPECT_EQ(rgb[1], 29);
    EXPECT_EQ(rgb[size_t(128 * 96 - 1) * 3], 108);
    EXPECT_EQ(rgb[size_t(128 * 96 - 1) * 3 + 1], 156);

    struct sCase {
        const char* name;
        std::vector<int32_t> crop;
    };
    // Each entry spoils one condition for a crop: the leading 2, a position that is not negative,
    // a width, five values, and a start inside the thumbnail. For the last, (9000 - 100) x 0.032 =
    // 284.8 lies beyond column 255.
    const sCase uncut[] = {
        {"first value 1", {1, 1000, 500, 4000, 3000}},
        {"negative x", {2, -1, 500, 4000, 3000}},
        {"no width", {2, 1000, 500, 0, 3000}},
        {"four values", {2, 1000, 500, 4000}},
        {"beyond the thumbnail", {2, 9000, 500, 4000, 3000}},
    };
    for (const sCase& c : uncut) {
        SCOPED_TRACE(c.name);
        auto other = ThumbnailHeader(256, 192, 1, c.crop);
        int32_t cw = 256, ch = 192;
        // With null pixels the crop is still judged, and a refusal leaves the size as it was
        // passed in.
        EXPECT_FALSE(Data::CropThumbnail(other.get(), &cw, &ch, nullptr));
        EXPECT_EQ(std::pair(cw, ch), std::pair(256, 192));
    }
    // A crop that runs past the thumbnail's edge is cut at the edge.
    auto edge = ThumbnailHeader(256, 192, 1, {2, 7000, 5000, 4000, 3000});
    // The start is (7000 - 100) x 0.032 = 220.8, so column 221, and (5000 - 100) x 0.032 = 156.8,
    // so row 157. The full 128 x 96 would overrun both edges, which leaves 35 x 35.
    w = 256, h = 192;
    ASSERT_TRUE(Data::CropThumbnail(edge.get(), &w, &h, nullptr));
    EXPECT_EQ(std::pair(w, h), std::pair(256 - 221, 192 - 157));
}

TEST(RawDataPreview, ThumbnailIsTurnedByTheCapturesOrientation)
{
    // Orientation 6 asks for a clockwise quarter turn, so the stored 160 x 120 is delivered as 120
    // x 160.
    auto header = ThumbnailHeader(160, 120, 6, {});
    int32_t w = 0, h = 0;
    ASSERT_TRUE(Data::ReadThumbnail(header.get(), kMainIfd, nullptr, &w, &h));
    EXPECT_EQ(std::pair(w, h), std::pair(120, 160)) << "size only";
    std::vector<uint8_t> out(160 * 120 * 3);
    // For a real read the size passed in is the room offered, given in the turned layout.
    w = 120, h = 160;
    ASSERT_TRUE(Data::ReadThumbnail(header.get(), kMainIfd, out.data(), &w, &h));
    EXPECT_EQ(std::pair(w, h), std::pair(120, 160));
    // 90 degrees: source (0, 0) goes to (0, 119).
    EXPECT_EQ(out[119 * 3], 0);
    EXPECT_EQ(out[119 * 3 + 1], 0);
    // Row 119, the bottom of the source, ends up in column 120 - 1 - 119 = 0, so its first pixel
    // becomes the top left one.
    EXPECT_EQ(out[0], 119);
    // No data block, or a preview slot without one.
    CRawTiffHeader empty;
    EXPECT_FALSE(Data::ReadThumbnail(&empty, kMainIfd, nullptr, &w, &h));
}

TEST(RawDataPreview, ThumbnailIntoASmallerRoomIsCutFirstAndNeverOverflows)
{
    auto header = ThumbnailHeader(256, 192, 1, {2, 1000, 500, 4000, 3000});
    // Room for the cut 128 x 96 but not the stored 256 x 192.
    std::vector<uint8_t> out(128 * 96 * 3 + 30, 0xEE);
    // The size passed in states the room, 36864 bytes, while the stored image needs 147456. The
    // read can succeed only if the crop is applied before anything reaches this buffer.
    int32_t w = 128, h = 96;
    ASSERT_TRUE(Data::ReadThumbnail(header.get(), kMainIfd, out.data(), &w, &h));
    EXPECT_EQ(std::pair(w, h), std::pair(128, 96));
    EXPECT_EQ(out[0], 13);
    EXPECT_EQ(out[1], 29);
    // The last 30 bytes lie behind the stated room and must keep their filler.
    for (size_t i = 128 * 96 * 3; i < out.size(); ++i)
        ASSERT_EQ(out[i], 0xEE);
    // Without a crop the stored image does not fit: nothing is written.
    auto uncut = ThumbnailHeader(256, 192, 1, {});
    std::vector<uint8_t> small(128 * 96 * 3, 0xEE);
    w = 128, h = 96;
    EXPECT_FALSE(Data::ReadThumbnail(uncut.get(), kMainIfd, small.data(), &w, &h));
    EXPECT_EQ(small, std::vector<uint8_t>(small.size(), 0xEE));
}

// A written capture of 400 x 300 whose raw crop is the whole image, with white level 4095.
bool WritePreviewCapture(sWrittenCapture& file, CXRect crop = CXRect(0, 0, 400, 300))
{
    CaptureTest::sCapture capture;
    capture.width = 400;
    capture.height = 300;
    // The tags are set before writing, so they come from the file when it is opened again. White
    // level 4095 leads to the gain of 16 expected below, and orientation 8 to the 270 degrees the
    // decimator is told.
    return file.Write(capture, false, [&](CRawTiffHeader& h) {
        Data::SetRawCrop(&h, crop);
        Data::SetWhiteLevel(&h, 4095);
        h.SetIntegerTag(kMainIfd, kOrientationTag, 8, kTypeShort);
    });
}

TEST(RawDataPreview, DecimationFactorsAndTheDecimatorsInputs)
{
    // Declared before the capture and the data objects, so the decimator stays registered for all
    // the previews made in the loop.
    sDecimatorService decimator;
    sWrittenCapture file;
    ASSERT_TRUE(WritePreviewCapture(file));
    uint64_t sum = 0;
    for (uint16_t v : file.raw)
        sum += v;
    struct sCase {
        int32_t target;
        int32_t factor;
    };
    // An area of 120000: sqrt(area / target) + 0.5, at least 2 (0 means 250000).
    const sCase cases[] = {{0, 2}, {30000, 2}, {5000, 5}, {1000, 11}, {100, 35}};
    // Target 5000 gives sqrt(24) + 0.5 = 5.4, so 5; 1000 gives 11.45, so 11; 100 gives 35.1, so
    // 35. Target 0 counts as 250000, which gives 1.19 and is raised to 2.
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.target);
        Data data(file.header.get(), file.stream.get());
        CXPoint size;
        std::unique_ptr<uint16_t[]> preview = data.MakeRawPreview(&size, c.target);
        ASSERT_NE(preview, nullptr);
        // Setup clears this log, so the counts below belong to the preview just made and do not
        // add up over the loop.
        const sDecimatorLog& log = decimator.log;
        EXPECT_EQ(log.factor, c.factor);
        // Whole-number division drops the pixels that do not fill a block: factor 11 gives 36 x
        // 27, factor 35 gives 11 x 8.
        EXPECT_EQ(size, CXPoint(400 / c.factor, 300 / c.factor));
        EXPECT_EQ(std::pair(log.previewWidth, log.previewHeight), std::pair(size.x, size.y));
        EXPECT_EQ(std::pair(log.rawWidth, log.rawHeight), std::pair(400, 300));
        EXPECT_EQ(log.orientation, 270);
        EXPECT_EQ(log.blackLevel, 0);
        EXPECT_TRUE(log.final);
        // The white level plus one is mapped to 65536: 65536 / (4095 + 1) = 16.
        EXPECT_DOUBLE_EQ(log.gain, 65536.0 / 4096.0);
        EXPECT_EQ(std::vector<double>(log.offsets, log.offsets + 3), (std::vector<double>{1, 1, 1}));
        // At black level 0 the samples go through the block builder, in one call; the line feeder
        // is for black levels above 0.
        EXPECT_EQ(log.blocks, 1);
        EXPECT_EQ(log.lines, 0);
        EXPECT_EQ(log.fedSamples, file.raw.size()) << "every raw line, once";
        EXPECT_EQ(log.fedSum, sum);
        EXPECT_EQ(preview[0], uint16_t(sum / file.raw.size())) << "the decimator filled the returned buffer";
    }
}

TEST(RawDataPreview, RawPreviewIsNullWhenNothingCanFillIt)
{
    struct sCase {
        const char* name;
        bool decimator;
        bool feeders;
        bool damaged;
        const char* log;
    };
    const sCase cases[] = {
        {"raw data unreadable", true, true, true, "Invalid image size"},
        {"no decimator", false, false, false, "NewPreviewDecimator() no preview decimator is registered"},
        {"no block builder", true, false, false, "MakePreviewBlock() no preview block builder is registered"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Holding the service by pointer lets a case run with nothing registered. It lives until
        // the end of the pass, so the next case starts without it.
        std::unique_ptr<sDecimatorService> service =
            c.decimator ? std::make_unique<sDecimatorService>(c.feeders) : nullptr;
        sWrittenCapture file;
        ASSERT_TRUE(WritePreviewCapture(file));
        // 100 bytes are far too few for 120000 samples. The change is made to the header in memory
        // and the file stays whole.
        if (c.damaged)
            file.header->SetIntegerTag(kRawIfd, kStripByteCounts, 100, kTypeLong);
        Data data(file.header.get(), file.stream.get());
        // A size no preview can have, to show that a failed call leaves the caller's value alone.
        CXPoint size(-1, -1);
        EXPECT_EQ(data.MakeRawPreview(&size, 0), nullptr);
        EXPECT_EQ(size, CXPoint(-1, -1));
        EXPECT_TRUE(lgtest::LogContains(c.log));
        // A factor of 0 means Setup was not called: the raw data is read first, and its failure
        // ends the preview.
        if (service != nullptr && c.damaged) {
            EXPECT_EQ(service->log.factor, 0) << "no decimator was set up";
        }
    }
    // A raw crop outside the raw image never reaches the decimator.
    sDecimatorService service;
    sWrittenCapture file;
    // The crop is 400 wide like the image but starts at column 100, so its right edge at 500 lies
    // outside.
    ASSERT_TRUE(WritePreviewCapture(file, CXRect(100, 0, 500, 300)));
    Data data(file.header.get(), file.stream.get());
    CXPoint size;
    EXPECT_EQ(data.MakeRawPreview(&size, 0), nullptr);
    EXPECT_EQ(service.log.factor, 0);
}

// Keeps the values and size it is called with and changes one sample, so a test can tell both what
// the seam correction received and that its result was used.
class CRecordingSeam : public CSeamCorrection {
public:
    bool Apply(uint16_t* raw, int32_t width, int32_t height, int32_t flag, const sStitchSensorValues& v) override
    {
        values = v;
        size = CXPoint(width, height);
        this->flag = flag;
        raw[0] = 65535;  // the decimator must see the corrected samples
        return true;
    }
    sStitchSensorValues values;
    CXPoint size;
    int32_t flag = -1;
};

TEST(RawDataPreview, SeamCorrectedPreviewPassesTheCapturesValues)
{
    sDecimatorService decimator;
    sWrittenCapture file;
    ASSERT_TRUE(WritePreviewCapture(file));
    uint64_t sum = 0;
    for (uint16_t v : file.raw)
        sum += v;
    // A header of its own, apart from the capture's: temperature and back model are taken from
    // this one, as the run with a bare header at the end confirms.
    CRawTiffHeader inputs;
    int32_t timing[7] = {100, 0, 0, 0, 0, 0, 6400};  // 25 degrees x 256
    Data::SetExposureTimingVariables(&inputs, timing);
    inputs.SetIntegerTag(kMakerNoteIfd, kBackModelMaker, 42, kTypeLong);
    // The two black levels take the two feeding paths: 0 goes through the block builder, 256
    // through the line feeder.
    for (int32_t blackLevel : {0, 256}) {
        SCOPED_TRACE(blackLevel);
        decimator.log = {};
        CRecordingSeam seam;
        Data data(file.header.get(), file.stream.get());
        // Target 5000 gives factor 5 for this capture, and 400 / 5 by 300 / 5 is the 80 x 60 asked
        // for.
        auto preview = data.MakeSeamCorrectedRawPreview(CXPoint(80, 60), 5000, &seam, 16, blackLevel, 3.5, &inputs);
        ASSERT_NE(preview, nullptr);
        EXPECT_EQ(seam.size, CXPoint(400, 300));
        EXPECT_EQ(seam.flag, 0);
        EXPECT_EQ(seam.values.blackStandardDeviations, std::vector<double>{3.5});
        EXPECT_EQ(seam.values.temperature, 25.0);
        EXPECT_EQ(seam.values.backModel, 42);
        EXPECT_EQ(seam.values.sensorType, 16);
        EXPECT_EQ(seam.values.blackLevel, blackLevel);
        EXPECT_DOUBLE_EQ(seam.values.rawGain, 65536.0 / 4096.0);
        EXPECT_EQ(decimator.log.blackLevel, blackLevel);
        EXPECT_EQ(decimator.log.factor, 5);
        EXPECT_EQ(decimator.log.blocks, blackLevel <= 0 ? 1 : 0);
        EXPECT_EQ(decimator.log.lines, blackLevel <= 0 ? 0 : 1);
        // The first sample counts as 65535, the value the seam correction wrote, which proves that
        // it ran before the decimator was fed. Its own value is taken out of the sum.
        EXPECT_EQ(decimator.log.fedSum, sum - file.raw[0] + 65535);
    }
    // Without the header's timing values the temperature is -274 and the back model 0.
    CRecordingSeam seam;
    CRawTiffHeader bare;
    Data data(file.header.get(), file.stream.get());
    ASSERT_NE(data.MakeSeamCorrectedRawPreview(CXPoint(80, 60), 5000, &seam, 16, 0, 3.5, &bare), nullptr);
    EXPECT_EQ(seam.values.temperature, -274);
    EXPECT_EQ(seam.values.backModel, 0);
}

// The expected values sit where the slope changes: codes 0 to 4 rise by 16, from 4 to 5 the step
// is 32, and the last code reaches 65535 exactly.
TEST(RawDataPreview, LinearisationTableUndoesThePreviewCode)
{
    uint16_t table[256];
    Data::BuildPreviewLinearTable(table);
    // The smallest value of each code, at the joints of the pieces.
    const std::pair<int, uint16_t> cases[] = {{0, 0},       {1, 16},      {4, 64},      {5, 96},      {10, 256},
                                              {11, 308},     {25, 1024},   {64, 3520},   {65, 3584},   {108, 7296},
                                              {151, 13108},  {196, 24235}, {220, 35328}, {240, 46080}, {254, 63488},
                                              {255, 65535}};
    for (auto [code, value] : cases)
        EXPECT_EQ(table[code], value) << "code " << code;
    // Strict growth means that no two codes share a linear value and that the pieces join without
    // a dip.
    for (int k = 1; k < 256; ++k)
        ASSERT_GT(table[k], table[k - 1]) << k;
}

TEST(RawDataPreview, CameraRgbIsTheColourMatrixTimesThePreviewMatrix)
{
    auto header = std::make_unique<CRawTiffHeader>();
    // No stream is needed, because the conversion works from the header's matrix and the pixels
    // passed in.
    Data data(header.get(), nullptr);
    std::vector<uint8_t> rgb = {255, 255, 255, 0, 0, 0, 128, 64, 200};
    EXPECT_EQ(data.PreviewToCameraRgb(CXPoint(3, 1), rgb.data()), nullptr) << "no ColorMatrix1";

    // C = diag(0.5, 1, 2) with one off-diagonal term.
    const double c[9] = {0.5, 0, 0, 0, 1, 0, 0.25, 0, 2};
    ASSERT_TRUE(header->SetMultiDoubleTag(kMainIfd, kColorMatrix1Tag, c, 9, kTypeSRational));
    auto out = data.PreviewToCameraRgb(CXPoint(3, 1), rgb.data());
    ASSERT_NE(out, nullptr);
    const double f[9] = {0.548095658, 0.301109907, 0.150794435, 0.326409201, 0.652360735,
                         0.021230064, 0.118993331, -0.037905229, 0.918911897};
    uint16_t table[256];
    Data::BuildPreviewLinearTable(table);
    for (int p = 0; p < 3; ++p) {
        // The codes are made linear through the table before the matrix is applied; multiplying
        // the codes themselves would give other colours.
        double in[3] = {double(table[rgb[3 * p]]), double(table[rgb[3 * p + 1]]), double(table[rgb[3 * p + 2]])};
        for (int r = 0; r < 3; ++r) {
            double m[3] = {0, 0, 0};
            for (int col = 0; col < 3; ++col)
                for (int k = 0; k < 3; ++k)
                    m[col] += c[3 * r + k] * f[3 * k + col];
            // Both matrices are multiplied first and the pixel after that. The comparison is exact
            // and the cast drops fractions, so another order of operations could differ by one.
            double v = m[0] * in[0] + m[1] * in[1] + m[2] * in[2];
            EXPECT_EQ(out[3 * p + r], uint16_t(std::clamp(v, 0.0, 65535.0))) << "pixel " << p << " row " << r;
        }
    }
    // White: the first row (0.5 x F's rows summing to 1) gives half of 65535; the third is
    // clamped.
    EXPECT_EQ(out[0], 32767);
    // The third row sums to 0.25 + 2 = 2.25, far above the range for white, so it is held at
    // 65535.
    EXPECT_EQ(out[2], 65535);

    // A matrix that is no number gives no preview.
    double bad[9] = {NAN, 0, 0, 0, 1, 0, 0, 0, 1};
    // Stored as doubles, a type that can carry a NaN; the conversion has to notice it in the
    // header's value and return nothing.
    ASSERT_TRUE(header->SetTag(kMainIfd, kColorMatrix1Tag, kTypeDouble, 9, 0, bad, true));
    EXPECT_EQ(data.PreviewToCameraRgb(CXPoint(3, 1), rgb.data()), nullptr);
}

}  // namespace
