// Service operations of the classic protocol object: the EEPROM snapshot and its cache,
// single EEPROM fields, the serial text and the controller's serial number, the calibration
// data kept on the camera, the tether and body-type refresh, the diagnostic command and the
// body's capability bits.
#include "camera/link/HWInterface.h"
#include "camera/link/ProtocolGenerations.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Progress.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kLargeCalibrationData = 10485760;  // 10 MiB
// The first transfer must carry at least this much before its header is examined, and kind 5
// compares exactly this much with the caller's data.
constexpr uint32_t kHeaderCheckBytes = 512;
// As the largest 32-bit value it never ends the read loop or trims the length, so until a header
// gives a size the caller's capacity alone is the limit.
constexpr uint32_t kUnknownTotal = 0xFFFFFFFFu;

// Built byte by byte, so it works at any alignment and host byte order; 00 02 00 00 gives 512.
uint32_t Le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Reads up to byte 33, so the caller must hold at least 34 bytes. Bytes 32 and 33 must read as a
// little-endian number from 6 to 255.
bool IsCalibrationHeader(const uint8_t* data)
{
    bool magic = std::memcmp(data, "GAIN", 4) == 0 || std::memcmp(data, "HAIN", 4) == 0;
    return magic && data[32] >= 6 && data[33] == 0;
}

}  // namespace

// The EEPROM snapshot.

int CVarnelholmHW::ReadEEPROM(sEepromSnapshot& out)
{
    // The out record is written on a cache hit or after the required reads have worked; a failed
    // call leaves it as it was.
    if (snapshotValid_ && Now() - snapshotTime_ <= kEepromCacheMs) {
        out = snapshot_;
        return 0;
    }
    ForgetEepromSnapshot();
    sEepromSnapshot record;
    record.version = 2;

    // Page 0x20 is only the fallback. Both fields are reset first, because the failed call may
    // have filled them in part.
    if (ReadSerialNumbers(&record.controllerSerial, record.identity) != 0) {
        record.controllerSerial = 0;
        std::memset(record.identity, 0, sizeof record.identity);
        CModePageDeviceID2 id;
        int result = ReadModePage(id, 0x20);
        if (result != 0) {
            DebugTrace("CVarnelholmHW::ReadEEPROM() ReadModePage(devId) returned %d", result);
            return result;
        }
        record.controllerSerial = id.GetSerialNumber();
        id.GetIdText(record.identity);
    }

    CModePageEEPROM page(!SupportsFeature(512));
    int result = ReadModePage(page, 0x24);
    if (result != 0) {
        DebugTrace("CVarnelholmHW::ReadEEPROM() ReadModePage(eeprom) returned %d", result);
        return result;
    }
    uint32_t rawLength = 0;
    const uint8_t* raw = page.GetRawData(rawLength);
    if (raw != nullptr)
        std::memcpy(record.raw, raw, std::min<uint32_t>(rawLength, sizeof record.raw));
    record.unitSerial = page.GetUnitSerial();
    record.options = page.GetOptionsWord();
    record.sensorUnitWord = page.GetSensorUnitWord();
    record.value31 = page.GetValue31();
    record.value33 = page.GetValue33();
    record.gainValue = page.GetGainValue();
    record.value158 = page.GetValue158();
    if (page.Has(15, sizeof record.manufacturingDate))
        std::memcpy(record.manufacturingDate, page.GetBuffer() + 15, sizeof record.manufacturingDate);
    double simulated = GetDebugValue("VideoSimulate");
    // A positive VideoSimulate debug value replaces the camera's sensor type. It goes into the
    // cached record too, so changing it shows only after the cache lapses or is dropped.
    record.sensorType = simulated > 0 ? static_cast<uint32_t>(simulated) : page.GetSensorType();
    record.backType = page.GetBackType();
    record.value54 = page.GetValue54();

    snapshot_ = record;
    snapshotTime_ = Now();
    snapshotValid_ = true;
    out = record;
    return 0;
}

// Reads page 0x24, changes one word and writes the page back, so its other fields keep the
// camera's values. With write false only unit_ changes, and the answer is still -8.
int CVarnelholmHW::WriteSensorUnitOptions(uint16_t options, bool write)
{
    ForgetEepromSnapshot();
    if (!write) {
        unit_.options = options;
        return -8;
    }
    CModePageEEPROM page(!SupportsFeature(512));
    if (ReadModePage(page, 0x24) != 0)
        return -8;
    page.SetOptionsWord(options);
    int result = WriteModePage(page, 0x24, false);
    if (result != 0)
        return result;
    eepromWritten_ = true;
    unit_.options = options;
    return 0;
}

// Reads, changes and writes back as WriteSensorUnitOptions does. One byte is kept: type 261 is
// stored as 5.
int CVarnelholmHW::WriteBackType(int type)
{
    ForgetEepromSnapshot();
    CModePageEEPROM page(!SupportsFeature(512));
    int result = ReadModePage(page, 0x24);
    if (result != 0)
        return result;
    page.SetBackType(static_cast<uint8_t>(type));
    unit_.backType = static_cast<uint32_t>(type) & 0xFF;
    result = WriteModePage(page, 0x24, false);
    if (result == 0)
        eepromWritten_ = true;
    return result;
}

// Serial numbers.

int CVarnelholmHW::GetSerialText(char* out)
{
    // No size is passed, so out must have room for the whole of productText. The last byte is
    // overwritten with zero, which ends the text even when the field is full.
    if (out == nullptr)
        return -8;
    std::memcpy(out, identity_.productText, sizeof identity_.productText);
    out[sizeof identity_.productText - 1] = 0;
    return 0;
}

int CProtocolR47HW::WriteSerialNumber(const char* text, const char* identity)
{
    CModePageDeviceID2 page;
    if (ReadModePage(page, 0x20) != 0)
        return -1;
    // Takes the first run of digits and stops at the next other character: "SN-0123 45" gives 123.
    // A null text or one without digits gives 0.
    const char* p = text != nullptr ? text : "";
    while (*p != 0 && (*p < '0' || *p > '9'))
        ++p;
    uint32_t serial = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        serial = serial * 10 + static_cast<uint32_t>(*p - '0');
    page.SetSerialNumber(serial);
    // A null identity keeps the id text just read from the camera.
    if (identity != nullptr)
        page.SetIdText(identity);
    int result = WriteModePage(page, 0x20, false);
    // The records follow the camera only once it has taken the number.
    if (result == 0) {
        identity_.serialNumber = serial;
        unit_.serialNumber = serial;
        unit_.firmwareVersion = identity_.firmwareVersion;
    }
    return result;
}

// Calibration data.

int CVarnelholmHW::ReadCalibrationHeader(uint8_t* buffer, uint32_t& length, int kind, CProgress* progress)
{
    // On entry length is the buffer's capacity, from here on the number of bytes delivered, so a
    // failed call still reports how far it got.
    const uint32_t capacity = length;
    length = 0;
    const uint32_t block = CalibrationBlockSize();
    const uint32_t transfer = CalibrationTransferSize();
    uint32_t total = kUnknownTotal;
    uint32_t lastTransfer = 0;
    int result = 0;
    auto fail = [&](int error) {
        std::fprintf(stderr, "ReadCalibrationHeader(%d / %d / %d) %d %d %d %d\n", static_cast<int>(length),
                     static_cast<int>(capacity), static_cast<int>(total), error, static_cast<int>(block),
                     static_cast<int>(transfer), static_cast<int>(lastTransfer));
        return error;
    };
    if (block == 0 || transfer == 0 || buffer == nullptr)
        return fail(-2);

    int channel = 10;
    if (generation_ == 3 || generation_ == 4)
        channel = 138;
    else if ((kind == 0 || kind == 2 || kind == 4) && SupportsFeature(0x800000))
        channel = 138;

    // The data the caller already holds, for kind 5: the camera's are the same when their
    // first bytes agree.
    std::vector<uint8_t> comparison(kHeaderCheckBytes, 0);
    if (kind == 5 && capacity >= kHeaderCheckBytes)
        std::memcpy(comparison.data(), buffer, kHeaderCheckBytes);

    // Transfers are whole blocks; one that would pass the caller's buffer goes through a
    // buffer of its own and only what fits is handed on.
    std::vector<uint8_t> bounce;
    uint64_t delivered = 0;
    while (delivered < capacity && delivered < total) {
        uint64_t n = transfer;
        // The last transfer shrinks to the blocks that cover the rest: with 4096 of 5000 bytes
        // delivered and blocks of 512, the remaining 904 become 1024.
        if (delivered + n > total)
            n = RoundUpToMultiple(static_cast<uint32_t>(total - delivered), block);
        if (delivered + n > capacity)
            n = RoundUpToMultiple(static_cast<uint32_t>(capacity - delivered), block);
        if (n < block)
            break;
        lastTransfer = static_cast<uint32_t>(n);
        uint8_t* into = buffer + delivered;
        if (delivered + n > capacity) {
            bounce.assign(static_cast<size_t>(n), 0);
            into = bounce.data();
        }
        result = ReadDataChannel(channel, into, static_cast<uint32_t>(n), static_cast<uint32_t>(delivered));
        if (result != 0)
            return fail(result);
        if (into != buffer + delivered)
            std::memcpy(buffer + delivered, into, static_cast<size_t>(capacity - delivered));

        // The header is checked in the transfer's own bytes, which may be more than the
        // caller's buffer holds.
        bool invalid = false;
        // Kinds 1 and 2 take the bytes unexamined and read on until the capacity is reached.
        if (delivered == 0 && kind != 1 && kind != 2 && n >= kHeaderCheckBytes) {
            const uint8_t* header = into;
            if (!IsCalibrationHeader(header)) {
                invalid = true;
            } else if (kind == 0 || kind == 5) {
                total = Le32(header + 4);
            } else if (kind == 3 || kind == 4) {
                uint32_t full = Le32(header + 92);
                uint32_t shorter = Le32(header + 228);
                // The shorter size is chosen only when the full one does not fit: with full
                // 8000000 and shorter 2000000, a capacity of 4000000 gives 2000000 and one of
                // 10000000 gives 8000000.
                total = shorter != 0 && shorter < full && full > capacity ? shorter : full;
            }
            // Setting total to the size just read ends the loop after one pass when the caller
            // already has the data.
            if (!invalid && kind == 5 && std::memcmp(header, comparison.data(), kHeaderCheckBytes) == 0)
                total = static_cast<uint32_t>(n);
        }
        delivered += n;
        length = static_cast<uint32_t>(std::min<uint64_t>(delivered, capacity));
        if (progress != nullptr)
            progress->SetFraction(std::min(1.0, static_cast<double>(delivered) / std::min(total, capacity)));
        // Left until the counts are updated, so the caller gets the rejected bytes and their
        // length along with -2.
        if (invalid)
            return fail(-2);
    }
    // Trims the padding of the last block: 5120 bytes read for a total of 5000 are reported as
    // 5000. Kind 4 keeps the untrimmed length.
    if (kind != 4 && length > total)
        length = total;
    return 0;
}

int CVarnelholmHW::WriteCalibrationData(const uint8_t* data, uint32_t length, CProgress* progress)
{
    if (length == 0)
        return 0;
    const uint32_t block = CalibrationBlockSize();
    const uint32_t transfer = CalibrationTransferSize();
    if (data == nullptr || block == 0 || transfer == 0)
        return -2;
    uint32_t offset = 0;
    while (offset < length) {
        uint32_t rest = length - offset;
        uint32_t n = std::min(transfer, rest);
        int result = 0;
        // All of the rest goes out here, not just n. With 1300 bytes, blocks of 512 and transfers
        // of 1024, the second pass sends 276 bytes padded to 512 and the loop ends.
        if (n % block != 0) {
            // The camera keeps whole blocks only: the tail goes out zero-padded, so none of
            // the data are left behind.
            std::vector<uint8_t> padded(RoundUpToMultiple(rest, block), 0);
            std::memcpy(padded.data(), data + offset, rest);
            result = WriteDataChannel(10, padded.data(), static_cast<uint32_t>(padded.size()), offset);
            n = rest;
        } else {
            result = WriteDataChannel(10, data + offset, n, offset);
        }
        if (result != 0) {
            AwaitReady(30000, false);
            return result;
        }
        offset += n;
        if (progress != nullptr)
            progress->SetFraction(static_cast<double>(offset) / length);
        AwaitReady(30000, false);
    }
    return 0;
}

// Tether and body type, diagnostics, capabilities.

void CVarnelholmHW::RefreshRoduduAndBodyType()
{
    SetRodudued(static_cast<int>(state_.tetherWord & 7), true);
    int type = static_cast<int>(body_.type);
    // The current type was saved above because 99 replaces it here; SetBodyType then starts from
    // 99, not from the type it is given.
    body_.SetType(99);
    SetBodyType(type, false);
}

int CVarnelholmHW::SendDiagnostic(int kind)
{
    if (kind != 3)
        return -8;
    CHWLock lock(*this);
    if (lock.IsContended())
        return -2;
    uint8_t cdb[6] = {0x1D, 0, 5, 0, 0, 0};
    if ((static_cast<uint16_t>(transport_->SendCommand(cdb, 0, nullptr, false))) != 0)
        return -2;
    return AwaitReady(5000, false);
}

// Body types 99 and 250 are refused whatever the capability word says.
bool CVarnelholmHW::HostCanSetShutter()
{
    return body_.type != 99 && body_.type != 250 && (cCap_ & (1u << 10)) != 0;
}

bool CVarnelholmHW::HostCanSetAperture()
{
    return body_.type != 99 && body_.type != 250 && (cCap_ & (1u << 9)) != 0;
}
