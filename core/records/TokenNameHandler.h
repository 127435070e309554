#pragma once
// CTokenNameHandler: builds a file name from a list of name elements. Each element is a token
// key (a placeholder for the job name, a date, a sequence number, ...) or literal text copied
// as it stands. The handler keeps the current value of every token, the sequence counter and
// the date settings.
//
// Tokens are numbered 0 to 6. A token's key is the English text of the message "NameTokens"
// with that number, never its translation, so that a stored token list reads the same in every
// language; the display text is the same message in the user's language:
//   0 source base name   1 source's trailing number   2 source capture date   3 job name
//   4 a given date       5 sequence counter           6 source's whole name
// The two namers below this base accept their own subsets (CaptureNameHandler.h,
// ExportNameHandler.h).
//
// Names never carry ':' (written '.'), '/' (written '-') or control characters (written '-'),
// whatever the token values or literals hold.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class CDateTime;

/// The counter written with at least `digits` digits: the last `digits` decimal digits with
/// leading zeros while the number is below 10^digits, else the number in full. With digits of
/// 0 or less, 0 gives an empty text and other numbers their plain decimal. Negative numbers
/// are written in plain decimal. Widths above 255 (no file name holds more) count as 255.
std::string FormatCounterText(int64_t number, int32_t digits);

/// The number an ASCII digit run spells, saturating at the largest 32-bit number; leading
/// zeros count for nothing.
int32_t CounterFromDigits(const std::string& digits);

/// The date as date text of the message factory's platform formatter (styles 0 to 4 for
/// date and time, date style 5 for the pattern); the current local time without a date.
std::string FormatNameDate(const CDateTime* date, int32_t dateStyle, int32_t timeStyle, const std::string& pattern);

/// The text with every ':' written as '.', every '/' as '-' and every control character
/// (bytes 0 to 31 and 127) as '-', so that it can stand in a file name.
std::string MakeNameSafe(const std::string& text);

class CTokenNameHandler {
public:
    static constexpr const char* kTokenGroup = "NameTokens";
    static constexpr int32_t kSourceBaseName = 0;
    static constexpr int32_t kSourceNumber = 1;
    static constexpr int32_t kCaptureDate = 2;
    static constexpr int32_t kJobName = 3;
    static constexpr int32_t kDate = 4;
    static constexpr int32_t kSequence = 5;
    static constexpr int32_t kSourceName = 6;
    static constexpr int32_t kTokenCount = 7;

    CTokenNameHandler() = default;
    CTokenNameHandler(const CTokenNameHandler&) = default;
    /// Copies every member, the maps and the token list included.
    CTokenNameHandler& operator=(const CTokenNameHandler&) = default;
    virtual ~CTokenNameHandler();

    /// The key of a token index: the English "NameTokens" text of the index (empty, and
    /// logged by the message factory, when there is none). The namers accept only their own
    /// indices and give an empty key for the others.
    virtual std::string GetTokenName(int32_t index);
    /// Registers the display texts of every index the namer accepts.
    virtual void RegisterTokenTexts() = 0;

    /// Stores the display text of the index under its key; nothing for an empty key.
    void RegisterTokenText(int32_t index);
    /// Stores the value under the key of the index; nothing for an empty key.
    void SetTokenValue(int32_t index, const std::string& text);
    /// Stores a value under a key given directly.
    void SetValue(const std::string& key, const std::string& text);
    /// The value of one element of the token list: the stored value when the element is a
    /// key with a value, the element itself otherwise; made safe for a file name.
    std::string GetTokenValue(const std::string& element) const;
    /// The values of all elements of the token list, in order; empty for an empty list.
    std::string BuildName() const;
    /// The counter's text; the counter then advances when auto increment is on.
    std::string NextCounterText();
    std::string FormatCounter(int64_t number) const { return FormatCounterText(number, fSequenceDigits); }
    /// Whether an element of the token list equals the key of the index, byte for byte.
    bool UsesToken(int32_t index);
    bool UsesSequenceToken() { return UsesToken(kSequence); }
    /// With toKey, the key whose display text is `text`; otherwise the display text stored
    /// under `text` as a key. The text itself when nothing matches.
    std::string TranslateToken(const std::string& text, bool toKey) const;
    int32_t GetValueCount() const { return static_cast<int32_t>(fTokenValues.size()); }
    /// The key of the n-th value (map order), as its display text when asked; empty when n
    /// is out of range.
    std::string GetValueKey(int32_t n, bool display) const;
    bool HasValue(const std::string& key) const { return fTokenValues.count(key) != 0; }
    /// The highest sequence number among names as BuildName would have made them: the part
    /// between the values before and after the sequence key must be exactly fSequenceDigits
    /// ASCII digits. 0 when no name counts or the list has no sequence key.
    int32_t HighestCounter(const std::vector<std::string>& names);

    std::map<std::string, std::string> fTokenValues;
    std::map<std::string, std::string> fTokenTexts;
    int32_t fSequenceCounter = 0;
    int32_t fSequenceDigits = 4;
    int32_t fDateFormat = 1;
    int32_t fTimeFormat = 0;
    bool fAutoIncrement = true;
    std::string fJobName;
    std::string fCustomDateFormat;
    std::vector<std::string> fTokens;

protected:
    /// The date in the handler's date settings.
    std::string FormatDate(const CDateTime* date) const;
    /// The key of an index the namer accepts; the log line names the namer.
    std::string GetCheckedTokenName(int32_t index, int32_t first, int32_t last, const char* namer);
};
