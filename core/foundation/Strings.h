#pragma once
// Text conversions between UTF-8 (std::string) and UTF-16 (std::u16string).

#include <string>

/// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string UnicodeToUTF8(const std::u16string& text);
/// UTF-8 to UTF-16; empty when the text is not valid UTF-8. The result ends at the first 0.
std::u16string UTF8ToUnicode(const std::string& text);
