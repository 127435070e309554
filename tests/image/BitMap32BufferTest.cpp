// The 1-bit map: its bit layout, the bounding box, the stream form read back, and stored
// forms whose sizes the bytes do not hold.

#include "core/foundation/StreamDirectMemory.h"
#include "core/image/BitMap32Buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// GetStreamedSize() sizes the vector before the write, so the result is as long as the stored form
// and a test can cut or patch it by offset.
std::vector<uint8_t> Streamed(CBitMap32Buffer& map, bool swap)
{
    std::vector<uint8_t> bytes(map.GetStreamedSize(false));
    CStreamDirectMemory stream(bytes.data(), bytes.size());
    stream.SetSwap(swap);
    map.Write(stream);
    return bytes;
}

TEST(BitMap32Buffer, LayoutAndBounds)
{
    // 33 pixels need two 32-bit words, so 4 rows give 8 words. Pixel x sits in word x / 32 of its
    // row, counted from the highest bit: (3, 2) is word 2 * 2 + 0 = 4, bit 0x80000000 >> 3 =
    // 0x10000000.
    CBitMap32Buffer map(33, 4);
    EXPECT_EQ(map.GetWordsPerRow(), 2);
    // With no bit set the box is inverted: the minimum is the largest int32_t and the maximum is
    // -1.
    EXPECT_EQ(map.GetMinX(), 2147483647);
    EXPECT_EQ(map.GetMaxY(), -1);
    map.SetBit(32, 1);
    map.SetBit(3, 2);
    map.SetBit(33, 0);  // outside: ignored
    uint32_t count = 0;
    const uint32_t* bits = map.GetBits(&count);
    ASSERT_EQ(count, 8u);
    EXPECT_EQ(bits[3], 0x80000000u) << "pixel 32 is the first bit of the row's second word";
    EXPECT_EQ(bits[4], 0x10000000u);
    EXPECT_TRUE(map.TestBit(32, 1));
    EXPECT_FALSE(map.TestBit(33, 0));
    EXPECT_EQ((std::vector<int32_t>{map.GetMinX(), map.GetMaxX(), map.GetMinY(), map.GetMaxY()}),
              (std::vector<int32_t>{3, 32, 1, 2}));

    // A map without width has no words, so the pointer is null and the count left from above, 8,
    // is overwritten with 0.
    CBitMap32Buffer none(0, 10);
    EXPECT_EQ(none.GetBits(&count), nullptr);
    EXPECT_EQ(count, 0u);
}

TEST(BitMap32Buffer, StreamFormReadsBack)
{
    // The reader has to use the same swap setting as the writer; the stored form is checked in
    // both byte orders.
    for (bool swap : {true, false}) {
        CBitMap32Buffer map(70, 5);
        map.SetBit(69, 4);
        // Opposite corners: (69, 4) lies in the last word of the last row, so words lost at either
        // end would show.
        map.SetBit(0, 0);
        std::vector<uint8_t> bytes = Streamed(map, swap);
        // 17 bytes come before the words. 70 pixels take 3 words, so 5 rows add 60 bytes.
        ASSERT_EQ(bytes.size(), 17u + 3 * 5 * 4);
        EXPECT_EQ(bytes[0], 1);
        CStreamDirectMemory in(bytes.data(), bytes.size());
        in.SetSwap(swap);
        CBitMap32Buffer back;
        ASSERT_TRUE(back.Read(in));
        uint32_t a = 0, b = 0;
        const uint32_t* wa = map.GetBits(&a);
        const uint32_t* wb = back.GetBits(&b);
        ASSERT_EQ(a, b);
        EXPECT_EQ(std::vector<uint32_t>(wa, wa + a), std::vector<uint32_t>(wb, wb + b));
        EXPECT_EQ(back.GetWidth(), 70);
        EXPECT_EQ(back.GetMaxX(), 69);
        EXPECT_EQ(back.GetMinY(), 0);
    }
}

TEST(BitMap32Buffer, StoredSizesMustFitTheBytes)
{
    // 2 words by 8 rows make 64 bytes, 81 with the 17 in front. The width is stored at offset 9
    // and the height at 13, four bytes each.
    CBitMap32Buffer map(64, 8);
    map.SetBit(5, 5);
    const std::vector<uint8_t> good = Streamed(map, true);
    {
        // The control: without it, the refusals below could come from a record that never was
        // readable.
        std::vector<uint8_t> bytes = good;
        CStreamDirectMemory in(bytes.data(), bytes.size());
        in.SetSwap(true);
        CBitMap32Buffer whole;
        ASSERT_TRUE(whole.Read(in)) << "the uncut form reads";
    }
    struct sCase {
        const char* name;
        size_t keep;          // bytes of the stored form kept
        int at;               // offset of a size patched (-1: none)
        uint32_t value;
    } cases[] = {
        {"cut in the words", good.size() - 1, -1, 0},
        {"height beyond the bytes", good.size(), 13, 0x00010000},
        {"negative width", good.size(), 9, 0xFFFFFFF0},
        {"huge width", good.size(), 9, 0x7FFFFFFF},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes(good.begin(), good.begin() + ptrdiff_t(c.keep));
        if (c.at >= 0) {
            // Highest byte first, to match SetSwap(true): 0x00010000 is stored as 00 01 00 00, a
            // height of 65536.
            for (int i = 0; i < 4; ++i)
                bytes[size_t(c.at + i)] = uint8_t(c.value >> (24 - 8 * i));
        }
        CStreamDirectMemory in(bytes.data(), bytes.size());
        in.SetSwap(true);
        // Its size differs from the stored 64 x 8, so a read that changed the map before failing
        // would show.
        CBitMap32Buffer back(16, 2);
        EXPECT_FALSE(back.Read(in));
        EXPECT_EQ(back.GetWidth(), 16) << "a refused read leaves the map as it was";
    }
}

TEST(BitMap32Buffer, CropViewReadsIntoCallerMemory)
{
    CBitMap32Buffer map(128, 6);
    for (int y = 0; y < 6; ++y)
        map.SetBit(64 + y, y);
    std::vector<uint8_t> bytes = Streamed(map, true);
    // Filled with ones, so the zeros expected below prove that the read also writes the words
    // without set bits.
    std::vector<uint32_t> memory(2 * 3, 0xFFFFFFFF);
    // Two words a row for columns 64 to 127 and rows 2 to 4; right and bottom are exclusive. Bit
    // (66, 2) becomes column 2 of the first row, 0x80000000 >> 2 = 0x20000000.
    CBitMap32Buffer view(memory.data(), 2, CXRect(64, 2, 128, 5));
    CStreamDirectMemory in(bytes.data(), bytes.size());
    in.SetSwap(true);
    ASSERT_TRUE(view.Read(in));
    view.DetachView();
    EXPECT_EQ(memory, (std::vector<uint32_t>{0x20000000, 0, 0x10000000, 0, 0x08000000, 0}));
    // Row 5 lies below the crop but must still be consumed, or data stored after the map would be
    // read from the wrong place.
    EXPECT_EQ(in.GetPosition(), bytes.size()) << "the stream is left after the map";
}

TEST(BitMap32Buffer, RotationMapsSetBits)
{
    // On this 100 x 100 map, 90 takes (x, y) to (99 - y, x), 180 to (99 - x, 99 - y) and 270 to
    // (y, 99 - x).
    struct sCase {
        int16_t rotation;
        int32_t x, y;      // given
        int32_t sx, sy;    // set
    } cases[] = {{0, 10, 20, 10, 20}, {90, 10, 20, 79, 10}, {180, 10, 20, 89, 79}, {270, 10, 20, 20, 89}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.rotation);
        CBitMap32Buffer map(100, 100);
        map.SetRotation(c.rotation);
        map.SetBit(c.x, c.y);
        EXPECT_TRUE(map.TestBit(c.sx, c.sy));
        EXPECT_EQ(map.GetMinX(), c.sx);
        EXPECT_EQ(map.GetMinY(), c.sy);
        map.SetSize(100, 100, true);
        EXPECT_EQ(map.GetRotation(), 0) << "a new size starts unrotated";
    }
    // The map is not square, which shows that the 90 degree turn subtracts from the width: 99 -
    // 120 = -21.
    CBitMap32Buffer wide(100, 50);
    wide.SetRotation(90);
    wide.SetBit(10, 120);  // maps to column -21: ignored
    EXPECT_EQ(wide.GetMaxX(), -1);
}

TEST(BitMap32Buffer, AnyBitInRectIsInclusive)
{
    CBitMap32Buffer map(200, 40);
    const int32_t x = 95, y = 17;  // the last bit of word 2
    map.SetBit(x, y);
    // The arguments run top, left, bottom, right, and the rectangle includes all four edges.
    EXPECT_TRUE(map.AnyBitInRect(y - 1, x - 1, y + 1, x + 1));
    EXPECT_TRUE(map.AnyBitInRect(y, x, y, x));
    EXPECT_FALSE(map.AnyBitInRect(y + 1, x + 1, y + 3, x + 3));
    // Columns 0 to 94 end inside word 2, where column 95 is the lowest bit, so testing that word
    // unmasked would wrongly find it.
    EXPECT_FALSE(map.AnyBitInRect(y, 0, y, x - 1)) << "the word masked up to the right end";
    EXPECT_FALSE(map.AnyBitInRect(y, x + 1, y, 199)) << "the word masked from the left end";
    EXPECT_TRUE(map.AnyBitInRect(0, 0, 39, 199));
    EXPECT_TRUE(map.AnyBitInRect(y, 10, y, 150)) << "whole words between the ends";
    // Row 16 is inside the map but outside the box, which is row 17 alone, so callers must expect
    // null for valid rows.
    EXPECT_EQ(map.GetRow(y - 1), nullptr) << "rows outside the box have no words";
    ASSERT_NE(map.GetRow(y), nullptr);

    CBitMap32Buffer empty(64, 8);
    CBitMap32Buffer none(0, 8);
    EXPECT_EQ((std::vector<int32_t>{empty.GetMinX(), empty.GetMaxX(), empty.GetMinY(), empty.GetMaxY()}),
              (std::vector<int32_t>{2147483647, -1, 2147483647, -1}));
    for (const CBitMap32Buffer* m : {&empty, &none}) {
        EXPECT_FALSE(m->AnyBitInRect(0, 0, 7, 63));
        // The rectangle may reach past the map on all sides, also when the map has no words.
        EXPECT_FALSE(m->AnyBitInRect(-5, -5, 100, 100));
    }
}

TEST(BitMap32Buffer, CraftedRecordsAreRefused)
{
    CBitMap32Buffer map(64, 8);
    map.SetBit(5, 5);
    const std::vector<uint8_t> good = Streamed(map, true);
    // Replaces one four-byte number in a copy of the good record. Offsets 1 and 5 hold the
    // capacity width and height, 9 and 13 the width and height in use.
    auto patched = [&](int at, uint32_t value) {
        std::vector<uint8_t> bytes = good;
        for (int i = 0; i < 4; ++i)
            bytes[size_t(at + i)] = uint8_t(value >> (24 - 8 * i));
        return bytes;
    };
    const uint32_t tooLarge = uint32_t(CBitMap32Buffer::MaxStoredSide()) + 1;
    ASSERT_GT(CBitMap32Buffer::MaxStoredSide(), 10000) << "twice the largest sensor";
    // The good record's capacity equals its size, 64 x 8, so a width of 65 or a height of 9 is
    // just one too many.
    struct sCase {
        const char* name;
        int at;
        uint32_t value;
    } cases[] = {
        {"width above its capacity", 9, 65},
        {"height above its capacity", 13, 9},
        {"capacity width beyond any sensor", 1, tooLarge},
        {"capacity height beyond any sensor", 5, tooLarge},
        {"negative capacity", 1, 0xFFFFFFFF},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = patched(c.at, c.value);
        CStreamDirectMemory in(bytes.data(), bytes.size());
        in.SetSwap(true);
        CBitMap32Buffer back(16, 2);
        EXPECT_FALSE(back.Read(in));
        EXPECT_EQ(back.GetWidth(), 16);
    }
    // A crop view whose crop or stride leaves the stored map reads nothing.
    struct sCrop {
        CXRect crop;
        int32_t stride;
    } crops[] = {{CXRect(0, 0, 64, 9), 2}, {CXRect(32, 0, 64, 8), 2}, {CXRect(-32, 0, 32, 8), 2}};
    // The first crop asks for a ninth row of eight. The second starts at word 1 with a stride of
    // two, though only one word is left in the row. The third starts 32 columns left of the map.
    for (const sCrop& c : crops) {
        std::vector<uint8_t> bytes = good;
        // 32 words have room even for nine rows of two, and the pattern shows whether a refused
        // read wrote to them.
        std::vector<uint32_t> memory(32, 0xABCDEF01u);
        CBitMap32Buffer view(memory.data(), c.stride, c.crop);
        CStreamDirectMemory in(bytes.data(), bytes.size());
        in.SetSwap(true);
        EXPECT_FALSE(view.Read(in));
        view.DetachView();
        EXPECT_EQ(memory, std::vector<uint32_t>(32, 0xABCDEF01u));
    }
}

}  // namespace
