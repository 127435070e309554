// The property table, list normalisation, titles and the handler's keyed form.

#include "core/metadata/XMPHandler.h"

#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/StreamFactory.h"
#include "core/metadata/XMPData.h"
#include "rawfile/TiffTestSupport.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Looks up XMP properties by number, row, path and sort number, builds their prefixed paths and
// titles, and tidies list text. The property number ties these lookups together; row and sort
// number are separate numberings. Questions about unknown numbers are answered with -1, an empty
// text or the text kind, not with an error. The table and list tests need no setup, whereas titles
// need the stream and message factories and the keyed form needs the stream factory.
TEST(XMPPropertyTable, EveryNumberOnceAndTheLastRowMarked)
{
    const sXMPPropertyDef* table = CXMPHandler::GetPropertyTable();
    std::set<int32_t> numbers, sortNumbers;
    for (int32_t row = 0; row < CXMPHandler::kPropertyCount; ++row) {
        // The flag must be set on the final row and on no other, so a walk that stops at it sees
        // the whole table.
        EXPECT_EQ(table[row].isLast != 0, row == CXMPHandler::kPropertyCount - 1) << row;
        EXPECT_TRUE(numbers.insert(table[row].number).second) << row;
        // Rows without a place in the sort order share -1, so only real sort numbers have to be
        // unique.
        if (table[row].sortNumber != -1) {
            EXPECT_TRUE(sortNumbers.insert(table[row].sortNumber).second) << row;
        }
        EXPECT_EQ(CXMPHandler::FindPropertyRow(table[row].number), row);
        // Finding the same number again also proves that no two rows share a path, since a
        // duplicate would return the first match for both.
        EXPECT_EQ(CXMPHandler::FindPropertyByPath(table[row].path), table[row].number) << table[row].path;
    }
    EXPECT_EQ(*numbers.begin(), 0);
    EXPECT_EQ(*numbers.rbegin(), 61);
}

TEST(XMPPropertyTable, LookupsAndTheirAnswersOutsideTheTable)
{
    // Row and number differ: Make is number 60 in row 34. A path is found without its leading
    // prefix, but the prefix inside a structure path is part of the table's text. Searching for
    // sort number -1 is an ordinary search and finds property 29, so a result does not prove that
    // the property is sorted.
    struct sCase {
        const char* what;
        int32_t got, expected;
    } cases[] = {
        {"row of Make", CXMPHandler::FindPropertyRow(60), 34},
        {"sort number of Make", CXMPHandler::GetPropertySortNumber(60), 101},
        {"kind of 62", CXMPHandler::GetPropertyKind(62), kXMPKindText},
        {"kind of -1", CXMPHandler::GetPropertyKind(-1), kXMPKindText},
        {"kind of subject", CXMPHandler::GetPropertyKind(2), kXMPKindBag},
        {"path Make", CXMPHandler::FindPropertyByPath("Make"), 60},
        {"prefixed path", CXMPHandler::FindPropertyByPath("tiff:Make"), -1},
        {"structure field", CXMPHandler::FindPropertyByPath("CreatorContactInfo/Iptc4xmpCore:CiAdrCity"), 6},
        {"sort number 33", CXMPHandler::FindPropertyBySortNumber(33), -1},
        {"sort number 0", CXMPHandler::FindPropertyBySortNumber(0), -1},
        {"sort number -1", CXMPHandler::FindPropertyBySortNumber(-1), 29},
        {"section of 40", CXMPHandler::GetPropertySection(40), -1},
        {"section of title", CXMPHandler::GetPropertySection(3), 4},
        {"sort number of 99", CXMPHandler::GetPropertySortNumber(99), -1},
        {"row of 62", CXMPHandler::FindPropertyRow(62), -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.expected) << c.what;
    // The loop runs past 61, the highest number, so that numbers outside the table are checked as
    // unmarked too.
    for (int32_t n = 0; n <= 70; ++n)
        EXPECT_EQ(CXMPHandler::IsMarkedProperty(n), n == 2 || n == 13 || n == 15 || n == 31) << n;
}

TEST(XMPPropertyTable, PathsCarryThePrefixTheToolkitRegistered)
{
    EXPECT_EQ(CXMPHandler::GetPropertyPath(0, true), "dc:creator");
    // The flag adds only the first prefix; the one after the slash is there already.
    EXPECT_EQ(CXMPHandler::GetPropertyPath(6, true), "Iptc4xmpCore:CreatorContactInfo/Iptc4xmpCore:CiAdrCity");
    // The table's prefixes xap and xapRights are registered as xmp and xmpRights.
    EXPECT_EQ(CXMPHandler::GetPropertyPrefix(31), "xap:");
    EXPECT_EQ(CXMPHandler::GetPropertyPath(31, true), "xmp:Rating");
    EXPECT_EQ(CXMPHandler::GetPropertyPath(33, true), "xmpRights:UsageTerms");
    EXPECT_EQ(CXMPHandler::GetPropertyPath(58, true), "aux:Lens");
    EXPECT_EQ(CXMPHandler::GetPropertyPath(58, false), "Lens");
    EXPECT_EQ(CXMPHandler::GetPropertyPath(62, true), "");
    EXPECT_EQ(CXMPHandler::GetPropertyPrefix(62), "");
    EXPECT_EQ(CXMPHandler::GetPropertyNamespace(60), "http://ns.adobe.com/tiff/1.0/");
}

TEST(XMPListText, NormalisedToOneSeparatorAndOneBlank)
{
    // The first separator is turned into the second, runs of either shrink to one, and one blank
    // follows it: "a;b ;; c" becomes "a, b, c". Separators at the ends disappear, so a text of
    // nothing else becomes empty. A blank inside an item stays, as in "a b". Equal separators are
    // allowed and still get the blank.
    struct sCase {
        char from, to;
        const char* text;
        const char* expected;
    } cases[] = {
        {';', ',', "a;b ;; c", "a, b, c"},
        {';', ',', " ,x, ", "x"},
        {';', ',', "a b", "a b"},
        {';', ',', "a,  ,b", "a, b"},
        {',', ';', "x, y,z", "x; y; z"},
        {';', ',', " ; , ", ""},
        {';', ',', "a,     b", "a, b"},
        {';', ',', "a  ,  b", "a, b"},
        {',', ',', "a,b", "a, b"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        CXMPHandler::NormalizeListText(c.from, c.to, text);
        EXPECT_EQ(text, c.expected) << "'" << c.text << "'";
    }
    // Long runs of separators and blanks are one pass each, not one pass per character.
    std::string runs = "a" + std::string(200000, ';') + std::string(200000, ' ') + "b";
    // Removing one character at a time would move the rest of the text each time, and with 400,000
    // characters the test would become very slow. Nothing measures the time; only the result is
    // asserted.
    CXMPHandler::NormalizeListText(';', ',', runs);
    EXPECT_EQ(runs, "a, b");
}

TEST(XMPTitles, ComeFromThePropertyTitlesGroup)
{
    InitStreamFactory();
    CreateMessageFactory();
    EXPECT_EQ(CXMPHandler::GetPropertyTitleUTF8(2), "Keywords");
    // Sections and properties are numbered apart: 2 is Keywords as a property and Content as a
    // section.
    EXPECT_EQ(CXMPHandler::GetSectionTitleUTF8(2), "Content");
    EXPECT_EQ(CXMPHandler::GetPropertyTitleUTF8(33), "Rights Usage Terms");
    EXPECT_EQ(CXMPHandler::GetSectionTitleUTF8(0), "Contact");
    // 40 is in the table but has no title, so an empty title does not mean an unknown number.
    EXPECT_TRUE(CXMPHandler::GetPropertyTitle(40).empty());
    EXPECT_TRUE(CXMPHandler::GetSectionTitle(61).empty());
    EXPECT_TRUE(CXMPHandler::GetPropertyTitle(62).empty());
}

TEST(XMPHandlerKeys, NameTravelsInTheKeyedFormAndTheFile)
{
    InitStreamFactory();
    CXMPData data;
    // The escapes are the two UTF-8 bytes of an accented e. A hex escape runs on through any hex
    // digits, so a letter from a to f right after one would need the literal to be split.
    data.SetNameUTF8("Studio \xC3\xA9t\xC3\xA9");
    data.SetPropertyString(2, "a; b");
    CKeyCoderMac coder;
    data.WriteKeys(coder);
    EXPECT_EQ(coder.GetInt("streamableVersion"), 1);
    CXMPData back;
    back.ReadKeys(coder);
    EXPECT_EQ(back.GetNameUTF8(), "Studio \xC3\xA9t\xC3\xA9");
    // The semicolon was set and a comma comes back, because property 2 holds a list and its text
    // is normalised on the way.
    EXPECT_EQ(back.GetPropertyString(2), "a, b");
    CKeyCoderMac empty;
    // The same object is read again while it still has a name, which shows that reading overwrites
    // it instead of keeping what the keys lack.
    back.ReadKeys(empty);
    EXPECT_TRUE(back.GetName().empty()) << "an absent name reads as empty";

    std::string path = TiffTest::TempPath("preset.plist");
    ASSERT_TRUE(data.SaveToFile(path));
    std::vector<uint8_t> bytes = TiffTest::ReadAll(path);
    std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find("<key>Name</key>"), std::string::npos) << text;
    EXPECT_NE(text.find("<key>XMPData</key>"), std::string::npos) << text;
    // Saving does not create missing folders; it reports failure through its result.
    EXPECT_FALSE(data.SaveToFile(TiffTest::TempPath("no such folder/preset.plist")));
}

}  // namespace
