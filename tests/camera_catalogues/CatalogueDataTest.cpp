// The catalogue data file: the shipped file, a full file written with the property-list
// writer and read back, and damaged or rule-breaking files, which must be refused whole.
#include "camera/catalogues/CatalogueData.h"

#include "camera/catalogues/BodyCatalogue.h"
#include "camera/catalogues/LensCatalogue.h"
#include "platform/plist/PropertyList.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace {

using PropertyList::Value;

// Integers and reals are separate kinds of value in a property list. The full catalogue uses both
// for "Distance", 1.2 as a real and 4 as an integer, and the reader has to accept either.
Value Int(int64_t v) { return Value::Integer(v); }
Value Str(const std::string& s) { return Value::String(s); }

// Builds a dictionary in place through the pointer from AsDictionary. Entries are assigned by key,
// so a key given twice keeps its last value.
Value Dict(std::initializer_list<std::pair<const char*, Value>> items)
{
    Value d = Value::NewDictionary();
    for (const auto& [key, value] : items)
        (*d.AsDictionary())[key] = value;
    return d;
}

Value List(std::initializer_list<Value> items)
{
    Value a = Value::NewArray();
    for (const Value& v : items)
        a.AsArray()->push_back(v);
    return a;
}

// Wraps each number itself, which keeps the focus step and focal code lists readable.
Value IntList(std::initializer_list<int64_t> items)
{
    Value a = Value::NewArray();
    for (int64_t v : items)
        a.AsArray()->push_back(Int(v));
    return a;
}

// Fifteen falling values, from 20000 for i = 0 down to 6000 for i = 14. Fifteen is the length the
// parser demands, and distinct values let the read-back test tell one position from another.
Value Steps()
{
    Value a = Value::NewArray();
    for (int i = 0; i < 15; ++i)
        a.AsArray()->push_back(Int(20000 - i * 1000));
    return a;
}

// A catalogue that uses every kind of row; the cases below damage copies of it.
Value FullCatalogue()
{
    // Row order is part of the contract, since the damage cases address rows by index. Body 100
    // has one model and body 135 has four, while body 200 has a name but no make, so that both
    // optional parts are exercised. Each call builds a new tree, so damage done to one does not
    // reach the next case.
    return Dict({
        {"Bodies", List({Dict({{"Code", Int(100)}, {"Name", Str("Testbody")}, {"Make", Str("VARNELHOLM")},
                               {"Models", List({Str("TB1")})}}),
                         Dict({{"Code", Int(135)}, {"Make", Str("VARNELHOLM")},
                               {"Models", List({Str("TB4"), Str("TB4 X"), Str("TB4-Y"), Str("TB4Z")})}}),
                         Dict({{"Code", Int(200)}, {"Name", Str("Test Zoom")}})})},
        {"Adapters", List({Dict({{"Type", Int(3)}, {"Make", Str("FUJI")}, {"Models", List({Str("AD3")})}})})},
        {"Backs", List({Dict({{"BackType", Int(51)}, {"Name", Str("Tback")}})})},
        {"Sensor19CameraName", Str("Tcam")},
        {"ResolutionSuffixes", Dict({{"Sensor15Back51", Str("-51a")}, {"Sensor4", Str("-16")}})},
        {"SerialPrefixes", Dict({{"Back51And52Sensor15", Str("TS")}, {"Back28", Str("P")}})},
        {"LensLineWords", Dict({{"Long", Str("LongLine")}, {"Short", Str("SL")}})},
        {"LinkProducts", List({Dict({{"Row", Int(2)}, {"Product", Str("Test Camera 2")}})})},
        {"CodedLenses",
         List({Dict({{"Index", Int(4)}, {"Name", Str("Coded 80")}, {"FocalMin", Int(80)}, {"FocalMax", Int(80)},
                     {"Focal", Int(80)}, {"LargestAperture", Int(33)}, {"SmallestAperture", Int(120)},
                     {"Kind", Int(2)}, {"FocusSteps", Steps()}, {"CloseFocus", Value::Real(0.65)}})})},
        {"ManualLenses",
         List({Dict({{"Index", Int(21)}, {"Name", Str("Manual Zoom")}, {"FocalMin", Int(60)},
                     {"FocalMax", Int(120)}, {"Focal", Int(80)}, {"LargestAperture", Int(48)},
                     {"SmallestAperture", Int(132)}, {"Kind", Int(100)}, {"FocusSteps", Steps()},
                     {"CloseFocus", Value::Real(1.2)},
                     {"Scale", List({Dict({{"Distance", Value::Real(1.2)}, {"Unit", Int(2)}})})},
                     {"FocalCodes", IntList({62, 86, 75})},
                     {"ManualScale", List({Dict({{"Distance", Value::Real(1.2)}, {"Unit", Int(2)}}),
                                           Dict({{"Distance", Int(4)}, {"Unit", Int(1)}})})},
                     {"Converters", List({Dict({{"Name", Str("Conv 1.7")}, {"Code", Int(17)}})})},
                     {"Tubes", List({Dict({{"Name", Str("8 mm")}, {"Length", Int(8)}}),
                                     Dict({{"Name", Str("16 mm")}, {"Length", Int(16)}})})}})})},
    });
}

// Goes through the real writer, so the parser sees bytes in the form a file would hold and not a
// tree handed over in memory.
std::vector<uint8_t> Xml(const Value& root)
{
    std::optional<std::string> xml = PropertyList::WriteXml(root);
    EXPECT_TRUE(xml.has_value());
    return std::vector<uint8_t>(xml->begin(), xml->end());
}

// Returns a reference into root, so assigning or erasing through it changes the catalogue being
// tested. The root must stay alive while the reference is used, and the table must already hold a
// dictionary at index i.
PropertyList::Dictionary& Row(Value& root, const char* table, size_t i)
{
    return *(*(*root.AsDictionary())[table].AsArray())[i].AsDictionary();
}

// Checks many values through the lookup functions rather than the raw fields, so a value stored in
// the wrong slot shows up as a wrong name or serial.
TEST(CatalogueData, FullFileReadsBack)
{
    std::optional<sCatalogueData> data = ParseCatalogueData(Xml(FullCatalogue()));
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->bodyNames.at(100), "Testbody");
    EXPECT_EQ(data->bodyNames.at(200), "Test Zoom");
    EXPECT_EQ(data->bodyWords.at(135).models.size(), 4u);
    // Body 200 has no "Make", so it belongs in the name map alone. An entry with empty words would
    // be wrong.
    EXPECT_EQ(data->bodyWords.count(200), 0u);
    EXPECT_EQ(data->adapterWords.at(3).make, "FUJI");
    // Joined from "Tback", the "Sensor15Back51" suffix "-51a" and the fixed "MS". The next line
    // has no suffix for sensor 19, so only the camera name is left.
    EXPECT_EQ(GetBackModelName(*data, 51, 15), "Tback-51aMS");
    EXPECT_EQ(GetBackModelName(*data, 0, 19), "Tcam");
    EXPECT_EQ(GetCameraBodyName(*data, 200), "Test Zoom");
    EXPECT_EQ(ParseCameraBodyName(*data, "varnelholm tb4 x"), 135);
    EXPECT_TRUE(MatchesAdapterType(*data, 3, "Fuji", "AD3"));
    // Rows are numbered from 1 in the file but stored from 0, so row 2 lands in the middle. Rows
    // the file leaves out stay empty.
    EXPECT_EQ(data->linkProducts, (std::array<std::string, kLinkProductRowCount>{"", "Test Camera 2", ""}));

    char serial[32] = {};
    // Back 51 with sensor 15 takes its letters from the prefix shared by backs 51 and 52 and its
    // number from the second serial, 77.
    FormatSerialNumber(*data, serial, sizeof serial, 0, 77, 51, 15);
    EXPECT_STREQ(serial, "TS00000077");

    EXPECT_EQ(FindLensIndex(*data, 80, 80, -1, -1), 4);
    EXPECT_EQ(GetLensName(*data, false, false, 80, 80, 80, 2), "Coded 80");
    // No lens row has focal length 90, so the name cannot come from a table and starts with the
    // configured "Long" word.
    EXPECT_EQ(GetLensName(*data, false, true, 90, 90, 90, 2), "LongLine 90 II");
    EXPECT_EQ(GetLensFocalLength(*data, false, 15, 80, 80, 80, 2), 6000);
    EXPECT_DOUBLE_EQ(GetLensCloseFocusDistance(*data, 4), 0.65);

    // The assertion stops the test before an empty optional would be dereferenced below.
    ASSERT_TRUE(data->manualLenses[21].has_value());
    const sLensTableEntry& lens = *data->manualLenses[21];
    // The table entry puts a zero ahead of the steps from the file, so the file's first step,
    // 20000, sits at index 1.
    EXPECT_EQ(lens.focusSteps[0], 0);
    EXPECT_EQ(lens.focusSteps[1], 20000);
    EXPECT_DOUBLE_EQ(lens.scale[0].distance, 1.2);
    // The row gives one scale mark; the slot after it must hold -1.0, which marks it as unused.
    EXPECT_DOUBLE_EQ(lens.scale[1].distance, -1.0);
    ASSERT_TRUE(data->manualLensData[21].has_value());
    const sManualLensData& manual = *data->manualLensData[21];
    EXPECT_EQ(manual.name, "Manual Zoom");
    EXPECT_EQ(manual.focalCodes[2], 75);
    EXPECT_EQ(manual.largestAperture, 48);
    EXPECT_EQ(manual.smallestAperture, 132);
    EXPECT_EQ(manual.kind, 100);
    EXPECT_EQ(manual.markCount, 2);
    EXPECT_EQ(manual.scale[1].unit, 1);
    EXPECT_DOUBLE_EQ(manual.scale[1].distance, 4.0);
    // The manual data keeps the steps without the leading zero, so its indexes run one behind
    // those of the table entry: 20000 is at 0, and index 13 holds 20000 - 13 * 1000 = 7000.
    EXPECT_EQ(manual.focusSteps[0], 20000u);
    EXPECT_EQ(manual.focusSteps[13], 7000u);
    EXPECT_EQ(manual.converterCount, 1);
    EXPECT_EQ(manual.converters[0].code, 17);
    // Only one converter is given, and the slot after it holds 65535. Tubes use a different
    // filler, 255, as the check after the second tube shows.
    EXPECT_EQ(manual.converters[1].code, 65535);
    EXPECT_EQ(manual.tubeCount, 2);
    EXPECT_EQ(manual.tubes[1].length, 16);
    EXPECT_EQ(manual.tubes[2].length, 255);
    // 60 is the lens's FocalMin, so the lower end of the zoom range has to count as valid.
    EXPECT_TRUE(IsLensSettingValid(*data, 21, 60, 2.0));
    EXPECT_EQ(GetLensFocusStep(*data, 21, 19.0f), 1);
    EXPECT_EQ(GetLensFixedFocalLength(*data, 21), 80);
}

TEST(CatalogueData, DamagedBytesAreRefused)
{
    std::vector<uint8_t> good = Xml(FullCatalogue());
    // The undamaged bytes must parse first; otherwise the refusals below would prove nothing about
    // the damage.
    ASSERT_TRUE(ParseCatalogueData(good).has_value());
    // The cuts run from an empty input to one that lacks only its last 12 bytes. Even the latter,
    // with nearly all rows intact, must not yield a partial catalogue.
    for (size_t cut : {size_t(0), size_t(1), size_t(40), good.size() / 3, good.size() / 2, good.size() - 12}) {
        std::vector<uint8_t> truncated(good.begin(), good.begin() + static_cast<ptrdiff_t>(cut));
        EXPECT_FALSE(ParseCatalogueData(truncated).has_value()) << "cut at " << cut;
    }
    std::vector<uint8_t> garbled = good;
    // Overwrites bytes 60, 97, 134 and so on. The first 60 bytes stay as written, so the damage
    // lies past the start of the document.
    for (size_t i = 60; i < garbled.size(); i += 37)
        garbled[i] = '<';
    EXPECT_FALSE(ParseCatalogueData(garbled).has_value());
    // Carries the "bplist00" signature of a binary property list, but its 12 bytes are too few
    // even for the 32-byte trailer that format ends with.
    const uint8_t binary[] = {'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xFF, 0xFF, 0x00, 0x01};
    EXPECT_FALSE(ParseCatalogueData(binary).has_value());
    EXPECT_TRUE(lgtest::LogContains("Error! ParseCatalogueData() the"));
}

// Each case makes one change to a fresh catalogue and names a fragment of the message it must
// cause. Checking the fragment as well as the refusal shows that the intended rule fired and not
// some other one.
TEST(CatalogueData, RowsThatBreakTheRulesAreRefused)
{
    struct sCase {
        const char* name;
        // Takes the root by reference so that a case can replace it entirely, as the first one
        // does, or edit a single row.
        std::function<void(Value&)> damage;
        const char* logged;
    };
    // Many cases step just over a limit: code 99 where 100 is the lowest, coded index 26 after 25,
    // manual index 33 after 32. Others conflict with values in FullCatalogue: FocalMin 130 exceeds
    // the FocalMax of 120, and body 135 renumbered to 100 collides with the first row. Changing
    // that catalogue can therefore make a case harmless. The message for the negative step counts
    // from 1, so -2 in second place is "focus step 2".
    const sCase cases[] = {
        {"root is an array", [](Value& r) { r = List({r}); }, "catalogue is not a dictionary"},
        {"unknown table", [](Value& r) { (*r.AsDictionary())["Lenses"] = List({}); }, "unknown key \"Lenses\""},
        {"unknown row key", [](Value& r) { Row(r, "Bodies", 0)["Colour"] = Str("red"); }, "Bodies[0]"},
        {"code as text", [](Value& r) { Row(r, "Bodies", 0)["Code"] = Str("100"); }, "wrong kind"},
        {"code out of range", [](Value& r) { Row(r, "Bodies", 0)["Code"] = Int(99); }, "outside 100 to 255"},
        {"fixed body name", [](Value& r) { Row(r, "Bodies", 2)["Code"] = Int(250); }, "fixed name"},
        {"repeated code", [](Value& r) { Row(r, "Bodies", 1)["Code"] = Int(100); }, "repeats body code"},
        {"lower-case make", [](Value& r) { Row(r, "Bodies", 0)["Make"] = Str("Varnelholm"); }, "make word"},
        {"make with blank", [](Value& r) { Row(r, "Bodies", 0)["Make"] = Str("VAR NEL"); }, "make word"},
        {"too many models",
         [](Value& r) { Row(r, "Bodies", 0)["Models"] = List({Str("A"), Str("B")}); }, "more than 1"},
        {"model not a text", [](Value& r) { Row(r, "Bodies", 1)["Models"] = List({Int(3)}); }, "model word 0"},
        {"models without make", [](Value& r) { Row(r, "Bodies", 0).erase("Make"); }, "lacks \"Make\""},
        {"adapter 12", [](Value& r) { Row(r, "Adapters", 0)["Type"] = Int(12); }, "Adapters[0]"},
        {"back without name", [](Value& r) { Row(r, "Backs", 0)["BackType"] = Int(40); }, "no base name"},
        {"unknown suffix", [](Value& r) {
             (*(*r.AsDictionary())["ResolutionSuffixes"].AsDictionary())["Sensor5"] = Str("-x");
         }, "unknown ResolutionSuffixes key"},
        {"prefix too long", [](Value& r) {
             (*(*r.AsDictionary())["SerialPrefixes"].AsDictionary())["Back28"] = Str("PP");
         }, "not 1 letters"},
        {"prefix with digit", [](Value& r) {
             (*(*r.AsDictionary())["SerialPrefixes"].AsDictionary())["Back51And52Sensor15"] = Str("T1");
         }, "serial prefix"},
        {"coded index 26", [](Value& r) { Row(r, "CodedLenses", 0)["Index"] = Int(26); }, "outside 0 to 25"},
        {"manual index 33", [](Value& r) { Row(r, "ManualLenses", 0)["Index"] = Int(33); }, "outside 0 to 32"},
        {"repeated lens index", [](Value& r) {
             PropertyList::Array& lenses = *(*r.AsDictionary())["CodedLenses"].AsArray();
             // The copy keeps Index 4, so the two rows differ in nothing and only the rule against
             // repeats can refuse them.
             lenses.push_back(lenses[0].DeepCopy());
         }, "repeats index 4"},
        {"zoom range reversed", [](Value& r) { Row(r, "ManualLenses", 0)["FocalMin"] = Int(130); }, "FocalMin above"},
        {"manual aperture -1", [](Value& r) { Row(r, "ManualLenses", 0)["LargestAperture"] = Int(-1); },
         "LargestAperture"},
        {"short step list", [](Value& r) { Row(r, "CodedLenses", 0)["FocusSteps"] = IntList({1, 2}); },
         "needs 15 entries"},
        {"negative step", [](Value& r) { Row(r, "CodedLenses", 0)["FocusSteps"] = IntList({9, -2, 7, 6, 5, 4, 3, 2, 1, 1, 1, 1, 1, 1, 1}); },
         "focus step 2"},
        {"lacks name", [](Value& r) { Row(r, "CodedLenses", 0).erase("Name"); }, "lacks \"Name\""},
        {"bad unit", [](Value& r) {
             // The accepted catalogue uses units 1 and 2, so 3 is the next value up.
             Row(r, "ManualLenses", 0)["Scale"] = List({Dict({{"Distance", Int(1)}, {"Unit", Int(3)}})});
         }, "Scale[0]"},
        {"too many tubes", [](Value& r) {
             Value tubes = Value::NewArray();
             // Eleven valid tubes, one more than the limit, so the count alone is at fault.
             for (int i = 0; i < 11; ++i)
                 tubes.AsArray()->push_back(Dict({{"Name", Str("8 mm")}, {"Length", Int(8)}}));
             Row(r, "ManualLenses", 0)["Tubes"] = tubes;
         }, "more than 10"},
        {"control character", [](Value& r) { Row(r, "Backs", 0)["Name"] = Str("T\nback"); }, "control"},
        {"product row 4", [](Value& r) { Row(r, "LinkProducts", 0)["Row"] = Int(4); }, "LinkProducts[0]"},
        {"product too long", [](Value& r) { Row(r, "LinkProducts", 0)["Product"] = Str("Seventeen bytes!!"); },
         "product text of 17 bytes"},
        {"repeated product row", [](Value& r) {
             PropertyList::Array& rows = *(*r.AsDictionary())["LinkProducts"].AsArray();
             rows.push_back(rows[0].DeepCopy());
         }, "repeats row 2"},
    };
    for (const sCase& c : cases) {
        // All cases share the same assertions, so the trace is what names the failing one.
        SCOPED_TRACE(c.name);
        Value root = FullCatalogue();
        c.damage(root);
        // Must come before the parse: a line left by an earlier case could otherwise satisfy the
        // log checks, most easily the general "Error!" one.
        gDebugManager->ClearLogLines();
        EXPECT_FALSE(ParseCatalogueData(Xml(root)).has_value());
        EXPECT_TRUE(lgtest::LogContains(c.logged));
        EXPECT_TRUE(lgtest::LogContains("Error! ParseCatalogueData()"));
    }
}

TEST(CatalogueData, FilesThatCannotBeReadAreRefused)
{
    lgtest::TempFolder folder;
    EXPECT_FALSE(LoadCatalogueData(folder / "missing.plist").has_value());
    EXPECT_TRUE(lgtest::LogContains("cannot open"));

    std::vector<uint8_t> good = Xml(FullCatalogue());
    // The stream is a temporary, destroyed at the end of the statement. That flushes and closes
    // the file before it is loaded below.
    std::ofstream(folder / "cut.plist", std::ios::binary)
        .write(reinterpret_cast<const char*>(good.data()), static_cast<std::streamsize>(good.size() / 2));
    EXPECT_FALSE(LoadCatalogueData(folder / "cut.plist").has_value());

    std::ofstream(folder / "good.plist", std::ios::binary)
        .write(reinterpret_cast<const char*>(good.data()), static_cast<std::streamsize>(good.size()));
    // The same bytes written in full must load, which shows that the lost half caused the refusal
    // of the cut file and not the way it was written.
    EXPECT_TRUE(LoadCatalogueData(folder / "good.plist").has_value());

    {
        // The inner block closes the stream, so the whole size is on disk before the load.
        std::ofstream big(folder / "big.plist", std::ios::binary);
        std::string block(1 << 20, ' ');
        // Five blocks of 1 MiB make 5,242,880 bytes, which must exceed the loader's limit. Raising
        // that limit to this size or more means writing more blocks here.
        for (int i = 0; i < 5; ++i)
            big << block;
    }
    EXPECT_FALSE(LoadCatalogueData(folder / "big.plist").has_value());
    // A file of blanks is no catalogue either, so only this message shows that the size was the
    // reason for the refusal.
    EXPECT_TRUE(lgtest::LogContains("is larger than"));
}

TEST(CatalogueData, ShippedFileHoldsTheMakeWords)
{
    std::optional<sCatalogueData> data = LoadCatalogueData(CatalogueDataPath());
    ASSERT_TRUE(data.has_value());
    struct {
        const char* make;
        std::vector<int32_t> codes;
    } const makes[] = {
        {"VARNELHOLM", {100, 119, 120, 128, 135, 139, 140, 141, 143}},
        {"MAMIYA", {101, 112, 124, 130}},
        {"ROLLEI", {108, 115, 116, 117, 118, 123}},
        {"FUJI", {110, 113}},
        {"HORSEMAN", {122}},
        {"CONTAX", {131}},
        {"KELTRA", {132}},
        {"SCHNEIDER", {134}},
    };
    // Counts the codes found, 25 with the present table, for the size check after the loop.
    size_t count = 0;
    for (const auto& m : makes) {
        for (int32_t code : m.codes) {
            // Asserted before the lookup because at() throws when the key is missing; this way the
            // failure names the code.
            ASSERT_EQ(data->bodyWords.count(code), 1u) << code;
            EXPECT_EQ(data->bodyWords.at(code).make, m.make) << code;
            ++count;
        }
    }
    // The listed codes are all different and all found, so equal sizes mean that the file has no
    // further body words. A new make row in the file needs an entry in the table above.
    EXPECT_EQ(data->bodyWords.size(), count);
    // The empty first entry lets the adapter type, which starts at 1, serve directly as the index.
    const char* const adapterMakes[] = {"", "MAMIYA", "MAMIYA", "FUJI", "VARNELHOLM", "ROLLEI", "MAMIYA",
                                        "VARNELHOLM", "MAMIYA", "CONTAX", "VARNELHOLM", "VARNELHOLM"};
    // Together with the loop over types 1 to 11, this size rules out a row for any other type.
    EXPECT_EQ(data->adapterWords.size(), 11u);
    for (int32_t type = 1; type <= 11; ++type)
        EXPECT_EQ(data->adapterWords.at(type).make, adapterMakes[type]) << type;
    // The shared copy is the same catalogue.
    EXPECT_EQ(GetCatalogueData().bodyWords.size(), count);
}

}  // namespace
