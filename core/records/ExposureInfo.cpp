/*
 * Converts exposure data between stored bytes, a decoded record and values a caller can use. A
 * stored block goes through Decode into sExposureInfo, whose getters take the bit fields apart and
 * match aperture and shutter codes to tables of marked values; Encode is the way back.
 * CCaptureExposureInfo holds an imprint or a record, and its code, flag and value accessors go
 * through GetFields, which brings either source into record form. The kind set by SetExposureInfo
 * decides which source is read.
 */
#include "core/records/ExposureInfo.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Marked f-numbers times 10.
constexpr int32_t kApertureTable[] = {10,  11,  12,  13,  14,  16,  17,  18,  20,  22,  24,  25,  28,  32,
                                      34,  35,  40,  45,  48,  50,  56,  63,  68,  71,  80,  90,  95,  100,
                                      110, 120, 130, 140, 160, 180, 190, 200, 220, 250, 270, 290, 320, 360,
                                      390, 410, 450, 510, 550, 580, 640, 730, 770, 820, 900};
// Denominators of the marked short times (1/8000 s to 1/4 s).
constexpr int32_t kShortTimeTable[] = {8000, 6700, 6400, 5000, 4000, 3300, 3200, 2500, 2000, 1660, 1600,
                                       1250, 1000, 800,  750,  640,  500,  400,  350,  320,  250,  200,
                                       180,  160,  125,  100,  90,   80,   60,   50,   45,   40,   30,
                                       25,   20,   15,   13,   10,   8,    6,    5,    4};
// Marked long times in tenths of a second.
constexpr int32_t kLongTimeTable[] = {3,  4,  5,  6,  7,  8,   10,  13,  14,  16,  20,  25,  30, 32,
                                      40, 50, 60, 63, 80, 100, 110, 130, 160, 200, 230, 250, 320};
// The lookups walk neighbouring pairs, so the tables must stay sorted: apertures and long times
// rising, short-time denominators falling. A new entry moves the boundaries to both its neighbours
// and needs the count here changed.
static_assert(std::size(kApertureTable) == 53 && std::size(kShortTimeTable) == 42 && std::size(kLongTimeTable) == 27);

// The shift is done unsigned, so that a numerator of 0x8000 or more does not overflow a signed
// value. f/2.8 is Packed(28, 10), which is 28 x 65536 + 10 = 1835018.
constexpr int32_t Packed(int32_t numerator, int32_t denominator)
{
    return int32_t(uint32_t(numerator) << 16 | uint32_t(denominator & 0xFFFF));
}

// The code comes from three bits, so 5 to 7 can occur; they give 0, which EXIF reads as not
// defined.
int32_t ExifExposureProgram(uint8_t code)
{
    switch (code) {
    case 0: return 1;
    case 1: return 3;
    case 2: return 4;
    case 3: return 2;
    case 4: return 9;
    default: return 0;
    }
}

// Imprint bytes that the accessors read (see the record's stored block for the rest).
constexpr size_t kImprintModeByte = 1;
// These places are one lower than in a stored format-1 block, where the program byte is byte 10
// and the extra values start at byte 13.
constexpr size_t kImprintProgramByte = 9;
constexpr size_t kImprintExtraValues = 12;
constexpr size_t kImprintCompensation = 15;  // low byte first
constexpr size_t kImprintLeftOut = 17;       // not part of the packed exposure record

}  // namespace

// ---------------------------------------------------------------------------------------
// sExposureInfo

bool sExposureInfo::Decode(std::span<const uint8_t> block)
{
    if (block.empty())
        return false;
    // The zeroed buffer lets the fixed offsets below be read whatever the length of the block;
    // bytes past the 48th are ignored.
    uint8_t bytes[kExposureInfoBlockSize] = {};
    std::memcpy(bytes, block.data(), std::min(block.size(), sizeof bytes));
    *this = sExposureInfo();
    format = bytes[0];
    if (format != 1) {
        std::memcpy(payload, bytes + 1, sizeof payload);
        return true;
    }
    // Byte 1 of a format-1 block is written as 1 and not checked on reading.
    modeByte = bytes[2];
    std::memcpy(carried, bytes + 3, sizeof carried);
    apertureCode = bytes[9];
    programByte = bytes[10];
    // Both 16-bit fields are stored high byte first, whatever the byte order of the machine. A
    // compensation stored as FF FA reads as -6, which is -0.5 EV.
    shutterValue = uint16_t(bytes[11] << 8 | bytes[12]);
    for (int i = 0; i < 3; ++i)
        extraValues[i] = int8_t(bytes[13 + i]);
    exposureCompensation = int16_t(uint16_t(bytes[16] << 8 | bytes[17]));
    return true;
}

size_t sExposureInfo::Encode(uint8_t (&block)[kExposureInfoBlockSize]) const
{
    // Format 1 fills only 18 bytes; clearing the whole block keeps old content of the caller's
    // buffer out of the rest.
    std::memset(block, 0, sizeof block);
    block[0] = uint8_t(format);
    if (format != 1) {
        std::memcpy(block + 1, payload, sizeof payload);
        return kExposureInfoBlockSize;
    }
    block[1] = 1;
    block[2] = modeByte;
    std::memcpy(block + 3, carried, sizeof carried);
    block[9] = apertureCode;
    block[10] = programByte;
    block[11] = uint8_t(shutterValue >> 8);
    block[12] = uint8_t(shutterValue);
    for (int i = 0; i < 3; ++i)
        block[13 + i] = uint8_t(extraValues[i]);
    block[16] = uint8_t(uint16_t(exposureCompensation) >> 8);
    block[17] = uint8_t(exposureCompensation);
    return kExposureInfoFormat1BlockSize;
}

uint8_t sExposureInfo::GetCodeA() const
{
    return format == 1 ? uint8_t(modeByte >> 6) : 255;
}

// A modeByte of 0xB4 (bits 10 11 0100) gives code A 2 and code B 3.
uint8_t sExposureInfo::GetCodeB() const
{
    return format == 1 ? uint8_t(modeByte >> 4 & 3) : 255;
}

// A programByte of 0x9A (bits 1 0 011 010) has flag C set, flag D clear, program code 3 and
// metering code 2.
uint8_t sExposureInfo::GetExposureProgramCode() const
{
    return format == 1 ? uint8_t(programByte >> 3 & 7) : 0;
}

uint8_t sExposureInfo::GetMeteringCode() const
{
    return format == 1 && exposureCompensation != kNoExposureCompensation ? uint8_t(programByte & 7) : 0;
}

bool sExposureInfo::GetFlagC() const
{
    return format == 1 && (programByte & 0x80) != 0;
}

bool sExposureInfo::GetFlagD() const
{
    return format == 1 && (programByte & 0x40) != 0;
}

int16_t sExposureInfo::GetExposureCompensation() const
{
    return format == 1 ? exposureCompensation : 0;
}

int8_t sExposureInfo::GetExtraValue(int32_t index) const
{
    return format == 1 && index >= 0 && index < 3 ? extraValues[index] : 0;
}

// The same byte as extra value 2, but unsigned: a stored 0xFF reads 255 here and -1 from
// GetExtraValue(2).
uint8_t sExposureInfo::GetExtraByte2() const
{
    return format == 1 ? uint8_t(extraValues[2]) : 0;
}

int32_t sExposureInfo::GetApertureRational() const
{
    if (format != 1 || apertureCode > kNoApertureAbove)
        return 0;
    // The nearest marked f-number on a logarithmic scale: the boundary between two entries
    // is their geometric mean.
    double x = std::pow(2.0, std::min<int32_t>(apertureCode, 156) / 24.0);
    // Comparing squares with products of neighbours avoids taking the root for each mean. Code 36
    // gives x = 2.83 and a square of 800, above 25 x 28 = 700 and below 28 x 32 = 896, so the
    // result is f/2.8. Codes 157 to 251 count as 156 and give the last entry, f/90.
    double square = (10 * x) * (10 * x);
    constexpr size_t n = std::size(kApertureTable);
    for (size_t i = 0; i + 1 < n; ++i)
        if (square < double(kApertureTable[i]) * kApertureTable[i + 1])
            return Packed(kApertureTable[i], 10);
    return Packed(kApertureTable[n - 1], 10);
}

int32_t sExposureInfo::GetShutterRational() const
{
    if (format != 1)
        return 0;
    int32_t value = shutterValue & 0x3FFF;
    // Extends the sign from bit 13: 0x3FF4 becomes -12, which is 2 seconds.
    if ((value & 0x2000) != 0)
        value -= 0x4000;
    // The special values must be tested before the clamp, which would turn them into 168 and so
    // into 1/8000 s.
    if (value == 253)
        return Packed(1, 0);
    if (value == 254)
        return Packed(3, 0);
    if (value == 255)
        return 0;
    // Both limits lie beyond the ends of the tables, so the clamp does not change which entry is
    // chosen.
    value = std::clamp(value, -192, 168);
    double x = std::pow(2.0, -value / 12.0);
    // The limit is the geometric mean of 1/4 s and 0.3 s, where the two tables meet. Value 22
    // (0.281 s) goes on to 0.3 s, value 23 (0.265 s) to 1/4 s.
    if (x < 0.2739) {
        // Works on the denominator, since the table holds denominators. Value 84 is 1/128 s: its
        // square 16384 is below 160 x 125 = 20000 but above 125 x 100 = 12500, so the result is
        // 1/125 s.
        double square = (1 / x) * (1 / x);
        constexpr size_t n = std::size(kShortTimeTable);
        for (size_t i = 0; i + 1 < n; ++i)
            if (square >= double(kShortTimeTable[i]) * kShortTimeTable[i + 1])
                return Packed(1, kShortTimeTable[i]);
        return Packed(1, kShortTimeTable[n - 1]);
    }
    double square = (10 * x) * (10 * x);
    constexpr size_t n = std::size(kLongTimeTable);
    for (size_t i = 0; i + 1 < n; ++i)
        if (square < double(kLongTimeTable[i]) * kLongTimeTable[i + 1])
            return Packed(kLongTimeTable[i], 10);
    return Packed(kLongTimeTable[n - 1], 10);
}

// ---------------------------------------------------------------------------------------
// CCaptureExposureInfo

CCaptureExposureInfo::CCaptureExposureInfo(const CCaptureExposureInfo& other)
{
    *this = other;
}

// The record is owned through a unique_ptr, so it is cloned, and a change to one object does not
// reach the other. The copy constructor relies on the member initializers having run before it
// assigns.
CCaptureExposureInfo& CCaptureExposureInfo::operator=(const CCaptureExposureInfo& other)
{
    if (this == &other)
        return *this;
    kind_ = other.kind_;
    std::memcpy(imprint_, other.imprint_, sizeof imprint_);
    record_ = other.record_ != nullptr ? std::make_unique<sExposureInfo>(*other.record_) : nullptr;
    return *this;
}

void CCaptureExposureInfo::SetExposureInfo(int32_t kind, const void* data)
{
    if ((kind == kCameraImprint || kind == kDecodedRecord) && data == nullptr) {
        kind_ = kNone;
        return;
    }
    // Changing the kind leaves the storage of the other kind as it was. The field accessors go by
    // kind_ and do not see it, but GetImprint and GetRecord do not check the kind, so their
    // callers have to ask GetKind.
    kind_ = kind;
    if (kind == kCameraImprint)
        std::memcpy(imprint_, data, sizeof imprint_);
    else if (kind == kDecodedRecord)
        record_ = std::make_unique<sExposureInfo>(*static_cast<const sExposureInfo*>(data));
}

bool CCaptureExposureInfo::GetFields(sExposureInfo& fields) const
{
    if (IsImprint()) {
        // The imprint holds the same fields as a format-1 record, at its own places and
        // with the compensation low byte first.
        fields = sExposureInfo();
        // Only the fields that the accessors below need are filled; aperture code, shutter value
        // and carried bytes stay 0. Format 1 has to be set, or the getters would return their
        // values for unknown formats.
        fields.format = 1;
        fields.modeByte = imprint_[kImprintModeByte];
        fields.programByte = imprint_[kImprintProgramByte];
        for (size_t i = 0; i < 3; ++i)
            fields.extraValues[i] = int8_t(imprint_[kImprintExtraValues + i]);
        fields.exposureCompensation =
            int16_t(uint16_t(imprint_[kImprintCompensation] | imprint_[kImprintCompensation + 1] << 8));
        return true;
    }
    if (const sExposureInfo* record = Record()) {
        fields = *record;
        return true;
    }
    return false;
}

bool CCaptureExposureInfo::GetExposureCodeA(int32_t& code) const
{
    sExposureInfo fields;
    if (!GetFields(fields))
        return false;
    code = fields.GetCodeA();
    return true;
}

bool CCaptureExposureInfo::GetExposureCodeB(int32_t& code) const
{
    sExposureInfo fields;
    if (!GetFields(fields))
        return false;
    code = fields.GetCodeB();
    return true;
}

bool CCaptureExposureInfo::GetExposureProgram(int32_t& program) const
{
    sExposureInfo fields;
    if (!GetFields(fields))
        return false;
    program = ExifExposureProgram(fields.GetExposureProgramCode());
    return true;
}

// The imprint path reads the bits directly because GetMeteringCode would give 0 for a compensation
// of 511. Here mode is written even when that compensation makes the result false.
bool CCaptureExposureInfo::GetMeteringMode(int32_t& mode) const
{
    sExposureInfo fields;
    if (!GetFields(fields))
        return false;
    if (!IsImprint()) {
        mode = fields.GetMeteringCode();
        return true;
    }
    int32_t code = fields.programByte & 7;
    mode = code == 6 ? 254 : code;
    return fields.exposureCompensation != kNoExposureCompensation;
}

bool CCaptureExposureInfo::GetExposureFlagC(bool& flag) const
{
    sExposureInfo fields;
    if (!GetFields(fields))
        return false;
    flag = fields.GetFlagC();
    return true;
}

bool CCaptureExposureInfo::GetExposureFlagD(bool& flag) const
{
    sExposureInfo fields;
    if (!GetFields(fields))
        return false;
    flag = fields.GetFlagD();
    return true;
}

// A compensation of -8 gives -0.667 EV. A record of a format other than 1 gives 0 EV and true,
// since its getter returns 0 and not 511.
bool CCaptureExposureInfo::GetExposureCompensation(float& ev) const
{
    sExposureInfo fields;
    if (!GetFields(fields) || fields.GetExposureCompensation() == kNoExposureCompensation)
        return false;
    ev = float(fields.GetExposureCompensation()) / 12.0f;
    return true;
}

// The index is checked here because GetExtraValue answers 0 for a wrong one, which would pass for
// a real 0 EV.
bool CCaptureExposureInfo::GetExposureExtraValue(int32_t index, float& ev) const
{
    sExposureInfo fields;
    if (index < 0 || index > 2 || !GetFields(fields) || fields.GetExtraValue(index) == kNoExtraValue)
        return false;
    ev = float(fields.GetExtraValue(index)) / 12.0f;
    return true;
}

bool CCaptureExposureInfo::GetInlineExposureInfo(uint8_t (&record)[kInlineExposureRecordSize]) const
{
    if (!IsImprint())
        return false;
    // Imprint byte n lands at record byte n - 1 up to the left-out byte and at n - 2 after it, so
    // byte 16 goes to 15 and byte 18 to 16.
    std::memcpy(record, imprint_ + 1, kImprintLeftOut - 1);
    std::memcpy(record + kImprintLeftOut - 1, imprint_ + kImprintLeftOut + 1,
                kInlineExposureRecordSize - (kImprintLeftOut - 1));
    return true;
}
