// The loop channel of the newest generation and the operations that live on it.
//
// A loop command is the 10-byte block E8 (read) or E9 (write), 00, address (big-endian), node,
// sub-node, 00, data length + 2 (big-endian), 00. The data phase starts with a 2-byte head:
// 00 00 on a write; on a read the camera's error code and the value's status (0xFF complete).
// The head of a read is pre-filled with 05 01 so that an answer the camera never wrote is told
// from a real one.
#include "camera/catalogues/BodyCatalogue.h"
#include "camera/catalogues/SensorCatalogue.h"
#include "camera/link/HWInterface.h"
#include "camera/link/ProtocolGenerations.h"
#include "core/foundation/DebugManager.h"
#include "core/rawfile/X12Date.h"

#include <algorithm>
#include <cstring>

// Reads and writes the camera's values over the loop, each reached by node, sub-node and address.
// ReadVarnelholmLoop and WriteVarnelholmLoop make one exchange under the hardware lock, and
// ReadLoopValue repeats a read until the camera marks the value complete. Clock, temperatures,
// versions, serial numbers, status values and the ISO list are decoded from such answers, while
// several switches are writes without data whose node byte carries the setting. This error flag is
// shared by all instances; reads set and clear it, writes leave it alone.
std::atomic<bool> ProtocolX1006HW::loopError_{false};

namespace {

constexpr uint32_t kLoopAlignment = 2048;

/// The loop's data buffer: 2048-aligned, head and payload.
struct sLoopBuffer {
    // The storage is zeroed on allocation, which already gives a write its 00 00 head.
    explicit sLoopBuffer(uint32_t bytes)
        : storage(new(std::align_val_t{kLoopAlignment}) uint8_t[bytes]()), size(bytes)
    {
    }
    // Memory from the aligned new has to go back through the delete with the same alignment; a
    // plain delete[] would be undefined.
    ~sLoopBuffer() { ::operator delete[](storage, std::align_val_t{kLoopAlignment}); }
    // The storage has one owner: a copy would free it a second time.
    sLoopBuffer(const sLoopBuffer&) = delete;
    sLoopBuffer& operator=(const sLoopBuffer&) = delete;
    uint8_t* storage;
    uint32_t size;
};

void FillLoopCommand(uint8_t cdb[10], uint8_t opcode, uint8_t node, uint8_t subNode, uint16_t address,
                     uint16_t length)
{
    // The length sent includes the 2-byte head, so 7 bytes of data are announced as 00 09. A
    // length above the payload limit may not fit the two bytes, but both callers return before
    // sending such a block.
    uint32_t transfer = uint32_t{length} + 2;
    cdb[0] = opcode;
    cdb[1] = 0;
    cdb[2] = static_cast<uint8_t>(address >> 8);
    cdb[3] = static_cast<uint8_t>(address);
    cdb[4] = node;
    cdb[5] = subNode;
    cdb[6] = 0;
    cdb[7] = static_cast<uint8_t>(transfer >> 8);
    cdb[8] = static_cast<uint8_t>(transfer);
    cdb[9] = 0;
}

int32_t Le32(const uint8_t* p)
{
    // The top byte is made unsigned before the shift so that it may reach the sign bit: FE FF FF
    // FF gives -2.
    return static_cast<int32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

ProtocolX1006HW::ProtocolX1006HW(CCameraHW& generic) : CProtocolR47HW(generic, sGeneration4{})
{
    systemStatusMode_ = 0;
}

ProtocolX1006HW::~ProtocolX1006HW() = default;

bool ProtocolX1006HW::IsReadyForExposure(bool checkDelay)
{
    // The delay is tested first, so the camera is not polled while the delay is still running.
    if (checkDelay && !IsShotDelayElapsed())
        return false;
    return PollStatus(1, 500) == 0;
}

int ProtocolX1006HW::ReadDisplaySetup()
{
    // The result is ignored on purpose of the flow: a camera without the ISO list gives -8 here,
    // and the display setup is read all the same.
    ReadIsoList();
    return CVarnelholmHW::ReadDisplaySetup();
}

// The transfer.

int ProtocolX1006HW::ReadVarnelholmLoop(uint8_t node, uint8_t subNode, uint16_t address, uint16_t length,
                                        uint8_t* buffer, uint8_t* status)
{
    // The command block cdb_ is a member, so the lock has to be held before it is filled;
    // otherwise two threads could mix their commands.
    CHWLock lock(*this);
    // A refused read has no data: it is not a success.
    if (lock.IsContended())
        return -1;
    FillLoopCommand(cdb_, 0xE8, node, subNode, address, length);
    DebugTrace("ReadVarnelholmLoop %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x", cdb_[0], cdb_[1], cdb_[2],
               cdb_[3], cdb_[4], cdb_[5], cdb_[6], cdb_[7], cdb_[8], cdb_[9]);
    if (length > kLoopPayloadLimit)
        return -4;
    sLoopBuffer data(uint32_t{length} + 2);
    data.storage[0] = 0x05;
    data.storage[1] = 0x01;
    int16_t sent = transport_->SendCommand(cdb_, data.size, data.storage, false);
    if (sent != 0 || transport_->GetTaskStatus() != 0) {
        loopError_ = true;
        // When the transfer fails, status becomes 1 only if the pre-filled head is untouched; in
        // other cases the caller's value stays as it was.
        if (data.storage[0] == 0x05 && data.storage[1] == 0x01 && status != nullptr)
            *status = 1;
        // Nothing of the unfilled buffer reaches the caller.
        return -2;
    }
    if (status != nullptr)
        *status = data.storage[1];
    // The payload is copied before the error code is looked at, so the buffer can change even when
    // the result is not 0. Callers have to go by the result.
    if (buffer != nullptr && length > 0)
        std::memcpy(buffer, data.storage + 2, length);
    uint8_t error = data.storage[0];
    if (error == 0) {
        loopError_ = false;
        return 0;
    }
    loopError_ = true;
    WaitWithProgress(25, nullptr);
    // Code 1 becomes the positive result 2, which ReadLoopValue handles apart from the negative
    // errors. A code above 4 returns 0 but leaves loopError_ set.
    switch (error) {
    case 1: return 2;
    case 2: return -5;
    case 3: return -3;
    case 4: return -2;
    default: return 0;
    }
}

int ProtocolX1006HW::WriteVarnelholmLoop(uint8_t node, uint8_t subNode, uint16_t address, uint16_t length,
                                         const uint8_t* data)
{
    CHWLock lock(*this);
    // A refused write sent nothing: it is not a success.
    if (lock.IsContended())
        return -1;
    FillLoopCommand(cdb_, 0xE9, node, subNode, address, length);
    if (length > kLoopPayloadLimit)
        return -4;
    // With length 0 only the two head bytes go out. The output switches and the power mode use
    // this form and put their setting in the node byte.
    sLoopBuffer buffer(uint32_t{length} + 2);
    if (data != nullptr && length > 0)
        std::memcpy(buffer.storage + 2, data, length);
    int16_t sent = transport_->SendCommand(cdb_, buffer.size, buffer.storage, false);
    return sent == 0 && transport_->GetTaskStatus() == 0 ? 0 : -2;
}

int ProtocolX1006HW::ReadLoopValue(uint8_t node, uint8_t subNode, uint16_t address, uint16_t length,
                                   uint8_t* buffer, uint32_t limitMs)
{
    // A limit of 0 means no time limit, and then result 2 is returned without the wait. The time
    // is tested after a read, so even a short limit gets one answer. The unsigned difference stays
    // right when the tick count wraps.
    uint32_t start = Now();
    for (;;) {
        uint8_t status = 0;
        int result = ReadVarnelholmLoop(node, subNode, address, length, buffer, &status);
        if (result == 2 && limitMs != 0) {
            WaitWithProgress(limitMs / 2, nullptr);
            return 2;
        }
        if (result != 0)
            return result;
        if (status == 0xFF)
            return 0;
        if (limitMs != 0 && Now() - start > limitMs)
            return -5;
        // The value is still being made: ask again a moment later rather than at once.
        Pause(1);
    }
}

// Service bytes, accelerometer, temperatures and output switches.

bool ProtocolX1006HW::ReadLoopByte(int index, int& value)
{
    if (index < 1 || index > 3 || !SupportsFeature(0x2000000))
        return false;
    uint8_t byte = 0;
    // Read and write addresses alternate: index 1, 2, 3 is read at 100, 102, 104 and written by
    // WriteLoopByte at 99, 101, 103.
    if (ReadValue(static_cast<uint16_t>(98 + 2 * index), 1, &byte) != 0)
        return false;
    value = byte;
    return true;
}

bool ProtocolX1006HW::WriteLoopByte(int index, int value)
{
    if (index < 1 || index > 3 || !SupportsFeature(0x4000000))
        return false;
    uint8_t byte = static_cast<uint8_t>(value);
    return WriteVarnelholmLoop(0, 0, static_cast<uint16_t>(97 + 2 * index), 1, &byte) == 0;
}

int ProtocolX1006HW::ReadAccelerometer(double* values)
{
    uint8_t bytes[6] = {};
    int result = ReadValue(24, 6, bytes);
    if (result == 0 && values != nullptr)
        for (int i = 0; i < 3; ++i)
            values[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8) * 0.001;
    return result;
}

int ProtocolX1006HW::ReadTemperatures(double* values, int* count)
{
    // The count is the capacity on entry and the number of values delivered on return. Without a
    // count, or with a capacity of 0, nothing is read from the camera.
    int capacity = count != nullptr ? *count : 0;
    if (count != nullptr)
        *count = 0;
    if (values != nullptr && capacity > 0)
        values[0] = 0;
    if (capacity <= 0 || count == nullptr)
        return 0;
    static const uint16_t kAddresses[4] = {29, 26, 28, 27};
    for (int channel = 0; channel < 4 && *count < capacity; ++channel) {
        uint8_t bytes[4] = {};
        int result = ReadValue(kAddresses[channel], 4, bytes);
        if (result != 0) {
            // If a later channel fails, the earlier ones have already stored a sample in this
            // slot, so the count moves on; a failure at the first channel stored nothing.
            if (channel > 0)
                ++temperatureCount_;
            return result;
        }
        uint32_t raw = static_cast<uint32_t>(Le32(bytes));
        // The answer comes in one of two scales. 35 is taken as whole degrees and becomes 8960,
        // which gives 35.0; 8992 is already in 1/256 degree and gives 35.125.
        if (raw <= 255)
            raw <<= 8;  // whole degrees
        if (values != nullptr)
            values[*count] = raw / 256.0;
        ++*count;
        uint16_t sample = static_cast<uint16_t>(raw);
        // The first round fills all three slots, so the history has no empty entries. Later rounds
        // overwrite one slot in turn; the count advances after the loop, so all channels of a
        // round share the same slot.
        if (temperatureCount_ == 0)
            std::fill_n(temperatures_[channel], 3, sample);
        else
            temperatures_[channel][temperatureCount_ % 3] = sample;
    }
    ++temperatureCount_;
    return 0;
}

int ProtocolX1006HW::GetOutputMask(uint32_t& mask)
{
    mask = 0;
    // The mask is the one remembered from SetOutputMask; the camera is not asked.
    if (identity_.firmwareVersion <= 204799)
        return -3;
    mask = outputMask_;
    return 0;
}

int ProtocolX1006HW::SetOutputMask(uint32_t mask)
{
    if (!SupportsFeature(0x8000000))
        return -3;
    static const struct {
        uint32_t bit;
        uint16_t address;
    } kSwitches[3] = {{1, 111}, {2, 112}, {4, 113}};
    for (const auto& s : kSwitches) {
        // Only switches that differ from the remembered mask are sent. Going from 1 to 6 turns
        // address 111 off and 112 and 113 on.
        if (((mask ^ outputMask_) & s.bit) == 0)
            continue;
        bool on = (mask & s.bit) != 0;
        int result = WriteVarnelholmLoop(on ? 1 : 0, 0, s.address, 0, nullptr);
        if (result != 0)
            return result;
        // Updated after each successful write, so a failure halfway leaves the mask in step with
        // the switches already changed.
        outputMask_ = on ? outputMask_ | s.bit : outputMask_ & ~s.bit;
    }
    return 0;
}

// Clock and power mode.

int ProtocolX1006HW::GetDateTime(CX12_Date& date)
{
    uint8_t bytes[7] = {};
    int result = ReadValue(2, 7, bytes);
    if (result != 0)
        return result;
    // The year is one byte counted from 2000, so 24 means 2024. Byte 3 is not used here, and
    // SetDateTime sends it as 0. On a failed read the date is left unchanged.
    date.year = static_cast<uint16_t>(bytes[0] + 2000);
    date.month = bytes[1];
    date.day = bytes[2];
    date.hour = bytes[4];
    date.minute = bytes[5];
    date.second = bytes[6];
    return 0;
}

int ProtocolX1006HW::SetDateTime(const CX12_Date& date)
{
    // Has to keep the byte order GetDateTime reads, although the write goes to another address.
    uint8_t bytes[7] = {static_cast<uint8_t>(date.year - 2000), date.month, date.day, 0, date.hour, date.minute,
                        date.second};
    return WriteVarnelholmLoop(0, 0, 19, 7, bytes);
}

int ProtocolX1006HW::SetRoduduedPowerMode(int mode)
{
    return WriteVarnelholmLoop(static_cast<uint8_t>(mode), 0, 219, 0, nullptr);
}

int ProtocolX1006HW::GetRoduduedPowerMode(int* mode)
{
    uint8_t byte = 0;
    int result = ReadValue(218, 1, &byte);
    if (result == 0 && mode != nullptr)
        *mode = byte;
    return result;
}

// Identity.

int ProtocolX1006HW::ReadDeviceVersions()
{
    int first = 0;
    // Remembers the first error but lets the reading go on: one value that cannot be read does not
    // cost the others, and its field keeps the old content.
    auto note = [&](int result) {
        if (first == 0)
            first = result;
        return result == 0;
    };
    uint8_t bytes[4] = {};
    if (note(ReadValue(60, 4, bytes)))
        identity_.firmwareVersion = static_cast<uint32_t>(Le32(bytes));
    const struct {
        uint16_t address;
        uint32_t sDeviceIdentity::*word;
    } kWords[6] = {{36, &sDeviceIdentity::version20}, {37, &sDeviceIdentity::version21},
                   {38, &sDeviceIdentity::version22}, {40, &sDeviceIdentity::version24},
                   {41, &sDeviceIdentity::version26}, {49, &sDeviceIdentity::version34}};
    for (const auto& w : kWords)
        if (note(ReadValue(w.address, 4, bytes)))
            identity_.*w.word = static_cast<uint32_t>(Le32(bytes));
    for (int i = 0; i < 5; ++i) {
        uint8_t byte = 0;
        if (note(ReadValue(static_cast<uint16_t>(44 + i), 1, &byte)))
            identity_.version35to39[i] = byte;
    }
    return first;
}

int ProtocolX1006HW::ReadSerialNumbers(uint32_t* serial, char* identityText)
{
    char text[10] = {};
    int result = ReadValue(0, 10, text);
    uint32_t value = serial != nullptr ? *serial : 0;
    // An empty product text counts as no number: value stays what the caller passed in, and the
    // raw 8 bytes go to identityText.
    if (result != 0 || text[0] == 0) {
        DebugTrace("ProtocolX1006HW::ReadSerialNumbers() ReadVarnelholmLoop(product) returned %d", result);
        if (result == 0 && identityText != nullptr)
            std::memcpy(identityText, text, 8);
    } else {
        // Digits, possibly after a prefix of letters.
        value = 0;
        auto digit = [](char c) { return c >= '0' && c <= '9'; };
        int at = 0;
        if (!digit(text[0])) {
            // Position 10 is past the text, so a text without digits skips the loop below and
            // gives 0. "AB1234" starts at 2 and gives 1234; reading stops at the first character
            // that is not a digit.
            at = 10;
            for (int i = 1; i < 10 && text[i] != 0; ++i)
                if (digit(text[i])) {
                    at = i;
                    break;
                }
        }
        for (; at < 10 && digit(text[at]); ++at)
            value = value * 10 + static_cast<uint32_t>(text[at] - '0');
        if (identityText != nullptr) {
            // Eight bytes are written with no terminator added, so the caller's buffer needs at
            // least that much room. An error here also skips the EEPROM page below.
            int read = ReadValue(11, 8, identityText);
            if (read != 0) {
                DebugTrace("ProtocolX1006HW::ReadSerialNumbers(%p) ReadVarnelholmLoop(controller) returned %d",
                           static_cast<void*>(identityText), read);
                result = read;
            }
        }
    }
    if (value <= 30000000) {
        DebugTrace("ProtocolX1006HW::ReadSerialNumbers() serialNumber=%d", value);
        if (result == 0) {
            CModePageEEPROM page(!SupportsFeature(512));
            result = ReadModePage(page, 0x24);
            if (result == 0) {
                // Sensor units made before the controller serial was written carry their own.
                static const uint32_t kUnits[8][2] = {{1474, 32007004}, {1476, 32007005}, {2482, 32008005},
                                                      {2484, 32008004}, {2511, 32008003}, {3633, 32006003},
                                                      {3663, 32006002}, {3665, 32006001}};
                for (const auto& unit : kUnits)
                    if (page.GetUnitSerial() == unit[0])
                        value = unit[1];
            }
        }
    }
    // The number is handed back even when the result is an error, so the caller has to check the
    // result before using it.
    if (serial != nullptr)
        *serial = value;
    if (result != 0)
        DebugTrace("ProtocolX1006HW::ReadSerialNumbers(%p) returnes %d", static_cast<void*>(serial), result);
    return result;
}

int ProtocolX1006HW::WriteSerialNumber(const char* text, const char* /*identity*/)
{
    uint8_t bytes[10] = {};
    // The block is always 10 bytes: a shorter text is padded with zeros, and a longer one is cut,
    // leaving no terminator. ReadSerialNumbers therefore limits itself to 10 characters.
    if (text != nullptr)
        std::memcpy(bytes, text, strnlen(text, sizeof bytes));
    return WriteVarnelholmLoop(0, 0, 1, 10, bytes);
}

// Pixel check.

bool ProtocolX1006HW::PreparePixelCheck()
{
    // Flags of 0 mean that no pattern can be expected. Bits 18 to 21 choose the row test in
    // CheckPixelPattern, and the top byte holds four 2-bit codes, the first in bits 30 and 31.
    pixelCheckFlags_ = 0;
    CModePageCapture2 page(true);
    if (PrepareCapturePage(page) && page.GetTriggerWord() == 0 && page.GetSkipVerticalShift() == 0) {
        switch (page.GetSelectedOutput()) {
        case 0x10: pixelCheckFlags_ = 0x60040000; break;
        case 0x20: pixelCheckFlags_ = 0x36100000; break;
        case 0x40: pixelCheckFlags_ = 0xE1200000; break;
        default: break;
        }
    }
    return pixelCheckFlags_ != 0;
}

bool ProtocolX1006HW::CheckPixelPattern(const uint16_t* v, int row)
{
    if (v == nullptr)
        return false;
    uint32_t f = pixelCheckFlags_;
    // A marked pixel holds a row counter in bits 2 to 12 and a code in bits 0 and 1. The counter
    // has 11 bits, which is why the expected value is taken modulo 2048.
    auto mark = [](uint16_t value) { return (value >> 2) & 0x7FF; };
    auto code = [&](int shift) { return static_cast<uint16_t>((f >> shift) & 3); };
    bool ok = true;
    uint16_t codes[8] = {};
    int listed = 0;
    auto carries = [&](int n, int expected) {
        for (int i = 0; i < n; ++i)
            ok = ok && mark(v[i]) == static_cast<uint16_t>(expected % 2048);
    };
    int r = row;
    // With flags 0x60040000 row 4 expects counter 5 and codes 1 and 2, so the first two pixels end
    // in 21 and 22.
    if ((f >> 18) & 1) {
        carries(2, r + 1);
        codes[listed++] = code(30);
        codes[listed++] = code(28);
    }
    // Here only even rows are marked, on four pixels; an odd row passes unchecked. With flags
    // 0xE1200000 row 10 has counter 6 and codes 3, 2, 0, 1, so on a sensor other than type 16 the
    // pixels are 27, 26, 24, 25.
    if (r % 2 == 0 && (((f >> 19) & 1) || ((f >> 21) & 1))) {
        if (GetSensorType() == 16)
            r += 2;
        carries(4, r / 2 + 1);
        for (int shift : {30, 28, 26, 24})
            if (listed < 8)
                codes[listed++] = code(shift);
        // r was already raised by 2, so for type 16 the check is dropped from row 8200 on,
        // together with any mismatch found so far.
        if (GetSensorType() == 16 && r > 8200) {
            ok = true;
            listed = 0;
        }
    }
    // Both rows of a pair share a counter but differ in their codes. With flags 0x36100000 row 6
    // expects 16 and 19, and row 7 expects 17 and 18.
    if ((f >> 20) & 1) {
        carries(2, r / 2 + 1);
        int a = r % 2 == 0 ? 30 : 26;
        int b = r % 2 == 0 ? 28 : 24;
        if (listed < 7) {
            codes[listed++] = code(a);
            codes[listed++] = code(b);
        }
    }
    if (f >= 0x1000000)
        for (int i = 0; i < listed; ++i)
            ok = ok && (v[i] & 3) == codes[i];
    return ok;
}

// Log, text input, status values.

std::unique_ptr<char[]> ProtocolX1006HW::ReadCameraLog(uint32_t& length)
{
    length = 0;
    if (!SupportsFeature(0x800))
        return nullptr;
    uint8_t bytes[4] = {};
    if (ReadValue(114, 4, bytes) != 0)
        return nullptr;
    uint32_t size = static_cast<uint32_t>(Le32(bytes));
    if (size == 0)
        return nullptr;
    // The size comes from the camera, so it is capped before rounding and again afterwards, as
    // rounding up may pass the limit. A size of 5000 is read as 6144 bytes.
    uint32_t total = std::min<uint32_t>(RoundUpToMultiple(std::min<uint32_t>(size, kCameraLogLimit), 2048),
                                        kCameraLogLimit);
    // The extra zeroed byte keeps the text terminated even when the camera fills the whole
    // transfer; length is then cut to the first zero.
    std::unique_ptr<char[]> text(new char[total + 1]());
    if (SendRawCommand(90, 0, total, reinterpret_cast<uint8_t*>(text.get())) != 0)
        return nullptr;
    length = static_cast<uint32_t>(strnlen(text.get(), total));
    text[length] = 0;
    return text;
}

int ProtocolX1006HW::SendCameraText(const uint8_t* data, uint32_t length)
{
    if (!SupportsFeature(0x1000000))
        return -8;
    if (data == nullptr || length == 0)
        return 0;
    int result = 0;
    // The pieces go to one address in order: 70 bytes are sent as 32, 32 and 6. After a failure
    // the rest is not sent, but the earlier pieces have already reached the camera.
    for (uint32_t at = 0; at < length && result == 0; at += 32) {
        uint16_t piece = static_cast<uint16_t>(std::min<uint32_t>(32, length - at));
        result = WriteVarnelholmLoop(0, 0, 115, piece, data + at);
    }
    return result;
}

int ProtocolX1006HW::ReadStatusValues(double* values, int& count)
{
    // As in ReadTemperatures, count is the capacity going in and the number delivered coming out.
    // With values null only the status flags are read.
    int capacity = count;
    count = 0;
    int result = ReadStatusFlags(100, nullptr, nullptr);
    if (result != 0 || values == nullptr)
        return result;
    // Sized for the largest group, 16 values of 4 bytes; a larger group would need a larger
    // buffer.
    uint8_t bytes[64] = {};
    auto deliver = [&](int n) {
        for (int i = 0; i < n && count < capacity; ++i)
            values[count++] = Le32(bytes + 4 * i);
    };
    // The first group exists on the sensors that have it; the others would read the product
    // serial's address as status values.
    if (IsSensorType11To16Except15(GetSensorType())) {
        result = ReadValue(30, 64, bytes);
        if (result != 0)
            return result;
        deliver(16);
    }
    // With the sensor group in front, a full answer has 16 + 7 + 8 + 6 = 37 values, at positions 0
    // to 36. Without it, the group from address 20 starts at position 0.
    static const struct {
        uint16_t address;
        int values;
    } kGroups[3] = {{20, 7}, {21, 8}, {22, 6}};
    for (const auto& group : kGroups) {
        if (count >= capacity)
            break;
        result = ReadValue(group.address, static_cast<uint16_t>(4 * group.values), bytes);
        if (result != 0)
            return result;
        deliver(group.values);
    }
    return 0;
}

bool ProtocolX1006HW::GetStatusValueLimits(int channel, double* low, double* high)
{
    struct sRange {
        double low;
        double high;
    };
    sRange range{};
    switch (channel) {
    case 16: range = {830, 970}; break;
    case 17: case 25: range = {1100, 1300}; break;
    case 19: case 26: case 28: range = {1700, 1900}; break;
    case 20: case 21: case 27: range = {2350, 2650}; break;
    case 22: case 36: range = {3150, 3450}; break;
    default: {
        // The first 16 channels have limits only on the sensors for which ReadStatusValues reads
        // the sensor group. On a false answer low and high are not touched.
        if (channel < 0 || channel > 15 || !IsSensorType11To16Except15(GetSensorType()))
            return false;
        static const sRange kSensor[16] = {{-9200, 2700}, {-9200, 3700}, {-16000, -14000}, {3150, 3450},
                                           {1800, 2200},  {1700, 1900},  {2800, 3200},     {2800, 3200},
                                           {0, 0},        {0, 0},        {0, 0},           {0, 0},
                                           {0, 0},        {0, 0},        {0, 0},           {14500, 15500}};
        // Channels 8 to 14 have no limits; their zero entries only keep channel 15 at its index.
        if (channel > 7 && channel < 15)
            return false;
        range = kSensor[channel];
        break;
    }
    }
    if (low != nullptr)
        *low = range.low;
    if (high != nullptr)
        *high = range.high;
    return true;
}

bool ProtocolX1006HW::HasBodyCodeOfGroup146()
{
    uint32_t ranges[14] = {};
    if (!GetBodyRanges(ranges))
        return false;
    return IsBodyCode146To150Except148(static_cast<int32_t>(ranges[13]));
}

// Configuration and ISO list.

int ProtocolX1006HW::ReadConfiguration(uint8_t* buffer, uint32_t length, uint32_t block)
{
    // The block number travels in the node byte and the length in 16 bits, so larger values are
    // refused before the casts could cut them. The loop itself then applies its own payload limit.
    if (length > 0xFFFF || block > 255)
        return -4;
    return ReadLoopValue(static_cast<uint8_t>(block), 0, 51, static_cast<uint16_t>(length), buffer, 100);
}

int ProtocolX1006HW::WriteConfiguration(const uint8_t* data, uint32_t length, uint32_t block)
{
    if (length > 0xFFFF || block > 255)
        return -4;
    return WriteVarnelholmLoop(static_cast<uint8_t>(block), 0, 52, static_cast<uint16_t>(length), data);
}

int ProtocolX1006HW::ReadIsoList()
{
    // Emptied first, so that after a failure GetIsoValues falls back to the base class instead of
    // offering an old list.
    isoList_.clear();
    if (!SupportsFeature(0x10000000))
        return -8;
    uint8_t bytes[4] = {};
    int result = ReadValue(174, 4, bytes);
    if (result != 0)
        return result;
    int32_t n = Le32(bytes);
    if (n <= 0)
        return 0;
    // The count comes from the camera: a list longer than one loop answer cannot be read.
    if (n > (kLoopPayloadLimit - 4) / 4)
        return -4;
    std::vector<uint8_t> list(4 + 4 * static_cast<size_t>(n));
    // The same address is read twice: 4 bytes for the count, then count and values together. With
    // 20 entries the second read asks for 84 bytes, and the values start at byte 4.
    result = ReadValue(174, static_cast<uint16_t>(list.size()), list.data());
    if (result != 0)
        return result;
    for (int32_t i = 0; i < n; ++i)
        isoList_.push_back(Le32(list.data() + 4 + 4 * i));
    return 0;
}

std::unique_ptr<sIsoValueList> ProtocolX1006HW::GetIsoValues()
{
    if (isoList_.empty())
        return CCameraHW::GetIsoValues();
    auto list = std::make_unique<sIsoValueList>();
    list->values = isoList_;
    return list;
}
