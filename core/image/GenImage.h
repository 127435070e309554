#pragma once
// CGenImage: the plain image container of the processing code. A rectangle of pixels, each
// pixel a fixed number of samples of one element type, row after row in one buffer that the
// image either owns or only points at. Subclasses add colour meaning (the mosaic image adds
// the Bayer phase).
//
// Sample c of pixel (x, y) lies at byte y * fLineBytes + (x * fChannels + c) * fElemsize from
// fBuffer. Buffers the image allocates are packed and aligned to 16 bytes; from
// CLargeBuffer::kMappedThreshold bytes on they are a CLargeBuffer (mapped on huge-page
// boundaries), smaller ones come from malloc. A buffer handed over for adoption must come from
// malloc, since the image frees it with free; an allocated buffer changes hands only through
// TakeBuffer.
//
// Sizes are computed in 64 bits: an image whose row bytes do not fit fLineBytes, or whose
// size cannot be allocated as a block, is logged and gets no buffer; it then fails IsValid.

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

class CLargeBuffer;
struct sChannelStats;

class CGenImage {
public:
    /// The typed views of the buffer; pC is the byte view.
    union uBuffer {
        void* pV;
        uint8_t* pC;
        uint16_t* pUS;
        int16_t* pS;
        int32_t* pL;
        float* pF;
        double* pD;
    };

    enum eInitialAction : int32_t {
        kWrap = 0,           // point at the given buffer, not owned
        kZeroed = 1,         // allocate, zero-filled
        kUninitialised = 2,  // allocate, not cleared
        kCopy = 3,           // allocate and copy
        kFill = 4,           // allocate and fill every byte (copy-shape constructor only)
        kConvertType = 5,    // allocate in another element type (copy-shape constructor only)
        kAdopt = 6,          // take over the given buffer
    };

    /// Element types 0..7: u8, u16, s16, s32, 32-bit integer, float, double, 128-bit vector.
    static constexpr int32_t kTypeCount = 8;
    static constexpr int32_t kMaxSide = 65535;

    /// Bytes per sample of the type: 1, 2, 2, 4, 4, 4, 8, 16; 0 for a negative type. A type of
    /// 8 or more throws the integer 1, so no image is ever shaped with one.
    static int32_t ElementSizeOfType(int32_t type);

    /// Main constructor. lineBytes is honoured only for a buffer that is wrapped or adopted
    /// and when it is at least the packed row size; -1 means packed.
    CGenImage(int32_t width, int32_t height, int32_t channels, int32_t type, int32_t initialAction, void* buffer,
              int32_t lineBytes = -1);
    /// An image of the source's width, height and channels. The type is the source's except
    /// for kConvertType, which takes `type`. Wrapped and adopted buffers keep the source's
    /// row bytes; allocated ones are packed.
    CGenImage(const CGenImage& source, int32_t initialAction, void* buffer = nullptr, uint8_t fill = 0,
              int32_t type = -1);
    /// The window (x, y, width, height) of the source, copied into a new packed buffer or
    /// into the given one (width * height pixels). Parts outside the source are zero, or with
    /// border mode 1 repeat the nearest edge pixels. A window that misses the source has no
    /// buffer. A given buffer comes with its size in bytes; one too small is logged and the
    /// window gets no buffer.
    CGenImage(int32_t x, int32_t width, int32_t y, int32_t height, const CGenImage& source, void* buffer = nullptr,
              int32_t borderMode = 0, uint64_t bufferBytes = 0);
    /// The two images side by side (first on the left, same height) or stacked (first on
    /// top, same width); same type and channels. A mismatch is logged and gives no buffer.
    CGenImage(const CGenImage& first, const CGenImage& second, bool sideBySide);
    /// Interleaves count single-channel planes of one size and type into an image of count
    /// channels (width, height and type from the first plane). Only double planes are
    /// interleaved; other types are logged and give a zeroed image. Planes that do not match
    /// are logged and give no buffer.
    CGenImage(const CGenImage* const* planes, int32_t count);
    virtual ~CGenImage();

    CGenImage(const CGenImage&) = delete;
    CGenImage& operator=(const CGenImage&) = delete;

    /// A new image with width and height exchanged, filled with the transpose of this one;
    /// null when it is not a valid image.
    virtual std::unique_ptr<CGenImage> Transpose(int32_t initialAction = kUninitialised, void* buffer = nullptr) const;
    /// Zeroes every row; false without a buffer.
    virtual bool Clear();
    /// Two new images: with atColumn the first `position` columns and the rest, otherwise the
    /// first `position` rows and the rest. A position outside the image is logged and leaves
    /// both null.
    virtual void Split(std::unique_ptr<CGenImage>& first, std::unique_ptr<CGenImage>& second, bool atColumn,
                       int32_t position) const;

    /// Writes the transpose of source into target. False when the target is not a valid
    /// image of the transposed shape.
    static bool TransposeInto(const CGenImage& source, CGenImage& target);
    /// TransposeInto; the target back, or null (the target destroyed) when it is not valid.
    template <class T>
    static std::unique_ptr<T> TransposeDo(const CGenImage& source, std::unique_ptr<T> target)
    {
        if (target == nullptr || !TransposeInto(source, *target))
            return nullptr;
        return target;
    }
    /// Copies the source's two parts into the images Split made (either may have no buffer).
    static bool SplitDo(const CGenImage& source, CGenImage* first, CGenImage* second, bool atColumn);

    /// Width and height in 1..65535, a buffer, and an element type below 7.
    bool IsValid() const;
    /// width * height * channels * element size.
    uint64_t GetBufferSize() const;
    int32_t GetPackedLineBytes() const;
    int32_t GetElementType() const;
    int32_t GetElemSize() const;
    uint8_t* GetRow(int32_t y) const { return fBuffer.pC + int64_t(y) * fLineBytes; }

    /// width * channels * element size of the type; 0 for an unknown type or rows too long.
    int32_t GetLineBytesFor(int32_t channels, int32_t type) const;

    /// Copies the window at (x, y) of a 16-bit single-channel plane (stride samples per row,
    /// rows rows) into channel `channel` of this 16-bit image. False (logged) without a plane,
    /// a buffer or a channel, or for a window that does not lie inside the plane.
    bool MergeChannel(int32_t channel, const uint16_t* source, int32_t stride, int32_t rows, int32_t x,
                      int32_t y);
    /// A single-channel image holding the channel's 16-bit samples; null for a channel outside
    /// the image or samples that are not 16-bit.
    std::unique_ptr<CGenImage> ExtractChannel(int32_t channel) const;
    /// Writes value into count 16-bit samples from sample `column`, stride samples apart.
    static void MarkColumn(uint16_t value, int32_t column, int32_t tag, uint16_t* buffer, int32_t stride,
                           int32_t count);
    /// Copies count bytes to byte offset of the buffer; false (logged) when they do not fit.
    bool SetBytes(uint64_t offset, uint64_t count, const void* bytes);
    /// Adds offset to every signed 16-bit sample, saturating to -32768..32767.
    bool AddOffsetSigned(int16_t offset);
    /// Adds offset to every unsigned 16-bit sample, saturating at 65535.
    bool AddOffsetUnsigned(uint16_t offset);
    /// An unsigned 16-bit image of the signed 16-bit samples moved up by 32768.
    std::unique_ptr<CGenImage> ToUnsigned16() const;
    /// Swaps the bytes of every 16-bit sample in place; false without a buffer.
    bool SwapBytes();

    /// The 16-bit image cut into tiles of tileWidth x tileLength pixels (multiples of 16),
    /// one after the other in row-major tile order, each tile's rows packed. Tile parts beyond
    /// the image are zero. tileCount receives the number of tiles; null (logged) when the
    /// tile size is refused.
    std::unique_ptr<CGenImage> Tile(int32_t tileWidth, int32_t tileLength, int32_t& tileCount) const;
    /// Tile into a kept image of the tiled shape (16-bit, this image's channels, packed rows),
    /// for callers that tile many images of one size. False when the tile size is refused or
    /// the target does not have that shape.
    bool TileInto(int32_t tileWidth, int32_t tileLength, CGenImage& target, int32_t& tileCount) const;
    /// The width x height image back from a tiled one made by Tile, into buffer when given;
    /// null when this image cannot hold it.
    std::unique_ptr<CGenImage> Untile(int32_t tileWidth, int32_t tileLength, int32_t width, int32_t height,
                                      void* buffer = nullptr) const;

    struct sSpiralOffset {
        int32_t x;
        int32_t y;
    };
    /// The offsets of the rings 1..n around a pixel, ring after ring, each ring clockwise from
    /// its top-left corner; (2n + 1)^2 - 1 of them in count. Null and 0 for n <= 0.
    static std::unique_ptr<sSpiralOffset[]> GetSpiralOffsets(int32_t n, int32_t& count);
    /// The first spiral index of the ring inside the one that holds index (0 for ring 1), at
    /// most 360.
    static int32_t GetSpiralRingStart(int32_t index);
    /// The offsets of the complete rings at least two rings inside the one that holds index:
    /// the same count as GetSpiralRingStart.
    static int32_t GetSpiralCoreCount(int32_t index) { return GetSpiralRingStart(index); }

    /// An image of 16-bit samples with the channel left out, wrapping buffer or allocating;
    /// null for a channel outside the image, samples that are not 16-bit, or a given buffer
    /// whose size in bytes cannot hold the result.
    std::unique_ptr<CGenImage> RemoveChannel(int32_t channel, void* buffer = nullptr, uint64_t bufferBytes = 0) const;

    /// The folder debug dumps go to: "TWDumpDir" in the application support folder, with a
    /// trailing slash; empty (logged) when it cannot be made.
    static std::string GetDumpFolder();
    /// A dump file named "<name>W<width>H<height>.<extension>" in the dump folder, opened with
    /// mode; null (logged) for an empty size or a file that cannot be opened.
    static FILE* openDumpFile(const char* name, const char* extension, int32_t width, int32_t height,
                              const char* mode);
    /// Writes the rows' samples, packed and in host order, to the dump file of name; false
    /// (logged) without a buffer or when the file cannot be written whole.
    bool DumpRaw(const char* name) const;
    /// Wraps a 16-bit buffer (not copied) as an image, drops one channel unless
    /// channelToRemove is -1, and dumps it with DumpRaw. The processor ticks spent go to
    /// elapsed when given.
    static bool DumpRawBuffer(int32_t width, int32_t height, const uint16_t* buffer, const char* name,
                              int32_t channels = 1, int32_t channelToRemove = -1, clock_t* elapsed = nullptr);
    /// DumpRawBuffer for 8-bit samples (channel removal needs 16-bit ones: pass -1).
    static bool DumpRawByteBuffer(int32_t width, int32_t height, const uint8_t* buffer, const char* name,
                                  int32_t channels = 1, int32_t channelToRemove = -1, clock_t* elapsed = nullptr);
    /// Dumps float samples as 16-bit ones: each is multiplied by scale, made positive with
    /// absolute, clamped to 0..65535 and truncated toward zero.
    static bool DumpRawFloatBuffer(int32_t width, int32_t height, const float* buffer, const char* name,
                                   int32_t channels, int32_t channelToRemove, float scale, bool absolute,
                                   clock_t* elapsed = nullptr);
    /// A text table ("csv") of columnCount columns from firstColumn: per row its number
    /// ("%05d"), then every sample of those columns. Double samples not below threshold are
    /// left out. False without a buffer, for columns outside the image, or when the file
    /// cannot be written.
    bool DumpCsvColumns(const char* name, int32_t firstColumn, int32_t columnCount, double threshold) const;
    /// One text table ("csv") per channel: a line per row with that channel's sample of every
    /// pixel, each followed by the separator (";", or "," with the key "dumpCommaSeparated")
    /// and a blank. A single-channel image writes the file of name; more channels write
    /// name + "_c<channel>" each.
    bool DumpAsTxt(const char* name) const;
    /// Reads a raw dump back into the image. fileWidth and fileHeight name the file's size
    /// (0: the image's). A file of the image's size is read whole after `offset` bytes;
    /// otherwise the rows from firstRow, `offset` pixels further on, are read and clipped to
    /// the image. False (logged) without a buffer, when the file cannot be opened, or when it
    /// ends before the image is filled.
    bool ReadRaw(const char* name, int32_t offset, int32_t firstRow, int32_t fileWidth = 0,
                 int32_t fileHeight = 0);

    /// Count, mean, standard deviation, minimum and maximum of every channel of a 16-bit
    /// image, one record per channel in stats (core/image/ChannelStats.h). False for an empty
    /// image, no output, or samples that are not 16-bit.
    static bool GetChannelStats(const CGenImage& image, sChannelStats* stats);

    int32_t fWidth = 0;
    int32_t fHeight = 0;
    int32_t fType = 0;
    int32_t fChannels = 0;
    int32_t fElemsize = 0;
    int32_t fLineBytes = 0;
    bool fOwnsBuffer = false;
    uBuffer fBuffer{nullptr};

protected:
    /// Packed row bytes and a new owned buffer; false (logged, no buffer) when the size
    /// cannot be held. A zero size gives no buffer and true.
    bool Allocate(bool zeroed, const char* caller);
    void ReleaseBuffer();
    /// Takes over the other image's buffer, its ownership and row bytes (freeing this one's),
    /// leaving the other without a buffer. The shapes are the caller's to match.
    void TakeBuffer(CGenImage& from);
    bool SetShape(int32_t width, int32_t height, int32_t channels, int32_t type, const char* caller);

private:
    std::unique_ptr<CLargeBuffer> fStorage;  // holds fBuffer when the image allocated a large one
};
