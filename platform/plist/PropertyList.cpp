#include "platform/plist/PropertyList.h"

#include <plist/plist.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>

namespace PropertyList {
namespace {

struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

const std::string kEmptyString;
const Data kEmptyData;

void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogError(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::fputs("Error! ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
}

// The end of a document type declaration that starts at `from`, just after "<!DOCTYPE", or
// npos. An internal subset is refused: property lists have none, and what libplist makes of
// the declarations inside one is not what an XML reader makes of them.
size_t DoctypeEnd(std::string_view text, size_t from)
{
    char quote = 0;
    for (size_t i = from; i < text.size(); ++i) {
        char c = text[i];
        if (quote != 0) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '[' || c == '<') {
            return std::string_view::npos;
        } else if (c == '>') {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

// libplist reads an integer's text as C's strtoll and strtoull do, in base 0: a leading 0
// makes it octal, values beyond the range saturate and the first character that is no digit
// ends it. True for a decimal or 0x text from -2^63 to 2^64-1 that it reads as it stands.
bool IsKeptIntegerText(std::string_view text)
{
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    bool negative = text.starts_with('-');
    if (negative || text.starts_with('+'))
        text.remove_prefix(1);
    unsigned base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        base = 16;
        text.remove_prefix(2);
    } else if (text.size() > 1 && text.front() == '0') {
        return false;
    }
    if (text.empty())
        return false;
    uint64_t value = 0;
    for (char c : text) {
        unsigned digit = c >= '0' && c <= '9'   ? static_cast<unsigned>(c - '0')
                         : c >= 'a' && c <= 'f' ? static_cast<unsigned>(c - 'a' + 10)
                         : c >= 'A' && c <= 'F' ? static_cast<unsigned>(c - 'A' + 10)
                                                : 16;
        if (digit >= base || value > (std::numeric_limits<uint64_t>::max() - digit) / base)
            return false;
        value = value * base + digit;
    }
    return !negative || value <= uint64_t(1) << 63;
}

// libplist recurses once per nesting level (freeing a tree, for one); refuse deep nesting before
// it sees the bytes, so that hostile input cannot exhaust the stack. The markup is read as an
// XML reader reads it: comments, CDATA sections, processing instructions and the document
// type are skipped, and only real start and end tags count. A '<' inside a tag, markup left
// open at the end and more end tags than start tags are refused, and so is an integer that
// libplist would read as another number.
bool XmlPasses(std::span<const uint8_t> bytes, int maxDepth)
{
    constexpr size_t npos = std::string_view::npos;
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto past = [&](size_t from, std::string_view end) {
        size_t at = text.find(end, from);
        return at == npos ? npos : at + end.size();
    };
    int depth = 0;
    size_t integer = npos;  // where the text of an open integer element begins
    size_t i = 0;
    while ((i = text.find('<', i)) != npos) {
        std::string_view rest = text.substr(i);
        size_t next = npos;
        if (rest.starts_with("<!--")) {
            next = past(i + 4, "-->");
        } else if (rest.starts_with("<![CDATA[")) {
            next = past(i + 9, "]]>");
        } else if (rest.starts_with("<?")) {
            next = past(i + 2, "?>");
        } else if (rest.starts_with("<!DOCTYPE")) {
            next = DoctypeEnd(text, i + 9);
        } else if (!rest.starts_with("<!")) {
            bool closing = rest.starts_with("</");
            size_t name = i + (closing ? 2 : 1);
            size_t end = name;
            char quote = 0;
            for (; end < text.size(); ++end) {
                char c = text[end];
                if (c == '<')
                    return false;
                if (quote != 0)
                    quote = c == quote ? 0 : quote;
                else if (c == '"' || c == '\'')
                    quote = c;
                else if (c == '>')
                    break;
            }
            if (end == text.size())
                return false;
            size_t nameEnd = text.find_first_of(" \t\r\n/>", name);
            std::string_view tag = text.substr(name, nameEnd - name);
            bool selfClosing = text[end - 1] == '/';
            if (tag == "integer" && closing && integer != npos && !IsKeptIntegerText(text.substr(integer, i - integer)))
                return false;
            integer = tag == "integer" && !closing && !selfClosing ? end + 1 : npos;
            if (tag == "dict" || tag == "array") {
                if (closing) {
                    if (--depth < 0)
                        return false;
                } else if (!selfClosing && ++depth > maxDepth) {
                    return false;
                }
            }
            next = end + 1;
        }
        if (next == npos)
            return false;
        i = next;
    }
    return true;
}

uint64_t BigEndian(const uint8_t* p, unsigned n)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i)
        v = v << 8 | p[i];
    return v;
}

// libplist trusts a binary property list further than we can: it aborts on a UTF-16 key that
// holds a 0 character and recurses once per nesting level. Before it sees the bytes, walk the
// object table ourselves: every offset and count in range, no text with a 0 character, no
// reference cycle, and nesting no deeper than maxDepth.
class CBinaryPlistCheck {
public:
    explicit CBinaryPlistCheck(std::span<const uint8_t> bytes) : b_(bytes) {}

    bool Passes(int maxDepth)
    {
        if (b_.size() < 8 + 32 || std::memcmp(b_.data(), "bplist00", 8) != 0)
            return false;
        const uint8_t* t = b_.data() + b_.size() - 32;
        offsetSize_ = t[6];
        refSize_ = t[7];
        uint64_t count = BigEndian(t + 8, 8), top = BigEndian(t + 16, 8), table = BigEndian(t + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8)
            return false;
        uint64_t body = b_.size() - 32;
        if (count == 0 || top >= count || table < 8 || table > body || count > (body - table) / offsetSize_)
            return false;
        offsets_.resize(count);
        for (uint64_t i = 0; i < count; ++i) {
            offsets_[i] = BigEndian(b_.data() + table + i * offsetSize_, offsetSize_);
            if (offsets_[i] < 8 || offsets_[i] >= table)
                return false;
        }
        end_ = table;
        state_.assign(count, 0);
        depth_.assign(count, 0);
        nodes_.assign(count, 0);
        // Each reference takes at least a byte, so a tree that shares no container unfolds
        // into fewer nodes than the file has bytes.
        return Walk(top, maxDepth, b_.size());
    }

private:
    // The element count of the object at `at`, and where its contents begin.
    bool Count(uint64_t at, uint64_t& count, uint64_t& contents) const
    {
        count = b_[at] & 0x0F;
        contents = at + 1;
        if (count != 0x0F)
            return true;
        if (contents >= end_ || (b_[contents] & 0xF0) != 0x10)
            return false;
        unsigned n = 1u << (b_[contents] & 0x0F);
        if (n > 8 || contents + 1 + n > end_)
            return false;
        count = BigEndian(b_.data() + contents + 1, n);
        contents += 1 + n;
        return true;
    }

    // Children of a container, or checks of a leaf. False for damage.
    bool Children(uint64_t object, std::vector<uint64_t>& children) const
    {
        children.clear();
        uint64_t at = offsets_[object];
        uint8_t type = b_[at] >> 4;
        if (type == 0x1)
            return IsKeptInteger(at);
        if (type != 0x5 && type != 0x6 && type != 0xA && type != 0xC && type != 0xD)
            return true;
        uint64_t count = 0, contents = 0;
        if (!Count(at, count, contents))
            return false;
        uint64_t left = end_ - contents;
        if (type == 0x5) {
            // libplist cuts a one-byte text at a 0 character.
            return count <= left && std::memchr(b_.data() + contents, 0, static_cast<size_t>(count)) == nullptr;
        }
        if (type == 0x6)
            return count <= left / 2;
        uint64_t refs = type == 0xD ? 2 * count : count;
        if (count > left || refs > left / refSize_)
            return false;
        children.reserve(static_cast<size_t>(refs));
        for (uint64_t i = 0; i < refs; ++i) {
            uint64_t ref = BigEndian(b_.data() + contents + i * refSize_, refSize_);
            if (ref >= offsets_.size())
                return false;
            // The first half of a dictionary's references are its keys.
            if (type == 0xD && i < count && !IsKeyText(ref))
                return false;
            children.push_back(ref);
        }
        return true;
    }

    // libplist keeps the low 8 bytes of a 16-byte integer: only those up to 2^64-1 are
    // kept, and no integer is longer.
    bool IsKeptInteger(uint64_t at) const
    {
        unsigned size = 1u << (b_[at] & 0x0F);
        if (size > 16 || size > end_ - at - 1)
            return false;
        for (unsigned i = 0; size == 16 && i < 8; ++i) {
            if (b_[at + 1 + i] != 0)
                return false;
        }
        return true;
    }

    // A key must be a text without a 0 character.
    bool IsKeyText(uint64_t object) const
    {
        uint64_t at = offsets_[object];
        uint8_t type = b_[at] >> 4;
        uint64_t count = 0, contents = 0;
        if ((type != 0x5 && type != 0x6) || !Count(at, count, contents))
            return false;
        uint64_t unit = type == 0x6 ? 2 : 1;
        if (count > (end_ - contents) / unit)
            return false;
        for (uint64_t i = 0; i < count; ++i) {
            const uint8_t* c = b_.data() + contents + i * unit;
            if (c[0] == 0 && (unit == 1 || c[1] == 0))
                return false;
        }
        return true;
    }

    // libplist gives every reference to an object a copy of its own: a few objects that
    // refer to each other twice over would unfold into billions of nodes. The unfolded tree
    // may hold no more nodes than maxNodes.
    bool Walk(uint64_t root, int maxDepth, uint64_t maxNodes)
    {
        struct Frame {
            uint64_t object;
            std::vector<uint64_t> children;
            size_t next = 0;
        };
        std::vector<Frame> stack;
        auto enter = [&](uint64_t object) {
            Frame f{object, {}, 0};
            if (!Children(object, f.children))
                return false;
            state_[object] = 1;
            stack.push_back(std::move(f));
            return static_cast<int>(stack.size()) <= maxDepth + 1;
        };
        if (!enter(root))
            return false;
        while (!stack.empty()) {
            Frame& f = stack.back();
            if (f.next < f.children.size()) {
                uint64_t child = f.children[f.next++];
                if (state_[child] == 1)
                    return false;  // a cycle
                if (state_[child] == 2) {
                    if (static_cast<int>(stack.size()) + depth_[child] > maxDepth + 1)
                        return false;
                    continue;
                }
                if (!enter(child))
                    return false;
                continue;
            }
            int deepest = 0;
            uint64_t nodes = 1;
            for (uint64_t child : f.children) {
                deepest = std::max(deepest, depth_[child]);
                nodes += std::min(nodes_[child], maxNodes);
            }
            if (nodes > maxNodes)
                return false;
            depth_[f.object] = f.children.empty() ? 1 : deepest + 1;
            nodes_[f.object] = nodes;
            state_[f.object] = 2;
            stack.pop_back();
        }
        return true;
    }

    std::span<const uint8_t> b_;
    unsigned offsetSize_ = 0, refSize_ = 0;
    uint64_t end_ = 0;
    std::vector<uint64_t> offsets_;
    std::vector<uint8_t> state_;  // 0 unseen, 1 on the walk, 2 done
    std::vector<int> depth_;
    std::vector<uint64_t> nodes_;  // of the unfolded tree below each object done
};

void AppendBigEndian(std::string& out, uint64_t v, int n)
{
    for (int i = n - 1; i >= 0; --i)
        out.push_back(static_cast<char>(v >> (8 * i)));
}

// libplist keeps more of a value than its getters and constructors pass: a date's double
// (the getter gives 32-bit seconds), whether an integer with the top bit set is unsigned.
// Both travel through the value's object in a binary property list of its own.
std::string BinaryObjectOf(plist_t node)
{
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(node, &bin, &length);
    std::string object;
    if (bin != nullptr && length >= 8 + 32) {
        uint64_t table = BigEndian(reinterpret_cast<const uint8_t*>(bin) + length - 8, 8);
        if (table > 8 && table <= length - 32)
            object.assign(bin + 8, static_cast<size_t>(table - 8));
    }
    plist_to_bin_free(bin);
    return object;
}

plist_t NodeFromBinaryObject(const std::string& object)
{
    std::string b = "bplist00" + object;
    uint64_t table = b.size();
    b.push_back(8);  // the one object's offset
    b += std::string(6, '\0') + '\x01' + '\x01';
    AppendBigEndian(b, 1, 8);  // objects
    AppendBigEndian(b, 0, 8);  // top object
    AppendBigEndian(b, table, 8);
    plist_t node = nullptr;
    plist_from_bin(b.data(), static_cast<uint32_t>(b.size()), &node);
    return node;
}

std::string DateObject(double secondsSince2001)
{
    uint64_t bits = 0;
    std::memcpy(&bits, &secondsSince2001, sizeof bits);
    std::string object = "\x33";
    AppendBigEndian(object, bits, 8);
    return object;
}

// A date as an XML property list writes it, in whole seconds (the form has no fraction):
// "YYYY-MM-DDTHH:MM:SSZ". Nothing outside the years 1 to 9999, which need other digits.
std::optional<std::string> XmlDateText(double secondsSince2001)
{
    constexpr double kFirst = -63113904000.0;  // 0001-01-01 00:00:00
    constexpr double kEnd = 252423993600.0;    // 10000-01-01 00:00:00
    if (!(secondsSince2001 >= kFirst && secondsSince2001 < kEnd))
        return std::nullopt;
    auto seconds = static_cast<int64_t>(std::floor(secondsSince2001)) + 978307200;  // since 1970
    int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    int64_t inDay = seconds - days * 86400;
    // Days since 1970-01-01 to a civil date, in eras of 400 years.
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t day = doy - (153 * mp + 2) / 5 + 1;
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", static_cast<int>(year), static_cast<int>(month),
                  static_cast<int>(day), static_cast<int>(inDay / 3600), static_cast<int>(inDay / 60 % 60),
                  static_cast<int>(inDay % 60));
    return std::string(text);
}

// What the writers need beyond the tree: XML refuses dates it cannot spell, and its output
// is mended afterwards with the dates in the order they were written.
struct sWriteContext {
    const char* writer;
    bool xml;
    std::vector<std::string> dateTexts;
};

std::optional<Value> FromPlist(plist_t node, int depth)
{
    if (depth > kMaxDepth)
        return std::nullopt;
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return Value::Boolean(b != 0);
    }
    case PLIST_UINT: {
        uint64_t u = 0;
        plist_get_uint_val(node, &u);
        // With the top bit set, a negative integer is written in 8 bytes, an unsigned one
        // in 16.
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) && BinaryObjectOf(node)[0] == '\x14')
            return Value::Unsigned(u);
        return Value::Integer(static_cast<int64_t>(u));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return Value::Real(d);
    }
    case PLIST_STRING: {
        // By pointer and length: a text may hold a 0 character.
        uint64_t length = 0;
        const char* s = plist_get_string_ptr(node, &length);
        return Value::String(s != nullptr ? std::string(s, static_cast<size_t>(length)) : std::string());
    }
    case PLIST_DATA: {
        uint64_t length = 0;
        const char* bytes = plist_get_data_ptr(node, &length);
        return Value::Bytes(bytes, bytes != nullptr ? static_cast<size_t>(length) : 0);
    }
    case PLIST_DATE: {
        std::string object = BinaryObjectOf(node);
        if (object.size() != 9 || object[0] != '\x33')
            return std::nullopt;
        uint64_t bits = BigEndian(reinterpret_cast<const uint8_t*>(object.data()) + 1, 8);
        double seconds = 0;
        std::memcpy(&seconds, &bits, sizeof seconds);
        return Value::DateValue(Date{seconds});
    }
    case PLIST_UID: {
        uint64_t uid = 0;
        plist_get_uid_val(node, &uid);
        return Value::Integer(static_cast<int64_t>(uid));
    }
    case PLIST_ARRAY: {
        auto array = std::make_shared<Array>();
        uint32_t n = plist_array_get_size(node);
        array->reserve(n);
        for (uint32_t i = 0; i < n; ++i) {
            auto item = FromPlist(plist_array_get_item(node, i), depth + 1);
            if (!item)
                return std::nullopt;
            if (!item->IsNone())
                array->push_back(std::move(*item));
        }
        return Value::ArrayValue(array);
    }
    case PLIST_DICT: {
        auto dict = std::make_shared<Dictionary>();
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char* key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, it, &key, &item);
            if (item == nullptr) {
                std::free(key);
                break;
            }
            std::string name = key != nullptr ? std::string(key) : std::string();
            std::free(key);
            auto value = FromPlist(item, depth + 1);
            if (!value) {
                std::free(it);
                return std::nullopt;
            }
            if (!value->IsNone())
                (*dict)[name] = std::move(*value);
        }
        std::free(it);
        return Value::DictionaryValue(dict);
    }
    default:
        return Value();
    }
}

bool HasNul(const std::string& text)
{
    return text.find('\0') != std::string::npos;
}

plist_t ToPlist(const Value& v, int depth, sWriteContext& context)
{
    if (depth > kMaxDepth)
        return nullptr;
    switch (v.GetKind()) {
    case Kind::None:
        return nullptr;
    case Kind::Integer:
        if (v.IsLargeUnsigned()) {
            std::string object = "\x14";
            AppendBigEndian(object, 0, 8);
            AppendBigEndian(object, v.AsUnsigned(), 8);
            return NodeFromBinaryObject(object);
        }
        // libplist keeps integers unsigned and writes the two's complement back as a
        // negative number, so a negative value survives the cast.
        return plist_new_uint(static_cast<uint64_t>(v.AsInteger()));
    case Kind::Real:
        return plist_new_real(v.AsReal());
    case Kind::Boolean:
        return plist_new_bool(v.AsBoolean() ? 1 : 0);
    case Kind::String:
        // libplist copies texts up to their first 0 character.
        if (HasNul(v.AsString())) {
            LogError("PropertyList::%s() a text holding U+0000 cannot be written", context.writer);
            return nullptr;
        }
        return plist_new_string(v.AsString().c_str());
    case Kind::Data:
        return plist_new_data(reinterpret_cast<const char*>(v.AsData().data()), v.AsData().size());
    case Kind::Date: {
        double s = v.AsDate().secondsSince2001;
        if (!std::isfinite(s)) {
            LogError("PropertyList::%s() a date that is not a finite number cannot be written", context.writer);
            return nullptr;
        }
        if (context.xml) {
            auto text = XmlDateText(s);
            if (!text) {
                LogError("PropertyList::%s() the date %.0f s from 2001 is outside the years 1 to 9999", context.writer, s);
                return nullptr;
            }
            context.dateTexts.push_back(std::move(*text));
        }
        return NodeFromBinaryObject(DateObject(s));
    }
    case Kind::Array: {
        PlistPtr array(plist_new_array());
        for (const Value& item : *v.AsArray()) {
            plist_t child = ToPlist(item, depth + 1, context);
            if (child == nullptr)
                return nullptr;
            plist_array_append_item(array.get(), child);
        }
        return array.release();
    }
    case Kind::Dictionary: {
        PlistPtr dict(plist_new_dict());
        for (const auto& [key, item] : *v.AsDictionary()) {
            if (HasNul(key)) {
                LogError("PropertyList::%s() a key holding U+0000 cannot be written", context.writer);
                return nullptr;
            }
            plist_t child = ToPlist(item, depth + 1, context);
            if (child == nullptr)
                return nullptr;
            plist_dict_set_item(dict.get(), key.c_str(), child);
        }
        return dict.release();
    }
    }
    return nullptr;
}

// libplist writes a carriage return as it stands, which every XML reader reads as a line
// feed, and years before 1000 without their leading zeros. Its markup holds neither, so
// every carriage return in its output is from a text and becomes "&#13;", and each date's
// text is replaced, in the order the dates were written.
std::optional<std::string> MendXml(std::string_view xml, const std::vector<std::string>& dateTexts)
{
    constexpr std::string_view kOpen = "<date>", kClose = "</date>";
    std::string out;
    out.reserve(xml.size());
    size_t date = 0;
    for (size_t i = 0; i < xml.size(); ++i) {
        if (xml[i] == '\r') {
            out += "&#13;";
        } else if (xml.substr(i).starts_with(kOpen)) {
            size_t close = xml.find(kClose, i);
            if (close == std::string_view::npos || date == dateTexts.size())
                return std::nullopt;
            out.append(kOpen).append(dateTexts[date++]).append(kClose);
            i = close + kClose.size() - 1;
        } else {
            out.push_back(xml[i]);
        }
    }
    if (date != dateTexts.size())
        return std::nullopt;
    return out;
}

}  // namespace

Value Value::Bytes(const void* bytes, size_t length)
{
    const auto* p = static_cast<const uint8_t*>(bytes);
    return Bytes(p != nullptr ? Data(p, p + length) : Data());
}

Value Value::Unsigned(uint64_t v)
{
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return Value(Storage(std::in_place_index<9>, LargeUnsigned{v}));
    return Integer(static_cast<int64_t>(v));
}

Kind Value::GetKind() const
{
    if (std::holds_alternative<LargeUnsigned>(storage_))
        return Kind::Integer;
    return static_cast<Kind>(storage_.index());
}

Value Value::ArrayValue(ArrayPtr v)
{
    return v ? Value(Storage(std::in_place_index<7>, std::move(v))) : Value();
}

Value Value::DictionaryValue(DictionaryPtr v)
{
    return v ? Value(Storage(std::in_place_index<8>, std::move(v))) : Value();
}

int64_t Value::AsInteger() const
{
    if (const auto* i = std::get_if<int64_t>(&storage_))
        return *i;
    if (IsLargeUnsigned())
        return std::numeric_limits<int64_t>::max();
    return 0;
}

uint64_t Value::AsUnsigned() const
{
    if (const auto* u = std::get_if<LargeUnsigned>(&storage_))
        return u->value;
    const auto* i = std::get_if<int64_t>(&storage_);
    return i != nullptr && *i > 0 ? static_cast<uint64_t>(*i) : 0;
}

bool Value::IsLargeUnsigned() const
{
    return std::holds_alternative<LargeUnsigned>(storage_);
}

double Value::AsReal() const
{
    if (const auto* d = std::get_if<double>(&storage_))
        return *d;
    if (const auto* i = std::get_if<int64_t>(&storage_))
        return static_cast<double>(*i);
    if (const auto* u = std::get_if<LargeUnsigned>(&storage_))
        return static_cast<double>(u->value);
    return 0;
}

bool Value::AsBoolean() const
{
    const auto* b = std::get_if<bool>(&storage_);
    return b != nullptr && *b;
}

const std::string& Value::AsString() const
{
    const auto* s = std::get_if<std::string>(&storage_);
    return s != nullptr ? *s : kEmptyString;
}

const Data& Value::AsData() const
{
    const auto* d = std::get_if<Data>(&storage_);
    return d != nullptr ? *d : kEmptyData;
}

Date Value::AsDate() const
{
    const auto* d = std::get_if<Date>(&storage_);
    return d != nullptr ? *d : Date{};
}

ArrayPtr Value::AsArray() const
{
    const auto* a = std::get_if<ArrayPtr>(&storage_);
    return a != nullptr ? *a : nullptr;
}

DictionaryPtr Value::AsDictionary() const
{
    const auto* d = std::get_if<DictionaryPtr>(&storage_);
    return d != nullptr ? *d : nullptr;
}

Value Value::DeepCopy() const
{
    if (auto array = AsArray()) {
        auto copy = std::make_shared<Array>();
        copy->reserve(array->size());
        for (const Value& item : *array)
            copy->push_back(item.DeepCopy());
        return ArrayValue(copy);
    }
    if (auto dict = AsDictionary()) {
        auto copy = std::make_shared<Dictionary>();
        for (const auto& [key, item] : *dict)
            (*copy)[key] = item.DeepCopy();
        return DictionaryValue(copy);
    }
    return *this;
}

std::optional<std::string> WriteXml(const Value& root)
{
    sWriteContext context{"WriteXml", true, {}};
    PlistPtr node(ToPlist(root, 0, context));
    if (!node)
        return std::nullopt;
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(node.get(), &xml, &length);
    if (xml == nullptr)
        return std::nullopt;
    auto text = MendXml(std::string_view(xml, length), context.dateTexts);
    plist_to_xml_free(xml);
    return text;
}

std::optional<Data> WriteBinary(const Value& root)
{
    sWriteContext context{"WriteBinary", false, {}};
    PlistPtr node(ToPlist(root, 0, context));
    if (!node)
        return std::nullopt;
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(node.get(), &bin, &length);
    if (bin == nullptr)
        return std::nullopt;
    Data bytes(reinterpret_cast<uint8_t*>(bin), reinterpret_cast<uint8_t*>(bin) + length);
    plist_to_bin_free(bin);
    return bytes;
}

std::optional<Value> Parse(std::span<const uint8_t> bytes)
{
    if (bytes.size() < 8 || bytes.size() > std::numeric_limits<uint32_t>::max())
        return std::nullopt;
    const char* data = reinterpret_cast<const char*>(bytes.data());
    auto length = static_cast<uint32_t>(bytes.size());
    plist_t node = nullptr;
    if (plist_is_binary(data, length)) {
        if (!CBinaryPlistCheck(bytes).Passes(kMaxDepth)) {
            LogError("PropertyList::Parse() binary property list of %zu bytes refused: damaged, nested deeper than %d, "
                     "or holding a value that would not read back as it stands",
                     bytes.size(), kMaxDepth);
            return std::nullopt;
        }
        plist_from_bin(data, length, &node);
    } else {
        if (!XmlPasses(bytes, kMaxDepth)) {
            LogError("PropertyList::Parse() XML of %zu bytes refused: markup not understood, nested deeper than %d, "
                     "or an integer that would read as another number",
                     bytes.size(), kMaxDepth);
            return std::nullopt;
        }
        plist_from_xml(data, length, &node);
    }
    if (node == nullptr)
        return std::nullopt;
    PlistPtr owned(node);
    auto value = FromPlist(node, 0);
    if (!value || value->IsNone())
        return std::nullopt;
    return value;
}

}  // namespace PropertyList
