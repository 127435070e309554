// The channel, offset and tiling operations of the generic image and its spiral offsets.
#include "core/image/GenImage.h"

#include "image/ImageTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

namespace {

// Reads one 16-bit sample through GetRow, so packed, padded and wrapped images can be compared
// alike. There is no bounds check; the loops below test the coordinates before they call it.
uint16_t At16(const CGenImage& image, int32_t x, int32_t y, int32_t c = 0)
{
    return reinterpret_cast<const uint16_t*>(image.GetRow(y))[x * image.fChannels + c];
}

TEST(GenImagePlanes, MergeAndExtractChannels)
{
    // A 6 x 4 plane, sample = 10 * row + column; its window at (2, 1) goes into channel 1.
    std::vector<uint16_t> plane(6 * 4);
    for (size_t i = 0; i < plane.size(); ++i)
        plane[i] = uint16_t(10 * (i / 6) + i % 6);
    CGenImage image(3, 2, 2, 1, CGenImage::kZeroed, nullptr);
    // After the channel and the source come the source's row length and row count, then the
    // window's x and y. Pixel (0, 0) takes row 1, column 2 = 12, and pixel (2, 1) takes row 2,
    // column 4 = 24.
    ASSERT_TRUE(image.MergeChannel(1, plane.data(), 6, 4, 2, 1));
    EXPECT_EQ(At16(image, 0, 0, 1), 12);
    EXPECT_EQ(At16(image, 2, 1, 1), 24);
    // Channel 0 keeps its zero, so the merge steps over the other channel's samples.
    EXPECT_EQ(At16(image, 2, 1, 0), 0);

    // The result is a separate one-channel image; its pixel (1, 1) comes from row 2, column 3 of
    // the plane, which is 23.
    std::unique_ptr<CGenImage> one = image.ExtractChannel(1);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->fChannels, 1);
    EXPECT_EQ(At16(*one, 1, 1), 23);
    EXPECT_EQ(image.ExtractChannel(2), nullptr);

    // Windows that reach past the plane's rows or columns, and the other refusals.
    struct sCase {
        // Each entry breaks one rule for the 3 x 2 image and keeps the others: 4 + 3 = 7 exceeds a
        // row of 6, and 3 + 2 = 5 exceeds 4 rows.
        int32_t channel, stride, rows, x, y;
        const uint16_t* source;
    } refused[] = {
        {1, 6, 4, 4, 0, plane.data()},  // x + width > stride
        {1, 6, 4, 0, 3, plane.data()},  // y + height > rows
        {2, 6, 4, 0, 0, plane.data()},  // no such channel
        {0, 6, 1, 0, 0, plane.data()},  // fewer rows than the image
        {0, 6, 4, 0, 0, nullptr},
    };
    for (const sCase& c : refused)
        EXPECT_FALSE(image.MergeChannel(c.channel, c.source, c.stride, c.rows, c.x, c.y)) << c.x << "," << c.y;
    EXPECT_TRUE(lgtest::LogContains("CGenImage::MergeChannel(0, NULL, 6 4 0 0)"));

    std::vector<uint16_t> column(12, 0);
    // Writes 9 into column 1 of a buffer 4 wide and 3 high, hence samples 1, 5 and 9. The 5 has no
    // influence on the samples and turns up in the log line for a null buffer.
    CGenImage::MarkColumn(9, 1, 5, column.data(), 4, 3);
    EXPECT_EQ(column, (std::vector<uint16_t>{0, 9, 0, 0, 0, 9, 0, 0, 0, 9, 0, 0}));
    CGenImage::MarkColumn(9, 1, 5, nullptr, 4, 3);
    EXPECT_TRUE(lgtest::LogContains("CGenImage::MarkColumn(5, NULL, 4 3)"));
}

TEST(GenImagePlanes, InterleavesDoublePlanes)
{
    double a[4] = {1, 2, 3, 4}, b[4] = {-1, -2, -3, -4};
    CGenImage pa(2, 2, 1, 6, CGenImage::kWrap, a), pb(2, 2, 1, 6, CGenImage::kWrap, b);
    const CGenImage* planes[] = {&pa, &pb};
    // The planes must share one element type. Sample i of plane p goes to position i * 2 + p, so
    // the two planes alternate.
    CGenImage both(planes, 2);
    ASSERT_NE(both.fBuffer.pV, nullptr);
    EXPECT_EQ(both.fChannels, 2);
    const double expect[8] = {1, -1, 2, -2, 3, -3, 4, -4};
    EXPECT_EQ(std::memcmp(both.fBuffer.pV, expect, sizeof expect), 0);

    uint16_t s[4] = {5, 6, 7, 8};
    CGenImage p16(2, 2, 1, 1, CGenImage::kWrap, s);
    const CGenImage* shorts[] = {&p16, &p16};
    // For 16-bit planes the constructor still allocates a buffer of the joined shape, but it holds
    // zeros instead of the planes' samples and the type is logged. A caller cannot tell this from
    // the pointer alone.
    CGenImage zeroed(shorts, 2);
    ASSERT_NE(zeroed.fBuffer.pV, nullptr);
    for (int32_t i = 0; i < 8; ++i)
        EXPECT_EQ(zeroed.fBuffer.pUS[i], 0);
    EXPECT_TRUE(lgtest::LogContains("CGenImage::CGenImage() fType=1"));

    // Planes of different element types give no buffer at all.
    const CGenImage* mixed[] = {&pa, &p16};
    EXPECT_EQ(CGenImage(mixed, 2).fBuffer.pV, nullptr);
}

TEST(GenImagePlanes, OffsetsSaturateAndConversions)
{
    int16_t s[4] = {32700, -32700, 0, -5};
    CGenImage signedImage(2, 2, 1, 2, CGenImage::kWrap, s);
    // 32700 + 100 = 32800 is clipped to 32767 where plain 16-bit arithmetic would wrap to a
    // negative value; -32700 becomes -32600. The image wraps s, so the results are read there.
    ASSERT_TRUE(signedImage.AddOffsetSigned(100));
    EXPECT_EQ(s[0], 32767);
    EXPECT_EQ(s[1], -32600);
    // This works on the results of the first call: -32600 - 32767 = -65367 is clipped to -32768,
    // while the last sample, by now 95, gives -32672 and needs no clipping.
    ASSERT_TRUE(signedImage.AddOffsetSigned(-32767));
    EXPECT_EQ(s[1], -32768);
    EXPECT_EQ(s[3], 95 - 32767);

    uint16_t u[3] = {65500, 10, 65435};
    CGenImage unsignedImage(3, 1, 1, 1, CGenImage::kWrap, u);
    // 65500 + 100 is clipped, whereas 65435 + 100 lands on 65535 exactly, which tests the limit
    // from its inner side.
    ASSERT_TRUE(unsignedImage.AddOffsetUnsigned(100));
    EXPECT_EQ(u[0], 65535);
    EXPECT_EQ(u[1], 110);
    EXPECT_EQ(u[2], 65535);

    int16_t t[3] = {-32768, 0, 32767};
    CGenImage toConvert(3, 1, 1, 2, CGenImage::kWrap, t);
    // The conversion shifts the range by 32768 instead of clipping the negatives, so -32768, 0 and
    // 32767 become 0, 32768 and 65535 and their order is kept.
    std::unique_ptr<CGenImage> converted = toConvert.ToUnsigned16();
    ASSERT_NE(converted->fBuffer.pV, nullptr);
    EXPECT_EQ(converted->fType, 1);
    EXPECT_EQ(At16(*converted, 0, 0), 0);
    EXPECT_EQ(At16(*converted, 1, 0), 32768);
    EXPECT_EQ(At16(*converted, 2, 0), 65535);

    // Swapping touches the pixels only, never the row padding.
    uint16_t padded[6] = {0x1234, 0xABCD, 0x7777, 0x00FF, 0xFF00, 0x7777};
    // A row is 6 bytes, two pixels and one sample of padding, so padded[2] and padded[5] lie
    // outside the image.
    CGenImage swapped(2, 2, 1, 1, CGenImage::kWrap, padded, 6);
    ASSERT_TRUE(swapped.SwapBytes());
    EXPECT_EQ(padded[0], 0x3412);
    EXPECT_EQ(padded[1], 0xCDAB);
    EXPECT_EQ(padded[2], 0x7777);
    EXPECT_EQ(padded[4], 0x00FF);
    CGenImage empty(0, 1, 1, 1, CGenImage::kZeroed, nullptr);
    EXPECT_FALSE(empty.SwapBytes());
}

TEST(GenImagePlanes, SetBytesStaysInsideTheBuffer)
{
    CGenImage image(2, 2, 1, 1, CGenImage::kZeroed, nullptr);
    const uint8_t bytes[4] = {1, 2, 3, 4};
    struct sCase {
        // The buffer has 8 bytes. 4 + 4 ends exactly at its end, and an empty range may start at 8
        // but not at 9. The last case would wrap round to 1 in 64 bits, so comparing offset +
        // count with the size is not enough.
        uint64_t offset, count;
        bool ok;
    } cases[] = {{0, 4, true}, {4, 4, true}, {5, 4, false}, {8, 0, true}, {9, 0, false}, {~uint64_t(0), 2, false}};
    for (const sCase& c : cases)
        EXPECT_EQ(image.SetBytes(c.offset, c.count, bytes), c.ok) << c.offset << "+" << c.count;
    // The accepted write at offset 4 put the value 2 at byte 5. Had the refused write at offset 5
    // copied anything, a 1 would stand here.
    EXPECT_EQ(image.fBuffer.pC[5], 2);
    EXPECT_TRUE(lgtest::LogContains("CGenImage::SetBytes(5, 4) outside the 8 bytes of the buffer"));
}

TEST(GenImagePlanes, TileAndUntile)
{
    std::vector<uint16_t> samples = lgtest::RandomSamples(100 * 50 * 2, 3, 1, 65535);
    CGenImage image(100, 50, 2, 1, CGenImage::kWrap, samples.data());
    int32_t count = -1;
    std::unique_ptr<CGenImage> tiled = image.Tile(32, 32, count);
    ASSERT_NE(tiled, nullptr);
    // The counts are rounded up: 100 columns need 4 tiles of 32 and 50 rows need 2, so the tiled
    // image is 128 x 64.
    EXPECT_EQ(count, 8);
    EXPECT_EQ(tiled->fWidth, 128);
    EXPECT_EQ(tiled->fHeight, 64);
    // Tile 5 is the second row's second tile: its first sample is pixel (32, 32).
    const uint16_t* tile5 = tiled->fBuffer.pUS + 5 * 32 * 32 * 2;
    EXPECT_EQ(tile5[0], At16(image, 32, 32));
    EXPECT_EQ(tile5[1], At16(image, 32, 32, 1));
    // The last tile holds columns 96..99 of rows 32..49; the rest of it is zero.
    const uint16_t* tile7 = tiled->fBuffer.pUS + 7 * 32 * 32 * 2;
    // Tile 7 starts at pixel (96, 32), so its column 3 is the image's last column, 99, and column
    // 4 is already outside. Row 18 would be image row 50, the first one past the end.
    EXPECT_EQ(tile7[2 * 3], At16(image, 99, 32));
    EXPECT_EQ(tile7[2 * 4], 0);
    EXPECT_EQ(tile7[18 * 32 * 2], 0);
    // Every sample of every tile: the image's where it covers the tile, zero elsewhere.
    int32_t wrong = 0;
    for (int32_t t = 0; t < count; ++t)
        for (int32_t r = 0; r < 32; ++r)
            for (int32_t x = 0; x < 32; ++x)
                for (int32_t ch = 0; ch < 2; ++ch) {
                    const int32_t ix = t % 4 * 32 + x, iy = t / 4 * 32 + r;
                    // The bounds are tested first and the conditional reads the image only when
                    // they hold, so At16 is not called for positions outside.
                    const uint16_t want = ix < 100 && iy < 50 ? At16(image, ix, iy, ch) : 0;
                    // Mismatches are counted and checked once after the loops, which keeps a
                    // broken tiling from printing thousands of failures.
                    wrong += tiled->fBuffer.pUS[((size_t(t) * 32 + size_t(r)) * 32 + size_t(x)) * 2 + size_t(ch)] != want;
                }
    EXPECT_EQ(wrong, 0);

    // Into a kept image full of other bytes: the same tiles, padding zeroed. From a window
    // whose rows are longer than its pixels: the same tiles again.
    CGenImage kept(128, 64, 2, 1, CGenImage::kUninitialised, nullptr);
    // Unlike a new image, a reused one holds old data, so the tiler has to write the zeros of the
    // overhanging parts itself; any byte of 0xA5 left over would fail the comparison.
    std::memset(kept.fBuffer.pV, 0xA5, size_t(kept.GetBufferSize()));
    int32_t keptCount = -1;
    ASSERT_TRUE(image.TileInto(32, 32, kept, keptCount));
    EXPECT_EQ(keptCount, 8);
    EXPECT_EQ(std::memcmp(kept.fBuffer.pV, tiled->fBuffer.pV, size_t(kept.GetBufferSize())), 0);
    std::vector<uint16_t> wide(103 * 50 * 2, 7);
    for (int32_t y = 0; y < 50; ++y)
        std::copy_n(samples.begin() + y * 200, 200, wide.begin() + y * 206);
    // The rows are 206 samples apart with 200 in use. The sevens between them must not get into
    // the tiles.
    CGenImage window(100, 50, 2, 1, CGenImage::kWrap, wide.data(), 206 * 2);
    std::memset(kept.fBuffer.pV, 0xA5, size_t(kept.GetBufferSize()));
    ASSERT_TRUE(window.TileInto(32, 32, kept, keptCount));
    EXPECT_EQ(std::memcmp(kept.fBuffer.pV, tiled->fBuffer.pV, size_t(kept.GetBufferSize())), 0);
    // Targets of another shape are refused and left alone.
    CGenImage narrow(96, 64, 2, 1, CGenImage::kZeroed, nullptr);
    CGenImage oneChannel(128, 64, 1, 1, CGenImage::kZeroed, nullptr);
    std::vector<uint16_t> padding(size_t(128 * 2 + 4) * 64, 0);
    // Right size, channels and type, but rows of 520 bytes instead of 512. Tiles follow each other
    // without gaps, so a target with padded rows cannot hold them.
    CGenImage padded(128, 64, 2, 1, CGenImage::kWrap, padding.data(), 128 * 4 + 8);
    for (CGenImage* target : {&narrow, &oneChannel, &padded}) {
        EXPECT_FALSE(image.TileInto(32, 32, *target, keptCount));
        // A refusal also resets the count to 0, so the 8 of the earlier success cannot be mistaken
        // for a result.
        EXPECT_EQ(keptCount, 0);
        EXPECT_EQ(target->fBuffer.pUS[0], 0);
    }
    EXPECT_FALSE(image.TileInto(24, 32, kept, keptCount));

    // The image size must be passed in because the tiles no longer carry it: 128 x 64 tiled
    // samples could come from several sizes. The overhang is cut off.
    std::unique_ptr<CGenImage> back = tiled->Untile(32, 32, 100, 50);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::memcmp(back->fBuffer.pV, samples.data(), samples.size() * 2), 0);
    std::vector<uint16_t> into(samples.size());
    // The returned image is destroyed at the end of this statement while the samples stay in the
    // caller's vector, so an image built on a given buffer does not own it.
    ASSERT_NE(tiled->Untile(32, 32, 100, 50, into.data()), nullptr);
    EXPECT_EQ(into, samples);
    // 129 columns would need a fifth tile in each row, but the tiled image is 4 tiles wide.
    EXPECT_EQ(tiled->Untile(32, 32, 129, 50), nullptr);
    EXPECT_EQ(tiled->Untile(0, 32, 100, 50), nullptr);

    EXPECT_EQ(image.Tile(24, 32, count), nullptr);
    EXPECT_TRUE(lgtest::LogContains("CGenImage::Tile(): tileWidth (24) must be a multiple of 16!"));
    EXPECT_EQ(image.Tile(32, 40, count), nullptr);
    EXPECT_TRUE(lgtest::LogContains("CGenImage::Tile(): tileLength (40) must be a multiple of 16!"));
    // Zero is a multiple of 16, so it needs a refusal of its own before anything is divided by it.
    EXPECT_EQ(image.Tile(0, 32, count), nullptr);
    EXPECT_EQ(count, 0);
}

// Odd sizes on both sides of the size from which the copies go past the cache (4 MiB of
// output), tiles that fit the image exactly and ones that overhang it, rows with padding.
TEST(GenImagePlanes, TileAndUntileRoundTripOddSizes)
{
    struct sCase {
        int32_t width, height, channels, tileWidth, tileLength, rowPadding;
    };
    // The 4 MiB are 4194304 bytes. 1024 x 2048 hits that size exactly in both directions and 256 x
    // 256 is far below; 2049 x 1031 untiles to 4225038 bytes, just above, and its single column
    // past 2048 adds a whole column of tiles.
    const sCase cases[] = {
        {1, 1, 1, 16, 16, 0},        {17, 33, 3, 16, 32, 6},      {256, 256, 1, 256, 256, 0},
        {2049, 1031, 1, 256, 256, 0}, {2049, 1031, 1, 256, 256, 10}, {701, 1001, 3, 48, 32, 0},
        {1024, 2048, 1, 256, 256, 0}, {1500, 1400, 2, 512, 16, 2},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " x " << c.channels << " in " << c.tileWidth
                                        << " x " << c.tileLength << ", padding " << c.rowPadding);
        // rowPadding counts samples, but the constructor takes the row length in bytes, hence the
        // factor 2 further down.
        const int32_t rowSamples = c.width * c.channels + c.rowPadding;
        std::vector<uint16_t> samples =
            lgtest::RandomSamples(size_t(rowSamples) * size_t(c.height), uint32_t(c.width + c.height), 1, 65535);
        CGenImage image(c.width, c.height, c.channels, 1, CGenImage::kWrap, samples.data(), rowSamples * 2);
        int32_t count = 0;
        std::unique_ptr<CGenImage> tiled = image.Tile(c.tileWidth, c.tileLength, count);
        ASSERT_NE(tiled, nullptr);
        // Division rounded up: 17 columns in tiles of 16 give (17 + 15) / 16 = 2, and 256 in tiles
        // of 256 give 1.
        const int32_t across = (c.width + c.tileWidth - 1) / c.tileWidth;
        const int32_t down = (c.height + c.tileLength - 1) / c.tileLength;
        ASSERT_EQ(count, across * down);
        // Every sample of every tile against the image, zero beyond it.
        int64_t wrong = 0;
        // The pointer walks through the buffer once, so the nesting of the loops must match the
        // storage order: tile row, tile, line, pixel, channel.
        const uint16_t* t = tiled->fBuffer.pUS;
        for (int32_t ty = 0; ty < down; ++ty)
            for (int32_t tx = 0; tx < across; ++tx)
                for (int32_t r = 0; r < c.tileLength; ++r)
                    for (int32_t x = 0; x < c.tileWidth; ++x)
                        for (int32_t ch = 0; ch < c.channels; ++ch, ++t) {
                            const int32_t ix = tx * c.tileWidth + x, iy = ty * c.tileLength + r;
                            const uint16_t want = ix < c.width && iy < c.height ? At16(image, ix, iy, ch) : 0;
                            wrong += *t != want;
                        }
        EXPECT_EQ(wrong, 0);
        // Into a kept image of other bytes: the same tiles.
        CGenImage kept(tiled->fWidth, tiled->fHeight, c.channels, 1, CGenImage::kUninitialised, nullptr);
        std::memset(kept.fBuffer.pV, 0xA5, size_t(kept.GetBufferSize()));
        ASSERT_TRUE(image.TileInto(c.tileWidth, c.tileLength, kept, count));
        EXPECT_EQ(std::memcmp(kept.fBuffer.pV, tiled->fBuffer.pV, size_t(kept.GetBufferSize())), 0);
        // And into a wrapped buffer off the 16-byte grid, whose tiles' rows start inside lines.
        std::vector<uint16_t> offGrid(size_t(kept.GetBufferSize()) / 2 + 1, 0xA5A5);
        // One sample past the start of the vector, with one extra sample allocated to make room.
        // Writes that assume a 16-byte aligned target would go wrong here.
        CGenImage wrapped(tiled->fWidth, tiled->fHeight, c.channels, 1, CGenImage::kWrap, offGrid.data() + 1);
        ASSERT_TRUE(image.TileInto(c.tileWidth, c.tileLength, wrapped, count));
        EXPECT_EQ(std::memcmp(wrapped.fBuffer.pV, tiled->fBuffer.pV, size_t(kept.GetBufferSize())), 0);
        // Back into a new image and into a buffer whose neighbours must stay untouched.
        std::unique_ptr<CGenImage> back = tiled->Untile(c.tileWidth, c.tileLength, c.width, c.height);
        ASSERT_NE(back, nullptr);
        wrong = 0;
        // Compared row by row because the source may have padding, which the untiled image does
        // not reproduce.
        for (int32_t y = 0; y < c.height; ++y)
            wrong += std::memcmp(back->GetRow(y), image.GetRow(y), size_t(c.width) * c.channels * 2) != 0;
        EXPECT_EQ(wrong, 0);
        const size_t packed = size_t(c.width) * c.channels * size_t(c.height);
        // The buffer starts off the 16-byte grid, so the rows' ends fall inside lines.
        std::vector<uint16_t> into(packed + 18, 0x5A5A);
        ASSERT_NE(tiled->Untile(c.tileWidth, c.tileLength, c.width, c.height, into.data() + 9), nullptr);
        EXPECT_EQ(std::memcmp(into.data() + 9, back->fBuffer.pV, packed * 2), 0);
        EXPECT_TRUE(std::all_of(into.begin(), into.begin() + 9, [](uint16_t v) { return v == 0x5A5A; }));
        EXPECT_TRUE(std::all_of(into.end() - 9, into.end(), [](uint16_t v) { return v == 0x5A5A; }));
    }
}

TEST(GenImagePlanes, SpiralOffsetsAndRingStarts)
{
    int32_t count = -1;
    std::unique_ptr<CGenImage::sSpiralOffset[]> one = CGenImage::GetSpiralOffsets(1, count);
    ASSERT_EQ(count, 8);
    // The order starts at (-1, -1), runs along the row y = -1 with growing x and then goes round
    // the centre, ending at (-1, 0), right beside its start.
    const int32_t expect[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}};
    for (int32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(one[size_t(i)].x, expect[i][0]) << i;
        EXPECT_EQ(one[size_t(i)].y, expect[i][1]) << i;
    }
    // Rings 1..3: every offset of the 7 x 7 square but the centre, once each, ring by ring.
    std::unique_ptr<CGenImage::sSpiralOffset[]> three = CGenImage::GetSpiralOffsets(3, count);
    ASSERT_EQ(count, 48);
    std::set<std::pair<int32_t, int32_t>> seen;
    for (int32_t i = 0; i < count; ++i) {
        // The larger of |x| and |y| is the number of the square ring an offset lies on.
        const int32_t ring = std::max(std::abs(three[size_t(i)].x), std::abs(three[size_t(i)].y));
        // Ring r has 8r offsets, so the rings end at 8, 8 + 16 = 24 and 24 + 24 = 48.
        EXPECT_EQ(ring, i < 8 ? 1 : i < 24 ? 2 : 3) << i;
        seen.insert({three[size_t(i)].x, three[size_t(i)].y});
    }
    // The set drops duplicates, so 48 distinct entries that also pass the ring check must cover
    // the whole 7 x 7 square apart from its centre.
    EXPECT_EQ(seen.size(), 48u);
    // Index 8 is the first offset of ring 2. The call stores the count through its reference,
    // which is why the check of 24 is a statement of its own.
    EXPECT_EQ(CGenImage::GetSpiralOffsets(2, count)[8].x, -2);
    EXPECT_EQ(count, 24);
    EXPECT_EQ(CGenImage::GetSpiralOffsets(0, count), nullptr);
    EXPECT_EQ(count, 0);

    // Pairs of a number of offsets and the index where the last ring completed by that many
    // begins. 24 offsets complete rings 1 and 2, and ring 2 starts at 8; 439 is one short of ring
    // 10, so ring 9 and its start 17 * 17 - 1 = 288 apply. From 440 on the answer stays at ring
    // 10's start, 19 * 19 - 1 = 360.
    const int32_t rings[][2] = {{0, 0}, {23, 0}, {24, 8}, {47, 8}, {48, 24}, {439, 288}, {440, 360}, {100000, 360}};
    for (const auto& r : rings)
        EXPECT_EQ(CGenImage::GetSpiralRingStart(r[0]), r[1]) << r[0];
}

}  // namespace

namespace {

TEST(GenImagePlanes, GivenBuffersMustHoldTheResult)
{
    uint16_t s[2 * 2 * 3] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    CGenImage source(2, 2, 3, 1, CGenImage::kWrap, s);
    // The window: 2 x 1 pixels of 3 channels need 12 bytes.
    std::vector<uint16_t> window(6, 0);
    // The last argument is the size of the given buffer in bytes, not samples. At 10 it is too
    // small, and the constructor logs that and leaves the image without a buffer instead of
    // allocating one of its own.
    EXPECT_EQ(CGenImage(0, 2, 1, 1, source, window.data(), 0, 10).fBuffer.pV, nullptr);
    EXPECT_TRUE(lgtest::LogContains("a buffer of 10 bytes cannot hold 12"));
    CGenImage fits(0, 2, 1, 1, source, window.data(), 0, 12);
    EXPECT_EQ(fits.fBuffer.pV, window.data());
    // The window is row 1, whose two pixels are (7, 8, 9) and (10, 11, 12).
    EXPECT_EQ(window, (std::vector<uint16_t>{7, 8, 9, 10, 11, 12}));

    // Removing a channel: 2 x 2 pixels of 2 channels need 16 bytes.
    std::vector<uint16_t> fewer(8, 0);
    // One byte short is already refused. The exact size is accepted on the next line, so the limit
    // is tested from both sides.
    EXPECT_EQ(source.RemoveChannel(1, fewer.data(), 15), nullptr);
    std::unique_ptr<CGenImage> removed = source.RemoveChannel(1, fewer.data(), 16);
    ASSERT_NE(removed, nullptr);
    // Channel 1 is the middle one, so 2, 5, 8 and 11 disappear and the remaining samples close up.
    EXPECT_EQ(fewer, (std::vector<uint16_t>{1, 3, 4, 6, 7, 9, 10, 12}));
}

}  // namespace
