/*
 * Turns camera values, requests and records into the bytes and text of the USB camera protocol,
 * and reads them back. The body builders append little-endian fields to a vector, which a
 * sCameraMessage carries behind a three-byte header. Value and range text goes through one cursor
 * and one element reader, so both forms share their type letters and limits, and each element ends
 * up as a 64-bit slot. The counter for message ids is the one piece of changing state here; the
 * rest works on its arguments and on constant tables. Parsers report malformed input by returning
 * false, except the message parser, which hands back a default message.
 */
#include "camera/device/CameraMessage.h"

#include "camera/device/CameraActions.h"
#include "camera/device/ParameterNames.h"
#include "cordexa/Debug.h"

#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>

namespace CameraDevice {
namespace {

// One counter for every USB camera of the process; requests are built on several threads.
std::atomic<uint16_t> gNextMessageId{0};

// Searched in both directions by linear scan, so the row order is free, but the numbers are what
// identifies a parameter in a message. They run from 1 to 79 and then jump to 200, so a number is
// not an index into the table. No row uses 0, which leaves it free to mean "not found".
constexpr sUsbParameterNumber kUsbParameterNumbers[] = {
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
    {55, kParamMinDataBlockSize},
    {56, kParamDataBlockAlignment},
    {57, kParamPreFetchHeaders},
    {58, kParamLiveCapabilities},
    {59, ""},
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
// The array takes its length from its rows, so this is what stops the build when a row is dropped
// or added by accident; change the count together with the table.
static_assert(std::size(kUsbParameterNumbers) == 80);

// The position of a text is the camera's result code, so the order is fixed: code 0 is "success"
// and code 22 "general error". Inserting a text in the middle would shift the meaning of those
// after it.
constexpr std::string_view kCameraResultTexts[] = {
    "success",
    "property of system_manager 'can_expose' is 'false'",
    "property of system_manager 'tethered_mode' is '0'",
    "d-bus method call returned 'MessageType::ErrorMessage'",
    "property of msg2dbus-cambody_handler 'cambody_attached' is 'false'",
    "property of storage_daemon 'BurstMemFull' is true",
    "property of system_manager 'system_state' is not 'all_systems_go'",
    "there are no images in the local name cache",
    "there is no image with specified index in the local name cache",
    "the specified action is not recognized",
    "the specified tethering mode is not recognized",
    "the specified action is not currently supported",
    "'check' on the specified parameter value has failed",
    "the specified parameter is not currently supported",
    "the specified parameter is not found in the cache",
    "'DoExposure' d-bus call failed",
    "'tetheredModeRequest' d-bus call failed",
    "'RequestFile' d-bus call failed",
    "'FindFocus' d-bus call failed",
    "'AdjustFocus' d-bus call failed",
    "current BodyMode does not support requested action",
    "'LiveView' d-bus call failed",
    "general error",
};
static_assert(std::size(kCameraResultTexts) == 23);

// --- value text elements -----------------------------------------------------------------

// How the elements of one type letter are written.
enum class eElementCoding { Decimal, Hex8, Hex16, DecimalDouble, Char, Hex2 };

// Setting bit 0x20 folds a letter to lower case ('I' 0x49 becomes 'i' 0x69), so one switch serves
// both cases, while `several` keeps what the case said: upper case means a count comes before the
// elements. Both 'f' and 'g' give a double, 'f' as the hexadecimal bit pattern and 'g' as a whole
// decimal number.
bool LetterCoding(uint8_t letter, uint32_t& type, eElementCoding& coding, bool& several)
{
    several = letter >= 'A' && letter <= 'Z';
    switch (letter | 0x20) {
    case 'r': type = kParameterRational; coding = eElementCoding::Hex8; return true;
    case 'i': type = kParameterInt; coding = eElementCoding::Decimal; return true;
    case 'f': type = kParameterDouble; coding = eElementCoding::Hex16; return true;
    case 'g': type = kParameterDouble; coding = eElementCoding::DecimalDouble; return true;
    case 's': type = kParameterString; coding = eElementCoding::Char; return true;
    case 'b': type = kParameterBytes; coding = eElementCoding::Hex2; return true;
    default: return false;
    }
}

int HexDigit(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A cursor over untrusted text: a 0 byte ends the text as its end does.
struct sTextCursor {
    const uint8_t* text;
    size_t length;
    size_t position = 0;

    // The cursor may stand past the end, and the length is tested before the byte is read, so the
    // text needs no terminator.
    bool AtEnd() const { return position >= length || text[position] == 0; }
    // Gives 0 at the end, so comparing with a wanted character simply fails there and needs no
    // bounds test of its own.
    uint8_t Peek() const { return AtEnd() ? 0 : text[position]; }
};

// A signed decimal number within [low, high]; no digits or a number outside fails.
bool ReadDecimal(sTextCursor& cursor, int64_t low, int64_t high, int64_t& out)
{
    bool negative = false;
    if (cursor.Peek() == '-') {
        negative = true;
        ++cursor.position;
    }
    int64_t magnitude = 0;
    size_t digits = 0;
    // The limit is held as a magnitude in 64 bits, so for the 32-bit range "-2147483648" is
    // accepted while the largest positive number stays 2147483647.
    const int64_t limit = negative ? -low : high;
    while (!cursor.AtEnd() && cursor.Peek() >= '0' && cursor.Peek() <= '9') {
        magnitude = magnitude * 10 + (cursor.Peek() - '0');
        // Tested after each digit, so the magnitude is at most 2^53 before the next multiplication
        // by ten and a long run of digits cannot overflow.
        if (magnitude > limit)
            return false;
        ++cursor.position;
        ++digits;
    }
    if (digits == 0)
        return false;
    out = negative ? -magnitude : magnitude;
    return true;
}

// Up to `width` hexadecimal digits; at least one.
bool ReadHex(sTextCursor& cursor, size_t width, uint64_t& out)
{
    out = 0;
    size_t digits = 0;
    // Stopping at `width` keeps the shifts from pushing digits out of the value. A ninth digit of
    // an 8-digit element stays unread and then fails the separator test in ReadElement.
    while (digits < width && !cursor.AtEnd()) {
        const int d = HexDigit(cursor.Peek());
        if (d < 0)
            break;
        out = (out << 4) | uint64_t(d);
        ++cursor.position;
        ++digits;
    }
    return digits > 0;
}

// One element in the slot encoding of sCameraParameter, then its ',' when one follows.
bool ReadElement(sTextCursor& cursor, eElementCoding coding, uint64_t& slot)
{
    switch (coding) {
    case eElementCoding::Decimal:
    case eElementCoding::DecimalDouble: {
        int64_t number = 0;
        if (coding == eElementCoding::Decimal) {
            if (!ReadDecimal(cursor, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), number))
                return false;
            // The signed number is narrowed to its 32-bit pattern and zero-extended, so -1 is
            // stored as 0x00000000FFFFFFFF. FormatValueText reverses this with the matching casts.
            slot = static_cast<uint32_t>(static_cast<int32_t>(number));
        } else {
            // Whole numbers up to 2^53 in magnitude are exact in a double, so the conversion below
            // loses nothing. A fraction such as "1.5" fails, because the '.' is neither a digit
            // nor a separator.
            if (!ReadDecimal(cursor, -(int64_t(1) << 53), int64_t(1) << 53, number))
                return false;
            slot = std::bit_cast<uint64_t>(static_cast<double>(number));
        }
        // Without this test "12x" would pass as 12 and leave the cursor in the middle of an
        // element.
        if (!cursor.AtEnd() && cursor.Peek() != ',')
            return false;
        break;
    }
    case eElementCoding::Hex8:
    case eElementCoding::Hex16: {
        if (!ReadHex(cursor, coding == eElementCoding::Hex8 ? 8 : 16, slot))
            return false;
        if (!cursor.AtEnd() && cursor.Peek() != ',')
            return false;
        break;
    }
    case eElementCoding::Hex2:
        // Bytes may follow each other directly, so the next character is not checked here: "0aff"
        // gives 0x0a and 0xff. A ',' between bytes is also accepted and skipped below.
        if (!ReadHex(cursor, 2, slot))
            return false;
        break;
    case eElementCoding::Char:
        if (cursor.AtEnd())
            return false;
        slot = cursor.Peek();
        ++cursor.position;
        return true;  // characters have no separators: a ',' is the next character
    }
    if (cursor.Peek() == ',')
        ++cursor.position;
    return true;
}

// The decimal element count after an upper-case letter and its ','. The count is bounded by
// what the text can hold, so nothing is sized by it.
bool ReadCount(sTextCursor& cursor, int64_t& count)
{
    // Zero and negative counts pass here; the callers treat them as an empty list rather than as
    // an error.
    if (!ReadDecimal(cursor, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), count))
        return false;
    if (cursor.Peek() == ',')
        ++cursor.position;
    else if (!cursor.AtEnd())
        return false;
    return true;
}

// Slots cannot be compared as plain integers: the int -1 is stored as 0xFFFFFFFF and would sort
// above 1, so the type has to go along.
bool LessInType(uint64_t a, uint64_t b, uint32_t type)
{
    return IsParameterValueLess(a, b, type);
}

}  // namespace

// --- sCameraMessage ----------------------------------------------------------------------

sCameraMessage::sCameraMessage(uint8_t kind, std::vector<uint8_t> body) : kind(kind), body(std::move(body))
{
    // Only kinds below the response bit draw a number, so building a response does not advance the
    // sequence. The counter has 16 bits and wraps from 65535 to 0, so an id repeats after 65536
    // requests across all cameras of the process.
    if (kind < kMessageResponseBit)
        id = gNextMessageId.fetch_add(1);
}

// Layout: the id in two bytes, low byte first, the kind in one, then the body as it is. Id 0x1234
// with kind 5 starts 34 12 05. No length is written, so Parse takes whatever follows the header as
// the body.
std::vector<uint8_t> sCameraMessage::Serialize() const
{
    std::vector<uint8_t> bytes;
    bytes.reserve(3 + body.size());
    PutLe16(bytes, id);
    bytes.push_back(kind);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

sCameraMessage sCameraMessage::Parse(const uint8_t* bytes, size_t length)
{
    sCameraMessage message;
    // Fewer than three bytes cannot hold the header, and the caller gets a default-constructed
    // message with no separate error. Exactly three bytes are valid and give an empty body.
    if (bytes == nullptr || length < 3)
        return message;
    message.id = GetLe16(bytes);
    message.kind = bytes[2];
    message.body.assign(bytes + 3, bytes + length);
    return message;
}

// Moves the counter shared by the whole process, so it also changes the ids of requests that other
// threads build from then on.
void sCameraMessage::SetNextId(uint16_t id)
{
    gNextMessageId.store(id);
}

// Reads without reserving: another thread may take this id before the caller builds its own
// message.
uint16_t sCameraMessage::PeekNextId()
{
    return gNextMessageId.load();
}

// --- parameter numbers -------------------------------------------------------------------

std::span<const sUsbParameterNumber> UsbParameterNumbers()
{
    return kUsbParameterNumbers;
}

// Reduces a qualified name to the plain one of the table before the search: "Device1:X,2" is
// looked up as "X". The result 0 means the name has no number.
uint16_t UsbParameterNumber(std::string_view name)
{
    if (name.starts_with("Device")) {
        const size_t colon = name.rfind(':');
        // The last colon counts, so several prefixes are dropped at once. A name that begins with
        // "Device" but has no colon stays whole.
        if (colon != std::string_view::npos)
            name.remove_prefix(colon + 1);
    }
    if (const size_t comma = name.find(','); comma != std::string_view::npos)
        name = name.substr(0, comma);
    for (const sUsbParameterNumber& row : kUsbParameterNumbers)
        if (row.name == name)
            return row.number;
    return 0;
}

// Leaves `name` untouched when the number is unknown, so the return value has to be tested first.
bool UsbParameterName(uint16_t number, std::string_view& name)
{
    for (const sUsbParameterNumber& row : kUsbParameterNumbers) {
        if (row.number == number) {
            name = row.name;
            return true;
        }
    }
    return false;
}

// --- value text --------------------------------------------------------------------------

std::string FormatValueText(const sCameraParameter& value, size_t maxLength)
{
    char letter = 0;
    switch (value.type) {
    case kParameterRational: letter = 'r'; break;
    case kParameterInt: letter = 'i'; break;
    case kParameterDouble: letter = 'f'; break;
    case kParameterString: letter = 's'; break;
    case kParameterBytes: letter = 'b'; break;
    default: return {};
    }
    if (value.values.empty())
        return {};
    std::string text;
    char piece[32];
    if (value.values.size() == 1) {
        text += letter;
    } else {
        // Upper case tells the parser that a count follows; subtracting 0x20 is the ASCII step
        // from lower to upper case.
        text += char(letter - 0x20);
        std::snprintf(piece, sizeof piece, "%d,", static_cast<int>(value.values.size()));
        text += piece;
    }
    for (size_t i = 0; i < value.values.size(); ++i) {
        const uint64_t element = value.values[i];
        // Separators go to the numeric types only, which relies on their type codes not being
        // above kParameterDouble. In a string the parser would read a ',' as a character of the
        // value.
        if (i > 0 && value.type <= kParameterDouble)
            text += ',';
        switch (value.type) {
        case kParameterRational: std::snprintf(piece, sizeof piece, "%x", static_cast<uint32_t>(element)); break;
        case kParameterInt:
            std::snprintf(piece, sizeof piece, "%d", static_cast<int32_t>(static_cast<uint32_t>(element)));
            break;
        case kParameterDouble:
            // Writes the slot's bit pattern, so the double comes back exactly: 1.0 is written as
            // 3ff0000000000000. This is the 'f' form; the decimal 'g' form is read but not
            // written.
            std::snprintf(piece, sizeof piece, "%llx", static_cast<unsigned long long>(element));
            break;
        case kParameterString:
            // The parser takes a 0 byte as the end of the text, so a string holding one could not
            // be read back and is refused as a whole.
            if (static_cast<char>(element) == 0)
                return {};
            piece[0] = static_cast<char>(element);
            piece[1] = 0;
            break;
        default: std::snprintf(piece, sizeof piece, "%02x", static_cast<unsigned>(element & 0xFF)); break;
        }
        text += piece;
        // Tested after each element, so a huge value is abandoned early instead of being formatted
        // in full. The letter and the count are part of the length.
        if (text.size() > maxLength)
            return {};
    }
    return text;
}

// The text "I2,10,-1" gives type int and the slots 10 and 0xFFFFFFFF. Text after the last counted
// element is ignored. A failure after the type letter leaves the new type and the elements read so
// far in `value`, so callers must not use it when this returns false.
bool ParseValueText(const uint8_t* text, size_t length, sCameraParameter& value)
{
    sTextCursor cursor{text, text ? length : 0};
    // Skips leading spaces and control characters. The AtEnd test is needed for the loop to
    // finish, since Peek gives 0 at the end and 0 is also below '!'.
    while (!cursor.AtEnd() && cursor.Peek() < '!')
        ++cursor.position;
    if (cursor.AtEnd())
        return false;
    uint32_t type = 0;
    eElementCoding coding{};
    bool several = false;
    if (!LetterCoding(cursor.Peek(), type, coding, several))
        return false;
    ++cursor.position;
    value.type = type;
    value.values.clear();
    int64_t count = 1;
    if (several) {
        if (!ReadCount(cursor, count))
            return false;
        // An explicit count of zero or less is a valid empty value, not an error.
        if (count <= 0)
            return true;
    }
    // The count comes from the text and may be far too large; the loop then ends at the first
    // element that is missing, because ReadElement fails at the end of the text.
    for (int64_t i = 0; i < count; ++i) {
        uint64_t slot = 0;
        if (!ReadElement(cursor, coding, slot))
            return false;
        value.values.push_back(slot);
    }
    return true;
}

// --- range text --------------------------------------------------------------------------

bool ParseRangeText(const uint8_t* text, size_t length, sCameraParameterRange& range)
{
    // Cleared first, and filled only from the finished local copy, so a failure leaves an empty
    // default range instead of a half-read one.
    range = sCameraParameterRange{};
    sTextCursor cursor{text, text ? length : 0};
    sCameraParameterRange parsed;
    uint32_t type = 0;
    eElementCoding coding{};
    bool several = false;
    const uint8_t first = cursor.Peek();
    if (first == 'M') {
        ++cursor.position;
        const uint8_t second = cursor.Peek();
        if (second != 'N' && second != 'L')
            return false;
        ++cursor.position;
        // The case of the letter makes no difference in this form: exactly three elements follow
        // and no count is read.
        if (!LetterCoding(cursor.Peek(), type, coding, several))
            return false;
        ++cursor.position;
        parsed.type = type;
        parsed.isList = 0;
        parsed.secondFlag = second == 'N' ? 1 : 0;
        uint64_t* targets[] = {&parsed.first, &parsed.second, &parsed.third};
        for (uint64_t* target : targets)
            if (!ReadElement(cursor, coding, *target))
                return false;
    } else if (first == 'L') {
        ++cursor.position;
        if (!LetterCoding(cursor.Peek(), type, coding, several))
            return false;
        ++cursor.position;
        parsed.type = type;
        parsed.isList = 1;
        int64_t count = 1;
        // A lower-case letter means one element without a count. A count of zero or less gives an
        // empty list and still succeeds; RangeMinimum and RangeMaximum then return false for it.
        if (several && !ReadCount(cursor, count))
            return false;
        for (int64_t i = 0; i < count; ++i) {
            uint64_t slot = 0;
            if (!ReadElement(cursor, coding, slot))
                return false;
            parsed.values.push_back(slot);
        }
    } else {
        return false;
    }
    range = std::move(parsed);
    return true;
}

// For a range with bounds this is the first element as sent. For a list every value is compared,
// since the parser keeps the camera's order and does not sort. `value` is untouched when the list
// is empty.
bool RangeMinimum(const sCameraParameterRange& range, uint64_t& value)
{
    if (!range.isList) {
        value = range.first;
        return true;
    }
    if (range.values.empty())
        return false;
    value = range.values.front();
    for (uint64_t element : range.values)
        if (LessInType(element, value, range.type))
            value = element;
    return true;
}

bool RangeMaximum(const sCameraParameterRange& range, uint64_t& value)
{
    if (!range.isList) {
        value = range.second;
        return true;
    }
    if (range.values.empty())
        return false;
    value = range.values.front();
    for (uint64_t element : range.values)
        if (LessInType(value, element, range.type))
            value = element;
    return true;
}

// --- camera results ----------------------------------------------------------------------

std::span<const std::string_view> CameraResultTexts()
{
    return kCameraResultTexts;
}

void PrintCamResult(uint32_t code, const char* context)
{
    const char* where = context ? context : "";
    // The code comes from the camera and indexes the table, so it is checked first. Passing data()
    // to %s works because the entries are string literals and end in a 0 byte; an entry cut from a
    // longer string would print too much.
    if (code < std::size(kCameraResultTexts))
        Core::debug_print_func(1, "PrintCamResult", "camera result: %s %s", kCameraResultTexts[code].data(), where);
    else
        Core::debug_print_func(1, "PrintCamResult", "camera result: %d (no translation available) %s",
                               static_cast<int>(code), where);
}

// --- bodies ------------------------------------------------------------------------------

void PutLe16(std::vector<uint8_t>& bytes, uint16_t value)
{
    bytes.push_back(static_cast<uint8_t>(value));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
}

void PutLe32(std::vector<uint8_t>& bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void PutLe64(std::vector<uint8_t>& bytes, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The three readers check no length; the caller must have made sure that 2, 4 or 8 bytes are
// there. They read byte by byte, so the address needs no alignment.
uint16_t GetLe16(const uint8_t* bytes)
{
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

uint32_t GetLe32(const uint8_t* bytes)
{
    // Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    return uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8) | (uint32_t(bytes[2]) << 16) | (uint32_t(bytes[3]) << 24);
}

uint64_t GetLe64(const uint8_t* bytes)
{
    return uint64_t(GetLe32(bytes)) | (uint64_t(GetLe32(bytes + 4)) << 32);
}

// The result is the first four bytes of the body and anything after it is left to the caller. When
// the body is too short, `result` keeps its old value.
bool ReadCameraResult(const std::vector<uint8_t>& body, uint32_t& result)
{
    if (body.size() < 4)
        return false;
    result = GetLe32(body.data());
    return true;
}

// Four 32-bit fields, 16 bytes in all; their order is part of the protocol.
std::vector<uint8_t> LocationDataRequest(uint32_t kind, uint32_t index, uint32_t offset, uint32_t length)
{
    std::vector<uint8_t> body;
    PutLe32(body, kind);
    PutLe32(body, index);
    PutLe32(body, offset);
    PutLe32(body, length);
    return body;
}

// The body takes 17 bytes plus the name: the kind, a length byte, the name without a terminator, a
// 64-bit offset and a 32-bit length. The offset is wider than in LocationDataRequest, so positions
// past 4 GB can be asked for.
std::vector<uint8_t> FileDataRequest(std::string_view name, uint64_t offset, uint32_t length)
{
    std::vector<uint8_t> body;
    PutLe32(body, kFileCameraDeviceData);
    // The length travels in one byte. Capping the count at 255 keeps that byte equal to the number
    // of characters that follow, so the offset behind the name is found where it is expected.
    const size_t n = std::min<size_t>(name.size(), 255);
    body.push_back(static_cast<uint8_t>(n));
    body.insert(body.end(), name.begin(), name.begin() + static_cast<long>(n));
    PutLe64(body, offset);
    PutLe32(body, length);
    return body;
}

// Reads fixed positions: kind at 0, index at 1, size at 5, state at 9 and the tag at 10 to 13. The
// size test must therefore cover at least 14 bytes. Kind and state are signed, so a byte of 0xFF
// becomes -1.
bool ParseImageRecord(const std::vector<uint8_t>& body, sCameraDeviceImage& image)
{
    if (body.size() < kImageRecordSize)
        return false;
    image.kind = static_cast<int8_t>(body[0]);
    image.index = GetLe32(body.data() + 1);
    image.size = GetLe32(body.data() + 5);
    image.state = static_cast<int8_t>(body[9]);
    std::memcpy(image.tag.data(), body.data() + 10, 4);
    return true;
}

// Must write the fields in the same order and widths as ParseImageRecord reads them.
std::vector<uint8_t> ImageRecordBody(const sCameraDeviceImage& image)
{
    std::vector<uint8_t> body;
    body.push_back(static_cast<uint8_t>(image.kind));
    PutLe32(body, image.index);
    PutLe32(body, image.size);
    body.push_back(static_cast<uint8_t>(image.state));
    body.insert(body.end(), image.tag.begin(), image.tag.end());
    return body;
}

uint8_t TakePictureOptionCode(std::string_view option)
{
    // The code is the position plus one, "Auto4" being 1 and "Auto16B" 6, so the order is part of
    // the protocol. A seventh entry would collide with the codes from 7 on that CanDoActionBody
    // uses.
    constexpr std::string_view kOptions[] = {"Auto4", "Auto6", "Auto16", "Auto4B", "Auto6B", "Auto16B"};
    for (size_t i = 0; i < std::size(kOptions); ++i)
        if (option == kOptions[i])
            return static_cast<uint8_t>(i + 1);
    return 0;
}

// Starts with the action number in 16 bits and appends the argument in a layout of its own for
// each action. The untyped pointer must refer to what the action expects: sTakePictureArgument for
// 1, sDeleteArgument for 10, and for the others a block covering the offsets read below.
std::vector<uint8_t> ActionBody(uint32_t action, const void* argument, bool deleteAllowed)
{
    std::vector<uint8_t> body;
    PutLe16(body, static_cast<uint16_t>(action));
    if (argument == nullptr)
        return body;
    const auto* bytes = static_cast<const uint8_t*>(argument);
    // Copies the word out instead of casting the pointer, so the argument block needs no
    // particular alignment.
    auto word = [bytes](size_t offset) {
        uint32_t w;
        std::memcpy(&w, bytes + offset, sizeof w);
        return w;
    };
    switch (action) {
    case 1: {
        const auto& take = *static_cast<const sTakePictureArgument*>(argument);
        // An option without a code adds nothing, so the body is then the bare action number.
        if (const uint8_t code = TakePictureOptionCode(take.option); code != 0)
            PutLe32(body, code);
        break;
    }
    case 3: PutLe32(body, word(0)); break;
    case 4: {
        uint16_t mode;
        std::memcpy(&mode, bytes, sizeof mode);
        PutLe16(body, mode);
        body.push_back(bytes[2]);
        break;
    }
    case 5:
        body.push_back(bytes[0]);
        body.push_back(bytes[1]);
        break;
    case 7:
        body.push_back(bytes[0]);
        body.push_back(bytes[1]);
        // The words are at offsets 4 and 8 of the argument, but the body is packed: bytes 2 and 3
        // are left out and 10 bytes follow the action number.
        PutLe32(body, word(4));
        PutLe32(body, word(8));
        break;
    case 8: body.push_back(bytes[0]); break;
    // Sends only the second word; the first four bytes of the argument stay on the host.
    case 9: PutLe32(body, word(4)); break;
    case 10:
        // Without permission the text is dropped and the body looks the same as for a null
        // argument.
        if (deleteAllowed) {
            const std::string& text = static_cast<const sDeleteArgument*>(argument)->text;
            const size_t n = std::min<size_t>(text.size(), 255);
            body.push_back(static_cast<uint8_t>(n));
            body.insert(body.end(), text.begin(), text.begin() + static_cast<long>(n));
        }
        break;
    default: break;
    }
    return body;
}

// Only action 1 can add a code. "Count6" gives 01 00 08 00 00 00. With no such option but a
// remoteTriggerCount above 1, code 0 is still appended, so `countCode`, not the code's value,
// tells whether one is present.
std::vector<uint8_t> CanDoActionBody(uint32_t action, const void* argument, bool& countCode)
{
    std::vector<uint8_t> body;
    countCode = false;
    PutLe16(body, static_cast<uint16_t>(action));
    if (action != 1 || argument == nullptr)
        return body;
    const auto& take = *static_cast<const sTakePictureArgument*>(argument);
    uint32_t code = 0;
    if (take.option == "Count4")
        code = 7;
    else if (take.option == "Count6")
        code = 8;
    else if (take.option == "Count16")
        code = 9;
    else if (take.remoteTriggerCount <= 1)
        return body;
    PutLe32(body, code);
    countCode = true;
    return body;
}

}  // namespace CameraDevice
