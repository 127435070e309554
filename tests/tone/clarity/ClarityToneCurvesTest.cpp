// Clarity's tone curves: the shadow lift and highlight compression around a pivot, their
// combination, the inverse of a curve, the mapping of float images and the "clsf" gradation.
#include "processing/tone/clarity/ClarityToneCurves.h"

#include "ClaritySupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

using lgtest::ScopedKey;

namespace {

// Checks tone curves held as 65536 floats, entry i standing for the input i / 65535, against
// formulas and against this identity line. Shadow and highlight curves are built alone and
// combined, a curve is inverted and the inverse read back through the original, and float images
// are mapped through a curve. Settings are put in force by scoped keys, so a curve reflects the
// keys alive when it is built, and reference curves are made before a key changes. Some tests also
// read the log or the dump folder for effects that the returned curves do not show.
float Identity(size_t i) { return float(i) / 65535.0f; }

// Empties the folder so that a file found later must come from the calling test. The error code
// overload of remove_all does not throw on file system errors, and the path is asked for again
// after the removal.
std::filesystem::path FreshDumpFolder()
{
    std::error_code ec;
    std::filesystem::remove_all(CGenImage::GetDumpFolder(), ec);
    return CGenImage::GetDumpFolder();
}

std::vector<std::string> Lines(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(ClarityToneCurves, AmountsZeroGiveTheIdentity)
{
    // Both ends of the range are among the pivots, since a scale derived from the pivot is most at
    // risk there.
    for (int pivot : {0, 1000, 32768, 65535}) {
        const ToneCurve curves[] = {MakeClarityToneCurve(0, 0, pivot), MakeShadowCurve(0, pivot),
                                    MakeHighlightCurve(0, pivot)};
        for (const ToneCurve& c : curves) {
            ASSERT_EQ(c.size(), 65536u);
            for (size_t i = 0; i < c.size(); i += 97)
                EXPECT_NEAR(c[i], Identity(i), 1e-6) << pivot << " " << i;
            // Steps of 97 end at 65475, so the last entry needs its own check.
            EXPECT_NEAR(c[65535], 1.0f, 1e-6) << pivot;
        }
    }
}

TEST(ClarityToneCurves, ShadowLiftBelowThePivot)
{
    // At mid scale the stretch is 1: the curve is the base lift itself.
    const ToneCurve mid = MakeShadowCurve(100, 32768);
    // Entry 16384 is half the pivot: the square root raises it from about 0.25 to 0.3536. The next
    // line repeats the check with the unrounded formula and a tighter tolerance.
    EXPECT_NEAR(mid[16384], 0.3536, 1e-4);
    EXPECT_NEAR(mid[16384], 0.5 * std::sqrt(32768.0 / 65535.0), 1e-6);
    for (size_t i = 32768; i < 65536; i += 331)
        EXPECT_FLOAT_EQ(mid[i], Identity(i)) << i;

    // Pivot 0 is taken as 0.5 % of full scale: k is about 100, the lift ends below 328.
    const ToneCurve low = MakeShadowCurve(100, 0);
    EXPECT_EQ(low[0], 0.0f);
    for (size_t i = 1; i < 328; ++i)
        EXPECT_GT(low[i], Identity(i)) << i;
    // A square root scaled to a pivot near 327.7 gains sqrt(327.7 / 100), about 1.81, at entry
    // 100, so 1.5 leaves a margin.
    EXPECT_GT(low[100], 1.5f * Identity(100));
    // From the pivot to about twice its value a rounding error is tolerated; from 656 on the
    // entries must equal the identity exactly.
    for (size_t i = 328; i < 656; ++i)
        EXPECT_NEAR(low[i], Identity(i), 2e-7) << i;
    for (size_t i = 656; i < 65536; i += 7)
        EXPECT_EQ(low[i], Identity(i)) << i;

    // Half the amount is half way to the identity; the curve rises throughout.
    const ToneCurve half = MakeShadowCurve(50, 0);
    EXPECT_NEAR(half[100], (low[100] + Identity(100)) / 2, 1e-6);
    // Equal neighbours pass, as the curve must not fall but may stay level. ASSERT stops at the
    // first bad entry instead of reporting thousands.
    for (size_t i = 1; i < 65536; ++i)
        ASSERT_GE(mid[i], mid[i - 1]) << i;
}

TEST(ClarityToneCurves, HighlightCompressionAboveThePivot)
{
    const ToneCurve c = MakeHighlightCurve(100, 0);
    EXPECT_EQ(c[0], 0.0f);
    // The top entry ends at 65535 / 65536, just short of 1, unlike the identity's last entry.
    EXPECT_FLOAT_EQ(c[65535], 65535.0f / 65536.0f);
    for (size_t i = 1; i <= 327; ++i)
        EXPECT_EQ(c[i], Identity(i)) << i;
    // Sampling starts at 400, somewhat past the pivot near 328, because the compression does not
    // set in at the pivot itself.
    for (size_t i = 400; i < 65535; i += 173)
        EXPECT_LT(c[i], Identity(i)) << i;
    for (size_t i = 329; i < 65535; ++i)
        ASSERT_GE(c[i], c[i - 1]) << i;
    // A pivot of 30000 compresses only above 36000.
    const ToneCurve p = MakeHighlightCurve(100, 30000);
    // 35000 lies above the pivot of 30000 but below the onset at 36000, so it must still match the
    // identity exactly.
    EXPECT_EQ(p[35000], Identity(35000));
    EXPECT_LT(p[50000], Identity(50000));
}

TEST(ClarityToneCurves, CombinationAddsBothHalves)
{
    const ToneCurve s = MakeShadowCurve(100, 10000), h = MakeHighlightCurve(100, 10000);
    const ToneCurve c = MakeClarityToneCurve(100, 100, 10000);
    // Each half already contains the identity, so one copy is subtracted from the sum. Below the
    // pivot, for instance, the highlight half is the identity and the shadow lift alone remains.
    for (size_t i = 0; i < 65536; i += 509)
        EXPECT_FLOAT_EQ(c[i], s[i] + h[i] - Identity(i)) << i;
    // Curves of unequal length are not combined: the first comes back unchanged and the mismatch
    // is logged.
    EXPECT_EQ(CombineToneCurves(s, ToneCurve(3, 0.0f)), s);
    EXPECT_TRUE(lgtest::LogContains("CombineToneCurves() curves of 65536 and 3 entries"));
}

TEST(ClarityToneCurves, GammaKeys)
{
    {
        ScopedKey gamma("MaxShadowGamma", 4);
        // The exponent is the reciprocal of the key: 4 gives 0.25, raising the half-pivot entry to
        // about 0.42, where the default square root gave 0.354.
        EXPECT_NEAR(MakeShadowCurve(100, 32768)[16384], 0.5 * std::pow(32768.0 / 65535.0, 0.25), 1e-6);
    }
    // A gamma of 0 or below would put infinities into the curve: the default stands in.
    const ToneCurve standard = MakeHighlightCurve(100, 20000);
    for (double bad : {0.0, -2.0}) {
        ScopedKey gamma("MaxHRGamma", bad);
        EXPECT_EQ(MakeHighlightCurve(100, 20000), standard) << bad;
    }
    EXPECT_TRUE(lgtest::LogContains("MaxHRGamma -2 is not a positive gamma"));
}

TEST(ClarityToneCurves, InverseOfRisingAndFlatCurves)
{
    ToneCurve identity(65536);
    for (size_t i = 0; i < identity.size(); ++i)
        identity[i] = Identity(i);
    const ToneCurve inverse = InvertCurve(identity);
    ASSERT_EQ(inverse.size(), 65536u);
    // Sampled at j / 65536 on the input's own 1/65535 steps: within a 16-bit step of j / 65535.
    for (size_t j = 0; j < 65536; ++j)
        ASSERT_NEAR(inverse[j], Identity(j), 1.0 / 32768) << j;

    // The inverse of the shadow lift undoes it: each result is the fractional entry index
    // (over 65536) at which the lift, interpolated, reaches j / 65536.
    const ToneCurve lift = MakeShadowCurve(100, 20000);
    const ToneCurve back = InvertCurve(lift);
    for (size_t j = 0; j < 65535; j += 211) {
        const double x = double(back[j]) * 65536.0;
        // Capped at 65534 so that entry e + 1 in the interpolation below still exists.
        const size_t e = std::min(size_t(x), size_t(65534));
        // Reads the lift between two entries: back[j] = 0.25 gives x = 16384 with no fraction, so
        // the result is lift[16384] itself.
        const double reached = lift[e] + (x - double(e)) * (lift[e + 1] - lift[e]);
        EXPECT_NEAR(reached, j / 65536.0, 2e-6) << j;
    }

    // A curve with flat stretches: each takes its segment's start, nothing divides by zero.
    ToneCurve steps(1000);
    // Integer division makes ten runs of 100 equal entries, 0.0 to 0.9: entry 250 gives 2 / 10 =
    // 0.2. Targets above 0.9 are never reached by the curve, yet their results must also be finite
    // and within 0 to 1.
    for (size_t i = 0; i < steps.size(); ++i)
        steps[i] = float(i / 100) / 10.0f;
    const ToneCurve flat = InvertCurve(steps);
    for (size_t j = 0; j < flat.size(); ++j) {
        ASSERT_TRUE(std::isfinite(flat[j])) << j;
        ASSERT_GE(flat[j], 0.0f) << j;
        ASSERT_LE(flat[j], 1.0f) << j;
    }
    EXPECT_TRUE(InvertCurve({}).empty());
}

TEST(ClarityToneCurves, TextDumpsOnlyUnderTheirKey)
{
    const std::filesystem::path folder = FreshDumpFolder();
    ToneCurve identity(65536);
    for (size_t i = 0; i < identity.size(); ++i)
        identity[i] = Identity(i);
    // The results are dropped; these two calls matter for the files they must not leave behind.
    InvertCurve(identity);
    MakeClsfGradation();
    EXPECT_FALSE(std::filesystem::exists(folder / "inverse.txt"));
    EXPECT_FALSE(std::filesystem::exists(folder / "gradation.txt"));

    ScopedKey dump("DumpPyramids", 1);
    ScopedKey clsf("clsf", 50);
    InvertCurve(identity);
    MakeClsfGradation();
    const std::vector<std::string> inverse = Lines(folder / "inverse.txt");
    ASSERT_EQ(inverse.size(), 65536u);
    EXPECT_EQ(inverse[0], "0.000000");
    const std::vector<std::string> gradation = Lines(folder / "gradation.txt");
    // One line more than the curve has entries: the strength comes first, then the 65536 values.
    ASSERT_EQ(gradation.size(), 65537u);
    EXPECT_EQ(gradation[0], "28.000000");  // 50 x 0.56
    EXPECT_EQ(gradation[65536], "0.999985");
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        EXPECT_EQ(entry.path().extension(), ".txt") << entry.path();
}

TEST(ClarityToneCurves, ApplyCurveClampsItsLookups)
{
    ToneCurve square(65536);
    for (size_t i = 0; i < square.size(); ++i)
        square[i] = Identity(i) * Identity(i);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto image = std::make_unique<CGenImage>(3, 2, 3, 5, CGenImage::kZeroed, nullptr);
    // The samples cover ordinary values, both exact ends, values outside 0 to 1, a NaN and
    // magnitudes far too large to convert to an index.
    const float values[18] = {0.5f, 0.25f, 1.0f, -0.5f, 2.0f, nan, 0.1f, 0.2f, 0.3f,
                              0,    1,     0,    0.75f, 0.5f, 0,   1e30f, -1e30f, 0};
    for (int32_t y = 0; y < 2; ++y)
        std::copy_n(values + 9 * y, 9, reinterpret_cast<float*>(image->GetRow(y)));
    const std::unique_ptr<CGenImage> mapped = ApplyCurve(*image, square);
    ASSERT_NE(mapped, nullptr);
    ASSERT_EQ(mapped->fChannels, 3);
    for (int32_t y = 0; y < 2; ++y) {
        const float* in = values + 9 * y;
        const float* out = reinterpret_cast<const float*>(mapped->GetRow(y));
        for (int i = 0; i < 9; ++i) {
            // NaN is replaced before the clamp, since std::clamp would pass it on and converting
            // it to an index is undefined.
            const float v = std::isnan(in[i]) ? 0.0f : std::clamp(in[i], 0.0f, 1.0f);
            // The index is truncated, not rounded: 0.5 x 65535 = 32767.5 looks up entry 32767.
            EXPECT_NEAR(out[i], square[size_t(v * 65535.0f)], 1e-7) << y << " " << i;
        }
    }
    // The source is unchanged.
    EXPECT_EQ(reinterpret_cast<const float*>(image->GetRow(0))[0], 0.5f);
    // A 16-bit image and an empty curve are both refused with a null result.
    const auto gray16 = lgtest::Gray16(2, 2, {7});
    EXPECT_EQ(ApplyCurve(*gray16, square), nullptr);
    EXPECT_EQ(ApplyCurve(*image, {}), nullptr);
}

TEST(ClarityToneCurves, ClsfGradation)
{
    const ToneCurve plain = MakeClsfGradation();
    ASSERT_EQ(plain.size(), 65536u);
    // Without the key the gradation is a straight line over 65536, not over 65535 as Identity()
    // has it.
    for (size_t i = 0; i < plain.size(); i += 101)
        EXPECT_NEAR(plain[i], float(i) / 65536.0f, 1e-6) << i;

    ScopedKey clsf("clsf", 100);
    const ToneCurve strong = MakeClsfGradation();
    // Through every knot, 56 % of the way to its target.
    const int knots[] = {256, 1024, 8192, 24064, 35000, 65535};
    const int targets[] = {1640, 5296, 16600, 26600, 35240, 65535};
    // Knot 1024 with target 5296 must give 1024 + 4272 x 0.56 = 3416.32. The tolerance is in
    // 16-bit units, hence the scaling by 65536. The last knot is its own target, so the strength
    // cannot move it.
    for (int k = 0; k < 6; ++k)
        EXPECT_NEAR(strong[size_t(knots[k])] * 65536.0, knots[k] + (targets[k] - knots[k]) * 0.56, 0.05) << knots[k];
}

}  // namespace
