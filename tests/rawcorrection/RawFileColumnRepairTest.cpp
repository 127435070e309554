// The raw file's repair of defective columns in captures of the early host, through the raw
// correction's registered service: a capture file with its calibration block is written,
// read back, and its listed column rebuilt from the neighbours.

#include "core/foundation/StreamFactory.h"
#include "core/rawfile/RawImageFileData.h"
#include "core/rawimage/RawImageFile.h"
#include "core/rawimage/RawImageFileServices.h"
#include "processing/rawcorrection/RawCorrectionServices.h"
#include "support/CalibrationBlockBuilder.h"
#include "support/TempFolder.h"
#include "tests/rawimage/RawImageFileFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

using namespace TiffTags;

namespace {

constexpr int32_t kW = 64, kH = 40;
constexpr uint32_t kSerial = 0x00C0FFEE;
constexpr uint16_t kDefect = 30;

// A smooth Bayer scene: red and blue carry fixed shares of a gentle ramp.
std::vector<uint16_t> Scene()
{
    std::vector<uint16_t> raw(size_t(kW * kH));
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x) {
            const double l = 3000 + 30 * x + 20 * y;
            const double share = (x & 1) == 0 && (y & 1) == 0 ? 0.8 : (x & 1) == 1 && (y & 1) == 1 ? 0.6 : 1.0;
            raw[size_t(y * kW + x)] = uint16_t(std::lround(l * share));
        }
    return raw;
}

// The back's calibration block with one defective column of kind 1 in its defect list.
std::vector<uint8_t> CalibrationBlock()
{
    lgtest::CalibrationBlockBuilder b(30, kW, kH);
    b.Set32(12, kSerial).Set8(41, 14);
    b.AddWords(108, {1, kDefect, 1, 0, 0});
    return b.Bytes();
}

TEST(RawFileColumnRepair, ListedColumnsOfAnEarlyHostsCaptureAreRebuilt)
{
    InitStreamFactory();
    RegisterRawCorrectionServices();
    const std::vector<uint16_t> truth = Scene();
    std::vector<uint16_t> stored = truth;
    for (int32_t y = 0; y < kH; ++y)
        stored[size_t(y * kW + kDefect)] = 0;

    CaptureTest::sCapture c;
    c.width = kW;
    c.height = kH;
    auto header = CaptureTest::MakeCapture(c, stored);
    header->SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, 13, kTypeLong);
    // Marked as column-repaired by the early host, which did not repair them.
    CRawImageFileData::SetRawCorrection(header.get(), 0x08000000 | 0x2000 | 0x4000 | 0x8100);
    header->SetIntegerTag(kMakerNoteIfd, kCaptureSourceMaker, 2, kTypeLong);
    header->SetStringTag(kMakerNoteIfd, kHostRevisionMaker, "1.2");
    CRawImageFileData::SetImageUniqueID(header.get(), uint64_t(kSerial) << 32 | 0x1234);
    const std::vector<uint8_t> block = CalibrationBlock();
    header->SetTagBytes(kMakerNoteIfd, kCorrectionDataMaker, block.data(), uint32_t(block.size()), true,
                        kTypeUndefined);
    lgtest::TempFolder folder;
    const std::string path = folder / "early.3fr";
    ASSERT_TRUE(RawImageTest::WriteHeaderFile(*header, path, true));

    CRawImageFile file(CFileSpec(path.c_str(), CFileSpec::kReadOnly), false);
    std::vector<uint16_t> samples(truth.size());
    uint64_t count = samples.size();
    ASSERT_EQ(file.ReadRawData(samples.data(), count, false, true, nullptr, {}, nullptr), truth.size());
    // The repair leaves 12 rows at the top and bottom alone.
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x) {
            const size_t i = size_t(y * kW + x);
            if (x == kDefect && y >= 13 && y < kH - 12) {
                EXPECT_NEAR(samples[i], truth[i], truth[i] * 0.01) << x << "," << y;
            } else if (x != kDefect || y < 12 || y >= kH - 12) {
                EXPECT_EQ(samples[i], stored[i]) << x << "," << y;
            }
        }
    SetRawCorrectionService(nullptr);
}

}  // namespace
