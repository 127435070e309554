#pragma once
// CDateTime: a calendar date and wall-clock time kept exactly as set (no epoch), with
// milliseconds and an optional offset from GMT.
//
// The offset is in seconds east of GMT; kNoGMTOffset (90000) means none is given. Every
// operation that stores an offset stores kNoGMTOffset for values below -43200 or above
// 54000. Calendar fields are stored and printed without a range test.

#include "core/foundation/Streamable.h"

#include <cstddef>
#include <cstdint>
#include <string>

class CDateTime : public CStreamable {
public:
    static constexpr int32_t kNoGMTOffset = 90000;
    static constexpr int32_t kMinGMTOffset = -43200;
    static constexpr int32_t kMaxGMTOffset = 54000;

    CDateTime() = default;
    CDateTime(int year, int month, int day, int hour, int minute, int second, int gmtOffset);

    /// Stream form: version 1, year (u16), month, day, hour, minute, second, one 0 byte.
    bool Read(CStream& stream) override;
    void Write(CStream& stream) override;
    int8_t GetVersion() const override;
    /// Keyed form: "Year" ... "Second" and "GMT", without a version key.
    int16_t WriteKeys(CKeyCoder& coder) override;
    int16_t ReadKeys(CKeyCoder& coder) override;

    void Set(int year, int month, int day, int hour, int minute, int second, int gmtOffset);

    int GetYear() const { return year_; }
    int GetMonth() const { return month_; }
    int GetDay() const { return day_; }
    int GetHour() const { return hour_; }
    int GetMinute() const { return minute_; }
    int GetSecond() const { return second_; }
    uint32_t GetMilliseconds() const { return milliseconds_; }
    void SetYear(int year) { year_ = static_cast<uint16_t>(year); }
    void SetMonth(int month) { month_ = static_cast<uint8_t>(month); }
    void SetDay(int day) { day_ = static_cast<uint8_t>(day); }
    void SetHour(int hour) { hour_ = static_cast<uint8_t>(hour); }
    void SetMinute(int minute) { minute_ = static_cast<uint8_t>(minute); }
    void SetSecond(int second) { second_ = static_cast<uint8_t>(second); }
    void SetMilliseconds(uint32_t milliseconds) { milliseconds_ = milliseconds; }
    int GetGMTOffset() const { return gmtOffset_; }
    void SetGMTOffset(int offset);
    bool HasGMTOffset() const { return gmtOffset_ != kNoGMTOffset; }

    /// year * 10000 + month * 100 + day
    int GetDateNumber() const;
    /// hour * 3600 + minute * 60 + second
    int GetSecondsOfDay() const;
    /// Equal date, time of day and offset; milliseconds are ignored.
    bool operator==(const CDateTime& other) const;
    /// Compares in GMT where an offset is given, field by field otherwise.
    bool IsLaterThan(const CDateTime& other) const;

    /// "YYYY:MM:DD hh:mm:ss" into the caller's buffer, cut to size.
    void FormatExif(char* buffer, size_t size) const;
    /// Reads "YYYY:MM:DD hh:mm:ss" (any separator may also be '-'); false and no change for
    /// anything else. The offset becomes none.
    bool ParseExif(const std::string& text);
    /// "YYMMDDThhmmss"
    std::string FormatCompact() const;
    /// "YYYY-MM-DD hh:mm:ss:mmm"
    std::string FormatWithMillisecondsColon() const;
    /// The readable, brief and millisecond forms (see the .cpp for the table).
    std::string ToString(bool readable, bool brief, bool withMilliseconds) const;

private:
    static int32_t CheckedOffset(int offset);

    uint16_t year_ = 0;
    uint8_t month_ = 0;
    uint8_t day_ = 0;
    uint8_t hour_ = 0;
    uint8_t minute_ = 0;
    uint8_t second_ = 0;
    uint32_t milliseconds_ = 0;
    int32_t gmtOffset_ = kNoGMTOffset;
};
