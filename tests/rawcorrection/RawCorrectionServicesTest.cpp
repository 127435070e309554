#include "processing/rawcorrection/RawCorrectionServices.h"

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

}  // namespace
