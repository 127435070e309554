// The aperture and exposure-time menus: the camera's own lists, the standard tables cut to
// the camera's limits, the special choices, and the whole-stop tests.
#include "app/ApertureMenuHelper.h"

#include "app/ExposureModeMenuHelper.h"
#include "camera/control/CameraRecords.h"
#include "core/foundation/SystemUtilities.h"

#include "MenuTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>

namespace {

using lgtest::Choices;
using lgtest::ChoicesOf;
using lgtest::Text;
using lgtest::TextsOf;

// The packed form holds the numerator in the high 16 bits and the denominator in the low 16. A
// denominator of 0 belongs to no real time or f-number, so the special choices cannot be mistaken
// for one.
constexpr uint32_t kBulb = MakeRatio(1, 0);
constexpr uint32_t kTime = MakeRatio(3, 0);

// The fields are named for the opening, not the number: the widest opening has the smallest
// f-number, so f/2 goes to maxApertureRational and f/22 to minApertureRational. Swapping them
// gives crossed limits, which select no table rows.
sCameraLensRange ApertureRange(uint32_t smallestFNumber, uint32_t largestFNumber)
{
    sCameraLensRange range;
    range.maxApertureRational = smallestFNumber;
    range.minApertureRational = largestFNumber;
    return range;
}

// Unlike the aperture fields, these follow the numbers: the shortest time is the minimum. Fields
// not set here keep the defaults of sCameraLensRange.
sCameraLensRange ShutterRange(uint32_t shortest, uint32_t longest)
{
    sCameraLensRange range;
    range.minShutterRational = shortest;
    range.maxShutterRational = longest;
    return range;
}

// Splits at any run of white space, so a row such as "< 1/8" comes apart into two words and the
// caller has to put it together again. An empty text gives no words.
std::vector<std::string> Words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string word; in >> word;)
        out.push_back(word);
    return out;
}

// Puts one space between words and none at the ends, the same form TextsOf gives for a menu, so
// the two strings can be compared directly. No words give an empty string.
std::string Join(const std::vector<std::string>& words)
{
    std::string out;
    for (const std::string& w : words)
        out += (out.empty() ? "" : " ") + w;
    return out;
}

// The names are letters, which no table holds, so their appearance proves that the camera's list
// was used.
TEST(ApertureMenu, CameraListsShownReversedWhenEveryValueHasItsName)
{
    // 56/10 differs from the table's own ratio for 5.6, which is 32768/5851. Getting it back shows
    // that the camera's value passes through unchanged.
    const uint32_t a = MakeRatio(4, 1), b = MakeRatio(56, 10), c = MakeRatio(8, 1);
    // The limits match the ends of the list, so the same range also serves below, where the table
    // is cut to f/4 through f/8.
    sCameraLensRange named = ApertureRange(MakeRatio(4, 1), MakeRatio(8, 1));
    named.apertureList = {a, b, c};
    named.apertureListNames = {"A", "B", "C"};
    named.shutterList = {MakeRatio(1, 60), MakeRatio(1, 125)};
    named.shutterListNames = {"60", "125"};
    named.minShutterRational = MakeRatio(1, 125);
    named.maxShutterRational = MakeRatio(1, 60);
    named.bulbSupport = true;  // the camera's list ends the menu: no bulb choices after it

    EXPECT_EQ(ChoicesOf(CApertureMenuHelper(true, named, false, false, 7)),
              (Choices<unsigned>{{"C", c}, {"B", b}, {"A", a}}));
    // The fourth argument asks for the bulb choice. It leads the menu even when the camera's own
    // list supplies the other rows.
    EXPECT_EQ(ChoicesOf(CApertureMenuHelper(true, named, false, true, 7)),
              (Choices<unsigned>{{Text("CameraAperture#1"), kBulb}, {"C", c}, {"B", b}, {"A", a}}));
    EXPECT_EQ(ChoicesOf(CExposureMenuHelper(true, named, false, 7)),
              (Choices<unsigned>{{"125", MakeRatio(1, 125)}, {"60", MakeRatio(1, 60)}}));

    // Fewer names than values: the table, cut to the limits, is taken instead.
    sCameraLensRange short_ = named;
    // Two names stand against three apertures, and one name against two times. Each menu compares
    // the counts of its own pair of lists.
    short_.apertureListNames = {"A", "B"};
    short_.shutterListNames = {"60"};
    EXPECT_EQ(TextsOf(CApertureMenuHelper(true, short_, false, false, 7)), "8 7.1 6.3 5.6 5 4.5 4");
    // The copied range still has bulbSupport set, so the table menu ends with "-" and "B", which
    // the camera's list above did not get.
    EXPECT_EQ(TextsOf(CExposureMenuHelper(true, short_, false, 7)), "1/125 1/100 1/80 1/60 - B");
    // More names than values, too.
    sCameraLensRange long_ = named;
    // Only equal counts qualify the camera's list: four names for three values are refused just as
    // two were.
    long_.apertureListNames = {"A", "B", "C", "D"};
    EXPECT_EQ(TextsOf(CApertureMenuHelper(true, long_, false, false, 7)), "8 7.1 6.3 5.6 5 4.5 4");
}

TEST(ApertureMenu, ThirdStopTableCutToTheLensRange)
{
    // f/2.8 to f/22: the 1 % margins keep both limits against their ratios' rounding.
    const sCameraLensRange range = ApertureRange(MakeRatio(32768, 11703), MakeRatio(22, 1));
    // The packed ratios are compared, not their quotients. The row shown as 12 is really 195/16,
    // or 12.1875, and the 2.8 row is 32768/11703, about 2.79997, the very ratio given as the lens
    // limit.
    const Choices<unsigned> expected = {
        {"22", MakeRatio(22, 1)},          {"20", MakeRatio(20, 1)},          {"18", MakeRatio(18, 1)},
        {"16", MakeRatio(16, 1)},          {"14", MakeRatio(14, 1)},          {"12", MakeRatio(195, 16)},
        {"11", MakeRatio(11, 1)},          {"10", MakeRatio(10, 1)},          {"9", MakeRatio(9, 1)},
        {"8", MakeRatio(8, 1)},            {"7.1", MakeRatio(32768, 4615)},   {"6.3", MakeRatio(32768, 5201)},
        {"5.6", MakeRatio(32768, 5851)},   {"5", MakeRatio(5, 1)},            {"4.5", MakeRatio(16384, 3641)},
        {"4", MakeRatio(4, 1)},            {"3.5", MakeRatio(16384, 4681)},   {"3.2", MakeRatio(512, 160)},
        {"2.8", MakeRatio(32768, 11703)},
    };
    EXPECT_EQ(ChoicesOf(CApertureMenuHelper(true, range, false, false, 7)), expected);
    // The body's mode known: the half stops 19, 13, 9.5, 6.8, 4.8 and 3.4 join in.
    EXPECT_EQ(TextsOf(CApertureMenuHelper(true, range, true, false, 7)),
              "22 20 19 18 16 14 13 12 11 10 9.5 9 8 7.1 6.8 6.3 5.6 5 4.8 4.5 4 3.5 3.4 3.2 2.8");
    // Step mask 1 keeps the whole stops alone, while 7 in the calls above lets every kind of step
    // through.
    EXPECT_EQ(TextsOf(CApertureMenuHelper(true, range, false, false, 1)), "22 16 11 8 5.6 4 2.8");
}

// The range ends exactly on two rows of the table, 1/8000 and 2 s, and both must survive the cut.
TEST(ExposureMenu, SettableWithoutBodyModeCutsTheThirdStopList)
{
    sCameraLensRange range = ShutterRange(MakeRatio(1, 8000), MakeRatio(2, 1));
    const std::string e2 =
        "1/8000 1/6700 1/5000 1/4000 1/3300 1/2500 1/2000 1/1600 1/1250 1/1000 1/800 1/640 1/500 1/400 1/320 "
        "1/250 1/200 1/160 1/125 1/100 1/80 1/60 1/50 1/40 1/30 1/25 1/20 1/15 1/13 1/10 1/8 1/6 1/5 1/4 0.3 "
        "0.4 0.5 0.6 0.8 1.0 1.3 1.6 2.0";
    // The tail holds the rows expected after the last time. Toggle support brings "B" along with
    // "T" even when bulbSupport is false, so "toggle" and "both" end alike. The "-" row is a
    // separator with value 0.
    struct sCase {
        const char* name;
        bool bulb, toggle;
        Choices<unsigned> tail;
    } const cases[] = {
        {"plain", false, false, {}},
        {"bulb", true, false, {{"-", 0}, {"B", kBulb}}},
        {"toggle", false, true, {{"-", 0}, {"B", kBulb}, {"T", kTime}}},
        {"both", true, true, {{"-", 0}, {"B", kBulb}, {"T", kTime}}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Both flags are set on every pass, because the one range object is shared by all the
        // cases and would otherwise carry the previous case's settings.
        range.bulbSupport = c.bulb;
        range.toggleSupport = c.toggle;
        const CExposureMenuHelper menu(true, range, false, 7);
        const std::vector<std::string> times = Words(e2);
        // Asserted rather than expected: the indexing and the iterator arithmetic below would run
        // out of bounds on a shorter menu.
        ASSERT_EQ(menu.items.size(), times.size() + c.tail.size());
        for (size_t i = 0; i < times.size(); ++i)
            EXPECT_EQ(menu.items[i].text, times[i]);
        // Only the two end values are checked here. StandardTablesRowForRow checks the ratio of
        // every row.
        EXPECT_EQ(menu.items.front().value, MakeRatio(1, 8000));
        EXPECT_EQ(menu.items[times.size() - 1].value, MakeRatio(2, 1));
        // Comparing from the end of the times onward checks text and value of the special choices
        // together. In the plain case both sides are empty.
        const Choices<unsigned> choices = ChoicesOf(menu);
        EXPECT_EQ(Choices<unsigned>(choices.begin() + static_cast<std::ptrdiff_t>(times.size()), choices.end()),
                  c.tail);
    }
}

// This list has coarse steps up to 1 s and third stops after it. Its first row joins the "less
// than" message to 1/8 but carries the plain ratio 1/8. The time 1.3 is 8192/6321, about 1.296,
// not the ratio the aperture table uses for the same text.
TEST(ExposureMenu, NotSettableWithoutBodyModeShowsTheFixedList)
{
    const sCameraLensRange range = ShutterRange(MakeRatio(1, 8), MakeRatio(4, 1));
    const CExposureMenuHelper menu(false, range, false, 7);
    EXPECT_EQ(ChoicesOf(menu), (Choices<unsigned>{{Text("SpecialCharacters#4") + " 1/8", MakeRatio(1, 8)},
                                                  {"1/4", MakeRatio(1, 4)},
                                                  {"1/2", MakeRatio(1, 2)},
                                                  {"1", MakeRatio(1, 1)},
                                                  {"1.3", MakeRatio(8192, 6321)},
                                                  {"1.6", MakeRatio(256, 160)},
                                                  {"2.0", MakeRatio(2, 1)},
                                                  {"2.5", MakeRatio(32768, 13107)},
                                                  {"3.2", MakeRatio(512, 160)},
                                                  {"4.0", MakeRatio(4, 1)}}));
}

// A menu that cannot be used shrinks to one label row with value 0. The two menus differ in one
// case: with the setting locked and no body mode, the aperture menu shows the label while the
// exposure menu still shows its fixed list.
TEST(ApertureAndExposureMenus, SettingsNotChangeableFromHere)
{
    sCameraLensRange range = ApertureRange(MakeRatio(2, 1), MakeRatio(22, 1));
    range.minShutterRational = MakeRatio(1, 1000);
    range.maxShutterRational = MakeRatio(1, 1);
    range.bulbSupport = true;
    const Choices<unsigned> label = {{Text("Label#26"), 0}};
    // Copied after the limits and the bulb flag are filled in, so the two ranges differ in
    // timingGuiNotNeeded alone. That flag forces the label even when the setting is settable.
    sCameraLensRange noTiming = range;
    noTiming.timingGuiNotNeeded = true;
    struct sCase {
        const char* name;
        // A reference, so range and noTiming have to be declared before the table and stay
        // unchanged while the cases run.
        const sCameraLensRange& range;
        bool settable, bodyModeKnown;
        bool apertureLabel, exposureLabel;
    } const cases[] = {
        {"settable", range, true, true, false, false},
        {"not settable, body mode known", range, false, true, true, true},
        {"not settable, no body mode", range, false, false, true, false},  // E1 for the time
        {"timing not needed", noTiming, true, false, true, true},
        {"timing not needed, body mode known", noTiming, true, true, true, true},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The bulb choice is asked for in every case, yet the label cases expect exactly one row:
        // the label replaces that choice too.
        const CApertureMenuHelper aperture(c.settable, c.range, c.bodyModeKnown, true, 7);
        const CExposureMenuHelper exposure(c.settable, c.range, c.bodyModeKnown, 7);
        // Comparing the equality with a flag tests both directions: the label must appear where it
        // is due and must not appear elsewhere.
        EXPECT_EQ(ChoicesOf(aperture) == label, c.apertureLabel);
        EXPECT_EQ(ChoicesOf(exposure) == label, c.exposureLabel);
        // An empty menu would also differ from the label and so pass the cases that expect no
        // label. The size check rules that out.
        EXPECT_GT(aperture.items.size(), 0u);
        EXPECT_GT(exposure.items.size(), 0u);
    }
}

// A menu made from a text alone has a single row with value 0. One made from another menu takes
// over its rows, and the flag then adds the bulb choice at the end, not at the front as with a
// lens range.
TEST(ApertureAndExposureMenus, OtherConstructors)
{
    EXPECT_EQ(ChoicesOf(CApertureMenuHelper("f/8 (lens)")), (Choices<unsigned>{{"f/8 (lens)", 0}}));
    EXPECT_EQ(ChoicesOf(CExposureMenuHelper("1/30")), (Choices<unsigned>{{"1/30", 0}}));
    // The limits 100 and 400 give three rows, enough to show that order, texts and values are
    // carried over.
    const CISOMenuHelper source(100, 400);
    EXPECT_EQ(ChoicesOf(CApertureMenuHelper(source, false)),
              (Choices<unsigned>{{"100", 100}, {"200", 200}, {"400", 400}}));
    EXPECT_EQ(ChoicesOf(CApertureMenuHelper(source, true)),
              (Choices<unsigned>{{"100", 100}, {"200", 200}, {"400", 400}, {Text("CameraAperture#1"), kBulb}}));
}

TEST(ApertureAndExposureMenus, LimitsACameraReportsBadly)
{
    // Limits that are not numbers, or that are crossed, select nothing from the tables;
    // the special choices that do not depend on them stay.
    struct sCase {
        const char* name;
        // In "no lower time" both aperture limits are f/2, which leaves that one row, and the
        // times up to 1/4000 are 1/8000, 1/6700, 1/5000 and 1/4000. The widest limits let the full
        // tables through, 40 apertures and 78 times.
        uint32_t smallestFNumber, largestFNumber, shortest, longest;
        size_t apertures;  // after the leading choice
        size_t times;      // before "-", "B"
    } const cases[] = {
        {"zero denominators", MakeRatio(2, 0), MakeRatio(22, 0), MakeRatio(1, 0), MakeRatio(2, 0), 0, 0},
        {"no values", 0, 0, 0, 0, 0, 0},
        {"crossed limits", MakeRatio(22, 1), MakeRatio(2, 1), MakeRatio(2, 1), MakeRatio(1, 8000), 0, 0},
        {"no lower time", MakeRatio(2, 1), MakeRatio(2, 1), 0, MakeRatio(1, 4000), 1, 4},  // -1e8 is below all
        {"largest possible", MakeRatio(1, 0xFFFF), MakeRatio(0xFFFF, 1), MakeRatio(1, 0xFFFF), MakeRatio(0xFFFF, 1),
         40, 78},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        sCameraLensRange range = ApertureRange(c.smallestFNumber, c.largestFNumber);
        range.minShutterRational = c.shortest;
        range.maxShutterRational = c.longest;
        range.bulbSupport = true;
        const CApertureMenuHelper aperture(true, range, false, true, 7);
        // The extra row is the leading bulb choice. The assertion also protects the access to row
        // 0.
        ASSERT_EQ(aperture.items.size(), 1 + c.apertures);
        EXPECT_EQ(aperture.items[0].value, kBulb);
        const CExposureMenuHelper exposure(true, range, false, 7);
        // The two extra rows are "-" and "B". With no times selected they stand at rows 0 and 1.
        ASSERT_EQ(exposure.items.size(), c.times + 2);
        EXPECT_EQ(exposure.items[c.times].text, "-");
        EXPECT_EQ(exposure.items[c.times + 1].text, "B");
    }
}

// The packed ratio a row's text stands for, by the tables' own rules. `previous` is the
// row before it: past 54:11 the clock texts switch from m:ss to h:mm.
uint32_t RatioOfText(const std::string& text, bool aperture, bool halvesAndThirds, uint32_t previous)
{
    // The decimals, as the scale lists them (the ratios ScaleToRatio gives).
    static const std::map<std::string, uint32_t> kDecimals = {
        {"9.5", MakeRatio(32768, 3449)},   {"7.1", MakeRatio(32768, 4615)},   {"6.8", MakeRatio(32768, 4819)},
        {"6.3", MakeRatio(32768, 5201)},   {"5.6", MakeRatio(32768, 5851)},   {"4.8", MakeRatio(32768, 6827)},
        {"4.5", MakeRatio(16384, 3641)},   {"3.5", MakeRatio(16384, 4681)},   {"3.4", MakeRatio(16384, 4819)},
        {"3.2", MakeRatio(512, 160)},      {"2.8", MakeRatio(32768, 11703)},  {"2.5", MakeRatio(32768, 13107)},
        {"2.2", MakeRatio(32768, 14895)},  {"1.8", MakeRatio(8192, 4551)},    {"1.6", MakeRatio(256, 160)},
        {"1.4", MakeRatio(16384, 11703)},  {"1.1", MakeRatio(32768, 29789)},  {"0.8", MakeRatio(13107, 16384)},
        {"0.7", MakeRatio(11469, 16384)},  {"0.5", MakeRatio(1, 2)},          {"0.4", MakeRatio(13107, 32768)},
        {"0.3", MakeRatio(4915, 16384)},
    };
    // Searching, rather than testing the start of the text, lets "< 1/8" through as well: the
    // digits after "1/" give 1/8.
    const size_t fraction = text.find("1/");
    if (fraction != std::string::npos)
        return MakeRatio(1, static_cast<uint32_t>(std::stoul(text.substr(fraction + 2))));
    // As an aperture, 12 stands for 12.1875. A time of 12 would fall through to the plain 12/1 at
    // the end.
    if (text == "12" && aperture)
        return MakeRatio(195, 16);
    // The same text has two ratios: 16384/12603 is about 1.300 for apertures, and 8192/6321 is
    // about 1.296 for times.
    if (text == "1.3")
        return aperture ? MakeRatio(16384, 12603) : MakeRatio(8192, 6321);
    // 5079/8192 is about 0.62 and 19661/32768 about 0.60, though both rows read "0.6".
    if (text == "0.6")
        return halvesAndThirds ? MakeRatio(5079, 8192) : MakeRatio(19661, 32768);
    // This lookup has to come before the split below, where the cast to an integer would turn
    // "9.5" into 9. Texts such as "8.0" are not in the map and lose nothing by the cast.
    if (auto it = kDecimals.find(text); it != kDecimals.end())
        return it->second;
    std::vector<uint32_t> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, ':');)
        parts.push_back(static_cast<uint32_t>(std::stod(part)));
    // "1:36:33" is 3600 + 2160 + 33 = 5793 seconds.
    if (parts.size() == 3)
        return MakeRatio(parts[0] * 3600 + parts[1] * 60 + parts[2], 1);
    if (parts.size() == 2) {
        const uint32_t seconds = parts[0] * 60 + parts[1];
        // Times rise down the table, so a clock text that seems to go backwards must be in hours.
        // After 54:11, which is 3251 s, "1:08" reads as 68 and becomes 68 * 60 = 4080 s. After 51
        // s, "1:04" reads as 64 and stays in seconds. The denominator test is there because a
        // numerator counts seconds only over 1.
        const bool hours = seconds < RatioNumerator(previous) && RatioDenominator(previous) == 1;
        return MakeRatio(hours ? seconds * 60 : seconds, 1);
    }
    // The text must not be empty, since parts would then have no first element.
    return MakeRatio(parts[0], 1);  // "11", "8.0"
}

// Each standard table walked whole: its rows in order, the ratio of every row, and the
// rows each step mask keeps.
TEST(ApertureAndExposureMenus, StandardTablesRowForRow)
{
    const std::string e1 =
        "< 1/8 1/4 1/2 1 1.3 1.6 2.0 2.5 3.2 4.0 5.0 6.3 8.0 10 13 16 20 25 32 40 51 1:04 1:21 1:42 2:08 2:41 3:23 "
        "4:16 5:23 6:46 8:32 10:45 12:04 13:33 17:04 21:30 27:05 34:08 43:00 54:11 1:08 1:26";
    // The spaces around 1.3 make the search match a whole word, and the + 1 drops the leading
    // space. The settable table shares the rows from there on, but writes the row before them as
    // "1.0" instead of "1".
    const std::string e1Long = e1.substr(e1.find(" 1.3 ") + 1);
    const std::string e1Whole = "1/4 1/2 1 2.0 4.0 8.0 16 32 1:04 2:08 4:16 8:32 17:04 34:08 1:08";
    const std::string tableA =
        "90 82 73 64 58 51 45 41 36 32 29 25 22 20 18 16 14 12 11 10 9 8 7.1 6.3 5.6 5 4.5 4 3.5 3.2 2.8 2.5 2.2 "
        "2 1.8 1.6 1.4 1.3 1.1 1.0";
    // A row's mask says which step settings show it: bit 1 for whole, 2 for half, 4 for third
    // stops. Whole stops carry all three bits, rows common to half and third stops carry 6, and a
    // row in none of the three lists is a pure third stop with mask 4.
    struct sTable {
        const char* name;
        std::function<std::unique_ptr<CRationalMenuHelper>(uint32_t stepMask)> make;
        bool aperture, halvesAndThirds;
        std::string texts;
        std::string whole;      // mask 7
        std::string half;       // mask 2
        std::string halfThird;  // mask 6
        size_t rows;
    };
    // The limits reach at least to both ends of every table, 5793 s being the 1:36:33 row, so that
    // no row is cut and only the step mask decides.
    sCameraLensRange all = ApertureRange(MakeRatio(1, 1), MakeRatio(90, 1));
    all.minShutterRational = MakeRatio(1, 16000);
    all.maxShutterRational = MakeRatio(5793, 1);
    // The settable and body-mode arguments pick the table. The lambdas hold the range by
    // reference, so it has to outlive the loop below.
    const sTable tables[] = {
        {"A", [&](uint32_t m) { return std::make_unique<CApertureMenuHelper>(true, all, false, false, m); },
         true, false, tableA, "90 64 45 32 22 16 11 8 5.6 4 2.8 2 1.4 1.0", "", "", 40},
        {"B", [&](uint32_t m) { return std::make_unique<CApertureMenuHelper>(true, all, true, false, m); },
         true, true,
         "90 82 73 64 58 51 45 41 39 36 32 29 27 25 22 20 19 18 16 14 13 12 11 10 9.5 9 8 7.1 6.8 6.3 5.6 5 4.8 "
         "4.5 4 3.5 3.4 3.2 2.8 2.5 2.2 2 1.8 1.6 1.4 1.3 1.1 1.0",
         "90 64 45 32 22 16 11 8 5.6 4 2.8 2 1.4 1.0", "39 27 19 13 9.5 6.8 4.8 3.4", "2.5 1.8", 48},
        {"E1", [&](uint32_t m) { return std::make_unique<CExposureMenuHelper>(false, all, false, m); },
         false, false, e1, "< 1/8 " + e1Whole, "12:04", "", 42},
        {"E2", [&](uint32_t m) { return std::make_unique<CExposureMenuHelper>(true, all, false, m); },
         false, false,
         "1/8000 1/6700 1/5000 1/4000 1/3300 1/2500 1/2000 1/1600 1/1250 1/1000 1/800 1/640 1/500 1/400 1/320 1/250 "
         "1/200 1/160 1/125 1/100 1/80 1/60 1/50 1/40 1/30 1/25 1/20 1/15 1/13 1/10 1/8 1/6 1/5 1/4 0.3 0.4 0.5 0.6 "
         "0.8 1.0 " + e1Long,
         "1/8000 1/4000 1/2000 1/1000 1/500 1/250 1/125 1/60 1/30 1/15 1/8 1/4 0.5 1.0 2.0 4.0 8.0 16 32 1:04 2:08 "
         "4:16 8:32 17:04 34:08 1:08",
         "12:04", "", 78},
        {"E3", [&](uint32_t m) { return std::make_unique<CExposureMenuHelper>(true, all, true, m); },
         false, true,
         "1/16000 1/12800 1/12000 1/10000 1/8000 1/6400 1/6000 1/5000 1/4000 1/3200 1/3000 1/2500 1/2000 1/1600 "
         "1/1500 1/1250 1/1000 1/800 1/750 1/640 1/500 1/400 1/350 1/320 1/250 1/200 1/180 1/160 1/125 1/100 1/90 "
         "1/80 1/60 1/50 1/45 1/40 1/30 1/25 1/20 1/15 1/13 1/10 1/8 1/6 1/5 1/4 0.3 0.4 0.5 0.6 0.7 0.8 1.0 1.3 "
         "1.4 1.6 2.0 2.5 3.0 3.2 4.0 5.0 6.0 6.3 8.0 10 11 13 16 20 23 25 32 40 45 51 1:04 1:21 1:31 1:42 2:08 "
         "2:41 3:01 3:23 4:16 5:23 6:02 6:46 8:32 10:45 12:04 13:33 17:04 21:30 24:08 27:05 34:08 43:00 48:16 "
         "54:11 1:08 1:26 1:36:33",
         "1/16000 1/8000 1/4000 1/2000 1/1000 1/800 1/500 1/250 1/125 1/60 1/30 1/15 1/8 1/4 0.5 1.0 2.0 4.0 8.0 "
         "16 32 1:04 2:08 4:16 8:32 17:04 34:08 1:08",
         "1/12000 1/6000 1/3000 1/1500 1/350 1/180 1/90 1/45 0.7 1.4 3.0 6.0 11 23 45 1:31 3:01 6:02 12:04 24:08 "
         "48:16 1:36:33",
         "1/6400 1/3200 1/1600 1/750 1/20 1/10 1/6 0.3", 103},
    };
    const std::string lessThan = Text("SpecialCharacters#4");
    for (const sTable& t : tables) {
        SCOPED_TRACE(t.name);
        // The E1 texts name "< 1/8" as the table holds it; the menu shows the message.
        const std::vector<std::string> words = [&] {
            // The split leaves 43 words for the 42 rows of E1. Dropping the lone "<" and rewriting
            // the word after it restores the first row.
            std::vector<std::string> w = Words(t.texts);
            if (!w.empty() && w[0] == "<") {
                w.erase(w.begin());
                w[0] = "< 1/8";
            }
            return w;
        }();
        // Checks the expected texts against the row count before they are used to judge the menu.
        ASSERT_EQ(words.size(), t.rows);
        // Only the first character is replaced, so " 1/8" stays behind the message. The text must
        // not be empty.
        auto shown = [&](const std::string& text) { return text[0] == '<' ? lessThan + text.substr(1) : text; };
        std::map<std::string, uint32_t> mask;
        // Text can serve as the key because no table lists the same text twice.
        for (const std::string& w : words)
            mask[w] = 4;
        auto mark = [&](const std::string& list, uint32_t m) {
            std::vector<std::string> listed = Words(list);
            for (size_t i = 0; i < listed.size(); ++i) {
                // Rejoins "<" with the word after it and steps the index past that word, giving
                // the key under which the first E1 row is stored.
                std::string w = listed[i] == "<" ? "< " + listed[++i] : listed[i];
                // Without this check a mistyped word would be added to the map by the assignment
                // below and its mask would go unused. The assertion leaves only the lambda, not
                // the test.
                ASSERT_EQ(mask.count(w), 1u) << w;
                mask[w] = m;
            }
        };
        mark(t.whole, 7);
        mark(t.half, 2);
        mark(t.halfThird, 6);

        const std::unique_ptr<CRationalMenuHelper> whole = t.make(7);
        ASSERT_EQ(whole->items.size(), t.rows);
        uint32_t previous = 0;
        for (size_t i = 0; i < words.size(); ++i) {
            SCOPED_TRACE(words[i]);
            EXPECT_EQ(whole->items[i].text, shown(words[i]));
            // The expected ratio comes from the text and the row before it, independently of the
            // value in the menu.
            const uint32_t expected = RatioOfText(words[i], t.aperture, t.halvesAndThirds, previous);
            EXPECT_EQ(whole->items[i].value, expected);
            // Apertures fall and times rise, row after row.
            if (i > 0) {
                EXPECT_TRUE(t.aperture ? whole->GetNumericValue(expected) < whole->GetNumericValue(previous)
                                       : whole->GetNumericValue(expected) > whole->GetNumericValue(previous));
            }
            // Updated last, since both the reading of clock texts and the order check need the row
            // before. It keeps the expected ratio, so one wrong menu value does not upset the
            // reading of later rows.
            previous = expected;
        }
        // Mask 7 was covered above. A row stays if it shares a bit with the mask: 12:04 in E1 has
        // mask 2, so it shows for 2, 3 and 6 but not for 1 or 4. Table A has no half stops of its
        // own, so mask 2 leaves its whole stops.
        for (uint32_t stepMask : {1u, 2u, 4u, 3u, 6u}) {
            SCOPED_TRACE(stepMask);
            std::vector<std::string> kept;
            for (const std::string& w : words) {
                if ((mask[w] & stepMask) != 0)
                    kept.push_back(shown(w));
            }
            EXPECT_EQ(TextsOf(*t.make(stepMask)), Join(kept));
        }
    }
}

// Ties the odd-looking ratios to their decimals. For 9.5, 32768 / 9.5 is 3449.26, and the
// denominator is 3449. For 0.8, 0.8 * 32768 is 26214.4, and 26214/32768 halves to 13107/16384. The
// inputs 1.296 and 0.62 are the exact scales behind rows shown as 1.3 and 0.6.
TEST(ApertureAndExposureMenus, DecimalRowsAreTheRatiosOfTheirDecimals)
{
    struct sCase {
        double decimal;
        uint32_t ratio;
    } const cases[] = {
        {9.5, MakeRatio(32768, 3449)},   {7.1, MakeRatio(32768, 4615)},   {6.8, MakeRatio(32768, 4819)},
        {6.3, MakeRatio(32768, 5201)},   {5.6, MakeRatio(32768, 5851)},   {4.8, MakeRatio(32768, 6827)},
        {4.5, MakeRatio(16384, 3641)},   {3.5, MakeRatio(16384, 4681)},   {3.4, MakeRatio(16384, 4819)},
        {3.2, MakeRatio(512, 160)},      {2.8, MakeRatio(32768, 11703)},  {2.5, MakeRatio(32768, 13107)},
        {2.2, MakeRatio(32768, 14895)},  {1.8, MakeRatio(8192, 4551)},    {1.6, MakeRatio(256, 160)},
        {1.4, MakeRatio(16384, 11703)},  {1.3, MakeRatio(16384, 12603)},  {1.296, MakeRatio(8192, 6321)},
        {1.1, MakeRatio(32768, 29789)},  {0.8, MakeRatio(13107, 16384)},  {0.7, MakeRatio(11469, 16384)},
        {0.6, MakeRatio(19661, 32768)},  {0.62, MakeRatio(5079, 8192)},   {0.5, MakeRatio(1, 2)},
        {0.4, MakeRatio(13107, 32768)},  {0.3, MakeRatio(4915, 16384)},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.decimal);
        // Starts at 0, which matches no expected ratio, so a call that left it untouched would
        // fail.
        uint32_t ratio = 0;
        ScaleToRatio(c.decimal, ratio);
        EXPECT_EQ(ratio, c.ratio);
    }
}

TEST(WholeStops, ListedShutterAndApertureValues)
{
    struct sCase {
        uint32_t value;
        bool listed;
    };
    // 1/15 is as far from a power of two as 1/60, 0.093 stop, while 1/16000 is 0.034 stop from
    // 2^-14. 1/100 is about 0.36 stop off and is refused, as are the bulb and time values with
    // their zero denominators.
    const sCase shutters[] = {
        {MakeRatio(1, 125), true},    // 0.034 stop from 2^-7
        {MakeRatio(1, 60), true},     // 0.093 stop off: only through the list
        {MakeRatio(1, 15), true},
        {MakeRatio(4080, 1), true},   // 0.006 stop from 2^12
        {MakeRatio(1, 100), false},
        {MakeRatio(1, 0), false},
        {MakeRatio(3, 0), false},
        {MakeRatio(0, 1), false},     // no logarithm of 0
        {MakeRatio(1, 1), true},
        {MakeRatio(16, 1), true},
        {MakeRatio(1, 16000), true},
        {MakeRatio(3, 1), false},
    };
    for (const sCase& c : shutters) {
        // Unpacks the ratio so that a failure names "1/125" instead of one large integer.
        SCOPED_TRACE(testing::Message() << (c.value >> 16) << "/" << (c.value & 0xFFFF));
        EXPECT_EQ(IsListedShutterValue(c.value), c.listed);
    }
    // Whole aperture stops go by powers of the square root of two, so f/128 counts although the
    // standard table ends at 90. 28/10 passes against 2.79997 in the same way as 56/10 does, while
    // 6.3 is a third stop and is refused.
    const sCase apertures[] = {
        {MakeRatio(6, 1), false},
        {MakeRatio(32768, 5851), true},
        {MakeRatio(56, 10), true},    // 5.6 against 5.60041: within 0.01 %
        {MakeRatio(28, 10), true},
        {MakeRatio(128, 1), true},
        {MakeRatio(1, 1), true},
        {MakeRatio(1, 0), false},
        {MakeRatio(63, 10), false},
    };
    for (const sCase& c : apertures) {
        SCOPED_TRACE(testing::Message() << (c.value >> 16) << "/" << (c.value & 0xFFFF));
        EXPECT_EQ(IsListedApertureValue(c.value), c.listed);
    }
}

}  // namespace
