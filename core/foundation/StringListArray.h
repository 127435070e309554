#pragma once
// CStringListArray: named lists of strings, ordered by name (byte order), looked up exactly
// and then without regard to case. Its keyed form holds one string array per non-empty
// entry and the names written under "Keylist".

#include "core/foundation/Streamable.h"

#include <list>
#include <map>
#include <string>

class CStringListArray : public CStreamable {
public:
    using StringList = std::list<std::string>;

    CStringListArray();
    ~CStringListArray() override;

    int16_t WriteKeys(CKeyCoder& coder) override;
    /// Empties the collection, then reads every key other than "Keylist" holding a non-empty
    /// string array; nothing when the archive has no "Keylist".
    int16_t ReadKeys(CKeyCoder& coder) override;

    void Clear();
    int GetCount() const { return static_cast<int>(entries_.size()); }
    void GetNames(StringList& names) const;
    /// The entry's list, or null. An exact match comes first; otherwise `name` is replaced by
    /// its lower-case form and compared with each stored name in lower case. The stored name
    /// goes to `exactName` when found. The pointer stays valid until the entry changes.
    StringList* Find(std::string& name, std::string* exactName);
    /// Replaces the list of the entry found by Find (keeping its stored name), or adds one.
    void Set(const std::string& name, const StringList& strings);
    void Remove(const std::string& name);

    static constexpr const char* kKeyListKey = "Keylist";

private:
    std::map<std::string, StringList> entries_;
};
