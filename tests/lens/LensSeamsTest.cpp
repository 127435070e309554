// The lens corrections as the layers below reach them: the lens info's distortion zoom, the
// raw data of a DNG and the RGB buffers of the raw file object.

#include "core/rawimage/RawImageFileDngServices.h"
#include "core/rawimage/RawImageFileServices.h"
#include "lens/AberrationFixture.h"
#include "processing/lens/ChromaticAberration.h"

#include <gtest/gtest.h>

#include <vector>

using namespace lenstest;

namespace {

constexpr int32_t kSensor = 8;
constexpr double kPitch = 6e-6;

// Freeing the lens map cache may print to stderr, so TearDown captures that output and drops it.
// GetCapturedStderr also ends the capture, so it must run even though its result is unused.
class LensSeamsTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        ::testing::internal::CaptureStderr();
        FreeLensMapCache();
        ::testing::internal::GetCapturedStderr();
        ForgetLenses();
    }
};

}  // namespace

TEST_F(LensSeamsTest, LensInfoDistortionZoomAndShiftedCoefficient)
{
    auto lens = LensWith({-3, 0.1, 0, 0, 0}, {2, 0, 0, 0, 0}, {10, 0, 0, 0, 0});
    ASSERT_TRUE(lens->HasCoefficients());
    double zoom = 0;
    // With a constant distortion term of 10 the zoom is 1000 / 990, about 1.0101. It absorbs the
    // whole term, so the returned coefficient is 0. Passing true instead returns the coefficient
    // unchanged and resets zoom to 1.
    EXPECT_NEAR(lens->GetDistortionZoom(600, 400, zoom, false, kPitch), 0, 1e-6);
    EXPECT_NEAR(zoom, 1000.0 / 990, 1e-9);
    EXPECT_DOUBLE_EQ(lens->GetDistortionZoom(600, 400, zoom, true, kPitch), lens->GetCoefficient(10));
    EXPECT_DOUBLE_EQ(zoom, 1);
    double c[15];
    lens->GetCoefficients(c);
    EXPECT_DOUBLE_EQ(lens->GetShiftedCoefficient(10, 600, 400, kPitch),
                     c[10] + CCorrectChromaticAberration::OldDistortionOffset(600, 400, c, kPitch));
    // A zero offset would let the sum above pass without any shift being applied.
    EXPECT_NE(CCorrectChromaticAberration::OldDistortionOffset(600, 400, c, kPitch), 0);
    // The coefficients have indices 0 to 14, so 15 is the first one out of range and yields 0.
    EXPECT_EQ(lens->GetShiftedCoefficient(15, 600, 400, kPitch), 0);
}

TEST_F(LensSeamsTest, DngRawDataAndPreviewBuffers)
{
    auto description = DescriptionWith({12, 0.4, 0, 0, 0}, {-10, -0.3, 0, 0, 0}, {-6, 0, 1, 0, 0});
    CLensInfo lens(description.get(), 5500, -1, -1, {}, -1);
    ASSERT_TRUE(lens.HasCoefficients());
    const int32_t w = 160, h = 120;
    auto mosaic = Chart(w, h, 1, 7);
    // Both copies are taken before either correction runs in place, so they start from identical
    // samples.
    std::vector<uint16_t> direct(mosaic->fData, mosaic->fData + size_t(w) * h), served = direct;
    CCorrectChromaticAberration(kSensor, &lens, 1, 1, w, kPitch, h, {})
        .CorrectBayerInPlace(direct.data(), CXRect(0, 0, w, h), CXRect(0, 0, w, h));
    auto raw = GetRawLensCorrectionService();
    ASSERT_NE(raw, nullptr);
    sRawLensCorrectionRequest request;
    request.sensorType = kSensor;
    request.lens = &lens;
    // 5 is 4 + 1, while the engine above ran with 1 alone: the fall-off bit must leave raw data
    // unaffected.
    request.flags = 5;
    request.pixelPitchMeters = kPitch;
    EXPECT_TRUE(raw->CorrectRawData(served.data(), w, h, request));
    EXPECT_EQ(served, direct);
    // Rules out a match between two buffers that were both left untouched.
    EXPECT_NE(served, std::vector<uint16_t>(mosaic->fData, mosaic->fData + size_t(w) * h));
    EXPECT_FALSE(raw->CorrectRawData(nullptr, w, h, request));

    // A preview buffer through the raw file object's service: the lens map of the sensor.
    auto chart = Chart(w, h, 3, 15);
    std::vector<uint16_t> preview(chart->fData, chart->fData + size_t(w) * h * 3), expected = preview;
    // The request below sets no temperature or other lens settings, so these arguments have to
    // agree with its defaults. Changing those defaults can break the comparison.
    CLensInfo again(description.get(), 5000, -1, 0, {}, -1);
    ApplyChromaticAberrationCorrection(expected.data(), w, h, kSensor, &again, 6, kPitch, 100, {});
    sLensCorrectionRequest buffer;
    buffer.description = description;
    buffer.sensorType = kSensor;
    buffer.pixelPitchMeters = kPitch;
    // 6 is 2 + 4, distortion and fall-off without the aberration bit, as in the direct call.
    buffer.flag = 6;
    buffer.chromaticAmount = 100;
    auto service = GetLensCorrectionService();
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(service->CorrectBufferForLens(preview.data(), w, h, buffer, {}));
    EXPECT_EQ(preview, expected);
    EXPECT_NE(preview, std::vector<uint16_t>(chart->fData, chart->fData + size_t(w) * h * 3));
}
