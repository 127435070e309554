// Strings files come from the resources folder, where anyone who can write there may put
// any bytes: every encoding mark, damaged UTF-8 and UTF-16, cut and broken entries.
#include "core/foundation/StringsFile.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    StringsTable table;
    StringsPairList list;
    ReadStringsData(data, size, &table, &list);

    UnicodeTextReader reader(data, size);
    char16_t buffer[16];
    size_t length = 0;
    while (reader.ReadQuoted(size % 17, (size & 1) != 0 ? buffer : nullptr, &length) >= 0) {
    }
    return 0;
}
