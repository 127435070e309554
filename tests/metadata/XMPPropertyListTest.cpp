// Field presets: the list operations, the keyed form as plistlib reads and writes it, and
// the factory presets.

#include "core/metadata/XMPPropertyList.h"

#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/StreamFactory.h"
#include "core/foundation/StreamMacFileBased.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using Numbers = std::vector<int32_t>;

// Keeps ordered lists of property numbers as field presets and takes them through copying,
// sorting, the keyed form and plist files. In files the fields are stored as table paths, not
// numbers, so reading maps each path back and drops what the table does not know. The order of
// adding is part of a preset and survives all of this except sorting. Python's plistlib serves as
// the independent reader and writer, so those tests need python3 on the machine.
CXMPPropertyList ListOf(const Numbers& numbers)
{
    CXMPPropertyList list;
    for (int32_t n : numbers)
        list.AddProperty(n);
    return list;
}

TEST(XMPPropertyList, ListOperations)
{
    CXMPPropertyList list = ListOf({5, 0});
    // Adding a number that is already there moves it to the end instead of storing it twice: 5, 0
    // becomes 0, 5.
    list.AddProperty(5);
    EXPECT_EQ(list.GetProperties(), (Numbers{0, 5}));

    CXMPPropertyList three = ListOf({7, 8, 9});
    // Positions outside the list are clamped to its ends, not wrapped: 7 in a list of three gives
    // the last entry, -2 the first. An empty list has no entry to clamp to and answers -1.
    EXPECT_EQ(three.GetPropertyAt(7), 9);
    EXPECT_EQ(three.GetPropertyAt(-2), 7);
    EXPECT_EQ(three.GetPropertyAt(1), 8);
    EXPECT_EQ(CXMPPropertyList().GetPropertyAt(0), -1);

    CXMPPropertyList unsorted = ListOf({3, 45, 0, 29});
    // Sorting also drops entries without a sort number, here 45 and 29. The result 4 is the count
    // before they go, not the two that remain.
    EXPECT_EQ(unsorted.SortBySortNumber(), 4);
    EXPECT_EQ(unsorted.GetProperties(), (Numbers{0, 3}));
    CXMPPropertyList empty;
    EXPECT_EQ(empty.SortBySortNumber(), 0);

    three.ClearProperty(8);
    EXPECT_TRUE(three.IsPropertySet(9));
    EXPECT_FALSE(three.IsPropertySet(8));
    EXPECT_EQ(three.CountProperties(), 2);
    three.SetNameUTF8("Mine");
    three.SetUseSectionTitles(false);
    // Resetting empties the list and turns section titles back on, which is why the flag is set to
    // false first.
    three.Reset();
    EXPECT_FALSE(three.HasProperties());
    EXPECT_TRUE(three.GetUseSectionTitles());
    EXPECT_EQ(three.GetNameUTF8(), "Mine") << "Reset keeps the name";
}

TEST(XMPPropertyList, KeyedFormAndCopies)
{
    InitStreamFactory();
    CXMPPropertyList list = ListOf({0, 5, 2});
    list.SetNameUTF8("Studio");
    list.SetUseSectionTitles(false);
    CKeyCoderMac coder;
    list.WriteKeys(coder);
    std::vector<std::string> paths(3);
    // Goes in as the room in the array, so it must match the size given to the vector.
    size_t count = paths.size();
    coder.GetStringArray("XMPFields", paths.data(), &count);
    // The paths follow the order of adding, 0, 5, 2, and carry no prefix at the front.
    EXPECT_EQ(paths, (std::vector<std::string>{"creator", "CreatorContactInfo/Iptc4xmpCore:CiAdrExtadr", "subject"}));

    CXMPPropertyList copy(&list);
    EXPECT_EQ(copy.GetProperties(), list.GetProperties());
    EXPECT_FALSE(copy.GetUseSectionTitles());
    EXPECT_EQ(copy.GetNameUTF8(), "Studio");

    // An empty list writes neither key, and so reads back without section titles.
    CXMPPropertyList empty;
    CKeyCoderMac emptyCoder;
    empty.WriteKeys(emptyCoder);
    EXPECT_FALSE(emptyCoder.HasKey("XMPFields"));
    EXPECT_FALSE(emptyCoder.HasKey("UseSectionTitles"));
    CXMPPropertyList emptyCopy(&empty);
    EXPECT_FALSE(emptyCopy.GetUseSectionTitles());
    CXMPPropertyList none(nullptr);
    // With no source list the defaults stay and section titles are on. That differs from copying
    // an empty list, where the flag comes out as false.
    EXPECT_TRUE(none.GetUseSectionTitles());
}

// A preset saved by the list as plistlib reads it, and one written by plistlib (with a path
// outside the table and values of the wrong kind) imported.
TEST(XMPPropertyList, PresetFilesThroughPlistlib)
{
    InitStreamFactory();
    lgtest::TempFolder folder;
    const std::string saved = folder / "fields.plist";
    CXMPPropertyList list = ListOf({3, 0});
    list.SetNameUTF8("Short");
    ASSERT_TRUE(list.SaveToFile(saved));
    // The path is passed as an argument in single quotes and not pasted into the Python code, so
    // it needs no Python escaping.
    EXPECT_EQ(lgtest::RunCommand("python3 -c \"import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
                                 "print(d['Name'], d['XMPFields'], d['UseSectionTitles'])\" '" + saved + "'")
                  .output,
              "Short ['title', 'creator'] True\n");

    // The dictionary text lands inside a double-quoted shell argument, so its Python strings must
    // use single quotes. In the first row description and rights map to 1 and 4, and the unknown
    // path between them is skipped without ending the import. A value of the wrong kind counts as
    // absent, so 'yes' reads as false.
    struct sCase {
        const char* name;
        const char* dictionary;  // Python literal
        Numbers expected;
        bool sectionTitles;
    } cases[] = {
        {"paths outside the table are skipped",
         "{'Name': 'x', 'XMPFields': ['description', 'nosuch', 'rights'], 'UseSectionTitles': True}", {1, 4}, true},
        {"no fields", "{'Name': 'x'}", {}, false},
        {"fields of the wrong kind", "{'XMPFields': 'creator', 'UseSectionTitles': 'yes'}", {}, false},
        {"non-text entries", "{'XMPFields': [1, 'creator', {'a': 1}], 'UseSectionTitles': False}", {0}, false},
    };
    int n = 0;
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder / ("import" + std::to_string(n++) + ".plist");
        ASSERT_EQ(lgtest::RunCommand("python3 -c \"import plistlib,sys; plistlib.dump(" + std::string(c.dictionary) +
                                     ", open(sys.argv[1],'wb'))\" '" + path + "'")
                      .status,
                  0);
        std::ifstream in(path, std::ios::binary);
        // The bytes are read only for their count, which the coder needs; the content reaches it
        // through the stream.
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Declared before the coder that receives its address, so it is destroyed after it.
        CStreamMacFileBased stream(CFileSpec(path.c_str(), CFileSpec::kReadOnly));
        std::unique_ptr<CKeyCoder> coder = gStreamFactory->NewKeyCoder(&stream, uint32_t(bytes.size()));
        ASSERT_NE(coder, nullptr);
        CXMPPropertyList imported;
        imported.ReadKeys(*coder);
        EXPECT_EQ(imported.GetProperties(), c.expected);
        EXPECT_EQ(imported.GetUseSectionTitles(), c.sectionTitles);
    }
}

TEST(XMPPropertyList, FactoryPresets)
{
    InitStreamFactory();
    CreateMessageFactory();
    auto presets = CXMPPropertyList::BuildFactoryPresets();
    // An assertion, because the lines below index the three presets.
    ASSERT_EQ(presets.size(), 3u);
    EXPECT_EQ(presets[0]->CountProperties(), 32);
    EXPECT_EQ(presets[1]->GetProperties(), (Numbers{0, 5, 6, 7, 8, 9, 11, 1, 21, 3, 4}));
    EXPECT_EQ(presets[2]->GetProperties(), (Numbers{0, 11, 3, 4}));
    EXPECT_TRUE(presets[0]->GetUseSectionTitles());
    EXPECT_FALSE(presets[2]->GetUseSectionTitles());
    // The first preset is every property with a sort number, in that order.
    CXMPPropertyList sorted(presets[0].get());
    // Sorting returns 32 and the list is unchanged afterwards, so the first preset held no entry
    // without a sort number and was in order already.
    EXPECT_EQ(sorted.SortBySortNumber(), 32);
    EXPECT_EQ(sorted.GetProperties(), presets[0]->GetProperties());
    for (const auto& preset : presets)
        EXPECT_FALSE(preset->GetNameUTF8().empty());
    EXPECT_NE(presets[0]->GetNameUTF8(), presets[1]->GetNameUTF8());
}

}  // namespace
