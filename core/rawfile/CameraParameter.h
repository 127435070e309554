#pragma once
// sCameraParameter: a typed camera parameter value, its conversions to host values, and the
// helpers that parse, compare and clamp parameter values. Both the camera device layer and
// the raw file layer (meta blocks of raw video recordings) hold such values.
//
// Values come from cameras: every conversion checks the type and the range and reports
// kDeviceInvalidArgument instead of producing a wrapped or undefined number.

#include "core/foundation/ResultCode.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace CameraDevice {

// Result codes of the device family (facility 0xD6), shared with the raw video file. No texts
// are attached to them.
inline constexpr ResultCode kDeviceNotSupported = MakeResultError(0xD6, 2);
inline constexpr ResultCode kDeviceNotConnected = MakeResultError(0xD6, 3);
/// A location or data kind the device does not know, a value of the wrong type, an index or
/// a number out of range.
inline constexpr ResultCode kDeviceInvalidArgument = MakeResultError(0xD6, 4);
/// A parameter without value, a byte parameter of another type, no device.
inline constexpr ResultCode kDeviceValueMissing = MakeResultError(0xD6, 5);
/// A string parameter of another type, an image that cannot be interpreted, a failed call.
inline constexpr ResultCode kDeviceFailed = MakeResultError(0xD6, 6);
inline constexpr ResultCode kDeviceDataKindNotAccessible = MakeResultError(0xD6, 7);
inline constexpr ResultCode kDeviceNoAnswer = MakeResultError(0xD6, 8);
/// No active lens shutter, no live frame yet, a read beyond the frame.
inline constexpr ResultCode kDeviceNotAvailable = MakeResultError(0xD6, 9);
inline constexpr ResultCode kDeviceImageUnusable = MakeResultError(0xD6, 10);
/// The image count is older than allowed: poll again.
inline constexpr ResultCode kDevicePollAgain = MakeResultError(0xD6, 11);
inline constexpr ResultCode kDeviceBusy = MakeResultError(0xD6, 12);

/// The value types. Each element sits in a 64-bit slot: a rational in the low 32 bits
/// (numerator in bits 16-31, denominator in bits 0-15), an integer in the low 32 bits, a
/// double in the whole slot, a character or a byte in the low 8 bits.
enum eParameterType : uint32_t {
    kParameterRational = 1,
    kParameterInt = 2,
    kParameterDouble = 3,
    kParameterString = 4,
    kParameterBytes = 5,
};

struct sCameraParameter {
    /// Type 1 with no element: what the reads start from.
    uint32_t type = kParameterRational;
    std::vector<uint64_t> values;

    sCameraParameter() = default;
    /// A byte string (type 5), one element per byte.
    sCameraParameter(const uint8_t* bytes, size_t length);

    // Each setter replaces the whole value.
    void SetRational(uint32_t packed);
    void SetInt(int32_t value);
    void SetDouble(double value);
    /// Type 4, one element per character.
    void SetString(std::string_view text);
    void SetChar(char c);
    // Each appender sets the type and keeps the elements there are.
    void AddChar(char c);
    void AddByte(uint8_t b);
    void AddInt(int32_t value);
    void AddDouble(double value);
    void AddRational(uint32_t packed);
};

/// A metadata map: "Group:Name" keys to values.
using tParameterMap = std::map<std::string, sCameraParameter>;

sCameraParameter MakeRationalParameter(uint32_t packed);
sCameraParameter MakeIntParameter(int32_t value);
sCameraParameter MakeDoubleParameter(double value);
sCameraParameter MakeBytesParameter(const uint8_t* bytes, size_t length);

/// A parameter's value range as ControlParameter fills it: either a list of allowed values
/// (`isList`) or the bounds `first` (minimum), `second` (maximum) and `third` (step), all of
/// the record's type.
struct sCameraParameterRange {
    uint32_t type = kParameterRational;
    uint8_t isList = 0;
    /// Set by devices whose range texts mark a stepped range.
    uint8_t secondFlag = 0;
    std::vector<uint64_t> values;
    uint64_t first = 0;
    uint64_t second = 0;
    uint64_t third = 0;
};

// Conversions of one element. Each returns 0 or kDeviceInvalidArgument (type 0 or one that
// does not convert, a zero denominator, a value outside the target) and writes its output
// only on success.

/// Integers up to 65535 become n/1; doubles from about 0 to 65535.5 the nearest fraction on a
/// 32768 base, reduced.
ResultCode ConvertParameterToRational(uint64_t value, uint32_t type, uint32_t& out);
/// Doubles are truncated toward zero and must lie in [-2^31, 2^31); a rational is divided.
ResultCode ConvertParameterToInt(uint64_t value, uint32_t type, int32_t& out);
ResultCode ConvertParameterToDouble(uint64_t value, uint32_t type, double& out);
/// Non-zero is true; a NaN counts as true.
ResultCode ConvertParameterToBool(uint64_t value, uint32_t type, bool& out);
/// Type 5 only: the low byte of each element into `buffer`, at most `maxCount` of them (0:
/// every element; the buffer must hold them all then).
ResultCode ConvertParameterToBytes(const std::vector<uint64_t>& values, uint32_t type, uint8_t* buffer,
                                   size_t maxCount);
/// Converts elements in order, at most `count`, stopping at the first failure, whose code is
/// returned (0 when all converted or there is none).
ResultCode ConvertParameterArrayToInts(int32_t* out, size_t count, const std::vector<uint64_t>& values,
                                       uint32_t type);
ResultCode ConvertParameterArrayToDoubles(double* out, size_t count, const std::vector<uint64_t>& values,
                                          uint32_t type);
/// Type 4 only: the characters of the elements' low bytes.
ResultCode ConvertParameterToString(const sCameraParameter& parameter, std::string& out);

/// Reads the number after `prefix` at the start of `text`: an integer (type 2), a rational
/// "n/d" (type 1) or a decimal "i.f" (type 3), into `out` when given; then erases the text up
/// to the number's end and the spaces after it. False, the text unchanged, when the text does
/// not begin with the prefix or a digit run leaves 32 bits.
bool ParseParameterValue(std::string& text, std::string_view prefix, sCameraParameter* out);

/// Order of two elements of a type: doubles, signed 32-bit integers, or rationals compared by
/// cross-multiplying when both denominators are non-zero. False in every other case.
bool IsParameterValueLess(uint64_t a, uint64_t b, uint32_t type);

/// Keeps a single-element value within the range (its bounds, or for a list its smallest and
/// largest element) when the value and both bounds have one element of the same type; the value is set anew only when it changes. True when changed.
bool ClampParameter(sCameraParameter& value, const sCameraParameterRange& range);

}  // namespace CameraDevice
