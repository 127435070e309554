/*
 * Turns a list of tokens and literals into a file name, and finds the highest counter already used
 * in such names. Keys come from the message factory, and values are stored under them before
 * BuildName joins them. BuildName neither computes a value nor moves the counter, so the text from
 * NextCounterText has to be stored first. HighestCounter rebuilds the text around the counter from
 * the same stored values, so these must match the names it is given.
 */
#include "core/records/TokenNameHandler.h"

#include "core/foundation/DateTime.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/MessageFactory.h"
#include "core/foundation/MessageFactoryMacNG.h"

#include <algorithm>
#include <cstdlib>

namespace {

// No file name holds more bytes than this, so a wider counter can never be used.
constexpr int32_t kMaxCounterDigits = 255;

int32_t EffectiveDigits(int32_t digits)
{
    return std::min(digits, kMaxCounterDigits);
}

}  // namespace

// With 4 digits, 42 becomes 0042 and 12345 stays as it is.
std::string FormatCounterText(int64_t number, int32_t digits)
{
    const int32_t d = EffectiveDigits(digits);
    if (d <= 0)
        return number == 0 ? std::string() : std::to_string(number);
    std::string text = std::to_string(number);
    // Returning here keeps zeros from landing before a minus sign and the subtraction below from
    // wrapping around.
    if (number < 0 || text.size() > static_cast<size_t>(d))
        return text;
    return std::string(static_cast<size_t>(d) - text.size(), '0') + text;
}

int32_t CounterFromDigits(const std::string& digits)
{
    int64_t value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
        // Checking after each digit keeps the 64-bit value from overflowing: it is at most
        // 2147483647 before the next step, which can take it no higher than 21474836479.
        if (value > INT32_MAX)
            return INT32_MAX;
    }
    return static_cast<int32_t>(value);
}

std::string FormatNameDate(const CDateTime* date, int32_t dateStyle, int32_t timeStyle, const std::string& pattern)
{
    // The platform's date formatter; a factory of another kind (tests) formats through one
    // of its own, which needs no state.
    if (auto* platform = dynamic_cast<CMessageFactoryMacNG*>(gMessageFactory))
        return platform->FormatDate(date, dateStyle, timeStyle, pattern);
    // Also reached with no factory set, since the cast of a null pointer gives null.
    static CMessageFactoryMacNG formatter;
    return formatter.FormatDate(date, dateStyle, timeStyle, pattern);
}

std::string MakeNameSafe(const std::string& text)
{
    std::string safe = text;
    for (char& c : safe) {
        // Where char is signed, the bytes of non-ASCII UTF-8 text are negative and would pass for
        // control characters without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (c == ':')
            c = '.';
        else if (c == '/' || byte < 0x20 || byte == 0x7F)
            c = '-';
    }
    return safe;
}

CTokenNameHandler::~CTokenNameHandler() = default;

std::string CTokenNameHandler::GetTokenName(int32_t index)
{
    if (gMessageFactory == nullptr)
        return {};
    return gMessageFactory->GetFactorySettingName(kTokenGroup, index);
}

std::string CTokenNameHandler::GetCheckedTokenName(int32_t index, int32_t first, int32_t last, const char* namer)
{
    // Taken as unsigned, so that negative indices are invalid too.
    const auto u = static_cast<uint32_t>(index);
    // The qualified call skips overrides; a virtual one would recurse without end when an override
    // of GetTokenName calls this helper.
    if (u >= static_cast<uint32_t>(first) && u <= static_cast<uint32_t>(last))
        return CTokenNameHandler::GetTokenName(index);
    const std::string text = CTokenNameHandler::GetTokenName(index);
    DebugLog("Attempt to use invalid token in %s: %s - key no: %i", namer, text.c_str(), index);
    return {};
}

void CTokenNameHandler::RegisterTokenText(int32_t index)
{
    const std::string key = GetTokenName(index);
    if (key.empty())
        return;
    std::string text = gMessageFactory != nullptr ? gMessageFactory->GetMessage(kTokenGroup, index) : std::string();
    fTokenTexts[key] = text.empty() ? key : text;
}

void CTokenNameHandler::SetTokenValue(int32_t index, const std::string& text)
{
    const std::string key = GetTokenName(index);
    if (!key.empty())
        fTokenValues[key] = text;
}

void CTokenNameHandler::SetValue(const std::string& key, const std::string& text)
{
    fTokenValues[key] = text;
}

std::string CTokenNameHandler::GetTokenValue(const std::string& element) const
{
    auto it = fTokenValues.find(element);
    return MakeNameSafe(it != fTokenValues.end() ? it->second : element);
}

std::string CTokenNameHandler::BuildName() const
{
    std::string name;
    for (const std::string& element : fTokens)
        name += GetTokenValue(element);
    return name;
}

std::string CTokenNameHandler::NextCounterText()
{
    std::string text = FormatCounter(fSequenceCounter);
    // The counter stops at the largest 32-bit value, as one more step would overflow.
    if (fAutoIncrement && fSequenceCounter < INT32_MAX)
        ++fSequenceCounter;
    return text;
}

bool CTokenNameHandler::UsesToken(int32_t index)
{
    const std::string key = GetTokenName(index);
    // An empty key must not match an empty literal in the list.
    return !key.empty() && std::find(fTokens.begin(), fTokens.end(), key) != fTokens.end();
}

std::string CTokenNameHandler::TranslateToken(const std::string& text, bool toKey) const
{
    if (text.empty() || fTokenTexts.empty())
        return text;
    if (toKey) {
        // When two keys share a display text, the first in map order wins.
        for (const auto& [key, display] : fTokenTexts) {
            if (display == text)
                return key;
        }
        return text;
    }
    auto it = fTokenTexts.find(text);
    return it != fTokenTexts.end() ? it->second : text;
}

std::string CTokenNameHandler::GetValueKey(int32_t n, bool display) const
{
    if (n < 0 || n >= GetValueCount())
        return {};
    auto it = std::next(fTokenValues.begin(), n);
    return display ? TranslateToken(it->first, false) : it->first;
}

int32_t CTokenNameHandler::HighestCounter(const std::vector<std::string>& names)
{
    const std::string sequenceKey = GetTokenName(kSequence);
    // The first sequence key splits the list; a second one would be part of the suffix, with its
    // stored value.
    auto split = std::find(fTokens.begin(), fTokens.end(), sequenceKey);
    if (names.empty() || sequenceKey.empty() || split == fTokens.end())
        return 0;
    std::string prefix;
    for (auto it = fTokens.begin(); it != split; ++it)
        prefix += GetTokenValue(*it);
    std::string suffix;
    for (auto it = split + 1; it != fTokens.end(); ++it)
        suffix += GetTokenValue(*it);
    // Negative widths become 0 before the cast, which would otherwise give a huge size.
    const size_t digits = static_cast<size_t>(std::max(0, EffectiveDigits(fSequenceDigits)));
    int32_t highest = 0;
    for (const std::string& name : names) {
        // The length test comes first because compare throws for a start beyond the end. With
        // prefix Job_, 4 digits and no suffix, Job_0012 counts as 12, while Job_12 and Job_12345
        // are passed over.
        if (name.size() != prefix.size() + digits + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(prefix.size() + digits, suffix.size(), suffix) != 0)
            continue;
        const std::string number = name.substr(prefix.size(), digits);
        if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        highest = std::max(highest, CounterFromDigits(number));
    }
    return highest;
}

std::string CTokenNameHandler::FormatDate(const CDateTime* date) const
{
    return FormatNameDate(date, fDateFormat, fTimeFormat, fCustomDateFormat);
}
