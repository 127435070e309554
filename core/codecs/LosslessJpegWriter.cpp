/*
 * Codes 16-bit samples into a lossless JPEG stream: a header, then Huffman-coded or fixed-width
 * differences row by row, with the row layout chosen by the selection value. BeginEncode writes
 * the header and resets the bit sink, BuildCoder turns the table into lookup arrays, and EncodeRow
 * appends one row to the sink it is handed. Three paths share these: one pass over the image,
 * restart intervals coded in parallel and handed on in order, and incremental coding as rows
 * arrive, which can move on to a second buffer. rowsDone_ and sink_ carry the progress between
 * calls, so BeginEncode must come before any rows.
 */
#include "core/codecs/LosslessJpegWriter.h"

#include "core/codecs/LosslessJpegPrivate.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/MemoryBuffers.h"
#include "core/foundation/TaskParallel.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numeric>
#include <thread>

using namespace LosslessJpeg;

namespace {

/// Rows never split, so an encode stops this many bytes per sample before the buffer's
/// end: the longest code and 16 additional bits always fit.
constexpr uint64_t kRowMarginPerSample = 5;
constexpr int32_t kMaxRestartInterval = 0xFFFF;
constexpr int kByteStuffedSelectionValue = 6;
/// Room for the stream's header (frame, table, restart interval and scan segments).
constexpr size_t kHeaderRoom = 4096;
/// Times an interval is coded, into twice the room each time, before the encode fails.
constexpr int kPieceAttempts = 5;

}  // namespace

// What the row coders need of the table: code and length per symbol, and for selection
// value 8 a word per 16-bit difference with its category (top byte), code length (next
// byte) and code (low 16 bits).
struct CLosslessJpegWriter::sCoder {
    std::array<uint32_t, kSymbolCount> code{};
    std::array<int, kSymbolCount> length{};
    // Filled by BuildCoder for selection value 8 and empty for the others.
    std::vector<uint32_t> words;
    // Borrowed from the writer's categories_, so a coder must not outlive the writer that built
    // it.
    const uint8_t* categories = nullptr;

    // Both codes go out first and both sets of additional bits after them, so a reader has to
    // decode two codes before it reaches the first difference's bits. With c0 = 3 and c1 = 2 the
    // second write is 5 bits wide, the first difference's bits shifted up by 2. Codes and
    // categories are at most 16 bits each, so a pair fits one 32-bit write; two zero differences
    // make the second write 0 bits wide.
    void EmitPair(sSink& sink, int16_t d0, int16_t d1) const
    {
        int c0 = categories[static_cast<uint16_t>(d0)];
        int c1 = categories[static_cast<uint16_t>(d1)];
        sink.PutBits(code[static_cast<size_t>(c0)] << length[static_cast<size_t>(c1)] | code[static_cast<size_t>(c1)],
                     length[static_cast<size_t>(c0)] + length[static_cast<size_t>(c1)]);
        sink.PutBits(AdditionalBits(d0, c0) << c1 | AdditionalBits(d1, c1), c0 + c1);
    }
};

namespace {

// Differences wrap modulo 65536, so they fit 16 bits whatever the samples are: 10 against 65530
// gives 16, and a reader that adds 16 to 65530 in 16 bits gets 10 back.
int16_t Diff(uint32_t a, uint32_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)); }

}  // namespace

CLosslessJpegWriter::CLosslessJpegWriter(uint16_t width, uint16_t height, const uint16_t* samples,
                                         int32_t selectionValue, uint8_t components)
    : CJpegStreamWriter(width, height, components, samples), selectionValue_(selectionValue)
{
    // One entry per 16-bit pattern of a difference, so the row coders look a width up instead of
    // computing it. Selection value 9 writes plain two's complement residuals and needs another
    // width than the JPEG category.
    categories_.resize(65536);
    for (uint32_t v = 0; v < 65536; ++v) {
        int16_t d = static_cast<int16_t>(static_cast<uint16_t>(v));
        categories_[v] = static_cast<uint8_t>(selectionValue == 9 ? TwosComplementWidth(d) : Category(d));
    }
    // Selection value 9 has no Huffman codes; an empty huffmanTables_ is what later makes
    // BeginEncode leave out the table segment.
    if (selectionValue != 9)
        huffmanTables_.emplace_back();
    // The table for 12 is fitted to the samples given here. The counts must be gathered first,
    // because the table is ordered by them, and BeginEncode does not build it again.
    if (selectionValue == 12) {
        GatherStatistics();
        BuildHuffmanTable();
    }
}

CLosslessJpegWriter::~CLosslessJpegWriter() = default;

// Brings the last partial bits of sink_ out. Selection value 6 ends on bytes, the others on whole
// words, so the flush has to match the way the rows were written.
void CLosslessJpegWriter::FlushBits()
{
    if (selectionValue_ == kByteStuffedSelectionValue)
        sink_.FlushBytes();
    else
        sink_.FlushWords();
}

// Guards the row coders' fixed strides: 8 and 10 take columns two at a time, 11 takes a pixel's
// components two at a time, and 12 handles exactly three. An odd count would make them read past
// the row.
bool CLosslessJpegWriter::LayoutSupported() const
{
    const uint32_t x = frame_.x;
    const uint32_t nf = frame_.nf;
    switch (selectionValue_) {
    case 6:
    case 9: return nf == 1;
    case 8:
    case 10: return nf == 1 && x % 2 == 0;
    case 11: return nf > 0 && nf % 2 == 0;
    case 12: return nf == 3;
    default: return false;
    }
}

// Gives one width for a pixel's three differences; a null previous predicts 0. For (100, 205, 50)
// after (98, 200, 50) the differences 2, 5 and 0 have categories 2, 3 and 0, so m is 3 and the
// symbol 4: three magnitude bits and a sign. Sixteen is the ceiling, as a wrapped difference has
// no more bits, and symbol 1 does not arise.
uint8_t CLosslessJpegWriter::SymbolOf12(const uint16_t* pixel, const uint16_t* previous) const
{
    int m = 0;
    for (int k = 0; k < 3; ++k) {
        uint32_t before = previous != nullptr ? previous[k] : 0;
        m = std::max(m, static_cast<int>(categories_[static_cast<uint16_t>(pixel[k] - before)]));
    }
    return static_cast<uint8_t>(m == 0 ? 0 : m < 16 ? m + 1 : 16);
}

// Counts one symbol per pixel, predicting the same way as EncodeRow's case 12; if the two drift
// apart, the code order and EstimatedSize no longer describe the stream. With no samples or
// another layout the counts stay zero.
void CLosslessJpegWriter::GatherStatistics()
{
    statistics_.fill(0);
    if (selectionValue_ != 12 || frame_.nf != 3 || samples_ == nullptr)
        return;
    const uint64_t width = RowWidth();
    for (uint32_t row = 0; row < frame_.y; ++row) {
        const uint16_t* s = samples_ + row * width;
        for (uint32_t x = 0; x < frame_.x; ++x)
            ++statistics_[SymbolOf12(s + 3 * x, x > 0 ? s + 3 * (x - 1) : nullptr)];
    }
}

// The number of codes of each length is fixed by kWriterCodeCounts; what varies is which symbol
// gets which code. The order array lists symbols from the shortest code to the longest.
void CLosslessJpegWriter::BuildHuffmanTable()
{
    if (huffmanTables_.empty())
        return;
    uint64_t counted = std::accumulate(statistics_.begin(), statistics_.end(), uint64_t{0});
    // The counts are trusted only if they cover the whole image: one symbol per pixel for
    // selection value 12, one per sample otherwise. Anything else falls back to the default order.
    uint64_t units = static_cast<uint64_t>(frame_.x) * frame_.y * (selectionValue_ == 12 ? 1 : frame_.nf);
    std::array<uint8_t, kSymbolCount> order;
    if (counted == units) {
        std::iota(order.begin(), order.end(), 0);
        // A stable sort keeps equally frequent symbols in ascending order, so the same samples
        // give the same table each time.
        std::stable_sort(order.begin(), order.end(),
                         [&](uint8_t a, uint8_t b) { return statistics_[a] > statistics_[b]; });
    } else {
        order = kWriterDefaultOrder;
    }
    huffmanTables_.front().Build(0, kWriterCodeCounts, order);
}

// Sums code length plus nf differences of g bits over the counted symbols. For example, 100 pixels
// of symbol 4 with a 3-bit code need 100 * (3 + 12) = 1500 bits, or 187 bytes. The 6 bytes per
// sample of a row exceed the 5 an encode keeps free at the buffer's end. Zero means that no
// estimate is available.
uint32_t CLosslessJpegWriter::EstimatedSize() const
{
    if (selectionValue_ != 12 || huffmanTables_.empty())
        return 0;
    const sJpegHuffmanTable& table = huffmanTables_.front();
    uint64_t bits = 0;
    for (int g = 0; g < kSymbolCount; ++g)
        bits += static_cast<uint64_t>(statistics_[static_cast<size_t>(g)]) *
                (table.bySymbol[static_cast<size_t>(g)].length + static_cast<uint64_t>(frame_.nf) * g);
    if (bits == 0)
        return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(bits / 8 + 6 * RowWidth() + 512, UINT32_MAX));
}

// Starts a stream: drops the state of an earlier encode, writes the header up to the scan segment
// and leaves sink_ where the first row goes. Both the table and the restart interval must be
// settled before the segments that describe them are written.
void CLosslessJpegWriter::BeginEncode(uint8_t* buffer, uint32_t capacity, bool allowOverflow)
{
    SetBuffer(buffer, capacity);
    // Selection value 9 uses no table, and the one for 12 was built from the samples in the
    // constructor.
    if (selectionValue_ != 9 && selectionValue_ != 12)
        BuildHuffmanTable();
    savedBuffer_ = nullptr;
    overflow_.clear();
    savedLength_ = 0;
    overflowLength_ = 0;
    overflowSize_ = 0;
    allowOverflow_ = allowOverflow;
    // The DRI segment holds 16 bits.
    restartInterval_ = std::min(restartInterval_, kMaxRestartInterval);

    PutMarker(kSOI);
    BeginSegment(kSOF3);
    PutByte(16);
    PutWord16(frame_.y);
    PutWord16(frame_.x);
    PutByte(frame_.nf);
    // Each component gets its index as identifier, 1x1 sampling and quantisation table 0, which
    // lossless coding does not use.
    for (uint32_t k = 0; k < frame_.nf; ++k) {
        PutByte(static_cast<uint8_t>(k));
        PutByte(0x11);
        PutByte(0);
    }
    EndSegment();
    if (!huffmanTables_.empty()) {
        const sJpegHuffmanTable& table = huffmanTables_.front();
        BeginSegment(kDHT);
        PutByte(table.classAndId);
        // The segment lists the 16 counts per code length first and then the symbols in code
        // order, from which a reader rebuilds the codes.
        for (int length = 1; length <= 16; ++length)
            PutByte(table.counts[static_cast<size_t>(length)]);
        for (int i = 0; i < table.codeCount; ++i)
            PutByte(table.codes[static_cast<size_t>(i)].symbol);
        EndSegment();
    }
    if (restartInterval_ > 0) {
        BeginSegment(kDRI);
        PutWord16(static_cast<uint16_t>(restartInterval_));
        EndSegment();
    }
    BeginSegment(kSOS);
    // The scan lists one component whatever nf is, although the rows carry the samples of all nf.
    // The selection value sits where the standard puts the predictor; 8 to 12 lie outside its
    // range of 1 to 7, so a reader must know the layouts in EncodeRow.
    PutByte(1);
    PutByte(0);
    PutByte(0x00);
    PutByte(static_cast<uint8_t>(selectionValue_));
    PutByte(0);
    PutByte(0);
    EndSegment();
    restartPositions_.clear();
    // One slot per interval, rounded up: 10 rows with an interval of 4 give 3 slots, the last
    // interval having 2 rows.
    if (restartInterval_ > 0)
        restartPositions_.assign((frame_.y + restartInterval_ - 1) / restartInterval_, 0);
    sink_.acc = 0;
    sink_.bits = 0;
    rowsDone_ = 0;
    dataStart_ = static_cast<uint32_t>(sink_.pos);
}

// Flattens the first Huffman table into arrays indexed by symbol. It must run after the table is
// built; without a table only the categories are set, which is enough for selection value 9.
void CLosslessJpegWriter::BuildCoder(sCoder& coder) const
{
    coder.categories = categories_.data();
    if (huffmanTables_.empty())
        return;
    const sJpegHuffmanTable& table = huffmanTables_.front();
    for (int s = 0; s < kSymbolCount && s < table.codeCount; ++s) {
        coder.code[static_cast<size_t>(s)] = table.bySymbol[static_cast<size_t>(s)].code;
        coder.length[static_cast<size_t>(s)] = table.bySymbol[static_cast<size_t>(s)].length;
    }
    if (selectionValue_ == 8) {
        coder.words.resize(65536);
        for (uint32_t d = 0; d < 65536; ++d) {
            uint32_t c = categories_[d];
            // Category 3 with the 4-bit code 1010 packs to 0x0304000A, so one lookup per
            // difference replaces three.
            coder.words[d] = c << 24 | static_cast<uint32_t>(coder.length[c]) << 16 | coder.code[c];
        }
    }
}

// Writes to no member, only to the sink passed in, so threads can code different rows at once with
// one shared coder. Prediction reads source samples rather than coded output, and apart from
// selection value 6 it stays within the row. Returns false if the layout cannot be coded; samples_
// must be set.
bool CLosslessJpegWriter::EncodeRow(sSink& sink, const sCoder& coder, uint32_t row) const
{
    if (!LayoutSupported()) {
        if (selectionValue_ == 6 || (selectionValue_ >= 8 && selectionValue_ <= 12))
            DebugLog("CLosslessJpegWriter::EncodeRow() selection value %d cannot code %u samples of %u components",
                     static_cast<int>(selectionValue_), static_cast<unsigned>(frame_.x),
                     static_cast<unsigned>(frame_.nf));
        else
            DebugLog("fEncodeTable NULL in EncodeRow");
        return false;
    }
    const uint64_t width = RowWidth();
    const uint16_t* s = samples_ + row * width;
    switch (selectionValue_) {
    case 8: {
        // Two running values, one over the even and one over the odd columns.
        uint32_t pe = kRowStartValue, po = kRowStartValue;
        // The bit order is that of EmitPair, with category, length and code taken from one packed
        // word.
        const uint32_t* words = coder.words.data();
        for (uint64_t col = 0; col < width; col += 2) {
            uint16_t d0 = static_cast<uint16_t>(s[col] - pe);
            uint16_t d1 = static_cast<uint16_t>(s[col + 1] - po);
            pe = s[col];
            po = s[col + 1];
            uint32_t w0 = words[d0], w1 = words[d1];
            int c0 = static_cast<int>(w0 >> 24), c1 = static_cast<int>(w1 >> 24);
            int l0 = static_cast<int>((w0 >> 16) & 0xFF), l1 = static_cast<int>((w1 >> 16) & 0xFF);
            sink.PutBits((w0 & 0xFFFF) << l1 | (w1 & 0xFFFF), l0 + l1);
            sink.PutBits(AdditionalBits(static_cast<int16_t>(d0), c0) << c1 |
                             AdditionalBits(static_cast<int16_t>(d1), c1),
                         c0 + c1);
        }
        return true;
    }
    // With 100, 104 and 110 before it, a sample of 111 is predicted as 104 + 5 = 109 and leaves
    // the residual 2. The history starts at zero in each row and runs on across the blocks.
    case 9: {
        // Residual against s(x-2) + ((s(x-1) - s(x-3)) >> 1), in blocks of 8 with one width.
        int32_t h1 = 0, h2 = 0, h3 = 0;
        int16_t residuals[8];
        for (uint64_t k = 0; k < width; k += 8) {
            // The last block may be short: 20 samples make blocks of 8, 8 and 4. Nothing in the
            // stream marks that, so a reader must work it out from the row width.
            uint64_t n = std::min<uint64_t>(8, width - k);
            // The width is at least 1 because w - 1 is what gets stored: 4 bits then cover widths
            // 1 to 16. A block of width 3 stores 2, followed by the low 3 bits of each residual,
            // so -4 goes out as 100.
            int w = 1;
            for (uint64_t i = 0; i < n; ++i) {
                int32_t sample = s[k + i];
                residuals[i] = static_cast<int16_t>(static_cast<uint16_t>(sample - h2 - ((h1 - h3) >> 1)));
                w = std::max(w, static_cast<int>(categories_[static_cast<uint16_t>(residuals[i])]));
                h3 = h2;
                h2 = h1;
                h1 = sample;
            }
            sink.PutBits(static_cast<uint32_t>(w - 1), 4);
            for (uint64_t i = 0; i < n; ++i)
                sink.PutBits(static_cast<uint16_t>(residuals[i]) & ((1u << w) - 1u), w);
        }
        return true;
    }
    // Since p becomes the second sample of the pair, each sample ends up coded against its left
    // neighbour; pairing affects only the order of the bits.
    case 10: {
        // One chain along the row: each pair against the last sample of the pair before.
        uint32_t p = kRowStartValue;
        for (uint64_t k = 0; k + 1 < width; k += 2) {
            coder.EmitPair(sink, Diff(s[k], p), Diff(s[k + 1], s[k]));
            p = s[k + 1];
        }
        return true;
    }
    case 11: {
        // Even pixels chain on A, odd pixels on B; within a pixel samples go in pairs.
        const uint32_t nf = frame_.nf;
        uint32_t chain[2] = {kRowStartValue, kRowStartValue};
        for (uint32_t x = 0; x < frame_.x; ++x) {
            const uint16_t* t = s + static_cast<uint64_t>(x) * nf;
            // A reference, so the update of p below stays in the chain for the next pixel of the
            // same parity. With nf = 4 the first sample is coded against that chain, the other
            // three each against the sample before, and the fourth becomes the new chain value.
            uint32_t& p = chain[x & 1];
            for (uint32_t j = 0; j < nf; j += 2) {
                coder.EmitPair(sink, Diff(t[j], p), Diff(t[j + 1], t[j]));
                p = t[j + 1];
            }
        }
        return true;
    }
    case 12: {
        // Per pixel one code for the width g, then three g-bit differences.
        for (uint32_t x = 0; x < frame_.x; ++x) {
            const uint16_t* t = s + 3 * static_cast<uint64_t>(x);
            const uint16_t* previous = x > 0 ? t - 3 : nullptr;
            // Must be the same symbol GatherStatistics counted. For differences 2, 5 and 0 it is
            // 4, so the code is followed by 0010, 0101 and 0000.
            int g = SymbolOf12(t, previous);
            sink.PutBits(coder.code[static_cast<size_t>(g)], coder.length[static_cast<size_t>(g)]);
            // Symbol 0 means that all three differences are zero, so the code alone describes the
            // pixel.
            if (g == 0)
                continue;
            uint32_t mask = g >= 16 ? 0xFFFFu : (1u << g) - 1u;
            for (int k = 0; k < 3; ++k)
                sink.PutBits(static_cast<uint16_t>(t[k] - (previous != nullptr ? previous[k] : 0u)) & mask, g);
        }
        return true;
    }
    case kByteStuffedSelectionValue: {
        // The row coder the DNG encoder uses as well; here the first row of every restart
        // interval is coded like the image's first row.
        const bool firstRow = row == 0 || (restartInterval_ > 0 && row % static_cast<uint32_t>(restartInterval_) == 0);
        EncodeRowPredictor6(sink, coder.code.data(), coder.length.data(), s, firstRow ? nullptr : s - width, width);
        return true;
    }
    default: return false;
    }
}

// Continues at rowsDone_ and stops once `rows` rows are done, the position reaches limit or a row
// does not fit. The result tells whether the whole image is coded, not whether this call made
// progress. Callers set limit one row's margin below the buffer's end, so a row begun below it has
// room.
bool CLosslessJpegWriter::EncodeRows(int64_t limit, uint32_t rows)
{
    const uint32_t Y = frame_.y;
    rows = std::min(rows, Y);
    if (sink_.full || static_cast<int64_t>(sink_.pos) >= limit || samples_ == nullptr)
        return rowsDone_ >= Y;
    sCoder coder;
    BuildCoder(coder);
    // Two threads are used only for a whole image from row 0, with no restart markers and no
    // pending bits. If the attempt returns false, sink_ is unchanged and the loop below codes the
    // image from the start over the same bytes.
    if (selectionValue_ == 8 && allowThreads_ && sink_.pos % 4 == 0 && restartInterval_ <= 0 && rows >= 3 &&
        rows >= Y && frame_.nf == 1 && rowsDone_ == 0 && sink_.bits == 0 && LayoutSupported() &&
        EncodeRowsTwoThreads(limit, coder))
        return rowsDone_ >= Y;

    while (rowsDone_ < rows) {
        const uint32_t row = rowsDone_;
        // Copied before the restart marker goes out, so a row that does not fit is taken back
        // together with its marker.
        const sSink before = sink_;
        if (restartInterval_ > 0 && row % static_cast<uint32_t>(restartInterval_) == 0)
            EmitRestart(row);
        bool ok = EncodeRow(sink_, coder, row);
        if (sink_.full) {
            // The row did not fit the buffer: it is taken back and the buffer is done.
            sink_ = before;
            sink_.full = true;
            break;
        }
        ++rowsDone_;
        if (!ok) {
            DebugLog("Encode with predictor %d FAILED", static_cast<int>(selectionValue_));
            break;
        }
        if (static_cast<int64_t>(sink_.pos) >= limit)
            break;
    }
    return rowsDone_ >= Y;
}

// Codes the lower half of the image into the upper part of the buffer while the calling thread
// codes the first half, then joins the two bit streams. It works because selection value 8
// restarts its prediction in each row. sink_ and rowsDone_ change only on success.
bool CLosslessJpegWriter::EncodeRowsTwoThreads(int64_t limit, const sCoder& coder)
{
    const uint32_t Y = frame_.y;
    const uint32_t half = Y / 2;
    const uint64_t start = sink_.pos;
    const int64_t margin = static_cast<int64_t>(kRowMarginPerSample * RowWidth());
    // Midway through the free room, rounded down to a multiple of 4: start 200 and limit 10203
    // give 5201, hence 5200. The unsigned subtraction cannot wrap, since EncodeRows has already
    // returned if the position is at the limit.
    const uint64_t split = (start + (static_cast<uint64_t>(limit) - start) / 2) & ~uint64_t{3};
    // The first half must end before split, so that its last row cannot run into the
    // second half's bytes.
    const int64_t firstLimit = static_cast<int64_t>(split) - margin;
    if (firstLimit <= static_cast<int64_t>(start))
        return false;

    // Each thread codes into a sink of its own, kept on its own stack so that the two do
    // not share a cache line.
    sSink second = sink_;
    second.pos = split;
    bool secondFits = true;
    std::thread worker([&] {
        pthread_setname_np(pthread_self(), "Jpeg Encoder");
        sSink local = second;
        bool fits = true;
        for (uint32_t row = half; row < Y; ++row) {
            EncodeRow(local, coder, row);
            // The last row may end beyond the limit, because no further row needs the margin; an
            // earlier one may not.
            if (local.full || (static_cast<int64_t>(local.pos) >= limit && row + 1 < Y)) {
                fits = false;
                break;
            }
        }
        second = local;
        secondFits = fits;
    });
    sSink first = sink_;
    // Ends the first sink at split, so an oversized first half reports full instead of reaching
    // into the worker's bytes.
    first.end = split;
    bool firstFits = true;
    for (uint32_t row = 0; row < half; ++row) {
        EncodeRow(first, coder, row);
        if (first.full || (static_cast<int64_t>(first.pos) >= firstLimit && row + 1 < half)) {
            firstFits = false;
            break;
        }
    }
    // Joining comes before anything else: it makes the worker's results visible here, and
    // destroying a thread that is still joinable would end the program.
    worker.join();
    if (!firstFits || !secondFits)
        return false;  // the caller codes the image on one thread instead

    // Move the second half down so that its first bit follows the first half's last bit.
    // Words are read before anything is written over them: the write position never
    // passes the read position.
    first.end = sink_.end;
    uint64_t words = (second.pos - split) / 4;
    // With no bits pending the second half can move as plain bytes; the ranges may overlap, hence
    // memmove. Otherwise each word has to be shifted in behind the pending bits.
    if (first.bits == 0) {
        std::memmove(first.buffer + first.pos, first.buffer + split, words * 4);
        first.pos += words * 4;
    } else {
        for (uint64_t i = 0; i < words; ++i)
            first.PutBits(LoadLittleEndian32(first.buffer + split + 4 * i), 32);
    }
    // The worker's sink was not flushed, so its last bits are still in the accumulator; flushing
    // it earlier would have put padding in front of them.
    first.PutBits(static_cast<uint32_t>(second.acc), second.bits);
    first.FlushWords();
    sink_ = first;
    rowsDone_ = Y;
    return true;
}

void CLosslessJpegWriter::EncodeAll()
{
    sink_.acc = 0;
    sink_.bits = 0;
    rowsDone_ = 0;
    // Signed on purpose: a capacity of 4000 with rows of 1000 samples gives -1000, and EncodeRows
    // then codes nothing, where an unsigned value would wrap to a huge limit.
    const int64_t limit = static_cast<int64_t>(Capacity()) - static_cast<int64_t>(kRowMarginPerSample * RowWidth());
    if (EncodeRows(limit, frame_.y))
        FlushBits();
}

// The returned length includes the end marker but does not tell whether the rows all fitted;
// rowsDone_ does, and EncodeImageInPieces checks it.
uint32_t CLosslessJpegWriter::EncodeImage(uint8_t* buffer, uint32_t capacity)
{
    BeginEncode(buffer, capacity, false);
    EncodeAll();
    PutMarker(kEOI);
    return static_cast<uint32_t>(sink_.pos);
}

// The same choice as FlushBits, but for a sink of the caller's, so that intervals coded on other
// threads leave sink_ alone.
void CLosslessJpegWriter::FlushSink(sSink& sink) const
{
    if (selectionValue_ == kByteStuffedSelectionValue)
        sink.FlushBytes();
    else
        sink.FlushWords();
}

// Codes rows first to end - 1 as a self-contained run of whole bytes. It needs a positive restart
// interval and a sink without pending bits. Marker numbers repeat after eight, so interval 9 gets
// number 1. A false result from a full sink lets the caller try again with more room.
bool CLosslessJpegWriter::EncodeInterval(sSink& sink, const sCoder& coder, uint32_t first, uint32_t end) const
{
    // As EmitRestart on a sink whose bits are flushed: the marker, then the rows.
    const uint32_t interval = first / static_cast<uint32_t>(restartInterval_);
    sink.StoreByte(kMarkerPrefix);
    sink.StoreByte(static_cast<uint8_t>(kRST0 + (interval & 7)));
    for (uint32_t row = first; row < end && !sink.full; ++row)
        if (!EncodeRow(sink, coder, row))
            return false;
    FlushSink(sink);
    return !sink.full;
}

// Gathers the pieces back to back in the caller's buffer. Should one not fit or not be coded, the
// image is coded again from the start, overwriting what was copied.
uint32_t CLosslessJpegWriter::EncodeImageInParallel(uint8_t* buffer, uint32_t capacity, uint32_t threads)
{
    SetBuffer(buffer, capacity);
    const uint64_t total = Capacity();
    uint64_t at = 0;
    const bool whole = EncodeImageInPieces(capacity, threads, [&](uint32_t, const uint8_t* data, uint64_t length) {
        // Compared by subtraction, which cannot wrap because at never exceeds total.
        if (length > total - at)
            return false;
        std::memcpy(buffer + at, data, length);
        at += length;
        return true;
    });
    if (!whole) {
        DebugLog("CLosslessJpegWriter::EncodeImageInParallel() the stream passed the buffer; coding on one thread");
        return EncodeImage(buffer, capacity);
    }
    return static_cast<uint32_t>(at);
}

// Hands the stream to write in order and on the calling thread, one piece per restart interval;
// the first piece begins with the header and the last ends with the end marker. The data is valid
// only during the call. On failure rowsDone_ is 0, but pieces already written are not taken back.
bool CLosslessJpegWriter::EncodeImageInPieces(uint32_t capacity, uint32_t threads, const tPieceWriter& write)
{
    const uint32_t Y = frame_.y;
    // A capacity of 0 stands for the size of the raw samples, two bytes each.
    const uint64_t total = capacity != 0 ? capacity : RowWidth() * Y * 2;
    // The header alone first: it builds the table the intervals code with.
    std::vector<uint8_t> header(kHeaderRoom);
    BeginEncode(header.data(), static_cast<uint32_t>(header.size()), false);
    const uint32_t interval = restartInterval_ > 0 ? static_cast<uint32_t>(restartInterval_) : 0;
    const uint32_t count = interval > 0 ? (Y + interval - 1) / interval : 0;
    const uint64_t start = sink_.pos;
    const bool headerFits = !sink_.full;
    // The header lives in a local vector, so sink_ must not keep pointing at it after this
    // function returns.
    sink_ = sSink{};
    rowsDone_ = 0;
    if (!headerFits)
        return false;

    if (threads == 1 || count < 2 || samples_ == nullptr || !LayoutSupported()) {
        // One thread: the stream in one buffer, handed on interval by interval.
        CLargeBuffer stream;
        if (total > UINT32_MAX || !stream.Allocate(static_cast<size_t>(total), false))
            return false;
        const uint32_t length = EncodeImage(stream.Data(), static_cast<uint32_t>(total));
        const std::vector<uint32_t> restarts = restartPositions_;
        sink_ = sSink{};
        if (rowsDone_ < Y || restarts.size() != count) {
            rowsDone_ = 0;
            return false;
        }
        bool ok = true;
        // Without restart intervals there is still one piece, the whole stream. Piece 0 starts at
        // 0 rather than at its restart position, to take the header along: positions 600, 5000 and
        // 9000 in 12000 bytes give pieces 0 to 5000, 5000 to 9000 and 9000 to 12000.
        for (uint32_t k = 0; k < std::max(count, 1u) && ok; ++k) {
            const uint32_t begin = k == 0 ? 0 : restarts[k];
            const uint32_t end = k + 1 < count ? restarts[k + 1] : length;
            ok = write(k, stream.Data() + begin, end - begin);
        }
        if (!ok)
            rowsDone_ = 0;
        return ok;
    }

    sCoder coder;
    BuildCoder(coder);
    // Each interval first gets a share of the room in proportion to its rows, as the one
    // stream would; one that does not fit is coded again into twice as much.
    const uint64_t room = total > start + 2 ? total - start - 2 : 0;
    struct sPiece {
        CLargeBuffer buffer;
        uint64_t length = 0;
        bool done = false;
        bool ok = false;
    };
    // Sized once and not resized afterwards, since the coding threads hold references to its
    // elements.
    std::vector<sPiece> pieces(count);
    std::mutex mutex;
    std::condition_variable ready;
    std::atomic<bool> stop{false};
    auto code = [&](uint32_t k) {
        const uint32_t first = k * interval;
        const uint32_t end = std::min(first + interval, Y);
        const uint64_t lead = k == 0 ? start : 0;
        const uint64_t tail = k + 1 == count ? 2 : 0;
        // Taking differences of running totals makes the shares add up to room without rounding
        // loss: 100000 bytes for 10 rows with an interval of 4 give 40000, 40000 and 20000. The
        // minimum covers the margin of a single row.
        uint64_t share = std::max<uint64_t>(room * end / Y - room * first / Y, kRowMarginPerSample * RowWidth() + 64);
        sPiece& piece = pieces[k];
        for (int attempt = 0; attempt < kPieceAttempts && !stop.load(); ++attempt, share *= 2) {
            if (!piece.buffer.Allocate(static_cast<size_t>(lead + share + tail), false))
                break;
            sSink sink;
            sink.buffer = piece.buffer.Data();
            std::memcpy(sink.buffer, header.data(), static_cast<size_t>(lead));
            sink.pos = lead;
            // The tail is left out of the sink's end, so the rows cannot use up the two bytes of
            // the end marker; the end is raised once they are coded.
            sink.end = lead + share;
            if (!EncodeInterval(sink, coder, first, end))
                continue;
            if (tail > 0) {
                sink.end += tail;
                sink.StoreByte(kMarkerPrefix);
                sink.StoreByte(kEOI);
            }
            piece.length = sink.pos;
            piece.ok = !sink.full;
            break;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Set after a failure or a stop as well, because the writing loop waits for done and
            // reads ok only then.
            piece.done = true;
        }
        ready.notify_all();
    };
    // Run from a thread of its own, so the calling thread is free to write finished pieces while
    // later ones are still being coded.
    auto codeAll = [&] { RunParallel(count, threads, "Jpeg Encoder", code); };
    std::thread runner;
    try {
        runner = std::thread(codeAll);
    } catch (const std::system_error&) {
        codeAll();  // no thread to code beside the writes: code everything, then write
    }

    // The pieces go to write in order, each as soon as it is done; a failure stops the rest.
    bool ok = true;
    uint64_t at = 0;
    for (uint32_t k = 0; k < count && ok; ++k) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            ready.wait(lock, [&] { return pieces[k].done; });
        }
        ok = pieces[k].ok;
        if (!ok) {
            DebugLog("Error! CLosslessJpegWriter::EncodeImageInPieces() interval %u of %u not coded", k, count);
            break;
        }
        // Interval 0 starts behind the header inside its piece; the others start exactly where the
        // pieces written so far end.
        restartPositions_[k] = static_cast<uint32_t>(k == 0 ? start : at);
        // An exception must not leave from here: the runner would be destroyed while still
        // joinable, which ends the program.
        try {
            ok = write(k, pieces[k].buffer.Data(), pieces[k].length);
        } catch (const std::exception& e) {
            DebugLog("Error! CLosslessJpegWriter::EncodeImageInPieces() writing interval %u: %s", k, e.what());
            ok = false;
        }
        at += pieces[k].length;
        // Freed as soon as it is written, so coded intervals do not pile up until the end.
        pieces[k].buffer.Reset();
    }
    if (!ok)
        stop.store(true);
    // The coding threads use this function's locals, so they must have finished before it returns,
    // after a failure too.
    if (runner.joinable())
        runner.join();
    rowsDone_ = ok ? Y : 0;
    return ok;
}

// samples must point at the image's first row and sampleCount be the total so far, because
// EncodeRow indexes from row 0. An incomplete row waits: 2500 samples in rows of 1000 make 2 rows.
uint32_t CLosslessJpegWriter::EncodeAvailable(const uint16_t* samples, uint32_t sampleCount)
{
    samples_ = samples;
    uint64_t width = RowWidth();
    return EncodeAvailable(width > 0 ? static_cast<uint32_t>(sampleCount / width) : 0);
}

void CLosslessJpegWriter::AddAvailableSamples(const uint16_t* samples, uint64_t count)
{
    EncodeAvailable(samples, static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX)));
}

// Codes what has arrived beyond rowsDone_; rowsAvailable counts from the image's top. The result
// is the position in the current buffer: after a switch the stream is savedLength_ bytes at
// savedBuffer_ followed by those in overflow_. No end marker is written here.
uint32_t CLosslessJpegWriter::EncodeAvailable(uint32_t rowsAvailable)
{
    const uint32_t Y = frame_.y;
    if (rowsDone_ >= Y)
        return static_cast<uint32_t>(sink_.pos);  // complete; flushed already
    const int64_t margin = static_cast<int64_t>(kRowMarginPerSample * RowWidth());
    const uint64_t capacity = Capacity();
    if (overflowSize_ > 0) {
        EncodeRows(static_cast<int64_t>(overflowSize_) - margin, rowsAvailable);
        overflowLength_ = static_cast<uint32_t>(sink_.pos);
    } else {
        EncodeRows(static_cast<int64_t>(capacity) - margin, rowsAvailable);
        bool bufferFull = sink_.full || static_cast<int64_t>(sink_.pos) >= static_cast<int64_t>(capacity) - margin;
        // At least one finished row is needed, since the projection divides by rowsDone_.
        if (rowsDone_ < std::min(rowsAvailable, Y) && bufferFull && allowOverflow_ && rowsDone_ >= 1) {
            // Twice the projected rest of the stream, and room for a few rows at least.
            uint64_t pos = sink_.pos;
            // With 800 of 1000 rows in 400000 bytes the whole stream is projected at 500000, the
            // rest at 100000, and the overflow buffer gets 200000.
            uint64_t projected = 2 * (static_cast<uint64_t>(Y) * pos / rowsDone_ - pos);
            uint64_t size = std::min<uint64_t>(std::max<uint64_t>(projected, 4 * static_cast<uint64_t>(margin) + 1024),
                                               UINT32_MAX);
            savedBuffer_ = sink_.buffer;
            savedLength_ = static_cast<uint32_t>(pos);
            overflow_.assign(size, 0);
            overflowSize_ = static_cast<uint32_t>(size);
            sSink next;
            next.buffer = overflow_.data();
            next.end = size;
            // The pending bits move along unflushed, so the bit stream runs on across the two
            // buffers without padding; a row taken back from the first is coded again in the
            // second.
            next.acc = sink_.acc;
            next.bits = sink_.bits;
            sink_ = next;
            EncodeRows(static_cast<int64_t>(overflowSize_) - margin, rowsAvailable);
            overflowLength_ = static_cast<uint32_t>(sink_.pos);
        }
    }
    if (rowsDone_ >= Y) {
        FlushBits();
        // A zero word after the stream lets a reader that fetches whole words ahead take
        // the last word without running off the data.
        if (overflowSize_ == 0 && selectionValue_ == 8 &&
            static_cast<int64_t>(sink_.pos) + 4 < static_cast<int64_t>(capacity) - margin)
            sink_.StoreWord(0);
        if (overflowSize_ > 0)
            overflowLength_ = static_cast<uint32_t>(sink_.pos);
    }
    return static_cast<uint32_t>(sink_.pos);
}
