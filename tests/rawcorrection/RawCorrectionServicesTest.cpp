#include "processing/rawcorrection/RawCorrectionServices.h"

#include "core/foundation/Geometry.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/rawimage/RawImageFileServices.h"
#include "support/CalibrationBlockBuilder.h"

#include <gtest/gtest.h>

namespace {

TEST(RawCorrectionServices, TheRawFileReadsCalibrationHeadersThroughTheRegisteredReader)
{
    RegisterRawCorrectionServices();
    struct Case {
        uint16_t version, sensitivity;
        bool valid;
        int32_t gain;
    } cases[] = {{30, 24576, true, 24576}, {30, 0, true, 1 << 14}, {5, 24576, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        lgtest::CalibrationBlockBuilder b(c.version, 8, 4);
        b.Set32(12, 4711).Set8(41, 14).Set16(188, c.sensitivity);
        b.AddWords(108, {0});
        std::vector<uint8_t> bytes = b.Bytes();
        CStreamDirectMemory stream(bytes.data(), bytes.size());
        sCalibrationHeaderInfo info;
        ASSERT_EQ(SetHeaderFromStream(stream, info), c.valid);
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
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 40; ++x)
            if (x < 9 || x > 30)
                raw[y * 40 + x] = uint16_t(((x + y) & 1) ? 1003 : 997);
    double levels[4] = {0, 0, 0, 0};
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

}  // namespace
