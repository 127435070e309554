#pragma once
// Debug keys that hold for one test: set when the holder is made, removed when it goes out of
// scope, so that no key leaks into the next test of the same program.

#include "core/foundation/DebugManager.h"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace lgtest {

class ScopedKeys {
public:
    ScopedKeys(std::initializer_list<std::pair<std::string, double>> keys) : fKeys(keys) { SetAll(); }
    /// Any list of (name, value) pairs, such as a table case's keys.
    template <class Keys>
    explicit ScopedKeys(const Keys& keys)
    {
        for (const auto& [name, value] : keys)
            fKeys.emplace_back(std::string(name), static_cast<double>(value));
        SetAll();
    }
    ~ScopedKeys()
    {
        for (const auto& [name, value] : fKeys)
            gDebugManager->RemoveKey(name, false);
    }
    ScopedKeys(const ScopedKeys&) = delete;
    ScopedKeys& operator=(const ScopedKeys&) = delete;

private:
    void SetAll()
    {
        for (const auto& [name, value] : fKeys)
            gDebugManager->SetValue(name, false, value);
    }

    std::vector<std::pair<std::string, double>> fKeys;
};

/// One key for one test.
class ScopedKey : public ScopedKeys {
public:
    ScopedKey(std::string name, double value) : ScopedKeys({{std::move(name), value}}) {}
};

}  // namespace lgtest
