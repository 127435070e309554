#pragma once
// CMessageFactoryMacNG: the platform side of the message factory. It finds the strings files
// in the resources folder (the user's language, falling back to English as a localized bundle
// does), shows alerts, questions and notifications through the installed presenter, makes
// progress objects, formats dates and reports the locale's decimal separator.

#include "core/foundation/MessageFactory.h"
#include "core/foundation/Progress.h"

#include <functional>
#include <memory>
#include <string>

class CDateTime;

class CMessageFactoryMacNG : public CMessageFactory {
public:
    /// Date styles 0 to 4 are none, short, medium, long, full; 5 formats with the pattern.
    enum : int { kStyleNone = 0, kStyleShort = 1, kStyleMedium = 2, kStyleLong = 3, kStyleFull = 4, kStylePattern = 5 };

    /// What ends the program when no strings file can be found (after the alert has been
    /// shown); exits with status 1 unless replaced (tests).
    static std::function<void()> sTerminate;

    explicit CMessageFactoryMacNG(std::shared_ptr<CProgressDelegate> progressDisplay = nullptr);

    int AlertWithButtons(const char* message, const char* informative, const char* button1, const char* button2,
                         const char* button3) override;
    void Notify(const std::string& title, const std::string& subtitle, const std::string& text) override;
    /// The strings file of the user's language when there is one, else the English one; when
    /// even that is missing, the user is told and the program ends.
    CFileSpec GetStringsFile(bool preferred) override;

    /// A new progress object reporting to the factory's progress display; the caller owns it.
    std::unique_ptr<CProgressMacNG> NewProgress();
    /// The date (the current local time when null) in the given styles, or with the pattern
    /// of FormatDateTime for date style 5.
    std::string FormatDate(const CDateTime* date, int dateStyle, int timeStyle, const std::string& pattern);
    std::u16string FormatDateUnicode(const CDateTime* date, int dateStyle, int timeStyle, const std::u16string& pattern);
    std::string GetDecimalSeparator();
    /// Always throws std::runtime_error("GetMessageFile is deprecated").
    CFileSpec GetMessageFile();

private:
    std::shared_ptr<CProgressDelegate> progressDisplay_;
};
