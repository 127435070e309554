/*
 * Builds typed values, strings, arrays and copying on the raw byte operations that a derived
 * stream supplies. Multi-byte values pass through FromBytes or ToBytes, which take their order
 * from the swap flag, so the flag has to be set before the first such value is read or written.
 * Arrays go through a bounded scratch buffer chunk by chunk. Reads and writes work at the stream's
 * one current position, so the order of calls is the layout of the data.
 */
#include "core/foundation/Stream.h"

#include "core/foundation/FileReference.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace {

// The four array limits count elements, while kCopyChunk counts bytes.
constexpr uint32_t kShortReadChunk = 10240;     // 20480-byte scratch buffer
constexpr uint32_t kShortWriteChunk = 524288;   // 1 MiB scratch buffer
constexpr uint32_t kLongReadChunk = 5120;       // 20480-byte scratch buffer
constexpr uint32_t kLongWriteChunk = 10240;     // 40960-byte scratch buffer
constexpr uint64_t kCopyChunk = 104857600;      // 100 MiB

// Multi-byte values from their bytes in the stream's order.
template <typename T>
T FromBytes(const uint8_t* b, bool bigEndian)
{
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        // The bytes 12 34 (hex) give 0x1234 in big-endian order, with shifts 8 and 0, and 0x3412
        // otherwise. Shifting values instead of copying memory makes the result independent of the
        // host's byte order.
        size_t shift = 8 * (bigEndian ? sizeof(T) - 1 - i : i);
        // The byte is widened to T before the shift; left as an int, it could not be shifted by
        // the 56 bits that a 64-bit value needs.
        v = static_cast<T>(v | (static_cast<T>(b[i]) << shift));
    }
    return v;
}

template <typename T>
void ToBytes(T v, uint8_t* b, bool bigEndian)
{
    for (size_t i = 0; i < sizeof(T); ++i) {
        size_t shift = 8 * (bigEndian ? sizeof(T) - 1 - i : i);
        b[i] = static_cast<uint8_t>(v >> shift);
    }
}

}  // namespace

CStream::~CStream() = default;

CFileSpec CStream::GetFileSpec() const
{
    return CFileSpec();
}

void CStream::StartWriteBack(uint64_t, uint64_t) {}

int32_t CStream::ReservedOpA()
{
    return 6;
}

int32_t CStream::ReservedOpB(int32_t)
{
    return 6;
}

int32_t CStream::ReservedOpC(int32_t)
{
    return 6;
}

bool CStream::GetReservedFlag() const
{
    return reserved_;
}

bool CStream::IsOpen() const
{
    return true;
}

bool CStream::IsReadOnly() const
{
    return readOnly_;
}

// Moves the shared position, so threads that read one stream at once cannot use this in place of
// ReadBytesConcurrently.
void CStream::ReadBytesAt(void* dst, size_t count, uint64_t offset)
{
    SetPosition(offset);
    ReadBytes(dst, count);
}

// The base class knows no way to read without the position, so it refuses and leaves dst
// untouched. A stream kind that can do it overrides this.
bool CStream::ReadBytesConcurrently(void* dst, size_t count, uint64_t offset)
{
    static_cast<void>(dst);
    static_cast<void>(count);
    static_cast<void>(offset);
    return false;
}

void CStream::ReadShortArray(uint16_t* dst, uint32_t count)
{
    uint8_t scratch[2 * kShortReadChunk];
    while (count > 0) {
        uint32_t n = std::min(count, kShortReadChunk);
        // Cleared for every chunk, so that after a short read the missing values do not repeat
        // data of the previous chunk. A count of 25000 is read as 10240, 10240 and 4520 values.
        std::memset(scratch, 0, 2 * n);
        ReadBytes(scratch, 2 * static_cast<size_t>(n));
        for (uint32_t i = 0; i < n; ++i)
            dst[i] = FromBytes<uint16_t>(scratch + 2 * i, swap_);
        dst += n;
        count -= n;
    }
}

void CStream::WriteShortArray(const uint16_t* src, uint32_t count)
{
    // Sized for the first chunk, which no later one exceeds, and kept on the heap because a full
    // chunk takes 1 MiB. With a count of 0 the loop does not run and nothing is written.
    std::vector<uint8_t> scratch(2 * static_cast<size_t>(std::min(count, kShortWriteChunk)));
    while (count > 0) {
        uint32_t n = std::min(count, kShortWriteChunk);
        for (uint32_t i = 0; i < n; ++i)
            ToBytes<uint16_t>(src[i], scratch.data() + 2 * i, swap_);
        WriteBytes(scratch.data(), 2 * static_cast<size_t>(n));
        src += n;
        count -= n;
    }
}

bool CStream::ReadBool()
{
    return ReadUChar() != 0;
}

int8_t CStream::ReadChar()
{
    return static_cast<int8_t>(ReadUChar());
}

uint8_t CStream::ReadUChar()
{
    uint8_t b = 0;
    ReadBytes(&b, 1);
    return b;
}

int16_t CStream::ReadShort()
{
    return static_cast<int16_t>(ReadUShort());
}

uint16_t CStream::ReadUShort()
{
    uint8_t b[2] = {};
    ReadBytes(b, 2);
    return FromBytes<uint16_t>(b, swap_);
}

uint32_t CStream::ReadULong()
{
    uint8_t b[4] = {};
    ReadBytes(b, 4);
    return FromBytes<uint32_t>(b, swap_);
}

float CStream::ReadFloat()
{
    // Reading the bit pattern as an integer applies the swap flag to floats as well.
    return std::bit_cast<float>(ReadULong());
}

// Not the counterpart of WriteDouble. With the swap flag set, 1.0 is expected here as 3F F0 and
// six zero bytes, but WriteDouble puts out four zero bytes and then 3F F0 00 00;
// ReadDoubleSwappedWords reads that form.
double CStream::ReadDouble()
{
    uint8_t b[8] = {};
    ReadBytes(b, 8);
    return std::bit_cast<double>(FromBytes<uint64_t>(b, swap_));
}

double CStream::ReadDoubleSwappedWords()
{
    // The two reads are separate statements because their order matters: the first word in the
    // stream must land in first.
    uint32_t first = ReadULong();
    uint32_t second = ReadULong();
    uint64_t high = swap_ ? second : first;
    uint64_t low = swap_ ? first : second;
    return std::bit_cast<double>(high << 32 | low);
}

// The 0 byte is stored as well. When maxLen cuts the text short, its remaining bytes stay in the
// stream and the next read starts with them. A maxLen of 0 or less reads nothing.
void CStream::ReadCString(char* buf, int16_t maxLen)
{
    for (int16_t i = 0; i < maxLen; ++i) {
        char c = 0;
        ReadBytes(&c, 1);
        buf[i] = c;
        if (c == 0)
            break;
    }
}

std::string CStream::ReadString()
{
    std::string text;
    for (;;) {
        // A read that finds no byte leaves the 0, which ends the text.
        char c = 0;
        ReadBytes(&c, 1);
        if (c == 0)
            return text;
        text.push_back(c);
    }
}

void CStream::ReadULongArray(uint32_t* dst, uint32_t count)
{
    uint8_t scratch[4 * kLongReadChunk];
    while (count > 0) {
        uint32_t n = std::min(count, kLongReadChunk);
        std::memset(scratch, 0, 4 * n);
        ReadBytes(scratch, 4 * static_cast<size_t>(n));
        for (uint32_t i = 0; i < n; ++i)
            dst[i] = FromBytes<uint32_t>(scratch + 4 * i, swap_);
        dst += n;
        count -= n;
    }
}

void CStream::WriteChar(int value)
{
    WriteUChar(static_cast<unsigned>(value));
}

void CStream::WriteUChar(unsigned value)
{
    // Keeps the low 8 bits: -1 is written as 255 and 300 as 44.
    auto b = static_cast<uint8_t>(value);
    WriteBytes(&b, 1);
}

void CStream::WriteShort(int16_t value)
{
    WriteUShort(static_cast<uint16_t>(value));
}

// Scalars go out one byte per call, most significant first when the swap flag is set.
void CStream::WriteUShort(uint16_t value)
{
    uint8_t b[2];
    ToBytes(value, b, swap_);
    WriteBytes(&b[0], 1);
    WriteBytes(&b[1], 1);
}

void CStream::WriteULong(uint32_t value)
{
    uint8_t b[4];
    ToBytes(value, b, swap_);
    for (uint8_t byte : b)
        WriteBytes(&byte, 1);
}

void CStream::WriteFloat(float value)
{
    WriteULong(std::bit_cast<uint32_t>(value));
}

void CStream::WriteDouble(double value)
{
    uint64_t bits = std::bit_cast<uint64_t>(value);
    auto high = static_cast<uint32_t>(bits >> 32);
    auto low = static_cast<uint32_t>(bits);
    // Only the order of the words is chosen here; WriteULong orders the bytes inside each word by
    // the same flag.
    WriteULong(swap_ ? low : high);
    WriteULong(swap_ ? high : low);
}

void CStream::WriteCString(const char* text)
{
    // A null pointer is written like the empty string, as a single 0 byte.
    if (text == nullptr)
        text = "";
    WriteBytes(text, std::strlen(text) + 1);
}

// The terminating 0 is what ReadString stops at, so text with a 0 inside is written whole but read
// back only up to that 0.
void CStream::WriteString(const std::string& text)
{
    WriteBytes(text.c_str(), text.size() + 1);
}

void CStream::WriteULongArray(const uint32_t* src, uint32_t count)
{
    uint8_t scratch[4 * kLongWriteChunk];
    while (count > 0) {
        uint32_t n = std::min(count, kLongWriteChunk);
        for (uint32_t i = 0; i < n; ++i)
            ToBytes<uint32_t>(src[i], scratch + 4 * i, swap_);
        WriteBytes(scratch, 4 * static_cast<size_t>(n));
        src += n;
        count -= n;
    }
}

// Copies raw bytes, so the swap flags of the two streams play no part.
void CStream::CopyFrom(CStream& src, uint64_t count)
{
    uint64_t size = src.GetSize();
    uint64_t position = src.GetPosition();
    // The comparison keeps the unsigned difference from wrapping when the source stands past its
    // end. With size 100 and position 30, a count of 50 copies 50 bytes, while 80 or 0 copies 70.
    uint64_t available = size > position ? size - position : 0;
    uint64_t n = count > 0 && count <= available ? count : available;
    if (n == 0)
        return;
    std::vector<uint8_t> scratch(static_cast<size_t>(std::min(n, kCopyChunk)));
    while (n > 0) {
        // The last step shrinks to what is left: 250 MiB goes over as 100, 100 and 50.
        size_t step = static_cast<size_t>(std::min<uint64_t>(scratch.size(), n));
        src.ReadBytes(scratch.data(), step);
        WriteBytes(scratch.data(), step);
        n -= step;
    }
}
