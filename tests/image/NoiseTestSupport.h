#pragma once
// Helpers of the noise-pass tests: a debug key set for the length of a scope.

#include "core/foundation/DebugManager.h"

#include <string>

namespace lgtest {

class ScopedDebugKey {
public:
    explicit ScopedDebugKey(std::string name, double value = 1) : name_(std::move(name))
    {
        gDebugManager->SetValue(name_, false, value);
    }
    ~ScopedDebugKey() { gDebugManager->RemoveKey(name_, false); }
    ScopedDebugKey(const ScopedDebugKey&) = delete;
    ScopedDebugKey& operator=(const ScopedDebugKey&) = delete;

private:
    std::string name_;
};

}  // namespace lgtest
