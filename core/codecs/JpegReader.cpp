/*
 * Parses the header of a JPEG stream held in memory, from SOI through the first SOS segment, and
 * keeps what it reads as records. ParseMarkers takes one marker at a time and passes control to
 * that segment's reader, which notes where the length field starts, pulls fields through FetchByte
 * and ReadWord, and moves on with SkipRest. They share position_ and error_: the first error
 * sticks and ends the parsing loop. ResetState also drops the input, so SetInputBuffer has to
 * follow it and precede Decode. The decoded count and published frame size are atomics because
 * GetSafeSampleCount may run on another thread.
 */
#include "core/codecs/JpegReader.h"

#include "core/codecs/LosslessJpegPrivate.h"
#include "core/foundation/DebugManager.h"

#include <algorithm>
#include <cstring>

using namespace LosslessJpeg;

namespace {

/// A second record with the same key replaces the first; new keys append, in order of
/// first appearance.
template <typename Record, typename Key>
void StoreReplacing(std::vector<Record>& records, const Record& record, Key key)
{
    // Replacing in place keeps a record's index, so GetFrame, which takes the front, still returns
    // the frame type seen first, with its latest contents.
    auto same = std::find_if(records.begin(), records.end(), [&](const Record& r) { return key(r) == key(record); });
    if (same != records.end())
        *same = record;
    else
        records.push_back(record);
}

}  // namespace

CJpegReader::CJpegReader() = default;

CJpegReader::~CJpegReader() = default;

uint32_t CJpegReader::Read(uint8_t* destination, uint32_t count)
{
    // position_ may already be past length_, and the unsigned subtraction would then wrap to a
    // huge count.
    uint64_t available = position_ < length_ ? length_ - position_ : 0;
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, available));
    if (n > 0)
        std::memcpy(destination, input_ + position_, n);
    position_ += n;
    return n;
}

int32_t CJpegReader::Decode(uint16_t* /*output*/, int32_t /*mode*/, int32_t /*rows*/)
{
    // The result is 0 even when parsing fails; callers learn of a failure from GetError.
    ParseMarkers();
    return 0;
}

void CJpegReader::SetInputBuffer(const uint8_t* bytes, uint32_t length)
{
    input_ = bytes;
    length_ = bytes != nullptr ? length : 0;
    position_ = 0;
}

void CJpegReader::SetError(uint32_t code)
{
    if (code == 0)
        return;
    DebugLog("CJpegReader::SetError(%d) err was %d pos %d byte %d/%d", static_cast<int>(code),
             static_cast<int>(error_), static_cast<int>(GetDecodedCount()), static_cast<int>(GetPosition()),
             static_cast<int>(length_));
    if (error_ == 0)
        error_ = code;
}

uint32_t CJpegReader::GetRowWidth() const
{
    const sJpegFrame* frame = GetFrame();
    // Fits easily in 32 bits: at most 65535 * 255 = 16711425.
    return frame != nullptr ? static_cast<uint32_t>(frame->x) * frame->nf : 0;
}

int32_t CJpegReader::GetSafeSampleCount() const
{
    const int64_t width = publishedRowWidth_.load(std::memory_order_acquire);
    const int64_t height = publishedHeight_.load(std::memory_order_acquire);
    // No frame is published yet; this also keeps the division below from dividing by zero.
    if (width == 0)
        return 0;
    int32_t decoded = GetDecodedCount();
    int64_t rows = decoded / width;
    if (rows >= height)
        return decoded;
    // With rows 6000 samples wide, 128 finished rows still give 0, while 129 give (129 - 64) *
    // 6000 = 390000.
    if (rows <= 128)
        return 0;
    return static_cast<int32_t>((rows - 64) * width);
}

void CJpegReader::ResetState()
{
    error_ = 0;
    huffmanTables_.clear();
    quantTables_.clear();
    frames_.clear();
    appSegments_.clear();
    scan_.reset();
    // -1 means that no DRI segment was seen, as distinct from a stored interval of 0.
    restartInterval_ = -1;
    length_ = 0;
    position_ = 0;
    input_ = nullptr;
    output_ = nullptr;
    outputEnd_ = nullptr;
    firstRow_ = 0;
    rowCount_ = 0;
    SetDecodedCount(0);
    publishedRowWidth_.store(0, std::memory_order_release);
    publishedHeight_.store(0, std::memory_order_release);
    bits_ = 0;
    bitCount_ = 0;
}

uint8_t CJpegReader::FetchByte()
{
    if (position_ < length_)
        return input_[position_++];
    // With a length set, running out is an error at once. With length 0 the byte is asked of the
    // virtual Read, which an override can serve from elsewhere; the Read in this class copies
    // nothing then, so the error is recorded all the same.
    if (length_ != 0) {
        SetError(kJpegErrExhausted);
        return 0;
    }
    uint8_t byte = 0;
    if (Read(&byte, 1) != 1)
        SetError(kJpegErrExhausted);
    return byte;
}

uint16_t CJpegReader::ReadWord()
{
    // The high byte is fetched in its own statement because the operands of | have no fixed order
    // of evaluation. Bytes 01 A2 give 0x01A2.
    uint16_t high = FetchByte();
    return static_cast<uint16_t>(high << 8 | FetchByte());
}

uint32_t CJpegReader::FetchWord()
{
    // Takes four bytes or none: with three left, the position stays put and the error is recorded.
    if (position_ + 4 <= length_) {
        uint32_t word = LoadLittleEndian32(input_ + position_);
        position_ += 4;
        return word;
    }
    SetError(kJpegErrExhausted);
    return 0;
}

uint8_t CJpegReader::NextMarker()
{
    if (FetchByte() != kMarkerPrefix) {
        SetError(kJpegErrNoMarker);
        return 0;
    }
    uint8_t code = kMarkerPrefix;
    // A marker may be preceded by extra 0xFF fill bytes: FF FF C4 returns C4. This also passes
    // over the fill byte the stream writer adds after a segment of odd length.
    while (code == kMarkerPrefix && error_ == 0)
        code = FetchByte();
    return code;
}

void CJpegReader::SkipRest(uint64_t segmentStart, uint32_t length)
{
    uint64_t end = segmentStart + length;
    // A length too small for what was already read leaves the position alone, so parsing never
    // moves backwards. With a start of 20, a length of 10 and the position at 28, the skip goes to
    // 30.
    if (end <= position_)
        return;
    if (end > length_) {
        position_ = length_;
        SetError(kJpegErrExhausted);
        return;
    }
    position_ = end;
}

void CJpegReader::SkipSegment()
{
    // Taken before ReadWord, since a segment's length counts its own two bytes.
    uint64_t start = position_;
    SkipRest(start, ReadWord());
}

void CJpegReader::ReadFrameHeader(uint8_t code)
{
    uint64_t start = position_;
    uint16_t length = ReadWord();
    if (length < 8) {
        SetError(kJpegErrFrameLength);
        return;
    }
    sJpegFrame frame = sJpegFrame::Initial();
    frame.type = code & 7;
    frame.precision = FetchByte();
    frame.y = ReadWord();
    frame.x = ReadWord();
    frame.nf = FetchByte();
    // Only the component specifications inside the segment are read, at most 12.
    int inSegment = (length - 8) / 3;
    // A length of 14 has room for (14 - 8) / 3 = 2 components. Those not read keep the values from
    // Initial, while nf keeps the number in the stream, which GetRowWidth uses.
    int stored = std::min({static_cast<int>(frame.nf), sJpegFrame::kMaxComponents, inSegment});
    for (int k = 0; k < stored; ++k) {
        sJpegFrameComponent& c = frame.components[static_cast<size_t>(k)];
        c.identifier = FetchByte();
        uint8_t hv = FetchByte();
        c.h = hv >> 4;
        c.v = hv & 0x0F;
        c.quantSelector = FetchByte();
    }
    if (error_ != 0)
        return;
    StoreReplacing(frames_, frame, [](const sJpegFrame& f) { return f.type; });
    SkipRest(start, length);
}

void CJpegReader::ReadHuffmanTables()
{
    uint64_t start = position_;
    uint16_t length = ReadWord();
    uint64_t end = start + length;
    // One segment may hold several tables. Each needs at least 17 bytes, the class byte and 16
    // counts; a shorter remainder is left to SkipRest.
    while (error_ == 0 && position_ + 17 <= end) {
        uint8_t tcTh = FetchByte();
        std::array<uint8_t, 16> counts{};
        unsigned total = 0;
        for (uint8_t& c : counts) {
            c = FetchByte();
            total += c;
        }
        // Has to come before the symbols are read, as the array below holds 256.
        if (total > 256) {
            SetError(kJpegErrHuffmanCounts);
            return;
        }
        std::array<uint8_t, 256> symbols{};
        for (unsigned i = 0; i < total; ++i)
            symbols[i] = FetchByte();
        if (error_ != 0)
            return;
        sJpegHuffmanTable table;
        if (!table.Build(tcTh, counts, std::span<const uint8_t>(symbols.data(), total))) {
            SetError(kJpegErrBadHuffman);
            return;
        }
        // The key is the whole class and id byte, so tables of different class with the same id
        // are kept side by side.
        StoreReplacing(huffmanTables_, table, [](const sJpegHuffmanTable& t) { return t.classAndId; });
    }
    SkipRest(start, length);
}

void CJpegReader::ReadQuantTables()
{
    uint64_t start = position_;
    uint16_t length = ReadWord();
    uint64_t end = start + length;
    while (error_ == 0 && position_ < end) {
        uint8_t pqTq = FetchByte();
        sJpegQuantTable table;
        table.tq = pqTq & 0x0F;
        table.precision = pqTq >> 4;
        if (table.precision > 1) {
            SetError(kJpegErrQuantPrecision);
            return;
        }
        // position_ - 1 is where this table began; a 16-bit table takes 1 + 64 * 2 = 129 bytes.
        if (table.precision == 1 && end - (position_ - 1) < 129) {
            SetError(kJpegErrQuantLength);
            return;
        }
        for (uint16_t& v : table.values)
            v = table.precision == 1 ? ReadWord() : FetchByte();
        if (error_ != 0)
            return;
        StoreReplacing(quantTables_, table, [](const sJpegQuantTable& t) { return t.tq; });
    }
    SkipRest(start, length);
}

void CJpegReader::ReadRestartInterval()
{
    uint64_t start = position_;
    uint16_t length = ReadWord();
    // A usable segment has at least 4 bytes: the length field and a 16-bit interval.
    if (length <= 3) {
        SetError(kJpegErrRestartLength);
        return;
    }
    restartInterval_ = ReadWord();
    SkipRest(start, length);
}

void CJpegReader::ReadAppSegment(uint8_t code)
{
    uint64_t start = position_;
    uint16_t length = ReadWord();
    sJpegAppSegment segment;
    segment.marker = static_cast<uint8_t>(code - kAPP0);
    // A length of 0 or 1 gives an empty payload instead of wrapping around.
    uint32_t payload = length >= 2 ? length - 2u : 0u;
    if (error_ != 0)
        return;
    // The payload is copied straight from the input, without FetchByte's check, so it must lie
    // wholly inside it.
    if (position_ + payload > length_) {
        position_ = length_;
        SetError(kJpegErrExhausted);
        return;
    }
    segment.payload.assign(input_ + position_, input_ + position_ + payload);
    position_ += payload;
    // Segments with the same marker are all kept, in stream order, unlike tables and frames.
    appSegments_.push_back(std::move(segment));
    SkipRest(start, length);
}

void CJpegReader::ReadScanHeader()
{
    uint64_t start = position_;
    uint16_t length = ReadWord();
    if (length < 6) {
        SetError(kJpegErrScanLength);
        return;
    }
    // Filled aside and moved into scan_ only when complete, so a failed header leaves scan_ as it
    // was.
    auto scan = std::make_unique<sJpegScan>();
    scan->ns = FetchByte();
    // Checked before the loop, which would otherwise index past the component array.
    if (scan->ns > sJpegScan::kMaxComponents) {
        SetError(kJpegErrScanComponents);
        return;
    }
    for (int k = 0; k < scan->ns; ++k) {
        sJpegScanComponent& c = scan->components[static_cast<size_t>(k)];
        c.cs = FetchByte();
        uint8_t tdTa = FetchByte();
        c.td = tdTa >> 4;
        c.ta = tdTa & 0x0F;
    }
    scan->ss = FetchByte();
    scan->se = FetchByte();
    scan->ahAl = FetchByte();
    if (error_ != 0)
        return;
    scan_ = std::move(scan);
    SkipRest(start, length);
}

void CJpegReader::ParseMarkers()
{
    if (NextMarker() != kSOI) {
        // SetError keeps an earlier code, so a stream whose first byte is not 0xFF still reports
        // kJpegErrNoMarker.
        SetError(kJpegErrNoSOI);
        return;
    }
    while (error_ == 0) {
        uint8_t code = NextMarker();
        if (error_ != 0)
            break;
        if (code == kSOS) {
            // Parsing ends here with position_ just behind the scan header, where the coded data
            // begins.
            ReadScanHeader();
            break;
        }
        if (code == kSOI || code == kEOI)
            continue;  // no length field
        // DHT must be tested before the SOF range, because its code C4 lies inside it. DAC, CC,
        // lies there too and is excluded by name, then skipped below.
        if (code == kDHT)
            ReadHuffmanTables();
        else if (code == kDQT)
            ReadQuantTables();
        else if (code == kDRI)
            ReadRestartInterval();
        else if (code >= kSOF0 && code <= kSOF15 && code != kDAC)
            ReadFrameHeader(code);
        else if (code >= kAPP0 && code <= kAPP15)
            ReadAppSegment(code);
        else if (code == kDAC || code == kDNL || code == kDHP || code == kEXP || code == kJPG0 || code == kJPG13 ||
                 code == kCOM)
            SkipSegment();
        else
            SetError(kJpegErrBadMarker);
    }
}
