#include "platform/plist/PropertyList.h"

#include <plist/plist.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace PropertyList {
namespace {

struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

const std::string kEmptyString;
const Data kEmptyData;

// libplist's XML reader recurses once per nesting level; refuse deep nesting before it
// sees the bytes, so that hostile input cannot exhaust the stack.
bool XmlNestingWithin(std::span<const uint8_t> bytes, int maxDepth)
{
    auto startsWith = [&](size_t at, const char* word) {
        size_t n = std::strlen(word);
        return at + n <= bytes.size() && std::memcmp(bytes.data() + at, word, n) == 0;
    };
    auto isNameEnd = [&](size_t at) {
        if (at >= bytes.size())
            return true;
        uint8_t c = bytes[at];
        return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
    };
    int depth = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '<')
            continue;
        bool closing = i + 1 < bytes.size() && bytes[i + 1] == '/';
        size_t name = i + (closing ? 2 : 1);
        size_t len = startsWith(name, "dict") ? 4 : startsWith(name, "array") ? 5 : 0;
        if (len == 0 || !isNameEnd(name + len))
            continue;
        if (closing) {
            --depth;
            continue;
        }
        size_t end = name + len;
        while (end < bytes.size() && bytes[end] != '>')
            ++end;
        bool selfClosing = end < bytes.size() && end > name && bytes[end - 1] == '/';
        if (!selfClosing && ++depth > maxDepth)
            return false;
    }
    return true;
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
        uint64_t count = Be(t + 8, 8), top = Be(t + 16, 8), table = Be(t + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8)
            return false;
        uint64_t body = b_.size() - 32;
        if (count == 0 || top >= count || table < 8 || table > body || count > (body - table) / offsetSize_)
            return false;
        offsets_.resize(count);
        for (uint64_t i = 0; i < count; ++i) {
            offsets_[i] = Be(b_.data() + table + i * offsetSize_, offsetSize_);
            if (offsets_[i] < 8 || offsets_[i] >= table)
                return false;
        }
        end_ = table;
        state_.assign(count, 0);
        depth_.assign(count, 0);
        return Walk(top, maxDepth);
    }

private:
    static uint64_t Be(const uint8_t* p, unsigned n)
    {
        uint64_t v = 0;
        for (unsigned i = 0; i < n; ++i)
            v = v << 8 | p[i];
        return v;
    }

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
        count = Be(b_.data() + contents + 1, n);
        contents += 1 + n;
        return true;
    }

    // Children of a container, or checks of a leaf. False for damage.
    bool Children(uint64_t object, std::vector<uint64_t>& children) const
    {
        children.clear();
        uint64_t at = offsets_[object];
        uint8_t type = b_[at] >> 4;
        if (type != 0x5 && type != 0x6 && type != 0xA && type != 0xC && type != 0xD)
            return true;
        uint64_t count = 0, contents = 0;
        if (!Count(at, count, contents))
            return false;
        uint64_t left = end_ - contents;
        if (type == 0x5 || type == 0x6)
            return count <= left / (type == 0x6 ? 2 : 1);
        uint64_t refs = type == 0xD ? 2 * count : count;
        if (count > left || refs > left / refSize_)
            return false;
        children.reserve(static_cast<size_t>(refs));
        for (uint64_t i = 0; i < refs; ++i) {
            uint64_t ref = Be(b_.data() + contents + i * refSize_, refSize_);
            if (ref >= offsets_.size())
                return false;
            // The first half of a dictionary's references are its keys.
            if (type == 0xD && i < count && !IsKeyText(ref))
                return false;
            children.push_back(ref);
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

    bool Walk(uint64_t root, int maxDepth)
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
            for (uint64_t child : f.children)
                deepest = std::max(deepest, depth_[child]);
            depth_[f.object] = f.children.empty() ? 1 : deepest + 1;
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
};

// The property-list epoch is 2001-01-01; libplist keeps dates as seconds and microseconds
// since then.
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
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        return Value::DateValue(Date{static_cast<double>(sec) + usec / 1e6});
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

plist_t ToPlist(const Value& v, int depth)
{
    if (depth > kMaxDepth)
        return nullptr;
    switch (v.GetKind()) {
    case Kind::None:
        return nullptr;
    case Kind::Integer:
        // libplist keeps integers unsigned and writes the two's complement back as a
        // negative number, so a negative value survives the cast.
        return plist_new_uint(static_cast<uint64_t>(v.AsInteger()));
    case Kind::Real:
        return plist_new_real(v.AsReal());
    case Kind::Boolean:
        return plist_new_bool(v.AsBoolean() ? 1 : 0);
    case Kind::String:
        return plist_new_string(v.AsString().c_str());
    case Kind::Data:
        return plist_new_data(reinterpret_cast<const char*>(v.AsData().data()), v.AsData().size());
    case Kind::Date: {
        double s = v.AsDate().secondsSince2001;
        if (!std::isfinite(s) || s > std::numeric_limits<int32_t>::max() ||
            s < std::numeric_limits<int32_t>::min())
            return nullptr;
        double whole = std::floor(s);
        return plist_new_date(static_cast<int32_t>(whole), static_cast<int32_t>(std::lround((s - whole) * 1e6)));
    }
    case Kind::Array: {
        PlistPtr array(plist_new_array());
        for (const Value& item : *v.AsArray()) {
            plist_t child = ToPlist(item, depth + 1);
            if (child == nullptr)
                return nullptr;
            plist_array_append_item(array.get(), child);
        }
        return array.release();
    }
    case Kind::Dictionary: {
        PlistPtr dict(plist_new_dict());
        for (const auto& [key, item] : *v.AsDictionary()) {
            plist_t child = ToPlist(item, depth + 1);
            if (child == nullptr)
                return nullptr;
            plist_dict_set_item(dict.get(), key.c_str(), child);
        }
        return dict.release();
    }
    }
    return nullptr;
}

}  // namespace

Value Value::Bytes(const void* bytes, size_t length)
{
    const auto* p = static_cast<const uint8_t*>(bytes);
    return Bytes(p != nullptr ? Data(p, p + length) : Data());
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
    return 0;
}

double Value::AsReal() const
{
    if (const auto* d = std::get_if<double>(&storage_))
        return *d;
    if (const auto* i = std::get_if<int64_t>(&storage_))
        return static_cast<double>(*i);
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
    PlistPtr node(ToPlist(root, 0));
    if (!node)
        return std::nullopt;
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(node.get(), &xml, &length);
    if (xml == nullptr)
        return std::nullopt;
    std::string text(xml, length);
    plist_to_xml_free(xml);
    return text;
}

std::optional<Data> WriteBinary(const Value& root)
{
    PlistPtr node(ToPlist(root, 0));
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
        if (!CBinaryPlistCheck(bytes).Passes(kMaxDepth))
            return std::nullopt;
        plist_from_bin(data, length, &node);
    } else {
        if (!XmlNestingWithin(bytes, kMaxDepth))
            return std::nullopt;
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
