/*
 * Checks CDateTime's text forms, offset rule, EXIF parsing, comparison and stored forms against
 * fixed values. The table tests build new dates for each row, so nothing carries over from one row
 * to the next. The storage tests write a date to a memory stream or key coder, then read it into a
 * default-built date, which shows what the stored form keeps and what it loses.
 */
#include "core/foundation/DateTime.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamDirectMemory.h"

#include <gtest/gtest.h>

namespace {

struct sToStringCase {
    int offset;
    bool readable, brief, ms;
    const char* expected;
};

TEST(DateTime, TextFormsFollowFlagsAndOffset)
{
    // Brief drops the offset, and in the readable style the seconds as well. The rows with ms set
    // use a space between date and time even when readable is false. With no offset, the readable
    // form without ms still prints +0000. The -1800 row matters for the sign: its hour part is
    // zero, so the minus has to come from the whole offset.
    const sToStringCase cases[] = {
        {3600, false, false, false, "2019-03-04T05:06:07 +01:00"},
        {3600, true, false, false, "2019-03-04 05:06:07 +0100"},
        {CDateTime::kNoGMTOffset, false, false, false, "2019-03-04T05:06:07"},
        {CDateTime::kNoGMTOffset, true, false, false, "2019-03-04 05:06:07 +0000"},
        {3600, true, true, false, "2019-03-04 05:06"},
        {3600, false, true, false, "2019-03-04T05:06:07"},
        {3600, true, false, true, "2019-03-04 05:06:07.089 +0100"},
        {CDateTime::kNoGMTOffset, true, false, true, "2019-03-04 05:06:07.089 +0000"},
        {CDateTime::kNoGMTOffset, false, false, true, "2019-03-04 05:06:07.089"},
        {3600, false, true, true, "2019-03-04 05:06:07.089"},
        {-5400, false, false, false, "2019-03-04T05:06:07 -01:30"},
        {-1800, false, false, false, "2019-03-04T05:06:07 -00:30"},
        {-1800, true, false, false, "2019-03-04 05:06:07 -0030"},
    };
    for (const auto& c : cases) {
        CDateTime d(2019, 3, 4, 5, 6, 7, c.offset);
        d.SetMilliseconds(89);
        EXPECT_EQ(d.ToString(c.readable, c.brief, c.ms), c.expected)
            << c.offset << " " << c.readable << c.brief << c.ms;
    }
    CDateTime d(2019, 3, 4, 5, 6, 7, 0);
    EXPECT_EQ(d.FormatCompact(), "190304T050607");
    d.SetMilliseconds(5);
    EXPECT_EQ(d.FormatWithMillisecondsColon(), "2019-03-04 05:06:07:005");
    char exif[20];
    d.FormatExif(exif, sizeof exif);
    EXPECT_STREQ(exif, "2019:03:04 05:06:07");
    // Eight bytes hold seven characters and the closing zero, so the text is cut after 2019:03 and
    // is still terminated.
    char small[8];
    d.FormatExif(small, sizeof small);
    EXPECT_STREQ(small, "2019:03");
}

TEST(DateTime, OffsetRuleKeepsBoundsAndDropsOutOfRange)
{
    const struct {
        // Both ends of the range count as valid, -43200 (-12 hours) and 54000 (+15 hours). One
        // second beyond either end is stored as 90000.
        int in, stored;
    } cases[] = {{-43200, -43200}, {54000, 54000}, {-43201, 90000}, {54001, 90000}, {0, 0}, {90000, 90000}};
    for (const auto& c : cases) {
        // The same rule has to hold on all three ways in: constructor, setter and keyed reading.
        CDateTime viaConstructor(2020, 1, 1, 0, 0, 0, c.in);
        CDateTime viaSetter;
        viaSetter.SetGMTOffset(c.in);
        CKeyCoderMac coder;
        coder.SetInt("GMT", c.in);
        CDateTime viaKeys;
        viaKeys.ReadKeys(coder);
        EXPECT_EQ(viaConstructor.GetGMTOffset(), c.stored) << c.in;
        EXPECT_EQ(viaSetter.GetGMTOffset(), c.stored) << c.in;
        EXPECT_EQ(viaKeys.GetGMTOffset(), c.stored) << c.in;
    }
    CKeyCoderMac empty;
    CDateTime noKey(2020, 1, 1, 0, 0, 0, 3600);
    // Reading from a coder without keys doesn't keep the old date: offset 3600 becomes
    // kNoGMTOffset and year 2020 becomes 0.
    noKey.ReadKeys(empty);
    EXPECT_EQ(noKey.GetGMTOffset(), CDateTime::kNoGMTOffset);
    EXPECT_EQ(noKey.GetYear(), 0);
}

TEST(DateTime, ParseExifAcceptsDashesAndRejectsOtherText)
{
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"2019-03-04 05:06:07", true},  {"2019:03:04-05:06:07", true}, {"2019:03:04 05:06:07 trailing", true},
        {"2019/03/04 05:06:07", false}, {"2019:03:0x 05:06:07", false}, {"2019:03:04 05:06:0", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // The starting date differs from the parsed one in each field, so a refused text that had
        // changed anything would show. An accepted text drops the offset but keeps the 42
        // milliseconds.
        CDateTime d(1999, 9, 9, 9, 9, 9, 3600);
        d.SetMilliseconds(42);
        EXPECT_EQ(d.ParseExif(c.text), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(d.GetDateNumber(), 20190304) << c.text;
            EXPECT_EQ(d.GetSecondsOfDay(), 5 * 3600 + 6 * 60 + 7) << c.text;
            EXPECT_EQ(d.GetGMTOffset(), CDateTime::kNoGMTOffset);
            EXPECT_EQ(d.GetMilliseconds(), 42u);
        } else {
            EXPECT_EQ(d.GetDateNumber(), 19990909) << c.text;
            EXPECT_EQ(d.GetGMTOffset(), 3600);
        }
    }
}

TEST(DateTime, IsLaterThanComparesInGmt)
{
    CDateTime a(2019, 3, 4, 0, 30, 0, 3600);    // 23:30 GMT on the 3rd
    CDateTime b(2019, 3, 3, 23, 45, 0, 90000);  // no offset: as it stands
    EXPECT_FALSE(a.IsLaterThan(b));
    EXPECT_TRUE(b.IsLaterThan(a));

    // The date number moves by one, not by a calendar day: March 1 becomes ...0300.
    CDateTime c(2019, 3, 1, 0, 30, 0, 3600);
    CDateTime d(2019, 2, 28, 23, 0, 0, 90000);
    EXPECT_FALSE(d.IsLaterThan(c));  // 20190228 < 20190300

    CDateTime e(2019, 3, 4, 5, 6, 7, 0);
    CDateTime f(2019, 3, 4, 5, 6, 7, 0);
    // Milliseconds count neither for equality nor for order, so 1 and 999 compare as the same
    // moment.
    e.SetMilliseconds(1);
    f.SetMilliseconds(999);
    EXPECT_TRUE(e == f);
    EXPECT_FALSE(e.IsLaterThan(f));
    EXPECT_FALSE(f.IsLaterThan(e));
    EXPECT_FALSE(e == CDateTime(2019, 3, 4, 5, 6, 7, 3600));
}

TEST(DateTime, StreamFormIsNineBytesAndReadLeavesTheZero)
{
    CDateTime written(2019, 3, 4, 5, 6, 7, 3600);
    CStreamDirectMemory s(nullptr, 64);
    s.SetSwap(true);
    written.Write(s);
    ASSERT_EQ(s.GetPosition(), 9u);
    // 2019 is 0x07E3, and with swapping on its high byte comes first. Neither the offset nor the
    // milliseconds are among the nine bytes.
    const uint8_t expected[] = {1, 0x07, 0xE3, 3, 4, 5, 6, 7, 0};
    EXPECT_EQ(0, memcmp(s.GetData(), expected, sizeof expected));

    s.SetPosition(0);
    CDateTime read;
    read.SetMilliseconds(77);
    read.Read(s);
    // Read stops before the closing zero, so a caller that reads on from here meets that byte
    // first.
    EXPECT_EQ(s.GetPosition(), 8u);
    EXPECT_EQ(read.GetDateNumber(), 20190304);
    EXPECT_EQ(read.GetSecondsOfDay(), 18367);
    EXPECT_EQ(read.GetMilliseconds(), 77u);
    EXPECT_EQ(read.GetGMTOffset(), CDateTime::kNoGMTOffset);

    // Length-framed, the next record follows straight after.
    CStreamDirectMemory framed(nullptr, 64);
    written.WriteWithLength(framed);
    // The marker shows that ReadWithLength also passes the zero that Read leaves; otherwise the
    // next byte would be 0.
    framed.WriteUChar(0xAB);
    framed.SetPosition(0);
    CDateTime again;
    EXPECT_TRUE(again.ReadWithLength(framed));
    EXPECT_EQ(framed.ReadUChar(), 0xAB);
}

TEST(DateTime, KeyedFormRoundTripsWithoutVersionKey)
{
    CDateTime written(2021, 12, 31, 23, 59, 58, -18000);
    CKeyCoderMac coder;
    written.WriteKeys(coder);
    EXPECT_FALSE(coder.HasKey("streamableVersion"));
    EXPECT_EQ(coder.GetInt("GMT"), -18000);
    CDateTime read;
    read.ReadKeys(coder);
    EXPECT_TRUE(read == written);
}

}  // namespace
