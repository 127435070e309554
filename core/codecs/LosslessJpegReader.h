#pragma once
// CLosslessJpegReader: decodes lossless JPEG streams (T.81 lossless with byte packing, and
// the word-packed selection values 8 to 12) from memory into caller-owned 16-bit samples,
// whole, row band by row band, or chunk by chunk as the bytes arrive.

#include "core/codecs/JpegReader.h"

#include <cstdint>
#include <memory>
#include <vector>

class CLosslessJpegReader : public CJpegReader {
public:
    /// Modes of Decode.
    enum eDecodeMode : int32_t {
        kDecodeContinue = 0,  // the headers were read before; go on decoding
        kDecodeAll = 1,       // read the headers, then decode
        kDecodeHeaders = 2,   // read the headers only
    };

    /// The widest pair table built: 2^16 entries. Wider tables would be mostly empty and
    /// their size is chosen by the stream; the single table covers what this one cannot.
    static constexpr int kMaxPairBits = 16;

    CLosslessJpegReader();
    ~CLosslessJpegReader() override;

    /// Decodes rows into output (not owned; the row numbered first row lands at its start).
    /// rows < 0 means every row still to come; mode kDecodeAll with rows -1 after a partial
    /// decode continues at the next undecoded row of the same image buffer. Returns the
    /// decoded sample count, -1 when cancelled, or minus the error code. Rows are bounded by
    /// the output end when one is set.
    int32_t Decode(uint16_t* output, int32_t mode, int32_t rows) override;

    /// Parses the headers and builds the lookup tables; 0 or minus the error code.
    int32_t ReadHeaders();
    bool HeadersValid() { return ReadHeaders() == 0; }

    /// Decodes a stream delivered in consecutive chunks of any size; output (whole image)
    /// and outputEnd are taken from the first call. Bytes a row still needs are kept
    /// between calls. Returns the decoded sample count, -1 when cancelled, or minus the
    /// error code.
    int32_t DecodeBuffer(uint16_t* output, const uint8_t* chunk, uint32_t length, bool last, uint16_t* outputEnd);

    /// Restricts DecodeBuffer to one strip of the image, rows firstRow up to endRow, for
    /// streams whose strips begin at restarts of the coder. With firstRow 0 the chunks begin
    /// at the stream's start, as for a whole stream. A later strip (firstRow a multiple of
    /// the restart interval) has no headers of its own: they are parsed here from headers
    /// (the stream's first bytes, through its scan header), and its chunks begin at its
    /// restart marker, which must be there. The decoded count still counts from row 0, so a
    /// complete strip gives endRow x the row width. Call on a fresh reader before the first
    /// DecodeBuffer; returns 0 or minus the error code.
    int32_t BeginStrip(int32_t firstRow, int32_t endRow, const uint8_t* headers, uint32_t headerLength);

    /// Makes the reader ready for the next stream.
    void Reset();

    uint32_t GetCarryLength() const { return carryLength_; }
    int GetPairBits() const { return pairBits_; }
    int GetSingleBits() const { return singleBits_; }
    bool IsComplete() const;

private:
    struct sBitState;

    void BuildLookupTables();
    /// Decodes rows from the decoded count on: one-shot up to first row + row count, else
    /// up to the last row. final says the input holds the whole rest of the stream.
    void DecodeRows(bool oneShot, bool final = false);
    bool CheckRestart(sBitState& s) const;
    /// One row of selection value 8; with correct, the row correction runs after it.
    bool DecodePredictor8(int32_t row, sBitState& s, bool correct);
    void DecodeRowPredictor9(int32_t row, sBitState& s);
    void DecodeRowPairs(int32_t row, sBitState& s);
    void DecodeRowPredictor12(int32_t row, sBitState& s);
    void DecodeRowDefault(int32_t row, bool firstRowMode, sBitState& s);
    int32_t Result() const;
    int32_t DecodeBufferHeaders(const uint8_t* chunk, uint32_t length, uint16_t* output, uint32_t& chunkStart);
    bool AppendToCarry(const uint8_t* bytes, uint64_t count);
    int32_t SelectionValue() const { return scan_ ? scan_->ss : 0; }
    /// The row after the last one to decode: the strip's end, or the frame's height.
    int32_t EndRow() const;

    // Row correction of damaged selection-value-8 streams (LosslessJpegRowCorrection.cpp),
    // while the debug key "CorrectLossLessImage" is set.
    struct sRowCorrection;
    struct sResync;
    void CorrectRow(int32_t row, const sBitState& start, sBitState& s);
    bool CheckRow(int32_t row, int32_t& defect);
    void InitialiseCorrection(int32_t row);
    void InterpolateRepair(int32_t row);
    bool FindDefectColumn(int32_t row, int32_t& column) const;
    bool Resynchronise(int32_t k, int32_t row, int64_t defectByte, uint64_t phase, sResync& result);
    /// Row r of the image when it lies in this output and is decoded (up to row current).
    uint16_t* PresentRow(int32_t r, int32_t current) const;

    int pairBits_ = 0;
    int singleBits_ = 0;
    std::vector<uint8_t> carry_;
    uint32_t carryLength_ = 0;
    std::vector<uint16_t> pairTable_;
    std::vector<uint16_t> singleTable_;
    bool headersParsed_ = false;
    bool tablesBuilt_ = false;
    std::vector<uint8_t> headerBytes_;  // a first chunk whose headers were incomplete
    int32_t stripFirst_ = 0;  // BeginStrip's rows; 0 and 0 for the whole image
    int32_t stripEnd_ = 0;
    // Created on first use; kept by Reset, as the reader's state between streams.
    std::unique_ptr<sRowCorrection> correction_;
};
