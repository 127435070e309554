// Image-property dictionaries.

#include "platform/imageprops/ImageProperties.h"

// This factory and the ones below set kind together with the one payload member it selects; the
// other payload members keep their defaults.
sPropertyValue sPropertyValue::Text(std::string value)
{
    sPropertyValue v;
    v.kind = kText;
    v.text = std::move(value);
    return v;
}

sPropertyValue sPropertyValue::Integer(int64_t value)
{
    sPropertyValue v;
    v.kind = kInteger;
    v.integer = value;
    return v;
}

sPropertyValue sPropertyValue::Double(double value)
{
    sPropertyValue v;
    v.kind = kDouble;
    v.real = value;
    return v;
}

sPropertyValue sPropertyValue::Array(std::vector<sPropertyValue> values)
{
    sPropertyValue v;
    v.kind = kArray;
    v.array = std::move(values);
    return v;
}

sPropertyValue sPropertyValue::Dictionary(std::shared_ptr<CPropertyDictionary> value)
{
    sPropertyValue v;
    v.kind = kDictionary;
    v.dictionary = std::move(value);
    return v;
}

// Kinds must match first, so Integer(1) and Double(1.0) are unequal. After that, the payload
// selected by kind is the one compared.
bool sPropertyValue::operator==(const sPropertyValue& other) const
{
    if (kind != other.kind)
        return false;
    switch (kind) {
    case kText: return text == other.text;
    case kInteger: return integer == other.integer;
    case kDouble: return real == other.real;
    case kArray: return array == other.array;
    case kDictionary:
        // Two null dictionaries are equal and a null never equals a real one; this test also keeps
        // the next line from dereferencing null. Non-null dictionaries compare by content, not by
        // address.
        if (dictionary == nullptr || other.dictionary == nullptr)
            return dictionary == other.dictionary;
        return *dictionary == *other.dictionary;
    }
    return false;
}

void CPropertyDictionary::Set(const std::string& key, sPropertyValue value)
{
    // A linear scan keeps keys unique, and a replaced value stays at its key's original position.
    for (auto& entry : entries_)
        if (entry.first == key) {
            entry.second = std::move(value);
            return;
        }
    entries_.emplace_back(key, std::move(value));
}

// The pointer refers into entries_, so a later Set that appends can leave it dangling.
const sPropertyValue* CPropertyDictionary::Find(const std::string& key) const
{
    for (const auto& entry : entries_)
        if (entry.first == key)
            return &entry.second;
    return nullptr;
}

const CPropertyDictionary* CPropertyDictionary::FindDictionary(const std::string& key) const
{
    const sPropertyValue* value = Find(key);
    // A value of dictionary kind that holds a null pointer also gives null.
    return value != nullptr && value->kind == sPropertyValue::kDictionary ? value->dictionary.get() : nullptr;
}
