#pragma once
// CRawTiffTag, CRawTiffIfd: the entries and IFDs of the raw capture header. Entries are kept
// by value, sorted by id, with their out-of-line data loaded into memory up to a size limit.
// The free-range list places data when a header is written.

#include <cstdint>
#include <vector>

class CStream;
class CRawTiffHeader;

enum eRawIfdIndex : int32_t {
    kMainIfd = 0,
    kRawIfd = 1,
    kExifIfd = 2,
    kMakerNoteIfd = 3,
    kGpsIfd = 4,
    kPreviewIfd = 5,
    kSecondIfd = 7,
    kThirdIfd = 8,
};

class CRawTiffTag {
public:
    /// Values of this many bytes or fewer are loaded when the raw capture header reads.
    static constexpr uint32_t kLoadLimit = 32768;

    CRawTiffTag() = default;
    CRawTiffTag(const CRawTiffTag& other);
    CRawTiffTag& operator=(const CRawTiffTag& other);

    static uint32_t TypeSize(int32_t type);
    uint64_t GetDataSize() const;
    bool HasData() const;
    static bool FitsInEntry(int32_t type, uint32_t count, uint32_t value, uint32_t& field);
    /// Reads one 12-byte entry at the stream's position and loads its data (see the .cpp).
    bool ReadFrom(CStream& stream, uint32_t maxBytes);
    void Write(CStream& stream) const;
    bool WriteData(CStream* stream) const;
    uint32_t GetValue() const;
    uint32_t GetValueAt(uint32_t index) const;
    /// Element index of a loaded RATIONAL (unsigned terms) or SRATIONAL (signed terms)
    /// entry; false for other types, unloaded values or an index past the count.
    bool GetRationalAt(uint32_t index, int64_t& numerator, int64_t& denominator) const;
    void SetCount(uint32_t newCount);
    void FreeData();
    /// Points the tag at data. With owns the tag keeps a private copy of byteLength bytes
    /// (the caller keeps its own memory); without, the caller's memory must outlive the tag.
    void SetData(const void* source, uint64_t byteLength, bool owns);
    uint64_t ByteSize() const { return uint64_t(count) * TypeSize(type); }
    bool IsOutOfLine() const { return ByteSize() > 4; }

    uint16_t id = 0;
    int32_t type = 0;
    uint32_t count = 0;
    union {
        uint8_t bytes[4];
        uint16_t shorts[2];
        uint32_t word;
    } value{};
    /// The loaded values in host order, or null.
    void* data = nullptr;
    bool ownsData = false;

private:
    std::vector<uint8_t> storage_;
};

class CRawTiffIfd {
public:
    static constexpr uint32_t kMaxEntries = 499;

    void Init(int32_t newSlot);
    /// Reads the IFD at the stream's position; false (count 0) when it is not acceptable.
    bool Read(CStream& stream);
    bool IsPlausible() const;
    CRawTiffTag* FindTag(uint32_t id);
    const CRawTiffTag* FindTag(uint32_t id) const;
    uint32_t GetEntryOffset(uint32_t id) const;
    CRawTiffTag* InsertTag(uint32_t id);
    bool SetTag(uint32_t id, int32_t type, uint32_t count, uint32_t value, const void* data, bool ownsData);
    bool DeleteTag(uint32_t id);
    bool MergeFrom(const CRawTiffIfd& other, bool all);
    bool GetTagInfo(uint32_t id, int32_t& type, uint32_t& count, uint32_t& value, const void** data) const;
    uint32_t GetDirectorySize() const { return 12 * uint32_t(entries.size()) + 6; }
    uint64_t GetEndOffset() const;
    bool IsBeyondEnd(uint64_t position) const { return position >= GetEndOffset(); }
    bool WriteEntries(CStream& stream, bool seekFirst, bool zeroSingleByteCount) const;
    bool Write(CStream& stream, uint32_t nextOffset, const CRawTiffHeader* buffers, bool zeroSingleByteCount);

    /// Places the loaded data of every entry (all, or those without an offset) in the list.
    bool AllocateData(std::vector<struct sFreeRange>& list, bool all);
    /// Entries with more than limit bytes of data get offset 0; the others are placed.
    bool AllocateDataUpTo(std::vector<struct sFreeRange>& list, uint32_t limit);

    bool GetIntegerValue(uint32_t id, int32_t& result) const;
    bool GetMultiIntegerValue(uint32_t id, int32_t values[], uint32_t& capacity) const;
    bool GetMultiShortValue(uint32_t id, int16_t values[], uint32_t& capacity) const;
    bool GetMultiDoubleValue(uint32_t id, double values[], uint32_t& capacity) const;
    bool GetRational(uint32_t id, uint32_t& numerator, uint32_t& denominator) const;
    bool GetDouble(uint32_t id, double& result) const;
    bool GetString(uint32_t id, char* buffer, uint32_t bufferSize) const;
    void ListMem() const;

    uint16_t Count() const { return uint16_t(entries.size()); }

    uint32_t offset = 0;
    int32_t slot = 0;
    bool changed = false;
    std::vector<CRawTiffTag> entries;
};

/// The array rules of the typed getters, over one entry's fields.
bool GetMultiIntegerValue(int32_t type, uint32_t count, uint32_t value, const void* data, int32_t values[],
                          uint32_t& capacity);
bool GetMultiShortValue(int32_t type, uint32_t count, uint32_t value, const void* data, int16_t values[],
                        uint32_t& capacity);

/// One range of a file being written where data may still be placed.
struct sFreeRange {
    uint32_t start = 0;
    uint32_t length = 0;
};
using tFreeList = std::vector<sFreeRange>;

/// One range from reserved (rounded up to 4) to 0x7FFFFFFC.
tFreeList InitFreeList(uint32_t reserved);
/// The lowest range of at least size (rounded up to 4) bytes gives its start and shrinks;
/// 0 when none is long enough.
uint32_t AllocateFree(tFreeList& list, uint32_t size);
void FreeList(tFreeList& list);
