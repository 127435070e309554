// The tile-grid custom white: its seam tables and strips, the turned conversion, gains turned
// without interpolation, the crop origins per orientation, and its kernel, which never blends
// gains across a seam border.

#include "processing/seams/CustomWhiteRU60.h"

#include "SeamsTestSupport.h"
#include "support/TestLog.h"

#include <random>

namespace {

using cwtest::GreyGrid;
using cwtest::ScopedKeys;

// A tile-grid custom white of width x height tiles with the given grey levels, both options
// on, black 0, held at orientation 0.
std::unique_ptr<CCustomWhiteRU60> Tiled(int32_t width, int32_t height, std::vector<uint16_t> levels)
{
    // The tile-grid object is built by converting a plain custom white, which carries its version
    // over. The version matters for later calls: CalculateGain gives an empty result when it is 2,
    // as a test below shows.
    CCustomWhite base;
    base.fVersion = 200;
    // EXPECT instead of ASSERT, because a fatal assertion can only return from a void function and
    // this helper returns the object.
    EXPECT_TRUE(base.SetGrid(width, height, GreyGrid(width, height, levels)));
    auto w = std::make_unique<CCustomWhiteRU60>(base, 0, false);
    w->fAdjustColors = w->fAdjustLight = true;
    // The third argument is the image orientation and the fourth the black level. With black 0 a
    // sample is simply multiplied by its gain, which keeps the expected values in the kernel tests
    // easy to work out.
    w->SetSensorInfo(1, 1, 0, 0, false, 100, 12);
    return w;
}

TEST(CustomWhiteRU60, SeamTablesAndStrips)
{
    auto w = Tiled(2, 2, {1, 2, 3, 4});
    EXPECT_EQ(w->fVersion, 200);
    EXPECT_EQ(w->fTileSizeX, 47);
    EXPECT_EQ(w->fTileSizeY, 34);
    // Seams are held twice, as tile indices and as pixel positions. A column position is index x
    // 47 + 10, so 48 gives 2266, 96 gives 4522 and 144 gives 6778.
    EXPECT_EQ(std::vector<int32_t>(w->fStitchCol, w->fStitchCol + 3), (std::vector<int32_t>{48, 96, 144}));
    EXPECT_EQ(std::vector<int32_t>(w->fStitchX, w->fStitchX + 3), (std::vector<int32_t>{2266, 4522, 6778}));
    // There is one seam row, and the two unused entries are -1. The pixel table is multiplied out
    // for them too, so -1 x 34 appears as -34: an unused entry there is negative but not -1. Rows
    // get no offset: 99 x 34 = 3366.
    EXPECT_EQ(std::vector<int32_t>(w->fStitchRow, w->fStitchRow + 3), (std::vector<int32_t>{99, -1, -1}));
    EXPECT_EQ(std::vector<int32_t>(w->fStitchY, w->fStitchY + 3), (std::vector<int32_t>{3366, -34, -34}));
    EXPECT_EQ(w->fStitchOfsX, 10);

    // A strip is 16 pixels wide and centred on its seam. Index 0 is the seam row, starting at 3366
    // - 8 = 3358, and indices 1 to 3 are the seam columns, for example 2266 - 8 = 2258. An index
    // outside 0 to 3 gives -1 for each value.
    struct {
        int32_t index, x, y, width, height;
    } const strips[] = {
        {0, 40, 3358, 8964, 16}, {1, 2258, 8, 16, 6716}, {2, 4514, 8, 16, 6716},
        {3, 6770, 8, 16, 6716},  {4, -1, -1, -1, -1},    {-1, -1, -1, -1, -1},
    };
    for (const auto& s : strips) {
        EXPECT_EQ(CCustomWhiteRU60::GetSeamStripX(s.index), s.x) << s.index;
        EXPECT_EQ(CCustomWhiteRU60::GetSeamStripY(s.index), s.y) << s.index;
        // The length of a strip follows from the image size passed in: 9044 - 80 = 8964 along the
        // row, and 6732 - 16 = 6716 down a column.
        EXPECT_EQ(CCustomWhiteRU60::GetSeamStripWidth(s.index, 9044), s.width) << s.index;
        EXPECT_EQ(CCustomWhiteRU60::GetSeamStripHeight(s.index, 6732), s.height) << s.index;
    }
    // An unexpected image size is logged but still used for the result: 9000 - 80 = 8920, and
    // below 6000 - 16 = 5984. Callers therefore get a strip that fits the size they passed, not
    // the expected one.
    EXPECT_EQ(CCustomWhiteRU60::GetSeamStripWidth(0, 9000), 8920);
    EXPECT_TRUE(lgtest::LogContains("oldWidth=9000, expected 9044"));
    EXPECT_EQ(CCustomWhiteRU60::GetSeamStripHeight(2, 6000), 5984);
    EXPECT_TRUE(lgtest::LogContains("oldHeight=6000, expected 6732"));
}

TEST(CustomWhiteRU60, ConversionAtNinetySwapsTilesAndSeams)
{
    // The grid is not square, so that a width and height left unswapped by the quarter turn would
    // show.
    auto upright = Tiled(3, 2, {1, 2, 3, 4, 5, 6});
    upright->fSeamLessOfsCorrX = 3, upright->fSeamLessOfsCorrY = 4;
    upright->fPreviewSeamGain = {1.5f, 2.5f};

    // The last argument asks the conversion to take the tile data of the source, which is then
    // turned along with the grid.
    CCustomWhiteRU60 turned(*upright, 90, true);
    EXPECT_EQ(turned.fOrientation, 90);
    EXPECT_EQ(turned.fWidth, 2);
    EXPECT_EQ(turned.fHeight, 3);
    EXPECT_EQ(turned.fTileSizeX, 34);
    EXPECT_EQ(turned.fTileSizeY, 47);
    // The single seam row of the upright grid becomes the single seam column here, and the three
    // seam columns become seam rows.
    EXPECT_EQ(std::vector<int32_t>(turned.fStitchCol, turned.fStitchCol + 3), (std::vector<int32_t>{99, -1, -1}));
    EXPECT_EQ(std::vector<int32_t>(turned.fStitchRow, turned.fStitchRow + 3), (std::vector<int32_t>{48, 96, 144}));
    // The turned columns take over the row positions, 99 x 34 = 3366, so the offset of 10 that the
    // upright columns have does not appear here.
    EXPECT_EQ(std::vector<int32_t>(turned.fStitchX, turned.fStitchX + 3), (std::vector<int32_t>{3366, -34, -34}));
    // The offset corrections are copied as they are: X stays 3 and Y stays 4, although tile sizes
    // and seams change places.
    EXPECT_EQ(turned.fSeamLessOfsCorrX, 3);
    EXPECT_EQ(turned.fSeamLessOfsCorrY, 4);
    EXPECT_EQ(turned.fPreviewSeamGain, upright->fPreviewSeamGain);
    EXPECT_EQ(turned.fPreviewSeamGainSize, 2u);

    // Without the tile data the seam values are the fixed ones and the offsets 0.
    CCustomWhiteRU60 plain(*upright, 90, false);
    // The tile width stays 47 even at 90 degrees, so the fixed seam values belong to the upright
    // layout. The preview seam gains are copied whatever the flag says.
    EXPECT_EQ(plain.fTileSizeX, 47);
    EXPECT_EQ(plain.fStitchCol[0], 48);
    EXPECT_EQ(plain.fSeamLessOfsCorrX, 0);
    EXPECT_EQ(plain.fPreviewSeamGain, upright->fPreviewSeamGain);

    // A plain custom white of version 200 has no tile data to take.
    ScopedKeys keys{{"LogCW", 1}};
    CCustomWhite base;
    base.fVersion = 200;
    ASSERT_TRUE(base.SetGrid(2, 2, GreyGrid(2, 2, {1, 2, 3, 4})));
    // The flag asks for tile data that a plain custom white does not have. The conversion then
    // logs a warning and leaves the offsets at 0 instead of failing.
    CCustomWhiteRU60 fromPlain(base, 0, true);
    EXPECT_TRUE(lgtest::LogContains("Warning cWTS60 NULL in cpy ctor version=200"));
    EXPECT_EQ(fromPlain.fSeamLessOfsCorrX, 0);
}

TEST(CustomWhiteRU60, GainsAreTurnedWithoutInterpolation)
{
    // Six different levels give six different gains, so a point that lands in the wrong place is
    // noticed. The size passed to CalculateGain is that of the turned grid, hence 2 x 3 at 90
    // degrees.
    auto w = Tiled(3, 2, {1000, 1100, 1200, 1300, 1400, 1500});
    const std::vector<float> g0 = w->CalculateGain(3, 2, 0, true);
    const std::vector<float> g180 = w->CalculateGain(3, 2, 180, true);
    const std::vector<float> g90 = w->CalculateGain(2, 3, 90, true);
    ASSERT_EQ(g0.size(), 24u);
    ASSERT_EQ(g180.size(), 24u);
    ASSERT_EQ(g90.size(), 24u);
    // Picks the first of the four channels at column k and row j, which is enough to follow where
    // a point went.
    auto at = [](const std::vector<float>& g, int32_t columns, int32_t k, int32_t j) {
        return g[(size_t(j) * columns + k) * 4];
    };
    // A half turn mirrors both axes. Exact float comparison is intended here: an interpolated gain
    // would differ at least slightly from the source's.
    for (int32_t j = 0; j < 2; ++j)
        for (int32_t k = 0; k < 3; ++k)
            EXPECT_EQ(at(g180, 3, k, j), at(g0, 3, 2 - k, 1 - j)) << k << "," << j;
    // Column k, row j of the turned grid is column j, row 1 - k of the source. The turned top left
    // point (0, 0) therefore comes from column 0, row 1, the tile with level 1300.
    for (int32_t j = 0; j < 3; ++j)
        for (int32_t k = 0; k < 2; ++k)
            EXPECT_EQ(at(g90, 2, k, j), at(g0, 3, j, 1 - k)) << k << "," << j;
    // A size that does not fit the turn would read outside the grid.
    EXPECT_TRUE(w->CalculateGain(3, 2, 90, true).empty());
    EXPECT_TRUE(w->CalculateGain(4, 2, 0, true).empty());

    // The version is checked on each call, not just at construction, so changing it on a finished
    // object is enough to get an empty result.
    w->fVersion = 2;
    EXPECT_TRUE(w->CalculateGain(3, 2, 0, true).empty());
    EXPECT_TRUE(lgtest::LogContains("CCustomWhiteRU60::CalculateGain() version is 2"));
}

TEST(CustomWhiteRU60, MarksChangeOnlyTheNamedPoints)
{
    // On a flat grid each gain is 1, so whatever differs from 1 below comes from the marks alone.
    auto w = Tiled(3, 3, std::vector<uint16_t>(9, 2000));
    const std::vector<float> clean = w->CalculateGain(3, 3, 0, true);
    ASSERT_EQ(clean.size(), 36u);
    for (float g : clean)
        EXPECT_FLOAT_EQ(g, 1);
    // The keys name two points by column and row. In a grid of 3 columns, (0, 0) is point 0 and
    // (2, 2) is point 2 x 3 + 2 = 8.
    ScopedKeys keys{{"CWmarkX", 0}, {"CWmarkY", 0}, {"CWmarkX1", 2}, {"CWmarkY1", 2}};
    const std::vector<float> marked = w->CalculateGain(3, 3, 0, true);
    for (size_t i = 0; i < marked.size(); ++i) {
        const size_t point = i / 4, channel = i % 4;
        const bool named = point == 0 || point == 8;
        // A mark doubles channel 0 and halves channel 2, while channels 1 and 3 stay at 1.
        const float expected = !named ? 1 : channel == 0 ? 2 : channel == 2 ? 0.5f : 1;
        EXPECT_FLOAT_EQ(marked[i], expected) << i;
    }
}

TEST(CustomWhiteRU60, CropOriginsPerOrientation)
{
    // The quarter turn to 90 swaps left and top. At 270 the top start and row offset have values
    // of their own, and an angle that is no quarter turn, such as 45, gets the origin of 0.
    struct {
        int32_t orientation, left, top, rowOffset;
    } const cases[] = {
        {0, -33, -12, 0}, {90, -12, -33, 0}, {180, -33, -12, 0}, {270, -12, 61, 2}, {45, -33, -12, 0},
    };
    for (const auto& c : cases) {
        const auto o = CCustomWhiteRU60::CropOrigin(c.orientation);
        EXPECT_EQ(o.leftStart, c.left) << c.orientation;
        EXPECT_EQ(o.topStart, c.top) << c.orientation;
        EXPECT_EQ(o.rowOffset, c.rowOffset) << c.orientation;
        EXPECT_EQ(o.columnOffset, 0) << c.orientation;
    }
    // The keys replace the built-in values and are not added to them: left becomes 5, not -12 + 5,
    // and the row offset 7, not 2 + 7. The top start has no key set and stays at 61.
    ScopedKeys keys{{"CWTS60LEFTSTARTOFS", 5}, {"CWTS60scaledStictRowOfs", 7}, {"CWTS60scaledStictColOfs", 3}};
    const auto o = CCustomWhiteRU60::CropOrigin(270);
    EXPECT_EQ(o.leftStart, 5);
    EXPECT_EQ(o.topStart, 61);
    EXPECT_EQ(o.rowOffset, 7);
    EXPECT_EQ(o.columnOffset, 3);
}

TEST(CustomWhiteRU60, NoBlendAcrossASeamBorder)
{
    // Gain 1 in the first two tiles and 2 in the last two along one axis; the border before
    // the third tile carries a seam in the seam cases.
    struct {
        // The name appears in the failure messages. Columns selects the axis along which the gain
        // changes, so both directions of the kernel run through the same checks.
        const char* name;
        bool columns;
        bool seam;
    } const cases[] = {
        {"seam column", true, true},
        {"no seam column", true, false},
        {"seam row", false, true},
        {"no seam row", false, false},
    };
    for (const auto& c : cases) {
        // The gain is the brightest level divided by the tile's own: 2000 / 2000 = 1 and 2000 /
        // 1000 = 2.
        const std::vector<uint16_t> levels =
            c.columns ? std::vector<uint16_t>{2000, 2000, 1000, 1000, 2000, 2000, 1000, 1000}
                      : std::vector<uint16_t>{2000, 2000, 2000, 2000, 1000, 1000, 1000, 1000};
        auto w = Tiled(c.columns ? 4 : 2, c.columns ? 2 : 4, levels);
        // The default seam tables are cleared first, and the column offset with them, so that tile
        // borders fall on plain multiples of 47 and 34 and the seam set below is the only one.
        for (int i = 0; i < 3; ++i)
            w->fStitchCol[i] = w->fStitchRow[i] = -1;
        w->fStitchOfsX = 0;
        if (c.seam)
            (c.columns ? w->fStitchCol : w->fStitchRow)[0] = 2;
        // The crop starts inside the first tile: 10 pixels across, or 1 row down.
        const CXRect crop = c.columns ? CXRect(10, 0, 188, 2) : CXRect(0, 1, 2, 136);
        const int32_t width = crop.right - crop.left, height = crop.bottom - crop.top;
        std::vector<uint16_t> data(size_t(width) * height, 1000);
        ASSERT_TRUE(w->ApplyCorrection(data.data(), crop, width, 0, 0)) << c.name;
        for (int32_t y = crop.top; y < crop.bottom; ++y) {
            for (int32_t x = crop.left; x < crop.right; ++x) {
                const int32_t along = c.columns ? x : y;
                // The tile comes from the grid position, while the buffer index below is relative
                // to the crop, so the two must not be mixed.
                const int32_t tile = along / (c.columns ? 47 : 34);
                const uint16_t v = data[size_t(y - crop.top) * width + (x - crop.left)];
                // The second tile takes only its own gain when a seam follows it.
                const bool ownGain = tile == 0 || tile >= 2 || c.seam;
                // A tile blends towards the one after it, not back to the one before. The third
                // tile is therefore at the full 2000 from its first pixel, and the first tile,
                // whose neighbour has the same gain, stays at 1000.
                const uint16_t expected = tile >= 2 ? 2000 : 1000;
                if (ownGain) {
                    EXPECT_EQ(v, expected) << c.name << " at " << x << "," << y;
                }
            }
        }
        // Without the seam the second tile ramps towards the third.
        const int32_t last = c.columns ? 93 - crop.left : (67 - crop.top) * width;
        if (!c.seam) {
            EXPECT_GT(data[size_t(last)], 1900) << c.name;
        }
    }
}

TEST(CustomWhiteRU60, EveryVectorWidthGivesTheSameCrop)
{
    // The full tile grid (192 x 198 tiles of 47 x 34 pixels) with falling levels, at its seam
    // tables: crops of odd widths at the grid's left and top start, across the first seam
    // column and the seam row, at the grid's right end, and one whose rows are longer.
    const int32_t columns = 192, rows = 198;
    std::vector<uint16_t> levels(size_t(columns) * rows);
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < columns; ++c)
            levels[size_t(r) * columns + c] = uint16_t(40000 - (c - 96) * (c - 96) - (r - 99) * (r - 99) - 13 * (c % 5));
    auto w = Tiled(columns, rows, levels);
    w->SetSensorInfo(1, 1, 0, 64, false, 100, 12);
    struct {
        const char* name;
        CXRect crop;
        // Makes a row in the buffer longer than the crop is wide, 77 + 9 = 86 samples in the seam
        // row case.
        int32_t extraSamples;  // beyond the crop in each row
    } const cases[] = {
        {"at the grid's left and top start", CXRect(-40, -20, -40 + 333, -20 + 45), 0},
        {"across the first seam column", CXRect(2200, 100, 2200 + 151, 100 + 3), 0},
        {"across the seam row", CXRect(501, 3350, 501 + 77, 3350 + 30), 9},
        {"at the grid's right end", CXRect(8950, 6700, 8950 + 119, 6700 + 40), 0},
        {"one column", CXRect(1001, 1001, 1002, 1010), 0},
    };
    // The fixed seed repeats the same samples on each run, so a failure can be reproduced.
    std::mt19937 random(9);
    for (const auto& c : cases) {
        const int32_t width = c.crop.right - c.crop.left, height = c.crop.bottom - c.crop.top;
        const int32_t samplesPerRow = width + c.extraSamples;
        std::vector<uint16_t> input(size_t(samplesPerRow) * size_t(height));
        // Every thirteenth sample is 65535, which the kernel has to leave alone. This puts
        // saturated samples at changing places within a vector.
        for (size_t i = 0; i < input.size(); ++i)
            input[i] = i % 13 == 0 ? 65535 : uint16_t(random() % 50000);
        cwtest::ExpectSameCropAtEveryVectorWidth(*w, c.crop, samplesPerRow, input, c.name);
    }
}

TEST(CustomWhiteRU60, KernelSwitchesAndSaturation)
{
    // The crop contains both the first seam column at 2266 and the seam row at 3366, six pixels in
    // from its left and top.
    const CXRect crop(2260, 3360, 2280, 3370);
    const int32_t width = 20, height = 10;
    struct {
        const char* name;
        std::vector<std::pair<const char*, double>> keys;
        bool flat;
        bool result;
        const char* log;
    } const cases[] = {
        {"flat grid", {}, true, true, nullptr},
        {"IgnCW", {{"IgnCW", 1}}, false, true, nullptr},
        {"CwReadRaw2 without its dump", {{"CwReadRaw2", 1}}, true, true, "CwReadRaw2: no dump redFilt_F11_1_45"},
        {"CWSeamlessOld unregistered", {{"CWSeamlessOld", 1}}, true, false, "CWSeamlessOld: no seamless correction"},
    };
    // Each case must leave the samples untouched, for different reasons: gains of 1, a correction
    // switched off by key, a dump that is not there, or a seamless correction that nobody
    // registered. Only the last returns false.
    for (const auto& c : cases) {
        for (const auto& [name, value] : c.keys)
            gDebugManager->SetValue(name, false, value);
        auto w = Tiled(3, 3, c.flat ? std::vector<uint16_t>(9, 3000)
                                    : std::vector<uint16_t>{1000, 2000, 3000, 1000, 2000, 3000, 1000, 2000, 3000});
        w->SetSensorInfo(1, 1, 0, 64, false, 100, 12);
        std::vector<uint16_t> data(size_t(width) * height);
        // The ramp starts at 0, below the black level of 64, and wraps near its end (198 x 331 =
        // 65538 is stored as 2). Samples under black must come back unchanged too.
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = uint16_t(i * 331);
        data[5] = 65535;
        const std::vector<uint16_t> before = data;
        EXPECT_EQ(w->CorrectCrop(data.data(), crop, width, false), c.result) << c.name;
        EXPECT_EQ(data, before) << c.name;
        if (c.log != nullptr) {
            EXPECT_TRUE(lgtest::LogContains(c.log)) << c.name;
        }
        // The keys live in the global debug manager and must go before the next case, or it would
        // run under them as well.
        for (const auto& [name, value] : c.keys)
            gDebugManager->RemoveKey(name, false);
    }

    // A registered in-place seamless correction receives the seams relative to the crop.
    int32_t seamRow = 0, seamColumn = 0;
    // The callback is held statically and captures locals by reference, so it has to be
    // unregistered before this test returns. It returns whether line width and rows match the
    // crop, and CorrectCrop is expected to return true with it.
    CCustomWhiteRU60::SetSeamlessInPlace([&](const CCustomWhiteRU60&, uint16_t*, int32_t lineWidth, int32_t rows, int32_t row,
                                             const int32_t* columns) {
        seamRow = row, seamColumn = columns[0];
        return lineWidth == width && rows == height;
    });
    {
        ScopedKeys keys{{"CWSeamlessOld", 1}};
        auto w = Tiled(3, 3, std::vector<uint16_t>(9, 3000));
        std::vector<uint16_t> data(size_t(width) * height, 500);
        EXPECT_TRUE(w->CorrectCrop(data.data(), crop, width, false));
    }
    CCustomWhiteRU60::SetSeamlessInPlace(nullptr);
    EXPECT_EQ(seamRow, 3366 - 3360);
    EXPECT_EQ(seamColumn, 2266 - 2260);

    // Near saturation: 65535 stays, what the gain lifts past it becomes 65534.
    auto w = Tiled(3, 3, {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 500});
    std::vector<uint16_t> bright(size_t(width) * height, 60000);
    bright[0] = 65535;
    ASSERT_TRUE(w->ApplyCorrection(bright.data(), CXRect(100, 80, 120, 90), width, 0, 0));
    EXPECT_EQ(bright[0], 65535);
    // The maximum shows two things: some samples were lifted past the range, and none of them
    // ended at 65535, the value kept for samples that came in saturated.
    EXPECT_EQ(*std::max_element(bright.begin() + 1, bright.end()), 65534);

    // A turned image goes through the turned copy; a flat grid still changes nothing.
    auto turned = Tiled(3, 3, std::vector<uint16_t>(9, 3000));
    // The image is at 90 while the custom white is held at 0, which makes CorrectCrop turn it
    // first.
    turned->SetSensorInfo(1, 1, 90, 0, false, 100, 12);
    std::vector<uint16_t> data(size_t(width) * height, 1234);
    EXPECT_TRUE(turned->CorrectCrop(data.data(), crop, width, false));
    EXPECT_EQ(data, std::vector<uint16_t>(data.size(), 1234));
}

}  // namespace
