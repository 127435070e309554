/*
 * Checks the Bayer mosaic image and its helpers for the four phases, where bit 0 of the phase is
 * the column of the red pixel in a 2 x 2 cell and bit 1 is its row. Most geometry tests fill
 * samples with their own coordinates, so a value read from a crop, plane or transposed image tells
 * where it came from. The statistics tests use hand-made samples with known means and deviations.
 * Two numberings occur and must not be mixed: SplitChannels orders its planes from the red pixel,
 * while GetStats and FillBayerPosition count positions from the top left of the cell.
 */
#include "core/image/MosaicImage.h"

#include "image/ImageTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

namespace {

// Indexes 16-bit samples, not bytes, so it suits only images with one 16-bit sample per pixel; x
// and y are not checked.
uint16_t At(const CGenImage& image, int32_t x, int32_t y)
{
    return reinterpret_cast<const uint16_t*>(image.GetRow(y))[x];
}

// A mosaic whose samples tell their position: 100 * y + x.
std::vector<uint16_t> Positions(int32_t w, int32_t h)
{
    std::vector<uint16_t> v(size_t(w) * h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            v[size_t(y) * w + x] = uint16_t(100 * y + x);
    // The coding can be undone with v % 100 and v / 100 as long as the width stays at 100 or less
    // and the values fit in 16 bits.
    return v;
}

TEST(MosaicImage, RedRowsAndColumnsOfEveryPhase)
{
    // {phase, red row 0, red row 1, red column 0, red column 1}
    const bool table[4][4] = {{true, false, true, false}, {true, false, false, true}, {false, true, true, false},
                              {false, true, false, true}};
    for (int32_t phase = 0; phase < 4; ++phase) {
        CMosaicImage m(2, 2, 1, 1, CGenImage::kZeroed, nullptr, -1, phase);
        EXPECT_EQ(m.IsRedRow(0), table[phase][0]) << phase;
        EXPECT_EQ(m.IsRedRow(1), table[phase][1]) << phase;
        EXPECT_EQ(m.IsRedColumn(0), table[phase][2]) << phase;
        EXPECT_EQ(m.IsRedColumn(1), table[phase][3]) << phase;
        EXPECT_EQ(m.GetRedColumnOffset(), phase & 1);
        EXPECT_EQ(m.GetRedRowOffset(), phase >> 1);
        EXPECT_STREQ(m.GetChannelName(2), "Green2");
    }
}

TEST(MosaicImage, PhasesOfCropsSplitsAndTransposes)
{
    struct sCrop {
        int32_t phase, x, y, expect;
    } crops[] = {{1, 1, 0, 0}, {0, 1, 1, 3}, {3, 0, 1, 1}, {2, 2, 2, 2}, {0, -1, 0, 1}};
    // An odd x flips bit 0 of the phase and an odd y flips bit 1. Phase 0 cropped at (1, 1)
    // becomes 3, while the even offset (2, 2) leaves phase 2 alone. The offset -1 is odd too, so
    // it turns phase 0 into 1.
    for (const sCrop& c : crops) {
        CMosaicImage source(6, 6, 1, 1, CGenImage::kZeroed, nullptr, -1, c.phase);
        CMosaicImage crop(c.x, 3, c.y, 3, source);
        EXPECT_EQ(crop.GetBayerPhase(), c.expect) << c.phase << " at " << c.x << "," << c.y;
    }
    struct sSplit {
        int32_t phase;
        bool atColumn;
        int32_t position, first, second;
    } splits[] = {{0, true, 3, 0, 1}, {1, false, 3, 1, 3}, {2, true, 4, 2, 2}, {3, false, 2, 3, 3}};
    // The first part keeps the source's origin and so its phase. The second starts at the split
    // position: column 3 turns phase 0 into 1, row 3 turns phase 1 into 3, and even positions
    // change nothing.
    for (const sSplit& s : splits) {
        CMosaicImage source(8, 8, 1, 1, CGenImage::kZeroed, nullptr, -1, s.phase);
        std::unique_ptr<CGenImage> a, b;
        source.Split(a, b, s.atColumn, s.position);
        // The parts come back as CGenImage pointers; the casts prove that they are still mosaics,
        // since a plain image would carry no phase.
        auto* first = dynamic_cast<CMosaicImage*>(a.get());
        auto* second = dynamic_cast<CMosaicImage*>(b.get());
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->GetBayerPhase(), s.first);
        EXPECT_EQ(second->GetBayerPhase(), s.second);
    }
    // Transposing exchanges the red row and column, which swaps the two bits of the phase: 1 and 2
    // trade places, 0 and 3 stay.
    const int32_t transposed[4] = {0, 2, 1, 3};
    for (int32_t phase = 0; phase < 4; ++phase) {
        std::vector<uint16_t> s = Positions(4, 2);
        CMosaicImage m(4, 2, 1, 1, CGenImage::kWrap, s.data(), -1, phase);
        std::unique_ptr<CGenImage> t = m.Transpose();
        auto* tm = dynamic_cast<CMosaicImage*>(t.get());
        ASSERT_NE(tm, nullptr);
        EXPECT_EQ(tm->GetBayerPhase(), transposed[phase]);
        // Pixel (1, 3) of the result is pixel (3, 1) of the source, which holds 100 * 1 + 3.
        EXPECT_EQ(At(*tm, 1, 3), 103);
    }
}

TEST(MosaicImage, SplitChannelsHoldsOneChannelOfEveryCellForEveryPhase)
{
    // 5 x 5: the last row and column are not used. Each channel is recognised by its sample
    // position in the cell relative to the red pixel.
    for (int32_t phase = 0; phase < 4; ++phase) {
        SCOPED_TRACE(phase);
        std::vector<uint16_t> s = Positions(5, 5);
        CMosaicImage m(5, 5, 1, 1, CGenImage::kWrap, s.data(), -1, phase);
        std::unique_ptr<CGenImage> planes[4];
        ASSERT_TRUE(m.SplitChannels(planes));
        const int32_t rx = phase & 1, ry = phase >> 1;
        // Channel offsets from the red pixel: Green1 beside it, Green2 below, blue diagonal.
        const int32_t dx[4] = {0, 1, 0, 1}, dy[4] = {0, 0, 1, 1};
        for (int32_t p = 0; p < 4; ++p) {
            ASSERT_EQ(planes[p]->fWidth, 2);
            ASSERT_EQ(planes[p]->fHeight, 2);
            for (int32_t j = 0; j < 2; ++j)
                for (int32_t k = 0; k < 2; ++k) {
                    // The sample decodes to its source pixel: the halves give the cell, the low
                    // bits the place inside it. In phase 3 the first sample of plane 0 is 101,
                    // from pixel (1, 1), and 1 ^ 1 = 0 in both directions marks it as red.
                    const uint16_t v = At(*planes[p], k, j);
                    const int32_t x = v % 100, y = v / 100;
                    EXPECT_EQ(x / 2, k);
                    EXPECT_EQ(y / 2, j);
                    EXPECT_EQ((x & 1) ^ rx, dx[p]) << "plane " << p;
                    EXPECT_EQ((y & 1) ^ ry, dy[p]) << "plane " << p;
                }
        }
    }
    CMosaicImage empty(0, 0, 1, 1, CGenImage::kZeroed, nullptr, -1, 0);
    std::unique_ptr<CGenImage> planes[4];
    EXPECT_FALSE(empty.SplitChannels(planes));
    CMosaicImage bytes(4, 4, 1, 0, CGenImage::kZeroed, nullptr, -1, 0);
    // An image without a whole cell and one with 0 as its fourth constructor argument, where the
    // others pass 1, are both refused.
    EXPECT_FALSE(bytes.SplitChannels(planes));
}

TEST(MosaicImage, SampleCounts)
{
    struct sCase {
        int32_t which, n;
        bool ok;
        int32_t r, g1, g2, b;
    } cases[] = {
        {0, 4, true, 4, 4, 4, 4},   {0, 5, false, -1, -1, -1, -1}, {1, 5, true, 9, 6, 6, 4},
        {1, 3, true, 1, 2, 2, 4},   {1, 9, true, 25, 20, 20, 16},   {1, 4, false, -1, -1, -1, -1},
        {2, 5, true, 6, 9, 4, 6},   {2, 6, false, -1, -1, -1, -1},
    };
    // Helper 0 takes even windows and gives n * n / 4 samples to each channel. The others take odd
    // windows centred on red or Green1: for n = 5 the centre's parity occurs at offsets -2, 0 and
    // 2, the other at -1 and 1, hence 3 * 3 = 9 of the centre's channel, 6 and 6 beside it and 2 *
    // 2 = 4 on the diagonal.
    for (const sCase& c : cases) {
        int32_t r = -1, g1 = -1, g2 = -1, b = -1;
        bool ok = c.which == 0   ? MosaicChannelSampleCounts(c.n, r, g1, g2, b)
                  : c.which == 1 ? MosaicChannelSampleCountsAtRed(c.n, r, g1, g2, b)
                                 : MosaicChannelSampleCountsAtGreen1(c.n, r, g1, g2, b);
        // On refusal the four outputs must keep the -1 they had before the call, which the checks
        // below confirm.
        EXPECT_EQ(ok, c.ok) << c.which << " " << c.n;
        EXPECT_EQ(r, c.r);
        EXPECT_EQ(g1, c.g1);
        EXPECT_EQ(g2, c.g2);
        EXPECT_EQ(b, c.b);
    }
}

TEST(MosaicImage, ShiftBayerBufferLeavesNoSampleUnwritten)
{
    const int32_t w = 6, h = 5;
    // Three samples per pixel: 1000 * sample + 10 * y + x.
    std::vector<uint16_t> rgb(size_t(w) * h * 3);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int32_t s = 0; s < 3; ++s)
                rgb[(size_t(y) * w + x) * 3 + s] = uint16_t(1000 * (s + 1) + 10 * y + x);
    std::unique_ptr<uint16_t[]> plain = ShiftBayerBuffer(rgb.data(), w, h, 0, 0);
    ASSERT_NE(plain, nullptr);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            // The parities add up to the sample to take: 0 on an even row and column, 1 where just
            // one is odd, 2 where both are. Pixel (1, 0) therefore gives 2001 and pixel (1, 1)
            // gives 3011.
            const int32_t sample = (y & 1) + (x & 1);
            EXPECT_EQ(plain[size_t(y) * w + x], 1000 * (sample + 1) + 10 * y + x);
        }
    // dy = 1: output rows start at source row 2, written to output row 1; row 0 and the last
    // row are reached by no source pixel and hold 0.
    std::unique_ptr<uint16_t[]> down = ShiftBayerBuffer(rgb.data(), w, h, 0, 1);
    for (int32_t x = 0; x < w; ++x) {
        EXPECT_EQ(down[x], 0);
        // The sample is chosen by the parity of the source row 2, not of output row 1. At x = 1
        // that gives 2021; the output row's parity would give 3021.
        EXPECT_EQ(down[size_t(1) * w + x], 1000 * (1 + (x & 1)) + 20 + x);
        EXPECT_EQ(down[size_t(4) * w + x], 0);
    }
    // dx = -2: columns 2 .. 3 of the source land in columns 4 .. 5; columns 0 .. 3 stay 0.
    std::unique_ptr<uint16_t[]> right = ShiftBayerBuffer(rgb.data(), w, h, -2, 0);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < 4; ++x)
            EXPECT_EQ(right[size_t(y) * w + x], 0) << x << "," << y;
        // Source column 2 is even, so only the row's parity selects the sample here.
        EXPECT_EQ(right[size_t(y) * w + 4], 1000 * (1 + (y & 1)) + 10 * y + 2);
    }
    // Offsets larger than the image: nothing reached, all zero.
    std::unique_ptr<uint16_t[]> away = ShiftBayerBuffer(rgb.data(), w, h, 9, -9);
    for (int32_t i = 0; i < w * h; ++i)
        EXPECT_EQ(away[size_t(i)], 0);
    EXPECT_EQ(ShiftBayerBuffer(nullptr, w, h, 0, 0), nullptr);
    EXPECT_EQ(ShiftBayerBuffer(rgb.data(), 0, h, 0, 0), nullptr);
}

TEST(MosaicImage, HalfSizeRgbAndFillPosition)
{
    // The first cell has two greens of 65535, whose sum of 131070 does not fit in 16 bits; the
    // average must still be 65535. The second cell averages 7 and 9 to 8.
    uint16_t s[8] = {10, 65535, 20, 7, 65535, 30, 9, 40};
    CMosaicImage m(4, 2, 1, 1, CGenImage::kWrap, s, -1, 0);
    std::unique_ptr<uint16_t[]> half = HalfSizeRGB(m);
    ASSERT_NE(half, nullptr);
    EXPECT_EQ(half[0], 10);
    EXPECT_EQ(half[1], 65535);
    EXPECT_EQ(half[2], 30);
    EXPECT_EQ(half[3], 20);
    EXPECT_EQ(half[4], (7 + 9) / 2);
    EXPECT_EQ(half[5], 40);
    CMosaicImage phase3(4, 2, 1, 1, CGenImage::kZeroed, nullptr, -1, 3);
    // Position 1 is the odd column of the even row whatever the phase. In phase 3 red lies at (1,
    // 1), yet the pixels filled are (1, 0) and (3, 0).
    ASSERT_TRUE(FillBayerPosition(phase3, 1, 5));
    EXPECT_EQ(At(phase3, 1, 0), 5);
    EXPECT_EQ(At(phase3, 3, 0), 5);
    EXPECT_EQ(At(phase3, 0, 0), 0);
    EXPECT_EQ(At(phase3, 1, 1), 0);
}

TEST(MosaicImage, DumpRawChannelsWritesOnePlanePerChannel)
{
    // The folder is emptied before the dump, so files left by an earlier run cannot satisfy the
    // reads below.
    std::filesystem::path folder = lgtest::FreshDumpFolder();
    std::vector<uint16_t> s = Positions(4, 4);
    ASSERT_TRUE(CMosaicImage::DumpRawChannels(4, 4, s.data(), "bayer"));
    const char* names[4] = {"Red", "Green1", "Green2", "Blue"};
    const uint16_t first[4] = {0, 1, 100, 101};
    for (int32_t c = 0; c < 4; ++c) {
        std::ifstream in(folder / (std::string("bayerSplit") + names[c] + "W2H2.raw"), std::ios::binary);
        uint16_t v[4] = {};
        in.read(reinterpret_cast<char*>(v), sizeof v);
        // A plane of 2 x 2 samples takes 8 bytes, so a short or absent file stops the test before
        // its values are compared.
        ASSERT_EQ(in.gcount(), 8) << names[c];
        EXPECT_EQ(v[0], first[c]);
        // The last sample lies one cell right and one cell down: 2 columns and 2 rows further, or
        // 2 + 200.
        EXPECT_EQ(v[3], first[c] + 202);
    }
    EXPECT_FALSE(CMosaicImage::DumpRawChannels(4, 4, nullptr, "none"));
}

TEST(MosaicImage, StatsPerCellPositionWhateverThePhase)
{
    // A 4 x 6 mosaic: position 0 holds 10 and 30, position 1 holds 100, position 2 holds 7
    // and 9, position 3 holds 1000 .. 1005.
    uint16_t samples[6 * 4];
    int32_t blue = 1000;
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 6; ++x) {
            const int32_t p = ((y & 1) << 1) | (x & 1);
            uint16_t v = 0;
            if (p == 0)
                v = y == 0 ? 10 : 30;
            else if (p == 1)
                v = 100;
            else if (p == 2)
                v = x < 2 ? 7 : 9;
            else
                v = uint16_t(blue++);
            samples[y * 6 + x] = v;
        }
    // The same samples are measured under two phases with the same expectations, so the results
    // must follow the cell position and not the colour.
    for (int32_t phase : {0, 3}) {
        CMosaicImage image(6, 4, 1, 1, CGenImage::kWrap, samples, -1, phase);
        sChannelStats stats[4];
        ASSERT_TRUE(CMosaicImage::GetStats(image, stats));
        for (const sChannelStats& s : stats)
            EXPECT_EQ(s.count, 6u);
        EXPECT_DOUBLE_EQ(stats[0].mean, 20);
        // The deviation divides by the count, not by the count less one: three samples of 10 and
        // three of 30 give exactly 10.
        EXPECT_DOUBLE_EQ(stats[0].sd, 10);
        EXPECT_EQ(stats[0].min, 10);
        EXPECT_EQ(stats[0].max, 30);
        EXPECT_DOUBLE_EQ(stats[1].sd, 0);
        EXPECT_NEAR(stats[2].mean, (7 + 9 + 9) / 3.0, 1e-12);
        EXPECT_EQ(stats[3].min, 1000);
        EXPECT_EQ(stats[3].max, 1005);
        // Six consecutive integers have the variance (6 * 6 - 1) / 12 = 35 / 12.
        EXPECT_NEAR(stats[3].sd, std::sqrt(35.0 / 12.0), 1e-9);
    }
    CMosaicImage wide(2, 2, 1, 5, CGenImage::kZeroed, nullptr, -1, 0);
    sChannelStats stats[4];
    EXPECT_FALSE(CMosaicImage::GetStats(wide, stats));
}

TEST(MosaicImage, GetStatsSumsWholeQuadsAndDividesByThem)
{
    // 3 x 3: the odd last row and column are left out; each channel holds one sample.
    uint16_t three[9] = {10, 20, 900, 30, 40, 900, 900, 900, 900};
    CMosaicImage small(3, 3, 1, 1, CGenImage::kWrap, three, -1, 0);
    sChannelStats stats[4];
    ASSERT_TRUE(CMosaicImage::GetStats(small, stats));
    const double quad[4] = {10, 20, 30, 40};
    for (int32_t c = 0; c < 4; ++c) {
        EXPECT_EQ(stats[c].count, 1u) << c;
        EXPECT_EQ(stats[c].mean, quad[c]) << c;
        EXPECT_EQ(stats[c].sd, 0) << c;
        EXPECT_EQ(stats[c].min, quad[c]) << c;
        EXPECT_EQ(stats[c].max, quad[c]) << c;
    }
    // 4 x 4: four quads.
    uint16_t four[16] = {1, 100, 3, 100,  //
                         7, 65535, 7, 65535,
                         5, 100, 7, 100,  //
                         7, 65535, 7, 65535};
    CMosaicImage square(4, 4, 1, 1, CGenImage::kWrap, four, -1, 0);
    ASSERT_TRUE(CMosaicImage::GetStats(square, stats));
    EXPECT_EQ(stats[0].count, 4u);
    EXPECT_EQ(stats[0].mean, 4);
    // Position 0 holds 1, 3, 5 and 7 around the mean 4, so the variance is (9 + 1 + 1 + 9) / 4 =
    // 5.
    EXPECT_NEAR(stats[0].sd, std::sqrt(5.0), 1e-12);
    EXPECT_EQ(stats[0].min, 1);
    EXPECT_EQ(stats[0].max, 7);
    EXPECT_EQ(stats[1].sd, 0);
    EXPECT_EQ(stats[3].mean, 65535);
    // The squares of four samples of 65535 add up to 17179344900, more than 32 bits can hold, so
    // this also tests the width of the sums.
    EXPECT_EQ(stats[3].sd, 0) << "a flat channel has no deviation, never a negative one";
    // No whole quad: refused.
    uint16_t row[4] = {1, 2, 3, 4};
    CMosaicImage line(4, 1, 1, 1, CGenImage::kWrap, row, -1, 0);
    EXPECT_FALSE(CMosaicImage::GetStats(line, stats));
}

}  // namespace
