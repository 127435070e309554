#pragma once
// Text in the system's three forms: std::string holding UTF-8 (or 8-bit text of a numbered
// encoding at a few edges), UTF-16 strings, and the conversions and small string operations
// that many parts share.
//
// Numbered text encodings (the ids callers pass):
//    1 Mac Japanese                 7 DOS traditional Chinese (950)
//    2 Mac simplified Chinese       8 ISO Latin 1
//    3 Mac traditional Chinese      9 ASCII
//    4 Windows Latin 1 (1252)      10 UTF-16 (host order, no byte-order mark)
//    5 DOS Japanese (932)          11 UTF-8
//    6 DOS simplified Chinese (936) 12 non-lossy ASCII (\ooo and \uXXXX escapes)
//   -1 the application's encoding (Mac Roman), -2 the system's (the locale's character set),
//   any other id: Mac Roman.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#define LG_STRINGS_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

enum eTextEncoding : int {
    kTextEncodingApplication = -1,
    kTextEncodingSystem = -2,
    kTextEncodingMacJapanese = 1,
    kTextEncodingMacChineseSimp = 2,
    kTextEncodingMacChineseTrad = 3,
    kTextEncodingWindowsLatin1 = 4,
    kTextEncodingDOSJapanese = 5,
    kTextEncodingDOSChineseSimplif = 6,
    kTextEncodingDOSChineseTrad = 7,
    kTextEncodingISOLatin1 = 8,
    kTextEncodingASCII = 9,
    kTextEncodingUnicode = 10,
    kTextEncodingUTF8 = 11,
    kTextEncodingNonLossyASCII = 12,
};

/// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string UnicodeToUTF8(const std::u16string& text);
/// UTF-8 to UTF-16; empty when the text is not valid UTF-8. The result ends at the first 0.
std::u16string UTF8ToUnicode(const std::string& text);

/// Converts count UTF-16 units into the encoding, stopping before the first character the
/// encoding cannot represent. With size 2 or more writes at most size - 1 bytes and a
/// terminating 0; with a smaller size only measures. Returns the bytes used (or needed).
int UnicodeToBytes(const char16_t* characters, size_t count, char* buffer, size_t size, int encoding);
/// Converts a zero-terminated 8-bit text of the encoding to UTF-16. Returns its length in
/// UTF-16 units, 0 when the bytes are not valid in the encoding. With an output of count
/// units the characters and a terminating 0 are stored; throws std::runtime_error
/// ("UnicodeBuffer overflow") when the output is too small.
int BytesToUnicode(char16_t* output, size_t count, const char* text, int encoding);
/// 8-bit text of the encoding to UTF-16, ending at the first 0; empty on failure.
std::u16string TextToUnicode(const std::string& text, int encoding);
/// UTF-16 to 8-bit text of the encoding, ending before the first character it lacks.
std::string UnicodeToText(const std::u16string& text, int encoding);
/// Re-encodes 8-bit text; empty when either step gives nothing.
std::string ConvertTextEncoding(const std::string& text, int sourceEncoding, int targetEncoding);

/// Lower case through the UTF-16 form, one code unit at a time.
std::string ToLowerUTF8(const std::string& text);
/// strcmp of the UTF-8 forms.
int CompareUnicode(const std::u16string& a, const std::u16string& b);
/// strcmp of the UTF-8 forms, each byte lower-cased.
int CompareUnicodeNoCase(const std::u16string& a, const std::u16string& b);

/// Upper-cases both texts in place (whatever the result), then true when part is empty or
/// occurs in text.
bool ContainsNoCase(std::string& text, std::string& part);
/// Overwrites the trailing blanks of a zero-terminated text with 0; a buffer without a 0 in
/// its first 255 bytes is left alone.
void TrimTrailingBlanks(char* buffer);
/// Removes characters from the end while they are in the set.
void TrimTrailing(std::string& text, const std::set<char>& characters);
/// The name without a final extension of 3 or 4 characters.
std::string StripExtension(const std::string& name);
/// The extension of 3, 4 or 5 characters after a '.' standing 4, 5 or 6 characters from the
/// end (tried in that order), without the dot; empty when there is none.
std::string GetShortExtension(const std::string& name);
std::string ToString(int value);
/// The value of a hexadecimal digit (0-9, a-f, A-F), -1 for any other character.
int HexDigit(char c);
/// printf-style formatting without a length limit.
std::string FormatString(const char* format, ...) LG_STRINGS_PRINTF(1, 2);
/// A rounded number with at most 15 significant digits: decimals after the point, trailing
/// zeros removed unless kept, and the locale's decimal separator when asked.
std::string FormatNumber(double value, int decimals, bool useLocaleSeparator, bool keepTrailingZeros);
/// FormatNumber with a given separator in place of the locale's.
std::string FormatNumberWithSeparator(double value, int decimals, const std::string& separator,
                                      bool keepTrailingZeros);
/// Reads a decimal number with '.' or ',' as separator, skipping leading non-digits ('-'
/// toggles the sign) and stopping at the first other character after a digit. False when
/// there is no digit. More than 9 fraction digits read as 0.
bool TextToDouble(const std::string& text, double& value);
/// The name, or the name with "#1", "#2" ... appended, whichever is not in the list;
/// `allowance` equal entries are tolerated over the whole call. Empty when #1 to #500 are
/// all taken.
std::string MakeUniqueName(const std::string& name, const std::vector<std::string>& list, int allowance);
/// Reads the number of a name made of prefix, one character and three or more digits
/// ("Shoot 007") and raises counter to it.
void UpdateCounterFromName(const std::string& name, const std::string& prefix, int& counter);
/// A dotted version as one number, two decimal digits a component: 1.2.3 is 10203, 1.2 is
/// 10200, 5 is 5.
int VersionNumber(const std::string& text);

// Bounded text helpers for fixed-size log and display buffers. Each keeps the text and its
// terminating zero inside the size; a text that does not fit is cut, never overrun.
/// Appends printf-formatted text to the zero-terminated text in the buffer. Returns
/// kVarBufferToSmall without writing when the buffer, the size or the format is missing or
/// the text already fills the size; else 0.
int32_t StrAppendFormat(char* buffer, size_t size, const char* format, ...) LG_STRINGS_PRINTF(3, 4);
/// Formats into the buffer, cut and zero-terminated, when buffer, size and format are given.
int32_t StrFormatV(char* buffer, size_t size, const char* format, va_list arguments) LG_STRINGS_PRINTF(3, 0);
/// Appends a zero-terminated text (nothing for a missing one); 0.
int32_t StrAppend(char* buffer, size_t size, const char* text);
/// Copies a zero-terminated text (the empty text for a missing one); 0.
int32_t StrCopy(char* buffer, size_t size, const char* text);
