// The manual-lens menus over a catalogue file written by the test.
#include "app/VLensMenuHelper.h"

#include "camera/catalogues/CatalogueData.h"
#include "core/foundation/PlatformUtilities.h"

#include "MenuTestSupport.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

namespace {

using lgtest::Choices;
using lgtest::ChoicesOf;
using lgtest::Text;

// One distance mark of a lens scale. In these tests unit 2 is what the metric menu lists, and
// units 0 and 1 are what the other menu lists.
struct sMark {
    double distance;
    int unit;
};

// Writes one lens as a plist dictionary, with the focal length fixed at 80. Apertures are counted
// in 12 units a stop from f/1.0 at 0, so 48 is f/4 and 108 is f/22, and the largest opening has
// the smaller number. The name goes in unescaped and must hold no XML markup characters.
std::string LensRow(int index, const char* name, int largest, int smallest, const std::vector<sMark>& marks)
{
    std::ostringstream row;
    row << "<dict><key>Index</key><integer>" << index << "</integer><key>Name</key><string>" << name
        << "</string><key>FocalMin</key><integer>80</integer><key>FocalMax</key><integer>80</integer>"
        << "<key>Focal</key><integer>80</integer><key>LargestAperture</key><integer>" << largest
        << "</integer><key>SmallestAperture</key><integer>" << smallest
        << "</integer><key>Kind</key><integer>1</integer><key>Scale</key><array>";
    for (const sMark& m : marks)
        row << "<dict><key>Distance</key><real>" << m.distance << "</real><key>Unit</key><integer>" << m.unit
            << "</integer></dict>";
    row << "</array></dict>";
    return row.str();
}

// Five manual lenses: 0 with the marks of both kinds mixed, 3 from f/4 to f/22, 10 whose
// widest opening is a third stop, 17 with marks after the scale's end, 32 with every slot
// of its scale filled and so no end mark.
const sCatalogueData& Catalogue()
{
    // Built on the first call and shared by the tests. The path is temporary, so the loading has
    // to be finished before the lambda ends and its folder object is destroyed.
    static const sCatalogueData data = [] {
        std::vector<sMark> full;
        // Distances 1, 2, 3 and so on, all in unit 2, until no slot is left for an end mark.
        for (int i = 1; i <= static_cast<int>(kDistanceMarkCount); ++i)
            full.push_back({static_cast<double>(i), 2});
        const std::string xml =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>ManualLenses</key><array>" +
            LensRow(0, "Test Forty", 36, 120, {{0.5, 2}, {3, 1}, {0.55, 2}, {3.5, 1}, {1.2, 2}}) +
            LensRow(3, "Test Eighty", 48, 108, {}) + LensRow(10, "Test Wide", 68, 132, {}) +
            LensRow(17, "Test Scale", 24, 96, {{1.25, 2}, {3.25, 1}, {10, 0}, {0, 2}, {7, 2}, {8, 1}}) +
            LensRow(32, "Test Full Scale", 0, 48, full) + "</array></dict></plist>\n";
        lgtest::TempFolder folder;
        const std::string path = folder / "catalogues.plist";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the file is loaded.
        std::ofstream(path) << xml;
        std::optional<sCatalogueData> loaded = LoadCatalogueData(path);
        // A fatal assertion cannot be used in a function that returns a value. A failed load is
        // therefore recorded here, and the empty catalogue returned below keeps an empty optional
        // from being dereferenced.
        EXPECT_TRUE(loaded.has_value());
        return loaded ? *loaded : sCatalogueData{};
    }();
    return data;
}

// The localized text for a key with its "#1@" placeholder replaced by the number, as the distance
// menu is expected to show it.
std::string Script(const std::string& key, const std::string& number)
{
    std::string text = Text(key);
    const size_t mark = text.find("#1@");
    EXPECT_NE(mark, std::string::npos) << key;
    // Replacing at npos would throw, so a text without the placeholder comes back as it is after
    // the failure above.
    return mark == std::string::npos ? text : text.replace(mark, 3, number);
}

// Each value is the lens's catalogue index, and the first item has 0xFFFFFFFF for no lens. The
// file lists 0, 3, 10, 17, 32 but the menu starts with 10, so the order is not that of the file or
// of the indexes.
TEST(LensMenus, LensesInDisplayOrder)
{
    EXPECT_EQ(ChoicesOf(CVLensMenuHelper(Catalogue())),
              (Choices<unsigned>{{Text("CameraAperture#2"), 0xFFFFFFFF},
                                 {"Test Wide", 10},
                                 {"Test Forty", 0},
                                 {"Test Eighty", 3},
                                 {"Test Scale", 17},
                                 {"Test Full Scale", 32}}));
    // The shipped catalogue describes no manual lens yet.
    EXPECT_EQ(CVLensMenuHelper().items.size(), 1u);
}

// The menu runs from the smallest opening to the widest in half stops of 6 units. Lens 10 goes
// from 132 down to 72; the next step, 66, would pass its limit of 68, so 68 itself ends the list
// as 7.1.
TEST(LensMenus, AperturesOfALens)
{
    const std::string first = Text("CameraAperture#2");
    struct sCase {
        int32_t index;
        Choices<unsigned> choices;
    } const cases[] = {
        {3,
         {{first, 0xFFFFFFFF}, {"22", 108}, {"19", 102}, {"16", 96}, {"13", 90}, {"11", 84}, {"9.5", 78}, {"8", 72},
          {"6.8", 66}, {"5.6", 60}, {"4.8", 54}, {"4", 48}}},
        // The widest opening, a third stop, comes last after the whole and half stops.
        {10,
         {{first, 0xFFFFFFFF}, {"45", 132}, {"39", 126}, {"32", 120}, {"27", 114}, {"22", 108}, {"19", 102},
          {"16", 96}, {"13", 90}, {"11", 84}, {"9.5", 78}, {"8", 72}, {"7.1", 68}}},
        {32, {{first, 0xFFFFFFFF}, {"4", 48}, {"3.4", 42}, {"2.8", 36}, {"2.4", 30}, {"2", 24}, {"1.7", 18},
              {"1.4", 12}, {"1.2", 6}, {"1.0", 0}}},
        {33, {{first, 0xFFFFFFFF}}},
        {-1, {{first, 0xFFFFFFFF}}},
        {5, {{first, 0xFFFFFFFF}}},  // an index the catalogue does not describe
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(ChoicesOf(CVLensApertureMenuHelper(Catalogue(), c.index)), c.choices);
    }
}

// The value of an item is the unit of its mark, while the first item and the closing infinity have
// 2 in both modes. Marks of the other kind are left out and the rest keep their order.
TEST(LensMenus, DistancesOfALens)
{
    const std::string first = Text("CameraAperture#2");
    const std::string infinity = Text("SpecialCharacters#0");
    // The expected texts are built with the locale's own separator, so the cases do not depend on
    // where the test runs.
    const std::string sep = GetLocaleDecimalSeparator();
    struct sCase {
        const char* name;
        int32_t index;
        bool metric;
        Choices<unsigned> choices;
    } const cases[] = {
        {"metric marks", 0, true, {{first, 2}, {"0" + sep + "5", 2}, {"0" + sep + "55", 2}, {"1" + sep + "2", 2},
                                   {infinity, 2}}},
        {"feet marks", 0, false, {{first, 2}, {Script("Script#18", "3"), 1}, {Script("Script#18", "3" + sep + "5"), 1},
                                  {infinity, 2}}},
        // Two decimals in metres, one otherwise; nothing after the mark at 0.
        {"metric to the end", 17, true, {{first, 2}, {"1" + sep + "25", 2}, {infinity, 2}}},
        {"other units to the end", 17, false,
         {{first, 2}, {Script("Script#18", "3" + sep + "3"), 1}, {Script("Script#17", "10"), 0}, {infinity, 2}}},
        {"index 33", 33, true, {{first, 2}, {infinity, 2}}},
        {"index -1", -1, false, {{first, 2}, {infinity, 2}}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ChoicesOf(CVLensDistanceMenuHelper(Catalogue(), c.index, c.metric)), c.choices);
    }
}

TEST(LensMenus, ScaleWithoutEndMarkStopsAtItsLastSlot)
{
    const CVLensDistanceMenuHelper metric(Catalogue(), 32, true);
    // One item for each slot plus the first item and infinity. This has to be fatal, since the
    // checks below index into the list.
    ASSERT_EQ(metric.items.size(), kDistanceMarkCount + 2);
    EXPECT_EQ(metric.items[1].text, "1");
    EXPECT_EQ(metric.items[kDistanceMarkCount].text, std::to_string(kDistanceMarkCount));
    EXPECT_EQ(metric.items.back().text, Text("SpecialCharacters#0"));
    // All marks of this lens have unit 2, which leaves only the first item and infinity.
    EXPECT_EQ(CVLensDistanceMenuHelper(Catalogue(), 32, false).items.size(), 2u);
}

}  // namespace
