// Console command lines: the parser and the interpreter behind it. The manager is a private
// one and no stream factory is made, so commands that would read or write key and log files
// only report that the file is not found.
#include "core/foundation/DebugManager.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    static CDebugManager manager("fuzz.log");
    CDebugManager::ParseCommandLine(text);
    // Several lines in one input, so that sets, lists and unsets meet the keys of earlier ones.
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        manager.ExecuteCommand(text.substr(start, end - start));
        start = end + 1;
    }
    manager.GetCommandFromHistory(size % 2 == 0);
    CDebugManager::FormatValue(CDebugManager::ParseNumber(text));
    return 0;
}
