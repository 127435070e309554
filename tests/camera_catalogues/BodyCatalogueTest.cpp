// Body and back catalogue: names, serial texts, body-text recognition and the predicates,
// over a made-up catalogue and over the one the program ships.
#include "camera/catalogues/BodyCatalogue.h"

#include "CatalogueFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>

namespace {

using lgtest::Fixture;

// Every row fixes the exact text, so an empty string is an answer in its own right and must not be
// confused with "Unknown". Codes 99, 136, 151, 152 and 201 must give the word, while 202, one past
// 201, must give nothing.
TEST(BodyCatalogue, BodyNames)
{
    struct {
        int32_t code;
        const char* name;
    } const rows[] = {
        {99, "Unknown"},      {136, "Unknown"},     {151, "Unknown"},   {152, "Unknown"},
        {201, "Unknown"},     {125, "Flash Sync"},  {126, "Pinhole"},   {127, "Generic"},
        {255, "Generic"},     {250, "Black Box"},   {253, "LV Special"}, {100, "Testbody One"},
        {135, "Testbody Four"}, {200, "Test Zoom Adapter"},
        // In the model range but without a configured name.
        {124, ""}, {150, ""},
        // Outside every range.
        {202, ""}, {0, ""}, {98, ""}, {153, ""}, {254, ""}, {256, ""}, {-1, ""}, {INT_MIN, ""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(GetCameraBodyName(Fixture(), r.code), r.name) << r.code;
    // Called without a catalogue argument. The answers equal the fixture's for the same codes, so
    // neither result may depend on configured rows.
    EXPECT_EQ(GetCameraBodyName(136), "Unknown");
    EXPECT_EQ(GetCameraBodyName(202), "");
}

// The expected texts are joined from up to three pieces: a base name for the back, a suffix for
// the sensor and a closing "MS". A piece without a value drops out and the rest stays: 51/15 gives
// "Tback51" + "-51a" + "MS", 40/4 only "-16", and 17/6 only "MS". For sensor 15 the suffix also
// depends on the back, while sensor 19 gives "Tcam-20" for backs 0 and 100 alike.
TEST(BodyCatalogue, BackModelNames)
{
    struct {
        int32_t back, sensor;
        const char* name;
    } const rows[] = {
        {33, 8, "Unknown-31"},     {69, 7, "Unknown"},       {0, 4, "Unknown-16"},
        {40, 4, "-16"},            {70, 7, ""},              {4, 4, "Tback4-16MS"},
        {4, 7, "Tback4MS"},        {15, 6, "Tback15"},       {17, 6, "MS"},
        {16, 6, "-22"},            {32, 11, "Tback32-50bMS"}, {52, 11, "Tback52-50bMS"},
        {30, 11, "-50"},           {12, 14, "-60MS"},        {13, 12, "-60"},
        {51, 15, "Tback51-51aMS"}, {52, 15, "Tback52-51bMS"}, {65, 15, "Tback65-51c"},
        {68, 15, "-51c"},          {66, 15, "Tback66-51d"},  {60, 15, "-51"},
        {51, 17, "Tback51-100aMS"}, {52, 17, "Tback52-100bMS"}, {62, 17, "Tback62-100bMS"},
        {65, 17, "Tback65-100c"},  {66, 17, "Tback66-100"},  {0, 19, "Tcam-20"},
        {100, 19, "Tcam-20"},      {100, 4, "Tzoom-16"},     {101, 4, "-16"},
        {-1, 9, "-39"},            {64, 13, "-40"},          {64, 18, ""},
    };
    // Back and sensor are both printed on failure because neither identifies a row alone: back 4
    // appears with sensors 4 and 7.
    for (const auto& r : rows)
        EXPECT_EQ(GetBackModelName(Fixture(), r.back, r.sensor), r.name) << r.back << "/" << r.sensor;
    // The shipped catalogue carries no back names or suffixes: only the fixed parts remain.
    EXPECT_EQ(GetBackModelName(33, 7), "Unknown");
    // Back 3 is in the multi-shot list of the Predicates test, as is the back of each row above
    // whose text ends in "MS". A change to that list should be checked against these names too.
    EXPECT_EQ(GetBackModelName(3, 7), "MS");
}

// Takes back and sensor first so that the rows read like those of the name test;
// FormatSerialNumber itself wants the two serials before them.
std::string Serial(int32_t back, int32_t sensor, uint32_t serial1, uint32_t serial2)
{
    char buffer[64];
    // The filler leaves no terminator in the buffer, so the returned string depends on the
    // formatter writing one. A row that expects "" therefore shows that an empty text was really
    // stored, not that the buffer was left untouched.
    std::fill(std::begin(buffer), std::end(buffer), 'x');
    FormatSerialNumber(Fixture(), buffer, sizeof buffer, serial1, serial2, back, sensor);
    return buffer;
}

// Unlike Serial, this starts from a zeroed buffer, because FormatBackSerial may return without
// writing. An untouched buffer then reads as "", so a test that must tell the two outcomes apart
// needs its own buffer, as BackSerialForms has for back 40.
std::string BackSerial(int32_t back, int32_t sensor, uint32_t serial)
{
    char buffer[64] = {};
    FormatBackSerial(Fixture(), buffer, sizeof buffer, back, sensor, serial);
    return buffer;
}

// The two serials differ in each row so that taking the wrong one shows. With 1234 and 99, back 0
// must use the first; with 1 and 77, back 14 must use the second. Back 25 switches with the
// sensor: 777 from the first for sensor 11, 12 from the second for sensor 9. Numbers are padded to
// eight digits but not cut, so 123456789 keeps all nine.
TEST(BodyCatalogue, SerialNumberTexts)
{
    struct {
        int32_t back, sensor;
        uint32_t serial1, serial2;
        const char* text;
    } const rows[] = {
        {0, 4, 1234, 99, "EB00001234"},  {0, 4, 0, 99, ""},
        {5, 4, 1234, 0, "EB00000000"},   {14, 4, 1, 77, "EB00000077"},   {33, 8, 1, 5, "EB00000005"},
        {69, 8, 1, 5, "EB00000005"},     {13, 11, 4321, 9, "KeltraJQL00004321"},
        {25, 11, 777, 0, "MV00000777"},  {25, 9, 777, 12, "MY00000012"}, {19, 15, 1, 2, "NS00000002"},
        {19, 9, 1, 2, "NX00000002"},     {28, 11, 3, 0, "PE00000003"},   {28, 13, 3, 0, "PG00000003"},
        {30, 18, 3, 0, "Q_00000003"},    {30, 16, 3, 0, "QJ00000003"},   {27, 11, 0, 8, "TY00000008"},
        {29, 12, 0, 8, "TX00000008"},    {51, 15, 0, 8, "TS00000008"},   {52, 17, 0, 8, "TZ00000008"},
        {21, 8, 0, 123456789, "TU123456789"}, {24, 8, 0, 6, "TW00000006"}, {65, 17, 0, 6, "RS00000006"},
        {65, 8, 0, 6, "RY00000006"},
        // Forms whose prefix the fixture leaves out keep the letter and the digits.
        {54, 12, 0, 6, "F00000006"},     {22, 8, 0, 6, "00000006"},
        // Backs without a serial text.
        {67, 8, 1, 2, ""},               {100, 8, 1, 2, ""},             {40, 8, 1, 2, ""},
        {101, 8, 1, 2, ""},              {-3, 8, 1, 2, ""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(Serial(r.back, r.sensor, r.serial1, r.serial2), r.text) << r.back << "/" << r.sensor;
}

TEST(BodyCatalogue, BackSerialForms)
{
    EXPECT_EQ(BackSerial(28, 11, 42), "PE00000042");
    EXPECT_EQ(BackSerial(30, 18, 42), "Q_00000042");
    // A zero serial gives no text here, although FormatSerialNumber is expected to give
    // "EB00000000" for the same back and sensor. The two functions treat zero differently and must
    // be changed with that in mind.
    EXPECT_EQ(BackSerial(5, 4, 0), "");
    EXPECT_EQ(BackSerial(5, 4, 9), "EB00000009");
    EXPECT_EQ(BackSerial(19, 11, 0), "NV00000000");  // only the earlier backs hide a zero serial

    // A back type without a form leaves the caller's buffer alone.
    char buffer[8] = "keep";
    // Back 40 also has no text in SerialNumberTexts, but there the formatter has to store an empty
    // string. Here the old contents must survive.
    FormatBackSerial(Fixture(), buffer, sizeof buffer, 40, 8, 1);
    EXPECT_STREQ(buffer, "keep");
}

TEST(BodyCatalogue, SerialTextsStayInsideTheBuffer)
{
    char buffer[8];
    // Filler in all eight bytes makes a write beyond the size passed in visible.
    std::fill(std::begin(buffer), std::end(buffer), 'x');
    // The full text would be "KeltraJQL00004321". The size counts the terminator, so 6 leaves room
    // for five letters, with the terminator at index 5.
    FormatSerialNumber(Fixture(), buffer, 6, 4321, 0, 13, 11);
    EXPECT_STREQ(buffer, "Keltr");
    // Index 6 is the first byte beyond the stated size and must still hold the filler.
    EXPECT_EQ(buffer[6], 'x');
    // Size 3 keeps only the two prefix letters of "PE00000042" and the terminator.
    FormatBackSerial(Fixture(), buffer, 3, 28, 11, 42);
    EXPECT_STREQ(buffer, "PE");
    // With room for one byte, only the terminator fits, which must replace the "PE" left by the
    // call before.
    FormatSerialNumber(Fixture(), buffer, 1, 4321, 0, 13, 11);
    EXPECT_STREQ(buffer, "");
    FormatSerialNumber(Fixture(), nullptr, 10, 1, 2, 13, 11);  // nothing to write into
    FormatBackSerial(Fixture(), buffer, 0, 28, 11, 42);
}

// Comparing whole pairs checks both flags at once, and the rows cover all four combinations. Back
// 25 with sensor 11 is the one that sets only the second flag.
TEST(BodyCatalogue, SerialTextInEeprom)
{
    using P = std::pair<bool, bool>;
    EXPECT_EQ(IsSerialTextInEeprom(13, 11), P(true, false));
    EXPECT_EQ(IsSerialTextInEeprom(19, 8), P(true, true));
    EXPECT_EQ(IsSerialTextInEeprom(26, 15), P(true, true));
    EXPECT_EQ(IsSerialTextInEeprom(25, 11), P(false, true));
    EXPECT_EQ(IsSerialTextInEeprom(21, 8), P(false, false));
    EXPECT_EQ(IsSerialTextInEeprom(0, 8), P(false, false));
}

// A word matches when the text begins with it, ignoring case, and the next byte ends the word. The
// end of the text, a blank, a tab, a control character or a byte above 0x7F ends it; a letter or a
// hyphen does not. An empty word follows the same rule, so it matches "" and " X".
TEST(BodyCatalogue, BodyWordComparison)
{
    // These strings must outlive the table, whose rows keep only the pointers from c_str().
    std::string long32(32, 'A');
    std::string long40(40, 'A');
    // The two differ first at the 33rd character, just past the compared length, so they must
    // count as equal.
    std::string long32B = long32 + "B", long32C = long32 + "C";
    struct {
        const char* text;
        const char* word;
        bool match;
    } const rows[] = {
        {"FUJI", "FUJI", true},        {"fuji", "FUJI", true},        {"FuJi 680", "FUJI", true},
        {"FUJI\t", "FUJI", true},      {"FUJI\x01", "FUJI", true},    {"FUJI\xc3\xa9", "FUJI", true},
        {"FUJIX", "FUJI", false},      {"FUJ", "FUJI", false},        {"FUJI-", "FUJI", false},
        {"", "FUJI", false},           {"", "", true},                {" X", "", true},
        // Only 32 characters are compared: what follows them does not count.
        {long32.c_str(), long40.c_str(), true},
        {long40.c_str(), long32.c_str(), true},
        {long32B.c_str(), long32C.c_str(), true},
        {"flash sync", "FLASH SYNC", true},
    };
    for (const auto& r : rows)
        EXPECT_EQ(MatchBodyWord(r.text, r.word), r.match) << r.text << " / " << r.word;
    // Null on either side is a plain mismatch. These calls stand outside the table because its
    // failure message streams both texts, and a null char pointer must not be streamed.
    EXPECT_FALSE(MatchBodyWord(nullptr, "FUJI"));
    EXPECT_FALSE(MatchBodyWord("FUJI", nullptr));
}

// Code 99 is the answer for a text that is not recognised. Blanks around the text and in the gap
// of a kind name do not matter, so "Black    Box" gives 250, but a model word must match its
// blanks exactly: "TESTMAKE MODEL  7" gives 99. The whole text has to fit, so "PINHOLE CAM" and
// "VARNELHOLM TB2" fail although "PINHOLE" and "TB20" are known.
TEST(BodyCatalogue, BodyTextRecognition)
{
    // Overlong input in two shapes: 100 letters without a blank, and a known make followed by a
    // 70-letter model, 81 characters in all. Both must end as 99.
    std::string longMake(100, 'Q');
    std::string longModel = "VARNELHOLM " + std::string(70, 'M');
    struct {
        const char* text;
        int32_t code;
    } const rows[] = {
        {"  flash\tsync", 125},  {"  ", 99},             {"", 99},                  {"UNKNOWN", 99},
        {"pinhole", 126},        {"Generic", 127},       {"\tGENERIC  ", 127},      {"FLASH SYNC", 125},
        {"black box", 250},      {"Black    Box", 250},  {"BLACK BOX 2", 99},       {"PINHOLE CAM", 99},
        {"FLASH", 99},           {"Varnelholm TB1", 100}, {"varnelholm\ttb20 plus  ", 120},
        {"VARNELHOLM TB20", 120}, {"testmake model 7", 130}, {"TESTMAKE MODEL  7", 99},
        {"VARNELHOLM", 99},      {"TESTMAKE TB1", 99},   {"VARNELHOLM TB2", 99},
        {longMake.c_str(), 99},  {longModel.c_str(), 99},
    };
    for (const auto& r : rows)
        EXPECT_EQ(ParseCameraBodyName(Fixture(), r.text), r.code) << '"' << r.text << '"';
    // Null gives the same answer as a blank text.
    EXPECT_EQ(ParseCameraBodyName(Fixture(), nullptr), 99);
    // The texts that name body kinds need no configuration rows.
    EXPECT_EQ(ParseCameraBodyName("  flash\tsync"), 125);
    EXPECT_EQ(ParseCameraBodyName("    "), 99);
    EXPECT_EQ(ParseCameraBodyName("black box"), 250);
}

// The kind codes 125, 126, 127, 250 and 255 match only with an empty or null make, so "X" spoils
// "FLASH SYNC". Codes 127 and 255 both answer to "GENERIC", while parsing that text yields 127
// only. Configured models match by their leading words: "tb1 x" fits TB1 here, which whole-text
// parsing would not be expected to accept for other trailing words.
TEST(BodyCatalogue, BodyAndAdapterMatching)
{
    struct {
        int32_t code;
        const char* make;
        const char* model;
        bool match;
    } const bodies[] = {
        {125, "", "FLASH SYNC", true},  {125, "X", "FLASH SYNC", false}, {126, "", "pinhole", true},
        {127, "", "GENERIC", true},     {255, "", "GENERIC", true},      {250, "", "BLACK BOX", true},
        {250, "", "BLACK", false},      {126, nullptr, "PINHOLE", true}, {100, "VARNELHOLM", "TB1", true},
        {100, "Varnelholm", "tb1 x", true}, {100, "VARNELHOLM", "TB2", false}, {100, "FUJI", "TB1", false},
        {120, "VARNELHOLM", "TB20 PLUS", true}, {120, "VARNELHOLM", "TB20", true}, {130, "TESTMAKE", "MODEL 7", true},
        {101, "MAMIYA", "ANY", false},  {99, "", "", false},             {-1, "A", "B", false},
    };
    for (const auto& r : bodies)
        EXPECT_EQ(MatchesBodyCode(Fixture(), r.code, r.make, r.model), r.match) << r.code << " " << r.model;

    EXPECT_TRUE(MatchesAdapterType(Fixture(), 3, "testmake", "ADAPT"));
    EXPECT_TRUE(MatchesAdapterType(Fixture(), 7, "VARNELHOLM", "AD7C"));
    EXPECT_FALSE(MatchesAdapterType(Fixture(), 7, "VARNELHOLM", "AD8"));
    EXPECT_FALSE(MatchesAdapterType(Fixture(), 1, "MAMIYA", "ADAPT"));
    // Type 12 lies just past 11, the highest adapter type in the shipped data, and must not match
    // whatever the words are.
    EXPECT_FALSE(MatchesAdapterType(Fixture(), 12, "TESTMAKE", "ADAPT"));

    // The shipped catalogue knows the make words but no model words, so no model matches;
    // the body kinds still do.
    EXPECT_FALSE(MatchesBodyCode(100, "VARNELHOLM", ""));
    // BodyWordComparison expects an empty text to match an empty word. These calls must still
    // fail, so a missing model word may not be treated as an empty one.
    EXPECT_FALSE(MatchesAdapterType(4, "VARNELHOLM", ""));
    EXPECT_TRUE(MatchesBodyCode(250, "", "BLACK BOX"));
}

TEST(BodyCatalogue, BodyIdsAndSeries)
{
    // Pairs of body id and expected code. Ids 0, 7, 11 and -1 have no body and fall back to 99, so
    // the gap at 7 matters as much as the ends of the range.
    const int32_t ids[][2] = {{1, 135}, {2, 137}, {3, 138},  {4, 142},  {5, 144}, {6, 145}, {7, 99},
                              {8, 146}, {9, 147}, {10, 148}, {255, 128}, {0, 99}, {11, 99}, {-1, 99}};
    for (const auto& id : ids)
        EXPECT_EQ(BodyIdToBodyCode(id[0]), id[1]) << id[0];

    // The list starts with other values so that the test notices if the codes are appended rather
    // than put in their place.
    std::vector<int32_t> list = {1, 2, 3};
    int32_t count = 0;
    GetBodySeriesCodes(list, count);
    // Eight entries but seven different codes, because 143 stands both first and last. The vector
    // comparison also fixes the order.
    EXPECT_EQ(count, 8);
    EXPECT_EQ(list, (std::vector<int32_t>{143, 128, 137, 144, 135, 138, 142, 143}));
    // The sweep runs past 255, so each code outside the seven is checked to be refused as well.
    for (int32_t code = 0; code < 300; ++code) {
        bool series = code == 143 || code == 128 || code == 137 || code == 144 || code == 135 ||
                      code == 138 || code == 142;
        EXPECT_EQ(IsBodySeriesCode(code), series) << code;
    }
}

// The predicates share one signature, so a table of function pointers lets one loop test them all.
// Each list is complete: a code missing from it is expected to give false, so widening a predicate
// means extending its list here.
TEST(BodyCatalogue, Predicates)
{
    struct {
        bool (*predicate)(int32_t);
        const char* name;
        std::vector<int32_t> codes;
    } const rows[] = {
        {IsFlashSyncBody, "flash sync", {124, 125}},
        {IsBodySeriesGenericCode, "series generic", {143}},
        {IsBlackBoxBody, "black box", {250}},
        {IsBodyTypeWithoutPreferences, "without preferences", {250}},
        {IsBodyCode146To150Except148, "146-150", {146, 147, 149, 150}},
        {IsBodyCode143Or146To150Except148, "143/146-150", {143, 146, 147, 149, 150}},
        {IsMultiShotBackType, "multi-shot", {3, 4, 6, 9, 12, 17, 24, 27, 29, 31, 32, 51, 52, 61, 62}},
        {IsSixteenShotBackType, "16-shot", {32, 52, 62}},
        {IsBackType50To52Or54, "50-54", {50, 51, 52, 54}},
        {IsBackType50To52Or54Or60To68, "50-68", {50, 51, 52, 54, 60, 61, 62, 63, 64, 65, 66, 67, 68}},
        {IsCardProgressModel, "card progress", {50, 51, 52, 54, 60, 61, 62, 63, 64, 65, 66, 67, 68}},
        {IsBackType65Or66Or68, "65/66/68", {65, 66, 68}},
    };
    for (const auto& r : rows) {
        // Starting at -2 and ending at 299 covers negative codes and values that no longer fit in
        // a byte.
        for (int32_t code = -2; code < 300; ++code) {
            bool expected = std::find(r.codes.begin(), r.codes.end(), code) != r.codes.end();
            EXPECT_EQ(r.predicate(code), expected) << r.name << " " << code;
        }
    }
    // This one has no upper end, since every back from 28 on counts as integrated, so the
    // expectation is a formula instead of a list.
    for (int32_t back = -2; back < 300; ++back) {
        bool integrated = back == 18 || back == 21 || back == 22 || back >= 28;
        EXPECT_EQ(IsIntegratedCameraType(back), integrated) << back;
    }
}

}  // namespace
