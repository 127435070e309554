#pragma once
// IPTC-IIM datasets: CTagIPTC, one dataset, and CIPTCHandler, the ordered list of datasets
// an image keeps, read from and written into a TIFF directory (tags 33723 and 34152, and
// the image resource 1028 of the Photoshop tag 34377).
//
// Blocks are written as the IIM and Photoshop formats have them, most significant byte
// first, whatever the byte order of the TIFF file, and their texts as UTF-8 marked by the
// 1:90 dataset (ESC % G). Reading checks every length against the block it lies in.

#include <cstdint>
#include <list>
#include <string>

class CImageFileDirectory;
class CStream;

/// One dataset: record, dataset number and the value's bytes.
class CTagIPTC {
public:
    /// Values are at most this long: the standard length field has 16 bits.
    static constexpr uint32_t kMaxValueBytes = 65535;
    static constexpr uint8_t kTagMarker = 0x1C;
    static constexpr uint32_t kHeaderBytes = 5;

    CTagIPTC() = default;
    CTagIPTC(uint8_t dataset, const std::string& value, uint8_t record = 2);
    virtual ~CTagIPTC();
    CTagIPTC(const CTagIPTC&) = default;
    CTagIPTC& operator=(const CTagIPTC&) = default;

    void SetValue(const std::string& value) { value_ = value; }
    std::string GetValue() const { return value_; }
    uint8_t GetDataset() const { return dataset_; }
    void SetDataset(uint8_t dataset) { dataset_ = dataset; }
    uint8_t GetRecord() const { return record_; }
    void SetRecord(uint8_t record) { record_ = record; }
    /// Dataset 25 (keywords), whatever the record.
    bool IsKeyword() const { return dataset_ == 25; }
    bool operator==(const CTagIPTC& other) const;

    /// The bytes the dataset takes in a block.
    uint32_t GetStreamedSize() const { return kHeaderBytes + uint32_t(value_.size()); }
    /// Writes the dataset at the stream's position: the marker 0x1C, record, dataset, the
    /// 16-bit length (most significant byte first) and the value. False (nothing written)
    /// for a value longer than 65535 bytes.
    bool Write(CStream& stream) const;
    /// Reads one dataset at the stream's position that must end at or before `end` (a
    /// stream position). False when the marker is wrong or the dataset does not fit; the
    /// dataset is then unchanged. The length is read most significant byte first, or least
    /// significant first when bigEndian is false.
    bool Read(CStream& stream, uint64_t end, bool bigEndian = true);

private:
    uint8_t record_ = 2;
    uint8_t dataset_ = 0;
    std::string value_;
};

/// The datasets of one image, in insertion order.
class CIPTCHandler {
public:
    static constexpr uint32_t kIPTCTag = 33723;
    static constexpr uint32_t kIPTCCopyTag = 34152;
    static constexpr uint32_t kPhotoshopTag = 34377;
    static constexpr uint16_t kIPTCResource = 1028;
    static constexpr uint32_t kPhotoshopSignature = 0x3842494D;  // "8BIM"
    /// The coded character set (1:90) value that marks texts as UTF-8.
    static constexpr const char* kUTF8Escape = "\x1B%G";

    CIPTCHandler() = default;
    virtual ~CIPTCHandler();
    CIPTCHandler(const CIPTCHandler&) = default;
    CIPTCHandler& operator=(const CIPTCHandler&) = default;

    /// A keyword is appended unless an equal one is there; any other dataset replaces the
    /// first dataset of the same number and goes to the end.
    void SetTag(const CTagIPTC& tag);
    /// Removes the first dataset of that number (any record); true when one was removed.
    bool RemoveTag(uint8_t dataset);
    /// A copy of the index-th dataset (from 0) of that number; without one, an empty
    /// dataset 2:n.
    CTagIPTC GetTag(uint8_t dataset, uint32_t index) const;
    uint16_t GetTagCount() const;
    const std::list<CTagIPTC>& GetTags() const { return tags_; }
    void Clear() { tags_.clear(); }

    /// The text of the index-th dataset of that number in record 2, as UTF-8: as stored when
    /// the list is marked UTF-8 or the bytes are valid UTF-8, else read as Windows Latin 1.
    std::string GetText(uint8_t dataset, uint32_t index) const;
    /// Sets a record-2 text (UTF-8) through SetTag.
    void SetText(uint8_t dataset, const std::string& text);
    /// True when the list holds 1:90 with the UTF-8 escape.
    bool IsUTF8() const;

    /// Replaces the list from tag 33723, or else 34152; unchanged when neither is there.
    void ReadFromDirectory(CImageFileDirectory* directory);
    /// Replaces the list by the datasets of the block of `length` bytes at the stream's
    /// position. Zero padding ends the block; a dataset that is damaged or passes the end
    /// ends it too, keeping the datasets before it. True when the block was read to its end.
    bool ReadBlock(CStream& stream, uint64_t length, bool bigEndian = true);
    /// Writes tags 33723, 34152 and 34377, adding the record version 2:00 when missing and,
    /// when the list holds texts, the UTF-8 mark 1:90. A tag that cannot be made is skipped (logged). Returns 0.
    int32_t WriteToDirectory(CImageFileDirectory* directory);
    /// Writes every dataset in list order, then padCount zero bytes.
    void WriteTags(CStream& stream, int32_t padCount) const;

private:
    /// For a list with texts: re-encodes record-2 texts that are not UTF-8 (taken as Windows Latin 1) and puts the
    /// UTF-8 mark first in the list (record 1 comes before record 2 in a block), so that what
    /// is written says what it holds.
    void MakeUTF8();

    std::list<CTagIPTC> tags_;
};
