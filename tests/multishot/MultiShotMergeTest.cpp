// Merging and adding shots: where every sensor sample lands in the merged buffer (positions
// and orientations), the green averaging and its bad pairs, the shots that must be refused,
// a cancel, the last shot's results, and merges of known scenes compared with the scene.

#include "processing/multishot/MultiShot.h"

#include "camera/control/CameraServices.h"
#include "core/foundation/Progress.h"
#include "core/image/GenImage.h"
#include "multishot/MultiShotFixture.h"
#include "support/DebugKeys.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

using namespace lgtest::multishot;

// A pseudo-random level per (row, column, channel), the same on every call.
uint16_t Noise(int32_t r, int32_t c, int32_t ch)
{
    // Each coordinate is multiplied by its own large odd constant, and the xor and shift steps mix
    // the bits; unsigned arithmetic wraps, so the overflow is well defined. Channel 0 takes part
    // through `ch + 1`. The result lies in 1000 .. 50999, so noise never equals the reserved
    // 0xFFFF and needs no clamping at gain 1.
    uint32_t v = uint32_t(r) * 73856093u ^ uint32_t(c) * 19349663u ^ uint32_t(ch + 1) * 83492791u;
    v ^= v >> 13;
    v *= 0x5bd1e995u;
    v ^= v >> 15;
    return uint16_t(1000 + v % 50000);
}

// Samples count up in row order, so within one shot the value names its sensor position: at width
// 8 and base 100, sample (2, 3) is 100 + 2 * 8 + 3 = 119. This holds while base plus the sample
// count stays within 16 bits.
sShot Numbered(int32_t width, int32_t height, uint16_t base = 100)
{
    std::vector<uint16_t> plane(size_t(width) * height);
    for (size_t i = 0; i < plane.size(); ++i)
        plane[i] = uint16_t(base + i);
    return sShot(width, height, std::move(plane));
}

// Points at the red value of a merged pixel; green and blue follow at [1] and [2]. `width` is the
// merged width, which differs from the sensor width for turned shots and for half-pixel merges.
const uint16_t* Pixel(const std::vector<uint16_t>& buffer, int32_t width, int32_t row, int32_t column)
{
    return &buffer[(size_t(row) * width + column) * 3];
}

// Reports a cancel from the very first poll, so whatever a merge has written by then is what it
// does before it asks for the first time.
class CCancelAt : public CProgress {
public:
    bool IsCancelled() override { return true; }
};

TEST(MultiShotMergeTest, FirstShotFillsItsBayerSlots)
{
    constexpr int32_t w = 8, h = 6;
    CMultiShot merge(1, false, false);
    // Slots must start at kEmpty: the merge tells a free green slot from a filled one by this
    // value, and the test tells untouched slots from written ones.
    std::vector<uint16_t> buffer = EmptyBuffer(w, h);
    // The second argument is the row step in 16-bit values, three per pixel, not in bytes.
    merge.SetBuffer(buffer.data(), 3 * w, w, h);
    sShot shot = Numbered(w, h);
    sShotRecord rec;
    // Mode 1 makes this shot the level reference. A reference keeps gain 1 and offset 0, which is
    // why the samples can be compared unchanged below.
    ASSERT_TRUE(merge.AddShot(*shot.raw, nullptr, 1, rec));
    EXPECT_EQ(merge.fShotIndex, 1);
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) {
            const uint16_t* p = Pixel(buffer, w, r, c);
            const int32_t color = SensorColor(r, c);
            for (int32_t ch = 0; ch < 3; ++ch)
                EXPECT_EQ(p[ch], ch == color ? shot.plane[size_t(r) * w + c] : CMultiShot::kEmpty)
                    << r << "," << c << " channel " << ch;
        }
    // The level arrays hold four entries per shot, one for each place in the 2 x 2 Bayer block;
    // entry 0 belongs to shot 0.
    EXPECT_EQ(merge.fHsMul[0], 1);
    EXPECT_EQ(merge.fHsOffset[0], 0);
}

TEST(MultiShotMergeTest, ShotPositionsSkipTheSamplesOutsideTheImage)
{
    constexpr int32_t w = 8, h = 6;
    struct sCase {
        int32_t shot;
        int32_t dx, dy;  // merged = sensor + (dx, dy)
    };
    // Shot 1 at (0, -1) loses its first sensor row, shot 2 at (1, 0) its last column.
    const sCase cases[] = {{1, 0, -1}, {2, 1, 0}, {3, 1, -1}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.shot);
        CMultiShot merge(1, false, false);
        std::vector<uint16_t> buffer = EmptyBuffer(w, h);
        merge.SetBuffer(buffer.data(), 3 * w, w, h);
        // The index selects the entry of fPixelPos, so setting it by hand places one later shot
        // without adding the ones before it.
        merge.fShotIndex = int16_t(c.shot);
        // The buffer is still empty, so there is no earlier green to average with, and with the
        // flag off the shot is placed like a plain one: every sample must arrive unchanged.
        merge.fPixelPos[c.shot].diagonal = false;
        sShot shot = Numbered(w, h);
        ASSERT_TRUE(merge.MergeShot(shot.raw.get(), nullptr, true));
        for (int32_t r = 0; r < h; ++r)
            for (int32_t col = 0; col < w; ++col) {
                // For shot 3, sensor (1, 2) goes to merged (0, 3), while sensor (0, 7) would go to
                // (-1, 8) and is skipped.
                const int32_t R = r + c.dy, C = col + c.dx;
                if (R < 0 || R >= h || C < 0 || C >= w)
                    continue;
                EXPECT_EQ(Pixel(buffer, w, R, C)[SensorColor(r, col)], shot.plane[size_t(r) * w + col]);
            }
        // The merged row or column no sample reaches stays empty.
        const int32_t emptyRow = c.dy < 0 ? h - 1 : -1, emptyColumn = c.dx > 0 ? 0 : -1;
        // A value of -1 matches no row or column, so one loop serves all cases. With dy = -1,
        // sensor rows 1 to 5 fill merged rows 0 to 4 and row 5 stays empty; with dx = 1, column 0
        // does.
        for (int32_t R = 0; R < h; ++R)
            for (int32_t C = 0; C < w; ++C)
                if (R == emptyRow || C == emptyColumn) {
                    for (int32_t ch = 0; ch < 3; ++ch)
                        EXPECT_EQ(Pixel(buffer, w, R, C)[ch], CMultiShot::kEmpty) << R << "," << C;
                }
    }
}

TEST(MultiShotMergeTest, OrientationsTurnThePlacement)
{
    constexpr int32_t w = 6, h = 4;
    struct sCase {
        int32_t degrees;
        int32_t width, height;  // merged
    };
    // Negative angles and angles past a full turn are included: -90 acts as 270 and swaps the
    // merged sides, while 400 acts as 0 and keeps them.
    const sCase cases[] = {{90, h, w}, {180, w, h}, {270, h, w}, {-90, h, w}, {400, w, h}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.degrees);
        CMultiShot merge(1, false, false);
        std::vector<uint16_t> buffer = EmptyBuffer(c.width, c.height);
        merge.SetBuffer(buffer.data(), 3 * c.width, c.width, c.height);
        sShot shot = Numbered(w, h);
        shot.raw->SetOrientation(c.degrees);
        ASSERT_TRUE(merge.MergeShot(shot.raw.get(), nullptr, true));
        // Adding 360 before the second remainder is needed because C++ keeps the sign of a
        // negative dividend: -90 becomes 270. The integer division then drops what exceeds a
        // quarter turn: 400 becomes 40, then 0.
        const int32_t turn = ((c.degrees % 360) + 360) % 360 / 90 * 90;
        for (int32_t r = 0; r < h; ++r)
            for (int32_t col = 0; col < w; ++col) {
                // The formulas are easiest to check on the first sample: (0, 0) goes to the top
                // right corner at 90 degrees, to the bottom right at 180 and to the bottom left at
                // 270.
                int32_t R = r, C = col;
                if (turn == 90)
                    R = col, C = c.width - 1 - r;
                else if (turn == 180)
                    R = c.height - 1 - r, C = c.width - 1 - col;
                else if (turn == 270)
                    R = c.height - 1 - col, C = r;
                // The channel comes from the sensor position, not the merged one. At 90 degrees
                // the red sample (0, 0) lands on merged (0, 3), a place that would be green in an
                // unturned shot.
                EXPECT_EQ(Pixel(buffer, c.width, R, C)[SensorColor(r, col)], shot.plane[size_t(r) * w + col])
                    << r << "," << col;
            }
    }
}

TEST(MultiShotMergeTest, GreensOnGreensAreAveragedAndBadPairsCounted)
{
    constexpr int32_t w = 10, h = 8;
    // The limit depends on the level as well as on the difference: 1000 and 1300 differ by 300 in
    // either order, but 25 per cent of 1300 is 325, so the pair that starts at 1300 is not bad.
    struct sCase {
        uint16_t first, later;
        bool bad;
    };
    // Thresholds 800, 25 per cent, 0: 300 > 250 is bad, 200 is not, 700 is never judged.
    const sCase cases[] = {{1000, 1300, true}, {1000, 1200, false}, {700, 1300, false}, {1300, 1000, false}};
    // Shot 2's greens land on shot 1's where shot 1 reached (rows 0..h-2), shot 3's on shot 0's.
    int32_t pairs = 0;
    // Shots 2 and 3 both move one column to the right, so their last sensor column falls outside
    // and c stops at w - 2. That leaves 36 greens per shot. Shot 2 finds no partner for the 5 on
    // the last row, and shot 3 loses the 4 on row 0, so 31 + 32 = 63 pairs remain.
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w - 1; ++c)
            if (((r + c) & 1) != 0)
                pairs += (r <= h - 2) + (r >= 1);
    for (const sCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.first << " then " << c.later);
        CMultiShot merge(1, false, false);
        std::vector<uint16_t> buffer = EmptyBuffer(w, h);
        merge.SetBuffer(buffer.data(), 3 * w, w, h);
        for (int32_t k = 0; k < 4; ++k) {
            // Red and blue stay at 500 in all shots, so a count can only come from the greens.
            std::vector<uint16_t> plane(size_t(w) * h, 500);
            for (int32_t r = 0; r < h; ++r)
                for (int32_t col = 0; col < w; ++col)
                    if (((r + col) & 1) != 0)
                        plane[size_t(r) * w + col] = k < 2 ? c.first : c.later;
            sShot shot(w, h, std::move(plane));
            sShotRecord rec;
            // Mode 0 keeps the levels neutral. With a reference, the later shots would be levelled
            // towards the first one and the green difference under test would shrink.
            ASSERT_TRUE(merge.AddShot(*shot.raw, nullptr, 0, rec));
        }
        // Being bad only adds to the count; the average checked next is the same for good and bad
        // pairs.
        EXPECT_EQ(merge.GetBadGreenCount(), c.bad ? pairs : 0);
        // Merged (3, 4) holds the green of shot 0 from sensor (3, 4) and that of shot 3 from
        // sensor (4, 3). For 1000 and 1300 the result is 2301 / 2 = 1150.
        EXPECT_EQ(Pixel(buffer, w, 3, 4)[1], (c.first + c.later + 1) / 2);
    }
}

TEST(MultiShotMergeTest, ReservedValuesAndBadColumns)
{
    constexpr int32_t w = 8, h = 6;
    CMultiShot merge(1, false, false);
    std::vector<uint16_t> buffer = EmptyBuffer(w, h);
    merge.SetBuffer(buffer.data(), 3 * w, w, h);
    // Bad columns are sensor columns. They equal merged columns only for a shot at (0, 0), as the
    // first merge here is.
    merge.SetBadColumns(w, {3});
    sShot shot = Numbered(w, h);
    shot.plane[1] = 0xFFFF;  // a green at (0, 1)
    ASSERT_TRUE(merge.MergeShot(shot.raw.get(), nullptr, true));
    // A raw 0xFFFF green is kept as the largest value, so the slot no longer reads as empty.
    EXPECT_EQ(Pixel(buffer, w, 0, 1)[1], CMultiShot::kMaxValue);
    // Greens on a bad column are left empty; red and blue stay.
    EXPECT_EQ(Pixel(buffer, w, 0, 3)[1], CMultiShot::kEmpty);
    // Sensor (1, 3) is blue and lies on the bad column, yet its value 111 is kept.
    EXPECT_EQ(Pixel(buffer, w, 1, 3)[2], shot.plane[size_t(1) * w + 3]);
    // A diagonal shot keeps the earlier green on a bad column.
    merge.fShotIndex = 3;
    // A base of 5000 keeps the two shots apart: the first holds 100 .. 147, this one 5000 .. 5047,
    // so every result shows which shot it came from. An average of both would fall between the two
    // ranges.
    sShot later = Numbered(w, h, 5000);
    ASSERT_TRUE(merge.MergeShot(later.raw.get(), nullptr, true));
    // Shot 3 at (1, -1): sensor (r, c) to merged (r - 1, c + 1); sensor column 3 is bad.
    EXPECT_EQ(Pixel(buffer, w, 1, 4)[1], shot.plane[size_t(1) * w + 4]) << "from sensor (2, 3)";
    // The first shot left this green empty because of bad column 3. Sensor column 2 is good, so
    // its 5010 is stored whole; averaging it with the kEmpty marker would give a false level.
    EXPECT_EQ(Pixel(buffer, w, 0, 3)[1], later.plane[size_t(1) * w + 2]) << "from sensor (1, 2) onto an empty green";
}

TEST(MultiShotMergeTest, RefusedShotsLeaveTheIndex)
{
    constexpr int32_t w = 8, h = 6;
    struct sCase {
        const char* name;
        // The plane behind the buffer is always w x h; only the width told to the merge shrinks,
        // to 6 pixels for a shot of 8.
        int32_t width, height, bufferWidth;
        int32_t border;
        const char* log;
    };
    const sCase cases[] = {
        {"another size", w + 2, h, w, 0, "the first was 8 x 6"},
        {"an active area outside the shot", w, h, w, -2, "outside its 8 x 6"},
        {"a buffer too small for the shot", w, h, w - 2, 0, "outside the buffer"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        CMultiShot merge(1, false, false);
        std::vector<uint16_t> buffer = EmptyBuffer(w, h);
        sShot first = Numbered(w, h);
        sShotRecord rec;
        // The first two cases need an accepted shot before the refused one, because the size check
        // compares with it. In the small-buffer case even the first shot cannot be placed, so the
        // refusal is tested at index 0.
        if (c.bufferWidth == w) {
            merge.SetBuffer(buffer.data(), 3 * w, w, h);
            ASSERT_TRUE(merge.AddShot(*first.raw, nullptr, 1, rec));
        } else {
            merge.SetBuffer(buffer.data(), 3 * c.bufferWidth, c.bufferWidth, h);
        }
        const int16_t index = merge.fShotIndex;
        sShot shot = Numbered(c.width, c.height);
        // The border applies to the left and the top. At -2 the active area starts two samples
        // before the plane, and reading it would leave the allocation; the other cases use 0.
        shot.raw->SetBorders(c.border, 0, c.border, 0);
        EXPECT_FALSE(merge.AddShot(*shot.raw, nullptr, 1, rec));
        // The position and the level entries of a shot follow from the index, so it must not move
        // for a shot that was refused.
        EXPECT_EQ(merge.fShotIndex, index);
        EXPECT_TRUE(lgtest::LogContains(c.log)) << lgtest::LogText();
        // Merged on its own, the shot is refused as well.
        EXPECT_FALSE(merge.MergeShot(shot.raw.get(), nullptr, true));
    }
}

TEST(MultiShotMergeTest, ACancelKeepsTheRowsMerged)
{
    constexpr int32_t w = 8, h = 6;
    CMultiShot merge(1, false, false);
    std::vector<uint16_t> buffer = EmptyBuffer(w, h);
    merge.SetBuffer(buffer.data(), 3 * w, w, h);
    sShot shot = Numbered(w, h);
    CCancelAt progress;
    sShotRecord rec;
    EXPECT_FALSE(merge.AddShot(*shot.raw, &progress, 1, rec));
    // A cancelled shot is not counted although part of it is already in the buffer.
    EXPECT_EQ(merge.fShotIndex, 0);
    EXPECT_EQ(Pixel(buffer, w, 0, 0)[0], shot.plane[0]) << "row 0 was merged before the cancel";
    // The poll comes between rows 0 and 1, so the blue sample at (1, 1) is the first that must be
    // missing.
    EXPECT_EQ(Pixel(buffer, w, 1, 1)[2], CMultiShot::kEmpty);
}

TEST(MultiShotMergeTest, TheLastShotHandsOverTheResults)
{
    // No merged buffer is set here: shots are accepted without one, and the results are the
    // multi-channel image and the lists.
    constexpr int32_t w = 8, h = 6;
    CMultiShot merge(1, false, false);
    merge.SetBadColumns(w, {2, 5});
    // A gain pair at 2^27 or above is halved for export, its ratio kept.
    merge.fHsMul[5] = 1 << 27, merge.fHsDiv[5] = 3 << 26;
    // Entries are 4 x shot + channel, so 5 and 6 belong to shot 1 and 9 to shot 2. Adding shots in
    // mode 0 leaves them as set here. Pair 5 is 2^27 to 3 x 2^26, a ratio of 2/3; pair 9 lies
    // below the limit in both values.
    merge.fHsMul[9] = 1 << 26, merge.fHsDiv[9] = 1 << 25;
    merge.fHsOffset[6] = -12;
    CProgress progress;
    progress.SetSubRange(0.2, 0.8);
    // Growing the vector moves the shots. A moved std::vector keeps its storage, so each raw
    // buffer still points at its own plane afterwards.
    std::vector<sShot> shots;
    for (int32_t k = 0; k < 4; ++k)
        shots.push_back(Numbered(w, h, uint16_t(100 * (k + 1))));
    sShotRecord rec;
    for (int32_t k = 0; k < 3; ++k) {
        ASSERT_TRUE(merge.AddShot(*shots[size_t(k)].raw, &progress, 0, rec));
        EXPECT_FALSE(rec.hasImage);
    }
    // The first three shots leave the caller's range alone. Only the last one narrows it, to the
    // part from 0.4 to 0.7 of 0.2 .. 0.8, which is 0.44 .. 0.62, and it is still narrowed on
    // return.
    EXPECT_DOUBLE_EQ(progress.GetSubRangeStart(), 0.2);
    ASSERT_TRUE(merge.AddShot(*shots[3].raw, &progress, 0, rec));
    EXPECT_NEAR(progress.GetSubRangeStart(), 0.2 + 0.4 * 0.6, 1e-12);
    EXPECT_NEAR(progress.GetSubRangeEnd(), 0.2 + 0.7 * 0.6, 1e-12);
    EXPECT_EQ(merge.fShotIndex, 4);
    ASSERT_TRUE(rec.hasImage);
    ASSERT_NE(rec.image, nullptr);
    // The image is moved into the record, which owns it from here on; the merge keeps no pointer
    // to it.
    EXPECT_EQ(merge.fFullImage, nullptr);
    EXPECT_EQ(rec.badColumns, (std::vector<uint32_t>{2, 5}));
    // Three blocks of 64 entries: offsets from 0, multipliers from 64, divisors from 128. The same
    // entry number is used within each block.
    ASSERT_EQ(rec.hsList.size(), 192u);
    // Both values of the pair are halved together, to 2^26 and 3 x 2^25, so the ratio stays 2/3.
    EXPECT_EQ(rec.hsList[64 + 5], 1 << 26);
    EXPECT_EQ(rec.hsList[128 + 5], 3 << 25);
    EXPECT_EQ(rec.hsList[64 + 9], 1 << 26) << "below 2^27: kept";
    EXPECT_EQ(rec.hsList[6], -12);
    EXPECT_EQ(rec.hsList[64], 1);
    EXPECT_EQ(rec.hsList[128], 1);
    // A shot after the last one is refused.
    EXPECT_FALSE(merge.AddShot(*shots[0].raw, nullptr, 0, rec));
}

// Interior of the merged image (one pixel from the border) against the scene.
double CompareInterior(const std::vector<uint16_t>& merged, const sScene& scene, int32_t* worst)
{
    // Returns the mean squared error and reports the largest single error through `worst`. The
    // border is left out because the shifted shots do not fill every slot there. Inside, a slot
    // left at kEmpty counts as a large error. The scene must be at least 3 x 3 pixels, or the mean
    // would divide by zero.
    double squares = 0;
    int64_t count = 0;
    *worst = 0;
    for (int32_t R = 1; R < scene.height - 1; ++R)
        for (int32_t C = 1; C < scene.width - 1; ++C)
            for (int32_t ch = 0; ch < 3; ++ch) {
                const int32_t d = int32_t(Pixel(merged, scene.width, R, C)[ch]) - scene.At(R, C, ch);
                *worst = std::max(*worst, std::abs(d));
                squares += double(d) * d;
                ++count;
            }
    return squares / double(count);
}

// An exact match has no finite PSNR, so 1000 stands for it, and a case that asks for 1000 asks for
// equality. For scale, a mean square of 1 gives about 96 dB.
double Psnr(double meanSquare) { return meanSquare == 0 ? 1000 : 10 * std::log10(65535.0 * 65535.0 / meanSquare); }

TEST(MultiShotMergeTest, FourShotsOfAKnownScene)
{
    constexpr int32_t w = 48, h = 40;
    const sScene blocks = MirroredBlockScene(w, h);
    // Noise shows any misplaced sample, but each shot sees other pixels of it, so the histograms
    // of the shots differ. It is therefore merged without levelling, and the levelled cases use
    // the block scene.
    const sScene noise = MakeScene(w, h, Noise);
    struct sCase {
        const char* name;
        const sScene* scene;
        int32_t mode;
        double gains[4];
        // Entry 0 is neutral in every case, since the first shot is the reference that the others
        // are brought onto.
        int32_t blacks[4];
        // A limit of 65535 allows any error, which leaves the judgement to the PSNR: 45 dB means a
        // root mean square error of about 369 levels.
        int32_t worst;   // largest error allowed
        double psnr;     // smallest PSNR allowed
    };
    const sCase cases[] = {
        {"plain shots, no levelling", &noise, 0, {1, 1, 1, 1}, {0, 0, 0, 0}, 0, 1000},
        {"black offsets", &blocks, 1, {1, 1, 1, 1}, {0, 40, 13, 71}, 1, 60},
        {"black offsets and gains", &blocks, 1, {1, 1.04, 0.97, 1.02}, {0, 40, 13, 71}, 65535, 45},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        CMultiShot merge(1, false, false);
        std::vector<uint16_t> buffer = EmptyBuffer(w, h);
        merge.SetBuffer(buffer.data(), 3 * w, w, h);
        sShotRecord rec;
        for (int32_t k = 0; k < 4; ++k) {
            // The shots are sampled at the positions the merge itself holds, so simulation and
            // placement cannot drift apart. Places outside the scene repeat its edge, which
            // affects only the border.
            sShot shot = ShotOf(*c.scene, w, h, merge.fPixelPos[k], 1, c.gains[k], c.blacks[k]);
            ASSERT_TRUE(merge.AddShot(*shot.raw, nullptr, c.mode, rec));
        }
        int32_t worst = 0;
        const double psnr = Psnr(CompareInterior(buffer, *c.scene, &worst));
        EXPECT_LE(worst, c.worst);
        EXPECT_GE(psnr, c.psnr);
        // The shots' planes are kept in the multi-channel image.
        ASSERT_NE(rec.image, nullptr);
        EXPECT_EQ(rec.image->fChannels, 4);
    }
}

TEST(MultiShotMergeTest, SixteenShotsKeepEveryPlane)
{
    constexpr int32_t w = 12, h = 10;
    // The positions are counted in half sensor pixels, so the scene has twice the sensor's size
    // and neighbouring samples of a shot lie two scene pixels apart.
    const sScene scene = MakeScene(2 * w, 2 * h, Noise);
    CMultiShot merge(2, true, false);
    std::vector<sShot> shots;
    sShotRecord rec;
    for (int32_t k = 0; k < 16; ++k) {
        shots.push_back(ShotOf(scene, w, h, merge.fPixelPos[k], 2));
        ASSERT_TRUE(merge.AddShot(*shots.back().raw, nullptr, 2, rec)) << k;
    }
    ASSERT_TRUE(rec.hasImage);
    const CGenImage& image = *rec.image;
    ASSERT_EQ(image.fChannels, 16);
    ASSERT_EQ(image.fWidth, w);
    ASSERT_EQ(image.fHeight, h);
    for (int32_t k = 0; k < 16; ++k)
        for (int32_t r = 0; r < h; ++r) {
            // Rows are read as interleaved 16-bit values: shot k of pixel c is at c * 16 + k, so
            // the channel order is the order in which the shots were added.
            const uint16_t* row = reinterpret_cast<const uint16_t*>(image.GetRow(r));
            for (int32_t c = 0; c < w; ++c)
                ASSERT_EQ(row[c * 16 + k], shots[size_t(k)].plane[size_t(r) * w + c]) << k << " " << r << "," << c;
        }
}

TEST(MultiShotMergeTest, TheCaptureManagersMergeThroughTheRegisteredMaker)
{
    // Registration is global state. The test clears the maker at its end so that later tests do
    // not inherit it.
    RegisterMultiShotServices();
    const CameraControl::MultiShotMaker maker = CameraControl::GetMultiShotMaker();
    ASSERT_TRUE(maker);
    EXPECT_EQ(maker(3, 1, nullptr), nullptr);
    constexpr int32_t w = 8, h = 6;
    struct sCase {
        int32_t type, shots;
    };
    for (const sCase c : {sCase{1, 4}, sCase{7, 6}}) {
        SCOPED_TRACE(c.type);
        std::unique_ptr<CameraControl::CMultiShot> merge = maker(c.type, 2, nullptr);
        ASSERT_NE(merge, nullptr);
        int8_t xs[16] = {3, 3, 1, 1, 3, 3, 1, 1, 2, 2, 0, 0, 2, 2, 0, 0};
        int8_t ys[16] = {0, 2, 0, 2, 1, 3, 1, 3, 0, 2, 0, 2, 1, 3, 1, 3};
        // The adjustment rewrites both lists in place, so for this type it has to run before the
        // positions are handed over.
        if (c.type == 7)
            merge->AdjustPositionList(xs, ys, 16);
        merge->SetPixelPositions(xs, ys, 16);
        std::vector<sShot> shots;
        // The bases are 1000 apart and a shot has only 48 samples, so no value occurs in two
        // shots.
        for (int32_t k = 0; k < c.shots; ++k)
            shots.push_back(Numbered(w, h, uint16_t(1000 * (k + 1))));
        std::vector<uint32_t> list;
        std::vector<int16_t> offsets;
        std::unique_ptr<CGenImage> image;
        bool flag = false;
        for (int32_t k = 0; k < c.shots; ++k) {
            CameraControl::sMultiShotRecord record;
            record.buffer = shots[size_t(k)].raw.get();
            ASSERT_TRUE(merge->AddShot(record, nullptr, 2));
            // Asked after every shot, the results must be refused until the last one is in; only
            // then are the lists and the image filled.
            EXPECT_EQ(merge->TakeResults(list, offsets, image, flag), k == c.shots - 1);
        }
        ASSERT_NE(image, nullptr);
        EXPECT_TRUE(flag);
        EXPECT_EQ(image->fChannels, c.shots);
        EXPECT_EQ(offsets.size(), 192u);
        // Channel `shots - 1` of pixel (2, 3) is the last shot's sample 19: 4019 with four shots,
        // 6019 with six.
        EXPECT_EQ(reinterpret_cast<const uint16_t*>(image->GetRow(2))[3 * c.shots + c.shots - 1],
                  shots.back().plane[2 * w + 3]);
        // Every shot was added: one more is refused.
        CameraControl::sMultiShotRecord extra;
        extra.buffer = shots[0].raw.get();
        EXPECT_FALSE(merge->AddShot(extra, nullptr, 2));
    }
    CameraControl::SetMultiShotMaker(nullptr);
}

TEST(MultiShotMergeTest, TheCameraSequenceMergesThroughTheRegisteredMaker)
{
    RegisterMultiShotServices();
    const CameraControl::ShotMergeMaker maker = CameraControl::GetShotMergeMaker();
    ASSERT_TRUE(maker);
    EXPECT_EQ(maker(0, 1), nullptr);
    constexpr int32_t w = 12, h = 10;
    std::unique_ptr<CameraControl::IShotMerge> merge = maker(1, 2);
    ASSERT_NE(merge, nullptr);
    EXPECT_FALSE(merge->HasBuffers());
    // The camera's buffer comes as it was left: the merge starts it empty.
    std::vector<uint16_t> buffer(size_t(w) * h * 3, 1234);
    merge->SetBuffers(buffer.data(), w, h);
    EXPECT_TRUE(merge->HasBuffers());
    // The camera's positions in its own unit: x, y pairs.
    std::vector<int16_t> positions;
    const int8_t xs[16] = {0, 0, 2, 2, 0, 0, 2, 2, 1, 1, 3, 3, 1, 1, 3, 3};
    const int8_t ys[16] = {3, 1, 3, 1, 2, 0, 2, 0, 3, 1, 3, 1, 2, 0, 2, 0};
    // x comes before y in each pair, and one position step is 10 units: entry 2 becomes 20, 30.
    for (int32_t i = 0; i < 16; ++i)
        positions.push_back(int16_t(10 * xs[i])), positions.push_back(int16_t(10 * ys[i]));
    merge->SetPositions(positions);
    // Each channel one level: every shot has the reference's histograms, so the merge is exact.
    const sScene scene = MakeScene(w, h, [](int32_t, int32_t, int32_t ch) { return uint16_t(600 + 700 * ch); });
    // Serves only as a source of the default positions. Each channel of the scene is flat, so the
    // test proves that samples reach the right colour and that no interior slot stays empty, not
    // that they reach the exact pixel.
    CMultiShot layout(1, false, false);
    std::vector<sShot> shots;
    for (int32_t k = 0; k < 4; ++k) {
        shots.push_back(ShotOf(scene, w, h, layout.fPixelPos[k], 1));
        // This interface answers 0 for an added shot and -1 for a refused one, unlike the bool of
        // the merge class.
        EXPECT_EQ(merge->AddShot(*shots.back().raw, true, 1), 0) << k;
    }
    int32_t worst = -1;
    EXPECT_EQ(CompareInterior(buffer, scene, &worst), 0);
    EXPECT_EQ(worst, 0);
    // The levels are written into the shot's own raw buffer: position 0 is the reference, position
    // 3 the fourth shot. Green is 600 + 700 = 1300, blue 600 + 1400 = 2000.
    EXPECT_EQ(shots.back().raw->GetShotLevel(0, 1), 1300) << "the reference's mean green";
    EXPECT_EQ(shots.back().raw->GetShotLevel(3, 2), 2000) << "the last shot's mean blue";
    EXPECT_EQ(merge->AddShot(*shots[0].raw, true, 1), -1) << "every shot was added";
    // Registration installed both makers, so both are cleared.
    CameraControl::SetShotMergeMaker(nullptr);
    CameraControl::SetMultiShotMaker(nullptr);
}

// Shots whose greens on odd rows read 10 per cent above those on even rows.
std::vector<sShot> ImbalancedGreens(int32_t w, int32_t h, int32_t count, uint16_t first, uint16_t later)
{
    std::vector<sShot> shots;
    for (int32_t k = 0; k < count; ++k) {
        // Shots 0 and 1 take `first` and the others `later`; equal arguments leave the row
        // imbalance as the only difference between greens.
        const uint16_t level = k < 2 ? first : later;
        std::vector<uint16_t> plane(size_t(w) * h, 500);
        for (int32_t r = 0; r < h; ++r)
            for (int32_t c = 0; c < w; ++c)
                if (((r + c) & 1) != 0)
                    plane[size_t(r) * w + c] = (r & 1) != 0 ? uint16_t(level * 1.1) : level;
        shots.emplace_back(w, h, std::move(plane));
    }
    return shots;
}

TEST(MultiShotMergeTest, SixShotGreensAreEqualisedAcrossTheHalfPixelShots)
{
    constexpr int32_t w = 16, h = 12, L = 2000;
    for (const bool equalise : {true, false}) {
        SCOPED_TRACE(equalise);
        // The pointer lets the switch exist in one pass only and removes it when the pass ends. It
        // has to be set before the merge is constructed, because the constructor reads it.
        std::unique_ptr<lgtest::ScopedKeys> keys;
        if (!equalise)
            keys = std::make_unique<lgtest::ScopedKeys>(std::initializer_list<std::pair<std::string, double>>{{"noeqG1G2", 1}});
        CMultiShot merge(7, false, false);
        EXPECT_EQ(merge.fEqualizeG1G2, equalise);
        std::vector<uint16_t> buffer = EmptyBuffer(2 * w, 2 * h);
        // Half-pixel positions need a merged image of twice the sensor's size, so a row is 2 * w
        // pixels or 6 * w values.
        merge.SetBuffer(buffer.data(), 6 * w, 2 * w, 2 * h);
        std::vector<sShot> shots = ImbalancedGreens(w, h, 6, L, L);
        sShotRecord rec;
        for (sShot& shot : shots)
            ASSERT_TRUE(merge.AddShot(*shot.raw, nullptr, 0, rec));
        // The half-pixel shots (4 and 5) fill merged pixels of their own; equalised, their
        // greens meet the mean of the two greens that shots 0 to 3 averaged.
        int32_t near = 0, far = 0;
        for (int32_t R = 6; R < 2 * h - 6; ++R)
            for (int32_t C = 6; C < 2 * w - 6; ++C) {
                const uint16_t g = Pixel(buffer, 2 * w, R, C)[1];
                // Empty slots and values well below the green levels are not judged. The rest
                // should be 2100, the mean of 2000 and 2200, within 20 levels; an unequalised
                // green of 2000 or 2200 counts as far.
                if (g == CMultiShot::kEmpty || g < 1500)
                    continue;
                (std::abs(g - 1.05 * L) <= 0.01 * L ? near : far) += 1;
            }
        // Without this check, a merge that produced no green at all would pass the equalised case.
        EXPECT_GT(near, 0);
        if (equalise)
            EXPECT_EQ(far, 0);
        else
            EXPECT_GT(far, 0);
    }
}

TEST(MultiShotMergeTest, GreenCheckOfTheFirstFourShots)
{
    constexpr int32_t w = 16, h = 12;
    struct sCase {
        uint16_t later;
        int32_t count;
    };
    // Rows 2 to 8 and five green columns on each, for both pairs (0 with 3, 1 with 2).
    const sCase cases[] = {{1300, 70}, {1200, 0}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.later);
        CMultiShot merge(1, false, false);
        std::vector<sShot> shots;
        for (int32_t k = 0; k < 4; ++k) {
            std::vector<uint16_t> plane(size_t(w) * h, 500);
            for (int32_t r = 0; r < h; ++r)
                for (int32_t col = 0; col < w; ++col)
                    if (((r + col) & 1) != 0)
                        plane[size_t(r) * w + col] = k < 2 ? 1000 : c.later;
            shots.emplace_back(w, h, std::move(plane));
        }
        // No merged buffer is set, so the count comes from comparing the shots themselves. The
        // record is reused, which keeps the check switched on for all four.
        sShotRecord rec;
        rec.skipGreenCheck = false;
        for (sShot& shot : shots)
            ASSERT_TRUE(merge.AddShot(*shot.raw, nullptr, 0, rec));
        // For 1300 the difference of 300 exceeds 250 everywhere: 7 rows x 5 columns x 2 pairs =
        // 70. For 1200 it is 200, and nothing is counted.
        EXPECT_EQ(merge.GetBadGreenCount(), c.count);
    }
}

TEST(MultiShotMergeTest, LevellingOfLargeGainPairs)
{
    // Gain pairs near the 2^27 export limit times bright samples exceed 32 bits.
    constexpr int32_t w = 8, h = 6;
    CMultiShot merge(1, false, false);
    std::vector<uint16_t> buffer = EmptyBuffer(w, h);
    merge.SetBuffer(buffer.data(), 3 * w, w, h);
    sShot reference = Numbered(w, h);
    // The reference is installed by hand because the test calls MergeShot directly and no first
    // shot is added.
    merge.fHistogramStretch = std::make_unique<CHistogramStretch>(*reference.raw);
    // Entries 4 to 7 are the four channels of shot 1. The gain is 3 x 2^25 / 2^26 = 1.5, and 40000
    // times the multiplier is about 4 x 10^12, so the product needs 64 bits.
    for (int32_t i = 4; i < 8; ++i)
        merge.fHsOffset[i] = -100, merge.fHsMul[i] = 3 << 25, merge.fHsDiv[i] = 1 << 26;
    merge.fShotIndex = 1;
    // Placed at (0, 0), the shot covers the whole buffer, so every sample can be checked.
    merge.fPixelPos[1] = {0, 0, false};
    std::vector<uint16_t> plane(size_t(w) * h, 40100);
    sShot shot(w, h, std::move(plane));
    ASSERT_TRUE(merge.MergeShot(shot.raw.get(), nullptr, true));
    // (40100 - 100) x 1.5 = 60000 on every slot the shot fills.
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c)
            EXPECT_EQ(Pixel(buffer, w, r, c)[SensorColor(r, c)], 60000) << r << "," << c;
}

TEST(MultiShotMergeTest, PiezoPositionsAreAppendedToTheDumpFolder)
{
    // The key must be set before the merge is constructed, since the constructor already writes a
    // block.
    lgtest::ScopedKeys keys{{"DumpPiezoPos", 1}};
    const std::string path = CGenImage::GetDumpFolder() + "PiezoPositions.txt";
    // The file is appended to, so a leftover from an earlier run would add blocks to the text.
    std::remove(path.c_str());
    CMultiShot merge(1, false, false);
    const int8_t xs[4] = {0, 0, 1, 1}, ys[4] = {0, -1, 0, -1};
    merge.SetPixelPositions(xs, ys, 4);
    FILE* file = std::fopen(path.c_str(), "r");
    ASSERT_NE(file, nullptr);
    std::string text(4096, '\0');
    // The size is read before the string is cut to the bytes received. The two blocks take 418
    // characters, well within 4096.
    text.resize(std::fread(text.data(), 1, text.size(), file));
    std::fclose(file);
    // Construction wrote the defaults, the call appended its list: two blocks of 16 lines.
    const std::string block = "\nPixelPositions:\n    0     0\n    0    -1\n    1     0\n    1    -1\n" + [] {
        std::string rest;
        // Only four positions were given; the other twelve lines are written as zeros.
        for (int32_t i = 4; i < 16; ++i)
            rest += "    0     0\n";
        return rest;
    }();
    // Both blocks are equal because the list passed in repeats the default positions of this type.
    EXPECT_EQ(text, block + block);
}

}  // namespace
