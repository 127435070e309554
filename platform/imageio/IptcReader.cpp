// IPTC-IIM datasets into the IPTC property dictionary.

#include "platform/imageio/IptcReader.h"

#include "core/foundation/StreamDirectMemory.h"
#include "core/metadata/IPTCHandler.h"
#include "platform/imageprops/ImageProperties.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

// Copies selected IPTC texts into a nested property dictionary. A raw block and a TIFF directory
// are both parsed by CIPTCHandler and then meet in PutDatasets, which walks a fixed table of
// dataset numbers and keys, so datasets outside the table are dropped. PhotoshopIPTCBlock does the
// step before that for JPEG segments, finding the block that ReadIPTCBlock can take.
struct sDataset {
    uint8_t number;
    const char* key;
    // Fixes the kind of value stored: an array even for a single entry, or a plain text.
    bool repeatable;
};

constexpr sDataset kDatasets[] = {
    {4, kCGImagePropertyIPTCObjectAttributeReference, true},
    {5, kCGImagePropertyIPTCObjectName, false},
    {12, kCGImagePropertyIPTCSubjectReference, true},
    {25, kCGImagePropertyIPTCKeywords, true},
    {40, kCGImagePropertyIPTCSpecialInstructions, false},
    {55, kCGImagePropertyIPTCDateCreated, false},
    {80, kCGImagePropertyIPTCByline, true},
    {85, kCGImagePropertyIPTCBylineTitle, true},
    {90, kCGImagePropertyIPTCCity, false},
    {92, kCGImagePropertyIPTCSubLocation, false},
    {95, kCGImagePropertyIPTCProvinceState, false},
    {100, kCGImagePropertyIPTCCountryPrimaryLocationCode, false},
    {101, kCGImagePropertyIPTCCountryPrimaryLocationName, false},
    {103, kCGImagePropertyIPTCOriginalTransmissionReference, false},
    {105, kCGImagePropertyIPTCHeadline, false},
    {110, kCGImagePropertyIPTCCredit, false},
    {115, kCGImagePropertyIPTCSource, false},
    {116, kCGImagePropertyIPTCCopyrightNotice, false},
    {120, kCGImagePropertyIPTCCaptionAbstract, false},
    {122, kCGImagePropertyIPTCWriterEditor, true},
};

// A repeatable dataset holds at most this many entries here.
constexpr uint32_t kMaxRepeats = 1000;

// Counts the matching tags for each table row first, since that count bounds the index given to
// GetText.
void PutDatasets(const CIPTCHandler& iptc, CPropertyDictionary& properties)
{
    auto dictionary = std::make_shared<CPropertyDictionary>();
    for (const sDataset& d : kDatasets) {
        uint32_t count = 0;
        for (const CTagIPTC& tag : iptc.GetTags())
            if (tag.GetRecord() == 2 && tag.GetDataset() == d.number)
                ++count;
        if (count == 0)
            continue;
        // Only index 0 is read, so further occurrences of a single-valued dataset are ignored.
        if (!d.repeatable) {
            dictionary->Set(d.key, sPropertyValue::Text(iptc.GetText(d.number, 0)));
            continue;
        }
        std::vector<sPropertyValue> values;
        for (uint32_t i = 0; i < count && i < kMaxRepeats; ++i)
            values.push_back(sPropertyValue::Text(iptc.GetText(d.number, i)));
        dictionary->Set(d.key, sPropertyValue::Array(std::move(values)));
    }
    // With no match, the caller's properties stay untouched instead of gaining an empty
    // dictionary.
    if (!dictionary->IsEmpty())
        properties.Set(kCGImagePropertyIPTCDictionary, sPropertyValue::Dictionary(std::move(dictionary)));
}

// Needs four readable bytes at p. The casts come before the shifts so that a high first byte is
// not shifted into the sign bit of an int.
uint32_t BigEndian32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

void ReadIPTCBlock(std::span<const uint8_t> block, CPropertyDictionary& properties)
{
    if (block.empty())
        return;
    // Only read: the stream over the caller's bytes is never written.
    CStreamDirectMemory stream(const_cast<uint8_t*>(block.data()), block.size());
    CIPTCHandler iptc;
    iptc.ReadBlock(stream, block.size(), true);
    PutDatasets(iptc, properties);
}

void ReadIPTCDirectory(CImageFileDirectory& directory, CPropertyDictionary& properties)
{
    CIPTCHandler iptc;
    iptc.ReadFromDirectory(&directory);
    PutDatasets(iptc, properties);
}

// The result is a view into the segment, valid only as long as the caller's bytes are.
std::span<const uint8_t> PhotoshopIPTCBlock(std::span<const uint8_t> segment)
{
    static const char kSignature[] = "Photoshop 3.0";
    // sizeof counts the terminating zero, which is part of the signature.
    if (segment.size() < sizeof kSignature || std::memcmp(segment.data(), kSignature, sizeof kSignature) != 0)
        return {};
    size_t pos = sizeof kSignature;
    // Resources: "8BIM", id (2), Pascal name padded to an even length, size (4), data padded
    // to an even length.
    while (pos + 12 <= segment.size() && std::memcmp(&segment[pos], "8BIM", 4) == 0) {
        const uint16_t id = uint16_t((segment[pos + 4] << 8) | segment[pos + 5]);
        size_t p = pos + 6;
        // Length byte and name together, rounded up to even: an empty name takes 2 bytes, one of 3
        // letters takes 4, one of 4 letters takes 6.
        const size_t nameBytes = (size_t(segment[p]) + 2) & ~size_t(1);
        // Compared by subtraction from what remains, so a large length cannot wrap the sum.
        if (nameBytes > segment.size() - p || segment.size() - p - nameBytes < 4)
            return {};
        p += nameBytes;
        const uint64_t size = BigEndian32(&segment[p]);
        p += 4;
        if (size > segment.size() - p)
            return {};
        if (id == 0x0404)
            return segment.subspan(p, size_t(size));
        // An odd size skips one pad byte, 5 becoming 6. If the last pad is absent, pos passes the
        // end by one and the loop condition stops there.
        pos = p + size_t(size) + (size & 1);
    }
    return {};
}
