// The raw capture header: IFD reading limits, typed getters and setters, sizes and checks.

#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/RawTiffIfd.h"

#include "core/foundation/StreamDirectMemory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Checks the raw capture header from the bottom up: single directories, then whole headers, then
// the record of a pending write. Lists of sEntry become the bytes of a small file in IfdFile, and
// ReadIfdAt8 parses its directory without going through a header, so the limits of CRawTiffIfd
// show on their own. The header tests check which integer type the setters choose, and read a file
// laid out by hand with sub-directories and a maker note. The last test works on a single shared
// instance and clears it at the end.
struct sEntry {
    uint16_t id;
    uint16_t type;
    uint32_t count;
    // Holds the value itself if it fits in 4 bytes, otherwise the file offset of the data.
    uint32_t field;
};

// A little-endian IFD at offset 8 with the given entries and `extra` bytes of data after it.
std::vector<uint8_t> IfdFile(const std::vector<sEntry>& entries, uint32_t extra = 0)
{
    // 8 bytes of file header, a 2-byte entry count, 12 bytes per entry and the 4-byte offset of
    // the next IFD. With one entry the extra data therefore starts at 26. The zero fill also makes
    // the next offset 0, which ends the chain.
    std::vector<uint8_t> b(8 + 2 + 12 * entries.size() + 4 + extra, 0);
    b[0] = b[1] = 'I';
    b[2] = 42;
    b[4] = 8;
    uint16_t n = uint16_t(entries.size());
    std::memcpy(&b[8], &n, 2);
    for (size_t i = 0; i < entries.size(); ++i) {
        uint8_t* e = &b[10 + 12 * i];
        std::memcpy(e, &entries[i].id, 2);
        std::memcpy(e + 2, &entries[i].type, 2);
        std::memcpy(e + 4, &entries[i].count, 4);
        std::memcpy(e + 8, &entries[i].field, 4);
    }
    return b;
}

bool ReadIfdAt8(std::vector<uint8_t>& bytes, CRawTiffIfd& ifd, int32_t slot = kMainIfd)
{
    CStreamDirectMemory stream(bytes.data(), bytes.size());
    // The slot has to be set before Read, because an IFD in the maker note slot is read with more
    // tolerance. The tests also reuse one object for several reads and rely on this call to start
    // afresh.
    ifd.Init(slot);
    stream.SetPosition(8);
    return ifd.Read(stream);
}

// 499 entries are the most a directory may have; 500 are refused. The ids must rise but may leave
// gaps, so {273, 330} passes and {330, 273} does not.
TEST(RawTiffIfd, EntryCountAndOrderLimits)
{
    std::vector<sEntry> many;
    // Ids 1 to 500 in rising order, so that nothing but their number can make the read fail.
    for (uint16_t i = 0; i < 500; ++i)
        many.push_back({uint16_t(i + 1), 3, 1, 0});
    std::vector<sEntry> limit(many.begin(), many.begin() + 499);
    CRawTiffIfd ifd;
    auto ok = IfdFile(limit);
    EXPECT_TRUE(ReadIfdAt8(ok, ifd));
    EXPECT_EQ(ifd.Count(), 499);
    auto over = IfdFile(many);
    EXPECT_FALSE(ReadIfdAt8(over, ifd));
    struct {
        std::vector<uint16_t> ids;
        bool ok;
    } orders[] = {{{273, 279, 330}, true}, {{273, 330}, true}, {{330, 273}, false}, {{279, 273}, false}};
    for (const auto& o : orders) {
        std::vector<sEntry> e;
        for (uint16_t id : o.ids)
            e.push_back({id, 4, 1, 5});
        auto bytes = IfdFile(e);
        EXPECT_EQ(ReadIfdAt8(bytes, ifd), o.ok) << o.ids.size();
    }
    auto cut = IfdFile(limit);
    cut.resize(cut.size() - 1);
    EXPECT_FALSE(ReadIfdAt8(cut, ifd)) << "the next-IFD field must be in the file";
}

// An array over the load limit does not fail the directory: the entry stays, without data. The
// limit depends on the tag and type as well as on size: 80000 bytes load for tag 62 but not for
// 63, and for tag 100 a block of 32768 bytes loads as BYTE or SHORT but not as LONG.
TEST(RawTiffIfd, LoadLimitsAndMakerNoteTolerance)
{
    const uint32_t data = 8 + 2 + 12 + 4;
    struct {
        uint16_t id, type;
        uint32_t count;
        bool loaded;
    } cases[] = {{62, 4, 20000, true}, {63, 4, 20000, false}, {100, 1, 32768, true},
                 {100, 3, 16384, true}, {100, 4, 8192, false}};
    for (const auto& c : cases) {
        uint64_t bytes = uint64_t(c.count) * CRawTiffTag::TypeSize(c.type);
        auto file = IfdFile({{c.id, c.type, c.count, data}}, uint32_t(bytes));
        CRawTiffIfd ifd;
        ASSERT_TRUE(ReadIfdAt8(file, ifd)) << c.id;
        EXPECT_EQ(ifd.entries[0].data != nullptr, c.loaded) << c.id << " " << c.count;
        // The word keeps the file offset whether or not the data was loaded, so an array that was
        // left out can still be found.
        EXPECT_EQ(ifd.entries[0].value.word, data);
    }
    // Data past the end of the file fails the entry.
    auto pastEnd = IfdFile({{100, 3, 100, data}}, 10);
    CRawTiffIfd ifd;
    EXPECT_FALSE(ReadIfdAt8(pastEnd, ifd));
    // In the maker note slot an unknown type is let through with a count of 200 but fails the read
    // with a count of 50.
    auto unknownType = IfdFile({{5, 99, 200, data}});
    EXPECT_TRUE(ReadIfdAt8(unknownType, ifd, kMakerNoteIfd));
    auto unknownSmall = IfdFile({{5, 99, 50, data}});
    EXPECT_FALSE(ReadIfdAt8(unknownSmall, ifd, kMakerNoteIfd));
}

TEST(RawTiffIfd, GettersAndFreeList)
{
    uint32_t pair[2] = {7, 2};
    int32_t values[4] = {0, 0, 0, 0};
    uint32_t capacity = 4;
    // The RATIONAL 7/2 is not whole. The call returns false and still stores the quotient 3, so a
    // failed call does not mean untouched output.
    EXPECT_FALSE(GetMultiIntegerValue(5, 1, 0, pair, values, capacity));
    EXPECT_EQ(values[0], 3);
    tFreeList list = InitFreeList(8);
    // The first block takes 8 to 13. The next one starts at 16 and not at 14, because positions
    // are rounded up to an aligned offset.
    EXPECT_EQ(AllocateFree(list, 6), 8u);
    EXPECT_EQ(AllocateFree(list, 4), 16u);

    // Doubles written in the two-word form read back in both byte orders.
    for (bool swap : {false, true}) {
        std::vector<uint8_t> memory(64, 0);
        CStreamDirectMemory stream(memory.data(), memory.size());
        stream.SetSwap(swap);
        CRawTiffTag tag;
        tag.id = 500;
        tag.type = 12;
        tag.count = 1;
        // The data of the tag goes to offset 20, clear of the 12-byte entry written at 0 and
        // inside the 64 bytes of memory.
        tag.value.word = 20;
        double v = 3.25;
        tag.SetData(&v, 8, true);
        stream.SetPosition(0);
        tag.Write(stream);
        ASSERT_TRUE(tag.WriteData(&stream));
        stream.SetPosition(0);
        CRawTiffTag back;
        ASSERT_TRUE(back.ReadFrom(stream, CRawTiffTag::kLoadLimit));
        CRawTiffIfd ifd;
        ifd.Init(0);
        ifd.entries.push_back(back);
        double out = 0;
        ASSERT_TRUE(ifd.GetDouble(500, out));
        EXPECT_DOUBLE_EQ(out, 3.25) << swap;
    }
}

// Halves are rounded away from zero: 2.5 gives 3 and -2.5 gives -3. Values that no int32_t can
// hold, and NaN, must be refused before any conversion, whose result C++ leaves undefined. The
// loop checks each value as a DOUBLE in an array and as a FLOAT in the entry word.
TEST(RawTiffIfd, IntegerOfRealValuesOutsideTheIntegerRangeFails)
{
    struct {
        double value;
        bool ok;
        int32_t expected;
    } cases[] = {{2.5, true, 3}, {-2.5, true, -3}, {1.94906e+289, false, 0}, {-3e9, false, 0}, {NAN, false, 0}};
    for (const auto& c : cases) {
        CRawTiffIfd ifd;
        ifd.Init(kMainIfd);
        ifd.SetTag(700, 12, 1, 0, &c.value, true);
        int32_t v = 0;
        EXPECT_EQ(ifd.GetIntegerValue(700, v), c.ok) << c.value;
        if (c.ok) {
            EXPECT_EQ(v, c.expected);
        }
        float f = float(c.value);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        ifd.SetTag(701, 11, 1, bits, nullptr, false);
        EXPECT_EQ(ifd.GetIntegerValue(701, v), c.ok) << c.value;
    }
}

// With type 7 the setter takes the smallest type that holds every value. Without negatives that is
// SHORT up to 65535 and LONG above. One negative calls for a signed type, so {40000, -1} needs
// SLONG, as 40000 is too large for SSHORT. An empty list becomes a SHORT entry with count 0.
TEST(RawTiffHeader, TypedSettersChooseTypes)
{
    CRawTiffHeader header;
    struct {
        std::vector<int32_t> values;
        int32_t type;
    } cases[] = {
        {{0, 65535}, 3},         {{-1}, 8},          {{70000}, 4},
        {{-1, 5}, 8},            {{-32768, 32767}, 8}, {{-32769}, 9},
        {{40000, -1}, 9},        {{-70000}, 9},      {{INT32_MIN + 5}, 9},
        {{65536, 0}, 4},         {{INT32_MAX}, 4},   {{}, 3},
    };
    for (const auto& c : cases) {
        // The same tag is set again for each case, so type, count and data of the previous case
        // must all be replaced.
        ASSERT_TRUE(header.SetMultiIntegerTag(kMakerNoteIfd, 40, c.values.data(), uint32_t(c.values.size()), 7));
        EXPECT_EQ(header.GetTag(kMakerNoteIfd, 40)->type, c.type) << testing::PrintToString(c.values);
        int32_t back[4] = {0};
        uint32_t n = 4;
        ASSERT_TRUE(header.GetMultiIntegerTag(kMakerNoteIfd, 40, back, &n));
        ASSERT_EQ(n, c.values.size());
        // Every value reads back whole, with its sign.
        for (size_t i = 0; i < n; ++i)
            EXPECT_EQ(back[i], c.values[i]) << testing::PrintToString(c.values);
    }
    int32_t three[3] = {1, 2, 3};
    ASSERT_TRUE(header.SetMultiIntegerTag(kRawIfd, 50, three, 3, 3));
    // Three SHORTs take 6 bytes, too many for the entry, so there is an array whose address can be
    // compared.
    void* array = header.GetTag(kRawIfd, 50)->data;
    int32_t other[3] = {4, 5, 6};
    ASSERT_TRUE(header.SetMultiIntegerTag(kRawIfd, 50, other, 3, 3));
    EXPECT_EQ(header.GetTag(kRawIfd, 50)->data, array) << "the loaded array of the same size is reused";
    int32_t v = 0;
    header.SetIntegerTag(kRawIfd, 273, 0, 4);
    uint32_t offsets[2] = {100, 200};
    header.SetTag(kRawIfd, 273, 4, 2, 0, offsets, true);
    EXPECT_FALSE(header.GetIntegerTag(kRawIfd, 273, v)) << "two StripOffsets are not one integer";
    // No end can be worked out, since tag 273 holds two offsets and 279 is not set; the result is
    // 0.
    EXPECT_EQ(header.GetStripEnd(kRawIfd), 0u);
    EXPECT_FALSE(header.SetIntegerTag(6, 1, 1, 4)) << "slot 6 is not used";
}

TEST(RawTiffHeader, ReadsHeaderSubIfdsAndChecksContents)
{
    // IFD0 at 8 (Make, Model, SubIFDs -> raw IFD, Exif), raw IFD, Exif with a MakerNote.
    std::vector<uint8_t> b(600, 0);
    // Both helpers copy in host order, which has to be little-endian to match the II mark of the
    // file.
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); };
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); };
    auto entry = [&](size_t at, uint16_t id, uint16_t type, uint32_t count, uint32_t field) {
        put16(at, id);
        put16(at + 2, type);
        put32(at + 4, count);
        put32(at + 8, field);
    };
    b[0] = b[1] = 'I';
    put16(2, 42);
    put32(4, 8);
    put16(8, 4);
    entry(10, 271, 2, 11, 400);
    // Four characters fit the entry, so the field is the text: the low byte 0x56 comes first,
    // giving V, N, 5 and a closing zero.
    entry(22, 272, 2, 4, 0x00354E56);  // "VN5"
    entry(34, 330, 4, 1, 100);
    entry(46, 34665, 4, 1, 200);
    std::memcpy(&b[400], "Varnelholm", 11);
    put16(100, 3);
    entry(102, 254, 4, 1, 0);
    entry(114, 273, 4, 1, 500);
    entry(126, 279, 4, 1, 80);
    put16(200, 1);
    // The maker note is a directory at 300. Its declared size of 6 bytes is less than the 18 the
    // directory takes, so the size decides whether the note is followed, not how far it is read.
    entry(202, 37500, 7, 6, 300);
    put16(300, 1);
    entry(302, 17, 3, 1, 42);

    CStreamDirectMemory stream(b.data(), b.size());
    CRawTiffHeader header;
    ASSERT_TRUE(header.ReadHeader(stream, false, false));
    ASSERT_NE(header.GetIfd(kRawIfd), nullptr);
    ASSERT_NE(header.GetIfd(kMakerNoteIfd), nullptr);
    int32_t ccd = 0;
    EXPECT_TRUE(header.GetIntegerTag(kMakerNoteIfd, 17, ccd));
    EXPECT_EQ(ccd, 42);
    // The last strip starts at 500 and has 80 bytes. The size follows from the tags, not from the
    // 600 bytes of the buffer.
    EXPECT_EQ(header.GetFileSize(), 580);
    EXPECT_TRUE(header.CheckContents(true));
    char make[40] = {0};
    EXPECT_TRUE(header.GetStringTag(kMainIfd, 271, make, sizeof make));
    EXPECT_STREQ(make, "Varnelholm");

    // Without the maker note, the maker's own make and a VN model still pass.
    header.DeleteIfd(kMakerNoteIfd);
    EXPECT_TRUE(header.CheckContents(false));
    header.SetStringTag(kMainIfd, 271, "Other");
    EXPECT_FALSE(header.CheckContents(false)) << "no handler for another make";

    // A maker note of 5 bytes is not followed.
    put32(206, 5);
    CStreamDirectMemory again(b.data(), b.size());
    CRawTiffHeader second;
    ASSERT_TRUE(second.ReadHeader(again, false, false));
    EXPECT_EQ(second.GetIfd(kMakerNoteIfd), nullptr);

    // Every cut of the file reads without passing its end.
    for (size_t length = 0; length < b.size(); length += 7) {
        std::vector<uint8_t> cut(b.begin(), b.begin() + ptrdiff_t(length));
        CStreamDirectMemory s(cut.data(), cut.size());
        CRawTiffHeader h;
        // The results do not matter here. Each cut sits in a vector of exactly its own length,
        // starting with an empty one, and the calls just have to come back without reading past
        // it.
        h.ReadHeader(s, true, true);
        h.GetFileSize();
        h.CheckContents(true);
    }
}

// The instance is shared by the whole process, so this test must leave it empty. An id of 0 stands
// for no pending write and is not found even while another is set.
TEST(PendingRawWrite, IdAndPosition)
{
    CPendingRawWrite& pending = CPendingRawWrite::Instance();
    int32_t position = 0;
    pending.Set(0xAB12, 5000);
    EXPECT_TRUE(pending.Get(0xAB12, position));
    EXPECT_EQ(position, 5000);
    EXPECT_FALSE(pending.Get(0, position));

    // A header finds the pending write through its ImageUniqueID; a damaged id finds none.
    CRawTiffHeader header;
    // The hex digits at the end give the id 0xAB12, in upper or lower case.
    ASSERT_TRUE(header.SetStringTag(kExifIfd, 42016, "0000000000000000000000000000aB12"));
    position = 0;
    EXPECT_TRUE(pending.GetForHeader(header, position));
    EXPECT_EQ(position, 5000);
    // The first id has lost its last digit and the other two contain a dash. Such ids must not be
    // read as far as they go, or they could match another write.
    for (const char* damaged : {"0000000000000000000000000000aB1", "0000000000000000000000000000-ab12", "ab-12"}) {
        header.SetStringTag(kExifIfd, 42016, damaged);
        EXPECT_FALSE(pending.GetForHeader(header, position)) << damaged;
    }
    // Setting 0 replaces the stored id, so 0xAB12 is no longer found.
    pending.Set(0, 0);
    EXPECT_FALSE(pending.Get(0xAB12, position));
}

}  // namespace
