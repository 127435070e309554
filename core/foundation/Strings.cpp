/*
 * Converts text between UTF-8, UTF-16 and numbered encodings, and holds helpers for names, numbers
 * and fixed character buffers. UTF-16 is the hub: ConvertTextEncoding decodes with TextToUnicode
 * and encodes with UnicodeToText, which rest on BytesToUnicode and UnicodeToBytes. UTF-8 has its
 * own strict decoder here, non-lossy ASCII its own escapes, and the other encodings go through
 * iconv. Each conversion opens its own iconv descriptor, so no conversion state passes between
 * calls.
 */
#include "core/foundation/Strings.h"

#include "core/foundation/PlatformUtilities.h"
#include "core/foundation/ResultCode.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <iconv.h>
#include <iomanip>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace {

// Appends one code point as one to four bytes, the lead byte telling the length and the others
// carrying six bits each. U+20AC, for example, becomes E2 82 AC. The value is not checked, so
// callers must pass a valid code point.
void AppendUtf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::string UnicodeToUTF8(const std::u16string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t u = text[i];
        // A high and a low surrogate form one code point: D83D DE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600. The increment below consumes the low half.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            uint32_t low = text[++i];
            AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            // A surrogate without its partner has no UTF-8 form; the replacement character keeps
            // the output valid.
            AppendUtf8(out, 0xFFFD);
        } else {
            AppendUtf8(out, u);
        }
    }
    return out;
}

// One bad sequence anywhere discards the whole result, so an empty return can also mean damaged
// input. A zero character ends the text early and keeps what came before it.
std::u16string UTF8ToUnicode(const std::string& text)
{
    std::u16string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        uint32_t c = s[i];
        // The top bits of the lead byte give the length. 0 stands for a byte that cannot start a
        // character, and a sequence running past the end is refused before its bytes are touched.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || len > n - i)
            return {};
        uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                return {};
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        // Refuses characters written longer than needed, surrogates and values beyond Unicode. C0
        // 80, for instance, decodes to 0, below the minimum of 0x80 for two bytes.
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return {};
        if (cp == 0)
            break;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Numbered encodings over iconv

namespace {

// UTF-16 in memory is host order; the program runs on little-endian hosts only.
constexpr const char* kUtf16 = "UTF-16LE";

std::string IconvName(int encoding)
{
    switch (encoding) {
    case kTextEncodingMacJapanese: return "SHIFT_JIS";
    case kTextEncodingMacChineseSimp: return "EUC-CN";
    case kTextEncodingMacChineseTrad: return "BIG5";
    case kTextEncodingWindowsLatin1: return "CP1252";
    case kTextEncodingDOSJapanese: return "CP932";
    case kTextEncodingDOSChineseSimplif: return "CP936";
    case kTextEncodingDOSChineseTrad: return "CP950";
    case kTextEncodingISOLatin1: return "ISO-8859-1";
    case kTextEncodingASCII: return "ASCII";
    // Naming the byte order keeps iconv from putting a byte order mark in front of the output.
    case kTextEncodingUnicode: return kUtf16;
    case kTextEncodingUTF8: return "UTF-8";
    case kTextEncodingSystem: return GetLocaleCodeset();
    default: return "MACINTOSH";  // the application's encoding and every unlisted id
    }
}

struct sIconvCloser {
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using IconvPtr = std::unique_ptr<void, sIconvCloser>;

IconvPtr OpenIconv(const std::string& to, const std::string& from)
{
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    // iconv_open reports failure as -1, not null. Turning it into null lets callers test the
    // pointer and keeps the deleter from closing an invalid descriptor.
    if (cd == reinterpret_cast<iconv_t>(-1))
        return nullptr;
    return IconvPtr(cd);
}

// Converts all of the input; false when any byte sequence is invalid or incomplete.
bool ConvertAll(iconv_t cd, const char* in, size_t length, std::string& out)
{
    char* src = const_cast<char*>(in);
    size_t left = length;
    char chunk[256];
    while (left > 0) {
        char* dst = chunk;
        size_t room = sizeof chunk;
        size_t rc = iconv(cd, &src, &left, &dst, &room);
        out.append(chunk, sizeof chunk - room);
        // E2BIG only means that the chunk is full, so the loop goes round with the rest of the
        // input. On any other error out may already hold a converted part, which callers discard.
        if (rc == static_cast<size_t>(-1) && errno != E2BIG)
            return false;
    }
    char* dst = chunk;
    size_t room = sizeof chunk;
    // This also returns the descriptor to its initial state, so UnicodeToBytes can use it again
    // for the next character.
    iconv(cd, nullptr, nullptr, &dst, &room);  // the final shift sequence, if any
    out.append(chunk, sizeof chunk - room);
    return true;
}

// Length of the UTF-16 character starting at units[i]: 2 for a surrogate pair.
size_t CharacterUnits(const char16_t* units, size_t count, size_t i)
{
    // An unpaired surrogate counts as one unit and is left for iconv to refuse.
    bool high = units[i] >= 0xD800 && units[i] <= 0xDBFF;
    bool lowNext = i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF;
    return high && lowNext ? 2 : 1;
}

// Non-lossy ASCII: ASCII as it is, a backslash doubled, other characters below 256 as
// "\ooo" and the rest as "\uXXXX" per UTF-16 unit.
std::string EncodeNonLossy(const char16_t* units, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        char16_t u = units[i];
        char escape[8];
        if (u == u'\\') {
            out += "\\\\";
        } else if (u < 0x80) {
            out.push_back(static_cast<char>(u));
        } else if (u < 0x100) {
            std::snprintf(escape, sizeof escape, "\\%03o", static_cast<unsigned>(u));
            out += escape;
        } else {
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(u));
            out += escape;
        }
    }
    return out;
}

bool DecodeNonLossy(const char* text, size_t length, std::u16string& out)
{
    for (size_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80)
            return false;
        // A backslash at the very end has nothing to escape and stands for itself.
        if (c != '\\' || i + 1 >= length) {
            out.push_back(c);
            continue;
        }
        char next = text[i + 1];
        if (next == '\\') {
            out.push_back(u'\\');
            ++i;
        } else if (next == 'u' && i + 5 < length) {
            // Reached only when four characters follow the u; a shorter tail falls through to the
            // literal backslash below.
            unsigned value = 0;
            bool ok = true;
            for (size_t k = 2; k < 6; ++k) {
                int d = HexDigit(text[i + k]);
                ok = ok && d >= 0;
                value = value * 16 + static_cast<unsigned>(d < 0 ? 0 : d);
            }
            if (!ok)
                return false;
            out.push_back(static_cast<char16_t>(value));
            i += 5;
        } else if (next >= '0' && next <= '3' && i + 3 < length && text[i + 2] >= '0' && text[i + 2] <= '7' &&
                   text[i + 3] >= '0' && text[i + 3] <= '7') {
            // The first digit is at most 3, so the value stays within 255: \351 gives 3 * 64 + 5 *
            // 8 + 1 = 233.
            out.push_back(static_cast<char16_t>((next - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(u'\\');
        }
    }
    return true;
}

}  // namespace

// Returns the byte count without the terminating zero. A null buffer or a size below 2 only
// measures and writes nothing, not even the zero. Output that does not fit is cut rather than
// refused.
int UnicodeToBytes(const char16_t* characters, size_t count, char* buffer, size_t size, int encoding)
{
    if (characters == nullptr || count == 0)
        return 0;
    bool measure = buffer == nullptr || size < 2;
    // One byte is set aside for the terminating zero, which makes the copy at the end fit.
    size_t limit = measure ? SIZE_MAX : size - 1;
    std::string out;
    if (encoding == kTextEncodingNonLossyASCII) {
        // Whole characters only: cut at the last escape that fits.
        for (size_t i = 0; i < count; ++i) {
            std::string piece = EncodeNonLossy(characters + i, 1);
            if (out.size() + piece.size() > limit)
                break;
            out += piece;
        }
    } else {
        IconvPtr cd = OpenIconv(IconvName(encoding), kUtf16);
        if (!cd)
            return 0;
        // One character at a time, so that the output ends before the first character the
        // encoding lacks and never in the middle of a character.
        for (size_t i = 0; i < count;) {
            // With UTF-8 and a size of 4 the limit is 3: of U+00E9 and U+20AC, the first takes 2
            // bytes and fits, the second would make 5, so the result is 2.
            size_t units = CharacterUnits(characters, count, i);
            std::string piece;
            if (!ConvertAll(static_cast<iconv_t>(cd.get()), reinterpret_cast<const char*>(characters + i),
                            2 * units, piece) ||
                out.size() + piece.size() > limit)
                break;
            out += piece;
            i += units;
        }
    }
    if (!measure) {
        std::memcpy(buffer, out.data(), out.size());
        buffer[out.size()] = 0;
    }
    return static_cast<int>(out.size());
}

// All or nothing, unlike UnicodeToBytes: text that does not convert completely gives 0 and leaves
// output untouched. The result excludes the terminating zero, and a null output or a count of 0
// only measures.
int BytesToUnicode(char16_t* output, size_t count, const char* text, int encoding)
{
    if (text == nullptr)
        return 0;
    size_t length = std::strlen(text);
    std::u16string converted;
    if (encoding == kTextEncodingNonLossyASCII) {
        if (!DecodeNonLossy(text, length, converted))
            return 0;
    } else {
        IconvPtr cd = OpenIconv(kUtf16, IconvName(encoding));
        std::string bytes;
        if (!cd || !ConvertAll(static_cast<iconv_t>(cd.get()), text, length, bytes))
            return 0;
        converted.resize(bytes.size() / 2);
        std::memcpy(converted.data(), bytes.data(), 2 * converted.size());
    }
    if (output != nullptr && count != 0) {
        // Equality fails too, because the zero needs a unit: 10 units require a count of at least
        // 11. Too small a buffer throws instead of cutting the text.
        if (converted.size() >= count)
            throw std::runtime_error("UnicodeBuffer overflow");
        std::memcpy(output, converted.data(), 2 * converted.size());
        output[converted.size()] = 0;
    }
    return static_cast<int>(converted.size());
}

std::u16string TextToUnicode(const std::string& text, int encoding)
{
    if (text.empty())
        return {};
    // No encoding of the table gives more UTF-16 units than it has bytes.
    std::u16string buffer(text.size() + 1, u'\0');
    BytesToUnicode(buffer.data(), buffer.size(), text.c_str(), encoding);
    // The buffer starts as zeros, so a failed conversion ends here as an empty string.
    return std::u16string(buffer.c_str());
}

std::string UnicodeToText(const std::u16string& text, int encoding)
{
    if (text.empty())
        return {};
    // Measured first: escapes of non-lossy ASCII take 6 bytes a unit, more than a fixed
    // allowance of 4 would hold.
    int needed = UnicodeToBytes(text.data(), text.size(), nullptr, 0, encoding);
    // Zero covers an encoding iconv does not know as well as a first character the encoding lacks.
    if (needed <= 0)
        return {};
    std::string buffer(static_cast<size_t>(needed) + 1, '\0');
    int used = UnicodeToBytes(text.data(), text.size(), buffer.data(), buffer.size(), encoding);
    buffer.resize(static_cast<size_t>(used));
    return buffer;
}

// The two halves fail differently: a bad byte in the source loses the whole text, while a
// character missing from the target only ends the result before it.
std::string ConvertTextEncoding(const std::string& text, int sourceEncoding, int targetEncoding)
{
    std::u16string unicode = TextToUnicode(text, sourceEncoding);
    if (unicode.empty())
        return {};
    return UnicodeToText(unicode, targetEncoding);
}

std::string ToLowerUTF8(const std::string& text)
{
    // Text that is not valid UTF-8 becomes empty here and is returned empty.
    std::u16string unicode = UTF8ToUnicode(text);
    for (char16_t& u : unicode) {
        // Half of a surrogate pair has no case of its own, so characters above U+FFFF stay
        // unchanged. For the rest, towlower follows the process's locale.
        if (u < 0xD800 || u > 0xDFFF)
            u = static_cast<char16_t>(std::towlower(static_cast<wint_t>(u)));
    }
    return UnicodeToUTF8(unicode);
}

int CompareUnicode(const std::u16string& a, const std::u16string& b)
{
    // UTF-8 bytes sort in code point order, which UTF-16 units do not once surrogates occur.
    // strcmp ends at a zero character, so anything behind one is ignored.
    return std::strcmp(UnicodeToUTF8(a).c_str(), UnicodeToUTF8(b).c_str());
}

namespace {

std::string MapBytes(std::string text, bool upper)
{
    for (char& c : text) {
        // toupper and tolower are undefined for negative values, which a plain char above 0x7F can
        // be.
        auto b = static_cast<unsigned char>(c);
        c = static_cast<char>(upper ? std::toupper(b) : std::tolower(b));
    }
    return text;
}

}  // namespace

// Case is mapped byte by byte after encoding, not character by character as in ToLowerUTF8, so the
// two can disagree on letters outside ASCII.
int CompareUnicodeNoCase(const std::u16string& a, const std::u16string& b)
{
    return std::strcmp(MapBytes(UnicodeToUTF8(a), false).c_str(),
                       MapBytes(UnicodeToUTF8(b), false).c_str());
}

// ---------------------------------------------------------------------------------------
// String operations

bool ContainsNoCase(std::string& text, std::string& part)
{
    // Both arguments are upper-cased in place, so callers that need the original spelling must
    // pass copies.
    text = MapBytes(text, true);
    part = MapBytes(part, true);
    return part.empty() || text.find(part) != std::string::npos;
}

void TrimTrailingBlanks(char* buffer)
{
    if (buffer == nullptr)
        return;
    // A string whose zero is not among the first 255 bytes is left as it is.
    auto* end = static_cast<char*>(std::memchr(buffer, 0, 255));
    if (end == nullptr)
        return;
    while (end > buffer && end[-1] == ' ')
        *--end = 0;
}

void TrimTrailing(std::string& text, const std::set<char>& characters)
{
    while (!text.empty() && characters.count(text.back()) > 0)
        text.pop_back();
}

std::string StripExtension(const std::string& name)
{
    size_t n = name.size();
    // Extensions of three or four characters are removed: "a.txt" gives "a" and "photo.jpeg" gives
    // "photo", but "main.c" stays whole. Returning short names here keeps ".txt" intact and the
    // index n - 5 in range.
    if (n <= 4)
        return name;
    if (name[n - 4] == '.')
        return name.substr(0, n - 4);
    if (name[n - 5] == '.')
        return name.substr(0, n - 5);
    return name;
}

std::string GetShortExtension(const std::string& name)
{
    // k includes the dot, so extensions of three to five characters are found, the shortest first.
    // "main.cc" gives an empty string.
    for (size_t k = 4; k <= 6; ++k) {
        if (name.size() >= k && name[name.size() - k] == '.')
            return name.substr(name.size() - k + 1);
    }
    return {};
}

std::string ToString(int value)
{
    return std::to_string(value);
}

std::string FormatString(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // Formatting uses up an argument list, so measuring works on a copy and leaves args for the
    // real pass.
    int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (needed > 0) {
        // vsnprintf also writes a zero, which needs the extra byte; the second resize drops it
        // again.
        text.resize(static_cast<size_t>(needed) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<size_t>(needed));
    }
    va_end(args);
    return text;
}

std::string FormatNumberWithSeparator(double value, int decimals, const std::string& separator,
                                      bool keepTrailingZeros)
{
    std::ostringstream out;
    if (!std::isfinite(value)) {
        out << value;
        return out.str();
    }
    int integerDigits = 0;
    // Counts the digits before the point: 1234.5 takes four divisions to fall below 1. Values
    // under 1 count none.
    for (double a = std::fabs(value); a >= 1; a /= 10)
        ++integerDigits;
    int d = decimals;
    // A double holds about 15 significant digits, so decimals beyond that would be noise. With 12
    // integer digits and 6 decimals asked for, 3 remain.
    if (integerDigits + d > 15)
        d = 15 - integerDigits;
    double scale = d > 0 ? std::pow(10.0, d) : 1.0;
    // Rounds halves away from zero before printing, so 2.5 without decimals gives 3; the stream
    // alone would round to the even 2.
    double rounded = std::round(value * scale) / scale;
    out << std::fixed << std::setprecision(d > 0 ? d : 0) << static_cast<long double>(rounded);
    std::string text = out.str();
    // Without the test for a point, "100" would lose its zeros. "2.50" becomes "2.5", and "2.00"
    // becomes "2." until the next step removes the point.
    if (!keepTrailingZeros && text.find('.') != std::string::npos) {
        while (!text.empty() && text.back() == '0')
            text.pop_back();
    }
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    size_t point = text.rfind('.');
    if (!separator.empty() && point != std::string::npos)
        text.replace(point, 1, separator);
    return text;
}

std::string FormatNumber(double value, int decimals, bool useLocaleSeparator, bool keepTrailingZeros)
{
    // An empty separator tells the function above to keep the point.
    return FormatNumberWithSeparator(value, decimals, useLocaleSeparator ? GetLocaleDecimalSeparator() : "",
                                     keepTrailingZeros);
}

// Characters before the first digit are skipped, and the first other character after a digit ends
// the number. Without a digit the result is false and value keeps its old content.
bool TextToDouble(const std::string& text, double& value)
{
    if (text.empty())
        return false;
    constexpr int kMaxFractionDigits = 9;
    double result = 0;
    double divisor = 1;
    bool negative = false;
    bool digitSeen = false;
    bool inFraction = false;
    int fractionDigits = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            result = result * 10 + (c - '0');
            digitSeen = true;
            if (inFraction) {
                if (fractionDigits < kMaxFractionDigits)
                    divisor *= 10;
                ++fractionDigits;
            }
        } else if (c == '-' && !digitSeen) {
            // Each minus before the first digit flips the sign, so two of them cancel out.
            negative = !negative;
        } else if (c == ',' || c == '.') {
            // Comma and point are treated alike and the last one counts, which copes with
            // grouping: "1,234.5" collects 12345, restarts the divisor at the point and ends as
            // 12345 / 10 = 1234.5.
            inFraction = true;
            fractionDigits = 0;
            divisor = 1;
        } else if (digitSeen) {
            break;
        }
    }
    if (!digitSeen)
        return false;
    if (inFraction)
        result = fractionDigits > kMaxFractionDigits ? 0 : result / divisor;
    value = negative ? -result : result;
    return true;
}

// Tries the name itself, then base#1, base#2 and so on: "Layer" against "Layer" and "Layer#1"
// gives "Layer#2". allowance is the number of matching entries to overlook, shared by all
// candidates, for instance 1 when the list already contains the item being named.
std::string MakeUniqueName(const std::string& name, const std::vector<std::string>& list, int allowance)
{
    if (list.empty() || name.empty())
        return name;
    constexpr int kMaxNumber = 500;
    std::string base = name;
    std::string candidate = name;
    int number = 1;
    for (;;) {
        bool collision = false;
        for (const std::string& entry : list) {
            if (entry != candidate)
                continue;
            if (allowance > 0) {
                --allowance;
                continue;
            }
            collision = true;
            break;
        }
        if (!collision)
            return candidate;
        // An old number is replaced, not extended: a taken "Layer#7" leads to "Layer#1", not
        // "Layer#7#1".
        if (size_t hash = base.rfind('#'); hash != std::string::npos)
            base.erase(hash);
        // After 500 numbered candidates the search gives up, and callers must expect an empty
        // name.
        if (number > kMaxNumber)
            return {};
        candidate = base + "#" + std::to_string(number);
        ++number;
    }
}

// Raises counter to the number in a name made of the prefix, one character of any kind and at
// least three digits. With the prefix "Mix" and a counter of 5, "Mix 012" gives 12; a smaller
// number changes nothing.
void UpdateCounterFromName(const std::string& name, const std::string& prefix, int& counter)
{
    constexpr size_t kMaxLooked = 254;
    std::string n = name.substr(0, kMaxLooked);
    std::string p = prefix.substr(0, kMaxLooked);
    // The length test also guarantees that the three digits looked at below exist.
    if (n.compare(0, p.size(), p) != 0 || n.size() < p.size() + 4)
        return;
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    size_t start = p.size() + 1;
    if (!isDigit(n[start]) || !isDigit(n[start + 1]) || !isDigit(n[start + 2]))
        return;
    int64_t number = 0;
    // Stopping once the number passes INT32_MAX keeps the 64-bit value from overflowing on long
    // digit runs; it is then clamped.
    for (size_t i = start; i < n.size() && isDigit(n[i]) && number <= INT32_MAX; ++i)
        number = number * 10 + (n[i] - '0');
    if (number > INT32_MAX)
        number = INT32_MAX;
    if (number > counter)
        counter = static_cast<int>(number);
}

int VersionNumber(const std::string& text)
{
    // Each component read as an integer the way a string's intValue does: blanks, a sign,
    // digits; 0 for anything else. Unsigned arithmetic so that absurd inputs wrap.
    uint64_t v = 0;
    size_t components = 0;
    size_t start = 0;
    for (;;) {
        size_t dot = text.find('.', start);
        std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        size_t i = 0;
        while (i < part.size() && (part[i] == ' ' || part[i] == '\t'))
            ++i;
        bool negative = i < part.size() && part[i] == '-';
        if (i < part.size() && (part[i] == '-' || part[i] == '+'))
            ++i;
        uint64_t number = 0;
        for (; i < part.size() && part[i] >= '0' && part[i] <= '9' && number < 100000000000ull; ++i)
            number = number * 10 + static_cast<uint64_t>(part[i] - '0');
        // Each component moves the earlier ones up by two decimal places: "10.6.8" gives 10, 1006,
        // 100608.
        v = v * 100 + (negative ? 0 - number : number);
        ++components;
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    // Two components are scaled as if a third of 0 followed, so "10.6" gives 100600 and compares
    // correctly with "10.6.8". A single number is not scaled.
    if (components == 2)
        v *= 100;
    return static_cast<int>(static_cast<int64_t>(v));
}

// Accepts both cases and returns -1 for anything else, which DecodeNonLossy relies on to spot a
// bad escape.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Text that does not fit is cut and still terminated, and the result is 0 either way, so callers
// cannot learn of the cut from it.
int32_t StrFormatV(char* buffer, size_t size, const char* format, va_list arguments)
{
    if (buffer == nullptr || size == 0 || format == nullptr)
        return 0;
    int written = std::vsnprintf(buffer, size, format, arguments);
    if (written < 0)
        buffer[0] = 0;
    return 0;
}

int32_t StrAppendFormat(char* buffer, size_t size, const char* format, ...)
{
    if (buffer == nullptr || size == 0 || format == nullptr)
        return kVarBufferToSmall;
    size_t used = strnlen(buffer, size);
    // Covers a full buffer and one without a terminating zero, where used equals size. Once there
    // is room for a single character, a cut text still returns 0.
    if (used + 1 >= size)
        return kVarBufferToSmall;
    va_list arguments;
    va_start(arguments, format);
    StrFormatV(buffer + used, size - used, format, arguments);
    va_end(arguments);
    return 0;
}

int32_t StrAppend(char* buffer, size_t size, const char* text)
{
    if (buffer == nullptr || size == 0)
        return 0;
    size_t used = strnlen(buffer, size);
    if (used >= size) {
        // No zero was found within size, so the last byte is given up to terminate the buffer.
        buffer[size - 1] = 0;
        return 0;
    }
    if (text == nullptr)
        return 0;
    // used is below size here, so the subtraction cannot wrap. A buffer of 8 holding "abc" has
    // room for 4 more characters and the zero.
    size_t length = std::min(std::strlen(text), size - used - 1);
    std::memcpy(buffer + used, text, length);
    buffer[used + length] = 0;
    return 0;
}

int32_t StrCopy(char* buffer, size_t size, const char* text)
{
    if (buffer == nullptr || size == 0)
        return 0;
    // Emptying the buffer first makes StrAppend start at its beginning, and a null text leaves an
    // empty string. text must not lie in the same buffer, since its start would be wiped before
    // the copy.
    buffer[0] = 0;
    return StrAppend(buffer, size, text);
}
