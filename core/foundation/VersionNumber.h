#pragma once
// Version texts as comparable numbers.

#include <cstdint>
#include <string>

/// "2.0.2" → 20002, "2.1" → 20100, "1.0" → 10000: each dot-separated part read as an
/// integer (a part that is not a number as 0) and accumulated as number × 100 + part; a
/// text of exactly two parts is multiplied by 100 once more. The result saturates at the
/// limits of int32_t instead of overflowing.
int32_t VersionStringToNumber(const std::string& version);
