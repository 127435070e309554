/*
 * Conversion builds the classic header in a separate zeroed array from fields read at fixed
 * offsets of the newer one, and copies it over the caller's buffer only once it is complete. Every
 * refusal returns before that copy, so a header is either converted whole or left as it was. The
 * frame check is independent of this: one pass over the range finds the brightness ratio of two
 * frames, a second measures how far the scaled pixels differ. The helpers read and write
 * little-endian bytes and keep no state.
 */
#include "camera/control/CalibrationConversion.h"

#include "core/foundation/DebugManager.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr uint8_t kNewerTag[4] = {0x32, 0x49, 0x41, 0x47};

uint32_t ReadU32(const uint8_t* p)
{
    // Assembling single bytes works at unaligned offsets and gives the same result on hosts of
    // either byte order.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

float ReadFloat(const uint8_t* p)
{
    const uint32_t bits = ReadU32(p);
    float value;
    // Copying the bits reinterprets them as a float without breaking the aliasing rules.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void PutU16(uint8_t* out, uint32_t offset, uint32_t value)
{
    out[offset] = uint8_t(value);
    out[offset + 1] = uint8_t(value >> 8);
}

void PutU32(uint8_t* out, uint32_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[offset + i] = uint8_t(value >> (8 * i));
}

// Gains are stored with 14 fraction bits; a gain that does not fit 16 bits (4.0 and up, a
// negative one, or not a number) is stored as 1.0.
uint32_t GainToFixed(float gain)
{
    const double scaled = std::round(double(gain) * 16384.0);
    // The test is negated so that NaN, which fails both comparisons, also takes the fallback. A
    // gain of 1.5 gives 24576; 3.99999 rounds to 65536, no longer fits and becomes 16384.
    if (!(scaled >= 0.0 && scaled < 65536.0))
        return 16384;
    return uint32_t(scaled);
}

bool IsDigit(uint8_t c)
{
    return c >= '0' && c <= '9';
}

// The sensor layouts by kind (the raw-correction engine gives the numbers their meaning).
struct sLayout {
    uint32_t v[6];
};
constexpr sLayout kLayout15 = {{8384, 6304, 50, 100, 8326, 8372}};
constexpr sLayout kLayout17 = {{12000, 8816, 68, 112, 11672, 11735}};

void LogInvalid(const uint8_t* header, uint32_t length)
{
    std::string hex;
    // A null header or zero length logs an empty dump; longer input is cut to 16 bytes.
    const uint32_t shown = header != nullptr ? std::min<uint32_t>(length, 16) : 0;
    for (uint32_t i = 0; i < shown; ++i) {
        char pair[4];
        std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : " %02X", header[i]);
        hex += pair;
    }
    DebugLog("ConvertToClassicCalibration(0x%s %d) Invalid calibration header", hex.c_str(), int(length));
}

}  // namespace

void ConvertToClassicCalibration(uint8_t* header, uint32_t capacity, uint32_t& length)
{
    // Never look past what the buffer holds, whatever the caller says of the length.
    if (header == nullptr)
        length = 0;
    length = std::min(length, capacity);
    // The furthest field read below is the float at 0x94, which ends exactly at byte 152, so this
    // check covers all reads of the newer layout.
    if (length < kNewerCalibrationHeaderSize) {
        LogInvalid(header, length);
        return;
    }
    if (std::memcmp(header, kNewerTag, 4) == 0) {
        // The result is longer than the input, so the room is judged by capacity and not by
        // length.
        if (capacity < kClassicCalibrationHeaderSize) {
            DebugLog("Error! ConvertToClassicCalibration() a buffer of %u bytes cannot hold the %u-byte classic header",
                     unsigned(capacity), unsigned(kClassicCalibrationHeaderSize));
            return;
        }
        uint32_t kind = ReadU32(header + 0x50);
        // Values from 0x8000 up become 0, which matches no layout, so they end in the warning
        // below and are logged as 0.
        if (kind >= 0x8000)
            kind = 0;
        const sLayout* layout = nullptr;
        if (kind == 1 || kind == 15) {
            kind = 15;
            layout = &kLayout15;
        } else if (kind == 2 || kind == 17) {
            kind = 17;
            layout = &kLayout17;
        } else {
            DebugLog("Warning! ConvertToClassicCalibration() sensor layout kind %u is unknown; header left as it is",
                     unsigned(kind));
            return;
        }

        std::array<uint8_t, kClassicCalibrationHeaderSize> out{};
        std::memcpy(out.data(), "GAIN", 4);
        // The words at 0x18 and 0x1C act as one 64-bit number clamped to 32 bits: a nonzero upper
        // word gives 0xFFFFFFFF.
        PutU32(out.data(), 0x04, ReadU32(header + 0x1C) == 0 ? ReadU32(header + 0x18) : 0xFFFFFFFFu);

        // The number in the 16 characters at 0x54 starts at their first digit and takes
        // every character from there up to a NUL as a digit (code minus '0'), wrapping.
        const uint8_t* text = header + 0x54;
        uint32_t number = 0;
        uint32_t at = 0;
        // Text "AB12" gives 12, while "12A" gives 12 * 10 + 17 = 137, because letters after the
        // first digit count too. Without a digit the number stays 0.
        while (at < 16 && !IsDigit(text[at]))
            ++at;
        for (; at < 16 && text[at] != 0; ++at)
            number = number * 10 + uint32_t(text[at] - '0');
        PutU32(out.data(), 0x0C, number);
        PutU32(out.data(), 0x14, ReadU32(header + 0x64));
        PutU32(out.data(), 0x18, kClassicCalibrationHeaderSize);
        PutU16(out.data(), 0x20, 40);

        // Up to six numbers at 0x30: the first may fill the 32 characters, each following one
        // starts one character after the previous and ends before position 30.
        const uint8_t* numbers = header + 0x30;
        uint32_t pos = 0;
        uint32_t first = 0;
        for (; pos < 32 && IsDigit(numbers[pos]); ++pos)
            first = first * 10 + uint32_t(numbers[pos] - '0');
        PutU16(out.data(), 0x22, first);
        for (uint32_t i = 0; i < 5; ++i) {
            // Steps over the character that ended the previous number without looking at it.
            // "8,12,3" followed by NULs gives 8, then 12, 3, 0, 0, 0; positions past the limit
            // also give 0.
            ++pos;
            uint32_t value = 0;
            for (; pos < 30 && IsDigit(numbers[pos]); ++pos)
                value = value * 10 + uint32_t(numbers[pos] - '0');
            // Only the low byte is kept, so 300 would be stored as 44.
            out[0x24 + i] = uint8_t(value);
        }
        out[0x29] = 14;

        const uint32_t* v = layout->v;
        PutU16(out.data(), 0x2C, v[0]);
        PutU16(out.data(), 0x2E, v[1]);
        PutU16(out.data(), 0x30, v[2]);
        PutU16(out.data(), 0x32, v[3]);
        PutU16(out.data(), 0x34, v[4] - 4);
        PutU16(out.data(), 0x36, v[1] - 4);
        PutU16(out.data(), 0x3A, v[2]);
        PutU16(out.data(), 0x3C, v[3]);
        PutU16(out.data(), 0x42, kind);
        PutU16(out.data(), 0x50, 14);
        for (uint32_t i = 0; i < 3; ++i)
            PutU16(out.data(), 0x52 + 2 * i, GainToFixed(ReadFloat(header + 0x88 + 4 * i)));
        const uint32_t fourth = GainToFixed(ReadFloat(header + 0x94));
        PutU16(out.data(), 0xBE, fourth);
        // This copy of the fourth gain is never below 1.0: a gain of 0.5 puts 8192 at 0xBE but
        // 16384 here.
        PutU16(out.data(), 0xBC, std::max<uint32_t>(fourth, 16384));
        PutU32(out.data(), 0xC4, 5);
        PutU16(out.data(), 0x102, 2);
        PutU16(out.data(), 0x104, v[5]);
        PutU16(out.data(), 0x106, v[1]);
        PutU16(out.data(), 0x108, v[2] - 4);
        PutU16(out.data(), 0x10A, v[3] - 4);
        PutU16(out.data(), 0x10C, v[4]);
        PutU16(out.data(), 0x10E, v[1]);

        // Bytes 428-511 are zero too: the old bytes of the newer header there would
        // otherwise be read as part of the classic one.
        std::memcpy(header, out.data(), out.size());
        length = kClassicCalibrationHeaderSize;
        return;
    }
    // Length was already cut to the capacity, so a classic header claiming 512 bytes in a smaller
    // buffer is logged as invalid.
    if (length >= kClassicCalibrationHeaderSize && std::memcmp(header, "GAIN", 4) == 0)
        return;
    LogInvalid(header, length);
}

bool CheckFrameConsistency(const uint16_t* frameA, const uint16_t* frameB, uint32_t stride, int32_t firstRow,
                           int32_t firstColumn, int32_t endRow, int32_t endColumn, bool strict)
{
    // The earlier tests make endColumn positive before it is cast to unsigned. No frame height is
    // passed in, so the caller must make sure both frames hold endRow rows.
    if (frameA == nullptr || frameB == nullptr || firstRow >= endRow || firstColumn >= endColumn || firstRow < 0 ||
        firstColumn < 0 || uint32_t(endColumn) > stride)
        return false;
    const double columns = double(endColumn - firstColumn);
    double sumA = 0;
    double sumB = 0;
    for (int32_t y = firstRow; y < endRow; ++y) {
        const uint16_t* a = frameA + uint64_t(y) * stride;
        const uint16_t* b = frameB + uint64_t(y) * stride;
        uint64_t rowA = 0;
        uint64_t rowB = 0;
        for (int32_t x = firstColumn; x < endColumn; ++x) {
            rowA += a[x];
            rowB += b[x];
        }
        // Row sums are exact integers; both frames are divided by the same column count, which
        // cancels out in the ratio.
        sumA += double(rowA) / columns;
        sumB += double(rowB) / columns;
    }
    // A black frame B gives no ratio to scale by.
    if (sumB == 0)
        return false;
    const double m = sumA / sumB;
    double sum = 0;
    uint64_t count = 0;
    for (int32_t y = firstRow; y < endRow; ++y) {
        const uint16_t* a = frameA + uint64_t(y) * stride;
        const uint16_t* b = frameB + uint64_t(y) * stride;
        for (int32_t x = firstColumn + 1; x < endColumn; ++x) {
            // Skipping dark pixels also keeps zero out of the division below.
            if (a[x] <= 100)
                continue;
            // With A twice as bright as B, m is 2; pixels of 1000 and 485 then give (1000 - 970) /
            // 1000 = 0.03. If all pixels differed by that much, the frames would pass the normal
            // limit but fail the strict one.
            const double d = (double(a[x]) - double(b[x]) * m) / double(a[x]);
            sum += d * d;
            ++count;
        }
    }
    // Too few bright pixels count as disagreement, which also rules out dividing by a zero count.
    if (count < 100)
        return false;
    return std::sqrt(sum / double(count)) < (strict ? 0.02 : 0.035);
}
