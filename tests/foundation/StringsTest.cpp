/*
 * Checks text conversion between byte encodings and UTF-16, then case, trimming, number, naming
 * and version helpers, and last the bounded C string functions. Table-driven tests stream the
 * input into the failure message, so a broken row names itself. The locale and system encoding
 * tests hold only in the C locale. The platform test works on shared state, the debug log and the
 * SIMD switch, and sets the switch back on at its end.
 */
#include "core/foundation/PlatformUtilities.h"
#include "core/foundation/ResultCode.h"
#include "core/foundation/Strings.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

TEST(Strings, NumberedEncodingsConvertBothWays)
{
    const struct {
        int id;
        std::string bytes;
        std::u16string text;
    } cases[] = {
        {kTextEncodingWindowsLatin1, "caf\xE9 \x80", u"café €"},
        {kTextEncodingISOLatin1, "caf\xE9", u"café"},
        {kTextEncodingASCII, "plain", u"plain"},
        {kTextEncodingUTF8, "caf\xC3\xA9", u"café"},
        {kTextEncodingDOSJapanese, "\x93\xFA\x96\x7B", u"日本"},
        {kTextEncodingMacJapanese, "\x93\xFA\x96\x7B", u"日本"},
        {kTextEncodingDOSChineseSimplif, "\xD6\xD0\xCE\xC4", u"中文"},
        {kTextEncodingMacChineseSimp, "\xD6\xD0\xCE\xC4", u"中文"},
        {kTextEncodingDOSChineseTrad, "\xA4\xA4\xA4\xE5", u"中文"},
        {kTextEncodingMacChineseTrad, "\xA4\xA4\xA4\xE5", u"中文"},
        {kTextEncodingNonLossyASCII, "caf\\351 \\u4e2d \\\\", u"café 中 \\"},
        // Unlisted ids and the application's encoding are Mac Roman.
        {13, "caf\x8E", u"café"},
        {kTextEncodingApplication, "caf\x8E", u"café"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TextToUnicode(c.bytes, c.id), c.text) << c.id;
        EXPECT_EQ(UnicodeToText(c.text, c.id), c.bytes) << c.id;
    }
    EXPECT_EQ(ConvertTextEncoding("\xE9", kTextEncodingWindowsLatin1, kTextEncodingUTF8), "\xC3\xA9");
    // The Japanese encoding has no é, and since nothing stands before it the result is empty.
    EXPECT_EQ(ConvertTextEncoding("\xC3\xA9", kTextEncodingUTF8, kTextEncodingMacJapanese), "");
}

TEST(Strings, Utf16EncodingHasNoByteOrderMark)
{
    const std::u16string text = u"Ab";
    char buffer[16];
    // Little-endian units without a leading mark: two characters make 4 bytes, where a byte order
    // mark would make 6.
    ASSERT_EQ(UnicodeToBytes(text.data(), text.size(), buffer, sizeof buffer, kTextEncodingUnicode), 4);
    // The length is given explicitly because the text holds zero bytes and would otherwise end
    // after 'A'.
    EXPECT_EQ(std::string(buffer, 4), std::string("A\0b\0", 4));
}

TEST(Strings, ConversionsStopBeforeWhatTheTargetLacks)
{
    // Conversion ends at the first character the target lacks, so "cd" is lost although Latin-1
    // could hold it.
    EXPECT_EQ(UnicodeToText(u"ab中cd", kTextEncodingISOLatin1), "ab");
    EXPECT_EQ(UnicodeToText(u"x€", kTextEncodingASCII), "x");
    // Measuring and a buffer that is too small for the next whole character.
    const std::u16string text = u"é中";
    // A null buffer only measures: 2 bytes for é and 3 for 中 make 5.
    EXPECT_EQ(UnicodeToBytes(text.data(), text.size(), nullptr, 0, kTextEncodingUTF8), 5);
    char buffer[4] = {'?', '?', '?', '?'};
    // é takes 2 of the 4 bytes and 中 needs 3, so it is left out whole rather than split.
    EXPECT_EQ(UnicodeToBytes(text.data(), text.size(), buffer, sizeof buffer, kTextEncodingUTF8), 2);
    // The buffer was filled with '?', so this also proves that a terminator follows the two bytes.
    EXPECT_STREQ(buffer, "\xC3\xA9");
    EXPECT_EQ(UnicodeToBytes(nullptr, 3, buffer, sizeof buffer, kTextEncodingUTF8), 0);
}

TEST(Strings, InvalidBytesGiveNothing)
{
    // 0xC3 opens a two-byte sequence that '(' cannot complete, and the '(' is not returned either.
    EXPECT_EQ(TextToUnicode("\xC3(", kTextEncodingUTF8), u"");
    // The valid "abc" is dropped too; the other direction keeps what precedes a bad character.
    EXPECT_EQ(TextToUnicode("abc\x80", kTextEncodingASCII), u"");
    EXPECT_EQ(TextToUnicode("\xE9", kTextEncodingNonLossyASCII), u"");
    EXPECT_EQ(TextToUnicode("", kTextEncodingUTF8), u"");
    EXPECT_EQ(BytesToUnicode(nullptr, 0, nullptr, kTextEncodingUTF8), 0);
    EXPECT_EQ(UTF8ToUnicode(""), u"");
    EXPECT_EQ(UTF8ToUnicode("\xFF"), u"");
    // The explicit length 5 puts the zero inside the string; the conversion then stops at it.
    EXPECT_EQ(UTF8ToUnicode(std::string("ab\0cd", 5)), u"ab");
}

TEST(Strings, BytesToUnicodeMeasuresAndRefusesSmallBuffers)
{
    EXPECT_EQ(BytesToUnicode(nullptr, 0, "h\xC3\xA9llo", kTextEncodingUTF8), 5);
    // Five characters and the terminator, which the std::u16string constructor below relies on.
    char16_t out[6];
    EXPECT_EQ(BytesToUnicode(out, 6, "h\xC3\xA9llo", kTextEncodingUTF8), 5);
    EXPECT_EQ(std::u16string(out), u"héllo");
    char16_t small[5];
    // Five units leave no room for the terminator, and that throws instead of shortening the text.
    EXPECT_THROW(BytesToUnicode(small, 5, "hello", kTextEncodingUTF8), std::runtime_error);
}

TEST(Strings, CaseOperations)
{
    EXPECT_EQ(ToLowerUTF8("MiXeD Case"), "mixed case");
    EXPECT_EQ(CompareUnicode(u"abc", u"abd") < 0, true);
    EXPECT_EQ(CompareUnicode(u"abc", u"abc"), 0);
    EXPECT_EQ(CompareUnicodeNoCase(u"ABC", u"abc"), 0);
    EXPECT_GT(CompareUnicodeNoCase(u"abd", u"ABC"), 0);

    std::string text = "Hello World", part = "world";
    // Both arguments are upper-cased in place, as the checks on text2 and part2 show, so a caller
    // that needs the original spelling must pass copies.
    EXPECT_TRUE(ContainsNoCase(text, part));
    std::string text2 = "Hello", part2 = "xyz";
    EXPECT_FALSE(ContainsNoCase(text2, part2));
    EXPECT_EQ(text2, "HELLO");
    EXPECT_EQ(part2, "XYZ");
    std::string text3 = "abc", empty;
    // An empty part counts as found.
    EXPECT_TRUE(ContainsNoCase(text3, empty));
}

TEST(Strings, TrimAndExtensions)
{
    char buffer[16] = "name   ";
    TrimTrailingBlanks(buffer);
    EXPECT_STREQ(buffer, "name");
    char blanks[300];
    std::memset(blanks, ' ', sizeof blanks);  // no terminator within 255 bytes: untouched
    TrimTrailingBlanks(blanks);
    EXPECT_EQ(blanks[0], ' ');
    EXPECT_EQ(blanks[299], ' ');

    std::string text = "value;;,";
    // The listed characters are removed in whatever order they stand: first ',' and then both ';'.
    TrimTrailing(text, {';', ','});
    EXPECT_EQ(text, "value");
    std::string all = ";;";
    TrimTrailing(all, {';'});
    EXPECT_EQ(all, "");

    // Reporting and stripping have different limits: "jpeg" is both reported and stripped, while
    // the five characters of "tiff5" are reported but stay in the name.
    const struct {
        const char* name;
        const char* shortExtension;
        const char* stripped;
    } cases[] = {
        {"a.fff", "fff", "a"},      {"x.jpeg", "jpeg", "x"},     {"IMG.3fr", "3fr", "IMG"}, {"README", "", "README"},
        {".ab", "", ".ab"},         {"f.tiff5", "tiff5", "f.tiff5"}, {"abcd", "", "abcd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetShortExtension(c.name), c.shortExtension) << c.name;
        EXPECT_EQ(StripExtension(c.name), c.stripped) << c.name;
    }
}

TEST(Strings, FormatNumberRoundsAndTrims)
{
    // Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3. A negative value that rounds
    // to nothing keeps its sign, as "-0". In the last row 12 digits before the point leave 3 of
    // the 15, so .3456 becomes .346 although 6 decimals were asked for.
    const struct {
        double value;
        int decimals;
        bool keepZeros;
        const char* expected;
    } cases[] = {
        {2.5, 0, false, "3"},
        {-2.5, 0, false, "-3"},
        {1234.5678, 2, false, "1234.57"},
        {1.10, 2, false, "1.1"},
        {1.10, 2, true, "1.10"},
        {100, 0, false, "100"},
        {100, 2, false, "100"},
        {-0.004, 2, false, "-0"},
        {0.5, 3, true, "0.500"},
        // 15 significant digits at most.
        {123456789012.3456, 6, false, "123456789012.346"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatNumber(c.value, c.decimals, false, c.keepZeros), c.expected) << c.value;
    // Only the decimal point is replaced; thousands are not grouped.
    EXPECT_EQ(FormatNumberWithSeparator(1234.5, 1, ",", false), "1234,5");
    EXPECT_EQ(FormatNumberWithSeparator(12, 1, ",", false), "12");
    EXPECT_EQ(FormatNumber(std::numeric_limits<double>::infinity(), 2, false, false), "inf");
}

TEST(Strings, LocaleSeparatorComesFromTheEnvironment)
{
    // The test environment has only the C locales, whose separator is '.'.
    EXPECT_EQ(GetLocaleDecimalSeparator(), ".");
    // This text is right only where the separator is '.', as checked above.
    EXPECT_EQ(FormatNumber(1234.5, 1, true, false), "1234.5");
}

TEST(Strings, TextToDoubleReadsLeniently)
{
    // Comma and point both mark decimals, leading letters are skipped, and reading stops at the
    // first character after the number, so "3-4" gives 3. Two minus signs cancel out. Nine
    // decimals are read in full, while ten give 0 and still report success.
    const struct {
        const char* text;
        bool ok;
        double value;
    } cases[] = {
        {"1,5", true, 1.5},  {"1.5", true, 1.5},   {"-2", true, -2},  {"--2", true, 2},
        {"ab12cd", true, 12}, {"abc", false, 0},    {"-", false, 0},   {"", false, 0},
        {"0.1234567891", true, 0}, {"0.123456789", true, 0.123456789}, {".5", true, 0.5}, {"3-4", true, 3},
    };
    for (const auto& c : cases) {
        // No row expects -99, so finding it afterwards proves that a failed read leaves the output
        // untouched.
        double value = -99;
        EXPECT_EQ(TextToDouble(c.text, value), c.ok) << c.text;
        if (c.ok)
            EXPECT_DOUBLE_EQ(value, c.value) << c.text;
        else
            EXPECT_EQ(value, -99) << c.text;
    }
}

TEST(Strings, MakeUniqueNameNumbersCollisions)
{
    EXPECT_EQ(MakeUniqueName("Setup", {"Setup", "Setup#1"}, 0), "Setup#2");
    // The old suffix is taken off before numbering from 1, so the result is not "Setup#4#1".
    EXPECT_EQ(MakeUniqueName("Setup#4", {"Setup#4"}, 0), "Setup#1");
    // With 1 as the last argument the single match in the list is no collision.
    EXPECT_EQ(MakeUniqueName("Setup", {"Setup"}, 1), "Setup");
    EXPECT_EQ(MakeUniqueName("Setup", {}, 0), "Setup");
    // Names that differ only in case do not collide.
    EXPECT_EQ(MakeUniqueName("setup", {"Setup"}, 0), "setup");
    std::vector<std::string> full = {"S"};
    for (int i = 1; i <= 500; ++i)
        full.push_back("S#" + std::to_string(i));
    // With "S" and #1 to #500 taken the search gives up; callers must treat the empty string as no
    // name found.
    EXPECT_EQ(MakeUniqueName("S", full, 0), "");
}

TEST(Strings, UpdateCounterFromNameReadsFolderNumbers)
{
    // The counter starts at 3, so an expected 3 means the name changed nothing. Two digits as in
    // "Shoot 01" are too few, "0a1" is interrupted, and "Shoot 001" does not lower the counter.
    const struct {
        const char* name;
        int expected;
    } cases[] = {
        {"Shoot 007", 7}, {"Shoot 1234", 1234}, {"Shoot 01", 3}, {"Shoot_042x", 42},
        {"Other 009", 3}, {"Shoot 0a1", 3},     {"Shoot 001", 3},
    };
    for (const auto& c : cases) {
        int counter = 3;
        UpdateCounterFromName(c.name, "Shoot", counter);
        EXPECT_EQ(counter, c.expected) << c.name;
    }
    int counter = 0;
    UpdateCounterFromName("Shoot 99999999999999999999", "Shoot", counter);
    // Twenty digits do not fit 32 bits; the counter stops at the maximum instead of wrapping.
    EXPECT_EQ(counter, INT32_MAX);
}

TEST(Strings, VersionNumberAndFormatting)
{
    // Each part gets two decimal digits: 1 * 10000 + 2 * 100 + 3 = 10203. This way 2.10 (21000)
    // ranks above 2.9 (20900).
    EXPECT_EQ(VersionNumber("1.2.3"), 10203);
    EXPECT_EQ(VersionNumber("1.2"), 10200);
    EXPECT_EQ(VersionNumber("2.10"), 21000);
    // A text without a dot stays the bare number, not 50000, so it does not compare with dotted
    // versions.
    EXPECT_EQ(VersionNumber("5"), 5);
    EXPECT_EQ(VersionNumber("1.x.3"), 10003);
    EXPECT_EQ(ToString(-42), "-42");
    std::string longText(5000, 'x');
    EXPECT_EQ(FormatString("%s-%d", longText.c_str(), 7), longText + "-7");
}

}  // namespace

namespace {

TEST(PlatformUtilities, SystemEncodingIsTheLocalesAndLogLinesShowCodes)
{
    // The tests run in the C locale, whose character set is ASCII.
    EXPECT_EQ(TextToUnicode("abc", kTextEncodingSystem), u"abc");
    EXPECT_EQ(TextToUnicode("\xE9", kTextEncodingSystem), u"");

    // The log is shared, so it is emptied first; otherwise older lines would break the check that
    // code 0 logs nothing.
    gDebugManager->ClearLogLines();
    LogOSErr("FSOpen", 0);
    LogIOReturn("Probe", 0);
    EXPECT_TRUE(gDebugManager->GetLogLines().empty());
    LogOSErr("FSOpen", -43);
    LogIOReturn("Probe", 0x2c0);
    // -43 appears as its 32-bit two's complement, ffffffd5, followed by a literal d that the
    // IOReturn line does not have.
    EXPECT_TRUE(lgtest::LogContains("FSOpen OSErr value: ffffffd5d"));
    EXPECT_TRUE(lgtest::LogContains("Probe IOReturn value: 2c0"));

    EXPECT_TRUE(GetSimdEnabled());
    SetSimdEnabled(false);
    EXPECT_FALSE(GetSimdEnabled());
    // The switch outlives this test, so it is turned back on for those that follow.
    SetSimdEnabled(true);
}

// The bounded helpers never write past the size and always leave a terminated text.
TEST(BoundedText, AppendFormatCutsAndRefusesAFullBuffer)
{
    char buffer[8] = "ab";
    // Seven characters and a terminator fit: "ab" plus "12-xy". A cut still returns 0, so 0 does
    // not mean that the whole text went in.
    EXPECT_EQ(StrAppendFormat(buffer, sizeof buffer, "%d-%s", 12, "xyzzy"), 0);
    EXPECT_STREQ(buffer, "ab12-xy");
    EXPECT_EQ(StrAppendFormat(buffer, sizeof buffer, "%s", "more"), kVarBufferToSmall);
    EXPECT_STREQ(buffer, "ab12-xy");
    EXPECT_EQ(StrAppendFormat(nullptr, 8, "x"), kVarBufferToSmall);
    EXPECT_EQ(StrAppendFormat(buffer, 0, "x"), kVarBufferToSmall);
    EXPECT_EQ(StrAppendFormat(buffer, sizeof buffer, nullptr), kVarBufferToSmall);
    // A camera text holding format characters goes through "%s" unchanged.
    char line[32] = {};
    EXPECT_EQ(StrAppendFormat(line, sizeof line, "%s", "%n%s%x"), 0);
    EXPECT_STREQ(line, "%n%s%x");
}

TEST(BoundedText, AppendAndCopyStayWithinTheSize)
{
    char buffer[6] = {};
    EXPECT_EQ(StrCopy(buffer, sizeof buffer, "abcdefgh"), 0);
    EXPECT_STREQ(buffer, "abcde");
    EXPECT_EQ(StrCopy(buffer, sizeof buffer, "ab"), 0);
    EXPECT_EQ(StrAppend(buffer, sizeof buffer, "cdefgh"), 0);
    EXPECT_STREQ(buffer, "abcde");
    // A null source appends nothing here, whereas StrCopy with a null source empties the buffer.
    EXPECT_EQ(StrAppend(buffer, sizeof buffer, nullptr), 0);
    EXPECT_STREQ(buffer, "abcde");
    EXPECT_EQ(StrCopy(buffer, sizeof buffer, nullptr), 0);
    EXPECT_STREQ(buffer, "");
    char unterminated[4] = {'w', 'x', 'y', 'z'};
    // Without a terminator inside the size, the last byte is given up for one.
    EXPECT_EQ(StrAppend(unterminated, sizeof unterminated, "q"), 0);
    EXPECT_EQ(unterminated[3], 0);
    // A null destination returns 0, unlike StrAppendFormat, which reports kVarBufferToSmall.
    EXPECT_EQ(StrAppend(nullptr, 4, "q"), 0);
}

TEST(BoundedText, FormatVCutsToTheSize)
{
    // StrFormatV takes a va_list, which only a variadic function can build. The result is stored
    // because va_end has to run before the return.
    auto format = [](char* buffer, size_t size, const char* text, ...) {
        va_list arguments;
        va_start(arguments, text);
        int32_t result = StrFormatV(buffer, size, text, arguments);
        va_end(arguments);
        return result;
    };
    char buffer[5] = "old";
    // The old text is replaced, not appended to.
    EXPECT_EQ(format(buffer, sizeof buffer, "%s", "123456"), 0);
    EXPECT_STREQ(buffer, "1234");
    // Size 0 leaves no room even for a terminator, so the buffer keeps its text.
    EXPECT_EQ(format(buffer, 0, "%s", "x"), 0);
    EXPECT_STREQ(buffer, "1234");
}

}  // namespace
