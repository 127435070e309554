#pragma once
// CJpegReader: the input, the parsed marker segments, the error state and the bit state of
// a JPEG stream read from memory. CLosslessJpegReader adds the lookup tables and the row
// decoders.

#include "core/codecs/JpegRecords.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class CProgress;

/// The reader's error codes. The first one recorded wins; cancellation is returned to
/// callers as -1, every other error as its negative code.
enum eJpegError : uint32_t {
    kJpegErrNone = 0,
    kJpegErrNoMarker = 1,           // a marker that does not start with 0xFF
    kJpegErrExhausted = 2,          // input exhausted or read beyond its length
    kJpegErrNoSOI = 4,              // the stream does not start with SOI
    kJpegErrBadMarker = 5,          // a marker code not allowed in the header
    kJpegErrHuffmanCounts = 6,      // DHT counts above 256
    kJpegErrTooManyTables = 7,      // more than one Huffman table, or a quantisation table
    kJpegErrMissingSegment = 8,     // no scan or frame, not lossless, or no Huffman table
    kJpegErrFrameLength = 9,        // SOF length below 8
    kJpegErrBadHuffman = 10,        // an invalid Huffman table
    kJpegErrHuffmanSymbol = 11,     // a Huffman symbol above 30
    kJpegErrStartRow = 13,          // decoding asked to start at a row the output cannot serve
    kJpegErrScanComponents = 14,    // more than 12 scan components
    kJpegErrScanLength = 15,        // SOS length below 6
    kJpegErrRestartLength = 16,     // DRI length of 3 or less
    kJpegErrQuantPrecision = 17,    // DQT precision above 1
    kJpegErrQuantLength = 18,       // a 16-bit DQT table that does not fit
    kJpegErrCancelled = 19,         // cancelled through the progress object
    kJpegErrCarryFull = 20,         // DecodeBuffer cannot keep the unconsumed bytes
    kJpegErrFrameSize = 21,         // a frame with no samples, or more than 2^31 - 1 of them
    kJpegErrOutputEnd = 22,         // a row would lie beyond the output's end
    kJpegErrLayout = 23,            // a component layout the selection value does not code
    kJpegErrRestart = 24,           // a strip that does not begin at a restart of the coder
};

class CJpegReader {
public:
    CJpegReader();
    CJpegReader(const CJpegReader&) = delete;
    CJpegReader& operator=(const CJpegReader&) = delete;
    virtual ~CJpegReader();

    /// Copies up to count bytes from the input at the position; returns the number copied.
    virtual uint32_t Read(uint8_t* destination, uint32_t count);
    /// Parses the marker segments only; returns 0.
    virtual int32_t Decode(uint16_t* output, int32_t mode, int32_t rows);

    /// Sets the input (not owned) and rewinds to its start. The bit state and the decoded
    /// count stay, so a stream split into pieces continues across calls; callers may also
    /// raise the length while the bytes keep arriving into the same buffer.
    void SetInputBuffer(const uint8_t* bytes, uint32_t length);
    /// Raises the input's length while the bytes keep arriving into the same buffer; the
    /// position stays.
    void SetInputLength(uint32_t length) { length_ = input_ != nullptr ? length : 0; }
    /// End of the caller's output buffer: no row is written past it. None by default.
    void SetOutputEnd(uint16_t* outputEnd) { outputEnd_ = outputEnd; }
    /// Progress and cancellation (not owned); none by default.
    void SetProgress(CProgress* progress) { progress_ = progress; }

    /// Records code unless an error is recorded already; logs every code but 0.
    void SetError(uint32_t code);
    uint32_t GetError() const { return error_; }
    /// Samples decoded so far, counted from row 0 of the image. Safe from any thread.
    int32_t GetDecodedCount() const { return decodedCount_.load(std::memory_order_acquire); }
    /// Samples another thread may read while decoding goes on: 64 rows behind the decoder
    /// (none until 128 rows are done), everything once the image is complete. Reads only
    /// atomic state, so it may run while another thread decodes (headers included).
    int32_t GetSafeSampleCount() const;

    const sJpegFrame* GetFrame() const { return frames_.empty() ? nullptr : &frames_.front(); }
    const sJpegScan* GetScan() const { return scan_.get(); }
    const std::vector<sJpegHuffmanTable>& GetHuffmanTables() const { return huffmanTables_; }
    const std::vector<sJpegQuantTable>& GetQuantTables() const { return quantTables_; }
    const std::vector<sJpegAppSegment>& GetAppSegments() const { return appSegments_; }
    int32_t GetRestartInterval() const { return restartInterval_; }
    /// The next input byte, never beyond the input's length.
    uint32_t GetPosition() const { return static_cast<uint32_t>(position_ < length_ ? position_ : length_); }
    /// Samples per row of the output: X times Nf, or 0 without a frame.
    uint32_t GetRowWidth() const;

protected:
    /// Reads SOI and the segments up to and including SOS.
    void ParseMarkers();
    uint8_t FetchByte();
    uint16_t ReadWord();
    uint32_t FetchWord();
    /// Clears the parsed segments, the error, the input and the counts.
    void ResetState();
    void SetDecodedCount(int32_t count) { decodedCount_.store(count, std::memory_order_release); }

    uint32_t error_ = 0;
    const uint8_t* input_ = nullptr;
    std::vector<sJpegHuffmanTable> huffmanTables_;
    std::vector<sJpegQuantTable> quantTables_;
    std::vector<sJpegFrame> frames_;
    std::vector<sJpegAppSegment> appSegments_;
    std::unique_ptr<sJpegScan> scan_;
    int32_t restartInterval_ = -1;
    uint64_t position_ = 0;  // may run past length while decoding pads with zeros
    uint32_t length_ = 0;
    uint16_t* output_ = nullptr;
    uint16_t* outputEnd_ = nullptr;
    int32_t firstRow_ = 0;
    int32_t rowCount_ = 0;
    std::atomic<int32_t> decodedCount_{0};
    // The frame's row width (X × Nf) and height, published once the headers are valid, for
    // GetSafeSampleCount on other threads; 0 before.
    std::atomic<uint32_t> publishedRowWidth_{0};
    std::atomic<int32_t> publishedHeight_{0};
    CProgress* progress_ = nullptr;
    uint64_t bits_ = 0;     // left-aligned: the next bit is bit 63
    int32_t bitCount_ = 0;

private:
    uint8_t NextMarker();
    void SkipSegment();
    void ReadFrameHeader(uint8_t code);
    void ReadHuffmanTables();
    void ReadQuantTables();
    void ReadRestartInterval();
    void ReadAppSegment(uint8_t code);
    void ReadScanHeader();
    /// Skips what a segment's parser left of it, given where its length field started.
    void SkipRest(uint64_t segmentStart, uint32_t length);
};
