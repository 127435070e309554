#pragma once
// Property-list values held in memory, and their XML and binary forms.
//
// Arrays and dictionaries are shared by reference, as mutable property-list containers are:
// a value copied from a dictionary entry that holds a dictionary refers to the same
// dictionary, so changes made through either are seen by both. DeepCopy makes an
// independent copy.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace PropertyList {

class Value;
using Array = std::vector<Value>;
/// Keys are UTF-8 texts; the dictionary keeps them in byte order.
using Dictionary = std::map<std::string, Value>;
using ArrayPtr = std::shared_ptr<Array>;
using DictionaryPtr = std::shared_ptr<Dictionary>;
using Data = std::vector<uint8_t>;

/// A point in time as seconds since 2001-01-01 00:00:00 UTC, the property-list epoch.
struct Date {
    double secondsSince2001 = 0;
    bool operator==(const Date&) const = default;
};

enum class Kind { None, Integer, Real, Boolean, String, Data, Date, Array, Dictionary };

class Value {
public:
    Value() = default;
    static Value Integer(int64_t v) { return Value(Storage(std::in_place_index<1>, v)); }
    static Value Real(double v) { return Value(Storage(std::in_place_index<2>, v)); }
    static Value Boolean(bool v) { return Value(Storage(std::in_place_index<3>, v)); }
    static Value String(std::string v) { return Value(Storage(std::in_place_index<4>, std::move(v))); }
    static Value Bytes(Data v) { return Value(Storage(std::in_place_index<5>, std::move(v))); }
    static Value Bytes(const void* bytes, size_t length);
    static Value DateValue(Date v) { return Value(Storage(std::in_place_index<6>, v)); }
    static Value ArrayValue(ArrayPtr v);
    static Value DictionaryValue(DictionaryPtr v);
    static Value NewArray() { return ArrayValue(std::make_shared<Array>()); }
    static Value NewDictionary() { return DictionaryValue(std::make_shared<Dictionary>()); }

    Kind GetKind() const { return static_cast<Kind>(storage_.index()); }
    bool IsNone() const { return GetKind() == Kind::None; }
    bool IsNumber() const { return GetKind() == Kind::Integer || GetKind() == Kind::Real; }

    // Accessors return the value when it is of their kind and a neutral value otherwise.
    int64_t AsInteger() const;
    double AsReal() const;          // integers convert
    bool AsBoolean() const;
    const std::string& AsString() const;
    const Data& AsData() const;
    Date AsDate() const;
    ArrayPtr AsArray() const;       // null unless an array
    DictionaryPtr AsDictionary() const;  // null unless a dictionary

    /// An independent copy: nested containers are copied, not shared.
    Value DeepCopy() const;

private:
    using Storage = std::variant<std::monostate, int64_t, double, bool, std::string, Data, Date,
                                 ArrayPtr, DictionaryPtr>;
    explicit Value(Storage s) : storage_(std::move(s)) {}
    Storage storage_;
};

/// Deepest nesting of arrays and dictionaries that Parse accepts and the writers produce.
constexpr int kMaxDepth = 256;

/// Serialises as an XML property list (version 1.0). Nothing when the value holds no
/// property-list object or nests deeper than kMaxDepth.
std::optional<std::string> WriteXml(const Value& root);

/// Serialises as a binary property list ("bplist00").
std::optional<Data> WriteBinary(const Value& root);

/// Parses an XML or binary property list. Nothing when the bytes are neither, or when they
/// nest deeper than kMaxDepth.
std::optional<Value> Parse(std::span<const uint8_t> bytes);

}  // namespace PropertyList
