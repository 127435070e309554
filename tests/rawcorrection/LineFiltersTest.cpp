/*
 * Checks the filters that repair raw sensor lines against values worked out by hand: the spike
 * clamp, the noise spot filter, the bad column fill, the column offset correction and the column
 * level fix. Small helpers build windows in which one pixel or column stands out, so that each
 * expected number follows from a few same-colour neighbours, two columns or two rows apart. The
 * clamp runs both into a separate buffer and in place, because the two can differ. The last test
 * sends random frames through the available code paths and compares each with the first.
 */
#include "processing/rawcorrection/LineFilters.h"

#include "core/rawimage/RawImageFileServices.h"
#include "processing/rawcorrection/QFCalibrationSections.h"
#include "processing/rawcorrection/RawCorrection.h"
#include "processing/rawcorrection/RawCorrectionServices.h"
#include "tests/rawcorrection/VectorPaths.h"

#include "core/foundation/PlatformUtilities.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using Line = std::vector<uint16_t>;

// Pixel 4 is measured against its same-colour neighbours: 1001 and 1009 on its own line, 1000,
// 1005 and 1010 above, 1002, 1007 and 1006 below. They span 1000 to 1010, and a value may pass
// that range by half its width before it is pulled back to the limit.
TEST(LineFilters, SpikeClampLowersAHotPixelToItsNeighbourhood)
{
    const Line above = {1004, 1004, 1000, 1004, 1005, 1004, 1010, 1004, 1004};
    const Line below = {1004, 1004, 1002, 1004, 1007, 1004, 1006, 1004, 1004};
    const Line line = {1003, 1003, 1001, 1003, 65535, 1003, 1009, 1003, 1003};
    Line expected = line;
    expected[4] = 1015;  // 1010 + (1010 - 1000) / 2
    for (bool inPlace : {false, true}) {
        Line out(line.size(), 0), work = line;
        // The clamp clears bits and sets none here, so the mask has to start with all ones.
        uint32_t bits = 0xFFFFFFFFu;
        uint16_t* target = inPlace ? work.data() : out.data();
        ClampSpikes(target, work.data(), above.data(), below.data(), &bits, int32_t(line.size()));
        EXPECT_EQ(Line(target, target + line.size()), expected) << inPlace;
        // Pixels count from the most significant bit, so pixel 4 is bit 31 - 4 = 27. The other 31
        // bits must survive.
        EXPECT_EQ(bits, 0xFFFFFFFFu & ~(1u << 27)) << inPlace;
    }
}

TEST(LineFilters, InPlaceTheClampedPixelIsTheNextOnesLeftNeighbour)
{
    // Pixel 10 (65535) comes down to 7450; in place, pixel 12 (100) then lies far below its
    // neighbours 7450 and 5000 and comes up to 3775, while against the unclamped 65535 it
    // stays.
    Line line(24, 5000), around(24, 5000);
    // Pixel 10 sees 100 to 5000, the low end being pixel 12, so its ceiling is 5000 + 4900 / 2 =
    // 7450. In place, pixel 12 then sees 5000 to 7450 and its floor is 5000 - 2450 / 2 = 3775.
    // Against the unclamped 65535 half the spread is over 30000, the floor drops below zero and
    // 100 passes.
    line[8] = 1000;
    line[10] = 65535;
    line[12] = 100;
    // The SIMD switch outlives this test, so its state is put back at the end. The checks in
    // between use EXPECT, which does not leave the function on failure and so cannot skip the
    // restore.
    const bool wasEnabled = GetSimdEnabled();
    for (bool simd : {false, true}) {
        SetSimdEnabled(simd);
        Line out(24, 0), work = line;
        ClampSpikes(out.data(), line.data(), around.data(), around.data(), nullptr, 24);
        ClampSpikes(work.data(), work.data(), around.data(), around.data(), nullptr, 24);
        EXPECT_EQ(out[10], 7450) << simd;
        EXPECT_EQ(out[12], 100) << simd;
        EXPECT_EQ(work[10], 7450) << simd;
        EXPECT_EQ(work[12], 3775) << simd;
    }
    SetSimdEnabled(wasEnabled);
}

TEST(LineFilters, SpikeClampCopiesEndsShortLinesAndMildValues)
{
    const Line wild(12, 0);
    Line huge(12, 60000);
    // A short line, and the first two and last two pixels, stay whatever they hold.
    Line shortLine = {9, 60000, 9, 60000};
    // With four pixels the first two and the last two are the whole line, so there is nothing left
    // to clamp.
    ClampSpikes(shortLine.data(), shortLine.data(), wild.data(), wild.data(), nullptr, 4);
    EXPECT_EQ(shortLine, (Line{9, 60000, 9, 60000}));
    Line ends = {60000, 60000, 10, 10, 10, 10, 10, 10, 10, 10, 60000, 60000};
    // Filled with 1 so that an end pixel which is not copied shows up.
    Line out(12, 1);
    ClampSpikes(out.data(), ends.data(), wild.data(), wild.data(), nullptr, 12);
    EXPECT_EQ(out[0], 60000);
    EXPECT_EQ(out[1], 60000);
    EXPECT_EQ(out[10], 60000);
    EXPECT_EQ(out[11], 60000);
    // Within half the spread beyond the two horizontal neighbours: never changed.
    Line mild = {500, 500, 100, 500, 250, 500, 200, 500, 500};
    // The horizontal neighbours 100 and 200 allow up to 200 + 100 / 2 = 250. The pixel sits
    // exactly on that limit, which still counts as within it.
    ClampSpikes(out.data(), mild.data(), huge.data(), wild.data(), nullptr, 9);
    EXPECT_EQ(out[4], 250);
}

// Nine lines of 13 pixels, all value; the same-colour neighbours of pixel 6 of the centre
// line spread from 500 to 1500.
std::vector<Line> SpotLines(uint16_t value, uint16_t centre)
{
    std::vector<Line> l(9, Line(13, value));
    l[2][4] = l[4][4] = l[6][4] = l[2][6] = 500;
    l[2][8] = l[4][8] = l[6][8] = l[6][6] = 1500;
    l[4][6] = centre;
    return l;
}

void Filter(const std::vector<Line>& l, Line& out, uint16_t strength)
{
    // The filter takes nine line pointers with the line to be filtered in the middle. They point
    // into l, which must outlive the call.
    const uint16_t* lines[9];
    for (int k = 0; k < 9; ++k)
        lines[k] = l[size_t(k)].data();
    out.assign(13, 0);
    FilterNoiseSpotsLines(out.data(), lines, 13, strength);
}

TEST(LineFilters, SpotFilterReplacesDarkSpotsOnly)
{
    std::vector<Line> l = SpotLines(1000, 800);
    // The centre line gets a different value in each column, so a shifted or partial copy cannot
    // pass for a full one.
    for (int x = 0; x < 13; ++x)
        l[4][size_t(x)] = uint16_t(x == 6 ? 800 : 3 + 97 * x);
    l[4][4] = 500;
    l[4][8] = 1500;
    Line out;
    Filter(l, out, 0);
    EXPECT_EQ(out, l[4]) << "strength 0 copies";

    l = SpotLines(1000, 800);
    // The limit for this strength is 128 x 100 = 12800, far above 800, so the pixel is replaced.
    // The quotient comes to nearly 929 and the fraction is dropped.
    Filter(l, out, 100);
    // S = (15200 / 3) * 8800 / 48000: the weighted mean scaled to the pixel's colour.
    EXPECT_EQ(out[6], 928);
    for (int x : {0, 1, 2, 3, 9, 10, 11, 12})
        EXPECT_EQ(out[size_t(x)], l[4][size_t(x)]) << x;
    // Strength 6: D = 800 lies at or above 128 x 6 = 768 and stays.
    Filter(l, out, 6);
    EXPECT_EQ(out[6], 800);
    // A value beyond the neighbours' range is brought back to it first.
    l = SpotLines(1000, 9000);
    // The neighbours allow at most 1500 + (1500 - 500) / 2 = 2000. That is above the strength's
    // limit of 768, so the clamped value is kept and not replaced by the mean.
    Filter(l, out, 6);
    EXPECT_EQ(out[6], 2000);
}

TEST(LineFilters, BadColumnFillsNeedKindColumnAndLine)
{
    // The diagonals of columns 3 and 8, 100, 104, 108 and 200, give the estimate 106.
    const Line above = {0, 100, 0, 0, 0, 104, 100, 0, 0, 0, 104};
    const Line below = {0, 108, 0, 0, 0, 200, 108, 0, 0, 0, 200};
    struct Case {
        sQFBadColumn record;
        int32_t threshold, line;
        bool upper;
        int column;
        bool filled;
    } cases[] = {
        {{3, 4, 0, 0}, 11, 5, true, 3, true},
        {{3, 4, 0, 0}, 10, 5, true, 3, false},  // |116 - 106| = threshold
        {{3, 6, 0, 0}, 11, 5, true, 3, true},
        {{3, 5, 0, 0}, 11, 5, true, 3, false},
        {{2, 4, 0, 0}, 11, 5, true, 2, false},
        {{9, 4, 0, 0}, 11, 5, true, 9, false},  // width - 2
        {{8, 4, 0, 0}, 11, 5, true, 8, true},   // width - 3
        {{3, 4, 6, 0}, 11, 5, true, 3, false},
        {{3, 4, 6, 0}, 11, 5, false, 3, true},
        {{3, 4, 4, 0}, 11, 5, false, 3, false},
    };
    for (const Case& c : cases) {
        // Each pixel starts 10 away from the estimate, which a threshold of 11 lets through and 10
        // does not. The other columns must keep 116, so a fill in the wrong place fails too.
        Line target(11, 116);
        FillBadColumnPixels(target.data(), above.data(), below.data(), &c.record, 1, c.threshold, 11, c.line,
                            c.upper);
        for (int x = 0; x < 11; ++x)
            EXPECT_EQ(target[size_t(x)], x == c.column && c.filled ? 106 : 116)
                << "column " << c.record.column << " kind " << c.record.kind << " x " << x;
    }
}

// Twelve lines of 9 pixels: same-colour neighbours even/odd, column 4 even/odd.
std::vector<uint16_t> Kind9(uint16_t evenColumn, uint16_t evenNeighbours, uint16_t oddColumn,
                            uint16_t oddNeighbours)
{
    std::vector<uint16_t> b(12 * 9, 0);
    for (int y = 0; y < 12; ++y) {
        for (int x = 0; x < 9; ++x)
            b[size_t(y * 9 + x)] = y % 2 ? oddNeighbours : evenNeighbours;
        b[size_t(y * 9 + 4)] = y % 2 ? oddColumn : evenColumn;
    }
    return b;
}

TEST(LineFilters, ColumnOffsetOfKindNine)
{
    struct Case {
        const char* name;
        uint16_t evenColumn, evenNeighbours, oddColumn, oddNeighbours;
        int32_t x;
        uint16_t expected;
    } cases[] = {
        {"offset", 1900, 2000, 1100, 1000, 4, 2000},
        {"limited to 250", 1600, 2000, 1400, 1000, 4, 1850},
        {"never 65535", 65500, 65535, 1035, 1000, 4, 65534},
        {"same sign", 1900, 2000, 900, 1000, 4, 1900},
        {"unequal sizes", 1900, 2000, 1300, 1000, 4, 1900},
        {"x = 1", 1900, 2000, 1100, 1000, 1, 1900},
    };
    for (const Case& c : cases) {
        std::vector<uint16_t> b = Kind9(c.evenColumn, c.evenNeighbours, c.oddColumn, c.oddNeighbours);
        // The faulty column is copied to the tested position, so that a refusal there comes from
        // the position and not from a lack of offset.
        if (c.x != 4)
            for (int y = 0; y < 12; ++y)
                b[size_t(y * 9 + c.x)] = b[size_t(y * 9 + 4)];
        CRawCorrection correction;
        correction.CorrectColumnOffset(c.x, 20, b.data(), 9, sQFBadColumn{uint16_t(c.x), 9, 10, 0}, true);
        EXPECT_EQ(b[size_t(c.x)], c.expected) << c.name;
    }
    // A record that does not apply to the line leaves it.
    std::vector<uint16_t> b = Kind9(1900, 2000, 1100, 1000);
    CRawCorrection correction;
    correction.CorrectColumnOffset(4, 20, b.data(), 9, sQFBadColumn{4, 9, 21, 0}, true);
    EXPECT_EQ(b[4], 1900);
}

TEST(LineFilters, StoredRawColumnsAreCorrectedThroughTheService)
{
    // Registration comes before the first call that goes through the service.
    RegisterRawCorrectionServices();
    std::vector<uint16_t> b = Kind9(1900, 2000, 1100, 1000);
    b.resize(size_t(13 * 9), 1000);  // one more row than the correction reads
    const sColumnDefect defect{4, 9, {0, 0}};
    EXPECT_TRUE(CorrectColumnOffset(b.data(), 9, 13, 0, defect));
    EXPECT_EQ(b[4], 2000);
    // The correction needs twelve rows. From row 2 they would run to row 13, and the last one here
    // is row 12.
    EXPECT_FALSE(CorrectColumnOffset(b.data(), 9, 13, 2, defect)) << "the rows below run out";
    EXPECT_FALSE(CorrectColumnOffset(b.data(), 9, 13, 0, sColumnDefect{9, 9, {0, 0}})) << "outside the row";
}

TEST(LineFilters, ColumnLevelFixBetweenQuarterAndTwoAndAHalfDeviations)
{
    // A 21 x 21 window around (10, 10). The pixel's own colour (even line and column
    // offsets) is 990 left of the column and 1010 right of it: mean 1000, deviation 10.05.
    constexpr int size = 21;
    // A quarter of the deviation is about 2.5 and two and a half times it about 25.1. So 1002 is
    // too close to the mean to be touched, 1010 and 1024 are set to 1000, and 1026 is taken for
    // real detail and stays.
    struct Case {
        uint16_t columnLevel, expected;
    } cases[] = {{1001, 1001}, {1002, 1002}, {1010, 1000}, {990, 1000}, {1024, 1000}, {1026, 1026}, {1030, 1030}};
    for (const Case& c : cases) {
        std::vector<uint16_t> b(size * size, 1000);
        for (int y = 0; y < size; y += 2)
            for (int x = 0; x < size; x += 2)
                b[size_t(y * size + x)] = x < 10 ? 990 : 1010;
        // The whole column takes the level, not just the tested pixel. The expected 1000 holds
        // only if the column is left out of the mean: counted in, a level of 1024 would raise it
        // to about 1002.
        for (int y = 0; y < size; ++y)
            b[size_t(y * size + 10)] = c.columnLevel;
        FixColumnPixelLevel(&b[10 * size + 10], size, 10);
        EXPECT_EQ(b[10 * size + 10], c.expected) << c.columnLevel;
    }
}

}  // namespace

namespace {

// The vector paths of the spike clamp and the spot filter against the scalar code, on
// noisy lines with spikes, dark spots and saturated pixels, in widths around the blocks of
// eight and the filters' borders.
TEST(LineFilters, VectorPathsMatchScalar)
{
    // A fixed seed gives the same frames on each run, so a failing round can be repeated.
    std::mt19937 random(11);
    const std::vector<sLinePath> paths = LinePaths();
    const size_t count = paths.size();
    for (int32_t width : {5, 9, 11, 12, 13, 16, 17, 19, 20, 21, 27, 28, 29, 35, 36, 37, 43, 44, 45, 203}) {
        constexpr int32_t height = 9;
        std::vector<uint16_t> frame(size_t(width * height));
        for (int round = 0; round < (width == 203 ? 40 : 12); ++round) {
            // The rough values reach 200 below the level, so even the low level of 300 stays at
            // 100 or more and the conversion to 16 bits cannot wrap.
            const int32_t level = round % 2 ? 300 : 3000 + 100 * round;
            for (uint16_t& v : frame) {
                const uint32_t r = random();
                const int32_t mild = level + int32_t(r % 61) - 30, rough = level + int32_t(r % 401) - 200;
                // Every fourth round is crowded with spikes, so that clamped pixels are the left
                // neighbours of other spikes.
                const uint32_t spikes = round % 4 == 3 ? 3 : 37;
                v = r % spikes == 0 ? uint16_t(r % 65536) : r % 53 == 0 ? 65535 : uint16_t(r % 5 == 0 ? rough : mild);
            }
            // The fifth of nine lines, which leaves four lines above and four below for the
            // filters to read.
            const uint16_t* centre = frame.data() + 4 * width;
            for (uint16_t strength : {uint16_t(1), uint16_t(5), uint16_t(30), uint16_t(100), uint16_t(600)}) {
                std::vector<std::vector<uint16_t>> spots(count);
                for (size_t p = 0; p < count; ++p) {
                    // The scope selects the path for the calls made while it lives, so it is
                    // created inside the loop, ahead of the filter.
                    const CLinePathScope scope(paths[p]);
                    spots[p].assign(size_t(width), 0);
                    FilterNoiseSpots(spots[p].data(), centre, width, width, strength);
                }
                for (size_t p = 1; p < count; ++p)
                    ASSERT_EQ(spots[0], spots[p])
                        << paths[p].name << " strength " << strength << " round " << round << " width " << width;
            }
            std::vector<std::vector<uint16_t>> clamped(count), inPlace(count);
            std::vector<std::vector<uint32_t>> bits(count);
            for (size_t p = 0; p < count; ++p) {
                const CLinePathScope scope(paths[p]);
                clamped[p].assign(size_t(width), 0);
                bits[p].assign(size_t(width) / 32 + 1, 0xFFFFFFFFu);
                ClampLineSpikes(clamped[p].data(), centre, width, bits[p].data(), width);
                // Each path clamps a fresh copy, since an in-place run changes the pixels that the
                // next path would start from.
                std::vector<uint16_t> copy = frame;
                ClampLineSpikes(copy.data() + 4 * width, copy.data() + 4 * width, width, nullptr, width);
                inPlace[p].assign(copy.begin() + 4 * width, copy.begin() + 5 * width);
            }
            for (size_t p = 1; p < count; ++p) {
                ASSERT_EQ(clamped[0], clamped[p]) << paths[p].name << " round " << round << " width " << width;
                ASSERT_EQ(bits[0], bits[p]) << paths[p].name << " round " << round;
                ASSERT_EQ(inPlace[0], inPlace[p]) << paths[p].name << " round " << round;
            }
        }
    }
}

}  // namespace
