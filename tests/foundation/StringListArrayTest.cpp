/*
 * Checks a table of named string lists: lookup with and without regard to case, replacement,
 * removal, and the keyed form. Writing stores one string array per non-empty list plus a key list,
 * and reading requires that key list to be present before it takes in the other arrays.
 */
#include "core/foundation/StringListArray.h"

#include "core/foundation/KeyCoderMac.h"

#include <gtest/gtest.h>

#include <string>

using StringList = CStringListArray::StringList;

TEST(StringListArray, FindsExactlyThenWithoutCase)
{
    CStringListArray table;
    table.Set("#Autosave", {"logging", "line"});
    struct Case {
        std::string asked;
        bool found;
        std::string nameAfter;
    };
    const Case cases[] = {
        {"#Autosave", true, "#Autosave"},
        {"#autosave", true, "#autosave"},
        {"#AUTOSAVE", true, "#autosave"},  // the caller's name is lower-cased for the second pass
        {"#other", false, "#other"},
    };
    for (const Case& c : cases) {
        std::string name = c.asked;
        std::string exact = "unchanged";
        // Find first tries the name as given, then lower-cases the caller's string in place, so it
        // needs a variable. The second argument receives the stored spelling, and only on success.
        StringList* list = table.Find(name, &exact);
        EXPECT_EQ(list != nullptr, c.found) << c.asked;
        EXPECT_EQ(exact, c.found ? "#Autosave" : "unchanged") << c.asked;
        EXPECT_EQ(name, c.nameAfter) << c.asked;
    }
}

TEST(StringListArray, SetReplacesAnEntryFoundWithoutCase)
{
    CStringListArray table;
    table.Set("help", {"a"});
    // Set matches without case as well, so this replaces the list under "help" instead of adding a
    // second entry.
    table.Set("HELP", {"b", "c"});
    EXPECT_EQ(table.GetCount(), 1);
    std::string name = "help";
    EXPECT_EQ(*table.Find(name, nullptr), (StringList{"b", "c"}));
    table.Remove("Help");
    EXPECT_EQ(table.GetCount(), 0);
    table.Remove("nothing");
}

TEST(StringListArray, KeyedFormRoundTripsAndSkipsEmptyLists)
{
    CStringListArray table;
    table.Set("b", {"topic", "line 1", "line 2"});
    table.Set("a", {"x"});
    table.Set("empty", {});
    CKeyCoderMac coder;
    table.WriteKeys(coder);
    std::string keyList[3];
    // The count goes in as the room available and comes back as the number of strings. With room
    // for 3, a wrongly listed "empty" would show.
    size_t count = 3;
    coder.GetStringArray(CStringListArray::kKeyListKey, keyList, &count);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(keyList[0], "a");
    EXPECT_EQ(keyList[1], "b");
    EXPECT_FALSE(coder.HasKey("empty"));

    CStringListArray read;
    read.Set("stale", {"s"});
    // Reading replaces the whole table, so "stale" must be gone.
    read.ReadKeys(coder);
    StringList names;
    read.GetNames(names);
    EXPECT_EQ(names, (StringList{"a", "b"}));
    std::string name = "b";
    EXPECT_EQ(*read.Find(name, nullptr), (StringList{"topic", "line 1", "line 2"}));

    CKeyCoderMac nothing;
    CStringListArray().WriteKeys(nothing);
    EXPECT_TRUE(nothing.GetKeys().empty());
}

TEST(StringListArray, ReadingNeedsAKeyListAndSkipsEmptyArrays)
{
    const std::string strings[] = {"topic"};
    CKeyCoderMac withoutList;
    withoutList.SetStringArray("entry", strings, 1);
    CStringListArray table;
    table.ReadKeys(withoutList);
    EXPECT_EQ(table.GetCount(), 0);

    CKeyCoderMac withList;
    withList.SetStringArray("entry", strings, 1);
    withList.SetStringArray("blank", strings, 0);
    // The key list only has to exist: it is empty here, yet "entry" is read. The names therefore
    // come from the coder's own keys, without the key list itself.
    withList.SetStringArray(CStringListArray::kKeyListKey, strings, 0);
    table.ReadKeys(withList);
    StringList names;
    table.GetNames(names);
    EXPECT_EQ(names, StringList{"entry"});
}
