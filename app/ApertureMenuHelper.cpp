/*
 * Builds the rows of the aperture and exposure menus, each a label with a packed ratio as its
 * value. The constructors that take a lens range decide in a fixed order: a single "not
 * changeable" row, else the camera's own values and names, else a built-in table cut down by the
 * range's limits and by stepMask. The first of these that applies supplies the list, and the later
 * ones are not tried. The two functions at the end stand apart from the menus and tell whether a
 * value counts as a whole stop.
 */
#include "app/ApertureMenuHelper.h"

#include "app/MenuHelperPrivate.h"

#include "camera/control/CameraRecords.h"

#include <cmath>
#include <span>

namespace {

// The stop scales of a row.
constexpr uint8_t kWhole = 7;
// A row shows when its mask shares a bit with stepMask. kWhole holds the bits 1, 2 and 4, so a
// stepMask of 4 gives whole and third stops, 2 gives whole and half stops, 1 gives whole stops
// alone, and 0 gives no rows.
constexpr uint8_t kHalf = 2;
constexpr uint8_t kThird = 4;
constexpr uint8_t kHalfAndThird = 6;

struct sValueRow {
    // The label may be rounded while the value is not: "5.6" goes with 32768/5851, about 5.6004.
    const char* text;
    uint32_t value;
    uint8_t mask;
};

constexpr uint32_t N(uint32_t whole) { return MakeRatio(whole, 1); }
constexpr uint32_t R(uint32_t numerator, uint32_t denominator) { return MakeRatio(numerator, denominator); }
// Packs like N; it is used for the times from 64 s up, whose labels count minutes or hours: 64 is
// "1:04" and 4080 is "1:08".
constexpr uint32_t T(uint32_t seconds) { return MakeRatio(seconds, 1); }

// Third stops, f-numbers falling. The decimals are the packed ratios of their decimal
// values; "12" is 195/16 (12.1875) by the scale's own reckoning.
constexpr sValueRow kApertureThirds[] = {
    {"90", N(90), kWhole},   {"82", N(82), kThird},   {"73", N(73), kThird},   {"64", N(64), kWhole},
    {"58", N(58), kThird},   {"51", N(51), kThird},   {"45", N(45), kWhole},   {"41", N(41), kThird},
    {"36", N(36), kThird},   {"32", N(32), kWhole},   {"29", N(29), kThird},   {"25", N(25), kThird},
    {"22", N(22), kWhole},   {"20", N(20), kThird},   {"18", N(18), kThird},   {"16", N(16), kWhole},
    {"14", N(14), kThird},   {"12", R(195, 16), kThird}, {"11", N(11), kWhole}, {"10", N(10), kThird},
    {"9", N(9), kThird},     {"8", N(8), kWhole},     {"7.1", R(32768, 4615), kThird},
    {"6.3", R(32768, 5201), kThird},  {"5.6", R(32768, 5851), kWhole},  {"5", N(5), kThird},
    {"4.5", R(16384, 3641), kThird},  {"4", N(4), kWhole},              {"3.5", R(16384, 4681), kThird},
    {"3.2", R(512, 160), kThird},     {"2.8", R(32768, 11703), kWhole}, {"2.5", R(32768, 13107), kThird},
    {"2.2", R(32768, 14895), kThird}, {"2", N(2), kWhole},              {"1.8", R(8192, 4551), kThird},
    {"1.6", R(256, 160), kThird},     {"1.4", R(16384, 11703), kWhole}, {"1.3", R(16384, 12603), kThird},
    {"1.1", R(32768, 29789), kThird}, {"1.0", N(1), kWhole},
};
// A row lost or doubled in an edit stops the build here.
static_assert(std::size(kApertureThirds) == 40);

// Third and half stops: the third stops with eight half stops between them.
constexpr sValueRow kApertureHalvesAndThirds[] = {
    {"90", N(90), kWhole},   {"82", N(82), kThird},   {"73", N(73), kThird},   {"64", N(64), kWhole},
    {"58", N(58), kThird},   {"51", N(51), kThird},   {"45", N(45), kWhole},   {"41", N(41), kThird},
    {"39", N(39), kHalf},    {"36", N(36), kThird},   {"32", N(32), kWhole},   {"29", N(29), kThird},
    {"27", N(27), kHalf},    {"25", N(25), kThird},   {"22", N(22), kWhole},   {"20", N(20), kThird},
    {"19", N(19), kHalf},    {"18", N(18), kThird},   {"16", N(16), kWhole},   {"14", N(14), kThird},
    {"13", N(13), kHalf},    {"12", R(195, 16), kThird}, {"11", N(11), kWhole}, {"10", N(10), kThird},
    {"9.5", R(32768, 3449), kHalf},   {"9", N(9), kThird},              {"8", N(8), kWhole},
    {"7.1", R(32768, 4615), kThird},  {"6.8", R(32768, 4819), kHalf},   {"6.3", R(32768, 5201), kThird},
    {"5.6", R(32768, 5851), kWhole},  {"5", N(5), kThird},              {"4.8", R(32768, 6827), kHalf},
    {"4.5", R(16384, 3641), kThird},  {"4", N(4), kWhole},              {"3.5", R(16384, 4681), kThird},
    {"3.4", R(16384, 4819), kHalf},   {"3.2", R(512, 160), kThird},     {"2.8", R(32768, 11703), kWhole},
    {"2.5", R(32768, 13107), kHalfAndThird}, {"2.2", R(32768, 14895), kThird}, {"2", N(2), kWhole},
    {"1.8", R(8192, 4551), kHalfAndThird},   {"1.6", R(256, 160), kThird},     {"1.4", R(16384, 11703), kWhole},
    {"1.3", R(16384, 12603), kThird}, {"1.1", R(32768, 29789), kThird}, {"1.0", N(1), kWhole},
};
// Rows marked kHalfAndThird serve both scales. With a stepMask of 2 the end of the table gives 4,
// 3.4, 2.8, 2.5, 2, 1.8, 1.4, 1.0; with 4 it keeps 2.5 and 1.8 but has 3.5 and 3.2 in place of
// 3.4.
static_assert(std::size(kApertureHalvesAndThirds) == 48);

// Times not settable here and no body mode known: third stops, rising.
constexpr sValueRow kExposureFixed[] = {
    {"< 1/8", R(1, 8), kWhole},        {"1/4", R(1, 4), kWhole},          {"1/2", R(1, 2), kWhole},
    {"1", N(1), kWhole},               {"1.3", R(8192, 6321), kThird},    {"1.6", R(256, 160), kThird},
    {"2.0", N(2), kWhole},             {"2.5", R(32768, 13107), kThird},  {"3.2", R(512, 160), kThird},
    {"4.0", N(4), kWhole},             {"5.0", N(5), kThird},             {"6.3", R(32768, 5201), kThird},
    {"8.0", N(8), kWhole},             {"10", N(10), kThird},             {"13", N(13), kThird},
    {"16", N(16), kWhole},             {"20", N(20), kThird},             {"25", N(25), kThird},
    {"32", N(32), kWhole},             {"40", N(40), kThird},             {"51", N(51), kThird},
    {"1:04", T(64), kWhole},           {"1:21", T(81), kThird},           {"1:42", T(102), kThird},
    {"2:08", T(128), kWhole},          {"2:41", T(161), kThird},          {"3:23", T(203), kThird},
    {"4:16", T(256), kWhole},          {"5:23", T(323), kThird},          {"6:46", T(406), kThird},
    {"8:32", T(512), kWhole},          {"10:45", T(645), kThird},         {"12:04", T(724), kHalf},
    {"13:33", T(813), kThird},         {"17:04", T(1024), kWhole},        {"21:30", T(1290), kThird},
    {"27:05", T(1625), kThird},        {"34:08", T(2048), kWhole},        {"43:00", T(2580), kThird},
    {"54:11", T(3251), kThird},        {"1:08", T(4080), kWhole},         {"1:26", T(5160), kThird},
};
static_assert(std::size(kExposureFixed) == 42);

// Third stops from 1/8000 s; from "1.3" on the rows of kExposureFixed follow.
constexpr sValueRow kExposureThirdsHead[] = {
    {"1/8000", R(1, 8000), kWhole}, {"1/6700", R(1, 6700), kThird}, {"1/5000", R(1, 5000), kThird},
    {"1/4000", R(1, 4000), kWhole}, {"1/3300", R(1, 3300), kThird}, {"1/2500", R(1, 2500), kThird},
    {"1/2000", R(1, 2000), kWhole}, {"1/1600", R(1, 1600), kThird}, {"1/1250", R(1, 1250), kThird},
    {"1/1000", R(1, 1000), kWhole}, {"1/800", R(1, 800), kThird},   {"1/640", R(1, 640), kThird},
    {"1/500", R(1, 500), kWhole},   {"1/400", R(1, 400), kThird},   {"1/320", R(1, 320), kThird},
    {"1/250", R(1, 250), kWhole},   {"1/200", R(1, 200), kThird},   {"1/160", R(1, 160), kThird},
    {"1/125", R(1, 125), kWhole},   {"1/100", R(1, 100), kThird},   {"1/80", R(1, 80), kThird},
    {"1/60", R(1, 60), kWhole},     {"1/50", R(1, 50), kThird},     {"1/40", R(1, 40), kThird},
    {"1/30", R(1, 30), kWhole},     {"1/25", R(1, 25), kThird},     {"1/20", R(1, 20), kThird},
    {"1/15", R(1, 15), kWhole},     {"1/13", R(1, 13), kThird},     {"1/10", R(1, 10), kThird},
    {"1/8", R(1, 8), kWhole},       {"1/6", R(1, 6), kThird},       {"1/5", R(1, 5), kThird},
    {"1/4", R(1, 4), kWhole},       {"0.3", R(4915, 16384), kThird}, {"0.4", R(13107, 32768), kThird},
    {"0.5", R(1, 2), kWhole},       {"0.6", R(19661, 32768), kThird}, {"0.8", R(13107, 16384), kThird},
    {"1.0", N(1), kWhole},
};
static_assert(std::size(kExposureThirdsHead) == 40);
// Rows 0 to 3 of kExposureFixed are left out because kExposureThirdsHead already reaches 1 s; its
// 40 rows and the remaining 38 make one rising list of 78. A row added or removed before "1.3"
// must change this number too, or times are repeated or lost, and the size assertions do not check
// it.
constexpr size_t kFixedLongTimesFrom = 4;  // "1.3" in kExposureFixed

// Third and half stops, from 1/16000 s. "0.6" is the ratio of 0.62 here.
constexpr sValueRow kExposureHalvesAndThirds[] = {
    {"1/16000", R(1, 16000), kWhole}, {"1/12800", R(1, 12800), kThird}, {"1/12000", R(1, 12000), kHalf},
    {"1/10000", R(1, 10000), kThird}, {"1/8000", R(1, 8000), kWhole},   {"1/6400", R(1, 6400), kHalfAndThird},
    {"1/6000", R(1, 6000), kHalf},    {"1/5000", R(1, 5000), kThird},   {"1/4000", R(1, 4000), kWhole},
    {"1/3200", R(1, 3200), kHalfAndThird}, {"1/3000", R(1, 3000), kHalf}, {"1/2500", R(1, 2500), kThird},
    {"1/2000", R(1, 2000), kWhole},   {"1/1600", R(1, 1600), kHalfAndThird}, {"1/1500", R(1, 1500), kHalf},
    {"1/1250", R(1, 1250), kThird},   {"1/1000", R(1, 1000), kWhole},   {"1/800", R(1, 800), kWhole},
    {"1/750", R(1, 750), kHalfAndThird}, {"1/640", R(1, 640), kThird},  {"1/500", R(1, 500), kWhole},
    {"1/400", R(1, 400), kThird},     {"1/350", R(1, 350), kHalf},      {"1/320", R(1, 320), kThird},
    {"1/250", R(1, 250), kWhole},     {"1/200", R(1, 200), kThird},     {"1/180", R(1, 180), kHalf},
    {"1/160", R(1, 160), kThird},     {"1/125", R(1, 125), kWhole},     {"1/100", R(1, 100), kThird},
    {"1/90", R(1, 90), kHalf},        {"1/80", R(1, 80), kThird},       {"1/60", R(1, 60), kWhole},
    {"1/50", R(1, 50), kThird},       {"1/45", R(1, 45), kHalf},        {"1/40", R(1, 40), kThird},
    {"1/30", R(1, 30), kWhole},       {"1/25", R(1, 25), kThird},       {"1/20", R(1, 20), kHalfAndThird},
    {"1/15", R(1, 15), kWhole},       {"1/13", R(1, 13), kThird},       {"1/10", R(1, 10), kHalfAndThird},
    {"1/8", R(1, 8), kWhole},         {"1/6", R(1, 6), kHalfAndThird},  {"1/5", R(1, 5), kThird},
    {"1/4", R(1, 4), kWhole},         {"0.3", R(4915, 16384), kHalfAndThird}, {"0.4", R(13107, 32768), kThird},
    {"0.5", R(1, 2), kWhole},         {"0.6", R(5079, 8192), kThird},   {"0.7", R(11469, 16384), kHalf},
    {"0.8", R(13107, 16384), kThird}, {"1.0", N(1), kWhole},            {"1.3", R(8192, 6321), kThird},
    {"1.4", R(16384, 11703), kHalf},  {"1.6", R(256, 160), kThird},     {"2.0", N(2), kWhole},
    {"2.5", R(32768, 13107), kThird}, {"3.0", N(3), kHalf},             {"3.2", R(512, 160), kThird},
    {"4.0", N(4), kWhole},            {"5.0", N(5), kThird},            {"6.0", N(6), kHalf},
    {"6.3", R(32768, 5201), kThird},  {"8.0", N(8), kWhole},            {"10", N(10), kThird},
    {"11", N(11), kHalf},             {"13", N(13), kThird},            {"16", N(16), kWhole},
    {"20", N(20), kThird},            {"23", N(23), kHalf},             {"25", N(25), kThird},
    {"32", N(32), kWhole},            {"40", N(40), kThird},            {"45", N(45), kHalf},
    {"51", N(51), kThird},            {"1:04", T(64), kWhole},          {"1:21", T(81), kThird},
    {"1:31", T(91), kHalf},           {"1:42", T(102), kThird},         {"2:08", T(128), kWhole},
    {"2:41", T(161), kThird},         {"3:01", T(181), kHalf},          {"3:23", T(203), kThird},
    {"4:16", T(256), kWhole},         {"5:23", T(323), kThird},         {"6:02", T(362), kHalf},
    {"6:46", T(406), kThird},         {"8:32", T(512), kWhole},         {"10:45", T(645), kThird},
    {"12:04", T(724), kHalf},         {"13:33", T(813), kThird},        {"17:04", T(1024), kWhole},
    {"21:30", T(1290), kThird},       {"24:08", T(1448), kHalf},        {"27:05", T(1625), kThird},
    {"34:08", T(2048), kWhole},       {"43:00", T(2580), kThird},       {"48:16", T(2896), kHalf},
    {"54:11", T(3251), kThird},       {"1:08", T(4080), kWhole},        {"1:26", T(5160), kThird},
    {"1:36:33", T(5793), kHalf},
};
static_assert(std::size(kExposureHalvesAndThirds) == 103);

// The whole stops that the panel marks in its menus.
constexpr uint32_t kWholeStopApertures[] = {
    N(128), N(90), N(64), N(45), N(32), N(22), N(16), N(11), N(8),
    R(32768, 5851), N(4), R(32768, 11703), N(2), R(16384, 11703), N(1),
};
// IsListedShutterValue first measures the distance to a power of two, so this list matters for the
// rounded times that lie further off, such as 1/60, 1/30 and 1/15.
constexpr uint32_t kWholeStopShutters[] = {
    R(1, 16000), R(1, 8000), R(1, 4000), R(1, 2000), R(1, 1000), R(1, 500), R(1, 250), R(1, 125),
    R(1, 60),    R(1, 30),   R(1, 15),   R(1, 8),    R(1, 4),    R(1, 2),   N(1),      N(2),
    N(4),        N(8),       N(16),      N(32),      N(64),      N(128),    N(256),    N(512),
    N(1024),     N(2048),    N(4080),
};

// The zero denominator keeps both values apart from real times and f-numbers. kBulb is the value
// of the "B" row and also of the extra choice in the aperture menu.
constexpr uint32_t kBulb = MakeRatio(1, 0);
constexpr uint32_t kTime = MakeRatio(3, 0);

// A table as one or two runs of rows, walked in order.
struct sValueList {
    // The spans only view the static tables, so joining two of them copies no rows; second is
    // empty when one table is enough.
    std::span<const sValueRow> first;
    std::span<const sValueRow> second;
};

template <typename Visit>
void ForEachRow(const sValueList& list, Visit visit)
{
    for (const sValueRow& row : list.first)
        visit(row);
    for (const sValueRow& row : list.second)
        visit(row);
}

// The camera's own list, last entry first, when every value has its name.
bool AddCameraList(CMenuHelper<unsigned int>& helper, const std::vector<uint32_t>& values,
                   const std::vector<std::string>& names)
{
    // Refusing before any row is added lets the caller go on to its built-in table with the menu
    // unchanged.
    if (values.empty() || values.size() != names.size())
        return false;
    // The counter is unsigned, so it is tested before it is lowered: three values are visited as
    // 2, 1, 0. Neither the limits nor stepMask apply to these rows.
    for (size_t k = values.size(); k-- > 0;)
        helper.AddItem(names[k], values[k]);
    return true;
}

}  // namespace

CApertureMenuHelper::CApertureMenuHelper(const std::string& text)
{
    AddItem(text, 0);
}

CApertureMenuHelper::CApertureMenuHelper(bool settable, const sCameraLensRange& range, bool bodyModeKnown,
                                         bool leadingChoice, uint32_t stepMask)
{
    // This test comes first so that an aperture that cannot be set shows one row, without the
    // leading choice.
    if (range.timingGuiNotNeeded || !settable) {
        AddItem(MenuText::NotChangeable(), 0);
        return;
    }
    // Added before either source of rows is tried, so the choice is on top whether the camera's
    // list or a table follows.
    if (leadingChoice)
        AddItem(MenuText::Message("CameraAperture", 1), kBulb);
    if (AddCameraList(*this, range.apertureList, range.apertureListNames))
        return;
    // The third-stop table has no kHalf rows, so a stepMask of 2 without a known body mode leaves
    // only the whole stops.
    const sValueList table = bodyModeKnown ? sValueList{kApertureHalvesAndThirds, {}} : sValueList{kApertureThirds, {}};
    // The 1 % margins keep both limits in against the rounding of their ratios. A limit
    // that is not a number reads -1e8 and so selects nothing.
    const double lo = GetNumericValue(range.maxApertureRational) * 0.99;
    // Limits of 2.8 and 22 give a window from 2.772 to 22.22. The row "2.8" is 32768/11703, about
    // 2.79997, and would fall just below a bare limit of 2.8; the neighbouring "2.5" still stays
    // out.
    const double hi = GetNumericValue(range.minApertureRational) * 1.01;
    ForEachRow(table, [&](const sValueRow& row) {
        const double x = GetNumericValue(row.value);
        if (x >= lo && x <= hi && (row.mask & stepMask) != 0)
            AddItem(row.text, row.value);
    });
}

CApertureMenuHelper::CApertureMenuHelper(const CMenuHelper<unsigned int>& source, bool trailingChoice)
{
    // The rows keep their order and values, a leading kBulb row included.
    for (size_t i = 0; i < source.items.size(); ++i)
        AddItem(source.GetItemText(i), source.items[i].value);
    if (trailingChoice)
        AddItem(MenuText::Message("CameraAperture", 1), kBulb);
}

CExposureMenuHelper::CExposureMenuHelper(const std::string& text)
{
    AddItem(text, 0);
}

CExposureMenuHelper::CExposureMenuHelper(bool settable, const sCameraLensRange& range, bool bodyModeKnown,
                                         uint32_t stepMask)
{
    // Unlike the aperture menu, an exposure that cannot be set still gets a list while the body
    // mode is unknown.
    if (range.timingGuiNotNeeded || (!settable && bodyModeKnown)) {
        AddItem(MenuText::NotChangeable(), 0);
        return;
    }
    // A camera list ends the menu here, so the "B" and "T" rows below join only the built-in
    // tables.
    if (AddCameraList(*this, range.shutterList, range.shutterListNames))
        return;
    // The starting table is the one for times that cannot be set. A settable time replaces it:
    // with the half and third stops when the body mode is known, otherwise with the joined
    // third-stop list.
    sValueList list{kExposureFixed, {}};
    if (settable && bodyModeKnown)
        list = sValueList{kExposureHalvesAndThirds, {}};
    else if (settable)
        list = sValueList{kExposureThirdsHead, std::span(kExposureFixed).subspan(kFixedLongTimesFrom)};
    // Both limits are inclusive and have no margin. With limits of 1/4 and 2 and a stepMask of 1,
    // kExposureFixed gives "1/4", "1/2", "1" and "2.0"; "< 1/8" drops out because its value is
    // 1/8.
    const double shortest = GetNumericValue(range.minShutterRational);
    const double longest = GetNumericValue(range.maxShutterRational);
    std::string lessThan;
    ForEachRow(list, [&](const sValueRow& row) {
        const double x = GetNumericValue(row.value);
        if (x < shortest || x > longest || (row.mask & stepMask) == 0)
            return;
        std::string text = row.text;
        // The '<' in a label is replaced by a message text, which is fetched only when a row that
        // needs it passes the limits. Only that character goes, so the rest of the label, " 1/8",
        // stays.
        if (text[0] == '<') {
            if (lessThan.empty())
                lessThan = MenuText::Message("SpecialCharacters", 4);
            text.replace(0, 1, lessThan);
        }
        AddItem(text, row.value);
    });
    // toggleSupport alone also brings the "B" row, with "T" after it. The "-" row carries the
    // value 0 and comes between the times and these choices.
    if (range.bulbSupport || range.toggleSupport) {
        AddItem("-", 0);
        AddItem("B", kBulb);
    }
    if (range.toggleSupport)
        AddItem("T", kTime);
}

bool IsListedApertureValue(uint32_t value)
{
    // The list alone decides here; unlike a shutter time, an aperture gets no allowance for lying
    // near a whole stop.
    for (uint32_t w : kWholeStopApertures) {
        if (RatiosEqual(w, value))
            return true;
    }
    return false;
}

bool IsListedShutterValue(uint32_t value)
{
    const uint32_t numerator = RatioNumerator(value);
    const uint32_t denominator = RatioDenominator(value);
    // 0/n has no logarithm; it goes on to the list, where it matches nothing.
    if (denominator != 0 && numerator != 0) {
        // The logarithm counts stops from 1 s. The cast makes the division real, as 1/60 in
        // integers would be 0.
        const double x = std::log2(static_cast<double>(numerator) / denominator);
        // Rounds to the nearest whole stop for either sign. 1/1000 gives x = -9.966 and r = -10;
        // the distance 0.034 times 12 is 0.41, so it passes. 1/60 gives -5.907 and -6, and 0.093
        // times 12 is 1.12, so it is left to the list. A third stop is four times too far off to
        // pass.
        const double r = std::trunc(x >= 0 ? x + 0.5 : x - 0.5);
        if (std::fabs(x - r) * 12 < 1)
            return true;
    }
    for (uint32_t w : kWholeStopShutters) {
        if (RatiosEqual(w, value))
            return true;
    }
    return false;
}
