// The custom white as stored: its keyed form read back by us and by Python's plistlib in both
// grid forms and byte orders, bounded sizes, the object built from a DNG GainMap opcode, the
// turned copy, alpha blending and the content hash.

#include "processing/seams/CustomWhite.h"
#include "processing/seams/CustomWhiteRU60.h"

#include "SeamsTestSupport.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/image/DngOpcode.h"
#include "support/TestLog.h"

#include <cmath>
#include <limits>

namespace {

using cwtest::GreyGrid;
using cwtest::ScopedKeys;

class CustomWhiteStore : public ::testing::Test {
protected:
    // The tests read and write property lists through files, so the stream factory is set up
    // before each of them.
    void SetUp() override { InitStreamFactory(); }

    // A 3 x 2 grid whose samples differ everywhere: point p, channel k holds 1000 p + k + 1,
    // plus 40000 on the blue channel so that high bytes differ from low ones.
    static std::unique_ptr<CCustomWhite> Sample()
    {
        auto w = std::make_unique<CCustomWhite>();
        std::vector<uint16_t> grid(3 * 2 * 4);
        // Worked out, sample 3 is 0 + 3 + 1 + 40000 = 40004, and the last one, point 5 channel 3,
        // is 5000 + 3 + 1 + 40000 = 45004. The Python check looks for exactly these two.
        for (size_t i = 0; i < grid.size(); ++i)
            grid[i] = uint16_t(1000 * (i / 4) + i % 4 + 1 + (i % 4 == 3 ? 40000 : 0));
        EXPECT_TRUE(w->SetGrid(3, 2, grid));
        w->fVersion = 2, w->fHSize = 0.012, w->fVSize = 0.006, w->fCenterX = 4000, w->fCenterY = 3000;
        w->fUseCenterAsRef = true, w->fName = "Studio flat", w->fGUID = "A1B2";
        // The options are set opposite to what a freshly read object has, and the orientation is
        // not 0, so a test can tell whether they were stored or reset.
        w->fOrientation = 90, w->fAdjustColors = false, w->fAdjustLight = true;
        return w;
    }

    lgtest::TempFolder folder_;
};

TEST_F(CustomWhiteStore, KeyedFormRoundTripKeepsTheGridAndResetsTheOptions)
{
    // The first pass has no second grid, the second pass has one.
    for (bool second : {false, true}) {
        auto w = Sample();
        // The second grid is the first in reverse order, so mixing up the two on reading would be
        // noticed.
        if (second)
            w->fRGGBData2.assign(w->fRGGBData.rbegin(), w->fRGGBData.rend());
        CKeyCoderMac coder;
        EXPECT_EQ(w->WriteKeys(coder), 0);
        const std::string path = folder_ / "cw.plist";
        cwtest::WritePlist(coder, path);

        CCustomWhite r;
        auto read = cwtest::ReadPlist(path);
        ASSERT_NE(read, nullptr);
        ASSERT_EQ(r.ReadKeys(*read), 0);
        EXPECT_EQ(r.fRGGBData, w->fRGGBData);
        EXPECT_EQ(r.fRGGBData2, w->fRGGBData2);
        EXPECT_EQ(r.fVersion, 2);
        EXPECT_EQ(r.fWidth, 3);
        EXPECT_EQ(r.fHeight, 2);
        EXPECT_DOUBLE_EQ(r.fHSize, 0.012);
        EXPECT_DOUBLE_EQ(r.fVSize, 0.006);
        EXPECT_EQ(r.fCenterX, 4000);
        EXPECT_EQ(r.fCenterY, 3000);
        EXPECT_TRUE(r.fUseCenterAsRef);
        EXPECT_EQ(r.fName, "Studio flat");
        EXPECT_EQ(r.fGUID, "A1B2");
        // Orientation and the two options are not part of the stored form.
        EXPECT_EQ(r.fOrientation, 0);
        EXPECT_TRUE(r.fAdjustColors);
        EXPECT_FALSE(r.fAdjustLight);
        // Without a stored focus segment, reading sets it by the grids found: 0 when there is a
        // second grid to blend with, -1 when there is none.
        EXPECT_EQ(r.fFocusSegment, second ? 0 : -1);

        // Python sees the flag and two little-endian bytes a sample.
        const std::string out = cwtest::Python(folder_,
                                               "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
                                               "b = d['RggbData']\n"
                                               "v = struct.unpack('<%dH' % (len(b) // 2), b)\n"
                                               "print(d['BigEndian'], len(b), v[0], v[3], v[23], 'RggbData2' in d)\n",
                                               path);
        // 6 points x 4 channels x 2 bytes make 48 bytes. Samples 0, 3 and 23 are checked because
        // their values are known, and 40004 shows that high and low bytes are in the expected
        // places.
        EXPECT_EQ(out, std::string("True 48 1 40004 45004 ") + (second ? "True" : "False") + "\n");
    }
}

TEST_F(CustomWhiteStore, GainMapFormWritesIntArraysThatReadBack)
{
    // The sample has no second grid, yet this form still writes one, filled with 24 zeros. After
    // reading back, the object therefore holds a second grid that the original did not have.
    auto w = Sample();
    w->fFocusSegment = 3, w->fFocalLength = 80, w->fSerialNum = "SN7";
    CKeyCoderMac coder;
    {
        // The key selects the form at the time of writing only. It is gone before the file is
        // read, so ReadKeys has to recognise integer arrays from the data itself.
        ScopedKeys keys{{"CreateBlueCornerMap", 1}};
        EXPECT_EQ(w->WriteKeys(coder), 0);
    }
    const std::string path = folder_ / "map.plist";
    cwtest::WritePlist(coder, path);
    const std::string out = cwtest::Python(folder_,
                                           "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
                                           "print(d['RggbData'][:2], d['RggbData'][3], sum(d['RggbData2']),"
                                           " len(d['RggbData2']), d['FocusSegment'], d['SerialNum'])\n",
                                           path);
    EXPECT_EQ(out, "[1, 2] 40004 0 24 3 SN7\n");

    CCustomWhite r;
    auto read = cwtest::ReadPlist(path);
    ASSERT_EQ(r.ReadKeys(*read), 0);
    EXPECT_EQ(r.fRGGBData, w->fRGGBData);
    EXPECT_EQ(r.fRGGBData2, std::vector<uint16_t>(24, 0));
    // The stored segment is used here, in contrast to the plain form, where reading gives 0 or -1.
    EXPECT_EQ(r.fFocusSegment, 3);
}

TEST_F(CustomWhiteStore, DataBlocksAreSwappedUnlessMarkedBigEndian)
{
    // Samples 0x0102 and 0x0304 stored as the bytes 01 02 03 04 ... .
    struct {
        // Python source placed at the start of the dictionary, so the empty string means that the
        // key is absent, which must act like False.
        const char* flag;
        uint16_t first, second;
    } const cases[] = {
        {"", 0x0102, 0x0304},
        {"'BigEndian': False, ", 0x0102, 0x0304},
        {"'BigEndian': True, ", 0x0201, 0x0403},
    };
    for (const auto& c : cases) {
        const std::string path = folder_ / "order.plist";
        cwtest::Python(folder_,
                       std::string("plistlib.dump({") + c.flag +
                           "'Version': 2, 'Width': 2, 'Height': 2,"
                           " 'RggbData': bytes(range(1, 33))}, open(sys.argv[1], 'wb'))\n",
                       path);
        CCustomWhite r;
        auto read = cwtest::ReadPlist(path);
        ASSERT_EQ(r.ReadKeys(*read), 0) << c.flag;
        EXPECT_EQ(r.fRGGBData[0], c.first) << c.flag;
        EXPECT_EQ(r.fRGGBData[1], c.second) << c.flag;
    }
}

TEST_F(CustomWhiteStore, ReadKeysRefusesWhatCannotBeAGrid)
{
    // The oversized cases carry a one-element integer array. Such an array alone would be
    // accepted, as the last case shows, so their -1 comes from the size limits. A side of 4096 is
    // within its limit, but 4096 x 4096 points are too many.
    struct {
        const char* name;
        const char* dict;
        int16_t result;
    } const cases[] = {
        {"no version", "{'Width': 2, 'Height': 2, 'RggbData': bytes(32)}", -1},
        {"zero width", "{'Version': 2, 'Width': 0, 'Height': 2, 'RggbData': bytes(32)}", -1},
        {"negative height", "{'Version': 2, 'Width': 2, 'Height': -3, 'RggbData': bytes(32)}", -1},
        {"side over 4096", "{'Version': 2, 'Width': 4097, 'Height': 1, 'RggbData': [1]}", -1},
        {"too many points", "{'Version': 2, 'Width': 4096, 'Height': 4096, 'RggbData': [1]}", -1},
        {"no grid", "{'Version': 2, 'Width': 2, 'Height': 2}", -1},
        {"short int array", "{'Version': 2, 'Width': 2, 'Height': 2, 'RggbData': [7, 70000]}", 0},
    };
    for (const auto& c : cases) {
        const std::string path = folder_ / "bad.plist";
        cwtest::Python(folder_, std::string("plistlib.dump(") + c.dict + ", open(sys.argv[1], 'wb'))\n", path);
        CCustomWhite r;
        auto read = cwtest::ReadPlist(path);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(r.ReadKeys(*read), c.result) << c.name;
        // A refused read must not leave a grid behind, so HasGrid and the return value have to
        // agree.
        EXPECT_EQ(r.HasGrid(), c.result == 0) << c.name;
        if (c.result == 0) {
            // Values are cut to 16 bits, missing ones are 0.
            EXPECT_EQ(r.fRGGBData[0], 7);
            // 70000 - 65536 = 4464. Index 15 below is the last of the 2 x 2 x 4 samples, far
            // beyond the two that were given.
            EXPECT_EQ(r.fRGGBData[1], uint16_t(70000));
            EXPECT_EQ(r.fRGGBData[15], 0);
        }
    }
}

TEST_F(CustomWhiteStore, WriteKeysWithoutAGridReportsFailureAfterItsOtherKeys)
{
    CCustomWhite w;
    w.fName = "empty";
    CKeyCoderMac coder;
    // The failure comes after the name and byte order flag have been written, so the coder is not
    // empty when -1 is returned. A caller has to go by the return value, not by whether keys are
    // present.
    EXPECT_EQ(w.WriteKeys(coder), -1);
    EXPECT_EQ(coder.GetString("Name"), "empty");
    EXPECT_TRUE(coder.GetBool("BigEndian"));
    EXPECT_FALSE(coder.HasKey("RggbData"));
}

// ---- the GainMap opcode ---------------------------------------------------------------------

sDngOpcode GainMapOpcode(int32_t columns, int32_t rows, std::vector<float> gains)
{
    // Fills in only what the constructor under test is checked against. The gains hold three
    // values a point, one for each plane, so a 2 x 2 map needs 12.
    sDngOpcode op;
    op.fOpcodeId = sDngOpcode::kGainMap;
    op.fMapPlanes = 3;
    op.fMapPointsH = columns;
    op.fMapPointsV = rows;
    op.fGains = std::move(gains);
    return op;
}

TEST(CustomWhiteOpcode, TakesUsableMapsOnly)
{
    // The NaN case logs an ordinary range of 1.00 to 2.00, as comparisons with NaN are false and
    // it never becomes the minimum or maximum. It is refused all the same, so the range alone does
    // not decide.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> good = {1, 1.5, 2, 1, 1, 1, 1.25, 1, 1, 2, 2, 2};
    struct {
        const char* name;
        sDngOpcode op;
        const char* warning;
    } cases[] = {
        {"good", GainMapOpcode(2, 2, good), nullptr},
        {"wrong id", GainMapOpcode(2, 2, good), "Warning: CCustomWhite(opID=3 opPl=3 opSz=2 x 2)"},
        {"one plane", GainMapOpcode(2, 2, good), "Warning: CCustomWhite(opID=9 opPl=1 opSz=2 x 2)"},
        {"no rows", GainMapOpcode(2, 0, good), "Warning: CCustomWhite(opID=9 opPl=3 opSz=2 x 0)"},
        {"max 30", GainMapOpcode(2, 2, {1, 30, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1}), "Warning: CCustomWhite(opc9) 1.00 30.00 12 2 x 2"},
        {"min 0", GainMapOpcode(2, 2, {1, 0, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1}), "Warning: CCustomWhite(opc9) 0.00 2.00 12 2 x 2"},
        {"NaN", GainMapOpcode(2, 2, {1, nan, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1}), "Warning: CCustomWhite(opc9) 1.00 2.00 12 2 x 2"},
        {"short", GainMapOpcode(2, 2, {1, 1, 1}), "Warning: CCustomWhite(opc9) 1.00 1.00 3 2 x 2"},
        {"huge", GainMapOpcode(5000, 2, good), "Warning: CCustomWhite(opc9) map of 5000 x 2 points refused"},
    };
    // The helper makes a proper gain map opcode with three planes, so these two cases are spoiled
    // afterwards. The changed values show up in the expected warnings as opID=3 and opPl=1.
    cases[1].op.fOpcodeId = 3;
    cases[2].op.fMapPlanes = 1;
    for (const auto& c : cases) {
        // The four numbers are left, top, right and bottom of the area that the map covers, here
        // 1000 wide and 2000 high.
        CCustomWhite w(c.op, 100, 200, 1100, 2200);
        // A constructor cannot return a failure, so a refused map shows as an object without grid,
        // with version and width 0. Callers find out through HasGrid.
        if (c.warning != nullptr) {
            EXPECT_FALSE(w.HasGrid()) << c.name;
            EXPECT_EQ(w.fVersion, 0) << c.name;
            EXPECT_EQ(w.fWidth, 0) << c.name;
            EXPECT_TRUE(lgtest::LogContains(c.warning)) << c.name;
            continue;
        }
        ASSERT_TRUE(w.HasGrid());
        EXPECT_EQ(w.fVersion, 10);
        // Marks that the samples are the gains themselves, multiplied by fGainScale, and not grey
        // levels from which a gain is still to be worked out.
        EXPECT_TRUE(w.fDirectGains);
        EXPECT_EQ(w.fWidth, 2);
        EXPECT_EQ(w.fHeight, 2);
        // The centre is the middle of the area: (100 + 1100) / 2 = 600 and (200 + 2200) / 2 =
        // 1200.
        EXPECT_EQ(w.fCenterX, 600);
        EXPECT_EQ(w.fCenterY, 1200);
        // Integer division, so the cell sizes are 666 and 1333.
        EXPECT_EQ(w.fCellSizeX, 2 * 1000 / 3);
        EXPECT_EQ(w.fCellSizeY, 2 * 2000 / 3);
        // Scale 65535 / 2 = 32767.5; 1 x s = 32767.5 rounds up, 1.25 x s = 40959.375 down.
        EXPECT_DOUBLE_EQ(w.fGainScale, 32767.5);
        // Three planes become four channels by using the middle gain twice. The first point, with
        // 1, 1.5 and 2, gives 32768, 49151 (from 49151.25) twice and 65535. The largest gain in
        // the map lands on 65535 exactly.
        const std::vector<uint16_t> expected = {32768, 49151, 49151, 65535, 32768, 32768, 32768, 32768,
                                                40959, 32768, 32768, 32768, 65535, 65535, 65535, 65535};
        EXPECT_EQ(w.fRGGBData, expected);
    }
}

// ---- the turned copy ------------------------------------------------------------------------

TEST(CustomWhiteCopy, TurnsTheGridByTheNearestQuarterTurn)
{
    // A 3 x 2 grid whose point (row i, column j) holds 10 i + j in every channel.
    CCustomWhite w;
    ASSERT_TRUE(w.SetGrid(3, 2, GreyGrid(3, 2, {0, 1, 2, 10, 11, 12})));
    // Horizontal and vertical values differ in size and centre, so that a missing swap can be told
    // from a correct one.
    w.fHSize = 0.3, w.fVSize = 0.2, w.fCenterX = 30, w.fCenterY = 20, w.fRGGBData2 = w.fRGGBData;
    w.fFocusSegment = 5, w.fName = "n";
    // Reads channel 2 alone, which stands for the whole point because the grey grid has the same
    // level in all four channels.
    auto at = [](const CCustomWhite& c, int32_t row, int32_t column) {
        return c.fRGGBData[(size_t(row) * c.fWidth + column) * 4 + 2];
    };
    // Angles are rounded to the nearest quarter, with 45 going up to 90, and wrap around the full
    // circle: -90 equals 270 and 360 equals 0.
    struct {
        int32_t angle;
        int32_t width;
        std::vector<uint16_t> rows;  // the turned grid, row by row
    } const cases[] = {
        {0, 3, {0, 1, 2, 10, 11, 12}},
        {44, 3, {0, 1, 2, 10, 11, 12}},
        {45, 2, {10, 0, 11, 1, 12, 2}},  // a quarter turn clockwise
        {90, 2, {10, 0, 11, 1, 12, 2}},
        {-90, 2, {2, 12, 1, 11, 0, 10}},
        {180, 3, {12, 11, 10, 2, 1, 0}},
        {270, 2, {2, 12, 1, 11, 0, 10}},
        {360, 3, {0, 1, 2, 10, 11, 12}},
    };
    for (const auto& c : cases) {
        CCustomWhite t(w, c.angle);
        ASSERT_EQ(t.fWidth, c.width) << c.angle;
        ASSERT_EQ(t.fWidth * t.fHeight, 6) << c.angle;
        std::vector<uint16_t> got;
        for (int32_t r = 0; r < t.fHeight; ++r)
            for (int32_t col = 0; col < t.fWidth; ++col)
                got.push_back(at(t, r, col));
        EXPECT_EQ(got, c.rows) << c.angle;
        // A width of 2 tells that the turn was an odd number of quarters, in which case sizes and
        // centre change places along with the axes.
        const bool odd = c.width == 2;
        EXPECT_DOUBLE_EQ(t.fHSize, odd ? 0.2 : 0.3) << c.angle;
        EXPECT_EQ(t.fCenterX, odd ? 20 : 30) << c.angle;
        // The lens state and the second grid stay with the original.
        EXPECT_TRUE(t.fRGGBData2.empty());
        EXPECT_EQ(t.fFocusSegment, -1);
        EXPECT_EQ(t.fName, "n");
    }
    // The documented case: (row 0, column 1) of the 90-degree copy is the source's (0, 0).
    CCustomWhite t(w, 90);
    EXPECT_EQ(at(t, 0, 1), at(w, 0, 0));
}

TEST(CustomWhiteBlend, MixesTheSecondGridClampedAndLogsWithoutOne)
{
    CCustomWhite w;
    ASSERT_TRUE(w.SetGrid(2, 2, GreyGrid(2, 2, {1001, 0, 65535, 3})));
    const std::vector<uint16_t> first = w.fRGGBData;
    // Without a second grid the blend is a no-op that logs and returns, leaving the samples as
    // they were.
    w.AlphaBlendCW(0.5);
    EXPECT_EQ(w.fRGGBData, first);
    EXPECT_TRUE(lgtest::LogContains("CCustomWhite::AlphaBlendCW: fRGGBData2 == nullptr"));

    struct {
        // Alpha is the share of the second grid. At 0.5, 1001 and 2000 give 1500.5, stored as
        // 1500, and 65535 with 0 gives 32767. Values outside 0 to 1 are clamped: -1 keeps the
        // first grid and 7 gives the second.
        double alpha;
        std::vector<uint16_t> expected;
    } const cases[] = {
        {0.5, {1500, 1000, 32767, 1}},  // truncated
        {-1, {1001, 0, 65535, 3}},
        {7, {2000, 2000, 0, 0}},
    };
    for (const auto& c : cases) {
        // The blend overwrites the first grid, so each case needs a fresh object.
        CCustomWhite b;
        ASSERT_TRUE(b.SetGrid(2, 2, GreyGrid(2, 2, {1001, 0, 65535, 3})));
        b.fRGGBData2 = GreyGrid(2, 2, {2000, 2000, 0, 0});
        b.AlphaBlendCW(c.alpha);
        EXPECT_EQ(b.fRGGBData, GreyGrid(2, 2, c.expected)) << c.alpha;
    }
}

TEST(CustomWhiteHash, SeesOptionsOrderAndShape)
{
    auto make = [](int32_t w, int32_t h, std::vector<uint16_t> levels) {
        auto c = std::make_unique<CCustomWhite>();
        EXPECT_TRUE(c->SetGrid(w, h, GreyGrid(w, h, levels)));
        return c;
    };
    auto base = make(3, 2, {1, 2, 3, 4, 5, 6});
    // The reference value for the comparisons below. A second object built from the same data has
    // to give it as well, so the hash depends on content and not on the object's address.
    const uint32_t h = base->GetHash();
    EXPECT_EQ(make(3, 2, {1, 2, 3, 4, 5, 6})->GetHash(), h);

    auto light = make(3, 2, {1, 2, 3, 4, 5, 6});
    light->fAdjustLight = true;
    EXPECT_NE(light->GetHash(), h);
    // The same samples in another order, or the same samples as a 2 x 3 grid.
    EXPECT_NE(make(3, 2, {2, 1, 3, 4, 5, 6})->GetHash(), h);
    // The sample data is identical here and only width and height are exchanged, so the hash has
    // to take in the shape as well as the samples.
    EXPECT_NE(make(2, 3, {1, 2, 3, 4, 5, 6})->GetHash(), h);
    auto version = make(3, 2, {1, 2, 3, 4, 5, 6});
    version->fVersion = 1;
    EXPECT_NE(version->GetHash(), h);

    // Without a grid only the option flags count.
    CCustomWhite empty;
    empty.fUseCenterAsRef = true, empty.fAdjustColors = true, empty.fAdjustLight = true;
    // With all three options on, the result is 7, the lowest three bits set.
    EXPECT_EQ(empty.GetHash(), 7u);
}

}  // namespace

// Shared between settings, the custom white writes only its "GUID" while it is a reference,
// and a copy keeps the grid, the identity and the kind.
TEST_F(CustomWhiteStore, ReferenceFormAndCopies)
{
    auto w = Sample();
    // As a reference the object writes neither samples nor name, and still returns 0, so a missing
    // grid in the output is no error in this form.
    w->SetReferenceOnly(true);
    CKeyCoderMac reference;
    EXPECT_EQ(w->WriteKeys(reference), 0);
    EXPECT_EQ(reference.GetKeys(), std::vector<std::string>{"GUID"});
    EXPECT_EQ(reference.GetString("GUID"), "A1B2");

    std::unique_ptr<CCustomWhiteValues> copy = w->Clone();
    auto* plain = dynamic_cast<CCustomWhite*>(copy.get());
    ASSERT_NE(plain, nullptr);
    // The copy is a full custom white even though its source is a reference, so writing the copy
    // stores the grid again.
    EXPECT_FALSE(plain->IsReferenceOnly());
    EXPECT_EQ(plain->GetGUID(), "A1B2");
    EXPECT_EQ(plain->fRGGBData, w->fRGGBData);
    // Clone keeps the orientation, unlike a trip through the keyed form, which comes back with 0.
    EXPECT_EQ(plain->fOrientation, 90);
    CKeyCoderMac full;
    EXPECT_EQ(plain->WriteKeys(full), 0);
    EXPECT_TRUE(full.HasKey("RggbData"));

    w->SetReferenceOnly(false);
    CCustomWhiteRU60 tiles(*w, 0, false);
    std::unique_ptr<CCustomWhiteValues> tileCopy = tiles.Clone();
    // Cloning goes through the base class pointer, so the cast checks that the tile-grid kind
    // survives and is not cut down to a plain custom white.
    auto* ru60 = dynamic_cast<CCustomWhiteRU60*>(tileCopy.get());
    ASSERT_NE(ru60, nullptr);
    EXPECT_EQ(ru60->fRGGBData, tiles.fRGGBData);
    EXPECT_EQ(ru60->GetGUID(), "A1B2");
}
