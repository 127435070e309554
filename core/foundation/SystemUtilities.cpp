/*
 * Stateless helper functions for dates, numbers, image ratios, file names and memory figures;
 * callers share no state through them. The number reader ParseUnsigned consumes the text it reads,
 * so NormalizeDateText can walk through a date by calling it again and again on one shrinking
 * copy. FormatDateTime works the other way, from a CDateTime and a pattern to text, and takes the
 * clock from GetCurrentDateTime when no date is given. Ratios are packed as two 16-bit halves of
 * one word, which limits the numerators and denominators ScaleToRatio may pick. The memory figures
 * are read afresh from /proc/meminfo on each call.
 */
#include "core/foundation/SystemUtilities.h"

#include "LumigradeVersion.h"
#include "core/foundation/DateTime.h"
#include "core/foundation/Strings.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

void GetCurrentDateTime(CDateTime& date)
{
    // Seconds and milliseconds come from this one clock reading, so they belong to the same
    // instant.
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local {};
    localtime_r(&now.tv_sec, &local);
    // The tm structure counts years from 1900 and months from 0, hence the two corrections;
    // tm_gmtoff is in seconds east of UTC.
    date.Set(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
             static_cast<int>(local.tm_gmtoff));
    date.SetMilliseconds(static_cast<uint32_t>(now.tv_nsec / 1000000));
}

int GetTimeZoneOffset()
{
    return -1;
}

std::string GetBundleVersionText()
{
    return std::string(LUMIGRADE_EXECUTABLE) + " version " + LUMIGRADE_VERSION;
}

bool ParseUnsigned(uint32_t& value, bool& negative, bool& overflow, std::string& text, int maxDigits)
{
    // An empty text returns before the flags are reset, so callers find them as they left them. A
    // text without digits does reset them, but leaves value and text alone.
    if (text.empty())
        return false;
    negative = false;
    overflow = false;
    size_t i = 0;
    // A minus counts only if nothing but blanks or further minuses separate it from the digits: "-
    // 5" is negative, while in "a-b5" the b clears the flag again.
    for (; i < text.size() && (text[i] < '0' || text[i] > '9'); ++i) {
        if (text[i] == '-')
            negative = true;
        else if (negative && text[i] != ' ')
            negative = false;
    }
    if (i == text.size())
        return false;
    uint64_t v = 0;
    int digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (maxDigits > 0 && digits == maxDigits)
            break;
        // The sum is formed in 64 bits so that it can be compared before it is narrowed. For
        // "4294967296" the last digit would exceed the limit: value becomes 429496729, overflow is
        // set and "6" stays in the text.
        uint64_t next = v * 10 + static_cast<uint64_t>(text[i] - '0');
        if (next > UINT32_MAX) {
            overflow = true;
            break;
        }
        v = next;
        ++digits;
    }
    value = static_cast<uint32_t>(v);
    text.erase(0, i);
    return true;
}

bool ParseUnsigned(int32_t& value, bool& negative, bool& overflow, std::string& text, int maxDigits)
{
    // Seeding u with the caller's value means that a failed read hands the same value back.
    uint32_t u = static_cast<uint32_t>(value);
    bool found = ParseUnsigned(u, negative, overflow, text, maxDigits);
    value = static_cast<int32_t>(u);
    return found;
}

std::string NormalizeDateText(const std::string& text)
{
    std::string rest = text;
    uint32_t year = 0, month = 0, day = 0;
    bool negative = false, overflow = false;
    // The digit limits split the fields even without separators, so "20160305" reads as 2016, 03
    // and 05. The order of the tests matters, since each read removes its digits from rest. Dashes
    // between the fields set negative, which is ignored here.
    if (!ParseUnsigned(year, negative, overflow, rest, 4) || !ParseUnsigned(month, negative, overflow, rest, 2) ||
        month < 1 || month > 12 || !ParseUnsigned(day, negative, overflow, rest, 2) || day < 1 || day > 31)
        return text;
    std::string result = FormatString("%04u-%02u-%02u", year, month, day);

    uint32_t hour = 0, minute = 0, second = 0;
    // A date alone is a complete result. Once an hour is found, though, minute and second must
    // follow and be in range, or the original text is returned.
    if (!ParseUnsigned(hour, negative, overflow, rest, 2))
        return result;
    if (hour > 23 || !ParseUnsigned(minute, negative, overflow, rest, 2) || minute >= 60 ||
        !ParseUnsigned(second, negative, overflow, rest, 2) || second >= 60)
        return text;
    result += FormatString(" %02u:%02u:%02u", hour, minute, second);

    uint32_t zoneHour = 0, zoneMinute = 0;
    bool west = false;
    // The sign before the zone hour goes into its own flag, because reading the zone minute resets
    // the flag it is given. "-05:00" thus keeps its minus in west.
    if (!ParseUnsigned(zoneHour, west, overflow, rest, 2))
        return result;
    if (zoneHour >= 24 || !ParseUnsigned(zoneMinute, negative, overflow, rest, 2) || zoneMinute >= 60)
        return text;
    return result + FormatString("%c%02u:%02u", west ? '-' : '+', zoneHour, zoneMinute);
}

std::u16string FormatDateTime(const std::u16string& pattern, const CDateTime* date)
{
    CDateTime now;
    if (date == nullptr) {
        GetCurrentDateTime(now);
        date = &now;
    }
    // One flag per field: a field is written once, later letters of it are copied.
    bool usedYear = false;
    bool used[128] = {};
    std::u16string out;
    auto append = [&out](const char* format, int value) { out += UTF8ToUnicode(FormatString(format, value)); };
    for (size_t i = 0; i < pattern.size();) {
        char16_t c = pattern[i];
        if (c == u'Y' && !usedYear) {
            size_t n = 0;
            // The run is counted up to four letters: four give the full year, two or three give
            // two digits. With three, the third Y is then copied as text, and so is a single Y.
            while (n < 4 && i + n < pattern.size() && pattern[i + n] == u'Y')
                ++n;
            if (n == 4) {
                append("%04i", date->GetYear());
                usedYear = true;
                i += 4;
                continue;
            }
            if (n >= 2) {
                append("%02i", date->GetYear() % 100);
                usedYear = true;
                i += 2;
                // The test admits five ASCII letters only, which keeps used[c] within its 128
                // entries. Upper and lower case differ: M is the month, m the minute.
                continue;
            }
        } else if ((c == u'M' || c == u'D' || c == u'h' || c == u'm' || c == u's') && !used[c]) {
            int value = c == u'M' ? date->GetMonth()
                        : c == u'D' ? date->GetDay()
                        : c == u'h' ? date->GetHour()
                        : c == u'm' ? date->GetMinute()
                                    : date->GetSecond();
            used[c] = true;
            bool twice = i + 1 < pattern.size() && pattern[i + 1] == c;
            append(twice ? "%02i" : "%i", value);
            i += twice ? 2 : 1;
            continue;
        } else if (c == u':') {
            out.push_back(u'.');
            ++i;
            continue;
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

std::string FormatDateTime(const std::string& pattern, const CDateTime* date)
{
    return UnicodeToUTF8(FormatDateTime(UTF8ToUnicode(pattern), date));
}

namespace {

// The largest common divisor of a and b that is not above limit, or 1.
uint32_t CommonDivisorUpTo(uint32_t a, uint32_t b, uint32_t limit)
{
    // Counting down makes the first hit the largest divisor; a limit of 0 or 1 skips the loop and
    // gives 1.
    for (uint32_t k = limit; k > 1; --k) {
        if (a % k == 0 && b % k == 0)
            return k;
    }
    return 1;
}

uint32_t Pack(uint32_t numerator, uint32_t denominator)
{
    return (numerator & 0xFFFF) << 16 | (denominator & 0xFFFF);
}

}  // namespace

// Scales below 1 first try an exact 1/n, then steps of 1/32768; larger scales keep 32768 as
// numerator and round the denominator. NaN and negative scales count as 0 and give 0/32768.
void ScaleToRatio(double scale, uint32_t& ratio)
{
    constexpr uint32_t kUnit = 32768;
    double s = std::isnan(scale) || scale < 0 ? 0 : scale;
    if (s < 1) {
        double reciprocal = 1 / s;
        double whole = std::round(reciprocal);
        // A denominator must fit its 16 bits; tinier scales fall back to 1/32768 steps.
        uint32_t den = std::isfinite(reciprocal) && std::fabs(reciprocal - whole) <= 3e-5 && whole <= 65535
                           ? static_cast<uint32_t>(whole)
                           : kUnit;
        uint32_t num = static_cast<uint32_t>(std::round(s * den));
        // Catches a fraction that is 1/n after rounding although the reciprocal missed the
        // tolerance: 0.49999 gives 16384/32768, stored as 1/2.
        if (num >= 2 && den % num == 0) {
            ratio = Pack(1, den / num);
            return;
        }
        // The square root caps the search at 181 steps, so the fraction may stay partly reduced.
        // For 0.75 the numerator is 24576, the limit 156 and the divisor found 128, giving
        // 192/256.
        uint32_t k = CommonDivisorUpTo(num, den, static_cast<uint32_t>(std::sqrt(static_cast<double>(num))));
        ratio = Pack(num / k, den / k);
        return;
    }
    double d = std::round(kUnit / s);
    uint32_t den = static_cast<uint32_t>(d);
    // For a scale of 2, den is 16384 and the result 2/1.
    if (den > 1 && kUnit % den == 0) {
        ratio = Pack(kUnit / den, 1);
        return;
    }
    // A scale above 65536 rounds den to 0, so the largest ratio stands in and no zero denominator
    // is packed.
    if (den == 0) {
        ratio = Pack(kUnit, 1);
        return;
    }
    uint32_t k = CommonDivisorUpTo(kUnit, den, static_cast<uint32_t>(std::sqrt(static_cast<double>(den))));
    ratio = Pack(kUnit / k, den / k);
}

std::string RatioToText(uint32_t ratio)
{
    return FormatString("%u/%u", ratio >> 16, ratio & 0xFFFF);
}

void DoubleToRational(double value, int32_t& numerator, int32_t& denominator)
{
    denominator = 1;
    double a = std::fabs(value);
    // The negated comparison also catches NaN, which fails every ordered comparison.
    if (a == 0 || !(a <= 2147483647.0))
        return;
    // Scales by ten until the value is nearly whole. The bound on a keeps the next product within
    // 32 bits, and the one on denominator stops at 10^9. For 0.25 the steps are 2.5 and 25, giving
    // 25/100. Since a must exceed 1 to stop, 1.0 becomes 10/10.
    while (a <= 214748364.0 && denominator < 1000000000) {
        double fraction = a - std::floor(a);
        if (a > 1 && (fraction < 1e-4 || fraction > 0.9999)) {
            // Adding 1 makes the later truncation act as rounding up: 2.99995 becomes 3.99995 and
            // then 3.
            if (fraction > 0.9999)
                a += 1;
            break;
        }
        denominator *= 10;
        a *= 10;
    }
    auto whole = static_cast<int64_t>(a);  // truncated toward zero
    if (whole > INT32_MAX)
        whole = INT32_MAX;
    numerator = static_cast<int32_t>(value < 0 ? -whole : whole);
}

std::string ChangeExtension(const std::string& name, const std::string& extension)
{
    size_t slash = name.rfind('/');
    size_t dot = name.rfind('.');
    // A dot inside a directory name is no extension, nor is one that opens the file name:
    // ".profile" gets the extension appended. Without a slash, npos + 1 wraps to 0, so the last
    // test still finds a leading dot.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1)
        return name + extension;
    return name.substr(0, dot) + extension;
}

std::string GetExtension(const std::string& name)
{
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot + 1 == name.size())
        return {};
    return name.substr(dot + 1);
}

namespace {

std::string DottedExtension(const std::string& extension)
{
    if (!extension.empty() && extension[0] != '.')
        return "." + extension;
    return extension;
}

bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

std::string RemoveExtension(const std::string& name, const std::string& extension)
{
    std::string ext = DottedExtension(extension);
    std::string result = name;
    for (;;) {
        // With an extension given, this strips trailing dots only; with an empty one it cuts at
        // the last dot until none is left, so "a.tar.gz" becomes "a".
        for (size_t dot = result.rfind('.'); dot != std::string::npos; dot = result.rfind('.')) {
            if (dot + 1 != result.size() && !ext.empty())
                break;
            result.erase(dot);
        }
        if (ext.empty() || !EndsWith(result, ext))
            return result;
        // Removing a copy can expose another copy or a dot, hence the outer loop: "a.jpg..jpg"
        // shrinks to "a.jpg.", "a.jpg" and "a".
        result.erase(result.size() - ext.size());
    }
}

std::string EnsureExtension(const std::string& name, const std::string& extension)
{
    std::string ext = DottedExtension(extension);
    // Stripping first avoids doubled extensions, while a different one is kept: with "jpg",
    // "shot.jpg.jpg" gives "shot.jpg" and "shot.png" gives "shot.png.jpg".
    return RemoveExtension(name, ext) + ext;
}

namespace {

// One "<Key>: <n> kB" line of /proc/meminfo, in bytes; negative when it is missing.
double MemInfoBytes(const char* key)
{
    FILE* file = std::fopen("/proc/meminfo", "r");
    if (file == nullptr)
        return -1;
    double bytes = -1;
    char line[256];
    size_t keyLength = std::strlen(key);
    while (std::fgets(line, sizeof line, file) != nullptr) {
        unsigned long long kilobytes = 0;
        // The colon test rejects longer keys that merely begin with this one. Reading
        // line[keyLength] is within the string, because the comparison before it has matched that
        // many characters.
        if (std::strncmp(line, key, keyLength) == 0 && line[keyLength] == ':' &&
            std::sscanf(line + keyLength + 1, "%llu", &kilobytes) == 1) {
            bytes = static_cast<double>(kilobytes) * 1024.0;
            break;
        }
    }
    std::fclose(file);
    return bytes;
}

}  // namespace

double GetAvailableMemory()
{
    double bytes = MemInfoBytes("MemAvailable");
    // Only a negative figure means missing, so a real 0 is passed on.
    return bytes < 0 ? 1e20 : bytes;
}

double GetFreeMemoryBytes()
{
    double bytes = MemInfoBytes("MemFree");
    return bytes < 0 ? 0.0 : bytes;
}
