/*
 * Loads a text file of calibration lines, finds lines in it by name and reads the numbers they
 * hold. ReadCalibrationFile resolves the path and joins continued lines; FindNamedValue searches
 * the text and expands the macros of the line it finds; ReadCalibrationNumbers parses the result.
 * When the caller passes a buffer, the text, its length and the cursor carry over between calls,
 * so repeated lookups walk forward through one loaded text. Without a buffer each lookup loads the
 * file anew.
 */
#include "core/foundation/CalibrationFile.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/WholeFileWrite.h"
#include "platform/paths/Paths.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

namespace {

// Room after the joined text, kept as zero bytes.
constexpr size_t kBufferReserve = 1000;
// ":../" paths are composed in a buffer of 256 bytes.
constexpr size_t kMaxComposedPath = 255;
// The out text the number reader looks the line up with.
constexpr size_t kNumberTextSize = 400;

// Lets FilePtr close the file on every early return of ReadCalibrationFile; unique_ptr does not
// call it for a null pointer.
struct sCloseFile {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, sCloseFile>;

// A zero byte ends a line too, so text with zeros inside it splits there.
bool IsLineEnd(char c)
{
    return c == '\r' || c == '\n' || c == '\0';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A name that a ":" path takes from a text must stay inside the folder it is put in: no
// absolute path and no ".." component.
bool StaysInside(const std::string& name)
{
    if (name.empty() || name[0] == '/')
        return false;
    // Checks the parts between slashes one by one. "a/../b" fails at its second part, while "a..b"
    // passes, because only a part that is exactly ".." counts.
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        if (name.compare(start, end - start, "..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

// The macros defined by "@NAME@replacement" lines in [0, end) of the data; a later
// definition replaces an earlier one.
std::map<std::string, std::string> CollectMacros(const char* data, size_t end)
{
    std::map<std::string, std::string> macros;
    size_t pos = 0;
    while (pos < end) {
        size_t lineEnd = pos;
        while (lineEnd < end && !IsLineEnd(data[lineEnd]))
            ++lineEnd;
        if (data[pos] == '@') {
            const char* close = static_cast<const char*>(std::memchr(data + pos + 1, '@', lineEnd - pos - 1));
            if (close != nullptr && close > data + pos + 1) {
                const size_t nameEnd = static_cast<size_t>(close - data);
                macros[std::string(data + pos + 1, nameEnd - pos - 1)] = std::string(close + 1, data + lineEnd);
            }
        }
        // Line ends are skipped as a run, so blank lines and CR LF pairs yield no lines of their
        // own.
        pos = lineEnd;
        while (pos < end && IsLineEnd(data[pos]))
            ++pos;
    }
    return macros;
}

// The line [start, end) with its macro references expanded. The expansion stops once it
// exceeds limit bytes: a text of repeated references could otherwise grow without bound.
std::string ExpandLine(const char* data, size_t start, size_t end, size_t limit)
{
    // Only definitions above the line count, so the same reference can expand differently further
    // down the text.
    const auto macros = CollectMacros(data, start);
    std::string out;
    size_t i = start;
    while (i < end && out.size() <= limit) {
        if (data[i] == '@') {
            size_t close = i + 1;
            while (close < end && data[close] != '@')
                ++close;
            // An unknown name leaves its '@' as plain text and the scan goes on at the next
            // character: in "x@y@GAIN@", with no macro y, the second '@' still starts the
            // reference to GAIN.
            auto macro = macros.find(std::string(data + i + 1, close - i - 1));
            if (macro != macros.end()) {
                const std::string& replacement = macro->second;
                for (size_t k = 0; k < replacement.size() && out.size() <= limit; ++k) {
                    // A backslash and b in a replacement delete the last character written so far:
                    // with K defined as "\b5", the line "Gain @K@" becomes "Gain5". Replacements
                    // are copied without another scan, so a reference inside one is not expanded.
                    if (replacement[k] == '\\' && k + 1 < replacement.size() && replacement[k + 1] == 'b') {
                        if (!out.empty())
                            out.pop_back();
                        ++k;
                    } else {
                        out += replacement[k];
                    }
                }
                i = close < end ? close + 1 : close;
                continue;
            }
        }
        out += data[i++];
    }
    return out;
}

// Reads numbers left to right; see ReadCalibrationNumbers.
int ParseNumbers(const char* text, double* numbers, int count)
{
    int stored = 0;
    bool open = false, negative = false, fraction = false, exponent = false, exponentNegative = false;
    double number = 0, weight = 0.1, mantissa = 0;
    // With an exponent, number holds the digits after the e and mantissa the signed value before
    // it: "-2.5e-3" ends with mantissa -2.5 and number 3, which gives -0.0025.
    auto close = [&] {
        double value = negative ? -number : number;
        if (exponent)
            value = mantissa * std::pow(10.0, exponentNegative ? -number : number);
        numbers[stored++] = value;
        open = false;
    };
    for (size_t i = 0; text[i] != '\0' && stored < count; ++i) {
        const char c = text[i];
        const bool numeric = IsDigit(c) || c == '.' || c == 'e';
        if (!open) {
            if (!numeric)
                continue;
            open = true;
            // The sign is taken from the character before the number, so "5-3" reads as 5 and -3.
            negative = i > 0 && text[i - 1] == '-';
            fraction = exponent = exponentNegative = false;
            // Starting at 0.3 adds 3 to a single digit that follows "USB": "USB2" gives 0.3 * 10 +
            // 2 = 5, so it differs from a plain 2.
            number = IsDigit(c) && i >= 3 && std::strncmp(text + i - 3, "USB", 3) == 0 ? 0.3 : 0;
        }
        if (IsDigit(c)) {
            if (fraction) {
                number += (c - '0') * weight;
                weight /= 10;
            } else {
                number = number * 10 + (c - '0');
            }
        } else if (c == '.') {
            fraction = true;
            weight = 0.1;
        } else if (c == 'e') {
            mantissa = negative ? -number : number;
            exponent = true;
            fraction = false;
            number = 0;
            // The minus has to be stepped over here, since the next round would take it as the end
            // of the number.
            exponentNegative = text[i + 1] == '-';
            if (exponentNegative)
                ++i;
        } else {
            close();
        }
    }
    // A number that runs to the end of the text has no following character to close it.
    if (open && stored < count)
        close();
    return stored;
}

}  // namespace

// An empty result means that the path is refused. With the support folder "/a/App", ":x.txt" gives
// "/a/App/x.txt" and ":../x.txt" gives "/a/x.txt"; a path without a leading colon is used as it
// stands.
std::string CalibrationFilePath(const char* path, bool write)
{
    const std::string support = Paths::ApplicationSupportFolder();
    if (path == nullptr || path[0] == '\0')
        return support + "/" + kCalibrationFileName;
    const std::string given = path;
    // Tested before the plain ":" form, where StaysInside would refuse the "..".
    if (given.rfind(":../", 0) == 0) {
        const std::string name = given.substr(4);
        const size_t slash = support.rfind('/');
        // Files beside the support folder can be read through this form but not written. A support
        // path that has no slash, or ends in one, offers no parent folder to cut back to.
        if (write || !StaysInside(name) || support.empty() || support.back() == '/' || slash == std::string::npos)
            return {};
        std::string composed = support.substr(0, slash + 1) + name;
        return composed.size() <= kMaxComposedPath ? composed : std::string();
    }
    if (given[0] == ':') {
        const std::string name = given.substr(1);
        return StaysInside(name) ? support + "/" + name : std::string();
    }
    return given;
}

bool PrepareCalibrationText(const char* data, size_t size, std::vector<char>& buffer, size_t& length)
{
    buffer.clear();
    // Set before the checks, so a refused text still reports its size.
    length = size;
    if (data == nullptr || size < 1 || size > kMaxCalibrationFileSize)
        return false;
    buffer.assign(size + kBufferReserve, '\0');
    size_t out = 0;
    for (size_t i = 0; i < size; ++i) {
        // Drops the backslash and the whole run of line ends after it, so "1 2 \" followed by a
        // line "3" becomes "1 2 3". A backslash that is the last byte of the text stays.
        if (data[i] == '\\' && i + 1 < size && (data[i + 1] == '\r' || data[i + 1] == '\n')) {
            while (i + 1 < size && (data[i + 1] == '\r' || data[i + 1] == '\n'))
                ++i;
            continue;
        }
        buffer[out++] = data[i];
    }
    // The text ends at length, not at buffer.size(), which also counts the removed bytes and the
    // zero reserve.
    length = out;
    return true;
}

bool ReadCalibrationFile(std::vector<char>& buffer, size_t& length, bool write, const char* path)
{
    const std::string file = CalibrationFilePath(path, write);
    if (file.empty()) {
        DebugLog("ReadCalibrationFile() refused the path %s", path != nullptr ? path : "");
        return false;
    }
    // Writes only the text, without the zero reserve behind it; the minimum guards against a
    // length beyond the buffer.
    if (write)
        return WriteFileWhole(file, std::string(buffer.data(), std::min(length, buffer.size())));
    FilePtr in(std::fopen(file.c_str(), "r"));
    buffer.clear();
    if (!in)
        return false;
    if (std::fseek(in.get(), 0, SEEK_END) != 0)
        return false;
    const long size = std::ftell(in.get());
    // The test for less than 1 comes first, so the cast sees only positive sizes; the -1 of a
    // failed ftell is reported as length 0.
    if (size < 1 || static_cast<unsigned long>(size) > kMaxCalibrationFileSize) {
        length = size < 0 ? 0 : static_cast<size_t>(size);
        return false;
    }
    std::rewind(in.get());
    std::vector<char> raw(static_cast<size_t>(size));
    const size_t got = std::fread(raw.data(), 1, raw.size(), in.get());
    return PrepareCalibrationText(raw.data(), got, buffer, length);
}

// Finds the first line from cursor on that begins with name and leaves cursor at its end, so
// another call with the same buffer, length and cursor finds the next one. An empty buffer makes
// the call load the file and start at the top. The buffer is emptied again when nothing matches or
// no line follows the match, so a caller that loops over matches must stop once it is empty, or it
// starts over.
bool FindNamedValue(std::vector<char>* buffer, size_t& length, size_t& cursor, const char* name, char* text,
                    size_t textSize, const char* path, bool prefixMatch)
{
    if (name == nullptr || name[0] == '\0')
        return false;
    std::vector<char> local;
    std::vector<char>* data = buffer != nullptr ? buffer : &local;
    const bool own = buffer == nullptr;
    if (own || data->empty()) {
        cursor = 0;
        if (!ReadCalibrationFile(*data, length, false, path)) {
            data->clear();
            length = 0;
            return false;
        }
    }
    const size_t n = std::min(length, data->size());
    const char* d = data->data();
    const size_t nameLength = std::strlen(name);
    bool found = false;
    bool atEnd = true;
    // After a match the cursor stands on that line's end, which the first round passes over as an
    // empty line.
    size_t pos = std::min(cursor, n);
    while (pos < n) {
        size_t lineEnd = pos;
        while (lineEnd < n && !IsLineEnd(d[lineEnd]))
            ++lineEnd;
        size_t next = lineEnd;
        while (next < n && IsLineEnd(d[next]))
            ++next;
        bool match = nameLength <= n - pos && std::memcmp(d + pos, name, nameLength) == 0;
        // For a whole-name match, "Gain" accepts "Gain 2" but not "Gain2 2".
        if (match && !prefixMatch) {
            const size_t after = pos + nameLength;
            match = after >= n || IsLineEnd(d[after]) || d[after] == '\t' || d[after] == ' ';
        }
        if (match) {
            found = true;
            if (text != nullptr) {
                // ExpandLine may return up to textSize + 1 bytes, enough to show that the line
                // does not fit. In that case text is filled without a closing 0 and the result is
                // false, so text may be used as a string only after true.
                const std::string line = ExpandLine(d, pos, lineEnd, textSize);
                const size_t copied = std::min(line.size(), textSize);
                std::memcpy(text, line.data(), copied);
                if (line.size() < textSize)
                    text[line.size()] = '\0';
                else
                    found = false;
            }
            cursor = lineEnd;
            atEnd = next >= n;
            break;
        }
        pos = next;
    }
    if (!found && pos >= n)
        cursor = n;
    if (own || atEnd) {
        data->clear();
        data->shrink_to_fit();
        length = 0;
    }
    return found;
}

bool GetCalibrationText(const char* name, char* text, size_t textSize, const char* path, bool prefixMatch)
{
    size_t length = 0, cursor = 0;
    return FindNamedValue(nullptr, length, cursor, name, text, textSize, path, prefixMatch);
}

// Matches by prefix, so "Gain" also finds a line "Gain2 1"; the first such line in the file wins.
int GetCalibrationNumbers(const char* name, double* numbers, int count)
{
    size_t length = 0, cursor = 0;
    return ReadCalibrationNumbers(name, numbers, count, nullptr, nullptr, length, cursor, true);
}

int ReadCalibrationNumbers(const char* name, double* numbers, int count, const char* path, std::vector<char>* buffer,
                           size_t& length, size_t& cursor, bool prefixMatch)
{
    char text[kNumberTextSize] = {};
    // -1 means that no line could be had: the file did not load, no line matched, or the expanded
    // line exceeds 399 characters. A line without numbers gives 0.
    if (!FindNamedValue(buffer, length, cursor, name, text, sizeof text, path, prefixMatch))
        return -1;
    if (count <= 0 || numbers == nullptr || text[0] == '\0')
        return 0;
    // The text still begins with the line's name, so digits in the name are read as well: "Gain2
    // 1.5" gives 2 and 1.5.
    return ParseNumbers(text, numbers, count);
}
