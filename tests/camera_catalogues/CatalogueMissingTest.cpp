// Without its data file the catalogue still answers, with its not-found answers.
#include "camera/catalogues/BodyCatalogue.h"
#include "camera/catalogues/LensCatalogue.h"

#include "support/TempFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(CatalogueMissing, EmptyTablesWhenTheFileIsMissing)
{
    // This program reads the shared catalogue nowhere else, so this is its first use.
    lgtest::TempFolder folder;
    ASSERT_EQ(setenv("LUMIGRADE_RESOURCES", folder.Path().c_str(), 1), 0);
    const sCatalogueData& data = GetCatalogueData();
    EXPECT_TRUE(lgtest::LogContains("Error! LoadCatalogueData() cannot open " + folder.Path()));
    EXPECT_TRUE(data.bodyWords.empty());
    EXPECT_EQ(ParseCameraBodyName("black box"), 250);
    EXPECT_EQ(ParseCameraBodyName("VARNELHOLM X"), 99);
    EXPECT_EQ(GetCameraBodyName(100), "");
    EXPECT_EQ(GetBackModelName(0, 7), "Unknown");
    EXPECT_EQ(FindLensIndex(80, 80, 80, 1), -1);
}

}  // namespace
