#pragma once
// CJpegStreamWriter: the output buffer, the frame and table records, the marker writer and the
// bit state of a JPEG stream written into memory. CLosslessJpegWriter adds the row coders.
// (The name CJpegWriter belongs to the interface through which the foundation's copy task
// feeds a writer; CLosslessJpegWriter implements it too.)

#include "core/codecs/JpegRecords.h"

#include <cstdint>
#include <vector>

class CJpegStreamWriter {
public:
    CJpegStreamWriter(const CJpegStreamWriter&) = delete;
    CJpegStreamWriter& operator=(const CJpegStreamWriter&) = delete;

    /// Stores the pending bits as whole words (the last one padded with zeros) and empties
    /// the bit state.
    virtual void FlushBits();
    virtual ~CJpegStreamWriter();
    /// Counts what the row coders will code, where a writer ranks its table by it.
    virtual void GatherStatistics();

    /// The image, row after row, X × Nf samples per row, components interleaved (not owned).
    void SetSamples(const uint16_t* samples) { samples_ = samples; }
    /// In rows; 0 or less writes no restart markers.
    void SetRestartInterval(int32_t rows) { restartInterval_ = rows; }
    int32_t GetRestartInterval() const { return restartInterval_; }
    uint32_t GetWritePosition() const { return static_cast<uint32_t>(sink_.pos); }
    uint32_t GetDataStart() const { return dataStart_; }
    uint32_t GetRowsDone() const { return rowsDone_; }
    const sJpegFrame& GetFrame() const { return frame_; }
    /// Write position of each restart marker written.
    const std::vector<uint32_t>& GetRestartPositions() const { return restartPositions_; }
    /// The buffer the stream goes to now (the overflow buffer once one is open).
    const uint8_t* GetOutputBuffer() const { return sink_.buffer; }

protected:
    /// Where coded bits go: a buffer of known size, the write position and the pending bits
    /// (right-aligned, fewer than 32 between fields). A store that would pass the end is
    /// dropped and marks the sink full.
    struct sSink {
        uint8_t* buffer = nullptr;
        uint64_t end = 0;
        uint64_t pos = 0;
        uint64_t acc = 0;
        int32_t bits = 0;
        bool full = false;

        void StoreWord(uint32_t word);
        void StoreByte(uint8_t byte);
        /// Word packing: n (0 to 32) bits, most significant first, whole words stored
        /// least significant byte first.
        void PutBits(uint32_t value, int n)
        {
            acc = (acc << n) | value;
            bits += n;
            if (bits >= 32) {
                bits -= 32;
                StoreWord(static_cast<uint32_t>(acc >> bits));
                acc &= (uint64_t{1} << bits) - 1;
            }
        }
        /// Byte packing: n (0 to 32) bits into bytes, a 0x00 after every 0xFF.
        void PutBitsStuffed(uint32_t value, int n);
        void FlushWords();
        void FlushBytes();
    };

    CJpegStreamWriter(uint16_t x, uint16_t y, uint8_t nf, const uint16_t* samples);

    /// Takes the buffer; capacity 0 stands for X × Nf × Y × 2 bytes.
    void SetBuffer(uint8_t* buffer, uint32_t capacity);
    uint64_t Capacity() const;
    void PutMarker(uint8_t code);
    void PutByte(uint8_t byte) { sink_.StoreByte(byte); }
    void PutWord16(uint16_t value);
    /// Writes 0xFF, the code and a length placeholder; EndSegment fills the length in and
    /// adds a 0xFF fill byte when it is odd, which readers skip as a marker prefix.
    void BeginSegment(uint8_t code);
    void EndSegment();
    /// Flushes, records the position and writes the restart marker of the interval that
    /// begins at row.
    void EmitRestart(uint32_t row);
    uint64_t RowWidth() const { return static_cast<uint64_t>(frame_.x) * frame_.nf; }

    uint8_t* output_ = nullptr;
    uint32_t capacity_ = 0;
    uint32_t dataStart_ = 0;
    const uint16_t* samples_ = nullptr;
    int32_t restartInterval_ = 0;
    std::vector<uint32_t> restartPositions_;
    sJpegFrame frame_;
    std::vector<sJpegHuffmanTable> huffmanTables_;
    std::vector<sJpegQuantTable> quantTables_;      // always empty here
    std::vector<sJpegAppSegment> appSegments_;      // always empty here
    std::vector<uint8_t> categories_;               // per 16-bit difference
    sSink sink_;
    uint32_t rowsDone_ = 0;

private:
    uint64_t segmentStart_ = 0;
};
