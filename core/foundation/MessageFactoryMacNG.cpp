/*
 * Ties the message factory to the file system, the installed presenter and the C library's locale.
 * GetStringsFile tests on disk for the file the base class names and, when neither it nor English
 * is there, shows an alert and ends the program through sTerminate. Dates become a std::tm for
 * strftime, or go to FormatDateTime when a pattern is wanted; the UTF-16 form wraps the UTF-8 one.
 */
#include "core/foundation/MessageFactoryMacNG.h"

#include "core/foundation/AlertPresenter.h"
#include "core/foundation/DateTime.h"
#include "core/foundation/DebugManager.h"
#include "core/foundation/PlatformUtilities.h"
#include "core/foundation/Strings.h"
#include "core/foundation/SystemUtilities.h"

#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <sys/stat.h>

std::function<void()> CMessageFactoryMacNG::sTerminate = [] { std::exit(1); };

namespace {

// True only for a regular file, with symbolic links followed; a directory or a failed stat counts
// as missing.
bool FileExists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

CMessageFactoryMacNG::CMessageFactoryMacNG(std::shared_ptr<CProgressDelegate> progressDisplay)
    : progressDisplay_(std::move(progressDisplay))
{
}

int CMessageFactoryMacNG::AlertWithButtons(const char* message, const char* informative, const char* button1,
                                           const char* button2, const char* button3)
{
    auto text = [](const char* s) { return std::string(s != nullptr ? s : ""); };
    return GetPresenter().AlertWithButtons(text(message), text(informative), text(button1), text(button2),
                                           text(button3));
}

void CMessageFactoryMacNG::Notify(const std::string& title, const std::string& subtitle, const std::string& text)
{
    GetPresenter().Notify(title, subtitle, text);
}

CFileSpec CMessageFactoryMacNG::GetStringsFile(bool preferred)
{
    CFileSpec spec = CMessageFactory::GetStringsFile(preferred);
    if (FileExists(spec.GetFullPath()))
        return spec;
    // When English itself was asked for, its path has just been tested, so only the preferred case
    // has a second place to look.
    if (preferred) {
        // A language without its own strings file falls back to English.
        CFileSpec english = CMessageFactory::GetStringsFile(false);
        if (FileExists(english.GetFullPath()))
            return english;
    }
    const std::string language = "English";
    std::string text = "The " + language + " version of the\nLocalizable.strings file is missing.\nLumigrade will terminate!";
    GetPresenter().AlertWithButtons(text,
                                    "\nPlease make sure Lumigrade has English enabled in the Finder Info. Select "
                                    "Lumigrade in the Finder, choose Get Info from the File menu and check the "
                                    "language section of the Lumigrade Info window.",
                                    "OK", "", "");
    // Logged before the hook runs, because the default hook exits and does not return.
    DebugLog("Error! CMessageFactoryMacNG::GetStringsFile() no strings file at %s", spec.GetFullPath().c_str());
    if (sTerminate)
        sTerminate();
    // Reached only when the hook is empty or returns; the caller then gets the path that was not
    // found.
    return spec;
}

std::unique_ptr<CProgressMacNG> CMessageFactoryMacNG::NewProgress()
{
    return std::make_unique<CProgressMacNG>(progressDisplay_);
}

std::string CMessageFactoryMacNG::FormatDate(const CDateTime* date, int dateStyle, int timeStyle,
                                             const std::string& pattern)
{
    if (dateStyle == kStylePattern)
        return FormatDateTime(pattern, date);
    CDateTime when;
    if (date != nullptr)
        when = *date;
    else
        GetCurrentDateTime(when);
    std::tm tm {};
    // std::tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
    tm.tm_year = when.GetYear() - 1900;
    tm.tm_mon = when.GetMonth() - 1;
    tm.tm_mday = when.GetDay();
    tm.tm_hour = when.GetHour();
    tm.tm_min = when.GetMinute();
    tm.tm_sec = when.GetSecond();
    // -1 lets mktime work out whether daylight saving applies, which the zone name from %Z depends
    // on.
    tm.tm_isdst = -1;
    // The ranges are tested first because mktime carries excess over instead of refusing it: month
    // 13 would become January of the next year. mktime also fills in the weekday that %A prints.
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || std::mktime(&tm) == -1)
        return {};
    // The locale's own forms, from the shortest to the fullest.
    static const char* const kDateForms[5] = {"", "%x", "%e %b %Y", "%e %B %Y", "%A, %e %B %Y"};
    static const char* const kTimeForms[5] = {"", "%H:%M", "%H:%M:%S", "%H:%M:%S %Z", "%H:%M:%S %Z"};
    auto form = [](const char* const* forms, int style) { return style >= 0 && style <= 4 ? forms[style] : ""; };
    std::string format = form(kDateForms, dateStyle);
    std::string timeFormat = form(kTimeForms, timeStyle);
    // Date style 2 with time style 1 gives "%e %b %Y %H:%M"; the space goes in only when both
    // parts are present.
    if (!format.empty() && !timeFormat.empty())
        format += " ";
    format += timeFormat;
    if (format.empty())
        return {};
    char text[128];
    // strftime returns 0 when the result does not fit the buffer, which yields an empty string.
    size_t n = std::strftime(text, sizeof text, format.c_str(), &tm);
    return std::string(text, n);
}

std::u16string CMessageFactoryMacNG::FormatDateUnicode(const CDateTime* date, int dateStyle, int timeStyle,
                                                       const std::u16string& pattern)
{
    return UTF8ToUnicode(FormatDate(date, dateStyle, timeStyle, UnicodeToUTF8(pattern)));
}

std::string CMessageFactoryMacNG::GetDecimalSeparator()
{
    return GetLocaleDecimalSeparator();
}

CFileSpec CMessageFactoryMacNG::GetMessageFile()
{
    throw std::runtime_error("GetMessageFile is deprecated");
}
