/*
 * Checks timelines, date texts, number and ratio conversion, file name extensions, and the memory,
 * version and clock figures of the running system. Two timeline tests read a clock variable they
 * set by hand, which makes their expected times exact. The table tests compare pure conversions
 * row by row. The tests that read the real clock or memory can only check bounds, because those
 * figures move while they run.
 */
#include "core/foundation/DateTime.h"
#include "core/foundation/SystemUtilities.h"
#include "core/foundation/TimeLine.h"
#include "LumigradeVersion.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

// A clock the test moves by hand, so that timelines need no real waiting.
uint32_t gFakeNow = 0;
// Handed to CTimeLine as its time source. It reads the variable at each call, so a test moves time
// by assigning gFakeNow before the next timeline call. The value carries over between tests, so
// each user sets it before building its timeline.
uint32_t FakeClock()
{
    return gFakeNow;
}

TEST(TimeLine, ReportSubtractsPauses)
{
    gFakeNow = 1000;
    CTimeLine line(FakeClock);
    gFakeNow = 1010;
    line.AddStep("read");
    gFakeNow = 1020;
    line.Pause();
    line.Pause();  // a second Pause adds nothing
    gFakeNow = 1050;
    line.Resume();
    line.Resume();  // nor a Resume without a pause
    gFakeNow = 1070;
    line.AddStep("write");
    gFakeNow = 1100;
    line.Stop();
    gFakeNow = 5000;  // after Stop, now no longer counts
    // Step times count from the start, not from the previous step, less the pause from 1020 to
    // 1050: write is 1070 - 1000 - 30 = 40 and the total is 1100 - 1000 - 30 = 70.
    EXPECT_EQ(line.Report(), " read 10,  write 40,  Total 70");
}

TEST(TimeLine, WithoutStopTheTotalRunsToNowAndUnresumedPausesCountNothing)
{
    gFakeNow = 0xFFFFFFF0u;  // the tick counter wraps during this timeline
    CTimeLine line(FakeClock);
    gFakeNow = 0x10;
    line.Pause();
    // Unsigned subtraction carries over the wrap: 0x10 - 0xFFFFFFF0 is 0x20, which is 32.
    EXPECT_EQ(line.Report(), " Total 32");
}

TEST(TimeLine, RealClockIsMonotonic)
{
    uint64_t a = GetAbsoluteMilliseconds();
    SleepMilliseconds(2);
    uint64_t b = GetAbsoluteMilliseconds();
    // Only a lower bound is checked, since a sleep may last longer than asked.
    EXPECT_GE(b, a + 2);
}

TEST(SystemUtilities, NormalizeDateText)
{
    // Only the colons of the date become dashes; those of the time and the offset stay. One part
    // out of range, or a time without seconds, returns the whole text unchanged instead of
    // converting the valid half.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"2016:03:05 14:22:09", "2016-03-05 14:22:09"},
        {"2016:03:05", "2016-03-05"},
        {"2016:03:05 14:22:09-05:00", "2016-03-05 14:22:09-05:00"},
        {"2016:03:05 14:22:09+01:30", "2016-03-05 14:22:09+01:30"},
        {"2016:13:05", "2016:13:05"},
        {"2016:03:32", "2016:03:32"},
        {"2016:03:05 24:00:00", "2016:03:05 24:00:00"},
        {"2016:03:05 14:60:00", "2016:03:05 14:60:00"},
        {"2016:03:05 14:22", "2016:03:05 14:22"},
        {"2016:03:05 14:22:09+24:00", "2016:03:05 14:22:09+24:00"},
        {"no date", "no date"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NormalizeDateText(c.in), c.out) << c.in;
}

TEST(SystemUtilities, FormatDateTimePatterns)
{
    // Month, day and seconds have one digit, so padded and unpadded fields give different texts.
    CDateTime d(2016, 3, 5, 14, 22, 9, 0);
    // A field is replaced once, at its first place: "DD DD" gives "05 DD". Of a run of Y the first
    // four or two are used and the rest stays, so "YYY" gives "16Y" and a lone Y is kept. Colons
    // in the pattern come out as dots.
    const struct {
        const char* pattern;
        const char* out;
    } cases[] = {
        {"YYYY-MM-DD hh:mm", "2016-03-05 14.22"},
        {"D/M", "5/3"},
        {"DD DD", "05 DD"},
        {"YY", "16"},
        {"YYY", "16Y"},
        {"Y", "Y"},
        {"YYYYYY", "2016YY"},
        {"h:m:s", "14.22.9"},
        {"ss", "09"},
        {"x", "x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatDateTime(std::string(c.pattern), &d), c.out) << c.pattern;
    EXPECT_EQ(FormatDateTime(std::u16string(u"hh:mm é"), &d), u"14.22 é");
    // A null date is accepted; only the length of the result is checked, not its digits.
    EXPECT_EQ(FormatDateTime(std::string("YYYY"), nullptr).size(), 4u);
}

TEST(SystemUtilities, ParseUnsigned)
{
    // Text before the first digit is skipped, and what follows the number stays in the text. A
    // minus counts if only blanks stand between it and the digits, so "- 7" is negative and "-x7"
    // is not. 4294967296 is one more than 32 bits hold: its last digit is left unread and overflow
    // is set. A maxDigits of 0 sets no limit.
    const struct {
        const char* text;
        int maxDigits;
        bool found;
        uint32_t value;
        bool negative, overflow;
        const char* rest;
    } cases[] = {
        {"ab-12cd", 0, true, 12, true, false, "cd"},
        {"4294967296", 0, true, 429496729, false, true, "6"},
        {"4294967295x", 0, true, 4294967295u, false, false, "x"},
        {"123456", 4, true, 1234, false, false, "56"},
        {"- 7", 0, true, 7, true, false, ""},
        {"-x7", 0, true, 7, false, false, ""},
        {"--7", 0, true, 7, true, false, ""},
        {"none", 0, false, 99, false, false, "none"},
    };
    for (const auto& c : cases) {
        uint32_t value = 99;
        // Both flags start as true so that a false afterwards must have been written. They are
        // compared only when a number was found.
        bool negative = true, overflow = true;
        std::string text = c.text;
        EXPECT_EQ(ParseUnsigned(value, negative, overflow, text, c.maxDigits), c.found) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(text, c.rest) << c.text;
        if (c.found) {
            EXPECT_EQ(negative, c.negative) << c.text;
            EXPECT_EQ(overflow, c.overflow) << c.text;
        }
    }
    std::string empty;
    uint32_t v = 0;
    bool n = false, o = false;
    EXPECT_FALSE(ParseUnsigned(v, n, o, empty, 0));
    int32_t signedValue = 0;
    std::string text = "-12";
    EXPECT_TRUE(ParseUnsigned(signedValue, n, o, text, 0));
    // The signed variant also stores the bare magnitude; the caller has to apply the sign from the
    // flag.
    EXPECT_EQ(signedValue, 12);
    EXPECT_TRUE(n);
}

TEST(SystemUtilities, ScaleToRatio)
{
    // The rows fit a pair with 32768 on its larger side, then reduced: 0.3 * 32768 = 9830.4 gives
    // 9830/32768, which is 4915/16384, and 32768 / 1.5 = 21845.3 gives 32768/21845. Zero, negative
    // and tiny scales end as 0/32768, huge ones as 32768/1.
    const struct {
        double scale;
        uint32_t numerator, denominator;
    } cases[] = {
        {0.5, 1, 2},     {2.0, 2, 1},     {1.5, 32768, 21845}, {0.3, 4915, 16384}, {0, 0, 32768},
        {-1, 0, 32768},  {1.0, 1, 1},     {0.25, 1, 4},        {1e9, 32768, 1},    {0.125, 1, 8},
        {1e-7, 0, 32768},
    };
    for (const auto& c : cases) {
        uint32_t ratio = 0;
        ScaleToRatio(c.scale, ratio);
        // The numerator sits in the upper 16 bits and the denominator in the lower 16.
        EXPECT_EQ(ratio >> 16, c.numerator) << c.scale;
        EXPECT_EQ(ratio & 0xFFFF, c.denominator) << c.scale;
    }
    EXPECT_EQ(RatioToText(1 << 16 | 2), "1/2");
}

TEST(SystemUtilities, DoubleToRational)
{
    // Fractions are rounded to tenths and not reduced, so 1 is 10/10 and 0.29999999 becomes 3/10.
    const struct {
        double value;
        int32_t numerator, denominator;
    } cases[] = {
        {100, 100, 1}, {0.5, 5, 10}, {2.8, 28, 10}, {1, 10, 10}, {-2.8, -28, 10}, {0.29999999, 3, 10},
        {0, 77, 1},    {3e9, 77, 1},
    };
    for (const auto& c : cases) {
        // 77 shows that the numerator is left alone for 0 and for 3e9, which is too large for
        // int32_t. The denominator starts at 0, so the expected 1 must have been written.
        int32_t numerator = 77, denominator = 0;
        DoubleToRational(c.value, numerator, denominator);
        EXPECT_EQ(numerator, c.numerator) << c.value;
        EXPECT_EQ(denominator, c.denominator) << c.value;
    }
}

TEST(SystemUtilities, FileNameExtensions)
{
    EXPECT_EQ(GetExtension("name."), "");
    EXPECT_EQ(GetExtension("name"), "");
    EXPECT_EQ(GetExtension("a.b.c"), "c");
    EXPECT_EQ(ChangeExtension("sets.txt", ".plist"), "sets.plist");
    EXPECT_EQ(ChangeExtension("sets", ".plist"), "sets.plist");
    EXPECT_EQ(ChangeExtension("a.b.c", ".plist"), "a.b.plist");
    // The dot belongs to the directory, so the extension is appended, not exchanged.
    EXPECT_EQ(ChangeExtension("dir.d/sets", ".plist"), "dir.d/sets.plist");
    EXPECT_EQ(ChangeExtension(".hidden", ".plist"), ".hidden.plist");
    // Removal repeats and ignores a closing dot, so "a.lay.lay" and "a.lay." both give "a", and
    // ensuring then leaves exactly one extension. A different extension is kept, and the wanted
    // one may be given with or without its dot. An empty extension strips them all.
    const struct {
        const char* name;
        const char* extension;
        const char* removed;
        const char* ensured;
    } cases[] = {
        {"a.lay.lay", "lay", "a", "a.lay"},
        {"a.lay.", "lay", "a", "a.lay"},
        {"photo.fff", ".lay", "photo.fff", "photo.fff.lay"},
        {"photo.fff", "txt", "photo.fff", "photo.fff.txt"},
        {"a.txt", "txt", "a", "a.txt"},
        {"x.tar.gz", "", "x", "x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RemoveExtension(c.name, c.extension), c.removed) << c.name;
        EXPECT_EQ(EnsureExtension(c.name, c.extension), c.ensured) << c.name;
    }
}

// The figure of /proc/meminfo, read here independently.
double MemInfo(const std::string& key)
{
    std::ifstream in("/proc/meminfo");
    std::string name;
    double kilobytes = 0;
    std::string unit;
    // Reads name, number and unit in turn. Lines without a unit would shift the reading, so this
    // finds only keys above the first such line; MemTotal and MemAvailable stand at the top.
    while (in >> name >> kilobytes >> unit) {
        if (name == key + ":")
            return kilobytes * 1024;
    }
    return -1;
}

TEST(SystemUtilities, MemoryFiguresAreReal)
{
    double available = MemInfo("MemAvailable");
    // Stops here if the key was not found, when MemInfo gives -1.
    ASSERT_GT(available, 0);
    // Memory moves while the test runs; a tenth of the machine is a generous band.
    double total = MemInfo("MemTotal");
    EXPECT_NEAR(GetAvailableMemory(), available, total / 10);
    EXPECT_LT(GetAvailableMemory(), 1e19);
    EXPECT_GT(GetFreeMemoryBytes(), 0);
    EXPECT_LE(GetFreeMemoryBytes(), total);
}

TEST(SystemUtilities, VersionAndDate)
{
    EXPECT_EQ(GetBundleVersionText(), std::string("lumigrade version ") + LUMIGRADE_VERSION);
    EXPECT_EQ(GetTimeZoneOffset(), -1);
    CDateTime now;
    GetCurrentDateTime(now);
    EXPECT_GE(now.GetYear(), 2024);
    EXPECT_LT(now.GetMilliseconds(), 1000u);
    EXPECT_TRUE(now.HasGMTOffset());
}

}  // namespace
