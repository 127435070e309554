#pragma once
// Small services used everywhere: the current date, the version text, date texts, a number
// reader, ratios for image scales and EXIF rationals, file-name extensions and memory figures.

#include <cstdint>
#include <string>

class CDateTime;

/// The current local date and time with the zone's GMT offset and the milliseconds.
void GetCurrentDateTime(CDateTime& date);
/// Always -1: no offset is known (the IPTC writer then omits it).
int GetTimeZoneOffset();
/// "<executable> version <bundle version>", the text that opens each run in the log.
std::string GetBundleVersionText();
/// "2016:03:05 14:22:09-05:00" becomes "2016-03-05 14:22:09-05:00"; a text that does not
/// read as a date comes back unchanged.
std::string NormalizeDateText(const std::string& text);
/// Formats a date by a pattern: YYYY or YY year, MM/M month, DD/D day, hh/h hour, mm/m
/// minute, ss/s second (each field once), ':' written as '.', everything else copied.
/// Without a date, the current one.
std::u16string FormatDateTime(const std::u16string& pattern, const CDateTime* date);
std::string FormatDateTime(const std::string& pattern, const CDateTime* date);

/// Reads the first decimal number of the text, at most maxDigits digits (all when
/// maxDigits <= 0), and removes everything up to its last digit from the text. A '-'
/// before the digits (with only blanks and '-' between) sets `negative`; a value that one
/// more digit would push past 4294967295 sets `overflow` and stops there. False, with the
/// text unchanged, when there is no digit.
bool ParseUnsigned(uint32_t& value, bool& negative, bool& overflow, std::string& text, int maxDigits);
bool ParseUnsigned(int32_t& value, bool& negative, bool& overflow, std::string& text, int maxDigits);

/// A scale as a packed ratio (numerator << 16 | denominator), from 0 : 32768 up to 32768 : 1.
void ScaleToRatio(double scale, uint32_t& ratio);
/// "numerator/denominator" of a packed ratio.
std::string RatioToText(uint32_t ratio);
/// A decimal rational: the denominator a power of ten up to 10^9. Leaves the numerator as it
/// was for 0 and for magnitudes above 2147483647 (the denominator is then 1).
void DoubleToRational(double value, int32_t& numerator, int32_t& denominator);

/// The text after the last '.', empty when there is none or it is the last character.
std::string GetExtension(const std::string& name);
/// The name with its extension (the text from the last '.' of the last path component)
/// replaced by extension, which carries its own dot (".plist"); appended when there is none.
std::string ChangeExtension(const std::string& name, const std::string& extension);
/// Removes every trailing copy of the extension (and dots at the end); an empty extension
/// removes all extensions.
std::string RemoveExtension(const std::string& name, const std::string& extension);
/// The name ending with exactly one copy of the extension.
std::string EnsureExtension(const std::string& name, const std::string& extension);

/// Memory that can be had without swapping, in bytes (MemAvailable of /proc/meminfo);
/// 1e20, no limit, when the figure cannot be read.
double GetAvailableMemory();
/// Free memory in bytes (MemFree of /proc/meminfo); 0 when it cannot be read.
double GetFreeMemoryBytes();
