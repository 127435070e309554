/*
 * Keeps named string lists in a sorted map and converts them to and from the keyed form. Set and
 * Remove go through Find, so a name differing only in case reaches the existing entry instead of
 * making a second one.
 */
#include "core/foundation/StringListArray.h"

#include "core/foundation/KeyCoder.h"
#include "core/foundation/Strings.h"

#include <vector>

CStringListArray::CStringListArray() = default;

CStringListArray::~CStringListArray()
{
    Clear();
}

void CStringListArray::Clear()
{
    entries_.clear();
}

void CStringListArray::GetNames(StringList& names) const
{
    names.clear();
    for (const auto& entry : entries_)
        names.push_back(entry.first);
}

CStringListArray::StringList* CStringListArray::Find(std::string& name, std::string* exactName)
{
    auto it = entries_.find(name);
    if (it != entries_.end()) {
        if (exactName != nullptr)
            *exactName = it->first;
        return &it->second;
    }
    // The caller's string changes even when nothing is found, which is why Set and Remove pass a
    // copy.
    name = ToLowerUTF8(name);
    // The first match in byte order wins: with "ABC" and "Abc" stored, "abc" finds "ABC".
    for (auto& entry : entries_) {
        if (ToLowerUTF8(entry.first) == name) {
            if (exactName != nullptr)
                *exactName = entry.first;
            return &entry.second;
        }
    }
    return nullptr;
}

void CStringListArray::Set(const std::string& name, const StringList& strings)
{
    std::string lookup = name;
    std::string exact;
    if (Find(lookup, &exact) != nullptr)
        entries_[exact] = strings;
    else
        entries_[name] = strings;
}

void CStringListArray::Remove(const std::string& name)
{
    std::string lookup = name;
    std::string exact;
    if (Find(lookup, &exact) != nullptr)
        entries_.erase(exact);
}

int16_t CStringListArray::WriteKeys(CKeyCoder& coder)
{
    // An empty collection writes no key list either, and ReadKeys takes its absence as empty.
    if (entries_.empty())
        return 0;
    std::vector<std::string> names;
    for (const auto& [name, strings] : entries_) {
        // Entries with an empty list are dropped, so they do not survive writing and reading back.
        if (strings.empty())
            continue;
        std::vector<std::string> values(strings.begin(), strings.end());
        coder.SetStringArray(name, values.data(), values.size());
        names.push_back(name);
    }
    coder.SetStringArray(kKeyListKey, names.data(), names.size());
    return 0;
}

int16_t CStringListArray::ReadKeys(CKeyCoder& coder)
{
    Clear();
    // The key list serves only as a marker here; the names come from the archive's own keys.
    if (!coder.HasKey(kKeyListKey))
        return 0;
    for (const std::string& key : coder.GetKeys()) {
        if (key == kKeyListKey)
            continue;
        // The first call, without a buffer, asks for the count; the second fills the values and
        // may correct it.
        size_t count = coder.GetStringArray(key, nullptr, nullptr);
        if (count == 0)
            continue;
        std::vector<std::string> values(count);
        coder.GetStringArray(key, values.data(), &count);
        values.resize(count);
        entries_[key] = StringList(values.begin(), values.end());
    }
    return 0;
}
