// The colour correction tables: set up from a LUT file written by Python's plistlib and from
// calibration records, the neutral band, the linearisation curves, the widened grid, the cache
// of the last setup, refused grids, the debug output variant 15, the one-pixel evaluation
// against the row operation, and the grid dump.
#include "core/image/ColorCorrection.h"

#include "color/ColorTestSupport.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/StreamFactory.h"
#include "core/image/VectorMethods.h"
#include "processing/color/CLCalibration.h"
#include "processing/color/CalibrationTable.h"
#include "processing/color/XMLLut.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using ColorTest::ScopedKeys;

constexpr int32_t kLutKey = 1035;

// A LUT over the grid -4..6 x -3..2 (DivFactor 16) whose standard tables move every node by
// (2, 1) and whose reproduction tables by (-1, 0).
void WriteTestLut(const std::string& grid = "[-4, 6, -3, 2]")
{
    auto t = [&](int dcb, int dcr) {
        return "{\"grid\": " + grid + ", \"add\": [" + std::to_string(dcb) + ", " + std::to_string(dcr) + "]}";
    };
    std::string bounds = grid.substr(1, grid.size() - 2);
    int cbS = 0, cbE = 0, crS = 0, crE = 0;
    std::sscanf(bounds.c_str(), "%d, %d, %d, %d", &cbS, &cbE, &crS, &crE);
    const std::string json = "{\"Version\": \"1.0\", \"tf\": 5000, \"tt\": 3000, \"CbS\": " + std::to_string(cbS) +
                             ", \"CbE\": " + std::to_string(cbE) + ", \"CrS\": " + std::to_string(crS) +
                             ", \"CrE\": " + std::to_string(crE) +
                             ", \"DivFactor\": 16, \"mf\": [0.2,0,0, 0,0.2,0, 0,0,0.2], "
                             "\"LUTTableFlashStd\": " + t(2, 1) + ", \"LUTTableTSStd\": " + t(2, 1) +
                             ", \"LUTTableFlashRepro\": " + t(-1, 0) + ", \"LUTTableTSRepro\": " + t(-1, 0) + "}";
    ColorTest::WriteNameList({{kLutKey, "LUTTableCC.xml"}});
    ColorTest::WriteLut("LUTTableCC.xml", json);
}

class ColorCorrectionLut : public ::testing::Test {
protected:
    void SetUp() override { WriteTestLut(); }
    void TearDown() override { std::filesystem::remove(ColorTest::ColormapPath("LUTTableCC.xml")); }
};

// (Y, Cb, Cr) of the camera RGB with the luminance row of the usual weights.
CMatrix3x3 Forward()
{
    return CMatrix3x3(0.2989, 0.5866, 0.1145, -0.1687, -0.3312, 0.5, 0.5, -0.4183, -0.0816);
}

CMatrix3x3 Backward()
{
    return Forward().Inverse();
}

std::vector<uint16_t> Correct(const CColorCorrection& cc, const std::vector<uint16_t>& in)
{
    std::vector<uint16_t> out(in.size());
    EXPECT_TRUE(gVectorMethods->ColorCorrectRow(cc, out.data(), in.data(), int32_t(in.size() / 3), false));
    return out;
}

void SetUpFromLut(CColorCorrection& cc, const CXMLLut& lut, int32_t kelvin, bool repro, bool widen,
                  double low = 0.005, double high = 0.07)
{
    cc.SetupFromLut(Forward(), Backward(), lut, kelvin, repro, low, high, nullptr, nullptr, widen, false);
}

}  // namespace

TEST_F(ColorCorrectionLut, NeutralBand)
{
    const CXMLLut lut(kLutKey);
    for (bool simd : {false, true}) {
        SCOPED_TRACE(simd ? "four-pixel form" : "double precision");
        CColorCorrection cc;
        SetUpFromLut(cc, lut, 5000, false, false);
        cc.fUseSIMD = simd;
        // The curve never limits here: 1 above Y 0.
        cc.fLumHigh = 0;
        // Neutral pixels end exactly grey; one whose largest deviation is 7 % of its mean or
        // more keeps the grid's chroma.
        const std::vector<uint16_t> grey = Correct(cc, {30000, 30000, 30000, 1000, 1000, 1000, 200, 200, 200,
                                                        65535, 65535, 65535});
        for (size_t p = 0; p < grey.size(); p += 3) {
            EXPECT_EQ(grey[p], grey[p + 1]) << p / 3;
            EXPECT_EQ(grey[p], grey[p + 2]) << p / 3;
        }
        EXPECT_NEAR(grey[0], 30000, 1);
        const std::vector<uint16_t> coloured = Correct(cc, {32000, 30000, 28000, 32000, 30000, 28000, 32000, 30000,
                                                            28000, 32000, 30000, 28000});
        // Two nodes along Cb (of 16 a chroma unit) make blue about 0.125 Y x 1.77 x the band's
        // 0.95 larger.
        EXPECT_NEAR(int(coloured[2]) - 28000, 0.125 * 30000 * 1.772 * 0.95, 300) << "the grid moved the chroma";
        // With both band edges 0 a neutral pixel keeps the grid's chroma: the grid moves grey.
        SetUpFromLut(cc, lut, 5000, false, false, 0, 0);
        cc.fLumHigh = 0;
        const std::vector<uint16_t> moved = Correct(cc, {30000, 30000, 30000, 30000, 30000, 30000, 30000, 30000,
                                                         30000, 30000, 30000, 30000});
        EXPECT_NE(moved[0], moved[2]);
    }
}

TEST(ColorCorrection, ScaleLinearization)
{
    CColorCorrection cc;
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> sample(0, 65535);
    for (std::vector<uint16_t>* c : {&cc.fLinearR, &cc.fLinearG, &cc.fLinearB}) {
        c->resize(CColorCorrection::kCurveSize);
        for (uint16_t& v : *c)
            v = uint16_t(sample(rng));
    }
    EXPECT_EQ(cc.ScaleLinearization(1.0), 1.0);
    EXPECT_EQ(cc.fScaledR, cc.fLinearR);
    EXPECT_EQ(cc.fScaledB, cc.fLinearB);
    EXPECT_EQ(cc.ScaleLinearization(2.0), 2.0);
    for (size_t i = 0; i < CColorCorrection::kCurveSize; ++i)
        ASSERT_EQ(cc.fScaledG[i], std::min(2 * int(cc.fLinearG[i / 2]), 65535)) << i;
    // A gain that is none, or curves that are not whole, change nothing.
    const std::vector<uint16_t> before = cc.fScaledG;
    for (double gain : {0.0, -1.0, std::nan("")}) {
        cc.ScaleLinearization(gain);
        EXPECT_EQ(cc.fScaledG, before) << gain;
    }
    EXPECT_TRUE(lgtest::LogContains("is no gain"));
    cc.fLinearB.resize(4096);
    cc.ScaleLinearization(0.5);
    EXPECT_EQ(cc.fScaledG, before);

    // Per channel for a white: gain x (white / neutral)_c / (white / neutral)_g.
    cc.fLinearB.resize(CColorCorrection::kCurveSize);
    cc.fNeutral = CVector3(1, 2, 4);
    cc.ScaleLinearizationForWhite(CVector3(2, 2, 2), 1.0);
    CColorCorrection expect = cc;
    expect.ScaleLinearization(2.0);
    EXPECT_EQ(cc.fScaledR, expect.fScaledR);
    expect.ScaleLinearization(0.5);
    EXPECT_EQ(cc.fScaledB, expect.fScaledB);
}

TEST_F(ColorCorrectionLut, WidenedGrid)
{
    const CXMLLut lut(kLutKey);
    struct sCase {
        bool widen;
        double expandKey;  // NaN: the key is not set
        bool widened;
    };
    for (const sCase& c : {sCase{true, NAN, true}, sCase{false, NAN, false}, sCase{true, 0, false},
                           sCase{false, 1, true}}) {
        SCOPED_TRACE(std::to_string(c.widen) + " key " + std::to_string(c.expandKey));
        std::unique_ptr<ScopedKeys> key;
        if (!std::isnan(c.expandKey))
            key = std::make_unique<ScopedKeys>(std::initializer_list<std::pair<std::string, double>>{
                {"ExpandLUT", c.expandKey}});
        CColorCorrection cc;
        SetUpFromLut(cc, lut, 5000, true, c.widen);
        if (!c.widened) {
            EXPECT_EQ(cc.fTableULow, -4);
            EXPECT_EQ(cc.TableWidth(), 11);
            continue;
        }
        EXPECT_EQ(cc.fTableULow, -4 - 5);
        EXPECT_EQ(cc.fTableUHigh, 6 + 55);
        EXPECT_EQ(cc.fTableVLow, -3 - 7);
        EXPECT_EQ(cc.fTableVHigh, 2 + 12);
        std::vector<double> wide;
        ASSERT_TRUE(lut.GetExtendedChromaTable(wide, -9, -10, 61, 14, 5000, true));
        EXPECT_EQ(cc.GetChromaTable(), wide);
        EXPECT_EQ(cc.fChromaScale, 16);
    }
}

TEST_F(ColorCorrectionLut, SameInputsDoNotRefillTheGrid)
{
    const CXMLLut lut(kLutKey);
    CColorCorrection cc;
    SetUpFromLut(cc, lut, 5000, false, false);
    std::vector<double> expected(size_t(2 * lut.GetTableSize()));
    lut.GetChromaTable(expected.data(), 5000, false);
    ASSERT_EQ(cc.GetChromaTable(), expected);
    EXPECT_EQ(cc.fCachedTemperature, 5000);
    EXPECT_DOUBLE_EQ(cc.fLutMatrix.GetElement(0), 1.1) << "the LUT's matrix (stored 0.2) for the temperature";

    // A marked grid survives a setup with the same inputs ...
    std::vector<double> marked = expected;
    marked[0] = 999;
    cc.SetChromaTable(marked);
    SetUpFromLut(cc, lut, 5000, false, false);
    EXPECT_EQ(cc.GetChromaTable()[0], 999);
    // ... and goes with another rendering, temperature or widening.
    SetUpFromLut(cc, lut, 5000, true, false);
    std::vector<double> repro(expected.size());
    lut.GetChromaTable(repro.data(), 5000, true);
    EXPECT_EQ(cc.GetChromaTable(), repro);
    cc.SetChromaTable(marked);
    SetUpFromLut(cc, lut, 4000, true, false);
    EXPECT_NE(cc.GetChromaTable()[0], 999);
    cc.SetChromaTable(marked);
    SetUpFromLut(cc, lut, 4000, true, true);
    EXPECT_NE(cc.GetChromaTable()[0], 999);

    // A first setup at 0 K still fills the grid (nothing was cached for it).
    CColorCorrection zero;
    SetUpFromLut(zero, lut, 0, false, false);
    EXPECT_TRUE(zero.IsUsable());
    EXPECT_EQ(zero.GetChromaTable().size(), expected.size());
}

TEST(ColorCorrection, GridsBelowTwoByTwoAreRefused)
{
    WriteTestLut("[-2, 3, 1, 1]");
    const CXMLLut lut(kLutKey);
    ASSERT_EQ(lut.GetTableSize(), 6);
    CColorCorrection cc;
    SetUpFromLut(cc, lut, 5000, false, false);
    EXPECT_FALSE(cc.IsUsable());
    EXPECT_TRUE(cc.GetChromaTable().empty());
    EXPECT_TRUE(lgtest::LogContains("a grid of 6 x 1 nodes is refused"));
    std::vector<uint16_t> out(3, 7);
    const std::vector<uint16_t> in = {100, 200, 300};
    EXPECT_FALSE(gVectorMethods->ColorCorrectRow(cc, out.data(), in.data(), 1, false));
    std::filesystem::remove(ColorTest::ColormapPath("LUTTableCC.xml"));
}

TEST(ColorCorrection, FromCalibrations)
{
    CCLCalibration a;
    ASSERT_TRUE(a.SetGrid(-3, 3, -2, 2, 8));
    std::vector<double> table(size_t(2 * a.GetTableSize()));
    for (size_t i = 0; i < table.size(); ++i)
        table[i] = double(i % 11) - 4;
    a.SetLutTableRepro(table.data());
    std::vector<uint16_t> curve(4096);
    for (size_t i = 0; i < curve.size(); ++i)
        curve[i] = uint16_t(16 * i);
    a.SetCurveR(curve);
    a.SetCurveG(curve);
    a.SetCurveB(curve);
    a.SetGain(1.3);
    a.SetNeutral(CVector3(0.9, 1, 1.2));

    CColorCorrection cc;
    cc.fScaledG.assign(CColorCorrection::kCurveSize, 1);
    std::vector<uint16_t> gradation(CColorCorrection::kCurveSize, 3);
    cc.SetupFromCalibration(Forward(), Backward(), a, 5000, true, 0, 0, gradation.data(), nullptr, true, true);
    EXPECT_EQ(cc.GetChromaTable(), table);
    EXPECT_EQ(cc.fTableULow, -3) << "a calibration's grid is never widened";
    EXPECT_EQ(cc.fChromaScale, 8);
    EXPECT_EQ(cc.fCurve1, gradation);
    EXPECT_TRUE(cc.fGridFromCalibration);
    EXPECT_EQ(cc.fCalibrationGain, 1.3);
    EXPECT_EQ(cc.fNeutral.z, 1.2);
    EXPECT_TRUE(cc.fScaledG.empty()) << "scaled curves of earlier curves go";
    std::vector<uint16_t> expanded = curve;
    ExpandTable(expanded);
    ASSERT_EQ(cc.fLinearR.size(), CColorCorrection::kCurveSize);
    EXPECT_EQ(cc.fLinearR, expanded);

    // A second calibration with the same rendering brings its own grid.
    CCLCalibration b;
    cc.SetupFromCalibration(Forward(), Backward(), b, 5000, true, 0, 0, nullptr, nullptr, false, true);
    EXPECT_EQ(cc.GetChromaTable(), b.GetLutTableRepro());
    EXPECT_EQ(cc.TableWidth(), 105);
    EXPECT_TRUE(cc.fLinearR.empty());
}

TEST(ColorCorrection, DebugVariant15StaysInsideTheSecondTable)
{
    CCLCalibration identity;
    CColorCorrection cc;
    // A backward matrix that throws chroma far out of range.
    const CMatrix3x3 wild(1, 40, 40, 1, -40, -40, 1, 40, -40);
    cc.SetupFromCalibration(Forward(), wild, identity, 5000, false, 0, 0, nullptr, nullptr, false, false);
    for (size_t i = 0; i < CColorCorrection::kCurveSize; ++i)
        cc.fCurve2[i] = uint16_t(65535 - i);
    gDebugValues[37] = 15;
    const std::vector<uint16_t> out = Correct(cc, {60000, 100, 100, 100, 60000, 60000, 0, 0, 0, 40000, 100, 50000});
    gDebugValues[37] = 0;
    // Every index landed in 0..65535 (AddressSanitizer watches the reads); the ends give the
    // second table's first and last entries.
    EXPECT_EQ(out[6], 0) << "black stays black";
    EXPECT_TRUE(std::find(out.begin(), out.end(), 0) != out.end());
    EXPECT_TRUE(std::find(out.begin(), out.end(), 65535) != out.end());
}

TEST(ColorCorrection, OnePixelEvaluationMatchesTheRow)
{
    CCLCalibration a;
    std::vector<double> table = a.GetLutTableStd();
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> shift(-3, 3);
    for (double& v : table)
        v += shift(rng);
    a.SetLutTableStd(table.data());
    CColorCorrection cc;
    cc.SetupFromCalibration(Forward(), Backward(), a, 5000, false, 0.005, 0.07, nullptr, nullptr, false, false);
    cc.fLumHigh = 15500;
    cc.fLumLow = 650;
    const double t = (0.887 - 1) / ((650.0 - 15500) * (650.0 - 15500));
    cc.fLumQuad = t;
    cc.fLumLin = -2 * t * 15500;
    cc.fLumConst = 15500.0 * 15500 * t + 1;
    cc.fLumLowSlope = 0.887 / 650;
    std::uniform_int_distribution<int> sample(0, 65535);
    std::vector<uint16_t> in(3 * 4000);
    for (uint16_t& v : in)
        v = uint16_t(sample(rng));
    const std::vector<uint16_t> out = Correct(cc, in);
    int exact = 0;
    for (size_t p = 0; p < in.size(); p += 3) {
        const CVector3 v = cc.EvaluatePixel(Forward(), in[p], in[p + 1], in[p + 2], false);
        for (int c = 0; c < 3; ++c) {
            const int expected = int(std::clamp(v[c] < 1 ? 0.0 : std::trunc(v[c]), 0.0, 65535.0));
            ASSERT_LE(std::abs(expected - int(out[p + size_t(c)])), 1) << p / 3;
            exact += expected == out[p + size_t(c)];
        }
    }
    EXPECT_GT(exact, int(in.size()) - 12) << "the two differ only where a value sits on an integer";
}

TEST(ColorCorrection, GridExtensionAndDump)
{
    // A 3 x 2 grid continued to 5 x 4 nodes.
    const double grid[12] = {0, 0, 1, 0.5, 3, 1, 0, 2, 2, 3, 5, 5};
    const std::vector<double> out = ExtendChromaTable(grid, 3, 2, 5, 4);
    ASSERT_EQ(out.size(), 40u);
    auto at = [&](int x, int y, int c) { return out[2 * size_t(y * 5 + x) + c]; };
    EXPECT_EQ(at(3, 0, 0), 3 + (1 - 0));  // last + (second-last - third-last)
    EXPECT_EQ(at(3, 0, 1), 1 + (0.5 - 0));
    EXPECT_EQ(at(4, 0, 0), at(3, 0, 0) + 1);
    EXPECT_EQ(at(4, 0, 1), at(3, 0, 1));
    // Two rows: the step before the last is the first row against itself.
    EXPECT_EQ(at(1, 2, 1), 3 + (0.5 - 0.5));
    EXPECT_EQ(at(1, 3, 1), at(1, 2, 1) + 1);
    EXPECT_EQ(at(1, 3, 0), at(1, 2, 0));
    // A result smaller than the grid keeps the nodes that fit; nothing for no size.
    EXPECT_EQ(ExtendChromaTable(grid, 3, 2, 2, 1), (std::vector<double>{0, 0, 1, 0.5}));
    EXPECT_TRUE(ExtendChromaTable(grid, 3, 2, 0, 4).empty());

    InitStreamFactory();
    CColorCorrection empty;
    EXPECT_FALSE(empty.DumpGrid());
    CCLCalibration a;
    CColorCorrection cc;
    cc.SetupFromCalibration(Forward(), Backward(), a, 5000, false, 0, 0, nullptr, nullptr, false, false);
    ASSERT_TRUE(cc.DumpGrid());
    std::ifstream cb(CStreamFactory::GetDumpFilePath("cbValues.txt", 0));
    std::ifstream cr(CStreamFactory::GetDumpFilePath("crValues.txt", 0));
    std::vector<std::string> cbLines, crLines;
    for (std::string line; std::getline(cb, line);)
        cbLines.push_back(line);
    for (std::string line; std::getline(cr, line);)
        crLines.push_back(line);
    ASSERT_EQ(cbLines.size(), 128u * 128u);
    ASSERT_EQ(crLines.size(), 128u * 128u);
    EXPECT_EQ(cbLines[0], "-20.000000,");
    EXPECT_EQ(crLines[0], "-32.000000,");
    EXPECT_EQ(cbLines[1], "-19.000000,");
    EXPECT_EQ(crLines[128], "-31.000000,");
}
