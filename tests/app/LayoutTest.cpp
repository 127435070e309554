// The window layout records: their keyed forms as a layout file holds them, the packed tool
// entries, the rule that keeps one of the alternative tools, the older flat form, and the
// comparison and merging of layouts.
#include "app/Layout.h"
#include "core/foundation/KeyCoderMac.h"
#include "core/records/HistoryEntry.h"
#include "core/records/ImageCorrection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// The coder tests fill a layout record, write it with WriteKeys into an in-memory coder, check the
// stored keys, and read that coder into a second record. Stored forms that differ from what the
// writer makes are put into the coder by hand and then only read. IntArray and Entries turn stored
// arrays and tool sets into plain vectors, so one comparison covers the length, the order and the
// values. The last two tests use no coder: they compare and merge records directly in memory. No
// test depends on another, since each makes its own records and coders.
std::vector<int32_t> IntArray(CKeyCoder& coder, const std::string& key)
{
    size_t count = 0;
    // The first call passes no buffer and only asks for the length; the second fills a vector of
    // that size. Because count starts at 0, a call that leaves it alone gives an empty vector.
    count = coder.GetIntArray(key, nullptr, &count);
    std::vector<int32_t> values(count);
    coder.GetIntArray(key, values.data(), &count);
    // The second call may change count, so the vector is cut to what was really delivered.
    values.resize(count);
    return values;
}

// Takes its own copy to sort, so that key comparisons don't depend on the order in which the coder
// lists them.
std::vector<std::string> Sorted(std::vector<std::string> keys)
{
    std::sort(keys.begin(), keys.end());
    return keys;
}

// A comparable copy of a tool entry. The defaulted equality compares the value exactly, which
// works here because the expected values are whole numbers that a double holds exactly.
struct sEntry {
    int32_t type;
    bool shown;
    double value;
    bool operator==(const sEntry&) const = default;
};

// Keeps the order of the set, so the tests also notice entries that change places.
std::vector<sEntry> Entries(const CLayoutToolSet& set)
{
    std::vector<sEntry> out;
    for (const CLayoutToolEntry& e : set)
        out.push_back({e.toolType, e.isShown, e.value});
    return out;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of sEntry.
// Without it a failed comparison would show the entries as raw bytes.
void PrintTo(const sEntry& e, std::ostream* os)
{
    *os << "{" << e.type << (e.shown ? " shown " : " hidden ") << e.value << "}";
}

}  // namespace

TEST(LayoutToolbar, KeyedFormWithAndWithoutItems)
{
    CLayoutToolbar empty;
    CKeyCoderMac emptyCoder;
    empty.WriteKeys(emptyCoder);
    // With no items, even the visibility and the two modes are left out; the version is the sole
    // key.
    EXPECT_EQ(emptyCoder.GetKeys(), std::vector<std::string>{"streamableVersion"});
    CLayoutToolbar readEmpty;
    // An item is put in first, to show that reading a form without items clears the old list
    // instead of keeping it.
    readEmpty.items = {"Print"};
    readEmpty.ReadKeys(emptyCoder);
    // The missing modes read as 0 while a missing "ToolbarIsVisible" keeps true.
    EXPECT_TRUE(readEmpty.items.empty());
    EXPECT_TRUE(readEmpty.isVisible);
    EXPECT_EQ(readEmpty.displayMode, 0);
    EXPECT_EQ(readEmpty.iconSizeMode, 0);

    CLayoutToolbar full;
    // Entries 8 and 2 of the identifier table are the "Capture" and "FlexibleSpace" expected
    // below. An identifier outside the table must survive the round trip as well.
    full.items = {kToolbarItemIdentifiers[8], kToolbarItemIdentifiers[2], "Unknown item"};
    // These three values differ from what missing keys give (true, 0, 0), so a key lost on either
    // side would show.
    full.isVisible = false;
    full.displayMode = 3;
    full.iconSizeMode = 2;
    CKeyCoderMac fullCoder;
    full.WriteKeys(fullCoder);
    CLayoutToolbar readFull;
    readFull.ReadKeys(fullCoder);
    EXPECT_EQ(readFull.items, (std::vector<std::string>{"Capture", "FlexibleSpace", "Unknown item"}));
    EXPECT_FALSE(readFull.isVisible);
    EXPECT_EQ(readFull.displayMode, 3);
    EXPECT_EQ(readFull.iconSizeMode, 2);
}

TEST(LayoutMainWindow, MissingKeysTakeTheirOwnDefaults)
{
    CLayoutMainWindow written(false, false, false, false, false, 0.3, 0.4, 0.5, 2.5, false, true, true, false, false,
                              false);
    CKeyCoderMac coder;
    written.WriteKeys(coder);
    // One key more than the fifteen constructor arguments.
    EXPECT_EQ(coder.GetKeys().size(), 16u);
    // Taking these keys out imitates a file that lacks them. Three outcomes follow: the resize
    // scale keeps the value it had, three flags become true, and the full screen flag becomes
    // false.
    for (const char* key : {CLayoutMainWindow::kThumbResizeScaleKey, CLayoutMainWindow::kApplyThumbBarControlsKey,
                            CLayoutMainWindow::kShowApprovalFilterKey, CLayoutMainWindow::kShowSortControlKey,
                            CLayoutMainWindow::kViewerFullScreenKey})
        coder.RemoveKey(key);

    CLayoutMainWindow read;
    // 7.0 differs from the written 2.5, so finding it afterwards proves that a missing scale
    // leaves the field untouched.
    read.thumbResizeScale = 7.0;
    read.ReadKeys(coder);
    EXPECT_EQ(read.thumbResizeScale, 7.0);
    EXPECT_TRUE(read.applyThumbBarControls);
    EXPECT_TRUE(read.showThumbnailBarApprovalFilter);
    EXPECT_TRUE(read.showThumbnailBarSortControl);
    EXPECT_FALSE(read.viewerFullScreen);
    // The keys of these two were not removed, so they must come back as written.
    EXPECT_TRUE(read.viewerAsSeparate);
    EXPECT_EQ(read.secondarySplitPortrait, 0.5);

    // The argument order puts sizeViews before the ratios.
    CLayoutMainWindow builtIn(1, 1, 1, 1, 0, 0.2, 0.7, 0.7, 1.0, 1, 0, 0, 0, 1, 1);
    CLayoutMainWindow defaults;
    EXPECT_FALSE(builtIn.sizeViews);
    EXPECT_FALSE(builtIn.applyThumbBarControls);
    // These two flags are what separates the spelled-out record from a default one; once they are
    // set, both write equal coders.
    builtIn.sizeViews = builtIn.applyThumbBarControls = true;
    CKeyCoderMac a, b;
    builtIn.WriteKeys(a);
    defaults.WriteKeys(b);
    // A result of 0 means no difference, so this one check covers the keys and values of both
    // coders.
    EXPECT_EQ(a.Compare(b, {}, "", "", nullptr, ""), 0);
}

// An entry is packed as the type, plus 0x10000 when hidden, plus the whole part of the value
// shifted left by 20. For type 5, shown, with 3.7, that is 5 + 3145728 = 3145733, and it reads
// back as 3.0. The largest value, 2047, fills bits 20 to 30 and leaves the sign bit clear.
TEST(LayoutTools, PackedEntriesKeepTheirValueWithinItsBits)
{
    struct sCase {
        double value;
        bool shown;
        int32_t packed;
        double readBack;
    } cases[] = {
        {3.7, true, 5 + (3 << 20), 3.0},
        {0.0, false, 5 + 0x10000, 0.0},
        {2047.9, true, 5 + (2047 << 20), 2047.0},
        // Beyond 2047 the value is clamped: unclamped, 2048 to 4095 reached the sign bit and
        // the tool vanished on reading, and 4096 wrapped to 0.
        {2048.0, true, 5 + (2047 << 20), 2047.0},
        {4095.0, false, 5 + 0x10000 + (2047 << 20), 2047.0},
        {4096.0, true, 5 + (2047 << 20), 2047.0},
        {1e12, true, 5 + (2047 << 20), 2047.0},
        {-3.0, true, 5, 0.0},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.value);
        CLayoutTools tools;
        tools.AddTool(2, 5, c.shown, c.value);
        CKeyCoderMac coder;
        tools.WriteKeys(coder);
        // The stored array begins with the index of its set, here 2, and the packed entries
        // follow.
        EXPECT_EQ(IntArray(coder, "ToolsForAdjust"), (std::vector<int32_t>{2, c.packed}));
        CLayoutTools read;
        read.ReadKeys(coder);
        EXPECT_EQ(Entries(read.toolSets[2]), (std::vector<sEntry>{{5, c.shown, c.readBack}}));
    }
}

// An empty set still writes its key, so a reader can tell a set that was emptied from one that was
// not stored.
TEST(LayoutTools, EmptySetsWriteTheirIndexAlone)
{
    CLayoutTools tools;
    tools.AddTool(7, 1, true, 0);  // no such set: nothing
    CKeyCoderMac coder;
    tools.WriteKeys(coder);
    EXPECT_EQ(Sorted(coder.GetKeys()), (std::vector<std::string>{"ToolCurrentSet", "ToolsForAdjust", "ToolsForBrowse",
                                                                 "ToolsForCapture", "ToolsForExport",
                                                                 "streamableVersion"}));
    // Set n is stored under the key at place n of the table, so "ToolsForBrowse" holds just {1}.
    for (int32_t set = 0; set < 4; ++set)
        EXPECT_EQ(IntArray(coder, CLayoutTools::kSetKeys[size_t(set)]), std::vector<int32_t>{set});
    CLayoutTools read;
    // This tool must be gone after reading: an array with nothing but its index empties the set.
    read.AddTool(0, 3, true, 0);
    read.ReadKeys(coder);
    for (const CLayoutToolSet& set : read.toolSets)
        EXPECT_TRUE(set.empty());
}

// Types 9 and 20 are the alternatives. When a set holds two of them, a shown one wins over a
// hidden one, and between two hidden ones the first stays. In the cases 0x10009 is a hidden 9 and
// 0x10014 a hidden 20. One reading drops one surplus entry, so three 9s leave two.
TEST(LayoutTools, OneOfTheAlternativeToolsStays)
{
    struct sCase {
        const char* name;
        std::vector<int32_t> stored;
        std::vector<sEntry> read;
    } cases[] = {
        {"shown 9 before hidden 20", {1, 9, 0x10014}, {{9, true, 0}}},
        {"hidden 9 before shown 20", {1, 0x10009, 20}, {{20, true, 0}}},
        {"both hidden: the first stays", {1, 0x10009, 0x10014, 4}, {{9, false, 0}, {4, true, 0}}},
        {"shown 20 loses its value", {1, 3, 20 + (5 << 20)}, {{3, true, 0}, {20, true, 0}}},
        {"a third one stays", {1, 9, 9, 9}, {{9, true, 0}, {9, true, 0}}},
        {"negative entries are skipped", {1, -5, 2}, {{2, true, 0}}},
        {"the index alone", {1}, {}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        CKeyCoderMac coder;
        // The array is stored by hand, so the rule is seen at work in the reading alone, without
        // WriteKeys taking part.
        coder.SetIntArray("ToolsForBrowse", c.stored.data(), c.stored.size());
        CLayoutTools read;
        read.ReadKeys(coder);
        EXPECT_EQ(Entries(read.toolSets[1]), c.read);
    }
}

TEST(LayoutTools, PlacementsReadAsTheirVersionStoredThem)
{
    CLayoutTools tools;
    CLayoutToolFloatInfo a, b, c;
    a.Set(20, true, true, 10, 20, 300, 400);
    b.Set(9, true, false, 1, 2, 3, 4);
    c.Set(4, false, false, 0, 0, 0, 0);
    tools.SetFloatInfos({&a, &b, &c});
    CLayoutTools copy(tools);
    // Clearing the original after copying shows that the copy has a list of placements of its own.
    tools.ClearFloatInfos();
    ASSERT_EQ(copy.floatInfos.size(), 3u);
    CKeyCoderMac coder;
    copy.WriteKeys(coder);
    CLayoutTools read;
    read.ReadKeys(coder);
    // Type 20 reads as 9, and of the two placements of 9 the second goes.
    ASSERT_EQ(read.floatInfos.size(), 2u);
    // The width of 300 tells which placement survived: it belongs to the former type 20, which
    // came first, and not to the one set as 9 with a width of 3.
    EXPECT_EQ(read.floatInfos[0]->toolType, 9);
    EXPECT_EQ(read.floatInfos[0]->width, 300);
    EXPECT_EQ(read.floatInfos[0]->height, 400);
    EXPECT_EQ(read.floatInfos[1]->toolType, 4);

    // Version 1 holds the two sizes under each other's keys. With 100 under the width key and 50
    // under the height key, it reads as 50 wide and 100 high, while version 2 takes the keys at
    // their word.
    for (int32_t version : {1, 2}) {
        CKeyCoderMac placement;
        placement.SetInt("streamableVersion", version);
        // The extra "I" belongs to the key; the reader looks it up in this spelling.
        placement.SetDouble("ToolIFloatWidth", 100);
        placement.SetDouble("ToolFloatHeight", 50);
        CLayoutToolFloatInfo info;
        info.ReadKeys(placement);
        EXPECT_EQ(info.width, version == 1 ? 50 : 100) << version;
        EXPECT_EQ(info.height, version == 1 ? 100 : 50) << version;
    }
}

TEST(Layout, AdjustmentIsWrittenOnlyWhenThereIsOne)
{
    CLayout plain;
    CKeyCoderMac coder;
    plain.WriteKeys(coder);
    EXPECT_FALSE(coder.HasKey("Adjustment"));
    EXPECT_EQ(coder.GetInt("VarnelholmLayoutVersion"), 2);

    // Declared ahead of the layout that receives its address, so it is destroyed after that
    // layout.
    CHistoryEntry setting;
    CLayout withAdjustment;
    withAdjustment.SetAdjustment(&setting);
    withAdjustment.useAdjustmentLayout = true;
    // The coder has no adjustment, so reading must drop the one already set and switch its use
    // flag off.
    withAdjustment.ReadKeys(coder);
    EXPECT_EQ(withAdjustment.GetAdjustment(), nullptr);
    EXPECT_FALSE(withAdjustment.useAdjustmentLayout);

    // A copy always has an adjustment of its own, so it writes one.
    CLayout copy(plain);
    ASSERT_NE(copy.GetAdjustment(), nullptr);
    CKeyCoderMac copied;
    copy.WriteKeys(copied);
    EXPECT_TRUE(copied.HasKey("Adjustment"));
    EXPECT_TRUE(copied.HasKey("UseAdjustmentLayout"));
}

TEST(Layout, FlatAndNestedFormsOfTheSameArray)
{
    // The two forms read this array differently. The flat form takes both numbers as tools, and
    // the 0x20000 in the first makes type 5 a floating tool with a placement. The nested form
    // takes the first number as the set index and skips it, which leaves tool 3 alone.
    const int32_t browse[] = {0x20005, 3};
    // 0 stands for a coder without any version key.
    for (int32_t version : {1, 2, 0}) {
        SCOPED_TRACE(version);
        CKeyCoderMac coder;
        if (version != 0)
            coder.SetInt("VarnelholmLayoutVersion", version);
        coder.SetIntArray("ToolsForBrowse", browse, 2);
        coder.SetIntArray("ToolLayout", browse, 2);  // not a dictionary: ignored
        coder.SetStringArray("ToolbarItems", std::vector<std::string>{"Print"}.data(), 1);
        // Holds the same array as the outer coder, so a different result can come only from the
        // form chosen.
        CKeyCoderMac nested;
        nested.SetIntArray("ToolsForBrowse", browse, 2);
        CLayout layout;
        // Shows whether the outer "ToolbarItems" was used: the flat form replaces this with
        // "Print", the nested form leaves it.
        layout.toolbar.items = {"Save"};
        if (version == 1) {
            layout.ReadKeys(coder);
            EXPECT_EQ(Entries(layout.tools.toolSets[1]), (std::vector<sEntry>{{5, true, 0}, {3, true, 0}}));
            ASSERT_EQ(layout.tools.floatInfos.size(), 1u);
            EXPECT_EQ(layout.tools.floatInfos[0]->toolType, 5);
            EXPECT_TRUE(layout.tools.floatInfos[0]->isFloating);
            EXPECT_EQ(layout.toolbar.items, std::vector<std::string>{"Print"});
        } else {
            // Any other version, a missing one too, is the nested form.
            coder.SetCoder("ToolLayout", &nested);
            layout.ReadKeys(coder);
            EXPECT_EQ(Entries(layout.tools.toolSets[1]), (std::vector<sEntry>{{3, true, 0}}));
            EXPECT_TRUE(layout.tools.floatInfos.empty());
            EXPECT_EQ(layout.toolbar.items, std::vector<std::string>{"Save"});
        }
    }
}

// A split that is off by 0.005 counts as equal and one off by 0.02 does not. The larger difference
// is ignored when sizes are not compared, and also when the thumbnail bar is compared.
TEST(Layout, CompareSplitsWithinTheirTolerance)
{
    struct sCase {
        double difference;
        bool compareSizes;
        bool compareThumbnailBar;
        uint32_t mask;
    } cases[] = {
        {0.005, true, false, 0},
        {0.02, true, false, kLayoutPartMainWindow},
        {0.02, true, true, 0},
        {0.02, false, false, 0},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.difference << " " << c.compareSizes << c.compareThumbnailBar);
        CLayout a, b;
        b.mainWindow.primarySplit = a.mainWindow.primarySplit + c.difference;
        EXPECT_EQ(a.Compare(b, c.compareSizes, c.compareThumbnailBar), c.mask);
    }

    CLayout a, b;
    b.tools.AddTool(0, 4, true, 0);
    // Same type and same visibility as in the other layout, so the tools bit must stay out of the
    // mask despite 99 against 0.
    a.tools.AddTool(0, 4, true, 99);  // values are not compared
    b.toolbar.items = {"Print"};
    CHistoryEntry setting;
    b.SetAdjustment(&setting);
    // Differences add up as bits: the toolbar items differ, and just one side has an adjustment.
    EXPECT_EQ(a.Compare(b, true, false), kLayoutPartToolbar | kLayoutPartAdjustment);
    a.SetAdjustment(&setting);
    EXPECT_EQ(a.Compare(b, true, false), kLayoutPartToolbar);
}

TEST(Layout, MergeTakesOnlyTheUsedParts)
{
    CLayout target;
    target.id = 3;
    target.mainWindow.showViewer = false;
    target.tools.AddTool(1, 2, true, 0);
    CLayout other;
    other.id = 8;
    other.isFactory = true;
    other.useToolbarLayout = true;
    other.toolbar.items = {"Trash"};
    // This and the tool below are changed without their use flags, so neither may reach the
    // target.
    other.mainWindow.showBrowser = false;
    other.tools.AddTool(0, 7, true, 0);
    target.MergeFrom(other);
    EXPECT_EQ(target.toolbar.items, std::vector<std::string>{"Trash"});
    EXPECT_TRUE(target.useToolbarLayout);
    EXPECT_FALSE(target.useToolLayout || target.useMainWindowLayout || target.useAdjustmentLayout);
    EXPECT_TRUE(target.mainWindow.showBrowser);
    EXPECT_FALSE(target.mainWindow.showViewer);
    EXPECT_EQ(Entries(target.tools.toolSets[1]), (std::vector<sEntry>{{2, true, 0}}));
    EXPECT_TRUE(target.tools.toolSets[0].empty());
    // A merge brings in contents, not identity: the id and the factory mark remain the target's
    // own.
    EXPECT_EQ(target.id, 3);
    EXPECT_FALSE(target.isFactory);

    // The main window without sizes: the panes come, the splits stay, and the bar's
    // options stay unless the other applies them.
    CLayout panes;
    panes.useMainWindowLayout = true;
    // Same argument order as the constructor. The fifth argument, sizeViews, is false, so the
    // splits of 0.9 must not be taken.
    panes.mainWindow.Set(false, true, false, true, false, 0.9, 0.9, 0.9, 3.0, false, true, true, false, false, false);
    // Merges into the same target again, so what the first merge brought is still there and the
    // browser is shown up to this point.
    target.MergeFrom(panes);
    EXPECT_FALSE(target.mainWindow.showBrowser);
    EXPECT_EQ(target.mainWindow.primarySplit, 0.2);
    EXPECT_TRUE(target.mainWindow.showThumbnailBarSortControl);
    // The other layout has this flag on, yet the target keeps its own false.
    EXPECT_FALSE(target.mainWindow.viewerAsSeparate);
    EXPECT_TRUE(target.useMainWindowLayout);
}
