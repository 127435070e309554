#include "platform/plist/PropertyList.h"

#include <plist/plist.h>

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
        char* s = nullptr;
        plist_get_string_val(node, &s);
        std::string text = s != nullptr ? std::string(s) : std::string();
        std::free(s);
        return Value::String(std::move(text));
    }
    case PLIST_DATA: {
        char* bytes = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &bytes, &length);
        Value v = Value::Bytes(bytes, bytes != nullptr ? static_cast<size_t>(length) : 0);
        std::free(bytes);
        return v;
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
