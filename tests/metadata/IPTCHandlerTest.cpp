// IPTC-IIM datasets: the list's rules, the blocks in a TIFF directory, texts, and damaged
// blocks.

#include "core/metadata/IPTCHandler.h"

#include "core/foundation/StreamDirectMemory.h"
#include "metadata/MetadataTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace MetadataTest;

namespace {

// Builds lists of IPTC datasets, writes them into TIFF directories and compares the result byte by
// byte, then reads blocks back, including damaged ones and some from other writers. A dataset in a
// block is the marker 0x1C, the record, the dataset number, a two-byte length and the value.
// WriteToDirectory also changes the handler it is called on: it adds the record version and turns
// texts into UTF-8, so several tests look at the handler again after the write.
std::vector<uint8_t> Bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> bytes;
    for (int v : values)
        bytes.push_back(uint8_t(v));
    return bytes;
}

TEST(IPTCList, KeywordsAccumulateOtherDatasetsReplace)
{
    CIPTCHandler handler;
    handler.SetTag(CTagIPTC(25, "alpha"));
    handler.SetTag(CTagIPTC(25, "alpha"));
    handler.SetTag(CTagIPTC(25, "beta"));
    handler.SetTag(CTagIPTC(120, "first caption"));
    handler.SetTag(CTagIPTC(5, "name"));
    handler.SetTag(CTagIPTC(120, "second caption"));
    // Six calls leave four entries: the second "alpha" is dropped as a duplicate keyword, and the
    // second caption takes the place of the first.
    ASSERT_EQ(handler.GetTagCount(), 4);
    EXPECT_EQ(handler.GetTag(25, 0).GetValue(), "alpha");
    EXPECT_EQ(handler.GetTag(25, 1).GetValue(), "beta");
    // An index past the last match gives an empty tag that still carries record 2 and the dataset
    // asked for, so callers have to test the value.
    CTagIPTC missing = handler.GetTag(25, 2);
    EXPECT_EQ(missing.GetRecord(), 2);
    EXPECT_EQ(missing.GetDataset(), 25);
    EXPECT_TRUE(missing.GetValue().empty());
    EXPECT_EQ(handler.GetTags().back().GetValue(), "second caption") << "a replaced dataset goes to the end";
    // Removes just the first match, so "beta" moves up to index 0.
    EXPECT_TRUE(handler.RemoveTag(25));
    EXPECT_EQ(handler.GetTag(25, 0).GetValue(), "beta");
    EXPECT_FALSE(handler.RemoveTag(99));
    CIPTCHandler copy(handler);
    EXPECT_EQ(copy.GetTagCount(), handler.GetTagCount());
    EXPECT_TRUE(CTagIPTC(25, "x").IsKeyword());
    EXPECT_TRUE(CTagIPTC(25, "x", 1).IsKeyword()) << "the record is not looked at";
    // Comparing two tags does take the record into account, unlike IsKeyword.
    EXPECT_FALSE(CTagIPTC(25, "x", 1) == CTagIPTC(25, "x", 2));
}

TEST(IPTCBlocks, AnEmptyHandlerWritesTheRecordVersionBigEndianInEitherFileOrder)
{
    for (bool bigEndian : {true, false}) {
        std::string path = TempPath(bigEndian ? "iptc_mm.tif" : "iptc_ii.tif");
        CIPTCHandler handler;
        WriteSmallTiff(path, bigEndian, [&](CImageFileDirectory& root) { handler.WriteToDirectory(&root); });
        // The length is given because the value starts with a zero byte, which would end a plain C
        // string.
        EXPECT_EQ(handler.GetTag(0, 0).GetValue(), std::string("\x00\x04", 2)) << "2:00 stays in the list";
        sReadFile file(path);
        for (uint32_t tag : {33723u, 34152u}) {
            EXPECT_EQ(file.root.GetTagType(tag), 4);
            // The dataset takes 5 + 2 = 7 bytes; one zero fills it up to 8, which makes two LONGs.
            // The type is LONG, yet the bytes are the same in both file orders, so they must not
            // be swapped like numbers.
            EXPECT_EQ(file.root.GetTagCount(tag), 2u);
            EXPECT_EQ(TagBytes(file.root, tag), Bytes({0x1C, 2, 0, 0, 2, 0, 4, 0})) << tag;
        }
        // The third copy is of type BYTE and sits in an image resource: the 8BIM signature, the
        // number 0x0404, an empty name of two bytes, a four-byte length of 8, then the padded
        // block.
        EXPECT_EQ(file.root.GetTagType(34377), 1);
        EXPECT_EQ(TagBytes(file.root, 34377),
                  Bytes({'8', 'B', 'I', 'M', 4, 4, 0, 0, 0, 0, 0, 8, 0x1C, 2, 0, 0, 2, 0, 4, 0}));
    }
}

TEST(IPTCBlocks, TextsGoOutAsUTF8MarkedByTheCodedCharacterSet)
{
    CIPTCHandler handler;
    handler.SetText(120, "Fj\xC3\xB8l");
    handler.SetText(25, "k1");
    std::string path = TempPath("iptc_text.tif");
    WriteSmallTiff(path, false, [&](CImageFileDirectory& root) { handler.WriteToDirectory(&root); });
    sReadFile file(path);
    std::vector<uint8_t> block = TagBytes(file.root, 33723);
    // 1:90 ESC % G first, then the list in its order.
    std::vector<uint8_t> expected = Bytes({0x1C, 1, 90, 0, 3, 0x1B, '%', 'G', 0x1C, 2, 120, 0, 5, 'F', 'j', 0xC3, 0xB8,
                                           'l', 0x1C, 2, 25, 0, 2, 'k', '1', 0x1C, 2, 0, 0, 2, 0, 4});
    // The datasets take 8 + 10 + 7 + 7 = 32 bytes, a multiple of four, so no padding follows. The
    // length of the caption is 5 for four letters because it counts UTF-8 bytes. The record
    // version stands last, as the write appended it to the list.
    EXPECT_EQ(block, expected);
    CIPTCHandler back;
    back.ReadFromDirectory(&file.root);
    EXPECT_TRUE(back.IsUTF8());
    EXPECT_EQ(back.GetText(120, 0), "Fj\xC3\xB8l");
    EXPECT_EQ(back.GetText(25, 0), "k1");
    // The character set mark 1:90 is an entry of the list too, next to the two texts and 2:00.
    EXPECT_EQ(back.GetTagCount(), 4);

    // Texts of another writer without the mark, in Windows Latin 1, come out as UTF-8 and
    // are written as UTF-8.
    CIPTCHandler latin;
    // In this code page 0xF8 is a single-byte letter and 0x80 the euro sign, which need two and
    // three bytes in UTF-8.
    latin.SetTag(CTagIPTC(120, "Fj\xF8l \x80"));
    EXPECT_EQ(latin.GetText(120, 0), "Fj\xC3\xB8l \xE2\x82\xAC");
    WriteSmallTiff(path, true, [&](CImageFileDirectory& root) { latin.WriteToDirectory(&root); });
    EXPECT_TRUE(latin.IsUTF8());
    // The write converted the stored value itself, so GetTag now gives UTF-8 as well.
    EXPECT_EQ(latin.GetTag(120, 0).GetValue(), "Fj\xC3\xB8l \xE2\x82\xAC");
}

TEST(IPTCBlocks, ReadingPrefersTag33723AndKeepsAnEarlierLittleEndianBlockReadable)
{
    std::string path = TempPath("iptc_both.tif");
    // Tag 34152 alone, and an old little-endian block in 33723 of an II file.
    const std::vector<uint8_t> first = Bytes({0x1C, 2, 5, 0, 3, 'o', 'n', 'e'});
    // The lengths have their low byte first: 2, 0 means 2. Read as big-endian it would be 512, far
    // past the 16 bytes of this block. The last zero is padding.
    const std::vector<uint8_t> littleEndian = Bytes({0x1C, 2, 0, 2, 0, 0, 4, 0x1C, 2, 25, 3, 0, 'k', 'e', 'y', 0});
    WriteSmallTiff(path, false, [&](CImageFileDirectory& root) {
        root.SetTag(34152, uint32_t(first.size()), 7, first.data(), false);
    });
    {
        sReadFile file(path);
        CIPTCHandler handler;
        handler.ReadFromDirectory(&file.root);
        EXPECT_EQ(handler.GetTag(5, 0).GetValue(), "one");
    }
    WriteSmallTiff(path, false, [&](CImageFileDirectory& root) {
        root.SetTag(34152, uint32_t(first.size()), 7, first.data(), false);
        root.SetTag(33723, uint32_t(littleEndian.size()), 7, littleEndian.data(), false);
    });
    sReadFile file(path);
    CIPTCHandler handler;
    handler.SetTag(CTagIPTC(7, "replaced"));
    handler.ReadFromDirectory(&file.root);
    // Reading replaces the whole list: 2:00 and the keyword are there, the entry set before is
    // gone.
    EXPECT_EQ(handler.GetTagCount(), 2);
    EXPECT_EQ(handler.GetTag(25, 0).GetValue(), "key");
    EXPECT_TRUE(handler.GetTag(5, 0).GetValue().empty()) << "34152 is not read when 33723 is there";
    EXPECT_TRUE(lgtest::LogContains("little-endian lengths"));
    // No IPTC tag leaves the list alone.
    CImageFileDirectory none(nullptr, false, false);
    handler.ReadFromDirectory(&none);
    EXPECT_EQ(handler.GetTagCount(), 2);
}

TEST(IPTCBlocks, LongestValueRoundTripsAndLongerIsRefused)
{
    CIPTCHandler handler;
    // 65535 is the most a 16-bit length can hold, and the reader takes 0xFFFF as a plain length.
    // 65536 would wrap to 0, so that dataset is left out with a log message while the other is
    // still written.
    handler.SetTag(CTagIPTC(202, std::string(65535, 'x')));
    handler.SetTag(CTagIPTC(120, std::string(65536, 'y')));
    std::string path = TempPath("iptc_long.tif");
    WriteSmallTiff(path, true, [&](CImageFileDirectory& root) { handler.WriteToDirectory(&root); });
    EXPECT_TRUE(lgtest::LogContains("longer than 65535"));
    sReadFile file(path);
    CIPTCHandler back;
    back.ReadFromDirectory(&file.root);
    EXPECT_EQ(back.GetTag(202, 0).GetValue(), std::string(65535, 'x'));
    EXPECT_TRUE(back.GetTag(120, 0).GetValue().empty());
}

TEST(IPTCBlocks, DamagedBlocksKeepTheDatasetsBeforeTheDamage)
{
    struct sCase {
        const char* name;
        std::vector<uint8_t> block;
        size_t datasets;
        // The expected result of ReadBlock. Zeros up to the end are padding and count as
        // undamaged, but a zero followed by 7 does not.
        bool clean;
    } cases[] = {
        {"two datasets and padding", Bytes({0x1C, 2, 5, 0, 1, 'a', 0x1C, 2, 25, 0, 1, 'b', 0, 0}), 2, true},
        {"length past the block", Bytes({0x1C, 2, 5, 0, 1, 'a', 0x1C, 2, 25, 0xFF, 0xFF, 'b'}), 1, false},
        {"header cut short", Bytes({0x1C, 2, 5, 0, 1, 'a', 0x1C, 2}), 1, false},
        {"wrong marker", Bytes({0x1D, 2, 5, 0, 1, 'a'}), 0, false},
        {"marker alone", Bytes({0x1C}), 0, false},
        {"empty block", Bytes({}), 0, true},
        {"length one past", Bytes({0x1C, 2, 5, 0, 2, 'a'}), 0, false},
        {"junk after padding", Bytes({0x1C, 2, 5, 0, 1, 'a', 0, 7}), 1, false},
    };
    for (const auto& c : cases) {
        // The block lies inside a larger buffer: nothing past its end may be taken.
        std::vector<uint8_t> memory(c.block);
        // A well-formed dataset 2:09 right behind the block. In "length one past" the missing byte
        // would be its marker, so a reader that checks against the stream instead of the given
        // length would accept the value.
        memory.insert(memory.end(), {0x1C, 2, 9, 0, 1, 'z'});
        CStreamDirectMemory stream(memory.data(), memory.size());
        CIPTCHandler handler;
        EXPECT_EQ(handler.ReadBlock(stream, c.block.size()), c.clean) << c.name;
        EXPECT_EQ(handler.GetTagCount(), c.datasets) << c.name;
        EXPECT_TRUE(handler.GetTag(9, 0).GetValue().empty()) << c.name;
    }
    // A huge count in tag 33723 that the file does not hold reads nothing.
    std::string path = TempPath("iptc_cut.tif");
    CIPTCHandler handler;
    handler.SetText(120, std::string(3000, 'c'));
    WriteSmallTiff(path, true, [&](CImageFileDirectory& root) { handler.WriteToDirectory(&root); });
    std::vector<uint8_t> file = ReadAll(path);
    {
        sReadFile read(path);
        // The value is too long for the entry, so GetValue is the offset of the data. The cut
        // leaves 40 of more than 3000 bytes.
        file.resize(read.root.FindTag(33723)->GetValue() + 40);
    }
    CStreamDirectMemory cut(file.data(), file.size());
    CImageFileDirectory root(&cut, true, true);
    CIPTCHandler back;
    back.ReadFromDirectory(&root);
    // Nothing is kept here, not even a dataset that would fit into the 40 bytes: a value that
    // cannot be read whole is not parsed.
    EXPECT_EQ(back.GetTagCount(), 0);
}

}  // namespace
