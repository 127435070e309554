// The raw file object names exports through the raw file values: its base name and capture
// date reach the export namer below it.

#include "core/foundation/MessageFactory.h"
#include "core/foundation/StreamFactory.h"
#include "core/rawimage/RawImageFile.h"
#include "core/records/ExportNameHandler.h"

#include <gtest/gtest.h>

namespace {

TEST(RawImageFileNames, ExportNamerReadsNameAndDateOfTheFile)
{
    InitStreamFactory();
    CreateMessageFactory();
    CRawImageFile file(CFileSpec("/shoot/B0001234.3FR", true), true);
    file.SetCaptureDate(CDateTime(2024, 5, 6, 7, 8, 9, CDateTime::kNoGMTOffset));
    CExportNameHandler namer;
    namer.fDateFormat = 5;
    namer.fCustomDateFormat = "YYYY-MM-DD";
    namer.fTokens = {"Base Name", "_", "Source Number", "_", "Capture Date", "_", "File Name"};
    CRawFileValues& values = file;
    EXPECT_EQ(namer.MakeName(&values, nullptr), "B_1234_2024-05-06_B0001234");
}

}  // namespace
