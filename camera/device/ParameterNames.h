#pragma once
// Camera parameter names: the name constants every subsystem shares, the full names the device
// interface takes ("Device" ":" name, optionally followed by comma-separated arguments) and
// the table of the small identifiers the USB camera protocol gives the parameters.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace CameraDevice {

#define LG_PARAMETER_NAME(identifier, text) inline constexpr std::string_view identifier = text;
#include "camera/device/ParameterNameList.h"
#undef LG_PARAMETER_NAME

/// The 272 name constants in the order the program builds them ("Gps" twice).
std::span<const std::string_view> ParameterNameConstants();

/// "Device:" followed by the name proper.
std::string FullParameterName(std::string_view name);

/// One entry of the identifier table.
struct sParameterIdEntry {
    int32_t id;
    std::string_view name;
};

/// The 80 entries in their order: lookups run from the last to the first, and the parameter
/// list takes the first 58.
std::span<const sParameterIdEntry> ParameterIdTable();

/// The identifier of a parameter name, 0 when the table does not hold it. A name beginning
/// with "Device" that holds a colon loses everything up to its last colon ("Device0Status"
/// stays whole); arguments after the first comma are ignored; the comparison is exact.
int32_t LookupParameterId(std::string_view name);

/// The full names of the first 58 table entries (ExposureTime to PreFetchHeaders), then the
/// full name of "DateTime". Replaces the list.
void ListAllParameterNames(std::vector<std::string>& names);

/// Reads argument n (0 the first) of a full name: the comma-separated fields after the first.
/// A '-' anywhere in the field makes it negative; digits accumulate until another character.
/// Sets `value` (0 when absent), cuts the name at the selected comma and returns true when a
/// digit or '-' was read or the name ends right after the comma. A number that leaves 32 bits
/// is no number: false, `value` 0, the name untouched.
bool GetListValue(std::string& name, int32_t& value, int n);
/// The argument's value, or 0; works on a copy of the name.
int32_t GetListValueOrZero(const std::string& name, int n);
/// Stores the argument's value only when found; works on a copy of the name.
bool FindListValue(const std::string& name, int32_t& value, int n);

}  // namespace CameraDevice
