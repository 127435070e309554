/*
 * Holds the parameter names and protocol identifiers as constant tables and takes apart the names
 * callers pass in. Lookups reduce a full name to its bare part and scan the identifier table
 * backwards. The list functions read numeric arguments that follow the name after commas:
 * GetListValue does the parsing and shortens the caller's string, while the other two run it on a
 * copy. Nothing here changes shared state.
 */
#include "camera/device/ParameterNames.h"

#include <array>
#include <cstdint>
#include <limits>

namespace CameraDevice {

namespace {

// The list is included a second time with a macro that keeps only the identifier. The header
// defines the constants from the same list, so a new entry there reaches both places.
constexpr std::string_view kNameConstants[] = {
#define LG_PARAMETER_NAME(identifier, text) identifier,
#include "camera/device/ParameterNameList.h"
#undef LG_PARAMETER_NAME
};
// Adding or removing a name in the list stops the build here until the count is changed too.
static_assert(std::size(kNameConstants) == 272);

// Lets identifier 59 keep its place in the table without a name.
constexpr std::string_view kEmptyName;

// The USB camera protocol's parameter numbers. Not sorted by number: the order is part of
// the protocol's meaning (last match wins, the first 58 form the parameter list).
constexpr sParameterIdEntry kIdTable[] = {
    {1, kParamExposureTime},
    {2, kParamFocusModeParam},
    {3, kParamExposureMode},
    {4, kParamMirroPosition},
    {5, kParamCameraStep},
    {6, kParamLightmeterMode},
    {7, kParamEvAdjust},
    {8, kParamAperture},
    {9, kParamShutter},
    {10, kParamIso},
    {11, kParamSensorUnitTemperature},
    {12, kParamAccelerometer},
    {13, kParamSensorPcbVersion},
    {14, kParamSensorType},
    {15, kParamSensorUnitFirmwareVersion},
    {16, kParamIrType},
    {17, kParamSensorUnitType},
    {18, kParamSensorWidth},
    {19, kParamSensorHeight},
    {20, kParamMemorySlotCount},
    {21, kParamMemoryCardImageCount},
    {22, kParamSerialNumber},
    {23, kParamBodyType},
    {24, kParamLockTiltSensor},
    {25, kParamFlashRechargeSeconds},
    {26, kParamCameraCapabilities},
    {58, kParamLiveCapabilities},
    {27, kParamFirmwareVersion},
    {28, kParamRunning},
    {29, kParamImageHeaderSize},
    {30, kParamProtocol},
    {31, kParamSensorUnitEeprom},
    {32, kParamLinkSpeed},
    {33, kParamLinkRevision},
    {34, kParamTransferSpeed},
    {35, kParamRoduduedPowerMode},
    {36, kParamBackType},
    {37, kParamSensorUnitString},
    {38, kParamLogicalMultiPositions},
    {39, kParamSerialString},
    {40, kParamRealBodyType},
    {41, kParamMaxBlockSize},
    {55, kParamMinDataBlockSize},
    {56, kParamDataBlockAlignment},
    {42, kParamMaxImageBlockSize},
    {43, kParamCalibrationBlockSize},
    {44, kParamConfiguration},
    {45, kParamCurrentImages},
    {46, kParamFocalLength},
    {47, kParamBattery},
    {48, kParamWhiteBalance},
    {49, kParamVolumeLabel},
    {50, kParamMemoryCard},
    {51, kParamRoduduedCaptureEnabled},
    {52, kParamOrientation},
    {53, kParamLiveVideo},
    {54, kParamI2CTransmitBusy},
    {57, kParamPreFetchHeaders},
    {59, kEmptyName},
    {60, kParamViewFinderMounted},
    {61, kParamLensMounted},
    {62, kParamApertureName},
    {63, kParamShutterName},
    {64, kParamReducedLinkSpeed},
    {65, kParamDriveModeMode},
    {66, kParamDateTime},
    {67, kParamCameraMode},
    {68, kParamVideoType},
    {69, kParamLiveviewTimeout},
    {70, kParamWhiteBalanceCameraMode},
    {71, kParamWhiteBalanceCameraTemperature},
    {72, kParamWhiteBalanceCameraTint},
    {73, kParamExposuresLeft},
    {74, kParamLensFirmwareVersion},
    {75, kParamLensProductID},
    {76, kParamAutoIso},
    {77, kParamMaxBlockSizeLiveView},
    {78, kParamDevice0Status},
    {79, kParamDevice1Status},
    {200, kParamMaxTotalSizeLiveView},
};
static_assert(std::size(kIdTable) == 80);

// The first 58 entries carry the identifiers 1 to 58, though not in numeric order. Inserting an
// entry among them would push the last one out of the parameter list.
constexpr size_t kListedEntries = 58;

}  // namespace

std::span<const std::string_view> ParameterNameConstants()
{
    // The span refers to a static array, so it stays valid for the whole run.
    return kNameConstants;
}

std::string FullParameterName(std::string_view name)
{
    std::string full(kDevicePrefix);
    full += ':';
    full += name;
    return full;
}

std::span<const sParameterIdEntry> ParameterIdTable()
{
    return kIdTable;
}

int32_t LookupParameterId(std::string_view name)
{
    // "Device:Aperture,3" becomes "Aperture,3" here and "Aperture" after the comma is cut.
    if (name.starts_with(kDevicePrefix)) {
        const size_t colon = name.rfind(':');
        if (colon != std::string_view::npos)
            name.remove_prefix(colon + 1);
    }
    if (const size_t comma = name.find(','); comma != std::string_view::npos)
        name = name.substr(0, comma);
    // Tests before decrementing, which lets an unsigned index run from 79 down to 0 without
    // wrapping.
    for (size_t i = std::size(kIdTable); i-- > 0;) {
        if (kIdTable[i].name == name)
            return kIdTable[i].id;
    }
    return 0;
}

void ListAllParameterNames(std::vector<std::string>& names)
{
    names.clear();
    for (size_t i = 0; i < kListedEntries; ++i)
        names.push_back(FullParameterName(kIdTable[i].name));
    // DateTime has identifier 66 and lies beyond the first 58 entries, so it is added by hand.
    names.push_back(FullParameterName(kParamDateTime));
}

// For "Device:X,5,-7" and n = 1 the value is -7 and the name becomes "Device:X,5". Reading the
// last argument first therefore leaves the earlier ones in place.
bool GetListValue(std::string& name, int32_t& value, int n)
{
    value = 0;
    size_t comma = name.find(',');
    if (comma == std::string::npos)
        return false;
    // The first comma already belongs to argument 0, so n further commas are passed.
    for (int i = 0; i < n; ++i) {
        comma = name.find(',', comma + 1);
        if (comma == std::string::npos)
            return false;
    }
    // The magnitude may reach 2^31 only for a negative number; anything larger is refused
    // rather than wrapped into another value.
    constexpr int64_t kLimit = int64_t(std::numeric_limits<int32_t>::max()) + 1;
    // 64 bits wide, and checked after each digit, so it cannot overflow before the limit test
    // refuses it.
    int64_t magnitude = 0;
    bool negative = false;
    bool read = false;
    for (size_t i = comma + 1; i < name.size(); ++i) {
        const char c = name[i];
        // The sign is not tied to the front: "5-3" reads as -53.
        if (c == '-') {
            negative = true;
        } else if (c >= '0' && c <= '9') {
            magnitude = magnitude * 10 + (c - '0');
            if (magnitude > kLimit)
                return false;
        } else {
            break;
        }
        read = true;
    }
    // 2147483648 is refused while -2147483648 is accepted, as int32_t holds only the latter.
    if (!negative && magnitude == kLimit)
        return false;
    // Worked out before the erase below, which changes the name's size.
    const bool endsAfterComma = comma + 1 == name.size();
    value = static_cast<int32_t>(negative ? -magnitude : magnitude);
    // Also reached when the field starts with some other character: the name is cut, the value is
    // 0 and the result is false.
    name.erase(comma);
    return read || endsAfterComma;
}

int32_t GetListValueOrZero(const std::string& name, int n)
{
    std::string copy = name;
    int32_t value = 0;
    // The result can be ignored because each failing path leaves the value at 0.
    GetListValue(copy, value, n);
    return value;
}

bool FindListValue(const std::string& name, int32_t& value, int n)
{
    std::string copy = name;
    // A separate variable, since GetListValue zeroes its output at once and the caller's default
    // must survive a failure.
    int32_t found = 0;
    if (!GetListValue(copy, found, n))
        return false;
    value = found;
    return true;
}

}  // namespace CameraDevice
