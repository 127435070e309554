#pragma once
// The messages of the USB cameras: the camera message (id, kind, body) that the messaging
// tunnel carries whole, the bodies of every request, response and event, the table of the
// protocol's parameter numbers, the value and range texts carried in bodies, and the camera
// result codes with their texts.
//
// Everything here works on bytes that came from a camera: parsers check every length and
// bound every number, and never allocate by a count they read.

#include "camera/device/CameraDevice.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace CameraDevice {

enum eCameraMessageKind : uint8_t {
    kMessageAction = 1,
    kMessageReadParameter = 2,
    kMessageWriteParameter = 3,
    kMessageCanDoAction = 4,
    kMessageListParameters = 5,
    kMessageControlParameter = 6,
    kMessageDataSendRequest = 7,
    kMessageImageAppeared = 0x40,
    kMessageImageDisappeared = 0x41,
    kMessageParameterChanged = 0x42,
    kMessageErrorMessage = 0x43,
    kMessageParameterRangeChanged = 0x44,
    /// A response carries its request's kind with this bit set.
    kMessageResponseBit = 0x80,
};

/// The device code of a camera that refused an action or a parameter write.
inline constexpr ResultCode kCameraRefused = 0x80C80001;
/// The device code of a data request the camera answered with `result`.
constexpr ResultCode DataRequestRefused(uint32_t result)
{
    return ((result << 8) | 0x80D6000Du) & 0x80D6FF0Du;
}

/// Longest value text a WRITE_PARAMETER request carries.
inline constexpr size_t kMaxWriteValueText = 250;
/// Bytes of an image record in an IMAGE_APPEARED or IMAGE_DISAPPEARED body.
inline constexpr size_t kImageRecordSize = 14;

/// One camera message. On the wire: u16 id little-endian, u8 kind, the body.
struct sCameraMessage {
    uint16_t id = 0;
    uint8_t kind = 0;
    std::vector<uint8_t> body;

    sCameraMessage() = default;
    /// A message to send. A kind below 0x80 takes its id from the process-wide counter.
    sCameraMessage(uint8_t kind, std::vector<uint8_t> body);

    std::vector<uint8_t> Serialize() const;
    /// Fewer than 3 bytes give id 0, kind 0 and an empty body.
    static sCameraMessage Parse(const uint8_t* bytes, size_t length);
    static sCameraMessage Parse(const std::vector<uint8_t>& bytes) { return Parse(bytes.data(), bytes.size()); }

    uint16_t GetId() const { return id; }
    const std::vector<uint8_t>& GetBody() const { return body; }

    /// Sets the id the next request takes (tests start the counter where they need it).
    static void SetNextId(uint16_t id);
    static uint16_t PeekNextId();
};

// --- the parameter numbers -------------------------------------------------------------

struct sUsbParameterNumber {
    uint16_t number;
    std::string_view name;
};

/// The 80 rows of the protocol, searched in order.
std::span<const sUsbParameterNumber> UsbParameterNumbers();
/// The number of a full name ("Device:Iso" → 10, arguments after ',' ignored); 0 for none.
uint16_t UsbParameterNumber(std::string_view name);
/// The name proper of the first row with the number; false when no row has it.
bool UsbParameterName(uint16_t number, std::string_view& name);

// --- value and range texts -------------------------------------------------------------

/// The value as its text; empty for a value without type or elements, a 0 character, or a
/// text that would grow beyond `maxLength`.
std::string FormatValueText(const sCameraParameter& value, size_t maxLength);
/// Parses a value text into `value` (type set, elements replaced). False on any fault; the
/// value then holds what was read before it.
bool ParseValueText(const uint8_t* text, size_t length, sCameraParameter& value);
inline bool ParseValueText(std::string_view text, sCameraParameter& value)
{
    return ParseValueText(reinterpret_cast<const uint8_t*>(text.data()), text.size(), value);
}
/// Parses a range text (up to its first 0 byte) into a reset `range`. False on any fault;
/// the range is then reset.
bool ParseRangeText(const uint8_t* text, size_t length, sCameraParameterRange& range);
inline bool ParseRangeText(std::string_view text, sCameraParameterRange& range)
{
    return ParseRangeText(reinterpret_cast<const uint8_t*>(text.data()), text.size(), range);
}
/// The smallest and the largest value of a range: its bounds, or for a list its elements
/// compared as values of the range's type. False for a list without elements.
bool RangeMinimum(const sCameraParameterRange& range, uint64_t& value);
bool RangeMaximum(const sCameraParameterRange& range, uint64_t& value);

// --- camera results --------------------------------------------------------------------

/// The texts of camera results 0 to 22.
std::span<const std::string_view> CameraResultTexts();
/// Logs "camera result: ..." with the result's text and the context.
void PrintCamResult(uint32_t code, const char* context);

// --- bodies ----------------------------------------------------------------------------

void PutLe16(std::vector<uint8_t>& bytes, uint16_t value);
void PutLe32(std::vector<uint8_t>& bytes, uint32_t value);
void PutLe64(std::vector<uint8_t>& bytes, uint64_t value);
uint16_t GetLe16(const uint8_t* bytes);
uint32_t GetLe32(const uint8_t* bytes);
uint64_t GetLe64(const uint8_t* bytes);

/// The u32 camera result that begins a response body; false when the body is shorter.
bool ReadCameraResult(const std::vector<uint8_t>& body, uint32_t& result);

/// A location read: kind, index, offset, length (16 bytes).
std::vector<uint8_t> LocationDataRequest(uint32_t kind, uint32_t index, uint32_t offset, uint32_t length);
/// A named file read; the name must be at most 255 characters.
std::vector<uint8_t> FileDataRequest(std::string_view name, uint64_t offset, uint32_t length);

/// An image record into `image`; false when the body is shorter than the record.
bool ParseImageRecord(const std::vector<uint8_t>& body, sCameraDeviceImage& image);
std::vector<uint8_t> ImageRecordBody(const sCameraDeviceImage& image);

/// The option byte "Auto4" ... "Auto16B" give an action-1 request (1 to 6), 0 for others.
uint8_t TakePictureOptionCode(std::string_view option);
/// The body of an ACTION request: the action number and the bytes its argument gives.
/// `deleteAllowed` says whether action 10 may carry its text.
std::vector<uint8_t> ActionBody(uint32_t action, const void* argument, bool deleteAllowed);
/// The body of a CAN_DO_ACTION request; `countCode` tells whether a count code was added.
std::vector<uint8_t> CanDoActionBody(uint32_t action, const void* argument, bool& countCode);

}  // namespace CameraDevice
