// The large blocks the DCB object gives back are kept process-wide for the next request of
// their size, beyond the object's end: each size gets its own block back, the oldest go first
// when the count or the bytes run out, a whole image's block is kept alone while an object
// lives, ReleaseKeptBlocks frees them all; and a whole run on kept blocks full of stale bytes,
// or after a run on another image, gives the result of a run on fresh memory, bit for bit.

#include "processing/demosaic_dcb/DcbInterpolation.h"

#include "demosaic_dcb/DcbScene.h"
#include "demosaic_dcb/DcbTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;

// A block of `bytes` taken uncleared and filled with value, then given back.
void GiveBack(uint64_t bytes, uint8_t value)
{
    DcbBuffer<uint8_t> block = CDcbInterpolation::AllocateUncleared<uint8_t>(bytes, 1, "test");
    ASSERT_NE(block, nullptr);
    std::memset(block.get(), value, size_t(bytes));
}

// What an uncleared request of `bytes` finds: the value every byte holds, or -1 when they differ.
int Found(uint64_t bytes)
{
    const DcbBuffer<uint8_t> block = CDcbInterpolation::AllocateUncleared<uint8_t>(bytes, 1, "test");
    const uint8_t first = block[0];
    return std::all_of(block.get(), block.get() + bytes, [&](uint8_t v) { return v == first; }) ? first : -1;
}

}  // namespace

TEST(DcbKeptBlocks, EachSizeGetsItsBlockBack)
{
    CDcbInterpolation::ReleaseKeptBlocks();
    struct sCase {
        uint64_t bytes;
        uint8_t value;
        int found;  // what the uncleared request after them finds: 0 for a fresh block
    };
    // Given back with no object alive, in this order and asked for in another; a block below
    // 1 MiB is not kept.
    static constexpr sCase kCases[] = {
        {3 * kMiB, 0x31, 0x31},
        {kMiB, 0x11, 0x11},
        {2 * kMiB + 8, 0x21, 0x21},
        {kMiB - 64, 0x41, 0},
    };
    for (const sCase& c : kCases)
        GiveBack(c.bytes, c.value);
    for (const uint64_t bytes : {2 * kMiB + 8, kMiB - 64, 3 * kMiB, kMiB}) {
        const sCase& c = *std::find_if(std::begin(kCases), std::end(kCases), [&](const sCase& k) {
            return k.bytes == bytes;
        });
        EXPECT_EQ(Found(c.bytes), c.found) << c.bytes;
    }
    // A cleared request of a kept size gets the same block, zeros.
    DcbBuffer<uint8_t> first = CDcbInterpolation::AllocateUncleared<uint8_t>(kMiB, 1, "test");
    std::memset(first.get(), 0x77, size_t(kMiB));
    const uint8_t* address = first.get();
    first.reset();
    const DcbBuffer<uint8_t> cleared = CDcbInterpolation::AllocateBuffer<uint8_t>(kMiB / 4, 4, "test");
    EXPECT_EQ(cleared.get(), address);
    EXPECT_TRUE(std::all_of(cleared.get(), cleared.get() + kMiB, [](uint8_t v) { return v == 0; }));
    CDcbInterpolation::ReleaseKeptBlocks();
}

TEST(DcbKeptBlocks, OldestGoFirstAndAllGoOnRelease)
{
    struct sCase {
        const char* name;
        int blocks;
        uint64_t bytes;  // of the first; each next one 4 KiB larger
        int firstKept;   // the first block still kept after all were given back
    };
    static constexpr sCase kCases[] = {
        {"6 blocks", 6, kMiB, 0},
        {"one block too many", 7, kMiB, 1},
        {"three too many", 9, kMiB, 3},
        {"8 MiB", 3, 5 * kMiB / 2, 0},
        {"over 8 MiB", 3, 3 * kMiB, 1},
        {"one block over 8 MiB", 1, 9 * kMiB, 1},
    };
    for (const sCase& c : kCases) {
        CDcbInterpolation::ReleaseKeptBlocks();
        for (int i = 0; i < c.blocks; ++i)
            GiveBack(c.bytes + uint64_t(i) * 4096, uint8_t(i + 1));
        // Asked for from the newest, so that taking a fresh block frees nothing kept.
        for (int i = c.blocks - 1; i >= 0; --i)
            EXPECT_EQ(Found(c.bytes + uint64_t(i) * 4096), i >= c.firstKept ? i + 1 : 0) << c.name << " " << i;
        for (int i = 0; i < c.blocks; ++i)
            GiveBack(c.bytes + uint64_t(i) * 4096, uint8_t(i + 1));
        CDcbInterpolation::ReleaseKeptBlocks();
        for (int i = c.blocks - 1; i >= 0; --i)
            EXPECT_EQ(Found(c.bytes + uint64_t(i) * 4096), 0) << c.name << " released " << i;
        CDcbInterpolation::ReleaseKeptBlocks();
    }
}

// A block above 8 MiB (a whole image's map or a large tile's) is the one spare: handed out again
// for its size while an object lives, freed by a request of another such size and by the last object's end.
TEST(DcbKeptBlocks, AWholeImageBlockIsKeptWhileAnObjectLives)
{
    CDcbInterpolation::ReleaseKeptBlocks();
    {
        const auto dcb = dcbtest::MakeDcb(24, 24);
        GiveBack(40 * kMiB, 0x61);
        EXPECT_EQ(Found(40 * kMiB), 0x61);
        GiveBack(40 * kMiB, 0x62);
        EXPECT_EQ(Found(48 * kMiB), 0) << "another size";
        EXPECT_EQ(Found(40 * kMiB), 0) << "freed by the request of another size";
        GiveBack(48 * kMiB, 0x63);
        EXPECT_EQ(Found(48 * kMiB), 0x63);
    }
    EXPECT_EQ(Found(48 * kMiB), 0) << "freed by the last object's end";
    CDcbInterpolation::ReleaseKeptBlocks();
}

// A run that finds the blocks of an earlier one (whose sizes it asks for again) filled with
// stale bytes, or holding what a run on another image left, writes the output of a run on
// fresh memory: whatever a pass takes uncleared it writes before reading. Crops large enough
// for every work image and map to be kept, with and without the noise-reducing pre-pass.
TEST(DcbKeptBlocks, StaleBlocksGiveTheFreshRun)
{
    struct sCase {
        int32_t width, height, fbdd;
        int fill;  // the stale byte, or -1: a run on another image before
    };
    static constexpr sCase kCases[] = {
        {400, 380, 0, 0xA5}, {400, 380, 0, -1}, {397, 383, 0, 0xFF}, {396, 384, 2, 0x5A}, {401, 379, 1, -1},
    };
    for (const sCase& c : kCases) {
        const dcbscene::CScene scene(c.width, c.height);
        CDcbInterpolation::ReleaseKeptBlocks();
        std::vector<uint16_t> fresh;
        ASSERT_TRUE(dcbscene::DemosaicWhole(scene, fresh, c.fbdd));
        if (c.fill >= 0) {
            CDcbInterpolation::FillKeptBlocks(uint8_t(c.fill));
        } else {
            // The same crop of another scene: a flat colour the first run never saw.
            std::vector<uint16_t> other;
            std::vector<uint16_t> bayer(size_t(c.width) * c.height, 4321);
            other.assign(bayer.size() * 3, 0);
            CDcbInterpolation dcb(c.width, c.height, bayer.data(), CXRect(0, 0, c.width, c.height), 0, 1.0, 20.0, 0,
                                  0, 0, 1.3, 1.0, 0.7, c.fbdd, 0, 0, other.data(), false);
            ASSERT_TRUE(dcb.Run());
        }
        std::vector<uint16_t> again;
        ASSERT_TRUE(dcbscene::DemosaicWhole(scene, again, c.fbdd));
        EXPECT_TRUE(fresh == again) << c.width << " x " << c.height << " fbdd " << c.fbdd << " fill " << c.fill;
    }
    CDcbInterpolation::ReleaseKeptBlocks();
}
