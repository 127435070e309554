/*
 * Splits a raw file's name into base name and number, and turns these, its capture date, the job
 * name and a given date into token values from which BuildName makes an output name. MakeName
 * refills the values and then builds. A refill takes a counter value, so calling SetValues and
 * then MakeName uses up two.
 */
#include "core/records/ExportNameHandler.h"

#include "core/foundation/DateTime.h"
#include "core/rawfile/RawFileValues.h"

#include <string_view>

namespace {

// Separators that a base name never ends with.
constexpr std::string_view kSeparators = " _-/.,:;!";

}  // namespace

CExportNameHandler::CExportNameHandler()
{
    RegisterTokenTexts();
    SetValues(nullptr, nullptr);
}

std::string CExportNameHandler::GetTokenName(int32_t index)
{
    return GetCheckedTokenName(index, kSourceBaseName, kSourceName, "ExportNameHandler");
}

void CExportNameHandler::RegisterTokenTexts()
{
    for (int32_t index = kSourceBaseName; index <= kSourceName; ++index)
        RegisterTokenText(index);
}

// One boundary moves back from the end, first over digits, then over separators, so digits before
// a separator stay: "Shot_12-0034" gives "Shot_12" and 34. A name of digits alone gives an empty
// base name, and "Roll-" still loses its separator.
void CExportNameHandler::SplitSourceName(const std::string& name, std::string& baseName, int32_t& number)
{
    size_t end = name.size();
    while (end > 0 && name[end - 1] >= '0' && name[end - 1] <= '9')
        --end;
    number = CounterFromDigits(name.substr(end));
    while (end > 0 && kSeparators.find(name[end - 1]) != std::string_view::npos)
        --end;
    baseName = name.substr(0, end);
}

void CExportNameHandler::SetValues(CRawFileValues* file, const CDateTime* date)
{
    std::string wholeName, baseName, numberText, captureDateText, dateText;
    if (file != nullptr) {
        const char* name = file->GetBaseName();
        wholeName = name != nullptr ? name : "";
        int32_t number = 0;
        SplitSourceName(wholeName, baseName, number);
        numberText = FormatCounter(number);
        const CDateTime captureDate = file->GetCaptureDate();
        captureDateText = FormatDate(&captureDate);
    }
    if (date != nullptr)
        dateText = FormatDate(date);
    // Values without a source are set to empty text too, so that nothing of the previous file
    // stays in the next name.
    SetTokenValue(kSourceBaseName, baseName);
    SetTokenValue(kSourceNumber, numberText);
    SetTokenValue(kCaptureDate, captureDateText);
    SetTokenValue(kJobName, fJobName);
    SetTokenValue(kDate, dateText);
    SetTokenValue(kSequence, NextCounterText());
    SetTokenValue(kSourceName, wholeName);
}

std::string CExportNameHandler::MakeName(CRawFileValues* file, const CDateTime* date)
{
    SetValues(file, date);
    return BuildName();
}
