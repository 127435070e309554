// Parameter names: the constants in their build order, the identifier table and its lookup,
// the parameter list, and the numeric arguments a full name may carry.
#include "camera/device/ParameterNames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

using namespace CameraDevice;

// Positions matter as much as contents, so inserting or moving a constant fails here. Spellings
// such as "MirroPosition" and "DateTimeOrigina" are compared as they stand.
TEST(ParameterNames, ConstantsInBuildOrder)
{
    const auto names = ParameterNameConstants();
    ASSERT_EQ(names.size(), 272u);
    EXPECT_EQ(names.front(), "ExposureTime");
    EXPECT_EQ(names[4], "MirroPosition");
    EXPECT_EQ(names.back(), "Gps");
    EXPECT_EQ(std::count(names.begin(), names.end(), "Gps"), 2);
    EXPECT_EQ(std::count(names.begin(), names.end(), "DateTimeOrigina"), 1);
    EXPECT_EQ(kDevicePrefix, "Device");
    EXPECT_EQ(FullParameterName(kParamAperture), "Device:Aperture");
    // Only "Gps" repeats.
    EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 271u);
}

TEST(ParameterNames, IdentifierTable)
{
    const auto table = ParameterIdTable();
    ASSERT_EQ(table.size(), 80u);
    const auto names = ParameterNameConstants();
    // A set drops duplicates, so fewer than 80 members would reveal a repeated identifier.
    std::set<int32_t> ids;
    for (const sParameterIdEntry& entry : table) {
        ids.insert(entry.id);
        // An entry may have an empty name, which is not among the constants and is left out of the
        // search.
        if (!entry.name.empty()) {
            EXPECT_NE(std::find(names.begin(), names.end(), entry.name), names.end()) << entry.name;
        }
    }
    EXPECT_EQ(ids.size(), 80u) << "identifiers are unique";
    // Position 26 holds identifier 58: the table isn't ordered by identifier, and a position can't
    // be used as one.
    EXPECT_EQ(table[26].id, 58) << "LiveCapabilities sits among the early entries";

    // The prefix is optional, arguments after a comma are ignored and case counts. An empty name
    // has its own identifier, 59, whereas an unknown name or a foreign prefix gives 0.
    // "Device0Status" merely starts like the prefix; without the colon nothing is stripped.
    struct {
        const char* name;
        int32_t id;
    } const cases[] = {
        {"Device:Aperture", 8},
        {"Device:Aperture,1,2", 8},
        {"Aperture", 8},
        {"Device:MaxTotalSizeLiveView", 200},
        {"Device:LiveCapabilities", 58},
        {"", 59},
        {"Device:", 59},
        {"Device:NoSuchParameter", 0},
        {"Device:aperture", 0},
        {"Device0Status", 78},
        {"Device:Device1Status", 79},
        {"Device:Group:Shutter", 9},
        {"Exif:Aperture", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LookupParameterId(c.name), c.id) << '"' << c.name << '"';
}

TEST(ParameterNames, ListsTheFirst58AndTheDate)
{
    // The old element must be gone afterwards: the list is replaced, not extended.
    std::vector<std::string> names = {"stale"};
    ListAllParameterNames(names);
    ASSERT_EQ(names.size(), 59u);
    EXPECT_EQ(names.front(), "Device:ExposureTime");
    EXPECT_EQ(names[57], "Device:PreFetchHeaders");
    EXPECT_EQ(names.back(), "Device:DateTime");
}

TEST(ParameterNames, ListValues)
{
    // n counts arguments from 0, and cut is the name left after the call, shortened at the comma
    // of argument n. A minus sign anywhere negates the number, so "1-2" reads as -12. "a" is not
    // found but is still cut off, while an overflowing number leaves the name whole.
    struct {
        const char* name;
        int n;
        bool found;
        int32_t value;
        const char* cut;
    } const cases[] = {
        {"Device:FirmwareVersion,5", 0, true, 5, "Device:FirmwareVersion"},
        {"Device:FirmwareVersion,5", 1, false, 0, "Device:FirmwareVersion,5"},
        {"Device:FirmwareVersion", 0, false, 0, "Device:FirmwareVersion"},
        {"Device:X,-12", 0, true, -12, "Device:X"},
        {"Device:X,1-2", 0, true, -12, "Device:X"},
        {"Device:X,3,7", 1, true, 7, "Device:X,3"},
        {"Device:X,", 0, true, 0, "Device:X"},
        {"Device:X,a", 0, false, 0, "Device:X"},
        {"Device:X,-2147483648", 0, true, -2147483647 - 1, "Device:X"},
        // Numbers that leave 32 bits are no numbers, rather than wrapped ones.
        {"Device:X,2147483648", 0, false, 0, "Device:X,2147483648"},
        {"Device:X,4294967301", 0, false, 0, "Device:X,4294967301"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = c.name;
        // GetListValue overwrites this even when it finds nothing, leaving 0.
        int32_t value = 99;
        EXPECT_EQ(GetListValue(name, value, c.n), c.found);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(name, c.cut);
        EXPECT_EQ(GetListValueOrZero(c.name, c.n), c.value);
        // FindListValue, in contrast, must keep the caller's value when there is no number.
        int32_t kept = 99;
        EXPECT_EQ(FindListValue(c.name, kept, c.n), c.found);
        EXPECT_EQ(kept, c.found ? c.value : 99);
    }
}

}  // namespace
