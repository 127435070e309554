// The column and pixel defect records: the column list's rules, its working arrays, and its
// keyed form checked against Python's plistlib both ways.

#include "processing/rawcorrection/ColumnCorrection.h"

#include "core/foundation/Geometry.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamFactory.h"
#include "support/Files.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace {

using tEntry = std::tuple<int32_t, int32_t, int32_t>;  // column, kind, count

// Flattens the list in its stored order, so comparing the result also checks the sorting by
// column.
std::vector<tEntry> Entries(const CColumnCorrection& c)
{
    std::vector<tEntry> out;
    for (const CColumnInfo& e : c.GetColumns())
        out.emplace_back(e.fColumn, e.fPixel, e.fCount);
    return out;
}

// The value is 32770, as the property list test shows. It does not fit a signed 16-bit entry, so
// the pixel map holds it as -32766.
constexpr int32_t kAdded = CColumnInfo::kAdded;

TEST(ColumnCorrection, AddedColumnsKeepTheirDistanceAndCountRepeats)
{
    const struct {
        const char* name;
        std::vector<int32_t> added;
        std::vector<bool> results;
        std::vector<tEntry> entries;
    } cases[] = {
        {"a neighbour two columns away is refused", {100, 102}, {true, false}, {{100, kAdded, 0}}},
        {"three columns away is accepted and sorted", {103, 100}, {true, true}, {{100, kAdded, 0}, {103, kAdded, 0}}},
        {"one column to the left is refused", {100, 99}, {true, false}, {{100, kAdded, 0}}},
        {"a repeat counts and returns false", {100, 100, 100}, {true, false, false}, {{100, kAdded, 2}}},
    };
    // Added columns must be at least three apart. The first report of a column stores count 0 and
    // each repeat adds 1, so three reports of column 100 leave a count of 2. A false result can
    // therefore mean either a refusal or a counted repeat.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CColumnCorrection list;
        for (size_t i = 0; i < c.added.size(); ++i)
            EXPECT_EQ(list.AddColumn(c.added[i]), c.results[i]) << "column " << c.added[i];
        EXPECT_EQ(Entries(list), c.entries);
        EXPECT_TRUE(list.IsDirty());
        EXPECT_TRUE(list.HasAddedColumns());
    }
}

TEST(ColumnCorrection, ZeroColumnsOfAScanAreRecordedAsDark)
{
    // 8 columns, 4 rows: columns 2 and 5 are all 0; column 6 is 0 except in the row above
    // the rectangle.
    std::vector<uint16_t> plane(8 * 4, 500);
    for (int32_t y = 0; y < 4; ++y)
        plane[size_t(y * 8 + 2)] = plane[size_t(y * 8 + 5)] = plane[size_t(y * 8 + 6)] = 0;
    plane[6] = 500;
    CColumnCorrection list;
    EXPECT_TRUE(list.AddColumn(3));  // rect column 3 is image column 5
    // Cleared so that the dirty flag checked below can only come from the scan.
    list.SetDirty(false);
    // Recorded columns are relative to the rectangle's left edge: image columns 2, 5 and 6 become
    // 0, 3 and 4. Column 3 changes from added to dark, which leaves no added column, and 3 and 4
    // may stand side by side because the distance rule does not bind the scan.
    list.ScanZeroColumns(plane.data(), 8, CXRect(2, 1, 8, 4));
    EXPECT_EQ(Entries(list), (std::vector<tEntry>{{0, 1, 0}, {3, 1, 0}, {4, 1, 0}}));
    EXPECT_TRUE(list.IsDirty());
    EXPECT_FALSE(list.HasAddedColumns());
    EXPECT_EQ(list.GetPixelKind(3), 1);
    EXPECT_EQ(list.GetPixelKind(1), 0);
    EXPECT_TRUE(list.ContainsColumn(4));
    EXPECT_FALSE(list.ContainsColumn(5));
    // A scanned column is not counted when it is reported again, and an empty rectangle
    // records nothing.
    EXPECT_FALSE(list.AddColumn(0));
    // Top equals bottom here. With no rows to look at, an "all samples are 0" test would hold for
    // each column and mark them all dark.
    list.ScanZeroColumns(plane.data(), 8, CXRect(0, 2, 8, 2));
    EXPECT_EQ(Entries(list), (std::vector<tEntry>{{0, 1, 0}, {3, 1, 0}, {4, 1, 0}}));
}

TEST(ColumnCorrection, AmountsAvoidEdgesAndDarkColumnsAndScaleIntoCorrections)
{
    CColumnCorrection list;
    list.AddColumn(10);
    // The temporary vector lives until the end of this statement, long enough for the scan to read
    // its one sample.
    list.ScanZeroColumns(std::vector<uint16_t>(1, 0).data(), 1, CXRect(0, 0, 1, 1));  // column 0, dark
    std::vector<uint16_t> dark(40, 1);
    dark[20] = 0;
    // The samples at columns 0 and 10 are 1 in this scan; column 10 nevertheless stays in the list
    // as added, so a scan adds dark columns without clearing earlier entries.
    list.ScanZeroColumns(dark.data(), 40, CXRect(0, 0, 40, 1));  // column 20, dark
    // The arrays get their width of 40 before the map is filled from the list; the right edge
    // limit for amounts follows from that width.
    list.Resize(40);
    list.RebuildMap();
    EXPECT_EQ(list.GetPixelMap()[10], int16_t(kAdded));
    EXPECT_EQ(list.GetPixelMap()[20], 1);
    EXPECT_EQ(list.GetPixelMap()[0], 0) << "column 0 stays out of the map";

    // Columns 3 to 37 lie clear of the edges of a 40-column line. Columns 18 and 22 are refused
    // for being two away from dark column 20, while 23 is far enough. An amount of 0 is refused
    // too, but an added column such as 10 may take one.
    const struct {
        int32_t column;
        uint16_t amount;
        bool accepted;
    } cases[] = {{2, 100, false}, {3, 100, true},  {37, 100, true},  {38, 100, false}, {10, 0, false},
                 {18, 100, false}, {22, 100, false}, {23, 300, true}, {10, 60000, true}};
    for (const auto& c : cases)
        EXPECT_EQ(list.SetAmount(c.column, c.amount), c.accepted) << "column " << c.column;

    // The factor is 3/2 in units of 1/4096, so 300 becomes 300 * 6144 >> 12 = 450 and 100 becomes
    // 150.
    ASSERT_TRUE(list.ComputeCorrections(3, 2));  // factor 6144
    EXPECT_EQ(list.GetCorrections()[23], 450);
    EXPECT_EQ(list.GetFlags()[23], 1);
    EXPECT_EQ(list.GetCorrections()[3], 150);
    // 60000 scales to 90000, which no longer fits: the low 16 bits are kept, leaving 24464. The
    // product has to be formed in 32 bits.
    EXPECT_EQ(list.GetCorrections()[10], int16_t(uint16_t((60000u * 6144u) >> 12)));
    EXPECT_EQ(list.GetFlags()[4], 0);
    EXPECT_EQ(list.GetCorrections()[4], 0);
    // A divisor of 0 is refused before anything is written, so the earlier results stay usable.
    EXPECT_FALSE(list.ComputeCorrections(3, 0));
    EXPECT_EQ(list.GetCorrections()[23], 450) << "a refused computation changes nothing";

    uint16_t values[2] = {0x1234, 0xFF00};
    CColumnCorrection::ByteSwap16(values, 2);
    EXPECT_EQ(values[0], 0x3412);
    EXPECT_EQ(values[1], 0x00FF);
}

TEST(PixelCorrection, PassesPixelsThroughUnchanged)
{
    CPixelCorrection correction;
    EXPECT_EQ(correction.fMode, 1);
    const std::vector<uint16_t> source = {1, 2, 3, 4, 5, 6, 7};
    std::vector<uint16_t> destination(7, 0);
    // A count of 2 moves six samples, three per pixel. The seventh stays 0, which shows that
    // nothing is written past the end.
    correction.Correct(source.data(), destination.data(), 2);
    EXPECT_EQ(destination, (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 0}));
}

class ColumnCorrectionKeys : public ::testing::Test {
protected:
    // ReadPlist goes through gStreamFactory, so the factory has to exist before a test body runs.
    void SetUp() override { InitStreamFactory(); }

    std::string WritePlist(CKeyCoder& coder)
    {
        CStreamDirectMemory stream(nullptr, 4096);
        EXPECT_EQ(coder.WriteToStream(stream, false), 0);
        // The position after writing is the length of the data, so it must be taken before the
        // stream is rewound for reading.
        std::string bytes(size_t(stream.GetPosition()), '\0');
        stream.SetPosition(0);
        stream.ReadBytes(bytes.data(), bytes.size());
        const std::string path = folder_ / "columns.plist";
        lgtest::WriteFile(path, bytes);
        return path;
    }
    std::unique_ptr<CKeyCoder> ReadPlist(const std::string& path)
    {
        std::string bytes = lgtest::ReadFile(path);
        CStreamDirectMemory stream(bytes.data(), bytes.size());
        // The stream and its buffer end with this function while the coder lives on, so the coder
        // must have read what it needs by the time it is returned.
        return gStreamFactory->NewKeyCoder(&stream, uint32_t(bytes.size()));
    }
    std::string Python(const std::string& body, const std::string& path)
    {
        // The file path reaches the script as sys.argv[1]. Each call overwrites run.py, and a
        // Python error shows up as a non-zero status together with its output.
        lgtest::WriteFile(folder_ / "run.py", "import plistlib,sys\n" + body);
        auto result = lgtest::RunCommand("python3 " + folder_ / "run.py" + " '" + path + "'");
        EXPECT_EQ(result.status, 0) << result.output;
        return result.output;
    }

    lgtest::TempFolder folder_;
};

TEST_F(ColumnCorrectionKeys, ThreeEntriesTravelThroughPlistLibAndBack)
{
    CColumnCorrection written;
    written.AddColumn(300);
    written.AddColumn(40);
    written.AddColumn(40);
    std::vector<uint16_t> plane = {1, 0, 1};
    written.ScanZeroColumns(plane.data(), 3, CXRect(0, 0, 3, 1));  // column 1, dark
    CKeyCoderMac coder;
    // Success is 0 for WriteKeys but 1 for ReadKeys.
    ASSERT_EQ(written.WriteKeys(coder), 0);
    const std::string path = WritePlist(coder);

    // Every record stores the streamable base's version.
    const std::string version = std::to_string(CStreamable().GetVersion());
    EXPECT_EQ(Python("d = plistlib.load(open(sys.argv[1], 'rb'))\n"
                     "print(d['streamableVersion'], d['ColCount'], "
                     "[(c['Column'], c['Pixel'], c['count']) for c in d['Column']], "
                     "{c['streamableVersion'] for c in d['Column']})\n",
                     path),
              version + " 3 [(1, 1, 0), (40, 32770, 1), (300, 32770, 0)] {" + version + "}\n");

    auto reader = ReadPlist(path);
    ASSERT_NE(reader, nullptr);
    CColumnCorrection read;
    read.AddColumn(7);  // replaced by the archive's entries
    ASSERT_EQ(read.ReadKeys(*reader), 1);
    EXPECT_EQ(Entries(read), Entries(written));
}

TEST_F(ColumnCorrectionKeys, ColCountIsBoundedByTheEntriesTheArchiveHolds)
{
    const std::string two = "[{'Column': 12, 'Pixel': 32770, 'count': 3}, {'Column': 90, 'Pixel': 1, 'count': 0}]";
    const struct {
        const char* name;
        std::string dictionary;
        std::vector<tEntry> entries;
    } cases[] = {
        {"a huge count", "{'ColCount': 2000000000, 'Column': " + two + "}", {{12, kAdded, 3}, {90, 1, 0}}},
        {"a count below the entries", "{'ColCount': 1, 'Column': " + two + "}", {{12, kAdded, 3}}},
        {"a negative count", "{'ColCount': -5, 'Column': " + two + "}", {}},
        {"a count without entries", "{'ColCount': 70000}", {}},
        {"no keys", "{}", {}},
        {"an element that is no record", "{'ColCount': 2, 'Column': [7, {'Column': 90, 'Pixel': 1, 'count': 0}]}",
         {{0, 0, 0}, {90, 1, 0}}},
    };
    // ColCount can shorten the list but not lengthen it: 2000000000 yields the two entries
    // present, 1 yields the first, and -5 none. An element that is no record still takes its place
    // as zeros, so later entries keep their position. Reading succeeds in each case, and the
    // column 50 added beforehand is gone even when there are no keys.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder_ / "in.plist";
        Python("plistlib.dump(" + c.dictionary + ", open(sys.argv[1], 'wb'))\n", path);
        auto reader = ReadPlist(path);
        ASSERT_NE(reader, nullptr);
        CColumnCorrection read;
        read.AddColumn(50);
        EXPECT_EQ(read.ReadKeys(*reader), 1);
        EXPECT_EQ(Entries(read), c.entries);
    }
}

}  // namespace
