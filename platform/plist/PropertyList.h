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
    /// An integer given unsigned; property lists hold integers from -2^63 to 2^64-1.
    static Value Unsigned(uint64_t v);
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

    Kind GetKind() const;
    bool IsNone() const { return GetKind() == Kind::None; }
    bool IsNumber() const { return GetKind() == Kind::Integer || GetKind() == Kind::Real; }

    // Accessors return the value when it is of their kind and a neutral value otherwise.
    int64_t AsInteger() const;      // an integer above INT64_MAX gives INT64_MAX
    uint64_t AsUnsigned() const;    // integers from 0 up; 0 for a negative one
    bool IsLargeUnsigned() const;   // an integer above INT64_MAX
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
    // Integers above INT64_MAX; the first alternatives follow the order of Kind.
    struct LargeUnsigned {
        uint64_t value;
    };
    using Storage = std::variant<std::monostate, int64_t, double, bool, std::string, Data, Date,
                                 ArrayPtr, DictionaryPtr, LargeUnsigned>;
    explicit Value(Storage s) : storage_(std::move(s)) {}
    Storage storage_;
};

/// Deepest nesting of arrays and dictionaries that Parse accepts and the writers produce.
constexpr int kMaxDepth = 256;

/// Serialises as an XML property list (version 1.0). Nothing when the value holds no
/// property-list object or nests deeper than kMaxDepth, and, with a line on stderr, when it
/// holds a value the form cannot keep: a text or key holding U+0000, a date that is not
/// finite or outside the years 1 to 9999. Dates keep whole seconds, as the form does.
std::optional<std::string> WriteXml(const Value& root);

/// Serialises as a binary property list ("bplist00"). Nothing as for WriteXml, except that
/// any finite date is kept whole.
std::optional<Data> WriteBinary(const Value& root);

/// Parses an XML or binary property list. Nothing when the bytes are neither, when they
/// nest deeper than kMaxDepth, or when they hold a value that would not read back as it
/// stands (a binary text holding U+0000 in one-byte form, a 16-byte integer beyond 2^64-1,
/// an XML integer beyond -2^63 to 2^64-1, or one that is not a decimal or 0x number).
std::optional<Value> Parse(std::span<const uint8_t> bytes);

}  // namespace PropertyList
