#pragma once
// CImageFileDirectory: one image file directory (IFD) of a TIFF file over a CStream, and the
// root of the file's directory tree (next IFDs, SubIFDs, Exif, GPS and maker-note
// directories). CTag: one entry of a directory.
//
// Reading treats every byte of the file as hostile: counts, offsets and sizes are checked
// against the stream's size before anything is read or allocated, and the links between
// directories are followed with a set of visited offsets, a bound on the number of
// directories and a bound on their nesting.
//
// Writing places every block of out-of-line data and every directory at a 4-byte aligned
// offset in the first gap of the file that fits; blocks of 256 bytes or more stay out of
// the first 4104 bytes. A directory is re-placed each time it is written; the old block
// stays reserved until the new one and every link to it are written, so that an
// interrupted write leaves the file's previous directory intact.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class CStream;
class CImageFileDirectory;

/// One 12-byte directory entry.
class CTag {
public:
    CTag(uint16_t id, uint16_t type, uint32_t count, uint32_t field);
    virtual ~CTag();

    /// For out-of-line data the offset; else the first BYTE/ASCII/SBYTE/UNDEFINED byte,
    /// the first SHORT, the LONG; 0 for every other type.
    uint32_t GetValue() const;
    uint64_t GetByteSize() const;
    bool IsOffset() const { return GetByteSize() > 4; }
    static uint32_t TypeSize(uint16_t type);
    /// Writes the 12-byte entry at the stream's position.
    void Write(CStream& stream) const;

    /// The entry field as one host-order word (the offset of out-of-line data).
    uint32_t GetField() const;
    void SetField(uint32_t field);

    uint16_t id = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    /// The 4-byte entry field: bytes in file order for 1-byte types, two host-order u16
    /// for 2-byte types, one host-order u32 otherwise (and for offsets).
    union {
        uint8_t bytes[4];
        uint16_t shorts[2];
        uint32_t word;
    } value{};
    CImageFileDirectory* owner = nullptr;
    bool temporary = false;
    /// File offset of the entry as last read or written (0: not in the file yet). Entries
    /// of a file are patched here, whatever order the file keeps them in.
    uint32_t entry = 0;
};

enum ePixelLayout : int32_t {
    kPixelNone = -1,
    kPixelRGB8 = 0,
    kPixelRGB16 = 1,
    kPixelGray8 = 2,
    kPixelBilevel = 3,
    kPixelCMYK8 = 4,
    kPixelGray16 = 5,
    kPixelCMYK16 = 6,
    kPixelMulti16 = 7,
};

class CImageFileDirectory {
public:
    /// Bounds of the reader: directories in one tree and nesting of links.
    static constexpr uint32_t kMaxDirectories = 512;
    static constexpr uint32_t kMaxDepth = 64;
    static constexpr uint32_t kMaxEntries = 3000;
    static constexpr uint32_t kMaxSubIFDs = 99;

    struct sSubDirectory {
        uint32_t tag = 0;
        uint32_t entryOffset = 0;
        std::unique_ptr<CImageFileDirectory> directory;
    };
    struct sRational {
        uint32_t numerator = 0;
        uint32_t denominator = 0;
    };

    /// The reading constructor: with a stream and readHeader it reads the header and the
    /// whole tree; a root whose image structure is not accepted is reset unless force.
    CImageFileDirectory(CStream* stream, bool readHeader, bool force);
    /// A new root written at once through SetImageStructure.
    CImageFileDirectory(CStream* stream, int32_t height, int32_t width, int32_t pixelLayout, int32_t dpi,
                        uint32_t resolutionUnit, uint32_t samples, uint32_t tileWidth, uint32_t tileLength);
    /// A new directory that copies the model's image structure and first strip.
    CImageFileDirectory(CStream* stream, CImageFileDirectory* model);
    virtual ~CImageFileDirectory();
    CImageFileDirectory(const CImageFileDirectory&) = delete;
    CImageFileDirectory& operator=(const CImageFileDirectory&) = delete;

    // Reading.
    /// Reads the header and the tree; false when nothing usable was read.
    bool ReadFile(bool force);
    bool IsValid() const { return fValid; }

    // Tree.
    CImageFileDirectory* GetNext() const { return fNext.get(); }
    CImageFileDirectory* GetParent() const { return fParent; }
    CImageFileDirectory* GetRoot();
    CImageFileDirectory* GetSubIFD(uint32_t index) const;
    uint32_t GetSubIFDListSize() const { return uint32_t(fSubIFDs.size()); }
    CImageFileDirectory* FindSubDirectory(uint32_t tag) const;
    CImageFileDirectory* FindExifOrMakerNoteDirectory() const;
    const sSubDirectory* FindSubDirectoryRecord(uint32_t tag) const;
    const std::vector<sSubDirectory>& GetSubDirectories() const { return fSubDirectories; }
    uint32_t GetDepth() const;
    void ClearSubDirectories();
    void SetParentLink(CImageFileDirectory* parent, uint32_t tag);
    void SetSubIFDIndex(int32_t index) { fSubIFDIndex = index; }
    int32_t GetSubIFDIndex() const { return fSubIFDIndex; }
    uint32_t GetParentTag() const { return fParentTag; }
    bool IsInMainChain() const { return fInMainChain; }
    uint32_t GetOffset() const { return fOffset; }
    uint32_t GetNextOffset() const { return fNextOffset; }
    uint16_t GetEntryCount() const { return fEntryCount; }
    CStream* GetStream() const { return fStream; }
    bool IsChanged() const { return fChanged; }
    bool IsImage() const { return fIsImage; }

    // Tags.
    CTag* FindTag(uint32_t id) const;
    uint16_t GetNumberOfTags() const { return uint16_t(fTags.size()); }
    bool GetTagIdAt(uint32_t index, uint32_t& id) const;
    CTag* GetTagAt(uint32_t index) const { return index < fTags.size() ? fTags[index].get() : nullptr; }
    uint16_t GetTagType(uint32_t id) const;
    uint64_t GetTagByteSize(uint32_t id) const;
    int32_t GetTagInfo(uint32_t id, uint32_t& count, uint16_t& type, uint32_t& value) const;
    /// Converts at most bufferBytes of the tag's values into buffer (see the .cpp);
    /// -1 when absent, else the number of values converted.
    int64_t GetTagValues(uint32_t id, uint32_t& count, uint16_t& type, uint64_t bufferBytes, void* buffer,
                         bool rawRationals) const;
    uint32_t GetTagCount(uint32_t id) const;
    int32_t IndexOfTag(uint32_t id) const;
    /// The tag's count bytes; empty when absent or when the data lies outside the file.
    std::string GetStringTag(uint32_t id) const;
    CStream* GetTagStream(uint32_t id, uint64_t* byteSize) const;

    // Image structure.
    uint32_t GetWidth() const { return fWidth; }
    uint32_t GetHeight() const { return fHeight; }
    uint32_t GetBitsPerSample() const { return fBitsPerSample; }
    uint32_t GetSamplesPerPixel() const { return fSamplesPerPixel; }
    uint32_t GetPhotometric() const { return fPhotometric; }
    uint32_t GetCompression() const { return fCompression; }
    int32_t GetPixelLayout() const { return fPixelLayout; }
    uint32_t GetNewSubfileType() const { return fNewSubfileType; }
    uint32_t GetRowsPerStrip() const { return fRowsPerStrip; }
    uint32_t GetStripCount() const { return fStripCount; }
    uint32_t GetResolutionUnit() const { return fResolutionUnit; }
    uint32_t GetTileWidth() const { return fTileWidth; }
    uint32_t GetTileLength() const { return fTileLength; }
    const std::string& GetDescription() const { return fDescription; }
    const std::string& GetMake() const { return fMake; }
    const std::string& GetModel() const { return fModel; }
    CStream* GetStripStream(uint32_t index, uint64_t* byteCount) const;
    uint32_t GetStripOffset(uint32_t index) const;
    uint32_t GetStripByteCount(uint32_t index) const;
    uint64_t GetLineBytes() const { return fLineBytes; }
    /// Reads one row as 14-bit values into destination (capacity values): 16-bit samples
    /// shifted right by 2, 8-bit samples left by 6. False when the row, its strip or its
    /// bytes lie outside the image or the file, or when the destination is too small.
    bool ReadScanLine(uint32_t row, uint16_t* destination, uint64_t capacity, uint32_t skipPixels);
    int32_t GetResolution() const;
    double GetXResolution() const;
    double GetYResolution() const;
    bool IsSwapped() const;
    static void SwapShorts(uint16_t* values, uint64_t byteLength);
    bool GetUngainedPreviewFlag() const { return (fPrivateFlags & 2) != 0; }
    void SetUngainedPreviewFlag(bool set) { SetPrivateFlag(2, set); }
    bool GetSplitRedetectionFlag() const { return (fPrivateFlags & 4) != 0; }
    void SetSplitRedetectionFlag(bool set) { SetPrivateFlag(4, set); }

    // Tree building (writing).
    CImageFileDirectory* AppendNextDirectory();
    CImageFileDirectory* AddSubIFD();
    CImageFileDirectory* AddSubDirectory(uint32_t tag);

    // Image structure (writing); each setter marks the directory changed when the value differs.
    bool SetImageStructure(int32_t height, int32_t width, int32_t pixelLayout, int32_t dpi, uint32_t resolutionUnit,
                           uint32_t samples, uint32_t tileWidth, uint32_t tileLength);
    void SetPixelLayout(int32_t layout, uint32_t photometric, uint32_t samples);
    void SetHeight(uint32_t height);
    void SetWidth(uint32_t width);
    void SetNewSubfileType(uint32_t type);
    void SetResolutionUnit(uint32_t unit);
    void SetResolution(int32_t dpi);
    void SetTileWidth(uint32_t width);
    void SetTileLength(uint32_t length);
    void ClearStrips();
    void InitStrips(uint32_t count, uint32_t rowsPerStrip);
    CStream* GetStripWriteStream(uint64_t length, uint32_t index);

    // Tags (writing).
    int32_t SetTag(uint32_t id, uint32_t count, uint16_t type, const void* values, bool rawRationals);
    int32_t SetStringTag(uint32_t id, const char* text);
    int32_t SetInlineTag(uint32_t id, uint32_t count, uint16_t type, uint32_t value);
    CStream* NewTagStream(uint32_t id, uint32_t count, uint16_t type);
    void RemoveTag(uint32_t id);
    void AddTag(uint32_t id, uint16_t type, uint32_t count, uint32_t field);
    uint32_t CopyTagsTo(CImageFileDirectory& destination) const;

    // Writing.
    bool WriteDirectory(CImageFileDirectory* model, bool copyStripTables);
    bool Flush(bool plainLayout);
    bool FlushAll();
    uint64_t GetEndOfData();
    /// Moves every block behind the first gap of 256 bytes or more down and truncates the
    /// stream after the last block. This changes the file in place: callers that must not
    /// lose the file on a crash run it on a copy (see SafeFileRewrite.h).
    uint64_t Compact();

    /// A block of file bytes the tree references (directory, tag data or strip).
    struct sBlock {
        /// kStripToCome: a strip the file names past its end (a deferred write's data).
        enum eKind { kTagData, kDirectory, kStrip, kReserved, kStripToCome };
        eKind kind = kTagData;
        uint64_t offset = 0;
        uint64_t length = 0;
        CImageFileDirectory* directory = nullptr;
        CTag* tag = nullptr;
        uint32_t strip = 0;
        uint32_t depth = 0;
    };
    /// Every block of the whole tree, sorted by offset (nearer the root first at ties).
    std::vector<sBlock> CollectBlocks();

private:
    struct sReadContext;
    void Reset(uint32_t offset);
    bool ReadDirectory(uint32_t offset, CImageFileDirectory* parent, uint32_t parentTag, bool force,
                       sReadContext& context);
    void ReadSubIFDs(bool force, sReadContext& context);
    bool AcceptImageStructure();
    bool ReadTagValues(const CTag& tag, std::vector<uint32_t>& values, uint64_t limit) const;
    std::string ReadTagBytes(const CTag& tag) const;
    void InsertTag(std::unique_ptr<CTag> tag);
    void SetPrivateFlag(uint32_t bit, bool set);
    void CollectInto(std::vector<sBlock>& blocks, uint32_t depth, uint64_t& lastStrip);
    uint32_t AllocateBlock(uint32_t id, uint64_t length, bool directoryMode, uint32_t stripIndex);
    bool LayOut(bool plainLayout);
    bool LayOutPlain();
    bool LayOutImage();
    void WriteLinkToThis();
    void PatchMovedBlock(const sBlock& block, uint64_t newOffset);
    void WriteMovedBlock(const sBlock& block);
    uint64_t FileSize() const;

    CStream* fStream = nullptr;
    uint32_t fOffset = 0;
    uint32_t fNextOffset = 0;
    std::unique_ptr<CImageFileDirectory> fNext;
    CImageFileDirectory* fParent = nullptr;
    std::vector<sSubDirectory> fSubDirectories;
    uint32_t fParentTag = 0;
    std::vector<std::unique_ptr<CTag>> fTags;
    uint16_t fEntryCount = 0;
    std::vector<std::unique_ptr<CImageFileDirectory>> fSubIFDs;
    int32_t fSubIFDIndex = -1;
    uint32_t fSubIFDEntryOffset = 0;
    bool fInMainChain = true;
    bool fChanged = false;
    bool fValid = false;
    bool fLastFlushOk = false;
    bool fIsImage = true;
    bool fLayingOut = false;
    uint32_t fBitsPerSample = 0;
    std::vector<uint32_t> fBitsArray;
    uint32_t fCompression = 1;
    std::string fDescription;
    uint32_t fHeight = 0;
    uint32_t fWidth = 0;
    int32_t fPixelLayout = kPixelNone;
    std::string fMake;
    std::string fModel;
    uint32_t fNewSubfileType = 0;
    uint32_t fPhotometric = 0;
    uint32_t fResolutionUnit = 0;
    uint32_t fRowsPerStrip = 0;
    uint32_t fSamplesPerPixel = 0;
    std::vector<uint32_t> fStripByteCounts;
    std::vector<uint32_t> fStripOffsets;
    uint32_t fStripCount = 0;
    uint32_t fTileWidth = 0;
    uint32_t fTileLength = 0;
    std::vector<uint32_t> fTileOffsets;
    std::vector<uint32_t> fTileByteCounts;
    uint32_t fTileCount = 0;
    bool fHasXResolution = false;
    bool fHasYResolution = false;
    sRational fXResolution;
    sRational fYResolution;
    uint32_t fSubIFDCount = 0;
    uint32_t fPrivateFlags = 0;
    std::vector<uint8_t> fLineBuffer;
    uint64_t fLineBytes = 0;
    // Offset of the directory block as it stands in the file while a new one is laid out;
    // it stays reserved until the new block and its link are written.
    std::vector<std::pair<uint32_t, uint64_t>> fReserved;
    // Strips the file names past its end, as read (offset, full size): data still to come
    // from a deferred write. No new block is placed there (see CollectBlocks).
    std::vector<std::pair<uint32_t, uint64_t>> fStripsToCome;
};
