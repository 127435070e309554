#pragma once
// Helpers for tests that check what the program logged.

#include "core/foundation/DebugManager.h"

#include <string>

namespace lgtest {

/// True when a line of the in-memory log contains the text.
inline bool LogContains(const std::string& text)
{
    for (const std::string& line : gDebugManager->GetLogLines()) {
        if (line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

/// The in-memory log, one line after another, for the message of a failed check.
inline std::string LogText()
{
    std::string text;
    for (const std::string& line : gDebugManager->GetLogLines())
        text += line + "\n";
    return text;
}

}  // namespace lgtest
