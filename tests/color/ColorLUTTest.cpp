// The hue/saturation LUT: the grid fit, its fallbacks, the adjustments and their windows, and
// a known truth: a chart seen through a known distortion and a local hue twist is brought
// back by the white-keeping matrix and the reproduction table, judged by LittleCMS's
// CIEDE2000.
#include "processing/color/ColorLUT.h"

#include "core/image/MatrixFit.h"
#include "tests/color/CgatsFixtures.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

size_t NodeIndex(int32_t cb, int32_t cr)
{
    return 2 * (size_t(cr - CColorLUT::kCrStart) * CColorLUT::kColumns + size_t(cb - CColorLUT::kCbStart));
}

// XYZ (D50) of a luminance and chroma in chroma units.
CVector3 FromChroma(double y, double cb, double cr)
{
    return CColorLUT::GetChromaMatrix().Inverse() * CVector3(y, cb * y, cr * y);
}

CVector3 LabToXYZ(const CVector3& lab)
{
    cmsCIELab l{lab.x, lab.y, lab.z};
    cmsCIEXYZ xyz;
    cmsLab2XYZ(cmsD50_XYZ(), &xyz, &l);
    return {xyz.X, xyz.Y, xyz.Z};
}

double DeltaE2000(const CVector3& xyz1, const CVector3& xyz2)
{
    cmsCIEXYZ a{xyz1.x, xyz1.y, xyz1.z}, b{xyz2.x, xyz2.y, xyz2.z};
    cmsCIELab la, lb;
    cmsXYZ2Lab(cmsD50_XYZ(), &la, &a);
    cmsXYZ2Lab(cmsD50_XYZ(), &lb, &b);
    return cmsCIE2000DeltaE(&la, &lb, 1, 1, 1);
}

CMatrix3x CheckerXYZ()
{
    CMatrix3x list(24, false);
    for (int32_t i = 0; i < 24; ++i)
        list.SetColumn(LabToXYZ({lgtest::kChecker[i].l, lgtest::kChecker[i].a, lgtest::kChecker[i].b}), i);
    return list;
}

// A random spread of colours over the chroma plane (the 140-patch chart stands in).
CMatrix3x RandomXYZ(int32_t count, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> l(25, 90), ab(-60, 60);
    CMatrix3x list(count, false);
    for (int32_t i = 0; i < count; ++i)
        list.SetColumn(LabToXYZ({l(rng), ab(rng), ab(rng)}), i);
    return list;
}

double MaxMove(const CColorLUT& lut)
{
    double move = 0;
    for (size_t i = 0; i < lut.GetInput().size(); ++i)
        move = std::max(move, std::fabs(lut.GetCorrected()[i] - lut.GetInput()[i]));
    return move;
}

TEST(ColorLUT, SameColoursFitTheIdentityBeforeTheAdjustments)
{
    const CMatrix3x chart = CheckerXYZ();
    CColorLUT lut(chart, chart, 0);
    lut.BuildPlain(10);
    EXPECT_LT(MaxMove(lut), 1e-9);
    // The reproduction adjustments turn the nodes of their hue windows only.
    lut.BuildRepro(0);
    const double inWindow = 0.5;  // chroma units, at hue 105 degrees
    const int32_t cb = int32_t(std::lround(32 * inWindow * std::cos(105 * kPi / 180)));
    const int32_t cr = int32_t(std::lround(32 * inWindow * std::sin(105 * kPi / 180)));
    const size_t turned = NodeIndex(cb, cr);
    const double before = std::atan2(lut.GetInput()[turned + 1], lut.GetInput()[turned]);
    const double after = std::atan2(lut.GetCorrected()[turned + 1], lut.GetCorrected()[turned]);
    EXPECT_GT((after - before) * 180 / kPi, 1.0);
    EXPECT_LT((after - before) * 180 / kPi, 1.7);
    const size_t away = NodeIndex(16, -16);  // hue 315 degrees
    EXPECT_NEAR(lut.GetCorrected()[away], 16, 1e-12);
    EXPECT_NEAR(lut.GetCorrected()[away + 1], -16, 1e-12);
}

TEST(ColorLUT, NearestCountsAndTheirLimits)
{
    struct sCase {
        int32_t patches;
        bool repro;
        int32_t n;
        int32_t used;
    };
    const sCase cases[] = {{30, false, 0, 25}, {30, false, 1, 2}, {30, true, 0, 10}, {100, false, 500, 100}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.n);
        const CMatrix3x reference = RandomXYZ(c.patches, 7);
        const double tilt[3] = {1.02, 1.0, 0.97};
        CColorLUT lut(reference.ScaleByVector(tilt), reference, 0);
        c.repro ? lut.BuildRepro(c.n) : lut.BuildStandard(c.n);
        EXPECT_EQ(lut.GetNearestCount(), c.used);
    }
    // Never more than the patches there are.
    CColorLUT chart(CheckerXYZ().Scaled(0.9), CheckerXYZ(), 0);
    chart.BuildStandard(0);
    EXPECT_EQ(chart.GetNearestCount(), 24);

    // A black patch has no chroma and is left out; with fewer than two patches the table is
    // the identity.
    CMatrix3x two(2, false);
    two.SetColumn({0.2, 0.25, 0.1}, 0);
    two.SetColumn({0, 0, 0}, 1);
    CMatrix3x twoRef = two.Scaled(1.1);
    CColorLUT lonely(two, twoRef, 0);
    lonely.BuildStandard(0);
    EXPECT_EQ(lonely.GetPatches().size(), 1u);
    EXPECT_EQ(lonely.GetNearestCount(), 0);
    EXPECT_EQ(MaxMove(lonely), 0);
}

TEST(ColorLUT, NodesWhosePointsFixNoPlaneTakeTheirMeanOffset)
{
    // Patches on the Cb axis: the nodes of that row and their nearest patches lie on one
    // line, which fixes no plane. Every offset is (0.01, 0.02), so every node moves by that.
    CMatrix3x measured(6, false), reference(6, false);
    for (int32_t i = 0; i < 6; ++i) {
        const double cb = -0.3 + 0.15 * i;
        measured.SetColumn(FromChroma(0.4, cb, 0), i);
        reference.SetColumn(FromChroma(0.4, cb + 0.01, 0.02), i);
    }
    CColorLUT lut(measured, reference, 0);
    lut.BuildPlain(4);
    for (int32_t cb : {-20, 0, 5, 84})
        for (int32_t cr : {-32, 0, 56}) {
            SCOPED_TRACE(std::to_string(cb) + ", " + std::to_string(cr));
            const size_t i = NodeIndex(cb, cr);
            EXPECT_NEAR(lut.GetCorrected()[i] - cb, 32 * 0.01, 1e-6);
            EXPECT_NEAR(lut.GetCorrected()[i + 1] - cr, 32 * 0.02, 1e-6);
        }
}

TEST(ColorLUT, OriginStaysAndCornersSmoothOverFour)
{
    const CMatrix3x chart = CheckerXYZ();
    const CMatrix3x3 tilt(1.05, -0.04, 0.01, 0.02, 0.97, 0.03, -0.02, 0.05, 1.04);
    CColorLUT lut(tilt * chart, chart, 0);
    lut.BuildStandard(0);
    const size_t origin = NodeIndex(0, 0);
    EXPECT_EQ(lut.GetCorrected()[origin], 0);
    EXPECT_EQ(lut.GetCorrected()[origin + 1], 0);
    // Just inside the last protection's outer radius (0.1 = 3.2 nodes) the move is damped.
    EXPECT_LT(std::fabs(lut.GetCorrected()[NodeIndex(2, 0)] - 2), 0.5 * std::fabs(lut.GetCorrected()[NodeIndex(40, 0)] - 40));

    lut.BuildPlain(5);
    const std::vector<double> before = lut.GetCorrected();
    lut.Smooth(1);
    const size_t corner = NodeIndex(CColorLUT::kCbStart, CColorLUT::kCrStart);
    double mean = 0;
    for (int32_t dr = 0; dr < 2; ++dr)
        for (int32_t dc = 0; dc < 2; ++dc) {
            const size_t j = NodeIndex(CColorLUT::kCbStart + dc, CColorLUT::kCrStart + dr);
            mean += (before[j] - lut.GetInput()[j]) / 4;
        }
    EXPECT_NEAR(lut.GetCorrected()[corner] - lut.GetInput()[corner], mean, 1e-12);
}

TEST(ColorLUT, HueWindows)
{
    CColorLUT::sAdjustment standard, second, plain, plainSecond;
    CColorLUT::GetAdjustments(0, false, standard, second);
    CColorLUT::GetAdjustments(5, false, plain, plainSecond);
    auto at = [](double hue) {
        return std::pair<double, double>{0.3 * std::cos(hue * kPi / 180), 0.3 * std::sin(hue * kPi / 180)};
    };
    struct sCase {
        double hue;
        const CColorLUT::sAdjustment* set;
        double weight;
    };
    const sCase cases[] = {
        {105, &standard, 1.0}, {85, &standard, 2.0 / 18}, {85, &plain, 0.0}, {105, &plain, 1.0}, {130, &second, 1.0},
    };
    for (const sCase& c : cases) {
        auto [x, y] = at(c.hue);
        EXPECT_NEAR(CColorLUT::AdjustmentWeight(x, y, *c.set), c.weight, 1e-9) << c.hue;
    }
    EXPECT_EQ(standard.hueStart, 83);
    EXPECT_EQ(plain.hueStart, 90);
    CColorLUT::sAdjustment strong, strongSecond;
    CColorLUT::GetAdjustments(9, true, strong, strongSecond);
    EXPECT_EQ(strongSecond.factor, 1.05);
}

// (Y, Cb/Y, Cr/Y) of an XYZ triple.
CVector3 ChromaOf(const CVector3& xyz)
{
    const CVector3 ycc = CColorLUT::GetChromaMatrix() * xyz;
    return {ycc.x, ycc.y / ycc.x, ycc.z / ycc.x};
}

// The table's bilinear value at a chroma point, in chroma units.
CVector3 ApplyTable(const CColorLUT& lut, const CVector3& xyz)
{
    const CVector3 c = ChromaOf(xyz);
    const double u = c.y * 32 - CColorLUT::kCbStart, v = c.z * 32 - CColorLUT::kCrStart;
    const int32_t i0 = std::clamp(int32_t(std::floor(u)), 0, CColorLUT::kColumns - 2);
    const int32_t j0 = std::clamp(int32_t(std::floor(v)), 0, CColorLUT::kRows - 2);
    const double fu = u - i0, fv = v - j0;
    double out[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
        auto node = [&](int32_t di, int32_t dj) {
            return lut.GetCorrected()[NodeIndex(CColorLUT::kCbStart + i0 + di, CColorLUT::kCrStart + j0 + dj) + size_t(k)];
        };
        out[k] = (node(0, 0) * (1 - fu) + node(1, 0) * fu) * (1 - fv) + (node(0, 1) * (1 - fu) + node(1, 1) * fu) * fv;
    }
    return FromChroma(c.x, out[0] / 32, out[1] / 32);
}

TEST(ColorLUT, MatrixAndReproductionTableUndoAKnownDistortion)
{
    const CMatrix3x reference = CheckerXYZ();
    const CMatrix3x3 distortion = CMatrix3x3(0.86, 0.17, -0.04, 0.09, 0.93, -0.05, 0.03, -0.12, 1.11).NormalizeToWhite();
    CMatrix3x measured = distortion * reference;
    // A local twist: colours of hue 20 to 80 degrees in the chroma plane turn by 12 degrees.
    for (int32_t i = 0; i < 24; ++i) {
        const CVector3 c = ChromaOf(measured.GetColumn(i));
        const double hue = std::atan2(c.z, c.y) * 180 / kPi;
        if (hue > 20 && hue < 80) {
            const double t = 12 * kPi / 180;
            measured.SetColumn(FromChroma(c.x, c.y * std::cos(t) - c.z * std::sin(t), c.y * std::sin(t) + c.z * std::cos(t)), i);
        }
    }
    double before = 0;
    for (int32_t i = 0; i < 24; ++i)
        before += DeltaE2000(measured.GetColumn(i), reference.GetColumn(i)) / 24;

    CMatrix3x3 m;
    const double white[3] = {1, 1, 1};
    ASSERT_EQ(FitMatrixKeepingWhite(measured, m, reference, white), kVarOK);
    const CMatrix3x matrixed = m * measured;
    CColorLUT lut(matrixed, reference, 0);
    lut.BuildRepro(0);
    double matrixOnly = 0, after = 0;
    for (int32_t i = 0; i < 24; ++i) {
        matrixOnly += DeltaE2000(matrixed.GetColumn(i), reference.GetColumn(i)) / 24;
        after += DeltaE2000(ApplyTable(lut, matrixed.GetColumn(i)), reference.GetColumn(i)) / 24;
    }
    std::printf("mean CIEDE2000 of the chart: %.3f measured, %.3f after the matrix, %.3f after the table\n", before,
                matrixOnly, after);
    EXPECT_GT(before, 2.0);
    // The twist is local: the matrix alone cannot take it out, the table does.
    EXPECT_LT(after, 0.7 * matrixOnly);
    EXPECT_LT(after, 0.3 * before) << "mean CIEDE2000 " << before << " -> " << after;
}

}  // namespace
