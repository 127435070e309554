/*
 * Writes JPEG markers, segments and coded bits into a memory buffer of known size. Everything goes
 * through sink_, which SetBuffer must set up first; once full, it drops later stores. BeginSegment
 * and EndSegment work as a pair and cannot nest, as they share one segmentStart_.
 */
#include "core/codecs/JpegStreamWriter.h"

#include "core/codecs/LosslessJpegPrivate.h"

using namespace LosslessJpeg;

void CJpegStreamWriter::sSink::StoreWord(uint32_t word)
{
    // full sticks, so a single byte cannot slip in after a dropped word and leave a gap in the
    // stream.
    if (full || pos + 4 > end) {
        full = true;
        return;
    }
    StoreLittleEndian32(buffer + pos, word);
    pos += 4;
}

void CJpegStreamWriter::sSink::StoreByte(uint8_t byte)
{
    if (full || pos + 1 > end) {
        full = true;
        return;
    }
    buffer[pos++] = byte;
}

void CJpegStreamWriter::sSink::PutBitsStuffed(uint32_t value, int n)
{
    acc = (acc << n) | value;
    bits += n;
    // Seven pending 1-bits plus another 1 store FF, then 00, so coded data cannot look like a
    // marker.
    while (bits >= 8) {
        bits -= 8;
        uint8_t byte = static_cast<uint8_t>(acc >> bits);
        StoreByte(byte);
        if (byte == kMarkerPrefix)
            StoreByte(0);
    }
    acc &= (uint64_t{1} << bits) - 1;
}

void CJpegStreamWriter::sSink::FlushWords()
{
    // bits is 1 to 31 here, so the shift stays in range; 5 pending bits move up by 27.
    if (bits > 0)
        StoreWord(static_cast<uint32_t>(acc << (32 - bits)));
    acc = 0;
    bits = 0;
}

void CJpegStreamWriter::sSink::FlushBytes()
{
    // T.81 pads the last byte with 1-bits.
    if (bits > 0)
        PutBitsStuffed((1u << (8 - bits)) - 1u, 8 - bits);
    acc = 0;
    bits = 0;
}

CJpegStreamWriter::CJpegStreamWriter(uint16_t x, uint16_t y, uint8_t nf, const uint16_t* samples)
    : samples_(samples), frame_(sJpegFrame::Initial())
{
    frame_.type = kLosslessFrameType;
    frame_.precision = 16;
    frame_.x = x;
    frame_.y = y;
    frame_.nf = nf;
}

CJpegStreamWriter::~CJpegStreamWriter() = default;

void CJpegStreamWriter::FlushBits() { sink_.FlushWords(); }

void CJpegStreamWriter::GatherStatistics() {}

uint64_t CJpegStreamWriter::Capacity() const
{
    return capacity_ != 0 ? capacity_ : RowWidth() * frame_.y * 2;
}

void CJpegStreamWriter::SetBuffer(uint8_t* buffer, uint32_t capacity)
{
    output_ = buffer;
    capacity_ = capacity;
    sink_ = sSink{};
    sink_.buffer = buffer;
    // Capacity reads capacity_, so that is set above.
    sink_.end = buffer != nullptr ? Capacity() : 0;
    dataStart_ = 0;
}

void CJpegStreamWriter::PutMarker(uint8_t code)
{
    PutByte(kMarkerPrefix);
    PutByte(code);
}

void CJpegStreamWriter::PutWord16(uint16_t value)
{
    PutByte(static_cast<uint8_t>(value >> 8));
    PutByte(static_cast<uint8_t>(value));
}

void CJpegStreamWriter::BeginSegment(uint8_t code)
{
    PutMarker(code);
    segmentStart_ = sink_.pos;
    PutWord16(0);
}

void CJpegStreamWriter::EndSegment()
{
    if (sink_.full)
        return;
    // Counts the two length bytes but neither the marker nor the fill byte.
    uint64_t length = sink_.pos - segmentStart_;
    sink_.buffer[segmentStart_] = static_cast<uint8_t>(length >> 8);
    sink_.buffer[segmentStart_ + 1] = static_cast<uint8_t>(length);
    if (length & 1)
        PutByte(kMarkerPrefix);
}

void CJpegStreamWriter::EmitRestart(uint32_t row)
{
    // Pending bits go out first, so the recorded position is that of the marker's 0xFF.
    FlushBits();
    // Needs an interval above 0. With 8 rows per interval, row 24 gives 3 and RST3; row 72 gives
    // 9, which wraps to RST1.
    uint32_t interval = row / static_cast<uint32_t>(restartInterval_);
    if (interval < restartPositions_.size())
        restartPositions_[interval] = static_cast<uint32_t>(sink_.pos);
    PutMarker(static_cast<uint8_t>(kRST0 + (interval & 7)));
}
