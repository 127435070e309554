#pragma once
// CExportNameHandler: names files made from an existing raw file (rendered exports, processed
// crops, imported captures) from the raw file's own name, its trailing number and its capture
// date, with the job name, a given date and the sequence counter. All seven tokens are valid.
//
// From a raw file named B0001234.3FR: base name "B" (token 0), number 1234 (token 1, written
// like the counter), whole name "B0001234" (token 6). The base name is what remains after the
// trailing digits and then every trailing character of " _-/.,:;!" are removed.

#include "core/records/TokenNameHandler.h"

#include <string>

class CDateTime;
class CRawFileValues;

class CExportNameHandler : public CTokenNameHandler {
public:
    /// Registers the display texts of 0 to 6 and sets the values without a file or a date,
    /// which takes counter value 0.
    CExportNameHandler();

    std::string GetTokenName(int32_t index) override;
    void RegisterTokenTexts() override;

    /// Fills all seven token values from the file (or none: tokens 0, 1, 2 and 6 empty) and
    /// the date (or none: token 4 empty). Token 5 takes the next counter text.
    void SetValues(CRawFileValues* file, const CDateTime* date);
    /// SetValues, then BuildName.
    std::string MakeName(CRawFileValues* file, const CDateTime* date);

    /// The base name and the trailing number of a file name without extension. A digit run
    /// too long for 32 bits gives the largest 32-bit number.
    static void SplitSourceName(const std::string& name, std::string& baseName, int32_t& number);
};
