#include "core/rawfile/ImageUniqueId.h"

#include "core/foundation/Strings.h"

bool ParseImageUniqueID(std::string_view text, uint64_t& id)
{
    size_t end = text.find('\0');
    if (end != std::string_view::npos)
        text = text.substr(0, end);
    if (text.size() != kImageUniqueIDLength)
        return false;
    uint64_t value = 0;
    for (char c : text) {
        int digit = HexDigit(c);
        if (digit < 0)
            return false;
        // The first 16 digits shift out of the 64 bits; only the last 16 remain.
        value = value << 4 | uint64_t(digit);
    }
    id = value;
    return true;
}
