// The cached tile store: its exact layout, the offer rules and the budget, and damaged tags.

#include "core/metadata/ImageTileWriter.h"

#include "core/foundation/StreamDirectMemory.h"
#include "metadata/MetadataTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace MetadataTest;

namespace {

// Fills tile stores, writes them into TIFF files and checks the tag both as raw bytes and through
// a second store. A store opened on a directory starts with the tiles found there. SetTile offers
// a tile under a name, and Write puts the offered tiles into the directory, from where FlushAll
// brings them into the file. Tiles that were not offered again are lost with that write. Samples
// makes the test pixels, three 16-bit values each, which differ by seed so that mixed-up tiles are
// noticed.
std::vector<uint16_t> Samples(uint32_t width, uint32_t height, uint16_t seed)
{
    // The cast comes before the multiplication, so the product is formed in size_t and not in 32
    // bits.
    std::vector<uint16_t> samples(size_t(width) * height * 3);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = uint16_t(seed * 1000 + i * 7);
    return samples;
}

// A store with the tiles "a" and "bc", 2 x 2 each, written into a fresh file.
std::string WriteTwoTiles(bool bigEndian)
{
    std::string path = TempPath(bigEndian ? "tiles_mm.tif" : "tiles_ii.tif");
    WriteSmallTiff(path, bigEndian, [](CImageFileDirectory& root) {
        CImageTileWriter store(&root);
        std::vector<uint16_t> a = Samples(2, 2, 1), bc = Samples(2, 2, 2);
        EXPECT_TRUE(store.SetTile(0, "a", a.data(), 2, 2));
        EXPECT_TRUE(store.SetTile(1, "bc", bc.data(), 2, 2));
        EXPECT_TRUE(store.Write(&root));
    });
    return path;
}

uint32_t U32(const std::vector<uint8_t>& b, size_t at, bool bigEndian)
{
    // The top byte is cast before the shift because it would otherwise be promoted to int, where a
    // byte of 0x80 or more shifted by 24 runs into the sign bit.
    return bigEndian ? uint32_t(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3]
                     : uint32_t(b[at + 3]) << 24 | b[at + 2] << 16 | b[at + 1] << 8 | b[at];
}

TEST(TileStore, LayoutOfTwoSmallTiles)
{
    for (bool bigEndian : {true, false}) {
        sReadFile file(WriteTwoTiles(bigEndian));
        EXPECT_EQ(file.root.GetTagType(CImageTileWriter::kTagCachedTiles), 7);
        // The tag has a size of 128 KiB here although the two tiles need just 112 bytes; the rest
        // is zeros.
        EXPECT_EQ(file.root.GetTagCount(CImageTileWriter::kTagCachedTiles), 131072u);
        std::vector<uint8_t> tag = TagBytes(file.root, CImageTileWriter::kTagCachedTiles);
        ASSERT_EQ(tag.size(), 131072u) << "the file holds the whole tag";
        // Version 1 and the count 2 are two 16-bit fields, each in file order. Read as one 32-bit
        // number, they therefore appear exchanged in a little-endian file.
        EXPECT_EQ(U32(tag, 0, bigEndian), bigEndian ? 0x00010002u : 0x00020001u);
        // Entry 0: name at 52, 1 byte, data at 56; entry 1: name at 53, 2 bytes, data at 84.
        const uint32_t entries[2][5] = {{52, 1, 56, 2, 2}, {53, 2, 84, 2, 2}};
        // Entries are 24 bytes long and start at 4, so two of them end at 52, where the names
        // begin. The three name bytes end at 55, and the data starts at the next multiple of four,
        // 56. A block is the mark and 2 * 2 * 3 * 2 pixel bytes, 28 in all, which puts the second
        // at 84 and the end at 112.
        for (int e = 0; e < 2; ++e)
            for (int f = 0; f < 5; ++f)
                EXPECT_EQ(U32(tag, 4 + 24 * e + 4 * f, bigEndian), entries[e][f]) << e << "," << f;
        EXPECT_EQ(std::string(tag.begin() + 52, tag.begin() + 55), "abc");
        EXPECT_EQ(U32(tag, 56, bigEndian), CImageTileWriter::kBlockMark);
        EXPECT_EQ(U32(tag, 84, bigEndian), CImageTileWriter::kBlockMark);
        EXPECT_TRUE(std::all_of(tag.begin() + 112, tag.end(), [](uint8_t b) { return b == 0; }));

        CImageTileWriter store(&file.root);
        ASSERT_EQ(store.GetTileCount(), 2u);
        std::vector<uint16_t> pixels;
        uint32_t width = 0, height = 0;
        EXPECT_EQ(store.GetTile(1, &pixels, width, height), "bc");
        EXPECT_EQ(width, 2u);
        EXPECT_EQ(height, 2u);
        EXPECT_EQ(pixels, Samples(2, 2, 2));
        // A null buffer asks for name and size without the pixels.
        EXPECT_EQ(store.GetTile(0, nullptr, width, height), "a");
        // An index past the last tile gives an empty name and sets the width to 0.
        EXPECT_EQ(store.GetTile(2, &pixels, width, height), "");
        EXPECT_EQ(width, 0u);
        EXPECT_EQ(store.GetTileName(1), "bc");
    }
}

TEST(TileStore, OffersBudgetAndWhatAWriteKeeps)
{
    std::string path = WriteTwoTiles(true);
    std::vector<uint16_t> c = Samples(2, 2, 3);
    {
        auto stream = OpenFile(path);
        CImageFileDirectory root(stream.get(), true, false);
        CImageTileWriter store(&root);
        // The pixels offered are ignored, but the offer still marks "a" as wanted, so the write
        // below keeps the old entry. False therefore does not mean that the tile will be missing.
        EXPECT_FALSE(store.SetTile(0, "a", c.data(), 2, 2)) << "the same name is already there";
        EXPECT_FALSE(store.SetTile(0, "", c.data(), 2, 2));
        EXPECT_FALSE(store.SetTile(0, "x", c.data(), 0, 2));
        EXPECT_TRUE(store.SetTile(2, "c", c.data(), 2, 2));
        // "bc" was not offered again: the write drops it.
        EXPECT_TRUE(store.Write(&root));
        ASSERT_TRUE(root.FlushAll());
    }
    {
        sReadFile file(path);
        CImageTileWriter store(&file.root);
        ASSERT_EQ(store.GetTileCount(), 2u);
        std::vector<uint16_t> pixels;
        uint32_t width = 0, height = 0;
        EXPECT_EQ(store.GetTile(0, &pixels, width, height), "a");
        EXPECT_EQ(pixels, Samples(2, 2, 1)) << "an entry kept keeps its pixels";
        EXPECT_EQ(store.GetTile(1, &pixels, width, height), "c");
        EXPECT_EQ(pixels, c);
    }
    {
        // Nothing offered: the tag goes.
        auto stream = OpenFile(path);
        CImageFileDirectory root(stream.get(), true, false);
        CImageTileWriter store(&root);
        EXPECT_TRUE(store.Write(&root));
        // Checked in the directory alone; this block does not flush, so the file is not changed.
        EXPECT_EQ(root.FindTag(CImageTileWriter::kTagCachedTiles), nullptr);
    }
    // The budget counts every offer, also the ones already there.
    CImageTileWriter store(nullptr);
    const uint32_t side = 400;  // 400 x 400 x 6 bytes = 960000: two fit, the third does not
    std::vector<uint16_t> big = Samples(side, side, 1);
    EXPECT_TRUE(store.SetTile(0, "one", big.data(), side, side));
    // Refused as a duplicate, yet its 960000 bytes count, which brings the sum to 1920000 of
    // 2097152. The next offer would make 2880000 and is turned down without being counted, so the
    // 24 bytes of the small tile still fit.
    EXPECT_FALSE(store.SetTile(0, "one", big.data(), side, side));
    EXPECT_FALSE(store.SetTile(1, "two", big.data(), side, side)) << "past 2 MiB";
    EXPECT_TRUE(store.SetTile(1, "small", c.data(), 2, 2));
    EXPECT_EQ(CImageTileWriter::GetMaxBytes(), 0x200000u);
}

// Writes a tag with the given bytes into a file and opens a store on it.
void ExpectStoreOf(const std::vector<uint8_t>& tag, uint32_t tiles, const char* name)
{
    std::string path = TempPath("tiles_hostile.tif");
    WriteSmallTiff(path, false, [&](CImageFileDirectory& root) {
        root.SetTag(CImageTileWriter::kTagCachedTiles, uint32_t(tag.size()), 7, tag.data(), false);
    });
    sReadFile file(path);
    CImageTileWriter store(&file.root);
    EXPECT_EQ(store.GetTileCount(), tiles) << name;
    std::vector<uint16_t> pixels;
    uint32_t width = 0, height = 0;
    // The results are ignored on purpose: the reads are there to run over the damaged data, and an
    // entry can count as a tile while its block is broken.
    for (uint32_t i = 0; i < tiles; ++i)
        store.GetTile(i, &pixels, width, height);
    store.LoadAllTiles();
}

// Copies the bytes in the order of the machine, which is the order of an II file on a
// little-endian one. memcpy also works at offsets that are not aligned; four bytes must be left
// from there.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    std::memcpy(&b[at], &v, 4);
}

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v)
{
    std::memcpy(&b[at], &v, 2);
}

TEST(TileStore, DamagedTagsAreCheckedAgainstTheTag)
{
    // One entry of a 2 x 2 tile, little-endian, in a tag of 4 + 24 + 4 + 4 + 24 bytes.
    std::vector<uint8_t> good(60, 0);
    Put16(good, 0, 1);
    Put16(good, 2, 1);
    Put32(good, 4, 28);   // name offset
    Put32(good, 8, 1);    // name length
    Put32(good, 12, 32);  // data offset
    // Width and height, followed by 3 channels and 2 bytes a sample. The 24 pixel bytes and the
    // mark fill the tag from 32 exactly to its end at 60, so anything larger runs past it.
    Put32(good, 16, 2);
    Put32(good, 20, 2);
    Put16(good, 24, 3);
    Put16(good, 26, 2);
    good[28] = 'n';
    Put32(good, 32, CImageTileWriter::kBlockMark);
    struct sCase {
        const char* name;
        // Each case overwrites one field of the good tag, at this offset and with 2 or 4 bytes.
        // Some values aim at 32-bit arithmetic: 28 + 0xFFFFFFFF wraps to 27, and 2 * 0x40000000 *
        // 3 * 2 wraps to 0, so both would seem to fit. A broken mark still leaves one tile, as
        // opening the store does not reject the entry for it.
        size_t at;
        uint32_t value;
        int bytes;
        uint32_t tiles;
    } cases[] = {
        {"good", 0, 1, 2, 1},
        {"version 2", 0, 2, 2, 0},
        {"no entries", 2, 0, 2, 0},
        {"65535 entries", 2, 65535, 2, 0},
        {"name past the tag", 4, 60, 4, 0},
        {"name length past the tag", 8, 0xFFFFFFFF, 4, 0},
        {"data past the tag", 12, 40, 4, 0},
        {"width times height overflows", 16, 0xFFFFFFFF, 4, 0},
        {"huge height", 20, 0x40000000, 4, 0},
        {"no channels", 24, 0, 2, 0},
        {"4 bytes a sample", 26, 4, 2, 0},
        {"65535 channels", 24, 65535, 2, 0},
        {"broken mark", 32, 0xCAFE4712, 4, 1},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> tag = good;
        if (c.bytes == 2)
            Put16(tag, c.at, uint16_t(c.value));
        else
            Put32(tag, c.at, c.value);
        ExpectStoreOf(tag, c.tiles, c.name);
    }
    // A broken block gives no tile, leaves the caller's buffer alone, and is replaced by an
    // offer of the same name.
    std::vector<uint8_t> broken = good;
    Put32(broken, 32, 0);
    std::string path = TempPath("tiles_broken.tif");
    WriteSmallTiff(path, false, [&](CImageFileDirectory& root) {
        root.SetTag(CImageTileWriter::kTagCachedTiles, uint32_t(broken.size()), 7, broken.data(), false);
    });
    auto stream = OpenFile(path);
    CImageFileDirectory root(stream.get(), true, false);
    CImageTileWriter store(&root);
    // A value no tile contains, to see that a failed read does not clear or resize the buffer.
    std::vector<uint16_t> pixels = {42};
    uint32_t width = 0, height = 0;
    EXPECT_EQ(store.GetTile(0, &pixels, width, height), "");
    EXPECT_EQ(pixels, std::vector<uint16_t>{42});
    EXPECT_EQ(store.GetTileName(0), "n");
    std::vector<uint16_t> fresh = Samples(2, 2, 5);
    // Accepted although the name exists, because the old block cannot be used; with an intact
    // block the same call returns false.
    EXPECT_TRUE(store.SetTile(0, "n", fresh.data(), 2, 2));
    // The offered pixels can be read from the store before any write.
    EXPECT_EQ(store.GetTile(0, &pixels, width, height), "n");
    EXPECT_EQ(pixels, fresh);
    EXPECT_TRUE(store.Write(&root));
    ASSERT_TRUE(root.FlushAll());
    stream.reset();
    sReadFile file(path);
    CImageTileWriter reread(&file.root);
    EXPECT_EQ(reread.GetTile(0, &pixels, width, height), "n");
    EXPECT_EQ(pixels, fresh);
}

}  // namespace
