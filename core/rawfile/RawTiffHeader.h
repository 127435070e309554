#pragma once
// CRawTiffHeader: the in-memory TIFF structure of one raw capture file (3FR/FFF): its IFD
// slots (eRawIfdIndex), the data blocks written after the IFDs (CRawTiffBuffer), typed tag
// access, reading from a file and the size and contents checks. CPendingRawWrite tells
// readers how far a raw file that is still being written will reach.

#include "core/foundation/Geometry.h"
#include "core/foundation/MemoryBuffers.h"
#include "core/rawfile/RawTiffIfd.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CStream;
class CXMutex;
struct sRawLastBlock;
struct sRawLayout;

/// One data block of a header, keyed by (slot, tag); in practice the image data of a slot.
class CRawTiffBuffer {
public:
    struct sChunk {
        uint32_t elementSize = 1;
        uint32_t elementCount = 0;
    };

    /// Without callerData the block allocates capacity bytes itself (null data, logged, when
    /// that fails); with it the data stays the caller's. overwritten: the caller writes all
    /// capacity bytes before anything reads them, so the block's own memory need not be
    /// cleared and may be the one a freed block of the same size left (CLargeBuffer's
    /// reused blocks).
    CRawTiffBuffer(uint32_t slot, uint16_t tag, uint32_t capacity, bool is16bit, uint32_t components,
                   void* callerData, bool overwritten = false);
    ~CRawTiffBuffer();
    CRawTiffBuffer(const CRawTiffBuffer&) = delete;
    CRawTiffBuffer& operator=(const CRawTiffBuffer&) = delete;

    /// Writes the used bytes at the stream's position, converting 16- and 32-bit chunks to
    /// the stream's byte order. False without data or when the chunks pass the capacity.
    bool Write(CStream& stream) const;
    uint32_t GetWriteSize() const { return used != 0 ? used : capacity; }

    uint32_t slot = 0;
    uint16_t tag = 0;
    uint8_t* data = nullptr;
    uint32_t capacity = 0;
    uint32_t used = 0;
    uint32_t components = 0;
    std::vector<sChunk> chunks;
    CXRect rectangle;
    bool external = false;
    /// The block holds a finished lossless-JPEG stream of GetWriteSize() bytes: the raw
    /// data is written as it stands, never compressed again.
    bool precompressed = false;

private:
    // Zeroed, as blocks are read before all of them is written, unless made to be
    // overwritten; large blocks come mapped (zero pages of the kernel, cheap to touch).
    CLargeBuffer storage_;
};

class CRawTiffHeader {
public:
    static constexpr int32_t kSlotCount = 9;
    static constexpr uint32_t kSourceFileInfoBytes = 4096;
    /// Decides on a make that is not the maker's own (no maker-note IFD needed): true when
    /// a handler accepts the header. Registered by the raw data accessors at start-up.
    using tMakeAcceptance = std::function<bool(const CRawTiffHeader&, const std::string& make, bool& accepted)>;

    CRawTiffHeader();
    ~CRawTiffHeader();
    CRawTiffHeader(const CRawTiffHeader&) = delete;
    CRawTiffHeader& operator=(const CRawTiffHeader&) = delete;

    // IFDs.
    CRawTiffIfd* GetIfd(int32_t slot) const;
    CRawTiffIfd* CreateIfd(int32_t slot);
    void SetIfd(int32_t slot, std::unique_ptr<CRawTiffIfd> ifd);
    void DeleteIfd(int32_t slot);
    bool CopyIfds(const CRawTiffHeader* other, bool all);

    // Tags.
    CRawTiffTag* GetTag(int32_t slot, uint32_t tag) const;
    bool GetTagInfo(int32_t slot, uint32_t tag, int32_t& type, uint32_t& count, uint32_t& value,
                    const void** data) const;
    uint32_t GetTagEntryOffset(int32_t slot, uint32_t tag) const;
    bool GetIntegerTag(int32_t slot, uint32_t tag, int32_t& out) const;
    bool GetMultiIntegerTag(int32_t slot, uint32_t tag, int32_t* values, uint32_t* count) const;
    bool GetMultiShortTag(int32_t slot, uint32_t tag, int16_t* values, uint32_t* count) const;
    bool SetTag(int32_t slot, uint32_t tag, int32_t type, uint32_t count, uint32_t value, const void* data,
                bool ownsData);
    bool SetIntegerTag(int32_t slot, uint32_t tag, int32_t value, int32_t type);
    bool DeleteTag(int32_t slot, uint32_t tag);
    bool SetMultiIntegerTag(int32_t slot, uint32_t tag, const int32_t* values, uint32_t count, int32_t type);
    bool SetMultiShortTag(int32_t slot, uint32_t tag, const int16_t* values, uint32_t count, int32_t type);
    bool GetStringTag(int32_t slot, uint32_t tag, char* buffer, uint32_t size) const;
    bool SetStringTag(int32_t slot, uint32_t tag, const char* text);
    bool GetBytesTag(int32_t slot, uint32_t tag, const void** data, uint32_t* count) const;
    bool CopyBytesTag(int32_t slot, uint32_t tag, void* buffer, uint32_t* size) const;
    bool SetTagBytes(int32_t slot, uint32_t tag, const void* data, uint32_t byteLength, bool owns, int32_t type);

    // Rational and real-valued tags (RawTiffHeaderRational.cpp). Packed rationals hold a
    // signed 16-bit numerator in the high half and a 16-bit denominator in the low half; a
    // denominator of 0 means the value is missing.

    /// The first numerator and denominator of a RATIONAL (unsigned terms) or SRATIONAL
    /// (signed terms) entry, else the entry's integer value over 1. False when absent or
    /// not readable.
    bool GetRationalTag(int32_t slot, uint32_t tag, int64_t& numerator, int64_t& denominator) const;
    /// The entry's first value as a packed rational, reduced to 16-bit terms where needed
    /// (ApproximateFraction). False when absent, or when the value cannot be held with a
    /// signed 16-bit numerator over a 16-bit denominator.
    bool GetPackedRationalTag(int32_t slot, uint32_t tag, int32_t& packed) const;
    /// The first value of a FLOAT, DOUBLE, RATIONAL or SRATIONAL entry (false for a zero
    /// denominator), else the integer value.
    bool GetDoubleTag(int32_t slot, uint32_t tag, double& out) const;
    /// Up to *count values; *count becomes the entry's count when that is smaller. RATIONAL
    /// and SRATIONAL convert element by element (a zero denominator leaves its element
    /// untouched and makes the result false); FLOAT and DOUBLE only when *count holds all
    /// the values; other types through GetMultiIntegerTag.
    bool GetMultiDoubleTag(int32_t slot, uint32_t tag, double* values, uint32_t* count) const;
    /// Stores count doubles as RATIONAL (5; fails for a negative value), SRATIONAL (10),
    /// either by sign (7), FLOAT (11) or DOUBLE (12), in an array the entry owns. Fails for
    /// other types and for values that are not numbers.
    bool SetMultiDoubleTag(int32_t slot, uint32_t tag, const double* values, uint32_t count, int32_t type);
    /// One SRATIONAL close to x (0/1 for |x| <= 1.2e-10); false when x has no SRATIONAL form.
    bool SetDoubleTag(int32_t slot, uint32_t tag, double x);
    bool SetSRationalTag(int32_t slot, uint32_t tag, int32_t numerator, int32_t denominator);
    /// One rational from a packed value: SRATIONAL when the value is negative, else RATIONAL.
    bool SetPackedRationalTag(int32_t slot, uint32_t tag, int32_t packed);

    // Data blocks.
    CRawTiffBuffer* FindBuffer(int32_t slot, uint32_t tag) const;
    /// The block of a tag: the one held when it has at least capacity bytes, else a new one
    /// (overwritten as for the block's constructor). Null when no memory can be had.
    CRawTiffBuffer* GetTagBuffer(int32_t slot, uint32_t tag, uint32_t capacity, bool is16bit, uint32_t components,
                                 void* callerData, bool overwritten = false);
    void DeleteBuffer(int32_t slot, uint32_t tag);
    void RemoveBuffer(CRawTiffBuffer* block);
    static void SetChunkCount(CRawTiffBuffer* block, uint32_t n);
    static void SetChunk(CRawTiffBuffer* block, uint32_t i, uint32_t elementSize, uint32_t count);

    // Raw tag snapshot.
    void CacheRawTagList();
    bool HadRawTag(uint32_t tag) const;
    /// Records the tag ids the main IFD holds now (the capture flow does so once it has built
    /// the header): a raw file's rewrite from the header takes the other tags of the file's
    /// first directory into the main IFD.
    void CacheMainTagList();
    /// Whether the recorded main-IFD list holds tag; false when no list was recorded.
    bool HasTag(uint32_t tag) const;
    bool HasMainTagList() const { return mainTagListRecorded_; }

    // Reading.
    bool ReadTiffHeader(CStream& stream);
    bool ReadIfd(int32_t slot, CStream& stream);
    bool ReadSubIfds(CStream& stream, bool firstOnly);
    bool ReadHeader(CStream& stream, bool keepSourceFileInfo, bool lenient);
    bool ReadMainIfds(CStream& stream);
    CRawTiffIfd* ReadNextIfds(CStream& stream);
    /// Moves the header to the layout of its file rewritten elsewhere (compacted): before is
    /// the file's header as it was, after the rewritten file's. Every IFD offset, every value
    /// offset of an out-of-line entry and every entry that names a position in the file
    /// (strips, tiles, sub-IFDs, EXIF, GPS, interoperability, JPEG) takes after's value where
    /// it still holds before's; what the header changed since it read the file is kept.
    void Relocate(const CRawTiffHeader& before, const CRawTiffHeader& after);

    // Sizes and checks.
    int32_t GetFileSize();
    void SetFileSize(int32_t size);
    uint64_t GetStripEnd(int32_t slot) const;
    bool CheckContents(bool checkSizes);
    bool IsSameImage(const CRawTiffHeader& other) const;

    /// The camera-module model code accepted without a maker-note IFD (a setting).
    static void SetCameraModuleModel(const std::string& model);
    /// Whether Make and Model texts name one of the maker's own camera modules: make
    /// "Varnelholm" with the configured camera-module model code, or make "Varnelholm" or
    /// "Quintara" with a model of "VN" followed by a digit 1 to 9.
    static bool IsCameraModule(const char* make, const char* model);
    static void SetMakeAcceptance(tMakeAcceptance acceptance);

private:
    bool ValidSlot(int32_t slot) const { return slot >= 0 && slot < kSlotCount && slot != 6; }
    bool EditableSlot(int32_t slot) const { return slot >= 0 && slot <= 5; }
    bool ReadSourceFileInfo(CStream& stream);

    std::vector<std::unique_ptr<CRawTiffBuffer>> buffers_;  // newest first
    std::unique_ptr<CRawTiffIfd> ifds_[kSlotCount];
    int32_t fileSize_ = 0;
    std::vector<uint16_t> rawTagList_;
    std::vector<uint16_t> mainTagList_;
    bool mainTagListRecorded_ = false;

    // ---------------------------------------------------------------------------------
    // Writing the file (RawTiffHeaderWriter.cpp) and the image blocks
    // (RawTiffHeaderImage.cpp). Sizes and positions are 64-bit; a file that a classic TIFF
    // cannot address (beyond 4 GiB) is refused.
public:
    /// The pause between two runs of WriteLastBlock, in milliseconds (10 unless set): it
    /// leaves the disk and the other threads room while a large capture is written.
    static void SetWritePauseMilliseconds(uint32_t milliseconds);
    static uint32_t GetWritePauseMilliseconds();

    /// Lays out and writes the file from the position of out (callers put it at 0): the TIFF
    /// header, every IFD with its values, the reserve, then the data blocks. With lastBlock
    /// the raw block is moved into it instead of being written. False when a tag, the layout
    /// or a write fails; the raw data then stays with the header or with lastBlock.
    bool WriteAllButTo(CStream& out, sRawLastBlock* lastBlock, bool halvePreview, bool deferPreview,
                       uint32_t reserve, bool rewrite, bool zeroRawByteCount);
    /// Moves the raw block (and with deferPreview the preview sub-IFD's block) out of the
    /// header into lastBlock.
    void DetachLastBlock(sRawLastBlock& lastBlock, uint64_t rawPosition, bool deferPreview, const sRawLayout& layout);
    /// Writes the extra blocks and the raw data of lastBlock, compressing when asked, and
    /// patches the strip tags in the file (and in header's raw sub-IFD when given). False on
    /// any failure; lastBlock keeps its data so that the write can be tried again.
    static bool WriteLast(CStream& out, sRawLastBlock& lastBlock, CRawTiffHeader* header, int32_t predictor,
                          int32_t components);
    /// Writes count values (16-bit in the stream's byte order, or bytes), then count2 of
    /// data2, at position in runs of 8 MB; with truncate the stream ends after them.
    static bool WriteLastBlock(CStream& out, uint64_t position, const void* data, uint64_t count, bool is16bit,
                               const void* data2, uint64_t count2, bool truncate);
    /// The predictor number of the lossless encoder for the data of a slot.
    int32_t LosslessPredictor(int32_t slot) const;
    /// Writes a data block by its chunk table at the stream's position.
    static bool WriteBuffer(const CRawTiffBuffer* block, CStream& out);
    /// "MM" or "II" by the stream's swap flag, 42 and the offset of IFD0; returns that offset.
    static uint32_t WriteTiffHeader(CStream& out);
    /// Writes a changed preview sub-IFD and its 16-bit block into the existing file in place.
    bool UpdatePreviewIfd(CStream& out);
    /// The whole file without a last block; out ends positioned at the file's size.
    bool WriteTo(CStream& out);
    /// WriteTo when an IFD of slots 0-5 changed; false otherwise.
    bool WriteIfChanged(CStream& out);

    /// Describes an image of size (width, height) in a slot and, with pixels, copies or
    /// compresses them into its block. 8 or 16 bits, 1, 3 or 4 samples; compression 7 (lossless
    /// JPEG) is honoured for 16-bit data with 3 samples.
    bool SetImage(int32_t slot, const void* pixels, int32_t bitsPerSample, int32_t samplesPerPixel, CXPoint size,
                  int32_t newSubfileType, bool setOrientation, int32_t compression);
    /// Loads the pixels of a slot, or of a crop of them, from the stream (which starts at file
    /// offset streamBase) into the slot's block. On failure the slot has no block.
    bool ReadImageData(int32_t slot, CStream& stream, uint64_t streamBase, const CXRect* crop);
    /// Decodes a camera's JPEG preview into an 8-bit RGB block of the slot, reducing it (reduce
    /// > 0) when its larger side passes 2999 pixels or taking an embedded smaller image
    /// (reduce > 1). The first bytes of jpeg may be replaced by the embedded image.
    bool ReadPixelsFrom(int32_t slot, uint8_t* jpeg, uint32_t length, int32_t reduce);
    /// The BitsPerSample all samples share, or -1; samples receives the number of values.
    int32_t GetBitsPerSample(int32_t slot, int32_t* samples) const;
    /// Loads every value and data block of the file that a rewrite needs.
    bool ReadAllData(CStream& stream);

private:
    std::unique_ptr<CRawTiffBuffer> TakeBuffer(int32_t slot, uint32_t tag);
    void AddBuffer(std::unique_ptr<CRawTiffBuffer> block);
    bool PrepareForWrite(bool rewrite, bool halvePreview, sRawLayout& layout);
    /// The end of the data the last WriteAllButTo laid out (the 32-bit size cache cannot
    /// hold files of 2 GiB and more).
    uint64_t writtenEnd_ = 0;

    std::unique_ptr<CRawTiffBuffer> ReadLosslessStrips(int32_t slot, CStream& stream, uint64_t streamBase,
                                                       const CXRect& rect, bool whole, uint32_t samples,
                                                       uint32_t rowsPerStrip);
};

/// Replaces numerator / denominator by a close fraction whose terms are both below 32768
/// (see RawTiffHeaderRational.cpp); an exact quotient becomes quotient / 1 whatever its size,
/// and a quotient above 32767 that is not exact is left as it is. A zero denominator leaves
/// the fraction unchanged; signs are kept on the numerator.
void ApproximateFraction(int64_t& numerator, int64_t& denominator);

/// numerator / denominator as a packed rational (signed 16-bit numerator << 16 | 16-bit
/// denominator), reduced through ApproximateFraction when a term does not fit or the value
/// is negative; a denominator of 0 is kept (the value is missing). False when the value
/// has no such form.
bool PackRational(int64_t numerator, int64_t denominator, int32_t& packed);

/// An exposure time in seconds as a packed fraction (numerator << 16 | denominator): below
/// 1 s the exact reciprocal when 1/t is within 3e-5 of a whole number, else a fraction over
/// a divisor of 32768 (at least 1/32768); from 1 s on a whole number over 1, or a fraction
/// over 32768 reduced until its numerator fits 16 bits. Negative times count as 0 (0/1).
uint32_t SecondsToExposureFraction(double seconds);

/// The image id and raw data position of the raw file being written, under a mutex.
class CPendingRawWrite {
public:
    /// The single record, made on first use.
    static CPendingRawWrite& Instance();
    void Set(uint64_t id, int32_t position);
    /// True, with the position, for a non-zero id equal to the stored one.
    bool Get(uint64_t id, int32_t& position);
    /// Get for the id of the header's ImageUniqueID (see ParseImageUniqueID); false when the
    /// header has no well-formed id.
    bool GetForHeader(const CRawTiffHeader& header, int32_t& position);

private:
    CPendingRawWrite();
    std::unique_ptr<CXMutex> mutex_;  // guards id_ and position_
    uint64_t id_ = 0;
    int32_t position_ = 0;
};
