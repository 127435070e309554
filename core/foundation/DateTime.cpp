/*
 * Stores a date and time as narrow integer fields and converts them to and from a stream, keys,
 * EXIF text and display text. The setters cut their arguments to the field width, and Set,
 * SetGMTOffset and ReadKeys pass offsets through CheckedOffset. The stream form carries neither
 * milliseconds nor offset; the keyed form lacks just the milliseconds. Comparisons work on two
 * derived numbers, the date number and the seconds of the day, which IsLaterThan first moves to
 * GMT.
 */
#include "core/foundation/DateTime.h"

#include "core/foundation/KeyCoder.h"
#include "core/foundation/Stream.h"

#include <cstdio>
#include <cstdlib>

CDateTime::CDateTime(int year, int month, int day, int hour, int minute, int second, int gmtOffset)
{
    Set(year, month, day, hour, minute, second, gmtOffset);
}

int32_t CDateTime::CheckedOffset(int offset)
{
    // Both limits are valid offsets: 54000 (+15:00) is kept, 54001 becomes kNoGMTOffset, and
    // kNoGMTOffset itself lies above the limit and so maps to itself.
    return offset < kMinGMTOffset || offset > kMaxGMTOffset ? kNoGMTOffset : offset;
}

void CDateTime::Set(int year, int month, int day, int hour, int minute, int second, int gmtOffset)
{
    SetYear(year);
    SetMonth(month);
    SetDay(day);
    SetHour(hour);
    SetMinute(minute);
    SetSecond(second);
    // Set has no millisecond argument, so a value from an earlier use must not survive.
    milliseconds_ = 0;
    gmtOffset_ = CheckedOffset(gmtOffset);
}

void CDateTime::SetGMTOffset(int offset)
{
    gmtOffset_ = CheckedOffset(offset);
}

int8_t CDateTime::GetVersion() const
{
    return 1;
}

bool CDateTime::Read(CStream& stream)
{
    bool ok = CStreamable::Read(stream);
    year_ = stream.ReadUShort();
    month_ = stream.ReadUChar();
    day_ = stream.ReadUChar();
    hour_ = stream.ReadUChar();
    minute_ = stream.ReadUChar();
    second_ = stream.ReadUChar();
    // Version 1 has a trailing 0 byte that is left unread: dates are stored length-framed,
    // and the framed reader moves to the end of the body.
    if (GetStoredVersion() >= 2)
        stream.ReadUChar();
    // The stream holds no offset, so one left from before is cleared; milliseconds_ keeps its
    // value.
    gmtOffset_ = kNoGMTOffset;
    return ok;
}

void CDateTime::Write(CStream& stream)
{
    CStreamable::Write(stream);
    stream.WriteUShort(year_);
    stream.WriteUChar(month_);
    stream.WriteUChar(day_);
    stream.WriteUChar(hour_);
    stream.WriteUChar(minute_);
    stream.WriteUChar(second_);
    stream.WriteUChar(0);
}

int16_t CDateTime::WriteKeys(CKeyCoder& coder)
{
    coder.SetInt("Year", year_);
    coder.SetInt("Month", month_);
    coder.SetInt("Day", day_);
    coder.SetInt("Hour", hour_);
    coder.SetInt("Minute", minute_);
    coder.SetInt("Second", second_);
    // Written also when no offset is given: 90000 is stored, and ReadKeys turns it into
    // kNoGMTOffset again.
    coder.SetInt("GMT", gmtOffset_);
    return 0;
}

int16_t CDateTime::ReadKeys(CKeyCoder& coder)
{
    SetYear(coder.GetInt("Year"));
    SetMonth(coder.GetInt("Month"));
    SetDay(coder.GetInt("Day"));
    SetHour(coder.GetInt("Hour"));
    SetMinute(coder.GetInt("Minute"));
    SetSecond(coder.GetInt("Second"));
    // HasKey tells a missing key from a stored 0, which is a real offset (GMT itself).
    gmtOffset_ = CheckedOffset(coder.HasKey("GMT") ? coder.GetInt("GMT") : kNoGMTOffset);
    return 0;
}

int CDateTime::GetDateNumber() const
{
    // 2024-03-09 gives 20240309, which sorts by calendar as long as month and day stay below 100.
    return year_ * 10000 + month_ * 100 + day_;
}

int CDateTime::GetSecondsOfDay() const
{
    return hour_ * 3600 + minute_ * 60 + second_;
}

bool CDateTime::operator==(const CDateTime& other) const
{
    // Offsets are compared, not applied: 12:00 at +3600 and 11:00 at 0 differ here, yet
    // IsLaterThan finds neither later.
    return GetDateNumber() == other.GetDateNumber() && GetSecondsOfDay() == other.GetSecondsOfDay() &&
           gmtOffset_ == other.gmtOffset_;
}

bool CDateTime::IsLaterThan(const CDateTime& other) const
{
    // Moved to GMT by at most one day. The date number moves by one, not by a calendar
    // day, which is enough to order two dates that are close together.
    auto normalise = [](const CDateTime& d, int& n, int& t) {
        n = d.GetDateNumber();
        t = d.GetSecondsOfDay();
        if (!d.HasGMTOffset())
            return;
        // Offsets count east, so GMT is local time minus offset. 2024-03-10 00:30 at +3600 gives
        // 1800 - 3600 = -1800, which becomes 84600 (23:30) on 20240309. For a time of day below
        // 86400 one step is enough, because accepted offsets are smaller than a day.
        t -= d.gmtOffset_;
        if (t < 0) {
            t += 86400;
            n -= 1;
        } else if (t >= 86400) {
            t -= 86400;
            n += 1;
        }
    };
    int n1 = 0, t1 = 0, n2 = 0, t2 = 0;
    normalise(*this, n1, t1);
    normalise(other, n2, t2);
    return n1 > n2 || (n1 == n2 && t1 > t2);
}

void CDateTime::FormatExif(char* buffer, size_t size) const
{
    if (buffer == nullptr || size == 0)
        return;
    // snprintf ends the text with a zero even when it is cut; with a four-digit year the whole
    // text takes 20 bytes.
    std::snprintf(buffer, size, "%4d:%02d:%02d %02d:%02d:%02d", year_, month_, day_, hour_, minute_, second_);
}

bool CDateTime::ParseExif(const std::string& text)
{
    static constexpr char kTemplate[] = "0000:00:00 00:00:00";
    constexpr size_t kLength = sizeof kTemplate - 1;
    if (text.size() < kLength)
        return false;
    // All 19 characters are checked before the first setter runs, so a refused text changes
    // nothing. Text after them is ignored, and "2024-03-09 10:20:30" passes because '-' may stand
    // for each separator.
    for (size_t i = 0; i < kLength; ++i) {
        char c = text[i];
        bool ok = kTemplate[i] == '0' ? c >= '0' && c <= '9' : c == kTemplate[i] || c == '-';
        if (!ok)
            return false;
    }
    auto number = [&text](size_t at, size_t digits) {
        int value = 0;
        for (size_t i = 0; i < digits; ++i)
            value = value * 10 + (text[at + i] - '0');
        return value;
    };
    SetYear(number(0, 4));
    SetMonth(number(5, 2));
    SetDay(number(8, 2));
    SetHour(number(11, 2));
    SetMinute(number(14, 2));
    SetSecond(number(17, 2));
    gmtOffset_ = kNoGMTOffset;
    return true;
}

std::string CDateTime::FormatCompact() const
{
    char buffer[20];
    // The byte fields are at most 255, so even three digits each give 2 + 5 * 3 + 1 = 18
    // characters, which fit with the zero.
    std::snprintf(buffer, sizeof buffer, "%02d%02d%02dT%02d%02d%02d", year_ % 100, month_, day_, hour_, minute_,
                  second_);
    return buffer;
}

std::string CDateTime::FormatWithMillisecondsColon() const
{
    char buffer[50];
    std::snprintf(buffer, sizeof buffer, "%4d-%02d-%02d %02d:%02d:%02d:%03u", year_, month_, day_, hour_, minute_,
                  second_, milliseconds_);
    return buffer;
}

// | flags                          | text                       | offset part            |
// | withMilliseconds               | YYYY-MM-DD hh:mm:ss.mmm    | not when brief; else   |
// |                                |                            | readable: always,      |
// |                                |                            | else when one is given |
// | readable and brief             | YYYY-MM-DD hh:mm           | none                   |
// | readable, not brief            | YYYY-MM-DD hh:mm:ss        | always                 |
// | neither                        | YYYY-MM-DDThh:mm:ss        | not when brief; else   |
// |                                |                            | when one is given      |
// The offset part is " +hhmm" when readable, " +hh:mm" otherwise; " +0000" when none is
// given but the form asks for one.
std::string CDateTime::ToString(bool readable, bool brief, bool withMilliseconds) const
{
    char buffer[50];
    bool appendOffset = false;
    if (withMilliseconds) {
        std::snprintf(buffer, sizeof buffer, "%4d-%02d-%02d %02d:%02d:%02d.%03u", year_, month_, day_, hour_,
                      minute_, second_, milliseconds_);
        appendOffset = !brief && (readable || HasGMTOffset());
    } else if (readable && brief) {
        std::snprintf(buffer, sizeof buffer, "%4d-%02d-%02d %02d:%02d", year_, month_, day_, hour_, minute_);
    } else if (readable) {
        std::snprintf(buffer, sizeof buffer, "%4d-%02d-%02d %02d:%02d:%02d", year_, month_, day_, hour_, minute_,
                      second_);
        appendOffset = true;
    } else {
        std::snprintf(buffer, sizeof buffer, "%4d-%02d-%02dT%02d:%02d:%02d", year_, month_, day_, hour_, minute_,
                      second_);
        appendOffset = !brief && HasGMTOffset();
    }
    std::string text = buffer;
    if (appendOffset) {
        int offset = HasGMTOffset() ? gmtOffset_ : 0;
        // The sign is taken from the whole offset, since -1800 has 0 hours and would lose it.
        // -12600 gives 3 hours and 30 minutes, printed as " -0330" or " -03:30".
        char sign = offset < 0 ? '-' : '+';
        int hours = std::abs(offset / 3600);
        int minutes = std::abs((offset % 3600) / 60);
        std::snprintf(buffer, sizeof buffer, readable ? " %c%02d%02d" : " %c%02d:%02d", sign, hours, minutes);
        text += buffer;
    }
    return text;
}
