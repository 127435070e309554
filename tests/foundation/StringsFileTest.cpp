/*
 * Checks the parser for .strings files, which turns quoted key and value pairs into UTF-16 text.
 * The byte-order mark at the start decides the encoding, and the pairs then go to a table, a list
 * or both. The cases cover escapes, comments, damaged input, broken UTF-8 and the block and length
 * limits. Much of the input is built in memory, while the encoding tests also go through real
 * files.
 */
#include "core/foundation/StringsFile.h"
#include "support/Files.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kUTF8Mark = "\xEF\xBB\xBF";

// Parses bytes from memory with no table, so the returned list shows the pairs in file order,
// duplicates included. The parser's own result goes to ok when the caller asks for it.
StringsPairList ReadPairs(const std::string& bytes, bool* ok = nullptr)
{
    StringsPairList list;
    const bool result = ReadStringsData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), nullptr, &list);
    if (ok != nullptr)
        *ok = result;
    return list;
}

// The text in UTF-16 of the byte order, by the iconv tool, with the byte-order mark first.
std::string ToUTF16(const lgtest::TempFolder& folder, const std::string& text, bool bigEndian)
{
    lgtest::WriteFile(folder / "in.txt", text);
    // With the byte order named explicitly, iconv writes no mark, so it is added by hand below.
    // The tool must be available on the machine running the test.
    const auto result = lgtest::RunCommand(std::string("iconv -f UTF-8 -t ") + (bigEndian ? "UTF-16BE " : "UTF-16LE ") +
                                           (folder / "in.txt"));
    EXPECT_EQ(result.status, 0);
    return (bigEndian ? std::string("\xFE\xFF") : std::string("\xFF\xFE")) + result.output;
}

TEST(StringsFileTest, ReadsEveryEncodingByItsMark)
{
    lgtest::TempFolder folder;
    // The literal is split after \x9F because the following "e" would otherwise be read as another
    // hex digit. The characters take two, three and four bytes in UTF-8, and the last one becomes
    // a surrogate pair in UTF-16.
    const std::string text = "/* comment */\n\"A\" = \"B\";\n\"Gr\xC3\xBC\xC3\x9F" "e\" = \"\xE2\x82\xAC \xF0\x9F\x93\xB7\";\n";
    const std::u16string umlautKey = u"Gr\u00FC\u00DFe";
    const std::u16string euroValue = u"\u20AC \U0001F4F7";
    for (const std::string& bytes : {kUTF8Mark + text, ToUTF16(folder, text, true), ToUTF16(folder, text, false)}) {
        const std::string path = folder / "Localizable.strings";
        lgtest::WriteFile(path, bytes);
        StringsTable table;
        StringsPairList list;
        EXPECT_TRUE(ReadStringsFile(CFileSpec(path.c_str(), true), &table, &list));
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0].first, u"A");
        EXPECT_EQ(list[0].second, u"B");
        EXPECT_EQ(table[umlautKey], euroValue);
    }
}

TEST(StringsFileTest, WithoutAMarkTheFileIsEmpty)
{
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"no mark", "\"A\" = \"B\";"},
        {"half a UTF-8 mark", "\xEF\xBB\"A\" = \"B\";"},
        {"one byte", "\xFF"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        // Starting from false proves that the true comes from the parser: text without a complete
        // mark counts as an empty file, not as an error.
        bool ok = false;
        EXPECT_TRUE(ReadPairs(c.bytes, &ok).empty()) << c.name;
        EXPECT_TRUE(ok) << c.name;
    }
    StringsTable table;
    EXPECT_TRUE(ReadStringsFile(CFileSpec("/nonexistent/Localizable.strings", true), &table, nullptr));
    // A missing file is also just empty, but a call with neither table nor list to fill fails.
    EXPECT_FALSE(ReadStringsFile(CFileSpec("/nonexistent/Localizable.strings", true), nullptr, nullptr));
}

TEST(StringsFileTest, AppliesTheEscapes)
{
    // The raw strings reach the parser exactly as typed. Both \n and \r become a carriage return,
    // while \t keeps its backslash and stays two characters.
    const struct {
        const char* quoted;
        std::u16string expected;
    } cases[] = {
        {R"(say \"hi\")", u"say \"hi\""},
        {R"(one\ntwo)", u"one\rtwo"},
        {R"(one\rtwo)", u"one\rtwo"},
        {R"(tab\t)", u"tab\\t"},
        {R"(semi;colon)", u"semi;colon"},
        // An escaped backslash keeps the escape for the next character.
        {R"(a\\n)", u"a\\\\\r"},
    };
    for (const auto& c : cases) {
        const auto pairs = ReadPairs(kUTF8Mark + "\"K\" = \"" + c.quoted + "\";");
        ASSERT_EQ(pairs.size(), 1u) << c.quoted;
        EXPECT_EQ(pairs[0].second, c.expected) << c.quoted;
    }
}

TEST(StringsFileTest, LaterKeysReplaceEarlierOnesInTheTable)
{
    const std::string bytes = kUTF8Mark + "\"K\" = \"1\";\n\"K\" = \"2\";";
    StringsTable table;
    StringsPairList list;
    // The table keeps one value per key, the last, while the list records both pairs.
    EXPECT_TRUE(ReadStringsData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &table, &list));
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table[u"K"], u"2");
    EXPECT_EQ(list.size(), 2u);
}

TEST(StringsFileTest, DamagedFilesKeepTheEntriesBeforeTheDamage)
{
    const std::string good = kUTF8Mark + "\"A\" = \"1\";\n";
    // Text that ends inside quotes still counts as success; a missing or misplaced semicolon, an
    // empty key or an unexpected quote gives false. Either way the pair read before the damage is
    // kept.
    const struct {
        const char* name;
        std::string tail;
        bool result;
    } cases[] = {
        {"cut inside a value", "\"B\" = \"tw", true},
        {"cut inside a key", "\"B", true},
        {"cut before the semicolon", "\"B\" = \"2\"", false},
        {"semicolon before the key", "; \"B\" = \"2\";", false},
        {"semicolon before the value", "\"B\" ; \"2\";", false},
        {"empty key", "\"\" = \"2\";", false},
        {"quote instead of semicolon", "\"B\" = \"2\" \"C\";", false},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the expected result, so a parser result that never arrives
        // fails the check.
        bool ok = !c.result;
        const auto pairs = ReadPairs(good + c.tail, &ok);
        EXPECT_EQ(ok, c.result) << c.name;
        ASSERT_GE(pairs.size(), 1u) << c.name;
        EXPECT_EQ(pairs[0].first, u"A") << c.name;
    }
}

TEST(StringsFileTest, QuotesAndSemicolonsInsideCommentsBelongToTheComment)
{
    // Comment marks count only outside quotes, so the slashes inside a value are kept. A lone
    // slash is ignored, and a comment that is never closed swallows the rest, leaving one entry,
    // without making the read fail.
    const struct {
        const char* name;
        std::string text;
        size_t entries;
    } cases[] = {
        {"quote in a block comment", "/* the \"A\" key */\n\"A\" = \"1\";\n\"B\" = \"2\";\n", 2},
        {"semicolon in a block comment", "\"A\" = \"1\";\n/* one; two */\n\"B\" = \"2\";\n", 2},
        {"comment between key and value", "\"A\" /* \"x\"; */ = /* ; */ \"1\";\n\"B\" = \"2\";\n", 2},
        {"line comment", "// \"A\"; is next\n\"A\" = \"1\"; // \"C\"\n\"B\" = \"2\";\n", 2},
        {"slashes inside a value", "\"A\" = \"http://x/*y*/\";\n\"B\" = \"2\";\n", 2},
        {"a lone slash", "\"A\" = / \"1\";\n\"B\" = \"2\";\n", 2},
        {"comment never closed", "\"A\" = \"1\";\n/* \"B\" = \"2\";\n", 1},
    };
    for (const auto& c : cases) {
        bool ok = false;
        const auto pairs = ReadPairs(kUTF8Mark + c.text, &ok);
        EXPECT_TRUE(ok) << c.name;
        ASSERT_EQ(pairs.size(), c.entries) << c.name;
        EXPECT_EQ(pairs[0].first, u"A") << c.name;
        EXPECT_EQ(pairs[0].second, c.name == std::string("slashes inside a value") ? u"http://x/*y*/" : u"1") << c.name;
        if (c.entries > 1) {
            EXPECT_EQ(pairs[1].first, u"B") << c.name;
            EXPECT_EQ(pairs[1].second, u"2") << c.name;
        }
    }
}

TEST(StringsFileTest, GarbledUTF8SpoilsOneCharacterOnly)
{
    // A stray continuation byte, a lead byte without continuation, an overlong slash.
    const auto pairs = ReadPairs(kUTF8Mark + "\"A\" = \"x\x80y\xC3z\xC0\xAF\";\n\"B\" = \"2\";");
    ASSERT_EQ(pairs.size(), 2u);
    // Each fault gives one U+FFFD, even the two-byte C0 AF, which must not decode to a slash. The
    // z after the lone C3 survives, so a broken sequence does not swallow the next character.
    EXPECT_EQ(pairs[0].second, u"x\uFFFDy\uFFFDz\uFFFD");
    EXPECT_EQ(pairs[1].second, u"2");
}

TEST(StringsFileTest, SequencesCutByTheBlockEndAreJoined)
{
    // Puts a three-byte character across the 2048-byte boundary at every offset.
    // The filler before the entry is skipped like any text outside quotes.
    for (size_t shift = 0; shift < 5; ++shift) {
        // Mark, filler and the 7 characters up to the value put the euro sign at file offset 2047
        // + shift, or 2044 + shift counted after the mark. Counted that way, shifts 2 and 3 split
        // its three bytes at 2048.
        std::string bytes = kUTF8Mark + std::string(2037 + shift, ' ') + "\"K\" = \"\xE2\x82\xAC\";";
        const auto pairs = ReadPairs(bytes);
        ASSERT_EQ(pairs.size(), 1u) << shift;
        EXPECT_EQ(pairs[0].second, u"\u20AC") << shift;
    }
}

TEST(StringsFileTest, LongTextsAreCutAtTheLimit)
{
    // The excess of the 1500 characters must be read and dropped up to the closing quote. If
    // parsing resumed at the cut, the remaining text would disturb the entry for "L".
    const std::string bytes = kUTF8Mark + "\"K\" = \"" + std::string(1500, 'v') + "\";\n\"L\" = \"2\";";
    const auto pairs = ReadPairs(bytes);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].second.size(), kStringsFileMaxText);
    EXPECT_EQ(pairs[1].first, u"L");
}

TEST(StringsFileTest, TheShippedEnglishFileReads)
{
    // The environment variable must be set, because a std::string cannot be built from the null
    // pointer that getenv returns otherwise.
    const std::string path = std::string(std::getenv("LUMIGRADE_RESOURCES")) + "/en.lproj/Localizable.strings";
    StringsTable table;
    ASSERT_TRUE(ReadStringsFile(CFileSpec(path.c_str(), true), &table, nullptr));
    EXPECT_EQ(table[u"Button#0"], u"OK");
    EXPECT_EQ(table[u"Button#1"], u"Cancel");
    EXPECT_FALSE(table[u"TaskMessage#3"].empty());
}

}  // namespace
