// The 24-patch chart target: exposure and white balance from the measured patches, the
// exposure warnings at their edges, the unit weights and identity curves of its fit.
#include "processing/color/ColorTargetCC.h"

#include "core/image/GenImage.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// A measured chart: every patch `level` in each channel, the white-balance patch (2, 3) as
// given, one patch at `peak`.
std::unique_ptr<CGenImage> Measured(double level, CVector3 white, double peak)
{
    auto owned = std::make_unique<CGenImage>(6, 4, 3, 6, CGenImage::kZeroed, nullptr);
    CGenImage& image = *owned;
    for (int32_t r = 0; r < 4; ++r)
        for (int32_t c = 0; c < 6; ++c)
            for (int32_t k = 0; k < 3; ++k)
                reinterpret_cast<double*>(image.GetRow(r))[c * 3 + k] = level;
    double* w = reinterpret_cast<double*>(image.GetRow(3)) + 2 * 3;
    w[0] = white.x;
    w[1] = white.y;
    w[2] = white.z;
    reinterpret_cast<double*>(image.GetRow(1))[4 * 3 + 1] = peak;
    return owned;
}

TEST(ColorTargetCC, ChartDescription)
{
    CColorTargetCC target;
    EXPECT_EQ(target.GetColumns(), 6);
    EXPECT_EQ(target.GetRows(), 4);
    EXPECT_EQ(target.GetFitPatchCount(), 18);
    EXPECT_EQ(target.GetStandardLutN(), 2);
    EXPECT_EQ(target.GetReproLutN(), 2);
    int32_t fitted = 0;
    for (int32_t r = 0; r < 4; ++r)
        for (int32_t c = 0; c < 6; ++c)
            fitted += target.FlagAt(c, r, 0);
    EXPECT_EQ(fitted, 18);
    // The exposure and white-balance patches of the neutral row.
    EXPECT_EQ(target.At(CColorTargetBase::kReference, 3, 3, 0), 51.61);
    EXPECT_EQ(target.At(CColorTargetBase::kReference, 2, 3, 0), 66.67);
    EXPECT_EQ(target.At(CColorTargetBase::kReference, 5, 2, 2), -26.65);
    EXPECT_EQ(target.GetPatchColors(CColorTargetBase::kReference).GetColumn(22), CVector3(35.98, -0.0001, 0.0001));
}

TEST(ColorTargetCC, ExposureWarningsAndGains)
{
    struct sCase {
        double peak;
        ResultCode result;
    };
    const sCase cases[] = {
        {10999, kWarningSourceImageUnderExposed},
        {11000, kVarOK},
        {65534, kVarOK},
        {65535, kWarningSourceImageOverExposed},
    };
    const CVector3 white(8000, 10000, 9000);
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.peak);
        CColorTargetCC target;
        ASSERT_TRUE(target.SetPatchImage(CColorTargetBase::kMeasured, *Measured(4000, white, c.peak)));
        CVector3 gains;
        EXPECT_EQ(target.FitColorMatrix(gains), c.result);
        EXPECT_DOUBLE_EQ(gains.x, 10000.0 / 8000);
        EXPECT_EQ(gains.y, 1);
        EXPECT_DOUBLE_EQ(gains.z, 10000.0 / 9000);
        // Working colours: measured times the gains, over 65536; unit weights leave them.
        EXPECT_DOUBLE_EQ(target.At(CColorTargetBase::kWorking, 0, 0, 0), 4000 * gains.x / 65536);
        EXPECT_DOUBLE_EQ(target.At(CColorTargetBase::kWorking, 4, 1, 1), c.peak / 65536);
        EXPECT_DOUBLE_EQ(target.At(CColorTargetBase::kWeights, 1, 2, 0), 1.0);
        for (const std::vector<uint16_t>& curve : {target.GetRedCurve(), target.GetGreenCurve(), target.GetBlueCurve()}) {
            ASSERT_EQ(curve.size(), 65536u);
            for (size_t i = 0; i < curve.size(); ++i)
                ASSERT_EQ(curve[i], i);
        }
    }
}

TEST(ColorTargetCC, ExposureScaleAndUnusableWhitePatch)
{
    CColorTargetCC target;
    CGenImage reference(6, 4, 3, 6, CGenImage::kZeroed, nullptr);
    reinterpret_cast<double*>(reference.GetRow(3))[3 * 3 + 1] = 0.2;
    ASSERT_TRUE(target.SetPatchImage(CColorTargetBase::kReference, reference));
    std::unique_ptr<CGenImage> owned = Measured(20000, {20000, 20000, 20000}, 20000);
    CGenImage& measured = *owned;
    ASSERT_TRUE(target.SetPatchImage(CColorTargetBase::kMeasured, measured));
    CVector3 gains;
    EXPECT_EQ(target.FitColorMatrix(gains), kVarOK);
    EXPECT_DOUBLE_EQ(target.GetExposureScale(), 0.2 * 65536 / 20000);

    // A measured exposure patch without green leaves the scale as it was.
    reinterpret_cast<double*>(measured.GetRow(3))[3 * 3 + 1] = 0;
    CColorTargetCC dark;
    ASSERT_TRUE(dark.SetPatchImage(CColorTargetBase::kReference, reference));
    ASSERT_TRUE(dark.SetPatchImage(CColorTargetBase::kMeasured, measured));
    dark.FitColorMatrix(gains);
    EXPECT_EQ(dark.GetExposureScale(), 1.0);

    // A white patch without red (or blue) gives no gains: they stay (1, 1, 1).
    for (CVector3 white : {CVector3(0, 20000, 18000), CVector3(15000, 20000, -1)}) {
        CColorTargetCC target2;
        ASSERT_TRUE(target2.SetPatchImage(CColorTargetBase::kMeasured, *Measured(20000, white, 20000)));
        target2.FitColorMatrix(gains);
        EXPECT_EQ(gains, CVector3(1, 1, 1));
        EXPECT_DOUBLE_EQ(target2.At(CColorTargetBase::kWorking, 0, 0, 2), 20000.0 / 65536);
    }
    // Images of another size are refused.
    CGenImage wrong(5, 4, 3, 6, CGenImage::kZeroed, nullptr);
    EXPECT_FALSE(target.SetPatchImage(CColorTargetBase::kMeasured, wrong));
}

}  // namespace
