#pragma once
// CXMPData: the values of the 62 XMP properties of one image, one text each with a
// present flag. It reads them from an XMP packet (TIFF tag 700, a byte buffer, or a packet
// found anywhere in a stream) and writes them back as a packet.
//
// Value forms: simple properties (integer, date, text) hold the text as the packet holds
// it; bag and seq properties hold their items as one list text "a, b, c"; alt-text
// properties hold their "x-default" item.

#include "core/metadata/XMPHandler.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CImageFileDirectory;
class CKeyCoder;
class CStream;
class CXmpMeta;

class CXMPData : public CXMPHandler {
public:
    static constexpr uint32_t kXMPTag = 700;
    /// Packets in tag 700 or found in a stream are refused above this size.
    static constexpr uint64_t kMaxPacketBytes = uint64_t(64) << 20;
    /// The buffer of ParseStream.
    static constexpr uint32_t kScanBufferBytes = 65536;

    CXMPData();
    /// Reads tag 700 of the directory (ReadFromDirectory).
    explicit CXMPData(CImageFileDirectory* directory);
    /// Reads the packet in the bytes (ReadData).
    CXMPData(const void* bytes, uint32_t length);
    /// Copies the present values; the name stays empty.
    CXMPData(const CXMPData& other);
    CXMPData& operator=(const CXMPData&) = delete;
    ~CXMPData() override;

    bool IsPropertySet(int32_t number) const override;
    /// Clears the flag and empties the value.
    void ClearProperty(int32_t number) override;
    void ClearAllProperties() override;
    bool HasProperties() const override;
    int32_t CountProperties() const override;

    /// The value; empty when the flag is clear.
    std::u16string GetValue(int32_t number) const;
    /// Stores the value and sets the flag.
    void SetValue(int32_t number, const std::u16string& value);
    std::string GetPropertyString(int32_t number) const;
    /// Stores the text and sets the flag, also for an empty text; a bag or seq text is
    /// first brought into the list form ("a;b" becomes "a, b").
    void SetPropertyString(int32_t number, const std::string& text);
    /// Without items (or maxCount <= 0) the number of items of the value; otherwise fills at
    /// most maxCount items and returns how many were filled.
    int32_t GetPropertyArray(int32_t number, std::string* items, int32_t maxCount) const;
    /// Stores the items as the property's list text; nothing changes for count <= 0 or when
    /// the toolkit fails (logged).
    void SetPropertyArray(int32_t number, const std::string* items, int32_t count);
    /// Copies every property that is set in other.
    void MergeFrom(const CXMPData& other);
    /// Applies a keyword edit to property 2 (subject): keywords of the old list that the new
    /// list dropped are removed, the new ones appended.
    void UpdateKeywords(const std::string& newList, const std::string& oldList);
    /// The items of a list text.
    static std::vector<std::string> SplitList(const std::string& text);

    // Packets.
    /// Reads the packet of tag 700; clears everything when the tag is missing or empty.
    void ReadFromDirectory(CImageFileDirectory* directory);
    /// Parses a packet and takes its properties; clears everything when there are no bytes
    /// or the packet does not parse (logged).
    void ReadData(const void* bytes, uint32_t length);
    /// Finds the first packet anywhere in the stream and takes its properties; everything
    /// stays cleared when there is none.
    void ParseStream(CStream* stream);
    /// Takes the properties of a tree (all others cleared): 0 when at least one was taken,
    /// else -1.
    int32_t ReadFromMeta(const CXmpMeta* meta);
    /// Sets every property with a non-empty value into the tree: 0 when at least one was
    /// set, else -1.
    int32_t FillMeta(CXmpMeta* meta) const;
    static void SetPropertyInMeta(CXmpMeta* meta, int32_t number, const std::string& text);
    static std::string GetPropertyFromMeta(const CXmpMeta* meta, int32_t number);
    /// The packet of the present values (with its wrapper, padding 1); empty when no value
    /// is set or the toolkit fails.
    std::string GetPacket() const;
    /// Writes the packet into tag 700: 0 when written; -1 when there is nothing to write
    /// (the tag is then removed) or the tag cannot be made.
    int32_t WriteToDirectory(CImageFileDirectory* directory) const;
    /// Writes a given packet into tag 700; an empty packet removes the tag. 0 or -1.
    static int32_t WritePacket(CImageFileDirectory* directory, const std::string& packet);

    // Keyed form: the handler's keys and a nested coder "XMPData" with one Unicode string per
    // present property, under its path without prefix.
    int16_t WriteKeys(CKeyCoder& coder) override;
    int16_t ReadKeys(CKeyCoder& coder) override;
    /// The number of values that differ from those of a coder written by WriteKeys's nested
    /// coder.
    int32_t CompareKeys(CKeyCoder& coder) const;
    /// A new coder with every present value; null without a stream factory.
    std::unique_ptr<CKeyCoder> MakeKeyCoder() const;

    /// Where the first packet start in the bytes lies (at its '<'), with the marker kind
    /// (0 xpacket, 1 x:xmpmeta, 2 rdf:RDF); -1 when there is none.
    static int64_t FindPacketStart(const uint8_t* bytes, uint64_t length, int32_t& kind);
    /// The position just past the first end marker of the kind; -1 when there is none.
    /// readOnly tells whether an xpacket end marks the packet read-only.
    static int64_t FindPacketEnd(const uint8_t* bytes, uint64_t length, int32_t kind, bool* readOnly = nullptr);

private:
    static bool IsValidNumber(int32_t number) { return number >= 0 && number < kPropertyCount; }

    std::array<std::u16string, kPropertyCount> values_{};
    std::array<bool, kPropertyCount> present_{};
};
