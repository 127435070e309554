// Keyword sets over hostile bytes: the first byte picks the reader, the tab-indented text
// list or a keyword-preset file read through the key coder. Every group read is walked.
#include "core/metadata/KeywordExporter.h"

#include "core/foundation/StreamDirectMemory.h"
#include "core/foundation/StreamFactory.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    static bool initialised = [] {
        InitStreamFactory();
        return true;
    }();
    (void)initialised;
    CKeywordExporter exporter;
    std::vector<uint8_t> bytes(data + 1, data + size);
    if (data[0] % 2 == 0) {
        exporter.ParseKeywordText(bytes.data(), bytes.size());
    } else if (!bytes.empty()) {
        CStreamDirectMemory stream(bytes.data(), bytes.size());
        exporter.ImportPresetStream(stream);
    }
    std::string name;
    size_t keywords = 0;
    for (const KeywordSet* set = exporter.NextGroup(name, true); set != nullptr; set = exporter.NextGroup(name, false))
        keywords += set->size() + name.size();
    return keywords == SIZE_MAX ? 1 : 0;
}
