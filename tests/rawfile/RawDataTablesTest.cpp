// The black noise, defect and multi-shot tables of the maker note: the black standard
// deviation's tags, warnings, cache and recalculation rule, the lists and their dumps, dark
// levels, top black and correction data.

#include "core/rawfile/RawImageFileData.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/StreamFactory.h"
#include "core/rawfile/RawTiffHeader.h"
#include "core/rawfile/RawTiffIfd.h"
#include "core/rawfile/TiffTagsPrivate.h"
#include "foundation/DebugTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

using namespace TiffTags;

namespace {

using Data = CRawImageFileData;

// ASSERT_TRUE returns from the function it stands in, so it needs a void one. A failure here ends
// only this helper, and the calling test runs on with the id unset.
void SetId(CRawTiffHeader& h, uint64_t id)
{
    ASSERT_TRUE(Data::SetImageUniqueID(&h, id));
}

// A header whose maker note has tag 64 = r (when given) and tag 32 = integer (when given).
std::unique_ptr<CRawTiffHeader> BsdHeader(std::optional<double> r, std::optional<int32_t> integer, uint64_t id = 0)
{
    auto h = std::make_unique<CRawTiffHeader>();
    h->CreateIfd(kMakerNoteIfd);
    // An id of 0 means that none is written, which keeps the header out of the cache of
    // deviations.
    if (id != 0)
        SetId(*h, id);
    if (r) {
        // EXPECT and not ASSERT, because this function returns a value and a fatal assertion
        // compiles only in a void one.
        EXPECT_TRUE(h->SetDoubleTag(kMakerNoteIfd, kBlackStandardDeviationRMaker, *r));
    }
    if (integer) {
        EXPECT_TRUE(h->SetIntegerTag(kMakerNoteIfd, kBlackStandardDeviationMaker, *integer, kTypeLong));
    }
    return h;
}

// The value a header gives, or nothing when the result is false.
std::optional<double> Bsd(const CRawTiffHeader& h)
{
    // Starts at -1, so a call that reports success without writing a value shows up as a wrong
    // result.
    double sd = -1;
    if (!Data::GetBlackStandardDeviation(&h, &sd))
        return std::nullopt;
    return sd;
}

TEST(RawDataTables, BlackStandardDeviationTagsAndWarnings)
{
    struct sCase {
        const char* name;
        std::optional<double> r;
        std::optional<int32_t> integer;
        std::optional<double> expected;
        const char* warning;
    };
    // The real tag decides alone when it is there: 10001 is refused without falling back to the
    // good integer 5. For the integer tag both 0 and 10000 are already out of range, and a missing
    // tag is a plain failure with no warning expected.
    const sCase cases[] = {
        {"real tag with fraction", 12.5, 7, 12.5, nullptr},
        {"real tag too large wins over a good integer", 10001, 5, std::nullopt,
         "returned stdDev=10001.00"},
        {"real tag negative", -0.5, std::nullopt, std::nullopt, "returned stdDev=-0.50"},
        {"integer only", std::nullopt, 7, 7.0, nullptr},
        {"integer 0", std::nullopt, 0, std::nullopt, "kBlackStandardDeviationMaker) returned stdDev=0"},
        {"integer 10000", std::nullopt, 10000, std::nullopt, "kBlackStandardDeviationMaker) returned stdDev=10000"},
        {"no tag", std::nullopt, std::nullopt, std::nullopt, nullptr},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // No id is given, so each result comes from the tags and not from a value another case has
        // cached.
        auto h = BsdHeader(c.r, c.integer);
        EXPECT_EQ(Bsd(*h), c.expected);
        // A null warning means that the log is not looked at, not that it must be empty.
        if (c.warning != nullptr) {
            EXPECT_TRUE(lgtest::LogContains(c.warning));
        }
    }
}

TEST(RawDataTables, SetValueIsCachedByImageIdOnlyWhenInRange)
{
    // The cache outlives the headers and is shared by the tests of this process, so each test that
    // fills it takes ids from a range of its own.
    const uint64_t id = 0x5E7000000001ull;
    auto h = BsdHeader(std::nullopt, std::nullopt, id);
    ASSERT_TRUE(Data::SetBlackStandardDeviation(h.get(), 3.25));
    int32_t integer = 0;
    ASSERT_TRUE(h->GetIntegerTag(kMakerNoteIfd, kBlackStandardDeviationMaker, integer));
    // The integer tag keeps only the whole part of 3.25. The fraction survives in the real tag and
    // in the cache.
    EXPECT_EQ(integer, 3);
    // A fresh read of the unchanged file (same id, other tag values) still gives the value.
    EXPECT_EQ(Bsd(*BsdHeader(9.0, 9, id)), 3.25);
    // Out of range: both tags written, logged, and the cache keeps the last good value.
    ASSERT_TRUE(Data::SetBlackStandardDeviation(h.get(), 12000));
    // An out-of-range value is still written and the call still succeeds. Only the cache refuses
    // it, which is why the next header with this id gives 3.25 and not 12000.
    EXPECT_TRUE(lgtest::LogContains("CRawImageFileData::SetBlackStandardDeviation() got stdDev=12000"));
    ASSERT_TRUE(h->GetIntegerTag(kMakerNoteIfd, kBlackStandardDeviationMaker, integer));
    EXPECT_EQ(integer, 12000);
    double r = 0;
    ASSERT_TRUE(h->GetDoubleTag(kMakerNoteIfd, kBlackStandardDeviationRMaker, r));
    EXPECT_NEAR(r, 12000, 1e-6);
    EXPECT_EQ(Bsd(*BsdHeader(9.0, 9, id)), 3.25);
    // Files without an id are never cached.
    auto anonymous = BsdHeader(std::nullopt, std::nullopt);
    ASSERT_TRUE(Data::SetBlackStandardDeviation(anonymous.get(), 4.5));
    // This header has no id either. Had 4.5 been cached under "no id", it would come back here in
    // place of the header's own 9.0.
    EXPECT_EQ(Bsd(*BsdHeader(9.0, 9)), 9.0);
    // A value whose integer part has no 32-bit form is refused before anything is written.
    EXPECT_FALSE(Data::SetBlackStandardDeviation(anonymous.get(), NAN));
    EXPECT_FALSE(Data::SetBlackStandardDeviation(anonymous.get(), 1e12));
}

// The order of the reads matters, because a hit makes its entry the most recently used. Changing,
// adding or moving a read can change which entry is evicted next.
TEST(RawDataTables, CacheEvictsTheLeastRecentlyUsedOfAThousand)
{
    const uint64_t base = 0xCAC4E00000000ull;
    auto h = BsdHeader(std::nullopt, std::nullopt);
    // 1000 new ids push out everything older.
    for (uint64_t i = 0; i < 1000; ++i) {
        // One header serves for all the entries, since the cache goes by the id at the time of the
        // call. Entry i holds 1 + i / 1000, so entry 2 gives 1.002 and entry 999 gives 1.999.
        SetId(*h, base + i);
        ASSERT_TRUE(Data::SetBlackStandardDeviation(h.get(), 1.0 + double(i) / 1000));
    }
    // Using entry 0 makes entry 1 the least recently used; one more id removes exactly it.
    EXPECT_EQ(Bsd(*BsdHeader(50.0, std::nullopt, base)), 1.0);
    SetId(*h, base + 5000);
    ASSERT_TRUE(Data::SetBlackStandardDeviation(h.get(), 2.5));
    // The 50.0 in the tag marks a miss: it comes back only when the cache has no value for the id.
    EXPECT_EQ(Bsd(*BsdHeader(50.0, std::nullopt, base + 1)), 50.0) << "evicted";
    EXPECT_EQ(Bsd(*BsdHeader(50.0, std::nullopt, base)), 1.0);
    // Entry 2 is now the oldest, so this also shows that the miss on entry 1 stored nothing. Had
    // the 50.0 read from the tag been cached, entry 2 would have been pushed out.
    EXPECT_EQ(Bsd(*BsdHeader(50.0, std::nullopt, base + 2)), 1.002);
    EXPECT_EQ(Bsd(*BsdHeader(50.0, std::nullopt, base + 999)), 1.999);
    EXPECT_EQ(Bsd(*BsdHeader(50.0, std::nullopt, base + 5000)), 2.5);
}

TEST(RawDataTables, CacheIsSharedSafelyByThreads)
{
    // Files are described on task threads: stores and finds of overlapping ids at once.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop changes it while the threads
        // run. The counter is shared by reference and therefore atomic.
        threads.emplace_back([t, &wrong] {
            auto h = BsdHeader(std::nullopt, std::nullopt);
            for (int i = 0; i < 1500; ++i) {
                // 7 and 1200 have no common factor, so each thread goes through all 1200 ids
                // within its 1500 rounds. That is more than the 1000 the cache holds, so entries
                // are evicted while other threads look them up.
                uint64_t id = 0x7417000000000ull + uint64_t((i * 7 + t) % 1200);
                SetId(*h, id);
                if (!Data::SetBlackStandardDeviation(h.get(), double(id % 97)))
                    ++wrong;
                double sd = 0;
                // The value follows from the id alone, so it does not matter which thread stored
                // it last. After an eviction the thread's own header still holds the same number,
                // and a false result is not counted, so only a value belonging to another id is an
                // error.
                if (Data::GetBlackStandardDeviation(h.get(), &sd) && sd != double(id % 97))
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(RawDataTables, RecalculationRule)
{
    struct sCase {
        const char* name;
        // Leading digits are read as one number with each dot as a 0, up to the first other
        // character. So 3.4 becomes 304 and lies below 3.3.1 at 30301, while 3.4.0 becomes 30400
        // and is past the limit. "2.9.1 (beta 4)" stops at the space with 20901; the 4 is not
        // appended.
        const char* revision;
        int32_t ccdType;
        // The limit grows with the square root of the gain: gain 4 gives 2 x 4.65 = 9.30, so a
        // deviation of 9.0 is still below it. A missing or negative gain counts as 1, and gain 0
        // never asks for a recalculation here, even with 5.0 over the plain limit.
        std::optional<double> analogGain;
        // At 501 ms not even a deviation of 50 asks for a recalculation, so the exposure time is a
        // condition of its own and not just a factor in the limit.
        int32_t exposureMs;
        double sd;
        bool needed;
    };
    // Limit for gain 1 and 100 ms: 0.02 x sqrt(15) x 60 = 4.65.
    const sCase cases[] = {
        {"small deviation", "3.3.1", 17, 1.0, 100, 1.6, false},
        {"large deviation", "3.3.1", 17, 1.0, 100, 5.0, true},
        {"3.3.9 is 30309", "3.3.9", 17, std::nullopt, 100, 5.0, true},
        {"3.3.99 is 303099", "3.3.99", 17, 1.0, 100, 5.0, false},
        {"3.4 is 304", "3.4", 17, 1.0, 100, 5.0, true},
        {"3.4.0 is 30400", "3.4.0", 17, 1.0, 100, 5.0, false},
        {"digits and dots first", "2.9.1 (beta 4)", 17, 1.0, 100, 5.0, true},
        {"a long revision stays past the limit", "3.3.99999999999999999999999", 17, 1.0, 100, 5.0, false},
        {"other sensors", "3.3.1", 18, 1.0, 100, 5.0, false},
        {"gain 4 doubles the limit", "3.3.1", 17, 4.0, 100, 9.0, false},
        {"negative gain counts as 1", "3.3.1", 17, -2.0, 100, 5.0, true},
        {"gain 0", "3.3.1", 17, 0.0, 100, 5.0, false},
        {"long exposures", "3.3.1", 17, 1.0, 501, 50.0, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The deviation goes in as the real tag without an id, so the rule sees this case's value
        // and no cached one.
        auto h = BsdHeader(c.sd, std::nullopt);
        h->SetStringTag(kMakerNoteIfd, kHostRevisionMaker, c.revision);
        h->SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, c.ccdType, kTypeShort);
        if (c.analogGain) {
            double gain = *c.analogGain;
            // The signed rational type is needed for the case with gain -2.
            h->SetMultiDoubleTag(kMakerNoteIfd, kAnalogGainMaker, &gain, 1, kTypeSRational);
        }
        // The rule takes the exposure time from the first of the seven timing values; the others
        // stay 0.
        int32_t timing[7] = {c.exposureMs, 0, 0, 0, 0, 0, 0};
        Data::SetExposureTimingVariables(h.get(), timing);
        EXPECT_EQ(Data::BlackStandardDeviationRecalcNeeded(h.get()), c.needed);
    }
    // Each tag the rule needs is needed.
    auto h = BsdHeader(5.0, std::nullopt);
    // The tags are added one at a time, with a deviation of 5.0 that would call for a
    // recalculation if all were there. A missing tag must give false, not a guess.
    h->SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, 17, kTypeShort);
    EXPECT_FALSE(Data::BlackStandardDeviationRecalcNeeded(h.get())) << "no host revision";
    h->SetStringTag(kMakerNoteIfd, kHostRevisionMaker, "3.3.1");
    EXPECT_FALSE(Data::BlackStandardDeviationRecalcNeeded(h.get())) << "no timing values";
}

TEST(RawDataTables, ListsAndTheirMissingOrUnloadedData)
{
    CRawTiffHeader h;
    h.CreateIfd(kMakerNoteIfd);
    EXPECT_TRUE(Data::GetHsMulti(&h).empty());
    EXPECT_TRUE(lgtest::LogContains("Warning: GetHsMulti() found 0 entries (expected 192)"));
    // The values run from -50 to 141, so a read that loses the sign fails.
    std::vector<int32_t> hs(192);
    for (size_t i = 0; i < hs.size(); ++i)
        hs[i] = int32_t(i) - 50;
    h.SetMultiIntegerTag(kMakerNoteIfd, kMultiHsMaker, hs.data(), 192, kTypeSLong);
    EXPECT_EQ(Data::GetHsMulti(&h), hs);
    // 70000 does not fit in 16 bits, so this list must be read at full width.
    std::vector<int32_t> columns = {12, 400, 70000};
    h.SetMultiIntegerTag(kMakerNoteIfd, kMsMultiColMaker, columns.data(), 3, kTypeLong);
    EXPECT_EQ(Data::GetMsMultiCol(&h), columns);
    std::vector<int16_t> blemishes = {-3, 7, 32767};
    h.SetMultiShortTag(kMakerNoteIfd, kBlemishListMaker, blemishes.data(), 3, kTypeSShort);
    EXPECT_EQ(Data::GetBlemishList(&h), blemishes);
    // The setter takes signed shorts, so 60000 goes in as the same bits, -5536, and must come back
    // as the unsigned 60000.
    std::vector<int16_t> hot = {0, 2, 5, int16_t(60000)};
    h.SetMultiShortTag(kMakerNoteIfd, kBlackHotPixMaker, hot.data(), 4, kTypeShort);
    EXPECT_EQ(Data::GetBlackHotPixList(&h), (std::vector<uint16_t>{0, 2, 5, 60000}));
    std::vector<int16_t> positions = {0, 0, 1, -1};
    h.SetMultiShortTag(kMakerNoteIfd, kMultiShotPosMaker, positions.data(), 4, kTypeSShort);
    EXPECT_EQ(Data::GetMultiShotPosList(&h), positions);

    // Lists the header reader did not load (over 32768 bytes): present, but without data.
    CRawTiffHeader big;
    // Each tag announces 40000 shorts, 80000 bytes, but has a null data pointer. The getters must
    // go by the loaded data and not by the count, or they would read through that pointer.
    big.CreateIfd(kMakerNoteIfd);
    for (uint16_t tag : {kBlemishListMaker, kBlackHotPixMaker, kMultiShotPosMaker, kMultiHsMaker})
        ASSERT_TRUE(big.SetTag(kMakerNoteIfd, tag, kTypeSShort, 40000, 4096, nullptr, false));
    EXPECT_TRUE(Data::GetBlemishList(&big).empty());
    // The blemish list is the one that stays silent here; the other three leave a message.
    EXPECT_FALSE(lgtest::LogContains("kBlemishListMaker"));
    EXPECT_TRUE(Data::GetBlackHotPixList(&big).empty());
    EXPECT_TRUE(lgtest::LogContains("kBlackHotPixMaker Tag incorrectly read by CRawTiffTag::ReadFrom(maxBytes =32768)!! "));
    EXPECT_TRUE(Data::GetMultiShotPosList(&big).empty());
    EXPECT_TRUE(lgtest::LogContains("kMultiShotPosMaker Tag incorrectly read"));
    EXPECT_TRUE(Data::GetHsMulti(&big).empty());
    // The number in the message is the count the tag announces, although no value was loaded.
    EXPECT_TRUE(lgtest::LogContains("Warning: GetHsMulti() found 40000 entries (expected 192)"));
}

TEST(RawDataTables, DumpsOfTheDefectListsStopAtTheListsEnd)
{
    // This must come before the dumps: the blemish dump appends to its file, so lines from an
    // earlier run would break the exact comparison below.
    std::filesystem::path support = lgtest::FreshSupportFolder();
    CRawTiffHeader h;
    h.CreateIfd(kMakerNoteIfd);
    // Row 0 clean, row 1 two hot pixels, row 2 announces three but the list holds one more.
    std::vector<int16_t> hot = {0, 2, 5, 9, 3, 1};
    h.SetMultiShortTag(kMakerNoteIfd, kBlackHotPixMaker, hot.data(), uint32_t(hot.size()), kTypeShort);
    std::vector<int16_t> blemishes = {-4, 12};
    h.SetMultiShortTag(kMakerNoteIfd, kBlemishListMaker, blemishes.data(), 2, kTypeSShort);
    gDebugManager->SetValue("DumpBlackImage", false, 1);
    gDebugManager->SetValue("DumpBlemish", false, 1);
    Data::GetBlackHotPixList(&h);
    Data::GetBlemishList(&h);
    Data::GetBlemishList(&h);  // appended, not replaced
    // The keys are removed so that later tests which read these lists do not write dump files.
    gDebugManager->RemoveKey("DumpBlackImage", false);
    gDebugManager->RemoveKey("DumpBlemish", false);
    EXPECT_TRUE(lgtest::LogContains("kBlackHotPixMaker has size 6"));
    EXPECT_TRUE(lgtest::LogContains("kBlemishListMaker has size 2"));
    // The list is a run of rows, each a count followed by that many columns: 0, then 2 with 5 and
    // 9, then 3 with only 1 left. The last line keeps the announced 3 but prints the single column
    // there is, so the dump never reads past the sixth value.
    EXPECT_EQ(lgtest::ReadWholeFile(support / "TWDumpDir" / "blackImage.txt"),
              "blackHotPixListSize=6\nnumvals      Y      X\n"
              "     0      0 \n"
              "     2      1       5      9\n"
              "     3      2       1\n");
    // The index starts again at 0 for the second call, as each dump numbers its own list.
    EXPECT_EQ(lgtest::ReadWholeFile(support / "TWDumpDir" / "BlemishRead.txt"),
              "     0     -4\n     1     12\n     0     -4\n     1     12\n");
}

TEST(RawDataTables, DarkAndOverClockValues)
{
    struct sCase {
        const char* name;
        std::vector<double> stored;
        int32_t room;
        bool ok;
        std::vector<double> levels;
    };
    // Stored values come in threes and the level is the third of each. So 1, 2, 30.5 gives 30.5,
    // and 4, 5, -6 gives 0 because a negative level is raised to 0. Seven values are no whole
    // number of triplets and are refused, while more triplets than there is room for are cut: six
    // with room for five give five.
    const sCase cases[] = {
        {"two triplets", {1, 2, 30.5, 4, 5, -6}, 5, true, {30.5, 0}},
        {"seven values", {1, 2, 3, 4, 5, 6, 7}, 5, false, {}},
        {"room for one triplet", {1, 2, 3, 4, 5, 6}, 1, true, {3}},
        {"five of six triplets", std::vector<double>(18, 2.0), 5, true, {2, 2, 2, 2, 2}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        CRawTiffHeader h;
        h.SetMultiDoubleTag(kMakerNoteIfd, kDarkCalculationValuesMaker, c.stored.data(), uint32_t(c.stored.size()),
                            kTypeSRational);
        std::vector<double> levels(std::max(c.room, 1), -1);
        // The count is the room on the way in and the number of levels on the way out, so it has
        // to be set again before each call.
        int32_t count = c.room;
        ASSERT_EQ(Data::GetDarkLevels(&h, levels.data(), &count), c.ok);
        if (c.ok) {
            levels.resize(size_t(count));
            EXPECT_EQ(levels, c.levels);
        }
    }
    CRawTiffHeader none;
    double values[8];
    int32_t count = 8;
    EXPECT_FALSE(Data::GetDarkLevels(&none, values, &count));
    CRawTiffHeader h;
    double vertical[3] = {1.5, 2.5, 3.5}, horizontal[2] = {0.25, 0.75};
    h.SetMultiDoubleTag(kMakerNoteIfd, kVerticalOverClockLevelMaker, vertical, 3, kTypeRational);
    h.SetMultiDoubleTag(kMakerNoteIfd, kHorizontalOverClockStdDeviationMaker, horizontal, 2, kTypeRational);
    count = 8;
    // The last argument picks the list: 0 the vertical levels, 1 the horizontal values, and 2 is
    // refused.
    ASSERT_TRUE(Data::GetOverClockValues(&h, values, &count, 0));
    EXPECT_EQ(std::vector<double>(values, values + count), (std::vector<double>{1.5, 2.5, 3.5}));
    // With room for one, the call still succeeds and gives the first of the two stored values.
    count = 1;
    ASSERT_TRUE(Data::GetOverClockValues(&h, values, &count, 1));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(values[0], 0.25);
    EXPECT_FALSE(Data::GetOverClockValues(&h, values, &count, 2));
}

TEST(RawDataTables, TopBlackAndCorrectionDataBlocks)
{
    CRawTiffHeader h;
    h.CreateIfd(kMakerNoteIfd);
    CXPoint size;
    // The same array serves twice: with all three values the tag is refused, with the first two it
    // is accepted.
    int32_t three[3] = {2, 10, 1};
    h.SetMultiIntegerTag(kMakerNoteIfd, kTopBlackSizeMaker, three, 3, kTypeLong);
    EXPECT_FALSE(Data::GetTopBlackSize(&h, &size)) << "exactly two values";
    h.SetMultiIntegerTag(kMakerNoteIfd, kTopBlackSizeMaker, three, 2, kTypeLong);
    ASSERT_TRUE(Data::GetTopBlackSize(&h, &size));
    // The stored order is the reverse of the point's: 2, 10 in the tag becomes the point (10, 2).
    EXPECT_EQ(size, CXPoint(10, 2));
    std::vector<uint8_t> black(40, 7);
    h.SetTagBytes(kMakerNoteIfd, kTopBlackDataMaker, black.data(), 40, true, kTypeShort);
    uint32_t offset = 0, bytes = 0;
    EXPECT_FALSE(Data::GetTopBlackDataInfo(&h, &offset, &bytes)) << "UNDEFINED only";
    // Deleting does not depend on the data's type: the block just refused for being SHORT goes,
    // and the size tag goes with it. A second call finds nothing and returns false.
    EXPECT_TRUE(Data::DeleteTopBlackData(&h));
    EXPECT_EQ(h.GetTag(kMakerNoteIfd, kTopBlackSizeMaker), nullptr);
    EXPECT_FALSE(Data::DeleteTopBlackData(&h));

    struct sCase {
        const char* name;
        // Written at byte 4 of the record, this counts the record from its first byte. The
        // smallest length that covers its own word is therefore 8, so 6 is refused, and 25 is
        // refused because it runs past a block of 24.
        uint32_t lengthWord;
        uint32_t recordBytes;
        bool stored;
    };
    const sCase cases[] = {
        {"whole record", 24, 24, true},
        {"record inside a larger block", 16, 24, true},
        {"length past the block", 25, 24, false},
        {"length shorter than its own word", 6, 24, false},
        {"no room for the length word", 4, 7, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        CRawTiffHeader target;
        // Always 32 bytes, more than any case passes on, so that writing the length word stays in
        // bounds even where the block is given as 7 bytes.
        std::vector<uint8_t> record(32, 0xAB);
        std::memcpy(record.data() + 4, &c.lengthWord, 4);  // little-endian on this platform
        EXPECT_EQ(Data::SetCorrectionData(&target, record.data(), c.recordBytes), c.stored);
        const uint8_t* data = nullptr;
        uint32_t count = 0;
        // A refused record must leave no tag behind, so reading it back fails exactly when storing
        // it did.
        EXPECT_EQ(Data::GetCorrectionData(&target, &data, &count), c.stored);
        if (c.stored) {
            // The length word decides how much is kept, not the size of the block: a length of 16
            // in a block of 24 stores 16 bytes.
            EXPECT_EQ(count, c.lengthWord);
            EXPECT_EQ(std::vector<uint8_t>(data, data + count),
                      std::vector<uint8_t>(record.begin(), record.begin() + c.lengthWord));
        }
    }
}

}  // namespace
