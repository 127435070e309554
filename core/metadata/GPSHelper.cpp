/*
 * Converts angles between decimal degrees, degree-minute-second records and text, and carries a
 * position between such records and a TIFF GPS directory. The helper's constructor fills its
 * fields from the directory; the setters then change only those fields, and WriteGPSTags copies
 * position and altitude back. The time of day is read, set and formatted here but is not among the
 * tags written. The fix queue at the end works apart from the helper: its mutex is held for the
 * whole of each push and pop.
 */
#include "core/metadata/GPSHelper.h"

#include "core/foundation/DebugManager.h"
#include "core/foundation/Mutex.h"
#include "core/foundation/Strings.h"
#include "core/rawfile/ImageFileDirectory.h"

#include <cctype>
#include <cmath>
#include <cstdio>

namespace {

constexpr uint16_t kTypeByte = 1;
constexpr uint16_t kTypeAscii = 2;
constexpr uint16_t kTypeRational = 5;

enum eGPSTag : uint32_t {
    kGPSVersionID = 0,
    kGPSLatitudeRef = 1,
    kGPSLatitude = 2,
    kGPSLongitudeRef = 3,
    kGPSLongitude = 4,
    kGPSAltitudeRef = 5,
    kGPSAltitude = 6,
    kGPSTimeStamp = 7,
};

// The whole part of a value, truncated toward zero; values an int cannot hold (and NaN)
// are held at the nearest end of its range (0 for NaN), so that no text form is undefined.
int32_t Whole(double value)
{
    // NaN must be caught first: both range tests below are false for it, and converting it to an
    // integer is undefined.
    if (std::isnan(value))
        return 0;
    double t = std::trunc(value);
    if (t >= 2147483647.0)
        return INT32_MAX;
    if (t <= -2147483648.0)
        return INT32_MIN;
    return int32_t(t);
}

bool IsReferenceLetter(char c)
{
    // The cast matters because toupper is undefined for negative values, which a plain char above
    // 127 can be.
    c = char(std::toupper(static_cast<unsigned char>(c)));
    return c == 'N' || c == 'S' || c == 'E' || c == 'W';
}

// Reads one number of at most maxDigits digits at `at`, after any characters that are not
// digits; false when no digit follows.
bool ReadNumber(const std::string& text, size_t& at, size_t maxDigits, double& value, size_t* digits = nullptr)
{
    // Anything that is not a digit is skipped, a minus sign included, so the result is never
    // negative.
    while (at < text.size() && !std::isdigit(static_cast<unsigned char>(text[at])))
        ++at;
    size_t count = 0;
    value = 0;
    // Stopping at maxDigits leaves `at` on the next digit, so a number that is too long shows up
    // when the caller looks for its separator.
    while (at < text.size() && count < maxDigits && std::isdigit(static_cast<unsigned char>(text[at]))) {
        value = value * 10 + (text[at] - '0');
        ++at;
        ++count;
    }
    if (digits != nullptr)
        *digits = count;
    return count > 0;
}

}  // namespace

// Splits the magnitude and leaves the sign to the reference letter. With kind 'a', -33.8568 gives
// 33 degrees, 51 minutes (of 51.408), about 24.48 seconds and 'S'.
void DegreesToDMS(sGPSCoordinate& coordinate, char kind, double degrees)
{
    double a = std::fabs(degrees);
    coordinate.degrees = std::trunc(a);
    double minutes = (a - coordinate.degrees) * 60;
    coordinate.minutes = std::trunc(minutes);
    coordinate.seconds = (minutes - coordinate.minutes) * 60;
    if (kind == 'a')
        coordinate.reference = degrees < 0 ? 'S' : 'N';
    else if (kind == 'o')
        coordinate.reference = degrees < 0 ? 'W' : 'E';
    else
        coordinate.reference = kind;
}

std::string FormatDMSText(const sGPSCoordinate& coordinate)
{
    // The fields are truncated after double arithmetic, in this order, so that the text is
    // the same wherever it is made.
    double t = coordinate.seconds / 3600 + (coordinate.degrees + coordinate.minutes / 60);
    double m = (t - std::trunc(t)) * 60;
    return FormatString("%d,%.2d.%.4d%c", Whole(t), Whole(m), Whole((m - std::trunc(m)) * 10000),
                        coordinate.reference);
}

// Takes the reference letter off the end, then reads the numbers from the left, with the separator
// after the minutes choosing the form. "48,51.5N" gives 48 degrees, 51 minutes and 5 / 10 * 60 =
// 30 seconds.
bool ParseDMSText(sGPSCoordinate& coordinate, const std::string& text)
{
    coordinate = sGPSCoordinate{};
    if (text.empty() || !IsReferenceLetter(text.back()))
        return false;
    coordinate.reference = char(std::toupper(static_cast<unsigned char>(text.back())));
    const std::string body = text.substr(0, text.size() - 1);
    size_t at = 0;
    double value = 0;
    if (!ReadNumber(body, at, 3, value))
        return false;
    coordinate.degrees = value;
    // This also refuses degrees of four digits, since the reader stopped before the fourth.
    if (at >= body.size() || body[at] != ',')
        return false;
    ++at;
    if (!ReadNumber(body, at, 2, value))
        return false;
    coordinate.minutes = value;
    if (at >= body.size() || (body[at] != ',' && body[at] != '.'))
        return false;
    char separator = body[at++];
    size_t digits = 0;
    if (separator == '.') {
        if (!ReadNumber(body, at, 4, value, &digits))
            return false;
        // The digit count gives the fraction its scale: "5" and "5000" are both half a minute,
        // while "05" is a twentieth.
        coordinate.seconds = value / std::pow(10.0, double(digits)) * 60;
        return true;
    }
    if (!ReadNumber(body, at, 2, value))
        return false;
    coordinate.seconds = value;
    return true;
}

// ---------------------------------------------------------------------------------------
// CGPSHelper

CGPSHelper::CGPSHelper(CImageFileDirectory* directory) : directory_(directory)
{
    // Without a directory the fields keep their defaults: zero angles with a blank reference,
    // altitude 0 and no valid time.
    if (directory_ == nullptr)
        return;
    ReadCoordinate(kGPSLatitude);
    ReadCoordinate(kGPSLongitude);
    double altitude = 0;
    uint32_t count = 0;
    uint16_t type = 0;
    if (directory_->GetTagValues(kGPSAltitude, count, type, sizeof altitude, &altitude, false) == 1 && count == 1 &&
        type == kTypeRational)
        altitude_ = altitude;
    // Below sea level the altitude's reference is 1 and the altitude itself its magnitude.
    CTag* reference = directory_->FindTag(kGPSAltitudeRef);
    // The test for a positive altitude keeps zero from turning into -0.0.
    if (reference != nullptr && reference->type == kTypeByte && reference->count == 1 && reference->value.bytes[0] == 1 &&
        altitude_ > 0)
        altitude_ = -altitude_;
    ReadTimeStamp();
}

CGPSHelper::~CGPSHelper() = default;

void CGPSHelper::ReadCoordinate(uint32_t tag)
{
    if (directory_ == nullptr || (tag != kGPSLatitude && tag != kGPSLongitude))
        return;
    sGPSCoordinate& coordinate = tag == kGPSLatitude ? latitude_ : longitude_;
    // Cleared first, so that rereading a directory that lacks the tag does not keep the old angle.
    // Numbers and reference are then taken independently of each other.
    coordinate = sGPSCoordinate{};
    double values[3] = {0, 0, 0};
    uint32_t count = 0;
    uint16_t type = 0;
    if (directory_->GetTagValues(tag, count, type, sizeof values, values, false) == 3 && count == 3 &&
        type == kTypeRational) {
        coordinate.degrees = values[0];
        coordinate.minutes = values[1];
        coordinate.seconds = values[2];
    }
    // Each reference tag is numbered one below its value tag: 1 for 2 and 3 for 4.
    CTag* reference = directory_->FindTag(tag - 1);
    // A count of 2 is the letter and its terminating zero, as WriteGPSTags stores it.
    if (reference != nullptr && reference->count == 2 && (reference->type == kTypeAscii || reference->type == kTypeByte))
        coordinate.reference = char(reference->value.bytes[0]);
}

void CGPSHelper::ReadTimeStamp()
{
    if (directory_ == nullptr)
        return;
    // Missing values count as 0, so a directory without a time stamp gives 0:00:00.
    double values[3] = {0, 0, 0};
    uint32_t count = 0;
    uint16_t type = 0;
    CTag* stamp = directory_->FindTag(kGPSTimeStamp);
    if (stamp != nullptr && stamp->type == kTypeRational)
        directory_->GetTagValues(kGPSTimeStamp, count, type, sizeof values, values, false);
    // Folding the three values into hours normalizes fractions: 10 h 20.5 min 0 s comes out as
    // 10:20:30.
    double t = values[0] + (values[1] + values[2] / 60) / 60;
    // Written as a negated range so that NaN is refused too; the stored time and its flag then
    // stay as they were.
    if (!(t >= 0 && t <= 24))
        return;
    hours_ = Whole(t);
    double minutes = (t - hours_) * 60;
    minutes_ = Whole(minutes);
    // Whole truncates, so the added half rounds to the nearest second.
    seconds_ = Whole((minutes - minutes_) * 60 + 0.5);
    // Rounding can reach a whole minute (10:20:59.7 gives 60 s): carry it, so that the time
    // never reads as "10:20:60".
    if (seconds_ >= 60) {
        seconds_ -= 60;
        // The carry can reach the hours: 23:59:59.8 becomes 24:00:00, which is still within the
        // accepted range.
        if (++minutes_ >= 60) {
            minutes_ -= 60;
            ++hours_;
        }
    }
    timeValid_ = true;
}

void CGPSHelper::SetTime(int32_t hours, int32_t minutes, int32_t seconds)
{
    hours_ = hours;
    minutes_ = minutes;
    seconds_ = seconds;
    // The fields are kept as given and only their total decides validity: 25, 0, 0 is stored but
    // marked invalid.
    double t = hours + minutes / 60.0 + seconds / 3600.0;
    timeValid_ = t >= 0 && t <= 24;
}

std::string CGPSHelper::FormatTime() const
{
    // Hours are padded with a blank and the rest with zeros, so 9, 5, 7 gives " 9:05:07.00". The
    // hundredths are fixed text, as only whole seconds are kept.
    return timeValid_ ? FormatString("%2d:%02d:%02d.00", hours_, minutes_, seconds_) : std::string();
}

bool CGPSHelper::WriteGPSTags()
{
    if (directory_ == nullptr) {
        DebugLog("Error! CGPSHelper::WriteGPSTags() no GPS directory");
        return false;
    }
    CImageFileDirectory& d = *directory_;
    // The version is four bytes in this order: 2.2.0.0.
    const uint8_t version[4] = {2, 2, 0, 0};
    bool ok = d.SetTag(kGPSVersionID, 4, kTypeByte, version, false) == 0;
    auto writeCoordinate = [&](uint32_t tag, const sGPSCoordinate& c) {
        const double values[3] = {c.degrees, c.minutes, c.seconds};
        const char reference[2] = {c.reference, 0};
        // The call stands left of && so that it runs even after an earlier failure; the other way
        // round, one failed tag would stop the later ones from being written.
        ok = d.SetTag(tag, 3, kTypeRational, values, false) == 0 && ok;
        ok = d.SetTag(tag - 1, 2, kTypeAscii, reference, false) == 0 && ok;
    };
    writeCoordinate(kGPSLatitude, latitude_);
    writeCoordinate(kGPSLongitude, longitude_);
    // The altitude is written as its magnitude with the reference that gives its sign.
    const double magnitude = std::fabs(altitude_);
    ok = d.SetTag(kGPSAltitude, 1, kTypeRational, &magnitude, false) == 0 && ok;
    // Zero altitude counts as above sea level.
    const uint8_t below = altitude_ < 0 ? 1 : 0;
    ok = d.SetTag(kGPSAltitudeRef, 1, kTypeByte, &below, false) == 0 && ok;
    if (!ok)
        DebugLog("Error! CGPSHelper::WriteGPSTags() not every GPS tag was written");
    return ok;
}

// ---------------------------------------------------------------------------------------
// CGPSStack

CGPSStack::CGPSStack() : mutex_(CMutexMac::Create()) {}

CGPSStack::~CGPSStack() = default;

void CGPSStack::Push(const sGPSFix* fix)
{
    CMutexProtector lock(mutex_.get());
    if (fix == nullptr)
        fixes_.clear();
    else
        fixes_.push_back(*fix);
}

bool CGPSStack::Pop(sGPSFix& fix)
{
    CMutexProtector lock(mutex_.get());
    // With an empty queue this flag is the only part of the output that changes.
    fix.valid = false;
    if (fixes_.empty())
        return false;
    fix = fixes_.front();
    fixes_.pop_front();
    // An invalid fix is taken off the queue as well, so false does not prove that the queue is
    // empty.
    return fix.valid;
}
