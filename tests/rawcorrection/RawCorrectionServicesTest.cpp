/*
 * Checks that the raw file layer reaches the raw correction through the service registered at run
 * time. One test decodes calibration headers, one measures noise in a buffer in memory, and one
 * writes a capture, opens it again and lets the building of its description trigger the
 * measurement. The registered service is global: a test must register it before use and resets it
 * to null at its end.
 */
#include "processing/rawcorrection/RawCorrectionServices.h"

#include "core/foundation/Geometry.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/rawimage/RawImageFileServices.h"
#include "support/CalibrationBlockBuilder.h"

#include <gtest/gtest.h>

#include "camera/catalogues/SensorCatalogue.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/StreamFactory.h"
#include "core/rawfile/MakerNoteTags.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/RawDescription.h"
#include "rawimage/RawImageFileFixture.h"
#include "support/TempFolder.h"

namespace {

TEST(RawCorrectionServices, TheRawFileReadsCalibrationHeadersThroughTheRegisteredReader)
{
    RegisterRawCorrectionServices();
    struct Case {
        uint16_t version, sensitivity;
        bool valid;
        // With the gain shift of 14, the value 24576 means 24576 / 16384 = 1.5. A stored
        // sensitivity of 0 is replaced by 1 << 14, a gain of exactly one, so it can't black out
        // the image.
        int32_t gain;
    } cases[] = {{30, 24576, true, 24576}, {30, 0, true, 1 << 14}, {5, 24576, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        lgtest::CalibrationBlockBuilder b(c.version, 8, 4);
        // These offsets feed the serial number, the gain shift and the gain value checked below.
        b.Set32(12, 4711).Set8(41, 14).Set16(188, c.sensitivity);
        b.AddWords(108, {0});
        std::vector<uint8_t> bytes = b.Bytes();
        CStreamDirectMemory stream(bytes.data(), bytes.size());
        sCalibrationHeaderInfo info;
        ASSERT_EQ(SetHeaderFromStream(stream, info), c.valid);
        // A refused header promises nothing about the fields of info, so they are not looked at.
        if (!c.valid)
            continue;
        EXPECT_EQ(info.serialNumber, 4711u);
        EXPECT_EQ(info.defectListOffset, 428u);
        EXPECT_EQ(info.gainShift, 14);
        EXPECT_EQ(info.gainValue, c.gain);
    }
    SetRawCorrectionService(nullptr);
}

TEST(RawCorrectionServices, NoiseOfAStoredBufferIsMeasuredByTheRegisteredService)
{
    // Margins of 1000 +/- 3 around an image area of columns 10 to 29.
    std::vector<uint16_t> raw(40 * 20, 5000);
    // Columns 9 and 30 keep 5000 although they lie outside the image area, so samples right beside
    // the image must not influence the result. The margins alternate between 997 and 1003, each 3
    // away from the mean of 1000, which gives a deviation of 3.
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 40; ++x)
            if (x < 9 || x > 30)
                raw[y * 40 + x] = uint16_t(((x + y) & 1) ? 1003 : 997);
    double levels[4] = {0, 0, 0, 0};
    // Cleared first so that the service fetched below can only come from this registration.
    SetRawCorrectionService(nullptr);
    RegisterRawCorrectionServices();
    const auto service = GetRawCorrectionService();
    ASSERT_NE(service, nullptr);
    ASSERT_EQ(service->CalculateNoiseLevels(raw.data(), 40, CXRect(0, 0, 40, 20), CXRect(10, 0, 30, 20), 4, levels), 4);
    for (double v : levels)
        EXPECT_NEAR(v, 3.0, 0.05);
    ASSERT_EQ(service->CalculateNoiseLevels(raw.data(), 40, CXRect(0, 0, 40, 20), CXRect(10, 0, 30, 20), 1, levels), 1);
    EXPECT_NEAR(levels[0], 3.0, 0.05);
    SetRawCorrectionService(nullptr);
}

// An early CMOS capture whose stored black deviation is too high is measured again when its
// description is built: the registered raw correction reads the margins of 997 and 1003
// beside the image area of the written file, and the file keeps what it measured.
TEST(RawCorrectionServices, DescriptionOfAnEarlyCmosCaptureMeasuresItsMargins)
{
    using namespace TiffTags;
    InitStreamFactory();
    SetRawCorrectionService(nullptr);
    RegisterRawCorrectionServices();
    CXRect dark;
    // The rectangle and the trims come from the sensor catalogue, so the picture follows its entry
    // for type 17 instead of repeating its numbers.
    GetSensorDarkArea(17, dark);
    int32_t trimLeft = 0, trimRight = 0;
    ASSERT_TRUE(GetSensorDarkMargins(17, trimLeft, trimRight));
    // Rows end exactly at the dark area's right edge; the height is at least 16 and leaves 12
    // lines below its top.
    const int width = dark.right, height = std::max(dark.top + 12, 16);
    const int innerLeft = dark.left + trimLeft, innerRight = dark.right - trimRight;
    std::vector<uint16_t> raw(size_t(width) * size_t(height), 5000);
    // Column innerRight is outside the crop set below but still holds 5000; the margin pattern
    // starts one column further right.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (x < innerLeft || x > innerRight)
                raw[size_t(y) * size_t(width) + size_t(x)] = uint16_t(((x + y) & 1) ? 1003 : 997);
    CaptureTest::sCapture c;
    c.width = width;
    c.height = height;
    c.previewIfd = false;
    auto h = CaptureTest::MakeCapture(c, raw);
    // Must be the type used for the catalogue lookup above, or the margins measured would not be
    // those filled here.
    h->SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, 17, kTypeLong);
    h->SetStringTag(kMakerNoteIfd, kHostRevisionMaker, "3.3.1");
    // The stored deviation is far from the 3 the margins hold, so a result near 3 proves a new
    // measurement.
    h->SetDoubleTag(kMakerNoteIfd, kBlackStandardDeviationRMaker, 40.0);
    const int32_t timing[7] = {8, 0, 0, 0, 0, 0, 25 * 256};
    CRawImageFileData::SetExposureTimingVariables(h.get(), timing);
    CRawImageFileData::SetRawCrop(h.get(), CXRect(innerLeft, 0, innerRight, height));
    lgtest::TempFolder folder;
    const std::string path = folder / "early.3fr";
    ASSERT_TRUE(RawImageTest::WriteHeaderFile(*h, path, true, 0));

    CRawImageFile file(CFileSpec(path.c_str(), CFileSpec::kReadOnly), false);
    // Checked before the description is built, because building it replaces the stored value.
    ASSERT_TRUE(file.BlackStandardDeviationRecalcNeeded());
    sRawDescription description(&file, nullptr);
    double measured = 0;
    // Reads the file's own header, which must now hold the measured value in place of 40.
    ASSERT_TRUE(CRawImageFileData::GetBlackStandardDeviation(file.GetRawTiffHeader(), &measured));
    EXPECT_NEAR(measured, 3.0, 0.05);
    EXPECT_NEAR(description.blackStandardDeviation, 3.0, 1.0) << "the measured value, as an integer";
    SetRawCorrectionService(nullptr);
}

}  // namespace
