/*
 * Converts values between the form that is stored and the form the interface shows or edits.
 * Transformers are registered by name and looked up under a mutex; the numeric ones first coerce
 * their input with IntegerOfValue or DoubleOfValue. Dates are reshaped strictly on the way out
 * (Shown) and read leniently on the way back (Stored). Number formatters parse typed text, check
 * its range and can pass refused typing to a shortcut handler.
 */
#include "app/ValueTransformers.h"

#include "core/foundation/DebugManager.h"
#include "core/records/Neutralization.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

using PropertyList::Kind;
using PropertyList::Value;

namespace {

std::mutex gRegistryMutex;

// The map is built on first use, so a registration during static initialisation finds it ready.
// Callers hold gRegistryMutex while they use the reference.
std::map<std::string, std::shared_ptr<const CValueTransformer>>& Registry()
{
    static std::map<std::string, std::shared_ptr<const CValueTransformer>> registry;
    return registry;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The number of the two or four digits at text[at]; -1 unless they are all digits.
int32_t Digits(const std::string& text, size_t at, size_t count)
{
    // Text that is too short gives -1 as well, so callers can test a range without checking the
    // length first.
    if (at + count > text.size())
        return -1;
    int32_t value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (!IsDigit(text[i]))
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

std::string Format(const char* format, int32_t a, int32_t b = 0, int32_t c = 0, int32_t d = 0)
{
    char text[64];
    std::snprintf(text, sizeof text, format, a, b, c, d);
    return text;
}

// The sign the texts before a zone give it: minus when a '-' occurs and no '+' after it.
bool Minus(const std::string& signs)
{
    // The last sign wins: "+-" is minus, "-+" is plus, and text without a sign is plus.
    const size_t minus = signs.rfind('-');
    return minus != std::string::npos && signs.find('+', minus) == std::string::npos;
}

}  // namespace

CValueTransformer::~CValueTransformer() = default;

// By default the way back is the identity; a transformer that changes the value has to override
// this to be reversible.
Value CValueTransformer::ReverseTransform(const Value& value) const
{
    return value;
}

void RegisterValueTransformer(const std::string& name, std::shared_ptr<const CValueTransformer> transformer)
{
    std::lock_guard lock(gRegistryMutex);
    // A second registration under the same name replaces the first; holders of the old transformer
    // keep it alive through their shared pointer.
    Registry()[name] = std::move(transformer);
}

std::shared_ptr<const CValueTransformer> ValueTransformerForName(const std::string& name)
{
    {
        // The inner scope releases the mutex before the failure is logged.
        std::lock_guard lock(gRegistryMutex);
        auto found = Registry().find(name);
        if (found != Registry().end())
            return found->second;
    }
    DebugLog("Error! ValueTransformerForName() no value transformer named \"%s\"", name.c_str());
    return nullptr;
}

// Reals are cut towards zero, so 2.9 gives 2 and -2.9 gives -2. Strings are not parsed: they give
// 0, like every other kind without a case.
int64_t IntegerOfValue(const Value& value)
{
    switch (value.GetKind()) {
    case Kind::Integer: return value.AsInteger();
    case Kind::Boolean: return value.AsBoolean() ? 1 : 0;
    case Kind::Real: {
        const double v = value.AsReal();
        if (std::isnan(v))
            return 0;
        // Converting a double outside the int64_t range is undefined, so both ends saturate. The
        // limit 9.2e18 lies just below 2^63, about 9.223e18.
        if (v >= 9.2e18)
            return INT64_MAX;
        if (v <= -9.2e18)
            return INT64_MIN;
        return int64_t(v);
    }
    default: return 0;
    }
}

double DoubleOfValue(const Value& value)
{
    switch (value.GetKind()) {
    case Kind::Integer:
    case Kind::Real: return value.AsReal();
    case Kind::Boolean: return value.AsBoolean() ? 1.0 : 0.0;
    default: return 0.0;
    }
}

// ---------------------------------------------------------------------------------------

Value ColorTempTransformer::Transform(const Value& value) const
{
    return Value::Integer(StepFromColorTemperature(double(IntegerOfValue(value))));
}

Value ColorTempTransformer::ReverseTransform(const Value& value) const
{
    const int64_t step = IntegerOfValue(value);
    // Without the clamp the narrowing could wrap: a step of 4294967301 would become 5, while here
    // it becomes INT32_MAX.
    return Value::Integer(ColorTemperatureFromStep(int32_t(std::clamp<int64_t>(step, INT32_MIN, INT32_MAX))));
}

Value FactorTransformer::Transform(const Value& value) const
{
    return Value::Real(DoubleOfValue(value) * _factor);
}

Value FactorTransformer::ReverseTransform(const Value& value) const
{
    return Value::Real(DoubleOfValue(value) / _factor);
}

Value IndexInSetTransformer::Transform(const Value& value) const
{
    // Anything IntegerOfValue cannot read as a number is looked up as index 0.
    const bool contained = _indexSet.count(IntegerOfValue(value)) != 0;
    return Value::Boolean(_inSet ? contained : !contained);
}

Value NotPositiveTransformer::Transform(const Value& value) const
{
    return Value::Boolean(value.IsNone());
}

// ---------------------------------------------------------------------------------------
// Dates

DateTransformer::DateTransformer()
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    // tm_year counts from 1900. The year is read once, so the century chosen for short years in
    // Stored stays fixed for the life of this object.
    _currentYear = parts.tm_year + 1900;
}

Value DateTransformer::Transform(const Value& value) const
{
    if (value.GetKind() != Kind::String)
        return value;
    return Value::String(Shown(value.AsString()));
}

Value DateTransformer::ReverseTransform(const Value& value) const
{
    if (value.GetKind() != Kind::String)
        return value;
    return Value::String(Stored(value.AsString()));
}

// Takes the next number off the front of the text, together with any non-digits before it:
// "-05:30" with a limit of 2 gives value 5, count 2 and leaves ":30". Without a digit it returns
// false with count 0 and leaves value and text as they were.
bool DateTransformer::ExtractValueFromStartOfString(int32_t& value, std::string& text, int32_t& count,
                                                    int32_t maxDigits)
{
    count = 0;
    size_t start = 0;
    while (start < text.size() && !IsDigit(text[start]))
        ++start;
    if (start >= text.size())
        return false;
    size_t end = start;
    int64_t number = 0;
    // The digit limit lets unseparated input be split by repeated calls: "20240517" read with
    // limits 4, 2 and 2 gives 2024, 5 and 17.
    while (end < text.size() && IsDigit(text[end]) && (maxDigits <= 0 || int32_t(end - start) < maxDigits)) {
        // Runaway digits without a limit stop growing the number; they are still taken.
        if (number < 100000000)
            number = number * 10 + (text[end] - '0');
        ++end;
    }
    // The cap above leaves at most 999999999, which fits an int32_t.
    value = int32_t(number);
    count = int32_t(end - start);
    text.erase(0, end);
    return true;
}

std::string DateTransformer::Shown(const std::string& s) const
{
    const size_t n = s.size();
    if (n < 4 || Digits(s, 0, 4) < 0)
        return s;
    if (n == 4)
        return s;
    if (n < 7 || s[4] != '-')
        return s;
    const int32_t month = Digits(s, 5, 2);
    // The -1 of Digits for non-digits fails this range test too.
    if (month < 1 || month > 12)
        return s;
    if (n == 7)
        return s;
    if (n < 10 || s[7] != '-')
        return s;
    const int32_t day = Digits(s, 8, 2);
    if (day < 1 || day > 31)
        return s;
    if (n == 10)
        return s;
    // The time: "Thh:mm", optionally ":ss" and ".f", then the zone "±hh:mm".
    if (s[10] != 'T' || n < 16 || s[13] != ':')
        return s;
    const int32_t hour = Digits(s, 11, 2), minute = Digits(s, 14, 2);
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59)
        return s;
    std::string shown = s.substr(0, 10) + " " + s.substr(11, 2) + ":" + s.substr(14, 2);
    // at is the index after the part read so far: 16 after the minutes, 19 after seconds, 21 after
    // a tenth.
    size_t at = 16;
    if (at < n && s[at] == ':') {
        const int32_t second = Digits(s, at + 1, 2);
        if (second < 0 || second > 59)
            return s;
        shown += ":" + s.substr(at + 1, 2);
        at += 3;
        if (at < n && s[at] == '.') {
            if (at + 1 >= n || !IsDigit(s[at + 1]))
                return s;
            shown += "." + s.substr(at + 1, 1);
            at += 2;
        }
    }
    // Exactly the zone must follow: a "Z", no zone or a longer fraction stay unchanged.
    if (n != at + 6 || (s[at] != '+' && s[at] != '-') || s[at + 3] != ':')
        return s;
    const int32_t zoneHour = Digits(s, at + 1, 2), zoneMinute = Digits(s, at + 4, 2);
    if (zoneHour < 0 || zoneHour > 23 || zoneMinute < 0 || zoneMinute > 59)
        return s;
    shown += std::string(" ") + s[at] + s.substr(at + 1, 2) + ":" + s.substr(at + 4, 2);
    return shown;
}

// Reads the numbers one after another, and how many there are decides what they mean. Separators
// are ignored except for the signs before a zone and the point before a tenth. A number out of
// range returns the edited text untouched; an entry that ends early is stored only as far as it
// goes.
std::string DateTransformer::Stored(const std::string& edited) const
{
    // The local standard offset: the zone's offset from GMT without daylight saving.
    tzset();
    // timezone counts seconds west of GMT, hence the minus: -19800 gives an offset of 19800, which
    // is 5 hours and 1800 / 60 = 30 minutes, so "+05:30".
    const long offset = -timezone;
    const int32_t offsetHours = int32_t(std::labs(offset) / 3600);
    const int32_t offsetMinutes = int32_t((std::labs(offset) % 3600) / 60);
    const std::string localSign = offset >= 0 ? "+" : "-";
    auto local = [&] { return localSign + Format("%02i:%02i", offsetHours, offsetMinutes); };

    std::string rest = edited;
    int32_t year = 0, count = 0;
    if (!ExtractValueFromStartOfString(year, rest, count, 4))
        return edited;
    // Short years fall in the current century unless that lies over ten years ahead. With a
    // current year of 2024, "34" becomes 2034 and "35" becomes 1935. The digit count decides, so
    // "0034" stays the year 34.
    if (count <= 2) {
        year += (_currentYear / 100) * 100;
        if (year > _currentYear + 10)
            year -= 100;
    }
    int32_t month = 0;
    if (!ExtractValueFromStartOfString(month, rest, count, 2))
        return Format("%04i", year);
    if (month < 1 || month > 12)
        return edited;
    int32_t day = 0;
    if (!ExtractValueFromStartOfString(day, rest, count, 2))
        return Format("%04i-%02i", year, month);
    if (day < 1 || day > 31)
        return edited;
    const std::string date = Format("%04i-%02i-%02i", year, month, day);
    int32_t hour = 0;
    if (!ExtractValueFromStartOfString(hour, rest, count, 2))
        return date;
    if (hour > 23)
        return edited;
    int32_t minute = 0;
    // An hour alone means the full hour: "2024-05-17 14" is stored with T14:00 and the local zone.
    if (!ExtractValueFromStartOfString(minute, rest, count, 2))
        minute = 0;
    if (minute > 59)
        return edited;
    // The texts after the minute: where their signs stand decides a zone's sign.
    const std::string afterMinute = rest;
    // This number is a second or a zone's hour, which only the count of the numbers after it can
    // tell. In "14:30 +02:00" it is the zone hour 2; in "14:30:05 +02:00" it is the second 5.
    int32_t third = 0;
    if (!ExtractValueFromStartOfString(third, rest, count, 2))
        return date + Format("T%02i:%02i", hour, minute) + local();
    // rest is always a suffix of afterMinute, so the difference in size is the text just consumed.
    // It must be taken before the tenth is erased from rest.
    const std::string throughThird = afterMinute.substr(0, afterMinute.size() - rest.size());
    int32_t tenths = -1;
    // The tenth is removed here, or the 2 of "05.2" would be read as the fourth number.
    if (rest.size() >= 2 && rest[0] == '.' && IsDigit(rest[1]) && (rest.size() == 2 || !IsDigit(rest[2]))) {
        tenths = rest[1] - '0';
        rest.erase(0, 2);
    }
    const std::string afterThird = rest;
    int32_t fourth = 0;
    // With three numbers the third is the second, and the local zone is added.
    if (!ExtractValueFromStartOfString(fourth, rest, count, 2)) {
        if (third > 59)
            return edited;
        std::string time = Format("T%02i:%02i:%02i", hour, minute, third);
        if (tenths >= 0)
            time += Format(".%01i", tenths);
        return date + time + local();
    }
    const std::string throughFourth = afterThird.substr(0, afterThird.size() - rest.size());
    int32_t fifth = 0;
    // With four numbers the last two are the zone: "14:30 -05:00" gives T14:30-05:00, its sign
    // found in " -05". A tenth shows that the third number was a second, so the zone would lack
    // its minutes and the text is returned unchanged.
    if (!ExtractValueFromStartOfString(fifth, rest, count, 2)) {
        if (tenths >= 0 || third > 23 || fourth > 59)
            return edited;
        return date + Format("T%02i:%02i", hour, minute) + (Minus(throughThird) ? "-" : "+") +
               Format("%02i:%02i", third, fourth);
    }
    // With five numbers the third is the second and the last two are the zone, whose sign stands
    // between the third and fourth numbers.
    if (third > 59 || fourth > 23 || fifth > 59)
        return edited;
    std::string time = Format("T%02i:%02i:%02i", hour, minute, third);
    if (tenths >= 0)
        time += Format(".%01i", tenths);
    return date + time + (Minus(throughFourth) ? "-" : "+") + Format("%02i:%02i", fourth, fifth);
}

// ---------------------------------------------------------------------------------------
// Number formatters

CShortcutHandler::~CShortcutHandler() = default;
CNumberFormatter::~CNumberFormatter() = default;

// Blank text succeeds without a value; a failure returns false, also without a value. Both bounds
// are inclusive.
bool CNumberFormatter::GetObjectValue(const std::string& text, std::optional<double>& value) const
{
    value.reset();
    size_t start = 0, end = text.size();
    while (start < end && std::isspace(static_cast<unsigned char>(text[start])))
        ++start;
    while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    if (start == end)
        return true;
    const std::string number = text.substr(start, end - start);
    char* stop = nullptr;
    const double parsed = std::strtod(number.c_str(), &stop);
    // strtod stops at the first character it cannot use, so "12mm" is refused by its leftover
    // text. It also accepts "inf" and "nan" and overflows to infinity, which isfinite refuses.
    if (stop != number.c_str() + number.size() || !std::isfinite(parsed))
        return false;
    if ((minimum && parsed < *minimum) || (maximum && parsed > *maximum))
        return false;
    value = parsed;
    return true;
}

bool NonNilNumberFormatter::GetObjectValue(const std::string& text, std::optional<double>& value) const
{
    const bool ok = CNumberFormatter::GetObjectValue(text, value);
    // Fills in a value after a failure as well as for blank text, while the result still reports
    // the failure. A minimum of 5 gives 5; a minimum of -10 or none gives 0.
    if (!value)
        value = minimum && *minimum >= 0 ? *minimum : 0.0;
    return ok;
}

namespace {

std::mutex gShortcutMutex;
// Held weakly, so registering a handler does not keep it alive.
std::weak_ptr<CShortcutHandler> gShortcutHandler;

}  // namespace

void StrictNumberFormatter::RegisterShortcutHandler(std::weak_ptr<CShortcutHandler> handler)
{
    std::lock_guard lock(gShortcutMutex);
    gShortcutHandler = std::move(handler);
}

bool StrictNumberFormatter::IsPartialStringValid(const std::string& partial,
                                                 std::optional<std::string>& newEditing) const
{
    bool refused = false;
    // Letters are refused even where strtod would take them, so "1e5" cannot be typed.
    for (char c : partial)
        if (c == ' ' || c == '\t' || std::isalpha(static_cast<unsigned char>(c)))
            refused = true;
    if (!refused)
        return true;
    newEditing.reset();
    std::shared_ptr<CShortcutHandler> handler;
    {
        std::lock_guard lock(gShortcutMutex);
        // The shared pointer keeps the handler alive through the call below, which runs after the
        // mutex is released so that the handler may itself register another one.
        handler = gShortcutHandler.lock();
    }
    if (handler != nullptr)
        handler->HandleShortcut(partial, std::nullopt);
    return false;
}
