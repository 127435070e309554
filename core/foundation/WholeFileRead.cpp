/*
 * Reads a file in chunks and checks the limit against the bytes that really arrive, not a size
 * reported beforehand.
 */
#include "core/foundation/WholeFileRead.h"

#include "core/foundation/DebugManager.h"

#include <cstdio>
#include <memory>

std::optional<std::vector<uint8_t>> ReadFileBounded(const std::string& path, size_t maxSize, const char* caller)
{
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file) {
        DebugLog("Error! %s cannot open %s", caller, path.c_str());
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[16384];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) {
        // Tested before the insert, so bytes never exceeds maxSize; a file of exactly maxSize
        // bytes is accepted.
        if (bytes.size() + n > maxSize) {
            DebugLog("Error! %s %s is larger than %zu bytes", caller, path.c_str(), maxSize);
            return std::nullopt;
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    // fread returns 0 both at the end and on an error; only ferror tells them apart. An empty file
    // yields an empty vector, not nullopt.
    if (std::ferror(file.get())) {
        DebugLog("Error! %s cannot read %s", caller, path.c_str());
        return std::nullopt;
    }
    return bytes;
}
