/*
 * Wraps the C interface of the exempi XMP library, so that trees, strings and iterators free
 * themselves and exceptions become logged failure values. A packet is collected in pieces, given
 * its outer element if it holds bare RDF, checked for nesting depth and only then parsed into a
 * tree, on which the property calls and the iterator work. The toolkit starts on first use under a
 * mutex, and a process-wide count of living CXmpMeta objects keeps it from being ended under them.
 * List values are joined into one text and split again with quoting rules of their own.
 */
#include "core/metadata/XmpToolkit.h"

#include "core/foundation/DebugManager.h"

#include <exempi/xmp.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <string_view>
#include <type_traits>

namespace {

std::mutex gToolkitMutex;        // guards gToolkitReady and the calls that start and end the toolkit
bool gToolkitReady = false;      // guarded by gToolkitMutex
std::atomic<int64_t> gLiveTrees{0};  // trees alive: the toolkit must not end under them

// Runs body; an exception out of our own code (allocation) becomes the fallback, logged.
template <typename R, typename F>
R Guarded(const char* where, R fallback, F&& body)
{
    // A lambda passed as body must return one and the same type on all its paths, which is why the
    // callers write std::string() or int32_t(0) for their early exits.
    try {
        return body();
    } catch (const std::exception& e) {
        DebugLog("Error! %s failed: %s", where, e.what());
    } catch (...) {
        DebugLog("Error! %s failed", where);
    }
    return fallback;
}

// XmpPtr is itself a pointer type, so its pointer is stripped for unique_ptr, which adds it again.
// unique_ptr does not call the deleter for a null pointer.
struct sTreeDeleter {
    void operator()(std::remove_pointer_t<XmpPtr>* tree) const { xmp_free(tree); }
};
using tTree = std::unique_ptr<std::remove_pointer_t<XmpPtr>, sTreeDeleter>;

struct sIteratorDeleter {
    void operator()(std::remove_pointer_t<XmpIteratorPtr>* iterator) const { xmp_iterator_free(iterator); }
};
using tIterator = std::unique_ptr<std::remove_pointer_t<XmpIteratorPtr>, sIteratorDeleter>;

/// A toolkit string, released when it goes out of scope.
class CToolkitString {
public:
    CToolkitString() : string_(xmp_string_new()) {}
    ~CToolkitString()
    {
        if (string_ != nullptr)
            xmp_string_free(string_);
    }
    // A copy would release the same toolkit string a second time.
    CToolkitString(const CToolkitString&) = delete;
    CToolkitString& operator=(const CToolkitString&) = delete;

    bool IsValid() const { return string_ != nullptr; }
    XmpStringPtr Get() const { return string_; }
    std::string Text() const
    {
        const char* text = string_ != nullptr ? xmp_string_cstr(string_) : nullptr;
        // The length comes from the toolkit and not from a search for the final zero, so a zero
        // byte inside the text does not cut it short.
        return text != nullptr ? std::string(text, xmp_string_len(string_)) : std::string();
    }

private:
    XmpStringPtr string_;
};

// The deepest element nesting of an XML text, counted without parsing it: comments,
// CDATA sections, processing instructions and declarations are skipped, quoted attribute
// values too. Damaged text counts every opening tag it finds, so the result is never below
// what a parser would build.
uint32_t MaxElementDepth(std::string_view text)
{
    // depth counts the elements open at the current place, deepest its highest value so far. An
    // element a that holds b and then c, each with its own end tag, takes depth through 1, 2, 1,
    // 2, 1, 0 and gives 2.
    uint32_t depth = 0, deepest = 0;
    size_t n = text.size();
    // Without the closing mark the rest of the text counts as skipped, and returning n ends the
    // loop.
    auto skipPast = [&](size_t from, std::string_view end) {
        size_t at = text.find(end, from);
        return at == std::string_view::npos ? n : at + end.size();
    };
    for (size_t i = 0; i < n;) {
        if (text[i] != '<') {
            ++i;
            continue;
        }
        std::string_view rest = text.substr(i);
        // Comments and CDATA sections must be tested before the general declaration case below,
        // which would stop at the first '>' inside them and count their content as elements. The
        // search starts behind the opening mark, so that its own dashes cannot serve as the end of
        // the comment.
        if (rest.starts_with("<!--")) {
            i = skipPast(i + 4, "-->");
        } else if (rest.starts_with("<![CDATA[")) {
            i = skipPast(i + 9, "]]>");
        } else if (rest.starts_with("<?")) {
            i = skipPast(i + 2, "?>");
        } else if (rest.starts_with("<!")) {
            i = skipPast(i + 2, ">");
        } else if (rest.starts_with("</")) {
            // depth is unsigned: without the test a stray end tag at depth 0 would wrap it to the
            // largest value.
            depth = depth > 0 ? depth - 1 : 0;
            i = skipPast(i + 2, ">");
        } else {
            size_t j = i + 1;
            char last = 0;
            while (j < n && text[j] != '>') {
                // A quoted value is jumped over whole, since a '>' inside it does not end the tag
                // and a '/' inside it does not close the element. A quote that is never closed
                // takes the rest of the text.
                if (text[j] == '"' || text[j] == '\'') {
                    size_t close = text.find(text[j], j + 1);
                    j = close == std::string_view::npos ? n : close + 1;
                    last = '"';
                    continue;
                }
                if (text[j] != ' ' && text[j] != '\t' && text[j] != '\r' && text[j] != '\n')
                    last = text[j];
                ++j;
            }
            // last is the last character before the '>' that is not blank. A '/' there marks an
            // element that closes itself and so opens no level.
            if (last != '/')
                deepest = std::max(deepest, ++depth);
            i = j < n ? j + 1 : n;
        }
    }
    return deepest;
}

constexpr std::string_view kMetaWrapperStart = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">";
constexpr std::string_view kMetaWrapperEnd = "</x:xmpmeta>";

// The toolkit's C interface only takes packets with an x:xmpmeta element. A packet that
// holds the RDF element alone is given that wrapper, as the toolkit itself accepts such
// packets.
std::string WrapBareRdf(const std::string& packet)
{
    // A packet that already has the wrapper, under either name, passes unchanged, and so does one
    // without a complete RDF element; the parser then decides about it.
    if (packet.find("x:xmpmeta") != std::string::npos || packet.find("x:xapmeta") != std::string::npos)
        return packet;
    size_t start = packet.find("<rdf:RDF");
    size_t end = packet.rfind("</rdf:RDF>");
    if (start == std::string::npos || end == std::string::npos || end < start)
        return packet;
    // Moves end from the start of the closing tag to just behind it. Only the RDF element is
    // copied into the wrapper; whatever stood around it, such as the xpacket instructions, is left
    // out.
    end += std::string_view("</rdf:RDF>").size();
    std::string wrapped;
    wrapped.reserve(kMetaWrapperStart.size() + (end - start) + kMetaWrapperEnd.size());
    wrapped.append(kMetaWrapperStart).append(packet, start, end - start).append(kMetaWrapperEnd);
    return wrapped;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// In a text of blanks alone, first runs to the end and last stops there at once, which leaves an
// empty text.
void TrimBlanks(std::string& text)
{
    size_t first = 0;
    while (first < text.size() && IsBlank(text[first]))
        ++first;
    size_t last = text.size();
    while (last > first && IsBlank(text[last - 1]))
        --last;
    text = text.substr(first, last - first);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Toolkit lifetime, namespaces, items

bool XmpToolkit::Initialize()
{
    // The lock lets threads that come here together start the toolkit just once. After a failed
    // start gToolkitReady stays false, so the next call tries again.
    std::lock_guard<std::mutex> lock(gToolkitMutex);
    if (gToolkitReady)
        return true;
    if (!xmp_init()) {
        DebugLog("Error! XmpToolkit::Initialize() the XMP toolkit did not start (error %d)", xmp_get_error());
        return false;
    }
    gToolkitReady = true;
    return true;
}

// Ending a toolkit that does not run counts as success. After a successful end, Initialize may
// start it anew.
bool XmpToolkit::Terminate()
{
    std::lock_guard<std::mutex> lock(gToolkitMutex);
    if (!gToolkitReady)
        return true;
    // The count covers each living CXmpMeta, even one without a tree. It is read under the mutex
    // that Initialize also needs, so a constructor that has just raised the count either stops the
    // end here or waits and then starts the toolkit again.
    if (int64_t live = gLiveTrees.load(); live > 0) {
        DebugLog("Error! XmpToolkit::Terminate() %lld XMP objects are still alive; the toolkit keeps running",
                 static_cast<long long>(live));
        return false;
    }
    xmp_terminate();
    gToolkitReady = false;
    return true;
}

bool XmpToolkit::IsInitialized()
{
    std::lock_guard<std::mutex> lock(gToolkitMutex);
    return gToolkitReady;
}

// Starts the toolkit if necessary. An empty result stands for an empty URI, a toolkit that did not
// start and a namespace without a registered prefix alike.
std::string XmpToolkit::GetNamespacePrefix(const std::string& namespaceURI)
{
    return Guarded("XmpToolkit::GetNamespacePrefix()", std::string(), [&] {
        if (namespaceURI.empty() || !Initialize())
            return std::string();
        CToolkitString prefix;
        if (!prefix.IsValid() || !xmp_namespace_prefix(namespaceURI.c_str(), prefix.Get()))
            return std::string();
        return prefix.Text();
    });
}

// An item is quoted only if it holds the quote character, a semicolon or a comma, and quote
// characters inside it are doubled. With a comma and a blank as separator, the items a and b;c and
// d"e become a, "b;c", "d""e".
std::string XmpToolkit::JoinItems(const std::vector<std::string>& items, const std::string& separator, char quote)
{
    std::string text;
    // The final 0 makes the array a C string, which find_first_of expects here.
    const char special[] = {quote, ';', ',', 0};
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            text += separator;
        const std::string& item = items[i];
        if (item.find_first_of(special) == std::string::npos) {
            text += item;
            continue;
        }
        text += quote;
        for (char c : item) {
            text += c;
            if (c == quote)
                text += quote;
        }
        text += quote;
    }
    return text;
}

// Splits at semicolons only; a comma stays part of its item. The text a; "b; c" ; d gives the
// three items a and b; c and d, because a semicolon between quotes does not separate.
std::vector<std::string> XmpToolkit::SplitItems(const std::string& text, char quote)
{
    std::vector<std::string> items;
    size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        while (i < n && IsBlank(text[i]))
            ++i;
        if (i >= n)
            break;
        std::string item;
        if (text[i] == quote) {
            ++i;
            while (i < n) {
                if (text[i] == quote) {
                    // Two quote characters in a row stand for one and do not end the item, the
                    // reverse of the doubling in JoinItems. An item whose closing quote is missing
                    // runs to the end of the text.
                    if (i + 1 < n && text[i + 1] == quote) {
                        item += quote;
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                item += text[i++];
            }
            // Anything between the closing quote and the separator belongs to the item.
            std::string tail;
            while (i < n && text[i] != ';')
                tail += text[i++];
            TrimBlanks(tail);
            item += tail;
        } else {
            while (i < n && text[i] != ';')
                item += text[i++];
            TrimBlanks(item);
        }
        // Empty items are dropped, so doubled or trailing semicolons add nothing, and neither does
        // an empty pair of quotes.
        if (!item.empty())
            items.push_back(std::move(item));
        // Both branches above stop at a semicolon or at the end of the text, so stepping over the
        // semicolon is what moves the loop on to the next item.
        if (i < n && text[i] == ';')
            ++i;
    }
    return items;
}

// ---------------------------------------------------------------------------------------
// CXmpMeta

struct CXmpMeta::sState {
    // Null when the toolkit did not start or made no object; IsValid reports this, and the
    // property calls then fail.
    tTree tree;
    std::string pending;    // the pieces of a packet that is still arriving
    bool refused = false;   // a piece of the packet that is arriving was refused
};

CXmpMeta::CXmpMeta() : state_(std::make_unique<sState>())
{
    // Counted before the toolkit is asked for, so that Terminate cannot find a count of zero while
    // this object is already getting its tree.
    ++gLiveTrees;
    if (!XmpToolkit::Initialize())
        return;
    state_->tree.reset(xmp_new_empty());
    if (state_->tree == nullptr)
        DebugLog("Error! CXmpMeta::CXmpMeta() the toolkit made no XMP object (error %d)", xmp_get_error());
}

CXmpMeta::~CXmpMeta()
{
    // The tree must be freed before the count drops; in the other order Terminate could end the
    // toolkit while the tree still exists.
    state_->tree.reset();
    --gLiveTrees;
}

bool CXmpMeta::IsValid() const
{
    return state_->tree != nullptr;
}

// Calls with kXmpParseMoreBuffers only collect bytes; the first call without it closes the packet
// and parses all that was collected. A packet that grew too large stays refused until that closing
// call, which returns false and clears the state for the next packet.
bool CXmpMeta::ParseFromBuffer(const void* bytes, size_t length, uint32_t options)
{
    return Guarded("CXmpMeta::ParseFromBuffer()", false, [&] {
        sState& s = *state_;
        bool last = (options & kXmpParseMoreBuffers) == 0;
        // A null or empty piece adds nothing, so it can also serve as the closing call.
        if (!s.refused && length > 0 && bytes != nullptr) {
            // pending never grows beyond the limit, so the subtraction cannot wrap, whereas adding
            // length to the size could. With a limit of 100 and 60 bytes held, a piece of 50 is
            // refused because only 40 are left.
            if (length > kMaxPacketBytes - s.pending.size()) {
                DebugLog("Error! CXmpMeta::ParseFromBuffer() a packet of more than %zu bytes is refused",
                         kMaxPacketBytes);
                s.refused = true;
                s.pending.clear();
                s.pending.shrink_to_fit();
            } else {
                s.pending.append(static_cast<const char*>(bytes), length);
            }
        }
        if (!last)
            return !s.refused;
        std::string packet = WrapBareRdf(s.pending);
        // The collected state is taken over and reset before the checks below, so that their early
        // exits leave nothing behind for the next packet.
        bool refused = s.refused;
        s.pending.clear();
        s.pending.shrink_to_fit();
        s.refused = false;
        if (!XmpToolkit::Initialize())
            return false;
        // Whatever happens below, the tree holds only what this packet gives.
        s.tree.reset(xmp_new_empty());
        if (s.tree == nullptr) {
            DebugLog("Error! CXmpMeta::ParseFromBuffer() the toolkit made no XMP object (error %d)", xmp_get_error());
            return false;
        }
        if (refused)
            return false;
        // Tested on the text, before the toolkit builds anything from it. A depth equal to the
        // limit still passes.
        if (uint32_t depth = MaxElementDepth(packet); depth > kMaxElementDepth) {
            DebugLog("Error! CXmpMeta::ParseFromBuffer() elements nested %u deep (at most %u) are refused", depth,
                     kMaxElementDepth);
            return false;
        }
        if (!xmp_parse(s.tree.get(), packet.data(), packet.size())) {
            DebugLog("Error! CXmpMeta::ParseFromBuffer() the toolkit could not parse %zu bytes (error %d)",
                     packet.size(), xmp_get_error());
            // Replaces whatever a parse that broke off had put into the tree, so that a failed
            // packet reads as one without properties.
            s.tree.reset(xmp_new_empty());
            return false;
        }
        return true;
    });
}

// An empty text means failure. CXMPData::WriteToDirectory hands it on to WritePacket, which then
// removes the tag.
std::string CXmpMeta::Serialize(uint32_t options, uint32_t padding) const
{
    return Guarded("CXmpMeta::Serialize()", std::string(), [&] {
        CToolkitString packet;
        if (!IsValid() || !packet.IsValid())
            return std::string();
        if (!xmp_serialize(state_->tree.get(), packet.Get(), options, padding)) {
            DebugLog("Error! CXmpMeta::Serialize() the toolkit could not serialise (error %d)", xmp_get_error());
            return std::string();
        }
        return packet.Text();
    });
}

bool CXmpMeta::DoesPropertyExist(const std::string& ns, const std::string& path) const
{
    return Guarded("CXmpMeta::DoesPropertyExist()", false, [&] {
        return IsValid() && !ns.empty() && !path.empty() && xmp_has_property(state_->tree.get(), ns.c_str(), path.c_str());
    });
}

// value and options are written only on success, so a caller's earlier contents survive a false
// result. For an array, the option bits are what matters: CountArrayItems and CatenateArrayItems
// recognise an array by them.
bool CXmpMeta::GetProperty(const std::string& ns, const std::string& path, std::string& value, uint32_t* options) const
{
    return Guarded("CXmpMeta::GetProperty()", false, [&] {
        CToolkitString text;
        uint32_t bits = 0;
        if (!IsValid() || !text.IsValid() || !xmp_get_property(state_->tree.get(), ns.c_str(), path.c_str(), text.Get(), &bits))
            return false;
        value = text.Text();
        if (options != nullptr)
            *options = bits;
        return true;
    });
}

// The value crosses as a C string, so it ends at its first zero byte.
bool CXmpMeta::SetProperty(const std::string& ns, const std::string& path, const std::string& value, uint32_t options)
{
    return Guarded("CXmpMeta::SetProperty()", false, [&] {
        if (!IsValid())
            return false;
        if (!xmp_set_property(state_->tree.get(), ns.c_str(), path.c_str(), value.c_str(), options)) {
            DebugLog("Error! CXmpMeta::SetProperty() %s not set (error %d)", path.c_str(), xmp_get_error());
            return false;
        }
        return true;
    });
}

bool CXmpMeta::DeleteProperty(const std::string& ns, const std::string& path)
{
    return Guarded("CXmpMeta::DeleteProperty()", false, [&] {
        // A property that is not there counts as removed, which lets SeparateArrayItems write a
        // list that did not exist before.
        if (!DoesPropertyExist(ns, path))
            return true;
        if (!xmp_delete_property(state_->tree.get(), ns.c_str(), path.c_str())) {
            DebugLog("Error! CXmpMeta::DeleteProperty() %s not removed (error %d)", path.c_str(), xmp_get_error());
            return false;
        }
        return true;
    });
}

bool CXmpMeta::GetLocalizedText(const std::string& ns, const std::string& path, const std::string& genericLanguage,
                                const std::string& specificLanguage, std::string& value) const
{
    return Guarded("CXmpMeta::GetLocalizedText()", false, [&] {
        CToolkitString text;
        // The two null arguments decline the language actually found and the option bits. As in
        // GetProperty, value changes only on success.
        if (!IsValid() || !text.IsValid() ||
            !xmp_get_localized_text(state_->tree.get(), ns.c_str(), path.c_str(), genericLanguage.c_str(),
                                    specificLanguage.c_str(), nullptr, text.Get(), nullptr))
            return false;
        value = text.Text();
        return true;
    });
}

bool CXmpMeta::SetLocalizedText(const std::string& ns, const std::string& path, const std::string& genericLanguage,
                                const std::string& specificLanguage, const std::string& value)
{
    return Guarded("CXmpMeta::SetLocalizedText()", false, [&] {
        if (!IsValid())
            return false;
        if (!xmp_set_localized_text(state_->tree.get(), ns.c_str(), path.c_str(), genericLanguage.c_str(),
                                    specificLanguage.c_str(), value.c_str(), 0)) {
            DebugLog("Error! CXmpMeta::SetLocalizedText() %s not set (error %d)", path.c_str(), xmp_get_error());
            return false;
        }
        return true;
    });
}

// Items are numbered from 1. The false result past the last item is what ends the loops in
// CountArrayItems and CatenateArrayItems.
bool CXmpMeta::GetArrayItem(const std::string& ns, const std::string& path, int32_t index, std::string& value) const
{
    return Guarded("CXmpMeta::GetArrayItem()", false, [&] {
        CToolkitString text;
        if (!IsValid() || !text.IsValid() || index < 1 ||
            !xmp_get_array_item(state_->tree.get(), ns.c_str(), path.c_str(), index, text.Get(), nullptr))
            return false;
        value = text.Text();
        return true;
    });
}

// arrayOptions describes the array, which the toolkit creates in that form if it is missing; the
// final 0 makes the item itself plain text.
bool CXmpMeta::AppendArrayItem(const std::string& ns, const std::string& path, uint32_t arrayOptions,
                               const std::string& value)
{
    return Guarded("CXmpMeta::AppendArrayItem()", false, [&] {
        if (!IsValid())
            return false;
        if (!xmp_append_array_item(state_->tree.get(), ns.c_str(), path.c_str(), arrayOptions, value.c_str(), 0)) {
            DebugLog("Error! CXmpMeta::AppendArrayItem() no item appended to %s (error %d)", path.c_str(),
                     xmp_get_error());
            return false;
        }
        return true;
    });
}

int32_t CXmpMeta::CountArrayItems(const std::string& ns, const std::string& path) const
{
    return Guarded("CXmpMeta::CountArrayItems()", int32_t(0), [&] {
        std::string value;
        uint32_t options = 0;
        if (!GetProperty(ns, path, value, &options) || (options & kXmpPropValueIsArray) == 0)
            return int32_t(0);
        int32_t count = 0;
        // Asks for items until one is missing: with three items the indexes 1 to 3 succeed, 4
        // fails and count is 3. value only serves as scratch space here.
        while (count < INT32_MAX && GetArrayItem(ns, path, count + 1, value))
            ++count;
        return count;
    });
}

bool CXmpMeta::CatenateArrayItems(const std::string& ns, const std::string& path, const std::string& separator,
                                  char quote, std::string& text) const
{
    return Guarded("CXmpMeta::CatenateArrayItems()", false, [&] {
        std::string value;
        uint32_t options = 0;
        // A missing property or one that is no array gives false and leaves text alone, while an
        // array without items gives true and an empty text.
        if (!GetProperty(ns, path, value, &options) || (options & kXmpPropValueIsArray) == 0)
            return false;
        std::vector<std::string> items;
        for (int32_t index = 1; index < INT32_MAX && GetArrayItem(ns, path, index, value); ++index)
            items.push_back(value);
        text = XmpToolkit::JoinItems(items, separator, quote);
        return true;
    });
}

// Replaces the whole list. The old array goes first, so a failure while appending leaves the items
// added up to then and not the old ones. A text without items simply removes the property and
// returns true.
bool CXmpMeta::SeparateArrayItems(const std::string& ns, const std::string& path, uint32_t arrayOptions,
                                  const std::string& text)
{
    return Guarded("CXmpMeta::SeparateArrayItems()", false, [&] {
        if (!DeleteProperty(ns, path))
            return false;
        // The quote character is fixed here, so a text from CatenateArrayItems must have been made
        // with the double quote to be split back correctly.
        for (const std::string& item : XmpToolkit::SplitItems(text, '"'))
            if (!AppendArrayItem(ns, path, arrayOptions, item))
                return false;
        return true;
    });
}

// ---------------------------------------------------------------------------------------
// CXmpIterator

struct CXmpIterator::sState {
    tIterator iterator;
};

CXmpIterator::CXmpIterator(const CXmpMeta& meta, uint32_t options) : state_(std::make_unique<sState>())
{
    if (!meta.IsValid())
        return;
    // With null for schema and property the iteration covers the whole tree. For a meta without a
    // tree the iterator stays null, and Next returns false at once.
    state_->iterator.reset(
        xmp_iterator_new(meta.state_->tree.get(), nullptr, nullptr, static_cast<XmpIterOptions>(options)));
    if (state_->iterator == nullptr)
        DebugLog("Error! CXmpIterator::CXmpIterator() the toolkit made no iterator (error %d)", xmp_get_error());
}

CXmpIterator::~CXmpIterator() = default;

// False means the end of the iteration as well as a failure. node is filled only after the toolkit
// has delivered a step, so at the end it still holds the last one.
bool CXmpIterator::Next(sNode& node)
{
    return Guarded("CXmpIterator::Next()", false, [&] {
        if (state_->iterator == nullptr)
            return false;
        CToolkitString schema, path, value;
        uint32_t options = 0;
        if (!schema.IsValid() || !path.IsValid() || !value.IsValid() ||
            !xmp_iterator_next(state_->iterator.get(), schema.Get(), path.Get(), value.Get(), &options))
            return false;
        node.schema = schema.Text();
        node.path = path.Text();
        node.value = value.Text();
        node.options = options;
        return true;
    });
}

// Leaves out what lies below the node that Next returned last, so it belongs between that call and
// the following one.
void CXmpIterator::SkipSubtree()
{
    if (state_->iterator != nullptr && !xmp_iterator_skip(state_->iterator.get(), XMP_ITER_SKIPSUBTREE))
        DebugLog("Error! CXmpIterator::SkipSubtree() the toolkit did not skip (error %d)", xmp_get_error());
}
