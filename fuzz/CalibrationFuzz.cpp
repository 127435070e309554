// The calibration text is written by users and service staff: continuations, macro lines,
// references to unknown or later macros, numbers in every shape, lines longer than the out
// text. The lookups run on a buffer prepared from the bytes, so no file is read.
#include "core/foundation/CalibrationFile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Prepares the bytes afresh: a lookup that reaches the end of the data gives the buffer back.
bool Prepare(const uint8_t* data, size_t size, std::vector<char>& buffer, size_t& length, size_t& cursor)
{
    cursor = 0;
    return PrepareCalibrationText(reinterpret_cast<const char*>(data), size, buffer, length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> buffer;
    size_t length = 0, cursor = 0;
    if (!Prepare(data, size, buffer, length, cursor))
        return 0;

    // The first word of the text as a name, so that lookups find something.
    std::string first;
    for (size_t i = 0; i < length && i < 16 && buffer[i] != ' ' && buffer[i] != '\n' && buffer[i] != '\r'; ++i)
        first += buffer[i];

    for (const std::string& name : {first, std::string("TEMP"), std::string("GAIN"), std::string("@")}) {
        for (size_t textSize : {size_t{1}, size_t{16}, size_t{400}}) {
            if (name.empty() || !Prepare(data, size, buffer, length, cursor))
                continue;
            std::vector<char> text(textSize);
            FindNamedValue(&buffer, length, cursor, name.c_str(), text.data(), text.size(), nullptr, textSize != 16);
        }
        double numbers[8];
        if (!name.empty() && Prepare(data, size, buffer, length, cursor)) {
            // Sequential lookups on one buffer, until it is given back.
            for (int round = 0; round < 4 && !buffer.empty(); ++round)
                ReadCalibrationNumbers(name.c_str(), numbers, 8, nullptr, &buffer, length, cursor, true);
        }
    }
    return 0;
}
