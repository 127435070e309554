// The 1-bit map: its bit layout, the bounding box, the stream form read back, and stored
// forms whose sizes the bytes do not hold.

#include "core/foundation/StreamDirectMemory.h"
#include "core/image/BitMap32Buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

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
    CBitMap32Buffer map(33, 4);
    EXPECT_EQ(map.GetWordsPerRow(), 2);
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

    CBitMap32Buffer none(0, 10);
    EXPECT_EQ(none.GetBits(&count), nullptr);
    EXPECT_EQ(count, 0u);
}

TEST(BitMap32Buffer, StreamFormReadsBack)
{
    for (bool swap : {true, false}) {
        CBitMap32Buffer map(70, 5);
        map.SetBit(69, 4);
        map.SetBit(0, 0);
        std::vector<uint8_t> bytes = Streamed(map, swap);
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
    CBitMap32Buffer map(64, 8);
    map.SetBit(5, 5);
    const std::vector<uint8_t> good = Streamed(map, true);
    {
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
            for (int i = 0; i < 4; ++i)
                bytes[size_t(c.at + i)] = uint8_t(c.value >> (24 - 8 * i));
        }
        CStreamDirectMemory in(bytes.data(), bytes.size());
        in.SetSwap(true);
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
    std::vector<uint32_t> memory(2 * 3, 0xFFFFFFFF);
    CBitMap32Buffer view(memory.data(), 2, CXRect(64, 2, 128, 5));
    CStreamDirectMemory in(bytes.data(), bytes.size());
    in.SetSwap(true);
    ASSERT_TRUE(view.Read(in));
    view.DetachView();
    EXPECT_EQ(memory, (std::vector<uint32_t>{0x20000000, 0, 0x10000000, 0, 0x08000000, 0}));
    EXPECT_EQ(in.GetPosition(), bytes.size()) << "the stream is left after the map";
}

}  // namespace
