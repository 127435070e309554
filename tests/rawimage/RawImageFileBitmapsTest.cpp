// The maps that travel with the raw data: the burnout record written and read back (whole
// and as a crop, libtiff seeing the tag), the old bare-word form, files without a map, and
// the DNG opcode list of the raw IFD with counts its bytes do not hold.

#include "RawImageFileFixture.h"
#include "core/foundation/FileReference.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamFactory.h"
#include "core/image/BitMap32Buffer.h"
#include "core/rawimage/RawImageFile.h"
#include "support/PythonStruct.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <vector>

using namespace RawImageTest;

namespace {

// Each test writes a small capture into the fixture's temporary folder and reads its maps back
// through CRawImageFile, so the checks cover what the file holds and not just objects in memory.
// Burnout maps are compared as plain word vectors taken by Words, opcode lists field by field.
// Spec opens paths read-only unless told otherwise, which only the burnout writing needs. Targets
// are filled or sized wrongly beforehand, so a read that leaves them untouched shows up as a
// failure.
class RawImageFileBitmaps : public ::testing::Test {
protected:
    void SetUp() override { InitStreamFactory(); }
    static CFileSpec Spec(const std::string& path, bool readOnly = true)
    {
        return CFileSpec(path.c_str(), readOnly ? CFileSpec::kReadOnly : CFileSpec::kReadWrite);
    }
    // GoogleTest builds a new fixture object for each test, so file names need to be unique only
    // within one test.
    lgtest::TempFolder folder_;
};

// Copies the words out, so that two maps can be compared by length and content at once; a null
// pointer from GetBits becomes an empty vector.
std::vector<uint32_t> Words(CBitMap32Buffer& map)
{
    uint32_t n = 0;
    const uint32_t* w = map.GetBits(&n);
    return w != nullptr ? std::vector<uint32_t>(w, w + n) : std::vector<uint32_t>();
}

TEST_F(RawImageFileBitmaps, BurnoutRecordReadsBack)
{
    // 96 pixels make 3 words of 32 a row, 120 words in all. The loop sets x = 2 * y, from (0, 0)
    // to (78, 39), so a shifted row or swapped bit order changes the words.
    CBitMap32Buffer map(96, 40);
    for (int i = 0; i < 40; ++i)
        map.SetBit(i * 2, i);
    for (bool big : {true, false}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        std::string path = folder_ / (big ? "big.3fr" : "little.3fr");
        ASSERT_TRUE(WriteSmallFile(path, big));
        {
            // The scope closes the writable file before tiffdump and the second CRawImageFile open
            // the same path.
            CRawImageFile file(Spec(path, false), false);
            ASSERT_EQ(file.WriteBurnoutBuffer(&map), 0);
            // A null map is refused with -1, and the record written just before has to survive it,
            // as the dump and the reads below depend on it.
            EXPECT_EQ(file.WriteBurnoutBuffer(nullptr), -1);
        }
        lgtest::CommandResult dump = lgtest::RunCommand("tiffdump '" + path + "'");
        EXPECT_NE(dump.output.find("46281 (0xb4c9) UNDEFINED (7) " + std::to_string(map.GetStreamedSize(true))),
                  std::string::npos)
            << dump.output;

        CRawImageFile file(Spec(path), false);
        std::unique_ptr<CBitMap32Buffer> back = file.ReadBurnoutBuffer();
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(Words(*back), Words(map));
        EXPECT_EQ(back->GetMaxY(), 39);
        // Deliberately smaller than the stored map: equal words are possible only if the read
        // resizes the caller's map.
        CBitMap32Buffer into(8, 8);
        ASSERT_TRUE(file.ReadBurnoutBuffer(into));
        EXPECT_EQ(Words(into), Words(map));

        // Rows 10..12, words 1 and 2 of each.
        std::vector<uint32_t> crop(2 * 3, 0xFFFFFFFF);
        // The 2 is the row stride of the target in words. Columns 32..95 start on a word boundary
        // and fill two words. The bits set in these rows, x = 20, 22 and 24, lie in word 0, so
        // zeros must replace the 0xFFFFFFFF fill.
        ASSERT_TRUE(file.ReadBurnoutCrop(crop.data(), 2, CXRect(32, 10, 96, 13)));
        const std::vector<uint32_t> all = Words(map);
        // The full map has 3 words a row, the crop 2: for r = 2, w = 1, crop word 5 must equal map
        // word 12 * 3 + 2 = 38.
        for (int r = 0; r < 3; ++r)
            for (int w = 0; w < 2; ++w)
                EXPECT_EQ(crop[size_t(r * 2 + w)], all[size_t((10 + r) * 3 + 1 + w)]) << r << "," << w;
    }
}

TEST_F(RawImageFileBitmaps, OldFormAndNoMap)
{
    // The old form: bare words, 786432 bytes for a map of 4080 x 3072.
    std::vector<uint32_t> words(786432 / 4);
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = i == 1000 ? 0x40000000u : 0;
    auto h = MakeMetadataCapture(16, 12, false);
    // The old form sits in tag 46276, while the record of the test above is found under 46281.
    h->SetTagBytes(kMainIfd, 46276, words.data(), uint32_t(words.size() * 4), true, kTypeLong);
    std::string old = folder_ / "old.3fr";
    ASSERT_TRUE(WriteHeaderFile(*h, old, true, 0));
    CRawImageFile file(Spec(old), false);
    // The old form's size has to replace this 64 x 64, as the width and height checks show.
    CBitMap32Buffer small(64, 64);
    ASSERT_TRUE(file.ReadBurnoutBuffer(small));
    EXPECT_EQ(small.GetWidth(), 4080);
    EXPECT_EQ(small.GetHeight(), 3072);
    // Word 1000 is row 7 (128 words a row), word 104: pixel 104 * 32 + 1.
    EXPECT_TRUE(small.TestBit(104 * 32 + 1, 7));
    EXPECT_EQ(small.GetMinY(), 7);
    // Without a map of the caller's the old form is refused, logged, and nothing is thrown.
    EXPECT_EQ(file.ReadBurnoutBuffer(), nullptr);
    EXPECT_TRUE(lgtest::LogContains("Reading old format burnout buffer requires preallocated object!"));

    // No map at all: the caller's map and crop are cleared.
    std::string none = folder_ / "none.3fr";
    ASSERT_TRUE(WriteSmallFile(none, false));
    CRawImageFile plain(Spec(none), false);
    CBitMap32Buffer marked(32, 2);
    marked.SetBit(3, 1);
    EXPECT_FALSE(plain.ReadBurnoutBuffer(marked));
    EXPECT_FALSE(marked.TestBit(3, 1));
    EXPECT_EQ(plain.ReadBurnoutBuffer(), nullptr);
    // 64 pixels by 2 rows are 2 * 2 = 4 words; the fill of 7 makes the clearing visible although
    // the call returns false.
    std::vector<uint32_t> crop(4, 7);
    EXPECT_FALSE(plain.ReadBurnoutCrop(crop.data(), 2, CXRect(0, 0, 64, 2)));
    EXPECT_EQ(crop, std::vector<uint32_t>(4, 0));
}

TEST_F(RawImageFileBitmaps, OpcodeListOfTheRawIfd)
{
    // A WarpRectilinear of three planes (plane p: 6p + 0.5, 6p + 1.5, ...) and a GainMap of
    // 2 x 3 points, packed big-endian whatever the file's own byte order.
    const std::string opcodes =
        "op(1, s.pack('>I', 3) + s.pack('>18d', *[k + 0.5 for k in range(18)]) + s.pack('>2d', 0.5, 0.5))"
        " + op(9, s.pack('>10I', 0, 0, 8, 8, 0, 1, 1, 1, 2, 3) + s.pack('>4d', 0.25, 0.25, 0, 0)"
        " + s.pack('>I', 1) + s.pack('>6f', *[1 + k / 8 for k in range(6)]))";
    // The entries are the opcodes that must come back, whatever the count in front says: reading
    // ends with the bytes, and an opcode missing its last 3 bytes is dropped while the complete
    // one before it stays.
    struct sCase {
        const char* name;
        std::string list;
        size_t entries;
    } cases[] = {
        {"two opcodes", "s.pack('>I', 2) + " + opcodes, 2},
        {"a count past the bytes", "s.pack('>I', 0xFFFFFFFF) + " + opcodes, 2},
        {"second opcode cut", "(s.pack('>I', 2) + " + opcodes + ")[:-3]", 1},
        {"no opcodes", "s.pack('>I', 0)", 0},
        {"a count alone, cut", "s.pack('>I', 1)[:3]", 0},
    };
    for (const sCase& c : cases) {
        std::vector<uint8_t> list = lgtest::PackWithPython(c.list);
        for (bool bigEndian : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (bigEndian ? ", big-endian file" : ", little-endian file"));
            // The prefix keeps the two byte orders of a case in separate files.
            const std::string path = folder_ / (std::string(bigEndian ? "mm_" : "ii_") + c.name + ".3fr");
            auto h = MakeMetadataCapture(16, 12, false);
            h->SetTagBytes(kRawIfd, 51022, list.data(), uint32_t(list.size()), true, kTypeUndefined);
            ASSERT_TRUE(WriteHeaderFile(*h, path, bigEndian, 0));
            CRawImageFile file(Spec(path), false);
            const std::vector<sDngOpcode> read = file.ReadEmbeddedBitMaps();
            // Fatal on a mismatch, because read[0] and read[1] are indexed below.
            ASSERT_EQ(read.size(), c.entries);
            if (c.entries == 0)
                continue;
            EXPECT_EQ(read[0].fOpcodeId, sDngOpcode::kWarpRectilinear);
            // Plane 1 starts at k = 6, so its six coefficients are 6.5 to 11.5.
            EXPECT_EQ(CopyModelCoefficients(read[0], 1), (std::vector<double>{6.5, 7.5, 8.5, 9.5, 10.5, 11.5}));
            if (c.entries < 2)
                continue;
            EXPECT_EQ(read[1].fOpcodeId, sDngOpcode::kGainMap);
            EXPECT_EQ(read[1].fMapPointsV, 2);
            EXPECT_EQ(read[1].fMapPointsH, 3);
            // The gains are 1 + k / 8 for k = 0..5, which float holds exactly, so plain equality
            // is enough.
            EXPECT_EQ(read[1].fGains, (std::vector<float>{1, 1.125f, 1.25f, 1.375f, 1.5f, 1.625f}));
        }
    }
    const std::string plain = folder_ / "plain.3fr";
    ASSERT_TRUE(WriteSmallFile(plain, false));
    // A file without the opcode tag gives an empty list, the same result as a list that counts
    // zero opcodes.
    EXPECT_TRUE(CRawImageFile(Spec(plain), false).ReadEmbeddedBitMaps().empty());
}

}  // namespace
