#pragma once
// Writes a small settings file whole or not at all: the bytes go into a new hidden file beside
// the target, are flushed to the disk and the file is then renamed over the target, so that
// the path always names either the old file or the complete new one.

#include <string>

/// False (logged, the target left as it was) when any step fails.
bool WriteFileWhole(const std::string& path, const std::string& bytes);
