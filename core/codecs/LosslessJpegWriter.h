#pragma once
// CLosslessJpegWriter: compresses 16-bit samples into the lossless JPEG streams of the raw
// files: the word-packed selection values 8 to 12, and byte-packed selection value 6.
// Whole images at once (selection value 8 on two threads), or row block by row block as
// the rows arrive, with an overflow buffer when the first one fills.

#include "core/codecs/JpegStreamWriter.h"
#include "core/foundation/TaskMemcpy.h"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

class CLosslessJpegWriter : public CJpegStreamWriter, public CJpegWriter {
public:
    /// Builds the frame (type 3, precision 16, X, Y, Nf) and the category table; for
    /// selection value 12 it ranks the Huffman table from the samples at once.
    /// Supported layouts: 6, 8, 9 and 10 with one component (X even for 8 and 10), 11 with
    /// an even Nf, 12 with three. Any other layout fails on its first row.
    CLosslessJpegWriter(uint16_t width, uint16_t height, const uint16_t* samples, int32_t selectionValue,
                        uint8_t components);
    ~CLosslessJpegWriter() override;

    void FlushBits() override;
    void GatherStatistics() override;
    virtual void BuildHuffmanTable();
    /// Writes the whole image and EOI into buffer (capacity 0: X × Nf × Y × 2 bytes);
    /// returns the stream length. A stream that did not fit is shorter, with rows done < Y.
    virtual uint32_t EncodeImage(uint8_t* buffer, uint32_t capacity);
    /// EncodeImage with the restart intervals coded side by side on up to threads threads
    /// (0: one per processor), as EncodeImageInPieces, copied into buffer in order: the
    /// same stream, byte for byte. Codes on one thread, as EncodeImage, without restart
    /// intervals, with one interval, or when an interval does not fit its share.
    uint32_t EncodeImageInParallel(uint8_t* buffer, uint32_t capacity, uint32_t threads);
    /// Takes the pieces of the stream in order: interval k (the header before interval 0,
    /// EOI after the last), or the whole stream as piece 0 without restart intervals.
    /// False stops the encode.
    using tPieceWriter = std::function<bool(uint32_t piece, const uint8_t* data, uint64_t length)>;
    /// The stream of EncodeImage, each restart interval coded into a buffer of its own on up
    /// to threads threads (0: one per processor) and handed to write in order as soon as it
    /// and those before it are done, while later ones are still coding; each buffer is freed
    /// once written. capacity (0: X × Nf × Y × 2) is shared among the intervals by their
    /// rows; one that passes its share is coded again into twice the room, a few times at
    /// most. False, with rows done < Y and write not called again, when memory runs out, an
    /// interval does not fit or write returns false.
    bool EncodeImageInPieces(uint32_t capacity, uint32_t threads, const tPieceWriter& write);

    /// Starts a stream in buffer: writes the header; rows follow through EncodeAvailable
    /// or EncodeAll. With allowOverflow a second buffer is opened when the first fills.
    void BeginEncode(uint8_t* buffer, uint32_t capacity, bool allowOverflow);
    /// Brings the stream up to rowsAvailable rows; returns the write position. Completes
    /// the stream (flushed, no EOI) when the last row is done.
    uint32_t EncodeAvailable(uint32_t rowsAvailable);
    uint32_t EncodeAvailable(const uint16_t* samples, uint32_t sampleCount);
    /// The copy task's call as rows land in the sample buffer: EncodeAvailable.
    void AddAvailableSamples(const uint16_t* samples, uint64_t count) override;
    /// Codes every row (selection value 8 on two threads when it may).
    void EncodeAll();
    /// Codes rows from rows done while the position is below limit and rows done < rows;
    /// true when every row of the image is done.
    bool EncodeRows(int64_t limit, uint32_t rows);
    /// The expected stream size for selection value 12; 0 otherwise.
    uint32_t EstimatedSize() const;

    int32_t GetSelectionValue() const { return selectionValue_; }
    const std::array<uint32_t, 17>& GetStatistics() const { return statistics_; }
    const std::vector<sJpegHuffmanTable>& GetHuffmanTables() const { return huffmanTables_; }
    /// After an incremental stream that overflowed: the first part in the caller's buffer
    /// (saved buffer, saved length) and the rest in the overflow buffer.
    const uint8_t* GetSavedBuffer() const { return savedBuffer_; }
    uint32_t GetSavedLength() const { return savedLength_; }
    bool HasOverflow() const { return overflowSize_ > 0; }
    uint32_t GetOverflowLength() const { return overflowLength_; }
    /// Hands the overflow buffer over to the caller.
    std::vector<uint8_t> TakeOverflowBuffer() { return std::move(overflow_); }
    /// Whether whole-image encodes with selection value 8 may use a second thread (on by
    /// default; the stream is the same either way).
    void SetAllowThreads(bool allow) { allowThreads_ = allow; }

private:
    struct sCoder;

    bool LayoutSupported() const;
    bool EncodeRow(sSink& sink, const sCoder& coder, uint32_t row) const;
    /// Selection value 8 on two threads; false when a half did not fit its share.
    bool EncodeRowsTwoThreads(int64_t limit, const sCoder& coder);
    void BuildCoder(sCoder& coder) const;
    /// The end of a run of coded bits, as FlushBits does for the writer's own sink.
    void FlushSink(sSink& sink) const;
    /// Codes the restart interval of rows from first to end into sink, marker first; false
    /// when it did not fit.
    bool EncodeInterval(sSink& sink, const sCoder& coder, uint32_t first, uint32_t end) const;
    uint8_t SymbolOf12(const uint16_t* pixel, const uint16_t* previous) const;

    std::array<uint32_t, 17> statistics_{};
    int32_t selectionValue_ = 0;
    const uint8_t* savedBuffer_ = nullptr;
    std::vector<uint8_t> overflow_;
    uint32_t savedLength_ = 0;
    uint32_t overflowLength_ = 0;
    uint32_t overflowSize_ = 0;
    bool allowOverflow_ = false;
    bool allowThreads_ = true;
};
