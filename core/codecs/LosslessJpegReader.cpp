#include "core/codecs/LosslessJpegReader.h"

#include "core/codecs/LosslessJpegPrivate.h"
#include "core/codecs/LosslessJpegReaderPrivate.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/Progress.h"

#include <algorithm>
#include <cstring>

using namespace LosslessJpeg;

namespace {

constexpr uint8_t kMaxSymbol = 30;
/// A stream may carry more than this many samples only if the decoded count could hold
/// them; it is a 32-bit signed value.
constexpr uint64_t kMaxSamples = 0x7FFFFFFF;
/// The bytes that DecodeBuffer keeps of a first chunk whose headers are incomplete.
constexpr uint32_t kMaxHeaderBytes = 100000;
/// Any sample takes at most 32 bits (a 16-bit code and 16 additional bits), so a row
/// whose input holds 4 bytes per sample surely has all its bits.
constexpr uint64_t kMaxBytesPerSample = 4;

}  // namespace

CLosslessJpegReader::CLosslessJpegReader() = default;

CLosslessJpegReader::~CLosslessJpegReader() = default;

void CLosslessJpegReader::Reset()
{
    ResetState();
    pairTable_.clear();
    singleTable_.clear();
    pairBits_ = 0;
    singleBits_ = 0;
    carry_.clear();
    carryLength_ = 0;
    headersParsed_ = false;
    tablesBuilt_ = false;
    headerBytes_.clear();
    stripFirst_ = 0;
    stripEnd_ = 0;
}

int32_t CLosslessJpegReader::EndRow() const
{
    const sJpegFrame* frame = GetFrame();
    if (frame == nullptr)
        return 0;
    return stripEnd_ > 0 && stripEnd_ < frame->y ? stripEnd_ : frame->y;
}

bool CLosslessJpegReader::IsComplete() const
{
    uint32_t width = GetRowWidth();
    return GetFrame() != nullptr && width > 0 && GetDecodedCount() / width >= static_cast<uint32_t>(EndRow());
}

int32_t CLosslessJpegReader::BeginStrip(int32_t firstRow, int32_t endRow, const uint8_t* headers,
                                        uint32_t headerLength)
{
    if (firstRow < 0 || endRow <= firstRow) {
        SetError(kJpegErrStartRow);
        return Result();
    }
    stripFirst_ = firstRow;
    stripEnd_ = endRow;
    if (firstRow == 0)
        return 0;
    SetInputBuffer(headers, headerLength);
    int32_t r = ReadHeaders();
    if (r < 0)
        return r;
    if (restartInterval_ <= 0 || firstRow % restartInterval_ != 0 || firstRow >= GetFrame()->y) {
        SetError(kJpegErrRestart);
        return Result();
    }
    headersParsed_ = true;
    carry_.assign(GetRowWidth() * 8 + 100, 0);
    carryLength_ = 0;
    SetDecodedCount(static_cast<int32_t>(static_cast<uint64_t>(firstRow) * GetRowWidth()));
    // The output comes with the first chunk; the headers' bytes are not kept.
    output_ = nullptr;
    input_ = nullptr;
    length_ = 0;
    position_ = 0;
    bits_ = 0;
    bitCount_ = 0;
    return 0;
}

int32_t CLosslessJpegReader::Result() const
{
    if (error_ == kJpegErrCancelled)
        return -1;
    if (error_ != 0)
        return -static_cast<int32_t>(error_);
    return GetDecodedCount();
}

int32_t CLosslessJpegReader::ReadHeaders()
{
    ParseMarkers();
    const sJpegFrame* frame = GetFrame();
    bool ss9 = scan_ && scan_->ss == 9;
    if (!scan_)
        SetError(kJpegErrMissingSegment);
    else if (huffmanTables_.empty() && !(frame != nullptr && frame->type == kLosslessFrameType && ss9))
        SetError(kJpegErrMissingSegment);
    if (huffmanTables_.size() > 1 || !quantTables_.empty())
        SetError(kJpegErrTooManyTables);
    if (frame == nullptr || frame->type != kLosslessFrameType)
        SetError(kJpegErrMissingSegment);
    // The decoded count is a 32-bit signed number of samples, and a frame without samples
    // has no rows to decode.
    if (error_ == 0) {
        uint64_t samples = static_cast<uint64_t>(frame->x) * frame->nf * frame->y;
        if (samples == 0 || samples > kMaxSamples)
            SetError(kJpegErrFrameSize);
    }
    // Rows are X x Nf samples. Selection value 8 codes one component per row, and a
    // byte-packed scan interleaves every component of the frame; anything else would
    // leave part of each row undecoded.
    if (error_ == 0 && frame->nf > 1) {
        const int ss = scan_->ss;
        if (ss == 8 || (!IsWordPacked(ss) && scan_->ns != frame->nf))
            SetError(kJpegErrLayout);
    }
    if (error_ == 0 && !ss9)
        BuildLookupTables();
    tablesBuilt_ = error_ == 0;
    if (tablesBuilt_) {
        publishedHeight_.store(frame->y, std::memory_order_release);
        publishedRowWidth_.store(GetRowWidth(), std::memory_order_release);
    }
    return error_ == 0 ? 0 : -static_cast<int32_t>(error_);
}

void CLosslessJpegReader::BuildLookupTables()
{
    const sJpegHuffmanTable& table = huffmanTables_.front();
    int n = table.codeCount;
    singleBits_ = n > 0 ? table.codes[static_cast<size_t>(n) - 1].length : 0;
    // The codes at the end of the table made of ones and one final zero are the long
    // tail of rare categories; pairing every code with the shortest of them keeps two
    // common codes in one lookup.
    int tail = 0;
    for (int i = n - 1; i >= 0; --i) {
        const sJpegHuffmanCode& c = table.codes[static_cast<size_t>(i)];
        if (c.length < 2 || c.code != (1u << c.length) - 2u)
            break;
        tail = c.length;
    }
    pairBits_ = std::min(std::max(singleBits_, 2 * tail), kMaxPairBits);

    for (int i = 0; i < n; ++i) {
        if (table.codes[static_cast<size_t>(i)].symbol > kMaxSymbol) {
            SetError(kJpegErrHuffmanSymbol);
            return;
        }
    }
    const int L = singleBits_;
    const int T = pairBits_;
    singleTable_.assign(size_t{1} << L, 0);
    pairTable_.assign(size_t{1} << T, 0);
    for (int i = 0; i < n; ++i) {
        const sJpegHuffmanCode& a = table.codes[static_cast<size_t>(i)];
        const int la = a.length;
        const uint32_t ga = a.symbol;
        uint32_t first = static_cast<uint32_t>(a.code) << (L - la);
        std::fill_n(singleTable_.begin() + first, size_t{1} << (L - la), static_cast<uint16_t>(ga << 11 | la));
        for (int j = 0; j < n; ++j) {
            const sJpegHuffmanCode& b = table.codes[static_cast<size_t>(j)];
            const int lb = b.length;
            const uint32_t gb = b.symbol;
            if (la + lb <= T) {
                uint32_t base = ((static_cast<uint32_t>(a.code) << lb) | b.code) << (T - la - lb);
                std::fill_n(pairTable_.begin() + base, size_t{1} << (T - la - lb),
                            static_cast<uint16_t>(ga << 11 | gb << 6 | (la + lb)));
            } else {
                int rest = T - la;
                uint32_t index = (static_cast<uint32_t>(a.code) << rest) | (static_cast<uint32_t>(b.code) >> (lb - rest));
                pairTable_[index] = static_cast<uint16_t>(ga << 11 | kIncompleteSecond << 6 | la);
            }
        }
    }
}

int32_t CLosslessJpegReader::Decode(uint16_t* output, int32_t mode, int32_t rows)
{
    uint32_t width = GetRowWidth();
    if (rows == -1 && mode == kDecodeAll && GetDecodedCount() > 0 && width > 0) {
        output += GetDecodedCount();
        rows = GetFrame()->y - static_cast<int32_t>(GetDecodedCount() / width);
        mode = kDecodeContinue;
    }
    if (mode == kDecodeAll || mode == kDecodeHeaders) {
        int32_t r = ReadHeaders();
        if (r < 0)
            return r;
    } else if (!tablesBuilt_ && error_ == 0) {
        SetError(kJpegErrMissingSegment);  // nothing to continue: the headers were never read
    }
    if (error_ != 0)
        return Result();
    width = GetRowWidth();
    output_ = output;
    firstRow_ = static_cast<int32_t>(GetDecodedCount() / width);
    rowCount_ = rows < 0 ? GetFrame()->y - firstRow_ : rows;
    if (mode == kDecodeHeaders)
        return GetDecodedCount();
    DecodeRows(true);
    return Result();
}

bool CLosslessJpegReader::CheckRestart(sBitState& s) const
{
    // With word packing a whole word may have been fetched past the row's end: then the
    // marker stands 4 bytes back.
    uint64_t p = s.pos;
    if (!s.stopAtRestart && s.count >= 32 && p >= 4)
        p -= 4;
    if (p + 2 > s.length || s.input[p] != kMarkerPrefix || s.input[p + 1] < kRST0 || s.input[p + 1] > kRST7)
        return false;
    s.pos = p + 2;
    s.bits = 0;
    s.count = 0;
    s.padBits = 0;
    return true;
}

void CLosslessJpegReader::DecodeRows(bool oneShot, bool final)
{
    const int32_t ss = SelectionValue();
    const uint64_t width = GetRowWidth();
    const int32_t Y = EndRow();
    int32_t row0 = static_cast<int32_t>(GetDecodedCount() / width);
    if (GetDecodedCount() == 0) {
        bits_ = 0;
        bitCount_ = 0;
    }
    bool firstRowMode = row0 == 0;
    if (output_ == nullptr) {
        SetError(kJpegErrOutputEnd);  // rows were asked for with nowhere to put them
        return;
    }
    if (row0 < firstRow_ || (row0 == firstRow_ && row0 != 0 && UsesRowAbove(ss))) {
        SetError(kJpegErrStartRow);
        return;
    }

    // Asked once per call: the row correction of damaged selection-value-8 streams.
    const bool correct = ss == 8 && IsDebugKeySet("CorrectLossLessImage");

    sBitState s{bits_, bitCount_, position_, 0, input_, length_, !IsWordPacked(ss) && restartInterval_ > 0};
    const int64_t endRow = oneShot ? std::min<int64_t>(Y, static_cast<int64_t>(firstRow_) + rowCount_) : Y;
    // The input counts as ample while what is left exceeds 2 bits per sample still to
    // decode: then a row that runs out of input is a damaged stream. Otherwise the bytes
    // may still be arriving, and a row that runs out is taken back, to be decoded again
    // when more input is there.
    bool ample = oneShot;
    const int64_t progressRows = endRow - row0 > 0 ? endRow - row0 : 1;

    for (int32_t row = row0; row < endRow; ++row) {
        if (ample && static_cast<uint64_t>(endRow - row) * width / 4 + s.pos >= length_)
            ample = false;
        const bool mayRunOut = !ample && !final && s.pos + kMaxBytesPerSample * width > length_;
        if ((row & 15) == 7 && progress_ != nullptr) {
            // The progress object maps the fraction of this decode onto its current
            // sub-range itself.
            progress_->SetFraction(static_cast<double>(row - row0) / static_cast<double>(progressRows));
            if (progress_->IsCancelled()) {
                error_ = error_ == 0 ? kJpegErrCancelled : error_;
                break;
            }
        }
        const sBitState before = s;
        const bool firstRowModeBefore = firstRowMode;
        if (restartInterval_ > 0 && row % restartInterval_ == 0 && CheckRestart(s)) {
            firstRowMode = true;
        } else if (row == stripFirst_ && row > 0) {
            // A strip decoded on its own must begin at its restart: without one its first
            // row would need the row above, which belongs to another strip.
            SetError(kJpegErrRestart);
            break;
        }
        uint16_t* rowStart = output_ + static_cast<uint64_t>(row - firstRow_) * width;
        if (outputEnd_ != nullptr && (rowStart > outputEnd_ || static_cast<uint64_t>(outputEnd_ - rowStart) < width)) {
            s = before;
            SetError(kJpegErrOutputEnd);
            break;
        }
        bool overran;
        if (ss == 8) {
            overran = !DecodePredictor8(row, s, correct);
        } else {
            if (ss == 9)
                DecodeRowPredictor9(row, s);
            else if (ss == 10 || ss == 11)
                DecodeRowPairs(row, s);
            else if (ss == 12)
                DecodeRowPredictor12(row, s);
            else
                DecodeRowDefault(row, firstRowMode, s);
            firstRowMode = false;
            overran = s.Overran();
        }
        if (error_ != 0)
            break;
        if (overran) {
            // Selection value 8 rows always wait for more input; the others only while
            // the input may still grow.
            if (ss == 8 || mayRunOut) {
                s = before;
                firstRowMode = firstRowModeBefore;
                if (final)
                    SetError(kJpegErrExhausted);
            } else {
                SetError(kJpegErrExhausted);
            }
            break;
        }
        s.DropPadding();
        SetDecodedCount(static_cast<int32_t>((static_cast<uint64_t>(row) + 1) * width));
    }
    bits_ = s.bits;
    bitCount_ = s.count;
    position_ = s.pos;
    if (IsWordPacked(ss) && IsComplete() && bitCount_ > 32 && position_ >= 4) {
        position_ -= 4;  // an unconsumed prefetched word is given back
        bitCount_ -= 32;
        bits_ &= ~(~0ull >> bitCount_);
    }
}

bool CLosslessJpegReader::DecodePredictor8(int32_t row, sBitState& s, bool correct)
{
    const sJpegFrame& frame = *GetFrame();
    if (row < 0 || row >= frame.y) {
        DebugLog("DecodePredictor8(%d)\n", row);
        return s.pos < s.length;
    }
    const sPairTables tables{pairTable_.data(), singleTable_.data(), pairBits_, singleBits_};
    const int32_t X = frame.x;
    uint16_t* out = output_ + static_cast<uint64_t>(row - firstRow_) * GetRowWidth();
    const sBitState start = s;
    uint32_t even = kRowStartValue;
    uint32_t odd = kRowStartValue;
    for (int32_t col = 0; col < X; col += 2) {
        int32_t d0, d1;
        DecodePair(s, tables, d0, d1);
        even += static_cast<uint32_t>(d0);
        odd += static_cast<uint32_t>(d1);
        out[col] = static_cast<uint16_t>(even);
        if (col + 1 < X)
            out[col + 1] = static_cast<uint16_t>(odd);
    }
    // The row is complete when none of the padding was consumed.
    if (s.Overran())
        return false;
    if (correct)
        CorrectRow(row, start, s);
    return !s.Overran();
}

void CLosslessJpegReader::DecodeRowPairs(int32_t row, sBitState& s)
{
    // Selection value 10: sample k continues the running value of component k mod Nf.
    // Selection value 11: groups of 2 Nf samples, the first Nf on running value A, the
    // last Nf on running value B.
    const sJpegFrame& frame = *GetFrame();
    const int32_t ss = SelectionValue();
    const sPairTables tables{pairTable_.data(), singleTable_.data(), pairBits_, singleBits_};
    const uint32_t nf = frame.nf;
    const uint64_t width = GetRowWidth();
    uint16_t* out = output_ + static_cast<uint64_t>(row - firstRow_) * width;
    uint32_t running[256];
    std::fill_n(running, 256, kRowStartValue);
    uint32_t chainA = kRowStartValue;
    uint32_t chainB = kRowStartValue;
    uint32_t component = 0;  // selection value 10: k mod Nf
    uint32_t inGroup = 0;    // selection value 11: k mod 2 Nf
    auto store = [&](uint64_t k, int32_t diff) {
        uint32_t* value;
        if (ss == 10) {
            value = &running[component];
            if (++component == nf)
                component = 0;
        } else {
            value = inGroup < nf ? &chainA : &chainB;
            if (++inGroup == 2 * nf)
                inGroup = 0;
        }
        *value = (*value + static_cast<uint32_t>(diff)) & 0xFFFF;
        out[k] = static_cast<uint16_t>(*value);
    };
    for (uint64_t k = 0; k < width; k += 2) {
        int32_t d0, d1;
        DecodePair(s, tables, d0, d1);
        store(k, d0);
        if (k + 1 < width)
            store(k + 1, d1);
    }
}

void CLosslessJpegReader::DecodeRowPredictor12(int32_t row, sBitState& s)
{
    // Pixels of three samples: one code gives the width g of three two's complement
    // differences, each on the running value of its position within the pixel.
    const int L = singleBits_;
    const uint16_t* single = singleTable_.data();
    const uint64_t width = GetRowWidth();
    uint16_t* out = output_ + static_cast<uint64_t>(row - firstRow_) * width;
    uint32_t running[3] = {0, 0, 0};
    for (uint64_t k = 0; k < width; k += 3) {
        s.RefillWord();
        uint32_t e = single[Peek(s.bits, L)];
        s.Consume(e & 63);
        int g = static_cast<int>(e >> 11);
        for (int i = 0; i < 3; ++i) {
            uint32_t diff = 0;
            if (g > 0) {
                if (s.count < g)
                    s.RefillWord();
                uint32_t v = s.Take(g);
                if (g < 16) {
                    uint32_t sign = 1u << (g - 1);
                    v = (v ^ sign) - sign;
                }
                diff = v;
            }
            running[i] = (running[i] + diff) & 0xFFFF;
            if (k + static_cast<uint64_t>(i) < width)
                out[k + static_cast<uint64_t>(i)] = static_cast<uint16_t>(running[i]);
        }
    }
}

void CLosslessJpegReader::DecodeRowPredictor9(int32_t row, sBitState& s)
{
    // Groups of 8 samples: a 4-bit field n, then one (n+1)-bit two's complement difference
    // per sample on the prediction s(i-2) + floor((s(i-1) - s(i-3)) / 2). Words are taken
    // only when their bits are needed.
    const uint64_t width = GetRowWidth();
    uint16_t* out = output_ + static_cast<uint64_t>(row - firstRow_) * width;
    auto need = [&](int n) {
        if (s.count >= n)
            return;
        uint32_t word = 0;
        if (s.pos + 4 <= s.length) {
            word = LoadLittleEndian32(s.input + s.pos);
            s.pos += 4;
        } else {
            s.padBits += 32;
        }
        s.bits |= static_cast<uint64_t>(word) << (32 - s.count);
        s.count += 32;
    };
    int32_t h1 = 0, h2 = 0, h3 = 0;  // s(i-1), s(i-2), s(i-3)
    for (uint64_t k = 0; k < width && error_ == 0; k += 8) {
        need(4);
        int bitsPer = static_cast<int>(s.Take(4)) + 1;
        uint64_t groupEnd = std::min<uint64_t>(k + 8, width);
        for (uint64_t i = k; i < groupEnd; ++i) {
            need(bitsPer);
            uint32_t v = s.Take(bitsPer);
            uint32_t sign = 1u << (bitsPer - 1);
            int32_t diff = static_cast<int32_t>((v ^ sign) - sign);
            int32_t predicted = h2 + ((h1 - h3) >> 1);
            int32_t sample = (predicted + diff) & 0xFFFF;
            out[i] = static_cast<uint16_t>(sample);
            h3 = h2;
            h2 = h1;
            h1 = sample;
        }
    }
}

void CLosslessJpegReader::DecodeRowDefault(int32_t row, bool firstRowMode, sBitState& s)
{
    // Byte-packed rows of X pixels of Nf samples, the components interleaved: one Huffman
    // code and its additional bits per sample. Each component is predicted from its own
    // samples, Nf apart in the row. The first row of the image and of each restart
    // interval predicts column 0 by 32768 and every other column by its left neighbour;
    // later rows predict column 0 by the sample above and the others by the T.81
    // predictor of selection values 1 to 7, or by the sample above for any other value.
    const sJpegFrame& frame = *GetFrame();
    const int32_t ss = SelectionValue();
    const int L = singleBits_;
    const uint16_t* single = singleTable_.data();
    const uint64_t width = GetRowWidth();
    const uint64_t nf = frame.nf;
    uint16_t* out = output_ + static_cast<uint64_t>(row - firstRow_) * width;
    const uint16_t* above = firstRowMode ? nullptr : out - width;
    for (uint64_t k = 0; k < width; ++k) {
        s.RefillBytes();
        uint32_t e = single[Peek(s.bits, L)];
        s.Consume(e & 63);
        int c = static_cast<int>(e >> 11);
        if (s.count < c)
            s.RefillBytes();
        int32_t diff = ExtendDifference(s.Take(c), c);
        int32_t predicted;
        if (above == nullptr) {
            predicted = k < nf ? kRowStartValue : out[k - nf];
        } else if (k < nf) {
            predicted = above[k];
        } else {
            const int32_t ra = out[k - nf], rb = above[k], rc = above[k - nf];
            switch (ss) {
            case 1: predicted = ra; break;
            case 3: predicted = rc; break;
            case 4: predicted = ra + rb - rc; break;
            case 5: predicted = ra + ((rb - rc) >> 1); break;
            case 6: predicted = rb + ((ra - rc) >> 1); break;
            case 7: predicted = (ra + rb) >> 1; break;
            default: predicted = rb; break;
            }
        }
        out[k] = static_cast<uint16_t>((predicted + diff) & 0xFFFF);
    }
}

bool CLosslessJpegReader::AppendToCarry(const uint8_t* bytes, uint64_t count)
{
    if (count > carry_.size() - carryLength_)
        return false;
    if (count > 0)
        std::memcpy(carry_.data() + carryLength_, bytes, count);
    carryLength_ += static_cast<uint32_t>(count);
    return true;
}

int32_t CLosslessJpegReader::DecodeBufferHeaders(const uint8_t* chunk, uint32_t length, uint16_t* output,
                                                 uint32_t& chunkStart)
{
    // Headers normally arrive whole in the first chunk. When they do not, up to 100000
    // bytes are kept and parsed again together with the next chunk.
    uint32_t kept = static_cast<uint32_t>(headerBytes_.size());
    const uint8_t* source = chunk;
    uint32_t sourceLength = length;
    if (kept > 0) {
        uint32_t add = std::min(length, kMaxHeaderBytes);
        headerBytes_.insert(headerBytes_.end(), chunk, chunk + add);
        source = headerBytes_.data();
        sourceLength = static_cast<uint32_t>(headerBytes_.size());
    }
    uint16_t* outputEnd = outputEnd_;
    SetInputBuffer(source, sourceLength);
    int32_t r = ReadHeaders();
    headersParsed_ = true;
    if (r < 0 && error_ == kJpegErrExhausted && !scan_ && sourceLength < kMaxHeaderBytes) {
        std::vector<uint8_t> keep(source, source + sourceLength);
        Reset();
        headerBytes_ = std::move(keep);
        outputEnd_ = outputEnd;
        return 0;
    }
    if (r < 0)
        return r;
    output_ = output;
    firstRow_ = 0;
    rowCount_ = 0;
    carryLength_ = 0;
    const uint64_t width = GetRowWidth();
    if (outputEnd_ != nullptr && (outputEnd_ < output || static_cast<uint64_t>(outputEnd_ - output) < width)) {
        SetError(kJpegErrOutputEnd);  // not even one row fits
        return Result();
    }
    carry_.assign(width * 8 + 100, 0);
    if (kept == 0) {
        chunkStart = static_cast<uint32_t>(position_);
        return 0;
    }
    // The entropy-coded data began inside the kept bytes or inside this chunk.
    if (position_ >= kept) {
        chunkStart = static_cast<uint32_t>(position_ - kept);
    } else {
        if (!AppendToCarry(headerBytes_.data() + position_, kept - position_))
            SetError(kJpegErrCarryFull);
        chunkStart = 0;
    }
    headerBytes_.clear();
    headerBytes_.shrink_to_fit();
    return Result();
}

int32_t CLosslessJpegReader::DecodeBuffer(uint16_t* output, const uint8_t* chunk, uint32_t length, bool last,
                                          uint16_t* outputEnd)
{
    if (chunk == nullptr)
        length = 0;
    uint32_t chunkStart = 0;
    if (!headersParsed_) {
        outputEnd_ = outputEnd;
        int32_t r = DecodeBufferHeaders(chunk, length, output, chunkStart);
        if (r < 0 || !headersParsed_)
            return r;
    } else if (output_ == nullptr && error_ == 0) {
        // A strip whose headers BeginStrip parsed: the output comes with its first chunk.
        output_ = output;
        outputEnd_ = outputEnd;
        firstRow_ = 0;
        rowCount_ = 0;
        const uint64_t width = GetRowWidth();
        const uint64_t first = static_cast<uint64_t>(stripFirst_) * width;
        if (output == nullptr ||
            (outputEnd_ != nullptr && (outputEnd_ < output || static_cast<uint64_t>(outputEnd_ - output) < first + width))) {
            SetError(kJpegErrOutputEnd);
            return Result();
        }
    }
    if (error_ != 0 || !tablesBuilt_)
        return Result();
    if (IsComplete())
        return Result();

    const int32_t Y = EndRow();
    // Decodes from the current input: the last chunk runs in one-shot mode over every row,
    // with any shortage of input an error.
    auto run = [&](bool whole) {
        if (whole) {
            firstRow_ = 0;
            rowCount_ = Y;
            DecodeRows(true, true);
        } else {
            DecodeRows(false);
        }
    };

    bool onChunk = true;
    if (carryLength_ == 0) {
        input_ = chunk;
        length_ = length;
        position_ = chunkStart;
        run(last);
    } else {
        uint64_t appended = chunkStart;
        while (true) {
            uint32_t carried = carryLength_;
            uint64_t n = std::min<uint64_t>(length - appended, carry_.size() - carryLength_);
            AppendToCarry(chunk + appended, n);
            appended += n;
            input_ = carry_.data();
            length_ = carryLength_;
            position_ = 0;
            run(last && appended == length);
            if (error_ != 0 || IsComplete()) {
                onChunk = false;
                break;
            }
            if (position_ >= carried) {
                // Every carried byte is consumed: go on in the chunk itself.
                uint64_t resume = appended - n + (position_ - carried);
                carryLength_ = 0;
                input_ = chunk;
                length_ = length;
                position_ = resume;
                run(last);
                break;
            }
            // Keep what is not consumed at the carry's start and take more of the chunk.
            std::memmove(carry_.data(), carry_.data() + position_, carryLength_ - position_);
            carryLength_ -= static_cast<uint32_t>(position_);
            position_ = 0;
            if (appended == length) {
                onChunk = false;
                break;
            }
            if (carryLength_ == carry_.size()) {
                SetError(kJpegErrCarryFull);
                onChunk = false;
                break;
            }
        }
    }

    if (error_ == 0 && !IsComplete()) {
        if (onChunk) {
            uint64_t remaining = length_ - position_;
            if (carryLength_ + remaining >= carry_.size()) {
                DebugLog("CLosslessJpegReader::DecodeBuffer Copy bufferCount: %d, bufferPos: %d, ibSize: %d",
                         static_cast<int>(length_), static_cast<int>(position_), static_cast<int>(carry_.size()));
                SetError(kJpegErrCarryFull);
            } else {
                AppendToCarry(input_ + position_, remaining);
            }
        }
    } else if (IsComplete()) {
        carryLength_ = 0;
    }
    // The caller's chunk is not kept: the input is left pointing at the carry or at nothing.
    input_ = carry_.data();
    length_ = carryLength_;
    position_ = 0;
    return Result();
}
