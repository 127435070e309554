/*
 * Keeps the IPTC datasets of an image as an ordered list and converts it to and from the byte
 * blocks stored in TIFF tags. Reading picks one of two tags and parses dataset after dataset until
 * one fails or the block ends. Writing first completes the list with a record version and the
 * UTF-8 mark, then measures it on a counting stream and writes the same bytes into three tags with
 * different padding. WriteToDirectory therefore changes the list itself, not just the directory.
 */
#include "core/metadata/IPTCHandler.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Stream.h"
#include "core/foundation/StreamNull.h"
#include "core/foundation/Strings.h"
#include "core/rawfile/ImageFileDirectory.h"

#include <algorithm>
#include <exception>
#include <vector>

namespace {

constexpr uint16_t kTypeByte = 1;
constexpr uint16_t kTypeLong = 4;
constexpr uint8_t kRecordVersion = 0;
constexpr uint8_t kCodedCharacterSet = 90;
// Bytes before the datasets in the Photoshop resource block: signature, id, empty name
// with its pad byte, size.
constexpr uint32_t kResourceHeaderBytes = 12;

// Writes single bytes, so the result does not depend on the stream's byte order: 0x0102 in 2 bytes
// goes out as 01, then 02.
void WriteBigEndian(CStream& stream, uint32_t value, int bytes)
{
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        stream.WriteUChar((value >> shift) & 0xFF);
}

bool IsValidUTF8(const std::string& text)
{
    // An empty conversion result is taken as failure, so empty text has to be accepted before
    // converting.
    return text.empty() || !UTF8ToUnicode(text).empty();
}

// Record 2 datasets that hold binary values rather than text: the record version and the
// preview object data.
bool IsTextDataset(const CTagIPTC& tag)
{
    return tag.GetRecord() == 2 && tag.GetDataset() != kRecordVersion && tag.GetDataset() < 200;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// CTagIPTC

CTagIPTC::CTagIPTC(uint8_t dataset, const std::string& value, uint8_t record)
    : record_(record), dataset_(dataset), value_(value)
{
}

CTagIPTC::~CTagIPTC() = default;

bool CTagIPTC::operator==(const CTagIPTC& other) const
{
    return record_ == other.record_ && dataset_ == other.dataset_ && value_ == other.value_;
}

bool CTagIPTC::Write(CStream& stream) const
{
    // Checked before the marker goes out, so a refused value leaves no partial dataset in the
    // block.
    if (value_.size() > kMaxValueBytes) {
        DebugLog("Error! CTagIPTC::Write() dataset %u:%u of %zu bytes is longer than %u; not written", record_,
                 dataset_, value_.size(), kMaxValueBytes);
        return false;
    }
    stream.WriteUChar(kTagMarker);
    stream.WriteUChar(record_);
    stream.WriteUChar(dataset_);
    WriteBigEndian(stream, uint32_t(value_.size()), 2);
    stream.WriteBytes(value_.data(), value_.size());
    return true;
}

bool CTagIPTC::Read(CStream& stream, uint64_t end, bool bigEndian)
{
    try {
        uint64_t start = stream.GetPosition();
        // The order of the tests matters: the unsigned difference would wrap if start lay past
        // end.
        if (start > end || end - start < kHeaderBytes)
            return false;
        uint8_t header[kHeaderBytes] = {0, 0, 0, 0, 0};
        stream.ReadBytes(header, kHeaderBytes);
        // Zero padding ends up here. Going back to the start lets ReadBlock examine the padding
        // from its first byte.
        if (header[0] != kTagMarker) {
            stream.SetPosition(start);
            return false;
        }
        // For the header 1C 02 19 00 05 the length is 5 read big-endian, but 0x0500 = 1280 read
        // little-endian.
        uint32_t length = bigEndian ? uint32_t(header[3]) << 8 | header[4] : uint32_t(header[4]) << 8 | header[3];
        // Tested before the buffer is allocated, so a damaged length cannot run into the data
        // after the block.
        if (length > end - start - kHeaderBytes) {
            DebugLog("Error! CTagIPTC::Read() dataset %u:%u at %llu claims %u bytes; the block has %llu", header[1],
                     header[2], static_cast<unsigned long long>(start), length,
                     static_cast<unsigned long long>(end - start - kHeaderBytes));
            stream.SetPosition(start);
            return false;
        }
        // The value is read into a local string and the members are set afterwards, so a read that
        // throws leaves the dataset unchanged.
        std::string value(length, '\0');
        stream.ReadBytes(value.data(), length);
        record_ = header[1];
        dataset_ = header[2];
        value_.swap(value);
        return true;
    } catch (const std::exception& e) {
        DebugLog("Error! CTagIPTC::Read() %s", e.what());
        return false;
    }
}

// ---------------------------------------------------------------------------------------
// CIPTCHandler: the list

CIPTCHandler::~CIPTCHandler() = default;

void CIPTCHandler::SetTag(const CTagIPTC& tag)
{
    if (tag.IsKeyword()) {
        // The comparison covers record, number and value, so the same word under another record
        // counts as a different keyword.
        if (std::find(tags_.begin(), tags_.end(), tag) == tags_.end())
            tags_.push_back(tag);
        return;
    }
    // Only the number is matched here, so a dataset of another record with the same number is
    // replaced too.
    RemoveTag(tag.GetDataset());
    tags_.push_back(tag);
}

bool CIPTCHandler::RemoveTag(uint8_t dataset)
{
    auto it = std::find_if(tags_.begin(), tags_.end(), [&](const CTagIPTC& t) { return t.GetDataset() == dataset; });
    if (it == tags_.end())
        return false;
    tags_.erase(it);
    return true;
}

CTagIPTC CIPTCHandler::GetTag(uint8_t dataset, uint32_t index) const
{
    for (const CTagIPTC& tag : tags_)
        if (tag.GetDataset() == dataset && index-- == 0)
            return tag;
    return CTagIPTC(dataset, std::string(), 2);
}

uint16_t CIPTCHandler::GetTagCount() const
{
    return uint16_t(std::min<size_t>(tags_.size(), UINT16_MAX));
}

bool CIPTCHandler::IsUTF8() const
{
    return std::any_of(tags_.begin(), tags_.end(), [](const CTagIPTC& t) {
        return t.GetRecord() == 1 && t.GetDataset() == kCodedCharacterSet && t.GetValue() == kUTF8Escape;
    });
}

std::string CIPTCHandler::GetText(uint8_t dataset, uint32_t index) const
{
    std::string value;
    uint32_t seen = 0;
    for (const CTagIPTC& tag : tags_) {
        // Unlike GetTag this looks at record 2 alone, so a dataset of record 1 with the same
        // number does not shift the index.
        if (tag.GetRecord() == 2 && tag.GetDataset() == dataset && seen++ == index) {
            value = tag.GetValue();
            break;
        }
    }
    // Without the mark, bytes that happen to be valid UTF-8, plain ASCII among them, are returned
    // as stored. A lone byte E9 is not valid and is converted from Latin 1.
    if (IsUTF8() || IsValidUTF8(value))
        return value;
    return ConvertTextEncoding(value, kTextEncodingWindowsLatin1, kTextEncodingUTF8);
}

void CIPTCHandler::SetText(uint8_t dataset, const std::string& text)
{
    // For dataset 25 this adds a keyword instead of replacing one, since SetTag treats that number
    // differently.
    SetTag(CTagIPTC(dataset, text, 2));
}

void CIPTCHandler::MakeUTF8()
{
    if (std::none_of(tags_.begin(), tags_.end(), IsTextDataset))
        return;
    // In a marked list the texts are left as they are; converting them again would garble them.
    if (!IsUTF8()) {
        for (CTagIPTC& tag : tags_)
            if (IsTextDataset(tag) && !IsValidUTF8(tag.GetValue()))
                tag.SetValue(ConvertTextEncoding(tag.GetValue(), kTextEncodingWindowsLatin1, kTextEncodingUTF8));
    }
    // Removing the old marks before adding the new one leaves exactly one, and also drops a 1:90
    // that named another character set. This must come after the IsUTF8 test above, which looks
    // for that mark.
    tags_.remove_if([](const CTagIPTC& t) { return t.GetRecord() == 1 && t.GetDataset() == kCodedCharacterSet; });
    tags_.push_front(CTagIPTC(kCodedCharacterSet, kUTF8Escape, 1));
}

// ---------------------------------------------------------------------------------------
// Blocks

bool CIPTCHandler::ReadBlock(CStream& stream, uint64_t length, bool bigEndian)
{
    tags_.clear();
    uint64_t start = stream.GetPosition();
    uint64_t end = start + length;
    // An empty block counts as read to its end; a sum that wraps past 64 bits is refused.
    if (length == 0 || end < start)
        return length == 0;
    do {
        CTagIPTC tag;
        // Each dataset read moves the stream by at least its 5 header bytes, so the loop ends.
        if (!tag.Read(stream, end, bigEndian))
            break;
        tags_.push_back(std::move(tag));
    } while (stream.GetPosition() < end);
    // Read to the end when nothing but zero padding follows the last dataset.
    uint64_t stop = stream.GetPosition();
    if (stop >= end)
        return true;
    std::vector<uint8_t> rest(size_t(end - stop));
    stream.ReadBytes(rest.data(), rest.size());
    // Datasets of 21 bytes in a block of 24, for example, leave three zeros and count as a
    // complete read.
    return std::all_of(rest.begin(), rest.end(), [](uint8_t b) { return b == 0; });
}

void CIPTCHandler::ReadFromDirectory(CImageFileDirectory* directory)
{
    if (directory == nullptr)
        return;
    uint32_t id = directory->FindTag(kIPTCTag) != nullptr ? kIPTCTag
                  : directory->FindTag(kIPTCCopyTag) != nullptr ? kIPTCCopyTag
                                                                : 0;
    if (id == 0)
        return;
    // Cleared only once a tag is found, so a directory without IPTC data leaves the list alone.
    tags_.clear();
    uint64_t length = 0;
    CStream* stream = directory->GetTagStream(id, &length);
    if (stream == nullptr || length == 0)
        return;
    uint64_t start = stream->GetPosition();
    if (ReadBlock(*stream, length, true) || stream->GetSwap())
        return;
    // Blocks that earlier versions wrote into little-endian files carry little-endian
    // lengths; such a block is taken when it reads cleanly that way.
    CIPTCHandler littleEndian;
    // The first attempt moved the stream, so the second has to start again from the same place.
    stream->SetPosition(start);
    // Read into a separate handler, so that a failed second attempt keeps the datasets the first
    // one found.
    if (littleEndian.ReadBlock(*stream, length, false)) {
        DebugLog("CIPTCHandler::ReadFromDirectory() tag %u read with little-endian lengths", id);
        tags_.swap(littleEndian.tags_);
    }
}

void CIPTCHandler::WriteTags(CStream& stream, int32_t padCount) const
{
    for (const CTagIPTC& tag : tags_)
        tag.Write(stream);
    for (int32_t i = 0; i < padCount; ++i)
        stream.WriteUChar(0);
}

int32_t CIPTCHandler::WriteToDirectory(CImageFileDirectory* directory)
{
    if (directory == nullptr)
        return 0;
    // GetTag returns an empty value when there is no such dataset, so one test covers both an
    // absent and an empty version. The explicit length 2 is needed because the text starts with a
    // zero byte.
    if (GetTag(kRecordVersion, 0).GetValue().empty())
        SetTag(CTagIPTC(kRecordVersion, std::string("\x00\x04", 2), 2));
    // Has to precede the measuring, since re-encoding and the mark change the size.
    MakeUTF8();
    CStreamNull counter;
    WriteTags(counter, 0);
    uint64_t n = counter.GetSize();
    // Leaves room for the resource header and the rounding below, so the 32-bit sizes cannot
    // overflow.
    if (n > UINT32_MAX - kResourceHeaderBytes - 4) {
        DebugLog("Error! CIPTCHandler::WriteToDirectory() %llu bytes of datasets do not fit a tag",
                 static_cast<unsigned long long>(n));
        return 0;
    }
    // These two tags are counted in 4-byte units: 21 bytes take 6 units, and the last 3 bytes are
    // padding.
    uint32_t words = uint32_t((n + 3) / 4);
    for (uint32_t id : {kIPTCTag, kIPTCCopyTag}) {
        CStream* stream = directory->NewTagStream(id, words, kTypeLong);
        if (stream == nullptr) {
            DebugLog("Error! CIPTCHandler::WriteToDirectory() no room for tag %u", id);
            // One tag that cannot be made does not keep the others from being written.
            continue;
        }
        WriteTags(*stream, int32_t(4 * uint64_t(words) - n));
    }
    // The resource is padded to an even length only, so 21 bytes become 22, and that padded length
    // goes into its size field.
    uint32_t even = uint32_t(n + (n & 1));
    CStream* stream = directory->NewTagStream(kPhotoshopTag, even + kResourceHeaderBytes, kTypeByte);
    if (stream == nullptr) {
        DebugLog("Error! CIPTCHandler::WriteToDirectory() no room for tag %u", kPhotoshopTag);
        return 0;
    }
    WriteBigEndian(*stream, kPhotoshopSignature, 4);
    WriteBigEndian(*stream, kIPTCResource, 2);
    WriteBigEndian(*stream, 0, 2);
    WriteBigEndian(*stream, even, 4);
    WriteTags(*stream, int32_t(even - n));
    return 0;
}
