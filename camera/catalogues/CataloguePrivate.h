#pragma once
// Keys of the configuration rows that the body catalogue reads from the catalogue data, so
// that the loader can refuse a file that names anything else.

#include <cstddef>
#include <string>

/// True when the key names one of the resolution suffixes of the back model names.
bool IsResolutionSuffixKey(const std::string& key);
/// The number of letters of the serial prefix the key names; 0 for an unknown key.
size_t SerialPrefixLength(const std::string& key);
