#pragma once
// The XMP toolkit behind a small layer of our own: process-wide start and end, one owning
// object per XMP tree, an iterator over its nodes, and what the toolkit's C interface does
// not offer (parsing a packet that arrives in pieces, joining array items into one text and
// splitting a text into items, packets that hold an RDF element without its x:xmpmeta
// wrapper).
//
// Nothing here throws or crashes on bad input: every toolkit failure is logged once and
// comes back as false or an empty result. Packets are checked before the toolkit sees them
// (size, element nesting), because the toolkit walks the element tree recursively.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

/// Option bits of the toolkit, with the toolkit's numbers.
enum eXmpOptions : uint32_t {
    kXmpPropValueIsStruct = 0x100,
    kXmpPropValueIsArray = 0x200,
    kXmpPropArrayIsOrdered = 0x400,
    kXmpPropArrayIsAlternate = 0x800,
    kXmpPropArrayIsAltText = 0x1000,
    /// Iterator option: qualifiers (xml:lang, rdf:type ...) are not visited.
    kXmpIterOmitQualifiers = 0x1000,
    /// Skip option: the subtree below the node last returned is not visited.
    kXmpIterSkipSubtree = 0x1,
    /// Parse option: more pieces of the same packet follow.
    kXmpParseMoreBuffers = 0x2,
};

namespace XmpToolkit {

/// Initialises the toolkit for the process; later calls only report that it is ready.
/// False (logged) when the toolkit cannot start.
bool Initialize();
/// Ends the toolkit when it was initialised and no XMP object is alive any more; false
/// (logged) while objects are still alive, which keeps the toolkit running.
bool Terminate();
bool IsInitialized();
/// The prefix with its colon that the toolkit has registered for a namespace ("dc:"); empty
/// when it knows none.
std::string GetNamespacePrefix(const std::string& namespaceURI);

/// Joins items into one text with the separator. An item that holds the quote character, a
/// ';' or a ',' is put in quotes, with each quote inside it doubled.
std::string JoinItems(const std::vector<std::string>& items, const std::string& separator, char quote);
/// Splits a text at each ';' outside quotes. Blanks around an item are removed and empty
/// items are dropped; a quoted item keeps what the quotes enclose (a doubled quote stands
/// for one quote).
std::vector<std::string> SplitItems(const std::string& text, char quote);

}  // namespace XmpToolkit

/// One XMP tree. A new object is empty; ParseFromBuffer replaces its content.
class CXmpMeta {
public:
    /// Packets are refused above this size and above this element nesting.
    static constexpr size_t kMaxPacketBytes = size_t(64) << 20;
    static constexpr uint32_t kMaxElementDepth = 256;

    CXmpMeta();
    ~CXmpMeta();
    CXmpMeta(const CXmpMeta&) = delete;
    CXmpMeta& operator=(const CXmpMeta&) = delete;

    /// False when the toolkit could not make the tree; every other call then fails.
    bool IsValid() const;

    /// Parses a packet. With kXmpParseMoreBuffers in options the piece is kept and parsing
    /// waits for the last piece (options without that bit); the pieces together form the
    /// packet. False (logged) when the packet is refused or does not parse; the tree is
    /// then empty.
    bool ParseFromBuffer(const void* bytes, size_t length, uint32_t options);
    /// The tree as a packet text (UTF-8); empty (logged) on failure. Padding 0 asks for the
    /// toolkit's default padding.
    std::string Serialize(uint32_t options, uint32_t padding) const;

    bool DoesPropertyExist(const std::string& ns, const std::string& path) const;
    /// A simple property's value and option bits; false when absent.
    bool GetProperty(const std::string& ns, const std::string& path, std::string& value,
                     uint32_t* options = nullptr) const;
    bool SetProperty(const std::string& ns, const std::string& path, const std::string& value, uint32_t options);
    bool DeleteProperty(const std::string& ns, const std::string& path);
    bool GetLocalizedText(const std::string& ns, const std::string& path, const std::string& genericLanguage,
                          const std::string& specificLanguage, std::string& value) const;
    bool SetLocalizedText(const std::string& ns, const std::string& path, const std::string& genericLanguage,
                          const std::string& specificLanguage, const std::string& value);
    /// Item `index` (from 1) of an array; false when there is no such item.
    bool GetArrayItem(const std::string& ns, const std::string& path, int32_t index, std::string& value) const;
    /// Appends an item, creating the array with arrayOptions when it does not exist.
    bool AppendArrayItem(const std::string& ns, const std::string& path, uint32_t arrayOptions,
                         const std::string& value);
    /// The number of items of the array (0 when absent or not an array).
    int32_t CountArrayItems(const std::string& ns, const std::string& path) const;

    /// The items of an array joined with JoinItems; false when the property is absent or is
    /// not an array.
    bool CatenateArrayItems(const std::string& ns, const std::string& path, const std::string& separator,
                            char quote, std::string& text) const;
    /// Replaces the array by the items of the text (SplitItems); an array of the given form
    /// is created. A text without items removes the property.
    bool SeparateArrayItems(const std::string& ns, const std::string& path, uint32_t arrayOptions,
                            const std::string& text);

private:
    friend class CXmpIterator;
    struct sState;
    std::unique_ptr<sState> state_;
};

/// Walks every node of a tree in document order: schema nodes, properties, array items and
/// structure fields.
class CXmpIterator {
public:
    struct sNode {
        std::string schema;
        std::string path;
        std::string value;
        uint32_t options = 0;
    };

    /// The tree must outlive the iterator.
    CXmpIterator(const CXmpMeta& meta, uint32_t options);
    ~CXmpIterator();
    CXmpIterator(const CXmpIterator&) = delete;
    CXmpIterator& operator=(const CXmpIterator&) = delete;

    /// The next node; false at the end (or when the iterator could not be made).
    bool Next(sNode& node);
    /// Does not visit the subtree below the node Next returned last.
    void SkipSubtree();

private:
    struct sState;
    std::unique_ptr<sState> state_;
};
