// Keyed archives arrive from settings files, raw files and peers: decode whatever the bytes
// are, then walk what was decoded.
#include "core/foundation/KeyCoderMac.h"
#include "core/foundation/StreamDirectMemory.h"

#include <cstdint>
#include <stdexcept>

namespace {

// Asks for every key as every type, whatever was really stored under it, then descends into nested
// coders and arrays of coders. The root has depth 0, so levels 0 to 8 are walked and deeper
// nesting ends the recursion.
void Walk(CKeyCoder& coder, int depth)
{
    if (depth > 8)
        return;
    for (const std::string& key : coder.GetKeys()) {
        coder.GetInt(key);
        coder.GetDouble(key);
        coder.GetBool(key);
        coder.GetUString(key);
        size_t count = 0;
        coder.GetDoubleArray(key, nullptr, &count);
        double values[4];
        // The count goes in by pointer and may have been changed by the call before, so it is set
        // again to the room in the buffer: 4 doubles here, 2 strings below.
        count = 4;
        coder.GetDoubleArray(key, values, &count);
        std::string texts[2];
        count = 2;
        coder.GetStringArray(key, texts, &count);
        coder.GetDataArray(key);
        if (auto nested = coder.GetCoder(key))
            Walk(*nested, depth + 1);
        for (auto& element : coder.GetCoderArray(key))
            Walk(*element, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Each input is decoded twice from a fresh stream, once with a length of 0 and once with the
    // real size.
    for (uint32_t length : {uint32_t(0), static_cast<uint32_t>(size)}) {
        CStreamDirectMemory stream(const_cast<uint8_t*>(data), size);
        stream.SetSwap(true);
        try {
            CKeyCoderMac coder(stream, length);
            Walk(coder, 0);
            std::vector<std::string> differences;
            coder.Compare(coder, {}, "", "", &differences, "");
            CStreamDirectMemory out(nullptr, 1024);
            coder.WriteToStream(out, true);
        } catch (const std::runtime_error&) {
            // An undecodable archive is an expected outcome.
        }
    }
    return 0;
}
