// Colour LUT files written by Python's plistlib: defaults, decoding, the file generations,
// matrices and chroma tables for a temperature, the widened table and refused files.
#include "processing/color/XMLLut.h"

#include "color/ColorTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using ColorTest::ScopedKeys;
using ColorTest::WriteLut;

// Writes small LUT files, reads them into CXMLLut objects and checks what comes out at chosen
// colour temperatures. The fixture names one file for an old sensor key and one for a new key;
// Keys builds the standard content, with constant matrices and shifted tables, so that each
// expected number can be worked out by hand. A file must be written before its LUT is constructed,
// since the constructor reads it. ExpectDefaults is the common check for missing and refused
// files: such a LUT must look as if no file had been read.
constexpr int32_t kOldKey = 4;          // an oldest sensor: no interpolation by default
constexpr int32_t kNewKey = 1035;       // interpolates by default
constexpr int32_t kUnnamedKey = 1028;   // in the table, without a file name

// Grid -2..3 x -1..1. Matrices are constant: mlt 0, mt 1, mfd 2, mf 3, mh 5 (stored as
// 2 x (value - 1)). Tables: tungsten moved by (-2, -1), flash by (2, 1), high temperature by
// (4, 2); the repro tables by (-1, 0) and (1, 0), their HT one by (3, 0).
std::string Keys(const std::string& version, bool lowTungsten, const std::string& extra = "")
{
    // Makes nine equal elements in the stored form: a matrix of 3 is written as 2 x (3 - 1) = 4
    // and read back as 1 + 4 / 2.
    auto m = [](double v) {
        std::string s = "[";
        for (int i = 0; i < 9; ++i)
            s += (i ? "," : "") + std::to_string(2 * (v - 1));
        return s + "]";
    };
    // Describes a table instead of listing it: 6 x 3 nodes, each the pair (Cb, Cr) of its grid
    // point plus the given offsets. For (2, 1) the first pair is (0, 0).
    auto t = [](int dcb, int dcr) {
        return "{\"grid\": [-2, 3, -1, 1], \"add\": [" + std::to_string(dcb) + ", " + std::to_string(dcr) + "]}";
    };
    std::string json = "{\"TimeStamp\": \"2019\", \"Version\": \"" + version +
                       "\", \"UniqueName\": \"test\", \"UserName\": \"u\", \"Description\": \"d\", "
                       "\"tf\": 5000, \"tt\": 3000, \"th\": 9000, \"vf\": [0.0, -2.0, 2.0], \"vt\": [0.0, 0.0, 0.0], "
                       "\"mf\": " + m(3) + ", \"mfd\": " + m(2) + ", \"mt\": " + m(1) + ", \"mh\": " + m(5) +
                       ", \"CbS\": -2, \"CbE\": 3, \"CrS\": -1, \"CrE\": 1, \"DivFactor\": 16, "
                       "\"LUTTableFlashStd\": " + t(2, 1) + ", \"LUTTableTSStd\": " + t(-2, -1) +
                       ", \"LUTTableHTStd\": " + t(4, 2) + ", \"LUTTableFlashRepro\": " + t(1, 0) +
                       ", \"LUTTableTSRepro\": " + t(-1, 0) + ", \"LUTTableHTRepro\": " + t(3, 0);
    // "tlt" and "mlt" go in together. Without them the file has two temperature points below "tf"
    // and above it, not three.
    if (lowTungsten)
        json += ", \"tlt\": 2500, \"mlt\": " + m(0);
    return json + extra + "}";
}

class XMLLutFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Key 1028 is listed with an empty name, which is a different case from a key that the
        // list does not hold.
        ColorTest::WriteNameList({{4, "LUTTableOld.xml"}, {1035, "LUTTableNew.xml"}, {1028, ""}});
    }
    // The LUT files go after each test so that the next one cannot read them by accident. A test
    // that wrote none is fine, as remove accepts a missing file.
    void TearDown() override
    {
        std::filesystem::remove(ColorTest::ColormapPath("LUTTableOld.xml"));
        std::filesystem::remove(ColorTest::ColormapPath("LUTTableNew.xml"));
    }
};

// The default grid runs over Cb -20 to 84 and Cr -32 to 56, which makes 105 x 89 nodes. Its table
// is the identity: each node holds its own coordinates as a pair, Cb running fastest. So the first
// pair is (-20, -32), the last (84, 56), and index 2 x 105 + 1 is the Cr of the second row, -31.
void ExpectDefaults(const CXMLLut& lut, const std::string& context)
{
    EXPECT_EQ(lut.GetTimeStamp(), "2012") << context;
    EXPECT_EQ(lut.GetVersionText(), "1.0") << context;
    EXPECT_EQ(lut.GetFlashTemperature(), 5500) << context;
    EXPECT_EQ(lut.GetTungstenTemperature(), 2850) << context;
    EXPECT_EQ(lut.GetLowTungstenTemperature(), 2100) << context;
    EXPECT_EQ(lut.GetHighTemperature(), 9200) << context;
    EXPECT_EQ(lut.GetTableSize(), 105 * 89) << context;
    EXPECT_EQ(lut.GetDivFactor(), 32) << context;
    EXPECT_TRUE(lut.GetFileSpec().GetFullPath().empty()) << context;
    std::vector<double> table(size_t(2 * lut.GetTableSize()));
    lut.GetChromaTable(table.data(), 4000, false);
    EXPECT_EQ(table[0], -20) << context;
    EXPECT_EQ(table[1], -32) << context;
    EXPECT_EQ(table[table.size() - 2], 84) << context;
    EXPECT_EQ(table[table.size() - 1], 56) << context;
    EXPECT_EQ(table[2 * 105 + 1], -31) << context;
}

TEST_F(XMLLutFiles, MissingFileKeepsTheDefaults)
{
    testing::internal::CaptureStderr();
    const CXMLLut lut(kOldKey);
    const std::string err = testing::internal::GetCapturedStderr();
    // The whole text is compared, so nothing else may be written to the error stream.
    EXPECT_EQ(err, "Couldn't find " + ColorTest::ColormapPath("LUTTableOld.xml") + "\n");
    EXPECT_TRUE(lgtest::LogContains("LUTTableOld.xml"));
    ExpectDefaults(lut, "missing");
    EXPECT_EQ(lut.GetTungstenMatrix(), CMatrix3x3());
    EXPECT_EQ(lut.GetFlashNeutral().x, 1);

    // A row of the table without a name in the list reads no file either.
    testing::internal::CaptureStderr();
    const CXMLLut unnamed(kUnnamedKey);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Couldn't find"), std::string::npos);
    EXPECT_TRUE(lgtest::LogContains("names no file for sensor key 1028"));
    ExpectDefaults(unnamed, "unnamed");

    // Closed-loop type 2 has no file behind it: defaults, and nothing is looked for.
    testing::internal::CaptureStderr();
    const CXMLLut closedLoop(0x20000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ExpectDefaults(closedLoop, "closed loop 2");
}

TEST_F(XMLLutFiles, ReadsAndDecodes)
{
    WriteLut("LUTTableNew.xml", Keys("1.0", true));
    const CXMLLut lut(kNewKey);
    EXPECT_EQ(lut.GetTimeStamp(), "2019");
    EXPECT_EQ(lut.GetUniqueName(), "test");
    EXPECT_EQ(lut.GetFileSpec().GetFullPath(), ColorTest::ColormapPath("LUTTableNew.xml"));
    EXPECT_TRUE(lut.IsInterpolated());
    // Stored 0 is 1, -2 is 0, 2 is 2.
    EXPECT_EQ(lut.GetFlashNeutral().x, 1);
    EXPECT_EQ(lut.GetFlashNeutral().y, 0);
    EXPECT_EQ(lut.GetFlashNeutral().z, 2);
    EXPECT_EQ(lut.GetTungstenNeutral().y, 1);
    // The default matrix is 2, stored as 2 x (2 - 1) = 2 and decoded as 1 + 2 / 2.
    EXPECT_EQ(lut.GetDefaultMatrix().GetElement(4), 2);
    EXPECT_EQ(lut.GetFlashMatrix().GetElement(8), 3);
    EXPECT_EQ(lut.GetLowTungstenTemperature(), 2500);
    // Cb -2 to 3 is six nodes and Cr -1 to 1 is three, together 18.
    EXPECT_EQ(lut.GetTableSize(), 18);
    EXPECT_EQ(lut.GetDivFactor(), 16);
    EXPECT_FALSE(lut.IsHighTemperatureFile());
    EXPECT_EQ(lut.GetHighTemperature(), 9200);  // an older file's "th" is not read

    CXMLLut copy;
    // Assign refuses a LUT of another table size and leaves the target as it was, which the
    // unchanged time stamp shows.
    EXPECT_FALSE(copy.Assign(lut));  // the default grid has another size
    EXPECT_EQ(copy.GetTimeStamp(), "2012");
    CXMLLut same(kNewKey);
    EXPECT_TRUE(same.Assign(lut));
}

// Every matrix element is the same here, so element 0 stands for the matrix.
TEST_F(XMLLutFiles, MatrixForTemperature)
{
    // The expected values lie on straight lines through the points 0 at 2500 K, 1 at 3000 K, 3 at
    // 5000 K and, for version "3.0", 5 at 9000 K. At 7000 K a 3.0 file gives 3 + 2 x 2000 / 4000 =
    // 4, while an older file extends the line from 3000 K to 5000 K and gives 5. Limits apply to
    // the temperature first: 1000 K raised to 2000 K gives (2000 - 2500) / 500 = -1 on the lowest
    // line.
    const struct {
        const char* name;
        std::string version;
        bool lowTungsten;
        int32_t key;
        std::vector<std::pair<std::string, double>> keys;
        int32_t kelvin;
        double expected;
    } cases[] = {
        {"three-point, between tt and tf", "1.0", true, kNewKey, {}, 4000, 2},
        {"three-point, below tt", "1.0", true, kNewKey, {}, 2750, 0.5},
        {"three-point, 2000 K floor", "1.0", true, kOldKey, {}, 1000, -1},
        {"three-point, capped at 8000", "1.0", true, kNewKey, {}, 9000, 6},
        {"3.0 above tf", "3.0", true, kNewKey, {}, 7000, 4},
        {"3.0 capped at 10000", "3.0", true, kNewKey, {}, 12000, 5.5},
        {"3.0 below tf", "3.0", true, kNewKey, {}, 4000, 2},
        {"\"3.0 \" is an older file", "3.0 ", true, kNewKey, {}, 7000, 5},
        {"\"3\" is an older file", "3", true, kNewKey, {}, 7000, 5},
        {"two-point without mlt, limit of an interpolated key", "1.0", false, kNewKey, {}, 1000, 0},
        {"two-point, cpnolowlimit", "1.0", false, kNewKey, {{"cpnolowlimit", 1}}, 1000, -1},
        {"two-point, cplowlimit value", "1.0", false, kNewKey, {{"cplowlimit", 2600}}, 1000, 0.6},
        {"two-point, old key has no limit", "1.0", false, kOldKey, {}, 1000, -1},
        {"two-point, old key with cplowlimit", "1.0", false, kOldKey, {{"cplowlimit", 2000}}, 1000, 0},
        {"two-point, old key ignores cpnolowlimit", "1.0", false, kOldKey,
         {{"cplowlimit", 2000}, {"cpnolowlimit", 1}}, 1000, 0},
        {"two-point, extrapolated above tf", "1.0", false, kNewKey, {}, 7000, 5},
    };
    for (const auto& c : cases) {
        WriteLut(c.key == kNewKey ? "LUTTableNew.xml" : "LUTTableOld.xml", Keys(c.version, c.lowTungsten));
        const CXMLLut lut(c.key);
        // Set after the LUT has been read, so the limits must be looked up when a matrix is asked
        // for and not at load.
        ScopedKeys keys(c.keys);
        double m[9];
        lut.GetMatrixForTemperature(m, c.kelvin);
        EXPECT_NEAR(m[0], c.expected, 1e-12) << c.name;
        EXPECT_EQ(m[0], m[8]) << c.name;
        // Without "mlt" the low tungsten temperature follows "tt" and does not stay at its default
        // of 2100.
        if (!c.lowTungsten) {
            EXPECT_EQ(lut.GetLowTungstenTemperature(), lut.GetTungstenTemperature()) << c.name;
        }
    }
}

TEST_F(XMLLutFiles, EqualTemperaturesGiveTheFirstPoint)
{
    // "tlt" without "mlt": two-point, and with tf = tt every temperature gives mt.
    WriteLut("LUTTableNew.xml", "{\"tf\": 3000, \"tt\": 3000, \"tlt\": 2000, \"mt\": [0,0,0,0,0,0,0,0,0], "
                                "\"mf\": [4,4,4,4,4,4,4,4,4], \"CbS\": 0, \"CbE\": 1, \"CrS\": 0, \"CrE\": 0, "
                                "\"LUTTableTSStd\": [5.0, 6.0, 7.0, 8.0], \"LUTTableFlashStd\": [1.0, 1.0, 1.0, 1.0]}");
    const CXMLLut lut(kNewKey);
    // The 2000 from the file is dropped and "tt" taken instead.
    EXPECT_EQ(lut.GetLowTungstenTemperature(), 3000);
    // With both temperatures at 3000 the span between the points is zero, so interpolating would
    // divide by it. The temperatures lie below, at and above that point; a stored 0 decodes to 1,
    // whereas the other matrix would give 3.
    for (int32_t kelvin : {1000, 3000, 4500, 9000}) {
        double m[9];
        lut.GetMatrixForTemperature(m, kelvin);
        EXPECT_EQ(m[0], 1) << kelvin;
        // The table is sized by the LUT that was read, not by the file this test meant to write.
        ASSERT_EQ(lut.GetTableSize(), 2);
        std::vector<double> table(size_t(2 * lut.GetTableSize()));
        lut.GetChromaTable(table.data(), kelvin, false);
        // Interpolation on, kelvin other than tf: the tungsten table; at tf the flash one.
        const std::vector<double> expected = kelvin == 3000 ? std::vector<double>{1, 1, 1, 1}
                                                            : std::vector<double>{5, 6, 7, 8};
        EXPECT_EQ(table, expected) << kelvin;
    }
}

// Cb' of the first pair: grid point -2 moved by the table's offset at that temperature.
TEST_F(XMLLutFiles, ChromaTableForTemperature)
{
    // The Cb shifts are -2 at 3000 K, 2 at 5000 K and, in a 3.0 file, 4 at 9000 K. Capped at 6200
    // K an older file gives 2 + 4 x 1200 / 2000 = 4.4; at 7000 K a 3.0 file gives 2 + 2 x 2000 /
    // 4000 = 3. The old key takes the flash table unchanged unless a debug key turns interpolation
    // on, but a 3.0 file interpolates for it too.
    const struct {
        const char* name;
        std::string version;
        int32_t key;
        std::vector<std::pair<std::string, double>> keys;
        int32_t kelvin;
        bool repro;
        double shiftCb;
        double shiftCr;
    } cases[] = {
        {"interpolated midway", "1.0", kNewKey, {}, 4000, false, 0, 0},
        {"at tf the flash table", "1.0", kNewKey, {}, 5000, false, 2, 1},
        {"capped at 6200", "1.0", kNewKey, {}, 9000, false, 4.4, 2.2},
        {"2000 K floor", "1.0", kNewKey, {}, 1000, false, -4, -2},
        {"repro midway", "1.0", kNewKey, {}, 4000, true, 0, 0},
        {"old key: flash table", "1.0", kOldKey, {}, 4000, false, 2, 1},
        {"old key with CPInterpolateLUT", "1.0", kOldKey, {{"CPInterpolateLUT", 1}}, 4000, false, 0, 0},
        {"CPNoInterpolateLUT", "1.0", kNewKey, {{"CPNoInterpolateLUT", 1}}, 4000, false, 2, 1},
        {"3.0 below tf", "3.0", kOldKey, {}, 4000, false, 0, 0},
        {"3.0 above tf", "3.0", kOldKey, {}, 7000, false, 3, 1.5},
        {"3.0 capped at 10000", "3.0", kOldKey, {}, 12000, false, 4.5, 2.25},
        {"3.0 repro above tf", "3.0", kOldKey, {}, 7000, true, 2, 0},
    };
    for (const auto& c : cases) {
        WriteLut(c.key == kNewKey ? "LUTTableNew.xml" : "LUTTableOld.xml", Keys(c.version, true));
        const CXMLLut lut(c.key);
        ScopedKeys keys(c.keys);
        std::vector<double> table(size_t(2 * lut.GetTableSize()));
        lut.GetChromaTable(table.data(), c.kelvin, c.repro);
        for (int r = 0; r < 3; ++r)
            for (int col = 0; col < 6; ++col) {
                // Six Cb nodes make a row and each node takes two values, so row 1, column 0
                // starts at index 12.
                const size_t i = 2 * size_t(r * 6 + col);
                ASSERT_NEAR(table[i], -2 + col + c.shiftCb, 1e-12) << c.name;
                ASSERT_NEAR(table[i + 1], -1 + r + c.shiftCr, 1e-12) << c.name;
            }
    }
}

// The table of slope 2 continues with slope 1 outside its grid: every point of the widened
// grid, the corners continuing the extended edge rows.
TEST_F(XMLLutFiles, WidenedChromaTable)
{
    WriteLut("LUTTableOld.xml", "{\"CbS\": -20, \"CbE\": 84, \"CrS\": -32, \"CrE\": 56, \"tf\": 5500, \"tt\": 2850, "
                                "\"LUTTableFlashStd\": {\"grid\": [-20, 84, -32, 56], \"scale\": 2, \"add\": [3, -1]}}");
    const CXMLLut lut(kOldKey);
    // The range adds 5 and 55 columns and 7 and 12 rows around the default grid, a different
    // margin on each side, so that mixed-up sides would show. It makes 165 x 108 nodes.
    const int32_t cbLo = -25, cbHi = 84 + 55, crLo = -32 - 7, crHi = 56 + 12;
    std::vector<double> table;
    ASSERT_TRUE(lut.GetExtendedChromaTable(table, cbLo, crLo, cbHi, crHi, 5500, false));
    const int32_t w = cbHi - cbLo + 1, h = crHi - crLo + 1;
    ASSERT_EQ(table.size(), size_t(2 * w * h));
    for (int32_t cr = crLo; cr <= crHi; ++cr)
        for (int32_t cb = cbLo; cb <= cbHi; ++cb) {
            // The nearest point inside the grid gives the edge value, and the distance to it is
            // added once. For Cb -25 that is 2 x -20 + 3 - 5 = -42.
            const int32_t inCb = std::clamp(cb, -20, 84), inCr = std::clamp(cr, -32, 56);
            const size_t i = 2 * (size_t(cr - crLo) * size_t(w) + size_t(cb - cbLo));
            ASSERT_EQ(table[i], 2 * inCb + 3 + (cb - inCb)) << cb << "," << cr;
            ASSERT_EQ(table[i + 1], 2 * inCr - 1 + (cr - inCr)) << cb << "," << cr;
        }
    // A range that does not hold the grid is refused and the table kept.
    const std::vector<double> kept = table;
    // Starting at -19 leaves out the grid's column at -20; ending at 55 in the next call leaves
    // out its row at 56.
    EXPECT_FALSE(lut.GetExtendedChromaTable(table, -19, crLo, cbHi, crHi, 5500, false));
    EXPECT_FALSE(lut.GetExtendedChromaTable(table, cbLo, crLo, cbHi, 55, 5500, false));
    EXPECT_EQ(table, kept);
    // The grid itself is a range that holds it.
    ASSERT_TRUE(lut.GetExtendedChromaTable(table, -20, -32, 84, 56, 5500, false));
    // No margin is added here, so the first value is the grid's own corner: 2 x -20 + 3 = -37.
    EXPECT_EQ(table[0], -37);
}

TEST_F(XMLLutFiles, RefusedFilesKeepTheDefaults)
{
    const std::string grid = "\"CbS\": 0, \"CbE\": 1, \"CrS\": 0, \"CrE\": 0";
    // Nearly all the files carry a readable "tf" of 4000, so the default 5500 expected afterwards
    // shows that a single bad entry discards the whole file and not just that entry.
    const struct {
        const char* name;
        std::string json;
    } cases[] = {
        {"Cb bounds out of order", "{\"tf\": 4000, \"CbS\": 2, \"CbE\": 1, \"CrS\": 0, \"CrE\": 0}"},
        {"Cr bounds out of order", "{\"tf\": 4000, \"CbS\": 0, \"CbE\": 1, \"CrS\": 5, \"CrE\": 0}"},
        {"1025 nodes", "{\"tf\": 4000, \"CbS\": 0, \"CbE\": 1024, \"CrS\": 0, \"CrE\": 0}"},
        {"a vector of four", "{\"tf\": 4000, " + grid + ", \"vf\": [0.0, 0.0, 0.0, 0.0]}"},
        {"a matrix of eight", "{\"tf\": 4000, " + grid + ", \"mt\": [0,0,0,0,0,0,0,0]}"},
        {"a table of the wrong length", "{\"tf\": 4000, " + grid + ", \"LUTTableTSStd\": [1.0, 2.0, 3.0]}"},
        {"a NaN", "{\"tf\": 4000, " + grid + ", \"mf\": [0,0,0,0,\"nan\",0,0,0,0]}"},
        {"a text in a table", "{\"tf\": 4000, " + grid + ", \"LUTTableFlashStd\": [1.0, \"x\", 3.0, 4.0]}"},
        {"an integer as text", "{\"tf\": \"4000\", " + grid + "}"},
        {"a text as integer", "{\"tf\": 4000, \"Version\": 3, " + grid + "}"},
        {"a number where an array belongs", "{\"tf\": 4000, " + grid + ", \"vf\": 1.0}"},
        {"a bad 3.0 table", "{\"tf\": 4000, \"Version\": \"3.0\", " + grid + ", \"LUTTableHTStd\": [1.0]}"},
        {"not a property list", "{\"raw\": \"<plist><dict><key>tf</key><integer>4000\"}"},
    };
    for (const auto& c : cases) {
        WriteLut("LUTTableNew.xml", c.json);
        // The constructor may write to the error stream; the text is captured and dropped because
        // only the LUT matters here.
        testing::internal::CaptureStderr();
        const CXMLLut lut(kNewKey);
        testing::internal::GetCapturedStderr();
        ExpectDefaults(lut, c.name);
    }
    // Asked once after the loop, so it shows that a refusal was logged, not that each case logged
    // one.
    EXPECT_TRUE(lgtest::LogContains("LUT file refused"));
    // The same keys that are sound are taken, also a bad HT table in an older file.
    WriteLut("LUTTableNew.xml", "{\"tf\": 4000, " + grid + ", \"LUTTableHTStd\": [1.0], \"mlt\": [1]}");
    // The one-element "mlt" does not refuse the file either; there is no "tlt" beside it.
    const CXMLLut sound(kNewKey);
    EXPECT_EQ(sound.GetFlashTemperature(), 4000);
    EXPECT_EQ(sound.GetTableSize(), 2);
}

// Files whose grid and value counts disagree are refused whole, and every LUT, read or
// refused, fills exactly 2 x GetTableSize() values of the caller's table in every mode.
TEST_F(XMLLutFiles, ChromaTablesNeverPassTheGrid)
{
    // The small grid has 2 x 1 nodes and so needs 4 values a table; the larger table brings 18
    // nodes with 36 values.
    const std::string small = "\"CbS\": 0, \"CbE\": 1, \"CrS\": 0, \"CrE\": 0";
    const std::string eighteen = "{\"grid\": [-2, 3, -1, 1], \"add\": [0, 0]}";
    // The full integer range holds 2^32 nodes, which wraps to 0 in 32 bits, so the count must not
    // be made in that width. Bounds at the top of the range are accepted, as they span just 2 x 1
    // nodes. The same oversized high-temperature table refuses a 3.0 file but not an older one.
    const struct {
        const char* name;
        std::string json;
        int32_t tableSize;  // 105 x 89: refused, the defaults
    } cases[] = {
        {"tables larger than the grid", "{\"tf\": 4000, " + small + ", \"LUTTableFlashStd\": " + eighteen +
                                            ", \"LUTTableTSStd\": " + eighteen + "}",
         105 * 89},
        {"one repro table larger than the grid",
         "{\"tf\": 4000, " + small + ", \"LUTTableFlashRepro\": " + eighteen + "}", 105 * 89},
        {"tables smaller than the grid",
         "{\"tf\": 4000, \"CbS\": -2, \"CbE\": 3, \"CrS\": -1, \"CrE\": 1, \"LUTTableFlashStd\": [1.0, 2.0, 3.0, 4.0]}",
         105 * 89},
        {"a 3.0 file with a high-temperature table of another grid",
         "{\"tf\": 4000, \"Version\": \"3.0\", " + small + ", \"LUTTableHTRepro\": " + eighteen + "}", 105 * 89},
        {"bounds spanning the whole integer range",
         "{\"tf\": 4000, \"CbS\": -2147483648, \"CbE\": 2147483647, \"CrS\": 0, \"CrE\": 0}", 105 * 89},
        {"bounds at the top of the integer range",
         "{\"tf\": 4000, \"CbS\": 2147483646, \"CbE\": 2147483647, \"CrS\": -2147483648, \"CrE\": -2147483648, "
         "\"LUTTableFlashStd\": [1.0, 2.0, 3.0, 4.0]}",
         2},
        {"an older file with a high-temperature table of another grid",
         "{\"tf\": 4000, " + small + ", \"LUTTableHTStd\": " + eighteen + "}", 2},
        {"a sound 3.0 file", Keys("3.0", true), 18},
        {"a sound older file", Keys("1.0", true), 18},
    };
    constexpr size_t kGuard = 64;
    // A finite number, so a forgotten element passes the isfinite test and has to be caught by the
    // comparison with this value.
    constexpr double kUntouched = -12345.5;
    for (const auto& c : cases) {
        WriteLut("LUTTableNew.xml", c.json);
        testing::internal::CaptureStderr();
        const CXMLLut lut(kNewKey);
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(lut.GetTableSize(), c.tableSize) << c.name;
        const size_t values = size_t(2 * lut.GetTableSize());
        // Interpolation is tried both as the key has it and switched off, with temperatures below
        // the 2000 K floor, between the points, at "tf" and above the caps, so that each way of
        // filling the table is bounded.
        for (const std::vector<std::pair<std::string, double>>& keys :
             {std::vector<std::pair<std::string, double>>{}, {{"CPNoInterpolateLUT", 1}}})
            for (bool repro : {false, true})
                for (int32_t kelvin : {1000, 3000, 4000, 5000, 7000, 12000}) {
                    ScopedKeys set(keys);
                    // The table is longer than the LUT needs by the guard elements. The first
                    // check finds values that were not filled, the second finds writes past the
                    // end.
                    std::vector<double> table(values + kGuard, kUntouched);
                    lut.GetChromaTable(table.data(), kelvin, repro);
                    EXPECT_TRUE(std::all_of(table.begin(), table.begin() + std::ptrdiff_t(values),
                                            [](double v) { return std::isfinite(v) && v != kUntouched; }))
                        << c.name << " " << kelvin << " " << repro;
                    EXPECT_TRUE(std::all_of(table.begin() + std::ptrdiff_t(values), table.end(),
                                            [](double v) { return v == kUntouched; }))
                        << c.name << " " << kelvin << " " << repro;
                }
    }
    EXPECT_TRUE(lgtest::LogContains("LUT file refused"));
}

TEST(XMLLutNames, FileNamesAndInterpolation)
{
    // Two keys share one file name here. No LUT file is written, since this test asks for names
    // and settings and reads no LUT.
    ColorTest::WriteNameList({{4, "LUTTableFirst.xml"}, {1038, "LUTTableShared.xml"}, {1294, "LUTTableShared.xml"},
                              {19, "LUTTableLast.xml"}});
    // Key 0xAB000013 finds the entry of 19 = 0x13, so its high byte does not matter. 0x7F and 0
    // are not in the list and fall back to its first name, while 1033, also absent, gives an empty
    // name. 0x10004 gets the closed-loop file and not the one listed for 4.
    const struct {
        uint32_t key;
        std::string name;
        bool interpolated;
    } cases[] = {{4, "LUTTableFirst.xml", false},       {1038, "LUTTableShared.xml", true},
                 {1294, "LUTTableShared.xml", true},    {19, "LUTTableLast.xml", true},
                 {0x7F, "LUTTableFirst.xml", true},      {0xAB000013, "LUTTableLast.xml", true},
                 {0x10004, "LUTTableCL.xml", true},      {1033, "", false},
                 {0, "LUTTableFirst.xml", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(GetLutFileName(c.key), c.name) << c.key;
        EXPECT_EQ(IsInterpolatedLutKey(c.key), c.interpolated) << c.key;
    }
    EXPECT_EQ(GetColormapFileSpec("x.xml").GetFullPath(), ColorTest::ColormapPath("x.xml"));
    EXPECT_EQ(GetColormapFileSpec("x.xml").GetAccess(), CFileSpec::kReadOnly);
}

}  // namespace
