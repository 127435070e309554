#pragma once
// The image id that the Exif ImageUniqueID (tag 42016) of a capture carries. Every reader of
// the id goes through this one parser, so that a damaged text means the same everywhere.

#include <cstdint>
#include <string_view>

/// Characters of a well-formed ImageUniqueID text.
constexpr size_t kImageUniqueIDLength = 32;

/// Parses an ImageUniqueID text: exactly 32 hexadecimal digits, upper or lower case; the
/// text ends at its first NUL or at the end of the view. The 64-bit id is the number the
/// last 16 digits spell (the first 16 are zeros in the files the program writes). Returns
/// false, leaving id untouched, for any other text: a wrong length or a character that is
/// not a hexadecimal digit.
bool ParseImageUniqueID(std::string_view text, uint64_t& id);
