#pragma once
// The catalogue of the debug key names the program asks for, grouped by the subsystem whose
// code asks. A subsystem asks for exactly these spellings (the key store ignores case).

#include <span>
#include <string_view>

struct sDebugKeyGroup {
    int subsystem;
    const char* title;
    std::span<const char* const> names;
};

/// Every group, in subsystem order.
std::span<const sDebugKeyGroup> GetDebugKeyCatalogue();
/// True when the name, compared without regard to case, is in the catalogue.
bool IsCataloguedDebugKey(std::string_view name);
