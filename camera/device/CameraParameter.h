#pragma once
// sCameraParameter: a typed camera parameter value, its conversions to host values, the
// reads and writes of one named parameter on a device, and the helpers that parse, compare
// and clamp parameter values.
//
// Values come from cameras: every conversion checks the type and the range and reports
// kDeviceInvalidArgument instead of producing a wrapped or undefined number.

#include "core/foundation/ResultCode.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace CameraDevice {

class CCameraDevice;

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

// Reads and writes of one parameter by full name. The device's own ReadParameter or
// WriteParameter code is passed on unchanged; a read that comes back without an element
// gives kDeviceValueMissing.

ResultCode ReadParameterRational(CCameraDevice& device, const std::string& name, uint32_t& out);
ResultCode ReadParameterDouble(CCameraDevice& device, const std::string& name, double& out);
ResultCode ReadParameterInt(CCameraDevice& device, const std::string& name, int32_t& out);
ResultCode ReadParameterBool(CCameraDevice& device, const std::string& name, bool& out);
/// kDeviceFailed when the parameter is not a string.
ResultCode ReadParameterString(CCameraDevice& device, const std::string& name, std::string& out);
/// kDeviceValueMissing when the parameter is not a byte string; else copies
/// min(elements, length) bytes and sets `length` to that number.
ResultCode ReadParameterBytes(CCameraDevice& device, const std::string& name, uint8_t* buffer, uint32_t& length);

ResultCode WriteParameterRational(CCameraDevice& device, const std::string& name, uint32_t packed);
ResultCode WriteParameterInt(CCameraDevice& device, const std::string& name, int32_t value);
ResultCode WriteParameterDouble(CCameraDevice& device, const std::string& name, double value);
ResultCode WriteParameterString(CCameraDevice& device, const std::string& name, std::string_view text);
/// On success `length` becomes the number of bytes written.
ResultCode WriteParameterBytes(CCameraDevice& device, const std::string& name, const uint8_t* bytes,
                               uint32_t& length);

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
