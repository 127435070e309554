/*
 * Keeps a parameter as a list of 64-bit slots under one type tag, and converts, parses, compares
 * and clamps such slots. A slot doesn't say what it holds: the Set and Add methods pack a value
 * and write the tag, and the readers need the same tag to unpack it. Ints, rationals, characters
 * and bytes use the low bits of a slot, while a double takes all 64. Conversions report a type or
 * value they can't take through their ResultCode and then leave the scalar output as it was.
 * Clamping orders values with the same comparison that finds the ends of a listed range.
 */
#include "core/rawfile/CameraParameter.h"

#include "core/foundation/SystemUtilities.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace CameraDevice {

namespace {

// A rational sits in the low 32 bits, numerator above denominator, both unsigned 16-bit:
// 0x0001003C is 1/60.
constexpr uint32_t Numerator(uint64_t slot)
{
    return static_cast<uint32_t>(slot >> 16) & 0xFFFF;
}

constexpr uint32_t Denominator(uint64_t slot)
{
    return static_cast<uint32_t>(slot) & 0xFFFF;
}

constexpr uint64_t PackedSlot(uint32_t packed)
{
    return packed;
}

// Going through uint32_t keeps the sign out of the upper half, so -1 is stored as
// 0x00000000FFFFFFFF. SlotInt reverses this from the low 32 bits alone.
constexpr uint64_t IntSlot(int32_t value)
{
    return static_cast<uint32_t>(value);
}

uint64_t DoubleSlot(double value)
{
    return std::bit_cast<uint64_t>(value);
}

double SlotDouble(uint64_t slot)
{
    return std::bit_cast<double>(slot);
}

constexpr int32_t SlotInt(uint64_t slot)
{
    return static_cast<int32_t>(static_cast<uint32_t>(slot));
}

// Converts as many elements as both sides have and leaves the rest of out untouched, still
// returning kVarOK when values is shorter than count. It stops at the first element that fails,
// with the earlier ones already written.
template <typename Value, typename Convert>
ResultCode ConvertArray(Value* out, size_t count, const std::vector<uint64_t>& values, uint32_t type, Convert convert)
{
    const size_t n = std::min(count, values.size());
    for (size_t i = 0; i < n; ++i) {
        if (const ResultCode code = convert(values[i], type, out[i]); code != kVarOK)
            return code;
    }
    return kVarOK;
}

// The single element of a range bound, or no element for an empty list.
sCameraParameter RangeBound(const sCameraParameterRange& range, bool maximum)
{
    sCameraParameter bound;
    bound.type = range.type;
    if (!range.isList) {
        bound.values.push_back(maximum ? range.second : range.first);
        return bound;
    }
    // Without an element here, the size test in ClampParameter fails and the value stays as it is.
    if (range.values.empty())
        return bound;
    // Elements that can't be ordered, such as rationals with a zero denominator, compare as not
    // less, so they never displace the current best; one at the front stays.
    uint64_t best = range.values.front();
    for (const uint64_t v : range.values) {
        if (maximum ? IsParameterValueLess(best, v, range.type) : IsParameterValueLess(v, best, range.type))
            best = v;
    }
    bound.values.push_back(best);
    return bound;
}

// Picks the middle of three values without needing low <= high. With bounds 10 and 20, a value of
// 5 gives lower 5, upper 10, capped 10, result 10; a value of 25 gives lower 10, upper 25, capped
// 20, result 20. A value that ties with a bound is itself returned, so 2/4 against a bound of 1/2
// keeps its own terms.
template <typename T, typename Less>
T Median(T low, T value, T high, Less less)
{
    // max(min(low, value), min(max(low, value), high)): the clamp when low <= high.
    const T lower = less(value, low) ? value : low;
    const T upper = less(value, low) ? low : value;
    const T capped = less(high, upper) ? high : upper;
    return less(capped, lower) ? lower : capped;
}

}  // namespace

sCameraParameter::sCameraParameter(const uint8_t* bytes, size_t length) : type(kParameterBytes)
{
    values.assign(bytes, bytes + length);
}

void sCameraParameter::SetRational(uint32_t packed)
{
    type = kParameterRational;
    values.assign(1, PackedSlot(packed));
}

void sCameraParameter::SetInt(int32_t value)
{
    type = kParameterInt;
    values.assign(1, IntSlot(value));
}

void sCameraParameter::SetDouble(double value)
{
    type = kParameterDouble;
    values.assign(1, DoubleSlot(value));
}

// Stores one slot per character, through unsigned char so that codes from 0x80 up aren't
// sign-extended. Empty text leaves a string parameter with no slots.
void sCameraParameter::SetString(std::string_view text)
{
    type = kParameterString;
    values.clear();
    for (const char c : text)
        values.push_back(static_cast<unsigned char>(c));
}

void sCameraParameter::SetChar(char c)
{
    type = kParameterString;
    values.assign(1, static_cast<unsigned char>(c));
}

// Appends to what is already there, unlike SetChar. As in the other Add methods, the tag is
// overwritten but existing slots aren't converted, so a list has to be built from one kind of
// value.
void sCameraParameter::AddChar(char c)
{
    type = kParameterString;
    values.push_back(static_cast<unsigned char>(c));
}

void sCameraParameter::AddByte(uint8_t b)
{
    type = kParameterBytes;
    values.push_back(b);
}

void sCameraParameter::AddInt(int32_t value)
{
    type = kParameterInt;
    values.push_back(IntSlot(value));
}

void sCameraParameter::AddDouble(double value)
{
    type = kParameterDouble;
    values.push_back(DoubleSlot(value));
}

void sCameraParameter::AddRational(uint32_t packed)
{
    type = kParameterRational;
    values.push_back(PackedSlot(packed));
}

sCameraParameter MakeRationalParameter(uint32_t packed)
{
    sCameraParameter p;
    p.SetRational(packed);
    return p;
}

sCameraParameter MakeIntParameter(int32_t value)
{
    sCameraParameter p;
    p.SetInt(value);
    return p;
}

sCameraParameter MakeDoubleParameter(double value)
{
    sCameraParameter p;
    p.SetDouble(value);
    return p;
}

sCameraParameter MakeBytesParameter(const uint8_t* bytes, size_t length)
{
    return sCameraParameter(bytes, length);
}

ResultCode ConvertParameterToRational(uint64_t value, uint32_t type, uint32_t& out)
{
    switch (type) {
    case kParameterRational:
        // Passed through as packed, even with a zero denominator.
        out = static_cast<uint32_t>(value);
        return kVarOK;
    case kParameterInt: {
        // Read as unsigned, a negative int becomes a huge number, so one test refuses both -1 and
        // 70000. An accepted 5 becomes 0x00050001, that is 5/1.
        const auto v = static_cast<uint32_t>(value);
        if (v > 0xFFFF)
            return kDeviceInvalidArgument;
        out = v << 16 | 1;
        return kVarOK;
    }
    case kParameterDouble: {
        const double x = SlotDouble(value);
        // Written so that a NaN fails too.
        if (!(x >= -1.5259021896696422e-5 && x <= 65535.5))
            return kDeviceInvalidArgument;
        ScaleToRatio(x, out);
        return kVarOK;
    }
    default:
        return kDeviceInvalidArgument;
    }
}

ResultCode ConvertParameterToInt(uint64_t value, uint32_t type, int32_t& out)
{
    switch (type) {
    case kParameterRational:
        if (Denominator(value) == 0)
            return kDeviceInvalidArgument;
        // The division drops the fraction: 7/2 gives 3. Doubles are likewise cut towards zero
        // below, so -2.9 gives -2.
        out = static_cast<int32_t>(Numerator(value) / Denominator(value));
        return kVarOK;
    case kParameterInt:
        out = SlotInt(value);
        return kVarOK;
    case kParameterDouble: {
        // 2^31 itself does not fit; a NaN fails both comparisons.
        const double x = SlotDouble(value);
        if (!(x >= -2147483648.0 && x < 2147483648.0))
            return kDeviceInvalidArgument;
        out = static_cast<int32_t>(x);
        return kVarOK;
    }
    case kParameterString:
        // Characters are read as signed and bytes as unsigned: 0xFF gives -1 here but 255 for
        // kParameterBytes.
        out = static_cast<signed char>(value & 0xFF);
        return kVarOK;
    case kParameterBytes:
        out = static_cast<int32_t>(value & 0xFF);
        return kVarOK;
    default:
        return kDeviceInvalidArgument;
    }
}

ResultCode ConvertParameterToDouble(uint64_t value, uint32_t type, double& out)
{
    switch (type) {
    case kParameterRational:
        if (Denominator(value) == 0)
            return kDeviceInvalidArgument;
        out = double(Numerator(value)) / Denominator(value);
        return kVarOK;
    case kParameterInt:
        out = SlotInt(value);
        return kVarOK;
    case kParameterDouble:
        out = SlotDouble(value);
        return kVarOK;
    case kParameterString:
        out = static_cast<signed char>(value & 0xFF);
        return kVarOK;
    case kParameterBytes:
        out = static_cast<double>(value & 0xFF);
        return kVarOK;
    default:
        return kDeviceInvalidArgument;
    }
}

ResultCode ConvertParameterToBool(uint64_t value, uint32_t type, bool& out)
{
    switch (type) {
    case kParameterRational:
        // Only the numerator counts, so a zero denominator is no error here, unlike in the int and
        // double conversions.
        out = Numerator(value) != 0;
        return kVarOK;
    case kParameterInt:
        out = SlotInt(value) != 0;
        return kVarOK;
    case kParameterDouble:
        out = SlotDouble(value) != 0;
        return kVarOK;
    case kParameterString:
    case kParameterBytes:
        out = (value & 0xFF) != 0;
        return kVarOK;
    default:
        return kDeviceInvalidArgument;
    }
}

// A maxCount of 0 means no limit: buffer must then have room for every element of values. The
// number of bytes written isn't returned.
ResultCode ConvertParameterToBytes(const std::vector<uint64_t>& values, uint32_t type, uint8_t* buffer, size_t maxCount)
{
    if (type != kParameterBytes)
        return kDeviceInvalidArgument;
    const size_t n = maxCount == 0 ? values.size() : std::min(maxCount, values.size());
    for (size_t i = 0; i < n; ++i)
        buffer[i] = static_cast<uint8_t>(values[i]);
    return kVarOK;
}

ResultCode ConvertParameterArrayToInts(int32_t* out, size_t count, const std::vector<uint64_t>& values, uint32_t type)
{
    return ConvertArray(out, count, values, type, ConvertParameterToInt);
}

ResultCode ConvertParameterArrayToDoubles(double* out, size_t count, const std::vector<uint64_t>& values, uint32_t type)
{
    return ConvertArray(out, count, values, type, ConvertParameterToDouble);
}

// Takes the whole list as text, one character per slot, with no stop at a zero character. Other
// types are refused before out is cleared.
ResultCode ConvertParameterToString(const sCameraParameter& parameter, std::string& out)
{
    if (parameter.type != kParameterString)
        return kDeviceInvalidArgument;
    out.clear();
    for (const uint64_t v : parameter.values)
        out.push_back(static_cast<char>(v & 0xFF));
    return kVarOK;
}

bool ParseParameterValue(std::string& text, std::string_view prefix, sCameraParameter* out)
{
    if (!prefix.empty() && !std::string_view(text).starts_with(prefix))
        return false;
    // Digit runs are refused once they leave 32 signed bits, rather than wrapped.
    constexpr uint64_t kLimit = std::numeric_limits<int32_t>::max();
    enum { kInteger, kRational, kDecimal } form = kInteger;
    uint64_t whole = 0;
    uint64_t denominator = 0;
    double decimal = 0;
    double weight = 1;
    size_t i = prefix.size();
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            const unsigned digit = unsigned(c - '0');
            if (form == kInteger) {
                // Testing after each digit keeps whole below 2^31 beforehand, so this step can't
                // overflow 64 bits.
                whole = whole * 10 + digit;
                if (whole > kLimit)
                    return false;
            } else if (form == kRational) {
                denominator = denominator * 10 + digit;
                if (denominator > kLimit)
                    return false;
            } else {
                weight *= 0.1;
                decimal += digit * weight;
            }
        } else if (c == '/' && form == kInteger) {
            form = kRational;
        } else if (c == '.' && form == kInteger) {
            // A float holds 24 significant bits, so "16777217.5" continues from 16777216 and ends
            // as 16777216.5.
            form = kDecimal;
            // The integer part goes through single precision, as the cameras' texts were read.
            decimal = static_cast<float>(whole);
        } else {
            // A second '/' or '.' also ends the number: "1.5.2" reads 1.5 and leaves ".2".
            break;
        }
    }
    if (out) {
        if (form == kDecimal)
            out->SetDouble(decimal);
        else if (form == kRational)
            out->SetRational(static_cast<uint32_t>(whole << 16) + static_cast<uint32_t>(denominator & 0xFFFF));
        else
            out->SetInt(static_cast<int32_t>(whole));
    }
    while (i < text.size() && text[i] == ' ')
        ++i;
    text.erase(0, i);
    return true;
}

// Orders two slots of the same type. False also covers pairs with no order: a zero denominator, a
// NaN, or a type other than these three.
bool IsParameterValueLess(uint64_t a, uint64_t b, uint32_t type)
{
    switch (type) {
    case kParameterDouble:
        return SlotDouble(a) < SlotDouble(b);
    case kParameterInt:
        return SlotInt(a) < SlotInt(b);
    case kParameterRational:
        if (Denominator(a) == 0 || Denominator(b) == 0)
            return false;
        // Cross-multiplying compares exactly, with no rounding: 1/3 < 1/2 because 1*2 < 1*3.
        return uint64_t(Numerator(a)) * Denominator(b) < uint64_t(Numerator(b)) * Denominator(a);
    default:
        return false;
    }
}

// Returns true only when value was changed; false means either already in range or not comparable.
// A list range acts through its smallest and largest elements, so with 1, 4 and 8 a value of 5
// stays 5 and isn't moved to a listed one.
bool ClampParameter(sCameraParameter& value, const sCameraParameterRange& range)
{
    const sCameraParameter minimum = RangeBound(range, false);
    const sCameraParameter maximum = RangeBound(range, true);
    if (value.values.size() != 1 || minimum.values.size() != 1 || maximum.values.size() != 1)
        return false;
    if (value.type != minimum.type || value.type != maximum.type)
        return false;
    const uint64_t v = value.values.front();
    const uint64_t low = minimum.values.front();
    const uint64_t high = maximum.values.front();
    uint64_t result = v;
    switch (value.type) {
    case kParameterRational:
        if (Denominator(v) != 0 && Denominator(low) != 0 && Denominator(high) != 0) {
            result = Median(low, v, high,
                            [](uint64_t a, uint64_t b) { return IsParameterValueLess(a, b, kParameterRational); });
        } else {
            // With a zero denominator somewhere there is no order to clamp by. A usable value is
            // kept, while an unusable one takes the low bound, or the high bound if low is
            // unusable too: 5/0 with low 1/8 becomes 1/8.
            if (Denominator(result) == 0 && Denominator(low) != 0)
                result = low;
            if (Denominator(result) == 0 && Denominator(high) != 0)
                result = high;
        }
        break;
    case kParameterInt:
        result = IntSlot(Median(SlotInt(low), SlotInt(v), SlotInt(high), std::less<int32_t>()));
        break;
    case kParameterDouble:
        result = DoubleSlot(Median(SlotDouble(low), SlotDouble(v), SlotDouble(high), std::less<double>()));
        break;
    default:
        return false;
    }
    // Compared within the element's significant bits, so an unchanged value is left alone.
    const bool changed =
        value.type == kParameterDouble ? result != v : static_cast<uint32_t>(result) != static_cast<uint32_t>(v);
    if (!changed)
        return false;
    value.values.assign(1, result);
    return true;
}

}  // namespace CameraDevice
