// Parameter values: the conversions of one element from every type, including the values a
// camera may send that fit no target (NaN, infinities, zero denominators, 2^31), the typed
// reads and writes on a device, parsing, ordering and clamping.
#include "camera/device/CameraParameter.h"

#include "camera/device/CameraDevice.h"
#include "support/TestCameraDevice.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace {

using namespace CameraDevice;

// The slot of a double is its bit pattern, not its rounded value, which lets NaN and the
// infinities be put into the tables below.
uint64_t D(double value)
{
    return std::bit_cast<uint64_t>(value);
}

// Leaves the upper 32 bits 0, as a slot holds an integer: I(-1) is 0x00000000FFFFFFFF.
constexpr uint64_t I(int32_t value)
{
    return static_cast<uint32_t>(value);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

enum eTarget { kToRational, kToInt, kToDouble, kToBool };

// One row converts one slot to one target type. The slot is raw: the same bits mean a number, a
// fraction or a character depending on type.
struct sConversionCase {
    const char* what;
    uint64_t slot;
    uint32_t type;
    eTarget target;
    ResultCode code;
    // A double holds every int32_t and uint32_t exactly, so one field serves all four targets
    // without rounding.
    double expected;  // the output when the code is 0
};

// A rational has its numerator in the upper 16 of 32 bits and its denominator in the lower 16, so
// 70000 and 65536.0 exceed the largest numerator, 65535. A double is not always turned into the
// shortest fraction: 2.5 becomes 32768/13107, about 2.50004. Conversion to int cuts toward zero,
// 3/2 to 1 and -1.9 to -1, and for that reason 2147483647.9 still fits. A character is
// sign-extended, so 0xFF is -1, while a byte gives 255.
const sConversionCase kConversions[] = {
    {"int 3 to rational", I(3), kParameterInt, kToRational, kVarOK, 0x00030001},
    {"int 70000 to rational", I(70000), kParameterInt, kToRational, kDeviceInvalidArgument, 0},
    {"int -1 to rational", I(-1), kParameterInt, kToRational, kDeviceInvalidArgument, 0},
    {"double 0.5 to rational", D(0.5), kParameterDouble, kToRational, kVarOK, 0x00010002},
    {"double 0.25 to rational", D(0.25), kParameterDouble, kToRational, kVarOK, 0x00010004},
    {"double 2.0 to rational", D(2.0), kParameterDouble, kToRational, kVarOK, 0x00020001},
    {"double 2.5 to rational", D(2.5), kParameterDouble, kToRational, kVarOK, double(32768u << 16 | 13107u)},
    {"double NaN to rational", D(kNaN), kParameterDouble, kToRational, kDeviceInvalidArgument, 0},
    {"double 65536 to rational", D(65536.0), kParameterDouble, kToRational, kDeviceInvalidArgument, 0},
    {"double -0.001 to rational", D(-0.001), kParameterDouble, kToRational, kDeviceInvalidArgument, 0},
    {"rational keeps its low 32 bits", 0xFFFFFFFF00030001ull, kParameterRational, kToRational, kVarOK, 0x00030001},
    {"string to rational", 'a', kParameterString, kToRational, kDeviceInvalidArgument, 0},
    {"type 0 to rational", 1, 0, kToRational, kDeviceInvalidArgument, 0},

    {"rational 3/2 to int", 0x00030002, kParameterRational, kToInt, kVarOK, 1},
    {"rational 3/0 to int", 0x00030000, kParameterRational, kToInt, kDeviceInvalidArgument, 0},
    {"double 2^31 to int", D(2147483648.0), kParameterDouble, kToInt, kDeviceInvalidArgument, 0},
    {"double -2^31 to int", D(-2147483648.0), kParameterDouble, kToInt, kVarOK, -2147483648.0},
    {"double just below 2^31 to int", D(2147483647.9), kParameterDouble, kToInt, kVarOK, 2147483647},
    {"double below -2^31 to int", D(-2147483649.0), kParameterDouble, kToInt, kDeviceInvalidArgument, 0},
    {"double -1.9 to int", D(-1.9), kParameterDouble, kToInt, kVarOK, -1},
    {"double NaN to int", D(kNaN), kParameterDouble, kToInt, kDeviceInvalidArgument, 0},
    {"double infinity to int", D(kInf), kParameterDouble, kToInt, kDeviceInvalidArgument, 0},
    {"double -infinity to int", D(-kInf), kParameterDouble, kToInt, kDeviceInvalidArgument, 0},
    {"int keeps its low 32 bits", 0x1234567800000005ull, kParameterInt, kToInt, kVarOK, 5},
    {"character 0xFF to int", 0xFF, kParameterString, kToInt, kVarOK, -1},
    {"byte 0xFF to int", 0xFF, kParameterBytes, kToInt, kVarOK, 255},
    {"type 0 to int", 1, 0, kToInt, kDeviceInvalidArgument, 0},

    {"rational 3/2 to double", 0x00030002, kParameterRational, kToDouble, kVarOK, 1.5},
    {"rational 3/0 to double", 0x00030000, kParameterRational, kToDouble, kDeviceInvalidArgument, 0},
    {"int -7 to double", I(-7), kParameterInt, kToDouble, kVarOK, -7},
    {"type 0 to double", 1, 0, kToDouble, kDeviceInvalidArgument, 0},

    {"NaN is true", D(kNaN), kParameterDouble, kToBool, kVarOK, 1},
    {"rational 0/5 is false", 0x00000005, kParameterRational, kToBool, kVarOK, 0},
    {"int with only high bits is false", 0x100000000ull, kParameterInt, kToBool, kVarOK, 0},
    {"type 0 to bool", 1, 0, kToBool, kDeviceInvalidArgument, 0},
};

TEST(CameraParameter, ConvertsOneElement)
{
    for (const sConversionCase& c : kConversions) {
        SCOPED_TRACE(c.what);
        // The outputs below start from this same number, so a conversion that fails without
        // writing leaves got equal to it. Change the 12345 in the branches together with it.
        constexpr double kUntouched = 12345;
        double got = kUntouched;
        ResultCode code = kVarOK;
        switch (c.target) {
        case kToRational: {
            uint32_t out = 12345;
            code = ConvertParameterToRational(c.slot, c.type, out);
            got = out;
            break;
        }
        case kToInt: {
            int32_t out = 12345;
            code = ConvertParameterToInt(c.slot, c.type, out);
            got = out;
            break;
        }
        case kToDouble:
            code = ConvertParameterToDouble(c.slot, c.type, got);
            break;
        case kToBool: {
            // A bool has no third value that could show it was left alone, so on failure got is
            // taken from the code instead. Starting from true makes the rows that expect false
            // depend on a real write.
            bool out = true;
            code = ConvertParameterToBool(c.slot, c.type, out);
            got = code == kVarOK ? double(out) : kUntouched;
            break;
        }
        }
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(got, c.code == kVarOK ? c.expected : kUntouched) << "an output is written only on success";
    }
}

TEST(CameraParameter, ArraysStopAtTheFirstFailure)
{
    // The third fraction is 5/0 and cannot be converted. 1/2 and 3/1 are written before it as 0
    // and 3; 7/1 would convert but is never reached, so its -1 stays.
    const std::vector<uint64_t> values = {0x00010002, 0x00030001, 0x00050000, 0x00070001};
    int32_t ints[4] = {-1, -1, -1, -1};
    EXPECT_EQ(ConvertParameterArrayToInts(ints, 4, values, kParameterRational), kDeviceInvalidArgument);
    EXPECT_EQ(ints[0], 0);
    EXPECT_EQ(ints[1], 3);
    EXPECT_EQ(ints[3], -1);
    double doubles[2] = {};
    EXPECT_EQ(ConvertParameterArrayToDoubles(doubles, 2, values, kParameterRational), kVarOK) << "count bounds it";
    EXPECT_EQ(doubles[0], 0.5);
    // An empty source succeeds even though two elements are asked for: the conversion ends with
    // the values, so a caller cannot take kVarOK to mean that the output was filled.
    EXPECT_EQ(ConvertParameterArrayToDoubles(doubles, 2, {}, kParameterRational), kVarOK);

    uint8_t bytes[3] = {};
    // Each element gives its low byte, so 0x141 is stored as 0x41. The fourth element lies beyond
    // the length of 3 and is not written.
    EXPECT_EQ(ConvertParameterToBytes({0x141, 0x42, 0x43, 0x44}, kParameterBytes, bytes, 3), kVarOK);
    EXPECT_EQ(bytes[0], 0x41);
    EXPECT_EQ(bytes[2], 0x43);
    // Bytes are taken only from the byte type; a string's elements are refused rather than copied
    // as characters.
    EXPECT_EQ(ConvertParameterToBytes({1}, kParameterString, bytes, 1), kDeviceInvalidArgument);
    std::string text;
    sCameraParameter word;
    word.SetString("ISO");
    EXPECT_EQ(ConvertParameterToString(word, text), kVarOK);
    EXPECT_EQ(text, "ISO");
    EXPECT_EQ(ConvertParameterToString(MakeIntParameter(3), text), kDeviceInvalidArgument);
}

TEST(CameraParameter, ReadsAndWritesOnADevice)
{
    lgtest::CTestCameraDevice device;
    const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // The device's parameters are a plain map here, keyed by the full name with its "Device:"
    // prefix; the reads and writes below go through it.
    device.parameters["Device:Eeprom"] = MakeBytesParameter(ten, sizeof ten);
    device.parameters["Device:Iso"] = MakeIntParameter(400);
    device.parameters["Device:Empty"] = sCameraParameter();

    uint8_t buffer[4] = {};
    // Goes in as the buffer's capacity and comes back as the number of bytes stored. Ten bytes
    // offered to a buffer of four give the first four and still succeed.
    uint32_t length = sizeof buffer;
    EXPECT_EQ(ReadParameterBytes(device, "Device:Eeprom", buffer, length), kVarOK);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(buffer[3], 4);
    // The wrong type gives different codes: an integer read as bytes counts as a missing value,
    // while the same integer read as a string further down gives kDeviceFailed.
    EXPECT_EQ(ReadParameterBytes(device, "Device:Iso", buffer, length), kDeviceValueMissing);

    int32_t iso = 0;
    EXPECT_EQ(ReadParameterInt(device, "Device:Iso", iso), kVarOK);
    EXPECT_EQ(iso, 400);
    EXPECT_EQ(ReadParameterInt(device, "Device:Empty", iso), kDeviceValueMissing);
    EXPECT_EQ(ReadParameterInt(device, "Device:Unknown", iso), kDeviceValueMissing) << "the read starts empty";
    std::string text;
    EXPECT_EQ(ReadParameterString(device, "Device:Iso", text), kDeviceFailed);

    EXPECT_EQ(WriteParameterString(device, "Device:Name", "ab"), kVarOK);
    EXPECT_EQ(ReadParameterString(device, "Device:Name", text), kVarOK);
    EXPECT_EQ(text, "ab");
    // 0x0038000A is 56/10. It is stored as a rational, and the double read below does the
    // division, which gives 5.6.
    EXPECT_EQ(WriteParameterRational(device, "Device:Aperture", 0x0038000A), kVarOK);
    double aperture = 0;
    EXPECT_EQ(ReadParameterDouble(device, "Device:Aperture", aperture), kVarOK);
    EXPECT_DOUBLE_EQ(aperture, 5.6);
    // The length is passed by reference here too: three of the ten bytes are to be written, and
    // the call confirms three.
    uint32_t written = 3;
    EXPECT_EQ(WriteParameterBytes(device, "Device:Blob", ten, written), kVarOK);
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(device.parameters["Device:Blob"].values.size(), 3u);

    // Set last, because from here on reads on this device return this code. The stored 400 is
    // still there, so the code cannot come from a missing value.
    device.readParameterResult = kDeviceNoAnswer;
    EXPECT_EQ(ReadParameterInt(device, "Device:Iso", iso), kDeviceNoAnswer) << "the device's code passes through";
}

TEST(CameraParameter, ParsesANumberAfterAPrefix)
{
    // On success the number, its prefix and the spaces after it are removed from the text:
    // "Count1/3 rest" leaves "rest". On failure the text stays whole. The kind of number picks the
    // type: a slash makes a rational, a point a double. 4294967312 is 2^32 + 16, which in 32 bits
    // would look like 16.
    struct {
        const char* text;
        const char* prefix;
        bool result;
        uint32_t type;
        uint64_t value;
        const char* rest;
    } const cases[] = {
        {"Count16", "Count", true, kParameterInt, 16, ""},
        {"Count1/3 rest", "Count", true, kParameterRational, 0x00010003, "rest"},
        {"Count2.5", "Count", true, kParameterDouble, D(2.5), ""},
        {"12  x", "", true, kParameterInt, 12, "x"},
        {"Other16", "Count", false, 0, 0, "Other16"},
        {"Count2147483647", "Count", true, kParameterInt, 2147483647, ""},
        // Digit runs that leave 32 bits fail instead of wrapping into another number.
        {"Count4294967312", "Count", false, 0, 0, "Count4294967312"},
        {"Count1/99999999999", "Count", false, 0, 0, "Count1/99999999999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        sCameraParameter value;
        EXPECT_EQ(ParseParameterValue(text, c.prefix, &value), c.result);
        EXPECT_EQ(text, c.rest);
        if (c.result) {
            EXPECT_EQ(value.type, c.type);
            ASSERT_EQ(value.values.size(), 1u);
            EXPECT_EQ(value.values[0], c.value);
        }
    }
    std::string text = "Count7 more";
    // A null output is allowed: the text is checked and shortened as usual, and only the value is
    // dropped.
    EXPECT_TRUE(ParseParameterValue(text, "Count", nullptr));
    EXPECT_EQ(text, "more");
}

TEST(CameraParameter, OrdersAndClamps)
{
    // 1/3 is less than 1/2 although its slot, 0x00010003, is the larger number, so rationals must
    // be compared as fractions and not as slots.
    EXPECT_TRUE(IsParameterValueLess(0x00010003, 0x00010002, kParameterRational));
    EXPECT_FALSE(IsParameterValueLess(0x00010000, 0x00010002, kParameterRational)) << "zero denominator";
    EXPECT_TRUE(IsParameterValueLess(I(-1), I(1), kParameterInt)) << "integers compare signed";
    EXPECT_TRUE(IsParameterValueLess(D(-0.5), D(0.25), kParameterDouble));
    // Strings have no order here, so neither of two characters counts as less.
    EXPECT_FALSE(IsParameterValueLess('a', 'b', kParameterString));

    sCameraParameterRange bounds;
    bounds.type = kParameterInt;
    bounds.first = I(10);
    bounds.second = I(20);
    sCameraParameterRange list;
    list.type = kParameterInt;
    list.isList = 1;
    // The order is deliberate: the smallest entry is last and the largest in the middle, so
    // clamping has to search the whole list. -5 goes up to -1, and 12 comes down to 9.
    list.values = {I(3), I(9), I(-1)};
    // The type is left as constructed. It has to match that of MakeRationalParameter, since a
    // value whose type differs from the range's is not clamped.
    sCameraParameterRange rationals;
    rationals.first = 0x00010002;   // 1/2
    rationals.second = 0x00020001;  // 2/1
    sCameraParameterRange empty = list;
    empty.values.clear();

    struct {
        const char* what;
        sCameraParameter value;
        // A reference, so the ranges above must outlive the table; a temporary range would have to
        // be held elsewhere.
        const sCameraParameterRange& range;
        bool changed;
        uint64_t expected;
    } const cases[] = {
        {"below the bounds", MakeIntParameter(5), bounds, true, I(10)},
        {"above the bounds", MakeIntParameter(25), bounds, true, I(20)},
        {"within the bounds", MakeIntParameter(15), bounds, false, I(15)},
        {"below a list", MakeIntParameter(-5), list, true, I(-1)},
        {"above a list", MakeIntParameter(12), list, true, I(9)},
        {"an empty list", MakeIntParameter(12), empty, false, I(12)},
        {"another type", MakeDoubleParameter(50), bounds, false, D(50)},
        {"rational above", MakeRationalParameter(0x00040001), rationals, true, 0x00020001},
        {"rational written another way", MakeRationalParameter(0x00020004), rationals, false, 0x00020004},
        {"rational without denominator", MakeRationalParameter(0x00030000), rationals, true, 0x00010002},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // ClampParameter changes its argument in place, so it works on a copy and the row stays
        // available for the type check. 2/4 equals the lower bound 1/2 and keeps its own spelling,
        // while 3/0 has no value and is set to the lower bound.
        sCameraParameter value = c.value;
        EXPECT_EQ(ClampParameter(value, c.range), c.changed);
        ASSERT_EQ(value.values.size(), 1u);
        EXPECT_EQ(value.values[0], c.expected);
        EXPECT_EQ(value.type, c.value.type);
    }
}

}  // namespace
