// The multi-shot object's positions and switches: default tables by type and sensor size,
// the normalisation of camera lists (with the lists it must refuse), the six-shot list
// adjustment, the corner shots and the colour parameters without a converter.

#include "processing/multishot/MultiShot.h"

#include "processing/color/LabConverter.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace {

using Table = std::vector<std::pair<int32_t, int32_t>>;

// Copies only the first fShotCount entries of fPixelPos, so a comparison with an expected table
// checks the number of shots together with their order and coordinates.
Table Positions(const CMultiShot& shot)
{
    Table table;
    for (int32_t k = 0; k < shot.fShotCount; ++k)
        table.emplace_back(shot.fPixelPos[k].x, shot.fPixelPos[k].y);
    return table;
}

TEST(MultiShotPositionsTest, DefaultTablesByTypeAndSensorSize)
{
    // For types 1 and 2 the small and large tables hold the same positions in a different order,
    // so only an ordered comparison tells them apart. Type 2 covers every x from 0 to 3 with every
    // y from -2 to 1.
    const Table type1Small = {{0, 0}, {0, -1}, {1, 0}, {1, -1}};
    const Table type1Large = {{1, 0}, {0, 0}, {1, -1}, {0, -1}};
    const Table type2Small = {{0, 1}, {0, -1}, {2, 1}, {2, -1}, {0, 0}, {0, -2}, {2, 0}, {2, -2},
                              {1, 1}, {1, -1}, {3, 1}, {3, -1}, {1, 0}, {1, -2}, {3, 0}, {3, -2}};
    const Table type2Large = {{3, 1}, {1, 1}, {3, -1}, {1, -1}, {2, 1}, {0, 1}, {2, -1}, {0, -1},
                              {3, 0}, {1, 0}, {3, -2}, {1, -2}, {2, 0}, {0, 0}, {2, -2}, {0, -2}};
    // Six shots use entries 0 to 3, 12 and 13 of the sixteen-shot table of the same size class:
    // (1, 0) and (1, -2) here, (2, 0) and (0, 0) in the large one. AdjustPositionList makes the
    // same selection on a camera list.
    const Table type7Small = {{0, 1}, {0, -1}, {2, 1}, {2, -1}, {1, 0}, {1, -2}};
    const Table type7Large = {{3, 1}, {1, 1}, {3, -1}, {1, -1}, {2, 0}, {0, 0}};
    struct sCase {
        int32_t type, shots, scale;
        Table small, large;
    };
    const sCase cases[] = {{1, 4, 1, type1Small, type1Large},
                           {2, 16, 2, type2Small, type2Large},
                           {7, 6, 2, type7Small, type7Large}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.type);
        CMultiShot shot(c.type, false, false);
        EXPECT_EQ(shot.fShotCount, c.shots);
        EXPECT_EQ(shot.fScale, c.scale);
        // Before a buffer is set, the object already holds the small-sensor table.
        EXPECT_EQ(Positions(shot), c.small);
        // The size class follows from width and height, so a null pixel pointer will do. With no
        // list stored by SetPixelPositions, the change of class replaces the default table.
        shot.SetImageBuffer(nullptr, 3 * 12000, 12000, 6002);
        EXPECT_TRUE(shot.fLargeSensor);
        EXPECT_EQ(Positions(shot), c.large);
    }
    // Any other type: no shots and nothing to merge.
    CMultiShot other(3, false, false);
    EXPECT_EQ(other.fShotCount, 0);
    EXPECT_EQ(other.fScale, 0);
}

TEST(MultiShotPositionsTest, DiagonalShotsSeeTheGreensOfAnEarlierOne)
{
    CMultiShot four(1, false, false);
    // A shot counts as diagonal when an earlier one lies fScale units away in both x and y. At
    // scale 1, shot 2 at (1, 0) pairs with shot 1 at (0, -1), and shot 3 at (1, -1) with shot 0 at
    // (0, 0). Shot 1 differs from shot 0 in y alone.
    const std::array<bool, 4> diagonal = {false, false, true, true};
    for (int32_t k = 0; k < 4; ++k)
        EXPECT_EQ(four.fPixelPos[k].diagonal, diagonal[size_t(k)]) << k;
    // Scale 2: (2, 1) lies 2 and 2 units from (0, -1).
    CMultiShot six(7, false, false);
    EXPECT_FALSE(six.fPixelPos[0].diagonal);
    EXPECT_FALSE(six.fPixelPos[1].diagonal);
    EXPECT_TRUE(six.fPixelPos[2].diagonal);
    // Shot 3 at (2, -1) pairs with shot 0 at (0, 1), again 2 units away on both axes.
    EXPECT_TRUE(six.fPixelPos[3].diagonal);
}

TEST(MultiShotPositionsTest, SensorSizeClassAtTheLimit)
{
    struct sCase {
        int32_t width, height;
        bool large;
    };
    // Wide buffers count half their width and height: 12000 x 6000 is 18,000,000 pixels.
    const sCase cases[] = {{12000, 6000, false}, {12000, 6002, true}, {6000, 3000, false}, {6000, 3001, true},
                           {6001, 6000, false}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height);
        CMultiShot shot(1, false, false);
        shot.SetImageBuffer(nullptr, 0, c.width, c.height);
        EXPECT_EQ(shot.fLargeSensor, c.large);
        EXPECT_EQ(shot.fPixelPos[0].x, c.large ? 1 : 0);
        // Halving serves the size decision only; the stored width and height stay as passed in.
        EXPECT_EQ(shot.fWidth, c.width);
        EXPECT_EQ(shot.fHeight, c.height);
    }
}

TEST(MultiShotPositionsTest, StoredPositionsSurviveTheSensorSizeClass)
{
    // The stored-capture order sets the positions first and the buffer after: a change of
    // the size class must not put the defaults back over the stored list.
    CMultiShot shot(1, false, false);
    // This order matches neither default table of type 1, so falling back to either one would
    // show.
    const int8_t xs[4] = {1, 1, 0, 0}, ys[4] = {-1, 0, -1, 0};
    shot.SetPixelPositions(xs, ys, 4);
    shot.SetImageBuffer(nullptr, 0, 12000, 6002);
    EXPECT_TRUE(shot.fLargeSensor);
    EXPECT_EQ(Positions(shot), (Table{{1, -1}, {1, 0}, {0, -1}, {0, 0}}));
}

TEST(MultiShotPositionsTest, CameraListsAreBroughtIntoTheTypesRange)
{
    struct sCase {
        const char* name;
        int32_t type;
        std::array<int8_t, 16> xs, ys;
        int16_t count;
        Table expected;
    };
    // Scaled x counts from 0, while y is shifted down afterwards: by 2 for types 2 and 7, by 1 for
    // type 1. With a step of 10, y = 30 becomes 3 - 2 = 1 and y = 0 becomes -2. For type 1 the
    // step is 20 and the division drops the fraction, so y = 30 gives 1 - 1 = 0 and y = 10 gives 0
    // - 1 = -1. Entries beyond the shot count add no shots.
    const sCase cases[] = {
        // 0..30 in x and y: a third of the range is 10.
        {"type 2 spanning 0..30", 2, {0, 0, 20, 20, 0, 0, 20, 20, 10, 10, 30, 30, 10, 10, 30, 30},
         {30, 10, 30, 10, 20, 0, 20, 0, 30, 10, 30, 10, 20, 0, 20, 0}, 16,
         {{0, 1}, {0, -1}, {2, 1}, {2, -1}, {0, 0}, {0, -2}, {2, 0}, {2, -2},
          {1, 1}, {1, -1}, {3, 1}, {3, -1}, {1, 0}, {1, -2}, {3, 0}, {3, -2}}},
        // Four shots from a sixteen-entry list: a third of 30 doubled.
        {"type 1 from sixteen entries", 1, {0, 0, 20, 20, 0, 0, 20, 20, 10, 10, 30, 30, 10, 10, 30, 30},
         {30, 10, 30, 10, 20, 0, 20, 0, 30, 10, 30, 10, 20, 0, 20, 0}, 16,
         {{0, 0}, {0, -1}, {1, 0}, {1, -1}}},
        // A list already in grid units (range 3) is divided by 1.
        {"type 7 in grid units", 7, {0, 0, 2, 2, 1, 1, 3, 3}, {3, 1, 3, 1, 2, 0, 0, 0}, 8,
         {{0, 1}, {0, -1}, {2, 1}, {2, -1}, {1, 0}, {1, -2}}},
        // A range below 3 is used unscaled, for every type, instead of dividing by zero.
        {"type 2 with no range in x", 2, {}, {3, 1, 3, 1, 2, 0, 2, 0, 3, 1, 3, 1, 2, 0, 2, 0}, 16,
         {{0, 1}, {0, -1}, {0, 1}, {0, -1}, {0, 0}, {0, -2}, {0, 0}, {0, -2},
          {0, 1}, {0, -1}, {0, 1}, {0, -1}, {0, 0}, {0, -2}, {0, 0}, {0, -2}}},
        {"type 1 with a small range", 1, {0, 1, 2, 1, 0}, {0, 0, 1, 1, 0}, 5, {{0, -1}, {1, -1}, {2, 0}, {1, 0}}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        CMultiShot shot(c.type, false, false);
        shot.SetPixelPositions(c.xs.data(), c.ys.data(), c.count);
        EXPECT_EQ(Positions(shot), c.expected);
    }
}

// A refused list must leave the whole table as it was, not a partly converted one, and the log
// must give the reason.
TEST(MultiShotPositionsTest, UnusableListsKeepTheDefaults)
{
    struct sCase {
        const char* name;
        std::vector<int8_t> xs, ys;
        int16_t count;
        const char* log;
    };
    // The lists are exactly as long as they say (or 16): a read past them shows under ASan.
    const sCase cases[] = {
        {"fewer entries than shots", {0, 1, 2}, {0, 1, 2}, 3, "3 positions for 16 shots"},
        {"a position outside the grid (range 5, x up to 5)", {0, 0, 2, 2, 0, 0, 2, 2, 1, 1, 3, 3, 1, 1, 3, 5},
         {1, -1, 1, -1, 0, -2, 0, -2, 1, -1, 1, -1, 0, -2, 0, -2}, 16, "the positions stay"},
        {"a count past the sixteen entries", std::vector<int8_t>(16, 0), std::vector<int8_t>(16, 0), 40, ""},
    };
    // The reference comes from an object without a buffer, so it is the small-sensor table, the
    // same state the objects in the loop start from.
    const Table defaults = Positions(CMultiShot(2, false, false));
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        CMultiShot shot(2, false, false);
        shot.SetPixelPositions(c.xs.data(), c.ys.data(), c.count);
        // The count of 40 is cut to sixteen and the list is then accepted, so the defaults do not
        // survive it; its resulting positions are checked after the loop.
        if (c.count <= 16) {
            EXPECT_EQ(Positions(shot), defaults);
        }
        EXPECT_TRUE(lgtest::LogContains(c.log));
    }
    // A count past 16 reads 16: all zero, no range, every shot at (0, -2).
    CMultiShot shot(2, false, false);
    const std::vector<int8_t> zeros(16, 0);
    shot.SetPixelPositions(zeros.data(), zeros.data(), 40);
    EXPECT_EQ(Positions(shot), Table(16, {0, -2}));
}

TEST(MultiShotPositionsTest, AdjustPositionListOnlyForSixShots)
{
    std::array<int8_t, 16> xs{}, ys{};
    // Each index gets its own value, with y the negative of x, so a moved entry reveals where it
    // came from and whether x and y moved together.
    for (int8_t i = 0; i < 16; ++i)
        xs[size_t(i)] = i, ys[size_t(i)] = int8_t(-i);
    const auto originalX = xs, originalY = ys;
    EXPECT_FALSE(CMultiShot(1, false, false).AdjustPositionList(xs.data(), ys.data()));
    EXPECT_FALSE(CMultiShot(2, false, false).AdjustPositionList(xs.data(), ys.data()));
    EXPECT_EQ(xs, originalX);
    EXPECT_EQ(ys, originalY);
    EXPECT_TRUE(CMultiShot(7, false, false).AdjustPositionList(xs.data(), ys.data()));
    auto expectedX = originalX, expectedY = originalY;
    // Entries 12 and 13 are copied over 4 and 5 in place, not swapped: 12 and 13 keep their
    // values. This puts the six positions of a sixteen-entry list in front, where a six-shot
    // object reads them.
    expectedX[4] = 12, expectedX[5] = 13, expectedY[4] = -12, expectedY[5] = -13;
    EXPECT_EQ(xs, expectedX);
    EXPECT_EQ(ys, expectedY);
}

TEST(MultiShotPositionsTest, CornerShotsTakeTheLastOfATie)
{
    struct sCase {
        std::array<int8_t, 4> xs, ys;
        int32_t minShot, maxShot;
    };
    // The low corner is the last shot at both the smallest x and smallest y, the high corner the
    // last at both the largest. In the first row these are (0, -1) at index 1 and (1, 0) at index
    // 2.
    const sCase cases[] = {
        {{0, 0, 1, 1}, {0, -1, 0, -1}, 1, 2},  // the small defaults
        {{0, 0, 1, 0}, {-1, 0, 0, -1}, 3, 2},  // two entries at the smallest position
        {{1, 0, 1, 0}, {0, -1, 0, -1}, 3, 2},  // both corners tied
        {{0, 1, 0, 1}, {0, -1, -1, 0}, 2, 3},  
    };
    for (const sCase& c : cases) {
        CMultiShot shot(1, false, false);
        shot.SetPixelPositions(c.xs.data(), c.ys.data(), 4);
        int32_t low = -1, high = -1;
        shot.GetCornerShots(&low, &high);
        EXPECT_EQ(low, c.minShot);
        EXPECT_EQ(high, c.maxShot);
    }
    // No entry at both the smallest x and the smallest y: 0.
    CMultiShot shot(1, false, false);
    // The smallest x is 0 and the smallest y is -1, but the only shot with y = -1 has x = 1. The
    // result 0 therefore does not prove that shot 0 is a corner. The high corner (1, 0) exists at
    // index 2.
    const int8_t xs[4] = {0, 1, 1, 0}, ys[4] = {0, -1, 0, 0};
    shot.SetPixelPositions(xs, ys, 4);
    int32_t low = -1, high = -1;
    shot.GetCornerShots(&low, &high);
    EXPECT_EQ(low, 0);
    EXPECT_EQ(high, 2);
}

TEST(MultiShotPositionsTest, SwitchesAreReadOnceAtConstruction)
{
    {
        CMultiShot plain(7, false, false);
        EXPECT_TRUE(plain.fEqualizeG1G2);
        EXPECT_EQ(plain.fG1G2Cutoff, 512);
        EXPECT_EQ(plain.fBadGreenThr, 800);
        EXPECT_EQ(plain.fMaxBadPixelThrFactor, 1000);
        EXPECT_DOUBLE_EQ(plain.fVcOffset, 1.0);
        EXPECT_TRUE(plain.fDiagVc);
        EXPECT_TRUE(plain.fWorkInYCC);
        // Without any key, equalising depends on the type: on for type 7, off for type 2.
        EXPECT_FALSE(CMultiShot(2, false, false).fEqualizeG1G2);
    }
    // The keys must be set before the object is built, since the constructor reads them. The
    // fractional 900.7 checks that the threshold is cut to 900, not rounded to 901.
    lgtest::ScopedKeys keys{{"noeqG1G2", 1}, {"G1G2Cutoff", 700}, {"BadGreenThr", 900.7}, {"NoDiagVc", 1},
                            {"Metamorfoze", 1}, {"LogMulti", 2}, {"MaxGreenDeviationAbs", 40}};
    // Type 7 equalises by default, so a false flag here can only come from the key; type 2 would
    // give false either way.
    CMultiShot shot(7, true, true);
    EXPECT_FALSE(shot.fEqualizeG1G2);
    EXPECT_EQ(shot.fG1G2Cutoff, 700);
    EXPECT_EQ(shot.fBadGreenThr, 900);
    EXPECT_FALSE(shot.fDiagVc);
    EXPECT_TRUE(shot.fNoFilterYCC);
    EXPECT_EQ(shot.fLogMulti, 2);
    EXPECT_EQ(shot.fMaxGreenDeviationAbs, 40);
    EXPECT_TRUE(shot.fMicroShot);
    EXPECT_TRUE(shot.fOption1);
}

TEST(MultiShotPositionsTest, ColorParamsWithoutAConverterFailClearly)
{
    CMultiShot shot(1, false, false);
    const CVector3 gains(1.5, 1.0, 2.0);
    EXPECT_FALSE(shot.SetColorParams(&gains, nullptr, nullptr));
    EXPECT_TRUE(lgtest::LogContains("no colour converter in this build"));
    // The gains are stored before the missing converter makes the call fail, so a false result
    // does not mean the object is unchanged.
    EXPECT_DOUBLE_EQ(shot.fGain[0], 1.5);
    EXPECT_DOUBLE_EQ(shot.fGain[2], 2.0);
    EXPECT_EQ(shot.fColorTransform, nullptr);
}

TEST(MultiShotPositionsTest, ColorParamsWithARegisteredConverter)
{
    std::vector<double> fixed;
    // The maker keeps a reference to the local vector, and the test above expects no maker at all,
    // so the registration is cleared at the end of this test.
    SetMultiShotColorTransformMaker([&](const CRawColorCorrectionBase* correction, const double matrix[9]) {
        EXPECT_EQ(correction, nullptr);
        fixed.assign(matrix, matrix + 9);
        return std::make_unique<CLabConverter>();
    });
    struct sCase {
        bool ycc;
        size_t bytes;
    };
    constexpr int32_t w = 50;
    // Working in YCC needs the larger buffer: with w = 50 it is 4300 bytes, against 3100 without.
    for (const sCase c : {sCase{true, 2 * w * 42 + 100}, sCase{false, 2 * w * 30 + 100}}) {
        SCOPED_TRACE(c.ycc);
        // Declared before the object and held by pointer, so the key can be set for one case only
        // and is in place when the constructor runs.
        std::unique_ptr<lgtest::ScopedKeys> keys;
        if (!c.ycc)
            keys = std::make_unique<lgtest::ScopedKeys>(std::initializer_list<std::pair<std::string, double>>{{"NoWorkInYCC", 1}});
        CMultiShot shot(1, false, false);
        // The buffer comes before the colour parameters because the work buffer's size depends on
        // the image width.
        shot.SetImageBuffer(nullptr, 3 * w, w, 40);
        ASSERT_TRUE(shot.SetColorParams(nullptr, nullptr, nullptr));
        ASSERT_NE(shot.fColorTransform, nullptr);
        EXPECT_TRUE(shot.fOwnsWorkBuffer);
        ASSERT_NE(shot.fWorkBuffer, nullptr);
        // The whole work buffer can be written (a short one shows under ASan).
        std::memset(shot.fWorkBuffer, 0, c.bytes);
        uint8_t own[16];
        // A caller's buffer replaces the allocated one and clears the ownership flag. That flag
        // matters here: the array is on the stack, so the object must not free it.
        ASSERT_TRUE(shot.SetColorParams(nullptr, nullptr, own));
        EXPECT_EQ(shot.fWorkBuffer, own);
        EXPECT_FALSE(shot.fOwnsWorkBuffer);
    }
    // The fixed matrix in its single-precision values.
    ASSERT_EQ(fixed.size(), 9u);
    // Comparison is exact: the values were widened from float, and a double literal such as 0.5652
    // would not be equal.
    EXPECT_EQ(fixed[0], double(0.5652f));
    EXPECT_EQ(fixed[5], double(0.1320f));
    EXPECT_EQ(fixed[6], double(-0.0150f));
    SetMultiShotColorTransformMaker(nullptr);
}

}  // namespace
