// Sensor defects of a multi-shot capture: bad columns from the calibration (types that are
// not column defects, repeated and out-of-range entries), the bit and map layouts, the
// blemish export of the last shot, and the spot filter's rows, rules and cancel.

#include "processing/multishot/MultiShot.h"

#include "camera/control/CameraServices.h"
#include "core/foundation/Progress.h"
#include "core/image/GenImage.h"
#include "multishot/MultiShotFixture.h"
#include "support/DebugKeys.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

using namespace lgtest::multishot;
using Entry = CameraControl::CQubrixQFCalibration::sDefectEntry;

class CDefectCalibration : public CameraControl::CQubrixQFCalibration {
public:
    const uint8_t* GetHeaderConst() const override { return header; }
    bool GetDefectTables(std::vector<Entry>& a, std::vector<Entry>& b) const override
    {
        a = first;
        b = second;
        return true;
    }
    bool GetBlemishList(std::vector<int16_t>& list) const override
    {
        list = blemishes;
        return true;
    }

    uint8_t header[16] = {'G', 'A', 'I', 'N'};
    std::vector<Entry> first, second;
    std::vector<int16_t> blemishes;
};

std::vector<int32_t> BitsSet(const CMultiShot& merge, int32_t width)
{
    std::vector<int32_t> columns;
    for (int32_t c = 0; c < width; ++c)
        if (merge.IsBadColumn(c))
            columns.push_back(c);
    return columns;
}

TEST(MultiShotDefectsTest, BadColumnsFromTheCalibration)
{
    constexpr int32_t w = 40, h = 6;
    auto engine = std::make_unique<CDefectCalibration>();
    // Types 0, 4 and 6 are not column defects; a column listed twice is listed twice; a
    // column beyond the shot is left out; the second table counts too.
    engine->first = {{11, 2, 0}, {3, 4, 0}, {5, 1, 0}, {7, 0, 0}, {9, 6, 0}, {11, 1, 0}, {200, 1, 0}, {39, 5, 0}};
    engine->second = {{2, 3, 0}};
    sCameraCalibration holder;
    holder.calibration = std::move(engine);
    sShot shot(w, h, std::vector<uint16_t>(size_t(w) * h, 100));
    CMultiShot merge(1, false, false);
    for (int32_t pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        merge.SetBadColumnsFromCalibration(&holder, *shot.raw, false);
        EXPECT_EQ(merge.fBadColumns, (std::vector<uint32_t>{2, 5, 11, 11, 39}));
        EXPECT_EQ(BitsSet(merge, w), (std::vector<int32_t>{2, 5, 11, 39}));
    }
    EXPECT_EQ(merge.fBadColumnBits[0], (0x80000000u >> 2) | (0x80000000u >> 5) | (0x80000000u >> 11));
    EXPECT_EQ(merge.fBadColumnBits[1], 0x80000000u >> 7);
    // Columns outside the active area are not bad; relative bits start at its left edge.
    shot.raw->SetBorders(4, 2, 0, 0);
    merge.SetBadColumnsFromCalibration(&holder, *shot.raw, true);
    EXPECT_EQ(merge.fBadColumns, (std::vector<uint32_t>{5, 11, 11}));
    EXPECT_EQ(BitsSet(merge, w), (std::vector<int32_t>{1, 7}));
    // Without a calibration: an empty set of the shot's width.
    merge.SetBadColumnsFromCalibration(nullptr, *shot.raw, false);
    EXPECT_TRUE(BitsSet(merge, w).empty());
    EXPECT_EQ(merge.fBadColumnWords, 2);
}

TEST(MultiShotDefectsTest, BadColumnListAndMap)
{
    constexpr int32_t w = 40;
    CMultiShot merge(2, false, false);
    merge.SetBadColumns(w, {3, 33, 45});
    EXPECT_EQ(merge.fBadColumns, (std::vector<uint32_t>{3, 33, 45})) << "the list is kept as given";
    EXPECT_EQ(BitsSet(merge, w), (std::vector<int32_t>{3, 33}));
    EXPECT_EQ(merge.fBadColumnBits[1], 0x80000000u >> 1);
    EXPECT_EQ(merge.fBadColumnMapFull, nullptr);

    lgtest::ScopedKeys keys{{"BadColumnMapFull", 1}};
    merge.SetBadColumns(w, {3, 33, 45});
    ASSERT_NE(merge.fBadColumnMapFull, nullptr);
    ASSERT_EQ(merge.fBadColumnMapSize, 2 * w + 4);
    // Column c lands on merged columns 2c + x for the shots' x positions 0..3.
    for (int32_t m = 0; m < merge.fBadColumnMapSize; ++m) {
        const bool expected = (m >= 6 && m <= 9) || (m >= 66 && m <= 69);
        EXPECT_EQ(merge.fBadColumnMapFull[size_t(m)], expected ? 1 : 0) << m;
    }
}

TEST(MultiShotDefectsTest, TheLastShotExportsTheBlemishes)
{
    constexpr int32_t w = 8, h = 6;
    auto engine = std::make_unique<CDefectCalibration>();
    engine->blemishes = {5, -3, 7};
    engine->first = {{4, 1, 0}};
    sCameraCalibration holder;
    holder.calibration = std::move(engine);
    lgtest::ScopedKeys keys{{"DumpBlemish", 1}};
    const std::string path = CGenImage::GetDumpFolder() + "BlemishSave.txt";
    std::remove(path.c_str());
    CMultiShot merge(1, true, false);
    std::vector<sShot> shots;
    sShotRecord rec;
    for (int32_t k = 0; k < 4; ++k) {
        shots.emplace_back(w, h, std::vector<uint16_t>(size_t(w) * h, uint16_t(100 + k)));
        rec = sShotRecord();
        rec.raw = shots.back().raw.get();
        rec.calibration = &holder;
        ASSERT_TRUE(merge.AddShotFromCapture(rec, nullptr, 2));
    }
    EXPECT_EQ(rec.blemishes, (std::vector<int16_t>{5, -3, 7}));
    EXPECT_EQ(rec.badColumns, (std::vector<uint32_t>{4}));
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str(), "     0      5\n     1     -3\n     2      7\n");
}

// A merged RGB buffer of one level with optional changes.
std::vector<uint16_t> Level(int32_t w, int32_t h, uint16_t value) { return std::vector<uint16_t>(size_t(w) * h * 3, value); }

TEST(MultiShotDefectsTest, DarkAreaSmoothingRowsAndRules)
{
    constexpr int32_t w = 24, h = 40;
    // Noise in a dark area: only rows 2 to 5 change (height 40, D = 4), every pixel halfway
    // to the mean of its unfiltered neighbours. Green is brighter, so that no place is dark
    // enough for the red-spot step; the darkest channel decides for all three.
    std::vector<uint16_t> buffer(size_t(w) * h * 3);
    for (size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = uint16_t((i * 7919) % 250 + (i % 3 == 1 ? 2000 : 0));
    const std::vector<uint16_t> before = buffer;
    CMultiShot merge(7, false, false);
    merge.SetBuffer(buffer.data(), 3 * w, w, h);
    ASSERT_TRUE(merge.SpotBlurFilter(1800 * 16, 4, 0, 0, nullptr));
    const auto at = [&](const std::vector<uint16_t>& b, int32_t r, int32_t c, int32_t ch) {
        return int32_t(b[(size_t(r) * w + c) * 3 + ch]);
    };
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c)
            for (int32_t ch = 0; ch < 3; ++ch) {
                int32_t expected = at(before, r, c, ch);
                if (r >= 2 && r <= 5 && c >= 2 && c <= w - 4) {
                    const int32_t s = 2 * (at(before, r - 1, c, ch) + at(before, r + 1, c, ch) +
                                           at(before, r, c - 1, ch) + at(before, r, c + 1, ch)) +
                                      at(before, r - 1, c - 1, ch) + at(before, r - 1, c + 1, ch) +
                                      at(before, r + 1, c - 1, ch) + at(before, r + 1, c + 1, ch);
                    expected = (expected + s / 12) / 2;
                }
                ASSERT_EQ(at(buffer, r, c, ch), expected) << r << "," << c << " channel " << ch;
            }

    // A dot in an even area: halfway below neighbour means of 300, blended up to 600,
    // untouched from there.
    struct sCase {
        uint16_t level, dot;
        int32_t expected;
    };
    const sCase cases[] = {{250, 1000, 625}, {450, 1000, (450 * 150 + 1000 * 150) / 300},
                           {550, 1000, (550 * 50 + 1000 * 250) / 300}, {600, 1000, 1000}, {700, 100, 100}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.level);
        std::vector<uint16_t> even = Level(w, h, c.level);
        for (int32_t ch = 0; ch < 3; ++ch)
            even[(size_t(3) * w + 10) * 3 + size_t(ch)] = c.dot;
        merge.SetBuffer(even.data(), 3 * w, w, h);
        ASSERT_TRUE(merge.SpotBlurFilter(1800 * 16, 4, 0, 0, nullptr));
        EXPECT_EQ(even[(size_t(3) * w + 10) * 3], c.expected);
    }
}

TEST(MultiShotDefectsTest, ARedSpotOnTheShotGridIsPulledDown)
{
    constexpr int32_t w = 40, h = 80;
    std::vector<uint16_t> buffer = Level(w, h, 20);
    // Four shots: D = 2. A red spot of 2 x 2 pixels at row 40 (on the phase), columns 10, 11.
    for (int32_t r = 40; r < 42; ++r)
        for (int32_t c = 10; c < 12; ++c)
            buffer[(size_t(r) * w + c) * 3] = 3000;
    CMultiShot merge(1, false, false);
    merge.SetBuffer(buffer.data(), 3 * w, w, h);
    ASSERT_TRUE(merge.SpotBlurFilter(1800 * 4, 2, 0, 0, nullptr));
    for (int32_t r = 40; r < 42; ++r)
        for (int32_t c = 10; c < 12; ++c)
            EXPECT_LT(buffer[(size_t(r) * w + c) * 3], 300) << r << "," << c;
    EXPECT_EQ(buffer[(size_t(60) * w + 20) * 3], 20) << "the even dark area stays";
}

TEST(MultiShotDefectsTest, RedSpotRowsOfASixShotImage)
{
    // Height 40 and D = 4: the red-spot step looks at rows 2 to 15 on the phase, but only
    // up to row 8 do its windows hold rows. A 4 x 4 spot on the grid at row 4 is pulled
    // down to twice the level of its brightest neighbouring strip (rows 6 and 7 are beyond
    // the smoothing); one at row 12 stays.
    constexpr int32_t w = 40, h = 40;
    struct sCase {
        int32_t row;
        uint16_t expected;
    };
    for (const sCase c : {sCase{4, 20}, sCase{12, 3000}}) {
        SCOPED_TRACE(c.row);
        std::vector<uint16_t> buffer = Level(w, h, 20);
        for (int32_t r = c.row; r < c.row + 4; ++r)
            for (int32_t col = 8; col < 12; ++col)
                buffer[(size_t(r) * w + col) * 3] = 3000;
        CMultiShot merge(7, false, false);
        merge.SetBuffer(buffer.data(), 3 * w, w, h);
        ASSERT_TRUE(merge.SpotBlurFilter(1800 * 16, 4, 0, 0, nullptr));
        for (int32_t r = c.row + 2; r < c.row + 4; ++r)
            for (int32_t col = 8; col < 12; ++col)
                EXPECT_EQ(buffer[(size_t(r) * w + col) * 3], c.expected) << r << "," << col;
    }
}

TEST(MultiShotDefectsTest, ACancelStopsTheFilterKeepingTheRowsDone)
{
    class CCancel : public CProgress {
    public:
        bool IsCancelled() override { return true; }
    };
    constexpr int32_t w = 12, h = 200;
    std::vector<uint16_t> buffer(size_t(w) * h * 3);
    for (size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = uint16_t((i * 7919) % 250);
    const std::vector<uint16_t> before = buffer;
    CMultiShot merge(1, false, false);
    merge.SetBuffer(buffer.data(), 3 * w, w, h);
    CCancel progress;
    EXPECT_FALSE(merge.SpotBlurFilter(1800 * 4, 2, 0, 0, &progress));
    const auto rowChanged = [&](int32_t r) {
        return !std::equal(buffer.begin() + r * w * 3, buffer.begin() + (r + 1) * w * 3, before.begin() + r * w * 3);
    };
    EXPECT_TRUE(rowChanged(50));
    for (int32_t r = 98; r < h; ++r)
        EXPECT_FALSE(rowChanged(r)) << r;
}

}  // namespace
