#pragma once
// Reads a small data file whole, refusing one larger than the caller allows, so a wrong or
// hostile file cannot take the memory of the program.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/// The file's bytes; nothing, logged as "Error! <caller> cannot open <path>", "... is larger
/// than <limit> bytes" or "... cannot read <path>", when it fails.
std::optional<std::vector<uint8_t>> ReadFileBounded(const std::string& path, size_t maxSize, const char* caller);
